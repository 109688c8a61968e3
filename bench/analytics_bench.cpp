// Leaderboard over two weeks of readings at one every 5 s, and the run
// analytics over the 10,000 runs they read.

#include <benchmark/benchmark.h>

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
