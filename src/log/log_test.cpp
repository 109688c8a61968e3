/*
 * Checks the logger and its helpers against real files: a test gets a temporary directory from the
 * fixture, mostly points descriptor 2 at a file there, logs, and compares what arrived with the
 * expected lines. Tests that need exact stamps or hour-long gaps move a fake clock by hand; the
 * others skip the stamp or match it by pattern. The fixture fixes the time zone and the umask
 * before each test, since the expected stamps and the file mode depend on them. A capture must
 * start before the lines it should hold and is normally ended with Restore before its text is
 * compared.
 */
#include "log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/testutil.hpp"

namespace quorlane::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::ReadFile;

// Points descriptor 2 at a file for the life of the object.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    // The duplicate keeps the real standard error open while descriptor 2 points elsewhere;
    // without it there would be nothing to go back to.
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  void Restore() {
    // Tests call Restore early and the destructor calls it again, so the second call must do
    // nothing: it would otherwise close a descriptor number that may by then belong to another
    // file.
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  const std::string& Path() const { return path_; }
  // Reads by path, not through the descriptor, so it works after Restore too.
  std::string Text() const { return ReadFile(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the setenv below may invalidate the pointer getenv returned. An
    // unset TZ leaves savedTZ_ empty, and TearDown then unsets it rather than setting it to an
    // empty text.
    if (const char* tz = std::getenv("TZ")) savedTZ_ = tz;
    // A zone far from UTC with a minute offset shows the stamp is local time.
    setenv("TZ", "XYZ-05:45", 1);
    // localtime_r is not required to look at TZ again by itself, so the C library is told to
    // reread it here and once more after TearDown puts the old value back.
    tzset();
    // The mode given to open is cut by the umask: 0644 under 022 stays 0644, while a stricter 077
    // would leave 0600 and break the mode test.
    umask(022);
  }
  void TearDown() override {
    if (savedTZ_) {
      setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  testutil::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it: members are initialised in order of
  // declaration.
  const std::string logPath_ = dir_.File("quorlane.log");
  std::optional<std::string> savedTZ_;
};

TEST_F(LogTest, OneLocalTimeLineToStderrThenFile) {
  StderrCapture err(dir_.File("stderr"));
  // 2025-03-01T14:05:09Z, which reads 19:50:09 at +05:45.
  testutil::FakeClock clock(base::Clock::time_point{1740837909s});
  auto logger = New(logPath_, true, clock);

  // The advances add up from case to case, so their order matters. After 999ms the stamp still
  // reads 19:50:09, one more millisecond turns it to 19:50:10, and five hours later the local date
  // has moved on to 2025-03-02.
  struct Case {
    std::chrono::milliseconds advance;  // the clock moves by this first
    std::function<void()> call;
    std::string line;
  };
  const Case cases[] = {
      {0ms, [&] { logger->Infof("x"); }, "2025-03-01 19:50:09 [INFO] x\n"},
      {999ms, [&] { logger->Warnf("run {}: {}", 7, "late"); },
       "2025-03-01 19:50:09 [WARN] run 7: late\n"},
      {1ms, [&] { logger->Errorf("{:.0f}%", 49.5); }, "2025-03-01 19:50:10 [ERROR] 50%\n"},
      {5h, [&] { logger->Debugf("d={}", true); }, "2025-03-02 00:50:10 [DEBUG] d=true\n"},
      {0ms, [&] { logger->Infof("ends in its own line feed\n"); },
       "2025-03-02 00:50:10 [INFO] ends in its own line feed\n\n"},
  };
  std::string want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    clock.Advance(c.advance);
    // The file grows over the cases; the size before the call marks where this case's line begins.
    size_t offset = ReadFile(logPath_).size();
    c.call();
    EXPECT_EQ(ReadFile(logPath_).substr(offset), c.line);
    want += c.line;
  }
  err.Restore();
  EXPECT_EQ(err.Text(), want) << "standard error gets the same lines";
}

TEST_F(LogTest, DebugOffWritesNothing) {
  StderrCapture err(dir_.File("stderr"));
  auto logger = New(logPath_, false);
  logger->Debugf("hidden {}", 1);
  err.Restore();
  // Opening already created the file, so this looks at an empty log rather than an absent one.
  EXPECT_EQ(ReadFile(logPath_), "");
  EXPECT_EQ(err.Text(), "");
  EXPECT_FALSE(logger->Debug());
}

TEST_F(LogTest, FileIsAppendedAndCreatedWithMode0644) {
  // The inner block destroys the first logger, and with it closes its descriptor, before the
  // second opens the same path. The line "one" survives only because the file is opened to append
  // and is not truncated.
  StderrCapture err(dir_.File("stderr"));
  {
    auto first = New(logPath_, true);
    first->Infof("one");
  }
  struct stat st;
  ASSERT_EQ(stat(logPath_.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto second = New(logPath_, true);
  second->Infof("two");
  std::string text = ReadFile(logPath_);
  // A full match, so a lost first line, an extra line or a missing line feed fails as well.
  EXPECT_TRUE(RE2::FullMatch(text, R"(\S+ \S+ \[INFO\] one\n\S+ \S+ \[INFO\] two\n)")) << text;
}

TEST_F(LogTest, UnopenableFileFallsBackToStderr) {
  // O_CREAT creates a file but no directories, so a path below a directory that does not exist
  // makes open fail.
  const std::string path = dir_.File("missing/quorlane.log");
  StderrCapture err(dir_.File("stderr"));
  auto logger = New(path, true);
  logger->Infof("still here");
  err.Restore();
  std::string text = err.Text();
  // The report is written while New runs, before the logger exists, so it has to come first. The
  // path appears twice: once for the log file and once in the text of the failed open.
  const std::string first = "quorlane: failed to open log file " + path + ": open " + path +
                            ": no such file or directory\n";
  ASSERT_TRUE(text.starts_with(first)) << text;
  EXPECT_TRUE(RE2::FullMatch(text.substr(first.size()), R"(\S+ \S+ \[INFO\] still here\n)"))
      << text;
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LogTest, EmptyPathIsStderrOnly) {
  StderrCapture err(dir_.File("stderr"));
  auto logger = New("", false);
  logger->Warnf("w");
  err.Restore();
  EXPECT_TRUE(RE2::FullMatch(err.Text(), R"(\S+ \S+ \[WARN\] w\n)")) << err.Text();
  // The capture file is the one entry expected here, so the first name the iterator yields must be
  // it; the directory order is otherwise unspecified.
  EXPECT_EQ(fs::directory_iterator(dir_.path())->path().filename(), "stderr");
}

// A reader of standard error that went away (the desktop shell quit) must
// not cost the daemon its log.
TEST_F(LogTest, FailedStderrWriteStillReachesTheFile) {
  // Opened while descriptor 2 is still in use. Opened after the close, the log file could be given
  // number 2 itself, and the write to standard error would then land in the log.
  auto logger = New(logPath_, true);
  int saved = ::dup(STDERR_FILENO);
  ::close(STDERR_FILENO);
  // Descriptor 2 is closed at this point, so the first of the logger's two writes fails and the
  // second is what the test is about.
  logger->Infof("kept");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_TRUE(ReadFile(logPath_).ends_with("[INFO] kept\n")) << ReadFile(logPath_);
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  StderrCapture err(dir_.File("stderr"));
  auto logger = New(logPath_, true);
  // Long lines make a write split by another thread show up as a broken pattern.
  const std::string filler(300, 'z');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value, since the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) logger->Infof("t{} i{} {}", t, i, filler);
    });
  }
  for (auto& th : threads) th.join();
  err.Restore();

  const RE2 wellFormed(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] t\d i\d+ z{300})");
  for (const std::string& path : {logPath_, err.Path()}) {
    SCOPED_TRACE(path);
    auto lines = testutil::ReadLines(path);
    // 8 threads times 100 lines. The count finds lost or split lines, the pattern finds mixed
    // ones.
    EXPECT_EQ(lines.size(), 800u);
    // ASSERT leaves the test at the first bad line instead of reporting hundreds.
    for (const auto& line : lines) ASSERT_TRUE(RE2::FullMatch(line, wellFormed)) << line;
  }
}

// A failed start prints its cause last; a thread still logging must not get
// a line in after it.
TEST_F(LogTest, ExitWithEndsOnItsLastWordsWhileOthersLog) {
  // The statement of EXPECT_EXIT runs in a child process whose memory is gone afterwards, so the
  // results come back through files whose paths the parent knows.
  const std::string errPath = dir_.File("stderr");
  EXPECT_EXIT(
      {
        StderrCapture err(errPath);
        auto logger = New(logPath_, false);
        std::atomic<int> written{0};
        std::thread chatter([&] {
          // Has no end of its own: ExitWith ends the process with the thread still running, which
          // is the situation under test.
          for (;;) {
            logger->Warnf("background line {}", written.load());
            // Counted after Warnf has returned, so a count of 50 means 50 whole lines were written
            // and the thread is surely busy when ExitWith is called.
            written.fetch_add(1);
          }
        });
        chatter.detach();
        while (written.load() < 50) std::this_thread::yield();
        logger->ExitWith(3, "listen 127.0.0.1:1: bind: address already in use",
                         "error: listen 127.0.0.1:1: bind: address already in use\n");
      },
      ::testing::ExitedWithCode(3), "");
  auto errLines = testutil::ReadLines(errPath);
  ASSERT_GE(errLines.size(), 2u);
  EXPECT_EQ(errLines.back(), "error: listen 127.0.0.1:1: bind: address already in use");
  // Standard error gets two lines from ExitWith, so the ERROR line is the one before the last.
  EXPECT_TRUE(errLines[errLines.size() - 2].ends_with(
      "[ERROR] listen 127.0.0.1:1: bind: address already in use"))
      << errLines[errLines.size() - 2];
  auto fileLines = testutil::ReadLines(logPath_);
  ASSERT_FALSE(fileLines.empty());
  // The last words do not go to the file, so there the ERROR line itself is the last.
  EXPECT_TRUE(
      fileLines.back().ends_with("[ERROR] listen 127.0.0.1:1: bind: address already in use"))
      << fileLines.back();
}

// The logger does not expose its descriptor, so the test finds it among the process's open ones by
// the path its link in /proc points to.
TEST_F(LogTest, FileDescriptorIsCloseOnExec) {
  auto logger = New(logPath_, true);
  bool found = false;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // The overload with an error code gives an empty path for a link that cannot be read, which
    // then does not match; the other overload would throw.
    if (fs::read_symlink(e.path(), ec) != logPath_) continue;
    int fd = std::stoi(e.path().filename());
    found = true;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  // Without this the test would pass when no descriptor matched and the flag was never looked at.
  EXPECT_TRUE(found);
}

// One site's lines across rounds, the clock moved before each round.
TEST_F(LogTest, RepeatedFailureLogsTheStartTheHourlyCountAndTheEnd) {
  struct Round {
    std::chrono::seconds advance;
    std::optional<std::string> cause;  // none: the round succeeded
    std::string line;                  // "": the cause is the line
    std::vector<std::string> logged;
  };
  struct Case {
    std::string name;
    std::string level;
    std::vector<Round> rounds;
  };
  const std::string a = "usage fetch failed: get token: none";
  const std::string aRepeated = a + " (repeated ";
  // In the first case the repeats come 5s, 59m5s and 59m59s after the logged line and stay quiet;
  // the next second makes a full hour, so it is logged and counts 4. The count and the hour then
  // restart: 10min and 50min5s later it says 2 times in 1h0m5s. In the last case the clock falls
  // back 24h, the hour restarts from there, and the 3 repeats include the one that saw the jump.
  const Case cases[] = {
      {"the start at once, repeats within the hour quiet, then the count hourly",
       "WARN",
       {{0s, a, "", {"[WARN] " + a}},
        {5s, a, "", {}},
        {59min, a, "", {}},
        {54s, a, "", {}},
        {1s, a, "", {"[WARN] " + aRepeated + "4 times in the last 1h0m0s)"}},
        {10min, a, "", {}},
        {50min + 5s, a, "", {"[WARN] " + aRepeated + "2 times in the last 1h0m5s)"}},
        {3h, a, "", {"[WARN] " + aRepeated + "1 time in the last 3h0m0s)"}}}},
      {"another cause is a new failure, logged at once and counted afresh",
       "ERROR",
       {{0s, a, "", {"[ERROR] " + a}},
        {1min, "b", "", {"[ERROR] b"}},
        {1min, a, "", {"[ERROR] " + a}},
        {59min, a, "", {}},
        {1min, a, "", {"[ERROR] " + aRepeated + "2 times in the last 1h0m0s)"}}}},
      {"the cause decides, the line is what is written",
       "ERROR",
       {{0s,
         "not powered",
         "adapter: not powered; retrying in 5s",
         {"[ERROR] adapter: not powered; retrying in 5s"}},
        {5s, "not powered", "adapter: not powered; retrying in 10s", {}},
        {1h,
         "not powered",
         "adapter: not powered; retrying in 1m0s",
         {"[ERROR] adapter: not powered; retrying in 1m0s (repeated 2 times in the last 1h0m5s)"}},
        {1min,
         "gone",
         "adapter: gone; retrying in 1m0s",
         {"[ERROR] adapter: gone; retrying in 1m0s"}}}},
      {"the end once, at INFO, counting every failure since the last success",
       "WARN",
       {{0s, a, "", {"[WARN] " + a}},
        {5s, a, "", {}},
        {5s, "b", "", {"[WARN] b"}},
        {5s, std::nullopt, "", {"[INFO] usage fetch succeeded again after 3 failures"}},
        {5s, std::nullopt, "", {}},
        {5s, a, "", {"[WARN] " + a}},
        {5s, std::nullopt, "", {"[INFO] usage fetch succeeded again after 1 failure"}}}},
      {"no end without a failure",
       "WARN",
       {{0s, std::nullopt, "", {}}, {2h, std::nullopt, "", {}}}},
      {"a clock set back starts the hour again",
       "WARN",
       {{0s, a, "", {"[WARN] " + a}},
        {-24h, a, "", {}},
        {59min, a, "", {}},
        {1min, a, "", {"[WARN] " + aRepeated + "3 times in the last 1h0m0s)"}}}},
  };
  StderrCapture err(dir_.File("stderr"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied before New opens it, so each case reads its own lines and can count them from zero.
    testutil::WriteFile(logPath_, "");
    testutil::FakeClock clock(base::Clock::time_point{1740837909s});
    // Logger and site share one clock, which is declared first so that it is destroyed after both.
    RepeatedFailure site(New(logPath_, false, clock), c.level, "usage fetch", clock);
    size_t seen = 0;
    for (size_t i = 0; i < c.rounds.size(); ++i) {
      SCOPED_TRACE(i);
      const Round& r = c.rounds[i];
      clock.Advance(r.advance);
      // The three ways to play a round: no cause is a success, an empty line uses the overload
      // where the line is its own cause, and otherwise the two are given apart.
      if (!r.cause)
        site.Succeeded();
      else if (r.line.empty())
        site.Failed(*r.cause);
      else
        site.Failed(*r.cause, r.line);
      auto lines = testutil::LogMessages(logPath_);
      // Keeps the iterator below within the vector; a log that shrank would put it past the end.
      ASSERT_GE(lines.size(), seen);
      EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(seen), lines.end()),
                r.logged);
      seen = lines.size();
    }
  }
}

TEST_F(LogTest, BestEffortLogsOnlyALostWriteWithWhatWasLostAndItsCause) {
  StderrCapture err(dir_.File("stderr"));
  auto logger = New(logPath_, false);
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string line;  // "": nothing logged
  };
  const Case cases[] = {
      {"a failed status names the write, its row and the cause",
       [&] {
         BestEffort(logger, base::Status(base::Fail("database is locked")),
                    "run {}: failed to set run pid", 7);
       },
       "[WARN] run 7: failed to set run pid: database is locked\n"},
      {"a failed result of any type",
       [&] {
         BestEffort(logger, base::Result<int64_t>(base::Fail("disk full")),
                    "task {}: failed to mark {}", 3, "failed");
       },
       "[WARN] task 3: failed to mark failed: disk full\n"},
      {"a made write logs nothing",
       [&] { BestEffort(logger, base::Status{}, "run {}: failed to finish run", 2); }, ""},
      {"a made result logs nothing",
       [&] { BestEffort(logger, base::Result<int64_t>(5), "request {}: failed", 1); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t offset = ReadFile(logPath_).size();
    c.call();
    const std::string added = ReadFile(logPath_).substr(offset);
    if (c.line.empty()) {
      EXPECT_EQ(added, "");
    } else {
      // This logger runs on the system clock, so the stamp in front is unknown and the end of the
      // line is compared.
      EXPECT_TRUE(added.ends_with(c.line)) << added;
      // A single line feed shows that a single line was added.
      EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
    }
  }
  // A null logger logs nothing and does not crash.
  BestEffort(std::shared_ptr<Logger>{}, base::Status(base::Fail("x")), "run {}: lost", 1);
}

TEST_F(LogTest, BestEffortThroughARepeatedFailureSite) {
  testutil::FakeClock clock(base::Clock::time_point{1740837909s});
  auto logger = New(logPath_, false, clock);
  RepeatedFailure site(logger, "WARN", "store usage snapshot", clock);
  const base::Status lost = base::Fail("disk I/O error");
  // Through a site the whole text "failed to store usage snapshot: disk I/O error" is both cause
  // and line, so the same loss a minute later counts as a repeat and stays quiet.
  BestEffort(site, lost, "failed to store usage snapshot");
  clock.Advance(1min);
  BestEffort(site, lost, "failed to store usage snapshot");
  clock.Advance(1min);
  BestEffort(site, base::Status{}, "failed to store usage snapshot");
  const auto lines = testutil::ReadLines(logPath_);
  // Three rounds give two lines: the first failure and the end, which counts both failures. ASSERT
  // guards the indexing below.
  ASSERT_EQ(lines.size(), 2u) << ReadFile(logPath_);
  EXPECT_TRUE(lines[0].ends_with("[WARN] failed to store usage snapshot: disk I/O error"))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[INFO] store usage snapshot succeeded again after 2 failures"))
      << lines[1];
}

}  // namespace
}  // namespace quorlane::log
