// One decision pass of the scheduler over a long queue: the candidate queries
// and the policy (Plan), and the policy alone.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>

#include "base/time.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "scheduler/scheduler.hpp"
#include "scheduling/scheduling.hpp"
#include "server/status_text.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "support/testutil.hpp"
#include "usage/usage.hpp"

namespace {

using namespace quorlane;
using namespace std::chrono_literals;
using store::internal::Statement;

// n queued tasks in one transaction on a side connection, each with one
// earlier run when withRuns: succeeded, but every 100th of the last 1,000
// refused by the model's weekly limit with its reset a day ahead, as a queue
// that met the limits this week looks.
base::Status plantQueued(const std::string& path, int n, bool withRuns = false) {
  auto db = TRY(store::internal::Database::Open(path));
  auto tx = TRY(store::internal::Transaction::Begin(db));
  {
    auto task = TRY(
        Statement::Prepare(db,
                           "INSERT INTO tasks (id, title, prompt, repo_path, sort_order, status) "
                           "VALUES (?, ?, ?, '/repo', ?, 'queued')"));
    auto run = TRY(Statement::Prepare(
        db,
        "INSERT INTO runs (task_id, status, rate_limit_reset_at, rate_limit_type, model, "
        "started_at, ended_at) VALUES (?, ?, ?, ?, 'claude-opus-4-6', '2026-01-01T00:00:00Z', "
        "'2026-01-01T00:10:00Z')"));
    const std::string ahead = base::FormatStamp(std::chrono::system_clock::now() + 24h);
    for (int i = 1; i <= n; ++i) {
      task.Reset();
      task.BindAll(int64_t{i}, fmt::format("Task number {}", i), std::string(400, 'p'),
                   double(i) * 10);
      TRY(task.Run());
      if (!withRuns) continue;
      const bool limited = i > n - 1000 && i % 100 == 0;
      run.Reset();
      run.BindAll(int64_t{i}, std::string(limited ? "rate_limited" : "succeeded"),
                  limited ? ahead : std::string(), std::string(limited ? "seven_day_opus" : ""));
      TRY(run.Run());
    }
  }
  return tx.Commit();
}

// A store in dir holding n queued tasks; null (the benchmark skipped) when
// it cannot be made.
std::unique_ptr<store::Store> queuedStore(benchmark::State& state, const testutil::TempDir& dir,
                                          int n, bool withRuns = false) {
  auto st = store::Store::Open(dir.File("q.db"));
  if (!st) {
    state.SkipWithError(st.error().message.c_str());
    return nullptr;
  }
  if (auto p = plantQueued(dir.File("q.db"), n, withRuns); !p) {
    state.SkipWithError(p.error().message.c_str());
    return nullptr;
  }
  return std::move(*st);
}

void BM_SchedulerPlan(benchmark::State& state) {
  testutil::TempDir dir("quorlane-bench");
  const int n = static_cast<int>(state.range(0));
  auto st = queuedStore(state, dir, n, state.range(1) != 0);
  if (!st) return;
  // Never started: nothing is fetched from the dead address.
  usage::Client client("http://127.0.0.1:9/api/oauth/usage");
  scheduler::Scheduler sched(*st, config::Config{}, client, log::New("", false));
  const int64_t change = state.range(2);
  // A second connection's write shows only as the file's data version.
  std::unique_ptr<store::Store> other;
  if (change == 2) {
    auto o = store::Store::Open(dir.File("q.db"));
    if (!o) {
      state.SkipWithError(o.error().message.c_str());
      return;
    }
    other = std::move(*o);
  }
  int64_t flip = 0;
  for (auto _ : state) {
    if (change != 0) {
      // A task edited since the last pass.
      state.PauseTiming();
      (void)(other ? *other : *st)
          .UpdateTask(1, "task " + std::to_string(++flip), "p", "/repo", "medium", "");
      state.ResumeTiming();
    }
    auto pr = sched.Plan({});
    benchmark::DoNotOptimize(pr);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// Second argument 1: each task has a run behind it, ten of them limited.
// Third argument 1: one task changed before every pass, through the
// scheduler's store (so only it is read again); 2: through another
// connection (so the whole queue is); 0: nothing changed, as between most
// ticks and status reads.
BENCHMARK(BM_SchedulerPlan)
    ->Args({10000, 0, 0})
    ->Args({10000, 1, 0})
    ->Args({10000, 0, 1})
    ->Args({10000, 1, 1})
    ->Args({10000, 0, 2})
    ->Unit(benchmark::kMillisecond);

// The status record and its wire form right after one task of a long queue
// was edited, as GET /api/status makes them after a PUT; and warm, read again
// with nothing changed.
void BM_StatusAfterWrite(benchmark::State& state) {
  testutil::TempDir dir("quorlane-bench");
  const int n = static_cast<int>(state.range(0));
  auto st = queuedStore(state, dir, n);
  if (!st) return;
  usage::Client client("http://127.0.0.1:9/api/oauth/usage");
  scheduler::Scheduler sched(*st, config::Config{}, client, log::New("", false));
  server::internal::KeptStatusText text;
  const bool write = state.range(1) != 0;
  int64_t flip = 0;
  benchmark::DoNotOptimize(text.Text(sched.CurrentStatus(), 0));
  for (auto _ : state) {
    if (write) {
      state.PauseTiming();
      const int64_t task = 1 + (flip * 7919) % n;
      (void)st->UpdateTask(task, "task " + std::to_string(++flip), "p", "/repo", "medium", "");
      state.ResumeTiming();
    }
    auto t = text.Text(sched.CurrentStatus(), 0);
    benchmark::DoNotOptimize(t);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// Second argument 1: one task edited before every read; 0: nothing changed.
BENCHMARK(BM_StatusAfterWrite)
    ->Args({10000, 1})
    ->Args({10000, 0})
    ->Args({100000, 1})
    ->Unit(benchmark::kMillisecond);

// The queued-task queries by themselves, for the share of the pass they
// take: whole records, and without the prompts as the loop plans over them.
template <auto Query>
void BM_QueuedQuery(benchmark::State& state) {
  testutil::TempDir dir("quorlane-bench");
  const int n = static_cast<int>(state.range(0));
  auto st = queuedStore(state, dir, n);
  if (!st) return;
  for (auto _ : state) {
    auto tasks = ((*st).*Query)();
    benchmark::DoNotOptimize(tasks);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_QueuedQuery<&store::Store::QueuedTasksByOrder>)
    ->Name("BM_QueuedTasksQuery")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_QueuedQuery<&store::Store::QueuedTaskHeads>)
    ->Name("BM_QueuedTaskHeadsQuery")
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);

void BM_Decide(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  scheduling::Input in;
  in.Now = base::Time::FromSysNanos(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(base::Clock::now()));
  in.Snapshot = scheduling::Snapshot{in.Now, 50, base::Time::Zero(), 20, base::Time::Zero()};
  in.Policy = {6, 100, 95, 20, std::chrono::minutes{75}, std::chrono::minutes{15}};
  for (int i = 1; i <= n; ++i)
    in.Candidates.push_back(
        {i, fmt::format("Task number {}", i), i % 10 == 0, i % 10 == 0 ? 2 : 0});
  in.Running = {1, 2, 3};
  for (auto _ : state) {
    auto plan = scheduling::Decide(in);
    benchmark::DoNotOptimize(plan);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Decide)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
