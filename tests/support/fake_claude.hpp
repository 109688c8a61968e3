#pragma once

// A stand-in for the agent CLI: a /bin/sh script named `claude` in a folder
// of its own. Each run records itself under <dir>/call-<n>/ (n counts runs
// from 1) and then sources the step the test gave it: step-<n>.sh when there
// is one, else step.sh, else it exits 0 at once. A step is plain shell with
// $FAKE_DIR (the folder) and $FAKE_CALL (this run's record folder) at hand;
// it prints the stream-json lines the test wants, sleeps, traps signals,
// starts grandchildren and exits as it likes. The events below build lines in
// the agent's shapes.

#include <sys/types.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "support/testutil.hpp"

namespace quorlane::testutil {

// One run of the fake as it recorded itself before its step.
struct FakeClaudeCall {
  std::vector<std::string> args;  // without the program
  std::string stdin_data;         // all of it, read before the step
  std::string stdin_target;       // what descriptor 0 was: "/dev/null", "pipe:[...]"
  std::string cwd;                // physical working folder
  std::vector<std::string> env;   // NAME=value, exactly as the program got it
  std::vector<int> fds;           // open descriptors, in order
  pid_t pid = 0;
  pid_t pgid = 0;

  // The entries of env named name, in order.
  std::vector<std::string> EnvValues(std::string_view name) const;
};

class FakeClaude {
 public:
  FakeClaude();
  FakeClaude(const FakeClaude&) = delete;
  FakeClaude& operator=(const FakeClaude&) = delete;

  // The program; its file name is "claude", so Dir() can go on PATH.
  std::string Path() const { return (dir_.path() / "claude").string(); }
  const fs::path& Dir() const { return dir_.path(); }

  // What every run does after recording itself.
  void Step(std::string_view script) const;
  // What run n does instead.
  void StepOnCall(int n, std::string_view script) const;
  // Writes lines, each followed by "\n", into the folder; returns the path, to
  // be replayed with Replay.
  std::string WriteLines(std::string_view name, const std::vector<std::string>& lines) const;

  // How many runs started.
  int Calls() const;
  // What run n recorded.
  FakeClaudeCall Call(int n = 1) const;

 private:
  TempDir dir_{"quorlane-fake-claude"};
};

// Shell fragments for steps.
namespace fake_sh {
// Prints the file as it is.
std::string Replay(std::string_view path);
// Prints each line followed by "\n".
std::string Print(const std::vector<std::string>& lines);
// Prints the text to standard error followed by "\n".
std::string PrintErr(std::string_view text);
// Writes the pid of the last background job to <record folder>/<name>.
std::string RecordLastPid(std::string_view name);
}  // namespace fake_sh

// The pid a step stored with fake_sh::RecordLastPid.
pid_t RecordedPid(const FakeClaude& fake, std::string_view name, int call = 1);

// Lines in the shapes of the agent's stream-json output.
namespace agent_events {
std::string SystemInit(std::string_view sessionID, std::string_view model = "claude-opus-4");
std::string AssistantText(std::string_view text, std::string_view model = "");
std::string AssistantToolUse(std::string_view id, std::string_view name,
                             const nlohmann::json& input = nlohmann::json::object());
std::string UserToolResult(std::string_view toolUseID, std::string_view text, bool isError = false);
// A refused call as the agent reports it to itself: an error tool result
// beginning with the refusal phrase.
std::string UserDenial(std::string_view toolUseID, std::string_view text);
// A system "permission_denied" event; toolUseID may be "".
std::string PermissionDenied(std::string_view message, std::string_view toolUseID,
                             std::string_view toolName = "Bash");
std::string ResultEvent(std::string_view text, double costUSD, int numTurns, int durationMS,
                        const std::vector<std::string>& errors = {});
// An idle cycle: one turn that took no time.
std::string IdleResult();
std::string RateLimitEvent(std::string_view status, std::string_view type, int64_t resetsAt);

// Lines as the real CLI (2.1.x) prints them: every line with session_id and
// uuid, and the keys the shapes above leave out.
std::string CliHookResponse(std::string_view sessionID);
std::string CliInit(std::string_view sessionID, std::string_view model = "claude-opus-4-6");
std::string CliStreamDelta(std::string_view sessionID, std::string_view text);
// The event a healthy call carries.
std::string CliRateLimitAllowed(std::string_view sessionID, int64_t resetsAt);
// A spent limit, in the CLI's order: the rejected rate_limit_event (without
// rateLimitType when type is ""), the refused assistant turn and the
// is_error result, all at no cost.
std::vector<std::string> CliLimitRefusal(std::string_view sessionID, std::string_view type,
                                         int64_t resetsAt, std::string_view text);
// Any other failure the CLI reports: "API Error: 529 overloaded_error",
// "Invalid API key · Please run /login".
std::string CliErrorResult(std::string_view sessionID, std::string_view text);
// A run's successful end, keys in the CLI's order ("type" first).
std::string CliSuccessResult(std::string_view sessionID, std::string_view text);
// A run the CLI stopped itself ("error_max_turns", "error_during_execution",
// ...): an is_error result without a "result" text.
std::string CliStoppedResult(std::string_view sessionID, std::string_view subtype);
// What the CLI may print before its first line.
inline constexpr std::string_view kCliNoStdinWarning =
    "Warning: no stdin data received in 3s, proceeding without it.";
}  // namespace agent_events

}  // namespace quorlane::testutil
