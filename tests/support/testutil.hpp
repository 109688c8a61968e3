#pragma once

// What every test of this project shares: temporary folders, whole-file
// reads and writes, assertions on results that print the error's message,
// the one wait for something that must happen, and a wall clock moved by
// hand.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/wait_clock.hpp"

namespace quorlane::testutil {

namespace fs = std::filesystem;

// A fresh folder under the temporary folder, removed with everything in it
// when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "quorlane-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  // The path of name inside the folder (nothing is created).
  std::string File(std::string_view name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// The whole file; "" when it cannot be read.
std::string ReadFile(const fs::path& path);
// The whole file; none when it cannot be read.
std::optional<std::string> TryReadFile(const fs::path& path);
// The file's lines without their line feeds; none when it cannot be read.
std::vector<std::string> ReadLines(const fs::path& path);
// The daemon log's messages, "[LEVEL] text", without their stamps.
std::vector<std::string> LogMessages(const fs::path& logFile);
// text cut at every sep; no piece for a trailing sep, none at all for "".
std::vector<std::string> SplitOn(const std::string& text, char sep);
// Replaces the file with text, creating missing folders; sets perms when given.
void WriteFile(const fs::path& path, std::string_view text,
               std::optional<fs::perms> perms = std::nullopt);

// How long Eventually waits by default. A deadline for something that must
// happen, never a speed check: a busy machine under a sanitizer needs it.
inline constexpr std::chrono::seconds kPatience{30};

// Polls pred every few milliseconds until it holds or timeout has passed,
// then asks once more. The failure names what: assert on it, as in
// ASSERT_TRUE(Eventually([&] { return Ended(); }, "the run to end")).
// pred runs on the calling thread; it must not assert.
[[nodiscard]] ::testing::AssertionResult Eventually(const std::function<bool()>& pred,
                                                    std::chrono::milliseconds timeout,
                                                    std::string_view what);
[[nodiscard]] ::testing::AssertionResult Eventually(const std::function<bool()>& pred,
                                                    std::string_view what);

// The two lowest descriptor numbers free in this process right now (a test
// that lowers RLIMIT_NOFILE to them makes the next pipe or open fail).
std::pair<int, int> TwoFreeDescriptors();

// How many threads this process has now.
int ThreadCount();

// What /proc/PID/stat says of pid: its state letter ('R', 'S', 'Z', ...), its
// parent and its group; none once it is gone.
struct ProcStat {
  char state = 0;
  pid_t ppid = 0;
  pid_t pgid = 0;
};
std::optional<ProcStat> ReadProcStat(pid_t pid);
// Every process there is now, with its stat.
std::vector<std::pair<pid_t, ProcStat>> AllProcesses();
// The state letter of pid; none once it is gone. A thread's id works too: 'S'
// is a thread asleep in a wait.
std::optional<char> ProcState(pid_t pid);
// True once pid is gone or only a zombie waiting for its reaper, looking for
// up to kPatience.
bool GoneOrZombie(pid_t pid);

// Lowers this process's soft RLIMIT_NOFILE to limit for the object's life (0
// or less leaves it), so that opening a descriptor at or above it fails.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(int limit);
  ~ScopedDescriptorLimit();
  ScopedDescriptorLimit(const ScopedDescriptorLimit&) = delete;
  ScopedDescriptorLimit& operator=(const ScopedDescriptorLimit&) = delete;

 private:
  bool lowered_ = false;
  unsigned long long old_ = 0;
};

// A wall clock that stands still until a test moves it.
class FakeClock final : public base::WallClock {
 public:
  explicit FakeClock(base::Clock::time_point t = base::Clock::time_point{})
      : now_(t.time_since_epoch().count()) {}
  base::Clock::time_point Now() const override {
    return base::Clock::time_point{base::Clock::duration{now_.load()}};
  }
  void Set(base::Clock::time_point t) { now_ = t.time_since_epoch().count(); }
  void Advance(std::chrono::nanoseconds d) {
    now_ += std::chrono::duration_cast<base::Clock::duration>(d).count();
  }

 private:
  std::atomic<base::Clock::rep> now_;
};

// A wait clock whose time moves only when the test says so.
class ManualClock final : public base::WaitClock {
 public:
  TimePoint Now() const override;
  bool SleepUntil(TimePoint t, const base::CancelToken& cancel) const override;
  void Advance(std::chrono::nanoseconds d);
  // Waits (in real time, up to kPatience) until at least n sleepers wait
  // and none of them is already due: whatever the last Advance woke has
  // moved on.
  bool WaitSleepers(size_t n) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  TimePoint now_{};
  mutable std::multiset<TimePoint> waiting_;
};

// Moves clock a day on when it goes out of scope, so that waits a failed
// check left asleep run out and their futures can be destroyed. Declare it
// after them.
struct AdvanceOnExit {
  ManualClock& clock;
  ~AdvanceOnExit() { clock.Advance(std::chrono::hours(24)); }
};

// Moves clock on by step, steps times, and checks each of waits against the
// step it names: before that step it must still be asleep on the clock, and
// at it it must end (within kPatience of real time); one named past the last
// step must still be asleep after it. The waits are the clock's only
// sleepers, and each has begun.
template <class T>
::testing::AssertionResult EndsAtSteps(ManualClock& clock, std::chrono::nanoseconds step, int steps,
                                       const std::vector<std::pair<std::future<T>*, int>>& waits) {
  for (int at = 0; at <= steps; ++at) {
    if (at > 0) clock.Advance(step);
    size_t asleep = 0;
    for (const auto& w : waits) asleep += w.second > at ? 1 : 0;
    if (!clock.WaitSleepers(asleep))
      return ::testing::AssertionFailure()
             << "fewer than " << asleep << " waits asleep at step " << at;
    for (size_t i = 0; i < waits.size(); ++i) {
      auto& [wait, end] = waits[i];
      if (end == at && wait->wait_for(kPatience) != std::future_status::ready)
        return ::testing::AssertionFailure() << "wait " << i << " did not end at step " << at;
      if (end > at && wait->wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        return ::testing::AssertionFailure()
               << "wait " << i << " ended at step " << at << ", before step " << end;
    }
  }
  return ::testing::AssertionSuccess();
}

namespace internal {
template <class R>
::testing::AssertionResult IsOk(const char* text, const R& r) {
  if (r.has_value()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text << " failed: " << r.error().message;
}
}  // namespace internal

}  // namespace quorlane::testutil

// Passes when a Result or Status holds a value; a failure prints the error.
#define EXPECT_OK(...) EXPECT_PRED_FORMAT1(::quorlane::testutil::internal::IsOk, (__VA_ARGS__))
#define ASSERT_OK(...) ASSERT_PRED_FORMAT1(::quorlane::testutil::internal::IsOk, (__VA_ARGS__))

// ASSERT_OK_AND_ASSIGN(auto task, store->CreateTask(...)): asserts the
// result holds a value and moves it into the declaration or lvalue.
#define QL_TESTUTIL_CONCAT_(a, b) a##b
#define QL_TESTUTIL_CONCAT(a, b) QL_TESTUTIL_CONCAT_(a, b)
#define ASSERT_OK_AND_ASSIGN(lhs, ...) \
  QL_TESTUTIL_ASSIGN_(QL_TESTUTIL_CONCAT(ql_testutil_result_, __LINE__), lhs, __VA_ARGS__)
#define QL_TESTUTIL_ASSIGN_(tmp, lhs, ...)                                              \
  auto tmp = (__VA_ARGS__);                                                             \
  ASSERT_PRED_FORMAT1(::quorlane::testutil::internal::IsOk, tmp) << "in " #__VA_ARGS__; \
  lhs = ::std::move(tmp).value()
