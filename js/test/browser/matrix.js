// The stream shapes of the matrix in the page: each one fetched and piped
// through a DecompressStream as it arrives (the README's page pattern),
// decoded whole by decompress, and a few of its ranges by the index, all
// against the bytes it was made from. The driver (run.mjs) calls
// window.runCase(name) once per shape, each under its own time limit.
import * as q from '/pkg/quarvel.js';

const base = '/fixtures/matrix/';
const same = (a, b) => {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
};
const bytes = async (file) => new Uint8Array(await (await fetch(base + file)).arrayBuffer());
const manifest = fetch(`${base}matrix.json`).then((r) => r.json());

// Passes chunks on, running the collector (and the finalization callbacks
// it queues) before each of the first few.
function collecting(times = 6) {
  let n = 0;
  return new TransformStream({
    async transform(chunk, controller) {
      if (n++ < times) {
        for (let i = 0; i < 3; i++) {
          window.gc();
          await new Promise((resolve) => setTimeout(resolve, 0));
        }
      }
      controller.enqueue(chunk);
    },
  });
}

async function runCase(name) {
  const shape = (await manifest).shapes.find((s) => s.name === name);
  const raw = await bytes(shape.raw);
  const problems = [];
  // Nobody holds the DecompressStream but the pipe, as in a page; where
  // the driver has made gc() available, the collector runs as the
  // response's chunks arrive, which must not take the decoder away.
  const response = await fetch(base + shape.stream);
  const body = typeof window.gc === 'function' ? response.body.pipeThrough(collecting()) : response.body;
  const streamed = new Uint8Array(await new Response(body.pipeThrough(new q.DecompressStream())).arrayBuffer());
  if (!same(streamed, raw)) problems.push(`fetch through DecompressStream: ${streamed.length} bytes, ${raw.length} wanted`);
  const stream = await bytes(shape.stream);
  const whole = q.decompress(stream);
  if (!same(whole, raw)) problems.push(`decompress: ${whole.length} bytes, ${raw.length} wanted`);
  const index = q.frameIndex(stream);
  if (index.frames.length !== shape.frames.length || index.rawSize !== raw.length)
    problems.push(`frameIndex: ${index.frames.length} frames of ${index.rawSize} bytes`);
  const n = raw.length;
  for (const [start, length] of [[0, n], [Math.floor(n / 2), 1000], [Math.max(0, n - 10), 100], [n + 1, 5]]) {
    const span = index.streamSpan(start, length);
    const got = index.decodeRange(stream.subarray(span.start, span.end), start, length, { streamOffset: span.start });
    if (!same(got, raw.subarray(start, start + length))) problems.push(`decodeRange [${start}, +${length})`);
  }
  index.free();
  return { ok: problems.length === 0, detail: problems.join('; ') };
}

window.runCase = runCase;
document.getElementById('state').textContent = `quarvel ${q.version}: ready`;
document.body.dataset.ready = '1';
