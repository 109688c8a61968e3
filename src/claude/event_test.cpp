/*
 * Pins down how one line of agent output becomes an Event, and how the helpers behind that step
 * treat raw JSON text. Most tests feed literal lines to ParseLine and check both the decoded
 * fields and the raw slices kept in Message and ToolUseResult. The rest drive DecodeMessage,
 * SystemMessageText, repairText and contentText, which take up such raw values or mend the text.
 * Two kinds of trouble are kept apart: a wrong type in a field of the line itself fails the whole
 * line, while a bad message body or rate-limit value only leaves its own part empty. The tests
 * share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "claude/claude.hpp"
#include "claude/internal.hpp"
#include "support/testutil.hpp"

namespace quorlane::claude {
namespace {

// One line sets the fields together, so a key routed to the wrong field shows up as a mismatch.
// The keys "unknown" and "extra" hold nested values that have to be stepped over without
// disturbing their neighbours.
TEST(ParseLine, DecodesEveryField) {
  ASSERT_OK_AND_ASSIGN(
      Event ev,
      ParseLine(R"({"type":"result","subtype":"success","message":{"content":[]},)"
                R"("result":"done","duration_ms":1234,"num_turns":7,"total_cost_usd":0.25,)"
                R"("session_id":"s-1","model":"claude-x","is_error":true,"errors":["a","b"],)"
                R"("tool_use_result":{"k":1},"tool_result_meta":[{"id":"t1",)"
                R"("non_execution_kind":"user-rejected","extra":[1]}],"tool_name":"Bash",)"
                R"("tool_use_id":"toolu_1","decision_reason_type":"rule",)"
                R"("decision_reason":"no rm","unknown":{"deep":[1,{"x":null}]}})"));
  EXPECT_EQ(ev.Type, "result");
  EXPECT_EQ(ev.Subtype, "success");
  // Message holds the JSON text of the value, not a decoded form; the decoded form is checked
  // separately through DecodedMessage below.
  EXPECT_EQ(ev.Message, R"({"content":[]})");
  EXPECT_EQ(ev.Result, "done");
  EXPECT_EQ(ev.DurationMS, 1234);
  EXPECT_EQ(ev.NumTurns, 7);
  EXPECT_DOUBLE_EQ(ev.TotalCost, 0.25);
  EXPECT_EQ(ev.SessionID, "s-1");
  EXPECT_EQ(ev.Model, "claude-x");
  EXPECT_TRUE(ev.IsError);
  EXPECT_EQ(ev.Errors, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ev.ToolUseResult, R"({"k":1})");
  // The size is asserted, not merely expected, because the next lines index the list and a short
  // one would be read out of bounds.
  ASSERT_EQ(ev.ToolResultMeta.size(), 1u);
  EXPECT_EQ(ev.ToolResultMeta[0].ID, "t1");
  EXPECT_EQ(ev.ToolResultMeta[0].NonExecutionKind, "user-rejected");
  EXPECT_EQ(ev.ToolName, "Bash");
  EXPECT_EQ(ev.ToolUseID, "toolu_1");
  EXPECT_EQ(ev.DecisionReasonType, "rule");
  EXPECT_EQ(ev.DecisionReason, "no rm");
  // An empty content list still counts as a decoded message: the optional is set and holds zero
  // blocks, unlike a message that is missing or null.
  ASSERT_TRUE(ev.DecodedMessage.has_value());
  EXPECT_TRUE(ev.DecodedMessage->Content.empty());
}

// The invocation loop drops a line that ParseLine refuses, after handing it on raw, so each case
// here is a line that would give no session, result or denial. Integers are judged by how they are
// written: 1e3 is refused although its value is whole, and 9223372036854775808 is one more than a
// signed 64-bit integer can hold.
TEST(ParseLine, AFieldOfTheWrongTypeMakesTheLineUndecodable) {
  const char* lines[] = {
      R"({"session_id":123})",
      R"({"type":true})",
      R"({"subtype":{}})",
      R"({"model":["m"]})",
      R"({"result":1})",
      R"({"duration_ms":1.5})",
      R"({"duration_ms":"5"})",
      R"({"num_turns":1e3})",
      R"({"num_turns":9223372036854775808})",
      R"({"total_cost_usd":"0.1"})",
      R"({"is_error":"true"})",
      R"({"is_error":1})",
      R"({"errors":"x"})",
      R"({"errors":[1]})",
      R"({"errors":[["x"]]})",
      R"({"tool_result_meta":{}})",
      R"({"tool_result_meta":["x"]})",
      R"({"tool_result_meta":[{"id":5}]})",
      R"({"tool_result_meta":[{"non_execution_kind":false}]})",
      R"({"tool_name":1,"type":"system"})",
      R"({"decision_reason":[]})",
  };
  for (const char* line : lines) {
    auto ev = ParseLine(line);
    ASSERT_FALSE(ev.has_value()) << line;
    // The text is checked as well as the failure, so that a case which is merely malformed JSON
    // can't pass for a type error.
    EXPECT_NE(ev.error().message.find("wrong JSON type"), std::string::npos) << line;
  }
}

// The three cases put the marker in different places: as a key inside a wrong-typed value, in an
// object that is never closed, and in a good field followed by a bad one.
TEST(ParseLine, ErrorsNameNoValue) {
  // Outside text can hold a token: neither a wrong-typed value nor a syntax
  // error may show it.
  const char* lines[] = {
      R"({"session_id":{"sk-secret":1}})",
      R"({"session_id":"sk-secret")",
      R"({"type":"sk-secret","errors":"sk-secret"})",
  };
  for (const char* line : lines) {
    auto ev = ParseLine(line);
    ASSERT_FALSE(ev.has_value()) << line;
    EXPECT_EQ(ev.error().message.find("sk-secret"), std::string::npos) << ev.error().message;
  }
}

// A null field keeps its default, yet a null inside a list still takes up a slot: [null,"b"] gives
// two errors, the first empty, and the null in tool_result_meta gives a default entry, so later
// entries keep their index.
TEST(ParseLine, NullCountsAsAbsent) {
  ASSERT_OK_AND_ASSIGN(
      Event ev, ParseLine(R"({"type":null,"message":null,"duration_ms":null,"total_cost_usd":null,)"
                          R"("is_error":null,"errors":[null,"b"],"tool_use_result":null,)"
                          R"("tool_result_meta":[null,{"id":null}],"session_id":null})"));
  EXPECT_EQ(ev.Type, "");
  EXPECT_EQ(ev.Message, "");
  EXPECT_FALSE(ev.DecodedMessage.has_value());
  EXPECT_EQ(ev.DurationMS, 0);
  EXPECT_EQ(ev.TotalCost, 0);
  EXPECT_FALSE(ev.IsError);
  EXPECT_EQ(ev.Errors, (std::vector<std::string>{"", "b"}));
  EXPECT_EQ(ev.ToolUseResult, "");
  ASSERT_EQ(ev.ToolResultMeta.size(), 2u);
  EXPECT_EQ(ev.ToolResultMeta[1].ID, "");

  // A bare null is the one value other than an object that is accepted. It gives a default Event,
  // whose empty Type leaves the idle count of the invocation loop alone.
  ASSERT_OK_AND_ASSIGN(Event empty, ParseLine("null"));
  EXPECT_EQ(empty.Type, "");
}

TEST(ParseLine, KeepsRawValuesAsTheyStandInTheLine) {
  struct Case {
    std::string line;
    std::string message;
    std::string toolUseResult;
  } cases[] = {
      {R"({"message" :  { "content" : [ ] , "x":"\u0041\n" } ,"type":"user"})",
       R"({ "content" : [ ] , "x":"\u0041\n" })", ""},
      {R"({"message":"Denied \"x\"","tool_use_result":"a\\b"})", R"("Denied \"x\"")", R"("a\\b")"},
      // A number is read with one byte of look-ahead, or none at the end.
      {R"({"tool_use_result":-12.5e+3})", "", "-12.5e+3"},
      {R"({"tool_use_result":0 , "message":7})", "7", "0"},
      {R"({"tool_use_result":[1,[2,{"a":[]}]],"duration_ms":5})", "", R"([1,[2,{"a":[]}]])"},
      {R"({"tool_use_result":true,"message":false})", "false", "true"},
      // An escaped key is the same key; a repeated key keeps its last value.
      {R"({"\u006dessage":{"a":1},"tool_use_result":1,"tool_use_result":{"b":2}})", R"({"a":1})",
       R"({"b":2})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_OK_AND_ASSIGN(Event ev, ParseLine(c.line));
    EXPECT_EQ(ev.Message, c.message);
    EXPECT_EQ(ev.ToolUseResult, c.toolUseResult);
  }
}

// Block fields are decoded, but input and a tool result's content stay raw, since their shape
// varies: here an object, a list and the number 42. The unread "usage" object is skipped.
TEST(ParseLine, DecodesTheMessageOnTheSide) {
  ASSERT_OK_AND_ASSIGN(
      Event ev,
      ParseLine(
          R"({"type":"assistant","message":{"id":"m","content":[)"
          R"({"type":"text","text":"hi"},null,)"
          R"({"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"ls -l"}},)"
          R"({"type":"tool_result","tool_use_id":"tu1","is_error":true,"content":[{"type":"text","text":"x"}]},)"
          R"({"type":"tool_result","content":42}],"usage":{"in":[1,2]}}})"));
  ASSERT_TRUE(ev.DecodedMessage.has_value());
  const auto& c = ev.DecodedMessage->Content;
  ASSERT_EQ(c.size(), 5u);
  EXPECT_EQ(c[0].Type, "text");
  EXPECT_EQ(c[0].Text, "hi");
  // The null block became a default one instead of being dropped, which is why the tool call after
  // it is still at index 2.
  EXPECT_EQ(c[1].Type, "");
  EXPECT_EQ(c[2].ID, "tu1");
  EXPECT_EQ(c[2].Name, "Bash");
  EXPECT_EQ(c[2].Input, R"({"command":"ls -l"})");
  EXPECT_EQ(c[3].ToolUseID, "tu1");
  EXPECT_TRUE(c[3].IsError);
  EXPECT_EQ(c[3].Content, R"([{"type":"text","text":"x"}])");
  EXPECT_EQ(c[4].Content, "42");
}

// A body of an unexpected shape must not cost the line its other fields, so ParseLine succeeds and
// only DecodedMessage stays empty. In the case with two messages the first would decode, but the
// string after it wins and clears that result.
TEST(ParseLine, AMessageThatDoesNotDecodeLeavesTheEventIntact) {
  const char* lines[] = {
      R"({"type":"user","message":{"content":"plain text"}})",
      R"({"type":"user","message":{"content":{"type":"text"}}})",
      R"({"type":"user","message":{"content":[{"type":"text","text":5}]}})",
      R"({"type":"user","message":{"content":[{"is_error":"yes"}]}})",
      R"({"type":"user","message":{"content":["text"]}})",
      R"({"type":"user","message":{"content":[[]]}})",
      R"({"type":"system","message":"a text"})",
      R"({"type":"user","message":[{"content":[]}]})",
      R"({"type":"user","message":{"content":[]},"message":"later"})",
      R"({"type":"user"})",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    ASSERT_OK_AND_ASSIGN(Event ev, ParseLine(line));
    EXPECT_FALSE(ev.Type.empty());
    EXPECT_FALSE(ev.DecodedMessage.has_value());
  }
  // The last of two messages decides.
  ASSERT_OK_AND_ASSIGN(Event ev,
                       ParseLine(R"({"message":{"content":5},"message":{"content":[]}})"));
  // The same rule the other way round: content 5 does not decode, but the later message does, so
  // the earlier failure must not stick.
  EXPECT_TRUE(ev.DecodedMessage.has_value());
}

TEST(ParseLine, ReadsInvalidTextAsReplacementCharacters) {
  // Some literals are split after a hex escape because C++ lets such an escape take every hex
  // digit that follows: joined up, \xFF and b would read as the single escape \xFFb.
  struct Case {
    std::string line;
    std::string result;
  } cases[] = {
      {"{\"result\":\"a\xFF"
       "b\"}",
       "a\xEF\xBF\xBD"
       "b"},
      {"{\"result\":\"\xE2\x82\"}", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
      {"{\"result\":\"\xC0\xAF\"}", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {R"({"result":"\ud800"})", "\xEF\xBF\xBD"},
      {R"({"result":"x\udc00y"})", "x\xEF\xBF\xBDy"},
      {R"({"result":"\ud800\u0041"})",
       "\xEF\xBF\xBD"
       "A"},
      {R"({"result":"\ud800\ud800\udc00"})", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"({"result":"\ud83d\ude00"})", "\xF0\x9F\x98\x80"},
      {R"({"result":"\\ud800"})", "\\ud800"},  // an escaped backslash, no escape
      {"{\"result\":\"caf\xC3\xA9\"}", "caf\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_OK_AND_ASSIGN(Event ev, ParseLine(c.line));
    EXPECT_EQ(ev.Result, c.result);
  }
  // Raw values hold the repaired bytes, so they decode again.
  ASSERT_OK_AND_ASSIGN(
      Event ev, ParseLine("{\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"\xFF\"}]}}"));
  EXPECT_EQ(ev.Message, "{\"content\":[{\"type\":\"text\",\"text\":\"\xEF\xBF\xBD\"}]}");
  // Decoding Message a second time shows that the raw slice comes from the repaired text; a slice
  // of the incoming bytes would still hold FF.
  ASSERT_OK_AND_ASSIGN(AssistantMessage again, DecodeMessage(ev.Message));
  EXPECT_EQ(again.Content.at(0).Text, "\xEF\xBF\xBD");
}

// Covers empty and blank input, trailing text, a second object, other top-level values and
// near-JSON such as single quotes or a trailing comma.
TEST(ParseLine, RefusesWhatIsNotOneJsonObject) {
  const char* lines[] = {
      "",
      "   ",
      "not json",
      "{",
      R"({"type":"x"} x)",
      R"({"type":"x"}{})",
      "[1]",
      R"("a string")",
      "42",
      "true",
      R"({"type":"x",})",
      R"({'type':'x'})",
      "{\"result\":\"a\tb\"}",  // a raw control character inside a text
  };
  for (const char* line : lines) EXPECT_FALSE(ParseLine(line).has_value()) << line;

  auto bad = ParseLine(R"({"type":"x" "y"})");
  ASSERT_FALSE(bad.has_value());
  // The position counts from one and names the last byte read when the parse failed: the closing
  // quote of "y" is the fifteenth byte.
  EXPECT_EQ(bad.error().message, "invalid JSON at byte 15");
  // Blanks around the object, a carriage return among them, are fine.
  EXPECT_OK(ParseLine(" {\"type\":\"x\"} \r"));
}

// Unlike the fields above, these keys tolerate wrong types, so an "error" that is an object or a
// number leaves Error empty and the line still counts.
TEST(ParseLine, ReadsTheRateLimitKeysLeniently) {
  ASSERT_OK_AND_ASSIGN(
      Event ev,
      ParseLine(
          R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected",)"
          R"("resetsAt":1767225600,"rateLimitType":"five_hour","overage":{"x":1}},"error":"e"})"));
  ASSERT_TRUE(ev.RateLimit.has_value());
  EXPECT_EQ(ev.RateLimit->Status, "rejected");
  EXPECT_EQ(ev.RateLimit->ResetsAt, 1767225600);
  EXPECT_EQ(ev.RateLimit->RateLimitType, "five_hour");
  EXPECT_EQ(ev.Error, "e");

  ASSERT_OK_AND_ASSIGN(Event frac, ParseLine(R"({"rate_limit_info":{"resetsAt":1767225600.9}})"));
  // A fractional time is cut, not rounded: .9 does not move it to the next second.
  EXPECT_EQ(frac.RateLimit->ResetsAt, 1767225600);

  // Wrong types there are ignored, never fatal to the line.
  const char* lenient[] = {
      R"({"type":"assistant","error":{"code":5},"rate_limit_info":"soon"})",
      R"({"type":"assistant","error":7,"rate_limit_info":[1,2]})",
      R"({"type":"assistant","rate_limit_info":{"status":1,"resetsAt":"later","rateLimitType":[]}})",
  };
  for (const char* line : lenient) {
    SCOPED_TRACE(line);
    ASSERT_OK_AND_ASSIGN(Event e, ParseLine(line));
    EXPECT_EQ(e.Type, "assistant");
    EXPECT_EQ(e.Error, "");
    // Either outcome is accepted for a malformed rate_limit_info, no value at all or one with
    // default fields; what matters is that no wrong-typed value gets through.
    if (e.RateLimit) {
      EXPECT_EQ(e.RateLimit->Status, "");
      EXPECT_EQ(e.RateLimit->ResetsAt, 0);
      EXPECT_EQ(e.RateLimit->RateLimitType, "");
    }
  }
}

// With 100000 nested lists, a parser that recursed once per bracket could exhaust the stack. The
// value is used twice, once under a key that is skipped and once under one kept raw, so both paths
// are covered.
TEST(ParseLine, SkipsDeepValuesItDoesNotRead) {
  std::string deep(100000, '[');
  deep += std::string(100000, ']');
  ASSERT_OK_AND_ASSIGN(Event ev, ParseLine(R"({"other":)" + deep + R"(,"tool_use_result":)" + deep +
                                           R"(,"type":"user"})"));
  EXPECT_EQ(ev.Type, "user");
  EXPECT_EQ(ev.ToolUseResult, deep);
}

TEST(DecodeMessage, DecodesAnObjectAlone) {
  ASSERT_OK_AND_ASSIGN(AssistantMessage m,
                       DecodeMessage(R"({"content":[{"type":"tool_use","input":[1, 2]}]})"));
  ASSERT_EQ(m.Content.size(), 1u);
  EXPECT_EQ(m.Content[0].Input, "[1, 2]");
  // Null decodes to a message without blocks here, whereas a null message within a line leaves
  // DecodedMessage unset.
  ASSERT_OK_AND_ASSIGN(AssistantMessage none, DecodeMessage("null"));
  EXPECT_TRUE(none.Content.empty());
  for (const char* raw : {"", R"("text")", "[]", R"({"content":"x"})",
                          R"({"content":[{"name":1}]})", R"({"content":[1]})", "{"}) {
    EXPECT_FALSE(DecodeMessage(raw).has_value()) << raw;
  }
}

TEST(SystemMessageText, OnlyAJsonString) {
  struct Case {
    const char* line;
    const char* want;
  } cases[] = {
      {R"({"message":"Denied \u0022rm\u0022\n"})", "Denied \"rm\"\n"},
      {R"({"message":{"content":[]}})", ""},
      {R"({"message":5})", ""},
      {R"({"type":"system"})", ""},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(Event ev, ParseLine(c.line));
    EXPECT_EQ(SystemMessageText(ev), c.want) << c.line;
  }
}

TEST(RepairText, ReplacesOnlyWhatNlohmannRefuses) {
  struct Case {
    std::string in;
    bool repaired;
    std::string out;
  } cases[] = {
      {"plain \\n \\u0041 caf\xC3\xA9", false, ""},
      {"\\ud83d\\ude00", false, ""},
      {"a\xFF", true, "a\xEF\xBF\xBD"},
      {"\xFF\xFE", true, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\\uDBFF!", true, "\\ufffd!"},
      {"\\udfff\\ud800", true, "\\ufffd\\ufffd"},
      {"\\\\ud800", false, ""},
      {"\\ud800\\", true, "\\ufffd\\"},
      {"\\ud8", false, ""},  // not an escape the parser will take anyway
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The marker proves that out is left alone when nothing needs repair, so a caller has to go by
    // the returned flag and keep using its input on false.
    std::string out = "untouched";
    EXPECT_EQ(internal::repairText(c.in, out), c.repaired);
    EXPECT_EQ(out, c.repaired ? c.out : "untouched");
  }
}

// Blocks count by their text, whatever their type: the "other" block adds "b". One with no text or
// an empty one adds no separator either, so the image between "a" and "b" leaves no blank line. A
// plain string keeps its outer blanks, and input of any other shape gives an empty text, not an
// error.
TEST(ContentText, StringsAndListsOfBlocks) {
  struct Case {
    const char* raw;
    const char* want;
  } cases[] = {
      {"", ""},
      {R"("  just text ")", "  just text "},
      {R"([{"type":"text","text":"a"},{"type":"image"},{"type":"other","text":"b"}])", "a\nb"},
      {R"([{"text":""},{"text":"only"}])", "only"},
      {"[]", ""},
      {R"([{"text":5}])", ""},
      {R"(["a"])", ""},
      {R"({"text":"a"})", ""},
      {"42", ""},
      {"null", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::contentText(c.raw), c.want) << c.raw;
}

}  // namespace
}  // namespace quorlane::claude
