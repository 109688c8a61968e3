/*
 * Turns the bytes of an event stream into notifications and into the words shown and logged for
 * them. Feed collects bytes until a line feed, trims the line and passes it to line(), which
 * remembers the event name and hands each data line of a "notification" event to
 * ReadNotificationEvent. A payload that does not read becomes a warning in the same list, so order
 * is kept. The reader's buffer and event name last between calls, so one reader must serve one
 * connection.
 */
#include "core/event_stream.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.hpp"
#include "base/text.hpp"

namespace quorlane::desktop {
namespace {

using base::json::Strict;

bool isUnicodeSpace(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

base::Error refused(std::string_view why) {
  return base::MakeError(fmt::format("{}, expected struct NotificationEvent", why));
}

// An absent key and an explicit null both succeed and leave out empty; a value of another type is
// an error.
base::Status text(const Strict* v, std::optional<std::string>& out, std::string_view name) {
  if (!v || v->kind == Strict::Kind::Null) return {};
  if (!v->AsText()) return std::unexpected(refused(fmt::format("invalid type for `{}`", name)));
  out = *v->AsText();
  return {};
}

base::Status id(const Strict* v, std::optional<uint64_t>& out, std::string_view name) {
  if (!v || v->kind == Strict::Kind::Null) return {};
  if (!v->AsUint64()) return std::unexpected(refused(fmt::format("invalid value for `{}`", name)));
  out = *v->AsUint64();
  return {};
}

std::string someOrNone(const std::optional<uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  size_t start = 0, end = 0;
  bool seen = false;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = base::DecodeRune(s, i, cp);
    // Zero means no character could be decoded here; stepping one byte keeps the loop moving, and
    // U+FFFD is not in the space table, so the byte is kept.
    if (n == 0) {
      // A stray byte is text, not space.
      n = 1;
      cp = 0xFFFD;
    }
    if (!isUnicodeSpace(cp)) {
      if (!seen) start = i;
      seen = true;
      end = i + n;
    }
    i += n;
  }
  return seen ? s.substr(start, end - start) : std::string_view{};
}

base::Result<NotificationEvent> ReadNotificationEvent(std::string_view payload) {
  auto v = base::json::ParseStrict(payload);
  if (!v) return std::unexpected(refused(v.error().message));
  NotificationEvent e;
  if (v->kind == Strict::Kind::Array) {
    // Checked first because the four items are then read by position.
    if (v->items.size() != 4) return std::unexpected(refused("invalid length"));
    TRY(text(&v->items[0], e.Title, "title"));
    TRY(text(&v->items[1], e.Body, "body"));
    TRY(id(&v->items[2], e.TaskID, "task_id"));
    TRY(id(&v->items[3], e.RequestID, "request_id"));
    return e;
  }
  if (v->kind != Strict::Kind::Object) return std::unexpected(refused("invalid type"));
  TRY(text(v->Find("title"), e.Title, "title"));
  TRY(text(v->Find("body"), e.Body, "body"));
  TRY(id(v->Find("task_id"), e.TaskID, "task_id"));
  TRY(id(v->Find("request_id"), e.RequestID, "request_id"));
  return e;
}

Posted NotificationToPost(const NotificationEvent& e) {
  Posted p{.Title = e.Title.value_or("Quorlane"), .Text = e.Body.value_or("")};
  // Tests for presence, not for zero: task 0 gives "QL0: ".
  if (e.TaskID) p.Text = fmt::format("QL{}: {}", *e.TaskID, p.Text);
  return p;
}

std::string ShowingLine(const NotificationEvent& e) {
  return fmt::format("[notification] showing: {} (task_id={} request_id={})",
                     e.Title.value_or("Quorlane"), someOrNone(e.TaskID), someOrNone(e.RequestID));
}

std::vector<EventStreamReader::Item> EventStreamReader::Feed(std::string_view bytes) {
  std::vector<Item> out;
  buffer_.append(bytes);
  size_t start = 0;
  for (size_t nl; (nl = buffer_.find('\n', start)) != std::string::npos; start = nl + 1) {
    // A view into buffer_, valid until the erase below; line() copies what it keeps. The carriage
    // return of a CRLF ending goes with the trimming.
    std::string_view raw(buffer_.data() + start, nl + 1 - start);
    // A line that is not UTF-8 is dropped alone.
    if (base::IsValidUTF8(raw)) line(TrimUnicodeSpace(raw), out);
  }
  // Keeps just the unfinished last line for the next call.
  buffer_.erase(0, start);
  return out;
}

void EventStreamReader::line(std::string_view text, std::vector<Item>& out) {
  // A blank line ends the event, so later data lines are ignored until a new event line comes.
  if (text.empty()) {
    event_.clear();
  } else if (text.starts_with("event: ")) {
    event_ = text.substr(7);
  } else if (text.starts_with("data: ") && event_ == "notification") {
    std::string_view data = text.substr(6);
    auto e = ReadNotificationEvent(data);
    if (e)
      out.emplace_back(std::move(*e));
    else
      out.emplace_back(
          fmt::format("[notification] unparseable payload ({}): {}", e.error().message, data));
  }
}

uint64_t Backoff::Wait() {
  uint64_t wait = seconds_;
  // The wait handed out is the value before doubling; after 16 the doubled 32 is held to 30.
  seconds_ = std::min<uint64_t>(seconds_ * 2, 30);
  return wait;
}

}  // namespace quorlane::desktop
