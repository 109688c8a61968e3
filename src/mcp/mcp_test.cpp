/*
 * Drives the server through Handle, mostly over a real request service and store, and compares
 * whole answer bodies as text, so key order, escapes and the final newline are part of what is
 * checked. Calls that must answer at once go through one helper that rejects deferred work; calls
 * that wait are run on the test's own thread, or on a second thread while the test decides the
 * request. Handle stores the request before the deferred part runs, which is why many tests look
 * the request up in the store between the two. The waiting tests follow a fixed order: obtain
 * Later, start it, see the request live, then answer, deny or cancel. The clamping test builds its
 * own service on a hand-moved clock instead of the fixture's short tick.
 */
#include "mcp/mcp.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/store_fixture.hpp"
#include "support/testutil.hpp"

namespace quorlane::mcp {
namespace {

using namespace std::chrono_literals;

// A tool-call body with the given id, tool name and arguments text ("" for
// no arguments member).
std::string toolCall(std::string_view name, std::string_view args, std::string_view id = "1") {
  // The name and id are pasted in unescaped, so an id that is a text must bring its own quotes
  // ("\"a\"") and a name holding a quote or backslash would break the JSON.
  std::string body = R"({"jsonrpc":"2.0","id":)" + std::string(id) +
                     R"(,"method":"tools/call","params":{"name":")" + std::string(name) + "\"";
  // Leaving the member out and sending "arguments":null are different inputs: args "" gives the
  // first, args "null" the second. Whatever else is passed goes in raw, which lets tests send
  // arguments of the wrong type.
  if (!args.empty()) body += ",\"arguments\":" + std::string(args);
  // Two braces close params and then the envelope, so toolCall("x", "{}", "4") ends in
  // "arguments":{}}}.
  return body + "}}";
}

// The envelope of a tool result with id 1, as the wire writes it.
std::string toolResultBody(std::string_view quotedText, bool isError, std::string_view id = "1") {
  // quotedText must already be a JSON text with its surrounding quotes, from a literal or
  // base::json::Quote. The envelope keeps jsonrpc, id, result, while inside it the keys are in
  // byte order: content before isError, text before type. The newline at the end belongs to the
  // body.
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"result":{"content":[{"text":)" +
         std::string(quotedText) + R"(,"type":"text"}],"isError":)" + (isError ? "true" : "false") +
         "}}\n";
}

// Decoded form of a tool result, for tests that look at part of the text rather than compare the
// whole body. A body that cannot be read leaves both defaults: an empty text and no error flag.
struct ToolText {
  std::string Text;
  bool IsError = false;
};

// The text and flag of a tool result envelope; fails the test when the body
// is not one.
ToolText readToolResult(const std::string& body) {
  // The checks are EXPECT with an early return because gtest's ASSERT macros return void and
  // cannot be used in a function that returns a value.
  auto v = base::json::Parse(body);
  EXPECT_TRUE(v.has_value()) << body;
  if (!v) return {};
  // On a JSON object, operator[] with a missing key yields null, so a JSON-RPC error envelope,
  // which has no result, is caught by the is_object check instead of throwing at the content
  // lookup below.
  const auto& r = (*v)["result"];
  EXPECT_TRUE(r.is_object()) << body;
  if (!r.is_object()) return {};
  return {r["content"][0]["text"].get<std::string>(), r["isError"].get<bool>()};
}

// The real request service over a real store, waking every few ms.
class McpTest : public storetest::StoreTest {
 protected:
  // The base SetUp comes first because the service is built on store_, and the server in turn on
  // the service.
  void SetUp() override {
    StoreTest::SetUp();
    // One store object fills all five of the service's dependencies, so what the server creates
    // through the service can be read back directly from store_.
    svc_ = std::make_unique<service::RequestService>(*store_, *store_, *store_, *store_, *store_);
    // A short tick keeps the real-time tests fast: a stillWanted check that turns false, for
    // instance, is noticed within milliseconds.
    svc_->Tick = 5ms;
    server_ = std::make_unique<Server>(*svc_);
  }

  // An answer that must come at once.
  Answer post(const std::string& body, int64_t task = 0, int64_t run = 0) {
    // Both halves of the reply are checked, since exactly one of Now and Later should be set. If a
    // call wrongly waits, its work is dropped unrun, so the test fails without blocking.
    Reply r = server_->Handle("POST", body, task, run);
    EXPECT_TRUE(r.Now.has_value()) << body;
    EXPECT_FALSE(r.Later) << body;
    return r.Now.value_or(Answer{});
  }

  // The body of a tool call that must wait, with its wait run here.
  std::string postAndWait(const std::string& body, int64_t task, int64_t run = 0,
                          const service::StillWanted& stillWanted = {},
                          const base::CancelToken& ctx = {}) {
    // The request exists once Handle returns, but nothing waits for it until Later is called
    // below.
    Reply r = server_->Handle("POST", body, task, run);
    EXPECT_FALSE(r.Now.has_value()) << (r.Now ? r.Now->Body : "");
    if (!r.Later) return "";
    // This blocks the calling thread until the wait ends. A caller needs a request that is already
    // decided, a stillWanted that turns false, or a token or answer coming from another thread;
    // otherwise the test sits through the wait budget.
    return r.Later(ctx, stillWanted);
  }

  // The body of any tool call: at once, or after its wait.
  std::string anyCall(const std::string& body, int64_t task, int64_t run = 0,
                      const service::StillWanted& stillWanted = {}) {
    // Makes no claim about which half of the reply is set, so a call with neither gives "" and is
    // left to the caller's checks to catch.
    Reply r = server_->Handle("POST", body, task, run);
    if (r.Now) return r.Now->Body;
    return r.Later ? r.Later(base::CancelToken{}, stillWanted) : "";
  }

  // The EXPECT_OK matters for the tests that expect no requests: without it a failed listing would
  // become an empty vector and look like proof that nothing was created.
  std::vector<domain::HumanRequest> requests() {
    auto all = store_->ListHumanRequests("");
    EXPECT_OK(all);
    return all.value_or(std::vector<domain::HumanRequest>{});
  }

  // Returns a default request when there is none, so a caller reading its ID carries on after the
  // failure without touching front() of an empty vector.
  domain::HumanRequest onlyRequest() {
    auto all = requests();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? domain::HumanRequest{} : all.front();
  }

  // Goes to the service directly instead of through a tool call, so no deferred wait comes with
  // the request and await_request can be tested on it separately. Returns 0 if creation fails.
  int64_t mustCreateRequest(int64_t task, int64_t run = 0, const std::string& kind = "question") {
    auto r = svc_->Create(task, run, kind, "title", "body");
    EXPECT_OK(r);
    return r ? r->ID : 0;
  }

  // Waits until the request's live flag is up: the wait has begun.
  void waitLive(int64_t id) {
    // Needed when the wait runs on another thread. Deciding the request before that thread has
    // begun would test the path for an already decided request, not an answer arriving during a
    // wait.
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          // A lookup that fails counts as not live yet, so polling goes on until the helper gives
          // up.
          auto r = store_->GetHumanRequest(id);
          return r && r->Live;
        },
        "request " + std::to_string(id) + " to become live"));
  }

  // Declared before server_ on purpose: members are destroyed in reverse order, so the server,
  // which holds a reference to this service, goes first.
  std::unique_ptr<service::RequestService> svc_;
  std::unique_ptr<Server> server_;
};

// ---------------------------------------------------------------------------
// HTTP methods.

TEST_F(McpTest, GetAnswersTheEndpointEventAndOtherMethodsAre405) {
  // GET needs neither a body nor a task; the answer is one complete event, ended by the blank line
  // that server-sent events require.
  Reply get = server_->Handle("GET", "", 0, 0);
  ASSERT_TRUE(get.Now.has_value());
  EXPECT_EQ(get.Now->Status, 200);
  EXPECT_EQ(get.Now->ContentType, "text/event-stream");
  EXPECT_EQ(get.Now->Body, "event: endpoint\ndata: {\"url\":\"/mcp\"}\n\n");

  // The body is a valid ping, so the method alone causes the refusal. The lower-case "post" shows
  // that the method is matched with its case, and HEAD gets a body like the rest.
  for (const char* m : {"PUT", "DELETE", "PATCH", "HEAD", "post"}) {
    Reply r = server_->Handle(m, R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 0, 0);
    ASSERT_TRUE(r.Now.has_value()) << m;
    EXPECT_EQ(r.Now->Status, 405) << m;
    EXPECT_EQ(r.Now->ContentType, "application/json") << m;
    EXPECT_EQ(r.Now->Body, "{\"error\":\"method not allowed\"}\n") << m;
  }
}

// ---------------------------------------------------------------------------
// JSON-RPC dispatch.

constexpr std::string_view kParseErrorBody =
    "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"parse error\"}}\n";

// Covers the order of decisions for a POST. The envelope is read first, and a bad one gives the
// parse error without an id even if the body had one, as with "id":1,"method":5. Next
// notifications are split off, then methods are matched, then tools/call params are checked. From
// the tool name onward, failures are tool results with isError true, not JSON-RPC errors.
TEST_F(McpTest, DispatchAnswersEachMethodAndProtocolError) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;  // "" for an empty body
  };
  // Shared by the tools/call rows whose params are absent, null or not an object, or whose name
  // has the wrong type; those rows use id 4 to match. A missing name is different: it reads as ""
  // and gives the unknown tool result.
  const std::string invalidParams =
      "{\"jsonrpc\":\"2.0\",\"id\":4,\"error\":{\"code\":-32602,\"message\":\"invalid params\"}}\n";
  // Each row gives the raw body, the status and the exact answer. Having an id decides between an
  // answer and a bare 202: "nope" with an id gets error -32601, without one an empty 202.
  // notifications/initialized is the exception and gets 204 even with id 9. The jsonrpc member
  // must be a text if present, but its value is not compared, so "1.0" is accepted.
  const std::vector<Case> cases = {
      {"not JSON", "hello", 200, std::string(kParseErrorBody)},
      {"empty body", "", 200, std::string(kParseErrorBody)},
      {"blanks only", " \n\t", 200, std::string(kParseErrorBody)},
      {"truncated object", R"({"jsonrpc":"2.0","id":1,"method":"pi)", 200,
       std::string(kParseErrorBody)},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 200, std::string(kParseErrorBody)},
      {"text value", R"("ping")", 200, std::string(kParseErrorBody)},
      {"number value", "7", 200, std::string(kParseErrorBody)},
      {"method not a text", R"({"jsonrpc":"2.0","id":1,"method":5})", 200,
       std::string(kParseErrorBody)},
      {"method an object", R"({"jsonrpc":"2.0","id":1,"method":{"a":1}})", 200,
       std::string(kParseErrorBody)},
      {"jsonrpc not a text", R"({"jsonrpc":2,"id":1,"method":"ping"})", 200,
       std::string(kParseErrorBody)},
      {"trailing bytes ignored", R"({"jsonrpc":"2.0","id":1,"method":"ping"} trailing {[ junk)",
       200, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
      {"second value ignored",
       R"({"jsonrpc":"2.0","id":1,"method":"ping"}{"jsonrpc":"2.0","id":2,"method":"nope"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
      {"jsonrpc not examined", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"},
      {"initialize whatever the client asks",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{}}})",
       200,
       "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"capabilities\":{\"tools\":{}},"
       "\"protocolVersion\":\"2025-03-26\",\"serverInfo\":{\"name\":\"quorlane-human-loop\","
       "\"version\":\"1.0.0\"}}}\n"},
      {"initialize with params not an object",
       R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":"x"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":0,\"result\":{\"capabilities\":{\"tools\":{}},"
       "\"protocolVersion\":\"2025-03-26\",\"serverInfo\":{\"name\":\"quorlane-human-loop\","
       "\"version\":\"1.0.0\"}}}\n"},
      {"unknown method", R"({"jsonrpc":"2.0","id":"a","method":"resources/list"})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"error\":{\"code\":-32601,\"message\":\"method not "
       "found\"}}\n"},
      {"method missing", R"({"jsonrpc":"2.0","id":3})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32601,\"message\":\"method not "
       "found\"}}\n"},
      {"method null reads as missing", R"({"jsonrpc":"2.0","id":3,"method":null})", 200,
       "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32601,\"message\":\"method not "
       "found\"}}\n"},
      {"notifications/initialized", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       204, ""},
      {"notifications/initialized with an id",
       R"({"jsonrpc":"2.0","id":9,"method":"notifications/initialized"})", 204, ""},
      {"other notification", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", 202, ""},
      {"ping without id", R"({"jsonrpc":"2.0","method":"ping"})", 202, ""},
      {"unknown method without id", R"({"jsonrpc":"2.0","method":"nope"})", 202, ""},
      {"tools/call without params", R"({"jsonrpc":"2.0","id":4,"method":"tools/call"})", 200,
       invalidParams},
      {"tools/call params null", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":null})",
       200, invalidParams},
      {"tools/call params a list",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":[{"name":"ask_human"}]})", 200,
       invalidParams},
      {"tools/call params a text",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":"ask_human"})", 200,
       invalidParams},
      {"tools/call name not a text",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":7}})", 200, invalidParams},
      {"tools/call name a list",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":["ask_human"]}})", 200,
       invalidParams},
      {"tools/call name missing", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{}})",
       200, toolResultBody(R"("unknown tool: ")", true, "4")},
      {"tools/call name empty", toolCall("", "{}", "4"), 200,
       toolResultBody(R"("unknown tool: ")", true, "4")},
      {"tools/call unknown tool", toolCall("delete_everything", "{}", "4"), 200,
       toolResultBody(R"("unknown tool: delete_everything")", true, "4")},
      {"unknown tool name escaped on the wire", toolCall("<b>&", "", "4"), 200,
       toolResultBody(R"("unknown tool: \u003cb\u003e\u0026")", true, "4")},
  };
  // The rows share one server and create no requests, so their order does not matter.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = post(c.body);
    EXPECT_EQ(a.Status, c.status);
    EXPECT_EQ(a.Body, c.answer);
    // The content type follows from the body: the 202 and 204 rows have no body and therefore no
    // type, and the rest are JSON.
    EXPECT_EQ(a.ContentType, c.answer.empty() ? "" : "application/json");
  }
  // A notification is never executed.
  Answer note = post(R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"ask_human",)"
                     R"("arguments":{"question":"q"}}})",
                     MustCreateTask("t"));
  // The call names a real task and a proper question, so with an id it would have created a
  // request. Only the missing id stops it.
  EXPECT_EQ(note.Status, 202);
  EXPECT_TRUE(requests().empty());
}

// The id must be cut from the received text, not printed again from the parsed value: 1.0, -0, 1e3
// and a 30-digit number could all come back in another form, and a client matches answers by id.
TEST_F(McpTest, IdIsEchoedByteForByte) {
  struct Case {
    const char* name;
    std::string body;
    std::string id;  // as it must appear after "id":
  };
  const std::vector<Case> cases = {
      {"integer", R"({"jsonrpc":"2.0","id":42,"method":"ping"})", "42"},
      {"float with fraction", R"({"jsonrpc":"2.0","id":1.0,"method":"ping"})", "1.0"},
      {"negative zero", R"({"jsonrpc":"2.0","id":-0,"method":"ping"})", "-0"},
      {"exponent", R"({"jsonrpc":"2.0","id":1e3,"method":"ping"})", "1e3"},
      {"beyond 64 bits", R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"ping"})",
       "123456789012345678901234567890"},
      {"null", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", "null"},
      {"plain text", R"({"jsonrpc":"2.0","id":"abc-1","method":"ping"})", R"("abc-1")"},
      {"text with escaped quotes and backslashes",
       R"({"jsonrpc":"2.0","id":"a\"b\\","method":"ping"})", R"("a\"b\\")"},
      {"text with escaped backslash before quote", R"({"id":"x\\","method":"ping"})", R"("x\\")"},
      {"text with a unicode escape kept as sent", R"({"id":"\u0041\/<&>","method":"ping"})",
       R"("\u0041\/<&>")"},
      {"text holding JSON", R"({"id":"{\"id\":2}]","method":"ping"})", R"("{\"id\":2}]")"},
      {"object", R"({"id":{"id":2, "b":[1]},"method":"ping"})", R"({"id":2, "b":[1]})"},
      {"list", R"({"id":[1,"]",{"x":"}"}],"method":"ping"})", R"([1,"]",{"x":"}"}])"},
      {"blanks around the value", "{\"method\":\"ping\", \"id\" \n:\t 7 \r\n}", "7"},
      {"byte order mark before the object", "\xEF\xBB\xBF{\"id\":12,\"method\":\"ping\"}", "12"},
      {"leading blanks before the object", " \n {\"id\":8,\"method\":\"ping\"}", "8"},
      {"nested ids before the real one",
       R"({"params":{"id":9,"x":{"id":10}},"list":[{"id":11}],"id":7,"method":"ping"})", "7"},
      {"nested ids after the real one", R"({"id":7,"method":"ping","params":{"id":9}})", "7"},
      {"id key inside a text", R"({"method":"ping","x":"\"id\":3,","id":4})", "4"},
      {"brackets inside a text", R"({"x":"{[\"","id":5,"method":"ping"})", "5"},
      {"key written with escapes", R"({"\u0069d":6,"method":"ping"})", "6"},
      {"repeated id: the last one, as the parser reads it",
       R"({"id":1,"method":"ping","id":"two"})", R"("two")"},
      {"boolean", R"({"method":"ping","id":true})", "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = post(c.body);
    EXPECT_EQ(a.Status, 200);
    // c.id goes in raw on both sides of the comparison, so an id whose inner spacing or escapes
    // were normalised would fail here.
    EXPECT_EQ(a.Body, "{\"jsonrpc\":\"2.0\",\"id\":" + c.id + ",\"result\":{}}\n");
  }
  // Errors echo it the same way.
  Answer err = post(R"({"jsonrpc":"2.0","id":2.50,"method":"nope"})");
  // The trailing zero in 2.50 would be lost if the error path printed the id from a number.
  EXPECT_EQ(err.Body,
            "{\"jsonrpc\":\"2.0\",\"id\":2.50,\"error\":{\"code\":-32601,\"message\":\"method not "
            "found\"}}\n");
}

// ---------------------------------------------------------------------------
// Tool definitions, as the agent receives them.

constexpr std::string_view kToolDefinitions =
    R"([{"description":"Ask the human operator a question. Blocks until the human replies or the wait budget expires, then returns the answer or parks the task.",)"
    R"("inputSchema":{"properties":{)"
    R"("context":{"description":"Additional context for the human (markdown, optional).","type":"string"},)"
    R"("question":{"description":"The question to ask (markdown).","type":"string"},)"
    R"("wait_sec":{"description":"How long to wait for a reply (default: server config human_request_wait_sec).","type":"integer"}},)"
    R"("required":["question"],"type":"object"},"name":"ask_human"},)"

    R"({"description":"Re-attach to a previously created request and wait for its response.",)"
    R"("inputSchema":{"properties":{)"
    R"("request_id":{"description":"The ID of the request to await.","type":"integer"},)"
    R"("wait_sec":{"description":"How long to wait (default: 55s).","type":"integer"}},)"
    R"("required":["request_id"],"type":"object"},"name":"await_request"},)"

    R"({"description":"Ask the human to run a visual test and record it. The human records screen + voice, and quorlane processes it into keyframes + transcript. Blocks until the human submits or the wait budget expires.",)"
    R"("inputSchema":{"properties":{)"
    R"("expected":{"description":"What the correct result should look like.","type":"string"},)"
    R"("look_for":{"description":"Specific things to check or look for.","type":"string"},)"
    R"("revival_steps":{"description":"How to restart the server if dead.","properties":{"command":{"type":"string"},"cwd":{"type":"string"},"port":{"type":"integer"}},"type":"object"},)"
    R"("steps":{"description":"Steps for the human to follow.","items":{"type":"string"},"type":"array"},)"
    R"("title":{"description":"Short title for the demo request.","type":"string"},)"
    R"("url":{"description":"URL to open for the test.","type":"string"},)"
    R"("wait_sec":{"description":"How long to wait for the demo (default: server config human_request_wait_sec).","type":"integer"}},)"
    R"("required":["title","steps"],"type":"object"},"name":"request_demo"},)"

    R"({"description":"NOT IMPLEMENTED. Screen capture requires the quorlane desktop app, which does not implement capture yet. This tool always fails — use request_demo to have the human record a screen+voice demo instead.",)"
    R"("inputSchema":{"properties":{},"type":"object"},"name":"list_capture_targets"},)"

    R"({"description":"NOT IMPLEMENTED. Screen capture requires the quorlane desktop app, which does not implement capture yet. This tool always fails — use request_demo (human records the screen) or ask_human instead.",)"
    R"("inputSchema":{"properties":{)"
    R"("duration_sec":{"description":"Video duration in seconds (max 60, only for video mode).","type":"integer"},)"
    R"("mode":{"description":"Capture mode (default: screenshot).","enum":["screenshot","video"],"type":"string"},)"
    R"("note":{"description":"Why you want this capture — shown to the human in the approval prompt.","type":"string"},)"
    R"("target":{"description":"What to capture.","properties":{)"
    R"("display":{"description":"Display index (0 = main).","type":"integer"},)"
    R"("region":{"description":"[x, y, width, height] region on the display.","items":{"type":"integer"},"type":"array"},)"
    R"("window_title":{"description":"Match a window by title substring.","type":"string"}},"type":"object"}},)"
    R"("required":["target"],"type":"object"},"name":"capture_screen"}])";

// Compares the complete list, so a changed description, a reordered key or a reordered tool breaks
// the test. Such a change must be made in kToolDefinitions too.
TEST_F(McpTest, ToolsListSendsTheFiveDefinitionsByteForByte) {
  Answer a = post(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"tools\":" +
                        std::string(kToolDefinitions) + "}}\n");
  // The dashes are U+2014 (three bytes), not "-" or "--".
  EXPECT_NE(a.Body.find("fails \xE2\x80\x94 use request_demo"), std::string::npos);
  // Equal addresses show that a second call hands back the same object instead of building the
  // list again.
  EXPECT_EQ(&ToolDefinitions(), &ToolDefinitions());
}

// ---------------------------------------------------------------------------
// Capture tools.

TEST_F(McpTest, CaptureToolsAnswerUnavailableWhateverTheArgumentsAndCreateNothing) {
  // This is JSON inside JSON: the tool's text is itself an object, so its quotes are escaped and
  // the whole sits in outer quotes, ready for toolResultBody.
  const std::string unavailable =
      R"("{\"status\":\"unavailable\",\"error\":\"screen capture requires the quorlane desktop )"
      R"(app, which does not implement capture yet. No approval request was created and nothing )"
      R"(was captured. Use request_demo (ask the human to record a screen+voice demo) or )"
      R"(ask_human instead.\"}")";
  // A real task and run are supplied so that a missing task cannot be the reason why nothing is
  // created.
  int64_t task = MustCreateTask("t");
  int64_t run = MustCreateRun(task);
  for (const char* tool : {"capture_screen", "list_capture_targets"}) {
    // The arguments go from absent to wrongly typed. A tool that read them would refuse "mode":[]
    // or a bare text as invalid; the same answer for each shows that these tools do not look.
    for (const char* args : {"", "null", "{}", R"({"target":{"window_title":"x"},"mode":"video"})",
                             R"({"target":5,"mode":[],"duration_sec":"long"})", R"("text")"}) {
      SCOPED_TRACE(std::string(tool) + " " + args);
      Answer a = post(toolCall(tool, args), task, run);
      EXPECT_EQ(a.Status, 200);
      // The failure is carried by isError in an ordinary 200 result, so the agent receives the
      // explanation as tool output.
      EXPECT_EQ(a.Body, toolResultBody(unavailable, true));
    }
  }
  // Both tables are checked, because the answer promises that no approval request was created and
  // nothing was captured.
  EXPECT_TRUE(requests().empty());
  auto captures = store_->ListCaptures(0);
  ASSERT_OK(captures);
  EXPECT_TRUE(captures->empty());
}

// ---------------------------------------------------------------------------
// Quick failures of the waiting tools: answered at once, nothing created.

TEST_F(McpTest, WaitingToolsRefuseBadArgumentsAtOnce) {
  // The task exists, so a refusal can come only from the arguments and not from the task lookup.
  int64_t task = MustCreateTask("t");
  struct Case {
    const char* tool;
    const char* args;  // "" for no arguments member
  };
  // Integers must be written as integers: 10.0 is refused although its value is whole, and
  // 9223372036854775808 is one more than an int64_t can hold. One wrong element spoils a list, as
  // in ["a",2]. Arguments that are absent or null are refused outright, whereas an empty object is
  // accepted for ask_human and await_request in later tests.
  const std::vector<Case> cases = {
      {"ask_human", ""},
      {"ask_human", "null"},
      {"ask_human", "[]"},
      {"ask_human", R"("question")"},
      {"ask_human", R"({"question":5})"},
      {"ask_human", R"({"question":"q","context":true})"},
      {"ask_human", R"({"question":"q","wait_sec":"10"})"},
      {"ask_human", R"({"question":"q","wait_sec":1.5})"},
      {"ask_human", R"({"question":"q","wait_sec":10.0})"},
      {"ask_human", R"({"question":"q","wait_sec":9223372036854775808})"},
      {"request_demo", ""},
      {"request_demo", "7"},
      {"request_demo", R"({"title":5,"steps":["a"]})"},
      {"request_demo", R"({"title":"t","steps":"open the page"})"},
      {"request_demo", R"({"title":"t","steps":["a",2]})"},
      {"request_demo", R"({"title":"t","steps":["a"],"url":{}})"},
      {"request_demo", R"({"title":"t","steps":["a"],"expected":1})"},
      {"request_demo", R"({"title":"t","steps":["a"],"look_for":false})"},
      {"request_demo", R"({"title":"t","steps":["a"],"wait_sec":"5"})"},
      {"await_request", ""},
      {"await_request", "true"},
      {"await_request", R"({"request_id":"1"})"},
      {"await_request", R"({"request_id":1.5})"},
      {"await_request", R"({"request_id":1,"wait_sec":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args);
    Answer a = post(toolCall(c.tool, c.args), task);
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, toolResultBody(R"("invalid arguments")", true));
  }
  // Checked once after the loop, since a request left behind by any row would still be listed.
  EXPECT_TRUE(requests().empty());
}

TEST_F(McpTest, WaitingToolsReportMissingTasksAndForeignRequests) {
  // Two tasks are needed to tell a request that does not exist from one that exists but belongs
  // elsewhere.
  int64_t mine = MustCreateTask("mine");
  int64_t other = MustCreateTask("other");
  int64_t foreign = mustCreateRequest(other);

  // task is the value from the query, passed beside the body, and text is the plain message before
  // it is quoted for the wire.
  struct Case {
    const char* name;
    std::string body;
    int64_t task;
    std::string text;
  };
  // Existence is checked before ownership: 999 is "not found", while the foreign id is found and
  // then refused. A missing request_id reads as 0 and fails the same lookup. A query without a
  // task gives task 0, which does not own the foreign request either, so leaving the task out does
  // not get round the ownership check.
  const std::vector<Case> cases = {
      {"ask without task", toolCall("ask_human", R"({"question":"q"})"), 0,
       "failed to create request: task not found"},
      {"ask for a deleted task", toolCall("ask_human", R"({"question":"q"})"), 9999,
       "failed to create request: task not found"},
      {"demo without task", toolCall("request_demo", R"({"title":"t","steps":["a"]})"), 0,
       "failed to create demo request: task not found"},
      {"await an unknown request", toolCall("await_request", R"({"request_id":999})"), mine,
       "request 999 not found"},
      {"await without request id", toolCall("await_request", R"({})"), mine, "request 0 not found"},
      {"await another task's request",
       toolCall("await_request", R"({"request_id":)" + std::to_string(foreign) + "}"), mine,
       "request " + std::to_string(foreign) + " does not belong to task " + std::to_string(mine)},
      {"await without task in the query",
       toolCall("await_request", R"({"request_id":)" + std::to_string(foreign) + "}"), 0,
       "request " + std::to_string(foreign) + " does not belong to task 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = post(c.body, c.task);
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, toolResultBody(base::json::Quote(c.text), true));
  }
  // The one request left is the one made in the setup, so neither the failed asks nor the failed
  // demo stored anything.
  auto all = requests();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].ID, foreign);
  // Ownership is settled before a wait begins, so a refused await leaves the other task's request
  // unmarked.
  EXPECT_FALSE(all[0].Live);
}

// ---------------------------------------------------------------------------
// What the waiting tools create.

TEST_F(McpTest, AskHumanStoresTheQuestionAsTitleAndContextBelowARule) {
  int64_t task = MustCreateTask("t");
  int64_t run = MustCreateRun(task);
  struct Case {
    const char* name;
    std::string args;
    std::string title;
    std::string body;
  };
  // The title is the question itself, line breaks included. The body repeats it and, if there is
  // context, adds a blank line, a rule, a blank line and the context. An empty or null context
  // adds nothing, not even the rule. Unknown keys are ignored, and {} passes with an empty title
  // although the tool definition lists question as required.
  const std::vector<Case> cases = {
      {"with context", R"({"question":"Which port?","context":"The app uses **8080**.\nOr 9090."})",
       "Which port?", "Which port?\n\n---\n\nThe app uses **8080**.\nOr 9090."},
      {"empty context", R"({"question":"Ship it?","context":""})", "Ship it?", "Ship it?"},
      {"null context", R"({"question":"Ship it?","context":null})", "Ship it?", "Ship it?"},
      {"multi-line question", R"({"question":"a\nb","unknown_key":[1]})", "a\nb", "a\nb"},
      {"empty question accepted", R"({})", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // r.Later is held but not run here, so the stored request can be examined before a wait has
    // touched it.
    Reply r = server_->Handle("POST", toolCall("ask_human", c.args), task, run);
    // gtest builds the message only when the assertion fails, which is when Now is set, so reading
    // r.Now->Body here does not touch an empty optional.
    ASSERT_FALSE(r.Now.has_value()) << r.Now->Body;
    ASSERT_TRUE(r.Later);
    // Just one pending request is expected per round, which holds because each round denies its
    // own at the end.
    auto all = store_->ListHumanRequests("pending");
    ASSERT_OK(all);
    ASSERT_EQ(all->size(), 1u);
    const auto& req = all->front();
    EXPECT_EQ(req.Kind, "question");
    EXPECT_EQ(req.TaskID, task);
    EXPECT_EQ(req.RunID, run);
    EXPECT_EQ(req.Title, c.title);
    EXPECT_EQ(req.Body, c.body);
    // Nothing waits until the server runs the deferred part.
    EXPECT_FALSE(req.Live);
    // Takes the request out of the pending list; otherwise the next row would find two and fail
    // its size check.
    ASSERT_OK(svc_->Deny(req.ID));
  }
}

TEST_F(McpTest, RequestDemoStoresItsBodyInFixedKeyOrder) {
  int64_t task = MustCreateTask("t");
  struct Case {
    const char* name;
    std::string args;
    std::string title;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"everything",
       R"({"title":"Check login","steps":["open /login","type <name> & go"],"url":"http://127.0.0.1:3000/","expected":"a welcome page","look_for":"the avatar","revival_steps":{"port":3000,"cwd":"/srv/app","command":"npm start"},"wait_sec":30})",
       "Check login",
       R"({"expected":"a welcome page","look_for":"the avatar","revival_steps":{"port":3000,"cwd":"/srv/app","command":"npm start"},"steps":["open /login","type \u003cname\u003e \u0026 go"],"url":"http://127.0.0.1:3000/"})"},
      {"nothing but a title", R"({"title":"Look"})", "Look",
       R"({"expected":"","look_for":"","steps":null,"url":""})"},
      {"revival_steps and steps null", R"({"title":"Look","revival_steps":null,"steps":null})",
       "Look", R"({"expected":"","look_for":"","steps":null,"url":""})"},
      {"empty steps and title", R"({"title":"","steps":[]})", "",
       R"({"expected":"","look_for":"","steps":[],"url":""})"},
      {"revival_steps re-encoded compact in received order",
       "{\"title\":\"t\",\"revival_steps\": { \"z\" : [1, {\"y\":1,\"b\":\"\\u0041\"}],\n"
       " \"a\":\"<\" } ,\"steps\":[\"s\"]}",
       "t",
       R"({"expected":"","look_for":"","revival_steps":{"z":[1,{"y":1,"b":"A"}],"a":"\u003c"},"steps":["s"],"url":""})"},
      {"revival_steps of any type", R"({"title":"t","revival_steps":"restart it"})", "t",
       R"({"expected":"","look_for":"","revival_steps":"restart it","steps":null,"url":""})"},
      {"arguments repeated: the last wins",
       R"({"title":"t","revival_steps":{"a":1},"revival_steps":{"b":2}})", "t",
       R"({"expected":"","look_for":"","revival_steps":{"b":2},"steps":null,"url":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = server_->Handle("POST", toolCall("request_demo", c.args), task, 0);
    ASSERT_FALSE(r.Now.has_value()) << r.Now->Body;
    ASSERT_TRUE(r.Later);
    auto all = store_->ListHumanRequests("pending");
    ASSERT_OK(all);
    ASSERT_EQ(all->size(), 1u);
    const auto& req = all->front();
    EXPECT_EQ(req.Kind, "demo");
    EXPECT_EQ(req.Title, c.title);
    // Compared as text, since parsing both sides would hide a change in key order or escaping.
    EXPECT_EQ(req.Body, c.body);
    ASSERT_OK(svc_->Deny(req.ID));
  }
}

// ---------------------------------------------------------------------------
// The await payload, for each way a request ends.

TEST_F(McpTest, AwaitRequestOnADecidedRequestAnswersAtOnceWithItsPayload) {
  int64_t task = MustCreateTask("t");
  // decide brings a fresh request into its final state. It returns void, which lets the lambdas
  // use ASSERT_OK, but a failure there leaves only the lambda and the loop body goes on.
  struct Case {
    const char* name;
    std::function<void(int64_t id)> decide;
    std::string payload;  // with %ID% for the request id
  };
  // Stored states map onto fewer reported ones: an approval is reported as answered and an expired
  // request as timeout. A verdict appears twice, as "result":"PASS" and as the "**Result:** PASS"
  // line before the reply; without one, both are left out. Denied, canceled and timeout carry a
  // reason in place of a reply.
  const std::vector<Case> cases = {
      {"answered with a result",
       [&](int64_t id) { ASSERT_OK(svc_->Respond(id, "Looks <fine>", "PASS")); },
       R"({"reply":"**Result:** PASS\n\nLooks \u003cfine\u003e","request_id":%ID%,"result":"PASS","status":"answered"})"},
      {"answered without a result",
       [&](int64_t id) { ASSERT_OK(svc_->Respond(id, "use port 8080", "")); },
       R"({"reply":"use port 8080","request_id":%ID%,"status":"answered"})"},
      {"approved without text", [&](int64_t id) { ASSERT_OK(svc_->Approve(id, "once")); },
       R"({"reply":"The human approved this request without a written reply.","request_id":%ID%,"status":"answered"})"},
      {"denied", [&](int64_t id) { ASSERT_OK(svc_->Deny(id)); },
       R"({"reason":"The human denied this request.","request_id":%ID%,"status":"denied"})"},
      {"canceled with its task", [&](int64_t) { ASSERT_OK(svc_->CancelTaskRequests(task)); },
       R"({"reason":"The task was completed or dismissed while this request was open. Stop waiting and finish up.","request_id":%ID%,"status":"canceled"})"},
      {"expired", [&](int64_t id) { ASSERT_OK(store_->SetHumanRequestStatus(id, "expired")); },
       R"({"reason":"The wait budget expired and this request is no longer answerable.","request_id":%ID%,"status":"timeout"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own request, so the cancellation row, which works on the whole task, meets
    // earlier ones that are already decided.
    int64_t id = mustCreateRequest(task);
    c.decide(id);
    // The wait must not start: a decided request is answered before any tick.
    std::atomic<int> asked{0};
    std::string body = postAndWait(
        toolCall("await_request", R"({"request_id":)" + std::to_string(id) + "}", "\"r\""), task, 0,
        [&] {
          // Returning true means the caller is still there. If the decision were missed, the wait
          // would go on and the count would rise above 0.
          ++asked;
          return true;
        });
    EXPECT_EQ(asked.load(), 0) << "a tick came";
    std::string payload = c.payload;
    // The 4 is the length of %ID%. Each payload must contain the marker, because replace throws
    // when find returns npos.
    payload.replace(payload.find("%ID%"), 4, std::to_string(id));
    EXPECT_EQ(body, toolResultBody(base::json::Quote(payload), false, "\"r\""));
    auto req = store_->GetHumanRequest(id);
    ASSERT_OK(req);
    EXPECT_FALSE(req->Live);
  }
}

// Checks two ways to end a wait without an answer, on the same request one after the other. The
// second works only because the first left the request pending, so it can be picked up again.
TEST_F(McpTest, AWaitThatEndsUnansweredParksAndLeavesTheRequestPending) {
  int64_t task = MustCreateTask("t");
  int64_t run = MustCreateRun(task);
  const std::string parked =
      R"({"instructions":"The human has not replied yet. Post a state summary as a comment, then end this run with the trailer RESULT: WAITING_HUMAN. The task will be parked until the human responds, and the reply will reach you on the next run.","request_id":%ID%,"status":"parked"})";
  // Parking is a normal result, so isError is false. The request must stay pending so that a later
  // reply can still be stored, and its live flag must be down because nobody waits on it any more.
  auto expectParked = [&](const std::string& body, int64_t id) {
    std::string payload = parked;
    payload.replace(payload.find("%ID%"), 4, std::to_string(id));
    EXPECT_EQ(body, toolResultBody(base::json::Quote(payload), false));
    auto req = store_->GetHumanRequest(id);
    ASSERT_OK(req);
    EXPECT_EQ(req->Status, "pending");
    EXPECT_FALSE(req->Live);
  };

  // The client went away: the server's check says so at a tick.
  // The wait itself lasts ten minutes: it returns once asked three times.
  std::atomic<int> asked{0};
  // The check gives true at counts 1 and 2 and false at 3, so with the fixture's 5 ms tick the
  // wait ends after a few ticks instead of lasting its full budget.
  std::string gone = postAndWait(toolCall("ask_human", R"({"question":"q"})"), task, run,
                                 [&] { return ++asked < 3; });
  // Exactly three: the wait asks no further once it has been told that the client is gone.
  EXPECT_EQ(asked.load(), 3);
  expectParked(gone, onlyRequest().ID);

  // The daemon stops: the context ends the wait. Any run of the task may
  // re-attach.
  int64_t id = onlyRequest().ID;
  base::CancelSource stop;
  // The cancel runs on its own thread because the await call below blocks this one. It holds back
  // until the request is live, so the token is cancelled during the wait and not before it.
  std::thread canceller([&] {
    waitLive(id);
    stop.Cancel(base::MakeError("shutting down", base::ErrorKind::Cancelled));
  });
  // A new run of the same task is passed on purpose, as await_request compares the task and not
  // the run that asked. stillWanted is empty here, so the token is what ends the wait.
  std::string stopped =
      postAndWait(toolCall("await_request", R"({"request_id":)" + std::to_string(id) + "}"), task,
                  MustCreateRun(task), {}, stop.Token());
  // The thread uses id and stop by reference, so it has to finish before they go out of scope.
  canceller.join();
  expectParked(stopped, id);
}

TEST_F(McpTest, AnswersWhileWaitingReachTheTool) {
  int64_t task = MustCreateTask("t");
  int64_t run = MustCreateRun(task);
  struct Case {
    const char* name;
    std::string call;
  };
  // The id is a quoted text here, which shows that the deferred answer carries the caller's id
  // too, long after Handle has returned.
  const std::vector<Case> cases = {
      {"ask_human", toolCall("ask_human", R"({"question":"Which DB?","context":"c"})", "\"a\"")},
      {"request_demo", toolCall("request_demo", R"({"title":"Demo","steps":["x"]})", "\"a\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = server_->Handle("POST", c.call, task, run);
    ASSERT_TRUE(r.Later);
    // The reply does not expose the new request's id before the wait ends, so it is taken from the
    // store.
    auto pending = store_->ListHumanRequests("pending");
    ASSERT_OK(pending);
    ASSERT_EQ(pending->size(), 1u);
    int64_t id = pending->front().ID;
    // The lambda uses r by reference. That holds even if an assertion leaves the loop early:
    // waiting is declared later and so destroyed first, and the destructor of a future from
    // std::async blocks until the thread is done.
    auto waiting = std::async(std::launch::async, [&] { return r.Later({}, {}); });
    waitLive(id);
    // Answering also takes the request out of the pending list, so the next row again finds one.
    ASSERT_OK(svc_->Respond(id, "Postgres", ""));
    // wait_for sets a time limit first, since get has none of its own.
    ASSERT_EQ(waiting.wait_for(testutil::kPatience), std::future_status::ready);
    EXPECT_EQ(waiting.get(),
              toolResultBody(base::json::Quote(R"({"reply":"Postgres","request_id":)" +
                                               std::to_string(id) + R"(,"status":"answered"})"),
                             false, "\"a\""));
  }

  // Re-attaching also waits for the answer.
  int64_t id = mustCreateRequest(task, run);
  // The same steps for a request created outside the tools, so the waiting path of await_request
  // is covered as well as its quick one.
  auto waiting = std::async(std::launch::async, [&] {
    return anyCall(toolCall("await_request", R"({"request_id":)" + std::to_string(id) + "}"), task,
                   0);
  });
  waitLive(id);
  ASSERT_OK(svc_->Deny(id));
  ASSERT_EQ(waiting.wait_for(testutil::kPatience), std::future_status::ready);
  ToolText t = readToolResult(waiting.get());
  // A denial that arrives during the wait is reported like one made before it: as a result, not an
  // error.
  EXPECT_FALSE(t.IsError);
  EXPECT_EQ(t.Text, R"({"reason":"The human denied this request.","request_id":)" +
                        std::to_string(id) + R"(,"status":"denied"})");
}

TEST_F(McpTest, AStoreFailureDuringTheWaitIsAToolError) {
  int64_t task = MustCreateTask("t");
  // The store must still be open here: creation has to succeed, or Handle would give a quick
  // failure instead of Later.
  Reply r = server_->Handle("POST", toolCall("ask_human", R"({"question":"q"})"), task, 0);
  ASSERT_TRUE(r.Later);
  ASSERT_OK(store_->Close());
  // With the store closed, the wait cannot read its request. That comes back as a tool error in a
  // normal envelope; it is not reported as parked, which would tell the agent to expect a reply.
  EXPECT_EQ(r.Later({}, {}), toolResultBody(R"("await error: request not found")", true));
}

// The wait is the tool's wait_sec clamped by the setting: never below 5 s,
// never above the setting, the setting when absent. The waits side by side on
// a clock moved by hand: each is still asleep a tick before its clamped time
// and ends on it, and none runs to 9999 s.
TEST_F(McpTest, WaitSecIsClampedByTheSetting) {
  // Set before the calls below, because it serves both as the upper limit and as the default for
  // them.
  ASSERT_OK(store_->SetSetting("human_request_wait_sec", "10"));
  testutil::ManualClock time;
  // A separate service is needed to hand in the manual clock; the fixture's svc_ was built without
  // it. Both use the same store, so requests created through svc_ are visible here.
  service::RequestService svc(*store_, *store_, *store_, *store_, *store_, time);
  Server server(svc);
  int64_t task = MustCreateTask("t");
  struct Case {
    const char* name;
    std::string call;  // with %ID% for a fresh request's id
    int endsAt;        // in seconds
  };
  // With the setting at 10, a wait_sec of 1 is raised to 5, a missing one becomes 10 and 9999 is
  // cut to 10. A negative value is treated as absent and so gives 10, not the minimum of 5.
  const std::vector<Case> cases = {
      {"ask_human wait_sec 1 waits the minimum",
       toolCall("ask_human", R"({"question":"q","wait_sec":1})"), 5},
      {"await_request without wait_sec waits the setting",
       toolCall("await_request", R"({"request_id":%ID%})"), 10},
      {"await_request wait_sec 9999 waits the setting",
       toolCall("await_request", R"({"request_id":%ID%,"wait_sec":9999})"), 10},
      {"request_demo wait_sec -3 waits the setting",
       toolCall("request_demo", R"({"title":"t","steps":[],"wait_sec":-3})"), 10},
  };
  std::vector<std::future<std::string>> waits;
  // Declared after waits so that it is destroyed first. On an early exit the futures' destructors
  // block until their threads finish, and those would otherwise be asleep on a clock that no
  // longer moves.
  testutil::AdvanceOnExit guard{time};
  for (const auto& c : cases) {
    std::string call = c.call;
    // The await_request rows need an existing request, while ask_human and request_demo create
    // their own and have no marker to replace.
    if (auto at = call.find("%ID%"); at != std::string::npos)
      call.replace(at, 4, std::to_string(mustCreateRequest(task)));
    Reply r = server.Handle("POST", call, task, 0);
    ASSERT_TRUE(r.Later) << c.name;
    // Later is moved into the thread's lambda because r ends with this round of the loop while the
    // wait goes on. The waits must overlap, since they share one clock that is moved once for them
    // all.
    waits.push_back(
        std::async(std::launch::async, [later = std::move(r.Later)] { return later({}, {}); }));
  }
  std::vector<std::pair<std::future<std::string>*, int>> ends;
  // The pointers stay valid because waits gets no more elements after the loop above.
  for (size_t i = 0; i < cases.size(); ++i) ends.emplace_back(&waits[i], cases[i].endsAt);
  // Ten steps of 1 s just reach the largest endsAt. A row that ends later than 10 s would need
  // more steps.
  ASSERT_TRUE(testutil::EndsAtSteps(time, 1s, 10, ends));
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    // This does not block, since the waits have already been seen to end.
    ToolText t = readToolResult(waits[i].get());
    EXPECT_FALSE(t.IsError);
    // Running out of time gives the same parked result as a lost client, so the request can be
    // awaited again later.
    EXPECT_NE(t.Text.find(R"("status":"parked")"), std::string::npos) << t.Text;
  }
}

}  // namespace
}  // namespace quorlane::mcp
