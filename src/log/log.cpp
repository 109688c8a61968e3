#include "log/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/paths.hpp"
#include "base/time.hpp"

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

std::string times(int64_t n, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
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

RepeatedFailure::RepeatedFailure(std::shared_ptr<Logger> logger, std::string level,
                                 std::string what, const base::WallClock& clock)
    : logger_(std::move(logger)),
      level_(std::move(level)),
      what_(std::move(what)),
      clock_(&clock) {}

void RepeatedFailure::Failed(std::string_view cause, std::string_view line) {
  const auto now = clock_->Now();
  if (failures_++ == 0 || cause != cause_) {
    cause_ = cause;
    repeats_ = 0;
    loggedAt_ = now;
    if (logger_) logger_->Write(level_, line);
    return;
  }
  ++repeats_;
  // A clock set back starts the hour again rather than silencing the site
  // for as long as it jumped.
  if (now < loggedAt_) loggedAt_ = now;
  if (now - loggedAt_ < kRepeatSpacing) return;
  const auto span = std::chrono::floor<std::chrono::seconds>(now - loggedAt_);
  if (logger_)
    logger_->Write(level_,
                   fmt::format("{} (repeated {} in the last {})", line,
                               times(repeats_, "time", "times"), base::FormatDuration(span)));
  repeats_ = 0;
  loggedAt_ = now;
}

void RepeatedFailure::Succeeded() {
  if (failures_ == 0) return;
  if (logger_)
    logger_->Infof("{} succeeded again after {}", what_, times(failures_, "failure", "failures"));
  failures_ = 0;
  repeats_ = 0;
  cause_.clear();
}

}  // namespace quorlane::log
