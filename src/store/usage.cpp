// Usage readings and the leaderboard built from them and from the runs.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "store/analytics_internal.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace quorlane::store {

namespace internal {

namespace {

constexpr size_t kBoardSize = 5;

using nlohmann::json;

// The decoder of the usage answer is strict about types: a key present with
// the wrong kind of value makes the whole answer unreadable, while a missing
// key or null counts as its zero value.
bool textOrNull(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool numberOrNull(const json& o, const char* key, double& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_number()) return false;
  out = it->get<double>();
  return true;
}

// Sets *obj to the nested object, or nullptr when missing or null.
bool objectOrNull(const json& o, const char* key, const json** obj) {
  *obj = nullptr;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  *obj = &*it;
  return true;
}

__int128 nanosBetween(const base::Time& from, const base::Time& to) {
  return static_cast<__int128>((to.seconds - from.seconds).count()) * 1000000000 +
         (to.nanos - from.nanos);
}

}  // namespace

std::vector<domain::ScopedWeekly> extractScopedWeekly(std::string_view rawJSON) {
  std::vector<domain::ScopedWeekly> out;
  if (rawJSON.empty()) return out;
  json doc = json::parse(rawJSON, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return {};
  if (doc.is_null()) return out;
  if (!doc.is_object()) return {};
  auto limits = doc.find("limits");
  if (limits == doc.end() || limits->is_null()) return out;
  if (!limits->is_array()) return {};
  for (const json& el : *limits) {
    if (el.is_null()) continue;
    if (!el.is_object()) return {};
    std::string kind;
    double percent = 0;
    const json* scope = nullptr;
    const json* model = nullptr;
    std::string name;
    if (!textOrNull(el, "kind", kind) || !numberOrNull(el, "percent", percent) ||
        !objectOrNull(el, "scope", &scope)) {
      return {};
    }
    if (scope != nullptr) {
      if (!objectOrNull(*scope, "model", &model)) return {};
      if (model != nullptr && !textOrNull(*model, "display_name", name)) return {};
    }
    if (kind == "weekly_scoped" && scope != nullptr && model != nullptr) {
      out.push_back(domain::ScopedWeekly{std::move(name), percent});
    }
  }
  return out;
}

void BurnDetector::Add(std::string_view capturedAt, double util, std::string_view resets) {
  if (havePrev_ && (resets != prevResets_ || util < prevUtil_ - 40)) open_ = false;
  // Stamps are parsed only where a climb opens or closes, which is rare. One
  // that cannot be read (the scheduler never stores one) opens or closes
  // nothing, but still counts as the previous reading.
  if (!open_ && util < 10) {
    if (auto at = base::ParseRFC3339(capturedAt)) {
      open_ = true;
      openAt_.assign(capturedAt);
      openTime_ = *at;
      openUtil_ = util;
    }
  } else if (open_ && util >= 95) {
    if (auto at = base::ParseRFC3339(capturedAt)) {
      Session s;
      s.startedAt = openAt_;
      s.reachedAt = std::string(capturedAt);
      s.durationNanos = nanosBetween(openTime_, *at);
      s.startUtil = openUtil_;
      s.peakUtil = util;
      s.reachedDay = base::FormatDay(at->seconds);
      sessions_.push_back(std::move(s));
      open_ = false;
    }
  }
  havePrev_ = true;
  prevUtil_ = util;
  prevResets_.assign(resets);
}

void BurnDetector::Finish(std::string_view today, domain::LeaderboardData& out) {
  std::stable_sort(sessions_.begin(), sessions_.end(), [](const Session& a, const Session& b) {
    return a.durationNanos < b.durationNanos;
  });
  out.FastestBurns.clear();
  out.TodayFastestBurn.reset();
  for (size_t i = 0; i < sessions_.size(); ++i) {
    const Session& s = sessions_[i];
    bool isToday = s.reachedDay == today;
    if (i >= kBoardSize && (!isToday || out.TodayFastestBurn)) continue;
    domain::FastestBurnEntry e;
    e.Rank = static_cast<int64_t>(i) + 1;
    e.StartedAt = s.startedAt;
    e.ReachedAt = s.reachedAt;
    e.DurationS = static_cast<int64_t>(s.durationNanos / 1000000000);
    e.StartUtil = s.startUtil;
    e.PeakUtil = s.peakUtil;
    e.IsToday = isToday;
    if (isToday && !out.TodayFastestBurn) out.TodayFastestBurn = e;
    if (i < kBoardSize) out.FastestBurns.push_back(std::move(e));
  }
}

namespace {

// Ranks days by a value, best first (ties by date so the order is stable),
// fills the top five with make(rank, date, value) and returns today's rank, 0
// when today is not among them.
template <class Value, class Entry, class Make>
int64_t rankDays(const std::map<std::string, Value, std::less<>>& perDay, std::string_view today,
                 std::vector<Entry>& board, std::optional<Entry>& todayEntry, Make make) {
  std::vector<std::pair<std::string_view, Value>> days(perDay.begin(), perDay.end());
  std::stable_sort(days.begin(), days.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  board.clear();
  todayEntry.reset();
  for (size_t i = 0; i < days.size(); ++i) {
    bool isToday = days[i].first == today;
    if (i >= kBoardSize && !isToday) continue;
    Entry e = make(static_cast<int64_t>(i) + 1, std::string(days[i].first), days[i].second);
    e.IsToday = isToday;
    if (isToday) todayEntry = e;
    if (i < kBoardSize) board.push_back(std::move(e));
  }
  return static_cast<int64_t>(days.size());
}

}  // namespace

void detectHighestDailySpend(const std::vector<domain::Run>& runs, std::string_view today,
                             domain::LeaderboardData& out) {
  std::map<std::string, double, std::less<>> spend;
  for (const auto& r : runs) {
    std::string_view day = runDay(r);
    if (day.empty() || !(r.CostUSD > 0)) continue;
    auto it = spend.find(day);
    if (it == spend.end()) it = spend.emplace(std::string(day), 0.0).first;
    it->second += r.CostUSD;
  }
  int64_t ranked = rankDays(spend, today, out.HighestDailySpend, out.TodayDailySpend,
                            [](int64_t rank, std::string date, double total) {
                              return domain::HighestDailyEntry{rank, std::move(date), total, false};
                            });
  if (!out.TodayDailySpend) {
    out.TodayDailySpend = domain::HighestDailyEntry{ranked + 1, std::string(today), 0, true};
  }
}

void detectMostTasksDaily(const std::vector<domain::Run>& runs, std::string_view today,
                          domain::LeaderboardData& out) {
  std::map<std::string, std::unordered_set<int64_t>, std::less<>> tasks;
  for (const auto& r : runs) {
    std::string_view day = runDay(r);
    if (day.empty() || !(r.CostUSD > 0)) continue;
    auto it = tasks.find(day);
    if (it == tasks.end())
      it = tasks.emplace(std::string(day), std::unordered_set<int64_t>{}).first;
    it->second.insert(r.TaskID);
  }
  std::map<std::string, int64_t, std::less<>> counts;
  for (const auto& [day, set] : tasks) counts.emplace(day, static_cast<int64_t>(set.size()));
  int64_t ranked =
      rankDays(counts, today, out.MostTasksDaily, out.TodayMostTasks,
               [](int64_t rank, std::string date, int64_t count) {
                 return domain::MostTasksDailyEntry{rank, std::move(date), count, false};
               });
  if (!out.TodayMostTasks) {
    out.TodayMostTasks = domain::MostTasksDailyEntry{ranked + 1, std::string(today), 0, true};
  }
}

void detectMaxQuorlanes(const std::vector<domain::Run>& runs, std::string_view today,
                        domain::LeaderboardData& out) {
  constexpr __int128 kMinute = static_cast<__int128>(60) * 1000000000;
  std::vector<domain::MaxQuorlaneEntry> entries;
  for (const auto& r : runs) {
    std::string_view day = runDay(r);
    if (day.empty() || !(r.CostUSD > 0) || r.EndedAt.empty()) continue;
    auto start = base::ParseRFC3339(r.StartedAt);
    auto end = base::ParseRFC3339(r.EndedAt);
    if (!start || !end) continue;
    __int128 nanos = nanosBetween(*start, *end);
    if (nanos < kMinute) continue;
    double hours = static_cast<double>(nanos) / 3.6e12;
    entries.push_back(domain::MaxQuorlaneEntry{0, std::string(day), r.TaskID, r.CostUSD,
                                               r.CostUSD / hours, false});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.RatePerH > b.RatePerH; });
  out.MaxQuorlanes.clear();
  out.TodayMaxQuorlane.reset();
  for (size_t i = 0; i < entries.size(); ++i) {
    auto& e = entries[i];
    e.Rank = static_cast<int64_t>(i) + 1;
    e.IsToday = e.Date == today;
    if (e.IsToday && !out.TodayMaxQuorlane) out.TodayMaxQuorlane = e;
    if (i < kBoardSize) out.MaxQuorlanes.push_back(e);
  }
}

}  // namespace internal

namespace {

constexpr std::string_view kSnapshotColumns =
    "captured_at, five_hour_util, five_hour_resets_at, seven_day_util, seven_day_resets_at, "
    "seven_day_opus_util, raw_json";

void readSnapshotInto(const internal::Statement& st, domain::UsageSnapshot& s) {
  s.CapturedAt.assign(st.TextView(0));
  s.FiveHourUtil = st.Double(1);
  s.FiveHourResetsAt.assign(st.TextView(2));
  s.SevenDayUtil = st.Double(3);
  s.SevenDayResetsAt.assign(st.TextView(4));
  s.SevenDayOpusUtil.reset();
  if (!st.IsNull(5)) s.SevenDayOpusUtil = st.Double(5);
  s.ScopedWeekly.clear();
  s.RawJSON.assign(st.TextView(6));
}

domain::UsageSnapshot readSnapshot(const internal::Statement& st) {
  domain::UsageSnapshot s;
  readSnapshotInto(st, s);
  return s;
}

}  // namespace

base::Status Store::InsertUsageSnapshot(const domain::UsageSnapshot& snap) {
  std::lock_guard lock(mu_);
  auto st = TRY(internal::Statement::Prepare(
      *db_,
      "INSERT INTO usage_snapshots (captured_at, five_hour_util, five_hour_resets_at, "
      "seven_day_util, seven_day_resets_at, seven_day_opus_util, raw_json) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)"));
  st.BindAll(snap.CapturedAt, snap.FiveHourUtil, snap.FiveHourResetsAt, snap.SevenDayUtil,
             snap.SevenDayResetsAt);
  if (snap.SevenDayOpusUtil) {
    st.Bind(6, *snap.SevenDayOpusUtil);
  } else {
    st.BindNull(6);
  }
  st.Bind(7, snap.RawJSON);
  return st.Run();
}

base::Result<std::optional<domain::UsageSnapshot>> Store::LatestUsageSnapshot() {
  std::optional<domain::UsageSnapshot> snap;
  {
    std::lock_guard lock(mu_);
    auto st = TRY(internal::Statement::Prepare(
        *db_, fmt::format("SELECT {} FROM usage_snapshots ORDER BY captured_at DESC LIMIT 1",
                          kSnapshotColumns)));
    if (!TRY(st.Step())) return snap;
    snap = readSnapshot(st);
  }
  // Parsing the answer needs no lock.
  snap->ScopedWeekly = internal::extractScopedWeekly(snap->RawJSON);
  return snap;
}

base::Result<std::vector<domain::UsageSnapshot>> Store::UsageSnapshotsSince(
    base::Clock::time_point since) {
  std::lock_guard lock(mu_);
  return internal::QueryAll<domain::UsageSnapshot>(
      *db_,
      fmt::format(
          "SELECT {} FROM usage_snapshots WHERE captured_at >= ? ORDER BY captured_at, rowid",
          kSnapshotColumns),
      readSnapshot, base::FormatStamp(since));
}

base::Status Store::UsageSnapshotsPage(base::Clock::time_point since, UsageCursor& cursor,
                                       int64_t limit, std::vector<domain::UsageSnapshot>& page) {
  size_t n = 0;
  auto filled = [&]() -> base::Status {
    std::lock_guard lock(mu_);
    // Ties of captured_at go in rowid order, as the index on captured_at
    // gives them to the unpaged read. The index is entered at the cursor's
    // reading, not at since: entered at since, every page would step again
    // over all the pages before it.
    static const std::string kQuery = fmt::format(
        "SELECT {}, rowid FROM usage_snapshots WHERE captured_at >= max(?1, ?2) AND "
        "(captured_at, rowid) > (?2, ?3) ORDER BY captured_at, rowid LIMIT ?4",
        kSnapshotColumns);
    base::Status read = [&]() -> base::Status {
      auto st = TRY(internal::Statement::Prepare(*db_, kQuery));
      st.BindAll(base::FormatStamp(since), cursor.capturedAt, cursor.rowID, limit);
      return internal::ForEachRow(st, [&](const internal::Statement& row) {
        if (n == page.size()) page.emplace_back();
        readSnapshotInto(row, page[n++]);
        cursor.rowID = row.Int(7);
      });
    }();
    // A week of readings is more than the page cache holds, so a scan
    // through it would only push out every other page; the pages it read go
    // back at once, which keeps the cache (and the heap under it) the size
    // of one page of readings, whatever the span asked.
    if (read) sqlite3_db_release_memory(db_->get());
    return read;
  }();
  if (!filled) {
    page.clear();
    return filled;
  }
  page.resize(n);
  if (n > 0) cursor.capturedAt = page.back().CapturedAt;
  return {};
}

base::Status Store::TrimUsageSnapshots(base::Clock::time_point olderThan) {
  std::lock_guard lock(mu_);
  return internal::ExecBound(*db_, "DELETE FROM usage_snapshots WHERE captured_at < ?",
                             base::FormatStamp(olderThan));
}

namespace {

enum class Scan { Done, OutOfOrder };

// Feeds the readings in the given order straight from the statement into
// burns; with checkOrder, stops at the first reading older than the one
// before it.
base::Result<Scan> scanReadings(const internal::Database& db, std::string_view order,
                                bool checkOrder, internal::BurnDetector& burns) {
  auto st = TRY(internal::Statement::Prepare(
      db, fmt::format("SELECT captured_at, five_hour_util, five_hour_resets_at "
                      "FROM usage_snapshots ORDER BY {}",
                      order)));
  std::string prev;
  while (TRY(st.Step())) {
    double util = st.Double(1);
    std::string_view at = st.TextView(0);
    if (checkOrder && at < prev) return Scan::OutOfOrder;
    burns.Add(at, util, st.TextView(2));
    prev.assign(at);
  }
  return Scan::Done;
}

}  // namespace

base::Result<domain::LeaderboardData> Store::Leaderboard() {
  internal::BurnDetector burns;
  BoardKey key;
  {
    // Readings go straight from the statement into the detector: two weeks at
    // one reading every few seconds is too many rows to copy around. They are
    // stored as they are taken, so the table's own order is time order and
    // needs no sort of a quarter million rows; only when a reading turns out
    // to be out of order (a clock set back) is the table read again sorted.
    std::lock_guard lock(mu_);
    auto version = TRY(internal::Statement::Prepare(*db_, "PRAGMA data_version"));
    if (!TRY(version.Step())) return base::Fail("data_version: no row");
    key = BoardKey{version.Int(0), writes_, today()};
    if (board_ && board_->first == key) return board_->second;
    if (TRY(scanReadings(*db_, "rowid", true, burns)) == Scan::OutOfOrder) {
      burns = internal::BurnDetector{};
      TRY(scanReadings(*db_, "captured_at", false, burns));
    }
  }

  auto runs = TRY(ListRuns(0, internal::kAnalyticsRuns));
  std::string day = today();
  domain::LeaderboardData out;
  burns.Finish(day, out);
  internal::detectHighestDailySpend(runs, day, out);
  internal::detectMaxQuorlanes(runs, day, out);
  internal::detectMostTasksDaily(runs, day, out);
  // Made from what the key names only if nothing was written meanwhile.
  std::lock_guard lock(mu_);
  if (key.writes == writes_ && key.day == day) board_.emplace(key, out);
  return out;
}

}  // namespace quorlane::store
