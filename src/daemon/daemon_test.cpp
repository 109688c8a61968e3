#include "daemon/daemon.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "support/testutil.hpp"

namespace quorlane::daemon {
namespace {

namespace fs = std::filesystem;
using testutil::ReadFile;
using testutil::WriteFile;

// A child process that takes the lock, then rewrites the file with the given
// content, and holds it until the object is destroyed.
class Holder {
 public:
  Holder(const std::string& dataDir, std::optional<std::string> content) {
    int ready[2], done[2];
    if (pipe(ready) != 0 || pipe(done) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(done[1]);
      auto lock = Acquire(dataDir);
      char ok = lock ? 'y' : 'n';
      try {
        if (lock && content) WriteFile(fs::path(dataDir) / "daemon.lock", *content);
      } catch (const std::exception&) {
        ok = 'n';  // never unwind into the test's own code in this copy
      }
      (void)!write(ready[1], &ok, 1);
      char c;
      (void)!read(done[0], &c, 1);  // returns when the parent closes its end
      _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    done_ = done[1];
    char ok = 'n';
    if (read(ready[0], &ok, 1) == 1) held_ = ok == 'y';
    close(ready[0]);
  }
  ~Holder() {
    if (done_ >= 0) close(done_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  bool Held() const { return held_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int done_ = -1;
  bool held_ = false;
};

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override { umask(022); }
  testutil::TempDir tmp_;
  const std::string dir_ = tmp_.path().string();
  const std::string lockPath_ = tmp_.File("daemon.lock");
};

TEST_F(LockTest, AcquireWritesOurPidAndReleaseDeletes) {
  ASSERT_OK_AND_ASSIGN(Lock lock, Acquire(dir_));
  EXPECT_TRUE(lock.Held());
  EXPECT_EQ(ReadFile(lockPath_), std::to_string(getpid()) + "\n");
  struct stat st;
  ASSERT_EQ(stat(lockPath_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  lock.Release();
  EXPECT_FALSE(fs::exists(lockPath_));
  EXPECT_FALSE(lock.Held());
  lock.Release();  // a second release is harmless
  EXPECT_FALSE(fs::exists(lockPath_));

  ASSERT_OK(Acquire(dir_)) << "the lock is free after release";
}

TEST_F(LockTest, StaleFileIsTakenOverAndTruncated) {
  WriteFile(lockPath_, "99999999\nleft over by a crashed daemon\n");
  ASSERT_OK_AND_ASSIGN(Lock lock, Acquire(dir_));
  EXPECT_EQ(ReadFile(lockPath_), std::to_string(getpid()) + "\n");
}

TEST_F(LockTest, DestroyedWithoutReleaseLeavesTheFileButNotTheLock) {
  ASSERT_OK(Acquire(dir_));  // the lock goes with the temporary
  EXPECT_EQ(ReadFile(lockPath_), std::to_string(getpid()) + "\n");
  Holder next(dir_, std::nullopt);
  EXPECT_TRUE(next.Held());
}

TEST_F(LockTest, HeldByAnotherProcessIsRefused) {
  struct Case {
    std::optional<std::string> content;  // none: the holder's own "<pid>\n"
    std::string wantPid;                 // "" for the message without an id
  };
  const Case cases[] = {
      {std::nullopt, "holder"},
      {"  42 \n", "42"},
      {"", ""},
      {"abc\n", ""},
      {"0\n", ""},
      {"-7\n", ""},
      {"12 34\n", ""},
      {std::string(40, '1'), ""},  // only 32 bytes are read: no number fits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content.value_or("<pid>"));
    Holder holder(dir_, c.content);
    ASSERT_TRUE(holder.Held());
    std::string before = ReadFile(lockPath_);

    auto lock = Acquire(dir_);
    ASSERT_FALSE(lock);
    std::string pid = c.wantPid == "holder" ? std::to_string(holder.Pid()) : c.wantPid;
    if (pid.empty()) {
      EXPECT_EQ(lock.error().message,
                "another quorlane daemon is already running on this data dir (lock held)");
    } else {
      EXPECT_EQ(lock.error().message,
                "another quorlane daemon (pid " + pid + ") is already running on this data dir");
    }
    EXPECT_EQ(ReadFile(lockPath_), before) << "the holder's file is untouched";
  }
}

TEST_F(LockTest, UnopenableFileIsReported) {
  auto lock = Acquire(dir_ + "/missing");
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().message,
            "open lock file: open " + dir_ + "/missing/daemon.lock: no such file or directory");
}

TEST_F(LockTest, DescriptorIsCloseOnExec) {
  ASSERT_OK_AND_ASSIGN(Lock lock, Acquire(dir_));
  bool found = false;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) != lockPath_) continue;
    found = true;
    EXPECT_TRUE(fcntl(std::stoi(e.path().filename()), F_GETFD) & FD_CLOEXEC);
  }
  EXPECT_TRUE(found);
}

// Processes racing through acquire and release must never hold the lock at
// the same time, even when one of them locks a file that its predecessor has
// just unlinked.
TEST_F(LockTest, RacingDaemonsNeverShareTheLock) {
  const std::string marker = dir_ + "/holder";
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      int holds = 0;
      for (int tries = 0; holds < 40 && tries < 200000; ++tries) {
        auto lock = Acquire(dir_);
        if (!lock) {
          sched_yield();
          continue;
        }
        int m = open(marker.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        if (m < 0) _exit(1);  // someone else holds it too
        close(m);
        sched_yield();
        unlink(marker.c_str());
        lock->Release();
        ++holds;
      }
      _exit(holds == 40 ? 0 : 2);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 1) << "two processes held the lock at once";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace quorlane::daemon
