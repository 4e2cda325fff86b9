// Runs the README's Node example in the folder where the packed package is
// installed, on reads.fastq made of a fixture; it must print true.
//
//   node readme-node.mjs README FIXTURE_DIR   (from that folder)
import { execFileSync } from 'node:child_process';
import { copyFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { readmeExamples } from './readme-example.mjs';

const [readme, fixtures] = process.argv.slice(2);
copyFileSync(join(fixtures, 'text.raw'), 'reads.fastq');
writeFileSync('readme-example.mjs', readmeExamples(readme).node);
const out = execFileSync(process.execPath, ['readme-example.mjs'], { encoding: 'utf8' }).trim();
if (out !== 'true') throw new Error(`the README's Node example printed ${JSON.stringify(out)}`);
console.log('readme: the Node example runs against the installed package and prints true');
