/*
 * Words each user notification and hands it to one process-wide handler. The public raisers differ
 * in the body text and in the ids they fill in; all of them end in emit, which copies the handler
 * under a shared lock and calls the copy once the lock is released. With no handler installed, the
 * body goes to standard error and the raiser reports success.
 */
#include "notify/notify.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/paths.hpp"

namespace quorlane::notify {
namespace {

constexpr std::string_view kTitle = "quorlane";
constexpr std::string_view kDash = " \u2014 ";

// Raisers take it shared and so don't hold each other up; SetNotifyFunc takes it exclusively.
std::shared_mutex handlerMu;
Handler handler;  // guarded by handlerMu

// The process's plain standard log: a local date-time prefix, one write per
// line so concurrent lines never interleave.
void logToStderr(std::string_view body) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  std::string line = fmt::format(
      "{:%Y/%m/%d %H:%M:%S} [notify] no notification handler registered, skipping: {}\n", local,
      body);
  (void)base::WriteAll(STDERR_FILENO, line);  // nowhere to report a failed write
}

base::Status emit(Notification n) {
  Handler h;
  {
    std::shared_lock lock(handlerMu);
    // The copy keeps the callable alive through the call even if the handler is replaced
    // meanwhile. It also means that a handler just removed may still be running, or about to run,
    // after SetNotifyFunc returns.
    h = handler;
  }
  if (!h) {
    logToStderr(n.Body);
    return {};
  }
  return h(n);
}

}  // namespace

base::json::Value ToJson(const Notification& n) {
  base::json::Value o = base::json::Value::object();
  o["title"] = n.Title;
  o["body"] = n.Body;
  base::json::PutOmitEmpty(o, "task_id", n.TaskID);
  base::json::PutOmitEmpty(o, "request_id", n.RequestID);
  return o;
}

void SetNotifyFunc(Handler h) {
  std::unique_lock lock(handlerMu);
  handler = std::move(h);
}

base::Status RequestCreated(int64_t taskID, int64_t requestID, std::string_view requestTitle) {
  return emit({std::string(kTitle),
               fmt::format("QL{} {}{}needs your input", taskID, requestTitle, kDash), taskID,
               requestID});
}

base::Status HumanRequest(int64_t taskID, std::string_view taskTitle) {
  return emit({std::string(kTitle),
               fmt::format("QL{} {}{}needs your input", taskID, taskTitle, kDash), taskID, 0});
}

base::Status CaptureApproval(int64_t taskID, int64_t requestID, std::string_view requestTitle,
                             std::string_view note) {
  std::string body =
      fmt::format("QL{} {}{}agent wants to capture screen", taskID, requestTitle, kDash);
  if (!note.empty()) {
    body += ": ";
    body += note;
  }
  return emit({std::string(kTitle), std::move(body), taskID, requestID});
}

base::Status Review(std::string_view displayID, std::string_view taskTitle, std::string_view url) {
  std::string body = fmt::format("{} {}{}ready for review", displayID, taskTitle, kDash);
  if (!url.empty()) {
    body += "\n";
    body += url;
  }
  // The display id is text, so no numeric task id is at hand; both ids stay 0 and ToJson leaves
  // them out.
  return emit({std::string(kTitle), std::move(body), 0, 0});
}

}  // namespace quorlane::notify
