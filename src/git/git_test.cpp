// Run, the environment scrub, the branch-name check, the workspace lock and
// the GitHub probe.

#include "git/git.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/text.hpp"
#include "git/internal.hpp"
#include "support/fake_gh.hpp"
#include "support/git_world.hpp"

namespace quorlane::git {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testutil::ScopedEnv;

base::CancelToken none() {
  return {};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The error of r, without its value.
template <class T>
base::Status status(const base::Result<T>& r) {
  if (r) return {};
  return base::Fail(r.error());
}

// ---- Run ----

TEST(RunTest, OutputAndFailures) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string text;
    std::string error;  // "" for success
  } cases[] = {
      {"both streams in the order written",
       "sh",
       {"-c", "echo out; sleep 0.05; echo err >&2; sleep 0.05; echo out2"},
       "out\nerr\nout2",
       ""},
      {"trimmed", "sh", {"-c", "printf '\\n  padded \\t\\n\\n'"}, "padded", ""},
      {"invalid UTF-8 becomes U+FFFD",
       "printf",
       {"a\\377b\\303(c"},
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD(c",
       ""},
      {"valid UTF-8 kept", "printf", {"r\xC3\xA9sum\xC3\xA9"}, "r\xC3\xA9sum\xC3\xA9", ""},
      {"failure keeps the output out of the error",
       "sh",
       {"-c", "echo secret-token; exit 3"},
       "secret-token",
       "exit status 3"},
      {"death by signal", "sh", {"-c", "kill -9 $$"}, "", "signal: killed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output out = git::Run(none(), "", c.program, c.args);
    EXPECT_EQ(out.text, c.text);
    if (c.error.empty()) {
      EXPECT_OK(out.status);
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.status.error().message, c.error);
    }
  }
}

TEST(RunTest, RunsInTheFolderWithNullInput) {
  testutil::TempDir dir;
  Output out =
      git::Run(none(), dir.path().string(), "sh", {"-c", "pwd -P; readlink /proc/$$/fd/0"});
  ASSERT_OK(out.status);
  EXPECT_EQ(out.text, fs::canonical(dir.path()).string() + "\n/dev/null");
}

TEST(RunTest, StartFailureIsNamed) {
  Output out = git::Run(none(), "", "/nonexistent/quorlane-no-such-program", {});
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.status.error().message, HasSubstr("start /nonexistent/quorlane-no-such-program"));
}

TEST(RunTest, AnEndedCancellationStartsNothing) {
  testutil::TempDir dir;
  const std::string marker = dir.File("marker");
  struct Case {
    std::string name;
    base::CancelSource source;
    base::ErrorKind kind;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"cancelled", base::CancelSource(), base::ErrorKind::Cancelled, "run cancelled"});
  cases.back().source.Cancel(base::MakeError("run cancelled", base::ErrorKind::Cancelled));
  cases.push_back({"suspended", base::CancelSource(), base::ErrorKind::Suspended, "suspended"});
  cases.back().source.Cancel(base::MakeError("suspended", base::ErrorKind::Suspended));
  cases.push_back({"deadline passed",
                   base::CancelSource(std::chrono::steady_clock::now() - std::chrono::seconds(1)),
                   base::ErrorKind::Timeout, "deadline exceeded"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Output out = git::Run(c.source.Token(), "", "touch", {marker});
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.status.error().kind, c.kind);
    EXPECT_EQ(out.status.error().message, c.message);
    EXPECT_FALSE(fs::exists(marker));
    // Operations built on Run stop the same way.
    auto fetched = Fetch(c.source.Token(), dir.path().string());
    ASSERT_FALSE(fetched.has_value());
    EXPECT_EQ(fetched.error().kind, c.kind);
  }
}

// The children sleep for twice the deadline: a call that waited for them
// instead of ending them misses it.
const std::string kOutlives = std::to_string(2 * testutil::kPatience.count());

TEST(RunTest, CancellationWhileRunningKillsTheGroup) {
  testutil::TempDir dir;
  const std::string marker = dir.File("grandchild-survived");
  const std::string helperPid = dir.File("helper.pid");
  base::CancelSource source;
  // Cancelled once the helper runs, so the kill meets the whole group.
  std::jthread canceller([&] {
    (void)testutil::Eventually([&] { return !testutil::ReadFile(helperPid).empty(); },
                               "the helper to start");
    source.Cancel(base::MakeError("user cancelled", base::ErrorKind::Cancelled));
  });
  const auto start = std::chrono::steady_clock::now();
  Output out = git::Run(
      source.Token(), "", "sh",
      {"-c", "(sleep 1; touch " + marker + ") & echo $! > " + helperPid + "; sleep " + kOutlives});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.status.error().message, "user cancelled");
  EXPECT_EQ(out.status.error().kind, base::ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, testutil::kPatience);
  // Gone either way: killed, or once it has left its marker.
  ASSERT_TRUE(testutil::GoneOrZombie(std::stoi(testutil::ReadFile(helperPid))));
  EXPECT_FALSE(fs::exists(marker)) << "the background helper outlived the kill";
}

TEST(RunTest, DeadlineEndsTheChild) {
  base::CancelSource source(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  Output out = git::Run(source.Token(), "", "sleep", {kOutlives});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.status.error().kind, base::ErrorKind::Timeout);
  EXPECT_EQ(out.status.error().message, "deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, testutil::kPatience);
}

// ---- ScrubEnv ----

// Every variable that points git at another repository or changes its
// configuration: git's own list of them, the configuration's, and each
// numbered pair, set as a shell that runs inside a repository would leave
// them.
TEST(ScrubEnvTest, ChildrenSeeTheScrubbedEnvironment) {
  Output local = git::Run(none(), "", "git", {"rev-parse", "--local-env-vars"});
  ASSERT_OK(local.status);
  std::vector<std::string> scrubbed = lines(local.text);
  ASSERT_THAT(scrubbed, ::testing::Contains("GIT_COMMON_DIR")) << "git names what it reads";
  for (const char* v :
       {"GIT_SSH_COMMAND", "GIT_SSH", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_SYSTEM",
        "GIT_CONFIG_NOSYSTEM", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CONFIG_KEY_0",
        "GIT_CONFIG_VALUE_0", "GIT_CONFIG_KEY_12", "GIT_CONFIG_VALUE_12", "GIT_NAMESPACE",
        "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM"})
    if (std::find(scrubbed.begin(), scrubbed.end(), v) == scrubbed.end()) scrubbed.emplace_back(v);
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto& v : scrubbed) env.push_back(std::make_unique<ScopedEnv>(v, "/elsewhere"));
  env.push_back(std::make_unique<ScopedEnv>("GIT_TERMINAL_PROMPT", "1"));
  env.push_back(std::make_unique<ScopedEnv>("GIT_AUTHOR_NAME", "kept"));

  ScrubEnv();
  Output out = git::Run(none(), "", "env", {});
  ASSERT_OK(out.status);
  const auto seen = lines(out.text);
  for (const auto& v : scrubbed) {
    for (const auto& l : seen) EXPECT_FALSE(l.starts_with(v + "=")) << l;
  }
  EXPECT_THAT(seen, ::testing::Contains("GIT_TERMINAL_PROMPT=0"));
  EXPECT_THAT(seen, Not(::testing::Contains("GIT_TERMINAL_PROMPT=1")));
  EXPECT_THAT(seen, ::testing::Contains("GIT_AUTHOR_NAME=kept"));
}

// ---- Why git failed ----

TEST(GitReasonTest, GitsOwnWordsWithoutHintsOrCredentials) {
  struct Case {
    std::string name;
    std::string stderrText;
    std::string reason;
  } cases[] = {
      {"nothing said", "", ""},
      {"the fatal line, not the boilerplate after it",
       "fatal: 'origin' does not appear to be a git repository\n"
       "fatal: Could not read from remote repository.\n\n"
       "Please make sure you have the correct access rights\nand the repository exists.\n",
       "fatal: 'origin' does not appear to be a git repository"},
      {"the error that led to it",
       "error: gpg failed to sign the data\nfatal: failed to write commit object\n",
       "error: gpg failed to sign the data; fatal: failed to write commit object"},
      {"the last error without a fatal one, after the refusal it names",
       "To /tmp/o.git\n ! [rejected]        b -> b (fetch first)\n"
       "error: failed to push some refs to '/tmp/o.git'\n"
       "hint: Updates were rejected because the remote contains work\n",
       "! [rejected] b -> b (fetch first); error: failed to push some refs to '/tmp/o.git'"},
      {"a push refused by a hook that says nothing", "error: failed to push some refs to 'o'\n",
       "error: failed to push some refs to 'o'"},
      {"a message of several lines, its hints left out",
       "The following paths matched paths that exist\noutside of your sparse-checkout "
       "definition:\nsrc/a.c\nhint: Use the --sparse option.\n",
       "The following paths matched paths that exist outside of your sparse-checkout "
       "definition: src/a.c"},
      {"credentials in a URL",
       "error: failed to push some refs to 'https://bot:ghp_s3cretT0ken@github.com/acme/w.git'\n",
       "error: failed to push some refs to 'https://[redacted]@github.com/acme/w.git'"},
      {"a user name alone", "fatal: unable to access 'ssh://me@host/x': refused\n",
       "fatal: unable to access 'ssh://[redacted]@host/x': refused"},
      {"invalid UTF-8", "fatal: bad \xff name\n", "fatal: bad \xEF\xBF\xBD name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::GitReason(c.stderrText), c.reason);
  }
  const std::string reason = internal::GitReason("fatal: " + std::string(5000, 'x'));
  EXPECT_LT(reason.size(), 500u);
  EXPECT_TRUE(reason.ends_with("...")) << reason;
}

// A real git failure: the error says why, the output still holds every line.
TEST(GitReasonTest, AFailingGitSaysWhy) {
  testutil::GitWorld world;
  const std::string repo = world.Clone("widget");
  world.Git(repo, {"remote", "remove", "origin"});
  Output out = git::Run(none(), repo, "git", {"remote", "show", "origin"});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.status.error().message,
            "exit status 128: fatal: 'origin' does not appear to be a git repository");
  EXPECT_THAT(out.text, HasSubstr("Please make sure you have the correct access rights"));
}

// ---- Branch names ----

TEST(CheckBranchNameTest, GoodNamesPass) {
  for (const std::string name :
       {"main", "quorlane/task-12-fix-login", "origin/main", "release/2"}) {
    EXPECT_OK(CheckBranchName(none(), name)) << name;
  }
}

// Every operation that takes a branch or ref refuses a hostile one before it
// runs anything with it; names starting with "-" reach no git at all.
TEST(CheckBranchNameTest, HostileNamesReachNoCommand) {
  testutil::GitWorld world;
  const std::string repo = world.Clone("repo");
  // Inside a repository "@{-1}" names the branch checked out before.
  world.Git(repo, {"checkout", "--quiet", "-b", "previous"});
  world.Git(repo, {"checkout", "--quiet", "main"});
  world.Git(repo, {"push", "--quiet", "origin", "previous"});
  testutil::ScopedCwd cwd(repo);
  const std::string marker = (world.Root() / "MARKER").string();

  using Op = std::function<base::Status(const std::string&)>;
  struct Target {
    std::string name;
    Op op;
    int checksBefore = 0;       // names checked before the hostile one
    bool emptyIsValid = false;  // "" has a meaning of its own
  };
  const base::CancelToken c;
  const std::string wt = (world.Root() / "wt").string();
  const std::vector<Target> targets = {
      {"AddWorktree branch",
       [&](const std::string& n) { return AddWorktree(c, repo, wt, n, "main"); }},
      {"AddWorktree base",
       [&](const std::string& n) { return AddWorktree(c, repo, wt, "task", n); }, 1},
      {"AddWorktreeFromBranch",
       [&](const std::string& n) { return AddWorktreeFromBranch(c, repo, wt, n); }},
      {"HasUnpushedCommits",
       [&](const std::string& n) { return status(HasUnpushedCommits(c, repo, n)); }},
      {"PushBranch", [&](const std::string& n) { return PushBranch(c, repo, n); }},
      {"BranchDiffStat", [&](const std::string& n) { return status(BranchDiffStat(c, repo, n)); },
       0, true},
      {"BranchExistsAtOrigin",
       [&](const std::string& n) -> base::Status {
         if (BranchExistsAtOrigin(c, repo, n)) return {};
         return base::Fail("invalid branch name " + base::QuoteText(n),
                           base::ErrorKind::Validation);
       }},
  };
  const std::vector<std::string> names = {"-x",
                                          "--upload-pack=touch " + marker,
                                          "--receive-pack=touch " + marker,
                                          "a..b",
                                          "",
                                          "@{-1}",
                                          " ",
                                          "main\n--receive-pack=touch " + marker};
  const std::string before = world.Head(repo);
  for (const auto& t : targets) {
    for (const auto& name : names) {
      if (name.empty() && t.emptyIsValid) continue;
      SCOPED_TRACE(t.name + " with " + base::QuoteText(name));
      testutil::LoggingGit git;
      auto r = t.op(name);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, "invalid branch name " + base::QuoteText(name));
      EXPECT_EQ(r.error().kind, base::ErrorKind::Validation);
      EXPECT_FALSE(fs::exists(marker));
      const bool refusedUnrun = name.empty() || name.starts_with("-");
      EXPECT_EQ(git.Runs(), t.checksBefore + (refusedUnrun ? 0 : 1))
          << "nothing but the name checks may run";
    }
  }
  EXPECT_FALSE(fs::exists(wt));
  EXPECT_EQ(world.Head(repo), before);
}

// ---- WorkspaceLock ----

// True when thread tid of this process sleeps while a second descriptor of
// lockFile is open: a waiter between two tries at the lock.
bool retrying(pid_t tid, const std::string& lockFile) {
  std::error_code ec;
  const fs::path want = fs::canonical(lockFile, ec);
  if (ec) return false;
  int open = 0;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec))
    if (fs::read_symlink(fd.path(), ec) == want) ++open;
  return open >= 2 && testutil::ProcState(tid) == 'S';
}

TEST(WorkspaceLockTest, SecondHolderWaitsForTheFirst) {
  testutil::TempDir dir;
  const std::string ws = dir.File("deep/er/task-1");
  const std::string lockFile = dir.File("deep/er/.task-1.lock");

  auto first = WorkspaceLock::Acquire(none(), ws);
  ASSERT_OK(first);
  EXPECT_TRUE(fs::exists(lockFile));
  EXPECT_EQ(fs::status(lockFile).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(fs::exists(ws)) << "only the parent is made";
  // Another process is excluded too.
  EXPECT_FALSE(git::Run(none(), "", "flock", {"-n", lockFile, "true"}).ok());

  std::atomic<bool> acquired = false;
  std::atomic<pid_t> secondTid = 0;
  std::jthread second([&] {
    secondTid = ::gettid();
    auto lock = WorkspaceLock::Acquire(none(), ws);
    EXPECT_OK(lock);
    acquired = true;
  });
  // No assertion may leave before the release: the second would wait on.
  EXPECT_TRUE(testutil::Eventually(
      [&] { return acquired || (secondTid != 0 && retrying(secondTid, lockFile)); },
      "the second to take the lock or wait for it"));
  EXPECT_FALSE(acquired.load());
  { auto released = std::move(*first); }
  second.join();
  EXPECT_TRUE(acquired.load());
  EXPECT_TRUE(fs::exists(lockFile)) << "the lock file is never deleted";
  EXPECT_OK(git::Run(none(), "", "flock", {"-n", lockFile, "true"}).status);
}

TEST(WorkspaceLockTest, CancellationEndsTheWait) {
  testutil::TempDir dir;
  const std::string ws = dir.File("task-2");
  auto held = WorkspaceLock::Acquire(none(), ws);
  ASSERT_OK(held);

  base::CancelSource source;
  // Cancelled once the wait is under way, so the cancellation ends a wait
  // rather than stopping one before it begins.
  std::jthread canceller([&, waiter = ::gettid()] {
    (void)testutil::Eventually([&] { return retrying(waiter, dir.File(".task-2.lock")); },
                               "the wait to begin");
    source.Cancel(base::MakeError("daemon stopping", base::ErrorKind::Suspended));
  });
  auto waited = WorkspaceLock::Acquire(source.Token(), ws);
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message, "daemon stopping");
  EXPECT_EQ(waited.error().kind, base::ErrorKind::Suspended);

  // Different workspaces do not exclude each other.
  EXPECT_OK(WorkspaceLock::Acquire(none(), dir.File("task-3")));
}

TEST(WorkspaceLockTest, UnmakeableFolderIsAnError) {
  testutil::TempDir dir;
  testutil::WriteFile(dir.path() / "file", "x");
  auto lock = WorkspaceLock::Acquire(none(), dir.File("file/sub/ws"));
  ASSERT_FALSE(lock.has_value());
  EXPECT_THAT(lock.error().message, HasSubstr("lock workspace " + dir.File("file/sub/ws") + ": "));
}

// ---- Slug and OriginSlug ----

TEST(SlugTest, Titles) {
  const std::string sixty(60, 'a');
  struct Case {
    std::string title, slug;
  } cases[] = {
      {"Fix the Login page!!", "fix-the-login-page"},
      {"  --Already--slugged--  ", "already-slugged"},
      {"?!* ... ###", ""},
      {"", ""},
      {sixty, std::string(50, 'a')},
      {std::string(49, 'a') + " tail", std::string(49, 'a')},
      {"R\xC3\xA9sum\xC3\xA9 v2.0 (draft)", "r-sum-v2-0-draft"},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.title), c.slug) << c.title;
}

TEST(OriginSlugTest, RemoteForms) {
  testutil::GitWorld world;
  const std::string repo = world.Clone("repo");
  struct Case {
    std::string url, slug;
  } cases[] = {
      {"git@github.com:acme/widget.git", "acme/widget"},
      {"git@github.com:acme/widget", "acme/widget"},
      {"https://github.com/acme/widget.git", "acme/widget"},
      {"https://github.com/acme/widget", "acme/widget"},
      {"ssh://git@github.com/acme/widget.git", "acme/widget"},
      {"widget", ""},
  };
  EXPECT_EQ(OriginSlug(none(), repo), "acme/widget") << "the local bare origin";
  for (const auto& c : cases) {
    world.Git(repo, {"remote", "set-url", "origin", c.url});
    EXPECT_EQ(OriginSlug(none(), repo), c.slug) << c.url;
  }
  world.Git(repo, {"remote", "remove", "origin"});
  EXPECT_EQ(OriginSlug(none(), repo), "");
}

// ---- ProbePR ----

TEST(ProbePRTest, Answers) {
  const std::string url = "https://github.com/acme/widget/pull/7";
  struct Case {
    std::string name;
    std::string output;
    int exitCode;
    std::string error;  // "" for success
    bool notFound = false;
    PRStatus status = {};
  } cases[] = {
      {"open draft", R"({"state":"OPEN","isDraft":true})", 0, "", false, {"OPEN", true}},
      {"merged", "{\"state\":\"MERGED\",\"isDraft\":false}\n", 0, "", false, {"MERGED", false}},
      {"deleted pull request",
       "GraphQL: Could not resolve to a PullRequest with the number of 7. (repository.pullRequest)",
       1,
       "gh pr view " + url +
           ": pull request not found (GraphQL: Could not resolve to a PullRequest with the number "
           "of 7. (repository.pullRequest))",
       true},
      {"no pull requests found", "no pull requests found for branch \"x\"", 1,
       "gh pr view " + url + ": pull request not found (no pull requests found for branch \"x\")",
       true},
      {"other failure", "HTTP 502: Bad Gateway", 1,
       "gh pr view " + url + ": exit status 1 (HTTP 502: Bad Gateway)"},
      {"junk", "Welcome to gh!", 0, "gh pr view " + url + ": unexpected output \"Welcome to gh!\""},
      {"wrong type", R"({"state":1})", 0,
       "gh pr view " + url + ": unexpected output \"{\\\"state\\\":1}\""},
      {"empty state", R"({"state":"","isDraft":false})", 0,
       "gh pr view " + url + ": no state in \"{\\\"state\\\":\\\"\\\",\\\"isDraft\\\":false}\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::FakeGh gh;
    testutil::ScopedPath path(gh.Dir());
    gh.Answer(c.output, c.exitCode);
    auto r = ProbePR(none(), url);
    ASSERT_EQ(gh.Calls(), 1);
    EXPECT_EQ(gh.Call().args,
              (std::vector<std::string>{"pr", "view", url, "--json", "state,isDraft"}));
    EXPECT_EQ(gh.Call().cwd, fs::current_path().string()) << "our own working folder";
    if (c.error.empty()) {
      ASSERT_OK(r);
      EXPECT_EQ(r->State, c.status.State);
      EXPECT_EQ(r->IsDraft, c.status.IsDraft);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(IsPRNotFound(r.error()), c.notFound);
    EXPECT_EQ(IsPRNotFound(r.error().Wrap("probe pull request").Wrap("task 3")), c.notFound);
  }
}

TEST(ProbePRTest, NotAURLRunsNothing) {
  testutil::FakeGh gh;
  testutil::ScopedPath path(gh.Dir());
  gh.Answer(R"({"state":"OPEN","isDraft":false})");
  for (const std::string url : {"github.com/acme/widget/pull/7", "", "--repo=x", "#7"}) {
    auto r = ProbePR(none(), url);
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_EQ(r.error().message, "not a PR url: " + base::QuoteText(url));
  }
  EXPECT_EQ(gh.Calls(), 0);
}

}  // namespace
}  // namespace quorlane::git
