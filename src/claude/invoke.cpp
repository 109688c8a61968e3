// One invocation of the agent CLI: its command line and environment, the
// per-line work on its output, the watchdogs around it and the outcome.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "claude/claude.hpp"
#include "claude/internal.hpp"
#include "log/log.hpp"

namespace quorlane::claude {
namespace internal {
namespace {

using namespace std::chrono;

char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool containsFolded(std::string_view text, std::string_view lowerNeedle) {
  for (size_t i = 0; i + lowerNeedle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < lowerNeedle.size() && lowerAscii(text[i + k]) == lowerNeedle[k]) ++k;
    if (k == lowerNeedle.size()) return true;
  }
  return false;
}

std::string_view envName(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

// Why an error result stopped the agent when it gives no words of its own.
std::string subtypeReason(std::string_view subtype) {
  if (subtype == "error_max_turns")
    return "claude stopped: the turn limit was reached (error_max_turns)";
  if (subtype == "error_during_execution")
    return "claude stopped: an error during execution (error_during_execution)";
  if (subtype.starts_with("error_")) return "claude reported " + std::string(subtype);
  return "claude reported an error without a message";
}

}  // namespace

bool isResultLineStart(std::string_view start) {
  auto token = [&](std::string_view t) {
    while (!start.empty() && (start[0] == ' ' || start[0] == '\t' || start[0] == '\r'))
      start.remove_prefix(1);
    if (!start.starts_with(t)) return false;
    start.remove_prefix(t.size());
    return true;
  };
  return token("{") && token(R"("type")") && token(":") && token(R"("result")");
}

std::vector<std::string> commandLine(const Options& opts) {
  std::vector<std::string> argv = {opts.ClaudePath.empty() ? "claude" : opts.ClaudePath,
                                   "--print",
                                   "--output-format",
                                   "stream-json",
                                   "--verbose",
                                   "--permission-mode",
                                   "auto",
                                   "--model",
                                   opts.Model,
                                   "--max-budget-usd",
                                   std::to_string(opts.BudgetUSD)};
  if (!opts.MCPConfigPath.empty()) {
    argv.insert(argv.end(), {"--mcp-config", opts.MCPConfigPath, "--allowedTools",
                             "mcp__quorlane-human-loop__*"});
  }
  if (!opts.ResumeSessionID.empty()) argv.insert(argv.end(), {"--resume", opts.ResumeSessionID});
  // "-p" always closes the variadic flags above, so the prompt never reads as
  // one of their values; without a prompt argument print mode reads stdin.
  argv.emplace_back("-p");
  if (opts.Prompt.size() < kPromptArgLimit) argv.push_back(opts.Prompt);
  return argv;
}

std::vector<std::string> agentEnvironment(const std::vector<std::string>& extra) {
  auto replaced = [&](std::string_view entry, size_t from) {
    if (entry.find('=') == std::string_view::npos) return false;
    for (size_t i = from; i < extra.size(); ++i) {
      if (extra[i].find('=') != std::string::npos && envName(extra[i]) == envName(entry))
        return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (auto& entry : base::CurrentEnvironment()) {
    if (!replaced(entry, 0)) env.push_back(std::move(entry));
  }
  for (size_t i = 0; i < extra.size(); ++i) {
    if (!replaced(extra[i], i + 1)) env.push_back(extra[i]);
  }
  return env;
}

InvocationState::InvocationState(const Options& opts, const base::WallClock& clock,
                                 SteadyTime start)
    : opts_(opts),
      clock_(clock),
      grace_(opts.DenialGrace > nanoseconds::zero() ? opts.DenialGrace
                                                    : nanoseconds{kDefaultDenialGrace}),
      lastLine_(start) {
  stderrCopy_.reserve(base::kStderrLineLimit + 1);
}

bool InvocationState::OnStdoutLine(std::string_view line, SteadyTime at) {
  if (opts_.OnEvent) opts_.OnEvent(line);
  lastLine_ = at;
  auto ev = ParseLine(line);
  // A line that does not decode carries nothing more, and leaves the idle
  // count as it is.
  if (!ev) return false;
  noteRateLimit(*ev);
  watchDenials(*ev);
  takeSession(*ev);
  if (!ev->Model.empty()) result_.Model = ev->Model;
  takeResult(*ev);
  return countIdle(*ev);
}

void InvocationState::OnStdoutSkipped(SteadyTime at, bool resultTooLong) {
  lastLine_ = at;
  denialPending_ = false;
  if (resultTooLong) lastResult_ = LastResult::TooLong;
}

void InvocationState::OnStderrLine(std::string_view line) {
  if (opts_.Stderr) {
    stderrCopy_.assign(line);
    stderrCopy_.push_back('\n');
    opts_.Stderr(stderrCopy_);
  }
  if (rateLimit_) return;
  std::string_view text = base::TrimSpace(line);
  if (!IsRateLimitMessage(text)) return;
  const auto now = clock_.Now();
  rateLimit_ = RateLimitHit{std::string(text), PlausibleReset(ParseResetTime(text, now), now)};
}

void InvocationState::noteRateLimit(const Event& ev) {
  const bool refusalEvent = ev.Type == "rate_limit_event";
  const bool wantEvent = refusalEvent && (rejectedReset_.IsZero() || rejectedType_.empty());
  if (rateLimit_ && !wantEvent) return;
  const auto now = clock_.Now();
  auto hit = RateLimitFromEvent(ev, now);
  if (!hit) return;
  // Seen as it comes: a reset well before now is no real time either.
  hit->Reset = PlausibleReset(hit->Reset, now);
  if (refusalEvent) {
    if (rejectedReset_.IsZero()) rejectedReset_ = hit->Reset;
    if (rejectedType_.empty()) rejectedType_ = hit->Type;
  }
  if (!rateLimit_) rateLimit_ = std::move(hit);
}

void InvocationState::watchDenials(const Event& ev) {
  auto denial = DenialFrom(ev);
  if (!denial) {
    // A tool call or its result: the agent moved on.
    if (IsToolResultEvent(ev) || IsToolUseEvent(ev)) denialPending_ = false;
    return;
  }
  bool fresh = denial->ToolUseID.empty() || seenDenials_.insert(denial->ToolUseID).second;
  if (fresh) {
    lastDenial_ = denial->Message;
    ++denials_;
  }
  denialPending_ = true;
  if (fresh && opts_.OnDenial) opts_.OnDenial(denial->Message);
}

void InvocationState::takeSession(const Event& ev) {
  if (sessionFixed_ || ev.Type != "system" || ev.SessionID.empty()) return;
  sessionFixed_ = true;
  result_.SessionID = ev.SessionID;
  if (opts_.OnSessionID) opts_.OnSessionID(result_.SessionID);
}

void InvocationState::takeResult(const Event& ev) {
  if (ev.Type != "result") return;
  result_.ResultText = ev.Result;
  result_.CostUSD = ev.TotalCost;
  result_.NumTurns = ev.NumTurns;
  result_.DurationMS = ev.DurationMS;
  lastResult_ = ev.IsError ? LastResult::Error : LastResult::Done;
  resultErrorText_.clear();
  if (ev.IsError) {
    // The agent's own words; its list of errors when the result text is
    // empty; else the reason its subtype names.
    resultErrorText_ = std::string(base::TrimSpace(ev.Result));
    if (resultErrorText_.empty()) {
      for (const auto& e : ev.Errors) {
        std::string_view text = base::TrimSpace(e);
        if (text.empty()) continue;
        if (!resultErrorText_.empty()) resultErrorText_ += "; ";
        resultErrorText_ += text;
      }
    }
    if (resultErrorText_.empty()) resultErrorText_ = subtypeReason(ev.Subtype);
  }
  if (opts_.ResumeSessionID.empty() || sessionMissing_) return;
  for (const auto& e : ev.Errors) {
    if (containsFolded(e, "no conversation found")) sessionMissing_ = true;
  }
}

bool InvocationState::countIdle(const Event& ev) {
  // A turn that did nothing: the agent is spinning without doing work.
  if (ev.Type == "result" && ev.NumTurns <= 1 && ev.DurationMS == 0) {
    if (++idle_ < kMaxIdleCycles) return false;
    idleKilled_ = true;
    return true;
  }
  if (!ev.Type.empty() && ev.Type != "system") idle_ = 0;
  return false;
}

bool InvocationState::DenialOverdue(SteadyTime now) const {
  return denialPending_ && now - lastLine_ >= grace_;
}

base::Status InvocationState::Classify(const Ending& end) const {
  if (rateLimit_) {
    const ResetTime& reset = rateLimit_->Reset.IsZero() ? rejectedReset_ : rateLimit_->Reset;
    return base::Fail(MakeRateLimited(rateLimit_->Message, reset, rejectedType_));
  }
  if (idleKilled_) return base::Fail(MakeIdleLoop(idle_));
  if (end.timedOut) return base::Fail(MakeTimeout(opts_.Timeout));
  if (end.cancelled) return base::Fail(*end.cancelled);
  if (sessionMissing_) return base::Fail(MakeSessionNotFound(opts_.ResumeSessionID));
  if ((denialPending_ || denialKilled_) && denials_ >= 1)
    return base::Fail(MakeToolDenied(lastDenial_, denials_));
  // The agent's verdict on itself outranks its exit status, which is 0 for
  // some of these; and an exit 0 is no success without a verdict.
  switch (lastResult_) {
    case LastResult::Error:
      return base::Fail(MakeAgentError(resultErrorText_));
    case LastResult::TooLong:
      return base::Fail(
          fmt::format("claude's result line is longer than {} bytes", kResultLineLimit));
    case LastResult::Done:
      return end.exit;
    case LastResult::None:
      break;
  }
  if (!end.exit) return end.exit;
  return base::Fail("claude ended without a result");
}

}  // namespace internal

namespace {

using namespace std::chrono;
using internal::InvocationState;

// One WARN per stream and invocation for lines too long to keep, naming the
// run when there is one.
class LongLineWarnings {
 public:
  explicit LongLineWarnings(const Options& opts)
      : logger_(opts.Logger), run_(opts.RunID > 0 ? fmt::format("run {}: ", opts.RunID) : "") {}

  void Stdout() {
    if (stdoutWarned_ || !logger_) return;
    stdoutWarned_ = true;
    logger_->Warnf("{}claude: skipped a standard output line longer than {} bytes", run_,
                   base::kStdoutLineLimit);
  }
  void Stderr() {
    if (stderrWarned_ || !logger_) return;
    stderrWarned_ = true;
    logger_->Warnf("{}claude: skipped a standard error line longer than {} bytes", run_,
                   base::kStderrLineLimit);
  }

 private:
  const std::shared_ptr<log::Logger>& logger_;
  const std::string run_;
  bool stdoutWarned_ = false;
  bool stderrWarned_ = false;
};

base::Command agentCommand(const Options& opts) {
  base::Command cmd;
  cmd.argv = internal::commandLine(opts);
  cmd.dir = opts.WorkDir;
  if (!opts.ExtraEnv.empty()) cmd.env = internal::agentEnvironment(opts.ExtraEnv);
  if (opts.Prompt.size() >= internal::kPromptArgLimit) cmd.stdin_data = opts.Prompt;
  if (opts.Timeout > nanoseconds::zero()) cmd.timeout = ceil<milliseconds>(opts.Timeout);
  cmd.scope = opts.Scope;
  return cmd;
}

// The stdout loop, the stderr reader and the denial watchdog, all run by
// StreamProcess on this thread.
base::StreamOptions watchers(const Options& opts, InvocationState& state,
                             LongLineWarnings& warnings) {
  base::StreamOptions so;
  so.on_start = [&opts](pid_t pid) {
    if (opts.OnPID) opts.OnPID(pid);
  };
  // The run's outcome is in its result line, however long.
  so.stdout_long_lines = {.ceiling = internal::kResultLineLimit,
                          .admit = internal::isResultLineStart};
  so.on_stdout = [&state, &warnings](base::ProcessControl& control, base::Line line) {
    const auto now = steady_clock::now();
    if (line.skipped) {
      // The run's error tells of a result line that was too long.
      if (!line.over_ceiling) warnings.Stdout();
      state.OnStdoutSkipped(now, line.over_ceiling);
      return;
    }
    if (state.OnStdoutLine(line.text, now)) {
      control.StopReading(base::Stream::Stdout);
      control.KillGroup();
    }
  };
  so.on_stderr = [&state, &warnings](base::ProcessControl&, base::Line line) {
    if (line.skipped) {
      warnings.Stderr();
      return;
    }
    state.OnStderrLine(line.text);
  };
  so.tick_interval = opts.DenialTick > milliseconds::zero() ? opts.DenialTick : seconds{1};
  so.on_tick = [&state](base::ProcessControl& control) {
    if (!state.DenialOverdue(steady_clock::now())) return;
    state.MarkDenialKilled();
    control.KillGroup();
  };
  so.kill = opts.Kill;
  return so;
}

// The step that failed, in the driver's words.
base::Error startError(const base::Error& err) {
  const auto* failure = err.As<base::StartFailure>();
  if (failure == nullptr) return err.Wrap("starting claude");
  switch (failure->step) {
    case base::StartStep::StdinPipe:
      return failure->cause.Wrap("creating stdin pipe");
    case base::StartStep::StdoutPipe:
      return failure->cause.Wrap("creating stdout pipe");
    case base::StartStep::StderrPipe:
      return failure->cause.Wrap("creating stderr pipe");
    case base::StartStep::Spawn:
      break;
  }
  return failure->cause.Wrap("starting claude");
}

InvocationState::Ending ending(const base::ProcessExit& exit, const base::CancelToken& cancel) {
  InvocationState::Ending end;
  end.timedOut = exit.timed_out;
  if (cancel.Cancelled()) end.cancelled = cancel.Cause();
  end.exit = exit.Check();
  return end;
}

// Best effort: a dry run goes on without its file.
void writeDryRunFile(const std::string& dir, const std::string& prompt) {
  std::string path = dir + "/QUORLANE_DRYRUN.md";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)::fchmod(fd, 0644);  // also when it existed, and whatever the umask
  (void)base::WriteAll(fd, prompt);
  ::close(fd);
}

// Sleeps for pause unless cancel comes first; true when it did.
bool cancelledDuring(const base::CancelToken& cancel, milliseconds pause) {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  base::CancelCallback wake(cancel, [&] {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  });
  auto until = steady_clock::now() + pause;
  if (auto deadline = cancel.Deadline(); deadline && *deadline < until) until = *deadline;
  {
    std::unique_lock lock(mu);
    cv.wait_until(lock, until, [&] { return woken; });
  }
  return cancel.Cancelled();
}

Outcome invokeDryRun(const base::CancelToken& cancel, const Options& opts,
                     const base::WallClock& clock) {
  Outcome out;
  auto nanos = duration_cast<nanoseconds>(clock.Now().time_since_epoch()).count();
  out.result.SessionID = "dryrun-" + std::to_string(nanos);
  if (opts.OnSessionID) opts.OnSessionID(out.result.SessionID);
  if (!opts.WorkDir.empty()) writeDryRunFile(opts.WorkDir, opts.Prompt);
  if (cancelledDuring(cancel, std::max(opts.DryRunPause, milliseconds::zero())))
    out.status = base::Fail(*cancel.Cause());
  return out;
}

// The agent's words may repeat the token it was handed (an echoing proxy,
// its own debug output): no error text of ours carries it.
base::Status redacted(base::Status st, const Options& opts) {
  if (st) return st;
  std::vector<std::string_view> secrets;
  for (const std::string& e : opts.ExtraEnv) {
    const std::string_view name = internal::envName(e);
    if (name == "CLAUDE_CODE_OAUTH_TOKEN" || name == "ANTHROPIC_API_KEY")
      secrets.push_back(std::string_view(e).substr(std::min(e.size(), name.size() + 1)));
  }
  if (secrets.empty()) return st;
  base::Error err = st.error();
  err.message = base::RedactSecrets(std::move(err.message), secrets);
  return std::unexpected(std::move(err));
}

}  // namespace

Outcome Invoke(const base::CancelToken& cancel, const Options& opts) {
  const base::WallClock& clock = opts.Clock != nullptr ? *opts.Clock : base::SystemClock();
  if (opts.DryRun) return invokeDryRun(cancel, opts, clock);
  // Nothing to start for a run that is already over.
  if (cancel.Cancelled()) return Outcome{Result{}, base::Fail(*cancel.Cause())};

  InvocationState state(opts, clock, steady_clock::now());
  LongLineWarnings warnings(opts);
  auto exit = base::StreamProcess(agentCommand(opts), watchers(opts, state, warnings), cancel);
  if (!exit) return Outcome{Result{}, base::Fail(startError(exit.error()))};
  return Outcome{state.Gathered(), redacted(state.Classify(ending(*exit, cancel)), opts)};
}

}  // namespace quorlane::claude
