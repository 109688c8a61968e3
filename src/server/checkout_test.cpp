// The checkout endpoint over real loopback HTTP, into real clones: the
// results as JSON and the task it remembers as checked out.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "server/server_fixture.hpp"
#include "support/git_world.hpp"

namespace quorlane::server {
namespace {

// Builds a small git world for each test, with a bare origin, a pushed feature branch and a
// working clone, then posts to the checkout endpoint and compares its JSON, the clone's HEAD and
// the stored setting. The fixture points the scheduler's BaseCodeDir at the directory holding the
// clone, so requests work on real repositories. Tests add PR rows to the store through AddPR and
// read the outcome back through Remembered.
class CheckoutRouteTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    world_.emplace();
    const std::string root = world_->Root().string();
    const std::string origin = (world_->Root() / "acme" / "tool.git").string();
    world_->Git(root, {"clone", "--bare", "--quiet", world_->Origin(), origin});
    const std::string seed = root + "/seed";
    // The branch is pushed from a separate seed clone before clone_ is made, so clone_ starts with
    // origin/feature but no local feature branch. The "created feature tracking origin/feature"
    // result depends on that order.
    world_->Git(root, {"clone", "--quiet", origin, seed});
    world_->Git(seed, {"checkout", "--quiet", "-b", "feature", "origin/main"});
    world_->Commit(seed, "feature.txt", "feature\n", "feature");
    world_->Git(seed, {"push", "--quiet", "origin", "feature"});
    base_ = root + "/code";
    clone_ = base_ + "/tool";
    world_->Git(root, {"clone", "--quiet", origin, clone_});
    world_->Git(clone_, {"remote", "set-head", "origin", "-a"});
    // Set on the running scheduler: the handler must read the live value.
    config::Config c = sched_->Config();
    c.BaseCodeDir = base_;
    sched_->SetConfig(c);
  }

  // Reverses SetUp: the base fixture is torn down while the directories its configuration names
  // still exist.
  void TearDown() override {
    ServerTest::TearDown();
    world_.reset();
  }

  void AddPR(int64_t task, const std::string& repo, const std::string& branch) {
    ASSERT_OK(
        store_->UpsertTaskPR(task, 0, repo, branch, "https://github.com/" + repo + "/pull/1", ""));
  }

  // Empty while the setting has no value, which is how the test tells "nothing remembered" from a
  // stored id.
  std::optional<std::string> Remembered() { return store_->GetSetting("checked_out_task_id"); }

  std::optional<testutil::GitWorld> world_;
  std::string base_, clone_;
};

TEST_F(CheckoutRouteTest, ResultsComeBackAndTheTaskIsRememberedOnceABranchIsOut) {
  // No task: no rows, nothing remembered.
  auto none = Call("POST", "/api/tasks/999/checkout");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");
  EXPECT_FALSE(Remembered());

  // Every result an error: still 200, still nothing remembered.
  const int64_t failing = Create("failing");
  // No clone of this repo exists under base_, so its row carries an empty path and an error.
  AddPR(failing, "acme/absent", "fix");
  auto failed = Call("POST", "/api/tasks/" + std::to_string(failing) + "/checkout");
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.Json(), ojson::parse(R"([{"repo":"acme/absent","branch":"fix","path":"",)"
                                        R"("status":"error","detail":"no clone of acme/absent )"
                                        R"(under )" +
                                        base_ + R"("}])"));
  EXPECT_FALSE(Remembered());

  // One PR can be checked out and one cannot: a single success is enough for the task to be
  // remembered.
  const int64_t task = Create("works");
  AddPR(task, "acme/tool", "feature");
  AddPR(task, "acme/absent", "fix");
  const std::string path = "/api/tasks/" + std::to_string(task) + "/checkout";
  auto r = Call("POST", path);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  auto j = r.Json();
  ASSERT_TRUE(j.is_array()) << r.body;
  // Fatal on a mismatch, since j[0] and j[1] are indexed below.
  ASSERT_EQ(j.size(), 2u) << r.body;
  EXPECT_EQ(keysOf(j[0]), (std::vector<std::string>{"repo", "branch", "path", "status", "detail"}));
  EXPECT_EQ(j[0], ojson::parse(R"({"repo":"acme/tool","branch":"feature","path":")" + clone_ +
                               R"(","status":"checked_out",)"
                               R"("detail":"created feature tracking origin/feature"})"));
  EXPECT_EQ(j[1]["status"], "error");
  // Asks git itself, so the reported status alone does not pass the test.
  EXPECT_EQ(world_->Git(clone_, {"symbolic-ref", "--short", "HEAD"}), "feature");
  EXPECT_EQ(Remembered(), std::to_string(task));

  // Again: the clone is there already, which counts too.
  ASSERT_OK(store_->SetSetting("checked_out_task_id", "1"));
  auto again = Call("POST", path);
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.Json()[0]["status"], "already");
  EXPECT_EQ(again.Json()[0]["detail"], "already on feature");
  // The setting was overwritten with "1" before this call, so finding the task's id here shows
  // that an "already" result stores it again.
  EXPECT_EQ(Remembered(), std::to_string(task));

  EXPECT_EQ(Call("POST", "/api/tasks/abc/checkout").Error(), "invalid task id");
}

}  // namespace
}  // namespace quorlane::server
