/*
 * Holds the compiled-in prompt texts to three promises: they equal the Markdown files byte for
 * byte, they have the right first line and ending, and they carry the fragments other parts depend
 * on. The first two tests walk the table in allTexts, so a prompt without a row there escapes
 * both; the third has its own table, built from fragment lists that several prompts share.
 * Failures name the prompt and do not stop the loops, so one run reports all the damage.
 */
#include "prompts/prompts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/testutil.hpp"

namespace quorlane::prompts {
namespace {

// One prompt with the file it was compiled from. The file name is relative to QUORLANE_PROMPTS_DIR
// and doubles as the label in failure messages.
struct Text {
  const char* file;
  std::string_view text;
  // Given without its line feed, which the heading test appends.
  std::string_view heading;  // the first line
};

// Built on the first call and kept for the rest of the run, so the returned reference stays valid.
// A new prompt needs a row here to be checked against its file.
const std::vector<Text>& allTexts() {
  static const std::vector<Text> texts = {
      {"worker_new.md", WorkerNew, "# Worker Instructions \u2014 New Implementation"},
      {"worker_followup.md", WorkerFollowup, "# Worker Instructions \u2014 Follow-up"},
      {"worker_resume.md", WorkerResume, "# Worker Instructions \u2014 Resume"},
      {"worker_agent.md", WorkerAgent, "# Worker Instructions \u2014 Agent-Directed"},
      {"worker_continue.md", WorkerContinue,
       "# Continue \u2014 Your Last Tool Call Was Auto-Denied"},
      {"denial_policy.md", DenialPolicy,
       "## Denied or Interrupted Tool Calls \u2014 There Is No Human Here"},
      {"effort_levels.md", EffortLevels, "## Level of Effort"},
  };
  return texts;
}

// The file is read when the test runs, so a binary built before the last edit of a prompt fails
// here.
TEST(Prompts, EmbeddedBytesAreTheFiles) {
  for (const auto& t : allTexts()) {
    EXPECT_EQ(t.text, testutil::ReadFile(std::string(QUORLANE_PROMPTS_DIR) + "/" + t.file))
        << t.file;
  }
}

TEST(Prompts, HeadingFirstAndOneFinalLineFeed) {
  for (const auto& t : allTexts()) {
    // The added line feed makes the whole first line count: "## Level of Effort" with more words
    // after it would fail.
    EXPECT_TRUE(t.text.starts_with(std::string(t.heading) + "\n")) << t.file;
    EXPECT_TRUE(t.text.ends_with("\n")) << t.file;
    // With the check above this means exactly one line feed: a text ending in a blank line passes
    // that one and fails here.
    EXPECT_FALSE(t.text.ends_with("\n\n")) << t.file;
  }
}

// The fragments the agent must see word for word: headings the output parser
// keys on, tool and argument names, protocol lines and placeholders.
TEST(Prompts, CarryTheirVerbatimFragments) {
  // Required of the four worker prompts for new, follow-up, resumed and agent runs. The line feeds
  // around RESULT: WAITING_HUMAN demand that it stand alone on its line.
  const std::vector<std::string_view> humanLoop = {
      "mcp__quorlane-human-loop__ask_human",
      "mcp__quorlane-human-loop__request_demo",
      "mcp__quorlane-human-loop__await_request",
      "`question`",
      "`context`",
      "`wait_sec`",
      "`title`",
      "`steps`",
      "`expected`",
      "`look_for`",
      "`url`",
      "`revival_steps` {`cwd`, `command`, `port`}",
      "`result`",
      "`notes`",
      "`transcript`",
      "`keyframes`",
      "`request_id`",
      "`parked`",
      "\nRESULT: WAITING_HUMAN\n",
  };
  const std::vector<std::string_view> shared = {
      "## Documentation \u2014 The Code Is the Documentation\n",
      "## Worktree Bootstrap \u2014 Report Friction\n",
      "## Human Loop \u2014 Reaching the Operator (Rare, Sanctioned)\n",
      "## Delegation \u2014 Use Subagents for Search and Exploration\n",
      "## Checkout Safety \u2014 NEVER violate\n",
      "## Important Rules\n",
      "`ai.md`",
      "`CLAUDE.md`",
      "`README.md`",
      "## Worktree bootstrap",
      "quorlane resumes interrupted runs",
  };
  // For the three repository-mode prompts. The placeholders are looked for in their raw form,
  // because they reach the agent unresolved.
  const std::vector<std::string_view> repoMode = {
      "${WORKTREE_PATH}",
      "${BRANCH}",
      "${DEFAULT_BRANCH}",
      "${BASE_CODE_DIR}/quorlane.md",
      "git push -u origin ${BRANCH}",
      "Never modify files outside `${WORKTREE_PATH}`",
  };
  // Fragments come in groups so that a row can take the shared lists whole and add its own list
  // beside them.
  struct Case {
    std::string_view text;
    const char* name;
    std::vector<std::vector<std::string_view>> fragments;
  } cases[] = {
      {WorkerNew,
       "WorkerNew",
       {shared,
        humanLoop,
        repoMode,
        {"## Setup\n", "## Implementation\n", "gh pr create --draft", "--base ${DEFAULT_BRANCH}"}}},
      {WorkerFollowup,
       "WorkerFollowup",
       {shared,
        humanLoop,
        repoMode,
        {"## Setup\n", "## Implementation\n", "gh pr view ${BRANCH}", "git log", "git diff",
         "gh pr create --draft", "**Resuming after a human reply.**"}}},
      {WorkerResume,
       "WorkerResume",
       {shared,
        humanLoop,
        repoMode,
        {"## First Steps\n", "## Finish Up\n", "git status", "gh pr create --draft",
         "**Resuming after a human reply.**"}}},
      {WorkerAgent,
       "WorkerAgent",
       {shared,
        humanLoop,
        {"${WORKDIR}", "${BASE_CODE_DIR}/quorlane.md", "## Finding the Targets\n",
         "## Git Hygiene \u2014 One Worktree Per Repo\n", "## Final Output (Required)\n",
         "ls-remote", "~/code", "## Summary\n", "## Changes\n", "## Verification\n",
         "## Documentation\n", "`## Worktree Bootstrap`",
         "\nRESULT: <owner/name> | <branch> | <PR URL> | <absolute worktree path>\n",
         "\nWORKED_IN: <absolute path where you worked>\n"
         "REPO: <owner/name or none>\n"
         "BRANCH: <branch name or none>\n"
         "PR: <PR URL or none>\n",
         "\nRESULT: acme/api | ", "\nRESULT: acme/dashboard | ",
         "**Resuming after a human reply.**"}}},
      {WorkerContinue,
       "WorkerContinue",
       {{"## What To Do Now\n", "quorlane's permission layer",
         "\nNever end a run by waiting for approval that will never come.\n"}}},
      {DenialPolicy,
       "DenialPolicy",
       {{"quorlane's permission layer", "mcp__quorlane-human-loop__ask_human",
         "mcp__quorlane-human-loop__request_demo", "mcp__quorlane-human-loop__await_request"}}},
      {EffortLevels,
       "EffortLevels",
       {{"**Investigate.**", "**Write the code.**", "**Verify.**", "**Validate end to end.**",
         "`LOE: 4`", "`validate end to end`", "`level of effort 4`", "`docs/`"}}},
  };
  for (const auto& c : cases) {
    for (const auto& group : c.fragments) {
      for (auto fragment : group) {
        // A plain substring search: case and spacing must match exactly, while order and
        // repetition do not matter.
        EXPECT_NE(c.text.find(fragment), std::string_view::npos)
            << c.name << " lacks: " << fragment;
      }
    }
  }
  // The table above finds this sentence on a line of its own; this adds that it is the last line.
  EXPECT_TRUE(
      WorkerContinue.ends_with("Never end a run by waiting for approval that will never come.\n"));
}

}  // namespace
}  // namespace quorlane::prompts
