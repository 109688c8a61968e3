#pragma once

// Capture-video retention: deletes the video files of captures older than the
// configured window and clears their video path; rows, keyframes, transcripts
// and notes stay.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/contain.hpp"
#include "base/error.hpp"
#include "domain/domain.hpp"
#include "log/log.hpp"

namespace quorlane::retention {

inline constexpr int64_t kDefaultRetentionDays = 30;
inline constexpr std::chrono::nanoseconds kDefaultInterval = std::chrono::hours{24};
// The setting that holds the window in whole days.
inline constexpr std::string_view kRetentionDaysKey = "capture_retention_days";

// What the pruner needs of the store. GetSetting folds a read failure into
// "not found"; ListCaptures(0) lists every task's captures, newest first.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::optional<std::string> GetSetting(const std::string& key) = 0;
  virtual base::Result<std::vector<domain::Capture>> ListCaptures(int64_t taskID) = 0;
  virtual base::Status SetCaptureVideoPath(int64_t id, const std::string& videoPath) = 0;
};

// Lends any object with those three operations (store::Store among them) to
// the pruner; the object must outlive the adapter.
template <class S>
class StoreOf final : public Store {
 public:
  explicit StoreOf(S& s) : s_(s) {}
  std::optional<std::string> GetSetting(const std::string& key) override {
    return s_.GetSetting(key);
  }
  base::Result<std::vector<domain::Capture>> ListCaptures(int64_t taskID) override {
    return s_.ListCaptures(taskID);
  }
  base::Status SetCaptureVideoPath(int64_t id, const std::string& videoPath) override {
    return s_.SetCaptureVideoPath(id, videoPath);
  }

 private:
  S& s_;
};

template <class S>
std::unique_ptr<Store> Adapt(S& s) {
  return std::make_unique<StoreOf<S>>(s);
}

// The outcome of one sweep: files deleted so far, and why it stopped early
// (a failed listing, or the cancellation).
struct SweepResult {
  int64_t deleted = 0;
  base::Status status;
};

class Pruner {
 public:
  // Without a logger the pruner logs to standard error only. The clock tells
  // the age of a capture and must outlive the pruner.
  Pruner(std::unique_ptr<Store> st, std::string dataDir, std::shared_ptr<log::Logger> logger,
         const base::WallClock& clock = base::SystemClock());

  // Sweeps at once, then every Interval (24 h when not positive) until stop
  // is requested; a failed sweep is logged and the next tick tries again.
  // Meant for a thread of its own; one Start per pruner.
  void Start(std::stop_token stop);

  // One sweep: deletes the videos older than the window and clears their
  // rows, logging each capture it refuses. The status fails only for a
  // failed listing ("list captures: <cause>", keeping the cause's kind) or a
  // stop requested before the next capture (ErrorKind::Cancelled); deleted
  // counts the files removed until then.
  SweepResult SweepOnce(std::stop_token stop = {});

  std::chrono::nanoseconds Interval = kDefaultInterval;

 private:
  void sweep(std::stop_token stop);
  int64_t retentionDays();

  std::unique_ptr<Store> st_;
  std::string dataDir_;
  std::shared_ptr<log::Logger> logger_;
  const base::WallClock* clock_;
};

std::unique_ptr<Pruner> New(std::unique_ptr<Store> st, std::string dataDir,
                            std::shared_ptr<log::Logger> logger,
                            const base::WallClock& clock = base::SystemClock());

// The absolute captures folder of a data folder; the cleaned joined path when
// the working folder cannot be read.
std::string CapturesRoot(const std::string& dataDir);

// The lexical inside-the-root test; the sweep also resolves the folder's
// links (base::Contain) before it deletes.
using base::WithinRoot;

}  // namespace quorlane::retention
