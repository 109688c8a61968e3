// The real quorlane binary, started as its users start it: the command line,
// serve's start-up and shutdown, and the ways a start can fail.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/store.hpp"
#include "support/daemon.hpp"

namespace quorlane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::DaemonProcess;
using testutil::ReadFile;
using testutil::SplitOn;
using testutil::WriteFile;

// Every process gets its own HOME, TMPDIR and data folder under one
// temporary root, and dead addresses for everything outside.
class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = world_.Root().string();
    home_ = world_.Home();
    data_ = world_.Data();
    umask(022);
  }

  std::vector<std::string> env(const std::string& dataDir) const { return world_.Env(dataDir); }

  std::unique_ptr<DaemonProcess> start(const std::vector<std::string>& args,
                                       const std::string& dataDir,
                                       const std::function<void()>& childSetup = {}) {
    return std::make_unique<DaemonProcess>(QUORLANE_BINARY, args, env(dataDir), root_, childSetup);
  }
  std::unique_ptr<DaemonProcess> start(const std::vector<std::string>& args) {
    return start(args, data_);
  }

  // serve is up once it handles SIGTERM and the capture pruner's first sweep,
  // which runs at start, has logged its outcome.
  // Started, with the desk-device bridge's one lookup at start behind it: a
  // request in flight holds descriptors of libcurl's own.
  static bool ready(DaemonProcess& q) {
    return q.WaitForLog("capture retention: ") && q.WaitForLog("ble: using default location");
  }

  std::string log() const { return ReadFile(data_ + "/logs/quorlane.log"); }

  testutil::DaemonWorld world_;
  std::string root_, home_, data_;
};

TEST_F(ServeTest, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::string usage =
      "usage: quorlane <serve|status|accounts|resume|token|recover|version>\n";
  const Case cases[] = {
      {{}, 1, "", usage},
      {{"Serve"}, 1, "", "unknown command: Serve\n"},
      {{"help", "serve"}, 1, "", "unknown command: help\n"},
      {{""}, 1, "", "unknown command: \n"},
      {{"version"}, 0, "quorlane dev\n", ""},
      {{"version", "--verbose", "x"}, 0, "quorlane dev\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "<none>" : c.args[0]);
    auto q = start(c.args);
    EXPECT_EQ(q->Wait(), c.status);
    EXPECT_EQ(q->Stdout(), c.out);
    EXPECT_EQ(q->Stderr(), c.err);
    EXPECT_FALSE(fs::exists(data_)) << "no data folder is touched";
  }
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(ServeTest, OutputThatCannotBeWrittenKeepsTheStatus) {
  struct Case {
    std::vector<std::string> args;
    int fd;  // the descriptor pointed at a full device
    int status;
  };
  const Case cases[] = {
      {{"version"}, 1, 0},
      {{}, 2, 1},
      {{"nope"}, 2, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "<none>" : c.args[0]);
    const int fd = c.fd;
    auto q = start(c.args, data_, [fd] {
      int full = open("/dev/full", O_WRONLY);
      dup2(full, fd);
    });
    EXPECT_EQ(q->Wait(), c.status) << "-1 is a crash";
  }
}

// The descriptor check names each descriptor a process keeps without
// close-on-exec, and which end it is; one that comes and goes (as the
// sanitizer runtime's probe pipe does) is not a kept one.
TEST(InheritableDescriptors, NamesTheKeptOnesAndPassesOneThatComesAndGoes) {
  testutil::TempDir out("quorlane-fds");
  DaemonProcess kept("/bin/sh", {"-c", "exec 7</dev/null 8>/dev/null; exec /bin/sleep 60"}, {},
                     out.path());
  DaemonProcess passing("/bin/sh", {"-c", "while :; do exec 9</dev/null; exec 9<&-; done"}, {},
                        out.path());
  // Both shells are in place once the first has exec'd its sleep.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return ReadFile("/proc/" + std::to_string(kept.Pid()) + "/comm") == "sleep\n"; },
      "the shell to become sleep"));
  EXPECT_EQ(kept.InheritableDescriptors(),
            (std::vector<std::string>{"fd 7: /dev/null, read end", "fd 8: /dev/null, write end"}));
  EXPECT_EQ(passing.InheritableDescriptors(), std::vector<std::string>{});
  ::kill(kept.Pid(), SIGKILL);
  ::kill(passing.Pid(), SIGKILL);
  EXPECT_EQ(kept.Wait(), -1);
  EXPECT_EQ(passing.Wait(), -1);
}

TEST_F(ServeTest, StartsWithItsLayoutAndStopsCleanlyOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    auto q = start({"serve"});
    ASSERT_TRUE(ready(*q));

    for (const char* sub :
         {"", "/logs", "/worktrees", "/agentwork", "/attachments", "/captures", "/mcp"}) {
      struct stat st;
      ASSERT_EQ(stat((data_ + sub).c_str(), &st), 0) << sub;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
      EXPECT_EQ(st.st_mode & 0777, 0755u) << sub;
    }
    for (const char* file : {"/daemon.lock", "/logs/quorlane.log", "/quorlane.db"}) {
      struct stat st;
      ASSERT_EQ(stat((data_ + file).c_str(), &st), 0) << file;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << file;
      if (std::string_view(file) != "/quorlane.db") {
        EXPECT_EQ(st.st_mode & 0777, 0644u) << file;
      }
    }
    EXPECT_EQ(ReadFile(data_ + "/daemon.lock"), std::to_string(q->Pid()) + "\n");
    EXPECT_EQ(q->InheritableDescriptors(), std::vector<std::string>{});

    ASSERT_EQ(kill(q->Pid(), sig), 0);
    EXPECT_EQ(q->Wait(), 0) << q->Stderr();
    EXPECT_FALSE(fs::exists(data_ + "/daemon.lock"));
    EXPECT_TRUE(RE2::PartialMatch(
        log(), R"((?m)^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] received signal, shutting down$)"))
        << log();
    EXPECT_EQ(q->Stdout(), "");
    // Log lines go to standard error too, the scheduler's last of all but
    // for the desk-device bridge's, which is joined after it.
    EXPECT_NE(q->Stderr().find("[INFO] received signal, shutting down\n"), std::string::npos);
    std::vector<std::string> lines = SplitOn(q->Stderr(), '\n');
    while (!lines.empty() && lines.back().find("] ble: ") != std::string::npos) lines.pop_back();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with("[INFO] scheduler stopping")) << q->Stderr();
  }
  // The database is a working store afterwards.
  auto st = store::Store::Open(data_ + "/quorlane.db");
  ASSERT_OK(st);
  EXPECT_TRUE((*st)->ListTasks());
}

// The running daemon's files, byte for byte. The log is compared apart: the
// running daemon goes on writing it. The database's shared-memory index is
// left out, since every reader updates its read marks.
std::map<std::string, std::optional<std::string>> snapshot(const std::string& data) {
  std::map<std::string, std::optional<std::string>> files;
  for (const char* f : {"daemon.lock", "quorlane.db", "quorlane.db-wal"}) {
    std::string path = data + "/" + f;
    files[f] = fs::exists(path) ? std::optional(ReadFile(path)) : std::nullopt;
  }
  return files;
}

TEST_F(ServeTest, SecondDaemonIsRefusedAndTouchesNothing) {
  auto first = start({"serve"});
  ASSERT_TRUE(ready(*first));
  // The first tick has read the store; the next is seconds away.
  ASSERT_TRUE(first->WaitForLog("usage fetch failed"));
  auto before = snapshot(data_);
  const std::string logBefore = ReadFile(data_ + "/logs/quorlane.log");
  ASSERT_EQ(before["daemon.lock"], std::to_string(first->Pid()) + "\n");

  auto second = start({"serve"});
  EXPECT_EQ(second->Wait(), 1);
  EXPECT_EQ(second->Stderr(), "error: another quorlane daemon (pid " +
                                  std::to_string(first->Pid()) +
                                  ") is already running on this data dir\n");
  EXPECT_EQ(second->Stdout(), "");
  EXPECT_EQ(snapshot(data_), before);
  // Only the first daemon's own lines may have come since: a starting
  // daemon's would name the keep-awake tool first.
  const std::string logAfter = ReadFile(data_ + "/logs/quorlane.log");
  EXPECT_TRUE(logAfter.starts_with(logBefore));
  EXPECT_EQ(logAfter.find("keep-awake", logBefore.size()), std::string::npos) << logAfter;

  EXPECT_FALSE(first->Exited());
  kill(first->Pid(), SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
}

TEST_F(ServeTest, StaleLockFilesAreTakenOver) {
  // A lock file from a daemon that was killed, and one with longer junk.
  auto killed = start({"serve"});
  ASSERT_TRUE(ready(*killed));
  kill(killed->Pid(), SIGKILL);
  EXPECT_EQ(killed->Wait(), -1);
  ASSERT_EQ(ReadFile(data_ + "/daemon.lock"), std::to_string(killed->Pid()) + "\n");

  for (bool junk : {false, true}) {
    SCOPED_TRACE(junk ? "junk" : "killed daemon");
    if (junk) WriteFile(data_ + "/daemon.lock", "4194304123456\nnot a daemon\n");
    auto q = start({"serve"});
    ASSERT_TRUE(ready(*q));
    EXPECT_EQ(ReadFile(data_ + "/daemon.lock"), std::to_string(q->Pid()) + "\n");
    kill(q->Pid(), SIGTERM);
    EXPECT_EQ(q->Wait(), 0);
    EXPECT_FALSE(fs::exists(data_ + "/daemon.lock"));
  }
}

TEST_F(ServeTest, StaleLiveFlagsAreClearedAndCountedOnce) {
  fs::create_directories(data_);
  std::vector<int64_t> requests;
  {
    auto st = store::Store::Open(data_ + "/quorlane.db");
    ASSERT_OK(st);
    auto task = (*st)->CreateTask("t", "", "", "medium", "", "queued");
    ASSERT_OK(task);
    for (int i = 0; i < 3; ++i) {
      auto r = (*st)->CreateHumanRequest(task->ID, 0, "question", "q", "");
      ASSERT_OK(r);
      requests.push_back(r->ID);
    }
    ASSERT_TRUE((*st)->SetHumanRequestLive(requests[0], true));
    ASSERT_TRUE((*st)->SetHumanRequestLive(requests[2], true));
  }

  const RE2 cleared(
      R"((?m)^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] cleared (\d+) stale live request flag\(s\) left by a previous daemon$)");
  for (int round = 0; round < 2; ++round) {
    auto q = start({"serve"});
    ASSERT_TRUE(ready(*q));
    kill(q->Pid(), SIGTERM);
    EXPECT_EQ(q->Wait(), 0);
  }
  std::string text = log();
  re2::StringPiece input(text);
  std::vector<int> counts;
  int n = 0;
  while (RE2::FindAndConsume(&input, cleared, &n)) counts.push_back(n);
  EXPECT_EQ(counts, std::vector<int>{2}) << "the second start finds nothing to clear:\n" << text;

  auto st = store::Store::Open(data_ + "/quorlane.db");
  ASSERT_TRUE(st);
  for (int64_t id : requests) {
    auto r = (*st)->GetHumanRequest(id);
    ASSERT_OK(r);
    EXPECT_FALSE(r->Live) << id;
    EXPECT_EQ(r->Status, "pending") << "only the flag changes";
  }
}

// A parent that closed standard descriptors, blocked or ignored the stop
// signals, or left standard error to a reader that is gone must not change what lands in the lock
// file and the log, or whether a signal stops the daemon.
TEST_F(ServeTest, HostileParentState) {
  struct Case {
    std::string name;
    std::function<void()> setup;
  };
  const Case cases[] = {
      {"standard error closed", [] { close(2); }},
      {"all standard descriptors closed",
       [] {
         close(0);
         close(1);
         close(2);
       }},
      {"stop signals blocked",
       [] {
         sigset_t set;
         sigemptyset(&set);
         sigaddset(&set, SIGTERM);
         sigaddset(&set, SIGINT);
         sigprocmask(SIG_BLOCK, &set, nullptr);
       }},
      {"stop signals ignored",
       [] {
         signal(SIGTERM, SIG_IGN);
         signal(SIGINT, SIG_IGN);
       }},
      // Whoever reads our standard error went away (a shell's `2> >(head -c0)`,
      // a desktop shell that quit): writes there fail with EPIPE.
      {"standard error a pipe nobody reads",
       [] {
         int p[2];
         if (pipe(p) != 0) _exit(126);
         close(p[0]);
         dup2(p[1], 2);
         close(p[1]);
       }},
  };
  const RE2 clearedLine(
      R"((?m)^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] cleared 1 stale live request flag\(s\) left by a previous daemon$)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    fs::create_directories(data_);
    {
      // One stale flag, so start-up logs a line before we look at the files.
      auto st = store::Store::Open(data_ + "/quorlane.db");
      ASSERT_OK(st);
      auto task = (*st)->CreateTask("t", "", "", "medium", "", "queued");
      ASSERT_OK(task);
      auto r = (*st)->CreateHumanRequest(task->ID, 0, "question", "q", "");
      ASSERT_OK(r);
      ASSERT_TRUE((*st)->SetHumanRequestLive(r->ID, true));
    }
    auto q = start({"serve"}, data_, c.setup);
    ASSERT_TRUE(ready(*q));
    EXPECT_EQ(ReadFile(data_ + "/daemon.lock"), std::to_string(q->Pid()) + "\n");
    EXPECT_TRUE(RE2::PartialMatch(log(), clearedLine)) << log();
    ASSERT_EQ(kill(q->Pid(), SIGTERM), 0);
    EXPECT_EQ(q->Wait(), 0) << "-1 is death by a signal";
    EXPECT_FALSE(fs::exists(data_ + "/daemon.lock"));
    EXPECT_NE(log().find("[INFO] received signal, shutting down\n"), std::string::npos) << log();
  }
}

TEST_F(ServeTest, DataFolderThatCannotBeMade) {
  WriteFile(root_ + "/file", "x");
  fs::create_directories(data_);
  WriteFile(data_ + "/logs", "not a folder");
  struct Case {
    std::string dataDir, err;
  };
  const Case cases[] = {
      {root_ + "/file/data", "error: mkdir : mkdir " + root_ + "/file: not a directory\n"},
      {data_, "error: mkdir logs: mkdir " + data_ + "/logs: not a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dataDir);
    auto q = start({"serve"}, c.dataDir);
    EXPECT_EQ(q->Wait(), 1);
    EXPECT_EQ(q->Stderr(), c.err);
    EXPECT_FALSE(fs::exists(c.dataDir + "/daemon.lock"));
    EXPECT_FALSE(fs::exists(c.dataDir + "/quorlane.db"));
  }
}

TEST_F(ServeTest, DatabaseThatDoesNotOpen) {
  const std::string db = data_ + "/quorlane.db";
  fs::create_directories(db);  // a folder where the file belongs
  auto expected = store::Store::Open(db);
  ASSERT_FALSE(expected);

  auto q = start({"serve"});
  EXPECT_EQ(q->Wait(), 1);
  EXPECT_EQ(q->Stderr(), "error opening database: " + expected.error().message + "\n");
  EXPECT_EQ(q->Stdout(), "");
  EXPECT_EQ(log(), "") << "nothing is logged";
  // The failed daemon's id stays behind; its lock went with the process.
  EXPECT_EQ(ReadFile(data_ + "/daemon.lock"), std::to_string(q->Pid()) + "\n");

  fs::remove_all(db);
  auto next = start({"serve"});
  ASSERT_TRUE(ready(*next));
  EXPECT_EQ(ReadFile(data_ + "/daemon.lock"), std::to_string(next->Pid()) + "\n");
  kill(next->Pid(), SIGTERM);
  EXPECT_EQ(next->Wait(), 0);
}

// A file a newer build migrated further: one line names both versions, and
// the file stays as it was.
TEST_F(ServeTest, DatabaseOfANewerBuildIsRefusedUntouched) {
  const std::string db = data_ + "/quorlane.db";
  fs::create_directories(data_);
  int64_t known = 0;
  {
    auto st = store::Store::Open(db);
    ASSERT_TRUE(st) << st.error().message;
  }
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(raw, "SELECT MAX(version) FROM schema_migrations", -1, &q, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
    known = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    const std::string insert =
        "INSERT INTO schema_migrations VALUES (" + std::to_string(known + 3) + ")";
    ASSERT_EQ(sqlite3_exec(raw, insert.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  const std::string before = ReadFile(db);

  auto q = start({"serve"});
  EXPECT_EQ(q->Wait(), 1);
  EXPECT_EQ(q->Stderr(), "error opening database: migrate: database schema version " +
                             std::to_string(known + 3) + " is newer than this build's " +
                             std::to_string(known) + "\n");
  EXPECT_EQ(ReadFile(db), before);
  EXPECT_EQ(log(), "") << "nothing is logged";
}

// A port that is none, from the environment or the settings, fails the
// listen: nothing is served under a number taken modulo 65536.
TEST_F(ServeTest, PortOutOfRangeFailsTheListen) {
  struct Case {
    std::string port;
    bool setting;  // the settings table's port, the environment's unset
  };
  const Case cases[] = {
      {"84646", false}, {"70000", false},      {"65536", false}, {"0", false},
      {"-1", false},    {"4294967297", false}, {"70000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port + (c.setting ? " (setting)" : ""));
    testutil::DaemonWorld world;
    const std::string data = world.Data();
    fs::create_directories(data);
    if (c.setting) {
      auto st = store::Store::Open(data + "/quorlane.db");
      ASSERT_TRUE(st) << st.error().message;
      ASSERT_TRUE((*st)->SetSetting("port", c.port));
    }
    DaemonProcess q(QUORLANE_BINARY, {"serve"},
                    world.Env(data, {"QUORLANE_PORT=" + (c.setting ? "" : c.port)}), world.Root());
    const std::string cause =
        "listen 127.0.0.1:" + c.port + ": port " + c.port + " out of range (1-65535)";
    EXPECT_EQ(q.Wait(), 1);
    EXPECT_TRUE(q.Stderr().ends_with("error: " + cause + "\n")) << q.Stderr();
    const std::string logged = ReadFile(data + "/logs/quorlane.log");
    EXPECT_NE(logged.find("[ERROR] " + cause + "\n"), std::string::npos) << logged;
    EXPECT_EQ(logged.find("quorlane serving on"), std::string::npos) << logged;
  }
}

TEST_F(ServeTest, DefaultDataFolderIsInHome) {
  auto q = start({"serve"}, "");
  ASSERT_TRUE(ready(*q));
  EXPECT_EQ(ReadFile(home_ + "/.quorlane/daemon.lock"), std::to_string(q->Pid()) + "\n");
  kill(q->Pid(), SIGTERM);
  EXPECT_EQ(q->Wait(), 0);
  EXPECT_TRUE(fs::is_directory(home_ + "/.quorlane/logs"));
  EXPECT_FALSE(fs::exists(data_));
}

// serve sweeps old capture videos as soon as it is up.
TEST_F(ServeTest, PrunesOldCaptureVideosAtStart) {
  fs::create_directories(data_ + "/captures/1");
  const std::string oldVideo = data_ + "/captures/1/old.mp4";
  const std::string newVideo = data_ + "/captures/1/new.mp4";
  WriteFile(oldVideo, "old");
  WriteFile(newVideo, "new");
  int64_t oldID = 0, newID = 0;
  {
    auto st = store::Store::Open(data_ + "/quorlane.db");
    ASSERT_OK(st);
    auto task = (*st)->CreateTask("t", "", "", "medium", "", "queued");
    ASSERT_OK(task);
    for (auto [id, path] : {std::pair{&oldID, oldVideo}, std::pair{&newID, newVideo}}) {
      auto c = (*st)->CreateCapture(task->ID, 0, "human", "screen", "video");
      ASSERT_OK(c);
      ASSERT_TRUE((*st)->FinishCapture(c->ID, path, "", 1.5));
      *id = c->ID;
    }
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((data_ + "/quorlane.db").c_str(), &db), SQLITE_OK);
    std::string sql =
        "UPDATE captures SET created_at='2020-01-01T00:00:00Z' WHERE id=" + std::to_string(oldID);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }

  auto q = start({"serve"});
  ASSERT_TRUE(ready(*q));
  EXPECT_TRUE(testutil::Eventually(
      [&] { return log().find("capture retention: pruned") != std::string::npos; },
      "the first sweep's line"));
  kill(q->Pid(), SIGTERM);
  EXPECT_EQ(q->Wait(), 0);

  EXPECT_NE(log().find("[INFO] capture retention: pruned 1 video file(s) (3 bytes) across 1 "
                       "capture row(s) older than 30 day(s); keyframes and transcripts kept"),
            std::string::npos)
      << log();
  EXPECT_FALSE(fs::exists(oldVideo));
  EXPECT_TRUE(fs::exists(newVideo));
  auto st = store::Store::Open(data_ + "/quorlane.db");
  ASSERT_TRUE(st);
  EXPECT_EQ((*st)->GetCapture(oldID)->VideoPath, "");
  EXPECT_EQ((*st)->GetCapture(newID)->VideoPath, newVideo);
}

}  // namespace
}  // namespace quorlane::e2e
