#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace quorlane::base {

// One external program to run. The program is argv[0]; a name without "/" is
// looked up in this process's PATH. There is no shell anywhere.
struct Command {
  std::vector<std::string> argv;
  std::string dir;  // working folder; empty keeps ours
  // The child's whole environment ("KEY=value"); unset inherits ours. Never
  // put a secret here: other local processes can read a child's environment.
  std::optional<std::vector<std::string>> env;
  // Bytes for the child's standard input; unset gives it /dev/null. This is
  // the one way a secret may reach a child.
  std::optional<std::string> stdin_data;
  bool merge_stderr = false;  // standard error goes into stdout_data too
  // A session of its own as well as a group: no controlling terminal, so a
  // tool that asks for a password reads it from stdin instead of the tty.
  bool new_session = false;
  // Zero means no limit. When it passes, the child's process group is killed.
  std::chrono::milliseconds timeout{0};
};

struct ProcessResult {
  int exit_code = -1;  // -1 when the child was ended by a signal
  int term_signal = 0;
  bool timed_out = false;
  bool cancelled = false;
  std::string stdout_data;
  std::string stderr_data;

  bool Success() const { return exit_code == 0 && !timed_out && !cancelled; }
  // Why the run failed, in the words a caller puts into its own message:
  // "timed out" (kind Timeout), "cancelled" (kind Cancelled), "signal: killed"
  // or "exit status 1" (kind Other). Success gives no error.
  Status Check() const;
};

// Runs the command to its end in a process group of its own, feeding stdin
// while both outputs are drained (no deadlock on large outputs), and reaps it.
// A time-out or a stop request kills the whole group (grandchildren too). The
// child starts with default signal dispositions, an empty signal mask and only
// descriptors 0, 1 and 2. The error (kind Other) is only for a child that
// could not start ("start <program>: <cause>"); how it ended is in the result.
Result<ProcessResult> RunProcess(const Command& cmd, std::stop_token stop = {});

// Sends sig to every process of the group led by pgid. Errors (kind Other):
// "signal group N: invalid group" for 0 and 1, which would reach our own group
// or every process, and the cause kill gives, such as a group that is gone.
Status SignalGroup(pid_t pgid, int sig);

// This process's environment as "KEY=value" entries.
std::vector<std::string> CurrentEnvironment();

// Sets key in env, replacing an existing entry so the child sees one value.
void SetEnv(std::vector<std::string>& env, std::string_view key, std::string_view value);

}  // namespace quorlane::base
