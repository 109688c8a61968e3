/*
 * Checks the prompt builders and the effort parsing by comparing their output with exact text.
 * Small fixtures build a repository-mode or an agent-mode input, each test changes the fields it
 * is about, and helpers cut the produced prompt down to the part under test. The embedded
 * instruction texts are compared through their constants in prompts, so rewording one needs no
 * change here, while section headings, context lines and effort wording are spelled out and must
 * be changed together with the builder. Table-driven tests name the failing case or input in their
 * messages.
 */
#include "runner/prompt.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "prompts/prompts.hpp"
#include "support/testutil.hpp"

namespace quorlane::runner::internal {
namespace {

using testutil::TempDir;

// The fixture values matter to several tests. The angle brackets and ampersand show where text is
// JSON-escaped and where it stays raw, ${BRANCH} must come through unreplaced, and the summary is
// filled so that its absence from the task data proves something. The prompt holds no effort
// directive, so tests that expect kDefaultLevel depend on it staying that way.
domain::Task sampleTask() {
  domain::Task t;
  t.ID = 42;
  t.DisplayID = "Q-42";
  t.Title = "Fix the <widget>";
  t.Prompt = "Make <widget> & friends render. Use ${BRANCH} as you like.";
  t.RepoPath = "/src/app";
  t.Status = "running";
  t.Summary = "summary of an earlier run";
  return t;
}

// The time is kept as text because the follow-up heading prints it exactly as given. Tests that
// don't look at the heading use the default, so their comments all carry the same time.
domain::Comment comment(std::string body, std::string createdAt = "2025-03-01T10:00:00Z") {
  domain::Comment c;
  c.Author = "user";
  c.Body = std::move(body);
  c.CreatedAt = std::move(createdAt);
  return c;
}

PromptInput repoInput() {
  PromptInput in;
  in.Task = sampleTask();
  in.DefaultBranch = "develop";
  in.WorktreePath = "/wt/task-42";
  in.Branch = "quorlane/42-fix-the-widget";
  in.RepoPath = "/src/app";
  return in;
}

// Clears the repository path as well as setting AgentMode, because a real run derives the mode
// from an empty RepoPath. The branch fields stay empty, and no context line may appear for them.
PromptInput agentInput(const std::string& workdir) {
  PromptInput in;
  in.Task = sampleTask();
  in.Task.RepoPath.clear();
  in.AgentMode = true;
  in.WorktreePath = workdir;
  return in;
}

// Every fragment must appear, each after the end of the one before.
void expectInOrder(std::string_view text, const std::vector<std::string>& fragments) {
  // Searching resumes after the end of the last match, so fragments can't overlap: in "ab", the
  // fragments "ab" and "b" fail, since the second search starts at 2. Text between two fragments
  // is allowed, so this proves order but not adjacency.
  size_t at = 0;
  for (const auto& f : fragments) {
    size_t found = text.find(f, at);
    // A failed ASSERT returns from this helper only; the calling test goes on with its later
    // checks.
    ASSERT_NE(found, std::string_view::npos) << "missing (in this order): " << f;
    at = found + f.size();
  }
}

// The part of a prompt between "## Runtime Context" and the effort section:
// the context lines, the prior-run context and the attachments.
std::string runtimeContext(std::string_view prompt) {
  // Both marks include the newline before them. The slice therefore ends with the newline of the
  // last context line, and the blank line in front of the effort section is left out of the
  // expected texts.
  const std::string_view head = "\n## Runtime Context\n\n";
  size_t from = prompt.find(head);
  size_t to = prompt.find(std::string("\n") + std::string(prompts::EffortLevels));
  // Without this guard a missing heading would make substr throw or its length wrap around. The
  // "?" makes the caller's comparison fail with a readable value instead.
  if (from == std::string_view::npos || to == std::string_view::npos || to < from) return "?";
  from += head.size();
  return std::string(prompt.substr(from, to - from));
}

// Follows the instruction text directly, hence the two leading newlines. The title appears here
// unescaped, unlike in the task data.
const std::string kYourTask = "\n\n## Your Task\n\n- **ID**: 42\n- **Title**: Fix the <widget>\n";
// Only the opening of the default wording. The rest of the paragraph is checked in
// SectionAndLineTexts, so other tests can match on this part alone.
const std::string kDefaultLevel =
    "**Level for this run: 3 \u2014 Verify (default).** No level was requested, so the default "
    "applies.";

// The table fixes the precedence: agent mode beats everything, then a follow-up beats a resume,
// and a new run is what remains. The follow-up flag is set without any comments, so it is the flag
// that picks the text.
TEST(BuildPrompt, InstructionTextByKindOfRun) {
  struct Case {
    const char* name;
    bool agent;
    bool followup;
    bool resume;
    std::string_view text;
  } cases[] = {
      {"new run", false, false, false, prompts::WorkerNew},
      {"follow-up", false, true, false, prompts::WorkerFollowup},
      {"resume", false, false, true, prompts::WorkerResume},
      {"follow-up beats resume", false, true, true, prompts::WorkerFollowup},
      {"agent mode, new", true, false, false, prompts::WorkerAgent},
      {"agent mode, resume with comments", true, true, true, prompts::WorkerAgent},
  };
  for (const auto& c : cases) {
    PromptInput in = c.agent ? agentInput("/data/agentwork/task-42") : repoInput();
    in.IsFollowup = c.followup;
    if (c.resume) in.Resume = domain::Run{.ID = 7, .SessionID = "s-1"};
    std::string p = buildPrompt(in);
    // Joining the two strings before comparing also proves that nothing slips in between the
    // instruction text and the task's identity.
    EXPECT_TRUE(p.starts_with(std::string(c.text) + kYourTask)) << c.name;
    // The closing fence of the task data must come right before the policy, which has to be the
    // last thing in the prompt.
    EXPECT_TRUE(p.ends_with(std::string("\n```\n\n") + std::string(prompts::DenialPolicy)))
        << c.name;
    // The placeholders stay for the agent to resolve.
    EXPECT_NE(p.find(c.agent ? "${WORKDIR}" : "${WORKTREE_PATH}"), std::string::npos) << c.name;
  }
}

// Fills every optional part that repository mode shows, then checks twice: the order of the
// sections over the whole prompt, and the exact lines of the runtime context.
TEST(BuildPrompt, RepositoryModeSectionsInOrder) {
  PromptInput in = repoInput();
  in.BaseCodeDir = "/Users/dana/code";
  in.Comments = {comment("Also cover the empty list.", "2025-03-01T10:00:00Z"),
                 comment("Rename it to Gadget.", "2025-03-02T11:30:00Z")};
  in.AttachmentFiles = {"attachments/1-screen.png", "attachments/2-error.png"};
  std::string p = buildPrompt(in);

  expectInOrder(p, {
                       std::string(prompts::WorkerNew),
                       kYourTask,
                       "\n## Follow-up Instructions\n\n"
                       "### Follow-up #1 (2025-03-01T10:00:00Z)\n\nAlso cover the empty list.\n\n"
                       "### Follow-up #2 (2025-03-02T11:30:00Z)\n\nRename it to Gadget.\n\n",
                       "\n## Runtime Context\n\n",
                       "\n## Image Attachments\n\n",
                       "\n" + std::string(prompts::EffortLevels) + "\n" + kDefaultLevel,
                       "\n## Task Data\n\n```json\n{\n  \"id\": 42,\n  \"display_id\": \"Q-42\",\n",
                       "\n}\n```\n\n" + std::string(prompts::DenialPolicy),
                   });
  // An exact comparison, so an extra line, a changed order or a lost blank line fails here even
  // when the order check above passes.
  EXPECT_EQ(runtimeContext(p),
            "- REPO_PATH: `/src/app`\n"
            "- DEFAULT_BRANCH: `develop`\n"
            "- WORKTREE_PATH: `/wt/task-42`\n"
            "- BRANCH: `quorlane/42-fix-the-widget`\n"
            "- BASE_CODE_DIR: `/Users/dana/code`\n"
            "\n## Image Attachments\n\n"
            "The following image files have been placed in your working directory. Use the Read "
            "tool to view them:\n\n"
            "- `attachments/1-screen.png`\n"
            "- `attachments/2-error.png`\n");
  // The task's prompt reaches the agent only through the task data.
  EXPECT_EQ(p.find("Make <widget>"), std::string::npos);
}

// An empty input must drop the whole section, heading included, in both modes.
TEST(BuildPrompt, OptionalSectionsAbsentWhenEmpty) {
  for (bool agent : {false, true}) {
    PromptInput in = agent ? agentInput("/data/agentwork/task-42") : repoInput();
    std::string p = buildPrompt(in);
    EXPECT_EQ(p.find("## Follow-up Instructions"), std::string::npos) << agent;
    EXPECT_EQ(p.find("## Image Attachments"), std::string::npos) << agent;
    // The colon and space restrict the match to a context line; the bare variable name elsewhere
    // in the prompt would not count.
    EXPECT_EQ(p.find("BASE_CODE_DIR: "), std::string::npos) << agent;
    EXPECT_EQ(p.find("## Prior Run Context"), std::string::npos) << agent;
    EXPECT_EQ(runtimeContext(p), agent ? "- WORKDIR: `/data/agentwork/task-42`\n"
                                       : "- REPO_PATH: `/src/app`\n"
                                         "- DEFAULT_BRANCH: `develop`\n"
                                         "- WORKTREE_PATH: `/wt/task-42`\n"
                                         "- BRANCH: `quorlane/42-fix-the-widget`\n")
        << agent;
  }
}

TEST(BuildPrompt, TaskDataEscapesAndLeavesOutSummary) {
  std::string p = buildPrompt(repoInput());
  size_t data = p.find("\n## Task Data\n\n```json\n");
  ASSERT_NE(data, std::string::npos);
  std::string_view json = std::string_view(p).substr(data);
  // The opening fence reads "```json", so the first bare fence followed by a blank line is the
  // closing one.
  json = json.substr(0, json.find("\n```\n\n"));
  EXPECT_NE(json.find("\n  \"title\": \"Fix the \\u003cwidget\\u003e\",\n"), std::string::npos);
  EXPECT_NE(json.find("\n  \"prompt\": \"Make \\u003cwidget\\u003e \\u0026 friends render. Use "
                      "${BRANCH} as you like.\",\n"),
            std::string::npos);
  // Also fixes has_session as the last key, with no trailing comma after it.
  EXPECT_TRUE(json.ends_with("\n  \"has_session\": false\n}")) << json;
  // Looks for the bare word, so a summary key with an empty value would fail too.
  EXPECT_EQ(json.find("summary"), std::string::npos);
  EXPECT_EQ(json.find("<widget>"), std::string::npos);
}

// Used when at least one record is listed. It ends with a blank line because the list follows
// directly, whereas kWorkedIntro ends with a single newline and what follows it brings its own.
inline constexpr std::string_view kProducedIntro =
    "\n## Prior Run Context\n\n"
    "You previously worked on this task and already produced the following. Do NOT redo "
    "completed work; push follow-up commits to these branches and reuse the existing PRs.\n\n";
inline constexpr std::string_view kWorkedIntro =
    "\n## Prior Run Context\n\n"
    "You previously worked on this task. Do NOT redo completed work.\n";
// Expected only when something was left unpushed and the folder holds files besides the
// attachments; either condition alone gives no note.
inline constexpr std::string_view kUnpushedNote =
    "\nThe files that earlier work produced are still in your working directory. Build on them: "
    "read what is there and edit it in place. Do NOT start over from scratch.\n";

// Four strings in a row, which the compiler can't tell apart: repository, branch, PR URL, then the
// folder worked in.
domain::TaskPR record(std::string repo, std::string branch, std::string url, std::string in) {
  domain::TaskPR r;
  r.Repo = std::move(repo);
  r.Branch = std::move(branch);
  r.PRURL = std::move(url);
  r.WorkedIn = std::move(in);
  return r;
}

// Covers the choice between records and prior run. With {api, unpushed, urlOnly} the list shows
// api and then urlOnly: stored order is kept, the record with neither branch nor URL is skipped
// but still calls for the note, and missing fields print as "-". Records replace the prior run's
// own fields, and a prior run with nothing recorded gives no section even when files exist.
TEST(BuildPrompt, PriorRunContextInAgentMode) {
  const auto api =
      record("acme/api", "quorlane/42-x", "https://github.com/acme/api/pull/3", "/w/task-42/api");
  const auto urlOnly = record("", "", "https://github.com/acme/web/pull/9", "");
  const auto unpushed = record("acme/docs", "", "", "/w/task-42/docs");
  const std::string apiLine =
      "- REPO: `acme/api` | BRANCH: `quorlane/42-x` | PR: https://github.com/acme/api/pull/3 | "
      "WORKED_IN: `/w/task-42/api`\n";
  const std::string urlOnlyLine =
      "- REPO: `-` | BRANCH: `-` | PR: https://github.com/acme/web/pull/9 | WORKED_IN: `-`\n";

  domain::Run full;
  full.AgentWorkedIn = "/w/task-42/api";
  full.AgentRepo = "acme/api";
  full.Branch = "quorlane/42-x";
  full.PRURL = "https://github.com/acme/api/pull/3";
  // Has a folder but no branch or PR, so it counts as unpushed work. The full run above gets no
  // note although the same files are there.
  domain::Run localOnly;
  localOnly.AgentWorkedIn = "/w/task-42";

  struct Case {
    const char* name;
    bool earlierFiles;  // the work folder holds files beside attachments/
    std::vector<domain::TaskPR> prs;
    std::optional<domain::Run> prior;
    std::string want;  // after the WORKDIR line
  } cases[] = {
      {"two pushed, one unpushed, earlier files",
       true,
       {api, unpushed, urlOnly},
       std::nullopt,
       std::string(kProducedIntro) + apiLine + urlOnlyLine + std::string(kUnpushedNote)},
      {"two pushed, one unpushed, no earlier files",
       false,
       {api, unpushed, urlOnly},
       std::nullopt,
       std::string(kProducedIntro) + apiLine + urlOnlyLine},
      {"only the unpushed record",
       true,
       {unpushed},
       std::nullopt,
       std::string(kWorkedIntro) + std::string(kUnpushedNote)},
      {"all pushed: no note", true, {api}, std::nullopt, std::string(kProducedIntro) + apiLine},
      {"records win over the prior run", true, {api}, full, std::string(kProducedIntro) + apiLine},
      {"prior run with everything",
       true,
       {},
       full,
       std::string(kWorkedIntro) +
           "\n- WORKED_IN: `/w/task-42/api`\n- REPO: `acme/api`\n- BRANCH: `quorlane/42-x`\n"
           "- PR: https://github.com/acme/api/pull/3\n"},
      {"prior run that pushed nothing",
       true,
       {},
       localOnly,
       std::string(kWorkedIntro) + "\n- WORKED_IN: `/w/task-42`\n" + std::string(kUnpushedNote)},
      {"prior run that pushed nothing, empty folder",
       false,
       {},
       localOnly,
       std::string(kWorkedIntro) + "\n- WORKED_IN: `/w/task-42`\n"},
      {"prior run with nothing recorded", true, {}, domain::Run{.ID = 3}, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Written in every case, so the cases without earlier files prove that a folder holding
    // nothing but attachments counts as empty.
    testutil::WriteFile(dir.File("attachments/1-shot.png"), "png");
    if (c.earlierFiles) testutil::WriteFile(dir.File("report.md"), "draft");
    PromptInput in = agentInput(dir.path().string());
    in.PriorPRs = c.prs;
    in.PriorRun = c.prior;
    EXPECT_EQ(runtimeContext(buildPrompt(in)),
              "- WORKDIR: `" + dir.path().string() + "`\n" + c.want)
        << c.name;
  }
}

// Supplies everything that would trigger the section in agent mode: a file in the folder, a prior
// run and a record with a PR. The exact comparison shows that none of it leaks into repository
// mode.
TEST(BuildPrompt, RepositoryModeHasNoPriorRunContext) {
  TempDir dir;
  testutil::WriteFile(dir.File("main.go"), "package main");
  PromptInput in = repoInput();
  in.WorktreePath = dir.path().string();
  in.IsFollowup = true;
  in.Comments = {comment("Now add the tests.")};
  domain::Run prior;
  prior.Branch = "quorlane/42-fix-the-widget";
  prior.PRURL = "https://github.com/acme/app/pull/5";
  in.PriorRun = prior;
  in.PriorPRs = {record("acme/app", prior.Branch, prior.PRURL, "/wt/task-42")};
  std::string p = buildPrompt(in);
  EXPECT_TRUE(p.starts_with(prompts::WorkerFollowup));
  EXPECT_EQ(runtimeContext(p),
            "- REPO_PATH: `/src/app`\n"
            "- DEFAULT_BRANCH: `develop`\n"
            "- WORKTREE_PATH: `" +
                dir.path().string() +
                "`\n"
                "- BRANCH: `quorlane/42-fix-the-widget`\n");
}

// Digits count only when they stand alone: "12" is not read as 1, nor "04" as 4. For words the
// first one decides, so "research and then anything" gives 1, and related forms such as "verified"
// are accepted.
TEST(Effort, ValueOfCapture) {
  struct Case {
    const char* in;
    std::optional<int> want;
  } cases[] = {
      {"1", 1},
      {"4", 4},
      {" 2 ", 2},
      {"0", std::nullopt},
      {"5", std::nullopt},
      {"9", std::nullopt},
      {"12", std::nullopt},
      {"04", std::nullopt},
      {"research and then anything", 1},
      {"Investigation", 1},
      {"write", 2},
      {"CODE", 2},
      {"verified", 3},
      {"test ", 3},
      {"integrate", 4},
      {"validation please", 4},
      {"thorough", std::nullopt},
      {"  ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    // The quotes make the blank and empty inputs visible in a failure message.
    EXPECT_EQ(effortValue(c.in), c.want) << "'" << c.in << "'";
  }
}

// A level word without a directive means nothing, and "sloe" must not match as "loe". Separators
// may be a colon, an equals sign, a dash, a word such as "is" or "at", or plain space, with tabs
// and newlines counting as space. In "LOE: 2. Later on: LOE: 4" the last one wins with 4, but in
// "LOE: 2, not LOE: 9" the invalid 9 is skipped and 2 stands.
TEST(Effort, DirectivesInText) {
  struct Case {
    const char* in;
    std::optional<int> want;
  } cases[] = {
      {"LOE: 4", 4},
      {"Please validate end to end.", std::nullopt},
      {"level of effort 4", 4},
      {"loe:4", 4},
      {"Level of Effort - level 4", 4},
      {"effort level \u2014 2", 2},
      {"effort level\u20142", 2},
      {"levels of effort is implementation", 2},
      {"Effort levels = validation", 4},
      {"LOE at\tlevel\t1", 1},
      {"level\tof\neffort 3", 3},
      {"LOE: research, then write it up", 1},
      {"LOE: 12", std::nullopt},
      {"LOE: 0", std::nullopt},
      {"LOE: 7", std::nullopt},
      {"LOE: thorough", std::nullopt},
      {"sloe: 4", std::nullopt},
      {"LOE: 2. Later on: LOE: 4", 4},
      {"LOE: 2, not LOE: 9", 2},
      {"LOE: 2, not LOE: banana", 2},
      {"nothing here", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseEffortLevel(c.in), c.want) << c.in;
  }
}

// A comment whose directive is invalid is treated like one without any: "LOE: 9" over a task
// saying "LOE: 2" gives 2, still marked as requested.
TEST(Effort, ResolvedFromNewestCommentThenTask) {
  struct Case {
    const char* name;
    const char* prompt;
    std::vector<const char*> comments;  // oldest first
    ResolvedEffort want;
  } cases[] = {
      {"comment beats task", "LOE: 2", {"hello", "level of effort: verification"}, {3, true}},
      {"newest comment wins", "", {"LOE: 4", "LOE: 1"}, {1, true}},
      {"comment without directive skipped", "", {"LOE: 1", "thanks"}, {1, true}},
      {"invalid comment falls back to task", "LOE: 2", {"LOE: 9"}, {2, true}},
      {"task alone", "loe: research", {}, {1, true}},
      {"nothing anywhere", "just do it", {"soon please"}, {kDefaultEffortLevel, false}},
  };
  for (const auto& c : cases) {
    std::vector<domain::Comment> comments;
    // These comments share one creation time, so the newest is decided by position in the list and
    // not by its time. Callers must pass them oldest first.
    for (const char* body : c.comments) comments.push_back(comment(body));
    ResolvedEffort got = resolveEffortLevel(c.prompt, comments);
    EXPECT_EQ(got.Level, c.want.Level) << c.name;
    EXPECT_EQ(got.Requested, c.want.Requested) << c.name;
  }
}

// The wording differs by whether the level was asked for: a requested level is to be honoured as
// it is, while the default leaves room to drop to 1 but not to rise to 4.
TEST(Effort, SectionAndLineTexts) {
  const std::string levels = std::string(prompts::EffortLevels) + "\n";
  EXPECT_EQ(
      effortSection(4, true),
      levels +
          "**Level for this run: 4 \u2014 Validate end to end.** The task explicitly asks for "
          "this level. Honor it: do not stop short of it, and do not quietly expand past it. "
          "If you believe it is wrong for this change, do the work at the requested level and "
          "say why in your final output.\n");
  EXPECT_EQ(effortSection(3, false),
            levels + kDefaultLevel +
                " Treat a pure research ask as a 1; otherwise work at 3. **Never raise yourself to "
                "4** \u2014 the user did not ask for it, so no property of the change earns it. If "
                "you think this one deserves end-to-end validation, do it at 3 and say so in your "
                "final output.\n");
  EXPECT_EQ(effortLine(2, true),
            "- LEVEL OF EFFORT: 2 \u2014 Write the code (requested by the task)\n");
  EXPECT_EQ(effortLine(3, false), "- LEVEL OF EFFORT: 3 \u2014 Verify (default)\n");
  EXPECT_EQ(effortLine(1, true),
            "- LEVEL OF EFFORT: 1 \u2014 Investigate (requested by the task)\n");

  // In a whole prompt the newest comment decides over the task.
  PromptInput in = repoInput();
  in.Task.Prompt = "LOE: 2";
  // Asks for 3, which is also the default level. The expected label lacks "(default)", and that is
  // what shows the comment was honoured rather than the fallback taken.
  in.Comments = {comment("level of effort: verification")};
  EXPECT_NE(buildPrompt(in).find("\n\n" + std::string(prompts::EffortLevels) +
                                 "\n**Level for this run: 3 \u2014 Verify.** The task explicitly"),
            std::string::npos);
}

// The continuation's own part, between the two embedded texts.
std::string continueMiddle(const std::string& p) {
  // Each failure returns a message instead of a slice, so the caller's EXPECT_EQ prints which
  // embedded text was missing.
  if (!p.starts_with(prompts::WorkerContinue)) return "missing WorkerContinue";
  std::string tail = "\n" + std::string(prompts::DenialPolicy);
  if (!p.ends_with(tail)) return "missing DenialPolicy";
  return p.substr(prompts::WorkerContinue.size(),
                  p.size() - prompts::WorkerContinue.size() - tail.size());
}

// The directive in the task's prompt sets level 1, and the empty branch and repository arguments
// leave no lines behind. Agent mode closes with the trailers to print, where repository mode asks
// for a push.
TEST(BuildContinuePrompt, AgentMode) {
  domain::Task t = sampleTask();
  t.Prompt = "LOE: research";
  // Starts with a newline and spaces so that the quote must be trimmed before its first line is
  // taken; otherwise it would be empty.
  std::string denial = "\n  The user doesn't want to proceed with this tool use.\nSecond line.";
  EXPECT_EQ(
      continueMiddle(buildContinuePrompt(t, true, "", "/data/agentwork/task-42", "", "", denial)),
      "\n## The Denied Call\n\n> The user doesn't want to proceed with this tool use.\n"
      "\n## Task\n\n- **ID**: 42\n- **Title**: Fix the <widget>\n"
      "\n## Runtime Context\n\n"
      "- LEVEL OF EFFORT: 1 \u2014 Investigate (requested by the task)\n"
      "- WORKDIR: `/data/agentwork/task-42`\n"
      "\nEnd your final message with the required trailers:\n\n"
      "```\n"
      "WORKED_IN: <absolute path where you worked>\n"
      "REPO: <owner/name or none>\n"
      "BRANCH: <branch name or none>\n"
      "PR: <PR URL or none>\n"
      "```\n");
}

// An empty denial drops the whole section, so the task's identity follows the instruction text
// directly. The branch is used twice, as a context line and as the push target in the closing
// sentence.
TEST(BuildContinuePrompt, RepositoryModeWithoutDenialText) {
  domain::Task t = sampleTask();  // no directive in the prompt: the default
  EXPECT_EQ(continueMiddle(buildContinuePrompt(t, false, "main", "/wt/task-42",
                                               "quorlane/42-fix-the-widget", "/src/app", "")),
            "\n## Task\n\n- **ID**: 42\n- **Title**: Fix the <widget>\n"
            "\n## Runtime Context\n\n"
            "- LEVEL OF EFFORT: 3 \u2014 Verify (default)\n"
            "- REPO_PATH: `/src/app`\n"
            "- DEFAULT_BRANCH: `main`\n"
            "- WORKTREE_PATH: `/wt/task-42`\n"
            "- BRANCH: `quorlane/42-fix-the-widget`\n"
            "\nFinish by pushing `quorlane/42-fix-the-widget` and printing the draft PR URL on the "
            "last line of your output.\n");
}

TEST(InterruptedResumeNote, QuotesTheDenialsFirstLine) {
  EXPECT_EQ(interruptedResumeNote("  Permission to use Bash has been denied.\n\ndetails\n"),
            "\n## Your Previous Session Ended On A Denied Tool Call\n\n"
            "The last thing in your transcript is this tool result:\n\n"
            "> Permission to use Bash has been denied.\n\n"
            "That was quorlane's permission layer (or an interrupted call), **not a human**. Do "
            "not wait for anyone and do not restart the task \u2014 pick up where you left off, "
            "route around the blocked call, and finish the run.\n");
  // A line of 300 characters is cut to its first 200 plus "...". The leading "> " anchors the
  // match, so keeping 201 characters would fail as well.
  std::string longLine(300, 'x');
  EXPECT_NE(interruptedResumeNote(longLine).find("> " + std::string(200, 'x') + "...\n\n"),
            std::string::npos);
}

}  // namespace
}  // namespace quorlane::runner::internal
