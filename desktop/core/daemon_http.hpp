#pragma once

// The daemon over loopback HTTP, as the shell's tray, toggles and
// notification listener reach it: src/base's client, without an Origin header.

#include <memory>

#include "core/shell.hpp"

namespace quorlane::desktop {

// Get and Post end after their time-out; Stream waits at most 10 s for the
// connection and then as long as the daemon keeps the stream open. Safe to
// use from several threads at once.
std::unique_ptr<DaemonHttp> LoopbackDaemonHttp();

}  // namespace quorlane::desktop
