/*
 * Pins down how the daemon's bodies become records and what is derived from them. Most inputs are
 * JSON texts passed through ReadStatus or ReadCaffeinate, so the reading rules and the derivations
 * are tested together; a few records are built by hand where one member is enough. The exact
 * signature text matters here, because comparing it is how the tray decides to rebuild its menu.
 */
#include "core/tray_status.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorlane::desktop {
namespace {

// Every bad body also holds a good member: one bad member makes the whole
// record absent, not only itself.
TEST(TrayStatusTest, StatusBodiesReadWholeOrNotAtAll) {
  // Mixes known members with forecast, batch and account, which the record has no place for; they
  // must be skipped without spoiling the others.
  const std::string full =
      R"({"window_state":"open","five_hour_util":42.5,"running_count":1,"forecast":[1],)"
      R"("batch":{"parallel_n":2},"account":"me","pending_request_count":2,)"
      R"("running_runs":[{"title":"t","run_id":7,"started_at":"2026-12-16T10:00:00Z"}]})";
  ApiStatus s = ReadStatus(full);
  EXPECT_EQ(s.WindowState, "open");
  EXPECT_EQ(s.FiveHourUtil, 42.5);
  EXPECT_EQ(s.RunningCount, 1);
  ASSERT_TRUE(s.RunningRuns);
  ASSERT_EQ(s.RunningRuns->size(), 1u);
  EXPECT_EQ((*s.RunningRuns)[0].RunID, 7);
  EXPECT_EQ(s.PendingRequestCount, 2u);

  // An explicit null reads like a missing key and is no error, while a 0 stays a present value.
  ApiStatus nulls = ReadStatus(R"({"window_state":null,"limits":null,"running_count":0})");
  EXPECT_FALSE(nulls.WindowState || nulls.Limits);
  EXPECT_EQ(nulls.RunningCount, 0);

  struct Case {
    std::string name;
    std::string body;
  };
  // Where a good window_state comes first, it has been read by the time the bad member fails, so
  // these cases catch a reader that returns a half-filled record. The error object is different:
  // it is well formed and gives nothing because its key is unknown.
  const Case bad[] = {
      {"an error object", R"({"error":"store closed"})"},
      {"a key twice", R"({"window_state":"open","five_hour_util":10,"five_hour_util":20})"},
      {"a count with a fraction", R"({"window_state":"open","running_count":3.5})"},
      {"a count with an exponent", R"({"window_state":"open","running_count":1e3})"},
      {"a negative pending count", R"({"window_state":"open","pending_request_count":-1})"},
      {"a text where a number goes", R"({"window_state":"open","five_hour_util":"42"})"},
      {"a bad entry in a list",
       R"({"window_state":"open","limits":[{"kind":"session","is_active":1}]})"},
      {"a list entry that is no object", R"({"window_state":"open","running_runs":[3]})"},
      {"not one value", R"({"window_state":"open"}{})"},
      {"not an object", R"(["open"])"},
      {"not JSON", "<html>503</html>"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    ApiStatus got = ReadStatus(c.body);
    // Tests presence, not value: a member wrongly read as 0 or as an empty list would fail here as
    // well.
    EXPECT_FALSE(got.WindowState || got.FiveHourUtil || got.RunningCount || got.RunningRuns ||
                 got.Limits || got.PendingRequestCount);
  }
}

TEST(TrayStatusTest, LevelAndRing) {
  auto withUtil = [](std::optional<double> u) {
    ApiStatus s;
    s.FiveHourUtil = u;
    return s;
  };
  struct Case {
    std::optional<double> util;
    int level;
  };
  // The values sit on both sides of each limit: 59.99 is still 0 and 60 is 1, 79.99 is still 1 and
  // 80 is 2. An absent utilisation counts as 0.
  for (const auto& c :
       {Case{59.99, 0}, Case{60, 1}, Case{79.99, 1}, Case{80, 2}, Case{std::nullopt, 0}}) {
    // The -1 only labels the absent case in a failure message; it is not passed to ColourLevel.
    SCOPED_TRACE(c.util.value_or(-1));
    EXPECT_EQ(ColourLevel(withUtil(c.util)), c.level);
  }
  struct LimitCase {
    std::string body;
    int level;
  };
  // Only the first has a session limit that counts. A false or missing is_active leaves 10 % at
  // level 0, and "Session" with a capital is another kind, so 70 % decides and gives 1.
  const LimitCase limits[] = {
      {R"({"five_hour_util":10,"limits":[{"kind":"session","is_active":true}]})", 3},
      {R"({"five_hour_util":10,"limits":[{"kind":"session","is_active":false}]})", 0},
      {R"({"five_hour_util":10,"limits":[{"kind":"session"}]})", 0},
      {R"({"five_hour_util":70,"limits":[{"kind":"Session","is_active":true}]})", 1},
  };
  for (const auto& c : limits) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ColourLevel(ReadStatus(c.body)), c.level);
  }
  // A count of 0 and no count at all both mean no ring; 1 is the smallest count that shows it.
  EXPECT_FALSE(Ring(ReadStatus(R"({"pending_request_count":0})")));
  EXPECT_FALSE(Ring(ReadStatus("{}")));
  EXPECT_TRUE(Ring(ReadStatus(R"({"pending_request_count":1})")));
}

TEST(TrayStatusTest, SignatureFieldsAndWhatLeavesItAlone) {
  // Two empty records still give all ten fields, so the nine separators are present whatever is
  // missing.
  EXPECT_EQ(Signature({}, {}), "0|0|||0|false|||false|0");
  ApiStatus s = ReadStatus(
      R"({"five_hour_util":42.5,"seven_day_util":42,"seven_day_resets_at":"2026-12-20T09:00:00Z",)"
      R"("window_state":"open","running_count":2,"captured_at":"2026-12-16T10:00:05Z",)"
      R"("limits":[{"kind":"session","is_active":true}],"pending_request_count":3,)"
      R"("running_runs":[{"title":"first"}]})");
  ApiCaffeinate c =
      ReadCaffeinate(R"({"active":true,"reason":"runs","uptime":"5m","manual":false})");
  // 42.5 keeps its fraction while 42 gets none. The ninth field is true because of the active
  // session limit, and the last is the waiting count.
  EXPECT_EQ(Signature(s, c),
            "42.5|42|2026-12-20T09:00:00Z|open|2|true|runs|2026-12-16T10:00:05Z|true|3");
  // Titles of the running runs, the uptime and the manual flag are not in it.
  ApiStatus renamed = s;
  (*renamed.RunningRuns)[0].Title = "renamed";
  ApiCaffeinate later = c;
  later.Uptime = "6m";
  later.Manual = true;
  EXPECT_EQ(Signature(renamed, later), Signature(s, c));
  // Five seconds of difference in the capture time is enough for a new signature, even though no
  // number changed.
  ApiStatus fresher = s;
  fresher.CapturedAt = "2026-12-16T10:00:10Z";
  EXPECT_NE(Signature(fresher, c), Signature(s, c));
  // The shortest form that reads back: no exponent, no trailing ".0".
  ApiStatus odd;
  // The sum is not exactly 0.3 and needs 17 digits to read back as the same double. The 30
  // characters compared are 19 for it, 9 for 0.0000001 and the two separators.
  odd.FiveHourUtil = 0.1 + 0.2;
  odd.SevenDayUtil = 1e-7;
  EXPECT_EQ(Signature(odd, {}).substr(0, 30), "0.30000000000000004|0.0000001|");
}

TEST(TrayStatusTest, KeepAwakeReadsOnItsOwn) {
  // A false and two empty texts are valid values, so the record is kept and Active is present and
  // false, not absent.
  ApiCaffeinate good = ReadCaffeinate(R"({"active":false,"reason":"","uptime":"","manual":true})");
  EXPECT_EQ(good.Active, false);
  EXPECT_EQ(good.Manual, true);
  // The text "yes" is not converted to a flag; it is a wrong type and empties the record.
  ApiCaffeinate bad = ReadCaffeinate(R"({"active":"yes"})");
  EXPECT_FALSE(bad.Active || bad.Reason || bad.Uptime || bad.Manual);
}

}  // namespace
}  // namespace quorlane::desktop
