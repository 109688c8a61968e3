/*
 * Checks how refused and interrupted tool calls are recognised in stream-json lines, how the tail
 * of a run log is judged, and how the resume command is put together. Most tests are tables of raw
 * JSON lines with the expected answer, passed through the line overloads, so ParseLine and the
 * decoding of the message are exercised along with the rule itself. Small helpers build the
 * tool-result lines, and the log tests combine such lines into a file in a temporary folder. The
 * internal helpers for ids, kinds and phrases are tested directly as well.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "claude/claude.hpp"
#include "claude/internal.hpp"
#include "support/testutil.hpp"

namespace quorlane::claude {
namespace {

// A user event answering tool call tu1 with one tool_result block.
std::string toolResult(const std::string& content, bool isError, const std::string& extra = "") {
  // content is raw JSON, so a text must bring its own quotes. extra is added after the message
  // object, inside the event, and must therefore start with a comma.
  return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu1",)"
         R"("is_error":)" +
         std::string(isError ? "true" : "false") + R"(,"content":)" + content + "}]}" + extra + "}";
}

// Gives a fragment for toolResult's extra parameter, with its leading comma. An empty kind or id
// is written as an empty JSON string, so the key is present but says nothing.
std::string meta(const std::string& kind, const std::string& id = "m1") {
  return R"(,"tool_result_meta":[{"id":")" + id + R"(","non_execution_kind":")" + kind + R"("}])";
}

// Begins with one of the refusal phrases, so an error result holding it is a denial without any
// meta entry. It needs no JSON escaping, which lets the tests put it between plain quotes.
const std::string kRefusal =
    "The user doesn't want to proceed with this tool use. The tool use was rejected.";

// Covers the three sources of a denial: the phrase in an error block, the kind in a meta entry,
// and the words in tool_use_result. Where the phrase is present its own trimmed text is expected,
// otherwise the default message. In the last case the content is a string, so the message does not
// decode, yet the meta entry alone still marks the refusal.
TEST(DenialFromEvent, RefusalsTheAgentReports) {
  struct Case {
    const char* name;
    std::string line;
    std::string want;
  } cases[] = {
      {"error result with the phrase",
       toolResult(R"("  THE USER doesn't want to proceed with this tool use. Stop.  ")", true),
       "THE USER doesn't want to proceed with this tool use. Stop."},
      {"the phrase alone is enough",
       toolResult(
           R"([{"type":"text","text":"\nthe user doesn't want to take this action right now"}])",
           true),
       "the user doesn't want to take this action right now"},
      {"not an error result", toolResult("\"" + kRefusal + "\"", false), ""},
      {"rejected kind", toolResult(R"("ok")", false, meta("automode-blocked")),
       std::string(kDefaultDenialMessage)},
      {"rejected kind and the phrase",
       toolResult("\"" + kRefusal + "\"", true, meta("user-rejected")), kRefusal},
      {"unlisted deny kind", toolResult(R"("ok")", false, meta("policy-deny")),
       std::string(kDefaultDenialMessage)},
      {"interrupted kind", toolResult(R"("ok")", false, meta("interrupted")), ""},
      {"cancelled kind", toolResult(R"("ok")", false, meta("cancelled")), ""},
      {"result text without meta",
       toolResult(R"("x")", true, R"(,"tool_use_result":"Error: User Rejected Tool Use")"),
       std::string(kDefaultDenialMessage)},
      {"denied in a result object",
       toolResult(R"("x")", false, R"(,"tool_use_result":{"error":"denied tool use"})"),
       std::string(kDefaultDenialMessage)},
      // Meta entries speak for themselves: the result's text counts only without them.
      {"result text beside a meta entry",
       toolResult(R"("x")", false,
                  meta("interrupted") + R"(,"tool_use_result":"rejected tool use")"),
       ""},
      {"ordinary result",
       toolResult(R"("file written")", false, R"(,"tool_use_result":{"stdout":"ok"})"), ""},
      {"second error block",
       R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":true,"content":"boom"},{"type":"tool_result","is_error":true,"content":")" +
           kRefusal + R"("}]}})",
       kRefusal},
      {"an assistant event",
       R"({"type":"assistant","message":{"content":[{"type":"tool_result","is_error":true,"content":")" +
           kRefusal + R"("}]}})",
       ""},
      {"undecodable message",
       R"({"type":"user","message":{"content":"x"},"tool_result_meta":[{"non_execution_kind":"rule-denied"}]})",
       std::string(kDefaultDenialMessage)},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, as the JSON lines are long and look alike.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DenialFromEvent(c.line), c.want);
  }
}

// Shows what fills the parenthesis: the reason replaces its type when both are given, and a tool
// name or a reason may stand alone. A blank message, a missing one and one that is an object all
// read as the default text. In the last line a numeric tool_name makes the whole line undecodable,
// so the answer is empty rather than the default.
TEST(PermissionDeniedFromEvent, MessageAndDetail) {
  struct Case {
    std::string line;
    std::string want;
  } cases[] = {
      {R"({"type":"system","subtype":"permission_denied","message":"Denied","tool_name":"Bash","decision_reason_type":"rule"})",
       "Denied (Bash: rule)"},
      {R"({"type":"system","subtype":"permission_denied","message":" Denied\n","tool_name":"Bash","decision_reason_type":"rule","decision_reason":"  rm is blocked "})",
       "Denied (Bash: rm is blocked)"},
      {R"({"type":"system","subtype":"permission_denied"})", std::string(kDefaultDenialMessage)},
      {R"({"type":"system","subtype":"permission_denied","message":"  ","tool_name":"Edit"})",
       std::string(kDefaultDenialMessage) + " (Edit)"},
      {R"({"type":"system","subtype":"permission_denied","message":{"text":"x"},"decision_reason":"r"})",
       std::string(kDefaultDenialMessage) + " (r)"},
      {R"({"type":"system","subtype":"init","message":"Denied"})", ""},
      {R"({"type":"user","subtype":"permission_denied","message":"Denied"})", ""},
      {R"({"type":"system","subtype":"permission_denied","tool_name":7})", ""},  // undecodable
  };
  for (const auto& c : cases) EXPECT_EQ(PermissionDeniedFromEvent(c.line), c.want) << c.line;
}

// A permission event gives its own tool_use_id, tu9, although it also carries a meta id. A user
// event gives the meta id first, then the block's tu1, and an empty id when neither exists; the
// denial is reported all the same.
TEST(DenialFrom, TakesTheIdOfTheFormItFound) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<Denial> want;
  } cases[] = {
      {"permission event",
       R"({"type":"system","subtype":"permission_denied","message":"Denied","tool_use_id":"tu9","tool_result_meta":[{"id":"m1"}]})",
       Denial{"Denied", "tu9"}},
      {"meta id first", toolResult("\"" + kRefusal + "\"", true, meta("", "m1")),
       Denial{kRefusal, "m1"}},
      {"then the block's id", toolResult("\"" + kRefusal + "\"", true, meta("user-rejected", "")),
       Denial{kRefusal, "tu1"}},
      {"no id at all",
       R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":true,"content":")" +
           kRefusal + R"("}]}})",
       Denial{kRefusal, ""}},
      {"nothing refused", toolResult(R"("ok")", false), std::nullopt},
      {"not JSON", "denied tool use", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DenialFrom(c.line);
    // Must be the fatal form: with only one side present, the comparisons below would read an
    // empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    // Both are empty here, as the check above passed, so there is nothing more to compare.
    if (!got) continue;
    EXPECT_EQ(got->Message, c.want->Message);
    EXPECT_EQ(got->ToolUseID, c.want->ToolUseID);
  }
}

// The lines carry no type, since the function does not look at it. In the second case the empty
// meta id is passed over, the tool_use block's id does not count, the first tool_result has none,
// and b2 is found. The last case shows that a tool_use_id on a text block is ignored.
TEST(DeniedToolUseID, MetaThenFirstResultBlockWithAnId) {
  struct Case {
    std::string line;
    const char* want;
  } cases[] = {
      {R"({"tool_result_meta":[{"id":""},{"id":"m2"}],"message":{"content":[{"type":"tool_result","tool_use_id":"b1"}]}})",
       "m2"},
      {R"({"tool_result_meta":[{"id":""}],"message":{"content":[{"type":"tool_use","id":"x"},{"type":"tool_result"},{"type":"tool_result","tool_use_id":"b2"}]}})",
       "b2"},
      {R"({"message":{"content":[{"type":"text","tool_use_id":"t"}]}})", ""},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(Event ev, ParseLine(c.line));
    EXPECT_EQ(internal::deniedToolUseID(ev), c.want) << c.line;
  }
}

// The cases follow the order of the checks: listed refusals, listed non-refusals, then the words.
// "deny-interrupted" equals no entry of either list and is refused for its "deny"; "timeout" and
// the empty kind match nothing and are not.
TEST(IsRejectedKind, ListedThenNotRejectedThenWords) {
  struct Case {
    const char* kind;
    bool want;
  } cases[] = {
      {"user-rejected", true},
      {" Permission-Rule ", true},
      {"automode-blocked", true},
      {"automode-unavailable", true},
      {"AUTOMODE-PARSING-ERROR", true},
      {"interrupted", false},
      {"Cancelled", false},
      {"canceled", false},
      {"policy-deny", true},
      {"hook-denied", true},
      {"rejected", true},
      {"deny-interrupted", true},
      {"", false},
      {"timeout", false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::isRejectedKind(c.kind), c.want) << c.kind;
}

TEST(HasDenialPrefix, EitherPhraseAfterBlanksInAnyCase) {
  EXPECT_TRUE(internal::hasDenialPrefix("  The user doesn't want to proceed with this tool use"));
  EXPECT_TRUE(internal::hasDenialPrefix("THE USER DOESN'T WANT TO TAKE THIS ACTION RIGHT NOW."));
  // The typographic apostrophe U+2019 differs from the ASCII one in the phrase, and only ASCII
  // letters are folded.
  EXPECT_FALSE(
      internal::hasDenialPrefix("The user doesn\u2019t want to proceed with this tool use"));
  // The phrase has to open the text; a quotation further in does not count.
  EXPECT_FALSE(
      internal::hasDenialPrefix("Note: the user doesn't want to proceed with this tool use"));
  // A text shorter than both phrases cannot match, even though it begins like them.
  EXPECT_FALSE(internal::hasDenialPrefix("the user doesn't want to"));
}

// The marker must open a text block of a user event, and the whole trimmed block comes back, with
// " stop" in the second case. Content given as a plain string does not decode as a list of blocks,
// so it yields nothing. "for a while" fails because the closing bracket belongs to the marker.
TEST(InterruptFromEvent, FirstTextBlockWithAMarker) {
  struct Case {
    std::string line;
    const char* want;
  } cases[] = {
      {R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})",
       "[Request interrupted by user for tool use]"},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"go on"},{"type":"text","text":"  [REQUEST interrupted by user] stop\n"}]}})",
       "[REQUEST interrupted by user] stop"},
      {R"({"type":"user","message":{"content":"[Request interrupted by user]"}})", ""},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","content":"[Request interrupted by user]"}]}})",
       ""},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"[Request interrupted by user]"}]}})",
       ""},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"I saw [Request interrupted by user]"}]}})",
       ""},
      {R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user for a while]"}]}})",
       ""},
  };
  for (const auto& c : cases) EXPECT_EQ(InterruptFromEvent(c.line), c.want) << c.line;
}

// Each block type counts only on its own event type, so a tool_result on an assistant event and a
// tool_use on a user event give false for both tests. With "is_error":"no" the field has the wrong
// type, the message does not decode, and the tool_result in it is not seen.
TEST(ToolEvents, ResultsOnUserEventsUsesOnAssistantEvents) {
  struct Case {
    std::string line;
    bool result;
    bool use;
  } cases[] = {
      {toolResult(R"("ok")", false), true, false},
      {R"({"type":"assistant","message":{"content":[{"type":"text","text":"x"},{"type":"tool_use","id":"a"}]}})",
       false, true},
      {R"({"type":"assistant","message":{"content":[{"type":"tool_result"}]}})", false, false},
      {R"({"type":"user","message":{"content":[{"type":"tool_use"}]}})", false, false},
      {R"({"type":"assistant"})", false, false},
      {R"({"type":"assistant","message":{"content":"tool_use"}})", false, false},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":"no"}]}})", false,
       false},
      {"not json", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsToolResultEvent(c.line), c.result) << c.line;
    EXPECT_EQ(IsToolUseEvent(c.line), c.use) << c.line;
  }
}

class LogEndedInterruptedTest : public ::testing::Test {
 protected:
  // Ends each entry with a line feed and returns the path to read. The path is the same on every
  // call, so a test has one log at a time and a new one takes the place of the last.
  std::string write(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    testutil::WriteFile(dir_.File("run-1.jsonl"), text);
    return dir_.File("run-1.jsonl");
  }

  // The building blocks of the logs: denial_ sets the message, interrupt_ sets it only when it is
  // empty, toolOk_ clears it, and text_ leaves it alone.
  const std::string denial_ = toolResult("\"" + kRefusal + "\"", true);
  const std::string interrupt_ =
      R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user for tool use]"}]}})";
  const std::string toolOk_ = toolResult(R"("done")", false);
  const std::string text_ =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":"working"}]}})";
  testutil::TempDir dir_;
};

// The outcome depends on order. A denial keeps its text on either side of an interruption, and a
// later ordinary result wipes it, after which an interruption can set the message anew.
TEST_F(LogEndedInterruptedTest, TheLastLinesDecide) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    bool interrupted;
    std::string message;
  } cases[] = {
      {"denial then interruption", {text_, denial_ + "\r", "", interrupt_}, true, kRefusal},
      {"interruption then denial", {interrupt_, denial_}, true, kRefusal},
      {"interruption alone",
       {text_, interrupt_, text_},
       true,
       "[Request interrupted by user for tool use]"},
      {"denial then a tool result", {denial_, toolOk_}, false, ""},
      {"tool result then interruption",
       {denial_, toolOk_, interrupt_},
       true,
       "[Request interrupted by user for tool use]"},
      {"lines that are not events", {denial_, "garbage", "{\"type\":5}"}, true, kRefusal},
      {"nothing", {}, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogEnd end = LogEndedInterrupted(write(c.lines));
    EXPECT_EQ(end.Interrupted, c.interrupted);
    EXPECT_EQ(end.Message, c.message);
  }
}

TEST_F(LogEndedInterruptedTest, LooksAtTheLastFortyNonEmptyLines) {
  std::vector<std::string> lines = {denial_};
  // One denial and 39 text lines make exactly 40 that count. The 39 blank lines between them would
  // push the denial out if they were counted too.
  for (int i = 0; i < 39; ++i) {
    lines.push_back(text_);
    lines.push_back("   ");  // blank lines do not count
  }
  EXPECT_TRUE(LogEndedInterrupted(write(lines)).Interrupted);
  // The 41st non-empty line drops the denial from the tail, which leaves only text lines and so no
  // interruption.
  lines.push_back(text_);
  EXPECT_FALSE(LogEndedInterrupted(write(lines)).Interrupted);
}

TEST_F(LogEndedInterruptedTest, SkipsAnOverlongLineAndReadsOn) {
  // Just over 5 MiB, beyond the 4 MiB limit for a line, and spread over many read chunks.
  const std::string longLine = R"({"type":"assistant","x":")" + std::string(5 << 20, 'a') + "\"}";
  LogEnd end = LogEndedInterrupted(write({denial_, longLine}));
  EXPECT_TRUE(end.Interrupted);
  EXPECT_EQ(end.Message, kRefusal);
  // The result after the skipped line clears the denial, which proves that reading resumed at the
  // right place.
  EXPECT_FALSE(LogEndedInterrupted(write({denial_, longLine, toolOk_})).Interrupted);
  // Up to 4 MiB a line still counts.
  const std::string bigResult = toolResult("\"" + std::string(3 << 20, 'b') + "\"", false);
  // 3 MiB is more than the buffer's reserved 1 MiB but within the limit. The line must therefore
  // be read whole and, as an ordinary result, clear the denial.
  EXPECT_FALSE(LogEndedInterrupted(write({denial_, bigResult})).Interrupted);
}

TEST_F(LogEndedInterruptedTest, MissingOrUnreadableFile) {
  LogEnd missing = LogEndedInterrupted(dir_.File("none.jsonl"));
  EXPECT_FALSE(missing.Interrupted);
  EXPECT_EQ(missing.Message, "");
  // A folder can be opened but not read, so this reaches the read error, whereas the missing file
  // above already fails to open.
  EXPECT_FALSE(LogEndedInterrupted(dir_.path().string()).Interrupted);  // a folder
}

// The targets list the session, working folder, configuration folder and token command in that
// order. A token command without a configuration folder is left out, and without a session id the
// line is empty whatever else is set. A single quote inside a value closes the quoting, adds an
// escaped quote and opens it again, as in 'it'\''s'.
TEST(ResumeCommand, BuildsTheShellLine) {
  struct Case {
    ResumeTarget target;
    const char* want;
  } cases[] = {
      {{"s1", "", "", ""}, "claude --resume 's1'"},
      {{"s1", "/work/tree", "/accounts/two", ""},
       "cd '/work/tree' && CLAUDE_CONFIG_DIR='/accounts/two' claude --resume 's1'"},
      {{"s1", "", "/accounts/two", "/usr/bin/quorlane token"},
       "CLAUDE_CONFIG_DIR='/accounts/two' CLAUDE_CODE_OAUTH_TOKEN=\"$(/usr/bin/quorlane token)\" "
       "claude --resume 's1'"},
      {{"s1", "", "", "/usr/bin/quorlane token"}, "claude --resume 's1'"},
      {{"", "/work/tree", "/accounts/two", "q token"}, ""},
      {{"it's", "/work/Bob's tree", "", ""},
       "cd '/work/Bob'\\''s tree' && claude --resume 'it'\\''s'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ResumeCommand(c.target), c.want);
}

}  // namespace
}  // namespace quorlane::claude
