/*
 * Drives the daemon supervisor through starts, health polls, retries, watchdog restarts and
 * shutdown, and compares what it logged, signalled, slept and showed with exact lists. Fixture
 * joins the fakes into one SupervisorContext; a test sets hooks for spawning, health answers and
 * sleeping, calls a supervisor function, then reads the recordings. With FakeSleeper no real time
 * passes, so its sleep hook is where the tests change the world in the middle of a run. A process
 * is one shared Proc, reached by pid through FakeSystem and by handle through FakeChild, so both
 * views agree on whether it lives. Two tests use the real Linux system with small shell scripts in
 * place of the daemon.
 */
#include "core/supervisor.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "core/daemon_down.hpp"
#include "core/recording_log.hpp"
#include "support/testutil.hpp"

namespace quorlane::desktop {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::TempDir;

using testing::RecordingLog;

// The fake clock: every wait is recorded and moves now; onSleep may end the
// run (false, as a stop request would).
struct FakeSleeper final : Sleeper {
  // Holds the waits in call order. A wait that onSleep cuts short is in the list too, while one
  // refused because a stop was already requested is not.
  std::vector<milliseconds> waits;
  milliseconds now{0};
  std::function<bool(milliseconds)> onSleep;
  bool Sleep(milliseconds d, std::stop_token stop) override {
    // This check comes before the recording and the hook. Once stop is requested, further calls
    // leave waits, now and any counter kept in onSleep as they were, so a test can compare exact
    // numbers after a stop.
    if (stop.stop_requested()) return false;
    waits.push_back(d);
    now += d;
    return onSleep ? onSleep(d) : true;
  }
  // Counts one exact length of wait, which tells pauses of different purpose apart: the 500 ms
  // health pauses can be summed without the retry pauses of 1000 to 2500 ms in the same run.
  milliseconds Total(milliseconds of) const {
    milliseconds t{0};
    for (auto w : waits)
      if (w == of) t += w;
    return t;
  }
};

struct FakeUi final : Ui {
  bool window = true;
  // What RunScript returns. The script is recorded either way, so a refused script still shows up
  // in scripts.
  bool scriptsTaken = true;
  std::vector<std::string> scripts, notes;
  std::vector<bool> shows;  // the focus argument of each show
  std::vector<std::string> notices;
  // The menu, tooltip and icon keep just the latest value, unlike the lists above; tests on them
  // see the state at the end of the run.
  std::vector<MenuItem> menu;
  std::string tooltip;
  std::optional<TrayIcon> icon;
  bool HasMainWindow() override { return window; }
  bool RunScript(const std::string& s) override {
    scripts.push_back(s);
    return scriptsTaken;
  }
  void ShowMainWindow(bool focus) override { shows.push_back(focus); }
  void SetPageNotice(const std::string& s) override { notices.push_back(s); }
  void Notify(const std::string& title, const std::string& body) override {
    notes.push_back(title + " | " + body);
  }
  bool HasTray() override { return true; }
  bool SetTrayMenu(const std::vector<MenuItem>& items) override {
    menu = items;
    return true;
  }
  void SetTrayTooltip(const std::string& text) override { tooltip = text; }
  void SetTrayIcon(const TrayIcon& i) override { icon = i; }
  void RequestExit(int) override {}
  // Separators are dropped, so expected menus list texts alone and do not depend on how the
  // entries are grouped.
  std::vector<std::string> MenuTexts() const {
    std::vector<std::string> out;
    for (const auto& item : menu)
      if (!item.Separator) out.push_back(item.Text);
    return out;
  }
};

// /health answers as `answer` says for each request.
struct FakeHttp final : DaemonHttp {
  std::vector<std::pair<std::string, milliseconds>> gets;
  // The argument n counts requests from 0 over the life of this fake. Left unset, requests fail as
  // if nobody listens on the port.
  std::function<base::Result<base::HttpResponse>(int n)> answer;
  base::Result<base::HttpResponse> Get(const std::string& url, milliseconds timeout) override {
    gets.emplace_back(url, timeout);
    if (!answer) return base::Fail("Couldn't connect to server");
    // The request is already in gets at this point, hence the minus one: the first call sees size
    // 1 and passes n = 0.
    return answer(int(gets.size()) - 1);
  }
  base::Result<base::HttpResponse> Post(const std::string&, milliseconds) override {
    return base::Fail("not here");
  }
  base::Status Stream(const std::string&, const std::function<void(int)>&,
                      const std::function<void(std::string_view)>&, std::stop_token) override {
    return base::Fail("not here");
  }
};

// Sets the status code and leaves the other two fields empty, so a test that passes shows that the
// code alone decides about health.
base::Result<base::HttpResponse> Status(int code) {
  return base::HttpResponse{code, {}, ""};
}
base::Result<base::HttpResponse> Refused() {
  return base::Fail("Couldn't connect to server");
}

// A process as the fake system and a child handle see it.
struct Proc {
  bool alive = true;
  bool ignoresTerm = false;
  // A countdown used up by Look, and just once TERM has arrived. With 0, Signal ends the process
  // within the call itself.
  int looksBeforeTermEnds = 0;  // alive checks that still find it after TERM
  bool termed = false;
  std::string comm = "quorlane";
  std::optional<std::string> ended;  // our child's outcome, once reaped or ended
  std::vector<int> signals;
  int waits = 0;
  // Makes FakeChild::TryWait report an error, for a child whose state cannot be determined.
  bool tryWaitFails = false;

  void Signal(int sig) {
    // Recorded before the check for life, so a signal sent to a process that has already ended can
    // still be asserted, as with the KILL that precedes a retry.
    signals.push_back(sig);
    if (!alive) return;
    // KILL works at once and disregards ignoresTerm. TERM either ends the process here or marks it
    // termed and leaves the end to a later Look.
    if (sig == SIGKILL) End("signal 9");
    if (sig == SIGTERM && !ignoresTerm) {
      termed = true;
      if (looksBeforeTermEnds == 0) End("signal 15");
    }
  }
  void End(std::string how) {
    alive = false;
    ended = std::move(how);
  }
  // One look at it; TERM takes effect after the given number of looks.
  bool Look() {
    // The order of the conditions matters: the counter moves only for a living process that has
    // had its TERM. Starting at 3, the looks compare 3, 2 and 1 and find it alive; the fourth
    // compares 0 and ends it. A caller that pauses after each look that finds it alive thus pauses
    // three times.
    if (alive && termed && looksBeforeTermEnds-- <= 0) End("signal 15");
    return alive;
  }
};

// The handle the supervisor keeps in its slot. It shares its Proc with FakeSystem, so an end
// caused by pid is seen here and the other way round. Signals sent through the handle appear in
// Proc::signals but not in FakeSystem::signals, which records those sent by pid.
class FakeChild final : public ChildHandle {
 public:
  FakeChild(uint32_t pid, std::shared_ptr<Proc> p) : pid_(pid), p_(std::move(p)) {}
  uint32_t Pid() const override { return pid_; }
  base::Status Signal(int sig) override {
    p_->Signal(sig);
    return {};
  }
  base::Status Wait() override {
    // Counted so that tests can check that a child was reaped exactly once.
    ++p_->waits;
    // A real wait would hang the whole test run here. The fake reports a failure instead and ends
    // the process, so the caller gets its return and the test can finish.
    if (p_->alive) {
      ADD_FAILURE() << "Wait on a child that was never told to end would block for ever";
      p_->End("signal 9");
    }
    return {};
  }
  base::Result<std::optional<std::string>> TryWait() override {
    if (p_->tryWaitFails) return base::Fail("wait for pid: No child processes");
    // Asking for the outcome counts as a look and advances the TERM countdown. The result is empty
    // while the child runs and holds the outcome text once it has ended.
    p_->Look();
    return p_->alive ? std::nullopt : p_->ended;
  }

 private:
  uint32_t pid_;
  std::shared_ptr<Proc> p_;
};

struct FakeSystem final : System {
  std::map<uint32_t, std::shared_ptr<Proc>> procs;
  std::map<uint32_t, uint16_t> listening;  // pid -> port while alive
  // The pid that holds the data folder's lock. LockfilePid reports it only while that process
  // lives, so ending the process also releases the lock.
  std::optional<uint32_t> lockHolder;
  std::vector<std::string> lockDirs;
  std::vector<std::pair<uint32_t, int>> signals;
  // The stale QUORLANE_PORT=1 and the plain PATH are there to be replaced, and they stand between
  // other entries so that a test can see both the replacement and the kept order.
  std::vector<std::string> env = {"HOME=/home/a", "PATH=/usr/bin", "QUORLANE_PORT=1", "LANG=C"};
  std::vector<base::Command> spawned;
  // The output descriptor passed with each spawn; -1 means that no log file was handed over.
  std::vector<int> outs;
  // Makes the next child; unset: a running child that takes the port.
  std::function<base::Result<std::shared_ptr<Proc>>(const base::Command&)> onSpawn;
  // Children are numbered from 5000 in order of successful spawns, which is why tests can name
  // 5000 as the first child and 5004 as the fifth.
  uint32_t nextPid = 5000;

  // Registers a living process; port 0 means that it listens nowhere. The returned pointer is the
  // stored process itself, so a test can change its behaviour afterwards.
  std::shared_ptr<Proc> Add(uint32_t pid, uint16_t port = 0) {
    auto p = std::make_shared<Proc>();
    procs[pid] = p;
    if (port) listening[pid] = port;
    return p;
  }

  int portLingers = 0;  // looks that still list a listener after its end

  std::vector<uint32_t> PidsOnPort(uint16_t port) override {
    std::vector<uint32_t> out;
    bool lingered = false;
    for (auto [pid, p] : listening) {
      if (p != port) continue;
      // Each pid in listening also has an entry in procs, since Add and Spawn fill both, so the
      // lookup finds a process. Ended listeners stay in the map and are listed only while
      // portLingers lasts.
      if (procs[pid]->alive)
        out.push_back(pid);
      else if (portLingers > 0 && (lingered = true))
        out.push_back(pid);
    }
    // One call uses up one look, however many ended listeners it listed. With portLingers = 1 the
    // first call after the end still reports the socket and the next finds the port free; while
    // the listener lives, nothing is used up.
    if (lingered) --portLingers;
    return out;
  }
  std::optional<uint32_t> LockfilePid(const std::string& dir) override {
    lockDirs.push_back(dir);
    if (lockHolder && procs.contains(*lockHolder) && procs[*lockHolder]->alive) return lockHolder;
    return std::nullopt;
  }
  std::string Describe(uint32_t pid) override {
    return procs.contains(pid) ? procs[pid]->comm : "unknown";
  }
  void SignalPid(uint32_t pid, int sig) override {
    // The common record of signals sent by pid, in the order sent over all processes, including
    // pids that the fake does not know.
    signals.emplace_back(pid, sig);
    if (procs.contains(pid)) procs[pid]->Signal(sig);
  }
  // Not a plain read: each call counts as a look and may be the one at which a pending TERM takes
  // effect.
  bool PidAlive(uint32_t pid) override { return procs.contains(pid) && procs[pid]->Look(); }
  // Just the binary below the fixture's resource folder exists. Together with IsExecutableFile,
  // which refuses every path, this lets a test take the binary away by changing resourceDir.
  bool Exists(const std::string& p) override { return p == "/opt/Quorlane/quorlane"; }
  bool IsExecutableFile(const std::string&) override { return false; }
  std::vector<std::string> Environment() override { return env; }
  base::Result<std::unique_ptr<ChildHandle>> Spawn(const base::Command& cmd, int out) override {
    // Recorded before onSpawn can fail, so spawned counts attempts, failed ones included.
    spawned.push_back(cmd);
    outs.push_back(out);
    if (out >= 0) {
      // Writes the 13 bytes of the line straight to the descriptor, so a test can read from the
      // log file that the child's output really leads there. This happens before onSpawn runs, so
      // the line precedes whatever the hook adds.
      [[maybe_unused]] auto n = ::write(out, "child output\n", 13);
    }
    std::shared_ptr<Proc> p;
    if (onSpawn) {
      // A failure returns from here, before a pid is used up or a process is registered. A failed
      // spawn leaves nothing behind for the port and pid lookups.
      p = TRY(onSpawn(cmd));
    } else {
      p = std::make_shared<Proc>();
    }
    const uint32_t pid = nextPid++;
    procs[pid] = p;
    // The child is listed on 9112 whatever port its environment names, so a test that starts it
    // for 9200 does not find it as a listener there.
    listening[pid] = 9112;
    return std::unique_ptr<ChildHandle>(std::make_unique<FakeChild>(pid, p));
  }
};

// One fresh set of fakes for each test or table case. The context is built from the members above
// it and its environment function captures this, so cx has to come after them and a Fixture must
// stay where it was created.
struct Fixture {
  TempDir data{"quorlane-sup"};
  RecordingLog log;
  FakeSleeper sleeper;
  FakeUi ui;
  FakeHttp http;
  FakeSystem sys;
  SidecarSlot slot;
  TrayState tray;
  SupervisorContext cx{ui, log, sys, http, sleeper, tray, envFn(), "/opt/Quorlane", ""};

  Getenv envFn() {
    return [this](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return "/home/a";
      if (std::string_view(name) == "PATH") return "/usr/bin:/bin";
      // Two folder levels that do not exist yet, so writing the log first requires creating them.
      // A test can block that by putting a plain file at the upper level.
      if (std::string_view(name) == "QUORLANE_DATA_DIR") return (data.path() / "d" / "e").string();
      return std::nullopt;
    };
  }
  std::string DataDir() const { return (data.path() / "d" / "e").string(); }
  // The context over the real system, for stand-ins that really run.
  SupervisorContext RealContext(System& real) {
    return {ui, log, real, http, sleeper, tray, envFn(), "", ""};
  }
  // An executable stand-in script of this test's own.
  std::string StandIn(std::string_view name, std::string_view script) {
    const std::string program = data.File(name);
    // The owner's execute permission is needed because the script is started as a program by its
    // path.
    testutil::WriteFile(program, script, std::filesystem::perms::owner_all);
    return program;
  }
  // Puts a running child of ours into the slot.
  std::shared_ptr<Proc> OwnChild(uint32_t pid) {
    auto p = sys.Add(pid, 9112);
    slot.child = std::make_unique<FakeChild>(pid, p);
    return p;
  }
};

TEST(SupervisorTest, TerminateWaitsForTermThenKills) {
  struct Case {
    std::string name;
    std::vector<Proc> procs;  // pids 101, 102, ...
    std::vector<milliseconds> waits;
    std::vector<uint32_t> killed;
  };
  Proc quick, slow, stubborn;
  slow.looksBeforeTermEnds = 3;
  stubborn.ignoresTerm = true;
  // Fifteen looks 200 ms apart make a grace of 3 s after TERM. One more pause of 300 ms follows
  // the KILL, and only in the case where a KILL was needed.
  const std::vector<milliseconds> fifteen(15, 200ms);
  auto withKillPause = fifteen;
  withKillPause.push_back(300ms);
  const Case cases[] = {
      {"all end at once: no pause", {quick, quick}, {}, {}},
      {"one takes three looks", {quick, slow}, {200ms, 200ms, 200ms}, {}},
      {"one ignores TERM: 15 looks, then KILL to it alone",
       {quick, stubborn},
       withKillPause,
       {102}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    std::vector<uint32_t> pids;
    // Each case's template is copied into the registered process, so countdowns and signals used
    // up by one case do not carry over to the next.
    for (size_t i = 0; i < c.procs.size(); ++i) {
      pids.push_back(uint32_t(101 + i));
      *f.sys.Add(pids.back()) = c.procs[i];
    }
    TerminatePids(f.cx, pids);
    EXPECT_EQ(f.sleeper.waits, c.waits);
    std::vector<uint32_t> killed;
    for (auto [pid, sig] : f.sys.signals)
      if (sig == SIGKILL) killed.push_back(pid);
    EXPECT_EQ(killed, c.killed);
    // Both processes get their TERM before the first wait, so the grace period is shared rather
    // than spent once per process; the KILL warnings come after it.
    std::vector<std::string> want = {"INFO [sidecar] SIGTERM pid=101",
                                     "INFO [sidecar] SIGTERM pid=102"};
    for (uint32_t pid : c.killed)
      want.push_back(fmt::format("WARN [sidecar] pid={} ignored SIGTERM, sending SIGKILL", pid));
    EXPECT_EQ(f.log.lines, want);
  }
}

TEST(SupervisorTest, ReclaimStopsOnlyOursAndKeepsForeignListeners) {
  // Three processes with different claims: 4100 is our child in the slot, 4242 holds the data
  // folder's lock without listening, and 812 merely listens on the port. The first two may be
  // stopped; holding the port alone is no reason to stop a process.
  Fixture f;
  auto own = f.OwnChild(4100);
  auto holder = f.sys.Add(4242, 0);
  f.sys.lockHolder = 4242;
  auto foreign = f.sys.Add(812, 9112);
  foreign->comm = "python3";
  ReclaimSidecarSlot(f.cx, f.slot, 9112);

  EXPECT_EQ(f.sys.lockDirs, std::vector<std::string>{f.DataDir()});
  EXPECT_TRUE(foreign->alive);
  EXPECT_TRUE(foreign->signals.empty());
  EXPECT_FALSE(own->alive);
  EXPECT_FALSE(holder->alive);
  EXPECT_EQ(own->waits, 1) << "our child is reaped";
  EXPECT_EQ(f.slot.child, nullptr);
  EXPECT_EQ(f.log.lines[0],
            "INFO [sidecar] port 9112 is held by pid 812 (python3), which this shell did not "
            "start; leaving it running");
  EXPECT_EQ(f.log.lines[1], "INFO [sidecar] stopping existing daemon(s): [4100, 4242]");
  // The foreign listener keeps the port: the wait runs out and the start
  // goes ahead, to fail into the diagnosis.
  EXPECT_THAT(f.log.lines, Contains("INFO [sidecar] waiting for port 9112 to free up"));
  EXPECT_EQ(f.log.lines.back(),
            "WARN [sidecar] port 9112 still occupied after kill — starting anyway");
  // 25 looks 200 ms apart, 5 s in all. Both of our processes end on TERM at once and add no pause
  // of their own.
  EXPECT_EQ(f.sleeper.waits, std::vector<milliseconds>(25, 200ms));
  EXPECT_TRUE(f.http.gets.empty()) << "no health request while a listener is there";
}

TEST(SupervisorTest, ReclaimPortWait) {
  const std::vector<std::string> stopping = {"INFO [sidecar] stopping existing daemon(s): [4242]",
                                             "INFO [sidecar] SIGTERM pid=4242"};
  const std::string waiting = "INFO [sidecar] waiting for port 9112 to free up";
  struct Case {
    std::string name;
    bool holder;         // this folder's daemon holds the lock and the port
    int portLingers;     // looks that still find its socket after it ended
    // Covers a port that shows no listener but still answers: a free port needs both an empty
    // listener list and no answer on /health.
    bool healthAnswers;  // something answers /health on the port all along
    std::vector<std::string> lines;
    size_t waits;
  };
  // Appends to a copy, so the two stopping lines stay the same for the other cases.
  auto plus = [&](std::vector<std::string> extra) {
    auto l = stopping;
    l.insert(l.end(), extra.begin(), extra.end());
    return l;
  };
  const Case cases[] = {
      {"nothing to stop: no port wait",
       false,
       0,
       true,
       {"INFO [sidecar] no existing daemon to stop"},
       0},
      {"free at the first look", true, 0, false, stopping, 0},
      {"socket lingers for a look: one waiting line", true, 1, false, plus({waiting}), 1},
      {"/health still answers: 25 looks, then go ahead", true, 0, true,
       plus({waiting, "WARN [sidecar] port 9112 still occupied after kill — starting anyway"}), 25},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Without a holder nothing is stopped, and the port wait is skipped even though /health
    // answers. The wait exists for a port that we have just caused to be given up.
    if (c.holder) {
      f.sys.Add(4242, 9112);
      f.sys.lockHolder = 4242;
    }
    f.sys.portLingers = c.portLingers;
    if (c.healthAnswers) f.http.answer = [](int) { return Status(200); };
    ReclaimSidecarSlot(f.cx, f.slot, 9112);
    EXPECT_EQ(f.log.lines, c.lines);
    EXPECT_EQ(f.sleeper.waits, std::vector<milliseconds>(c.waits, 200ms));
  }
}

TEST(SupervisorTest, StartSidecarChildEnvironmentAndLog) {
  Fixture f;
  // The mode of the new file is checked below, and it depends on the process-wide umask. With 022
  // a file asked for with 0666 ends up as 0644, whatever mask the test run inherited.
  const mode_t oldMask = ::umask(022);
  ASSERT_TRUE(StartSidecar(f.cx, "/opt/Quorlane/quorlane", f.slot, 9200));
  ASSERT_EQ(f.sys.spawned.size(), 1u);
  const base::Command& cmd = f.sys.spawned[0];
  EXPECT_EQ(cmd.argv, (std::vector<std::string>{"/opt/Quorlane/quorlane", "serve"}));
  const std::string path = EnrichedPath(f.cx.env, SystemDefaultPath());
  // The expected path comes from the same function that the supervisor may use, so its beginning
  // is also checked by hand: the 20 characters cover the first folder, derived from HOME, the
  // colon and the slash that opens the next entry.
  EXPECT_EQ(path.substr(0, 20), "/home/a/.local/bin:/");
  // One PATH and one QUORLANE_PORT, in their places; the rest as inherited.
  EXPECT_EQ(*cmd.env, (std::vector<std::string>{"HOME=/home/a", "PATH=" + path,
                                                "QUORLANE_PORT=9200", "LANG=C"}));
  EXPECT_TRUE(cmd.dir.empty());

  const std::string logFile = f.DataDir() + "/desktop-sidecar.log";
  EXPECT_EQ(testutil::ReadFile(logFile), "child output\n");
  struct stat st {};
  ASSERT_EQ(::stat(logFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ::umask(oldMask);
  ASSERT_NE(f.slot.child, nullptr);
  EXPECT_EQ(f.slot.child->Pid(), 5000u);
  EXPECT_EQ(f.log.lines,
            (std::vector<std::string>{
                "INFO [sidecar] starting: /opt/Quorlane/quorlane serve (port=9200)",
                "INFO [sidecar] PATH=" + path, "INFO [sidecar] sidecar logs -> " + logFile,
                "INFO [sidecar] spawned pid=5000"}));

  // A second start appends, and the old handle is let go without a signal.
  auto first = f.sys.procs[5000];
  ASSERT_TRUE(StartSidecar(f.cx, "/opt/Quorlane/quorlane", f.slot, 9200));
  EXPECT_EQ(testutil::ReadFile(logFile), "child output\nchild output\n");
  EXPECT_TRUE(first->signals.empty());
  EXPECT_EQ(f.slot.child->Pid(), 5001u);
}

TEST(SupervisorTest, StartSidecarFailures) {
  {
    SCOPED_TRACE("log file cannot be opened: the child inherits our outputs");
    Fixture f;
    // Takes the place of the parent of the data folder. Neither the folder nor the log can then be
    // created, yet the start has to succeed, because a missing log is no reason to go without the
    // daemon.
    testutil::WriteFile(f.data.path() / "d", "a file where the folder should be");
    ASSERT_TRUE(StartSidecar(f.cx, "/q", f.slot, 9112));
    EXPECT_EQ(f.sys.outs, std::vector<int>{-1});
    EXPECT_THAT(f.log.lines, Contains("WARN [sidecar] could not open log file " + f.DataDir() +
                                      "/desktop-sidecar.log: Not a directory"));
  }
  {
    SCOPED_TRACE("spawn fails: the cause, no child");
    Fixture f;
    f.sys.onSpawn = [](const base::Command&) -> base::Result<std::shared_ptr<Proc>> {
      base::Error e = base::MakeError("start /q: No such file or directory");
      // The outer message already names the program. The log line has to be built from the cause
      // in the detail, or it would read as a failure to spawn /q followed by start /q and the
      // cause.
      e.detail = std::make_shared<base::StartFailure>(base::StartStep::Spawn,
                                                      base::MakeError("No such file or directory"));
      return std::unexpected(e);
    };
    EXPECT_FALSE(StartSidecar(f.cx, "/q", f.slot, 9112));
    EXPECT_EQ(f.slot.child, nullptr);
    EXPECT_EQ(f.log.lines.back(), "ERROR [sidecar] failed to spawn /q: No such file or directory");
  }
}

TEST(SupervisorTest, HealthPollLines) {
  {
    SCOPED_TRACE("503 on every answer, then healthy");
    Fixture f;
    // Requests 0, 1 and 2 get 503 and request 3 gets 200. That makes three pauses of 500 ms, hence
    // healthy after 1500ms. An answer with a bad status is logged at each poll, unlike a refused
    // connection.
    f.http.answer = [](int n) { return Status(n < 3 ? 503 : 200); };
    EXPECT_TRUE(WaitForHealthy(f.cx, 9112));
    EXPECT_EQ(f.log.lines, (std::vector<std::string>{
                               "INFO [sidecar] polling http://127.0.0.1:9112/health for health",
                               "INFO [sidecar] health poll 0: status=503 Service Unavailable",
                               "INFO [sidecar] health poll 1: status=503 Service Unavailable",
                               "INFO [sidecar] health poll 2: status=503 Service Unavailable",
                               "INFO [sidecar] healthy after 1500ms"}));
    EXPECT_EQ(f.sleeper.waits, std::vector<milliseconds>(3, 500ms));
    for (const auto& [url, timeout] : f.http.gets) {
      EXPECT_EQ(url, "http://127.0.0.1:9112/health");
      EXPECT_EQ(timeout, 2s);
    }
  }
  {
    SCOPED_TRACE("no answer: every fifth error, 60 requests, a pause after each");
    Fixture f;
    EXPECT_FALSE(WaitForHealthy(f.cx, 9112));
    EXPECT_EQ(f.http.gets.size(), 60u);
    // The last failed request is followed by a pause as well, so a wait without success takes 60
    // times 500 ms, 30 s, plus what the requests themselves take.
    EXPECT_EQ(f.sleeper.waits, std::vector<milliseconds>(60, 500ms));
    auto errors = f.log.With("health poll");
    // Connection errors are logged at polls 0, 5, 10 and so on up to 55, which gives 12 lines for
    // 60 requests.
    ASSERT_EQ(errors.size(), 12u);
    EXPECT_EQ(errors[0], "INFO [sidecar] health poll 0: Couldn't connect to server");
    EXPECT_EQ(errors[11], "INFO [sidecar] health poll 55: Couldn't connect to server");
  }
  {
    SCOPED_TRACE("healthy at once");
    Fixture f;
    // 204 rather than 200, to show that health is not tied to the one code 200.
    f.http.answer = [](int) { return Status(204); };
    EXPECT_TRUE(WaitForHealthy(f.cx, 9112));
    EXPECT_EQ(f.log.lines.back(), "INFO [sidecar] healthy after 0ms");
    EXPECT_TRUE(f.sleeper.waits.empty());
  }
}

TEST(SupervisorTest, StatusTextHasTheStandardPhrase) {
  EXPECT_EQ(StatusText(503), "503 Service Unavailable");
  EXPECT_EQ(StatusText(404), "404 Not Found");
  EXPECT_EQ(StatusText(500), "500 Internal Server Error");
  // A code without a standard phrase gives the bare number, with no trailing space.
  EXPECT_EQ(StatusText(599), "599");
}

TEST(SupervisorTest, FirstStartHealthyTellsThePage) {
  Fixture f;
  f.http.answer = [](int) { return Status(200); };
  EXPECT_TRUE(TryStartSidecar(f.cx, "/q", f.slot, 9112));
  EXPECT_EQ(f.ui.scripts,
            std::vector<std::string>{"window.dispatchEvent(new CustomEvent('quorlane-ready'));"});
  EXPECT_THAT(f.log.lines, Contains("INFO [nav] notifying frontend that sidecar is ready"));
  EXPECT_THAT(f.log.lines, Contains("INFO [sidecar] no existing daemon to stop"));
  // The first health request goes out without a pause before it, so a daemon that answers at once
  // costs no waiting.
  EXPECT_TRUE(f.sleeper.waits.empty());
  EXPECT_NE(f.slot.child, nullptr);
}

TEST(SupervisorTest, FiveFailedSpawnsThenGiveUp) {
  Fixture f;
  f.sys.onSpawn = [](const base::Command&) -> base::Result<std::shared_ptr<Proc>> {
    return base::Fail("No such file or directory");
  };
  EXPECT_FALSE(TryStartSidecar(f.cx, "/q", f.slot, 9112));
  // The pause before attempt n is 1000 ms plus 500 ms for each attempt after the second: 1000,
  // 1500, 2000 and 2500 before attempts 2 to 5. None follows the last attempt, so the list has
  // four entries.
  EXPECT_EQ(f.sleeper.waits, (std::vector<milliseconds>{1000ms, 1500ms, 2000ms, 2500ms}));
  EXPECT_EQ(f.log.With("start attempt"),
            (std::vector<std::string>{
                "WARN [sidecar] start attempt 2 of 5", "WARN [sidecar] start attempt 3 of 5",
                "WARN [sidecar] start attempt 4 of 5", "WARN [sidecar] start attempt 5 of 5"}));
  EXPECT_TRUE(f.log.With("process ").empty()) << "no child, no diagnosis";
  // Without a child there is nothing to poll; a failed spawn goes straight on to the next attempt.
  EXPECT_TRUE(f.http.gets.empty());
  // The data folder in use, not the default one.
  const std::string logFile = f.DataDir() + "/desktop-sidecar.log";
  EXPECT_EQ(f.log.lines.back(),
            "ERROR [sidecar] gave up after 5 attempts — check logs at " + logFile);
  const std::string msg = "Quorlane could not start its background daemon. See " + logFile + ".";
  EXPECT_EQ(f.ui.scripts,
            std::vector<std::string>{
                "window.dispatchEvent(new CustomEvent('quorlane-sidecar-failed', { detail: "
                "{\"message\":\"" +
                msg + "\"} }));"});
  // The window is brought up without taking the focus, so the failure does not interrupt what the
  // user is typing elsewhere.
  EXPECT_EQ(f.ui.shows, std::vector<bool>{false});
  EXPECT_EQ(f.ui.notes, std::vector<std::string>{"Quorlane failed to start | " + msg});
}

TEST(SupervisorTest, ChildThatEndsAtOnceIsDiagnosedAndRetried) {
  Fixture f;
  f.sys.onSpawn = [](const base::Command&) -> base::Result<std::shared_ptr<Proc>> {
    auto p = std::make_shared<Proc>();
    p->End("exit status 1");
    return p;
  };
  EXPECT_FALSE(TryStartSidecar(f.cx, "/q", f.slot, 9112));
  EXPECT_EQ(f.sys.spawned.size(), 5u);
  EXPECT_EQ(f.log.With("process exited with"),
            std::vector<std::string>(5, "ERROR [sidecar] process exited with exit status 1"));
  // Each retry first lets go of the ended child (pre-retry kill stays KILL).
  auto kills = f.log.With("killing our own child");
  // One for each of the attempts 2 to 5. The child has already ended, but its handle is still
  // signalled and waited for, which reaps it before the slot is filled again.
  ASSERT_EQ(kills.size(), 4u);
  EXPECT_EQ(kills[0], "INFO [sidecar] killing our own child pid=5000 before retry");
  EXPECT_EQ(f.sys.procs[5000]->signals, std::vector<int>{SIGKILL});
  EXPECT_EQ(f.sys.procs[5000]->waits, 1);
  // The last attempt's child stays in the slot.
  ASSERT_NE(f.slot.child, nullptr);
  EXPECT_EQ(f.slot.child->Pid(), 5004u);
  // An ended child does not shorten the health wait: each of the five attempts runs its full 60
  // polls, 150 s in all. The retry pauses have other lengths and are not in this sum.
  EXPECT_EQ(f.sleeper.Total(500ms), 5 * 60 * 500ms);
}

TEST(SupervisorTest, DiagnosisOfARunningOrUncheckableChild) {
  // With fails unset the child simply runs on and refuses health; with it set, asking for its
  // outcome is itself an error. The two must lead to different log lines.
  for (bool fails : {false, true}) {
    Fixture f;
    f.sys.onSpawn = [&](const base::Command&) -> base::Result<std::shared_ptr<Proc>> {
      auto p = std::make_shared<Proc>();
      p->tryWaitFails = fails;
      return p;
    };
    f.sleeper.onSleep = [&](milliseconds d) { return d != 1000ms; };  // stop before attempt 2
    EXPECT_FALSE(TryStartSidecar(f.cx, "/q", f.slot, 9112));
    EXPECT_THAT(f.log.lines,
                Contains(fails ? "ERROR [sidecar] could not check process: wait for "
                                 "pid: No child processes"
                               : "ERROR [sidecar] process still running but not healthy"));
  }
}

TEST(SupervisorTest, MissingBinary) {
  Fixture f;
  // Leads the search away from the one path for which the fake's Exists says yes. The supervisor
  // then has to return by itself, as no sleep hook or stop token ends this run.
  f.cx.resourceDir = "/nowhere";
  int pollers = 0;
  SuperviseSidecar(f.cx, f.slot, 9112, [&] { ++pollers; });
  EXPECT_EQ(pollers, 0);
  EXPECT_TRUE(f.sys.spawned.empty());
  EXPECT_THAT(f.log.lines, Contains(HasSubstr("ERROR [sidecar] quorlane binary not found — ")));
  EXPECT_THAT(f.log.lines, Contains(HasSubstr("make build")));
  EXPECT_EQ(
      f.ui.notes,
      std::vector<std::string>{
          "Quorlane failed to start | Quorlane's daemon binary is missing from the app bundle."});
  EXPECT_EQ(f.ui.shows, std::vector<bool>{false});
  // The second field is empty because no daemon ran and there is no log to point to. The last
  // field is true when the supervisor has given up, and false while a restart is still under way.
  EXPECT_EQ(f.tray.down,
            (DaemonDown{"Quorlane's daemon binary is missing from the app bundle.", "", true}));
  EXPECT_EQ(f.ui.notices, std::vector<std::string>{PageNoticeScript(f.tray.down)});
}

// What the window and tray say after five failed attempts, by what the
// attempts' children did.
TEST(SupervisorTest, FailedStartsTellTheDaemonsLastErrorAndTheRealLog) {
  const std::string schema =
      "error opening database: database schema version 21 is newer than this build's 20";
  struct Case {
    std::string name;
    std::string before;               // in desktop-sidecar.log before the shell starts
    std::string prints;               // what each child writes there
    std::optional<std::string> ends;  // how each child ends; none: it runs on
    bool spawnFails;
    std::string cause;
  };
  // The error wins only if it is the last line that this child wrote. In the second case the later
  // of two errors is taken, without its time and level; in the third an INFO line follows the
  // error, so the exit status is told instead. Text written before the start does not count, and
  // without an outcome the cause is the missing health answer.
  const Case cases[] = {
      {"the store refuses a newer schema", "",
       "2025-03-07 14:05:09 [INFO] starting\n" + schema + "\n", "exit status 1", false, schema},
      {"a logged error as the last line", "",
       "error: first\n2025-03-07 14:05:09 [ERROR] listen on 127.0.0.1:9112: Address in use\n",
       "exit status 1", false, "listen on 127.0.0.1:9112: Address in use"},
      {"an error it went on from is not why it ended", "",
       "2025-03-07 14:05:09 [ERROR] ble: failed to enable bluetooth adapter: no bus\n"
       "2025-03-07 14:05:09 [INFO] bye\n",
       "exit status 1", false, "the daemon exited with exit status 1"},
      {"an earlier run's error is not this child's", "error: from an older run\n", "",
       "exit status 1", false, "the daemon exited with exit status 1"},
      {"killed without a word", "", "", "signal 9", false, "the daemon exited with signal 9"},
      {"running but never healthy", "", "", std::nullopt, false,
       "the daemon runs but does not answer http://127.0.0.1:9112/health"},
      {"no child at all", "", "", std::nullopt, true,
       "failed to spawn /q: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string logFile = f.DataDir() + "/desktop-sidecar.log";
    // The log of an earlier run has to exist before the first start, so its folder is made here
    // rather than left to StartSidecar.
    std::filesystem::create_directories(f.DataDir());
    testutil::WriteFile(logFile, c.before);
    std::optional<DaemonDown> downWhileWaiting;
    f.sys.onSpawn = [&](const base::Command&) -> base::Result<std::shared_ptr<Proc>> {
      if (c.spawnFails) return base::Fail("No such file or directory");
      // Stands for the child's writing by rewriting the file with the new text at its end. The
      // fake's own line is already in it, so with empty prints the last line is an ordinary one
      // and not an error.
      testutil::WriteFile(logFile, testutil::ReadFile(logFile) + c.prints);
      auto p = std::make_shared<Proc>();
      if (c.ends) p->End(*c.ends);
      return p;
    };
    int polls = 0;
    f.sleeper.onSleep = [&](milliseconds d) {
      // Taken at the second 500 ms pause, well before the 60 polls are over. The counter runs on
      // through the later attempts, so exactly one sample is taken.
      if (d == 500ms && ++polls == 2) downWhileWaiting = f.tray.down;
      return true;
    };
    EXPECT_FALSE(TryStartSidecar(f.cx, "/q", f.slot, 9112));

    const DaemonDown want{c.cause, logFile, true};
    EXPECT_EQ(f.tray.down, want);
    // The other cases have nothing to report this early: a running child may still become healthy,
    // and a failed spawn has no health wait.
    if (c.ends) {
      EXPECT_EQ(downWhileWaiting, (DaemonDown{c.cause, logFile, false}))
          << "told while the first health wait still runs";
    }
    // Only the last notice is compared, because the state first told as restarting is replaced by
    // the final one.
    EXPECT_EQ(f.ui.notices.back(), PageNoticeScript(want));
    EXPECT_EQ(f.ui.tooltip, "Quorlane — The daemon could not be started: " + c.cause);
    EXPECT_EQ(f.ui.MenuTexts(),
              (std::vector<std::string>{"The daemon could not be started", c.cause,
                                        "Log: " + logFile, "Show Window", "Quit Quorlane"}));
    EXPECT_EQ(f.ui.notes, std::vector<std::string>{
                              "Quorlane failed to start | Quorlane could not start its background "
                              "daemon. See " +
                              logFile + "."});
  }
}

// The stand-in for a daemon on a database of a newer build: a real process
// that says so and exits while the first health wait runs.
TEST(SupervisorTest, RealChildThatRefusesTheDatabaseIsToldAtOnce) {
  Fixture f;
  auto sys = LinuxSystem();
  // The child is real but the clock and HTTP are not: health requests are refused at once, and
  // pauses take no time unless the hook spends some.
  SupervisorContext cx = f.RealContext(*sys);
  const std::string program =
      f.StandIn("old-daemon",
                "#!/bin/sh\n"
                "echo '2025-03-07 14:05:09 [INFO] opening the store' >&2\n"
                "echo \"error opening database: database schema version 21 is newer than "
                "this build's 20\" >&2\n"
                "exit 1\n");
  std::optional<DaemonDown> told;
  int polls = 0;
  f.sleeper.onSleep = [&](milliseconds d) {
    if (d != 500ms) return false;  // no second attempt
    if (++polls == 1) {
      // Real time passes here until the child has ended.
      EXPECT_TRUE(testutil::Eventually(
          [&] {
            // The child handle in the slot is read under the slot's mutex. This hook runs within
            // the supervisor's own pause, so it relies on that mutex being free while the
            // supervisor waits.
            std::lock_guard lock(f.slot.mu);
            auto how = f.slot.child->TryWait();
            return how && how->has_value();
          },
          testutil::kPatience, "the stand-in to exit"));
      return true;
    }
    // The poll after it has told the window and tray; the wait ends here.
    std::lock_guard lock(f.tray.mu);
    // Read under the tray's mutex, at the second health pause. Returning false then ends the run
    // as a stop request would, so the state stays at restarting and does not become final.
    told = f.tray.down;
    return false;
  };
  EXPECT_FALSE(TryStartSidecar(cx, program, f.slot, 9112));
  const std::string logFile = f.DataDir() + "/desktop-sidecar.log";
  const DaemonDown want{
      "error opening database: database schema version 21 is newer than this build's 20", logFile,
      false};
  EXPECT_EQ(told, want);
  // Exactly one notice although the child may be looked at again when the wait ends: the same
  // state is not told twice.
  EXPECT_EQ(f.ui.notices, std::vector<std::string>{PageNoticeScript(want)});
  EXPECT_EQ(f.ui.tooltip, "Quorlane — The daemon is not running; restarting: " + want.cause);
}

TEST(SupervisorTest, WatchdogRestartsOnlyWhenOurChildIsGoneAndNothingAnswers) {
  struct Case {
    std::string name;
    bool foreignAnswers;  // after our child ends, some other daemon answers /health
    size_t spawns;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"child gone, nothing answers: restart",
       false,
       2,
       {"WARN [watchdog] sidecar exited with signal 9",
        "WARN [watchdog] sidecar is down, restarting"}},
      {"child gone, a foreign daemon answers: left alone",
       true,
       1,
       {"WARN [watchdog] sidecar exited with signal 9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Our child answers while it runs; after the third watchdog period it is
    // killed from outside. A new child answers at once. The run ends after
    // the sixth period.
    bool childUp = true;
    int periods = 0;
    // Sets childUp again, so the health requests after a restart succeed and the new child counts
    // as healthy at its first poll.
    f.sys.onSpawn = [&](const base::Command&) -> base::Result<std::shared_ptr<Proc>> {
      childUp = true;
      return std::make_shared<Proc>();
    };
    f.http.answer = [&](int) { return childUp || c.foreignAnswers ? Status(200) : Refused(); };
    f.sleeper.onSleep = [&](milliseconds d) {
      // Only the 5 s pauses are watchdog periods; pauses of other lengths pass through without
      // being counted.
      if (d != 5s) return true;
      ++periods;
      if (periods == 3) {
        // Sent to the process directly and not through the system or the handle, as a kill from
        // outside would be. The supervisor can learn of it only by asking for the child's outcome.
        f.sys.procs[5000]->Signal(SIGKILL);
        childUp = false;
      }
      // Three more periods follow the one with the kill, enough to show that a single restart
      // happens, or none while another daemon answers.
      return periods < 6;
    };
    int pollers = 0;
    SuperviseSidecar(f.cx, f.slot, 9112, [&] { ++pollers; });
    // The callback runs once after the start and not again for a restarted child.
    EXPECT_EQ(pollers, 1);
    EXPECT_EQ(f.sys.spawned.size(), c.spawns);
    EXPECT_EQ(f.log.With("[watchdog]"), c.lines);
    // The ended child is taken out of the slot in both cases; only a restart puts a new one there.
    EXPECT_EQ(f.slot.child != nullptr, c.spawns == 2);
    EXPECT_EQ(f.ui.scripts.size(), c.spawns) << "quorlane-ready after every start";
  }
}

TEST(SupervisorTest, WatchdogTellsTheDownDaemonUntilTheRestartAnswers) {
  struct Case {
    std::string name;
    std::string printed;  // the last the first child wrote, once it served
    std::string how;      // how it ended later
    std::string cause;
  };
  // In both cases an error is the last line in the log, and the way the child ended decides. After
  // an exit of its own, the error is taken as the cause; after a signal it is not, since the
  // daemon did not end because of it.
  const Case cases[] = {
      {"it exits on an error it logged",
       "2025-03-07 14:05:09 [ERROR] database disk image is "
       "malformed\n",
       "exit status 1", "database disk image is malformed"},
      {"killed after an error it survived at its start",
       "2025-03-07 14:05:09 [ERROR] ble: failed to enable bluetooth adapter: no system bus\n",
       "signal 9", "the daemon exited with signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    const std::string logFile = f.DataDir() + "/desktop-sidecar.log";
    bool childUp = true;
    int periods = 0;
    std::optional<DaemonDown> downAtRestart;
    f.sys.onSpawn = [&](const base::Command&) -> base::Result<std::shared_ptr<Proc>> {
      // Overwritten at each spawn, so what remains is the state at the second one: it was told
      // before the new child was started.
      downAtRestart = f.tray.down;
      childUp = true;
      return std::make_shared<Proc>();
    };
    f.http.answer = [&](int) { return childUp ? Status(200) : Refused(); };
    f.sleeper.onSleep = [&](milliseconds d) {
      if (d != 5s) return true;
      // Written at the first period, after the child was found healthy, so the cause has to be
      // read from output that came later than the start.
      if (++periods == 1) testutil::WriteFile(logFile, testutil::ReadFile(logFile) + c.printed);
      if (periods == 2) {
        f.sys.procs[5000]->End(c.how);
        childUp = false;
      }
      return periods < 4;
    };
    SuperviseSidecar(f.cx, f.slot, 9112, [] {});
    EXPECT_EQ(f.sys.spawned.size(), 2u);
    EXPECT_EQ(downAtRestart, (DaemonDown{c.cause, logFile, false}));
    // Told once, cleared once; the tray is back at its start-up menu for the
    // refresh to rebuild.
    ASSERT_EQ(f.ui.notices.size(), 2u);
    // The first notice reports the daemon as down and this one, built from an empty state, takes
    // it back once the new child answers.
    EXPECT_EQ(f.ui.notices[1], PageNoticeScript(std::nullopt));
    EXPECT_EQ(f.tray.down, std::nullopt);
    EXPECT_EQ(f.ui.tooltip, "Quorlane");
    EXPECT_EQ(f.ui.MenuTexts(),
              (std::vector<std::string>{"Show Window", "Caffeinate: --", "Quit Quorlane"}));
    // A restart that succeeds is shown in the window and tray only; the desktop notification is
    // kept for giving up.
    EXPECT_TRUE(f.ui.notes.empty());
  }
}

TEST(SupervisorTest, WatchdogSendsNoHealthCheckWhileOurChildRuns) {
  Fixture f;
  // Any further request would be refused and also be counted in gets, so a watchdog that asked
  // /health while the child runs would fail this test.
  f.http.answer = [](int n) { return n == 0 ? Status(200) : Refused(); };  // only the start's
  // Ended by its stop token, as tests do.
  std::stop_source stop;
  int periods = 0;
  f.sleeper.onSleep = [&](milliseconds) {
    // The hook still returns true, so the stop token and not the sleep hook ends the run.
    // FakeSleeper refuses the next pause before reaching the hook, which keeps the count at 4.
    if (++periods == 4) stop.request_stop();
    return true;
  };
  SuperviseSidecar(f.cx, f.slot, 9112, {}, stop.get_token());
  EXPECT_EQ(periods, 4);
  EXPECT_EQ(f.http.gets.size(), 1u);
  EXPECT_EQ(f.sys.spawned.size(), 1u);
  EXPECT_TRUE(f.log.With("[watchdog]").empty());
}

TEST(SupervisorTest, QuitAndExitStopWithTermThenKill) {
  struct Case {
    std::string name;
    bool ignoresTerm;
    int looks;
    std::vector<int> signals;
    milliseconds waited;
  };
  // The looks are 100 ms apart. A child that survives three looks after TERM costs three pauses,
  // 300 ms; one that ignores TERM uses up 100 pauses, which is 10 s, and then gets the KILL.
  const Case cases[] = {
      {"shuts down on TERM", false, 3, {SIGTERM}, 300ms},
      {"ignores TERM: KILL after 10 s", true, 0, {SIGTERM, SIGKILL}, 10s},
  };
  for (const auto& c : cases) {
    for (bool onExit : {false, true}) {
      SCOPED_TRACE(c.name + (onExit ? " (exit)" : " (quit)"));
      Fixture f;
      auto p = f.OwnChild(4100);
      p->ignoresTerm = c.ignoresTerm;
      p->looksBeforeTermEnds = c.looks;
      if (onExit)
        KillSidecarOnExit(f.slot, f.log, f.sleeper);
      else
        KillSidecar(f.slot, f.log, f.sleeper);
      EXPECT_EQ(p->signals, c.signals);
      EXPECT_EQ(f.sleeper.now, c.waited);
      EXPECT_FALSE(p->alive);
      EXPECT_EQ(f.slot.child, nullptr);
      EXPECT_EQ(f.log.lines, std::vector<std::string>{onExit ? "INFO [sidecar] killing on app exit"
                                                             : "INFO [sidecar] killing child"});
      // The other of the two finds the slot empty.
      KillSidecarOnExit(f.slot, f.log, f.sleeper);
      // A second stop of either kind must add no log line and no signal, as quitting and exiting
      // can both run in one shutdown.
      KillSidecar(f.slot, f.log, f.sleeper);
      EXPECT_EQ(f.log.lines.size(), 1u);
      EXPECT_EQ(p->signals, c.signals);
    }
  }
}

// Sleeps for real and counts the pauses.
struct RealSleeper final : Sleeper {
  // Ignores the stop token and returns true each time, so a loop using it ends by seeing the child
  // gone or by running out of pauses.
  bool Sleep(milliseconds d, std::stop_token) override {
    ++pauses;
    std::this_thread::sleep_for(d);
    return true;
  }
  std::atomic<int> pauses{0};
};

TEST(SupervisorTest, RealChildLogsIntoTheDataFolderAndStopsOnTerm) {
  Fixture f;
  auto sys = LinuxSystem();
  SupervisorContext cx = f.RealContext(*sys);
  // Stands in for the daemon: shows what it was given, shuts down on TERM.
  const std::string program =
      f.StandIn("fake-daemon",
                "#!/bin/sh\n"
                "echo \"args=$*\"\n"
                "echo \"paths=$(env | grep -c '^PATH=') port=$QUORLANE_PORT\" >&2\n"
                "trap 'echo bye; exit 0' TERM\n"
                "echo ready\n"
                "while :; do sleep 0.05; done\n");
  ASSERT_TRUE(StartSidecar(cx, program, f.slot, 9200));
  const std::string logFile = f.DataDir() + "/desktop-sidecar.log";
  // The script prints ready after it has set its trap. Stopping it earlier could hit the shell
  // before the trap is in place, and it would end on TERM without writing bye.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return testutil::ReadFile(logFile).find("ready") != std::string::npos; },
      "the stand-in to be ready"));

  // A hundred pauses of 100 ms are the grace before the KILL: fewer mean
  // the stop saw the child end.
  RealSleeper sleeper;
  KillSidecar(f.slot, f.log, sleeper);
  EXPECT_LT(sleeper.pauses, 100) << "ended by TERM, not the KILL";
  EXPECT_EQ(f.slot.child, nullptr);
  // Standard output and standard error share the one file, so the lines appear in the order
  // written. One PATH entry and the port show the environment as a real process receives it, and
  // the final bye proves that the trap ran.
  EXPECT_EQ(testutil::ReadFile(logFile), "args=serve\npaths=1 port=9200\nready\nbye\n");
}

TEST(SupervisorTest, HealthStatusJson) {
  Fixture f;
  EXPECT_EQ(HealthStatusJson(f.slot, 9112), R"({"running":false,"port":9112})");
  f.OwnChild(4100);
  // The port is the one passed in and not looked up from the child, which the fixture registers on
  // 9112. Whether the daemon counts as running depends on the slot.
  EXPECT_EQ(HealthStatusJson(f.slot, 9200), R"({"running":true,"port":9200})");
}

TEST(SupervisorTest, PageNotices) {
  {
    SCOPED_TRACE("the page does not take the ready script");
    Fixture f;
    f.ui.scriptsTaken = false;
    NotifyFrontendReady(f.ui, f.log);
    EXPECT_EQ(f.log.lines.back(),
              "ERROR [nav] failed to notify frontend: the page did not take the script");
  }
  {
    SCOPED_TRACE("no window: only the notification, message escaped for the page");
    Fixture f;
    // Without a window the ready message is dropped silently, with no script and no log line. A
    // failure still has to reach the user, so its notification is sent all the same.
    f.ui.window = false;
    NotifyFrontendReady(f.ui, f.log);
    SidecarFailed(f.ui, "x");
    EXPECT_TRUE(f.log.lines.empty());
    EXPECT_TRUE(f.ui.scripts.empty());
    EXPECT_TRUE(f.ui.shows.empty());
    EXPECT_EQ(f.ui.notes.size(), 1u);
    f.ui.window = true;
    SidecarFailed(f.ui, "say \"hi\"\n\\");
    // The message becomes a JSON string inside the script: the quote, the newline and the
    // backslash each arrive escaped, so they cannot end the string early or break the script's
    // line.
    EXPECT_THAT(f.ui.scripts.back(), HasSubstr(R"({ detail: {"message":"say \"hi\"\n\\"} }));)"));
  }
}

}  // namespace
}  // namespace quorlane::desktop
