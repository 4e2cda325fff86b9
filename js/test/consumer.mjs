// Run from a folder where the packed package is installed (npm install
// quarvel-*.tgz): imports it by name, as a user does, and checks it
// against the native tool's streams of the fixtures.
//
//   node consumer.mjs FIXTURE_DIR
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const dir = process.argv[2];
// Resolved from the working directory, where the package is installed.
const entry = createRequire(join(process.cwd(), 'x.js')).resolve('quarvel');
const q = await import(pathToFileURL(entry));
const manifest = JSON.parse(readFileSync(join(dir, 'manifest.json'), 'utf8'));
let checked = 0;
for (const input of manifest.inputs) {
  const raw = readFileSync(join(dir, `${input.name}.raw`));
  for (const [order, key] of [[0, '0'], [1, '1'], ['best', 'best']]) {
    const tools = readFileSync(join(dir, input.streams[key]));
    if (Buffer.compare(q.compress(raw, { order }), tools) !== 0) throw new Error(`${input.name} ${order}: not the tool's stream`);
    if (Buffer.compare(q.decompress(tools), raw) !== 0) throw new Error(`${input.name} ${order}: not the tool's input`);
    checked++;
  }
}
console.log(`consumer: quarvel ${q.version} from ${entry}: ${checked} streams as the tool's`);
