#pragma once

// The daemon's one notification hook. The engine and the request service
// raise user notifications here; the HTTP server installs the one handler,
// which turns each into the server-sent event "notification". Until a handler
// is installed a notification is written to standard error and dropped.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace quorlane::notify {

struct Notification {
  std::string Title;
  std::string Body;
  int64_t TaskID = 0;     // 0: none
  int64_t RequestID = 0;  // 0: none
};

// {"title", "body", "task_id", "request_id"}; the ids are left out when 0.
base::json::Value ToJson(const Notification& n);

using Handler = std::function<base::Status(const Notification&)>;

// Installs or replaces the handler; an empty one removes it. The handler is
// called outside the component's lock, on the raising thread, so it may raise
// notifications itself; it must not block.
void SetNotifyFunc(Handler handler);

// Each returns the handler's error, or none when no handler is installed.
// The bodies read "QL<task> <title> — needs your input" and the like, with
// U+2014 between blanks.

// A question or demo request was created for a task.
base::Status RequestCreated(int64_t taskID, int64_t requestID, std::string_view requestTitle);
// A run ended parked, waiting for the human.
base::Status HumanRequest(int64_t taskID, std::string_view taskTitle);
// The agent wants to capture the screen; a non-empty note follows ": ".
base::Status CaptureApproval(int64_t taskID, int64_t requestID, std::string_view requestTitle,
                             std::string_view note);
// A task is ready for review; a non-empty URL follows on a line of its own.
base::Status Review(std::string_view displayID, std::string_view taskTitle, std::string_view url);

}  // namespace quorlane::notify
