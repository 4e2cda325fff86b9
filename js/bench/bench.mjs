// The package against the native tool, one thread each, on the same bytes.
//
//   node js/bench/bench.mjs TOOL [CORPUS_DIR] [REPS]
//
// Inputs: the corpus files back to back, repeated to 16 MiB ("corpus"), and
// 16 MiB of the skewed binary the fixtures use ("binary"). For each input,
// order and direction it alternates a JS run (compress or decompress of the
// whole input in memory) with a run of the tool (`-T 1`, whose own report
// times its block loop), REPS times each, and prints the best and the
// median MB/s (10^6 input bytes a second) of each, and the ratio of the
// medians and of the bests (JS / native).
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import * as q from '../quarvel.js';

const [tool, corpusDir = new URL('../../../shared/corpus', import.meta.url).pathname, reps = '9'] = process.argv.slice(2);
if (!tool) {
  console.error('usage: node bench/bench.mjs TOOL [CORPUS_DIR] [REPS]');
  process.exit(2);
}
const REPS = Number(reps);
const SIZE = 16 << 20;

function repeatTo(bytes, n) {
  const out = new Uint8Array(n);
  for (let at = 0; at < n; at += bytes.length) out.set(bytes.subarray(0, n - at), at);
  return out;
}

function skewed(n) {
  let x = 3;
  const b = new Uint8Array(n);
  let prev = 0;
  for (let i = 0; i < n; i++) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    b[i] = (x & 3) === 0 ? prev : (x >>> 8) % ((x & 0x30) === 0 ? 256 : 24);
    prev = b[i];
  }
  return b;
}

const files = readdirSync(corpusDir).filter((f) => f !== 'README.md').sort();
const corpus = Buffer.concat(files.map((f) => readFileSync(join(corpusDir, f))));
const inputs = [['corpus', repeatTo(new Uint8Array(corpus), SIZE)], ['binary', skewed(SIZE)]];

const dir = mkdtempSync(join(tmpdir(), 'quarvel-js-bench-'));
const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
const mbs = (bytes, seconds) => bytes / seconds / 1e6;

function toolRun(args) {
  const r = spawnSync(tool, ['-T', '1', '-f', ...args], { encoding: 'utf8' });
  const m = /Took (\d+) microseconds/.exec(r.stderr);
  if (r.status !== 0 || !m) throw new Error(`${tool} ${args.join(' ')}: ${r.stderr}`);
  return Number(m[1]) / 1e6;
}

console.log(`quarvel ${q.version}, Node ${process.versions.node}, ${REPS} runs each, best (median) MB/s`);
console.log('| input | order | JS comp | native comp | ratio | JS dec | native dec | ratio |');
console.log('|---|---|---|---|---|---|---|---|');
try {
  for (const [name, data] of inputs) {
    const raw = join(dir, `${name}.raw`);
    writeFileSync(raw, data);
    for (const order of [0, 1]) {
      const packed = join(dir, `${name}.${order}.qv`);
      execFileSync(tool, ['-q', '-o', String(order), raw, packed]);
      const stream = new Uint8Array(readFileSync(packed));
      const t = { jc: [], nc: [], jd: [], nd: [] };
      for (let i = 0; i < REPS; i++) {
        let s = performance.now();
        const c = q.compress(data, { order });
        t.jc.push((performance.now() - s) / 1e3);
        if (c.length !== stream.length) throw new Error(`${name}: not the tool's stream`);
        t.nc.push(toolRun(['-o', String(order), raw, join(dir, 'out')]));
        s = performance.now();
        const d = q.decompress(stream);
        t.jd.push((performance.now() - s) / 1e3);
        if (d.length !== data.length) throw new Error(`${name}: not the input`);
        t.nd.push(toolRun(['-d', packed, join(dir, 'out')]));
      }
      const cell = (xs) => `${mbs(SIZE, Math.min(...xs)).toFixed(0)} (${mbs(SIZE, median(xs)).toFixed(0)})`;
      const ratio = (js, nat) => `${(Math.min(...nat) / Math.min(...js)).toFixed(2)} (${(median(nat) / median(js)).toFixed(2)})`;
      console.log(`| ${name} | ${order} | ${cell(t.jc)} | ${cell(t.nc)} | ${ratio(t.jc, t.nc)} | ${cell(t.jd)} | ${cell(t.nd)} | ${ratio(t.jd, t.nd)} |`);
    }
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
}
