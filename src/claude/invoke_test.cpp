#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancel.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "claude/claude.hpp"
#include "claude/internal.hpp"
#include "log/log.hpp"
#include "support/claude_flags.hpp"
#include "support/fake_claude.hpp"
#include "support/testutil.hpp"

namespace quorlane::claude {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::FakeClaude;
using testutil::TempDir;
namespace ev = testutil::agent_events;
namespace sh = testutil::fake_sh;

constexpr std::string_view kRefusal =
    "The user doesn't want to proceed with this tool use. The tool use was rejected.";

base::Clock::time_point utc(const char* stamp) {
  return base::ParseRFC3339(stamp)->Nanos();
}

// Runs the fake with every wait shortened, so no test sits through the real
// graces.
Options fakeOptions(const FakeClaude& fake) {
  Options o;
  o.Prompt = "Fix the flaky test";
  o.Model = "claude-opus-4";
  o.BudgetUSD = 25;
  o.ClaudePath = fake.Path();
  o.Kill = base::KillPolicy{.grace = 300ms, .poll = 20ms};
  o.DenialTick = 20ms;
  return o;
}

// What the callbacks saw, in the order they came.
struct Seen {
  std::vector<std::string> calls;  // "event:<line>", "denial:<msg>", "session:<id>", "pid:"
  std::vector<std::string> events;
  std::vector<std::string> denials;
  std::string stderrCopy;
  pid_t pid = 0;

  void Attach(Options& o) {
    o.OnPID = [this](pid_t p) {
      pid = p;
      calls.push_back("pid:");
    };
    o.OnEvent = [this](std::string_view line) {
      events.emplace_back(line);
      calls.push_back("event:" + std::string(line));
    };
    o.OnDenial = [this](const std::string& m) {
      denials.push_back(m);
      calls.push_back("denial:" + m);
    };
    o.OnSessionID = [this](const std::string& id) { calls.push_back("session:" + id); };
    o.Stderr = [this](std::string_view text) { stderrCopy += text; };
  }
};

std::string errorText(const Outcome& out) {
  return out.status ? "" : out.status.error().message;
}

bool finished(const FakeClaude& fake, int call) {
  return testutil::TryReadFile(fake.Dir() / ("call-" + std::to_string(call)) / "finished")
      .has_value();
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// ---- Command line and process set-up --------------------------------------

TEST(Invoke, CommandLineTheCliUnderstands) {
  const std::vector<std::string> fixed = {
      "--print", "--output-format", "stream-json",   "--verbose",        "--permission-mode",
      "auto",    "--model",         "claude-opus-4", "--max-budget-usd", "25"};
  auto plus = [&](std::vector<std::string> tail) {
    std::vector<std::string> all = fixed;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  const std::string mcp = "/data/mcp/run-7.json";
  const std::vector<std::string> mcpArgs = {"--mcp-config", mcp, "--allowedTools",
                                            "mcp__quorlane-human-loop__*"};
  const std::string longest(131071, 'a');
  const std::string tooLong(131072, 'b');
  struct Case {
    const char* name;
    std::string mcp, resume, prompt;
    std::vector<std::string> want;  // empty: only the shape is checked
    bool onStdin;
    std::string model = "claude-opus-4";
  };
  std::vector<Case> cases = {
      {"plain", "", "", "Fix it", plus({"-p", "Fix it"}), false},
      {"with MCP configuration", mcp, "", "Fix it", {}, false},
      {"resumed", "", "sess-1", "Go on", plus({"--resume", "sess-1", "-p", "Go on"}), false},
      {"with both", mcp, "sess-1", "Go on", {}, false},
      {"longest prompt argument", mcp, "sess-1", longest, {}, false},
      {"prompt on stdin", mcp, "sess-1", tooLong, {}, true},
      // The option parser must not take the next flag as the model.
      {"empty model", "", "", "Fix it", {}, false, ""},
  };
  cases[1].want = plus(mcpArgs);
  cases[1].want.insert(cases[1].want.end(), {"-p", "Fix it"});
  cases[3].want = plus(mcpArgs);
  cases[3].want.insert(cases[3].want.end(), {"--resume", "sess-1", "-p", "Go on"});

  FakeClaude fake;
  fake.Step(sh::Print({ev::ResultEvent("done", 0.1, 1, 10)}));
  int call = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = fakeOptions(fake);
    o.MCPConfigPath = c.mcp;
    o.ResumeSessionID = c.resume;
    o.Prompt = c.prompt;
    o.Model = c.model;
    Outcome out = Invoke({}, o);
    ASSERT_OK(out.status);
    auto rec = fake.Call(++call);
    const auto& args = rec.args;
    ASSERT_GE(args.size(), 11u);
    EXPECT_EQ(args[7], c.model);
    if (!c.want.empty()) {
      EXPECT_EQ(args, c.want);
    }
    EXPECT_EQ(args.size(),
              (c.mcp.empty() ? 12u : 16u) + (c.resume.empty() ? 0 : 2) - (c.onStdin ? 1 : 0));
    if (c.onStdin) {
      EXPECT_EQ(args.back(), "-p");
      EXPECT_EQ(rec.stdin_data, c.prompt);
      EXPECT_THAT(rec.stdin_target, HasSubstr("pipe:"));
    } else {
      EXPECT_EQ(args[args.size() - 2], "-p");
      EXPECT_EQ(args.back(), c.prompt);
      EXPECT_EQ(rec.stdin_target, "/dev/null");
      EXPECT_EQ(rec.stdin_data, "");
    }
    auto parsed = testutil::ParseClaudeArgs(args);
    EXPECT_THAT(parsed.problems, ::testing::IsEmpty());
    EXPECT_EQ(parsed.positionals,
              c.onStdin ? std::vector<std::string>{} : std::vector<std::string>{c.prompt});
  }
}

TEST(Invoke, ProcessSetUp) {
  ScopedEnv inherited("QUORLANE_FAKE_INHERITED", "old");
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::vector<std::string> inheritedWant, addedWant;
  } cases[] = {
      {"environment inherited unchanged", {}, {"QUORLANE_FAKE_INHERITED=old"}, {}},
      {"extra variables replace and add",
       {"QUORLANE_FAKE_INHERITED=new", "QUORLANE_FAKE_ADDED=one", "QUORLANE_FAKE_ADDED=two"},
       {"QUORLANE_FAKE_INHERITED=new"},
       {"QUORLANE_FAKE_ADDED=two"}},
  };
  FakeClaude fake;
  fake.Step(sh::Print({ev::ResultEvent("done", 0.1, 1, 10)}));
  TempDir work;
  int call = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    Options o = fakeOptions(fake);
    o.WorkDir = work.path().string();
    o.ExtraEnv = c.extra;
    seen.Attach(o);
    ASSERT_OK(Invoke({}, o).status);
    auto rec = fake.Call(++call);
    EXPECT_EQ(rec.cwd, std::filesystem::canonical(work.path()).string());
    EXPECT_EQ(seen.pid, rec.pid);
    EXPECT_EQ(rec.pgid, rec.pid) << "the agent leads a group of its own";
    EXPECT_EQ(rec.stdin_target, "/dev/null");
    EXPECT_THAT(rec.fds, ElementsAre(0, 1, 2));
    EXPECT_EQ(rec.EnvValues("QUORLANE_FAKE_INHERITED"), c.inheritedWant);
    EXPECT_EQ(rec.EnvValues("QUORLANE_FAKE_ADDED"), c.addedWant);
    EXPECT_FALSE(rec.EnvValues("PATH").empty());
    EXPECT_EQ(seen.calls.front(), "pid:");
  }
}

TEST(Invoke, FindsClaudeOnTheSearchPath) {
  FakeClaude fake;
  ScopedEnv path("PATH", fake.Dir().string() + ":" + ::getenv("PATH"));
  fake.Step(sh::Print({ev::SystemInit("s-path"), ev::ResultEvent("done", 0.1, 1, 10)}));
  Options o = fakeOptions(fake);
  o.ClaudePath = "";
  Outcome out = Invoke({}, o);
  ASSERT_OK(out.status);
  EXPECT_EQ(out.result.SessionID, "s-path");
  EXPECT_EQ(fake.Calls(), 1);
}

TEST(Invoke, StartFailuresCarryAnEmptyResult) {
  FakeClaude fake;
  auto [lowest, next] = testutil::TwoFreeDescriptors();
  struct Case {
    const char* name;
    std::string path, prompt;
    int fdLimit;  // RLIMIT_NOFILE during the call; 0 leaves it
    std::string want;
  } cases[] = {
      {"missing program", fake.Dir().string() + "/nothing-here", "Fix it", 0,
       "starting claude: No such file or directory"},
      {"no descriptor for stdout", fake.Path(), "Fix it", lowest + 1,
       "creating stdout pipe: pipe: Too many open files"},
      {"no descriptor for stderr", fake.Path(), "Fix it", next + 1,
       "creating stderr pipe: pipe: Too many open files"},
      {"no descriptor for the prompt", fake.Path(), std::string(200000, 'p'), lowest + 1,
       "creating stdin pipe: pipe: Too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    Options o = fakeOptions(fake);
    o.ClaudePath = c.path;
    o.Prompt = c.prompt;
    seen.Attach(o);
    Outcome out = [&] {
      testutil::ScopedDescriptorLimit limit(c.fdLimit);
      return Invoke({}, o);
    }();
    EXPECT_EQ(errorText(out), c.want);
    EXPECT_EQ(out.result.SessionID, "");
    EXPECT_TRUE(seen.calls.empty());
  }
  EXPECT_EQ(fake.Calls(), 0);
}

// ---- The output stream -----------------------------------------------------

TEST(Invoke, FieldsFromTheStream) {
  FakeClaude fake;
  const std::vector<std::string> lines = {
      ev::SystemInit("s-1", "model-a"),
      ev::AssistantText("looking", "model-b"),
      ev::SystemInit("s-2", ""),
      ev::UserDenial("tu-1", kRefusal),
      ev::ResultEvent("first", 0.25, 3, 1200),
      ev::ResultEvent("second", 1.5, 7, 64000),
      ev::AssistantToolUse("tu-2", "Bash", {{"command", "ls"}}),
  };
  fake.Step(sh::Replay(fake.WriteLines("stream.jsonl", lines)));
  Seen seen;
  Options o = fakeOptions(fake);
  seen.Attach(o);
  Outcome out = Invoke({}, o);
  ASSERT_OK(out.status);
  EXPECT_EQ(out.result.SessionID, "s-1");
  EXPECT_EQ(out.result.Model, "model-b");
  EXPECT_EQ(out.result.ResultText, "second");
  EXPECT_DOUBLE_EQ(out.result.CostUSD, 1.5);
  EXPECT_EQ(out.result.NumTurns, 7);
  EXPECT_EQ(out.result.DurationMS, 64000);
  // Per line: the raw event first, then a fresh denial, then the session id.
  std::vector<std::string> want = {"pid:", "event:" + lines[0], "session:s-1"};
  for (size_t i = 1; i < lines.size(); ++i) {
    want.push_back("event:" + lines[i]);
    if (i == 3) want.push_back("denial:" + std::string(kRefusal));
  }
  EXPECT_EQ(seen.calls, want);
}

// Nothing the agent writes may stop the reading or hide a later event.
TEST(Invoke, OddLinesNeitherBlockNorHideLaterEvents) {
  FakeClaude fake;
  TempDir logs;
  const std::vector<std::string> lines = {
      ev::SystemInit("s-1"),
      "not json at all",
      "",
      R"({"type":"result","result":"wrong types","num_turns":"three"})",
      ev::AssistantText("before the long lines"),
  };
  const std::string crlf = ev::AssistantText("windows", "model-crlf");
  const std::string last = R"({"type":"result","result":"done )"
                           "\xff\xfe"
                           R"(","num_turns":4,"duration_ms":10})";
  fake.Step(sh::Replay(fake.WriteLines("stream.jsonl", lines)) + "printf '%s\\r\\n' " +
            base::ShellQuote(crlf) + "\n" + sh::PrintErr("before") +
            "head -c 2097152 /dev/zero | tr '\\0' x; echo\n"
            "head -c 100000000 /dev/zero | tr '\\0' y; echo\n"
            "head -c 70000 /dev/zero | tr '\\0' z >&2; echo >&2\n" +
            sh::PrintErr("after") + "printf '%s' " + base::ShellQuote(last) + "\n");
  Seen seen;
  Options o = fakeOptions(fake);
  o.Logger = log::New(logs.File("quorlane.log"), false);
  o.RunID = 7;
  seen.Attach(o);
  Outcome out = Invoke({}, o);
  ASSERT_OK(out.status);

  std::vector<std::string> want = lines;
  want.push_back(crlf);
  want.push_back(last);
  EXPECT_EQ(seen.events, want) << "skipped lines never reach OnEvent; bytes come as they were";
  EXPECT_EQ(out.result.SessionID, "s-1");
  EXPECT_EQ(out.result.Model, "model-crlf");
  EXPECT_EQ(out.result.ResultText, "done \xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(out.result.NumTurns, 4);
  EXPECT_EQ(seen.stderrCopy, "before\nafter\n");

  auto logLines = testutil::ReadLines(logs.File("quorlane.log"));
  ASSERT_EQ(logLines.size(), 2u);
  EXPECT_THAT(logLines[0], HasSubstr("[WARN] run 7: claude: skipped a standard output line "
                                     "longer than 1048576 bytes"));
  EXPECT_THAT(logLines[1], HasSubstr("[WARN] run 7: claude: skipped a standard error line "
                                     "longer than 65536 bytes"));
}

// A clean exit is a success only with the result the run ends on, however
// long its line.
TEST(Invoke, ASuccessEndsWithItsResult) {
  FakeClaude fake;
  TempDir logs;
  const std::string pr = "https://github.com/acme/widget/pull/7";
  const std::string longText = std::string(2 << 20, 'w') + "\n" + pr;
  const std::string longResult = ev::CliSuccessResult("s-1", longText);
  const std::string tooLong =
      R"(printf '%s' '{"type":"result","subtype":"success","is_error":false,"result":"'; )"
      "head -c 67108864 /dev/zero | tr '\\0' x; printf '\"}\\n'\n";
  struct Case {
    const char* name;
    std::string step;
    std::string want;        // the error; "" for a success
    std::string resultText;  // of a success
  } cases[] = {
      {"an assistant message, then exit 0",
       sh::Print({ev::CliInit("s-1"), ev::AssistantText("All done, opening the PR.")}) + "exit 0\n",
       "claude ended without a result"},
      {"the output cut off in the result line",
       sh::Print({ev::CliInit("s-1")}) + "printf '%s' " +
           base::ShellQuote(ev::CliSuccessResult("s-1", pr).substr(0, 60)) + "\nexit 0\n",
       "claude ended without a result"},
      {"a result line over the line limit",
       sh::Print({ev::CliInit("s-1")}) + sh::Replay(fake.WriteLines("long.jsonl", {longResult})) +
           "exit 0\n",
       "", longText},
      {"a result line past its own ceiling",
       sh::Print({ev::CliInit("s-1"), ev::CliSuccessResult("s-1", "an earlier one")}) + tooLong +
           "exit 0\n",
       "claude's result line is longer than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Step(c.step);
    Seen seen;
    Options o = fakeOptions(fake);
    const std::string logFile = logs.File(std::string(c.name) + ".log");
    o.Logger = log::New(logFile, false);
    seen.Attach(o);
    Outcome out = Invoke({}, o);
    EXPECT_EQ(errorText(out), c.want);
    EXPECT_EQ(out.result.SessionID, "s-1");
    EXPECT_THAT(testutil::TryReadFile(logFile).value_or(""), ::testing::Not(HasSubstr("skipped")))
        << "a result line is never skipped as too long to keep";
    if (!out.status) {
      // An ordinary failure: the task waits and is retried.
      EXPECT_EQ(out.status.error().kind, base::ErrorKind::Other);
      EXPECT_EQ(out.status.error().detail, nullptr);
      continue;
    }
    EXPECT_TRUE(out.result.ResultText == c.resultText) << out.result.ResultText.size() << " bytes";
    EXPECT_DOUBLE_EQ(out.result.CostUSD, 0.42);
    EXPECT_EQ(out.result.NumTurns, 12);
    EXPECT_TRUE(seen.events.back() == longResult) << "the whole line reaches OnEvent";
  }
}

// A result line is known by its first bytes, as the CLI writes them.
TEST(Invoke, ResultLinesAreKnownByTheirStart) {
  struct Case {
    std::string start;
    bool result;
  } cases[] = {
      {ev::CliSuccessResult("s-1", "done"), true},
      {ev::CliStoppedResult("s-1", "error_max_turns"), true},
      {" { \"type\" :\t\"result\" , \"result\":\"", true},
      {ev::AssistantText(std::string(100, 'a')), false},
      {R"({"type":"results","result":")", false},
      {R"({"subtype":"success","type":"result"})", false},  // not the CLI's order
      {R"({"type":"res)", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::isResultLineStart(c.start), c.result) << c.start;
}

TEST(Invoke, MissingSessionNeedsAResume) {
  struct Case {
    const char* name;
    std::string resume;
    std::string want;
  } cases[] = {
      {"resumed", "sess-old", "claude has no conversation for session id sess-old"},
      // Still the agent's own error, but no missing session to start afresh from.
      {"fresh start", "", "No Conversation Found with session ID"},
  };
  FakeClaude fake;
  fake.Step(sh::Print({ev::ResultEvent("", 0, 0, 5, {"No Conversation Found with session ID"})}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o = fakeOptions(fake);
    o.ResumeSessionID = c.resume;
    Outcome out = Invoke({}, o);
    EXPECT_EQ(errorText(out), c.want);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(IsSessionNotFound(out.status.error()), !c.resume.empty());
  }
}

TEST(Invoke, ExitStatusWhenNothingElseApplies) {
  struct Case {
    const char* name;
    std::string end;
    std::string want;
  } cases[] = {
      {"clean exit", "exit 0", ""},
      {"exit status", "exit 3", "exit status 3"},
      {"killed by a signal", "kill -KILL $$", "signal: killed"},
  };
  FakeClaude fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Step(sh::Print({ev::SystemInit("s-1"), ev::ResultEvent("partial", 0.5, 2, 900)}) + c.end +
              "\n");
    Outcome out = Invoke({}, fakeOptions(fake));
    EXPECT_EQ(errorText(out), c.want);
    if (!out.status) {
      EXPECT_EQ(out.status.error().kind, base::ErrorKind::Other);
    }
    EXPECT_EQ(out.result.SessionID, "s-1");
    EXPECT_EQ(out.result.ResultText, "partial");
  }
}

// ---- Idle loop -------------------------------------------------------------

TEST(Invoke, IdleLoop) {
  const std::string idle = ev::IdleResult();
  const std::string late = ev::ResultEvent("late", 1, 9, 999);
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string want;
  } cases[] = {
      {"system events leave the count",
       {idle, idle, idle, idle, ev::SystemInit("s"), idle, late},
       "claude killed after 5 consecutive idle cycles"},
      {"undecodable and typeless lines leave the count",
       {idle, idle, idle, "garbage", R"({"model":"m"})", idle, idle, late},
       "claude killed after 5 consecutive idle cycles"},
      {"other events reset it",
       {idle, idle, idle, idle, ev::AssistantText("thinking"), idle, idle, idle, idle},
       ""},
  };
  FakeClaude fake;
  int call = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++call;
    // A killed agent never gets to leave its mark.
    fake.Step(sh::Print(c.lines) +
              (c.want.empty() ? "" : "sleep 30; touch \"$FAKE_CALL/finished\"\n"));
    Seen seen;
    Options o = fakeOptions(fake);
    seen.Attach(o);
    Outcome out = Invoke({}, o);
    EXPECT_EQ(errorText(out), c.want);
    if (c.want.empty()) continue;
    ASSERT_FALSE(out.status);
    ASSERT_NE(out.status.error().As<ErrIdleLoop>(), nullptr);
    EXPECT_EQ(out.status.error().As<ErrIdleLoop>()->Cycles, 5);
    EXPECT_EQ(out.result.ResultText, "") << "nothing after the fifth idle cycle is read";
    EXPECT_NE(seen.events.back(), late);
    EXPECT_FALSE(finished(fake, call));
  }
}

// ---- Denials ---------------------------------------------------------------

TEST(Invoke, UnansweredDenialIsKilledAfterTheGrace) {
  FakeClaude fake;
  fake.Step(sh::Print({ev::SystemInit("s-1"), ev::UserDenial("tu-1", kRefusal)}) +
            "sleep 30; touch \"$FAKE_CALL/finished\"\n");
  Seen seen;
  Options o = fakeOptions(fake);
  o.DenialGrace = 150ms;
  seen.Attach(o);
  Outcome out = Invoke({}, o);
  ASSERT_FALSE(out.status);
  const auto* denied = out.status.error().As<ErrToolDenied>();
  ASSERT_NE(denied, nullptr);
  EXPECT_TRUE(IsToolDenied(out.status.error()));
  EXPECT_EQ(denied->Denials, 1);
  EXPECT_EQ(denied->Message, kRefusal);
  EXPECT_EQ(errorText(out),
            "claude stopped after an auto-denied tool call: " + std::string(kRefusal));
  EXPECT_EQ(out.result.SessionID, "s-1");
  EXPECT_EQ(seen.denials, std::vector<std::string>{std::string(kRefusal)});
  EXPECT_FALSE(finished(fake, 1)) << "the watchdog killed the agent";
}

TEST(Invoke, DenialsAtTheEnd) {
  const std::string denial = ev::UserDenial("tu-1", kRefusal);
  const std::string bare = ev::PermissionDenied("Denied", "");
  struct Case {
    const char* name;
    std::string step;
    std::string want;
    std::vector<std::string> onDenial;
  } cases[] = {
      {"answered by a tool result",
       sh::Print({denial, ev::UserToolResult("tu-2", "ok"), ev::ResultEvent("done", 1, 3, 10)}),
       "",
       {std::string(kRefusal)}},
      {"the agent moved on with a tool call",
       sh::Print({denial, ev::AssistantToolUse("tu-3", "Read"), ev::ResultEvent("done", 1, 3, 10)}),
       "",
       {std::string(kRefusal)}},
      {"moved on with a line too long to read",
       sh::Print({denial}) + "head -c 2097152 /dev/zero | tr '\\0' x; echo\n" +
           sh::Print({ev::ResultEvent("done", 1, 3, 10)}),
       "",
       {std::string(kRefusal)}},
      {"the same call counts once, one without an id each time",
       sh::Print({denial, denial, bare, bare}),
       "claude stopped after 3 auto-denied tool calls: Denied (Bash: rule)",
       {std::string(kRefusal), "Denied (Bash: rule)", "Denied (Bash: rule)"}},
  };
  FakeClaude fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Step(c.step);
    Seen seen;
    Options o = fakeOptions(fake);
    seen.Attach(o);
    Outcome out = Invoke({}, o);
    EXPECT_EQ(errorText(out), c.want);
    EXPECT_EQ(seen.denials, c.onDenial);
    if (c.want.empty()) continue;
    ASSERT_FALSE(out.status);
    ASSERT_NE(out.status.error().As<ErrToolDenied>(), nullptr);
    EXPECT_EQ(out.status.error().As<ErrToolDenied>()->Denials, 3);
  }
}

TEST(InvocationState, DenialGraceDefaultsToNinetySeconds) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds grace;
    std::chrono::seconds quiet;
    bool overdue;
  } cases[] = {
      {"default, not yet", 0s, 89s, false},
      {"default, reached", 0s, 90s, true},
      {"negative is the default", -1s, 89s, false},
      {"given", 5s, 5s, true},
  };
  testutil::FakeClock clock;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.DenialGrace = c.grace;
    internal::InvocationState state(o, clock, t0);
    EXPECT_FALSE(state.DenialOverdue(t0 + 1000s)) << "nothing is pending";
    EXPECT_FALSE(state.OnStdoutLine(testutil::agent_events::UserDenial("tu-1", kRefusal), t0));
    EXPECT_EQ(state.DenialOverdue(t0 + c.quiet), c.overdue);
  }
}

// ---- Rate limits -----------------------------------------------------------

TEST(Invoke, RateLimitOutranksHowTheRunEnded) {
  const std::string limit = "You've hit your limit · resets 5pm (America/New_York)";
  enum class End { Exit1, Timeout, Cancel };
  struct Case {
    const char* name;
    std::string step;
    End end;
  } cases[] = {
      {"on standard error, then exit status 1",
       sh::Print({ev::SystemInit("s-1")}) + sh::PrintErr("  " + limit + "  ") + "exit 1\n",
       End::Exit1},
      {"in the agent's text, then the time-out",
       sh::Print({ev::SystemInit("s-1"), ev::AssistantText(limit)}) + "sleep 30\n", End::Timeout},
      {"in the agent's text, then the cancellation",
       sh::Print({ev::SystemInit("s-1"), ev::AssistantText(limit)}) + "sleep 30\n", End::Cancel},
  };
  testutil::FakeClock clock(utc("2025-07-01T20:30:00Z"));  // 16:30 in New York
  FakeClaude fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Step(c.step);
    base::CancelSource source;
    Options o = fakeOptions(fake);
    o.Clock = &clock;
    if (c.end == End::Timeout) o.Timeout = 1s;  // the fake must get to its limit line first
    if (c.end == End::Cancel) {
      o.OnEvent = [&](std::string_view line) {
        if (line.find("hit your limit") != std::string_view::npos)
          source.Cancel(base::MakeError("task suspended", base::ErrorKind::Suspended));
      };
    }
    Outcome out = Invoke(source.Token(), o);
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().message,
              "claude rate limited: " + limit + " (resets at 17:00 EDT)");
    const auto* rl = out.status.error().As<ErrRateLimited>();
    ASSERT_NE(rl, nullptr);
    EXPECT_EQ(rl->Message, limit);
    EXPECT_EQ(base::FormatStamp(rl->ResetAt.seconds), "2025-07-01T21:00:00Z");
    EXPECT_EQ(out.result.SessionID, "s-1");
  }
}

// Which refusal is kept when several come, and where its reset comes from.
TEST(InvocationState, RateLimitCapture) {
  const int64_t resetsAt = 1751403600;  // 2025-07-01T21:00:00Z
  const std::string rejected = ev::RateLimitEvent("rejected", "five_hour", resetsAt);
  const int64_t weekReset = 1751450400;  // 2025-07-02T10:00:00Z
  const std::string weekly = "You've hit your weekly limit \u00b7 resets 11am (UTC)";
  struct Case {
    const char* name;
    std::vector<std::string> err, out;  // stderr lines go first
    std::string message;
    std::string reset;      // UTC; "" for none
    std::string type = "";  // the refusal event's limit type
  } cases[] = {
      // The CLI's own order: the refused event names the limit and its reset,
      // the refused turn and the is_error result follow.
      {"the CLI's weekly refusal",
       {},
       ev::CliLimitRefusal("s-1", "seven_day", weekReset, weekly),
       "seven_day usage limit reached",
       "2025-07-02T10:00:00Z",
       "seven_day"},
      {"the CLI's refusal of one model",
       {},
       ev::CliLimitRefusal("s-1", "seven_day_opus", weekReset, weekly),
       "seven_day_opus usage limit reached",
       "2025-07-02T10:00:00Z",
       "seven_day_opus"},
      {"the CLI's refusal naming no limit",
       {},
       ev::CliLimitRefusal("s-1", "", weekReset, weekly),
       "usage limit reached",
       "2025-07-02T10:00:00Z"},
      {"a stderr text first keeps its reset, the event gives the type",
       {"You've hit your limit \u00b7 resets 9pm (UTC)"},
       ev::CliLimitRefusal("s-1", "five_hour", weekReset, weekly),
       "You've hit your limit \u00b7 resets 9pm (UTC)",
       "2025-07-01T21:00:00Z",
       "five_hour"},
      {"a text without a reset takes the refusal event's",
       {"Claude usage limit reached."},
       {ev::RateLimitEvent("allowed", "five_hour", resetsAt - 3600), rejected},
       "Claude usage limit reached.",
       "2025-07-01T21:00:00Z",
       "five_hour"},
      {"the first refusal wins",
       {},
       {rejected, ev::AssistantText("You've hit your limit · resets 9am (UTC)")},
       "five_hour usage limit reached",
       "2025-07-01T21:00:00Z",
       "five_hour"},
      {"a text's own reset stays",
       {"You've hit your limit · resets 9am (UTC)"},
       {rejected},
       "You've hit your limit · resets 9am (UTC)",
       "2025-07-02T09:00:00Z",
       "five_hour"},
      {"no reset anywhere",
       {},
       {ev::ResultEvent("You've hit your limit", 0, 1, 5)},
       "You've hit your limit",
       ""},
      {"an allowed event is no refusal",
       {},
       {ev::RateLimitEvent("allowed", "five_hour", 1), ev::ResultEvent("done", 0.1, 1, 10)},
       "",
       ""},
      // A reset that is no real time is none: the scheduler's floor holds.
      {"a resetsAt in milliseconds",
       {},
       ev::CliLimitRefusal("s-1", "five_hour", resetsAt * 1000, "You've hit your limit"),
       "five_hour usage limit reached",
       "",
       "five_hour"},
      {"a reset more than eight days ahead",
       {},
       ev::CliLimitRefusal("s-1", "seven_day", resetsAt + 9 * 86400, "You've hit your limit"),
       "seven_day usage limit reached",
       "",
       "seven_day"},
      {"a reset an hour and a half before the refusal",
       {},
       ev::CliLimitRefusal("s-1", "five_hour", resetsAt - 2 * 3600, "You've hit your limit"),
       "five_hour usage limit reached",
       "",
       "five_hour"},
      {"a reset just behind, within the clocks' skew, stays",
       {},
       ev::CliLimitRefusal("s-1", "five_hour", resetsAt - 32 * 60, "You've hit your limit"),
       "five_hour usage limit reached",
       "2025-07-01T20:28:00Z",
       "five_hour"},
      {"the older result form names its reset",
       {},
       {ev::ResultEvent("Claude AI usage limit reached|1751403600", 0, 1, 5)},
       "Claude AI usage limit reached|1751403600",
       "2025-07-01T21:00:00Z"},
      {"the older form on stderr",
       {"Claude AI usage limit reached|1751403600"},
       {},
       "Claude AI usage limit reached|1751403600",
       "2025-07-01T21:00:00Z"},
      {"the older form in milliseconds",
       {},
       {ev::ResultEvent("Claude AI usage limit reached|1751403600000", 0, 1, 5)},
       "Claude AI usage limit reached|1751403600000",
       ""},
      {"the older form with a reset long past",
       {"Claude AI usage limit reached|1751000000"},
       {},
       "Claude AI usage limit reached|1751000000",
       ""},
  };
  testutil::FakeClock clock(utc("2025-07-01T20:30:00Z"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    internal::InvocationState state(o, clock, std::chrono::steady_clock::now());
    for (const auto& l : c.err) state.OnStderrLine(l);
    for (const auto& l : c.out) EXPECT_FALSE(state.OnStdoutLine(l, {}));
    auto st = state.Classify({});
    if (c.message.empty()) {
      EXPECT_OK(st);
      continue;
    }
    ASSERT_FALSE(st);
    const auto* rl = st.error().As<ErrRateLimited>();
    ASSERT_NE(rl, nullptr);
    EXPECT_EQ(st.error().kind, base::ErrorKind::RateLimited);
    EXPECT_EQ(rl->Message, c.message);
    EXPECT_EQ(rl->ResetAt.IsZero() ? "" : base::FormatStamp(rl->ResetAt.seconds), c.reset);
    EXPECT_EQ(st.error().message.find("(resets at ") != std::string::npos, !c.reset.empty())
        << st.error().message;
    EXPECT_EQ(rl->LimitType, c.type);
  }
}

// A result the agent marks is_error fails the run with the agent's words,
// whatever its exit status; one that says the CLI is not logged in is of
// its own kind.
TEST(Invoke, ErrorResultFailsTheRunWhateverTheExit) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    std::string exit;
    std::string want;
    base::ErrorKind kind;
  } cases[] = {
      {"overloaded, exit 1",
       {ev::CliInit("s-1"), ev::CliErrorResult("s-1", "API Error: 529 overloaded_error")},
       "exit 1",
       "API Error: 529 overloaded_error",
       base::ErrorKind::Other},
      {"overloaded, exit 0",
       {ev::CliInit("s-1"), ev::CliErrorResult("s-1", "API Error: 529 overloaded_error")},
       "exit 0",
       "API Error: 529 overloaded_error",
       base::ErrorKind::Other},
      {"not logged in",
       {ev::CliInit("s-1"), ev::CliErrorResult("s-1", "Invalid API key \u00b7 Please run /login")},
       "exit 1",
       "Invalid API key \u00b7 Please run /login",
       base::ErrorKind::Unauthenticated},
      {"no text, the errors listed",
       {ev::CliInit("s-1"), ev::ResultEvent("", 0.2, 3, 900, {"tool failed", " budget spent "})},
       "exit 0",
       "tool failed; budget spent",
       base::ErrorKind::Other},
      // The CLI stopped the run itself: its subtype says why.
      {"turn limit, exit 0",
       {ev::CliInit("s-1"), ev::CliStoppedResult("s-1", "error_max_turns")},
       "exit 0",
       "claude stopped: the turn limit was reached (error_max_turns)",
       base::ErrorKind::Other},
      {"turn limit, exit 1",
       {ev::CliInit("s-1"), ev::CliStoppedResult("s-1", "error_max_turns")},
       "exit 1",
       "claude stopped: the turn limit was reached (error_max_turns)",
       base::ErrorKind::Other},
      {"an error during execution",
       {ev::CliInit("s-1"), ev::CliStoppedResult("s-1", "error_during_execution")},
       "exit 1",
       "claude stopped: an error during execution (error_during_execution)",
       base::ErrorKind::Other},
      {"another stop",
       {ev::CliInit("s-1"), ev::CliStoppedResult("s-1", "error_max_budget_usd")},
       "exit 0",
       "claude reported error_max_budget_usd",
       base::ErrorKind::Other},
      {"no reason at all, exit 1",
       {ev::CliInit("s-1"), ev::CliErrorResult("s-1", "")},
       "exit 1",
       "claude reported an error without a message",
       base::ErrorKind::Other},
      {"a later success clears an earlier error",
       {ev::CliInit("s-1"), ev::CliErrorResult("s-1", "API Error: 529 overloaded_error"),
        ev::ResultEvent("done", 0.2, 3, 900)},
       "exit 0",
       "",
       base::ErrorKind::Other},
      // The agent's words never carry the token it was handed.
      {"the token repeated",
       {ev::CliInit("s-1"),
        ev::CliErrorResult("s-1", "API Error: 500 echo Bearer sk-ant-oat01-0123456789")},
       "exit 1",
       "API Error: 500 echo Bearer [redacted]",
       base::ErrorKind::Other},
  };
  FakeClaude fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.Step(sh::Print({std::string(ev::kCliNoStdinWarning)}) + sh::Print(c.lines) + c.exit +
              "\n");
    Options opts = fakeOptions(fake);
    opts.ExtraEnv = {"CLAUDE_CODE_OAUTH_TOKEN=sk-ant-oat01-0123456789"};
    Outcome out = Invoke({}, opts);
    EXPECT_EQ(errorText(out), c.want);
    EXPECT_EQ(out.result.SessionID, "s-1");
    if (!out.status) {
      EXPECT_EQ(out.status.error().kind, c.kind);
      EXPECT_NE(out.status.error().As<ErrAgentError>(), nullptr);
    }
  }
}

TEST(RateLimit, ModelFamilies) {
  struct Case {
    std::string type, family;
  } cases[] = {{"seven_day_opus", "opus"}, {"seven_day_sonnet", "sonnet"},     {"seven_day", ""},
               {"five_hour", ""},          {"seven_day_overage_included", ""}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(LimitModelFamily(c.type), c.family) << c.type;
  EXPECT_TRUE(ModelInFamily("claude-opus-4-6", "opus"));
  EXPECT_TRUE(ModelInFamily("Opus", "opus"));
  EXPECT_FALSE(ModelInFamily("claude-sonnet-4-5", "opus"));
  EXPECT_FALSE(ModelInFamily("claude-opus-4-6", ""));
}

// ---- Outcome precedence ----------------------------------------------------

TEST(InvocationState, FirstOutcomeRuleThatAppliesWins) {
  const std::string idle = ev::IdleResult();
  const std::string limit = ev::AssistantText("You've hit your limit");
  const std::string missing = ev::ResultEvent("", 0, 2, 5, {"no conversation found"});
  const std::string denial = ev::UserDenial("tu-1", kRefusal);
  const auto suspended = base::MakeError("task suspended", base::ErrorKind::Suspended);
  const auto exit1 = base::Status(base::Fail("exit status 1"));
  const std::string done = ev::ResultEvent("done", 0.5, 3, 900);
  // Stands for a result line past the ceiling, which the reader skips.
  const std::string tooLong = "<result line too long>";
  const std::string tooLongText = "claude's result line is longer than 67108864 bytes";
  using Ending = internal::InvocationState::Ending;
  struct Case {
    const char* name;
    std::vector<std::string> out;
    Ending end;
    std::string want;
  } cases[] = {
      {"rate limit over idle loop",
       {limit, idle, idle, idle, idle, idle},
       {},
       "claude rate limited: You've hit your limit"},
      {"rate limit over everything else",
       {limit, missing, denial},
       {true, suspended, exit1},
       "claude rate limited: You've hit your limit"},
      {"idle loop over time-out",
       {idle, idle, idle, idle, idle},
       {true, suspended, exit1},
       "claude killed after 5 consecutive idle cycles"},
      {"time-out over cancellation",
       {missing},
       {true, suspended, exit1},
       "claude timed out after 1h15m0s"},
      {"cancellation over a missing session",
       {missing, denial},
       {false, suspended, exit1},
       "task suspended"},
      {"missing session over a denial",
       {missing, denial},
       {false, {}, exit1},
       "claude has no conversation for session id sess-old"},
      {"pending denial over the exit status",
       {denial},
       {false, {}, exit1},
       "claude stopped after an auto-denied tool call: " + std::string(kRefusal)},
      {"answered denial leaves the exit status",
       {denial, ev::UserToolResult("tu-2", "ok")},
       {false, {}, exit1},
       "exit status 1"},
      {"result too long over the exit status", {done, tooLong}, {false, {}, exit1}, tooLongText},
      {"result too long over a clean exit", {done, tooLong}, {}, tooLongText},
      {"a later result after one too long", {tooLong, done}, {}, ""},
      {"a clean exit without a result",
       {ev::SystemInit("s-1")},
       {},
       "claude ended without a result"},
      {"clean", {denial, ev::UserToolResult("tu-2", "ok"), done}, {}, ""},
  };
  testutil::FakeClock clock(utc("2025-07-01T20:30:00Z"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Options o;
    o.ResumeSessionID = "sess-old";
    o.Timeout = 75min;
    internal::InvocationState state(o, clock, std::chrono::steady_clock::now());
    for (const auto& l : c.out) {
      if (l == tooLong)
        state.OnStdoutSkipped({}, true);
      else
        (void)state.OnStdoutLine(l, {});
    }
    auto st = state.Classify(c.end);
    EXPECT_EQ(st ? "" : st.error().message, c.want);
  }
}

// ---- Killing the group -----------------------------------------------------

TEST(Invoke, TimeOutAndCancellationKillTheGroup) {
  enum class Why { Timeout, Cancel, TermIgnored };
  struct Case {
    const char* name;
    Why why;
    std::string want;
  } cases[] = {
      {"time-out", Why::Timeout, "claude timed out after 1s"},
      {"cancellation", Why::Cancel, "task suspended"},
      {"cancellation of an agent that ignores SIGTERM", Why::TermIgnored, "task suspended"},
  };
  FakeClaude fake;
  int call = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++call;
    fake.Step(std::string(c.why == Why::TermIgnored ? "trap '' TERM\n" : "") +
              sh::Print({ev::SystemInit("s-1")}) + "sleep 60 &\n" +
              sh::RecordLastPid("grandchild") + sh::Print({ev::AssistantText("working")}) +
              "wait\n");
    base::CancelSource source;
    Options o = fakeOptions(fake);
    if (c.why == Why::Timeout) {
      // Long enough for the fake to get going on a loaded machine.
      o.Timeout = 1s;
    } else {
      o.OnEvent = [&](std::string_view line) {
        if (line.find("working") != std::string_view::npos)
          source.Cancel(base::MakeError("task suspended", base::ErrorKind::Suspended));
      };
    }
    Outcome out = Invoke(source.Token(), o);
    EXPECT_EQ(errorText(out), c.want);
    ASSERT_FALSE(out.status);
    if (c.why == Why::Timeout) {
      ASSERT_NE(out.status.error().As<ErrTimeout>(), nullptr);
      EXPECT_EQ(out.status.error().As<ErrTimeout>()->Duration, 1s);
    } else {
      EXPECT_TRUE(out.status.error().Is(base::ErrorKind::Suspended));
    }
    EXPECT_EQ(out.result.SessionID, "s-1");
    pid_t grandchild = testutil::RecordedPid(fake, "grandchild", call);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(testutil::GoneOrZombie(grandchild));
  }
}

TEST(Invoke, CancelledBeforeTheStartStartsNothing) {
  FakeClaude fake;
  base::CancelSource source;
  (void)source.Cancel(base::MakeError("cancelled by the user", base::ErrorKind::Cancelled));
  Outcome out = Invoke(source.Token(), fakeOptions(fake));
  EXPECT_EQ(errorText(out), "cancelled by the user");
  EXPECT_EQ(fake.Calls(), 0);
}

// Something that left the group may hold standard output open for good; the
// run ends with the agent all the same.
TEST(Invoke, EscapedGrandchildDoesNotHoldTheRun) {
  FakeClaude fake;
  fake.Step("setsid sleep 60 &\n" + sh::RecordLastPid("escaped") +
            sh::Print({ev::SystemInit("s-1"), ev::ResultEvent("done", 1, 2, 30)}) + "exit 0\n");
  Outcome out = Invoke({}, fakeOptions(fake));
  pid_t escaped = testutil::RecordedPid(fake, "escaped");
  ASSERT_GT(escaped, 0);
  bool stillThere = ::kill(escaped, 0) == 0;
  ::kill(escaped, SIGKILL);
  EXPECT_OK(out.status);
  EXPECT_EQ(out.result.ResultText, "done");
  EXPECT_TRUE(stillThere) << "the run waited for the escaped grandchild";
}

// ---- Dry run ---------------------------------------------------------------

TEST(Invoke, DryRunStartsNothing) {
  TempDir work;
  const std::string file = work.File("QUORLANE_DRYRUN.md");
  testutil::WriteFile(file, "an older and longer prompt",
                      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  struct Case {
    const char* name;
    std::string workDir;
  } cases[] = {
      {"without a work folder", ""},
      {"with a work folder", work.path().string()},
  };
  const auto now = utc("2025-07-01T20:30:00.123456789Z");
  testutil::FakeClock clock(now);
  FakeClaude fake;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    Options o = fakeOptions(fake);
    o.DryRun = true;
    o.Prompt = "Dry prompt";
    o.WorkDir = c.workDir;
    o.Clock = &clock;
    o.DryRunPause = 20ms;
    seen.Attach(o);
    Outcome out = Invoke({}, o);
    ASSERT_OK(out.status);
    EXPECT_EQ(out.result.SessionID, "dryrun-1751401800123456789");
    EXPECT_EQ(seen.calls, std::vector<std::string>{"session:dryrun-1751401800123456789"});
    if (c.workDir.empty()) {
      EXPECT_EQ(testutil::ReadFile(file), "an older and longer prompt");
    } else {
      EXPECT_EQ(testutil::ReadFile(file), "Dry prompt");
      struct stat st {};
      ASSERT_EQ(::stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u);
    }
  }
  EXPECT_EQ(fake.Calls(), 0);
}

TEST(Invoke, CancellationEndsTheDryRunWait) {
  base::CancelSource source;
  std::promise<void> waiting;
  Options o;
  o.DryRun = true;
  o.DryRunPause = std::chrono::hours{1};
  o.OnSessionID = [&](const std::string&) { waiting.set_value(); };
  std::jthread canceller([&, f = waiting.get_future(), waiter = ::gettid()]() mutable {
    f.wait();
    // Asleep after the session is known: the dry run's wait has begun.
    (void)testutil::Eventually([&] { return testutil::ProcState(waiter) == 'S'; },
                               "the wait to begin");
    source.Cancel(base::MakeError("task suspended", base::ErrorKind::Suspended));
  });
  Outcome out = Invoke(source.Token(), o);
  EXPECT_EQ(errorText(out), "task suspended");
  EXPECT_THAT(out.result.SessionID, ::testing::StartsWith("dryrun-"));
}

}  // namespace
}  // namespace quorlane::claude
