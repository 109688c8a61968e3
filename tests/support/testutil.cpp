/*
 * Gives tests temporary folders, file and /proc readers, a polling wait, a lowered descriptor
 * limit and a wait clock moved by hand. ReadFile and the process queries rest on TryReadFile,
 * which turns a failed read into none; ReadProcStat parses what it returns, and GoneOrZombie polls
 * that answer through Eventually. ManualClock keeps its time and its sleepers' deadlines under one
 * mutex, and one condition variable announces both a move of time and a sleeper's coming or going.
 */
#include "support/testutil.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace quorlane::testutil {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp overwrites the X's in tmpl itself, so afterwards tmpl is the name of the folder it
  // made.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make read-only folders; let the clean-up through them.
  for (auto it = fs::recursive_directory_iterator(
           path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The walk enters a folder only on the next increment, so rights added here come in time for
    // it. Symlinks are passed over because fs::permissions follows them and could change a target
    // outside this folder.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ec);
}

std::optional<std::string> TryReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // A read can fail after the open: the /proc file of a process reaped in
  // between answers ESRCH, which the stream reports by throwing.
  try {
    return std::string(std::istreambuf_iterator<char>(in), {});
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

std::string ReadFile(const fs::path& path) {
  return TryReadFile(path).value_or("");
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::string> LogMessages(const fs::path& logFile) {
  std::vector<std::string> out;
  for (const std::string& line : ReadLines(logFile)) {
    // Cuts after the blank, keeping the bracket: "12:00 [INFO] up" gives "[INFO] up". A line
    // without " [" stays whole.
    size_t at = line.find(" [");
    out.push_back(at == std::string::npos ? line : line.substr(at + 1));
  }
  return out;
}

std::vector<std::string> SplitOn(const std::string& text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  // "a,,b," gives "a", "" and "b": after the last separator start equals the size, which ends the
  // loop without a trailing piece.
  while (start < text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void WriteFile(const fs::path& path, std::string_view text, std::optional<fs::perms> perms) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(text.data(), std::streamsize(text.size()));
  }
  // The inner block has closed the stream, so the text is written out before the mode changes.
  if (perms) fs::permissions(path, *perms);
}

int ThreadCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

std::optional<ProcStat> ReadProcStat(pid_t pid) {
  auto stat = TryReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  // pid (comm) state ppid pgrp ...; comm may hold blanks, so read after ')'.
  auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  // For "7 (a) b) S 1 7" the rest is " S 1 7": state S, parent 1, group 7.
  std::istringstream rest(stat->substr(close + 1));
  ProcStat s;
  rest >> s.state >> s.ppid >> s.pgid;
  return s;
}

std::vector<std::pair<pid_t, ProcStat>> AllProcesses() {
  std::vector<std::pair<pid_t, ProcStat>> all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    // A process that ends between the listing and this read gives none and is left out.
    if (auto s = ReadProcStat(pid)) all.emplace_back(pid, *s);
  }
  return all;
}

std::optional<char> ProcState(pid_t pid) {
  auto s = ReadProcStat(pid);
  if (!s) return std::nullopt;
  return s->state;
}

::testing::AssertionResult Eventually(const std::function<bool()>& pred,
                                      std::chrono::milliseconds timeout, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return ::testing::AssertionSuccess();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A last look: the wait may have been descheduled past the deadline.
  if (pred()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "gave up after " << std::chrono::duration<double>(timeout).count() << " s waiting for "
         << what;
}

::testing::AssertionResult Eventually(const std::function<bool()>& pred, std::string_view what) {
  return Eventually(pred, kPatience, what);
}

bool GoneOrZombie(pid_t pid) {
  return static_cast<bool>(Eventually(
      [&] {
        auto state = ProcState(pid);
        return !state || *state == 'Z';
      },
      "the process to end"));
}

std::pair<int, int> TwoFreeDescriptors() {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The first descriptor is still open here, so open, which takes the lowest free number, must
  // pick another.
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(a);
  ::close(b);
  return {a, b};
}

ScopedDescriptorLimit::ScopedDescriptorLimit(int limit) {
  if (limit <= 0) return;
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0) throw std::runtime_error("getrlimit failed");
  old_ = r.rlim_cur;
  // Only the soft limit moves; the untouched hard limit lets the destructor raise it again without
  // privileges.
  r.rlim_cur = rlim_t(limit);
  if (::setrlimit(RLIMIT_NOFILE, &r) != 0) throw std::runtime_error("setrlimit failed");
  lowered_ = true;
}

ScopedDescriptorLimit::~ScopedDescriptorLimit() {
  if (!lowered_) return;
  rlimit r{};
  ::getrlimit(RLIMIT_NOFILE, &r);
  r.rlim_cur = rlim_t(old_);
  ::setrlimit(RLIMIT_NOFILE, &r);
}

ManualClock::TimePoint ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::SleepUntil(TimePoint t, const base::CancelToken& cancel) const {
  std::unique_lock lock(mu_);
  // Keeping the iterator lets this sleeper erase exactly its own entry when others share the
  // deadline. The notify lets WaitSleepers count again.
  auto self = waiting_.insert(t);
  cv_.notify_all();
  const bool reached = cv_.wait(lock, cancel.StopToken(), [&] { return now_ >= t; });
  waiting_.erase(self);
  cv_.notify_all();
  // Cancellation wins even when the time has been reached too.
  return reached && !cancel.Cancelled();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += d;
  cv_.notify_all();
}

bool ManualClock::WaitSleepers(size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, kPatience, [&] {
    // A woken sleeper stays in the set until it has run. With deadlines 5 and 10 and time moved to
    // 5, the first entry is not past now, so this holds until that sleeper erases itself; then one
    // waits, at 10.
    return waiting_.size() >= n && (waiting_.empty() || *waiting_.begin() > now_);
  });
}

}  // namespace quorlane::testutil
