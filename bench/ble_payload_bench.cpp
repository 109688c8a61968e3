// The desk device's status record built from tasks already read: the tickets,
// the cut to 500 bytes and the history's room check, as every 3-second push
// does it. Most tasks are open, so most become tickets that the cut drops.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "ble/internal.hpp"
#include "domain/domain.hpp"

namespace {

using namespace quorlane;

std::vector<domain::Task> openTasks(int n) {
  static const char* statuses[] = {"queued", "running", "pr_created",     "backlog",
                                   "done",   "paused",  "awaiting_human", "failed"};
  std::vector<domain::Task> tasks;
  for (int i = 1; i <= n; ++i) {
    domain::Task t;
    t.ID = i;
    t.DisplayID = "QL" + std::to_string(i);
    t.Status = statuses[i % 8];
    t.Title = "Rework the usage meter — export & <refresh> " + std::to_string(i);
    if (t.Status == "pr_created" && i % 3 == 0) {
      domain::TaskPR pr;
      pr.PRURL = "https://github.com/acme/widget/pull/" + std::to_string(i);
      t.PRs.push_back(pr);
    }
    tasks.push_back(std::move(t));
  }
  return tasks;
}

void BM_FittedRecord(benchmark::State& state) {
  const auto tasks = openTasks(static_cast<int>(state.range(0)));
  domain::UsageSnapshot snap;
  snap.FiveHourUtil = 42.25;
  snap.SevenDayUtil = 61.5;
  snap.FiveHourResetsAt = "2026-12-16T22:00:00Z";
  const ble::Location loc{"San Francisco, California", 37.7749, -122.4194};
  const std::vector<double> history = {10, 12.5, 20, 31.2, 42.3};
  size_t bytes = 0;
  for (auto _ : state) {
    ble::internal::Payload p = ble::internal::makePayload(tasks, snap, 2, loc, true);
    std::string text = ble::internal::fitPayload(p, [&] { return history; });
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_FittedRecord)->Arg(40)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
