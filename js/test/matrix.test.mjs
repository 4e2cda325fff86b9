// Every stream shape (make-matrix.mjs) through every entry point of the
// package, against the bytes the stream was made from: decompress,
// DecompressStream fed by Node file streams in 64 KiB and 1 MiB chunks,
// fetch from a server on the loopback through DecompressStream, frameIndex
// and decodeRange. Each case runs in a worker of its own under
// its own time limit, so a hang fails in seconds with the case's name.
// The large shapes run once each (one chunk size), not at every one.
//
// The shapes are in $QUARVEL_FIXTURES/matrix (node test/make-matrix.mjs
// TOOL DIR makes them); without them the matrix is skipped.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { Worker } from 'node:worker_threads';

import { fixtureDir } from './helpers.mjs';

const dir = join(fixtureDir, 'matrix');
const listed = existsSync(join(dir, 'matrix.json'));
const { shapes } = listed ? JSON.parse(readFileSync(join(dir, 'matrix.json'), 'utf8')) : { shapes: [] };

const SMALL = ['decompress', 'stream 64 KiB', 'stream 1 MiB', 'fetch', 'frameIndex', 'decodeRange'];
// The large shapes: one chunk size each.
const LARGE = { 'big-o1': ['decompress', 'stream 64 KiB', 'fetch', 'frameIndex', 'decodeRange'],
  'big-mixed': ['decompress', 'stream 1 MiB', 'frameIndex', 'decodeRange'] };
// Seconds a case may take: ten times what it takes on a loaded machine.
const LIMIT = { small: 30, large: 120 };

function inWorker(shape, entry, seconds) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL('./matrix-worker.mjs', import.meta.url), { workerData: { dir, shape, entry } });
    const timer = setTimeout(() => {
      worker.terminate();
      reject(new Error(`no result within ${seconds} s: it hangs`));
    }, seconds * 1000);
    worker.on('message', (m) => {
      clearTimeout(timer);
      worker.terminate();
      resolve(m);
    });
    worker.on('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    worker.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the worker exited with ${code} and no result`));
    });
  });
}

test('every stream shape through every entry point gives the bytes it was made from',
  { skip: listed ? false : `no ${dir}/matrix.json`, concurrency: 4 }, async (t) => {
    const cases = [];
    for (const shape of shapes) {
      const entries = shape.big ? LARGE[shape.name] ?? SMALL.slice(0, 1) : SMALL;
      const seconds = shape.big ? LIMIT.large : LIMIT.small;
      for (const entry of entries)
        cases.push(t.test(`${shape.name} (${shape.size} bytes, ${shape.frames.length} frames): ${entry}`,
          { timeout: seconds * 1000 + 5000 }, () => inWorker(shape, entry, seconds)));
    }
    await Promise.all(cases);
  });
