// Where the machine is, settled once at start: the system's location service
// through a small Swift program, else an IP-geolocation document, else the
// build's default.

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "ble/internal.hpp"

namespace quorlane::ble::internal {
namespace {

using namespace std::chrono_literals;

// Has to exceed the 5 s the program itself may wait for a fix, as swift must also compile and
// start it within this limit.
constexpr auto kSwiftLimit = 15s;
constexpr auto kIPInfoLimit = 5s;
constexpr size_t kIPInfoMax = 64 << 10;

// Asks CoreLocation for one fix, to about a kilometre, waiting at most 5 s;
// prints "lat,lon" and exits 0, or exits 1 without one.
constexpr std::string_view kCoreLocationScript = R"swift(import CoreLocation
import Foundation

final class OneFix: NSObject, CLLocationManagerDelegate {
    let done = DispatchSemaphore(value: 0)
    var coordinate: CLLocationCoordinate2D?

    func locationManager(_ manager: CLLocationManager, didUpdateLocations locations: [CLLocation]) {
        if let last = locations.last { coordinate = last.coordinate }
        done.signal()
    }

    func locationManager(_ manager: CLLocationManager, didFailWithError error: Error) {
        done.signal()
    }
}

let fix = OneFix()
let manager = CLLocationManager()
manager.delegate = fix
manager.desiredAccuracy = kCLLocationAccuracyKilometer
manager.requestLocation()
_ = fix.done.wait(timeout: .now() + 5)
guard let c = fix.coordinate else { exit(1) }
print("\(c.latitude),\(c.longitude)")
exit(0)
)swift";

// The two numbers of "lat,lon"; none when text has another shape.
std::optional<std::pair<std::string_view, std::string_view>> splitPair(std::string_view text) {
  // Exactly one comma is accepted, so "48.1374" and "1,2,3" both give none. The halves are not
  // trimmed or checked here; parseReal does that. They point into text, which must outlive them.
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos || text.find(',', comma + 1) != std::string_view::npos)
    return std::nullopt;
  return std::pair{text.substr(0, comma), text.substr(comma + 1)};
}

// A missing field and one of another type both read as empty, so callers need only one check.
std::string textField(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

base::Result<double> parseReal(std::string_view text) {
  text = base::TrimSpace(text);
  double v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it can't use, so the end is compared too: "0x10" reads
  // as 0 and stops at the x, which refuses it. It does accept "nan" and "inf", hence the test for
  // a finite value.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v))
    return base::Fail(fmt::format("invalid number {}", base::QuoteText(text)));
  return v;
}

// Writes the program to a temporary file, runs it with swift and parses the single pair it prints.
// Any failure is returned as an error, which resolveLocation takes as the sign to try the next
// source.
base::Result<std::pair<double, double>> locationViaCoreLocation(const base::CancelToken& root) {
  auto file = TRY(base::CreateTempFile("quorpod-loc-", ".swift"));
  // Removes the file on every way out from here on, including the early returns inside TRY.
  struct Remove {
    std::string path;
    ~Remove() { (void)::unlink(path.c_str()); }
  } remove{file.path};
  if (!base::WriteAll(file.fd.Get(), kCoreLocationScript))
    return base::Fail(fmt::format("write {}: {}", file.path, base::ErrnoText(errno)));
  file.fd.Reset();

  base::Command cmd;
  cmd.argv = {"swift", file.path};
  cmd.timeout = kSwiftLimit;
  auto ran = base::RunProcess(cmd, root.StopToken());
  if (!ran) return base::Wrap("swift location", ran.error());
  // RunProcess succeeding only means the program ran; a non-zero exit, such as the program's 1
  // when it has no fix, is caught here.
  if (auto ok = ran->Check(); !ok) return base::Wrap("swift location", ok.error());
  const std::string_view out = base::TrimSpace(ran->stdout_data);
  auto parts = splitPair(out);
  if (!parts) return base::Fail(fmt::format("unexpected output: {}", ran->stdout_data));
  // Extra output is refused here if not by the comma count: "37.1,-122.2" followed by a line
  // "warning: slow" still has one comma, but its second half is no number.
  const double lat = TRY(parseReal(parts->first));
  const double lon = TRY(parseReal(parts->second));
  return std::pair{lat, lon};
}

base::Result<Location> locationViaIPInfo(BridgeState& b, const base::CancelToken& root) {
  base::HttpRequest req;
  req.url = b.locationURL;
  req.timeout = kIPInfoLimit;
  req.max_body = kIPInfoMax;
  auto resp = TRY(b.http.Do(req, root.StopToken()));
  // Whatever the status: an error document just lacks the fields.
  auto doc = TRY(base::json::Parse(resp.body));
  if (!doc.is_object()) return base::Fail("geolocation answer is not an object");
  // Kept in a named variable because parts holds views into it.
  const std::string loc = textField(doc, "loc");
  auto parts = splitPair(loc);
  if (!parts) return base::Fail(fmt::format("invalid loc field: {}", base::QuoteText(loc)));
  Location found;
  found.Lat = TRY(parseReal(parts->first));
  found.Lon = TRY(parseReal(parts->second));
  found.Name = textField(doc, "city");
  if (const std::string region = textField(doc, "region"); !region.empty())
    found.Name += ", " + region;
  return found;
}

// Has no failure of its own: the constructor's defaults stay wherever no source gives something
// better. The lock b.mu is held for the assignments only, never across the swift run or the
// request, which can take seconds.
void resolveLocation(BridgeState& b, const base::CancelToken& root) {
  if (auto fix = locationViaCoreLocation(root)) {
    {
      std::lock_guard lock(b.mu);
      b.lat = fix->first;
      b.lon = fix->second;
    }
    b.logger->Infof("ble: location via CoreLocation: {:.3f}, {:.3f}", fix->first, fix->second);
    // This answer is used for its name alone and its coordinates are dropped, since the fix is
    // already stored. If the request fails or names no place, the default's name stays beside the
    // new coordinates, without a log line.
    if (auto named = locationViaIPInfo(b, root); named && !named->Name.empty()) {
      std::lock_guard lock(b.mu);
      b.locName = named->Name;
    }
    return;
  }
  if (auto found = locationViaIPInfo(b, root)) {
    {
      std::lock_guard lock(b.mu);
      b.lat = found->Lat;
      b.lon = found->Lon;
      // An answer without city and region still supplies coordinates; the stored name is then
      // kept, though the log line shows empty brackets.
      if (!found->Name.empty()) b.locName = found->Name;
    }
    b.logger->Infof("ble: location via ipinfo: {:.3f}, {:.3f} ({})", found->Lat, found->Lon,
                    found->Name);
    return;
  }
  // Fetched again just for the log line; the state already holds these values.
  const Location home = DefaultLocation();
  b.logger->Infof("ble: using default location: {} ({:.3f}, {:.3f})", home.Name, home.Lat,
                  home.Lon);
}

}  // namespace quorlane::ble::internal
