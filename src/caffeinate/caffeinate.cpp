#include "caffeinate/caffeinate.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <future>
#include <system_error>
#include <thread>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/time.hpp"

#ifndef QUORLANE_CAFFEINATE_DEFAULT_PATH
#define QUORLANE_CAFFEINATE_DEFAULT_PATH "/usr/bin/caffeinate"
#endif

namespace quorlane::caffeinate {

struct Manager::Child {
  uint64_t gen = 0;
  pid_t pid = 0;
  base::CancelSource stop;         // kills the process's group at once
  std::shared_future<void> ended;  // ready once the process is reaped
};

struct Manager::Waiter {
  std::atomic<bool> done{false};  // set after the thread's last touch of the manager
  std::jthread thread;
};

namespace {

std::string toolPath() {
  const char* env = std::getenv(std::string(kToolPathEnv).c_str());
  if (env != nullptr && *env != '\0') return env;
  return QUORLANE_CAFFEINATE_DEFAULT_PATH;
}

// RFC 3339 in the local zone (TZ counts), whole seconds.
std::string localStamp(base::Clock::time_point t) {
  return base::FormatRFC3339Nano(base::LocalTime(std::chrono::floor<std::chrono::seconds>(t)));
}

}  // namespace

base::json::Value ToJson(const Status& s) {
  base::json::Value o = base::json::Value::object();
  o["active"] = s.Active;
  o["mode"] = s.Mode;
  base::json::PutOmitEmpty(o, "started_at", s.StartedAt);
  base::json::PutOmitEmpty(o, "pid", s.PID);
  o["reason"] = s.Reason;
  base::json::PutOmitEmpty(o, "uptime", s.Uptime);
  o["manual"] = s.Manual;
  return o;
}

Manager::Manager(std::shared_ptr<log::Logger> logger, const base::WallClock& clock)
    : logger_(logger ? std::move(logger) : log::New("", false, clock)),
      clock_(&clock),
      tool_(toolPath()),
      available_(base::IsExecutableFile(tool_)) {
  if (!available_) logger_->Infof("keep-awake unavailable: {} not found", tool_);
}

Manager::~Manager() {
  Shutdown();
  std::vector<std::unique_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(mu_);
    waiters.swap(waiters_);
  }
  waiters.clear();  // joins; the last waiters may still need mu_
}

void Manager::SetAutomatic(int64_t running) {
  std::lock_guard lock(mu_);
  if (running > 0 && !cmd_) {
    (void)spawn(kReasonTasks, false);
  } else if (running == 0 && cmd_ && !manual_) {
    kill();
  }
}

bool Manager::Toggle() {
  std::lock_guard lock(mu_);
  if (cmd_) {
    kill();
    return false;
  }
  return spawn(kReasonManual, true);
}

Status Manager::Status() const {
  std::lock_guard lock(mu_);
  if (!cmd_) {
    return {.Active = false,
            .Mode = std::string(kModeOff),
            .Reason = std::string(kReasonIdle),
            .Manual = false};
  }
  return {.Active = true,
          .Mode = std::string(kModeActive),
          .StartedAt = localStamp(startedAt_),
          .PID = cmd_->pid,
          .Reason = reason_,
          .Uptime = internal::formatUptime(clock_->Now() - startedAt_),
          .Manual = manual_};
}

void Manager::Shutdown() {
  std::lock_guard lock(mu_);
  kill();
}

// Under mu_. The waiter needs no lock until the process has ended, so waiting
// here for it to start cannot deadlock.
bool Manager::spawn(std::string_view reason, bool manual) {
  if (!available_) return false;
  joinFinishedWaiters();

  auto child = std::make_unique<Child>();
  child->gen = ++lastGen_;
  std::promise<pid_t> started;  // 0: the start failed
  std::future<pid_t> startedPid = started.get_future();
  std::promise<void> ended;
  child->ended = ended.get_future().share();

  auto waiter = std::make_unique<Waiter>();
  auto body = [this, gen = child->gen, cancel = child->stop.Token(), tool = tool_,
               done = &waiter->done, started = std::move(started),
               ended = std::move(ended)]() mutable {
    base::Command cmd{.argv = {tool, "-di"}};
    base::StreamOptions opts;
    opts.kill.grace = std::chrono::milliseconds{0};
    opts.on_start = [&started](pid_t pid) { started.set_value(pid); };
    auto exit = base::StreamProcess(cmd, opts, cancel);
    if (!exit) {
      started.set_value(0);  // nothing ran, so nothing to report: the manager stays off
    } else {
      ended.set_value();
      waited(gen);
    }
    done->store(true);
  };
  try {
    waiter->thread = std::jthread(std::move(body));
  } catch (const std::system_error&) {
    return false;  // no thread, no process: a start failure like any other
  }

  const pid_t pid = startedPid.get();
  if (pid == 0) {
    waiter->thread.join();
    return false;
  }
  child->pid = pid;
  cmd_ = std::move(child);
  startedAt_ = clock_->Now();
  reason_ = std::string(reason);
  manual_ = manual;
  waiters_.push_back(std::move(waiter));
  return true;
}

// Under mu_. The process's own waiter then finds the slot empty or holding a
// newer process, and leaves it alone.
void Manager::kill() {
  if (!cmd_) return;
  (void)cmd_->stop.Cancel(base::MakeError("keep-awake stopped", base::ErrorKind::Cancelled));
  cmd_->ended.wait();
  cmd_.reset();
  manual_ = false;
  reason_.clear();
}

// On the waiter's thread, once its process has ended by itself or was killed.
void Manager::waited(uint64_t gen) {
  std::lock_guard lock(mu_);
  if (cmd_ && cmd_->gen == gen) cmd_.reset();
}

// Under mu_. A waiter marked done no longer needs mu_, so joining it here is
// safe.
void Manager::joinFinishedWaiters() {
  std::erase_if(waiters_, [](const std::unique_ptr<Waiter>& w) { return w->done.load(); });
}

namespace internal {

std::string formatUptime(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d < nanoseconds::zero()) d = nanoseconds::zero();
  const auto h = duration_cast<hours>(d).count();
  const auto m = duration_cast<minutes>(d).count() % 60;
  const auto s = duration_cast<seconds>(d).count() % 60;
  if (h > 0) return fmt::format("{}h {}m", h, m);
  if (m > 0) return fmt::format("{}m {}s", m, s);
  return fmt::format("{}s", s);
}

}  // namespace internal

}  // namespace quorlane::caffeinate
