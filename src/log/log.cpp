#include "log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/paths.hpp"

namespace quorlane::log {
namespace {

std::string localStamp(base::Clock::time_point t) {
  std::time_t secs = base::Clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

}  // namespace

std::shared_ptr<Logger> New(const std::string& path, bool debug, const base::WallClock& clock) {
  int fd = -1;
  if (!path.empty()) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::string msg = fmt::format("quorlane: failed to open log file {}: open {}: {}\n", path,
                                    path, base::ErrnoText(errno));
      base::WriteAll(STDERR_FILENO, msg);
    }
  }
  return std::shared_ptr<Logger>(new Logger(fd, debug, clock));
}

Logger::~Logger() {
  if (fileFd_ >= 0) ::close(fileFd_);
}

void Logger::Write(std::string_view level, std::string_view message) {
  // Build the line before taking the lock so the lock covers only the writes.
  std::string line = fmt::format("{} [{}] {}\n", localStamp(clock_->Now()), level, message);
  std::lock_guard lock(mu_);
  // Standard error may be gone (a closed pipe whose reader quit, a full
  // device); the file must still get the line.
  base::WriteAll(STDERR_FILENO, line);
  if (fileFd_ >= 0) base::WriteAll(fileFd_, line);
}

void Logger::ExitWith(int status, std::string_view message, std::string_view lastWords) {
  std::string line = fmt::format("{} [ERROR] {}\n", localStamp(clock_->Now()), message);
  mu_.lock();  // never released: the process ends holding it
  base::WriteAll(STDERR_FILENO, line);
  if (fileFd_ >= 0) base::WriteAll(fileFd_, line);
  base::WriteAll(STDERR_FILENO, lastWords);
  std::_Exit(status);
}

}  // namespace quorlane::log
