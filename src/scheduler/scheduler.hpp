#pragma once

// The daemon's main loop: it reads the subscription's utilisation, keeps the
// store's active runs honest against the processes that really exist, asks
// the launch policy what to do and does it (launch, suspend, fail). Also the
// operations on single tasks the API reaches and the status record.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/cancel.hpp"
#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/time.hpp"
#include "config/config.hpp"
#include "domain/domain.hpp"
#include "log/log.hpp"
#include "runner/runner.hpp"
#include "scheduling/scheduling.hpp"
#include "store/store.hpp"
#include "usage/usage.hpp"

namespace quorlane::scheduler {

inline constexpr std::chrono::minutes kMaxSnapshotAge{15};
inline constexpr std::chrono::minutes kFallbackRunTimeout{75};
inline constexpr std::chrono::seconds kRateLimitInitialDelay{30};
inline constexpr std::chrono::minutes kRateLimitMaxDelay{10};
inline constexpr std::chrono::seconds kIdlePollInterval{60};
// A refresh request within this time of the last successful fetch is dropped.
inline constexpr std::chrono::seconds kRefreshSpacing{3};
inline constexpr std::chrono::hours kSnapshotRetention{14 * 24};
// From this consecutive 429 on, the back-off is logged as an error.
inline constexpr int64_t kRateLimitErrorAttempt = 10;
inline constexpr std::chrono::seconds kOrphanGrace{5};
inline constexpr std::chrono::milliseconds kOrphanPoll{200};
inline constexpr std::chrono::seconds kPsTimeout{5};
// The worktree clean-up of a failed task gets this long, whatever else ends.
inline constexpr std::chrono::seconds kFailCleanupLimit{60};
// After a run that failed, its task waits before the next launch: 1 min,
// doubling with each failure in a row up to 30 min; a success ends it.
inline constexpr std::chrono::minutes kRetryInitialDelay{1};
inline constexpr std::chrono::minutes kRetryMaxDelay{30};
// A refusal whose reported reset is less than this ahead of its end (a clock
// ahead of the service's, a limit lifted late) holds what it covers for a
// floor instead: 1 min, doubling with each refusal of the task in a row up
// to 30 min.
inline constexpr std::chrono::minutes kRefusalResetMargin{1};
inline constexpr std::chrono::minutes kRefusalFloorInitial{1};
inline constexpr std::chrono::minutes kRefusalFloorMax{30};

// Events of the broadcast hook; the payload is a task id for the run events
// and the stored usage record for "usage".
inline constexpr std::string_view kEventRunUpdate = "run_update";
inline constexpr std::string_view kEventRunComplete = "run_complete";
inline constexpr std::string_view kEventUsage = "usage";
using BroadcastPayload = std::variant<int64_t, domain::UsageSnapshot>;
using BroadcastFunc = std::function<void(std::string_view event, const BroadcastPayload& payload)>;

// Whether the live process pid is the agent of run (an orphan of an earlier
// daemon) rather than some other program that got the pid.
using ProcessCheck = std::function<bool(pid_t pid, const domain::Run& run)>;
// Spreads a back-off delay.
using JitterFunc = std::function<std::chrono::nanoseconds(std::chrono::nanoseconds)>;

// What tests replace; every empty member takes the default.
struct Options {
  runner::RunFunc LaunchFunc;    // default runner::Run
  ProcessCheck ProcessIsClaude;  // default DefaultProcessIsClaude with the configured DataDir
  JitterFunc Jitter;             // default DefaultJitter on the system clock
};

// `ps -o command= -p <pid>` (5 s limit) names "claude", case-insensitively,
// and, when <dataDir>/mcp/task-<task>-run-<run>.json exists, that file's
// name too: a pid the user's own agent reused is not ours. False when ps
// fails or times out.
bool DefaultProcessIsClaude(pid_t pid, int64_t taskID, int64_t runID, const std::string& dataDir);

// d moved by about ±10 %: with j = 0.2·d truncated to whole nanoseconds,
// d − j/2 + (nowNanos mod (j+1)), so within [d − j/2, d + j − j/2].
std::chrono::nanoseconds DefaultJitter(std::chrono::nanoseconds d, int64_t nowNanos);

// The stored and broadcast record of a reading: times as RFC 3339 with whole
// seconds in the reading's offset ("" for an unknown reset), the body as
// received.
domain::UsageSnapshot UsageSnapshotRecord(const usage::Snapshot& s);

// One launch candidate: a queued task, or a resumable task with the run to resume.
struct Candidate {
  domain::Task task;
  std::optional<domain::Run> resume;
  // Of a resumable task, its failed runs since its last success and its
  // attempts' reset (Store::FailedRunCounts): what its attempt cap counts.
  int64_t failedRuns = 0;
};

// The launch candidates in priority order: resumable work (the newest run
// with a session of each "resumable" task), then the queued tasks, each in
// queue order. The queued heads are shared between the candidates read one
// after another: a long queue is not copied again when one task changed.
struct Candidates {
  std::vector<Candidate> resumable;
  std::vector<std::shared_ptr<const store::QueuedTaskHead>> queued;

  size_t Size() const { return resumable.size() + queued.size(); }
  // The i-th candidate, copied; i below Size(). A queued task's record holds
  // its head's fields and the status "queued", nothing else.
  Candidate At(size_t i) const;
};

// A plan and the candidates it was made for: plan.Decisions[i] is the
// decision for candidates.At(i).
struct PlanResult {
  scheduling::Plan plan;
  // Shared with the plans made since while the queue stayed the same.
  std::shared_ptr<const Candidates> candidates = std::make_shared<Candidates>();

  // The candidate of a task, copied; none when the task is not one.
  std::optional<Candidate> Find(int64_t taskID) const;
};

struct RunSummary {
  int64_t RunID = 0;
  int64_t TaskID = 0;
  std::string Title;
  int64_t Attempt = 0;
  std::string StartedAt;
};

struct ForecastEntry {
  int64_t TaskID = 0;
  std::string Action;
  // Shared with the plan's decisions: the same reason holds many candidates.
  scheduling::SharedString ReasonCode;
  scheduling::SharedString Reason;
};

using LimitInfo = usage::Limit;

struct BatchInfo {
  int64_t ParallelN = 0;
  int64_t RunningCount = 0;
  double UtilThreshold = 0;
  double CurrentUtil = 0;
  int64_t LaunchedThisWindow = 0;
  double WindowCost = 0;
  int64_t MaxAttempts = 0;
  int64_t RunTimeoutMin = 0;
  std::string Model;
};

// What the scheduler sees and would do next; fields in wire order.
struct StatusInfo {
  std::string WindowState;
  double FiveHourUtil = 0;
  double SevenDayUtil = 0;
  base::Time ResetsAt;  // always written; zero without a reading or reset time
  std::optional<base::Time> SevenDayResetsAt;
  std::optional<base::Time> CapturedAt;
  int64_t RunningCount = 0;
  std::vector<RunSummary> RunningRuns;  // written as null when empty
  std::string NextCandidate;
  std::string BlockedReason;
  std::string BlockedReasonCode;
  std::optional<base::Time> BackoffUntil;
  std::optional<base::Time> RateLimitUntil;  // in the local offset
  int64_t RateLimitAttempt = 0;
  std::vector<ForecastEntry> Forecast;  // always a list
  std::optional<BatchInfo> Batch;
  std::vector<LimitInfo> Limits;
  std::string Account;
  std::string TokenFreshness;
};

base::json::Value ToJson(const BatchInfo& b);
// One forecast entry, an object.
void WriteJson(base::json::Writer& w, const ForecastEntry& f);
// The record's members in wire order, into an object the caller opened; the
// status answer adds its own after them. With forecast given, the forecast's
// array is written empty and forecast is called between its brackets in
// place of its entries: a caller that keeps them encoded puts them there.
void WriteJsonMembers(base::json::Writer& w, const StatusInfo& s,
                      const std::function<void()>& forecast = {});
base::json::Value ToJson(const StatusInfo& s);

// "valid 59m", "valid 1h0m", "valid (no expiry info)", "expired (will
// refresh on next use)", or "error" when the account has no credentials.
std::string TokenFreshnessText(const std::string& configDir, const std::string& sandboxKeychain,
                               const std::string& sandboxKeychainPasswordFile,
                               base::Clock::time_point now);

class Scheduler final {
 public:
  // The store, the client and the clock must outlive the scheduler; cfg is
  // copied. Nothing runs until Start. Destroying it cancels the runs still
  // in flight and waits for them; the worktree clean-ups of failed tasks own
  // what they use and may outlive it.
  Scheduler(store::Store& st, config::Config cfg, usage::Client& client,
            std::shared_ptr<log::Logger> logger, const base::WallClock& clock = base::SystemClock(),
            Options opts = {});
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Runs the loop on this thread until stop is requested, then cancels every
  // run, waits until each has returned and marks the scheduler stopped. Once.
  void Start(std::stop_token stop);
  // Blocks until Start has stopped and every run it launched has returned.
  void Wait();

  // Asks for a fetch now; served unless the last successful fetch is less
  // than 3 s old, and never during a 429 back-off. One request stays pending.
  void RequestRefresh();

  // Installs the hook; may be called while the loop runs, and returns once no
  // call of the hook it replaced is running (so never from inside the hook).
  // The hook is never called under the scheduler's lock, so it may call Status.
  void SetOnBroadcast(BroadcastFunc fn);

  // The plan the loop would act on now, forced tasks launching past the gate.
  // Reads the candidates from the store; changes nothing.
  PlanResult Plan(const std::set<int64_t>& force);

  // Never fails: a part that cannot be read is left out. Made for the
  // clock's whole second, and shared by every reader while that second, the
  // store's queue version and the scheduler's own state stay the same: the
  // record a fresh scheduler in that state would make.
  std::shared_ptr<const StatusInfo> CurrentStatus();
  StatusInfo Status() { return *CurrentStatus(); }

  // Starts the task's run now, past the usage gate and the worker cap. Errors,
  // the first check that fails: "task not found: <cause>" (the store's kind),
  // "task status is <status>, must be queued or resumable" (Conflict),
  // "claude binary not found" (base::LookPath finds none and not a dry run;
  // Other), "task <id> is already running", "task <id> is not launchable",
  // "task <id> <attempt-cap text>", "task <id> cannot launch: <reason>" (all
  // Conflict).
  base::Status RunNow(int64_t taskID);
  bool IsInflight(int64_t taskID);
  // Cancels the task's run as the user's cancel; false when it is not in
  // flight. A run already cancelled keeps its first cause.
  bool CancelTask(int64_t taskID);

  config::Config Config();
  // Takes everything but the account fields; runs in flight keep their copy.
  // A change of the poll interval restarts the ticker (without a tick).
  void SetConfig(config::Config cfg);
  // The agent configuration folder in use; "" for the inherited environment.
  std::string ActiveConfigDir();
  // Switches the agent account: forgets the reading and the 429 state, passes
  // the account to the usage client and asks for a refresh.
  void SetAccount(std::string configDir, std::string sandboxKeychain,
                  std::string sandboxKeychainPasswordFile);

 private:
  struct Job;
  using TimePoint = base::Clock::time_point;
  using SteadyPoint = std::chrono::steady_clock::time_point;
  enum class Wake { Reload, Refresh, Tick };

  // The loop (loop.cpp).
  // The next reason to wake, once next has passed at the latest; none once
  // stop is requested.
  std::optional<Wake> nextWake(std::stop_token stop, SteadyPoint next);
  // A refresh is served unless the last successful fetch is too recent.
  bool refreshDue();
  void tick(const base::CancelToken& ctx, bool forceRefresh);
  std::shared_ptr<const usage::Snapshot> lastSnapshot();
  // A new reading, kept and stored; null when the fetch failed. idle: no run
  // was in flight when the tick began.
  std::shared_ptr<const usage::Snapshot> fetchUsage(const base::CancelToken& ctx, bool idle);
  void noteFetchFailure(const base::Error& err);
  std::chrono::nanoseconds nextRateLimitDelay(std::chrono::nanoseconds current,
                                              std::chrono::nanoseconds retryAfter);
  // Broadcasts the reading and notices a new session in it.
  void noteReading(const usage::Snapshot& snap);
  void reconcile();
  // Ends what is left of a run nobody here holds (an orphaned agent is
  // killed, with lk let go meanwhile: letGo is set) and returns the run's
  // error text.
  std::string settleLostRun(const domain::Run& run, std::unique_lock<std::mutex>& lk, bool& letGo);
  // Tasks left "running" with no run in flight go back to work: "resumable"
  // when their newest run has a session, else "queued"; their ids join
  // changed. Under mu_.
  void settleStrandedTasks(std::vector<int64_t>& changed);
  bool processIsClaude(pid_t pid, const domain::Run& run);
  void killOrphan(pid_t pid);
  void evaluate(const base::CancelToken& ctx);
  void recordWeeklyBackoff();
  void broadcast(std::string_view event, const BroadcastPayload& payload);

  // The plan (plan.cpp).
  PlanResult planAt(const std::set<int64_t>& force, TimePoint now);
  // The loop's own part of the policy's input; under mu_.
  void addLoopState(scheduling::Input& in, TimePoint now);
  std::chrono::nanoseconds runTimeoutLocked() const;
  std::vector<int64_t> inflightLocked() const;
  // The queue as the store holds it now; read again only once the store's
  // queue version moved.
  std::shared_ptr<const Candidates> fetchCandidates();
  Candidates readCandidates();
  std::vector<Candidate> readResumable();
  // The kept candidates with the queued tasks among ids read again.
  Candidates patchCandidates(const Candidates& kept, const std::vector<int64_t>& ids);
  // The limit holds of the store applied to the plan's input.
  void applyLimitHolds(scheduling::Input& in, const Candidates& cands, const std::string& model,
                       base::Clock::time_point now);
  // The holds on tasks the daemon suspended at the session threshold, as
  // the store's runs give them, applied to the plan's input.
  void applyRelaunchHolds(scheduling::Input& in, base::Clock::time_point now);
  // The waits after errors, as the store's runs give them, applied to the
  // plan's input; by task id, when each ends.
  std::map<int64_t, base::Time> retryTimes(base::Clock::time_point now);
  // What a run's end means for later launches: an account hold when the
  // account cannot be used; a wait after an error is kept here when the run
  // left no ended row newer than runBefore (the task's newest run at launch,
  // 0 for none). True when the run failed of itself and its end was
  // recorded, so that its task's next launch is worth saying (sayNextLaunch,
  // once the task has left the in-flight map).
  bool noteRunEnd(int64_t taskID, const base::Status& st, const base::CancelToken& token,
                  int64_t runBefore);
  bool endRecorded(int64_t taskID, int64_t runBefore);
  void holdUnrecorded(int64_t taskID, const base::Error& err);
  void holdAccount(const base::Error& err);
  void sayNextLaunch(int64_t taskID);
  // Lifts the account hold once the account's credentials differ from those
  // it was set on.
  void recheckAccountHold();
  std::string credentialFingerprint();

  // The launches (launch.cpp).
  void launch(const base::CancelToken& parent, const scheduling::Decision& d, const Candidate& c);
  void runJob(std::unique_ptr<Job> job);
  base::Status runTask(Job& job);
  void suspend(const scheduling::Decision& d);
  void fail(const scheduling::Decision& d, const Candidate& c);
  // Cancels every run in flight and waits until each has returned.
  void endRuns();

  // The status record (status.cpp).
  // tokenFreshness is TokenFreshnessText's, read before (it may start a
  // child process).
  StatusInfo makeStatus(TimePoint now, const std::string& tokenFreshness);
  std::optional<BatchInfo> batchInfo();

  store::Store& st_;
  usage::Client& client_;
  const std::shared_ptr<log::Logger> logger_;
  const base::WallClock* clock_;
  const Options opts_;
  // Failures the loop would log every tick; touched only by its thread.
  log::RepeatedFailure usageFailure_;
  log::RepeatedFailure reconcileFailure_;
  log::RepeatedFailure strandedFailure_;
  log::RepeatedFailure snapshotFailure_;
  log::RepeatedFailure trimFailure_;

  // The candidates last read and the queue version they were read at.
  std::mutex candidatesMu_;
  std::shared_ptr<const Candidates> candidates_;
  std::optional<store::Store::QueueVersion> candidatesVersion_;

  std::mutex mu_;  // guards everything down to workers_
  config::Config cfg_;
  scheduling::ResetDetector resets_;
  std::map<int64_t, base::CancelSource> inflight_;
  std::shared_ptr<const usage::Snapshot> lastSnap_;  // replaced, never changed
  std::optional<TimePoint> lastFetchAt_;
  std::optional<base::Time> backoff_;  // the weekly back-off; a zero time is still one
  std::optional<TimePoint> rateLimitBackoffUntil_;
  std::chrono::nanoseconds rateLimitDelay_{0};
  int64_t rateLimitConsecutive_ = 0;
  std::optional<TimePoint> lastIdleFetchAt_;
  // Set when a run showed the account cannot be used; lifted when its
  // credentials change (fingerprint), on an account switch or a restart.
  struct AccountHold {
    std::string reason;
    std::string fingerprint;
    bool operator==(const AccountHold&) const = default;
  };
  std::optional<AccountHold> accountHold_;
  // The waits of tasks whose failed runs left no record of their end (a
  // full disk): the store's back-off cannot hold them, so this does, doubling
  // with each such end in a row until one is recorded.
  struct UnrecordedEnds {
    int64_t inARow = 0;
    base::Time until;
    bool operator==(const UnrecordedEnds&) const = default;
  };
  std::map<int64_t, UnrecordedEnds> unrecorded_;
  // The last usage fetch's failure, cleared by a reading or an account switch.
  std::string usageFailureText_;
  int64_t workers_ = 0;  // launched runs that have not returned
  // Cancelled once the runs are told to end for good: a run's end then waits
  // only a little longer for a store that refuses it.
  base::CancelSource stopping_;
  std::condition_variable workersDone_;

  // Wake-ups of the loop; each holds at most one pending signal.
  std::mutex sigMu_;
  std::condition_variable_any sigCv_;
  bool refreshPending_ = false;
  bool cfgReloadPending_ = false;

  // Everything of the scheduler's own a status record is made from.
  struct StatusInputs {
    TimePoint second;
    std::optional<store::Store::QueueVersion> queue;
    config::Config cfg;
    std::shared_ptr<const usage::Snapshot> snap;
    std::vector<int64_t> inflight;
    std::optional<base::Time> backoff;
    std::optional<TimePoint> rateLimitUntil;
    int64_t rateLimitConsecutive = 0;
    std::optional<AccountHold> accountHold;
    std::map<int64_t, UnrecordedEnds> unrecorded;
    std::string usageFailure;
    bool operator==(const StatusInputs&) const = default;
  };
  StatusInputs statusInputs(TimePoint second);
  // The record made for in (read before), for the clock's second.
  std::shared_ptr<const StatusInfo> buildStatus(const StatusInputs& in, TimePoint second);
  // One record is made at a time, the lock let go meanwhile. A reader takes
  // the last record when nothing it is made from moved since, else the one
  // under way when that one's inputs are its own, else the next one, which
  // the first of its waiters makes once the one under way is done: a reader
  // waits for at most the rest of one build and one more, and a burst of
  // writes costs one build per build's time, not one per reader. Builds are
  // numbered from 1 in the order they start.
  std::mutex statusMu_;
  std::condition_variable statusCv_;
  std::optional<StatusInputs> statusInputs_;
  std::shared_ptr<const StatusInfo> status_;
  uint64_t statusBuilt_ = 0;    // the number of the build that made status_
  uint64_t statusStarted_ = 0;  // the number of the last build started
  bool statusBuilding_ = false;
  // The inputs of the build under way, read when it started.
  std::optional<StatusInputs> statusBuildingInputs_;

  std::mutex stopMu_;
  std::condition_variable stoppedCv_;
  bool stopped_ = false;

  std::mutex hookMu_;  // only for swapping and copying the hook, and its call count
  std::condition_variable hookIdle_;
  std::shared_ptr<const BroadcastFunc> onBroadcast_;
  int hookCalls_ = 0;  // calls of a hook running now
};

}  // namespace quorlane::scheduler
