#include "base/process_scope.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/paths.hpp"

namespace quorlane::base {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kMarkName = "QUORLANE_PROCESS_SCOPE";
// How long a chain of parents we follow; a longer one is a loop in what we
// read while processes came and went.
constexpr int kMaxDepth = 4096;
// How often the kill after the grace is repeated while something is left.
constexpr int kKillRounds = 20;
constexpr milliseconds kKillRoundPause{50};
// The reaper looks even when no SIGCHLD came: another thread may have taken it.
constexpr time_t kReapFallbackSec = 5;

struct ChildRegistry {
  std::mutex mu;
  std::unordered_set<pid_t> pids;
};

// Never destroyed: the daemon ends with _Exit while threads may still spawn.
ChildRegistry& registry() {
  static auto* r = new ChildRegistry;
  return *r;
}

// "<pid>-<random>-": what every mark of this process begins with.
const std::string& processPrefix() {
  static const std::string prefix = [] {
    uint64_t nonce = 0;
    if (getrandom(&nonce, sizeof nonce, 0) != ssize_t(sizeof nonce)) {
      nonce = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^
              (uint64_t(::getpid()) << 32);
    }
    return fmt::format("{}-{:016x}-", ::getpid(), nonce);
  }();
  return prefix;
}

// At most limit bytes of a /proc file; none when it cannot be read.
std::optional<std::string> readProc(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
    if (out.size() >= limit) break;
  }
  ::close(fd);
  return out;
}

struct ProcInfo {
  pid_t ppid = 0;
  pid_t pgid = 0;
  char state = 0;
  unsigned long long start = 0;  // since boot, in clock ticks: tells a reused pid apart
};

std::optional<ProcInfo> readStat(pid_t pid) {
  auto stat = readProc(fmt::format("/proc/{}/stat", pid), 4096);
  if (!stat) return std::nullopt;
  // pid (comm) state ppid pgrp ...; comm may hold anything, so read after ')'.
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  ProcInfo info;
  long long ppid = 0, pgid = 0;
  char* end = nullptr;
  const char* p = stat->c_str() + close + 1;
  while (*p == ' ') ++p;
  info.state = *p++;
  ppid = std::strtoll(p, &end, 10);
  pgid = std::strtoll(end, &end, 10);
  // Sixteen more fields to the start time.
  for (int i = 0; i < 16; ++i) (void)std::strtoll(end, &end, 10);
  info.start = std::strtoull(end, &end, 10);
  info.ppid = pid_t(ppid);
  info.pgid = pid_t(pgid);
  return info;
}

bool ended(char state) {
  return state == 'Z' || state == 'X' || state == 'x';
}

template <typename F>
void forEachPid(F&& f) {
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    f(pid_t(std::strtol(e->d_name, nullptr, 10)));
  }
  ::closedir(d);
}

bool isSubreaper() {
#ifdef __linux__
  int on = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &on) == 0 && on != 0;
#else
  return false;
#endif
}

// A process to end, by its pid and its start, so that a pid the system has
// handed to another process meanwhile is never hit.
struct Found {
  pid_t pid;
  unsigned long long start;
  auto operator<=>(const Found&) const = default;
};

// Whose processes a scan looks for: the mark of one scope with its groups,
// or any mark of this process.
struct Wanted {
  std::string_view mark;  // exact; empty: any mark that begins with prefix
  std::string_view prefix;
  std::vector<pid_t> groups;
};

// One look at every process of the machine: the living ones that are wanted.
class Snapshot {
 public:
  explicit Snapshot(const Wanted& w) : w_(w), self_(::getpid()) {
    forEachPid([&](pid_t pid) {
      if (auto info = readStat(pid)) procs_.emplace(pid, *info);
    });
    // While we are the reaper, whatever our children leave stays below us;
    // else an orphan went elsewhere and only its mark tells it.
    ourTreeOnly_ = isSubreaper();
  }

  std::vector<Found> Find() {
    std::vector<Found> out;
    for (const auto& [pid, info] : procs_) {
      if (pid == self_ || ended(info.state)) continue;
      if (ourTreeOnly_ && !ours(pid)) continue;
      if (wanted(pid, info)) out.push_back({pid, info.start});
    }
    return out;
  }

 private:
  const ProcInfo* info(pid_t pid) const {
    auto it = procs_.find(pid);
    return it == procs_.end() ? nullptr : &it->second;
  }

  // Whether pid descends from us.
  bool ours(pid_t pid) const {
    for (int depth = 0; depth < kMaxDepth; ++depth) {
      const ProcInfo* i = info(pid);
      if (i == nullptr || i->ppid <= 1) return false;
      if (i->ppid == self_) return true;
      pid = i->ppid;
    }
    return false;
  }

  const std::string& markOf(pid_t pid) {
    auto [it, added] = marks_.try_emplace(pid);
    if (!added) return it->second;
    auto env = readProc(fmt::format("/proc/{}/environ", pid), 1 << 20);
    if (!env) return it->second;
    const std::string key = std::string(kMarkName) + "=";
    for (size_t at = 0; at < env->size();) {
      size_t end = env->find('\0', at);
      if (end == std::string::npos) end = env->size();
      std::string_view entry(env->data() + at, end - at);
      if (entry.starts_with(key)) {
        it->second = std::string(entry.substr(key.size()));
        break;
      }
      at = end + 1;
    }
    return it->second;
  }

  // The mark of the nearest process from pid up that carries one.
  std::string_view ownerOf(pid_t pid) {
    for (int depth = 0; depth < kMaxDepth && pid > 1 && pid != self_; ++depth) {
      const std::string& mark = markOf(pid);
      if (!mark.empty()) return mark;
      const ProcInfo* i = info(pid);
      if (i == nullptr) break;
      pid = i->ppid;
    }
    return {};
  }

  bool wanted(pid_t pid, const ProcInfo& i) {
    std::string_view owner = ownerOf(pid);
    if (!owner.empty()) return w_.mark.empty() ? owner.starts_with(w_.prefix) : owner == w_.mark;
    // Without a mark (its environment was emptied) only its group tells, and
    // only below us: once a group is gone its id may lead another anywhere.
    // The child that led it has ended, and no process gets its pid while the
    // group has members; a leader by that pid leads a group that came since.
    if (std::find(w_.groups.begin(), w_.groups.end(), i.pgid) == w_.groups.end()) return false;
    return info(i.pgid) == nullptr && ours(pid);
  }

  const Wanted& w_;
  const pid_t self_;
  bool ourTreeOnly_ = false;
  std::unordered_map<pid_t, ProcInfo> procs_;
  std::unordered_map<pid_t, std::string> marks_;
};

// Signals the process when it is still the one that was found.
void signalFound(const Found& f, int sig) {
  int fd = internal::PidfdOpen(f.pid);
  auto now = readStat(f.pid);
  if (now && now->start == f.start && !ended(now->state)) {
#ifdef SYS_pidfd_send_signal
    if (fd >= 0)
      (void)syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0);
    else
      (void)::kill(f.pid, sig);
#else
    (void)::kill(f.pid, sig);
#endif
  }
  if (fd >= 0) ::close(fd);
}

int endWanted(const Wanted& w, const KillPolicy& policy) {
  std::set<Found> seen;
  auto round = [&](int sig) {
    std::set<Found> found;
    for (const Found& f : Snapshot(w).Find()) found.insert(f);
    // One found once stays wanted while it lives: its parent that carried
    // the mark may have gone first.
    for (const Found& f : seen) {
      if (auto now = readStat(f.pid); now && now->start == f.start && !ended(now->state))
        found.insert(f);
    }
    for (const Found& f : found) {
      // A new one gets the first signal; SIGTERM goes to each process once.
      if (seen.insert(f).second || sig == SIGKILL) signalFound(f, sig);
    }
    return !found.empty();
  };
  const bool grace = policy.grace.count() > 0;
  if (!round(grace ? SIGTERM : SIGKILL)) return 0;
  if (grace) {
    const milliseconds poll = policy.poll.count() > 0 ? policy.poll : KillPolicy{}.poll;
    const auto killAt = std::chrono::steady_clock::now() + policy.grace;
    while (std::chrono::steady_clock::now() < killAt) {
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          poll, killAt - std::chrono::steady_clock::now()));
      if (!round(SIGTERM)) return int(seen.size());
    }
  }
  for (int i = 0; i < kKillRounds && round(SIGKILL); ++i)
    std::this_thread::sleep_for(kKillRoundPause);
  return int(seen.size());
}

std::string nextMark() {
  static std::atomic<uint64_t> counter{0};
  return processPrefix() + std::to_string(++counter);
}

// Our children, from the kernel's list per thread, else from every process.
std::vector<pid_t> childrenOfSelf() {
  std::vector<pid_t> kids;
  bool listed = false;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      auto text = readProc(fmt::format("/proc/self/task/{}/children", e->d_name), 1 << 20);
      if (!text) continue;
      listed = true;
      char* end = text->data();
      for (;;) {
        char* from = end;
        long pid = std::strtol(from, &end, 10);
        if (end == from) break;
        kids.push_back(pid_t(pid));
      }
    }
    ::closedir(d);
  }
  if (listed) return kids;
  const pid_t self = ::getpid();
  forEachPid([&](pid_t pid) {
    if (auto info = readStat(pid); info && info->ppid == self) kids.push_back(pid);
  });
  return kids;
}

}  // namespace

ProcessScope::ProcessScope() : mark_(nextMark()), entry_(std::string(kMarkName) + "=" + mark_) {}

void ProcessScope::AddGroup(pid_t pgid) {
  std::lock_guard lock(mu_);
  if (std::find(groups_.begin(), groups_.end(), pgid) == groups_.end()) groups_.push_back(pgid);
}

int ProcessScope::End(const KillPolicy& policy) {
  Wanted w{.mark = mark_};
  {
    std::lock_guard lock(mu_);
    w.groups = groups_;
  }
  return endWanted(w, policy);
}

int ProcessScope::EndAll(const KillPolicy& policy) {
  return endWanted(Wanted{.prefix = processPrefix()}, policy);
}

Status AdoptOrphans() {
#ifdef __linux__
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0)
    return Fail("become the reaper of orphans: " + ErrnoDescription(errno));
#endif
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  if (int err = ::pthread_sigmask(SIG_BLOCK, &chld, nullptr); err != 0)
    return Fail("block SIGCHLD: " + ErrnoDescription(err));
  std::thread([chld] {
    for (;;) {
      const timespec wait{kReapFallbackSec, 0};
      (void)::sigtimedwait(&chld, nullptr, &wait);
      (void)internal::ReapOrphans();
    }
  }).detach();
  return {};
}

namespace internal {

int PidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return int(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by definition
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

std::unique_lock<std::mutex> LockChildren() {
  return std::unique_lock(registry().mu);
}

void NoteChild(pid_t pid) {
  registry().pids.insert(pid);
}

void ForgetChild(pid_t pid) {
  auto lock = LockChildren();
  registry().pids.erase(pid);
}

int ReapOrphans() {
  const std::vector<pid_t> kids = childrenOfSelf();
  auto lock = LockChildren();
  int reaped = 0;
  for (pid_t pid : kids) {
    if (registry().pids.contains(pid)) continue;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) ++reaped;
  }
  return reaped;
}

}  // namespace internal

}  // namespace quorlane::base
