// One run of a task end to end: real git with a bare origin, the fake agent
// CLI and the fake gh on PATH, a real store. The continuation arithmetic is
// tested through its invocation seam.

#include "runner/run.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "git/git.hpp"
#include "log/log.hpp"
#include "notify/notify.hpp"
#include "runner/artefacts.hpp"
#include "runner/runner.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_gh.hpp"
#include "support/fake_security.hpp"
#include "support/git_world.hpp"
#include "support/store_fixture.hpp"
#include "support/testutil.hpp"

namespace quorlane::runner {
namespace {

namespace fs = std::filesystem;
namespace ev = testutil::agent_events;
namespace sh = testutil::fake_sh;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// NewRepositoryRunOpensAWorktreeAndRecordsThePullRequest expects this string back unchanged in the
// run's PRURL, the task's pull request list, the success log line and the notification. An agent
// script that prints it in its result needs no answers from the fake gh.
constexpr std::string_view kPR = "https://github.com/acme/widget/pull/7";
// The denial text the scripted agents report. RunLogHoldsEveryInvocationInOrder expects the same
// words after "(1/3): " in the warning about a continuation, so the constant stands on both sides
// of that check.
constexpr std::string_view kRefusal =
    "The user doesn't want to proceed with this tool use. The tool use was rejected.";

// The value after flag in args, or none.
std::optional<std::string> flagValue(const std::vector<std::string>& args, std::string_view flag) {
  // Writing the bound as i + 1 < size keeps an empty list from wrapping the unsigned size below
  // zero, and makes a flag in last place count as having no value. With args {"-p"} the first test
  // is 1 < 1, so the result is none. Where a flag is repeated, its first occurrence wins.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) return args[i + 1];
  }
  return std::nullopt;
}

// The prompt as the driver handed it: after -p, or on standard input.
std::string promptOf(const testutil::FakeClaudeCall& call) {
  // A -p that stands last has no value for flagValue, so the prompt is then taken from standard
  // input as well.
  if (auto p = flagValue(call.args, "-p")) return *p;
  return call.stdin_data;
}

// Resolves symbolic links, because a process reports its working directory in resolved form while
// the tests build their paths from the temporary root as given. fs::canonical needs an existing
// path; for a folder that is already gone the error code is set and the path comes back as it was
// passed.
std::string physical(const std::string& path) {
  std::error_code ec;
  auto p = fs::canonical(path, ec);
  return ec ? path : p.string();
}

// Masking leaves just the mode bits, the set-id and sticky ones included, so a comparison with
// 0600 is exact. A missing file doesn't throw here: its status carries unknown permissions, which
// can't equal 0600 after the mask.
fs::perms modeOf(const fs::path& p) {
  return fs::status(p).permissions() & fs::perms::mask;
}

// Whether someone holds the workspace lock of path right now.
bool lockHeld(const std::string& path) {
  // The lock file is a hidden sibling of the workspace, not a file in it, so it can outlast the
  // folder's removal: /r/task-5 is guarded by /r/.task-5.lock.
  const fs::path p(path);
  const std::string file = (p.parent_path() / ("." + p.filename().string() + ".lock")).string();
  // There is no O_CREAT, so probing leaves no file behind. A lock file that doesn't exist yet
  // counts as not held.
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  // flock locks belong to the open file description, so this fresh descriptor conflicts with a
  // lock held elsewhere in this same process too. Only EWOULDBLOCK counts as held; another failure
  // reads as free. When the probe does get the lock, it holds it for the moment until the close
  // below, so polling this can briefly stand in a real taker's way.
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  // errno was read before the close, which could have overwritten it.
  return held;
}

// Collects notifications from whatever thread sends them. The list is guarded by mu, and Get hands
// out a copy, so a test can look at it while a background notification is still being added.
struct Notes {
  std::mutex mu;
  std::vector<notify::Notification> list;
  std::vector<notify::Notification> Get() {
    std::lock_guard lock(mu);
    return list;
  }
};

// Fixture for whole runs: the real store and real git, with the fake claude and gh found through
// PATH. Run does part of its work after it returns, so a test that reads what the clean-up did, or
// that ends, first calls waitCleanedUp. Tests with several cases share one fixture, which is why
// they count agent calls and notifications relative to what came before.
class RunTest : public storetest::StoreTest {
 protected:
  // The base fixture goes first because it provides store_. Tests may still change cfg_
  // afterwards, since run() passes it at the time of the call.
  void SetUp() override {
    StoreTest::SetUp();
    cfg_.DataDir = (world_.Root() / "data").string();
    ASSERT_OK(config::EnsureDirs(cfg_.DataDir));
    cfg_.WorktreeRoot = (world_.Root() / "worktrees").string();
    cfg_.MaxAttempts = 3;
    // Allows three continuations, which the log shows as (1/3), (2/3). Tests about how a run ends
    // set this to 0, so that a denial is classified at once and the agent isn't invoked again.
    cfg_.MaxAutoContinue = 3;
    cfg_.Model = "claude-opus-4-6";
    cfg_.Port = 9112;
    logger_ = log::New(logFile(), false);
    // The callback captures the shared pointer by value, not this: a notification that comes from
    // a background thread after the fixture is gone still finds a living list and mutex.
    notify::SetNotifyFunc([n = notes_](const notify::Notification& note) -> base::Status {
      std::lock_guard lock(n->mu);
      n->list.push_back(note);
      return {};
    });
  }
  // The hook was installed through a free function, so it isn't bound to the fixture's lifetime
  // and has to be taken out by hand before the next test.
  void TearDown() override { notify::SetNotifyFunc(nullptr); }

  std::string logFile() const { return (world_.Root() / "quorlane.log").string(); }
  std::vector<std::string> Log() const { return testutil::LogMessages(logFile()); }
  // Matches a part of a line, for messages whose tail a test doesn't care about. Where the whole
  // line matters, tests use Contains on Log() instead, which compares complete messages with their
  // level.
  bool logHas(std::string_view text) const {
    for (const auto& l : Log()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  // An empty repo makes an agent mode task, a path makes a repository mode one. The helper returns
  // a value, so it can't use ASSERT macros: a failed creation is reported by EXPECT_OK and a
  // default task comes back.
  domain::Task newTask(const std::string& repo, const std::string& title = "Fix the widget") {
    auto t = store_->CreateTask(title, "Make the widget work again.", repo, "medium", "", "queued");
    EXPECT_OK(t);
    return t ? *t : domain::Task{};
  }
  domain::Task reread(int64_t id) {
    auto t = store_->GetTask(id);
    EXPECT_OK(t);
    return t ? *t : domain::Task{};
  }
  // Two things can be absent: the query may fail, which is reported, or the task may have no run
  // yet, which is not. Both give a default Run, so a thread may poll this before the run's row
  // exists.
  domain::Run latestRun(int64_t taskID) {
    auto r = store_->LatestRunForTask(taskID);
    EXPECT_OK(r);
    return r && *r ? **r : domain::Run{};
  }
  // Rebuilds the agent mode work folder from the configuration, independently of the run, so that
  // tests can compare it with the stored WorktreePath.
  std::string agentDir(int64_t taskID) const {
    return (fs::path(cfg_.AgentWorkRoot()) / ("task-" + std::to_string(taskID))).string();
  }
  std::string worktree(int64_t taskID) const {
    return (fs::path(cfg_.WorktreeRoot) / ("task-" + std::to_string(taskID))).string();
  }

  // Calls runner::Run on the test's own thread and blocks until it returns. Whatever has to happen
  // in the middle of a run, such as a cancel, must therefore come from another thread or from
  // OnRunMutation.
  base::Status run(const domain::Task& task, const std::optional<domain::Run>& resume = {},
                   Params params = {}, const base::CancelToken& cancel = {}) {
    return runner::Run(cancel, *store_, cfg_, task, resume, params, logger_);
  }

  // Params whose mutation notices record the status of the task's newest
  // run at each notice.
  Params recordingStatuses(std::vector<std::string>& statuses) {
    Params p;
    // Reads the store at the moment of the notice, so a recorded status proves that it was stored
    // before the notice went out. The vector is captured by reference and appended to without a
    // lock: it has to outlive the run, and tests read it after run() returned.
    p.OnRunMutation = [this, &statuses](int64_t taskID) {
      auto r = store_->LatestRunForTask(taskID);
      statuses.push_back(r && *r ? (*r)->Status : "?");
    };
    return p;
  }

  // Waits until the background clean-up of path has removed it and let go of
  // its lock, so nothing runs git once the test's folders go.
  void waitCleanedUp(const std::string& path) {
    // The order matters: the folder goes while the clean-up still holds the lock, so its absence
    // alone doesn't mean that git has finished. Taking the lock afterwards does.
    EXPECT_TRUE(testutil::Eventually([&] { return !fs::exists(path); },
                                     "the clean-up to remove the folder"))
        << path << " was not removed";
    // The token ends after kPatience, so a lock that is not let go fails the test where it would
    // otherwise hang.
    base::CancelSource limit(std::chrono::steady_clock::now() + testutil::kPatience);
    EXPECT_OK(git::WorkspaceLock::Acquire(limit.Token(), path));
  }

  // Runs fn once the agent of the task's newest run has reported its session.
  std::thread onAgentSession(int64_t taskID, std::function<void()> fn) {
    // The result of the wait is dropped on purpose: fn runs even when no session shows up in time,
    // so a run that waits for fn's cancel is still ended. Callers must join the thread before what
    // fn refers to goes out of scope.
    return std::thread([this, taskID, fn = std::move(fn)] {
      (void)testutil::Eventually(
          [&] {
            // This looks at the newest run, whichever that is. When the task has an earlier run
            // with a session, the condition can hold before the new run has its row, so callers
            // need a task whose last run had none.
            auto r = store_->LatestRunForTask(taskID);
            return r && *r && !(*r)->SessionID.empty();
          },
          "the agent's session");
      fn();
    });
  }

  testutil::GitWorld world_;
  testutil::FakeClaude fake_;
  testutil::FakeGh gh_;
  // The two path guards are declared after the fakes whose folders they use, and so are destroyed
  // before them: PATH is put back while the folders still exist.
  testutil::ScopedPath ghPath_{gh_.Dir()};
  testutil::ScopedPath claudePath_{fake_.Dir().string()};
  config::Config cfg_;
  std::shared_ptr<log::Logger> logger_;
  std::shared_ptr<Notes> notes_ = std::make_shared<Notes>();
};

// --- repository mode ---

TEST_F(RunTest, NewRepositoryRunOpensAWorktreeAndRecordsThePullRequest) {
  // The agent commits but doesn't push, and names its pull request in the result. The test follows
  // that one run through the agent's arguments, the run row, the task, its comments, the log and
  // at last origin.
  const std::string repo = world_.Clone("widget");
  domain::Task task = newTask(repo);
  ASSERT_OK(store_->AddComment(task.ID, "Keep the old API.", "user"));
  // An agent's own message must not reach the next prompt, yet is marked as consumed with the
  // user's one, which the checks on ConsumedByRun below show.
  ASSERT_OK(store_->AddComment(task.ID, "An earlier answer of mine.", "agent"));
  // Two parts of this text are picked out: the paragraph under "## Summary" becomes the task's
  // summary, and the address becomes the run's PRURL. The full text is stored as ResultText and
  // posted as the agent's comment.
  const std::string resultText = "## Summary\nFixed the widget.\n\nPR: " + std::string(kPR);
  // The middle line isn't JSON. It must neither fail the run nor be missing from the run log,
  // which is later compared with this list line by line.
  const std::vector<std::string> lines = {ev::SystemInit("sess-1", "claude-opus-4-6"),
                                          "not json at all",
                                          ev::ResultEvent(resultText, 0.5, 4, 1200)};
  fake_.Step(
      // The MCP file exists while the agent runs.
      "prev=; for a in \"$@\"; do [ \"$prev\" = --mcp-config ] && cp \"$a\" "
      "\"$FAKE_CALL/mcp.json\"; prev=$a; done\n"
      "printf 'one\\ntwo\\n' > new.txt && git add new.txt && git commit -qm 'add new' "
      ">/dev/null\n" +
      sh::Print(lines));

  // The script above copies the file named after --mcp-config while the agent runs, because the
  // run deletes it at its end. It then commits a file of two lines, which is where LinesAdded of 2
  // comes from.
  ASSERT_OK(run(task));

  const std::string ws = worktree(task.ID);
  const std::string branch = "quorlane/" + std::to_string(task.ID) + "-fix-the-widget";
  ASSERT_EQ(fake_.Calls(), 1);
  testutil::FakeClaudeCall call = fake_.Call();
  EXPECT_EQ(call.cwd, physical(ws));
  EXPECT_EQ(flagValue(call.args, "--model"), "claude-opus-4-6");
  // The fixture gives cfg_ no size estimates, and the expected amount is kFallbackBudgetUSD, in
  // whole dollars.
  EXPECT_EQ(flagValue(call.args, "--max-budget-usd"), "15");
  EXPECT_EQ(flagValue(call.args, "--resume"), std::nullopt);
  const std::string prompt = promptOf(call);
  EXPECT_THAT(prompt, StartsWith("# Worker Instructions — New Implementation"));
  EXPECT_THAT(prompt, HasSubstr("- BRANCH: `" + branch + "`"));
  EXPECT_THAT(prompt, HasSubstr("Keep the old API."));
  EXPECT_THAT(prompt, Not(HasSubstr("An earlier answer of mine.")));
  const auto mcp = flagValue(call.args, "--mcp-config");
  ASSERT_TRUE(mcp.has_value());
  // This is the copy the agent's script took; the original can't be read any more at this point.
  EXPECT_THAT(testutil::ReadFile(fake_.Dir() / "call-1" / "mcp.json"),
              HasSubstr("task=" + std::to_string(task.ID)));
  EXPECT_FALSE(fs::exists(*mcp)) << "the MCP file outlived the run";

  domain::Run r = latestRun(task.ID);
  EXPECT_EQ(r.Status, "succeeded");
  EXPECT_EQ(r.WorktreePath, ws);
  EXPECT_EQ(r.Branch, branch);
  EXPECT_EQ(r.RepoPath, repo);
  EXPECT_EQ(r.Attempt, 1);
  EXPECT_EQ(r.SessionID, "sess-1");
  EXPECT_EQ(r.PRURL, kPR);
  EXPECT_EQ(r.ResultText, resultText);
  EXPECT_EQ(r.Model, "claude-opus-4-6");
  EXPECT_DOUBLE_EQ(r.CostUSD, 0.5);
  EXPECT_EQ(r.NumTurns, 4);
  // The process id is cleared when the run ends. LimitsAreNoFailureAndAgentErrorsAreNoSuccess
  // relies on the other half of this rule, a value above 0 while the agent runs.
  EXPECT_EQ(r.PID, 0);
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.LinesAdded, 2);
  EXPECT_EQ(r.LinesRemoved, 0);

  domain::Task after = reread(task.ID);
  EXPECT_EQ(after.Status, "pr_created");
  EXPECT_EQ(after.Summary, "Fixed the widget.");
  ASSERT_OK_AND_ASSIGN(auto prs, store_->ListTaskPRs(task.ID));
  ASSERT_EQ(prs.size(), 1u);
  EXPECT_EQ(prs[0].Branch, branch);
  EXPECT_EQ(prs[0].PRURL, kPR);
  EXPECT_EQ(prs[0].WorkedIn, ws);
  ASSERT_OK_AND_ASSIGN(auto comments, store_->CommentsForTask(task.ID));
  // Three are the two added before the run and the agent's result, which a success posts as a
  // comment of its own.
  ASSERT_EQ(comments.size(), 3u);
  // Every comment present when the run ended counts as handed over, the
  // earlier agent message too; the new agent message is not.
  EXPECT_EQ(comments[0].ConsumedByRun, r.ID);
  EXPECT_EQ(comments[1].ConsumedByRun, r.ID);
  EXPECT_EQ(comments[2].ConsumedByRun, 0);
  EXPECT_EQ(comments[2].Author, "agent");
  EXPECT_EQ(comments[2].Body, resultText);

  // The run log holds exactly the agent's output lines, private to the user.
  const fs::path runLog = internal::runLogPath(cfg_, r.ID);
  // Equality, not containment: the runner may add no line of its own to this file, and the line
  // that isn't JSON has to be there.
  EXPECT_EQ(testutil::ReadLines(runLog), lines);
  EXPECT_EQ(modeOf(runLog), fs::perms(0600));

  EXPECT_THAT(Log(), Contains("[INFO] run " + std::to_string(r.ID) + ": starting task " +
                              std::to_string(task.ID) + " in " + ws + " (branch " + branch + ")"));
  EXPECT_THAT(Log(), Contains("[INFO] run " + std::to_string(r.ID) +
                              ": claude pid=" + std::to_string(call.pid)));
  EXPECT_THAT(Log(), Contains("[INFO] run " + std::to_string(r.ID) +
                              ": succeeded (pr=" + std::string(kPR) + ", cost=$0.50, turns=4)"));

  // Review notification and checkpoint run after Run returned.
  ASSERT_TRUE(
      testutil::Eventually([&] { return !notes_->Get().empty(); }, "the review notification"));
  // Index 0 exists because the wait above saw a list that wasn't empty. The notification may
  // arrive after Run returned, so reading it straight away could find nothing.
  EXPECT_THAT(notes_->Get()[0].Body, HasSubstr(kPR));
  waitCleanedUp(ws);
  // The script made the commit and didn't push it. It is the clean-up that brings it to origin, so
  // this check has to follow the wait.
  EXPECT_EQ(world_.Git(world_.Origin(), {"log", "-1", "--format=%s", branch}), "add new");
}

// Both cases have an earlier success on record and a new comment; what decides is whether the
// earlier branch is still at origin. If so, the agent continues on it with the follow-up prompt.
// If not, it gets a new branch and the prompt for new work, with the comment in both.
TEST_F(RunTest, FollowUpBuildsOnTheBranchAtOriginOrStartsFreshWhenItIsGone) {
  struct Case {
    std::string name;
    bool branchAtOrigin;
  };
  for (const Case& c : std::vector<Case>{{"branch at origin", true}, {"branch deleted", false}}) {
    SCOPED_TRACE(c.name);
    testutil::GitWorld& world = world_;
    const std::string repo = world.Clone("widget-" + std::to_string(c.branchAtOrigin));
    domain::Task task = newTask(repo, "Follow " + c.name);
    // The suffix differs from the slug of the task's title, so the branch the agent reports tells
    // a continued branch from a newly named one.
    const std::string oldBranch = "quorlane/" + std::to_string(task.ID) + "-earlier";
    world.Git(repo, {"checkout", "-q", "-b", oldBranch});
    world.Commit(repo, "earlier.txt", "earlier work\n", "earlier work");
    world.Git(repo, {"push", "-q", "origin", oldBranch});
    // Git refuses to check out a branch in a second worktree while this clone has it checked out,
    // and refuses to delete the current branch. Going back to main clears the way for both cases.
    world.Git(repo, {"checkout", "-q", "main"});
    if (!c.branchAtOrigin) {
      world.Git(repo, {"push", "-q", "origin", "--delete", oldBranch});
      // The local copy has to go as well; with it still here, the case would not show what happens
      // when the branch exists nowhere.
      world.Git(repo, {"branch", "-q", "-D", oldBranch});
    }
    ASSERT_OK_AND_ASSIGN(domain::Run prior,
                         store_->CreateRun(task.ID, worktree(task.ID), oldBranch, repo, "", 1));
    // A finished success with a pull request is what makes the next launch of this task a
    // follow-up.
    ASSERT_OK(store_->FinishRun(prior.ID, "succeeded", 1, 1, std::string(kPR), "", "done"));
    ASSERT_OK(store_->AddComment(task.ID, "Please also rename it.", "user"));
    fake_.Step("git rev-parse --abbrev-ref HEAD > \"$FAKE_CALL/branch\"\n" +
               sh::Print({ev::SystemInit("s"), ev::ResultEvent(std::string(kPR), 0.1, 1, 10)}));
    // The fake counts calls over both cases, so the number of the coming call is taken before the
    // run: 1 for the first case, 2 for the second.
    const int call = fake_.Calls() + 1;

    ASSERT_OK(run(task));

    const std::string seenBranch =
        testutil::ReadLines(fake_.Dir() / ("call-" + std::to_string(call)) / "branch").at(0);
    // The prompt and the branch file come from the same call, so they describe one and the same
    // launch.
    const std::string prompt = promptOf(fake_.Call(call));
    domain::Run r = latestRun(task.ID);
    const std::string fresh = "quorlane/" + std::to_string(task.ID) + "-" + git::Slug(task.Title);
    if (c.branchAtOrigin) {
      EXPECT_EQ(seenBranch, oldBranch);
      EXPECT_EQ(r.Branch, oldBranch);
      EXPECT_THAT(prompt, StartsWith("# Worker Instructions — Follow-up"));
      EXPECT_TRUE(
          logHas("run " + std::to_string(r.ID) + ": follow-up on task " + std::to_string(task.ID)));
    } else {
      EXPECT_EQ(seenBranch, fresh);
      EXPECT_EQ(r.Branch, fresh);
      EXPECT_THAT(prompt, StartsWith("# Worker Instructions — New Implementation"));
      EXPECT_TRUE(
          logHas("run " + std::to_string(r.ID) + ": starting task " + std::to_string(task.ID)));
    }
    EXPECT_THAT(prompt, HasSubstr("Please also rename it."));
    waitCleanedUp(worktree(task.ID));
  }
}

// The run's branch is left at origin alone: no worktree and no local branch. The resume has to
// fetch it, build the worktree from it and hand the old session to the agent, whose copy of
// half.txt proves that the earlier commit is there.
TEST_F(RunTest, ResumeRecreatesAMissingWorktreeFromTheRunsBranch) {
  const std::string repo = world_.Clone("widget");
  domain::Task task = newTask(repo);
  const std::string branch = "quorlane/" + std::to_string(task.ID) + "-fix-the-widget";
  world_.Git(repo, {"checkout", "-q", "-b", branch});
  world_.Commit(repo, "half.txt", "half done\n", "half done");
  world_.Git(repo, {"push", "-q", "origin", branch});
  world_.Git(repo, {"checkout", "-q", "main"});
  world_.Git(repo, {"branch", "-q", "-D", branch});
  const std::string ws = worktree(task.ID);
  // The earlier run is attempt 2, so the resumed one must come out as attempt 3.
  ASSERT_OK_AND_ASSIGN(domain::Run prior, store_->CreateRun(task.ID, ws, branch, repo, "", 2));
  ASSERT_OK(store_->SetRunSessionID(prior.ID, "sess-R"));
  ASSERT_OK(store_->FinishRun(prior.ID, "errored", 1, 3, "", "claude stopped", ""));
  // CreateRun returned the row before its session and outcome were stored. Reading it again gives
  // the resume the session id it passes to the agent.
  ASSERT_OK_AND_ASSIGN(prior, store_->GetRun(prior.ID));
  // The prior run ended on a refused call: the resume prompt says so.
  testutil::WriteFile(internal::runLogPath(cfg_, prior.ID),
                      ev::SystemInit("sess-R") + "\n" + ev::UserDenial("t1", kRefusal) + "\n");
  // Guards the setup: with the folder already there, the test would pass without anything being
  // re-created.
  ASSERT_FALSE(fs::exists(ws));
  fake_.Step("cat half.txt > \"$FAKE_CALL/half\"\n" +
             sh::Print({ev::ResultEvent(std::string(kPR), 0.2, 2, 10)}));

  std::vector<std::string> statuses;
  ASSERT_OK(run(task, prior, recordingStatuses(statuses)));

  ASSERT_EQ(fake_.Calls(), 1);
  testutil::FakeClaudeCall call = fake_.Call();
  EXPECT_EQ(flagValue(call.args, "--resume"), "sess-R");
  EXPECT_EQ(call.cwd, physical(ws));
  EXPECT_EQ(testutil::ReadFile(fake_.Dir() / "call-1" / "half"), "half done\n");
  const std::string prompt = promptOf(call);
  EXPECT_THAT(prompt, StartsWith("# Worker Instructions — Resume"));
  EXPECT_THAT(prompt, HasSubstr("## Your Previous Session Ended On A Denied Tool Call"));
  domain::Run r = latestRun(task.ID);
  EXPECT_EQ(r.Attempt, 3);
  // The script prints no session of its own, so this id was carried over from the resumed run.
  EXPECT_EQ(r.SessionID, "sess-R");
  EXPECT_EQ(r.Status, "succeeded");
  // A resume opens with "resuming" where a new run opens with "starting"; the rest of the path is
  // the same.
  EXPECT_THAT(statuses, ElementsAre("resuming", "running", "succeeded"));
  const std::string id = std::to_string(r.ID);
  EXPECT_THAT(Log(), Contains("[INFO] run: re-created worktree " + ws + " from branch " + branch));
  EXPECT_THAT(Log(), Contains("[INFO] run " + id + ": resuming task " + std::to_string(task.ID) +
                              " (attempt 3) in " + ws));
  EXPECT_THAT(Log(), Contains("[INFO] run " + id + ": prior run " + std::to_string(prior.ID) +
                              " ended on a denied/interrupted tool call; added continue guidance"));
  waitCleanedUp(ws);
}

// A run whose agent left the task's branch (for one of its own, or a
// detached HEAD) never pushes it: its clean-up saves the work elsewhere and
// removes the worktree. The resume makes the worktree again on the branch
// as it is here, or anew from the default branch where it is gone too.
TEST_F(RunTest, AResumeAfterARunThatNeverPushedItsBranchStartsAgain) {
  // The first run commits somewhere else than on the task's branch, names a session and exits with
  // 3, so that it can be resumed. The second must be back on the task's branch, while the first
  // one's commit is kept at origin under a name of its own.
  struct Case {
    std::string name;
    std::string leave;      // how the first run's agent leaves the task's branch
    bool deletedMeanwhile;  // the local branch is gone before the resume
  };
  const std::vector<Case> cases = {
      {"the agent went to a branch of its own", "git switch -q -c agent-own\n", false},
      {"the agent detached", "git checkout -q --detach\n", false},
      {"the branch is gone here too", "git switch -q -c agent-own\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two agent calls are made in each case, so the call count gives distinct clone names:
    // widget-0, widget-2, widget-4.
    const std::string repo = world_.Clone("widget-" + std::to_string(fake_.Calls()));
    domain::Task task = newTask(repo, "Resume " + c.name);
    const std::string branch = "quorlane/" + std::to_string(task.ID) + "-" + git::Slug(task.Title);
    const std::string ws = worktree(task.ID);
    const int first = fake_.Calls() + 1;
    // The session is printed before the failing exit. Without it there would be nothing to resume
    // and the task would return to the queue, not become resumable.
    fake_.StepOnCall(first, c.leave +
                                "echo first > first.txt && git add first.txt && git commit -qm "
                                "first-" +
                                std::to_string(task.ID) + "\n" +
                                sh::Print({ev::SystemInit("sess-" + std::to_string(task.ID))}) +
                                "exit 3\n");
    fake_.StepOnCall(first + 1,
                     "git rev-parse --abbrev-ref HEAD > \"$FAKE_CALL/branch\"\n"
                     "echo second > second.txt && git add second.txt && git commit -qm second\n" +
                         sh::Print({ev::ResultEvent(std::string(kPR), 0, 1, 10)}));

    EXPECT_FALSE(run(task).has_value());
    // The clean-up is what saves the stray commit and removes the worktree, so it has to be over
    // before the resume can find the folder missing.
    waitCleanedUp(ws);
    ASSERT_EQ(reread(task.ID).Status, "resumable");
    const domain::Run prior = latestRun(task.ID);
    // Deleted after the clean-up, so that the resume finds the branch neither here nor at origin
    // and has to start it anew from the default branch.
    if (c.deletedMeanwhile) world_.Git(repo, {"branch", "-q", "-D", branch});

    ASSERT_OK(run(reread(task.ID), prior));
    waitCleanedUp(ws);

    ASSERT_EQ(fake_.Calls(), first + 1);
    EXPECT_EQ(flagValue(fake_.Call(first + 1).args, "--resume"), "sess-" + std::to_string(task.ID));
    EXPECT_EQ(testutil::ReadFile(fake_.Dir() / ("call-" + std::to_string(first + 1)) / "branch"),
              branch + "\n");
    const domain::Run r = latestRun(task.ID);
    EXPECT_EQ(r.Status, "succeeded");
    EXPECT_EQ(r.Branch, branch);
    // The resumed agent stayed on the branch it was given, so this time its commit reaches origin
    // under the task's branch name.
    EXPECT_EQ(world_.Git(world_.Origin(), {"show", branch + ":second.txt"}), "second");
    // The first run's commit went to origin on a kept branch of ours (the
    // cases share one origin, so each commit is named by its task).
    const std::string firstCommit = world_.Git(
        world_.Origin(),
        {"log", "--all", "-1", "--format=%H", "--grep=^first-" + std::to_string(task.ID) + "$"});
    // An empty answer would make the --contains query below meaningless, so the test stops here.
    // The pattern is anchored at both ends, which keeps task 1 from matching the commit of task
    // 10.
    ASSERT_FALSE(firstCommit.empty());
    EXPECT_THAT(world_.Git(world_.Origin(), {"for-each-ref", "--format=%(refname:short)",
                                             "--contains", firstCommit, "refs/heads/"}),
                StartsWith("quorlane/" + std::to_string(task.ID) + "-kept-"));
  }
}

TEST_F(RunTest, WithoutAURLInTheOutputTheBranchIsPushedAndADraftOpened) {
  // The agent commits and reports success without an address. The run then asks gh for an existing
  // pull request, gets a failure, and opens a draft whose address it records as if the agent had
  // named it.
  const std::string repo = world_.Clone("widget");
  domain::Task task = newTask(repo);
  const std::string url = "https://github.com/acme/widget/pull/31";
  // The answers are bound to the order of the calls: the first looks for a pull request and must
  // fail with exit 1, or no second call would be made to create one.
  gh_.AnswerOnCall(1, "no pull requests found", 1);  // pr view
  gh_.AnswerOnCall(2, url);                          // pr create
  fake_.Step(
      "echo change > change.txt && git add change.txt && git commit -qm change\n" +
      sh::Print({ev::SystemInit("s1"), ev::ResultEvent("Done, but forgot the PR.", 0, 1, 10)}));

  ASSERT_OK(run(task));

  domain::Run r = latestRun(task.ID);
  EXPECT_EQ(r.PRURL, url);
  // Exactly two calls: the lookup and the creation. The arguments checked next belong to the
  // second.
  ASSERT_EQ(gh_.Calls(), 2);
  EXPECT_THAT(gh_.Call(2).args,
              ElementsAre("pr", "create", "--draft", "--head", r.Branch, "--base", "main",
                          "--title", task.Title, "--body", "Automated PR by quorlane."));
  // Checked before waitCleanedUp, since the push here is part of Run itself: a draft can't be
  // opened for a head branch that origin doesn't have.
  EXPECT_EQ(world_.Git(world_.Origin(), {"log", "-1", "--format=%s", r.Branch}), "change");
  ASSERT_OK_AND_ASSIGN(auto prs, store_->ListTaskPRs(task.ID));
  ASSERT_EQ(prs.size(), 1u);
  EXPECT_EQ(prs[0].PRURL, url);
  EXPECT_TRUE(logHas("[INFO] run " + std::to_string(r.ID) +
                     ": no PR URL in output, attempting recovery push"));
  waitCleanedUp(worktree(task.ID));
}

// The resumed run was attempt 4. Its successor is attempt 5, or attempt 1 when the task's attempts
// were reset in between.
TEST_F(RunTest, AResumeCountsAttemptsFromTheResumedRunUnlessTheyWereReset) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "attempts reset" : "no reset");
    domain::Task task = newTask("", reset ? "reset" : "kept");
    ASSERT_OK_AND_ASSIGN(auto prior, store_->CreateRun(task.ID, agentDir(task.ID), "", "", "", 4));
    if (reset) {
      ASSERT_OK(store_->ResetTaskAttempts(task.ID));
    }
    fake_.Step(sh::Print({ev::SystemInit("s"), ev::ResultEvent("ok", 0, 1, 10)}));

    // The task is read again so that the run sees it as the reset left it; the copy from newTask
    // is older than that.
    ASSERT_OK(run(reread(task.ID), prior));

    EXPECT_EQ(latestRun(task.ID).Attempt, reset ? 1 : 5);
    waitCleanedUp(agentDir(task.ID));
  }
}

// The stored name starts with dashes, so git would take it for an option if it were handed over
// bare. The resume has to end with an error before the agent starts, recorded on a new run and not
// on the one being resumed.
TEST_F(RunTest, AStoredBranchGitRefusesEndsAsAPreflightFailure) {
  const std::string repo = world_.Clone("widget");
  domain::Task task = newTask(repo);
  ASSERT_OK_AND_ASSIGN(domain::Run prior, store_->CreateRun(task.ID, worktree(task.ID),
                                                            "--upload-pack=evil", repo, "", 1));
  ASSERT_OK(store_->FinishRun(prior.ID, "errored", 0, 0, "", "x", ""));
  ASSERT_OK_AND_ASSIGN(prior, store_->GetRun(prior.ID));

  auto st = run(task, prior);

  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, StartsWith("re-create worktree for resume: "));
  EXPECT_EQ(fake_.Calls(), 0);
  domain::Run r = latestRun(task.ID);
  EXPECT_NE(r.ID, prior.ID);
  EXPECT_EQ(r.Status, "errored");
  EXPECT_EQ(r.Error, st.error().message);
  // The failed resume is below the cap of 3 attempts, so the task may be launched again.
  EXPECT_EQ(reread(task.ID).Status, "queued");
}

// --- agent mode ---

TEST_F(RunTest, AgentModeSuccessRecordsEveryResultAndThePrimary) {
  struct Case {
    std::string name;
    std::string resultText;
    // The number of RESULT lines in the text. The fields after it describe the primary, which in
    // the first case is the second line: it has a pull request and the line before it has none.
    size_t records;
    std::string url, branch, repo, workedIn;
  };
  const std::vector<Case> cases = {
      {"two results, the second with the pull request",
       "## Summary\nTwo repos.\n\n"
       "RESULT: acme/docs | quorlane/1-docs | none | /tmp/docs\n"
       "RESULT: acme/widget | quorlane/1-widget | https://github.com/acme/widget/pull/9 | /tmp/w\n",
       2, "https://github.com/acme/widget/pull/9", "quorlane/1-widget", "acme/widget", "/tmp/w"},
      {"no results at all", "I looked around and changed nothing.", 0, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::Task task = newTask("", c.name);
    fake_.Step(sh::Print({ev::SystemInit("s-" + std::to_string(task.ID)),
                          ev::ResultEvent(c.resultText, 1.25, 7, 10)}));
    const int call = fake_.Calls() + 1;

    ASSERT_OK(run(task));

    EXPECT_EQ(fake_.Call(call).cwd, physical(agentDir(task.ID)));
    EXPECT_THAT(promptOf(fake_.Call(call)), StartsWith("# Worker Instructions — Agent-Directed"));
    domain::Run r = latestRun(task.ID);
    EXPECT_EQ(r.Status, "succeeded");
    EXPECT_EQ(r.WorktreePath, agentDir(task.ID));
    // The run's own repository stays empty in agent mode; what the agent reported goes to
    // AgentRepo and AgentWorkedIn.
    EXPECT_EQ(r.RepoPath, "");
    EXPECT_EQ(r.PRURL, c.url);
    EXPECT_EQ(r.Branch, c.branch);
    EXPECT_EQ(r.AgentRepo, c.repo);
    EXPECT_EQ(r.AgentWorkedIn, c.workedIn);
    ASSERT_OK_AND_ASSIGN(auto prs, store_->ListTaskPRs(task.ID));
    EXPECT_EQ(prs.size(), c.records);
    // Also holds for the case without results: a success needs no pull request in agent mode to
    // move the task on.
    EXPECT_EQ(reread(task.ID).Status, "pr_created");
    EXPECT_TRUE(logHas("run " + std::to_string(r.ID) + ": agent-mode succeeded (" +
                       std::to_string(c.records) + " pr(s), primary=" + c.url +
                       ", cost=$1.25, turns=7)"));
    waitCleanedUp(agentDir(task.ID));
  }
}

// The budget comes from the configured "medium" size. The model passed to the agent is the task's,
// or else the configured one, and the run records the model the agent says it used, falling back
// to the one requested.
TEST_F(RunTest, BudgetAndModelFollowTheConfigurationTaskAndAgent) {
  struct Case {
    std::string name;
    std::map<std::string, config::SizeEstimate> sizes;
    std::string taskModel;
    std::string reported;  // what the agent says it ran
    std::string wantBudget, wantArgModel, wantRunModel;
  };
  // The cases without a positive "medium" expect the fallback of 15: one lists just a "large"
  // entry, the other a "medium" of 0. The last sets all three sources to different values, so that
  // a mix-up shows.
  const std::vector<Case> cases = {
      {"no medium entry",
       {{"large", {50, {}}}},
       "",
       "",
       "15",
       "claude-opus-4-6",
       "claude-opus-4-6"},
      {"medium of 0", {{"medium", {0, {}}}}, "", "", "15", "claude-opus-4-6", "claude-opus-4-6"},
      {"medium of 40, task model, agent reports another",
       {{"medium", {40, {}}}},
       "claude-sonnet-4",
       "claude-sonnet-4-5",
       "40",
       "claude-sonnet-4",
       "claude-sonnet-4-5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.SizeEstimates = c.sizes;
    // The size is "small" throughout while the expected budget is that of "medium", so the task's
    // own size plays no part in it.
    ASSERT_OK_AND_ASSIGN(domain::Task task,
                         store_->CreateTask(c.name, "p", "", "small", c.taskModel, "queued"));
    fake_.Step(sh::Print({ev::SystemInit("s", c.reported), ev::ResultEvent("ok", 0, 1, 10)}));
    const int call = fake_.Calls() + 1;

    ASSERT_OK(run(task));

    EXPECT_EQ(flagValue(fake_.Call(call).args, "--max-budget-usd"), c.wantBudget);
    EXPECT_EQ(flagValue(fake_.Call(call).args, "--model"), c.wantArgModel);
    // The first two cases report an empty model, and the run keeps the requested one. In the last,
    // "claude-sonnet-4-5" replaces the "claude-sonnet-4" that was asked for.
    EXPECT_EQ(latestRun(task.ID).Model, c.wantRunModel);
    waitCleanedUp(agentDir(task.ID));
  }
}

// --- interrupted outcomes ---

TEST_F(RunTest, InterruptedOutcomesAreClassifiedInOrder) {
  const base::Time resetAt = *base::ParseRFC3339("2026-03-04T17:00:00Z");
  struct Case {
    std::string name;
    bool repoMode;
    std::string step;
    std::function<void(base::CancelSource&)> cancel;  // once the agent has a session; may be empty
    std::chrono::nanoseconds timeout;
    std::string wantStatus;
    std::string wantError;  // prefix of the run's error text
    // "?" stands for a time whose day depends on when the test runs.
    std::string wantResetAt;
    std::string wantResultText;
    std::string wantTask;
    bool wantReturnsError;
    std::string wantLog;      // prefix after "run <id>: "
    bool wantBackoff = true;  // the task waits before its next launch
  };
  // Names a session and then sleeps far longer than the test means to wait, so the run ends
  // through the cancel or the time-out and not by itself.
  const std::string sleepy = sh::Print({ev::SystemInit("s1")}) + "sleep 30\n";
  const std::vector<Case> cases = {
      {"suspended", false, sleepy, [&](base::CancelSource& s) { s.Cancel(MakeSuspended(resetAt)); },
       0ns, "rate_limited", "suspended until the next session at 2026-03-04T17:00:00Z",
       "2026-03-04T17:00:00Z", "", "resumable", false,
       "[INFO] run {}: suspended, will resume next session (cost=$0.00, turns=0)", false},
      {"cancelled by the user, with a session, in a worktree", true,
       "echo draft > draft.txt\n" + sleepy,
       [](base::CancelSource& s) { s.Cancel(MakeCancelledByUser()); }, 0ns, "errored",
       "cancelled by user", "", "", "paused", true,
       "[INFO] run {}: cancelled by user, task paused (cost=$0.00, turns=0)", false},
      {"rate limited", false,
       sh::Print({ev::SystemInit("s1")}) +
           sh::PrintErr("You've hit your limit · resets 5pm (UTC)") + "exit 1\n",
       nullptr, 0ns, "rate_limited", "claude rate limited: You've hit your limit", "?", "",
       "resumable", true, "[WARN] run {}: rate limited: claude rate limited: ", false},
      {"tool denied with a session", false,
       sh::Print({ev::SystemInit("s1"), ev::UserDenial("t1", kRefusal),
                  ev::ResultEvent("partial work", 0.3, 2, 10)}),
       nullptr, 0ns, "errored", "claude stopped after an auto-denied tool call: ", "",
       "partial work", "resumable", true,
       "[WARN] run {}: auto-denied tool call, auto-continue exhausted; task left resumable: "},
      {"tool denied without a session", false, sh::Print({ev::UserDenial("t1", kRefusal)}), nullptr,
       0ns, "errored", "claude stopped after an auto-denied tool call: ", "", "", "failed", true,
       "[ERROR] run {}: auto-denied tool call with no session to resume: "},
      // Long enough for a loaded machine to start the agent and read its session.
      {"timed out", false, sleepy, nullptr, 3s, "timed_out", "claude timed out after 3s", "", "",
       "resumable", true, "[WARN] run {}: timed out: claude timed out after 3s"},
      {"exit status", false, sh::Print({ev::SystemInit("s1")}) + "exit 3\n", nullptr, 0ns,
       "errored", "exit status 3", "", "", "resumable", true,
       "[ERROR] run {}: errored: exit status 3"},
  };
  // With no continuations, the two denial cases reach the classification after a single
  // invocation.
  cfg_.MaxAutoContinue = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The clone is named by the case's position in the vector, from the distance between the two
    // addresses. This works because c is a reference into cases, not a copy.
    const std::string repo =
        c.repoMode ? world_.Clone("widget-" + std::to_string(&c - &cases[0])) : "";
    domain::Task task = newTask(repo, c.name);
    ASSERT_OK(store_->AddComment(task.ID, "A note for the next run.", "user"));
    // However the run ends, what the agent left running ends with it.
    // It goes on once the leftover has left the agent's group, so that no
    // ending (a cancel's group kill) takes it before the run's end can.
    fake_.Step(
        "( setsid sleep 600 >/dev/null 2>&1 & echo $! > \"$FAKE_CALL/left\" )\n"
        "p=$(cat \"$FAKE_CALL/left\"); read -r _ _ _ _ mine _ < /proc/$$/stat\n"
        "while read -r _ _ _ _ g _ < /proc/$p/stat && [ \"$g\" = \"$mine\" ]; do sleep 0.02; "
        "done\n" +
        c.step);
    base::CancelSource source;
    std::thread canceller;
    // The lambda refers to c and source of this round, so the thread is joined before the round
    // ends. Cases without a cancel leave canceller empty, and the joinable test below skips them.
    if (c.cancel) canceller = onAgentSession(task.ID, [&] { c.cancel(source); });
    Params params;
    params.Timeout = c.timeout;

    auto st = run(task, {}, params, source.Token());
    if (canceller.joinable()) canceller.join();

    // A suspension is the one ending in this table that Run doesn't return as an error.
    EXPECT_EQ(!st.has_value(), c.wantReturnsError) << (st ? "" : st.error().message);
    domain::Run r = latestRun(task.ID);
    EXPECT_EQ(r.Status, c.wantStatus);
    EXPECT_THAT(r.Error, StartsWith(c.wantError));
    if (!st) {
      // What the caller gets and what the store keeps must be the same text.
      EXPECT_EQ(r.Error, st.error().message);
    }
    if (c.wantResetAt == "?") {
      // The message names just the hour, 5pm UTC, so the day of the stored time is left open.
      EXPECT_THAT(r.RateLimitResetAt, ::testing::EndsWith("T17:00:00Z"));
    } else {
      EXPECT_EQ(r.RateLimitResetAt, c.wantResetAt);
    }
    EXPECT_EQ(r.ResultText, c.wantResultText);
    EXPECT_EQ(r.PID, 0);
    EXPECT_EQ(reread(task.ID).Status, c.wantTask);
    // The mark is read straight from the table. It is set for the failures and the time-out here,
    // and not for a suspension, a user's cancel or a rate limit.
    EXPECT_EQ(storetest::Scalar(raw_, "SELECT error_backoff FROM runs WHERE id = ?", r.ID),
              c.wantBackoff ? "1" : "0");
    // Interrupted runs leave the comments for the next run and add none.
    ASSERT_OK_AND_ASSIGN(auto comments, store_->CommentsForTask(task.ID));
    ASSERT_EQ(comments.size(), 1u);
    // 0 means that no run has taken the comment, so the next run's prompt still includes it.
    EXPECT_EQ(comments[0].ConsumedByRun, 0);
    std::string want = c.wantLog;
    // Replaces the two characters of the placeholder with the run's id. Each wantLog in the table
    // has one; without it find would return npos and replace would throw.
    want.replace(want.find("{}"), 2, std::to_string(r.ID));
    EXPECT_TRUE(logHas(want)) << want;
    // The script wrote the id of a process it had moved into a session of its own. Ending the
    // agent's process group doesn't reach that one, so its death shows that the run looked for it
    // separately.
    const pid_t left = testutil::RecordedPid(fake_, "left", fake_.Calls());
    ASSERT_GT(left, 0);
    EXPECT_TRUE(testutil::GoneOrZombie(left));
    EXPECT_TRUE(
        logHas("run " + std::to_string(r.ID) + ": ended 1 process(es) the agent left running"));
    // Settled before Run returned: the workspace is gone, its work kept.
    EXPECT_FALSE(fs::exists(r.WorktreePath)) << r.WorktreePath;
    if (c.repoMode) {
      // The agent wrote draft.txt and didn't commit it. Finding it at origin proves that the file
      // was committed and pushed before the worktree was removed.
      EXPECT_EQ(world_.Git(world_.Origin(), {"show", r.Branch + ":draft.txt"}), "draft");
    }
  }
}

// A refusal by a limit and a suspension before the agent had a session are
// no failure: the task goes back to the queue (or stays resumable), the
// refusing limit is recorded, and the refused run is no attempt. An error
// the agent reports in its result fails the run whatever its exit status.
TEST_F(RunTest, LimitsAreNoFailureAndAgentErrorsAreNoSuccess) {
  // Two days on: a reset a refusal may name.
  const std::string resetText = base::FormatStamp(
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 48h);
  // Parsing the formatted text back gives a time that matches the string to the second, so the
  // same value can be used as a cancel reason, as the agent's number and as the expected text.
  const base::Time reset = *base::ParseRFC3339(resetText);
  // The agent's events carry the reset as seconds since the epoch.
  const int64_t resetsAt = reset.seconds.time_since_epoch().count();
  // The wording says 11am, while the event beside it carries a time two days on. The expected
  // value is the event's, so the structured time takes precedence over the text.
  const std::string weekly = "You've hit your weekly limit \u00b7 resets 11am (UTC)";
  struct Case {
    std::string name;
    std::string step;
    bool suspendOnStart;
    // wantType is the limit the agent named, "account" where it named none, and empty for endings
    // that aren't a refusal.
    std::string wantStatus, wantError, wantType, wantResetAt, wantTask;
    bool wantReturnsError;
  };
  // A session decides between "resumable" and "queued": the refusal and the suspension that come
  // before one send the task back to the queue. The last two cases exit with 0 and still count as
  // errors, one for the error in its result and the other for having no result.
  const std::vector<Case> cases = {
      {"weekly refusal with a session",
       sh::Print({std::string(ev::kCliNoStdinWarning), ev::CliInit("s1")}) +
           sh::Print(ev::CliLimitRefusal("s1", "seven_day", resetsAt, weekly)) + "exit 1\n",
       false, "rate_limited", "claude rate limited: seven_day usage limit reached", "seven_day",
       resetText, "resumable", true},
      {"refusal naming no limit, before any session",
       sh::Print({ev::CliLimitRefusal("", "", resetsAt, weekly)[0]}) + "exit 1\n", false,
       "rate_limited", "claude rate limited: usage limit reached", "account", resetText, "queued",
       true},
      {"suspended before a session", "sleep 30\n", true, "rate_limited",
       "suspended until the next session at " + resetText, "", resetText, "queued", false},
      {"agent error, exit 0",
       sh::Print({ev::CliInit("s1"), ev::CliErrorResult("s1", "API Error: 529 overloaded_error")}) +
           "exit 0\n",
       false, "errored", "API Error: 529 overloaded_error", "", "", "resumable", true},
      {"no result, exit 0",
       sh::Print({ev::CliInit("s1"), ev::AssistantText("Opening the pull request.")}) + "exit 0\n",
       false, "errored", "claude ended without a result", "", "", "resumable", true},
  };
  cfg_.MaxAutoContinue = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::Task task = newTask("", c.name);
    fake_.Step(c.step);
    base::CancelSource source;
    std::thread canceller;
    if (c.suspendOnStart) {
      canceller = std::thread([&] {
        (void)testutil::Eventually([&] { return latestRun(task.ID).PID > 0; },
                                   "the agent to start");
        source.Cancel(MakeSuspended(reset));
      });
    }

    auto st = run(task, {}, {}, source.Token());
    if (canceller.joinable()) canceller.join();

    EXPECT_EQ(!st.has_value(), c.wantReturnsError) << (st ? "" : st.error().message);
    domain::Run r = latestRun(task.ID);
    EXPECT_EQ(r.Status, c.wantStatus);
    EXPECT_THAT(r.Error, StartsWith(c.wantError));
    EXPECT_EQ(r.RateLimitType, c.wantType);
    EXPECT_EQ(r.RateLimitResetAt, c.wantResetAt);
    EXPECT_EQ(reread(task.ID).Status, c.wantTask);
    ASSERT_OK_AND_ASSIGN(auto comments, store_->CommentsForTask(task.ID));
    EXPECT_THAT(comments, IsEmpty()) << "no success: no agent comment";

    if (c.suspendOnStart) {
      // Suspended again, this time while the workspace is made ready: the
      // same, and still the first attempt.
      base::CancelSource early;
      // The token has ended before Run is called, so the suspension is met while the workspace is
      // prepared and no agent is started.
      early.Cancel(MakeSuspended(reset));
      ASSERT_OK(run(reread(task.ID), {}, {}, early.Token()));
      domain::Run again = latestRun(task.ID);
      EXPECT_NE(again.ID, r.ID);
      EXPECT_EQ(again.Status, "rate_limited");
      EXPECT_EQ(again.Error, "suspended until the next session at " + resetText);
      EXPECT_EQ(again.RateLimitResetAt, resetText);
      // Neither this run nor the refused one before it is counted: the number stays 1 after two
      // runs.
      EXPECT_EQ(again.Attempt, 1);
      EXPECT_EQ(reread(task.ID).Status, "queued");
      EXPECT_TRUE(logHas("[INFO] run " + std::to_string(again.ID) +
                         ": suspended before the agent started, task queued"));
    }
    // Of the cases above, this holds for the weekly refusal alone: the others are queued or have
    // no limit recorded.
    if (c.wantTask == "resumable" && !c.wantType.empty()) {
      // The resume after a refused run carries the same attempt number.
      fake_.Step(sh::Print({ev::CliInit("s1"), ev::ResultEvent("## Summary\nDone.", 0.1, 2, 50)}));
      ASSERT_OK(run(reread(task.ID), r));
      // An ordinary resume would be one higher, as with the 4 that becomes 5 in
      // AResumeCountsAttemptsFromTheResumedRunUnlessTheyWereReset.
      EXPECT_EQ(latestRun(task.ID).Attempt, r.Attempt);
      EXPECT_EQ(latestRun(task.ID).Status, "succeeded");
      waitCleanedUp(agentDir(task.ID));
    }
  }
}

// --- parking ---

TEST_F(RunTest, ParkingWaitsForTheHumanUnlessTheRequestsWereAnswered) {
  struct Case {
    std::string name;
    std::string requestStatus;  // "": the run made no request
    std::string wantTask;
    bool wantConsumed;
  };
  const std::vector<Case> cases = {
      {"no request", "", "awaiting_human", true},
      {"a pending request", "pending", "awaiting_human", true},
      {"every request answered", "answered", "resumable", false},
  };
  const std::string waiting = "## Summary\nNeed the operator.\n\nRESULT: WAITING_HUMAN";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    domain::Task task = newTask("", c.name);
    ASSERT_OK(store_->AddComment(task.ID, "Use the blue one.", "user"));
    fake_.Step(sh::Print({ev::SystemInit("s1"), ev::ResultEvent(waiting, 0.4, 3, 10)}));
    // Notifications pile up over the cases, so the check further down is for one more than before.
    const size_t notesBefore = notes_->Get().size();
    Params params;
    // The hook is called at several points of a run. This flag keeps it to one request, made at
    // the first notice that finds the run in the store.
    bool made = false;
    // The hook doubles as a way into the running run: it lets the test create a request under the
    // run's id before the run ends. The ASSERT macros leave just the lambda, so a failure here
    // doesn't stop the test at this point.
    params.OnRunMutation = [&](int64_t id) {
      auto r = store_->LatestRunForTask(id);
      if (made || c.requestStatus.empty() || !r || !*r) return;
      made = true;
      auto req = store_->CreateHumanRequest(id, (*r)->ID, "question", "Which colour?", "");
      ASSERT_OK(req);
      // A pending request is left as it was created; a status other than that is set in a second
      // step.
      if (c.requestStatus != "pending") {
        ASSERT_OK(store_->SetHumanRequestStatus(req->ID, c.requestStatus));
      }
    };

    ASSERT_OK(run(task, {}, params));

    domain::Run r = latestRun(task.ID);
    EXPECT_EQ(r.Status, "succeeded");
    EXPECT_EQ(r.PRURL, "");
    EXPECT_EQ(r.ResultText, waiting);
    domain::Task after = reread(task.ID);
    EXPECT_EQ(after.Status, c.wantTask);
    EXPECT_EQ(after.Summary, "Need the operator.");
    ASSERT_OK_AND_ASSIGN(auto comments, store_->CommentsForTask(task.ID));
    ASSERT_EQ(comments.size(), 2u);
    // When the task goes on at once, the user's comment stays unconsumed, so that the next run's
    // prompt contains it. When it parks, the comment counts as handed over.
    EXPECT_EQ(comments[0].ConsumedByRun, c.wantConsumed ? r.ID : 0);
    EXPECT_EQ(comments[1].Author, "agent");
    const std::string id = std::to_string(r.ID);
    if (c.wantTask == "awaiting_human") {
      auto notes = notes_->Get();
      // Read without waiting, so this notification must have been sent before Run returned.
      ASSERT_EQ(notes.size(), notesBefore + 1);
      EXPECT_EQ(notes.back().TaskID, task.ID);
      EXPECT_TRUE(
          logHas("[INFO] run " + id + ": agent parked waiting for human (cost=$0.40, turns=3)"));
    } else {
      // The reset is recorded as the id of this run, so the runs after it count their attempts
      // afresh.
      EXPECT_EQ(after.AttemptResetRunID, r.ID);
      EXPECT_TRUE(logHas("[INFO] run " + id + ": the human replied while the run was finishing"));
    }
    waitCleanedUp(agentDir(task.ID));
  }
}

// --- failures before the agent ---

// Earlier runs of a task as runs leave them, their attempts numbered from 1:
// "failed" (an error marked for the back-off), "stopped" (ended by the
// daemon's shutdown), "suspended" (in its session), "succeeded".
void seedRuns(store::Store& st, int64_t task, const std::string& repo,
              const std::vector<std::string>& kinds) {
  // Attempts are numbered over all the kinds, so {"stopped", "suspended", "stopped"} gives 1, 2,
  // 3, although none of them counts toward the cap.
  int64_t attempt = 0;
  for (const std::string& kind : kinds) {
    auto run = st.CreateRun(task, "", "", repo, "", ++attempt);
    ASSERT_TRUE(run) << run.error().message;
    // "failed" and "stopped" are stored with the same status, "errored". What tells them apart is
    // the back-off mark set at the end, and the tests on the cap depend on it.
    const bool failed = kind == "failed";
    const std::string status = failed                ? "errored"
                               : kind == "stopped"   ? "errored"
                               : kind == "suspended" ? "rate_limited"
                                                     : "succeeded";
    // A suspended run had got as far as a session, which sets it apart from a run that was refused
    // before it had one.
    if (kind == "suspended") {
      ASSERT_TRUE(st.SetRunSessionID(run->ID, "sess-earlier"));
    }
    ASSERT_TRUE(st.FinishRun(run->ID, status, 0, 0, "", kind == "succeeded" ? "" : kind, ""));
    if (failed) {
      ASSERT_TRUE(st.SetRunErrorBackoff(run->ID));
    }
  }
}

// The workspace can't be made, so no agent starts. A run is still recorded for the failure, its
// attempt number goes up, and the task is queued again or, at the cap, failed.
TEST_F(RunTest, PreflightFailuresCountAttemptsUpToTheCap) {
  struct Case {
    std::string name;
    // 0 means no cap.
    int64_t maxAttempts;
    std::vector<std::string> prior;  // seedRuns
    int64_t wantAttempt;
    std::string wantTask;
    std::string wantLog;
    bool stopped = false;  // the daemon stops as the workspace is made ready
  };
  // The attempt number and the count for the cap are two things. With a cap of 2, one earlier
  // failure makes this the second and the task fails. Three earlier stops or suspensions make it
  // attempt 4, but only its first failure, so the task is queued.
  const std::vector<Case> cases = {
      {"first attempt below the cap",
       3,
       {},
       1,
       "queued",
       "[WARN] run {}: pre-flight error for task {} (attempt 1): "},
      {"at the cap",
       2,
       {"failed"},
       2,
       "failed",
       "[ERROR] run {}: pre-flight error for task {} (attempt 2/2), marking failed: "},
      {"no cap",
       0,
       {"failed", "failed"},
       3,
       "queued",
       "[WARN] run {}: pre-flight error for task {} (attempt 3): "},
      // Only failed runs count toward the cap; the attempts stay numbered.
      {"the daemon's stops cost no attempt",
       2,
       {"stopped", "suspended", "stopped"},
       4,
       "queued",
       "[WARN] run {}: pre-flight error for task {} (attempt 4): "},
      // A stop someone asked for is no error.
      {"stopped",
       3,
       {},
       1,
       "queued",
       "[INFO] run {}: pre-flight of task {} stopped (attempt 1): ",
       true},
  };
  // A folder that exists but isn't a git repository: the path itself is fine, and making a
  // worktree from it is what fails.
  const std::string notRepo = (world_.Root() / "not-a-repo").string();
  fs::create_directories(notRepo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.MaxAttempts = c.maxAttempts;
    domain::Task task = newTask(notRepo, c.name);
    seedRuns(*store_, task.ID, notRepo, c.prior);
    int notices = 0;
    Params params;
    params.WindowID = "2026-03-04T15:00:00Z";
    params.OnRunMutation = [&](int64_t) { ++notices; };

    base::CancelSource stop;
    // The cancel comes before the run, so the stop is met during the preparation. The error then
    // has the kind Cancelled, and the log line is informational, not a warning.
    if (c.stopped) stop.Cancel(base::MakeError("cancelled", base::ErrorKind::Cancelled));
    auto st = run(task, {}, params, stop.Token());

    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Is(base::ErrorKind::Cancelled), c.stopped) << st.error().message;
    domain::Run r = latestRun(task.ID);
    EXPECT_EQ(r.Status, "errored");
    EXPECT_EQ(r.Error, st.error().message);
    EXPECT_EQ(r.Attempt, c.wantAttempt);
    EXPECT_EQ(r.RepoPath, notRepo);
    // The window's id is stored even on a run that fails this early.
    EXPECT_EQ(r.WindowID, "2026-03-04T15:00:00Z");
    EXPECT_EQ(reread(task.ID).Status, c.wantTask);
    // One notice, for the finished row: a run that fails here doesn't pass through "starting" and
    // "running" first.
    EXPECT_EQ(notices, 1);
    EXPECT_FALSE(fs::exists(internal::runLogPath(cfg_, r.ID))) << "a pre-flight failure has no log";
    std::string want = c.wantLog;
    want.replace(want.find("{}"), 2, std::to_string(r.ID));
    // The first placeholder was already replaced with the run's id, so this search finds the
    // second, which takes the task's. Swapping the two lines would swap the ids.
    want.replace(want.find("{}"), 2, std::to_string(task.ID));
    EXPECT_TRUE(logHas(want + st.error().message)) << want;
  }
  EXPECT_EQ(fake_.Calls(), 0);
}

// An agent CLI that fails before it names a session (a crash at start, a
// half-finished update) never got going: its task goes back to the queue,
// each such run one attempt more, until the cap fails it.
TEST_F(RunTest, AFailureBeforeTheSessionRequeuesTheTaskUntilTheCap) {
  struct Case {
    std::string name;
    std::string step;
    int64_t maxAttempts;
    std::vector<std::string> prior;  // seedRuns
    int64_t wantAttempt;
    std::string wantTask;
  };
  // Writes to standard error and exits with 1 without printing a session, so there is nothing a
  // later run could resume.
  const std::string crash = "echo 'TypeError: undefined is not a function' >&2\nexit 1\n";
  const std::string hang = "sleep 30\n";
  // A success ends the count: after {"failed", "failed", "succeeded"} the next run is attempt 1.
  // With a cap of 2, {"failed", "stopped"} gives attempt 3 and, together with the new crash, two
  // failures, so the task fails.
  const std::vector<Case> cases = {
      {"first crash", crash, 3, {}, 1, "queued"},
      {"second crash counts on", crash, 3, {"failed"}, 2, "queued"},
      {"the crash at the cap", crash, 3, {"failed", "failed"}, 3, "failed"},
      {"no cap", crash, 0, {"failed", "failed", "failed"}, 4, "queued"},
      {"after a success it starts afresh",
       crash,
       3,
       {"failed", "failed", "succeeded"},
       1,
       "queued"},
      // Restarts and suspensions cost no attempt, the runs keep their numbers.
      {"the daemon's stops cost no attempt",
       crash,
       2,
       {"stopped", "suspended", "stopped"},
       4,
       "queued"},
      {"but failures around them do", crash, 2, {"failed", "stopped"}, 3, "failed"},
      // Long enough for a loaded machine to start the agent.
      {"a hang until the time-out", hang, 3, {}, 1, "queued"},
  };
  cfg_.MaxAutoContinue = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.MaxAttempts = c.maxAttempts;
    domain::Task task = newTask("", c.name);
    seedRuns(*store_, task.ID, "", c.prior);
    fake_.Step(c.step);
    Params params;
    // The script that hangs gets a limit of 3 seconds and would sleep for 30. The crashing one
    // ends by itself and passes 0.
    params.Timeout = c.step == hang ? 3s : 0s;

    auto st = run(task, {}, params);

    ASSERT_FALSE(st);
    domain::Run r = latestRun(task.ID);
    EXPECT_EQ(r.SessionID, "");
    EXPECT_EQ(r.Attempt, c.wantAttempt);
    EXPECT_EQ(reread(task.ID).Status, c.wantTask);
    // The mark is set whether the task is queued or failed. It is the same mark seedRuns sets for
    // "failed", so these runs count toward the cap of the next one.
    EXPECT_EQ(storetest::Scalar(raw_, "SELECT error_backoff FROM runs WHERE id = ?", r.ID), "1");
  }
}

TEST_F(RunTest, TokenFailureErrorsTheRunAndRequeuesTheTask) {
  // A keychain tool that knows no item and an account folder without
  // credentials: no token anywhere.
  testutil::TempDir bin("runner-bin");
  // The link bears the name the runner looks up on PATH, so the fake answers in place of the
  // system's keychain tool.
  fs::create_symlink(QUORLANE_FAKE_SECURITY, bin.path() / "security");
  testutil::FakeSecurity security(world_.Root() / "keychains");
  testutil::ScopedEnv securityDir("FAKE_SECURITY_DIR", security.Root().string());
  testutil::ScopedPath securityPath(bin.path().string());
  // The account folder exists and is empty, which rules out credentials from a file as well.
  cfg_.ClaudeConfigDir = (world_.Root() / "account-two").string();
  fs::create_directories(cfg_.ClaudeConfigDir);

  struct Case {
    std::string name;
    // "-" and the empty string differ: the first launches a new run, the second resumes a run that
    // had no session.
    std::string priorSession;  // "-": no resume
    std::string wantTask;
  };
  for (const Case& c : std::vector<Case>{{"new run", "-", "queued"},
                                         {"resume without a session", "", "queued"},
                                         {"resume with a session", "sess-9", "resumable"}}) {
    SCOPED_TRACE(c.name);
    domain::Task task = newTask("", c.name);
    std::optional<domain::Run> resume;
    if (c.priorSession != "-") {
      ASSERT_OK_AND_ASSIGN(auto prior,
                           store_->CreateRun(task.ID, agentDir(task.ID), "", "", "", 1));
      ASSERT_OK(store_->SetRunSessionID(prior.ID, c.priorSession));
      // Read again after the session was stored, since the row CreateRun returned doesn't have it.
      ASSERT_OK_AND_ASSIGN(resume, store_->GetRun(prior.ID));
    }

    auto st = run(task, resume);

    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message, StartsWith("token resolution: resolve token bundle: "));
    EXPECT_EQ(st.error().kind, base::ErrorKind::Unauthenticated) << "the launches wait for a login";
    domain::Run r = latestRun(task.ID);
    EXPECT_EQ(r.Status, "errored");
    // The prefix "token resolution: " is added to the returned error alone; the run stores the
    // text after it, from "resolve token bundle: " on.
    EXPECT_EQ(r.Error, st.error().message.substr(std::string("token resolution: ").size()));
    EXPECT_EQ(r.NumTurns, 0);
    // No agent ran: the only session is the one a resume carried over.
    EXPECT_EQ(r.SessionID, c.priorSession == "-" ? "" : c.priorSession);
    // Just as after other failures, a session to go back to makes the task resumable, and without
    // one it is queued.
    EXPECT_EQ(reread(task.ID).Status, c.wantTask);
    EXPECT_EQ(testutil::TryReadFile(internal::runLogPath(cfg_, r.ID)), "");
    EXPECT_TRUE(fs::is_directory(agentDir(task.ID))) << "the workspace stays";
    EXPECT_TRUE(logHas("[ERROR] run " + std::to_string(r.ID) + ": token resolution failed: "));
  }
  EXPECT_EQ(fake_.Calls(), 0);
}

// --- continuation and restart through the real driver ---

TEST_F(RunTest, RunLogHoldsEveryInvocationInOrder) {
  domain::Task task = newTask("");
  const std::vector<std::string> first = {ev::SystemInit("s1"), "first plain line",
                                          ev::UserDenial("t1", kRefusal)};
  // This invocation prints no session, and its denial comes as another kind of event, with the
  // message "Denied (Bash: rule)".
  const std::vector<std::string> second = {ev::AssistantText("second"),
                                           ev::PermissionDenied("Denied", "t2")};
  const std::vector<std::string> third = {ev::AssistantText("third"),
                                          ev::ResultEvent("all done", 0.25, 2, 10)};
  fake_.StepOnCall(1, sh::Print(first));
  fake_.StepOnCall(2, sh::Print(second));
  fake_.StepOnCall(3, sh::Print(third));
  std::vector<std::string> statuses;

  ASSERT_OK(run(task, {}, recordingStatuses(statuses)));

  ASSERT_EQ(fake_.Calls(), 3);
  // The third call resumes s1 too, although the second didn't repeat the id: the session is kept
  // across invocations.
  for (int n : {2, 3}) {
    testutil::FakeClaudeCall call = fake_.Call(n);
    EXPECT_EQ(flagValue(call.args, "--resume"), "s1");
    EXPECT_THAT(promptOf(call), StartsWith("# Continue — Your Last Tool Call Was Auto-Denied"));
  }
  // The expected file is the three outputs one after the other, so a continuation that truncated
  // the log would be noticed.
  std::vector<std::string> all = first;
  all.insert(all.end(), second.begin(), second.end());
  all.insert(all.end(), third.begin(), third.end());
  domain::Run r = latestRun(task.ID);
  const fs::path runLog = internal::runLogPath(cfg_, r.ID);
  EXPECT_EQ(testutil::ReadLines(runLog), all);
  EXPECT_EQ(modeOf(runLog), fs::perms(0600));
  EXPECT_EQ(r.Status, "succeeded");
  EXPECT_EQ(r.SessionID, "s1");
  EXPECT_DOUBLE_EQ(r.CostUSD, 0.25);
  // There is one "resuming" for each continuation and no return to "running" after it.
  EXPECT_THAT(statuses, ElementsAre("starting", "running", "resuming", "resuming", "succeeded"));
  const std::string id = std::to_string(r.ID);
  EXPECT_THAT(Log(), Contains("[WARN] run " + id +
                              ": auto-continuing session after denied tool call (1/3): " +
                              std::string(kRefusal)));
  EXPECT_THAT(Log(), Contains("[WARN] run " + id +
                              ": auto-continuing session after denied tool call (2/3): Denied "
                              "(Bash: rule)"));
  EXPECT_THAT(Log(),
              Contains("[INFO] run " + id + ": issued 2 auto-continue(s) after denied tool calls"));
  waitCleanedUp(agentDir(task.ID));
}

TEST_F(RunTest, AMissingSessionRestartsFreshOnlyOnce) {
  // A result whose error says that the session is unknown. The runner takes it as a sign to start
  // over without the session, not as a failure of the task.
  const std::string gone =
      ev::ResultEvent("", 0, 0, 0, {"No conversation found with session ID: x"});
  struct Case {
    std::string name;
    std::vector<std::string> steps;
    int wantCalls;
    std::string wantStatus;
    std::string wantSession;
    // Notices are sent even when the status stays the same, hence the two "running" in a row: one
    // for the resumed call and one for the fresh start.
    std::vector<std::string> wantStatuses;  // the run's status at each notice
  };
  const std::vector<Case> cases = {
      {"the fresh start succeeds",
       {sh::Print({gone}) + "exit 1\n",
        sh::Print({ev::SystemInit("fresh-1"), ev::ResultEvent("done", 0.5, 3, 10)})},
       2,
       "succeeded",
       "fresh-1",
       {"resuming", "running", "running", "succeeded"}},
      // The fresh start's continuation resumes a session that is gone too:
      // no second restart.
      {"the restart's continuation loses its session as well",
       {sh::Print({gone}) + "exit 1\n",
        sh::Print({ev::SystemInit("fresh-2"), ev::UserDenial("t1", kRefusal)}),
        sh::Print({gone}) + "exit 1\n"},
       3,
       "errored",
       "fresh-2",
       {"resuming", "running", "running", "resuming", "errored"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fake of its own for each case makes the call numbers start at 1 again. Its folder goes
    // onto PATH after the fixture's, and the guard is destroyed before the fake.
    testutil::FakeClaude fake;
    testutil::ScopedPath path(fake.Dir().string());
    // Calls are numbered from 1 and the steps from 0.
    for (size_t i = 0; i < c.steps.size(); ++i) fake.StepOnCall(int(i) + 1, c.steps[i]);
    domain::Task task = newTask("", c.name);
    ASSERT_OK_AND_ASSIGN(auto prior, store_->CreateRun(task.ID, agentDir(task.ID), "", "", "", 1));
    ASSERT_OK(store_->SetRunSessionID(prior.ID, "old-session"));
    ASSERT_OK_AND_ASSIGN(domain::Run resume, store_->GetRun(prior.ID));
    std::vector<std::string> statuses;

    auto st = run(task, resume, recordingStatuses(statuses));

    EXPECT_EQ(fake.Calls(), c.wantCalls);
    EXPECT_EQ(flagValue(fake.Call(1).args, "--resume"), "old-session");
    // The restart drops the session id altogether; passing the old one again would fail in the
    // same way.
    EXPECT_EQ(flagValue(fake.Call(2).args, "--resume"), std::nullopt);
    domain::Run r = latestRun(task.ID);
    EXPECT_EQ(r.Status, c.wantStatus);
    // The new id replaces the one that was carried over from the resumed run, so a later resume
    // asks for a session that exists.
    EXPECT_EQ(r.SessionID, c.wantSession);
    EXPECT_THAT(statuses, ElementsAreArray(c.wantStatuses));
    EXPECT_TRUE(logHas("[WARN] run " + std::to_string(r.ID) +
                       ": no transcript for session old-session (config dir changed?); "
                       "restarting fresh"));
    if (c.wantStatus == "errored") {
      ASSERT_FALSE(st);
      // The message names fresh-2, the session of the restart, which shows that the second loss
      // was reported and not answered with another restart.
      EXPECT_EQ(st.error().message, "claude has no conversation for session id fresh-2");
      // The fresh session still counts for the task.
      EXPECT_EQ(reread(task.ID).Status, "resumable");
    } else {
      EXPECT_OK(st);
    }
    waitCleanedUp(agentDir(task.ID));
  }
}

// --- the workspace lock ---

TEST_F(RunTest, AFollowUpWaitsForThePreviousCheckpoint) {
  const std::string repo = world_.Clone("widget");
  // A slow push keeps the first run's background checkpoint busy.
  const fs::path hooks = world_.Root() / "hooks";
  // Git runs a hook only if it is executable, hence the mode. The sleep stretches the push to at
  // least a second, during which the lock is held.
  testutil::WriteFile(hooks / "pre-push", "#!/bin/sh\nsleep 1\n", fs::perms(0755));
  world_.Git(repo, {"config", "core.hooksPath", hooks.string()});
  domain::Task task = newTask(repo);
  // notes.txt is left uncommitted, so the clean-up has something to commit as a checkpoint.
  fake_.StepOnCall(
      1, "echo draft > notes.txt\n" +
             sh::Print({ev::SystemInit("s1"), ev::ResultEvent(std::string(kPR), 0, 1, 10)}));
  // The second agent records the last commit's subject and the notes as it finds them at its
  // start.
  fake_.StepOnCall(
      2, "git log -1 --format=%s > \"$FAKE_CALL/subject\"\ncat notes.txt > \"$FAKE_CALL/notes\"\n" +
             sh::Print({ev::SystemInit("s2"), ev::ResultEvent(std::string(kPR), 0, 1, 10)}));
  ASSERT_OK(run(task));
  const domain::Run first = latestRun(task.ID);
  const std::string ws = worktree(task.ID);
  // Without this wait the second run could take the lock before the clean-up does, and the test
  // would not exercise the waiting.
  ASSERT_TRUE(testutil::Eventually([&] { return lockHeld(ws); }, "the checkpoint to take the lock"))
      << "the checkpoint never took the lock";
  ASSERT_OK(store_->AddComment(task.ID, "Also update the docs.", "user"));

  ASSERT_OK(run(reread(task.ID)));

  ASSERT_EQ(fake_.Calls(), 2);
  // The subject names the first run's id: the checkpoint was the newest commit when the second
  // agent looked.
  EXPECT_EQ(testutil::ReadFile(fake_.Dir() / "call-2" / "subject"),
            "wip: quorlane checkpoint (run " + std::to_string(first.ID) + ")\n");
  EXPECT_EQ(testutil::ReadFile(fake_.Dir() / "call-2" / "notes"), "draft\n");
  domain::Run second = latestRun(task.ID);
  EXPECT_EQ(second.Branch, first.Branch);
  EXPECT_TRUE(logHas("[INFO] run " + std::to_string(second.ID) + ": follow-up on task "));
  EXPECT_FALSE(logHas("keeping worktree"));
  waitCleanedUp(ws);
}

// A task run again once its branch is on origin (the user's redo, or an
// earlier run whose push was refused) goes on from origin's branch, so each
// run's work reaches origin and the pull request, the failed run's too, and
// the task can always run again.
TEST_F(RunTest, EveryRunOfATaskWhoseBranchIsOnOriginReachesOrigin) {
  struct Case {
    std::string name;
    bool divergedLocally;  // an earlier push was refused: the local branch went its own way
  };
  for (const Case& c : std::vector<Case>{{"redo of a pushed task", false},
                                         {"local branch diverged from origin's", true}}) {
    SCOPED_TRACE(c.name);
    const std::string repo = world_.Clone("widget-" + std::to_string(c.divergedLocally));
    domain::Task task = newTask(repo, "Redo " + c.name);
    const std::string branch = "quorlane/" + std::to_string(task.ID) + "-" + git::Slug(task.Title);
    const std::string mainBefore = world_.Head(world_.Origin(), "main");
    std::string localOnly;
    if (c.divergedLocally) {
      // A second clone pushes one commit to the branch, and the first clone makes another from
      // origin/main. Neither contains the other, so pushing the local branch can't be a
      // fast-forward.
      const std::string other = world_.Clone("other-" + std::to_string(task.ID));
      world_.Git(other, {"checkout", "-q", "-b", branch});
      world_.Commit(other, "pushed.txt", "pushed\n", "pushed earlier");
      world_.Git(other, {"push", "-q", "origin", branch});
      world_.Git(repo, {"checkout", "-q", "-b", branch, "origin/main"});
      world_.Commit(repo, "refused.txt", "refused\n", "refused earlier");
      // The branch must not stay checked out here, as git would then refuse it to the run's
      // worktree.
      world_.Git(repo, {"checkout", "-q", "main"});
      // Remembered by its commit id, because by the end of the test the local branch of this name
      // has moved on.
      localOnly = world_.Head(repo, branch);
    }
    // Runs in a row: the second fails after its commit, the user cancels
    // the third.
    for (int n = 1; n <= 4; ++n) {
      SCOPED_TRACE("run " + std::to_string(n));
      const std::string file = "run-" + std::to_string(n) + ".txt";
      const std::string session = sh::Print({ev::SystemInit("s" + std::to_string(n))});
      // The second run prints no session. That keeps the third one's watcher from firing too
      // early: it looks at the newest run, which is the second until the third has its row.
      const std::string end =
          n == 2   ? "exit 3\n"
          : n == 3 ? session + "sleep 30\n"
                   : session + sh::Print({ev::ResultEvent(std::string(kPR), 0, 1, 10)});
      // The listing is taken before the commit, so it shows what the run started from, and the
      // commit is made before the script's ending, so that a failure or a cancel finds it done.
      fake_.Step("ls > \"$FAKE_CALL/seen\"\necho " + std::to_string(n) + " > " + file +
                 " && git add " + file + " && git commit -qm '" + file + "'\n" + end);
      // The runs leave the task in different statuses, paused after a cancel for one. It is put
      // back in the queue by hand, as a redo would.
      ASSERT_OK(store_->SetTaskStatus(task.ID, "queued"));
      base::CancelSource source;
      std::thread canceller;
      if (n == 3)
        canceller = onAgentSession(task.ID, [&] { source.Cancel(MakeCancelledByUser()); });
      const base::Status st = run(reread(task.ID), {}, {}, source.Token());
      if (canceller.joinable()) canceller.join();
      // The first and fourth runs succeed; the second exits with 3 and the third is cancelled.
      EXPECT_EQ(st.has_value(), n == 1 || n == 4);
      const int call = fake_.Calls();
      const std::vector<std::string> seen =
          testutil::ReadLines(fake_.Dir() / ("call-" + std::to_string(call)) / "seen");
      // By the fourth run the files of runs 1 to 3 must be there, including those of the failed
      // and the cancelled run.
      for (int before = 1; before < n; ++before)
        EXPECT_THAT(seen, Contains("run-" + std::to_string(before) + ".txt"));
      if (c.divergedLocally) {
        // Present from the first run on, since the branch continues from origin's version and not
        // from the local one.
        EXPECT_THAT(seen, Contains("pushed.txt"));
      }
      waitCleanedUp(worktree(task.ID));
      EXPECT_EQ(latestRun(task.ID).Branch, branch);
      // Checked after the clean-up, which is what pushes the commit of a run that ended badly.
      EXPECT_EQ(world_.Git(world_.Origin(), {"show", branch + ":" + file}), std::to_string(n));
    }
    EXPECT_EQ(world_.Head(world_.Origin(), "main"), mainBefore) << "origin's main is untouched";
    EXPECT_FALSE(logHas("could not be pushed"));
    if (c.divergedLocally) {
      // The refused commit went to origin on a branch of ours, and the line
      // names it.
      const std::string kept = world_.Git(
          world_.Origin(),
          {"for-each-ref", "--format=%(refname:short)", "--contains", localOnly, "refs/heads/"});
      ASSERT_THAT(kept, StartsWith("quorlane/" + std::to_string(task.ID) + "-kept-"));
      EXPECT_TRUE(logHas(
          "[WARN] task " + std::to_string(task.ID) + ": branch " + branch +
          " has commits origin lacks, and its push failed (exit status 1: ! "
          "[rejected] " +
          branch + " -> " + branch + " (non-fast-forward); error: failed to push some refs to '" +
          world_.Origin() + "'): pushed them to origin as branch " + kept + " instead"));
    }
  }
}

// Where origin has the task's branch but it cannot be had here (this clone
// fetches only main), the run takes a new name of ours rather than a branch
// that would diverge from origin's.
TEST_F(RunTest, WhereOriginsBranchCannotBeHadTheRunTakesANewNameOfOurs) {
  const std::string repo = world_.Clone("widget");
  domain::Task task = newTask(repo);
  const std::string branch = "quorlane/" + std::to_string(task.ID) + "-fix-the-widget";
  const std::string other = world_.Clone("other");
  world_.Git(other, {"push", "-q", "origin", "main:" + branch});
  world_.Git(other, {"push", "-q", "origin", "main:" + branch + "-2"});
  // Narrows what the clone fetches to main, so there is no tracking branch here to continue from.
  world_.Git(repo, {"config", "remote.origin.fetch", "+refs/heads/main:refs/remotes/origin/main"});
  const std::string before = world_.Head(world_.Origin(), branch);
  fake_.Step("echo mine > mine.txt && git add mine.txt && git commit -qm mine\n" +
             sh::Print({ev::SystemInit("s1"), ev::ResultEvent(std::string(kPR), 0, 1, 10)}));

  ASSERT_OK(run(task));
  waitCleanedUp(worktree(task.ID));

  const std::string fresh = branch + "-3";
  // The new name has to be stored on the run too, since a later follow-up or resume takes the
  // branch from there.
  EXPECT_EQ(latestRun(task.ID).Branch, fresh);
  EXPECT_EQ(world_.Git(world_.Origin(), {"show", fresh + ":mine.txt"}), "mine");
  EXPECT_EQ(world_.Head(world_.Origin(), branch), before) << "origin's branch is untouched";
  EXPECT_TRUE(logHas("[INFO] run " + std::to_string(latestRun(task.ID).ID) + ": starting task " +
                     std::to_string(task.ID) + " in " + worktree(task.ID) + " (branch " + fresh +
                     ")"));
}

// A workspace kept at a shutdown is handed to the run that resumes it as it
// is; a commit only its detached HEAD holds gets a branch of ours first, so
// the resumed agent moving HEAD away loses nothing.
TEST_F(RunTest, AResumeKeepsTheCommitOfTheDetachedHeadItIsHanded) {
  for (const bool agentMode : {false, true}) {
    SCOPED_TRACE(agentMode ? "agent work folder" : "worktree");
    const std::string repo = world_.Clone(agentMode ? "agent-clone" : "widget");
    domain::Task task = newTask(agentMode ? "" : repo);
    const std::string ws = agentMode ? agentDir(task.ID) : worktree(task.ID);
    // In agent mode the worktree is a folder inside the work folder; otherwise the workspace is
    // the worktree itself.
    const std::string wt = agentMode ? ws + "/widget" : ws;
    const int first = fake_.Calls() + 1;
    // The agent commits on a detached HEAD; the daemon shuts down.
    fake_.StepOnCall(first, (agentMode ? "git -C '" + repo + "' worktree add -q --detach '" + wt +
                                             "' origin/main\n"
                                       : std::string("git checkout -q --detach\n")) +
                                "cd '" + wt + "' && echo " + std::to_string(task.ID) +
                                " > detached.txt && git add detached.txt && git commit -qm "
                                "detached\n" +
                                sh::Print({ev::SystemInit("sess-R")}) + "sleep 30\n");
    // The resumed agent moves HEAD away, as a checkout of another commit does.
    fake_.StepOnCall(first + 1, "cd '" + wt + "' && git checkout -q --detach origin/main\n" +
                                    sh::Print({ev::ResultEvent(std::string(kPR), 0, 1, 10)}));
    base::CancelSource shutdown;
    std::thread stopper = onAgentSession(task.ID, [&] {
      // A plain Cancelled error stands for the daemon's shutdown. MakeCancelledByUser is a
      // different reason with a different ending: it pauses the task and settles the workspace.
      shutdown.Cancel(base::MakeError("cancelled", base::ErrorKind::Cancelled));
    });
    EXPECT_FALSE(run(task, {}, {}, shutdown.Token()).has_value());
    stopper.join();
    const domain::Run prior = latestRun(task.ID);
    ASSERT_TRUE(fs::exists(wt)) << "kept: no git could run";
    // Taken before the resume, because the second agent moves HEAD and the commit could then no
    // longer be read from the worktree.
    const std::string detached = world_.Head(wt);

    ASSERT_OK(run(reread(task.ID), prior));
    waitCleanedUp(ws);

    const std::string kept = world_.Git(
        world_.Origin(),
        {"for-each-ref", "--format=%(refname:short)", "--contains", detached, "refs/heads/"});
    ASSERT_THAT(kept, StartsWith("quorlane/" + std::to_string(task.ID) + "-kept-"));
    // The saved branch points at the commit itself; containing it would also be true of a branch
    // with later commits.
    EXPECT_EQ(world_.Head(world_.Origin(), kept), detached);
    EXPECT_TRUE(logHas("[WARN] task " + std::to_string(task.ID) + ": worktree " + wt +
                       ", handed on as an earlier run left it, was on a detached HEAD no branch "
                       "holds: saved it as branch " +
                       kept + ", pushed to origin"));
  }
}

// In agent mode the agent commits on a branch of ours in a worktree of a
// clone inside its work folder and does not push: the success's clean-up
// pushes it before the folder goes, or says where it stays.
TEST_F(RunTest, AnAgentsUnpushedBranchOfOursReachesOriginOrIsNamed) {
  struct Case {
    bool originRefuses;
    bool leavesIt;  // the agent moves its worktree off the branch afterwards
  };
  for (const Case& c :
       std::vector<Case>{{false, false}, {true, false}, {false, true}, {true, true}}) {
    const bool originRefuses = c.originRefuses;
    SCOPED_TRACE(std::string(originRefuses ? "origin refuses" : "origin takes it") +
                 (c.leavesIt ? ", branch left" : ", branch checked out"));
    const std::string repo =
        world_.Clone("lib-" + std::to_string(originRefuses) + std::to_string(c.leavesIt));
    // Changes the push address alone. Fetching still works, so the agent can branch off
    // origin/main, and the failure comes just where the clean-up pushes.
    if (originRefuses)
      world_.Git(repo, {"remote", "set-url", "--push", "origin",
                        (world_.Root() / "unreachable.git").string()});
    domain::Task task = newTask("");
    const std::string branch = "quorlane/" + std::to_string(task.ID) + "-lib";
    // The worktree is inside the work folder, which is the agent's working directory; that is why
    // the script can say "cd lib" and "cd ..".
    const std::string wt = agentDir(task.ID) + "/lib";
    fake_.Step("git -C '" + repo + "' worktree add -q -b " + branch + " '" + wt +
               "' origin/main\ncd lib && echo " + std::to_string(task.ID) +
               " > lib.txt && git add lib.txt && git commit -qm 'lib work'\n" +
               (c.leavesIt ? "git checkout -q --detach origin/main\n" : "") + "cd ..\n" +
               sh::Print({ev::ResultEvent("Done.", 0, 1, 10)}));

    ASSERT_OK(run(task));
    waitCleanedUp(agentDir(task.ID));

    const std::string id = std::to_string(latestRun(task.ID).ID);
    if (originRefuses) {
      // The commit survives the folder's removal because a worktree shares the objects and
      // branches of the clone it belongs to. The warning therefore names that clone as the place
      // to look.
      EXPECT_EQ(world_.Git(repo, {"show", branch + ":lib.txt"}), std::to_string(task.ID));
      EXPECT_TRUE(logHas("[WARN] run " + id + ": task " + std::to_string(task.ID) +
                         ": could not push branch " + branch +
                         " to origin (exit status 128: fatal: '" +
                         (world_.Root() / "unreachable.git").string() +
                         "' does not appear to be a git repository): its 1 commit origin lacks "
                         "are in the local repository " +
                         physical(repo) + " only"));
    } else {
      EXPECT_EQ(world_.Git(world_.Origin(), {"show", branch + ":lib.txt"}),
                std::to_string(task.ID));
    }
  }
}

// A run whose clean-up could not run to its end (the daemon's shutdown ends
// its git, a kill ends everything) told nothing of the stash its agent left;
// the next one to hold the workspace tells it.
TEST_F(RunTest, AStashACutShortCleanUpNeverToldIsToldByTheNextRun) {
  const std::string repo = world_.Clone("widget");
  domain::Task task = newTask(repo);
  // The -u makes git stash take wip.txt, which isn't tracked.
  fake_.StepOnCall(1, "echo wip > wip.txt && git stash push -q -u -m 'agent wip'\n" +
                          sh::Print({ev::SystemInit("s1")}) + "sleep 30\n");
  fake_.StepOnCall(2, sh::Print({ev::ResultEvent(std::string(kPR), 0, 1, 10)}));
  base::CancelSource shutdown;
  std::thread stopper = onAgentSession(
      task.ID, [&] { shutdown.Cancel(base::MakeError("cancelled", base::ErrorKind::Cancelled)); });
  EXPECT_FALSE(run(task, {}, {}, shutdown.Token()).has_value());
  stopper.join();
  const domain::Run first = latestRun(task.ID);
  ASSERT_EQ(reread(task.ID).Status, "resumable");
  ASSERT_TRUE(fs::exists(worktree(task.ID))) << "kept: no git could run";
  // The line bears the first run's id and branch, although it is the second run that writes it.
  const std::string line = "[WARN] run " + std::to_string(first.ID) + ": task " +
                           std::to_string(task.ID) + ": the agent left a stash entry in " + repo +
                           ": stash@{0} (On " + first.Branch + ": agent wip)";
  // Without this check the line could come from the first run, and the test would prove nothing
  // about the second.
  ASSERT_FALSE(logHas(line));

  ASSERT_OK(run(reread(task.ID), first));
  waitCleanedUp(worktree(task.ID));

  EXPECT_THAT(Log(), Contains(line));
  // Git keeps the untracked files of a stash in its third parent. Reading wip.txt from there shows
  // that the entry was reported and left in place.
  EXPECT_EQ(world_.Git(repo, {"show", "stash@{0}^3:wip.txt"}), "wip");
}

// The place where the run wants its worktree is occupied by an older one with unsaved work. The
// run has to move that folder aside with its contents, say where it went, and still succeed.
TEST_F(RunTest, WorkMovedAsideToMakeTheWorktreeIsReportedThen) {
  const std::string repo = world_.Clone("widget");
  domain::Task task = newTask(repo);
  // An earlier attempt's worktree on a detached HEAD with changes.
  const std::string ws = worktree(task.ID);
  world_.Git(repo, {"worktree", "add", "--quiet", "--detach", ws, "origin/main"});
  testutil::WriteFile(fs::path(ws) / "notes.txt", "unsaved\n");
  fake_.Step(sh::Print({ev::SystemInit("s1"), ev::ResultEvent(std::string(kPR), 0, 1, 10)}));

  ASSERT_OK(run(task));

  std::string kept;
  // The search includes the dot after the id, so for task 1 it doesn't match a folder kept for
  // task 10.
  for (const auto& e : fs::directory_iterator(cfg_.WorktreeRoot))
    if (e.path().filename().string().starts_with("task-" + std::to_string(task.ID) + ".kept-"))
      kept = e.path().string();
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(testutil::ReadFile(fs::path(kept) / "notes.txt"), "unsaved\n");
  EXPECT_TRUE(logHas("[WARN] task " + std::to_string(task.ID) + ": moved " + ws +
                     " with its work to " + kept));
  // Waits for the new worktree. The folder that was moved aside is not part of the run's clean-up.
  waitCleanedUp(ws);
}

// A second clean-up is started while the agent is working. It has to see the lock, leave the
// folder alone and return at once, and the run must end as if nothing had happened.
TEST_F(RunTest, NoOtherCleanUpTouchesTheWorkspaceWhileTheRunHasIt) {
  const std::string repo = world_.Clone("widget");
  const WorkspaceRoots roots = WorkspaceRoots::Of(cfg_);
  // The agent writes a file, then works until the test lets it finish.
  const fs::path go = world_.Root() / "go";
  fake_.Step(sh::Print({ev::SystemInit("s1")}) + "echo draft > notes.txt\nwhile [ ! -e '" +
             go.string() + "' ]; do sleep 0.02; done\n" +
             sh::Print({ev::ResultEvent(std::string(kPR), 0, 1, 10)}));
  for (const bool agentMode : {false, true}) {
    SCOPED_TRACE(agentMode ? "agent work folder" : "worktree");
    // The file from the round before would let the second agent finish at once.
    fs::remove(go);
    domain::Task task = newTask(agentMode ? "" : repo);
    const std::string ws =
        agentMode ? cfg_.AgentWorkRoot() + "/task-" + std::to_string(task.ID) : worktree(task.ID);
    // Written by the other thread and read after its join, so it needs no lock.
    bool heldDuringRun = false;
    // Another daemon's recover, or a task clean-up of this one, meanwhile.
    std::thread other = onAgentSession(task.ID, [&] {
      (void)testutil::Eventually([&] { return fs::exists(fs::path(ws) / "notes.txt"); },
                                 "the agent's notes");
      heldDuringRun = lockHeld(ws);
      // This call must not wait for the lock: the run holds it until the agent ends, the agent
      // waits for the file written on the next line, and neither would ever come. The 99 is just a
      // run id to recognise its log line by.
      CheckpointAndRemove({}, ws, agentMode ? "" : repo, 99, "", roots, logger_);
      testutil::WriteFile(go, "");
    });
    ASSERT_OK(run(task));
    other.join();

    EXPECT_TRUE(heldDuringRun);
    EXPECT_TRUE(logHas("[INFO] run 99: leaving " +
                       std::string(agentMode ? "agent workdir " : "worktree ") + ws +
                       " alone, it is in use"));
    if (!agentMode) {
      waitCleanedUp(ws);
      // The run's own clean-up saved the file; the other one never ran.
      EXPECT_EQ(world_.Git(world_.Origin(), {"show", latestRun(task.ID).Branch + ":notes.txt"}),
                "draft");
    }
  }
}

// --- invokeWithAutoContinue through its seam ---

claude::Outcome denied(std::string session, std::string message, double cost = 0, int64_t turns = 0,
                       std::string model = "") {
  claude::Result r;
  r.SessionID = std::move(session);
  r.CostUSD = cost;
  r.NumTurns = turns;
  r.Model = std::move(model);
  return {r, std::unexpected(claude::MakeToolDenied(std::move(message), 1))};
}

// Answers each invocation with the next outcome and keeps what it was given.
struct Scripted {
  std::vector<claude::Outcome> outcomes;
  std::vector<claude::Options> seen;
  std::function<void()> onCall;
  internal::InvokeFunc Func() {
    return [this](const base::CancelToken&, const claude::Options& o) {
      seen.push_back(o);
      // Runs before the outcome is returned, so a clock moved here makes the invocation appear to
      // have taken that long.
      if (onCall) onCall();
      // The last outcome repeats once the list is used up. With one outcome and a third call the
      // index is min(3, 1) - 1 = 0. An empty list would wrap to a huge index, and at() would
      // throw.
      return outcomes.at(std::min(seen.size(), outcomes.size()) - 1);
    };
  }
};

// Three invocations, two of them denied. Cost adds up to 1 + 0.5 + 0.25 = 1.75 and turns to 2 + 1
// + 3 = 6, while the text, the duration and the status are those of the third.
TEST(InvokeWithAutoContinueTest, ContinuesInTheSameSessionAndSumsTheTotals) {
  Scripted s;
  claude::Result last;
  last.ResultText = "done";
  last.CostUSD = 0.25;
  last.NumTurns = 3;
  last.DurationMS = 9;
  last.Model = "m2";
  s.outcomes = {
      denied("s1", "first refusal", 1, 2, "m1"), denied("", "second refusal", 0.5, 1), {last, {}}};
  std::vector<std::string> continued;
  internal::AutoContinueOptions ac;
  ac.Max = 3;
  ac.BuildPrompt = [](const std::string& d) { return "continue after " + d; };
  ac.OnContinue = [&](int64_t n, const std::string& d) {
    continued.push_back(std::to_string(n) + ":" + d);
  };
  claude::Options opts;
  // The first invocation must see this prompt as it is; the later ones get what BuildPrompt makes
  // of the denial.
  opts.Prompt = "the task";

  auto out = internal::invokeWithAutoContinue({}, s.Func(), opts, ac);

  EXPECT_OK(out.status);
  EXPECT_EQ(out.continuations, 2);
  EXPECT_THAT(continued, ElementsAre("1:first refusal", "2:second refusal"));
  ASSERT_EQ(s.seen.size(), 3u);
  EXPECT_EQ(s.seen[0].Prompt, "the task");
  EXPECT_EQ(s.seen[0].ResumeSessionID, "");
  EXPECT_EQ(s.seen[1].Prompt, "continue after first refusal");
  EXPECT_EQ(s.seen[1].ResumeSessionID, "s1");
  EXPECT_EQ(s.seen[2].Prompt, "continue after second refusal");
  EXPECT_EQ(s.seen[2].ResumeSessionID, "s1");
  EXPECT_EQ(out.result.SessionID, "s1");
  EXPECT_EQ(out.result.ResultText, "done");
  EXPECT_DOUBLE_EQ(out.result.CostUSD, 1.75);
  EXPECT_EQ(out.result.NumTurns, 6);
  EXPECT_EQ(out.result.DurationMS, 9);
  EXPECT_EQ(out.result.Model, "m2");
}

// One case for each condition that ends the loop, with the others left favourable, and one in
// which a missing session is made up for by the resume id in the options.
TEST(InvokeWithAutoContinueTest, StopsWhereNoContinuationMayFollow) {
  base::CancelSource ended;
  ended.Cancel(base::MakeError("stop", base::ErrorKind::Cancelled));
  claude::Outcome wrapped = denied("s1", "refused");
  // Wrapping keeps the denial as the cause but changes the error's outer form, which is enough to
  // stop the loop.
  wrapped.status = std::unexpected(wrapped.status.error().Wrap("invoke"));
  claude::Outcome timedOut{{}, std::unexpected(claude::MakeTimeout(1s))};
  // The session is set so that the kind of error is the one thing that can stop this case.
  timedOut.result.SessionID = "s1";
  struct Case {
    std::string name;
    int64_t max;
    std::string resumeID;
    std::vector<claude::Outcome> outcomes;
    base::CancelToken cancel;
    size_t wantCalls;
  };
  // A cap of 2 gives 3 calls: the first invocation isn't a continuation. In the last case the
  // agent names no session, so "old" from the options is resumed.
  const std::vector<Case> cases = {
      {"no continuations allowed", 0, "", {denied("s1", "r")}, {}, 1},
      {"no session to resume", 3, "", {denied("", "r")}, {}, 1},
      {"a wrapped denial", 3, "", {wrapped}, {}, 1},
      {"another error", 3, "", {timedOut}, {}, 1},
      {"the run ended", 3, "", {denied("s1", "r")}, ended.Token(), 1},
      {"the cap reached", 2, "", {denied("s1", "r")}, {}, 3},
      {"the resume id stands in for a missing session", 1, "old", {denied("", "r")}, {}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted s;
    s.outcomes = c.outcomes;
    // BuildPrompt and OnContinue stay empty, so the cases that do continue also cover the loop
    // without them.
    internal::AutoContinueOptions ac;
    ac.Max = c.max;
    claude::Options opts;
    opts.ResumeSessionID = c.resumeID;

    auto out = internal::invokeWithAutoContinue(c.cancel, s.Func(), opts, ac);

    EXPECT_EQ(s.seen.size(), c.wantCalls);
    EXPECT_EQ(out.continuations, int64_t(c.wantCalls) - 1);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message, c.outcomes.back().status.error().message);
    if (c.wantCalls > 1) {
      // The session the agent reported, unless the case gave its own resume id.
      EXPECT_EQ(s.seen[1].ResumeSessionID, c.resumeID.empty() ? "s1" : c.resumeID);
    }
  }
}

// With a deadline 10 minutes off and 4 minutes per invocation, 6 minutes remain after the first
// and 2 after the second. As 2 is less than kMinContinueWindow, the loop stops after one
// continuation, although Max would allow five.
TEST(InvokeWithAutoContinueTest, ContinuesOnlyWithThreeMinutesLeftAndGivesThemAsTimeout) {
  testutil::FakeClock clock(storetest::kFixtureNow);
  Scripted s;
  s.outcomes = {denied("s1", "r")};
  // The fake clock moves only here, so the remaining time is exact and no real time passes.
  s.onCall = [&] { clock.Advance(4min); };  // each invocation takes four minutes
  internal::AutoContinueOptions ac;
  ac.Max = 5;
  ac.Clock = &clock;
  ac.Deadline = clock.Now() + 10min;
  claude::Options opts;
  opts.Timeout = 10min;

  auto out = internal::invokeWithAutoContinue({}, s.Func(), opts, ac);

  // 6 minutes left after the first call, 2 after the second.
  ASSERT_EQ(s.seen.size(), 2u);
  EXPECT_EQ(out.continuations, 1);
  // The deadline doesn't touch the first invocation, which keeps the Timeout the caller set.
  EXPECT_EQ(s.seen[0].Timeout, 10min);
  EXPECT_EQ(s.seen[1].Timeout, 6min);
  // Running out of time is not turned into an error of its own: the caller still gets the last
  // denial.
  EXPECT_TRUE(claude::IsToolDenied(out.status.error()));
}

}  // namespace
}  // namespace quorlane::runner
