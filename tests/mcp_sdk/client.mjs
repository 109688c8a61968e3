// Drives the daemon's /mcp endpoint with the MCP TypeScript SDK client, the
// way an agent does: connect, list the tools, call a capture tool, ask a
// question that parks, then re-attach to it while the question is answered
// over the API. Prints one JSON line of what it saw and exits 0; on any
// failure prints the failure and exits 1. The checks are the caller's.
//
//   node client.mjs <daemon base URL> <task id> <API base URL>

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

// The SDK gives up on a request after 60 s by default; the waiting tools may
// legitimately take longer on a slow (sanitizer) build.
const CALL_TIMEOUT_MS = 120000;
const REPLY = { body: "Use the blue one.", result: "blue" };

const [base, taskArg, control] = process.argv.slice(2);
if (!base || !taskArg || !control) {
  console.error("usage: node client.mjs <daemon base URL> <task id> <API base URL>");
  process.exit(2);
}
const taskID = Number(taskArg);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Every exchange the transport makes, so the caller sees what the SDK sent
// (a GET stream, a session header) and what it got back.
const exchanges = [];
async function recordingFetch(url, init = {}) {
  const headers = new Headers(init.headers);
  let rpc = null;
  if (typeof init.body === "string") {
    try {
      rpc = JSON.parse(init.body).method ?? null;
    } catch {
      rpc = "(unparsable)";
    }
  }
  const entry = {
    method: init.method ?? "GET",
    rpc,
    session: headers.get("mcp-session-id"),
    protocol: headers.get("mcp-protocol-version"),
  };
  exchanges.push(entry);
  const res = await fetch(url, init);
  entry.status = res.status;
  entry.contentType = res.headers.get("content-type");
  entry.sessionReply = res.headers.get("mcp-session-id");
  return res;
}

async function api(method, path, body) {
  const res = await fetch(control + path, {
    method,
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  if (!res.ok) throw new Error(`${method} ${path}: HTTP ${res.status}: ${text}`);
  return JSON.parse(text);
}

// A tool result's one text item, with the JSON it carries when it is JSON.
function toolText(result) {
  const item = result.content?.[0];
  if (result.content?.length !== 1 || item?.type !== "text") {
    throw new Error("tool result without exactly one text item: " + JSON.stringify(result));
  }
  let payload = null;
  try {
    payload = JSON.parse(item.text);
  } catch {}
  return { isError: result.isError ?? false, text: item.text, payload };
}

async function main() {
  const transportErrors = [];
  const transport = new StreamableHTTPClientTransport(
    new URL(`${base}/mcp?task=${taskID}&run=0`),
    { fetch: recordingFetch },
  );
  const client = new Client({ name: "quorlane-sdk-test", version: "1.0.0" });
  client.onerror = (err) => transportErrors.push(String(err));

  await client.connect(transport);
  const out = {
    protocolVersion: transport.protocolVersion ?? null,
    server: client.getServerVersion() ?? null,
    capabilities: client.getServerCapabilities() ?? null,
    sessionId: transport.sessionId ?? null,
  };

  const listed = await client.listTools();
  out.tools = listed.tools.map((t) => t.name);

  const callOptions = { timeout: CALL_TIMEOUT_MS };
  const call = (name, args) =>
    client.callTool({ name, arguments: args }, undefined, callOptions).then(toolText);

  out.capture = await call("capture_screen", { target: { display: 0 }, mode: "screenshot" });

  const askStarted = Date.now();
  out.ask = await call("ask_human", {
    question: "Which colour?",
    context: "The button can be red or blue.",
    wait_sec: 5,
  });
  out.askMs = Date.now() - askStarted;
  const requestID = out.ask.payload?.request_id;
  if (typeof requestID !== "number") throw new Error("ask_human gave no request id: " + out.ask.text);
  out.afterAsk = await api("GET", `/api/requests/${requestID}`);

  // Re-attach, and answer only once the wait holds the request (live), so
  // the answer reaches a wait in progress rather than one not yet begun.
  const awaitStarted = Date.now();
  const awaiting = call("await_request", { request_id: requestID, wait_sec: 60 });
  let live = false;
  for (const deadline = Date.now() + 30000; !live && Date.now() < deadline; ) {
    await sleep(100);
    live = (await api("GET", `/api/requests/${requestID}`)).live === true;
  }
  out.liveWhileWaiting = live;
  await sleep(Math.max(0, 1000 - (Date.now() - awaitStarted)));
  const answeredAt = Date.now();
  out.comment = await api("POST", `/api/requests/${requestID}/respond`, REPLY);
  out.answered = await awaiting;
  out.answerToResultMs = Date.now() - answeredAt;

  await client.close();
  out.exchanges = exchanges;
  out.transportErrors = transportErrors;
  return out;
}

try {
  const out = await main();
  process.stdout.write(JSON.stringify(out) + "\n");
  process.exit(0);
} catch (err) {
  console.error("mcp sdk client failed:", err?.stack ?? String(err));
  console.error("exchanges:", JSON.stringify(exchanges));
  process.exit(1);
}
