/*
 * Checks how the configuration is put together from defaults, stored rows and environment
 * variables, which folders are created, and which accounts are found on disk. The tests share a
 * fixture that points HOME at a temporary folder and clears the program's variables, so neither
 * the machine's own settings nor its real accounts reach the code under test. Load is covered
 * mainly by one table, where each case says only how it departs from the defaults. The folder and
 * account tests build real files under the temporary home and inspect the results.
 */
#include "config/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>

#include "base/json.hpp"
#include "support/fake_settings.hpp"
#include "support/testutil.hpp"

namespace quorlane::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testutil::FakeSettings;

// The data folder variable and the fifteen of the key table. A variable added to the configuration
// belongs here too; otherwise a value from the developer's shell would leak into the tests and a
// case could leave it set for the next one.
const char* const kVars[] = {
    "QUORLANE_DATA_DIR",
    "QUORLANE_PARALLEL_N",
    "QUORLANE_UTIL_THRESHOLD",
    "QUORLANE_SEVENDAY_THRESHOLD",
    "QUORLANE_MODEL",
    "QUORLANE_POLL_INTERVAL_SEC",
    "QUORLANE_MAX_ATTEMPTS",
    "QUORLANE_MAX_AUTO_CONTINUE",
    "QUORLANE_BASE_CODE_DIR",
    "QUORLANE_WORKTREE_ROOT",
    "QUORLANE_PORT",
    "QUORLANE_USAGE_URL",
    "QUORLANE_DRYRUN",
    "QUORLANE_CLAUDE_CONFIG_DIR",
    "QUORLANE_SANDBOX_KEYCHAIN",
    "QUORLANE_SANDBOX_KEYCHAIN_PASSWORD_FILE",
};

// A temporary HOME and a clean QUORLANE_* environment, restored afterwards.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) {
      // Saved before it is cleared. A variable that was not set gets no entry in saved_, which is
      // how TearDown knows to leave it unset.
      if (const char* old = std::getenv(v)) saved_[v] = old;
      unsetenv(v);
    }
    if (const char* old = std::getenv("HOME")) saved_["HOME"] = old;
    setenv("HOME", home_.c_str(), 1);
    // A stricter mask would take bits away from the 0755 that the folder test compares exactly.
    umask(022);
  }
  void TearDown() override {
    // Everything is cleared first and then the saved values are put back, so a variable that only
    // a test had set does not survive it.
    for (const char* v : kVars) unsetenv(v);
    unsetenv("HOME");
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

  // The content does not matter, only that the file exists. Tests pass paths whose parent folders
  // have not been made yet.
  static void touch(const std::string& path) { testutil::WriteFile(path, "x"); }

  // Declared before home_, because members are initialised in order of declaration and home_ takes
  // its path from this one.
  testutil::TempDir dir_{"config-test"};
  const std::string home_ = dir_.path().string();
  std::map<std::string, std::string> saved_;
};

// Each case lists its rows, its variables and a function that edits the default configuration into
// the expected one. A field the function does not touch must therefore still hold its default,
// which also catches values that land in the wrong place.
TEST_F(ConfigTest, LoadPrecedence) {
  // Sandbox files beside one account folder, none beside the other.
  const std::string sandboxHome = home_ + "/u/p/.local_home";
  const std::string pinned = sandboxHome + "/.claude";
  touch(sandboxHome + "/Library/Keychains/sandbox.keychain-db");
  touch(sandboxHome + "/.keychain-password");
  // Has the password file but no keychain, so nothing may be derived from it.
  const std::string lonely = home_ + "/v/.local_home/.claude";
  touch(home_ + "/v/.local_home/.keychain-password");

  struct Case {
    std::string name;
    std::optional<std::map<std::string, std::string>> rows;  // none: no store
    // The complete set of program variables for the case; those not named are unset.
    std::map<std::string, std::string> env;
    std::function<void(Config&)> want;  // changes from the defaults
  };
  // A local copy that the lambdas below can capture by value, which a member such as home_ does
  // not allow by its plain name.
  const std::string h = home_;
  const Case cases[] = {
      {"defaults", std::map<std::string, std::string>{}, {}, [](Config&) {}},
      {"no store",
       std::nullopt,
       {{"QUORLANE_PARALLEL_N", "3"}},
       [](Config& c) { c.ParallelN = 3; }},
      {"unparsable row keeps the default", {{{"parallel_n", "abc"}}}, {}, [](Config&) {}},
      {"environment beats the row",
       {{{"parallel_n", "2"}}},
       {{"QUORLANE_PARALLEL_N", "4"}},
       [](Config& c) { c.ParallelN = 4; }},
      {"unparsable environment keeps the row",
       {{{"parallel_n", "2"}}},
       {{"QUORLANE_PARALLEL_N", "four"}},
       [](Config& c) { c.ParallelN = 2; }},
      {"integers: sign, zero and negatives taken, blanks and fractions not",
       {{{"port", " 9000"},
         {"max_attempts", "-3"},
         {"max_auto_continue", "0"},
         {"poll_interval_sec", "5.0"},
         {"parallel_n", "+7"}}},
       {},
       [](Config& c) {
         // Only three of the five rows are usable. " 9000" has a blank and "5.0" a fraction, so
         // the port and the poll interval keep their defaults, 9112 and 5.
         c.MaxAttempts = -3;
         c.MaxAutoContinue = 0;
         c.ParallelN = 7;
       }},
      {"integer overflow is no number",
       {{{"parallel_n", "99999999999999999999"}}},
       {},
       [](Config&) {}},
      {"floats with exponent and sign",
       {{{"util_threshold", "1e2"}, {"sevenday_threshold", "+80.5"}}},
       {{"QUORLANE_UTIL_THRESHOLD", "7.5e1"}},
       [](Config& c) {
         // The row "1e2" sets 100, then the variable "7.5e1" replaces it with 75. The other
         // threshold has only a row, whose plus sign is accepted.
         c.UtilThreshold = 75;
         c.SevenDayThreshold = 80.5;
       }},
      {"float with trailing text is ignored", {{{"util_threshold", "90%"}}}, {}, [](Config&) {}},
      {"a float too small for a double is zero, one too large is no number",
       {{{"util_threshold", "1e-400"}, {"sevenday_threshold", "1e400"}}},
       {{"QUORLANE_SEVENDAY_THRESHOLD", "-1e999"}},
       [](Config& c) { c.UtilThreshold = 0; }},
      {"every key is read from its own row",
       {{{"parallel_n", "11"},
         {"util_threshold", "12.5"},
         {"sevenday_threshold", "13.5"},
         {"model", "m14"},
         {"poll_interval_sec", "15"},
         {"max_attempts", "16"},
         {"max_auto_continue", "17"},
         {"base_code_dir", "/r18"},
         {"worktree_root", "/r19"},
         {"port", "20"},
         {"usage_url", "http://r21/u"},
         {"dry_run", "true"},
         {"claude_config_dir", "/r23/.claude"},
         {"sandbox_keychain", "/r24"},
         {"sandbox_keychain_password_file", "/r25"}}},
       {},
       [](Config& c) {
         // The values run from 11 to 25 in the order of the keys, the flag taking the place of 22,
         // so two keys swapped in the table would show as wrong numbers.
         c.ParallelN = 11;
         c.UtilThreshold = 12.5;
         c.SevenDayThreshold = 13.5;
         c.Model = "m14";
         c.PollIntervalSec = 15;
         c.MaxAttempts = 16;
         c.MaxAutoContinue = 17;
         c.BaseCodeDir = "/r18";
         c.WorktreeRoot = "/r19";
         c.Port = 20;
         c.UsageURL = "http://r21/u";
         c.DryRun = true;
         c.ClaudeConfigDir = "/r23/.claude";
         c.SandboxKeychain = "/r24";
         c.SandboxKeychainPasswordFile = "/r25";
       }},
      {"every variable sets its own field",
       std::map<std::string, std::string>{},
       {{"QUORLANE_PARALLEL_N", "31"},
        {"QUORLANE_UTIL_THRESHOLD", "32.5"},
        {"QUORLANE_SEVENDAY_THRESHOLD", "33.5"},
        {"QUORLANE_MODEL", "m34"},
        {"QUORLANE_POLL_INTERVAL_SEC", "35"},
        {"QUORLANE_MAX_ATTEMPTS", "36"},
        {"QUORLANE_MAX_AUTO_CONTINUE", "37"},
        {"QUORLANE_BASE_CODE_DIR", "/e38"},
        {"QUORLANE_WORKTREE_ROOT", "/e39"},
        {"QUORLANE_PORT", "40"},
        {"QUORLANE_USAGE_URL", "http://e41/u"},
        {"QUORLANE_DRYRUN", "1"},
        {"QUORLANE_CLAUDE_CONFIG_DIR", "/e43/.claude"},
        {"QUORLANE_SANDBOX_KEYCHAIN", "/e44"},
        {"QUORLANE_SANDBOX_KEYCHAIN_PASSWORD_FILE", "/e45"}},
       [](Config& c) {
         // The same check for the variables, numbered from 31. The last three take effect because
         // no row exists for them, and the given keychain keeps the sandbox derivation out.
         c.ParallelN = 31;
         c.UtilThreshold = 32.5;
         c.SevenDayThreshold = 33.5;
         c.Model = "m34";
         c.PollIntervalSec = 35;
         c.MaxAttempts = 36;
         c.MaxAutoContinue = 37;
         c.BaseCodeDir = "/e38";
         c.WorktreeRoot = "/e39";
         c.Port = 40;
         c.UsageURL = "http://e41/u";
         c.DryRun = true;
         c.ClaudeConfigDir = "/e43/.claude";
         c.SandboxKeychain = "/e44";
         c.SandboxKeychainPasswordFile = "/e45";
       }},
      {"texts as stored, also empty; empty variables count as unset",
       {{{"model", ""}, {"usage_url", "http://127.0.0.1:1/u"}}},
       {{"QUORLANE_MODEL", ""}},
       [](Config& c) {
         // The empty row replaces the default model, while the empty variable is treated as unset
         // and changes nothing.
         c.Model = "";
         c.UsageURL = "http://127.0.0.1:1/u";
       }},
      {"text variables override rows",
       {{{"model", "claude-sonnet-4-6"}, {"usage_url", "http://a/u"}}},
       {{"QUORLANE_MODEL", "claude-haiku-4-5-20251001"}, {"QUORLANE_USAGE_URL", "http://b/u"}},
       [](Config& c) {
         c.Model = "claude-haiku-4-5-20251001";
         c.UsageURL = "http://b/u";
       }},
      {"paths expand a leading ~/ only",
       {{{"base_code_dir", "~/src//x/"}, {"worktree_root", "~"}}},
       {},
       [h](Config& c) {
         // Expansion also tidies the path: "~/src//x/" loses its double and its closing slash. "~"
         // without a slash is not expanded.
         c.BaseCodeDir = h + "/src/x";
         c.WorktreeRoot = std::string("~");
       }},
      {"path variables expand too",
       {{{"base_code_dir", "/abs"}}},
       {{"QUORLANE_BASE_CODE_DIR", "~/other"}, {"QUORLANE_WORKTREE_ROOT", "/wt"}},
       [h](Config& c) {
         // The relative-to-home variable replaces the absolute row and is expanded on the way, as
         // a row would be.
         c.BaseCodeDir = h + "/other";
         c.WorktreeRoot = "/wt";
       }},
      {"dry_run yes is false", {{{"dry_run", "yes"}}}, {}, [](Config&) {}},
      {"dry_run 1 is true", {{{"dry_run", "1"}}}, {}, [](Config& c) { c.DryRun = true; }},
      {"QUORLANE_DRYRUN true wins",
       {{{"dry_run", "yes"}}},
       {{"QUORLANE_DRYRUN", "true"}},
       [](Config& c) { c.DryRun = true; }},
      {"QUORLANE_DRYRUN of another value is false",
       {{{"dry_run", "true"}}},
       {{"QUORLANE_DRYRUN", "TRUE"}},
       [](Config&) {}},
      {"an account row, even empty, beats the variable",
       {{{"claude_config_dir", ""}, {"sandbox_keychain", "/k"}}},
       {{"QUORLANE_CLAUDE_CONFIG_DIR", "/env/.claude"},
        {"QUORLANE_SANDBOX_KEYCHAIN", "/env/k"},
        {"QUORLANE_SANDBOX_KEYCHAIN_PASSWORD_FILE", "/env/p"}},
       [](Config& c) {
         // The empty claude_config_dir row holds off its variable, so that field stays empty. The
         // keychain comes from its row, and the password file, which has no row, from its
         // variable.
         c.SandboxKeychain = "/k";
         c.SandboxKeychainPasswordFile = "/env/p";
       }},
      {"account variables apply without rows",
       std::map<std::string, std::string>{},
       {{"QUORLANE_CLAUDE_CONFIG_DIR", "/env/.claude"}},
       [](Config& c) { c.ClaudeConfigDir = "/env/.claude"; }},
      {"sandbox derived beside the pinned folder, replacing the password file",
       {{{"claude_config_dir", pinned}, {"sandbox_keychain_password_file", "/old"}}},
       {},
       [&](Config& c) {
         // "/old" is given up although it was configured: the keychain was empty, so both fields
         // are taken from the files beside the pinned folder.
         c.ClaudeConfigDir = pinned;
         c.SandboxKeychain = sandboxHome + "/Library/Keychains/sandbox.keychain-db";
         c.SandboxKeychainPasswordFile = sandboxHome + "/.keychain-password";
       }},
      {"no derivation when one sandbox file is missing",
       std::map<std::string, std::string>{},
       {{"QUORLANE_CLAUDE_CONFIG_DIR", lonely}},
       [&](Config& c) { c.ClaudeConfigDir = lonely; }},
      {"no derivation when a keychain is configured",
       {{{"claude_config_dir", pinned}, {"sandbox_keychain", "/mine"}}},
       {},
       [&](Config& c) {
         // Both sandbox files exist beside this folder, yet the configured keychain stops the
         // derivation, and the password file stays empty rather than being paired with a keychain
         // it may not fit.
         c.ClaudeConfigDir = pinned;
         c.SandboxKeychain = "/mine";
       }},
      {"data folder from the environment moves the worktree root",
       std::map<std::string, std::string>{},
       {{"QUORLANE_DATA_DIR", "~/x"}},
       [h](Config& c) {
         // The worktree root follows although nothing sets it directly, because its default is
         // built from the data folder.
         c.DataDir = h + "/x";
         c.WorktreeRoot = h + "/x/worktrees";
       }},
      {"an empty data folder variable gives the default",
       std::map<std::string, std::string>{},
       {{"QUORLANE_DATA_DIR", ""}},
       [](Config&) {}},
  };

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Clears what the previous case set before this one adds its own; without it the cases would
    // depend on their order.
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [k, v] : tc.env) setenv(k.c_str(), v.c_str(), 1);

    // The number and text defaults come from Config's own initialisers, the paths from the
    // temporary home. The case's function is applied last, on top of them.
    Config want;
    want.DataDir = home_ + "/.quorlane";
    want.BaseCodeDir = home_ + "/code";
    want.WorktreeRoot = home_ + "/.quorlane/worktrees";
    want.SizeEstimates = {{"medium", SizeEstimate{15, 75min}}};
    tc.want(want);

    std::optional<FakeSettings> fake;
    // A case without rows leaves this empty and Load gets a null pointer; a case with an empty map
    // gets a store that holds nothing. Both ways have to work.
    if (tc.rows) fake.emplace(*tc.rows);
    Config got = Load(fake ? &*fake : nullptr);
    // Fields are compared one at a time so that a failure names the field and shows its values.
    EXPECT_EQ(got.ParallelN, want.ParallelN);
    EXPECT_EQ(got.UtilThreshold, want.UtilThreshold);
    EXPECT_EQ(got.SevenDayThreshold, want.SevenDayThreshold);
    EXPECT_EQ(got.Model, want.Model);
    EXPECT_EQ(got.PollIntervalSec, want.PollIntervalSec);
    EXPECT_EQ(got.MaxAttempts, want.MaxAttempts);
    EXPECT_EQ(got.MaxAutoContinue, want.MaxAutoContinue);
    EXPECT_EQ(got.BaseCodeDir, want.BaseCodeDir);
    EXPECT_EQ(got.WorktreeRoot, want.WorktreeRoot);
    EXPECT_EQ(got.Port, want.Port);
    EXPECT_EQ(got.UsageURL, want.UsageURL);
    EXPECT_EQ(got.DryRun, want.DryRun);
    EXPECT_EQ(got.DataDir, want.DataDir);
    EXPECT_EQ(got.ClaudeConfigDir, want.ClaudeConfigDir);
    EXPECT_EQ(got.SandboxKeychain, want.SandboxKeychain);
    EXPECT_EQ(got.SandboxKeychainPasswordFile, want.SandboxKeychainPasswordFile);
    // Takes in what the list above leaves out, such as the size estimates, and any field added to
    // Config later.
    EXPECT_TRUE(got == want);
  }
}

// The table test takes its expected defaults from Config itself and would follow a changed default
// without failing; here the values are written out, so such a change has to be made on purpose.
TEST_F(ConfigTest, DefaultsAreTheDocumentedOnes) {
  Config c = Load(nullptr);
  EXPECT_EQ(c.ParallelN, 6);
  EXPECT_EQ(c.UtilThreshold, 100);
  EXPECT_EQ(c.SevenDayThreshold, 95);
  EXPECT_EQ(c.Model, "claude-opus-4-6");
  EXPECT_EQ(c.PollIntervalSec, 5);
  EXPECT_EQ(c.MaxAttempts, 20);
  EXPECT_EQ(c.MaxAutoContinue, 3);
  EXPECT_EQ(c.Port, 9112);
  EXPECT_FALSE(c.DryRun);
  EXPECT_TRUE(c.UsageURL.ends_with("/api/oauth/usage"));
  EXPECT_EQ(c.AgentWorkRoot(), home_ + "/.quorlane/agentwork");
  ASSERT_EQ(c.SizeEstimates.count("medium"), 1u);
  EXPECT_EQ(c.SizeEstimates["medium"].BudgetUSD, 15);
  EXPECT_EQ(c.SizeEstimates["medium"].MaxTimeout, 75min);

  // Each Load hands out its own copy of the estimates.
  c.SizeEstimates["medium"].BudgetUSD = 1;
  // The change made to the first copy must not be visible in a configuration loaded afterwards.
  EXPECT_EQ(Load(nullptr).SizeEstimates["medium"].BudgetUSD, 15);
}

TEST_F(ConfigTest, DataDirAndHomeExpansion) {
  EXPECT_EQ(DataDir(), home_ + "/.quorlane");
  setenv("QUORLANE_DATA_DIR", "/srv/q", 1);
  EXPECT_EQ(DataDir(), "/srv/q");
  setenv("QUORLANE_DATA_DIR", "rel/q", 1);
  // A relative folder is returned as it is, not joined with the home or the working directory.
  EXPECT_EQ(DataDir(), "rel/q");

  // The joined path is cleaned, so "a/.." disappears; the lines below hold the forms that must
  // come back unchanged, including a "~" in the middle of a path.
  EXPECT_EQ(ExpandHome("~/a/../b"), home_ + "/b");
  EXPECT_EQ(ExpandHome("~"), "~");
  EXPECT_EQ(ExpandHome("~x/y"), "~x/y");
  EXPECT_EQ(ExpandHome("/a/~/b"), "/a/~/b");

  // Without a home folder "~/a" stays as written, and the data folder, once its variable is gone
  // too, falls back to a relative name. TearDown puts HOME back.
  unsetenv("HOME");
  EXPECT_EQ(ExpandHome("~/a"), "~/a");
  unsetenv("QUORLANE_DATA_DIR");
  EXPECT_EQ(DataDir(), ".quorlane");
}

TEST_F(ConfigTest, EnsureDirsMakesTheLayout) {
  // Neither "deep" nor "data" exists yet, so the missing parents have to be created as well.
  const std::string data = home_ + "/deep/data";
  ASSERT_OK(EnsureDirs(data));
  for (const char* sub :
       {"", "/logs", "/worktrees", "/agentwork", "/attachments", "/captures", "/mcp"}) {
    struct stat st;
    ASSERT_EQ(stat((data + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << sub;
    // The mask keeps the permission bits and drops the file type; the exact match depends on the
    // umask set in SetUp.
    EXPECT_EQ(st.st_mode & 0777, 0755u) << sub;
  }
  EXPECT_OK(EnsureDirs(data)) << "a second run finds everything in place";
}

TEST_F(ConfigTest, EnsureDirsNamesTheFolderThatFailed) {
  touch(home_ + "/file");
  auto r = EnsureDirs(home_ + "/file/data");
  ASSERT_FALSE(r);
  // The first "mkdir" is EnsureDirs' own prefix with an empty name, standing for the data folder;
  // the second is the cause from the call beneath it, naming the path where it stopped.
  EXPECT_EQ(r.error().message, "mkdir : mkdir " + home_ + "/file: not a directory");
  // The data folder is named cleaned, as its sub-folders are.
  r = EnsureDirs(home_ + "/file/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "mkdir : mkdir " + home_ + "/file: not a directory");

  const std::string data = home_ + "/data";
  // A file in the place of the fifth sub-folder. The four before it are made and "mcp", the last,
  // is not, which the checks below use to show that the order is kept.
  touch(data + "/captures");
  r = EnsureDirs(data);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "mkdir captures: mkdir " + data + "/captures: not a directory");
  EXPECT_TRUE(fs::is_directory(data + "/attachments")) << "folders before it were made";
  EXPECT_FALSE(fs::exists(data + "/mcp")) << "it stops at the first failure";
}

TEST_F(ConfigTest, SelfExeIsThisProgram) {
  std::string exe = SelfExe();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  // Tied to the name of the test binary, so renaming the build target means changing this line.
  EXPECT_EQ(fs::path(exe).filename(), "config_test");
}

TEST_F(ConfigTest, KeychainSuffixIsTheDigestPrefix) {
  // SHA-256("") = e3b0c442..., SHA-256("abc") = ba7816bf...
  EXPECT_EQ(KeychainSuffix(""), "e3b0c442");
  // Four bytes of the digest are eight hex digits, hence the first eight characters of the known
  // value.
  EXPECT_EQ(KeychainSuffix("abc"), "ba7816bf");
  // Only the form is checked here: eight lower-case hex digits for an ordinary path.
  EXPECT_THAT(KeychainSuffix("/Users/dev/.claude"), ::testing::MatchesRegex("[0-9a-f]{8}"));
}

TEST_F(ConfigTest, DiscoverAccountsNothingFound) {
  // The temporary home is still empty, so even the code folder is missing; that must give an empty
  // list, not a failure.
  EXPECT_TRUE(DiscoverAccounts().empty());
  // A ~/.claude that is a file, and projects without a folder, count as absent.
  touch(home_ + "/.claude");
  // This entry exists and passes the name match, but it is a file and is dropped by the folder
  // check. Project b below fails earlier, as it has no .claude at all.
  touch(home_ + "/code/a/.local_home/.claude");
  fs::create_directories(home_ + "/code/b/.local_home");
  EXPECT_TRUE(DiscoverAccounts().empty());
}

TEST_F(ConfigTest, DiscoverAccountsInOrder) {
  fs::create_directories(home_ + "/.claude");
  touch(home_ + "/.claude/.credentials.json");
  const std::string code = home_ + "/code";
  // Created in an order different from the expected one, so the result cannot be right merely by
  // following creation order.
  for (const char* p : {"a", "a-b", ".hidden", "b"}) {
    fs::create_directories(code + "/" + p + "/.local_home/.claude");
  }
  // Project b gets both sandbox files and is the complete case; a gets only the password file
  // further down.
  touch(code + "/b/.local_home/Library/Keychains/sandbox.keychain-db");
  touch(code + "/b/.local_home/.keychain-password");
  touch(code + "/a/.local_home/.keychain-password");  // half a sandbox is none
  touch(code + "/c/.local_home/.claude");             // not a folder
  // A project without a .local_home, which must not appear in the list.
  fs::create_directories(code + "/d");
  // A symbolic link to a project folder is still a folder of its own name.
  fs::create_symlink(code + "/b", code + "/e");

  auto accounts = DiscoverAccounts();
  std::vector<std::string> dirs;
  for (const auto& a : accounts) dirs.push_back(a.ConfigDir);
  const std::vector<std::string> want = {
      home_ + "/.claude",
      code + "/.hidden/.local_home/.claude",
      code + "/a-b/.local_home/.claude",  // "-" sorts before "/"
      code + "/a/.local_home/.claude",
      code + "/b/.local_home/.claude",
      code + "/e/.local_home/.claude",
  };
  // ASSERT, because the checks below index into accounts and need all six entries to be there.
  ASSERT_EQ(dirs, want);

  const Account& def = accounts[0];
  EXPECT_EQ(def.Label, "default (~/.claude)");
  EXPECT_EQ(def.Source, "default");
  EXPECT_TRUE(def.HasCredentialsFile);
  EXPECT_FALSE(def.HasSandboxKeychain);
  // Recomputed from the expected path, so it shows that the suffix is taken over the full folder
  // text and not the label.
  EXPECT_EQ(def.KeychainSuffix, KeychainSuffix(home_ + "/.claude"));

  EXPECT_EQ(accounts[1].Label, ".hidden");
  EXPECT_EQ(accounts[2].Label, "a-b");
  // Project a has half a sandbox: the flag stays false and both paths stay empty, so the lone
  // password file is not reported.
  const Account& a = accounts[3];
  EXPECT_EQ(a.Label, "a");
  EXPECT_EQ(a.Source, "project");
  EXPECT_FALSE(a.HasCredentialsFile);
  EXPECT_FALSE(a.HasSandboxKeychain);
  EXPECT_EQ(a.SandboxKeychain, "");
  EXPECT_EQ(a.SandboxPasswordFile, "");

  const Account& b = accounts[4];
  EXPECT_EQ(b.Label, "b");
  EXPECT_TRUE(b.HasSandboxKeychain);
  EXPECT_EQ(b.SandboxKeychain, code + "/b/.local_home/Library/Keychains/sandbox.keychain-db");
  EXPECT_EQ(b.SandboxPasswordFile, code + "/b/.local_home/.keychain-password");
  EXPECT_EQ(b.KeychainSuffix, KeychainSuffix(b.ConfigDir));
  // Two folders must not share a suffix here, or their keychain entries could not be told apart.
  EXPECT_NE(b.KeychainSuffix, a.KeychainSuffix);
  // The link e leads to b's folder but is listed separately under its own name, since accounts are
  // told apart by path text and not by the folder behind it.
  EXPECT_EQ(accounts[5].Label, "e");
}

TEST_F(ConfigTest, AccountJsonLeavesOutEmptyTexts) {
  // The suffix is an invented value: ToJson writes what the record holds and does not compute it
  // from the folder.
  Account a{.ConfigDir = "/c", .Label = "l", .Source = "project", .KeychainSuffix = "0a1b2c3d"};
  // The two empty sandbox texts are missing from the output, but both flags are written even when
  // false, so a reader can count on finding them.
  EXPECT_EQ(base::json::Encode(ToJson(a)),
            R"({"config_dir":"/c","label":"l","source":"project","keychain_suffix":"0a1b2c3d",)"
            R"("has_sandbox_keychain":false,"has_credentials_file":false})");
  a.SandboxKeychain = "/k";
  a.SandboxPasswordFile = "/p";
  a.HasSandboxKeychain = true;
  a.HasCredentialsFile = true;
  // Once filled, the two texts appear between the suffix and the flags; the comparison is on the
  // encoded text, so the order of the keys is checked as well.
  EXPECT_EQ(base::json::Encode(ToJson(a)),
            R"({"config_dir":"/c","label":"l","source":"project","keychain_suffix":"0a1b2c3d",)"
            R"("sandbox_keychain":"/k","sandbox_password_file":"/p",)"
            R"("has_sandbox_keychain":true,"has_credentials_file":true})");
}

}  // namespace
}  // namespace quorlane::config
