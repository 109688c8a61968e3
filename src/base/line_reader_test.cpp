#include "base/line_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quorlane::base {
namespace {

constexpr std::string_view kSkipped = "<skipped>";
constexpr std::string_view kOverCeiling = "<over ceiling>";

// Every line the reader emits, a skipped one as kSkipped or kOverCeiling.
struct Collector {
  std::vector<std::string> lines;
  size_t stopAfter = SIZE_MAX;  // emit returns false once this many have come
  LineReader::Emit Emit() {
    return [this](Line l) {
      EXPECT_TRUE(!l.skipped || l.text.empty());
      EXPECT_TRUE(l.skipped || !l.over_ceiling);
      lines.emplace_back(l.over_ceiling ? kOverCeiling : l.skipped ? kSkipped : l.text);
      return lines.size() < stopAfter;
    };
  }
};

std::vector<std::string> ReadChunks(size_t limit, const std::vector<std::string_view>& chunks,
                                    LongLines longLines = {}) {
  Collector c;
  LineReader reader(limit, c.Emit(), std::move(longLines));
  for (auto p : chunks) reader.Feed(p);
  reader.Finish();
  return c.lines;
}

// Each input is read whole, cut in two at every place, and fed byte by byte:
// where the reads end must not change the lines.
TEST(LineReader, LinesDoNotDependOnWhereReadsEnd) {
  struct Case {
    const char* name;
    size_t limit;
    std::string input;
    std::vector<std::string> lines;
  };
  const std::string S(kSkipped);
  const Case cases[] = {
      {"plain lines", 64, "a\nbc\n", {"a", "bc"}},
      {"nothing", 64, "", {}},
      {"carriage return before the line feed dropped", 64, "a\r\nb\r\n", {"a", "b"}},
      {"carriage return inside a line kept", 64, "a\rb\n\r\r\n", {"a\rb", "\r"}},
      {"last line without line feed", 64, "a\nlast", {"a", "last"}},
      {"last line ending in a carriage return", 64, "a\r", {"a"}},
      {"blank lines", 64, "\n\nx\n\n", {"", "", "x", ""}},
      {"line at the limit, its line feed included", 4, "abc\nd\n", {"abc", "d"}},
      {"one byte over the limit", 4, "abcd\nok\n", {S, "ok"}},
      {"the carriage return counts", 4, "abc\r\nok\n", {S, "ok"}},
      {"last line of the limit's size", 4, "ab\nabcd", {"ab", "abcd"}},
      {"over-long last line", 4, "ab\nabcde", {"ab", S}},
      {"over-long lines among short ones", 4, "toolong\nab\n\nlongertoo\nc", {S, "ab", "", S, "c"}},
      {"an over-long line is one skip", 2, "xxxxxxxxxxxxxxxxxxxx\n", {S}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view in = c.input;
    EXPECT_EQ(ReadChunks(c.limit, {in}), c.lines);
    for (size_t cut = 1; cut < in.size(); ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(ReadChunks(c.limit, {in.substr(0, cut), in.substr(cut)}), c.lines);
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
    EXPECT_EQ(ReadChunks(c.limit, bytes), c.lines);
  }
}

// Lines whose start is admitted may reach the ceiling instead of the limit;
// the rest are skipped at the limit as before.
TEST(LineReader, AdmittedLinesReachTheCeiling) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
  };
  const std::string S(kSkipped), C(kOverCeiling);
  // Limit 4, ceiling 12, both with the line feed; admitted: lines that start "Rab".
  const Case cases[] = {
      {"short lines as ever", "Rab\nx\n", {"Rab", "x"}},
      {"admitted line at the ceiling", "Rabcdefghij\nok\n", {"Rabcdefghij", "ok"}},
      {"one byte over the ceiling", "Rabcdefghijk\nok\n", {C, "ok"}},
      {"far over the ceiling is one report", "Rabcdefghijklmnopqrstuvwxyz\nok\n", {C, "ok"}},
      {"a start not admitted is skipped at the limit", "Raxcdefg\nok\n", {S, "ok"}},
      {"carriage return dropped", "Rabcdefg\r\n", {"Rabcdefg"}},
      {"admitted lines in a row", "Rabcdef\nRabghij\nab\n", {"Rabcdef", "Rabghij", "ab"}},
      {"last line of the ceiling's size", "ok\nRabcdefghijk", {"ok", "Rabcdefghijk"}},
      {"over-ceiling last line", "ok\nRabcdefghijkl", {"ok", C}},
  };
  auto read = [](const std::vector<std::string_view>& chunks) {
    return ReadChunks(4, chunks, {.ceiling = 12, .admit = [](std::string_view start) {
                                    EXPECT_EQ(start.size(), 4u) << "the limit's worth of the start";
                                    return start.starts_with("Rab");
                                  }});
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view in = c.input;
    EXPECT_EQ(read({in}), c.lines);
    for (size_t cut = 1; cut < in.size(); ++cut) {
      SCOPED_TRACE(cut);
      EXPECT_EQ(read({in.substr(0, cut), in.substr(cut)}), c.lines);
    }
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
    EXPECT_EQ(read(bytes), c.lines);
  }
}

// The caller learns of the skip while the line is still coming (a watchdog
// counts it as output), and only once.
TEST(LineReader, OverLongLineIsReportedAsSoonAsItIsTooLong) {
  Collector c;
  LineReader reader(4, c.Emit());
  reader.Feed("ab");
  EXPECT_TRUE(c.lines.empty());
  reader.Feed("cde");
  EXPECT_EQ(c.lines, std::vector<std::string>{std::string(kSkipped)});
  reader.Feed("fghij");
  reader.Feed("kl\nok\n");
  EXPECT_EQ(c.lines, (std::vector<std::string>{std::string(kSkipped), "ok"}));
}

TEST(LineReader, StopDropsTheRest) {
  Collector c;
  c.stopAfter = 2;
  LineReader reader(64, c.Emit());
  reader.Feed("one\ntwo\nthree\n");
  reader.Feed("four\nfive");
  reader.Finish();
  EXPECT_TRUE(reader.Stopped());
  EXPECT_EQ(c.lines, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace quorlane::base
