// Single blocks, arguments, and what the package says about itself.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';

import * as q from '../quarvel.js';
import { fixture, manifest, sameBytes } from './helpers.mjs';

test('compressBlock makes the payload of the tool\'s frame, and decompressBlock reads it', () => {
  // Inputs of one frame: the frame's payload is the block.
  for (const input of manifest.inputs.filter((i) => i.size > 0 && i.size <= q.FRAME_BLOCK_SIZE)) {
    const raw = fixture(`${input.name}.raw`);
    for (const order of [0, 1]) {
      const stream = fixture(input.streams[String(order)]);
      const block = q.compressBlock(raw, { order });
      assert.ok(sameBytes(block, stream.subarray(5)), `${input.name} at order ${order}`);
      assert.equal(q.blockRawLength(block), raw.length);
      assert.ok(sameBytes(q.decompressBlock(block, { order }), raw), `${input.name} at order ${order}`);
    }
  }
});

test('blocks of every size the inputs offer round-trip, up to and past the default limit', () => {
  const raw = fixture('skewed.raw');
  for (const n of [0, 1, 2, 3, 4, 5, 255, 256, 4096, 65537, 262144, 262145, 700001]) {
    for (const order of [0, 1]) {
      const block = q.compressBlock(raw.subarray(0, n), { order });
      const back = q.decompressBlock(block, { order, maxLength: Math.max(n, 1) });
      assert.ok(sameBytes(back, raw.subarray(0, n)), `${n} bytes at order ${order}`);
    }
  }
});

test('decompressBlock refuses what it cannot decode, with the library\'s status', () => {
  const raw = fixture('text.raw').subarray(0, 10000);
  const block = q.compressBlock(raw, { order: 1 });
  const cases = [
    ['shorter than its length field', block.subarray(0, 3), {}, q.Status.CORRUPT],
    ['cut short', block.subarray(0, block.length - 1), { order: 1 }, q.Status.CORRUPT],
    ['above maxLength', block, { order: 1, maxLength: raw.length - 1 }, q.Status.BLOCK_TOO_LARGE],
    ['a length of 2^32 - 1', Uint8Array.of(0xff, 0xff, 0xff, 0xff, ...block.subarray(4)), { order: 1 },
      q.Status.BLOCK_TOO_LARGE],
    ['above a maxLength of 0', block, { order: 1, maxLength: 0 }, q.Status.BLOCK_TOO_LARGE],
    ['nothing', new Uint8Array(0), {}, q.Status.CORRUPT],
  ];
  for (const [what, bytes, options, status] of cases)
    // The message names the status, or for a block above the limit the
    // length it records (as Python's and C++'s do).
    assert.throws(() => q.decompressBlock(bytes, options), (e) => e instanceof q.QuarvelError && e.status === status
      && (status === q.Status.BLOCK_TOO_LARGE ? e.message.includes(`block records ${e.size} bytes`)
        : e.message.includes(e.statusName)), what);
});

test('arguments outside the documented ones are refused before any work', () => {
  const data = new Uint8Array(10);
  const cases = [
    [() => q.compress(data, { order: 2 }), RangeError],
    [() => q.compress(data, { order: '1' }), RangeError],
    [() => q.compressBlock(data, { order: 'best' }), RangeError],
    [() => q.decompress(data, { maxBlock: -1 }), RangeError],
    [() => q.decompress(data, { maxBlock: 2 ** 31 }), RangeError],
    [() => q.decompress(data, { maxBlock: 1.5 }), RangeError],
    [() => q.decompressBlock(data, { maxLength: -1 }), RangeError],
    [() => new q.DecompressStream({ maxBlock: NaN }), RangeError],
    [() => new q.CompressStream({ order: -1 }), RangeError],
    [() => q.compress('text'), TypeError],
    [() => q.decompress([1, 2, 3]), TypeError],
    [() => q.compressBlock(null), TypeError],
  ];
  for (const [call, type] of cases) assert.throws(call, type, call.toString());
});

test('every kind of byte input is read the same, views at their offsets', () => {
  const raw = fixture('text.raw').subarray(0, 3000);
  const want = q.compress(raw, { order: 1 });
  const buffer = new ArrayBuffer(raw.length + 8);
  new Uint8Array(buffer, 8).set(raw);
  const inputs = [raw, Buffer.from(raw), new DataView(buffer, 8), new Uint8Array(buffer, 8), raw.slice().buffer];
  for (const input of inputs) assert.ok(sameBytes(q.compress(input, { order: 1 }), want), input.constructor.name);
});

test('the package\'s version is the library\'s', () => {
  const pkg = JSON.parse(readFileSync(new URL('../package.json', import.meta.url), 'utf8'));
  const header = readFileSync(new URL('../../include/quarvel.h', import.meta.url), 'utf8');
  const part = (p) => new RegExp(`#define QUARVEL_VERSION_${p} (\\d+)`).exec(header)[1];
  assert.equal(q.version, `${part('MAJOR')}.${part('MINOR')}.${part('PATCH')}`);
  assert.equal(pkg.version, q.version);
});

test('a block limit of 0 is the default limit in every stream decoder, as in C', async () => {
  const full = q.compress(new Uint8Array(q.FRAME_BLOCK_SIZE)); // one block of exactly the default limit
  const over = full.slice();
  new DataView(over.buffer).setUint32(5, q.FRAME_BLOCK_SIZE + 1, true); // the block claims one byte more
  const decoders = {
    decompress: (s, maxBlock) => q.decompress(s, { maxBlock }).length,
    frameIndex: (s, maxBlock) => q.frameIndex(s, { maxBlock }).rawSize,
    decodeRange: (s, maxBlock) => q.decodeRange(s, 0, 10, { maxBlock }).length * q.FRAME_BLOCK_SIZE / 10,
    DecompressStream: async (s, maxBlock) => {
      const out = await new Response(new Blob([s]).stream().pipeThrough(new q.DecompressStream({ maxBlock })))
        .arrayBuffer();
      return out.byteLength;
    },
  };
  for (const [name, decode] of Object.entries(decoders)) {
    assert.equal(await decode(full, 0), q.FRAME_BLOCK_SIZE, name);
    for (const maxBlock of [0, undefined, q.DEFAULT_MAX_BLOCK])
      await assert.rejects(async () => decode(over, maxBlock), (e) => e instanceof q.QuarvelError
        && e.status === q.Status.BLOCK_TOO_LARGE && e.kind === 'block-too-large'
        && e.size === q.FRAME_BLOCK_SIZE + 1 && e.expected === q.FRAME_BLOCK_SIZE, `${name}, maxBlock ${maxBlock}`);
  }
});

test('a lone block above the caller\'s limit is BLOCK_TOO_LARGE with its figures, as in every binding', () => {
  const block = q.compressBlock(new Uint8Array(100));
  for (const maxLength of [0, 99]) {
    assert.throws(() => q.decompressBlock(block, { maxLength }), (e) => e instanceof q.QuarvelError
      && e.status === q.Status.BLOCK_TOO_LARGE && e.statusName === "block above the reader's limit"
      && e.kind === 'none' && e.size === 100 && e.expected === maxLength
      && e.message === `quarvel: block records 100 bytes, above the limit of ${maxLength}`, `maxLength ${maxLength}`);
  }
  assert.equal(q.decompressBlock(q.compressBlock(new Uint8Array(0)), { maxLength: 0 }).length, 0);
});
