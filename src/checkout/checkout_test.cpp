// The order of the records, and checkouts into real clones below a base code
// folder: acme/tool's clone sits in base/tool-2, and base/tool is a clone of
// acme/widget, so the folder named like the repository is the wrong one.

#include "checkout/checkout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "checkout/internal.hpp"
#include "support/git_world.hpp"
#include "support/testutil.hpp"

namespace quorlane::checkout {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds a record from the fields that the order and the checkout depend on. TaskID is filled in
// but plays no part in either.
domain::TaskPR pr(int64_t id, std::string repo, std::string branch) {
  domain::TaskPR p;
  p.ID = id;
  p.TaskID = 1;
  p.Repo = std::move(repo);
  p.Branch = std::move(branch);
  return p;
}

// Reduces the records to their IDs, so that a case can state an expected order as a short list of
// numbers.
std::vector<int64_t> ids(const std::vector<domain::TaskPR>& prs) {
  std::vector<int64_t> out;
  for (const auto& p : prs) out.push_back(p.ID);
  return out;
}

// Needs no clone, since newestPerRepo works on the records alone. In the second case 3 comes
// before 8 although its ID is lower: acme/b appears first in the input, and that place is kept
// even though its newest record stands last.
TEST(NewestPerRepoTest, NewestOfEachRepositoryFirstThenTheRestAsGiven) {
  struct Case {
    std::string name;
    std::vector<domain::TaskPR> in;
    std::vector<int64_t> want;
  } cases[] = {
      {"newest of A, then B, then the older ones of A in the order given",
       {pr(4, "acme/a", "a4"), pr(5, "acme/b", "b5"), pr(9, "acme/a", "a9"), pr(7, "acme/a", "a7")},
       {9, 5, 4, 7}},
      {"repositories keep the order of their first appearance",
       {pr(1, "acme/b", "b1"), pr(8, "acme/a", "a8"), pr(3, "acme/b", "b3")},
       {3, 8, 1}},
      {"an equal id does not replace the first",
       {pr(6, "acme/a", "first"), pr(6, "acme/a", "second")},
       {6, 6}},
      {"no repository or no branch: dropped",
       {pr(1, "", "orphan"), pr(2, "acme/a", ""), pr(3, "acme/a", "a3")},
       {3}},
      {"repository texts are compared as written",
       {pr(2, "acme/a", "a2"), pr(5, "ACME/a", "A5")},
       {2, 5}},
      {"nothing", {}, {}},
  };
  for (const auto& c : cases) {
    auto got = internal::newestPerRepo(c.in);
    EXPECT_EQ(ids(got), c.want) << c.name;
  }
  // The records come back whole, not just their ids.
  auto got = internal::newestPerRepo({pr(6, "acme/a", "first"), pr(6, "acme/a", "second")});
  // Fatal on a wrong size, because the lines below index into the result.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Branch, "first");
  EXPECT_EQ(got[1].Branch, "second");
}

// Sets up two origins, a seed clone of each that publishes commits, and the two clones below base_
// that the code under test switches. New commits enter through the seeds, so tool_ and widget_ do
// not know a pushed branch until something fetches it there.
class CheckoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string root = world_.Root().string();
    // The end of this path, acme/tool.git, is what makes clones of this origin match "acme/tool".
    toolOrigin_ = (world_.Root() / "acme" / "tool.git").string();
    world_.Git(root, {"clone", "--bare", "--quiet", world_.Origin(), toolOrigin_});
    toolSeed_ = cloneOf(toolOrigin_, (world_.Root() / "seeds" / "tool").string());
    widgetSeed_ = cloneOf(world_.Origin(), (world_.Root() / "seeds" / "widget").string());
    base_ = (world_.Root() / "code").string();
    fs::create_directories(base_);
    // For acme/tool, LocalClone tries base/tool, finds the widget origin there and goes on to the
    // scan, which reaches tool-2. For acme/widget it tries base/widget, which does not exist, and
    // the scan finds base/tool.
    tool_ = cloneOf(toolOrigin_, base_ + "/tool-2");
    widget_ = cloneOf(world_.Origin(), base_ + "/tool");
  }

  std::string cloneOf(const std::string& origin, const std::string& path) {
    world_.Git(world_.Root().string(), {"clone", "--quiet", origin, path});
    // Asks the origin for its default branch and records it as origin/HEAD in the clone.
    world_.Git(path, {"remote", "set-head", "origin", "-a"});
    return path;
  }

  // A new commit on branch at seed's origin (the branch made from main when
  // new); its commit id.
  std::string push(const std::string& seed, const std::string& branch) {
    // The first member is git's exit status, so a nonzero value means that the seed has no such
    // branch yet.
    if (world_.TryGit(seed, {"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).first)
      world_.Git(seed, {"checkout", "--quiet", "-b", branch, "origin/main"});
    else
      world_.Git(seed, {"checkout", "--quiet", branch});
    // The counter changes the file's text on each call; with the same text, a second push to a
    // branch would have nothing to commit.
    world_.Commit(seed, branch + ".txt", "work on " + branch + " " + std::to_string(++commits_),
                  "work on " + branch);
    world_.Git(seed, {"push", "--quiet", "origin", branch});
    return world_.Head(seed);
  }

  // symbolic-ref fails on a detached HEAD, so a clone left on a bare commit cannot pass for one on
  // a branch.
  std::string branchOf(const std::string& clone) {
    return world_.Git(clone, {"symbolic-ref", "--short", "HEAD"});
  }

  // Takes the full ref name, so a test can tell a local branch from the remote-tracking one that a
  // fetch creates.
  bool hasRef(const std::string& clone, const std::string& ref) {
    return world_.TryGit(clone, {"rev-parse", "--verify", "--quiet", ref}).first == 0;
  }

  testutil::GitWorld world_;
  std::string toolOrigin_, toolSeed_, widgetSeed_, base_, tool_, widget_;
  int commits_ = 0;
};

// The fields of Result in the same order, so that an expected row can be written as a plain braced
// list.
struct Want {
  std::string repo, branch, path, status, detail;
};

// The size assertion ends only this helper, not the test that called it; it keeps the loop from
// indexing past the end of want.
void expectResults(const std::vector<Result>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("result " + std::to_string(i));
    EXPECT_EQ(got[i].Repo, want[i].repo);
    EXPECT_EQ(got[i].Branch, want[i].branch);
    EXPECT_EQ(got[i].Path, want[i].path);
    EXPECT_EQ(got[i].Status, want[i].status);
    EXPECT_EQ(got[i].Detail, want[i].detail);
  }
}

// The records come as 4, 5, 9, 7 and are handled as 9, 5, 4, 7. So a9 and b5 have taken their
// clones by the time a4 and a7 come up, and both find acme/tool already switched.
TEST_F(CheckoutTest, NewestBranchOfEachRepositoryTakesItsClone) {
  push(toolSeed_, "a4");
  push(toolSeed_, "a7");
  const std::string a9 = push(toolSeed_, "a9");
  const std::string b5 = push(widgetSeed_, "b5");

  auto got = Task({}, base_,
                  {pr(4, "acme/tool", "a4"), pr(5, "acme/widget", "b5"), pr(9, "acme/tool", "a9"),
                   pr(7, "acme/tool", "a7")});
  const std::string skipped = "acme/tool is already on a9; a clone holds one branch at a time";
  // The skipped rows have no path because the skip is decided before a clone is looked for.
  expectResults(got,
                {
                    {"acme/tool", "a9", tool_, "checked_out", "created a9 tracking origin/a9"},
                    {"acme/widget", "b5", widget_, "checked_out", "created b5 tracking origin/b5"},
                    {"acme/tool", "a4", "", "skipped", skipped},
                    {"acme/tool", "a7", "", "skipped", skipped},
                });
  EXPECT_EQ(branchOf(tool_), "a9");
  EXPECT_EQ(world_.Head(tool_), a9);
  // The new branch must have its upstream set, which is the work of --track in checkoutBranch.
  EXPECT_EQ(world_.Git(tool_, {"rev-parse", "--abbrev-ref", "a9@{upstream}"}), "origin/a9");
  EXPECT_EQ(branchOf(widget_), "b5");
  EXPECT_EQ(world_.Head(widget_), b5);
  EXPECT_FALSE(hasRef(tool_, "refs/heads/a4")) << "a skipped branch is not touched";
}

TEST_F(CheckoutTest, LocalCloneGoesByTheOriginNotTheFolderName) {
  // A folder without a .git of its own inside a clone of acme/gadget: git
  // would answer for the clone around it.
  const std::string gadgetOrigin = (world_.Root() / "acme" / "gadget.git").string();
  world_.Git(world_.Root().string(), {"clone", "--bare", "--quiet", world_.Origin(), gadgetOrigin});
  const std::string gadgetBase = cloneOf(gadgetOrigin, (world_.Root() / "gadget-base").string());
  // For acme/gadget this is the folder tried first, and only the .git test in isRepoFor turns it
  // down. The scan then meets gadgetBase's own .git folder, which has no .git inside it and is
  // turned down the same way.
  fs::create_directories(gadgetBase + "/gadget");
  // A link to a clone is not followed by the scan.
  const std::string linked = cloneOf(gadgetOrigin, (world_.Root() / "elsewhere" / "g").string());
  // Nothing else below base_ leads to a clone of acme/gadget, so following the link would turn the
  // expected error into a match.
  fs::create_directory_symlink(linked, base_ + "/aaa-link");
  // A folder that is no clone at all, and a file.
  fs::create_directories(base_ + "/notes");
  testutil::WriteFile(base_ + "/readme", "not a clone\n");

  struct Case {
    std::string base, repo, want, error;
  } cases[] = {
      {base_, "acme/tool", tool_, ""},
      {base_, "ACME/Tool", tool_, ""},
      {base_, "acme/widget", widget_, ""},
      {base_, "acme/gadget", "", "no clone of acme/gadget under " + base_},
      {gadgetBase, "acme/gadget", "", "no clone of acme/gadget under " + gadgetBase},
      {"", "acme/tool", "", "base_code_dir is not configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo + " under " + c.base);
    auto got = LocalClone({}, c.base, c.repo);
    // An empty error text marks a case that must succeed.
    if (c.error.empty()) {
      ASSERT_OK(got);
      EXPECT_EQ(*got, c.want);
    } else {
      // The message is built only when the assertion fails, and then got does hold a value to
      // print.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message, c.error);
    }
  }
  // The first try finds no folder, and listing the missing base then fails. Only the start is
  // compared, as the rest is the system's own error text.
  auto missing = LocalClone({}, base_ + "/absent", "acme/tool");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, StartsWith("read " + base_ + "/absent: "));
}

TEST_F(CheckoutTest, RefusedBranchNamesRunNoGitCommand) {
  push(toolSeed_, "feature");
  // Inside the clone "@{-1}" names the branch checked out before, and git's
  // own check would print "feature" for it.
  world_.Git(tool_, {"fetch", "--quiet", "origin"});
  world_.Git(tool_, {"checkout", "--quiet", "feature"});
  world_.Git(tool_, {"checkout", "--quiet", "main"});
  // CheckBranchName is given no folder, so git started by it would run in the working directory.
  // Inside tool_, "@{-1}" has something to resolve to.
  testutil::ScopedCwd cwd(tool_);
  // This file would appear if a name were read as the option --upload-pack, which tells git fetch
  // what command to run.
  const std::string marker = (world_.Root() / "MARKER").string();
  const std::string before = world_.Head(tool_);
  // Git's rules for branch names exclude a leading dash, "@{", "..", spaces and control characters
  // such as the line break in the last name.
  const std::vector<std::string> names = {"-x",        "--upload-pack=touch " + marker,
                                          "@{-1}",     "a..b",
                                          "two words", "feature\n--upload-pack=touch " + marker};
  for (const auto& name : names) {
    SCOPED_TRACE(base::QuoteText(name));
    testutil::LoggingGit log;
    auto got = Task({}, base_, {pr(1, "acme/tool", name)});
    // The path is empty because the name is refused before LocalClone is called.
    expectResults(
        got, {{"acme/tool", name, "", "error", "invalid branch name " + base::QuoteText(name)}});
    // An empty list passes too, so a name may also be refused without asking git.
    for (const auto& sub : log.Subcommands())
      EXPECT_EQ(sub, "check-ref-format") << "nothing but the name check may run";
  }
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(branchOf(tool_), "main");
  EXPECT_EQ(world_.Head(tool_), before);
}

TEST_F(CheckoutTest, DirtyCloneIsNeverTouched) {
  // The clone has not seen the branch yet; a fetch would bring it.
  push(toolSeed_, "feature");
  // The file is untracked, and that alone counts as an uncommitted change.
  testutil::WriteFile(tool_ + "/scratch.txt", "the developer's own work\n");
  testutil::LoggingGit log;
  auto got = Task({}, base_, {pr(1, "acme/tool", "feature")});
  // Here the path is set: the clone was found, and the refusal came from checkoutBranch.
  expectResults(got, {{"acme/tool", "feature", tool_, "error",
                       "uncommitted changes in " + tool_ + "; not switching"}});
  for (const auto& sub : log.Subcommands()) EXPECT_NE(sub, "fetch");
  EXPECT_FALSE(hasRef(tool_, "refs/remotes/origin/feature")) << "fetched anyway";
  EXPECT_EQ(branchOf(tool_), "main");
  EXPECT_EQ(testutil::ReadFile(tool_ + "/scratch.txt"), "the developer's own work\n");
}

// "already" claims the clone just as a real switch does, so the record with ID 1 is skipped
// although no branch was changed.
TEST_F(CheckoutTest, AlreadyOnTheBranchCountsEvenWithLocalChanges) {
  push(toolSeed_, "feature");
  world_.Git(tool_, {"fetch", "--quiet", "origin"});
  // There is no local feature yet, so git creates it from the origin/feature that was just
  // fetched.
  world_.Git(tool_, {"checkout", "--quiet", "feature"});
  testutil::WriteFile(tool_ + "/scratch.txt", "in progress\n");
  auto got = Task({}, base_, {pr(2, "acme/tool", "feature"), pr(1, "acme/tool", "other")});
  expectResults(got, {{"acme/tool", "feature", tool_, "already", "already on feature"},
                      {"acme/tool", "other", "", "skipped",
                       "acme/tool is already on feature; a clone holds one branch at a time"}});
  EXPECT_TRUE(fs::exists(tool_ + "/scratch.txt"));
}

// ID 8 is the newest and goes first. Its fetch fails, acme/tool stays out of Task's map, and ID 3
// then gets the clone.
TEST_F(CheckoutTest, FailedFetchTriesTheNextBranchOfThatRepository) {
  const std::string older = push(toolSeed_, "older");
  auto got = Task({}, base_, {pr(3, "acme/tool", "older"), pr(8, "acme/tool", "never-pushed")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Branch, "never-pushed");
  EXPECT_EQ(got[0].Status, "error");
  EXPECT_EQ(got[0].Path, tool_);
  EXPECT_THAT(got[0].Detail, StartsWith("fetch never-pushed: exit status "));
  // The bracket directly after the text also shows that git's output carries no line break at its
  // end.
  EXPECT_THAT(got[0].Detail, HasSubstr("(fatal: couldn't find remote ref never-pushed)"));
  expectResults({got[1]}, {{"acme/tool", "older", tool_, "checked_out",
                            "created older tracking origin/older"}});
  EXPECT_EQ(world_.Head(tool_), older);
}

TEST_F(CheckoutTest, ExistingLocalBranchIsSwitchedToAsItIs) {
  const std::string first = push(toolSeed_, "feature");
  world_.Git(tool_, {"fetch", "--quiet", "origin"});
  world_.Git(tool_, {"checkout", "--quiet", "feature"});
  // Left on feature, the clone would be reported as "already" and nothing would be fetched.
  world_.Git(tool_, {"checkout", "--quiet", "main"});
  // The seed's branch exists by now, so this commit builds on the first one. The clone's feature
  // could be fast-forwarded to it, yet it has to stay where it is.
  const std::string second = push(toolSeed_, "feature");

  auto got = Task({}, base_, {pr(1, "acme/tool", "feature")});
  expectResults(
      got, {{"acme/tool", "feature", tool_, "checked_out", "switched to existing local feature"}});
  EXPECT_EQ(branchOf(tool_), "feature");
  EXPECT_EQ(world_.Head(tool_), first) << "the local branch is not moved";
  EXPECT_EQ(world_.Head(tool_, "origin/feature"), second) << "but the branch was fetched";
}

TEST_F(CheckoutTest, RecordsWithoutACloneOrABaseFailOneByOne) {
  push(toolSeed_, "feature");
  // newestPerRepo drops IDs 3 and 4, one without a repository and one without a branch, so four
  // records give two results.
  std::vector<domain::TaskPR> prs = {pr(1, "acme/absent", "fix"), pr(2, "acme/tool", "feature"),
                                     pr(3, "", "no-repo"), pr(4, "acme/tool", "")};
  // The empty base is noticed inside LocalClone, once for each record, so both rows carry the same
  // text and no path.
  expectResults(Task({}, "", prs),
                {{"acme/absent", "fix", "", "error", "base_code_dir is not configured"},
                 {"acme/tool", "feature", "", "error", "base_code_dir is not configured"}});
  EXPECT_EQ(branchOf(tool_), "main");

  // The same records with a real base: the failure for acme/absent does not keep acme/tool from
  // being switched.
  expectResults(
      Task({}, base_, prs),
      {{"acme/absent", "fix", "", "error", "no clone of acme/absent under " + base_},
       {"acme/tool", "feature", tool_, "checked_out", "created feature tracking origin/feature"}});
  EXPECT_TRUE(Task({}, base_, {}).empty());
}

// One clone, two spellings: both find it, and the second checkout is not
// "skipped" because the texts differ.
TEST_F(CheckoutTest, SkipRuleComparesRepositoryTextsExactly) {
  push(toolSeed_, "upper");
  const std::string lower = push(toolSeed_, "lower");
  // The two spellings count as two repositories, so each record is the newest of its own, and 9
  // goes first because it is listed first. When 4 comes up, Task's map holds only "ACME/Tool", so
  // the clone is switched a second time.
  auto got = Task({}, base_, {pr(9, "ACME/Tool", "upper"), pr(4, "acme/tool", "lower")});
  expectResults(
      got, {{"ACME/Tool", "upper", tool_, "checked_out", "created upper tracking origin/upper"},
            {"acme/tool", "lower", tool_, "checked_out", "created lower tracking origin/lower"}});
  // The later checkout decides where the clone ends up, although its record has the lower ID.
  EXPECT_EQ(branchOf(tool_), "lower");
  EXPECT_EQ(world_.Head(tool_), lower);
}

}  // namespace
}  // namespace quorlane::checkout
