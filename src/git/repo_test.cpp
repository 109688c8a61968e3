// Questions about one repository, checkpoints and diff stats, against real
// repositories with a local bare origin.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include "git/git.hpp"
#include "support/git_world.hpp"

namespace quorlane::git {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// No test here cancels this token, so each call runs to git's own answer and a failure in these
// tests is git's, not a cancellation.
const base::CancelToken kNone;

// The worktree goes next to the clones under the world's root, not inside one, so it does not show
// up as an untracked folder of the repository. "-b" makes git refuse a branch that exists, so a
// world can use each branch name once. With git's default setup the new branch tracks origin/main,
// which is why later checks of the upstream prove that a push changed it.
std::string worktreeOf(testutil::GitWorld& world, const std::string& repo, std::string_view name,
                       std::string_view branch) {
  const std::string path = (world.Root() / name).string();
  world.Git(repo, {"worktree", "add", "--quiet", "-b", std::string(branch), path, "origin/main"});
  return path;
}

// Each route is tried with a plain name and with one that holds a slash. Taking what follows the
// last slash would turn refs/remotes/origin/release/2 into "2"; the expected answer is
// "release/2".
TEST(DefaultBranchTest, BothRoutes) {
  struct Case {
    std::string name;
    std::string originHead;
    bool withOriginHead;
  } cases[] = {
      {"origin/HEAD", "main", true},
      {"remote show", "main", false},
      {"origin/HEAD split at the first slash", "release/2", true},
      {"remote show with a slash", "release/2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::GitWorld world;
    // Origin's HEAD has to move before the clone below, because cloning is what copies it into the
    // clone's origin/HEAD. The branch is pushed first so that HEAD names a branch with a commit.
    if (c.originHead != "main") {
      const std::string seed = world.Clone("seed");
      world.Git(seed, {"push", "--quiet", "origin", "main:" + c.originHead});
      world.Git(world.Origin(), {"symbolic-ref", "HEAD", "refs/heads/" + c.originHead});
    }
    const std::string repo = world.Clone("repo", c.withOriginHead);
    auto branch = DefaultBranch(kNone, repo);
    ASSERT_OK(branch);
    EXPECT_EQ(*branch, c.originHead);
  }
}

// The whole message is compared: the call's own context, the exit status, then git's "fatal:"
// line. A change to any of the three parts shows up here.
TEST(DefaultBranchTest, NoOriginIsAnError) {
  testutil::GitWorld world;
  const std::string repo = (world.Root() / "lonely").string();
  world.Git(world.Root().string(), {"init", "--quiet", repo});
  auto branch = DefaultBranch(kNone, repo);
  ASSERT_FALSE(branch.has_value());
  EXPECT_EQ(branch.error().message,
            "detect default branch: exit status 128: fatal: 'origin' does not appear to be a git "
            "repository");
}

// The same owner has to come back from the main checkout, from a linked worktree and from a folder
// below its top. The expected path is canonical because the temporary root may itself be reached
// through a symlink.
TEST(OwningRepoTest, MainCheckoutOwnsItsWorktrees) {
  testutil::GitWorld world;
  const std::string repo = world.Clone("repo");
  const std::string wt = worktreeOf(world, repo, "wt", "task");
  fs::create_directories(fs::path(wt) / "sub");
  for (const auto& dir : {repo, wt, wt + "/sub"}) {
    auto owner = OwningRepo(kNone, dir);
    ASSERT_OK(owner);
    EXPECT_EQ(*owner, fs::canonical(repo).string()) << dir;
  }
  testutil::TempDir plain;
  auto owner = OwningRepo(kNone, plain.path().string());
  ASSERT_FALSE(owner.has_value());
  EXPECT_EQ(owner.error().message,
            "resolve owning repo for " + plain.path().string() +
                ": exit status 128: fatal: not a git repository (or any of the parent "
                "directories): .git");
}

// One world serves all the steps, and they build on each other: the branch has to be unpushed for
// the first questions and pushed for the last ones, so the order matters.
TEST(RepoQueriesTest, BranchesAndChanges) {
  testutil::GitWorld world;
  const std::string repo = world.Clone("repo");
  const std::string wt = worktreeOf(world, repo, "wt", "quorlane/task-1");
  testutil::TempDir plain;

  EXPECT_EQ(CurrentBranch(kNone, wt), "quorlane/task-1");
  // An empty name stands for two states, no repository and a detached HEAD. A caller that must
  // tell them apart has to ask something else.
  EXPECT_EQ(CurrentBranch(kNone, plain.path().string()), "");
  world.Git(wt, {"checkout", "--quiet", "--detach"});
  EXPECT_EQ(CurrentBranch(kNone, wt), "") << "detached HEAD";
  // Back on the branch before the commit below: made on a detached HEAD, that commit would belong
  // to no branch, and the pushed branch would not match the worktree's HEAD.
  world.Git(wt, {"checkout", "--quiet", "quorlane/task-1"});

  EXPECT_FALSE(HasUncommittedChanges(kNone, wt));
  testutil::WriteFile(fs::path(wt) / "untracked.txt", "new\n");
  EXPECT_TRUE(HasUncommittedChanges(kNone, wt)) << "untracked files count";
  // git status fails outside a repository, and HasUncommittedChanges turns that failure into true,
  // so a caller about to remove a folder keeps it when git gives no answer.
  EXPECT_TRUE(HasUncommittedChanges(kNone, plain.path().string())) << "cannot tell";

  // untracked.txt is still lying in the worktree, yet the answer is false: the question covers
  // commits in origin/main..HEAD, not files.
  ASSERT_OK_AND_ASSIGN(bool unpushed, HasUnpushedCommits(kNone, wt, "main"));
  EXPECT_FALSE(unpushed);
  world.Commit(wt, "a.txt", "a\n", "a");
  ASSERT_OK_AND_ASSIGN(unpushed, HasUnpushedCommits(kNone, wt, "main"));
  EXPECT_TRUE(unpushed);
  // The name is well formed and passes CheckBranchName, so the error is git's own. The "--" that
  // ends the log command makes git call the range a bad revision instead of wondering whether it
  // is a path.
  auto missing = HasUnpushedCommits(kNone, wt, "no-such-branch");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message,
            "exit status 128: fatal: bad revision 'origin/no-such-branch..HEAD'");

  EXPECT_TRUE(BranchExistsAtOrigin(kNone, repo, "main"));
  // The branch already exists locally, in the worktree, which must not be enough for a yes.
  EXPECT_FALSE(BranchExistsAtOrigin(kNone, repo, "quorlane/task-1"));
  ASSERT_OK(PushBranch(kNone, wt, "quorlane/task-1"));
  EXPECT_TRUE(BranchExistsAtOrigin(kNone, repo, "quorlane/task-1"));
  EXPECT_EQ(world.Head(world.Origin(), "quorlane/task-1"), world.Head(wt));
  EXPECT_EQ(world.Git(wt, {"rev-parse", "--abbrev-ref", "@{upstream}"}), "origin/quorlane/task-1")
      << "pushed with upstream tracking";
  // The push also moved the local origin/quorlane/task-1, so the range is empty without a fetch.
  ASSERT_OK_AND_ASSIGN(unpushed, HasUnpushedCommits(kNone, wt, "quorlane/task-1"));
  EXPECT_FALSE(unpushed);
  // Here a failure reads as false, the opposite of HasUncommittedChanges: callers cannot take
  // false as proof that origin lacks the branch.
  EXPECT_FALSE(BranchExistsAtOrigin(kNone, plain.path().string(), "main")) << "cannot tell";
}

// Both clones are made before the push, so repo has no origin/feature until Fetch brings it;
// cloned later, it would have the ref already and the test would prove nothing.
TEST(FetchTest, BringsOriginsBranches) {
  testutil::GitWorld world;
  const std::string repo = world.Clone("repo");
  const std::string other = world.Clone("other");
  world.Commit(other, "b.txt", "b\n", "b");
  world.Git(other, {"push", "--quiet", "origin", "HEAD:feature"});
  ASSERT_OK(Fetch(kNone, repo));
  EXPECT_EQ(world.Head(repo, "origin/feature"), world.Head(other));
  // Pointing origin at a path that does not exist makes git fail at once without a network. Fetch
  // passes on the exit status and git's reason with no context of its own, so a caller has to add
  // it.
  world.Git(repo, {"remote", "set-url", "origin", (world.Root() / "gone.git").string()});
  auto failed = Fetch(kNone, repo);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "exit status 128: fatal: '" +
                                        (world.Root() / "gone.git").string() +
                                        "' does not appear to be a git repository");
}

TEST(CheckpointTest, CommitsWhatIsThereAndPushes) {
  struct Case {
    std::string name;
    bool dirty;
  } cases[] = {{"dirty", true}, {"clean: no commit, still pushed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::GitWorld world;
    const std::string repo = world.Clone("repo");
    const std::string wt = worktreeOf(world, repo, "wt", "quorlane/task-9");
    // This commit is not on origin yet, so the clean case has something to push too. Its hash,
    // kept in before, shows afterwards whether the checkpoint added a commit.
    world.Commit(wt, "committed.txt", "1\n", "agent's own commit");
    const std::string before = world.Head(wt);
    // One new file and one change to a tracked file, so that staging has to cover both kinds.
    if (c.dirty) {
      testutil::WriteFile(fs::path(wt) / "edited.txt", "edit\n");
      testutil::WriteFile(fs::path(wt) / "README.md", "changed\n");
    }

    ASSERT_OK(Checkpoint(kNone, wt, 42));
    EXPECT_FALSE(HasUncommittedChanges(kNone, wt));
    if (c.dirty) {
      EXPECT_EQ(world.Git(wt, {"log", "-1", "--format=%s"}), "wip: quorlane checkpoint (run 42)");
      // The parent is the agent's commit: the checkpoint went on top as a single commit and did
      // not amend it.
      EXPECT_EQ(world.Head(wt, "HEAD~1"), before);
      EXPECT_EQ(world.Git(world.Origin(), {"show", "quorlane/task-9:edited.txt"}), "edit");
    } else {
      EXPECT_EQ(world.Head(wt), before);
    }
    EXPECT_EQ(world.Head(world.Origin(), "quorlane/task-9"), world.Head(wt));
    EXPECT_EQ(world.Git(wt, {"rev-parse", "--abbrev-ref", "@{upstream}"}),
              "origin/quorlane/task-9");
  }
}

// The push has no origin to go to, but Checkpoint still succeeds: a failed push is reported in the
// push field of its result, while the result itself fails when status, add or commit does.
TEST(CheckpointTest, WithoutARemoteStillCommits) {
  testutil::GitWorld world;
  const std::string repo = (world.Root() / "local").string();
  world.Git(world.Root().string(), {"init", "--quiet", repo});
  world.Commit(repo, "a.txt", "a\n", "first");
  testutil::WriteFile(fs::path(repo) / "b.txt", "b\n");
  ASSERT_OK(Checkpoint(kNone, repo, 3));
  EXPECT_EQ(world.Git(repo, {"log", "-1", "--format=%s"}), "wip: quorlane checkpoint (run 3)");
  EXPECT_FALSE(HasUncommittedChanges(kNone, repo));
}

TEST(CheckpointTest, Errors) {
  testutil::GitWorld world;
  const std::string repo = world.Clone("repo");
  // git skips a hook that is not executable, hence the permissions. The hook prints nothing, so
  // the error below ends at the exit status with no reason after it.
  testutil::WriteFile(fs::path(repo) / ".git/hooks/pre-commit", "#!/bin/sh\nexit 1\n",
                      fs::perms::owner_all);
  testutil::WriteFile(fs::path(repo) / "b.txt", "b\n");
  auto refused = Checkpoint(kNone, repo, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "git commit: exit status 1");

  // Checkpoint first clears marks, which gives up quietly when git cannot list the files. The
  // status call after it is therefore the first to report that this is no repository.
  testutil::TempDir plain;
  auto notARepo = Checkpoint(kNone, plain.path().string(), 1);
  ASSERT_FALSE(notARepo.has_value());
  EXPECT_EQ(notARepo.error().message,
            "git status: exit status 128: fatal: not a git repository (or any of the parent "
            "directories): .git");
}

// What the user's own settings, or marks the agent set, would hide from the
// question "is there work here": each is seen and checkpointed to origin. A
// user's clone keeps its marks, so only the settings show in the plain
// question.
TEST(CheckpointTest, NothingTheUsersSettingsHideIsLeftBehind) {
  using Make =
      std::function<void(testutil::GitWorld&, const std::string& repo, const std::string& wt)>;
  // Writes the text that the checks at the end look for on origin, so a case passes when this
  // content arrived and not just some commit.
  auto edit = [](const std::string& wt, const std::string& file) {
    testutil::WriteFile(fs::path(wt) / file, "the agent's change\n");
  };
  // Each case hides one change from a bare git status in its own way. plainQuestionSees is false
  // for the two marks, because HasUncommittedChanges leaves marks alone and only Checkpoint clears
  // them.
  struct Case {
    std::string name;
    Make make;
    std::string file;  // holds "the agent's change" on origin afterwards; "" for the submodule
    bool plainQuestionSees;
  };
  const Case cases[] = {
      {"untracked files hidden by the repository's config",
       [&](auto& w, const auto& repo, const auto& wt) {
         // The setting is written in the clone but reaches the worktree, since linked worktrees
         // share the repository's config. The file sits in a new folder, so it is found there and
         // not just at the top.
         w.Git(repo, {"config", "status.showUntrackedFiles", "no"});
         edit(wt, "new/deep.txt");
       },
       "new/deep.txt", true},
      {"untracked files hidden by ~/.gitconfig",
       [&](auto& w, const auto& repo, const auto& wt) {
         w.Git(repo, {"config", "--global", "status.showUntrackedFiles", "no"});
         edit(wt, "new.txt");
       },
       "new.txt", true},
      {"a submodule moved while submodules are ignored",
       [&](auto& w, const auto& repo, const auto& wt) {
         // The submodule is committed at origin's second commit and then moved back to the older
         // one, so its recorded commit is the one thing that differs. git refuses local paths as
         // submodule sources by default, which is what protocol.file.allow lifts for this command.
         const std::string older = w.Head(repo, "origin/main");
         const std::string seed = w.Clone("seed");
         w.Commit(seed, "second.txt", "2\n", "second");
         w.Git(seed, {"push", "--quiet", "origin", "main"});
         w.Git(wt, {"-c", "protocol.file.allow=always", "submodule", "add", "--quiet", w.Origin(),
                    "sub"});
         w.Git(wt, {"commit", "--quiet", "-m", "add sub"});
         w.Git(wt + "/sub", {"checkout", "--quiet", older});
         w.Git(repo, {"config", "diff.ignoreSubmodules", "all"});
       },
       "", true},
      {"a file marked assume-unchanged, then changed",
       [&](auto& w, const auto&, const auto& wt) {
         // The mark lives in the worktree's own index and goes on before the edit; from then on
         // git takes the file as unchanged without looking at it.
         w.Git(wt, {"update-index", "--assume-unchanged", "README.md"});
         edit(wt, "README.md");
       },
       "README.md", false},
      {"a file marked skip-worktree, then changed",
       [&](auto& w, const auto&, const auto& wt) {
         // README.md is present on disk, so UnhideChanges clears this mark. A marked file that is
         // absent keeps it, as clearing it would make a sparse checkout's left-out file look
         // deleted.
         w.Git(wt, {"update-index", "--skip-worktree", "README.md"});
         edit(wt, "README.md");
       },
       "README.md", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::GitWorld world;
    const std::string repo = world.Clone("repo");
    const std::string wt = worktreeOf(world, repo, "task-1", "quorlane/1-fix");
    const std::string before = world.Head(wt);
    c.make(world, repo, wt);
    // Asked before Checkpoint, which clears the marks; afterwards the question could no longer
    // show what they hide.
    EXPECT_EQ(HasUncommittedChanges(kNone, wt), c.plainQuestionSees);

    ASSERT_OK_AND_ASSIGN(Checkpointed done, Checkpoint(kNone, wt, 4));
    EXPECT_TRUE(done.committed);
    EXPECT_OK(done.push);
    EXPECT_EQ(world.Git(world.Origin(), {"log", "-1", "--format=%s", "quorlane/1-fix"}),
              "wip: quorlane checkpoint (run 4)");
    // For a submodule the branch holds a commit hash in place of a file, so that hash is compared
    // with what the submodule has checked out.
    if (c.file.empty()) {
      EXPECT_EQ(world.Git(world.Origin(), {"rev-parse", "quorlane/1-fix:sub"}),
                world.Head(wt + "/sub"));
    } else {
      EXPECT_EQ(world.Git(world.Origin(), {"show", "quorlane/1-fix:" + c.file}),
                "the agent's change");
    }
    EXPECT_NE(world.Head(wt), before);
  }
}

// Work the agent left off the task's branch goes on a branch of ours; the
// branch it was on, and origin's copy of it, stay as they were.
TEST(SaveWorkTest, OnlyTheTasksBranchTakesACommit) {
  // A fixed name instead of one from KeptBranchName, whose time stamp would differ from run to run
  // and could not be compared.
  const std::string keptName = "quorlane/1-kept-20261217T120000Z";
  struct Case {
    std::string name;
    std::function<void(testutil::GitWorld&, const std::string& repo, const std::string& wt)> agent;
    std::string wantBranch;  // where HEAD was
    bool wantOwn;
    std::string wantKept;      // "" when nothing needed a branch of ours
    std::string wantOnOrigin;  // the branch on origin that holds work.txt; "" none
    int64_t wantAhead;
  };
  auto work = [](const std::string& wt) {
    testutil::WriteFile(fs::path(wt) / "work.txt", "work\n");
  };
  const Case cases[] = {
      {"on the task's branch", [&](auto&, const auto&, const auto& wt) { work(wt); },
       "quorlane/1-fix", true, "", "quorlane/1-fix", 0},
      {"on the default branch",
       [&](auto& w, const auto& repo, const auto& wt) {
         // git will not check out a branch that another worktree has checked out, so the clone has
         // to let go of main first.
         w.Git(repo, {"checkout", "--quiet", "--detach"});
         w.Git(wt, {"checkout", "--quiet", "main"});
         work(wt);
       },
       "main", false, keptName, keptName, 0},
      {"on a branch of its own with a commit",
       [&](auto& w, const auto&, const auto& wt) {
         // Everything is committed here, so it is the count of commits no remote has, 1, that
         // makes SaveWork open a branch of ours.
         w.Git(wt, {"switch", "--quiet", "-c", "feature-x"});
         work(wt);
         w.Git(wt, {"add", "work.txt"});
         w.Git(wt, {"commit", "--quiet", "-m", "the agent's commit"});
       },
       "feature-x", false, keptName, keptName, 1},
      {"on a branch of its own with nothing origin lacks",
       [&](auto& w, const auto&, const auto& wt) {
         // No changes and 0 commits ahead: SaveWork returns before it picks a name, so both kept
         // and pushed stay empty.
         w.Git(wt, {"switch", "--quiet", "-c", "feature-y"});
       },
       "feature-y", false, "", "", 0},
      {"on a detached HEAD, with the name taken",
       [&](auto& w, const auto& repo, const auto& wt) {
         // The name is taken in the clone, but branches are shared with the worktree, so
         // FreeBranchName finds it and goes on to "-2". HEAD itself is still held by origin/main;
         // the uncommitted work.txt is what needs saving.
         w.Git(repo, {"branch", keptName, "origin/main"});
         w.Git(wt, {"checkout", "--quiet", "--detach"});
         work(wt);
       },
       "", false, keptName + "-2", keptName + "-2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::GitWorld world;
    const std::string repo = world.Clone("repo");
    const std::string wt = worktreeOf(world, repo, "task-1", "quorlane/1-fix");
    c.agent(world, repo, wt);
    // Taken after the agent's steps and before SaveWork, so that the comparisons below measure
    // what SaveWork did and nothing else.
    const std::string localMain = world.Head(repo, "main");
    const std::string originMain = world.Head(world.Origin(), "main");
    const std::string agentHead = world.Head(wt);

    // With an exact name given, the task number does not widen what counts as the task's branch:
    // feature-x and main both fail the comparison and go the way of a kept branch.
    SavedWork w = SaveWork(kNone, wt, repo, OwnBranch{"quorlane/1-fix", 1}, keptName, 9);
    // Moving HEAD, committing and pushing each report on their own. A step that was not needed
    // leaves its status at success, as in the case with nothing to save.
    EXPECT_OK(w.made);
    EXPECT_OK(w.checkpoint);
    EXPECT_OK(w.push);
    EXPECT_EQ(w.branch, c.wantBranch);
    EXPECT_EQ(w.own, c.wantOwn);
    EXPECT_EQ(w.kept, c.wantKept);
    EXPECT_EQ(w.branchAhead, c.wantAhead);
    EXPECT_EQ(w.repo, repo);
    EXPECT_EQ(world.Head(repo, "main"), localMain);
    EXPECT_EQ(world.Head(world.Origin(), "main"), originMain) << "origin's default is untouched";
    if (!c.wantBranch.empty() && !c.wantOwn) {
      EXPECT_EQ(world.Head(repo, "refs/heads/" + c.wantBranch), agentHead)
          << "the agent's branch keeps what it had";
    }
    // main is left out because origin has it anyway. TryGit is used since the command is expected
    // to fail.
    if (!c.wantBranch.empty() && !c.wantOwn && c.wantBranch != "main") {
      EXPECT_NE(world.TryGit(world.Origin(), {"rev-parse", "--verify", c.wantBranch}).first, 0)
          << "and is not pushed";
    }
    if (!c.wantOnOrigin.empty()) {
      EXPECT_EQ(w.pushed, c.wantOnOrigin);
      EXPECT_EQ(world.Git(world.Origin(), {"show", c.wantOnOrigin + ":work.txt"}), "work");
      EXPECT_FALSE(HasUncommittedChanges(kNone, wt));
    } else {
      EXPECT_EQ(w.pushed, "");
    }
  }
}

TEST(RepoQueriesTest, StashesAndWorktreesOfARepository) {
  testutil::GitWorld world;
  const std::string repo = world.Clone("repo");
  // git records stash times in whole seconds. Without rounding down, a stash made within the
  // current second could count as older than now; an entry from exactly this second is kept.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  EXPECT_TRUE(StashEntriesSince(kNone, repo, now).empty()) << "no stash at all";

  // The stashes are made in the worktree and asked for through the clone, because all worktrees of
  // a repository share one stash.
  const std::string wt = worktreeOf(world, repo, "task-1", "quorlane/1-fix");
  testutil::WriteFile(fs::path(wt) / "README.md", "stashed\n");
  world.Git(wt, {"stash", "push", "--quiet", "-m", "agent wip"});
  world.Git(wt, {"checkout", "--quiet", "--detach"});
  testutil::WriteFile(fs::path(wt) / "README.md", "stashed detached\n");
  world.Git(wt, {"stash", "--quiet"});
  // Newest first: the detached one is stash@{0}. A stash with a message reads "On <branch>:" and
  // one without reads "WIP on <branch>:", so the two entries cover both forms the branch is read
  // from.
  const auto entries = StashEntriesSince(kNone, repo, now);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "stash@{0}");
  EXPECT_THAT(entries[0].subject, ::testing::StartsWith("WIP on (no branch): "));
  EXPECT_EQ(entries[0].branch, "(no branch)");
  EXPECT_EQ(entries[1].name, "stash@{1}");
  EXPECT_EQ(entries[1].subject, "On quorlane/1-fix: agent wip");
  EXPECT_EQ(entries[1].branch, "quorlane/1-fix");
  // Puts the worktree back on its branch, which the listing below expects to find there.
  world.Git(wt, {"checkout", "--quiet", "quorlane/1-fix"});
  EXPECT_TRUE(StashEntriesSince(kNone, repo, now + std::chrono::hours(1)).empty())
      << "made before the time asked about";

  // Made last but expected first, so the order is not that of creation; by path, "detached" comes
  // before "task-1".
  const std::string detached = (world.Root() / "detached").string();
  world.Git(repo, {"worktree", "add", "--quiet", "--detach", detached, "origin/main"});
  const auto linked = LinkedWorktrees(kNone, repo);
  ASSERT_EQ(linked.size(), 2u) << "the main checkout is left out";
  EXPECT_EQ(linked[0].path, fs::canonical(detached).string());
  EXPECT_EQ(linked[0].branch, "");
  EXPECT_EQ(linked[1].path, fs::canonical(wt).string());
  EXPECT_EQ(linked[1].branch, "quorlane/1-fix");
}

// An exact name beats the task number, and the number beats the bare prefix. Task 3 looks for
// "quorlane/3-" with its dash, which is what keeps "quorlane/31-other" out.
TEST(OwnBranchTest, ExactThenByTaskThenOurs) {
  struct Case {
    OwnBranch own;
    std::string branch;
    bool holds;
  } cases[] = {
      {{"quorlane/3-fix", 3}, "quorlane/3-fix", true},
      {{"quorlane/3-fix", 3}, "quorlane/3-fix-v2", false},
      {{"", 3}, "quorlane/3-fix-v2", true},
      {{"", 3}, "quorlane/31-other", false},
      {{"", 3}, "main", false},
      {{"", 0}, "quorlane/anything", true},
      {{"", 0}, "feature/quorlane", false},
      {{"", 3}, "", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.own.Holds(c.branch), c.holds) << c.own.Text() << " and " << c.branch;
  EXPECT_EQ(TaskOfFolder("/w/task-12"), 12);
  EXPECT_EQ(TaskOfFolder("/w/task-12/"), 12);
  // The number has to read back as it was written: "012" parses to 12, which prints as "12", so
  // the folder is no task's. "-1" fails because a task number must be above zero. 0 means "no
  // task" to callers such as KeptBranchName.
  for (const std::string name :
       {"/w/task-", "/w/task-1x", "/w/task-012", "/w/agent-7", "/w/task--1"})
    EXPECT_EQ(TaskOfFolder(name), 0) << name;
}

// A worktree whose branch has two commits: "a.txt" (2 lines), then "b.txt"
// (3 lines) and a binary file. Local main is moved to the first commit, so
// only origin/main gives all three files.
class BranchDiffStatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = world_.Clone("repo");
    wt_ = worktreeOf(world_, repo_, "wt", "task");
    world_.Commit(wt_, "a.txt", "1\n2\n", "a");
    first_ = world_.Head(wt_);
    // The length is given because the text starts with a zero byte; built from the bare literal,
    // the string would be empty. That byte is also what makes git treat the file as binary.
    testutil::WriteFile(fs::path(wt_) / "blob.bin", std::string("\0\1\2\3binary", 10));
    world_.Git(wt_, {"add", "blob.bin"});
    world_.Commit(wt_, "b.txt", "1\n2\n3\n", "b and a binary");
    // Moves the branch by its ref alone, leaving the clone's files as they were. With main and
    // side both at the first commit, a wrong choice of base changes the counts.
    world_.Git(repo_, {"update-ref", "refs/heads/main", first_});
    world_.Git(repo_, {"branch", "side", first_});
  }

  testutil::GitWorld world_;
  std::string repo_, wt_, first_;
};

// Against origin/main: a.txt, b.txt and the binary are 3 files, with 2 + 3 = 5 added lines, as a
// binary counts as a file but adds no lines. Against side, a.txt drops out: 2 files and 3 lines.
// Picking the local main by mistake would give those same smaller numbers.
TEST_F(BranchDiffStatTest, BaseChoice) {
  struct Case {
    std::string base;
    DiffStat want;
  } cases[] = {
      {"main", {3, 5, 0}},         // origin/main, not the local main that moved
      {"", {3, 5, 0}},             // the default branch, the same way
      {"origin/main", {3, 5, 0}},  // used as it is
      {"side", {2, 3, 0}},         // only local: the bare name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    ASSERT_OK_AND_ASSIGN(DiffStat stat, BranchDiffStat(kNone, wt_, c.base));
    EXPECT_EQ(stat.FilesChanged, c.want.FilesChanged);
    EXPECT_EQ(stat.Added, c.want.Added);
    EXPECT_EQ(stat.Removed, c.want.Removed);
  }
}

// Emptying the one-line README.md adds a fourth file and one removed line to the three files of
// the setup.
TEST_F(BranchDiffStatTest, RemovedLinesAndErrors) {
  testutil::WriteFile(fs::path(wt_) / "README.md", "");
  world_.Git(wt_, {"commit", "--quiet", "-am", "empty the readme"});
  ASSERT_OK_AND_ASSIGN(DiffStat stat, BranchDiffStat(kNone, wt_, "main"));
  EXPECT_EQ(stat.FilesChanged, 4);
  EXPECT_EQ(stat.Removed, 1);

  // A bare name is looked up at origin and then locally, and found in neither gives our own
  // message. A name that starts with "origin/" is used as it is, so below it is git that rejects
  // the range.
  auto missing = BranchDiffStat(kNone, wt_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "no such base ref \"nope\" in " + wt_);

  auto badRef = BranchDiffStat(kNone, wt_, "origin/nope");
  ASSERT_FALSE(badRef.has_value());
  EXPECT_EQ(badRef.error().message, "diff origin/nope...HEAD in " + wt_ +
                                        ": exit status 128: fatal: bad revision "
                                        "'origin/nope...HEAD'");

  // Has to come last: removing the remote also deletes its origin/ refs, which the checks above
  // rely on. An empty base then fails while looking for the default branch, and the message
  // carries both layers of context.
  world_.Git(repo_, {"remote", "remove", "origin"});
  auto noDefault = BranchDiffStat(kNone, wt_, "");
  ASSERT_FALSE(noDefault.has_value());
  EXPECT_EQ(noDefault.error().message,
            "resolve default branch for " + wt_ + ": detect default branch: exit status 128" +
                ": fatal: 'origin' does not appear to be a git repository");
}

}  // namespace
}  // namespace quorlane::git
