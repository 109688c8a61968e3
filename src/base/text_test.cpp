#include "base/text.hpp"

#include <gtest/gtest.h>

namespace quorlane::base {
namespace {

TEST(QuoteText, Escapes) {
  struct Case {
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

TEST(TrimSpace, BothEnds) {
  EXPECT_EQ(TrimSpace("  a b \n\t"), "a b");
  EXPECT_EQ(TrimSpace(" \n "), "");
  EXPECT_EQ(TrimSpace("x"), "x");
}

}  // namespace
}  // namespace quorlane::base
