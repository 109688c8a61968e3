#pragma once

// The desk-device bridge: keeps a Bluetooth LE link to the "quorpod" desk
// device for the daemon's whole life, writes it the status record every 3 s,
// carries out the commands it notifies (a voice note recorded here becomes a
// task; window activation) and settles the location it shows once at start.
// Every log line of the bridge begins with "ble: ".

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.hpp"
#include "base/error.hpp"
#include "base/wait_clock.hpp"
#include "ble/central.hpp"
#include "domain/domain.hpp"
#include "log/log.hpp"

namespace quorlane::ble {

// What the bridge reads of the store directly: the newest usage snapshot
// (none when no reading is stored) and every task in queue order.
class StoreReader {
 public:
  virtual ~StoreReader() = default;
  virtual base::Result<std::optional<domain::UsageSnapshot>> LatestUsageSnapshot() = 0;
  virtual base::Result<std::vector<domain::Task>> ListTasks() = 0;
};

// Lends any object with those two operations (store::Store among them) to
// the bridge; the object must outlive the adapter.
template <class S>
class StoreOf final : public StoreReader {
 public:
  explicit StoreOf(S& s) : s_(s) {}
  base::Result<std::optional<domain::UsageSnapshot>> LatestUsageSnapshot() override {
    return s_.LatestUsageSnapshot();
  }
  base::Result<std::vector<domain::Task>> ListTasks() override { return s_.ListTasks(); }

 private:
  S& s_;
};

template <class S>
std::unique_ptr<StoreReader> Adapt(S& s) {
  return std::make_unique<StoreOf<S>>(s);
}

// The bridge's own time: back-offs, the push ticker, the scan deadline, the
// recording limit and the serial reset's waits all go through one, so tests
// can hand in a clock they move by hand.
using Clock = base::WaitClock;

// A place the device shows: "city, region" and its coordinates in degrees.
struct Location {
  std::string Name;
  double Lat = 0;
  double Lon = 0;
};

// The build's default location, kept until a lookup finds a better one.
Location DefaultLocation();

// The geolocation document in use: QUORLANE_LOCATION_URL when set and not
// empty (a whole address), else the build's.
std::string LocationURL();

// What a test replaces; the defaults are the daemon's.
struct Options {
  std::unique_ptr<Central> central;  // null: BlueZ on the system bus
  const Clock* clock = nullptr;      // null: base::SteadyWaitClock()
  std::string serialGlob;            // empty: the device's USB serial ports
  std::string locationURL;           // empty: LocationURL()
};

namespace internal {
struct BridgeState;
}

// One per daemon process.
class Bridge {
 public:
  Bridge(std::unique_ptr<StoreReader> store, int port, std::shared_ptr<log::Logger> logger,
         Options opts = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Clears recorders an earlier daemon left running, settles the location,
  // then keeps the link up until root is cancelled, retrying every failure
  // at its back-off. Returns once root is cancelled and everything the
  // bridge started (recordings, command threads, requests to the daemon) has
  // ended; reports nothing. Meant for a thread of its own; one Start per
  // bridge.
  void Start(const base::CancelToken& root);

  internal::BridgeState& State() { return *s_; }

 private:
  std::unique_ptr<internal::BridgeState> s_;
};

// The bridge for the daemon's store, its HTTP port (the bridge reaches the
// daemon's own API on 127.0.0.1 there) and its logger, located at the
// default location. Never fails.
std::unique_ptr<Bridge> New(std::unique_ptr<StoreReader> store, int port,
                            std::shared_ptr<log::Logger> logger, Options opts = {});

}  // namespace quorlane::ble
