// The browser test: serves the installed package, this page and the
// fixtures over HTTP, opens the page in Debian's headless Chromium through
// playwright-core, and fails unless every case on it passed. A screenshot
// of the page is kept.
//
//   node run.mjs PACKAGE_DIR FIXTURE_DIR SCREENSHOT [CHROMIUM]
//
// Then the README's page example runs as written, in a folder that holds
// the package in node_modules/ and reads.fastq.qv (the text fixture's
// order-1 stream), and must decode it to the text. Last, the stream shapes
// of the matrix (FIXTURE_DIR/matrix), one by one on matrix.html.
//
// playwright-core is found from the working directory (NODE_PATH does not
// reach ES-module imports), so run this from where it is installed.
import { createReadStream, existsSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const [pkg, fixtures, screenshot, chromium = '/usr/bin/chromium'] = process.argv.slice(2);
if (!screenshot) {
  console.error('usage: node run.mjs PACKAGE_DIR FIXTURE_DIR SCREENSHOT [CHROMIUM]');
  process.exit(2);
}
const { chromium: browserType } = createRequire(join(process.cwd(), 'x.js'))('playwright-core');
import { readmeExamples } from '../readme-example.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
const roots = [['/pkg/', pkg], ['/fixtures/', fixtures], ['/readme/node_modules/quarvel/', pkg], ['/', here]];
// The README's page, with a line that hands its result to the driver.
const readmePage = readmeExamples(fileURLToPath(new URL('../../../README.md', import.meta.url))).page
  .replace('</script>', '  window.readmeText = text;\n</script>');
const types = { '.js': 'text/javascript', '.mjs': 'text/javascript', '.html': 'text/html',
  '.wasm': 'application/wasm', '.json': 'application/json' };

const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
  if (path === '/readme/' || path === '/readme/reads.fastq.qv') {
    const page = path === '/readme/';
    res.writeHead(200, { 'content-type': page ? 'text/html' : 'application/octet-stream' });
    res.end(page ? `<!doctype html><link rel="icon" href="data:,">${readmePage}` : readFileSync(join(fixtures, 'text.1.qv')));
    return;
  }
  const [prefix, dir] = roots.find(([p]) => path.startsWith(p));
  const file = normalize(join(dir, path.slice(prefix.length) || 'index.html'));
  if (!file.startsWith(normalize(dir)) || !existsSync(file) || !statSync(file).isFile()) {
    res.writeHead(404).end();
    return;
  }
  res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
  createReadStream(file).pipe(res);
});
await new Promise((r) => server.listen(0, '127.0.0.1', r));
const url = `http://127.0.0.1:${server.address().port}/`;

// The stream shapes of the matrix (FIXTURE_DIR/matrix, when made), one
// runCase a shape on matrix.html, each under its own time limit: a case
// that hangs fails with its name, and the next runs in a fresh page.
// Returns the number of cases that failed.
async function matrix(url) {
  const listing = join(fixtures, 'matrix', 'matrix.json');
  if (!existsSync(listing)) {
    console.log('browser: no stream shapes in the fixtures, matrix skipped');
    return 0;
  }
  const { shapes } = JSON.parse(readFileSync(listing, 'utf8'));
  let page = null;
  let bad = 0;
  for (const shape of shapes) {
    if (page === null) {
      page = await browser.newPage();
      page.on('pageerror', (e) => console.error(`matrix page error: ${e.message}`));
      await page.goto(`${url}matrix.html`);
      await page.waitForSelector('body[data-ready]', { state: 'attached', timeout: 60000 });
    }
    const seconds = shape.big ? 120 : 30;
    let timer;
    const limit = new Promise((resolve) => {
      timer = setTimeout(() => resolve({ ok: false, detail: `no result within ${seconds} s: it hangs`, hung: true }), seconds * 1000);
    });
    const r = await Promise.race([
      page.evaluate((name) => window.runCase(name), shape.name).catch((e) => ({ ok: false, detail: e.message.split('\n')[0] })),
      limit,
    ]);
    clearTimeout(timer);
    if (!r.ok) {
      bad++;
      console.error(`FAIL matrix ${shape.name} (${shape.size} bytes, ${shape.frames.length} frames): ${r.detail}`);
    }
    if (r.hung) {
      await page.close({ runBeforeUnload: false }).catch(() => {});
      page = null;
    }
  }
  if (page !== null) await page.close();
  console.log(`browser: ${shapes.length - bad} of ${shapes.length} stream shapes decode to their bytes `
    + '(fetch through DecompressStream, decompress, frameIndex, decodeRange)');
  return bad;
}

// --expose-gc: the matrix page runs the collector in the middle of its streams.
const browser = await browserType.launch({ executablePath: chromium, args: ['--no-sandbox', '--js-flags=--expose-gc'] });
let failed = 1;
try {
  const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  const messages = [];
  page.on('console', (m) => {
    messages.push(`console ${m.type()}: ${m.text()}`);
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  await page.goto(url);
  try {
    await page.waitForSelector('body[data-done]', { state: 'attached', timeout: Number(process.env.QUARVEL_BROWSER_TIMEOUT ?? 120000) });
  } catch (e) {
    problems.push(`the page did not finish: ${e.message.split('\n')[0]}`, ...messages);
  }
  const results = (await page.evaluate(() => window.quarvelResults)) ?? [];
  await page.screenshot({ path: screenshot, fullPage: true });
  const bad = results.filter((r) => !r.ok);
  for (const r of bad) console.error(`FAIL ${r.name}: ${r.detail}`);
  for (const p of problems) console.error(p);
  console.log(`browser: ${results.length - bad.length} of ${results.length} cases pass in ${await browser.version()}; screenshot ${screenshot}`);
  // The README's page example, as written.
  await page.goto(`${url}readme/`);
  await page.waitForFunction(() => typeof window.readmeText === 'string', null, { timeout: 60000 });
  const readmeOk = (await page.evaluate(() => window.readmeText)) === readFileSync(join(fixtures, 'text.raw'), 'latin1');
  console.log(`browser: the README's page example ${readmeOk ? 'decodes' : 'does NOT decode'} the stream to its text`);
  const matrixBad = await matrix(url);
  failed = bad.length > 0 || results.length === 0 || problems.length > 0 || !readmeOk || matrixBad ? 1 : 0;
} finally {
  await browser.close();
  server.close();
}
process.exit(failed);
