#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "base/process_scope.hpp"
#include "support/testutil.hpp"

namespace quorlane::base {
namespace {

using namespace std::chrono_literals;

// Our children that have ended and wait for a reaper.
std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> out;
  for (const auto& [pid, s] : testutil::AllProcesses())
    if (s.ppid == ::getpid() && s.state == 'Z') out.push_back(pid);
  return out;
}

pid_t parentOf(pid_t pid) {
  auto s = testutil::ReadProcStat(pid);
  return s ? s->ppid : 0;
}

// Once we adopt orphans, what our children leave becomes ours: it is reaped
// when it ends, while every child that code of ours waits for still gets its
// own exit status, however many run and end at once.
TEST(AdoptOrphans, ReapsOrphansAndLeavesOurChildrenToTheirWaiters) {
  ASSERT_TRUE(AdoptOrphans());

  // A child that leaves a process behind: that one is ours now.
  auto left = RunProcess(Command{{"/bin/sh", "-c", "sleep 600 >/dev/null 2>&1 & echo $!"}});
  ASSERT_TRUE(left) << left.error().message;
  const pid_t orphan = std::stoi(left->stdout_data);
  ASSERT_TRUE(testutil::Eventually([&] { return parentOf(orphan) == ::getpid(); },
                                   "the orphan to be handed to us"));
  ASSERT_EQ(::kill(orphan, SIGKILL), 0);
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcState(orphan); },
                                   "the killed orphan to be reaped"));

  // Many children, each leaving orphans that end at once, beside waited ones.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 25; ++i) {
        const int code = (t * 25 + i) % 100 + 1;
        auto r = RunProcess(
            Command{{"/bin/sh", "-c", "(true &) ; (sleep 0.01 &) ; exit " + std::to_string(code)}});
        if (!r || r->exit_code != code) ++wrong;
        auto c = Child::Spawn(Command{{"/bin/sh", "-c", "(true &); exit 7"}});
        if (!c) {
          ++wrong;
          continue;
        }
        auto how = c->Wait();
        if (!how || *how != "exit status 7") ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0) << "a child's end was taken from the code that waits for it";
  EXPECT_TRUE(testutil::Eventually([] { return zombieChildren().empty(); },
                                   "every orphan that ended to be reaped"));
}

// Below a reaper of orphans, a process that emptied its environment is
// still found by the group it stayed in.
TEST(AdoptOrphans, AGroupMemberWithoutTheMarkIsEndedWithItsScope) {
  ASSERT_TRUE(AdoptOrphans());
  ProcessScope scope;
  Command cmd{{"/bin/sh", "-c", "env -i /bin/sleep 600 >/dev/null 2>&1 & echo $!"}};
  cmd.scope = &scope;
  auto ran = RunProcess(cmd);
  ASSERT_TRUE(ran) << ran.error().message;
  const pid_t left = std::stoi(ran->stdout_data);
  ASSERT_TRUE(testutil::Eventually([&] { return parentOf(left) == ::getpid(); },
                                   "the process to be handed to us"));
  EXPECT_EQ(scope.End(KillPolicy{.grace = 2s, .poll = 20ms}), 1);
  EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcState(left); },
                                   "the process to end and be reaped"));
}

}  // namespace
}  // namespace quorlane::base
