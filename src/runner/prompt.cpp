/*
 * Assembles the Markdown prompts for an agent run by appending sections to one string between
 * fixed texts. A full prompt goes through instructions, task, follow-ups, runtime context,
 * attachments, level of effort, task data and denial policy; a continued session gets a shorter
 * one with the same closing policy. The level is found by matching a directive in free text and
 * turning its value into a number, with later text winning over earlier. Follow-ups and
 * attachments write nothing, not even a heading, when there are none.
 */
#include "runner/prompt.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/json.hpp"
#include "base/text.hpp"
#include "prompts/prompts.hpp"
#include "runner/artefacts.hpp"
#include "runner/output.hpp"

namespace quorlane::runner::internal {
namespace {

// Indexed by level minus one, so level 3 reads Verify.
inline constexpr std::array<std::string_view, 4> kEffortLabels = {"Investigate", "Write the code",
                                                                  "Verify", "Validate end to end"};

struct EffortName {
  std::string_view word;
  int level;
};

// Entries have to be single lower-case words: effortValue lowers the captured text and compares
// only what stands before its first space.
inline constexpr std::array<EffortName, 15> kEffortNames{{
    {"investigate", kEffortInvestigate},
    {"investigation", kEffortInvestigate},
    {"research", kEffortInvestigate},
    {"implement", kEffortImplement},
    {"implementation", kEffortImplement},
    {"write", kEffortImplement},
    {"code", kEffortImplement},
    {"verify", kEffortVerify},
    {"verified", kEffortVerify},
    {"verification", kEffortVerify},
    {"test", kEffortVerify},
    {"validate", kEffortValidate},
    {"validation", kEffortValidate},
    {"integration", kEffortValidate},
    {"integrate", kEffortValidate},
}};

// UTF-8 mode (RE2's default) so the em dash is one character of the
// alternation; \b and \d stay ASCII as the directive words are.
const RE2& effortDirectiveRe() {
  // Built on the first call and shared afterwards. "LOE: level 3" captures 3, and "level of
  // effort: validate end to end" captures the whole phrase, because the word branch takes letters
  // and spaces up to the first other character, such as a line feed.
  static const RE2 re(
      "(?i)\\b(?:loe|levels?\\s+of\\s+effort|effort\\s+levels?)\\b[ \\t]*"
      "(?:is|at|=|:|-|\u2014)?[ \\t]*(?:level[ \\t]*)?(\\d+|[a-z][a-z ]*)");
  return re;
}

void appendContextLine(std::string& out, std::string_view key, std::string_view value) {
  out += "- ";
  out += key;
  out += ": `";
  out += value;
  out += "`\n";
}

void appendTaskIdentity(std::string& out, const domain::Task& task) {
  out += fmt::format("- **ID**: {}\n", task.ID);
  out += "- **Title**: ";
  out += task.Title;
  out += "\n";
}

std::string_view instructionText(const PromptInput& in) {
  // The order is the precedence: agent mode hides the other two flags, and a follow-up that also
  // resumes gets the follow-up text.
  if (in.AgentMode) return prompts::WorkerAgent;
  if (in.IsFollowup) return prompts::WorkerFollowup;
  if (in.Resume) return prompts::WorkerResume;
  return prompts::WorkerNew;
}

void appendFollowups(std::string& out, std::span<const domain::Comment> comments) {
  if (comments.empty()) return;
  out += "\n## Follow-up Instructions\n\n";
  int n = 0;
  for (const auto& c : comments) {
    out += fmt::format("### Follow-up #{} ({})\n\n", ++n, c.CreatedAt);
    out += c.Body;
    out += "\n\n";
  }
}

std::string_view dashIfEmpty(std::string_view s) {
  return s.empty() ? "-" : s;
}

// A branch or a PR URL is enough; a record with only a repository or a path counts as unpushed.
bool isPushed(const domain::TaskPR& pr) {
  return !pr.Branch.empty() || !pr.PRURL.empty();
}

void appendUnpushedNote(std::string& out, const std::string& workdir) {
  // The note claims that files are there, so the directory is checked first.
  if (!workdirHasAgentFiles(workdir)) return;
  out +=
      "\nThe files that earlier work produced are still in your working directory. Build on "
      "them: read what is there and edit it in place. Do NOT start over from scratch.\n";
}

inline constexpr std::string_view kPriorRunHeading = "\n## Prior Run Context\n\n";
inline constexpr std::string_view kPriorWorkedNoRedo =
    "You previously worked on this task. Do NOT redo completed work.\n";

void appendPriorFromRecords(std::string& out, const PromptInput& in) {
  out += kPriorRunHeading;
  size_t pushed = 0;
  // Counted before the list, since the wording depends on whether there is something to list. With
  // three records of which two are pushed, two bullets follow, and because 2 is less than 3 the
  // note on files in the working directory is tried as well.
  for (const auto& pr : in.PriorPRs) pushed += isPushed(pr) ? 1 : 0;
  if (pushed == 0) {
    out += kPriorWorkedNoRedo;
  } else {
    out +=
        "You previously worked on this task and already produced the following. Do NOT redo "
        "completed work; push follow-up commits to these branches and reuse the existing "
        "PRs.\n\n";
    for (const auto& pr : in.PriorPRs) {
      if (!isPushed(pr)) continue;
      out += fmt::format("- REPO: `{}` | BRANCH: `{}` | PR: {} | WORKED_IN: `{}`\n",
                         dashIfEmpty(pr.Repo), dashIfEmpty(pr.Branch), dashIfEmpty(pr.PRURL),
                         dashIfEmpty(pr.WorkedIn));
    }
  }
  if (pushed < in.PriorPRs.size()) appendUnpushedNote(out, in.WorktreePath);
}

void appendPriorFromRun(std::string& out, const PromptInput& in) {
  // The caller has to have checked that PriorRun is set. A run with none of the four fields adds
  // nothing, not even the heading.
  const domain::Run& r = *in.PriorRun;
  if (r.AgentWorkedIn.empty() && r.AgentRepo.empty() && r.Branch.empty() && r.PRURL.empty()) {
    return;
  }
  out += kPriorRunHeading;
  out += kPriorWorkedNoRedo;
  out += "\n";
  if (!r.AgentWorkedIn.empty()) appendContextLine(out, "WORKED_IN", r.AgentWorkedIn);
  if (!r.AgentRepo.empty()) appendContextLine(out, "REPO", r.AgentRepo);
  if (!r.Branch.empty()) appendContextLine(out, "BRANCH", r.Branch);
  if (!r.PRURL.empty()) out += "- PR: " + r.PRURL + "\n";
  // A path or repository alone means nothing was pushed, the same rule isPushed applies to
  // records.
  if (r.Branch.empty() && r.PRURL.empty()) appendUnpushedNote(out, in.WorktreePath);
}

void appendRuntimeContext(std::string& out, const PromptInput& in) {
  out += "\n## Runtime Context\n\n";
  if (!in.AgentMode) {
    appendContextLine(out, "REPO_PATH", in.RepoPath);
    appendContextLine(out, "DEFAULT_BRANCH", in.DefaultBranch);
    appendContextLine(out, "WORKTREE_PATH", in.WorktreePath);
    appendContextLine(out, "BRANCH", in.Branch);
    if (!in.BaseCodeDir.empty()) appendContextLine(out, "BASE_CODE_DIR", in.BaseCodeDir);
    // Ends here, so earlier work is described in agent mode only.
    return;
  }
  appendContextLine(out, "WORKDIR", in.WorktreePath);
  if (!in.BaseCodeDir.empty()) appendContextLine(out, "BASE_CODE_DIR", in.BaseCodeDir);
  // Records take precedence: once there is one, the prior run is not read, even if no record was
  // pushed.
  if (!in.PriorPRs.empty()) {
    appendPriorFromRecords(out, in);
  } else if (in.PriorRun) {
    appendPriorFromRun(out, in);
  }
}

void appendAttachments(std::string& out, std::span<const std::string> files) {
  if (files.empty()) return;
  out += "\n## Image Attachments\n\n";
  out +=
      "The following image files have been placed in your working directory. Use the Read tool "
      "to view them:\n\n";
  for (const auto& f : files) {
    out += "- `";
    out += f;
    out += "`\n";
  }
}

// The record as the wire writes it, but without the summary: an empty
// summary is left out, so dropping the key is the same as emptying it.
void appendTaskData(std::string& out, const domain::Task& task) {
  base::json::Value record = domain::ToJson(task);
  record.erase("summary");
  out += "\n## Task Data\n\n```json\n";
  out += base::json::EncodeIndented(record);
  out += "\n```\n";
}

}  // namespace

std::string_view effortLabel(int level) {
  // Levels outside the range give an empty label, which keeps the index inside the array.
  if (level < kEffortInvestigate || level > kEffortValidate) return {};
  return kEffortLabels[static_cast<size_t>(level - 1)];
}

std::optional<int> effortValue(std::string_view captured) {
  std::string v(base::TrimSpace(captured));
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  if (v.empty()) return std::nullopt;
  // Numbers outside 1 to 4 are refused, not clamped: 0, 5 and 12 give no value.
  if (v[0] >= '0' && v[0] <= '9') {
    if (v.size() == 1 && v[0] >= '1' && v[0] <= '4') return v[0] - '0';
    return std::nullopt;
  }
  // For "validate end to end" this is validate; without a space find gives npos and the whole
  // value is the word.
  std::string_view word = std::string_view(v).substr(0, v.find(' '));
  for (const auto& n : kEffortNames) {
    if (n.word == word) return n.level;
  }
  return std::nullopt;
}

std::optional<int> parseEffortLevel(std::string_view text) {
  std::optional<int> level;
  re2::StringPiece rest(text.data(), text.size());
  re2::StringPiece captured;
  // A match is never empty and moves rest past itself, so the loop ends. The last readable
  // directive wins, and an unreadable one clears nothing: LOE 2 followed by LOE 9 stays at 2.
  while (RE2::FindAndConsume(&rest, effortDirectiveRe(), &captured)) {
    if (auto v = effortValue(std::string_view(captured.data(), captured.size()))) level = v;
  }
  return level;
}

ResolvedEffort resolveEffortLevel(std::string_view taskPrompt,
                                  std::span<const domain::Comment> comments) {
  // Goes from the last comment back, then to the task prompt. If the prompt asks for 4, the first
  // comment for 2 and the last for nothing, the result is 2. Naming the default level still counts
  // as requested, which changes the wording in effortSection.
  for (auto it = comments.rbegin(); it != comments.rend(); ++it) {
    if (auto v = parseEffortLevel(it->Body)) return {*v, true};
  }
  if (auto v = parseEffortLevel(taskPrompt)) return {*v, true};
  return {kDefaultEffortLevel, false};
}

std::string effortSection(int level, bool requested) {
  std::string out(prompts::EffortLevels);
  out += "\n";
  if (requested) {
    out += fmt::format(
        "**Level for this run: {} \u2014 {}.** The task explicitly asks for this level. Honor "
        "it: do not stop short of it, and do not quietly expand past it. If you believe it is "
        "wrong for this change, do the work at the requested level and say why in your final "
        "output.\n",
        level, effortLabel(level));
  } else {
    // This text names levels 1, 3 and 4 outright, so a change to kDefaultEffortLevel or to the
    // scale has to be made here too.
    out += fmt::format(
        "**Level for this run: {} \u2014 {} (default).** No level was requested, so the default "
        "applies. Treat a pure research ask as a 1; otherwise work at 3. **Never raise yourself "
        "to 4** \u2014 the user did not ask for it, so no property of the change earns it. If "
        "you think this one deserves end-to-end validation, do it at 3 and say so in your final "
        "output.\n",
        level, effortLabel(level));
  }
  return out;
}

std::string effortLine(int level, bool requested) {
  return fmt::format("- LEVEL OF EFFORT: {} \u2014 {}{}\n", level, effortLabel(level),
                     requested ? " (requested by the task)" : " (default)");
}

namespace {

// Enough for the whole prompt in one allocation: the task's prompt appears
// once (in the task data, escapes aside) and each comment once.
size_t promptSizeHint(const PromptInput& in) {
  // Only an estimate: too low costs another allocation, not a wrong prompt. The title counts
  // twice, for the identity lines and the task data; an eighth of the prompt is room for JSON
  // escapes, and 16 << 10 adds 16384 bytes for the remaining text.
  size_t n = instructionText(in).size() + prompts::EffortLevels.size() +
             prompts::DenialPolicy.size() + in.Task.Prompt.size() + in.Task.Prompt.size() / 8 +
             in.Task.Title.size() * 2 + (16 << 10);
  for (const auto& c : in.Comments) n += c.Body.size() + 64;
  for (const auto& f : in.AttachmentFiles) n += f.size() + 8;
  return n;
}

}  // namespace

std::string buildPrompt(const PromptInput& in) {
  std::string out;
  out.reserve(promptSizeHint(in));
  out += instructionText(in);
  out += "\n\n## Your Task\n\n";
  appendTaskIdentity(out, in.Task);
  appendFollowups(out, in.Comments);
  appendRuntimeContext(out, in);
  appendAttachments(out, in.AttachmentFiles);
  // Taken from the task and its comments, not from the text built so far, where fixed wording
  // about levels could match the directive pattern.
  ResolvedEffort effort = resolveEffortLevel(in.Task.Prompt, in.Comments);
  out += "\n";
  out += effortSection(effort.Level, effort.Requested);
  appendTaskData(out, in.Task);
  out += "\n";
  out += prompts::DenialPolicy;
  return out;
}

std::string buildContinuePrompt(const domain::Task& task, bool agentMode,
                                std::string_view defaultBranch, std::string_view workdir,
                                std::string_view branch, std::string_view repoPath,
                                std::string_view denial) {
  std::string out(prompts::WorkerContinue);
  if (!denial.empty()) {
    out += "\n## The Denied Call\n\n> ";
    // The quote mark covers one line, and firstLine keeps a longer denial to that: at most 200
    // bytes plus the dots.
    out += firstLine(denial);
    out += "\n";
  }
  out += "\n## Task\n\n";
  appendTaskIdentity(out, task);
  out += "\n## Runtime Context\n\n";
  ResolvedEffort effort = resolveEffortLevel(task.Prompt, {});
  out += effortLine(effort.Level, effort.Requested);
  if (agentMode) {
    appendContextLine(out, "WORKDIR", workdir);
    // These are the keys parseTrailers looks for at the start of a line, and it reads none as
    // empty. Renaming one here means changing the reader too.
    out +=
        "\nEnd your final message with the required trailers:\n\n"
        "```\n"
        "WORKED_IN: <absolute path where you worked>\n"
        "REPO: <owner/name or none>\n"
        "BRANCH: <branch name or none>\n"
        "PR: <PR URL or none>\n"
        "```\n";
  } else {
    appendContextLine(out, "REPO_PATH", repoPath);
    appendContextLine(out, "DEFAULT_BRANCH", defaultBranch);
    appendContextLine(out, "WORKTREE_PATH", workdir);
    appendContextLine(out, "BRANCH", branch);
    // extractPRURL takes the last pull-request URL it finds, so one on the last line wins over
    // links quoted earlier.
    out += "\nFinish by pushing `";
    out += branch;
    out += "` and printing the draft PR URL on the last line of your output.\n";
  }
  out += "\n";
  out += prompts::DenialPolicy;
  return out;
}

std::string interruptedResumeNote(std::string_view denial) {
  // The quote is written even for an empty denial, unlike in buildContinuePrompt, so this is for
  // callers that have one. The leading line feed lets the note follow other text.
  std::string out =
      "\n## Your Previous Session Ended On A Denied Tool Call\n\n"
      "The last thing in your transcript is this tool result:\n\n> ";
  out += firstLine(denial);
  out +=
      "\n\nThat was quorlane's permission layer (or an interrupted call), **not a human**. "
      "Do not wait for anyone and do not restart the task \u2014 pick up where you left off, "
      "route around the blocked call, and finish the run.\n";
  return out;
}

}  // namespace quorlane::runner::internal
