#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/process.hpp"
#include "base/text.hpp"
#include "usage/internal.hpp"
#include "usage/usage.hpp"

#ifndef QUORLANE_PROJECT_URL
#error "QUORLANE_PROJECT_URL must be set by the build"
#endif

namespace quorlane::usage {

using base::Error;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kFallbackVersion = "2.0.0";
constexpr auto kVersionTimeout = 10s;

// How a single exchange with the endpoint ended, when it did not give a reading.
struct FetchFailure {
  Error err;
  bool unauthorized = false;
};

Error rateLimited(std::chrono::nanoseconds retryAfter) {
  auto d = std::make_shared<ErrRateLimited429>();
  std::string text(kErrRateLimited429);
  if (retryAfter.count() > 0) {
    text = fmt::format("{}, retry after {}", kErrRateLimited429, base::FormatDuration(retryAfter));
    d->RetryAfter = retryAfter;
  }
  return base::MakeError(std::move(text), base::ErrorKind::RateLimited, std::move(d));
}

// Members of the answer are all optional; a member of the wrong type is an error.
struct Reader {
  const nlohmann::json& obj;
  std::string where;

  Result<const nlohmann::json*> member(const char* key, bool (nlohmann::json::*is)() const noexcept,
                                       const char* what) const {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    if (!((*it).*is)())
      return Fail(fmt::format("decode usage response: {}{} is not {}", where, key, what));
    return &*it;
  }
  Result<double> number(const char* key) const {
    const nlohmann::json* m = TRY(member(key, &nlohmann::json::is_number, "a number"));
    return m ? m->get<double>() : 0.0;
  }
  Result<std::string> text(const char* key) const {
    const nlohmann::json* m = TRY(member(key, &nlohmann::json::is_string, "a string"));
    return m ? m->get<std::string>() : std::string();
  }
  Result<bool> boolean(const char* key) const {
    const nlohmann::json* m = TRY(member(key, &nlohmann::json::is_boolean, "a boolean"));
    return m ? m->get<bool>() : false;
  }
  Result<const nlohmann::json*> object(const char* key) const {
    return member(key, &nlohmann::json::is_object, "an object");
  }
};

Result<Window> decodeWindow(const nlohmann::json& w, const std::string& name) {
  Reader r{w, name + "."};
  const double util = TRY(r.number("utilization"));
  const std::string resets = TRY(r.text("resets_at"));
  return internal::ParseWindow(util, resets);
}

struct APILimit {
  Limit limit;
  bool hasModel = false;
};

Result<APILimit> decodeLimit(const nlohmann::json& l, size_t index) {
  if (!l.is_object() && !l.is_null())
    return Fail(fmt::format("decode usage response: limits[{}] is not an object", index));
  static const nlohmann::json empty = nlohmann::json::object();
  Reader r{l.is_null() ? empty : l, fmt::format("limits[{}].", index)};
  APILimit out;
  Limit& lim = out.limit;
  lim.Kind = TRY(r.text("kind"));
  lim.Group = TRY(r.text("group"));
  lim.Percent = TRY(r.number("percent"));
  lim.Severity = TRY(r.text("severity"));
  lim.IsActive = TRY(r.boolean("is_active"));
  lim.ResetsAt = TRY(r.text("resets_at"));
  const nlohmann::json* scope = TRY(r.object("scope"));
  if (!scope) return out;
  Reader sr{*scope, fmt::format("limits[{}].scope.", index)};
  const nlohmann::json* model = TRY(sr.object("model"));
  if (!model) return out;
  Reader mr{*model, fmt::format("limits[{}].scope.model.", index)};
  lim.ScopeModel = TRY(mr.text("display_name"));
  out.hasModel = true;
  return out;
}

// Parses the whole value with one strptime layout, as UTC.
// Seconds since the epoch: a date may lie beyond what nanoseconds hold.
std::optional<int64_t> parseHTTPDate(const std::string& value, const char* layout) {
  struct tm tm {};
  const char* end = strptime(value.c_str(), layout, &tm);
  if (!end || *end != '\0') return std::nullopt;
  return int64_t(timegm(&tm));
}

Result<std::vector<APILimit>> decodeLimits(const Reader& r) {
  const nlohmann::json* limits = TRY(r.member("limits", &nlohmann::json::is_array, "an array"));
  std::vector<APILimit> decoded;
  if (!limits) return decoded;
  size_t i = 0;
  for (const auto& l : *limits) decoded.push_back(TRY(decodeLimit(l, i++)));
  return decoded;
}

Result<std::optional<Window>> optionalWindow(const Reader& r, const char* key) {
  const nlohmann::json* m = TRY(r.object(key));
  if (!m) return std::optional<Window>();
  return std::optional<Window>(TRY(decodeWindow(*m, key)));
}

// The list of limits, when the answer has one, names the windows instead of
// the window members.
void applyLimits(Snapshot& s, const std::vector<APILimit>& decoded) {
  for (const auto& d : decoded) {
    const Limit& l = d.limit;
    s.Limits.push_back(l);
    if (l.Kind == "session") {
      s.FiveHour = internal::ParseWindow(l.Percent, l.ResetsAt);
    } else if (l.Kind == "weekly_all") {
      s.SevenDay = internal::ParseWindow(l.Percent, l.ResetsAt);
    } else if (l.Kind == "weekly_scoped" && d.hasModel) {
      s.ScopedWeekly.push_back({l.ScopeModel, l.Percent});
    }
  }
}

}  // namespace

namespace internal {

base::Time ParseFlexTime(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  return t ? *t : base::Time::Zero();
}

Window ParseWindow(double utilization, std::string_view resetsAt) {
  return Window{utilization, ParseFlexTime(resetsAt)};
}

Result<Snapshot> ParseAPIResponse(std::string_view body, base::Clock::time_point capturedAt) {
  auto parsed = base::json::Parse(body);
  if (!parsed) return base::Wrap("decode usage response", parsed.error());
  nlohmann::json doc = std::move(*parsed);
  if (doc.is_null()) doc = nlohmann::json::object();
  if (!doc.is_object()) return Fail("decode usage response: the answer is not an object");

  Snapshot s;
  s.CapturedAt =
      base::Time::FromSysNanos(std::chrono::time_point_cast<std::chrono::nanoseconds>(capturedAt));
  s.Raw = std::string(body);
  const Reader r{doc, ""};
  const std::vector<APILimit> decoded = TRY(decodeLimits(r));
  const std::optional<Window> fiveHour = TRY(optionalWindow(r, "five_hour"));
  const std::optional<Window> sevenDay = TRY(optionalWindow(r, "seven_day"));
  s.SevenDayOpus = TRY(optionalWindow(r, "seven_day_opus"));
  if (!decoded.empty()) {
    applyLimits(s, decoded);
  } else {
    if (fiveHour) s.FiveHour = *fiveHour;
    if (sevenDay) s.SevenDay = *sevenDay;
  }
  return s;
}

std::chrono::nanoseconds ParseRetryAfter(std::string_view value, base::Clock::time_point now) {
  std::string v(value);
  if (v.empty()) return 0ns;
  // Saturate rather than overflow on an absurd value.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / 1000000000;
  std::string_view digits = v;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (base::AllDigits(digits)) {
    while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
    if (digits.size() > 18) return std::chrono::seconds{kMaxSec};
    int64_t secs = std::stoll(std::string(digits));
    if (secs > 0) return std::chrono::seconds{std::min(secs, kMaxSec)};
  }
  // The three date forms of HTTP/1.1, in this order.
  for (const char* layout :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    if (auto t = parseHTTPDate(v, layout)) {
      const auto sinceEpoch = now.time_since_epoch();
      const auto nowSec = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
      const int64_t ahead = *t - nowSec.count();
      if (ahead <= 0) return 0ns;
      if (ahead >= kMaxSec) return std::chrono::seconds{kMaxSec};
      return std::chrono::seconds{ahead} - (sinceEpoch - nowSec);
    }
  }
  return 0ns;
}

}  // namespace internal

base::json::Value ToJson(const Window& w) {
  base::json::Value v = base::json::Value::object();
  v["utilization"] = w.Utilization;
  v["resets_at"] = base::FormatRFC3339Nano(w.ResetsAt);
  return v;
}

base::json::Value ToJson(const Limit& l) {
  base::json::Value v = base::json::Value::object();
  v["kind"] = l.Kind;
  v["group"] = l.Group;
  v["percent"] = l.Percent;
  v["severity"] = l.Severity;
  v["is_active"] = l.IsActive;
  v["resets_at"] = l.ResetsAt;
  base::json::PutOmitEmpty(v, "scope_model", l.ScopeModel);
  return v;
}

namespace {

// The usage endpoint answered a status nothing else reads.
struct ErrUnexpectedStatus : base::ErrorDetail {
  explicit ErrUnexpectedStatus(int s) : status(s) {}
  int status;
};

}  // namespace

std::string FailureKind(const Error& err) {
  if (std::string held = HeldRefusalOf(err); !held.empty()) return "held refresh: " + held;
  if (const auto* answer = err.As<ErrUnexpectedStatus>())
    return fmt::format("usage API returned {}", answer->status);
  if (!err.Is(base::ErrorKind::Timeout)) return err.message;
  std::string kind;
  for (char c : err.message) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit)
      kind += c;
    else if (kind.empty() || kind.back() != '#')
      kind += '#';
  }
  return kind;
}

std::string HeldRefusalOf(const Error& err) {
  const auto* held = err.As<ErrRefreshHeld>();
  return held ? held->Refusal : std::string();
}

bool IsRateLimited429(const Error& err) {
  return err.As<ErrRateLimited429>() != nullptr;
}

std::chrono::nanoseconds RetryAfterFrom(const Error& err) {
  const auto* limit = err.As<ErrRateLimited429>();
  return limit ? limit->RetryAfter : 0ns;
}

Client::Client(std::string url, base::HttpClient http, const base::WallClock& clock)
    : url_(std::move(url)), http_(std::move(http)), clock_(&clock) {}

void Client::SetAccount(std::string configDir, std::string sandboxKeychain,
                        std::string sandboxKeychainPasswordFile) {
  std::lock_guard lk(mu_);
  claudeConfigDir_ = std::move(configDir);
  sandboxKeychain_ = std::move(sandboxKeychain);
  sandboxKeychainPasswordFile_ = std::move(sandboxKeychainPasswordFile);
  cachedToken_.clear();
  cachedVersion_.clear();
  versionFetched_ = false;
}

Result<std::string> Client::getToken(bool forceRefresh) {
  std::lock_guard lk(mu_);
  if (!forceRefresh && !cachedToken_.empty()) return cachedToken_;
  if (const char* env = std::getenv("CLAUDE_CODE_OAUTH_TOKEN"); env && *env) {
    cachedToken_ = env;
    return cachedToken_;
  }
  TokenBundle bundle =
      TRY(BundleForAccount(claudeConfigDir_, sandboxKeychain_, sandboxKeychainPasswordFile_));
  const FreshToken fresh = TRY(EnsureFresh(&bundle, *clock_));
  cachedToken_ = fresh.AccessToken;
  return cachedToken_;
}

std::string Client::claudeVersion() {
  std::lock_guard lk(mu_);
  if (versionFetched_) return cachedVersion_;
  versionFetched_ = true;
  cachedVersion_ = kFallbackVersion;
  base::Command cmd{{"claude", "--version"}};
  if (!claudeConfigDir_.empty()) {
    auto env = base::CurrentEnvironment();
    base::SetEnv(env, "CLAUDE_CONFIG_DIR", claudeConfigDir_);
    cmd.env = std::move(env);
  }
  cmd.timeout = kVersionTimeout;
  auto r = base::RunProcess(cmd);
  if (!r || !r->Success()) return cachedVersion_;
  static const RE2 kVersion(R"((\d+\.\d+\.\d+))");
  std::string found;
  if (RE2::PartialMatch(base::TrimSpace(r->stdout_data), kVersion, &found)) cachedVersion_ = found;
  return cachedVersion_;
}

namespace {

std::expected<Snapshot, FetchFailure> doFetch(const base::HttpClient& http,
                                              const base::WallClock& clock, const std::string& url,
                                              const std::string& token, const std::string& version,
                                              std::stop_token stop) {
  base::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers = {
      {"Authorization", "Bearer " + token},
      {"anthropic-beta", "oauth-2025-04-20"},
      {"Content-Type", "application/json"},
      {"User-Agent", fmt::format("claude-code/{} quorlane (+{})", version, QUORLANE_PROJECT_URL)},
  };
  auto resp = http.Do(req, stop);
  if (!resp) {
    // The client reads the whole body before it returns: any failure is the request's.
    return std::unexpected(FetchFailure{resp.error().Wrap("usage request")});
  }
  switch (resp->status) {
    case 200: {
      auto s = internal::ParseAPIResponse(resp->body, clock.Now());
      if (!s) return std::unexpected(FetchFailure{s.error()});
      return std::move(*s);
    }
    case 401:
      return std::unexpected(FetchFailure{base::MakeError("unauthorized (401)"), true});
    case 429:
      return std::unexpected(FetchFailure{rateLimited(
          internal::ParseRetryAfter(resp->Header("Retry-After").value_or(""), clock.Now()))});
    default:
      return std::unexpected(FetchFailure{
          // The answer may echo the request's bearer token.
          base::MakeError(
              base::RedactSecrets(
                  fmt::format("usage API returned {}: {}", resp->status, resp->body), {token}),
              base::ErrorKind::Other, std::make_shared<const ErrUnexpectedStatus>(resp->status))});
  }
}

}  // namespace

Result<Snapshot> Client::Fetch(std::stop_token stop) {
  auto token = getToken(false);
  if (!token) return base::Wrap("get token", token.error());
  auto first = doFetch(http_, *clock_, url_, *token, claudeVersion(), stop);
  if (first) return std::move(*first);
  if (!first.error().unauthorized) return Fail(first.error().err);

  // The token we hold was refused: read the stored credentials again.
  ResetDiscoveredService();
  auto again = getToken(true);
  if (!again) return base::Wrap("refresh token", again.error());
  auto second = doFetch(http_, *clock_, url_, *again, claudeVersion(), stop);
  if (second) return std::move(*second);
  return Fail(second.error().err);
}

}  // namespace quorlane::usage
