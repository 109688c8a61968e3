// Adding and removing worktrees, and tearing down agent work folders, without
// losing work left by an earlier attempt.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <optional>
#include <thread>

#include "git/git.hpp"
#include "support/git_world.hpp"

namespace quorlane::git {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs the worktree functions against repositories on disk that GitWorld builds, with a clone
// standing beside its origin. Most tests lay down a leftover state with plain git commands, make
// one call, and then read branches, heads, files and returned messages back from the clone and
// from origin. Heads that a call may move are recorded before it, because afterwards the old value
// can be gone. The two fixtures give every test its own world, and tables whose cases would clash
// build a new world per case. The token declared here is never cancelled, so calls given it run to
// their end.
const base::CancelToken kNone;

// The worktree folders repo has registered, main checkout first.
std::vector<std::string> listed(testutil::GitWorld& world, const std::string& repo) {
  std::vector<std::string> out;
  std::string text = world.Git(repo, {"worktree", "list", "--porcelain"});
  // Splits the text by hand so that a last line without a newline still counts. For "worktree
  // /a\nHEAD x" the first newline is at 11, so start becomes 12; the second search finds none, end
  // becomes 18, and start = 19 ends the loop.
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // "worktree " is 9 characters, so substr(9) is the bare path, spaces included. The other lines
    // of each porcelain record, such as HEAD and branch, are skipped.
    if (line.starts_with("worktree ")) out.push_back(line.substr(9));
    start = end + 1;
  }
  return out;
}

// Compares strings exactly, so path must be spelled the way git prints it; another spelling of the
// same folder counts as not listed.
bool isListed(testutil::GitWorld& world, const std::string& repo, const std::string& path) {
  for (const auto& p : listed(world, repo)) {
    if (p == path) return true;
  }
  return false;
}

// Makes git refuse commits: a pre-commit hook that exits non-zero stops the commit. The execute
// permission matters, since git ignores a hook it cannot run. Linked worktrees share the hooks of
// the main checkout, so this also blocks commits made in a worktree of repo.
void failCommits(const std::string& repo) {
  testutil::WriteFile(fs::path(repo) / ".git/hooks/pre-commit", "#!/bin/sh\nexit 1\n",
                      fs::perms::owner_all);
}

// The folders beside path named "<name>.kept-<UTC stamp>".
std::vector<std::string> keptBeside(const std::string& path) {
  static const RE2 stamp(R"(\.kept-\d{8}T\d{6}Z$)");
  std::vector<std::string> out;
  const fs::path p(path);
  for (const auto& e : fs::directory_iterator(p.parent_path())) {
    const std::string name = e.path().filename().string();
    // The prefix ties the folder to this path and the pattern, anchored only at the end, checks
    // the stamp. Beside "task-1", a folder "task-10.kept-..." fails the prefix, and
    // "task-1.kept-old" fails the pattern.
    if (name.starts_with(p.filename().string() + ".kept-") && RE2::PartialMatch(name, stamp))
      out.push_back(e.path().string());
  }
  return out;
}

// Fixture for adding a worktree at path_ on branch_. GoogleTest constructs it anew for each test,
// so leftovers, hooks and remote settings made by one test do not reach the next.
class AddWorktreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = world_.Clone("repo");
    path_ = (world_.Root() / "ws" / "task-1").string();
    // Only the parent is created: path_ itself must be absent so that a plain add can succeed. The
    // parent has to exist for keptBeside too, as directory_iterator throws on a missing folder.
    fs::create_directories(world_.Root() / "ws");
  }

  // A worktree left at path_ on branch_ by an earlier attempt.
  void leaveWorktree(const std::string& from = "origin/main") {
    // -b fails when the branch already exists, so a test can call this once unless it deletes
    // branch_ in between.
    world_.Git(repo_, {"worktree", "add", "--quiet", "-b", branch_, path_, from});
  }
  // Leaves one untracked file and one change to a tracked file, because a save that handled just
  // one of the two kinds would lose the other.
  void leaveUncommittedWork() {
    testutil::WriteFile(fs::path(path_) / "notes.txt", "unsaved\n");
    testutil::WriteFile(fs::path(path_) / "README.md", "# edited\n");
  }
  // Fresh means on branch_, at the commit of origin/main and without changes. The head is compared
  // with the remote-tracking ref rather than with local main, which a test may have moved ahead.
  // It does not fit a worktree made from a branch with commits of its own.
  void expectFreshWorktree() {
    EXPECT_EQ(CurrentBranch(kNone, path_), branch_);
    EXPECT_EQ(world_.Head(path_), world_.Head(repo_, "origin/main"));
    EXPECT_FALSE(HasUncommittedChanges(kNone, path_));
  }

  testutil::GitWorld world_;
  std::string repo_, path_;
  const std::string branch_ = "quorlane/task-1";
};

TEST_F(AddWorktreeTest, NewBranchFromOrigin) {
  // Local main moved ahead; the worktree still starts at origin's.
  world_.Commit(repo_, "local.txt", "x\n", "local only");
  ASSERT_OK(AddWorktree(kNone, repo_, path_, branch_, "main"));
  expectFreshWorktree();
  ASSERT_OK_AND_ASSIGN(auto owner, OwningRepo(kNone, path_));
  // canonical resolves symbolic links, so OwningRepo is expected to name the main checkout by its
  // resolved path, whatever way the test's root was reached.
  EXPECT_EQ(owner, fs::canonical(repo_).string());
}

TEST_F(AddWorktreeTest, ManyAtOnceInOneRepositoryAllSucceed) {
  // Parallel runs prepare their worktrees in one repository at the same time.
  constexpr int kRuns = 16;
  // Gives origin sixteen branches for the from-branch half of the runs. The refspec pushes main
  // under each name without creating a local branch, so that every such add still has its local
  // branch to make.
  for (int i = 0; i < kRuns; ++i)
    world_.Git(repo_, {"push", "--quiet", "origin", "main:refs/heads/kept-" + std::to_string(i)});
  world_.Git(repo_, {"fetch", "--quiet", "origin"});
  // One slot per call: run i writes 2i and 2i+1, so run 3 writes 6 and 7 and the sixteen runs fill
  // 0 to 31. The size is fixed before any thread starts, so nothing reallocates, and distinct
  // elements can be written without a lock.
  std::vector<base::Status> results(2 * kRuns);
  {
    // A jthread joins when destroyed, so the end of this block waits for all 32 calls. Reading
    // results before that point would race with the writers.
    std::vector<std::jthread> runs;
    for (int i = 0; i < kRuns; ++i) {
      const std::string n = std::to_string(i);
      const std::string ws = (world_.Root() / "ws").string();
      // i, n and ws are captured by value because they end with the loop step while the thread
      // runs on. What is captured by reference, results and the fixture's members, outlives the
      // threads.
      runs.emplace_back([&, i, n, ws] {
        results[2 * i] = AddWorktree(kNone, repo_, ws + "/new-" + n, "quorlane/new-" + n, "main");
      });
      runs.emplace_back([&, i, n, ws] {
        results[2 * i + 1] = AddWorktreeFromBranch(kNone, repo_, ws + "/kept-" + n, "kept-" + n);
      });
    }
  }
  for (const auto& r : results) EXPECT_OK(r);
}

TEST_F(AddWorktreeTest, OverALeftoverBranchThatOriginHas) {
  leaveWorktree();
  world_.Commit(path_, "done.txt", "done\n", "earlier work");
  world_.Git(path_, {"push", "--quiet", "origin", branch_});
  const std::string earlier = world_.Head(path_);
  // Removing a worktree leaves its branch behind, which is the leftover wanted here. Without
  // --force this works only because the tree is clean after the commit.
  world_.Git(repo_, {"worktree", "remove", path_});

  ASSERT_OK(AddWorktree(kNone, repo_, path_, branch_, "main"));
  expectFreshWorktree();
  // The local branch now restarts at origin/main, so this checks that origin's copy was not
  // rewound along with it.
  EXPECT_EQ(world_.Head(world_.Origin(), branch_), earlier);
}

TEST_F(AddWorktreeTest, OverALeftoverBranchWithUnpushedCommits) {
  leaveWorktree();
  world_.Commit(path_, "done.txt", "done\n", "push failed back then");
  // Nothing in the test pushes this commit, so it can reach origin only through AddWorktree, which
  // has to save it before the branch name is reused.
  const std::string unpushed = world_.Head(path_);
  world_.Git(repo_, {"worktree", "remove", path_});

  ASSERT_OK(AddWorktree(kNone, repo_, path_, branch_, "main"));
  expectFreshWorktree();
  EXPECT_EQ(world_.Head(world_.Origin(), branch_), unpushed) << "pushed before the delete";
}

// A local branch whose push origin refuses would stop every later add for
// good: its commits go to origin under a kept name instead, or stay under
// that name in the repository when origin takes nothing, and the add goes on.
TEST_F(AddWorktreeTest, ABranchOriginRefusesIsKeptUnderANameOfOursAndTheAddGoesOn) {
  static const RE2 kept(R"(quorlane/1-kept-\d{8}T\d{6}Z)");
  struct Case {
    std::string name;
    bool fromBranch;     // AddWorktreeFromBranch rather than AddWorktree
    bool originRefuses;  // a hook at origin refuses every push
  };
  for (const Case& c :
       std::vector<Case>{{"diverged, new branch", false, false},
                         {"diverged, from origin's branch", true, false},
                         {"origin refuses all, new branch", false, true},
                         {"origin refuses all, from origin's branch", true, true}}) {
    SCOPED_TRACE(c.name);
    // A world per case, because the refusing hook and the diverged branches would otherwise carry
    // over into the next one.
    testutil::GitWorld world;
    const std::string repo = world.Clone("repo");
    const std::string path = (world.Root() / "ws" / "task-1").string();
    fs::create_directories(world.Root() / "ws");
    world.Git(repo, {"worktree", "add", "--quiet", "-b", branch_, path, "origin/main"});
    // Builds the divergence: this commit and the one from the other clone both sit directly on
    // origin/main, so neither contains the other and pushing mine over theirs is not a
    // fast-forward.
    world.Commit(path, "mine.txt", "mine\n", "mine");
    const std::string mine = world.Head(path);
    world.Git(repo, {"worktree", "remove", path});
    const std::string other = world.Clone("other");
    world.Commit(other, "theirs.txt", "theirs\n", "theirs");
    world.Git(other, {"push", "--quiet", "origin", "HEAD:" + branch_});
    const std::string theirs = world.Head(other);
    // The fetch tells the clone where origin's branch stands. Git then words the refusal as
    // "non-fast-forward", which the expected text relies on, and the from-branch cases have a
    // remote-tracking branch to start at.
    world.Git(repo, {"fetch", "--quiet", "origin"});
    // The hook goes in only after theirs was pushed, since it would have refused that push as
    // well.
    if (c.originRefuses)
      testutil::WriteFile(fs::path(world.Origin()) / "hooks/pre-receive", "#!/bin/sh\nexit 1\n",
                          fs::perms::owner_all);

    std::vector<std::string> saved;
    auto added = c.fromBranch ? AddWorktreeFromBranch(kNone, repo, path, branch_, &saved)
                              : AddWorktree(kNone, repo, path, branch_, "main", &saved);
    ASSERT_OK(added);
    EXPECT_EQ(CurrentBranch(kNone, path), branch_);
    // Both calls end on the same branch name but at different commits: from origin's branch it is
    // the other clone's commit, for a new branch it is the base.
    EXPECT_EQ(world.Head(path), c.fromBranch ? theirs : world.Head(repo, "origin/main"));
    EXPECT_EQ(world.Head(world.Origin(), branch_), theirs) << "origin's branch is untouched";
    ASSERT_EQ(saved.size(), 1u);
    std::string name;
    // The kept pattern has no group of its own, so it is wrapped in one here to pull the generated
    // name out of the sentence. The name holds a time stamp and cannot be known beforehand.
    ASSERT_TRUE(RE2::PartialMatch(saved[0], "(" + kept.pattern() + ")", &name)) << saved[0];
    // git's own reason for each refusal follows its exit status.
    const std::string refused = "exit status 1: ! [rejected] " + branch_ + " -> " + branch_ +
                                " (non-fast-forward); error: failed to push some refs to '" +
                                world.Origin() + "'";
    // The first refusal reads the same in all four cases, because git turns down the
    // non-fast-forward push itself before any hook at origin runs. The hook shows only in the
    // second push, under the kept name, and decides whether the commits end up in the local
    // repository or at origin.
    if (c.originRefuses) {
      EXPECT_EQ(world.Head(repo, "refs/heads/" + name), mine);
      EXPECT_EQ(saved[0], "branch " + branch_ + " has commits origin lacks, and its push failed (" +
                              refused + "): they are on local branch " + name + " in " + repo +
                              " only (that push failed too: exit status 1: ! [remote rejected] " +
                              branch_ + " -> " + name +
                              " (pre-receive hook declined); error: failed to push some refs to '" +
                              world.Origin() + "')");
    } else {
      EXPECT_EQ(world.Head(world.Origin(), name), mine);
      EXPECT_EQ(saved[0], "branch " + branch_ + " has commits origin lacks, and its push failed (" +
                              refused + "): pushed them to origin as branch " + name + " instead");
    }
  }
}

// A stop while git added the worktree leaves it locked and half checked
// out: the next add takes its place without a checkpoint of the half-made
// checkout (which would commit the deletion of every file not yet written),
// also when a removal took the folder and left the lock.
TEST_F(AddWorktreeTest, AnAddCutShortMakesWayWithoutACheckpoint) {
  struct Case {
    std::string name;
    bool fromBranch;
    bool folderGone;
    std::string reason;  // git's lock reason, in the language git speaks
  };
  // The last case uses another spelling of the lock reason, so that recognising a cut-short add
  // cannot depend on the exact word "initializing".
  const std::vector<Case> cases = {
      {"new branch, folder left", false, false, "initializing"},
      {"new branch, folder gone", false, true, "initializing"},
      {"from the branch, folder left", true, false, "initializing"},
      {"from the branch, folder gone", true, true, "initializing"},
      {"another language, folder left", false, false, "initialisation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::GitWorld world;
    const std::string repo = world.Clone("repo");
    const std::string path = (world.Root() / "ws" / "task-1").string();
    world.LeaveCutShortAdd(repo, path, branch_, c.reason);
    // Deleting the folder directly leaves git's record of the worktree and its lock in the
    // repository, so the path is free on disk but still taken for git.
    if (c.folderGone) fs::remove_all(path);

    std::vector<std::string> saved;
    // The from-branch call is also given the base "main": origin has no branch of this name, and
    // both calls are expected to end at origin/main.
    ASSERT_OK(c.fromBranch ? AddWorktreeFromBranch(kNone, repo, path, branch_, &saved, "main")
                           : AddWorktree(kNone, repo, path, branch_, "main", &saved));
    EXPECT_EQ(CurrentBranch(kNone, path), branch_);
    EXPECT_EQ(world.Head(path), world.Head(repo, "origin/main"));
    EXPECT_EQ(testutil::ReadFile(fs::path(path) / "README.md"), "# widget\n");
    EXPECT_FALSE(HasUncommittedChanges(kNone, path));
    EXPECT_THAT(saved, ::testing::IsEmpty());
    // first is git's exit status. rev-parse --verify --quiet fails for a name that does not
    // resolve, so a non-zero status shows that origin never received the branch.
    EXPECT_NE(world.TryGit(world.Origin(), {"rev-parse", "--verify", "--quiet", branch_}).first, 0)
        << "nothing was pushed";
    // Porcelain output has a "locked" line for a locked worktree, so the word must be absent from
    // the whole listing once the add has replaced the old entry.
    EXPECT_THAT(world.Git(repo, {"worktree", "list", "--porcelain"}),
                ::testing::Not(HasSubstr("locked")));
  }
}

TEST_F(AddWorktreeTest, DirtyLeftoverWorktreeIsCheckpointedToOrigin) {
  leaveWorktree();
  leaveUncommittedWork();

  std::vector<std::string> saved;
  // The leftover is committed on branch_ and pushed, then the branch is made anew at origin/main.
  // The work is therefore missing from the new folder yet readable at origin.
  ASSERT_OK(AddWorktree(kNone, repo_, path_, branch_, "main", &saved));
  expectFreshWorktree();
  EXPECT_THAT(saved, ::testing::ElementsAre("checkpointed " + path_ + " on branch " + branch_));
  EXPECT_FALSE(fs::exists(fs::path(path_) / "notes.txt"));
  // Text from Git() is compared without the file's final newline, while ReadFile results are
  // compared with it.
  EXPECT_EQ(world_.Git(world_.Origin(), {"show", branch_ + ":notes.txt"}), "unsaved");
  EXPECT_EQ(world_.Git(world_.Origin(), {"show", branch_ + ":README.md"}), "# edited");
  EXPECT_EQ(world_.Git(world_.Origin(), {"log", "-1", "--format=%s", branch_}),
            "wip: quorlane checkpoint (before the worktree is re-created)");
  EXPECT_TRUE(keptBeside(path_).empty());
}

// An earlier attempt's agent hid its only work with an ignore rule of its
// own: no commit takes it, so the worktree is moved aside with it.
TEST_F(AddWorktreeTest, WorkTheLeftoversOwnIgnoreRulesHideIsMovedAside) {
  leaveWorktree();
  // The baseline has to be recorded before .gitignore is written; otherwise the "*" rule would be
  // part of it instead of a later addition. That rule also hides the untracked .gitignore itself,
  // so git status alone would show nothing to save.
  RecordIgnoreBaseline(kNone, path_);
  testutil::WriteFile(fs::path(path_) / ".gitignore", "*\n");
  testutil::WriteFile(fs::path(path_) / "plan.txt", "the only copy\n");

  std::vector<std::string> saved;
  ASSERT_OK(AddWorktree(kNone, repo_, path_, branch_, "main", &saved));
  expectFreshWorktree();
  auto kept = keptBeside(path_);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(saved, ::testing::ElementsAre("moved " + path_ + " with its work to " + kept[0]));
  EXPECT_EQ(testutil::ReadFile(fs::path(kept[0]) / "plan.txt"), "the only copy\n");
}

TEST_F(AddWorktreeTest, ACheckpointWhosePushFailsSaysItsCommitsAreLocal) {
  leaveWorktree();
  leaveUncommittedWork();
  // Only the push address changes. Fetching and the origin/main ref keep working, so the add
  // itself can succeed while every push fails.
  world_.Git(repo_, {"remote", "set-url", "--push", "origin",
                     (world_.Root() / "unreachable.git").string()});

  std::vector<std::string> saved;
  ASSERT_OK(AddWorktree(kNone, repo_, path_, branch_, "main", &saved));
  expectFreshWorktree();
  // Two entries, in the order things happened: the checkpoint whose push failed, then the local
  // branch that was given a kept name so that branch_ could be used again.
  ASSERT_EQ(saved.size(), 2u);
  EXPECT_EQ(saved[0], "checkpointed " + path_ + " on branch " + branch_ +
                          ", whose push failed (exit status 128: fatal: '" +
                          (world_.Root() / "unreachable.git").string() +
                          "' does not appear to be a git repository): its commits are in the "
                          "local repository only");
  // The branch's name is the new run's: the checkpoint keeps a name of ours.
  std::string kept;
  ASSERT_TRUE(
      RE2::PartialMatch(saved[1], R"(local branch (quorlane/1-kept-\d{8}T\d{6}Z) in )", &kept))
      << saved[1];
  EXPECT_EQ(world_.Git(repo_, {"show", kept + ":notes.txt"}), "unsaved");
}

TEST_F(AddWorktreeTest, DirtyLeftoverThatCannotBeCommittedIsMovedAside) {
  struct Case {
    std::string name;
    bool detached;
  } cases[] = {{"on its branch, commit refused", false}, {"detached HEAD", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases start detached. The first then takes branch_ and is stopped by the hook; the
    // second needs no hook, as a detached HEAD has no branch for a checkpoint to go on.
    world_.Git(repo_, {"worktree", "add", "--quiet", "--detach", path_, "origin/main"});
    if (!c.detached) {
      world_.Git(path_, {"checkout", "--quiet", "-B", branch_});
      failCommits(repo_);
    }
    leaveUncommittedWork();

    std::vector<std::string> saved;
    ASSERT_OK(AddWorktree(kNone, repo_, path_, branch_, "main", &saved));
    expectFreshWorktree();
    auto kept = keptBeside(path_);
    ASSERT_EQ(kept.size(), 1u);
    // With a commit ruled out, the folder itself is moved, so both the untracked file and the
    // edited one must turn up there exactly as they were.
    EXPECT_THAT(saved, ::testing::ElementsAre("moved " + path_ + " with its work to " + kept[0]))
        << "the caller learns of it though the add succeeded";
    EXPECT_EQ(testutil::ReadFile(fs::path(kept[0]) / "notes.txt"), "unsaved\n");
    EXPECT_EQ(testutil::ReadFile(fs::path(kept[0]) / "README.md"), "# edited\n");
    EXPECT_TRUE(isListed(world_, repo_, kept[0])) << "still a worktree, findable by git";
    // An empty name means a detached HEAD. Git does not normally check out one branch in two
    // worktrees, so the moved one has to let go of branch_ before the new one can have it.
    EXPECT_EQ(CurrentBranch(kNone, kept[0]), "") << "its branch was freed";
    EXPECT_EQ(world_.Head(kept[0]), world_.Head(repo_, "origin/main")) << "nothing committed";

    // Clear the ground for the next case.
    fs::remove(fs::path(repo_) / ".git/hooks/pre-commit");
    // The world is shared by both cases, so the kept folder must go or the next case would count
    // two. --force is needed because it still holds uncommitted files.
    world_.Git(repo_, {"worktree", "remove", "--force", kept[0]});
    world_.Git(repo_, {"worktree", "remove", "--force", path_});
    // The branch goes last, since git refuses to delete one that a worktree has checked out.
    world_.Git(repo_, {"branch", "-D", branch_});
  }
}

// An earlier agent put the worktree on the default branch and left work:
// re-making the worktree neither commits to that branch nor pushes it.
TEST_F(AddWorktreeTest, ALeftoverOnTheDefaultBranchIsMovedAsideUncommitted) {
  world_.Git(repo_, {"checkout", "--quiet", "--detach"});  // frees main for the worktree
  world_.Git(repo_, {"worktree", "add", "--quiet", path_, "main"});
  leaveUncommittedWork();
  // Both copies of main are recorded before the call: an unchanged local head shows that nothing
  // was committed to it, an unchanged head at origin that nothing was pushed.
  const std::string localMain = world_.Head(repo_, "main");
  const std::string originMain = world_.Head(world_.Origin(), "main");

  std::vector<std::string> saved;
  ASSERT_OK(AddWorktree(kNone, repo_, path_, branch_, "main", &saved));
  expectFreshWorktree();
  auto kept = keptBeside(path_);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_THAT(saved, ::testing::ElementsAre("moved " + path_ + " with its work to " + kept[0]));
  EXPECT_EQ(testutil::ReadFile(fs::path(kept[0]) / "notes.txt"), "unsaved\n");
  EXPECT_EQ(world_.Head(repo_, "main"), localMain);
  EXPECT_EQ(world_.Head(world_.Origin(), "main"), originMain);
}

TEST_F(AddWorktreeTest, RefusedWhenTheWorkCanBeNeitherSavedNorMoved) {
  leaveWorktree();
  leaveUncommittedWork();
  failCommits(repo_);
  // Closes the second way out: the hook stops the checkpoint, and git does not move a locked
  // worktree. With both blocked, the call has to fail and leave the work where it is.
  world_.Git(repo_, {"worktree", "lock", path_});

  auto added = AddWorktree(kNone, repo_, path_, branch_, "main");
  ASSERT_FALSE(added.has_value());
  // The closing semicolon is git's own, whose message goes on to a second line that is not
  // expected here.
  EXPECT_EQ(added.error().message,
            "add worktree: worktree " + path_ +
                " holds work that could not be checkpointed or moved aside: exit status 128: "
                "fatal: cannot move a locked working tree;");
  EXPECT_EQ(added.error().kind, base::ErrorKind::Conflict);
  EXPECT_EQ(testutil::ReadFile(fs::path(path_) / "notes.txt"), "unsaved\n");
  EXPECT_TRUE(isListed(world_, repo_, path_));
}

TEST_F(AddWorktreeTest, ErrorTellsWhereTheWorkWent) {
  leaveWorktree();
  // Committed before the hook is installed, so the leftover holds two kinds of work: a commit,
  // which can be pushed with the branch, and loose files, which can only be moved with the folder.
  world_.Commit(path_, "mine.txt", "mine\n", "mine");
  leaveUncommittedWork();
  failCommits(repo_);

  // origin has no such base: the retry fails after the ground was cleared.
  auto added = AddWorktree(kNone, repo_, path_, branch_, "gone");
  ASSERT_FALSE(added.has_value());
  auto kept = keptBeside(path_);
  ASSERT_EQ(kept.size(), 1u);
  // No saved vector is passed, so the error text is where the caller learns what became of the
  // work. It lists both rescues in brackets, the move first and then the push.
  EXPECT_EQ(added.error().message,
            "add worktree (retry): exit status 255: fatal: not a valid "
            "object name: 'origin/gone' (moved " +
                path_ + " with its work to " + kept[0] + "; pushed branch " + branch_ +
                " to origin)");
  EXPECT_EQ(testutil::ReadFile(fs::path(kept[0]) / "notes.txt"), "unsaved\n");
}

TEST_F(AddWorktreeTest, SomethingElseAtThePathIsLeftAlone) {
  testutil::WriteFile(fs::path(path_) / "precious.txt", "mine\n");
  auto added = AddWorktree(kNone, repo_, path_, branch_, "main");
  ASSERT_FALSE(added.has_value());
  // "(retry)" shows that a first attempt had failed and was repeated after clearing what could be
  // cleared. A folder that is no worktree is not part of that, and no bracketed list follows
  // because nothing was saved.
  EXPECT_EQ(added.error().message,
            "add worktree (retry): exit status 128: fatal: '" + path_ + "' already exists");
  EXPECT_EQ(testutil::ReadFile(fs::path(path_) / "precious.txt"), "mine\n");
}

TEST_F(AddWorktreeTest, FromBranchRecreatesOriginsBranch) {
  const std::string other = world_.Clone("other");
  world_.Git(other, {"checkout", "--quiet", "-b", branch_});
  world_.Commit(other, "feature.txt", "f\n", "feature");
  world_.Git(other, {"push", "--quiet", "origin", branch_});
  // repo_ was cloned before the branch existed, so it must fetch to learn of origin's copy.
  ASSERT_OK(Fetch(kNone, repo_));

  ASSERT_OK(AddWorktreeFromBranch(kNone, repo_, path_, branch_));
  EXPECT_EQ(CurrentBranch(kNone, path_), branch_);
  EXPECT_EQ(world_.Head(path_), world_.Head(other));

  // Again, over the worktree and the local branch that add left, now dirty.
  leaveUncommittedWork();
  // The checkpoint lands on the very branch the new worktree starts from, so notes.txt comes back
  // as a committed file. AddWorktree, which starts at the base, leaves such work at origin only.
  ASSERT_OK(AddWorktreeFromBranch(kNone, repo_, path_, branch_));
  EXPECT_EQ(CurrentBranch(kNone, path_), branch_);
  EXPECT_EQ(testutil::ReadFile(fs::path(path_) / "notes.txt"), "unsaved\n")
      << "checkpointed, pushed and checked out again";
  EXPECT_EQ(world_.Head(world_.Origin(), branch_), world_.Head(path_));
  EXPECT_FALSE(HasUncommittedChanges(kNone, path_));

  // With no base given, a name that neither the repository nor origin has is an error and no new
  // branch is made.
  auto missing = AddWorktreeFromBranch(kNone, repo_, (world_.Root() / "x").string(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "add worktree from branch nope: exit status 128: fatal: invalid reference: nope");
}

TEST(RemoveWorktreeTest, RemovesAndPrunes) {
  testutil::GitWorld world;
  const std::string repo = world.Clone("repo");
  const std::string wt = (world.Root() / "wt").string();
  world.Git(repo, {"worktree", "add", "--quiet", "-b", "t", wt, "origin/main"});

  // A cancelled call deletes nothing.
  base::CancelSource cancelled;
  // The token is cancelled before the call, so this covers a call that starts out cancelled rather
  // than one interrupted midway.
  cancelled.Cancel(base::MakeError("stop", base::ErrorKind::Cancelled));
  RemoveWorktree(cancelled.Token(), repo, wt);
  EXPECT_TRUE(fs::exists(wt));

  RemoveWorktree(kNone, repo, wt);
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_FALSE(isListed(world, repo, wt));

  // A folder git does not know is deleted; a registration without a folder
  // is pruned.
  const std::string stray = (world.Root() / "stray").string();
  testutil::WriteFile(fs::path(stray) / "x.txt", "x\n");
  const std::string gone = (world.Root() / "gone").string();
  world.Git(repo, {"worktree", "add", "--quiet", "-b", "g", gone, "origin/main"});
  fs::remove_all(gone);
  // One call covers both: it deletes the folder it was given, and its pruning reaches the whole
  // repository, so the entry for gone disappears although that path was not named.
  RemoveWorktree(kNone, repo, stray);
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_FALSE(isListed(world, repo, gone));
}

// ---- RemoveAgentWorkdir ----

class AgentWorkdirTest : public ::testing::Test {
 protected:
  // The folder's name ends in the run number 7 that the tests pass to RemoveAgentWorkdir, and that
  // number returns in branch names and commit messages.
  void SetUp() override {
    repo_ = world_.Clone("repo");
    workdir_ = (world_.Root() / "agent-7").string();
    fs::create_directories(workdir_);
  }
  // Adds a worktree at rel inside the work folder, at origin/main. An empty branch gives a
  // detached HEAD, and an empty repo means the fixture's clone.
  std::string worktree(const std::string& rel, const std::string& branch = "",
                       const std::string& repo = "") {
    const std::string path = workdir_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    if (branch.empty())
      world_.Git(repo.empty() ? repo_ : repo,
                 {"worktree", "add", "--quiet", "--detach", path, "origin/main"});
    else
      world_.Git(repo.empty() ? repo_ : repo,
                 {"worktree", "add", "--quiet", "-b", branch, path, "origin/main"});
    return path;
  }

  testutil::GitWorld world_;
  std::string repo_, workdir_;
};

TEST_F(AgentWorkdirTest, DetachedHeadWithChangesKeepsEverything) {
  // The clean one sorts first on purpose: a pass that checked and removed one worktree at a time
  // in name order would have deleted it before meeting the detached one.
  const std::string clean = worktree("a-clean", "quorlane/7-a");
  const std::string detached = worktree("b-detached");
  testutil::WriteFile(fs::path(detached) / "work.txt", "w\n");

  KeptPath kept = RemoveAgentWorkdir(kNone, workdir_, 7);
  // On failure, path names the worktree that stopped the cleanup and status says why.
  EXPECT_EQ(kept.path, detached);
  ASSERT_FALSE(kept.status.has_value());
  EXPECT_EQ(kept.status.error().message, "detached HEAD with uncommitted changes");
  EXPECT_TRUE(isListed(world_, repo_, clean)) << "checks come before any removal";
  EXPECT_TRUE(isListed(world_, repo_, detached));
  EXPECT_EQ(testutil::ReadFile(fs::path(detached) / "work.txt"), "w\n");
}

// A clean worktree whose detached HEAD holds commits no ref has: they go on
// a pushed branch named after the work folder before anything is removed.
TEST_F(AgentWorkdirTest, CleanDetachedHeadWithItsOwnCommitsIsSavedFirst) {
  const std::string wt = worktree("widget");
  testutil::WriteFile(fs::path(wt) / "agent.txt", "only HEAD has this\n");
  world_.Git(wt, {"add", "agent.txt"});
  world_.Git(wt, {"commit", "--quiet", "-m", "agent work"});
  const std::string head = world_.Git(wt, {"rev-parse", "HEAD"});

  KeptPath kept = RemoveAgentWorkdir(kNone, workdir_, 7);
  ASSERT_TRUE(kept.status.has_value()) << kept.status.error().message;
  EXPECT_FALSE(fs::exists(workdir_));
  ASSERT_EQ(kept.saved.size(), 1u);
  EXPECT_EQ(kept.saved[0].worktree, wt);
  EXPECT_THAT(kept.saved[0].kept, ::testing::StartsWith("quorlane/run-7-kept-"));
  EXPECT_TRUE(kept.saved[0].push.has_value());
  // Origin must resolve the kept name to the very commit HEAD had, as the worktree and its
  // detached HEAD are gone by now.
  EXPECT_EQ(world_.Git(world_.Origin(), {"rev-parse", kept.saved[0].kept}), head);

  // Without a branch to save it on, the worktree stays.
  const std::string again = worktree("widget");
  testutil::WriteFile(fs::path(again) / "agent.txt", "second\n");
  world_.Git(again, {"add", "agent.txt"});
  world_.Git(again, {"commit", "--quiet", "-m", "agent work"});
  // A branch named "quorlane" leaves no room for "quorlane/...".
  world_.Git(repo_, {"branch", "-D", kept.saved[0].kept});
  // Git cannot hold a branch "quorlane" beside "quorlane/...", so the kept branch of the first
  // half had to be deleted before this one could be created. From here on no kept name can be
  // created in the repository.
  world_.Git(repo_, {"branch", "quorlane", "origin/main"});
  KeptPath stays = RemoveAgentWorkdir(kNone, workdir_, 7);
  EXPECT_EQ(stays.path, again);
  ASSERT_FALSE(stays.status.has_value());
  EXPECT_THAT(stays.status.error().message,
              ::testing::StartsWith("detached HEAD holds work no branch has: "));
  EXPECT_TRUE(isListed(world_, repo_, again));
}

// The agent put one worktree on the default branch and left work there, and
// switched another to a branch of its own and committed: nothing is written
// to either branch, and what origin lacks of both is on branches of ours.
TEST_F(AgentWorkdirTest, WorkOffTheTasksBranchesGoesOnBranchesOfOurs) {
  world_.Git(repo_, {"checkout", "--quiet", "--detach"});  // frees main for the worktree
  const std::string onMain = worktree("widget");
  world_.Git(onMain, {"checkout", "--quiet", "main"});
  testutil::WriteFile(fs::path(onMain) / "loose.txt", "on main\n");
  const std::string own = worktree("lib", "quorlane/7-lib");
  // The worktree began on the run's own branch; switching to feature-x puts the new commit on a
  // branch the run did not make.
  world_.Git(own, {"switch", "--quiet", "-c", "feature-x"});
  world_.Commit(own, "feature.txt", "mine\n", "the agent's own branch");
  const std::string localMain = world_.Head(repo_, "main");
  const std::string originMain = world_.Head(world_.Origin(), "main");

  KeptPath kept = RemoveAgentWorkdir(kNone, workdir_, 7);
  ASSERT_TRUE(kept.status.has_value()) << kept.status.error().message;
  EXPECT_FALSE(fs::exists(workdir_));
  EXPECT_EQ(world_.Head(repo_, "main"), localMain);
  EXPECT_EQ(world_.Head(world_.Origin(), "main"), originMain);
  EXPECT_NE(world_.TryGit(world_.Origin(), {"rev-parse", "--verify", "feature-x"}).first, 0)
      << "not ours to push";
  ASSERT_EQ(kept.saved.size(), 2u) << "in name order";
  // The order follows the folders, not the branches: lib with feature-x comes before widget with
  // main.
  EXPECT_EQ(kept.saved[0].branch, "feature-x");
  EXPECT_EQ(kept.saved[0].branchAhead, 1);
  EXPECT_EQ(kept.saved[1].branch, "main");
  // repos has one entry per worktree, repeats included, so two worktrees of one repository name it
  // twice.
  EXPECT_THAT(kept.repos,
              ::testing::ElementsAre(fs::canonical(repo_).string(), fs::canonical(repo_).string()));
  for (const SavedWork& w : kept.saved) {
    SCOPED_TRACE(w.branch);
    EXPECT_FALSE(w.own);
    EXPECT_THAT(w.kept, ::testing::StartsWith("quorlane/run-7-kept-"));
    EXPECT_OK(w.push);
  }
  EXPECT_NE(kept.saved[0].kept, kept.saved[1].kept) << "one second, two branches";
  EXPECT_EQ(world_.Git(world_.Origin(), {"show", kept.saved[0].kept + ":feature.txt"}), "mine");
  EXPECT_EQ(world_.Git(world_.Origin(), {"show", kept.saved[1].kept + ":loose.txt"}), "on main");
  EXPECT_EQ(world_.Git(repo_, {"log", "-1", "--format=%s", "feature-x"}), "the agent's own branch")
      << "the agent's branch keeps its commits";
}

TEST_F(AgentWorkdirTest, FailedCheckpointKeepsTheWorktree) {
  const std::string wt = worktree("widget", "quorlane/7-w");
  testutil::WriteFile(fs::path(wt) / "work.txt", "w\n");
  failCommits(repo_);
  KeptPath kept = RemoveAgentWorkdir(kNone, workdir_, 7);
  EXPECT_EQ(kept.path, wt);
  ASSERT_FALSE(kept.status.has_value());
  // The hook prints nothing, so the error consists of the exit status alone.
  EXPECT_EQ(kept.status.error().message, "git commit: exit status 1");
  EXPECT_TRUE(fs::exists(fs::path(wt) / "work.txt"));
}

TEST_F(AgentWorkdirTest, HiddenAndNodeModulesFoldersAreNotSearched) {
  for (const std::string rel : {"node_modules/pkg", ".cache/wt"}) {
    // Each is detached with an uncommitted file. Had the search entered these folders, the result
    // would name the worktree and its detached HEAD, as in the first test; instead the work folder
    // as a whole is reported as holding unbacked work.
    const std::string wt = worktree(rel);
    testutil::WriteFile(fs::path(wt) / "work.txt", "w\n");
  }
  KeptPath kept = RemoveAgentWorkdir(kNone, workdir_, 7);
  EXPECT_EQ(kept.path, workdir_);
  ASSERT_FALSE(kept.status.has_value());
  EXPECT_TRUE(IsUnbackedWork(kept.status.error()));
  EXPECT_EQ(kept.status.error().message, kErrUnbackedWork);
  EXPECT_TRUE(isListed(world_, repo_, workdir_ + "/node_modules/pkg"));
  EXPECT_TRUE(fs::exists(workdir_ + "/.cache/wt/work.txt"));
}

TEST_F(AgentWorkdirTest, LeftoverFileKeepsTheFolderButNotTheWorktrees) {
  const std::string a = worktree("a", "quorlane/7-a");
  const std::string b = worktree("nested/b", "quorlane/7-b");
  testutil::WriteFile(fs::path(workdir_) / "notes.md", "plan\n");

  KeptPath kept = RemoveAgentWorkdir(kNone, workdir_, 7);
  EXPECT_EQ(kept.path, workdir_);
  ASSERT_FALSE(kept.status.has_value());
  // The error must still be recognised after a caller wraps it with more context, so the check
  // cannot compare the bare message.
  EXPECT_TRUE(IsUnbackedWork(kept.status.error().Wrap("clean up run 7")));
  // The stray file holds back only the outer folder. Both worktrees are clean and on branches, so
  // they are removed, also the one a level deeper.
  for (const auto& wt : {a, b}) {
    EXPECT_FALSE(fs::exists(wt)) << wt;
    EXPECT_FALSE(isListed(world_, repo_, wt)) << wt;
  }
  EXPECT_EQ(testutil::ReadFile(fs::path(workdir_) / "notes.md"), "plan\n");
}

TEST_F(AgentWorkdirTest, OnlyDSStoreLeftDeletesTheFolder) {
  const std::string wt = worktree("widget", "quorlane/7-w");
  testutil::WriteFile(fs::path(wt) / "work.txt", "w\n");
  testutil::WriteFile(fs::path(workdir_) / ".DS_Store", "x");
  // Folders that contain nothing but .DS_Store, the file macOS Finder leaves behind, count as
  // empty at any depth, so they do not keep the work folder.
  testutil::WriteFile(fs::path(workdir_) / "empty/sub/.DS_Store", "x");

  KeptPath kept = RemoveAgentWorkdir(kNone, workdir_, 7);
  EXPECT_EQ(kept.path, "");
  EXPECT_OK(kept.status);
  EXPECT_FALSE(fs::exists(workdir_));
  EXPECT_FALSE(isListed(world_, repo_, wt));
  // quorlane/7-w is the run's own branch, so the uncommitted file is checkpointed there and pushed
  // under that name, not under a kept one.
  EXPECT_EQ(world_.Git(world_.Origin(), {"show", "quorlane/7-w:work.txt"}), "w") << "checkpointed";
  EXPECT_EQ(world_.Git(world_.Origin(), {"log", "-1", "--format=%s", "quorlane/7-w"}),
            "wip: quorlane checkpoint (run 7)");
}

TEST_F(AgentWorkdirTest, AClonesOwnWorktreesAreFound) {
  const std::string clone = workdir_ + "/clone";
  world_.Git(workdir_, {"clone", "--quiet", world_.Origin(), clone});
  // This worktree belongs to the clone and lies inside it, so the search must go on below a folder
  // that is itself a repository.
  const std::string inner = worktree("clone/inner", "", clone);
  testutil::WriteFile(fs::path(inner) / "work.txt", "w\n");

  KeptPath kept = RemoveAgentWorkdir(kNone, workdir_, 7);
  EXPECT_EQ(kept.path, inner);
  ASSERT_FALSE(kept.status.has_value());
  EXPECT_EQ(kept.status.error().message, "detached HEAD with uncommitted changes");
}

TEST_F(AgentWorkdirTest, NothingToDo) {
  // An empty path and a missing folder both count as done: success, with nothing kept.
  for (const std::string& path : {std::string(), workdir_ + "-missing"}) {
    KeptPath kept = RemoveAgentWorkdir(kNone, path, 7);
    EXPECT_EQ(kept.path, "");
    EXPECT_OK(kept.status);
  }
}

// ---- UnsavedNestedRepo ----

TEST(UnsavedNestedRepo, EveryNestedRepositoryMustBeCleanAndOnARemote) {
  struct Case {
    std::string name;
    std::function<void(testutil::GitWorld&, const std::string& top)> make;
    // nullopt means nothing would be lost; otherwise the exact sentence, with the nested
    // repository's path relative to top.
    std::optional<std::string> want;
  };
  auto clone = [](testutil::GitWorld& w, const std::string& at) {
    fs::create_directories(fs::path(at).parent_path());
    w.Git(w.Root().string(), {"clone", "--quiet", w.Origin(), at});
  };
  const Case cases[] = {
      {"none", [](auto&, const auto&) {}, std::nullopt},
      {"a clean clone its origin has", [&](auto& w, const auto& top) { clone(w, top + "/dep"); },
       std::nullopt},
      {"an empty repository",
       [&](auto& w, const auto& top) {
         // Without files or commits there is nothing to lose, so having no remote does not matter
         // here.
         fs::create_directories(top + "/fresh");
         w.Git(top + "/fresh", {"init", "--quiet"});
       },
       std::nullopt},
      {"uncommitted changes",
       [&](auto& w, const auto& top) {
         clone(w, top + "/dep");
         testutil::WriteFile(fs::path(top) / "dep" / "wip.txt", "wip\n");
       },
       "nested repository dep has uncommitted changes"},
      {"a commit only it has",
       [&](auto& w, const auto& top) {
         clone(w, top + "/vendor/dep");
         w.Commit(top + "/vendor/dep", "mine.txt", "mine\n", "mine");
       },
       "nested repository vendor/dep has commits no remote holds"},
      {"a local branch only it has",
       [&](auto& w, const auto& top) {
         clone(w, top + "/dep");
         w.Git(top + "/dep", {"checkout", "--quiet", "-b", "side"});
         w.Commit(top + "/dep", "side.txt", "side\n", "side");
         // Back on main, the checkout is clean and HEAD is a commit origin has. Only a look at all
         // local branches finds the commit on side.
         w.Git(top + "/dep", {"checkout", "--quiet", "main"});
       },
       "nested repository dep has commits no remote holds"},
      {"a repository inside a clean one",
       [&](auto& w, const auto& top) {
         clone(w, top + "/dep");
         fs::create_directories(top + "/dep/inner");
         w.Git(top + "/dep/inner", {"init", "--quiet"});
         // The inner repository has a commit no remote holds, yet the outer one is reported.
         w.Commit(top + "/dep/inner", "x.txt", "x\n", "x");
       },
       // The outer one lists the inner one as untracked.
       "nested repository dep has uncommitted changes"},
      {"a new file the user's settings hide",
       [&](auto& w, const auto& top) {
         clone(w, top + "/dep");
         // This setting makes a plain git status leave out untracked files, so the check must ask
         // for them explicitly.
         w.Git(top, {"config", "--global", "status.showUntrackedFiles", "no"});
         testutil::WriteFile(fs::path(top) / "dep" / "new.txt", "new\n");
       },
       "nested repository dep has uncommitted changes"},
      {"a marked file changed",
       [&](auto& w, const auto& top) {
         clone(w, top + "/dep");
         // The mark tells git to take the file as unchanged, so git status stays silent about the
         // edit below; the check has to see past it.
         w.Git(top + "/dep", {"update-index", "--assume-unchanged", "README.md"});
         testutil::WriteFile(fs::path(top) / "dep" / "README.md", "changed\n");
       },
       "nested repository dep has uncommitted changes"},
      {"in an ignored folder",
       [&](auto& w, const auto& top) {
         // The ignore rule hides the folder from the status of top, so the nested repository
         // cannot be found by asking git about top alone.
         testutil::WriteFile(fs::path(top) / ".gitignore", "third_party/\n");
         clone(w, top + "/third_party/dep");
         testutil::WriteFile(fs::path(top) / "third_party" / "dep" / "wip.txt", "wip\n");
       },
       "nested repository third_party/dep has uncommitted changes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case adds the branch quorlane/1 anew, which would fail the second time in a shared
    // repository.
    testutil::GitWorld world;
    const std::string repo = world.Clone("repo");
    const std::string top = (world.Root() / "ws" / "task-1").string();
    world.Git(repo, {"worktree", "add", "--quiet", "-b", "quorlane/1", top, "origin/main"});
    c.make(world, top);
    EXPECT_EQ(UnsavedNestedRepo(kNone, top), c.want);
  }
}

TEST_F(AddWorktreeTest, ALeftoverHoldingUnsavedNestedWorkIsMovedAside) {
  leaveWorktree();
  const std::string dep = path_ + "/dep";
  world_.Git(world_.Root().string(), {"clone", "--quiet", world_.Origin(), dep});
  // The commit exists only in the nested clone. Adding that folder to the outer repository would
  // record just a pointer to the commit, not its contents, so a checkpoint would lose the work and
  // the whole worktree has to move.
  world_.Commit(dep, "mine.txt", "mine\n", "only here");

  ASSERT_OK(AddWorktree(kNone, repo_, path_, branch_, "main"));

  expectFreshWorktree();
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(world_.Root() / "ws"))
    if (e.path().filename().string().starts_with("task-1.kept-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testutil::ReadFile(fs::path(kept[0]) / "dep" / "mine.txt"), "mine\n");
  EXPECT_EQ(world_.Head(kept[0]), world_.Head(repo_, "origin/main"))
      << "no pointer to the nested commit was checkpointed";
}

}  // namespace
}  // namespace quorlane::git
