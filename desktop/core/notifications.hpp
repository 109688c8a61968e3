#pragma once

// Notifications from the daemon's event stream: one connection kept open
// for the shell's life, each "notification" event posted as it comes, and
// the connection made again after 2, 4, 8, 16, 30, 30... seconds while the
// daemon cannot be reached (2 s after a stream that closed).

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/event_stream.hpp"
#include "core/shell.hpp"

namespace quorlane::desktop {

// Reads http://127.0.0.1:<port>/api/events until stop is requested. Any
// response head counts as connected, whatever its status.
void RunNotificationListener(DaemonHttp& http, Ui& ui, Log& log, Sleeper& sleeper, uint16_t port,
                             std::stop_token stop = {});

// Logs "[notification] showing: ..." and posts the event's title and text.
void ShowNotification(Ui& ui, Log& log, const NotificationEvent& e);

// The answer to the start-up's question whether notifications may be shown;
// it is only logged.
void OnNotificationAuthResult(Log& log, bool granted);

// The body with &, < and > written as entities, for a notification server
// that reads bodies as markup.
std::string EscapeBodyMarkup(std::string_view body);

}  // namespace quorlane::desktop
