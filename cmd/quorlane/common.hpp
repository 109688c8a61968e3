#pragma once

// What the short-lived terminal commands share: the data folder and store
// they open beside (or without) a running daemon, and their time texts.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "config/config.hpp"
#include "log/log.hpp"
#include "store/store.hpp"

namespace quorlane::cmd {

struct Opened {
  std::unique_ptr<store::Store> store;  // closed when the command returns
  config::Config cfg;
  std::shared_ptr<log::Logger> logger;  // only with daemonLog
};

// The data folder and its layout, with daemonLog the daemon's log
// (logs/quorlane.log, debug on, also on standard error), the store on
// quorlane.db there, the configuration. A failure is written to standard
// error ("error: %v" or "error opening database: %v") and gives none: the
// command exits with 1.
std::optional<Opened> OpenDataFolder(bool daemonLog = false);

// "overdue" for a negative d, else "%dm" under an hour and "%dh%dm" above.
std::string FormatDuration(std::chrono::nanoseconds d);
// FormatDuration under 48 hours, then "%dd %dh".
std::string FormatAgo(std::chrono::nanoseconds d);
// A start stamp for a person, in the local zone: "14:05" today, "Mar 1 14:05"
// on other days, then " (just now)" or " (<ago> ago)"; a start after now has
// no suffix. "" gives "unknown"; a text that is not RFC 3339 is kept as it is.
std::string FormatStartedAt(std::string_view stamp, base::Clock::time_point now);
// The local 24-hour clock time of t: "09:05".
std::string LocalClock(base::Clock::time_point t);

}  // namespace quorlane::cmd
