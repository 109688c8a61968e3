// What a run prepares around the agent: the MCP file, the token environment,
// the image copies, the pull-request records with their line counts and the
// review notification. Real files, a real store, real git, a loopback token
// endpoint.

#include "runner/artefacts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/detach.hpp"
#include "notify/notify.hpp"
#include "support/git_world.hpp"
#include "support/store_fixture.hpp"
#include "support/testutil.hpp"
#include "support/usage_env.hpp"

namespace quorlane::runner::internal {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

fs::perms modeOf(const fs::path& p) {
  return fs::status(p).permissions() & fs::perms::mask;
}

// --- MCP configuration ---

class MCPConfigTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_{"runner-mcp"};
  const std::string data_ = dir_.File("data/nested");
  std::shared_ptr<log::Logger> logger_ = log::New(dir_.File("quorlane.log"), false);
  std::vector<std::string> Log() const { return testutil::LogMessages(dir_.File("quorlane.log")); }
};

TEST_F(MCPConfigTest, WritesTheWholeDocumentWithItsModes) {
  // An earlier, longer file with other permissions is replaced whole.
  const fs::path file = fs::path(data_) / "mcp" / "task-7-run-42.json";
  testutil::WriteFile(file, std::string(500, 'x'), fs::perms(0600));

  EXPECT_EQ(writeMCPConfig(data_, 9112, 7, 42, logger_), file.string());
  EXPECT_EQ(testutil::ReadFile(file),
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"quorlane-human-loop\": {\n"
            "      \"type\": \"http\",\n"
            "      \"url\": \"http://127.0.0.1:9112/mcp?task=7\\u0026run=42\"\n"
            "    }\n"
            "  }\n"
            "}");
  EXPECT_EQ(modeOf(file), fs::perms(0644));

  const std::string fresh = writeMCPConfig(dir_.File("other"), 1, 2, 3, logger_);
  EXPECT_EQ(fresh, dir_.File("other/mcp/task-2-run-3.json"));
  EXPECT_EQ(modeOf(dir_.File("other/mcp")), fs::perms(0755));
  EXPECT_EQ(modeOf(fresh), fs::perms(0644));
  EXPECT_THAT(Log(), IsEmpty());
}

TEST_F(MCPConfigTest, FailuresGiveNoPathAndAWarning) {
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string warning;
  };
  const std::string mcp = data_ + "/mcp";
  const std::string file = mcp + "/task-7-run-42.json";
  const std::vector<Case> cases = {
      {"data folder is a file", [&] { testutil::WriteFile(data_, "not a folder"); },
       "[WARN] run 42: failed to create MCP config dir: mkdir " + data_ + ": not a directory"},
      {"the file's place is a folder", [&] { fs::create_directories(file); },
       "[WARN] run 42: failed to write MCP config: open " + file + ": is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.File("data"));
    fs::remove(dir_.File("quorlane.log"));
    logger_ = log::New(dir_.File("quorlane.log"), false);
    c.plant();
    EXPECT_EQ(writeMCPConfig(data_, 9112, 7, 42, logger_), "");
    EXPECT_THAT(Log(), ElementsAre(c.warning));
    EXPECT_EQ(writeMCPConfig(data_, 9112, 7, 42, nullptr), "") << "no logger, no crash";
  }
}

TEST(RunLogPath, IsTheRunsFileInTheLogsFolder) {
  config::Config cfg;
  cfg.DataDir = "/var/ql";
  EXPECT_EQ(runLogPath(cfg, 31), "/var/ql/logs/run-31.jsonl");
}

// --- token environment ---

class TokenEnvTest : public testutil::UsageEnv {
 protected:
  void SetUp() override {
    UsageEnv::SetUp();
    FixClock(kNowMs);
    cfg_.ClaudeConfigDir = (root_ / "acct").string();
  }

  std::vector<std::string> Log() const { return testutil::LogMessages(root_ / "runner.log"); }
  // Whether secret appears in any log written during the test.
  bool logged(const std::string& secret) const {
    return testutil::ReadFile(root_ / "runner.log").find(secret) != std::string::npos ||
           testutil::ReadFile(root_ / "quorlane.log").find(secret) != std::string::npos;
  }

  static constexpr int64_t kNowMs = 1'760'000'000'000;
  config::Config cfg_;
  std::shared_ptr<log::Logger> logger_ = log::New((root_ / "runner.log").string(), false);
};

TEST_F(TokenEnvTest, NoAccountFolderGivesNothing) {
  cfg_.ClaudeConfigDir.clear();
  ASSERT_OK_AND_ASSIGN(auto env, resolveTokenEnv(cfg_, logger_, clock_));
  EXPECT_THAT(env, IsEmpty());
}

TEST_F(TokenEnvTest, FreshTokenFollowsTheFolder) {
  const std::string token = "sk-ant-oat01-fresh-secret";
  testutil::WriteFile(root_ / "acct" / ".credentials.json",
                      testutil::CredDoc(token, "sk-ant-ort01-refresh-secret", kNowMs + 3'600'000));
  ASSERT_OK_AND_ASSIGN(auto env, resolveTokenEnv(cfg_, logger_, clock_));
  EXPECT_THAT(env, ElementsAre("CLAUDE_CONFIG_DIR=" + cfg_.ClaudeConfigDir,
                               "CLAUDE_CODE_OAUTH_TOKEN=" + token));
  EXPECT_THAT(TokenRequests(), IsEmpty());
  EXPECT_THAT(Log(), IsEmpty());
  EXPECT_FALSE(logged(token));
}

TEST_F(TokenEnvTest, RefreshedTokenIsUsedAndItsExpiryLogged) {
  testutil::WriteFile(
      root_ / "acct" / ".credentials.json",
      testutil::CredDoc("sk-ant-oat01-old-secret", "sk-ant-ort01-refresh-secret", kNowMs + 60'000));
  ASSERT_OK_AND_ASSIGN(auto env, resolveTokenEnv(cfg_, logger_, clock_));
  EXPECT_THAT(env, ElementsAre("CLAUDE_CONFIG_DIR=" + cfg_.ClaudeConfigDir,
                               "CLAUDE_CODE_OAUTH_TOKEN=new-access-1"));
  EXPECT_THAT(Log(), ElementsAre("[INFO] token refreshed for config dir (expires in 60m)"));
  EXPECT_FALSE(logged("new-access-1"));
  EXPECT_FALSE(logged("sk-ant-oat01-old-secret"));
}

TEST_F(TokenEnvTest, FailuresNameTheStepAndNoToken) {
  auto missing = resolveTokenEnv(cfg_, logger_, clock_);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message,
              ::testing::StartsWith("resolve token bundle: no Claude Code OAuth token found"));

  testutil::WriteFile(
      root_ / "acct" / ".credentials.json",
      testutil::CredDoc("sk-ant-oat01-old-secret", "sk-ant-ort01-refresh-secret", kNowMs - 1000));
  AnswerTokens({.status = 400, .body = R"({"error":"invalid_grant"})"});
  auto refused = resolveTokenEnv(cfg_, logger_, clock_);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, ::testing::StartsWith("ensure fresh token: "));
  EXPECT_THAT(refused.error().message, Not(HasSubstr("secret")));
  EXPECT_FALSE(logged("sk-ant-oat01-old-secret"));
  EXPECT_FALSE(logged("sk-ant-ort01-refresh-secret"));
}

TEST(FormatExpiry, WholeMinutesLeftRoundedDown) {
  const auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{9};
  testutil::FakeClock clock(now);
  auto at = [&](std::chrono::seconds d) { return base::Time::FromSysNanos(now + d); };
  struct Case {
    base::Time expiry;
    std::string want;
  };
  const std::vector<Case> cases = {
      {base::Time::Zero(), "unknown"},
      {at(std::chrono::seconds(-1)), "expired"},
      {at(std::chrono::seconds(-7200)), "expired"},
      {at(std::chrono::seconds(0)), "0m"},
      {at(std::chrono::seconds(59)), "0m"},
      {at(std::chrono::seconds(90)), "1m"},
      {at(std::chrono::seconds(3599)), "59m"},
      {at(std::chrono::seconds(7200)), "120m"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatExpiry(c.expiry, clock), c.want) << base::FormatRFC3339Nano(c.expiry);
  }
}

// --- attachments ---

class AttachmentsTest : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cfg_.DataDir = dir_.File("data");
    task_ = MustCreateTask("pictures");
  }

  // A record and, unless storedAs is none, its stored file.
  int64_t add(const std::string& name, const std::string& content) {
    auto a = store_->AddAttachment(task_, name, "image/png", int64_t(content.size()));
    EXPECT_OK(a);
    if (!a) return 0;
    testutil::WriteFile(storedPath(a->ID, name), content);
    return a->ID;
  }
  int64_t addWithoutFile(const std::string& name) {
    auto a = store_->AddAttachment(task_, name, "image/png", 1);
    EXPECT_OK(a);
    return a ? a->ID : 0;
  }
  fs::path storedPath(int64_t id, const std::string& name) const {
    return fs::path(cfg_.DataDir) / "attachments" / ("task-" + std::to_string(task_)) /
           (std::to_string(id) + "-" + name);
  }
  std::vector<std::string> Log() const { return testutil::LogMessages(dir_.File("quorlane.log")); }

  config::Config cfg_;
  int64_t task_ = 0;
  const std::string workspace_ = dir_.File("ws");
  std::shared_ptr<log::Logger> logger_ = log::New(dir_.File("quorlane.log"), false);
};

TEST_F(AttachmentsTest, CopiesInIdOrderAndRefusesNamesThatLeaveTheFolder) {
  add("shot.png", "first");
  add("diagram.png", "diagram");
  add("..", "dots");
  add("a/b", "nested");  // stored under "<id>-a/b": even an existing file is refused
  addWithoutFile("");
  const int64_t gone = addWithoutFile("gone.png");
  add("shot.png", "second");
  add("last.png", "last");

  const auto paths = copyAttachments(*store_, cfg_, task_, workspace_, false, logger_);
  EXPECT_THAT(paths, ElementsAre("attachments/shot.png", "attachments/diagram.png",
                                 "attachments/shot.png", "attachments/last.png"));
  const fs::path copies = fs::path(workspace_) / "attachments";
  EXPECT_EQ(testutil::ReadFile(copies / "shot.png"), "second");
  EXPECT_EQ(testutil::ReadFile(copies / "diagram.png"), "diagram");
  EXPECT_EQ(testutil::ReadFile(copies / "last.png"), "last");
  EXPECT_EQ(modeOf(copies), fs::perms(0755));
  EXPECT_EQ(modeOf(copies / "shot.png"), fs::perms(0644));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(copies)) names.push_back(e.path().filename());
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("shot.png", "diagram.png", "last.png"));
  EXPECT_FALSE(fs::exists(fs::path(workspace_) / "dots")) << "nothing lands beside the folder";

  const std::string t = "[WARN] task " + std::to_string(task_) + ": ";
  EXPECT_THAT(Log(), ElementsAre(t + "failed to copy attachment ..: invalid file name \"..\"",
                                 t + "failed to copy attachment a/b: invalid file name \"a/b\"",
                                 t + "failed to copy attachment : invalid file name \"\"",
                                 t + "failed to read attachment gone.png: open " +
                                     storedPath(gone, "gone.png").string() +
                                     ": no such file or directory"));
}

TEST_F(AttachmentsTest, NothingToCopyOrNowhereToPutIt) {
  EXPECT_THAT(copyAttachments(*store_, cfg_, task_, workspace_, false, logger_), IsEmpty());
  EXPECT_FALSE(fs::exists(workspace_)) << "no attachments, nothing created";

  add("shot.png", "png");
  testutil::WriteFile(fs::path(workspace_) / "attachments", "a file in the way");
  EXPECT_THAT(copyAttachments(*store_, cfg_, task_, workspace_, false, logger_), IsEmpty());
  EXPECT_THAT(Log(), ElementsAre("[WARN] task " + std::to_string(task_) +
                                 ": failed to create attachments dir: mkdir " + workspace_ +
                                 "/attachments: not a directory"));
}

TEST_F(AttachmentsTest, InAWorktreeNoCommitOfOursTakesThem) {
  testutil::GitWorld world;
  const std::string repo = world.Clone("widget");
  add("shot.png", "png");
  // Names a pattern would read otherwise.
  const std::vector<std::string> odd = {"[1]*?.png", "#first.png", "!not.png", "trailing.png  ",
                                        "back\\slash.png"};
  for (const std::string& name : odd) add(name, "odd");
  add("line\nbreak.png", "never copied");
  struct Case {
    std::string name;
    std::function<void(const std::string& wt)> checkout;
    std::string want;  // where the copy lands
  };
  const Case cases[] = {
      {"a checkout without attachments", [](const std::string&) {}, "attachments/shot.png"},
      {"a checkout with attachments of its own",
       [&](const std::string& wt) {
         world.Commit(wt, "attachments/logo.png", "logo", "the project's own");
       },
       ".quorlane-attachments/shot.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wt =
        (world.Root() / "worktrees" / ("task-" + std::to_string(&c - cases))).string();
    const std::string branch = "quorlane/" + std::to_string(&c - cases);
    world.Git(repo, {"worktree", "add", "--quiet", "-b", branch, wt, "origin/main"});
    c.checkout(wt);
    const std::string before = world.Head(wt);

    const std::string folder = fs::path(c.want).parent_path().string();
    std::vector<std::string> want = {c.want};
    for (const std::string& name : odd) want.push_back(folder + "/" + name);
    EXPECT_EQ(copyAttachments(*store_, cfg_, task_, wt, true, logger_), want);
    // A resumed run finds its own folder again.
    EXPECT_EQ(copyAttachments(*store_, cfg_, task_, wt, true, logger_), want);

    EXPECT_EQ(testutil::ReadFile(fs::path(wt) / c.want), "png");
    EXPECT_EQ(world.Git(wt, {"status", "--porcelain", "--untracked-files=all"}), "")
        << "no change to checkpoint";
    ASSERT_OK(git::Checkpoint({}, wt, 7));
    EXPECT_EQ(world.Head(wt), before) << "the checkpoint committed nothing";
    EXPECT_EQ(world.Git(wt, {"ls-files", "--others", "--exclude-standard"}), "");

    // What the agent writes beside the images is its work.
    testutil::WriteFile(fs::path(wt) / folder / "findings.md", "the agent's notes\n");
    ASSERT_OK(git::Checkpoint({}, wt, 7));
    EXPECT_EQ(world.Git(wt, {"show", "HEAD:" + folder + "/findings.md"}), "the agent's notes");
    EXPECT_EQ(world.Git(wt, {"ls-tree", "--name-only", "HEAD", folder + "/"}),
              folder + "/findings.md")
        << "and only that";
  }
  const std::string unkept = "[WARN] task " + std::to_string(task_) +
                             ": failed to copy attachment \"line\\nbreak.png\": a name with a "
                             "line break cannot be kept out of commits";
  EXPECT_THAT(Log(), ::testing::AllOf(::testing::SizeIs(4), ::testing::Each(unkept)));
}

TEST(WorkdirHasAgentFiles, OnlyImageCopiesAndFinderLitterDoNotCount) {
  testutil::TempDir dir("runner-workdir");
  struct Case {
    std::string name;
    std::vector<std::string> files;  // a trailing "/" makes a folder
    bool want;
  };
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"copies and .DS_Store",
       {"attachments/shot.png", ".DS_Store", "attachments/.DS_Store"},
       false},
      {"a file", {"attachments/shot.png", "notes.md"}, true},
      {"a folder", {"widget/"}, true},
      {"a hidden folder", {".git/"}, true},
      {"DS_Store without its dot", {"DS_Store"}, true},
  };
  for (const Case& c : cases) {
    const fs::path wd = dir.path() / c.name;
    fs::create_directories(wd);
    for (const std::string& f : c.files) {
      if (f.ends_with("/"))
        fs::create_directories(wd / f);
      else
        testutil::WriteFile(wd / f, "x");
    }
    EXPECT_EQ(workdirHasAgentFiles(wd.string()), c.want) << c.name;
  }
  EXPECT_FALSE(workdirHasAgentFiles(""));
  EXPECT_FALSE(workdirHasAgentFiles(dir.File("missing")));
  testutil::WriteFile(dir.File("plain-file"), "x");
  EXPECT_FALSE(workdirHasAgentFiles(dir.File("plain-file")));
}

// --- pull-request records and line counts ---

class LinesTest : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    task_ = MustCreateTask("lines");
    clone_ = world_.Clone("widget");
    world_.Git(clone_, {"checkout", "--quiet", "-b", kBranch});
  }

  int64_t newRun() { return MustCreateRun(task_); }
  std::string lines(int64_t run) {
    return storetest::Scalar(
        raw_, "SELECT lines_added || '/' || lines_removed FROM runs WHERE id = ?", run);
  }
  std::vector<std::string> Log() const { return testutil::LogMessages(dir_.File("quorlane.log")); }

  static constexpr const char* kBranch = "quorlane/1-lines";
  testutil::GitWorld world_;
  int64_t task_ = 0;
  std::string clone_;
  std::shared_ptr<log::Logger> logger_ = log::New(dir_.File("quorlane.log"), false);
};

TEST_F(LinesTest, ARunIsCreditedOnlyWithItsBranchsGrowth) {
  const std::vector<AgentResult> results = {
      {"acme/widget", kBranch, "https://github.com/acme/widget/pull/1", clone_},
      {"acme/other", "", "https://github.com/acme/other/pull/2", clone_},     // no branch
      {"acme/third", "feature", "https://github.com/acme/third/pull/3", ""},  // nowhere
  };

  world_.Commit(clone_, "f.txt", "a\nb\nc\n", "three lines");
  const int64_t first = newRun();
  recordTaskPRs(*store_, task_, first, results, logger_);
  recordRunLines({}, *store_, task_, first, results, "main", logger_);
  EXPECT_EQ(lines(first), "3/0");

  // The same branch again, two lines more and the title changed: only the
  // growth counts, and the pull-request record carries the new totals.
  world_.Commit(clone_, "f.txt", "a\nb\nc\nd\ne\n", "two more");
  world_.Commit(clone_, "README.md", "# gadget\n", "rename");
  const int64_t second = newRun();
  recordTaskPRs(*store_, task_, second, results, logger_);
  recordRunLines({}, *store_, task_, second, results, "main", logger_);
  EXPECT_EQ(lines(second), "3/1");
  EXPECT_EQ(lines(first), "3/0");
  EXPECT_EQ(storetest::Scalar(raw_,
                              "SELECT lines_added || '/' || lines_removed FROM task_prs "
                              "WHERE task_id = ? AND branch = ?",
                              task_, std::string(kBranch)),
            "6/1");

  // Nothing new: no growth, nothing written (planted counts stay).
  const int64_t third = newRun();
  storetest::Exec(raw_, "UPDATE runs SET lines_added = 9, lines_removed = 9 WHERE id = ?", third);
  recordTaskPRs(*store_, task_, third, results, logger_);
  recordRunLines({}, *store_, task_, third, results, "main", logger_);
  EXPECT_EQ(lines(third), "9/9");

  EXPECT_THAT(
      Log(),
      ElementsAre("[INFO] run " + std::to_string(first) + ": +3/-0 lines across 3 branch(es)",
                  "[INFO] run " + std::to_string(second) + ": +3/-1 lines across 3 branch(es)"));
  EXPECT_EQ(storetest::Scalar(raw_, "SELECT count(*) FROM task_prs WHERE task_id = ?", task_), "3");
}

TEST_F(LinesTest, MeasureAndRecordFailuresAreWarnings) {
  world_.Commit(clone_, "f.txt", "a\n", "one line");
  const int64_t run = newRun();
  const std::string missing = dir_.File("gone");
  // No pull-request record for the first (recordTaskPRs was not run for it),
  // no folder for the second, nothing wrong with the third.
  recordTaskPRs(*store_, task_, run, {{"acme/widget", "other", "", clone_}}, logger_);
  recordRunLines({}, *store_, task_, run,
                 {{"acme/widget", kBranch, "", clone_},
                  {"", "feature", "", missing},
                  {"acme/widget", "other", "", clone_}},
                 "main", logger_);
  const std::string r = "run " + std::to_string(run) + ": ";
  const auto log = Log();
  ASSERT_EQ(log.size(), 3u) << ::testing::PrintToString(log);
  EXPECT_EQ(log[0], "[WARN] " + r + "could not record lines for acme/widget@" + kBranch +
                        ": read prior lines for acme/widget@" + kBranch +
                        ": no rows in result set");
  EXPECT_THAT(log[1],
              ::testing::StartsWith("[WARN] " + r + "could not measure lines for -@feature: "));
  EXPECT_EQ(log[2], "[INFO] " + r + "+1/-0 lines across 3 branch(es)");
  EXPECT_EQ(lines(run), "1/0");
}

TEST_F(LinesTest, RecordFailureIsAWarningAndTheNextFollows) {
  const int64_t run = newRun();
  ASSERT_OK(store_->Close());
  recordTaskPRs(*store_, task_, run,
                {{"acme/widget", kBranch, "", clone_}, {"acme/other", "b", "", clone_}}, logger_);
  const std::string r = "[WARN] run " + std::to_string(run) + ": failed to record PR for ";
  EXPECT_THAT(Log(), ElementsAre(r + "acme/widget: upsert task pr: database is closed",
                                 r + "acme/other: upsert task pr: database is closed"));
}

// --- review notification ---

// Collects what the notification hook receives, from any thread.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<notify::Notification> got;

  // Waits (bounded) until a notification whose body starts with prefix came.
  bool waitFor(const std::string& prefix) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, testutil::kPatience, [&] {
      for (const auto& n : got)
        if (n.Body.starts_with(prefix)) return true;
      return false;
    });
  }
  bool has(const std::string& prefix) {
    std::lock_guard lk(mu);
    for (const auto& n : got)
      if (n.Body.starts_with(prefix)) return true;
    return false;
  }
};

class ReviewNotificationTest : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    notify::SetNotifyFunc([r = received_](const notify::Notification& n) -> base::Status {
      {
        std::lock_guard lk(r->mu);
        r->got.push_back(n);
      }
      r->cv.notify_all();
      if (n.Body.find("fail me") != std::string::npos) return base::Fail("handler said no");
      return {};
    });
  }
  void TearDown() override { notify::SetNotifyFunc(nullptr); }

  domain::Task task(const std::string& title) {
    auto t = store_->GetTask(MustCreateTask(title));
    EXPECT_OK(t);
    return t ? *t : domain::Task{};
  }
  std::vector<std::string> Log() const { return testutil::LogMessages(dir_.File("quorlane.log")); }

  std::shared_ptr<Received> received_ = std::make_shared<Received>();
  std::shared_ptr<log::Logger> logger_ = log::New(dir_.File("quorlane.log"), false);
};

TEST_F(ReviewNotificationTest, OnlyFalseAndZeroSwitchItOff) {
  struct Case {
    std::optional<std::string> setting;
    bool sent;
  };
  const std::vector<Case> cases = {
      {std::nullopt, true}, {"false", false}, {"0", false},   {"FALSE", true},
      {"no", true},         {"", true},       {"true", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting.value_or("<unset>"));
    if (c.setting) {
      ASSERT_OK(store_->SetSetting("notify_on_review", *c.setting));
    }
    const domain::Task t = task("setting " + c.setting.value_or("unset"));
    const std::string url = "https://github.com/acme/widget/pull/" + std::to_string(t.ID);
    fireReviewNotification(*store_, t, url, logger_);
    const std::string body = "QL" + std::to_string(t.ID) + " " + t.Title;
    if (c.sent) {
      ASSERT_TRUE(received_->waitFor(body));
      std::lock_guard lk(received_->mu);
      EXPECT_EQ(received_->got.back().Body, body + " — ready for review\n" + url);
      continue;
    }
    // A sentinel sent after it, with the setting on, still goes out. Each
    // send has a detached thread: once none runs, the switched-off one would
    // have been received.
    ASSERT_OK(store_->SetSetting("notify_on_review", "true"));
    const domain::Task sentinel = task("sentinel after " + *c.setting);
    fireReviewNotification(*store_, sentinel, "", logger_);
    ASSERT_TRUE(received_->waitFor("QL" + std::to_string(sentinel.ID) + " "));
    ASSERT_TRUE(testutil::Eventually([] { return base::DetachedRunning() == 0; },
                                     "the notification threads to end"));
    EXPECT_FALSE(received_->has(body)) << "sent although switched off";
  }
  EXPECT_THAT(Log(), IsEmpty());
}

TEST_F(ReviewNotificationTest, FailedSendIsAWarningFromTheBackground) {
  const domain::Task t = task("fail me");
  // The caller's logger reference goes at once; the thread keeps its own.
  fireReviewNotification(*store_, t, "", std::move(logger_));
  ASSERT_TRUE(received_->waitFor("QL" + std::to_string(t.ID)));
  ASSERT_TRUE(testutil::Eventually([&] { return !Log().empty(); }, "the warning"));
  EXPECT_THAT(Log(), ElementsAre("[WARN] review notification failed: handler said no"));
}

}  // namespace
}  // namespace quorlane::runner::internal
