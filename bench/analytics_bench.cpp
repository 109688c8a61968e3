// Leaderboard over two weeks of readings at one every 5 s, and the run
// analytics over the 10,000 runs they read.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "base/time.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "support/testutil.hpp"

namespace {

using namespace quorlane;

// Plants the readings and runs, dated back from now, in one transaction on a
// side connection.
base::Status plant(const std::string& path) {
  auto db = TRY(store::internal::Database::Open(path));
  using namespace std::chrono;
  const auto now = floor<seconds>(base::Clock::now());
  const std::string readingsFrom = base::FormatStamp(now - days{14});
  const std::string runsFrom = base::FormatStamp(now - days{70});

  auto tx = TRY(store::internal::Transaction::Begin(db));
  // 14 days at one reading per 5 s. Each five-hour window (3,600 readings)
  // climbs from 0 at varying speeds and tops out at 100.
  TRY(store::internal::ExecBound(
      db,
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 241919) "
      "INSERT INTO usage_snapshots (captured_at, five_hour_util, five_hour_resets_at, "
      "seven_day_util, seven_day_resets_at, raw_json) "
      "SELECT strftime('%Y-%m-%dT%H:%M:%SZ', ?1, '+' || (i * 5) || ' seconds'), "
      "min(100.0, (i % 3600) * (1 + (i / 3600) % 7) / 40.0), "
      "strftime('%Y-%m-%dT%H:%M:%SZ', ?1, '+' || ((i / 3600 + 1) * 18000) || ' seconds'), "
      "40, '', '{}' FROM n",
      readingsFrom));
  TRY(
      db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
              "INSERT INTO tasks (title, prompt) SELECT 'task ' || i, 'p' FROM n"));
  // 10,000 runs over 70 days, across 500 tasks and four models.
  TRY(store::internal::ExecBound(
      db,
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
      "INSERT INTO runs (task_id, status, started_at, ended_at, cost_usd, model, "
      "lines_added, lines_removed) "
      "SELECT 1 + (i * 7) % 500, 'succeeded', "
      "strftime('%Y-%m-%dT%H:%M:%SZ', ?1, '+' || (i * 600) || ' seconds'), "
      "strftime('%Y-%m-%dT%H:%M:%SZ', ?1, '+' || (i * 600 + 30 + (i % 3000)) || ' seconds'), "
      "(i % 37) * 0.13, "
      "CASE i % 4 WHEN 0 THEN 'claude-opus-5' WHEN 1 THEN 'claude-sonnet-5' "
      "WHEN 2 THEN 'claude-haiku-4-5-20251001' ELSE '' END, "
      "i % 200, i % 50 FROM n",
      runsFrom));
  return tx.Commit();
}

base::Result<std::unique_ptr<store::Store>> openPlanted(const std::string& path) {
  auto s = TRY(store::Store::Open(path));
  TRY(plant(path));
  return s;
}

// One store, filled once for every benchmark of this file.
class AnalyticsData {
 public:
  static AnalyticsData& Get() {
    static AnalyticsData data;
    return data;
  }

  store::Store& st() { return *store_; }

 private:
  AnalyticsData() : dir_("quorlane-bench") {
    auto s = openPlanted(dir_.File("quorlane.db"));
    if (!s) {
      std::fprintf(stderr, "analytics data: %s\n", s.error().message.c_str());
      std::abort();
    }
    store_ = std::move(*s);
  }

  // Declared first: the folder goes after the store has closed its file.
  testutil::TempDir dir_;
  std::unique_ptr<store::Store> store_;
};

void BM_Leaderboard(benchmark::State& state) {
  auto& st = AnalyticsData::Get().st();
  for (auto _ : state) {
    auto lb = st.Leaderboard();
    if (!lb) state.SkipWithError(lb.error().message.c_str());
    benchmark::DoNotOptimize(lb);
  }
}
BENCHMARK(BM_Leaderboard)->Unit(benchmark::kMillisecond);

void BM_Achievements(benchmark::State& state) {
  auto& st = AnalyticsData::Get().st();
  for (auto _ : state) {
    auto a = st.Achievements();
    if (!a) state.SkipWithError(a.error().message.c_str());
    benchmark::DoNotOptimize(a);
  }
}
BENCHMARK(BM_Achievements)->Unit(benchmark::kMillisecond);

void BM_Streak(benchmark::State& state) {
  auto& st = AnalyticsData::Get().st();
  for (auto _ : state) {
    auto s = st.Streak();
    if (!s) state.SkipWithError(s.error().message.c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Streak)->Unit(benchmark::kMillisecond);

void BM_CostEfficiency30(benchmark::State& state) {
  auto& st = AnalyticsData::Get().st();
  for (auto _ : state) {
    auto ce = st.CostEfficiency(30);
    if (!ce) state.SkipWithError(ce.error().message.c_str());
    benchmark::DoNotOptimize(ce);
  }
}
BENCHMARK(BM_CostEfficiency30)->Unit(benchmark::kMillisecond);

}  // namespace
