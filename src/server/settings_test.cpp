// The settings, account, usage and analytics endpoints over real loopback
// HTTP: what the settings view reads back, what a change stores and reloads,
// the account list and switch, and the usage readings and boards.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/time.hpp"
#include "server/internal.hpp"
#include "server/server_fixture.hpp"

namespace quorlane::server {
namespace {

using storetest::Exec;
using Settings = std::map<std::string, std::string>;

// Drives the endpoints with HTTP calls and checks each answer against a second source: rows read
// through the store, the scheduler's live configuration, or literals worked out by hand. The
// fixture points HOME at a temporary folder and fills cfg_ before the base fixture starts, so
// discovery and fallbacks give known results. Tests put rows in through PUT, through store_, or
// through the raw_ connection when they need a trigger or a bulk delete. AccountsTest builds on
// this fixture by laying out account folders under the same home. Event streams are opened before
// the change they watch, because the status event follows it at once.
class SettingsTest : public ServerTest {
 protected:
  void SetUp() override {
    // Discovery and the loader read the home folder: give them one of ours.
    if (const char* h = std::getenv("HOME")) savedHome_ = h;
    home_ = home_dir_.path();
    setenv("HOME", home_.c_str(), 1);
    // Start-up values unlike the loader's defaults, so a fallback is seen
    // to come from the server's own configuration.
    cfg_.ParallelN = 7;
    cfg_.UtilThreshold = 87.5;
    cfg_.SevenDayThreshold = 91;
    cfg_.Model = "start-model";
    cfg_.MaxAttempts = 11;
    cfg_.MaxAutoContinue = 4;
    cfg_.BaseCodeDir = "/start/code";
    cfg_.WorktreeRoot = "/start/worktrees";
    // Runs last, so that what the base fixture builds already sees the temporary HOME and the cfg_
    // values above. Moved earlier, the start-up values would come too late for the server they are
    // meant for.
    ServerTest::SetUp();
  }

  // The reverse order of SetUp: the base fixture is taken down while HOME still names the
  // temporary folder, and only then is the old value put back.
  void TearDown() override {
    ServerTest::TearDown();
    if (savedHome_) {
      setenv("HOME", savedHome_->c_str(), 1);
    } else {
      // HOME was not set when the test began. Setting it to an empty text would not restore that,
      // since getenv tells the two apart.
      unsetenv("HOME");
    }
  }

  // Reads the table through the store, past the HTTP layer. It returns a value, so gtest's fatal
  // checks cannot be used in it; a failed read marks the test as failed and gives an empty map.
  Settings AllSettings() {
    auto all = store_->AllSettings();
    EXPECT_OK(all);
    return all ? *all : Settings{};
  }

  // Deletes over the raw connection and leaves the table itself in place, so a loop of cases can
  // start each one without the row of the case before.
  void ClearSettings() { Exec(raw_, "DELETE FROM settings"); }

  // Stores one reading taken at the given time. The seven-day figure is half of util, so 42 gives
  // 21 and a mix-up of the two fields would show. A failed insert ends only this helper: the
  // calling test runs on, already marked as failed.
  void PlantSnapshot(base::Clock::time_point at, double util) {
    domain::UsageSnapshot s;
    s.CapturedAt = base::FormatStamp(at);
    s.FiveHourUtil = util;
    s.FiveHourResetsAt = base::FormatStamp(at + std::chrono::hours(2));
    s.SevenDayUtil = util / 2;
    s.SevenDayResetsAt = base::FormatStamp(at + std::chrono::hours(48));
    s.RawJSON = "{}";
    ASSERT_OK(store_->InsertUsageSnapshot(s));
  }

  // Takes one run of the task through its whole life: created, finished as succeeded with its
  // cost, then given its line counts. The order matters because both later calls need the ID that
  // CreateRun returns.
  void FinishedRun(int64_t task, double cost, int64_t added, int64_t removed) {
    auto r = store_->CreateRun(task, "", "", "/repo", "", 1);
    ASSERT_OK(r);
    ASSERT_OK(store_->FinishRun(r->ID, "succeeded", cost, 3, "", "", "done"));
    ASSERT_OK(store_->SetRunLines(r->ID, added, removed));
  }

  testutil::TempDir home_dir_{"quorlane-settings-home"};
  std::string home_;
  // Empty when HOME was not set at all, which TearDown must tell apart from a HOME set to an empty
  // text.
  std::optional<std::string> savedHome_;
};

// The store's own result as the wire would carry it.
template <class T>
ojson wire(const T& v) {
  // Encoding and parsing again puts the figures through the same text form as a reply, so a
  // comparison with r.Json() does not trip over how a double is written.
  return ojson::parse(base::json::Encode(domain::ToJson(v)));
}

// With no rows, each value is a fallback. Most come from cfg_, while the six from notify_on_review
// down, leaving dry_run aside, are constants in the handler. checked_out_task_id has no fallback,
// so the key must be absent. The port is the configured 0, not the port_ that the event streams
// connect to.
TEST_F(SettingsTest, GetConfigOnEmptyTableShowsStartUpConfiguration) {
  auto r = Call("GET", "/api/config");
  ASSERT_EQ(r.status, 200) << r.body;
  const ojson want = {
      {"parallel_n", 7},
      {"util_threshold", 87.5},
      {"sevenday_threshold", 91},
      {"model", "start-model"},
      {"poll_interval_sec", cfg_.PollIntervalSec},
      {"max_attempts", 11},
      {"max_auto_continue", 4},
      {"base_code_dir", "/start/code"},
      {"worktree_root", "/start/worktrees"},
      {"port", 0},
      {"usage_url", cfg_.UsageURL},
      {"dry_run", true},
      {"notify_on_review", "true"},
      {"onboarding_completed", false},
      {"human_request_wait_sec", 600},
      {"agent_capture_auto_approve", false},
      {"capture_approval_wait_sec", 120},
      {"capture_retention_days", 30},
  };
  EXPECT_EQ(r.Json(), want);
  EXPECT_EQ(keysOf(r.Json()), keysOf(want)) << "keys in table order";
}

TEST_F(SettingsTest, GetConfigReadsEachSettingStrictly) {
  // The expected value fixes the JSON type as well as the content: a text setting holding 12 must
  // come back as the string "12", which is not equal to the number 12.
  struct Case {
    std::string key;
    std::string stored;
    ojson want;
  };
  // The same text can read differently by key. "1e3" is 1000 for util_threshold, but parallel_n
  // takes integers only and falls back to 7. Out of range also falls back: twenty nines do not fit
  // int64, and "1e999" overflows a double, giving 91. The lone "." has no digit on either side and
  // is refused, while ".5" has one and reads.
  const Case cases[] = {
      // Integers: a sign and digits, nothing else.
      {"parallel_n", "8", 8},
      {"parallel_n", "+3", 3},
      {"parallel_n", "-2", -2},
      {"parallel_n", "", 7},
      {"parallel_n", "8x", 7},
      {"parallel_n", " 8", 7},
      {"parallel_n", "8 ", 7},
      {"parallel_n", "+-3", 7},
      {"parallel_n", "1e3", 7},
      {"parallel_n", "2.0", 7},
      {"parallel_n", "99999999999999999999", 7},
      {"max_attempts", "1000000", 1000000},
      {"port", "9200", 9200},
      {"human_request_wait_sec", "abc", 600},
      {"human_request_wait_sec", "30", 30},
      {"capture_approval_wait_sec", "0x10", 120},
      {"capture_retention_days", "7", 7},
      // Numbers: a fraction and an exponent as well, but none of strtod's
      // extras.
      {"util_threshold", "1e3", 1000},
      {"util_threshold", "2.5", 2.5},
      {"util_threshold", "-2", -2},
      {"util_threshold", ".5", 0.5},
      {"util_threshold", "+1.5E-1", 0.15},
      {"util_threshold", "nan", 87.5},
      {"util_threshold", "inf", 87.5},
      {"util_threshold", "0x10", 87.5},
      {"util_threshold", " 8", 87.5},
      {"util_threshold", "", 87.5},
      {"util_threshold", "1e", 87.5},
      {"util_threshold", ".", 87.5},
      {"sevenday_threshold", "1e999", 91},
      {"sevenday_threshold", "80", 80},
      // Texts: a row wins even when empty.
      {"model", "", ""},
      {"model", "other", "other"},
      {"worktree_root", "~/wt", "~/wt"},
      {"base_code_dir", "/elsewhere", "/elsewhere"},
      {"usage_url", "http://127.0.0.1:1/u", "http://127.0.0.1:1/u"},
      {"notify_on_review", "false", "false"},
      {"notify_on_review", "", ""},
      // Flags: "true" and "1" only.
      {"dry_run", "false", false},
      {"dry_run", "", false},
      {"dry_run", "1", true},
      {"dry_run", "yes", false},
      {"onboarding_completed", "true", true},
      {"onboarding_completed", "TRUE", false},
      {"agent_capture_auto_approve", "1", true},
      {"checked_out_task_id", "12", "12"},
      {"checked_out_task_id", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=\"" + c.stored + "\"");
    ClearSettings();
    // Written through the store and not with PUT, because several of these keys, such as port,
    // usage_url and checked_out_task_id, are ones that PUT refuses.
    ASSERT_OK(store_->SetSetting(c.key, c.stored));
    auto r = Call("GET", "/api/config");
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = r.Json();
    // Indexing a non-const JSON object with a missing key inserts a null, so presence has to be
    // settled before the comparison below.
    ASSERT_TRUE(j.contains(c.key)) << r.body;
    EXPECT_EQ(j[c.key], c.want);
  }
}

TEST_F(SettingsTest, PutConfigStoresPlainTextsReloadsAndSendsStatus) {
  // Opened before the PUT; a stream opened afterwards could miss the status event checked further
  // down.
  EventStream s(port_);
  ASSERT_TRUE(s.Open());
  auto r = Call("PUT", "/api/config",
                R"({"max_attempts":1000000,"util_threshold":2.5,"parallel_n":6,)"
                R"("sevenday_threshold":1e3,"poll_interval_sec":-3,"max_auto_continue":1e21,)"
                R"("model":"m2","dry_run":false,"onboarding_completed":true,)"
                R"("notify_on_review":"false","capture_retention_days":"14"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"updated\"}\n");
  // Numbers are stored in fixed notation: 1e3 becomes "1000" and 1e21 becomes a one with
  // twenty-one zeros. An exponent in the text would make the integer keys unreadable. Booleans
  // become "true" or "false", and a text such as "14" is stored as it came.
  EXPECT_EQ(AllSettings(), (Settings{
                               {"max_attempts", "1000000"},
                               {"util_threshold", "2.5"},
                               {"parallel_n", "6"},
                               {"sevenday_threshold", "1000"},
                               {"poll_interval_sec", "-3"},
                               {"max_auto_continue", "1000000000000000000000"},
                               {"model", "m2"},
                               {"dry_run", "false"},
                               {"onboarding_completed", "true"},
                               {"notify_on_review", "false"},
                               {"capture_retention_days", "14"},
                           }));

  // The scheduler runs on the reloaded configuration.
  auto live = sched_->Config();
  EXPECT_EQ(live.MaxAttempts, 1000000);
  EXPECT_EQ(live.UtilThreshold, 2.5);
  EXPECT_EQ(live.SevenDayThreshold, 1000);
  EXPECT_EQ(live.Model, "m2");
  EXPECT_FALSE(live.DryRun);
  // reloadConfig hands the scheduler the fresh configuration first and sends the status after it,
  // so a client that reacts to the event finds the new values in force.
  auto e = s.NextOf("status");
  ASSERT_TRUE(e) << "no status event after the reload";
  auto status = ojson::parse(e->data, nullptr, false);
  ASSERT_TRUE(status.is_object()) << e->data;
  EXPECT_TRUE(status.contains("pending_request_count")) << e->data;

  // The view reads back what was stored; the integer key written from a
  // double too large for int64 falls back.
  auto view = Call("GET", "/api/config").Json();
  EXPECT_EQ(view["max_attempts"], 1000000);
  EXPECT_EQ(view["util_threshold"], 2.5);
  EXPECT_EQ(view["dry_run"], false);
  EXPECT_EQ(view["onboarding_completed"], true);
  EXPECT_EQ(view["notify_on_review"], "false");
  EXPECT_EQ(view["capture_retention_days"], 14);
  // The stored text has 22 digits and int64 holds at most 19, so the integer read fails and the
  // view shows the 4 that SetUp gave cfg_. The row itself stays as written.
  EXPECT_EQ(view["max_auto_continue"], 4);

  // A body of null is an empty change.
  const Settings stored = AllSettings();
  // The key loop has nothing to visit, so the handler stores an empty map and still answers 200.
  // Comparing with the earlier rows shows that an empty change is not taken as a request to clear
  // the table.
  auto none = Call("PUT", "/api/config", "null");
  EXPECT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(AllSettings(), stored);
}

TEST_F(SettingsTest, PutConfigRefusalStoresNothing) {
  const std::string readOnly = " (set it via env var or the settings table, then restart)";
  struct Case {
    std::string body;
    std::string error;
  };
  // Several bodies pair a good key with a bad one, since a handler that stored keys as it met them
  // would leave the good one behind. claude_config_dir is a real row of the table, but it is
  // changed through the account switch, which writes it together with its keychain rows; here it
  // counts as unknown.
  const Case cases[] = {
      {R"({"model":"x","port":9200})", "read-only config key: port" + readOnly},
      {R"({"usage_url":"http://x"})", "read-only config key: usage_url" + readOnly},
      {R"({"base_code_dir":"/x","parallel_n":2})",
       "read-only config key: base_code_dir" + readOnly},
      {R"({"model":"x","nope":1})", "unknown config key: nope"},
      {R"({"claude_config_dir":"/x"})", "unknown config key: claude_config_dir"},
      {R"({"model":null})", "invalid JSON"},
      {R"({"model":["a"]})", "invalid JSON"},
      {R"({"model":{"a":1}})", "invalid JSON"},
      // The valid key comes first in every visiting order a map gives.
      {R"({"max_attempts":3,"worktree_root":null})", "invalid JSON"},
      {R"([1,2])", "invalid JSON"},
      {R"("text")", "invalid JSON"},
      {"{", "invalid JSON"},
      {"", "invalid JSON"},
  };
  // A row to lose: several bodies set model to "x", so a partial write would replace "keep", and a
  // cleared table would differ from before as well.
  ASSERT_OK(store_->SetSetting("model", "keep"));
  const Settings before = AllSettings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Call("PUT", "/api/config", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Error(), c.error);
    EXPECT_EQ(AllSettings(), before);
    // 11 is a start-up value that differs from the loader's default, so even a reload with nothing
    // newly stored would change it.
    EXPECT_EQ(sched_->Config().MaxAttempts, 11) << "nothing reloaded";
  }
}

TEST_F(SettingsTest, PutConfigStoreFailureStoresNoneAndReloadsNothing) {
  // The second key in byte order fails after the first was written.
  Exec(raw_,
       "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'parallel_n' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // Open before the failing PUT, so that a status sent by mistake would arrive ahead of the marker
  // and be caught.
  EventStream s(port_);
  ASSERT_TRUE(s.Open());
  auto r = Call("PUT", "/api/config", R"({"max_attempts":5,"parallel_n":3,"util_threshold":1})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.Error(), "refused");
  // max_attempts sorts before parallel_n and was already inserted when the trigger fired. An empty
  // table shows that the write was undone as a whole, not just stopped.
  EXPECT_TRUE(AllSettings().empty());
  EXPECT_EQ(sched_->Config().MaxAttempts, 11);
  // No reload, no status: the marker after it is the next event.
  ExpectOnlyMarkerNext(s, "after the refused write");
}

// ---------------------------------------------------------------------------
// Accounts.

class AccountsTest : public SettingsTest {
 protected:
  // Lays out three accounts that differ in what they hold: the default one has a credentials file,
  // alpha has a keychain with its password file, and beta is a bare folder. The base SetUp must
  // come first because it sets home_. Adding folders after the server is up works because the
  // handlers run discovery again on each request.
  void SetUp() override {
    SettingsTest::SetUp();
    defaultDir_ = home_ + "/.claude";
    alphaDir_ = home_ + "/code/alpha/.local_home/.claude";
    betaDir_ = home_ + "/code/beta/.local_home/.claude";
    testutil::WriteFile(defaultDir_ + "/.credentials.json", "{}");
    // Beta is made before alpha, so the alpha, beta order expected in the list cannot come from
    // the order of creation.
    std::filesystem::create_directories(betaDir_);
    std::filesystem::create_directories(alphaDir_);
    alphaKeychain_ = home_ + "/code/alpha/.local_home/Library/Keychains/sandbox.keychain-db";
    alphaPassword_ = home_ + "/code/alpha/.local_home/.keychain-password";
    testutil::WriteFile(alphaKeychain_, "kc");
    testutil::WriteFile(alphaPassword_, "pw");
  }

  ojson Accounts() {
    auto r = Call("GET", "/api/accounts");
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json();
  }

  std::string defaultDir_, alphaDir_, betaDir_, alphaKeychain_, alphaPassword_;
};

TEST_F(AccountsTest, InheritedFirstThenDiscoveredInOrder) {
  auto j = Accounts();
  EXPECT_EQ(j["active_config_dir"], "");
  // Fields without a value are left out of an element, not sent empty: only alpha carries the two
  // sandbox paths, and the inherited entry has no keychain_suffix. config_dir is the exception and
  // is sent even when empty. The inherited entry is the active one because the scheduler's folder
  // is empty.
  const ojson want = ojson::array({
      {{"config_dir", ""},
       {"label", "inherited environment"},
       {"source", "inherited"},
       {"has_sandbox_keychain", false},
       {"has_credentials_file", false},
       {"active", true}},
      {{"config_dir", defaultDir_},
       {"label", "default (~/.claude)"},
       {"source", "default"},
       {"keychain_suffix", usage::ConfigDirSuffix(defaultDir_)},
       {"has_sandbox_keychain", false},
       {"has_credentials_file", true},
       {"active", false}},
      {{"config_dir", alphaDir_},
       {"label", "alpha"},
       {"source", "project"},
       {"keychain_suffix", usage::ConfigDirSuffix(alphaDir_)},
       {"sandbox_keychain", alphaKeychain_},
       {"sandbox_password_file", alphaPassword_},
       {"has_sandbox_keychain", true},
       {"has_credentials_file", false},
       {"active", false}},
      {{"config_dir", betaDir_},
       {"label", "beta"},
       {"source", "project"},
       {"keychain_suffix", usage::ConfigDirSuffix(betaDir_)},
       {"has_sandbox_keychain", false},
       {"has_credentials_file", false},
       {"active", false}},
  });
  EXPECT_EQ(j["accounts"], want);
  // The comparison above does not stop the test when it fails, so the loop is bounded by both
  // sizes and cannot index past the shorter list.
  for (size_t i = 0; i < want.size() && i < j["accounts"].size(); ++i) {
    EXPECT_EQ(keysOf(j["accounts"][i]), keysOf(want[i])) << "element " << i;
  }
}

TEST_F(AccountsTest, SelectStoresTheAccountAndSwitchesTheScheduler) {
  EventStream s(port_);
  ASSERT_TRUE(s.Open());
  // The extra key "x" is ignored here, unlike in PUT /api/config, where an unknown key refuses the
  // whole body.
  auto r = Call("POST", "/api/accounts/select", R"({"config_dir":")" + alphaDir_ + R"(","x":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (ojson{{"status", "selected"}, {"config_dir", alphaDir_}}));
  EXPECT_EQ(AllSettings(), (Settings{{"claude_config_dir", alphaDir_},
                                     {"sandbox_keychain", alphaKeychain_},
                                     {"sandbox_keychain_password_file", alphaPassword_}}));
  auto live = sched_->Config();
  EXPECT_EQ(live.ClaudeConfigDir, alphaDir_);
  EXPECT_EQ(live.SandboxKeychain, alphaKeychain_);
  EXPECT_EQ(live.SandboxKeychainPasswordFile, alphaPassword_);
  // The handler makes no tell call of its own; its route is registered with kTellStatus.
  EXPECT_TRUE(s.NextOf("status")) << "no status event after the switch";

  auto j = Accounts();
  EXPECT_EQ(j["active_config_dir"], alphaDir_);
  // The inherited entry plus three discovered ones. A fifth would mean that the chosen folder was
  // not matched with its discovered account and was added again as pinned.
  ASSERT_EQ(j["accounts"].size(), 4u) << j << " (no pinned element)";
  std::vector<bool> active;
  for (const auto& a : j["accounts"]) active.push_back(a["active"].get<bool>());
  // In list order: inherited, default, alpha, beta. Exactly one entry may be active.
  EXPECT_EQ(active, (std::vector<bool>{false, false, true, false}));

  // Back to the inherited environment: empty values stay stored. A null
  // folder reads as an empty one.
  r = Call("POST", "/api/accounts/select", R"({"config_dir":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), (ojson{{"status", "selected"}, {"config_dir", ""}}));
  EXPECT_EQ(AllSettings(), (Settings{{"claude_config_dir", ""},
                                     {"sandbox_keychain", ""},
                                     {"sandbox_keychain_password_file", ""}}));
  EXPECT_EQ(sched_->ActiveConfigDir(), "");
  EXPECT_EQ(sched_->Config().SandboxKeychain, "");
  EXPECT_EQ(Accounts()["accounts"][0]["active"], true);
}

TEST_F(AccountsTest, PinnedFolderIsListedButCannotBeSelected) {
  const std::string pinned = home_ + "/elsewhere/.claude";
  // Set on the scheduler directly, since the endpoint accepts discovered folders only. This stands
  // for a folder that came from the environment or an older setting, and it leaves the settings
  // table empty for the checks below.
  sched_->SetAccount(pinned, "", "");
  auto j = Accounts();
  EXPECT_EQ(j["active_config_dir"], pinned);
  ASSERT_EQ(j["accounts"].size(), 5u) << j;
  EXPECT_EQ(j["accounts"].back(), (ojson{{"config_dir", pinned},
                                         {"label", pinned + " (pinned)"},
                                         {"source", "custom"},
                                         {"keychain_suffix", usage::ConfigDirSuffix(pinned)},
                                         {"has_sandbox_keychain", false},
                                         {"has_credentials_file", false},
                                         {"active", true}}));
  for (size_t i = 0; i + 1 < j["accounts"].size(); ++i) {
    EXPECT_EQ(j["accounts"][i]["active"], false) << i;
  }

  struct Case {
    std::string body;
    std::string error;
  };
  // Two kinds of refusal: a text that matches no discovered folder gets the account message, while
  // a config_dir that is not a text, or a body that is not an object, gets "invalid JSON".
  const Case cases[] = {
      {R"({"config_dir":")" + pinned + R"("})", "unknown account (not among discovered accounts)"},
      // Exactly as discovery gives it, not a spelling of the same folder.
      {R"({"config_dir":")" + alphaDir_ + R"(/"})",
       "unknown account (not among discovered accounts)"},
      {R"({"config_dir":5})", "invalid JSON"},
      {R"({"config_dir":["a"]})", "invalid JSON"},
      {"[]", "invalid JSON"},
      {"", "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Call("POST", "/api/accounts/select", c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(r.Error(), c.error);
    EXPECT_TRUE(AllSettings().empty());
    EXPECT_EQ(sched_->ActiveConfigDir(), pinned);
  }
}

// The trigger refuses the second of the three rows, after claude_config_dir has been written.
// Keeping that first row would pair alpha's folder with no keychain at the next start. The
// scheduler must not move either: the handler calls SetAccount only once the rows are stored.
TEST_F(AccountsTest, SelectStoreFailureStoresNoneAndKeepsTheAccount) {
  Exec(raw_,
       "CREATE TRIGGER refuse BEFORE INSERT ON settings WHEN NEW.key = 'sandbox_keychain' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = Call("POST", "/api/accounts/select", R"({"config_dir":")" + alphaDir_ + R"("})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.Error(), "refused");
  EXPECT_TRUE(AllSettings().empty());
  EXPECT_EQ(sched_->ActiveConfigDir(), "");
}

// ---------------------------------------------------------------------------
// Usage readings and analytics.

TEST_F(SettingsTest, UsageNewestReadingOrEmptyObject) {
  auto empty = Call("GET", "/api/usage");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{}\n");

  auto now = base::SystemClock().Now();
  PlantSnapshot(now - std::chrono::minutes(30), 10);
  PlantSnapshot(now - std::chrono::minutes(5), 42);
  auto r = Call("GET", "/api/usage");
  ASSERT_EQ(r.status, 200) << r.body;
  auto latest = store_->LatestUsageSnapshot();
  ASSERT_OK(latest);
  ASSERT_TRUE(*latest);
  // Equality with the store's own reading shows that the handler adds and drops nothing; the two
  // checks after it show that the reading is the newer one, with 42 and not 10.
  EXPECT_EQ(r.Json(), wire(**latest));
  EXPECT_EQ(r.Json()["five_hour_util"], 42);
  EXPECT_EQ(r.Json()["captured_at"], base::FormatStamp(now - std::chrono::minutes(5)));
}

TEST_F(SettingsTest, UsageHistoryHoursFallBackToFive) {
  auto none = Call("GET", "/api/usage/history");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");

  auto now = base::SystemClock().Now();
  // Far enough from every cut that the seconds a request takes do not matter.
  PlantSnapshot(now - std::chrono::hours(200), 1);
  // The five-hour window falls between this reading and the next, which is 270 minutes or 4.5
  // hours old. Each util value is unique, so the list of utils tells which readings came back.
  PlantSnapshot(now - std::chrono::hours(7), 2);
  PlantSnapshot(now - std::chrono::minutes(270), 3);
  PlantSnapshot(now - std::chrono::minutes(50), 4);
  PlantSnapshot(now - std::chrono::minutes(20), 5);
  struct Case {
    std::string query;
    std::vector<double> utils;  // oldest first
  };
  const std::vector<double> lastFive = {3, 4, 5};
  // 200 is over the limit of 168 and falls back to five hours; it is not cut down to 168, or
  // reading 2 would appear. Zero and -1 fail the test for a positive number, and "nan" and "inf"
  // never get past the number parser. The reading 200 hours old is outside even the longest
  // window.
  const Case cases[] = {
      {"", lastFive},           {"?hours=", lastFive},      {"?hours=0.5", {5}},
      {"?hours=1", {4, 5}},     {"?hours=8", {2, 3, 4, 5}}, {"?hours=168", {2, 3, 4, 5}},
      {"?hours=200", lastFive}, {"?hours=0", lastFive},     {"?hours=-1", lastFive},
      {"?hours=abc", lastFive}, {"?hours=nan", lastFive},   {"?hours=inf", lastFive},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Call("GET", "/api/usage/history" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = r.Json();
    ASSERT_TRUE(j.is_array()) << r.body;
    std::vector<double> got;
    for (const auto& s : j) got.push_back(s["five_hour_util"].get<double>());
    EXPECT_EQ(got, c.utils);
  }
}

TEST_F(SettingsTest, UsageHistoryAcrossPagesIsTheWholeListByteForByte) {
  const auto now = base::SystemClock().Now();
  const int64_t page = internal::kUsageHistoryPage;
  int planted = 0;
  // Readings a second apart, some sharing their second, some with an opus
  // figure, texts that need escaping.
  auto plantUpTo = [&](int64_t n) {
    for (; planted < n; ++planted) {
      domain::UsageSnapshot s;
      // Rounds down to a multiple of three, so readings 3, 4 and 5 share one second. When a page
      // ends inside such a group, a cursor that went by time alone would repeat or skip readings.
      s.CapturedAt = base::FormatStamp(now - std::chrono::hours(100) +
                                       std::chrono::seconds(planted - planted % 3));
      s.FiveHourUtil = planted % 101 + 0.25;
      s.FiveHourResetsAt = "2026-12-17T10:00:00Z";
      s.SevenDayUtil = planted / 3.0;
      s.SevenDayResetsAt = "2026-12-20T10:00:00Z";
      // Set on one reading in seven, so the list mixes entries with and without the optional
      // figure.
      if (planted % 7 == 0) s.SevenDayOpusUtil = planted % 13;
      s.RawJSON = R"({"n":)" + std::to_string(planted) + R"(,"t":"<a & b> \"\u2028\" é\n"})";
      ASSERT_OK(store_->InsertUsageSnapshot(s));
    }
  };
  // The sizes sit around the page limit. One short of a page is answered in a single body. Exactly
  // one page looks unfinished, so it is streamed, and a second, empty read closes the list. The
  // last size takes two full pages and a rest of 37. They must ascend, because plantUpTo only adds
  // to what is already there.
  for (const int64_t n : {int64_t(0), int64_t(3), page - 1, page, 2 * page + 37}) {
    SCOPED_TRACE(n);
    plantUpTo(n);
    auto all = store_->UsageSnapshotsSince(now - std::chrono::hours(168));
    ASSERT_OK(all);
    // A failed insert leaves only the lambda, not the test, so the count is checked here before it
    // is relied on.
    ASSERT_EQ(int64_t(all->size()), n);
    base::json::Value want = base::json::Value::array();
    for (const auto& s : *all) want.push_back(domain::ToJson(s));

    auto r = Call("GET", "/api/usage/history?hours=168");
    ASSERT_EQ(r.status, 200);
    // The two sides are built differently: the handler writes each reading straight into a buffer,
    // while the expected text is encoded from one whole array. Comparing bytes catches a lost
    // comma or bracket at a page or piece boundary.
    EXPECT_EQ(r.body, base::json::EncodeBody(want));
    EXPECT_EQ(r.headers.count("transfer-encoding") == 1, n >= page)
        << "a list of a page or more is streamed";
  }
}

TEST_F(SettingsTest, CostEfficiencyDaysBounds) {
  struct Case {
    std::string query;
    int status;
    // Read only for accepted queries; the refused ones carry 0 as a filler.
    int64_t days;
  };
  // An empty value counts as a missing one and gives 30, but any other bad value is an error,
  // unlike hours in the history endpoint. Both ends of the range, 1 and 365, are accepted. "1e2"
  // is refused although it means 100, because days is read as an integer.
  const Case cases[] = {
      {"", 200, 30},         {"?days=", 200, 30},   {"?days=1", 200, 1},    {"?days=365", 200, 365},
      {"?days=+7", 200, 7},  {"?days=0", 400, 0},   {"?days=366", 400, 0},  {"?days=-1", 400, 0},
      {"?days=abc", 400, 0}, {"?days=1.5", 400, 0}, {"?days=%207", 400, 0}, {"?days=1e2", 400, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = Call("GET", "/api/usage/cost-efficiency" + c.query);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.Error(), "days must be an integer in 1..365");
      continue;
    }
    auto j = r.Json();
    EXPECT_EQ(j["days"], c.days);
    // Nothing ran: empty lists, never null.
    EXPECT_EQ(j["models"], ojson::array());
    EXPECT_EQ(j["points"], ojson::array());
    EXPECT_EQ(j["totals"], ojson::array());
  }
}

TEST_F(SettingsTest, AnalyticsAnswerTheStoresFigures) {
  int64_t a = Create("a");
  int64_t b = Create("b");
  FinishedRun(a, 1.25, 10, 2);
  FinishedRun(a, 0.5, 3, 1);
  FinishedRun(b, 2, 40, 0);

  auto streak = Call("GET", "/api/usage/streak");
  ASSERT_EQ(streak.status, 200) << streak.body;
  auto wantStreak = store_->Streak();
  ASSERT_OK(wantStreak);
  EXPECT_EQ(streak.Json(), wire(*wantStreak));
  // Literals next to the comparison with the store: that comparison alone would also pass if both
  // sides were empty.
  EXPECT_EQ(streak.Json()["total_runs"], 3);
  EXPECT_EQ(streak.Json()["total_tasks"], 2);
  EXPECT_EQ(streak.Json()["total_cost_usd"], 3.75);
  EXPECT_EQ(streak.Json()["lines_added"], 53);

  auto board = Call("GET", "/api/usage/leaderboard");
  ASSERT_EQ(board.status, 200) << board.body;
  auto wantBoard = store_->Leaderboard();
  ASSERT_OK(wantBoard);
  EXPECT_EQ(board.Json(), wire(*wantBoard));
  ASSERT_TRUE(board.Json()["most_tasks_daily"].is_array()) << board.body;
  EXPECT_EQ(board.Json()["most_tasks_daily"][0]["count"], 2);

  auto ach = Call("GET", "/api/usage/achievements");
  ASSERT_EQ(ach.status, 200) << ach.body;
  auto wantAch = store_->Achievements();
  ASSERT_OK(wantAch);
  EXPECT_EQ(ach.Json(), wire(*wantAch));
  EXPECT_TRUE(ach.Json()["achievements"].is_array());
  EXPECT_GT(ach.Json()["total"].get<int64_t>(), 0);

  auto ce = Call("GET", "/api/usage/cost-efficiency?days=7");
  ASSERT_EQ(ce.status, 200) << ce.body;
  auto wantCE = store_->CostEfficiency(7);
  ASSERT_OK(wantCE);
  EXPECT_EQ(ce.Json(), wire(*wantCE));
  // Guards the equality above, which two empty results would satisfy.
  EXPECT_FALSE(ce.Json()["points"].empty()) << ce.body;
}

TEST_F(SettingsTest, StoreFailuresAnswer500WithTheirText) {
  // The server keeps running on a closed store, so each handler meets the error on its first read
  // and must pass on its text.
  ASSERT_OK(store_->Close());
  // The history endpoint can still answer 500 because it reads its first page before it sends
  // anything. /api/accounts is not in the list: its handler asks the scheduler and discovery, not
  // the store.
  for (const char* path :
       {"/api/config", "/api/usage", "/api/usage/history", "/api/usage/leaderboard",
        "/api/usage/cost-efficiency", "/api/usage/streak", "/api/usage/achievements"}) {
    SCOPED_TRACE(path);
    auto r = Call("GET", path);
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_EQ(r.Error(), "database is closed");
  }
  // The body is a valid change, so it passes the key checks and the failure comes from the write
  // itself.
  auto put = Call("PUT", "/api/config", R"({"model":"x"})");
  EXPECT_EQ(put.status, 500);
  EXPECT_EQ(put.Error(), "database is closed");
}

}  // namespace
}  // namespace quorlane::server
