#include "daemon/daemon.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace quorlane::daemon {
namespace {

// The number in the first 32 bytes; 0 when there is none. Only a positive
// one names a holder.
int64_t readHolder(int fd) {
  char buf[32];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return 0;
  return base::ParseInt64(base::TrimSpace(std::string_view(buf, static_cast<size_t>(n))))
      .value_or(0);
}

// Whether fd is still the file that path names: a holder that released the
// lock has unlinked the file we opened, and the next daemon may already lock
// a new one under the same name.
bool stillNamedBy(int fd, const std::string& path) {
  struct stat open, named;
  if (::fstat(fd, &open) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

Lock::Lock(Lock&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) {
  o.fd_ = -1;
}

Lock& Lock::operator=(Lock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);
}

void Lock::Release() {
  if (fd_ < 0) return;
  // Unlink while still locked: a daemon starting now either fails on the
  // old file or creates and locks a fresh one; it never gets the old file.
  ::unlink(path_.c_str());
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

base::Result<Lock> Acquire(const std::string& dataDir) {
  const std::string path = base::JoinPath(dataDir, "daemon.lock");
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
      return base::Fail(fmt::format("open lock file: open {}: {}", path, base::ErrnoText(errno)));
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      int64_t pid = readHolder(fd);
      ::close(fd);
      if (pid > 0) {
        return base::Fail(fmt::format(
            "another quorlane daemon (pid {}) is already running on this data dir", pid));
      }
      return base::Fail("another quorlane daemon is already running on this data dir (lock held)");
    }
    if (!stillNamedBy(fd, path)) {
      ::close(fd);
      continue;
    }
    // Failures here leave a lock that works but names nobody; not fatal.
    // Readers see the page cache, and after a crash the lock is taken over
    // whatever the file holds, so the name is not synced to disk: that cost
    // the start-up tens of milliseconds on a busy disk.
    (void)!::ftruncate(fd, 0);
    std::string text = fmt::format("{}\n", ::getpid());
    (void)!::pwrite(fd, text.data(), text.size(), 0);
    return Lock(fd, path);
  }
}

}  // namespace quorlane::daemon
