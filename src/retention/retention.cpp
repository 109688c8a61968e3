#include "retention/retention.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/paths.hpp"
#include "base/text.hpp"

namespace quorlane::retention {

namespace {

base::Error cancelled() {
  return base::MakeError("context canceled", base::ErrorKind::Cancelled);
}

// The working folder, for making relative paths absolute.
std::optional<std::string> workingDir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return std::nullopt;
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

std::optional<std::string> absPath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return base::CleanPath(path);
  auto cwd = workingDir();
  if (!cwd) return std::nullopt;
  return base::JoinPath(*cwd, path);
}

// Both cleaned and absolute: whether p is root or lies below it.
bool atOrBelow(const std::string& root, const std::string& p) {
  if (p == root) return true;
  if (root == "/") return true;
  return p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/';
}

std::optional<std::string> realPath(const std::string& path, int& err) {
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) {
    err = errno;
    return std::nullopt;
  }
  std::string out(r);
  std::free(r);
  return out;
}

std::string baseName(const std::string& cleanAbs) {
  auto slash = cleanAbs.rfind('/');
  return slash == std::string::npos ? cleanAbs : cleanAbs.substr(slash + 1);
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

}  // namespace

std::string CapturesRoot(const std::string& dataDir) {
  std::string joined = base::JoinPath(dataDir, "captures");
  return absPath(joined).value_or(base::CleanPath(joined));
}

std::optional<std::string> WithinRoot(const std::string& root, const std::string& path) {
  if (base::TrimSpace(path).empty()) return std::nullopt;
  auto abs = absPath(path);
  if (!abs) return std::nullopt;
  if (*abs == root || !atOrBelow(root, *abs)) return std::nullopt;
  return abs;
}

Pruner::Pruner(std::unique_ptr<Store> st, std::string dataDir, std::shared_ptr<log::Logger> logger)
    : st_(std::move(st)), dataDir_(std::move(dataDir)), logger_(std::move(logger)) {
  if (!logger_) logger_ = log::New("", false);
}

std::unique_ptr<Pruner> New(std::unique_ptr<Store> st, std::string dataDir,
                            std::shared_ptr<log::Logger> logger) {
  return std::make_unique<Pruner>(std::move(st), std::move(dataDir), std::move(logger));
}

int64_t Pruner::retentionDays() {
  auto value = st_->GetSetting(kRetentionDaysKey);
  if (!value) return DefaultRetentionDays;
  auto n = base::ParseInt64(base::TrimSpace(*value));
  if (!n) {
    logger_->Warnf("capture retention: {}={} is not an integer, using default {}",
                   kRetentionDaysKey, base::QuoteText(*value), DefaultRetentionDays);
    return DefaultRetentionDays;
  }
  return *n;
}

void Pruner::Start(std::stop_token stop) {
  auto interval = Interval.count() > 0 ? Interval : DefaultInterval;
  sweep(stop);
  std::mutex mu;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lock(mu);
      cv.wait_until(lock, stop, next, [] { return false; });
    }
    if (stop.stop_requested()) return;
    sweep(stop);
    // A sweep that outlasts the interval drops the ticks it missed.
    next += interval;
    auto now = std::chrono::steady_clock::now();
    if (next <= now) next = now + interval;
  }
}

void Pruner::sweep(std::stop_token stop) {
  auto res = SweepOnce(stop);
  if (!res.status && !res.status.error().Is(base::ErrorKind::Cancelled)) {
    logger_->Warnf("capture retention: sweep failed: {}", res.status.error().message);
  }
}

SweepResult Pruner::SweepOnce(std::stop_token stop) {
  SweepResult res;
  int64_t days = retentionDays();
  if (days <= 0) {
    logger_->Infof("capture retention: disabled ({}={}), keeping every capture video",
                   kRetentionDaysKey, days);
    return res;
  }

  auto captures = st_->ListCaptures(0);
  if (!captures) {
    res.status = base::Wrap("list captures", captures.error());
    return res;
  }

  std::string root = CapturesRoot(dataDir_);
  int rootErr = 0;
  std::optional<std::string> realRoot = realPath(root, rootErr);
  Moment cutoff = momentOf(now());
  cutoff.sec -= static_cast<__int128>(days) * 86400;

  int64_t bytesFreed = 0;
  int64_t rowsCleared = 0;
  for (const auto& c : *captures) {
    if (stop.stop_requested()) {
      res.status = base::Fail(cancelled());
      return res;
    }
    if (c.VideoPath.empty()) continue;

    auto created = base::ParseRFC3339(c.CreatedAt);
    if (!created) {
      logger_->Warnf("capture retention: capture {} has unparseable created_at {}, skipping: {}",
                     c.ID, base::QuoteText(c.CreatedAt),
                     fmt::format("parsing time {} as RFC 3339: malformed timestamp",
                                 base::QuoteText(c.CreatedAt)));
      continue;
    }
    if (!(Moment{created->seconds.time_since_epoch().count(), created->nanos} < cutoff)) continue;

    auto outside = [&] {
      logger_->Warnf(
          "capture retention: capture {} video_path {} is outside {}, refusing to delete", c.ID,
          base::QuoteText(c.VideoPath), root);
    };
    auto abs = WithinRoot(root, c.VideoPath);
    if (!abs) {
      outside();
      continue;
    }

    // The lexical test alone would follow a folder link out of captures/:
    // the folder's real location must lie inside the root's real location.
    // The last element is never resolved, so a link there is seen as a link.
    int dirErr = 0;
    auto realDir = realPath(base::DirName(*abs), dirErr);
    auto statFailed = [&](int err) {
      logger_->Warnf("capture retention: capture {}: stat {}: lstat {}: {}", c.ID, *abs, *abs,
                     base::ErrnoText(err));
    };
    if (!realDir && dirErr != ENOENT) {
      statFailed(dirErr);
      continue;
    }
    // No folder, no file: nothing to delete, but the row is still cleared.
    if (realDir) {
      if (!realRoot || !atOrBelow(*realRoot, *realDir)) {
        outside();
        continue;
      }
      std::string target = base::JoinPath(*realDir, baseName(*abs));
      struct stat info {};
      if (::lstat(target.c_str(), &info) != 0) {
        if (int err = errno; err != ENOENT) {
          statFailed(err);
          continue;
        }
      } else if (!S_ISREG(info.st_mode)) {
        logger_->Warnf(
            "capture retention: capture {} video_path {} is not a regular file (mode {}), "
            "refusing to delete",
            c.ID, *abs, modeText(info.st_mode));
        continue;
      } else {
        if (::unlink(target.c_str()) != 0) {
          logger_->Warnf("capture retention: capture {}: remove {}: remove {}: {}", c.ID, *abs,
                         *abs, base::ErrnoText(errno));
          continue;
        }
        ++res.deleted;
        bytesFreed += static_cast<int64_t>(info.st_size);
      }
    }

    if (auto st = st_->SetCaptureVideoPath(c.ID, ""); !st) {
      logger_->Warnf("capture retention: capture {}: clear video_path: {}", c.ID,
                     st.error().message);
    } else {
      ++rowsCleared;
    }
  }

  if (res.deleted > 0 || rowsCleared > 0) {
    logger_->Infof(
        "capture retention: pruned {} video file(s) ({} bytes) across {} capture row(s) older "
        "than {} day(s); keyframes and transcripts kept",
        res.deleted, bytesFreed, rowsCleared, days);
  } else {
    logger_->Infof(
        "capture retention: nothing to prune (window {} day(s), {} capture row(s) scanned)", days,
        captures->size());
  }
  return res;
}

}  // namespace quorlane::retention
