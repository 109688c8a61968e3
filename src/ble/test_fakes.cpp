/*
 * Stands in for everything the bridge talks to: the clock, the radio, the store and the daemon's
 * HTTP API. BridgeWorld ties them together around a real bridge with its own directories and log.
 * Tests set knobs and canned answers, let the bridge run, and then read the recorded events,
 * writes, calls and log lines. Each of the three fakes guards its state with its own mutex,
 * because the bridge's threads and the test use it at the same time. SimCentral also runs its
 * handlers one after another on a single callback thread.
 */
#include "ble/test_fakes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace quorlane::ble::fake {

using namespace std::chrono_literals;
using testutil::kPatience;

// Stretches the time passed since start_: with a factor of 1000, 3 ms of real time read as 3 s.
Clock::TimePoint ScaledClock::Now() const {
  const auto real = std::chrono::steady_clock::now() - start_;
  return start_ + std::chrono::duration_cast<std::chrono::nanoseconds>(real * factor_);
}

// Maps the scaled time back to real time, the inverse of Now: start_ + 3 s at a factor of 1000 is
// start_ + 3 ms. Returns false when the token is cancelled, even if the time was reached as well.
bool ScaledClock::SleepUntil(TimePoint t, const base::CancelToken& cancel) const {
  const auto real =
      start_ + std::chrono::duration_cast<std::chrono::nanoseconds>((t - start_) / factor_);
  // Nothing notifies this local condition and its predicate stays false, so only the time or the
  // token's stop request ends the wait.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_until(lock, cancel.StopToken(), real, [] { return false; });
  return !cancel.Cancelled();
}

// The callback thread starts within this initializer, so the mutex, queue and condition that
// callbackLoop uses must be declared before callbacks_.
SimCentral::SimCentral(const Clock& clock)
    : clock_(clock), callbacks_([this](std::stop_token stop) { callbackLoop(stop); }) {}

SimCentral::~SimCentral() {
  // Joined here, before any member the loop still uses is destroyed.
  callbacks_.request_stop();
  callbacks_.join();
}

// change runs with mu_ held, so it should only touch the knobs and not call other methods of this
// object.
void SimCentral::Set(const std::function<void(Knobs&)>& change) {
  std::lock_guard lock(mu_);
  change(knobs_);
}

std::vector<std::string> SimCentral::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<SimCentral::Written> SimCentral::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

// Matches a whole event or its first word: "connect" counts "connect AA:BB", and "write" doesn't
// count "write-failed".
size_t SimCentral::Count(std::string_view event) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(events_.begin(), events_.end(), [&](const auto& e) {
    return e == event ||
           (e.size() > event.size() && e.starts_with(event) && e[event.size()] == ' ');
  }));
}

::testing::AssertionResult SimCentral::WaitFor(
    const std::function<bool(const SimCentral&)>& pred) const {
  // pred is called without mu_ held, so it may use Count, Events and the other readers.
  return testutil::Eventually([&] { return pred(*this); }, "the radio's events");
}

// Returns false if no handler is set. Otherwise it returns only after the callback thread has
// dealt with the value.
bool SimCentral::Notify(std::string_view value) {
  {
    std::lock_guard lock(mu_);
    if (!notify_) return false;
  }
  const std::string bytes(value);
  // Read at the time it runs: a handler dropped by Disconnect never runs.
  onCallbackThread([this, bytes] {
    NotifyHandler handler;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock and called outside it, so the handler can itself call methods that
      // take mu_.
      handler = notify_;
    }
    if (handler) handler(bytes);
  });
  return true;
}

void SimCentral::record(std::string event) {
  std::lock_guard lock(mu_);
  events_.push_back(std::move(event));
  changed_.notify_all();
}

// Runs fn on the callback thread and waits until it has finished. A call from that thread runs fn
// directly, as waiting for itself would never end.
void SimCentral::onCallbackThread(std::function<void()> fn) {
  if (std::this_thread::get_id() == callbacks_.get_id()) return fn();
  bool done = false;
  std::unique_lock lock(mu_);
  // The task refers to the local variable done, which holds because this function doesn't return
  // before done is set.
  queue_.push_back([&, fn = std::move(fn)] {
    fn();
    std::lock_guard l(mu_);
    done = true;
    changed_.notify_all();
  });
  changed_.notify_all();
  changed_.wait(lock, [&] { return done; });
}

// The wait yields false only when a stop is requested and the queue is empty, so tasks already
// queued still run before the thread ends.
void SimCentral::callbackLoop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (changed_.wait(lock, stop, [&] { return !queue_.empty(); })) {
    auto fn = std::move(queue_.front());
    queue_.pop_front();
    // The task takes mu_ itself to report that it is done, so it can't run under the lock.
    lock.unlock();
    fn();
    lock.lock();
  }
}

base::Status SimCentral::Enable(const base::CancelToken& cancel) {
  record("enable");
  if (cancel.Cancelled()) return std::unexpected(*cancel.Cause());
  std::lock_guard lock(mu_);
  // With enableFailures at 2, calls one and two fail and the third succeeds. A cancelled call is
  // recorded as an event but not counted.
  if (++enables_ <= knobs_.enableFailures) return base::Fail("adapter not powered");
  return {};
}

// Delivers the adverts once, then stays in the scan until StopScan or cancellation. Being stopped
// is a success, being cancelled an error.
base::Status SimCentral::Scan(const base::CancelToken& cancel, ScanHandler onResult) {
  record("scan");
  std::vector<Advert> adverts;
  {
    std::lock_guard lock(mu_);
    // Numbers the scans so that 0 is the first to see the device. With absentScans at 2 the first
    // scan is -2 and the third is 0; with presentScans at 1, only that third one gets adverts. A
    // negative presentScans sets no end.
    const int scan = scans_++ - knobs_.absentScans;
    if (scan >= 0 && (knobs_.presentScans < 0 || scan < knobs_.presentScans))
      adverts = knobs_.adverts;
    // Cleared before delivery starts, so that a StopScan made from within onResult isn't lost.
    scanStopped_ = false;
  }
  // Delivery waits for the callback thread, so it has a thread of its own while Scan waits below.
  // The reference to onResult holds because the thread is joined before Scan returns.
  std::jthread deliver([this, adverts, &onResult] {
    onCallbackThread([&] {
      for (const auto& a : adverts) onResult(a.address, a.name);
    });
  });
  {
    std::unique_lock lock(mu_);
    changed_.wait(lock, cancel.StopToken(), [&] { return scanStopped_; });
  }
  // No advertisement reaches the handler once Scan has returned.
  deliver.join();
  if (cancel.Cancelled()) return std::unexpected(*cancel.Cause());
  return {};
}

void SimCentral::StopScan() {
  std::lock_guard lock(mu_);
  scanStopped_ = true;
  changed_.notify_all();
}

base::Result<Device> SimCentral::Connect(const base::CancelToken& cancel,
                                         const std::string& address) {
  record("connect " + address);
  if (cancel.Cancelled()) return std::unexpected(*cancel.Cause());
  std::lock_guard lock(mu_);
  // Counts like Enable: the first connectFailures attempts are refused and later ones succeed.
  if (++connects_ <= knobs_.connectFailures) return base::Fail("connection refused");
  return Device{address};
}

// The handler is cleared first, then an empty task is passed through the callback thread. Once
// that has run, no earlier notification can still be in progress. Called from a handler, the empty
// task runs in place and nothing waits.
void SimCentral::Disconnect(const Device&) {
  record("disconnect");
  {
    std::lock_guard lock(mu_);
    notify_ = nullptr;
  }
  // Waits out a handler still running.
  onCallbackThread([] {});
}

// Only kServiceUUID is ever found; other requested ids are passed over without an error.
base::Result<std::vector<Service>> SimCentral::DiscoverServices(
    const base::CancelToken&, const Device&, const std::vector<std::string>& uuids) {
  std::lock_guard lock(mu_);
  if (knobs_.discoverError) return base::Fail(*knobs_.discoverError);
  if (knobs_.serviceMissing) return std::vector<Service>{};
  std::vector<Service> found;
  for (const auto& u : uuids)
    if (u == kServiceUUID) found.push_back(Service{u, "service"});
  return found;
}

// The results come in the order of the knob's list, not in that of the request.
base::Result<std::vector<Characteristic>> SimCentral::DiscoverCharacteristics(
    const base::CancelToken&, const Device&, const Service&,
    const std::vector<std::string>& uuids) {
  std::lock_guard lock(mu_);
  std::vector<Characteristic> found;
  for (const auto& c : knobs_.characteristics)
    if (std::find(uuids.begin(), uuids.end(), c) != uuids.end())
      found.push_back(Characteristic{c, "char-" + c});
  return found;
}

base::Status SimCentral::EnableNotifications(const base::CancelToken&, const Device&,
                                             const Characteristic&, NotifyHandler onValue) {
  record("notify-on");
  std::lock_guard lock(mu_);
  if (knobs_.notifyError) return base::Fail(*knobs_.notifyError);
  notify_ = std::move(onValue);
  return {};
}

// The delay is slept without the lock, so the test can still read and change the radio meanwhile.
// Cancelling doesn't shorten it; the token is looked at afterwards.
base::Status SimCentral::Write(const base::CancelToken& cancel, const Characteristic&,
                               std::string_view value) {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    delay = knobs_.writeDelay;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  if (cancel.Cancelled()) return std::unexpected(*cancel.Cause());
  std::lock_guard lock(mu_);
  // The limit counts successes: 2 lets two writes through and 0 none. A failed write doesn't raise
  // the count, so writes go on failing until the knob is changed.
  if (knobs_.writeFailAfter >= 0 && succeededWrites_ >= knobs_.writeFailAfter) {
    events_.push_back("write-failed");
    changed_.notify_all();
    return base::Fail("write timed out");
  }
  ++succeededWrites_;
  events_.push_back("write");
  // Stamped with the injected clock, so on a manual clock the times are exactly those the test has
  // set.
  writes_.push_back(Written{clock_.Now(), std::string(value)});
  changed_.notify_all();
  return {};
}

void FakeStore::SetTasks(std::vector<domain::Task> tasks) {
  std::lock_guard lock(mu_);
  tasks_ = std::move(tasks);
}

void FakeStore::SetSnapshot(std::optional<domain::UsageSnapshot> s) {
  std::lock_guard lock(mu_);
  snapshot_ = std::move(s);
}

// Holds for both reads until it is replaced, and leaves the stored tasks and snapshot untouched.
void FakeStore::FailReads(std::string text) {
  std::lock_guard lock(mu_);
  failure_ = std::move(text);
}

base::Result<std::optional<domain::UsageSnapshot>> FakeStore::LatestUsageSnapshot() {
  std::lock_guard lock(mu_);
  if (!failure_.empty()) return base::Fail(failure_);
  return snapshot_;
}

base::Result<std::vector<domain::Task>> FakeStore::ListTasks() {
  std::lock_guard lock(mu_);
  if (!failure_.empty()) return base::Fail(failure_);
  return tasks_;
}

// Sets default answers, so a test needs Reply only for what it wants to differ. The handlers are
// registered before the server starts, and GET and POST share one, so an answer doesn't depend on
// the method.
FakeAPI::FakeAPI() {
  answers_["/api/requests"] = {200, "[]\n"};
  answers_["/api/usage/history"] = {200, "[]\n"};
  answers_["/api/voice/transcribe"] = {200, "{\"text\":\" make the build faster \"}\n"};
  answers_["/api/voice/task"] = {201, "{\"id\":1}\n"};
  answers_["/api/voice/open"] = {200, "{\"status\":\"ok\"}\n"};
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    FakeAPI::Answer a{404, "{\"error\":\"not found\"}"};
    // Left before the call is recorded, so the warm-up never shows up in Calls.
    if (req.path == "/.loopback-server-warm-up") return;
    {
      std::lock_guard lock(mu_);
      std::string path = req.path;
      if (!req.params.empty()) {
        path += '?';
        for (const auto& [k, v] : req.params) path += k + "=" + v;
      }
      Call call{req.method, path, req.get_header_value("Content-Type"), req.body, {}};
      for (const auto& [name, f] : req.files)
        call.parts.push_back(Part{name, f.filename, f.content_type, f.content});
      calls_.push_back(std::move(call));
      // Looked up by the bare path, whereas the call above is recorded with its query. An answer
      // for /api/usage/history thus also serves /api/usage/history?hours=5.
      if (auto it = answers_.find(req.path); it != answers_.end()) a = it->second;
    }
    res.status = a.status;
    res.set_content(a.body, "application/json");
  };
  server_.Server().Get(".*", handle);
  server_.Server().Post(".*", handle);
  if (!server_.Start()) throw std::runtime_error("fake API did not start");
}

void FakeAPI::Reply(const std::string& path, int status, std::string body) {
  std::lock_guard lock(mu_);
  answers_[path] = {status, std::move(body)};
}

std::vector<FakeAPI::Call> FakeAPI::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Accepts the path alone or followed by a query, but not a longer path that merely begins the same
// way.
std::vector<FakeAPI::Call> FakeAPI::CallsTo(std::string_view path) const {
  std::vector<Call> out;
  for (auto& c : Calls())
    if (c.path == path || c.path.starts_with(std::string(path) + "?")) out.push_back(c);
  return out;
}

::testing::AssertionResult FakeAPI::WaitCalls(std::string_view path, size_t n) const {
  return testutil::Eventually([&] { return CallsTo(path).size() >= n; },
                              fmt::format("{} calls of {}", n, path));
}

// Directories and environment are prepared before the bridge is built. PATH names only the world's
// Bin directory, so programs looked up there are those a test wrote with Program. The raw pointers
// to the store and radio are taken before ownership moves to the bridge, and are valid only as
// long as it keeps them.
BridgeWorld::BridgeWorld(const Clock& clock) {
  std::filesystem::create_directories(Tmp());
  std::filesystem::create_directories(Bin());
  std::filesystem::create_directories(SerialDir());
  tmpEnv_.emplace("TMPDIR", Tmp());
  pathEnv_.emplace("PATH", Bin());
  logPath_ = (dir_.path() / "quorlane.log").string();
  auto store = std::make_unique<FakeStore>();
  store_ = store.get();
  auto sim = std::make_unique<SimCentral>(clock);
  sim_ = sim.get();
  Options opts;
  opts.central = std::move(sim);
  opts.clock = &clock;
  opts.serialGlob = SerialDir() + "/ttyACM*";
  // Nothing answers there: the lookup falls through at once.
  opts.locationURL = "http://127.0.0.1:1/json";
  bridge_ = New(std::move(store), api_.Port(), log::New(logPath_, true), std::move(opts));
}

// The order matters: cancelling lets the bridge's thread finish, joining waits for it, and only
// then are recordings ended and the workers waited for.
BridgeWorld::~BridgeWorld() {
  Cancel();
  Join();
  // Recordings a test left running end with the world.
  abortRecording(B());
  B().workers.Wait();
}

// The script names its shell by absolute path, since PATH doesn't lead to the system's programs.
// It needs the execute permission to be run by name.
void BridgeWorld::Program(const std::string& name, std::string_view body) const {
  testutil::WriteFile(std::filesystem::path(Bin()) / name, "#!/bin/sh\n" + std::string(body),
                      std::filesystem::perms::owner_all);
}

// Start runs on a thread of its own until the root token is cancelled, so the test can go on
// meanwhile.
void BridgeWorld::StartBridge() {
  running_ = std::thread([this] { bridge_->Start(rootToken_); });
}

void BridgeWorld::Cancel() {
  (void)root_.Cancel(base::MakeError("context canceled", base::ErrorKind::Cancelled));
}

// May be called more than once, or without StartBridge, as only a joinable thread is waited for.
void BridgeWorld::Join() {
  if (running_.joinable()) running_.join();
}

std::vector<std::string> BridgeWorld::Log() const {
  return testutil::LogMessages(logPath_);
}

std::vector<std::string> BridgeWorld::LogStarting(std::string_view prefix) const {
  std::vector<std::string> out;
  for (auto& m : Log())
    if (m.starts_with(prefix)) out.push_back(m);
  return out;
}

::testing::AssertionResult BridgeWorld::WaitLog(std::string_view text) const {
  // Reads the log file anew on each try, so it also sees lines written after the wait began.
  return testutil::Eventually(
      [&] {
        for (const auto& m : Log())
          if (m.find(text) != std::string::npos) return true;
        return false;
      },
      fmt::format("a log line with {}", text));
}

// The prefix is compared with the file name alone, while the full paths are returned, in no
// particular order.
std::vector<std::string> BridgeWorld::TmpFiles(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(Tmp()))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path().string());
  return out;
}

}  // namespace quorlane::ble::fake
