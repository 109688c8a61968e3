#pragma once

// The shell's reading of the daemon's event stream for notifications: lines
// end at a line feed only, "notification" events carry one payload per data
// line, and the back-off between connections runs 2, 4, 8, 16, 30 s.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace quorlane::desktop {

struct NotificationEvent {
  std::optional<std::string> Title;
  std::optional<std::string> Body;
  std::optional<uint64_t> TaskID;
  std::optional<uint64_t> RequestID;
};

// An object (any order, unknown keys skipped, none twice) or an array of
// exactly title, body, task_id, request_id. Ids are integers of 0 or more
// written without fraction or exponent (7.0 is refused).
base::Result<NotificationEvent> ReadNotificationEvent(std::string_view text);

// What to post: the title ("Quorlane" when absent) and the text ("QL<id>: "
// before the body when the event names a task).
struct Posted {
  std::string Title;
  std::string Text;
};
Posted NotificationToPost(const NotificationEvent& e);
// "[notification] showing: <title> (task_id=Some(7) request_id=None)"
std::string ShowingLine(const NotificationEvent& e);

// One connection's reading: feed it the body as it arrives.
class EventStreamReader {
 public:
  // A notification to show, or the warning of a payload that did not read.
  using Item = std::variant<NotificationEvent, std::string>;
  std::vector<Item> Feed(std::string_view bytes);

 private:
  void line(std::string_view text, std::vector<Item>& out);
  std::string buffer_;
  std::string event_;
};

// The waits between connection attempts.
class Backoff {
 public:
  // Any response head: the next wait is 2 s again.
  void Connected() { seconds_ = 2; }
  // The wait before the next attempt; the one after it doubles, up to 30 s.
  uint64_t Wait();

 private:
  uint64_t seconds_ = 2;
};

// Trims white space by Unicode's definition at both ends.
std::string_view TrimUnicodeSpace(std::string_view s);

}  // namespace quorlane::desktop
