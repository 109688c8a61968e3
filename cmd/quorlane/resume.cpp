/*
 * Prints the shell line that reopens a run's recorded session, for one run or for the newest ones.
 * Both paths build it with resumeLine, whose empty result means the run cannot be resumed:
 * resumeOne makes that an error, listResumable leaves the run out. Errors go to standard error
 * with status 1, so standard output carries only results.
 */
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "claude/claude.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "service/runs.hpp"

namespace quorlane::cmd {
namespace {

// Limits the runs read, not the lines shown: those without a session are dropped afterwards, so
// fewer than 50 may appear.
constexpr int64_t kListedRuns = 50;

// "" when the run recorded no session.
std::string resumeLine(const domain::Run& run, const config::Config& cfg) {
  return claude::ResumeCommand(
      claude::ResumeTarget{.SessionID = run.SessionID,
                           .WorkDir = run.WorktreePath,
                           .ConfigDir = cfg.ClaudeConfigDir,
                           .TokenCommand = service::TokenCommand(config::SelfExe())});
}

int resumeOne(store::Store& st, const config::Config& cfg, const std::string& arg) {
  const auto id = base::ParseInt64(arg);
  if (!id) {
    Print(stderr, "usage: quorlane resume [run-id]\n");
    return 1;
  }
  auto run = st.GetRun(*id);
  if (!run) {
    Print(stderr, fmt::format("error: no run {}\n", *id));
    return 1;
  }
  const std::string line = resumeLine(*run, cfg);
  if (line.empty()) {
    Print(stderr, fmt::format("run {} recorded no session id, so it cannot be resumed\n", *id));
    return 1;
  }
  // The command stands alone on standard output, so a script can capture it as it is.
  Print(stdout, line + "\n");
  return 0;
}

int listResumable(store::Store& st, const config::Config& cfg) {
  auto runs = st.ListRuns(0, kListedRuns);
  if (!runs) {
    Print(stderr, fmt::format("error listing runs: {}\n", runs.error().message));
    return 1;
  }
  // Read once, so the ages of all rows are measured from the same moment.
  const auto now = base::SystemClock().Now();
  std::string out;
  bool shown = false;
  for (const auto& r : *runs) {
    const std::string line = resumeLine(r, cfg);
    if (line.empty()) continue;
    shown = true;
    out += fmt::format("run {}  task {}  {}  {}\n  {}\n", r.ID, r.TaskID, r.Status,
                       FormatStartedAt(r.StartedAt, now), line);
  }
  // A list with no resumable run still ends with status 0; only a failed read gives 1.
  out += shown ? "\nRun `quorlane resume <run-id>` for just the command.\n"
               : "No runs with a recorded session.\n";
  Print(stdout, out);
  return 0;
}

}  // namespace

int RunResume(const std::vector<std::string>& args) {
  auto opened = OpenDataFolder();
  if (!opened) return 1;
  if (!args.empty()) return resumeOne(*opened->store, opened->cfg, args.front());
  return listResumable(*opened->store, opened->cfg);
}

}  // namespace quorlane::cmd
