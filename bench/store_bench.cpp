// Store operations on a file of realistic size.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>

#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "support/testutil.hpp"

namespace {

using namespace quorlane;
using store::Store;
using store::internal::Statement;

constexpr std::string_view kStatuses[] = {"queued", "done", "pr_created", "failed", "backlog"};

// Plants n tasks, each with one finished run and one pull-request record, in
// one transaction on a side connection: through the store every row would be
// its own commit.
base::Status plant(const std::string& path, int n) {
  auto db = TRY(store::internal::Database::Open(path));
  auto tx = TRY(store::internal::Transaction::Begin(db));
  {
    auto task = TRY(
        Statement::Prepare(db,
                           "INSERT INTO tasks (id, title, prompt, repo_path, sort_order, status) "
                           "VALUES (?, ?, ?, '/repo', ?, ?)"));
    auto run = TRY(Statement::Prepare(
        db,
        "INSERT INTO runs (task_id, session_id, branch, status, cost_usd, num_turns, pr_url, "
        "started_at, ended_at, model, lines_added, lines_removed) "
        "VALUES (?, ?, ?, 'succeeded', 0.75, 12, ?, '2025-03-01T10:00:00Z', "
        "'2025-03-01T10:20:00Z', 'claude-opus-5', 40, 7)"));
    auto pr = TRY(
        Statement::Prepare(db,
                           "INSERT INTO task_prs (task_id, run_id, repo, branch, pr_url, pr_state) "
                           "VALUES (?, ?, 'owner/repo', ?, ?, 'OPEN')"));
    for (int i = 1; i <= n; ++i) {
      const std::string branch = fmt::format("quorlane/{}-some-task-title", i);
      const std::string url = fmt::format("https://github.com/owner/repo/pull/{}", i);
      task.Reset();
      task.BindAll(int64_t{i}, fmt::format("Task number {}", i), std::string(400, 'p'),
                   double(i) * 10, kStatuses[i % 5]);
      TRY(task.Run());
      run.Reset();
      run.BindAll(int64_t{i}, fmt::format("session-{}", i), branch, url);
      TRY(run.Run());
      pr.Reset();
      pr.BindAll(int64_t{i}, db.LastInsertRowID(), branch, url);
      TRY(pr.Run());
    }
  }
  return tx.Commit();
}

base::Result<std::unique_ptr<Store>> openPlanted(const std::string& path, int n) {
  auto s = TRY(Store::Open(path));
  TRY(plant(path, n));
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
  return std::move(*s);
}

void BM_ListTasks(benchmark::State& state) {
  testutil::TempDir dir("quorlane-bench");
  const auto n = static_cast<int>(state.range(0));
  auto store = populated(state, dir, n);
  if (!store) return;
  for (auto _ : state) {
    auto tasks = store->ListTasks();
    if (!tasks || tasks->size() != static_cast<size_t>(n)) {
      state.SkipWithError("ListTasks failed");
      break;
    }
    benchmark::DoNotOptimize(tasks);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ListTasks)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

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
