#pragma once

// A usage endpoint on loopback for daemons under test: every GET of
// /api/oauth/usage answers the body the test set, by default a quiet
// subscription (little used, windows resetting hours from now), so the
// scheduler launches at once.

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <string>

#include "base/time.hpp"
#include "support/loopback_server.hpp"

namespace quorlane::testutil {

// The endpoint's JSON with both windows; the reset times lie hours ahead.
inline std::string UsageBody(double fiveHourUtil, double sevenDayUtil) {
  const auto now = std::chrono::system_clock::now();
  auto stamp = [](std::chrono::system_clock::time_point t) { return base::FormatStamp(t); };
  return fmt::format(R"({{"five_hour":{{"utilization":{},"resets_at":"{}"}},)"
                     R"("seven_day":{{"utilization":{},"resets_at":"{}"}}}})",
                     fiveHourUtil, stamp(now + std::chrono::hours(3)), sevenDayUtil,
                     stamp(now + std::chrono::hours(72)));
}

class UsageEndpoint {
 public:
  UsageEndpoint() {
    server_.Server().Get("/api/oauth/usage",
                         [this](const httplib::Request&, httplib::Response& res) {
                           std::lock_guard lk(mu_);
                           ++requests_;
                           res.set_content(body_, "application/json");
                         });
  }

  bool Start() { return server_.Start(); }
  std::string URL() const { return server_.URL("/api/oauth/usage"); }

  void SetBody(std::string body) {
    std::lock_guard lk(mu_);
    body_ = std::move(body);
  }
  int Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::string body_ = UsageBody(10, 5);
  int requests_ = 0;
  LoopbackServer server_;  // last: stops before the members its handler uses go
};

}  // namespace quorlane::testutil
