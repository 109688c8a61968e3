// Store operations on a file of realistic size.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "plant.hpp"
#include "store/store.hpp"
#include "support/testutil.hpp"

namespace {

using namespace quorlane;
using store::Store;

// A failure of either step leaves through TRY as the same Result, and a failed planting also
// destroys the store already opened.
base::Result<std::unique_ptr<Store>> openPlanted(const std::string& path, int n) {
  auto s = TRY(Store::Open(path));
  TRY(bench::PlantTasks(path, n));
  return s;
}

// A migrated file in dir holding n tasks; none, with the benchmark marked
// failed, when it cannot be made.
std::unique_ptr<Store> populated(benchmark::State& state, const testutil::TempDir& dir, int n) {
  auto s = openPlanted(dir.File("q.db"), n);
  if (!s) {
    state.SkipWithError(s.error().message.c_str());
    return nullptr;
  }
  // The explicit move is needed because *s is a reference into the Result, not a local variable
  // that a return would move by itself.
  return std::move(*s);
}

// The directory is declared before the store in each benchmark, so the store is destroyed first,
// while its directory object still exists.
void BM_ListTasks(benchmark::State& state) {
  testutil::TempDir dir("quorlane-bench");
  const auto n = static_cast<int>(state.range(0));
  auto store = populated(state, dir, n);
  if (!store) return;
  for (auto _ : state) {
    auto tasks = store->ListTasks();
    // A failed or short listing ends the benchmark as an error, so it cannot pass for a fast one.
    if (!tasks || tasks->size() != static_cast<size_t>(n)) {
      state.SkipWithError("ListTasks failed");
      break;
    }
    benchmark::DoNotOptimize(tasks);
  }
  // Counts tasks rather than calls: 20 iterations over 10,000 tasks give 200,000 items.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ListTasks)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Nothing removes the created tasks, so the table grows past its 10,000 rows while the timing
// runs.
void BM_CreateTask(benchmark::State& state) {
  testutil::TempDir dir("quorlane-bench");
  auto store = populated(state, dir, 10000);
  if (!store) return;
  for (auto _ : state) {
    auto t = store->CreateTask("a new task", "do the thing", "/repo", "medium", "", "queued");
    if (!t) {
      state.SkipWithError(t.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_CreateTask)->Unit(benchmark::kMicrosecond);

// Times the pair of calls as one figure: FinishRun needs the ID that CreateRun has just returned,
// and each run is finished before the next one is created for the same task.
void BM_CreateRunFinishRun(benchmark::State& state) {
  testutil::TempDir dir("quorlane-bench");
  auto store = populated(state, dir, 10000);
  if (!store) return;
  for (auto _ : state) {
    auto r =
        store->CreateRun(5000, "/wt/5000", "quorlane/5000-x", "/repo", "2025-03-01T15:00:00Z", 2);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
    auto st =
        store->FinishRun(r->ID, "succeeded", 1.5, 20, "https://github.com/o/r/pull/1", "", "done");
    if (!st) {
      state.SkipWithError(st.error().message.c_str());
      break;
    }
  }
}
BENCHMARK(BM_CreateRunFinishRun)->Unit(benchmark::kMicrosecond);

void BM_ListRuns(benchmark::State& state) {
  testutil::TempDir dir("quorlane-bench");
  auto store = populated(state, dir, 10000);
  if (!store) return;
  for (auto _ : state) {
    auto runs = store->ListRuns(0, 10000);
    // Planting 10,000 tasks must also leave at least that many runs, or this check stops the
    // benchmark.
    if (!runs || runs->size() != 10000) {
      state.SkipWithError("ListRuns failed");
      break;
    }
    benchmark::DoNotOptimize(runs);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_ListRuns)->Unit(benchmark::kMillisecond);

}  // namespace
