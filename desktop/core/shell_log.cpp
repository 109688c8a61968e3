#include "core/shell_log.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "base/paths.hpp"

namespace quorlane::desktop {

namespace {

constexpr std::string_view kLevelWords[] = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};

std::string cannotOpen(const std::string& path, int err) {
  return fmt::format("cannot open the log file {}: {}", path,
                     std::error_code(err, std::generic_category()).message());
}

int openAppend(const std::string& path, int extra = 0) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | extra, 0666);
}

uint64_t fileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
}

}  // namespace

// A file, or standard error when path is empty. Each line is one write of
// its own, so nothing waits in a buffer.
struct ShellLog::Output {
  std::mutex mu;
  std::string path;
  int fd = -1;
  bool owned = false;

  ~Output() {
    if (owned && fd >= 0) ::close(fd);
  }

  // Deletes the file and begins a new, empty one of the same name; the old
  // descriptor stays when the new file cannot be made.
  void beginAnew() {
    (void)::unlink(path.c_str());
    int next = openAppend(path, O_TRUNC);
    if (next < 0) return;
    ::close(fd);
    fd = next;
  }

  void write(std::string_view line) {
    std::lock_guard lock(mu);
    if (!path.empty()) {
      // Read each time: another copy of the shell may append to the same file.
      uint64_t size = fileSize(fd);
      if (size > 0 && size + line.size() > kLogFileLimit) beginAnew();
    }
    (void)base::WriteAll(fd, line);  // a log that cannot be written is not reported
  }

  void flush() {
    std::lock_guard lock(mu);
    if (!path.empty()) (void)::fdatasync(fd);
  }
};

ShellLogPaths LogPaths(const Getenv& env) {
  std::string home = env("HOME").value_or("/tmp");
  std::string state = env("XDG_STATE_HOME").value_or("");
  if (state.empty()) state = home + "/.local/state";
  ShellLogPaths p;
  p.PlatformFolder = state + "/com.quorlane.desktop";
  p.PlatformFile = p.PlatformFolder + "/Quorlane.log";
  p.DataFolder = home + "/.quorlane";
  p.DataFile = p.DataFolder + "/quorlane-desktop.log";
  return p;
}

std::string LogLine(Level level, std::string_view target, std::string_view message,
                    std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  {
    // glibc locks the zone itself, out of the race detector's sight.
    static std::mutex zone;
    std::lock_guard lock(zone);
    ::tzset();  // localtime_r alone keeps the zone it first saw
    ::localtime_r(&t, &tm);
  }
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     kLevelWords[int(level)], target, message);
}

bool LogEnabled(Level level, std::string_view target) {
  return level <= (target == kShellTarget ? Level::Debug : Level::Info);
}

base::Result<std::unique_ptr<ShellLog>> ShellLog::Open(const Getenv& env, int errFd) {
  ShellLogPaths paths = LogPaths(env);
  std::unique_ptr<ShellLog> log(new ShellLog());
  auto file = [&](const std::string& path, int fd) {
    auto o = std::make_unique<Output>();
    o->path = path;
    o->fd = fd;
    o->owned = true;
    return o;
  };

  std::error_code ec;
  std::filesystem::create_directories(paths.PlatformFolder, ec);
  if (ec)
    return base::Fail(
        fmt::format("cannot create the log folder {}: {}", paths.PlatformFolder, ec.message()));
  int platform = openAppend(paths.PlatformFile);
  if (platform < 0) return base::Fail(cannotOpen(paths.PlatformFile, errno));
  log->outputs_.push_back(file(paths.PlatformFile, platform));
  if (fileSize(platform) >= kLogFileLimit) log->outputs_.back()->beginAnew();

  auto err = std::make_unique<Output>();
  err->fd = errFd;
  log->outputs_.push_back(std::move(err));

  // The data-folder log is there only when it can be created and emptied.
  std::filesystem::create_directories(paths.DataFolder, ec);
  int probe = ::open(paths.DataFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (probe >= 0) {
    ::close(probe);
    int data = openAppend(paths.DataFile);
    if (data < 0) return base::Fail(cannotOpen(paths.DataFile, errno));
    log->outputs_.push_back(file(paths.DataFile, data));
  }
  return log;
}

ShellLog::~ShellLog() = default;

void ShellLog::Write(Level level, std::string_view target, std::string_view message) {
  if (!LogEnabled(level, target)) return;
  std::string line = LogLine(level, target, message, std::chrono::system_clock::now());
  for (auto& o : outputs_) o->write(line);
}

void ShellLog::Flush() {
  for (auto& o : outputs_) o->flush();
}

}  // namespace quorlane::desktop
