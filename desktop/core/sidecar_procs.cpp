/*
 * Answers the supervisor's questions about processes from procfs and starts the daemon child. A
 * port is traced to its processes in two steps: the socket tables give the inodes of listening
 * sockets, then the fd links of each process show who holds one. The lock file is only a hint, so
 * the pid in it counts only after the process itself has been checked. Processes can vanish
 * between two reads, so failed reads become "none", "unknown" or a skipped entry. The search for
 * the daemon's executable goes through the System interface too, so it also runs over a fake.
 */
#include "core/sidecar_procs.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <functional>
#include <set>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "core/sidecar_env.hpp"

namespace quorlane::desktop {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> readLink(const std::string& path) {
  std::error_code ec;
  fs::path target = fs::read_symlink(path, ec);
  if (ec) return std::nullopt;
  return target.string();
}

// Calls fn with each entry of dir until it returns false. Processes come and
// go while we look: an entry or folder that vanishes is no error.
void forEachEntry(const fs::path& dir, const std::function<bool(const fs::path&)>& fn) {
  std::error_code ec;
  // A failed open or step sets ec and ends the loop, so an unreadable folder looks like an empty
  // one.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (!fn(it->path())) return;
}

// Runs of blanks count as one separator and yield no empty fields. The views point into line,
// whose text must outlive them.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The inodes of sockets listening on port in one /proc/net/tcp{,6} table:
// "sl local_address rem_address st ... uid timeout inode", the local address
// as hex "ADDR:PORT" and state 0A for LISTEN.
void listeningInodes(std::string_view table, uint16_t port, std::set<std::string>& inodes) {
  // Four upper-case digits as in the table: 9112 becomes ":2398" and 80 becomes ":0050". The colon
  // makes the match cover the whole port.
  const std::string wantPort = fmt::format(":{:04X}", port);
  size_t start = 0;
  bool header = true;
  while (start < table.size()) {
    size_t nl = table.find('\n', start);
    std::string_view line =
        table.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? table.size() : nl + 1;
    // The first line holds the column titles.
    if (std::exchange(header, false)) continue;
    auto f = fields(line);
    // Counting from 0, field 1 is the local address, 3 the state and 9 the inode; a shorter line
    // is skipped before any of them is read.
    if (f.size() < 10 || f[3] != "0A" || !f[1].ends_with(wantPort) || f[9] == "0") continue;
    inodes.emplace(f[9]);
  }
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The effective uid on the "Uid:" line of /proc/<pid>/status (real,
// effective, saved, filesystem): the owner of /proc/<pid>, but also right
// for a process that made itself undumpable, whose folder root owns.
std::optional<uid_t> effectiveUid(std::string_view status) {
  // The newline ties the match to the start of a line; the 5 added below skips "\nUid:".
  size_t at = status.find("\nUid:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = status.substr(at + 5);
  auto f = fields(rest.substr(0, rest.find('\n')));
  // For "1000 0 0 0" f[1] is 0: the real uid comes first, the effective one second.
  if (f.size() < 2) return std::nullopt;
  auto v = base::ParseInt64(f[1]);
  if (!v || *v < 0) return std::nullopt;
  return uid_t(*v);
}

// A daemon child this shell started.
class DaemonChild final : public ChildHandle {
 public:
  explicit DaemonChild(base::Child c) : child_(std::move(c)) {}
  uint32_t Pid() const override { return uint32_t(child_.Pid()); }
  base::Status Signal(int sig) override { return child_.Signal(sig); }
  base::Status Wait() override {
    TRY(child_.Wait());
    return {};
  }
  base::Result<std::optional<std::string>> TryWait() override { return child_.TryWait(); }

 private:
  base::Child child_;
};

// System over the procfs tree at root_. Reads go through root_, but signals go to the real kernel,
// whatever tree was given.
class ProcSystem final : public System {
 public:
  ProcSystem(std::string root, uint32_t self, uid_t uid)
      : root_(std::move(root)), self_(self), uid_(uid) {}

  std::vector<uint32_t> PidsOnPort(uint16_t port) override {
    std::set<std::string> inodes;
    // A table that cannot be read is passed over, so a system without IPv6 still reports its IPv4
    // sockets.
    for (const char* table : {"/net/tcp", "/net/tcp6"})
      if (auto text = base::ReadWholeFile(root_ + table)) listeningInodes(*text, port, inodes);
    // Without a listener there is nothing to look for, which saves the walk over all processes.
    if (inodes.empty()) return {};
    std::string pids;
    forEachEntry(root_, [&](const fs::path& proc) {
      const std::string name = proc.filename().string();
      // Only folders named by digits alone are processes; procfs holds other entries beside them.
      if (name.empty() ||
          !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
      bool holds = false;
      forEachEntry(proc / "fd", [&](const fs::path& fd) {
        auto target = readLink(fd.string());
        // A socket's link reads "socket:[12345]". The opening part is 8 characters and the bracket
        // 1, so from these 14 characters substr takes 5, "12345".
        holds = target && target->starts_with("socket:[") && target->ends_with("]") &&
                inodes.contains(target->substr(8, target->size() - 9));
        // One matching descriptor is enough, so the walk over this process stops there.
        return !holds;
      });
      if (holds) pids += name + "\n";
      return true;
    });
    // ParsePids does the sorting and removes this process, so the names can be gathered in folder
    // order.
    return ParsePids(pids, self_);
  }

  std::optional<uint32_t> LockfilePid(const std::string& dataDir) override {
    auto text = base::ReadWholeFile(dataDir + "/daemon.lock");
    if (!text || !base::IsValidUTF8(*text)) return std::nullopt;
    std::string_view trimmed = base::TrimSpace(*text);
    // The file must hold a single line. ParsePids would skip a bad second line and still accept
    // the first.
    if (trimmed.find('\n') != std::string_view::npos) return std::nullopt;
    auto pids = ParsePids(trimmed, self_);
    // Empty when the text is no number, or names 0, 1 or this process.
    if (pids.size() != 1) return std::nullopt;
    const uint32_t pid = pids[0];
    const std::string dir = fmt::format("{}/{}", root_, pid);

    auto status = base::ReadWholeFile(dir + "/status");
    // An owner that could not be read is an empty optional, which differs from every uid, so it is
    // refused as well. A pid may have been reused since the file was written, hence this and the
    // command line checks.
    if (!status || effectiveUid(*status) != uid_) return std::nullopt;
    auto cmdline = base::ReadWholeFile(dir + "/cmdline");
    if (!cmdline) return std::nullopt;
    std::vector<std::string_view> argv;
    // Each argument ends in a NUL: "quorlane\0serve\0" gives two entries, and the last NUL leaves
    // rest empty, which ends the loop. The views point into cmdline.
    for (std::string_view rest = *cmdline; !rest.empty();) {
      size_t nul = rest.find('\0');
      argv.push_back(rest.substr(0, nul));
      rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    if (argv.size() < 2 || argv[1] != "serve") return std::nullopt;
    // A prefix test, so the long name in kSidecarTarget passes as well as plain "quorlane".
    auto named = [](std::string_view path) { return baseName(path).starts_with("quorlane"); };
    if (named(argv[0])) return pid;
    // argv[0] is whatever the starter passed, so the executable's link gets a say when that name
    // does not fit.
    if (auto exe = readLink(dir + "/exe"); exe && named(*exe)) return pid;
    return std::nullopt;
  }

  std::string Describe(uint32_t pid) override {
    auto comm = base::ReadWholeFile(fmt::format("{}/{}/comm", root_, pid));
    std::string_view name = comm ? base::TrimSpace(*comm) : std::string_view();
    return name.empty() ? "unknown" : std::string(name);
  }

  void SignalPid(uint32_t pid, int sig) override {
    // kill with 0, -1 or a negative pid would reach whole groups.
    if (!signallable(pid)) return;
    (void)::kill(pid_t(pid), sig);
  }

  bool PidAlive(uint32_t pid) override {
    if (!signallable(pid)) return false;
    // Signal 0 delivers nothing and only checks the pid. EPERM means the process exists but
    // belongs to someone else.
    if (::kill(pid_t(pid), 0) != 0 && errno != EPERM) return false;
    // A zombie is gone for us; it only waits for its parent (maybe us).
    auto stat = base::ReadWholeFile(fmt::format("{}/{}/stat", root_, pid));
    // The kernel has just confirmed the pid, so an unreadable stat counts as alive.
    if (!stat) return true;
    // The name in parentheses may itself contain ")" or blanks, so the last ")" is the one that
    // closes it. In "812 (a) b) Z 1" the state Z stands two characters after it.
    size_t paren = stat->rfind(')');
    return paren == std::string::npos || paren + 2 >= stat->size() || (*stat)[paren + 2] != 'Z';
  }

  bool Exists(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }

  bool IsExecutableFile(const std::string& path) override {
    struct stat st {};
    // Folders can carry the execute bit too, so the file type is checked as well.
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
  }

  std::vector<std::string> Environment() override { return base::CurrentEnvironment(); }

  base::Result<std::unique_ptr<ChildHandle>> Spawn(const base::Command& cmd, int out) override {
    base::Child child = TRY(base::Child::Spawn(cmd, out));
    return std::unique_ptr<ChildHandle>(std::make_unique<DaemonChild>(std::move(child)));
  }

 private:
  // The upper bound matters because pid_t is signed: ParsePids lets 4294967295 through, and the
  // cast would make it -1. Leaving out self_ keeps the shell from signalling itself.
  bool signallable(uint32_t pid) const { return pid > 1 && pid <= INT_MAX && pid != self_; }

  std::string root_;
  uint32_t self_;
  uid_t uid_;
};

}  // namespace

std::unique_ptr<System> LinuxSystem() {
  // The effective uid, to match the one effectiveUid reads from the status file.
  return LinuxSystemAt("/proc", uint32_t(::getpid()), ::geteuid());
}

std::unique_ptr<System> LinuxSystemAt(std::string procRoot, uint32_t selfPid, uid_t selfUid) {
  return std::make_unique<ProcSystem>(std::move(procRoot), selfPid, selfUid);
}

std::optional<std::string> WhichOnPath(const std::string& name, const std::string& searchPath,
                                       System& sys) {
  // Without this an empty search path would be taken as one empty entry and look in the working
  // folder.
  if (searchPath.empty()) return std::nullopt;
  size_t start = 0;
  for (;;) {
    size_t colon = searchPath.find(':', start);
    std::string dir = searchPath.substr(start, colon == std::string::npos ? colon : colon - start);
    // For "/a::/b" and the name "q" the candidates are "/a/q", "./q" and "/b/q", in that order.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (sys.IsExecutableFile(candidate)) return candidate;
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

// The first hit wins, so the order of the steps is the order of preference. Candidates in
// resourceDir and the build tree need only exist; the executable test applies to the search path
// alone.
std::optional<std::string> FindSidecarBinary(const std::string& resourceDir,
                                             const std::string& buildTreeDaemon,
                                             const std::string& searchPath, System& sys, Log& log) {
  log.Info(fmt::format("[sidecar] searching for binary (target={})", kSidecarTarget));
  if (!resourceDir.empty()) {
    log.Info("[sidecar] resource_dir=" + resourceDir);
    const fs::path dir(resourceDir);
    for (const fs::path& candidate :
         {dir / "binaries" / kSidecarTarget, dir / kSidecarTarget, dir / "quorlane"}) {
      const bool exists = sys.Exists(candidate.string());
      log.Info(fmt::format("[sidecar]   candidate {} exists={}", candidate.string(), exists));
      if (exists) return candidate.string();
    }
  } else {
    log.Warn("[sidecar] could not resolve resource_dir");
  }
  if (!buildTreeDaemon.empty()) {
    const bool exists = sys.Exists(buildTreeDaemon);
    log.Info(fmt::format("[sidecar]   dev fallback {} exists={}", buildTreeDaemon, exists));
    if (exists) return buildTreeDaemon;
  }
  if (auto found = WhichOnPath("quorlane", searchPath, sys)) {
    log.Info("[sidecar]   which fallback: " + *found);
    return found;
  }
  return std::nullopt;
}

}  // namespace quorlane::desktop
