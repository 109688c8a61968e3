// The runner's own work around the agent: preparing an agent-mode run (image
// copies, token environment, MCP file, prompt) and the clean-up of a clean
// worktree against a local bare origin. Nothing leaves the machine: HOME is
// a temporary folder and the token endpoint a dead loopback address.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "config/config.hpp"
#include "log/log.hpp"
#include "runner/artefacts.hpp"
#include "runner/prompt.hpp"
#include "runner/runner.hpp"
#include "store/store.hpp"
#include "support/git_world.hpp"
#include "support/testutil.hpp"

namespace {

using namespace quorlane;
namespace fs = std::filesystem;
using runner::internal::PromptInput;

// Five screenshots of a few hundred kB, as users attach them.
constexpr int kAttachments = 5;
// 300 << 10 is 307,200 bytes, so the five files together make 1,536,000 bytes to copy per pass.
constexpr size_t kAttachmentBytes = 300 << 10;

// Doubled braces are fmt's escape for literal ones. The token goes in unescaped, so it must hold
// no quotes or backslashes; the expiry is a bare number of milliseconds since the epoch.
std::string credentials(const std::string& token, int64_t expiresAtMs) {
  return fmt::format(
      R"({{"claudeAiOauth":{{"accessToken":"{}","refreshToken":"bench-refresh","expiresAt":{},"scopes":["user:inference"]}}}})",
      token, expiresAtMs);
}

void BM_PrepareAgentRun(benchmark::State& st) {
  // Declared first and so destroyed last: the store, the log, the account folder and HOME all lie
  // inside it.
  testutil::TempDir dir("runner-bench");
  testutil::ScopedEnv home("HOME", dir.File("home"));
  testutil::ScopedEnv tokenURL("QUORLANE_OAUTH_TOKEN_URL", "http://127.0.0.1:9/v1/oauth/token");

  config::Config cfg;
  cfg.DataDir = dir.File("data");
  cfg.Port = 9112;
  cfg.ClaudeConfigDir = dir.File("account");
  // A token good for a day: no refresh on the way.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // now is in milliseconds, so adding 24 hours raises the count by 86,400,000. The mode is octal:
  // read and write for the owner alone.
  testutil::WriteFile(fs::path(cfg.ClaudeConfigDir) / ".credentials.json",
                      credentials("bench-access-token", (now + std::chrono::hours(24)).count()),
                      fs::perms(0600));

  auto opened = store::Store::Open(dir.File("quorlane.db"));
  if (!opened) {
    st.SkipWithError(opened.error().message.c_str());
    return;
  }
  // Only a reference: opened keeps the store alive and must stay in scope until the loop is done.
  store::Store& store = **opened;
  auto task = store.CreateTask("Make the settings page remember the last tab",
                               "The settings page forgets which tab was open after a reload. "
                               "Keep it in the URL and restore it; see the screenshots.",
                               "", "medium", "", "queued");
  if (!task) {
    st.SkipWithError(task.error().message.c_str());
    return;
  }
  for (int i = 0; i < kAttachments; ++i) {
    const std::string name = fmt::format("screenshot-{}.png", i + 1);
    // The row comes before the file because the file's name starts with the row's ID. The size
    // recorded here matches the bytes written below.
    auto a = store.AddAttachment(task->ID, name, "image/png", int64_t(kAttachmentBytes));
    if (!a) {
      st.SkipWithError(a.error().message.c_str());
      return;
    }
    // With ID 3, screenshot-3.png is stored as 3-screenshot-3.png in the task's folder. Each file
    // is filled with its own letter, from 'a' to 'e'.
    testutil::WriteFile(fs::path(cfg.DataDir) / "attachments" / fmt::format("task-{}", task->ID) /
                            fmt::format("{}-{}", a->ID, name),
                        std::string(kAttachmentBytes, char('a' + i)));
  }
  const std::string workspace = fs::path(cfg.AgentWorkRoot()) / fmt::format("task-{}", task->ID);
  // Made once, outside the timing; every pass copies into this same folder.
  fs::create_directories(workspace);
  auto logger = log::New(dir.File("quorlane.log"), false);

  int64_t runID = 0;
  size_t promptBytes = 0;
  for (auto _ : st) {
    ++runID;
    // Runs before the prompt is built, because the paths it returns go into it.
    auto paths = runner::internal::copyAttachments(store, cfg, task->ID, workspace, false, logger);
    auto env = runner::internal::resolveTokenEnv(cfg, logger);
    PromptInput in;
    in.Task = *task;
    in.AgentMode = true;
    in.WorktreePath = workspace;
    in.AttachmentFiles = paths;
    const std::string prompt = runner::internal::buildPrompt(in);
    const std::string mcp =
        runner::internal::writeMCPConfig(cfg.DataDir, cfg.Port, task->ID, runID, logger);
    // A step that fails early would make the pass look fast, so the results are checked each time.
    // env is tested before its size is read. SkipWithError does not leave the loop by itself,
    // hence the break.
    if (paths.size() != size_t(kAttachments) || !env || env->size() != 2 || mcp.empty()) {
      st.SkipWithError("a step failed; see quorlane.log");
      break;
    }
    promptBytes = prompt.size();
    benchmark::DoNotOptimize(prompt.data());
  }
  st.counters["prompt_bytes"] = benchmark::Counter(double(promptBytes));
}
// Wall-clock time is reported, so waiting on the disk counts, which CPU time would miss.
BENCHMARK(BM_PrepareAgentRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// A finished run's worktree with nothing left to commit: status, push and
// removal. Making the worktree is not timed.
void BM_CheckpointAndRemoveClean(benchmark::State& st) {
  testutil::GitWorld world;
  const std::string repo = world.Clone("widget");
  auto logger = log::New((world.Root() / "quorlane.log").string(), false);
  // The worktrees root is the parent of each wt path made in the loop.
  const runner::WorkspaceRoots roots{.worktrees = (world.Root() / "worktrees").string(),
                                     .agentWork = (world.Root() / "agentwork").string()};
  int n = 0;
  for (auto _ : st) {
    st.PauseTiming();
    // A fresh number per pass gives a new folder and branch, such as task-1 on quorlane/1-bench;
    // git refuses to create a branch that already exists.
    ++n;
    const std::string wt = (world.Root() / "worktrees" / fmt::format("task-{}", n)).string();
    // Starting at origin/main leaves the new branch with no commits of its own.
    auto [code, out] = world.TryGit(repo, {"worktree", "add", "--quiet", "-b",
                                           fmt::format("quorlane/{}-bench", n), wt, "origin/main"});
    if (code != 0) {
      st.SkipWithError(out.c_str());
      break;
    }
    st.ResumeTiming();
    runner::CheckpointAndRemove({}, wt, repo, n, fmt::format("quorlane/{}-bench", n), roots,
                                logger);
    // The call's outcome is judged by the folder: if it is still there, the removal was not
    // measured and the benchmark stops.
    if (fs::exists(wt)) {
      st.SkipWithError("the worktree was kept; see quorlane.log");
      break;
    }
  }
}
BENCHMARK(BM_CheckpointAndRemoveClean)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
