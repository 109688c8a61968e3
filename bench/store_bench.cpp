// Store operations on a file of realistic size.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace {

using quorlane::store::Store;
namespace internal = quorlane::store::internal;

class BenchDir {
 public:
  BenchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorlane-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

void check(const quorlane::base::Status& st, const char* what) {
  if (!st) throw std::runtime_error(std::string(what) + ": " + st.error().message);
}

// A migrated file holding n tasks, each with one finished run and one
// pull-request record. Planted in one transaction on a side connection:
// through the store every row would be its own commit.
std::unique_ptr<Store> populated(const BenchDir& dir, const std::string& name, int n) {
  std::string path = dir.File(name);
  auto s = Store::Open(path);
  if (!s) throw std::runtime_error(s.error().message);
  auto db = internal::Database::Open(path);
  if (!db) throw std::runtime_error(db.error().message);
  auto tx = internal::Transaction::Begin(*db);
  if (!tx) throw std::runtime_error(tx.error().message);
  auto task = internal::Statement::Prepare(
      *db,
      "INSERT INTO tasks (id, title, prompt, repo_path, sort_order, status) "
      "VALUES (?, ?, ?, '/repo', ?, ?)");
  auto run = internal::Statement::Prepare(
      *db,
      "INSERT INTO runs (task_id, session_id, branch, status, cost_usd, num_turns, pr_url, "
      "started_at, ended_at, model, lines_added, lines_removed) "
      "VALUES (?, ?, ?, 'succeeded', 0.75, 12, ?, '2025-03-01T10:00:00Z', "
      "'2025-03-01T10:20:00Z', 'claude-opus-5', 40, 7)");
  auto pr = internal::Statement::Prepare(
      *db,
      "INSERT INTO task_prs (task_id, run_id, repo, branch, pr_url, pr_state) "
      "VALUES (?, ?, 'owner/repo', ?, ?, 'OPEN')");
  if (!task || !run || !pr) throw std::runtime_error("prepare failed");
  static const char* kStatuses[] = {"queued", "done", "pr_created", "failed", "backlog"};
  for (int i = 1; i <= n; ++i) {
    std::string branch = "quorlane/" + std::to_string(i) + "-some-task-title";
    std::string url = "https://github.com/owner/repo/pull/" + std::to_string(i);
    task->Reset();
    task->BindAll(int64_t{i}, "Task number " + std::to_string(i), std::string(400, 'p'),
                  double(i) * 10, kStatuses[i % 5]);
    check(task->Run(), "insert task");
    run->Reset();
    run->BindAll(int64_t{i}, "session-" + std::to_string(i), branch, url);
    check(run->Run(), "insert run");
    int64_t runID = db->LastInsertRowID();
    pr->Reset();
    pr->BindAll(int64_t{i}, runID, branch, url);
    check(pr->Run(), "insert pr");
  }
  task = {};
  run = {};
  pr = {};
  check(tx->Commit(), "commit");
  return std::move(*s);
}

void BM_ListTasks(benchmark::State& state) {
  BenchDir dir;
  auto store = populated(dir, "q.db", static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto tasks = store->ListTasks();
    if (!tasks || tasks->size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("ListTasks failed");
      break;
    }
    benchmark::DoNotOptimize(tasks);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ListTasks)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_CreateTask(benchmark::State& state) {
  BenchDir dir;
  auto store = populated(dir, "q.db", 10000);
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
  BenchDir dir;
  auto store = populated(dir, "q.db", 10000);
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
  BenchDir dir;
  auto store = populated(dir, "q.db", 10000);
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
