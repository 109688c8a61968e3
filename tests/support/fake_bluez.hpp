#pragma once

// A stand-in bluetoothd on a private bus: a dbus-daemon of its own in a temp
// folder (no service activation, nothing reaches the machine's buses) and
// tests/fixtures/fake_bluez.py owning org.bluez on it. The tree it serves:
// the adapter kFakeAdapterPath, the desk device kFakeDevicePath named
// "quorpod" with the quorlane service kFakeServicePath and its status
// (kFakeStatusCharPath) and command (kFakeMicCharPath) characteristics, and
// on request a second, untrusted "quorpod". Put Address() in
// DBUS_SYSTEM_BUS_ADDRESS for the code under test. Every call the stand-in
// takes is recorded as an event; the destructor kills both processes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/testutil.hpp"

namespace quorlane::testutil {

inline constexpr std::string_view kFakeAdapterPath = "/org/bluez/hci0";
inline constexpr std::string_view kFakeDevicePath = "/org/bluez/hci0/dev_C0_FF_EE_00_00_01";
inline constexpr std::string_view kFakeDeviceAddress = "C0:FF:EE:00:00:01";
inline constexpr std::string_view kFakeSecondDevicePath = "/org/bluez/hci0/dev_C0_FF_EE_00_00_02";
inline constexpr std::string_view kFakeSecondDeviceAddress = "C0:FF:EE:00:00:02";
inline constexpr std::string_view kFakeServicePath =
    "/org/bluez/hci0/dev_C0_FF_EE_00_00_01/service0010";
inline constexpr std::string_view kFakeStatusCharPath =
    "/org/bluez/hci0/dev_C0_FF_EE_00_00_01/service0010/char0011";
inline constexpr std::string_view kFakeMicCharPath =
    "/org/bluez/hci0/dev_C0_FF_EE_00_00_01/service0010/char0013";

struct FakeBluezOptions {
  bool adapter = true;            // false: no adapter object at all
  bool powered = true;            // the adapter's Powered at start
  bool power_on = true;           // false: setting Powered is taken, the adapter stays off
  int power_delay_ms = 200;       // from setting Powered to Powered turning true
  bool device_at_start = false;   // listed from the start; else announced by
                                  // InterfacesAdded after StartDiscovery
  bool paired = true;             // the device's Paired
  bool trusted = true;            // the device's Trusted
  bool named = true;              // false: no Name (set one later with SetProperty)
  bool name_wrong_type = false;   // Name is an int32
  bool second_untrusted = false;  // kFakeSecondDevicePath: "quorpod", neither paired nor trusted
  // The second device turns trusted in the message right behind each answer
  // to GetManagedObjects during a discovery (a scan's listing).
  bool trust_second_after_listing = false;
  bool mic = true;                       // false: no command characteristic
  bool upper_case_uuids = false;         // UUIDs served in upper case
  bool resolve_services = true;          // false: ServicesResolved never turns true
  int resolve_delay_ms = 100;            // from Connect to ServicesResolved
  std::optional<int> fail_writes_after;  // WriteValue fails once this many succeeded
  // Methods (by D-Bus name: "Connect", "StartNotify", ...) whose every call,
  // or only whose first call, answers org.bluez.Error.Failed "<method>
  // refused", and those never answered at all (a "hang" event says the call
  // arrived).
  std::vector<std::string> fail;
  std::vector<std::string> fail_once;
  std::vector<std::string> hang;
};

// One value WriteValue took.
struct FakeBluezWrite {
  std::string path;   // the characteristic
  std::string value;  // the bytes exactly
  std::string type;   // the "type" option ("request"); "" when absent
  std::chrono::steady_clock::time_point at;
};

// A property value as the stand-in stores and announces it: a D-Bus
// boolean, int32, string or byte array.
struct FakeBytes {
  std::string bytes;
};
using FakeValue = std::variant<bool, int32_t, std::string, FakeBytes>;

class FakeBluez {
 public:
  // Starts the bus and the stand-in and waits until it owns org.bluez;
  // throws (failing the test) with the stand-in's output when it does not.
  explicit FakeBluez(FakeBluezOptions options = {});
  ~FakeBluez();
  FakeBluez(const FakeBluez&) = delete;
  FakeBluez& operator=(const FakeBluez&) = delete;

  // The private bus, "unix:path=...".
  const std::string& Address() const { return address_; }

  // Every event so far, in order: {"event": name, ..., "t": monotonic
  // seconds}. The names: get_managed_objects, set_powered {value}, powered
  // (the adapter turned on), set_discovery_filter {filter},
  // start_discovery, stop_discovery, connect {path}, services_resolved
  // {path}, disconnect {path}, start_notify {path}, stop_notify {path},
  // write {path, value, hex, type}, notify {hex}, hang {method}.
  std::vector<nlohmann::json> Events() const;
  // How many events of that name so far.
  int Count(std::string_view event) const;
  std::vector<FakeBluezWrite> Writes() const;
  int StartNotifyCalls() const { return Count("start_notify"); }

  // Notifies bytes on the command characteristic (PropertiesChanged with
  // Value as "ay"); false, and nothing sent, while it is not notifying.
  bool Notify(std::string_view bytes) const;
  // Sets a property of an object and, once the object is announced, sends
  // PropertiesChanged for it (also with a value of a type BlueZ would never
  // send).
  void SetProperty(std::string_view path, std::string_view iface, std::string_view name,
                   const FakeValue& value) const;

  // Waits until there are at least count events of that name.
  ::testing::AssertionResult WaitForEvent(std::string_view event, int count = 1,
                                          std::chrono::milliseconds timeout = kPatience) const;

 private:
  // What the bus and the stand-in printed, for a failure's message.
  std::string output() const;

  TempDir dir_{"quorlane-fake-bluez"};
  std::string address_;
  std::string events_;
  pid_t bus_ = -1;
  pid_t fake_ = -1;
};

}  // namespace quorlane::testutil
