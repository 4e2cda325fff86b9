// One case of the matrix (matrix.test.mjs): a stream shape through one
// entry point, in a worker of its own so that a case that hangs, even
// inside the WebAssembly, can be stopped and named. Each worker loads a
// fresh module, whose memory then grows during the case as a new user's
// would. Posts 'ok', or throws.
import assert from 'node:assert/strict';
import { createReadStream, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { Readable } from 'node:stream';
import { parentPort, workerData } from 'node:worker_threads';

import * as q from '../quarvel.js';

const { dir, shape, entry } = workerData;
const raw = new Uint8Array(readFileSync(join(dir, shape.raw)));
const streamPath = join(dir, shape.stream);
const B = q.FRAME_BLOCK_SIZE;

const same = (a, b) => a.length === b.length && Buffer.compare(Buffer.from(a.buffer, a.byteOffset, a.length),
  Buffer.from(b.buffer, b.byteOffset, b.length)) === 0;

// The stream read from its file in chunks of `size` bytes, decoded by a
// DecompressStream that nobody but the pipe holds, as a script does it.
async function streamed(size) {
  const source = Readable.toWeb(createReadStream(streamPath, { highWaterMark: size }));
  const parts = [];
  for await (const c of source.pipeThrough(new q.DecompressStream())) parts.push(c);
  const got = Buffer.concat(parts);
  assert.ok(same(got, raw), `${got.length} bytes decoded, ${raw.length} wanted`);
  // One chunk out per frame with bytes, each its whole block.
  assert.deepEqual(parts.map((c) => c.length), shape.frames.map((f) => f[2]).filter((n) => n > 0));
}

// The stream fetched from a server on the loopback that serves its file,
// and piped through a DecompressStream: the README's page pattern, in Node.
async function fetched() {
  const server = createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'application/octet-stream' });
    createReadStream(streamPath).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  try {
    const response = await fetch(`http://127.0.0.1:${server.address().port}/`);
    const got = new Uint8Array(await new Response(response.body.pipeThrough(new q.DecompressStream())).arrayBuffer());
    assert.ok(same(got, raw), `${got.length} bytes decoded, ${raw.length} wanted`);
  } finally {
    server.close();
  }
}

// [start, length] ranges to decode: empty, the whole, the ends, across
// frame boundaries, past the end, and seeded random ones.
function ranges() {
  const n = raw.length;
  const list = [[0, 0], [0, n], [0, 1], [n - 1, 1], [n, 5], [n + 3, 7], [Math.max(0, n - 3), 100]];
  const starts = [];
  for (let i = 0, at = 0; i < shape.frames.length; i++) {
    at += shape.frames[i][2];
    starts.push(at);
  }
  // Boundaries: every one of a small stream, a spread of a large one.
  const step = Math.max(1, Math.floor(starts.length / 24));
  for (let i = 0; i < starts.length; i += step) list.push([Math.max(0, starts[i] - 2), 5]);
  let x = 12345;
  for (let i = 0; i < (shape.big ? 8 : 16); i++) {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    const start = n ? x % n : 0;
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    list.push([start, x % (3 * B)]);
  }
  return list.filter(([s]) => s >= 0);
}

const ENTRIES = {
  decompress() {
    const got = q.decompress(readFileSync(streamPath));
    assert.ok(same(got, raw), `${got.length} bytes decoded, ${raw.length} wanted`);
  },
  'stream 64 KiB': () => streamed(64 << 10),
  'stream 1 MiB': () => streamed(1 << 20),
  fetch: fetched,
  frameIndex() {
    const stream = readFileSync(streamPath);
    const index = q.frameIndex(stream);
    let rawOffset = 0;
    const want = shape.frames.map(([offset, payloadLength, rawLength, order]) => {
      const f = { offset, rawOffset, payloadLength, rawLength, order: order === 0 ? 0 : 1 };
      rawOffset += rawLength;
      return f;
    });
    assert.deepEqual(index.frames, want);
    assert.equal(index.rawSize, raw.length);
    assert.equal(index.streamSize, stream.length);
    // find names the frame that holds each block's first and last byte.
    want.forEach((f, i) => {
      if (f.rawLength === 0) return;
      assert.equal(index.find(f.rawOffset), i, `find(${f.rawOffset})`);
      assert.equal(index.find(f.rawOffset + f.rawLength - 1), i, `find(${f.rawOffset + f.rawLength - 1})`);
    });
    assert.equal(index.find(raw.length), want.length);
    index.free();
  },
  decodeRange() {
    const stream = new Uint8Array(readFileSync(streamPath));
    const index = q.frameIndex(stream);
    for (const [start, length] of ranges()) {
      const want = raw.subarray(start, start + length);
      const what = `[${start}, +${length})`;
      assert.ok(same(index.decodeRange(stream, start, length), want), what);
      const span = index.streamSpan(start, length);
      const part = stream.subarray(span.start, span.end);
      assert.ok(same(index.decodeRange(part, start, length, { streamOffset: span.start }), want), `${what} from its span`);
    }
    index.free();
    const start = Math.floor(raw.length / 3);
    assert.ok(same(q.decodeRange(stream, start, 5000), raw.subarray(start, start + 5000)), 'decodeRange of the stream');
  },
};

await ENTRIES[entry]();
parentPort.postMessage('ok');
