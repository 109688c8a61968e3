#include "base/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "support/testutil.hpp"

namespace quorlane::base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::ReadFile;
using testutil::TempDir;

Command Sh(std::string script) {
  return Command{{"/bin/sh", "-c", std::move(script)}};
}

// The state letter of pid in /proc/PID/stat ('R', 'S', 'Z', ...); none once
// it is gone.
std::optional<char> ProcState(pid_t pid) {
  auto stat = testutil::TryReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return (*stat)[close + 2];
}

// True once pid is gone or only a zombie waiting for its reaper.
bool GoneOrZombie(pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    auto state = ProcState(pid);
    if (!state || *state == 'Z') return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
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
  Command literalArgs{{"/usr/bin/printf", "%s|", "a b", "\"$HOME\"", "*", "; exit 9"}};
  Command env = Sh("printf '%s/%s' \"$ONLY\" \"${HOME-unset}\"");
  env.env = std::vector<std::string>{"ONLY=this"};
  Command viaPath{{"printf", "%s", "found"}};  // no slash: looked up in PATH

  std::vector<Case> cases = {
      {"exit code", Sh("exit 3"), 3, "", "", "exit status 3"},
      {"split outputs", Sh("printf out; printf err >&2"), 0, "out", "err", ""},
      {"merged stderr", merged, 0, "abc", "", ""},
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
    for (int i = 0; i < 400 && !std::filesystem::exists(pidFile); ++i)
      std::this_thread::sleep_for(10ms);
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
