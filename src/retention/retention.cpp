#include "retention/retention.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/contain.hpp"
#include "base/every.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/time.hpp"

namespace quorlane::retention {

namespace {

base::Error cancelled() {
  return base::MakeError("context canceled", base::ErrorKind::Cancelled);
}

// A file mode as type letters and the nine permission letters: drwxr-xr-x,
// Lrwxrwxrwx, Dcrw-rw-rw-.
std::string modeText(mode_t m) {
  std::string out;
  if (S_ISDIR(m)) out += 'd';
  if (S_ISLNK(m)) out += 'L';
  if (S_ISBLK(m) || S_ISCHR(m)) out += 'D';
  if (S_ISFIFO(m)) out += 'p';
  if (S_ISSOCK(m)) out += 'S';
  if (m & S_ISUID) out += 'u';
  if (m & S_ISGID) out += 'g';
  if (S_ISCHR(m)) out += 'c';
  if (m & S_ISVTX) out += 't';
  if (!S_ISREG(m) && !S_ISDIR(m) && !S_ISLNK(m) && !S_ISBLK(m) && !S_ISCHR(m) && !S_ISFIFO(m) &&
      !S_ISSOCK(m)) {
    out += '?';
  }
  if (out.empty()) out += '-';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (m & (1 << (8 - i))) ? rwx[i] : '-';
  return out;
}

// (seconds, nanoseconds) since the epoch, compared as a pair; wide enough for
// any window of days without overflowing.
struct Moment {
  __int128 sec = 0;
  int32_t nanos = 0;
  bool operator<(const Moment& o) const { return sec < o.sec || (sec == o.sec && nanos < o.nanos); }
};

Moment momentOf(base::Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  __int128 sec = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    sec -= 1;
  }
  return Moment{sec, static_cast<int32_t>(rem)};
}

// The sweep's cut-off: now minus the window in days of 24 hours each.
Moment cutoffFor(base::Clock::time_point now, int64_t days) {
  Moment cutoff = momentOf(now);
  cutoff.sec -= static_cast<__int128>(days) * 86400;
  return cutoff;
}

// What one capture came to in a sweep.
enum class Outcome {
  Skipped,  // no video, not old enough, or an unreadable created_at
  Refused,  // outside the root, not a regular file, or its lookup or removal failed
  Deleted,  // its video file was removed
  Missing,  // its video file was already gone
};

struct CaptureOutcome {
  Outcome outcome = Outcome::Skipped;
  int64_t bytes = 0;     // the size of the deleted file
  bool cleared = false;  // the row's video path was cleared
};

// The file a capture's video path names.
struct Target {
  // The cleaned absolute path, as the messages show it.
  std::string abs;
  // The same file in its resolved folder; none when the folder is gone.
  std::optional<std::string> real;
};

// The work of one sweep on one capture at a time; everything it refuses is
// logged here and the sweep goes on with the next capture.
class CaptureSweep {
 public:
  CaptureSweep(Store& st, log::Logger& logger, std::string root, Moment cutoff)
      : st_(st), logger_(logger), root_(std::move(root)), cutoff_(cutoff) {}

  CaptureOutcome Prune(const domain::Capture& c) {
    if (c.VideoPath.empty() || !expired(c)) return {Outcome::Skipped};
    auto target = locate(c);
    if (!target) return {Outcome::Refused};
    CaptureOutcome out = removeVideo(c, *target);
    if (out.outcome != Outcome::Refused) out.cleared = clearVideoPath(c);
    return out;
  }

 private:
  // Created strictly before the cut-off; an unreadable created_at never is.
  bool expired(const domain::Capture& c) {
    auto created = base::ParseRFC3339(c.CreatedAt);
    if (!created) {
      logger_.Warnf("capture retention: capture {} has unparseable created_at {}, skipping: {}",
                    c.ID, base::QuoteText(c.CreatedAt),
                    fmt::format("parsing time {} as RFC 3339: malformed timestamp",
                                base::QuoteText(c.CreatedAt)));
      return false;
    }
    return Moment{created->seconds.time_since_epoch().count(), created->nanos} < cutoff_;
  }

  // The file behind the video path when it lies inside the root, its
  // folder's links resolved; none when it lies outside or its folder cannot
  // be looked up.
  std::optional<Target> locate(const domain::Capture& c) {
    auto where = base::Contain(root_, c.VideoPath);
    switch (where.verdict) {
      case base::Containment::Outside:
        refuseOutside(c);
        return std::nullopt;
      case base::Containment::LookupFailed:
        statFailed(c, where.Abs, where.Err);
        return std::nullopt;
      case base::Containment::Inside:
        break;
    }
    // No folder means no file: nothing to delete, but the row is still
    // cleared.
    return Target{where.Abs, where.Real};
  }

  // Deletes the target when it is a regular file.
  CaptureOutcome removeVideo(const domain::Capture& c, const Target& t) {
    if (!t.real) return {Outcome::Missing};
    struct stat info {};
    if (::lstat(t.real->c_str(), &info) != 0) {
      int err = errno;
      if (err == ENOENT) return {Outcome::Missing};
      statFailed(c, t.abs, err);
      return {Outcome::Refused};
    }
    if (!S_ISREG(info.st_mode)) {
      logger_.Warnf(
          "capture retention: capture {} video_path {} is not a regular file (mode {}), "
          "refusing to delete",
          c.ID, t.abs, modeText(info.st_mode));
      return {Outcome::Refused};
    }
    if (::unlink(t.real->c_str()) != 0) {
      int err = errno;
      logger_.Warnf("capture retention: capture {}: remove {}: remove {}: {}", c.ID, t.abs, t.abs,
                    base::ErrnoText(err));
      return {Outcome::Refused};
    }
    return {Outcome::Deleted, static_cast<int64_t>(info.st_size)};
  }

  bool clearVideoPath(const domain::Capture& c) {
    auto st = st_.SetCaptureVideoPath(c.ID, "");
    if (!st) {
      logger_.Warnf("capture retention: capture {}: clear video_path: {}", c.ID,
                    st.error().message);
      return false;
    }
    return true;
  }

  void refuseOutside(const domain::Capture& c) {
    logger_.Warnf("capture retention: capture {} video_path {} is outside {}, refusing to delete",
                  c.ID, base::QuoteText(c.VideoPath), root_);
  }

  void statFailed(const domain::Capture& c, const std::string& abs, int err) {
    logger_.Warnf("capture retention: capture {}: stat {}: lstat {}: {}", c.ID, abs, abs,
                  base::ErrnoText(err));
  }

  Store& st_;
  log::Logger& logger_;
  std::string root_;
  Moment cutoff_;
};

// The sweep's totals, for its closing line.
struct Tally {
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t rows = 0;

  void Add(const CaptureOutcome& o) {
    if (o.outcome == Outcome::Deleted) {
      ++files;
      bytes += o.bytes;
    }
    if (o.cleared) ++rows;
  }
};

void logSummary(log::Logger& logger, const Tally& t, int64_t days, size_t scanned) {
  if (t.files > 0 || t.rows > 0) {
    logger.Infof(
        "capture retention: pruned {} video file(s) ({} bytes) across {} capture row(s) older "
        "than {} day(s); keyframes and transcripts kept",
        t.files, t.bytes, t.rows, days);
    return;
  }
  logger.Infof("capture retention: nothing to prune (window {} day(s), {} capture row(s) scanned)",
               days, scanned);
}

}  // namespace

std::string CapturesRoot(const std::string& dataDir) {
  return base::RootIn(dataDir, "captures");
}

Pruner::Pruner(std::unique_ptr<Store> st, std::string dataDir, std::shared_ptr<log::Logger> logger,
               const base::WallClock& clock)
    : st_(std::move(st)), dataDir_(std::move(dataDir)), logger_(std::move(logger)), clock_(&clock) {
  if (!logger_) logger_ = log::New("", false);
}

std::unique_ptr<Pruner> New(std::unique_ptr<Store> st, std::string dataDir,
                            std::shared_ptr<log::Logger> logger, const base::WallClock& clock) {
  return std::make_unique<Pruner>(std::move(st), std::move(dataDir), std::move(logger), clock);
}

int64_t Pruner::retentionDays() {
  auto value = st_->GetSetting(std::string(kRetentionDaysKey));
  if (!value) return kDefaultRetentionDays;
  auto n = base::ParseInt64(base::TrimSpace(*value));
  if (!n) {
    logger_->Warnf("capture retention: {}={} is not an integer, using default {}",
                   kRetentionDaysKey, base::QuoteText(*value), kDefaultRetentionDays);
    return kDefaultRetentionDays;
  }
  return *n;
}

void Pruner::Start(std::stop_token stop) {
  auto interval = Interval.count() > 0 ? Interval : kDefaultInterval;
  base::RunEvery(stop, interval, [&] { sweep(stop); });
}

void Pruner::sweep(std::stop_token stop) {
  auto res = SweepOnce(stop);
  if (!res.status && !res.status.error().Is(base::ErrorKind::Cancelled)) {
    logger_->Warnf("capture retention: sweep failed: {}", res.status.error().message);
  }
}

SweepResult Pruner::SweepOnce(std::stop_token stop) {
  int64_t days = retentionDays();
  if (days <= 0) {
    logger_->Infof("capture retention: disabled ({}={}), keeping every capture video",
                   kRetentionDaysKey, days);
    return {};
  }
  auto captures = st_->ListCaptures(0);
  if (!captures) return {0, base::Wrap("list captures", captures.error())};

  CaptureSweep pass(*st_, *logger_, CapturesRoot(dataDir_), cutoffFor(clock_->Now(), days));
  Tally tally;
  for (const auto& c : *captures) {
    if (stop.stop_requested()) return {tally.files, base::Fail(cancelled())};
    tally.Add(pass.Prune(c));
  }
  logSummary(*logger_, tally, days, captures->size());
  return {tally.files, {}};
}

}  // namespace quorlane::retention
