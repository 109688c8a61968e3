/*
 * Builds the daemon's configuration, prepares its folders and finds the agent accounts on the
 * machine. Load runs one table of keys twice, first against the stored settings and then against
 * the environment, and both passes write through the same apply function, so a value means the
 * same from either source. The order matters: the data folder is settled first, and the sandbox
 * files are derived last, from the folder that won. Account discovery looks for those sandbox
 * files with the same helper.
 */
#include "config/config.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/hash.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"

namespace quorlane::config {
namespace {

using namespace std::chrono_literals;

// The data folder itself ("") and what EnsureDirs makes inside it, in order.
constexpr std::array<std::string_view, 7> kDataSubFolders = {
    "", "logs", "worktrees", "agentwork", "attachments", "captures", "mcp"};

// Whole text as a floating-point number; exponent form, "inf" and "nan" are
// accepted, blanks and values too large for a double are not. A value too
// small for one is the nearest double, zero.
std::optional<double> parseFloat(std::string_view s) {
  // from_chars does not take a leading plus, so it is removed here: "+80.5" is read as 80.5. A
  // minus after it is refused, or "+-5" would pass as -5.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // Checked before the error code, because from_chars moves end past the number even when it is
  // out of range; "90%" and "1e400x" both stop here.
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars does not say which way it overflowed; strtod does.
    double r = std::strtod(std::string(s).c_str(), nullptr);
    // "1e400" comes back infinite and is no number, while "1e-400" comes back as zero and is kept.
    if (std::isinf(r)) return std::nullopt;
    return r;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// A variable set to nothing counts as unset, so an empty one cannot blank out a field. The value
// is copied because getenv's pointer may not survive later changes to the environment.
std::optional<std::string> envValue(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// How a value becomes a field; the table and the environment read alike
// (for dry_run both take "true" and "1" as true, anything else as false).
enum class Kind { Int, Float, Text, Path, Bool };

// One setting with its two names and the Config member it fills. The pointers to members let Load
// and apply handle the keys in a loop without naming the fields.
struct Key {
  const char* setting;
  const char* env;
  Kind kind;
  // Exactly one of these is set, matching kind.
  int64_t Config::*intField = nullptr;
  double Config::*floatField = nullptr;
  std::string Config::*textField = nullptr;
  bool Config::*boolField = nullptr;
  // The variable only counts when the table has no row for the key.
  bool envOnlyWithoutRow = false;
};

// Must match the number of entries in keys(). One too small does not compile; one too large
// compiles and leaves a last entry whose names are null.
constexpr size_t kKeyCount = 15;

// The settings keys in the order Load reads them.
const std::array<Key, kKeyCount>& keys() {
  static const std::array<Key, kKeyCount> k = {{
      {.setting = "parallel_n",
       .env = "QUORLANE_PARALLEL_N",
       .kind = Kind::Int,
       .intField = &Config::ParallelN},
      {.setting = "util_threshold",
       .env = "QUORLANE_UTIL_THRESHOLD",
       .kind = Kind::Float,
       .floatField = &Config::UtilThreshold},
      {.setting = "sevenday_threshold",
       .env = "QUORLANE_SEVENDAY_THRESHOLD",
       .kind = Kind::Float,
       .floatField = &Config::SevenDayThreshold},
      {.setting = "model",
       .env = "QUORLANE_MODEL",
       .kind = Kind::Text,
       .textField = &Config::Model},
      {.setting = "poll_interval_sec",
       .env = "QUORLANE_POLL_INTERVAL_SEC",
       .kind = Kind::Int,
       .intField = &Config::PollIntervalSec},
      {.setting = "max_attempts",
       .env = "QUORLANE_MAX_ATTEMPTS",
       .kind = Kind::Int,
       .intField = &Config::MaxAttempts},
      {.setting = "max_auto_continue",
       .env = "QUORLANE_MAX_AUTO_CONTINUE",
       .kind = Kind::Int,
       .intField = &Config::MaxAutoContinue},
      {.setting = "base_code_dir",
       .env = "QUORLANE_BASE_CODE_DIR",
       .kind = Kind::Path,
       .textField = &Config::BaseCodeDir},
      {.setting = "worktree_root",
       .env = "QUORLANE_WORKTREE_ROOT",
       .kind = Kind::Path,
       .textField = &Config::WorktreeRoot},
      {.setting = "port", .env = "QUORLANE_PORT", .kind = Kind::Int, .intField = &Config::Port},
      {.setting = "usage_url",
       .env = "QUORLANE_USAGE_URL",
       .kind = Kind::Text,
       .textField = &Config::UsageURL},
      {.setting = "dry_run",
       .env = "QUORLANE_DRYRUN",
       .kind = Kind::Bool,
       .boolField = &Config::DryRun},
      {.setting = "claude_config_dir",
       .env = "QUORLANE_CLAUDE_CONFIG_DIR",
       .kind = Kind::Text,
       .textField = &Config::ClaudeConfigDir,
       .envOnlyWithoutRow = true},
      {.setting = "sandbox_keychain",
       .env = "QUORLANE_SANDBOX_KEYCHAIN",
       .kind = Kind::Text,
       .textField = &Config::SandboxKeychain,
       .envOnlyWithoutRow = true},
      {.setting = "sandbox_keychain_password_file",
       .env = "QUORLANE_SANDBOX_KEYCHAIN_PASSWORD_FILE",
       .kind = Kind::Text,
       .textField = &Config::SandboxKeychainPasswordFile,
       .envOnlyWithoutRow = true},
  }};
  return k;
}

// A number that does not parse leaves the field as it was, so a bad variable keeps the row's value
// and a bad row keeps the default. Texts are stored as they come, also when empty.
void apply(Config& c, const Key& k, const std::string& value) {
  switch (k.kind) {
    case Kind::Int:
      if (auto v = base::ParseInt64(value)) c.*k.intField = *v;
      break;
    case Kind::Float:
      if (auto v = parseFloat(value)) c.*k.floatField = *v;
      break;
    case Kind::Text:
      c.*k.textField = value;
      break;
    case Kind::Path:
      c.*k.textField = ExpandHome(value);
      break;
    case Kind::Bool:
      // Unlike a number, an unknown word is not skipped but sets false: a row "true" followed by
      // the variable "TRUE" ends as false.
      c.*k.boolField = value == "true" || value == "1";
      break;
  }
}

// Names in a folder, "." and ".." left out; nothing when it cannot be read.
std::vector<std::string> listNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // Copied at once, since the entry readdir returns may be overwritten by the next call. Names
    // come in the folder's own order; a caller that needs an order sorts them.
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// What the operating system reports as our executable, captured once.
std::string computeSelfExe() {
  std::array<char, PATH_MAX> buf{};
  // readlink does not end the text with a zero byte, so the string below is built from the
  // returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  // Covers a failed call (-1) and an empty result, so exe.front() below has a character to look
  // at.
  if (n <= 0) return "quorlane";
  std::string exe(buf.data(), static_cast<size_t>(n));
  // A binary rebuilt under a running daemon shows as "<path> (deleted)"; the
  // path itself names the new build, which is what callers want to run.
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  if (exe.front() != '/') {
    std::array<char, PATH_MAX> cwd{};
    if (::getcwd(cwd.data(), cwd.size()) == nullptr) return "quorlane";
    if (exe.starts_with("./")) exe.erase(0, 2);
    exe = std::string(cwd.data()) + "/" + exe;
  }
  return exe;
}

// The sandbox keychain and its password file beside an agent's config folder,
// when both exist.
struct SandboxFiles {
  std::string keychain;
  // The path of the password file, not the password.
  std::string password;
};

// Takes the folder that holds the agent's config folder. One file without the other counts as no
// sandbox, so callers get a complete pair or nothing.
std::optional<SandboxFiles> sandboxFilesIn(const std::string& home) {
  SandboxFiles f{base::JoinPath(home, "Library/Keychains/sandbox.keychain-db"),
                 base::JoinPath(home, ".keychain-password")};
  if (!base::PathExists(f.keychain) || !base::PathExists(f.password)) return std::nullopt;
  return f;
}

}  // namespace

std::string RunLogPath(std::string_view dataDir, int64_t runID) {
  return base::JoinPath(dataDir, "logs", fmt::format("run-{}.jsonl", runID));
}

std::string Config::AgentWorkRoot() const {
  // The same name stands in kDataSubFolders, which is what gets this folder created; the two must
  // be changed together.
  return base::JoinPath(DataDir, "agentwork");
}

std::map<std::string, SizeEstimate> DefaultSizeEstimates() {
  return {{"medium", SizeEstimate{15, 75min}}};
}

std::string ExpandHome(const std::string& path) {
  // Only "~/" at the start is expanded: "~" alone and "~user/x" come back unchanged.
  if (path.size() < 2 || !path.starts_with("~/")) return path;
  auto home = base::HomeDir();
  if (!home) return path;
  return base::JoinPath(*home, path.substr(2));
}

std::string DataDir() {
  if (auto v = envValue("QUORLANE_DATA_DIR")) return ExpandHome(*v);
  auto home = base::HomeDir();
  if (!home) return ".quorlane";
  return base::JoinPath(*home, ".quorlane");
}

Config Load(domain::SettingsRepository* settings) {
  Config c;
  // Settled before the key table runs, because the default worktree root is built from it: with
  // the variable at "~/x" the root becomes <home>/x/worktrees.
  c.DataDir = DataDir();
  c.BaseCodeDir = ExpandHome("~/code");
  c.WorktreeRoot = base::JoinPath(c.DataDir, "worktrees");
  c.SizeEstimates = DefaultSizeEstimates();

  // Runs parallel to keys(). It records that a row exists, not that its value was usable, so an
  // empty row still holds off the variables marked envOnlyWithoutRow.
  std::array<bool, kKeyCount> hadRow{};
  if (settings != nullptr) {
    for (size_t i = 0; i < keys().size(); ++i) {
      const Key& k = keys()[i];
      auto row = settings->GetSetting(k.setting);
      if (!row) continue;
      hadRow[i] = true;
      apply(c, k, *row);
    }
  }
  for (size_t i = 0; i < keys().size(); ++i) {
    const Key& k = keys()[i];
    if (k.envOnlyWithoutRow && hadRow[i]) continue;
    if (auto v = envValue(k.env)) apply(c, k, *v);
  }

  // Only a pinned folder without a keychain gets the files found beside it. Both fields are
  // replaced together, so a password file configured on its own gives way to the one that belongs
  // to the keychain found.
  if (!c.ClaudeConfigDir.empty() && c.SandboxKeychain.empty()) {
    if (auto f = sandboxFilesIn(base::DirName(c.ClaudeConfigDir))) {
      c.SandboxKeychain = std::move(f->keychain);
      c.SandboxKeychainPasswordFile = std::move(f->password);
    }
  }
  return c;
}

base::Status EnsureDirs(const std::string& dataDir) {
  for (std::string_view sub : kDataSubFolders) {
    std::string dir = base::JoinPath(dataDir, sub);
    // The empty name comes first and makes the data folder itself; a failure stops the loop and
    // leaves the folders already made in place.
    if (auto st = base::MkdirAll(dir, 0755); !st) {
      return base::Wrap(fmt::format("mkdir {}", sub), st.error());
    }
  }
  return {};
}

std::string SelfExe() {
  // Worked out on the first call and kept, so a later change of working directory does not alter
  // the answer.
  static const std::string exe = computeSelfExe();
  return exe;
}

std::string KeychainSuffix(std::string_view configDir) {
  // The text is hashed without being cleaned, so a trailing slash counts and callers must pass the
  // exact spelling.
  return base::Sha256Hex(configDir, 4);
}

base::json::Value ToJson(const Account& a) {
  base::json::Value o = base::json::Value::object();
  o["config_dir"] = a.ConfigDir;
  o["label"] = a.Label;
  o["source"] = a.Source;
  base::json::PutOmitEmpty(o, "keychain_suffix", a.KeychainSuffix);
  base::json::PutOmitEmpty(o, "sandbox_keychain", a.SandboxKeychain);
  base::json::PutOmitEmpty(o, "sandbox_password_file", a.SandboxPasswordFile);
  o["has_sandbox_keychain"] = a.HasSandboxKeychain;
  o["has_credentials_file"] = a.HasCredentialsFile;
  return o;
}

std::vector<Account> DiscoverAccounts() {
  std::vector<Account> accounts;
  std::vector<std::string> seen;
  // Drops an account whose folder text is empty or already listed, and fills the fields that
  // follow from the folder. The comparison is on the text, so two paths leading to one folder stay
  // two accounts.
  auto add = [&](Account a) {
    if (a.ConfigDir.empty() || std::find(seen.begin(), seen.end(), a.ConfigDir) != seen.end()) {
      return;
    }
    seen.push_back(a.ConfigDir);
    a.KeychainSuffix = KeychainSuffix(a.ConfigDir);
    a.HasCredentialsFile = base::PathExists(base::JoinPath(a.ConfigDir, ".credentials.json"));
    accounts.push_back(std::move(a));
  };

  std::string defaultDir = ExpandHome("~/.claude");
  if (base::IsDir(defaultDir)) {
    add(Account{.ConfigDir = defaultDir, .Label = "default (~/.claude)", .Source = "default"});
  }

  // Every project of the code folder, dot-names included, matched the way a
  // "<code>/*/.local_home/.claude" pattern would: the entry must exist.
  std::string codeDir = ExpandHome("~/code");
  std::vector<std::string> matches;
  for (const std::string& name : listNames(codeDir)) {
    std::string candidate = base::JoinPath(codeDir, name, ".local_home/.claude");
    struct stat st;
    // lstat does not follow a link in the last part of the path, but links earlier in it are
    // followed, so a project that is itself a symbolic link matches.
    if (::lstat(candidate.c_str(), &st) == 0) matches.push_back(candidate);
  }
  // Sorts whole paths, not project names: "-" (0x2d) comes before "/" (0x2f), so a-b/... precedes
  // a/...
  std::sort(matches.begin(), matches.end());

  // The closing slash makes the rest start at the project name: <code>/shop/.local_home/.claude
  // gets the label "shop".
  std::string prefix = base::CleanPath(codeDir) + "/";
  for (const std::string& dir : matches) {
    if (!base::IsDir(dir)) continue;
    Account a{.ConfigDir = dir, .Source = "project"};
    if (dir.starts_with(prefix)) {
      std::string_view rel = std::string_view(dir).substr(prefix.size());
      a.Label = std::string(rel.substr(0, rel.find('/')));
    } else {
      a.Label = dir;
    }
    if (auto f = sandboxFilesIn(base::DirName(dir))) {
      a.SandboxKeychain = std::move(f->keychain);
      a.SandboxPasswordFile = std::move(f->password);
      a.HasSandboxKeychain = true;
    }
    add(std::move(a));
  }
  return accounts;
}

}  // namespace quorlane::config
