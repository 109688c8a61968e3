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

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/process_scope.hpp"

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
// How much one read takes from a pipe.
constexpr size_t kReadChunk = 65536;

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

// "start <program>: <cause>", telling the caller which step failed.
Error startError(std::string_view prog, StartStep step, Error cause) {
  Error e = prog.empty() ? cause.Wrap("start") : cause.Wrap(fmt::format("start {}", prog));
  e.detail = std::make_shared<StartFailure>(step, std::move(cause));
  return e;
}

// The child's three streams: a pipe for stdin only when there is input, and
// none for stderr when it goes into stdout.
struct ChildPipes {
  std::optional<Pipe> in;
  Pipe out;
  std::optional<Pipe> err;
};

Result<ChildPipes> makeChildPipes(const Command& cmd) {
  const std::string& prog = cmd.argv[0];
  auto made = [&](Result<Pipe> p, StartStep step) -> Result<Pipe> {
    if (!p) return std::unexpected(startError(prog, step, p.error()));
    return p;
  };
  ChildPipes p;
  if (cmd.stdin_data) p.in = TRY(made(makePipe(), StartStep::StdinPipe));
  p.out = TRY(made(makePipe(), StartStep::StdoutPipe));
  if (!cmd.merge_stderr || cmd.tee_stderr) p.err = TRY(made(makePipe(), StartStep::StderrPipe));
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

// Starts cmd with what s prepared; rc is what preparing it returned. The
// child's environment is env when given, else cmd's.
Result<pid_t> spawnPrepared(const Command& cmd, SpawnSetup& s, int rc,
                            const std::vector<std::string>* env = nullptr) {
  const std::string& prog = cmd.argv[0];
  if (rc != 0)
    return std::unexpected(
        startError(prog, StartStep::Spawn, MakeError("cannot prepare the child")));
  // A bare name is looked up here, in PATH's absolute folders only: the
  // C library's search would also take an empty or relative entry, against
  // the child's folder (a worktree the agent writes).
  std::string path = prog;
  if (prog.find('/') == std::string::npos) {
    auto found = LookPath(prog);
    if (!found)
      return std::unexpected(
          startError(prog, StartStep::Spawn, MakeError(ErrnoDescription(ENOENT))));
    path = std::move(*found);
  }
  std::vector<char*> argv = cStrings(cmd.argv);
  if (env == nullptr && cmd.env) env = &*cmd.env;
  std::vector<char*> envp;
  if (env) envp = cStrings(*env);
  pid_t pid = -1;
  int spawnErr = 0;
  {
    // Known before its end can be seen, so the orphan reaper leaves it to us.
    auto known = internal::LockChildren();
    spawnErr = posix_spawn(&pid, path.c_str(), &s.actions, &s.attr, argv.data(),
                           env ? envp.data() : environ);
    if (spawnErr == 0) internal::NoteChild(pid);
  }
  if (spawnErr != 0)
    return std::unexpected(
        startError(prog, StartStep::Spawn, MakeError(ErrnoDescription(spawnErr))));
  return pid;
}

Result<Spawned> spawnChild(const Command& cmd) {
  if (cmd.argv.empty() || cmd.argv[0].empty())
    return std::unexpected(startError("", StartStep::Spawn, MakeError("empty command")));

  ChildPipes pipes = TRY(makeChildPipes(cmd));
  SpawnSetup s;
  int rc = addFileActions(s.actions, cmd, pipes);
  rc |= setAttributes(s.attr, cmd);
  std::optional<std::vector<std::string>> env;
  if (cmd.scope) {
    env = cmd.env ? *cmd.env : CurrentEnvironment();
    const std::string& entry = cmd.scope->EnvEntry();
    const size_t eq = entry.find('=');
    SetEnv(*env, std::string_view(entry).substr(0, eq), std::string_view(entry).substr(eq + 1));
  }
  const pid_t pid = TRY(spawnPrepared(cmd, s, rc, env ? &*env : nullptr));
  // It leads a group of its own.
  if (cmd.scope) cmd.scope->AddGroup(pid);

  Spawned sp;
  sp.pid = pid;
  if (pipes.in) sp.in = std::move(pipes.in->write);
  sp.out = std::move(pipes.out.read);
  if (pipes.err) sp.err = std::move(pipes.err->read);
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

// Where the bytes of one output stream go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Bytes(ProcessControl& control, std::string_view data) = 0;
  // The stream is at its end, or we stopped reading it.
  virtual void End(ProcessControl& control) = 0;
  virtual void Stop() {}
};

// RunProcess keeps every byte.
class CollectSink final : public Sink {
 public:
  explicit CollectSink(std::string& out) : out_(out) {}
  void Bytes(ProcessControl&, std::string_view data) override { out_.append(data); }
  void End(ProcessControl&) override {}

 private:
  std::string& out_;
};

// Standard error both into the combined output and on its own.
class TeeSink final : public Sink {
 public:
  TeeSink(std::string& both, std::string& alone) : both_(both), alone_(alone) {}
  void Bytes(ProcessControl&, std::string_view data) override {
    both_.append(data);
    alone_.append(data);
  }
  void End(ProcessControl&) override {}

 private:
  std::string& both_;
  std::string& alone_;
};

// StreamProcess hands each line to its callback.
class LineSink final : public Sink {
 public:
  using Callback = std::function<void(ProcessControl&, Line)>;
  LineSink(size_t limit, const Callback& callback, LongLines longLines = {})
      : callback_(callback),
        reader_(
            limit, [this](Line l) { return emit(l); }, std::move(longLines)) {}

  void Bytes(ProcessControl& control, std::string_view data) override {
    control_ = &control;
    reader_.Feed(data);
  }
  void End(ProcessControl& control) override {
    control_ = &control;
    reader_.Finish();
  }
  void Stop() override { stopped_ = true; }

 private:
  bool emit(Line line) {
    if (stopped_) return false;
    if (callback_) callback_(*control_, line);
    return !stopped_;
  }

  const Callback& callback_;
  ProcessControl* control_ = nullptr;  // the run feeding us, set before each feed
  bool stopped_ = false;
  LineReader reader_;
};

// Wakes the watcher's poll when the run is cancelled. It runs on the thread
// that cancels, so it touches nothing but the descriptor.
struct WakeOnCancel {
  int fd;  // -1 when there is no eventfd to wake
  void operator()() const {
    if (fd < 0) return;
    uint64_t one = 1;
    [[maybe_unused]] auto r = ::write(fd, &one, sizeof one);
  }
};

// What the watcher enforces besides reading, and where the output goes.
struct WatchSetup {
  Sink* out = nullptr;
  Sink* err = nullptr;  // unused when stderr goes into stdout
  std::string_view input;
  milliseconds timeout{0};
  CancelToken cancel;
  KillPolicy kill;
  milliseconds tick{0};
  const std::function<void(ProcessControl&)>* on_tick = nullptr;
};

// Where the child is on its way out.
enum class ExitStep {
  Running,  // the limits still apply, unless a kill is under way
  Reaped,   // waited for; only what it left in the pipes is still to read
};

// How far the kill of its group has come.
enum class KillStep {
  None,
  Terminating,  // SIGTERM sent; looking whether the group is gone until the grace ends
  Done,         // the group is gone or got SIGKILL
};

// Watches one started child to its end: feeds its stdin, drains its outputs
// into their sinks, enforces the time-out, the cancellation and the ticks,
// kills its group when asked, and reaps it. Each round of Run checks the
// limits, moves a kill on, closes what is spent, then sleeps in poll until the
// next event or deadline.
class Watcher final : public ProcessControl {
 public:
  Watcher(Spawned child, WatchSetup setup);
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  ProcessExit Run() &&;

  void KillGroup() override { startKill(SteadyClock::now()); }
  void StopReading(Stream s) override;

 private:
  using TimePoint = SteadyClock::time_point;
  enum class Source { Input, Stdout, Stderr, ChildEnd, CancelWake };

  // One round; false once the run is over.
  bool step();
  void enforceLimits(TimePoint now);
  void advanceKill(TimePoint now);
  void closeSpentPipes(TimePoint now);
  bool pipesOpen() const { return in_.Open() || out_.Open() || err_.Open(); }
  bool limitsApply() const { return exit_ == ExitStep::Running && kill_ == KillStep::None; }
  bool finished() const {
    return exit_ == ExitStep::Reaped && !pipesOpen() && kill_ != KillStep::Terminating;
  }
  // Nothing left to watch but the end, and no limit to honour while waiting.
  bool onlyTheEndLeft() const {
    return limitsApply() && !pipesOpen() && !pidfd_.Open() && !deadline_ && !cancel_.CanCancel() &&
           !nextTick_;
  }
  // poll's time-out in milliseconds: until the nearest deadline, or a short
  // while when the child's end or a cancellation can only be noticed by
  // looking; -1 for none.
  int nextTimeout(TimePoint now) const;
  // Sleeps in poll and handles what is ready; false when poll itself failed.
  bool waitAndHandle(int timeoutMs);
  void handle(Source src, short revents);
  void feedInput(short revents);
  void drain(Fd& fd, Sink* sink);
  void endStream(Fd& fd, Sink* sink);
  void startKill(TimePoint now);
  void forceKill(TimePoint now);
  // Only asked once the leader is reaped: an unreaped zombie still counts as a
  // member, and the group would live until the grace ends.
  bool groupGone() const { return ::kill(-pid_, 0) != 0 && errno == ESRCH; }
  void startDrainGrace(TimePoint now);
  void reap(bool block);
  ProcessExit result() const;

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
  Sink* outSink_;
  Sink* errSink_;

  // What ends the next poll besides the pipes: the time-out, the cancellation,
  // the next tick, the steps of a kill and, once the child is killed or gone,
  // the drain grace.
  std::optional<TimePoint> deadline_;
  CancelToken cancel_;
  Fd wake_;  // written by onCancel_; declared first so it outlives the callback
  CancelCallback onCancel_;
  milliseconds tick_;
  const std::function<void(ProcessControl&)>* onTick_;
  std::optional<TimePoint> nextTick_;
  KillPolicy policy_;
  KillStep kill_ = KillStep::None;
  TimePoint killAt_{}, nextKillPoll_{};
  std::optional<TimePoint> drainUntil_;

  ProcessExit res_;
};

Watcher::Watcher(Spawned child, WatchSetup setup)
    : pid_(child.pid),
      pidfd_(internal::PidfdOpen(child.pid)),
      in_(std::move(child.in)),
      input_(setup.input),
      out_(std::move(child.out)),
      err_(std::move(child.err)),
      outSink_(setup.out),
      errSink_(setup.err),
      cancel_(std::move(setup.cancel)),
      wake_(cancel_.CanCancel() ? eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) : -1),
      onCancel_(cancel_, WakeOnCancel{wake_.Get()}),
      tick_(setup.tick),
      onTick_(setup.on_tick && *setup.on_tick ? setup.on_tick : nullptr),
      policy_(setup.kill) {
  if (in_.Open()) {
    if (input_.empty())
      in_.Reset();
    else
      fcntl(in_.Get(), F_SETFL, fcntl(in_.Get(), F_GETFL) | O_NONBLOCK);
  }
  const auto now = SteadyClock::now();
  if (setup.timeout.count() > 0) deadline_ = now + setup.timeout;
  if (onTick_ && tick_.count() > 0) nextTick_ = now + tick_;
  if (policy_.poll.count() <= 0) policy_.poll = KillPolicy{}.poll;
}

ProcessExit Watcher::Run() && {
  while (step()) {
  }
  endStream(out_, outSink_);
  endStream(err_, errSink_);
  if (exit_ != ExitStep::Reaped) reap(true);
  return result();
}

void Watcher::StopReading(Stream s) {
  Sink* sink = s == Stream::Stdout ? outSink_ : errSink_;
  if (sink) sink->Stop();
}

bool Watcher::step() {
  const auto now = SteadyClock::now();
  enforceLimits(now);
  advanceKill(now);
  closeSpentPipes(now);
  if (finished()) return false;
  if (onlyTheEndLeft()) {
    reap(true);
    return false;
  }
  if (!waitAndHandle(nextTimeout(now))) {
    // Should not happen; make sure the child does not outlive us unseen.
    if (exit_ != ExitStep::Reaped) forceKill(SteadyClock::now());
    return false;
  }
  if (exit_ != ExitStep::Reaped && !pidfd_.Open()) reap(false);
  return true;
}

void Watcher::enforceLimits(TimePoint now) {
  if (!limitsApply()) return;
  if (cancel_.Cancelled()) {
    res_.cancelled = true;
    startKill(now);
  } else if (deadline_ && now >= *deadline_) {
    res_.timed_out = true;
    startKill(now);
  } else if (nextTick_ && now >= *nextTick_) {
    nextTick_ = now + tick_;
    (*onTick_)(*this);
  }
}

void Watcher::advanceKill(TimePoint now) {
  if (kill_ != KillStep::Terminating) return;
  if (exit_ != ExitStep::Reaped) reap(false);
  if (exit_ == ExitStep::Reaped && groupGone()) {
    kill_ = KillStep::Done;
  } else if (now >= killAt_) {
    forceKill(now);
  } else if (now >= nextKillPoll_) {
    nextKillPoll_ = now + policy_.poll;
  }
}

void Watcher::closeSpentPipes(TimePoint now) {
  if (exit_ == ExitStep::Reaped) in_.Reset();  // nobody reads it any more
  // Whatever still holds the pipes open outlived the child; stop waiting for it.
  if (drainUntil_ && now >= *drainUntil_) {
    in_.Reset();
    endStream(out_, outSink_);
    endStream(err_, errSink_);
  }
}

int Watcher::nextTimeout(TimePoint now) const {
  std::optional<TimePoint> next;
  auto consider = [&](std::optional<TimePoint> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  if (limitsApply()) {
    consider(deadline_);
    consider(cancel_.Deadline());
    consider(nextTick_);
  }
  if (kill_ == KillStep::Terminating) {
    consider(killAt_);
    consider(nextKillPoll_);
  }
  if (out_.Open() || err_.Open()) consider(drainUntil_);
  if (exit_ != ExitStep::Reaped && !pidfd_.Open()) consider(now + kReapPoll);
  if (limitsApply() && !wake_.Open() && cancel_.CanCancel()) consider(now + kReapPoll);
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
  if (limitsApply() && wake_.Open()) watch(wake_, POLLIN, Source::CancelWake);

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
      drain(out_, outSink_);
      break;
    case Source::Stderr:
      drain(err_, errSink_);
      break;
    case Source::ChildEnd:
      reap(true);
      break;
    case Source::CancelWake: {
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

// Reads what is there; the stream ends at its end or on an error.
void Watcher::drain(Fd& fd, Sink* sink) {
  if (!fd.Open()) return;
  char buf[kReadChunk];
  ssize_t n = ::read(fd.Get(), buf, sizeof buf);
  if (n > 0) {
    if (sink) sink->Bytes(*this, std::string_view(buf, size_t(n)));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    endStream(fd, sink);
  }
}

void Watcher::endStream(Fd& fd, Sink* sink) {
  if (!fd.Open()) return;
  fd.Reset();
  if (sink) sink->End(*this);
}

void Watcher::startKill(TimePoint now) {
  if (!limitsApply()) return;
  res_.killed = true;
  if (policy_.grace.count() <= 0) {
    forceKill(now);
    return;
  }
  ::kill(-pid_, SIGTERM);  // a failure changes nothing: the next look finds the group gone
  kill_ = KillStep::Terminating;
  killAt_ = now + policy_.grace;
  nextKillPoll_ = now + policy_.poll;
}

void Watcher::forceKill(TimePoint now) {
  if (kill_ == KillStep::Done) return;
  kill_ = KillStep::Done;
  ::kill(-pid_, SIGKILL);
  startDrainGrace(now);
}

void Watcher::startDrainGrace(TimePoint now) {
  if (!drainUntil_) drainUntil_ = now + kDrainGrace;
}

// Wherever the child's end is seen (the kill's look included), the drain grace
// starts with it: once the end is known nothing else may bound the next poll.
void Watcher::reap(bool block) {
  for (;;) {
    pid_t r = ::waitpid(pid_, &status_, block ? 0 : WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {  // someone else reaped it (SIGCHLD ignored?): the outcome is lost
      lost_ = true;
      break;
    }
    return;
  }
  exit_ = ExitStep::Reaped;
  internal::ForgetChild(pid_);
  startDrainGrace(SteadyClock::now());
}

ProcessExit Watcher::result() const {
  ProcessExit r = res_;
  if (lost_) return r;  // exit_code stays -1
  if (WIFEXITED(status_))
    r.exit_code = WEXITSTATUS(status_);
  else if (WIFSIGNALED(status_))
    r.term_signal = WTERMSIG(status_);
  return r;
}

// Why a run failed, in the words callers put into their own messages.
Status checkOutcome(int exitCode, int termSignal, bool timedOut, bool cancelled) {
  if (timedOut) return Fail("timed out", ErrorKind::Timeout);
  if (cancelled) return Fail("cancelled", ErrorKind::Cancelled);
  if (termSignal != 0) {
    std::string name =
        sigdescr_np(termSignal) ? sigdescr_np(termSignal) : fmt::format("signal {}", termSignal);
    if (!name.empty()) name[0] = char(std::tolower(static_cast<unsigned char>(name[0])));
    return Fail("signal: " + name);
  }
  if (exitCode != 0) return Fail(fmt::format("exit status {}", exitCode));
  return {};
}

}  // namespace

Status ProcessResult::Check() const {
  return checkOutcome(exit_code, term_signal, timed_out, cancelled);
}

Status ProcessExit::Check() const {
  return checkOutcome(exit_code, term_signal, timed_out, cancelled);
}

Result<Child> Child::Spawn(const Command& cmd, int out, int in) {
  if (cmd.argv.empty() || cmd.argv[0].empty())
    return std::unexpected(startError("", StartStep::Spawn, MakeError("empty command")));
  const std::string& prog = cmd.argv[0];

  // Our own copies above 2, so that the dup2s below always clear close-on-exec.
  auto copyAbove2 = [&](int fd, StartStep step) -> Result<Fd> {
    if (fd < 0) return Fd();
    Fd copy(fcntl(fd, F_DUPFD_CLOEXEC, 3));
    if (!copy.Open())
      return std::unexpected(
          startError(prog, step, MakeError("dup descriptor: " + ErrnoDescription(errno))));
    return copy;
  };
  Fd output = TRY(copyAbove2(out, StartStep::StdoutPipe));
  Fd input = TRY(copyAbove2(in, StartStep::StdinPipe));
  SpawnSetup s;
  int rc = 0;
  if (output.Open()) {
    rc |= posix_spawn_file_actions_adddup2(&s.actions, output.Get(), 1);
    rc |= posix_spawn_file_actions_adddup2(&s.actions, output.Get(), 2);
  }
  if (input.Open()) rc |= posix_spawn_file_actions_adddup2(&s.actions, input.Get(), 0);
  rc |= posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);
  if (!cmd.dir.empty()) rc |= posix_spawn_file_actions_addchdir_np(&s.actions, cmd.dir.c_str());
  sigset_t all, none;
  std::memset(&all, 0xff, sizeof all);
  sigemptyset(&none);
  rc |= posix_spawnattr_setflags(&s.attr, short(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  rc |= posix_spawnattr_setsigdefault(&s.attr, &all);
  rc |= posix_spawnattr_setsigmask(&s.attr, &none);
  const pid_t pid = TRY(spawnPrepared(cmd, s, rc));
  // Unreaped, the pid cannot be reused yet, so this pidfd is the child's.
  return Child(pid, Fd(internal::PidfdOpen(pid)));
}

Status Child::Signal(int sig) {
  if (ended_) return Fail(fmt::format("signal pid {}: the process has ended", pid_));
  int rc;
#ifdef SYS_pidfd_send_signal
  if (pidfd_.Open())
    rc = int(syscall(SYS_pidfd_send_signal, pidfd_.Get(), sig, nullptr, 0));
  else
    rc = ::kill(pid_, sig);  // still unreaped, so still ours
#else
  rc = ::kill(pid_, sig);
#endif
  if (rc != 0) return Fail(fmt::format("signal pid {}: {}", pid_, ErrnoDescription(errno)));
  return {};
}

Result<std::string> Child::Wait() {
  auto r = TRY(reap(true));
  if (!r) return Fail(fmt::format("wait for pid {}: not ended", pid_));
  return *r;
}

Result<std::optional<std::string>> Child::TryWait() {
  return reap(false);
}

Result<std::optional<std::string>> Child::reap(bool block) {
  if (ended_) return ended_;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (r == 0) return std::optional<std::string>();
    if (r == pid_) {
      internal::ForgetChild(pid_);
      break;
    }
    if (errno == EINTR) continue;
    return Fail(fmt::format("wait for pid {}: {}", pid_, ErrnoDescription(errno)));
  }
  if (WIFEXITED(status))
    ended_ = fmt::format("exit status {}", WEXITSTATUS(status));
  else if (WIFSIGNALED(status))
    ended_ = fmt::format("signal {}", WTERMSIG(status));
  else
    ended_ = fmt::format("wait status {}", status);
  pidfd_.Reset();
  return ended_;
}

Status SignalGroup(pid_t pgid, int sig) {
  if (pgid <= 1) return Fail(fmt::format("signal group {}: invalid group", pgid));
  if (::kill(-pgid, sig) != 0)
    return Fail(fmt::format("signal group {}: {}", pgid, ErrnoDescription(errno)));
  return {};
}

Result<ProcessResult> RunProcess(const Command& cmd, std::stop_token stop) {
  Spawned child = TRY(spawnChild(cmd));
  ProcessResult res;
  CollectSink out(res.stdout_data), err(res.stderr_data);
  TeeSink tee(res.stdout_data, res.stderr_data);
  WatchSetup setup{.out = &out,
                   .err = cmd.merge_stderr && cmd.tee_stderr ? static_cast<Sink*>(&tee) : &err,
                   .timeout = cmd.timeout,
                   .cancel = CancelToken::FromStopToken(std::move(stop)),
                   .kill = KillPolicy{.grace = milliseconds{0}}};
  if (cmd.stdin_data) setup.input = *cmd.stdin_data;
  ProcessExit exit = Watcher(std::move(child), std::move(setup)).Run();
  res.exit_code = exit.exit_code;
  res.term_signal = exit.term_signal;
  res.timed_out = exit.timed_out;
  res.cancelled = exit.cancelled;
  return res;
}

Result<ProcessExit> StreamProcess(const Command& cmd, const StreamOptions& opts,
                                  const CancelToken& cancel) {
  Spawned child = TRY(spawnChild(cmd));
  const pid_t pid = child.pid;
  auto limit = [](size_t l, size_t fallback) { return l > 0 ? l : fallback; };
  LineSink out(limit(opts.stdout_line_limit, kStdoutLineLimit), opts.on_stdout,
               opts.stdout_long_lines);
  LineSink err(limit(opts.stderr_line_limit, kStderrLineLimit), opts.on_stderr);
  WatchSetup setup{.out = &out,
                   .err = &err,
                   .timeout = cmd.timeout,
                   .cancel = cancel,
                   .kill = opts.kill,
                   .tick = opts.tick_interval,
                   .on_tick = &opts.on_tick};
  if (cmd.stdin_data) setup.input = *cmd.stdin_data;
  Watcher watcher(std::move(child), std::move(setup));
  if (opts.on_start) opts.on_start(pid);
  return std::move(watcher).Run();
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
