// What a run leaves behind, against real git with a bare origin and a fake
// gh: the recovery push and draft pull request, and the clean-ups that must
// never lose work.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "base/process.hpp"
#include "git/git.hpp"
#include "runner/artefacts.hpp"
#include "runner/runner.hpp"
#include "support/fake_gh.hpp"
#include "support/git_world.hpp"
#include "support/testutil.hpp"

namespace quorlane::runner {
namespace {

namespace fs = std::filesystem;
using internal::createPR;
using internal::recoverSingleWorktree;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr std::string_view kURL = "https://github.com/acme/widget/pull/12";
constexpr std::string_view kBranch = "quorlane/1-fix-it";

// Sets or clears a file attribute; false when the tool or the file system
// refuses.
bool chattr(const std::string& change, const std::string& path) {
  base::Command cmd;
  cmd.argv = {"chattr", change, path};
  cmd.merge_stderr = true;
  auto res = base::RunProcess(cmd);
  return res && res->Success();
}

std::vector<std::string> createArgs(std::string_view branch, std::string_view base,
                                    std::string_view title) {
  return testutil::GhCreateDraftArgs(branch, base, title, "Automated PR by quorlane.");
}

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = world_.Clone("widget");
    worktree_ = (world_.Root() / "worktrees" / "task-1").string();
    world_.Git(repo_, {"worktree", "add", "--quiet", "-b", std::string(kBranch), worktree_,
                       "origin/main"});
  }

  std::vector<std::string> Log() const {
    return testutil::LogMessages(world_.Root() / "quorlane.log");
  }
  std::string run(int64_t id) const { return "run " + std::to_string(id) + ": "; }
  // Hooks for the repository and its worktrees.
  void hook(const std::string& name, const std::string& body) {
    const fs::path dir = world_.Root() / "hooks";
    testutil::WriteFile(dir / name, "#!/bin/sh\n" + body, fs::perms(0755));
    world_.Git(repo_, {"config", "core.hooksPath", dir.string()});
  }
  // The commit subject and a file's content at origin's copy of the branch.
  std::string originSubject(std::string_view branch) {
    return world_.Git(world_.Origin(), {"log", "-1", "--format=%s", std::string(branch)});
  }
  std::string originFile(std::string_view branch, const std::string& file) {
    return world_.Git(world_.Origin(), {"show", std::string(branch) + ":" + file});
  }
  bool listedWorktree(const std::string& path) {
    return world_.Git(repo_, {"worktree", "list", "--porcelain"}).find(path) != std::string::npos;
  }

  testutil::GitWorld world_;
  testutil::FakeGh gh_;
  testutil::ScopedPath path_{gh_.Dir()};
  std::string repo_;
  std::string worktree_;
  const WorkspaceRoots roots_{(world_.Root() / "worktrees").string(),
                              (world_.Root() / "agentwork").string()};
  std::shared_ptr<log::Logger> logger_ = log::New((world_.Root() / "quorlane.log").string(), false);
};

// --- createPR ---

TEST_F(CleanupTest, CreatePRFindsOrOpensOneAndReportsFailures) {
  const std::string title = "Fix the widget";
  struct Case {
    std::string name;
    std::string viewOut;
    int viewCode;
    std::string createOut;
    int createCode;
    std::string wantURL;  // empty: an error is expected
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"existing", std::string(kURL) + "\n", 0, "", 0, std::string(kURL), ""},
      {"opened", "no pull requests found\n", 1, "\n" + std::string(kURL) + "\n", 0,
       std::string(kURL), ""},
      {"junk", "", 1, "Creating draft pull request...\nwarning: 1 uncommitted change\n", 0, "",
       "unexpected gh output: Creating draft pull request...\nwarning: 1 uncommitted change"},
      {"failing", "", 1, "a pull request for branch already exists\n", 1, "",
       "gh pr create: exit status 1 (a pull request for branch already exists)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeGh gh;
    testutil::ScopedPath path(gh.Dir());
    gh.AnswerOnCall(1, c.viewOut, c.viewCode);
    gh.AnswerOnCall(2, c.createOut, c.createCode);
    auto url = createPR({}, worktree_, std::string(kBranch), "main", title);
    if (c.wantURL.empty()) {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error().message, c.wantError);
    } else {
      ASSERT_OK(url);
      EXPECT_EQ(*url, c.wantURL);
    }
    ASSERT_GE(gh.Calls(), 1);
    EXPECT_EQ(gh.Call(1).args, testutil::GhViewArgs(kBranch));
    EXPECT_EQ(gh.Call(1).cwd, fs::canonical(worktree_).string());
    if (c.name == "existing") {
      EXPECT_EQ(gh.Calls(), 1);
    } else {
      ASSERT_EQ(gh.Calls(), 2);
      EXPECT_EQ(gh.Call(2).args, createArgs(kBranch, "main", title));
    }
  }
}

TEST_F(CleanupTest, HostileTitleIsOneArgumentAndHostileBranchesRunNothing) {
  // Every shell metacharacter, reaching gh verbatim as one argument.
  const std::string title = "Fix $(touch pwned) `touch pwned2`; rm -rf x | y & 'q' \"d\" > z";
  gh_.AnswerOnCall(1, "", 1);
  gh_.AnswerOnCall(2, std::string(kURL));
  ASSERT_OK(createPR({}, worktree_, std::string(kBranch), "main", title));
  ASSERT_EQ(gh_.Calls(), 2);
  EXPECT_EQ(gh_.Call(2).args, createArgs(kBranch, "main", title));
  EXPECT_FALSE(fs::exists(fs::path(worktree_) / "pwned"));
  EXPECT_FALSE(fs::exists(fs::path(worktree_) / "pwned2"));

  const std::string marker = (world_.Root() / "pwned-by-branch").string();
  const std::string hostile = "--receive-pack=touch " + marker;
  for (const auto& [branch, base] : std::vector<std::pair<std::string, std::string>>{
           {hostile, "main"}, {std::string(kBranch), hostile}, {"a..b", "main"}, {"", "main"}}) {
    SCOPED_TRACE(branch + " onto " + base);
    auto url = createPR({}, worktree_, branch, base, "t");
    ASSERT_FALSE(url);
    EXPECT_TRUE(url.error().Is(base::ErrorKind::Validation)) << url.error().message;
    EXPECT_THAT(url.error().message, StartsWith("invalid branch name "));
  }
  EXPECT_EQ(gh_.Calls(), 2) << "gh ran for a refused name";
  EXPECT_FALSE(fs::exists(marker));
}

// --- recoverSingleWorktree ---

TEST_F(CleanupTest, RecoveryPushesUnpushedCommitsAndOpensADraft) {
  world_.Commit(worktree_, "fix.txt", "fixed\n", "fix it");
  gh_.AnswerOnCall(1, "no pull requests found for branch", 1);
  gh_.AnswerOnCall(2, std::string(kURL) + "\n");
  const std::string title = "Fix it; $(echo no) `and` 'no' \"way\"";

  EXPECT_EQ(recoverSingleWorktree({}, worktree_, std::string(kBranch), "main", title, 5, 1, repo_,
                                  logger_),
            kURL);
  EXPECT_EQ(world_.Head(world_.Origin(), kBranch), world_.Head(worktree_));
  EXPECT_EQ(world_.Git(worktree_, {"rev-parse", "--abbrev-ref", "@{upstream}"}),
            "origin/" + std::string(kBranch));
  ASSERT_EQ(gh_.Calls(), 2);
  EXPECT_EQ(gh_.Call(1).args, testutil::GhViewArgs(kBranch));
  EXPECT_EQ(gh_.Call(2).args, createArgs(kBranch, "main", title));
  EXPECT_EQ(gh_.Call(2).cwd, fs::canonical(worktree_).string());
  EXPECT_THAT(Log(), IsEmpty());
}

TEST_F(CleanupTest, RecoveryWithNothingUnpushedOnlyLooks) {
  gh_.Answer("no pull requests found for branch", 1);
  EXPECT_EQ(
      recoverSingleWorktree({}, worktree_, std::string(kBranch), "main", "t", 5, 1, repo_, logger_),
      "");
  ASSERT_EQ(gh_.Calls(), 1) << "nothing to push, nothing to create";
  EXPECT_EQ(gh_.Call(1).args, testutil::GhViewArgs(kBranch));

  // An existing pull request is found; anything else gh prints is not a URL.
  testutil::FakeGh found;
  testutil::ScopedPath foundPath(found.Dir());
  found.Answer("  " + std::string(kURL) + "\n");
  EXPECT_EQ(
      recoverSingleWorktree({}, worktree_, std::string(kBranch), "main", "t", 5, 1, repo_, logger_),
      kURL);
  found.Answer("http://example.invalid/pull/1\n");
  EXPECT_EQ(
      recoverSingleWorktree({}, worktree_, std::string(kBranch), "main", "t", 5, 1, repo_, logger_),
      "");
  EXPECT_EQ(found.Calls(), 2);
  EXPECT_THAT(Log(), IsEmpty());
  EXPECT_NE(world_.TryGit(world_.Origin(), {"rev-parse", "--verify", std::string(kBranch)}).first,
            0)
      << "nothing was pushed";
}

TEST_F(CleanupTest, RecoveryFailuresAreWarningsWithoutURL) {
  world_.Commit(worktree_, "fix.txt", "fixed\n", "fix it");
  // gh refuses to create.
  gh_.AnswerOnCall(1, "", 1);
  gh_.AnswerOnCall(2, "GraphQL: base branch is protected", 1);
  EXPECT_EQ(
      recoverSingleWorktree({}, worktree_, std::string(kBranch), "main", "t", 5, 1, repo_, logger_),
      "");

  // A branch name that would be an option of git push is never run.
  const std::string marker = (world_.Root() / "pwned-by-branch").string();
  EXPECT_EQ(recoverSingleWorktree({}, worktree_, "--receive-pack=touch " + marker, "main", "t", 5,
                                  1, repo_, logger_),
            "");
  EXPECT_FALSE(fs::exists(marker));

  // A push origin refuses.
  world_.Git(worktree_, {"remote", "set-url", "--push", "origin",
                         (world_.Root() / "no-such-origin.git").string()});
  EXPECT_EQ(
      recoverSingleWorktree({}, worktree_, std::string(kBranch), "main", "t", 5, 1, repo_, logger_),
      "");

  // Nothing unpushed can be told without origin's default branch.
  EXPECT_EQ(recoverSingleWorktree({}, worktree_, std::string(kBranch), "no-such-branch", "t", 5, 1,
                                  repo_, logger_),
            "");

  EXPECT_EQ(gh_.Calls(), 2) << "only the first recovery reached gh";
  EXPECT_THAT(
      Log(),
      ElementsAre(
          "[WARN] recovery PR creation failed: gh pr create: exit status 1 "
          "(GraphQL: base branch is protected)",
          "[WARN] run 5: recovery push failed: invalid branch name \"--receive-pack=touch " +
              marker + "\"",
          "[WARN] run 5: recovery push failed: exit status 128: fatal: '" +
              (world_.Root() / "no-such-origin.git").string() +
              "' does not appear to be a git repository (task 1, branch " + std::string(kBranch) +
              ": its unpushed commits are in the local repository " + repo_ + " only)"));
}

// --- CheckpointAndRemove ---

TEST_F(CleanupTest, DirtyWorktreeIsCommittedPushedAndRemoved) {
  testutil::WriteFile(fs::path(worktree_) / "README.md", "# widget, edited\n");
  testutil::WriteFile(fs::path(worktree_) / "new" / "file.txt", "untracked\n");

  CheckpointAndRemove({}, worktree_, repo_, 7, "", roots_, logger_);

  EXPECT_FALSE(fs::exists(worktree_));
  EXPECT_FALSE(listedWorktree(worktree_));
  EXPECT_EQ(originSubject(kBranch), "wip: quorlane checkpoint (run 7)");
  EXPECT_EQ(originFile(kBranch, "README.md"), "# widget, edited");
  EXPECT_EQ(originFile(kBranch, "new/file.txt"), "untracked");
  EXPECT_THAT(Log(), IsEmpty());
}

TEST_F(CleanupTest, NewFilesTheUsersSettingsHideAreCheckpointed) {
  world_.Git(repo_, {"config", "--global", "status.showUntrackedFiles", "no"});
  testutil::WriteFile(fs::path(worktree_) / "src" / "new.cpp", "// all of the work\n");

  CheckpointAndRemove({}, worktree_, repo_, 7, std::string(kBranch), roots_, logger_);

  EXPECT_FALSE(fs::exists(worktree_));
  EXPECT_EQ(originSubject(kBranch), "wip: quorlane checkpoint (run 7)");
  EXPECT_EQ(originFile(kBranch, "src/new.cpp"), "// all of the work");
  EXPECT_THAT(Log(), IsEmpty());
}

// A task's repository given as any folder of the user's clone: the run's
// worktree is still that repository's, so it is saved and removed as any.
TEST_F(CleanupTest, AWorktreeOfARepositoryNamedByAnyOfItsFoldersIsSaved) {
  int64_t task = 10;
  for (const auto& shape : world_.UnusualRepos("user")) {
    SCOPED_TRACE(shape.name);
    ++task;
    const std::string branch = "quorlane/" + std::to_string(task) + "-fix";
    const std::string wt =
        (world_.Root() / "worktrees" / ("task-" + std::to_string(task))).string();
    auto added = git::AddWorktree({}, shape.path, wt, branch, "main");
    ASSERT_TRUE(added) << added.error().message;
    testutil::WriteFile(fs::path(wt) / "work.txt", "the agent's work\n");

    CheckpointAndRemove({}, wt, shape.path, task, branch, roots_, logger_);

    EXPECT_FALSE(fs::exists(wt));
    EXPECT_EQ(world_.Git(shape.path, {"worktree", "list", "--porcelain"}).find(wt),
              std::string::npos);
    EXPECT_EQ(originFile(branch, "work.txt"), "the agent's work");
  }
  EXPECT_THAT(Log(), IsEmpty());
}

// The agent left the task's branch: for the default branch (free here, as
// the user's clone is elsewhere) and for a branch of its own. Neither branch
// gets a commit or a push; the work is on a pushed branch of ours, and one
// line says where everything is.
TEST_F(CleanupTest, WorkOffTheTasksBranchGoesOnABranchOfOurs) {
  world_.Git(repo_, {"checkout", "--quiet", "--detach"});
  struct Case {
    std::string name;
    std::string agent;      // the branch the agent was on
    bool commit;            // whether it committed there
    std::string wantAhead;  // the end of the line
  };
  const Case cases[] = {
      {"the default branch", "main", false, ""},
      {"a branch of its own", "feature-x", true,
       "; feature-x keeps the agent's 1 commit origin lacks in {repo}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wt = (world_.Root() / "worktrees" / "task-3").string();
    world_.Git(repo_, {"worktree", "add", "--quiet", "-b", "quorlane/3-fix", wt, "origin/main"});
    if (c.agent == "main")
      world_.Git(wt, {"checkout", "--quiet", "main"});
    else
      world_.Git(wt, {"switch", "--quiet", "-c", c.agent});
    if (c.commit) world_.Commit(wt, "agent.txt", "committed\n", "agent work");
    testutil::WriteFile(fs::path(wt) / "loose.txt", "not committed\n");
    const std::string agentHead = world_.Head(wt);
    const std::string originMain = world_.Head(world_.Origin(), "main");
    fs::remove(world_.Root() / "quorlane.log");
    logger_ = log::New((world_.Root() / "quorlane.log").string(), false);

    CheckpointAndRemove({}, wt, repo_, 7, "quorlane/3-fix", roots_, logger_);

    EXPECT_FALSE(fs::exists(wt));
    EXPECT_EQ(world_.Head(world_.Origin(), "main"), originMain) << "origin's main is untouched";
    EXPECT_EQ(world_.Head(repo_, "refs/heads/" + c.agent), agentHead)
        << "the agent's branch keeps what it had, no checkpoint on it";
    EXPECT_NE(world_.TryGit(world_.Origin(), {"rev-parse", "--verify", "feature-x"}).first, 0);
    const std::string kept =
        world_.Git(world_.Origin(),
                   {"for-each-ref", "--format=%(refname:short)", "refs/heads/quorlane/3-kept-*"});
    ASSERT_THAT(kept, StartsWith("quorlane/3-kept-"));
    EXPECT_EQ(originFile(kept, "loose.txt"), "not committed");
    if (c.commit) {
      EXPECT_EQ(originFile(kept, "agent.txt"), "committed");
    }
    std::string ahead = c.wantAhead;
    if (auto at = ahead.find("{repo}"); at != std::string::npos) ahead.replace(at, 6, repo_);
    EXPECT_THAT(Log(),
                ElementsAre("[WARN] run 7: task 3: worktree " + wt + " was on branch " + c.agent +
                            ", not the task's quorlane/3-fix: saved its work as "
                            "branch " +
                            kept + ", pushed to origin" + ahead));
    world_.Git(world_.Origin(), {"branch", "-D", kept});
    world_.Git(repo_, {"branch", "-D", kept, "quorlane/3-fix"});
  }
}

// A pass over a worktree an earlier pass left on the branch it kept work on
// (its commit was refused, or a restart cut it short) puts the work on that
// same branch, whoever runs it, and says where it is.
TEST_F(CleanupTest, ALaterPassGoesOnTheBranchAnEarlierOneKept) {
  world_.Git(repo_, {"checkout", "--quiet", "--detach"});
  for (const std::string& taskBranch : {std::string("quorlane/3-fix"), std::string("")}) {
    SCOPED_TRACE(taskBranch.empty() ? "recover" : "a run's end");
    const std::string wt = (world_.Root() / "worktrees" / "task-3").string();
    world_.Git(repo_, {"worktree", "add", "--quiet", "-b", "quorlane/3-fix", wt, "origin/main"});
    world_.Git(wt, {"switch", "--quiet", "-c", "feature-x"});
    testutil::WriteFile(fs::path(wt) / "loose.txt", "not committed\n");
    hook("pre-commit", "exit 1\n");
    CheckpointAndRemove({}, wt, repo_, 7, "quorlane/3-fix", roots_, logger_);
    ASSERT_TRUE(fs::exists(wt));
    const std::string kept = world_.Git(wt, {"rev-parse", "--abbrev-ref", "HEAD"});
    ASSERT_THAT(kept, StartsWith("quorlane/3-kept-"));
    fs::remove(world_.Root() / "hooks" / "pre-commit");
    fs::remove(world_.Root() / "quorlane.log");
    logger_ = log::New((world_.Root() / "quorlane.log").string(), false);

    CheckpointAndRemove({}, wt, repo_, 8, taskBranch, roots_, logger_);

    EXPECT_FALSE(fs::exists(wt));
    EXPECT_EQ(originFile(kept, "loose.txt"), "not committed");
    EXPECT_EQ(world_.Git(repo_, {"for-each-ref", "--format=%(refname:short)",
                                 "refs/heads/quorlane/3-kept-*"}),
              kept)
        << "no second kept branch";
    EXPECT_THAT(Log(),
                ElementsAre("[WARN] run 8: task 3: worktree " + wt + " is on branch " + kept +
                            ", which an earlier clean-up made to keep its work: pushed to "
                            "origin"));
    world_.Git(world_.Origin(), {"branch", "-D", kept});
    world_.Git(repo_, {"branch", "-D", kept, "quorlane/3-fix", "feature-x"});
  }
}

// An orphan or unborn branch has no commit for the line to say it keeps.
TEST_F(CleanupTest, WorkOnABranchWithoutACommitIsSavedAndTheLineSaysSo) {
  struct Case {
    std::string name;
    std::vector<std::string> move;  // how the agent left the branch
    std::string branch;
  };
  const Case cases[] = {
      {"orphan", {"checkout", "--quiet", "--orphan", "fresh-start"}, "fresh-start"},
      {"unborn", {"symbolic-ref", "HEAD", "refs/heads/gone"}, "gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wt = (world_.Root() / "worktrees" / "task-3").string();
    world_.Git(repo_, {"worktree", "add", "--quiet", "-b", "quorlane/3-fix", wt, "origin/main"});
    world_.Git(wt, c.move);
    testutil::WriteFile(fs::path(wt) / "loose.txt", "not committed\n");
    fs::remove(world_.Root() / "quorlane.log");
    logger_ = log::New((world_.Root() / "quorlane.log").string(), false);

    CheckpointAndRemove({}, wt, repo_, 7, "quorlane/3-fix", roots_, logger_);

    EXPECT_FALSE(fs::exists(wt));
    const std::string kept =
        world_.Git(world_.Origin(),
                   {"for-each-ref", "--format=%(refname:short)", "refs/heads/quorlane/3-kept-*"});
    ASSERT_THAT(kept, StartsWith("quorlane/3-kept-"));
    EXPECT_EQ(originFile(kept, "loose.txt"), "not committed");
    EXPECT_THAT(Log(),
                ElementsAre("[WARN] run 7: task 3: worktree " + wt + " was on branch " + c.branch +
                            ", which has no commit yet, not the task's quorlane/3-fix: "
                            "saved its work as branch " +
                            kept + ", pushed to origin"));
    world_.Git(world_.Origin(), {"branch", "-D", kept});
    world_.Git(repo_, {"branch", "-D", kept, "quorlane/3-fix"});
  }
}

TEST_F(CleanupTest, APushThatFailsSaysTheCommitsAreLocal) {
  testutil::WriteFile(fs::path(worktree_) / "work.txt", "an hour of work\n");
  world_.Git(repo_, {"remote", "set-url", "--push", "origin",
                     (world_.Root() / "unreachable.git").string()});

  CheckpointAndRemove({}, worktree_, repo_, 7, std::string(kBranch), roots_, logger_);

  EXPECT_FALSE(fs::exists(worktree_));
  EXPECT_EQ(world_.Git(repo_, {"show", std::string(kBranch) + ":work.txt"}), "an hour of work")
      << "the branch holds it in the repository";
  EXPECT_THAT(Log(), ElementsAre("[WARN] run 7: task 1: could not push branch " +
                                 std::string(kBranch) + " to origin (exit status 128: fatal: '" +
                                 (world_.Root() / "unreachable.git").string() +
                                 "' does not appear to be a git repository): its 1 commit origin "
                                 "lacks are in "
                                 "the local repository " +
                                 repo_ + " only"));
}

TEST_F(CleanupTest, ACancelledLookupIsTheReasonGiven) {
  base::CancelSource source;
  source.Cancel(base::MakeError("cancelled", base::ErrorKind::Cancelled));
  const WorktreeCleanup done =
      CleanupLockedWorktree(source.Token(), worktree_, repo_, roots_.worktrees, 7, "");
  EXPECT_TRUE(done.kept);
  EXPECT_EQ(done.reason, "resolve repository of " + worktree_ + ": cancelled");
  EXPECT_TRUE(listedWorktree(worktree_));
}

// What the agent left outside its worktree is told at the run's end: a
// stash in the repository and a worktree beside its own, but not the
// worktrees other runs made meanwhile.
TEST_F(CleanupTest, LeftoversOutsideTheWorkspaceAreReported) {
  const internal::StartState start = internal::readStartState({}, repo_);
  testutil::WriteFile(fs::path(worktree_) / "README.md", "stashed away\n");
  world_.Git(worktree_, {"stash", "push", "--quiet", "-m", "half done"});
  const std::string extra = (world_.Root() / "elsewhere").string();
  world_.Git(worktree_, {"worktree", "add", "--quiet", "-b", "side", extra});
  const std::string otherRun = (world_.Root() / "worktrees" / "task-9").string();
  world_.Git(repo_, {"worktree", "add", "--quiet", "-b", "quorlane/9-x", otherRun, "origin/main"});

  // Another run's stash in the same repository, made on its own branch.
  testutil::WriteFile(fs::path(otherRun) / "README.md", "theirs\n");
  world_.Git(otherRun, {"stash", "push", "--quiet", "-m", "not ours"});

  internal::reportLeftovers({}, logger_, 7, 1, worktree_, repo_, {repo_, repo_},
                            git::OwnBranch{std::string(kBranch), 1}, std::string(kBranch), start,
                            roots_);

  EXPECT_THAT(Log(), ElementsAre("[WARN] run 7: task 1: the agent left a stash entry in " + repo_ +
                                     ": stash@{1} (On " + std::string(kBranch) + ": half done)",
                                 "[WARN] run 7: task 1: the agent added worktree " + extra +
                                     " (branch side) beside its own; it is left as it is"));

  // Agent mode asks only about stashes, in the repositories its worktrees
  // belonged to.
  fs::remove(world_.Root() / "quorlane.log");
  logger_ = log::New((world_.Root() / "quorlane.log").string(), false);
  internal::StartState later = start;
  later.at += std::chrono::hours(1);
  internal::reportLeftovers({}, logger_, 7, 1, worktree_, "", {repo_}, git::OwnBranch{"", 1}, "",
                            later, roots_);
  EXPECT_THAT(Log(), IsEmpty()) << "the stash is older than the run";
}

TEST_F(CleanupTest, FailedCheckpointWithCleanStatusIsRemoved) {
  // The commit is refused by a hook that also throws the changes away, so
  // the status is clean again by the time it is asked.
  hook("pre-commit", "git reset -q --hard\ngit clean -fdq\nexit 1\n");
  testutil::WriteFile(fs::path(worktree_) / "scratch.txt", "thrown away by the hook\n");

  CheckpointAndRemove({}, worktree_, repo_, 7, "", roots_, logger_);

  EXPECT_FALSE(fs::exists(worktree_));
  EXPECT_THAT(Log(),
              ElementsAre("[WARN] " + run(7) + "checkpoint failed: git commit: exit status 1"));
}

TEST_F(CleanupTest, FailedCheckpointWithChangesIsKept) {
  // Another git holding the index makes `git add` fail; status still reads.
  const std::string lock =
      world_.Git(worktree_, {"rev-parse", "--path-format=absolute", "--git-path", "index.lock"});
  testutil::WriteFile(lock, "");
  testutil::WriteFile(fs::path(worktree_) / "work.txt", "an hour of work\n");

  CheckpointAndRemove({}, worktree_, repo_, 7, "", roots_, logger_);

  EXPECT_EQ(testutil::ReadFile(fs::path(worktree_) / "work.txt"), "an hour of work\n");
  EXPECT_TRUE(listedWorktree(worktree_));
  EXPECT_THAT(Log(), ElementsAre("[WARN] " + run(7) +
                                     "checkpoint failed: git add: exit status 128: fatal: Unable "
                                     "to create '" +
                                     lock + "': File exists.",
                                 "[WARN] " + run(7) + "keeping worktree " + worktree_ +
                                     " (uncommitted changes would be lost)"));
}

// Ignore rules the agent wrote during its run hide its new files from git:
// they are work, but no commit of ours takes them (a secret, a build the
// agent meant to keep out), so the worktree stays with them and its line
// names them. What the rules of the run's start ignored goes with the
// worktree, as always.
TEST_F(CleanupTest, FilesTheRunsOwnIgnoreRulesHideKeepTheWorktree) {
  world_.Commit(repo_, ".gitignore", "build/\n", "ignore the build");
  world_.Git(repo_, {"push", "--quiet", "origin", "HEAD:main"});
  const fs::path exclude =
      world_.Git(repo_, {"rev-parse", "--path-format=absolute", "--git-common-dir"}) +
      "/info/exclude";
  testutil::WriteFile(exclude, "secret.env\n");
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> agent;  // in the worktree
    std::vector<std::string> committed;          // on origin afterwards
    std::vector<std::string> hidden;             // kept in the worktree, named
  };
  const std::vector<Case> cases = {
      {"a .gitignore of everything",
       [&](const fs::path& wt) {
         testutil::WriteFile(wt / ".gitignore", "*\n");
         testutil::WriteFile(wt / "src" / "new.cpp", "// the work\n");
         testutil::WriteFile(wt / "build" / "out.o", "built before and after\n");
       },
       {".gitignore"},
       {"src/new.cpp"}},
      {"a folder of new work ignored whole, holding a build the start ignored",
       [&](const fs::path& wt) {
         testutil::WriteFile(wt / ".gitignore", "build/\nlib/\n");
         testutil::WriteFile(wt / "lib" / "a.c", "int a;\n");
         testutil::WriteFile(wt / "lib" / "build" / "a.o", "built\n");
       },
       {".gitignore"},
       {"lib/a.c"}},
      {"a line in the repository's info/exclude",
       [&](const fs::path& wt) {
         testutil::WriteFile(exclude, "secret.env\n*.md\n");
         testutil::WriteFile(wt / "notes.md", "the plan\n");
         testutil::WriteFile(wt / "secret.env", "TOKEN=x\n");
         testutil::WriteFile(wt / "work.txt", "committed as ever\n");
       },
       {"work.txt"},
       {"notes.md"}},
      {"our own rules for images copied at a later run's start",
       [&](const fs::path& wt) {
         testutil::WriteFile(wt / "attachments" / ".gitignore", "/.gitignore\n/shot.png\n");
         testutil::WriteFile(wt / "attachments" / "shot.png", "png\n");
         git::RecordIgnoreBaseline({}, wt.string(), {"attachments/.gitignore"});
         testutil::WriteFile(wt / "attachments" / "notes.md", "beside the image\n");
       },
       {"attachments/notes.md"},
       {}},
      {"rules unchanged",
       [&](const fs::path& wt) {
         testutil::WriteFile(wt / "secret.env", "TOKEN=x\n");
         testutil::WriteFile(wt / "build" / "out.o", "built\n");
       },
       {},
       {}},
  };
  int64_t task = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++task;
    const std::string branch = "quorlane/" + std::to_string(task) + "-hide";
    const std::string wt =
        (world_.Root() / "worktrees" / ("task-" + std::to_string(task))).string();
    world_.Git(repo_, {"worktree", "add", "--quiet", "-b", branch, wt, "origin/main"});
    git::RecordIgnoreBaseline({}, wt);
    c.agent(wt);
    const fs::path logFile = world_.Root() / ("hide-" + std::to_string(task) + ".log");

    CheckpointAndRemove({}, wt, repo_, task, branch, roots_, log::New(logFile.string(), false));

    for (const std::string& file : c.committed)
      EXPECT_EQ(world_.TryGit(world_.Origin(), {"cat-file", "-e", branch + ":" + file}).first, 0)
          << file;
    for (std::string_view file : {"build/out.o", "lib/build/a.o", "secret.env",
                                  "attachments/shot.png", "src/new.cpp", "lib/a.c", "notes.md"})
      EXPECT_NE(world_.TryGit(world_.Origin(), {"cat-file", "-e", branch + ":" + std::string(file)})
                    .first,
                0)
          << file << " is no commit's";
    if (c.hidden.empty()) {
      EXPECT_FALSE(fs::exists(wt));
      EXPECT_THAT(testutil::LogMessages(logFile), IsEmpty());
    } else {
      for (const std::string& file : c.hidden) EXPECT_TRUE(fs::exists(fs::path(wt) / file)) << file;
      EXPECT_THAT(testutil::LogMessages(logFile),
                  ElementsAre("[WARN] run " + std::to_string(task) + ": keeping worktree " + wt +
                              " (ignore rules written during the run hide 1 new file from git: " +
                              c.hidden[0] + ")"));
    }
    testutil::WriteFile(exclude, "secret.env\n");
  }
}

// Settings that make git refuse the checkpoint: the worktree stays, and the
// line says why in git's own words. A machine without a git identity is no
// such setting: the checkpoint is ours, so it gets our identity.
TEST_F(CleanupTest, WhyGitRefusedTheCheckpointIsInItsLine) {
  struct Case {
    std::string name;
    std::vector<std::vector<std::string>> config;  // `git config` arguments in the clone
    std::function<void()> state;                   // what the agent left in the worktree
    std::string failure;                           // "" when the checkpoint goes through
  };
  const fs::path wt(worktree_);
  const std::vector<Case> cases = {
      {"no identity",
       {{"--global", "--unset", "user.name"},
        {"--global", "--unset", "user.email"},
        {"--global", "user.useConfigOnly", "true"}},
       [&] { testutil::WriteFile(wt / "work.txt", "work\n"); },
       ""},
      {"signing that fails",
       {{"commit.gpgSign", "true"}, {"gpg.program", "false"}},
       [&] { testutil::WriteFile(wt / "signed.txt", "work\n"); },
       "git commit: exit status 128: error: gpg failed to sign the data; fatal: failed to write "
       "commit object"},
      {"a required clean filter that fails",
       {{"filter.lfsish.clean", "false"}, {"filter.lfsish.required", "true"}},
       [&] {
         testutil::WriteFile(wt / ".gitattributes", "*.bin filter=lfsish\n");
         testutil::WriteFile(wt / "blob.bin", "data\n");
       },
       "git add: exit status 128: error: external filter 'false' failed; fatal: blob.bin: clean "
       "filter 'lfsish' failed"},
      {"a sparse checkout",
       {},
       [&] {
         world_.Git(worktree_, {"sparse-checkout", "set", "docs"});
         testutil::WriteFile(wt / "src" / "new.cpp", "// outside the cone\n");
       },
       "git add: exit status 1: The following paths and/or pathspecs matched paths that exist "
       "outside of your sparse-checkout definition, so will not be updated in the index: "
       "src/new.cpp"},
  };
  int64_t runID = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++runID;
    const fs::path logFile = world_.Root() / ("case-" + std::to_string(runID) + ".log");
    auto logger = log::New(logFile.string(), false);
    if (!fs::exists(worktree_))
      world_.Git(repo_, {"worktree", "add", "--quiet", worktree_, std::string(kBranch)});
    for (const auto& args : c.config) {
      std::vector<std::string> cmd = {"config"};
      cmd.insert(cmd.end(), args.begin(), args.end());
      world_.Git(repo_, cmd);
    }
    c.state();

    CheckpointAndRemove({}, worktree_, repo_, runID, std::string(kBranch), roots_, logger);

    if (c.failure.empty()) {
      EXPECT_FALSE(fs::exists(worktree_));
      EXPECT_EQ(
          world_.Git(world_.Origin(), {"log", "-1", "--format=%an <%ae>", std::string(kBranch)}),
          "quorlane <quorlane@localhost>");
      EXPECT_EQ(originFile(kBranch, "work.txt"), "work");
      EXPECT_THAT(testutil::LogMessages(logFile), IsEmpty());
    } else {
      EXPECT_TRUE(listedWorktree(worktree_));
      EXPECT_THAT(testutil::LogMessages(logFile),
                  ElementsAre("[WARN] " + run(runID) + "checkpoint failed: " + c.failure,
                              "[WARN] " + run(runID) + "keeping worktree " + worktree_ +
                                  " (uncommitted changes would be lost)"));
      // The next case gets a worktree of its own.
      world_.Git(repo_, {"worktree", "remove", "--force", worktree_});
    }
    for (const auto& args : c.config) {
      if (args.size() == 2 && args[0] != "--global")
        world_.Git(repo_, {"config", "--unset", args[0]});
    }
    if (c.name == "no identity") {
      world_.Git(repo_, {"config", "--global", "user.name", "Test"});
      world_.Git(repo_, {"config", "--global", "user.email", "test@example.com"});
      world_.Git(repo_, {"config", "--global", "--unset", "user.useConfigOnly"});
    }
  }
}

// What the agent may leave in its worktree that a checkpoint cannot save by
// itself: commits on a detached HEAD (checked out, mid-rebase), and a clone
// put where the worktree was. The work is on origin or still in its folder
// afterwards, and the log says which.
TEST_F(CleanupTest, WorkNoBranchHoldsIsSavedOrKept) {
  struct Case {
    std::string name;
    std::function<void(const std::string& wt)> agent;
    std::string committed;  // agent.txt on the kept branch; "" when the folder stays
    std::string loose;      // loose.txt, committed by the checkpoint or left in the folder
    std::string wantLog;    // after "run 7: "
  };
  const Case cases[] = {
      {"commits on a detached HEAD",
       [&](const std::string& wt) {
         world_.Git(wt, {"checkout", "--quiet", "--detach"});
         testutil::WriteFile(fs::path(wt) / "agent.txt", "committed detached\n");
         world_.Git(wt, {"add", "agent.txt"});
         world_.Git(wt, {"commit", "--quiet", "-m", "agent work"});
         testutil::WriteFile(fs::path(wt) / "loose.txt", "not committed\n");
       },
       "committed detached", "not committed",
       "saved the detached HEAD of {wt} as branch {kept}, pushed to origin"},
      {"stopped mid-rebase",
       [&](const std::string& wt) {
         testutil::WriteFile(fs::path(wt) / "agent.txt", "one\n");
         world_.Git(wt, {"add", "agent.txt"});
         world_.Git(wt, {"commit", "--quiet", "-m", "agent work"});
         world_.Git(wt, {"-c", "sequence.editor=sed -i s/^pick/edit/", "rebase", "--quiet", "-i",
                         "HEAD~1"});
         testutil::WriteFile(fs::path(wt) / "loose.txt", "mid-rebase\n");
       },
       "one", "mid-rebase", "saved the detached HEAD of {wt} as branch {kept}, pushed to origin"},
      {"a plain clone in its place",
       [&](const std::string& wt) {
         fs::remove_all(wt);
         world_.Git(world_.Root(), {"clone", "--quiet", world_.Origin(), wt});
         testutil::WriteFile(fs::path(wt) / "loose.txt", "in the clone\n");
       },
       "", "in the clone", "keeping worktree {wt} (not a linked worktree of {repo})"},
      {"a nested clone with a commit of its own",
       [&](const std::string& wt) {
         world_.Git(world_.Root(), {"clone", "--quiet", world_.Origin(), wt + "/dep"});
         world_.Commit(wt + "/dep", "dep.txt", "nested\n", "nested work");
         testutil::WriteFile(fs::path(wt) / "loose.txt", "beside the clone\n");
       },
       "", "beside the clone",
       "keeping worktree {wt} (nested repository dep has commits no remote holds)"},
  };
  auto fill = [](std::string text, std::string_view key, const std::string& value) {
    if (auto at = text.find(key); at != std::string::npos) text.replace(at, key.size(), value);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string wt = (world_.Root() / "worktrees" / "task-3").string();
    world_.Git(repo_, {"worktree", "add", "--quiet", "-b",
                       "quorlane/3-case-" + std::to_string(&c - cases), wt, "origin/main"});
    c.agent(wt);
    const std::string mainBefore = world_.Git(world_.Origin(), {"rev-parse", "main"});
    fs::remove(world_.Root() / "quorlane.log");
    logger_ = log::New((world_.Root() / "quorlane.log").string(), false);

    CheckpointAndRemove({}, wt, repo_, 7, "", roots_, logger_);

    EXPECT_EQ(world_.Git(world_.Origin(), {"rev-parse", "main"}), mainBefore)
        << "nothing lands on origin's main";
    const auto log = Log();
    ASSERT_EQ(log.size(), 1u) << ::testing::PrintToString(log);
    if (c.committed.empty()) {
      EXPECT_EQ(testutil::ReadFile(fs::path(wt) / "loose.txt"), c.loose + "\n");
      EXPECT_EQ(log[0], "[WARN] run 7: " + fill(fill(c.wantLog, "{wt}", wt), "{repo}", repo_));
      fs::remove_all(wt);
      world_.Git(repo_, {"worktree", "prune"});
      continue;
    }
    EXPECT_FALSE(fs::exists(wt));
    const std::string kept =
        world_.Git(world_.Origin(),
                   {"for-each-ref", "--format=%(refname:short)", "refs/heads/quorlane/3-kept-*"});
    ASSERT_THAT(kept, StartsWith("quorlane/3-kept-"));
    EXPECT_EQ(originSubject(kept), "wip: quorlane checkpoint (run 7)");
    EXPECT_EQ(originFile(kept, "agent.txt"), c.committed);
    EXPECT_EQ(originFile(kept, "loose.txt"), c.loose);
    EXPECT_EQ(log[0], "[WARN] run 7: " + fill(fill(c.wantLog, "{wt}", wt), "{kept}", kept));
    world_.Git(world_.Origin(), {"branch", "-D", kept});
    world_.Git(repo_, {"branch", "-D", kept});
  }
}

TEST_F(CleanupTest, NothingOutsideItsRootIsTouched) {
  // The user's own clone with work in it, reached through a run row's path
  // or through a link inside a root.
  testutil::WriteFile(fs::path(repo_) / "mine.txt", "the user's own work\n");
  const std::string link = (world_.Root() / "worktrees" / "task-9").string();
  fs::create_directory_symlink(repo_, link);
  const std::string agentLink = (world_.Root() / "agentwork" / "task-9").string();
  fs::create_directories(world_.Root() / "agentwork");
  fs::create_directory_symlink(repo_, agentLink);
  const std::string inAgentRoot = (world_.Root() / "agentwork" / "task-8").string();
  world_.Git(repo_, {"worktree", "add", "--quiet", "-b", "quorlane/8", inAgentRoot, "origin/main"});
  testutil::WriteFile(fs::path(inAgentRoot) / "work.txt", "work\n");
  const std::string wtRoot = roots_.worktrees, agentRoot = roots_.agentWork;
  struct Case {
    std::string path, repo, want;
  };
  const Case cases[] = {
      {repo_, repo_, "keeping worktree " + repo_ + " (outside the worktree root " + wtRoot + ")"},
      {wtRoot + "/../widget", repo_,
       "keeping worktree " + wtRoot + "/../widget (outside the worktree root " + wtRoot + ")"},
      {link, repo_, "keeping worktree " + link + " (outside the worktree root " + wtRoot + ")"},
      {inAgentRoot, repo_,
       "keeping worktree " + inAgentRoot + " (outside the worktree root " + wtRoot + ")"},
      {repo_, "",
       "keeping agent workdir " + repo_ + " (outside the agent work root " + agentRoot + ")"},
      {agentLink, "",
       "keeping agent workdir " + agentLink + " (outside the agent work root " + agentRoot + ")"},
  };
  const std::string mainBefore = world_.Git(world_.Origin(), {"rev-parse", "main"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove(world_.Root() / "quorlane.log");
    logger_ = log::New((world_.Root() / "quorlane.log").string(), false);

    CheckpointAndRemove({}, c.path, c.repo, 7, "", roots_, logger_);

    EXPECT_THAT(Log(), ElementsAre("[WARN] " + run(7) + c.want));
    EXPECT_EQ(world_.Git(repo_, {"status", "--porcelain"}), "?? mine.txt");
    EXPECT_EQ(world_.Git(world_.Origin(), {"rev-parse", "main"}), mainBefore);
    EXPECT_TRUE(fs::is_symlink(link) && fs::is_symlink(agentLink));
    EXPECT_EQ(testutil::ReadFile(fs::path(inAgentRoot) / "work.txt"), "work\n");
    EXPECT_FALSE(fs::exists(world_.Root() / ".widget.lock")) << "no lock file beside it either";
  }
  // What the locked steps of the run and of recover decide alike.
  EXPECT_EQ(CleanupLockedWorktree({}, repo_, repo_, wtRoot, 7, "").reason,
            "outside the worktree root " + wtRoot);
  EXPECT_EQ(CleanupLockedWorktree({}, link, repo_, wtRoot, 7, "").reason,
            "outside the worktree root " + wtRoot);
  EXPECT_EQ(world_.Git(repo_, {"status", "--porcelain"}), "?? mine.txt");
}

TEST_F(CleanupTest, EndedCancellationKeepsTheWorktree) {
  base::CancelSource source;
  source.Cancel(base::MakeError("daemon shutting down", base::ErrorKind::Cancelled));
  for (bool dirty : {false, true}) {
    SCOPED_TRACE(dirty ? "dirty" : "clean");
    if (dirty) testutil::WriteFile(fs::path(worktree_) / "work.txt", "work\n");
    fs::remove(world_.Root() / "quorlane.log");
    logger_ = log::New((world_.Root() / "quorlane.log").string(), false);

    CheckpointAndRemove(source.Token(), worktree_, repo_, 7, "", roots_, logger_);

    EXPECT_TRUE(fs::exists(worktree_));
    EXPECT_TRUE(listedWorktree(worktree_));
    // The stop was asked for: the worktree waits for the next run.
    EXPECT_THAT(Log(), ElementsAre("[INFO] " + run(7) + "keeping worktree " + worktree_ +
                                   " for the next run, the daemon is stopping (daemon shutting "
                                   "down)"));
  }
}

TEST_F(CleanupTest, NothingToCleanDoesNothing) {
  const std::string missing = (world_.Root() / "worktrees" / "task-2").string();
  CheckpointAndRemove({}, "", repo_, 7, "", roots_, logger_);
  CheckpointAndRemove({}, missing, repo_, 7, "", roots_, logger_);
  CheckpointAndRemove({}, missing, "", 7, "", roots_, logger_);
  EXPECT_FALSE(fs::exists(world_.Root() / "worktrees" / ".task-2.lock")) << "no lock for nothing";
  EXPECT_TRUE(fs::exists(worktree_));
  EXPECT_THAT(Log(), IsEmpty());
}

TEST_F(CleanupTest, ACleanUpInProgressLeavesTheSecondNothingToDo) {
  // The first clean-up's push waits in a hook until the second has returned.
  const fs::path pushes = world_.Root() / "pushes.log";
  const fs::path go = world_.Root() / "go";
  hook("pre-push", "echo start >> '" + pushes.string() + "'\nwhile [ ! -e '" + go.string() +
                       "' ]; do sleep 0.05; done\necho end >> '" + pushes.string() + "'\n");
  testutil::WriteFile(fs::path(worktree_) / "work.txt", "work\n");

  std::thread first([&] { CheckpointAndRemove({}, worktree_, repo_, 7, "", roots_, logger_); });
  // No assertion may leave the wait: first must be released and joined.
  const ::testing::AssertionResult inHook = testutil::Eventually(
      [&] { return !testutil::ReadLines(pushes).empty(); }, "the first push to reach its hook");
  EXPECT_TRUE(inHook);
  if (inHook) CheckpointAndRemove({}, worktree_, repo_, 8, "", roots_, logger_);
  testutil::WriteFile(go, "");
  first.join();

  // Unserialised, the second would have run its own checkpoint and push
  // while the first's was still in the hook.
  EXPECT_THAT(testutil::ReadLines(pushes), ElementsAre("start", "end"));
  EXPECT_FALSE(fs::exists(worktree_));
  EXPECT_EQ(originFile(kBranch, "work.txt"), "work");
  EXPECT_THAT(Log(), ElementsAre("[INFO] " + run(8) + "leaving worktree " + worktree_ +
                                 " alone, it is in use"));
}

TEST_F(CleanupTest, AWorkspaceSomeoneHoldsIsLeftAlone) {
  // A run of another daemon holds its workspace for as long as it runs.
  const std::string workdir = (world_.Root() / "agentwork" / "task-3").string();
  testutil::WriteFile(fs::path(workdir) / ".DS_Store", "");
  struct Case {
    std::string path, repo, what;
  };
  const Case cases[] = {{worktree_, repo_, "worktree"}, {workdir, "", "agent workdir"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove(world_.Root() / "quorlane.log");
    logger_ = log::New((world_.Root() / "quorlane.log").string(), false);
    {
      ASSERT_OK_AND_ASSIGN(auto held, git::WorkspaceLock::Acquire({}, c.path));
      // Neither holds work: without the lock both would go at once.
      CheckpointAndRemove({}, c.path, c.repo, 7, "", roots_, logger_);
      EXPECT_TRUE(fs::exists(c.path));
      EXPECT_THAT(Log(), ElementsAre("[INFO] " + run(7) + "leaving " + c.what + " " + c.path +
                                     " alone, it is in use"));
    }
    CheckpointAndRemove({}, c.path, c.repo, 7, "", roots_, logger_);
    EXPECT_FALSE(fs::exists(c.path)) << "once free, it is cleaned up";
  }
}

// --- agent work folders ---

TEST_F(CleanupTest, AgentWorkdirWithImageCopiesKeepsThemAfterSavingItsWorktrees) {
  // The agent's own worktree with uncommitted work, and the images the run
  // copied in: the work is saved and the worktree removed, the copies stay.
  const std::string workdir = (world_.Root() / "agentwork" / "task-4").string();
  const std::string agentTree = workdir + "/widget";
  world_.Git(repo_,
             {"worktree", "add", "--quiet", "-b", "quorlane/4-change", agentTree, "origin/main"});
  testutil::WriteFile(fs::path(agentTree) / "change.txt", "agent work\n");
  testutil::WriteFile(fs::path(workdir) / "attachments" / "shot.png", "png");

  CheckpointAndRemove({}, workdir, "", 9, "", roots_, logger_);

  EXPECT_EQ(originSubject("quorlane/4-change"), "wip: quorlane checkpoint (run 9)");
  EXPECT_FALSE(fs::exists(agentTree));
  EXPECT_TRUE(fs::exists(fs::path(workdir) / "attachments" / "shot.png"));
  EXPECT_THAT(Log(), ElementsAre("[INFO] " + run(9) + "keeping agent workdir " + workdir +
                                 ", no branch backs the work in it"));
}

TEST_F(CleanupTest, AgentWorkdirKeptForAWorktreeItCannotSave) {
  const std::string workdir = (world_.Root() / "agentwork" / "task-5").string();
  const std::string agentTree = workdir + "/repos/widget";
  world_.Git(repo_, {"worktree", "add", "--quiet", "--detach", agentTree, "origin/main"});
  testutil::WriteFile(fs::path(agentTree) / "change.txt", "agent work\n");

  CheckpointAndRemove({}, workdir, "", 9, "", roots_, logger_);

  EXPECT_EQ(testutil::ReadFile(fs::path(agentTree) / "change.txt"), "agent work\n");
  EXPECT_THAT(Log(), ElementsAre("[WARN] " + run(9) + "keeping agent workdir " + workdir + " (" +
                                 agentTree + ": detached HEAD with uncommitted changes)"));
}

TEST_F(CleanupTest, AgentWorkdirWithOnlyFinderLitterGoes) {
  const std::string workdir = (world_.Root() / "agentwork" / "task-6").string();
  testutil::WriteFile(fs::path(workdir) / "sub" / ".DS_Store", "");
  testutil::WriteFile(fs::path(workdir) / ".DS_Store", "");
  CheckpointAndRemove({}, workdir, "", 9, "", roots_, logger_);
  EXPECT_FALSE(fs::exists(workdir));
  EXPECT_THAT(Log(), IsEmpty());
}

TEST_F(CleanupTest, AgentWorkdirWhoseRemovalFailsIsReported) {
  const std::string workdir = (world_.Root() / "agentwork" / "task-7").string();
  const std::string pinned = workdir + "/.DS_Store";
  testutil::WriteFile(pinned, "");
  // An immutable file cannot be unlinked, not even by root.
  if (!chattr("+i", pinned)) GTEST_SKIP() << "chattr +i is not available here";
  CheckpointAndRemove({}, workdir, "", 9, "", roots_, logger_);
  ASSERT_TRUE(chattr("-i", pinned)) << "the temporary folder cannot be removed";

  EXPECT_TRUE(fs::exists(pinned));
  EXPECT_THAT(Log(), ElementsAre(StartsWith("[WARN] " + run(9) + "removing agent workdir " +
                                            workdir + ": ")));
}

TEST(LogKeptWorkdir, EachOutcomeHasItsLine) {
  testutil::TempDir dir("runner-kept");
  const std::string wd = "/data/agentwork/task-4";
  auto fail = [](std::string msg) -> base::Status { return base::Fail(std::move(msg)); };
  auto detached = [](std::string wt, std::string kept, base::Status push) {
    git::SavedWork w;
    w.worktree = std::move(wt);
    w.kept = std::move(kept);
    w.pushed = w.kept;
    w.push = std::move(push);
    return w;
  };
  struct Case {
    git::KeptPath kept;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{"", {}}, {}},
      {{wd, base::Fail(git::MakeUnbackedWork())},
       {"[INFO] run 3: keeping agent workdir " + wd + ", no branch backs the work in it"}},
      {{wd + "/", fail("cannot list it")},
       {"[WARN] run 3: keeping agent workdir " + wd + ": cannot list it"}},
      {{wd + "/widget", fail("uncommitted changes survived the checkpoint")},
       {"[WARN] run 3: keeping agent workdir " + wd + " (" + wd +
        "/widget: uncommitted changes survived the checkpoint)"}},
      {{"", fail("remove " + wd + ": Directory not empty")},
       {"[WARN] run 3: removing agent workdir " + wd + ": remove " + wd + ": Directory not empty"}},
      {{"", {}, {detached(wd + "/widget", "quorlane/4-kept-x", {})}},
       {"[WARN] run 3: saved the detached HEAD of " + wd +
        "/widget as branch quorlane/4-kept-x, pushed to origin"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string file = dir.File("log-" + std::to_string(++n));
    internal::logKeptWorkdir(log::New(file, false), 3, wd, c.kept);
    EXPECT_EQ(testutil::LogMessages(file), c.want) << "case " << n;
  }
  internal::logKeptWorkdir(nullptr, 3, wd, cases[1].kept);  // no logger, no crash
}

// Each place work can end up in gets a sentence that names it.
TEST(SavedNotes, SayWhereTheWorkIs) {
  const std::string wt = "/data/worktrees/task-3";
  const std::string repo = "/src/widget";
  auto fail = [](std::string msg) -> base::Status { return base::Fail(std::move(msg)); };
  auto work = [&](std::string branch, bool own, std::string kept, base::Status push,
                  int64_t localOnly = 0, int64_t ahead = 0) {
    git::SavedWork w;
    w.worktree = wt;
    w.repo = repo;
    w.branch = std::move(branch);
    w.own = own;
    w.kept = std::move(kept);
    w.pushed = own ? w.branch : w.kept;
    w.push = std::move(push);
    w.localOnly = localOnly;
    w.branchAhead = ahead;
    return w;
  };
  const std::string kept = "quorlane/3-kept-20261217T120000Z";
  const std::string off =
      "task 3: worktree " + wt + " was on branch main, not the task's quorlane/3-fix: ";
  git::SavedWork unmade = work("main", false, "", {});
  unmade.pushed.clear();
  unmade.made = fail("save HEAD as " + kept + ": exit status 128");
  git::SavedWork uncommitted = work("main", false, kept, {});
  uncommitted.pushed.clear();
  uncommitted.checkpoint = fail("git commit: exit status 1");
  git::SavedWork clean = work("main", false, "", {});
  clean.pushed.clear();
  auto again = [&](base::Status push, base::Status checkpoint = {}) {
    git::SavedWork w = work(kept, false, kept, std::move(push));
    w.earlier = true;
    w.checkpoint = std::move(checkpoint);
    return w;
  };
  const std::string earlier = "task 3: worktree " + wt + " is on branch " + kept +
                              ", which an earlier clean-up made to keep its work: ";
  struct Case {
    std::string name;
    git::SavedWork work;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"own branch pushed", work("quorlane/3-fix", true, "", {}), {}},
      {"own branch whose push failed with nothing origin lacks",
       work("quorlane/3-fix", true, "", fail("exit status 128"), 0),
       {}},
      {"own branch whose push failed",
       work("quorlane/3-fix", true, "", fail("exit status 128"), 2),
       {"task 3: could not push branch quorlane/3-fix to origin (exit status 128): its 2 commits "
        "origin lacks are in the local repository /src/widget only"}},
      {"own branch, count unknown",
       work("quorlane/3-fix", true, "", fail("exit status 128"), -1),
       {"task 3: could not push branch quorlane/3-fix to origin (exit status 128): its commits "
        "origin lacks are in the local repository /src/widget only"}},
      {"detached, saved",
       work("", false, kept, {}),
       {"saved the detached HEAD of " + wt + " as branch " + kept + ", pushed to origin"}},
      {"detached, push failed",
       work("", false, kept, fail("exit status 1")),
       {"saved the detached HEAD of " + wt + " as local branch " + kept +
        " (push failed: exit status 1)"}},
      {"another branch, saved",
       work("main", false, kept, {}, 0, 1),
       {off + "saved its work as branch " + kept +
        ", pushed to origin; main keeps the agent's 1 commit origin lacks in /src/widget"}},
      {"another branch, push failed",
       work("main", false, kept, fail("exit status 1"), 3, 0),
       {off + "saved its work as local branch " + kept +
        " in /src/widget only (push failed: exit status 1)"}},
      {"another branch, nothing to save", clean, {off + "nothing in it lacks a copy on origin"}},
      {"another branch, no branch could be made",
       unmade,
       {off + "its work could not be saved (save HEAD as " + kept + ": exit status 128)"}},
      {"a kept branch again, pushed", again({}), {earlier + "pushed to origin"}},
      {"a kept branch again, push failed",
       again(fail("exit status 1")),
       {earlier + "it is in /src/widget only (push failed: exit status 1)"}},
      {"a kept branch again, commit refused",
       again({}, fail("git commit: exit status 1")),
       {earlier + "its changes could not be committed there (git commit: exit status 1)"}},
      {"another branch, commit refused",
       uncommitted,
       {off + "its changes could not be committed on branch " + kept +
        " (git commit: exit status 1)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::savedNotes(c.work, 3, git::OwnBranch{"quorlane/3-fix", 3}), c.want);
  }
}

}  // namespace
}  // namespace quorlane::runner
