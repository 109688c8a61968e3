#pragma once

// The prompt of each agent invocation: the instruction text for the kind of
// run, the task's identity, the user's follow-ups, the runtime context, what
// earlier runs left behind, the attachments, the level of effort and the task
// record, closed by the policy on denied tool calls. Everything here is pure
// apart from one folder listing (workdirHasAgentFiles) and never fails.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domain/domain.hpp"

namespace quorlane::runner::internal {

// How far a task is carried; the levels are cumulative.
inline constexpr int kEffortInvestigate = 1;
inline constexpr int kEffortImplement = 2;
inline constexpr int kEffortVerify = 3;
inline constexpr int kEffortValidate = 4;
inline constexpr int kDefaultEffortLevel = kEffortVerify;

// The label of a level ("Investigate", "Write the code", "Verify", "Validate
// end to end"); empty outside 1 to 4.
std::string_view effortLabel(int level);

// What one run's prompt is made of.
struct PromptInput {
  domain::Task Task;
  std::optional<domain::Run> Resume;  // the run being resumed, if any
  bool IsFollowup = false;
  bool AgentMode = false;
  std::string DefaultBranch;
  std::string WorktreePath;  // the workspace: worktree or agent work folder
  std::string Branch;
  std::string RepoPath;
  std::string BaseCodeDir;                   // empty: no BASE_CODE_DIR line
  std::vector<domain::Comment> Comments;     // user comments, oldest first
  std::optional<domain::Run> PriorRun;       // agent mode: the run before this one
  std::vector<domain::TaskPR> PriorPRs;      // agent mode: the task's records, stored order
  std::vector<std::string> AttachmentFiles;  // relative to the workspace
};

// The whole prompt of a run. The instruction text is WorkerAgent in agent
// mode, else WorkerFollowup, WorkerResume or WorkerNew; its placeholders are
// left as they are. The prior-run context appears in agent mode only; the
// unpushed-work note in it only when the work folder holds earlier files.
// The task record goes in with its summary emptied (so left out).
std::string buildPrompt(const PromptInput& in);

// The prompt of an automatic continuation after an auto-denied tool call.
// Only a directive in the task's own prompt sets its level of effort. An
// empty denial gives no "The Denied Call" section.
std::string buildContinuePrompt(const domain::Task& task, bool agentMode,
                                std::string_view defaultBranch, std::string_view workdir,
                                std::string_view branch, std::string_view repoPath,
                                std::string_view denial);

// The paragraph appended after a whole resume prompt when the previous run
// ended on a denied or interrupted call; quotes the denial's first line.
std::string interruptedResumeNote(std::string_view denial);

// A level from a directive's captured value: trimmed, lower-cased; a single
// digit 1 to 4, or a known word as the first word ("research", "verify",
// "integration", ...). Anything else (0, 5 to 9, several digits, unknown or
// empty) gives none.
std::optional<int> effortValue(std::string_view captured);

// The level that directives in text ask for ("LOE: 4", "level of effort:
// research", "effort level - level 2"): the last directive with a valid value
// wins; invalid ones are skipped. None without a valid one.
std::optional<int> parseEffortLevel(std::string_view text);

struct ResolvedEffort {
  int Level = kDefaultEffortLevel;
  bool Requested = false;  // false: the default applies
};

// The newest comment with a valid directive decides; else the task's prompt;
// else the default, not requested.
ResolvedEffort resolveEffortLevel(std::string_view taskPrompt,
                                  std::span<const domain::Comment> comments);

// EffortLevels followed by the line that fixes this run's level.
std::string effortSection(int level, bool requested);

// The one-line level for a continuation's runtime context.
std::string effortLine(int level, bool requested);

}  // namespace quorlane::runner::internal
