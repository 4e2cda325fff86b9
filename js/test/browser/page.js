// Round-trips the fixtures in the page: compress must give the native
// tool's stream byte for byte, decompress (and DecompressStream) the tool's
// input, and a damaged stream must fail as it fails in Node. The results go
// into the table, and into window.quarvelResults for the driver.
import * as q from '/pkg/quarvel.js';

const get = async (file) => new Uint8Array(await (await fetch(`/fixtures/${file}`)).arrayBuffer());
const same = (a, b) => a.length === b.length && a.every((v, i) => v === b[i]);
const results = [];
const table = document.getElementById('results');

function row(name, inSize, streamSize, ok, detail = '') {
  results.push({ name, ok, detail });
  const tr = table.insertRow();
  for (const v of [name, inSize, streamSize]) tr.insertCell().textContent = v;
  const cell = tr.insertCell();
  cell.textContent = ok ? 'same as native' : `FAIL ${detail}`;
  cell.className = ok ? 'pass' : 'fail';
}

async function unstream(stream, size) {
  const parts = [];
  const out = new Blob([stream]).stream().pipeThrough(new q.DecompressStream());
  for await (const c of out) parts.push(c);
  return new Uint8Array(await new Blob(parts).arrayBuffer());
}

async function run() {
  document.getElementById('version').textContent = q.version;
  const manifest = await (await fetch('/fixtures/manifest.json')).json();
  for (const input of manifest.inputs) {
    const raw = await get(`${input.name}.raw`);
    for (const [order, key] of [[0, '0'], [1, '1'], ['best', 'best']]) {
      const tools = await get(input.streams[key]);
      const mine = q.compress(raw, { order });
      const back = q.decompress(tools);
      const streamed = await unstream(tools);
      const ok = same(mine, tools) && same(back, raw) && same(streamed, raw);
      row(`${input.name}, order ${order}`, raw.length, tools.length, ok,
        `compress ${same(mine, tools)}, decompress ${same(back, raw)}, stream ${same(streamed, raw)}`);
    }
  }
  // CompressStream in the page, and the package in a module worker.
  const worker = new Worker('/worker.js', { type: 'module' });
  await new Promise((resolve, reject) => {
    worker.onmessage = resolve;
    worker.onerror = (e) => reject(new Error(`worker: ${e.message}`));
  });
  const inWorker = (raw, order) => new Promise((resolve, reject) => {
    worker.onmessage = ({ data }) => resolve(data);
    worker.onerror = (e) => reject(new Error(`worker: ${e.message}`));
    worker.postMessage({ raw, order });
  });
  for (const name of ['text', 'two-blocks', 'one-byte']) {
    const input = manifest.inputs.find((i) => i.name === name);
    const raw = await get(`${name}.raw`);
    const tools = await get(input.streams['1']);
    const parts = [];
    const packed = new Blob([raw]).stream().pipeThrough(new q.CompressStream({ order: 1 }));
    for await (const c of packed) parts.push(c);
    const streamed = new Uint8Array(await new Blob(parts).arrayBuffer());
    row(`${name}, order 1, CompressStream`, raw.length, tools.length, same(streamed, tools));
    const w = await inWorker(raw, 1);
    row(`${name}, order 1, in a worker`, raw.length, tools.length, same(w.packed, tools) && same(w.back, raw));
  }
  worker.terminate();
  // A viewer's range: the index, then only the stream bytes that hold the
  // range (as a Range request would fetch them), decoded.
  for (const input of manifest.inputs.filter((i) => i.size > q.FRAME_BLOCK_SIZE)) {
    const raw = await get(`${input.name}.raw`);
    const stream = await get(input.streams['1']);
    const index = q.frameIndex(stream);
    const start = q.FRAME_BLOCK_SIZE - 100, length = 200;
    const span = index.streamSpan(start, length);
    const got = index.decodeRange(stream.slice(span.start, span.end), start, length, { streamOffset: span.start });
    index.free();
    row(`${input.name}, order 1, range [${start}, +${length}) from stream bytes ${span.start}-${span.end}`,
      length, span.end - span.start, same(got, raw.subarray(start, start + length)));
  }
  for (const d of manifest.damaged.filter((x) => !x.tool.ok && /flip-1|payload-cut$|block-too-large/.test(x.name))) {
    const stream = await get(d.file);
    let error = null;
    try { q.decompress(stream); } catch (e) { error = e; }
    const ok = error instanceof q.QuarvelError && error.kind === d.kind && error.frame === d.frame && error.offset === d.offset;
    row(`${d.name}: refused`, '', stream.length, ok, error ? error.message : 'decoded');
  }
  const failed = results.filter((r) => !r.ok).length;
  document.getElementById('summary').textContent =
    `${results.length - failed} of ${results.length} round trips and refusals as the native tool's (${navigator.userAgent})`;
  document.getElementById('summary').className = failed ? 'fail' : 'pass';
}

run().catch((e) => {
  results.push({ name: 'page', ok: false, detail: String(e?.stack ?? e) });
  document.getElementById('summary').textContent = `FAIL: ${e}`;
}).finally(() => {
  window.quarvelResults = results;
  document.body.dataset.done = '1';
});
