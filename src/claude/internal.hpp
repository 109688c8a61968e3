#pragma once

// Internals of the claude component that its tests and benchmark reach
// directly.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "claude/claude.hpp"

namespace quorlane::claude::internal {

// The tool-use id a refusal answers: the first non-empty id of the event's
// tool_result_meta, else the first non-empty tool_use_id of a "tool_result"
// block; "" when neither has one.
std::string deniedToolUseID(const Event& ev);

// The first text of an error "tool_result" block (contentText, trimmed) that
// begins with a refusal phrase; "" without one or without a message.
std::string denialTextFromBlocks(const std::optional<AssistantMessage>& msg);

// The text, trimmed and in any case, begins with "the user doesn't want to
// proceed with this tool use" or "the user doesn't want to take this action
// right now".
bool hasDenialPrefix(std::string_view text);

// A non-execution kind that means a refusal: a listed one, or one that
// speaks of reject, denied or deny and is not interrupted or cancelled.
bool isRejectedKind(std::string_view kind);

// A raw content value as text: a JSON string is itself, a list of blocks the
// non-empty texts of its blocks joined with "\n", anything else "".
std::string contentText(std::string_view raw);

// Invalid UTF-8 bytes and unpaired \uD800-\uDFFF escapes replaced by U+FFFD
// into out; false (out untouched) when the text needs no repair.
bool repairText(std::string_view in, std::string& out);

// ---- The driver ---------------------------------------------------------

inline constexpr int kMaxIdleCycles = 5;
inline constexpr std::chrono::seconds kDefaultDenialGrace{90};
// A prompt this long or longer goes on standard input: one argument may hold
// at most 128 KiB, its terminating NUL included.
inline constexpr size_t kPromptArgLimit = 128 << 10;
// How long a "result" line may grow past the output's line limit: it carries
// the run's outcome, so it is not skipped as endless prose would be.
inline constexpr size_t kResultLineLimit = 64 << 20;

// Whether a line's start is that of a "result" event: an object whose first
// key is "type", of value "result", as the CLI writes it; blanks between the
// tokens are allowed.
bool isResultLineStart(std::string_view start);

// The program and its arguments: the fixed print-mode flags, the MCP
// configuration, the session to resume, then "-p" and the prompt, or "-p"
// last when the prompt goes on standard input.
std::vector<std::string> commandLine(const Options& opts);

// This process's environment with extra appended; an extra entry replaces an
// inherited one of the same name, and a later extra entry an earlier one.
// Entries without "=" are appended as they are.
std::vector<std::string> agentEnvironment(const std::vector<std::string>& extra);

// Everything one invocation learns from the agent's output and how it sums it
// up at the end. The standard-output loop's per-line work lives here, apart
// from the process around it. One thread drives it.
class InvocationState {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // opts and clock must outlive the state.
  InvocationState(const Options& opts, const base::WallClock& clock, SteadyTime start);

  // One line of standard output, in order: OnEvent gets it raw, it becomes the
  // last-line time, then its one decoded Event is tested for a rate limit and
  // a denial and gives the session id, model, result fields and idle cycles.
  // True when this line completed the idle loop: the caller kills the group
  // and hands over no further lines.
  bool OnStdoutLine(std::string_view line, SteadyTime at);
  // A line too long to keep, passed over unread: output all the same, so it
  // moves the last-line time and means the agent went on past a denial.
  // resultTooLong: it was a "result" line longer than kResultLineLimit, which
  // stands for the run's last result.
  void OnStdoutSkipped(SteadyTime at, bool resultTooLong = false);
  // One line of standard error: copied to Stderr, tested for a rate limit.
  void OnStderrLine(std::string_view line);

  // A denial is unanswered and nothing came for the denial grace.
  bool DenialOverdue(SteadyTime now) const;
  void MarkDenialKilled() { denialKilled_ = true; }

  // What the process around it reports at the end.
  struct Ending {
    bool timedOut = false;
    std::optional<base::Error> cancelled;  // the cancellation's cause
    base::Status exit;                     // the agent's exit status
  };
  // The outcome rules, first match wins (Invoke's contract).
  base::Status Classify(const Ending& end) const;

  const Result& Gathered() const { return result_; }

 private:
  void noteRateLimit(const Event& ev);
  void watchDenials(const Event& ev);
  void takeSession(const Event& ev);
  void takeResult(const Event& ev);
  bool countIdle(const Event& ev);

  const Options& opts_;
  const base::WallClock& clock_;
  std::chrono::nanoseconds grace_;
  Result result_;
  std::string stderrCopy_;  // one line and its "\n", kept to reuse its memory

  std::optional<RateLimitHit> rateLimit_;  // the first refusal seen wins
  ResetTime rejectedReset_;                // of a refusal event, for a refusal text without one
  std::string rejectedType_;               // the first refusal event's limit type

  SteadyTime lastLine_;
  std::unordered_set<std::string> seenDenials_;  // tool-use ids
  std::string lastDenial_;
  int denials_ = 0;
  bool denialPending_ = false;
  bool denialKilled_ = false;

  int idle_ = 0;
  bool idleKilled_ = false;
  bool sessionMissing_ = false;
  bool sessionFixed_ = false;
  // What the last "result" line was, and for an is_error one what it said.
  enum class LastResult { None, Done, Error, TooLong };
  LastResult lastResult_ = LastResult::None;
  std::string resultErrorText_;
};

}  // namespace quorlane::claude::internal
