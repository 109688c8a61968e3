/*
 * Turns the daemon's two JSON bodies into records of optional members and derives from them the
 * colour level, the ring and the signature. Small typed readers share one rule: a missing or null
 * member is fine, a wrong type fails, and one failure empties the whole record. The derivations
 * take absent members as 0, empty or false, so a failed reading still gives a definite result.
 * Nothing is kept between calls.
 */
#include "core/tray_status.hpp"

#include <fmt/format.h>

#include <charconv>

#include "base/json.hpp"

namespace quorlane::desktop {
namespace {

using base::json::Strict;

// Reads one member into out; false when present with the wrong type. null
// and a missing key leave out absent.
bool readText(const Strict& obj, std::string_view key, std::optional<std::string>& out) {
  const Strict* v = obj.Find(key);
  if (!v || v->kind == Strict::Kind::Null) return true;
  const std::string* t = v->AsText();
  if (!t) return false;
  out = *t;
  return true;
}

// The common body of the typed readers below. get must return something that tests false when the
// value does not fit, such as an empty optional; out is written only after that check.
template <class T, class Get>
bool readWith(const Strict& obj, std::string_view key, std::optional<T>& out, Get get) {
  const Strict* v = obj.Find(key);
  if (!v || v->kind == Strict::Kind::Null) return true;
  auto got = get(*v);
  if (!got) return false;
  out = *got;
  return true;
}

bool readDouble(const Strict& o, std::string_view k, std::optional<double>& out) {
  return readWith(o, k, out, [](const Strict& v) { return v.AsDouble(); });
}
bool readInt(const Strict& o, std::string_view k, std::optional<int64_t>& out) {
  return readWith(o, k, out, [](const Strict& v) { return v.AsInt64(); });
}
bool readUint(const Strict& o, std::string_view k, std::optional<uint64_t>& out) {
  return readWith(o, k, out, [](const Strict& v) { return v.AsUint64(); });
}
bool readBool(const Strict& o, std::string_view k, std::optional<bool>& out) {
  return readWith(o, k, out, [](const Strict& v) { return v.AsBool(); });
}

// A list of objects, each read by readOne; any bad entry fails the list.
template <class T, class ReadOne>
bool readList(const Strict& obj, std::string_view key, std::optional<std::vector<T>>& out,
              ReadOne readOne) {
  const Strict* v = obj.Find(key);
  if (!v || v->kind == Strict::Kind::Null) return true;
  if (v->kind != Strict::Kind::Array) return false;
  std::vector<T> list;
  for (const Strict& item : v->items) {
    if (item.kind != Strict::Kind::Object) return false;
    // A fresh entry for each item, so a member absent from one cannot carry over from the item
    // before.
    T entry;
    if (!readOne(item, entry)) return false;
    list.push_back(std::move(entry));
  }
  // Assigned only once every item has been read. An empty array therefore gives a present, empty
  // list, which differs from an absent one.
  out = std::move(list);
  return true;
}

// The body as one object, or none.
std::optional<Strict> object(std::string_view body) {
  // Text after the first value or a repeated key already fails in the parser; the kind check then
  // drops valid JSON that is not an object, such as ["open"].
  auto v = base::json::ParseStrict(body);
  if (!v || v->kind != Strict::Kind::Object) return std::nullopt;
  return std::move(*v);
}

// Shortest decimal that reads back as the same double, never an exponent.
std::string shortest(double x) {
  // Without an exponent the longest finite doubles need 309 digits before the point or 324 places
  // after it, so 400 characters are enough. 42.0 becomes "42" and 1e-7 becomes "0.0000001".
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
  if (ec != std::errc{}) return "0";
  return std::string(buf, end);
}

}  // namespace

ApiStatus ReadStatus(std::string_view body) {
  auto o = object(body);
  if (!o) return {};
  ApiStatus s;
  // The chain stops at the first bad member, when s may already hold earlier ones. With
  // window_state "open" and running_count 3.5 the window state is set before readInt fails, so the
  // last line must return a new empty record, not s.
  bool ok = readText(*o, "window_state", s.WindowState) &&
            readDouble(*o, "five_hour_util", s.FiveHourUtil) &&
            readDouble(*o, "seven_day_util", s.SevenDayUtil) &&
            readText(*o, "seven_day_resets_at", s.SevenDayResetsAt) &&
            readInt(*o, "running_count", s.RunningCount) &&
            readList(*o, "running_runs", s.RunningRuns,
                     [](const Strict& e, RunningRun& r) {
                       // An entry may lack any of its members, even all of them; only a wrong type
                       // makes it bad, and with it the list and the record.
                       return readText(e, "title", r.Title) && readInt(e, "run_id", r.RunID) &&
                              readText(e, "started_at", r.StartedAt);
                     }) &&
            readText(*o, "captured_at", s.CapturedAt) &&
            readList(*o, "limits", s.Limits,
                     [](const Strict& e, ApiLimit& l) {
                       return readText(e, "kind", l.Kind) && readBool(e, "is_active", l.IsActive);
                     }) &&
            readUint(*o, "pending_request_count", s.PendingRequestCount);
  return ok ? s : ApiStatus{};
}

ApiCaffeinate ReadCaffeinate(std::string_view body) {
  auto o = object(body);
  if (!o) return {};
  ApiCaffeinate c;
  bool ok = readBool(*o, "active", c.Active) && readText(*o, "reason", c.Reason) &&
            readText(*o, "uptime", c.Uptime) && readBool(*o, "manual", c.Manual);
  // The same all-or-nothing rule as ReadStatus. A caller cannot tell a bad body from "{}", as both
  // give an empty record.
  return ok ? c : ApiCaffeinate{};
}

bool SessionActive(const ApiStatus& s) {
  if (!s.Limits) return false;
  for (const auto& l : *s.Limits)
    if (l.Kind == "session" && l.IsActive == true) return true;
  return false;
}

int ColourLevel(const ApiStatus& s) {
  // Asked first, so that an active session limit wins over any utilisation: 10 % with such a limit
  // gives 3, not 0.
  if (SessionActive(s)) return 3;
  double u = s.FiveHourUtil.value_or(0);
  if (u < 60) return 0;
  if (u < 80) return 1;
  return 2;
}

bool Ring(const ApiStatus& s) {
  return s.PendingRequestCount.value_or(0) != 0;
}

std::string Signature(const ApiStatus& s, const ApiCaffeinate& c) {
  // Absent and zero give the same text, so going from one to the other rebuilds nothing.
  // CapturedAt is included, so a newer capture with equal numbers does rebuild. Run titles, uptime
  // and the manual flag are left out: a change in them reaches the menu only when another field
  // changes too.
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", shortest(s.FiveHourUtil.value_or(0)),
                     shortest(s.SevenDayUtil.value_or(0)), s.SevenDayResetsAt.value_or(""),
                     s.WindowState.value_or(""), s.RunningCount.value_or(0),
                     c.Active.value_or(false) ? "true" : "false", c.Reason.value_or(""),
                     s.CapturedAt.value_or(""), SessionActive(s) ? "true" : "false",
                     s.PendingRequestCount.value_or(0));
}

}  // namespace quorlane::desktop
