// Hostile streams: frames that claim blocks of 2^31 - 1 bytes, payloads of
// gigabytes. Each is refused without the module's memory growing past what
// the limit allows. This file runs in a process of its own (node --test),
// so the module's memory is measured from a fresh start.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import * as q from '../quarvel.js';
import { chunks, fixture, frame, manifest, sameBytes, through } from './helpers.mjs';

// A payload that records 2^31 - 1 decoded bytes: the length field
// (7f ff ff ff is 0x7fffffff little-endian: ff ff ff 7f), then bytes no
// table begins with.
const CLAIM = Uint8Array.of(0xff, 0xff, 0xff, 0x7f, 0xee, 0xee, 0xee, 0xee);

// The stream: many such frames one after another.
const hostile = Buffer.concat(Array.from({ length: 1000 }, () => frame(0, CLAIM)));

// A header that records a payload of 4 GiB - 1 (ff ff ff ff), and nothing after.
const longPayload = Uint8Array.of(0x01, 0xff, 0xff, 0xff, 0xff, 0x00, 0x00);

// Growth the module may show for one frame and block of the default
// limit, and the glue's working buffers: far below what any claim asks.
const SLACK = 16 << 20;

test('frames claiming 2^31 - 1 bytes are refused, and memory does not grow', async () => {
  const before = q.wasmMemoryBytes();
  const cases = [
    // [what, maxBlock, kind, status]
    ['the default limit', undefined, 'block-too-large', q.Status.BLOCK_TOO_LARGE],
    ['a limit of 2^31 - 2', 2 ** 31 - 2, 'block-too-large', q.Status.BLOCK_TOO_LARGE],
    // The limit allows the claim: the block's buffer cannot be had in the
    // module's 2 GiB, and the stream fails without its memory growing.
    ['a limit of 2^31 - 1', 2 ** 31 - 1, 'out-of-memory', q.Status.OUT_OF_MEMORY],
  ];
  for (const [what, maxBlock, kind, status] of cases) {
    assert.throws(() => q.decompress(hostile, { maxBlock }),
      (e) => e.kind === kind && e.status === status && e.frame === 1 && e.offset === 0, what);
    for (const size of [1, 4096, Infinity]) {
      const r = await through(new q.DecompressStream({ maxBlock }), chunks(hostile, size));
      assert.equal(r.error?.kind, kind, `${what}, streamed in chunks of ${size}`);
      assert.equal(r.bytes.length, 0);
    }
    assert.ok(q.wasmMemoryBytes() - before <= SLACK, `${what}: memory grew to ${q.wasmMemoryBytes()} from ${before}`);
  }
});

test('a payload of 4 GiB - 1 is refused at its header, before any of it is waited for', async () => {
  const before = q.wasmMemoryBytes();
  assert.throws(() => q.decompress(longPayload),
    { kind: 'payload-too-long', size: 2 ** 32 - 1, expected: 473400, frame: 1, offset: 0 });
  // The stream fails as soon as the header is whole, not at the end.
  const stream = new q.DecompressStream();
  const writer = stream.writable.getWriter();
  const reading = stream.readable.getReader().read();
  await assert.rejects(writer.write(longPayload.subarray(0, 5)), { kind: 'payload-too-long' });
  await assert.rejects(reading, { kind: 'payload-too-long' });
  assert.ok(q.wasmMemoryBytes() - before <= SLACK);
});

test('a stream held back in a frame keeps only that frame', async () => {
  // A whole frame's worth of payload, never completed: the decoder waits
  // for its last byte, holding no more than the frame itself.
  const before = q.wasmMemoryBytes();
  const head = frame(0, new Uint8Array(473400)).subarray(0, 5 + 473399);
  const r = await through(new q.DecompressStream(), chunks(head, 65536));
  assert.equal(r.error?.kind, 'truncated-payload');
  assert.ok(q.wasmMemoryBytes() - before <= SLACK);
});

test('a range that runs past the end allocates only the bytes it holds', () => {
  const input = manifest.inputs.find((i) => i.name === 'skewed');
  const stream = fixture(input.streams['1']);
  const raw = fixture('skewed.raw');
  const n = input.size;
  const index = q.frameIndex(stream);
  const before = q.wasmMemoryBytes();
  // [start, length, bytes given]: lengths of up to 2^31 - 1 on a stream of
  // 700001 bytes; asked for whole, they would take the module's memory.
  for (const [start, length] of [[n + 4, 2 ** 31 - 1], [n, 2 ** 31 - 1], [n - 10, 2 ** 30], [n - 10, 2 ** 31 - 1], [0, 2 ** 31 - 1]]) {
    const want = raw.subarray(start, start + length);
    assert.ok(sameBytes(index.decodeRange(stream, start, length), want), `[${start}, +${length})`);
    assert.ok(sameBytes(q.decodeRange(stream, start, length), want), `[${start}, +${length}) of the whole stream`);
    assert.ok(q.wasmMemoryBytes() - before <= SLACK, `[${start}, +${length}): memory grew to ${q.wasmMemoryBytes()} from ${before}`);
  }
  index.free();
});
