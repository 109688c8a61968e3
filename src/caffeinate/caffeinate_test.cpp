/*
 * Drives the keep-awake manager against a shell script that takes the tool's place, so real
 * processes are started, killed and reaped. The fixture sets the tool path in the environment
 * before a manager is made, because the constructor reads it, and hands the manager a clock moved
 * by hand and a log file to read back. Tests change the state through SetAutomatic, Toggle and
 * Shutdown, or by killing the process from outside, then compare Status, the pid and the log. The
 * uptime text is also checked directly, without a process.
 */
#include "caffeinate/caffeinate.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/git_world.hpp"
#include "support/testutil.hpp"

namespace quorlane::caffeinate {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testutil::ScopedEnv;

// Whether pid is gone and reaped (a zombie still answers kill 0).
bool gone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid exists. The errno test matters because
  // kill also fails with EPERM for a process that exists but may not be signalled.
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A stand-in keep-awake tool: records "<pid> <arguments>" and sleeps until it
// is killed (exec keeps the pid the manager knows), or half a minute at most
// so a fault leaves nothing behind for long.
class FakeTool {
 public:
  FakeTool() {
    // The line is appended, so starts from several managers in one test pile up in the same file.
    // It is written before exec, while $$ is still the shell's own pid.
    testutil::WriteFile(
        path(), "#!/bin/sh\necho \"$$ $*\" >> '" + dir_.File("starts") + "'\nexec sleep 30\n",
        fs::perms::owner_all);
  }
  std::string path() const { return dir_.File("caffeinate"); }
  std::vector<std::string> starts() const { return testutil::ReadLines(dir_.File("starts")); }
  const testutil::TempDir& dir() const { return dir_; }

 private:
  testutil::TempDir dir_{"quorlane-caffeinate"};
};

class KeepAwake : public ::testing::Test {
 protected:
  // The path is read on each call, so a test can set another ScopedEnv first and get a manager for
  // that tool. The manager keeps a pointer to clock_, so it must be gone before the fixture is.
  std::unique_ptr<Manager> manager() {
    return std::make_unique<Manager>(log::New(logPath_, false), clock_);
  }
  std::vector<std::string> logLines() const { return testutil::LogMessages(logPath_); }

  // Status once Active is as asked, for changes made by the manager's waiter
  // thread.
  Status waitFor(const Manager& m, bool active) {
    // A timeout is recorded as a failure but does not end the test; the caller still gets the last
    // state to compare.
    EXPECT_TRUE(testutil::Eventually([&] { return m.Status().Active == active; },
                                     active ? "the tool to run" : "the slot to clear"));
    return m.Status();
  }

  // Order matters here: env_ takes its value from tool_, and logPath_ from logDir_, so each must
  // be declared after its source.
  FakeTool tool_;
  ScopedEnv env_{std::string(kToolPathEnv), tool_.path()};
  testutil::TempDir logDir_{"quorlane-caffeinate-log"};
  std::string logPath_ = logDir_.File("quorlane.log");
  testutil::FakeClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 12h};
};

// One call and the state it leaves.
struct Step {
  std::string op;        // "auto <n>" or "toggle"
  bool toggled = false;  // Toggle's answer
  bool active = false;
  std::string reason;
  bool manual = false;
  bool changed = false;  // the pid differs from the step before: a start or a stop
};

TEST_F(KeepAwake, ModesShareOneSlot) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  } cases[] = {
      {"automatic follows the count",
       {{"auto 2", false, true, "tasks running", false, true},
        {"auto 3", false, true, "tasks running", false, false},
        {"auto -1", false, true, "tasks running", false, false},
        {"auto 0", false, false, "idle", false, true},
        {"auto 0", false, false, "idle", false, false},
        {"auto -4", false, false, "idle", false, false},
        {"auto 1", false, true, "tasks running", false, true}}},
      {"toggle stops an automatic process, the next update starts another",
       {{"auto 2", false, true, "tasks running", false, true},
        {"toggle", false, false, "idle", false, true},
        {"auto 2", false, true, "tasks running", false, true}}},
      {"a manual process survives any count",
       {{"toggle", true, true, "manual", true, true},
        {"auto 0", false, true, "manual", true, false},
        {"auto 5", false, true, "manual", true, false},
        {"auto 0", false, true, "manual", true, false},
        {"toggle", false, false, "idle", false, true},
        {"auto 0", false, false, "idle", false, false}}},
      {"an automatic process stays automatic under a positive count",
       {{"auto 1", false, true, "tasks running", false, true},
        {"auto 4", false, true, "tasks running", false, false},
        {"toggle", false, false, "idle", false, true},
        {"toggle", true, true, "manual", true, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = manager();
    pid_t prev = 0;
    // The script's record outlives each case, so the lines of earlier cases are skipped by count.
    size_t startsBefore = tool_.starts().size();
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.op);
      if (step.op == "toggle") {
        EXPECT_EQ(m->Toggle(), step.toggled);
      } else {
        // Drops the five characters of "auto ", so "auto -1" passes -1, which matches neither
        // branch of SetAutomatic and leaves the process alone.
        m->SetAutomatic(std::stoll(step.op.substr(5)));
      }
      Status s = m->Status();
      EXPECT_EQ(s.Active, step.active);
      EXPECT_EQ(s.Reason, step.reason);
      EXPECT_EQ(s.Manual, step.manual);
      // Status gives pid 0 when off, so both a start (0 to a pid) and a stop (a pid to 0) count as
      // a change, while "auto 3" after "auto 2" must keep the same pid.
      EXPECT_EQ(s.PID != prev, step.changed) << "pid " << s.PID << " before " << prev;
      // Pid 0 is left out because kill would take it as the caller's own process group. No polling
      // is needed: the manager's kill() returns only once the process has been reaped.
      if (step.changed && prev != 0) {
        EXPECT_TRUE(gone(prev)) << "the old process is reaped";
      }
      if (s.Active) {
        EXPECT_FALSE(gone(s.PID));
      }
      prev = s.PID;
    }
    // Every start ran the tool once, with the one argument -di.
    auto starts = tool_.starts();
    // Only the arguments are compared, not the number of lines, since a tool killed right after
    // its start may not have reached its echo.
    for (size_t i = startsBefore; i < starts.size(); ++i) {
      EXPECT_EQ(starts[i].substr(starts[i].find(' ')), " -di") << starts[i];
    }
  }
  EXPECT_TRUE(logLines().empty()) << "nothing to say while the tool works";
}

TEST_F(KeepAwake, ProcessEndingByItselfClearsTheSlot) {
  for (const std::string mode : {"automatic", "manual"}) {
    SCOPED_TRACE(mode);
    auto m = manager();
    if (mode == "manual")
      ASSERT_TRUE(m->Toggle());
    else
      m->SetAutomatic(1);
    const pid_t first = m->Status().PID;
    // Must stop the test when nothing runs: kill with pid 0 would send SIGKILL to the test's own
    // process group.
    ASSERT_GT(first, 0);
    ASSERT_EQ(::kill(first, SIGKILL), 0);
    // The slot is emptied by waited() on the waiter's thread, some time after the signal, hence
    // the polling. waited() leaves reason_ and manual_ as they were, but Status ignores them when
    // the slot is empty, so "idle" is expected even after a manual run.
    Status s = waitFor(*m, false);
    EXPECT_FALSE(s.Active);
    EXPECT_EQ(s.Mode, "off");
    EXPECT_EQ(s.Reason, "idle");
    EXPECT_EQ(s.PID, 0);
    // Nothing restarts it but the next update or toggle.
    if (mode == "manual") {
      // With the slot empty, Toggle starts a process instead of stopping one, so it answers true
      // again.
      EXPECT_TRUE(m->Toggle());
    } else {
      m->SetAutomatic(1);
    }
    s = m->Status();
    EXPECT_TRUE(s.Active);
    EXPECT_NE(s.PID, first);
  }
}

// Each stop leaves the old process's waiter queued on the lock while the next
// start takes it first; that waiter must leave the new process in the slot.
TEST_F(KeepAwake, OldWaiterLeavesNewProcessAlone) {
  auto m = manager();
  ASSERT_TRUE(m->Toggle());
  // The baseline is taken with one process running, so it already includes that process's waiter.
  const int oneWaiter = testutil::ThreadCount();
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i);
    const pid_t old = m->Status().PID;
    ASSERT_FALSE(m->Toggle());
    // The stop returns as soon as the old process is reaped, which the waiter signals before it
    // asks for the lock. If the old process had generation 1, the new one has 2, and waited(1)
    // must see the mismatch and clear nothing.
    ASSERT_TRUE(m->Toggle());
    const pid_t now = m->Status().PID;
    EXPECT_TRUE(gone(old));
    // The old waiter's thread ends once it has had its turn at the lock.
    ASSERT_TRUE(testutil::Eventually([&] { return testutil::ThreadCount() <= oneWaiter; },
                                     "the old waiter to end"));
    // Checked only now, because before the old waiter has finished it could still clear the slot.
    Status s = m->Status();
    ASSERT_TRUE(s.Active);
    EXPECT_EQ(s.PID, now);
    EXPECT_FALSE(gone(now));
  }
}

TEST_F(KeepAwake, UnusableToolIsReportedOnceAndStaysOff) {
  testutil::WriteFile(tool_.dir().File("plain"), "not a program\n", fs::perms::owner_read);
  // The folder case is there because folders normally carry execute bits, so looking at
  // permissions alone would accept one.
  struct Case {
    std::string name;
    std::string path;
  } cases[] = {
      {"no such file", tool_.dir().File("missing")},
      {"a folder", tool_.dir().path().string()},
      {"not executable", tool_.dir().File("plain")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the log so that the exact comparison below covers this case's manager alone.
    testutil::WriteFile(logPath_, "");
    ScopedEnv path(std::string(kToolPathEnv), c.path);
    auto m = manager();
    EXPECT_FALSE(m->Toggle());
    m->SetAutomatic(3);
    EXPECT_FALSE(m->Toggle());
    Status s = m->Status();
    EXPECT_FALSE(s.Active);
    EXPECT_EQ(s.Reason, "idle");
    m->Shutdown();
    // Three start attempts and a shutdown add nothing: the message comes from the constructor, and
    // spawn() returns early afterwards.
    EXPECT_EQ(logLines(),
              std::vector<std::string>{"[INFO] keep-awake unavailable: " + c.path + " not found"});
  }
  EXPECT_TRUE(tool_.starts().empty());
}

TEST_F(KeepAwake, FailedStartIsSilent) {
  // An executable whose interpreter does not exist: the start itself fails.
  const std::string broken = tool_.dir().File("broken");
  testutil::WriteFile(broken, "#!/nonexistent/sh\n", fs::perms::owner_all);
  ScopedEnv path(std::string(kToolPathEnv), broken);
  auto m = manager();
  // The file passes the constructor's check, so this attempt reaches spawn(), where the waiter
  // hands back pid 0 and the slot stays empty.
  EXPECT_FALSE(m->Toggle());
  m->SetAutomatic(2);
  EXPECT_FALSE(m->Status().Active);
  EXPECT_FALSE(m->Toggle());
  EXPECT_TRUE(logLines().empty());
}

TEST_F(KeepAwake, StatusJson) {
  auto m = manager();
  EXPECT_EQ(base::json::Encode(ToJson(m->Status())),
            R"({"active":false,"mode":"off","reason":"idle","manual":false})");

  // POSIX TZ offsets count west of UTC, so their sign is the reverse of the printed one: QRL-2
  // gives +02:00, and QRL+3:30 turns 12:00 into 08:30 at -03:30.
  struct Case {
    std::string tz;
    std::string startedAt;
  } cases[] = {
      {"UTC0", "2026-03-04T12:00:00Z"},
      {"QRL-2", "2026-03-04T14:00:00+02:00"},
      {"QRL+3:30", "2026-03-04T08:30:00-03:30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    // One manager serves all three zones because the start is kept as a time point and turned into
    // local text on each Status call.
    ScopedEnv tz("TZ", c.tz);
    // A fraction of a second at the start is cut off.
    clock_.Set(std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 12h + 700ms);
    ASSERT_TRUE(m->Toggle());
    const Status first = m->Status();
    EXPECT_EQ(first.Uptime, "0s") << "right after the start";
    // The uptime is measured from the uncut start: 12:00:00.7 to 12:01:01.7 is exactly 61 seconds,
    // "1m 1s".
    clock_.Advance(61s);
    const Status s = m->Status();
    EXPECT_EQ(base::json::Encode(ToJson(s)),
              fmt::format(R"({{"active":true,"mode":"display+idle","started_at":"{}","pid":{},)"
                          R"("reason":"manual","uptime":"1m 1s","manual":true}})",
                          c.startedAt, s.PID));
    ASSERT_FALSE(m->Toggle());
  }
  m->SetAutomatic(1);
  clock_.Advance(3h + 5min + 9s);
  const Status s = m->Status();
  auto j = ToJson(s);
  EXPECT_EQ(j["reason"], "tasks running");
  EXPECT_EQ(j["manual"], false);
  EXPECT_EQ(j["uptime"], "3h 5m");
}

TEST(FormatUptime, Texts) {
  // Values sit on both sides of each unit change. 59min 59s 900ms stays "59m 59s" where rounding
  // would give an hour, and 49 hours are not split into days.
  struct Case {
    std::chrono::nanoseconds d;
    std::string text;
  } cases[] = {
      {0s, "0s"},
      {999ms, "0s"},
      {59s, "59s"},
      {60s, "1m 0s"},
      {61s, "1m 1s"},
      {59min + 59s + 900ms, "59m 59s"},
      {1h, "1h 0m"},
      {3h + 5min + 9s, "3h 5m"},
      {49h + 59min + 59s, "49h 59m"},
      {-5s, "0s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::formatUptime(c.d), c.text) << c.d.count() << "ns";
  }
}

TEST_F(KeepAwake, ShutdownKillsAndReaps) {
  // "destroyed" runs an automatic process and leaves the stop to the destructor.
  for (const std::string mode : {"automatic", "manual", "destroyed"}) {
    SCOPED_TRACE(mode);
    auto m = manager();
    if (mode == "manual")
      ASSERT_TRUE(m->Toggle());
    else
      m->SetAutomatic(2);
    const pid_t pid = m->Status().PID;
    ASSERT_GT(pid, 0);
    ASSERT_FALSE(gone(pid));
    if (mode == "destroyed") {
      m.reset();
    } else {
      m->Shutdown();
      EXPECT_FALSE(m->Status().Active);
      m->Shutdown();  // nothing left to stop
    }
    EXPECT_TRUE(gone(pid));
  }
}

}  // namespace
}  // namespace quorlane::caffeinate
