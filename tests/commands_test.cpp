// The terminal commands status, accounts, resume, token and recover, run as
// the real binary in a world of their own (HOME, data folder, loopback
// services, a fixed time zone), with rows planted through the store.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "store/store.hpp"
#include "support/daemon.hpp"
#include "support/git_world.hpp"
#include "support/loopback_server.hpp"
#include "support/testutil.hpp"
#include "support/usage_endpoint.hpp"
#include "support/usage_env.hpp"

namespace quorlane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Clock;
using testutil::DaemonProcess;
using testutil::ReadFile;
using testutil::WriteFile;

// Half-hour offset, no daylight saving: a label written in UTC or with a
// whole-hour shift shows.
constexpr const char* kZone = "Asia/Kolkata";

// Holds one finished command: its exit status and both captured streams. It stays a plain
// aggregate so the test tables can write an expected result as {0, line, ""}.
struct Outcome {
  int status;
  std::string out, err;
};

// Gives the millisecond count that credential files store as their expiry. The cast drops what is
// left below a millisecond, so 1.2345 s after the epoch becomes 1234.
int64_t unixMillis(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The label a person reads for t, worked out with the C library's own zone
// handling: "HH:MM" on now's local day, "Mon D HH:MM" otherwise.
std::string localLabel(Clock::time_point t, Clock::time_point now) {
  // Both instants are broken down in this process's zone, so the result is right only after the
  // fixture's SetUp has set TZ and called tzset.
  const std::time_t ts = Clock::to_time_t(t), ns = Clock::to_time_t(now);
  std::tm a{}, b{};
  localtime_r(&ts, &a);
  localtime_r(&ns, &b);
  char clock[8];
  std::strftime(clock, sizeof clock, "%H:%M", &a);
  // The day of the year alone would also match the same date of another year, so the year is
  // compared too.
  if (a.tm_year == b.tm_year && a.tm_yday == b.tm_yday) return clock;
  char month[8];
  std::strftime(month, sizeof month, "%b", &a);
  // The day of the month goes through to_string because %d would pad it: the label reads "Mar 2
  // 02:05", not "Mar 02 02:05".
  return std::string(month) + " " + std::to_string(a.tm_mday) + " " + clock;
}

// Base fixture of these tests. Tests plant rows or credential files in world_, then start the
// binary through run() and compare its exit status and streams. Expected times are worked out in
// this process, so SetUp moves this process to the same zone that run() hands to the command.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into a string because the setenv below may invalidate the pointer getenv
    // returned. The optional keeps an unset TZ apart from one that is set to nothing.
    if (const char* tz = std::getenv("TZ")) oldTZ_ = tz;
    setenv("TZ", kZone, 1);
    tzset();
    // plant() opens a database inside this folder before any command has run, so the folder has to
    // exist by then.
    fs::create_directories(world_.Data());
  }
  void TearDown() override {
    if (oldTZ_)
      setenv("TZ", oldTZ_->c_str(), 1);
    else
      unsetenv("TZ");
    // The C library keeps the zone it last read, so changing the variable back needs another tzset
    // to take effect for the tests that follow.
    tzset();
  }

  std::string home() const { return world_.Home(); }
  std::string account() const { return home() + "/accounts/work/.claude"; }

  // Runs a program to its end in the world's environment and root folder. Entries in extra come
  // after the fixed TZ and PATH. The binary can be replaced, which the tests use to go through
  // unshare, /bin/sh or a copy at another path.
  Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& extra = {},
              const std::string& binary = QUORLANE_BINARY) {
    std::vector<std::string> env = {"TZ=" + std::string(kZone), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    DaemonProcess p(binary, args, world_.Env(std::nullopt, env), world_.Root());
    // The process has to finish before its streams are read, otherwise the captured text could be
    // cut short.
    const int status = p.Wait();
    return {status, p.Stdout(), p.Stderr()};
  }
  std::string pinned() const { return "QUORLANE_CLAUDE_CONFIG_DIR=" + account(); }

  // Rows written through a store of our own, closed before any command runs;
  // the clock stamps the runs' starts.
  void plant(const std::function<void(store::Store&, testutil::FakeClock&)>& fill) {
    // The store takes its time from this clock, which starts at the present; runOf moves it to
    // give a run a start in the past or the future.
    testutil::FakeClock clock(Clock::now());
    auto st = store::Store::Open(world_.Data() + "/quorlane.db", clock);
    ASSERT_OK(st);
    fill(**st, clock);
    ASSERT_OK((*st)->Close());
  }
  int64_t task(store::Store& st, const std::string& status = "queued") {
    auto t = st.CreateTask("t", "p", "/repo", "medium", "", "queued");
    EXPECT_OK(t);
    // Tasks are created as queued and moved to another status in a second step, the same way for
    // every status a test asks for.
    if (status != "queued") {
      EXPECT_OK(st.SetTaskStatus(t->ID, status));
    }
    return t->ID;
  }
  int64_t runOf(store::Store& st, testutil::FakeClock& clock, int64_t taskID,
                Clock::time_point started, const std::string& session,
                const std::string& worktree = "") {
    // The clock must be set before CreateRun, which stamps the start time from it. Run ids follow
    // the order of the calls, not the start times.
    clock.Set(started);
    auto r = st.CreateRun(taskID, worktree, "b", "/repo", "", 1);
    EXPECT_OK(r);
    // With no session given, the session id is never set, which is how the tests get a run that
    // cannot be resumed.
    if (!session.empty()) {
      EXPECT_OK(st.SetRunSessionID(r->ID, session));
    }
    return r->ID;
  }
  // Writes straight to the database file, past the store, to plant start times such as "last
  // tuesday" that no clock would stamp. It must run after plant() has created the row: an UPDATE
  // that matches no row also returns SQLITE_OK.
  void setStartedAt(int64_t runID, const std::string& stamp) {
    sqlite3* db = nullptr;
    // A failed ASSERT leaves this helper only; the calling test goes on, already marked as failed.
    ASSERT_EQ(sqlite3_open((world_.Data() + "/quorlane.db").c_str(), &db), SQLITE_OK);
    const std::string sql =
        "UPDATE runs SET started_at = '" + stamp + "' WHERE id = " + std::to_string(runID);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  // Puts a credentials file, readable by its owner alone, into an account folder. expiresAt is in
  // Unix milliseconds, and 0 stands for a token without expiry, which the status command shows as
  // "valid (no expiry info)".
  void writeCredentials(const std::string& configDir, const std::string& access,
                        const std::string& refresh, int64_t expiresAt) {
    WriteFile(configDir + "/.credentials.json", testutil::CredDoc(access, refresh, expiresAt),
              fs::perms(0600));
  }

  testutil::DaemonWorld world_;
  std::optional<std::string> oldTZ_;
};

// --- the common start --------------------------------------------------------

TEST_F(CommandsTest, StartFailuresExitOneWithNothingOnStandardOutput) {
  // A regular file where the data folder should be, and a folder where the
  // database should be.
  WriteFile(world_.Root() / "blocker", "x");
  // A folder bearing the database's name lets the data folder itself pass and makes the later
  // step, opening the database, fail.
  fs::create_directories(world_.Root() / "nodb" / "quorlane.db");
  struct Case {
    std::string dataDir, prefix;
  };
  // The first path lies below a regular file, so creating it fails at mkdir. The second exists
  // already, so the command gets as far as the database. The differing prefixes show which step
  // stopped it.
  const Case cases[] = {
      {(world_.Root() / "blocker" / "data").string(), "error: mkdir : "},
      {(world_.Root() / "nodb").string(), "error opening database: "},
  };
  for (const auto& c : cases) {
    // The first element names its type so that the braced list can be deduced as a list of
    // argument vectors; the others then convert to it.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status"},
                                                 {"accounts"},
                                                 {"resume"},
                                                 {"resume", "1"},
                                                 {"token"}}) {
      SCOPED_TRACE(args[0] + " in " + c.dataDir);
      auto o = run(args, {"QUORLANE_DATA_DIR=" + c.dataDir, pinned()});
      EXPECT_EQ(o.status, 1);
      EXPECT_EQ(o.out, "");
      EXPECT_TRUE(o.err.starts_with(c.prefix)) << o.err;
      // The first line break being the last character means exactly one line. On empty text both
      // sides would be npos and compare equal, so it is the prefix check above that rules out an
      // empty message.
      EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
    }
  }
}

TEST_F(CommandsTest, AReadOnlyDataFolderIsNamedAsSuchByEveryCommandThatOpensTheDatabase) {
  // A data folder a daemon used before, then mounted read-only in a mount
  // namespace of the command's own.
  const std::string data = world_.Data();
  // This first run creates the database while the folder can still be written. The dead usage
  // address keeps it off the network, and the exit status is 0 all the same.
  ASSERT_EQ(run({"status"}, {"QUORLANE_USAGE_URL=" + testutil::DeadURL("/api/oauth/usage")}).status,
            0);
  ASSERT_TRUE(fs::exists(data + "/quorlane.db"));
  // The folder is bind-mounted onto itself because a remount needs a mount point to act on. Exit
  // 99 means mounting was refused, and 98 means the probe file could still be created. The final
  // exec replaces the shell, so the status and streams are the command's own.
  const std::string readOnly =
      R"(d=$1; shift; mount --bind "$d" "$d" && mount -o remount,bind,ro "$d" || exit 99; )"
      R"(touch "$d/probe" 2>/dev/null && exit 98; exec "$@")";
  auto onReadOnly = [&](std::vector<std::string> args) {
    // After -c and the script, "sh" becomes $0 and the data folder $1. The script shifts the
    // folder away, which leaves the binary and its arguments as "$@" for the exec.
    args.insert(args.begin(), {"-m", "/bin/sh", "-c", readOnly, "sh", data, QUORLANE_BINARY});
    return run(args, {pinned()}, "/usr/bin/unshare");
  };
  // A harmless command goes through the same wrapper first. Status 99 skips the test, while any
  // other nonzero status, 98 included, fails it, so the checks below cannot pass or fail because
  // of the setup.
  if (auto probe = onReadOnly({"version"}); probe.status == 99) {
    GTEST_SKIP() << "no mount namespace here: " << probe.err;
  } else {
    ASSERT_EQ(probe.status, 0) << "the folder stayed writable, or: " << probe.err;
  }

  const std::string cause = "open " + data + "/quorlane.db: read-only file system\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, {"accounts"}, {"resume"}, {"resume", "1"}, {"token"}}) {
    SCOPED_TRACE(args[0]);
    auto o = onReadOnly(args);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "error opening database: " + cause);
  }
  // The daemon names it at its lock, before the database.
  auto serve = onReadOnly({"serve"});
  EXPECT_EQ(serve.status, 1);
  EXPECT_NE(serve.err.find("daemon.lock: read-only file system\n"), std::string::npos) << serve.err;
}

// --- accounts -------------------------------------------------------------------

TEST_F(CommandsTest, AccountsListsDiscoveredFoldersWithTheActiveOneMarked) {
  const std::string header = "=== Claude Code accounts ===\n\n";
  const std::string hint =
      "\n(* = active) Select via the web UI Config tab, or set\n"
      "QUORLANE_CLAUDE_CONFIG_DIR for serve/install.\n";
  // Runs before any folder is planted: with nothing discovered, the inherited environment is still
  // listed and carries the mark.
  EXPECT_EQ(run({"accounts"}).out, header + "* inherited environment\n" + hint)
      << "no accounts at all";

  const std::string def = home() + "/.claude";
  const std::string alpha = home() + "/code/alpha/.local_home/.claude";
  const std::string beta = home() + "/code/beta/.local_home/.claude";
  writeCredentials(def, "a", "", 0);
  fs::create_directories(alpha);
  WriteFile(home() + "/code/alpha/.local_home/Library/Keychains/sandbox.keychain-db", "k");
  WriteFile(home() + "/code/alpha/.local_home/.keychain-password", "pw");
  writeCredentials(alpha, "b", "", 0);  // the sandbox keychain wins
  // The folder exists without credentials, so it is still listed, with "creds: no".
  fs::create_directories(beta);

  // Builds the expected text for the three folders. Alpha's mark is the one part that varies, as
  // neither default nor beta is the pinned folder in the cases below.
  auto listing = [&](const std::string& markAlpha) {
    return "  default (~/.claude)\n    dir:      " + def +
           "\n    keychain: " + usage::ConfigDirSuffix(def) + "   (credentials.json)\n" +
           markAlpha + "alpha\n    dir:      " + alpha +
           "\n    keychain: " + usage::ConfigDirSuffix(alpha) +
           "   (sandbox keychain)\n  beta\n    dir:      " + beta +
           "\n    keychain: " + usage::ConfigDirSuffix(beta) + "   (creds: no)\n";
  };
  struct Case {
    std::string name, pin, inheritedMark, alphaMark;
  };
  // The mark follows the pinned folder. In the last case that folder is not among the discovered
  // ones, so no line carries a mark, not even the inherited environment.
  const Case cases[] = {
      {"inherited", "", "* ", "  "},
      {"project pinned", alpha, "  ", "* "},
      {"pinned folder not discovered", home() + "/elsewhere/.claude", "  ", "  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The surplus argument checks that the command's output does not depend on it.
    auto o = run({"accounts", "ignored"}, {"QUORLANE_CLAUDE_CONFIG_DIR=" + c.pin});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out,
              header + c.inheritedMark + "inherited environment\n" + listing(c.alphaMark) + hint);
    EXPECT_EQ(o.err, "");
  }
  // The default account's own mark.
  auto o = run({"accounts"}, {"QUORLANE_CLAUDE_CONFIG_DIR=" + def});
  // The line break in front of the search text ties the two-character mark to the start of a line.
  EXPECT_NE(o.out.find("\n* default (~/.claude)\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("\n  inherited environment\n"), std::string::npos) << o.out;
}

// --- resume ------------------------------------------------------------------------

TEST_F(CommandsTest, ResumeOneRunPrintsItsLineOrRefuses) {
  int64_t withSession = 0, without = 0;
  plant([&](store::Store& st, testutil::FakeClock& clock) {
    const int64_t t = task(st);
    // The worktree path has a blank in it, so a missing quote in the printed cd command would
    // show.
    withSession = runOf(st, clock, t, Clock::now(), "sess-12", "/work/tree one");
    without = runOf(st, clock, t, Clock::now(), "");
  });
  const std::string bin = QUORLANE_BINARY;
  // The expected line holds a command substitution instead of a token: the token is fetched when
  // the line is run, and none appears in the printed text.
  const std::string line = "cd '/work/tree one' && CLAUDE_CONFIG_DIR='" + account() +
                           "' CLAUDE_CODE_OAUTH_TOKEN=\"$(" + bin +
                           " token)\" claude --resume 'sess-12'\n";
  const std::string id = std::to_string(withSession);
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    Outcome want;
  };
  // An argument that is not a whole number gets the usage line: " 1" is refused although strtoll
  // would skip the blank, and the 20-digit number does not fit 64 bits. "-3" does parse, so it
  // gets as far as the lookup and fails there as an unknown run.
  const Case cases[] = {
      {{"resume", id}, {pinned()}, {0, line, ""}},
      {{"resume", id, "999"}, {pinned()}, {0, line, ""}},
      {{"resume", id}, {}, {0, "cd '/work/tree one' && claude --resume 'sess-12'\n", ""}},
      {{"resume", "abc"}, {pinned()}, {1, "", "usage: quorlane resume [run-id]\n"}},
      {{"resume", ""}, {pinned()}, {1, "", "usage: quorlane resume [run-id]\n"}},
      {{"resume", " 1"}, {pinned()}, {1, "", "usage: quorlane resume [run-id]\n"}},
      {{"resume", "99999999999999999999"}, {}, {1, "", "usage: quorlane resume [run-id]\n"}},
      {{"resume", "999"}, {pinned()}, {1, "", "error: no run 999\n"}},
      {{"resume", "-3"}, {pinned()}, {1, "", "error: no run -3\n"}},
      {{"resume", std::to_string(without)},
       {pinned()},
       {1, "",
        "run " + std::to_string(without) + " recorded no session id, so it cannot be resumed\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto o = run(c.args, c.env);
    EXPECT_EQ(o.status, c.want.status);
    EXPECT_EQ(o.out, c.want.out);
    EXPECT_EQ(o.err, c.want.err);
  }
}

TEST_F(CommandsTest, ResumeListShowsRunsWithSessionsAndTheirStartTimes) {
  EXPECT_EQ(run({"resume"}).out, "No runs with a recorded session.\n") << "empty database";

  // One reading of the clock serves both the planted starts and the expected labels, so the two
  // cannot drift apart.
  const auto now = Clock::now();
  struct Planted {
    Clock::time_point started;
    std::string session, status;
    int64_t id = 0;
  };
  // The offsets leave room for the time until the command runs. 49 h 20 min reads "2d 1h" (49 = 2
  // * 24 + 1) for another 40 minutes, and 61 min 20 s reads "1h1m" for another 40 seconds. Later
  // code addresses these entries by index, so their order matters.
  std::vector<Planted> runs = {
      {now - (3 * 24h + 2h + 20min), "s-old", "succeeded"},
      {now - (49h + 20min), "s-2d", "errored"},
      {now - (61min + 20s), "s-hour", "abandoned"},
      {now - 10s, "s-now", "running"},
      {now + 2h, "s-future", "starting"},
      {now, "", "succeeded"},  // no session: not listed
      {now, "s-empty", "succeeded"},
      {now, "s-garbage", "succeeded"},
      {now, "s-fixed", "succeeded"},
  };
  int64_t taskID = 0;
  plant([&](store::Store& st, testutil::FakeClock& clock) {
    taskID = task(st);
    for (auto& r : runs) {
      r.id = runOf(st, clock, taskID, r.started, r.session, "/wt/" + r.session);
      // A new run is left as it is for "starting", "running" is set directly, and the remaining
      // statuses are end states that go through FinishRun.
      if (r.status != "starting" && r.status != "running") {
        EXPECT_OK(st.FinishRun(r.id, r.status, 0, 0, "", "", ""));
      } else if (r.status == "running") {
        EXPECT_OK(st.SetRunStatus(r.id, "running"));
      }
    }
  });
  // 20:35 UTC is 02:05 of the next day in the planted zone.
  const auto fixed = Clock::time_point{
      std::chrono::sys_days{std::chrono::year{2025} / std::chrono::March / 1} + 20h + 35min};
  // Indexes 6, 7 and 8 are s-empty, s-garbage and s-fixed. Their stored starts are replaced once
  // plant() has closed its store.
  setStartedAt(runs[6].id, "");
  setStartedAt(runs[7].id, "last tuesday");
  setStartedAt(runs[8].id, "2025-03-01T20:35:00Z");
  // Guards the expectations themselves: had the zone not taken effect here, the label would be off
  // and the listing comparison would mislead.
  ASSERT_EQ(localLabel(fixed, now), "Mar 2 02:05") << "the zone of this test";
  // The old start's age is read when the command runs: an hour may turn
  // between our clock and its.
  auto want = [&](Clock::time_point seen) {
    // Whole hours are split into days and hours the way the command prints them; 50 hours, for
    // example, gives "2d 2h ago".
    const int64_t fixedHours = std::chrono::duration_cast<std::chrono::hours>(seen - fixed).count();
    // Parallel to runs, entry by entry. The sixth is a placeholder for the run without a session,
    // which the loop skips. A start in the future has a label but no age, and text that is not a
    // time stamp is shown as stored.
    const std::vector<std::string> when = {
        localLabel(runs[0].started, now) + " (3d 2h ago)",
        localLabel(runs[1].started, now) + " (2d 1h ago)",
        localLabel(runs[2].started, now) + " (1h1m ago)",
        localLabel(runs[3].started, now) + " (just now)",
        localLabel(runs[4].started, now),
        "",
        "unknown",
        "last tuesday",
        "Mar 2 02:05 (" + std::to_string(fixedHours / 24) + "d " + std::to_string(fixedHours % 24) +
            "h ago)",
    };
    std::string text;
    // The latest created run comes first, whatever its start time. Testing before decrementing
    // lets the unsigned index reach 0 without wrapping round.
    for (size_t i = runs.size(); i-- > 0;) {
      if (runs[i].session.empty()) continue;
      text += "run " + std::to_string(runs[i].id) + "  task " + std::to_string(taskID) + "  " +
              runs[i].status + "  " + when[i] + "\n  cd '/wt/" + runs[i].session +
              "' && claude --resume '" + runs[i].session + "'\n";
    }
    return text + "\nRun `quorlane resume <run-id>` for just the command.\n";
  };
  auto o = run({"resume"});
  EXPECT_EQ(o.status, 0);
  // The listing is compared first with the age as read after the command ended, and only on a
  // mismatch with the age as read before it started. Matching either one is enough.
  if (o.out != want(Clock::now())) {
    EXPECT_EQ(o.out, want(now));
  }
  EXPECT_EQ(o.err, "");
}

TEST_F(CommandsTest, ResumeListHasNothingWhenNoRunRecordedASession) {
  // The database now holds runs, yet the answer must be the same line as for an empty database.
  plant([&](store::Store& st, testutil::FakeClock& clock) {
    const int64_t t = task(st);
    runOf(st, clock, t, Clock::now(), "");
    runOf(st, clock, t, Clock::now(), "");
  });
  auto o = run({"resume"}, {pinned()});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "No runs with a recorded session.\n");
}

// The token part of a resume line is pasted into a shell: a program path
// with a blank is quoted, and the line's own command then yields the token.
TEST_F(CommandsTest, ResumeLineTokenCommandRunsFromAPathWithABlank) {
  const fs::path dir = world_.Root() / "my bin";
  fs::create_directories(dir);
  const fs::path copy = dir / "quorlane";
  std::error_code ec;
  // The error_code form does not throw, so a link that cannot be made, for instance across file
  // systems, falls through to a plain copy.
  fs::create_hard_link(QUORLANE_BINARY, copy, ec);
  if (ec) fs::copy_file(QUORLANE_BINARY, copy);
  // An hour of validity lets the token command print the stored token without asking for a new
  // one.
  writeCredentials(account(), "tok-from-file", "", unixMillis(Clock::now() + 1h));
  int64_t id = 0;
  plant([&](store::Store& st, testutil::FakeClock& clock) {
    id = runOf(st, clock, task(st), Clock::now(), "sess-q", "/w");
  });

  // The command is started through the copy, so the printed line has to name that path and not the
  // built binary's.
  auto o = run({"resume", std::to_string(id)}, {pinned()}, copy.string());
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string tokenCmd = "'" + copy.string() + "' token";
  EXPECT_EQ(o.out, "cd '/w' && CLAUDE_CONFIG_DIR='" + account() + "' CLAUDE_CODE_OAUTH_TOKEN=\"$(" +
                       tokenCmd + ")\" claude --resume 'sess-q'\n");

  // The shell runs the very text checked in the line above. Its $(...) drops the trailing line
  // break, so the brackets must close directly around the token.
  auto sh = run({"-c", "printf '[%s]' \"$(" + tokenCmd + ")\""}, {pinned()}, "/bin/sh");
  EXPECT_EQ(sh.status, 0) << sh.err;
  EXPECT_EQ(sh.out, "[tok-from-file]");
}

// --- token -------------------------------------------------------------------------

class TokenCommandTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    // The route is registered before the server starts, so no request can arrive without a
    // handler. Each body is recorded even when the reply is a refusal.
    oauth_.Server().Post("/v1/oauth/token",
                         [this](const httplib::Request& req, httplib::Response& res) {
                           std::lock_guard lk(mu_);
                           requests_.push_back(req.body);
                           res.status = status_;
                           res.set_content(answer_, "application/json");
                         });
    ASSERT_TRUE(oauth_.Start());
  }
  Outcome token(std::vector<std::string> extra = {}) {
    extra.push_back("QUORLANE_OAUTH_TOKEN_URL=" + oauth_.URL("/v1/oauth/token"));
    return run({"token", "ignored"}, extra);
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the server is still
  // up.
  std::vector<std::string> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  void answerWith(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    answer_ = std::move(body);
  }

  std::mutex mu_;
  std::vector<std::string> requests_;
  int status_ = 200;
  std::string answer_ =
      R"({"access_token":"new-access","refresh_token":"new-refresh","expires_in":3600})";
  testutil::LoopbackServer oauth_;  // last: stops before what its handler uses goes
};

TEST_F(TokenCommandTest, WithoutAPinnedAccountPrintsNothing) {
  // The default account does hold a token, which shows that the refusal comes from the missing pin
  // and not from missing credentials.
  writeCredentials(home() + "/.claude", "default-token", "", 0);
  auto o = token();
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "no pinned account: claude finds its own credentials\n");
}

TEST_F(TokenCommandTest, AValidTokenIsPrintedUnchangedAndTheEnvironmentIsNotConsulted) {
  writeCredentials(account(), "stored-token", "rt", unixMillis(Clock::now() + 1h));
  const std::string before = ReadFile(account() + "/.credentials.json");
  // The variable offers a different token, so printing it instead of the stored one would show at
  // once.
  auto o = token({pinned(), "CLAUDE_CODE_OAUTH_TOKEN=from-env"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "stored-token\n");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(requests().empty());
  // The file must be unchanged byte for byte: a token that is still good causes no request and no
  // rewrite.
  EXPECT_EQ(ReadFile(account() + "/.credentials.json"), before);
}

TEST_F(TokenCommandTest, ATokenAboutToExpireIsRefreshedWrittenBackAndPrinted) {
  // Two minutes left is close enough to expiry to trigger a refresh, while the hour left in the
  // test above is not.
  writeCredentials(account(), "old-token", "old-refresh", unixMillis(Clock::now() + 2min));
  auto o = token({pinned()});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "new-access\n");
  EXPECT_EQ(o.err, "");
  const auto seen = requests();
  // One request and no more, and it has to carry the stored refresh token.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_NE(seen[0].find("old-refresh"), std::string::npos);
  auto doc = nlohmann::json::parse(ReadFile(account() + "/.credentials.json"));
  EXPECT_EQ(doc["claudeAiOauth"]["accessToken"], "new-access");
  // The refresh token is replaced along with the access token; keeping the old one would lose the
  // new one the service handed out.
  EXPECT_EQ(doc["claudeAiOauth"]["refreshToken"], "new-refresh");
}

TEST_F(TokenCommandTest, FailuresLeaveStandardOutputEmpty) {
  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::string prefix;
  };
  // The order matters because the cases share one world: the first needs the account without
  // credentials, and the second writes a file that stays.
  const Case cases[] = {
      {"no credentials anywhere", [] {},
       "error resolving token bundle: no Claude Code OAuth token found"},
      {"refresh refused",
       [&] {
         writeCredentials(account(), "old", "bad-refresh", unixMillis(Clock::now() - 1h));
         answerWith(400, R"({"error":"invalid_grant"})");
       },
       "error refreshing token: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    auto o = token({pinned(), "CLAUDE_CODE_OAUTH_TOKEN=from-env"});
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with(c.prefix)) << o.err;
    // The token offered by the environment must neither stand in for the failed one nor turn up in
    // the error text.
    EXPECT_EQ(o.err.find("from-env"), std::string::npos);
  }
}

// --- status ------------------------------------------------------------------------

class StatusCommandTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    ASSERT_TRUE(usage_.Start());
  }
  Outcome status(std::vector<std::string> extra = {}) {
    // The address goes in front of the caller's entries. The failure test passes a second
    // QUORLANE_USAGE_URL behind it and counts on the later one taking effect.
    extra.insert(extra.begin(), "QUORLANE_USAGE_URL=" + usage_.URL());
    return run({"status"}, extra);
  }
  testutil::UsageEndpoint usage_;
};

// Builds a usage reply in its list form. The numbers are picked to show rounding: 42.26 prints as
// 42.3%, 71.04 as 71.0%, and the per-model 12.6 and 0.4 as 13% and 0%. The per-model entries have
// no reset time.
std::string limitsBody(Clock::time_point fiveHourReset, Clock::time_point sevenDayReset) {
  nlohmann::json limits = nlohmann::json::array();
  limits.push_back(
      {{"kind", "session"}, {"percent", 42.26}, {"resets_at", base::FormatStamp(fiveHourReset)}});
  limits.push_back({{"kind", "weekly_all"},
                    {"percent", 71.04},
                    {"resets_at", base::FormatStamp(sevenDayReset)}});
  limits.push_back({{"kind", "weekly_scoped"},
                    {"percent", 12.6},
                    {"scope", {{"model", {{"display_name", "Opus"}}}}}});
  limits.push_back({{"kind", "weekly_scoped"},
                    {"percent", 0.4},
                    {"scope", {{"model", {{"display_name", "Sonnet"}}}}}});
  return nlohmann::json{{"limits", limits}}.dump();
}

TEST_F(StatusCommandTest, PinnedAccountReadingTasksAndRuns) {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(Clock::now());
  // The extra 30 seconds absorb the time until the command reads its clock, so the remainder still
  // prints as 1h30m. The 7-day reset and the token expiry have the same margin.
  const auto fiveReset = now + 1h + 30min + 30s;
  usage_.SetBody(limitsBody(fiveReset, now + 50h + 30min + 30s));
  writeCredentials(account(), "tok", "", unixMillis(now + 2h + 30min + 30s));
  std::vector<int64_t> ids;
  int64_t t1 = 0, t2 = 0;
  // Seven tasks, of which the expected line counts five: two queued and one each running, done and
  // paused. The backlog and pr_created tasks do not appear in it.
  plant([&](store::Store& st, testutil::FakeClock& clock) {
    t1 = task(st);
    task(st);
    t2 = task(st, "running");
    task(st, "done");
    task(st, "paused");
    task(st, "backlog");
    task(st, "pr_created");
    // Runs 0 and 1 belong to t1, runs 2 and 3 to t2. Four are created because the listing shows
    // the latest three, so the first must drop out.
    for (int i = 0; i < 4; ++i) ids.push_back(runOf(st, clock, i < 2 ? t1 : t2, now - 10s, ""));
    EXPECT_OK(st.FinishRun(ids[1], "succeeded", 1, 2, "https://example.invalid/pr/1", "", ""));
    EXPECT_OK(st.FinishRun(ids[2], "errored", 1, 2, "", "agent exited 1", ""));
    EXPECT_OK(st.FinishRun(ids[3], "errored", 1, 2, "https://example.invalid/pr/2", "boom", ""));
  });
  const std::string started = localLabel(now - 10s, Clock::now()) + " (just now)";
  auto o = status({pinned()});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  // The pr and err parts appear only where the run has them, pr first. The 5-hour label is built
  // by comparing the reset with itself, which gives the bare clock time even when the reset falls
  // on the next day.
  EXPECT_EQ(o.out,
            "=== quorlane status ===\n\n"
            "Account: " +
                account() + " (keychain " + usage::ConfigDirSuffix(account()) +
                ")\n"
                "Token:   valid 2h30m\n\n"
                "5-hour:  42.3% utilization  (resets " +
                localLabel(fiveReset, fiveReset) +
                ", 1h30m from now)\n"
                "7-day:   71.0% utilization  (resets 50h30m)\n"
                "  Opus week: 13%\n"
                "  Sonnet week: 0%\n\n"
                "Tasks:  queued=2  running=1  done=1  paused=1\n\n"
                "Latest runs:\n"
                "  #" +
                std::to_string(ids[3]) + " task=" + std::to_string(t2) +
                " status=errored attempt=1 started=" + started +
                " pr=https://example.invalid/pr/2 err=boom\n"
                "  #" +
                std::to_string(ids[2]) + " task=" + std::to_string(t2) +
                " status=errored attempt=1 started=" + started +
                " err=agent exited 1\n"
                "  #" +
                std::to_string(ids[1]) + " task=" + std::to_string(t1) +
                " status=succeeded attempt=1 started=" + started +
                " pr=https://example.invalid/pr/1\n");
}

TEST_F(StatusCommandTest, InheritedAccountOverdueResetAndOnlyHiddenStatuses) {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(Clock::now());
  const auto past = now - 30min;
  // This reply uses the other shape, one object per window. 99.95 must round up to 100.0, and a
  // reset half an hour ago reads "overdue".
  usage_.SetBody(R"({"five_hour":{"utilization":99.95,"resets_at":")" + base::FormatStamp(past) +
                 R"("},"seven_day":{"utilization":3,"resets_at":""}})");
  // With tasks in hidden statuses alone, the expected line is a bare "Tasks:", unlike the "Tasks:
  // none" of a database without tasks.
  plant([&](store::Store& st, testutil::FakeClock&) {
    task(st, "backlog");
    task(st, "pr_created");
  });
  auto o = status({"CLAUDE_CODE_OAUTH_TOKEN=env-token"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out,
            "=== quorlane status ===\n\n"
            "Account: inherited environment\n\n"
            "5-hour:  100.0% utilization  (resets " +
                localLabel(past, past) +
                ", overdue from now)\n"
                "7-day:   3.0% utilization\n\n"
                "Tasks:\n"
                "Runs: none\n");
  EXPECT_EQ(usage_.Requests(), 1);
}

TEST_F(StatusCommandTest, FailuresOfItsPartsStillExitZero) {
  auto bad = status({"QUORLANE_USAGE_URL=" + testutil::DeadURL("/api/oauth/usage"),
                     "CLAUDE_CODE_OAUTH_TOKEN=env-token"});
  EXPECT_EQ(bad.status, 0);
  // Only the start and the end of the output are compared, because the text between them is the
  // network error's own wording.
  EXPECT_TRUE(
      bad.out.starts_with("=== quorlane status ===\n\nAccount: inherited environment\n\n"
                          "Usage: error fetching (usage request: GET http://127.0.0.1:1/"))
      << bad.out;
  EXPECT_TRUE(bad.out.ends_with(")\n\nTasks: none\nRuns: none\n")) << bad.out;

  // The token line reads only: an expired token with a refresh token stays
  // as it is stored.
  const auto now = Clock::now();
  struct Case {
    std::string name;
    std::function<void()> setUp;
    std::string line;
  };
  // The cases run in order in one world: the first needs the account without credentials, and each
  // later one overwrites the file. The 30 spare seconds keep the last at 59m while the command
  // starts.
  const Case cases[] = {
      {"no credentials", [] {}, "Token:   error (no Claude Code OAuth token found"},
      {"no expiry", [&] { writeCredentials(account(), "t", "", 0); },
       "Token:   valid (no expiry info)\n"},
      {"expired", [&] { writeCredentials(account(), "t", "r", unixMillis(now - 1min)); },
       "Token:   expired (will refresh on next use)\n"},
      {"minutes left",
       [&] { writeCredentials(account(), "t", "r", unixMillis(now + 59min + 30s)); },
       "Token:   valid 59m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    const std::string before = ReadFile(account() + "/.credentials.json");
    // The token address is dead too, so the command has no service from which a refresh could
    // succeed.
    auto o = status({pinned(), "CLAUDE_CODE_OAUTH_TOKEN=env-token",
                     "QUORLANE_OAUTH_TOKEN_URL=" + testutil::DeadURL("/v1/oauth/token")});
    EXPECT_EQ(o.status, 0);
    const std::string accountLine =
        "Account: " + account() + " (keychain " + usage::ConfigDirSuffix(account()) + ")\n";
    // Joining the two lines into one search text also checks that the token line directly follows
    // the account line.
    EXPECT_NE(o.out.find(accountLine + c.line), std::string::npos) << o.out;
    EXPECT_EQ(ReadFile(account() + "/.credentials.json"), before);
  }
}

// --- recover --------------------------------------------------------------------

constexpr std::string_view kRecoverLines =
    "Running recovery sweep...\nCleaning up stale worktrees...\nRecovery complete.\n";

TEST_F(CommandsTest, RecoverCheckpointsStaleWorkAndKeepsWhatNoBranchBacks) {
  testutil::GitWorld git;  // a bare origin and a clone, made with an identity of its own
  const std::string repo = git.Clone("widget");
  const std::string stale = world_.Data() + "/worktrees/task-1";
  // Stale work of the ordinary kind: a worktree on the task's own branch, its number shared by the
  // folder task-1 and the branch quorlane/1-stale. Its one file is never added to git.
  git.Git(repo, {"worktree", "add", "--quiet", "-b", "quorlane/1-stale", stale, "origin/main"});
  WriteFile(stale + "/work.txt", "an hour of work\n");
  const std::string notes = world_.Data() + "/agentwork/task-2";
  WriteFile(notes + "/notes.md", "plan\n");
  // An agent left this one on the default branch, free as the clone is on
  // another.
  git.Git(repo, {"checkout", "--quiet", "-b", "dev"});
  const std::string onMain = world_.Data() + "/worktrees/task-3";
  git.Git(repo, {"worktree", "add", "--quiet", onMain, "main"});
  WriteFile(onMain + "/left.txt", "left on main\n");
  // The tip of main is noted before the command runs and later compared in both the origin and the
  // clone, so a checkpoint made or pushed there would show.
  const std::string mainBefore = git.Head(git.Origin(), "main");
  // The command's own git commits with the identity of its HOME, whose
  // settings hide untracked files (all the work there is).
  WriteFile(home() + "/.gitconfig",
            "[user]\n\tname = Quorlane Test\n\temail = test@quorlane.invalid\n"
            "[status]\n\tshowUntrackedFiles = no\n");

  auto o = run({"recover"});

  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, kRecoverLines);
  EXPECT_FALSE(fs::exists(stale));
  // The work is read back from the origin, so it must have been committed and pushed before the
  // worktree was removed.
  EXPECT_EQ(git.Git(git.Origin(), {"show", "quorlane/1-stale:work.txt"}), "an hour of work");
  EXPECT_EQ(ReadFile(notes + "/notes.md"), "plan\n");
  EXPECT_FALSE(fs::exists(onMain));
  // The end of the rescue branch's name is not known beforehand, so it is looked up by pattern.
  // With no match, or more than one, the show command below would not find the file.
  const std::string kept = git.Git(
      git.Origin(), {"for-each-ref", "--format=%(refname:short)", "refs/heads/quorlane/3-kept-*"});
  EXPECT_EQ(git.Git(git.Origin(), {"show", kept + ":left.txt"}), "left on main");
  EXPECT_EQ(git.Head(git.Origin(), "main"), mainBefore);
  EXPECT_EQ(git.Head(repo, "main"), mainBefore) << "no checkpoint on the default branch";
  EXPECT_NE(o.err.find("[WARN] cleanup: task 3: worktree " + onMain +
                       " was on branch main, not the task's quorlane/3-*: saved its work as "
                       "branch " +
                       kept + ", pushed to origin\n"),
            std::string::npos)
      << o.err;
  // The daemon's log, on standard error and in its file.
  const std::string keptNotes =
      "[INFO] cleanup: keeping agent workdir " + notes + ", no branch backs the work in it\n";
  EXPECT_NE(o.err.find(keptNotes), std::string::npos) << o.err;
  EXPECT_NE(ReadFile(world_.Data() + "/logs/quorlane.log").find(keptNotes), std::string::npos);
  // Failed steps are logged as "sweep error: " or "cleanup error: ", so this search covers both.
  EXPECT_EQ(o.err.find(" error: "), std::string::npos) << o.err;
}

TEST_F(CommandsTest, RecoverReportsSweepAndCleanupErrorsAndStillExitsZero) {
  // Opening and closing the store with nothing to fill in is enough to leave a database with its
  // tables.
  plant([](store::Store&, testutil::FakeClock&) {});
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((world_.Data() + "/quorlane.db").c_str(), &db), SQLITE_OK);
  // Foreign keys are switched off because, with them on, SQLite deletes the table's rows before
  // dropping it, and rows elsewhere that refer to them could block that.
  EXPECT_EQ(
      sqlite3_exec(db, "PRAGMA foreign_keys = OFF; DROP TABLE runs;", nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);

  auto o = run({"recover"});

  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, kRecoverLines);
  // Both steps need the missing table. Finding both messages shows that a failed sweep does not
  // keep the cleanup from running.
  EXPECT_NE(o.err.find("sweep error: list runs: no such table: runs\n"), std::string::npos)
      << o.err;
  EXPECT_NE(o.err.find("cleanup error: no such table: runs\n"), std::string::npos) << o.err;
}

}  // namespace
}  // namespace quorlane::e2e
