#include "base/process_scope.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "support/testutil.hpp"

namespace quorlane::base {
namespace {

using namespace std::chrono_literals;
using testutil::GoneOrZombie;
using testutil::ProcState;
using testutil::TempDir;

bool alive(pid_t pid) {
  auto state = ProcState(pid);
  return state && *state != 'Z';
}

std::vector<pid_t> pidsIn(const std::filesystem::path& file) {
  std::vector<pid_t> pids;
  std::istringstream in(testutil::TryReadFile(file).value_or(""));
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// Each child leaves something running in another way and writes the pids
// of what it left to $P; all of them run at once, each in a scope of its
// own, beside a process of ours that is in none. Ending one scope ends all
// of its processes and nothing of the others.
TEST(ProcessScope, EndsWhatItsChildrenLeftAndNothingElse) {
  struct Case {
    std::string name;
    std::string script;
    int left;  // how many processes it leaves
  };
  const std::string quiet = ">/dev/null 2>&1";
  const std::vector<Case> cases = {
      {"left in its group", "sleep 600 " + quiet + " & echo $! >> \"$P\"\n", 1},
      {"double fork into a session of its own",
       "( setsid sleep 600 " + quiet + " & echo $! >> \"$P\" )\n", 1},
      {"ignores SIGTERM",
       "sh -c 'trap \"\" TERM; exec sleep 600' " + quiet + " & echo $! >> \"$P\"\n", 1},
      {"a child with an emptied environment below one that left",
       "( setsid sh -c 'echo $$ >> \"$P\"; env -i /bin/sleep 600 & echo $! >> \"$P\"; wait' " +
           quiet + " & )\n",
       2},
      {"several, one of them re-parented",
       "sleep 600 " + quiet + " & echo $! >> \"$P\"\n( sleep 600 " + quiet +
           " & echo $! >> \"$P\" )\n",
       2},
  };
  TempDir dir("scope");
  Command ours{{"/bin/sleep", "600"}};
  auto bystander = Child::Spawn(ours);
  ASSERT_TRUE(bystander) << bystander.error().message;

  std::vector<std::unique_ptr<ProcessScope>> scopes;
  std::vector<std::vector<pid_t>> left;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto file = dir.path() / std::to_string(i);
    scopes.push_back(std::make_unique<ProcessScope>());
    // The child ends once what it leaves has written its pids.
    Command cmd{{"/bin/sh", "-c",
                 c.script + "while [ \"$(cat \"$P\" 2>/dev/null | wc -l)\" -lt " +
                     std::to_string(c.left) + " ]; do sleep 0.05; done\n"}};
    cmd.env = CurrentEnvironment();
    SetEnv(*cmd.env, "P", file.string());
    cmd.scope = scopes.back().get();
    auto ran = RunProcess(cmd);
    ASSERT_TRUE(ran) << ran.error().message;
    ASSERT_EQ(ran->exit_code, 0) << c.name << ": " << ran->stderr_data;
    left.push_back(pidsIn(file));
    ASSERT_EQ(int(left.back().size()), c.left) << c.name;
    for (pid_t p : left.back()) ASSERT_TRUE(alive(p)) << c.name << ": " << p;
  }

  const KillPolicy quick{.grace = 500ms, .poll = 20ms};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(scopes[i]->End(quick), cases[i].left);
    for (pid_t p : left[i]) EXPECT_TRUE(GoneOrZombie(p)) << p;
    // End returns once what it signalled is gone, so the others were never hit.
    for (size_t j = i + 1; j < cases.size(); ++j)
      for (pid_t p : left[j]) EXPECT_TRUE(alive(p)) << cases[j].name << ": " << p;
    EXPECT_TRUE(alive(bystander->Pid()));
    EXPECT_EQ(scopes[i]->End(quick), 0) << "a second end finds nothing";
  }
  ASSERT_TRUE(bystander->Signal(SIGKILL));
  auto ended = bystander->Wait();
  ASSERT_TRUE(ended) << ended.error().message;
  EXPECT_EQ(*ended, "signal 9");
}

// The daemon's last look ends what any scope of ours left, and a scope's
// child that is still running is ended with the rest.
TEST(ProcessScope, EndAllTakesEveryScopeOfThisProcess) {
  ProcessScope a, b;
  std::vector<Child> running;
  for (ProcessScope* s : {&a, &b}) {
    Command cmd{{"/bin/sleep", "600"}};
    cmd.env = CurrentEnvironment();
    const std::string& entry = s->EnvEntry();
    SetEnv(*cmd.env, entry.substr(0, entry.find('=')), entry.substr(entry.find('=') + 1));
    auto c = Child::Spawn(cmd);
    ASSERT_TRUE(c) << c.error().message;
    running.push_back(std::move(*c));
  }
  Command unmarked{{"/bin/sleep", "600"}};
  auto other = Child::Spawn(unmarked);
  ASSERT_TRUE(other) << other.error().message;

  EXPECT_EQ(ProcessScope::EndAll(KillPolicy{.grace = 2s, .poll = 20ms}), 2);
  for (Child& c : running) {
    auto how = c.Wait();
    ASSERT_TRUE(how) << how.error().message;
    EXPECT_EQ(*how, "signal 15");
  }
  EXPECT_TRUE(alive(other->Pid()));
  ASSERT_TRUE(other->Signal(SIGKILL));
  ASSERT_TRUE(other->Wait());
}

}  // namespace
}  // namespace quorlane::base
