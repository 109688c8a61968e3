#include "base/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>

#include "base/paths.hpp"
#include "base/time.hpp"

extern char** environ;

namespace quorlane::base {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// How long we keep reading after the child is gone (or killed) while something
// it left behind still holds the pipes open.
constexpr milliseconds kDrainGrace{1000};
// Without a pidfd we look for the child's end this often.
constexpr milliseconds kReapPoll{50};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int Get() const { return fd_; }
  bool Open() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Keeps our pipe ends off 0, 1 and 2: a dup2 onto the same number would be a
// no-op that leaves close-on-exec set, and the child would lose that stream.
Result<Fd> aboveStdio(int fd) {
  if (fd > 2) return Fd(fd);
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int err = errno;
  ::close(fd);
  if (moved < 0) return Fail("dup descriptor: " + ErrnoDescription(err));
  return Fd(moved);
}

struct Pipe {
  Fd read, write;
};

Result<Pipe> makePipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoDescription(errno));
  auto r = aboveStdio(p[0]);
  auto w = aboveStdio(p[1]);
  if (!r) return Fail(r.error());
  if (!w) return Fail(w.error());
  return Pipe{std::move(*r), std::move(*w)};
}

struct Spawned {
  pid_t pid = -1;
  Fd in;  // our end of the child's stdin, when it has one
  Fd out;
  Fd err;  // not open when stderr goes into out
};

// Owns the posix_spawn attribute objects for one start.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

Result<Spawned> spawnChild(const Command& cmd) {
  if (cmd.argv.empty() || cmd.argv[0].empty()) return Fail("start: empty command");
  const std::string& prog = cmd.argv[0];

  std::optional<Pipe> in;
  if (cmd.stdin_data) {
    auto p = makePipe();
    if (!p) return Fail(p.error().Wrap("start " + prog));
    in = std::move(*p);
  }
  auto out = makePipe();
  if (!out) return Fail(out.error().Wrap("start " + prog));
  std::optional<Pipe> err;
  if (!cmd.merge_stderr) {
    auto p = makePipe();
    if (!p) return Fail(p.error().Wrap("start " + prog));
    err = std::move(*p);
  }

  SpawnSetup s;
  int rc = 0;
  if (in)
    rc |= posix_spawn_file_actions_adddup2(&s.actions, in->read.Get(), 0);
  else
    rc |= posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  rc |= posix_spawn_file_actions_adddup2(&s.actions, out->write.Get(), 1);
  rc |= posix_spawn_file_actions_adddup2(&s.actions, err ? err->write.Get() : out->write.Get(), 2);
  // Whatever a library may have opened without close-on-exec stays with us.
  rc |= posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (!cmd.dir.empty()) rc |= posix_spawn_file_actions_addchdir_np(&s.actions, cmd.dir.c_str());

  // Every bit set, not sigfillset: that leaves out the C library's two own
  // signals, and posix_spawn then starts the child with them ignored.
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  // A new session also makes the child the leader of a new group.
  short group = cmd.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  rc |= posix_spawnattr_setflags(&s.attr,
                                 short(group | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  if (!cmd.new_session) rc |= posix_spawnattr_setpgroup(&s.attr, 0);
  rc |= posix_spawnattr_setsigdefault(&s.attr, &all);
  rc |= posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc != 0) return Fail("start " + prog + ": cannot prepare the child");

  std::vector<char*> argv;
  argv.reserve(cmd.argv.size() + 1);
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envArg = environ;
  if (cmd.env) {
    envp.reserve(cmd.env->size() + 1);
    for (const auto& e : *cmd.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = -1;
  int spawnErr = posix_spawnp(&pid, prog.c_str(), &s.actions, &s.attr, argv.data(), envArg);
  if (spawnErr != 0) return Fail(fmt::format("start {}: {}", prog, ErrnoDescription(spawnErr)));

  Spawned sp;
  sp.pid = pid;
  if (in) sp.in = std::move(in->write);
  sp.out = std::move(out->read);
  if (err) sp.err = std::move(err->read);
  return sp;
}

// Writes to a pipe whose reader may be gone without raising SIGPIPE in the
// daemon: the signal is blocked in this thread for the call, and one it caused
// is taken off again.
ssize_t writeNoSigpipe(int fd, const char* data, size_t len) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t n = ::write(fd, data, len);
  int err = errno;
  if (n < 0 && err == EPIPE && !wasPending) {
    struct timespec zero {};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return n;
}

// Reads what is there; closes fd at its end or on an error.
void drainOnce(Fd& fd, std::string& sink) {
  char buf[65536];
  ssize_t n = ::read(fd.Get(), buf, sizeof buf);
  if (n > 0) {
    sink.append(buf, size_t(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.Reset();
  }
}

int pidfdOpen(pid_t pid) {
#ifdef SYS_pidfd_open
  return int(syscall(SYS_pidfd_open, pid, 0));  // close-on-exec by definition
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

Status ProcessResult::Check() const {
  if (timed_out) return Fail("timed out", ErrorKind::Timeout);
  if (cancelled) return Fail("cancelled", ErrorKind::Cancelled);
  if (term_signal != 0) {
    std::string name =
        sigdescr_np(term_signal) ? sigdescr_np(term_signal) : fmt::format("signal {}", term_signal);
    if (!name.empty()) name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
    return Fail("signal: " + name);
  }
  if (exit_code != 0) return Fail(fmt::format("exit status {}", exit_code));
  return {};
}

Status SignalGroup(pid_t pgid, int sig) {
  if (pgid <= 1) return Fail(fmt::format("signal group {}: invalid group", pgid));
  if (::kill(-pgid, sig) != 0)
    return Fail(fmt::format("signal group {}: {}", pgid, ErrnoDescription(errno)));
  return {};
}

Result<ProcessResult> RunProcess(const Command& cmd, std::stop_token stop) {
  auto spawned = spawnChild(cmd);
  if (!spawned) return Fail(spawned.error());
  Spawned& ch = *spawned;

  ProcessResult res;
  Fd pidfd(pidfdOpen(ch.pid));
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (wake.Open() && stop.stop_possible()) {
    int wfd = wake.Get();
    onStop.emplace(stop, std::function<void()>([wfd] {
                     uint64_t one = 1;
                     [[maybe_unused]] auto r = ::write(wfd, &one, sizeof one);
                   }));
  }

  std::string_view input = cmd.stdin_data ? std::string_view(*cmd.stdin_data) : std::string_view();
  size_t written = 0;
  if (ch.in.Open()) {
    if (input.empty())
      ch.in.Reset();
    else
      fcntl(ch.in.Get(), F_SETFL, fcntl(ch.in.Get(), F_GETFL) | O_NONBLOCK);
  }

  const auto start = SteadyClock::now();
  std::optional<SteadyClock::time_point> deadline;
  if (cmd.timeout.count() > 0) deadline = start + cmd.timeout;
  std::optional<SteadyClock::time_point> drainUntil;
  bool exited = false;
  bool killed = false;
  bool lost = false;
  int status = 0;

  auto reap = [&](bool block) {
    for (;;) {
      pid_t r = ::waitpid(ch.pid, &status, block ? 0 : WNOHANG);
      if (r == ch.pid) {
        exited = true;
        return;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {  // someone else reaped it (SIGCHLD ignored?): the outcome is lost
        exited = true;
        lost = true;
      }
      return;
    }
  };
  auto killGroup = [&] {
    if (killed || exited) return;
    killed = true;
    ::kill(-ch.pid, SIGKILL);
    drainUntil = SteadyClock::now() + kDrainGrace;
  };

  for (;;) {
    if (stop.stop_requested() && !killed && !exited) {
      res.cancelled = true;
      killGroup();
    }
    auto now = SteadyClock::now();
    if (deadline && now >= *deadline && !killed && !exited) {
      res.timed_out = true;
      killGroup();
    }
    if (exited && ch.in.Open()) ch.in.Reset();  // nobody reads it any more
    if (drainUntil && now >= *drainUntil) {
      ch.in.Reset();
      ch.out.Reset();
      ch.err.Reset();
    }
    bool pipesOpen = ch.in.Open() || ch.out.Open() || ch.err.Open();
    if (exited && !pipesOpen) break;
    if (!exited && !pipesOpen && !pidfd.Open()) {
      // Only the end is left to wait for; still honour the limits.
      if (!deadline && !stop.stop_possible()) {
        reap(true);
        break;
      }
    }

    pollfd fds[5];
    int n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1, pidIdx = -1, wakeIdx = -1;
    if (ch.in.Open()) fds[inIdx = n++] = {ch.in.Get(), POLLOUT, 0};
    if (ch.out.Open()) fds[outIdx = n++] = {ch.out.Get(), POLLIN, 0};
    if (ch.err.Open()) fds[errIdx = n++] = {ch.err.Get(), POLLIN, 0};
    if (!exited && pidfd.Open()) fds[pidIdx = n++] = {pidfd.Get(), POLLIN, 0};
    if (wake.Open() && !killed && !exited) fds[wakeIdx = n++] = {wake.Get(), POLLIN, 0};

    milliseconds wait{-1};
    auto until = [&](SteadyClock::time_point t) {
      auto left = std::chrono::ceil<milliseconds>(t - now);
      if (left.count() < 0) left = milliseconds{0};
      if (wait.count() < 0 || left < wait) wait = left;
    };
    if (deadline && !killed && !exited) until(*deadline);
    if (drainUntil) until(*drainUntil);
    if (!exited && !pidfd.Open()) until(now + kReapPoll);
    if (!wake.Open() && stop.stop_possible() && !killed) until(now + kReapPoll);

    int pr = ::poll(fds, nfds_t(n), int(wait.count()));
    if (pr < 0 && errno != EINTR) {
      // Should not happen; make sure the child does not outlive us unseen.
      killGroup();
      if (!exited) reap(true);
      break;
    }
    if (pr > 0) {
      if (inIdx >= 0 && fds[inIdx].revents) {
        if (fds[inIdx].revents & (POLLERR | POLLHUP | POLLNVAL)) {
          ch.in.Reset();
        } else {
          ssize_t w = writeNoSigpipe(ch.in.Get(), input.data() + written, input.size() - written);
          if (w > 0)
            written += size_t(w);
          else if (w < 0 && errno != EAGAIN && errno != EINTR)
            ch.in.Reset();
          if (written >= input.size()) ch.in.Reset();
        }
      }
      if (outIdx >= 0 && fds[outIdx].revents) drainOnce(ch.out, res.stdout_data);
      if (errIdx >= 0 && fds[errIdx].revents) drainOnce(ch.err, res.stderr_data);
      if (pidIdx >= 0 && fds[pidIdx].revents) reap(true);
      if (wakeIdx >= 0 && fds[wakeIdx].revents) {
        uint64_t v;
        [[maybe_unused]] auto r = ::read(wake.Get(), &v, sizeof v);
      }
    }
    if (!exited && !pidfd.Open()) reap(false);
    if (exited && !drainUntil) drainUntil = SteadyClock::now() + kDrainGrace;
  }
  if (!exited) reap(true);

  if (lost) {
    res.exit_code = -1;
  } else if (WIFEXITED(status)) {
    res.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    res.exit_code = -1;
    res.term_signal = WTERMSIG(status);
  }
  return res;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

void SetEnv(std::vector<std::string>& env, std::string_view key, std::string_view value) {
  std::string entry = fmt::format("{}={}", key, value);
  bool placed = false;
  for (auto it = env.begin(); it != env.end();) {
    std::string_view e = *it;
    if (e.size() > key.size() && e.substr(0, key.size()) == key && e[key.size()] == '=') {
      if (!placed) {
        *it = entry;
        placed = true;
        ++it;
      } else {
        it = env.erase(it);
      }
    } else {
      ++it;
    }
  }
  if (!placed) env.push_back(std::move(entry));
}

}  // namespace quorlane::base
