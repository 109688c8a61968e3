// The link: the adapter's back-off, the reconnect loop, one connection from
// scan to disconnect, and the scan itself.

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/text.hpp"
#include "base/time.hpp"
#include "ble/internal.hpp"

#ifndef QUORLANE_LOCATION_URL_DEFAULT
#error "QUORLANE_LOCATION_URL_DEFAULT must be set by the build"
#endif

namespace quorlane::ble {

using internal::BridgeState;

Location DefaultLocation() {
  return Location{QUORLANE_DEFAULT_LOCATION_NAME, QUORLANE_DEFAULT_LOCATION_LAT,
                  QUORLANE_DEFAULT_LOCATION_LON};
}

// A variable that is set but empty counts as unset, so the build's URL is used then too.
std::string LocationURL() {
  if (const char* v = std::getenv("QUORLANE_LOCATION_URL"); v && *v) return v;
  return QUORLANE_LOCATION_URL_DEFAULT;
}

Bridge::Bridge(std::unique_ptr<StoreReader> store, int port, std::shared_ptr<log::Logger> logger,
               Options opts)
    : s_(std::make_unique<BridgeState>(std::move(store), port, std::move(logger),
                                       std::move(opts))) {}

// Defaulted here, where BridgeState is a complete type, which destroying s_ needs.
Bridge::~Bridge() = default;

void Bridge::Start(const base::CancelToken& root) {
  internal::start(*s_, root);
}

std::unique_ptr<Bridge> New(std::unique_ptr<StoreReader> store, int port,
                            std::shared_ptr<log::Logger> logger, Options opts) {
  return std::make_unique<Bridge>(std::move(store), port, std::move(logger), std::move(opts));
}

namespace internal {
namespace {

// Stops growing at kMaxBackoff: with the cap of a minute that the tests show, 20 s gives 40 s, and
// 40 s gives 60 s, not 80 s.
std::chrono::nanoseconds doubled(std::chrono::nanoseconds d) {
  return std::min<std::chrono::nanoseconds>(d * 2, kMaxBackoff);
}

std::string span(std::chrono::nanoseconds d) {
  return base::FormatDuration(std::chrono::floor<std::chrono::seconds>(d));
}

}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list:
// clock has to come before gateClock, which dereferences it, and logger and gateClock before the
// failure gates built from them. A clock from the options is held by address, so it must outlive
// this object.
BridgeState::BridgeState(std::unique_ptr<StoreReader> st, int p, std::shared_ptr<log::Logger> l,
                         Options opts)
    : store(std::move(st)),
      port(p),
      logger(std::move(l)),
      central(std::move(opts.central)),
      clock(opts.clock ? opts.clock : &base::SteadyWaitClock()),
      gateClock(*clock),
      serialGlob(opts.serialGlob.empty() ? std::string(kSerialGlob) : std::move(opts.serialGlob)),
      locationURL(opts.locationURL.empty() ? LocationURL() : std::move(opts.locationURL)),
      adapterFailure(logger, "ERROR", "ble: enabling the bluetooth adapter", gateClock),
      linkFailure(logger, "WARN", fmt::format("ble: connecting to {}", kDeviceName), gateClock),
      resetFailure(logger, "WARN", "ble: serial reset", gateClock),
      tasksFailure(logger, "WARN", "ble: list tasks", gateClock),
      snapshotFailure(logger, "WARN", "ble: usage snapshot", gateClock) {
  // Reads the member, not the parameter l, which has been moved from by now.
  if (!central) central = NewBlueZCentral(logger);
  // Gives the location a usable value before any lookup, so resolveLocation may fail at every
  // source and leave these in place. No lock is needed, as no other thread can hold the object
  // yet.
  const Location home = DefaultLocation();
  lat = home.Lat;
  lon = home.Lon;
  locName = home.Name;
}

// The path follows the port directly, so it must begin with a slash.
std::string BridgeState::apiURL(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port, path);
}

// Blocks until root is cancelled and the workers have ended. The location is settled before the
// adapter is touched, so the first push already has it.
void start(BridgeState& b, const base::CancelToken& root) {
  killStaleRecordings(b);
  resolveLocation(b, root);
  std::chrono::nanoseconds backoff = kFirstAdapterBackoff;
  while (!root.Cancelled()) {
    if (auto enabled = b.central->Enable(root); !enabled) {
      if (root.Cancelled()) break;
      // The delay grows; the failure is the same.
      const std::string& cause = enabled.error().message;
      b.adapterFailure.Failed(cause, fmt::format("ble: failed to enable bluetooth adapter: {}; "
                                                 "retrying in {}",
                                                 cause, span(backoff)));
      if (!b.clock->Sleep(backoff, root)) break;
      backoff = doubled(backoff);
      continue;
    }
    b.logger->Infof("ble: bluetooth adapter enabled");
    b.adapterFailure.Succeeded();
    // Comes back when root is cancelled, which also ends this loop; that is why backoff is not set
    // back after a success.
    runLoop(b, root);
  }
  // Recordings, STOP and voice-open threads end on root too.
  b.workers.Wait();
}

// Keeps two independent counts. The wait doubles after each attempt, and failedScans counts
// attempts that made no connection, which includes a device that was found but refused to connect.
// With a device that stays away the waits are 1, 2, 4, 8 s and so on, with a serial reset after
// the third and the sixth miss.
void runLoop(BridgeState& b, const base::CancelToken& root) {
  int failedScans = 0;
  std::chrono::nanoseconds backoff = kFirstReconnectBackoff;
  while (!root.Cancelled()) {
    RunOutcome r = run(b, root);
    if (root.Cancelled()) return;
    // A connection that was made restarts both counts even if it ended in an error at once, so the
    // next wait is the shortest one.
    if (r.wasConnected) {
      backoff = kFirstReconnectBackoff;
      failedScans = 0;
    } else if (++failedScans >= kSerialResetAfterScans) {
      // The reset runs before the wait. Its count starts over whatever came of it, otherwise every
      // later miss would reset the device again.
      resetViaSerial(b, root);
      failedScans = 0;
    }
    if (!r.err) {
      const std::string& cause = r.err.error().message;
      b.linkFailure.Failed(cause, fmt::format("ble: {}; reconnecting in {}", cause, span(backoff)));
    }
    if (!b.clock->Sleep(backoff, root)) return;
    backoff = doubled(backoff);
  }
}

namespace {

// Picks the two characteristics out of what discovery found.
struct Characteristics {
  std::optional<Characteristic> status;
  std::optional<Characteristic> mic;
};

// The first match for each UUID wins and other characteristics are ignored. Either field may stay
// empty; serveConnection refuses the device then.
Characteristics pick(const std::vector<Characteristic>& found) {
  Characteristics c;
  for (const auto& ch : found) {
    if (ch.uuid == kQuorlaneCharUUID && !c.status) c.status = ch;
    if (ch.uuid == kMicCharUUID && !c.mic) c.mic = ch;
  }
  return c;
}

// Everything after the connection: discovery, subscription and the pushes.
base::Status serveConnection(BridgeState& b, const base::CancelToken& root, const Device& dev) {
  // Each step returns at its first error without disconnecting: run does that for every way out of
  // this function.
  auto services = b.central->DiscoverServices(root, dev, {std::string(kServiceUUID)});
  if (!services) return base::Wrap("discover services", services.error());
  if (services->empty()) return base::Fail("quorpod service not found");
  auto found = b.central->DiscoverCharacteristics(
      root, dev, services->front(), {std::string(kQuorlaneCharUUID), std::string(kMicCharUUID)});
  if (!found) return base::Wrap("discover characteristics", found.error());
  const Characteristics chars = pick(*found);
  if (!chars.status || !chars.mic)
    return base::Fail(fmt::format("required characteristics not found (quorlane={} mic={})",
                                  chars.status.has_value(), chars.mic.has_value()));
  // The callback keeps a reference to b and its own copy of root, so b has to outlive the
  // subscription.
  auto subscribed = b.central->EnableNotifications(
      root, dev, *chars.mic, [&b, root](std::string_view v) { onMicNotify(b, root, v); });
  if (!subscribed) return base::Wrap("enable mic notifications", subscribed.error());
  b.logger->Infof("ble: connected to {}", kDeviceName);

  if (auto pushed = pushPayload(b, root, *chars.status); !pushed)
    return base::Wrap("initial push", pushed.error());
  // Only a first push that went through ends the run of link failures. A device that connects but
  // lacks the service, for example, goes on counting as failing.
  b.linkFailure.Succeeded();
  // The ticker only learns whether to go on, so the error itself is carried out through pushErr.
  // When root ends the ticker between pushes, pushErr still holds the last success and the
  // function returns without an error.
  base::Status pushErr;
  runTicker(*b.clock, kPollInterval, root, [&] {
    pushErr = pushPayload(b, root, *chars.status);
    return pushErr.has_value();
  });
  if (!pushErr) return base::Wrap("push", pushErr.error());
  return {};
}

}  // namespace

// The first field of the outcome tells runLoop whether Connect succeeded, not whether the
// connection was of use: a failed scan or connect gives false, a missing service gives true.
RunOutcome run(BridgeState& b, const base::CancelToken& root) {
  auto address = scan(b, root);
  if (!address) return {false, std::unexpected(address.error())};
  b.logger->Infof("ble: connecting to {}...", kDeviceName);
  auto dev = b.central->Connect(root, *address);
  if (!dev) return {false, base::Wrap("connect", dev.error())};
  // The status is kept rather than returned, so that Disconnect runs before anything else is
  // decided.
  base::Status served = serveConnection(b, root, *dev);
  b.central->Disconnect(*dev);
  // A cancellation ends the connection without an error of its own.
  if (root.Cancelled()) return {true, {}};
  return {true, std::move(served)};
}

// Scan blocks this thread until StopScan is called, either by the callback on a match or by the
// watcher thread at the deadline or on shutdown. The result is judged by the slot alone; what Scan
// itself returns is dropped.
base::Result<std::string> scan(BridgeState& b, const base::CancelToken& root) {
  b.logger->Infof("ble: scanning for {}...", kDeviceName);
  // The one-slot hand-over: only the first offer counts.
  std::mutex slotMu;
  std::optional<std::string> slot;
  base::LinkedCancel scope(root);
  const base::CancelToken scopeToken = scope.Token();
  // The deadline is computed on the calling thread, so a slow thread start does not extend the
  // scan. The sleep also ends early when scope is cancelled, through root or below, and StopScan
  // is called in either case; without that a shutdown would leave Scan blocked.
  std::thread stopScanAtDeadline(
      [&b, &scope, scopeToken, deadline = b.clock->Now() + kScanTimeout] {
        if (b.clock->SleepUntil(deadline, scopeToken))
          (void)scope.Cancel(base::MakeError("scan deadline passed", base::ErrorKind::Timeout));
        b.central->StopScan();
      });
  (void)b.central->Scan(scopeToken, [&](const std::string& addr, const std::string& name) {
    // The match is exact and case-sensitive: "QUORPOD" and "quorpod-mini" are passed over.
    if (name != kDeviceName) return;
    {
      std::lock_guard lock(slotMu);
      // A second match can arrive before the scan has stopped; with "a3" and then "a4" under the
      // right name, "a3" stays.
      if (!slot) slot = addr;
    }
    // The watcher calls StopScan as well, so the central has to accept repeated calls, also from
    // another thread.
    b.central->StopScan();
  });
  // Releases the watcher whatever ended the scan.
  (void)scope.Cancel(base::MakeError("scan ended", base::ErrorKind::Cancelled));
  // The watcher refers to scope, so it must be over before scope goes. Without the cancel above,
  // this join would last until the deadline even when the device was found at once.
  stopScanAtDeadline.join();
  std::optional<std::string> found;
  {
    std::lock_guard lock(slotMu);
    found = slot;
  }
  if (found) {
    b.logger->Infof("ble: found {}", kDeviceName);
    return *found;
  }
  // Asks root, not scope: the deadline cancels only scope, so a timeout falls through to "not
  // found", while a shutdown returns its own cause.
  if (auto cause = root.Cause()) return std::unexpected(*cause);
  return base::Fail(fmt::format("scan: {} not found", kDeviceName));
}

// Trimming only narrows the view, so the handler gets text that lives no longer than the
// notification's buffer.
void onMicNotify(BridgeState& b, const base::CancelToken& root, std::string_view value) {
  handleMicNotification(b, root, base::TrimSpace(value));
}

}  // namespace internal
}  // namespace quorlane::ble
