/*
 * Checks the achievements, the streak, the cost efficiency and the day arithmetic on hand-made
 * runs, then the same analytics read through a real store. The pure half needs no database: run()
 * builds a reading, one compute function is called with a fixed day, and the result is compared
 * field by field. The store half writes through store_, or through raw_ as a second connection to
 * the same database, and moves clock_ to turn the day. Its main check compares a long-lived store,
 * which keeps answers between reads, with one freshly opened on the same file after every step.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "store/analytics_internal.hpp"
#include "store/store.hpp"
#include "support/store_fixture.hpp"

namespace quorlane::store {
namespace {

using ::testing::ElementsAre;
using ::testing::FieldsAre;

// Builds a run from just the fields the analytics tests vary; the rest keep their defaults. The
// start is taken as given, unchecked, so a case can pass a bare date, a stamp with an offset or a
// text too short to carry a day.
domain::Run run(int64_t task, std::string started, double cost = 0, std::string model = "",
                int64_t added = 0, int64_t removed = 0) {
  domain::Run r;
  r.TaskID = task;
  r.StartedAt = std::move(started);
  r.CostUSD = cost;
  r.Model = std::move(model);
  r.LinesAdded = added;
  r.LinesRemoved = removed;
  return r;
}

// Looks a badge up by its id, so that a test does not depend on its place in the list. The result
// refers into d and lives no longer than d does.
const domain::Achievement& find(const domain::AchievementsData& d, const std::string& id) {
  for (const auto& a : d.Achievements) {
    if (a.ID == id) return a;
  }
  // A misspelt or missing id ends the test with its name in the message, instead of comparing
  // against some default badge.
  throw std::runtime_error("no achievement " + id);
}

// ---------------------------------------------------------------------------
// Achievements.

TEST(Achievements, NoRunsListsTheWholeTableLocked) {
  auto d = internal::computeAchievements({});
  // What an empty history must give for one badge. The rows stand in the order the badges are
  // listed, since they are compared by position, so a new badge needs its row at the same place.
  struct Row {
    const char* id;
    const char* name;
    const char* description;
    const char* icon;
    const char* progressText;  // "" when locked without progress
  };
  const std::vector<Row> want = {
      {"first_blood", "First Blood", "Complete your first task", "drop", ""},
      {"night_owl", "Night Owl", "Run a task between midnight and 5am", "moon", ""},
      {"early_bird", "Early Bird", "Run a task between 5am and 7am", "sun", ""},
      {"weekend_warrior", "Weekend Warrior", "Run a task on a weekend", "shield", ""},
      {"hat_trick", "Hat Trick", "Complete 3 or more tasks in a single day", "star",
       "0 / 3 tasks in a day"},
      {"penny_pincher", "Penny Pincher", "Complete a task for under $0.50", "coin", ""},
      {"big_spender", "Big Spender", "Spend $100 or more lifetime", "flame", "$0 / $100"},
      {"centurion", "Centurion", "Complete 100 runs", "trophy", "0 / 100 runs"},
      {"streak_3", "On a Roll", "Reach a 3-day streak", "bolt", "0 / 3 day streak"},
      {"streak_7", "Unstoppable", "Reach a 7-day streak", "rocket", "0 / 7 day streak"},
      {"prolific", "Prolific", "Work on 10 distinct tasks", "layers", "0 / 10 tasks"},
      {"polyglot", "Polyglot", "Use 3 or more different models", "grid", "0 / 3 models"},
      {"thousand_lines", "Thousand Lines", "Write 1,000 lines of code", "code", "0 / 1,000 lines"},
      {"whale", "Whale", "Spend $10+ on a single run", "wave", "$0.00 / $10 best run"},
  };
  // A fatal check, because the loop below indexes d.Achievements by the rows of want and would
  // read past the end of a shorter list.
  ASSERT_EQ(d.Achievements.size(), want.size());
  EXPECT_EQ(d.Total, static_cast<int64_t>(want.size()));
  EXPECT_EQ(d.Unlocked, 0);
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& a = d.Achievements[i];
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(a.ID, want[i].id);
    EXPECT_EQ(a.Name, want[i].name);
    EXPECT_EQ(a.Description, want[i].description);
    EXPECT_EQ(a.Icon, want[i].icon);
    EXPECT_FALSE(a.Unlocked);
    EXPECT_EQ(a.UnlockedAt, "");
    EXPECT_EQ(a.Progress, 0);
    EXPECT_EQ(a.ProgressText, want[i].progressText);
  }
  // Progress 0 is left out of the wire form, the text is not.
  auto j = domain::ToJson(find(d, "big_spender"));
  EXPECT_FALSE(j.contains("progress"));
  EXPECT_EQ(j["progress_text"], "$0 / $100");
}

// The bounds are half open: 04:59:59 still counts as night, 05:00:00 is already early, 06:59:59 is
// the last early second and 07:00:00 is neither. The weekend is judged apart from the hour, so one
// run can earn two badges.
TEST(Achievements, TimeOfDayAndWeekday) {
  struct Case {
    const char* started;
    bool night, early, weekend;
  };
  const std::vector<Case> cases = {
      {"2026-03-07T04:59:59Z", true, false, true},  // a Saturday
      {"2026-03-07T05:00:00Z", false, true, true},
      {"2026-03-08T06:59:59Z", false, true, true},    // a Sunday
      {"2026-03-09T07:00:00Z", false, false, false},  // a Monday
      {"2026-03-09T00:00:00Z", true, false, false},
      // The hour as the stamp writes it: 23:30 on Friday, UTC-2, is Saturday 01:30 UTC.
      {"2026-03-06T23:30:00-02:00", false, false, false},
      {"2026-03-09", false, false, false},  // counts, but has no time of day
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.started);
    // Each stamp is the whole history, so a badge that unlocks can only come from that one run.
    auto d = internal::computeAchievements({run(1, c.started)});
    EXPECT_EQ(find(d, "first_blood").Unlocked, true);
    // The stamp is handed back exactly as the run wrote it, offset and all; even the bare date
    // comes through unchanged.
    EXPECT_EQ(find(d, "first_blood").UnlockedAt, c.started);
    EXPECT_EQ(find(d, "night_owl").Unlocked, c.night);
    EXPECT_EQ(find(d, "early_bird").Unlocked, c.early);
    EXPECT_EQ(find(d, "weekend_warrior").Unlocked, c.weekend);
    if (c.night) {
      EXPECT_EQ(find(d, "night_owl").UnlockedAt, c.started);
    }
  }
}

TEST(Achievements, NewestQualifyingRunHoldsTheStamp) {
  // Newest first, as the store lists them.
  std::vector<domain::Run> runs = {
      run(3, "2026-03-09T03:00:00Z", 0.30),
      run(2, "2026-03-08T02:00:00Z", 0.30),
      run(1, "2026-03-01T12:00:00Z", 0.20),
  };
  // Each badge picks its run by its own rule. Runs 3 and 2 are both at night and the newer gives
  // the stamp; runs 2 and 1 are both on a Sunday and again the newer wins. But first_blood belongs
  // to the oldest run, and penny_pincher to the cheapest, here 0.20 on 2026-03-01, not to the
  // newest one under $0.50.
  auto d = internal::computeAchievements(runs);
  EXPECT_EQ(find(d, "night_owl").UnlockedAt, "2026-03-09T03:00:00Z");
  EXPECT_EQ(find(d, "weekend_warrior").UnlockedAt, "2026-03-08T02:00:00Z");
  EXPECT_EQ(find(d, "first_blood").UnlockedAt, "2026-03-01T12:00:00Z");
  EXPECT_EQ(find(d, "penny_pincher").UnlockedAt, "2026-03-01T12:00:00Z");

  // Equal costs: the newest run keeps the cheapest and the costliest place.
  auto tie = internal::computeAchievements(
      {run(2, "2026-03-09T10:00:00Z", 12), run(1, "2026-03-01T10:00:00Z", 12)});
  // Both runs cost 12, so only the tie rule decides: a run further down the list must be strictly
  // costlier to take the place.
  EXPECT_EQ(find(tie, "whale").UnlockedAt, "2026-03-09T10:00:00Z");
  EXPECT_EQ(find(tie, "first_blood").UnlockedAt, "2026-03-01T10:00:00Z");
}

TEST(Achievements, CostThresholds) {
  struct Case {
    const char* name;
    std::vector<double> costs;
    bool penny;
    std::string pennyAt;
    bool whale;
    std::string whaleText;
  };
  // A free run is never the cheapest: in the first case 0 is passed over and 0.49 at index 1 wins,
  // hence the stamp ending in 01. The penny limit excludes 0.50 itself, while the whale limit
  // includes 10.00.
  const std::vector<Case> cases = {
      {"0, 0.49 and 12", {0, 0.49, 12.00}, true, "2026-03-01T00:00:01Z", true, ""},
      {"exactly 0.50 and 10", {0.50, 10.00}, false, "", true, ""},
      {"only free runs", {0, 0}, false, "", false, "$0.00 / $10 best run"},
      {"best run 9.99", {9.99, 1}, false, "", false, "$9.99 / $10 best run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<domain::Run> runs;
    // The index of a cost becomes the second of its stamp, so an expected stamp tells which cost
    // was chosen.
    for (size_t i = 0; i < c.costs.size(); ++i) {
      runs.push_back(
          run(static_cast<int64_t>(i) + 1, fmt::format("2026-03-01T00:00:{:02}Z", i), c.costs[i]));
    }
    auto d = internal::computeAchievements(runs);
    EXPECT_EQ(find(d, "penny_pincher").Unlocked, c.penny);
    EXPECT_EQ(find(d, "penny_pincher").UnlockedAt, c.pennyAt);
    // This badge has no progress text in either state, unlike the whale, which shows its best run
    // as long as it is locked.
    EXPECT_EQ(find(d, "penny_pincher").ProgressText, "");
    EXPECT_EQ(find(d, "whale").Unlocked, c.whale);
    EXPECT_EQ(find(d, "whale").ProgressText, c.whaleText);
    if (c.whale) {
      // An unlocked badge goes back to progress 0 and an empty text; progress is for locked badges
      // alone.
      EXPECT_EQ(find(d, "whale").Progress, 0);
      EXPECT_NE(find(d, "whale").UnlockedAt, "");
    }
  }
  // The loop above only asks that a whale has some stamp; here it must be the stamp of the
  // costliest run, the second one, and not of the first in the list.
  auto d = internal::computeAchievements(
      {run(1, "2026-03-01T00:00:00Z", 0.49), run(2, "2026-03-01T00:00:09Z", 12)});
  EXPECT_EQ(find(d, "whale").UnlockedAt, "2026-03-01T00:00:09Z");
}

TEST(Achievements, ProgressTextsRoundAsPrintfDoes) {
  struct Case {
    double total;
    bool unlocked;
    const char* text;
    double progress;
  };
  // The text is rounded to whole dollars but the badge is decided on the exact total. So 99.99
  // reads "$100 / $100" and is still locked, with progress 99.99 / 100 = 0.9999.
  const std::vector<Case> cases = {
      {99.99, false, "$100 / $100", 0.9999},
      {0.5, false, "$0 / $100", 0.005},  // exact half to even
      {2.5, false, "$2 / $100", 0.025},
      {3.5, false, "$4 / $100", 0.035},
      {100, true, "", 0},
      {150, true, "", 0},
      {-5, false, "$-5 / $100", 0},  // a refund never shows negative progress
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.total);
    // The badge is copied here on purpose: find returns a reference into the temporary result,
    // which is gone at the end of this statement.
    auto a = find(internal::computeAchievements({run(1, "2026-03-01T10:00:00Z", c.total)}),
                  "big_spender");
    EXPECT_EQ(a.Unlocked, c.unlocked);
    // A lifetime sum belongs to no single run, so this badge carries no stamp even when it is
    // unlocked.
    EXPECT_EQ(a.UnlockedAt, "");
    EXPECT_EQ(a.ProgressText, c.text);
    EXPECT_DOUBLE_EQ(a.Progress, c.progress);
  }
}

TEST(Achievements, Counts) {
  std::vector<domain::Run> runs;
  // Three runs of one task on one day: no hat trick.
  for (int i = 0; i < 3; ++i) runs.push_back(run(1, "2026-03-02T10:00:00Z", 0, "claude-a", 300));
  // The three runs carry 300 added lines each, 900 together, but they share task 1 and one day, so
  // the best day holds one distinct task.
  auto one = internal::computeAchievements(runs);
  EXPECT_FALSE(find(one, "hat_trick").Unlocked);
  EXPECT_EQ(find(one, "hat_trick").ProgressText, "1 / 3 tasks in a day");
  EXPECT_DOUBLE_EQ(find(one, "hat_trick").Progress, 1.0 / 3);
  EXPECT_EQ(find(one, "thousand_lines").ProgressText, "900 / 1,000 lines");
  EXPECT_DOUBLE_EQ(find(one, "thousand_lines").Progress, 0.9);

  // Three distinct tasks on Sunday 2026-03-01: hat trick on that day.
  runs.push_back(run(2, "2026-03-01T10:00:00Z", 0, "claude-b"));
  // A run without a model still counts as a run and as a task, but adds no model.
  runs.push_back(run(3, "2026-03-01T11:00:00Z", 0, ""));
  runs.push_back(run(4, "2026-03-01T12:00:00Z", 0, "claude-b", 0, 900));
  runs.push_back(run(5, "short", 0, "claude-c", 5000));  // does not count at all
  auto d = internal::computeAchievements(runs);
  EXPECT_TRUE(find(d, "hat_trick").Unlocked);
  // The stamp is the midnight that begins the day, not the start of the run that completed the
  // three, which was at 12:00.
  EXPECT_EQ(find(d, "hat_trick").UnlockedAt, "2026-03-01T00:00:00Z");
  EXPECT_EQ(find(d, "hat_trick").ProgressText, "");
  EXPECT_EQ(find(d, "hat_trick").Progress, 0);
  // Removed lines and the run that does not count add nothing.
  EXPECT_EQ(find(d, "thousand_lines").ProgressText, "900 / 1,000 lines");
  // Only claude-a and claude-b count: the empty model is none, and claude-c belongs to the run
  // without a day.
  EXPECT_EQ(find(d, "polyglot").ProgressText, "2 / 3 models");
  EXPECT_EQ(find(d, "prolific").ProgressText, "4 / 10 tasks");
  // Three runs of task 1 and one each of tasks 2, 3 and 4 make six runs and four tasks; their two
  // days, 03-01 and 03-02, follow each other and give the streak of 2 below.
  EXPECT_EQ(find(d, "centurion").ProgressText, "6 / 100 runs");
  EXPECT_EQ(find(d, "streak_3").ProgressText, "2 / 3 day streak");
  EXPECT_EQ(d.Unlocked, 3);  // first_blood, weekend_warrior, hat_trick
}

TEST(Achievements, StreakBadges) {
  std::vector<domain::Run> runs;
  // A week across the month end, newest first.
  for (const char* day : {"2026-03-01", "2026-02-28", "2026-02-27", "2026-02-26", "2026-02-25",
                          "2026-02-24", "2026-02-23"}) {
    runs.push_back(run(1, std::string(day) + "T10:00:00Z"));
  }
  // Six days from 02-23 to 02-28 and then 03-01 make seven only if the chain passes the month end,
  // as 2026 has no 02-29. Both limits are reached at exactly their number of days.
  auto d = internal::computeAchievements(runs);
  EXPECT_TRUE(find(d, "streak_3").Unlocked);
  EXPECT_TRUE(find(d, "streak_7").Unlocked);
  EXPECT_EQ(find(d, "streak_7").UnlockedAt, "");

  runs.erase(runs.begin() + 3);  // drop 02-26: chains of 3 and 3
  auto broken = internal::computeAchievements(runs);
  EXPECT_TRUE(find(broken, "streak_3").Unlocked);
  // The progress is that of the longest chain, 3, and not the six active days added up.
  EXPECT_EQ(find(broken, "streak_7").ProgressText, "3 / 7 day streak");
}

// ---------------------------------------------------------------------------
// Streaks.

TEST(Streak, Chains) {
  // One history of distinct days, listed oldest first, with the streaks expected on the given
  // today. start and end bound the longest chain, not the current one.
  struct Case {
    const char* name;
    std::vector<std::string> days;
    const char* today;
    int64_t current, longest;
    const char* start;
    const char* end;
  };
  const std::vector<Case> cases = {
      {"gap before yesterday",
       {"2026-02-27", "2026-02-28", "2026-03-01", "2026-03-03"},
       "2026-03-04",
       1,
       3,
       "2026-02-27",
       "2026-03-01"},
      {"later chain wins a tie",
       {"2026-03-01", "2026-03-02", "2026-03-04", "2026-03-05"},
       "2026-03-10",
       0,
       2,
       "2026-03-04",
       "2026-03-05"},
      {"chain ending today",
       {"2026-03-03", "2026-03-04"},
       "2026-03-04",
       2,
       2,
       "2026-03-03",
       "2026-03-04"},
      {"year end",
       {"2025-12-30", "2025-12-31", "2026-01-01"},
       "2026-01-02",
       3,
       3,
       "2025-12-30",
       "2026-01-01"},
      {"leap day",
       {"2024-02-28", "2024-02-29", "2024-03-01"},
       "2024-03-01",
       3,
       3,
       "2024-02-28",
       "2024-03-01"},
      {"no leap day in 2025",
       {"2025-02-28", "2025-03-01"},
       "2025-03-10",
       0,
       2,
       "2025-02-28",
       "2025-03-01"},
      {"30-day month",
       {"2026-04-29", "2026-04-30", "2026-05-01"},
       "2026-05-09",
       0,
       3,
       "2026-04-29",
       "2026-05-01"},
      // 2026-02-29 is no date: it follows nothing and nothing follows it.
      {"invalid date ends chains",
       {"2026-02-28", "2026-02-29", "2026-03-01"},
       "2026-03-02",
       1,
       1,
       "2026-03-01",
       "2026-03-01"},
      {"garbage day",
       {"2026-03-01", "2026-03-02", "2026-03-0x"},
       "2026-03-03",
       2,
       2,
       "2026-03-01",
       "2026-03-02"},
      {"future day is not current", {"2026-03-05"}, "2026-03-04", 0, 1, "2026-03-05", "2026-03-05"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<domain::Run> runs;
    // The runs go in oldest first, the reverse of the store's order, and the chains must be found
    // all the same.
    for (const auto& d : c.days) runs.push_back(run(1, d + "T12:00:00Z"));
    auto s = internal::computeStreak(runs, c.today);
    // A chain is current when it ends today or yesterday: a last run on 03-03 still gives 1 on
    // 03-04, whereas a chain that ended on 03-05 gives 0 on 03-10. A run dated after today gives
    // no current streak, though it can still be the longest.
    EXPECT_EQ(s.CurrentStreak, c.current);
    EXPECT_EQ(s.LongestStreak, c.longest);
    EXPECT_EQ(s.LongestStart, c.start);
    EXPECT_EQ(s.LongestEnd, c.end);
    // Days that are no valid date, such as 2026-02-29 or 2026-03-0x, cannot be chained but still
    // count as active days.
    EXPECT_EQ(s.ActiveDays, static_cast<int64_t>(c.days.size()));
    EXPECT_EQ(s.FirstDay, c.days.front());
  }
}

TEST(Streak, Totals) {
  std::vector<domain::Run> runs = {
      run(2, "2026-03-04T09:00:00Z", 1.5, "m", 10, 2),
      run(1, "2026-03-04T08:00:00Z", 0.25, "m", 5, 1), run(1, "2026-03-03T08:00:00Z", 0, "m", 1, 1),
      run(9, "2026-03", 100, "m", 1000, 1000),  // too short to count
  };
  // Three runs count, on two days and for tasks 1 and 2: cost 1.5 + 0.25, lines added 10 + 5 + 1
  // and removed 2 + 1 + 1. The chain of 03-03 and 03-04 ended yesterday, so it is still current.
  auto s = internal::computeStreak(runs, "2026-03-05");
  EXPECT_EQ(s.TotalRuns, 3);
  EXPECT_EQ(s.TotalTasks, 2);
  EXPECT_DOUBLE_EQ(s.TotalCostUSD, 1.75);
  EXPECT_EQ(s.LinesAdded, 16);
  EXPECT_EQ(s.LinesRemoved, 4);
  EXPECT_EQ(s.ActiveDays, 2);
  EXPECT_EQ(s.FirstDay, "2026-03-03");
  EXPECT_EQ(s.CurrentStreak, 2);

  auto none = internal::computeStreak({run(9, "2026-03")}, "2026-03-05");
  // Runs without a day leave the same result as no runs. FieldsAre matches by position and must
  // name every field, so adding or reordering a field of StreakData means changing this line.
  EXPECT_THAT(none, FieldsAre(0, 0, "", "", 0, "", 0, 0, 0.0, 0, 0));
  auto j = domain::ToJson(none);
  // Empty days are left out of the wire form, while a streak of zero is still sent.
  EXPECT_FALSE(j.contains("first_day"));
  EXPECT_FALSE(j.contains("longest_start"));
  EXPECT_EQ(j["current_streak"], 0);
}

TEST(AddDays, CalendarArithmetic) {
  struct Case {
    const char* day;
    int64_t n;
    std::optional<std::string> want;
  };
  // The step of -29 from 2026-03-04 gives 2026-02-03, the first day of a 30-day window that
  // includes today. The text must be a real date in exactly the ten-character form: a one-digit
  // month, a trailing character or an empty text gives none, as does a result outside the
  // supported years.
  const std::vector<Case> cases = {
      {"2026-01-31", 1, "2026-02-01"},
      {"2026-12-31", 1, "2027-01-01"},
      {"2024-02-28", 1, "2024-02-29"},
      {"2023-02-28", 1, "2023-03-01"},
      {"2026-03-01", -1, "2026-02-28"},
      {"2026-03-04", -29, "2026-02-03"},
      {"2026-02-29", 1, std::nullopt},
      {"2026-13-01", 1, std::nullopt},
      {"2026-3-01", 1, std::nullopt},
      {"2026-03-01x", 1, std::nullopt},
      {"", 1, std::nullopt},
      {"2026-03-04", -100000000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {:+}", c.day, c.n));
    EXPECT_EQ(internal::addDays(c.day, c.n), c.want);
  }
}

// ---------------------------------------------------------------------------
// Cost efficiency.

TEST(CostEfficiency, NoRunsAndDefaultWindow) {
  // A window of zero or fewer days is replaced by 30, and the answer reports the 30 it used, not
  // the number asked for.
  for (int64_t days : {0, -4}) {
    auto ce = internal::computeCostEfficiency({}, days, "2026-03-04");
    EXPECT_EQ(ce.Days, 30);
    EXPECT_TRUE(ce.Models.empty());
    EXPECT_TRUE(ce.Points.empty());
    EXPECT_TRUE(ce.Totals.empty());
  }
  // The lists go out as [] even when empty.
  auto j = domain::ToJson(internal::computeCostEfficiency({}, 7, "2026-03-04"));
  EXPECT_EQ(j["days"], 7);
  EXPECT_TRUE(j["models"].is_array());
  EXPECT_TRUE(j["points"].is_array());
  EXPECT_TRUE(j["totals"].is_array());
}

TEST(CostEfficiency, GroupsOrdersAndSkips) {
  // Newest first.
  std::vector<domain::Run> runs = {
      run(7, "2026-03-05T10:00:00Z", 1.0, "claude-b", 0, 0),  // a later day is kept
      run(3, "2026-03-04T11:00:00Z", 0, "claude-b", 0, 0),    // nothing to show: skipped
      run(2, "2026-03-04T10:00:00Z", 0, "", 3, 2),            // cost 0, five lines
      run(1, "2026-03-04T09:00:00Z", 3.0, "claude-a", 10, 20),
      run(1, "2026-03-04T08:00:00Z", 1.0, "claude-a", 5, 5),
      run(4, "2026-03-03T08:00:00Z", 2.0, "claude-a", 0, 0),
      run(1, "2026-03-03T07:00:00Z", 2.0, "claude-a", 4, 0),
      run(5, "2026-02-01T08:00:00Z", 9.0, "claude-z", 1, 1),  // outside the window
      run(6, "x", 9.0, "claude-y", 1, 1),                     // no day
  };
  // Seven days ending on 03-04 begin on 02-26. The window has no upper end, which is why the run
  // of 03-05 stays in.
  auto ce = internal::computeCostEfficiency(runs, 7, "2026-03-04");
  EXPECT_EQ(ce.Days, 7);
  // Oldest first, every run read, also those outside the window or skipped.
  EXPECT_THAT(ce.Models, ElementsAre("claude-y", "claude-z", "claude-a", "unknown", "claude-b"));

  ASSERT_EQ(ce.Points.size(), 4u);
  // After day and model come runs, tasks, cost, lines added, removed and changed, cost per task
  // and cost per line. Here two runs of two tasks cost 4.0 for 4 lines, so 2.0 a task and 1.0 a
  // line.
  EXPECT_THAT(ce.Points[0], FieldsAre("2026-03-03", "claude-a", 2, 2, 4.0, 4, 0, 4, 2.0, 1.0));
  // Both runs are of task 1, so the whole 4.0 falls on one task, and 4.0 over 15 + 25 = 40 lines
  // gives 0.1.
  EXPECT_THAT(ce.Points[1], FieldsAre("2026-03-04", "claude-a", 2, 1, 4.0, 15, 25, 40, 4.0, 0.1));
  EXPECT_THAT(ce.Points[2], FieldsAre("2026-03-04", "unknown", 1, 1, 0.0, 3, 2, 5, 0.0, 0.0));
  // With no lines changed the cost per line is 0 rather than a division by zero. The skipped run
  // of the day before leaves no point for claude-b there.
  EXPECT_THAT(ce.Points[3], FieldsAre("2026-03-05", "claude-b", 1, 1, 1.0, 0, 0, 0, 1.0, 0.0));

  // Task counts of the days add up: task 1 ran on both days and counts twice.
  ASSERT_EQ(ce.Totals.size(), 3u);
  // Totals carry an empty date. The ratios are made anew from the sums, 8.0 / 3 tasks and 8.0 / 44
  // lines, and are not averages of the daily ones.
  EXPECT_THAT(ce.Totals[0], FieldsAre("", "claude-a", 4, 3, 8.0, 19, 25, 44, 8.0 / 3, 8.0 / 44));
  EXPECT_THAT(ce.Totals[1], FieldsAre("", "claude-b", 1, 1, 1.0, 0, 0, 0, 1.0, 0.0));
  EXPECT_THAT(ce.Totals[2], FieldsAre("", "unknown", 1, 1, 0.0, 3, 2, 5, 0.0, 0.0));
}

TEST(CostEfficiency, WindowEdges) {
  std::vector<domain::Run> runs = {
      run(1, "2026-03-04T23:59:59Z", 1.0, "m"),
      run(2, "2026-03-03T00:00:00Z", 1.0, "m"),
      run(3, "2026-02-03T00:00:00Z", 1.0, "m"),
      run(4, "2026-02-02T23:59:59Z", 1.0, "m"),
  };
  struct Case {
    int64_t days;
    std::vector<std::string> dates;
  };
  // A window of n days starts n - 1 days before today, so 1 means today alone and 30 starts on
  // 02-03. Whole days are compared, not hours: the run at 23:59:59 on 02-02 is one second short of
  // that start and needs 31.
  const std::vector<Case> cases = {
      {1, {"2026-03-04"}},
      {2, {"2026-03-03", "2026-03-04"}},
      {30, {"2026-02-03", "2026-03-03", "2026-03-04"}},
      {31, {"2026-02-02", "2026-02-03", "2026-03-03", "2026-03-04"}},
      {365, {"2026-02-02", "2026-02-03", "2026-03-03", "2026-03-04"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.days);
    auto ce = internal::computeCostEfficiency(runs, c.days, "2026-03-04");
    std::vector<std::string> dates;
    for (const auto& p : ce.Points) dates.push_back(p.Date);
    // The runs are given newest first, yet the points come out oldest day first.
    EXPECT_EQ(dates, c.dates);
  }
}

// ---------------------------------------------------------------------------
// Through the store: the newest 10,000 runs are read.

using AnalyticsStoreTest = storetest::StoreTest;

TEST_F(AnalyticsStoreTest, ReadsTheNewestTenThousandRuns) {
  int64_t task = MustCreateTask("t");
  const std::string today(storetest::kFixtureDay);
  // One transaction around the inserts, so that the rows are committed together.
  storetest::Exec(raw_, "BEGIN");
  // The oldest run is the only one with a model, a cost and an early hour; it
  // falls outside the newest 10,000.
  storetest::Exec(raw_,
                  "INSERT INTO runs (task_id, started_at, cost_usd, model) "
                  "VALUES (?, '2020-01-04T03:00:00Z', 50, 'old-model')",
                  task);
  // The recursive query yields the numbers 1 to 10000, one row each, which together with the old
  // run makes one run more than the analytics read.
  storetest::Exec(raw_,
                  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
                  "INSERT INTO runs (task_id, started_at, lines_added) SELECT ?, ?, 1 FROM n",
                  task, today + "T12:00:00Z");
  storetest::Exec(raw_, "COMMIT");

  auto streak = store_->Streak();
  ASSERT_OK(streak);
  EXPECT_EQ(streak->TotalRuns, 10000);
  EXPECT_EQ(streak->FirstDay, today);
  EXPECT_EQ(streak->CurrentStreak, 1);
  // The old run cost 50, so a total of 0 shows it was not read; its early hour and its model must
  // be missing below for the same reason.
  EXPECT_EQ(streak->TotalCostUSD, 0);

  auto ach = store_->Achievements();
  ASSERT_OK(ach);
  EXPECT_TRUE(find(*ach, "centurion").Unlocked);
  EXPECT_TRUE(find(*ach, "thousand_lines").Unlocked);
  EXPECT_FALSE(find(*ach, "night_owl").Unlocked);
  EXPECT_EQ(find(*ach, "big_spender").ProgressText, "$0 / $100");

  auto ce = store_->CostEfficiency(1);
  ASSERT_OK(ce);
  EXPECT_THAT(ce->Models, ElementsAre("unknown"));
  ASSERT_EQ(ce->Points.size(), 1u);
  EXPECT_EQ(ce->Points[0].Date, today);
  EXPECT_EQ(ce->Points[0].Runs, 10000);
  EXPECT_EQ(ce->Points[0].LinesChanged, 10000);

  // Two days later by the store's clock the streak is over and the day falls
  // out of a one-day window.
  clock_.Advance(std::chrono::hours{48});
  // Nothing was written since the first read, so only the changed day can tell the store that its
  // kept answer no longer holds.
  streak = store_->Streak();
  ASSERT_OK(streak);
  EXPECT_EQ(streak->CurrentStreak, 0);
  ce = store_->CostEfficiency(1);
  ASSERT_OK(ce);
  EXPECT_THAT(ce->Points, ::testing::IsEmpty());
}

// Everything kept of the runs between reads (the per-task totals, the
// achievements, the streak, the cost efficiency of two windows) equals what
// a fresh store makes from the same file, after every step of every story:
// runs made and finished through the store, a task deleted with its runs,
// another connection's writes, more writes than the journal holds, the day
// turning.
TEST_F(AnalyticsStoreTest, KeptRunAnswersEqualAFreshStoresAfterEveryStep) {
  using namespace std::chrono;
  // Puts every answer into one text, so that a single comparison covers all fields of the wire
  // form. A failed read is reported and ends the text early, before a missing value could be read.
  auto answers = [](store::Store& st) {
    std::string out;
    auto stats = st.TaskStatsMap();
    EXPECT_OK(stats);
    if (!stats) return out;
    for (const auto& [id, s] : *stats) out += base::json::Encode(domain::ToJson(s)) + "\n";
    auto ach = st.Achievements();
    auto streak = st.Streak();
    // Two windows, because cost efficiency is kept separately for each window and one must not be
    // handed out for the other.
    auto week = st.CostEfficiency(7);
    auto month = st.CostEfficiency(30);
    EXPECT_OK(ach);
    EXPECT_OK(streak);
    EXPECT_OK(week);
    EXPECT_OK(month);
    if (!ach || !streak || !week || !month) return out;
    for (const auto& v : {domain::ToJson(*ach), domain::ToJson(*streak), domain::ToJson(*week),
                          domain::ToJson(*month)})
      out += base::json::Encode(v) + "\n";
    return out;
  };
  // One named change to the data or the clock. The action is stored and run later, as the whole
  // story table is built before the first step happens.
  struct Step {
    std::string what;
    std::function<void()> act;
  };
  // The ids made so far in the current story. Steps name tasks and runs by index into these lists,
  // looked up when the step runs, since no id exists while the stories are being built.
  std::vector<int64_t> tasks, runs;
  auto task = [&] {
    return Step{"a task",
                [&] { tasks.push_back(MustCreateTask(fmt::format("t{}", tasks.size()))); }};
  };
  auto run = [&](size_t t, double cost, const std::string& model) {
    // The arguments are captured by copy because they are gone when the step runs; the id lists
    // are captured by reference because the step must see what earlier steps added.
    return Step{fmt::format("a run of task {} costing {} on '{}'", t, cost, model),
                [=, &tasks, &runs, this] {
                  ASSERT_OK_AND_ASSIGN(
                      auto r, store_->CreateRun(tasks.at(t), "/wt", "quorlane/x", "/repo", "", 1));
                  runs.push_back(r.ID);
                  // Time passes between start and finish, so the run has a duration that differs
                  // from zero.
                  clock_.Advance(minutes{20});
                  ASSERT_OK(store_->SetRunModel(r.ID, model));
                  ASSERT_OK(store_->SetRunLines(r.ID, 30, 4));
                  ASSERT_OK(store_->FinishRun(r.ID, "succeeded", cost, 3, "", "", ""));
                }};
  };
  auto started = [&](size_t t) {
    // The run is left unfinished, so the kept answers must also be right for runs that have no end
    // yet.
    return Step{fmt::format("a run of task {} started", t), [=, &tasks, &runs, this] {
                  ASSERT_OK_AND_ASSIGN(
                      auto r, store_->CreateRun(tasks.at(t), "/wt", "quorlane/y", "/repo", "", 2));
                  runs.push_back(r.ID);
                }};
  };
  auto removed = [&](size_t t) {
    return Step{fmt::format("task {} deleted with its runs", t),
                [=, &tasks, this] { ASSERT_OK(store_->DeleteTask(tasks.at(t))); }};
  };
  auto pr = [&](size_t t) {
    return Step{fmt::format("a pull request of task {}", t), [=, &tasks, this] {
                  ASSERT_OK(store_->UpsertTaskPR(tasks.at(t), 0, "owner/repo", "b",
                                                 "https://example.test/pull/1", "/wt"));
                }};
  };
  auto other = [&](const std::string& what, std::function<void()> act) { return Step{what, act}; };
  auto burst = [&] {
    return Step{
        "more run writes at once than the journal holds", [&, this] {
          // The bound is inclusive, which makes queueJournal + 1 writes, one more than fits. The
          // remainder needs at least one run, so a story must create one before its burst.
          for (size_t i = 0; i <= storeOptions_.queueJournal; ++i)
            ASSERT_OK(store_->SetRunLines(runs.at(i % runs.size()), static_cast<int64_t>(i), 1));
        }};
  };
  // No row changes here; the step tests that kept answers follow the clock.
  auto nextDay = [&] { return Step{"the next day", [this] { clock_.Advance(hours{24}); }}; };

  const std::vector<std::pair<const char*, std::vector<Step>>> stories = {
      {"runs made, finished and added to",
       {task(), task(), run(0, 1.5, "claude-opus-5"), run(1, 0.25, ""), started(0),
        run(0, 12, "claude-sonnet-5"), pr(1), run(1, 0, "claude-haiku-4-5-20251001")}},
      {"a task deleted with its runs",
       {task(), task(), run(0, 2, "m"), run(1, 3, "n"), removed(0), run(1, 1, "")}},
      {"another connection's writes",
       {task(), task(), run(0, 2, "m"),
        other("a run inserted by another connection",
              [&, this] {
                // Written through raw_, this run passes by the store's own write counters, so the
                // store has to notice it by SQLite's data version.
                storetest::Exec(
                    raw_,
                    "INSERT INTO runs (task_id, started_at, ended_at, cost_usd, model) "
                    "VALUES (?, '2026-03-04T01:00:00Z', '2026-03-04T02:00:00Z', 4, 'x')",
                    tasks.at(1));
              }),
        other("a run moved to another task by another connection",
              [&, this] {
                // The number of runs and their total cost stay the same, and only the totals per
                // task move from one task to the other. A check that merely counted rows would
                // miss it.
                storetest::Exec(raw_, "UPDATE runs SET task_id = ? WHERE id = ?", tasks.at(1),
                                runs.at(0));
              }),
        run(0, 1, "m"),
        other("every run deleted by another connection",
              [&, this] { storetest::Exec(raw_, "DELETE FROM runs"); }),
        run(1, 5, "z")}},
      {"a burst and the days",
       {task(), run(0, 1, "m"), started(0), burst(), nextDay(), run(0, 2, "n"), nextDay(),
        nextDay(), run(0, 0.3, "")}},
  };
  for (const auto& [name, steps] : stories) {
    SCOPED_TRACE(name);
    // The store itself is not reopened between stories, so what it kept from the last one must
    // give way to the emptied tables and the clock set back.
    clock_.Set(storetest::kFixtureNow);
    storetest::Exec(raw_, "DELETE FROM task_prs");
    // Rows that refer to a task are deleted before the tasks themselves.
    storetest::Exec(raw_, "DELETE FROM runs");
    storetest::Exec(raw_, "DELETE FROM tasks");
    tasks.clear();
    runs.clear();
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      step.act();
      // A fatal assertion inside a step only leaves that step's function. Without this check the
      // next steps would go on with ids that were never recorded.
      if (HasFatalFailure()) return;
      // Reading after every step also fills the kept answers again, so the next step always meets
      // a store that has something to bring up to date.
      const std::string kept = answers(*store_);
      // A newly opened store has kept nothing yet and must make its answers from the rows. It
      // shares the clock, so both stores see the same day.
      ASSERT_OK_AND_ASSIGN(auto fresh, store::Store::Open(dir_.File("quorlane.db"), clock_));
      EXPECT_EQ(kept, answers(*fresh));
    }
  }
}

TEST_F(AnalyticsStoreTest, ReadFailureIsReturned) {
  // With the table renamed, every query over the runs fails. Each read must hand that on as an
  // error, not as an empty answer that looks like a store without runs.
  storetest::Exec(raw_, "ALTER TABLE runs RENAME TO runs_gone");
  EXPECT_FALSE(store_->Achievements().has_value());
  EXPECT_FALSE(store_->Streak().has_value());
  auto ce = store_->CostEfficiency(30);
  ASSERT_FALSE(ce.has_value());
  // SQLite's own message has to survive into the returned error, so that the cause can be seen.
  EXPECT_THAT(ce.error().message, ::testing::HasSubstr("no such table: runs"));
}

}  // namespace
}  // namespace quorlane::store
