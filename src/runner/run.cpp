// One run of a task, stage by stage: the workspace (workspace.cpp), the
// prompt and the agent's invocations with automatic continuation (here),
// and the outcome (outcome.cpp).

#include "runner/run.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/process_scope.hpp"
#include "config/config.hpp"
#include "runner/artefacts.hpp"
#include "runner/outcome.hpp"
#include "runner/output.hpp"
#include "runner/prompt.hpp"
#include "runner/record.hpp"
#include "runner/workspace.hpp"

namespace quorlane::runner {

namespace {

using namespace internal;

// The run log: every output line of every invocation of the run, each with
// one write as it comes, so readers see the file grow.
class RunLog {
 public:
  base::Status Open(const std::string& path) {
    fd_ = base::Fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!fd_.Open()) return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
    return {};
  }

  void Line(std::string_view line) {
    if (!fd_.Open()) return;
    buf_.assign(line);
    buf_ += '\n';
    (void)base::WriteAll(fd_.Get(), buf_);  // a log that cannot grow must not stop the run
  }

 private:
  base::Fd fd_;
  std::string buf_;
};

// Removes the per-run MCP file when the run ends.
struct RemoveOnReturn {
  std::string path;
  explicit RemoveOnReturn(std::string p) : path(std::move(p)) {}
  RemoveOnReturn(const RemoveOnReturn&) = delete;
  RemoveOnReturn& operator=(const RemoveOnReturn&) = delete;
  ~RemoveOnReturn() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Run's steps between the workspace and the outcome, in the order it takes
// them, over what Run was handed.
struct RunSteps : RunArgs {
  // The task's unconsumed comments but the agent's own: the run's
  // instructions.
  std::vector<domain::Comment> Comments() const;
  // The first prompt, with the images copied into the workspace and, for a
  // resume of a run that ended on an interrupted tool call, the note that
  // says so.
  std::string Prompt(const Workspace& ws, const std::vector<domain::Comment>& comments) const;
  // Opens the run log; a run goes on without one.
  void OpenLog(RunLog& runLog, int64_t runID) const;
  // The run row and task of a run whose token could not be had: the
  // scheduler holds every launch on this account until its credentials
  // change, since each would fail the same way. The error, wrapped.
  base::Status TokenFailed(int64_t runID, const base::Error& err) const;
  // The first invocation's options; the callbacks record the agent's pid
  // and session on the run row and its output lines in runLog.
  claude::Options AgentOptions(const Workspace& ws, std::string prompt,
                               std::vector<std::string> env, const std::string& mcpPath,
                               RunLog& runLog) const;
  // The run row "running" with the model it runs on.
  void MarkRunning(int64_t runID, const std::string& model) const;
  // The continuations after denied tool calls, within the run's time-out.
  AutoContinueOptions Continuation(const Workspace& ws, int64_t runID) const;
  // The invocations. A resumed session whose transcript is gone starts
  // afresh once, with opts.ResumeSessionID cleared; continuations are summed
  // over both.
  ContinuedOutcome Invoke(claude::Options& opts, const AutoContinueOptions& ac,
                          int64_t runID) const;
  // The run row once the agent has ended: no pid, and the model it ended on.
  void MarkEnded(int64_t runID, const ContinuedOutcome& out, const std::string& model,
                 EndWrites& end) const;
  // How the writes of the run's end are made.
  EndWrites Ending(int64_t runID) const {
    return EndWrites(logger, runID, params.Stopping,
                     params.Waits != nullptr ? *params.Waits : base::SteadyWaitClock());
  }
  // What classify needs; takes the workspace's lock along.
  RunContext Context(Workspace& ws, const std::string& priorSession,
                     std::shared_ptr<EndWrites> end) const;

  bool AgentMode() const { return task.RepoPath.empty(); }
  void Mutated() const { notice(params.OnRunMutation, task.ID); }
};

int64_t budgetUSD(const config::Config& cfg);

}  // namespace

base::Status Run(const base::CancelToken& cancel, store::Store& store, const config::Config& cfg,
                 const domain::Task& task, const std::optional<domain::Run>& resume,
                 const Params& params, std::shared_ptr<log::Logger> logger) {
  const RunSteps steps{{cancel, store, cfg, task, resume, params, logger}};
  // The comments are marked consumed only by an outcome that used them (a
  // success or a parking); an interrupted run leaves them for the next one.
  const std::vector<domain::Comment> comments = steps.Comments();
  base::Result<Workspace> prepared = prepareWorkspace(steps, comments);
  if (!prepared) {
    // A suspension while the workspace was made ready is no error either.
    if (prepared.error().Is(base::ErrorKind::Suspended) && SuspendCause(cancel)) return {};
    return std::unexpected(prepared.error());
  }
  Workspace& ws = *prepared;
  const int64_t runID = ws.run.ID;

  std::string prompt = steps.Prompt(ws, comments);
  RunLog runLog;
  steps.OpenLog(runLog, runID);
  auto env = resolveTokenEnv(cfg, logger);
  if (!env) return steps.TokenFailed(runID, env.error());
  const RemoveOnReturn mcp(writeMCPConfig(cfg.DataDir, cfg.Port, task.ID, runID, logger));

  claude::Options opts =
      steps.AgentOptions(ws, std::move(prompt), std::move(*env), mcp.path, runLog);
  base::ProcessScope agent;
  opts.Scope = &agent;
  steps.MarkRunning(runID, opts.Model);
  const ContinuedOutcome out = steps.Invoke(opts, steps.Continuation(ws, runID), runID);
  // One for the whole end: a stop meanwhile gives it one grace.
  auto end = std::make_shared<EndWrites>(steps.Ending(runID));
  steps.MarkEnded(runID, out, opts.Model, *end);
  // Nothing the agent started outlives its run, nor holds its workspace
  // while it is saved and removed.
  if (const int left = agent.End(opts.Kill); left > 0)
    log::Info(logger, "run {}: ended {} process(es) the agent left running", runID, left);
  return classify(cancel, steps.Context(ws, opts.ResumeSessionID, end), out.result, out.status);
}

namespace internal {

ContinuedOutcome invokeWithAutoContinue(const base::CancelToken& cancel, const InvokeFunc& invoke,
                                        claude::Options opts, const AutoContinueOptions& ac) {
  const base::WallClock& clock = ac.Clock ? *ac.Clock : base::SystemClock();
  claude::Outcome out = invoke(cancel, opts);
  std::string session = out.result.SessionID.empty() ? opts.ResumeSessionID : out.result.SessionID;
  double cost = out.result.CostUSD;
  int64_t turns = out.result.NumTurns;
  std::string model = out.result.Model;
  int64_t n = 0;
  while (!out.status && claude::IsToolDenied(out.status.error()) && n < ac.Max &&
         !session.empty() && !cancel.Cancelled()) {
    if (ac.Deadline) {
      auto remaining = *ac.Deadline - clock.Now();
      if (remaining < kMinContinueWindow) break;
      opts.Timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining);
    }
    const std::string denial = out.status.error().As<claude::ErrToolDenied>()->Message;
    ++n;
    if (ac.OnContinue) ac.OnContinue(n, denial);
    opts.ResumeSessionID = session;
    if (ac.BuildPrompt) opts.Prompt = ac.BuildPrompt(denial);
    out = invoke(cancel, opts);
    if (!out.result.SessionID.empty()) session = out.result.SessionID;
    if (!out.result.Model.empty()) model = out.result.Model;
    turns += out.result.NumTurns;
    cost += out.result.CostUSD;
  }
  ContinuedOutcome res{std::move(out.result), n, std::move(out.status)};
  if (res.result.SessionID.empty()) res.result.SessionID = session;
  if (res.result.Model.empty()) res.result.Model = model;
  res.result.NumTurns = turns;
  res.result.CostUSD = cost;
  return res;
}

}  // namespace internal

namespace {

std::vector<domain::Comment> RunSteps::Comments() const {
  std::vector<domain::Comment> comments;
  if (auto all = store.UnconsumedComments(task.ID)) {
    for (domain::Comment& c : *all) {
      if (c.Author != domain::kAuthorAgent) comments.push_back(std::move(c));
    }
  }
  return comments;
}

std::string RunSteps::Prompt(const Workspace& ws,
                             const std::vector<domain::Comment>& comments) const {
  PromptInput in;
  in.Task = task;
  in.Resume = resume;
  in.IsFollowup = ws.followup;
  in.AgentMode = AgentMode();
  in.DefaultBranch = ws.defaultBranch;
  in.WorktreePath = ws.path;
  in.Branch = ws.branch;
  in.RepoPath = task.RepoPath;
  in.BaseCodeDir = cfg.BaseCodeDir;
  in.Comments = comments;
  in.PriorRun = ws.priorRun;
  in.AttachmentFiles = copyAttachments(store, cfg, task.ID, ws.path, !AgentMode(), logger);
  if (!AgentMode()) {
    // The rules the agent starts with, our own for the copied images with
    // them: what rules it writes later hide is work.
    std::vector<std::string> ours;
    if (!in.AttachmentFiles.empty()) {
      const std::string& first = in.AttachmentFiles.front();
      ours.push_back(first.substr(0, first.find('/')) + "/.gitignore");
    }
    git::RecordIgnoreBaseline(cancel, ws.path, ours);
  }
  if (AgentMode()) {
    if (auto prs = store.ListTaskPRs(task.ID)) in.PriorPRs = std::move(*prs);
  }
  std::string prompt = buildPrompt(in);
  if (!resume) return prompt;
  if (claude::LogEnd end = claude::LogEndedInterrupted(runLogPath(cfg, resume->ID));
      end.Interrupted) {
    prompt += interruptedResumeNote(end.Message);
    log::Info(
        logger,
        "run {}: prior run {} ended on a denied/interrupted tool call; added continue guidance",
        ws.run.ID, resume->ID);
  }
  return prompt;
}

void RunSteps::OpenLog(RunLog& runLog, int64_t runID) const {
  if (auto st = runLog.Open(runLogPath(cfg, runID)); !st) {
    log::Warn(logger, "run {}: failed to open log file: {}", runID, st.error().message);
  }
}

base::Status RunSteps::TokenFailed(int64_t runID, const base::Error& err) const {
  EndWrites end = Ending(runID);
  end.Write([&] { return store.FinishRun(runID, domain::kRunErrored, 0, 0, "", err.message, ""); },
            "run {}: failed to finish run", runID);
  const bool resumable = resume && !resume->SessionID.empty();
  const std::string_view status = resumable ? domain::kTaskResumable : domain::kTaskQueued;
  end.Write([&] { return store.SetTaskStatus(task.ID, status); },
            "run {}: failed to set task status", runID);
  Mutated();
  log::Error(logger, "run {}: token resolution failed: {}", runID, err.message);
  return base::Wrap("token resolution", err);
}

claude::Options RunSteps::AgentOptions(const Workspace& ws, std::string prompt,
                                       std::vector<std::string> env, const std::string& mcpPath,
                                       RunLog& runLog) const {
  const int64_t runID = ws.run.ID;
  claude::Options opts;
  opts.Prompt = std::move(prompt);
  opts.Model = task.Model.empty() ? cfg.Model : task.Model;
  opts.BudgetUSD = budgetUSD(cfg);
  opts.ResumeSessionID = resume ? resume->SessionID : "";
  opts.WorkDir = ws.path;
  opts.Timeout = params.Timeout;
  opts.OnPID = [this, runID](pid_t pid) {
    log::Info(logger, "run {}: claude pid={}", runID, pid);
    log::BestEffort(logger, store.SetRunPID(runID, pid), "run {}: failed to set run pid", runID);
  };
  opts.OnSessionID = [this, runID](const std::string& id) {
    log::Info(logger, "run {}: session_id={}", runID, id);
    log::BestEffort(logger, store.SetRunSessionID(runID, id),
                    "run {}: failed to set run session id", runID);
  };
  opts.OnEvent = [&runLog](std::string_view line) { runLog.Line(line); };
  opts.OnDenial = [this, runID](const std::string& msg) {
    log::Warn(logger, "run {}: tool use auto-denied: {}", runID, firstLine(msg));
  };
  opts.DryRun = cfg.DryRun;
  opts.ExtraEnv = std::move(env);
  opts.MCPConfigPath = mcpPath;
  opts.Logger = logger;
  opts.RunID = runID;
  return opts;
}

void RunSteps::MarkRunning(int64_t runID, const std::string& model) const {
  log::BestEffort(logger, store.SetRunStatus(runID, domain::kRunRunning),
                  "run {}: failed to set run status", runID);
  log::BestEffort(logger, store.SetRunModel(runID, model), "run {}: failed to set run model",
                  runID);
  Mutated();
}

AutoContinueOptions RunSteps::Continuation(const Workspace& ws, int64_t runID) const {
  AutoContinueOptions ac;
  ac.Max = cfg.MaxAutoContinue;
  if (params.Timeout > std::chrono::nanoseconds::zero()) {
    ac.Deadline = base::SystemClock().Now() +
                  std::chrono::duration_cast<base::Clock::duration>(params.Timeout);
  }
  ac.BuildPrompt = [this, &ws](const std::string& denial) {
    return buildContinuePrompt(task, AgentMode(), ws.defaultBranch, ws.path, ws.branch,
                               task.RepoPath, denial);
  };
  ac.OnContinue = [this, runID](int64_t n, const std::string& denial) {
    log::Warn(logger, "run {}: auto-continuing session after denied tool call ({}/{}): {}", runID,
              n, cfg.MaxAutoContinue, firstLine(denial));
    log::BestEffort(logger, store.SetRunStatus(runID, domain::kRunResuming),
                    "run {}: failed to set run status", runID);
    Mutated();
  };
  return ac;
}

ContinuedOutcome RunSteps::Invoke(claude::Options& opts, const AutoContinueOptions& ac,
                                  int64_t runID) const {
  const InvokeFunc invoke = [](const base::CancelToken& c, const claude::Options& o) {
    return claude::Invoke(c, o);
  };
  ContinuedOutcome out = invokeWithAutoContinue(cancel, invoke, opts, ac);
  if (out.status || !claude::IsSessionNotFound(out.status.error()) ||
      opts.ResumeSessionID.empty()) {
    return out;
  }
  // Once only: a second missing session ends the run as any other error.
  log::Warn(logger, "run {}: no transcript for session {} (config dir changed?); restarting fresh",
            runID, opts.ResumeSessionID);
  log::BestEffort(logger, store.SetRunSessionID(runID, ""), "run {}: failed to set run session id",
                  runID);
  opts.ResumeSessionID.clear();
  log::BestEffort(logger, store.SetRunStatus(runID, domain::kRunRunning),
                  "run {}: failed to set run status", runID);
  Mutated();
  const int64_t before = out.continuations;
  out = invokeWithAutoContinue(cancel, invoke, opts, ac);
  out.continuations += before;
  return out;
}

void RunSteps::MarkEnded(int64_t runID, const ContinuedOutcome& out, const std::string& model,
                         EndWrites& end) const {
  if (out.continuations > 0) {
    log::Info(logger, "run {}: issued {} auto-continue(s) after denied tool calls", runID,
              out.continuations);
  }
  end.Write([&] { return store.SetRunPID(runID, 0); }, "run {}: failed to set run pid", runID);
  if (!out.result.Model.empty() && out.result.Model != model) {
    end.Write([&] { return store.SetRunModel(runID, out.result.Model); },
              "run {}: failed to set run model", runID);
  }
}

RunContext RunSteps::Context(Workspace& ws, const std::string& priorSession,
                             std::shared_ptr<EndWrites> end) const {
  RunContext rc;
  rc.Store = &store;
  rc.Task = task;
  rc.RunID = ws.run.ID;
  rc.MaxAttempts = cfg.MaxAttempts;
  rc.RepoPath = task.RepoPath;
  rc.DefaultBranch = ws.defaultBranch;
  rc.Workspace = ws.path;
  rc.Branch = ws.branch;
  rc.PriorSessionID = priorSession;
  rc.AgentMode = AgentMode();
  rc.Roots = WorkspaceRoots::Of(cfg);
  rc.Start = ws.start;
  if (ws.lock) rc.Lock = std::make_shared<git::WorkspaceLock>(std::move(*ws.lock));
  rc.Logger = logger;
  rc.OnMutation = params.OnRunMutation;
  rc.End = std::move(end);
  return rc;
}

int64_t budgetUSD(const config::Config& cfg) {
  auto it = cfg.SizeEstimates.find(std::string(domain::kSizeMedium));
  if (it != cfg.SizeEstimates.end() && it->second.BudgetUSD > 0) return it->second.BudgetUSD;
  return kFallbackBudgetUSD;
}

}  // namespace

}  // namespace quorlane::runner
