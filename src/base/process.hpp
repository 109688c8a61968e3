#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/line_reader.hpp"

namespace quorlane::base {

class ProcessScope;

// One external program to run. The program is argv[0]; a name without "/" is
// looked up in the absolute folders of this process's PATH (LookPath), never
// in the child's folder. There is no shell anywhere.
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
  // With merge_stderr: standard error is also kept alone in stderr_data. It
  // then comes through a pipe of its own, so the two streams interleave in
  // stdout_data by arrival rather than by the child's writes.
  bool tee_stderr = false;
  // A session of its own as well as a group: no controlling terminal, so a
  // tool that asks for a password reads it from stdin instead of the tty.
  bool new_session = false;
  // Zero means no limit. When it passes, the child's process group is killed
  // (by RunProcess with SIGKILL at once, by StreamProcess as its KillPolicy
  // says).
  std::chrono::milliseconds timeout{0};
  // The scope the child and whatever it starts belong to (RunProcess and
  // StreamProcess): they carry its mark, and the child's group is noted, so
  // that the scope's End finds what they leave behind.
  ProcessScope* scope = nullptr;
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
// could not start ("start <program>: <cause>", with a StartFailure detail); how
// it ended is in the result.
Result<ProcessResult> RunProcess(const Command& cmd, std::stop_token stop = {});

// Why a child could not be started, for callers that word each step
// themselves. The error's message is "start <program>: <cause>".
enum class StartStep { StdinPipe, StdoutPipe, StderrPipe, Spawn };
struct StartFailure final : ErrorDetail {
  StartFailure(StartStep s, Error c) : step(s), cause(std::move(c)) {}
  StartStep step;
  Error cause;  // what failed, without the "start <program>" context
};

enum class Stream { Stdout, Stderr };

// How a child's process group is ended: SIGTERM to the group, a look every
// poll whether any member is still alive, and SIGKILL to the group once grace
// has passed. Output is drained meanwhile, so a member blocked on a full pipe
// can still exit.
struct KillPolicy {
  std::chrono::milliseconds grace{5000};  // 0 or less: SIGKILL at once
  std::chrono::milliseconds poll{200};    // 0 or less: the default
};

inline constexpr size_t kStdoutLineLimit = 1 << 20;
inline constexpr size_t kStderrLineLimit = 64 << 10;

// What a callback of StreamProcess may ask of the run it is called from. Only
// valid during the call.
class ProcessControl {
 public:
  // Ends the child's group as the kill policy says. The first reason to kill
  // wins (the time-out, the cancellation, a callback); once the child has
  // ended this does nothing.
  virtual void KillGroup() = 0;
  // No further lines of s reach its callback, not even the rest of the current
  // read. The pipe is still drained, so the child never blocks on it.
  virtual void StopReading(Stream s) = 0;

 protected:
  ~ProcessControl() = default;
};

// The callbacks and limits of one StreamProcess. Every callback runs on the
// thread that called StreamProcess; each is optional.
struct StreamOptions {
  // Line limits, the line feed included; 0 takes the default. A longer line is
  // reported as skipped and passed over up to its line feed.
  size_t stdout_line_limit = kStdoutLineLimit;
  size_t stderr_line_limit = kStderrLineLimit;
  // Standard output lines allowed past stdout_line_limit (LineReader's LongLines).
  LongLines stdout_long_lines;
  // Once, right after the start and before any output is read. The pid is
  // also the id of the child's process group.
  std::function<void(pid_t)> on_start;
  // Each line of the stream, in order, also a last one without a line feed.
  std::function<void(ProcessControl&, Line)> on_stdout;
  std::function<void(ProcessControl&, Line)> on_stderr;
  // Every tick_interval while the child runs and is not being killed; 0 or
  // less: no ticks.
  std::chrono::milliseconds tick_interval{0};
  std::function<void(ProcessControl&)> on_tick;
  KillPolicy kill;
};

// How a watched child ended.
struct ProcessExit {
  int exit_code = -1;  // -1 when the child was ended by a signal
  int term_signal = 0;
  bool timed_out = false;
  bool cancelled = false;
  bool killed = false;  // we signalled its group: time-out, cancellation or KillGroup

  bool Success() const { return exit_code == 0 && !timed_out && !cancelled; }
  // The same errors as ProcessResult::Check.
  Status Check() const;
};

// Runs the command to its end like RunProcess, but hands its output over line
// by line as it comes instead of collecting it, and kills the group as
// opts.kill says when the time-out passes, cancel is cancelled or a callback
// asks. stdin is fed from cmd.stdin_data and closed after its last byte. The
// run ends once the child is reaped and its pipes are at their end, or, when
// something it left behind holds them open, a short while after it was
// reaped; a kill under way is finished first. The error is only for a child
// that could not start: RunProcess's texts, with a StartFailure detail; no
// callback has run then.
Result<ProcessExit> StreamProcess(const Command& cmd, const StreamOptions& opts,
                                  const CancelToken& cancel = {});

// A child left running while we go on: the shell's daemon. It stays in our
// process group and keeps our stdin; its argv, env and dir are those of the
// Command (the other fields are RunProcess's). Only this pid is ever waited
// for, and signals go through a pidfd, so a reaped pid that the system has
// handed to another process is never hit. Letting go of a Child neither
// signals nor waits for the process. Not safe for concurrent use.
class Child {
 public:
  // Starts cmd and returns at once. With out open, the child's stdout is that
  // file and its stderr a duplicate of it; with out at -1 it inherits both of
  // ours. With in open, its stdin is that file; at -1 it keeps ours. The
  // child starts with default signal dispositions, an empty signal mask and
  // only descriptors 0, 1 and 2. Errors: RunProcess's start texts.
  static Result<Child> Spawn(const Command& cmd, int out = -1, int in = -1);

  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  ~Child() = default;

  pid_t Pid() const { return pid_; }
  // Sends sig to the child alone. Fails once it has been reaped.
  Status Signal(int sig);
  // Blocks until the child has ended, reaps it and says how: "exit status 1",
  // "signal 9". Once reaped, the same text again.
  Result<std::string> Wait();
  // How the child ended (and it is reaped), none while it runs.
  Result<std::optional<std::string>> TryWait();

 private:
  Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Result<std::optional<std::string>> reap(bool block);

  pid_t pid_ = -1;
  Fd pidfd_;  // not open where the kernel has no pidfds
  std::optional<std::string> ended_;
};

// Sends sig to every process of the group led by pgid. Errors (kind Other):
// "signal group N: invalid group" for 0 and 1, which would reach our own group
// or every process, and the cause kill gives, such as a group that is gone.
Status SignalGroup(pid_t pgid, int sig);

// This process's environment as "KEY=value" entries.
std::vector<std::string> CurrentEnvironment();

// Sets key in env, replacing an existing entry so the child sees one value.
void SetEnv(std::vector<std::string>& env, std::string_view key, std::string_view value);

}  // namespace quorlane::base
