#pragma once

// The daemon's leveled logger: one whole line per message, to standard error
// and then to the append-only log file.

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace quorlane::log {

class Logger;

// Logs to standard error alone when path is empty or cannot be opened (the
// latter is reported once on standard error); Debugf writes only when debug is
// on. Never fails.
std::shared_ptr<Logger> New(const std::string& path, bool debug);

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

  // One line "<local time> [<level>] <message>\n".
  void Write(std::string_view level, std::string_view message);

  bool Debug() const { return debug_; }

 private:
  friend std::shared_ptr<Logger> New(const std::string& path, bool debug);
  Logger(int fileFd, bool debug) : fileFd_(fileFd), debug_(debug) {}

  std::mutex mu_;  // held only while one line is written
  int fileFd_;     // -1: standard error only
  bool debug_;
};

}  // namespace quorlane::log
