// Makes the tests' fixtures with the native tool: inputs, their streams at
// each order, damaged and truncated streams with the tool's verdict on them.
//
//   node test/make-fixtures.mjs TOOL OUTDIR
//
// OUTDIR/manifest.json lists them; the inputs are generated here (a fixed
// seed), so every run makes the same ones.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { toolFrames } from './tool-frames.mjs';

const [tool, out] = process.argv.slice(2);
if (!tool || !out) {
  console.error('usage: node test/make-fixtures.mjs TOOL OUTDIR');
  process.exit(2);
}
mkdirSync(out, { recursive: true });

// xorshift32: the same bytes on every machine.
function prng(seed) {
  let x = seed >>> 0 || 1;
  return () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x;
  };
}

function random(n, seed) {
  const next = prng(seed);
  const b = new Uint8Array(n);
  for (let i = 0; i < n; i++) b[i] = next() & 0xff;
  return b;
}

// Bytes of a skewed alphabet with runs: what binary formats look like to
// an order-1 model (every context present, few values frequent).
function skewed(n, seed) {
  const next = prng(seed);
  const b = new Uint8Array(n);
  let prev = 0;
  for (let i = 0; i < n; i++) {
    const r = next();
    b[i] = (r & 3) === 0 ? prev : (r >>> 8) % ((r & 0x30) === 0 ? 256 : 24);
    prev = b[i];
  }
  return b;
}

function text(n) {
  const words = 'the quick brown fox jumps over a lazy dog while seven wizards quarrel about frames and blocks'.split(' ');
  const next = prng(7);
  let s = '';
  while (s.length < n) s += words[next() % words.length] + ((next() & 15) === 0 ? '.\n' : ' ');
  return new TextEncoder().encode(s.slice(0, n));
}

const B = 262144;
const inputs = {
  empty: new Uint8Array(0),
  'one-byte': new Uint8Array([0x61]),
  'two-bytes': new Uint8Array([0x00, 0xff]),
  text: text(600000),
  random: random(1000003, 1),
  'one-value': new Uint8Array(3 * B).fill(0x78),
  skewed: skewed(700001, 3),
  'block-exact': text(B),
  'block-plus-one': skewed(B + 1, 5),
  'two-blocks': random(2 * B, 9),
};

const manifest = { inputs: [], damaged: [] };
const modes = [['0', ['-o', '0']], ['1', ['-o', '1']], ['best', ['-a']]];
for (const [name, bytes] of Object.entries(inputs)) {
  writeFileSync(join(out, `${name}.raw`), bytes);
  const entry = { name, size: bytes.length, streams: {} };
  for (const [order, flags] of modes) {
    const file = `${name}.${order}.qv`;
    execFileSync(tool, ['-q', '-f', ...flags, join(out, `${name}.raw`), join(out, file)]);
    entry.streams[order] = file;
  }
  // The frames of each stream as the tool lists them: [offset, payload
  // length, order].
  entry.frames = Object.fromEntries(Object.entries(entry.streams).map(([order, file]) =>
    [order, frames(join(out, file)).map(([at, len, , o]) => [at, len, o])]));
  manifest.inputs.push(entry);
}

// The frames of a stream file: [offset, payload length, raw length, order].
function frames(path) {
  return toolFrames(tool, path);
}

// The tool's verdict on a stream: whether -d takes it, its message, and
// how many bytes it wrote before it stopped.
function verdict(file) {
  const r = spawnSync(tool, ['-d', '-q', '-f', join(out, file), join(out, `${file}.out`)]);
  return { ok: r.status === 0, message: r.stderr.toString().trim(), written: readFileSync(join(out, `${file}.out`)).length };
}

// A damaged stream, the kind of fault it makes at which frame (from 1),
// and the tool's verdict; decoded is the bytes the frames before decode to.
function damaged(name, bytes, kind, frame, offset) {
  const file = `${name}.bad`;
  writeFileSync(join(out, file), bytes);
  // The frame's order as its first byte gives it (0 or any other: 1).
  const order = bytes[offset] === 0 ? 0 : 1;
  manifest.damaged.push({ name, file, base: current, kind, frame, offset, order, decoded: (frame - 1) * B, tool: verdict(file) });
}
let current;

for (const base of ['text.1.qv', 'skewed.0.qv', 'random.best.qv']) {
  const stream = readFileSync(join(out, base));
  const f = frames(join(out, base));
  const [second, len] = f[1];
  const stem = base.replace(/\.qv$/, '');
  current = base;
  const d = (name, bytes, kind) => damaged(name, bytes, kind, 2, second);
  // Cut inside the second frame's header, then inside its payload.
  for (const cut of [1, 2, 4]) d(`${stem}-header-cut-${cut}`, stream.subarray(0, second + cut), 'truncated-header');
  d(`${stem}-payload-cut`, stream.subarray(0, second + 5 + (len >> 1)), 'truncated-payload');
  damaged(`${stem}-payload-cut-last`, stream.subarray(0, stream.length - 1), 'truncated-payload', f.length, f[f.length - 1][0]);
  // A payload length above the largest a frame may carry.
  const long = Uint8Array.from(stream);
  long.set([0x39, 0x39, 0x07, 0x00], second + 1); // 473401
  d(`${stem}-payload-too-long`, long, 'payload-too-long');
  // The second block records one byte more than the limit.
  const large = Uint8Array.from(stream);
  large.set([0x01, 0x00, 0x04, 0x00], second + 5); // 262145
  d(`${stem}-block-too-large`, large, 'block-too-large');
  // Bytes of the second payload overwritten past its recorded length: the
  // tool says whether the decoder can tell (most of the time it can).
  for (const [i, at] of [[0, 8], [1, len >> 1], [2, len - 1]].map(([i, p]) => [i, second + 5 + p])) {
    const bad = Uint8Array.from(stream);
    bad[at] ^= 0x5a;
    if (i === 1) bad[at + 1] ^= 0xa5;
    d(`${stem}-flip-${i}`, bad, 'damaged');
  }
  // The second payload 3 bytes longer than its block: the block decodes,
  // and ends before the payload does (the fault records its length).
  const rest = stream.subarray(second + 5 + len);
  const longer = new Uint8Array([...stream.subarray(0, second + 5 + len), 0x11, 0x22, 0x33, ...rest]);
  new DataView(longer.buffer).setUint32(second + 1, len + 3, true);
  d(`${stem}-payload-past-block`, longer, 'damaged');
  manifest.damaged.at(-1).size = len;
  // A payload of fewer than the 4 bytes that record a block's length.
  const short = new Uint8Array([...stream.subarray(0, second), 0x00, 0x03, 0x00, 0x00, 0x00, 1, 2, 3]);
  d(`${stem}-payload-short`, short, 'damaged');
}
// Streams for faults.test.mjs, which holds the JavaScript decoders to the
// native library's record of each (made by faults.c from OUTDIR/*.bad and
// these): the tool's streams cut, patched and joined where the damaged
// ones above do not reach, and two that decode.
const faults = join(out, 'faults');
mkdirSync(faults, { recursive: true });
{
  const text1 = readFileSync(join(out, 'text.1.qv'));
  const text0 = readFileSync(join(out, 'text.0.qv'));
  const skewed0 = readFileSync(join(out, 'skewed.0.qv'));
  const one1 = readFileSync(join(out, 'one-byte.1.qv'));
  const one0 = readFileSync(join(out, 'one-byte.0.qv'));
  const le32 = (n) => { const b = new Uint8Array(4); new DataView(b.buffer).setUint32(0, n, true); return b; };
  const cat = (...parts) => Buffer.concat(parts.map((p) => Buffer.from(p)));
  const cases = {
    // The first frame's header cut after 1 to 4 bytes: no frame at all.
    ...Object.fromEntries([1, 2, 3, 4].map((n) => [`first-header-cut-${n}`, text1.subarray(0, n)])),
    // The first frame's header whole, none of its payload.
    'first-header-only': text1.subarray(0, 5),
    // A header that records a payload of 4 GiB - 1 (order byte 1, then ff ff ff ff),
    // alone and with bytes after it.
    'payload-4g': Uint8Array.of(0x01, 0xff, 0xff, 0xff, 0xff),
    'payload-4g-more': Uint8Array.of(0x01, 0xff, 0xff, 0xff, 0xff, 1, 2, 3, 4, 5, 6, 7, 8),
    // After a whole frame: an empty payload (order 0, length 0), too short
    // to record a block's length.
    'second-payload-empty': cat(one0, [0x00, 0, 0, 0, 0]),
    // After a whole frame: a payload whose block records 2^31 - 1 bytes
    // (ff ff ff 7f), then 4 bytes no table begins with.
    'second-claims-2g': cat(one1, [0x00], le32(8), [0xff, 0xff, 0xff, 0x7f, 0xee, 0xee, 0xee, 0xee]),
    // One zero byte after a whole stream: a header cut after its order byte.
    'trailing-byte': cat(text0, [0x00]),
    // The first frame of an order-1 stream marked order 0.
    'order-1-read-as-0': cat([0x00], text1.subarray(1)),
    // Two streams joined, the second cut inside its second payload.
    'joined-then-cut': cat(text1, skewed0.subarray(0, skewed0.length - 1000)),
    // Streams that decode: any non-zero order byte means order 1, and two
    // streams joined are one.
    'order-byte-7': cat([0x07], one1.subarray(1)),
    'joined': cat(text1, one0, skewed0),
  };
  for (const [name, bytes] of Object.entries(cases)) writeFileSync(join(faults, `${name}.qv`), bytes);
}

writeFileSync(join(out, 'manifest.json'), JSON.stringify(manifest, null, 1));
console.log(`make-fixtures: ${manifest.inputs.length} inputs, ${manifest.damaged.length} damaged streams in ${out}`);
