// The JavaScript package's verdict on each file named, as JSON, one object
// a line, for the cross-binding test (test_cross_binding_faults.py): the
// fields of the QuarvelError it ends with (kind "none" and status "ok" for
// a file that decodes), its message without the "quarvel: " prefix, and
// the bytes delivered before it.
//
//   node faults.mjs QUARVEL_JS [--block=ORDER,LIMIT] FILE ...
//
// QUARVEL_JS is the package's quarvel.js (over its wasm build). A file is a
// frame stream, decoded by decompress() and by a DecompressStream written
// 7 bytes, 64 KiB and the whole stream at a time, a line each. After
// --block=ORDER,LIMIT the next file is one block instead, decoded by
// decompressBlock(block, {order: ORDER, maxLength: LIMIT}).
import { readFileSync } from 'node:fs';
import { basename, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const [packagePath, ...args] = process.argv.slice(2);
if (!packagePath) {
  console.error('usage: node faults.mjs QUARVEL_JS [--block=ORDER,LIMIT] FILE ...');
  process.exit(2);
}
const q = await import(pathToFileURL(resolve(packagePath)).href);

function print(file, way, error, decoded) {
  if (error !== null && !(error instanceof q.QuarvelError)) throw error;
  const e = error ?? { status: 0, statusName: 'ok', kind: 'none', frame: 0, offset: 0, size: 0, expected: 0,
    order: 0, message: 'quarvel: no fault' };
  console.log(JSON.stringify({
    file, way, statusName: e.statusName, kindName: e.kind, status: e.status, frame: e.frame, offset: e.offset,
    size: e.size, expected: e.expected, order: e.order, decoded, message: e.message.replace(/^quarvel: /, ''),
  }));
}

// Every block a DecompressStream gives for bytes written size at a time,
// and the error it ends with (null when none).
async function throughStream(bytes, size) {
  const stream = new q.DecompressStream();
  const writer = stream.writable.getWriter();
  const reader = stream.readable.getReader();
  let decoded = 0;
  const reading = (async () => {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      decoded += value.length;
    }
  })();
  let error = null;
  try {
    for (let at = 0; at < bytes.length; at += size) await writer.write(bytes.subarray(at, at + size));
    await writer.close();
  } catch (e) {
    error = e;
  }
  try {
    await reading;
  } catch (e) {
    error = e;
  }
  return { decoded, error };
}

let block = null;
for (const arg of args) {
  const m = /^--block=(\d+),(\d+)$/.exec(arg);
  if (m) {
    block = { order: Number(m[1]), maxLength: Number(m[2]) };
    continue;
  }
  const bytes = new Uint8Array(readFileSync(arg));
  const name = basename(arg);
  if (block !== null) {
    try {
      print(name, 'decompressBlock', null, q.decompressBlock(bytes, block).length);
    } catch (e) {
      print(name, 'decompressBlock', e, 0);
    }
    block = null;
    continue;
  }
  // decompress() gives all or nothing: what it delivered before a fault
  // is what the blocks before the faulty frame hold, which it does not
  // say; the stream's ways do.
  try {
    print(name, 'decompress', null, q.decompress(bytes).length);
  } catch (e) {
    print(name, 'decompress', e, null);
  }
  for (const [way, size] of [['DecompressStream, 7 bytes at a time', 7], ['DecompressStream, 64 KiB at a time', 65536],
    ['DecompressStream, whole', Math.max(bytes.length, 1)]]) {
    const { decoded, error } = await throughStream(bytes, size);
    print(name, way, error, decoded);
  }
}
