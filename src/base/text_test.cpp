/*
 * Pins the exact results of the text helpers, mostly through tables of input and wanted output.
 * The rows sit at the edges: empty text, the limits of int64, cut-off and overlong UTF-8, and
 * quotes inside quotes. Failure messages carry the input, so a failing row can be found without
 * counting.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quorlane::base {
namespace {

TEST(QuoteText, Escapes) {
  struct Case {
    // A std::string rather than a char pointer, so that the row with a NUL byte can give its
    // length of 2; a pointer would end at that first byte.
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
      {std::string("\x00\x7f", 2), "\"\\x00\\x7f\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"bad\xFF", "\"bad\\xff\""},
      {"\xC2\xAD", "\"\\u00ad\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteText(c.in), c.want) << c.in;
}

// The rows at the limits differ by one: 9223372036854775807 still parses and 9223372036854775808
// does not, while the same digits with a minus sign are the lowest value and do.
TEST(ParseInt64, WholeTextOnly) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+7", 7},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1.5", std::nullopt},
      {"12abc", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt64(c.in), c.want) << c.in;
}

TEST(IsValidUTF8, WholeSequencesOnly) {
  EXPECT_TRUE(IsValidUTF8(""));
  EXPECT_TRUE(IsValidUTF8("plain \xc3\xa9 \xe2\x80\x94"));
  EXPECT_FALSE(IsValidUTF8("\xff"));
  // E2 announces three bytes and two are there, so the end of the text must count as invalid.
  EXPECT_FALSE(IsValidUTF8("cut \xe2\x80"));
  EXPECT_FALSE(IsValidUTF8("\xc0\xaf"));  // overlong "/"
}

TEST(RedactSecrets, EveryOccurrenceOfEachLongEnoughSecret) {
  struct Case {
    std::string text;
    std::vector<std::string_view> secrets;
    std::string want;
  } cases[] = {
      {"token sk-12345678 and sk-12345678 again",
       {"sk-12345678"},
       "token [redacted] and [redacted] again"},
      {"a=aaaaaaaa b=bbbbbbbb", {"aaaaaaaa", "bbbbbbbb"}, "a=[redacted] b=[redacted]"},
      {"short secrets stay: abc", {"abc", ""}, "short secrets stay: abc"},
      {"nothing to hide", {"sk-12345678"}, "nothing to hide"},
      // The mark itself never makes a new match.
      {"[redacted]xx", {"redacted]xx"}, "[[redacted]"},
  };
  // The function works on its own copy of the text, so the message after a failure still shows the
  // original. In the last row the secret starts at the second byte, which is why the first "["
  // stays in front of the mark.
  for (const Case& c : cases) EXPECT_EQ(RedactSecrets(c.text, c.secrets), c.want) << c.text;
}

// A line feed ends a line and does not open another: "a\nb\n" has two lines, and "\n" has one,
// which is empty.
TEST(ForEachLine, LinesWithoutTheirFeeds) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"\n", {""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    // Each view is copied into a string, so got does not depend on the text the views point into.
    ForEachLine(c.text, [&](std::string_view line) { got.emplace_back(line); });
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(TrimSpace, BothEnds) {
  EXPECT_EQ(TrimSpace("  a b \n\t"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace("x"), "x");
}

// Both functions run on the same input, so the rows also show where they part: only when every
// byte is in the plain set. Each inner quote grows to four characters, so the two-quote input
// becomes 1 + 4 + 4 + 1 = 10.
TEST(ShellWord, QuotesOnlyWhatAShellWouldRead) {
  struct Case {
    std::string in;
    const char* word;   // ShellWord
    const char* quote;  // ShellQuote
  } cases[] = {
      {"/usr/local/bin/quorlane", "/usr/local/bin/quorlane", "'/usr/local/bin/quorlane'"},
      {"a-b_c.d+e", "a-b_c.d+e", "'a-b_c.d+e'"},
      {"", "''", "''"},
      {"/Applications/Quorlane App/q", "'/Applications/Quorlane App/q'",
       "'/Applications/Quorlane App/q'"},
      {"it's", "'it'\\''s'", "'it'\\''s'"},
      {"''", "''\\'''\\'''", "''\\'''\\'''"},
      {"$(rm -rf ~)", "'$(rm -rf ~)'", "'$(rm -rf ~)'"},
      {"a\"b`c", "'a\"b`c'", "'a\"b`c'"},
      {"caf\xC3\xA9", "'caf\xC3\xA9'", "'caf\xC3\xA9'"},  // bytes outside the set
      {"x=1", "'x=1'", "'x=1'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShellWord(c.in), c.word) << c.in;
    EXPECT_EQ(ShellQuote(c.in), c.quote) << c.in;
  }
}

}  // namespace
}  // namespace quorlane::base
