#pragma once

// The daemon's leveled logger: one whole line per message, to standard error
// and then to the append-only log file.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"

namespace quorlane::log {

class Logger;

// A logger appending to the file at path (created with mode 0644), or to
// standard error alone when path is empty or cannot be opened (the latter is
// reported once on standard error). Debugf writes only when debug is on; the
// stamps are clock's time in the local zone, and clock must outlive the
// logger. Never fails.
std::shared_ptr<Logger> New(const std::string& path, bool debug,
                            const base::WallClock& clock = base::SystemClock());

// Shared by every long-lived component; safe from any thread.
class Logger {
 public:
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) {
    Write("INFO", fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) {
    Write("WARN", fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    Write("ERROR", fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) {
    if (debug_) Write("DEBUG", fmt::format(f, std::forward<Args>(args)...));
  }

  // Writes one line "<YYYY-MM-DD hh:mm:ss> [<level>] <message>\n" to standard
  // error, then to the file; a line standard error refuses is not written to
  // the file either. The message is taken as it is, line feeds included.
  void Write(std::string_view level, std::string_view message);

  // The daemon's last words: writes message as an ERROR line, then
  // lastWords to standard error alone, and ends the process with status
  // without any shutdown step. The lock stays held, so no other thread's line
  // can follow them.
  [[noreturn]] void ExitWith(int status, std::string_view message, std::string_view lastWords);

  // Whether Debugf writes.
  bool Debug() const { return debug_; }

 private:
  friend std::shared_ptr<Logger> New(const std::string& path, bool debug,
                                     const base::WallClock& clock);
  Logger(int fileFd, bool debug, const base::WallClock& clock)
      : fileFd_(fileFd), debug_(debug), clock_(&clock) {}

  std::mutex mu_;  // held only while one line is written
  int fileFd_;     // -1: standard error only
  bool debug_;
  const base::WallClock* clock_;
};

// One line on a logger that may be null, which logs nothing: for code that
// runs with or without one.
template <class... Args>
void Info(const std::shared_ptr<Logger>& l, fmt::format_string<Args...> f, Args&&... args) {
  if (l) l->Infof(f, std::forward<Args>(args)...);
}
template <class... Args>
void Warn(const std::shared_ptr<Logger>& l, fmt::format_string<Args...> f, Args&&... args) {
  if (l) l->Warnf(f, std::forward<Args>(args)...);
}
template <class... Args>
void Error(const std::shared_ptr<Logger>& l, fmt::format_string<Args...> f, Args&&... args) {
  if (l) l->Errorf(f, std::forward<Args>(args)...);
}

// A write whose failure the caller cannot act on (the work goes on as if it
// had been made): a failed one is a WARN "<lost>: <cause>", where lost names
// the write and its row, e.g. BestEffort(l, st.SetRunPID(id, 0),
// "run {}: failed to set run pid", id). Nothing is formatted when it
// succeeded; a null logger logs nothing.
template <class T, class... Args>
void BestEffort(const std::shared_ptr<Logger>& l, const base::Result<T>& done,
                fmt::format_string<Args...> lost, Args&&... args) {
  if (done || !l) return;
  l->Warnf("{}: {}", fmt::format(lost, std::forward<Args>(args)...), done.error().message);
}

// How often a failure that repeats unchanged is logged again.
inline constexpr std::chrono::hours kRepeatSpacing{1};

// The log lines of one failure site of a periodic loop, so that a failure
// repeated every round does not fill the log: a failure is logged when it
// starts, a repeat of it at most once every kRepeatSpacing, as its own line
// followed by " (repeated N times in the last <span>)" (N counts the repeats
// since the last line, this one included), and the first success after
// failures once, at INFO: "<what> succeeded again after N failures". A
// failure with another cause is a new one and is logged at once.
// Not synchronised: each site belongs to one loop, which calls it from its
// own thread.
class RepeatedFailure {
 public:
  // level is that of the failure lines ("WARN", "ERROR"); what names the site
  // in the end line. A null logger logs nothing; clock must outlive this.
  RepeatedFailure(std::shared_ptr<Logger> logger, std::string level, std::string what,
                  const base::WallClock& clock = base::SystemClock());

  // This round failed with line. cause tells it from the failure before it:
  // the line less what changes from round to round (a retry delay).
  void Failed(std::string_view cause, std::string_view line);
  void Failed(std::string_view line) { Failed(line, line); }
  // This round succeeded.
  void Succeeded();

 private:
  std::shared_ptr<Logger> logger_;
  std::string level_;
  std::string what_;
  const base::WallClock* clock_;
  std::string cause_;
  int64_t failures_ = 0;  // since the last success
  int64_t repeats_ = 0;   // since the last line
  base::Clock::time_point loggedAt_;
};

// The same for a write a loop makes every round: the site's failure lines go
// through site, and a success tells it so.
template <class T, class... Args>
void BestEffort(RepeatedFailure& site, const base::Result<T>& done,
                fmt::format_string<Args...> lost, Args&&... args) {
  if (done) return site.Succeeded();
  site.Failed(
      fmt::format("{}: {}", fmt::format(lost, std::forward<Args>(args)...), done.error().message));
}

}  // namespace quorlane::log
