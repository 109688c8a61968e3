// The recovery sweep and the stale-workspace clean-up against real git (a
// local bare origin and clones), a fake gh first on PATH and a real store.

#include "recovery/recovery.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "config/config.hpp"
#include "git/git.hpp"
#include "log/log.hpp"
#include "recovery/internal.hpp"
#include "runner/artefacts.hpp"
#include "store/store.hpp"
#include "support/fake_gh.hpp"
#include "support/git_world.hpp"
#include "support/testutil.hpp"

namespace quorlane::recovery {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr std::string_view kURL = "https://github.com/acme/widget/pull/12";
// Paired with exit code 1, this plays gh finding no pull request. PRURLForBranch then gives an
// empty URL, so a sweep that has just pushed goes on to create one.
constexpr std::string_view kNoPR = "no pull requests found for branch \"quorlane/1-fix-login\"";

// The arguments expected of the create call. The body is spelled out because kPRBody sits in an
// unnamed namespace of recovery.cpp, so a change of wording there has to be made here too.
std::vector<std::string> createArgs(std::string_view branch, std::string_view base,
                                    std::string_view title) {
  return testutil::GhCreateDraftArgs(branch, base, title, "Automated PR by quorlane (recovered).");
}

// Gives each test a clone with a local origin, a fake gh, a store and a log file. The helpers
// build the two sides of a case separately: worktree() makes the real folder and branch, while
// task() and run() only write rows. Nothing forces the two to agree, which lets a test describe a
// run whose folder is gone or whose row names another branch.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = world_.Clone("widget");
    cfg_.DataDir = (world_.Root() / "data").string();
    // Only named here, not created: git makes the folder with the first worktree added below it.
    // The missing-roots test relies on finding it absent.
    cfg_.WorktreeRoot = cfg_.DataDir + "/worktrees";
    fs::create_directories(cfg_.DataDir);
    ASSERT_OK_AND_ASSIGN(store_, store::Store::Open(cfg_.DataDir + "/quorlane.db"));
  }

  // A worktree of the clone on a new branch from origin/<from>, below the
  // worktree root unless a path is given.
  std::string worktree(const std::string& name, const std::string& branch,
                       const std::string& from = "main") {
    const std::string path = cfg_.WorktreeRoot + "/" + name;
    // The branch starts level with origin, so a sweep finds nothing to push until the test commits
    // something in the worktree.
    world_.Git(repo_, {"worktree", "add", "--quiet", "-b", branch, path, "origin/" + from});
    return path;
  }
  int64_t task(const std::string& title = "Fix login") {
    // A failed create is reported with EXPECT and answered with 0, since ASSERT cannot be used in
    // a function that returns a value. run() does the same.
    auto t = store_->CreateTask(title, "p", repo_, "medium", "", "queued");
    EXPECT_OK(t);
    return t ? t->ID : 0;
  }
  // A run that ended with status and a recognisable outcome.
  int64_t run(int64_t taskID, const std::string& worktree, const std::string& branch,
              const std::string& status = "errored", const std::string& repo = "") {
    // An empty repo stands for the clone, so this helper cannot make a run without a repository
    // path; the agent-mode case calls CreateRun itself.
    auto r = store_->CreateRun(taskID, worktree, branch, repo.empty() ? repo_ : repo, "", 1);
    EXPECT_OK(r);
    if (!r) return 0;
    // The status is written as given, so "running" or "resuming" leaves a row that activeWorktrees
    // counts as active. The URL is left empty, so one found later was put there by the sweep.
    EXPECT_OK(store_->FinishRun(r->ID, status, 1.25, 7, "", "exit status 1", "half done"));
    return r->ID;
  }
  domain::Run getRun(int64_t id) {
    auto r = store_->GetRun(id);
    EXPECT_OK(r);
    return r ? *r : domain::Run{};
  }
  std::vector<domain::TaskPR> prs(int64_t taskID) {
    auto list = store_->ListTaskPRs(taskID);
    EXPECT_OK(list);
    return list ? *list : std::vector<domain::TaskPR>{};
  }
  std::vector<std::string> Log() const {
    return testutil::LogMessages(world_.Root() / "quorlane.log");
  }
  // Resolves symbolic links, so that the path compares equal to the working folder the fake gh saw
  // even when the temporary folder is reached through a link.
  std::string physical(const std::string& path) { return fs::canonical(path).string(); }
  bool atOrigin(const std::string& branch) {
    // Uses TryGit because a missing branch is often the expected answer here: the exit code is
    // read instead of failing the test.
    return world_.TryGit(world_.Origin(), {"rev-parse", "--verify", "--quiet", branch}).first == 0;
  }
  void hook(const std::string& name, const std::string& body) {
    // Linked worktrees share the clone's configuration, so a hook set here also runs for commits
    // and pushes made inside them. Every call uses the same folder, so a test can install several
    // hooks one after another.
    const fs::path dir = world_.Root() / "hooks";
    // The execute bits matter: git passes over a hook file that is not executable.
    testutil::WriteFile(dir / name, "#!/bin/sh\n" + body, fs::perms(0755));
    world_.Git(repo_, {"config", "core.hooksPath", dir.string()});
  }
  bool listedWorktree(const std::string& path) {
    // Asks git rather than the disk, so a folder that was deleted without being unregistered still
    // counts as listed. The match is on a substring: a path ending in task-1 would also be found
    // in one ending in task-10.
    return world_.Git(repo_, {"worktree", "list", "--porcelain"}).find(path) != std::string::npos;
  }

  // Declaration order matters from here on: logger_ is initialised from world_.Root() and path_
  // from gh_.Dir(), so world_ and gh_ must be declared before them.
  testutil::GitWorld world_;
  testutil::FakeGh gh_;
  // Puts the fake gh first on PATH for the life of the fixture, so no test reaches a real one by
  // accident.
  testutil::ScopedPath path_{gh_.Dir()};
  std::string repo_;
  config::Config cfg_;
  std::unique_ptr<store::Store> store_;
  std::shared_ptr<log::Logger> logger_ = log::New((world_.Root() / "quorlane.log").string(), false);
};

// --- Sweep ---

TEST_F(RecoveryTest, UnpushedWorkIsPushedAndGetsADraftPullRequest) {
  const std::string branch = "quorlane/1-fix-login";
  const std::string wt = worktree("task-1", branch);
  // One commit ahead of origin/main is what makes HasUnpushedCommits true and sends the sweep down
  // its push branch.
  world_.Commit(wt, "login.txt", "fixed\n", "fix the login");
  const int64_t t = task("Fix login");
  const int64_t r = run(t, wt, branch, "timed_out");
  // Call 1 is the lookup and call 2 the creation, in the order findOrCreatePR makes them.
  gh_.AnswerOnCall(1, kNoPR, 1);
  // The trailing newline is deliberate: the URL is later compared with kURL exactly, so it must
  // have been trimmed by the time it is recorded.
  gh_.AnswerOnCall(2, std::string(kURL) + "\n");

  ASSERT_OK(Sweep({}, *store_, cfg_, logger_));

  // The push must have carried the worktree's own commit, not merely created a branch of that
  // name.
  EXPECT_EQ(world_.Head(world_.Origin(), branch), world_.Head(wt));
  ASSERT_EQ(gh_.Calls(), 2);
  EXPECT_EQ(gh_.Call(1).args, testutil::GhViewArgs(branch));
  EXPECT_EQ(gh_.Call(2).args, createArgs(branch, "main", "Fix login"));
  // gh runs in the worktree rather than in the main clone, as sweepRun passes the worktree as the
  // folder.
  EXPECT_EQ(gh_.Call(2).cwd, physical(wt));

  // recordPR stores the URL through FinishRun, which takes the whole outcome again. The checks
  // below would catch a field that was not passed back as it was read, such as a cost of 1.25
  // turning into 0.
  const domain::Run after = getRun(r);
  EXPECT_EQ(after.PRURL, kURL);
  EXPECT_EQ(after.Status, "timed_out");
  EXPECT_EQ(after.NumTurns, 7);
  EXPECT_DOUBLE_EQ(after.CostUSD, 1.25);
  EXPECT_EQ(after.Error, "exit status 1");
  EXPECT_EQ(after.ResultText, "half done");
  // A repository-mode run has no AgentRepo: the record names origin's slug.
  const auto records = prs(t);
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0].Repo, "acme/widget");
  EXPECT_EQ(records[0].Branch, branch);
  EXPECT_EQ(records[0].PRURL, kURL);
  EXPECT_EQ(records[0].RunID, r);

  const std::string id = std::to_string(r);
  EXPECT_THAT(Log(), ElementsAre("[INFO] recovery: run " + id +
                                     " has unpushed commits, pushing branch quorlane/1-fix-login",
                                 "[INFO] recovery: run " + id + " \u2192 PR " + std::string(kURL)));
}

TEST_F(RecoveryTest, NothingAheadOfTheDefaultBranchLooksForAnExistingPullRequest) {
  // Neither branch has commits origin/main lacks (its work was merged, say).
  // Run a has a pull request, recorded under its agent's repository; run b
  // has none and gets nothing. The newest (b) goes first.
  const std::string a = worktree("task-1", "quorlane/1-a");
  const std::string b = worktree("task-2", "quorlane/2-b");
  // Pushed but still level with main, while 2-b is never pushed at all. The comparison is with the
  // default branch, so both count as having nothing to push.
  world_.Git(a, {"push", "--quiet", "-u", "origin", "quorlane/1-a"});
  const int64_t ta = task(), tb = task();
  const int64_t ra = run(ta, a, "quorlane/1-a", "rate_limited");
  // recordPR prefers this repository to the slug of origin, which would be acme/widget here; the
  // record checked below tells the two apart.
  ASSERT_OK(store_->SetRunAgentRepo(ra, "octo/elsewhere"));
  const int64_t rb = run(tb, b, "quorlane/2-b");
  // Belongs to run b, which is swept first. An empty lookup ends that run with no creation
  // attempt, no record and no log line.
  gh_.AnswerOnCall(1, "no pull requests found for branch \"quorlane/2-b\"", 1);
  gh_.AnswerOnCall(2, kURL);

  ASSERT_OK(Sweep({}, *store_, cfg_, logger_));

  ASSERT_EQ(gh_.Calls(), 2);
  EXPECT_EQ(gh_.Call(1).args, testutil::GhViewArgs("quorlane/2-b"));
  EXPECT_EQ(gh_.Call(2).args, testutil::GhViewArgs("quorlane/1-a"));
  EXPECT_EQ(getRun(ra).PRURL, kURL);
  EXPECT_EQ(getRun(ra).Status, "rate_limited");
  const auto records = prs(ta);
  ASSERT_THAT(records, SizeIs(1));
  EXPECT_EQ(records[0].Repo, "octo/elsewhere");
  EXPECT_EQ(getRun(rb).PRURL, "");
  EXPECT_THAT(prs(tb), IsEmpty());
  // Run b adds no line, and "existing PR" rather than a push message shows which branch of
  // sweepRun handled run a.
  EXPECT_THAT(Log(), ElementsAre("[INFO] recovery: run " + std::to_string(ra) +
                                 " \u2192 existing PR " + std::string(kURL)));
}

TEST_F(RecoveryTest, AnAnswerThatIsNoURLRecordsNothing) {
  const std::string branch = "quorlane/1-fix-login";
  const std::string wt = worktree("task-1", branch);
  world_.Commit(wt, "login.txt", "fixed\n", "fix the login");
  const int64_t t = task();
  const int64_t r = run(t, wt, branch);
  gh_.AnswerOnCall(1, kNoPR, 1);
  gh_.AnswerOnCall(2, "Creating draft pull request for quorlane/1-fix-login into main\n");

  ASSERT_OK(Sweep({}, *store_, cfg_, logger_));

  // The push comes before the search for a pull request, so the work reaches origin even though no
  // URL came back.
  EXPECT_TRUE(atOrigin(branch));
  EXPECT_EQ(gh_.Calls(), 2);
  EXPECT_EQ(getRun(r).PRURL, "");
  EXPECT_THAT(prs(t), IsEmpty());
  // An answer without a URL draws no warning: the push line is the whole log.
  EXPECT_THAT(Log(), ElementsAre("[INFO] recovery: run " + std::to_string(r) +
                                 " has unpushed commits, pushing branch " + branch));
}

TEST_F(RecoveryTest, WithoutADefaultBranchThePullRequestTargetsDevelop) {
  // Origin gets a develop branch so that the fallback base really exists; the worktree below
  // starts from origin/develop.
  world_.Git(repo_, {"push", "--quiet", "origin", "main:develop"});
  world_.Git(repo_, {"fetch", "--quiet", "origin"});
  const std::string branch = "quorlane/1-fix-login";
  const std::string wt = worktree("task-1", branch, "develop");
  world_.Commit(wt, "login.txt", "fixed\n", "fix the login");
  // The run's repository folder is gone: its default branch cannot be read.
  const int64_t r = run(task(), wt, branch, "errored", (world_.Root() / "gone").string());
  // The push and both gh calls run in the worktree, which still exists, so the missing repository
  // path costs only the lookup of the default branch.
  gh_.AnswerOnCall(1, kNoPR, 1);
  gh_.AnswerOnCall(2, kURL);

  ASSERT_OK(Sweep({}, *store_, cfg_, logger_));

  ASSERT_EQ(gh_.Calls(), 2);
  // Base develop comes from kFallbackBase, although origin also has main.
  EXPECT_EQ(gh_.Call(2).args, createArgs(branch, "develop", "Fix login"));
  EXPECT_EQ(getRun(r).PRURL, kURL);
}

TEST_F(RecoveryTest, RunsThatAreNotOursToRecoverAreLeftAlone) {
  // Each has commits origin lacks.
  const std::string foreign = worktree("task-1", "feature/x");
  world_.Commit(foreign, "x.txt", "x\n", "x");
  const std::string missing = worktree("task-2", "quorlane/2-gone");
  world_.Commit(missing, "y.txt", "y\n", "y");
  // Removes the folder but leaves the branch with its commit in the clone, so the missing folder
  // is the only reason to pass this run over.
  world_.Git(repo_, {"worktree", "remove", "--force", missing});
  const std::string active = worktree("task-3", "quorlane/3-live");
  world_.Commit(active, "z.txt", "z\n", "z");

  const int64_t t = task();
  // The row's branch name has quotes in it, unlike the real feature/x, so that the warning below
  // shows how QuoteText escapes them.
  const int64_t r1 = run(t, foreign, "feature/\"x\"");
  run(t, missing, "quorlane/2-gone");
  // A run without a worktree is dropped before its branch name is looked at.
  run(t, "", "quorlane/4-none");
  // This row and the next share a folder with a commit waiting. Their statuses are not among the
  // three Sweep asks the store for, so sweepRun never sees them.
  run(t, active, "quorlane/3-live", "running");
  run(t, active, "quorlane/3-live", "succeeded");
  // An agent-mode run is on no branch: passed over without a word.
  const std::string agentDir = cfg_.AgentWorkRoot() + "/task-9";
  fs::create_directories(agentDir);
  // Created directly because run() would fill in the clone for an empty repository. Branch and
  // repository must both be empty for sweepRun to leave without the prefix warning.
  ASSERT_OK_AND_ASSIGN(auto agentRun, store_->CreateRun(t, agentDir, "", "", "", 1));
  ASSERT_OK(store_->FinishRun(agentRun.ID, "errored", 0, 0, "", "exit status 1", ""));

  ASSERT_OK(Sweep({}, *store_, cfg_, logger_));

  EXPECT_EQ(gh_.Calls(), 0);
  for (const char* b : {"feature/x", "quorlane/2-gone", "quorlane/3-live"}) {
    EXPECT_FALSE(atOrigin(b)) << b;
  }
  // Of all these runs only the one with a foreign prefix is mentioned; the others are passed over
  // silently.
  EXPECT_THAT(Log(), ElementsAre("[WARN] recovery: skipping run " + std::to_string(r1) +
                                 ", branch \"feature/\\\"x\\\"\" lacks quorlane/ prefix"));
}

// The agent committed on a branch of its own: the run's branch has nothing
// to push, so nothing is pushed nor opened; the clean-up saves that work.
TEST_F(RecoveryTest, CommitsOffTheRunsBranchAreNotPushedAsIfTheyWereOnIt) {
  const std::string wt = worktree("task-1", "quorlane/1-fix-login");
  // HEAD moves to feature-x, and quorlane/1-fix-login stays where origin/main is. The sweep
  // compares refs/heads/quorlane/1-fix-login, finds nothing ahead and only looks for an existing
  // pull request. Comparing HEAD instead would have reported the commit below as unpushed.
  world_.Git(wt, {"switch", "--quiet", "-c", "feature-x"});
  world_.Commit(wt, "a.txt", "a\n", "on the agent's branch");
  const int64_t r = run(task(), wt, "quorlane/1-fix-login");
  gh_.Answer(kNoPR, 1);

  ASSERT_OK(Sweep({}, *store_, cfg_, logger_));

  EXPECT_FALSE(atOrigin("quorlane/1-fix-login"));
  EXPECT_FALSE(atOrigin("feature-x"));
  ASSERT_EQ(gh_.Calls(), 1) << "only asked for an existing pull request";
  EXPECT_EQ(gh_.Call(1).args, testutil::GhViewArgs("quorlane/1-fix-login"));
  EXPECT_EQ(getRun(r).PRURL, "");
  EXPECT_THAT(Log(), ::testing::IsEmpty());
}

TEST_F(RecoveryTest, FailuresOfOneRunLeaveTheOthers) {
  // The newest run's push is refused by origin; the older one still goes.
  hook("pre-push", "case \"$(git symbolic-ref --short HEAD)\" in quorlane/2-*) exit 1;; esac\n");
  // The hook runs in the pushing worktree and reads its HEAD: quorlane/2-refused matches the
  // pattern and exits 1, while quorlane/1-ok matches nothing and passes.
  const std::string one = worktree("task-1", "quorlane/1-ok");
  const std::string two = worktree("task-2", "quorlane/2-refused");
  world_.Commit(one, "a.txt", "a\n", "a");
  world_.Commit(two, "b.txt", "b\n", "b");
  const int64_t r1 = run(task(), one, "quorlane/1-ok");
  const int64_t r2 = run(task(), two, "quorlane/2-refused");
  // Both answers serve run 1: a failed push returns from sweepRun before gh is asked, so run 2
  // uses up no call number.
  gh_.AnswerOnCall(1, kNoPR, 1);
  gh_.AnswerOnCall(2, kURL);

  ASSERT_OK(Sweep({}, *store_, cfg_, logger_));

  EXPECT_FALSE(atOrigin("quorlane/2-refused"));
  EXPECT_EQ(getRun(r1).PRURL, kURL);
  const auto log = Log();
  // Two lines for each run: pushing and push failed for run 2, then pushing and the pull request
  // for run 1.
  ASSERT_THAT(log, SizeIs(4));
  EXPECT_EQ(log[1], "[WARN] recovery: push failed for run " + std::to_string(r2) +
                        ": exit status 1: error: failed to push some refs to '" + world_.Origin() +
                        "' (task " + std::to_string(getRun(r2).TaskID) +
                        ", branch quorlane/2-refused: its unpushed commits are in the local "
                        "repository " +
                        repo_ + " only)");
}

TEST_F(RecoveryTest, AStoreThatCannotListFailsBoth) {
  ASSERT_OK(store_->Close());
  auto swept = Sweep({}, *store_, cfg_, logger_);
  ASSERT_FALSE(swept);
  // The two messages differ on purpose: Sweep wraps the store's error with "list runs", and
  // CleanupStale hands it on unchanged.
  EXPECT_EQ(swept.error().message, "list runs: database is closed");
  auto cleaned = CleanupStale({}, *store_, cfg_, logger_);
  ASSERT_FALSE(cleaned);
  EXPECT_EQ(cleaned.error().message, "database is closed");
}

// --- findOrCreatePR ---

TEST_F(RecoveryTest, FindOrCreateTakesGhsAnswers) {
  const std::string branch = "quorlane/1-fix-login";
  const std::string wt = worktree("task-1", branch);
  struct Answer {
    std::string out;
    int code;
  };
  struct Case {
    std::string name;
    Answer view;
    std::optional<Answer> create;  // none: not called
    std::string want;
    std::vector<std::string> log;
  };
  const std::string url(kURL);
  // Each case gives gh's text and exit code for the lookup and, where one follows, for the
  // creation. A lookup that exits 0 without a URL, such as {"url":null}, must lead to a creation
  // just like one that fails. A creation that fails logs gh's text in brackets, while one that
  // succeeds without a URL returns nothing and logs nothing.
  const std::vector<Case> cases = {
      {"existing", {url + "\n", 0}, std::nullopt, url, {}},
      {"created", {std::string(kNoPR), 1}, Answer{url, 0}, url, {}},
      {"view says no URL", {"{\"url\":null}", 0}, Answer{url, 0}, url, {}},
      {"created without a URL", {"", 1}, Answer{"Warning: 1 uncommitted change", 0}, "", {}},
      {"creation fails",
       {std::string(kNoPR), 1},
       Answer{"pull request create failed: GraphQL: No commits between main and " + branch, 1},
       "",
       {"[WARN] recovery: PR creation failed: exit status 1 (pull request create failed: GraphQL: "
        "No commits between main and " +
        branch + ")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case, placed ahead of the fixture's own on PATH, so that call numbers
    // start again at 1 and no answer is left over from the case before.
    testutil::FakeGh gh;
    testutil::ScopedPath path(gh.Dir());
    gh.AnswerOnCall(1, c.view.out, c.view.code);
    if (c.create) gh.AnswerOnCall(2, c.create->out, c.create->code);
    // A log of its own for each case, so that the comparison at the end sees that case's lines
    // alone.
    testutil::TempDir dir("recovery-log");
    const std::string logFile = dir.File("log");

    EXPECT_EQ(
        internal::findOrCreatePR({}, wt, branch, "main", "Fix login", log::New(logFile, false)),
        c.want);

    // An existing URL returns at once, so the creation must not even be tried.
    ASSERT_EQ(gh.Calls(), c.create ? 2 : 1);
    if (c.create) {
      EXPECT_EQ(gh.Call(2).args, createArgs(branch, "main", "Fix login"));
    }
    EXPECT_EQ(testutil::LogMessages(logFile), c.log);
  }
}

TEST_F(RecoveryTest, BothGhCallsShareOneDeadline) {
  // Each call takes 2 s; either alone fits in 3 s, both do not. A create
  // that ran to its end leaves a mark: the deadline must cut it short.
  const fs::path dir = world_.Root() / "slow-gh";
  const fs::path created = world_.Root() / "created";
  // For "pr view" the second argument is not create, so the script prints nothing and exits 0
  // after 2 s, which reads as no pull request. The creation then starts with about 1 s of the 3 s
  // left and is stopped in its sleep, before it can touch the mark or print the URL.
  testutil::WriteFile(dir / "gh",
                      "#!/bin/sh\n"
                      "sleep 2\n"
                      "[ \"$2\" = create ] && touch '" +
                          created.string() + "' && echo " + std::string(kURL) + "\nexit 0\n",
                      fs::perms(0755));
  testutil::ScopedPath path(dir.string());
  const std::string branch = "quorlane/1-fix-login";
  const std::string wt = worktree("task-1", branch);

  // With a separate 3 s limit for each call both would finish and the URL would come back; the
  // empty result shows that the limit counts from the start of findOrCreatePR.
  EXPECT_EQ(internal::findOrCreatePR({}, wt, branch, "main", "Fix login", logger_, 3s), "");
  EXPECT_FALSE(fs::exists(created)) << "the create ran past the shared deadline";
  EXPECT_THAT(Log(), ElementsAre("[WARN] recovery: PR creation failed: deadline exceeded ()"));
}

TEST_F(RecoveryTest, ACallerCancellationEndsTheSearchToo) {
  base::CancelSource source;
  // Cancelled before the call, so findOrCreatePR starts with a token that has already ended. The
  // cause has to pass from the caller's token to the inner source for the warning to say "shutting
  // down".
  source.Cancel(base::MakeError("shutting down", base::ErrorKind::Cancelled));
  const std::string branch = "quorlane/1-fix-login";
  EXPECT_EQ(internal::findOrCreatePR(source.Token(), repo_, branch, "main", "t", logger_), "");
  // No gh process is started once the token is cancelled.
  EXPECT_EQ(gh_.Calls(), 0);
  EXPECT_THAT(Log(), ElementsAre("[WARN] recovery: PR creation failed: shutting down ()"));
}

// --- CleanupStale ---

TEST_F(RecoveryTest, AStaleDirtyWorktreeEndsAsACheckpointOnOrigin) {
  const std::string stale = worktree("task-1", "quorlane/1-stale");
  const std::string live = worktree("task-2", "quorlane/2-live");
  // An edit of a tracked file and a new file in a new folder: a checkpoint that took only tracked
  // changes would lose the second.
  testutil::WriteFile(fs::path(stale) / "README.md", "# widget, edited\n");
  testutil::WriteFile(fs::path(stale) / "new" / "file.txt", "untracked\n");
  testutil::WriteFile(fs::path(live) / "work.txt", "in progress\n");
  const int64_t t = task();
  run(t, stale, "quorlane/1-stale", "errored");
  // This row puts the live folder in the active set, so the clean-up skips it before trying its
  // lock.
  run(t, live, "quorlane/2-live", "running");

  ASSERT_OK(CleanupStale({}, *store_, cfg_, logger_));

  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(listedWorktree(stale));
  // The run number is 0 because the clean-up does not know which run left the folder and passes 0.
  EXPECT_EQ(world_.Git(world_.Origin(), {"log", "-1", "--format=%s", "quorlane/1-stale"}),
            "wip: quorlane checkpoint (run 0)");
  EXPECT_EQ(world_.Git(world_.Origin(), {"show", "quorlane/1-stale:new/file.txt"}), "untracked");
  // The active run's worktree: not committed, not pushed, still there.
  EXPECT_EQ(testutil::ReadFile(fs::path(live) / "work.txt"), "in progress\n");
  EXPECT_TRUE(listedWorktree(live));
  EXPECT_FALSE(atOrigin("quorlane/2-live"));
  EXPECT_THAT(Log(), ElementsAre("[INFO] cleanup: checkpointing stale worktree " + stale +
                                 " before removal"));
}

// A stop while git added a run's worktree leaves it locked and half checked
// out: recover removes it without a checkpoint, which would commit the
// deletion of every file not yet written, and the next run's add succeeds.
TEST_F(RecoveryTest, AWorktreeAddCutShortIsRemovedWithoutACheckpoint) {
  // Only the path is built here; the worktree() helper would finish the add that this test needs
  // left half done.
  const std::string cut = cfg_.WorktreeRoot + "/task-1";
  world_.LeaveCutShortAdd(repo_, cut, "quorlane/1-cut");
  run(task(), cut, "quorlane/1-cut", "errored");

  ASSERT_OK(CleanupStale({}, *store_, cfg_, logger_));

  EXPECT_FALSE(fs::exists(cut));
  EXPECT_FALSE(listedWorktree(cut));
  EXPECT_FALSE(atOrigin("quorlane/1-cut"));
  // The branch is still at origin/main, so no checkpoint commit was put on it.
  EXPECT_EQ(world_.Head(repo_, "quorlane/1-cut"), world_.Head(repo_, "origin/main"));
  EXPECT_THAT(Log(),
              Contains("[WARN] cleanup: removed " + cut + ": its worktree add never finished"));
  // Adding the same path and branch again works only if both the folder and git's registration of
  // it are gone.
  ASSERT_OK(git::AddWorktree({}, repo_, cut, "quorlane/1-cut", "main"));
  EXPECT_EQ(testutil::ReadFile(fs::path(cut) / "README.md"), "# widget\n");
}

// A run killed before its clean-up ended never told of the stash its agent
// left; recover, the next to hold its worktree, tells it.
TEST_F(RecoveryTest, AStashOfARunWhoseCleanUpWasCutIsToldByRecover) {
  const std::string stale = worktree("task-1", "quorlane/1-stale");
  const int64_t t = task();
  // Git stamps commits in whole seconds. A start taken at 10.7 s would seem later than a stash
  // made at 10.9 s and stamped 10, so the start is rounded down to 10.
  const auto begun = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  testutil::WriteFile(fs::path(stale) / "wip.txt", "wip\n");
  // With -u the stash takes the untracked file too. The entry belongs to the repository the
  // worktrees share, so it outlives the removal of this one.
  world_.Git(stale, {"stash", "push", "-q", "-u", "-m", "agent wip"});
  {
    // The lock lives only in this block. Still held, it would make the clean-up treat the folder
    // as in use and leave it alone.
    ASSERT_OK_AND_ASSIGN(git::WorkspaceLock lock, git::WorkspaceLock::Acquire({}, stale));
    // Leaves the note of a clean-up that never ended. The 41 in the expected line comes from this
    // record in the lock, not from the run row made below.
    runner::internal::recordPendingCleanup(lock, 41, t, begun);
  }
  run(t, stale, "quorlane/1-stale", "errored");

  ASSERT_OK(CleanupStale({}, *store_, cfg_, logger_));

  EXPECT_FALSE(fs::exists(stale));
  const std::string line = "[WARN] run 41: task " + std::to_string(t) +
                           ": the agent left a stash entry in " + fs::canonical(repo_).string() +
                           ": stash@{0} (On quorlane/1-stale: agent wip)";
  // The report comes first: cleanupManagedWorktree reads the lock's record, then clears it, before
  // it starts the checkpoint.
  EXPECT_THAT(Log(), ElementsAre(line, "[INFO] cleanup: checkpointing stale worktree " + stale +
                                           " before removal"));
}

// A stale worktree the agent left on the default branch: recover commits
// nothing to it and pushes nothing of it but a branch of ours.
TEST_F(RecoveryTest, AStaleWorktreeOnTheDefaultBranchIsSavedOnABranchOfOurs) {
  // Git refuses to check out a branch in two worktrees at once, so the clone has to let go of main
  // before the stale worktree can take it.
  world_.Git(repo_, {"checkout", "--quiet", "--detach"});
  // No run row is made in this test: the 4 in the saved branch's name comes from the folder name
  // task-4.
  const std::string stale = cfg_.WorktreeRoot + "/task-4";
  world_.Git(repo_, {"worktree", "add", "--quiet", stale, "main"});
  testutil::WriteFile(fs::path(stale) / "work.txt", "left on main\n");
  const std::string localMain = world_.Head(repo_, "main");
  const std::string originMain = world_.Head(world_.Origin(), "main");

  ASSERT_OK(CleanupStale({}, *store_, cfg_, logger_));

  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(world_.Head(repo_, "main"), localMain);
  EXPECT_EQ(world_.Head(world_.Origin(), "main"), originMain);
  // The end of the branch name is not fixed, so it is looked up by pattern. The lookup at origin
  // also proves that the branch was pushed.
  const std::string kept = world_.Git(world_.Origin(), {"for-each-ref", "--format=%(refname:short)",
                                                        "refs/heads/quorlane/4-kept-*"});
  ASSERT_THAT(kept, ::testing::StartsWith("quorlane/4-kept-"));
  EXPECT_EQ(world_.Git(world_.Origin(), {"show", kept + ":work.txt"}), "left on main");
  EXPECT_THAT(Log(), ElementsAre("[INFO] cleanup: checkpointing stale worktree " + stale +
                                     " before removal",
                                 "[WARN] cleanup: task 4: worktree " + stale +
                                     " was on branch main, not the task's quorlane/4-*: saved its "
                                     "work as branch " +
                                     kept + ", pushed to origin"));
}

TEST_F(RecoveryTest, AWorkspaceARunHoldsIsLeftAloneWhateverTheRows) {
  // Another daemon sharing the worktree root runs in task-1: its run holds
  // the workspace lock, and this store has no row of it.
  const std::string wt = worktree("task-1", "quorlane/1-new");
  testutil::WriteFile(fs::path(wt) / "work.txt", "just started\n");
  {
    ASSERT_OK_AND_ASSIGN(auto held, git::WorkspaceLock::Acquire({}, wt));
    // The folder is not in the active set, so it gets as far as lockStale, where the held lock
    // alone protects it.
    ASSERT_OK(CleanupStale({}, *store_, cfg_, logger_));

    EXPECT_EQ(testutil::ReadFile(fs::path(wt) / "work.txt"), "just started\n");
    EXPECT_TRUE(listedWorktree(wt));
    EXPECT_FALSE(atOrigin("quorlane/1-new")) << "nothing of it is checkpointed either";
    EXPECT_THAT(Log(), ElementsAre("[INFO] cleanup: leaving stale worktree " + wt +
                                   " alone, it is in use"));
  }
  // Once that run ended, the folder is stale like any other.
  ASSERT_OK(CleanupStale({}, *store_, cfg_, logger_));
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_EQ(world_.Git(world_.Origin(), {"show", "quorlane/1-new:work.txt"}), "just started");
}

TEST_F(RecoveryTest, AFailedCommitKeepsTheWorktreeAFailedPushDoesNot) {
  // The commit hook refuses task-1's branch; every push is refused.
  hook("pre-commit",
       "[ \"$(git symbolic-ref --short HEAD)\" = quorlane/1-keep ] && exit 1\nexit 0\n");
  // Refusing every push parts the two cases: task-1 has no commit at all, while task-2 has one
  // that exists only locally.
  hook("pre-push", "exit 1\n");
  const std::string keep = worktree("task-1", "quorlane/1-keep");
  const std::string gone = worktree("task-2", "quorlane/2-gone");
  testutil::WriteFile(fs::path(keep) / "work.txt", "an hour of work\n");
  testutil::WriteFile(fs::path(gone) / "work.txt", "committed locally\n");

  ASSERT_OK(CleanupStale({}, *store_, cfg_, logger_));

  // Without a commit the folder holds the only copy of the work, so it must stay as it was and
  // remain registered.
  EXPECT_EQ(testutil::ReadFile(fs::path(keep) / "work.txt"), "an hour of work\n");
  EXPECT_TRUE(listedWorktree(keep));
  // The failed push does not keep this folder: its work is already a commit on a branch in the
  // clone, which removing the worktree does not touch.
  EXPECT_FALSE(fs::exists(gone));
  // Its commit stays on the branch in the owner repository.
  EXPECT_EQ(world_.Git(repo_, {"log", "-1", "--format=%s", "quorlane/2-gone"}),
            "wip: quorlane checkpoint (run 0)");
  EXPECT_EQ(world_.Git(repo_, {"show", "quorlane/2-gone:work.txt"}), "committed locally");
  // readDirs sorts the names, so the lines of task-1 come before those of task-2.
  EXPECT_THAT(
      Log(),
      ElementsAre(
          "[INFO] cleanup: checkpointing stale worktree " + keep + " before removal",
          "[WARN] cleanup: checkpoint failed for " + keep + ": git commit: exit status 1",
          "[WARN] cleanup: keeping stale worktree " + keep + " (uncommitted changes would be lost)",
          "[INFO] cleanup: checkpointing stale worktree " + gone + " before removal",
          "[WARN] cleanup: task 2: could not push branch quorlane/2-gone to origin (exit status "
          "1: error: failed to push some refs to '" +
              world_.Origin() + "'): its 1 commit origin lacks are in the local repository " +
              repo_ + " only"));
}

TEST_F(RecoveryTest, FoldersThatCannotBeCheckpointedSafelyStay) {
  // a: its owner repository was deleted. b: a plain folder. c: a full clone
  // with work of its own. d: a detached HEAD with changes. e: a detached HEAD
  // with a commit no branch holds. f: a nested clone with a commit of its own.
  const std::string other = world_.Clone("other");
  const std::string a = cfg_.WorktreeRoot + "/a";
  world_.Git(other, {"worktree", "add", "--quiet", "-b", "quorlane/a", a, "origin/main"});
  testutil::WriteFile(fs::path(a) / "work.txt", "a\n");
  // The worktree's .git file now points into a folder that no longer exists, so its owner cannot
  // be resolved.
  fs::remove_all(other);
  const std::string b = cfg_.WorktreeRoot + "/b";
  testutil::WriteFile(fs::path(b) / "notes.txt", "b\n");
  const std::string c = cfg_.WorktreeRoot + "/c";
  // A full clone resolves to itself as its owner, which is how the warning can tell it from a
  // plain folder inside another checkout.
  world_.Git(world_.Root().string(), {"clone", "--quiet", world_.Origin(), c});
  testutil::WriteFile(fs::path(c) / "work.txt", "c\n");
  const std::string d = cfg_.WorktreeRoot + "/d";
  // HEAD is at origin/main, so the commit itself is backed; the uncommitted file on a detached
  // HEAD is what keeps this folder.
  world_.Git(repo_, {"worktree", "add", "--quiet", "--detach", d, "origin/main"});
  testutil::WriteFile(fs::path(d) / "work.txt", "d\n");
  const std::string e = cfg_.WorktreeRoot + "/e";
  world_.Git(repo_, {"worktree", "add", "--quiet", "--detach", e, "origin/main"});
  // The opposite of d: the folder is clean, but its HEAD commit is reachable from no branch.
  world_.Commit(e, "e.txt", "e\n", "only here");
  const std::string f = worktree("f", "quorlane/f");
  world_.Git(world_.Root().string(), {"clone", "--quiet", world_.Origin(), f + "/dep"});
  world_.Commit(f + "/dep", "f.txt", "f\n", "only in the nested clone");

  ASSERT_OK(CleanupStale({}, *store_, cfg_, logger_));

  for (const auto& [folder, file] :
       {std::pair{a, "work.txt"}, std::pair{b, "notes.txt"}, std::pair{c, "work.txt"},
        std::pair{d, "work.txt"}, std::pair{e, "e.txt"}, std::pair{f, "dep/f.txt"}}) {
    EXPECT_TRUE(fs::exists(fs::path(folder) / file)) << folder;
  }
  // Still untracked, so the clean-up neither staged nor committed anything in the clone.
  EXPECT_EQ(world_.Git(c, {"status", "--porcelain"}), "?? work.txt");
  const auto log = Log();
  // One line each for a to e, in name order, and two for f.
  ASSERT_THAT(log, SizeIs(7));
  EXPECT_EQ(log[0], "[WARN] cleanup: cannot resolve owning repo for " + a +
                        ": resolve owning repo for " + a +
                        ": exit status 128: fatal: not a git repository: " + other +
                        "/.git/worktrees/a");
  EXPECT_EQ(log[1], "[WARN] cleanup: cannot resolve owning repo for " + b +
                        ": resolve owning repo for " + b +
                        ": exit status 128: fatal: not a git repository (or any of the parent "
                        "directories): .git");
  EXPECT_EQ(log[2], "[WARN] cleanup: leaving " + c +
                        " alone, it is a repository of its own, not a linked worktree");
  EXPECT_EQ(log[3], "[WARN] cleanup: keeping stale worktree " + d +
                        ", its detached HEAD holds work no branch has");
  EXPECT_EQ(log[4], "[WARN] cleanup: keeping stale worktree " + e +
                        ", its detached HEAD holds work no branch has");
  // f passes the checks made in this module, so the checkpoint is announced first; the nested
  // clone is found only inside CleanupLockedWorktree, which then reports the folder as kept.
  EXPECT_EQ(log[5], "[INFO] cleanup: checkpointing stale worktree " + f + " before removal");
  EXPECT_EQ(log[6], "[WARN] cleanup: keeping stale worktree " + f +
                        " (nested repository dep has commits no remote holds)");
  EXPECT_FALSE(atOrigin("quorlane/f")) << "nothing was checkpointed";
}

TEST_F(RecoveryTest, AgentWorkFoldersGoOnlyWhenABranchBacksEverything) {
  const std::string root = cfg_.AgentWorkRoot();
  // task-5: a note no branch backs. task-6: a worktree with changes, which
  // the checkpoint saves. task-7: an active run's.
  const std::string notes = root + "/task-5";
  testutil::WriteFile(fs::path(notes) / "notes.md", "plan\n");
  const std::string backed = root + "/task-6";
  const std::string inner = backed + "/widget";
  world_.Git(repo_, {"worktree", "add", "--quiet", "-b", "quorlane/6-agent", inner, "origin/main"});
  testutil::WriteFile(fs::path(inner) / "change.txt", "saved\n");
  const std::string active = root + "/task-7";
  testutil::WriteFile(fs::path(active) / "scratch.txt", "busy\n");
  // The empty branch does not matter here: the active set is built from worktree paths alone.
  run(task(), active, "", "resuming");

  ASSERT_OK(CleanupStale({}, *store_, cfg_, logger_));

  EXPECT_EQ(testutil::ReadFile(fs::path(notes) / "notes.md"), "plan\n");
  EXPECT_FALSE(fs::exists(backed));
  // The worktree sits one level below the agent folder; its change must have reached origin before
  // the whole folder was removed.
  EXPECT_EQ(world_.Git(world_.Origin(), {"show", "quorlane/6-agent:change.txt"}), "saved");
  EXPECT_EQ(testutil::ReadFile(fs::path(active) / "scratch.txt"), "busy\n");
  // task-7 is skipped without a line, and a folder kept for unbacked work is reported as INFO, not
  // as a warning.
  EXPECT_THAT(Log(), ElementsAre("[INFO] cleanup: tearing down stale agent workdir " + notes,
                                 "[INFO] cleanup: keeping agent workdir " + notes +
                                     ", no branch backs the work in it",
                                 "[INFO] cleanup: tearing down stale agent workdir " + backed));
}

// Stale workspaces of repositories the user named by a linked worktree, a
// folder inside the clone or a clone with its git dir elsewhere: each is
// saved, removed and gone from its repository's list of worktrees.
TEST_F(RecoveryTest, StaleWorkspacesOfEveryRepositoryLayoutAreSavedAndRemoved) {
  // Raised twice for each layout, so the first gets task-21 and task-22, the next task-23 and
  // task-24, and no folder or branch name is used twice.
  int64_t n = 20;
  for (const auto& shape : world_.UnusualRepos("user")) {
    SCOPED_TRACE(shape.name);
    const std::string managed = cfg_.WorktreeRoot + "/task-" + std::to_string(++n);
    // The number matches the folder's, so the checkpoint can go on this branch; a branch not named
    // for the task would have its work saved under another name.
    const std::string managedBranch = "quorlane/" + std::to_string(n) + "-stale";
    world_.Git(shape.path,
               {"worktree", "add", "--quiet", "-b", managedBranch, managed, "origin/main"});
    testutil::WriteFile(fs::path(managed) / "work.txt", "stale work\n");
    const std::string agentDir = cfg_.AgentWorkRoot() + "/task-" + std::to_string(++n);
    // Named for its agent folder in the same way, so one clean-up covers both kinds of workspace
    // for this layout.
    const std::string agentBranch = "quorlane/" + std::to_string(n) + "-agent";
    const std::string inner = agentDir + "/widget";
    world_.Git(shape.path, {"worktree", "add", "--quiet", "-b", agentBranch, inner, "origin/main"});
    testutil::WriteFile(fs::path(inner) / "agent.txt", "agent work\n");

    ASSERT_OK(CleanupStale({}, *store_, cfg_, logger_));

    for (const auto& [folder, branch, file] :
         {std::tuple{managed, managedBranch, "work.txt"}, {inner, agentBranch, "agent.txt"}}) {
      EXPECT_FALSE(fs::exists(folder));
      EXPECT_EQ(world_.Git(shape.path, {"worktree", "list", "--porcelain"}).find(folder),
                std::string::npos)
          << "removed by git, not only from the disk";
      // Read from origin, so the work must have been pushed and not only committed in the user's
      // repository.
      EXPECT_TRUE(world_.TryGit(world_.Origin(), {"show", branch + ":" + file}).first == 0)
          << branch;
    }
  }
  // A warning would mean that some layout was only partly handled, even if its folders are gone.
  for (const std::string& line : Log()) EXPECT_THAT(line, ::testing::StartsWith("[INFO]"));
}

TEST_F(RecoveryTest, MissingRootsAreNothingToDoUnreadableOnesFail) {
  ASSERT_FALSE(fs::exists(cfg_.WorktreeRoot));
  ASSERT_FALSE(fs::exists(cfg_.AgentWorkRoot()));
  EXPECT_OK(CleanupStale({}, *store_, cfg_, logger_));
  EXPECT_THAT(Log(), IsEmpty());

  // A regular file where the root should be gives an error other than "no such file", the only one
  // readDirs takes as an empty list.
  testutil::WriteFile(cfg_.WorktreeRoot, "not a folder");
  auto cleaned = CleanupStale({}, *store_, cfg_, logger_);
  ASSERT_FALSE(cleaned);
  // The message comes from readDirs and passes through CleanupStale with nothing added in front.
  EXPECT_EQ(cleaned.error().message, "read dir " + cfg_.WorktreeRoot + ": Not a directory");
}

TEST(ReadDirs, FoldersOnlyInNameOrderWithoutFollowingLinks) {
  testutil::TempDir dir("recovery-readdirs");
  const fs::path root = dir.path() / "root";
  // Made out of order, and with a dot name, to show that the sorting is done by readDirs and that
  // hidden folders are listed too.
  for (const char* name : {"b", "a", ".hidden"}) fs::create_directories(root / name);
  testutil::WriteFile(root / "file.txt", "x");
  // The link points at a real folder, so a check that followed links would list it; symlink_status
  // looks at the link itself.
  fs::create_directory_symlink(dir.path(), root / "link");

  ASSERT_OK_AND_ASSIGN(auto names, internal::readDirs(root.string()));
  // The order is by character value, which puts the dot before the letters.
  EXPECT_THAT(names, ElementsAre(".hidden", "a", "b"));
  ASSERT_OK_AND_ASSIGN(auto none, internal::readDirs((dir.path() / "missing").string()));
  EXPECT_THAT(none, IsEmpty());
}

}  // namespace
}  // namespace quorlane::recovery
