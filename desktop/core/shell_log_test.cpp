/*
 * Checks the shell's log at two depths. The pure functions for line layout, level filter and file
 * paths run through tables of cases, with a made-up environment and a fixed zone. The fixture
 * tests then open a real ShellLog whose HOME and XDG_STATE_HOME lie below a temporary root, with
 * an ordinary file in place of standard error. They write through the log and read the files back
 * by path, covering start-up, the size limit, folders that cannot be made, permissions and several
 * writers at once.
 */
#include "core/shell_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "support/testutil.hpp"

namespace quorlane::desktop {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A name not in the map reads as unset, which LogPaths tells apart from one set to an empty
// string. The returned function owns the map, so it may outlive the caller's argument.
Getenv fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// TZ for one test, without tzdata: POSIX rules.
class ScopedTZ {
 public:
  // No tzset here, because LogLine calls it before each conversion.
  explicit ScopedTZ(const char* tz) {
    // The old value is copied at once, since setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
  }
  ~ScopedTZ() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(ShellLogTest, LineFormatInLocalTime) {
  // POSIX counts the offset westward, so CET-1 is one hour ahead of UTC, with no summer time.
  // 13:05:09 UTC becomes 14:05:09, and 23:30 on 31 December moves into the next year.
  ScopedTZ tz("CET-1");
  using std::chrono::sys_days;
  struct Case {
    Level level;
    std::string_view target;
    std::chrono::system_clock::time_point when;
    std::string line;
  };
  const Case cases[] = {
      {Level::Info, kShellTarget, sys_days{std::chrono::March / 7 / 2025} + 13h + 5min + 9s,
       "[2025-03-07][14:05:09][INFO][quorlane_desktop_lib] m\n"},
      {Level::Warn, "qt.qpa.xcb", sys_days{std::chrono::December / 31 / 2025} + 23h + 30min,
       "[2026-01-01][00:30:00][WARN][qt.qpa.xcb] m\n"},
      {Level::Error, kShellTarget, sys_days{std::chrono::January / 1 / 2025},
       "[2025-01-01][01:00:00][ERROR][quorlane_desktop_lib] m\n"},
      {Level::Debug, kShellTarget, sys_days{std::chrono::January / 1 / 2025} + 59s,
       "[2025-01-01][01:00:59][DEBUG][quorlane_desktop_lib] m\n"},
      {Level::Trace, "x", sys_days{std::chrono::January / 1 / 2025},
       "[2025-01-01][01:00:00][TRACE][x] m\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(LogLine(c.level, c.target, "m", c.when), c.line);
  }
}

TEST(ShellLogTest, LevelsPerTarget) {
  struct Case {
    Level level;
    std::string_view target;
    bool written;
  };
  // The target is compared whole: "quorlane_desktop" is only a prefix of the shell's own, so its
  // DEBUG line is refused.
  const Case cases[] = {
      {Level::Debug, kShellTarget, true},        {Level::Trace, kShellTarget, false},
      {Level::Error, kShellTarget, true},        {Level::Info, "qt.webengine", true},
      {Level::Warn, "qt.webengine", true},       {Level::Debug, "qt.webengine", false},
      {Level::Debug, "quorlane_desktop", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::to_string(int(c.level)));
    EXPECT_EQ(LogEnabled(c.level, c.target), c.written);
  }
}

TEST(ShellLogTest, PathsFollowHomeAndTheStateFolder) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string platform;
    std::string data;
  };
  // Empty and unset differ for HOME but not for XDG_STATE_HOME. An unset HOME becomes /tmp, while
  // an empty one stays empty and gives paths right below the root; an empty XDG_STATE_HOME falls
  // back to the home folder.
  const Case cases[] = {
      {{},
       "/tmp/.local/state/com.quorlane.desktop/Quorlane.log",
       "/tmp/.quorlane/quorlane-desktop.log"},
      {{{"HOME", "/home/ann"}, {"QUORLANE_DATA_DIR", "/srv/q"}},
       "/home/ann/.local/state/com.quorlane.desktop/Quorlane.log",
       "/home/ann/.quorlane/quorlane-desktop.log"},
      {{{"HOME", "/home/ann"}, {"XDG_STATE_HOME", "/var/st"}},
       "/var/st/com.quorlane.desktop/Quorlane.log",
       "/home/ann/.quorlane/quorlane-desktop.log"},
      {{{"HOME", "/home/ann"}, {"XDG_STATE_HOME", ""}},
       "/home/ann/.local/state/com.quorlane.desktop/Quorlane.log",
       "/home/ann/.quorlane/quorlane-desktop.log"},
      {{{"HOME", ""}},
       "/.local/state/com.quorlane.desktop/Quorlane.log",
       "/.quorlane/quorlane-desktop.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    ShellLogPaths p = LogPaths(fakeEnv(c.env));
    EXPECT_EQ(p.PlatformFile, c.platform);
    EXPECT_EQ(p.PlatformFolder, fs::path(c.platform).parent_path().string());
    EXPECT_EQ(p.DataFile, c.data);
    EXPECT_EQ(p.DataFolder, fs::path(c.data).parent_path().string());
  }
}

class ShellLogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home = root.File("home");
    state = root.File("state");
    platformFile = state + "/com.quorlane.desktop/Quorlane.log";
    dataFile = home + "/.quorlane/quorlane-desktop.log";
    errFile = root.File("stderr");
    errFd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(errFd, 0);
  }
  // ShellLog does not own the descriptor it is given for standard error, so the fixture closes it.
  // By then the test body's log is gone.
  void TearDown() override { ::close(errFd); }

  // try_emplace lets a caller's own HOME or XDG_STATE_HOME win over the fixture's. A failed start
  // gives null, hence the ASSERT_TRUE(log) in the tests.
  std::unique_ptr<ShellLog> open(std::map<std::string, std::string> env = {}) {
    env.try_emplace("HOME", home);
    env.try_emplace("XDG_STATE_HOME", state);
    auto log = ShellLog::Open(fakeEnv(env), errFd);
    EXPECT_TRUE(log.has_value()) << log.error().message;
    return log ? std::move(*log) : nullptr;
  }
  // A file that cannot be sized counts as 0, the same as an empty one.
  static uint64_t size(const std::string& path) {
    std::error_code ec;
    auto n = fs::file_size(path, ec);
    return ec ? 0 : n;
  }

  testutil::TempDir root{"shell-log"};
  std::string home, state, platformFile, dataFile, errFile;
  int errFd = -1;
};

TEST_F(ShellLogFilesTest, ThreeOutputsThePlatformFileKeptTheDataFileEmptied) {
  testutil::WriteFile(platformFile, "earlier run\n");
  testutil::WriteFile(dataFile, "earlier run\n");
  auto log = open();
  ASSERT_TRUE(log);
  EXPECT_EQ(size(dataFile), 0u);  // emptied at start, before any line
  log->Info("[sidecar] killing on app exit");
  log->Debug("[tray] debug of our own");
  // Below INFO and not the shell's own target, so no output gets it and the expected list leaves
  // it out.
  log->Write(Level::Debug, "qt.qpa.xcb", "framework chatter");
  log->Write(Level::Info, "qt.qpa.xcb", "framework news");
  log->Flush();

  std::regex shape(R"(\[\d{4}-\d\d-\d\d\]\[\d\d:\d\d:\d\d\]\[(INFO|DEBUG)\]\[[a-z_.]+\] .*)");
  std::vector<std::string> want = {"[INFO][quorlane_desktop_lib] [sidecar] killing on app exit",
                                   "[DEBUG][quorlane_desktop_lib] [tray] debug of our own",
                                   "[INFO][qt.qpa.xcb] framework news"};
  auto messages = [&](const std::string& path) {
    std::vector<std::string> out;
    for (const auto& l : testutil::ReadLines(path)) {
      // This line was there before the start and has no stamp, so it skips the shape check and the
      // cut.
      if (l == "earlier run") {
        out.push_back(l);
        continue;
      }
      EXPECT_TRUE(std::regex_match(l, shape)) << l;
      // Drops the date and time, which change from run to run: 12 characters for "[2025-03-07]"
      // and 10 for "[14:05:09]".
      out.push_back(l.substr(22));
    }
    return out;
  };
  EXPECT_EQ(messages(dataFile), want);
  EXPECT_EQ(messages(errFile), want);
  want.insert(want.begin(), "earlier run");
  EXPECT_EQ(messages(platformFile), want);
}

TEST_F(ShellLogFilesTest, SizeRule) {
  const std::string message = "[tray] toggled caffeinate";
  // The stamp has a fixed width, so a line made for the epoch is as long as one written now: 77
  // bytes here.
  const uint64_t n = LogLine(Level::Info, kShellTarget, message, {}).size();
  struct Case {
    const char* name;
    uint64_t before;     // bytes in the platform file before the start
    uint64_t atOpen;     // bytes right after the start
    uint64_t afterLine;  // bytes after one line
  };
  // The two checks differ at the boundary. A write begins the file anew only when the sum exceeds
  // the limit: 4,999,990 + 77 does, 4,999,923 + 77 is exactly 5,000,000 and stays. At start, a
  // file already at the limit is emptied.
  const Case cases[] = {
      {"a line that would pass the limit", 4'999'990, 4'999'990, n},
      {"a line that reaches it exactly", kLogFileLimit - n, kLogFileLimit - n, kLogFileLimit},
      {"at the limit at start", kLogFileLimit, 0, n},
      {"over it at start", kLogFileLimit + 7, 0, n},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::WriteFile(platformFile, std::string(c.before, 'x'));
    auto log = open();
    ASSERT_TRUE(log);
    EXPECT_EQ(size(platformFile), c.atOpen);
    log->Info(message);
    EXPECT_EQ(size(platformFile), c.afterLine);
    std::string text = testutil::ReadFile(platformFile);
    // Only the end is compared, because in the exact case the old bytes still stand before the
    // line.
    EXPECT_TRUE(text.ends_with(message + "\n"));
    // The data file is under the same rule while the shell runs.
    EXPECT_EQ(size(dataFile), n);
  }

  // The data file fills up during a run: the line that would pass begins it anew.
  auto log = open();
  ASSERT_TRUE(log);
  // Grows the emptied file behind the log's back. The log notices because it asks for the size
  // before each write.
  ASSERT_EQ(::truncate(dataFile.c_str(), off_t(4'999'990)), 0);
  log->Info(message);
  EXPECT_EQ(testutil::ReadFile(dataFile).size(), n);
}

TEST_F(ShellLogFilesTest, ADataFolderThatCannotBeMadeIsLeftOut) {
  // A file where the home folder should be: .quorlane cannot be made below it.
  testutil::WriteFile(home, "not a folder");
  // The platform file lies under the separate state folder, so the start still succeeds with two
  // outputs.
  auto log = open();
  ASSERT_TRUE(log);
  log->Info("still logged");
  EXPECT_THAT(testutil::ReadFile(platformFile), HasSubstr("still logged"));
  EXPECT_THAT(testutil::ReadFile(errFile), HasSubstr("still logged"));
  EXPECT_EQ(testutil::ReadFile(home), "not a folder");
}

TEST_F(ShellLogFilesTest, ThePlatformFolderMustBeMade) {
  testutil::WriteFile(state, "not a folder");
  // Calls Open directly, since the fixture's helper would record the expected failure as an error.
  auto log = ShellLog::Open(fakeEnv({{"HOME", home}, {"XDG_STATE_HOME", state}}), errFd);
  ASSERT_FALSE(log.has_value());
  EXPECT_THAT(log.error().message,
              HasSubstr("cannot create the log folder " + state + "/com.quorlane.desktop: "));
}

TEST_F(ShellLogFilesTest, TheDataFolderIsOpenToAllBeforeTheUmask) {
  // The umask can only be read by setting it, so it is put back at once, before the log creates
  // anything. With 022, the folder comes out as 0755 and the file as 0644.
  mode_t mask = ::umask(0);
  ::umask(mask);
  auto log = open();
  ASSERT_TRUE(log);
  struct stat st {};
  ASSERT_EQ(::stat((home + "/.quorlane").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0777 & ~mask);
  ASSERT_EQ(::stat(dataFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(ShellLogFilesTest, LinesFromManyThreadsStayWhole) {
  auto log = open();
  ASSERT_TRUE(log);
  {
    // The jthreads join at the end of this block, so the file is read only after the last line is
    // written.
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t)
      writers.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i)
          log->Info(fmt::format("writer {} line {} {}", t, i, std::string(100, 'y')));
      });
  }
  auto lines = testutil::ReadLines(dataFile);
  // Four writers with 200 lines each. At about 170 bytes a line this stays far below the size
  // limit, so the file is not begun anew midway. The order between writers is left unchecked.
  ASSERT_EQ(lines.size(), 800u);
  std::regex shape(
      R"(\[[^\]]+\]\[[^\]]+\]\[INFO\]\[quorlane_desktop_lib\] writer \d line \d+ y{100})");
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, shape)) << l;
}

}  // namespace
}  // namespace quorlane::desktop
