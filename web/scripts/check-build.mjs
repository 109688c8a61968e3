// Fails the build when the first load grows past its budget: the entry
// script, every script the page preloads and the style sheet, each gzipped at
// level 9 as a server would send it. Chunks loaded on first use don't count.
import { readdirSync, readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const budget = 120 * 1024;
const outDir = fileURLToPath(new URL('../out/', import.meta.url));
const html = readFileSync(`${outDir}index.html`, 'utf8');

function fail(message) {
  console.error(`check-build: ${message}`);
  process.exit(1);
}

const attr = (tag, name) => tag.match(new RegExp(`\\s${name}\\s*=\\s*["']([^"']*)["']`, 'i'))?.[1];
const tags = [...html.matchAll(/<(?:script|link)\b[^>]*>/gi)].map((m) => m[0]);
const entries = tags.filter((t) => /^<script/i.test(t) && attr(t, 'type') === 'module').map((t) => attr(t, 'src'));
const preloads = tags.filter((t) => attr(t, 'rel') === 'modulepreload').map((t) => attr(t, 'href'));
const sheets = tags.filter((t) => attr(t, 'rel') === 'stylesheet').map((t) => attr(t, 'href'));
if (entries.length !== 1) fail(`index.html should load one entry script, found ${entries.length}`);
if (sheets.length !== 1) fail(`index.html should link one style sheet, found ${sheets.length}`);

const firstLoad = [...new Set([...entries, ...preloads, ...sheets])];
const read = (url) => {
  if (!url?.startsWith('/')) fail(`asset not from the site root: ${url}`);
  return readFileSync(`${outDir}${url.slice(1)}`);
};

// A static import the page does not preload would still load first and
// escape the figure: every one must be among the counted files.
const staticImport = /(?:^|[;}\s])(?:import|export)\s*(?:[\w$*{}\s,]*?from\s*)?["'](\.{1,2}\/[^"']+|\/[^"']+)["']/g;
for (const url of firstLoad.filter((u) => u.endsWith('.js'))) {
  const code = read(url).toString('utf8');
  for (const m of code.matchAll(staticImport)) {
    const target = new URL(m[1], `http://page${url}`).pathname;
    if (!firstLoad.includes(target)) fail(`${url} imports ${target}, which the page does not preload`);
  }
}

let total = 0;
for (const url of firstLoad) {
  const size = gzipSync(read(url), { level: 9 }).length;
  total += size;
  console.log(`  ${url}  ${size.toLocaleString('en-US')} bytes gzip`);
}
const lazy = readdirSync(`${outDir}assets`).filter((f) => f.endsWith('.js') && !firstLoad.includes(`/assets/${f}`));
console.log(
  `check-build: first load ${total.toLocaleString('en-US')} bytes gzip (budget ${budget.toLocaleString('en-US')}); ` +
    `${lazy.length} chunk(s) load on first use`,
);
if (total > budget) fail(`first load ${total} bytes gzip is over the budget of ${budget}`);
