#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "base/hash.hpp"
#include "base/http_client.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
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

constexpr std::string_view kDefaultService = "Claude Code-credentials";
constexpr std::string_view kNotFound =
    "no Claude Code OAuth token found (set CLAUDE_CODE_OAUTH_TOKEN, or authenticate via Claude "
    "Code)";
constexpr auto kRefreshMargin = 5min;
constexpr auto kReuseWindow = 30s;
// A keychain access prompt may wait for the user to click; still never forever.
constexpr auto kSecurityTimeout = 30s;
constexpr auto kRefreshTimeout = 30s;
// Longest line `security -i` takes whole, its newline included.
constexpr size_t kInteractiveLineMax = 4095;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

std::mutex discoveredMu;
std::string discoveredService;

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

void logError(const std::string& message) {
  std::shared_ptr<log::Logger> l;
  {
    std::lock_guard lk(loggerMu);
    l = logger;
  }
  if (l) l->Errorf("{}", message);
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, base::ErrnoDescription(errno)));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail(fmt::format("read {}: {}", path, base::ErrnoDescription(err)));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// --- the security tool -------------------------------------------------------

struct SecurityCall {
  std::vector<std::string> args;
  std::optional<std::string> input;  // secrets travel only here
  bool mergeOutput = false;
  bool newSession = false;
};

Result<base::ProcessResult> runSecurity(const SecurityCall& call) {
  base::Command cmd;
  cmd.argv.reserve(call.args.size() + 1);
  cmd.argv.push_back("security");
  for (const auto& a : call.args) cmd.argv.push_back(a);
  cmd.stdin_data = call.input;
  cmd.merge_stderr = call.mergeOutput;
  cmd.new_session = call.newSession;
  cmd.timeout = kSecurityTimeout;
  return base::RunProcess(cmd);
}

// The item's data; the tool's output is the secret, so no failure text holds it.
Result<std::string> readItem(const std::string& service, const std::string& keychainPath) {
  SecurityCall call{{"find-generic-password", "-s", service, "-w"}};
  if (!keychainPath.empty()) call.args.push_back(keychainPath);
  const base::ProcessResult r = TRY(runSecurity(call));
  if (auto st = r.Check(); !st) return base::Wrap("security find-generic-password", st.error());
  return std::string(base::TrimSpace(r.stdout_data));
}

// One argument of a line for `security -i`.
Result<std::string> interactiveArg(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n' || c == '\r' || c == '\0') return Fail("keychain argument holds a line break");
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// For calls whose output holds no secret: a failure quotes what the tool said.
Status runSecurityChecked(const SecurityCall& call, std::string_view context) {
  auto r = runSecurity(call);
  if (!r) return base::Wrap(context, r.error());
  if (auto st = r->Check(); !st)
    return Fail(
        fmt::format("{}: {} ({})", context, st.error().message, base::TrimSpace(r->stdout_data)));
  return {};
}

// Unlocks a keychain file; the password goes on stdin and the tool runs
// without a terminal so that it reads it from there.
Status unlockWith(const std::string& keychainPath, const std::string& password,
                  std::string_view context) {
  return runSecurityChecked({{"unlock-keychain", keychainPath}, password + "\n", true, true},
                            context);
}

Result<std::string> unlockKeychain(const std::string& keychainPath, const std::string& pwFile) {
  auto pw = readFile(pwFile);
  if (!pw) return base::Wrap("read keychain password file", pw.error());
  std::string password(base::TrimSpace(*pw));
  TRY(unlockWith(keychainPath, password, "unlock keychain"));
  return password;
}

std::string keychainAccountAttr(const std::string& service, const std::string& keychainPath) {
  SecurityCall call{{"find-generic-password", "-s", service}};
  if (!keychainPath.empty()) call.args.push_back(keychainPath);
  auto r = runSecurity(call);
  if (!r || !r->Success()) return "";
  return internal::AccountAttr(r->stdout_data);
}

// --- lookup -------------------------------------------------------------------

Result<TokenBundle> keychainBundle(const std::string& service, const std::string& keychainPath) {
  const std::string data = TRY(readItem(service, keychainPath));
  TokenBundle b = TRY(internal::ParseBundle(data));
  b.Source = kSourceKeychain;
  b.KeychainItem = service;
  b.KeychainPath = keychainPath;
  return b;
}

Result<TokenBundle> sandboxKeychainBundle(const std::string& item, const std::string& keychainPath,
                                          const std::string& pwFile) {
  std::string password = TRY(unlockKeychain(keychainPath, pwFile));
  TokenBundle b = TRY(keychainBundle(item, keychainPath));
  b.KeychainPw = std::move(password);
  return b;
}

Result<TokenBundle> credentialsFileBundleAt(const std::string& path) {
  const std::string content = TRY(readFile(path));
  TokenBundle b = TRY(internal::ParseBundle(content));
  b.Source = kSourceFile;
  b.KeychainItem = path;
  return b;
}

Result<TokenBundle> credentialsFileBundleFrom(const std::string& configDir) {
  return credentialsFileBundleAt(base::JoinPath(configDir, ".credentials.json"));
}

Result<TokenBundle> defaultCredentialsFileBundle() {
  // Only $HOME: a sandbox or a test points it elsewhere, and the password
  // database would lead past that to the real account's credentials.
  auto home = base::HomeDir();
  if (!home) return Fail("$HOME is not defined");
  return credentialsFileBundleAt(base::JoinPath(*home, ".claude", ".credentials.json"));
}

Result<std::vector<std::string>> discoverKeychainServices() {
  auto r = runSecurity({{"dump-keychain"}});
  if (!r || !r->Success()) return Fail("no keychain candidates found");
  auto names = internal::ExtractServiceNames(r->stdout_data);
  if (names.empty()) return Fail("no keychain candidates found");
  return names;
}

void rememberService(const std::string& s) {
  std::lock_guard lk(discoveredMu);
  discoveredService = s;
}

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
  if (auto b = keychainBundle(std::string(kDefaultService), "")) {
    rememberService(std::string(kDefaultService));
    return b;
  }
  const std::vector<std::string> names = TRY(discoverKeychainServices());
  for (const auto& n : names) {
    if (auto b = keychainBundle(n, "")) {
      rememberService(n);
      return b;
    }
  }
  return Fail(fmt::format("no valid keychain entry among {} candidates", names.size()));
}

// --- refresh ------------------------------------------------------------------

struct TokenResponse {
  std::string AccessToken;
  std::string RefreshToken;
  int64_t ExpiresIn = 0;
};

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
    return Fail(fmt::format("refresh returned {}: {}", resp.status, resp.body), kind);
  }
  auto tr = parseTokenResponse(resp.body);
  if (!tr) return base::Wrap("parse refresh response", tr.error());
  if (tr->AccessToken.empty()) return Fail("refresh response missing access_token");
  return tr;
}

int64_t unixMillis(base::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Saturating: an absurd expires_in must not overflow.
int64_t expiryAfter(base::Clock::time_point now, int64_t expiresInSec) {
  int64_t base = unixMillis(now);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  if (expiresInSec > (kMax - base) / 1000) return kMax;
  if (expiresInSec < -base / 1000) return 0;
  return base + expiresInSec * 1000;
}

// In milliseconds, as stored: a document's expiry may lie beyond what a
// nanosecond clock holds.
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

// Writes the refreshed document where the bundle came from and reads it back.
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

// Writes data to a temporary file beside target and renames it over target:
// a crash leaves the old file or the new one, never half of one.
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
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failWith("write");
    done += size_t(n);
  }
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

// --- the credential document as written ----------------------------------------
//
// The write-back splices members as they were written rather than going
// through a parsed value: that would turn 12345678901234567890123 into
// 1.2345678901234568e+22, 1e2 into 100.0, -0 into 0 and "\u00e9" into its
// bytes in members that belong to the agent CLI, not to us. The scanners below
// only see text the JSON parser has accepted.

std::string dumpValue(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The text without the white space between its tokens; strings, numbers and
// literals stay byte for byte.
std::string compactJson(std::string_view text) {
  if (text.starts_with(kUtf8Bom)) text.remove_prefix(kUtf8Bom.size());
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString && (c == ' ' || c == '\t' || c == '\n' || c == '\r')) continue;
    out += c;
    if (c == '"') {
      inString = !inString;
    } else if (inString && c == '\\' && i + 1 < text.size()) {
      out += text[++i];
    }
  }
  return out;
}

// One past the closing quote of the string literal that starts at s[i].
size_t stringEnd(std::string_view s, size_t i) {
  for (++i; i < s.size() && s[i] != '"'; ++i)
    if (s[i] == '\\') ++i;
  return i + 1;
}

// Where the value that starts at s[i] of compact text ends: at the first
// ',', '}' or ']' outside of it.
size_t valueEnd(std::string_view s, size_t i) {
  int depth = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      i = stringEnd(s, i);
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (depth == 0) break;
      --depth;
    } else if (c == ',' && depth == 0) {
      break;
    }
    ++i;
  }
  return i;
}

struct RawMember {
  std::string keyText;  // the key's literal as written, escapes and all
  std::string value;    // the value's compact text
};

// An object's members by decoded key, so in byte order of the keys. A later
// duplicate replaces an earlier one, as the parsers that read it see it.
using RawObject = std::map<std::string, RawMember>;

// The members of the compact object text obj.
Result<RawObject> rawMembers(std::string_view obj) {
  RawObject out;
  size_t i = 1;  // past '{'
  while (i < obj.size() && obj[i] == '"') {
    const size_t keyEnd = stringEnd(obj, i);
    std::string keyText(obj.substr(i, keyEnd - i));
    const nlohmann::json key = TRY(base::json::Parse(keyText));
    const size_t start = keyEnd + 1;  // past ':'
    const size_t end = valueEnd(obj, start);
    out[key.get<std::string>()] = {std::move(keyText), std::string(obj.substr(start, end - start))};
    i = end + 1;  // past ',' or '}'
  }
  return out;
}

std::string encodeRaw(const RawObject& obj) {
  std::string out = "{";
  for (const auto& [key, m] : obj) {
    if (out.size() > 1) out += ',';
    out += m.keyText;
    out += ':';
    out += m.value;
  }
  out += '}';
  return out;
}

// Sets the member's value; a key already there keeps its literal.
void setRaw(RawObject& obj, const std::string& key, std::string value) {
  auto [it, added] = obj.try_emplace(key);
  if (added) it->second.keyText = dumpValue(key);
  it->second.value = std::move(value);
}

}  // namespace

// --- internal ------------------------------------------------------------------

namespace internal {

void ResetStateForTesting() {
  ResetDiscoveredService();
  std::lock_guard lk(refreshMu);
  lastRefreshAt = {};
  lastRefreshTok.clear();
  lastRefreshKey.clear();
  lastRefusal.reset();
}

// Values of `"name"<blob>="value"` attributes.
static std::vector<std::string> attrValues(std::string_view text, std::string_view name) {
  std::vector<std::string> out;
  std::string marker = fmt::format("\"{}\"<blob>=\"", name);
  size_t pos = 0;
  while ((pos = text.find(marker, pos)) != std::string_view::npos) {
    size_t start = pos + marker.size();
    size_t end = text.find('"', start);
    if (end == std::string_view::npos) break;
    out.emplace_back(text.substr(start, end - start));
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> ExtractServiceNames(std::string_view dump) {
  std::set<std::string> names;
  for (auto& v : attrValues(dump, "svce")) {
    if (v.starts_with(kDefaultService) && v != kDefaultService) names.insert(std::move(v));
  }
  return {names.begin(), names.end()};
}

std::string AccountAttr(std::string_view attributes) {
  auto v = attrValues(attributes, "acct");
  return v.empty() ? "" : v.front();
}

// Fills the bundle's token fields from the claudeAiOauth object.
static Status readOAuthMembers(const nlohmann::json& oauth, TokenBundle& b) {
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

Result<TokenBundle> ParseBundle(std::string_view raw) {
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

Result<std::string> BuildUpdatedJSON(std::string_view originalJSON, const std::string& newAccess,
                                     const std::string& newRefresh, int64_t newExpiresAt) {
  const nlohmann::json parsed = TRY(base::json::Parse(originalJSON));
  if (!parsed.is_object()) return Fail("credential document is not an object");
  RawObject doc = TRY(rawMembers(compactJson(originalJSON)));
  auto oauth = doc.find("claudeAiOauth");
  if (oauth == doc.end() || !oauth->second.value.starts_with('{'))
    return Fail("credential document has no claudeAiOauth object");
  RawObject inner = TRY(rawMembers(oauth->second.value));
  setRaw(inner, "accessToken", dumpValue(newAccess));
  if (!newRefresh.empty()) setRaw(inner, "refreshToken", dumpValue(newRefresh));
  setRaw(inner, "expiresAt", std::to_string(newExpiresAt));
  oauth->second.value = encodeRaw(inner);
  return encodeRaw(doc);
}

Status PersistBundle(const TokenBundle& bundle, const std::string& newJSON) {
  if (bundle.Source == kSourceFile) return WriteBackFile(bundle, newJSON);
  if (bundle.Source == kSourceKeychain) return WriteBackKeychain(bundle, newJSON);
  return Fail(fmt::format("unknown source {} for write-back", base::QuoteText(bundle.Source)));
}

}  // namespace internal

// --- public ----------------------------------------------------------------------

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

std::string OAuthTokenURL() {
  if (const char* v = std::getenv("QUORLANE_OAUTH_TOKEN_URL"); v && *v) return v;
  return QUORLANE_OAUTH_TOKEN_URL_DEFAULT;
}

std::string_view OAuthClientID() {
  return QUORLANE_OAUTH_CLIENT_ID;
}

void SetLogger(std::shared_ptr<log::Logger> l) {
  std::lock_guard lk(loggerMu);
  logger = std::move(l);
}

void ResetDiscoveredService() {
  std::lock_guard lk(discoveredMu);
  discoveredService.clear();
}

Result<TokenBundle> BundleForAccount(const std::string& configDir,
                                     const std::string& sandboxKeychain,
                                     const std::string& sandboxKeychainPwFile) {
  // Each source that fails is passed over without a word; only the end counts.
  if (!configDir.empty()) {
    std::string item = std::string(kDefaultService) + "-" + ConfigDirSuffix(configDir);
    auto b = sandboxKeychain.empty()
                 ? keychainBundle(item, "")
                 : sandboxKeychainBundle(item, sandboxKeychain, sandboxKeychainPwFile);
    if (b) return b;
    if (auto f = credentialsFileBundleFrom(configDir)) return f;
  }
  if (auto b = defaultKeychainBundle()) return b;
  if (auto f = defaultCredentialsFileBundle()) return f;
  return Fail(std::string(kNotFound));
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

Status WriteBackKeychain(const TokenBundle& bundle, const std::string& newJSON) {
  if (bundle.Source != kSourceKeychain)
    return Fail(fmt::format("cannot write back to source {}", base::QuoteText(bundle.Source)));
  // Unlock before reading the account: a keychain that locked itself since
  // the read would hide it, and an update without it would add a second item.
  if (!bundle.KeychainPath.empty() && !bundle.KeychainPw.empty())
    TRY(unlockWith(bundle.KeychainPath, bundle.KeychainPw, "unlock for write-back"));
  std::string account = keychainAccountAttr(bundle.KeychainItem, bundle.KeychainPath);
  // The whole command goes on stdin of an interactive session, with the data
  // as hex: neither the document nor anything else reaches the arguments.
  std::vector<std::string> parts = {"-U", "-s", bundle.KeychainItem};
  if (!account.empty()) {
    parts.push_back("-a");
    parts.push_back(account);
  }
  parts.push_back("-X");
  parts.push_back(base::LowerHex(newJSON));
  if (!bundle.KeychainPath.empty()) parts.push_back(bundle.KeychainPath);
  std::string line = "add-generic-password";
  for (const std::string& part : parts) {
    auto arg = interactiveArg(part);
    if (!arg) return base::Wrap("keychain write-back", arg.error());
    line += ' ';
    line += *arg;
  }
  line += '\n';
  // The tool reads each interactive line into a 4 KiB buffer: a longer one is
  // cut into two commands, the first of which would store a truncated item.
  if (line.size() > kInteractiveLineMax)
    return Fail(fmt::format(
        "keychain write-back: credential document of {} bytes is too large for the keychain "
        "tool's standard input",
        newJSON.size()));
  return runSecurityChecked({{"-i"}, std::move(line), true, true}, "keychain write-back");
}

Status VerifyWriteBack(const TokenBundle& bundle, const std::string& expectedAccessToken) {
  Result<std::string> raw;
  if (bundle.Source == kSourceFile) {
    raw = readFile(bundle.KeychainItem);
  } else if (bundle.Source == kSourceKeychain) {
    raw = readItem(bundle.KeychainItem, bundle.KeychainPath);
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

Result<FreshToken> EnsureFresh(TokenBundle* bundle, const base::WallClock& clock) {
  if (!bundle) return Fail("nil token bundle");
  if (!needsRefresh(*bundle, clock.Now())) return FreshToken{bundle->AccessToken, false};

  std::lock_guard lk(refreshMu);
  const std::string key = credentialKey(*bundle);
  // Whoever waited behind a refresh of the same credential takes its token
  // instead of spending the refresh token again.
  if (!lastRefreshTok.empty() && lastRefreshKey == key &&
      clock.Now() - lastRefreshAt < kReuseWindow)
    return FreshToken{lastRefreshTok, true};

  const std::string refusalKey = key + '\0' + base::Sha256Hex(bundle->RefreshToken, 16);
  if (lastRefusal && lastRefusal->key == refusalKey && clock.Now() < lastRefusal->until) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(lastRefusal->until - clock.Now());
    return Fail(fmt::format("oauth refresh: {} (not retried for {})", lastRefusal->message,
                            base::FormatDuration(left)),
                base::ErrorKind::Unauthenticated);
  }
  auto tr = doRefresh(bundle->RefreshToken);
  if (!tr) {
    if (tr.error().Is(base::ErrorKind::Unauthenticated)) {
      const bool again = lastRefusal && lastRefusal->key == refusalKey;
      base::Clock::duration delay = again ? 2 * lastRefusal->delay : kRefusalInitialDelay;
      if (delay > kRefusalMaxDelay) delay = kRefusalMaxDelay;
      lastRefusal = Refusal{refusalKey, tr.error().message, delay, clock.Now() + delay};
    }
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

}  // namespace quorlane::usage
