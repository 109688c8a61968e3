#pragma once

// Notifications through the desktop's notification server
// (org.freedesktop.Notifications on the session bus).

#include <atomic>
#include <string>

namespace quorlane::desktop {

class Notifier {
 public:
  // Asks the server who it is and what it can do; blocks for the answer, so
  // it runs off the GUI thread. True when the server answered.
  bool Probe();
  // Posts without waiting for an answer; failures are dropped.
  void Notify(const std::string& title, const std::string& body);

 private:
  std::atomic<bool> bodyMarkup_{false};
};

}  // namespace quorlane::desktop
