#include "base/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "support/git_world.hpp"
#include "support/testutil.hpp"

namespace quorlane::base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::GoneOrZombie;
using testutil::ProcState;
using testutil::ReadFile;
using testutil::TempDir;

Command Sh(std::string script) {
  return Command{{"/bin/sh", "-c", std::move(script)}};
}

struct Case {
  const char* name;
  Command cmd;
  int exit_code;
  std::string out;
  std::string err;
  std::string check;  // text of Check(), empty for success
};

TEST(RunProcess, ExitCodesOutputsAndInput) {
  Command withStdin{{"/bin/cat"}};
  withStdin.stdin_data = "line one\nline two";
  Command merged = Sh("printf a; printf b >&2; printf c");
  merged.merge_stderr = true;
  // Apart as well (standard error alone: across two pipes the order is the
  // order of arrival, which a busy machine may change).
  Command teed = Sh("printf b >&2");
  teed.merge_stderr = true;
  teed.tee_stderr = true;
  Command literalArgs{{"/usr/bin/printf", "%s|", "a b", "\"$HOME\"", "*", "; exit 9"}};
  Command env = Sh("printf '%s/%s' \"$ONLY\" \"${HOME-unset}\"");
  env.env = std::vector<std::string>{"ONLY=this"};
  Command viaPath{{"printf", "%s", "found"}};  // no slash: looked up in PATH

  std::vector<Case> cases = {
      {"exit code", Sh("exit 3"), 3, "", "", "exit status 3"},
      {"split outputs", Sh("printf out; printf err >&2"), 0, "out", "err", ""},
      {"merged stderr", merged, 0, "abc", "", ""},
      {"merged stderr kept apart too", teed, 0, "b", "b", ""},
      {"stdin from buffer", withStdin, 0, "line one\nline two", "", ""},
      {"no stdin is /dev/null", Command{{"/bin/cat"}}, 0, "", "", ""},
      {"arguments reach the child verbatim", literalArgs, 0, "a b|\"$HOME\"|*|; exit 9|", "", ""},
      {"given environment replaces ours", env, 0, "this/unset", "", ""},
      {"program from PATH", viaPath, 0, "found", "", ""},
      {"killed by a signal", Sh("kill -TERM $$"), -1, "", "", "signal: terminated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(auto r, RunProcess(c.cmd));
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.stdout_data, c.out);
    EXPECT_EQ(r.stderr_data, c.err);
    auto st = r.Check();
    EXPECT_EQ(st.has_value() ? std::string() : st.error().message, c.check);
    EXPECT_EQ(r.Success(), c.check.empty());
  }
}

TEST(RunProcess, WorkingFolder) {
  TempDir dir;
  Command cmd{{"/bin/pwd"}};
  cmd.dir = dir.path().string();
  ASSERT_OK_AND_ASSIGN(auto r, RunProcess(cmd));
  EXPECT_EQ(r.stdout_data, std::filesystem::canonical(dir.path()).string() + "\n");

  Command missing{{"/bin/pwd"}};
  missing.dir = dir.File("nope");
  EXPECT_FALSE(RunProcess(missing).has_value());
}

TEST(RunProcess, ProgramThatCannotStart) {
  auto r = RunProcess(Command{{"quorlane-no-such-program"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "start quorlane-no-such-program: No such file or directory");
  EXPECT_FALSE(RunProcess(Command{}).has_value());
}

// An empty or relative entry of PATH would find a program of the same name
// in the child's folder, which is a worktree the agent writes.
TEST(RunProcess, BareNamesAreNeverFoundInTheChildsFolder) {
  TempDir dir;
  testutil::WriteFile(dir.File("qlprog"), "#!/bin/sh\necho planted\n",
                      std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir.File("sub"));
  testutil::WriteFile(dir.File("sub/qlprog"), "#!/bin/sh\necho planted\n",
                      std::filesystem::perms::owner_all);
  const std::string system = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  for (const std::string& path :
       std::vector<std::string>{".", "", ":" + system, system + "::", "sub:" + system}) {
    SCOPED_TRACE("PATH=" + path);
    testutil::ScopedEnv env("PATH", path);
    Command cmd{{"qlprog"}};
    cmd.dir = dir.path().string();
    auto r = RunProcess(cmd);
    ASSERT_FALSE(r.has_value()) << r->stdout_data;
    EXPECT_EQ(r.error().message, "start qlprog: No such file or directory");
  }
  // An absolute folder of PATH is searched, whatever the child's folder.
  testutil::ScopedEnv env("PATH", dir.File("sub"));
  Command cmd{{"qlprog"}};
  cmd.dir = "/";
  ASSERT_OK_AND_ASSIGN(auto r, RunProcess(cmd));
  EXPECT_EQ(r.stdout_data, "planted\n");
}

// The child reads all of its input before writing, and writes more than a pipe
// holds on both streams: only a parent that feeds and drains at once finishes.
TEST(RunProcess, LargeInputAndOutputsDoNotDeadlock) {
  std::string input(3 << 20, 'x');
  for (size_t i = 0; i < input.size(); i += 4097) input[i] = char('a' + i % 26);
  Command cmd = Sh("cat > /dev/null; head -c 2000000 /dev/zero >&2; head -c 1500000 /dev/zero");
  cmd.stdin_data = input;
  auto r = RunProcess(cmd);
  ASSERT_OK(r);
  EXPECT_EQ(r->stdout_data.size(), 1500000u);
  EXPECT_EQ(r->stderr_data.size(), 2000000u);

  Command echo{{"/bin/cat"}};
  echo.stdin_data = input;
  auto e = RunProcess(echo);
  ASSERT_OK(e);
  EXPECT_TRUE(e->stdout_data == input);
}

TEST(RunProcess, ChildThatIgnoresItsInput) {
  Command cmd = Sh("exit 0");
  cmd.stdin_data = std::string(1 << 20, 'y');  // the reader is gone before we finish
  auto r = RunProcess(cmd);
  ASSERT_OK(r);
  EXPECT_TRUE(r->Success());
}

TEST(RunProcess, TimeoutKillsTheWholeGroup) {
  TempDir dir;
  std::string pidFile = dir.File("grandchild");
  // The grandchild keeps our stdout open, so only killing the group ends the run.
  Command cmd = Sh("sleep 60 & echo $! > '" + pidFile + "'; wait");
  cmd.timeout = 300ms;
  ASSERT_OK_AND_ASSIGN(auto r, RunProcess(cmd));
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.term_signal, SIGKILL);
  auto st = r.Check();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::Timeout));
  pid_t grandchild = std::stoi(ReadFile(pidFile));
  EXPECT_TRUE(GoneOrZombie(grandchild));
}

TEST(RunProcess, StopRequestKillsTheGroup) {
  TempDir dir;
  std::string pidFile = dir.File("grandchild");
  std::stop_source source;
  std::jthread stopper([&] {
    // Stop once the grandchild exists, so the kill must reach it.
    (void)testutil::Eventually([&] { return std::filesystem::exists(pidFile); },
                               "the grandchild to start");
    source.request_stop();
  });
  Command cmd = Sh("sleep 60 & echo $! > '" + pidFile + ".tmp'; mv '" + pidFile + ".tmp' '" +
                   pidFile + "'; wait");
  ASSERT_OK_AND_ASSIGN(auto r, RunProcess(cmd, source.get_token()));
  EXPECT_TRUE(r.cancelled);
  EXPECT_FALSE(r.timed_out);
  auto st = r.Check();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::Cancelled));
  EXPECT_TRUE(GoneOrZombie(std::stoi(ReadFile(pidFile))));
}

// A grandchild in a session of its own escapes the group kill and holds our
// pipes open for a minute; the run still ends, shortly after the child does,
// with what the child wrote and how it ended.
TEST(RunProcess, EscapedGrandchildHoldingThePipesDoesNotHoldTheRun) {
  struct Case {
    const char* name;
    const char* end;  // how the child goes on after starting the grandchild
    std::chrono::milliseconds timeout;
    int exit_code;
    bool timed_out;
  };
  const Case cases[] = {
      {"child exits", "exit 3", 0ms, 3, false},
      {"child is killed at its time-out", "sleep 60", 300ms, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string pidFile = dir.File("escaped");
    Command cmd =
        Sh("printf out; printf err >&2; setsid sleep 60 & echo $! > '" + pidFile + "'; " + c.end);
    cmd.timeout = c.timeout;
    ASSERT_OK_AND_ASSIGN(auto r, RunProcess(cmd));
    pid_t escaped = std::stoi(ReadFile(pidFile));
    auto state = ProcState(escaped);
    ::kill(escaped, SIGKILL);
    // Nobody may reap it soon once it is gone, so a zombie counts as gone.
    EXPECT_TRUE(state && *state != 'Z') << "the run waited for the grandchild";
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_EQ(r.stdout_data, "out");
    EXPECT_EQ(r.stderr_data, "err");
  }
}

TEST(RunProcess, AlreadyStoppedTokenStartsNothingLong) {
  std::stop_source source;
  source.request_stop();
  auto r = RunProcess(Sh("sleep 60"), source.get_token());
  ASSERT_OK(r);
  EXPECT_TRUE(r->cancelled);
}

TEST(RunProcess, ChildGetsOnlyStandardDescriptors) {
  // A descriptor of ours without close-on-exec, and one with it.
  int leaky = ::open("/dev/null", O_RDONLY);
  int tidy = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(leaky, 0);
  ASSERT_GE(tidy, 0);
  // ls runs as a child of sh and lists sh's descriptors, not its own.
  auto r = RunProcess(Sh("ls /proc/$$/fd"));
  ::close(leaky);
  ::close(tidy);
  ASSERT_OK(r);
  EXPECT_EQ(r->stdout_data, "0\n1\n2\n");
}

std::vector<std::string> OpenDescriptors() {
  std::vector<std::string> fds;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    fds.push_back(e.path().filename().string());
  std::sort(fds.begin(), fds.end());
  return fds;
}

TEST(RunProcess, LeavesNoDescriptorOrChildBehind) {
  Command withInput{{"/bin/cat"}};
  withInput.stdin_data = "abc";
  Command slow = Sh("sleep 60");
  slow.timeout = 50ms;
  std::stop_source stopped;
  stopped.request_stop();
  auto before = OpenDescriptors();
  for (int round = 0; round < 2; ++round) {
    EXPECT_OK(RunProcess(Sh("echo out; echo err >&2")));
    EXPECT_OK(RunProcess(withInput));
    EXPECT_TRUE(RunProcess(slow)->timed_out);
    EXPECT_TRUE(RunProcess(Sh("sleep 60"), stopped.get_token())->cancelled);
    EXPECT_FALSE(RunProcess(Command{{"quorlane-no-such-program"}}).has_value());
  }
  EXPECT_EQ(OpenDescriptors(), before);
  // Every child was reaped: none is left running or as a zombie.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunProcess, OwnGroupDefaultSignalsEmptyMask) {
  // Ignore one signal and block another here; the child must see neither.
  struct sigaction ign {
  }, oldAct{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ign, &oldAct);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);

  // grep reads its own status: exec keeps the pid, and the shell, which
  // blocks every signal while it waits for a child, is out of the picture.
  auto r =
      RunProcess(Sh("read -r pid comm state ppid pgrp rest < /proc/$$/stat; "
                    "echo \"$pid $pgrp\"; exec grep -E '^Sig(Blk|Ign):' /proc/self/status"));

  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGUSR2, &oldAct, nullptr);
  ASSERT_OK(r);
  std::istringstream out(r->stdout_data);
  std::string pid, pgrp;
  out >> pid >> pgrp;
  EXPECT_EQ(pid, pgrp) << "child must lead its own process group";
  EXPECT_NE(pgrp, std::to_string(getpgrp()));
  EXPECT_THAT(r->stdout_data, HasSubstr("SigBlk:\t0000000000000000"));
  EXPECT_THAT(r->stdout_data, HasSubstr("SigIgn:\t0000000000000000"));
}

TEST(RunProcess, NewSessionLeavesTheTerminal) {
  // Fields 5 and 6 of /proc/PID/stat are the group and the session.
  Command cmd =
      Sh("read -r pid comm state ppid pgrp sid rest < /proc/$$/stat; "
         "echo \"$pid $pgrp $sid\"");
  for (bool session : {false, true}) {
    SCOPED_TRACE(session);
    cmd.new_session = session;
    auto r = RunProcess(cmd);
    ASSERT_OK(r);
    std::istringstream out(r->stdout_data);
    std::string pid, pgrp, sid;
    out >> pid >> pgrp >> sid;
    EXPECT_EQ(pid, pgrp);
    EXPECT_EQ(sid == pid, session);
  }
}

constexpr std::string_view kSkipped = "<skipped>";

// What StreamProcess handed over, and on which threads.
struct Capture {
  pid_t pid = -1;
  int starts = 0;
  pid_t pidAtFirstLine = 0;
  std::vector<std::string> out, err;  // a skipped line as kSkipped
  std::vector<std::thread::id> threads;

  StreamOptions Options() {
    StreamOptions o;
    o.on_start = [this](pid_t p) {
      ++starts;
      pid = p;
      threads.push_back(std::this_thread::get_id());
    };
    o.on_stdout = [this](ProcessControl&, Line l) { add(out, l); };
    o.on_stderr = [this](ProcessControl&, Line l) { add(err, l); };
    return o;
  }
  void add(std::vector<std::string>& to, Line l) {
    if (out.empty() && err.empty()) pidAtFirstLine = pid;
    to.emplace_back(l.skipped ? kSkipped : l.text);
    threads.push_back(std::this_thread::get_id());
  }
  bool AllOnThisThread() const {
    return std::all_of(threads.begin(), threads.end(),
                       [](auto id) { return id == std::this_thread::get_id(); });
  }
};

TEST(StreamProcess, LinesAsTheyCome) {
  struct Case {
    const char* name;
    std::string script;
    std::vector<std::string> out, err;
    size_t outLimit = kStdoutLineLimit;
    size_t errLimit = kStderrLineLimit;
    bool merge = false;
  };
  const std::string S(kSkipped);
  const Case cases[] = {
      {"reads ending mid-line are joined",
       "printf ab; sleep 0.1; printf 'c\\nd'; sleep 0.1; printf 'e\\n'",
       {"abc", "de"},
       {}},
      {"carriage return before the line feed dropped",
       "printf 'a\\r\\nb\\rc\\r\\n'",
       {"a", "b\rc"},
       {}},
      {"last line without line feed",
       "printf 'a\\nlast'; printf 'e1\\ne2' >&2",
       {"a", "last"},
       {"e1", "e2"}},
      {"blank lines", "printf '\\n\\nx\\n\\n'", {"", "", "x", ""}, {}},
      {"each stream has its own limit",
       "printf '0123456789\\nnext\\n'; printf '0123456789\\n0123456789abcdefgh\\nok\\n' >&2",
       {S, "next"},
       {"0123456789", S, "ok"},
       8,
       16},
      {"over-long line across reads",
       "printf 0123; sleep 0.1; printf 456789; sleep 0.1; printf 'ab\\nok\\n'",
       {S, "ok"},
       {},
       8},
      {"merged stderr arrives as stdout",
       "echo a; sleep 0.1; echo b >&2",
       {"a", "b"},
       {},
       8,
       8,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    StreamOptions opts = cap.Options();
    opts.stdout_line_limit = c.outLimit;
    opts.stderr_line_limit = c.errLimit;
    Command cmd = Sh(c.script);
    cmd.merge_stderr = c.merge;
    ASSERT_OK_AND_ASSIGN(auto exit, StreamProcess(cmd, opts));
    EXPECT_TRUE(exit.Success());
    EXPECT_FALSE(exit.killed);
    EXPECT_EQ(cap.out, c.out);
    EXPECT_EQ(cap.err, c.err);
  }
}

// The peak resident size of this process, in kB.
long PeakResidentKb() {
  std::istringstream status(ReadFile("/proc/self/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A 100 MB line goes through a 1 MiB buffer without being kept anywhere.
TEST(StreamProcess, HugeLineIsSkippedInBoundedMemory) {
  // "5" resets the peak to the present size.
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  bool reset = fd >= 0 && ::write(fd, "5", 1) == 1;
  if (fd >= 0) ::close(fd);
  if (!reset) GTEST_SKIP() << "the peak resident size cannot be reset here";
  long before = PeakResidentKb();
  ASSERT_GT(before, 0);
  Capture cap;
  ASSERT_OK_AND_ASSIGN(
      auto exit, StreamProcess(Sh("printf 'first\\n'; head -c 100000000 /dev/zero | tr '\\0' x; "
                                  "printf '\\nafter\\n'"),
                               cap.Options()));
  long growth = PeakResidentKb() - before;
  EXPECT_TRUE(exit.Success());
  EXPECT_EQ(cap.out, (std::vector<std::string>{"first", std::string(kSkipped), "after"}));
  EXPECT_LT(growth, 32 * 1024) << "peak grew by " << growth << " kB";
}

// Around 128 KiB, the most one argument may hold, a prompt has to go through
// stdin; the child may write a lot before it reads any of it.
TEST(StreamProcess, StdinFedWhileOutputIsRead) {
  struct Script {
    const char* name;
    const char* script;
    size_t linesBefore;  // lines written before stdin is read
  };
  const Script scripts[] = {
      {"echo", "cat", 0},
      {"writes first", "yes out | head -n 100000; cat; echo done >&2", 100000},
  };
  for (size_t size : {size_t(131071), size_t(131072), size_t(131073), size_t(1) << 20}) {
    std::string input;
    for (int i = 0; input.size() < size; ++i) {
      std::string n = std::to_string(i);
      input += "line " + std::string(60 - n.size(), '0') + n + "\n";
    }
    input.resize(size);
    for (const auto& s : scripts) {
      SCOPED_TRACE(std::to_string(size) + " bytes, " + s.name);
      Capture cap;
      Command cmd = Sh(s.script);
      cmd.stdin_data = input;
      ASSERT_OK_AND_ASSIGN(auto exit, StreamProcess(cmd, cap.Options()));
      EXPECT_TRUE(exit.Success());
      ASSERT_GE(cap.out.size(), s.linesBefore);
      std::string echoed;
      for (size_t i = s.linesBefore; i < cap.out.size(); ++i) echoed += cap.out[i] + "\n";
      if (!input.ends_with('\n')) echoed.pop_back();
      EXPECT_TRUE(echoed == input) << "echoed " << echoed.size() << " bytes";
    }
  }
}

// The grandchild keeps stdout open, so the run ends only when the kill reaches
// the whole group; sh dies of the SIGTERM.
TEST(StreamProcess, TimeOutAndCancellationKillTheGroup) {
  enum class Why { Timeout, Cancel, Deadline };
  struct Case {
    const char* name;
    Why why;
  };
  const Case cases[] = {
      {"time-out", Why::Timeout},
      {"cancelled from another thread", Why::Cancel},
      {"the token's deadline", Why::Deadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string pidFile = dir.File("grandchild");
    Command cmd = Sh("sleep 60 & echo $! > '" + pidFile + "'; echo ready; wait");
    if (c.why == Why::Timeout) cmd.timeout = 300ms;
    std::optional<CancelSource> source;
    if (c.why == Why::Deadline) source.emplace(std::chrono::steady_clock::now() + 300ms);
    if (c.why == Why::Cancel) source.emplace();
    CancelToken token = source ? source->Token() : CancelToken{};

    // Declared first, joined last: a run that never says ready breaks the
    // promise, which frees the thread.
    std::jthread canceller;
    std::promise<void> ready;
    if (c.why == Why::Cancel) {
      canceller = std::jthread([&, f = ready.get_future()]() mutable {
        f.wait();
        source->Cancel(MakeError("task suspended", ErrorKind::Suspended));
      });
    }
    Capture cap;
    StreamOptions opts = cap.Options();
    opts.on_stdout = [&](ProcessControl&, Line l) {
      if (l.text == "ready") ready.set_value();
    };
    ASSERT_OK_AND_ASSIGN(auto exit, StreamProcess(cmd, opts, token));
    canceller = {};
    EXPECT_EQ(exit.timed_out, c.why == Why::Timeout);
    EXPECT_EQ(exit.cancelled, c.why != Why::Timeout);
    EXPECT_TRUE(exit.killed);
    EXPECT_EQ(exit.term_signal, SIGTERM);
    auto st = exit.Check();
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(st.error().Is(c.why == Why::Timeout ? ErrorKind::Timeout : ErrorKind::Cancelled));
    if (c.why == Why::Cancel) {
      EXPECT_EQ(token.Cause()->message, "task suspended");
    }
    if (c.why == Why::Deadline) {
      EXPECT_TRUE(token.Cause()->Is(ErrorKind::Timeout));
    }
    EXPECT_TRUE(GoneOrZombie(std::stoi(ReadFile(pidFile))));
  }
}

TEST(StreamProcess, EscapedGrandchildHoldingStdoutDoesNotHoldTheRun) {
  struct Case {
    const char* name;
    const char* end;
    std::chrono::milliseconds timeout;
    int exit_code;
  };
  const Case cases[] = {
      {"child exits", "exit 3", 0ms, 3},
      {"child is killed at its time-out", "sleep 60", 300ms, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string pidFile = dir.File("escaped");
    Capture cap;
    Command cmd =
        Sh("echo out; echo err >&2; setsid sleep 60 & echo $! > '" + pidFile + "'; " + c.end);
    cmd.timeout = c.timeout;
    ASSERT_OK_AND_ASSIGN(auto exit, StreamProcess(cmd, cap.Options()));
    pid_t escaped = std::stoi(ReadFile(pidFile));
    auto state = ProcState(escaped);
    ::kill(escaped, SIGKILL);
    EXPECT_TRUE(state && *state != 'Z') << "the run waited for the grandchild";
    EXPECT_EQ(exit.exit_code, c.exit_code);
    EXPECT_EQ(cap.out, std::vector<std::string>{"out"});
    EXPECT_EQ(cap.err, std::vector<std::string>{"err"});
  }
}

// The kill's own look finds the child ended and its group gone: the escaped
// grandchild still holds the pipes, and only the drain grace ends the run.
TEST(StreamProcess, KillThatFindsTheChildEndedDoesNotWaitForItsPipes) {
  TempDir dir;
  const std::string pidFile = dir.File("escaped");
  pid_t child = -1;
  std::atomic<pid_t> escaped{0};
  ::testing::AssertionResult left = ::testing::AssertionFailure();
  StreamOptions opts;
  opts.on_start = [&](pid_t p) { child = p; };
  std::vector<std::string> out;
  opts.on_stdout = [&](ProcessControl& control, Line l) {
    out.emplace_back(l.text);
    const pid_t grandchild = std::stoi(ReadFile(pidFile));
    escaped = grandchild;
    // Out of the group first, or the kill would end it too.
    left = testutil::Eventually(
        [&] {
          std::string stat = ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
          const size_t close = stat.rfind(')');
          if (close == std::string::npos) return false;
          std::istringstream rest(stat.substr(close + 1));
          char state = 0;
          pid_t ppid = 0, pgrp = 0;
          rest >> state >> ppid >> pgrp;
          return pgrp > 0 && pgrp != child;
        },
        "the grandchild to leave the group");
    control.KillGroup();
    // Ended but not reaped, before the run looks again.
    siginfo_t info{};
    (void)::waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT);
  };
  const Command cmd =
      Sh("setsid sleep 600 & echo $! > '" + pidFile + "'; echo ready; exec sleep 60");
  auto run = std::async(std::launch::async, [&] { return StreamProcess(cmd, opts); });
  // The drain grace is a second; the grandchild would hold the run for ten minutes.
  const bool returned = run.wait_for(testutil::kPatience) == std::future_status::ready;
  if (escaped > 0) ::kill(escaped, SIGKILL);
  ASSERT_OK_AND_ASSIGN(auto exit, run.get());
  EXPECT_TRUE(returned) << "the run waited for the grandchild";
  ASSERT_TRUE(left);
  EXPECT_TRUE(exit.killed);
  EXPECT_EQ(exit.term_signal, SIGTERM);
  EXPECT_EQ(out, std::vector<std::string>{"ready"});
}

TEST(StreamProcess, PidComesFirstAndLeadsTheGroup) {
  Capture cap;
  ASSERT_OK_AND_ASSIGN(auto exit,
                       StreamProcess(Sh("read -r pid comm state ppid pgrp rest < /proc/$$/stat; "
                                        "echo \"$pid $pgrp\""),
                                     cap.Options()));
  EXPECT_TRUE(exit.Success());
  EXPECT_EQ(cap.starts, 1);
  EXPECT_GT(cap.pid, 0);
  EXPECT_EQ(cap.pidAtFirstLine, cap.pid);
  EXPECT_EQ(cap.out,
            std::vector<std::string>{std::to_string(cap.pid) + " " + std::to_string(cap.pid)});
  EXPECT_TRUE(cap.AllOnThisThread());
}

// An idle loop or an unanswered denial is noticed in a callback, which ends
// the group from there.
TEST(StreamProcess, KillRequestedFromACallback) {
  enum class From { Stdout, Stderr, Tick };
  const std::pair<const char*, From> cases[] = {
      {"stdout line", From::Stdout}, {"stderr line", From::Stderr}, {"tick", From::Tick}};
  for (const auto& [name, from] : cases) {
    SCOPED_TRACE(name);
    Capture cap;
    StreamOptions opts = cap.Options();
    int ticks = 0;
    opts.on_stdout = [&](ProcessControl& ctl, Line l) {
      cap.add(cap.out, l);
      if (from == From::Stdout) ctl.KillGroup();
    };
    opts.on_stderr = [&](ProcessControl& ctl, Line l) {
      cap.add(cap.err, l);
      if (from == From::Stderr) ctl.KillGroup();
    };
    opts.tick_interval = 20ms;
    opts.on_tick = [&](ProcessControl& ctl) {
      cap.threads.push_back(std::this_thread::get_id());
      if (++ticks == 3 && from == From::Tick) ctl.KillGroup();
    };
    // exec: no grandchild, whose zombie would stay in the group until the
    // system's reaper gets to it.
    ASSERT_OK_AND_ASSIGN(auto exit,
                         StreamProcess(Sh("echo ready; echo ready >&2; exec sleep 60"), opts));
    EXPECT_TRUE(exit.killed);
    EXPECT_FALSE(exit.timed_out);
    EXPECT_FALSE(exit.cancelled);
    EXPECT_EQ(exit.term_signal, SIGTERM);
    EXPECT_TRUE(cap.AllOnThisThread());
    if (from == From::Tick) {
      EXPECT_GE(ticks, 3);
    }
  }
}

// After StopReading the rest of stdout is drained unseen: the child is not
// blocked by the megabytes it still writes, and stderr goes on.
TEST(StreamProcess, StopReadingKeepsDraining) {
  Capture cap;
  StreamOptions opts = cap.Options();
  opts.on_stdout = [&](ProcessControl& ctl, Line l) {
    cap.add(cap.out, l);
    ctl.StopReading(Stream::Stdout);
  };
  ASSERT_OK_AND_ASSIGN(
      auto exit,
      StreamProcess(Sh("echo one; echo two; yes | head -c 3000000; echo end >&2"), opts));
  EXPECT_TRUE(exit.Success());
  EXPECT_FALSE(exit.killed);
  EXPECT_EQ(cap.out, std::vector<std::string>{"one"});
  EXPECT_EQ(cap.err, std::vector<std::string>{"end"});
}

TEST(StreamProcess, TermIgnoredGetsSigkillAfterTheGrace) {
  Capture cap;
  StreamOptions opts = cap.Options();
  opts.kill = KillPolicy{.grace = 300ms, .poll = 50ms};
  opts.on_stdout = [&](ProcessControl& ctl, Line) { ctl.KillGroup(); };
  ASSERT_OK_AND_ASSIGN(
      auto exit, StreamProcess(Sh("trap '' TERM; echo ready; while :; do sleep 0.05; done"), opts));
  EXPECT_TRUE(exit.killed);
  EXPECT_EQ(exit.term_signal, SIGKILL);
}

// The group is looked at only after the leader is reaped: its zombie would
// answer for the group until the grace ends. The grandchild ignores SIGTERM
// and leaves by itself once the leader is gone, so it only gets to write its
// file when the kill did not wait for the grace and SIGKILL.
TEST(StreamProcess, GroupKillReapsTheLeaderBeforeLooking) {
  TempDir dir;
  std::string doneFile = dir.File("done");
  StreamOptions opts;
  opts.kill = KillPolicy{.grace = 20s, .poll = 200ms};
  opts.on_stdout = [&](ProcessControl& ctl, Line l) {
    if (l.text == "ready") ctl.KillGroup();
  };
  ASSERT_OK_AND_ASSIGN(auto exit,
                       StreamProcess(Sh("( trap '' TERM; echo ready; exec >/dev/null 2>&1; "
                                        "while kill -0 $$; do sleep 0.02; done; echo gone > '" +
                                        doneFile + "' ) & wait"),
                                     opts));
  EXPECT_EQ(exit.term_signal, SIGTERM);
  EXPECT_EQ(ReadFile(doneFile), "gone\n");
}

// The caller words each failed step itself, so the error says which it was.
TEST(StreamProcess, StartErrorsNameTheStep) {
  struct Case {
    const char* name;
    Command cmd;
    int fdLimit;  // RLIMIT_NOFILE during the start; 0 leaves it
    StartStep step;
    std::string message, cause;
  };
  auto [lowest, next] = testutil::TwoFreeDescriptors();
  Command withInput{{"/bin/cat"}};
  withInput.stdin_data = "x";
  const Case cases[] = {
      {"no such program", Command{{"quorlane-no-such-program"}}, 0, StartStep::Spawn,
       "start quorlane-no-such-program: No such file or directory", "No such file or directory"},
      {"empty command", Command{}, 0, StartStep::Spawn, "start: empty command", "empty command"},
      {"no descriptor for the stdin pipe", withInput, lowest + 1, StartStep::StdinPipe,
       "start /bin/cat: pipe: Too many open files", "pipe: Too many open files"},
      {"no descriptor for the stdout pipe", Command{{"/bin/true"}}, lowest + 1,
       StartStep::StdoutPipe, "start /bin/true: pipe: Too many open files",
       "pipe: Too many open files"},
      {"no descriptor for the stderr pipe", Command{{"/bin/true"}}, next + 1, StartStep::StderrPipe,
       "start /bin/true: pipe: Too many open files", "pipe: Too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Capture cap;
    auto r = [&] {
      testutil::ScopedDescriptorLimit limit(c.fdLimit);
      return StreamProcess(c.cmd, cap.Options());
    }();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.message);
    const auto* failure = r.error().As<StartFailure>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->step, c.step);
    EXPECT_EQ(failure->cause.message, c.cause);
    EXPECT_EQ(cap.starts, 0);
  }
  // RunProcess fails the same way.
  auto r = RunProcess(Command{{"quorlane-no-such-program"}});
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().As<StartFailure>(), nullptr);
}

// An output file as the shell opens the daemon's: appended, never truncated.
Fd AppendTo(const std::string& path) {
  return Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
}

TEST(Child, OutputGoesToTheFileAndTheEndIsReported) {
  TempDir dir;
  const std::string log = dir.File("out.log");
  testutil::WriteFile(log, "earlier run\n");
  Command cmd = Sh("echo hi; echo oops >&2; echo \"$ONLY\" \"$(pwd)\"; exit 3");
  cmd.env = std::vector<std::string>{"ONLY=this"};
  cmd.dir = dir.path().string();
  Fd out = AppendTo(log);
  ASSERT_TRUE(out.Open());
  ASSERT_OK_AND_ASSIGN(auto child, Child::Spawn(cmd, out.Get()));
  out.Reset();  // the child holds its own copies
  EXPECT_GT(child.Pid(), 0);
  ASSERT_OK_AND_ASSIGN(auto how, child.Wait());
  EXPECT_EQ(how, "exit status 3");
  // Once reaped, the outcome stays and the pid is never signalled again.
  ASSERT_OK_AND_ASSIGN(auto again, child.TryWait());
  EXPECT_EQ(again, "exit status 3");
  EXPECT_FALSE(child.Signal(SIGKILL).has_value());
  EXPECT_EQ(ReadFile(log), "earlier run\nhi\noops\nthis " +
                               std::filesystem::canonical(dir.path()).string() + "\n");
}

TEST(Child, TryWaitWhileRunningThenKilled) {
  ASSERT_OK_AND_ASSIGN(auto child, Child::Spawn(Sh("exec sleep 60")));
  ASSERT_OK_AND_ASSIGN(auto running, child.TryWait());
  EXPECT_EQ(running, std::nullopt);
  ASSERT_OK(child.Signal(SIGKILL));
  // TryWait reaps it once it has ended.
  std::optional<std::string> how;
  std::optional<std::string> failed;
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        auto r = child.TryWait();
        if (!r) failed = r.error().message;
        if (r) how = *r;
        return failed || how;
      },
      "the child to be reaped"));
  ASSERT_FALSE(failed) << *failed;
  EXPECT_EQ(how, "signal 9");
  ASSERT_OK_AND_ASSIGN(auto waited, child.Wait());
  EXPECT_EQ(waited, "signal 9");
}

TEST(Child, StaysInOurGroupKeepsStdinAndGetsNoOtherDescriptor) {
  TempDir dir;
  const std::string log = dir.File("out.log");
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  Fd out = AppendTo(log);
  auto spawned = Child::Spawn(Sh("read -r pid comm state ppid pgrp rest < /proc/$$/stat; "
                                 "echo \"$pgrp\"; readlink /proc/$$/fd/0; ls /proc/$$/fd; "
                                 "exec grep -E '^SigBlk:' /proc/self/status"),
                              out.Get());
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::close(leaky);
  ASSERT_OK(spawned);
  ASSERT_OK_AND_ASSIGN(auto how, spawned->Wait());
  EXPECT_EQ(how, "exit status 0");
  char ourStdin[4096] = {};
  ASSERT_GT(::readlink("/proc/self/fd/0", ourStdin, sizeof ourStdin - 1), 0);
  EXPECT_EQ(ReadFile(log),
            std::to_string(getpgrp()) + "\n" + ourStdin + "\n0\n1\n2\nSigBlk:\t0000000000000000\n");
}

TEST(Child, InputFromAFile) {
  TempDir dir;
  const std::string in = dir.File("in.txt"), log = dir.File("out.log");
  testutil::WriteFile(in, "fed from a file\n");
  Fd input(::open(in.c_str(), O_RDONLY | O_CLOEXEC));
  Fd out = AppendTo(log);
  auto spawned = Child::Spawn(Sh("read -r line; echo \"got $line\""), out.Get(), input.Get());
  ASSERT_OK(spawned);
  ASSERT_OK_AND_ASSIGN(auto how, spawned->Wait());
  EXPECT_EQ(how, "exit status 0");
  EXPECT_EQ(ReadFile(log), "got fed from a file\n");
}

TEST(Child, InheritsOurOutputsWithoutAFile) {
  // The test's own stdout becomes a pipe for the child to write into.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  int saved = ::dup(1);
  ::dup2(p[1], 1);
  auto spawned = Child::Spawn(Sh("printf inherited"));
  ::dup2(saved, 1);
  ::close(saved);
  ::close(p[1]);
  ASSERT_OK(spawned);
  ASSERT_OK(spawned->Wait());
  char buf[64] = {};
  ASSERT_EQ(::read(p[0], buf, sizeof buf - 1), ssize_t(9));
  ::close(p[0]);
  EXPECT_STREQ(buf, "inherited");
}

TEST(Child, StartErrors) {
  auto missing = Child::Spawn(Command{{"quorlane-no-such-program"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "start quorlane-no-such-program: No such file or directory");
  auto badOut = Child::Spawn(Command{{"/bin/true"}}, 1 << 20);
  ASSERT_FALSE(badOut.has_value());
  EXPECT_THAT(badOut.error().message, HasSubstr("start /bin/true: dup descriptor: "));
}

TEST(SignalGroup, RefusesInvalidAndMissingGroups) {
  EXPECT_FALSE(SignalGroup(0, SIGTERM).has_value());
  EXPECT_FALSE(SignalGroup(1, SIGTERM).has_value());
  // A group that does not exist.
  pid_t unused = 0x3ffffff0;
  auto st = SignalGroup(unused, 0);
  EXPECT_FALSE(st.has_value());
}

TEST(SetEnv, ReplacesEveryCopyOfTheKey) {
  std::vector<std::string> env = {"A=1", "AB=2", "A=3", "B=4"};
  SetEnv(env, "A", "x=y");
  EXPECT_EQ(env, (std::vector<std::string>{"A=x=y", "AB=2", "B=4"}));
  SetEnv(env, "C", "");
  EXPECT_EQ(env.back(), "C=");
}

TEST(CurrentEnvironment, MirrorsOurs) {
  ::setenv("QUORLANE_PROCESS_TEST_VAR", "v 1", 1);
  auto env = CurrentEnvironment();
  EXPECT_THAT(env, ::testing::Contains("QUORLANE_PROCESS_TEST_VAR=v 1"));
  auto r = RunProcess(Sh("printf %s \"$QUORLANE_PROCESS_TEST_VAR\""));
  ASSERT_OK(r);
  EXPECT_EQ(r->stdout_data, "v 1");
  ::unsetenv("QUORLANE_PROCESS_TEST_VAR");
}

}  // namespace
}  // namespace quorlane::base
