// Evaluates one expression in the shell's page over the web view's remote
// debugging port and prints its value as JSON; a promise is awaited.
//   node --experimental-websocket cdp.mjs <port> <expression>
// Exit status 1 with the reason on stderr when there is no page or the
// expression threw.
const [port, expression] = process.argv.slice(2);

async function main() {
  const targets = await (await fetch(`http://127.0.0.1:${port}/json`)).json();
  // The shell's own page; while the window is still on its first blank
  // document, the last page listed.
  const pages = targets.filter((t) => t.type === 'page');
  const page = pages.find((t) => t.url.startsWith('quorlane://')) ?? pages.at(-1);
  if (!page) throw new Error('no page');
  const ws = new WebSocket(page.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => {
    ws.addEventListener('open', resolve);
    ws.addEventListener('error', () => reject(new Error('debugger connection failed')));
  });
  const answer = await new Promise((resolve) => {
    ws.addEventListener('message', (m) => {
      const d = JSON.parse(m.data);
      if (d.id === 1) resolve(d);
    });
    ws.send(JSON.stringify({
      id: 1,
      method: 'Runtime.evaluate',
      params: { expression, awaitPromise: true, returnByValue: true, userGesture: true },
    }));
  });
  ws.close();
  if (answer.error) throw new Error(answer.error.message);
  const { result, exceptionDetails } = answer.result;
  if (exceptionDetails) {
    throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
  }
  process.stdout.write(`${JSON.stringify({ url: page.url, value: result.value ?? null })}\n`);
}

main().catch((err) => {
  process.stderr.write(`${err.message}\n`);
  process.exit(1);
});
