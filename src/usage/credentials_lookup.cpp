// Where an account's credentials are found, and how a stored document reads.

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "usage/internal.hpp"
#include "usage/keychain.hpp"
#include "usage/usage.hpp"

namespace quorlane::usage {

using base::Fail;
using base::Result;
using base::Status;

namespace {

constexpr std::string_view kNotFound =
    "no Claude Code OAuth token found (set CLAUDE_CODE_OAUTH_TOKEN, or authenticate via Claude "
    "Code)";

// The service the last default-keychain search found.
std::mutex discoveredMu;
std::string discoveredService;

Result<TokenBundle> keychainBundle(const std::string& service, const std::string& keychainPath);
Result<TokenBundle> sandboxKeychainBundle(const std::string& item, const std::string& keychainPath,
                                          const std::string& pwFile);
Result<TokenBundle> credentialsFileBundle(const std::string& path);
Result<TokenBundle> defaultKeychainBundle();
Result<TokenBundle> defaultCredentialsFileBundle();
void rememberService(const std::string& s);
// Fills the bundle's token fields from the claudeAiOauth object.
Status readOAuthMembers(const nlohmann::json& oauth, TokenBundle& b);
Result<std::string> readFile(const std::string& path);
// The C library's wording of a cause base wrote with ErrnoText.
std::string libraryWording(std::string_view cause);

}  // namespace

Result<TokenBundle> BundleForAccount(const std::string& configDir,
                                     const std::string& sandboxKeychain,
                                     const std::string& sandboxKeychainPwFile) {
  // Each source that fails is passed over without a word; only the end counts.
  if (!configDir.empty()) {
    std::string item = std::string(internal::kDefaultService) + "-" + ConfigDirSuffix(configDir);
    auto b = sandboxKeychain.empty()
                 ? keychainBundle(item, "")
                 : sandboxKeychainBundle(item, sandboxKeychain, sandboxKeychainPwFile);
    if (b) return b;
    if (auto f = credentialsFileBundle(base::JoinPath(configDir, ".credentials.json"))) return f;
  }
  if (auto b = defaultKeychainBundle()) return b;
  if (auto f = defaultCredentialsFileBundle()) return f;
  return Fail(std::string(kNotFound));
}

// Reading back what a refresh wrote goes the way of the lookup.
Status VerifyWriteBack(const TokenBundle& bundle, const std::string& expectedAccessToken) {
  Result<std::string> raw;
  if (bundle.Source == kSourceFile) {
    raw = readFile(bundle.KeychainItem);
  } else if (bundle.Source == kSourceKeychain) {
    raw = internal::ReadKeychainItem(bundle.KeychainItem, bundle.KeychainPath);
  } else {
    return Fail(fmt::format("unknown source {}", base::QuoteText(bundle.Source)));
  }
  if (!raw) return base::Wrap("verify read-back", raw.error());
  auto b = internal::ParseBundle(*raw);
  if (!b) return base::Wrap("verify parse", b.error());
  if (b->AccessToken != expectedAccessToken)
    return Fail("verify mismatch: written token not found on read-back");
  return {};
}

base::Time ExpiresTime(const TokenBundle& b) {
  if (b.ExpiresAt <= 0) return base::Time::Zero();
  // Whole seconds and a fraction: any stored value fits, however far ahead.
  base::Time t;
  t.seconds = base::SysSeconds{std::chrono::seconds{b.ExpiresAt / 1000}};
  t.nanos = int32_t(b.ExpiresAt % 1000) * 1000000;
  t.offset_sec = 0;
  return t;
}

std::string ConfigDirSuffix(std::string_view configDir) {
  return base::Sha256Hex(configDir, 4);
}

void ResetDiscoveredService() {
  std::lock_guard lk(discoveredMu);
  discoveredService.clear();
}

Result<TokenBundle> internal::ParseBundle(std::string_view raw) {
  auto parsed = base::json::Parse(raw);
  if (!parsed) return base::Wrap("parse credentials", parsed.error());
  const nlohmann::json& doc = *parsed;
  TokenBundle b;
  if (!doc.is_null()) {
    if (!doc.is_object()) return Fail("parse credentials: credential document is not an object");
    auto oauth = doc.find("claudeAiOauth");
    if (oauth != doc.end() && !oauth->is_null()) {
      if (!oauth->is_object()) return Fail("parse credentials: claudeAiOauth is not an object");
      TRY(readOAuthMembers(*oauth, b));
    }
  }
  if (b.AccessToken.empty()) return Fail("no access token in credentials");
  b.RawJSON = std::string(raw);
  return b;
}

namespace {

Result<TokenBundle> keychainBundle(const std::string& service, const std::string& keychainPath) {
  const std::string data = TRY(internal::ReadKeychainItem(service, keychainPath));
  TokenBundle b = TRY(internal::ParseBundle(data));
  b.Source = kSourceKeychain;
  b.KeychainItem = service;
  b.KeychainPath = keychainPath;
  return b;
}

Result<TokenBundle> sandboxKeychainBundle(const std::string& item, const std::string& keychainPath,
                                          const std::string& pwFile) {
  auto pw = readFile(pwFile);
  if (!pw) return base::Wrap("read keychain password file", pw.error());
  std::string password(base::TrimSpace(*pw));
  TRY(internal::UnlockKeychain(keychainPath, password, "unlock keychain"));
  TokenBundle b = TRY(keychainBundle(item, keychainPath));
  b.KeychainPw = std::move(password);
  return b;
}

Result<TokenBundle> credentialsFileBundle(const std::string& path) {
  const std::string content = TRY(readFile(path));
  TokenBundle b = TRY(internal::ParseBundle(content));
  b.Source = kSourceFile;
  b.KeychainItem = path;
  return b;
}

// The remembered service first, then the plain one, then every candidate.
Result<TokenBundle> defaultKeychainBundle() {
  std::string remembered;
  {
    std::lock_guard lk(discoveredMu);
    remembered = discoveredService;
  }
  if (!remembered.empty()) {
    if (auto b = keychainBundle(remembered, "")) return b;
    std::lock_guard lk(discoveredMu);
    if (discoveredService == remembered) discoveredService.clear();
  }
  const std::string plain(internal::kDefaultService);
  if (auto b = keychainBundle(plain, "")) {
    rememberService(plain);
    return b;
  }
  const std::vector<std::string> names = TRY(internal::KeychainCandidates());
  for (const auto& n : names) {
    if (auto b = keychainBundle(n, "")) {
      rememberService(n);
      return b;
    }
  }
  return Fail(fmt::format("no valid keychain entry among {} candidates", names.size()));
}

Result<TokenBundle> defaultCredentialsFileBundle() {
  // Only $HOME: a sandbox or a test points it elsewhere, and the password
  // database would lead past that to the real account's credentials.
  auto home = base::HomeDir();
  if (!home) return Fail("$HOME is not defined");
  return credentialsFileBundle(base::JoinPath(*home, ".claude", ".credentials.json"));
}

void rememberService(const std::string& s) {
  std::lock_guard lk(discoveredMu);
  discoveredService = s;
}

Status readOAuthMembers(const nlohmann::json& oauth, TokenBundle& b) {
  for (auto [key, out] : {std::pair<const char*, std::string*>{"accessToken", &b.AccessToken},
                          {"refreshToken", &b.RefreshToken}}) {
    auto it = oauth.find(key);
    if (it == oauth.end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(fmt::format("parse credentials: {} is not a string", key));
    *out = it->get<std::string>();
  }
  if (auto it = oauth.find("expiresAt"); it != oauth.end() && !it->is_null()) {
    if (!it->is_number_integer() ||
        (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)))
      return Fail("parse credentials: expiresAt is not an integer");
    b.ExpiresAt = it->get<int64_t>();
  }
  return {};
}

// The whole file, its errors in the words they have always had here: base
// writes the cause in lower case, these in the C library's wording ("open
// <path>: No such file or directory").
Result<std::string> readFile(const std::string& path) {
  auto data = base::ReadWholeFile(path);
  if (data) return data;
  std::string message = data.error().message;  // "<open|read> <path>: <cause>"
  const size_t at = message.rfind(": ");
  if (at == std::string::npos) return data;
  message.replace(at + 2, std::string::npos, libraryWording(message.substr(at + 2)));
  return Fail(std::move(message));
}

std::string libraryWording(std::string_view cause) {
  for (int err = 1; err < 256; ++err)
    if (base::ErrnoText(err) == cause) return base::ErrnoDescription(err);
  return std::string(cause);
}

}  // namespace
}  // namespace quorlane::usage
