#pragma once

// The bridge's parts, for its own files and its tests.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_client.hpp"
#include "base/process.hpp"
#include "ble/ble.hpp"

namespace quorlane::ble::internal {

using namespace std::chrono_literals;

inline constexpr std::chrono::seconds kPollInterval = 3s;
inline constexpr std::chrono::seconds kScanTimeout = 30s;
inline constexpr std::chrono::seconds kMaxBackoff = 60s;
inline constexpr std::chrono::seconds kFirstAdapterBackoff = 5s;
inline constexpr std::chrono::seconds kFirstReconnectBackoff = 1s;
inline constexpr int kSerialResetAfterScans = 3;
inline constexpr size_t kPayloadMax = 500;
// The history goes into records shorter than this.
inline constexpr size_t kHistoryBelow = 350;
inline constexpr size_t kHistoryMax = 12;
inline constexpr size_t kTitleMax = 24;
inline constexpr int kMaxRecordSec = 120;

// The device's USB serial ports on this system (macOS names them
// /dev/cu.usbmodem*).
inline constexpr std::string_view kSerialGlob = "/dev/ttyACM*";
// Brings the desktop shell's window, titled after its product name, to the
// front.
inline const std::vector<std::string> kActivateCommand = {"xdotool", "search", "--name",
                                                          "^Quorlane$", "windowactivate"};
inline constexpr std::string_view kRecordingPrefix = "quorpod-voice-";
inline constexpr std::string_view kRecordingSuffix = ".wav";

// Threads the bridge starts beside its own (STOP, voice-open, a recording's
// watchdog); Start waits for them before it returns.
class Workers {
 public:
  // Runs fn on a thread of its own.
  void Go(std::function<void()> fn);
  // Blocks until every function handed to Go has returned.
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

// The bridge's clock as the repeat gates read it: they only measure the time
// between their own lines.
class GateClock final : public base::WallClock {
 public:
  explicit GateClock(const Clock& clock) : clock_(&clock) {}
  base::Clock::time_point Now() const override {
    return base::Clock::time_point{
        std::chrono::duration_cast<base::Clock::duration>(clock_->Now().time_since_epoch())};
  }

 private:
  const Clock* clock_;
};

// Everything one bridge holds. mu guards the location fields, recMu the
// recording; neither is held across Bluetooth, HTTP or a child process, and
// the two are never held together.
struct BridgeState {
  BridgeState(std::unique_ptr<StoreReader> st, int p, std::shared_ptr<log::Logger> l, Options opts);

  std::unique_ptr<StoreReader> store;
  int port;
  std::shared_ptr<log::Logger> logger;
  std::unique_ptr<Central> central;
  const Clock* clock;
  GateClock gateClock;
  std::string serialGlob;
  std::string locationURL;
  base::HttpClient http;

  // What the link's thread would log every round; touched only by it.
  log::RepeatedFailure adapterFailure;
  log::RepeatedFailure linkFailure;  // from the scan to the first push
  log::RepeatedFailure resetFailure;
  log::RepeatedFailure tasksFailure;
  log::RepeatedFailure snapshotFailure;

  std::mutex mu;
  double lat = 0;
  double lon = 0;
  std::string locName;
  bool locSent = false;

  std::mutex recMu;
  std::optional<base::Child> recCmd;
  std::string recFile;
  // Each recording's number, so that its watchdog never stops a later one.
  uint64_t recGen = 0;
  // Wakes the current recording's watchdog once the recording is taken out.
  std::shared_ptr<base::LinkedCancel> recEnded;

  Workers workers;

  // The daemon's own API at 127.0.0.1 on port.
  std::string apiURL(std::string_view path) const;
};

// --- the link -------------------------------------------------------------

void start(BridgeState& b, const base::CancelToken& root);
// The reconnect loop; returns only once root is cancelled.
void runLoop(BridgeState& b, const base::CancelToken& root);

struct RunOutcome {
  bool wasConnected = false;
  base::Status err;
};
// One connection, from scan to disconnect.
RunOutcome run(BridgeState& b, const base::CancelToken& root);
// The device's address, or why none was found within the scan's time.
base::Result<std::string> scan(BridgeState& b, const base::CancelToken& root);
// Best-effort reboot of the device through its USB serial port.
void resetViaSerial(BridgeState& b, const base::CancelToken& root);
// The command characteristic's handler: the bytes as text, blanks trimmed.
void onMicNotify(BridgeState& b, const base::CancelToken& root, std::string_view value);

// Calls tick every period after now until cancel is cancelled (true) or tick
// fails (false). A tick that falls due while tick runs waits for it; later
// ones are dropped, so at most one is ever pending.
bool runTicker(const Clock& clock, std::chrono::nanoseconds period, const base::CancelToken& cancel,
               const std::function<bool()>& tick);

// --- the status record ------------------------------------------------------

struct Ticket {
  std::string id;
  int code = 0;
  std::string name;
};

struct Payload {
  int64_t pct = 0;
  int64_t spend = 0;
  int64_t pending = 0;
  int64_t running = 0;
  std::string resets;
  int64_t req = 0;
  std::vector<Ticket> tickets;
  double lat = 0;
  double lon = 0;
  std::string locName;
  std::vector<double> hist;
};

// 0 running or waiting, 1 pull request not yet open, 2 pull request open.
int mapTicketStatus(const domain::Task& t);
// The longest prefix of title of at most max bytes that ends on a UTF-8
// character boundary.
std::string cutTitle(std::string_view title, size_t max = kTitleMax);
// Halves away from zero.
int64_t roundHalfAway(double v);
// Steps 1-5 of a push, from what was read: tickets in queue order (done,
// dismissed and failed left out) counted before any is dropped.
Payload makePayload(const std::vector<domain::Task>& tasks,
                    const std::optional<domain::UsageSnapshot>& snapshot, int64_t req,
                    const Location& loc, bool withName);
// The record's bytes: compact, keys in the record's order, the wire
// encoder's escapes and numbers.
std::string encodePayload(const Payload& p);
// Drops the last tickets until the record fits kPayloadMax (or none is
// left), then adds history() when the record is shorter than kHistoryBelow
// and the result still fits. Each ticket is encoded once.
std::string fitPayload(Payload& p, const std::function<std::vector<double>()>& history);
// At most kHistoryMax values, first and last kept, each to one decimal.
std::vector<double> sampleHistory(const std::vector<double>& values);

int64_t fetchPendingRequests(BridgeState& b, const base::CancelToken& cancel);
std::vector<double> fetchUsageHistory(BridgeState& b, const base::CancelToken& cancel);
base::Status pushPayload(BridgeState& b, const base::CancelToken& cancel,
                         const Characteristic& status);

// --- commands and recording -------------------------------------------------

void handleMicNotification(BridgeState& b, const base::CancelToken& root, std::string_view text);
void startRecording(BridgeState& b, const base::CancelToken& root);
void stopAndCreateTask(BridgeState& b, const base::CancelToken& root);
void abortRecording(BridgeState& b);
void killStaleRecordings(BridgeState& b);
// The recorder's argument vector for file: rec, sox or ffmpeg, whichever is
// first on PATH; none when there is none.
std::optional<std::vector<std::string>> recorderCommand(const std::string& file);
// Processes under procRoot of user uid, other than self, whose last argument
// is a recording file in folder: recorders an earlier daemon left running.
std::vector<pid_t> staleRecorders(const std::string& procRoot, uid_t uid, pid_t self,
                                  const std::string& folder);
base::Result<std::string> transcribeAudio(BridgeState& b, const base::CancelToken& cancel,
                                          const std::string& path);
base::Status createVoiceTask(BridgeState& b, const base::CancelToken& cancel,
                             const std::string& text);
void postVoiceOpen(BridgeState& b, const base::CancelToken& cancel);

// --- location --------------------------------------------------------------

void resolveLocation(BridgeState& b, const base::CancelToken& root);
base::Result<std::pair<double, double>> locationViaCoreLocation(const base::CancelToken& root);
base::Result<Location> locationViaIPInfo(BridgeState& b, const base::CancelToken& root);
// A decimal real, blanks trimmed; anything else (an infinity and NaN
// included) is an error.
base::Result<double> parseReal(std::string_view text);

}  // namespace quorlane::ble::internal
