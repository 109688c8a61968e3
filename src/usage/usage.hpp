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

#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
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

// The expiry as a moment, the zero time when unknown.
base::Time ExpiresTime(const TokenBundle& b);

// First 4 bytes of SHA-256 of the path as given, as 8 lower-case hex digits.
std::string ConfigDirSuffix(std::string_view configDir);

// The credentials of an account; an empty configDir is the default account.
base::Result<TokenBundle> BundleForAccount(const std::string& configDir,
                                           const std::string& sandboxKeychain,
                                           const std::string& sandboxKeychainPwFile);

struct FreshToken {
  std::string AccessToken;
  bool Refreshed = false;
};

// The access token to use, refreshed, written back and verified first when it
// expires within 5 minutes. On success after a refresh the bundle carries the
// new token, expiry and document; on failure it is left as it was.
base::Result<FreshToken> EnsureFresh(TokenBundle* bundle);

// Forgets the keychain service name found by the last default-keychain search.
void ResetDiscoveredService();

base::Status WriteBackKeychain(const TokenBundle& bundle, const std::string& newJSON);
base::Status WriteBackFile(const TokenBundle& bundle, const std::string& newJSON);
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

struct ScopedWeekly {
  std::string Model;
  double Percent = 0;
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
base::json::Value ToJSON(const Window& w);
base::json::Value ToJSON(const ScopedWeekly& s);
base::json::Value ToJSON(const Limit& l);

// One reading.
struct Snapshot {
  Window FiveHour;
  Window SevenDay;
  std::optional<Window> SevenDayOpus;
  std::vector<usage::ScopedWeekly> ScopedWeekly;
  std::vector<Limit> Limits;
  std::string Raw;  // the body as received
  base::Time CapturedAt = base::Time::Zero();
};

// Texts of the rate-limit error; any error with kind RateLimited from this
// client is one.
inline constexpr std::string_view kErrRateLimited429 = "usage API rate limited (429)";
// Whether err (or what it wraps) is the usage endpoint's 429.
bool IsRateLimited429(const base::Error& err);
// The server's retry delay carried by a 429 error, 0 for any other error.
std::chrono::nanoseconds RetryAfterFrom(const base::Error& err);

// Reads usage for the pinned account. One per process; safe to share.
class Client {
 public:
  explicit Client(std::string url, base::HttpClient http = base::HttpClient(kRequestTimeout));
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  static constexpr std::chrono::seconds kRequestTimeout{30};

  const std::string& URL() const { return url_; }

  // Switches the pinned account and forgets the cached token and version.
  void SetAccount(std::string configDir, std::string sandboxKeychain,
                  std::string sandboxKeychainPasswordFile);

  // One reading. stop ends the HTTP exchange; the token lookup is not tied to it.
  base::Result<Snapshot> Fetch(std::stop_token stop = {});

 private:
  base::Result<std::string> getToken(bool forceRefresh);
  std::string claudeVersion();

  const std::string url_;
  const base::HttpClient http_;
  std::mutex mu_;  // guards everything below, held across token lookups
  std::string claudeConfigDir_;
  std::string sandboxKeychain_;
  std::string sandboxKeychainPasswordFile_;
  std::string cachedToken_;
  std::string cachedVersion_;
  bool versionFetched_ = false;
};

}  // namespace quorlane::usage
