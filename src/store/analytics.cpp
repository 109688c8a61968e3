// Achievements, streaks and cost efficiency, computed from the newest runs.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "store/analytics_internal.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace quorlane::store {

namespace internal {

namespace {

// Accepts exactly YYYY-MM-DD. Digits are checked one by one, so signs, blanks and longer stamps
// give nullopt, as does an empty string.
std::optional<std::chrono::year_month_day> parseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const size_t starts[3] = {0, 5, 8};
  const size_t lens[3] = {4, 2, 2};
  for (int p = 0; p < 3; ++p) {
    for (size_t i = starts[p]; i < starts[p] + lens[p]; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      parts[p] = parts[p] * 10 + (s[i] - '0');
    }
  }
  std::chrono::year_month_day ymd{std::chrono::year{parts[0]},
                                  std::chrono::month{static_cast<unsigned>(parts[1])},
                                  std::chrono::day{static_cast<unsigned>(parts[2])}};
  // The digits may still name no real day: 2023-02-30 is turned away here.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// The longest chain of consecutive days, the later chain winning ties, and
// the length of the chain that ends today or yesterday.
struct Chains {
  int64_t longest = 0;
  std::string longestStart;
  std::string longestEnd;
  int64_t current = 0;
};

// The set sorts days as text, which for YYYY-MM-DD is date order, so one pass finds the chains.
// With days 01, 02, 04, 05 of a month and today the 06th, the gap at 04 closes a chain of 2. The
// chain 04 to 05 ties with it and takes over as longest, and since it ends yesterday, current is 2
// as well.
Chains walkChains(const std::set<std::string, std::less<>>& days, std::string_view today) {
  Chains c;
  if (days.empty()) return c;
  std::optional<std::string> yesterday = addDays(today, -1);
  auto it = days.begin();
  // Both views point into strings owned by the set, which must not change during the walk.
  std::string_view start = *it;
  std::string_view prev = *it;
  int64_t len = 1;
  auto close = [&] {
    if (len >= c.longest) {
      c.longest = len;
      c.longestStart = std::string(start);
      c.longestEnd = std::string(prev);
    }
    // A chain ending yesterday still counts as current, as today's run may be yet to come. If
    // today is empty, yesterday is nullopt and current stays 0.
    if (prev == today || (yesterday && prev == *yesterday)) c.current = len;
  };
  for (++it; it != days.end(); ++it) {
    // Calendar arithmetic carries a chain over month ends and leap days: 2024-02-28 is followed by
    // 2024-02-29. A day that does not parse has no successor and ends its chain.
    std::optional<std::string> next = addDays(prev, 1);
    if (next && *next == *it) {
      ++len;
    } else {
      close();
      start = *it;
      len = 1;
    }
    prev = *it;
  }
  // The loop closes a chain only when the next one starts, so the last chain is closed here.
  close();
  return c;
}

// Everything the achievement rules may read, gathered in one pass. A stamp ending in At stays
// empty until its value is found.
struct RunStats {
  int64_t totalRuns = 0;
  int64_t totalTasks = 0;
  double totalCostUSD = 0;
  int64_t totalLines = 0;
  int64_t longestStreak = 0;
  bool hasNightRun = false;
  std::string nightRunAt;
  bool hasEarlyRun = false;
  std::string earlyRunAt;
  bool hasWeekendRun = false;
  std::string weekendRunAt;
  int64_t maxTasksInDay = 0;
  std::string maxTasksDayAt;
  double cheapestRun = 0;
  std::string cheapestRunAt;
  double costliestRun = 0;
  std::string costliestRunAt;
  std::string firstRunAt;
  int64_t distinctModels = 0;
};

// The first (newest) run at night, early in the morning and on a weekend, by
// the hour and weekday the stamp itself writes (UTC for ours).
void noteTimeOfDay(const domain::Run& r, RunStats& s) {
  // A stamp that does not parse is left out of the time rules only; gatherStats has already
  // counted the run elsewhere.
  auto t = base::ParseRFC3339(r.StartedAt);
  if (!t) return;
  // Adding the offset gives back the clock time as written: 2024-06-01T23:30:00-05:00 counts as
  // hour 23 on a Saturday, not as early Sunday in UTC.
  auto local = t->seconds + std::chrono::seconds{t->offset_sec};
  auto midnight = std::chrono::floor<std::chrono::days>(local);
  int64_t hour = std::chrono::hh_mm_ss{local - midnight}.hours().count();
  std::chrono::weekday wd{midnight};
  if (hour < 5 && !s.hasNightRun) {
    s.hasNightRun = true;
    s.nightRunAt = r.StartedAt;
  }
  // Hours 5 and 6 cover 05:00:00 to 06:59:59, so an early run is never a night run too.
  if ((hour == 5 || hour == 6) && !s.hasEarlyRun) {
    s.hasEarlyRun = true;
    s.earlyRunAt = r.StartedAt;
  }
  if ((wd == std::chrono::Saturday || wd == std::chrono::Sunday) && !s.hasWeekendRun) {
    s.hasWeekendRun = true;
    s.weekendRunAt = r.StartedAt;
  }
}

// The cheapest paid run and the costliest run; on equal costs the first
// (newest) keeps the place.
void noteCost(const domain::Run& r, bool& haveCheapest, RunStats& s) {
  // The flag is needed because cheapestRun starts at 0, which no paid run could undercut. Runs
  // without a cost are passed over.
  if (r.CostUSD > 0 && (!haveCheapest || r.CostUSD < s.cheapestRun)) {
    haveCheapest = true;
    s.cheapestRun = r.CostUSD;
    s.cheapestRunAt = r.StartedAt;
  }
  if (r.CostUSD > s.costliestRun) {
    s.costliestRun = r.CostUSD;
    s.costliestRunAt = r.StartedAt;
  }
}

// Expects runs newest first, since noteTimeOfDay and noteCost keep the first match they meet. The
// sets and the map hold views into runs, so the vector has to stay unchanged until this returns.
RunStats gatherStats(const std::vector<domain::Run>& runs) {
  RunStats s;
  std::unordered_set<int64_t> tasks;
  std::unordered_set<std::string_view> models;
  std::map<std::string_view, std::unordered_set<int64_t>> tasksPerDay;
  bool haveCheapest = false;
  for (const auto& r : runs) {
    std::string_view day = runDay(r);
    // A run without a day is left out of all the figures, not just the daily ones.
    if (day.empty()) continue;
    ++s.totalRuns;
    s.totalCostUSD += r.CostUSD;
    s.totalLines += r.LinesAdded;
    tasks.insert(r.TaskID);
    if (!r.Model.empty()) models.insert(r.Model);
    tasksPerDay[day].insert(r.TaskID);
    // Compared as text, which gives time order for stamps of one format and offset.
    if (s.firstRunAt.empty() || r.StartedAt < s.firstRunAt) s.firstRunAt = r.StartedAt;
    noteCost(r, haveCheapest, s);
    noteTimeOfDay(r, s);
  }
  s.totalTasks = static_cast<int64_t>(tasks.size());
  s.distinctModels = static_cast<int64_t>(models.size());
  std::set<std::string, std::less<>> days;
  for (const auto& [day, set] : tasksPerDay) {
    days.emplace(day);
    // The map goes through the days in ascending order and the test is strict, so of two days with
    // 3 tasks each the earlier keeps the place.
    if (static_cast<int64_t>(set.size()) > s.maxTasksInDay) {
      s.maxTasksInDay = static_cast<int64_t>(set.size());
      // A day count has no single run behind it, so its stamp is midnight of that day.
      s.maxTasksDayAt = fmt::format("{}T00:00:00Z", day);
    }
  }
  // Only the longest chain is wanted, so no today is given.
  s.longestStreak = walkChains(days, "").longest;
  return s;
}

// printf's own rounding, which the progress texts promise.
__attribute__((format(printf, 1, 2))) std::string printfDouble(const char* format, ...) {
  // vsnprintf cuts the text at 63 characters rather than run past the buffer.
  char buf[64];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

// What a rule's Check returns. at may be empty even when unlocked, for rules that record no
// moment.
struct Unlock {
  bool unlocked = false;
  std::string at;
};

// The target is a divisor in computeAchievements and must not be 0.
struct ProgressValue {
  double value = 0;
  double target = 1;
  std::string text;
};

// One row of the table. Check decides the unlock; Progress is asked only while the achievement is
// locked, and an empty function means nothing is shown between locked and unlocked.
struct AchievementDef {
  const char* ID;
  const char* Name;
  const char* Description;
  const char* Icon;
  std::function<Unlock(const RunStats&)> Check;
  std::function<ProgressValue(const RunStats&)> Progress;  // empty: no progress rule
};

// The suffix already contains the target, so 42 of 100 with "100 runs" reads "42 / 100 runs".
// Change a target and its suffix together.
ProgressValue countProgress(int64_t value, int64_t target, const char* suffix) {
  return {static_cast<double>(value), static_cast<double>(target),
          fmt::format("{} / {}", value, suffix)};
}

// Built once, on the first call, and shared read-only after that. Row order is the order
// achievements go out in. A new rule can use only what RunStats holds, so a new figure has to be
// gathered in gatherStats first.
const std::vector<AchievementDef>& achievements() {
  static const std::vector<AchievementDef> table = {
      {"first_blood", "First Blood", "Complete your first task", "drop",
       [](const RunStats& s) {
         return Unlock{s.totalRuns > 0, s.firstRunAt};
       },
       nullptr},
      {"night_owl", "Night Owl", "Run a task between midnight and 5am", "moon",
       [](const RunStats& s) {
         return Unlock{s.hasNightRun, s.nightRunAt};
       },
       nullptr},
      {"early_bird", "Early Bird", "Run a task between 5am and 7am", "sun",
       [](const RunStats& s) {
         return Unlock{s.hasEarlyRun, s.earlyRunAt};
       },
       nullptr},
      {"weekend_warrior", "Weekend Warrior", "Run a task on a weekend", "shield",
       [](const RunStats& s) {
         return Unlock{s.hasWeekendRun, s.weekendRunAt};
       },
       nullptr},
      {"hat_trick", "Hat Trick", "Complete 3 or more tasks in a single day", "star",
       [](const RunStats& s) {
         return Unlock{s.maxTasksInDay >= 3, s.maxTasksDayAt};
       },
       [](const RunStats& s) { return countProgress(s.maxTasksInDay, 3, "3 tasks in a day"); }},
      {"penny_pincher", "Penny Pincher", "Complete a task for under $0.50", "coin",
       [](const RunStats& s) {
         // The lower bound keeps this locked while no paid run exists, as cheapestRun is then 0.
         // The stamp is that of the cheapest run, not of the first one under the limit.
         return Unlock{s.cheapestRun > 0 && s.cheapestRun < 0.50, s.cheapestRunAt};
       },
       nullptr},
      {"big_spender", "Big Spender", "Spend $100 or more lifetime", "flame",
       [](const RunStats& s) {
         // The lifetime sum does not record which run crossed the line, so no stamp is given. The
         // other rules on totals and streaks do the same.
         return Unlock{s.totalCostUSD >= 100, ""};
       },
       [](const RunStats& s) {
         // The bar uses the exact sum while the text is rounded: 42.60 gives 0.426 and "$43 /
         // $100".
         return ProgressValue{s.totalCostUSD, 100, printfDouble("$%.0f / $100", s.totalCostUSD)};
       }},
      {"centurion", "Centurion", "Complete 100 runs", "trophy",
       [](const RunStats& s) {
         return Unlock{s.totalRuns >= 100, ""};
       },
       [](const RunStats& s) { return countProgress(s.totalRuns, 100, "100 runs"); }},
      {"streak_3", "On a Roll", "Reach a 3-day streak", "bolt",
       [](const RunStats& s) {
         return Unlock{s.longestStreak >= 3, ""};
       },
       [](const RunStats& s) { return countProgress(s.longestStreak, 3, "3 day streak"); }},
      {"streak_7", "Unstoppable", "Reach a 7-day streak", "rocket",
       [](const RunStats& s) {
         return Unlock{s.longestStreak >= 7, ""};
       },
       [](const RunStats& s) { return countProgress(s.longestStreak, 7, "7 day streak"); }},
      {"prolific", "Prolific", "Work on 10 distinct tasks", "layers",
       [](const RunStats& s) {
         return Unlock{s.totalTasks >= 10, ""};
       },
       [](const RunStats& s) { return countProgress(s.totalTasks, 10, "10 tasks"); }},
      {"polyglot", "Polyglot", "Use 3 or more different models", "grid",
       [](const RunStats& s) {
         return Unlock{s.distinctModels >= 3, ""};
       },
       [](const RunStats& s) { return countProgress(s.distinctModels, 3, "3 models"); }},
      {"thousand_lines", "Thousand Lines", "Write 1,000 lines of code", "code",
       [](const RunStats& s) {
         return Unlock{s.totalLines >= 1000, ""};
       },
       [](const RunStats& s) { return countProgress(s.totalLines, 1000, "1,000 lines"); }},
      {"whale", "Whale", "Spend $10+ on a single run", "wave",
       [](const RunStats& s) {
         // The stamp belongs to the costliest run, which need not be the first to reach 10.
         return Unlock{s.costliestRun >= 10, s.costliestRunAt};
       },
       [](const RunStats& s) {
         return ProgressValue{s.costliestRun, 10,
                              printfDouble("$%.2f / $10 best run", s.costliestRun)};
       }},
  };
  return table;
}

}  // namespace

// Moves a day by n, which may be negative: 2024-03-01 and -1 give 2024-02-29. nullopt means a bad
// input day or a result outside the years 0 to 9999.
std::optional<std::string> addDays(std::string_view day, int64_t n) {
  auto ymd = parseDay(day);
  if (!ymd) return std::nullopt;
  // Beyond any four-digit year either way; also keeps the int day count safe.
  if (n > 4000000 || n < -4000000) return std::nullopt;
  std::chrono::year_month_day out{std::chrono::sys_days{*ymd} +
                                  std::chrono::days{static_cast<int>(n)}};
  int y = static_cast<int>(out.year());
  // Four-digit years keep the text order of days equal to their date order, on which the set in
  // walkChains and the window in computeCostEfficiency rely.
  if (y < 0 || y > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02}", y, static_cast<unsigned>(out.month()),
                     static_cast<unsigned>(out.day()));
}

// Gathers the figures once, then lets each table row judge them.
domain::AchievementsData computeAchievements(const std::vector<domain::Run>& runs) {
  RunStats stats = gatherStats(runs);
  domain::AchievementsData out;
  for (const auto& def : achievements()) {
    domain::Achievement a;
    a.ID = def.ID;
    a.Name = def.Name;
    a.Description = def.Description;
    a.Icon = def.Icon;
    Unlock u = def.Check(stats);
    if (u.unlocked) {
      a.Unlocked = true;
      a.UnlockedAt = u.at;
      ++out.Unlocked;
    } else if (def.Progress) {
      // Reached only while locked, so an unlocked achievement keeps the default progress and text.
      ProgressValue p = def.Progress(stats);
      // Two tasks in a day against a target of 3 give about 0.67. The clamp also keeps a negative
      // sum from giving a negative bar.
      a.Progress = std::clamp(p.value / p.target, 0.0, 1.0);
      a.ProgressText = std::move(p.text);
    }
    out.Achievements.push_back(std::move(a));
  }
  out.Total = static_cast<int64_t>(achievements().size());
  return out;
}

// Totals, days and tasks come from the same filtered runs, so they agree with each other. The
// order of runs does not matter here; today affects only the current streak.
domain::StreakData computeStreak(const std::vector<domain::Run>& runs, std::string_view today) {
  domain::StreakData out;
  std::set<std::string, std::less<>> days;
  std::unordered_set<int64_t> tasks;
  for (const auto& r : runs) {
    std::string_view day = runDay(r);
    if (day.empty()) continue;
    days.emplace(day);
    tasks.insert(r.TaskID);
    ++out.TotalRuns;
    out.TotalCostUSD += r.CostUSD;
    out.LinesAdded += r.LinesAdded;
    out.LinesRemoved += r.LinesRemoved;
  }
  // Without a dated run the zeroed answer goes back, and days.begin() below is not read from an
  // empty set.
  if (days.empty()) return out;
  out.ActiveDays = static_cast<int64_t>(days.size());
  out.TotalTasks = static_cast<int64_t>(tasks.size());
  out.FirstDay = *days.begin();
  Chains c = walkChains(days, today);
  out.CurrentStreak = c.current;
  out.LongestStreak = c.longest;
  out.LongestStart = std::move(c.longestStart);
  out.LongestEnd = std::move(c.longestEnd);
  return out;
}

namespace {

// Call it only once the sums are complete, as the ratios are not updated later. With no tasks or
// no changed lines the ratio is 0 instead of a division by zero.
void finishPoint(domain::CostEfficiencyPoint& p) {
  p.LinesChanged = p.LinesAdded + p.LinesRemoved;
  p.CostPerTask = p.Tasks > 0 ? p.CostUSD / static_cast<double>(p.Tasks) : 0;
  p.CostPerLine = p.LinesChanged > 0 ? p.CostUSD / static_cast<double>(p.LinesChanged) : 0;
}

// The view points to a literal or into the run, so it can serve as a map key while the runs live.
std::string_view modelName(const domain::Run& r) {
  return r.Model.empty() ? std::string_view("unknown") : std::string_view(r.Model);
}

}  // namespace

// Groups the window's runs by day and model, then adds the groups up into one total per model.
domain::CostEfficiency computeCostEfficiency(const std::vector<domain::Run>& runs, int64_t days,
                                             std::string_view today) {
  domain::CostEfficiency out;
  out.Days = days < 1 ? 30 : days;

  // Models in order of first use: the runs come newest first.
  std::unordered_set<std::string_view> seen;
  // Walks from the oldest run. All runs take part, so Models can name one that has no point in the
  // window.
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    std::string_view m = modelName(*it);
    if (seen.insert(m).second) out.Models.emplace_back(m);
  }

  // A window reaching back past year 0 takes in every day.
  std::string start = addDays(today, -(out.Days - 1)).value_or("");

  // Task ids are kept beside the point because several runs of one task on a day must count as one
  // task.
  struct Group {
    domain::CostEfficiencyPoint point;
    std::unordered_set<int64_t> tasks;
  };
  std::map<std::pair<std::string_view, std::string_view>, Group> groups;
  for (const auto& r : runs) {
    std::string_view day = runDay(r);
    if (day.empty() || day < start) continue;
    // A run that neither cost anything nor changed a line adds no point and is missing from the
    // run and task counts.
    if (!(r.CostUSD > 0) && domain::LinesChanged(r) == 0) continue;
    Group& g = groups[{day, modelName(r)}];
    ++g.point.Runs;
    g.point.CostUSD += r.CostUSD;
    g.point.LinesAdded += r.LinesAdded;
    g.point.LinesRemoved += r.LinesRemoved;
    g.tasks.insert(r.TaskID);
  }

  // The map's order is date, then model: the order the points go out in.
  std::map<std::string_view, domain::CostEfficiencyPoint> totals;
  for (auto& [key, g] : groups) {
    domain::CostEfficiencyPoint& p = g.point;
    p.Date = std::string(key.first);
    p.Model = std::string(key.second);
    p.Tasks = static_cast<int64_t>(g.tasks.size());
    finishPoint(p);
    // The first use of a model creates its total; Date is not set, as a total spans the window.
    domain::CostEfficiencyPoint& t = totals[key.second];
    t.Model = p.Model;
    t.Runs += p.Runs;
    // Adds daily distinct counts: a task run with one model on three days adds 3 to that model's
    // total.
    t.Tasks += p.Tasks;
    t.CostUSD += p.CostUSD;
    t.LinesAdded += p.LinesAdded;
    t.LinesRemoved += p.LinesRemoved;
    out.Points.push_back(p);
  }
  for (auto& [model, t] : totals) {
    // Ratios are worked out afresh from the sums, not averaged: $1 for 1 task and $9 for 3 tasks
    // give 10 / 4 = 2.50 per task, where averaging 1 and 3 would give 2.
    finishPoint(t);
    out.Totals.push_back(std::move(t));
  }
  return out;
}

}  // namespace internal

// An answer made from the newest runs, kept in the slot pick gives until a
// run is written, another connection commits or the day turns.
template <class T, class Pick, class Make>
base::Result<T> Store::keptRunAnalytic(Pick pick, Make make) {
  // Works in three steps: read the key and try the slot under the lock, list the runs and compute
  // without holding it here, then lock again and keep the answer if its key still holds. Two
  // callers may compute the same answer at once; that costs time but does no harm.
  int64_t dataVersion = 0;
  int64_t runWrites = 0;
  std::string day;
  {
    std::lock_guard lock(mu_);
    // SQLite changes data_version when another connection commits, not for commits on this one.
    // Our own run writes are therefore followed by runWrites_, and the key needs both.
    auto version = TRY(internal::Statement::Prepare(*db_, "PRAGMA data_version"));
    if (!TRY(version.Step())) return base::Fail("data_version: no row");
    dataVersion = version.Int(0);
    runWrites = runWrites_;
    day = today();
    auto& kept = runAnalytics_;
    // All slots share one key, so a stale key drops the achievements, the streak and every cost
    // window together.
    if (kept &&
        (kept->dataVersion != dataVersion || kept->runWrites != runWrites || kept->day != day))
      kept.reset();
    if (kept) {
      // pick may have just created the slot; an empty optional then counts as a miss.
      if (const auto& slot = pick(*kept)) return *slot;
    }
  }
  T made = make(TRY(ListRuns(0, internal::kAnalyticsRuns)), day);
  std::lock_guard lock(mu_);
  // Made from what its key names only if no run was written meanwhile; a
  // commit of another connection meanwhile leaves the key older than the
  // answer, which the next read then makes again.
  if (runWrites_ != runWrites || day != today()) return made;
  // Another call may have set up the holder while this one computed; it is then reused, so the
  // slots already filled survive.
  if (!runAnalytics_) {
    runAnalytics_ = std::make_unique<internal::KeptRunAnalytics>();
    runAnalytics_->dataVersion = dataVersion;
    runAnalytics_->runWrites = runWrites;
    runAnalytics_->day = day;
  }
  // Write count and day were just found unchanged, so a holder set up meanwhile can differ only in
  // its data version. If it does, this answer is returned without being kept.
  if (runAnalytics_->dataVersion == dataVersion) pick(*runAnalytics_) = made;
  return made;
}

// The day is ignored by the computation, yet the kept answer is still made again when the day
// turns, as the key is shared.
base::Result<domain::AchievementsData> Store::Achievements() {
  return keptRunAnalytic<domain::AchievementsData>(
      [](internal::KeptRunAnalytics& k) -> std::optional<domain::AchievementsData>& {
        return k.achievements;
      },
      [](const std::vector<domain::Run>& runs, const std::string&) {
        return internal::computeAchievements(runs);
      });
}

// The day is the one in the key, so the current streak matches the date it is kept under.
base::Result<domain::StreakData> Store::Streak() {
  return keptRunAnalytic<domain::StreakData>(
      [](internal::KeptRunAnalytics& k) -> std::optional<domain::StreakData>& { return k.streak; },
      [](const std::vector<domain::Run>& runs, const std::string& day) {
        return internal::computeStreak(runs, day);
      });
}

base::Result<domain::CostEfficiency> Store::CostEfficiency(int64_t days) {
  // Done before the slot is picked, so 0 and 30 share one slot instead of keeping the same answer
  // twice.
  if (days < 1) days = 30;
  // One slot per window.
  return keptRunAnalytic<domain::CostEfficiency>(
      [days](internal::KeptRunAnalytics& k) -> std::optional<domain::CostEfficiency>& {
        // try_emplace leaves a filled slot alone and adds an empty one for a new window.
        auto [it, _] = k.efficiency.try_emplace(days);
        return it->second;
      },
      [days](const std::vector<domain::Run>& runs, const std::string& day) {
        return internal::computeCostEfficiency(runs, days, day);
      });
}

}  // namespace quorlane::store
