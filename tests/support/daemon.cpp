/*
 * Starts a daemon binary as a child process on a port of its own and watches it from outside. The
 * port comes from claim files shared between test processes, and DaemonWorld builds an environment
 * around it that replaces the developer's home, buses and service addresses. DaemonProcess forks
 * with that environment, sends the output to files, and afterwards learns what it knows from
 * waitpid, /proc and the log file. The exit status can be collected just once, so it is kept in
 * status_, which the waiting, logging and destruction code all consult.
 */
#include "support/daemon.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorlane::testutil {

using namespace std::chrono_literals;

namespace {

// Ports the kernel never hands out on its own: below the ephemeral range, so
// no outgoing connection of a parallel test can take one between the pick and
// the daemon's bind. The browser tests draw from the same range and claim the
// same way.
constexpr int kFirstPort = 20000;
constexpr int kLastPort = 32767;

// An empty TMPDIR counts as unset. Processes see each other's claims only when they agree on this
// folder.
fs::path ClaimDir() {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp && *tmp ? tmp : "/tmp") / "quorlane-test-ports";
}

// Guards ownClaims, which Claim extends and DropOwnClaims empties at exit.
std::mutex claimsMu;
std::vector<fs::path> ownClaims;

void DropOwnClaims() {
  std::lock_guard lock(claimsMu);
  for (const auto& p : ownClaims) {
    std::error_code ec;
    fs::remove(p, ec);
  }
  ownClaims.clear();
}

// A claim is a file named after the port holding the claimer's pid; one left
// by a process that is gone is taken over.
bool Claim(int port) {
  // The initializer runs once per process, so the exit handler is registered once, with the first
  // claim.
  static const fs::path dir = [] {
    std::error_code ec;
    fs::create_directories(ClaimDir(), ec);
    std::atexit(DropOwnClaims);
    return ClaimDir();
  }();
  const fs::path file = dir / std::to_string(port);
  // The first round may find a dead process's file and remove it; the second then tries to create
  // its own. If another process was quicker, the file exists again and its live holder ends the
  // attempt.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // O_EXCL makes creating the file the deciding step: of several processes trying at once, one
    // gets the descriptor and the others see EEXIST.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      const std::string pid = std::to_string(::getpid());
      const bool written = ::write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
      ::close(fd);
      if (!written) return false;
      std::lock_guard lock(claimsMu);
      ownClaims.push_back(file);
      return true;
    }
    if (errno != EEXIST) return false;
    std::string holder;
    if (std::ifstream in(file); !(in >> holder)) return false;  // being written
    const long pid = std::strtol(holder.c_str(), nullptr, 10);
    // Signal 0 only probes. Success or EPERM means the holder exists, and only ESRCH means it is
    // gone. This process's own pid is alive too, so a port it has claimed is not handed out to it
    // twice. Text that is not a number gives 0 and leaves the claim alone.
    if (pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) return false;
    std::error_code ec;
    fs::remove(file, ec);
  }
  return false;
}

// Catches listeners that know nothing of the claim files. The socket is closed again at once, so
// the answer holds for this moment only.
bool Bindable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// The claim outlives the return and lasts until the process exits, which keeps other claimers off
// the port before the daemon binds it. A port that is claimed but not bindable stays claimed as
// well, so later draws skip it.
int FreeLoopbackPort() {
  static std::mt19937 rng{std::random_device{}() ^ static_cast<unsigned>(::getpid())};
  static std::mutex rngMu;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    int port;
    {
      std::lock_guard lock(rngMu);
      port = std::uniform_int_distribution<int>(kFirstPort, kLastPort)(rng);
    }
    if (!Claim(port)) continue;
    if (Bindable(port)) return port;
  }
  throw std::runtime_error("no free loopback port below the ephemeral range");
}

// Port 1 on loopback: reserved, nothing of ours listens there.
std::string DeadURL(std::string_view path) {
  return "http://127.0.0.1:1" + std::string(path);
}

// Env points HOME and TMPDIR at these two folders, so they are made before any process can start
// with them.
DaemonWorld::DaemonWorld() : port_(FreeLoopbackPort()) {
  fs::create_directories(Home());
  fs::create_directories(Tmp());
}

// Without dataDir the world's own data folder is used. An empty string instead leaves
// QUORLANE_DATA_DIR out altogether, and DaemonProcess then looks for the log below HOME.
std::vector<std::string> DaemonWorld::Env(std::optional<std::string> dataDir,
                                          const std::vector<std::string>& extra) const {
  // Matched as prefixes: an entry ending in "=" drops one variable, one without it drops a whole
  // family, as "XDG_" does.
  static constexpr std::string_view kDropped[] = {"QUORLANE_",
                                                  "HOME=",
                                                  "TMPDIR=",
                                                  "DBUS_SESSION_BUS_ADDRESS=",
                                                  "DBUS_SYSTEM_BUS_ADDRESS=",
                                                  "CLAUDE_CODE_OAUTH_TOKEN=",
                                                  "CLAUDE_CONFIG_DIR=",
                                                  "XDG_",
                                                  "http_proxy=",
                                                  "https_proxy=",
                                                  "HTTP_PROXY=",
                                                  "HTTPS_PROXY=",
                                                  "ALL_PROXY=",
                                                  "all_proxy="};
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    bool dropped = false;
    for (auto prefix : kDropped) dropped = dropped || kv.starts_with(prefix);
    if (!dropped) out.emplace_back(kv);
  }
  const std::string deadBus = "unix:path=" + (Root() / "no-bus").string();
  for (std::string kv : {
           "HOME=" + Home(),
           "TMPDIR=" + Tmp(),
           "DBUS_SESSION_BUS_ADDRESS=" + deadBus,
           "DBUS_SYSTEM_BUS_ADDRESS=" + deadBus,
           "QUORLANE_PORT=" + std::to_string(port_),
           "QUORLANE_USAGE_URL=" + DeadURL("/api/oauth/usage"),
           "QUORLANE_OAUTH_TOKEN_URL=" + DeadURL("/v1/oauth/token"),
           "QUORLANE_LOCATION_URL=" + DeadURL("/json"),
       })
    out.push_back(std::move(kv));
  const std::string data = dataDir.value_or(Data());
  if (!data.empty()) out.push_back("QUORLANE_DATA_DIR=" + data);
  // getenv takes the first entry of a name, so an extra one replaces the
  // entries before it rather than following them.
  for (const std::string& kv : extra) {
    if (const size_t eq = kv.find('='); eq != std::string::npos) {
      // The name keeps its "=", so an extra "HOME=/x" replaces HOME but leaves "HOMEDIR=/y".
      // Extras are applied in order, so the later of two with the same name stays.
      const std::string_view name = std::string_view(kv).substr(0, eq + 1);
      std::erase_if(out, [&](const std::string& e) { return e.starts_with(name); });
    }
    out.push_back(kv);
  }
  return out;
}

namespace {
// The key comes without "=", and the check of the character after it keeps "HOME" from matching
// "HOMEDIR=/y". An absent name and an empty value both give an empty string.
std::string valueOf(const std::vector<std::string>& env, std::string_view key) {
  std::string found;
  for (const auto& kv : env)
    if (kv.starts_with(key) && kv.size() > key.size() && kv[key.size()] == '=')
      found = kv.substr(key.size() + 1);
  return found;
}
// Numbers the output files, so that daemons sharing one folder do not truncate each other's.
std::atomic<int> processCounter{0};
}  // namespace

DaemonProcess::DaemonProcess(const std::string& binary, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, const fs::path& outDir,
                             const std::function<void()>& childSetup) {
  const int n = ++processCounter;
  stdoutPath_ = (outDir / ("stdout." + std::to_string(n))).string();
  stderrPath_ = (outDir / ("stderr." + std::to_string(n))).string();
  const std::string data = valueOf(env, "QUORLANE_DATA_DIR");
  logPath_ = data.empty() ? valueOf(env, "HOME") + "/.quorlane/logs/quorlane.log"
                          : data + "/logs/quorlane.log";
  logStart_ = ReadFile(logPath_).size();  // earlier daemons' lines do not count

  // execve does not search PATH and runs after the chdir below, so a relative binary would be
  // looked up in outDir. The pointer arrays refer into argv and envCopy, which must not change
  // once they are filled, and execve needs the closing null in both.
  std::vector<std::string> argv = {binary};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envCopy = env;
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : envCopy) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // Built before the fork because another thread may hold the allocator's lock at that moment, and
  // the child would then hang on its first allocation.
  const std::string outDirText = outDir.string();
  pid_ = ::fork();
  if (pid_ == 0) {
    // Opened before the chdir, so a relative outDir still resolves from the test's folder.
    int out = ::open(stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Only 0, 1 and 2 reach the program, so any other descriptor it has is its own.
    ::close_range(3, ~0u, 0);
    // Never inside the source tree, which is a git checkout: whatever the
    // daemon or a fake it starts does in its working folder stays in the
    // test's own folder.
    if (::chdir(outDirText.c_str()) != 0) ::_exit(126);
    // Runs after the descriptors are closed, so one it opens without close-on-exec does reach the
    // program. It is bound by the same limits as other code between fork and exec. Exit codes 126
    // and 127 stand for a failed chdir and a failed exec.
    if (childSetup) childSetup();
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
}

DaemonProcess::~DaemonProcess() {
  // Once the status is collected, the kernel may give the pid to another process, so a reaped
  // child must not be signalled. A failed fork leaves -1, which kill would take as every process
  // it may signal.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Gives the exit code, -1 when a signal ended the process, or -2 after 60 seconds. In the last
// case the destructor collects the child if it is not yet reaped here.
int DaemonProcess::Wait() {
  if (Eventually([&] { return Exited(); }, 60s, "the process to end")) return *status_;
  ::kill(pid_, SIGKILL);
  (void)Exited();
  ADD_FAILURE() << "the process did not end";
  return -2;
}

bool DaemonProcess::Exited() {
  if (status_) return true;
  int st = 0;
  // WNOHANG gives 0 while the child runs. A second waitpid after the child was reaped would fail,
  // hence the early return on status_.
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return true;
}

std::string DaemonProcess::proc(std::string_view what) const {
  return "/proc/" + std::to_string(pid_) + "/" + std::string(what);
}

// True once some thread catches or blocks SIGTERM; before that the signal's default action would
// simply kill the daemon. A process that is gone has no task folder, and the answer is false.
bool DaemonProcess::HandlesTerm() {
  // SIGTERM is 15, so the mask is 0x4000; a line with 0000000000004002 matches, one with
  // 0000000000000002 does not.
  const uint64_t term = 1ull << (SIGTERM - 1);
  // Per thread: a thread in sigwait shows its awaited signals unblocked while
  // it waits, the others still hold them blocked.
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(proc("task"), ec)) {
    std::istringstream status(ReadFile(t.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if ((line.starts_with("SigBlk:") || line.starts_with("SigCgt:")) &&
          (std::stoull(line.substr(7), nullptr, 16) & term))
        return true;
    }
  }
  return false;
}

std::string DaemonProcess::Log() const {
  std::string text = ReadFile(logPath_);
  // A file now shorter than at the start was truncated or replaced, so all of it is new: with
  // logStart_ 500 and 120 bytes left, those 120 are returned.
  return text.size() >= logStart_ ? text.substr(logStart_) : text;
}

// Also waits for HandlesTerm, so after true a test can send SIGTERM and expect an orderly stop.
bool DaemonProcess::WaitForLog(std::string_view text) {
  // An ended process logs nothing more: the wait ends with it.
  const bool waited = Eventually(
      [&] { return Exited() || (HandlesTerm() && Log().find(text) != std::string::npos); }, 60s,
      "the log line");
  // Checked before waited, because an exit also ends the wait with true. A process that logged the
  // text but was already seen to have ended counts as a failure.
  if (status_) {
    ADD_FAILURE() << "the process ended with " << *status_ << ": " << Stderr();
    return false;
  }
  if (!waited) ADD_FAILURE() << "never logged " << text << "; log so far:\n" << Log();
  return waited;
}

std::map<int, std::string> DaemonProcess::inheritableNow() {
  std::map<int, std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc("fdinfo"), ec)) {
    int fd = std::stoi(e.path().filename());
    if (fd <= 2) continue;
    std::istringstream info(ReadFile(e.path()));
    for (std::string line; std::getline(info, line);) {
      if (!line.starts_with("flags:")) continue;
      // The kernel prints the flags in octal, close-on-exec included: 02000001 is skipped, while
      // 01 is reported as a write end.
      unsigned long flags = std::stoul(line.substr(6), nullptr, 8);
      if (flags & O_CLOEXEC) continue;
      const int mode = static_cast<int>(flags & O_ACCMODE);
      const char* end = mode == O_RDONLY   ? "read end"
                        : mode == O_WRONLY ? "write end"
                                           : "read-write";
      std::error_code linkEc;
      found[fd] = "fd " + std::to_string(fd) + ": " +
                  fs::read_symlink(proc("fd/" + std::to_string(fd)), linkEc).string() + ", " + end;
    }
  }
  return found;
}

// Only descriptors of the first look can be reported, since later looks just remove entries. An
// empty set returns at once; a descriptor that really stays costs the full five seconds.
std::vector<std::string> DaemonProcess::InheritableDescriptors() {
  std::map<int, std::string> kept = inheritableNow();
  // Kept means still there, the same, however often it is looked at again.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!kept.empty() && std::chrono::steady_clock::now() < deadline) {
    const std::map<int, std::string> again = inheritableNow();
    // The text holds the link target, so a number reused for another pipe or file counts as gone.
    std::erase_if(kept, [&](const auto& fd) {
      auto it = again.find(fd.first);
      return it == again.end() || it->second != fd.second;
    });
    if (!kept.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<std::string> out;
  for (auto& [fd, what] : kept) out.push_back(std::move(what));
  return out;
}

// The daemon must already handle SIGTERM, as after a successful WaitForLog; otherwise the signal
// kills it and Wait gives -1.
void ExpectCleanStop(DaemonProcess& q) {
  ASSERT_EQ(::kill(q.Pid(), SIGTERM), 0);
  EXPECT_EQ(q.Wait(), 0) << q.Stderr();
  // Read after Wait, because leak reports are written as the process exits. The text is searched
  // even when the exit code is 0, since an undefined behaviour report does not by default change
  // it.
  const std::string err = q.Stderr();
  for (const char* report : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                             "runtime error:", "WARNING: ThreadSanitizer"}) {
    EXPECT_EQ(err.find(report), std::string::npos) << err;
  }
}

}  // namespace quorlane::testutil
