#include "core/tray_poller.hpp"

#include <fmt/format.h>

#include <future>
#include <string>
#include <system_error>

#include "core/tray_icon.hpp"
#include "core/tray_menu.hpp"
#include "core/tray_status.hpp"

namespace quorlane::desktop {
namespace {

// The body of a GET, or none when no answer came.
std::optional<std::string> body(DaemonHttp& http, const std::string& url) {
  auto r = http.Get(url, kTrayReadTimeout);
  if (!r) return std::nullopt;
  return std::move(r->body);
}

}  // namespace

void PollAndUpdateTray(DaemonHttp& http, Ui& ui, TrayState& state, uint16_t port,
                       std::chrono::system_clock::time_point now) {
  std::string statusURL = fmt::format("http://127.0.0.1:{}/api/status", port);
  std::string caffeinateURL = fmt::format("http://127.0.0.1:{}/api/caffeinate", port);
  // Both readings travel at once, so a refresh takes the longer of the two.
  std::future<std::optional<std::string>> caffeinateBody;
  try {
    caffeinateBody = std::async(std::launch::async, [&] { return body(http, caffeinateURL); });
  } catch (const std::system_error&) {
    return;  // no thread for the second reading: leave the tray as it is
  }
  auto statusBody = body(http, statusURL);

  // The status code is not looked at: any body that reads is used.
  ApiStatus status = statusBody ? ReadStatus(*statusBody) : ApiStatus{};
  auto c = caffeinateBody.get();
  ApiCaffeinate caffeinate = c ? ReadCaffeinate(*c) : ApiCaffeinate{};

  int level = ColourLevel(status);
  bool ring = Ring(status);
  std::string signature = Signature(status, caffeinate);
  if (!ui.HasTray()) return;

  // Held across the UI calls so that rebuilds and icon swaps never
  // interleave; the GUI thread carrying them out never takes this lock.
  std::lock_guard lock(state.mu);
  if (state.down) return;  // the tray tells that until the supervisor clears it
  if (signature != state.lastSignature) {
    if (ui.SetTrayMenu(BuildMenu(status, caffeinate, now))) ui.SetTrayTooltip(Tooltip(status));
    // Kept even when the menu could not be made: not retried until it changes.
    state.lastSignature = std::move(signature);
  }
  if (level != state.lastLevel || ring != state.lastRing) {
    ui.SetTrayIcon(GenerateTrayIcon(unsigned(level), ring));
    state.lastLevel = uint8_t(level);
    state.lastRing = ring;
  }
}

void RunTrayPoller(DaemonHttp& http, Ui& ui, TrayState& state, Sleeper& sleeper, uint16_t port,
                   std::stop_token stop) {
  while (sleeper.Sleep(kTrayPollInterval, stop)) {
    PollAndUpdateTray(http, ui, state, port, std::chrono::system_clock::now());
  }
}

void ToggleCaffeinate(DaemonHttp& http, Ui& ui, TrayState& state, Log& log, uint16_t port) {
  auto r = http.Post(fmt::format("http://127.0.0.1:{}/api/caffeinate", port), kTrayReadTimeout);
  if (r)
    log.Info("[tray] toggled caffeinate");
  else
    log.Warn(fmt::format("[tray] failed to toggle caffeinate: {}", r.error().message));
  PollAndUpdateTray(http, ui, state, port, std::chrono::system_clock::now());
}

MenuAction ActionForMenuItem(std::string_view id) {
  if (id == "caffeinate") return MenuAction::ToggleCaffeinate;
  if (id == "requests" || id == "show") return MenuAction::ShowWindow;
  if (id == "quit") return MenuAction::Quit;
  return MenuAction::None;
}

}  // namespace quorlane::desktop
