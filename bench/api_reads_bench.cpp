// The release daemon's read endpoints over a long-used database (10,000 runs
// across 500 tasks, two weeks of readings at one every 5 s), one client at a
// time through wrk:
// GET /api/runs at the default limit, for one task and with ?limit=10000;
// /api/runs/1/log and /events of a 100 MB log, of which only the tail is
// read; leaderboard, streak, achievements and cost efficiency over 30 and 365
// days.
// Figures only: nothing here asserts a time.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "http_bench_support.hpp"

namespace {

using namespace quorlane;
using namespace quorlane::httpbench;

constexpr size_t kLogBytes = 100u << 20;

// Stream-json lines like an agent's: assistant text, tool calls and their
// results, repeated up to size bytes.
base::Status writeLog(const std::string& path, size_t size) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const std::string block =
      R"({"type":"assistant","message":{"content":[{"type":"text","text":")" +
      std::string(600, 'a') + "\"}]}}\n" +
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"make test","timeout":120000}}]}})"
      "\n" +
      R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":")" +
      std::string(900, 'o') + "\"}]}}\n";
  std::ofstream out(path, std::ios::binary);
  size_t written = 0;
  while (written < size) {
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    written += block.size();
  }
  out << R"({"type":"result","subtype":"success","total_cost_usd":1.25,"num_turns":40})"
      << "\n";
  out.close();
  if (!out) return base::Fail("writing the log failed");
  return {};
}

// One daemon over the planted database for every benchmark of this file.
struct Planted {
  Daemon d;
  std::string failure;

  Planted() {
    std::filesystem::create_directories(d.world.Data());
    if (auto st = bench::PlantAnalytics(d.DB()); !st) {
      failure = st.error().message;
      return;
    }
    if (auto st = writeLog(d.world.Data() + "/logs/run-1.jsonl", kLogBytes); !st) {
      failure = st.error().message;
      return;
    }
    d.Start();
    if (!d.WaitServing()) failure = "the daemon did not start";
  }
  ~Planted() {
    if (d.proc) (void)d.Stop();
  }
};

Planted& planted() {
  static Planted p;
  return p;
}

void BM_Read(benchmark::State& st, std::string_view path) {
  MeasureLatency(st, planted(), path, [](benchmark::State&) {});
}

#define QUORLANE_READ_BENCH(name, path)  \
  BENCHMARK_CAPTURE(BM_Read, name, path) \
      ->ArgNames({"threads", "conns"})   \
      ->Args({1, 1})                     \
      ->Iterations(1)                    \
      ->Unit(benchmark::kSecond)         \
      ->UseRealTime()

QUORLANE_READ_BENCH(runs_default, "/api/runs");
QUORLANE_READ_BENCH(runs_one_task, "/api/runs?task_id=7");
QUORLANE_READ_BENCH(runs_limit_10000, "/api/runs?limit=10000");
QUORLANE_READ_BENCH(log_tail_100mb, "/api/runs/1/log");
QUORLANE_READ_BENCH(log_events_100mb, "/api/runs/1/events");
QUORLANE_READ_BENCH(leaderboard, "/api/usage/leaderboard");
QUORLANE_READ_BENCH(streak, "/api/usage/streak");
QUORLANE_READ_BENCH(achievements, "/api/usage/achievements");
QUORLANE_READ_BENCH(cost_efficiency_30, "/api/usage/cost-efficiency?days=30");
QUORLANE_READ_BENCH(cost_efficiency_365, "/api/usage/cost-efficiency?days=365");

}  // namespace
