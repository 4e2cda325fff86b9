// quarvel for JavaScript: the C library built to WebAssembly, in Node and in
// browsers alike. Every function here is a translation of a call of the C
// API (through src/glue.c); the frame format is the C library's alone.
//
// The module is loaded once, when this file is imported (top-level await):
// from the file beside it in Node, by fetch() next to this module elsewhere.
import createQuarvelModule from './dist/quarvel-wasm.mjs';

const wasmUrl = new URL('./dist/quarvel.wasm', import.meta.url);

async function wasmBytes() {
  if (wasmUrl.protocol === 'file:' && typeof process === 'object' && process.versions?.node) {
    const { readFile } = await import('node:fs/promises');
    return readFile(wasmUrl);
  }
  const response = await fetch(wasmUrl);
  if (!response.ok) throw new Error(`quarvel: cannot load ${wasmUrl}: ${response.status}`);
  return new Uint8Array(await response.arrayBuffer());
}

const M = await createQuarvelModule({ wasmBinary: await wasmBytes() });

// ---- Constants --------------------------------------------------------------

/** The library's statuses (quarvel_status), by name. */
export const Status = Object.freeze({
  OK: 0, OUTPUT_TOO_SMALL: 1, CORRUPT: 2, INPUT_TOO_LARGE: 3, OUT_OF_MEMORY: 4,
  BLOCK_TOO_LARGE: 5, READ_ERROR: 6, WRITE_ERROR: 7, THREAD_ERROR: 8,
  INVALID_ARGUMENT: 9, CANCELLED: 10,
});

/** Bytes of input per frame, as every writer of the format cuts them. */
export const FRAME_BLOCK_SIZE = 262144;
/** The largest block a decoder accepts unless told otherwise. */
export const DEFAULT_MAX_BLOCK = FRAME_BLOCK_SIZE;
/** The largest limit a decoder may be given: 2^31 - 1 bytes. */
export const MAX_BLOCK_LIMIT = 0x7fffffff;

const MODES = new Map([[0, 0], [1, 1], ['best', 2]]);
// How much of a caller's input enters the module's memory at a time, so
// that its memory stays small whatever the input's size.
const SLICE = 1 << 20;
// The smallest slice a DecompressStream allocates.
const MIN_SLICE = 1 << 16;

// ---- Memory and strings -----------------------------------------------------

const heap = () => M.HEAPU8; // taken again after every call that may grow memory
const decoder = new TextDecoder();

function cString(ptr) {
  const h = heap();
  let end = ptr;
  while (h[end] !== 0) end++;
  return decoder.decode(h.subarray(ptr, end));
}

/** The library's version, "major.minor.patch". */
export const version = cString(M._qv_version());

/** Bytes of memory the WebAssembly module holds now (it grows, never shrinks). */
export function wasmMemoryBytes() {
  return heap().buffer.byteLength;
}

/**
 * The library's objects in the module's memory not yet freed, by kind:
 * writers (compress, CompressStream), readers (decompress), decoders
 * (DecompressStream) and indexes (FrameIndex). A stream or index dropped
 * before its end counts until the garbage collector has collected it.
 */
export function liveObjects() {
  return Object.fromEntries(LIVE_KINDS.map((kind, i) => [kind, M._qv_live(i)]));
}
// The glue's kinds of object (its LIVE_ values), in their order.
const LIVE_KINDS = ['writers', 'readers', 'decoders', 'indexes'];

function bytesOf(data, name) {
  if (data instanceof Uint8Array) return data;
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  throw new TypeError(`quarvel: ${name} must be a Uint8Array, another ArrayBuffer view or an ArrayBuffer`);
}

// data copied into memory the module allocated, for the span of fn(ptr).
function withCopy(data, fn) {
  const ptr = M._malloc(Math.max(data.length, 1));
  if (ptr === 0) throw statusError(Status.OUT_OF_MEMORY);
  try {
    heap().set(data, ptr);
    return fn(ptr);
  } finally {
    M._free(ptr);
  }
}

// The bytes the last call left in the glue's result buffer, copied out.
function takeResult() {
  const size = M._qv_result_size() >>> 0;
  const ptr = M._qv_result_data();
  const out = heap().slice(ptr, ptr + size);
  M._qv_result_clear();
  return out;
}

function concat(chunks) {
  if (chunks.length === 1) return chunks[0];
  let n = 0;
  for (const c of chunks) n += c.length;
  const out = new Uint8Array(n);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

// ---- Errors -----------------------------------------------------------------

/**
 * A failure of the library: status (a value of Status) and statusName, the
 * C library's name of it; for streams also kind (what stopped the stream,
 * e.g. 'truncated-payload'), frame (counted from 1) and offset (where that
 * frame starts in the stream, or where the block starts in the input when
 * compressing), size and expected (the figures of the fault), order (a
 * decoder's: the frame's order; else -1), with the C library's wording as
 * the message.
 */
export class QuarvelError extends Error {
  constructor(message, fields) {
    super(message);
    this.name = 'QuarvelError';
    Object.assign(this, fields);
  }
}

// The names of statuses and fault kinds are the C library's own
// (quarvel_status_name, quarvel_fault_kind_name): every binding gives the
// same strings.
const statusName = (status) => cString(M._qv_status_name(status));
const kindName = (kind) => cString(M._qv_fault_kind_name(kind));

function statusError(status, detail) {
  const name = statusName(status);
  return new QuarvelError(detail ? `quarvel: ${detail}: ${name}` : `quarvel: ${name}`, {
    status, statusName: name, kind: kindName(0), frame: 0, offset: 0, size: 0, expected: 0, order: -1,
  });
}

// The error of the fault the last stream call left behind.
function faultError(status) {
  const kind = M._qv_fault_kind();
  if (kind === 0) return statusError(status);
  return new QuarvelError(`quarvel: ${cString(M._qv_fault_text())}`, {
    status,
    statusName: statusName(status),
    kind: kindName(kind),
    frame: M._qv_fault_frame(),
    offset: M._qv_fault_offset(),
    size: M._qv_fault_size(),
    expected: M._qv_fault_expected(),
    order: M._qv_fault_order(),
  });
}

// ---- Arguments --------------------------------------------------------------

function blockOrder(order) {
  if (order === 0 || order === 1) return order;
  throw new RangeError(`quarvel: order must be 0 or 1, not ${String(order)}`);
}

function streamMode(order) {
  const mode = MODES.get(order);
  if (mode === undefined) throw new RangeError(`quarvel: order must be 0, 1 or "best", not ${String(order)}`);
  return mode;
}

/** The most byte planes compress and decompress take. */
export const MAX_PLANES = 255;

function planeCount(planes) {
  if (Number.isInteger(planes) && planes >= 1 && planes <= MAX_PLANES) return planes;
  throw new RangeError(`quarvel: planes must be an integer from 1 to ${MAX_PLANES}, not ${String(planes)}`);
}

// The bytes of `planes` byte planes put back in element order: plane k
// holds byte k of every element, the bytes of a partial last element
// follow the planes (see quarvel_stream_compress).
function joinPlanes(shuffled, planes) {
  const elems = Math.floor(shuffled.length / planes);
  const out = new Uint8Array(shuffled.length);
  for (let k = 0; k < planes; k++) {
    const plane = shuffled.subarray(k * elems, (k + 1) * elems);
    for (let i = 0, at = k; i < elems; i++, at += planes) out[at] = plane[i];
  }
  out.set(shuffled.subarray(planes * elems), planes * elems);
  return out;
}

// A stream's block limit (maxBlock): 0, as undefined, is the default
// limit, as in C. A lone block's (maxLength) is taken as it is: 0 allows
// only an empty block.
function limit(value, name, { zeroIsDefault = true } = {}) {
  if (value === undefined || (value === 0 && zeroIsDefault)) return DEFAULT_MAX_BLOCK;
  if (!Number.isInteger(value) || value < 0 || value > MAX_BLOCK_LIMIT)
    throw new RangeError(`quarvel: ${name} must be an integer from 0 to ${MAX_BLOCK_LIMIT}, not ${String(value)}`);
  return value;
}

// ---- One block --------------------------------------------------------------

/**
 * One block compressed, without a frame: what quarvel_compress makes.
 * The block does not record its order: decompress it with the same one.
 */
export function compressBlock(data, { order = 0 } = {}) {
  const input = bytesOf(data, 'data');
  const o = blockOrder(order);
  const s = withCopy(input, (ptr) => M._qv_compress_block(ptr, input.length, o));
  if (s !== Status.OK) throw statusError(s, 'cannot compress the block');
  return takeResult();
}

/**
 * One block made by compressBlock, decoded. A block that records more than
 * maxLength bytes (default 262144; 0 allows only an empty block) is
 * refused before anything is allocated for it: status BLOCK_TOO_LARGE,
 * size the length it records, expected the limit.
 */
export function decompressBlock(block, { order = 0, maxLength } = {}) {
  const input = bytesOf(block, 'block');
  const o = blockOrder(order);
  const max = limit(maxLength, 'maxLength', { zeroIsDefault: false });
  let recorded = 0;
  const s = withCopy(input, (ptr) => {
    const status = M._qv_decompress_block(ptr, input.length, o, max);
    if (status === Status.BLOCK_TOO_LARGE) recorded = M._qv_block_raw_length(ptr, input.length);
    return status;
  });
  if (s === Status.BLOCK_TOO_LARGE)
    throw new QuarvelError(`quarvel: block records ${recorded} bytes, above the limit of ${max}`, {
      status: s, statusName: statusName(s), kind: kindName(0), frame: 0, offset: 0, size: recorded, expected: max,
      order: -1,
    });
  if (s !== Status.OK) throw statusError(s, 'cannot decompress the block');
  return takeResult();
}

/** The number of bytes a block decodes to, as it records it. */
export function blockRawLength(block) {
  const input = bytesOf(block, 'block').subarray(0, 4);
  const n = withCopy(input, (ptr) => M._qv_block_raw_length(ptr, input.length));
  if (n < 0) throw statusError(Status.CORRUPT, 'a block starts with its 4-byte length');
  return n;
}

// ---- Frame streams ----------------------------------------------------------

// A stream's objects in the module's memory are freed by free() at its
// end (flush, cancel or a fault) or, for a stream dropped before its end,
// by the garbage collector. What the collector watches is the owner
// (Packer or Unpacker) that the stream's transform, flush and cancel
// functions hold: it stays reachable for as long as the stream may still
// call them. The TransformStream object itself does not: a pipe keeps its
// readable and writable alive, not it, so `src.pipeThrough(new
// DecompressStream())` may lose it mid-stream. The registry's held value
// is the record of raw pointers alone (it must not lead back to the
// owner, or the owner would never be collected), and free() unregisters
// the owner before it frees them, so nothing is freed twice.
const streamMemory = new FinalizationRegistry((mem) => mem.release(mem));

function releaseWriter(mem) {
  if (mem.slice !== 0) M._free(mem.slice);
  if (mem.w !== 0) M._qv_writer_free(mem.w);
  mem.slice = mem.w = 0;
}

function releaseUnpacker(mem) {
  if (mem.slice !== 0) M._free(mem.slice);
  if (mem.u !== 0) M._qv_unpacker_free(mem.u);
  mem.slice = mem.u = 0;
}

// A writer of the module; write(bytes) and finish() return the frames made.
class Packer {
  constructor(order) {
    const mode = streamMode(order);
    const w = M._qv_writer_create(mode);
    if (w === 0) throw statusError(Status.OUT_OF_MEMORY);
    this.mem = { w, slice: 0, release: releaseWriter };
    streamMemory.register(this, this.mem, this);
  }

  write(data, chunks) {
    const mem = this.live();
    if (mem.slice === 0) {
      mem.slice = M._malloc(SLICE);
      if (mem.slice === 0) throw statusError(Status.OUT_OF_MEMORY);
    }
    for (let at = 0; at < data.length; at += SLICE) {
      const part = data.subarray(at, at + SLICE);
      heap().set(part, mem.slice);
      const s = M._qv_writer_write(mem.w, mem.slice, part.length);
      this.take(s, chunks);
    }
  }

  finish(chunks) {
    this.take(M._qv_writer_finish(this.live().w), chunks);
  }

  take(status, chunks) {
    if (M._qv_result_size() > 0) chunks.push(takeResult());
    if (status !== Status.OK) throw faultError(status);
  }

  live() {
    if (this.mem.w === 0) throw new TypeError('quarvel: this stream has ended');
    return this.mem;
  }

  free() {
    if (this.mem.w === 0) return;
    streamMemory.unregister(this);
    releaseWriter(this.mem);
  }
}

/**
 * Bytes compressed into a frame stream, byte for byte what the
 * command-line tool writes: `quarvel -o 0` (order 0, the default),
 * `-o 1` (order: 1), `-a` (order: "best", each block at both orders and
 * the smaller frame kept).
 *
 * planes (1 to 255, default 1): the size of the data's elements in bytes
 * (2 for int16, 4 for float32, ...). With planes above 1 the bytes are
 * taken apart into byte planes, byte k of every element in plane k, each
 * plane starting a frame of its own (quarvel_stream_compress): an ordinary
 * frame stream, which decompress with the same planes puts back in element
 * order, and which decodes to the planes' bytes without it. The stream
 * does not record planes. The module then holds the whole input, its
 * planes and the frames at once.
 */
export function compress(data, { order = 0, planes = 1 } = {}) {
  const input = bytesOf(data, 'data');
  const n = planeCount(planes);
  if (n > 1) {
    const mode = streamMode(order);
    const s = withCopy(input, (ptr) => M._qv_stream_compress(ptr, input.length, mode, n));
    if (s !== Status.OK) {
      M._qv_result_clear();
      throw faultError(s);
    }
    return takeResult();
  }
  const packer = new Packer(order);
  const chunks = [];
  try {
    packer.write(input, chunks);
    packer.finish(chunks);
  } finally {
    packer.free();
  }
  return concat(chunks.length ? chunks : [new Uint8Array(0)]);
}

/**
 * A frame stream decoded, as `quarvel -d` decodes it. A frame whose block
 * records more than maxBlock bytes (default 262144, what every writer
 * writes; 0 is the default too, as in C) is refused before anything is allocated for it. A damaged or
 * truncated stream throws a QuarvelError naming the frame and where it
 * starts. planes: as the stream was compressed with (default 1): the
 * decoded bytes are put back from that many byte planes in element order.
 */
export function decompress(stream, { maxBlock, planes = 1 } = {}) {
  const input = bytesOf(stream, 'stream');
  const max = limit(maxBlock, 'maxBlock');
  const n = planeCount(planes);
  const decoded = decodeStream(input, max);
  return n > 1 ? joinPlanes(decoded, n) : decoded;
}

function decodeStream(input, max) {
  let at = 0;
  M.qvRead = (ptr, capacity) => {
    const n = Math.min(capacity >>> 0, input.length - at);
    heap().set(input.subarray(at, at + n), ptr);
    at += n;
    return n;
  };
  const r = M._qv_reader_create(max);
  if (r === 0) throw statusError(Status.OUT_OF_MEMORY);
  const chunks = [];
  try {
    for (;;) {
      const n = M._qv_reader_next(r);
      if (n === -1) break;
      if (n === -2) throw faultError(M._qv_fault_status());
      const ptr = M._qv_reader_block();
      chunks.push(heap().slice(ptr, ptr + n));
    }
  } finally {
    M._qv_reader_free(r);
    M.qvRead = undefined;
  }
  return concat(chunks.length ? chunks : [new Uint8Array(0)]);
}

// ---- Web Streams ------------------------------------------------------------

/**
 * A TransformStream that compresses the bytes written to it into the
 * tool's frame stream, frame by frame as blocks fill (like
 * CompressionStream). Options as for compress.
 */
export class CompressStream extends TransformStream {
  constructor({ order = 0 } = {}) {
    const packer = new Packer(order);
    const run = (controller, fn) => {
      const chunks = [];
      try {
        fn(chunks);
      } catch (e) {
        packer.free();
        throw e;
      } finally {
        for (const c of chunks) controller.enqueue(c);
      }
    };
    super({
      transform(chunk, controller) {
        const data = bytesOf(chunk, 'chunk');
        run(controller, (chunks) => packer.write(data, chunks));
      },
      flush(controller) {
        run(controller, (chunks) => packer.finish(chunks));
        packer.free();
      },
      cancel() {
        packer.free();
      },
    });
  }
}

/**
 * A TransformStream that decodes a frame stream written to it in chunks of
 * any size, one decoded block per frame as soon as the frame is whole
 * (like DecompressionStream). It holds at most one frame and one block
 * beyond a copy of up to 1 MiB of the chunk being written, whatever the
 * stream's frames claim:
 * frames whose blocks record more than maxBlock bytes (default 262144,
 * or 0) are refused, with a QuarvelError as decompress throws for the same
 * stream.
 */
export class DecompressStream extends TransformStream {
  constructor({ maxBlock } = {}) {
    const unpacker = new Unpacker(limit(maxBlock, 'maxBlock'));
    super({
      transform(chunk, controller) {
        unpacker.write(bytesOf(chunk, 'chunk'), controller);
      },
      flush() {
        unpacker.end();
      },
      cancel() {
        unpacker.free();
      },
    });
  }
}

// The library's push decoder (quarvel_unpacker, through the glue); a
// fault or the end frees it. Each chunk enters the module's memory once, a
// slice at a time, and the decoder takes a slice whole before the next is
// copied over it: frames whole in the slice are decoded there, and the
// decoder keeps only the frame a slice cuts, so the module holds one slice,
// one frame and one block, whatever the chunks.
class Unpacker {
  constructor(maxBlock) {
    const u = M._qv_unpacker_create(maxBlock);
    if (u === 0) throw statusError(Status.OUT_OF_MEMORY);
    this.mem = { u, slice: 0, sliceSize: 0, release: releaseUnpacker };
    streamMemory.register(this, this.mem, this);
  }

  write(data, controller) {
    const mem = this.live();
    const want = Math.min(data.length, SLICE);
    if (want > mem.sliceSize) {
      // As large as the largest chunk so far, up to SLICE: small chunks
      // take little room.
      M._free(mem.slice);
      mem.sliceSize = 0;
      mem.slice = M._malloc(Math.max(want, MIN_SLICE));
      if (mem.slice === 0) {
        this.free();
        throw statusError(Status.OUT_OF_MEMORY);
      }
      mem.sliceSize = Math.max(want, MIN_SLICE);
    }
    for (let at = 0; at < data.length; at += SLICE) {
      const part = data.subarray(at, at + SLICE);
      heap().set(part, mem.slice); // the view taken after the last call, which may grow memory
      let ptr = mem.slice;
      let left = part.length;
      for (;;) {
        const n = M._qv_unpacker_next(mem.u, ptr, left);
        if (n === -1) break; // every byte of the slice taken
        if (n === -2) this.fail();
        const taken = M._qv_unpacker_taken() >>> 0;
        ptr += taken;
        left -= taken;
        const block = M._qv_unpacker_block();
        controller.enqueue(heap().slice(block, block + n));
      }
    }
  }

  // The end of the stream: a frame cut short is a fault.
  end() {
    if (M._qv_unpacker_finish(this.live().u) === -2) this.fail();
    this.free();
  }

  fail() {
    const e = faultError(M._qv_fault_status());
    this.free();
    throw e;
  }

  live() {
    if (this.mem.u === 0) throw new TypeError('quarvel: this stream has ended');
    return this.mem;
  }

  free() {
    if (this.mem.u === 0) return;
    streamMemory.unregister(this);
    releaseUnpacker(this.mem);
  }
}

// ---- The frame index and random access ---------------------------------------

// Every C index a FrameIndex holds is freed when the FrameIndex is
// collected, if free() was not called first.
const indexes = new FinalizationRegistry((ptr) => M._qv_index_free(ptr));

// Runs fn with qvReadAt reading `bytes`, which hold the stream from byte
// `base` on: a read before them is a read error, one past their end finds
// the end (decodeRange checks first that they hold what it needs).
function readingAt(bytes, base, fn) {
  M.qvReadAt = (offset, ptr, capacity) => {
    const at = offset - base;
    if (at < 0) return -1;
    if (at >= bytes.length) return 0;
    const n = Math.min(capacity >>> 0, bytes.length - at);
    heap().set(bytes.subarray(at, at + n), ptr);
    return n;
  };
  try {
    return fn();
  } finally {
    M.qvReadAt = undefined;
  }
}

/**
 * The frames of a stream, read from their headers alone (9 bytes a frame),
 * and decoding any range of the decoded bytes from the frames that hold it.
 * Build it with frameIndex(stream); free() releases it at once (otherwise
 * the garbage collector does).
 */
export class FrameIndex {
  #ptr;

  constructor(ptr) {
    this.#ptr = ptr;
    indexes.register(this, ptr, this);
    const count = M._qv_index_frames(ptr) >>> 0;
    const frames = new Array(count);
    const CHUNK = 4096;
    const table = M._malloc(CHUNK * 5 * 8);
    if (table === 0) throw statusError(Status.OUT_OF_MEMORY);
    try {
      for (let first = 0; first < count; first += CHUNK) {
        const n = Math.min(CHUNK, count - first);
        M._qv_index_table(ptr, first, n, table);
        const f = new Float64Array(heap().buffer, table, n * 5);
        for (let i = 0; i < n; i++)
          frames[first + i] = Object.freeze({
            offset: f[5 * i], rawOffset: f[5 * i + 1], payloadLength: f[5 * i + 2],
            rawLength: f[5 * i + 3], order: f[5 * i + 4],
          });
      }
    } finally {
      M._free(table);
    }
    /** The frames in stream order: offset, rawOffset, payloadLength, rawLength, order. */
    this.frames = Object.freeze(frames);
    /** The number of bytes the stream decodes to. */
    this.rawSize = M._qv_index_raw_size(ptr);
    /** The stream's length in bytes. */
    this.streamSize = M._qv_index_stream_size(ptr);
  }

  #live() {
    if (this.#ptr === 0) throw new TypeError('quarvel: this FrameIndex has been freed');
    return this.#ptr;
  }

  /** The frame (from 0) whose block holds decoded byte rawOffset; frames.length past the end. */
  find(rawOffset) {
    if (!Number.isSafeInteger(rawOffset) || rawOffset < 0)
      throw new RangeError(`quarvel: an offset is an integer of 0 or more, not ${String(rawOffset)}`);
    return M._qv_index_find(this.#live(), rawOffset);
  }

  /**
   * The bytes of the stream [start, end) that hold decoded bytes
   * [rawStart, rawStart + length): what to fetch for decodeRange. Empty
   * (start === end) when the range holds no decoded byte.
   */
  streamSpan(rawStart, length) {
    const end = Math.min(rawStart + length, this.rawSize);
    if (!(length > 0) || rawStart >= end) return { start: 0, end: 0 };
    const first = this.frames[this.find(rawStart)];
    const last = this.frames[this.find(end - 1)];
    return { start: first.offset, end: last.offset + 5 + last.payloadLength };
  }

  /**
   * Decoded bytes [rawStart, rawStart + length), fewer past the end,
   * decoding only the frames that hold them. bytes: the stream, or the
   * part of it that starts at stream byte streamOffset and holds
   * streamSpan(rawStart, length) (say, as fetched with a Range header).
   */
  decodeRange(bytes, rawStart, length, { streamOffset = 0 } = {}) {
    const input = bytesOf(bytes, 'bytes');
    for (const [name, v] of [['rawStart', rawStart], ['length', length], ['streamOffset', streamOffset]])
      if (!Number.isSafeInteger(v) || v < 0) throw new RangeError(`quarvel: ${name} is an integer of 0 or more, not ${String(v)}`);
    if (length > MAX_BLOCK_LIMIT) throw new RangeError(`quarvel: a range is at most ${MAX_BLOCK_LIMIT} bytes`);
    const span = this.streamSpan(rawStart, length);
    if (span.end > span.start && (span.start < streamOffset || span.end > streamOffset + input.length))
      throw new RangeError(`quarvel: the range needs stream bytes ${span.start} to ${span.end}, `
        + `and the bytes given are ${streamOffset} to ${streamOffset + input.length}`);
    const ptr = this.#live();
    // What the range holds, not what was asked: a range that runs past the
    // end gives (and allocates for) only the bytes up to it.
    const held = Math.max(0, Math.min(length, this.rawSize - rawStart));
    if (held === 0) return new Uint8Array(0);
    const out = M._malloc(held);
    if (out === 0) throw statusError(Status.OUT_OF_MEMORY);
    try {
      const s = readingAt(input, streamOffset, () => M._qv_decode_range(ptr, rawStart, held, out));
      if (s !== Status.OK) throw faultError(s);
      const got = M._qv_range_got() >>> 0;
      return heap().slice(out, out + got);
    } finally {
      M._free(out);
    }
  }

  /** Releases the index; later calls of find and decodeRange throw. */
  free() {
    if (this.#ptr === 0) return;
    indexes.unregister(this);
    M._qv_index_free(this.#ptr);
    this.#ptr = 0;
  }
}

/**
 * The index of a frame stream, from its frame headers and the 4 bytes at
 * the start of each block. A stream whose headers are damaged or cut short
 * throws the QuarvelError decompress throws for it (damage inside a
 * payload shows only when that frame is decoded). maxBlock as for
 * decompress.
 */
export function frameIndex(stream, { maxBlock } = {}) {
  const input = bytesOf(stream, 'stream');
  const max = limit(maxBlock, 'maxBlock');
  const s = readingAt(input, 0, () => M._qv_index_build(max));
  if (s !== Status.OK) throw faultError(s);
  return new FrameIndex(M._qv_index_built());
}

/** Decoded bytes [rawStart, rawStart + length) of a whole stream in memory, from the frames that hold them. */
export function decodeRange(stream, rawStart, length, { maxBlock } = {}) {
  const index = frameIndex(stream, { maxBlock });
  try {
    return index.decodeRange(stream, rawStart, length);
  } finally {
    index.free();
  }
}
