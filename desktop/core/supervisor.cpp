/*
 * Starts the daemon as the shell's child and watches it until stopped or until a start fails for
 * good. SuperviseSidecar finds the executable once and calls TryStartSidecar, at first and after a
 * loss; an attempt runs ReclaimSidecarSlot, StartSidecar and WaitForHealthy in that order. The
 * child's handle and the log offset where its output begins sit together in SidecarSlot and are
 * touched here under slot.mu. The starting side frees that lock for health requests and pauses,
 * while stopChild keeps it until the child is gone. Causes of failure reach window and tray
 * through reportDown.
 */
#include "core/supervisor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "core/daemon_down.hpp"

namespace quorlane::desktop {
namespace {

using namespace std::chrono_literals;

// The final error line of TryStartSidecar spells this number out, so change both together.
constexpr int kAttempts = 5;
// 15 looks 200 ms apart give a stale daemon about 3 s to end before SIGKILL.
constexpr int kTermChecks = 15;
constexpr auto kTermCheckPause = 200ms;
constexpr auto kKillPause = 300ms;
constexpr int kPortChecks = 25;
constexpr auto kPortCheckPause = 200ms;
// When connections are refused at once, 60 polls last about 30 s, the sum of the pauses. When each
// request runs into its 2 s timeout, they last up to 150 s.
constexpr int kHealthRequests = 60;
constexpr auto kHealthPause = 500ms;
constexpr auto kHealthTimeout = 2s;
constexpr auto kWatchdogPeriod = 5s;
// Quit and exit give the daemon this long to shut down on SIGTERM.
constexpr int kStopChecks = 100;
constexpr auto kStopCheckPause = 100ms;

constexpr std::string_view kMissing = "Quorlane's daemon binary is missing from the app bundle.";

std::string healthUrl(uint16_t port) {
  return fmt::format("http://127.0.0.1:{}/health", port);
}

bool is2xx(int status) {
  return status >= 200 && status < 300;
}

std::string pidList(const std::vector<uint32_t>& pids) {
  return fmt::format("[{}]", fmt::join(pids, ", "));
}

bool contains(const std::vector<uint32_t>& pids, uint32_t pid) {
  return std::find(pids.begin(), pids.end(), pid) != pids.end();
}

// The error's own text, without the "start <program>" that the line names.
std::string spawnCause(const base::Error& e) {
  // StartSidecar puts "failed to spawn <path>" in front of this text, so the full message would
  // name the program twice.
  if (const auto* f = e.As<base::StartFailure>()) return f->cause.message;
  return e.message;
}

// Before a retry the never-healthy child is not given a chance to shut down.
void killSpawnedChild(SidecarSlot& slot, Log& log) {
  // SIGKILL cannot be caught, so the wait under the lock is short. Reaping here also means that
  // the ReclaimSidecarSlot that follows finds no child of ours, only a lock file's daemon.
  std::lock_guard lock(slot.mu);
  if (!slot.child) return;
  log.Info(fmt::format("[sidecar] killing our own child pid={} before retry", slot.child->Pid()));
  (void)slot.child->Signal(SIGKILL);
  (void)slot.child->Wait();
  slot.child.reset();
}

// How our child ended and where its output begins; none while it runs, or
// when there is none or it cannot be told.
struct Ended {
  std::string how;
  // Copied together with how under one lock, so both belong to the same child. It is -1 when the
  // log file could not be opened.
  int64_t outputFrom;
};

// Leaves the handle in the slot: diagnose asks the same child again once the wait is over.
std::optional<Ended> endedChild(SidecarSlot& slot) {
  std::lock_guard lock(slot.mu);
  if (!slot.child) return std::nullopt;
  auto how = slot.child->TryWait();
  // Two layers: no result means the check failed, an empty one means the child still runs.
  if (!how || !*how) return std::nullopt;
  return Ended{**how, slot.outputFrom};
}

std::string endCause(SupervisorContext& cx, const Ended& e) {
  // Works on the copy in Ended, so the log file is read without holding the slot's lock. Starting
  // at outputFrom keeps earlier children's output out of the cause.
  return EndCause(e.how, ReadOutputSince(SidecarLogPath(cx.env), e.outputFrom));
}

void reportDown(SupervisorContext& cx, std::string cause, bool gaveUp) {
  ReportDaemonDown(cx.ui, cx.tray, DaemonDown{std::move(cause), SidecarLogPath(cx.env), gaveUp});
}

// Logs why the attempt's child is not healthy; the cause for the window.
std::string diagnose(SupervisorContext& cx, SidecarSlot& slot, uint16_t port) {
  // Filled under the lock and used after it, so that reading the log does not hold up others who
  // want the slot.
  std::optional<Ended> ended;
  std::string cause;
  {
    std::lock_guard lock(slot.mu);
    // The slot can have been emptied by a stop since the spawn; the cause is then empty.
    if (!slot.child) return {};
    auto how = slot.child->TryWait();
    if (!how) {
      cx.log.Error("[sidecar] could not check process: " + how.error().message);
      cause = "could not check the daemon: " + how.error().message;
    } else if (*how) {
      cx.log.Error("[sidecar] process exited with " + **how);
      ended = Ended{**how, slot.outputFrom};
    } else {
      cx.log.Error("[sidecar] process still running but not healthy");
      cause = "the daemon runs but does not answer " + healthUrl(port);
    }
  }
  return ended ? endCause(cx, *ended) : cause;
}

// The lock is held through the whole shutdown, so anyone else who needs the slot, HealthStatusJson
// included, may wait about 10 s.
void stopChild(SidecarSlot& slot, Log& log, Sleeper& sleeper, std::string_view line) {
  std::lock_guard lock(slot.mu);
  if (!slot.child) return;
  log.Info(line);
  ChildHandle& child = *slot.child;
  (void)child.Signal(SIGTERM);
  bool ended = false;
  for (int i = 0; i < kStopChecks && !ended; ++i) {
    auto how = child.TryWait();
    if (!how) break;  // cannot tell: make sure
    ended = how->has_value();
    // The empty stop token means that a stop request cannot cut this pause short.
    if (!ended) sleeper.Sleep(kStopCheckPause, {});
  }
  // Skipped when TryWait has already seen the end. Otherwise Wait returns only once the killed
  // child is reaped, so no zombie stays behind.
  if (!ended) {
    (void)child.Signal(SIGKILL);
    (void)child.Wait();
  }
  slot.child.reset();
}

}  // namespace

std::string StatusText(int status) {
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // Only log lines use the text here, so a code missing from the table costs no more than its
  // phrase: 299 gives "299".
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return fmt::format("{} {}", code, phrase);
  return std::to_string(status);
}

// No answer and an answer outside 2xx both give false. The call can block for the 2 s timeout, so
// it is made without the slot's lock.
bool IsHealthy(DaemonHttp& http, uint16_t port) {
  auto r = http.Get(healthUrl(port), kHealthTimeout);
  return r && is2xx(r->status);
}

void SidecarFailed(Ui& ui, const std::string& message) {
  if (ui.HasMainWindow()) {
    // The JSON text goes into the script as a literal, with quotes and backslashes in the message
    // escaped. The replace handler matters for paths that are not valid UTF-8, on which dump would
    // otherwise throw.
    const std::string detail = nlohmann::json{{"message", message}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)ui.RunScript(
        "window.dispatchEvent(new CustomEvent('quorlane-sidecar-failed', { detail: " + detail +
        " }));");
    ui.ShowMainWindow(false);
  }
  // Sent with or without a window, so the failure is told even when there is no page to show it.
  ui.Notify("Quorlane failed to start", message);
}

void NotifyFrontendReady(Ui& ui, Log& log) {
  // Called after a restart by the watchdog too, so one page can receive quorlane-ready several
  // times.
  if (!ui.HasMainWindow()) return;
  log.Info("[nav] notifying frontend that sidecar is ready");
  if (!ui.RunScript("window.dispatchEvent(new CustomEvent('quorlane-ready'));"))
    log.Error("[nav] failed to notify frontend: the page did not take the script");
}

void TerminatePids(SupervisorContext& cx, const std::vector<uint32_t>& pids, std::stop_token stop) {
  // Signals go out to the whole list before any waiting, so the pids share one grace period: three
  // stubborn ones cost 3 s, not 9.
  for (uint32_t pid : pids) {
    cx.log.Info(fmt::format("[sidecar] SIGTERM pid={}", pid));
    cx.sys.SignalPid(pid, SIGTERM);
  }
  for (int i = 0; i < kTermChecks; ++i) {
    // An ended child that is not yet reaped counts as gone, so our own child does not hold this
    // up. An empty list returns at once.
    if (std::none_of(pids.begin(), pids.end(), [&](uint32_t p) { return cx.sys.PidAlive(p); }))
      return;
    // A stop during the wait returns before any SIGKILL, so a caller cannot take the pids for
    // ended.
    if (!cx.sleeper.Sleep(kTermCheckPause, stop)) return;
  }
  for (uint32_t pid : pids) {
    if (!cx.sys.PidAlive(pid)) continue;
    cx.log.Warn(fmt::format("[sidecar] pid={} ignored SIGTERM, sending SIGKILL", pid));
    cx.sys.SignalPid(pid, SIGKILL);
  }
  // Gives the kernel a moment to end the killed processes before the caller looks at the port.
  cx.sleeper.Sleep(kKillPause, stop);
}

void ReclaimSidecarSlot(SupervisorContext& cx, SidecarSlot& slot, uint16_t port,
                        std::stop_token stop) {
  // Only what is ours to stop: the child we started and this folder's daemon.
  std::vector<uint32_t> pids;
  // Only the pid is kept, so the lock is free during the seconds TerminatePids may take.
  std::optional<uint32_t> ownChild;
  {
    std::lock_guard lock(slot.mu);
    if (slot.child) ownChild = slot.child->Pid();
  }
  if (ownChild) pids.push_back(*ownChild);
  // The lock file may name our own child; the check keeps it from being listed twice.
  if (auto holder = cx.sys.LockfilePid(DataDir(cx.env)); holder && !contains(pids, *holder))
    pids.push_back(*holder);
  for (uint32_t pid : cx.sys.PidsOnPort(port)) {
    if (contains(pids, pid)) continue;
    cx.log.Info(fmt::format(
        "[sidecar] port {} is held by pid {} ({}), which this shell did not start; leaving it "
        "running",
        port, pid, cx.sys.Describe(pid)));
  }
  // Returns without waiting for the port: whoever still holds it was left running, so waiting
  // would not free it.
  if (pids.empty()) {
    cx.log.Info("[sidecar] no existing daemon to stop");
    return;
  }
  cx.log.Info("[sidecar] stopping existing daemon(s): " + pidList(pids));
  TerminatePids(cx, pids, stop);
  if (ownChild) {
    // Signalled by pid, it is still ours to reap.
    std::lock_guard lock(slot.mu);
    // The slot was unlocked meanwhile, so the child may have been removed; the pid tells whether
    // it is the one we signalled. SIGKILL is sent again because a stop can end TerminatePids
    // early, and Wait would then block on a live child.
    if (slot.child && slot.child->Pid() == *ownChild) {
      (void)slot.child->Signal(SIGKILL);
      (void)slot.child->Wait();
      slot.child.reset();
    }
  }
  for (int i = 0; i < kPortChecks; ++i) {
    // Both questions are needed: a listener whose pid cannot be found may still answer /health,
    // and one that does not answer may still hold the port. If another program keeps it, the
    // checks run out after about 5 s and the start goes ahead.
    if (cx.sys.PidsOnPort(port).empty() && !IsHealthy(cx.http, port)) return;
    if (i == 0) cx.log.Info(fmt::format("[sidecar] waiting for port {} to free up", port));
    if (!cx.sleeper.Sleep(kPortCheckPause, stop)) return;
  }
  cx.log.Warn(fmt::format("[sidecar] port {} still occupied after kill — starting anyway", port));
}

base::Status StartSidecar(SupervisorContext& cx, const std::string& path, SidecarSlot& slot,
                          uint16_t port) {
  const std::string searchPath = EnrichedPath(cx.env, SystemDefaultPath());
  cx.log.Info(fmt::format("[sidecar] starting: {} serve (port={})", path, port));
  cx.log.Info("[sidecar] PATH=" + searchPath);
  const std::string dataDir = DataDir(cx.env);
  // A failure here is not checked; it shows up below as a log file that cannot be opened, and the
  // start goes on without one.
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  const std::string logFile = SidecarLogPath(cx.env);
  cx.log.Info("[sidecar] sidecar logs -> " + logFile);

  base::Command cmd{{path, "serve"}};
  cmd.env = cx.sys.Environment();
  // Replaced, not appended: the child's getenv would see the first copy only.
  base::SetEnv(*cmd.env, "QUORLANE_PORT", std::to_string(port));
  base::SetEnv(*cmd.env, "PATH", searchPath);

  base::Fd out(::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!out.Open()) {
    // Kept before the formatting and logging calls, which may change errno.
    const int err = errno;
    cx.log.Warn(fmt::format("[sidecar] could not open log file {}: {}", logFile,
                            base::ErrnoDescription(err)));
  }

  // Appended to: what this child writes begins at the present end.
  const int64_t outputFrom = out.Open() ? int64_t(::lseek(out.Get(), 0, SEEK_END)) : -1;
  // The offset has to be measured before this, since the child may write as soon as it runs. Our
  // own descriptor closes on return.
  auto child = cx.sys.Spawn(cmd, out.Get());
  if (!child) {
    const std::string why = fmt::format("failed to spawn {}: {}", path, spawnCause(child.error()));
    cx.log.Error("[sidecar] " + why);
    return base::Fail(why);
  }
  cx.log.Info(fmt::format("[sidecar] spawned pid={}", (*child)->Pid()));
  std::lock_guard lock(slot.mu);
  // Handle and offset change under one lock, so a reader cannot pair the new child with the old
  // child's output.
  slot.child = std::move(*child);  // an older handle is let go, its process left alone
  slot.outputFrom = outputFrom;
  return {};
}

bool WaitForHealthy(SupervisorContext& cx, uint16_t port, std::stop_token stop, SidecarSlot* slot) {
  const std::string url = healthUrl(port);
  // The ended child stays in the slot, so without this flag every later poll would report it
  // again.
  bool toldEnd = false;
  cx.log.Info(fmt::format("[sidecar] polling {} for health", url));
  for (int i = 0; i < kHealthRequests; ++i) {
    auto r = cx.http.Get(url, kHealthTimeout);
    if (r && is2xx(r->status)) {
      // Counts the pauses only: success at poll 6 logs 3000ms however long the requests took. The
      // 500 is kHealthPause written out.
      cx.log.Info(fmt::format("[sidecar] healthy after {}ms", i * 500));
      return true;
    }
    // An answer outside 2xx is logged at each poll, but silence only at polls 0, 5, 10 and so on,
    // at most 12 lines in a full wait.
    if (r)
      cx.log.Info(fmt::format("[sidecar] health poll {}: status={}", i, StatusText(r->status)));
    else if (i % 5 == 0)
      cx.log.Info(fmt::format("[sidecar] health poll {}: {}", i, r.error().message));
    if (slot && !toldEnd) {
      if (auto ended = endedChild(*slot)) {
        toldEnd = true;
        reportDown(cx, endCause(cx, *ended), false);
      }
    }
    // A stop returns the same false as running out of polls, so TryStartSidecar looks at the token
    // to tell them apart.
    if (!cx.sleeper.Sleep(kHealthPause, stop)) return false;
  }
  return false;
}

bool TryStartSidecar(SupervisorContext& cx, const std::string& path, SidecarSlot& slot,
                     uint16_t port, std::stop_token stop) {
  std::string cause;
  for (int n = 1; n <= kAttempts; ++n) {
    if (n >= 2) {
      cx.log.Warn(fmt::format("[sidecar] start attempt {} of {}", n, kAttempts));
      // Done before the pause, so the failed child does not keep the port meanwhile. The pauses
      // grow with n: 1 s, 1.5 s, 2 s and 2.5 s before attempts 2 to 5.
      killSpawnedChild(slot, cx.log);
      if (!cx.sleeper.Sleep(n * 500ms, stop)) return false;
    }
    // Runs on the first attempt too, so a daemon of this folder left from earlier is replaced even
    // if it is healthy.
    ReclaimSidecarSlot(cx, slot, port, stop);
    // ReclaimSidecarSlot does not say whether it was cut short; without this look a child would be
    // started after a stop request.
    if (stop.stop_requested()) return false;
    auto started = StartSidecar(cx, path, slot, port);
    if (started && WaitForHealthy(cx, port, stop, &slot)) {
      // An empty report clears what earlier attempts told the window and tray.
      ReportDaemonDown(cx.ui, cx.tray, std::nullopt);
      NotifyFrontendReady(cx.ui, cx.log);
      return true;
    }
    if (stop.stop_requested()) return false;
    cause = started ? diagnose(cx, slot, port) : started.error().message;
    // The last attempt is left to the report below, which carries the same cause but marks it as
    // final.
    if (n < kAttempts) reportDown(cx, cause, false);
  }
  const std::string logFile = SidecarLogPath(cx.env);
  cx.log.Error("[sidecar] gave up after 5 attempts — check logs at " + logFile);
  reportDown(cx, cause, true);
  SidecarFailed(cx.ui, "Quorlane could not start its background daemon. See " + logFile + ".");
  return false;
}

void SuperviseSidecar(SupervisorContext& cx, SidecarSlot& slot, uint16_t port,
                      const std::function<void()>& startTrayPoller, std::stop_token stop) {
  // Looked up once; restarts reuse this path. The search takes the shell's own PATH, while the
  // enriched one goes to the child.
  auto path = FindSidecarBinary(cx.resourceDir, cx.buildTreeDaemon, cx.env("PATH").value_or(""),
                                cx.sys, cx.log);
  if (!path) {
    cx.log.Error(
        "[sidecar] quorlane binary not found — build it with `make build` in the repository root");
    // The log path is empty because no child ran that could have written one.
    ReportDaemonDown(cx.ui, cx.tray, DaemonDown{std::string(kMissing), "", true});
    SidecarFailed(cx.ui, std::string(kMissing));
    return;
  }
  if (!TryStartSidecar(cx, *path, slot, port, stop)) return;
  // Outside the loop, so a restart does not start a second poller.
  if (startTrayPoller) startTrayPoller();

  for (;;) {
    if (!cx.sleeper.Sleep(kWatchdogPeriod, stop)) return;
    std::optional<Ended> ended;
    {
      std::lock_guard lock(slot.mu);
      if (slot.child) {
        auto how = slot.child->TryWait();
        // When the check fails the handle stays in the slot, and /health decides whether to
        // restart.
        if (!how) {
          cx.log.Warn("[watchdog] could not check sidecar: " + how.error().message);
        } else if (!*how) {
          continue;  // our child runs: nothing to look at
        } else {
          cx.log.Warn("[watchdog] sidecar exited with " + **how);
          ended = Ended{**how, slot.outputFrom};
          // TryWait has seen the end, so the handle can go; the copy in ended keeps what the
          // report needs.
          slot.child.reset();
        }
      }
    }
    // Another daemon may be serving the port by now, and that is good enough. The slot then stays
    // empty and the next round asks /health again.
    if (IsHealthy(cx.http, port)) continue;
    cx.log.Warn("[watchdog] sidecar is down, restarting");
    reportDown(cx, ended ? endCause(cx, *ended) : "the daemon does not answer " + healthUrl(port),
               false);
    // A restart gets five fresh attempts. If they fail, supervision ends for good.
    if (!TryStartSidecar(cx, *path, slot, port, stop)) return;
  }
}

void KillSidecar(SidecarSlot& slot, Log& log, Sleeper& sleeper) {
  stopChild(slot, log, sleeper, "[sidecar] killing child");
}

void KillSidecarOnExit(SidecarSlot& slot, Log& log, Sleeper& sleeper) {
  stopChild(slot, log, sleeper, "[sidecar] killing on app exit");
}

// An ended child still counts as running until its handle leaves the slot, which can take until
// the watchdog's next look. The doubled braces are fmt's way of writing single ones.
std::string HealthStatusJson(SidecarSlot& slot, uint16_t port) {
  std::lock_guard lock(slot.mu);
  return fmt::format(R"({{"running":{},"port":{}}})", slot.child != nullptr, port);
}

}  // namespace quorlane::desktop
