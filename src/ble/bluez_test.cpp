// The BlueZ central against the stand-in bluetoothd on a private bus.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "ble/central.hpp"
#include "ble/protocol.hpp"
#include "log/log.hpp"
#include "support/fake_bluez.hpp"
#include "support/git_world.hpp"
#include "support/testutil.hpp"

namespace quorlane::ble {
namespace {

using namespace std::chrono_literals;
using testutil::FakeBluez;
using testutil::FakeBluezOptions;
using testutil::kFakeDevicePath;
using testutil::kFakeMicCharPath;
using testutil::kFakeSecondDevicePath;
using testutil::kFakeServicePath;
using testutil::kFakeStatusCharPath;

const std::string kDevice(kFakeDevicePath);
const std::string kSecond(kFakeSecondDevicePath);
const std::string kMic(kFakeMicCharPath);
const std::string kStatus(kFakeStatusCharPath);
constexpr const char* kDeviceIface = "org.bluez.Device1";
constexpr const char* kCharIface = "org.bluez.GattCharacteristic1";

// Lists the device from the start, so a test can call Connect straight after Enable, with no scan
// to bring the device up first.
FakeBluezOptions listed() {
  FakeBluezOptions o;
  o.device_at_start = true;
  return o;
}

// The central on the stand-in's bus, logging to a real log file.
struct World {
  explicit World(FakeBluezOptions o = {}) : bluez(std::move(o)) {}

  // Reads the log file afresh on each call, so a test can compare the warnings before and after a
  // step.
  std::vector<std::string> Warnings() const {
    std::vector<std::string> out;
    for (auto& m : testutil::LogMessages(logPath))
      if (m.starts_with("[WARN]")) out.push_back(m);
    return out;
  }

  FakeBluez bluez;
  testutil::ScopedEnv bus{"DBUS_SYSTEM_BUS_ADDRESS", bluez.Address()};
  testutil::TempDir dir{"quorlane-bluez"};
  std::string logPath = dir.File("quorlane.log");
  std::shared_ptr<log::Logger> logger = log::New(logPath, true);
  std::unique_ptr<Central> central = NewBlueZCentral(logger);
};

// What handlers saw, and on which threads.
struct Seen {
  // Called from handlers, so on the callback thread, while the test's own thread reads; every
  // access to the fields therefore goes through mu.
  void Add(const std::string& address, std::string_view what) {
    std::lock_guard l(mu);
    items.emplace_back(address, std::string(what));
    threads.insert(std::this_thread::get_id());
  }
  int Count(const std::string& address) {
    std::lock_guard l(mu);
    return int(std::ranges::count(items, address, &std::pair<std::string, std::string>::first));
  }
  bool Has(const std::string& address, const std::string& what) {
    std::lock_guard l(mu);
    return std::ranges::find(items, std::pair(address, what)) != items.end();
  }
  // Returns a copy in order of arrival, without the addresses, so the caller can compare it after
  // the lock is released.
  std::vector<std::string> Values() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (auto& [_, v] : items) out.push_back(v);
    return out;
  }
  std::set<std::thread::id> Threads() {
    std::lock_guard l(mu);
    return threads;
  }

  // Guards items and threads.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> items;
  std::set<std::thread::id> threads;
};

// A bound for the calls that should never get near it: a hang shows as a
// failure rather than a stuck test.
base::CancelSource guard() {
  return base::CancelSource(std::chrono::steady_clock::now() + 60s);
}

// Scan on a thread of its own; a test that stops early stops it too.
class ScanRun {
 public:
  // The thread starts inside the initialiser list and uses the other members at once. The handler
  // is moved into the lambda and the token is copied, so neither depends on the caller's
  // temporaries.
  ScanRun(Central& central, base::CancelToken cancel, ScanHandler onResult)
      : central_(central), thread_([this, cancel, onResult = std::move(onResult)] {
          result_ = central_.Scan(cancel, onResult);
          // Set after result_ and only once Scan has returned, which tells the destructor that it
          // can stop calling StopScan.
          done_ = true;
        }) {}
  ~ScanRun() {
    // After Wait the thread is already joined, and there is nothing left to stop.
    if (!thread_.joinable()) return;
    // Again and again: a StopScan before the scan began ends nothing.
    while (!done_) {
      central_.StopScan();
      std::this_thread::sleep_for(10ms);
    }
    thread_.join();
  }
  // Call it at most once, since joining a second time throws. It does not end the scan itself: a
  // StopScan, a cancel or the token's deadline has to do that. The join also makes result_ visible
  // to this thread.
  base::Status Wait() {
    thread_.join();
    return result_;
  }

 private:
  Central& central_;
  base::Status result_;
  std::atomic<bool> done_ = false;
  // Declared last so that the members its lambda writes to are constructed before the thread
  // begins.
  std::thread thread_;
};

TEST(BlueZCentralTest, EnableFindsAndPowersTheAdapter) {
  struct Case {
    const char* name;
    FakeBluezOptions options;
    std::string error;  // empty: succeeds
    // Expected count of both the request to power on and the adapter's change to powered.
    int setPowered;
  };
  FakeBluezOptions off;
  off.powered = false;
  FakeBluezOptions none;
  none.adapter = false;
  const Case cases[] = {
      {"powered already", {}, "", 0},
      {"powered off, then on", off, "", 1},
      {"no adapter", none, "no bluetooth adapter", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w(c.options);
    auto done = w.central->Enable({});
    if (c.error.empty()) {
      EXPECT_OK(done);
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, c.error);
    }
    EXPECT_EQ(w.bluez.Count("set_powered"), c.setPowered);
    // Enable returns only once the adapter is on.
    EXPECT_EQ(w.bluez.Count("powered"), c.setPowered);
  }
}

TEST(BlueZCentralTest, EnableWithoutABusFailsUntilThereIsOne) {
  testutil::TempDir dir("quorlane-bluez");
  auto logger = log::New(dir.File("quorlane.log"), true);
  std::unique_ptr<Central> central;
  {
    // Points at a socket path in an empty temporary directory where nothing listens. The override
    // lasts for this block only; the central outlives it and is used again below.
    testutil::ScopedEnv dead("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.File("no-bus"));
    central = NewBlueZCentral(logger);
    auto done = central->Enable({});
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message.starts_with("system bus: ")) << done.error().message;
    // The failed Enable must make Scan return an error at once. The empty token has no deadline,
    // so a scan that really started here would block the test.
    auto scanned = central->Scan({}, [](const std::string&, const std::string&) {});
    ASSERT_FALSE(scanned);
    EXPECT_EQ(scanned.error().message, "bluetooth is not enabled");
    // One that never got a bus goes quietly too.
    auto never = NewBlueZCentral(logger);
    EXPECT_FALSE(never->Enable({}));
  }
  {
    FakeBluez bluez;
    testutil::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", bluez.Address());
    EXPECT_OK(central->Enable({}));
  }
  // The bus went away with its daemon: the next Enable makes a new connection.
  FakeBluez again;
  testutil::ScopedEnv env("DBUS_SYSTEM_BUS_ADDRESS", again.Address());
  EXPECT_OK(central->Enable({}));
  // The new daemon has been asked for its objects once, which shows that Enable reached it and did
  // not rely on what the earlier daemon had listed.
  EXPECT_EQ(again.Count("get_managed_objects"), 1);
}

TEST(BlueZCentralTest, ScanOffersTheDeviceOnTheCallbackThread) {
  struct Case {
    const char* name;
    bool atStart;
    bool paired;
    bool trusted;
  };
  // Either paired or trusted is enough, and the device may be in the first listing or appear
  // later; the cases mix both so that neither route depends on the other.
  const Case cases[] = {
      {"announced after discovery starts", false, true, true},
      {"listed already", true, true, true},
      {"paired only", false, true, false},
      {"trusted only", true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBluezOptions o;
    o.device_at_start = c.atStart;
    o.paired = c.paired;
    o.trusted = c.trusted;
    World w(o);
    ASSERT_OK(w.central->Enable({}));
    Seen seen;
    auto limit = guard();
    // Scan blocks this thread until the handler calls StopScan, the one operation a handler may
    // call.
    auto done =
        w.central->Scan(limit.Token(), [&](const std::string& address, const std::string& name) {
          seen.Add(address, name);
          if (name == kDeviceName) w.central->StopScan();
        });
    EXPECT_OK(done);
    EXPECT_TRUE(seen.Has(kDevice, "quorpod"));
    auto threads = seen.Threads();
    // One thread id, and not the caller's: handlers ran on the callback thread even though the
    // caller sat inside Scan.
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));

    auto events = w.bluez.Events();
    // Finds the first event of that name, or the end of the list when there is none, which is why
    // the filter's event is checked before it is dereferenced.
    auto at = [&](std::string_view name) {
      return std::ranges::find_if(events, [&](auto& e) { return e["event"] == name; });
    };
    ASSERT_NE(at("set_discovery_filter"), events.end());
    EXPECT_EQ((*at("set_discovery_filter"))["filter"], nlohmann::json({{"Transport", "le"}}));
    EXPECT_LT(at("set_discovery_filter"), at("start_discovery"));
    // Waits for the event instead of looking in events, which is a copy taken before this point
    // and may lack a stop that arrived later.
    EXPECT_TRUE(w.bluez.WaitForEvent("stop_discovery"));
  }
}

TEST(BlueZCentralTest, ScanReturnsOnlyOnceItsHandlerHasReturned) {
  World w;
  ASSERT_OK(w.central->Enable({}));
  std::atomic<bool> entered = false, left = false;
  auto limit = guard();
  ScanRun run(*w.central, limit.Token(), [&](const std::string&, const std::string&) {
    // Only the first call goes on to sleep; a further advertisement returns here and cannot
    // lengthen the wait.
    if (entered.exchange(true)) return;
    // Long enough for the test's thread to call StopScan and Wait while this handler is still
    // running. A Scan that returned too early would find left still false.
    std::this_thread::sleep_for(300ms);
    left = true;
  });
  ASSERT_TRUE(testutil::Eventually([&] { return entered.load(); }, "the handler to be entered"));
  w.central->StopScan();
  EXPECT_OK(run.Wait());
  EXPECT_TRUE(left);
}

TEST(BlueZCentralTest, CancellingEndsAScanWithTheCause) {
  World w;
  ASSERT_OK(w.central->Enable({}));
  base::CancelSource cancel;
  Seen seen;
  ScanRun run(*w.central, cancel.Token(), [&](const std::string& address, const std::string& name) {
    seen.Add(address, name);
  });
  ASSERT_TRUE(
      testutil::Eventually([&] { return seen.Has(kDevice, "quorpod"); }, "the device's advert"));
  // The scan must hand back this very error, so both the message and the kind are compared below;
  // a StopScan would have ended it with success instead.
  cancel.Cancel(base::MakeError("bridge stopped", base::ErrorKind::Cancelled));
  auto done = run.Wait();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "bridge stopped");
  EXPECT_TRUE(done.error().Is(base::ErrorKind::Cancelled));
}

TEST(BlueZCentralTest, AnUntrustedQuorpodIsPassedOverWithOneWarning) {
  FakeBluezOptions o;
  // Adds a second device that is neither offered nor silent: it must show up in the log and not in
  // the handler.
  o.second_untrusted = true;
  World w(o);
  ASSERT_OK(w.central->Enable({}));
  Seen seen;
  auto limit = guard();
  {
    ScanRun run(
        *w.central, limit.Token(),
        [&](const std::string& address, const std::string& name) { seen.Add(address, name); });
    ASSERT_TRUE(testutil::Eventually([&] { return seen.Count(kDevice) >= 1; }, "an advert"));
    // Changes of the untrusted one, then one of ours: once ours is offered
    // again, the handler thread has taken the others too.
    w.bluez.SetProperty(kSecond, kDeviceIface, "RSSI", int32_t(-50));
    // A second change of the same device, to show that repeated sightings do not repeat the
    // warning.
    w.bluez.SetProperty(kSecond, kDeviceIface, "RSSI", int32_t(-48));
    w.bluez.SetProperty(kDevice, kDeviceIface, "RSSI", int32_t(-40));
    // Changes are handled in order on one thread, so a second offer of our device means that both
    // changes of the other one have been dealt with.
    ASSERT_TRUE(testutil::Eventually([&] { return seen.Count(kDevice) >= 2; }, "a second advert"));
    w.central->StopScan();
    EXPECT_OK(run.Wait());
  }
  // A second scan lists both again; the handler stops it at ours, after the
  // whole listing has been seen.
  EXPECT_OK(
      w.central->Scan(limit.Token(), [&](const std::string& address, const std::string& name) {
        seen.Add(address, name);
        if (address == kDevice) w.central->StopScan();
      }));
  EXPECT_EQ(seen.Count(kSecond), 0);
  const std::vector<std::string> warning = {
      "[WARN] ble: ignoring untrusted quorpod C0:FF:EE:00:00:02 (trust it with: bluetoothctl "
      "trust C0:FF:EE:00:00:02)"};
  // Compares the whole list, so it fails on a missing warning as well as on a second one. Two
  // scans and two RSSI changes have gone by at this point.
  EXPECT_EQ(w.Warnings(), warning);

  // Trusted later, it is offered.
  ScanRun run(*w.central, limit.Token(), [&](const std::string& address, const std::string& name) {
    seen.Add(address, name);
    if (address == kSecond) w.central->StopScan();
  });
  // The scan thread may or may not have listed the objects yet. Either order works: the listing
  // shows the device as trusted, or the change reaches a scan that is already running.
  w.bluez.SetProperty(kSecond, kDeviceIface, "Trusted", true);
  EXPECT_OK(run.Wait());
  EXPECT_TRUE(seen.Has(kSecond, "quorpod"));
  // Becoming trusted neither adds a warning nor removes the old one from the log.
  EXPECT_EQ(w.Warnings(), warning);
}

TEST(BlueZCentralTest, AChangeRightBehindTheListingIsNotLost) {
  FakeBluezOptions o = listed();
  o.second_untrusted = true;
  o.trust_second_after_listing = true;
  World w(o);
  ASSERT_OK(w.central->Enable({}));
  // The listing comes back to the caller's thread, the change to the
  // callback thread, and either may get there first: a few rounds.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Undoes the trust left by the round before; otherwise the listing alone would be enough for
    // the device to be offered.
    w.bluez.SetProperty(kSecond, kDeviceIface, "Trusted", false);
    Seen seen;
    // A lost change leaves the scan with nothing to stop it, so it ends at this deadline with an
    // error. Ten seconds makes that failure quicker than the usual guard would.
    base::CancelSource limit(std::chrono::steady_clock::now() + 10s);
    auto done = w.central->Scan(limit.Token(), [&](const std::string& address, const std::string&) {
      // The name is dropped because only the address matters here; the lookup below uses the same
      // empty string.
      seen.Add(address, "");
      if (address == kSecond) w.central->StopScan();
    });
    ASSERT_OK(done);
    ASSERT_TRUE(seen.Has(kSecond, ""));
  }
}

TEST(BlueZCentralTest, ANameThatIsNotAStringCountsAsNone) {
  struct Case {
    const char* name;
    bool named;
    bool wrongType;
  };
  // Both cases must reach the handler as an empty name: a Name property of another type must not
  // be converted, and a missing one must not hold the advertisement back.
  const Case cases[] = {{"name of the wrong type", true, true}, {"no name yet", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBluezOptions o;
    o.named = c.named;
    o.name_wrong_type = c.wrongType;
    World w(o);
    ASSERT_OK(w.central->Enable({}));
    Seen seen;
    auto limit = guard();
    ScanRun run(*w.central, limit.Token(),
                [&](const std::string& address, const std::string& name) {
                  seen.Add(address, name);
                  // The nameless offer does not match, so the scan stays open until the name is
                  // set from outside.
                  if (name == kDeviceName) w.central->StopScan();
                });
    ASSERT_TRUE(testutil::Eventually([&] { return seen.Has(kDevice, ""); }, "the nameless advert"));
    // The name that comes later is taken.
    w.bluez.SetProperty(kDevice, kDeviceIface, "Name", std::string("quorpod"));
    EXPECT_OK(run.Wait());
    EXPECT_TRUE(seen.Has(kDevice, "quorpod"));
  }
}

TEST(BlueZCentralTest, ConnectWaitsForTheServicesOrFails) {
  struct Case {
    const char* name;
    std::vector<std::string> fail;
    std::string error;  // empty: connects
  };
  const Case cases[] = {
      {"connects", {}, ""},
      {"refused", {"Connect"}, "Connect: org.bluez.Error.Failed: Connect refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBluezOptions o = listed();
    // Services resolve half a second after the connection, so a Connect that returned on the
    // connection alone would fail the count below, which does not wait.
    o.resolve_delay_ms = 500;
    o.fail = c.fail;
    World w(o);
    ASSERT_OK(w.central->Enable({}));
    auto device = w.central->Connect({}, kDevice);
    if (!c.error.empty()) {
      ASSERT_FALSE(device);
      // The error is built from the method called, the D-Bus error name and the daemon's message,
      // in that order.
      EXPECT_EQ(device.error().message, c.error);
      continue;
    }
    ASSERT_OK(device);
    EXPECT_EQ(device->address, kDevice);
    EXPECT_EQ(w.bluez.Count("services_resolved"), 1);
    w.central->Disconnect(*device);
    EXPECT_EQ(w.bluez.Count("disconnect"), 1);
  }
}

TEST(BlueZCentralTest, DiscoveryFindsTheAskedForServiceAndCharacteristics) {
  struct Case {
    const char* name;
    bool upper;
    bool mic;
  };
  const Case cases[] = {
      {"lower-case UUIDs", false, true},
      {"upper-case UUIDs", true, true},
      {"no command characteristic", true, false},
  };
  const std::string service(kServiceUUID), status(kQuorlaneCharUUID), mic(kMicCharUUID);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBluezOptions o = listed();
    // Changes the spelling on the bus only. The constants asked for stay as they are, and the
    // results must come back in that same form.
    o.upper_case_uuids = c.upper;
    o.mic = c.mic;
    World w(o);
    ASSERT_OK(w.central->Enable({}));
    ASSERT_OK_AND_ASSIGN(auto device, w.central->Connect({}, kDevice));

    ASSERT_OK_AND_ASSIGN(auto services, w.central->DiscoverServices({}, device, {service}));
    ASSERT_EQ(services.size(), 1u);
    EXPECT_EQ(services[0].uuid, service);
    EXPECT_EQ(services[0].id, kFakeServicePath);
    ASSERT_OK_AND_ASSIGN(auto other, w.central->DiscoverServices(
                                         {}, device, {"0000180f-0000-1000-8000-00805f9b34fb"}));
    // A service the device does not have gives an empty list, not an error, so callers have to
    // check the size.
    EXPECT_TRUE(other.empty());

    ASSERT_OK_AND_ASSIGN(
        auto chars, w.central->DiscoverCharacteristics({}, device, services[0], {mic, status}));
    std::vector<std::pair<std::string, std::string>> got;
    for (auto& ch : chars) got.emplace_back(ch.uuid, ch.id);
    // The order counts in this comparison. The request names mic before status, yet status is
    // expected first, so results do not follow the order of the request.
    std::vector<std::pair<std::string, std::string>> want = {{status, kStatus}};
    if (c.mic) want.emplace_back(mic, kMic);
    EXPECT_EQ(got, want);
  }
}

TEST(BlueZCentralTest, NotificationsDeliverTheBytesOnTheCallbackThread) {
  World w(listed());
  ASSERT_OK(w.central->Enable({}));
  Seen seen;
  auto limit = guard();
  // A scan comes first so that the scan handler's thread is recorded in the same set as the
  // notification handler's.
  ASSERT_OK(w.central->Scan(limit.Token(), [&](const std::string& address, const std::string&) {
    seen.Add(address, "scan");
    w.central->StopScan();
  }));
  ASSERT_OK_AND_ASSIGN(auto device, w.central->Connect({}, kDevice));
  ASSERT_OK(w.central->EnableNotifications({}, device,
                                           Characteristic{std::string(kMicCharUUID), kMic},
                                           [&](std::string_view v) { seen.Add(kMic, v); }));
  EXPECT_EQ(w.bluez.StartNotifyCalls(), 1);

  // The length is given because of the zero byte: 3 bytes, the 5 letters and 1 more make 9,
  // whereas without it the string would end after 2. The bytes are not valid text either, so
  // handling them as a text string would show.
  const std::string binary("\xff\xfe\x00voice\x80", 9);
  ASSERT_TRUE(w.bluez.Notify(binary));
  // A Value that is not bytes is passed over.
  w.bluez.SetProperty(kMic, kCharIface, "Value", std::string("text"));
  // Sent last as a marker: values arrive in order, so once this one is seen the text value has
  // already been passed over.
  ASSERT_TRUE(w.bluez.Notify("after"));
  ASSERT_TRUE(testutil::Eventually([&] { return seen.Count(kMic) >= 2; }, "two notifications"));
  EXPECT_EQ(seen.Values(), (std::vector<std::string>{"scan", binary, "after"}));
  // Scan and notification handlers share the one callback thread.
  auto threads = seen.Threads();
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
}

// A value sent to an old subscription's match, then one for a new
// subscription: only the new one's handler sees anything, and only its value
// (both go through the one callback thread in order).
void expectOnlyTheNewSubscription(World& w, const Device& device, const Characteristic& mic) {
  // Sent as bytes, because a Value of type string would be ignored by a leftover handler too and
  // would prove nothing.
  w.bluez.SetProperty(kMic, kCharIface, "Value", testutil::FakeBytes{"ghost"});
  Seen seen;
  ASSERT_OK(w.central->EnableNotifications({}, device, mic,
                                           [&](std::string_view v) { seen.Add(kMic, v); }));
  ASSERT_TRUE(w.bluez.Notify("after"));
  ASSERT_TRUE(testutil::Eventually([&] { return seen.Count(kMic) >= 1; }, "a notification"));
  EXPECT_EQ(seen.Values(), std::vector<std::string>{"after"});
}

TEST(BlueZCentralTest, NoNotificationHandlerRunsAfterDisconnect) {
  World w(listed());
  ASSERT_OK(w.central->Enable({}));
  ASSERT_OK_AND_ASSIGN(auto device, w.central->Connect({}, kDevice));
  const Characteristic mic{std::string(kMicCharUUID), kMic};
  std::atomic<int> calls = 0;
  std::atomic<bool> left = false;
  ASSERT_OK(w.central->EnableNotifications({}, device, mic, [&](std::string_view) {
    // The first call sees 0 and goes on to sleep; later ones are counted and return at once.
    if (calls++ > 0) return;
    std::this_thread::sleep_for(300ms);
    left = true;
  }));
  ASSERT_TRUE(w.bluez.Notify("one"));
  // Disconnect has to be called while the handler is inside its sleep, so the test waits for the
  // handler's entry first.
  ASSERT_TRUE(testutil::Eventually([&] { return calls > 0; }, "the handler to be called"));
  w.central->Disconnect(device);
  // Disconnect waited for the handler that was running.
  EXPECT_TRUE(left);
  EXPECT_EQ(w.bluez.Count("disconnect"), 1);

  ASSERT_OK_AND_ASSIGN(device, w.central->Connect({}, kDevice));
  expectOnlyTheNewSubscription(w, device, mic);
  // Still the one call from before the disconnect: neither value sent since then reached the old
  // handler.
  EXPECT_EQ(calls, 1);
}

TEST(BlueZCentralTest, AFailedStartNotifyLeavesNoHandlerBehind) {
  FakeBluezOptions o = listed();
  // Refuses the first StartNotify only, so the second subscription, to the same characteristic,
  // goes through.
  o.fail_once = {"StartNotify"};
  World w(o);
  ASSERT_OK(w.central->Enable({}));
  ASSERT_OK_AND_ASSIGN(auto device, w.central->Connect({}, kDevice));
  const Characteristic mic{std::string(kMicCharUUID), kMic};
  std::atomic<int> stale = 0;
  auto first = w.central->EnableNotifications({}, device, mic, [&](std::string_view) { ++stale; });
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "StartNotify: org.bluez.Error.Failed: StartNotify refused");

  expectOnlyTheNewSubscription(w, device, mic);
  // The refused subscription's handler must have seen neither value, although both came from the
  // characteristic it had asked for.
  EXPECT_EQ(stale, 0);
}

TEST(BlueZCentralTest, WriteSendsTheWholeValueWithResponse) {
  FakeBluezOptions o = listed();
  // Accepts two writes and refuses the third.
  o.fail_writes_after = 2;
  World w(o);
  ASSERT_OK(w.central->Enable({}));
  ASSERT_OK_AND_ASSIGN(auto device, w.central->Connect({}, kDevice));
  const Characteristic status{std::string(kQuorlaneCharUUID), kStatus};

  const std::string head = R"({"state":"running","task":"refactor the parser","note":")";
  // The 2 taken off are the closing quote and brace. The head is 56 bytes, so 442 letters fill the
  // gap: 56 + 442 + 2 = 500.
  const std::string json = head + std::string(500 - head.size() - 2, 'x') + R"("})";
  ASSERT_EQ(json.size(), 500u);
  std::string binary;
  // Every byte value once, 0 included, so a value cut at a zero or treated as text would not
  // compare equal.
  for (int b = 0; b < 256; ++b) binary.push_back(char(b));
  EXPECT_OK(w.central->Write({}, status, json));
  EXPECT_OK(w.central->Write({}, status, binary));
  auto refused = w.central->Write({}, status, "third");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "WriteValue: org.bluez.Error.Failed: write refused");

  auto writes = w.bluez.Writes();
  // The refused third write is not among them. The loop and the two lookups below rely on this
  // size.
  ASSERT_EQ(writes.size(), 2u);
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].path, kStatus);
    // BlueZ's name for a write with response, as opposed to one sent as a command.
    EXPECT_EQ(writes[i].type, "request");
  }
  EXPECT_EQ(writes[0].value, json);
  EXPECT_EQ(writes[1].value, binary);
}

TEST(BlueZCentralTest, CancellingABlockedOperationReturnsPromptlyWithTheCause) {
  using Op = std::function<base::Status(Central&, const base::CancelToken&)>;
  struct Case {
    const char* name;
    FakeBluezOptions options;
    // False for the cases where Enable is itself the operation that blocks.
    bool enableFirst;
    const char* arrived;     // the event that says the operation is waiting
    const char* afterwards;  // an event the clean-up leaves, if any
    Op op;
  };
  // Builds a case's options from the listed device plus the one change that makes the operation
  // hang.
  auto with = [](auto set) {
    FakeBluezOptions o = listed();
    set(o);
    return o;
  };
  const Op enable = [](Central& c, const base::CancelToken& t) { return c.Enable(t); };
  const Op scan = [](Central& c, const base::CancelToken& t) {
    return c.Scan(t, [](const std::string&, const std::string&) {});
  };
  const Op connect = [](Central& c, const base::CancelToken& t) -> base::Status {
    // Passes an error on and drops the device, so that Connect fits the same signature as the
    // other operations.
    TRY(c.Connect(t, kDevice));
    return {};
  };
  const Op notify = [](Central& c, const base::CancelToken& t) {
    return c.EnableNotifications(t, Device{kDevice}, Characteristic{"", kMic},
                                 [](std::string_view) {});
  };
  const Op write = [](Central& c, const base::CancelToken& t) {
    return c.Write(t, Characteristic{"", kStatus}, "{}");
  };
  const Case cases[] = {
      {"listing objects", with([](auto& o) { o.hang = {"GetManagedObjects"}; }), false, "hang",
       nullptr, enable},
      {"powering on", with([](auto& o) {
         // The request to power on is taken but the adapter stays off, which leaves Enable waiting
         // for a change that does not come.
         o.powered = false;
         o.power_on = false;
       }),
       false, "set_powered", nullptr, enable},
      {"starting discovery", with([](auto& o) { o.hang = {"StartDiscovery"}; }), true, "hang",
       nullptr, scan},
      {"scanning", listed(), true, "start_discovery", nullptr, scan},
      {"connecting", with([](auto& o) { o.hang = {"Connect"}; }), true, "hang", "disconnect",
       connect},
      {"resolving services", with([](auto& o) { o.resolve_services = false; }), true, "connect",
       "disconnect", connect},
      {"starting notifications", with([](auto& o) { o.hang = {"StartNotify"}; }), true, "hang",
       nullptr, notify},
      {"writing", with([](auto& o) { o.hang = {"WriteValue"}; }), true, "hang", nullptr, write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w(c.options);
    if (c.enableFirst) {
      ASSERT_OK(w.central->Enable({}));
    }
    base::CancelSource cancel;
    base::Status result;
    std::thread op([&] { result = c.op(*w.central, cancel.Token()); });
    // The cancel must hit an operation that is already waiting. This is an EXPECT because an
    // ASSERT would leave the function with op unjoined, and destroying a joinable thread ends the
    // whole program.
    EXPECT_TRUE(w.bluez.WaitForEvent(c.arrived));
    const auto start = std::chrono::steady_clock::now();
    cancel.Cancel(base::MakeError("bridge suspended", base::ErrorKind::Suspended));
    // The thread writes result and reads cancel by reference, so it has to finish before result is
    // checked and before either goes out of scope.
    op.join();
    // Ended by the cancel, not by the bus's own call timeout (25 s): a
    // deadline a busy machine keeps.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "bridge suspended");
    EXPECT_TRUE(result.error().Is(base::ErrorKind::Suspended));
    // A cancelled Connect must still tell the daemon to disconnect, or the link could come up
    // later with nobody using it. The request may arrive after the operation has returned, hence
    // the wait.
    if (c.afterwards) {
      EXPECT_TRUE(w.bluez.WaitForEvent(c.afterwards));
    }
  }
}

}  // namespace
}  // namespace quorlane::ble
