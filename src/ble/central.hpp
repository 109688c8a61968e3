#pragma once

// The Bluetooth LE central the bridge drives: the nine operations it needs of
// whatever layer reaches the radio. The daemon is always the central; it
// scans, connects, discovers, subscribes to notifications and writes with
// response, and it never reads a characteristic or advertises.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "ble/protocol.hpp"
#include "log/log.hpp"

namespace quorlane::ble {

// A connected peripheral: the address the scan reported and connect took.
struct Device {
  std::string address;
};

// A GATT service or characteristic as discovery found it: its UUID in lower
// case and the layer's own handle for it.
struct Service {
  std::string uuid;
  std::string id;
};
struct Characteristic {
  std::string uuid;
  std::string id;
};

// One advertisement: the peripheral's address and its advertised local name.
using ScanHandler = std::function<void(const std::string& address, const std::string& name)>;
// One notified value, as bytes.
using NotifyHandler = std::function<void(std::string_view value)>;

// Every blocking operation is bounded by the layer (10 s where the operation
// says so) and returns early, with the token's cause as its error, once
// cancel is cancelled. Handlers run on the layer's one callback thread; a
// handler may call StopScan but no other operation. Safe for one caller
// thread plus the callback thread.
class Central {
 public:
  virtual ~Central() = default;

  // 1. Waits until the default adapter is powered on (at most 10 s).
  // Callable again after a failure.
  virtual base::Status Enable(const base::CancelToken& cancel) = 0;
  // 2. Starts scanning and blocks until StopScan is called or cancel is
  // cancelled; onResult gets each advertisement meanwhile, and is never
  // called once Scan has returned.
  virtual base::Status Scan(const base::CancelToken& cancel, ScanHandler onResult) = 0;
  // 3. Ends a running scan, from any thread; harmless when none runs.
  virtual void StopScan() = 0;
  // 4. Connects with default parameters (at most 10 s).
  virtual base::Result<Device> Connect(const base::CancelToken& cancel,
                                       const std::string& address) = 0;
  // 5. Ends the connection and every subscription on it; once it returns no
  // notification handler of the device runs or will run.
  virtual void Disconnect(const Device& device) = 0;
  // 6. The device's services among uuids (lower case), possibly fewer than
  // asked for (at most 10 s).
  virtual base::Result<std::vector<Service>> DiscoverServices(
      const base::CancelToken& cancel, const Device& device,
      const std::vector<std::string>& uuids) = 0;
  // 7. The service's characteristics among uuids, possibly fewer than asked
  // for (at most 10 s).
  virtual base::Result<std::vector<Characteristic>> DiscoverCharacteristics(
      const base::CancelToken& cancel, const Device& device, const Service& service,
      const std::vector<std::string>& uuids) = 0;
  // 8. Subscribes to the characteristic's notifications; fails when the
  // subscription is not confirmed (at most 10 s). onValue runs for each
  // notified value until the device is disconnected.
  virtual base::Status EnableNotifications(const base::CancelToken& cancel, const Device& device,
                                           const Characteristic& ch, NotifyHandler onValue) = 0;
  // 9. Writes value whole, with response: returns once the peripheral
  // confirmed it (at most 10 s).
  virtual base::Status Write(const base::CancelToken& cancel, const Characteristic& ch,
                             std::string_view value) = 0;
};

// The Linux side: BlueZ over the system bus (DBUS_SYSTEM_BUS_ADDRESS when
// set). Addresses are the devices' D-Bus object paths. A peripheral named
// kDeviceName is offered to the scan only when BlueZ lists it as paired or
// trusted; an untrusted one is passed over with one warning on logger per
// device. Never fails to build: a missing bus or adapter shows in Enable.
std::unique_ptr<Central> NewBlueZCentral(std::shared_ptr<log::Logger> logger);

}  // namespace quorlane::ble
