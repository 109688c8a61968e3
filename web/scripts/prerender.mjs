// The build's last steps over web/out: the empty frame rendered into
// index.html, the not-found page under its two names, the favicon's hashed
// copy, the placeholder, and the checks every page must pass (no inline
// script, asset URLs from the site root, the policy in the page).
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { fileURLToPath, pathToFileURL } from 'node:url';

const webDir = fileURLToPath(new URL('..', import.meta.url));
const outDir = `${webDir}out`;
const ssrDir = `${webDir}build-ssr`;

function fail(message) {
  console.error(`prerender: ${message}`);
  process.exit(1);
}

// Every script of a page comes from a file; no handler attribute, no
// javascript: address; scripts, style sheets and images load from "/".
function pageProblems(html) {
  const problems = [];
  for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (!/\ssrc\s*=/i.test(m[1])) problems.push(`inline script: ${m[0].slice(0, 80)}`);
    else if (m[2].trim() !== '') problems.push(`script with a body: ${m[0].slice(0, 80)}`);
  }
  for (const m of html.matchAll(/<[a-z][^>]*>/gi)) {
    const tag = m[0];
    if (/\son[a-z]+\s*=/i.test(tag)) problems.push(`handler attribute: ${tag.slice(0, 80)}`);
    if (/javascript:/i.test(tag)) problems.push(`javascript: address: ${tag.slice(0, 80)}`);
    const asset = /^<(script|link|img)\b/i.test(tag) && tag.match(/\s(?:src|href)\s*=\s*["']([^"']*)["']/i);
    if (asset && !(asset[1].startsWith('/') && !asset[1].startsWith('//')))
      problems.push(`asset not from the site root: ${asset[1]}`);
  }
  if (!html.includes('http-equiv="Content-Security-Policy"')) problems.push('no Content-Security-Policy meta');
  return problems;
}

function checkPage(name, html) {
  const problems = pageProblems(html);
  if (problems.length > 0) fail(`${name}:\n  ${problems.join('\n  ')}`);
}

const indexPath = `${outDir}/index.html`;
const template = readFileSync(indexPath, 'utf8');
// The policy the build put into the page, for the not-found page as well.
const policy = template.match(/<meta http-equiv="Content-Security-Policy" content="([^"]*)" \/>/)?.[1];
if (!policy) fail('index.html carries no Content-Security-Policy meta');

// The empty frame goes inside div#root, where main.tsx hydrates it.
const slot = '<div id="root"><!--app--></div>';
if (template.split(slot).length !== 2) fail(`index.html must hold ${slot} exactly once`);
const { render } = await import(pathToFileURL(`${ssrDir}/entry-server.js`).href);
const frame = render();
if (typeof frame !== 'string' || frame === '') fail('render() gave no markup');
const index = template.replace(slot, () => `<div id="root">${frame}</div>`);
checkPage('index.html', index);
writeFileSync(indexPath, index);

// Served only by its own names; the daemon answers the page for any other path.
const notFound = `<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <meta http-equiv="Content-Security-Policy" content="${policy}" />
    <meta name="viewport" content="width=device-width, initial-scale=1" />
    <title>404: This page could not be found.</title>
    <style>
      body { margin: 0; color: #000; background: #fff; font-family: system-ui, sans-serif; }
      main { height: 100vh; display: flex; align-items: center; justify-content: center; }
      h1 { margin: 0 20px 0 0; padding: 0 23px 0 0; border-right: 1px solid rgba(0, 0, 0, 0.3);
        font-size: 24px; font-weight: 500; line-height: 49px; }
      h2 { margin: 0; font-size: 14px; font-weight: 400; line-height: 49px; }
      @media (prefers-color-scheme: dark) {
        body { color: #fff; background: #000; }
        h1 { border-right-color: rgba(255, 255, 255, 0.3); }
      }
    </style>
  </head>
  <body>
    <main><h1>404</h1><h2>This page could not be found.</h2></main>
  </body>
</html>
`;
checkPage('404.html', notFound);
for (const name of ['404.html', 'not-found.html']) writeFileSync(`${outDir}/${name}`, notFound);

// The icon under a content-hashed name among the assets, beside /favicon.ico.
const favicon = `${outDir}/favicon.ico`;
if (!existsSync(favicon)) fail('out/favicon.ico is missing (public/favicon.ico)');
const hash = createHash('sha256').update(readFileSync(favicon)).digest('hex').slice(0, 8);
copyFileSync(favicon, `${outDir}/assets/favicon-${hash}.ico`);

// Vite emptied the folder; git keeps it through the placeholder.
writeFileSync(`${outDir}/.gitkeep`, '');
rmSync(ssrDir, { recursive: true, force: true });
console.log(`prerender: index.html (${frame.length} bytes of frame), 404.html, not-found.html`);
