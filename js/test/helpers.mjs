// What the tests share: the fixtures the native tool made (see
// make-fixtures.mjs), found in $QUARVEL_FIXTURES or js/dist/fixtures.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const fixtureDir = process.env.QUARVEL_FIXTURES
  ?? fileURLToPath(new URL('../dist/fixtures', import.meta.url));

if (!existsSync(join(fixtureDir, 'manifest.json')))
  throw new Error(`no fixtures in ${fixtureDir}: run node test/make-fixtures.mjs TOOL ${fixtureDir} first`);

export const manifest = JSON.parse(readFileSync(join(fixtureDir, 'manifest.json'), 'utf8'));

export function fixture(file) {
  return new Uint8Array(readFileSync(join(fixtureDir, file)));
}

// Whether two byte arrays hold the same bytes (assert.deepStrictEqual on
// megabytes is slow and prints them all when they differ).
export function sameBytes(a, b) {
  return a.length === b.length && Buffer.compare(Buffer.from(a.buffer, a.byteOffset, a.length),
    Buffer.from(b.buffer, b.byteOffset, b.length)) === 0;
}

// data in chunks of `size` bytes (the last may be shorter).
export function* chunks(data, size) {
  for (let at = 0; at < data.length; at += size) yield data.subarray(at, at + size);
}

// Everything a TransformStream makes from the chunks written to it, and
// the error it ends with (null when none).
export async function through(stream, input) {
  const writer = stream.writable.getWriter();
  const reader = stream.readable.getReader();
  const out = [];
  const reading = (async () => {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      out.push(value);
    }
  })();
  let error = null;
  try {
    for (const c of input) await writer.write(c);
    await writer.close();
  } catch (e) {
    error = e;
  }
  try {
    await reading;
  } catch (e) {
    error = e;
  }
  return { chunks: out, bytes: Buffer.concat(out.map((c) => Buffer.from(c))), error };
}

// A frame: the order byte, the payload's length (4 bytes, little-endian),
// the payload.
export function frame(order, payload) {
  const f = new Uint8Array(5 + payload.length);
  f[0] = order;
  new DataView(f.buffer).setUint32(1, payload.length, true);
  f.set(payload, 5);
  return f;
}
