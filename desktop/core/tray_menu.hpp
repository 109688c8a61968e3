#pragma once

// The tray's menu and tooltip in words: the model the Qt layer draws. Times
// are shown in the machine's local zone (TZ read anew each time).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tray_status.hpp"

namespace quorlane::desktop {

struct MenuItem {
  std::string Id;  // empty for a separator
  std::string Text;
  bool Enabled = false;
  bool Separator = false;
};

// The menu setup installs before any status is read.
std::vector<MenuItem> FirstMenu();

// The menu made from the two readings. The "run" item is one text: the
// "Running: n" line and up to three run lines, separated by line feeds.
std::vector<MenuItem> BuildMenu(const ApiStatus& s, const ApiCaffeinate& c,
                                std::chrono::system_clock::time_point now);

// "Quorlane — 5h: 42% | 7d: 17% | 7d resets Mon 3pm | OPEN | 2 running | …".
std::string Tooltip(const ApiStatus& s);

// The local day and time of an RFC 3339 text ("Mon 3pm", "Tue 11:30am"), or
// none when it does not read.
std::optional<std::string> ResetDayLabel(std::string_view rfc3339);

// Time until then: "now", "1d 1h", "2h 1m", "0m".
std::string Countdown(std::chrono::system_clock::time_point now,
                      std::chrono::system_clock::time_point then);

// "1 request waiting for you", "2 requests waiting for you".
std::string PendingRequestsLabel(uint64_t n);

}  // namespace quorlane::desktop
