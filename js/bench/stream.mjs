// DecompressStream of one build of the package against another's, in
// paired runs in one process: the same stream, the same chunks, the two
// builds one after the other in each repetition, in alternating order.
//
//   node js/bench/stream.mjs TOOL MB REPS QUARVEL_JS [QUARVEL_JS ...]
//
// Input: the corpus files back to back, repeated to MB * 10^6 bytes, made
// into an order-0 and an order-1 stream by the tool. Each stream goes
// through DecompressStream in chunks of 64 KiB (what a file or a fetch
// gives) and in chunks of 4 MiB. Prints each build's best and median MB/s
// (10^6 decoded bytes a second) and, for every build after the first, the
// median of its paired ratios to the first (above 1: faster).
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { pathToFileURL } from 'node:url';

const [tool, mb, reps, ...builds] = process.argv.slice(2);
if (!tool || !builds.length) {
  console.error('usage: node js/bench/stream.mjs TOOL MB REPS QUARVEL_JS [QUARVEL_JS ...]');
  process.exit(2);
}
const SIZE = Math.round(Number(mb) * 1e6);
const REPS = Number(reps);
const corpusDir = new URL('../../../shared/corpus', import.meta.url).pathname;

const mods = [];
for (const b of builds) mods.push(await import(pathToFileURL(resolve(b)).href));

const files = readdirSync(corpusDir).filter((f) => f !== 'README.md').sort();
const corpus = new Uint8Array(Buffer.concat(files.map((f) => readFileSync(join(corpusDir, f)))));
const data = new Uint8Array(SIZE);
for (let at = 0; at < SIZE; at += corpus.length) data.set(corpus.subarray(0, SIZE - at), at);

// The decoded length of stream through m's DecompressStream in chunks of size.
async function decode(m, stream, size) {
  const ds = new m.DecompressStream();
  const writer = ds.writable.getWriter();
  const reader = ds.readable.getReader();
  const reading = (async () => {
    let n = 0;
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return n;
      n += value.length;
    }
  })();
  for (let at = 0; at < stream.length; at += size) await writer.write(stream.subarray(at, at + size));
  await writer.close();
  return reading;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const dir = mkdtempSync(join(tmpdir(), 'quarvel-js-stream-bench-'));
try {
  const raw = join(dir, 'in.raw');
  writeFileSync(raw, data);
  console.log(`${(SIZE / 1e6).toFixed(0)} MB of corpus, Node ${process.versions.node}, ${REPS} paired runs, best (median) MB/s`);
  for (const order of [0, 1]) {
    execFileSync(tool, ['-q', '-f', '-o', String(order), raw, join(dir, 'in.qv')]);
    const stream = new Uint8Array(readFileSync(join(dir, 'in.qv')));
    for (const size of [65536, 4 << 20]) {
      const t = builds.map(() => []);
      for (let i = 0; i < REPS; i++) {
        const turn = i % 2 === 0 ? mods.map((_, j) => j) : mods.map((_, j) => mods.length - 1 - j);
        for (const j of turn) {
          const s = performance.now();
          const n = await decode(mods[j], stream, size);
          t[j].push((performance.now() - s) / 1e3);
          if (n !== SIZE) throw new Error(`${builds[j]}: ${n} bytes decoded, not ${SIZE}`);
        }
      }
      const cells = t.map((xs) => `${(SIZE / Math.min(...xs) / 1e6).toFixed(0)} (${(SIZE / median(xs) / 1e6).toFixed(0)})`);
      const ratios = t.slice(1).map((xs) => median(xs.map((x, i) => t[0][i] / x)).toFixed(3));
      console.log(`order ${order}, chunks of ${size}: ${cells.join(' | ')}${ratios.length ? ` | paired ratio ${ratios.join(' ')}` : ''}`);
    }
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
