#include "log/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace quorlane::log {
namespace {

namespace fs = std::filesystem;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Points descriptor 2 at a file for the life of the object.
class StderrCapture {
 public:
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrCapture() { Restore(); }
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::string Text() { return readFile(path_); }

 private:
  std::string path_;
  int saved_ = -1;
};

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/log_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    if (const char* tz = std::getenv("TZ")) savedTZ_ = tz;
    // A zone far from UTC with a minute offset shows the stamp is local time.
    setenv("TZ", "XYZ-05:45", 1);
    tzset();
    umask(022);
  }
  void TearDown() override {
    if (savedTZ_) {
      setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
    fs::remove_all(dir_);
  }

  // The stamp as it must read at t: UTC shifted by +05:45.
  static std::string stampAt(std::time_t t) {
    std::time_t shifted = t + 5 * 3600 + 45 * 60;
    std::tm tm{};
    gmtime_r(&shifted, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  }

  std::string dir_;
  std::optional<std::string> savedTZ_;
};

TEST_F(LogTest, OneLocalTimeLineToStderrThenFile) {
  const std::string path = dir_ + "/quorlane.log";
  StderrCapture err(dir_ + "/stderr");
  auto logger = New(path, true);

  struct Case {
    std::function<void()> call;
    std::string tail;  // the line after the stamp
  };
  const Case cases[] = {
      {[&] { logger->Infof("x"); }, " [INFO] x\n"},
      {[&] { logger->Warnf("run {}: {}", 7, "late"); }, " [WARN] run 7: late\n"},
      {[&] { logger->Errorf("{:.0f}%", 49.5); }, " [ERROR] 50%\n"},
      {[&] { logger->Debugf("d={}", true); }, " [DEBUG] d=true\n"},
      {[&] { logger->Infof("ends in its own line feed\n"); },
       " [INFO] ends in its own line feed\n\n"},
  };
  std::string want;
  for (const auto& c : cases) {
    std::time_t before = std::time(nullptr);
    size_t offset = readFile(path).size();
    c.call();
    std::time_t after = std::time(nullptr);
    std::string got = readFile(path).substr(offset);
    ASSERT_GE(got.size(), 19u) << got;
    std::string stamp = got.substr(0, 19);
    EXPECT_TRUE(stamp == stampAt(before) || stamp == stampAt(after))
        << stamp << " not " << stampAt(before);
    EXPECT_EQ(got.substr(19), c.tail);
    want += got;
  }
  err.Restore();
  EXPECT_EQ(err.Text(), want) << "standard error gets the same lines";
}

TEST_F(LogTest, DebugOffWritesNothing) {
  const std::string path = dir_ + "/quorlane.log";
  StderrCapture err(dir_ + "/stderr");
  auto logger = New(path, false);
  logger->Debugf("hidden {}", 1);
  err.Restore();
  EXPECT_EQ(readFile(path), "");
  EXPECT_EQ(err.Text(), "");
  EXPECT_FALSE(logger->Debug());
}

TEST_F(LogTest, FileIsAppendedAndCreatedWithMode0644) {
  const std::string path = dir_ + "/quorlane.log";
  StderrCapture err(dir_ + "/stderr");
  {
    auto first = New(path, true);
    first->Infof("one");
  }
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto second = New(path, true);
  second->Infof("two");
  std::string text = readFile(path);
  EXPECT_TRUE(RE2::FullMatch(text, R"(\S+ \S+ \[INFO\] one\n\S+ \S+ \[INFO\] two\n)")) << text;
}

TEST_F(LogTest, UnopenableFileFallsBackToStderr) {
  const std::string path = dir_ + "/missing/quorlane.log";
  StderrCapture err(dir_ + "/stderr");
  auto logger = New(path, true);
  logger->Infof("still here");
  err.Restore();
  std::string text = err.Text();
  const std::string first = "quorlane: failed to open log file " + path + ": open " + path +
                            ": no such file or directory\n";
  ASSERT_TRUE(text.starts_with(first)) << text;
  EXPECT_TRUE(RE2::FullMatch(text.substr(first.size()), R"(\S+ \S+ \[INFO\] still here\n)"))
      << text;
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(LogTest, EmptyPathIsStderrOnly) {
  StderrCapture err(dir_ + "/stderr");
  auto logger = New("", false);
  logger->Warnf("w");
  err.Restore();
  EXPECT_TRUE(RE2::FullMatch(err.Text(), R"(\S+ \S+ \[WARN\] w\n)")) << err.Text();
  EXPECT_EQ(fs::directory_iterator(dir_)->path().filename(), "stderr");
}

TEST_F(LogTest, FailedStderrWriteSkipsTheFile) {
  const std::string path = dir_ + "/quorlane.log";
  auto logger = New(path, true);
  int saved = ::dup(STDERR_FILENO);
  ::close(STDERR_FILENO);
  logger->Infof("lost");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  EXPECT_EQ(readFile(path), "");
}

TEST_F(LogTest, ConcurrentLinesNeverInterleave) {
  const std::string path = dir_ + "/quorlane.log";
  StderrCapture err(dir_ + "/stderr");
  auto logger = New(path, true);
  const std::string filler(300, 'z');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) logger->Infof("t{} i{} {}", t, i, filler);
    });
  }
  for (auto& th : threads) th.join();
  err.Restore();

  const RE2 wellFormed(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[INFO\] t\d i\d+ z{300})");
  for (const std::string& text : {readFile(path), err.Text()}) {
    std::istringstream lines(text);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
      ASSERT_TRUE(RE2::FullMatch(line, wellFormed)) << line;
      ++n;
    }
    EXPECT_EQ(n, 800);
  }
}

TEST_F(LogTest, FileDescriptorIsCloseOnExec) {
  const std::string path = dir_ + "/quorlane.log";
  auto logger = New(path, true);
  bool found = false;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != path) continue;
    int fd = std::stoi(e.path().filename());
    found = true;
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quorlane::log
