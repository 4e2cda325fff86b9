// The module's objects behind streams and indexes live exactly as long as
// they may be used: a stream in a pipe keeps its writer or decoder however
// often the garbage collector runs, each is freed once at its end (flush,
// a fault, cancel, free()), and one dropped before its end is freed by the
// collector. liveObjects() counts what the glue made and has not freed: a
// handle freed twice shows as a count below the objects in use.
//
// The collector is forced (gc(), made available below) and the
// finalization callbacks, which run as tasks after it, are waited for.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import v8 from 'node:v8';
import vm from 'node:vm';

import * as q from '../quarvel.js';
import { fixture, frame, manifest, sameBytes } from './helpers.mjs';

v8.setFlagsFromString('--expose-gc');
const gc = vm.runInNewContext('gc');

// Collections until the finalization callbacks they queue have run.
async function collect() {
  for (let i = 0; i < 6; i++) {
    gc();
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
}

// A source of chunks that runs the collector before each of the first
// `collecting` chunks, and records liveObjects() as it goes.
function collectingSource(data, size, collecting, seen) {
  let at = 0;
  let pulls = 0;
  return new ReadableStream({
    async pull(controller) {
      if (at >= data.length) {
        controller.close();
        return;
      }
      if (pulls++ < collecting) {
        await collect();
        seen.push(q.liveObjects());
      }
      controller.enqueue(data.slice(at, at + size));
      at += size;
    },
  });
}

async function drain(readable) {
  const parts = [];
  for await (const c of readable) parts.push(c);
  return Buffer.concat(parts);
}

const text = fixture('skewed.raw');
const packed = fixture(manifest.inputs.find((i) => i.name === 'skewed').streams['1']);

test('a stream in a pipe keeps its writer and decoder while the collector runs', async () => {
  // The TransformStream object is not held by anyone but the pipe, which
  // holds its readable and writable: the pattern of every page and script.
  const cases = [
    // [what, make, input, want, kind counted]
    ['DecompressStream', () => new q.DecompressStream(), packed, text, 'decoders'],
    ['CompressStream', () => new q.CompressStream({ order: 1 }), text, packed, 'writers'],
  ];
  for (const [what, make, input, want, kind] of cases) {
    await collect();
    const before = q.liveObjects()[kind];
    const seen = [];
    const out = await drain(collectingSource(input, 16384, 8, seen).pipeThrough(make()));
    assert.ok(sameBytes(out, want), `${what}: ${out.length} bytes out, ${want.length} wanted`);
    assert.deepEqual(seen.map((s) => s[kind]), Array(seen.length).fill(before + 1), `${what}: ${kind} while it ran`);
    assert.equal(q.liveObjects()[kind], before, `${what}: freed at its end`);
    await collect();
    assert.equal(q.liveObjects()[kind], before, `${what}: not freed again once collected`);
  }
});

// A stream driven to one of its ends: [what, kind, run(stream)] where run
// leaves it ended; after it the object is freed, and stays freed (not
// freed again) once the stream has been collected.
const damaged = fixture(manifest.damaged.find((d) => d.kind === 'damaged' && !d.tool.ok).file);
const ENDS = [
  ['DecompressStream flushed', 'decoders', () => new q.DecompressStream(), async (s) => {
    assert.ok(sameBytes(await drain(new Blob([packed]).stream().pipeThrough(s)), text));
  }],
  ['DecompressStream at a fault', 'decoders', () => new q.DecompressStream(), async (s) => {
    await assert.rejects(drain(new Blob([damaged]).stream().pipeThrough(s)), q.QuarvelError);
  }],
  ['DecompressStream at a frame too large', 'decoders', () => new q.DecompressStream({ maxBlock: 10 }), async (s) => {
    await assert.rejects(drain(new Blob([packed]).stream().pipeThrough(s)), { kind: 'block-too-large' });
  }],
  ['DecompressStream cut short', 'decoders', () => new q.DecompressStream(), async (s) => {
    await assert.rejects(drain(new Blob([packed.subarray(0, 1000)]).stream().pipeThrough(s)), { kind: 'truncated-payload' });
  }],
  ['DecompressStream cancelled', 'decoders', () => new q.DecompressStream(), async (s) => {
    const w = s.writable.getWriter();
    w.write(packed.subarray(0, 1000)).catch(() => {});
    await s.readable.cancel();
  }],
  ['CompressStream flushed', 'writers', () => new q.CompressStream({ order: 1 }), async (s) => {
    assert.ok(sameBytes(await drain(new Blob([text]).stream().pipeThrough(s)), packed));
  }],
  ['CompressStream cancelled', 'writers', () => new q.CompressStream(), async (s) => {
    const w = s.writable.getWriter();
    w.write(text.subarray(0, 1000)).catch(() => {});
    await s.readable.cancel();
  }],
];

test('each stream frees its object once, at its end, and never again when collected', async () => {
  for (const [what, kind, make, run] of ENDS) {
    await collect();
    const before = q.liveObjects()[kind];
    await run(make());
    // Cancelling may leave the object to the collector (not every host
    // tells a transformer of it); the others free it at once.
    if (!what.endsWith('cancelled')) assert.equal(q.liveObjects()[kind], before, `${what}: freed at its end`);
    await collect();
    assert.equal(q.liveObjects()[kind], before, `${what}: once collected`);
  }
});

test('a stream or index dropped before its end is freed by the collector', async () => {
  // These show that collect() does run the finalization callbacks: were it
  // not to, the test above could not see a second free.
  const cases = [
    ['DecompressStream', 'decoders', async () => {
      const s = new q.DecompressStream();
      s.writable.getWriter().write(packed.subarray(0, 100000));
      s.readable.getReader().read();
      await new Promise((resolve) => setTimeout(resolve, 0));
    }],
    ['CompressStream', 'writers', async () => {
      const s = new q.CompressStream();
      s.writable.getWriter().write(text.subarray(0, 100000));
      await new Promise((resolve) => setTimeout(resolve, 0));
    }],
    ['FrameIndex', 'indexes', async () => {
      q.frameIndex(packed).find(0);
    }],
  ];
  for (const [what, kind, drop] of cases) {
    await collect();
    const before = q.liveObjects()[kind];
    await drop();
    assert.equal(q.liveObjects()[kind], before + 1, `${what}: alive while held`);
    await collect();
    assert.equal(q.liveObjects()[kind], before, `${what}: freed once collected`);
  }
});

test('an index freed by free() is not freed again when collected', async () => {
  await collect();
  const before = q.liveObjects().indexes;
  (() => {
    const index = q.frameIndex(packed);
    index.free();
    index.free();
  })();
  assert.equal(q.liveObjects().indexes, before);
  await collect();
  assert.equal(q.liveObjects().indexes, before);
});

test('decompress and compress free their reader and writer, also on a fault', () => {
  const before = q.liveObjects();
  assert.ok(sameBytes(q.decompress(packed), text));
  assert.throws(() => q.decompress(damaged), q.QuarvelError);
  assert.throws(() => q.decompress(Buffer.concat([frame(0, Uint8Array.of(0xff, 0xff, 0xff, 0x7f))])), q.QuarvelError);
  assert.ok(sameBytes(q.compress(text, { order: 1 }), packed));
  assert.deepEqual(q.liveObjects(), before);
});
