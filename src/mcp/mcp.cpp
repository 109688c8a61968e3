/*
 * Answers requests to an MCP endpoint, which speaks JSON-RPC, and lets an agent put questions and
 * demo requests to a human. Handle sorts by HTTP method, post checks the envelope and picks the
 * JSON-RPC method, and callTool picks the tool. Most replies are complete at once; the tools that
 * wait for a human first create or look up the request and then return a function that does the
 * waiting and yields the body. Failures of the protocol become JSON-RPC errors, failures of a tool
 * become ordinary results marked isError. Ids and revival_steps are taken from the text of the
 * body, everything else from the parsed value.
 */
#include "mcp/mcp.hpp"

#include <limits>
#include <utility>
#include <vector>

#include "base/json_raw.hpp"

namespace quorlane::mcp {
namespace {

using nlohmann::json;

constexpr std::string_view kJSONContentType = "application/json";
// The blank line at the end is part of the event-stream format: a client does not act on an event
// until it has read it.
constexpr std::string_view kEndpointEvent = "event: endpoint\ndata: {\"url\":\"/mcp\"}\n\n";

// Codes fixed by the JSON-RPC 2.0 standard; clients tell the errors apart by these numbers.
constexpr int kParseError = -32700;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

constexpr std::string_view kUnavailableError =
    "screen capture requires the quorlane desktop app, which does not implement capture yet. No "
    "approval request was created and nothing was captured. Use request_demo (ask the human to "
    "record a screen+voice demo) or ask_human instead.";
// Stands in for an empty reply, so that an answered request still gives the agent some text.
constexpr std::string_view kApprovedWithoutReply =
    "The human approved this request without a written reply.";
constexpr std::string_view kDeniedReason = "The human denied this request.";
constexpr std::string_view kCanceledReason =
    "The task was completed or dismissed while this request was open. Stop waiting and finish up.";
constexpr std::string_view kExpiredReason =
    "The wait budget expired and this request is no longer answerable.";
constexpr std::string_view kParkedInstructions =
    "The human has not replied yet. Post a state summary as a comment, then end this run with the "
    "trailer RESULT: WAITING_HUMAN. The task will be parked until the human responds, and the "
    "reply will reach you on the next run.";

// ---------------------------------------------------------------------------
// Raw member texts. The id is echoed as its bytes arrived (decoding and
// encoding again would turn 1.0 into 1), and revival_steps keeps the key
// order it was sent in; both need the text of a member, not its value. The
// scan runs only over text the parser has accepted.

// The text of object's member name; none when absent or object is no object.
std::optional<std::string_view> memberSpan(std::string_view object, std::string_view name) {
  auto members = base::json::ScanMembers(object);
  if (!members) return std::nullopt;
  auto it = members->find(name);
  if (it == members->end()) return std::nullopt;
  // The map is local and ends here, so the view must refer to object's own text and is good only
  // as long as that text is.
  return it->second.value;
}

// ---------------------------------------------------------------------------
// Decoding. A key that is absent or null leaves the field empty; a key of
// another type fails.

const json* member(const json& o, const char* key) {
  auto it = o.find(key);
  // Absent and null are folded into one case here, which the readers below rely on. The pointer
  // refers into o and must not outlive it.
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

// Returning true does not mean that a value was found: out keeps what the caller put in it, which
// is how defaults work. False means a value of the wrong type.
bool readText(const json& o, const char* key, std::string& out) {
  const json* v = member(o, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}

bool readInt(const json& o, const char* key, int64_t& out) {
  const json* v = member(o, key);
  if (!v) return true;
  // The parser stores non-negative integers as unsigned, so this case comes first:
  // 9223372036854775808 is refused here, where a plain conversion would turn it into a negative
  // number. What passes below is a negative integer; 1.0 is a floating-point number and fails.
  if (v->is_number_unsigned()) {
    if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return false;
    out = static_cast<int64_t>(v->get<uint64_t>());
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<int64_t>();
  return true;
}

// None when absent or null.
bool readTexts(const json& o, const char* key, std::optional<std::vector<std::string>>& out) {
  const json* v = member(o, key);
  if (!v) return true;
  if (!v->is_array()) return false;
  // Collected aside so that out is set only when every element is a string: ["a", 1] fails and
  // leaves it untouched.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) return false;
    list.push_back(e.get<std::string>());
  }
  // An empty array ends up as an empty list, not as none; demo keeps the two apart.
  out = std::move(list);
  return true;
}

// ---------------------------------------------------------------------------
// Answers.

Reply now(Answer a) {
  // A Reply carries either a finished answer or a function to run later. This fills the first; the
  // tools that wait leave it empty and fill the second.
  return Reply{std::move(a), {}};
}

Reply empty(int status) {
  return now(Answer{status, "", ""});
}

// The envelope in its declared order; rawID is left out when empty.
std::string envelopeHead(std::string_view rawID) {
  // Leaves the object open: resultBody and errorBody add their member and the closing brace.
  std::string out = "{\"jsonrpc\":\"2.0\"";
  if (!rawID.empty()) {
    out += ",\"id\":";
    // Inserted without quoting because it is already JSON text: a string id comes with its own
    // quotes.
    out += rawID;
  }
  return out;
}

std::string resultBody(std::string_view rawID, const json& result) {
  // With id 7 and an empty result: {"jsonrpc":"2.0","id":7,"result":{}} and a line feed.
  return envelopeHead(rawID) + ",\"result\":" + base::json::Encode(result) + "}\n";
}

std::string errorBody(std::string_view rawID, int code, std::string_view message) {
  // The first closing brace ends the error object, the second the envelope.
  return envelopeHead(rawID) + ",\"error\":{\"code\":" + std::to_string(code) +
         ",\"message\":" + base::json::Quote(message) + "}}\n";
}

Reply result(std::string_view rawID, const json& r) {
  return now(Answer{200, std::string(kJSONContentType), resultBody(rawID, r)});
}

Reply rpcError(std::string_view rawID, int code, std::string_view message) {
  // Status 200 although it is an error: the HTTP exchange worked, and the failure is told in the
  // body.
  return now(Answer{200, std::string(kJSONContentType), errorBody(rawID, code, message)});
}

json toolResult(std::string text, bool isError) {
  json item = json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  json out = json::object();
  // json::array is spelled out because a bare brace list leaves it to the library to choose
  // between an array and an object.
  out["content"] = json::array({std::move(item)});
  out["isError"] = isError;
  return out;
}

// For failures the calling agent should read and react to: the JSON-RPC call itself succeeds, and
// isError marks the text as a failure.
Reply toolError(std::string_view rawID, std::string text) {
  return result(rawID, toolResult(std::move(text), true));
}

// Turns the stored status into what the agent is told. Two names differ from the stored ones:
// expired becomes "timeout", and a status not listed here, pending included, becomes "parked".
json awaitPayload(const service::AwaitOutcome& out) {
  json p = json::object();
  p["request_id"] = out.Request.ID;
  const std::string& status = out.Request.Status;
  if (status == "answered") {
    p["status"] = "answered";
    p["reply"] = out.Reply.empty() ? std::string(kApprovedWithoutReply) : out.Reply;
    // Left out when empty, so the agent does not see a blank result.
    if (!out.Result.empty()) p["result"] = out.Result;
  } else if (status == "denied") {
    p["status"] = "denied";
    p["reason"] = kDeniedReason;
  } else if (status == "canceled") {
    p["status"] = "canceled";
    p["reason"] = kCanceledReason;
  } else if (status == "expired") {
    p["status"] = "timeout";
    p["reason"] = kExpiredReason;
  } else {
    // Still pending: the wait ran out or the agent went away.
    p["status"] = "parked";
    p["instructions"] = kParkedInstructions;
  }
  return p;
}

const std::string& unavailableText() {
  // Built on the first call and shared afterwards; initialisation of a function's static is
  // thread-safe, and the reference stays valid until the process ends.
  static const std::string text = [] {
    base::json::Value v;
    v["status"] = "unavailable";
    v["error"] = kUnavailableError;
    return base::json::Encode(v);
  }();
  return text;
}

json prop(std::string_view type, std::string_view description = {}) {
  json p = json::object();
  p["type"] = type;
  if (!description.empty()) p["description"] = description;
  return p;
}

json schema(json properties, std::vector<std::string> required = {}) {
  json s = json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  // Left out when nothing is required, as for list_capture_targets.
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

json tool(std::string_view name, std::string_view description, json inputSchema) {
  json t = json::object();
  t["name"] = name;
  t["description"] = description;
  t["inputSchema"] = std::move(inputSchema);
  return t;
}

// These schemas are only advertised; arguments are not checked against them here. The keys are
// read again by name in ask, demo and reattach, so a renamed or added key has to change in both
// places. The parts are built from the inside out because each one is moved into its parent and
// must be complete by then.
json buildToolDefinitions() {
  json askProps = json::object();
  askProps["question"] = prop("string", "The question to ask (markdown).");
  askProps["context"] = prop("string", "Additional context for the human (markdown, optional).");
  askProps["wait_sec"] = prop(
      "integer", "How long to wait for a reply (default: server config human_request_wait_sec).");

  json awaitProps = json::object();
  awaitProps["request_id"] = prop("integer", "The ID of the request to await.");
  awaitProps["wait_sec"] = prop("integer", "How long to wait (default: 55s).");

  json steps = prop("array", "Steps for the human to follow.");
  steps["items"] = prop("string");
  json revivalProps = json::object();
  revivalProps["cwd"] = prop("string");
  revivalProps["command"] = prop("string");
  revivalProps["port"] = prop("integer");
  json revival = prop("object", "How to restart the server if dead.");
  revival["properties"] = std::move(revivalProps);
  json demoProps = json::object();
  demoProps["title"] = prop("string", "Short title for the demo request.");
  demoProps["steps"] = std::move(steps);
  demoProps["expected"] = prop("string", "What the correct result should look like.");
  demoProps["look_for"] = prop("string", "Specific things to check or look for.");
  demoProps["url"] = prop("string", "URL to open for the test.");
  demoProps["revival_steps"] = std::move(revival);
  demoProps["wait_sec"] = prop(
      "integer", "How long to wait for the demo (default: server config human_request_wait_sec).");

  json region = prop("array", "[x, y, width, height] region on the display.");
  region["items"] = prop("integer");
  json targetProps = json::object();
  targetProps["window_title"] = prop("string", "Match a window by title substring.");
  targetProps["display"] = prop("integer", "Display index (0 = main).");
  targetProps["region"] = std::move(region);
  json target = prop("object", "What to capture.");
  target["properties"] = std::move(targetProps);
  json mode = prop("string", "Capture mode (default: screenshot).");
  // A flat list of strings becomes a JSON array; a list made of pairs with string keys would
  // become an object.
  mode["enum"] = {"screenshot", "video"};
  json captureProps = json::object();
  captureProps["target"] = std::move(target);
  captureProps["mode"] = std::move(mode);
  captureProps["duration_sec"] =
      prop("integer", "Video duration in seconds (max 60, only for video mode).");
  captureProps["note"] =
      prop("string", "Why you want this capture \u2014 shown to the human in the approval prompt.");

  json defs = json::array();
  defs.push_back(tool("ask_human",
                      "Ask the human operator a question. Blocks until the human replies or the "
                      "wait budget expires, then returns the answer or parks the task.",
                      schema(std::move(askProps), {"question"})));
  defs.push_back(tool("await_request",
                      "Re-attach to a previously created request and wait for its response.",
                      schema(std::move(awaitProps), {"request_id"})));
  defs.push_back(tool("request_demo",
                      "Ask the human to run a visual test and record it. The human records screen "
                      "+ voice, and quorlane processes it into keyframes + transcript. Blocks "
                      "until the human submits or the wait budget expires.",
                      schema(std::move(demoProps), {"title", "steps"})));
  defs.push_back(tool("list_capture_targets",
                      "NOT IMPLEMENTED. Screen capture requires the quorlane desktop app, which "
                      "does not implement capture yet. This tool always fails \u2014 use "
                      "request_demo to have the human record a screen+voice demo instead.",
                      schema(json::object())));
  defs.push_back(tool("capture_screen",
                      "NOT IMPLEMENTED. Screen capture requires the quorlane desktop app, which "
                      "does not implement capture yet. This tool always fails \u2014 use "
                      "request_demo (human records the screen) or ask_human instead.",
                      schema(std::move(captureProps), {"target"})));
  return defs;
}

// The tools/call arguments: the parsed value and the text it came from.
struct Arguments {
  // Points into the parsed request, and Raw into the body text, so both are good only while post
  // runs. A waiting function must not keep them.
  const json* Value = nullptr;  // null when absent
  std::optional<std::string_view> Raw;
};

}  // namespace

const nlohmann::json& ToolDefinitions() {
  // Built once, on first use; later calls return the same object.
  static const json defs = buildToolDefinitions();
  return defs;
}

Server::Server(service::RequestService& requests) : requests_(requests) {}

Reply Server::Handle(std::string_view method, std::string_view body, int64_t task, int64_t run) {
  if (method == "GET") return now(Answer{200, "text/event-stream", std::string(kEndpointEvent)});
  if (method != "POST") {
    // A plain JSON object, not a JSON-RPC envelope: the body was not looked at, so there is no id
    // to answer to.
    json refusal = json::object();
    refusal["error"] = "method not allowed";
    return now(Answer{405, std::string(kJSONContentType), base::json::EncodeBody(refusal)});
  }
  return post(body, task, run);
}

Reply Server::post(std::string_view body, int64_t task, int64_t run) {
  auto req = base::json::ParseFirst(body);
  // A batch, which is an array, is refused here too. The id is left out because none has been read
  // yet.
  if (!req || !req->is_object()) return rpcError("", kParseError, "parse error");
  // A second pass over the same text, for the members as they were written; the parsed value no
  // longer has that.
  auto members = base::json::ScanMembers(body);
  std::string jsonrpc, method;
  // jsonrpc is checked for its type only: a number fails, while an absent member or another
  // version text passes. An absent method stays empty and ends as "method not found" if there is
  // an id.
  if (!members || !readText(*req, "jsonrpc", jsonrpc) || !readText(*req, "method", method))
    return rpcError("", kParseError, "parse error");

  // Comes before the id test, so this message gets 204 with or without an id, while other messages
  // without one get 202.
  if (method == "notifications/initialized") return empty(204);
  // Being present is what counts: "id": null is still a request, and null is echoed back.
  auto id = members->find("id");
  // JSON-RPC never answers a notification; the transport wants 202.
  if (id == members->end()) return empty(202);
  // A copy, because the waiting function may use the id after the body is gone.
  std::string rawID(id->second.value);

  if (method == "initialize") {
    json r = json::object();
    r["protocolVersion"] = kProtocolVersion;
    // The inner braces make a pair, so this is an object with the key tools, not an array.
    r["capabilities"] = {{"tools", json::object()}};
    r["serverInfo"] = {{"name", kServerName}, {"version", kServerVersion}};
    return result(rawID, r);
  }
  if (method == "ping") return result(rawID, json::object());
  if (method == "tools/list") {
    json r = json::object();
    r["tools"] = ToolDefinitions();
    return result(rawID, r);
  }
  if (method == "tools/call") {
    auto params = req->find("params");
    std::string name;
    // An absent name is no error at this point: it stays empty, and callTool reports it as an
    // unknown tool.
    if (params == req->end() || !params->is_object() || !readText(*params, "name", name))
      return rpcError(rawID, kInvalidParams, "invalid params");
    Arguments args;
    // An explicit null gives a pointer to a JSON null rather than a null pointer; callTool refuses
    // both.
    if (auto a = params->find("arguments"); a != params->end()) args.Value = &*a;
    // Goes down one level at a time, body to params to arguments, so a member of the same name
    // elsewhere in the body is not picked up.
    if (auto p = memberSpan(body, "params")) args.Raw = memberSpan(*p, "arguments");
    return callTool(rawID, name, args.Value, args.Raw, task, run);
  }
  return rpcError(rawID, kMethodNotFound, "method not found");
}

Reply Server::callTool(const std::string& rawID, const std::string& name, const json* args,
                       std::optional<std::string_view> rawArgs, int64_t task, int64_t run) {
  // Answered before the arguments are looked at, so these tools give the same text whatever they
  // are called with, and no request is created.
  if (name == "capture_screen" || name == "list_capture_targets")
    return toolError(rawID, unavailableText());
  bool known = name == "ask_human" || name == "request_demo" || name == "await_request";
  // Comes before the argument check, so that a wrong name with bad arguments is reported as a
  // wrong name.
  if (!known) return toolError(rawID, "unknown tool: " + name);
  if (!args || !args->is_object()) return toolError(rawID, "invalid arguments");
  if (name == "ask_human") return ask(rawID, *args, task, run);
  if (name == "request_demo") return demo(rawID, *args, rawArgs, task, run);
  // Takes no run: a request made in an earlier run of the same task can be picked up again.
  return reattach(rawID, *args, task);
}

Reply Server::ask(const std::string& rawID, const json& args, int64_t task, int64_t run) {
  std::string question, context;
  int64_t waitSec = 0;
  if (!readText(args, "question", question) || !readText(args, "context", context) ||
      !readInt(args, "wait_sec", waitSec))
    return toolError(rawID, "invalid arguments");
  std::string body = question;
  // Question "Ship it?" with context "Tests pass" gives "Ship it?", a ruled line and "Tests pass";
  // without context the body is the question alone.
  if (!context.empty()) body += "\n\n---\n\n" + context;
  // The request is created now and not in the waiting function, so it exists before the caller
  // starts to wait, and a failure can be answered at once.
  auto req = requests_.Create(task, run, "question", question, body);
  if (!req) return toolError(rawID, "failed to create request: " + req.error().message);
  return Reply{std::nullopt, wait(rawID, req->ID, waitSec)};
}

Reply Server::demo(const std::string& rawID, const json& args,
                   std::optional<std::string_view> rawArgs, int64_t task, int64_t run) {
  std::string title, expected, lookFor, url;
  std::optional<std::vector<std::string>> steps;
  int64_t waitSec = 0;
  if (!readText(args, "title", title) || !readText(args, "expected", expected) ||
      !readText(args, "look_for", lookFor) || !readText(args, "url", url) ||
      !readTexts(args, "steps", steps) || !readInt(args, "wait_sec", waitSec))
    return toolError(rawID, "invalid arguments");

  base::json::Value body;
  body["expected"] = expected;
  body["look_for"] = lookFor;
  // A null revival_steps counts as absent, and the body then has no such key. The parsed value
  // serves only for this test; the content comes from the raw text.
  if (member(args, "revival_steps")) {
    // Re-encoded in the key order it was sent in.
    auto raw = rawArgs ? memberSpan(*rawArgs, "revival_steps") : std::nullopt;
    auto revival = raw ? base::json::ParseOrdered(*raw) : base::Fail("no revival_steps text");
    if (!revival) return toolError(rawID, "invalid arguments");
    body["revival_steps"] = std::move(*revival);
  }
  // Absent steps are stored as null and an empty list as [], so the key is there in both cases.
  body["steps"] = steps ? base::json::Value(*steps) : base::json::Value(nullptr);
  body["url"] = url;

  auto req = requests_.Create(task, run, "demo", title, base::json::Encode(body));
  if (!req) return toolError(rawID, "failed to create demo request: " + req.error().message);
  return Reply{std::nullopt, wait(rawID, req->ID, waitSec)};
}

Reply Server::reattach(const std::string& rawID, const json& args, int64_t task) {
  // An absent request_id stays 0 and is looked up as that.
  int64_t requestID = 0, waitSec = 0;
  if (!readInt(args, "request_id", requestID) || !readInt(args, "wait_sec", waitSec))
    return toolError(rawID, "invalid arguments");
  auto req = requests_.Get(requestID);
  if (!req) return toolError(rawID, "request " + std::to_string(requestID) + " not found");
  // Keeps a run from waiting on, and reading the reply to, a request of another task.
  if (req->TaskID != task)
    return toolError(rawID, "request " + std::to_string(requestID) + " does not belong to task " +
                                std::to_string(task));
  // Creates nothing, so the agent can call it again for the same request after a wait has run out.
  return Reply{std::nullopt, wait(rawID, requestID, waitSec)};
}

Deferred Server::wait(std::string rawID, int64_t requestID, int64_t waitSec) {
  // Nothing runs until the caller invokes this. It captures the id by value but the server by
  // pointer, so the server must outlive it. It returns the body text alone; status and content
  // type are left to the caller.
  return [this, rawID = std::move(rawID), requestID, waitSec](
             const base::CancelToken& ctx, const service::StillWanted& stillWanted) {
    // The configured wait is read when the waiting starts, not when the request was created.
    int64_t wait = service::ClampWait(waitSec, requests_.HumanRequestWaitSec());
    auto out = requests_.AwaitResponse(ctx, requestID, wait, stillWanted);
    if (!out) return resultBody(rawID, toolResult("await error: " + out.error().message, true));
    // The payload is JSON encoded into a text item, so the agent decodes it a second time. Denied,
    // canceled, timed out and parked are outcomes and not failures, hence isError is false.
    return resultBody(rawID, toolResult(base::json::Encode(awaitPayload(*out)), false));
  };
}

}  // namespace quorlane::mcp
