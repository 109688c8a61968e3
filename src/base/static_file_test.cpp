/*
 * Checks the HTTP rules behind serving a file: byte ranges, HTTP dates, conditional requests and
 * If-Range. The tests pass literal header text, or dates written by FormatHTTPDate, to one
 * function and compare the outcome. The conditional tests therefore lean on the formatter, which
 * HTTPDates pins to fixed strings. Range results go through show, so a table row can state its
 * outcome as one short text.
 */
#include "base/static_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlane::base {
namespace {

using namespace std::chrono;

// The kind is tested before Ranges is read, so a whole or unsatisfiable request shows as a word
// whatever its list holds. First and Last are both inclusive: 0-4 stands for five bytes.
std::string show(const RangeRequest& r) {
  if (r.kind == RangeRequest::Whole) return "whole";
  if (r.kind == RangeRequest::Unsatisfiable) return "unsatisfiable";
  std::string out;
  for (const auto& b : r.Ranges) {
    if (!out.empty()) out += ",";
    out += std::to_string(b.First) + "-" + std::to_string(b.Last);
  }
  return out;
}

// Ranges are fitted to the size. With 20 bytes, -3 means the last three, 20 - 3 = 17 up to 19; -50
// asks for more than there is and becomes 0-19; 15-99 is cut to 15-19.
TEST(StaticFile, ByteRanges) {
  struct Case {
    std::string header;
    uint64_t size;
    std::string want;
    // Counts the elements the header wrote, dropped ones included: "0-1, 30-40" leaves one range
    // but counts 2. The empty element after a trailing comma does not count, and a header that
    // falls back to "whole" has 0.
    size_t elements;
  };
  // Two outcomes must stay apart: a malformed header is ignored and gives "whole", while a
  // well-formed one with nothing inside the file is unsatisfiable. A position too large for 64
  // bits belongs to the second group, as does any range of an empty file. The unit's case is
  // ignored, but a blank before the "=" is malformed.
  const Case cases[] = {
      {"", 20, "whole", 0},
      {"bytes=0-4", 20, "0-4", 1},
      {"Bytes=15-99", 20, "15-19", 1},
      {"bytes=-3", 20, "17-19", 1},
      {"bytes=-50", 20, "0-19", 1},
      {"bytes=18-", 20, "18-19", 1},
      {"bytes=0-1, 4-5", 20, "0-1,4-5", 2},
      {"bytes=4-5,0-1", 20, "4-5,0-1", 2},  // the header's order
      {"bytes=0-1, 30-40", 20, "0-1", 2},   // what lies past the end is dropped
      {" bytes= 1-2 ,", 20, "1-2", 1},
      {"bytes=20-", 20, "unsatisfiable", 1},
      {"bytes=20-25, 30-", 20, "unsatisfiable", 2},
      {"bytes=-0", 20, "unsatisfiable", 1},
      {"bytes=0-", 0, "unsatisfiable", 1},
      {"bytes=99999999999999999999999-", 20, "unsatisfiable", 1},
      {"bytes=5-2", 20, "whole", 0},
      {"bytes=0-1, a-b", 20, "whole", 0},  // one bad element spoils the header
      {"bytes=", 20, "whole", 0},
      {"bytes=3", 20, "whole", 0},
      {"BYTES = 1-2", 20, "whole", 0},
      {"items=0-4", 20, "whole", 0},
      {"bytes=+1-2", 20, "whole", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto r = ParseByteRanges(c.header, c.size);
    EXPECT_EQ(show(r), c.want);
    EXPECT_EQ(r.Elements, c.elements);
  }
}

TEST(StaticFile, HTTPDates) {
  const SysSeconds t = sys_days{year{1994} / 11 / 6} + hours{8} + minutes{49} + seconds{37};
  EXPECT_EQ(FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHTTPDate(sys_days{year{2026} / 12 / 16}), "Wed, 16 Dec 2026 00:00:00 GMT");
  // One moment in the three date forms of HTTP: the fixed-length one, the older one with a
  // two-digit year, where 94 must give 1994, and the asctime form, whose day is padded with a
  // blank. Blanks around the text are accepted.
  for (std::string_view s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994", " Sun, 06 Nov 1994 08:49:37 GMT "}) {
    EXPECT_EQ(ParseHTTPDate(s), t) << s;
  }
  // Refusal covers well-shaped text with impossible values, such as 31 February or hour 25, as
  // well as a one-digit day and a zone other than GMT.
  for (std::string_view s :
       {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
        "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"}) {
    EXPECT_EQ(ParseHTTPDate(s), std::nullopt) << s;
  }
}

TEST(StaticFile, Preconditions) {
  const SysSeconds mod = sys_days{year{2026} / 3 / 4} + hours{12};
  // HTTP dates carry whole seconds, so one second either way is the smallest difference a header
  // can express, and these three texts test the exact boundary.
  const std::string at = FormatHTTPDate(mod);
  const std::string before = FormatHTTPDate(mod - seconds{1});
  const std::string after = FormatHTTPDate(mod + seconds{1});
  // An empty tag stands for a file without an entity tag, so "*" can still match it but a named
  // tag cannot.
  const Validators noTag{"", mod};
  const Validators tagged{"\"v1\"", mod};
  struct Case {
    std::string name;
    // Filled by position: method, If-Match, If-None-Match, If-Modified-Since, If-Unmodified-Since.
    // A row has to write "" for each header it skips before the one it tests.
    Conditions c;
    Validators v;
    Precondition want;
  };
  // If-None-Match compares weakly, so W/"v1" matches "v1", while If-Match compares strongly and
  // refuses the same pair. A match on If-None-Match gives NotModified for GET and HEAD but Failed
  // for POST. A date that does not parse, or a file without a modification time, leaves the date
  // conditions without effect.
  const std::vector<Case> cases = {
      {"nothing asked", {"GET"}, noTag, Precondition::Proceed},
      {"modified since: same second", {"GET", "", "", at}, noTag, Precondition::NotModified},
      {"modified since: later date", {"GET", "", "", after}, noTag, Precondition::NotModified},
      {"modified since: earlier date", {"GET", "", "", before}, noTag, Precondition::Proceed},
      {"modified since: bad date", {"GET", "", "", "soon"}, noTag, Precondition::Proceed},
      {"modified since: not for POST", {"POST", "", "", at}, noTag, Precondition::Proceed},
      {"none match *", {"GET", "", "*"}, noTag, Precondition::NotModified},
      {"none match * on HEAD", {"HEAD", "", "*"}, noTag, Precondition::NotModified},
      {"none match * on POST", {"POST", "", "*"}, noTag, Precondition::Failed},
      {"none match other tag", {"GET", "", "\"v0\""}, tagged, Precondition::Proceed},
      {"none match weak same tag",
       {"GET", "", "\"v0\", W/\"v1\""},
       tagged,
       Precondition::NotModified},
      // If-None-Match present: If-Modified-Since is not asked.
      {"none match wins", {"GET", "", "\"v0\"", at}, tagged, Precondition::Proceed},
      {"unmodified since: earlier", {"GET", "", "", "", before}, noTag, Precondition::Failed},
      {"unmodified since: same", {"GET", "", "", "", at}, noTag, Precondition::Proceed},
      {"unmodified since: bad date", {"GET", "", "", "", "x"}, noTag, Precondition::Proceed},
      {"if match *", {"GET", "*"}, noTag, Precondition::Proceed},
      {"if match without a tag", {"GET", "\"v1\""}, noTag, Precondition::Failed},
      {"if match strong", {"GET", "\"v1\""}, tagged, Precondition::Proceed},
      {"if match weak", {"GET", "W/\"v1\""}, tagged, Precondition::Failed},
      // If-Match present: If-Unmodified-Since is not asked.
      {"if match wins", {"GET", "\"v1\"", "", "", before}, tagged, Precondition::Proceed},
      {"no modification time",
       {"GET", "", "", at, before},
       Validators{"", std::nullopt},
       Precondition::Proceed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckPreconditions(c.c, c.v), c.want);
  }
}

// A date here must equal the modification time exactly: one second later fails too, unlike
// If-Modified-Since, where a later date still means not modified. Tags need a strong match, and an
// empty header sets no condition.
TEST(StaticFile, IfRange) {
  const SysSeconds mod = sys_days{year{2026} / 3 / 4} + hours{12};
  const Validators v{"\"v1\"", mod};
  EXPECT_TRUE(RangeApplies("", v));
  EXPECT_TRUE(RangeApplies(FormatHTTPDate(mod), v));
  EXPECT_FALSE(RangeApplies(FormatHTTPDate(mod + seconds{1}), v));
  EXPECT_FALSE(RangeApplies(FormatHTTPDate(mod - seconds{1}), v));
  EXPECT_TRUE(RangeApplies("\"v1\"", v));
  EXPECT_FALSE(RangeApplies("W/\"v1\"", v));
  EXPECT_FALSE(RangeApplies("\"v0\"", v));
  // The modification time does not stand in for a missing tag: a header holding a tag is compared
  // with tags alone.
  EXPECT_FALSE(RangeApplies("\"v1\"", Validators{"", mod}));
  EXPECT_FALSE(RangeApplies("not a date", v));
}

}  // namespace
}  // namespace quorlane::base
