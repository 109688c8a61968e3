// The launches and what else the plan asks of runs: a launch by hand, a
// worker per run from its start to its end, the suspensions, the failures
// with their worktree clean-up, and the end of every run at shutdown.

#include <fmt/format.h>

#include <exception>
#include <system_error>
#include <thread>

#include "base/detach.hpp"
#include "base/paths.hpp"
#include "scheduler/internal.hpp"
#include "scheduler/scheduler.hpp"

namespace quorlane::scheduler {

namespace {

base::Error cancelledPlain() {
  return base::MakeError("cancelled", base::ErrorKind::Cancelled);
}

}  // namespace

// Everything one worker needs, owned by the worker.
struct Scheduler::Job {
  int64_t taskID = 0;
  base::CancelSource source;
  base::CancelToken parent;
  runner::RunFunc run;
  config::Config cfg;
  domain::Task task;
  std::optional<domain::Run> resume;
  runner::Params params;
  int64_t runBefore = 0;  // the task's newest run when it was launched
};

base::Status Scheduler::RunNow(int64_t taskID) {
  auto task = st_.GetTask(taskID);
  if (!task) return base::Wrap("task not found", task.error());
  if (task->Status != domain::kTaskQueued && task->Status != domain::kTaskResumable)
    return base::Fail(fmt::format("task status is {}, must be queued or resumable", task->Status),
                      base::ErrorKind::Conflict);
  if (!Config().DryRun && !base::LookPath("claude")) return base::Fail("claude binary not found");
  if (IsInflight(taskID))
    return base::Fail(fmt::format("task {} is already running", taskID), base::ErrorKind::Conflict);

  PlanResult pr = Plan({taskID});
  const auto d = pr.plan.For(taskID);
  const auto notLaunchable = [&] {
    return base::Fail(fmt::format("task {} is not launchable", taskID), base::ErrorKind::Conflict);
  };
  if (!d) return notLaunchable();
  if (d->Action == scheduling::kActionFail)
    return base::Fail(fmt::format("task {} {}", taskID, d->Reason.Text.str()),
                      base::ErrorKind::Conflict);
  if (d->Action != scheduling::kActionLaunch)
    return base::Fail(fmt::format("task {} cannot launch: {}", taskID, d->Reason.Text.str()),
                      base::ErrorKind::Conflict);
  auto c = pr.Find(taskID);
  if (!c) return notLaunchable();
  // A parent of its own: the request ending must not end the run.
  launch(base::CancelToken(), *d, *c);
  return {};
}

bool Scheduler::IsInflight(int64_t taskID) {
  std::lock_guard lk(mu_);
  return inflight_.contains(taskID);
}

bool Scheduler::CancelTask(int64_t taskID) {
  std::optional<base::CancelSource> source;
  {
    std::lock_guard lk(mu_);
    if (auto it = inflight_.find(taskID); it != inflight_.end()) source = it->second;
  }
  if (!source) return false;
  source->Cancel(runner::MakeCancelledByUser());
  return true;
}

void Scheduler::launch(const base::CancelToken& parent, const scheduling::Decision& d,
                       const Candidate& c) {
  auto job = std::make_unique<Job>();
  {
    std::lock_guard lk(mu_);
    if (inflight_.contains(c.task.ID)) return;
    inflight_.emplace(c.task.ID, job->source);
    ++workers_;
    job->cfg = cfg_;
    job->params.WindowID = internal::WindowID(lastSnap_.get());
  }
  job->taskID = c.task.ID;
  job->parent = parent;
  job->run = opts_.LaunchFunc ? opts_.LaunchFunc : runner::RunFunc(runner::Run);
  job->task = c.task;
  job->resume = c.resume;
  job->params.Timeout = d.Timeout;
  job->params.Stopping = stopping_.Token();
  job->params.OnRunMutation = [this](int64_t taskID) {
    broadcast(kEventRunUpdate, taskID);
    RequestRefresh();
  };
  logger_->Infof("launching task {} ({}), timeout={}, resume={} \u2014 {}", c.task.ID, c.task.Title,
                 base::FormatDuration(d.Timeout), c.resume.has_value(), d.Reason.Text.str());
  // A thread of its own rather than base::Detach: the worker is counted and
  // waited for, and a run must never take over the loop's thread.
  try {
    std::thread([this, job = std::move(job)]() mutable { runJob(std::move(job)); }).detach();
  } catch (const std::system_error& e) {
    // The lambda never ran; the job went with it.
    logger_->Errorf("task {}: start worker: {}", c.task.ID, e.what());
    std::lock_guard lk(mu_);
    inflight_.erase(c.task.ID);
    --workers_;
    workersDone_.notify_all();
  }
}

void Scheduler::runJob(std::unique_ptr<Job> job) {
  const int64_t taskID = job->taskID;
  base::CancelSource source = job->source;
  bool sayNext = false;
  {
    // The loop's stop reaches the run as a plain cancellation.
    base::CancelCallback chain(job->parent,
                               [source]() mutable { source.Cancel(cancelledPlain()); });
    const base::Status st = runTask(*job);
    if (!st && st.error().Is(base::ErrorKind::Cancelled) && source.Token().Cancelled()) {
      // Stopped as asked (the user's cancel, the daemon's own stop): no error.
      logger_->Infof("task {} stopped: {}", taskID, st.error().message);
    } else if (!st) {
      logger_->Warnf("task {} finished with error: {}", taskID, st.error().message);
    }
    // Before the task leaves the in-flight map, so the next plan sees it.
    sayNext = noteRunEnd(taskID, st, source.Token(), job->runBefore);
  }
  job.reset();
  {
    std::lock_guard lk(mu_);
    inflight_.erase(taskID);
  }
  // Once out of flight: the plan then says what comes next for the task.
  if (sayNext) sayNextLaunch(taskID);
  source.Cancel(cancelledPlain());  // releases the run's token; an earlier cause stays
  broadcast(kEventRunComplete, taskID);
  RequestRefresh();
  std::lock_guard lk(mu_);
  --workers_;
  workersDone_.notify_all();
}

base::Status Scheduler::runTask(Job& job) {
  try {
    // A queued candidate was read without its prompt.
    auto full = st_.GetTask(job.taskID);
    if (!full) return base::Wrap("read task", full.error());
    job.task = std::move(*full);
    if (auto latest = st_.LatestRunForTask(job.taskID); latest && *latest)
      job.runBefore = (*latest)->ID;
    return job.run(job.source.Token(), st_, job.cfg, job.task, job.resume, job.params, logger_);
  } catch (const std::exception& e) {
    // Errors are values; this only keeps the worker's exit path for a run
    // that broke that rule.
    return base::Fail(e.what());
  }
}

void Scheduler::suspend(const scheduling::Decision& d) {
  std::optional<base::CancelSource> source;
  base::Time resetAt;
  {
    std::lock_guard lk(mu_);
    if (auto it = inflight_.find(d.TaskID); it != inflight_.end()) source = it->second;
    if (lastSnap_) resetAt = lastSnap_->FiveHour.ResetsAt;
  }
  // A run already told to stop stays in flight until it has ended, and the
  // plans made meanwhile list it again.
  if (!source || source->Token().Cancelled()) return;
  logger_->Infof("suspending task {}: {}", d.TaskID, d.Reason.Text.str());
  source->Cancel(runner::MakeSuspended(resetAt));
}

void Scheduler::fail(const scheduling::Decision& d, const Candidate& c) {
  logger_->Warnf("task {} ({}): {}, marking failed", d.TaskID, c.task.Title, d.Reason.Text.str());
  log::BestEffort(logger_, st_.SetTaskStatus(d.TaskID, domain::kTaskFailed),
                  "task {}: failed to mark failed", d.TaskID);
  broadcast(kEventRunUpdate, d.TaskID);
  if (!c.resume || c.resume->WorktreePath.empty()) return;
  runner::WorkspaceRoots roots;
  {
    std::lock_guard lk(mu_);
    roots = runner::WorkspaceRoots::Of(cfg_);
  }
  // Nobody waits for it, shutdown neither: it owns copies of everything it
  // touches.
  base::Detach([worktree = c.resume->WorktreePath, repo = c.resume->RepoPath, runID = c.resume->ID,
                branch = c.resume->Branch, roots = std::move(roots), logger = logger_] {
    base::CancelSource limit(std::chrono::steady_clock::now() + kFailCleanupLimit);
    // Only where its run's end could not clean up: one clean-up per run end.
    runner::CheckpointAndRemoveIfCutShort(limit.Token(), worktree, repo, runID,
                                          repo.empty() ? "" : branch, roots, logger);
    limit.Cancel(cancelledPlain());
  });
}

void Scheduler::endRuns() {
  stopping_.Cancel(cancelledPlain());
  std::unique_lock lk(mu_);
  for (auto& [id, source] : inflight_) source.Cancel(cancelledPlain());
  workersDone_.wait(lk, [&] { return workers_ == 0; });
}

}  // namespace quorlane::scheduler
