/*
 * Checks the run log condenser, the token command, the list query parser and the run service
 * against exact expected results. The pure functions are tested on literal input: a log line or
 * stretch goes in, and the events are compared either as encoded JSON or as short texts. The
 * service tests run over a real store, a temporary data folder and a fake scheduler gate, so a
 * cancel can be followed from the gate's answer to the rows it leaves behind. Raw SQL sets up
 * states and failures directly in the database. Tail tests write log files at the path the service
 * itself reports.
 */
#include "service/runs.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "config/config.hpp"
#include "support/store_fixture.hpp"
#include "support/testutil.hpp"

namespace quorlane::service {
namespace {

using base::ErrorKind;

// The events as the wire shows them: a split character has become U+FFFD.
std::string encoded(const std::vector<LogEvent>& events) {
  // Goes through ToJson and the wire encoder, so an expected text also pins key order, which empty
  // keys are left out, and the escapes.
  base::json::Value list = base::json::Value::array();
  for (const auto& e : events) list.push_back(ToJson(e));
  return base::json::Encode(list);
}

// Lets an expected JSON text embed a shell command that itself holds double quotes, without
// escaping it by hand.
std::string quoted(std::string_view s) {
  return base::json::Quote(s);
}

const std::string kFFFD = "\xEF\xBF\xBD";

// ---------------------------------------------------------------------------
// One log line and the events it shows.

TEST(LogEvents, EachLineTypeAndItsCuts) {
  // One byte short of the 200-byte result cut: a two-byte "é" placed after it has its first byte
  // at position 200 and its second at 201, so the cut splits it. The 79 bytes below do the same
  // for the 80-byte member cut.
  const std::string a199(199, 'a');
  const std::string b79(79, 'b');
  const std::string c300(300, 'c');
  const std::string d100(100, 'd');
  // Builds a valid JSON array of 75 ones: 1 + 74 * 2 + 2 = 151 bytes, past the 120-byte cut for
  // inputs that are not objects. It has to be valid, or the whole line would come out as
  // "unknown".
  std::string e150 = "[";
  for (int i = 0; i < 74; ++i) e150 += "1,";
  e150 += "1]";

  struct Case {
    std::string name;
    std::string line;
    // Compared byte for byte, so a new key or another key order in ToJson(LogEvent) breaks these
    // cases.
    std::string events;  // encoded
  };
  // A limit phrase turns a result into a "rate_limit" event carrying the phrase as message instead
  // of text, while on an assistant line it adds such an event after the line's own. In the refused
  // limit event resetsAt counts Unix seconds: 1797764400 is 20807 days and 39600 seconds, which
  // gives 2026-12-20 at 11:00 UTC. That expected text needs the R"x( delimiter because its message
  // ends in a parenthesis followed by a quote, which would close a plain raw string.
  const std::vector<Case> cases = {
      {"not JSON", "not json", R"([{"type":"unknown","raw":"not json"}])"},
      {"a field of the wrong type", R"({"type":"system","session_id":123})",
       R"([{"type":"unknown","raw":"{\"type\":\"system\",\"session_id\":123}"}])"},
      {"null", "null", R"([{"type":"unknown","raw":"null"}])"},
      {"the raw line goes out with the wire escapes", "<b>&",
       R"([{"type":"unknown","raw":"\u003cb\u003e\u0026"}])"},
      {"system init", R"({"type":"system","subtype":"init","session_id":"s1","model":"opus"})",
       R"([{"type":"init","session_id":"s1","model":"opus"}])"},
      {"system init without a session", R"({"type":"system","subtype":"init"})",
       R"([{"type":"init"}])"},
      {"another system subtype with a session",
       R"({"type":"system","subtype":"hook","session_id":"s2"})",
       R"([{"type":"init","session_id":"s2"}])"},
      {"a system line with neither", R"({"type":"system","subtype":"hook"})", "[]"},
      {"assistant text then tool use",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"},{"type":"tool_use","name":"Bash","input":{"command":"ls -l"}}]}})",
       R"([{"type":"assistant_text","text":"hi"},)"
       R"({"type":"tool_use","tool_name":"Bash","input_summary":"command=ls -l","input_full":{"command":"ls -l"}}])"},
      {"input_full keeps the agent's key order",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":{"o":{"z":1,"a":[true,null]}}}]}})",
       R"([{"type":"tool_use","tool_name":"Edit","input_summary":"o=map[a:[true \u003cnil\u003e] z:1]","input_full":{"o":{"z":1,"a":[true,null]}}}])"},
      {"an empty text block and other blocks give nothing",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":""},{"type":"thinking","text":"hm"}]}})",
       "[]"},
      {"an assistant tool result",
       R"({"type":"assistant","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})",
       R"([{"type":"tool_result","output":"ok"}])"},
      {"an assistant line without a message", R"({"type":"assistant"})", "[]"},
      {"an assistant message that does not decode",
       R"({"type":"assistant","message":{"content":"text"}})", "[]"},
      {"an assistant line with a limit in its result",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"}]},"result":"You've hit your limit · resets 5pm"})",
       R"([{"type":"assistant_text","text":"x"},{"type":"rate_limit","message":"You've hit your limit · resets 5pm"}])"},
      {"a user tool result names its tool use",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu1","content":"done"},{"type":"text","text":"x"}]}})",
       R"([{"type":"tool_result","tool_name":"tu1","output":"done"}])"},
      {"a tool result list is its JSON text",
       R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu2","content":[{"type":"text","text":"a"}]}]}})",
       R"([{"type":"tool_result","tool_name":"tu2","output":"[{\"type\":\"text\",\"text\":\"a\"}]"}])"},
      {"a user line without a message", R"({"type":"user"})", "[]"},
      {"result",
       R"({"type":"result","result":"done","total_cost_usd":0.25,"num_turns":3,"duration_ms":1200})",
       R"([{"type":"result","text":"done","cost_usd":0.25,"num_turns":3,"duration":1200}])"},
      {"an empty error result", R"({"type":"result","is_error":true})",
       R"([{"type":"result","is_error":true}])"},
      {"a limit result keeps cost, turns and duration",
       R"({"type":"result","result":"You've hit your limit","total_cost_usd":1.5,"num_turns":2,"duration_ms":10})",
       R"([{"type":"rate_limit","cost_usd":1.5,"num_turns":2,"duration":10,"message":"You've hit your limit"}])"},
      {"the typographic apostrophe",
       R"({"type":"result","result":"You’ve hit your limit","num_turns":1})",
       R"([{"type":"rate_limit","num_turns":1,"message":"You’ve hit your limit"}])"},
      {"another type with a limit", R"({"type":"rate_limit_event","result":"usage limit reached"})",
       R"([{"type":"rate_limit","message":"usage limit reached"}])"},
      {"the CLI's refused limit event",
       R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1797764400,)"
       R"("rateLimitType":"seven_day","overageStatus":"rejected","isUsingOverage":false},)"
       R"("session_id":"s","uuid":"u"})",
       R"x([{"type":"rate_limit","message":"seven_day usage limit reached (resets 2026-12-20T11:00:00Z)"}])x"},
      {"a refused limit event naming neither limit nor reset",
       R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})",
       R"([{"type":"rate_limit","message":"usage limit reached"}])"},
      {"another type", R"({"type":"stream_event","result":"x"})",
       R"([{"type":"unknown","raw":"{\"type\":\"stream_event\",\"result\":\"x\"}"}])"},
      {"no type", R"({"result":"x"})", R"([{"type":"unknown","raw":"{\"result\":\"x\"}"}])"},
      // Cuts count bytes; a split character shows as U+FFFD.
      {"a 300-byte result string",
       R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" + c300 +
           R"("}]}})",
       R"([{"type":"tool_result","output":")" + std::string(200, 'c') + R"(..."}])"},
      {"a result cut inside a character",
       R"({"type":"user","message":{"content":[{"type":"tool_result","content":")" + a199 + "é" +
           c300 + R"("}]}})",
       R"([{"type":"tool_result","output":")" + a199 + kFFFD + R"(..."}])"},
      {"a 100-byte input member",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"W","input":{"p":")" +
           d100 + R"("}}]}})",
       R"([{"type":"tool_use","tool_name":"W","input_summary":"p=)" + std::string(80, 'd') +
           R"(...","input_full":{"p":")" + d100 + R"("}}])"},
      {"an input member cut inside a character",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"W","input":{"p":")" +
           b79 + "é" + R"(x"}}]}})",
       R"([{"type":"tool_use","tool_name":"W","input_summary":"p=)" + b79 + kFFFD +
           R"(...","input_full":{"p":")" + b79 + "é" + R"(x"}}])"},
      {"a 150-byte array input",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"W","input":)" +
           e150 + R"(}]}})",
       R"([{"type":"tool_use","tool_name":"W","input_summary":")" + e150.substr(0, 120) +
           R"(...","input_full":)" + e150 + "}]"},
      {"an input member of 1000000",
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"W","input":{"n":1000000}}]}})",
       R"([{"type":"tool_use","tool_name":"W","input_summary":"n=1e+06","input_full":{"n":1000000}}])"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the case name
  // tells which one failed.
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(EventsFromLine(c.line)), c.events) << c.name;
  }
}

// Nested values take a bracket form instead of JSON: lists as [1 x <nil> [2]], objects as map[...]
// with their keys sorted, so {"b":2,"a":...} shows a first. An input that is not an object keeps
// its JSON text untouched, quotes and inner blanks included.
TEST(LogEvents, CompactInputNumberAndValueForms) {
  struct Case {
    std::string input;
    std::string summary;
  };
  // Numbers are read as doubles and written with the fewest digits that give the same double back,
  // so 2.50 becomes 2.5 and the 20-digit integer loses its last digits. The exponent form starts
  // at 1e+06 and below 0.0001: 999999 and 0.00012345 stay plain, while 1000000 and 1.5e-05 do not.
  // The size decides, not the digit count, as 100000.5 stays plain.
  const std::vector<Case> cases = {
      {"", ""},
      {"null", ""},
      {"{}", ""},
      {R"({"n":1000000})", "n=1e+06"},
      {R"({"n":999999})", "n=999999"},
      {R"({"n":1234567})", "n=1.234567e+06"},
      {R"({"n":100000.5})", "n=100000.5"},
      {R"({"n":1.5e-05})", "n=1.5e-05"},
      {R"({"n":0.0001})", "n=0.0001"},
      {R"({"n":0.00012345})", "n=0.00012345"},
      {R"({"n":0.1})", "n=0.1"},
      {R"({"n":-2.5})", "n=-2.5"},
      {R"({"n":2.50})", "n=2.5"},
      {R"({"n":1e100})", "n=1e+100"},
      {R"({"n":1.7976931348623157e308})", "n=1.7976931348623157e+308"},
      {R"({"n":0})", "n=0"},
      {R"({"n":-0.0})", "n=-0"},
      {R"({"n":-42})", "n=-42"},
      {R"({"n":12345678901234567890})", "n=1.2345678901234567e+19"},
      {R"({"n":0.30000000000000004})", "n=0.30000000000000004"},
      {R"({"a":[1,"x",null,[2]]})", "a=[1 x <nil> [2]]"},
      {R"({"o":{"b":2,"a":{"c":"d"}}})", "o=map[a:map[c:d] b:2]"},
      {R"("just text")", R"("just text")"},
      {"42", "42"},
      {R"([1, 2])", "[1, 2]"},
  };
  for (const auto& c : cases) EXPECT_EQ(CompactInput(c.input), c.summary) << c.input;

  // Members come in no set order: compare them as a set (no value holds a blank).
  auto members = [](const std::string& s) {
    // A multiset keeps duplicates, so a member written twice would fail the comparison where a
    // plain set would hide it.
    std::multiset<std::string> out;
    size_t start = 0;
    // Cuts at each blank; the piece after the last blank has no blank behind it and is added after
    // the loop.
    for (size_t blank; (blank = s.find(' ', start)) != std::string::npos; start = blank + 1)
      out.insert(s.substr(start, blank - start));
    out.insert(s.substr(start));
    return out;
  };
  EXPECT_EQ(
      members(CompactInput(R"({"s":"ab","t":true,"f":false,"z":null,"e":[],"m":{}})")),
      (std::multiset<std::string>{"s=ab", "t=true", "f=false", "z=<nil>", "e=[]", "m=map[]"}));
}

TEST(LogEvents, TruncateContentForms) {
  struct Case {
    std::string content;
    std::string output;
  };
  // The cut applies to the decoded characters, without the JSON quotes: 200 x's pass whole
  // although their JSON text has 202 bytes, and 201 are cut. For other JSON the brackets count
  // too: "[" plus 199 digits make up the 200 bytes that are kept.
  const std::vector<Case> cases = {
      {"", ""},
      {"null", ""},
      {R"("plain")", "plain"},
      {R"("a\nb\u00e9")", "a\nb\xC3\xA9"},
      {R"([{"type":"text","text":"x"}])", R"([{"type":"text","text":"x"}])"},
      {"17", "17"},
      {"\"" + std::string(200, 'x') + "\"", std::string(200, 'x')},
      {"\"" + std::string(201, 'x') + "\"", std::string(200, 'x') + "..."},
      {"[" + std::string(250, '1') + "]", "[" + std::string(199, '1') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncateContent(c.content), c.output) << c.content;
}

// ---------------------------------------------------------------------------
// Splitting a stretch of log into lines.

const std::string kFirst = R"({"type":"result","result":"first"})";
const std::string kLast = R"({"type":"result","result":"last"})";

// The "?" marks a line that was not decoded and is followed by its raw bytes, so it can't be
// mistaken for a result with the same text.
std::vector<std::string> texts(const std::vector<LogEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Type == "unknown" ? "?" + e.Raw : e.Text);
  return out;
}

TEST(LogEvents, LinesOfAStretch) {
  using V = std::vector<std::string>;
  // The limit leaves out the line feed: 589824 bytes plus "\n" is still a legal line, one byte
  // more is not. It lies 65536 bytes above kLogTailBytes, so a line that fills a whole tail still
  // fits.
  const std::string longest(kMaxLogLineBytes, 'x');
  const std::string tooLong(kMaxLogLineBytes + 1, 'x');
  struct Case {
    std::string name;
    std::string bytes;
    bool partial;
    V texts;
  };
  // The partial cases fix the order of the steps: the first line is dropped before empty lines are
  // skipped. For "\n" + kFirst the dropped line is therefore the empty one and "first" remains. A
  // line that is too long also hides whatever follows it, so "last" is absent there.
  const std::vector<Case> cases = {
      {"empty", "", false, {}},
      {"lines", kFirst + "\n" + kLast + "\n", false, {"first", "last"}},
      {"the last line needs no line feed", kFirst + "\n" + kLast, false, {"first", "last"}},
      {"empty lines are skipped",
       "\n\n" + kFirst + "\n\n\r\n" + kLast + "\n\n",
       false,
       {"first", "last"}},
      {"a carriage return before the line feed is dropped",
       "no json\r\n" + kLast + "\r\n",
       false,
       {"?no json", "last"}},
      {"a carriage return elsewhere stays", "a\rb\n", false, {"?a\rb"}},
      {"a partial stretch drops its first line", "t\":\"cut\"}\n" + kFirst + "\n", true, {"first"}},
      {"even when it is whole", kFirst + "\n" + kLast + "\n", true, {"last"}},
      {"even when it is empty", "\n" + kFirst + "\n", true, {"first"}},
      {"a line at the limit is kept",
       kFirst + "\n" + longest + "\n" + kLast,
       false,
       {"first", "?" + longest, "last"}},
      {"a longer line ends the reading",
       kFirst + "\n" + tooLong + "\n" + kLast + "\n",
       false,
       {"first"}},
      {"also as the last line", kFirst + "\n" + tooLong, false, {"first"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(texts(EventsFromLog(c.bytes, c.partial)), c.texts) << c.name;
}

// ---------------------------------------------------------------------------
// The service over a real store and a data folder.

class FakeGate final : public SchedulerGate {
 public:
  // The return value steers CancelRun: true leaves the run to its worker, false makes the service
  // end it itself. The call is recorded in both cases, so a test can also prove that the gate was
  // not asked.
  bool CancelTask(int64_t taskID) override {
    cancelled.push_back(taskID);
    return held.contains(taskID);
  }
  bool IsInflight(int64_t taskID) override { return held.contains(taskID); }
  base::Status RunNow(int64_t) override { return {}; }

  // Task ids, not run ids, that a worker is pretended to hold. It starts empty, so a run counts as
  // an orphan until a test adds its task.
  std::set<int64_t> held;
  std::vector<int64_t> cancelled;
};

// The one store serves as both the task and the run repository. The service keeps references to
// the store and the gate, so svc_ is declared last and is destroyed before gate_ and data_.
class RunServiceTest : public storetest::StoreTest {
 protected:
  void SetUp() override {
    // Has to come first, since the next line dereferences store_.
    StoreTest::SetUp();
    svc_ = std::make_unique<RunService>(*store_, *store_, gate_, cfg());
  }

  RunServiceConfig cfg() {
    return {.DataDir = data_.path().string(),
            .ClaudeConfigDir = "/home/u/.claude-work",
            .TokenCommand = TokenCommand("/usr/local/bin/quorlane")};
  }

  // Takes the path from the service, so reader and test agree on the file. An existing logs folder
  // is no error, which lets a test write several logs or replace one.
  void writeLog(int64_t runID, const std::string& bytes) {
    std::filesystem::create_directories(data_.path() / "logs");
    testutil::WriteFile(svc_->GetRunLogPath(runID), bytes);
  }

  // A run of its own task, in the given state.
  int64_t runIn(const std::string& status, int64_t* taskID = nullptr) {
    int64_t task = MustCreateTask("t");
    // A running task makes both outcomes visible: a cancel of an orphan must turn it to "paused",
    // and a refused or handed-over cancel must leave it as it is.
    EXPECT_OK(store_->SetTaskStatus(task, "running"));
    int64_t run = MustCreateRun(task);
    // Written past the repository so that a run can be put in whatever state a test names, ended
    // ones included. Cost, turns and pull request are set to values other than the defaults, so a
    // cancel that dropped them would show.
    storetest::Exec(raw_,
                    "UPDATE runs SET status=?, cost_usd=1.25, num_turns=7, "
                    "pr_url='https://github.com/acme/widget/pull/3', session_id='sess' WHERE id=?",
                    status, run);
    if (taskID) *taskID = task;
    return run;
  }

  // A column name can't be a bound parameter, so it is joined into the SQL text; callers pass
  // literals. The value is read from the table itself, not through the repository.
  std::string col(const std::string& column, int64_t runID) {
    return storetest::Scalar(raw_, "SELECT " + column + " FROM runs WHERE id=?", runID);
  }

  testutil::TempDir data_{"quorlane-runs"};
  FakeGate gate_;
  std::unique_ptr<RunService> svc_;
};

// The service must derive the same path as config::RunLogPath, or the logs would look missing to
// it.
TEST_F(RunServiceTest, LogPathIsTheRunnersFile) {
  EXPECT_EQ(config::RunLogPath("/data", 12), "/data/logs/run-12.jsonl");
  EXPECT_EQ(svc_->GetRunLogPath(3), (data_.path() / "logs" / "run-3.jsonl").string());
}

// A log body of exactly the tail limit: the first line, one long line (read
// across several chunks) whose result is longText, an empty line, the last.
struct TailBody {
  std::string bytes;
  std::string longText;
};
TailBody tailBody() {
  std::string head = kFirst + "\n";
  std::string tail = "\n\n" + kLast + "\n";
  std::string open = R"({"type":"result","result":")";
  std::string close = "\"}";
  // Fills the body up to the limit exactly: 524288 - 35 (head) - 36 (tail) - 27 (open) - 2 (close)
  // = 524188 y's. Being computed, it follows when kFirst, kLast or the limit change.
  std::string longText(
      static_cast<size_t>(kLogTailBytes) - head.size() - tail.size() - open.size() - close.size(),
      'y');
  return {head + open + longText + close + tail, longText};
}

TEST_F(RunServiceTest, TailBoundaries) {
  const auto [body, longText] = tailBody();
  ASSERT_EQ(body.size(), static_cast<size_t>(kLogTailBytes));
  struct Case {
    std::string name;
    std::string prefix;
    std::vector<std::string> events;
  };
  // Whatever the prefix, the last kLogTailBytes are exactly the body, so the raw tail is the same
  // in all three cases and just the events differ. With "Z" the file has 524289 bytes and the tail
  // starts at offset 1, right at the whole first line; it is dropped all the same, because a start
  // offset above 0 decides, not the content. With the long prefix the 999 r's share a line with
  // kFirst, so the cut really falls inside a line.
  const std::vector<Case> cases = {
      {"exactly the limit: whole, first line kept", "", {"first", longText, "last"}},
      {"one byte more: the tail's first line is dropped though whole", "Z", {longText, "last"}},
      {"far more, cut inside a line",
       std::string(300000, 'q') + "\n" + std::string(999, 'r'),
       {longText, "last"}},
  };
  for (const auto& c : cases) {
    writeLog(1, c.prefix + body);
    ASSERT_OK_AND_ASSIGN(auto tail, svc_->ReadLogTail(1));
    // Compared inside EXPECT_TRUE so that a failure prints the size instead of two strings of half
    // a megabyte.
    EXPECT_TRUE(tail.Bytes == body) << c.name << ": " << tail.Bytes.size() << " bytes";
    EXPECT_EQ(tail.ContentType, "text/plain; charset=utf-8");
    ASSERT_OK_AND_ASSIGN(auto events, svc_->ReadLogEvents(1));
    EXPECT_EQ(texts(events), c.events) << c.name;
  }

  // Smaller than the limit: all of it, bytes as they are.
  const std::string small = "not json\r\n\n" + kLast + "\n\xff\xfe";
  // The raw tail keeps the carriage return, the empty line and the bytes that are not UTF-8. The
  // events drop the first two, and the unfinished last line still becomes an "unknown" event with
  // its two bytes unchanged.
  writeLog(2, small);
  ASSERT_OK_AND_ASSIGN(auto tail, svc_->ReadLogTail(2));
  EXPECT_EQ(tail.Bytes, small);
  ASSERT_OK_AND_ASSIGN(auto events, svc_->ReadLogEvents(2));
  EXPECT_EQ(texts(events), (std::vector<std::string>{"?not json", "last", "?\xff\xfe"}));
  // The replacement happens in the encoder, one U+FFFD for each of the two bad bytes.
  EXPECT_EQ(encoded({events.back()}), R"([{"type":"unknown","raw":")" + kFFFD + kFFFD + "\"}]");

  // An empty file exists, so ReadLogTail succeeds with no bytes, unlike the NotFound for a missing
  // one.
  writeLog(3, "");
  ASSERT_OK_AND_ASSIGN(auto empty, svc_->ReadLogTail(3));
  EXPECT_EQ(empty.Bytes, "");
  ASSERT_OK_AND_ASSIGN(auto none, svc_->ReadLogEvents(3));
  EXPECT_TRUE(none.empty());
}

TEST_F(RunServiceTest, MissingAndUnreadableLogs) {
  // No file: the log is not found, its events are none.
  auto tail = svc_->ReadLogTail(9);
  ASSERT_FALSE(tail);
  EXPECT_EQ(tail.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(tail.error().message, "log not found");
  ASSERT_NE(tail.error().As<NotFoundError>(), nullptr);
  // The two readers part here: the same missing file is an error for the raw log but an empty list
  // for the events.
  ASSERT_OK_AND_ASSIGN(auto events, svc_->ReadLogEvents(9));
  EXPECT_TRUE(events.empty());

  // The logs folder is a file: any other failure is an error for both.
  testutil::WriteFile(data_.path() / "logs", "not a folder");
  // With a plain file in place of the folder, opening a path below it fails as "not a directory"
  // rather than "no such file", so neither reader may take it for a missing log. Unlike a
  // permission bit, this also fails for root.
  const std::string want = "open " + svc_->GetRunLogPath(9) + ": not a directory";
  auto t = svc_->ReadLogTail(9);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, ErrorKind::Other);
  EXPECT_EQ(t.error().message, want);
  auto e = svc_->ReadLogEvents(9);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().kind, ErrorKind::Other);
  EXPECT_EQ(e.error().message, want);
}

// ---------------------------------------------------------------------------
// Resume information and the token command.

TEST(TokenCommandTest, QuotesOnlyAPathAShellWouldSplit) {
  // Letters, digits and the characters / - . _ + stay bare; a blank, a quote or a dollar sign
  // brings the single quotes.
  EXPECT_EQ(TokenCommand("/usr/local/bin/quorlane"), "/usr/local/bin/quorlane token");
  EXPECT_EQ(TokenCommand("/opt/q-1.2_x+y/quorlane"), "/opt/q-1.2_x+y/quorlane token");
  EXPECT_EQ(TokenCommand("/Users/a b/quorlane"), "'/Users/a b/quorlane' token");
  // A single quote can't be escaped inside single quotes, so it is written as '\'': close, an
  // escaped quote, open again. The $q stays literal because single quotes stop expansion.
  EXPECT_EQ(TokenCommand("/opt/it's/$q"), "'/opt/it'\\''s/$q' token");
}

TEST_F(RunServiceTest, ResumeInfo) {
  // The run has already ended: resume information is not tied to an active run as a cancel is.
  int64_t run = runIn("errored");
  storetest::Exec(raw_, "UPDATE runs SET worktree_path='/wt/a b' WHERE id=?", run);
  ASSERT_OK_AND_ASSIGN(auto r, svc_->ResumeInfo(run));
  // The account folder comes from the service's configuration, not from the run. The command
  // carries no token, just the call that prints one when the shell runs the line; the double
  // quotes around $(...) keep its output one word.
  EXPECT_EQ(base::json::Encode(ToJson(r)),
            R"({"run_id":)" + std::to_string(run) +
                R"(,"session_id":"sess","worktree_path":"/wt/a b",)"
                R"("claude_config_dir":"/home/u/.claude-work","command":)" +
                quoted("cd '/wt/a b' && CLAUDE_CONFIG_DIR='/home/u/.claude-work' "
                       "CLAUDE_CODE_OAUTH_TOKEN=\"$(/usr/local/bin/quorlane token)\" "
                       "claude --resume 'sess'") +
                "}");

  // The inherited account: no folder, no token.
  RunService inherited(
      *store_, *store_, gate_,
      {.DataDir = data_.path().string(), .TokenCommand = TokenCommand("/usr/local/bin/quorlane")});
  // An empty ClaudeConfigDir drops both environment assignments, the token included, even though a
  // TokenCommand is configured.
  ASSERT_OK_AND_ASSIGN(auto plain, inherited.ResumeInfo(run));
  EXPECT_EQ(plain.ClaudeConfigDir, "");
  EXPECT_EQ(plain.Command, "cd '/wt/a b' && claude --resume 'sess'");

  // No session: nothing to resume.
  storetest::Exec(raw_, "UPDATE runs SET session_id='' WHERE id=?", run);
  // A run without a session is still a success with its other fields filled; the empty command is
  // the sign that there is nothing to resume.
  ASSERT_OK_AND_ASSIGN(auto none, svc_->ResumeInfo(run));
  EXPECT_EQ(none.SessionID, "");
  EXPECT_EQ(none.WorktreePath, "/wt/a b");
  EXPECT_EQ(none.Command, "");

  auto missing = svc_->ResumeInfo(run + 100);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message, "run not found");
  ASSERT_NE(missing.error().As<NotFoundError>(), nullptr);
}

// ---------------------------------------------------------------------------
// Cancellation.

TEST_F(RunServiceTest, CancelHeldRunLeavesItToTheWorker) {
  int64_t task = 0;
  int64_t run = runIn("running", &task);
  // Makes CancelTask answer true, as if a worker were on this task.
  gate_.held.insert(task);
  ASSERT_OK_AND_ASSIGN(auto out, svc_->CancelRun(run));
  EXPECT_EQ(out, CancelOutcome::Cancelling);
  EXPECT_EQ(CancelOutcomeText(out), "cancelling");
  EXPECT_EQ(gate_.cancelled, (std::vector<int64_t>{task}));
  // The service must write nothing here: the run's end belongs to the worker, and a second writer
  // could overwrite its outcome. Status, end time and task are therefore all checked as unchanged.
  EXPECT_EQ(col("status", run), "running");
  ASSERT_OK_AND_ASSIGN(auto r, store_->GetRun(run));
  EXPECT_EQ(r.EndedAt, "");
  ASSERT_OK_AND_ASSIGN(auto t, store_->GetTask(task));
  EXPECT_EQ(t.Status, "running");
}

TEST_F(RunServiceTest, CancelOrphanAbandonsItAndPausesTheTask) {
  // The three states that count as active. No task is held, so the gate answers false and the
  // service ends the run itself.
  for (const std::string status : {"starting", "running", "resuming"}) {
    int64_t task = 0;
    int64_t run = runIn(status, &task);
    // Gives the run a partial text, so that the empty ResultText below proves it was cleared and
    // not just never set.
    storetest::Exec(raw_, "UPDATE runs SET result_text='partial' WHERE id=?", run);
    ASSERT_OK_AND_ASSIGN(auto out, svc_->CancelRun(run));
    EXPECT_EQ(out, CancelOutcome::Cancelled) << status;
    EXPECT_EQ(CancelOutcomeText(out), "cancelled");
    // The gate's record grows over the loop, so the last entry belongs to this round.
    EXPECT_EQ(gate_.cancelled.back(), task);
    ASSERT_OK_AND_ASSIGN(auto r, store_->GetRun(run));
    EXPECT_EQ(r.Status, "abandoned") << status;
    EXPECT_EQ(r.Error, "cancelled by user");
    EXPECT_EQ(r.ResultText, "");
    // The values runIn stored: ending the run has to carry them over from the run it read, as the
    // finish would otherwise replace them.
    EXPECT_EQ(r.CostUSD, 1.25);
    EXPECT_EQ(r.NumTurns, 7);
    EXPECT_EQ(r.PRURL, "https://github.com/acme/widget/pull/3");
    EXPECT_EQ(r.EndedAt, storetest::kFixtureStamp);
    ASSERT_OK_AND_ASSIGN(auto t, store_->GetTask(task));
    EXPECT_EQ(t.Status, "paused") << status;
  }
}

// A run no worker holds whose end cannot be written is not cancelled, and
// says so: the user can try again. Its task's pause is only logged.
TEST_F(RunServiceTest, ACancelWhoseEndIsNotWrittenFails) {
  int64_t task = 0;
  int64_t run = runIn("running", &task);
  // RAISE(ABORT) makes SQLite undo the statement and report the given message, which stands in for
  // a failing disk on exactly this table.
  storetest::Exec(raw_,
                  "CREATE TRIGGER refuse_run_end BEFORE UPDATE ON runs "
                  "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  auto out = svc_->CancelRun(run);
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message.find("disk I/O error"), std::string::npos) << out.error().message;
  EXPECT_EQ(col("status", run), "running");
  ASSERT_OK_AND_ASSIGN(auto t, store_->GetTask(task));
  // The run is ended before the task is paused, so a failure in the first step must leave the task
  // running as well.
  EXPECT_EQ(t.Status, "running");

  // The first trigger has to go before the second try, or the run's end would fail again and the
  // pause would not be reached.
  storetest::Exec(raw_, "DROP TRIGGER refuse_run_end");
  storetest::Exec(raw_,
                  "CREATE TRIGGER refuse_pause BEFORE UPDATE ON tasks "
                  "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  // The same run can be cancelled again because the failed try left it "running". Now just the
  // pause fails, and the outcome is still Cancelled since the run has ended.
  ASSERT_OK_AND_ASSIGN(auto ended, svc_->CancelRun(run));
  EXPECT_EQ(ended, CancelOutcome::Cancelled);
  EXPECT_EQ(col("status", run), "abandoned");
}

TEST_F(RunServiceTest, CancelRefusals) {
  for (const std::string status :
       {"succeeded", "errored", "rate_limited", "timed_out", "abandoned"}) {
    int64_t task = 0;
    int64_t run = runIn(status, &task);
    auto out = svc_->CancelRun(run);
    ASSERT_FALSE(out) << status;
    EXPECT_EQ(out.error().kind, ErrorKind::Conflict);
    EXPECT_EQ(out.error().message, "run is not active");
    ASSERT_NE(out.error().As<ConflictError>(), nullptr);
    EXPECT_EQ(col("status", run), status);
    ASSERT_OK_AND_ASSIGN(auto t, store_->GetTask(task));
    EXPECT_EQ(t.Status, "running");
  }
  auto missing = svc_->CancelRun(4242);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message, "run not found");
  // Covers the five ended states and the unknown run together: the run is looked up and its state
  // checked before the gate is asked, so a refused cancel can't stop a newer run of the same task.
  EXPECT_TRUE(gate_.cancelled.empty());
}

// ---------------------------------------------------------------------------
// Lists.

TEST(RunListQueryTest, TaskIDStrictLimitLax) {
  struct Case {
    std::string taskID, limit;
    int64_t wantTask, wantLimit;
  };
  // A negative task id is passed on as it is and is later read as "every task" by ListRuns. The
  // limit forgives what it can't parse: "1.5", " 5" and the 20-digit number, which overflows
  // int64_t, give 50.
  const std::vector<Case> ok = {
      {"", "", 0, 50},
      {"7", "", 7, 50},
      {"-1", "", -1, 50},
      {"+3", "10", 3, 10},
      {"0", "0", 0, 50},
      {"", "-5", 0, 50},
      {"", "abc", 0, 50},
      {"", "10000", 0, 10000},
      {"", "1.5", 0, 50},
      {"", " 5", 0, 50},
      {"", "99999999999999999999", 0, 50},
  };
  for (const auto& c : ok) {
    ASSERT_OK_AND_ASSIGN(auto q, ParseRunListQuery(c.taskID, c.limit));
    EXPECT_EQ(q.TaskID, c.wantTask) << c.taskID << " " << c.limit;
    EXPECT_EQ(q.Limit, c.wantLimit) << c.taskID << " " << c.limit;
  }
  // The same kinds of text that a limit forgives are refused here: blanks are not trimmed, a
  // hexadecimal prefix is not read, a sign needs digits, and an overflow is an error rather than a
  // clamped value.
  for (const std::string bad : {"abc", "1.5", " 1", "1 ", "0x10", "99999999999999999999", "-"}) {
    auto q = ParseRunListQuery(bad, "10");
    ASSERT_FALSE(q) << bad;
    EXPECT_EQ(q.error().kind, ErrorKind::Validation);
    EXPECT_EQ(q.error().message, "invalid task_id");
    auto* d = q.error().As<ValidationError>();
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->Field, "task_id");
  }
}

TEST_F(RunServiceTest, ListRunsNewestFirst) {
  int64_t a = MustCreateTask("a");
  int64_t b = MustCreateTask("b");
  std::vector<int64_t> bRuns;
  for (int i = 0; i < 60; ++i) {
    MustCreateRun(a);
    // Runs of b are mixed in at i = 0, 20 and 40, which makes 63 runs in total. Inserting at the
    // front keeps bRuns newest first, the order expected of the list.
    if (i % 20 == 0) bRuns.insert(bRuns.begin(), MustCreateRun(b));
  }
  struct Case {
    int64_t task, limit;
    size_t want;
  };
  // 63 runs exceed the default of 50, so the first two cases show the default at work, and {0,
  // 100} shows that a larger limit returns them all.
  for (const auto& c : std::vector<Case>{{0, 0, 50}, {-1, -5, 50}, {0, 100, 63}, {a, 10, 10}}) {
    ASSERT_OK_AND_ASSIGN(auto runs, svc_->ListRuns(c.task, c.limit));
    EXPECT_EQ(runs.size(), c.want) << c.task << " " << c.limit;
    // Newest first is checked as strictly falling ids; starting at 1 leaves lists of no or one run
    // without a comparison.
    for (size_t i = 1; i < runs.size(); ++i) EXPECT_GT(runs[i - 1].ID, runs[i].ID);
    for (const auto& r : runs) {
      if (c.task > 0) {
        EXPECT_EQ(r.TaskID, c.task);
      }
    }
  }
  ASSERT_OK_AND_ASSIGN(auto only, svc_->ListRuns(b, 0));
  std::vector<int64_t> ids;
  for (const auto& r : only) ids.push_back(r.ID);
  EXPECT_EQ(ids, bRuns);
}

}  // namespace
}  // namespace quorlane::service
