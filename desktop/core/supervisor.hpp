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
  Getenv env;
  std::string resourceDir;      // the shell executable's folder; empty when unknown
  std::string buildTreeDaemon;  // the daemon of the same build tree; empty for none
};

// Runs until the executable is missing, five attempts of one start failed, or
// stop is requested (tests only; the shell passes none). startTrayPoller runs
// once, after the first successful start.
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
// 2xx after a spawn. After the fifth failure the user is told.
bool TryStartSidecar(SupervisorContext& cx, const std::string& path, SidecarSlot& slot,
                     uint16_t port, std::stop_token stop = {});
// Stops our own child and the lock file's daemon of this data folder; any
// other listener on the port is logged and left running.
void ReclaimSidecarSlot(SupervisorContext& cx, SidecarSlot& slot, uint16_t port,
                        std::stop_token stop = {});
// SIGTERM to each, up to 15 looks 200 ms apart, then SIGKILL to the living.
void TerminatePids(SupervisorContext& cx, const std::vector<uint32_t>& pids,
                   std::stop_token stop = {});
// Spawns "<path> serve" into the slot; false when no child was spawned.
bool StartSidecar(SupervisorContext& cx, const std::string& path, SidecarSlot& slot, uint16_t port);
// Up to 60 GETs of /health, 2 s each, 500 ms apart.
bool WaitForHealthy(SupervisorContext& cx, uint16_t port, std::stop_token stop = {});
// One bounded GET of /health answering 2xx.
bool IsHealthy(DaemonHttp& http, uint16_t port);
void SidecarFailed(Ui& ui, const std::string& message);
void NotifyFrontendReady(Ui& ui, Log& log);

// "503 Service Unavailable"; the number alone for a status without a phrase.
std::string StatusText(int status);

}  // namespace quorlane::desktop
