#pragma once

// The tray's refresh: the daemon's status and keep-awake state read every
// 3 s, the menu and tooltip rebuilt only when their signature changes and
// the icon redrawn only when its colour or ring does; the keep-awake toggle
// and what each menu item does.

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string_view>

#include "core/shell.hpp"

namespace quorlane::desktop {

inline constexpr std::chrono::milliseconds kTrayReadTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::milliseconds kTrayPollInterval = std::chrono::seconds(3);

// One refresh: GET /api/status and /api/caffeinate at once (each within
// 5 s; a failed or unreadable answer reads as all absent, whatever the
// status), then, under state's lock, the menu and tooltip when the
// signature differs from the last (the signature is kept even when the menu
// could not be made) and the icon when level or ring differ. Nothing happens
// without a tray, nor while state holds a daemon that is down. now is the time the menu's labels are worked out for.
void PollAndUpdateTray(DaemonHttp& http, Ui& ui, TrayState& state, uint16_t port,
                       std::chrono::system_clock::time_point now);

// Waits 3 s, refreshes, and again, until stop is requested.
void RunTrayPoller(DaemonHttp& http, Ui& ui, TrayState& state, Sleeper& sleeper, uint16_t port,
                   std::stop_token stop = {});

// Flips keep-awake (POST /api/caffeinate; any answer counts as done), logs
// the outcome and refreshes the tray at once.
void ToggleCaffeinate(DaemonHttp& http, Ui& ui, TrayState& state, Log& log, uint16_t port);

enum class MenuAction { None, ToggleCaffeinate, ShowWindow, Quit };
// What a click on the menu item with this id does; None for unknown ids.
MenuAction ActionForMenuItem(std::string_view id);

}  // namespace quorlane::desktop
