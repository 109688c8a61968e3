// The git component's own cost: one short git command. A finished
// worktree's checkpoint and removal is measured through the runner's clean-up
// (runner_bench.cpp).

#include <benchmark/benchmark.h>

#include <string>

#include "git/git.hpp"
#include "support/git_world.hpp"

namespace {

using namespace quorlane;

// One Run of `git rev-parse HEAD`: process start, output and reaping.
void BM_GitRunRevParse(benchmark::State& st) {
  testutil::GitWorld world;
  const std::string repo = world.Clone("widget");
  const base::CancelToken cancel;
  for (auto _ : st) {
    git::Output out = git::Run(cancel, repo, "git", {"rev-parse", "HEAD"});
    if (!out.ok()) {
      st.SkipWithError(out.status.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(out.text.data());
  }
}
BENCHMARK(BM_GitRunRevParse)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
