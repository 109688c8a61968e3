#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "ble/internal.hpp"
#include "ble/test_fakes.hpp"

namespace quorlane::ble {
namespace {

using namespace std::chrono_literals;
using fake::Advert;
using fake::BridgeWorld;
using fake::ManualClock;
using fake::ScaledClock;
using fake::SimCentral;

// The device under its real name at "dev-1".
const std::vector<Advert> kPod = {{"dev-1", "quorpod"}};

std::vector<std::string> warnings(const BridgeWorld& w) {
  return w.LogStarting("[WARN] ble: ");
}

// The warning of a scan that found nothing.
std::string miss(const char* wait) {
  return std::string("[WARN] ble: scan: quorpod not found; reconnecting in ") + wait;
}

// Moves the clock to one second before the wait now under way ends, then to
// its end: it must end then and not before, as count shows.
::testing::AssertionResult waitOf(ManualClock& clock, std::chrono::seconds wait,
                                  const std::function<size_t()>& count) {
  if (!clock.WaitSleepers(1)) return ::testing::AssertionFailure() << "nothing waits";
  const size_t before = count();
  clock.Advance(wait - 1s);
  if (!clock.WaitSleepers(1)) return ::testing::AssertionFailure() << "nothing waits";
  if (count() != before) return ::testing::AssertionFailure() << "the wait ended early";
  clock.Advance(1s);
  return testutil::Eventually([&] { return count() == before + 1; }, "the end of the wait");
}

// The lines of a scan, a connection and a serial reset, in order.
std::vector<std::string> steps(const BridgeWorld& w) {
  std::vector<std::string> out;
  for (const auto& m : w.Log()) {
    if (m.starts_with("[INFO] ble: scanning")) out.push_back("scan");
    if (m == "[INFO] ble: connecting to quorpod...") out.push_back("connect");
    if (m.starts_with("[INFO] ble: attempting serial reset")) out.push_back("reset");
  }
  return out;
}

// A port the reset finds and fails on the same way every time.
std::string plainPort(const BridgeWorld& w) {
  const std::string path = w.SerialDir() + "/ttyACM0";
  testutil::WriteFile(path, "");
  return path;
}

// The adapter's error is logged when it starts, then hourly with its count,
// and its end once; the waits between attempts double to a minute.
TEST(BridgeLink, AdapterBackOffDoublesToAMinuteAndItsErrorIsLoggedHourly) {
  ManualClock clock;
  BridgeWorld w(clock);
  w.Sim().Set([](auto& k) { k.enableFailures = 1000; });
  w.StartBridge();
  const auto enables = [&] { return w.Sim().Count("enable"); };
  for (auto wait : {5s, 10s, 20s, 40s, 60s, 60s}) ASSERT_TRUE(waitOf(clock, wait, enables));
  const std::string error =
      "[ERROR] ble: failed to enable bluetooth adapter: adapter not powered; retrying in ";
  // The attempts at 5, 15, 35, 75, 135 and 195 s, then every minute.
  for (int i = 0; i < 56; ++i) ASSERT_TRUE(waitOf(clock, 60s, enables));
  EXPECT_EQ(w.LogStarting("[ERROR] "), std::vector<std::string>{error + "5s"});
  ASSERT_TRUE(waitOf(clock, 60s, enables));
  EXPECT_EQ(w.LogStarting("[ERROR] "),
            (std::vector<std::string>{error + "5s",
                                      error + "1m0s (repeated 63 times in the last 1h0m15s)"}));

  w.Sim().Set([](auto& k) { k.enableFailures = 0; });
  ASSERT_TRUE(waitOf(clock, 60s, enables));
  ASSERT_TRUE(w.WaitLog("ble: scanning for quorpod..."));
  w.Cancel();
  w.Join();
  const auto log = w.Log();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
            (std::vector<std::string>{
                "[INFO] ble: bluetooth adapter enabled",
                "[INFO] ble: enabling the bluetooth adapter succeeded again after 64 failures",
                "[INFO] ble: scanning for quorpod..."}));
}

// Each miss doubles the wait to a minute and every third resets the device;
// the miss and the reset's failure are each logged once.
TEST(BridgeLink, FailedAttemptsBackOffAndResetTheDeviceEveryThirdTime) {
  ManualClock clock;
  BridgeWorld w(clock);
  const std::string port = plainPort(w);
  w.Sim().Set([](auto& k) { k.adverts = {}; });
  w.StartBridge();
  const auto scans = [&] { return w.Sim().Count("scan"); };
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}) {
    SCOPED_TRACE(wait.count());
    ASSERT_TRUE(clock.WaitSleepers(1));
    clock.Advance(internal::kScanTimeout);
    ASSERT_TRUE(waitOf(clock, wait, scans));
  }
  w.Cancel();
  w.Join();
  EXPECT_EQ(steps(w), (std::vector<std::string>{"scan", "scan", "scan", "reset", "scan", "scan",
                                                "scan", "reset", "scan", "scan", "scan"}));
  EXPECT_EQ(warnings(w),
            (std::vector<std::string>{miss("1s"), "[WARN] ble: stty hupcl failed: " + port +
                                                      ": inappropriate ioctl for device"}));
}

TEST(BridgeLink, AConnectionRestartsBothCounts) {
  ScaledClock clock(200);
  BridgeWorld w(clock);
  plainPort(w);
  // Two misses, a connection to a device without the service, then misses.
  w.Sim().Set([](auto& k) {
    k.adverts = kPod;
    k.absentScans = 2;
    k.presentScans = 1;
    k.serviceMissing = true;
  });
  w.StartBridge();
  ASSERT_TRUE(w.Sim().WaitFor([](const SimCentral& s) { return s.Count("scan") >= 7; }));
  w.Cancel();
  w.Join();
  std::vector<std::string> seen = steps(w);
  seen.resize(8);
  EXPECT_EQ(seen, (std::vector<std::string>{"scan", "scan", "scan", "connect", "scan", "scan",
                                            "scan", "reset"}));
  seen = warnings(w);
  seen.resize(3);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      miss("1s"), "[WARN] ble: quorpod service not found; reconnecting in 1s",
                      miss("2s")}));
  // The connection that was made is ended.
  auto events = w.Sim().Events();
  auto connect = std::find(events.begin(), events.end(), "connect dev-1");
  ASSERT_NE(connect, events.end());
  EXPECT_EQ(*std::next(connect), "disconnect");
}

TEST(BridgeLink, OnlyTheFirstExactNameIsTaken) {
  ManualClock clock;
  BridgeWorld w(clock);
  w.Sim().Set([](auto& k) {
    k.adverts = {{"a1", "QUORPOD"},
                 {"a2", "quorpod-mini"},
                 {"a3", "quorpod"},
                 {"a4", "quorpod"},
                 {"a5", ""}};
  });
  auto found = internal::scan(w.B(), w.Root());
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, "a3");
  EXPECT_EQ(w.LogStarting("[INFO] ble: "),
            (std::vector<std::string>{"[INFO] ble: scanning for quorpod...",
                                      "[INFO] ble: found quorpod"}));
}

TEST(BridgeLink, ScanEndsAtItsDeadlineOrAtShutdown) {
  ManualClock clock;
  {
    BridgeWorld w(clock);
    base::Result<std::string> found = base::Fail("not run");
    std::atomic<bool> done = false;
    std::thread t([&] {
      found = internal::scan(w.B(), w.Root());
      done = true;
    });
    ASSERT_TRUE(clock.WaitSleepers(1));
    clock.Advance(29s);
    // The only sleeper is the scan: asleep again, it has not ended.
    ASSERT_TRUE(clock.WaitSleepers(1));
    EXPECT_FALSE(done) << "the scan ended before its deadline";
    clock.Advance(1s);
    t.join();
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().message, "scan: quorpod not found");
  }
  {
    // Shutdown while scanning: the cancellation's own error, and no further
    // attempt.
    BridgeWorld w(clock);
    w.Sim().Set([](auto& k) { k.adverts = {}; });
    w.StartBridge();
    ASSERT_TRUE(w.Sim().WaitFor([](const SimCentral& s) { return s.Count("scan") == 1; }));
    ASSERT_TRUE(clock.WaitSleepers(1));
    w.Cancel();
    w.Join();
    EXPECT_EQ(w.Sim().Count("scan"), 1u);
    EXPECT_TRUE(warnings(w).empty()) << warnings(w).front();
  }
}

TEST(BridgeLink, EveryEndOfAConnectionDisconnectsAndRetriesAfterASecond) {
  struct Case {
    const char* name;
    std::function<void(SimCentral::Knobs&)> knobs;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"characteristic missing",
       [](auto& k) { k.characteristics = {std::string(kQuorlaneCharUUID)}; },
       "ble: required characteristics not found (quorlane=true mic=false); reconnecting in 1s"},
      {"both missing", [](auto& k) { k.characteristics = {}; },
       "ble: required characteristics not found (quorlane=false mic=false); reconnecting in 1s"},
      {"discovery fails", [](auto& k) { k.discoverError = "le-connection-abort-by-local"; },
       "ble: discover services: le-connection-abort-by-local; reconnecting in 1s"},
      {"subscription refused", [](auto& k) { k.notifyError = "not permitted"; },
       "ble: enable mic notifications: not permitted; reconnecting in 1s"},
      {"first write fails", [](auto& k) { k.writeFailAfter = 0; },
       "ble: initial push: ble write: write timed out; reconnecting in 1s"},
      {"a later write fails", [](auto& k) { k.writeFailAfter = 2; },
       "ble: push: ble write: write timed out; reconnecting in 1s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScaledClock clock(100);
    BridgeWorld w(clock);
    w.Sim().Set([&](auto& k) {
      k.adverts = kPod;
      c.knobs(k);
    });
    w.StartBridge();
    ASSERT_TRUE(w.Sim().WaitFor([](const SimCentral& s) { return s.Count("connect") >= 2; }));
    w.Cancel();
    w.Join();
    ASSERT_FALSE(warnings(w).empty());
    EXPECT_EQ(warnings(w).front(), "[WARN] " + c.warning);
    auto events = w.Sim().Events();
    auto first = std::find(events.begin(), events.end(), "connect dev-1");
    auto second = std::find(std::next(first), events.end(), "connect dev-1");
    EXPECT_EQ(std::count(first, second, "disconnect"), 1);
  }
}

TEST(BridgeLink, ShutdownWhileConnectedDisconnectsQuietly) {
  ManualClock clock;
  BridgeWorld w(clock);
  w.Sim().Set([](auto& k) { k.adverts = kPod; });
  w.StartBridge();
  ASSERT_TRUE(w.Sim().WaitFor([](const SimCentral& s) { return s.Count("write") == 1; }));
  ASSERT_TRUE(w.WaitLog("ble: connected to quorpod"));
  w.Cancel();
  w.Join();
  auto events = w.Sim().Events();
  EXPECT_EQ(events.back(), "disconnect");
  EXPECT_TRUE(warnings(w).empty());
}

TEST(BridgeLink, PushesFollowTheTickWithoutPilingUp) {
  ManualClock clock;
  const auto start = clock.Now();
  std::vector<std::chrono::nanoseconds> ticks;
  base::CancelSource cancel;
  std::thread t([&] {
    EXPECT_TRUE(internal::runTicker(clock, 3s, cancel.Token(), [&] {
      ticks.push_back(clock.Now() - start);
      // The first push outlasts two periods.
      if (ticks.size() == 1) clock.Advance(7s);
      return true;
    }));
  });
  ASSERT_TRUE(clock.WaitSleepers(1));
  clock.Advance(3s);  // 3 s: the first tick, which runs to 10 s
  ASSERT_TRUE(clock.WaitSleepers(1));
  // The ticks due at 6 s and 9 s became one, at once; the next is at 12 s.
  EXPECT_EQ(ticks, (std::vector<std::chrono::nanoseconds>{3s, 10s}));
  clock.Advance(1s);
  ASSERT_TRUE(clock.WaitSleepers(1));
  EXPECT_EQ(ticks.size(), 2u);
  clock.Advance(1s);
  ASSERT_TRUE(clock.WaitSleepers(1));
  EXPECT_EQ(ticks, (std::vector<std::chrono::nanoseconds>{3s, 10s, 12s}));
  (void)cancel.Cancel(base::MakeError("stop"));
  t.join();

  // A failed tick ends the ticker with false.
  base::CancelSource never;
  std::thread failing(
      [&] { EXPECT_FALSE(internal::runTicker(clock, 3s, never.Token(), [] { return false; })); });
  ASSERT_TRUE(clock.WaitSleepers(1));
  clock.Advance(3s);
  failing.join();
}

}  // namespace
}  // namespace quorlane::ble
