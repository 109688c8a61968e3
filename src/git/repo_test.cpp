// Questions about one repository, checkpoints and diff stats, against real
// repositories with a local bare origin.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "git/git.hpp"
#include "support/git_world.hpp"

namespace quorlane::git {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const base::CancelToken kNone;

std::string worktreeOf(testutil::GitWorld& world, const std::string& repo, std::string_view name,
                       std::string_view branch) {
  const std::string path = (world.Root() / name).string();
  world.Git(repo, {"worktree", "add", "--quiet", "-b", std::string(branch), path, "origin/main"});
  return path;
}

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

TEST(DefaultBranchTest, NoOriginIsAnError) {
  testutil::GitWorld world;
  const std::string repo = (world.Root() / "lonely").string();
  world.Git(world.Root().string(), {"init", "--quiet", repo});
  auto branch = DefaultBranch(kNone, repo);
  ASSERT_FALSE(branch.has_value());
  EXPECT_EQ(branch.error().message, "detect default branch: exit status 128");
}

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
            "resolve owning repo for " + plain.path().string() + ": exit status 128");
}

TEST(RepoQueriesTest, BranchesAndChanges) {
  testutil::GitWorld world;
  const std::string repo = world.Clone("repo");
  const std::string wt = worktreeOf(world, repo, "wt", "quorlane/task-1");
  testutil::TempDir plain;

  EXPECT_EQ(CurrentBranch(kNone, wt), "quorlane/task-1");
  EXPECT_EQ(CurrentBranch(kNone, plain.path().string()), "");
  world.Git(wt, {"checkout", "--quiet", "--detach"});
  EXPECT_EQ(CurrentBranch(kNone, wt), "") << "detached HEAD";
  world.Git(wt, {"checkout", "--quiet", "quorlane/task-1"});

  EXPECT_FALSE(HasUncommittedChanges(kNone, wt));
  testutil::WriteFile(fs::path(wt) / "untracked.txt", "new\n");
  EXPECT_TRUE(HasUncommittedChanges(kNone, wt)) << "untracked files count";
  EXPECT_TRUE(HasUncommittedChanges(kNone, plain.path().string())) << "cannot tell";

  ASSERT_OK_AND_ASSIGN(bool unpushed, HasUnpushedCommits(kNone, wt, "main"));
  EXPECT_FALSE(unpushed);
  world.Commit(wt, "a.txt", "a\n", "a");
  ASSERT_OK_AND_ASSIGN(unpushed, HasUnpushedCommits(kNone, wt, "main"));
  EXPECT_TRUE(unpushed);
  auto missing = HasUnpushedCommits(kNone, wt, "no-such-branch");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "exit status 128");

  EXPECT_TRUE(BranchExistsAtOrigin(kNone, repo, "main"));
  EXPECT_FALSE(BranchExistsAtOrigin(kNone, repo, "quorlane/task-1"));
  ASSERT_OK(PushBranch(kNone, wt, "quorlane/task-1"));
  EXPECT_TRUE(BranchExistsAtOrigin(kNone, repo, "quorlane/task-1"));
  EXPECT_EQ(world.Head(world.Origin(), "quorlane/task-1"), world.Head(wt));
  EXPECT_EQ(world.Git(wt, {"rev-parse", "--abbrev-ref", "@{upstream}"}), "origin/quorlane/task-1")
      << "pushed with upstream tracking";
  ASSERT_OK_AND_ASSIGN(unpushed, HasUnpushedCommits(kNone, wt, "quorlane/task-1"));
  EXPECT_FALSE(unpushed);
  EXPECT_FALSE(BranchExistsAtOrigin(kNone, plain.path().string(), "main")) << "cannot tell";
}

TEST(FetchTest, BringsOriginsBranches) {
  testutil::GitWorld world;
  const std::string repo = world.Clone("repo");
  const std::string other = world.Clone("other");
  world.Commit(other, "b.txt", "b\n", "b");
  world.Git(other, {"push", "--quiet", "origin", "HEAD:feature"});
  ASSERT_OK(Fetch(kNone, repo));
  EXPECT_EQ(world.Head(repo, "origin/feature"), world.Head(other));
  world.Git(repo, {"remote", "set-url", "origin", (world.Root() / "gone.git").string()});
  auto failed = Fetch(kNone, repo);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "exit status 128");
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
    world.Commit(wt, "committed.txt", "1\n", "agent's own commit");
    const std::string before = world.Head(wt);
    if (c.dirty) {
      testutil::WriteFile(fs::path(wt) / "edited.txt", "edit\n");
      testutil::WriteFile(fs::path(wt) / "README.md", "changed\n");
    }

    ASSERT_OK(Checkpoint(kNone, wt, 42));
    EXPECT_FALSE(HasUncommittedChanges(kNone, wt));
    if (c.dirty) {
      EXPECT_EQ(world.Git(wt, {"log", "-1", "--format=%s"}), "wip: quorlane checkpoint (run 42)");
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
  testutil::WriteFile(fs::path(repo) / ".git/hooks/pre-commit", "#!/bin/sh\nexit 1\n",
                      fs::perms::owner_all);
  testutil::WriteFile(fs::path(repo) / "b.txt", "b\n");
  auto refused = Checkpoint(kNone, repo, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "git commit: exit status 1");

  testutil::TempDir plain;
  auto notARepo = Checkpoint(kNone, plain.path().string(), 1);
  ASSERT_FALSE(notARepo.has_value());
  EXPECT_EQ(notARepo.error().message, "git status: exit status 128");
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
    testutil::WriteFile(fs::path(wt_) / "blob.bin", std::string("\0\1\2\3binary", 10));
    world_.Git(wt_, {"add", "blob.bin"});
    world_.Commit(wt_, "b.txt", "1\n2\n3\n", "b and a binary");
    world_.Git(repo_, {"update-ref", "refs/heads/main", first_});
    world_.Git(repo_, {"branch", "side", first_});
  }

  testutil::GitWorld world_;
  std::string repo_, wt_, first_;
};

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

TEST_F(BranchDiffStatTest, RemovedLinesAndErrors) {
  testutil::WriteFile(fs::path(wt_) / "README.md", "");
  world_.Git(wt_, {"commit", "--quiet", "-am", "empty the readme"});
  ASSERT_OK_AND_ASSIGN(DiffStat stat, BranchDiffStat(kNone, wt_, "main"));
  EXPECT_EQ(stat.FilesChanged, 4);
  EXPECT_EQ(stat.Removed, 1);

  auto missing = BranchDiffStat(kNone, wt_, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "no such base ref \"nope\" in " + wt_);

  auto badRef = BranchDiffStat(kNone, wt_, "origin/nope");
  ASSERT_FALSE(badRef.has_value());
  EXPECT_EQ(badRef.error().message, "diff origin/nope...HEAD in " + wt_ + ": exit status 128");

  world_.Git(repo_, {"remote", "remove", "origin"});
  auto noDefault = BranchDiffStat(kNone, wt_, "");
  ASSERT_FALSE(noDefault.has_value());
  EXPECT_EQ(noDefault.error().message,
            "resolve default branch for " + wt_ + ": detect default branch: exit status 128");
}

}  // namespace
}  // namespace quorlane::git
