// The real daemon working through its queue: tasks put into its database
// before it starts, a usage endpoint on loopback, the fake agent CLI and the
// fake gh first on its PATH, real git with a bare origin. Results are read
// back from the same database file.

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "store/store.hpp"
#include "support/daemon.hpp"
#include "support/event_stream.hpp"
#include "support/fake_claude.hpp"
#include "support/fake_gh.hpp"
#include "support/git_world.hpp"
#include "support/loopback_server.hpp"
#include "support/store_fixture.hpp"
#include "support/usage_endpoint.hpp"

namespace quorlane::e2e {
namespace {

namespace fs = std::filesystem;
namespace ev = testutil::agent_events;
namespace sh = testutil::fake_sh;
using namespace std::chrono_literals;
using testutil::DaemonProcess;
using testutil::ReadFile;
using testutil::WriteFile;

constexpr std::string_view kPR = "https://github.com/acme/widget/pull/7";

// Whether any process of the group is alive. Zombies do not count: nobody
// may reap an orphaned grandchild here.
bool groupAlive(pid_t pgid) {
  for (const auto& [pid, s] : testutil::AllProcesses())
    if (s.pgid == pgid && s.state != 'Z' && s.state != 'X') return true;
  return false;
}

std::string flagValue(const std::vector<std::string>& args, std::string_view flag) {
  for (size_t i = 0; i + 1 < args.size(); ++i)
    if (args[i] == flag) return args[i + 1];
  return "";
}

// A data folder on a small file system of its own, which the test fills so
// that every write of the daemon's store fails as on a full disk. Mounting
// one needs root; without it Mounted() is false. The daemon's log lies
// outside, so it can be read while the disk is full.
class FillableDisk {
 public:
  FillableDisk(const std::string& data, const fs::path& logs) : data_(data) {
    fs::create_directories(data_);
    mounted_ = ::mount("tmpfs", data_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=32m") == 0;
    fs::create_directories(logs);
    fs::create_directory_symlink(logs, fs::path(data_) / "logs");
  }
  ~FillableDisk() {
    Empty();
    if (mounted_) (void)::umount2(data_.c_str(), MNT_DETACH);
  }
  FillableDisk(const FillableDisk&) = delete;
  FillableDisk& operator=(const FillableDisk&) = delete;

  bool Mounted() const { return mounted_; }

  void Fill() {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(64 * 1024, 'x');
    for (size_t n = chunk.size(); n > 0;) {
      if (::write(fd, chunk.data(), n) < 0) n /= 2;  // full: what is left, in smaller pieces
    }
    ::close(fd);
  }
  void Empty() {
    std::error_code ec;
    fs::remove(filler(), ec);
  }

 private:
  std::string filler() const { return data_ + "/filler"; }

  std::string data_;
  bool mounted_ = false;
};

class RunE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(usage_.Start());
    // The agent's commits and the daemon's checkpoints need an identity.
    WriteFile(fs::path(world_.Home()) / ".gitconfig",
              ReadFile(git_.Root() / "home" / ".gitconfig"));
    fs::create_directories(data());
  }

  std::string data() const { return world_.Data(); }
  std::string db() const { return data() + "/quorlane.db"; }

  std::vector<std::string> env(std::vector<std::string> extra = {}) const {
    std::vector<std::string> all = {
        "QUORLANE_USAGE_URL=" + usage_.URL(),
        "CLAUDE_CODE_OAUTH_TOKEN=e2e-token",
        "QUORLANE_POLL_INTERVAL_SEC=1",
        // The fakes first; never a real agent or gh.
        "PATH=" + fake_.Dir().string() + ":" + gh_.Dir() + ":/usr/bin:/bin",
    };
    all.insert(all.end(), extra.begin(), extra.end());
    return world_.Env(data(), all);
  }

  std::unique_ptr<DaemonProcess> start(std::vector<std::string> extra = {}) {
    auto q = std::make_unique<DaemonProcess>(QUORLANE_BINARY, std::vector<std::string>{"serve"},
                                             env(std::move(extra)), world_.Root());
    EXPECT_TRUE(q->WaitForLog("scheduler starting"));
    EXPECT_TRUE(q->WaitForLog("quorlane serving on")) << "its API answers from here on";
    return q;
  }

  static void stop(DaemonProcess& q) {
    ASSERT_EQ(::kill(q.Pid(), SIGTERM), 0);
    EXPECT_EQ(q.Wait(), 0) << q.Stderr();
  }

  // Short-lived connections, as the daemon holds the file open meanwhile.
  std::unique_ptr<store::Store> open() const {
    auto st = store::Store::Open(db());
    EXPECT_TRUE(st) << st.error().message;
    return st ? std::move(*st) : nullptr;
  }
  int64_t createTask(const std::string& title, const std::string& repo) const {
    auto st = open();
    auto t = st->CreateTask(title, "Do the thing.", repo, "medium", "", "queued");
    EXPECT_TRUE(t) << t.error().message;
    return t ? t->ID : 0;
  }
  domain::Task task(int64_t id) const {
    auto t = open()->GetTask(id);
    EXPECT_TRUE(t) << t.error().message;
    return t ? *t : domain::Task{};
  }
  std::vector<domain::Run> runs(int64_t taskID) const {
    auto r = open()->ListRuns(taskID, -1);
    EXPECT_TRUE(r) << r.error().message;
    return r ? std::vector<domain::Run>(r->rbegin(), r->rend()) : std::vector<domain::Run>{};
  }
  std::string taskStatus(int64_t id) const { return task(id).Status; }

  // Waits until the task reaches status; reports the daemon's log otherwise.
  void waitStatus(DaemonProcess& q, int64_t id, std::string_view status,
                  std::chrono::milliseconds limit = testutil::kPatience) {
    EXPECT_TRUE(
        testutil::Eventually([&] { return taskStatus(id) == status; }, limit, "the task's status"))
        << "task " << id << " is " << taskStatus(id) << ", not " << status << "; log:\n"
        << q.Log();
  }

  // The daemon asks the agent CLI for its version once (for the usage
  // requests); every step answers that before doing its work.
  void agentStep(const std::string& body) const {
    fake_.Step("if [ \"$1\" = --version ]; then echo '2.1.0 (Claude Code)'; exit 0; fi\n" + body);
  }
  // The agent runs so far (the version questions left out), oldest first.
  std::vector<testutil::FakeClaudeCall> agentCalls() const {
    std::vector<testutil::FakeClaudeCall> calls;
    for (int n = 1; n <= fake_.Calls(); ++n) {
      auto c = fake_.Call(n);
      if (c.args != std::vector<std::string>{"--version"}) calls.push_back(std::move(c));
    }
    return calls;
  }

  std::string runLog(int64_t runID) const {
    return data() + "/logs/run-" + std::to_string(runID) + ".jsonl";
  }

  int64_t createTaskOn(const std::string& title, const std::string& model) const {
    auto t = open()->CreateTask(title, "Do the thing.", "", "medium", model, "queued");
    EXPECT_TRUE(t) << t.error().message;
    return t ? t->ID : 0;
  }

  // The daemon's own API, with time-outs for a loaded machine.
  nlohmann::json api(const std::string& method, const std::string& path) const {
    httplib::Client c("127.0.0.1", world_.Port());
    c.set_connection_timeout(10, 0);
    c.set_read_timeout(30, 0);
    auto r = method == "POST" ? c.Post(path) : c.Get(path);
    EXPECT_TRUE(r) << method << " " << path;
    if (!r) return nullptr;
    EXPECT_LT(r->status, 300) << method << " " << path << ": " << r->body;
    auto v = nlohmann::json::parse(r->body, nullptr, false);
    return v.is_discarded() ? nlohmann::json(r->body) : v;
  }
  nlohmann::json forecastFor(const nlohmann::json& status, int64_t task) const {
    for (const auto& f : status["forecast"])
      if (f["task_id"] == task) return f;
    return nullptr;
  }

  // Waits until the daemon has gone through n more ticks: with work waiting
  // every tick asks the usage endpoint, and ticks never overlap, so the
  // evaluation of all but the last is over.
  void waitTicks(DaemonProcess& q, int n) {
    const int from = usage_.Requests();
    EXPECT_TRUE(testutil::Eventually([&] { return usage_.Requests() >= from + n + 1; },
                                     "the ticks' usage requests"))
        << q.Log();
  }

  // A run by hand of the held task `byHand` succeeds after the refusal of
  // `refused`, which lifts the hold: both end "pr_created", the daemon stops,
  // and the refused task's last launch, the calls-th, resumed its session.
  void runByHandLiftsTheHold(DaemonProcess& q, int64_t byHand, int64_t refused, size_t calls,
                             const std::string& session) {
    api("POST", "/api/tasks/" + std::to_string(byHand) + "/run-now");
    waitStatus(q, byHand, "pr_created");
    waitStatus(q, refused, "pr_created");
    stop(q);
    const auto all = agentCalls();
    ASSERT_EQ(all.size(), calls);
    EXPECT_EQ(flagValue(all.back().args, "--resume"), session);
  }

  // A successful agent-mode run in the CLI's real shapes.
  static std::string cliSuccess(const std::string& session,
                                const std::string& model = "claude-opus-4-6") {
    return sh::Print({std::string(ev::kCliNoStdinWarning), ev::CliInit(session, model),
                      ev::CliStreamDelta(session, "Working"),
                      ev::ResultEvent("## Summary\nDone.\n\nRESULT: acme/widget | b | " +
                                          std::string(kPR) + " | /tmp/w\n",
                                      0.2, 3, 900)}) +
           "exit 0\n";
  }

  // The only agent run so far, task id's, errored with wantError and left
  // the task resumable in its retry back-off: not relaunched over three
  // ticks, and its forecast says why.
  domain::Run expectErroredAndWaiting(DaemonProcess& q, int64_t id, const std::string& wantError) {
    waitStatus(q, id, "resumable");
    waitTicks(q, 3);
    EXPECT_EQ(agentCalls().size(), 1u) << "relaunched at once; log:\n" << q.Log();
    auto rs = runs(id);
    EXPECT_EQ(rs.size(), 1u);
    if (rs.empty()) return {};
    EXPECT_EQ(rs[0].Status, "errored");
    EXPECT_EQ(rs[0].Error, wantError);
    EXPECT_EQ(rs[0].PRURL, "");
    EXPECT_TRUE(task(id).PRs.empty());
    const nlohmann::json status = api("GET", "/api/status");
    EXPECT_EQ(forecastFor(status, id)["reason_code"], "retry_backoff") << status.dump();
    EXPECT_NE(q.Log().find("run " + std::to_string(rs[0].ID) + ": errored: " + wantError),
              std::string::npos);
    return rs[0];
  }

  static int64_t unixIn(std::chrono::seconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(
               (std::chrono::system_clock::now() + d).time_since_epoch())
        .count();
  }

  testutil::GitWorld git_;
  testutil::DaemonWorld world_;
  testutil::FakeClaude fake_;
  testutil::FakeGh gh_;
  testutil::UsageEndpoint usage_;
};

TEST_F(RunE2ETest, QueuedTasksRunToPullRequests) {
  const std::string repo = git_.Clone("widget");
  const int64_t repoTask = createTask("Add the feature", repo);
  const int64_t agentTask = createTask("Write the docs", "");
  const std::string branch = "quorlane/" + std::to_string(repoTask) + "-add-the-feature";
  const std::string repoResult = "## Summary\nAdded the feature.\n\nPR: " + std::string(kPR);
  const std::string agentPR = "https://github.com/acme/docs/pull/3";
  const std::string agentResult =
      "## Summary\nWrote the docs.\n\nRESULT: acme/docs | docs-branch | " + agentPR +
      " | /tmp/docs\n";
  const std::vector<std::string> repoLines = {ev::SystemInit("sess-repo"),
                                              ev::AssistantText("working"),
                                              ev::ResultEvent(repoResult, 0.25, 3, 900)};
  // A worktree has a .git file; the agent-mode work folder has none.
  agentStep(
      "if [ -e .git ]; then\n"
      "echo feature > feature.txt && git add feature.txt &&\n"
      "git commit -qm 'add feature' && git push -q origin HEAD 2>/dev/null\n" +
      sh::Print(repoLines) + "else\n" +
      sh::Print({ev::SystemInit("sess-agent"), ev::ResultEvent(agentResult, 0.1, 2, 500)}) +
      "fi\n");

  auto q = start();
  waitStatus(*q, repoTask, "pr_created");
  waitStatus(*q, agentTask, "pr_created");
  const std::string worktree = data() + "/worktrees/task-" + std::to_string(repoTask);
  const std::string agentDir = data() + "/agentwork/task-" + std::to_string(agentTask);
  EXPECT_TRUE(testutil::Eventually([&] { return !fs::exists(worktree) && !fs::exists(agentDir); },
                                   "the background clean-ups"))
      << "the background clean-ups left a workspace; log:\n"
      << q->Log();
  EXPECT_FALSE(q->Exited());
  stop(*q);

  EXPECT_EQ(agentCalls().size(), 2u);
  auto repoRuns = runs(repoTask);
  ASSERT_EQ(repoRuns.size(), 1u);
  const domain::Run& r = repoRuns[0];
  EXPECT_EQ(r.Status, "succeeded");
  EXPECT_EQ(r.PRURL, kPR);
  EXPECT_EQ(r.SessionID, "sess-repo");
  EXPECT_EQ(r.Branch, branch);
  EXPECT_EQ(r.WorktreePath, worktree);
  EXPECT_EQ(r.Attempt, 1);
  EXPECT_EQ(r.NumTurns, 3);
  EXPECT_EQ(r.PID, 0);
  EXPECT_NE(r.EndedAt, "");
  EXPECT_EQ(ReadFile(runLog(r.ID)),
            repoLines[0] + "\n" + repoLines[1] + "\n" + repoLines[2] + "\n");
  const domain::Task t = task(repoTask);
  ASSERT_EQ(t.PRs.size(), 1u);
  EXPECT_EQ(t.PRs[0].Branch, branch);
  EXPECT_EQ(t.PRs[0].PRURL, kPR);
  EXPECT_EQ(t.Summary, "Added the feature.");
  EXPECT_EQ(git_.Git(git_.Origin(), {"log", "-1", "--format=%s", branch}), "add feature");
  EXPECT_EQ(git_.Git(repo, {"worktree", "list", "--porcelain"}).find(worktree), std::string::npos)
      << "the worktree was removed by git, not only from the disk";

  auto agentRuns = runs(agentTask);
  ASSERT_EQ(agentRuns.size(), 1u);
  const domain::Run& a = agentRuns[0];
  EXPECT_EQ(a.Status, "succeeded");
  EXPECT_EQ(a.PRURL, agentPR);
  EXPECT_EQ(a.Branch, "docs-branch");
  EXPECT_EQ(a.AgentRepo, "acme/docs");
  EXPECT_EQ(a.RepoPath, "");
  const domain::Task at = task(agentTask);
  ASSERT_EQ(at.PRs.size(), 1u);
  EXPECT_EQ(at.PRs[0].PRURL, agentPR);
  EXPECT_TRUE(fs::exists(runLog(a.ID)));
  EXPECT_FALSE(fs::exists(data() + "/daemon.lock"));
  EXPECT_TRUE(fs::is_empty(data() + "/mcp")) << "every run's MCP file went with the run";
}

// The shutdown cancels every run in flight and writes their outcomes before
// the store closes; what each task becomes depends on whether a session
// exists. A stop someone asked for is no error: it is said at INFO.
TEST_F(RunE2ETest, StopSignalSettlesTheRunsInFlight) {
  struct Case {
    std::string title;
    bool session;
    std::string taskStatus;
    bool repo = false;  // a worktree of a repository, else an agent work folder
  };
  // Without a session the agent never got going: back to the queue.
  const std::vector<Case> cases = {{"Long work, session reported", true, "resumable"},
                                   {"Long work, no session yet", false, "queued"},
                                   {"Repository work, session reported", true, "resumable", true},
                                   {"Repository work, no session yet", false, "queued", true}};
  const std::string repo = git_.Clone("widget");
  std::vector<int64_t> ids;
  for (const Case& c : cases) ids.push_back(createTask(c.title, c.repo ? repo : ""));
  agentStep("if grep -q 'session reported' \"$FAKE_CALL/argv\"; then\n" +
            sh::Print({ev::SystemInit("sess-long")}) +
            "fi\necho > \"$FAKE_DIR/started-$$\"\nsleep 60 &\nwait\n");
  auto q = start();
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        int started = 0;
        for (const auto& e : fs::directory_iterator(fake_.Dir()))
          started += e.path().filename().string().starts_with("started-");
        for (size_t i = 0; i < cases.size(); ++i) {
          auto rs = runs(ids[i]);
          if (cases[i].session && (rs.empty() || rs.back().SessionID != "sess-long")) return false;
        }
        return started == int(cases.size());
      },
      "the agents to start"))
      << q->Log();
  const std::vector<testutil::FakeClaudeCall> agents = agentCalls();
  ASSERT_EQ(agents.size(), cases.size());
  for (const auto& agent : agents) {
    ASSERT_TRUE(groupAlive(agent.pgid));
    ASSERT_NE(agent.pgid, ::getpgrp()) << "the agent runs in a group of its own";
  }

  stop(*q);

  for (const auto& agent : agents)
    EXPECT_FALSE(groupAlive(agent.pgid)) << "an agent's group outlived the daemon";
  EXPECT_FALSE(fs::exists(data() + "/daemon.lock"));
  const std::string log = q->Log();
  const size_t stopping = log.find("scheduler stopping");
  ASSERT_NE(stopping, std::string::npos) << log;
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.title);
    EXPECT_EQ(taskStatus(ids[i]), c.taskStatus);
    auto rs = runs(ids[i]);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].Status, "errored");
    EXPECT_EQ(rs[0].Error, "cancelled");
    EXPECT_NE(rs[0].EndedAt, "");
    EXPECT_EQ(rs[0].SessionID, c.session ? "sess-long" : "");
    std::vector<std::string> lines = {
        fmt::format("[INFO] run {}: stopped with the daemon, task {} (cost=$0.00, turns=0)",
                    rs[0].ID, c.taskStatus),
        fmt::format("[INFO] task {} stopped: cancelled", ids[i])};
    // The worktree waits for the next run; git cannot run once the stop
    // has ended the run's token.
    if (c.repo)
      lines.push_back(
          fmt::format("[INFO] run {}: keeping worktree {}/worktrees/task-{} for the "
                      "next run, the daemon is stopping (",
                      rs[0].ID, data(), ids[i]));
    for (const std::string& line : lines) {
      const size_t at = log.find(line);
      EXPECT_TRUE(at != std::string::npos && at > stopping)
          << line << " after the stop began; log:\n"
          << log;
    }
  }
  std::istringstream after(log.substr(stopping));
  for (std::string line; std::getline(after, line);) {
    if (line.find("ble: ") != std::string::npos) continue;  // no radio here, said at the start
    EXPECT_EQ(line.find("[WARN]"), std::string::npos) << line;
    EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
  }
}

// A daemon killed outright leaves its agent running; the next one on the
// data folder finds the orphan by its run's MCP file, stops its group
// (terminate, then kill once the grace is over), settles the run and resumes
// the task in the session the orphan had.
TEST_F(RunE2ETest, NextDaemonKillsTheOrphanOfAKilledOneAndResumes) {
  const int64_t id = createTask("Survive a crash", "");
  // The agent outlives a terminate: only the kill after the grace ends it.
  const std::string done = "## Summary\nResumed and finished.\n\nRESULT: acme/widget | b | " +
                           std::string(kPR) + " | /tmp/w\n";
  agentStep("case \" $* \" in *' --resume '*)\n" +
            sh::Print({ev::SystemInit("sess-orphan"), ev::ResultEvent(done, 0, 1, 10)}) +
            "exit 0;; esac\n" + sh::Print({ev::SystemInit("sess-orphan")}) +
            // Its standard error went with the daemon: the shell's report of a
            // killed sleep would end it by SIGPIPE.
            "exec 2>/dev/null\n"
            "trap 'echo term >> \"$FAKE_DIR/signals\"' TERM\n"
            "while :; do sleep 1; done\n");

  auto first = start();
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto rs = runs(id);
        return rs.size() == 1 && rs[0].SessionID == "sess-orphan" && rs[0].PID > 0;
      },
      "the orphan's run to be recorded"))
      << first->Log();
  const domain::Run orphan = runs(id)[0];
  ASSERT_EQ(agentCalls().size(), 1u);
  const testutil::FakeClaudeCall agent = agentCalls()[0];
  EXPECT_EQ(orphan.PID, agent.pid);
  const std::string mcp = flagValue(agent.args, "--mcp-config");
  EXPECT_EQ(fs::path(mcp).filename().string(),
            "task-" + std::to_string(id) + "-run-" + std::to_string(orphan.ID) + ".json");
  ASSERT_EQ(::kill(first->Pid(), SIGKILL), 0);
  EXPECT_EQ(first->Wait(), -1);
  ASSERT_TRUE(groupAlive(agent.pgid)) << "the agent does not die with its daemon";

  auto second = start();
  const std::string killing = "reconcile: run " + std::to_string(orphan.ID) + " (task " +
                              std::to_string(id) + ") has orphaned claude pid " +
                              std::to_string(agent.pid) + " \u2014 killing";
  ASSERT_TRUE(testutil::Eventually([&] { return second->Log().find(killing) != std::string::npos; },
                                   "the orphan's kill to be logged"))
      << second->Log();
  EXPECT_TRUE(
      testutil::Eventually([&] { return !groupAlive(agent.pgid); }, "the orphan's group to end"))
      << "the orphan's group lives on";
  EXPECT_EQ(ReadFile(fake_.Dir() / "signals").substr(0, 5), "term\n")
      << "terminated first, killed after the grace";
  waitStatus(*second, id, "pr_created");
  stop(*second);

  auto rs = runs(id);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Status, "errored");
  EXPECT_EQ(rs[0].Error, "orphaned claude from previous daemon killed; will resume");
  EXPECT_NE(rs[0].EndedAt, "");
  EXPECT_EQ(rs[1].Status, "succeeded");
  EXPECT_EQ(rs[1].Attempt, 2);
  auto calls = agentCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(flagValue(calls[1].args, "--resume"), "sess-orphan");
}

// A repository path git cannot use fails before any agent starts; every
// failure counts as an attempt until the cap, each makes the task wait
// before its next try, and the loop goes on with the rest of the queue.
TEST_F(RunE2ETest, RepositoryThatIsNoGitRepositoryFailsPreflight) {
  struct Case {
    std::string name;
    std::string repo;
  };
  const std::string plain = (world_.Root() / "plain").string();
  fs::create_directories(plain);
  WriteFile(plain + "/README", "not a repository\n");
  const Case cases[] = {{"plain folder", plain},
                        {"missing folder", (world_.Root() / "nowhere").string()}};
  std::vector<int64_t> ids;
  for (const Case& c : cases) ids.push_back(createTask("Broken " + c.name, c.repo));
  agentStep(sh::Print({ev::SystemInit("s"), ev::ResultEvent("## Summary\nDone.", 0, 1, 10)}));

  auto q = start({"QUORLANE_MAX_ATTEMPTS=2"});
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(testutil::Eventually([&] { return !runs(ids[i]).empty(); }, "the task's run"))
        << q->Log();
  }
  // Each failure makes its task wait before the next try; by hand it goes at once.
  waitTicks(*q, 2);
  const nlohmann::json status = api("GET", "/api/status");
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(runs(ids[i]).size(), 1u) << "relaunched at once";
    EXPECT_EQ(forecastFor(status, ids[i])["reason"], "retrying after an error in 1m0s")
        << status.dump();
    api("POST", "/api/tasks/" + std::to_string(ids[i]) + "/run-now");
    waitStatus(*q, ids[i], "failed");
  }
  EXPECT_EQ(agentCalls().size(), 0u) << "no agent starts for a broken repository";

  // Still looping: a task queued now runs.
  const int64_t later = createTask("Afterwards", "");
  waitStatus(*q, later, "pr_created");
  EXPECT_FALSE(q->Exited());
  stop(*q);

  const std::string log = q->Log();
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    auto rs = runs(ids[i]);
    ASSERT_EQ(rs.size(), 2u) << "no run after the cap";
    for (size_t n = 0; n < rs.size(); ++n) {
      EXPECT_EQ(rs[n].Status, "errored");
      EXPECT_EQ(rs[n].Attempt, int64_t(n + 1));
      EXPECT_NE(rs[n].Error, "");
      EXPECT_EQ(rs[n].SessionID, "");
      EXPECT_FALSE(fs::exists(runLog(rs[n].ID))) << "a pre-flight failure has no run log";
    }
    const std::string task = std::to_string(ids[i]);
    EXPECT_NE(log.find("run " + std::to_string(rs[0].ID) + ": pre-flight error for task " + task +
                       " (attempt 1): "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("run " + std::to_string(rs[1].ID) + ": pre-flight error for task " + task +
                       " (attempt 2/2), marking failed: "),
              std::string::npos)
        << log;
  }
  EXPECT_EQ(agentCalls().size(), 1u);
}

// The CLI refuses the first run by the five-hour limit while the reading,
// at 99 % under a threshold of 100, does not show it: nothing launches
// before the refusal's reset, the refused run is no attempt and the runs
// API shows the refusal with its reset; at the reset the queue goes on.
// A store that refuses the writes of runs' ends, as a full disk does: the
// runs stay in flight, nobody takes them for dead ones, and their ends are
// written once it takes writes again. A stop meanwhile gives up after a
// grace, and the next start settles what was left: lost runs, and tasks left
// "running" with no run, which go back to work and answer the routes again.
TEST_F(RunE2ETest, ARunsEndWaitsForAStoreThatRefusesItsWrites) {
  FillableDisk disk(data(), world_.Root() / "logs-outside");
  // A write lock held on the database refuses writes too, but each of them
  // waits it out (5 s) with the daemon's store held, so its reads, ticks and
  // routes crawl past this test's deadlines.
  if (!disk.Mounted()) GTEST_SKIP() << "no file system of our own here (mount needs root)";
  const fs::path gate = fake_.Dir() / "gate";
  auto started = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(fake_.Dir()))
      if (e.path().filename().string().starts_with("started-")) ++n;
    return n;
  };
  agentStep(sh::Print({ev::SystemInit("sess-full")}) + "touch \"$FAKE_DIR/started-$$\"\n" +
            "while [ ! -e \"$FAKE_DIR/gate\" ]; do sleep 0.1; done\n" +
            sh::Print({ev::ResultEvent("## Summary\nDone.\n\nRESULT: acme/widget | b | " +
                                           std::string(kPR) + " | /tmp/w\n",
                                       0.2, 3, 900)}) +
            "exit 0\n");
  const std::vector<std::string> parallel = {"QUORLANE_PARALLEL_N=3"};
  auto expectRunning = [&](DaemonProcess& q, const std::vector<int64_t>& ids) {
    for (int64_t id : ids) {
      EXPECT_EQ(taskStatus(id), "running") << q.Log();
      auto rs = runs(id);
      ASSERT_EQ(rs.size(), 1u);
      EXPECT_EQ(rs[0].Status, "running") << "taken for a dead run: " << rs[0].Error;
    }
    EXPECT_EQ(api("GET", "/api/status")["running_count"], ids.size());
  };
  auto refusals = [](const std::string& log) {
    int n = 0;
    for (size_t at = 0; (at = log.find("the run's end for now", at)) != std::string::npos; ++at)
      ++n;
    return n;
  };

  // Three runs end while the store refuses their writes.
  const std::vector<int64_t> first = {createTask("Full one", ""), createTask("Full two", ""),
                                      createTask("Full three", "")};
  auto q = start(parallel);
  ASSERT_TRUE(testutil::Eventually([&] { return started() == 3; }, "three agents")) << q->Log();
  disk.Fill();
  testutil::WriteFile(gate, "");
  ASSERT_TRUE(testutil::Eventually([&] { return refusals(q->Log()) == 3; }, "three refused ends"))
      << q->Log();
  waitTicks(*q, 3);
  expectRunning(*q, first);
  disk.Empty();
  for (int64_t id : first) waitStatus(*q, id, "pr_created");
  for (int64_t id : first) {
    auto rs = runs(id);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].Status, "succeeded");
    EXPECT_EQ(rs[0].Error, "");
    EXPECT_EQ(task(id).PRs.size(), 1u);
  }
  EXPECT_EQ(q->Log().find("process died"), std::string::npos) << q->Log();
  stop(*q);

  // Two more whose ends are still refused when the daemon stops.
  fs::remove(gate);
  const std::vector<int64_t> second = {createTask("Full at the stop", ""),
                                       createTask("Also full at the stop", "")};
  q = start(parallel);
  ASSERT_TRUE(testutil::Eventually([&] { return started() == 5; }, "two more agents")) << q->Log();
  disk.Fill();
  testutil::WriteFile(gate, "");
  ASSERT_TRUE(testutil::Eventually([&] { return refusals(q->Log()) == 2; }, "two refused ends"))
      << q->Log();
  expectRunning(*q, second);
  stop(*q);
  EXPECT_NE(q->Log().find("the daemon stopped before the store took the run's end"),
            std::string::npos)
      << q->Log();
  disk.Empty();

  // And what an earlier daemon left: tasks "running" whose runs ended.
  auto seedStranded = [&](const std::string& title, const std::string& session) {
    const int64_t id = createTask(title, "");
    auto st = open();
    auto run = st->CreateRun(id, "", "", "", "", 1);
    EXPECT_TRUE(run);
    if (!run) return id;
    EXPECT_TRUE(st->SetRunSessionID(run->ID, session));
    EXPECT_TRUE(st->FinishRun(run->ID, "succeeded", 0, 0, "", "", ""));
    EXPECT_TRUE(st->SetTaskStatus(id, "running"));
    return id;
  };
  const int64_t withSession = seedStranded("Stranded with a session", "sess-old");
  const int64_t withoutSession = seedStranded("Stranded without one", "");

  // The session is spent, so nothing launches and what the start settled stays.
  usage_.SetBody(testutil::UsageBody(100, 5));
  q = start(parallel);
  waitStatus(*q, second[0], "resumable");
  waitStatus(*q, second[1], "resumable");
  waitStatus(*q, withSession, "resumable");
  waitStatus(*q, withoutSession, "queued");
  for (int64_t id : second) EXPECT_EQ(runs(id).at(0).Error, "process died");
  EXPECT_EQ(api("GET", "/api/status")["running_count"], 0);
  for (int64_t id : {second[0], withSession, withoutSession}) {
    api("POST", "/api/tasks/" + std::to_string(id) + "/pause");
    EXPECT_EQ(taskStatus(id), "paused");
  }
  stop(*q);
}

TEST_F(RunE2ETest, ARefusalOfTheWholeAccountHoldsTheQueueUntilItsReset) {
  usage_.SetBody(testutil::UsageBody(99, 40));
  const int64_t a = createTask("Refused first", "");
  const int64_t b = createTask("Waits its turn", "");
  const int64_t resetsAt = unixIn(std::chrono::hours(3));
  const std::string refused = fake_.Dir().string() + "/refused";
  agentStep("if [ -e '" + refused + "' ]; then\n" + cliSuccess("sess-a") + "fi\ntouch '" + refused +
            "'\n" +
            sh::Print({std::string(ev::kCliNoStdinWarning), ev::CliInit("sess-a"),
                       ev::CliRateLimitAllowed("sess-a", resetsAt)}) +
            sh::Print(ev::CliLimitRefusal("sess-a", "five_hour", resetsAt,
                                          "You've hit your limit \u00b7 resets 11am (UTC)")) +
            "exit 1\n");

  auto q = start({"QUORLANE_PARALLEL_N=1"});
  waitStatus(*q, a, "resumable");
  waitTicks(*q, 3);
  EXPECT_EQ(agentCalls().size(), 1u) << q->Log();
  auto rs = runs(a);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Status, "rate_limited");
  EXPECT_THAT(rs[0].Error, ::testing::StartsWith("claude rate limited: five_hour usage limit "
                                                 "reached (resets at "));
  const std::string resetStamp =
      base::FormatStamp(base::SysSeconds{std::chrono::seconds{resetsAt}});
  EXPECT_EQ(rs[0].RateLimitResetAt, resetStamp);
  EXPECT_EQ(rs[0].Attempt, 1);
  EXPECT_TRUE(runs(b).empty());

  const nlohmann::json status = api("GET", "/api/status");
  EXPECT_EQ(status["blocked_reason_code"], "agent_limit") << status.dump();
  EXPECT_THAT(status.value("blocked_reason", ""),
              ::testing::StartsWith("agent refused: five_hour limit reached \u2014 resets in "));
  EXPECT_EQ(forecastFor(status, a)["reason_code"], "limit_hold") << status.dump();
  EXPECT_EQ(forecastFor(status, b)["reason_code"], "agent_limit") << status.dump();
  const nlohmann::json events = api("GET", "/api/runs/" + std::to_string(rs[0].ID) + "/events");
  const nlohmann::json refusal = {
      {"type", "rate_limit"},
      {"message", "five_hour usage limit reached (resets " + resetStamp + ")"}};
  EXPECT_NE(std::find(events.begin(), events.end(), refusal), events.end()) << events.dump();

  // The reset comes: the refused task resumes in its session as the same
  // attempt, then the next one runs.
  ASSERT_TRUE(open()->SetRunRateLimitResetAt(rs[0].ID, "2000-01-01T00:00:00Z"));
  auto raw = storetest::RawOpen(db());
  storetest::Exec(raw, "UPDATE runs SET ended_at = ? WHERE id = ?", "2000-01-01T00:00:00Z",
                  rs[0].ID);
  waitStatus(*q, a, "pr_created");
  waitStatus(*q, b, "pr_created");
  stop(*q);
  rs = runs(a);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1].Attempt, 1) << "the refusal was no attempt";
  EXPECT_EQ(flagValue(agentCalls()[1].args, "--resume"), "sess-a");
}

// A model's own weekly limit holds only the tasks that run on that model.
TEST_F(RunE2ETest, ARefusalOfOneModelHoldsOnlyTheTasksOnIt) {
  const int64_t a = createTask("Refused on opus", "");
  const int64_t sonnet = createTaskOn("On sonnet", "claude-sonnet-4-5");
  const int64_t c = createTask("Also on opus", "");
  const int64_t resetsAt = unixIn(std::chrono::hours(30));
  const std::string refused = fake_.Dir().string() + "/refused";
  // The agent reports the model it ran on.
  agentStep("case \" $* \" in *' claude-sonnet-4-5 '*)\n" +
            cliSuccess("sess-s", "claude-sonnet-4-5") + ";; esac\nif [ -e '" + refused +
            "' ]; then\n" + cliSuccess("sess-x") + "fi\ntouch '" + refused + "'\n" +
            sh::Print({ev::CliInit("sess-a")}) +
            sh::Print(ev::CliLimitRefusal(
                "sess-a", "seven_day_opus", resetsAt,
                "You've hit your Opus limit \u00b7 resets Dec 20, 11am (UTC)")) +
            "exit 1\n");

  auto q = start({"QUORLANE_PARALLEL_N=1"});
  waitStatus(*q, sonnet, "pr_created");
  waitTicks(*q, 3);
  stop(*q);
  EXPECT_EQ(agentCalls().size(), 2u);
  EXPECT_EQ(taskStatus(a), "resumable");
  EXPECT_EQ(taskStatus(c), "queued");
  EXPECT_TRUE(runs(c).empty()) << "a task on the refused model waits for the reset";
  ASSERT_EQ(runs(a).size(), 1u);
  EXPECT_EQ(runs(a)[0].RateLimitType, "seven_day_opus");
}

// A refusal at or past the reset it reports (a clock ahead of the
// service's, a limit lifted late) holds every launch for a floor that grows
// with each refusal in a row, never a relaunch a tick; it costs no attempt.
TEST_F(RunE2ETest, ARefusalPastItsResetHoldsForAGrowingFloor) {
  const int64_t a = createTask("Refused past its reset", "");
  const int64_t b = createTask("Waits its turn", "");
  agentStep(sh::Print({std::string(ev::kCliNoStdinWarning), ev::CliInit("sess-a")}) +
            sh::Print(ev::CliLimitRefusal("sess-a", "five_hour", unixIn(-10s),
                                          "You've hit your limit \u00b7 resets 3pm (UTC)")) +
            "exit 1\n");
  const std::string held =
      "five_hour limit reached \u2014 still refused after its reset, next try in ";

  auto q = start({"QUORLANE_PARALLEL_N=1"});
  for (const size_t n : {1u, 2u}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(testutil::Eventually(
        [&] { return runs(a).size() == n && !runs(a).back().EndedAt.empty(); }, "the refusal"))
        << q->Log();
    waitTicks(*q, 3);
    EXPECT_EQ(agentCalls().size(), n) << "relaunched before the floor; log:\n" << q->Log();
    auto rs = runs(a);
    ASSERT_EQ(rs.size(), n);
    EXPECT_EQ(rs.back().Status, "rate_limited");
    EXPECT_EQ(rs.back().Attempt, 1) << "a refusal is no attempt";
    const nlohmann::json status = api("GET", "/api/status");
    EXPECT_EQ(status["blocked_reason_code"], "agent_limit") << status.dump();
    // The time left rounds to the minute: its exact value is the
    // scheduler's test, on a clock of its own.
    EXPECT_THAT(status.value("blocked_reason", ""), ::testing::StartsWith("agent refused: " + held))
        << status.dump();
    EXPECT_EQ(forecastFor(status, a)["reason_code"], "limit_hold") << status.dump();
    EXPECT_THAT(forecastFor(status, a).value("reason", ""), ::testing::StartsWith(held))
        << status.dump();
    EXPECT_EQ(forecastFor(status, b)["reason_code"], "agent_limit") << status.dump();
    EXPECT_TRUE(runs(b).empty());
    // The floor passes: the refusal ended long enough ago.
    auto raw = storetest::RawOpen(db());
    storetest::Exec(raw, "UPDATE runs SET ended_at = ? WHERE id = ?",
                    base::FormatStamp(std::chrono::system_clock::now() - std::chrono::hours(1)),
                    rs.back().ID);
  }
  EXPECT_TRUE(testutil::Eventually(
      [&] { return runs(a).size() == 3 && runs(a).back().Status == "rate_limited"; },
      "the third try"))
      << q->Log();
  stop(*q);
  const std::string log = q->Log();
  size_t refusals = 0;
  for (size_t at = log.find(": rate limited: "); at != std::string::npos;
       at = log.find(": rate limited: ", at + 1))
    ++refusals;
  EXPECT_EQ(refusals, runs(a).size()) << "one line a refusal:\n" << log;
}

// A refusal of one model is lifted for the refused task too once a run on
// that model got through; the refused task resumes in its session.
TEST_F(RunE2ETest, ASuccessOnTheRefusedModelLiftsTheRefusedTasksHoldToo) {
  const int64_t a = createTask("Refused on opus", "");
  const int64_t c = createTask("Also on opus", "");
  const std::string refused = fake_.Dir().string() + "/refused";
  agentStep("if [ -e '" + refused + "' ]; then\n" + cliSuccess("sess-x") + "fi\ntouch '" + refused +
            "'\n" + sh::Print({ev::CliInit("sess-a")}) +
            sh::Print(ev::CliLimitRefusal(
                "sess-a", "seven_day_opus", unixIn(std::chrono::hours(30)),
                "You've hit your Opus limit \u00b7 resets Dec 20, 11am (UTC)")) +
            "exit 1\n");

  auto q = start({"QUORLANE_PARALLEL_N=1"});
  waitStatus(*q, a, "resumable");
  waitTicks(*q, 2);
  EXPECT_TRUE(runs(c).empty()) << "held by the refused model";
  runByHandLiftsTheHold(*q, c, a, 3, "sess-a");
}

// Two runs at once: a sibling already running when the other run is
// refused by the account's limit succeeds after the refusal, which shows
// nothing about the limit: neither the refused task nor the queue goes. A
// run by hand launched after the refusal that succeeds does lift it.
TEST_F(RunE2ETest, OnlyASuccessLaunchedAfterARefusalLiftsItsHold) {
  const int64_t a = createTaskOn("Refused", "model-a");
  const std::string dir = fake_.Dir().string();
  const int64_t resetsAt = unixIn(std::chrono::hours(3));
  // The refusal comes a second after the sibling began, as the CLI's come
  // mid-run; the sibling ends once the test has seen the refusal.
  agentStep("case \" $* \" in\n*' model-a '*)\n  if [ -e '" + dir + "/a-refused' ]; then\n" +
            cliSuccess("sess-a") + "  fi\n  touch '" + dir + "/a-refused'\n" +
            sh::Print({ev::CliInit("sess-a")}) + "  while [ ! -e '" + dir +
            "/b-began' ]; do sleep 0.1; done\n  sleep 1\n" +
            sh::Print(ev::CliLimitRefusal("sess-a", "five_hour", resetsAt,
                                          "You've hit your limit \u00b7 resets 11am (UTC)")) +
            "  exit 1 ;;\n*' model-b '*)\n" + sh::Print({ev::CliInit("sess-b", "model-b")}) +
            "  touch '" + dir + "/b-began'\n  while [ ! -e '" + dir +
            "/b-may-end' ]; do sleep 0.1; done\n" + cliSuccess("sess-b", "model-b") + ";;\nesac\n" +
            cliSuccess("sess-c", "model-c"));

  auto q = start({"QUORLANE_PARALLEL_N=2"});
  // The sibling is launched once the refused run has begun, the queued task
  // behind it finds no worker.
  EXPECT_TRUE(testutil::Eventually(
      [&] { return !runs(a).empty() && runs(a)[0].SessionID == "sess-a"; }, "the session"))
      << q->Log();
  const int64_t b = createTaskOn("Sibling", "model-b");
  EXPECT_TRUE(testutil::Eventually([&] { return fs::exists(dir + "/b-began"); }, "the sibling"))
      << q->Log();
  const int64_t c = createTaskOn("Queued", "model-c");
  waitStatus(*q, a, "resumable");
  ASSERT_EQ(runs(a).size(), 1u);
  EXPECT_EQ(runs(a)[0].Status, "rate_limited");
  WriteFile(dir + "/b-may-end", "");
  waitStatus(*q, b, "pr_created");
  ASSERT_EQ(runs(b).size(), 1u);
  EXPECT_LT(runs(a)[0].ID, runs(b)[0].ID);
  EXPECT_LT(runs(b)[0].StartedAt, runs(a)[0].EndedAt) << "the sibling began before the refusal";
  waitTicks(*q, 3);
  EXPECT_EQ(agentCalls().size(), 2u) << "launched into a refused account; log:\n" << q->Log();
  EXPECT_TRUE(runs(c).empty());
  const nlohmann::json status = api("GET", "/api/status");
  EXPECT_EQ(status["blocked_reason_code"], "agent_limit") << status.dump();
  EXPECT_EQ(forecastFor(status, a)["reason_code"], "limit_hold") << status.dump();
  EXPECT_EQ(forecastFor(status, c)["reason_code"], "agent_limit") << status.dump();

  runByHandLiftsTheHold(*q, c, a, 4, "sess-a");
}

// Each form of a refusal's reset through the real daemon: a resetsAt in
// milliseconds is no reset (nothing absurd is stored or shown, the floor
// holds); the older result form's Unix reset is its reset.
TEST_F(RunE2ETest, ARefusalsResetIsTakenOnlyWhenItIsARealTime) {
  const int64_t a = createTask("Refused twice", "");
  const std::string dir = fake_.Dir().string();
  const int64_t olderReset = unixIn(std::chrono::hours(2));
  const std::string older = "Claude AI usage limit reached|" + std::to_string(olderReset);
  agentStep("if [ -e '" + dir + "/second' ]; then\n" + cliSuccess("sess-a") + "fi\nif [ -e '" +
            dir + "/first' ]; then\n  touch '" + dir + "/second'\n" +
            sh::Print({ev::CliInit("sess-a"), ev::CliErrorResult("sess-a", older)}) +
            "  exit 1\nfi\ntouch '" + dir + "/first'\n" + sh::Print({ev::CliInit("sess-a")}) +
            sh::Print(ev::CliLimitRefusal("sess-a", "five_hour", unixIn(3h) * 1000,
                                          "You've hit your limit")) +
            "exit 1\n");

  auto q = start();
  EXPECT_TRUE(testutil::Eventually(
      [&] { return runs(a).size() == 1 && !runs(a)[0].EndedAt.empty(); }, "the first refusal"))
      << q->Log();
  auto rs = runs(a);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Status, "rate_limited");
  EXPECT_EQ(rs[0].RateLimitResetAt, "");
  EXPECT_EQ(rs[0].Error, "claude rate limited: five_hour usage limit reached");
  waitTicks(*q, 2);
  nlohmann::json status = api("GET", "/api/status");
  EXPECT_THAT(status.value("blocked_reason", ""),
              ::testing::StartsWith("agent refused: five_hour limit reached \u2014 still refused "
                                    "after its reset, next try in "))
      << status.dump();
  const nlohmann::json events = api("GET", "/api/runs/" + std::to_string(rs[0].ID) + "/events");
  const nlohmann::json refusal = {{"type", "rate_limit"},
                                  {"message", "five_hour usage limit reached"}};
  EXPECT_NE(std::find(events.begin(), events.end(), refusal), events.end()) << events.dump();

  // Past the floor the older form refuses it with a reset of its own.
  auto raw = storetest::RawOpen(db());
  storetest::Exec(raw, "UPDATE runs SET ended_at = ? WHERE id = ?",
                  base::FormatStamp(std::chrono::system_clock::now() - std::chrono::hours(1)),
                  rs[0].ID);
  EXPECT_TRUE(testutil::Eventually(
      [&] { return runs(a).size() == 2 && !runs(a)[1].EndedAt.empty(); }, "the second refusal"))
      << q->Log();
  rs = runs(a);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1].Status, "rate_limited");
  EXPECT_EQ(rs[1].RateLimitResetAt,
            base::FormatStamp(base::SysSeconds{std::chrono::seconds{olderReset}}));
  EXPECT_THAT(rs[1].Error, ::testing::StartsWith("claude rate limited: " + older + " (resets at "));
  waitTicks(*q, 2);
  status = api("GET", "/api/status");
  EXPECT_THAT(status.value("blocked_reason", ""),
              ::testing::StartsWith("agent refused: usage limit reached \u2014 resets in "))
      << status.dump();
  EXPECT_EQ(agentCalls().size(), 2u);
  stop(*q);
}

// The wait after an error lives in the store: a restart (the shell's
// watchdog restarts a daemon that died) does not relaunch the task at once.
TEST_F(RunE2ETest, TheWaitAfterAnErrorOutlivesARestart) {
  const int64_t a = createTask("Overloaded", "");
  agentStep(sh::Print({ev::CliInit("sess-o"),
                       ev::CliErrorResult("sess-o", "API Error: 529 overloaded_error")}) +
            "exit 0\n");

  auto first = start();
  waitStatus(*first, a, "resumable");
  stop(*first);
  auto q = start();
  waitTicks(*q, 3);
  EXPECT_EQ(agentCalls().size(), 1u) << "relaunched after the restart; log:\n" << q->Log();
  const nlohmann::json status = api("GET", "/api/status");
  EXPECT_EQ(forecastFor(status, a)["reason_code"], "retry_backoff") << status.dump();
  EXPECT_THAT(forecastFor(status, a).value("reason", ""),
              ::testing::StartsWith("retrying after an error in "));
  stop(*q);
}

// A CLI that fails before its first line never named a session: the task
// goes back to the queue, each such run one attempt more, until the cap;
// a next launch is said only when one will come.
TEST_F(RunE2ETest, ACrashBeforeTheSessionRequeuesTheTaskUntilTheCap) {
  const int64_t a = createTask("Crashing CLI", "");
  agentStep("echo 'Error: Cannot find module ./cli.js' >&2\nexit 1\n");

  auto q = start({"QUORLANE_MAX_ATTEMPTS=2"});
  EXPECT_TRUE(testutil::Eventually(
      [&] { return runs(a).size() == 1 && !runs(a)[0].EndedAt.empty(); }, "the first run"))
      << q->Log();
  waitTicks(*q, 3);
  EXPECT_EQ(taskStatus(a), "queued") << q->Log();
  EXPECT_EQ(agentCalls().size(), 1u);
  EXPECT_EQ(runs(a)[0].Status, "errored");
  EXPECT_EQ(forecastFor(api("GET", "/api/status"), a)["reason_code"], "retry_backoff");
  const std::string next = "task " + std::to_string(a) + ": next launch in ";
  EXPECT_NE(q->Log().find(next + "1m0s (1 failed run(s) in a row)"), std::string::npos) << q->Log();

  auto raw = storetest::RawOpen(db());
  storetest::Exec(raw, "UPDATE runs SET ended_at = ? WHERE id = ?",
                  base::FormatStamp(std::chrono::system_clock::now() - std::chrono::hours(1)),
                  runs(a)[0].ID);
  waitStatus(*q, a, "failed");
  stop(*q);
  auto rs = runs(a);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1].Attempt, 2);
  const std::string log = q->Log();
  EXPECT_EQ(log.find(next), log.rfind(next)) << "no next launch after the last:\n" << log;
}

// A task the daemon suspended itself when the session was spent resumes,
// first among the candidates, as soon as the reading allows; it is no
// refusal to hold until the predicted reset.
TEST_F(RunE2ETest, ASuspendedTaskResumesFirstOnceTheReadingAllows) {
  const int64_t a = createTask("Suspended", "");
  const int64_t b = createTask("Queued behind it", "");
  const std::string began = fake_.Dir().string() + "/began";
  agentStep("if [ -e '" + began + "' ]; then\n" + cliSuccess("sess-s") + "fi\ntouch '" + began +
            "'\n" + sh::Print({ev::CliInit("sess-s")}) + "exec sleep 60\n");

  auto q = start({"QUORLANE_PARALLEL_N=1"});
  EXPECT_TRUE(testutil::Eventually(
      [&] { return !runs(a).empty() && runs(a)[0].SessionID == "sess-s"; }, "the session"))
      << q->Log();
  usage_.SetBody(testutil::UsageBody(100, 5));
  waitStatus(*q, a, "resumable");
  EXPECT_EQ(runs(a)[0].Status, "rate_limited");
  usage_.SetBody(testutil::UsageBody(10, 5));
  waitStatus(*q, a, "pr_created");
  waitStatus(*q, b, "pr_created");
  stop(*q);
  const auto calls = agentCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(flagValue(calls[1].args, "--resume"), "sess-s") << "the suspended task went first";
  const std::string log = q->Log();
  const std::string suspending = "suspending task " + std::to_string(a) + ": ";
  ASSERT_NE(log.find(suspending), std::string::npos) << log;
  EXPECT_EQ(log.find(suspending), log.rfind(suspending)) << "said once:\n" << log;
}

// Two runs at once, both suspended when the reading reaches the threshold:
// a reading that then hovers just below it launches neither again, and the
// status says why; once the reading has clearly fallen both resume.
TEST_F(RunE2ETest, AReadingHoveringAtTheThresholdRelaunchesNothing) {
  usage_.SetBody(testutil::UsageBody(94, 5));
  const int64_t a = createTask("First", "");
  const int64_t b = createTask("Second", "");
  const std::string mayEnd = fake_.Dir().string() + "/may-end";
  agentStep("if [ -e '" + mayEnd + "' ]; then\n" + cliSuccess("sess-h") + "fi\n" +
            sh::Print({ev::CliInit("sess-h")}) + "exec sleep 60\n");

  auto q = start({"QUORLANE_PARALLEL_N=2", "QUORLANE_UTIL_THRESHOLD=95"});
  for (int64_t t : {a, b}) {
    EXPECT_TRUE(testutil::Eventually(
        [&] { return !runs(t).empty() && runs(t)[0].SessionID == "sess-h"; }, "the session"))
        << q->Log();
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    usage_.SetBody(testutil::UsageBody(95, 5));
    waitStatus(*q, a, "resumable");
    waitStatus(*q, b, "resumable");
    usage_.SetBody(testutil::UsageBody(94, 5));
    waitTicks(*q, 3);
    EXPECT_EQ(agentCalls().size(), 2u) << "relaunched just below the threshold; log:\n" << q->Log();
    const nlohmann::json status = api("GET", "/api/status");
    for (int64_t t : {a, b}) {
      EXPECT_EQ(forecastFor(status, t)["reason_code"], "relaunch_hold") << status.dump();
      EXPECT_THAT(forecastFor(status, t).value("reason", ""),
                  ::testing::StartsWith("suspended at the session threshold \u2014 resumes below "
                                        "90% or with the new session in "));
    }
    EXPECT_EQ(status["blocked_reason_code"], "relaunch_hold") << status.dump();
  }
  WriteFile(mayEnd, "");
  usage_.SetBody(testutil::UsageBody(80, 5));
  waitStatus(*q, a, "pr_created");
  waitStatus(*q, b, "pr_created");
  stop(*q);
  EXPECT_EQ(agentCalls().size(), 4u);
  const std::string log = q->Log();
  for (int64_t t : {a, b}) {
    const std::string suspending = "suspending task " + std::to_string(t) + ": ";
    ASSERT_NE(log.find(suspending), std::string::npos) << log;
    EXPECT_EQ(log.find(suspending), log.rfind(suspending)) << "suspended once:\n" << log;
  }
}

// The daemon's own stops cost no attempt: under a cap of 2 a long task goes
// on through two restarts, its runs numbered 1, 2 and 3, and then ends.
TEST_F(RunE2ETest, RestartsCostALongTaskNoAttempt) {
  const int64_t a = createTask("Long", "");
  const std::string mayEnd = fake_.Dir().string() + "/may-end";
  agentStep(sh::Print({ev::CliInit("sess-l")}) + "while [ ! -e '" + mayEnd +
            "' ]; do sleep 0.2; done\n" + cliSuccess("sess-l"));
  std::unique_ptr<DaemonProcess> q;
  for (size_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    if (q) stop(*q);
    q = start({"QUORLANE_MAX_ATTEMPTS=2"});
    EXPECT_TRUE(testutil::Eventually(
        [&] { return runs(a).size() == n && runs(a).back().SessionID == "sess-l"; },
        "the run in its session"))
        << "task " << taskStatus(a) << "; log:\n"
        << q->Log();
  }
  EXPECT_EQ(taskStatus(a), "running");
  const nlohmann::json status = api("GET", "/api/status");
  ASSERT_TRUE(status["running_runs"].is_array()) << status.dump();
  EXPECT_EQ(status["running_runs"][0]["attempt"], 3) << status.dump();
  WriteFile(mayEnd, "");
  waitStatus(*q, a, "pr_created");
  stop(*q);
  std::vector<int64_t> attempts;
  for (const auto& r : runs(a)) attempts.push_back(r.Attempt);
  EXPECT_THAT(attempts, ::testing::ElementsAre(1, 2, 3));
  EXPECT_EQ(q->Log().find("gave up"), std::string::npos) << q->Log();
}

// An error the CLI reports in its result is a failed run with the CLI's
// words, whatever the exit status, and its task waits before the next try;
// a run by hand goes at once.
TEST_F(RunE2ETest, AnErrorResultFailsTheRunAndTheTaskWaitsBeforeItsRetry) {
  const int64_t a = createTask("Overloaded", "");
  agentStep(sh::Print({std::string(ev::kCliNoStdinWarning), ev::CliInit("sess-o"),
                       ev::CliErrorResult("sess-o", "API Error: 529 overloaded_error")}) +
            "exit 0\n");

  auto q = start();
  expectErroredAndWaiting(*q, a, "API Error: 529 overloaded_error");

  api("POST", "/api/tasks/" + std::to_string(a) + "/run-now");
  EXPECT_TRUE(testutil::Eventually([&] { return runs(a).size() == 2; }, "the second run"))
      << q->Log();
  stop(*q);
}

// A CLI that is not logged in stops every launch, said once in the log and
// in the status, until the account's credentials change.
TEST_F(RunE2ETest, ACliThatIsNotLoggedInHoldsEveryLaunchUntilTheLogin) {
  const int64_t a = createTask("First", "");
  const int64_t b = createTask("Second", "");
  const std::string loggedIn = fake_.Dir().string() + "/logged-in";
  agentStep("if [ -e '" + loggedIn + "' ]; then\n" + cliSuccess("sess-l") + "fi\n" +
            sh::Print({ev::CliInit("sess-l"),
                       ev::CliErrorResult("sess-l", "Invalid API key \u00b7 Please run /login")}) +
            "exit 1\n");

  auto q = start({"QUORLANE_PARALLEL_N=1"});
  waitStatus(*q, a, "resumable");
  waitTicks(*q, 3);
  EXPECT_EQ(agentCalls().size(), 1u) << q->Log();
  nlohmann::json status = api("GET", "/api/status");
  EXPECT_EQ(status["blocked_reason_code"], "account_unusable") << status.dump();
  EXPECT_EQ(status["blocked_reason"],
            "agent CLI not logged in: Invalid API key \u00b7 Please run /login");
  const std::string held = "launches held until the agent account's credentials change";
  const std::string log = q->Log();
  EXPECT_NE(log.find(held), std::string::npos) << log;
  EXPECT_EQ(log.find(held), log.rfind(held)) << "said once";

  // The user logs in: the CLI's credentials file is written.
  WriteFile(fs::path(world_.Home()) / ".claude" / ".credentials.json",
            R"({"claudeAiOauth":{"accessToken":"sk-new","expiresAt":0}})");
  WriteFile(loggedIn, "");
  waitStatus(*q, a, "pr_created");
  waitStatus(*q, b, "pr_created");
  stop(*q);
  EXPECT_NE(q->Log().find("agent account credentials changed; launches resume"), std::string::npos);
}

// A pinned account whose token cannot be had (no credentials; an expired
// token whose refresh the token endpoint refuses) errors one run, not one a
// tick, and asks the endpoint once, until new credentials come.
TEST_F(RunE2ETest, AnAccountWithoutAUsableTokenErrorsOneRunUntilNewCredentials) {
  struct Case {
    std::string name;
    std::string credentials;  // "" for none
    std::string wantError;
  };
  const Case cases[] = {
      {"no credentials", "", "resolve token bundle: "},
      {"refresh refused",
       R"({"claudeAiOauth":{"accessToken":"sk-old","refreshToken":"r-old","expiresAt":1000}})",
       "ensure fresh token: oauth refresh: refresh returned 400: invalid_grant"},
  };
  std::atomic<int> tokenRequests{0};
  testutil::LoopbackServer tokens;
  tokens.Server().Post("/v1/oauth/token", [&](const httplib::Request&, httplib::Response& res) {
    ++tokenRequests;
    res.status = 400;
    res.set_content(R"({"error":"invalid_grant"})", "application/json");
  });
  ASSERT_TRUE(tokens.Start());
  agentStep(cliSuccess("sess-t"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path account = world_.Root() / ("account-" + std::to_string(&c - cases));
    fs::create_directories(account);
    if (!c.credentials.empty()) WriteFile(account / ".credentials.json", c.credentials);
    tokenRequests = 0;
    const int64_t id = createTask("Pinned " + c.name, "");
    const size_t callsBefore = agentCalls().size();

    auto q = start({"QUORLANE_CLAUDE_CONFIG_DIR=" + account.string(),
                    "QUORLANE_OAUTH_TOKEN_URL=" + tokens.URL("/v1/oauth/token")});
    EXPECT_TRUE(testutil::Eventually(
        [&] { return runs(id).size() == 1 && !runs(id)[0].EndedAt.empty(); }, "the run to end"))
        << q->Log();
    waitTicks(*q, 4);
    auto rs = runs(id);
    ASSERT_EQ(rs.size(), 1u) << "one run row, not one a tick; log:\n" << q->Log();
    EXPECT_EQ(rs[0].Status, "errored");
    EXPECT_THAT(rs[0].Error, ::testing::StartsWith(c.wantError));
    EXPECT_EQ(taskStatus(id), "queued");
    EXPECT_EQ(agentCalls().size(), callsBefore);
    EXPECT_EQ(tokenRequests.load(), c.credentials.empty() ? 0 : 1);
    EXPECT_EQ(api("GET", "/api/status")["blocked_reason_code"], "account_unusable");
    const std::string failed = "token resolution failed";
    const std::string log = q->Log();
    EXPECT_EQ(log.find(failed), log.rfind(failed)) << log;

    WriteFile(account / ".credentials.json",
              R"({"claudeAiOauth":{"accessToken":"sk-fresh","refreshToken":"r-new","expiresAt":)" +
                  std::to_string(unixIn(std::chrono::hours(8)) * 1000) + "}}");
    waitStatus(*q, id, "pr_created");
    stop(*q);
  }
}

// A token endpoint that echoes the request (as a proxy or a captive portal
// in front of it can) puts the tokens in no text the daemon stores, shows,
// streams or logs, and in nothing `quorlane status` prints.
TEST_F(RunE2ETest, AnEchoedRefreshTokenIsInNoTextTheDaemonKeepsOrShows) {
  const std::string refreshToken = "r-echoed-0123456789abcdef";
  const std::string accessToken = "sk-expired-0123456789abcdef";
  std::mutex mu;
  std::condition_variable cv;
  bool streaming = false;
  std::atomic<int> tokenRequests{0};
  testutil::LoopbackServer tokens;
  tokens.Server().Post("/v1/oauth/token", [&](const httplib::Request& req, httplib::Response& res) {
    ++tokenRequests;
    {
      // The refusal comes once the test reads the event stream.
      std::unique_lock lk(mu);
      cv.wait_for(lk, 20s, [&] { return streaming; });
    }
    res.status = 400;
    res.set_content(nlohmann::json{{"error", "invalid_grant"},
                                   {"error_description", "not valid: " + req.body},
                                   {"request", req.body}}
                        .dump(),
                    "application/json");
  });
  ASSERT_TRUE(tokens.Start());
  const fs::path account = world_.Root() / "account";
  fs::create_directories(account);
  WriteFile(
      account / ".credentials.json",
      nlohmann::json{
          {"claudeAiOauth",
           {{"accessToken", accessToken}, {"refreshToken", refreshToken}, {"expiresAt", 1000}}}}
          .dump());
  const std::vector<std::string> pinned = {
      "QUORLANE_CLAUDE_CONFIG_DIR=" + account.string(),
      "QUORLANE_OAUTH_TOKEN_URL=" + tokens.URL("/v1/oauth/token")};
  const int64_t id = createTask("Pinned, refresh echoed", "");
  auto q = start(pinned);
  testutil::EventStream events(world_.Port());
  ASSERT_TRUE(events.Head());
  {
    std::lock_guard lk(mu);
    streaming = true;
  }
  cv.notify_all();

  // What the stream carried until both the run's error and the held status
  // came by.
  const std::string refused = "refresh returned 400: invalid_grant (not valid: ";
  std::string streamed;
  bool sawRun = false, sawStatus = false;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!(sawRun && sawStatus) && std::chrono::steady_clock::now() < deadline) {
    auto e = events.Next(5s);
    if (!e) continue;
    streamed += e->block + "\n\n";
    sawRun |= e->name == "run" && e->data.find(refused) != std::string::npos;
    sawStatus |= e->name == "status" && e->data.find("account_unusable") != std::string::npos &&
                 e->data.find(refused) != std::string::npos;
  }
  EXPECT_TRUE(sawRun && sawStatus) << streamed << "\nlog:\n" << q->Log();
  ASSERT_GE(tokenRequests.load(), 1);

  const nlohmann::json status = api("GET", "/api/status");
  EXPECT_NE(status["blocked_reason"].get<std::string>().find(refused), std::string::npos)
      << status.dump();
  const nlohmann::json runList = api("GET", "/api/runs");
  ASSERT_EQ(runs(id).size(), 1u);
  EXPECT_NE(runs(id)[0].Error.find(refused), std::string::npos) << runs(id)[0].Error;

  auto shown = std::make_unique<DaemonProcess>(QUORLANE_BINARY, std::vector<std::string>{"status"},
                                               env(pinned), world_.Root());
  EXPECT_EQ(shown->Wait(), 0) << shown->Stderr();
  EXPECT_NE(shown->Stdout().find(refused), std::string::npos) << shown->Stdout();
  stop(*q);

  std::string stored;
  for (const auto& f : fs::recursive_directory_iterator(data()))
    if (f.is_regular_file()) stored += ReadFile(f.path());
  const std::pair<std::string, std::string> texts[] = {
      {"/api/status", status.dump()},
      {"/api/runs", runList.dump()},
      {"the event stream", streamed},
      {"the data folder (database, logs)", stored},
      {"the daemon's output", q->Stdout() + q->Stderr()},
      {"quorlane status", shown->Stdout() + shown->Stderr()},
  };
  for (const auto& [where, text] : texts) {
    for (const std::string& secret : {refreshToken, accessToken})
      EXPECT_EQ(text.find(secret), std::string::npos) << where << " holds " << secret;
  }
  EXPECT_NE(stored.find("[redacted]"), std::string::npos) << "the echo is told as redacted";
}

// A run by hand while the session is spent is suspended before the agent
// had a session: the task goes back to the queue, never to "failed".
TEST_F(RunE2ETest, ARunByHandSuspendedBeforeItsSessionGoesBackToTheQueue) {
  usage_.SetBody(testutil::UsageBody(100, 40));
  const int64_t a = createTask("By hand", "");
  agentStep("exec sleep 60\n");

  auto q = start();
  api("POST", "/api/tasks/" + std::to_string(a) + "/run-now");
  EXPECT_TRUE(
      testutil::Eventually([&] { return !runs(a).empty() && runs(a)[0].Status == "rate_limited"; },
                           "the rate-limited run"))
      << q->Log();
  waitStatus(*q, a, "queued");
  stop(*q);
  auto rs = runs(a);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_THAT(rs[0].Error, ::testing::StartsWith("suspended until the next session"));
  EXPECT_EQ(rs[0].SessionID, "");
}

// What an agent can leave in its workspace that no branch holds, and where
// that work is once the run has ended and the task is gone: on origin, or
// still in its folder with a warning that says why.
TEST_F(RunE2ETest, WorkIsNeverDeletedUnseen) {
  const std::string repo = git_.Clone("widget");
  const std::string mainBefore = git_.Git(git_.Origin(), {"rev-parse", "main"});
  struct Case {
    std::string name;
    bool agentMode = false;
    std::string step;  // run in the workspace
    int64_t id = 0;
  };
  std::vector<Case> cases = {
      {"commits on a detached HEAD", false,
       "git checkout -q --detach && echo detached > agent.txt && git add agent.txt &&\n"
       "git commit -qm 'agent work'\n"},
      {"the worktree replaced by a clone", false,
       "url=$(git remote get-url origin) && cd .. && rm -rf \"$OLDPWD\" &&\n"
       "git clone -q \"$url\" \"$OLDPWD\" && cd \"$OLDPWD\" && echo local > local.txt &&\n"
       "git add local.txt && git commit -qm 'local only'\n"},
      {"a nested clone with changes", false,
       "git clone -q \"$(git remote get-url origin)\" dep && echo wip > dep/wip.txt\n"},
      {"only the task's images", false, "cp attachments/shot.png \"$FAKE_DIR/seen.png\"\n"},
      {"a clean detached worktree in an agent folder", true,
       "git -C '" + repo +
           "' worktree add -q --detach \"$PWD/widget\" origin/main &&\n"
           "cd widget && echo agent > agent.txt && git add agent.txt && git commit -qm 'agent'\n"},
  };
  std::string dispatch = "case \"$(basename \"$PWD\")\" in\n";
  for (Case& c : cases) {
    c.id = createTask(c.name, c.agentMode ? "" : repo);
    dispatch += "task-" + std::to_string(c.id) + ") " + c.step + ";;\n";
  }
  dispatch += "esac\n";
  {
    auto st = open();
    const int64_t images = cases[3].id;
    auto a = st->AddAttachment(images, "shot.png", "image/png", 3);
    ASSERT_TRUE(a) << a.error().message;
    WriteFile(fs::path(data()) / "attachments" / ("task-" + std::to_string(images)) /
                  (std::to_string(a->ID) + "-shot.png"),
              "png");
  }
  agentStep(
      dispatch +
      sh::Print({ev::SystemInit("sess"), ev::ResultEvent("## Summary\nDone.\n", 0.1, 1, 100)}) +
      "exit 0\n");

  // The user's own clone, named by a run row of a task that is then deleted.
  WriteFile(fs::path(repo) / "mine.txt", "the user's own work\n");
  int64_t planted = 0;
  {
    auto st = open();
    auto t = st->CreateTask("Planted", "p", repo, "medium", "", "backlog");
    ASSERT_TRUE(t) << t.error().message;
    planted = t->ID;
    auto r = st->CreateRun(planted, repo, "quorlane/planted", repo, "", 1);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(st->FinishRun(r->ID, "errored", 0, 0, "", "x", ""));
  }

  auto q = start();
  const std::string wtRoot = data() + "/worktrees";
  auto wt = [&](const Case& c) {
    return (c.agentMode ? data() + "/agentwork" : wtRoot) + "/task-" + std::to_string(c.id);
  };
  auto keptBranch = [&](const Case& c) {
    return git_.Git(git_.Origin(), {"for-each-ref", "--format=%(refname:short)",
                                    "refs/heads/quorlane/" + std::to_string(c.id) + "-kept-*"});
  };
  for (const Case& c : cases) waitStatus(*q, c.id, "pr_created");
  EXPECT_TRUE(q->WaitForLog("saved the detached HEAD of " + wt(cases[0])));
  EXPECT_TRUE(q->WaitForLog("keeping worktree " + wt(cases[1]) + " (not a linked worktree of " +
                            repo + ")"));
  EXPECT_TRUE(q->WaitForLog("keeping worktree " + wt(cases[2]) +
                            " (nested repository dep has uncommitted changes)"));
  EXPECT_TRUE(q->WaitForLog("saved the detached HEAD of " + wt(cases[4]) + "/widget"));
  EXPECT_TRUE(
      testutil::Eventually([&] { return !fs::exists(wt(cases[3])); }, "the worktree's removal"))
      << q->Log();

  httplib::Client api("127.0.0.1", world_.Port());
  api.set_read_timeout(30, 0);
  auto del = api.Delete("/api/tasks/" + std::to_string(planted));
  ASSERT_TRUE(del);
  EXPECT_LT(del->status, 300) << del->body;
  EXPECT_TRUE(
      q->WaitForLog("keeping worktree " + repo + " (outside the worktree root " + wtRoot + ")"));
  stop(*q);

  // 1: the agent's commit is on a branch of its own at origin.
  const std::string kept0 = keptBranch(cases[0]);
  ASSERT_FALSE(kept0.empty());
  EXPECT_EQ(git_.Git(git_.Origin(), {"show", kept0 + ":agent.txt"}), "detached");
  EXPECT_FALSE(fs::exists(wt(cases[0])));
  // 2: the clone stays with its commit.
  EXPECT_EQ(git_.Git(wt(cases[1]), {"log", "-1", "--format=%s"}), "local only");
  // 3: the nested clone and its change stay.
  EXPECT_EQ(ReadFile(fs::path(wt(cases[2])) / "dep" / "wip.txt"), "wip\n");
  // 4: the agent folder's worktree commit is on a branch of its own at origin.
  const std::string kept4 = keptBranch(cases[4]);
  ASSERT_FALSE(kept4.empty());
  EXPECT_EQ(git_.Git(git_.Origin(), {"show", kept4 + ":agent.txt"}), "agent");
  // 5: the user's clone is as it was.
  EXPECT_EQ(ReadFile(fs::path(repo) / "mine.txt"), "the user's own work\n");
  EXPECT_EQ(git_.Git(repo, {"status", "--porcelain"}), "?? mine.txt");
  // 7: the agent saw the image; origin's branch never got it.
  EXPECT_EQ(testutil::TryReadFile(fake_.Dir() / "seen.png"), "png")
      << "the image was in the worktree while the agent ran";
  const std::string imagesBranch =
      "quorlane/" + std::to_string(cases[3].id) + "-only-the-task-s-images";
  auto tree = git_.TryGit(git_.Origin(), {"ls-tree", "-r", "--name-only", imagesBranch});
  EXPECT_EQ(tree.second.find("shot.png"), std::string::npos) << tree.second;
  // Nothing of any of it landed on origin's main.
  EXPECT_EQ(git_.Git(git_.Origin(), {"rev-parse", "main"}), mainBefore);
}

// Each state an agent can leave its worktree in, at each way a run ends:
// where the work is afterwards (on origin in a branch of ours, or in the
// repository with a line that says so), the one line naming the run, the
// task and the place, and origin's main untouched throughout. The user hides
// untracked files in ~/.gitconfig, and their clone is on a branch of its
// own, so the default branch is free for an agent to take.
TEST_F(RunE2ETest, WhereTheWorkIsAtEveryEnding) {
  const std::string repo = git_.Clone("widget");
  git_.Git(repo, {"checkout", "--quiet", "-b", "dev"});
  const fs::path gitconfig = fs::path(world_.Home()) / ".gitconfig";
  WriteFile(gitconfig, ReadFile(gitconfig) + "[status]\n\tshowUntrackedFiles = no\n");
  // origin refuses the branches whose name says so.
  const fs::path hooks = git_.Root() / "hooks";
  WriteFile(hooks / "pre-push",
            "#!/bin/sh\nwhile read l s remote r; do case \"$remote\" in *refused*) exit 1;; "
            "esac; done\nexit 0\n",
            fs::perms(0755));
  git_.Git(repo, {"config", "core.hooksPath", hooks.string()});
  const std::string mainBefore = git_.Head(git_.Origin(), "main");

  enum class End { Success, Failure, Cancel };
  struct Case {
    std::string title;
    std::string state;  // shell, in the worktree
    End end;
    int64_t id = 0;
  };
  std::vector<Case> cases = {
      {"hidden new files", "echo new > new.txt\n", End::Failure},
      {"left on main", "git checkout -q main && echo loose > loose.txt\n", End::Success},
      {"a branch of its own",
       "git switch -q -c feature-x && echo c > c.txt && git add c.txt && git commit -qm mine &&\n"
       "echo loose > loose.txt\n",
       End::Cancel},
      {"stash left", "echo s >> README.md && git stash push -q -m wip\n", End::Success},
      {"second worktree", "git worktree add -q -b side ../extra\n", End::Failure},
      {"push refused at failure", "echo w > w.txt\n", End::Failure},
      {"push refused at cancel", "echo w > w.txt\n", End::Cancel},
      {"marked file changed",
       "git update-index --assume-unchanged README.md && echo m > README.md\n", End::Cancel},
      {"notes beside the images", "echo notes > attachments/notes.md\n", End::Success},
  };
  std::string dispatch = "case \"$(basename \"$PWD\")\" in\n";
  for (Case& c : cases) {
    c.id = createTask(c.title, repo);
    const std::string id = std::to_string(c.id);
    std::string end;
    switch (c.end) {
      case End::Success:
        end = sh::Print({ev::SystemInit("s-" + id),
                         ev::ResultEvent("## Summary\nDone.\n", 0.1, 1, 100)}) +
              "exit 0\n";
        break;
      case End::Failure:  // no session, and no attempt left: the task fails
        end = sh::PrintErr("the agent fell over") + "exit 1\n";
        break;
      case End::Cancel:
        end = sh::Print({ev::SystemInit("s-" + id)}) + "touch \"$FAKE_DIR/ready-" + id +
              "\"\nexec sleep 600\n";
        break;
    }
    dispatch += "task-" + id + ")\n" + c.state + end + ";;\n";
  }
  dispatch += "esac\n";
  {
    auto st = open();
    const int64_t images = cases[8].id;
    auto a = st->AddAttachment(images, "shot.png", "image/png", 3);
    ASSERT_TRUE(a) << a.error().message;
    WriteFile(fs::path(data()) / "attachments" / ("task-" + std::to_string(images)) /
                  (std::to_string(a->ID) + "-shot.png"),
              "png");
  }
  agentStep(dispatch);

  auto q = start({"QUORLANE_MAX_ATTEMPTS=1"});
  httplib::Client api("127.0.0.1", world_.Port());
  api.set_read_timeout(30, 0);
  const std::map<End, std::string> settled = {
      {End::Success, "pr_created"}, {End::Failure, "failed"}, {End::Cancel, "paused"}};
  for (const Case& c : cases) {
    if (c.end != End::Cancel) continue;
    ASSERT_TRUE(testutil::Eventually(
        [&] { return fs::exists(fake_.Dir() / ("ready-" + std::to_string(c.id))); },
        "the agent to leave its state"))
        << q->Log();
    auto cancel = api.Post("/api/runs/" + std::to_string(runs(c.id).back().ID) + "/cancel");
    ASSERT_TRUE(cancel);
    EXPECT_EQ(cancel->status, 200) << cancel->body;
  }
  for (const Case& c : cases) waitStatus(*q, c.id, settled.at(c.end));

  auto line = [&](const Case& c, const std::string& rest) {
    return "run " + std::to_string(runs(c.id).back().ID) + ": task " + std::to_string(c.id) + ": " +
           rest;
  };
  // The titles are lower-case words: their slug has "-" for each blank.
  auto branch = [&](const Case& c) {
    std::string slug = c.title;
    std::replace(slug.begin(), slug.end(), ' ', '-');
    return "quorlane/" + std::to_string(c.id) + "-" + slug;
  };
  auto keptBranch = [&](const Case& c) {
    return git_.Git(git_.Origin(), {"for-each-ref", "--format=%(refname:short)",
                                    "refs/heads/quorlane/" + std::to_string(c.id) + "-kept-*"});
  };
  auto wt = [&](const Case& c) { return data() + "/worktrees/task-" + std::to_string(c.id); };
  for (const Case& c : cases) {
    EXPECT_TRUE(testutil::Eventually([&] { return !fs::exists(wt(c)); }, "the clean-up"))
        << c.title << "\n"
        << q->Log();
  }
  const std::string onMain = keptBranch(cases[1]);
  const std::string ownBranch = keptBranch(cases[2]);
  EXPECT_TRUE(q->WaitForLog(line(cases[1], "worktree " + wt(cases[1]) +
                                               " was on branch main, not the task's " +
                                               branch(cases[1]) + ": saved its work as branch " +
                                               onMain + ", pushed to origin")));
  EXPECT_TRUE(q->WaitForLog(
      line(cases[2], "worktree " + wt(cases[2]) + " was on branch feature-x, not the task's " +
                         branch(cases[2]) + ": saved its work as branch " + ownBranch +
                         ", pushed to origin; feature-x keeps "
                         "the agent's 1 commit origin lacks in " +
                         repo)));
  EXPECT_TRUE(q->WaitForLog(line(cases[3], "the agent left a stash entry in " + repo +
                                               ": stash@{0} (On " + branch(cases[3]) + ": wip)")));
  EXPECT_TRUE(
      q->WaitForLog(line(cases[4], "the agent added worktree " +
                                       fs::weakly_canonical(data() + "/worktrees/extra").string() +
                                       " (branch side) beside its own; it is left as it is")));
  for (const Case* c : {&cases[5], &cases[6]}) {
    EXPECT_TRUE(q->WaitForLog(line(*c, "could not push branch " + branch(*c) +
                                           " to origin (exit status 1: error: failed to push "
                                           "some refs to '" +
                                           git_.Origin() +
                                           "'): its 1 commit origin lacks "
                                           "are in the local repository " +
                                           repo + " only")));
  }
  stop(*q);

  auto atOrigin = [&](const std::string& ref, const std::string& file) {
    return git_.TryGit(git_.Origin(), {"show", ref + ":" + file}).second;
  };
  // 1: new files the user's setting hides are on the task's branch at origin.
  EXPECT_EQ(atOrigin(branch(cases[0]), "new.txt"), "new");
  // 2, 3: work off the task's branch is on a branch of ours; the agent's own
  // branch stays in the repository, unpushed.
  EXPECT_EQ(atOrigin(onMain, "loose.txt"), "loose");
  EXPECT_EQ(atOrigin(ownBranch, "c.txt"), "c");
  EXPECT_EQ(atOrigin(ownBranch, "loose.txt"), "loose");
  EXPECT_EQ(git_.Git(repo, {"log", "-1", "--format=%s", "feature-x"}), "mine");
  EXPECT_NE(git_.TryGit(git_.Origin(), {"rev-parse", "--verify", "feature-x"}).first, 0);
  // 4: the stash is where the agent left it.
  EXPECT_EQ(git_.Git(repo, {"stash", "list", "--format=%gs"}), "On " + branch(cases[3]) + ": wip");
  // 5: the second worktree is still there.
  EXPECT_TRUE(fs::exists(data() + "/worktrees/extra"));
  // 6, 7: the refused branches hold the work in the repository.
  for (const Case* c : {&cases[5], &cases[6]})
    EXPECT_EQ(git_.Git(repo, {"show", branch(*c) + ":w.txt"}), "w") << c->title;
  // 8: a marked file's change is work.
  EXPECT_EQ(atOrigin(branch(cases[7]), "README.md"), "m");
  // 9: the agent's file beside the images is committed, the images are not.
  EXPECT_EQ(atOrigin(branch(cases[8]), "attachments/notes.md"), "notes");
  EXPECT_EQ(git_.Git(git_.Origin(),
                     {"ls-tree", "-r", "--name-only", branch(cases[8]), "--", "attachments"}),
            "attachments/notes.md");
  EXPECT_EQ(git_.Head(git_.Origin(), "main"), mainBefore) << "nothing landed on origin's main";
  EXPECT_EQ(git_.Git(repo, {"rev-parse", "main"}), mainBefore) << "nor on the local main";
}

// The user moves a task whose pull request is open back to the queue, and
// again: each run goes on from the branch origin has, so each one's work
// reaches origin and the pull request, and nothing wedges the next.
TEST_F(RunE2ETest, ARedoOfAPushedTaskReachesOriginEveryTime) {
  const std::string repo = git_.Clone("widget");
  const int64_t id = createTask("Redo it", repo);
  const std::string branch = "quorlane/" + std::to_string(id) + "-redo-it";
  const std::string mainBefore = git_.Head(git_.Origin(), "main");
  agentStep(
      "n=$(ls run-*.txt 2>/dev/null | wc -l); n=$((n + 1))\n"
      "echo \"$n\" > run-$n.txt && git add run-$n.txt && git commit -qm run-$n\n" +
      sh::Print({ev::SystemInit("s"),
                 ev::ResultEvent("## Summary\nDone.\n\nPR: " + std::string(kPR), 0.1, 1, 100)}));
  auto q = start();
  const std::string wt = data() + "/worktrees/task-" + std::to_string(id);
  for (size_t n = 1; n <= 3; ++n) {
    SCOPED_TRACE("run " + std::to_string(n));
    if (n > 1) {
      httplib::Client c("127.0.0.1", world_.Port());
      c.set_read_timeout(30, 0);
      auto r = c.Post("/api/tasks/" + std::to_string(id) + "/status", R"({"status":"queued"})",
                      "application/json");
      ASSERT_TRUE(r);
      ASSERT_LT(r->status, 300) << r->body;
    }
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          auto all = runs(id);
          return all.size() == n && all.back().Status == "succeeded" &&
                 taskStatus(id) == "pr_created" && !fs::exists(wt);
        },
        "the run and its clean-up"))
        << q->Log();
    EXPECT_EQ(runs(id).back().Branch, branch);
    EXPECT_EQ(
        git_.TryGit(git_.Origin(), {"show", branch + ":run-" + std::to_string(n) + ".txt"}).second,
        std::to_string(n))
        << q->Log();
  }
  stop(*q);
  EXPECT_EQ(git_.Head(git_.Origin(), "main"), mainBefore) << "origin's main is untouched";
  EXPECT_EQ(git_.Head(git_.Origin(), branch), git_.Head(repo, branch)) << "nothing left local";
  EXPECT_EQ(q->Log().find("could not"), std::string::npos) << q->Log();
}

// What an agent leaves running (in its group, out of it by a double fork,
// ignoring SIGTERM) ends with its run, at each way a run ends, with several
// runs at once and at the daemon's shutdown: each run's line counts what it
// ended, nothing is left alive, and the daemon reaps what it adopted. The
// worktree is still there when the leftovers get their SIGTERM.
TEST_F(RunE2ETest, WhatTheAgentLeftRunningEndsWithItsRun) {
  const std::string repo = git_.Clone("widget");
  // $1: where to write its pids; $2: where to say whether its worktree was
  // still there when it was told to end.
  WriteFile(fake_.Dir() / "watcher.sh",
            "trap '[ -e .git ] && echo there > \"$2\"; exit 0' TERM\n"
            "sleep 600 &\n"
            "echo \"$$ $!\" > \"$1.tmp\" && mv \"$1.tmp\" \"$1\"\n"
            "wait\n");
  enum class End { Success, Failure, Cancel, Shutdown };
  struct Case {
    std::string title;
    bool repoMode;
    std::string leaves;  // shell, writing the pids of what it leaves to $L
    End end;
    int ended;  // how many processes the run's end ends
    int64_t id = 0;
  };
  const std::string quiet = " >/dev/null 2>&1";
  // Its pid is told once it has left the agent's group, so that no ending
  // (a cancel's group kill) takes it before the run's end can.
  const std::string told =
      " & p=$!; read -r _ _ _ _ mine _ < /proc/$$/stat; while read -r _ _ _ _ g _ < "
      "/proc/$p/stat && [ \"$g\" = \"$mine\" ]; do sleep 0.02; done; echo $p > \"$L.tmp\" && "
      "mv \"$L.tmp\" \"$L\" )\n";
  const std::string outOfGroup = "( setsid sleep 600" + quiet + told;
  std::vector<Case> cases = {
      {"watcher in its group", true,
       "sh \"$FAKE_DIR/watcher.sh\" \"$L\" \"$FAKE_DIR/at-term-$ID\"" + quiet + " &\n",
       End::Success, 2},
      {"server out of its group", false, outOfGroup, End::Failure, 1},
      {"deaf to sigterm out of its group", true,
       "( setsid sh -c 'trap \"\" TERM; exec sleep 600'" + quiet + told, End::Cancel, 1},
      // The shutdown's group kill takes the one in the group; the run's end
      // the one that left.
      {"left at the shutdown", false,
       "sleep 600" + quiet + " & echo $! > \"$FAKE_DIR/group-$ID\"\n" + outOfGroup, End::Shutdown,
       1},
  };
  std::string dispatch = "case \"$(basename \"$PWD\")\" in\n";
  for (Case& c : cases) {
    c.id = createTask(c.title, c.repoMode ? repo : "");
    const std::string id = std::to_string(c.id);
    std::string end;
    switch (c.end) {
      case End::Success:
        end = sh::Print({ev::SystemInit("s-" + id),
                         ev::ResultEvent("## Summary\nDone.\n", 0.1, 1, 100)}) +
              "exit 0\n";
        break;
      case End::Failure:
        end = sh::PrintErr("the agent fell over") + "exit 1\n";
        break;
      case End::Cancel:
      case End::Shutdown:
        end = sh::Print({ev::SystemInit("s-" + id)}) + "touch \"$FAKE_DIR/ready-" + id +
              "\"\nexec sleep 600\n";
        break;
    }
    dispatch += "task-" + id + ")\nID=" + id + "; L=\"$FAKE_DIR/left-" + id + "\"\n" + c.leaves +
                "while [ ! -s \"$L\" ]; do sleep 0.05; done\n" + end + ";;\n";
  }
  dispatch += "esac\n";
  agentStep(dispatch);

  auto q = start({"QUORLANE_MAX_ATTEMPTS=1", "QUORLANE_PARALLEL_N=4"});
  auto ready = [&](const Case& c) {
    return testutil::Eventually(
        [&] { return fs::exists(fake_.Dir() / ("ready-" + std::to_string(c.id))); },
        "the agent to leave its processes");
  };
  auto leftPids = [&](const Case& c) {
    std::vector<pid_t> pids;
    for (const std::string name : {"left-", "group-"}) {
      std::istringstream in(
          testutil::TryReadFile(fake_.Dir() / (name + std::to_string(c.id))).value_or(""));
      for (pid_t p; in >> p;) pids.push_back(p);
    }
    return pids;
  };
  auto endedLine = [&](const Case& c) {
    return "run " + std::to_string(runs(c.id).back().ID) + ": ended " + std::to_string(c.ended) +
           " process(es) the agent left running";
  };
  for (const Case& c : cases) ASSERT_TRUE(c.end != End::Cancel || ready(c)) << q->Log();
  api("POST", "/api/runs/" + std::to_string(runs(cases[2].id).back().ID) + "/cancel");
  const std::map<End, std::string> settled = {
      {End::Success, "pr_created"}, {End::Failure, "failed"}, {End::Cancel, "paused"}};
  for (const Case& c : cases) {
    if (c.end == End::Shutdown) continue;
    SCOPED_TRACE(c.title);
    waitStatus(*q, c.id, settled.at(c.end));
    EXPECT_TRUE(q->WaitForLog(endedLine(c))) << q->Log();
    const std::vector<pid_t> pids = leftPids(c);
    ASSERT_EQ(int(pids.size()), c.ended);
    for (pid_t p : pids) {
      // Gone, not even a zombie: the daemon, which adopted it, reaped it.
      EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcState(p); },
                                       "what the agent left to end and be reaped"))
          << p << " is " << testutil::ProcState(p).value_or('?');
    }
  }
  EXPECT_EQ(ReadFile(fake_.Dir() / ("at-term-" + std::to_string(cases[0].id))), "there\n")
      << "ended before its worktree was saved and removed";

  const Case& last = cases[3];
  ASSERT_TRUE(ready(last)) << q->Log();
  const std::vector<pid_t> lastPids = leftPids(last);
  ASSERT_EQ(lastPids.size(), 2u);
  stop(*q);
  EXPECT_NE(q->Log().find(endedLine(last)), std::string::npos) << q->Log();
  for (pid_t p : lastPids) EXPECT_TRUE(testutil::GoneOrZombie(p)) << p;
  ASSERT_TRUE(open()->SetTaskStatus(last.id, "paused"));
}

// A CLI that ends without its result (it died on its way out, its output
// was cut off) did not finish the work: the run is errored, the task goes
// back to the queue in its session and waits before the next try.
TEST_F(RunE2ETest, ARunWithoutAResultIsNoSuccess) {
  const int64_t a = createTask("Cut off", "");
  agentStep(sh::Print({std::string(ev::kCliNoStdinWarning), ev::CliInit("sess-c"),
                       ev::CliStreamDelta("sess-c", "Opening the pull request"),
                       ev::AssistantText("Opening the pull request.")}) +
            "exit 0\n");

  auto q = start();
  const domain::Run r = expectErroredAndWaiting(*q, a, "claude ended without a result");
  EXPECT_EQ(r.SessionID, "sess-c");
  stop(*q);
}

// A final message of megabytes is the run's outcome all the same: its pull
// request, cost and summary are kept. Only a line of another kind is skipped
// for its length, and the warning names the run.
TEST_F(RunE2ETest, ALongResultLineIsReadWhole) {
  const int64_t a = createTask("Long report", "");
  const std::string text = "## Summary\nReported at length.\n\n## Changes\n" +
                           std::string(2 << 20, 'r') + "\n\nRESULT: acme/widget | long-report | " +
                           std::string(kPR) + " | /tmp/w\n";
  const std::string lines = fake_.WriteLines(
      "long.jsonl", {ev::CliInit("sess-l"), ev::AssistantText(std::string(2 << 20, 'a')),
                     ev::CliSuccessResult("sess-l", text)});
  agentStep(sh::Replay(lines) + "exit 0\n");

  auto q = start();
  waitStatus(*q, a, "pr_created");
  stop(*q);
  auto rs = runs(a);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].Status, "succeeded") << rs[0].Error;
  EXPECT_EQ(rs[0].PRURL, kPR);
  EXPECT_DOUBLE_EQ(rs[0].CostUSD, 0.42);
  EXPECT_EQ(rs[0].NumTurns, 12);
  EXPECT_TRUE(rs[0].ResultText == text) << rs[0].ResultText.size() << " bytes";
  const domain::Task t = task(a);
  ASSERT_EQ(t.PRs.size(), 1u);
  EXPECT_EQ(t.PRs[0].PRURL, kPR);
  EXPECT_EQ(t.Summary, "Reported at length.");
  const std::string warning = "run " + std::to_string(rs[0].ID) +
                              ": claude: skipped a standard output line longer than 1048576 bytes";
  const std::string log = q->Log();
  EXPECT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << "the result line was not skipped";
}

// A run the CLI stopped itself, with no words in its result, fails with the
// reason its subtype names, whatever the exit status.
TEST_F(RunE2ETest, AnErrorResultWithoutATextSaysWhyTheRunStopped) {
  struct Case {
    std::string name;
    std::string subtype;
    std::string exit;
    std::string wantError;
    int64_t id = 0;
  };
  std::vector<Case> cases = {
      {"turn limit, exit 0", "error_max_turns", "exit 0",
       "claude stopped: the turn limit was reached (error_max_turns)"},
      {"turn limit, exit 1", "error_max_turns", "exit 1",
       "claude stopped: the turn limit was reached (error_max_turns)"},
      {"another reason", "error_max_budget_usd", "exit 1", "claude reported error_max_budget_usd"},
  };
  std::string dispatch = "case \"$(basename \"$PWD\")\" in\n";
  for (Case& c : cases) {
    c.id = createTask("Stopped " + c.name, "");
    const std::string session = "sess-" + std::to_string(c.id);
    dispatch += "task-" + std::to_string(c.id) + ")\n" +
                sh::Print({ev::CliInit(session), ev::AssistantText("Still working."),
                           ev::CliStoppedResult(session, c.subtype)}) +
                c.exit + ";;\n";
  }
  agentStep(dispatch + "esac\n");

  auto q = start();
  for (const Case& c : cases) waitStatus(*q, c.id, "resumable");
  stop(*q);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rs = runs(c.id);
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_EQ(rs[0].Status, "errored");
    EXPECT_EQ(rs[0].Error, c.wantError);
    EXPECT_DOUBLE_EQ(rs[0].CostUSD, 0.42);
  }
}

// Repositories named by any folder of a clone, from a daemon started in a
// shell whose git variables point elsewhere: each run's worktree is made,
// its commit pushed, what it left uncommitted checkpointed on its branch,
// and its folder removed; a worktree whose files its own ignore rules hide
// stays with them.
TEST_F(RunE2ETest, EveryRepositoryLayoutEndsWithItsWorkOnOrigin) {
  struct Case {
    std::string name;
    std::string repo;
    bool hides = false;  // the agent ignores everything before it writes
    int64_t id = 0;
  };
  std::vector<Case> cases;
  for (auto& shape : git_.UnusualRepos("user")) cases.push_back({shape.name, shape.path});
  // Two packages of one monorepo at once, and an agent that hides its work.
  const std::string mono = cases[1].repo.substr(0, cases[1].repo.rfind("/packages/"));
  git_.Commit(mono, "packages/lib/lib.txt", "lib\n", "add the lib package");
  git_.Git(mono, {"push", "--quiet", "origin", "HEAD:main"});
  cases.push_back({"another package of the monorepo", mono + "/packages/lib"});
  cases.push_back({"ignore rules of the run's own", git_.Clone("plain"), true});

  std::string dispatch = "case \"$(basename \"$PWD\")\" in\n";
  for (Case& c : cases) {
    c.id = createTask(c.name, c.repo);
    const std::string id = std::to_string(c.id);
    const std::string state =
        c.hides
            ? "printf '*\\n' > .gitignore && echo hidden > hidden-" + id + ".txt\n"
            : "echo c > committed-" + id + ".txt && git add . && git commit -qm 'agent " + id +
                  "' && git push -q origin HEAD 2>/dev/null && echo loose > loose-" + id + ".txt\n";
    dispatch += "task-" + id + ")\n" + state + ";;\n";
  }
  dispatch += "esac\n";
  agentStep(
      dispatch +
      sh::Print({ev::SystemInit("s"),
                 ev::ResultEvent("## Summary\nDone.\n\nPR: " + std::string(kPR), 0.1, 1, 100)}) +
      "exit 0\n");

  auto q = start({"GIT_COMMON_DIR=" + (git_.Root() / "nowhere").string(),
                  "GIT_DIR=" + (git_.Root() / "nowhere").string(),
                  "GIT_CONFIG_PARAMETERS='remote.origin.url'='/nowhere'", "GIT_CONFIG_COUNT=1",
                  "GIT_CONFIG_KEY_0=remote.origin.pushurl", "GIT_CONFIG_VALUE_0=/nowhere"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    waitStatus(*q, c.id, "pr_created");
    const std::string worktree = data() + "/worktrees/task-" + std::to_string(c.id);
    const std::string branch = runs(c.id).at(0).Branch;
    const std::string id = std::to_string(c.id);
    if (c.hides) {
      // Its own rules hide its file: no commit takes it, the worktree keeps it.
      EXPECT_TRUE(q->WaitForLog("keeping worktree " + worktree +
                                " (ignore rules written during the run hide 2 new files from git: "
                                ".gitignore, hidden-" +
                                id + ".txt)"))
          << q->Log();
      EXPECT_EQ(ReadFile(fs::path(worktree) / ("hidden-" + id + ".txt")), "hidden\n");
      continue;
    }
    // The folder goes first, then git forgets it: the clean-up's end is both.
    EXPECT_TRUE(testutil::Eventually(
        [&] {
          return !fs::exists(worktree) &&
                 git_.Git(c.repo, {"worktree", "list", "--porcelain"}).find(worktree) ==
                     std::string::npos;
        },
        "the clean-up to remove the worktree, by git"))
        << q->Log();
    for (const std::string& file : {"committed-" + id + ".txt", "loose-" + id + ".txt"})
      EXPECT_EQ(git_.TryGit(git_.Origin(), {"cat-file", "-e", branch + ":" + file}).first, 0)
          << file << " on " << branch << "; log:\n"
          << q->Log();
  }
  const std::string log = q->Log();
  EXPECT_EQ(log.find("not a linked worktree"), std::string::npos) << log;
  stop(*q);
}

// A machine without a git identity, a repository without origin and one
// whose commits must be signed by a signer that fails: the checkpoint of
// ours still goes through under our identity, and every failure says git's
// reason where the user reads it.
TEST_F(RunE2ETest, GitsOwnReasonReachesTheUserAndOurCheckpointsNeedNoIdentity) {
  WriteFile(fs::path(world_.Home()) / ".gitconfig",
            "[init]\n\tdefaultBranch = main\n[user]\n\tuseConfigOnly = true\n");
  const std::string fresh = git_.Clone("fresh");
  const std::string noOrigin = git_.Clone("no-origin");
  git_.Git(noOrigin, {"remote", "rename", "origin", "upstream"});
  const std::string signing = git_.Clone("signing");
  git_.Git(signing, {"config", "commit.gpgSign", "true"});
  git_.Git(signing, {"config", "gpg.program", "false"});
  const int64_t freshTask = createTask("On a new machine", fresh);
  const int64_t noOriginTask = createTask("Without origin", noOrigin);
  const int64_t signingTask = createTask("Signed commits", signing);
  agentStep("echo work > work.txt\n" +
            sh::Print({ev::SystemInit("s"), ev::ResultEvent("## Summary\nDone.\n", 0.1, 1, 100)}) +
            "exit 0\n");

  auto q = start({"QUORLANE_MAX_ATTEMPTS=1"});
  waitStatus(*q, freshTask, "pr_created");
  waitStatus(*q, signingTask, "pr_created");
  waitStatus(*q, noOriginTask, "failed");
  const std::string freshTree = data() + "/worktrees/task-" + std::to_string(freshTask);
  const std::string signingTree = data() + "/worktrees/task-" + std::to_string(signingTask);
  const int64_t signingRun = runs(signingTask).at(0).ID;
  const std::string kept = "run " + std::to_string(signingRun) + ": keeping worktree " +
                           signingTree + " (uncommitted changes would be lost)";
  EXPECT_TRUE(testutil::Eventually(
      [&] { return !fs::exists(freshTree) && q->Log().find(kept) != std::string::npos; },
      "the clean-ups"))
      << q->Log();

  const std::string freshBranch = runs(freshTask).at(0).Branch;
  EXPECT_EQ(git_.Git(git_.Origin(), {"show", freshBranch + ":work.txt"}), "work");
  EXPECT_EQ(git_.Git(git_.Origin(), {"log", "-1", "--format=%an <%ae>", freshBranch}),
            "quorlane <quorlane@localhost>");
  const std::string noOriginWhy =
      "detect default branch: exit status 128: fatal: 'origin' does not appear to be a git "
      "repository";
  EXPECT_EQ(runs(noOriginTask).at(0).Error, noOriginWhy);
  const std::string log = q->Log();
  EXPECT_NE(log.find("pre-flight error for task " + std::to_string(noOriginTask) +
                     " (attempt 1/1), marking failed: " + noOriginWhy),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("run " + std::to_string(signingRun) +
                     ": checkpoint failed: git commit: exit status 128: error: gpg failed to "
                     "sign the data; fatal: failed to write commit object"),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(fs::path(signingTree) / "work.txt"), "work\n");
  stop(*q);
}

// An agent hides its new file with an ignore rule of its own, and the daemon
// stops under it: the worktree is kept, and the resumed run in the next
// daemon still counts the file as work, as its rules are the first run's:
// the worktree stays again, with a line that names the file.
TEST_F(RunE2ETest, WorkHiddenByTheRunsOwnRulesIsKeptAfterARestart) {
  const std::string repo = git_.Clone("widget");
  const int64_t id = createTask("Hide and stop", repo);
  const fs::path started = fake_.Dir() / "started";
  agentStep(
      "if [ -e hidden.txt ]; then\n" +
      sh::Print({ev::SystemInit("s-hide"), ev::ResultEvent("## Summary\nDone.\n", 0.1, 1, 100)}) +
      "exit 0\nfi\nprintf '*\\n' > .gitignore && echo hidden > hidden.txt\n" +
      sh::Print({ev::SystemInit("s-hide")}) + "echo > " + started.string() +
      "\nsleep 60 &\nwait\n");
  const std::string worktree = data() + "/worktrees/task-" + std::to_string(id);
  {
    auto q = start();
    ASSERT_TRUE(testutil::Eventually(
        [&] {
          return fs::exists(started) && !runs(id).empty() && runs(id).back().SessionID == "s-hide";
        },
        "the agent to start"))
        << q->Log();
    stop(*q);
  }
  ASSERT_EQ(taskStatus(id), "resumable");
  ASSERT_EQ(ReadFile(fs::path(worktree) / "hidden.txt"), "hidden\n") << "kept at the shutdown";

  auto q = start();
  waitStatus(*q, id, "pr_created");
  const domain::Run last = runs(id).back();
  EXPECT_TRUE(q->WaitForLog("run " + std::to_string(last.ID) + ": keeping worktree " + worktree +
                            " (ignore rules written during the run hide 2 new files from git: "
                            ".gitignore, hidden.txt)"))
      << q->Log();
  EXPECT_EQ(ReadFile(fs::path(worktree) / "hidden.txt"), "hidden\n");
  stop(*q);
}

}  // namespace
}  // namespace quorlane::e2e
