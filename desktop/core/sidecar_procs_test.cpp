/*
 * Exercises the search for daemon processes and for the daemon's executable in three settings. A
 * made-up procfs tree feeds LinuxSystemAt, so lock files, socket tables and command lines can take
 * shapes a real machine would not offer on demand. Real sockets, a real child and real signals go
 * through the live /proc. An in-memory System answers which paths exist, so the search order and
 * its log lines can be compared word for word. Tests build their own fixtures; within one, a
 * made-up process has to exist before it gets sockets.
 */
#include "core/sidecar_procs.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "base/fd.hpp"
#include "core/recording_log.hpp"
#include "support/testutil.hpp"

namespace quorlane::desktop {
namespace {

using namespace std::chrono_literals;
using testutil::TempDir;
using testutil::WriteFile;
namespace fs = std::filesystem;

// Uid and pid that the made-up system takes for its own, fixed so that results do not hang on who
// runs the tests.
constexpr uid_t kUs = 1000;
constexpr uint32_t kSelf = 77;

using testing::RecordingLog;

// A procfs of our own making: /proc/<pid>/{status,cmdline,comm,exe,fd/...}.
struct FakeProc {
  TempDir root{"quorlane-proc"};

  // Writes one process's procfs entries. The uid goes into the last three Uid columns while the
  // first, the real one, stays kUs: 1234 gives 1000 1234 1234 1234, and a reader of the first
  // column would take that process for ours. Without exe no link is made, which leaves only names
  // taken from argv[0].
  void Process(uint32_t pid, std::vector<std::string> argv, uid_t uid = kUs, std::string exe = "") {
    const fs::path dir = root.path() / std::to_string(pid);
    std::string cmdline;
    // A NUL byte ends every argument, the last one too, as in the kernel's own cmdline.
    for (const auto& a : argv) cmdline += a + '\0';
    WriteFile(dir / "cmdline", cmdline);
    // Started by us, running as uid: the effective one counts.
    WriteFile(dir / "status",
              fmt::format("Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\nUid:\t{}\t{}\t{}\t{}\n",
                          kUs, uid, uid, uid));
    WriteFile(dir / "comm", argv.empty() ? "" : fs::path(argv[0]).filename().string() + "\n");
    // The target need not exist, since the link is made from its text alone.
    if (!exe.empty()) fs::create_symlink(exe, dir / "exe");
    fs::create_directories(dir / "fd");
  }
  // Adds an open socket as a link reading socket:[111] for inode 111, the number that ties it to a
  // row of net/tcp or net/tcp6. Call Process for the pid first: it makes the fd folder, and
  // create_symlink throws without it.
  void Socket(uint32_t pid, int fd, std::string inode) {
    fs::create_symlink("socket:[" + inode + "]",
                       root.path() / std::to_string(pid) / "fd" / std::to_string(fd));
  }
  std::unique_ptr<System> Sys() { return LinuxSystemAt(root.path().string(), kSelf, kUs); }
};

// ReclaimSidecarSlot sends signals to the pid found here, so a lock file left behind must not lead
// to a process that merely reused the number. The refused rows cover the program's name, the serve
// argument, the owner, a missing process and the file's text.
TEST(SidecarProcsTest, LockHolderMustBeThisFoldersDaemon) {
  struct Case {
    std::string name;
    std::string lock;  // the lock file's text; empty for no file
    std::vector<std::string> argv;
    uid_t uid;
    std::string exe;
    std::optional<uint32_t> want;
  };
  // This file name carries a target suffix, so a match on exactly quorlane would miss it.
  const std::string bundle = "/opt/Quorlane/quorlane-x86_64-unknown-linux-gnu";
  // Blanks around the number are accepted, as in "  4242\n", but "4242\n4242" is refused because
  // more follows the first number. In rows with an empty exe, argv[0] has to identify the program.
  const Case cases[] = {
      {"daemon from the bundle", "  4242\n", {bundle, "serve"}, kUs, "", 4242},
      {"daemon with options", "4242", {"/usr/local/bin/quorlane", "serve", "--x"}, kUs, "", 4242},
      {"argv[0] renamed, the executable counts",
       "4242",
       {"daemon", "serve"},
       kUs,
       "/srv/build/quorlane",
       4242},
      {"editor on quorlane-serve.md",
       "4242",
       {"vim", "quorlane-serve.md"},
       kUs,
       "/usr/bin/vim",
       std::nullopt},
      {"another program with serve",
       "4242",
       {"/usr/bin/python3", "serve"},
       kUs,
       "/usr/bin/python3",
       std::nullopt},
      {"the daemon but not serving",
       "4242",
       {"/usr/local/bin/quorlane", "status"},
       kUs,
       "",
       std::nullopt},
      {"a folder named quorlane",
       "4242",
       {"/home/a/quorlane/bin/server", "serve"},
       kUs,
       "",
       std::nullopt},
      {"another user's daemon", "4242", {bundle, "serve"}, 1234, "", std::nullopt},
      {"process gone", "4243", {bundle, "serve"}, kUs, "", std::nullopt},
      {"no lock file", "", {bundle, "serve"}, kUs, "", std::nullopt},
      {"not a number", "pid 4242", {bundle, "serve"}, kUs, "", std::nullopt},
      {"two lines", "4242\n4242", {bundle, "serve"}, kUs, "", std::nullopt},
      {"our own pid", "77", {bundle, "serve"}, kUs, "", std::nullopt},
      {"init", "1", {bundle, "serve"}, kUs, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    proc.Process(4242, c.argv, c.uid, c.exe);
    // Pids 77 and 1 look like perfect daemons, so the rows naming them can only be refused for the
    // pid itself. Without these folders they would pass for the wrong reason, as processes that do
    // not exist.
    proc.Process(kSelf, {bundle, "serve"});
    proc.Process(1, {bundle, "serve"});
    TempDir data;
    if (!c.lock.empty()) WriteFile(data.path() / "daemon.lock", c.lock);
    EXPECT_EQ(proc.Sys()->LockfilePid(data.path().string()), c.want);
  }
}

// PidsOnPort joins two sources: the tables give the inodes listening on a port, the fd links tell
// who holds them. For 9112 the inodes are 111 and 444; 500 holds both, 300 holds 444, and 77 holds
// 111 but is ourselves, which leaves 300 and 500.
TEST(SidecarProcsTest, ListenersFromBothTablesMappedThroughSocketInodes) {
  FakeProc proc;
  // 9112 is 0x2398. One IPv4 and one IPv6 listener, an established
  // connection on the same port, a listener on another port.
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  WriteFile(proc.root.path() / "net" / "tcp",
            header +
                "   0: 0100007F:2398 00000000:0000 0A 00000000:00000000 00:00000000 00000000  "
                "1000        0 111 1 0000000000000000 100 0 0 10 0\n"
                "   1: 0100007F:2398 0100007F:D431 01 00000000:00000000 00:00000000 00000000  "
                "1000        0 222 1 0000000000000000 20 4 30 10 -1\n"
                "   2: 00000000:2399 00000000:0000 0A 00000000:00000000 00:00000000 00000000  "
                "1000        0 333 1 0000000000000000 100 0 0 10 0\n");
  // ::1 is written as four 32-bit words in the machine's byte order, hence the final 01000000.
  WriteFile(proc.root.path() / "net" / "tcp6",
            header +
                "   0: 00000000000000000000000001000000:2398 "
                "00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 "
                "00000000  1000        0 444 1 0000000000000000 100 0 0 10 0\n");
  // Made before 300 yet expected after it: the list is in ascending order of pid.
  proc.Process(500, {"quorlane", "serve"});
  proc.Socket(500, 7, "111");
  proc.Socket(500, 8, "444");  // both of its sockets: listed once
  proc.Process(300, {"other"});
  proc.Socket(300, 3, "444");  // shares the socket (a forked child)
  // A client on the same local port. Its row is established, not listening, so 600 must stay out
  // of the list.
  proc.Process(600, {"client"});
  proc.Socket(600, 3, "222");
  proc.Process(700, {"elsewhere"});
  proc.Socket(700, 3, "333");
  proc.Process(kSelf, {"shell"});
  proc.Socket(kSelf, 9, "111");
  auto sys = proc.Sys();
  EXPECT_EQ(sys->PidsOnPort(9112), (std::vector<uint32_t>{300, 500}));
  EXPECT_EQ(sys->PidsOnPort(9113), (std::vector<uint32_t>{700}));
  EXPECT_EQ(sys->PidsOnPort(9200), (std::vector<uint32_t>{}));
  // The name comes from the process's folder; 999 has none, which gives "unknown" and not an
  // error.
  EXPECT_EQ(sys->Describe(500), "quorlane");
  EXPECT_EQ(sys->Describe(999), "unknown");
}

// The port a socket of this process listens on.
uint16_t Listen(const base::Fd& s, int family) {
  if (family == AF_INET) {
    // Port 0 from the zeroed struct asks the kernel for a free port, so runs side by side do not
    // collide. It also leaves 0 free to mean failure in the return value.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  } else {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 0;
  }
  if (::listen(s.Get(), 1) != 0) return 0;
  // Large enough for either family. The port in it is in network byte order, hence ntohs.
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&bound), &len);
  return ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&bound)->sin_port
                                 : reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
}

TEST(SidecarProcsTest, RealListenersOfThisProcess) {
  // LinuxSystem never lists us; with another self pid our sockets show.
  const uint32_t us = uint32_t(::getpid());
  auto sys = LinuxSystemAt("/proc", 0, ::geteuid());
  for (int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    base::Fd s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(s.Open());
    const uint16_t port = Listen(s, family);
    // GTEST_SKIP ends the whole test, not just this round, so IPv4 has to come first in the list
    // to be checked on a machine without IPv6.
    if (port == 0 && family == AF_INET6) GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_NE(port, 0);
    EXPECT_THAT(sys->PidsOnPort(port), ::testing::Contains(us));
    EXPECT_THAT(LinuxSystem()->PidsOnPort(port), ::testing::Not(::testing::Contains(us)));
    // Closed inside the round to show that the answer is read afresh and not kept from the earlier
    // call.
    s.Reset();
    EXPECT_THAT(sys->PidsOnPort(port), ::testing::Not(::testing::Contains(us)));
  }
}

TEST(SidecarProcsTest, RealDaemonLookalikeHoldingTheLock) {
  // cat named quorlane-lookalike blocks opening the FIFO "serve", so its
  // command line is "<dir>/quorlane-lookalike serve" for as long as we like.
  TempDir dir;
  const std::string program = dir.File("quorlane-lookalike");
  fs::create_symlink("/bin/cat", program);
  // Nobody opens the FIFO for writing, so the child's open for reading blocks until the signal
  // comes.
  ASSERT_EQ(::mkfifo(dir.File("serve").c_str(), 0600), 0);
  base::Command cmd{{program, "serve"}};
  // The argument is the bare word serve, which names the FIFO only when the child runs in this
  // folder.
  cmd.dir = dir.path().string();
  auto sys = LinuxSystem();
  ASSERT_OK_AND_ASSIGN(auto child, sys->Spawn(cmd, -1));
  const uint32_t pid = child->Pid();
  WriteFile(dir.path() / "daemon.lock", std::to_string(pid) + "\n");

  std::optional<uint32_t> holder;
  // Right after the spawn the child may not be running the new program yet, and a single look
  // could find no holder.
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        holder = sys->LockfilePid(dir.path().string());
        return holder.has_value();
      },
      "the exec"));
  EXPECT_EQ(holder, pid);
  EXPECT_EQ(sys->Describe(pid), "quorlane-lookal");  // the name run, cut to 15 bytes
  EXPECT_TRUE(sys->PidAlive(pid));

  sys->SignalPid(pid, SIGTERM);
  // Ended but not yet reaped by us: a zombie counts as gone.
  EXPECT_TRUE(testutil::Eventually([&] { return !sys->PidAlive(pid); }, "the process to end"));
  // The lock file still names the pid and the zombie still occupies it, but no daemon is left to
  // stop.
  EXPECT_EQ(sys->LockfilePid(dir.path().string()), std::nullopt);
  // This reaps the child, so it has to come after the zombie checks. SIGTERM is signal 15.
  ASSERT_OK_AND_ASSIGN(auto how, child->TryWait());
  EXPECT_EQ(how, "signal 15");
  EXPECT_FALSE(sys->PidAlive(pid));
}

TEST(SidecarProcsTest, SignalsNeverReachGroupsOrUs) {
  // Ignored here, so a stray delivery to our group or to us would not end
  // the test run but still be seen.
  struct sigaction ign {
  }, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR2, &ign, &old);
  auto sys = LinuxSystem();
  // Pids are unsigned here, while kill takes a signed number in which 0 and negative values
  // address groups. 0xFFFFFFFF would turn into -1, every process we may signal, and 0x80000000
  // into the lowest negative value.
  for (uint32_t pid : {0u, 1u, uint32_t(::getpid()), 0xFFFFFFFFu, 0x80000000u}) {
    sys->SignalPid(pid, SIGUSR2);
    // Even our own pid, plainly running, is expected to count as not alive.
    EXPECT_FALSE(sys->PidAlive(pid)) << pid;
  }
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGUSR2));
  // The disposition belongs to the whole process, so it is put back for tests that run later.
  sigaction(SIGUSR2, &old, nullptr);
}

// Files and executables by path, for the search.
struct FilesSystem final : System {
  // A path in executables also counts as existing, so a row lists it once. One in files alone
  // exists but cannot be run.
  std::set<std::string> files, executables;
  std::vector<uint32_t> PidsOnPort(uint16_t) override { return {}; }
  std::optional<uint32_t> LockfilePid(const std::string&) override { return std::nullopt; }
  std::string Describe(uint32_t) override { return "unknown"; }
  void SignalPid(uint32_t, int) override {}
  bool PidAlive(uint32_t) override { return false; }
  bool Exists(const std::string& p) override {
    return files.contains(p) || executables.contains(p);
  }
  bool IsExecutableFile(const std::string& p) override { return executables.contains(p); }
  std::vector<std::string> Environment() override { return {}; }
  base::Result<std::unique_ptr<ChildHandle>> Spawn(const base::Command&, int) override {
    return base::Fail("not here");
  }
};

// The order is binaries/<target>, <target>, plain quorlane, the build tree's daemon, then the
// search path; the first hit ends the search.
TEST(SidecarProcsTest, FindSidecarBinaryInOrder) {
  const std::string res = "/opt/Quorlane";
  const std::string target = "quorlane-x86_64-unknown-linux-gnu";
  const std::string dev = "/src/quorlane/build/debug/quorlane";
  const std::string head = "INFO [sidecar] searching for binary (target=" + target + ")";
  struct Case {
    std::string name;
    std::string resourceDir;
    std::set<std::string> files, executables;
    std::string searchPath;
    std::optional<std::string> want;
    // The whole log in order, so a candidate looked at after the hit would show up as an extra
    // line.
    std::vector<std::string> lines;
  };
  // In the second row the build tree's daemon exists too, and the resource folder wins. In the
  // last, /a has nothing, the empty entry gives ./quorlane, and /b/quorlane is not reached.
  const Case cases[] = {
      {"bundled under binaries, before plain quorlane",
       res,
       {res + "/binaries/" + target, res + "/quorlane"},
       {},
       "",
       res + "/binaries/" + target,
       {head, "INFO [sidecar] resource_dir=" + res,
        "INFO [sidecar]   candidate " + res + "/binaries/" + target + " exists=true"}},
      {"plain quorlane beside the shell",
       res,
       {res + "/quorlane", dev},
       {},
       "",
       res + "/quorlane",
       {head, "INFO [sidecar] resource_dir=" + res,
        "INFO [sidecar]   candidate " + res + "/binaries/" + target + " exists=false",
        "INFO [sidecar]   candidate " + res + "/" + target + " exists=false",
        "INFO [sidecar]   candidate " + res + "/quorlane exists=true"}},
      {"nothing anywhere: no which line",
       res,
       {"/usr/bin/quorlane"},  // there, but not executable
       {},
       "/usr/bin",
       std::nullopt,
       {head, "INFO [sidecar] resource_dir=" + res,
        "INFO [sidecar]   candidate " + res + "/binaries/" + target + " exists=false",
        "INFO [sidecar]   candidate " + res + "/" + target + " exists=false",
        "INFO [sidecar]   candidate " + res + "/quorlane exists=false",
        "INFO [sidecar]   dev fallback " + dev + " exists=false"}},
      {"no resource folder, the build tree's daemon",
       "",
       {dev},
       {},
       "",
       dev,
       {head, "WARN [sidecar] could not resolve resource_dir",
        "INFO [sidecar]   dev fallback " + dev + " exists=true"}},
      {"which: the first executable on the search path, an empty entry as .",
       "",
       {},
       {"./quorlane", "/b/quorlane"},
       "/a::/b",
       "./quorlane",
       {head, "WARN [sidecar] could not resolve resource_dir",
        "INFO [sidecar]   dev fallback " + dev + " exists=false",
        "INFO [sidecar]   which fallback: ./quorlane"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FilesSystem sys;
    sys.files = c.files;
    sys.executables = c.executables;
    RecordingLog log;
    EXPECT_EQ(FindSidecarBinary(c.resourceDir, dev, c.searchPath, sys, log), c.want);
    EXPECT_EQ(log.lines, c.lines);
  }
}

TEST(SidecarProcsTest, WhichOnTheRealSearchPath) {
  TempDir dir;
  WriteFile(dir.path() / "plain" / "quorlane", "", fs::perms::owner_read);
  WriteFile(dir.path() / "exec" / "quorlane", "#!/bin/sh\n", fs::perms::owner_all);
  // Folders usually carry execute bits, so a check of the bits alone would take this one for a
  // program.
  fs::create_directories(dir.path() / "folder" / "quorlane");
  auto sys = LinuxSystem();
  // Three ways to fail come before the hit: a missing folder, a folder named quorlane, and a file
  // without execute permission.
  const std::string path = dir.File("missing") + ":" + dir.File("folder") + ":" +
                           dir.File("plain") + ":" + dir.File("exec");
  EXPECT_EQ(WhichOnPath("quorlane", dir.File("plain"), *sys), std::nullopt);
  EXPECT_EQ(WhichOnPath("quorlane", path, *sys), dir.File("exec") + "/quorlane");
  // A wholly empty search path yields nothing, unlike an empty entry between colons, which stands
  // for the current folder.
  EXPECT_EQ(WhichOnPath("quorlane", "", *sys), std::nullopt);
}

}  // namespace
}  // namespace quorlane::desktop
