// The frame index and decoding a range: the index lists the frames the
// headers give, and any range decodes to those bytes of the input, from
// the whole stream or from just the stream bytes that hold it.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import * as q from '../quarvel.js';
import { fixture, manifest, sameBytes } from './helpers.mjs';

const B = q.FRAME_BLOCK_SIZE;

test('the index lists every frame as its header gives it', () => {
  for (const input of manifest.inputs) {
    for (const [order, file] of Object.entries(input.streams)) {
      const stream = fixture(file);
      const index = q.frameIndex(stream);
      const want = input.frames[order].map(([offset, payloadLength, o], i) => ({
        offset, rawOffset: i * B, payloadLength, rawLength: Math.min(B, input.size - i * B), order: o === 0 ? 0 : 1,
      }));
      assert.deepEqual(index.frames, want, `${file}`);
      assert.equal(index.rawSize, input.size, file);
      assert.equal(index.streamSize, stream.length, file);
      for (const [raw, frame] of [[0, 0], [B - 1, 0], [B, 1], [input.size, want.length]])
        if (raw <= input.size && frame <= want.length) assert.equal(index.find(raw), input.size ? frame : 0, `${file} find(${raw})`);
      index.free();
    }
  }
});

test('a range decodes to those bytes of the input, from the whole stream or from its span', () => {
  for (const name of ['text', 'random', 'two-blocks', 'block-exact', 'one-byte', 'empty']) {
    const input = manifest.inputs.find((i) => i.name === name);
    const raw = fixture(`${name}.raw`);
    const n = raw.length;
    // [start, length]: empty, one byte, across a frame boundary, one whole
    // frame, the tail, past the end, the whole.
    const ranges = [[0, 0], [0, 1], [B - 1, 2], [B, B], [n - 1, 1], [n - 3, 100], [n, 5], [n + 10, 5], [0, n], [1, n]];
    for (const order of ['0', '1', 'best']) {
      const stream = fixture(input.streams[order]);
      const index = q.frameIndex(stream);
      for (const [start, length] of ranges) {
        if (start < 0) continue;
        const want = raw.subarray(start, start + length);
        const what = `${name} at order ${order}, [${start}, +${length})`;
        assert.ok(sameBytes(index.decodeRange(stream, start, length), want), what);
        // Only the span's bytes, as a viewer fetches them.
        const span = index.streamSpan(start, length);
        const part = stream.slice(span.start, span.end);
        assert.ok(sameBytes(index.decodeRange(part, start, length, { streamOffset: span.start }), want), `${what}, its span`);
        if (span.end - span.start > 1)
          assert.throws(() => index.decodeRange(part.subarray(1), start, length, { streamOffset: span.start + 1 }),
            RangeError, `${what}, a span short of its first byte`);
      }
      assert.ok(sameBytes(q.decodeRange(stream, 1000, 5000), raw.subarray(1000, 6000)));
      index.free();
      assert.throws(() => index.decodeRange(stream, 0, 1), TypeError);
    }
  }
});

test('a stream whose headers are damaged gives the index the fault decompress gives', () => {
  for (const d of manifest.damaged.filter((x) => ['truncated-header', 'truncated-payload', 'payload-too-long', 'block-too-large'].includes(x.kind))) {
    const stream = fixture(d.file);
    let want;
    assert.throws(() => q.decompress(stream), (e) => (want = e) instanceof q.QuarvelError);
    assert.throws(() => q.frameIndex(stream), (e) => e instanceof q.QuarvelError && e.kind === want.kind
      && e.frame === want.frame && e.offset === want.offset && e.message === want.message, d.name);
  }
});

test('damage inside a payload shows when, and only when, its frame is decoded', () => {
  for (const d of manifest.damaged.filter((x) => x.kind === 'damaged' && !x.tool.ok && x.name.includes('flip'))) {
    const stream = fixture(d.file);
    const raw = fixture(`${d.base.split('.')[0]}.raw`);
    const index = q.frameIndex(stream);
    // Frame 1 is whole, frame 2 (bytes B to 2B) is damaged.
    assert.ok(sameBytes(index.decodeRange(stream, 10, 1000), raw.subarray(10, 1010)), d.name);
    assert.throws(() => index.decodeRange(stream, B - 1, 2), (e) => e instanceof q.QuarvelError
      && e.kind === 'damaged' && e.frame === 2 && e.offset === d.offset, d.name);
    index.free();
  }
});

test('bytes one short of the span at either end are refused with the bytes needed', () => {
  const input = manifest.inputs.find((i) => i.name === 'skewed');
  const stream = fixture(input.streams['1']);
  const index = q.frameIndex(stream);
  // [start, length]: inside one frame, across two, the last byte, the whole.
  for (const [start, length] of [[10, 100], [B - 5, 10], [input.size - 1, 1], [0, input.size]]) {
    const span = index.streamSpan(start, length);
    const needs = new RegExp(`needs stream bytes ${span.start} to ${span.end}, `);
    // [what, first byte given, end of the bytes given]
    for (const [what, from, to] of [
      ['its first byte missing', span.start + 1, span.end],
      ['its last byte missing', span.start, span.end - 1],
    ]) {
      assert.throws(() => index.decodeRange(stream.subarray(from, to), start, length, { streamOffset: from }),
        (e) => e instanceof RangeError && needs.test(e.message), `[${start}, +${length}), ${what}`);
    }
    const exact = index.decodeRange(stream.subarray(span.start, span.end), start, length, { streamOffset: span.start });
    assert.ok(sameBytes(exact, fixture('skewed.raw').subarray(start, start + length)), `[${start}, +${length}), its span`);
  }
  index.free();
});
