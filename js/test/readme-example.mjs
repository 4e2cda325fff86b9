// The README's JavaScript examples, extracted as they are written: the
// Node one (the first js block of the JavaScript section) and the page
// one (its html block), for the tests to run.
import { readFileSync } from 'node:fs';

export function readmeExamples(readme) {
  const text = readFileSync(readme, 'utf8');
  const section = text.slice(text.indexOf('\n## JavaScript\n'));
  const block = (lang) => {
    const m = new RegExp('```' + lang + '\\n([\\s\\S]*?)```').exec(section);
    if (!m) throw new Error(`${readme}: no ${lang} example in the JavaScript section`);
    return m[1];
  };
  return { node: block('js'), page: block('html') };
}
