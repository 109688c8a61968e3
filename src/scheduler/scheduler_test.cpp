#include "scheduler/scheduler.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/detach.hpp"
#include "base/http_client.hpp"
#include "base/process.hpp"
#include "claude/claude.hpp"
#include "git/git.hpp"
#include "runner/artefacts.hpp"
#include "support/fake_claude.hpp"
#include "support/git_world.hpp"
#include "support/loopback_server.hpp"
#include "support/store_fixture.hpp"
#include "support/testutil.hpp"

namespace quorlane::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr std::string_view kFiveReset = "2026-03-04T14:00:00Z";
constexpr std::string_view kWeekReset = "2026-03-10T00:00:00Z";

std::string UsageBody(double five, std::string_view fiveReset, double week,
                      std::string_view weekReset) {
  nlohmann::json b = {{"five_hour", {{"utilization", five}}},
                      {"seven_day", {{"utilization", week}}}};
  if (!fiveReset.empty()) b["five_hour"]["resets_at"] = fiveReset;
  if (!weekReset.empty()) b["seven_day"]["resets_at"] = weekReset;
  return b.dump();
}

// What the loopback usage endpoint answers.
struct Answer {
  int status = 200;
  std::string body = UsageBody(10, kFiveReset, 20, kWeekReset);
  std::string retryAfter;
  int delayMs = 0;
};

// A run function that records its launch and returns once its token is
// cancelled or the test releases the task (only the release when
// holdAfterCancel is set).
class Launches {
 public:
  struct Call {
    int64_t task = 0;
    std::optional<int64_t> resumeRun;
    runner::Params params;
    base::CancelToken token;
    bool done = false;
  };

  bool holdAfterCancel = false;

  runner::RunFunc Func() {
    return [this](const base::CancelToken& cancel, store::Store&, const config::Config&,
                  const domain::Task& task, const std::optional<domain::Run>& resume,
                  const runner::Params& params, std::shared_ptr<log::Logger>) -> base::Status {
      size_t idx;
      {
        std::lock_guard lk(mu_);
        calls_.push_back(
            {task.ID, resume ? std::optional(resume->ID) : std::nullopt, params, cancel, false});
        idx = calls_.size() - 1;
      }
      base::CancelCallback wake(cancel, [this] {
        std::lock_guard lk(mu_);
        cv_.notify_all();
      });
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] {
        return released_.contains(task.ID) || (!holdAfterCancel && cancel.Cancelled());
      });
      calls_[idx].done = true;
      return {};
    };
  }

  void Release(int64_t task) {
    std::lock_guard lk(mu_);
    released_.insert(task);
    cv_.notify_all();
  }
  void ReleaseAll() {
    std::lock_guard lk(mu_);
    for (const auto& c : calls_) released_.insert(c.task);
    holdAfterCancel = false;
    cv_.notify_all();
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  size_t Count() { return Calls().size(); }
  std::optional<Call> For(int64_t task) {
    for (auto& c : Calls())
      if (c.task == task) return c;
    return std::nullopt;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  std::set<int64_t> released_;
};

// A child in a group of its own, watched on a thread until it ends.
class LiveProcess {
 public:
  explicit LiveProcess(std::vector<std::string> argv) {
    std::promise<pid_t> started;
    auto pid = started.get_future();
    thread_ = std::thread([this, argv = std::move(argv), started = std::move(started)]() mutable {
      base::StreamOptions opts;
      opts.on_start = [&](pid_t p) { started.set_value(p); };
      auto r = base::StreamProcess(base::Command{argv}, opts);
      std::lock_guard lk(mu_);
      if (r) exit_ = *r;
      ended_ = true;
    });
    pid_ = pid.get();
  }
  ~LiveProcess() {
    if (!Ended()) (void)base::SignalGroup(pid_, SIGKILL);
    thread_.join();
  }
  pid_t Pid() const { return pid_; }
  bool Ended() {
    std::lock_guard lk(mu_);
    return ended_;
  }
  base::ProcessExit Exit() {
    std::lock_guard lk(mu_);
    return exit_;
  }

 private:
  std::thread thread_;
  pid_t pid_ = 0;
  std::mutex mu_;
  bool ended_ = false;
  base::ProcessExit exit_;
};

// A run function that keeps its run row and task as the runner does: a row
// at the launch (the resumed run's attempt plus one, its session), "running"
// until the run ends; a suspension is "rate_limited" with its reset, a stop
// without a cause (the daemon's shutdown) "errored" unmarked, each leaving
// the task resumable in its session; the test ends the others as a success,
// a failure (marked for the back-off) or a refusal of the whole account.
class Runs {
 public:
  enum class Ending { Success, Failure, Refusal };
  struct Launch {
    int64_t task = 0;
    int64_t run = 0;
    int64_t attempt = 0;
    std::optional<int64_t> resumed;
  };

  runner::RunFunc Func() {
    return [this](const base::CancelToken& cancel, store::Store& st, const config::Config&,
                  const domain::Task& task, const std::optional<domain::Run>& resume,
                  const runner::Params& params, std::shared_ptr<log::Logger>) -> base::Status {
      auto run =
          st.CreateRun(task.ID, "", "", "", params.WindowID, resume ? resume->Attempt + 1 : 1);
      EXPECT_TRUE(run) << run.error().message;
      if (!run) return base::Fail("create run");
      EXPECT_TRUE(st.SetRunSessionID(run->ID, fmt::format("sess-{}", task.ID)));
      EXPECT_TRUE(st.SetRunStatus(run->ID, "running"));
      EXPECT_TRUE(st.SetTaskStatus(task.ID, "running"));
      {
        std::lock_guard lk(mu_);
        launches_.push_back(
            {task.ID, run->ID, run->Attempt, resume ? std::optional(resume->ID) : std::nullopt});
      }
      base::CancelCallback wake(cancel, [this] {
        std::lock_guard lk(mu_);
        cv_.notify_all();
      });
      std::optional<Ending> end;
      std::string reset;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return ends_.contains(task.ID) || cancel.Cancelled(); });
        if (auto it = ends_.find(task.ID); it != ends_.end()) {
          end = it->second.first;
          reset = it->second.second;
          ends_.erase(it);
        }
      }
      const int64_t id = run->ID;
      if (!end) {
        if (auto resetAt = runner::SuspendCause(cancel)) {
          EXPECT_TRUE(st.FinishRun(id, "rate_limited", 0, 0, "",
                                   runner::MakeSuspended(*resetAt).message, ""));
          EXPECT_TRUE(st.SetRunRateLimitResetAt(id, base::FormatStamp(resetAt->seconds)));
        } else {
          EXPECT_TRUE(st.FinishRun(id, "errored", 0, 0, "", "cancelled", ""));
        }
        EXPECT_TRUE(st.SetTaskStatus(task.ID, "resumable"));
        return {};
      }
      switch (*end) {
        case Ending::Success:
          EXPECT_TRUE(st.FinishRun(id, "succeeded", 0, 0, "", "", ""));
          EXPECT_TRUE(st.SetTaskStatus(task.ID, "pr_created"));
          return {};
        case Ending::Failure:
          EXPECT_TRUE(st.FinishRun(id, "errored", 0, 0, "", "API Error: 500", ""));
          EXPECT_TRUE(st.SetRunErrorBackoff(id));
          EXPECT_TRUE(st.SetTaskStatus(task.ID, "resumable"));
          return base::Fail("API Error: 500");
        case Ending::Refusal:
          EXPECT_TRUE(st.FinishRun(id, "rate_limited", 0, 0, "", "claude rate limited", ""));
          EXPECT_TRUE(st.SetRunRateLimitResetAt(id, reset));
          EXPECT_TRUE(st.SetRunRateLimitType(id, "five_hour"));
          EXPECT_TRUE(st.SetTaskStatus(task.ID, "resumable"));
          return base::Fail("claude rate limited");
      }
      return {};
    };
  }

  // Ends the task's run in flight, or the next one when none is.
  void End(int64_t task, Ending how, std::string reset = "") {
    std::lock_guard lk(mu_);
    ends_[task] = {how, std::move(reset)};
    cv_.notify_all();
  }
  std::vector<Launch> Of(int64_t task) {
    std::lock_guard lk(mu_);
    std::vector<Launch> out;
    for (const auto& l : launches_)
      if (l.task == task) out.push_back(l);
    return out;
  }
  size_t Count() {
    std::lock_guard lk(mu_);
    return launches_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Launch> launches_;
  std::map<int64_t, std::pair<Ending, std::string>> ends_;
};

class SchedulerTest : public storetest::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    root_ = dir_.path();
    fs::create_directories(root_ / "home");
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "data" / "mcp");
    if (const char* p = getenv("PATH")) oldPath_ = p;
    if (const char* h = getenv("HOME")) oldHome_ = h;
    // No claude and no keychain tool on the path; a token from the
    // environment, so no credential store is read.
    setenv("PATH", ((root_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("HOME", (root_ / "home").c_str(), 1);
    setenv("CLAUDE_CODE_OAUTH_TOKEN", "test-token", 1);

    server_.Server().Get("/api/oauth/usage",
                         [this](const httplib::Request&, httplib::Response& res) { answer(res); });
    ASSERT_TRUE(server_.Start());
    client_ = std::make_unique<usage::Client>(server_.URL("/api/oauth/usage"), base::HttpClient(1s),
                                              clock_);
    logger_ = log::New((root_ / "quorlane.log").string(), false, clock_);

    cfg_.PollIntervalSec = 3600;  // ticks come from Refresh unless a test says otherwise
    cfg_.DataDir = (root_ / "data").string();
    cfg_.DryRun = true;
    cfg_.SizeEstimates = config::DefaultSizeEstimates();
  }

  void TearDown() override {
    StopLoop();
    server_.Stop();
    unsetenv("CLAUDE_CODE_OAUTH_TOKEN");
    setenv("PATH", oldPath_.c_str(), 1);
    if (oldHome_)
      setenv("HOME", oldHome_->c_str(), 1);
    else
      unsetenv("HOME");
  }

  void Answer(struct Answer a) {
    std::lock_guard lk(mu_);
    answer_ = std::move(a);
  }
  int Fetches() {
    std::lock_guard lk(mu_);
    return fetches_;
  }

  // Called first on every broadcast, on the broadcasting thread; set before
  // StartLoop.
  BroadcastFunc onBroadcast_;

  void StartLoop(Options opts = {}) {
    if (!opts.LaunchFunc) opts.LaunchFunc = launches_.Func();
    sched_ = std::make_unique<Scheduler>(*store_, cfg_, *client_, logger_, clock_, opts);
    sched_->SetOnBroadcast([this](std::string_view event, const BroadcastPayload& p) {
      if (onBroadcast_) onBroadcast_(event, p);
      std::lock_guard lk(mu_);
      events_.emplace_back(std::string(event), p);
    });
    loop_ = std::jthread([this](std::stop_token stop) { sched_->Start(stop); });
  }

  void StopLoop() {
    if (!sched_) return;
    launches_.ReleaseAll();
    loop_.request_stop();
    sched_->Wait();
    loop_.join();
    sched_.reset();
  }

  int Events(std::string_view name) {
    std::lock_guard lk(mu_);
    return int(std::count_if(events_.begin(), events_.end(),
                             [&](const auto& e) { return e.first == name; }));
  }
  std::vector<int64_t> TaskEvents(std::string_view name) {
    std::lock_guard lk(mu_);
    std::vector<int64_t> out;
    for (const auto& [e, p] : events_)
      if (e == name) out.push_back(std::get<int64_t>(p));
    return out;
  }

  // One tick on demand: past the 3 s guard, then a refresh; returns once the
  // tick has sent its reading.
  void Refresh() {
    clock_.Advance(3s);
    const int n = Events(kEventUsage);
    sched_->RequestRefresh();
    ASSERT_TRUE(testutil::Eventually([&] { return Events(kEventUsage) > n; }, "a tick"))
        << "no tick";
  }
  // Ticks never overlap: once a second one has started, the first is done.
  // A run of task the agent CLI refused by limit type, reporting reset.
  // One statement: a tick's reconcile would take a row still "starting"
  // for a dead run.
  void Refused(int64_t task, const std::string& reset, const std::string& type,
               const std::string& model = "") {
    const std::string now = base::FormatStamp(clock_.Now());
    storetest::Exec(raw_,
                    "INSERT INTO runs (task_id, repo_path, attempt, started_at, ended_at, status, "
                    "error, rate_limit_reset_at, rate_limit_type, model) VALUES (?, '/repo', 1, ?, "
                    "?, 'rate_limited', 'claude rate limited', ?, ?, ?)",
                    task, now, now, reset, type, model);
  }
  void Settle() {
    Refresh();
    Refresh();
  }
  // A tick on a reading with the five-hour utilisation given.
  void Reading(double five) {
    Answer({.body = UsageBody(five, kFiveReset, 20, kWeekReset)});
    Refresh();
  }
  // Until runs_ has launched the task n times.
  ::testing::AssertionResult Launched(int64_t task, size_t n) {
    return testutil::Eventually([&] { return runs_.Of(task).size() == n; },
                                fmt::format("launch {} of task {}", n, task));
  }
  ::testing::AssertionResult Ended(int64_t task) {
    return testutil::Eventually([&] { return !sched_->IsInflight(task); }, "the run's end");
  }

  std::vector<std::string> Log() { return testutil::LogMessages(root_ / "quorlane.log"); }
  std::vector<std::string> LogWith(std::string_view part) {
    std::vector<std::string> out;
    for (auto& l : Log())
      if (l.find(part) != std::string::npos) out.push_back(l);
    return out;
  }
  ::testing::AssertionResult WaitLog(const std::string& line) {
    return testutil::Eventually(
        [&] {
          auto l = Log();
          return std::find(l.begin(), l.end(), line) != l.end();
        },
        "the log line " + line);
  }

  // A resumable task whose newest run has the session; failed: how many of
  // its runs failed (the newest the last of them), 0 for one run that ended
  // without failing by itself.
  int64_t Resumable(const std::string& title, const std::string& session, int64_t failed = 0) {
    int64_t id = MustCreateTask(title);
    for (int64_t attempt = 1; attempt <= std::max<int64_t>(failed, 1); ++attempt) {
      auto run = store_->CreateRun(id, "", "quorlane/x", "/repo", "", attempt);
      EXPECT_OK(run);
      if (!run) break;
      if (!session.empty()) {
        EXPECT_OK(store_->SetRunSessionID(run->ID, session));
      }
      EXPECT_OK(store_->SetRunStatus(run->ID, "errored"));
      if (failed > 0) {
        EXPECT_OK(store_->SetRunErrorBackoff(run->ID));
      }
    }
    EXPECT_OK(store_->SetTaskStatus(id, "resumable"));
    return id;
  }

  nlohmann::json StatusJson() {
    return nlohmann::json::parse(base::json::Encode(ToJson(sched_->Status())));
  }

  fs::path root_;
  config::Config cfg_;
  testutil::LoopbackServer server_;
  std::unique_ptr<usage::Client> client_;
  std::shared_ptr<log::Logger> logger_;
  Launches launches_;
  Runs runs_;
  std::unique_ptr<Scheduler> sched_;
  std::jthread loop_;

 private:
  void answer(httplib::Response& res) {
    struct Answer a;
    {
      std::lock_guard lk(mu_);
      ++fetches_;
      a = answer_;
    }
    if (a.delayMs) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
    res.status = a.status;
    if (!a.retryAfter.empty()) res.set_header("Retry-After", a.retryAfter);
    res.set_content(a.body, "application/json");
  }

  std::mutex mu_;
  struct Answer answer_;
  int fetches_ = 0;
  std::vector<std::pair<std::string, BroadcastPayload>> events_;
  std::string oldPath_;
  std::optional<std::string> oldHome_;
};

// --- launching ---

// What a plan was made from and what it decided, in words.
std::string describe(const PlanResult& pr) {
  std::string out;
  for (size_t i = 0; i < pr.candidates->Size(); ++i) {
    const Candidate c = pr.candidates->At(i);
    out += fmt::format("{} {} {} {} {} {} prs={}", c.task.ID, c.task.Title, c.task.Status,
                       c.task.SortOrder, c.task.Model, c.task.AttemptResetRunID, c.task.PRs.size());
    if (c.resume) out += fmt::format(" resume={}/{}", c.resume->ID, c.resume->SessionID);
    out += "\n";
  }
  for (const auto& d : pr.plan.Decisions)
    out += fmt::format("{} {} {}\n", d.TaskID, d.Action, d.Reason.Text);
  return out;
}

TEST_F(SchedulerTest, APlanOverAnUnchangedQueueIsTheFreshOne) {
  Scheduler kept(*store_, cfg_, *client_, logger_, clock_, {});
  auto fresh = [&] {
    return describe(Scheduler(*store_, cfg_, *client_, logger_, clock_, {}).Plan({}));
  };
  const int64_t a = MustCreateTask("alpha");
  const int64_t b = MustCreateTask("beta");
  MustCreateTask("gamma");
  int64_t delta = 0;
  struct Step {
    std::string name;
    std::function<void()> change;
    bool queueChanged = true;
  };
  const Step steps[] = {
      {"nothing", [] {}, false},
      {"a usage reading",
       [&] {
         domain::UsageSnapshot s;
         s.CapturedAt = std::string(storetest::kFixtureStamp);
         ASSERT_OK(store_->InsertUsageSnapshot(s));
       },
       false},
      {"a new task", [&] { delta = MustCreateTask("delta"); }},
      {"an edited title",
       [&] { ASSERT_OK(store_->UpdateTask(b, "beta, renamed", "p", "/repo", "medium", "")); }},
      {"a new order",
       [&] {
         ASSERT_OK(store_->ReorderTasks({b, a}));
       }},
      {"a resumable run",
       [&] {
         const int64_t run = MustCreateRun(a);
         ASSERT_OK(store_->SetRunSessionID(run, "sess-1"));
         ASSERT_OK(store_->SetTaskStatus(a, "resumable"));
       }},
      {"a pull request of the resumable task",
       [&] {
         ASSERT_OK(store_->UpsertTaskPR(a, 0, "acme/widget", "quorlane/a",
                                        "https://github.com/acme/widget/pull/1", "/wt"));
       }},
      {"a task out of the queue", [&] { ASSERT_OK(store_->SetTaskStatus(b, "backlog")); }},
      {"the task back, in a new place",
       [&] {
         ASSERT_OK(store_->SetTaskStatus(b, "queued"));
         ASSERT_OK(store_->ReorderTasks({a, b}));
       }},
      {"a deleted task", [&] { ASSERT_OK(store_->DeleteTask(delta)); }},
      {"more writes than are remembered",
       [&] {
         for (size_t i = 0; i <= store::Store::kQueueJournal; ++i)
           ASSERT_OK(store_->UpdateTask(b, fmt::format("beta {}", i), "p", "/repo", "medium", ""));
       }},
      {"another connection's write",
       [&] {
         ASSERT_OK(raw_.Exec("UPDATE tasks SET title = 'gamma, by hand' WHERE title = 'gamma'"));
       }},
      {"a new task after it", [&] { MustCreateTask("epsilon"); }},
  };
  PlanResult before = kept.Plan({});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    PlanResult now = kept.Plan({});
    EXPECT_EQ(describe(now), fresh());
    EXPECT_EQ(now.candidates == before.candidates, !step.queueChanged)
        << "the queue is read again exactly when it changed";
    before = std::move(now);
  }
}

std::optional<ForecastEntry> forecastFor(const StatusInfo& s, int64_t task) {
  for (const auto& f : s.Forecast)
    if (f.TaskID == task) return f;
  return std::nullopt;
}

TEST_F(SchedulerTest, AStatusReadAgainInTheSameStateIsTheFreshOne) {
  Scheduler kept(*store_, cfg_, *client_, logger_, clock_, {});
  config::Config cfg = cfg_;
  auto fresh = [&] {
    return base::json::Encode(
        ToJson(Scheduler(*store_, cfg, *client_, logger_, clock_, {}).Status()));
  };
  const int64_t a = MustCreateTask("alpha");
  const int64_t b = MustCreateTask("beta");
  struct Step {
    std::string name;
    std::function<void()> change;
    bool same = false;  // the record made before is handed out again
  };
  const Step steps[] = {
      {"nothing", [] {}, true},
      {"later in the same second", [&] { clock_.Advance(400ms); }, true},
      {"the next second", [&] { clock_.Advance(1s); }},
      {"a new task", [&] { MustCreateTask("gamma"); }},
      {"a task out of the queue", [&] { ASSERT_OK(store_->SetTaskStatus(a, "backlog")); }},
      {"new settings",
       [&] {
         cfg.ParallelN = 7;
         kept.SetConfig(cfg);
       }},
      {"another connection's write",
       [&] {
         ASSERT_OK(raw_.Exec("UPDATE tasks SET title = 'beta, by hand' WHERE title = 'beta'"));
       }},
      {"a run the agent refused by its limit",
       [&] { Refused(b, base::FormatStamp(clock_.Now() + 2h), "seven_day"); }},
  };
  // Advanced past a whole second first: within a second the record is the
  // one made at its start.
  clock_.Set(std::chrono::floor<std::chrono::seconds>(clock_.Now()) + 100ms);
  auto before = kept.CurrentStatus();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto now = kept.CurrentStatus();
    EXPECT_EQ(base::json::Encode(ToJson(*now)), fresh());
    EXPECT_EQ(now == before, step.same);
    before = std::move(now);
  }
}

// What the loop keeps of its own (the reading, the runs in flight, the
// back-offs, the account hold, the last fetch's failure) changed in turn
// the way the loop changes it. A step named "alone" moves one input of the
// record and nothing else it is made from: a record kept past it would
// still show the step undone.
TEST_F(SchedulerTest, AStatusIsMadeAgainForEachMoveOfTheLoopsStateAndKeptBetween) {
  Answer({.status = 500, .body = "down"});
  cfg_.ParallelN = 0;  // only launches by hand run
  cfg_.SevenDayThreshold = 100;
  // The spread of each 429 back-off, as the steps set it; shared, as the
  // loop may outlive the test's body.
  auto spread = std::make_shared<std::atomic<std::chrono::nanoseconds::rep>>(0);
  auto spreadIs = [&](std::chrono::nanoseconds d) { *spread = d.count(); };
  spreadIs(1s);
  // While set, a run ends at once as one whose agent CLI is logged out.
  auto loggedOut = std::make_shared<std::atomic<bool>>(false);
  // While set, a run fails before the store could take a row of it.
  auto unrecorded = std::make_shared<std::atomic<bool>>(false);
  Options opts;
  opts.Jitter = [spread](std::chrono::nanoseconds d) {
    return d + std::chrono::nanoseconds{spread->load()};
  };
  opts.LaunchFunc = [held = launches_.Func(), loggedOut, unrecorded](
                        const base::CancelToken& cancel, store::Store& st,
                        const config::Config& cfg, const domain::Task& task,
                        const std::optional<domain::Run>& resume, const runner::Params& params,
                        std::shared_ptr<log::Logger> logger) -> base::Status {
    if (*loggedOut)
      return base::Fail(claude::MakeAgentError("Invalid API key \u00b7 Please run /login"));
    if (*unrecorded) return base::Fail("create run: database or disk is full");
    return held(cancel, st, cfg, task, resume, params, std::move(logger));
  };
  // Holds the loop in a tick, its reading in hand and its evaluation to
  // come, so that the test moves what that evaluation reads at a known point.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;  // the next reading's broadcast waits until let go
    bool held = false;
  };
  auto gate = std::make_shared<Gate>();
  onBroadcast_ = [gate](std::string_view event, const BroadcastPayload&) {
    if (event != kEventUsage) return;
    std::unique_lock lk(gate->mu);
    if (!gate->hold) return;
    gate->held = true;
    gate->cv.notify_all();
    gate->cv.wait(lk, [&] { return !gate->hold; });
    gate->held = false;
  };
  auto letGo = [gate] {
    std::lock_guard lk(gate->mu);
    gate->hold = false;
    gate->cv.notify_all();
  };
  // However the body ends, the loop is let go before the fixture stops it.
  struct LetGoOnExit {
    std::function<void()> letGo;
    ~LetGoOnExit() { letGo(); }
  } letGoOnExit{letGo};
  StartLoop(opts);
  ASSERT_TRUE(WaitLog("[WARN] usage fetch failed: usage API returned 500: down"));

  const std::string wait = "waiting for first usage reading \u2014 ";
  const std::string weekReset = base::FormatStamp(clock_.Now() + 10min);
  const auto reading = [&](double five) { return UsageBody(five, kFiveReset, 96, weekReset); };
  auto refreshed = [&](const std::string& line) {
    sched_->RequestRefresh();
    ASSERT_TRUE(WaitLog(line));
  };
  // The same account again: the 429 state forgotten, and a fetch at once.
  auto accountSetAgain = [&](const std::string& line) {
    sched_->SetAccount("", "", "");
    ASSERT_TRUE(WaitLog(line));
  };
  auto readingTaken = [&] {
    const int n = Events(kEventUsage);
    sched_->RequestRefresh();
    ASSERT_TRUE(testutil::Eventually([&] { return Events(kEventUsage) > n; }, "the reading"));
  };
  auto settings = [&](double weekly) {
    config::Config c = sched_->Config();
    c.SevenDayThreshold = weekly;
    sched_->SetConfig(c);
  };
  auto at = [](base::Clock::time_point t) {
    return base::Time::FromSysNanos(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
  };
  base::Clock::time_point until;  // the 429 back-off's end the steps expect
  auto backedOffUntil = [&](const StatusInfo& s, int64_t attempt) {
    EXPECT_EQ(s.RateLimitAttempt, attempt);
    ASSERT_TRUE(s.RateLimitUntil);
    EXPECT_TRUE(s.RateLimitUntil->SameInstant(at(until)))
        << base::FormatRFC3339Nano(*s.RateLimitUntil);
  };
  auto notBackedOff = [](const StatusInfo& s) {
    EXPECT_FALSE(s.RateLimitUntil);
    EXPECT_EQ(s.RateLimitAttempt, 0);
  };
  int64_t task = 0;
  const std::string loggedOutReason =
      "agent CLI not logged in: Invalid API key \u00b7 Please run /login";

  struct Step {
    std::string name;
    std::function<void()> change;
    std::function<void(const StatusInfo&)> shows;
    bool same = false;  // the record made before is handed out again
  };
  const Step steps[] = {
      {"nothing", [] {},
       [&](const StatusInfo& s) {
         EXPECT_EQ(s.BlockedReason, wait + "usage API returned 500: down");
       },
       true},
      {"the fetch failing otherwise, alone",
       [&] {
         Answer({.status = 503, .body = "still down"});
         refreshed("[WARN] usage fetch failed: usage API returned 503: still down");
       },
       [&](const StatusInfo& s) {
         EXPECT_EQ(s.BlockedReason, wait + "usage API returned 503: still down");
       }},
      {"a 429",
       [&] {
         Answer({.status = 429, .body = "{}"});
         until = clock_.Now() + 31s;
         refreshed("[WARN] usage API rate limited (429), attempt 1, backing off 31s");
       },
       [&](const StatusInfo& s) { backedOffUntil(s, 1); }},
      {"the account set again and a 429 again: the back-off's end alone",
       [&] {
         spreadIs(2s);
         until = clock_.Now() + 32s;
         accountSetAgain("[WARN] usage API rate limited (429), attempt 1, backing off 32s");
       },
       [&](const StatusInfo& s) { backedOffUntil(s, 1); }},
      {"the back-off over", [&] { clock_.Advance(32s); }, notBackedOff},
      {"a second 429 in a row",
       [&] {
         spreadIs(1s);
         until = clock_.Now() + 65s;
         refreshed("[WARN] usage API rate limited (429), attempt 2, backing off 1m5s");
       },
       [&](const StatusInfo& s) { backedOffUntil(s, 2); }},
      // Spread to end where the last one did: only the count tells them apart.
      {"the account set again and a first 429 again: the count alone",
       [&] {
         spreadIs(until - clock_.Now() - 30s);
         accountSetAgain("[WARN] usage API rate limited (429), attempt 1, backing off 1m5s");
       },
       [&](const StatusInfo& s) { backedOffUntil(s, 1); }},
      {"the back-off over again", [&] { clock_.Advance(65s); }, notBackedOff},
      {"a first reading",
       [&] {
         Answer({.body = reading(10)});
         readingTaken();
       },
       [&](const StatusInfo& s) {
         ASSERT_TRUE(s.CapturedAt);
         EXPECT_TRUE(s.CapturedAt->SameInstant(at(clock_.Now())));
         EXPECT_EQ(s.FiveHourUtil, 10);
         EXPECT_EQ(s.BlockedReason, "");
         notBackedOff(s);
       }},
      {"three seconds on", [&] { clock_.Advance(3s); }, nullptr},
      {"a new reading, alone",
       [&] {
         Answer({.body = reading(30)});
         readingTaken();
       },
       [&](const StatusInfo& s) { EXPECT_EQ(s.FiveHourUtil, 30); }},
      {"three seconds on and a failed fetch beside the reading, its tick held",
       [&] {
         Answer({.status = 500, .body = "down"});
         clock_.Advance(3s);
         {
           std::lock_guard lk(gate->mu);
           gate->hold = true;
         }
         sched_->RequestRefresh();
         ASSERT_TRUE(testutil::Eventually(
             [&] {
               std::lock_guard lk(gate->mu);
               return gate->held;
             },
             "the tick held at its reading"));
       },
       [&](const StatusInfo& s) {
         EXPECT_EQ(s.FiveHourUtil, 30);
         EXPECT_EQ(s.BlockedReason, "") << "told only while no reading is held";
       }},
      {"a lower weekly threshold, alone", [&] { settings(95); },
       [&](const StatusInfo& s) { EXPECT_EQ(s.BlockedReasonCode, "weekly_exhausted"); }},
      {"the tick let go: the weekly back-off alone",
       [&] {
         letGo();
         ASSERT_TRUE(
             WaitLog("[WARN] 7-day utilization 96% >= 95%, backing off until " + weekReset));
       },
       [&](const StatusInfo& s) {
         ASSERT_TRUE(s.BackoffUntil);
         EXPECT_EQ(base::FormatRFC3339Nano(*s.BackoffUntil), weekReset);
       }},
      {"the weekly threshold back", [&] { settings(100); },
       [&](const StatusInfo& s) { EXPECT_EQ(s.BlockedReasonCode, "weekly_backoff"); }},
      {"the week's reset passed", [&] { clock_.Advance(10min); },
       [&](const StatusInfo& s) {
         EXPECT_TRUE(s.BackoffUntil) << "kept until a tick";
         EXPECT_EQ(s.BlockedReasonCode, "");
       }},
      {"the same failure again, and the back-off cleared: the back-off alone",
       [&] {
         sched_->RequestRefresh();
         ASSERT_TRUE(testutil::Eventually([&] { return !sched_->CurrentStatus()->BackoffUntil; },
                                          "the weekly back-off cleared"));
       },
       [&](const StatusInfo& s) { EXPECT_FALSE(s.BackoffUntil); }},
      {"a new task", [&] { task = MustCreateTask("by hand"); },
       [&](const StatusInfo& s) {
         ASSERT_TRUE(forecastFor(s, task));
         EXPECT_EQ(forecastFor(s, task)->ReasonCode, "workers_busy");
       }},
      {"a launch by hand, held in flight: alone", [&] { ASSERT_OK(sched_->RunNow(task)); },
       [&](const StatusInfo& s) {
         EXPECT_EQ(s.RunningCount, 1);
         ASSERT_TRUE(forecastFor(s, task));
         EXPECT_EQ(forecastFor(s, task)->ReasonCode, "running");
       }},
      {"the run ended: alone",
       [&] {
         launches_.Release(task);
         ASSERT_TRUE(testutil::Eventually([&] { return TaskEvents(kEventRunComplete).size() == 1; },
                                          "the run's end"));
       },
       [&](const StatusInfo& s) {
         EXPECT_EQ(s.RunningCount, 0);
         ASSERT_TRUE(forecastFor(s, task));
         EXPECT_EQ(forecastFor(s, task)->ReasonCode, "workers_busy");
       }},
      {"a run that finds the agent logged out: the account hold alone",
       [&] {
         *loggedOut = true;
         ASSERT_OK(sched_->RunNow(task));
         ASSERT_TRUE(testutil::Eventually([&] { return TaskEvents(kEventRunComplete).size() == 2; },
                                          "the run's end"));
       },
       [&](const StatusInfo& s) {
         EXPECT_EQ(s.BlockedReasonCode, "account_unusable");
         EXPECT_EQ(s.BlockedReason, loggedOutReason);
         EXPECT_EQ(s.RunningCount, 0);
       }},
      {"new credentials, and the hold lifted: alone",
       [&] {
         testutil::WriteFile(root_ / "home" / ".claude" / ".credentials.json",
                             R"({"claudeAiOauth":{"accessToken":"a-new","expiresAt":0}})");
         refreshed("[INFO] agent account credentials changed; launches resume");
       },
       [&](const StatusInfo& s) { EXPECT_EQ(s.BlockedReasonCode, "workers_busy"); }},
      {"a run by hand whose end the store could not take: its wait alone",
       [&] {
         *loggedOut = false;
         *unrecorded = true;
         ASSERT_OK(sched_->RunNow(task));
         ASSERT_TRUE(testutil::Eventually([&] { return TaskEvents(kEventRunComplete).size() == 3; },
                                          "the run's end"));
       },
       [&](const StatusInfo& s) {
         ASSERT_TRUE(forecastFor(s, task));
         EXPECT_EQ(forecastFor(s, task)->ReasonCode, "retry_backoff");
       }},
  };
  auto before = sched_->CurrentStatus();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto now = sched_->CurrentStatus();
    EXPECT_EQ(now == before, step.same);
    if (step.shows) step.shows(*now);
    EXPECT_EQ(sched_->CurrentStatus(), now) << "read again with nothing changed";
    before = std::move(now);
  }
}

// Readers that arrive while a record is being made (held here in the token's
// freshness, which starts the keychain tool, a stand-in that waits until let
// go) wait for it or for the one next build, never each for a build of
// their own in turn, and each is handed a record that shows every write
// made before it asked. Writes come between the readers, so no two of them
// asked in the same state.
TEST_F(SchedulerTest, ReadersArrivingDuringABuildWaitForOneNextBuildThatShowsTheirWrites) {
  const fs::path marks = root_ / "security-marks";
  fs::create_directories(marks);
  const fs::path tool = root_ / "bin" / "security";
  testutil::WriteFile(tool, fmt::format(R"sh(#!/bin/sh
d='{}'
touch "$d/started.$$"
end=$(($(date +%s) + 30))
while [ ! -e "$d/go" ] && [ "$(date +%s)" -lt "$end" ]; do sleep 0.05; done
exit 44
)sh",
                                        marks.string()));
  fs::permissions(tool, fs::perms::owner_all);
  cfg_.ClaudeConfigDir = (root_ / "account").string();
  fs::create_directories(cfg_.ClaudeConfigDir);
  Scheduler s(*store_, cfg_, *client_, logger_, clock_, {});
  // However the body ends, the stand-in lets the threads go.
  struct LetGo {
    fs::path go;
    ~LetGo() { testutil::WriteFile(go, ""); }
  } letGo{marks / "go"};
  auto started = [&] {
    for (const auto& e : fs::directory_iterator(marks))
      if (e.path().filename().string().starts_with("started.")) return true;
    return false;
  };

  std::shared_ptr<const StatusInfo> first;
  std::jthread builder([&] { first = s.CurrentStatus(); });
  ASSERT_TRUE(testutil::Eventually(started, "the first build in the keychain tool"));

  struct Reader {
    std::string wrote;
    std::atomic<pid_t> tid{0};
    std::shared_ptr<const StatusInfo> got;
    std::jthread thread;
  };
  Reader readers[3];
  std::vector<int64_t> written;
  for (int i = 0; i < 3; ++i) {
    Reader& r = readers[i];
    r.wrote = fmt::format("written before reader {}", i);
    written.push_back(MustCreateTask(r.wrote));
    r.thread = std::jthread([&r, &s] {
      r.tid = ::gettid();
      r.got = s.CurrentStatus();
    });
    ASSERT_TRUE(testutil::Eventually(
        [&] { return r.tid != 0 && testutil::ProcState(r.tid) == 'S'; }, "the reader waiting"));
  }
  testutil::WriteFile(marks / "go", "");
  builder.join();
  for (Reader& r : readers) r.thread.join();

  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(readers[i].wrote);
    ASSERT_TRUE(readers[i].got);
    for (int w = 0; w <= i; ++w) EXPECT_TRUE(forecastFor(*readers[i].got, written[w]));
    EXPECT_EQ(readers[i].got, readers[0].got) << "each reader waited for a build of its own";
  }
  ASSERT_TRUE(first);
  EXPECT_EQ(first->TokenFreshness, "error");
}

TEST_F(SchedulerTest, LaunchesResumableWorkFirstThenTheQueueInOrder) {
  const int64_t q1 = MustCreateTask("queued one");
  const int64_t q2 = MustCreateTask("queued two");
  const int64_t r1 = Resumable("resumable one", "sess-1");
  // Its older run has a session, its newest none: never a candidate.
  const int64_t noSession = Resumable("no session", "sess-old");
  ASSERT_OK_AND_ASSIGN(auto newest, store_->CreateRun(noSession, "", "quorlane/y", "/repo", "", 2));
  ASSERT_OK(store_->SetRunStatus(newest.ID, "errored"));
  cfg_.ParallelN = 10;
  StartLoop();

  ASSERT_TRUE(testutil::Eventually([&] { return launches_.Count() == 3; }, "three launches"));
  Settle();
  EXPECT_EQ(launches_.Count(), 3u);
  EXPECT_FALSE(launches_.For(noSession));
  EXPECT_THAT(LogWith("launching task"),
              ElementsAre(fmt::format("[INFO] launching task {} (resumable one), timeout=1h15m0s, "
                                      "resume=true \u2014 ready",
                                      r1),
                          fmt::format("[INFO] launching task {} (queued one), timeout=1h15m0s, "
                                      "resume=false \u2014 ready",
                                      q1),
                          fmt::format("[INFO] launching task {} (queued two), timeout=1h15m0s, "
                                      "resume=false \u2014 ready",
                                      q2)));
  auto resumed = launches_.For(r1);
  ASSERT_TRUE(resumed);
  ASSERT_OK_AND_ASSIGN(auto latest, store_->LatestRunForTask(r1));
  EXPECT_EQ(resumed->resumeRun, latest->ID);
  EXPECT_EQ(resumed->params.WindowID, kFiveReset);
  EXPECT_EQ(resumed->params.Timeout, 75min);
  EXPECT_FALSE(launches_.For(q1)->resumeRun);
}

TEST_F(SchedulerTest, WorkerCapHoldsUntilARunEndsAndTheExitPathFrees) {
  const int64_t a = MustCreateTask("a");
  const int64_t b = MustCreateTask("b");
  const int64_t c = MustCreateTask("c");
  cfg_.ParallelN = 2;
  StartLoop();
  ASSERT_TRUE(testutil::Eventually([&] { return launches_.Count() == 2; }, "two launches"));
  Settle();
  EXPECT_EQ(launches_.Count(), 2u);
  auto st = sched_->Status();
  EXPECT_EQ(st.BlockedReasonCode, "workers_busy");
  EXPECT_EQ(st.BlockedReason, "queued \u2014 all 2 workers busy");
  EXPECT_TRUE(sched_->IsInflight(a));

  ASSERT_OK(store_->SetTaskStatus(a, "done"));  // what the run itself would record
  launches_.Release(a);
  ASSERT_TRUE(testutil::Eventually([&] { return !TaskEvents(kEventRunComplete).empty(); },
                                   "a run to complete"));
  EXPECT_THAT(TaskEvents(kEventRunComplete), ElementsAre(a));
  EXPECT_FALSE(sched_->IsInflight(a));
  Refresh();
  ASSERT_TRUE(testutil::Eventually([&] { return launches_.For(c).has_value(); },
                                   "the third task's launch"));
  EXPECT_TRUE(sched_->IsInflight(b));
}

TEST_F(SchedulerTest, RunNowChecksInOrderAndForcesALaunchPastASpentSession) {
  Answer({.body = UsageBody(100, kFiveReset, 20, kWeekReset)});
  cfg_.MaxAttempts = 3;
  // Failing it is the first tick's last act: once announced, the tick is over.
  const int64_t sentinel = Resumable("sentinel", "sess", 3);
  StartLoop();
  ASSERT_TRUE(
      testutil::Eventually([&] { return !TaskEvents(kEventRunUpdate).empty(); }, "a run update"));
  ASSERT_THAT(TaskEvents(kEventRunUpdate), ElementsAre(sentinel));

  const int64_t backlog = MustCreateTask("backlog", "backlog");
  const int64_t queued = MustCreateTask("by hand");
  const int64_t noSession = Resumable("no session", "");
  const int64_t capped = Resumable("capped", "sess", 3);
  struct Row {
    std::string name;
    int64_t task;
    bool dryRun;
    std::string want;  // "" for success
  };
  const std::vector<Row> rows = {
      {"missing", 9999, true, "task not found: get task 9999: no rows in result set"},
      {"backlog", backlog, true, "task status is backlog, must be queued or resumable"},
      {"no claude on PATH", queued, false, "claude binary not found"},
      {"no session", noSession, true, fmt::format("task {} is not launchable", noSession)},
      {"attempt cap", capped, true, fmt::format("task {} gave up after 3 attempts", capped)},
      {"launch", queued, true, ""},
      {"again", queued, true, fmt::format("task {} is already running", queued)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    config::Config c = sched_->Config();
    c.DryRun = row.dryRun;
    sched_->SetConfig(c);
    auto st = sched_->RunNow(row.task);
    if (row.want.empty()) {
      EXPECT_OK(st);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message, row.want);
    }
  }
  ASSERT_OK_AND_ASSIGN(auto cappedTask, store_->GetTask(capped));
  EXPECT_EQ(cappedTask.Status, "resumable");
  EXPECT_THAT(LogWith("launching task"),
              ElementsAre(fmt::format("[INFO] launching task {} (by hand), timeout=1h15m0s, "
                                      "resume=false \u2014 launched by hand",
                                      queued)));

  // Counted as running: the next evaluation suspends it, and fails the
  // capped task the check above only refused.
  Refresh();
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto ev = TaskEvents(kEventRunUpdate);
        return std::find(ev.begin(), ev.end(), capped) != ev.end();
      },
      "the capped task's run update"));
  EXPECT_EQ(store_->GetTask(capped)->Status, "failed");
  EXPECT_THAT(LogWith(fmt::format("task {} (capped)", capped)),
              ElementsAre(fmt::format(
                  "[WARN] task {} (capped): gave up after 3 attempts, marking failed", capped)));
  ASSERT_TRUE(testutil::Eventually([&] { return launches_.For(queued)->done; },
                                   "the suspended run to return"));
  auto cause = launches_.For(queued)->token.Cause();
  ASSERT_TRUE(cause);
  const auto* suspended = cause->As<runner::Suspended>();
  ASSERT_NE(suspended, nullptr);
  EXPECT_EQ(base::FormatRFC3339Nano(suspended->ResetAt), kFiveReset);
  EXPECT_THAT(
      LogWith("suspending task"),
      testing::Contains(fmt::format(
          "[INFO] suspending task {}: session spent (100%) \u2014 new session in 2h0m0s", queued)));
}

// A run function whose calls end as the test lists them, one per call
// (success once the list is used up); the task stays as it was, as a
// failed run leaves a queued task.
class Outcomes {
 public:
  explicit Outcomes(std::vector<base::Status> ends) : ends_(std::move(ends)) {}

  // Each launch leaves its run row as a run would: succeeded, or errored
  // and marked for the wait before the next launch (a logged-out CLI holds
  // the account instead).
  runner::RunFunc Func() {
    return [this](const base::CancelToken&, store::Store& st, const config::Config&,
                  const domain::Task& task, const std::optional<domain::Run>&,
                  const runner::Params&, std::shared_ptr<log::Logger>) -> base::Status {
      std::lock_guard lk(mu_);
      tasks_.push_back(task.ID);
      const base::Status end = next_ < ends_.size() ? ends_[next_++] : base::Status{};
      auto run = st.CreateRun(task.ID, "", "", "", "", 1);
      EXPECT_TRUE(run) << run.error().message;
      if (!run) return end;
      EXPECT_TRUE(st.FinishRun(run->ID, end ? "succeeded" : "errored", 0, 0, "",
                               end ? "" : end.error().message, ""));
      if (!end && !end.error().Is(base::ErrorKind::Unauthenticated)) {
        EXPECT_TRUE(st.SetRunErrorBackoff(run->ID));
      }
      return end;
    };
  }
  std::vector<int64_t> Tasks() {
    std::lock_guard lk(mu_);
    return tasks_;
  }

 private:
  std::mutex mu_;
  std::vector<base::Status> ends_;
  size_t next_ = 0;
  std::vector<int64_t> tasks_;
};

// After a failed run its task waits 1, 2, 4 ... minutes before the next
// launch; a launch by hand passes the wait and a success ends it.
TEST_F(SchedulerTest, FailedRunsWaitLongerEachTimeUntilASuccess) {
  const int64_t t = MustCreateTask("flaky");
  Outcomes outcomes({base::Fail("API Error: 529 overloaded_error"),
                     base::Fail("API Error: 529 overloaded_error")});
  StartLoop({.LaunchFunc = outcomes.Func()});
  ASSERT_TRUE(testutil::Eventually([&] { return outcomes.Tasks().size() == 1; },
                                   "the first run's outcome"));
  ASSERT_TRUE(testutil::Eventually([&] { return !sched_->IsInflight(t); },
                                   "the run to leave the in-flight set"));
  Settle();
  EXPECT_EQ(outcomes.Tasks().size(), 1u) << "relaunched at once";
  auto f = forecastFor(sched_->Status(), t);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ReasonCode, "retry_backoff");
  EXPECT_EQ(f->Reason, "retrying after an error in 1m0s");
  EXPECT_EQ(sched_->Status().BlockedReasonCode, "retry_backoff");
  EXPECT_THAT(LogWith("next launch"),
              ElementsAre(fmt::format(
                  "[INFO] task {}: next launch in 1m0s (1 failed run(s) in a row)", t)));

  clock_.Advance(57s);  // with Refresh's 3 s, the minute is over
  Refresh();
  ASSERT_TRUE(testutil::Eventually([&] { return outcomes.Tasks().size() == 2; },
                                   "the second run's outcome"));
  ASSERT_TRUE(testutil::Eventually([&] { return !LogWith("2 failed run(s)").empty(); },
                                   "the failed runs' log line"));
  Settle();
  EXPECT_EQ(outcomes.Tasks().size(), 2u);
  f = forecastFor(sched_->Status(), t);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Reason, "retrying after an error in 2m0s");

  // The wait lives in the store's runs: a restart keeps it.
  StopLoop();
  StartLoop({.LaunchFunc = outcomes.Func()});
  Settle();
  EXPECT_EQ(outcomes.Tasks().size(), 2u) << "relaunched after the restart";
  f = forecastFor(sched_->Status(), t);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ReasonCode, "retry_backoff");

  // By hand it goes at once; its success ends the waits.
  ASSERT_OK(sched_->RunNow(t));
  ASSERT_TRUE(testutil::Eventually([&] { return outcomes.Tasks().size() == 3; },
                                   "the third run's outcome"));
  ASSERT_TRUE(testutil::Eventually([&] { return !sched_->IsInflight(t); },
                                   "the run to leave the in-flight set"));
  Refresh();
  ASSERT_TRUE(testutil::Eventually([&] { return outcomes.Tasks().size() >= 4; }, "a fourth run"))
      << "a task whose last run succeeded waits for nothing";
  StopLoop();  // before the outcomes go
}

// Giving up on a task at the attempt cap cleans up its worktree only where
// its last run's own clean-up did not run to its end: a second pass over a
// worktree that clean-up kept (the agent's work on a kept branch its commit
// hook refused) would take that kept branch for someone else's, make
// another and say the work was somewhere it is not.
TEST_F(SchedulerTest, GivingUpOnATaskCleansUpOnlyWhatItsRunsEndDidNot) {
  for (const bool cutShort : {false, true}) {
    SCOPED_TRACE(cutShort ? "its end was cut short" : "its end cleaned up");
    testutil::GitWorld world;
    const std::string repo = world.Clone("widget");
    if (!cutShort)
      testutil::WriteFile(fs::path(repo) / ".git/hooks/pre-commit", "#!/bin/sh\nexit 1\n",
                          fs::perms::owner_all);
    cfg_.MaxAttempts = 1;
    cfg_.WorktreeRoot = (world.Root() / "worktrees").string();
    fs::create_directories(cfg_.WorktreeRoot);
    const int64_t t = MustCreateTask("capped");
    const std::string ws = cfg_.WorktreeRoot + "/task-" + std::to_string(t);
    const std::string branch = "quorlane/" + std::to_string(t) + "-capped";
    std::atomic<int64_t> runID = 0;
    // The run's last attempt, its workspace marked as a run marks it; the
    // agent left changes on a branch of its own.
    const runner::RunFunc lastAttempt =
        [&](const base::CancelToken& cancel, store::Store& st, const config::Config& cfg,
            const domain::Task& task, const std::optional<domain::Run>&, const runner::Params&,
            std::shared_ptr<log::Logger> logger) -> base::Status {
      world.Git(repo, {"worktree", "add", "-q", "-b", branch, ws, "origin/main"});
      if (!cutShort) world.Git(ws, {"checkout", "-q", "-b", "agent-side"});
      testutil::WriteFile(fs::path(ws) / "notes.txt", "unsaved\n");
      auto run = st.CreateRun(task.ID, ws, branch, repo, "", 3);
      EXPECT_TRUE(run);
      if (!run) return base::Fail("no run");
      runID = run->ID;
      {
        auto lock = git::WorkspaceLock::Acquire(cancel, ws);
        EXPECT_TRUE(lock);
        if (lock) runner::internal::recordPendingCleanup(*lock, run->ID, task.ID, {});
      }
      EXPECT_TRUE(st.SetRunSessionID(run->ID, "sess"));
      if (!cutShort)
        runner::CheckpointAndRemove(cancel, ws, repo, run->ID, branch,
                                    runner::WorkspaceRoots::Of(cfg), logger);
      EXPECT_TRUE(st.FinishRun(run->ID, "errored", 0, 1, "", "claude exited 1", ""));
      EXPECT_TRUE(st.SetRunErrorBackoff(run->ID));  // a failure: it counts toward the cap
      EXPECT_TRUE(st.SetTaskStatus(task.ID, "resumable"));
      return base::Fail("claude exited 1");
    };
    StartLoop({.LaunchFunc = lastAttempt});
    ASSERT_TRUE(testutil::Eventually([&] { return runID != 0 && !sched_->IsInflight(t); },
                                     "the run to end"));
    Refresh();
    ASSERT_TRUE(WaitLog(
        fmt::format("[WARN] task {} (capped): gave up after 1 attempts, marking failed", t)));
    Refresh();  // a later tick: whatever giving up started has started
    ASSERT_TRUE(
        testutil::Eventually([] { return base::DetachedRunning() == 0; }, "the clean-ups to end"));
    StopLoop();

    if (cutShort) {
      EXPECT_FALSE(fs::exists(ws));
      EXPECT_EQ(world.Git(world.Origin(), {"show", branch + ":notes.txt"}), "unsaved");
    } else {
      const std::string kept =
          world.Git(repo, {"for-each-ref", "--format=%(refname:short)",
                           "refs/heads/quorlane/" + std::to_string(t) + "-kept-*"});
      ASSERT_THAT(kept, testing::MatchesRegex("quorlane/[0-9]+-kept-[0-9TZ]+"))
          << "one kept branch";
      EXPECT_EQ(world.Git(ws, {"rev-parse", "--abbrev-ref", "HEAD"}), kept);
      EXPECT_EQ(testutil::ReadFile(fs::path(ws) / "notes.txt"), "unsaved\n");
      EXPECT_THAT(LogWith("keeping worktree"),
                  ElementsAre(fmt::format("[WARN] run {}: keeping worktree {} (uncommitted "
                                          "changes would be lost)",
                                          runID.load(), ws)));
      EXPECT_THAT(LogWith("not the task's"),
                  ElementsAre(testing::HasSubstr(
                      "was on branch agent-side, not the task's " + branch +
                      ": its changes could not be committed on branch " + kept)));
    }
  }
}

// A task its last failure brings to the attempt cap is given up, not
// launched again: no next launch is said for it.
TEST_F(SchedulerTest, ATaskAtItsAttemptCapIsGivenUpWithoutANextLaunch) {
  cfg_.MaxAttempts = 2;
  const std::string failure = "API Error: 529 overloaded_error";
  auto failedRun = [&](store::Store& st, int64_t task, int64_t attempt) {
    auto r = st.CreateRun(task, "", "", "/repo", "", attempt);
    ASSERT_OK(r);
    ASSERT_OK(st.SetRunSessionID(r->ID, "sess-capped"));
    ASSERT_OK(st.FinishRun(r->ID, "errored", 0, 0, "", failure, ""));
    ASSERT_OK(st.SetRunErrorBackoff(r->ID));
    ASSERT_OK(st.SetTaskStatus(task, "resumable"));
  };
  const int64_t t = MustCreateTask("capped");
  failedRun(*store_, t, 1);
  runner::RunFunc second = [&](const base::CancelToken&, store::Store& st, const config::Config&,
                               const domain::Task& task, const std::optional<domain::Run>&,
                               const runner::Params&,
                               std::shared_ptr<log::Logger>) -> base::Status {
    failedRun(st, task.ID, 2);
    return base::Fail(failure);
  };
  // Its first failure's wait is over.
  clock_.Advance(2min);
  StartLoop({.LaunchFunc = second});
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        const auto done = TaskEvents(kEventRunComplete);
        return std::find(done.begin(), done.end(), t) != done.end();
      },
      "the second run's end"));
  Refresh();
  EXPECT_TRUE(
      WaitLog(fmt::format("[WARN] task {} (capped): gave up after 2 attempts, marking failed", t)));
  EXPECT_THAT(LogWith("next launch"), IsEmpty());
  ASSERT_OK_AND_ASSIGN(auto task, store_->GetTask(t));
  EXPECT_EQ(task.Status, "failed");
}

// The daemon's own stops (a shutdown, a suspension) cost the task no
// attempt: under a cap of 2 it goes on through two restarts and a
// suspension, its runs keep their attempt numbers, and its second failed
// run is what fails it.
TEST_F(SchedulerTest, OnlyFailedRunsCountTowardTheAttemptCap) {
  cfg_.MaxAttempts = 2;
  cfg_.ParallelN = 1;
  const int64_t t = MustCreateTask("long task");
  auto status = [&] { return store_->GetTask(t)->Status; };
  StartLoop({.LaunchFunc = runs_.Func()});
  ASSERT_TRUE(Launched(t, 1));
  for (size_t n : {2u, 3u}) {
    SCOPED_TRACE(n);
    StopLoop();
    EXPECT_EQ(status(), "resumable");
    StartLoop({.LaunchFunc = runs_.Func()});
    ASSERT_TRUE(Launched(t, n)) << "the task is " << status();
  }
  ASSERT_TRUE(testutil::Eventually([&] { return !sched_->Status().RunningRuns.empty(); },
                                   "the run in the status"));
  EXPECT_EQ(sched_->Status().RunningRuns[0].Attempt, 3);

  // Suspended at the threshold, resumed once the reading has fallen (and
  // ten minutes after the restarts' launches).
  Reading(100);
  ASSERT_TRUE(Ended(t));
  clock_.Advance(10min);
  Reading(10);
  ASSERT_TRUE(Launched(t, 4)) << "the task is " << status();

  // A failure counts: the task waits for its retry, not failed yet.
  runs_.End(t, Runs::Ending::Failure);
  ASSERT_TRUE(Ended(t));
  Settle();
  EXPECT_EQ(status(), "resumable");
  auto f = forecastFor(sched_->Status(), t);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ReasonCode, "retry_backoff");
  clock_.Advance(1min);
  Refresh();
  ASSERT_TRUE(Launched(t, 5));
  runs_.End(t, Runs::Ending::Failure);
  ASSERT_TRUE(Ended(t));
  Refresh();
  ASSERT_TRUE(testutil::Eventually([&] { return status() == "failed"; }, "the task failed"));
  EXPECT_THAT(LogWith("gave up"),
              ElementsAre(fmt::format(
                  "[WARN] task {} (long task): gave up after 2 attempts, marking failed", t)));
  std::vector<int64_t> attempts;
  for (const auto& l : runs_.Of(t)) attempts.push_back(l.attempt);
  EXPECT_THAT(attempts, ElementsAre(1, 2, 3, 4, 5));
}

// A reading that moves back and forth across the threshold suspends a task
// once: it is launched again only once the reading has clearly fallen, and
// never a third time within ten minutes, also over a restart.
TEST_F(SchedulerTest, AReadingHoveringAtTheThresholdDoesNotRelaunchTheTaskEachTime) {
  cfg_.UtilThreshold = 95;
  cfg_.ParallelN = 1;
  const int64_t t = MustCreateTask("hovering");
  // Each tick is 3 s later: the time left shrinks towards 1h59m0s.
  auto expectHeld = [&](const std::string& text) {
    const StatusInfo st = sched_->Status();
    auto f = forecastFor(st, t);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ReasonCode, "relaunch_hold");
    EXPECT_THAT(f->Reason, ::testing::AnyOf(text + "2h0m0s", text + "1h59m0s"));
    EXPECT_EQ(st.BlockedReasonCode, "relaunch_hold");
    EXPECT_EQ(st.BlockedReason, f->Reason);
  };
  const std::string hovering =
      "suspended at the session threshold \u2014 resumes below 90% or with the new session in ";

  Answer({.body = UsageBody(94, kFiveReset, 20, kWeekReset)});
  StartLoop({.LaunchFunc = runs_.Func()});
  ASSERT_TRUE(Launched(t, 1));
  Reading(95);
  ASSERT_TRUE(Ended(t));
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    Reading(94);
    Settle();
    EXPECT_EQ(runs_.Of(t).size(), 1u) << "relaunched on a reading just below the threshold";
    expectHeld(hovering);
    Reading(95);
  }
  EXPECT_EQ(LogWith("suspending task").size(), 1u);
  EXPECT_EQ(LogWith("launching task").size(), 1u);

  // Clearly below: it goes. Suspended again, it waits out the ten minutes
  // since its first launch however the reading falls, a restart too.
  Reading(89);
  ASSERT_TRUE(Launched(t, 2));
  Reading(95);
  ASSERT_TRUE(Ended(t));
  Reading(40);
  Settle();
  EXPECT_EQ(runs_.Of(t).size(), 2u) << "a third launch within ten minutes";
  {
    const StatusInfo st = sched_->Status();
    auto f = forecastFor(st, t);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ReasonCode, "relaunch_hold");
    EXPECT_THAT(f->Reason,
                ::testing::StartsWith("relaunched twice in 10m0s \u2014 next launch in "));
  }
  StopLoop();
  StartLoop({.LaunchFunc = runs_.Func()});
  Settle();
  EXPECT_EQ(runs_.Of(t).size(), 2u) << "relaunched after the restart";
  ASSERT_TRUE(forecastFor(sched_->Status(), t));
  EXPECT_EQ(forecastFor(sched_->Status(), t)->ReasonCode, "relaunch_hold");
  clock_.Advance(10min);
  Refresh();
  ASSERT_TRUE(Launched(t, 3));
}

// A failed run whose end the store could not take (a full disk: not even
// its row was made) leaves nothing in the store to hold its task; it waits
// all the same, 1 minute and then 2, rather than being launched again at
// once for as long as the disk stays full.
TEST_F(SchedulerTest, AFailureTheStoreCouldNotRecordStillWaitsBeforeTheNextLaunch) {
  const int64_t t = MustCreateTask("on a full disk");
  std::mutex mu;
  int calls = 0;
  auto launched = [&] {
    std::lock_guard lk(mu);
    return calls;
  };
  StartLoop(
      {.LaunchFunc = [&](const base::CancelToken&, store::Store&, const config::Config&,
                         const domain::Task&, const std::optional<domain::Run>&,
                         const runner::Params&, std::shared_ptr<log::Logger>) -> base::Status {
        std::lock_guard lk(mu);
        ++calls;
        return base::Fail("create run: database or disk is full");
      }});
  for (int n : {1, 2}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(testutil::Eventually([&] { return launched() == n; }, "the launch"));
    ASSERT_TRUE(testutil::Eventually([&] { return !sched_->IsInflight(t); },
                                     "the run to leave the in-flight set"));
    Settle();
    EXPECT_EQ(launched(), n) << "launched again at once";
    auto f = forecastFor(sched_->Status(), t);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->ReasonCode, "retry_backoff");
    EXPECT_EQ(f->Reason, fmt::format("retrying after an error in {}m0s", n));
    EXPECT_THAT(LogWith("could not be recorded"),
                ::testing::Contains(fmt::format(
                    "[WARN] task {}: the end of its run could not be recorded (create run: "
                    "database or disk is full); next launch in {}m0s",
                    t, n)));
    clock_.Advance(std::chrono::minutes(n) - 3s);  // with Refresh's 3 s, the wait is over
    Refresh();
  }
  StopLoop();  // before what the run function uses goes
}

// A run that shows the account cannot be used holds every launch, says so
// once, and lets go when the account's credentials change.
TEST_F(SchedulerTest, AnUnusableAccountHoldsLaunchesUntilItsCredentialsChange) {
  const int64_t a = MustCreateTask("first");
  const int64_t b = MustCreateTask("second");
  cfg_.ParallelN = 1;
  Outcomes outcomes(
      {base::Fail(claude::MakeAgentError("Invalid API key \u00b7 Please run /login"))});
  StartLoop({.LaunchFunc = outcomes.Func()});
  ASSERT_TRUE(
      testutil::Eventually([&] { return !outcomes.Tasks().empty(); }, "the first run's outcome"));
  ASSERT_TRUE(testutil::Eventually([&] { return !sched_->IsInflight(a); },
                                   "the run to leave the in-flight set"));
  Settle();
  Settle();
  EXPECT_THAT(outcomes.Tasks(), ElementsAre(a));
  const StatusInfo held = sched_->Status();
  EXPECT_EQ(held.BlockedReasonCode, "account_unusable");
  EXPECT_EQ(held.BlockedReason,
            "agent CLI not logged in: Invalid API key \u00b7 Please run /login");
  ASSERT_TRUE(forecastFor(held, b));
  EXPECT_EQ(forecastFor(held, b)->ReasonCode, "account_unusable");
  EXPECT_THAT(LogWith("launches held"),
              ElementsAre("[WARN] launches held until the agent account's credentials change: "
                          "agent CLI not logged in: Invalid API key \u00b7 Please run /login"));

  // The user logs in: the default account's credentials file appears.
  testutil::WriteFile(root_ / "home" / ".claude" / ".credentials.json",
                      R"({"claudeAiOauth":{"accessToken":"a-new","expiresAt":0}})");
  Refresh();
  ASSERT_TRUE(testutil::Eventually([&] { return outcomes.Tasks().size() >= 2; }, "a second run"));
  EXPECT_TRUE(WaitLog("[INFO] agent account credentials changed; launches resume"));
  StopLoop();  // before the outcomes go
}

// Runs the agent refused by a limit hold back what that limit covers until
// its reset: a model's weekly limit the tasks on that model, the account's
// limits every task, whatever the reading says.
TEST_F(SchedulerTest, RefusedLimitsHoldWhatTheyCoverUntilTheirReset) {
  cfg_.ParallelN = 10;
  const std::string reset = base::FormatStamp(clock_.Now() + 2h);
  auto refused = [&](int64_t task, const std::string& type) { Refused(task, reset, type); };
  const int64_t opusRefused = MustCreateTask("refused on opus");
  refused(opusRefused, "seven_day_opus");
  const int64_t onOpus = MustCreateTask("default model");
  ASSERT_OK_AND_ASSIGN(auto sonnet, store_->CreateTask("sonnet", "p", "/repo", "medium",
                                                       "claude-sonnet-4-5", "queued"));
  const int64_t onSonnet = sonnet.ID;
  StartLoop();
  ASSERT_TRUE(testutil::Eventually([&] { return launches_.For(onSonnet).has_value(); },
                                   "the launch on sonnet"));
  Settle();
  EXPECT_EQ(launches_.Count(), 1u);
  const std::string opusHeld = "seven_day_opus limit reached \u2014 resets in 2h0m0s";
  StatusInfo st = sched_->Status();
  for (int64_t t : {opusRefused, onOpus}) {
    ASSERT_TRUE(forecastFor(st, t)) << t;
    EXPECT_EQ(forecastFor(st, t)->ReasonCode, "limit_hold") << t;
    EXPECT_EQ(forecastFor(st, t)->Reason, opusHeld) << t;
  }

  // The whole account's weekly limit, refused on a task that is done now.
  const int64_t elsewhere = MustCreateTask("elsewhere");
  ASSERT_OK(store_->SetTaskStatus(elsewhere, "done"));
  refused(elsewhere, "seven_day");
  ASSERT_OK_AND_ASSIGN(auto laterTask, store_->CreateTask("later", "p", "/repo", "medium",
                                                          "claude-sonnet-4-5", "queued"));
  const int64_t later = laterTask.ID;
  Settle();
  st = sched_->Status();
  EXPECT_EQ(st.BlockedReasonCode, "agent_limit");
  EXPECT_EQ(st.BlockedReason, "agent refused: seven_day limit reached \u2014 resets in 2h0m0s");
  ASSERT_TRUE(forecastFor(st, later));
  EXPECT_EQ(forecastFor(st, later)->ReasonCode, "agent_limit");
  EXPECT_FALSE(launches_.For(later));

  // Past the reset everything waiting goes.
  clock_.Advance(2h);
  Refresh();
  ASSERT_TRUE(testutil::Eventually([&] { return launches_.Count() == 4; }, "four launches"));
}

// A refusal that came at or past the reset it reports holds what it covers
// for a floor that grows with the task's refusals in a row, so the task is
// not relaunched every tick while the service still refuses.
TEST_F(SchedulerTest, RefusalsPastTheirResetHoldForAGrowingFloor) {
  cfg_.ParallelN = 2;
  const int64_t a = MustCreateTask("refused");
  const int64_t b = MustCreateTask("waits");
  auto refusal = [&](const std::string& reset) { Refused(a, reset, "five_hour"); };
  const std::string dash = " \u2014 ";
  auto floorText = [&](const std::string& d) {
    return "five_hour limit reached" + dash + "still refused after its reset, next try in " + d;
  };
  StartLoop();
  struct Step {
    std::string reset;  // as the CLI reported it
    std::string want;   // the floor, by refusals in a row
  };
  const Step steps[] = {
      {base::FormatStamp(clock_.Now() - 5s), "1m0s"},
      {base::FormatStamp(clock_.Now() + 30s), "2m0s"},  // less than a minute ahead
      {"", "4m0s"},                                     // no reset at all
      {base::FormatStamp(clock_.Now()), "8m0s"},
      {base::FormatStamp(clock_.Now()), "16m0s"},
      {base::FormatStamp(clock_.Now()), "30m0s"},
      {base::FormatStamp(clock_.Now()), "30m0s"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.want);
    refusal(step.reset);
    Settle();
    const StatusInfo st = sched_->Status();
    EXPECT_EQ(st.BlockedReasonCode, "agent_limit");
    EXPECT_EQ(st.BlockedReason, "agent refused: " + floorText(step.want));
    ASSERT_TRUE(forecastFor(st, a));
    EXPECT_EQ(forecastFor(st, a)->ReasonCode, "limit_hold");
    EXPECT_EQ(forecastFor(st, a)->Reason, floorText(step.want));
    ASSERT_TRUE(forecastFor(st, b));
    EXPECT_EQ(forecastFor(st, b)->ReasonCode, "agent_limit");
  }
  EXPECT_EQ(launches_.Count(), 0u);

  // A reset a minute or more ahead is the hold itself, as the CLI says.
  refusal(base::FormatStamp(clock_.Now() + 1h));
  Settle();
  EXPECT_EQ(sched_->Status().BlockedReason,
            "agent refused: five_hour limit reached" + dash + "resets in 1h0m0s");
  clock_.Advance(1h);
  Refresh();
  ASSERT_TRUE(testutil::Eventually([&] { return launches_.Count() == 2; }, "both launches"));
}

// A model's refusal is lifted for the refused task too once a run on that
// model, launched after the refusal, got through; a suspension of the
// daemon's own lets the suspended task resume first as soon as the reading
// clearly allows.
TEST_F(SchedulerTest, OnlyTheAgentsRefusalsHoldAndASuccessLiftsThemForTheRefusedTaskToo) {
  cfg_.ParallelN = 1;
  const int64_t refused = MustCreateTask("refused on opus");
  Refused(refused, base::FormatStamp(clock_.Now() + 30h), "seven_day_opus", "claude-opus-4-6");
  const int64_t byHand = MustCreateTask("run by hand on opus");
  ASSERT_OK(store_->SetTaskStatus(byHand, "pr_created"));
  auto succeededOnOpus = [&] {
    ASSERT_OK_AND_ASSIGN(auto ok, store_->CreateRun(byHand, "", "", "/repo", "", 1));
    ASSERT_OK(store_->SetRunModel(ok.ID, "claude-opus-4-6"));
    ASSERT_OK(store_->FinishRun(ok.ID, "succeeded", 0, 0, "", "", ""));
  };
  // Launched in the refusal's second: it may have come before the refusal.
  succeededOnOpus();

  // Suspended by the daemon with the session's predicted reset ahead; on
  // a model the refusal does not cover.
  ASSERT_OK_AND_ASSIGN(auto onSonnet, store_->CreateTask("suspended", "p", "/repo", "medium",
                                                         "claude-sonnet-4-5", "queued"));
  const int64_t suspended = onSonnet.ID;
  ASSERT_OK_AND_ASSIGN(auto s, store_->CreateRun(suspended, "", "", "/repo", "", 1));
  ASSERT_OK(store_->SetRunSessionID(s.ID, "sess-s"));
  ASSERT_OK(store_->FinishRun(s.ID, "rate_limited", 0, 0, "",
                              "suspended until the next session at 2026-03-04T14:00:00Z", ""));
  ASSERT_OK(store_->SetRunRateLimitResetAt(s.ID, base::FormatStamp(clock_.Now() + 2h)));
  ASSERT_OK(store_->SetTaskStatus(suspended, "resumable"));

  StartLoop();
  ASSERT_TRUE(testutil::Eventually([&] { return launches_.Count() == 1; }, "the first launch"));
  ASSERT_TRUE(launches_.For(suspended)) << "the suspended task resumes first";
  EXPECT_TRUE(launches_.For(suspended)->resumeRun);
  ASSERT_OK(store_->SetTaskStatus(suspended, "done"));
  launches_.ReleaseAll();
  ASSERT_TRUE(testutil::Eventually([&] { return !sched_->IsInflight(suspended); },
                                   "the run to leave the in-flight set"));
  Settle();
  EXPECT_FALSE(launches_.For(refused)) << "lifted by a run launched before the refusal was known";
  ASSERT_TRUE(forecastFor(sched_->Status(), refused));
  EXPECT_EQ(forecastFor(sched_->Status(), refused)->ReasonCode, "limit_hold");

  clock_.Advance(1s);
  succeededOnOpus();
  Refresh();
  ASSERT_TRUE(testutil::Eventually([&] { return launches_.For(refused).has_value(); },
                                   "the refused task's launch"));
}

TEST_F(SchedulerTest, SpentSessionSuspendsEveryRunningTaskAndALaterCancelKeepsTheCause) {
  const int64_t a = MustCreateTask("a");
  const int64_t b = MustCreateTask("b");
  launches_.holdAfterCancel = true;
  StartLoop();
  ASSERT_TRUE(testutil::Eventually([&] { return launches_.Count() == 2; }, "two launches"));

  Answer({.body = UsageBody(100, kFiveReset, 20, kWeekReset)});
  Refresh();
  for (int64_t id : {a, b}) {
    ASSERT_TRUE(testutil::Eventually([&] { return launches_.For(id)->token.Cancelled(); },
                                     "the run's cancellation"));
    EXPECT_TRUE(runner::SuspendCause(launches_.For(id)->token)) << id;
  }
  EXPECT_TRUE(sched_->CancelTask(a));
  EXPECT_TRUE(runner::SuspendCause(launches_.For(a)->token));
  EXPECT_FALSE(runner::CancelledCause(launches_.For(a)->token));
}

// The plans made while a suspended run is still ending list it again; it is
// suspended once.
TEST_F(SchedulerTest, ARunIsSuspendedOnceWhileItEnds) {
  const int64_t a = MustCreateTask("a");
  launches_.holdAfterCancel = true;
  StartLoop();
  ASSERT_TRUE(testutil::Eventually([&] { return launches_.Count() == 1; }, "the launch"));

  Answer({.body = UsageBody(100, kFiveReset, 20, kWeekReset)});
  Refresh();
  ASSERT_TRUE(testutil::Eventually([&] { return launches_.For(a)->token.Cancelled(); },
                                   "the run's cancellation"));
  Refresh();
  ASSERT_TRUE(sched_->IsInflight(a)) << "the run ended before the second tick";
  EXPECT_THAT(
      LogWith("suspending task"),
      ElementsAre(fmt::format(
          "[INFO] suspending task {}: session spent (100%) \u2014 new session in 2h0m0s", a)));
  EXPECT_TRUE(runner::SuspendCause(launches_.For(a)->token));
}

TEST_F(SchedulerTest, CancelTaskAnswersTrueWhileInFlightAndFalseAfter) {
  const int64_t a = MustCreateTask("a");
  launches_.holdAfterCancel = true;
  StartLoop();
  ASSERT_TRUE(testutil::Eventually([&] { return launches_.Count() == 1; }, "a launch"));

  EXPECT_TRUE(sched_->CancelTask(a));
  EXPECT_TRUE(sched_->CancelTask(a));
  EXPECT_TRUE(runner::CancelledCause(launches_.For(a)->token));
  EXPECT_FALSE(sched_->CancelTask(a + 100));

  // What the runner reports through its hook reaches the clients and asks
  // for a fresh reading.
  const int fetches = Fetches();
  clock_.Advance(3s);
  launches_.For(a)->params.OnRunMutation(a);
  EXPECT_THAT(TaskEvents(kEventRunUpdate), ElementsAre(a));
  ASSERT_TRUE(testutil::Eventually([&] { return Fetches() == fetches + 1; }, "a fetch"));

  ASSERT_OK(store_->SetTaskStatus(a, "paused"));  // what the run itself would record
  launches_.Release(a);
  ASSERT_TRUE(testutil::Eventually([&] { return !sched_->IsInflight(a); },
                                   "the run to leave the in-flight set"));
  EXPECT_FALSE(sched_->CancelTask(a));
  ASSERT_TRUE(testutil::Eventually([&] { return TaskEvents(kEventRunComplete).size() == 1; },
                                   "the run's completion"));
}

TEST_F(SchedulerTest, ShutdownCancelsRunsWithoutACauseOfTheirOwnAndWaitsForThem) {
  MustCreateTask("a");
  StartLoop();
  ASSERT_TRUE(testutil::Eventually([&] { return launches_.Count() == 1; }, "a launch"));
  loop_.request_stop();
  sched_->Wait();
  auto call = launches_.For(launches_.Calls()[0].task);
  EXPECT_TRUE(call->done);  // Wait returned only after the run did
  EXPECT_FALSE(runner::SuspendCause(call->token));
  EXPECT_FALSE(runner::CancelledCause(call->token));
  EXPECT_THAT(LogWith("scheduler st"),
              ElementsAre("[INFO] scheduler starting (poll=3600s, parallel=6, threshold=100%)",
                          "[INFO] scheduler stopping"));
}

// --- usage polling ---

TEST_F(SchedulerTest, WeeklyBackoffIsSetKeptAndClearedByANewSession) {
  Answer({.body = UsageBody(20, kFiveReset, 96, kWeekReset)});
  // What the server sends beside each reading is the status read in the
  // hook: the five-hour reset of the reading and the status's blocked code.
  struct Sent {
    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> seen;
  };
  auto sent = std::make_shared<Sent>();  // the hook outlives the test's body
  onBroadcast_ = [this, sent](std::string_view event, const BroadcastPayload& p) {
    const auto* u = std::get_if<domain::UsageSnapshot>(&p);
    if (!u || event != kEventUsage) return;
    std::pair<std::string, std::string> seen{u->FiveHourResetsAt,
                                             sched_->Status().BlockedReasonCode};
    std::lock_guard lk(sent->mu);
    sent->seen.push_back(std::move(seen));
  };
  StartLoop();
  ASSERT_TRUE(testutil::Eventually([&] { return sched_->Status().BackoffUntil.has_value(); },
                                   "the 7-day back-off"));
  EXPECT_EQ(StatusJson()["backoff_until"], kWeekReset);

  // Below the threshold again, but the back-off lies ahead: it stays.
  Answer({.body = UsageBody(20, kFiveReset, 50, kWeekReset)});
  Settle();
  auto st = StatusJson();
  EXPECT_EQ(st["backoff_until"], kWeekReset);
  EXPECT_EQ(st["blocked_reason_code"], "weekly_backoff");

  // A new session (the reset moved on) clears it.
  Answer({.body = UsageBody(5, "2026-03-04T19:00:00Z", 50, kWeekReset)});
  Settle();
  st = StatusJson();
  EXPECT_FALSE(st.contains("backoff_until"));
  EXPECT_FALSE(st.contains("blocked_reason_code"));
  {
    std::lock_guard lk(sent->mu);
    auto first = std::find_if(sent->seen.begin(), sent->seen.end(),
                              [](const auto& s) { return s.first == "2026-03-04T19:00:00Z"; });
    ASSERT_NE(first, sent->seen.end());
    EXPECT_EQ(first->second, "") << "the status sent with the new session's first reading";
  }

  // Without a seven-day reset time the back-off is the zero time, still a
  // back-off; it ends once the use is below the threshold.
  Answer({.body = UsageBody(5, "2026-03-04T19:00:00Z", 97, "")});
  Settle();
  EXPECT_EQ(StatusJson()["backoff_until"], "0001-01-01T00:00:00Z");
  Answer({.body = UsageBody(5, "2026-03-04T19:00:00Z", 10, "")});
  Settle();
  EXPECT_FALSE(StatusJson().contains("backoff_until"));

  EXPECT_THAT(LogWith("7-day"),
              ElementsAre("[WARN] 7-day utilization 96% >= 95%, backing off until "
                          "2026-03-10T00:00:00Z",
                          "[WARN] 7-day utilization 97% >= 95%, backing off until "
                          "0001-01-01T00:00:00Z"));
  EXPECT_THAT(LogWith("new session"), ElementsAre("[INFO] new session detected"));
}

TEST_F(SchedulerTest, IdleThrottleRepeatsTheReadingUntilAMinutePassesOrWorkWaits) {
  cfg_.PollIntervalSec = 0;  // one tick a second
  cfg_.ParallelN = 0;        // the task added below waits rather than runs
  StartLoop();
  ASSERT_TRUE(testutil::Eventually([&] { return Events(kEventUsage) >= 3; }, "three readings"));
  EXPECT_EQ(Fetches(), 1);

  clock_.Advance(60s);
  ASSERT_TRUE(testutil::Eventually([&] { return Fetches() == 2; }, "a second fetch"));

  MustCreateTask("waits");
  const int n = Events(kEventUsage);
  ASSERT_TRUE(testutil::Eventually([&] { return Events(kEventUsage) >= n + 2; }, "two more ticks"));
  EXPECT_GE(Fetches(), 3);  // the clock stood still: only the waiting task made these fetch
}

TEST_F(SchedulerTest, RefreshIsServedThreeSecondsAfterAFetchAndSkipsTheIdleThrottle) {
  cfg_.PollIntervalSec = 0;  // a tick a second, each held by the idle throttle
  StartLoop();
  ASSERT_TRUE(testutil::Eventually([&] { return Fetches() == 1 && Events(kEventUsage) >= 1; },
                                   "the first reading"));
  // A tick starts only once the loop has taken a pending refresh: the second
  // tick counted after a request comes after the request was served.
  auto twoTicks = [&] {
    const int n = Events(kEventUsage);
    return testutil::Eventually([&] { return Events(kEventUsage) >= n + 2; }, "two more ticks");
  };

  clock_.Advance(2s);
  sched_->RequestRefresh();
  sched_->RequestRefresh();  // coalesced with the first
  ASSERT_TRUE(twoTicks());
  EXPECT_EQ(Fetches(), 1);

  clock_.Advance(1s);
  sched_->RequestRefresh();
  ASSERT_TRUE(testutil::Eventually([&] { return Fetches() == 2; }, "the refresh's fetch"));
  ASSERT_TRUE(twoTicks());
  EXPECT_EQ(Fetches(), 2);
}

TEST_F(SchedulerTest, RateLimitBackoffDoublesToTheCapAndHonoursRetryAfter) {
  Options opts;
  opts.Jitter = [](std::chrono::nanoseconds d) { return d + 1s; };  // visible and fixed
  // A reading first: a tick held by the back-off broadcasts it, which shows
  // the tick was served.
  StartLoop(opts);
  ASSERT_TRUE(testutil::Eventually([&] { return Events(kEventUsage) == 1; }, "the first reading"));
  const std::string firstReading = StatusJson()["captured_at"].get<std::string>();
  Answer({.status = 429, .body = "{}"});
  clock_.Advance(3s);
  sched_->RequestRefresh();

  const std::vector<std::pair<std::string, std::chrono::seconds>> want = {
      {"31s", 31s},    {"1m3s", 63s},   {"2m7s", 127s},  {"4m15s", 255s}, {"8m31s", 511s},
      {"10m1s", 601s}, {"10m1s", 601s}, {"10m1s", 601s}, {"10m1s", 601s}, {"10m1s", 601s}};
  for (size_t i = 0; i < want.size(); ++i) {
    const int attempt = int(i) + 1;
    const std::string level = attempt < 10 ? "[WARN]" : "[ERROR]";
    ASSERT_TRUE(WaitLog(fmt::format("{} usage API rate limited (429), attempt {}, backing off {}",
                                    level, attempt, want[i].first)))
        << attempt;
    if (attempt == 1) {
      auto st = StatusJson();
      EXPECT_EQ(st["rate_limit_attempt"], 1);
      auto until = base::ParseRFC3339(st["rate_limit_until"].get<std::string>());
      ASSERT_TRUE(until);
      EXPECT_TRUE(until->SameInstant(base::Time::FromSysNanos(
          std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_.Now() + 31s))));
      // A refresh does not get past the back-off: it ticks without a fetch.
      ASSERT_TRUE(testutil::Eventually([&] { return Events(kEventUsage) == 2; }, "the 429's tick"));
      sched_->RequestRefresh();
      ASSERT_TRUE(
          testutil::Eventually([&] { return Events(kEventUsage) == 3; }, "the refresh's tick"));
      EXPECT_EQ(Fetches(), 2);
    }
    clock_.Advance(want[i].second);
    if (attempt == 1) {
      auto st = StatusJson();  // passed, though nothing was fetched since
      EXPECT_FALSE(st.contains("rate_limit_until"));
      EXPECT_FALSE(st.contains("rate_limit_attempt"));
    }
    if (attempt < int(want.size())) sched_->RequestRefresh();
  }

  // A reading resets the delay; the server's Retry-After then counts, capped.
  Answer({});
  sched_->RequestRefresh();
  ASSERT_TRUE(testutil::Eventually(
      [&] { return StatusJson().value("captured_at", firstReading) != firstReading; },
      "a new reading"));
  Answer({.status = 429, .body = "{}", .retryAfter = "45"});
  clock_.Advance(3s);
  sched_->RequestRefresh();
  ASSERT_TRUE(WaitLog("[WARN] usage API rate limited (429), attempt 1, backing off 46s"));
  Answer({.status = 429, .body = "{}", .retryAfter = "900"});
  clock_.Advance(46s);
  sched_->RequestRefresh();
  ASSERT_TRUE(WaitLog("[WARN] usage API rate limited (429), attempt 2, backing off 10m1s"));
}

TEST_F(SchedulerTest, BadUsageAnswersAreLoggedAndTheLoopGoesOn) {
  struct Row {
    std::string name;
    struct Answer answer;
    std::string logged;
  };
  const std::vector<Row> rows = {
      {"server error",
       {.status = 500, .body = "boom"},
       "[WARN] usage fetch failed: usage API returned 500: boom"},
      {"junk",
       {.status = 200, .body = "not json"},
       "[WARN] usage fetch failed: decode usage response: "},
      {"hangs", {.delayMs = 2500}, "[WARN] usage fetch failed: usage request: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Answer(row.answer);
    StartLoop();
    ASSERT_TRUE(testutil::Eventually([&] { return !LogWith(row.logged).empty(); },
                                     "the failure's log line"));
    EXPECT_FALSE(sched_->Status().CapturedAt);
    Answer({});
    clock_.Advance(3s);
    sched_->RequestRefresh();
    ASSERT_TRUE(
        testutil::Eventually([&] { return sched_->Status().CapturedAt.has_value(); }, "a reading"));
    StopLoop();
    testutil::WriteFile(root_ / "quorlane.log", "");
  }
}

// A fetch that fails the same way every tick is logged when it starts, then
// hourly with its count, and its end once; the same way means the same kind
// of failure, whatever figures its text carries.
TEST_F(SchedulerTest, AFetchFailingEveryTickIsLoggedAtItsStartHourlyAndAtItsEnd) {
  struct Row {
    std::string name;
    std::vector<struct Answer> answers;  // one per tick, the last one again after the hour
    std::string first;                   // the start of the failure's lines
  };
  const std::vector<Row> rows = {
      {"server error",
       {{.status = 500, .body = "boom"}},
       "[WARN] usage fetch failed: usage API returned 500: boom"},
      {"server error with a request id",
       {{.status = 503, .body = "busy, request 1"},
        {.status = 503, .body = "busy, request 2"},
        {.status = 503, .body = "busy, request 3"}},
       "[WARN] usage fetch failed: usage API returned 503: busy, request "},
      // The client gives up after 1 s, its text counting the milliseconds.
      {"hangs", {{.delayMs = 1500}}, "[WARN] usage fetch failed: usage request: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    testutil::WriteFile(root_ / "quorlane.log", "");
    Answer({});
    const int before = Events(kEventUsage);
    StartLoop();
    ASSERT_TRUE(
        testutil::Eventually([&] { return Events(kEventUsage) > before; }, "the first reading"));
    for (int i = 0; i < 4; ++i) {
      Answer(row.answers[i % row.answers.size()]);
      Refresh();
    }
    auto lines = LogWith("usage fetch");
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[0], ::testing::StartsWith(row.first));

    clock_.Advance(1h);
    Refresh();
    Answer({});
    Refresh();
    lines = LogWith("usage fetch");
    ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
    EXPECT_THAT(lines[1], ::testing::StartsWith(row.first));
    EXPECT_THAT(lines[1], ::testing::EndsWith(" (repeated 4 times in the last 1h0m12s)"));
    EXPECT_EQ(lines[2], "[INFO] usage fetch succeeded again after 5 failures");
    StopLoop();
  }
}

TEST_F(SchedulerTest, ReadingsAreStoredAndBroadcastAsTheUsageRecord) {
  Answer({.body = R"({"five_hour":{"utilization":12.5,"resets_at":"2026-03-04T14:00:00.75+02:00"},)"
                  R"("seven_day":{"utilization":30},"seven_day_opus":{"utilization":7}})"});
  for (const char* at : {"2026-02-18T11:59:59Z", "2026-02-18T12:00:00Z"}) {
    domain::UsageSnapshot old;
    old.CapturedAt = at;
    ASSERT_OK(store_->InsertUsageSnapshot(old));
  }
  clock_.Advance(250ms);
  StartLoop();
  ASSERT_TRUE(testutil::Eventually([&] { return Events(kEventUsage) == 1; }, "the first reading"));
  // Fourteen days are kept.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto all = store_->UsageSnapshotsSince(base::Clock::time_point{});
        return all && all->size() == 2 && all->front().CapturedAt == "2026-02-18T12:00:00Z";
      },
      "the old reading to be trimmed"));
  ASSERT_OK_AND_ASSIGN(auto stored, store_->LatestUsageSnapshot());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->CapturedAt, "2026-03-04T12:00:00Z");
  EXPECT_EQ(stored->FiveHourUtil, 12.5);
  EXPECT_EQ(stored->FiveHourResetsAt, "2026-03-04T14:00:00+02:00");
  EXPECT_EQ(stored->SevenDayResetsAt, "");
  EXPECT_EQ(stored->SevenDayOpusUtil, 7);
  EXPECT_THAT(stored->RawJSON, HasSubstr("\"seven_day_opus\""));
}

// The server clears its hook in its destructor; a call still running in the
// hook must finish before that returns, or it runs on a destroyed server.
TEST_F(SchedulerTest, ClearingTheHookWaitsForItsRunningCall) {
  StartLoop();
  ASSERT_TRUE(testutil::Eventually([&] { return Events(kEventUsage) == 1; }, "the first reading"));
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> first{true};
  sched_->SetOnBroadcast([&](std::string_view event, const BroadcastPayload&) {
    if (event != kEventUsage || !first.exchange(false)) return;
    entered.set_value();
    released.wait();
  });
  clock_.Advance(3s);
  sched_->RequestRefresh();
  ASSERT_EQ(entered.get_future().wait_for(testutil::kPatience), std::future_status::ready)
      << "no tick";

  std::atomic<bool> cleared{false};
  std::atomic<pid_t> clearerTid{0};
  std::jthread clearer([&] {
    clearerTid = ::gettid();
    sched_->SetOnBroadcast({});
    cleared = true;
  });
  // Asleep, the clearer waits for something: the running call, unless it
  // returned without.
  EXPECT_TRUE(testutil::Eventually(
      [&] { return cleared || (clearerTid != 0 && testutil::ProcState(clearerTid) == 'S'); },
      "the clearer to block or return"));
  EXPECT_FALSE(cleared) << "the hook was cleared while its call still ran";
  release.set_value();
  clearer.join();
  EXPECT_TRUE(cleared);
}

TEST_F(SchedulerTest, SetConfigRestartsTheTickerOnlyForANewIntervalAndKeepsTheAccount) {
  StartLoop();
  ASSERT_TRUE(testutil::Eventually([&] { return Events(kEventUsage) == 1; }, "the first reading"));
  config::Config c = sched_->Config();
  c.PollIntervalSec = 1800;  // a new interval, too long to tick during the test
  c.UtilThreshold = 80;
  c.ClaudeConfigDir = "/not/taken";
  sched_->SetConfig(c);
  EXPECT_EQ(sched_->ActiveConfigDir(), "");
  EXPECT_EQ(sched_->Config().UtilThreshold, 80);
  // The loop takes a reload before a refresh asked for after it: once the
  // refresh has ticked, a tick of the reload's own would have been counted.
  clock_.Advance(3s);
  sched_->RequestRefresh();
  ASSERT_TRUE(testutil::Eventually([&] { return Events(kEventUsage) >= 2; }, "the refresh's tick"));
  EXPECT_EQ(Events(kEventUsage), 2) << "the reload itself ticked";

  c.PollIntervalSec = 1;
  sched_->SetConfig(c);
  ASSERT_TRUE(testutil::Eventually([&] { return Events(kEventUsage) >= 4; },
                                   "two ticks of the new interval"));
}

TEST_F(SchedulerTest, SetAccountForgetsTheReadingAndThe429StateAndFetchesAtOnce) {
  StartLoop();
  ASSERT_TRUE(
      testutil::Eventually([&] { return sched_->Status().CapturedAt.has_value(); }, "a reading"));

  Answer({.status = 500, .body = "down"});
  const std::string dirA = (root_ / "acct-a").string();
  sched_->SetAccount(dirA, "", "");
  ASSERT_TRUE(testutil::Eventually([&] { return !LogWith("usage fetch failed").empty(); },
                                   "the failed fetch's log line"));
  auto st = StatusJson();
  EXPECT_FALSE(st.contains("captured_at"));
  EXPECT_FALSE(st.contains("batch"));
  EXPECT_EQ(st["blocked_reason_code"], "no_usage_data");
  EXPECT_EQ(st["account"], dirA + " (keychain " + usage::ConfigDirSuffix(dirA) + ")");
  EXPECT_EQ(st["token_freshness"], "error");
  EXPECT_EQ(sched_->ActiveConfigDir(), dirA);

  Answer({.status = 429, .body = "{}"});
  clock_.Advance(3s);
  sched_->RequestRefresh();
  ASSERT_TRUE(testutil::Eventually([&] { return sched_->Status().RateLimitAttempt == 1; },
                                   "the first 429"));
  const int fetches = Fetches();
  Answer({});
  const std::string dirB = (root_ / "acct-b").string();
  sched_->SetAccount(dirB, "", "");  // the clock stood still: the back-off is simply dropped
  ASSERT_TRUE(
      testutil::Eventually([&] { return sched_->Status().CapturedAt.has_value(); }, "a reading"));
  EXPECT_EQ(Fetches(), fetches + 1);
  st = StatusJson();
  EXPECT_FALSE(st.contains("rate_limit_until"));
  EXPECT_EQ(sched_->Config().ClaudeConfigDir, dirB);
}

// --- reconciliation ---

TEST_F(SchedulerTest, ReconcileKillsOnlyOurOrphansAndRecoversTheRest) {
  // A task in flight whose older run row a previous daemon left "running".
  const int64_t inflight = MustCreateTask("in flight");
  launches_.holdAfterCancel = true;
  StartLoop();
  ASSERT_TRUE(testutil::Eventually([&] { return launches_.Count() == 1; }, "a launch"));
  ASSERT_OK_AND_ASSIGN(auto oldRow, store_->CreateRun(inflight, "", "", "/repo", "", 1));
  ASSERT_OK(store_->SetRunStatus(oldRow.ID, "running"));

  // A dead pid: the child was reaped before the reconciliation looks.
  pid_t deadPid = 0;
  {
    LiveProcess p({"/bin/sh", "-c", "exit 0"});
    deadPid = p.Pid();
  }

  // Started processes have exec'd: ps already shows their command lines.
  testutil::FakeClaude fake;
  fake.Step("sleep 30\n");
  auto plant = [&](const std::string& title, const std::string& session, pid_t pid) {
    int64_t task = MustCreateTask(title);
    EXPECT_OK(store_->SetTaskStatus(task, "running"));
    auto run = store_->CreateRun(task, "", "", "/repo", "", 1);
    EXPECT_OK(run);
    if (!session.empty()) {
      EXPECT_OK(store_->SetRunSessionID(run->ID, session));
    }
    EXPECT_OK(store_->SetRunPID(run->ID, pid));
    EXPECT_OK(store_->SetRunStatus(run->ID, "running"));
    testutil::WriteFile(root_ / "data" / "mcp" / fmt::format("task-{}-run-{}.json", task, run->ID),
                        "{}");
    return std::pair(task, run->ID);
  };
  // Ids are known before the processes start, so plant first and set pids after.
  auto [orphanTask, orphanRun] = plant("orphan", "sess-o", 0);
  auto [recycledTask, recycledRun] = plant("recycled", "", 0);
  auto [deadTask, deadRun] = plant("dead with session", "sess-d", deadPid);
  auto [deadTask2, deadRun2] = plant("dead without session", "", deadPid);
  const std::string mcp = (root_ / "data" / "mcp").string();
  LiveProcess orphan({fake.Path(), "--mcp-config",
                      fmt::format("{}/task-{}-run-{}.json", mcp, orphanTask, orphanRun)});
  // The user's own agent got the pid: a claude, but not naming that run's file.
  LiveProcess recycled({fake.Path(), "--mcp-config", mcp + "/task-999-run-999.json"});
  ASSERT_OK(store_->SetRunPID(orphanRun, orphan.Pid()));
  ASSERT_OK(store_->SetRunPID(recycledRun, recycled.Pid()));

  clock_.Advance(3s);
  sched_->RequestRefresh();
  ASSERT_TRUE(testutil::Eventually([&] { return orphan.Ended(); }, "the orphan to end"));
  EXPECT_EQ(orphan.Exit().term_signal, SIGTERM);  // the terminate signal was enough
  ASSERT_TRUE(testutil::Eventually([&] { return TaskEvents(kEventRunUpdate).size() == 4; },
                                   "four run updates"));
  EXPECT_FALSE(recycled.Ended());
  EXPECT_EQ(::kill(recycled.Pid(), 0), 0);

  struct Want {
    int64_t task, run;
    std::string error, taskStatus;
  };
  for (const Want& w : std::vector<Want>{
           {orphanTask, orphanRun, "orphaned claude from previous daemon killed; will resume",
            "resumable"},
           {recycledTask, recycledRun, "daemon lost track (pid recycled)", "failed"},
           {deadTask, deadRun, "process died", "resumable"},
           {deadTask2, deadRun2, "process died", "failed"},
       }) {
    SCOPED_TRACE(w.error);
    ASSERT_OK_AND_ASSIGN(auto run, store_->GetRun(w.run));
    EXPECT_EQ(run.Status, "errored");
    EXPECT_EQ(run.Error, w.error);
    ASSERT_OK_AND_ASSIGN(auto task, store_->GetTask(w.task));
    EXPECT_EQ(task.Status, w.taskStatus);
  }
  ASSERT_OK_AND_ASSIGN(auto untouched, store_->GetRun(oldRow.ID));
  EXPECT_EQ(untouched.Status, "running");
  EXPECT_THAT(LogWith(fmt::format("run {} ", orphanRun)),
              ElementsAre(fmt::format("[WARN] reconcile: run {} (task {}) has orphaned claude pid "
                                      "{} \u2014 killing",
                                      orphanRun, orphanTask, orphan.Pid())));
}

// A run whose worker ends while the reconciliation has let its lock go (an
// orphan dying) was read as active, but is no lost run: its end stands.
TEST_F(SchedulerTest, ARunEndedWhileAnOrphanDiesIsNotTakenForALostOne) {
  const int64_t ours = MustCreateTask("ours");
  std::promise<int64_t> ourRun;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  runner::RunFunc run = [&](const base::CancelToken&, store::Store& st, const config::Config&,
                            const domain::Task& task, const std::optional<domain::Run>&,
                            const runner::Params&, std::shared_ptr<log::Logger>) -> base::Status {
    auto r = st.CreateRun(task.ID, "", "", "", "", 1);
    EXPECT_OK(r);
    EXPECT_OK(st.SetRunStatus(r->ID, "running"));
    ourRun.set_value(r->ID);
    released.wait();
    EXPECT_OK(st.FinishRun(r->ID, "succeeded", 0.5, 3, "", "", "done"));
    EXPECT_OK(st.SetTaskStatus(task.ID, "pr_created"));
    return {};
  };
  // The orphan shrugs the terminate off: its kill waits out the grace.
  testutil::FakeClaude fake;
  fake.Step("trap '' TERM\nwhile :; do sleep 1; done\n");
  std::optional<LiveProcess> orphan;
  std::atomic<pid_t> orphanPid = 0;
  std::atomic<bool> releasedOnce = false;
  Options opts{.LaunchFunc = run};
  opts.ProcessIsClaude = [&](pid_t pid, const domain::Run&) {
    if (pid != orphanPid) return false;
    // Under the reconciliation's lock, just before it lets go to kill.
    if (!releasedOnce.exchange(true)) release.set_value();
    return true;
  };
  StartLoop(opts);
  auto ourRunID = ourRun.get_future();
  ASSERT_EQ(ourRunID.wait_for(std::chrono::seconds(testutil::kPatience)),
            std::future_status::ready);
  const int64_t runID = ourRunID.get();

  // A newer run row, so the reconciliation meets it before ours.
  const int64_t orphanTask = MustCreateTask("orphan");
  ASSERT_OK(store_->SetTaskStatus(orphanTask, "running"));
  ASSERT_OK_AND_ASSIGN(auto orphanRun, store_->CreateRun(orphanTask, "", "", "", "", 1));
  orphan.emplace(std::vector<std::string>{fake.Path()});
  orphanPid = orphan->Pid();
  ASSERT_OK(store_->SetRunPID(orphanRun.ID, orphan->Pid()));
  ASSERT_OK(store_->SetRunStatus(orphanRun.ID, "running"));
  Refresh();
  ASSERT_TRUE(testutil::Eventually([&] { return orphan->Ended(); }, "the orphan's kill"));
  ASSERT_TRUE(testutil::Eventually([&] { return !sched_->IsInflight(ours); }, "our run's end"));
  Refresh();

  ASSERT_OK_AND_ASSIGN(auto ended, store_->GetRun(runID));
  EXPECT_EQ(ended.Status, "succeeded") << ended.Error;
  EXPECT_EQ(ended.ResultText, "done");
  ASSERT_OK_AND_ASSIGN(auto task, store_->GetTask(ours));
  EXPECT_EQ(task.Status, "pr_created");
  EXPECT_THAT(LogWith(fmt::format("run {} ", runID)), IsEmpty());
}

// A write the loop cannot make leaves a line saying what was lost. Triggers
// make the database refuse them, as a full disk would.
TEST_F(SchedulerTest, WritesTheLoopLosesAreLogged) {
  pid_t deadPid = 0;
  {
    LiveProcess p({"/bin/sh", "-c", "exit 0"});
    deadPid = p.Pid();
  }
  const int64_t task = MustCreateTask("left running");
  ASSERT_OK(store_->SetTaskStatus(task, "running"));
  ASSERT_OK_AND_ASSIGN(auto run, store_->CreateRun(task, "", "", "/repo", "", 1));
  ASSERT_OK(store_->SetRunPID(run.ID, deadPid));
  ASSERT_OK(store_->SetRunStatus(run.ID, "running"));
  for (const char* table : {"usage_snapshots", "runs", "tasks"}) {
    for (const char* write : {"INSERT", "UPDATE"}) {
      storetest::Exec(raw_, fmt::format("CREATE TRIGGER lose_{0}_{1} BEFORE {1} ON {0} BEGIN "
                                        "SELECT RAISE(ABORT, 'disk is full'); END",
                                        table, write));
    }
  }
  StartLoop();
  for (const std::string& line : {
           std::string("[WARN] failed to store usage snapshot: disk is full"),
           fmt::format("[WARN] reconcile: run {} (task {}): failed to mark errored: disk is full",
                       run.ID, task),
           fmt::format("[WARN] reconcile: run {} (task {}): failed to set task status failed: "
                       "disk is full",
                       run.ID, task),
       }) {
    EXPECT_TRUE(WaitLog(line)) << testutil::ReadFile(root_ / "quorlane.log");
  }
}

TEST_F(SchedulerTest, DefaultProcessIsClaudeWantsTheRunsOwnFileWhenItExists) {
  // Started processes have exec'd: ps already shows their command lines.
  testutil::FakeClaude fake;
  fake.Step("sleep 30\n");
  const std::string data = (root_ / "data").string();
  testutil::WriteFile(root_ / "data" / "mcp" / "task-1-run-2.json", "{}");
  LiveProcess named({fake.Path(), "--mcp-config", data + "/mcp/task-1-run-2.json"});
  LiveProcess other({fake.Path(), "--mcp-config", data + "/mcp/task-1-run-3.json"});
  LiveProcess notClaude({"/bin/sleep", "30"});

  struct Row {
    std::string name;
    pid_t pid;
    int64_t task, run;
    bool want;
  };
  for (const Row& r : std::vector<Row>{
           {"names its own file", named.Pid(), 1, 2, true},
           {"names another file", other.Pid(), 1, 2, false},
           {"no file was written", other.Pid(), 1, 3, true},
           {"not claude", notClaude.Pid(), 1, 4, false},
           {"no such process", 0x3ffffff, 1, 4, false},
       }) {
    EXPECT_EQ(DefaultProcessIsClaude(r.pid, r.task, r.run, data), r.want) << r.name;
  }
}

// --- status ---

TEST_F(SchedulerTest, StatusWithoutAReadingSaysWhyTheFetchFailed) {
  const std::string wait = "waiting for first usage reading \u2014 ";
  struct Case {
    std::string name;
    struct Answer answer;
    bool token;
    std::string reason;
  };
  // First: the client keeps a token it has read.
  const Case cases[] = {
      {"no credentials at all",
       {.status = 500, .body = "never asked"},
       false,
       wait + "get token: no Claude Code OAuth token found (set CLAUDE_CODE_OAUTH_TOKEN, or "
              "authenticate via "
              "Claude Code)"},
      {"the endpoint fails",
       {.status = 500, .body = "down"},
       true,
       wait + "usage API returned 500: down"},
      // A proxy that echoes the request it refused: the token stays out.
      {"the answer echoes the token",
       {.status = 502, .body = "refused Bearer test-token"},
       true,
       wait + "usage API returned 502: refused Bearer [redacted]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.answer);
    if (c.token) {
      setenv("CLAUDE_CODE_OAUTH_TOKEN", "test-token", 1);
    } else {
      unsetenv("CLAUDE_CODE_OAUTH_TOKEN");
    }
    const size_t failed = LogWith("usage fetch failed").size();
    StartLoop();
    ASSERT_TRUE(testutil::Eventually([&] { return LogWith("usage fetch failed").size() > failed; },
                                     "the failed fetch's log line"));
    EXPECT_EQ(base::json::Encode(ToJson(sched_->Status())),
              R"({"window_state":"IDLE","five_hour_util":0,"seven_day_util":0,)"
              R"("resets_at":"0001-01-01T00:00:00Z","running_count":0,"running_runs":null,)"
              R"("blocked_reason":)" +
                  base::json::Encode(base::json::Value(c.reason)) +
                  R"(,"blocked_reason_code":"no_usage_data","forecast":[],)"
                  R"("account":"inherited environment"})");
    StopLoop();
  }
}

TEST_F(SchedulerTest, StatusShapesAsWorkComesAndGoes) {
  Answer({.body = R"({"limits":[)"
                  R"({"kind":"session","group":"g","percent":40,"severity":"normal",)"
                  R"("is_active":true,"resets_at":"2026-03-04T14:00:00Z"},)"
                  R"({"kind":"weekly_all","group":"g","percent":10,"severity":"low",)"
                  R"("is_active":false,"resets_at":"2026-03-10T00:00:00+01:00"}]})"});
  cfg_.ParallelN = 2;
  launches_.holdAfterCancel = true;
  // Its launch is the first tick's last act; then it runs, as the runner
  // would record, and is no candidate any more.
  const int64_t sentinel = MustCreateTask("sentinel");
  StartLoop();
  ASSERT_TRUE(testutil::Eventually([&] { return launches_.Count() == 1; }, "a launch"));
  ASSERT_OK(store_->SetTaskStatus(sentinel, "running"));

  // Nothing waits: open gate, empty forecast, no blocked reason; in flight
  // before its run row exists: counted, not listed.
  auto st = StatusJson();
  EXPECT_EQ(st["window_state"], "OPEN");
  EXPECT_EQ(st["forecast"], nlohmann::json::array());
  EXPECT_FALSE(st.contains("blocked_reason"));
  EXPECT_EQ(st["running_count"], 1);
  EXPECT_TRUE(st["running_runs"].is_null());
  EXPECT_EQ(st["resets_at"], "2026-03-04T14:00:00Z");
  EXPECT_EQ(st["seven_day_resets_at"], "2026-03-10T00:00:00+01:00");
  EXPECT_EQ(st["captured_at"], "2026-03-04T12:00:00Z");
  EXPECT_EQ(st["limits"].size(), 2u);
  EXPECT_EQ(st["limits"][1]["resets_at"], "2026-03-10T00:00:00+01:00");
  EXPECT_EQ(st["batch"],
            nlohmann::json::parse(R"({"parallel_n":2,"running_count":1,"util_threshold":100,)"
                                  R"("current_util":40,"launched_this_window":0,"window_cost":0,)"
                                  R"("max_attempts":20,"run_timeout_min":75,)"
                                  R"("model":"claude-opus-4-6"})"));
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(base::json::Encode(ToJson(sched_->Status())));
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("window_state", "five_hour_util", "seven_day_util", "resets_at",
                                "seven_day_resets_at", "captured_at", "running_count",
                                "running_runs", "forecast", "batch", "limits", "account"));

  // A task the loop has not looked at yet is the next candidate.
  const int64_t a = MustCreateTask("first");
  st = StatusJson();
  EXPECT_EQ(st["next_candidate"], "first");
  EXPECT_EQ(st["forecast"], nlohmann::json::parse(fmt::format(
                                R"([{{"task_id":{},"action":"launch","reason_code":"ready",)"
                                R"("reason":"ready"}}])",
                                a)));

  // Launched (the last act of that tick again) and given a run row: listed.
  Refresh();
  ASSERT_TRUE(testutil::Eventually([&] { return launches_.Count() == 2; }, "two launches"));
  ASSERT_OK_AND_ASSIGN(auto run, store_->CreateRun(a, "", "", "/repo", std::string(kFiveReset), 1));
  const int64_t b = MustCreateTask("second");
  st = StatusJson();
  EXPECT_EQ(st["running_count"], 2);
  EXPECT_EQ(st["running_runs"],
            nlohmann::json::parse(fmt::format(R"([{{"run_id":{},"task_id":{},"title":"first",)"
                                              R"("attempt":1,"started_at":"{}"}}])",
                                              run.ID, a, run.StartedAt)));
  EXPECT_EQ(st["batch"]["launched_this_window"], 1);
  EXPECT_EQ(st["batch"]["running_count"], 2);
  EXPECT_EQ(st["blocked_reason_code"], "workers_busy");
  EXPECT_EQ(st["blocked_reason"], "queued \u2014 all 2 workers busy");
  EXPECT_FALSE(st.contains("next_candidate"));
  EXPECT_EQ(st["forecast"].size(), 2u);
  EXPECT_EQ(st["forecast"][0]["reason_code"], "running");
  EXPECT_EQ(st["forecast"][1]["task_id"], b);
  EXPECT_EQ(st["forecast"][1]["reason_code"], "workers_busy");

  // The run timeout follows the "medium" estimate, truncated to minutes.
  for (auto [estimates, want] :
       std::vector<std::pair<std::map<std::string, config::SizeEstimate>, int>>{
           {{{"medium", {15, 90min + 30s}}}, 90},
           {{{"large", {30, 3h}}}, 75},
           {{{"medium", {15, 0s}}}, 75},
       }) {
    config::Config c = sched_->Config();
    c.SizeEstimates = estimates;
    sched_->SetConfig(c);
    EXPECT_EQ(StatusJson()["batch"]["run_timeout_min"], want);
  }
}

TEST_F(SchedulerTest, TokenFreshnessTexts) {
  const auto now = clock_.Now();
  const int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  struct Row {
    std::string name;
    std::optional<int64_t> expiresAt;  // none: no credentials at all
    std::string want;
  };
  int n = 0;
  for (const Row& r : std::vector<Row>{
           {"59m59s left", nowMs + (59 * 60 + 59) * 1000, "valid 59m"},
           {"exactly an hour", nowMs + 60 * 60 * 1000, "valid 1h0m"},
           {"125 minutes", nowMs + 125 * 60 * 1000, "valid 2h5m"},
           {"no expiry", 0, "valid (no expiry info)"},
           {"past", nowMs - 1000, "expired (will refresh on next use)"},
           {"no credentials", std::nullopt, "error"},
       }) {
    const fs::path dir = root_ / fmt::format("acct-{}", n++);
    fs::create_directories(dir);
    if (r.expiresAt) {
      nlohmann::json doc = {{"claudeAiOauth", {{"accessToken", "at"}, {"refreshToken", "rt"}}}};
      if (*r.expiresAt) doc["claudeAiOauth"]["expiresAt"] = *r.expiresAt;
      testutil::WriteFile(dir / ".credentials.json", doc.dump());
    }
    EXPECT_EQ(TokenFreshnessText(dir.string(), "", "", now), r.want) << r.name;
  }
}

TEST(DefaultJitterTest, StaysWithinTenPercentEitherSide) {
  const auto d = std::chrono::nanoseconds{30s};
  const int64_t j = 6'000'000'000;
  EXPECT_EQ(DefaultJitter(d, 0), 27s);
  EXPECT_EQ(DefaultJitter(d, j), 33s);
  EXPECT_EQ(DefaultJitter(d, j + 1), 27s);
  EXPECT_EQ(DefaultJitter(std::chrono::nanoseconds{kRateLimitMaxDelay}, 120'000'000'000), 660s);
}

}  // namespace
}  // namespace quorlane::scheduler
