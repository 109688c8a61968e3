#pragma once

// The daemon child's supervision: find the executable, stop a stale daemon of
// this folder, start our child, wait for /health, and restart it when it is
// gone and nothing answers on the port. Quit and the shell's exit stop it
// with SIGTERM, and SIGKILL after 10 s.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/shell.hpp"
#include "core/sidecar_env.hpp"
#include "core/sidecar_procs.hpp"

namespace quorlane::desktop {

struct SupervisorContext {
  Ui& ui;
  Log& log;
  System& sys;
  DaemonHttp& http;
  Sleeper& sleeper;
  TrayState& tray;  // where a daemon that is down is reported (ReportDaemonDown)
  Getenv env;
  std::string resourceDir;      // the shell executable's folder; empty when unknown
  std::string buildTreeDaemon;  // the daemon of the same build tree; empty for none
};

// Runs until the executable is missing, five attempts of one start failed, or
// stop is requested (tests only; the shell passes none). startTrayPoller runs
// once, after the first successful start. From the first sign that the daemon
// is down (its child ended, the executable is missing, an attempt failed)
// until /health answers again, the window and tray say why.
void SuperviseSidecar(SupervisorContext& cx, SidecarSlot& slot, uint16_t port,
                      const std::function<void()>& startTrayPoller, std::stop_token stop = {});

// Quit's and the exit clean-up's stop of our child: SIGTERM, up to 10 s for
// it to end, then SIGKILL; reaped, and the slot emptied. The slot stays locked
// throughout, so of two callers only the first finds a child.
void KillSidecar(SidecarSlot& slot, Log& log, Sleeper& sleeper);
void KillSidecarOnExit(SidecarSlot& slot, Log& log, Sleeper& sleeper);

// {"running":true,"port":9112}: whether the slot holds a child, and the port.
std::string HealthStatusJson(SidecarSlot& slot, uint16_t port);

// The steps of a start, for the supervisor and its tests.

// Five attempts of reclaim, start and health wait; true once /health answered
// 2xx after a spawn. Each failed attempt is reported as the daemon's being
// down; after the fifth the user is told, naming the data folder's log.
bool TryStartSidecar(SupervisorContext& cx, const std::string& path, SidecarSlot& slot,
                     uint16_t port, std::stop_token stop = {});
// Stops our own child and the lock file's daemon of this data folder; any
// other listener on the port is logged and left running.
void ReclaimSidecarSlot(SupervisorContext& cx, SidecarSlot& slot, uint16_t port,
                        std::stop_token stop = {});
// SIGTERM to each, up to 15 looks 200 ms apart, then SIGKILL to the living.
void TerminatePids(SupervisorContext& cx, const std::vector<uint32_t>& pids,
                   std::stop_token stop = {});
// Spawns "<path> serve" into the slot, its output appended to the data
// folder's desktop-sidecar.log; the error ("failed to spawn <path>: <cause>")
// when no child was spawned.
base::Status StartSidecar(SupervisorContext& cx, const std::string& path, SidecarSlot& slot,
                          uint16_t port);
// Up to 60 GETs of /health, 2 s each, 500 ms apart. With a slot, the first
// poll that finds its child ended reports the daemon down at once; the wait
// goes on, since another daemon may yet answer.
bool WaitForHealthy(SupervisorContext& cx, uint16_t port, std::stop_token stop = {},
                    SidecarSlot* slot = nullptr);
// One bounded GET of /health answering 2xx.
bool IsHealthy(DaemonHttp& http, uint16_t port);
void SidecarFailed(Ui& ui, const std::string& message);
void NotifyFrontendReady(Ui& ui, Log& log);

// "503 Service Unavailable"; the number alone for a status without a phrase.
std::string StatusText(int status);

}  // namespace quorlane::desktop
