#pragma once

// The daemon's one configuration record, where its files live, and which
// agent accounts (agent CLI configuration folders) exist on this machine.

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "domain/domain.hpp"

namespace quorlane::config {

// The vendor's usage endpoint; the settings table or QUORLANE_USAGE_URL may
// point the daemon elsewhere.
inline constexpr std::string_view kDefaultUsageURL = "https://api.anthropic.com/api/oauth/usage";

struct SizeEstimate {
  int64_t BudgetUSD = 0;
  std::chrono::nanoseconds MaxTimeout{0};
  friend bool operator==(const SizeEstimate&, const SizeEstimate&) = default;
};

// Copied by value into each component; nobody shares one.
struct Config {
  int64_t ParallelN = 6;
  double UtilThreshold = 100;
  double SevenDayThreshold = 95;
  std::string Model = "claude-opus-4-6";
  int64_t PollIntervalSec = 5;
  int64_t MaxAttempts = 20;
  int64_t MaxAutoContinue = 3;
  std::string BaseCodeDir;
  std::string WorktreeRoot;
  int64_t Port = 9112;
  std::string UsageURL = std::string(kDefaultUsageURL);
  bool DryRun = false;
  std::string DataDir;
  std::map<std::string, SizeEstimate> SizeEstimates;
  std::string ClaudeConfigDir;
  std::string SandboxKeychain;
  std::string SandboxKeychainPasswordFile;

  // Where agent-mode runs get their work folders.
  std::string AgentWorkRoot() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// The built-in estimates: "medium" is 15 US dollars and 75 minutes.
std::map<std::string, SizeEstimate> DefaultSizeEstimates();

// Defaults, then the settings table (when settings is not null), then the
// QUORLANE_* environment. Never fails: unreadable values are skipped.
Config Load(domain::SettingsRepository* settings);

// QUORLANE_DATA_DIR (leading "~/" expanded) or ~/.quorlane; ".quorlane"
// (relative) when neither is set and there is no home folder.
std::string DataDir();

// Creates the data folder and its sub-folders (mode 0755); the first failure
// reads "mkdir <sub-folder>: <cause>", "" naming the data folder itself.
base::Status EnsureDirs(const std::string& dataDir);

// <dataDir>/logs/run-<id>.jsonl, where a run's raw output is kept.
std::string RunLogPath(std::string_view dataDir, int64_t runID);

// The running program's absolute path, or "quorlane" when unknown.
std::string SelfExe();

// "~/x" becomes the home folder joined with x; anything else, and every path
// when there is no home folder, is returned as it is.
std::string ExpandHome(const std::string& path);

struct Account {
  std::string ConfigDir;
  std::string Label;
  std::string Source;  // "default" or "project"
  std::string KeychainSuffix;
  std::string SandboxKeychain;
  std::string SandboxPasswordFile;
  bool HasSandboxKeychain = false;
  bool HasCredentialsFile = false;
  friend bool operator==(const Account&, const Account&) = default;
};

// The account as the accounts endpoint lists it; empty texts are left out.
base::json::Value ToJson(const Account& a);

// 8 lower-case hex digits: the first 4 bytes of SHA-256 over the folder text
// as given (the agent CLI's keychain item suffix).
std::string KeychainSuffix(std::string_view configDir);

// ~/.claude, then every ~/code/<project>/.local_home/.claude in byte order,
// each folder once; only folders that exist. Empty when there is none.
std::vector<Account> DiscoverAccounts();

}  // namespace quorlane::config
