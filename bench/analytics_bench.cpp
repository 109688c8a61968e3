// Leaderboard over two weeks of readings at one every 5 s, and the run
// analytics over the 10,000 runs they read.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "plant.hpp"
#include "store/store.hpp"
#include "support/testutil.hpp"

namespace {

using namespace quorlane;

base::Result<std::unique_ptr<store::Store>> openPlanted(const std::string& path) {
  auto s = TRY(store::Store::Open(path));
  TRY(bench::PlantAnalytics(path));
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

// The first read after each new reading, stored as the scheduler stores one:
// the next reading of the planted series, then the trim of what is older
// than two weeks (here the oldest reading), so the table keeps its size.
void BM_LeaderboardAfterReading(benchmark::State& state) {
  testutil::TempDir dir("quorlane-bench");
  auto opened = openPlanted(dir.File("quorlane.db"));
  if (!opened) {
    state.SkipWithError(opened.error().message.c_str());
    return;
  }
  auto& st = **opened;
  auto latest = st.LatestUsageSnapshot();
  if (!latest || !*latest) {
    state.SkipWithError("no planted reading");
    return;
  }
  using namespace std::chrono;
  auto at = base::Clock::time_point(base::ParseRFC3339((*latest)->CapturedAt)->seconds);
  const auto first = at - days{14} + seconds{5};  // the first planted reading
  if (auto lb = st.Leaderboard(); !lb) state.SkipWithError(lb.error().message.c_str());
  for (auto _ : state) {
    state.PauseTiming();
    at += seconds{5};
    // The planted series: reading i of a five-hour window climbs at its own speed.
    const int64_t i = (at - first) / seconds{5};
    domain::UsageSnapshot snap;
    snap.CapturedAt = base::FormatStamp(at);
    snap.FiveHourUtil =
        std::min(100.0, static_cast<double>((i % 3600) * (1 + (i / 3600) % 7)) / 40);
    snap.FiveHourResetsAt = base::FormatStamp(first + seconds{(i / 3600 + 1) * 18000});
    snap.SevenDayUtil = 40;
    snap.RawJSON = "{}";
    auto put = st.InsertUsageSnapshot(snap);
    if (put) put = st.TrimUsageSnapshots(at - days{14});
    if (!put) state.SkipWithError(put.error().message.c_str());
    state.ResumeTiming();
    auto lb = st.Leaderboard();
    if (!lb) state.SkipWithError(lb.error().message.c_str());
    benchmark::DoNotOptimize(lb);
  }
}
BENCHMARK(BM_LeaderboardAfterReading)->Iterations(2000)->Unit(benchmark::kMillisecond);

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
