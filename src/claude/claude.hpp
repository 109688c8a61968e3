#pragma once

// The agent CLI driver: one invocation of the agent (Invoke), its records
// and the tests it applies to the agent's stream-json output: one decoded
// output line (Event), the rate-limit texts and reset times, the driver's
// typed errors, denied and interrupted tool calls, and the shell line that
// resumes an agent session by hand.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "base/time.hpp"

namespace quorlane::log {
class Logger;
}

namespace quorlane::claude {

// What the agent is told when its permission layer refused a tool call
// without saying why.
inline constexpr std::string_view kDefaultDenialMessage =
    "tool use was auto-denied by the permission layer";

// One invocation of the agent CLI, filled by the caller.
struct Options {
  std::string Prompt;
  std::string Model;            // passed with --model, even when empty
  int64_t BudgetUSD = 0;        // whole US dollars
  std::string ResumeSessionID;  // "" starts a new session
  std::string WorkDir;
  std::chrono::nanoseconds Timeout{0};  // 0 or less: no limit
  // Each optional; all run on the thread that called Invoke, per output line
  // in this order: OnEvent, OnDenial, OnSessionID.
  std::function<void(pid_t)> OnPID;                     // once, right after the start
  std::function<void(const std::string&)> OnSessionID;  // once, the first id
  std::function<void(std::string_view)> OnEvent;        // each raw output line, JSON or not
  std::function<void(const std::string&)> OnDenial;     // a fresh denial's message
  // Receives a copy of the agent's standard error, each line followed by "\n".
  std::function<void(std::string_view)> Stderr;
  std::string ClaudePath;  // "" runs `claude` from the search path
  bool DryRun = false;
  std::vector<std::string> ExtraEnv;        // name=value, replacing inherited names
  std::string MCPConfigPath;                // "" passes no MCP configuration
  std::chrono::nanoseconds DenialGrace{0};  // 0 or less: 90 seconds
  // Where the agent and what it starts belong; the caller ends what they
  // left running once it is done with the agent. None: nobody does.
  base::ProcessScope* Scope = nullptr;

  // Not about the run itself. A skipped over-long output line is reported here
  // as one WARN per stream, never with its content; none reports nothing.
  std::shared_ptr<log::Logger> Logger;
  // The run the invocation belongs to, named in those lines ("run 7: ...");
  // 0 names none.
  int64_t RunID = 0;
  // For reset times and the dry run's session id; null is the system clock.
  const base::WallClock* Clock = nullptr;
  // How the agent's group is ended (SIGTERM, SIGKILL once 5 s have passed),
  // how often the denial watchdog looks (0 or less: 1 s) and how long a dry run
  // waits (0 or less: no wait). Tests shorten them.
  base::KillPolicy Kill;
  std::chrono::milliseconds DenialTick{1000};
  std::chrono::milliseconds DryRunPause{2000};
};

// What one invocation gathered.
struct Result {
  std::string SessionID;
  std::string ResultText;
  double CostUSD = 0;
  int64_t NumTurns = 0;
  int64_t DurationMS = 0;
  std::string Model;
};

// How one invocation ended.
struct [[nodiscard]] Outcome {
  // What was gathered up to the end, whatever the error; empty when the agent
  // did not start.
  Result result;
  base::Status status;  // no error on a clean exit
};

// Runs the agent CLI once in a process group of its own, in WorkDir, with
// stdin from /dev/null (a prompt of 128 KiB or more goes on stdin instead) and
// the caller's environment plus ExtraEnv. Reads its stream-json output line by
// line, reporting through the callbacks, and kills the whole group on the
// time-out, on cancel, after 5 idle "result" cycles in a row, or when a denied
// tool call stays unanswered for DenialGrace. Blocks until the agent has
// ended and both outputs are read. Output lines over 1 MiB (stderr: 64 KiB)
// are skipped and reading goes on, except a "result" line, which may reach
// 64 MiB. The error, the first that applies (a detail record named without a
// kind has kind Other):
//   RateLimited (ErrRateLimited): a limit refusal was seen on either stream,
//     whatever else happened; the first one seen, its reset from its own
//     text or else from a refused "rate_limit_event" of the same run;
//   ErrIdleLoop; Timeout (ErrTimeout, Duration = Timeout);
//   cancel's own cause, as it is (also when cancel was cancelled before the
//     start: nothing is started then);
//   ErrSessionNotFound: with ResumeSessionID, a "result" listing "no
//     conversation found" in any case;
//   ErrToolDenied: a denial left unanswered at the end;
//   the agent's own error (ErrAgentError): the last "result" has is_error
//     true, whatever the exit status; its text is the result's, else its
//     errors joined with "; ", else the reason its subtype names ("claude
//     stopped: the turn limit was reached (error_max_turns)", "claude
//     stopped: an error during execution (error_during_execution)", "claude
//     reported error_<what>", else "claude reported an error without a
//     message");
//   the last "result" line passed 64 MiB: "claude's result line is longer
//     than 67108864 bytes", whatever the exit status;
//   the agent's exit ("exit status 1", "signal: killed"), unwrapped;
//   no "result" line at all: "claude ended without a result".
// Start-up failures give an empty Result and "creating stdout pipe: <cause>",
// "creating stderr pipe: <cause>", "creating stdin pipe: <cause>" or
// "starting claude: <cause>" (a missing program among them). A dry run
// starts nothing: its session id is "dryrun-<Unix nanoseconds>", the prompt
// goes to QUORLANE_DRYRUN.md (0644) in WorkDir when it is set, and it returns
// after DryRunPause, or at once with cancel's cause.
Outcome Invoke(const base::CancelToken& cancel, const Options& opts);

// One element of a message's content. Input and Content are raw JSON: the
// value's bytes as they stand in the line, "" when absent or null.
struct ContentBlock {
  std::string Type;  // "text", "tool_use", "tool_result", ...
  std::string Text;
  std::string Name;
  std::string ID;
  std::string Input;
  std::string ToolUseID;
  std::string Content;  // a JSON string or a list of blocks
  bool IsError = false;
};

// An assistant or user event's message object.
struct AssistantMessage {
  std::vector<ContentBlock> Content;
};

// Why a tool call did not run, from a user event's tool_result_meta list.
struct ToolResultMeta {
  std::string ID;
  std::string NonExecutionKind;
};

// The rate_limit_info object of a "rate_limit_event".
struct RateLimitInfo {
  std::string Status;         // "rejected" when the agent was refused
  int64_t ResetsAt = 0;       // Unix seconds; 0 when unknown
  std::string RateLimitType;  // e.g. "five_hour"
};

// One line of the agent's stream-json output, decoded from a JSON object by
// ParseLine. A missing or null key leaves its field empty or zero. Message and
// ToolUseResult are raw JSON: the value's bytes as they stand in the line
// (after invalid UTF-8 became U+FFFD), "" when absent or null.
struct Event {
  std::string Type;  // "system", "assistant", "user", "result", others
  std::string Subtype;
  std::string Message;
  std::string Result;
  int64_t DurationMS = 0;
  int64_t NumTurns = 0;
  double TotalCost = 0;
  std::string SessionID;
  std::string Model;
  bool IsError = false;
  std::vector<std::string> Errors;
  std::string ToolUseResult;
  std::vector<claude::ToolResultMeta> ToolResultMeta;
  std::string ToolName;
  std::string ToolUseID;
  std::string DecisionReasonType;
  std::string DecisionReason;

  // Read leniently: a value of another type here is ignored and never makes
  // the line undecodable. Error is the top-level "error" when it is a text
  // ("rate_limit" on a refused assistant turn); RateLimit is present when
  // "rate_limit_info" is an object.
  std::string Error;
  std::optional<RateLimitInfo> RateLimit;

  // Message decoded as an AssistantMessage by the same pass, so the tests
  // below never decode it again; none when Message is absent, null or does not
  // decode (not an object, a content that is no list, a field of the wrong
  // type). Only ParseLine fills it.
  std::optional<AssistantMessage> DecodedMessage;
};

// Decodes one output line (without its line feed). Fails, with no part of the
// line in the text, when the line is not one JSON value (blank lines
// included), is neither an object nor null, or a field above has the wrong
// JSON type ("session_id":123). Unknown keys are ignored; invalid UTF-8 and
// unpaired surrogate escapes read as U+FFFD.
base::Result<Event> ParseLine(std::string_view line);

// Decodes a raw message value. Fails when it is not a JSON object (null gives
// an empty message), its content is not a list, or a block field has the
// wrong type.
base::Result<AssistantMessage> DecodeMessage(std::string_view raw);

// The event's message as a JSON string; "" when absent or not a string.
std::string SystemMessageText(const Event& ev);

// ---- Rate limits ---------------------------------------------------------

// Whether a text is the agent's refusal for a spent limit: "You've hit your
// limit" (apostrophe ' or U+2019), also with one word before "limit"
// ("You've hit your session limit"), "usage limit reached", "limit reached ∙
// resets" (U+2219 or U+00B7 between) or "out of extra usage". Case-sensitive.
// For standard-error lines, "result" texts and run logs; the agent's own
// prose is tested more narrowly (RateLimitFromEvent).
bool IsRateLimitMessage(std::string_view text);

// An instant as seen in a zone: At carries the zone's UTC offset there and
// Zone its abbreviation ("EST", "+0530"). Zero when unknown.
struct ResetTime {
  base::Time At;
  std::string Zone;
  bool IsZero() const { return At.IsZero(); }
};

// A refusal's reset lies at most this far ahead of it (the weekly limits
// reset within seven days), and not further behind it than the two clocks
// may differ: anything else is no real time (a resetsAt in milliseconds).
inline constexpr std::chrono::hours kResetHorizon{8 * 24};
inline constexpr std::chrono::minutes kResetClockSkew{5};

// r when it is a reset a refusal at refusedAt may name (above), else zero.
ResetTime PlausibleReset(const ResetTime& r, base::Clock::time_point refusedAt);

// The next reset named in a limit message, seen at now: "resets 5pm
// (America/New_York)" or "resets 11:30am (UTC)" is that wall time today in
// the zone, 24 hours later when that is before now; a wall time that a clock
// change skips reads as if the clock had not moved yet, a repeated one as its
// first occurrence. "resets 3pm" without a zone reads in the local zone (TZ).
// The older result form "Claude AI usage limit reached|<Unix seconds>"
// names its reset after the bar, shown in the local zone; one more than
// kResetHorizon after now is none.
// Zero for an unknown zone, a time that does not parse ("5 pm", "13pm") and
// forms it does not read ("resets Mon 9am", "resets Dec 2, 7pm").
ResetTime ParseResetTime(std::string_view text, base::Clock::time_point now);

// A refusal for a spent limit that one event reports.
struct RateLimitHit {
  std::string Message;
  ResetTime Reset;   // zero when the event names none
  std::string Type;  // a refused "rate_limit_event"'s rateLimitType; "" for the text forms
};

// The refusal an event reports, if any, in the forms the agent writes:
// - "rate_limit_event" whose rate_limit_info status is "rejected": "<type>
//   usage limit reached" ("usage limit reached" without a type), reset at
//   resetsAt (Unix seconds) in local time, none when that lies more than
//   kResetHorizon after now: no refusal seen by then names it. The only form
//   whose reset does not come from text.
// - "result" whose result satisfies IsRateLimitMessage: that result.
// - "assistant" with "error":"rate_limit": its first non-blank text block,
//   trimmed ("usage limit reached" without one).
// - other "assistant" events: the first text block holding "You've hit your
//   limit" (either apostrophe); its prose may quote the other forms.
// Text forms take their reset from ParseResetTime(message, now).
std::optional<RateLimitHit> RateLimitFromEvent(const Event& ev, base::Clock::time_point now);

// ---- The driver's typed errors --------------------------------------------
// Each is the detail of a base::Error made by its maker, whose kind is the
// general one that applies (RateLimited, Timeout, Unauthenticated) or Other;
// read it with err.As<T>(), or with the predicate beside its maker.

struct ErrRateLimited : base::ErrorDetail {
  base::Time ResetAt;     // zero when unknown
  std::string ResetZone;  // abbreviation of ResetAt's zone there
  std::string Message;
  // Which limit refused the run, as the refused "rate_limit_event" named it
  // ("five_hour", "seven_day_opus", ...); "" when the run showed no such
  // event or it named none.
  std::string LimitType;
};
// Kind RateLimited: "claude rate limited: <message> (resets at 17:00 EST)",
// without the parenthesis when the reset is zero.
base::Error MakeRateLimited(std::string message, const ResetTime& reset,
                            std::string limitType = "");

// The model family a limit type is scoped to: "opus" for "seven_day_opus",
// "sonnet" for "seven_day_sonnet" (any "seven_day_<family>" with a family of
// models); "" for a limit of the whole account ("five_hour", "seven_day",
// "seven_day_overage_included", "").
std::string LimitModelFamily(std::string_view limitType);
// Whether a model name belongs to a family: "claude-opus-4-6" to "opus".
bool ModelInFamily(std::string_view model, std::string_view family);

struct ErrAgentError : base::ErrorDetail {
  std::string Message;
};
// What the agent reported as an error in its last "result" (is_error true)
// when no other outcome applies: the text is the agent's own ("API Error: 529
// overloaded_error"). Kind Unauthenticated when it says the CLI is not
// logged in (IsNotLoggedInMessage), else Other.
base::Error MakeAgentError(std::string message);
// "Invalid API key · Please run /login", an authentication error or a 401
// from the API: the agent cannot work until someone logs in again.
bool IsNotLoggedInMessage(std::string_view text);

struct ErrIdleLoop : base::ErrorDetail {
  int Cycles = 0;
};
// Kind Other: "claude killed after <cycles> consecutive idle cycles".
base::Error MakeIdleLoop(int cycles);

struct ErrTimeout : base::ErrorDetail {
  std::chrono::nanoseconds Duration{0};
};
// Kind Timeout: "claude timed out after 1h15m0s".
base::Error MakeTimeout(std::chrono::nanoseconds duration);

struct ErrSessionNotFound : base::ErrorDetail {
  std::string SessionID;
};
// Kind Other: "claude has no conversation for session id <id>".
base::Error MakeSessionNotFound(std::string sessionID);

struct ErrToolDenied : base::ErrorDetail {
  std::string Message;  // as given, possibly ""
  int Denials = 0;
};
// Kind Other: "claude stopped after an auto-denied tool call: <message>",
// or "claude stopped after <n> auto-denied tool calls: <message>" from 2
// denials on; an empty message reads as kDefaultDenialMessage.
base::Error MakeToolDenied(std::string message, int denials);

// The error exactly as MakeToolDenied returned it: a wrapped one is not.
bool IsToolDenied(const base::Error& err);
// The error, or any error it wraps, came from MakeSessionNotFound.
bool IsSessionNotFound(const base::Error& err);

// ---- Denied and interrupted tool calls -----------------------------------
// None of these fails: a line that does not decode, another event type or a
// message that does not decode gives a negative answer. Each test comes in
// two forms: on a line, which it decodes, and on a decoded Event, so a caller
// that applies several tests to one line decodes it once.

// A tool call the agent's permission layer refused.
struct Denial {
  std::string Message;    // what the agent was told
  std::string ToolUseID;  // the refused call; may be ""
};

// The denial a line carries: a system permission-denied event (its
// tool_use_id), else a user event answering a refused call.
std::optional<Denial> DenialFrom(std::string_view line);
std::optional<Denial> DenialFrom(const Event& ev);

// A "system"/"permission_denied" event's message (trimmed, or
// kDefaultDenialMessage), followed by " (<tool>: <reason>)" from the tool
// name and the decision reason (or its type) that are not empty; else "".
std::string PermissionDeniedFromEvent(std::string_view line);
std::string PermissionDeniedFromEvent(const Event& ev);

// A "user" event's denial message: the text of an error tool result that
// begins with a refusal phrase, or, when the call counts as refused by its
// tool_result_meta (or, without meta entries, by a tool_use_result that
// speaks of a rejected or denied tool use), that text or
// kDefaultDenialMessage; else "".
std::string DenialFromEvent(std::string_view line);
std::string DenialFromEvent(const Event& ev);

// A "user" event's interruption text: the first text block of its content
// list that begins, in any case, with "[Request interrupted by user]" or
// "[Request interrupted by user for tool use]", trimmed; else "".
std::string InterruptFromEvent(std::string_view line);
std::string InterruptFromEvent(const Event& ev);

// A "user" event whose message holds a "tool_result" block.
bool IsToolResultEvent(std::string_view line);
bool IsToolResultEvent(const Event& ev);

// An "assistant" event whose non-empty message holds a "tool_use" block.
bool IsToolUseEvent(std::string_view line);
bool IsToolUseEvent(const Event& ev);

// How a finished run's log ended.
struct LogEnd {
  bool Interrupted = false;  // on a refused or interrupted tool call
  std::string Message;       // what to quote; "" when not interrupted
};

// Reads the last 40 non-empty lines of a run log, oldest first: a denial sets
// the message, an interruption sets it only while it is empty, a tool result
// clears it. Lines over 4 MiB are skipped and reading goes on. A missing or
// unreadable file gives {false, ""}.
LogEnd LogEndedInterrupted(const std::string& path);

// Input of ResumeCommand.
struct ResumeTarget {
  std::string SessionID;
  std::string WorkDir;    // "" stays in the current folder
  std::string ConfigDir;  // "" for the default account
  // A shell command that prints an OAuth access token, inserted as given;
  // quote the program path in it (base::ShellWord).
  std::string TokenCommand;
};

// The shell line that resumes the session by hand:
//   cd '<dir>' && CLAUDE_CONFIG_DIR='<cfg>' CLAUDE_CODE_OAUTH_TOKEN="$(<cmd>)"
//   claude --resume '<id>'
// each part only when its field is set (the token only with a config folder),
// values single-quoted; "" when SessionID is empty.
std::string ResumeCommand(const ResumeTarget& target);

}  // namespace quorlane::claude
