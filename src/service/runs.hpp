#pragma once

// The runs as the front end reads them: lists, a run's raw log and the same
// log condensed into display events, the line that resumes a run's agent
// session by hand, and cancellation. The log is the runner's file, read
// without a lock while the runner may still append to it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "domain/domain.hpp"
#include "service/service.hpp"

namespace quorlane::service {

// Both log readers look at no more than the last kLogTailBytes of a log.
inline constexpr int64_t kLogTailBytes = 524288;
// The events reader ends at a line longer than this (without its line feed).
inline constexpr size_t kMaxLogLineBytes = 589824;
// The list size when none, or an unusable one, is asked for.
inline constexpr int64_t kDefaultRunListLimit = 50;

inline constexpr std::string_view kLogContentType = "text/plain; charset=utf-8";

struct RunServiceConfig {
  std::string DataDir;
  // The agent account folder the daemon started with; "" is the inherited
  // environment. A later account switch does not change it.
  std::string ClaudeConfigDir;
  // The shell command that prints a token (TokenCommand below).
  std::string TokenCommand;
};

// The daemon's own program followed by " token", the path left as it is
// when a shell reads it as one plain word and single-quoted otherwise.
std::string TokenCommand(std::string_view selfExe);

struct RunResume {
  int64_t RunID = 0;
  std::string SessionID;
  std::string WorktreePath;
  std::string ClaudeConfigDir;
  std::string Command;  // "" when the run has no session
};
// Keys run_id, session_id, worktree_path, claude_config_dir, command.
base::json::Value ToJson(const RunResume& v);

// One display event of a run log. Type is "init", "assistant_text",
// "tool_use", "tool_result", "result", "rate_limit" or "unknown". Texts are
// bytes as read or cut: a cut may split a character, which the wire encoder
// shows as U+FFFD.
struct LogEvent {
  std::string Type;
  std::string SessionID;
  std::string Model;
  std::string Text;
  std::string ToolName;  // a tool result's tool-use id when taken from a user line
  std::string InputSummary;
  std::string InputFull;  // raw JSON as the agent sent it
  std::string Output;
  double CostUSD = 0;
  int64_t NumTurns = 0;
  int64_t Duration = 0;  // milliseconds
  bool IsError = false;
  std::string Message;
  std::string Raw;  // the whole line, when it is not decoded or not handled
  bool operator==(const LogEvent&) const = default;
};
// Type first, then every other key that is not empty, zero or false;
// input_full as the JSON value it holds.
base::json::Value ToJson(const LogEvent& v);

// The events of one log line (without its line feed); none for a line that
// shows nothing (a system line that is not the session's start, ...).
std::vector<LogEvent> EventsFromLine(std::string_view line);

// The events of a stretch of log. With partialFirstLine the first line,
// whatever it holds, is dropped (the stretch starts inside the file). A
// carriage return before a line feed is dropped, empty lines are skipped,
// the last line needs no line feed, and a line longer than
// kMaxLogLineBytes ends the list there.
std::vector<LogEvent> EventsFromLog(std::string_view bytes, bool partialFirstLine);

// A tool input (raw JSON) as one line: an object's members as key=value
// joined by blanks, in no set order, each value cut to 80 bytes plus "...";
// anything else but null its JSON text cut to 120 bytes plus "...". Empty
// or null gives "".
std::string CompactInput(std::string_view rawJSON);
// A tool result's content (raw JSON): a string's characters, anything else
// its JSON text, cut to 200 bytes plus "...". Empty or null gives "".
std::string TruncateContent(std::string_view rawJSON);

// The tail of a run log as its answer carries it.
struct LogTail {
  std::string Bytes;
  std::string_view ContentType = kLogContentType;
};

// The query of a run list. An empty text stands for an absent parameter.
struct RunListQuery {
  int64_t TaskID = 0;  // 0 or less: every task
  int64_t Limit = kDefaultRunListLimit;
};
// task_id must be a base-10 integer with an optional sign (Validation
// "invalid task_id", field "task_id"); a limit that does not parse or is 0 or
// less counts as kDefaultRunListLimit, and there is no upper bound.
base::Result<RunListQuery> ParseRunListQuery(std::string_view taskID, std::string_view limit);

enum class CancelOutcome {
  Cancelling,  // a worker holds the run and ends it
  Cancelled,   // no worker held it: the run is abandoned, its task paused
};
// "cancelling" or "cancelled".
std::string_view CancelOutcomeText(CancelOutcome o);

// One per daemon; keeps no state beyond its configuration.
class RunService {
 public:
  // tasks, runs and sched must outlive the service; logger (null logs
  // nothing) takes the lost best-effort writes.
  RunService(domain::TaskRepository& tasks, domain::RunRepository& runs, SchedulerGate& sched,
             RunServiceConfig cfg, std::shared_ptr<log::Logger> logger = nullptr);

  // Newest first; a task id of 0 or less lists every task's runs, a limit of
  // 0 or less counts as kDefaultRunListLimit. The store's error as it is.
  base::Result<std::vector<domain::Run>> ListRuns(int64_t taskID, int64_t limit);

  std::string GetRunLogPath(int64_t runID) const;

  // The log's bytes from kLogTailBytes before its end as it was sized (the
  // whole file when smaller), the first of them possibly inside a line.
  // NotFound "log" when the file does not exist; any other open, size or
  // read failure as "<op> <path>: <cause>" (kind Other).
  base::Result<LogTail> ReadLogTail(int64_t runID);

  // The log's events (EventsFromLog) over the same tail, the first line
  // dropped when the tail starts inside the file; reading goes on to the end
  // of the file at the time of reading. A missing file gives none; other
  // failures as for ReadLogTail. The content never makes it fail.
  base::Result<std::vector<LogEvent>> ReadLogEvents(int64_t runID);

  // NotFound "run" for any read failure.
  base::Result<RunResume> ResumeInfo(int64_t runID);

  // NotFound "run" for any read failure; Conflict "run is not active" unless
  // the run is starting, running or resuming. Cancelling when the scheduler
  // holds the run's task and has told it to stop: the worker records the
  // end. Otherwise the run is finished "abandoned" with its own cost, turns
  // and pull request, error "cancelled by user" and no result text (the
  // store's error when that fails: nothing changed), and its task is paused
  // (a failure there is logged: the run has ended all the same).
  base::Result<CancelOutcome> CancelRun(int64_t runID);

 private:
  domain::TaskRepository& tasks_;
  domain::RunRepository& runs_;
  SchedulerGate& sched_;
  RunServiceConfig cfg_;
  std::shared_ptr<log::Logger> logger_;
};

}  // namespace quorlane::service
