// The structuring of a voice transcript: reading the agent's answer, and
// running a stand-in agent CLI found where the daemon looks for it.

#include "server/voice.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fake_claude.hpp"
#include "support/git_world.hpp"
#include "support/testutil.hpp"

namespace quorlane::server::internal {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Once a PROMPT: line is seen, all that follows is prompt text: "PROMPT: p\nTITLE: t\nVALID: no"
// is no refusal and keeps all three lines. Before it, a VALID: line whose trimmed value is exactly
// "no" refuses, and the last TITLE: line wins even when it is empty.
TEST(ParseClaudeOutput, Lines) {
  struct Case {
    const char* name;
    std::string output;
    std::string title;
    std::string prompt;
    // False only for a refusal, which also leaves title and prompt empty; even empty output counts
    // as found, with the transcript as title.
    bool found;
  };
  const std::vector<Case> cases = {
      {"full answer", "VALID: yes\nTITLE: Fix login\nPROMPT: Do one.\n\nThen two.", "Fix login",
       "Do one.\n\nThen two.", true},
      {"refusal", "VALID: no", "", "", false},
      {"refusal among blanks", "\n  VALID:   no  \n", "", "", false},
      {"refusal wins over an earlier title", "TITLE: x\nVALID: no\nPROMPT: y", "", "", false},
      {"letter case does not refuse", "VALID: No\nTITLE: t", "t", "", true},
      {"full stop does not refuse", "VALID: no.\nTITLE: t", "t", "", true},
      {"no title uses the transcript", "VALID: yes\nPROMPT: p", "the transcript", "p", true},
      {"empty title uses the transcript", "TITLE:   \nPROMPT: p", "the transcript", "p", true},
      {"later title replaces", "TITLE: a\nTITLE: b", "b", "", true},
      {"later empty title clears", "TITLE: a\nTITLE:", "the transcript", "", true},
      {"title after the prompt is prompt text", "PROMPT: p\nTITLE: t\nVALID: no", "the transcript",
       "p\nTITLE: t\nVALID: no", true},
      {"empty first prompt line is dropped", "TITLE: t\nPROMPT:\nstep one\n  step two  ", "t",
       "step one\nstep two", true},
      {"lines before the prompt are ignored", "Sure!\nTITLE: t\nchatter\nPROMPT: p", "t", "p",
       true},
      {"prefixes are case-sensitive", "title: t\nprompt: p", "the transcript", "", true},
      {"prefix must begin the line", "say TITLE: t", "the transcript", "", true},
      {"carriage returns are white space", "TITLE: t\r\nPROMPT: a\r\nb\r\n", "t", "a\nb", true},
      {"empty output", "", "the transcript", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseClaudeOutput(c.output, "the transcript");
    EXPECT_EQ(got.Found, c.found);
    EXPECT_EQ(got.Title, c.title);
    EXPECT_EQ(got.Prompt, c.prompt);
  }
}

// The prompt asks for the line prefixes that parseClaudeOutput looks for, so a change of wording
// on one side needs the same change on the other.
TEST(TaskParserPrompt, CarriesTheTranscriptAndTheProtocol) {
  std::string p = taskParserPrompt("add \"dark\" mode");
  // The transcript goes in as it is: its own quotes are not escaped.
  EXPECT_NE(p.find("Voice transcription: \"add \"dark\" mode\""), std::string::npos) << p;
  for (const char* line :
       {"VALID: no", "VALID: yes", "TITLE: <concise task title, under 80 chars>",
        "PROMPT: <detailed instructions for an AI agent to complete the task>"}) {
    // A newline on both sides makes this match whole lines only, so an indented line or one with
    // text after it fails.
    EXPECT_NE(p.find(std::string("\n") + line + "\n"), std::string::npos) << line;
  }
}

// A home folder whose .local/bin/claude is the stand-in, and a search path
// without any other agent CLI.
class StructureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (fs::exists("/usr/local/bin/claude")) GTEST_SKIP() << "/usr/local/bin/claude exists here";
    fs::create_directories(home_.path() / ".local/bin");
  }
  // Call it once per test: create_symlink throws when the link is already there.
  void InstallFake() { fs::create_symlink(fake_.Path(), home_.path() / ".local/bin/claude"); }
  // The limit starts to run here, not when the CLI starts. The source stays in the fixture so that
  // it outlives the call given its token; the next Within replaces it.
  base::CancelToken Within(std::chrono::milliseconds limit) {
    source_.emplace(std::chrono::steady_clock::now() + limit);
    return source_->Token();
  }

  // homeEnv_ reads home_ as it is built, so home_ has to stay declared before it.
  testutil::TempDir home_{"quorlane-voice-home"};
  testutil::FakeClaude fake_;
  testutil::ScopedEnv homeEnv_{"HOME", home_.path().string()};
  // RunsTheHomeCLIInPrintMode expects this exact value at the front of the PATH the CLI is given.
  testutil::ScopedEnv pathEnv_{"PATH", "/usr/bin:/bin"};
  std::optional<base::CancelSource> source_;
};

TEST_F(StructureTest, RunsTheHomeCLIInPrintMode) {
  InstallFake();
  fake_.Step(testutil::fake_sh::Print({"VALID: yes", "TITLE: Add dark mode",
                                       "PROMPT: Add a dark theme.", "", "Keep the light one."}));
  auto got = structureWithClaude(Within(30s), "please add dark mode");
  EXPECT_TRUE(got.Found);
  EXPECT_EQ(got.Title, "Add dark mode");
  EXPECT_EQ(got.Prompt, "Add a dark theme.\n\nKeep the light one.");

  ASSERT_EQ(fake_.Calls(), 1);
  auto call = fake_.Call(1);
  ASSERT_EQ(call.args.size(), 3u);
  EXPECT_EQ(call.args[0], "--print");
  EXPECT_EQ(call.args[1], "-p");
  EXPECT_EQ(call.args[2], taskParserPrompt("please add dark mode"));
  EXPECT_EQ(call.stdin_data, "");
  // The inherited PATH comes first, then /usr/local/bin and the home's .local/bin. Comparing the
  // whole list also catches a second PATH entry.
  EXPECT_EQ(call.EnvValues("PATH"),
            std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/local/bin:" + home_.path().string() +
                                     "/.local/bin"});
}

TEST_F(StructureTest, RefusalIsPassedOn) {
  InstallFake();
  fake_.Step(testutil::fake_sh::Print({"VALID: no"}));
  auto got = structureWithClaude(Within(30s), "hmm");
  EXPECT_FALSE(got.Found);
}

// Each failure gives the same result: found, the transcript as title and an empty prompt. The
// first case has to run before InstallFake.
TEST_F(StructureTest, AFailingMissingOrSlowCLIFallsBackToTheTranscript) {
  {
    SCOPED_TRACE("no CLI anywhere");
    auto got = structureWithClaude(Within(30s), "fix the build");
    EXPECT_TRUE(got.Found);
    EXPECT_EQ(got.Title, "fix the build");
    EXPECT_EQ(got.Prompt, "");
  }
  InstallFake();
  {
    SCOPED_TRACE("exit status 1 after printing an answer");
    // The printed refusal would give Found false if it were read, so the checks show that a failed
    // exit discards the output.
    fake_.Step(testutil::fake_sh::Print({"VALID: no"}) + "exit 1\n");
    auto got = structureWithClaude(Within(30s), "fix the build");
    EXPECT_TRUE(got.Found);
    EXPECT_EQ(got.Title, "fix the build");
    EXPECT_EQ(got.Prompt, "");
  }
  {
    SCOPED_TRACE("past the limit, with a grandchild");
    // Both sleeps last longer than the 30s bound below, so a call that waited for either would
    // fail it.
    fake_.Step("sleep 120 &\n" + testutil::fake_sh::RecordLastPid("child") + "sleep 120\n");
    const auto t0 = std::chrono::steady_clock::now();
    auto got = structureWithClaude(Within(500ms), "fix the build");
    // Ended at the limit, not by the CLI's own end: a deadline a busy
    // machine under the sanitizers keeps.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    EXPECT_TRUE(got.Found);
    EXPECT_EQ(got.Title, "fix the build");
    // The case before has already called the CLI, so the pid is read from the latest call.
    pid_t child = testutil::RecordedPid(fake_, "child", fake_.Calls());
    ASSERT_GT(child, 0);
    EXPECT_TRUE(testutil::GoneOrZombie(child)) << "the CLI's own child outlived the limit";
  }
}

// The CLI answers, but leaves a process behind, one out of its group too:
// both end before the answer is read, and the line says how many.
TEST_F(StructureTest, WhatTheCLILeftRunningEndsWithTheCall) {
  InstallFake();
  // The first sleep stays in the script's group; setsid moves the second to a session of its own,
  // where a signal to the group does not reach it. Both send their output to /dev/null so that
  // they do not hold the script's output open.
  fake_.Step("sleep 600 >/dev/null 2>&1 &\n" + testutil::fake_sh::RecordLastPid("grouped") +
             "( setsid sleep 600 >/dev/null 2>&1 & echo $! > \"$FAKE_CALL/left\" )\n" +
             testutil::fake_sh::Print({"VALID: yes", "TITLE: Fix the build", "PROMPT: Fix it."}));
  testutil::TempDir logs("quorlane-voice-log");
  const std::string logFile = (logs.path() / "quorlane.log").string();
  auto got = structureWithClaude(Within(30s), "fix the build", log::New(logFile, false));
  EXPECT_EQ(got.Title, "Fix the build");
  for (const char* name : {"grouped", "left"}) {
    const pid_t p = testutil::RecordedPid(fake_, name);
    ASSERT_GT(p, 0) << name;
    EXPECT_TRUE(testutil::GoneOrZombie(p)) << name;
  }
  EXPECT_NE(testutil::ReadFile(logFile).find("voice: ended 2 process(es) the agent left running"),
            std::string::npos)
      << testutil::ReadFile(logFile);
}

}  // namespace
}  // namespace quorlane::server::internal
