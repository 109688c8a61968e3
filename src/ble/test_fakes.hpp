#pragma once

// Stand-ins for the bridge's tests: clocks that run faster or are moved by
// hand, and a desk device simulated behind Central.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ble/ble.hpp"
#include "ble/central.hpp"
#include "ble/internal.hpp"
#include "support/git_world.hpp"
#include "support/loopback_server.hpp"
#include "support/testutil.hpp"

namespace quorlane::ble::fake {

// Bridge time runs factor times faster than real time.
class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double factor) : factor_(factor) {}
  TimePoint Now() const override;
  bool SleepUntil(TimePoint t, const base::CancelToken& cancel) const override;

 private:
  const double factor_;
  const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

using testutil::ManualClock;

struct Advert {
  std::string address;
  std::string name;
};

// A desk device and its adapter, scripted by the test. Handlers run on one
// callback thread of the simulation's own. Every knob may change while the
// bridge runs.
class SimCentral final : public Central {
 public:
  struct Knobs {
    int enableFailures = 0;       // the first n Enable calls fail
    std::vector<Advert> adverts;  // what each scan sees, in order
    int absentScans = 0;          // the first n scans see nothing
    int presentScans = -1;        // then n scans see the adverts; -1 all
    int connectFailures = 0;      // the first n connects fail
    std::optional<std::string> discoverError;
    bool serviceMissing = false;
    std::vector<std::string> characteristics{std::string(kQuorlaneCharUUID),
                                             std::string(kMicCharUUID)};
    std::optional<std::string> notifyError;
    int writeFailAfter = -1;                  // writes fail once this many succeeded; -1 never
    std::chrono::milliseconds writeDelay{0};  // real time each write takes
  };
  struct Written {
    Clock::TimePoint at;
    std::string value;
  };

  explicit SimCentral(const Clock& clock);
  ~SimCentral() override;

  void Set(const std::function<void(Knobs&)>& change);
  // What the bridge did, in order: "enable", "scan", "stop-scan",
  // "connect <address>", "disconnect", "notify-on", "write".
  std::vector<std::string> Events() const;
  std::vector<Written> Writes() const;
  // Runs the command handler with value on the callback thread and waits
  // for it; false when nothing is subscribed.
  bool Notify(std::string_view value);
  // Waits (in real time, up to testutil::kPatience) until pred holds over
  // the events.
  ::testing::AssertionResult WaitFor(const std::function<bool(const SimCentral&)>& pred) const;
  size_t Count(std::string_view event) const;

  base::Status Enable(const base::CancelToken& cancel) override;
  base::Status Scan(const base::CancelToken& cancel, ScanHandler onResult) override;
  void StopScan() override;
  base::Result<Device> Connect(const base::CancelToken& cancel,
                               const std::string& address) override;
  void Disconnect(const Device& device) override;
  base::Result<std::vector<Service>> DiscoverServices(
      const base::CancelToken& cancel, const Device& device,
      const std::vector<std::string>& uuids) override;
  base::Result<std::vector<Characteristic>> DiscoverCharacteristics(
      const base::CancelToken& cancel, const Device& device, const Service& service,
      const std::vector<std::string>& uuids) override;
  base::Status EnableNotifications(const base::CancelToken& cancel, const Device& device,
                                   const Characteristic& ch, NotifyHandler onValue) override;
  base::Status Write(const base::CancelToken& cancel, const Characteristic& ch,
                     std::string_view value) override;

 private:
  void record(std::string event);
  // Runs fn on the callback thread and waits for it.
  void onCallbackThread(std::function<void()> fn);
  void callbackLoop(std::stop_token stop);

  const Clock& clock_;
  mutable std::mutex mu_;
  mutable std::condition_variable_any changed_;
  Knobs knobs_;
  std::vector<std::string> events_;
  std::vector<Written> writes_;
  int enables_ = 0, scans_ = 0, connects_ = 0, succeededWrites_ = 0;
  bool scanStopped_ = false;
  NotifyHandler notify_;
  std::deque<std::function<void()>> queue_;
  std::jthread callbacks_;
};

// The store as the bridge reads it.
class FakeStore final : public StoreReader {
 public:
  void SetTasks(std::vector<domain::Task> tasks);
  void SetSnapshot(std::optional<domain::UsageSnapshot> s);
  // Reads fail with text; empty makes them succeed again.
  void FailReads(std::string text);

  base::Result<std::optional<domain::UsageSnapshot>> LatestUsageSnapshot() override;
  base::Result<std::vector<domain::Task>> ListTasks() override;

 private:
  std::mutex mu_;
  std::vector<domain::Task> tasks_;
  std::optional<domain::UsageSnapshot> snapshot_;
  std::string failure_;
};

// The daemon's own API as the bridge calls it, on loopback: every call is
// recorded and each route answers what the test set (by default what the
// daemon answers when nothing is pending).
class FakeAPI {
 public:
  struct Part {
    std::string name;
    std::string filename;
    std::string contentType;
    std::string content;
  };
  struct Call {
    std::string method;
    std::string path;  // with the query
    std::string contentType;
    std::string body;  // empty for a multipart form, read into parts
    std::vector<Part> parts;
  };
  struct Answer {
    int status = 200;
    std::string body;
  };

  FakeAPI();
  int Port() const { return server_.Port(); }
  void Reply(const std::string& path, int status, std::string body);
  std::vector<Call> Calls() const;
  std::vector<Call> CallsTo(std::string_view path) const;
  // Waits (in real time, up to testutil::kPatience) until path was called n
  // times.
  ::testing::AssertionResult WaitCalls(std::string_view path, size_t n) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, FakeAPI::Answer> answers_;
  std::vector<Call> calls_;
  testutil::LoopbackServer server_;
};

// One bridge over a simulated device, a fake store and a fake daemon API,
// logging to a file of its own, with a TMPDIR and a PATH of its own: no
// recorder, swift or xdotool is found unless the test writes one into Bin().
class BridgeWorld {
 public:
  explicit BridgeWorld(const Clock& clock);
  ~BridgeWorld();

  internal::BridgeState& B() { return bridge_->State(); }
  SimCentral& Sim() { return *sim_; }
  FakeStore& Store() { return *store_; }
  FakeAPI& API() { return api_; }
  const base::CancelToken& Root() const { return rootToken_; }
  std::string Tmp() const { return (dir_.path() / "tmp").string(); }
  std::string Bin() const { return (dir_.path() / "bin").string(); }
  // Where the serial ports are looked for: <dir>/serial/ttyACM*.
  std::string SerialDir() const { return (dir_.path() / "serial").string(); }

  // A /bin/sh program called name in Bin().
  void Program(const std::string& name, std::string_view body) const;

  // Start on a thread of its own; Cancel cancels the root and Join waits for
  // Start to return.
  void StartBridge();
  void Cancel();
  void Join();

  // The log's messages, "[LEVEL] text", without their stamps.
  std::vector<std::string> Log() const;
  // Messages beginning with prefix.
  std::vector<std::string> LogStarting(std::string_view prefix) const;
  // Waits (in real time, up to testutil::kPatience) until a message contains
  // text.
  ::testing::AssertionResult WaitLog(std::string_view text) const;
  // Files in Tmp() whose name begins with prefix.
  std::vector<std::string> TmpFiles(std::string_view prefix) const;

 private:
  testutil::TempDir dir_{"quorlane-ble"};
  std::optional<testutil::ScopedEnv> tmpEnv_, pathEnv_;
  std::string logPath_;
  FakeAPI api_;
  FakeStore* store_ = nullptr;
  SimCentral* sim_ = nullptr;
  std::unique_ptr<Bridge> bridge_;
  base::CancelSource root_;
  base::CancelToken rootToken_ = root_.Token();
  std::thread running_;
};

}  // namespace quorlane::ble::fake
