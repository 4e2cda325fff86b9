// The browser test: serves the installed package, this page and the
// fixtures over HTTP, opens the page in Debian's headless Chromium through
// playwright-core, and fails unless every case on it passed. A screenshot
// of the page is kept.
//
//   node run.mjs PACKAGE_DIR FIXTURE_DIR SCREENSHOT [CHROMIUM]
//
// playwright-core is found from the working directory (NODE_PATH does not
// reach ES-module imports), so run this from where it is installed.
import { createReadStream, existsSync, statSync } from 'node:fs';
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
const here = fileURLToPath(new URL('.', import.meta.url));
const roots = [['/pkg/', pkg], ['/fixtures/', fixtures], ['/', here]];
const types = { '.js': 'text/javascript', '.mjs': 'text/javascript', '.html': 'text/html',
  '.wasm': 'application/wasm', '.json': 'application/json' };

const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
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

const browser = await browserType.launch({ executablePath: chromium, args: ['--no-sandbox'] });
let failed = 1;
try {
  const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
  const problems = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => m.type() === 'error' && problems.push(`console: ${m.text()}`));
  await page.goto(url);
  await page.waitForSelector('body[data-done]', { timeout: 120000 });
  const results = await page.evaluate(() => window.quarvelResults);
  await page.screenshot({ path: screenshot, fullPage: true });
  const bad = results.filter((r) => !r.ok);
  for (const r of bad) console.error(`FAIL ${r.name}: ${r.detail}`);
  for (const p of problems) console.error(p);
  console.log(`browser: ${results.length - bad.length} of ${results.length} cases pass in ${await browser.version()}; screenshot ${screenshot}`);
  failed = bad.length > 0 || results.length === 0 || problems.length > 0 ? 1 : 0;
} finally {
  await browser.close();
  server.close();
}
process.exit(failed);
