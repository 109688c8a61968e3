#pragma once

// What the shell's logic asks of the world around it: the log, the window,
// tray and notification facility, the daemon over HTTP and the passing of
// time. The Qt layer and the Linux side implement these; tests use fakes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "core/tray_icon.hpp"
#include "core/tray_menu.hpp"

namespace quorlane::desktop {

enum class Level { Error, Warn, Info, Debug, Trace };

// The target of every line the shell's own code writes.
inline constexpr std::string_view kShellTarget = "quorlane_desktop_lib";

// The shell's log. Any thread may write.
class Log {
 public:
  virtual ~Log() = default;
  virtual void Write(Level level, std::string_view target, std::string_view message) = 0;

  void Error(std::string_view m) { Write(Level::Error, kShellTarget, m); }
  void Warn(std::string_view m) { Write(Level::Warn, kShellTarget, m); }
  void Info(std::string_view m) { Write(Level::Info, kShellTarget, m); }
  void Debug(std::string_view m) { Write(Level::Debug, kShellTarget, m); }
};

// The window, tray and notifications. Every call is carried out on the GUI
// thread and returns once it has been; none may be made while holding the
// sidecar slot's or the tray state's lock except where a caller says so.
class Ui {
 public:
  virtual ~Ui() = default;

  virtual bool HasMainWindow() = 0;
  // Hands a script to the main window's page; false when it could not be.
  virtual bool RunScript(const std::string& script) = 0;
  virtual void ShowMainWindow(bool focus) = 0;
  // Runs script in the main window's page now and again on every later load
  // of it, in place of the script given before.
  virtual void SetPageNotice(const std::string& script) = 0;
  // Posts one notification under the application's identity; failures are
  // dropped.
  virtual void Notify(const std::string& title, const std::string& body) = 0;

  // False when there is no tray icon "quorlane-tray".
  virtual bool HasTray() = 0;
  // False when the menu could not be made; the tray then keeps its old one.
  virtual bool SetTrayMenu(const std::vector<MenuItem>& items) = 0;
  virtual void SetTrayTooltip(const std::string& text) = 0;
  virtual void SetTrayIcon(const TrayIcon& icon) = 0;

  // Ends the event loop with this status; the exit clean-up then runs.
  virtual void RequestExit(int status) = 0;
};

// The daemon over loopback HTTP. Requests carry no Origin header.
class DaemonHttp {
 public:
  virtual ~DaemonHttp() = default;
  // timeout bounds the whole exchange. Any answer is a response.
  virtual base::Result<base::HttpResponse> Get(const std::string& url,
                                               std::chrono::milliseconds timeout) = 0;
  virtual base::Result<base::HttpResponse> Post(const std::string& url,
                                                std::chrono::milliseconds timeout) = 0;
  // A GET whose body is handed over as it arrives: onHead once with the
  // status when the response head is in, then onBody per piece. Connecting is
  // limited to 10 s, the rest is not. The error is the transport's: before
  // the head (onHead not called) or while reading the body.
  virtual base::Status Stream(const std::string& url, const std::function<void(int status)>& onHead,
                              const std::function<void(std::string_view bytes)>& onBody,
                              std::stop_token stop) = 0;
};

// Waits; false when stop was requested before the time was up.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual bool Sleep(std::chrono::milliseconds d, std::stop_token stop) = 0;
};

// A daemon child this shell started.
class ChildHandle {
 public:
  virtual ~ChildHandle() = default;
  virtual uint32_t Pid() const = 0;
  // Sends sig to the child alone (not a group); errors are the caller's to
  // ignore.
  virtual base::Status Signal(int sig) = 0;
  // Blocks until the child has ended and reaps it.
  virtual base::Status Wait() = 0;
  // How the child ended ("exit status 1", "signal 9"), none while it runs.
  virtual base::Result<std::optional<std::string>> TryWait() = 0;
};

// The one record of the daemon child the shell started. Held only briefly:
// never across a pause, an HTTP request or a UI call.
struct SidecarSlot {
  std::mutex mu;
  std::unique_ptr<ChildHandle> child;
  // Where the child's output begins in desktop-sidecar.log; -1 when it does
  // not go there.
  int64_t outputFrom = -1;
};

// Why the daemon does not serve, as the window and the tray tell it.
struct DaemonDown {
  std::string cause;    // why the daemon ended (EndCause), or the shell's own reason
  std::string logPath;  // the daemon's output file; empty when none was started
  bool gaveUp = false;  // no further start will be tried
  bool operator==(const DaemonDown&) const = default;
};

// What the tray shows now; written by the tray's refresh and by the
// supervisor's report of the daemon's being down, while which the refresh
// leaves the tray alone.
struct TrayState {
  std::mutex mu;
  std::string lastSignature;
  uint8_t lastLevel = 4;
  bool lastRing = false;
  std::optional<DaemonDown> down;
};

}  // namespace quorlane::desktop
