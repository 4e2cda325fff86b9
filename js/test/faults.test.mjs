// The same damaged and truncated streams fail in JavaScript exactly as in
// the native library: the records faults.c printed (a reader's fault,
// field for field, its wording and the bytes delivered before it) against
// what decompress throws and what DecompressStream delivers and ends with,
// in chunks of every size. A stream that decodes natively decodes here to
// as many bytes.
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';

import * as q from '../quarvel.js';
import { chunks, fixtureDir, through } from './helpers.mjs';

const recordsFile = join(fixtureDir, 'faults.jsonl');
if (!existsSync(recordsFile))
  throw new Error(`no ${recordsFile}: build js/test/faults.c and run it on ${fixtureDir}/*.bad ${fixtureDir}/faults/*.qv (see .ci/checks/80-js.sh)`);
const records = readFileSync(recordsFile, 'utf8').trim().split('\n').map((line) => JSON.parse(line));


function streamOf(record) {
  const dir = record.file.endsWith('.bad') ? fixtureDir : join(fixtureDir, 'faults');
  return new Uint8Array(readFileSync(join(dir, record.file)));
}

// The fields a QuarvelError carries, as the native record gives them.
function expected(record) {
  return {
    status: record.status, statusName: record.statusName, kind: record.kindName,
    frame: record.frame, offset: record.offset, size: record.size, expected: record.expected,
    order: record.order, message: `quarvel: ${record.message}`,
  };
}

function fields(e) {
  assert.ok(e instanceof q.QuarvelError, `not a QuarvelError: ${e}`);
  const { status, statusName, kind, frame, offset, size, expected: exp, order, message } = e;
  return { status, statusName, kind, frame, offset, size, expected: exp, order, message };
}

test('the records cover every kind of fault a stream can show, and clean streams', () => {
  const kinds = new Set(records.map((r) => r.kindName));
  for (const k of ['none', 'truncated-header', 'payload-too-long', 'truncated-payload', 'block-too-large', 'damaged'])
    assert.ok(kinds.has(k), `no stream whose record is ${k}`);
  // A block that decodes but ends before its payload: the fault records both lengths.
  assert.ok(records.some((r) => r.kindName === 'damaged' && r.size > 0 && r.expected > r.size));
});

test('decompress throws the native fault, field for field', () => {
  for (const r of records) {
    const stream = streamOf(r);
    if (r.kind === 0) {
      assert.equal(q.decompress(stream).length, r.decoded, r.file);
      continue;
    }
    let thrown;
    assert.throws(() => q.decompress(stream), (e) => { thrown = e; return true; }, r.file);
    assert.deepEqual(fields(thrown), expected(r), r.file);
  }
});

test('DecompressStream delivers the native bytes and ends with the native fault, in chunks of any size', async () => {
  for (const r of records) {
    const stream = streamOf(r);
    // One byte and 7 at a time on the small streams (the large ones would
    // take minutes), sizes that cut frames anywhere, one frame's worth,
    // and the stream whole.
    const sizes = [...(stream.length <= 1 << 16 ? [1, 7] : []), 4099, 65536, 262144 + 5, Infinity];
    for (const size of sizes) {
      const what = `${r.file} in chunks of ${size}`;
      const got = await through(new q.DecompressStream(), chunks(stream, size));
      assert.equal(got.bytes.length, r.decoded, what);
      if (r.kind === 0) assert.equal(got.error, null, what);
      else assert.deepEqual(fields(got.error), expected(r), what);
    }
  }
});
