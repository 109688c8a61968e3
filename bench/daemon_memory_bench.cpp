// The daemon's resident memory while it runs eight tasks at once, each agent
// streaming stream-json lines for a few seconds: the real binary (found
// beside this one in the build tree), a usage endpoint on loopback and the
// fake agent CLI on its PATH. VmRSS is sampled every 10 ms from the moment
// the daemon starts until every task has its outcome; the peak is reported.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "store/store.hpp"
#include "support/daemon.hpp"
#include "support/fake_claude.hpp"
#include "support/usage_endpoint.hpp"

namespace {

using namespace quorlane;
namespace fs = std::filesystem;
namespace ev = testutil::agent_events;
using namespace std::chrono_literals;

constexpr int kTasks = 8;

// VmRSS in kB, 0 once the process is gone.
long residentKB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

std::string loadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string line;
  std::getline(f, line);
  return line;
}

void BM_DaemonMemoryEightRuns(benchmark::State& st) {
  const std::string binary = QUORLANE_BINARY;
  if (!fs::exists(binary)) {
    st.SkipWithError(("no daemon binary at " + binary).c_str());
    return;
  }
  testutil::DaemonWorld world;
  testutil::FakeClaude fake;
  testutil::UsageEndpoint usage;
  if (!usage.Start()) {
    st.SkipWithError("usage endpoint did not start");
    return;
  }
  // Each agent: 40 bursts of 50 lines, 100 ms apart (about 4 s, 2000
  // lines), then its result.
  const std::string burst = fake.WriteLines(
      "burst.jsonl", std::vector<std::string>(50, ev::AssistantText(std::string(200, 'x'))));
  fake.Step("if [ \"$1\" = --version ]; then echo '2.1.0 (Claude Code)'; exit 0; fi\n" +
            testutil::fake_sh::Print({ev::SystemInit("sess-bench")}) +
            "i=0; while [ $i -lt 40 ]; do " + testutil::fake_sh::Replay(burst) +
            "sleep 0.1; i=$((i+1)); done\n" +
            testutil::fake_sh::Print({ev::ResultEvent("## Summary\nDone.", 0.01, 1, 4000)}));

  fs::create_directories(world.Data());
  std::vector<int64_t> ids;
  {
    auto opened = store::Store::Open(world.Data() + "/quorlane.db");
    if (!opened) {
      st.SkipWithError(opened.error().message.c_str());
      return;
    }
    (void)(*opened)->SetSetting("parallel_n", std::to_string(kTasks));
    for (int i = 0; i < kTasks; ++i) {
      auto t = (*opened)->CreateTask(fmt::format("Task {}", i), "Stream for a while.", "", "medium",
                                     "", "queued");
      if (!t) {
        st.SkipWithError(t.error().message.c_str());
        return;
      }
      ids.push_back(t->ID);
    }
  }
  const std::vector<std::string> env =
      world.Env(world.Data(),
                {"QUORLANE_USAGE_URL=" + usage.URL(), "CLAUDE_CODE_OAUTH_TOKEN=bench-token",
                 "QUORLANE_POLL_INTERVAL_SEC=1", "PATH=" + fake.Dir().string() + ":/usr/bin:/bin"});

  for (auto _ : st) {
    testutil::DaemonProcess q(binary, {"serve"}, env, world.Root());
    long peak = 0;
    size_t concurrent = 0;
    bool done = false;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (int n = 0; !done && std::chrono::steady_clock::now() < deadline && !q.Exited(); ++n) {
      peak = std::max(peak, residentKB(q.Pid()));
      std::this_thread::sleep_for(10ms);
      if (n % 20 != 0) continue;  // the store is read every 200 ms
      auto opened = store::Store::Open(world.Data() + "/quorlane.db");
      if (!opened) continue;
      auto counts = (*opened)->TaskCountsByStatus();
      if (!counts) continue;
      concurrent = std::max<size_t>(concurrent, (*counts)["running"]);
      done = (*counts)["pr_created"] == kTasks;
    }
    const std::string load = loadAverage();
    ::kill(q.Pid(), SIGTERM);
    const int status = q.Wait();
    if (!done || status != 0) {
      st.SkipWithError(
          fmt::format("the runs did not all finish (exit {}); log:\n{}", status, q.Log()).c_str());
      return;
    }
    st.counters["peak_rss_mb"] = double(peak) / 1024.0;
    st.counters["max_concurrent_runs"] = double(concurrent);
    // What the daemon took in: every agent line lands in its run's log.
    size_t lines = 0;
    for (const auto& e : fs::directory_iterator(world.Data() + "/logs")) {
      if (e.path().filename().string().starts_with("run-"))
        lines += testutil::ReadLines(e.path()).size();
    }
    st.counters["agent_lines_logged"] = double(lines);
    st.SetLabel("loadavg " + load);
  }
}
BENCHMARK(BM_DaemonMemoryEightRuns)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
