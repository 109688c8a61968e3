/*
 * Parses range and date headers and decides conditional requests, working only on the strings,
 * sizes and validators passed in. Range parsing sorts each list element into bad, usable or
 * outside the file, then sums these up in one RangeRequest. The conditional checks turn each
 * header into a three-way Cond, where None hands the decision to the next header in order. Dates
 * go through three strict fixed-layout parsers that share the clock and calendar helpers. Input
 * that does not parse yields an empty or default result, not an exception.
 */
#include "base/static_file.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <limits>

#include "base/text.hpp"

namespace quorlane::base {
namespace {

using namespace std::chrono;

// Sunday comes first because FormatHTTPDate indexes this with weekday::c_encoding(), where Sunday
// is 0.
constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Only s is folded to lower case, so prefix must be given in lower case.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  return std::ranges::equal(s.substr(0, prefix.size()), prefix, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
  });
}

// A decimal position; one too large for 64 bits saturates, which still
// compares right against any size.
std::optional<uint64_t> parsePos(std::string_view s) {
  if (!AllDigits(s)) return std::nullopt;
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  // from_chars reports an error on empty text, so a lone "-" element ends up Bad.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Bad voids the whole header, while NoOverlap drops just its own element.
enum class Element { Bad, Range, NoOverlap };

// Writes out only when it returns Range.
Element parseElement(std::string_view e, uint64_t size, ByteRange& out) {
  size_t dash = e.find('-');
  if (dash == std::string_view::npos) return Element::Bad;
  std::string_view firstText = e.substr(0, dash);
  std::string_view lastText = e.substr(dash + 1);
  if (firstText.empty()) {  // the last n bytes
    auto n = parsePos(lastText);
    if (!n) return Element::Bad;
    // An empty file must stop here, or size - 1 below would wrap around.
    if (*n == 0 || size == 0) return Element::NoOverlap;
    // For size 1000, "-300" gives 700 to 999, and "-5000" is held to 0 to 999.
    out = {size - std::min(*n, size), size - 1};
    return Element::Range;
  }
  auto first = parsePos(firstText);
  if (!first) return Element::Bad;
  // An open end such as "500-" starts as the maximum and is clamped to the last byte below.
  uint64_t last = std::numeric_limits<uint64_t>::max();
  if (!lastText.empty()) {
    auto l = parsePos(lastText);
    if (!l || *l < *first) return Element::Bad;
    last = *l;
  }
  // This also catches size 0, which keeps size - 1 from wrapping. With size 1000, "900-2000"
  // becomes 900 to 999.
  if (*first >= size) return Element::NoOverlap;
  out = {*first, std::min(last, size - 1)};
  return Element::Range;
}

// Unlike parsePos, a value too large for the type gives none instead of saturating.
std::optional<int> number(std::string_view s) {
  if (!AllDigits(s)) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Matches letter case exactly and returns 1 to 12, as chrono's month expects.
std::optional<unsigned> monthOf(std::string_view s) {
  for (size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == s) return static_cast<unsigned>(i + 1);
  return std::nullopt;
}

// "hh:mm:ss"
std::optional<seconds> clockOf(std::string_view s) {
  if (s.size() != 8 || s[2] != ':' || s[5] != ':') return std::nullopt;
  auto h = number(s.substr(0, 2));
  auto m = number(s.substr(3, 2));
  auto sec = number(s.substr(6, 2));
  // Second 60 is let in for leap seconds; 23:59:60 adds up to 86400 seconds and so lands on the
  // next day's midnight.
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return std::nullopt;
  return hours{*h} + minutes{*m} + seconds{*sec};
}

std::optional<SysSeconds> dateOf(int y, unsigned mon, int d, seconds tod) {
  year_month_day ymd{year{y}, month{mon}, day{static_cast<unsigned>(d)}};
  // ok() refuses days the month lacks, such as 30 February or 29 February outside a leap year.
  if (d < 1 || !ymd.ok()) return std::nullopt;
  return SysSeconds{sys_days{ymd}.time_since_epoch()} + tod;
}

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& names, std::string_view s) {
  return std::ranges::find(names, s) != names.end();
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<SysSeconds> parseIMF(std::string_view t) {
  // The length is tested first, so the fixed indexes and substr calls stay in bounds. The day name
  // must be a known one, but the date is computed from the numbers alone.
  if (t.size() != 29 || t[3] != ',' || t[4] != ' ' || t[7] != ' ' || t[11] != ' ' || t[16] != ' ' ||
      t.substr(25) != " GMT" || !oneOf(kDays, t.substr(0, 3)))
    return std::nullopt;
  auto d = number(t.substr(5, 2));
  auto mon = monthOf(t.substr(8, 3));
  auto y = number(t.substr(12, 4));
  auto tod = clockOf(t.substr(17, 8));
  if (!d || !mon || !y || !tod) return std::nullopt;
  return dateOf(*y, *mon, *d, *tod);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years below 70 are 20xx.
std::optional<SysSeconds> parseRFC850(std::string_view t) {
  // Long day names differ in length, so the fixed positions are counted from after the comma.
  size_t comma = t.find(", ");
  if (comma == std::string_view::npos || !oneOf(kLongDays, t.substr(0, comma))) return std::nullopt;
  std::string_view r = t.substr(comma + 2);
  if (r.size() != 22 || r[2] != '-' || r[6] != '-' || r[9] != ' ' || r.substr(18) != " GMT")
    return std::nullopt;
  auto d = number(r.substr(0, 2));
  auto mon = monthOf(r.substr(3, 3));
  auto y = number(r.substr(7, 2));
  auto tod = clockOf(r.substr(10, 8));
  if (!d || !mon || !y || !tod) return std::nullopt;
  return dateOf(*y < 70 ? 2000 + *y : 1900 + *y, *mon, *d, *tod);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<SysSeconds> parseAsctime(std::string_view t) {
  if (t.size() != 24 || t[3] != ' ' || t[7] != ' ' || t[10] != ' ' || t[19] != ' ' ||
      !oneOf(kDays, t.substr(0, 3)))
    return std::nullopt;
  auto mon = monthOf(t.substr(4, 3));
  std::string_view dayText = t.substr(8, 2);
  // A one-digit day is padded with a blank, so " 6" must become "6" before it is parsed.
  if (dayText[0] == ' ') dayText.remove_prefix(1);
  auto d = number(dayText);
  auto tod = clockOf(t.substr(11, 8));
  auto y = number(t.substr(20, 4));
  if (!d || !mon || !y || !tod) return std::nullopt;
  return dateOf(*y, *mon, *d, *tod);
}

// None means the header is absent or cannot be used, which is different from a check that failed.
enum class Cond { None, True, False };

// Strong comparison: both tags strong and byte-equal.
bool strongMatch(std::string_view a, std::string_view b) {
  // Once the two are equal, one leading quote proves both strong, since a weak tag starts with W/.
  return !a.empty() && a == b && a.front() == '"';
}

// Drops the weak marks, so W/"a" matches "a"; a file without a tag matches nothing.
bool weakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return !a.empty() && a == b;
}

// Walks a list of entity tags ("*" included); fn sees each and says whether
// it matches. False at the end or at the first element that is no tag.
template <class Fn>
bool anyTag(std::string_view header, Fn fn) {
  std::string_view rest = header;
  while (true) {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t' || rest.front() == ','))
      rest.remove_prefix(1);
    if (rest.empty()) return false;
    if (rest.front() == '*') return fn(std::string_view("*"));
    size_t start = rest.starts_with("W/") ? 2 : 0;
    if (rest.size() <= start || rest[start] != '"') return false;
    // The search starts behind the opening quote, so a comma inside a tag does not split it:
    // W/"a,b" is one tag.
    size_t close = rest.find('"', start + 1);
    if (close == std::string_view::npos) return false;
    if (fn(rest.substr(0, close + 1))) return true;
    rest.remove_prefix(close + 1);
  }
}

// "*" matches even when the file has no tag. A non-blank header without a match, malformed or not,
// gives False.
Cond ifMatch(std::string_view h, const Validators& v) {
  if (TrimSpace(h).empty()) return Cond::None;
  bool hit =
      anyTag(h, [&](std::string_view tag) { return tag == "*" || strongMatch(tag, v.ETag); });
  return hit ? Cond::True : Cond::False;
}

// The sense is reversed: a matching tag makes the condition False.
Cond ifNoneMatch(std::string_view h, const Validators& v) {
  if (TrimSpace(h).empty()) return Cond::None;
  bool hit = anyTag(h, [&](std::string_view tag) { return tag == "*" || weakMatch(tag, v.ETag); });
  return hit ? Cond::False : Cond::True;
}

Cond ifUnmodifiedSince(std::string_view h, const Validators& v) {
  if (h.empty() || !v.Modified) return Cond::None;
  auto t = ParseHTTPDate(h);
  if (!t) return Cond::None;
  // A file changed in the very second named still counts as unmodified.
  return *v.Modified <= *t ? Cond::True : Cond::False;
}

Cond ifModifiedSince(std::string_view h, const Validators& v) {
  if (h.empty() || !v.Modified) return Cond::None;
  auto t = ParseHTTPDate(h);
  if (!t) return Cond::None;
  return *v.Modified <= *t ? Cond::False : Cond::True;
}

}  // namespace

RangeRequest ParseByteRanges(std::string_view header, uint64_t size) {
  header = TrimSpace(header);
  if (!startsWithNoCase(header, "bytes=")) return {};
  std::string_view set = header.substr(6);
  RangeRequest out;
  while (!set.empty()) {
    size_t comma = set.find(',');
    std::string_view element = TrimSpace(set.substr(0, comma));
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    if (element.empty()) continue;  // lists allow empty elements
    // Counted before parsing, so elements outside the file are included: "bytes=0-9,5000-" on 1000
    // bytes gives Elements 2 but one range.
    ++out.Elements;
    ByteRange r;
    switch (parseElement(element, size, r)) {
      case Element::Bad:
        // Ranges already gathered from earlier elements are discarded too.
        return {};
      case Element::NoOverlap:
        break;
      case Element::Range:
        out.Ranges.push_back(r);
        break;
    }
  }
  // "bytes=" or "bytes=,," names nothing and counts as no range at all.
  if (out.Elements == 0) return {};
  out.kind = out.Ranges.empty() ? RangeRequest::Unsatisfiable : RangeRequest::Partial;
  return out;
}

std::string FormatHTTPDate(SysSeconds t) {
  // floor rounds down before 1970 too, so the time of day is never negative: one second before the
  // epoch is 23:59:59 on the previous day.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd{days};
  hh_mm_ss tod{t - days};
  weekday wd{days};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     tod.hours().count(), tod.minutes().count(), tod.seconds().count());
}

std::optional<SysSeconds> ParseHTTPDate(std::string_view text) {
  // The parsers test exact lengths, so surrounding blanks have to go first.
  text = TrimSpace(text);
  if (auto t = parseIMF(text)) return t;
  if (auto t = parseRFC850(text)) return t;
  return parseAsctime(text);
}

Precondition CheckPreconditions(const Conditions& c, const Validators& v) {
  Cond m = ifMatch(c.IfMatch, v);
  // The date is consulted only when If-Match gave no verdict; a matching tag overrides it.
  if (m == Cond::None) m = ifUnmodifiedSince(c.IfUnmodifiedSince, v);
  if (m == Cond::False) return Precondition::Failed;

  bool read = c.Method == "GET" || c.Method == "HEAD";
  Cond n = ifNoneMatch(c.IfNoneMatch, v);
  if (n == Cond::False) return read ? Precondition::NotModified : Precondition::Failed;
  // Requiring None means that an If-None-Match whose tags all differ sends the file, even if the
  // date says it is unchanged.
  if (n == Cond::None && read && ifModifiedSince(c.IfModifiedSince, v) == Cond::False)
    return Precondition::NotModified;
  return Precondition::Proceed;
}

bool RangeApplies(std::string_view ifRange, const Validators& v) {
  ifRange = TrimSpace(ifRange);
  if (ifRange.empty()) return true;
  // A tag is told from a date by its start; "Wed, ..." lacks the slash and goes on to the date
  // parser. Weak tags come here to be refused by strongMatch.
  if (ifRange.front() == '"' || ifRange.starts_with("W/")) return strongMatch(ifRange, v.ETag);
  auto t = ParseHTTPDate(ifRange);
  // Dates must be equal, not merely no older; an unreadable date or an unknown modification time
  // gives false.
  return t && v.Modified && *t == *v.Modified;
}

}  // namespace quorlane::base
