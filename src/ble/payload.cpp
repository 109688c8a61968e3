// The status record the device's firmware parses: its keys, types, codes and
// size limits are a wire format.

#include <fmt/format.h>

#include <cmath>
#include <numeric>

#include "base/json.hpp"
#include "base/text.hpp"
#include "ble/internal.hpp"

namespace quorlane::ble::internal {
namespace {

using base::json::Value;

// Set as the timeout of each lookup by itself. One push can make two of them, the pending requests
// and then the history.
constexpr std::chrono::milliseconds kLookupLimit{2000};

// A task in one of these states appears neither in the ticket list nor in the pending and running
// counts.
bool excluded(std::string_view status) {
  return status == "done" || status == "dismissed" || status == "failed";
}

// fitPayload measures a ticket by encoding this same value, so what is added here is counted in
// the size limit too. An empty name leaves the "n" key out.
Value ticketJson(const Ticket& t) {
  Value v = Value::object();
  v["id"] = t.id;
  v["s"] = t.code;
  if (!t.name.empty()) v["n"] = t.name;
  return v;
}

// Builds the record with only the first `tickets` entries, which must not exceed p.tickets.size().
// A coordinate of exactly 0 counts as not set and its key is left out, each axis on its own: lat 0
// with lon -122.5 yields only "lon".
Value payloadJson(const Payload& p, size_t tickets) {
  Value v = Value::object();
  v["pct"] = p.pct;
  v["spend"] = p.spend;
  v["limit"] = 100;
  v["pending"] = p.pending;
  v["running"] = p.running;
  if (!p.resets.empty()) v["resets"] = p.resets;
  v["req"] = p.req;
  Value list = Value::array();
  for (size_t i = 0; i < tickets; ++i) list.push_back(ticketJson(p.tickets[i]));
  v["tickets"] = std::move(list);
  if (p.lat != 0) v["lat"] = p.lat;
  if (p.lon != 0) v["lon"] = p.lon;
  if (!p.locName.empty()) v["loc_name"] = p.locName;
  if (!p.hist.empty()) v["hist"] = p.hist;
  return v;
}

// A GET of the daemon's own API with the lookups' limit; only a 200 counts.
std::optional<nlohmann::json> getJSON(BridgeState& b, const base::CancelToken& cancel,
                                      std::string_view path) {
  base::HttpRequest req;
  req.url = b.apiURL(path);
  req.timeout = kLookupLimit;
  auto resp = b.http.Do(req, cancel.StopToken());
  if (!resp || resp->status != 200) return std::nullopt;
  auto parsed = base::json::Parse(resp->body);
  // Both callers walk the result as a list, so any other JSON value counts as a failed lookup.
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

int mapTicketStatus(const domain::Task& t) {
  if (t.Status != "pr_created") return 0;
  for (const auto& pr : t.PRs)
    if (!pr.PRURL.empty()) return 2;
  return 1;
}

// Cuts to at most max bytes without splitting a UTF-8 character. With max 24, 22 digits followed
// by a three-byte character stop at 22, because 22 + 3 = 25 would pass the limit.
std::string cutTitle(std::string_view title, size_t max) {
  if (title.size() <= max) return std::string(title);
  size_t end = 0;
  while (end < title.size()) {
    uint32_t cp = 0;
    size_t n = base::DecodeRune(title, end, cp);
    // A step of zero would keep this loop from ever ending.
    if (n == 0) n = 1;  // a stray byte stands alone; the encoder replaces it
    if (end + n > max) break;
    end += n;
  }
  return std::string(title.substr(0, end));
}

// Halves go away from zero: 42.5 gives 43, -2.5 gives -3. NaN and the infinities become 0, and the
// clamp keeps the value within what llround can represent.
int64_t roundHalfAway(double v) {
  if (!std::isfinite(v)) return 0;
  return std::llround(std::clamp(v, -1e15, 1e15));
}

// The counts are taken here over every task that is not excluded, before fitPayload drops tickets,
// so they can exceed the number of tickets sent. Code 2 raises neither count. Without a snapshot
// the usage fields keep their defaults.
Payload makePayload(const std::vector<domain::Task>& tasks,
                    const std::optional<domain::UsageSnapshot>& snapshot, int64_t req,
                    const Location& loc, bool withName) {
  Payload p;
  if (snapshot) {
    p.pct = roundHalfAway(snapshot->FiveHourUtil);
    p.spend = roundHalfAway(snapshot->SevenDayUtil);
    p.resets = snapshot->FiveHourResetsAt;
  }
  for (const auto& t : tasks) {
    if (excluded(t.Status)) continue;
    Ticket ticket{t.DisplayID.empty() ? fmt::format("QL{}", t.ID) : t.DisplayID, mapTicketStatus(t),
                  cutTitle(t.Title)};
    if (ticket.code == 1) ++p.pending;
    if (ticket.code == 0) ++p.running;
    p.tickets.push_back(std::move(ticket));
  }
  p.req = req;
  p.lat = loc.Lat;
  p.lon = loc.Lon;
  if (withName) p.locName = loc.Name;
  return p;
}

std::string encodePayload(const Payload& p) {
  return base::json::Encode(payloadJson(p, p.tickets.size()));
}

// Shrinks p to what is sent and returns its text. The bare record already holds the empty
// brackets, so two tickets of 18 bytes add 18 + 1 + 18 = 37. If the bare record is already too
// long, no ticket is kept and the text is returned at its full length.
std::string fitPayload(Payload& p, const std::function<std::vector<double>()>& history) {
  // Dropping tickets one by one and encoding again each time is quadratic;
  // the record's length with the first k tickets follows from each ticket's
  // own length and the commas between them.
  const size_t bare = base::json::Encode(payloadJson(p, 0)).size();
  size_t keep = 0;
  size_t length = bare;
  for (const auto& t : p.tickets) {
    const size_t next = length + base::json::Encode(ticketJson(t)).size() + (keep > 0 ? 1 : 0);
    // Stops at the first ticket that doesn't fit, even if a shorter one follows, so the kept
    // tickets are an unbroken run from the front.
    if (next > kPayloadMax) break;
    length = next;
    ++keep;
  }
  p.tickets.resize(keep);
  std::string text = encodePayload(p);
  // history is called only past this point, which spares a long record the HTTP lookup.
  if (text.size() >= kHistoryBelow) return text;
  std::vector<double> hist = history();
  if (hist.empty()) return text;
  p.hist = std::move(hist);
  std::string withHistory = encodePayload(p);
  if (withHistory.size() <= kPayloadMax) return withHistory;
  // Leaves p describing exactly the text that is returned.
  p.hist.clear();
  return text;
}

// Picks kHistoryMax evenly spaced values, the first and last among them. With a maximum of 12,
// thirteen values give a step of 12/11: index 5 lands on 5.45, taken as 5, and index 6 on 6.55,
// taken as 7, so value 6 is skipped.
std::vector<double> sampleHistory(const std::vector<double>& values) {
  const size_t n = values.size();
  std::vector<double> taken;
  if (n <= kHistoryMax) {
    taken = values;
  } else {
    for (size_t i = 0; i < kHistoryMax; ++i) {
      const double at = static_cast<double>(n - 1) / static_cast<double>(kHistoryMax - 1) *
                        static_cast<double>(i);
      // Rounding rather than truncating also keeps the last pick on n - 1 when the product falls a
      // hair below it.
      taken.push_back(values[static_cast<size_t>(roundHalfAway(at))]);
    }
  }
  // One decimal place: 42.25 becomes 422.5, then 423, then 42.3.
  for (double& v : taken) v = std::isfinite(v) ? std::round(v * 10) / 10 : 0;
  return taken;
}

// A failed lookup counts as 0, and so does a list with an element that is not an object: no
// partial count is returned. An object without a string status is merely skipped.
int64_t fetchPendingRequests(BridgeState& b, const base::CancelToken& cancel) {
  auto list = getJSON(b, cancel, "/api/requests");
  if (!list) return 0;
  int64_t pending = 0;
  for (const auto& r : *list) {
    if (!r.is_object()) return 0;
    auto it = r.find("status");
    if (it != r.end() && it->is_string() && it->get_ref<const std::string&>() == "pending")
      ++pending;
  }
  return pending;
}

// An entry without a numeric value stays in the series as 0, so the others keep their places in
// time. An empty result makes fitPayload leave the history out.
std::vector<double> fetchUsageHistory(BridgeState& b, const base::CancelToken& cancel) {
  auto list = getJSON(b, cancel, "/api/usage/history?hours=5");
  if (!list) return {};
  std::vector<double> values;
  for (const auto& s : *list) {
    if (!s.is_object()) return {};
    auto it = s.find("five_hour_util");
    values.push_back(it != s.end() && it->is_number() ? it->get<double>() : 0);
  }
  return sampleHistory(values);
}

// Store and lookup failures only thin out the record; the write alone decides the returned status.
base::Status pushPayload(BridgeState& b, const base::CancelToken& cancel,
                         const Characteristic& status) {
  std::vector<domain::Task> tasks;
  if (auto listed = b.store->ListTasks(); !listed) {
    b.tasksFailure.Failed(fmt::format("ble: list tasks: {}", listed.error().message));
  } else {
    b.tasksFailure.Succeeded();
    tasks = std::move(*listed);
  }
  std::optional<domain::UsageSnapshot> snapshot;
  if (auto latest = b.store->LatestUsageSnapshot(); !latest) {
    b.snapshotFailure.Failed(fmt::format("ble: usage snapshot: {}", latest.error().message));
  } else {
    b.snapshotFailure.Succeeded();
    snapshot = std::move(*latest);
  }
  const int64_t req = fetchPendingRequests(b, cancel);
  Location loc;
  bool withName = false;
  {
    // The lock covers just this copy, so it is not held during the lookups or the write.
    std::lock_guard lock(b.mu);
    loc = Location{b.locName, b.lat, b.lon};
    withName = !b.locSent;
  }
  Payload p = makePayload(tasks, snapshot, req, loc, withName);
  const std::string text = fitPayload(p, [&] { return fetchUsageHistory(b, cancel); });
  // Returning here leaves locSent as it was, so a name that was not delivered goes out again with
  // the next push.
  if (auto written = b.central->Write(cancel, status, text); !written)
    return base::Wrap("ble write", written.error());
  {
    std::lock_guard lock(b.mu);
    b.locSent = true;
  }
  b.logger->Debugf("ble: pushed {} bytes", text.size());
  return {};
}

}  // namespace quorlane::ble::internal
