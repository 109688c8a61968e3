#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "base/paths.hpp"
#include "git/git.hpp"
#include "git/internal.hpp"

namespace quorlane::git {
namespace {

// How often a waiter tries again; it also bounds how late a cancellation is
// seen.
constexpr std::chrono::milliseconds kLockRetry{50};

base::Error lockError(const std::string& path, int err) {
  return base::MakeError("lock workspace " + path + ": " + base::ErrnoText(err));
}

// The lock file stays: deleting a flock file races with a waiter that has it
// open and would then lock a file nobody else sees.
base::Result<int> openLockFile(const std::string& path) {
  const std::string clean = base::CleanPath(path);
  const std::string parent = base::DirName(clean);
  const std::string name = clean.substr(clean.find_last_of('/') + 1);
  if (auto made = base::MkdirAll(parent, 0755); !made)
    return base::Fail("lock workspace " + path + ": " + made.error().message);
  const std::string file = parent + "/." + name + ".lock";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(lockError(path, errno));
  return fd;
}

}  // namespace

base::Result<WorkspaceLock> WorkspaceLock::Acquire(const base::CancelToken& cancel,
                                                   const std::string& path) {
  if (cancel.Cancelled()) return base::Fail(internal::cancelCause(cancel));
  WorkspaceLock lock(TRY(openLockFile(path)));
  // flock belongs to the open file description: a second open in this
  // process waits just as another process does.
  while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) return base::Fail(lockError(path, errno));
    if (cancel.Cancelled()) return base::Fail(internal::cancelCause(cancel));
    std::this_thread::sleep_for(kLockRetry);
  }
  return lock;
}

base::Result<std::optional<WorkspaceLock>> WorkspaceLock::TryAcquire(
    const base::CancelToken& cancel, const std::string& path) {
  if (cancel.Cancelled()) return base::Fail(internal::cancelCause(cancel));
  WorkspaceLock lock(TRY(openLockFile(path)));
  while (::flock(lock.fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<WorkspaceLock>();
    if (errno != EINTR) return base::Fail(lockError(path, errno));
  }
  return std::optional<WorkspaceLock>(std::move(lock));
}

bool WorkspaceLock::Record(std::string_view text) {
  if (fd_ < 0 || ::ftruncate(fd_, 0) != 0) return false;
  return ::pwrite(fd_, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

std::string WorkspaceLock::Recorded() const {
  std::string text;
  char buf[256];
  for (off_t at = 0; fd_ >= 0 && text.size() < 4096;) {
    const ssize_t n = ::pread(fd_, buf, sizeof buf, at);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

WorkspaceLock::WorkspaceLock(WorkspaceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

WorkspaceLock& WorkspaceLock::operator=(WorkspaceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

WorkspaceLock::~WorkspaceLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace quorlane::git
