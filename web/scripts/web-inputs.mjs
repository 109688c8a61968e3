// What the front end's build is made from, for the stamp of
// scripts/build-web.sh: the configuration, the dependencies' lock, the page,
// the scripts of the build, and src without the tests. A test's file is a
// *.test.ts(x), anything under src/test/, or a helper beside the code named
// test* or fake* (testZone.ts, fakeRecorder.ts); the browser tests live
// outside src. Editing one rebuilds nothing, so the build (vite.config.ts)
// refuses to bundle one.
//
// Run as a program, prints the input files, one a line, sorted.
import { existsSync, readdirSync, statSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { fileURLToPath } from 'node:url';

export const webDir = fileURLToPath(new URL('..', import.meta.url));

const inputs = [
  'index.html',
  'package.json',
  'package-lock.json',
  'tsconfig.json',
  'vite.config.ts',
  'node_modules/.package-lock.json',
  'src',
  'public',
  'scripts',
];

// path: relative to web/, with "/" between its parts.
export function isTestFile(path) {
  if (!path.startsWith('src/')) return false;
  if (path.startsWith('src/test/')) return true;
  const name = path.slice(path.lastIndexOf('/') + 1);
  return /\.test\.tsx?$/.test(name) || /^(test|fake)[A-Z][^.]*\.tsx?$/.test(name);
}

function filesBelow(dir) {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath, e.name));
}

export function buildInputs() {
  const files = [];
  for (const input of inputs) {
    const abs = join(webDir, input);
    if (!existsSync(abs)) continue;
    const found = statSync(abs).isDirectory() ? filesBelow(abs) : [abs];
    for (const f of found) {
      const rel = relative(webDir, f).split(sep).join('/');
      if (!isTestFile(rel)) files.push(rel);
    }
  }
  // Byte order, as the shell's LC_ALL=C sort.
  return files.sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

if (process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1]) {
  process.stdout.write(buildInputs().map((f) => `${f}\n`).join(''));
}
