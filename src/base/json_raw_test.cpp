/*
 * Runs two tables of cases against the raw JSON functions, comparing exact text because spelling
 * is what they must preserve. The ScanMembers table pairs a text with its members or with none;
 * the SetMembers table pairs a document, a path and values with the resulting document or an error
 * message. Each loop names its row through SCOPED_TRACE, and a failed ASSERT ends that test,
 * leaving its later rows unrun.
 */
#include "base/json_raw.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/testutil.hpp"

namespace quorlane::base::json {
namespace {

// Members as key, key literal and value text.
struct Want {
  std::string key;
  std::string literal;
  std::string value;
};

// The expected members stand in byte order of their decoded keys, not in document order, because
// the result is a map: n, z, e in the text come back as e, n, z. The empty key sorts first, and
// its literal of two quotes is the shortest that decodes.
TEST(ScanMembers, GivesEachMemberAsWritten) {
  // The cut rows stop the scan at different tokens. After {"a": the value is empty and the scan
  // stands at the end, where neither a comma nor a brace follows; after {"a":1, no quote opens
  // another key. Both give none, not the members read so far.
  struct Case {
    std::string_view name;
    std::string_view text;
    // An empty list and none differ: {} is an object without members, while [1] is no object at
    // all.
    std::optional<std::vector<Want>> want;  // none: no object
  } cases[] = {
      {"empty object", "{}", std::vector<Want>{}},
      {"empty object with white space", " \t\r\n{ \n }", std::vector<Want>{}},
      {"byte order mark", "\xEF\xBB\xBF {\"a\":1}", std::vector<Want>{{"a", R"("a")", "1"}}},
      {"scalars as written",
       R"({"n":1.0,"z":-0,"e":1e2,"big":123456789012345678901234567890,"t":true,"f":false,"u":null})",
       std::vector<Want>{{"big", R"("big")", "123456789012345678901234567890"},
                         {"e", R"("e")", "1e2"},
                         {"f", R"("f")", "false"},
                         {"n", R"("n")", "1.0"},
                         {"t", R"("t")", "true"},
                         {"u", R"("u")", "null"},
                         {"z", R"("z")", "-0"}}},
      {"nested values whole", R"({"a":{"b":[1,{"c":[]}],"d":{}},"e":[[],[{}]],"f":2})",
       std::vector<Want>{{"a", R"("a")", R"({"b":[1,{"c":[]}],"d":{}})"},
                         {"e", R"("e")", "[[],[{}]]"},
                         {"f", R"("f")", "2"}}},
      {"strings holding braces, quotes and escapes",
       R"({"s":"}{][,:\"","t":"x\\","u":{"v":"]}\\\"}"},"w":"\u00e9\/"})",
       std::vector<Want>{{"s", R"("s")", R"("}{][,:\"")"},
                         {"t", R"("t")", R"("x\\")"},
                         {"u", R"("u")", R"({"v":"]}\\\"}"})"},
                         {"w", R"("w")", R"("\u00e9\/")"}}},
      {"escaped keys decoded, their literals kept", R"({"\u0061b":1,"q\"k":2,"":3})",
       std::vector<Want>{
           {"", R"("")", "3"}, {"ab", R"("\u0061b")", "1"}, {"q\"k", R"("q\"k")", "2"}}},
      {"white space around tokens left out, inside values kept",
       "{ \"a\" :\t1 ,\n\"b\" : [ 1 , \"x y\" ] ,\"c\":{ \"d\" : 2 }\r\n}",
       std::vector<Want>{{"a", R"("a")", "1"},
                         {"b", R"("b")", R"([ 1 , "x y" ])"},
                         {"c", R"("c")", R"({ "d" : 2 })"}}},
      {"a repeated key keeps its last member", R"({"a":1,"b":2,"\u0061":{"x":[3]}})",
       std::vector<Want>{{"a", R"("\u0061")", R"({"x":[3]})"}, {"b", R"("b")", "2"}}},
      {"what follows the object not looked at", R"({"a":1} trailing {[" junk)",
       std::vector<Want>{{"a", R"("a")", "1"}}},
      {"array", "[1]", std::nullopt},
      {"string", R"("{}")", std::nullopt},
      {"number", "5", std::nullopt},
      {"empty", "", std::nullopt},
      {"white space only", "  \n", std::nullopt},
      {"cut after the brace", "{", std::nullopt},
      {"cut in a key", R"({"ab)", std::nullopt},
      {"cut after a key", R"({"a")", std::nullopt},
      {"cut after the colon", R"({"a":)", std::nullopt},
      {"cut after a value", R"({"a":1)", std::nullopt},
      {"cut after a comma", R"({"a":1,)", std::nullopt},
      {"cut in a nested object", R"({"a":{"b":1})", std::nullopt},
      {"cut in a string value", R"({"a":"x)", std::nullopt},
      {"cut after an escape", R"({"a":"x\)", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ScanMembers(c.text);
    // Whether there is a result is settled first, so that the rows expecting none can stop at the
    // next line and the others can read c.want.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    // The map is copied to a list so that members can be compared by position, which checks their
    // order too.
    std::vector<Want> members;
    for (const auto& [key, m] : *got)
      members.push_back({key, std::string(m.key), std::string(m.value)});
    // Must stop the test on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(members.size(), c.want->size());
    for (size_t i = 0; i < members.size(); ++i) {
      EXPECT_EQ(members[i].key, (*c.want)[i].key);
      EXPECT_EQ(members[i].literal, (*c.want)[i].literal);
      EXPECT_EQ(members[i].value, (*c.want)[i].value);
    }
  }
}

// Expected texts are compact with sorted members, even for a row that sets nothing. With a
// repeated key, {"o":1,"k":0,"o":{"x":1,"x":2}} and path o, the scan keeps the last o, enters it,
// keeps x as 2 and adds y, giving {"k":0,"o":{"x":2,"y":null}}.
TEST(SetMembers, ChangesOnlyWhatItSets) {
  using Values = std::map<std::string, nlohmann::json>;
  struct Case {
    std::string_view name;
    std::string_view doc;
    std::vector<std::string> path;
    Values values;
    // Byte positions in the messages count from 1: in {} x the stray x is byte 4, and for a lone {
    // the error is at byte 2, just past the end.
    std::string want;  // the document, or the error's message
    bool ok = true;
  } cases[] = {
      {"top level, members in key order",
       R"({"b":1,"a":2})",
       {},
       Values{{"a", 3}, {"c", "x"}},
       R"({"a":3,"b":1,"c":"x"})"},
      {"nothing to set compacts and sorts",
       "\xEF\xBB\xBF{ \"s\" : \"a  b\\t\" ,\n \"b\" : [ 1 ] }",
       {},
       Values{},
       R"({"b":[1],"s":"a  b\t"})"},
      {"numbers and escapes elsewhere kept",
       R"({"z":1e2,"o":{"big":12345678901234567890123,"k":-0,"s":"\u00e9\/"},"n":-0.0})",
       {"o"},
       Values{{"k", 1}},
       R"({"n":-0.0,"o":{"big":12345678901234567890123,"k":1,"s":"\u00e9\/"},"z":1e2})"},
      {"an escaped key keeps its literal",
       R"({"o":{"\u0061":1}})",
       {"o"},
       Values{{"a", 2}},
       R"({"o":{"\u0061":2}})"},
      {"objects off the path keep their order",
       R"({"o":{"n":{"b":1,"a":2},"m":0}})",
       {"o"},
       Values{{"m", 1}},
       R"({"o":{"m":1,"n":{"b":1,"a":2}}})"},
      {"two levels down",
       R"({"a":{"b":{"c":1},"y":2},"x":3})",
       {"a", "b"},
       Values{{"d", true}},
       R"({"a":{"b":{"c":1,"d":true},"y":2},"x":3})"},
      {"repeated keys once, the last",
       R"({"o":1,"k":0,"o":{"x":1,"x":2}})",
       {"o"},
       Values{{"y", nullptr}},
       R"({"k":0,"o":{"x":2,"y":null}})"},
      {"values as the library writes them, not the wire encoder",
       R"({})",
       {},
       Values{{"t", "<&> \xC3\xA9 \xFF"}, {"\xC3\xA9", 1}},
       "{\"t\":\"<&> \xC3\xA9 \xEF\xBF\xBD\",\"\xC3\xA9\":1}"},
      {"object values replace",
       R"({"o":{"a":[1]}})",
       {"o"},
       Values{{"a", {{"q", 1}}}},
       R"({"o":{"a":{"q":1}}})"},
      {"no JSON", "{", {}, Values{}, "invalid JSON at byte 2", false},
      {"trailing text", R"({} x)", {}, Values{}, "invalid JSON at byte 4", false},
      {"document no object", "[]", {}, Values{}, "no JSON object at the path", false},
      {"path member missing", R"({"p":{}})", {"o"}, Values{}, "no JSON object at the path", false},
      {"path member a number", R"({"o":5})", {"o"}, Values{}, "no JSON object at the path", false},
      {"path member a string of braces",
       R"({"o":"{}"})",
       {"o"},
       Values{},
       "no JSON object at the path",
       false},
      {"path member an array",
       R"({"o":[{}]})",
       {"o"},
       Values{},
       "no JSON object at the path",
       false},
      {"last of a repeated path member no object",
       R"({"o":{},"o":null})",
       {"o"},
       Values{},
       "no JSON object at the path",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = SetMembers(c.doc, c.path, c.values);
    if (c.ok) {
      ASSERT_OK(got);
      // Compares the whole document, so a change to a member that was not set fails the row as
      // well.
      EXPECT_EQ(*got, c.want);
    } else {
      // Stops the test if the edit succeeded, because error() is read next.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.want);
    }
  }
}

}  // namespace
}  // namespace quorlane::base::json
