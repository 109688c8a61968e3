// How long a run takes from Run to the agent running: comments, the agent
// work folder under its lock, the run row, the prompt, the run log, the MCP
// file and the start of the agent CLI. The agent is a /bin/sh stand-in whose
// first command writes to a FIFO the benchmark reads, so the time ends when
// the agent's own first line runs. It then exits 1, so the run settles (and
// removes its work folder) before Run returns and no clean-up of one round
// overlaps the next; that settling is not timed.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/text.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "support/git_world.hpp"
#include "support/testutil.hpp"

namespace {

using namespace quorlane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

void BM_RunToAgentStart(benchmark::State& st) {
  testutil::TempDir dir("launch-bench");
  testutil::ScopedEnv home("HOME", dir.File("home"));
  const std::string fifo = dir.File("started.fifo");
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    st.SkipWithError("mkfifo failed");
    return;
  }
  const fs::path bin = dir.path() / "bin";
  testutil::WriteFile(bin / "claude",
                      "#!/bin/sh\necho started > " + base::ShellQuote(fifo) + "\nexit 1\n",
                      fs::perms(0755));
  testutil::ScopedPath path(bin.string());

  config::Config cfg;
  cfg.DataDir = dir.File("data");
  cfg.MaxAttempts = 0;
  if (auto made = config::EnsureDirs(cfg.DataDir); !made) {
    st.SkipWithError(made.error().message.c_str());
    return;
  }
  auto opened = store::Store::Open(dir.File("quorlane.db"));
  if (!opened) {
    st.SkipWithError(opened.error().message.c_str());
    return;
  }
  store::Store& store = **opened;
  auto task = store.CreateTask("Make the settings page remember the last tab",
                               "The settings page forgets which tab was open after a reload. "
                               "Keep it in the URL and restore it.",
                               "", "medium", "", "queued");
  if (!task) {
    st.SkipWithError(task.error().message.c_str());
    return;
  }
  auto logger = log::New(dir.File("quorlane.log"), false);

  for (auto _ : st) {
    std::optional<Clock::time_point> started;
    std::thread watcher([&] {
      int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);  // waits for the agent
      started = Clock::now();
      if (fd < 0) return;
      char buf[64];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
      ::close(fd);
    });
    const auto t0 = Clock::now();
    auto outcome = runner::Run({}, store, cfg, *task, std::nullopt, {}, logger);
    watcher.join();
    if (outcome || !started) {
      st.SkipWithError("the agent did not run as planned; see quorlane.log");
      break;
    }
    st.SetIterationTime(std::chrono::duration<double>(*started - t0).count());
  }
}
BENCHMARK(BM_RunToAgentStart)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace
