// The device reboots when its USB serial port is opened and closed with
// hang-up on close: the reset of last resort when scans keep missing it.

#include <fcntl.h>
#include <fmt/format.h>
#include <glob.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "ble/internal.hpp"

namespace quorlane::ble::internal {
namespace {

using namespace std::chrono_literals;

// Runs on the bridge's clock from before the port is configured until the hold is over. The wait
// for the reboot is not part of it.
constexpr auto kResetDeadline = 3s;
constexpr auto kHold = 100ms;
constexpr auto kRebootWait = 3s;

// The first path matching pattern in name order; none when nothing matches.
std::optional<std::string> firstMatch(const std::string& pattern) {
  // Zeroed so that globfree has a valid structure to work on even when glob fails.
  glob_t g{};
  std::optional<std::string> first;
  // Copies the path into the string, since globfree releases the array it comes from.
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0 && g.gl_pathc > 0) first = g.gl_pathv[0];
  ::globfree(&g);
  return first;
}

base::Result<base::Fd> openPort(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a carrier, O_NOCTTY keeps the port from becoming
  // the daemon's controlling terminal, and O_CLOEXEC keeps child processes from inheriting it.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
  return base::Fd(fd);
}

// What `stty hupcl 115200` does to the port.
base::Status setHangUpOnClose(const std::string& path) {
  base::Fd port = TRY(openPort(path));
  termios t{};
  if (::tcgetattr(port.Get(), &t) != 0)
    return base::Fail(fmt::format("{}: {}", path, base::ErrnoText(errno)));
  // Changes the settings just read, so the flags not named here stay as they were.
  t.c_cflag |= HUPCL;
  if (::cfsetispeed(&t, B115200) != 0 || ::cfsetospeed(&t, B115200) != 0 ||
      ::tcsetattr(port.Get(), TCSANOW, &t) != 0)
    return base::Fail(fmt::format("{}: {}", path, base::ErrnoText(errno)));
  return {};
}

base::Status overDeadline(const Clock& clock, Clock::TimePoint deadline) {
  if (clock.Now() >= deadline) return base::Fail("deadline exceeded", base::ErrorKind::Timeout);
  return {};
}

}  // namespace

// Configures the port first, then opens it again, holds it and closes it. Each failure goes to
// resetFailure and ends the attempt; nothing is returned to the caller.
void resetViaSerial(BridgeState& b, const base::CancelToken& root) {
  auto path = firstMatch(b.serialGlob);
  if (!path) {
    b.resetFailure.Failed(fmt::format("ble: no {} found for serial reset", b.serialGlob));
    return;
  }
  b.logger->Infof("ble: attempting serial reset via {}", *path);
  const auto deadline = b.clock->Now() + kResetDeadline;

  base::Status set = setHangUpOnClose(*path);
  // Asked only after success, so an error from the port isn't replaced by the timeout.
  if (set) set = overDeadline(*b.clock, deadline);
  if (!set) {
    b.resetFailure.Failed(fmt::format("ble: stty hupcl failed: {}", set.error().message));
    return;
  }

  auto toggled = [&]() -> base::Status {
    base::Fd port = TRY(openPort(*path));
    // Sleeps to the deadline at the latest; the check below then reports the timeout. A false
    // result means the token was cancelled, and its cause becomes the error.
    if (!b.clock->SleepUntil(std::min(b.clock->Now() + kHold, deadline), root))
      return std::unexpected(root.Cause().value_or(base::MakeError("cancelled")));
    TRY(overDeadline(*b.clock, deadline));
    // With HUPCL set, the last close lowers the modem control lines, so this close is the step
    // that matters.
    port.Reset();
    return {};
  }();
  if (!toggled) {
    b.resetFailure.Failed(
        fmt::format("ble: serial port toggle failed: {}", toggled.error().message));
    return;
  }
  b.logger->Infof("ble: serial reset sent, device should reboot in ~2s");
  // Recorded before the wait below, so a shutdown during the reboot doesn't count as a failed
  // reset.
  b.resetFailure.Succeeded();
  (void)b.clock->Sleep(kRebootWait, root);
}

}  // namespace quorlane::ble::internal
