/*
 * Checks the usage analytics at two levels: the detectors fed by hand, and the same results read
 * through a store backed by a database. Scoped limits come from raw JSON; burn climbs come from
 * readings added one at a time to a BurnDetector, whose Finish fills the leaderboard; spend, task
 * and hourly cost boards come from lists of runs. Most checks are tables of small cases that build
 * on shared helpers for stamps, readings and runs. The later tests use the fixture's store, its
 * second connection raw_ and its settable clock, and compare the leaderboard kept across writes
 * with one computed afresh.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "store/analytics_internal.hpp"
#include "store/store.hpp"
#include "support/store_fixture.hpp"

namespace quorlane::store {
namespace {

using internal::BurnDetector;
using ::testing::ElementsAre;
using ::testing::FieldsAre;

// ---------------------------------------------------------------------------
// Scoped weekly limits read from the raw usage answer.

struct ScopedCase {
  const char* name;
  const char* raw;
  // Expected entries in the order the answer lists them, since the loop below compares by index.
  std::vector<domain::ScopedWeekly> want;
};

// An element is kept when its kind is exactly weekly_scoped, case included, and scope.model is an
// object, even an empty one. A missing display_name then reads as empty text and a missing percent
// as 0, while a null or empty scope makes the element skipped.
TEST(ExtractScopedWeekly, Table) {
  const std::vector<ScopedCase> cases = {
      {"empty text", "", {}},
      {"not json", "{limits:", {}},
      {"trailing garbage", R"({"limits":[]} x)", {}},
      {"json null", "null", {}},
      {"no limits key", R"({"five_hour":{}})", {}},
      {"two scoped, one with null scope",
       R"({"limits":[
            {"kind":"weekly_scoped","percent":41.5,"scope":{"model":{"display_name":"Opus"}}},
            {"kind":"weekly_scoped","percent":12,"scope":null}]})",
       {{"Opus", 41.5}}},
      {"other kinds and missing model skipped, order kept",
       R"({"limits":[
            {"kind":"weekly","percent":70,"scope":{"model":{"display_name":"All"}}},
            {"kind":"weekly_scoped","percent":3,"scope":{"model":{"display_name":"Sonnet"}}},
            {"kind":"weekly_scoped","percent":9,"scope":{}},
            {"kind":"Weekly_Scoped","percent":9,"scope":{"model":{"display_name":"X"}}},
            {"kind":"weekly_scoped","percent":8,"scope":{"model":{"display_name":"Opus"}}}]})",
       {{"Sonnet", 3}, {"Opus", 8}}},
      {"empty name kept, missing percent is 0",
       R"({"limits":[{"kind":"weekly_scoped","scope":{"model":{"display_name":""}}},
                     {"kind":"weekly_scoped","scope":{"model":{}}}]})",
       {{"", 0}, {"", 0}}},
      {"unknown keys ignored",
       R"({"x":[1,2],"limits":[{"kind":"weekly_scoped","percent":5,"extra":"y",
            "scope":{"model":{"display_name":"Opus","id":7}}}]})",
       {{"Opus", 5}}},
      // Any value of the wrong type makes the whole answer unreadable.
      {"top level is a list", R"([{"limits":[]}])", {}},
      {"limits is text", R"({"limits":"none"})", {}},
      {"percent is text",
       R"({"limits":[{"kind":"weekly_scoped","percent":"5","scope":{"model":{"display_name":"A"}}}]})",
       {}},
      {"mismatch in a skipped element",
       R"({"limits":[{"kind":"weekly_scoped","percent":5,"scope":{"model":{"display_name":"A"}}},
                     {"kind":7}]})",
       {}},
      {"scope is a list", R"({"limits":[{"kind":"weekly_scoped","percent":5,"scope":[]}]})", {}},
      {"display name is a number",
       R"({"limits":[{"kind":"weekly_scoped","percent":5,"scope":{"model":{"display_name":1}}}]})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Unreadable text and a readable answer without scoped limits both give an empty vector, so a
    // caller can't tell them apart from the result.
    auto got = internal::extractScopedWeekly(c.raw);
    // A fatal check, because the loop indexes c.want by positions taken from got.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Model, c.want[i].Model);
      EXPECT_EQ(got[i].Percent, c.want[i].Percent);
    }
  }
}

// ---------------------------------------------------------------------------
// Fastest burns.

struct Reading {
  int minute;  // minutes after 2026-03-02T00:00:00Z
  double util;
  // Readings share this reset text unless a case gives another. A change of text between two
  // readings ends an open climb, so a case that isn't about resets must leave it alone.
  const char* resets = "2026-03-02T05:00:00Z";
};

// Minutes past 1439 run on into the next day: 1540 gives 2026-03-03T01:40:00Z.
std::string stampAt(int minute) {
  using namespace std::chrono;
  return base::FormatStamp(sys_seconds{sys_days{2026y / March / 2} + minutes{minute}});
}

// Feeds the readings to a new detector under row ids 1, 2, 3 and so on, in the order given, then
// finishes once. The day passed as today only decides which entries are marked and which one fills
// TodayFastestBurn.
domain::LeaderboardData burnsOf(const std::vector<Reading>& readings,
                                std::string_view today = "2026-03-02") {
  BurnDetector d;
  int64_t row = 0;
  for (const auto& r : readings) d.Add(++row, stampAt(r.minute), r.util, r.resets);
  domain::LeaderboardData out;
  d.Finish(today, out);
  return out;
}

// Both ends are minutes on the scale of Reading, so the expected duration in seconds is their
// difference times 60.
struct Climb {
  int startMinute;
  int reachMinute;
  double startUtil;
  double peakUtil;
};

// The test on forgetting readings uses only name and readings; want matters to ClimbDetection
// alone.
struct BurnCase {
  const char* name;
  std::vector<Reading> readings;
  std::vector<Climb> want;
};

// Spells out the rules of a climb. It opens at a reading below 10 and closes at the first one of
// 95 or more; a fall of more than 40 from the previous reading, or a new reset text, drops it.
// With 8, 60, 19, 97 the fall is 41, so the climb is lost, and 19 is too high to open another.
// With 70, 40, 10 each fall is 30, so the climb lives on although it lost 60 in all.
std::vector<BurnCase> climbCases() {
  // Points at a string literal, so the pointers copied into the returned cases stay valid after
  // this function ends.
  const char* other = "2026-03-02T10:00:00Z";
  return {
      {"steady climb", {{0, 5}, {60, 50}, {120, 96}}, {{0, 120, 5, 96}}},
      {"reset text change drops the climb; a later low reading opens a new one",
       {{0, 5}, {60, 50}, {120, 96, other}, {180, 3, other}, {200, 95, other}},
       {{180, 200, 3, 95}}},
      {"drop of more than 40 drops the climb, 19 opens nothing",
       {{0, 8}, {10, 60}, {20, 19}, {30, 97}},
       {}},
      {"drop of exactly 40 keeps it", {{0, 8}, {10, 60}, {20, 20}, {30, 97}}, {{0, 30, 8, 97}}},
      {"exactly 10 opens nothing", {{0, 10}, {10, 99}}, {}},
      {"exactly 95 closes", {{0, 9.99}, {10, 95}}, {{0, 10, 9.99, 95}}},
      {"opens at the first low reading", {{0, 4}, {5, 2}, {9, 96}}, {{0, 9, 4, 96}}},
      {"no climb without a low start", {{0, 50}, {5, 96}}, {}},
      {"a recorded climb leaves none open",
       {{0, 5}, {5, 95}, {10, 99}, {15, 5}, {40, 100}},
       {{0, 5, 5, 95}, {15, 40, 5, 100}}},
      {"the drop is measured from the previous reading only",
       {{0, 5}, {10, 70}, {20, 40}, {30, 10}, {40, 96}},
       {{0, 40, 5, 96}}},
  };
}

TEST(FastestBurns, ClimbDetection) {
  for (const auto& c : climbCases()) {
    SCOPED_TRACE(c.name);
    auto out = burnsOf(c.readings);
    // Fatal, so that a missing climb ends the test here and the loop doesn't read past the end of
    // FastestBurns.
    ASSERT_EQ(out.FastestBurns.size(), c.want.size());
    // Sorted shortest first; every case lists its climbs in that order.
    for (size_t i = 0; i < c.want.size(); ++i) {
      const auto& e = out.FastestBurns[i];
      const auto& w = c.want[i];
      EXPECT_EQ(e.Rank, static_cast<int64_t>(i) + 1);
      EXPECT_EQ(e.StartedAt, stampAt(w.startMinute));
      EXPECT_EQ(e.ReachedAt, stampAt(w.reachMinute));
      // For the steady climb from minute 0 to 120 this is 7200 seconds.
      EXPECT_EQ(e.DurationS, (w.reachMinute - w.startMinute) * 60);
      EXPECT_EQ(e.StartUtil, w.startUtil);
      EXPECT_EQ(e.PeakUtil, w.peakUtil);
    }
  }
}

// Every board entry of the burns, as text, for comparing two detectors.
std::string burnBoard(const BurnDetector& d, std::string_view today = "2026-03-02") {
  // Finish works on a const detector, so a board can be taken in the middle of a sequence and
  // readings added afterwards. Comparing the encoded text covers ranks, stamps and today's entry
  // in one check.
  domain::LeaderboardData out;
  d.Finish(today, out);
  return base::json::Encode(domain::ToJson(out));
}

// The oldest readings forgotten give what feeding only the rest gives, at
// every cut of every sequence, and both go on alike: the readings that
// follow (a low one, a climb, a close) find the same climbs.
TEST(FastestBurns, ForgettingTheOldestEqualsFeedingTheRest) {
  const char* other = "2026-03-02T10:00:00Z";
  std::vector<BurnCase> cases = climbCases();
  // The added cases leave want empty because this test compares two detectors with each other and
  // doesn't look at it.
  cases.push_back({"a long climb with low readings inside it",
                   {{0, 2}, {5, 9}, {10, 30}, {15, 4}, {20, 60}, {25, 8}, {30, 96}, {35, 3}},
                   {}});
  cases.push_back({"climbs closed by a reset and reopened at once",
                   {{0, 5}, {5, 50}, {10, 4, other}, {15, 97, other}, {20, 1}, {25, 30}},
                   {}});
  cases.push_back(
      {"nothing low after an early start", {{0, 1}, {5, 20}, {10, 40}, {15, 60}, {20, 80}}, {}});
  // These start at minute 600, later than the last reading of every case, so time keeps moving
  // forward. The 6 and the 99 bracket one climb, and the final 2 and 40 leave another one open.
  const std::vector<Reading> after = {{600, 6}, {605, 50}, {610, 99}, {615, 2}, {620, 40}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& rs = c.readings;
    // The bound is inclusive: cut 0 forgets nothing, and cut equal to the size forgets every
    // reading, which leaves the second detector with no input at all.
    for (size_t cut = 0; cut <= rs.size(); ++cut) {
      SCOPED_TRACE("first kept reading " + std::to_string(cut));
      BurnDetector all;
      for (size_t i = 0; i < rs.size(); ++i)
        all.Add(static_cast<int64_t>(i) + 1, stampAt(rs[i].minute), rs[i].util, rs[i].resets);
      // Keeps the row ids the readings have in the full sequence instead of counting from 1 again.
      // Both detectors must know a reading by the same id, since ForgetBefore and findLow work
      // with ids.
      BurnDetector rest;
      for (size_t i = cut; i < rs.size(); ++i)
        rest.Add(static_cast<int64_t>(i) + 1, stampAt(rs[i].minute), rs[i].util, rs[i].resets);
      // The readings still there, as the table would be asked for them.
      auto findLow = [&](int64_t from,
                         int64_t to) -> base::Result<std::optional<BurnDetector::Low>> {
        // Row ids start at 1 and end at the number of readings, so the asked range is clamped at
        // both ends before it is used as an index. The first low row in the range wins.
        for (int64_t row = std::max<int64_t>(from, 1);
             row <= to && row <= static_cast<int64_t>(rs.size()); ++row) {
          const Reading& r = rs[static_cast<size_t>(row - 1)];
          // Records a failure without leaving the lambda. Forgotten rows would already be gone
          // from a real table, so a detector that asks for them relies on data it can't have.
          if (static_cast<size_t>(row) <= cut) ADD_FAILURE() << "asked for a forgotten reading";
          // The same limit that opens a climb: 9.99 counts as low and exactly 10 doesn't.
          if (r.util < 10)
            return std::optional<BurnDetector::Low>{BurnDetector::Low{
                row, stampAt(r.minute), *base::ParseRFC3339(stampAt(r.minute)), r.util}};
        }
        // An empty optional inside a successful result means that the range holds no low reading,
        // which is distinct from a failed lookup.
        return std::optional<BurnDetector::Low>{};
      };
      // The argument is the first row to keep. With cut 2, rows 1 and 2 go and row 3 is the oldest
      // left. The lookup lets the detector search the remaining readings for a low one.
      ASSERT_OK(all.ForgetBefore(static_cast<int64_t>(cut) + 1, findLow));
      // Compared before anything else is added, so a difference caused by forgetting is told apart
      // from one that shows only as later readings arrive.
      EXPECT_EQ(burnBoard(all), burnBoard(rest));
      // Ids go on from the full sequence even when all its readings were forgotten, so both
      // detectors see the same increasing ids.
      int64_t row = static_cast<int64_t>(rs.size());
      for (const auto& r : after) {
        ++row;
        all.Add(row, stampAt(r.minute), r.util, r.resets);
        rest.Add(row, stampAt(r.minute), r.util, r.resets);
        EXPECT_EQ(burnBoard(all), burnBoard(rest)) << "after the reading at minute " << r.minute;
      }
    }
  }
}

TEST(FastestBurns, RankingTopFiveAndToday) {
  // Six climbs on the first day, then a slower one on the next day, "today".
  std::vector<Reading> rs;
  // The climbs run one after another with a gap of 5 minutes: 0 to 10, 15 to 75, 80 to 100, and so
  // on. The fall from 99 to 1 between them does no harm, because reaching 99 has already closed
  // the climb.
  int t = 0;
  for (int len : {10, 60, 20, 50, 30, 40}) {
    rs.push_back({t, 1});
    rs.push_back({t + len, 99});
    t += len + 5;
  }
  // Minute 1540 is 01:40 on 2026-03-03, which puts the seventh climb alone on that day.
  t = 24 * 60 + 100;
  rs.push_back({t, 1});
  rs.push_back({t + 70, 99});

  auto out = burnsOf(rs, "2026-03-03");
  ASSERT_EQ(out.FastestBurns.size(), 5u);
  std::vector<int64_t> durations;
  for (const auto& e : out.FastestBurns) {
    durations.push_back(e.DurationS);
    EXPECT_FALSE(e.IsToday);
  }
  // The board is cut to five after sorting by duration. The climb of 60 minutes, 3600 seconds,
  // would be sixth and falls off.
  EXPECT_THAT(durations, ElementsAre(600, 1200, 1800, 2400, 3000));
  ASSERT_TRUE(out.TodayFastestBurn.has_value());
  // The rank counts all seven climbs and not just the five shown: 70 minutes is slower than 10,
  // 20, 30, 40, 50 and 60.
  EXPECT_EQ(out.TodayFastestBurn->Rank, 7);
  EXPECT_EQ(out.TodayFastestBurn->DurationS, 4200);
  EXPECT_TRUE(out.TodayFastestBurn->IsToday);

  auto notToday = burnsOf(rs, "2026-03-05");
  // A day without a climb has no entry here, unlike the spend and task boards, which give a
  // placeholder with zero.
  EXPECT_FALSE(notToday.TodayFastestBurn.has_value());

  // On the earlier day the best entry of that day is rank 1.
  auto earlier = burnsOf(rs, "2026-03-02");
  ASSERT_TRUE(earlier.TodayFastestBurn.has_value());
  EXPECT_EQ(earlier.TodayFastestBurn->Rank, 1);
  EXPECT_TRUE(earlier.FastestBurns[0].IsToday);
}

TEST(FastestBurns, UnreadableStampOpensAndClosesNothing) {
  struct Step {
    // Free text instead of a minute, so that a case can pass a stamp that doesn't parse.
    std::string at;
    double util;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<int64_t> durations;
  };
  // In the first case the 99 has no usable time, so the climb closes at minute 30 and lasts 1800
  // seconds. In the last one the 90 still counts as the previous value: 90 to 45 is a fall of 45
  // and drops the climb. Were that reading ignored, 5 to 45 would be a rise and 96 would close a
  // climb of 20 minutes.
  const std::vector<Case> cases = {
      {"cannot close", {{stampAt(0), 5}, {"yesterday-ish", 99}, {stampAt(30), 96}}, {1800}},
      {"cannot open", {{"bad", 5}, {stampAt(10), 50}, {stampAt(20), 96}}, {}},
      {"still the previous reading for a drop",
       {{stampAt(0), 5}, {"bad", 90}, {stampAt(10), 45}, {stampAt(20), 96}},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BurnDetector d;
    int64_t row = 0;
    // The reset text is compared between readings, so a constant that isn't a stamp will do to
    // keep them in one window.
    for (const auto& s : c.steps) d.Add(++row, s.at, s.util, "r");
    domain::LeaderboardData out;
    d.Finish("2026-03-02", out);
    std::vector<int64_t> got;
    for (const auto& e : out.FastestBurns) got.push_back(e.DurationS);
    EXPECT_EQ(got, c.durations);
  }
}

// ---------------------------------------------------------------------------
// The run boards.

domain::Run paid(int64_t task, std::string started, double cost, std::string ended = "") {
  // An empty end stands for a run that has none. Such a run can still count for spend and tasks,
  // but not for cost per hour.
  domain::Run r;
  r.TaskID = task;
  r.StartedAt = std::move(started);
  r.EndedAt = std::move(ended);
  r.CostUSD = cost;
  return r;
}

// The three detectors add to the same result, each filling its own board and its own entry for
// today. No readings are involved, so the burn boards stay empty.
domain::LeaderboardData runBoards(const std::vector<domain::Run>& runs, std::string_view today) {
  domain::LeaderboardData out;
  internal::detectHighestDailySpend(runs, today, out);
  internal::detectMaxQuorlanes(runs, today, out);
  internal::detectMostTasksDaily(runs, today, out);
  return out;
}

TEST(RunBoards, NoPaidRunTodayGivesPlaceholders) {
  std::vector<domain::Run> runs = {
      paid(1, "2026-03-01T10:00:00Z", 2.0, "2026-03-01T11:00:00Z"),
      paid(2, "2026-03-01T12:00:00Z", 1.0), paid(3, "2026-02-28T09:00:00Z", 5.0),
      paid(4, "2026-03-04T09:00:00Z", 0),  // today, but unpaid
  };
  auto out = runBoards(runs, "2026-03-04");
  ASSERT_TRUE(out.TodayDailySpend.has_value());
  // The placeholder's rank is one past the ranked days. Two days have paid runs, so an unpaid
  // today comes third with zero.
  EXPECT_THAT(*out.TodayDailySpend, FieldsAre(3, "2026-03-04", 0.0, true));
  ASSERT_TRUE(out.TodayMostTasks.has_value());
  EXPECT_THAT(*out.TodayMostTasks, FieldsAre(3, "2026-03-04", 0, true));
  // A rate belongs to one run, so without a qualifying run today there is nothing to put in a
  // placeholder.
  EXPECT_FALSE(out.TodayMaxQuorlane.has_value());

  // Today's placeholder isn't added to the board itself. The two boards order the same days
  // differently: 2026-02-28 leads on spend with 5.0 against 2.0 + 1.0, while 2026-03-01 leads on
  // tasks with 2 against 1.
  ASSERT_EQ(out.HighestDailySpend.size(), 2u);
  EXPECT_THAT(out.HighestDailySpend[0], FieldsAre(1, "2026-02-28", 5.0, false));
  EXPECT_THAT(out.HighestDailySpend[1], FieldsAre(2, "2026-03-01", 3.0, false));
  ASSERT_EQ(out.MostTasksDaily.size(), 2u);
  EXPECT_THAT(out.MostTasksDaily[0], FieldsAre(1, "2026-03-01", 2, false));
  EXPECT_THAT(out.MostTasksDaily[1], FieldsAre(2, "2026-02-28", 1, false));
}

TEST(RunBoards, NoRunsAtAll) {
  auto out = runBoards({}, "2026-03-04");
  EXPECT_TRUE(out.HighestDailySpend.empty());
  EXPECT_TRUE(out.MaxQuorlanes.empty());
  EXPECT_TRUE(out.MostTasksDaily.empty());
  // With no ranked day at all, one past the end is rank 1.
  EXPECT_THAT(*out.TodayDailySpend, FieldsAre(1, "2026-03-04", 0.0, true));
  EXPECT_THAT(*out.TodayMostTasks, FieldsAre(1, "2026-03-04", 0, true));
  EXPECT_FALSE(out.TodayMaxQuorlane.has_value());

  // An empty board goes out as null, the today placeholders as objects.
  auto j = domain::ToJson(out);
  EXPECT_TRUE(j["fastest_burns"].is_null());
  EXPECT_TRUE(j["highest_daily_spend"].is_null());
  EXPECT_TRUE(j["max_burn_rates"].is_null());
  EXPECT_TRUE(j["most_tasks_daily"].is_null());
  // An absent entry for today is left out of the object instead of being written as null.
  EXPECT_FALSE(j.contains("today_fastest_burn"));
  EXPECT_FALSE(j.contains("today_max_burn_rate"));
  EXPECT_EQ(j["today_daily_spend"]["is_today"], true);
}

TEST(RunBoards, TodaySeventhBySpendKeepsItsRank) {
  std::vector<domain::Run> runs;
  // Days 1..7 of March with spends 7, 6, 5, 4, 3, 2, 1 (today is the 7th).
  for (int d = 1; d <= 7; ++d) {
    std::string day = fmt::format("2026-03-{:02}", d);
    // Day 1 costs 7.0 and day 7 costs 1.0, so the order by spend is also the order by date.
    runs.push_back(paid(d, day + "T08:00:00Z", 8.0 - d));
    // A second task on the first days makes the tasks board differ from spend.
    if (d <= 2) runs.push_back(paid(100 + d, day + "T09:00:00Z", 0.0));
  }
  auto out = runBoards(runs, "2026-03-07");
  // The board stops at five, so it holds days 1 to 5, and today must be found outside it.
  ASSERT_EQ(out.HighestDailySpend.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(out.HighestDailySpend[i].Rank, static_cast<int64_t>(i) + 1);
    EXPECT_EQ(out.HighestDailySpend[i].Date, fmt::format("2026-03-{:02}", i + 1));
  }
  EXPECT_THAT(*out.TodayDailySpend, FieldsAre(7, "2026-03-07", 1.0, true));
  ASSERT_EQ(out.MostTasksDaily.size(), 5u);
  ASSERT_TRUE(out.TodayMostTasks.has_value());
  EXPECT_EQ(out.TodayMostTasks->Date, "2026-03-07");
  EXPECT_EQ(out.TodayMostTasks->Count, 1);
  EXPECT_TRUE(out.TodayMostTasks->IsToday);
}

// The rate is the cost divided by the hours between start and end, and a run shorter than 60
// seconds is left out. 1.5 over one minute gives 90 per hour, and 2.0 over half an hour gives 4.
// In the offset case 12:00+01:00 is 11:00Z, so the run lasts one hour and not two.
TEST(RunBoards, CostPerHour) {
  struct Case {
    const char* name;
    domain::Run run;
    std::optional<double> rate;  // none: not on the board
  };
  const std::vector<Case> cases = {
      {"59 seconds", paid(1, "2026-03-01T10:00:00Z", 1.0, "2026-03-01T10:00:59Z"), std::nullopt},
      {"exactly 60 seconds", paid(1, "2026-03-01T10:00:00Z", 1.5, "2026-03-01T10:01:00Z"), 90.0},
      {"half an hour", paid(1, "2026-03-01T10:00:00Z", 2.0, "2026-03-01T10:30:00Z"), 4.0},
      {"no end", paid(1, "2026-03-01T10:00:00Z", 2.0), std::nullopt},
      {"unparseable end", paid(1, "2026-03-01T10:00:00Z", 2.0, "soon"), std::nullopt},
      {"unparseable start", paid(1, "2026-03-01 10:00:00", 2.0, "2026-03-01T11:00:00Z"),
       std::nullopt},
      {"cost 0", paid(1, "2026-03-01T10:00:00Z", 0, "2026-03-01T11:00:00Z"), std::nullopt},
      {"end before start", paid(1, "2026-03-01T10:00:00Z", 1.0, "2026-03-01T09:00:00Z"),
       std::nullopt},
      {"offsets count", paid(1, "2026-03-01T10:00:00Z", 3.0, "2026-03-01T12:00:00+01:00"), 3.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Today is set to the day the runs start on, so a run that makes the board must also be
    // today's entry at rank 1.
    auto out = runBoards({c.run}, "2026-03-01");
    if (!c.rate) {
      EXPECT_TRUE(out.MaxQuorlanes.empty());
      EXPECT_FALSE(out.TodayMaxQuorlane.has_value());
      // Leaves before the checks below, which index the first element of a board that is empty
      // here.
      continue;
    }
    ASSERT_EQ(out.MaxQuorlanes.size(), 1u);
    // The rate is computed and may carry rounding, so it is compared within a few units in the
    // last place; the cost is only passed through and must match exactly.
    EXPECT_DOUBLE_EQ(out.MaxQuorlanes[0].RatePerH, *c.rate);
    EXPECT_EQ(out.MaxQuorlanes[0].CostUSD, c.run.CostUSD);
    EXPECT_EQ(out.MaxQuorlanes[0].Date, "2026-03-01");
    ASSERT_TRUE(out.TodayMaxQuorlane.has_value());
    EXPECT_EQ(out.TodayMaxQuorlane->Rank, 1);
  }
}

TEST(RunBoards, CostPerHourRankingAndToday) {
  std::vector<domain::Run> runs;
  // Rates 1..7 per hour on one-hour runs; the slowest one started today.
  for (int i = 1; i <= 7; ++i) {
    std::string day = i == 1 ? "2026-03-09" : "2026-03-01";
    // Each run lasts one hour, so its cost is also its rate, and the task id has the same number.
    runs.push_back(paid(i, day + "T10:00:00Z", i, day + "T11:00:00Z"));
  }
  auto out = runBoards(runs, "2026-03-09");
  ASSERT_EQ(out.MaxQuorlanes.size(), 5u);
  // The fields are rank, date, task id, cost, rate and the today flag.
  EXPECT_THAT(out.MaxQuorlanes[0], FieldsAre(1, "2026-03-01", 7, 7.0, 7.0, false));
  // The five highest rates are 7, 6, 5, 4 and 3, so the last place goes to task 3. Today's run,
  // with rate 1, is found beyond them at rank 7.
  EXPECT_EQ(out.MaxQuorlanes[4].TaskID, 3);
  ASSERT_TRUE(out.TodayMaxQuorlane.has_value());
  EXPECT_THAT(*out.TodayMaxQuorlane, FieldsAre(7, "2026-03-09", 1, 1.0, 1.0, true));
}

// Spend adds up the cost of paid runs, while the task board counts distinct tasks: the two runs of
// task 2 give 1.25 + 0.75 = 2.0 but only one task. The run with the cut-off start has no full date
// to be grouped under, so its 9.0 appears nowhere.
TEST(RunBoards, WhatCountsWhere) {
  std::vector<domain::Run> runs = {
      paid(1, "2026-03-05T10:00:00Z", 0, "2026-03-05T11:00:00Z"),  // free: nowhere
      paid(2, "2026-03-05T10:00:00Z", 1.25),                       // no end: spend and tasks
      paid(3, "2026-03-0", 9.0, "2026-03-05T11:00:00Z"),           // too short: nowhere
      paid(2, "2026-03-05T12:00:00Z", 0.75),                       // same task again
  };
  auto out = runBoards(runs, "2026-03-05");
  EXPECT_TRUE(out.MaxQuorlanes.empty());
  ASSERT_EQ(out.HighestDailySpend.size(), 1u);
  EXPECT_THAT(out.HighestDailySpend[0], FieldsAre(1, "2026-03-05", 2.0, true));
  EXPECT_THAT(*out.TodayDailySpend, FieldsAre(1, "2026-03-05", 2.0, true));
  ASSERT_EQ(out.MostTasksDaily.size(), 1u);
  EXPECT_THAT(out.MostTasksDaily[0], FieldsAre(1, "2026-03-05", 1, true));
}

// ---------------------------------------------------------------------------
// The table through the store.

using UsageStoreTest = storetest::StoreTest;

// Both reset texts are fixed, so readings stored through this helper belong to one window unless a
// test changes them. Passing no opus value stores NULL, which must stay distinct from 0.
domain::UsageSnapshot snapAt(std::string at, double five, std::optional<double> opus,
                             std::string raw = "{}") {
  domain::UsageSnapshot s;
  s.CapturedAt = std::move(at);
  s.FiveHourUtil = five;
  s.FiveHourResetsAt = "2026-03-02T05:00:00Z";
  s.SevenDayUtil = 33.5;
  s.SevenDayResetsAt = "2026-03-08T00:00:00Z";
  s.SevenDayOpusUtil = opus;
  s.RawJSON = std::move(raw);
  return s;
}

TEST_F(UsageStoreTest, LatestOfEmptyTableIsNone) {
  auto latest = store_->LatestUsageSnapshot();
  // An empty table is a success that holds no snapshot, so the result and the optional inside it
  // are checked separately.
  ASSERT_OK(latest);
  EXPECT_FALSE(latest->has_value());
}

TEST_F(UsageStoreTest, InsertAndReadBack) {
  const std::string raw =
      R"({"limits":[{"kind":"weekly_scoped","percent":12.5,"scope":{"model":{"display_name":"Opus"}}}]})";
  // Inserted out of order: the newest by captured_at wins, not the last row.
  ASSERT_OK(store_->InsertUsageSnapshot(snapAt("2026-03-02T10:00:10Z", 20, 0.0, raw)));
  ASSERT_OK(store_->InsertUsageSnapshot(snapAt("2026-03-02T10:00:00Z", 10, std::nullopt)));
  // Looks at the column through the second connection, to prove that the missing value was stored
  // as NULL and not as 0.
  EXPECT_EQ(storetest::Scalar(raw_,
                              "SELECT COUNT(*) FROM usage_snapshots WHERE "
                              "seven_day_opus_util IS NULL"),
            "1");

  auto latest = store_->LatestUsageSnapshot();
  ASSERT_OK(latest);
  ASSERT_TRUE(latest->has_value());
  // The first star unwraps the result, the second the optional.
  const auto& s = **latest;
  EXPECT_EQ(s.CapturedAt, "2026-03-02T10:00:10Z");
  EXPECT_EQ(s.FiveHourUtil, 20);
  EXPECT_EQ(s.FiveHourResetsAt, "2026-03-02T05:00:00Z");
  EXPECT_EQ(s.SevenDayUtil, 33.5);
  EXPECT_EQ(s.SevenDayResetsAt, "2026-03-08T00:00:00Z");
  EXPECT_EQ(s.SevenDayOpusUtil, std::optional<double>(0.0));
  EXPECT_EQ(s.RawJSON, raw);
  ASSERT_EQ(s.ScopedWeekly.size(), 1u);
  EXPECT_EQ(s.ScopedWeekly[0].Model, "Opus");
  EXPECT_EQ(s.ScopedWeekly[0].Percent, 12.5);
  // A stored 0 is a value and goes out; NULL does not.
  EXPECT_TRUE(domain::ToJson(s).contains("seven_day_opus_util"));

  // A default time point is the clock's epoch, far earlier than either reading, so both come back,
  // oldest first.
  auto since = store_->UsageSnapshotsSince(base::Clock::time_point{});
  ASSERT_OK(since);
  ASSERT_EQ(since->size(), 2u);
  EXPECT_EQ((*since)[0].CapturedAt, "2026-03-02T10:00:00Z");
  EXPECT_FALSE((*since)[0].SevenDayOpusUtil.has_value());
  EXPECT_FALSE(domain::ToJson((*since)[0]).contains("seven_day_opus_util"));
  // Only the latest reading derives the scoped limits.
  EXPECT_TRUE((*since)[1].ScopedWeekly.empty());
}

TEST_F(UsageStoreTest, SinceAndTrimBoundaries) {
  for (const char* at : {"2026-03-02T09:59:59Z", "2026-03-02T10:00:00Z", "2026-03-02T10:00:01Z"}) {
    ASSERT_OK(store_->InsertUsageSnapshot(snapAt(at, 1, std::nullopt)));
  }
  using namespace std::chrono;
  auto tenOClock = sys_days{2026y / March / 2} + hours{10};

  auto since = store_->UsageSnapshotsSince(tenOClock + milliseconds{900});
  ASSERT_OK(since);
  std::vector<std::string> got;
  for (const auto& s : *since) got.push_back(s.CapturedAt);
  // The bound is written as a whole-second stamp, so 10:00:00.9 keeps 10:00:00.
  EXPECT_THAT(got, ElementsAre("2026-03-02T10:00:00Z", "2026-03-02T10:00:01Z"));

  // Trimming removes readings older than the bound and keeps one captured exactly at it, which
  // matches how the read above treats its bound.
  ASSERT_OK(store_->TrimUsageSnapshots(tenOClock));
  EXPECT_THAT(storetest::Column(raw_, "SELECT captured_at FROM usage_snapshots ORDER BY 1"),
              ElementsAre("2026-03-02T10:00:00Z", "2026-03-02T10:00:01Z"));
}

TEST_F(UsageStoreTest, PagesTogetherAreTheUnpagedReadings) {
  // Inserted out of order, several to a second, so ties fall on page
  // boundaries and rowid order is not captured_at order; the tag tells the
  // readings apart.
  const std::pair<const char*, int> planted[] = {
      {"2026-03-02T10:00:02Z", 1},  {"2026-03-02T10:00:00Z", 2},  {"2026-03-02T10:00:02Z", 3},
      {"2026-03-02T09:59:59Z", 4},  {"2026-03-02T10:00:01Z", 5},  {"2026-03-02T10:00:02Z", 6},
      {"2026-03-02T10:00:00Z", 7},  {"2026-03-02T10:00:03Z", 8},  {"2026-03-02T10:00:02Z", 9},
      {"2026-03-02T10:00:01Z", 10}, {"2026-03-02T09:59:58Z", 11},
  };
  // The tag travels in FiveHourUtil, the one field that differs between readings of the same
  // second.
  for (const auto& [at, tag] : planted) ASSERT_OK(store_->InsertUsageSnapshot(snapAt(at, tag, 1)));
  using namespace std::chrono;
  const auto at = [](int sec) { return sys_days{2026y / March / 2} + hours{10} + seconds{sec}; };
  auto tags = [](const std::vector<domain::UsageSnapshot>& v) {
    std::vector<double> out;
    for (const auto& s : v) out.push_back(s.FiveHourUtil);
    return out;
  };
  // From before every reading, from inside a second of four, from the last
  // second, and past them all.
  for (const auto since : {at(-60), at(2), at(3), at(4)}) {
    auto want = store_->UsageSnapshotsSince(since);
    ASSERT_OK(want);
    for (const int64_t limit : {1, 2, 3, 4, 20}) {
      SCOPED_TRACE(base::FormatStamp(since) + " limit " + std::to_string(limit));
      // A new cursor starts from the first reading. It must be passed back unchanged between
      // calls, since it is what carries the position from page to page.
      store::Store::UsageCursor cursor;
      std::vector<domain::UsageSnapshot> page, got;
      // With limit 1 the 11 readings need 11 full pages and one empty page to show the end. The
      // loop allows 13 calls, so a cursor that fails to advance can't keep it running.
      for (int i = 0; i <= 12; ++i) {
        ASSERT_OK(store_->UsageSnapshotsPage(since, cursor, limit, page));
        got.insert(got.end(), page.begin(), page.end());
        // A page shorter than the limit is the last one. When the limit divides the count exactly,
        // that last page is empty.
        if (int64_t(page.size()) < limit) break;
      }
      ASSERT_LT(int64_t(page.size()), limit) << "the pages never ended";
      EXPECT_EQ(tags(got), tags(*want));
    }
  }
  // The unpaged read itself: captured_at, then insertion order.
  auto all = store_->UsageSnapshotsSince(at(-60));
  ASSERT_OK(all);
  // Readings of the same second keep the order of insertion: the four at 10:00:02 come out as 1,
  // 3, 6, 9, although others were stored between them.
  EXPECT_THAT(tags(*all), ElementsAre(11, 4, 2, 7, 5, 10, 1, 3, 6, 9, 8));
}

TEST_F(UsageStoreTest, LeaderboardReadsReadingsAndRuns) {
  // A climb from 5 to 96 early on the clock's day.
  const std::string today(storetest::kFixtureDay);
  const std::string a = today + "T00:01:00Z";
  const std::string b = today + "T00:02:00Z";
  const std::string c = today + "T00:04:00Z";

  // Stored in time order, and out of it (as after a clock set back): the
  // climb is found either way.
  for (std::vector<std::pair<std::string, double>> order :
       {std::vector<std::pair<std::string, double>>{{a, 5}, {b, 50}, {c, 96}},
        std::vector<std::pair<std::string, double>>{{c, 96}, {a, 5}, {b, 50}}}) {
    storetest::Exec(raw_, "DELETE FROM usage_snapshots");
    for (const auto& [at, util] : order) {
      ASSERT_OK(store_->InsertUsageSnapshot(snapAt(at, util, std::nullopt)));
    }
    auto lb = store_->Leaderboard();
    ASSERT_OK(lb);
    ASSERT_EQ(lb->FastestBurns.size(), 1u);
    // From 00:01 to 00:04 is 180 seconds. The start and peak values follow the duration, then the
    // today flag.
    EXPECT_THAT(lb->FastestBurns[0], FieldsAre(1, a, c, 180, 5.0, 96.0, true));
  }

  int64_t task = MustCreateTask("t");
  // Half an hour at 2.5 makes 5.0 per hour, the rate expected below. The row is written past the
  // store, which must still pick it up on the next read.
  storetest::Exec(raw_,
                  "INSERT INTO runs (task_id, started_at, ended_at, cost_usd) VALUES (?, ?, ?, ?)",
                  task, today + "T00:00:00Z", today + "T00:30:00Z", 2.5);

  auto lb = store_->Leaderboard();
  ASSERT_OK(lb);
  ASSERT_EQ(lb->FastestBurns.size(), 1u);
  EXPECT_THAT(lb->FastestBurns[0], FieldsAre(1, a, c, 180, 5.0, 96.0, true));
  ASSERT_TRUE(lb->TodayFastestBurn.has_value());
  EXPECT_THAT(*lb->TodayDailySpend, FieldsAre(1, today, 2.5, true));
  EXPECT_THAT(*lb->TodayMaxQuorlane, FieldsAre(1, today, task, 2.5, 5.0, true));
  EXPECT_THAT(*lb->TodayMostTasks, FieldsAre(1, today, 1, true));

  // A faster climb read through this connection shows at once.
  const std::string d = today + "T01:00:00Z";
  const std::string e = today + "T01:01:00Z";
  ASSERT_OK(store_->InsertUsageSnapshot(snapAt(d, 5, std::nullopt)));
  ASSERT_OK(store_->InsertUsageSnapshot(snapAt(e, 97, std::nullopt)));
  lb = store_->Leaderboard();
  ASSERT_OK(lb);
  ASSERT_EQ(lb->FastestBurns.size(), 2u);
  // The new climb takes 60 seconds against 180, so it moves to rank 1 and pushes the earlier one
  // down.
  EXPECT_THAT(lb->FastestBurns[0], FieldsAre(1, d, e, 60, 5.0, 97.0, true));
  // The bound is the start of the newer climb. Its low reading sits exactly on the bound and
  // stays, while the three older readings go.
  ASSERT_OK(store_->TrimUsageSnapshots(base::Clock::time_point(base::ParseRFC3339(d)->seconds)));
  lb = store_->Leaderboard();
  ASSERT_OK(lb);
  ASSERT_EQ(lb->FastestBurns.size(), 1u) << "the older climb went with its readings";

  // A day later by the store's clock, the same rows are no longer today's.
  clock_.Advance(std::chrono::hours{24});
  lb = store_->Leaderboard();
  ASSERT_OK(lb);
  ASSERT_EQ(lb->FastestBurns.size(), 1u);
  EXPECT_FALSE(lb->FastestBurns[0].IsToday);
  EXPECT_FALSE(lb->TodayFastestBurn.has_value());
  // One earlier day has a paid run, so the new day's placeholder gets rank 2.
  EXPECT_THAT(*lb->TodayDailySpend, FieldsAre(2, "2026-03-05", 0.0, true));
}

// The leaderboard kept across writes equals the one a fresh store makes
// from the same file, after every step of every story: readings appended,
// trimmed from the oldest (through a climb, all of them), out of order,
// from another connection, runs written and the day turning.
TEST_F(UsageStoreTest, KeptLeaderboardEqualsFullRecompute) {
  using namespace std::chrono;
  // Minute 0 of every story, chosen earlier than the clock's start so that readings and trims can
  // be placed freely around it.
  const auto midnight = storetest::kFixtureNow - hours{12};
  auto at = [&](int minute) { return midnight + minutes{minute}; };
  // A step is stored and run later, and its text names it in the trace when a comparison fails.
  struct Step {
    std::string what;
    std::function<void()> act;
  };
  auto read = [&](int minute, double util, std::string resets = "A") {
    // Captures by copy, because the step runs after this lambda has returned and its arguments are
    // gone.
    return Step{fmt::format("reading {} at minute {}", util, minute), [=, this] {
                  auto snap = snapAt(base::FormatStamp(at(minute)), util, std::nullopt);
                  snap.FiveHourResetsAt = resets;
                  ASSERT_OK(store_->InsertUsageSnapshot(snap));
                }};
  };
  auto trim = [&](int minute) {
    return Step{fmt::format("trim before minute {}", minute),
                [=, this] { ASSERT_OK(store_->TrimUsageSnapshots(at(minute))); }};
  };
  // Writes through raw_, so the store isn't told about the reading and has to notice the change by
  // itself at the next Leaderboard call.
  auto other = [&](int minute, double util) {
    return Step{fmt::format("reading {} at minute {} from another connection", util, minute),
                [=, this] {
                  storetest::Exec(raw_,
                                  "INSERT INTO usage_snapshots (captured_at, five_hour_util, "
                                  "five_hour_resets_at) VALUES (?, ?, 'A')",
                                  base::FormatStamp(at(minute)), util);
                }};
  };
  auto run = [&](double cost, int minutes) {
    return Step{fmt::format("a run costing {} for {} minutes", cost, minutes), [=, this] {
                  ASSERT_OK_AND_ASSIGN(auto r, store_->CreateRun(MustCreateTask("t"), "/wt",
                                                                 "quorlane/x", "/repo", "", 1));
                  // The clock moves between creating and finishing the run, which is what gives it
                  // its length. It stays moved for the later steps of the story.
                  clock_.Advance(std::chrono::minutes{minutes});
                  ASSERT_OK(store_->FinishRun(r.ID, "succeeded", cost, 3, "", "", ""));
                }};
  };
  auto nextDay = [&] { return Step{"the next day", [this] { clock_.Advance(hours{24}); }}; };

  // In the second story, trim(3) removes the low reading at minute 0, so the climb that ended at
  // minute 15 now starts from the 8 at minute 10. trim(12) then takes that one too, and only the
  // low reading at minute 20 is left to start the climb that closes at minute 30.
  const std::vector<std::pair<const char*, std::vector<Step>>> stories = {
      {"appended through two climbs",
       {read(0, 5), read(10, 50), read(20, 96), read(30, 3), read(40, 60), read(50, 99)}},
      {"trims into an open climb and into a reached one",
       {read(0, 2), read(5, 30), read(10, 8), read(15, 97), read(20, 1), read(25, 50), trim(3),
        trim(12), read(30, 98), read(35, 30), trim(22), read(40, 4), trim(37), read(45, 96)}},
      {"a climb whose only low reading is trimmed",
       {read(0, 1), read(5, 40), read(10, 70), trim(4), read(15, 99), read(20, 6), read(25, 97)}},
      {"every reading trimmed, then new ones",
       {read(0, 5), read(10, 96), read(20, 4), trim(60), read(70, 5), read(80, 97)}},
      {"a reading out of order until it is trimmed",
       {read(0, 5), read(30, 50), read(10, 3), read(40, 97), trim(20), read(50, 2), read(60, 99)}},
      {"a reset closes the climb",
       {read(0, 5), read(10, 50), read(20, 4, "B"), read(30, 60, "B"), trim(15),
        read(40, 96, "B")}},
      {"another connection's reading",
       {read(0, 5), other(10, 50), read(20, 96), trim(5), read(30, 2)}},
      {"runs and the day",
       {read(0, 5), run(2.5, 30), read(10, 97), run(1.25, 90), nextDay(), read(20, 3), run(4, 10),
        read(30, 99)}},
  };
  for (const auto& [name, steps] : stories) {
    SCOPED_TRACE(name);
    // Stories share one database and one clock, so the time that earlier runs and day changes
    // added is undone and both tables are emptied first.
    clock_.Set(storetest::kFixtureNow);
    storetest::Exec(raw_, "DELETE FROM usage_snapshots");
    storetest::Exec(raw_, "DELETE FROM runs");
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      step.act();
      // A fatal check inside a step returns only from that step's function, so the failure has to
      // be looked for here to stop the test.
      if (HasFatalFailure()) return;
      // Read after each step and not just at the end, so the kept leaderboard is carried through
      // every single change.
      ASSERT_OK_AND_ASSIGN(auto kept, store_->Leaderboard());
      // A second store on the same file has nothing kept from earlier calls and must compute from
      // the rows. It shares the clock, so both agree on which day is today.
      ASSERT_OK_AND_ASSIGN(auto fresh, store::Store::Open(dir_.File("quorlane.db"), clock_));
      ASSERT_OK_AND_ASSIGN(auto full, fresh->Leaderboard());
      EXPECT_EQ(base::json::Encode(domain::ToJson(kept)), base::json::Encode(domain::ToJson(full)));
    }
  }
}

// Removes the table under an open store. Each call must report the failure through its result, and
// the database's own message must still be found in it.
TEST_F(UsageStoreTest, FailuresComeBackUnchanged) {
  storetest::Exec(raw_, "DROP TABLE usage_snapshots");
  EXPECT_FALSE(store_->InsertUsageSnapshot(snapAt("2026-03-02T10:00:00Z", 1, 2.0)).has_value());
  auto latest = store_->LatestUsageSnapshot();
  ASSERT_FALSE(latest.has_value());
  EXPECT_THAT(latest.error().message, ::testing::HasSubstr("no such table: usage_snapshots"));
  EXPECT_FALSE(store_->UsageSnapshotsSince(base::Clock::now()).has_value());
  EXPECT_FALSE(store_->TrimUsageSnapshots(base::Clock::now()).has_value());
  auto lb = store_->Leaderboard();
  // The runs table is still there, yet the whole leaderboard fails instead of coming back with the
  // run boards alone.
  ASSERT_FALSE(lb.has_value());
  EXPECT_THAT(lb.error().message, ::testing::HasSubstr("no such table: usage_snapshots"));
}

}  // namespace
}  // namespace quorlane::store
