// Usage readings and the leaderboard built from them and from the runs.

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/json.hpp"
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
  auto parsed = base::json::Parse(rawJSON);
  if (!parsed) return {};
  const json& doc = *parsed;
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

void BurnDetector::Add(int64_t row, std::string_view capturedAt, double util,
                       std::string_view resets) {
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
      openRow_ = row;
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
      s.startRow = openRow_;
      s.reachedRow = row;
      s.reachedTime = *at;
      sessions_.push_back(std::move(s));
      open_ = false;
    }
  }
  havePrev_ = true;
  prevUtil_ = util;
  prevResets_.assign(resets);
  prevRow_ = row;
}

base::Status BurnDetector::ForgetBefore(int64_t first, const FindLow& findLow) {
  // A climb reached before first went with its readings. At most one climb
  // was open across first: from first on, a feed without the older readings
  // has none open until its first low reading, and once both are open they
  // close at the same reading, since closing never looks at the start.
  if (prevRow_ < first) {
    *this = BurnDetector{};
    return {};
  }
  std::erase_if(sessions_, [&](const Session& s) { return s.reachedRow < first; });
  for (auto it = sessions_.begin(); it != sessions_.end() && it->startRow < first;) {
    auto low = TRY(findLow(first, it->reachedRow - 1));
    if (!low) {
      it = sessions_.erase(it);
      continue;
    }
    it->startedAt = low->capturedAt;
    it->durationNanos = nanosBetween(low->at, it->reachedTime);
    it->startUtil = low->util;
    it->startRow = low->row;
    ++it;
  }
  if (open_ && openRow_ < first) {
    auto low = TRY(findLow(first, prevRow_));
    open_ = low.has_value();
    if (low) {
      openAt_ = std::move(low->capturedAt);
      openTime_ = low->at;
      openUtil_ = low->util;
      openRow_ = low->row;
    }
  }
  return {};
}

void BurnDetector::Finish(std::string_view today, domain::LeaderboardData& out) const {
  // Ties keep the order the climbs were reached in.
  std::vector<const Session*> ranked;
  ranked.reserve(sessions_.size());
  for (const Session& s : sessions_) ranked.push_back(&s);
  std::stable_sort(ranked.begin(), ranked.end(), [](const Session* a, const Session* b) {
    return a->durationNanos < b->durationNanos;
  });
  out.FastestBurns.clear();
  out.TodayFastestBurn.reset();
  for (size_t i = 0; i < ranked.size(); ++i) {
    const Session& s = *ranked[i];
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
  // The leaderboard keeps what it found in the readings across a trim.
  trimming_ = true;
  auto done = internal::ExecBound(*db_, "DELETE FROM usage_snapshots WHERE captured_at < ?",
                                  base::FormatStamp(olderThan));
  trimming_ = false;
  return done;
}

namespace {

enum class Scan { Done, OutOfOrder };

// Feeds the readings after the last one kept, in rowid order, straight from
// the statement into the kept climbs; stops at the first reading older than
// the one before it.
base::Result<Scan> feedAppended(const internal::Database& db, internal::KeptReadings& kept) {
  auto st = TRY(
      internal::Statement::Prepare(db,
                                   "SELECT rowid, captured_at, five_hour_util, five_hour_resets_at "
                                   "FROM usage_snapshots WHERE rowid > ? ORDER BY rowid"));
  st.BindAll(kept.lastRow);
  while (TRY(st.Step())) {
    std::string_view at = st.TextView(1);
    if (at < kept.lastAt) return Scan::OutOfOrder;
    kept.lastRow = st.Int(0);
    kept.burns.Add(kept.lastRow, at, st.Double(2), st.TextView(3));
    kept.lastAt.assign(at);
  }
  return Scan::Done;
}

// Every reading in captured_at order, for a table whose rowid order is not
// time order; what it finds is not kept.
base::Status feedSorted(const internal::Database& db, internal::BurnDetector& burns) {
  auto st =
      TRY(internal::Statement::Prepare(db,
                                       "SELECT captured_at, five_hour_util, five_hour_resets_at "
                                       "FROM usage_snapshots ORDER BY captured_at"));
  while (TRY(st.Step())) burns.Add(0, st.TextView(0), st.Double(1), st.TextView(2));
  return {};
}

base::Result<std::optional<int64_t>> firstReadingRow(const internal::Database& db) {
  auto st = TRY(
      internal::Statement::Prepare(db, "SELECT rowid FROM usage_snapshots ORDER BY rowid LIMIT 1"));
  if (!TRY(st.Step())) return std::optional<int64_t>{};
  return std::optional<int64_t>{st.Int(0)};
}

// The BurnDetector::FindLow of the table.
internal::BurnDetector::FindLow lowFinder(const internal::Database& db) {
  return
      [&db](int64_t from, int64_t to) -> base::Result<std::optional<internal::BurnDetector::Low>> {
        auto st = TRY(internal::Statement::Prepare(
            db,
            "SELECT rowid, captured_at, five_hour_util FROM usage_snapshots "
            "WHERE rowid BETWEEN ? AND ? AND five_hour_util < 10 ORDER BY rowid"));
        st.BindAll(from, to);
        while (TRY(st.Step())) {
          if (auto at = base::ParseRFC3339(st.TextView(1))) {
            return std::optional<internal::BurnDetector::Low>{internal::BurnDetector::Low{
                st.Int(0), std::string(st.TextView(1)), *at, st.Double(2)}};
          }
        }
        return std::optional<internal::BurnDetector::Low>{};
      };
}

// Trims remove the oldest readings only, and the kept ones are in time
// order: what is left of them is every row from the table's first on.
base::Status forgetTrimmed(const internal::Database& db, internal::KeptReadings& kept) {
  auto first = TRY(firstReadingRow(db));
  // An empty table: every reading fed is gone.
  const int64_t from = first.value_or(kept.lastRow + 1);
  TRY(kept.burns.ForgetBefore(from, lowFinder(db)));
  if (from > kept.lastRow) kept.lastAt.clear();
  return {};
}

void copyRunBoards(const domain::LeaderboardData& from, domain::LeaderboardData& to) {
  to.HighestDailySpend = from.HighestDailySpend;
  to.MaxQuorlanes = from.MaxQuorlanes;
  to.MostTasksDaily = from.MostTasksDaily;
  to.TodayDailySpend = from.TodayDailySpend;
  to.TodayMaxQuorlane = from.TodayMaxQuorlane;
  to.TodayMostTasks = from.TodayMostTasks;
}

}  // namespace

base::Status Store::burnsLocked(int64_t dataVersion, std::string_view day,
                                domain::LeaderboardData& out) {
  auto& kept = readings_;
  if (kept && (kept->dataVersion != dataVersion || kept->edits != readingEdits_)) kept.reset();
  if (kept && kept->trims != readingTrims_) {
    if (auto forgot = forgetTrimmed(*db_, *kept); !forgot) {
      kept.reset();
      return forgot;
    }
    kept->trims = readingTrims_;
  }
  const bool fresh = !kept;
  if (fresh) {
    kept = std::make_unique<internal::KeptReadings>();
    kept->dataVersion = dataVersion;
    kept->edits = readingEdits_;
    kept->trims = readingTrims_;
  }
  // Readings go straight from the statement into the detector: two weeks at
  // one reading every few seconds is too many rows to copy around. They are
  // stored as they are taken, so the table's own order is time order and
  // needs no sort of a quarter million rows; only when a reading turns out
  // to be out of order (a clock set back) is the table read again sorted,
  // and then nothing is kept.
  auto fed = feedAppended(*db_, *kept);
  if (!fed || *fed == Scan::OutOfOrder) {
    kept.reset();
    if (!fed) return base::Fail(fed.error());
    internal::BurnDetector sorted;
    TRY(feedSorted(*db_, sorted));
    sorted.Finish(day, out);
    return {};
  }
  // Every reading there is was fed: only a row above the last one is new.
  if (fresh || kept->lastRow > readingsCeiling_) readingsCeiling_ = kept->lastRow;
  kept->burns.Finish(day, out);
  return {};
}

base::Result<domain::LeaderboardData> Store::Leaderboard() {
  domain::LeaderboardData out;
  BoardKey key;
  int64_t runWrites = 0;
  bool runsKept = false;
  {
    std::lock_guard lock(mu_);
    auto version = TRY(internal::Statement::Prepare(*db_, "PRAGMA data_version"));
    if (!TRY(version.Step())) return base::Fail("data_version: no row");
    key = BoardKey{version.Int(0), writes_, today()};
    if (board_ && board_->first == key) return board_->second;
    TRY(burnsLocked(key.dataVersion, key.day, out));
    runWrites = runWrites_;
    runsKept = runBoards_ && runBoards_->dataVersion == key.dataVersion &&
               runBoards_->runWrites == runWrites && runBoards_->day == key.day;
    if (runsKept) copyRunBoards(runBoards_->boards, out);
  }

  if (!runsKept) {
    auto runs = TRY(ListRuns(0, internal::kAnalyticsRuns));
    auto made = std::make_unique<internal::KeptRunBoards>();
    made->dataVersion = key.dataVersion;
    made->runWrites = runWrites;
    made->day = key.day;
    internal::detectHighestDailySpend(runs, key.day, made->boards);
    internal::detectMaxQuorlanes(runs, key.day, made->boards);
    internal::detectMostTasksDaily(runs, key.day, made->boards);
    copyRunBoards(made->boards, out);
    std::lock_guard lock(mu_);
    // Made from what its key names only if no run was written meanwhile.
    if (runWrites_ == runWrites) runBoards_ = std::move(made);
  }
  // Made from what the key names only if nothing was written meanwhile.
  std::lock_guard lock(mu_);
  if (key.writes == writes_ && key.day == today()) board_.emplace(key, out);
  return out;
}

}  // namespace quorlane::store
