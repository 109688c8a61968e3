#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stop_token>
#include <string>
#include <thread>

#include "base/detach.hpp"
#include "base/heap.hpp"
#include "base/paths.hpp"
#include "base/process_scope.hpp"
#include "ble/ble.hpp"
#include "caffeinate/caffeinate.hpp"
#include "commands.hpp"
#include "config/config.hpp"
#include "daemon/daemon.hpp"
#include "git/git.hpp"
#include "log/log.hpp"
#include "retention/retention.hpp"
#include "scheduler/scheduler.hpp"
#include "server/server.hpp"
#include "store/store.hpp"
#include "usage/usage.hpp"
#include "whisper/whisper.hpp"

namespace quorlane::cmd {
namespace {

// The stop signals are blocked before any thread starts, so every thread
// inherits the block and only the main thread's sigwait takes them; a second
// signal stays pending, so it cannot end the shutdown sooner. SIGPIPE is
// ignored: a reader of our standard error that goes away must not kill us
// (children still start with default dispositions).
bool takeOverSignals(sigset_t* stop) {
  sigemptyset(stop);
  sigaddset(stop, SIGINT);
  sigaddset(stop, SIGTERM);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction ign = dfl;
  ign.sa_handler = SIG_IGN;
  // A parent may have left the stop signals ignored; blocked and awaited,
  // they must still stop us.
  return ::sigaction(SIGINT, &dfl, nullptr) == 0 && ::sigaction(SIGTERM, &dfl, nullptr) == 0 &&
         ::sigaction(SIGPIPE, &ign, nullptr) == 0 &&
         ::pthread_sigmask(SIG_BLOCK, stop, nullptr) == 0;
}

void waitForStopSignal(const sigset_t& stop) {
  int sig = 0;
  while (::sigwait(&stop, &sig) != 0) {
  }
}

}  // namespace

// Start-up and shutdown follow one fixed order.
int RunServe() {
  base::TuneHeap();
  // Before any thread: every child (git, gh, the agent) inherits the result.
  git::ScrubEnv();
  sigset_t stopSignals;
  if (!takeOverSignals(&stopSignals)) {
    Print(stderr, fmt::format("error: install signal handler: {}\n", base::ErrnoText(errno)));
    return 1;
  }
  // Also before any thread, which inherits its blocked SIGCHLD: what an agent
  // leaves running after leaving its group stays ours to end and to reap.
  const base::Status adopting = base::AdoptOrphans();

  const std::string dataDir = config::DataDir();
  if (auto st = config::EnsureDirs(dataDir); !st) {
    Print(stderr, fmt::format("error: {}\n", st.error().message));
    return 1;
  }

  auto lock = daemon::Acquire(dataDir);
  if (!lock) {
    Print(stderr, fmt::format("error: {}\n", lock.error().message));
    return 1;
  }

  auto logger = log::New(base::JoinPath(dataDir, "logs", "quorlane.log"), true);
  if (!adopting) logger->Warnf("{}", adopting.error().message);

  auto opened = store::Store::Open(base::JoinPath(dataDir, "quorlane.db"));
  if (!opened) {
    Print(stderr, fmt::format("error opening database: {}\n", opened.error().message));
    return 1;
  }
  std::unique_ptr<store::Store> st = std::move(*opened);

  if (auto cleared = st->ClearHumanRequestLive(); !cleared) {
    logger->Errorf("clearing stale live request flags: {}", cleared.error().message);
  } else if (*cleared > 0) {
    logger->Infof("cleared {} stale live request flag(s) left by a previous daemon", *cleared);
  }

  const config::Config cfg = config::Load(st.get());
  usage::Client usageClient(cfg.UsageURL);
  usageClient.SetAccount(cfg.ClaudeConfigDir, cfg.SandboxKeychain, cfg.SandboxKeychainPasswordFile);
  usage::SetLogger(logger);
  scheduler::Scheduler sched(*st, cfg, usageClient, logger);
  caffeinate::Manager keepAwake(logger);
  auto speech = std::make_shared<whisper::Service>(dataDir);

  std::stop_source root;
  // Not waited for: the check looks for uv and the model on disk.
  base::Detach(
      [speech, stop = root.get_token()] { speech->Init(base::CancelToken::FromStopToken(stop)); });

  auto bridge = ble::New(ble::Adapt(*st), static_cast<int>(cfg.Port), logger);
  // Building the server installs the scheduler's broadcast hook, so the
  // loop's broadcasts reach every client from the first tick on.
  server::Server http(*st, sched, &keepAwake, logger, cfg, server::Options{.Speech = speech});
  retention::Pruner pruner(retention::Adapt(*st), dataDir, logger);

  if (auto listened = http.Listen(); !listened) {
    // At once: no shutdown step runs, no background loop has started, and
    // nothing logged meanwhile can follow the error line.
    std::string cause = fmt::format("listen {}: {}", http.Address(), listened.error().message);
    std::fflush(nullptr);
    logger->ExitWith(1, cause, fmt::format("error: {}\n", cause));
  }
  // Nobody waits for it: streams and long waits end with the process.
  std::thread([&http, &logger, stop = root.get_token()] {
    if (auto served = http.Serve(stop); !served) {
      logger->Errorf("http server error: {}", served.error().message);
    }
  }).detach();
  // The background loops start once the API listens: the scheduler's first
  // tick reads the whole queue and would otherwise hold up the first answers
  // on a busy machine, and the bridge's first calls to the API find it.
  std::jthread scheduling([&sched, stop = root.get_token()] { sched.Start(stop); });
  std::jthread bridging([&bridge, stop = root.get_token()] {
    bridge->Start(base::CancelToken::FromStopToken(stop));
  });
  std::jthread probing([&http, stop = root.get_token()] { http.Prober().Start(stop); });
  std::jthread pruning([&pruner, stop = root.get_token()] { pruner.Start(stop); });
  logger->Infof("quorlane serving on {} (data={})", http.Address(), dataDir);

  waitForStopSignal(stopSignals);

  logger->Infof("received signal, shutting down");
  root.request_stop();
  // Every run's outcome is written before the store closes.
  sched.Wait();
  // Each run ended what its agent left; this is for an agent still at work
  // outside a run (a voice note being read).
  if (const int left = base::ProcessScope::EndAll(); left > 0)
    logger->Infof("ended {} process(es) agents left running", left);
  // A model download under way ends here.
  speech->Close();
  keepAwake.Shutdown();

  // The prober and the pruner end at their next step once stopped (a probe
  // in flight is killed), the bridge once its recording and requests have
  // ended; none may outlive the store.
  probing.join();
  pruning.join();
  bridging.join();
  (void)st->Close();
  lock->Release();
  // Connections may still be served, clean-ups and notifications nobody
  // waits for may still run git: the process ends without destroying what
  // they use.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace quorlane::cmd
