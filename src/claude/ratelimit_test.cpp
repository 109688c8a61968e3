/*
 * Exercises the three steps that lead from an agent's output to a known reset time: recognising a
 * refusal by its wording, reading the reset out of its text, and turning one parsed output line
 * into an optional hit. The current time goes in as an argument, so the results do not depend on
 * when the tests run. Text that names no zone, and resets given in Unix seconds, depend on the
 * process's TZ, so the tests covering those put a ScopedTZ in place before they parse. Expected
 * instants are written as UTC stamps, and the zone abbreviation and offset are compared
 * separately.
 */
#include <date/tz.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "base/time.hpp"
#include "claude/claude.hpp"
#include "support/testutil.hpp"

namespace quorlane::claude {
namespace {

using namespace std::chrono;

// Sets TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The value is copied into a string before setenv runs, since the pointer getenv returns may
    // not outlive a change to the environment.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library keeps zone data from the last time it read TZ; tzset makes it read the new
    // value.
    tzset();
  }
  // Tells an unset TZ from a set one: a variable that was absent is removed again, not left behind
  // as an empty text, which the C library would read as a zone setting.
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Nothing here means TZ was not set at all; an empty string is a value and is put back as one.
  std::optional<std::string> old_;
};

// A wall time in a zone as an instant; the times used here exist once.
base::Clock::time_point wall(const char* zone, int y, int mo, int d, int h, int mi) {
  auto local = date::local_days{date::year{y} / mo / d} + hours{h} + minutes{mi};
  // Without a choice argument to_sys throws for a wall time that a clock change skips or repeats,
  // so such cases below give their now through utc(). Example: 16:00 on 15 January 2025 in New
  // York is 21:00 UTC.
  return date::locate_zone(zone)->to_sys(local);
}

base::Clock::time_point utc(const char* stamp) {
  auto t = base::ParseRFC3339(stamp);
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions returning void; a bad
  // stamp fails the test and the epoch is returned so that it can go on.
  EXPECT_TRUE(t.has_value()) << stamp;
  return t ? base::Clock::time_point{t->seconds.time_since_epoch()} : base::Clock::time_point{};
}

// The accepted texts cover the straight and the curly apostrophe and both separator dots, U+2219
// and U+00B7. Matching has to work on text that is not valid UTF-8, as the entry with the stray
// byte shows.
TEST(IsRateLimitMessage, TheAgentsRefusalsInTheirForms) {
  const char* yes[] = {
      "You've hit your limit · resets 5pm (America/New_York)",
      "You\u2019ve hit your limit",
      "You've hit your session limit · resets 2:30pm (Europe/Paris)",
      "You\u2019ve hit your weekly limit · resets Mon 9am",
      "You've hit your 5-hour limit",
      "You're out of extra usage · resets 11:30am (Asia/Colombo)",
      "Claude usage limit reached. Your limit will reset at 5pm (Europe/Warsaw).",
      "5-hour limit reached \u2219 resets 3pm",
      "Weekly limit reached \u00b7 resets Dec 2, 7pm (Europe/Moscow)",
      "error: You've hit your limit\xFF",  // a stray byte around it
  };
  // Near misses that must stay refused: a lower-case start, "You have" for "You've", two words
  // before "limit", a hyphen where a dot belongs, and "reset" for "resets".
  const char* no[] = {
      "",
      "you've hit your limit",
      "You have hit your limit",
      "You've hit your two word limit",
      "Usage limit reached",
      "limit reached - resets 3pm",
      "limit reached \u00b7 reset soon",
      "rate limit",
  };
  for (const char* t : yes) EXPECT_TRUE(IsRateLimitMessage(t)) << t;
  for (const char* t : no) EXPECT_FALSE(IsRateLimitMessage(t)) << t;
}

// The time is read on now's calendar day in the named zone, and 24 hours are added if it has
// already passed. Example: at 18:30 on 15 January, 5pm in New York was 22:00 UTC that day, so the
// answer is 22:00 UTC on the 16th. At exactly 17:00 it still counts as today.
TEST(ParseResetTime, TodayInTheNamedZoneOrTheDayAfter) {
  struct Case {
    const char* name;
    const char* text;
    base::Clock::time_point now;
    const char* want;  // UTC
    // The abbreviation in force at the reset, not the zone name in the text; Asia/Colombo has no
    // letters for it and gives "+0530".
    const char* zone;
    // Seconds east of UTC at the reset itself, so it can differ from the offset at now: the summer
    // time case starts at -5 hours and ends at -4.
    int offset;
  } cases[] = {
      {"before the hour", "resets 5pm (America/New_York)",
       wall("America/New_York", 2025, 1, 15, 16, 0), "2025-01-15T22:00:00Z", "EST", -5 * 3600},
      {"after the hour", "resets 5pm (America/New_York)",
       wall("America/New_York", 2025, 1, 15, 18, 30), "2025-01-16T22:00:00Z", "EST", -5 * 3600},
      {"at the very minute", "resets 5pm (America/New_York)",
       wall("America/New_York", 2025, 1, 15, 17, 0), "2025-01-15T22:00:00Z", "EST", -5 * 3600},
      {"minutes and UTC", "resets 11:30am (UTC)", utc("2025-06-01T08:00:00Z"),
       "2025-06-01T11:30:00Z", "UTC", 0},
      {"UTC, passed", "resets 11:30am (UTC)", utc("2025-06-01T12:00:00Z"), "2025-06-02T11:30:00Z",
       "UTC", 0},
      {"in a sentence", "You've hit your session limit · resets 2:30pm (Europe/Paris)",
       utc("2025-07-01T08:00:00Z"), "2025-07-01T12:30:00Z", "CEST", 2 * 3600},
      {"blanks around", "resets  5pm  ( America/New_York )",
       wall("America/New_York", 2025, 1, 15, 9, 0), "2025-01-15T22:00:00Z", "EST", -5 * 3600},
      {"half-hour zone", "You're out of extra usage · resets 11:30am (Asia/Colombo)",
       utc("2025-01-15T00:00:00Z"), "2025-01-15T06:00:00Z", "+0530", 19800},
      {"midnight", "resets 12am (Europe/Paris)", wall("Europe/Paris", 2025, 7, 1, 0, 30),
       "2025-07-01T22:00:00Z", "CEST", 2 * 3600},
      {"noon", "resets 12pm (Europe/Paris)", wall("Europe/Paris", 2025, 7, 1, 0, 30),
       "2025-07-01T10:00:00Z", "CEST", 2 * 3600},
      // 24 hours on, not the same wall time: a clock change in between shows.
      {"into summer time", "resets 5pm (America/New_York)",
       wall("America/New_York", 2025, 3, 8, 18, 30), "2025-03-09T22:00:00Z", "EDT", -4 * 3600},
      {"into winter time", "resets 5pm (America/New_York)",
       wall("America/New_York", 2025, 11, 1, 18, 30), "2025-11-02T21:00:00Z", "EST", -5 * 3600},
      // 2:30 does not exist that night: read as if the clock had not moved.
      {"skipped wall time", "resets 2:30am (America/New_York)", utc("2025-03-09T06:00:00Z"),
       "2025-03-09T07:30:00Z", "EDT", -4 * 3600},
      // 1:30 happens twice that night: the first one.
      {"repeated wall time", "resets 1:30am (America/New_York)", utc("2025-11-02T04:30:00Z"),
       "2025-11-02T05:30:00Z", "EDT", -4 * 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetTime r = ParseResetTime(c.text, c.now);
    // A failed ASSERT leaves the whole test, so the cases after it do not run; the trace above
    // names the one that stopped it.
    ASSERT_FALSE(r.IsZero());
    EXPECT_EQ(base::FormatStamp(r.At.seconds), c.want);
    EXPECT_EQ(r.Zone, c.zone);
    EXPECT_EQ(r.At.offset_sec, c.offset);
  }
}

// Several of these are refusals that IsRateLimitMessage accepts, such as the Europe/Warsaw
// sentence, so a recognised limit may come without a reset. The rest break the time's form: a
// blank before "pm", hour 13, minute 60, capital "PM", or letters straight after it.
TEST(ParseResetTime, ZeroForWhatItCannotRead) {
  const char* texts[] = {
      "",
      "You've hit your limit",
      "resets 5pm (Mars/Olympus)",  // an unknown zone is not read as local
      "resets 5 pm (America/New_York)",
      "resets 5:30 pm (America/New_York)",
      "resets 13pm (UTC)",
      "resets 5:60pm (UTC)",
      "resets 5PM (UTC)",
      "You've hit your weekly limit · resets Mon 9am",
      "Weekly limit reached · resets Dec 2, 7pm (Europe/Moscow)",
      "Claude usage limit reached. Your limit will reset at 5pm (Europe/Warsaw).",
      "resets 3pmish",
  };
  auto now = utc("2025-01-15T12:00:00Z");
  for (const char* t : texts) EXPECT_TRUE(ParseResetTime(t, now).IsZero()) << t;
}

// New York: 3pm is 20:00 UTC, but now is 21:00 UTC, so the reset moves to the 16th. Tokyo: 3:15pm
// less nine hours is 06:15 UTC, still ahead, and the full stop after the time does no harm.
TEST(ParseResetTime, WithoutAZoneReadsLocalTime) {
  struct Case {
    const char* tz;
    const char* text;
    const char* now;
    const char* want;
    const char* zone;
    int offset;
  } cases[] = {
      {"America/New_York", "5-hour limit reached ∙ resets 3pm", "2025-01-15T21:00:00Z",
       "2025-01-16T20:00:00Z", "EST", -5 * 3600},
      {"Asia/Tokyo", "resets 3:15pm.", "2025-01-15T00:00:00Z", "2025-01-15T06:15:00Z", "JST",
       9 * 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // Must be in place before the parse, and lives until the end of this pass, so the next case
    // starts from the original TZ.
    ScopedTZ tz(c.tz);
    ResetTime r = ParseResetTime(c.text, utc(c.now));
    ASSERT_FALSE(r.IsZero());
    EXPECT_EQ(base::FormatStamp(r.At.seconds), c.want);
    EXPECT_EQ(r.Zone, c.zone);
    EXPECT_EQ(r.At.offset_sec, c.offset);
  }
}

// The older result form names its reset in Unix seconds after a bar; a
// number that is no time within the horizon names none.
TEST(ParseResetTime, TheOlderFormInUnixSeconds) {
  // The number carries no zone, so the result takes the local one; with Paris set in July that is
  // CEST.
  ScopedTZ tz("Europe/Paris");
  const auto now = utc("2025-07-01T08:00:00Z");
  struct Case {
    const char* text;
    // The accepted reset is four hours after now. 1752100000 is 743200 seconds after it, about 8.6
    // days, and is refused; the number with twenty digits does not fit 64 bits.
    const char* want;  // UTC; "" for none
  } cases[] = {
      {"Claude AI usage limit reached|1751371200", "2025-07-01T12:00:00Z"},
      {"Claude AI usage limit reached|1751371200000", ""},  // milliseconds
      {"Claude AI usage limit reached|1752100000", ""},     // more than eight days ahead
      {"Claude AI usage limit reached|99999999999999999999", ""},
      {"Claude AI usage limit reached|", ""},
      {"Claude AI usage limit reached|soon", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ResetTime r = ParseResetTime(c.text, now);
    // A zero result becomes "", so one comparison checks both whether a time was found and which
    // one.
    EXPECT_EQ(r.IsZero() ? "" : base::FormatStamp(r.At.seconds), c.want);
    if (!r.IsZero()) {
      EXPECT_EQ(r.Zone, "CEST");
    }
  }
}

// Gives nothing both for a line that does not parse and for an event that is no hit; the
// expectation inside fails the test in the first case, so the two cannot be confused.
std::optional<RateLimitHit> hitOf(const std::string& line, base::Clock::time_point now) {
  auto ev = ParseLine(line);
  EXPECT_TRUE(ev.has_value()) << line;
  if (!ev) return std::nullopt;
  return RateLimitFromEvent(*ev, now);
}

// Which wordings count depends on the event. A rejected rate_limit_event builds its message from
// the limit's type, an assistant event marked rate_limit uses its text or a general message, and
// an unmarked assistant text must match a narrower form than a result does. The same words from a
// user event are no hit.
TEST(RateLimitFromEvent, TheFormsTheAgentWrites) {
  ScopedTZ tz("Europe/Paris");
  auto now = utc("2025-07-01T08:00:00Z");
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> message;  // none: no hit
    const char* reset;                   // UTC, "" for zero
    const char* zone;
  } cases[] = {
      {"rejected event",
       R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1751371200,"rateLimitType":"five_hour"}})",
       "five_hour usage limit reached", "2025-07-01T12:00:00Z", "CEST"},
      {"rejected event with its reset in milliseconds",
       R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1751371200000,"rateLimitType":"five_hour"}})",
       "five_hour usage limit reached", "", ""},
      {"rejected event without type or reset",
       R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":"soon"}})",
       "usage limit reached", "", ""},
      {"allowed event",
       R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed","resetsAt":1751371200}})",
       std::nullopt, "", ""},
      {"event without info", R"({"type":"rate_limit_event","rate_limit_info":"x"})", std::nullopt,
       "", ""},
      {"assistant error",
       R"({"type":"assistant","error":"rate_limit","message":{"content":[{"type":"tool_use"},{"type":"text","text":" \n"},{"type":"text","text":"  You've hit your session limit · resets 2:30pm (Europe/Paris)\n"}]}})",
       "You've hit your session limit · resets 2:30pm (Europe/Paris)", "2025-07-01T12:30:00Z",
       "CEST"},
      {"assistant error without text",
       R"({"type":"assistant","error":"rate_limit","message":{"content":[]}})",
       "usage limit reached", "", ""},
      {"assistant text",
       R"j({"type":"assistant","message":{"content":[{"type":"text","text":"fine"},{"type":"text","text":"You’ve hit your limit · resets 5pm (America/New_York)"}]}})j",
       "You’ve hit your limit · resets 5pm (America/New_York)", "2025-07-01T21:00:00Z", "EDT"},
      // The agent's prose may quote the wider forms.
      {"assistant prose",
       R"({"type":"assistant","message":{"content":[{"type":"text","text":"The log says: usage limit reached ∙ resets 3pm"}]}})",
       std::nullopt, "", ""},
      {"result text",
       R"({"type":"result","result":"Claude usage limit reached. Your limit will reset at 5pm (Europe/Warsaw)."})",
       "Claude usage limit reached. Your limit will reset at 5pm (Europe/Warsaw).", "", ""},
      {"plain result", R"({"type":"result","result":"done"})", std::nullopt, "", ""},
      {"user event",
       R"({"type":"user","message":{"content":[{"type":"text","text":"You've hit your limit"}]}})",
       std::nullopt, "", ""},
      {"error of another kind",
       R"({"type":"assistant","error":"overloaded","message":{"content":[{"type":"text","text":"busy"}]}})",
       std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hit = hitOf(c.line, now);
    // Stops the test unless both are present or both absent, which is what allows *c.message to be
    // read below once hit is known to hold a value.
    ASSERT_EQ(hit.has_value(), c.message.has_value());
    if (!hit) continue;
    EXPECT_EQ(hit->Message, *c.message);
    // An empty reset here means a hit whose time is unknown, which is different from no hit.
    if (std::string_view(c.reset).empty()) {
      EXPECT_TRUE(hit->Reset.IsZero());
      continue;
    }
    EXPECT_EQ(base::FormatStamp(hit->Reset.At.seconds), c.reset);
    EXPECT_EQ(hit->Reset.Zone, c.zone);
  }
}

}  // namespace
}  // namespace quorlane::claude
