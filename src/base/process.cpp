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

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <limits>

#include "base/paths.hpp"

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
  // Both ends are owned (or closed) before either error is returned.
  auto r = aboveStdio(p[0]);
  auto w = aboveStdio(p[1]);
  Fd readEnd = TRY(std::move(r));
  Fd writeEnd = TRY(std::move(w));
  return Pipe{std::move(readEnd), std::move(writeEnd)};
}

// The child's three streams: a pipe for stdin only when there is input, and
// none for stderr when it goes into stdout.
struct ChildPipes {
  std::optional<Pipe> in;
  Pipe out;
  std::optional<Pipe> err;
};

Result<ChildPipes> makeChildPipes(const Command& cmd) {
  ChildPipes p;
  if (cmd.stdin_data) p.in = TRY(makePipe());
  p.out = TRY(makePipe());
  if (!cmd.merge_stderr) p.err = TRY(makePipe());
  return p;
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
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// The child's descriptors 0, 1 and 2 and nothing else, and its folder.
// Non-zero when one of the calls failed.
int addFileActions(posix_spawn_file_actions_t& actions, const Command& cmd, const ChildPipes& p) {
  int rc = 0;
  if (p.in)
    rc |= posix_spawn_file_actions_adddup2(&actions, p.in->read.Get(), 0);
  else
    rc |= posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  rc |= posix_spawn_file_actions_adddup2(&actions, p.out.write.Get(), 1);
  rc |=
      posix_spawn_file_actions_adddup2(&actions, p.err ? p.err->write.Get() : p.out.write.Get(), 2);
  // Whatever a library may have opened without close-on-exec stays with us.
  rc |= posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!cmd.dir.empty()) rc |= posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  return rc;
}

// Its own group (or session), default dispositions and an empty mask.
// Non-zero when one of the calls failed.
int setAttributes(posix_spawnattr_t& attr, const Command& cmd) {
  // Every bit set, not sigfillset: that leaves out the C library's two own
  // signals, and posix_spawn then starts the child with them ignored.
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  // A new session also makes the child the leader of a new group.
  short group = cmd.new_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  int rc = posix_spawnattr_setflags(&attr,
                                    short(group | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  if (!cmd.new_session) rc |= posix_spawnattr_setpgroup(&attr, 0);
  rc |= posix_spawnattr_setsigdefault(&attr, &all);
  rc |= posix_spawnattr_setsigmask(&attr, &none);
  return rc;
}

// The null-terminated array of C strings that exec takes; it points into texts.
std::vector<char*> cStrings(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

Result<Spawned> spawnChild(const Command& cmd) {
  if (cmd.argv.empty() || cmd.argv[0].empty()) return Fail("start: empty command");
  const std::string& prog = cmd.argv[0];

  auto pipes = makeChildPipes(cmd);
  if (!pipes) return Wrap("start " + prog, pipes.error());
  SpawnSetup s;
  int rc = addFileActions(s.actions, cmd, *pipes);
  rc |= setAttributes(s.attr, cmd);
  if (rc != 0) return Fail("start " + prog + ": cannot prepare the child");

  std::vector<char*> argv = cStrings(cmd.argv);
  std::vector<char*> envp;
  if (cmd.env) envp = cStrings(*cmd.env);
  pid_t pid = -1;
  int spawnErr = posix_spawnp(&pid, prog.c_str(), &s.actions, &s.attr, argv.data(),
                              cmd.env ? envp.data() : environ);
  if (spawnErr != 0) return Fail(fmt::format("start {}: {}", prog, ErrnoDescription(spawnErr)));

  Spawned sp;
  sp.pid = pid;
  if (pipes->in) sp.in = std::move(pipes->in->write);
  sp.out = std::move(pipes->out.read);
  if (pipes->err) sp.err = std::move(pipes->err->read);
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

// Wakes the watcher's poll when a stop is requested. It runs on the thread
// that asks for the stop, so it touches nothing but the descriptor.
struct WakeOnStop {
  int fd;  // -1 when there is no eventfd to wake
  void operator()() const {
    if (fd < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
  }
};

// Where the child is on its way out.
enum class ExitStep {
  Running,  // the time-out and stop requests still apply
  Killed,   // its group got SIGKILL; waiting for its end
  Reaped,   // waited for; only what it left in the pipes is still to read
};

// Watches one started child to its end: feeds its stdin, drains its outputs,
// enforces the time-out and stop requests, and reaps it. Each round of Run
// checks the limits, closes what is spent, then sleeps in poll until the next
// event or time-out.
class Watcher {
 public:
  Watcher(Spawned child, const Command& cmd, std::stop_token stop);
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  ProcessResult Run() &&;

 private:
  using TimePoint = SteadyClock::time_point;
  enum class Source { Input, Stdout, Stderr, ChildEnd, StopWake };

  // One round; false once the run is over.
  bool step();
  void enforceLimits(TimePoint now);
  void closeSpentPipes(TimePoint now);
  bool pipesOpen() const { return in_.Open() || out_.Open() || err_.Open(); }
  // Nothing left to watch but the end, and no limit to honour while waiting.
  bool onlyTheEndLeft() const {
    return exit_ == ExitStep::Running && !pipesOpen() && !pidfd_.Open() && !deadline_ &&
           !stop_.stop_possible();
  }
  // poll's time-out in milliseconds: until the nearest limit, or a short while
  // when the child's end or a stop can only be noticed by looking; -1 for none.
  int nextTimeout(TimePoint now) const;
  // Sleeps in poll and handles what is ready; false when poll itself failed.
  bool waitAndHandle(int timeoutMs);
  void handle(Source src, short revents);
  void feedInput(short revents);
  void kill();
  void reap(bool block);
  ProcessResult result() &&;

  // The child, and how far it is on its way out.
  pid_t pid_;
  Fd pidfd_;  // readable once the child ends; not open where the kernel has none
  ExitStep exit_ = ExitStep::Running;
  int status_ = 0;
  bool lost_ = false;  // someone else reaped it; its status is unknown

  // Our ends of its pipes, each open while there is something to read or write.
  Fd in_;
  std::string_view input_;  // what is left to write into in_
  Fd out_, err_;

  // What ends the next poll besides the pipes: the time-out, a stop request
  // and, once the child is killed or gone, the drain grace.
  std::optional<TimePoint> deadline_;
  std::stop_token stop_;
  Fd wake_;  // written by onStop_; declared first so it outlives the callback
  std::stop_callback<WakeOnStop> onStop_;  // registers nothing for a token that cannot stop
  std::optional<TimePoint> drainUntil_;

  ProcessResult res_;
};

Watcher::Watcher(Spawned child, const Command& cmd, std::stop_token stop)
    : pid_(child.pid),
      pidfd_(pidfdOpen(child.pid)),
      in_(std::move(child.in)),
      out_(std::move(child.out)),
      err_(std::move(child.err)),
      stop_(std::move(stop)),
      wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      onStop_(stop_, WakeOnStop{wake_.Get()}) {
  if (cmd.stdin_data) input_ = *cmd.stdin_data;
  if (in_.Open()) {
    if (input_.empty())
      in_.Reset();
    else
      fcntl(in_.Get(), F_SETFL, fcntl(in_.Get(), F_GETFL) | O_NONBLOCK);
  }
  if (cmd.timeout.count() > 0) deadline_ = SteadyClock::now() + cmd.timeout;
}

ProcessResult Watcher::Run() && {
  while (step()) {
  }
  if (exit_ != ExitStep::Reaped) reap(true);
  return std::move(*this).result();
}

bool Watcher::step() {
  const auto now = SteadyClock::now();
  enforceLimits(now);
  closeSpentPipes(now);
  if (exit_ == ExitStep::Reaped && !pipesOpen()) return false;
  if (onlyTheEndLeft()) {
    reap(true);
    return false;
  }
  if (!waitAndHandle(nextTimeout(now))) {
    // Should not happen; make sure the child does not outlive us unseen.
    kill();
    return false;
  }
  if (exit_ != ExitStep::Reaped && !pidfd_.Open()) reap(false);
  if (exit_ == ExitStep::Reaped && !drainUntil_) drainUntil_ = SteadyClock::now() + kDrainGrace;
  return true;
}

void Watcher::enforceLimits(TimePoint now) {
  if (exit_ != ExitStep::Running) return;
  if (stop_.stop_requested()) {
    res_.cancelled = true;
    kill();
  } else if (deadline_ && now >= *deadline_) {
    res_.timed_out = true;
    kill();
  }
}

void Watcher::closeSpentPipes(TimePoint now) {
  if (exit_ == ExitStep::Reaped) in_.Reset();  // nobody reads it any more
  // Whatever still holds the pipes open outlived the child; stop waiting for it.
  if (drainUntil_ && now >= *drainUntil_) {
    in_.Reset();
    out_.Reset();
    err_.Reset();
  }
}

int Watcher::nextTimeout(TimePoint now) const {
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  if (exit_ == ExitStep::Running && deadline_) consider(*deadline_);
  if (drainUntil_) consider(*drainUntil_);
  if (exit_ != ExitStep::Reaped && !pidfd_.Open()) consider(now + kReapPoll);
  if (exit_ == ExitStep::Running && !wake_.Open() && stop_.stop_possible())
    consider(now + kReapPoll);
  if (!next) return -1;
  auto left = std::chrono::ceil<milliseconds>(*next - now).count();
  return int(std::clamp<milliseconds::rep>(left, 0, std::numeric_limits<int>::max()));
}

bool Watcher::waitAndHandle(int timeoutMs) {
  pollfd fds[5];
  Source sources[5];
  nfds_t n = 0;
  auto watch = [&](const Fd& fd, short events, Source src) {
    fds[n] = {fd.Get(), events, 0};
    sources[n++] = src;
  };
  if (in_.Open()) watch(in_, POLLOUT, Source::Input);
  if (out_.Open()) watch(out_, POLLIN, Source::Stdout);
  if (err_.Open()) watch(err_, POLLIN, Source::Stderr);
  if (exit_ != ExitStep::Reaped && pidfd_.Open()) watch(pidfd_, POLLIN, Source::ChildEnd);
  if (exit_ == ExitStep::Running && wake_.Open()) watch(wake_, POLLIN, Source::StopWake);

  int ready = ::poll(fds, n, timeoutMs);
  if (ready < 0) return errno == EINTR;
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents) handle(sources[i], fds[i].revents);
  }
  return true;
}

void Watcher::handle(Source src, short revents) {
  switch (src) {
    case Source::Input:
      feedInput(revents);
      break;
    case Source::Stdout:
      drainOnce(out_, res_.stdout_data);
      break;
    case Source::Stderr:
      drainOnce(err_, res_.stderr_data);
      break;
    case Source::ChildEnd:
      reap(true);
      break;
    case Source::StopWake: {
      uint64_t v;
      [[maybe_unused]] auto r = ::read(wake_.Get(), &v, sizeof v);
      break;
    }
  }
}

void Watcher::feedInput(short revents) {
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
    in_.Reset();
    return;
  }
  ssize_t w = writeNoSigpipe(in_.Get(), input_.data(), input_.size());
  if (w > 0)
    input_.remove_prefix(size_t(w));
  else if (w < 0 && errno != EAGAIN && errno != EINTR)
    in_.Reset();
  if (input_.empty()) in_.Reset();
}

void Watcher::kill() {
  if (exit_ != ExitStep::Running) return;
  exit_ = ExitStep::Killed;
  ::kill(-pid_, SIGKILL);
  drainUntil_ = SteadyClock::now() + kDrainGrace;
}

void Watcher::reap(bool block) {
  for (;;) {
    pid_t r = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
    if (r == pid_) {
      exit_ = ExitStep::Reaped;
      return;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {  // someone else reaped it (SIGCHLD ignored?): the outcome is lost
      exit_ = ExitStep::Reaped;
      lost_ = true;
    }
    return;
  }
}

ProcessResult Watcher::result() && {
  if (lost_) return std::move(res_);  // exit_code stays -1
  if (WIFEXITED(status_))
    res_.exit_code = WEXITSTATUS(status_);
  else if (WIFSIGNALED(status_))
    res_.term_signal = WTERMSIG(status_);
  return std::move(res_);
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
  Spawned child = TRY(spawnChild(cmd));
  return Watcher(std::move(child), cmd, std::move(stop)).Run();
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
