#pragma once

// The agent CLI's OAuth credentials (found in the keychain or a credentials
// file, refreshed before they expire and written back to where they came
// from) and the client that reads the subscription's utilisation with them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "domain/domain.hpp"
#include "log/log.hpp"

namespace quorlane::usage {

// ---------------------------------------------------------------------------
// Credentials

// The credentials found for one account.
struct TokenBundle {
  std::string AccessToken;   // never empty in a bundle that was found
  std::string RefreshToken;  // may be empty
  int64_t ExpiresAt = 0;     // milliseconds since the epoch; 0 or less is unknown
  std::string Source;        // "keychain" or "file"
  std::string KeychainItem;  // service name, or the credentials file's path
  std::string KeychainPath;  // keychain file; empty for the default keychains
  std::string KeychainPw;    // only for items of a sandbox keychain
  std::string RawJSON;       // the document as read
};

inline constexpr std::string_view kSourceKeychain = "keychain";
inline constexpr std::string_view kSourceFile = "file";

// The expiry as a moment; the zero time when ExpiresAt is 0 or less (unknown).
base::Time ExpiresTime(const TokenBundle& b);

// First 4 bytes of SHA-256 of the path as given (no normalising), as 8
// lower-case hex digits: the suffix of the account's keychain item.
std::string ConfigDirSuffix(std::string_view configDir);

// The credentials of an account; an empty configDir is the default account.
// Tries the account's keychain item (in the sandbox keychain when one is
// given), its credentials file, then the default account's; a source that
// fails is passed over. Error (kind Other) only when none yields a token:
// "no Claude Code OAuth token found (...)".
base::Result<TokenBundle> BundleForAccount(const std::string& configDir,
                                           const std::string& sandboxKeychain,
                                           const std::string& sandboxKeychainPwFile);

struct FreshToken {
  std::string AccessToken;
  bool Refreshed = false;  // the token came from a refresh (this call's or a recent one)
};

// The access token to use. A bundle with a refresh token whose expiry is
// unknown or at most 5 minutes after clock's now is refreshed, written back
// and read back first; a refresh of the same credential less than 30 seconds
// ago is reused instead (the bundle is then left as it is). On success after
// a refresh the bundle carries the new tokens, expiry and document. Errors
// (kind Other): "nil token bundle", "oauth refresh: ...", "build updated
// credentials: ...", "persist refreshed token (new token NOT used): ...",
// "verify refreshed token (new token NOT used): ..."; the bundle is then
// left as it was and the new token must not be used. A refresh the endpoint
// refuses (a 4xx, e.g. 400 invalid_grant) is of kind Unauthenticated, and the
// same refresh token is not offered again before a back-off (1 min, doubling
// with each refusal up to 30 min): until then the call fails at once with
// "oauth refresh: <refusal> (not retried for <left>)". Credentials with
// another refresh token (a new login) are tried at once.

base::Result<FreshToken> EnsureFresh(TokenBundle* bundle,
                                     const base::WallClock& clock = base::SystemClock());

// Forgets the keychain service name found by the last default-keychain search.
void ResetDiscoveredService();

// Replace the stored document where the bundle came from with newJSON: the
// keychain item (same service, account and keychain) or the credentials file
// (atomically, mode 0600, through a symbolic link). A bundle of the other
// source gives "cannot write back to source %q"; tool and file failures are
// errors of kind Other.
base::Status WriteBackKeychain(const TokenBundle& bundle, const std::string& newJSON);
base::Status WriteBackFile(const TokenBundle& bundle, const std::string& newJSON);
// Reads the document again from where the bundle came from and checks that
// it carries expectedAccessToken; errors "verify read-back: ...", "verify
// parse: ...", "verify mismatch: ...", "unknown source %q".
base::Status VerifyWriteBack(const TokenBundle& bundle, const std::string& expectedAccessToken);

// The logger for what a human has to act on (stored credentials that need a
// new login). Process-wide, like the refresh state; unset, nothing is logged.
void SetLogger(std::shared_ptr<log::Logger> logger);

// The OAuth token endpoint in use: QUORLANE_OAUTH_TOKEN_URL when set, else
// the one this build was made with.
std::string OAuthTokenURL();
// The agent CLI's public OAuth client id.
std::string_view OAuthClientID();

// ---------------------------------------------------------------------------
// Usage client

struct Window {
  double Utilization = 0;
  base::Time ResetsAt = base::Time::Zero();  // zero: unknown
};

struct Limit {
  std::string Kind;
  std::string Group;
  double Percent = 0;
  std::string Severity;
  bool IsActive = false;
  std::string ResetsAt;  // exactly as received
  std::string ScopeModel;
};

// Records as their JSON keys name them.
base::json::Value ToJson(const Window& w);
base::json::Value ToJson(const Limit& l);

// One reading.
struct Snapshot {
  Window FiveHour;
  Window SevenDay;
  std::optional<Window> SevenDayOpus;
  std::vector<domain::ScopedWeekly> ScopedWeekly;
  std::vector<Limit> Limits;
  std::string Raw;  // the body as received
  base::Time CapturedAt = base::Time::Zero();
};

// The usage endpoint's 429: kind RateLimited, carrying this record.
struct ErrRateLimited429 : base::ErrorDetail {
  std::chrono::nanoseconds RetryAfter{0};  // 0 when the server named none
};
// Text of the rate-limit error, followed by ", retry after <delay>" when the
// server named a delay.
inline constexpr std::string_view kErrRateLimited429 = "usage API rate limited (429)";
// Whether err (or what it wraps) is the usage endpoint's 429.
bool IsRateLimited429(const base::Error& err);
// The server's retry delay carried by a 429 error; 0 for any other error and
// for a 429 that named none.
std::chrono::nanoseconds RetryAfterFrom(const base::Error& err);

// A refresh held back after the token endpoint refused it: kind
// Unauthenticated, its text counting down the wait; the refusal it repeats
// stays the same.
struct ErrRefreshHeld : base::ErrorDetail {
  std::string Refusal;
};
// The refusal a held refresh repeats (err or what it wraps); "" for any
// other error.
std::string HeldRefusalOf(const base::Error& err);

// What tells one failure of Client::Fetch from the next, for a loop that
// logs a failure once while it repeats: a held refresh by the refusal it
// repeats; a time-out by its text with the figures left out (it counts the
// milliseconds it waited: 30000, then 30001); an answer of an unexpected
// status by that status (its body may carry a request id); anything else by
// its text.
std::string FailureKind(const base::Error& err);

// Reads usage for the pinned account. One per process; safe to share. The
// clock stamps readings, dates Retry-After and decides token freshness; it
// must outlive the client.
class Client {
 public:
  static constexpr std::chrono::seconds kRequestTimeout{30};

  explicit Client(std::string url, base::HttpClient http = base::HttpClient(kRequestTimeout),
                  const base::WallClock& clock = base::SystemClock());
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& URL() const { return url_; }

  // Switches the pinned account and forgets the cached token and version.
  void SetAccount(std::string configDir, std::string sandboxKeychain,
                  std::string sandboxKeychainPasswordFile);

  // One reading. A 401 is retried once with the stored credentials read
  // again. Errors: kind RateLimited for a 429 (RetryAfterFrom gives its
  // delay), Cancelled when stop ended the exchange, Timeout when the
  // time-out did, Other for everything else ("get token: ...", "refresh
  // token: ...", "unauthorized (401)", "usage API returned %d: %s", decoding
  // errors). stop ends the HTTP exchange; the token lookup is not tied to it.
  base::Result<Snapshot> Fetch(std::stop_token stop = {});

 private:
  base::Result<std::string> getToken(bool forceRefresh);
  std::string claudeVersion();

  const std::string url_;
  const base::HttpClient http_;
  const base::WallClock* clock_;
  std::mutex mu_;  // guards everything below, held across token lookups
  std::string claudeConfigDir_;
  std::string sandboxKeychain_;
  std::string sandboxKeychainPasswordFile_;
  std::string cachedToken_;
  std::string cachedVersion_;
  bool versionFetched_ = false;
};

}  // namespace quorlane::usage
