// The reconciliation: active runs in the store that no worker of this
// daemon holds are settled, their orphaned agents ended.

#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <thread>

#include "base/paths.hpp"
#include "base/process.hpp"
#include "scheduler/internal.hpp"
#include "scheduler/scheduler.hpp"

namespace quorlane::scheduler {

namespace {

using Steady = std::chrono::steady_clock;

bool processAlive(pid_t pid) {
  return pid > 0 && ::kill(pid, 0) == 0;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

void Scheduler::reconcile() {
  std::vector<int64_t> changed;
  {
    // Held across the reads, ps and the writes: no launch slips in between
    // the in-flight check and the task's new status, and no run a worker
    // ended after the read is taken for a lost one.
    std::unique_lock lk(mu_);
    auto runs =
        st_.RunsByStatus({std::string(domain::kRunStarting), std::string(domain::kRunRunning),
                          std::string(domain::kRunResuming)});
    if (!runs) {
      lk.unlock();
      reconcileFailure_.Failed(fmt::format("reconcile: list runs: {}", runs.error().message));
      return;
    }
    bool letGo = false;  // the lock was let go: a worker may have ended a run read as active
    for (const domain::Run& listed : *runs) {
      if (inflight_.contains(listed.TaskID)) continue;
      domain::Run run = listed;
      if (letGo) {
        auto now = st_.GetRun(listed.ID);
        if (now) run = std::move(*now);
        if (now && run.Status != domain::kRunStarting && run.Status != domain::kRunRunning &&
            run.Status != domain::kRunResuming)
          continue;
      }
      const std::string errText = settleLostRun(run, lk, letGo);
      log::BestEffort(
          logger_,
          st_.FinishRun(run.ID, domain::kRunErrored, run.CostUSD, run.NumTurns, "", errText, ""),
          "reconcile: run {} (task {}): failed to mark errored", run.ID, run.TaskID);
      changed.push_back(run.TaskID);
      // A launch made while the orphan was dying owns the task's status now.
      if (inflight_.contains(run.TaskID)) continue;
      const std::string next = scheduling::TaskStatusAfterInterruption(!run.SessionID.empty());
      log::BestEffort(logger_, st_.SetTaskStatus(run.TaskID, next),
                      "reconcile: run {} (task {}): failed to set task status {}", run.ID,
                      run.TaskID, next);
    }
    settleStrandedTasks(changed);
  }
  reconcileFailure_.Succeeded();
  for (int64_t id : changed) broadcast(kEventRunUpdate, id);
}

void Scheduler::settleStrandedTasks(std::vector<int64_t>& changed) {
  // A task whose run ended without its status written (a store that refused
  // it, a daemon that stopped first) would stay "running" with nothing to
  // move it: every route that changes a task refuses a running one.
  auto tasks = st_.TasksByStatus(domain::kTaskRunning);
  if (!tasks) {
    strandedFailure_.Failed(
        fmt::format("reconcile: list running tasks: {}", tasks.error().message));
    return;
  }
  bool failed = false;
  for (const domain::Task& task : *tasks) {
    if (inflight_.contains(task.ID)) continue;
    auto latest = st_.LatestRunForTask(task.ID);
    const bool session = latest && *latest && !(*latest)->SessionID.empty();
    const std::string_view next = session ? domain::kTaskResumable : domain::kTaskQueued;
    base::Status st =
        latest ? st_.SetTaskStatus(task.ID, next) : base::Status(base::Fail(latest.error()));
    if (!st) {
      failed = true;
      // One failure for every such task: they meet the same store.
      strandedFailure_.Failed(st.error().message,
                              fmt::format("reconcile: task {} is running with no run in flight: {}",
                                          task.ID, st.error().message));
      continue;
    }
    logger_->Infof("reconcile: task {} was running with no run in flight, now {}", task.ID, next);
    changed.push_back(task.ID);
  }
  if (!failed) strandedFailure_.Succeeded();
}

std::string Scheduler::settleLostRun(const domain::Run& run, std::unique_lock<std::mutex>& lk,
                                     bool& letGo) {
  const pid_t pid = static_cast<pid_t>(run.PID);
  if (processAlive(pid) && processIsClaude(pid, run)) {
    logger_->Warnf("reconcile: run {} (task {}) has orphaned claude pid {} \u2014 killing", run.ID,
                   run.TaskID, pid);
    letGo = true;
    lk.unlock();
    killOrphan(pid);
    lk.lock();
    return "orphaned claude from previous daemon killed; will resume";
  }
  if (processAlive(pid)) {
    logger_->Warnf(
        "reconcile: run {} (task {}) pid {} is alive but not claude (recycled pid), marking "
        "errored",
        run.ID, run.TaskID, pid);
    return "daemon lost track (pid recycled)";
  }
  logger_->Infof("reconcile: run {} (task {}) is dead, marking recoverable", run.ID, run.TaskID);
  return "process died";
}

bool Scheduler::processIsClaude(pid_t pid, const domain::Run& run) {
  if (opts_.ProcessIsClaude) return opts_.ProcessIsClaude(pid, run);
  return DefaultProcessIsClaude(pid, run.TaskID, run.ID, cfg_.DataDir);
}

bool DefaultProcessIsClaude(pid_t pid, int64_t taskID, int64_t runID, const std::string& dataDir) {
  base::Command cmd{{"ps", "-o", "command=", "-p", std::to_string(pid)}};
  cmd.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kPsTimeout);
  auto r = base::RunProcess(cmd);
  if (!r || !r->Success()) return false;
  const std::string command = lower(r->stdout_data);
  if (command.find("claude") == std::string::npos) return false;
  // A run whose MCP file was written names it on the agent's command line;
  // without the file there is nothing more to tell them apart by.
  const std::string file = fmt::format("task-{}-run-{}.json", taskID, runID);
  if (dataDir.empty() || !base::PathExists(base::JoinPath(dataDir, "mcp", file))) return true;
  return command.find(file) != std::string::npos;
}

void Scheduler::killOrphan(pid_t pid) {
  const pid_t pgid = ::getpgid(pid);
  // Never our own group: that would end the daemon with it.
  const bool group = pgid > 0 && pgid != ::getpgrp();
  auto send = [&](int sig) {
    if (group)
      (void)base::SignalGroup(pgid, sig);
    else
      ::kill(pid, sig);
  };
  send(SIGTERM);
  const auto deadline = Steady::now() + kOrphanGrace;
  while (Steady::now() < deadline) {
    std::this_thread::sleep_for(kOrphanPoll);
    if (!processAlive(pid)) return;
  }
  send(SIGKILL);
}

}  // namespace quorlane::scheduler
