// The settings, account, usage and analytics endpoints: thin readers over
// the store, the configuration and the scheduler.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/clock.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "server/impl.hpp"
#include "usage/usage.hpp"

namespace quorlane::server {
namespace {

using internal::writeError;
using internal::writeJSON;
using internal::writeJSONBody;
using internal::writeStatus;
using Settings = std::map<std::string, std::string>;

// What PUT /api/config may change.
constexpr std::array<std::string_view, 15> kWritableKeys = {
    "parallel_n",
    "util_threshold",
    "sevenday_threshold",
    "model",
    "poll_interval_sec",
    "max_attempts",
    "max_auto_continue",
    "worktree_root",
    "dry_run",
    "notify_on_review",
    "onboarding_completed",
    "human_request_wait_sec",
    "agent_capture_auto_approve",
    "capture_approval_wait_sec",
    "capture_retention_days",
};

// Shown by GET, refused by PUT: the daemon reads them only at start-up.
constexpr std::array<std::string_view, 3> kReadOnlyKeys = {"base_code_dir", "port", "usage_url"};

constexpr double kDefaultHistoryHours = 5;
constexpr int64_t kHistoryPage = internal::kUsageHistoryPage;
constexpr size_t kHistoryPiece = 64 << 10;
constexpr double kMaxHistoryHours = 168;
constexpr int64_t kDefaultDays = 30;
constexpr int64_t kMaxDays = 365;

template <size_t N>
bool listed(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Whole text as a decimal number: an optional sign, digits with an optional
// fraction, an optional exponent. Nothing else reads, so strtod's "nan",
// "inf", hex forms and blanks do not; a value beyond a double does not.
std::optional<double> parseDecimal(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t start = i;
    while (i < s.size() && isDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t mantissa = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  // from_chars takes no leading '+'.
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as the nearest double; overflow does not read.
    double r = std::strtod(std::string(s).c_str(), nullptr);
    if (std::isinf(r)) return std::nullopt;
    return r;
  }
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

const std::string* setting(const Settings& s, const char* key) {
  auto it = s.find(key);
  return it == s.end() ? nullptr : &it->second;
}

int64_t intOr(const Settings& s, const char* key, int64_t fallback) {
  const std::string* v = setting(s, key);
  if (v == nullptr) return fallback;
  return base::ParseInt64(*v).value_or(fallback);
}

double numberOr(const Settings& s, const char* key, double fallback) {
  const std::string* v = setting(s, key);
  if (v == nullptr) return fallback;
  return parseDecimal(*v).value_or(fallback);
}

// A row counts even with an empty value.
std::string textOr(const Settings& s, const char* key, const std::string& fallback) {
  const std::string* v = setting(s, key);
  return v == nullptr ? fallback : *v;
}

bool isTrue(std::string_view v) {
  return v == "true" || v == "1";
}

bool flagOr(const Settings& s, const char* key, bool fallback) {
  const std::string* v = setting(s, key);
  return v == nullptr ? fallback : isTrue(*v);
}

// The stored text of a PUT value; none for null, a list or an object. The
// front end sends text; numbers are written out in full, never with an
// exponent, so that the loader's integer keys read them.
std::optional<std::string> settingText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (!v.is_number()) return std::nullopt;
  // Wide enough for every double in fixed notation.
  char buf[512];
  std::to_chars_result r;
  if (v.is_number_unsigned()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    r = std::to_chars(buf, buf + sizeof buf, v.get<int64_t>());
  } else {
    r = std::to_chars(buf, buf + sizeof buf, v.get<double>(), std::chars_format::fixed);
  }
  if (r.ec != std::errc()) return std::nullopt;
  return std::string(buf, r.ptr);
}

base::json::Value accountView(const config::Account& a, bool active) {
  base::json::Value v = config::ToJson(a);
  v["active"] = active;
  return v;
}

}  // namespace

void Server::Impl::registerSettingsRoutes() {
  add("GET", "/api/accounts", &Impl::handleListAccounts);
  add("POST", "/api/accounts/select", &Impl::handleSelectAccount, kTellStatus);
  add("GET", "/api/usage", &Impl::handleUsage);
  add("GET", "/api/usage/history", &Impl::handleUsageHistory);
  add("GET", "/api/usage/leaderboard", &Impl::handleLeaderboard);
  add("GET", "/api/usage/cost-efficiency", &Impl::handleCostEfficiency);
  add("GET", "/api/usage/streak", &Impl::handleStreak);
  add("GET", "/api/usage/achievements", &Impl::handleAchievements);
  add("GET", "/api/config", &Impl::handleGetConfig);
  add("PUT", "/api/config", &Impl::handlePutConfig);
}

void Server::Impl::handleGetConfig(Exchange& x) {
  auto all = st_.AllSettings();
  if (!all) return writeError(x.res, 500, all.error().message);
  const Settings& s = *all;
  // The table wins here even where the loader lets the environment win: this
  // is what the settings view edits.
  base::json::Value v = base::json::Value::object();
  v["parallel_n"] = intOr(s, "parallel_n", cfg_.ParallelN);
  v["util_threshold"] = numberOr(s, "util_threshold", cfg_.UtilThreshold);
  v["sevenday_threshold"] = numberOr(s, "sevenday_threshold", cfg_.SevenDayThreshold);
  v["model"] = textOr(s, "model", cfg_.Model);
  v["poll_interval_sec"] = intOr(s, "poll_interval_sec", cfg_.PollIntervalSec);
  v["max_attempts"] = intOr(s, "max_attempts", cfg_.MaxAttempts);
  v["max_auto_continue"] = intOr(s, "max_auto_continue", cfg_.MaxAutoContinue);
  v["base_code_dir"] = textOr(s, "base_code_dir", cfg_.BaseCodeDir);
  v["worktree_root"] = textOr(s, "worktree_root", cfg_.WorktreeRoot);
  v["port"] = intOr(s, "port", cfg_.Port);
  v["usage_url"] = textOr(s, "usage_url", cfg_.UsageURL);
  v["dry_run"] = flagOr(s, "dry_run", cfg_.DryRun);
  v["notify_on_review"] = textOr(s, "notify_on_review", "true");
  v["onboarding_completed"] = flagOr(s, "onboarding_completed", false);
  v["human_request_wait_sec"] = intOr(s, "human_request_wait_sec", 600);
  v["agent_capture_auto_approve"] = flagOr(s, "agent_capture_auto_approve", false);
  v["capture_approval_wait_sec"] = intOr(s, "capture_approval_wait_sec", 120);
  v["capture_retention_days"] = intOr(s, "capture_retention_days", 30);
  if (const std::string* id = setting(s, "checked_out_task_id")) v["checked_out_task_id"] = *id;
  writeJSON(x.res, 200, v);
}

void Server::Impl::handlePutConfig(Exchange& x) {
  auto b = body(x);
  if (!b) return;
  // Every key is checked before anything is stored, and all are stored
  // together, so a refused body changes nothing.
  Settings values;
  for (const auto& [key, value] : b->Object().items()) {
    if (listed(kReadOnlyKeys, key)) {
      return writeError(
          x.res, 400,
          fmt::format("read-only config key: {} (set it via env var or the settings table, "
                      "then restart)",
                      key));
    }
    if (!listed(kWritableKeys, key)) {
      return writeError(x.res, 400, fmt::format("unknown config key: {}", key));
    }
    auto text = settingText(value);
    if (!text) return writeError(x.res, 400, "invalid JSON");
    values[key] = std::move(*text);
  }
  if (auto stored = st_.SetSettings(values); !stored) {
    return writeError(x.res, 500, stored.error().message);
  }
  reloadConfig();
  writeStatus(x.res, 200, "updated");
}

void Server::Impl::reloadConfig() {
  config::Config fresh = config::Load(&st_);
  applyCleanupRoots(fresh);
  sched_.SetConfig(std::move(fresh));
  tell(kTellStatus);
}

void Server::Impl::handleListAccounts(Exchange& x) {
  const std::string active = sched_.ActiveConfigDir();
  base::json::Value list = base::json::Value::array();
  list.push_back(accountView(
      config::Account{.Label = "inherited environment", .Source = "inherited"}, active.empty()));
  bool found = false;
  for (const auto& a : config::DiscoverAccounts()) {
    bool isActive = !active.empty() && a.ConfigDir == active;
    found = found || isActive;
    list.push_back(accountView(a, isActive));
  }
  // A folder chosen outside discovery (the environment, an older setting)
  // still shows, so the view can say which account is in use.
  if (!active.empty() && !found) {
    list.push_back(accountView(config::Account{.ConfigDir = active,
                                               .Label = active + " (pinned)",
                                               .Source = "custom",
                                               .KeychainSuffix = usage::ConfigDirSuffix(active)},
                               true));
  }
  base::json::Value v = base::json::Value::object();
  v["active_config_dir"] = active;
  v["accounts"] = std::move(list);
  writeJSON(x.res, 200, v);
}

void Server::Impl::handleSelectAccount(Exchange& x) {
  auto b = body(x);
  if (!b) return;
  std::string dir;
  if (!b->Text("config_dir", dir)) return writeError(x.res, 400, "invalid JSON");
  std::string keychain, passwordFile;
  if (!dir.empty()) {
    auto accounts = config::DiscoverAccounts();
    auto it = std::find_if(accounts.begin(), accounts.end(),
                           [&](const config::Account& a) { return a.ConfigDir == dir; });
    if (it == accounts.end()) {
      return writeError(x.res, 400, "unknown account (not among discovered accounts)");
    }
    keychain = it->SandboxKeychain;
    passwordFile = it->SandboxPasswordFile;
  }
  // Stored together: half a switch would pair one account's folder with
  // another's keychain at the next start. Empty values are stored, not
  // removed, so the choice keeps winning over the environment.
  if (auto stored = st_.SetSettings({{"claude_config_dir", dir},
                                     {"sandbox_keychain", keychain},
                                     {"sandbox_keychain_password_file", passwordFile}});
      !stored) {
    return writeError(x.res, 500, stored.error().message);
  }
  sched_.SetAccount(dir, keychain, passwordFile);
  base::json::Value v = base::json::Value::object();
  v["status"] = "selected";
  v["config_dir"] = dir;
  writeJSON(x.res, 200, v);
}

void Server::Impl::handleUsage(Exchange& x) {
  auto snap = st_.LatestUsageSnapshot();
  if (!snap) return writeError(x.res, 500, snap.error().message);
  if (!*snap) return writeJSON(x.res, 200, base::json::Value::object());
  writeJSON(x.res, 200, domain::ToJson(**snap));
}

void Server::Impl::handleUsageHistory(Exchange& x) {
  // A bad value is never an error: the desk device asks with whatever it has.
  double hours = parseDecimal(x.req.get_param_value("hours")).value_or(kDefaultHistoryHours);
  if (!(hours > 0) || hours > kMaxHistoryHours) hours = kDefaultHistoryHours;
  auto span = std::chrono::duration_cast<base::Clock::duration>(
      std::chrono::duration<double, std::ratio<3600>>(hours));
  const base::Clock::time_point since = base::SystemClock().Now() - span;
  // Seven days of readings are a hundred megabytes of answer: written a page
  // at a time as they are read, the first bytes leave with the first page
  // and the store is held only while a page is read.
  struct Stream {
    store::Store::UsageCursor cursor;
    std::vector<domain::UsageSnapshot> page;
    std::string buf;
    base::json::Writer w{buf};
  };
  auto s = std::make_shared<Stream>();
  if (auto first = st_.UsageSnapshotsPage(since, s->cursor, kHistoryPage, s->page); !first)
    return writeError(x.res, 500, first.error().message);
  // A short page is the last: the list closes after it.
  auto lastPage = [](const Stream& in) { return int64_t(in.page.size()) < kHistoryPage; };
  s->w.BeginArray();
  if (lastPage(*s)) {
    for (const auto& snap : s->page) domain::WriteJson(s->w, snap);
    s->w.EndArray();
    s->buf.push_back('\n');
    return writeJSONBody(x.res, 200, std::move(s->buf));
  }
  x.res.status = 200;
  x.res.set_chunked_content_provider(
      "application/json", [s, since, lastPage, &store = st_](size_t, httplib::DataSink& sink) {
        // The page goes out in pieces that stay in the processor's cache:
        // the library copies each piece twice more on its way to the socket.
        for (const auto& snap : s->page) {
          domain::WriteJson(s->w, snap);
          if (s->buf.size() < kHistoryPiece) continue;
          if (!sink.write(s->buf.data(), s->buf.size())) return false;
          s->buf.clear();
        }
        if (lastPage(*s)) {
          s->w.EndArray();
          s->buf.push_back('\n');
          if (!sink.write(s->buf.data(), s->buf.size())) return false;
          sink.done();
          return true;
        }
        // Too late for an error status: a cut answer is the client's sign.
        return bool(store.UsageSnapshotsPage(since, s->cursor, kHistoryPage, s->page));
      });
}

void Server::Impl::handleLeaderboard(Exchange& x) {
  auto board = st_.Leaderboard();
  if (!board) return writeError(x.res, 500, board.error().message);
  writeJSON(x.res, 200, domain::ToJson(*board));
}

void Server::Impl::handleCostEfficiency(Exchange& x) {
  int64_t days = kDefaultDays;
  if (std::string raw = x.req.get_param_value("days"); !raw.empty()) {
    auto parsed = base::ParseInt64(raw);
    if (!parsed || *parsed < 1 || *parsed > kMaxDays) {
      return writeError(x.res, 400, "days must be an integer in 1..365");
    }
    days = *parsed;
  }
  auto ce = st_.CostEfficiency(days);
  if (!ce) return writeError(x.res, 500, ce.error().message);
  writeJSON(x.res, 200, domain::ToJson(*ce));
}

void Server::Impl::handleStreak(Exchange& x) {
  auto streak = st_.Streak();
  if (!streak) return writeError(x.res, 500, streak.error().message);
  writeJSON(x.res, 200, domain::ToJson(*streak));
}

void Server::Impl::handleAchievements(Exchange& x) {
  auto a = st_.Achievements();
  if (!a) return writeError(x.res, 500, a.error().message);
  writeJSON(x.res, 200, domain::ToJson(*a));
}

}  // namespace quorlane::server
