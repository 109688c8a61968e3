// The task list's wire form as GET /api/tasks and the "task" event take it,
// over 10,000 and 50,000 tasks like a long-used queue's (a run and a pull
// request each): unchanged since the last read; after one title written
// through the store (only that task is encoded again); after one written by
// another connection (the whole list is read and encoded, as after every
// write before the entries were kept).
// Figures only: nothing here asserts a time.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "plant.hpp"
#include "server/task_list.hpp"
#include "store/store.hpp"
#include "support/testutil.hpp"

namespace {

using namespace quorlane;

void BM_TaskListText(benchmark::State& state) {
  testutil::TempDir dir("quorlane-bench");
  const int n = static_cast<int>(state.range(0));
  const int64_t change = state.range(1);
  if (auto p = bench::PlantTasks(dir.File("q.db"), n); !p) {
    state.SkipWithError(p.error().message.c_str());
    return;
  }
  auto st = store::Store::Open(dir.File("q.db"));
  auto other = store::Store::Open(dir.File("q.db"));
  if (!st || !other) {
    state.SkipWithError("open failed");
    return;
  }
  server::internal::KeptTaskList list(**st);
  if (!list.Text()) {
    state.SkipWithError("list failed");
    return;
  }
  int64_t flip = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    if (change != 0) {
      state.PauseTiming();
      const int64_t id = 1 + (flip * 7919) % n;
      (void)(change == 2 ? **other : **st)
          .UpdateTask(id, "Task number " + std::to_string(++flip), "p", "/repo", "medium", "");
      state.ResumeTiming();
    }
    auto text = list.Text();
    if (!text) {
      state.SkipWithError(text.error().message.c_str());
      return;
    }
    bytes = (*text)->Size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
// Second argument: 0 nothing written, 1 one title through the store, 2 one
// title through another connection.
BENCHMARK(BM_TaskListText)
    ->ArgNames({"tasks", "write"})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Args({10000, 2})
    ->Args({50000, 0})
    ->Args({50000, 1})
    ->Args({50000, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
