// Makes the stream shapes the matrix tests run through every entry point:
// streams the native tool wrote (whole runs, and frames of separate runs
// put one after another), each beside the bytes it was made from, which
// are the reference. The tool's decoder is never used here.
//
//   node test/make-matrix.mjs TOOL OUTDIR
//
// OUTDIR/matrix.json lists the shapes: name, raw and stream files, sizes,
// whether it is one of the large ones, and its frames as the runs made
// them ([offset, payload length, raw length, order]). The inputs come
// from a fixed seed, so every run makes the same ones. A frame of an empty
// block, which the tool never writes, is made with the package's
// compressBlock.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import * as q from '../quarvel.js';
import { toolFrames } from './tool-frames.mjs';

const [tool, out] = process.argv.slice(2);
if (!tool || !out) {
  console.error('usage: node test/make-matrix.mjs TOOL OUTDIR');
  process.exit(2);
}
mkdirSync(out, { recursive: true });
const scratch = mkdtempSync(join(tmpdir(), 'quarvel-matrix-'));

const B = q.FRAME_BLOCK_SIZE;
const MiB = 1 << 20;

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
  for (let i = 0; i < n; i += 4) {
    const r = next();
    b[i] = r; b[i + 1] = r >>> 8; b[i + 2] = r >>> 16; b[i + 3] = r >>> 24;
  }
  return b;
}

// A skewed alphabet with runs, as machine code and binary formats look to
// an order-1 model.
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

function text(n, seed) {
  const words = 'the quick brown fox jumps over a lazy dog while seven wizards quarrel about frames and blocks'.split(' ');
  const next = prng(seed);
  const b = new Uint8Array(n);
  const enc = words.map((w) => new TextEncoder().encode(w));
  for (let at = 0; at < n;) {
    const w = enc[next() % enc.length];
    b.set(w.subarray(0, n - at), at);
    at += w.length;
    if (at < n) b[at++] = (next() & 15) === 0 ? 10 : 32;
  }
  return b;
}

// Text, random and skewed bytes in segments that do not line up with
// blocks: -a picks order 0 for some blocks and order 1 for others.
function mixed(n, seed) {
  const next = prng(seed);
  const b = new Uint8Array(n);
  for (let at = 0, i = 0; at < n; i++) {
    const len = Math.min(n - at, 100000 + (next() % (3 * B)));
    const kind = next() % 3;
    b.set(kind === 0 ? text(len, seed + i) : kind === 1 ? random(len, seed + i) : skewed(len, seed + i), at);
    at += len;
  }
  return b;
}

// One run of the tool on bytes: { raw, stream, frames } with the frames'
// raw lengths as it cuts them (blocks of B, the last shorter).
function run(flags, raw) {
  const inPath = join(scratch, 'in');
  const outPath = join(scratch, 'out');
  writeFileSync(inPath, raw);
  execFileSync(tool, ['-q', '-f', ...flags, inPath, outPath]);
  const stream = new Uint8Array(readFileSync(outPath));
  const heads = toolFrames(tool, outPath);
  const want = Math.ceil(raw.length / B);
  if (heads.length !== want) throw new Error(`${tool} ${flags.join(' ')}: ${heads.length} frames for ${raw.length} bytes`);
  const frames = heads.map(([at, len, , order], i) => [at, len, Math.min(B, raw.length - i * B), order]);
  return { raw, stream, frames };
}

// A frame of an empty block at order 0.
function emptyFrame() {
  const block = q.compressBlock(new Uint8Array(0));
  const stream = new Uint8Array(5 + block.length);
  new DataView(stream.buffer).setUint32(1, block.length, true);
  stream.set(block, 5);
  return { raw: new Uint8Array(0), stream, frames: [[0, block.length, 0, 0]] };
}

// Runs one after another: one stream of their frames, one input of their bytes.
function join_(parts) {
  const size = parts.reduce((n, p) => n + p.raw.length, 0);
  const streamSize = parts.reduce((n, p) => n + p.stream.length, 0);
  const raw = new Uint8Array(size);
  const stream = new Uint8Array(streamSize);
  const frames = [];
  let r = 0;
  let s = 0;
  for (const p of parts) {
    raw.set(p.raw, r);
    stream.set(p.stream, s);
    for (const [at, len, rawLength, order] of p.frames) frames.push([s + at, len, rawLength, order]);
    r += p.raw.length;
    s += p.stream.length;
  }
  return { raw, stream, frames };
}

const shapes = [];
function shape(name, made, big = false) {
  writeFileSync(join(out, `${name}.raw`), made.raw);
  writeFileSync(join(out, `${name}.qv`), made.stream);
  const orders = new Set(made.frames.map((f) => (f[3] === 0 ? 0 : 1)));
  shapes.push({ name, raw: `${name}.raw`, stream: `${name}.qv`, size: made.raw.length,
    streamSize: made.stream.length, big, orders: [...orders].sort(), frames: made.frames });
}

const o0 = ['-o', '0'];
const o1 = ['-o', '1'];
const best = ['-a'];
const few = text(7, 1);
const order1Frame = run(o1, text(1000, 2));

shape('empty', join_([]));
shape('one-empty-frame', emptyFrame());
shape('one-byte-o0', run(o0, few.subarray(0, 1)));
shape('one-byte-o1', run(o1, few.subarray(0, 1)));
shape('few-bytes-o0', run(o0, few));
shape('few-bytes-o1', run(o1, few));
// k order-0 frames then an order-1 frame, and the order-1 frame first:
// every count of order-0 blocks around a lane group's size.
for (let k = 0; k <= 17; k++) {
  const zeros = run(o0, skewed(k * B, 100 + k));
  shape(`o0x${k}-then-o1`, join_([zeros, order1Frame]));
  shape(`o1-then-o0x${k}`, join_([order1Frame, zeros]));
}
// Frames of random orders and sizes (most a whole block), each a run of its own.
for (const seed of [1, 2, 3]) {
  const next = prng(1000 + seed);
  const parts = [];
  for (let i = 0; i < 24; i++) {
    const n = next() % 4 === 0 ? 1 + (next() % B) : B;
    const data = next() % 2 ? text(n, seed * 100 + i) : skewed(n, seed * 100 + i);
    parts.push(run(next() % 2 ? o1 : o0, data));
  }
  shape(`random-orders-${seed}`, join_(parts));
}
shape('best-mixed', run(best, mixed(8 * MiB + 777, 11)));
shape('short-last-o1', run(o1, skewed(3 * B + 1234, 12)));
shape('short-last-o0', run(o0, skewed(3 * B + 1234, 13)));
// Many tiny frames: 24 tiny runs at both orders, 1500 of them in a seeded order.
{
  const tiny = [];
  for (let i = 0; i < 24; i++) tiny.push(run(i % 2 ? o1 : o0, text(1 + (i * 7) % 60, 200 + i)));
  tiny.push(emptyFrame());
  const next = prng(77);
  shape('many-tiny-frames', join_(Array.from({ length: 1500 }, () => tiny[next() % tiny.length])));
}
// The large ones: an order-1 stream of over 64 MiB, and a mixed-order one.
shape('big-o1', run(o1, skewed(64 * MiB + 4321, 21)), true);
shape('big-mixed', run(best, mixed(40 * MiB + 99, 22)), true);

for (const s of shapes.filter((x) => x.name.startsWith('best') || x.name.startsWith('random-orders') || x.name === 'big-mixed'))
  if (s.orders.length !== 2) throw new Error(`${s.name}: frames of one order only`);
rmSync(scratch, { recursive: true, force: true });
writeFileSync(join(out, 'matrix.json'), JSON.stringify({ shapes }));
console.log(`make-matrix: ${shapes.length} stream shapes in ${out}`);
