// Frame streams against the native tool: what compress and CompressStream
// write is the tool's stream byte for byte, what decompress and
// DecompressStream read back is the tool's input, and a damaged stream
// fails as the tool fails, at the same frame, after the same bytes.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import * as q from '../quarvel.js';
import { chunks, fixture, frame, manifest, sameBytes, through } from './helpers.mjs';

const ORDERS = [[0, '0'], [1, '1'], ['best', 'best']];
// Chunkings of a stream: whole, one byte at a time for small inputs,
// pieces that never line up with frames, and a frame's size.
const CHUNKS = [Infinity, 7777, 100000, 262144];

test('compress gives the tool\'s stream byte for byte, and decompress the tool\'s input', () => {
  for (const input of manifest.inputs) {
    const raw = fixture(`${input.name}.raw`);
    for (const [order, key] of ORDERS) {
      const tools = fixture(input.streams[key]);
      const mine = q.compress(raw, { order });
      assert.ok(sameBytes(mine, tools), `${input.name} at order ${order}: ${mine.length} bytes, the tool ${tools.length}`);
      assert.ok(sameBytes(q.decompress(tools), raw), `${input.name} at order ${order} decoded`);
    }
  }
});

test('CompressStream and DecompressStream give the same bytes in chunks of any size', async () => {
  for (const input of manifest.inputs) {
    const raw = fixture(`${input.name}.raw`);
    for (const [order, key] of ORDERS) {
      const tools = fixture(input.streams[key]);
      const sizes = raw.length <= 16 ? [...CHUNKS, 1] : CHUNKS;
      for (const size of sizes) {
        const packed = await through(new q.CompressStream({ order }), chunks(raw, size));
        assert.equal(packed.error, null);
        assert.ok(sameBytes(packed.bytes, tools), `${input.name}, order ${order}, chunks of ${size}`);
        const unpacked = await through(new q.DecompressStream(), chunks(tools, size));
        assert.equal(unpacked.error, null);
        assert.ok(sameBytes(unpacked.bytes, raw), `${input.name}, order ${order}, decoded in chunks of ${size}`);
        // One block a frame: every chunk out is a whole block but the last.
        if (raw.length > 0)
          assert.deepEqual(unpacked.chunks.map((c) => c.length),
            [...Array(Math.ceil(raw.length / q.FRAME_BLOCK_SIZE)).keys()].map((i) =>
              Math.min(q.FRAME_BLOCK_SIZE, raw.length - i * q.FRAME_BLOCK_SIZE)));
      }
    }
  }
});

test('an empty input is an empty stream, and an empty stream decodes to nothing', async () => {
  for (const [order] of ORDERS) assert.equal(q.compress(new Uint8Array(0), { order }).length, 0);
  assert.equal(q.decompress(new Uint8Array(0)).length, 0);
  const r = await through(new q.DecompressStream(), []);
  assert.equal(r.error, null);
  assert.equal(r.chunks.length, 0);
});

test('a frame of an empty block is read past, by both decoders', async () => {
  const text = fixture('text.raw').subarray(0, 5000);
  const empty = frame(0, q.compressBlock(new Uint8Array(0)));
  const one = q.compress(text, { order: 1 });
  const stream = Buffer.concat([empty, one, empty, empty, one, empty]);
  const want = Buffer.concat([text, text]);
  assert.ok(sameBytes(q.decompress(stream), want));
  for (const size of [1, 3, 5, 64, Infinity]) {
    const r = await through(new q.DecompressStream(), chunks(stream, size));
    assert.equal(r.error, null, `chunks of ${size}`);
    assert.ok(sameBytes(r.bytes, want), `chunks of ${size}`);
  }
});

// Each fault's fields as a plain object, for comparing two errors.
const fields = (e) => ({
  name: e.name, message: e.message, status: e.status, statusName: e.statusName, kind: e.kind,
  frame: e.frame, offset: e.offset, size: e.size, expected: e.expected, order: e.order,
});

test('damaged and truncated streams fail as the tool fails, at the same frame and byte', async () => {
  for (const d of manifest.damaged) {
    const stream = fixture(d.file);
    const toolOut = readFileSync(`${process.env.QUARVEL_FIXTURES ?? new URL('../dist/fixtures', import.meta.url).pathname}/${d.file}.out`);
    if (d.tool.ok) {
      // Damage no decoder can see: the same wrong bytes as the tool's.
      assert.ok(sameBytes(q.decompress(stream), toolOut), d.name);
      continue;
    }
    let whole;
    assert.throws(() => q.decompress(stream), (e) => (whole = e) instanceof q.QuarvelError, d.name);
    assert.equal(whole.kind, d.kind, d.name);
    assert.equal(whole.frame, d.frame, d.name);
    assert.equal(whole.offset, d.offset, d.name);
    assert.equal(whole.order, d.order, d.name);
    assert.equal(whole.status, d.kind === 'block-too-large' ? q.Status.BLOCK_TOO_LARGE : q.Status.CORRUPT, d.name);
    if (d.size !== undefined) assert.equal(whole.size, d.size, d.name);
    assert.match(whole.message, new RegExp(`^quarvel: frame ${d.frame} at byte ${d.offset}: `), d.name);
    // Where the tool names the frame, it names the same one.
    const named = /frame (\d+) at byte (\d+)/.exec(d.tool.message);
    if (named) assert.deepEqual([+named[1], +named[2]], [d.frame, d.offset], d.name);
    // The stream delivers the blocks before the fault, as the tool writes
    // them, then fails with the same error, whatever the chunks.
    assert.equal(toolOut.length, d.decoded, d.name);
    for (const size of [1 << 20, 4099, 262144 + 5]) {
      const r = await through(new q.DecompressStream(), chunks(stream, size));
      assert.ok(r.error instanceof q.QuarvelError, `${d.name} in chunks of ${size}`);
      assert.deepEqual(fields(r.error), fields(whole), `${d.name} in chunks of ${size}`);
      assert.ok(sameBytes(r.bytes, toolOut), `${d.name} in chunks of ${size}: ${r.bytes.length} bytes`);
    }
  }
});

test('a larger limit lets a block above the default through', () => {
  const raw = fixture('one-value.raw');
  const block = q.compressBlock(raw.subarray(0, 300000), { order: 0 });
  const stream = frame(0, block);
  assert.throws(() => q.decompress(stream), { kind: 'block-too-large', size: 300000, expected: 262144 });
  assert.ok(sameBytes(q.decompress(stream, { maxBlock: 300000 }), raw.subarray(0, 300000)));
  assert.throws(() => q.decompress(stream, { maxBlock: 299999 }), { kind: 'block-too-large', expected: 299999 });
});

test('a stream error reaches the end of a pipe', async () => {
  const bad = fixture(manifest.damaged.find((d) => d.kind === 'damaged' && !d.tool.ok).file);
  const source = new Blob([bad]).stream();
  const out = source.pipeThrough(new q.DecompressStream());
  await assert.rejects(async () => {
    for await (const _ of out); // eslint-disable-line no-unused-vars
  }, (e) => e instanceof q.QuarvelError && e.kind === 'damaged');
});
