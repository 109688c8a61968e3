/*
 * Prints the pinned account, its token state, a fresh usage reading, task counts and the latest
 * runs. Each helper returns finished text and puts its own failure into that text, so one part
 * that fails does not stop the parts after it. Only a failed OpenDataFolder makes the command
 * return 1.
 */
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/http_client.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "scheduling/scheduling.hpp"
#include "usage/usage.hpp"

namespace quorlane::cmd {
namespace {

using namespace std::chrono_literals;

// Given to the HTTP client of the usage reading, so that a silent endpoint cannot hold up the task
// and run lines for long.
constexpr std::chrono::seconds kUsageDeadline{10};

// Brings a stored time to the clock's own tick, so it can be subtracted from a Now() reading.
base::Clock::time_point moment(const base::Time& t) {
  return std::chrono::time_point_cast<base::Clock::duration>(t.Nanos());
}

// Only reads what is stored: a refresh is left to the next real use.
std::string tokenFreshnessLine(const config::Config& cfg, base::Clock::time_point now) {
  auto bundle = usage::BundleForAccount(cfg.ClaudeConfigDir, cfg.SandboxKeychain,
                                        cfg.SandboxKeychainPasswordFile);
  if (!bundle) return fmt::format("Token:   error ({})\n", bundle.error().message);
  // Tested before the subtraction: a zero or negative expiry means none is known and would
  // otherwise be shown as expired.
  if (bundle->ExpiresAt <= 0) return "Token:   valid (no expiry info)\n";
  const auto remaining = moment(usage::ExpiresTime(*bundle)) - now;
  // Zero counts as expired, so FormatDuration gets only positive values here and cannot answer
  // "overdue"; 30 s left reads "valid 0m".
  if (remaining > base::Clock::duration::zero()) {
    return fmt::format("Token:   valid {}\n", FormatDuration(remaining));
  }
  return "Token:   expired (will refresh on next use)\n";
}

std::string usageLines(const config::Config& cfg) {
  usage::Client client(cfg.UsageURL, base::HttpClient(kUsageDeadline));
  // The account must be set before Fetch, so that the reading belongs to the pinned account.
  client.SetAccount(cfg.ClaudeConfigDir, cfg.SandboxKeychain, cfg.SandboxKeychainPasswordFile);
  auto snap = client.Fetch();
  if (!snap) return fmt::format("Usage: error fetching ({})\n", snap.error().message);

  // Taken after the fetch, which may last seconds, so the times left are right when printed: a
  // reset at 14:30 seen at 12:15 is "2h15m from now".
  const auto now = base::SystemClock().Now();
  std::string out = fmt::format("5-hour:  {:.1f}% utilization", snap->FiveHour.Utilization);
  if (!snap->FiveHour.ResetsAt.IsZero()) {
    const auto at = moment(snap->FiveHour.ResetsAt);
    out += fmt::format("  (resets {}, {} from now)", LocalClock(at), FormatDuration(at - now));
  }
  out += fmt::format("\n7-day:   {:.1f}% utilization", snap->SevenDay.Utilization);
  if (!snap->SevenDay.ResetsAt.IsZero()) {
    out += fmt::format("  (resets {})", FormatDuration(moment(snap->SevenDay.ResetsAt) - now));
  }
  out += "\n";
  for (const auto& w : snap->ScopedWeekly)
    out += fmt::format("  {} week: {}\n", w.Model, scheduling::PercentText(w.Percent));
  return out;
}

std::string taskLine(store::Store& st) {
  auto counts = st.TaskCountsByStatus();
  if (!counts) return fmt::format("Tasks: error ({})\n", counts.error().message);
  if (counts->empty()) return "Tasks: none\n";
  // Fixes the order of the output, whatever order the map has. A status with no entry in the map
  // is left out, and so is one that is not in this list.
  static constexpr std::array<std::string_view, 6> kShown = {"queued", "running", "resumable",
                                                             "done",   "failed",  "paused"};
  std::string out = "Tasks:";
  for (std::string_view status : kShown) {
    auto it = counts->find(std::string(status));
    if (it != counts->end()) out += fmt::format("  {}={}", status, it->second);
  }
  return out + "\n";
}

std::string runLines(store::Store& st) {
  auto runs = st.ListRuns(0, 3);
  if (!runs) return fmt::format("Runs: error ({})\n", runs.error().message);
  if (runs->empty()) return "Runs: none\n";
  const auto now = base::SystemClock().Now();
  std::string out = "\nLatest runs:\n";
  for (const auto& r : *runs) {
    out += fmt::format("  #{} task={} status={} attempt={} started={}", r.ID, r.TaskID, r.Status,
                       r.Attempt, FormatStartedAt(r.StartedAt, now));
    // The pull request and the error are added only when recorded, so a plain run ends after its
    // start time.
    if (!r.PRURL.empty()) out += " pr=" + r.PRURL;
    if (!r.Error.empty()) out += " err=" + r.Error;
    out += "\n";
  }
  return out;
}

}  // namespace

// Each part is written as soon as it is known: the usage reading may take
// its time.
int RunStatus() {
  auto opened = OpenDataFolder();
  if (!opened) return 1;
  const config::Config& cfg = opened->cfg;

  Print(stdout, "=== quorlane status ===\n\n");
  // Without a pinned account the token line is left out and the stored credentials are not read
  // for it.
  if (cfg.ClaudeConfigDir.empty()) {
    Print(stdout, "Account: inherited environment\n");
  } else {
    Print(stdout, fmt::format("Account: {} (keychain {})\n", cfg.ClaudeConfigDir,
                              usage::ConfigDirSuffix(cfg.ClaudeConfigDir)));
    Print(stdout, tokenFreshnessLine(cfg, base::SystemClock().Now()));
  }
  Print(stdout, "\n");
  Print(stdout, usageLines(cfg));
  Print(stdout, "\n");
  Print(stdout, taskLine(*opened->store));
  Print(stdout, runLines(*opened->store));
  return 0;
}

}  // namespace quorlane::cmd
