// Byte planes: compress(data, { planes }) makes each plane's frames as the
// plain writer makes them for that plane's bytes alone, every decoder
// reads them to the planes' bytes, and decompress with the same planes
// gives the elements back in order.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import * as q from '../quarvel.js';

const sameBytes = (a, b) => a.length === b.length && Buffer.compare(Buffer.from(a.buffer, a.byteOffset, a.length),
  Buffer.from(b.buffer, b.byteOffset, b.length)) === 0;

// Elements of n bytes that step slowly: high bytes repeat, low ones vary.
function typed(size, n, seed) {
  const out = new Uint8Array(size);
  let v = 1000, x = seed;
  for (let i = 0; i < size; i++) {
    if (i % n === 0) {
      x = (Math.imul(x, 1103515245) + 12345) >>> 0;
      v += x >>> 26;
    }
    out[i] = Math.floor(v / 2 ** (8 * (i % n % 4))) & 0xff;
  }
  return out;
}

// The planes one byte at a time, the partial last element's bytes after.
function shuffled(data, n) {
  const elems = Math.floor(data.length / n);
  const out = new Uint8Array(data.length);
  for (let k = 0; k < n; k++) for (let i = 0; i < elems; i++) out[k * elems + i] = data[i * n + k];
  out.set(data.subarray(n * elems), n * elems);
  return out;
}

test('each plane starts a frame, coded as the plain writer codes its bytes', () => {
  for (const n of [1, 2, 3, 4, 8, 16]) {
    for (const size of [0, 1, n - 1, n, n + 1, 1000, n * q.FRAME_BLOCK_SIZE + n - 1]) {
      const data = typed(size, n, size + n);
      const stream = q.compress(data, { order: 'best', planes: n });
      const planes = shuffled(data, n);
      const elems = Math.floor(size / n);
      const parts = [];
      for (let k = 0; k < n; k++) {
        const end = k + 1 === n ? size : (k + 1) * elems;
        parts.push(q.compress(planes.subarray(k * elems, end), { order: 'best' }));
      }
      const want = new Uint8Array(parts.reduce((a, p) => a + p.length, 0));
      parts.reduce((at, p) => (want.set(p, at), at + p.length), 0);
      assert.ok(sameBytes(stream, want), `${n} planes, ${size} bytes: the frames`);
      assert.ok(sameBytes(q.decompress(stream), planes), `${n} planes, ${size} bytes: a plain decoder`);
      assert.ok(sameBytes(q.decompress(stream, { planes: n }), data), `${n} planes, ${size} bytes: back`);
    }
  }
});

test('planes outside 1 to 255 are refused, and faults keep the library\'s words', () => {
  const data = typed(100, 4, 1);
  for (const planes of [0, 256, 1.5, '4', NaN]) {
    assert.throws(() => q.compress(data, { planes }), RangeError, String(planes));
    assert.throws(() => q.decompress(q.compress(data), { planes }), RangeError, String(planes));
  }
  assert.throws(() => q.compress(data, { planes: 4, order: 2 }), RangeError);
  assert.ok(q.compress(data, { planes: q.MAX_PLANES }).length > 0);
  const stream = q.compress(data, { planes: 4 });
  assert.throws(() => q.decompress(stream.subarray(0, stream.length - 1), { planes: 4 }),
    (e) => e instanceof q.QuarvelError && e.kind === 'truncated-payload' && e.frame === 4);
});
