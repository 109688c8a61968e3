/*
 * Keeps the shell listening to the daemon's events and posts what arrives. Each turn of the loop
 * opens one stream, feeds its body to a new reader, shows or logs the items, then waits as the
 * back-off says and connects again. The back-off outlives the connections, the reader does not.
 * The call blocks its thread until stop is requested or the sleeper returns false.
 */
#include "core/notifications.hpp"

#include <fmt/format.h>

#include <variant>

namespace quorlane::desktop {

void RunNotificationListener(DaemonHttp& http, Ui& ui, Log& log, Sleeper& sleeper, uint16_t port,
                             std::stop_token stop) {
  const std::string url = fmt::format("http://127.0.0.1:{}/api/events", port);
  Backoff backoff;
  while (!stop.stop_requested()) {
    bool connected = false;
    EventStreamReader reader;  // a line or event name left unfinished dies with its connection
    // The status is ignored: a 503 also counts as connected and resets the back-off.
    auto onHead = [&](int) {
      connected = true;
      log.Info("[notification] SSE connection established");
      backoff.Connected();
    };
    auto onBody = [&](std::string_view bytes) {
      for (auto& item : reader.Feed(bytes)) {
        if (auto* e = std::get_if<NotificationEvent>(&item))
          ShowNotification(ui, log, *e);
        else
          log.Warn(std::get<std::string>(item));
      }
    };
    auto done = http.Stream(url, onHead, onBody, stop);
    // Checked before the result is looked at, so a stream ended by stop is not logged as a failure
    // and no wait follows.
    if (stop.stop_requested()) return;

    // Taken once per attempt, as each call doubles the next wait. After a head it gives 2.
    uint64_t wait = backoff.Wait();
    if (!connected) {
      log.Warn(fmt::format("[notification] SSE connection failed (retry in {}s): {}", wait,
                           done ? "no response head" : done.error().message));
    } else {
      // A stream that broke gets this line as well as the closing one; one that ended cleanly gets
      // just the latter.
      if (!done) log.Warn(fmt::format("[notification] SSE stream error: {}", done.error().message));
      log.Info(fmt::format("[notification] SSE connection closed, reconnecting in {}s", wait));
    }
    // False ends the listener, so a stop during the wait need not lead to another attempt.
    if (!sleeper.Sleep(std::chrono::seconds(wait), stop)) return;
  }
}

void ShowNotification(Ui& ui, Log& log, const NotificationEvent& e) {
  log.Info(ShowingLine(e));
  Posted p = NotificationToPost(e);
  ui.Notify(p.Title, p.Text);
}

void OnNotificationAuthResult(Log& log, bool granted) {
  if (granted)
    log.Info("[notification] notification permission granted");
  else
    log.Warn("[notification] notification permission denied — notifications will not appear");
}

// Goes through the text once, so an existing "&amp;" becomes "&amp;amp;" and is displayed as it
// was written. Quotes stay as they are.
std::string EscapeBodyMarkup(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (char ch : body) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

}  // namespace quorlane::desktop
