/*
 * Runs resetViaSerial against pseudo-terminals that are linked into the world's serial directory
 * under ttyACM names. Where the waits matter, the reset runs on its own thread while the test
 * moves a ManualClock or cancels the root token. Results are read from the bridge's log and from
 * the terminal settings left on the port.
 */
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "ble/internal.hpp"
#include "ble/test_fakes.hpp"

namespace quorlane::ble {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using fake::BridgeWorld;
using fake::ManualClock;
using fake::ScaledClock;

// A pseudo-terminal standing in for the device's USB serial port, at 9600
// baud without hang-up on close.
class Port {
 public:
  // Starts from the opposite of what the reset sets, so that a port it touched can be told from
  // one it left alone.
  Port() {
    char name[128] = {0};
    EXPECT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    path_ = name;
    termios t{};
    ::tcgetattr(slave_, &t);
    t.c_cflag &= ~HUPCL;
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    ::tcsetattr(slave_, TCSANOW, &t);
  }
  ~Port() {
    ::close(slave_);
    ::close(master_);
  }
  const std::string& Path() const { return path_; }
  bool HangsUp() const { return settings().c_cflag & HUPCL; }
  speed_t Speed() const {
    termios t = settings();
    return ::cfgetospeed(&t);
  }

 private:
  // Reads through the slave end, which stays open as long as the object lives, so the settings can
  // be checked after the reset has closed its own descriptor.
  termios settings() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return t;
  }
  int master_ = -1, slave_ = -1;
  std::string path_;
};

TEST(BleSerialReset, TheFirstPortInNameOrderIsOpenedWithHangUp) {
  ManualClock clock;
  BridgeWorld w(clock);
  // The port for ttyACM1 is created and linked first, so only the name order, not the order of
  // creation, leads to ttyACM0.
  Port second, first;
  fs::create_symlink(second.Path(), fs::path(w.SerialDir()) / "ttyACM1");
  fs::create_symlink(first.Path(), fs::path(w.SerialDir()) / "ttyACM0");
  // Needs its own thread because its sleeps on the manual clock end only when this one advances
  // it.
  std::thread reset([&] { internal::resetViaSerial(w.B(), w.Root()); });
  ASSERT_TRUE(clock.WaitSleepers(1));  // the port held open
  clock.Advance(100ms);
  ASSERT_TRUE(clock.WaitSleepers(1));  // the device rebooting
  clock.Advance(3s);
  reset.join();
  EXPECT_EQ(w.Log(), (std::vector<std::string>{
                         "[INFO] ble: attempting serial reset via " + w.SerialDir() + "/ttyACM0",
                         "[INFO] ble: serial reset sent, device should reboot in ~2s"}));
  EXPECT_TRUE(first.HangsUp());
  EXPECT_EQ(first.Speed(), speed_t(B115200));
  EXPECT_FALSE(second.HangsUp());
  EXPECT_EQ(second.Speed(), speed_t(B9600));
}

TEST(BleSerialReset, FailuresOnlyWarn) {
  ScaledClock clock(1000);
  {
    BridgeWorld w(clock);
    internal::resetViaSerial(w.B(), w.Root());
    EXPECT_EQ(w.Log(), std::vector<std::string>{"[WARN] ble: no " + w.SerialDir() +
                                                "/ttyACM* found for serial reset"});
  }
  {
    BridgeWorld w(clock);
    const std::string plain = w.SerialDir() + "/ttyACM0";
    // A plain file can be opened, so the failure comes one step later, when its terminal settings
    // are read.
    testutil::WriteFile(plain, "");
    internal::resetViaSerial(w.B(), w.Root());
    EXPECT_EQ(w.Log().back(),
              "[WARN] ble: stty hupcl failed: " + plain + ": inappropriate ioctl for device");
  }
  {
    BridgeWorld w(clock);
    // The link leads nowhere: the pattern still matches its name, and opening it fails.
    fs::create_symlink(w.SerialDir() + "/gone", w.SerialDir() + "/ttyACM0");
    internal::resetViaSerial(w.B(), w.Root());
    EXPECT_EQ(w.Log().back(), "[WARN] ble: stty hupcl failed: open " + w.SerialDir() +
                                  "/ttyACM0: no such file or directory");
  }
}

TEST(BleSerialReset, EveryWaitEndsAtShutdown) {
  for (bool duringHold : {true, false}) {
    SCOPED_TRACE(duringHold ? "holding the port open" : "waiting for the reboot");
    ManualClock clock;
    BridgeWorld w(clock);
    Port port;
    fs::create_symlink(port.Path(), fs::path(w.SerialDir()) / "ttyACM0");
    std::thread reset([&] { internal::resetViaSerial(w.B(), w.Root()); });
    ASSERT_TRUE(clock.WaitSleepers(1));
    if (!duringHold) {
      clock.Advance(100ms);
      // This line is logged after the hold, so the sleeper awaited next is the one waiting for the
      // reboot.
      ASSERT_TRUE(w.WaitLog("serial reset sent"));
      ASSERT_TRUE(clock.WaitSleepers(1));
    }
    // The clock is not advanced again, so the join returns only if the cancelled token ends the
    // sleep.
    w.Cancel();
    reset.join();
    // Cancelled during the hold, the toggle fails with the token's cause. Cancelled during the
    // reboot wait, the success has already been logged and stays the last line.
    if (duringHold)
      EXPECT_EQ(w.Log().back(), "[WARN] ble: serial port toggle failed: context canceled");
    else
      EXPECT_EQ(w.Log().back(), "[INFO] ble: serial reset sent, device should reboot in ~2s");
  }
}

}  // namespace
}  // namespace quorlane::ble
