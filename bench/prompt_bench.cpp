// Prompt assembly for a large task: a 64 KiB task prompt (code, markup and a
// few level-of-effort mentions for the directive scan) and 100 follow-up
// comments, the size a long-running task reaches.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "domain/domain.hpp"
#include "runner/prompt.hpp"

namespace {

using namespace quorlane;

// Goes round the sample lines until the text is at least the wanted length, then cuts it to
// exactly that many bytes, so the last line is usually partial. The cut counts bytes, not
// characters; zero gives an empty string.
std::string taskPromptText(size_t bytes) {
  static const std::string_view lines[] = {
      "The dashboard shows <UsageMeter> & the header bar; keep both in sync.\n",
      "    if (x < 0 && y > 1) { return fmt::format(\"bad {}\", x); }\n",
      "Résumé of the level of effort discussion: we settled on verify, not validate.\n",
      "SELECT id, title FROM tasks WHERE status = 'queued' ORDER BY sort_order;\n",
      "Steps: open the page, click \"Export\", wait for the toast, check the file.\n",
  };
  std::string out;
  // The 5 is the number of entries in lines and has to change with it.
  for (size_t i = 0; out.size() < bytes; ++i) out += lines[i % 5];
  out.resize(bytes);
  return out;
}

runner::internal::PromptInput largeInput() {
  runner::internal::PromptInput in;
  in.Task.ID = 4242;
  in.Task.DisplayID = "Q-4242";
  in.Task.Title = "Rework the usage meter and its export";
  // 64 << 10 is 65,536 bytes.
  in.Task.Prompt = taskPromptText(64 << 10);
  in.Task.RepoPath = "/Users/dana/code/dashboard";
  in.Task.Status = "running";
  in.Task.Summary = "earlier summary";
  in.IsFollowup = true;
  in.DefaultBranch = "main";
  in.WorktreePath = "/Users/dana/.quorlane/worktrees/task-4242";
  in.Branch = "quorlane/4242-rework-the-usage-meter";
  // Copied from the task, so the task's path has to be set first.
  in.RepoPath = in.Task.RepoPath;
  in.BaseCodeDir = "/Users/dana/code";
  for (int i = 0; i < 100; ++i) {
    domain::Comment c;
    c.Author = "user";
    c.CreatedAt = "2025-03-01T10:00:00Z";
    c.Body = "Follow-up " + std::to_string(i) +
             ": the export still drops the last <row> when the list is empty & the meter "
             "flickers on resize. Please check the effort it takes before changing more.";
    in.Comments.push_back(std::move(c));
  }
  in.AttachmentFiles = {"attachments/1-screen.png", "attachments/2-export.png"};
  return in;
}

void BM_BuildPromptLargeTask(benchmark::State& state) {
  // Built once, ahead of the loop, so only buildPrompt is timed, with the same input on each pass.
  const auto in = largeInput();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string p = runner::internal::buildPrompt(in);
    bytes = p.size();
    benchmark::DoNotOptimize(p);
  }
  state.counters["prompt_bytes"] = static_cast<double>(bytes);
  // Throughput counts prompt bytes produced, not input bytes read, taking the last prompt's size
  // for every pass.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BuildPromptLargeTask)->Unit(benchmark::kMicrosecond);

}  // namespace
