// The refresh of an account's token before it expires, and the write-back of
// the refreshed document to where it came from.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/hash.hpp"
#include "base/http_client.hpp"
#include "base/json_raw.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "usage/internal.hpp"
#include "usage/usage.hpp"

#ifndef QUORLANE_OAUTH_TOKEN_URL_DEFAULT
#error "QUORLANE_OAUTH_TOKEN_URL_DEFAULT must be set by the build"
#endif
#ifndef QUORLANE_OAUTH_CLIENT_ID
#error "QUORLANE_OAUTH_CLIENT_ID must be set by the build"
#endif
#ifndef QUORLANE_OAUTH_USER_AGENT
#error "QUORLANE_OAUTH_USER_AGENT must be set by the build"
#endif

namespace quorlane::usage {

using base::Error;
using base::Fail;
using base::Result;
using base::Status;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr auto kRefreshMargin = 5min;
constexpr auto kReuseWindow = 30s;
constexpr auto kRefreshTimeout = 30s;

// Single flight for refreshes, and the last one's result for callers that
// waited behind it. The key names the credential it came from.
std::mutex refreshMu;
base::Clock::time_point lastRefreshAt{};
std::string lastRefreshTok;
std::string lastRefreshKey;

// The last refresh the token endpoint refused, under refreshMu: a refresh
// token it refused once is not offered again before the back-off ends, and
// new credentials (another refresh token) start afresh.
constexpr auto kRefusalInitialDelay = 1min;
constexpr auto kRefusalMaxDelay = 30min;
struct Refusal {
  std::string key;      // credentialKey and the refresh token's digest
  std::string message;  // what the endpoint said
  base::Clock::duration delay{0};
  base::Clock::time_point until{};
};
std::optional<Refusal> lastRefusal;

std::mutex loggerMu;
std::shared_ptr<log::Logger> logger;

struct TokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
};

// In milliseconds, as stored: a document's expiry may lie beyond what a
// nanosecond clock holds.
bool needsRefresh(const TokenBundle& b, base::Clock::time_point now);
std::string credentialKey(const TokenBundle& b);
// The token of a refresh of the credential key less than kReuseWindow ago.
std::optional<std::string> recentRefresh(const std::string& key, base::Clock::time_point now);
// Fails while the endpoint's refusal of this refresh token holds.
Status refusalHolds(const std::string& refusalKey, const base::WallClock& clock);
// Starts or doubles the back-off when err is the endpoint's refusal.
void noteRefusal(const std::string& refusalKey, const Error& err, const base::WallClock& clock);
Result<TokenResponse> doRefresh(const std::string& refreshToken);
Result<TokenResponse> parseTokenResponse(std::string_view body);
// Saturating: an absurd expires_in must not overflow.
int64_t expiryAfter(base::Clock::time_point now, int64_t expiresInSec);
// Writes the refreshed document where the bundle came from and reads it back.
Status storeRefreshed(const TokenBundle& bundle, const TokenResponse& tr,
                      const std::string& newJSON);
// Writes data to a temporary file beside target and renames it over target:
// a crash leaves the old file or the new one, never half of one.
Status replaceFile(const std::string& target, std::string_view data);
void logError(const std::string& message);

}  // namespace

Result<FreshToken> EnsureFresh(TokenBundle* bundle, const base::WallClock& clock) {
  if (!bundle) return Fail("nil token bundle");
  if (!needsRefresh(*bundle, clock.Now())) return FreshToken{bundle->AccessToken, false};

  std::lock_guard lk(refreshMu);
  const std::string key = credentialKey(*bundle);
  // Whoever waited behind a refresh of the same credential takes its token
  // instead of spending the refresh token again.
  if (auto token = recentRefresh(key, clock.Now())) return FreshToken{std::move(*token), true};

  const std::string refusalKey = key + '\0' + base::Sha256Hex(bundle->RefreshToken, 16);
  TRY(refusalHolds(refusalKey, clock));
  auto tr = doRefresh(bundle->RefreshToken);
  if (!tr) {
    noteRefusal(refusalKey, tr.error(), clock);
    return base::Wrap("oauth refresh", tr.error());
  }
  lastRefusal.reset();
  const auto now = clock.Now();
  const int64_t newExpiry = expiryAfter(now, tr->ExpiresIn);
  auto doc =
      internal::BuildUpdatedJSON(bundle->RawJSON, tr->AccessToken, tr->RefreshToken, newExpiry);
  if (!doc) return base::Wrap("build updated credentials", doc.error());
  TRY(storeRefreshed(*bundle, *tr, *doc));

  lastRefreshAt = now;
  lastRefreshTok = tr->AccessToken;
  lastRefreshKey = key;
  bundle->AccessToken = tr->AccessToken;
  // Keep the bundle usable for another refresh when the vendor rotated it.
  if (!tr->RefreshToken.empty()) bundle->RefreshToken = tr->RefreshToken;
  bundle->ExpiresAt = newExpiry;
  bundle->RawJSON = std::move(*doc);
  return FreshToken{lastRefreshTok, true};
}

Status WriteBackFile(const TokenBundle& bundle, const std::string& newJSON) {
  if (bundle.Source != kSourceFile)
    return Fail(fmt::format("cannot write back to source {}", base::QuoteText(bundle.Source)));
  // Write through a link rather than replacing it.
  std::string target = bundle.KeychainItem;
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    auto resolved = fs::canonical(target, ec);
    if (!ec) target = resolved.string();
  }
  return replaceFile(target, newJSON);
}

void SetLogger(std::shared_ptr<log::Logger> l) {
  std::lock_guard lk(loggerMu);
  logger = std::move(l);
}

std::string OAuthTokenURL() {
  if (const char* v = std::getenv("QUORLANE_OAUTH_TOKEN_URL"); v && *v) return v;
  return QUORLANE_OAUTH_TOKEN_URL_DEFAULT;
}

std::string_view OAuthClientID() {
  return QUORLANE_OAUTH_CLIENT_ID;
}

namespace internal {

// The members that belong to the agent CLI keep their text: a parsed value
// would write 12345678901234567890123 as 1.2345678901234568e+22.
Result<std::string> BuildUpdatedJSON(std::string_view originalJSON, const std::string& newAccess,
                                     const std::string& newRefresh, int64_t newExpiresAt) {
  const nlohmann::json doc = TRY(base::json::Parse(originalJSON));
  if (!doc.is_object()) return Fail("credential document is not an object");
  if (auto oauth = doc.find("claudeAiOauth"); oauth == doc.end() || !oauth->is_object())
    return Fail("credential document has no claudeAiOauth object");
  std::map<std::string, nlohmann::json> values = {{"accessToken", newAccess},
                                                  {"expiresAt", newExpiresAt}};
  if (!newRefresh.empty()) values["refreshToken"] = newRefresh;
  return base::json::SetMembers(originalJSON, {"claudeAiOauth"}, values);
}

Status PersistBundle(const TokenBundle& bundle, const std::string& newJSON) {
  if (bundle.Source == kSourceFile) return WriteBackFile(bundle, newJSON);
  if (bundle.Source == kSourceKeychain) return WriteBackKeychain(bundle, newJSON);
  return Fail(fmt::format("unknown source {} for write-back", base::QuoteText(bundle.Source)));
}

void ResetStateForTesting() {
  ResetDiscoveredService();
  std::lock_guard lk(refreshMu);
  lastRefreshAt = {};
  lastRefreshTok.clear();
  lastRefreshKey.clear();
  lastRefusal.reset();
}

}  // namespace internal

namespace {

int64_t unixMillis(base::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

bool needsRefresh(const TokenBundle& b, base::Clock::time_point now) {
  if (b.RefreshToken.empty()) return false;
  if (b.ExpiresAt <= 0) return true;
  return b.ExpiresAt - unixMillis(now) <= std::chrono::milliseconds(kRefreshMargin).count();
}

std::string credentialKey(const TokenBundle& b) {
  std::string k = b.Source;
  k += '\0';
  k += b.KeychainItem;
  k += '\0';
  k += b.KeychainPath;
  return k;
}

std::optional<std::string> recentRefresh(const std::string& key, base::Clock::time_point now) {
  if (lastRefreshTok.empty() || lastRefreshKey != key || now - lastRefreshAt >= kReuseWindow)
    return std::nullopt;
  return lastRefreshTok;
}

Status refusalHolds(const std::string& refusalKey, const base::WallClock& clock) {
  if (!lastRefusal || lastRefusal->key != refusalKey || clock.Now() >= lastRefusal->until)
    return {};
  const auto left = std::chrono::ceil<std::chrono::seconds>(lastRefusal->until - clock.Now());
  auto held = std::make_shared<ErrRefreshHeld>();
  held->Refusal = lastRefusal->message;
  return std::unexpected(
      base::MakeError(fmt::format("oauth refresh: {} (not retried for {})", lastRefusal->message,
                                  base::FormatDuration(left)),
                      base::ErrorKind::Unauthenticated, std::move(held)));
}

void noteRefusal(const std::string& refusalKey, const Error& err, const base::WallClock& clock) {
  if (!err.Is(base::ErrorKind::Unauthenticated)) return;
  const bool again = lastRefusal && lastRefusal->key == refusalKey;
  base::Clock::duration delay = again ? 2 * lastRefusal->delay : kRefusalInitialDelay;
  if (delay > kRefusalMaxDelay) delay = kRefusalMaxDelay;
  lastRefusal = Refusal{refusalKey, err.message, delay, clock.Now() + delay};
}

// A refused refresh by its status and the OAuth error fields only: the rest
// of an answer (a proxy's, a portal's) may echo the request, refresh token
// and all.
std::string refusalText(int status, std::string_view body, std::string_view refreshToken) {
  std::string text = fmt::format("refresh returned {}", status);
  const auto doc = base::json::Parse(body);
  if (doc && doc->is_object()) {
    auto field = [&](const char* key) {
      auto it = doc->find(key);
      return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    const std::string error = field("error");
    const std::string description = field("error_description");
    if (!error.empty()) text += ": " + error;
    if (!description.empty()) text += (error.empty() ? ": (" : " (") + description + ")";
  }
  return base::RedactSecrets(std::move(text), {refreshToken});
}

Result<TokenResponse> doRefresh(const std::string& refreshToken) {
  // Not tied to any caller's cancellation: a refresh token spent on an
  // exchange we stopped listening to is lost.
  static const base::HttpClient client(kRefreshTimeout);
  base::json::Value body = base::json::Value::object();
  body["grant_type"] = "refresh_token";
  body["client_id"] = std::string(OAuthClientID());
  body["refresh_token"] = refreshToken;
  base::HttpRequest req;
  req.method = "POST";
  req.url = OAuthTokenURL();
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", QUORLANE_OAUTH_USER_AGENT}};
  req.body = base::json::Encode(body);
  const base::HttpResponse resp = TRY(client.Do(req));
  if (resp.status != 200) {
    // A 4xx is the endpoint's verdict on the refresh token; anything else may pass.
    const auto kind = resp.status >= 400 && resp.status < 500 ? base::ErrorKind::Unauthenticated
                                                              : base::ErrorKind::Other;
    return Fail(refusalText(resp.status, resp.body, refreshToken), kind);
  }
  auto tr = parseTokenResponse(resp.body);
  if (!tr) return base::Wrap("parse refresh response", tr.error());
  if (tr->AccessToken.empty()) return Fail("refresh response missing access_token");
  return tr;
}

Result<TokenResponse> parseTokenResponse(std::string_view body) {
  const nlohmann::json doc = TRY(base::json::Parse(body));
  TokenResponse tr;
  if (doc.is_null()) return tr;
  if (!doc.is_object()) return Fail("token answer is not a JSON object");
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return {};
    if (!it->is_string()) return Fail(fmt::format("{} is not a string", key));
    out = it->get<std::string>();
    return {};
  };
  TRY(text("access_token", tr.AccessToken));
  TRY(text("refresh_token", tr.RefreshToken));
  if (auto it = doc.find("expires_in"); it != doc.end() && !it->is_null()) {
    if (!it->is_number_integer()) return Fail("expires_in is not an integer");
    tr.ExpiresIn = it->get<int64_t>();
  }
  return tr;
}

int64_t expiryAfter(base::Clock::time_point now, int64_t expiresInSec) {
  int64_t base = unixMillis(now);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (expiresInSec > (kMax - base) / 1000) return kMax;
  if (expiresInSec < -base / 1000) return 0;
  return base + expiresInSec * 1000;
}

Status storeRefreshed(const TokenBundle& bundle, const TokenResponse& tr,
                      const std::string& newJSON) {
  // The vendor may have retired the old refresh token with this exchange: if
  // the new one is not stored, nothing valid is left on disk.
  const bool rotated = !tr.RefreshToken.empty() && tr.RefreshToken != bundle.RefreshToken;
  auto reportLost = [&](const Error& err) {
    if (!rotated) return;
    logError(fmt::format(
        "oauth refresh: the refresh token was rotated but the new credentials could not be "
        "stored in the {} {} ({}); the stored credentials may need a new login",
        bundle.Source, base::QuoteText(bundle.KeychainItem), err.message));
  };
  if (auto st = internal::PersistBundle(bundle, newJSON); !st) {
    reportLost(st.error());
    return base::Wrap("persist refreshed token (new token NOT used)", st.error());
  }
  if (auto st = VerifyWriteBack(bundle, tr.AccessToken); !st) {
    reportLost(st.error());
    return base::Wrap("verify refreshed token (new token NOT used)", st.error());
  }
  return {};
}

Status replaceFile(const std::string& target, std::string_view data) {
  std::string folder = fs::path(target).parent_path().string();
  if (folder.empty()) folder = ".";
  std::string tmpl = (fs::path(folder) / ".credentials.json.tmp-XXXXXX").string();
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0)
    return Fail(fmt::format("create temp file in {}: {}", folder, base::ErrnoDescription(errno)));
  auto failWith = [&](std::string_view op) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return Fail(fmt::format("{} {}: {}", op, tmpl, base::ErrnoDescription(err)));
  };
  if (fchmod(fd, 0600) != 0) return failWith("chmod");
  if (!base::WriteAll(fd, data)) return failWith("write");
  if (fsync(fd) != 0) return failWith("sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(fmt::format("close {}: {}", tmpl, base::ErrnoDescription(err)));
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmpl.c_str());
    return Fail(fmt::format("rename {}: {}", target, base::ErrnoDescription(err)));
  }
  // The rename itself must survive a crash too.
  if (int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void logError(const std::string& message) {
  std::shared_ptr<log::Logger> l;
  {
    std::lock_guard lk(loggerMu);
    l = logger;
  }
  log::Error(l, "{}", message);
}

}  // namespace
}  // namespace quorlane::usage
