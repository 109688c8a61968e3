#pragma once

// What the tray reads of the daemon: the status record and the keep-awake
// state, read strictly (one bad member makes the whole record absent), and
// what the tray derives from them: the colour level, the ring and the
// signature that tells whether the menu must be rebuilt.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorlane::desktop {

struct RunningRun {
  std::optional<std::string> Title;
  std::optional<int64_t> RunID;
  std::optional<std::string> StartedAt;
};

struct ApiLimit {
  std::optional<std::string> Kind;
  std::optional<bool> IsActive;
};

// GET /api/status; every member absent when the reading failed.
struct ApiStatus {
  std::optional<std::string> WindowState;
  std::optional<double> FiveHourUtil;
  std::optional<double> SevenDayUtil;
  std::optional<std::string> SevenDayResetsAt;
  std::optional<int64_t> RunningCount;
  std::optional<std::vector<RunningRun>> RunningRuns;
  std::optional<std::string> CapturedAt;
  std::optional<std::vector<ApiLimit>> Limits;
  std::optional<uint64_t> PendingRequestCount;
};

// GET /api/caffeinate.
struct ApiCaffeinate {
  std::optional<bool> Active;
  std::optional<std::string> Reason;
  std::optional<std::string> Uptime;
  std::optional<bool> Manual;
};

// A body that is not exactly one JSON object read by the rules (a key twice,
// a member of the wrong type, an integer written with a fraction...) gives
// the record with every member absent. Keys not listed are skipped.
ApiStatus ReadStatus(std::string_view body);
ApiCaffeinate ReadCaffeinate(std::string_view body);

// A limit of kind "session" (exactly) that is active.
bool SessionActive(const ApiStatus& s);

// 3 with an active session limit, else by the five-hour utilisation: below
// 60 gives 0, below 80 gives 1, else 2. (4, the grey of start-up, is never
// derived.)
int ColourLevel(const ApiStatus& s);

// Requests wait for the developer.
bool Ring(const ApiStatus& s);

// The ten fields joined by "|" that decide whether the menu is rebuilt.
std::string Signature(const ApiStatus& s, const ApiCaffeinate& c);

}  // namespace quorlane::desktop
