#pragma once

// The in-memory half of the usage and run analytics: pure functions over
// readings and runs, kept apart from the SQL so they can be tested with
// tables of cases. "today" is always a UTC day "2026-03-04".

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/domain.hpp"

namespace quorlane::store::internal {

// How many of the newest runs the analytics read.
inline constexpr int64_t kAnalyticsRuns = 10000;

// The day a run started ("2026-03-04"), the first 10 characters of its
// start; empty when the start is too short to carry one, and such a run takes
// part in no analytics.
inline std::string_view runDay(const domain::Run& r) {
  if (r.StartedAt.size() < 10) return {};
  return std::string_view(r.StartedAt).substr(0, 10);
}

// The per-model weekly limits inside a stored usage answer; anything that is
// not the expected shape gives an empty list.
std::vector<domain::ScopedWeekly> extractScopedWeekly(std::string_view rawJSON);

// Finds climbs of the five-hour utilisation from below 10 to 95 or more, fed
// one reading at a time in captured_at order so the readings never need to be
// held in memory. Each reading comes with its place in the feed (the table's
// rowid), growing from one reading to the next, so that the oldest readings
// can be forgotten later without feeding the rest again.
class BurnDetector {
 public:
  void Add(int64_t row, std::string_view capturedAt, double fiveHourUtil,
           std::string_view fiveHourResets);

  // A reading that can open a climb: under 10, with a readable stamp.
  struct Low {
    int64_t row = 0;
    std::string capturedAt;
    base::Time at;
    double util = 0;
  };
  // The first such reading among those fed with rows from..to (both
  // included), or none.
  using FindLow = std::function<base::Result<std::optional<Low>>(int64_t from, int64_t to)>;
  // Makes the detector what feeding only the readings from row first on
  // would have made it, given that those readings are still there to be
  // asked for. Only a climb opened before first and still open at it can
  // differ: it opens at the first low reading after first instead, or not at
  // all; what follows its close is the same either way.
  base::Status ForgetBefore(int64_t first, const FindLow& findLow);

  // Ranks the recorded climbs, shortest first, into FastestBurns (top five)
  // and TodayFastestBurn.
  void Finish(std::string_view today, domain::LeaderboardData& out) const;

 private:
  struct Session {
    std::string startedAt;
    std::string reachedAt;
    __int128 durationNanos = 0;
    double startUtil = 0;
    double peakUtil = 0;
    std::string reachedDay;
    int64_t startRow = 0;
    int64_t reachedRow = 0;
    base::Time reachedTime;
  };

  bool havePrev_ = false;
  double prevUtil_ = 0;
  std::string prevResets_;
  int64_t prevRow_ = 0;

  bool open_ = false;
  std::string openAt_;
  base::Time openTime_;
  double openUtil_ = 0;
  int64_t openRow_ = 0;

  std::vector<Session> sessions_;
};

// What the store keeps of the leaderboard between reads. The climbs so far,
// fed in rowid order with every reading in time order, valid while the
// store's counters and SQLite's data version are as they were. The newest
// reading fed is row lastRow, captured at lastAt.
struct KeptReadings {
  int64_t dataVersion = 0;
  int64_t edits = 0;
  int64_t trims = 0;
  int64_t lastRow = std::numeric_limits<int64_t>::min();
  std::string lastAt;
  BurnDetector burns;
};

// The run boards (every field but the burns), for a day and the runs as the
// counters name them.
struct KeptRunBoards {
  int64_t dataVersion = 0;
  int64_t runWrites = 0;
  std::string day;
  domain::LeaderboardData boards;
};

// The analytics of the runs, each made at most once for a day and the runs
// as the counters name them; cost efficiency by its window in days.
struct KeptRunAnalytics {
  int64_t dataVersion = 0;
  int64_t runWrites = 0;
  std::string day;
  std::optional<domain::AchievementsData> achievements;
  std::optional<domain::StreakData> streak;
  std::map<int64_t, std::optional<domain::CostEfficiency>> efficiency;
};

// The three run boards; each fills its list and its today entry.
void detectHighestDailySpend(const std::vector<domain::Run>& runs, std::string_view today,
                             domain::LeaderboardData& out);
void detectMaxQuorlanes(const std::vector<domain::Run>& runs, std::string_view today,
                        domain::LeaderboardData& out);
void detectMostTasksDaily(const std::vector<domain::Run>& runs, std::string_view today,
                          domain::LeaderboardData& out);

// runs are newest first, as the store lists them.
domain::AchievementsData computeAchievements(const std::vector<domain::Run>& runs);
domain::StreakData computeStreak(const std::vector<domain::Run>& runs, std::string_view today);
domain::CostEfficiency computeCostEfficiency(const std::vector<domain::Run>& runs, int64_t days,
                                             std::string_view today);

// The calendar day n days after a "YYYY-MM-DD" day (n may be negative); none
// when the text is no valid date or the result leaves years 0000..9999.
std::optional<std::string> addDays(std::string_view day, int64_t n);

}  // namespace quorlane::store::internal
