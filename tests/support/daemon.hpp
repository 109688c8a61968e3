#pragma once

// The quorlane binary started as a separate process the way its users start
// it, in a world of its own: a temporary HOME and TMPDIR, its own data
// folder, a free loopback port, dead loopback addresses for every outside
// service and a dead system bus. Tests that start a daemon build it here so
// none of them can reach a real credential, another host or another test.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/testutil.hpp"

namespace quorlane::testutil {

// A loopback port nothing listens on at the moment of the call.
int FreeLoopbackPort();

// An address on loopback where nothing listens: every request fails at once.
std::string DeadURL(std::string_view path = "/");

// The folders and environment one daemon runs with, under one temporary root.
class DaemonWorld {
 public:
  DaemonWorld();

  const fs::path& Root() const { return dir_.path(); }
  std::string Home() const { return (Root() / "home").string(); }
  std::string Tmp() const { return (Root() / "tmp").string(); }
  std::string Data() const { return (Root() / "data").string(); }
  int Port() const { return port_; }

  // This process's environment without anything a daemon could take from the
  // developer's session (QUORLANE_*, HOME, TMPDIR, the buses, agent tokens),
  // plus the world's own values. An empty dataDir leaves QUORLANE_DATA_DIR
  // unset (the daemon then uses HOME's); extra entries ("K=V") come last and
  // win.
  std::vector<std::string> Env(std::optional<std::string> dataDir = std::nullopt,
                               const std::vector<std::string>& extra = {}) const;

 private:
  TempDir dir_{"quorlane-daemon"};
  int port_;
};

// One process of a program with its output in two files.
class DaemonProcess {
 public:
  // childSetup runs in the child just before exec, after the output files
  // are in place and every descriptor above 2 is closed.
  DaemonProcess(const std::string& binary, const std::vector<std::string>& args,
                const std::vector<std::string>& env, const fs::path& outDir,
                const std::function<void()>& childSetup = {});
  ~DaemonProcess();
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t Pid() const { return pid_; }

  // The exit status, or -1 after a signal; waits at most a minute, then kills
  // the process and fails the test (-2).
  int Wait();
  bool Exited();

  // Whether the process holds SIGTERM blocked or caught: from then on a stop
  // signal reaches the daemon's own shutdown rather than ending it at once.
  bool HandlesTerm();

  // Waits until the log (from the moment the process started) contains text
  // and the daemon handles SIGTERM. False, with the output reported, when the
  // process ended first or a minute passed.
  bool WaitForLog(std::string_view text);

  // Descriptors above 2 without close-on-exec that the daemon keeps, each
  // as "fd N: <target>, <end>", where a child spawned otherwise than through
  // base::RunProcess (which hands on 0-2 alone) would inherit them. Those
  // gone on a later look (up to a few seconds) are not listed: in a build
  // with UBSan, its vptr check probes memory through a pipe of its own
  // (pipe2 without O_CLOEXEC, both ends held, closed at once), which a
  // single look catches now and then on a busy machine.
  std::vector<std::string> InheritableDescriptors();

  std::string Stdout() const { return ReadFile(stdoutPath_); }
  std::string Stderr() const { return ReadFile(stderrPath_); }
  // The log written since the process started.
  std::string Log() const;

 private:
  std::string proc(std::string_view what) const;
  // Every descriptor above 2 without close-on-exec, described.
  std::map<int, std::string> inheritableNow();

  std::string stdoutPath_, stderrPath_, logPath_;
  size_t logStart_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Sends SIGTERM and expects the daemon to exit 0 with no sanitizer report on
// its standard error.
void ExpectCleanStop(DaemonProcess& q);

}  // namespace quorlane::testutil
