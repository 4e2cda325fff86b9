// Compiled by tsc --noEmit --strict against quarvel.d.ts in CI's check: the
// hand-written types describe the module as it is used. The calls at
// the end must stay type errors.
import {
  compress, decompress, compressBlock, decompressBlock, blockRawLength, CompressStream,
  DecompressStream, QuarvelError, Status, version, wasmMemoryBytes, liveObjects, FRAME_BLOCK_SIZE,
  frameIndex, decodeRange, FrameIndex, FrameInfo,
} from 'quarvel';

const data: Uint8Array = new TextEncoder().encode('abracadabra');
const packed: Uint8Array = compress(data, { order: 'best' });
const back: Uint8Array = decompress(packed, { maxBlock: FRAME_BLOCK_SIZE });
const planar: Uint8Array = decompress(compress(data, { order: 'best', planes: 4 }), { planes: 4 });
const block = compressBlock(new Uint8Array(data).buffer, { order: 1 });
const n: number = blockRawLength(block) + decompressBlock(block, { order: 1, maxLength: 100 }).length;
const s: TransformStream<ArrayBufferView | ArrayBuffer, Uint8Array> = new CompressStream({ order: 0 });
const d: ReadableStream<Uint8Array> = s.readable.pipeThrough(new DecompressStream());
try {
  decompress(packed.subarray(1));
} catch (e) {
  if (e instanceof QuarvelError && e.status === Status.CORRUPT && e.kind === 'damaged')
    console.log(e.frame + e.offset + e.size + e.expected, e.statusName, e.message);
}
const index: FrameIndex = frameIndex(packed, { maxBlock: 1 << 20 });
const first: FrameInfo | undefined = index.frames[0];
const span: { start: number; end: number } = index.streamSpan(0, 5);
const part: Uint8Array = index.decodeRange(packed.subarray(span.start, span.end), 0, 5, { streamOffset: span.start });
const whole: Uint8Array = decodeRange(packed, 0, 5);
index.free();
console.log(first?.order, index.find(0) + index.rawSize + index.streamSize + part.length + whole.length);
const live: number = liveObjects().decoders + liveObjects().writers + liveObjects().readers + liveObjects().indexes;
console.log(version.length + wasmMemoryBytes() + live + n + back.length, d);
// @ts-expect-error: order 2 is no order
compress(data, { order: 2 });
// @ts-expect-error: a block has no "best" order
compressBlock(data, { order: 'best' });
// @ts-expect-error: strings are not bytes
decompress('stream');
// @ts-expect-error: an index is made by frameIndex, not new
new FrameIndex(0);
