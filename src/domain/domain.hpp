#pragma once

// The shared vocabulary of the daemon: records, their value sets, the few
// rules computed from them and the repository interfaces the services use to
// reach storage. Records are plain values; nothing here touches the store.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"

namespace quorlane::domain {

// ---------------------------------------------------------------------------
// Value sets, in the order the schema's CHECK constraints list them.

inline constexpr std::string_view kTaskQueued = "queued";
inline constexpr std::string_view kTaskRunning = "running";
inline constexpr std::string_view kTaskResumable = "resumable";
inline constexpr std::string_view kTaskDone = "done";
inline constexpr std::string_view kTaskFailed = "failed";
inline constexpr std::string_view kTaskPaused = "paused";
inline constexpr std::string_view kTaskDismissed = "dismissed";
inline constexpr std::string_view kTaskBacklog = "backlog";
inline constexpr std::string_view kTaskPRCreated = "pr_created";
inline constexpr std::string_view kTaskAwaitingHuman = "awaiting_human";
inline constexpr std::array<std::string_view, 10> kTaskStatuses = {
    kTaskQueued, kTaskRunning,   kTaskResumable, kTaskDone,      kTaskFailed,
    kTaskPaused, kTaskDismissed, kTaskBacklog,   kTaskPRCreated, kTaskAwaitingHuman};

inline constexpr std::string_view kRunStarting = "starting";
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunSucceeded = "succeeded";
inline constexpr std::string_view kRunRateLimited = "rate_limited";
inline constexpr std::string_view kRunTimedOut = "timed_out";
inline constexpr std::string_view kRunErrored = "errored";
inline constexpr std::string_view kRunResuming = "resuming";
inline constexpr std::string_view kRunAbandoned = "abandoned";
inline constexpr std::array<std::string_view, 8> kRunStatuses = {
    kRunStarting, kRunRunning, kRunSucceeded, kRunRateLimited,
    kRunTimedOut, kRunErrored, kRunResuming,  kRunAbandoned};

inline constexpr std::string_view kSizeSmall = "small";
inline constexpr std::string_view kSizeMedium = "medium";
inline constexpr std::string_view kSizeLarge = "large";
inline constexpr std::array<std::string_view, 3> kTaskSizes = {kSizeSmall, kSizeMedium, kSizeLarge};

inline constexpr std::string_view kRequestQuestion = "question";
inline constexpr std::string_view kRequestDemo = "demo";
inline constexpr std::string_view kRequestCaptureApproval = "capture_approval";
inline constexpr std::array<std::string_view, 3> kRequestKinds = {kRequestQuestion, kRequestDemo,
                                                                  kRequestCaptureApproval};

inline constexpr std::string_view kRequestPending = "pending";
inline constexpr std::string_view kRequestAnswered = "answered";
inline constexpr std::string_view kRequestDenied = "denied";
inline constexpr std::string_view kRequestExpired = "expired";
inline constexpr std::string_view kRequestCanceled = "canceled";
inline constexpr std::array<std::string_view, 5> kRequestStatuses = {
    kRequestPending, kRequestAnswered, kRequestDenied, kRequestExpired, kRequestCanceled};

inline constexpr std::string_view kInitiatorHuman = "human";
inline constexpr std::string_view kInitiatorAgent = "agent";
inline constexpr std::array<std::string_view, 2> kCaptureInitiators = {kInitiatorHuman,
                                                                       kInitiatorAgent};

inline constexpr std::string_view kCaptureScreenshot = "screenshot";
inline constexpr std::string_view kCaptureVideo = "video";
inline constexpr std::array<std::string_view, 2> kCaptureModes = {kCaptureScreenshot,
                                                                  kCaptureVideo};

inline constexpr std::string_view kCaptureProcessing = "processing";
inline constexpr std::string_view kCaptureReady = "ready";
inline constexpr std::string_view kCaptureFailed = "failed";
inline constexpr std::array<std::string_view, 3> kCaptureStatuses = {kCaptureProcessing,
                                                                     kCaptureReady, kCaptureFailed};

// Kept by the code alone; the schema has no list for these two.
inline constexpr std::string_view kAuthorUser = "user";
inline constexpr std::string_view kAuthorAgent = "agent";
inline constexpr std::array<std::string_view, 2> kCommentAuthors = {kAuthorUser, kAuthorAgent};

// Pull-request states as the GitHub tool reports them, plus our own "GONE";
// the empty text means never probed and any other reported text is kept.
inline constexpr std::string_view kPROpen = "OPEN";
inline constexpr std::string_view kPRMerged = "MERGED";
inline constexpr std::string_view kPRClosed = "CLOSED";
inline constexpr std::string_view kPRGone = "GONE";

// Whether s is one of the set's values, compared exactly (case counts).
bool IsValidTaskStatus(std::string_view s);
bool IsValidRunStatus(std::string_view s);
bool IsValidTaskSize(std::string_view s);
bool IsValidRequestKind(std::string_view s);
bool IsValidRequestStatus(std::string_view s);
bool IsValidCaptureInitiator(std::string_view s);
bool IsValidCaptureMode(std::string_view s);
bool IsValidCaptureStatus(std::string_view s);

// ---------------------------------------------------------------------------
// Records. Timestamps are RFC 3339 UTC text with whole seconds ("" = unset);
// 0 in an id field means none.

struct TaskPR {
  int64_t ID = 0;
  int64_t TaskID = 0;
  int64_t RunID = 0;
  std::string Repo;
  std::string Branch;
  std::string PRURL;
  std::string WorkedIn;
  std::string CreatedAt;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  std::string PRState;
  bool PRIsDraft = false;
  std::string PRCheckedAt;
  int64_t PRProbeFailures = 0;
};

struct Task {
  int64_t ID = 0;
  std::string DisplayID;
  std::string Title;
  std::string Prompt;
  std::string RepoPath;
  std::string Size;
  std::string Model;
  double SortOrder = 0;
  std::string Status;
  std::string CreatedAt;
  std::string UpdatedAt;
  int64_t AttemptResetRunID = 0;
  std::string Summary;
  std::string LatestRunStatus;
  std::string LatestRunPRURL;
  bool HasSession = false;
  std::vector<TaskPR> PRs;
};

struct Run {
  int64_t ID = 0;
  int64_t TaskID = 0;
  std::string SessionID;
  std::string WorktreePath;
  std::string Branch;
  std::string RepoPath;
  int64_t PID = 0;
  std::string Status;
  int64_t Attempt = 0;
  double CostUSD = 0;
  int64_t NumTurns = 0;
  std::string PRURL;
  std::string Error;
  std::string WindowID;
  std::string RateLimitResetAt;
  std::string StartedAt;
  std::string EndedAt;
  std::string AgentRepo;
  std::string AgentWorkedIn;
  std::string ResultText;
  std::string Model;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  // The limit the agent CLI refused the run by (kLimitAccount when it named
  // none); "" for every other run. Not part of the wire form.
  std::string RateLimitType;
};

// The refusal type of a run refused by a limit the agent CLI did not name.
inline constexpr std::string_view kLimitAccount = "account";

// A run the agent CLI refused by a limit, ended lately or with its reset
// still ahead: it holds back its task while it is the task's newest run, and
// the tasks its limit covers, until a run on them got through.
struct RateLimitHold {
  int64_t RunID = 0;
  int64_t TaskID = 0;
  std::string ResetAt;        // stored form
  std::string RateLimitType;  // the refusing limit, never ""
  std::string Model;          // what the run ran on
  bool Newest = false;        // the task's newest run
  // Models of the runs that succeeded and were launched after it ended.
  std::vector<std::string> SucceededSince;
  std::string EndedAt;        // stored form
  int64_t RefusedInARow = 1;  // the task's refused runs in a row, this one the last
};

// A task whose newest run the daemon suspended at the session threshold,
// with what holds it back from being launched again by the readings alone.
struct SuspensionHold {
  int64_t TaskID = 0;
  std::string ResetAt;  // stored form: the reset of the session it was suspended in; "" unknown
  // Stored form: the start of its n-th newest run among those started
  // lately (Store::SuspensionHolds); "" when fewer started.
  std::string NthStartedAt;
};

// A task whose runs ended in errors that make it wait before its next
// launch: how many since its last success (or its attempts' reset), and when
// the newest ended.
struct ErrorBackoff {
  int64_t TaskID = 0;
  int64_t Errors = 0;
  std::string LastEndedAt;  // stored form
};

struct Comment {
  int64_t ID = 0;
  int64_t TaskID = 0;
  std::string Author;
  std::string Body;
  std::string CreatedAt;
  // 0: not yet handed to a run; a run id; -1: consumed outside any run.
  int64_t ConsumedByRun = 0;
};

struct Attachment {
  int64_t ID = 0;
  int64_t TaskID = 0;
  std::string Filename;
  std::string ContentType;
  int64_t SizeBytes = 0;
  std::string CreatedAt;
};

struct HumanRequest {
  int64_t ID = 0;
  int64_t TaskID = 0;
  int64_t RunID = 0;
  std::string Kind;
  std::string Title;
  std::string Body;
  std::string Status;
  bool Live = false;
  std::string CreatedAt;
  std::string AnsweredAt;
  int64_t ResponseCommentID = 0;
};

struct Capture {
  int64_t ID = 0;
  int64_t TaskID = 0;
  int64_t RequestID = 0;
  std::string Initiator;
  std::string TargetDesc;
  std::string Mode;
  std::string Status;
  std::string VideoPath;
  std::string Transcript;
  std::string Notes;
  double DurationSec = 0;
  std::string CreatedAt;
  std::vector<std::string> Keyframes;  // found on disk when served, never stored
};

struct ScopedWeekly {
  std::string Model;
  double Percent = 0;
};

struct UsageSnapshot {
  std::string CapturedAt;
  double FiveHourUtil = 0;
  std::string FiveHourResetsAt;
  double SevenDayUtil = 0;
  std::string SevenDayResetsAt;
  std::optional<double> SevenDayOpusUtil;
  std::vector<domain::ScopedWeekly> ScopedWeekly;  // derived from RawJSON when read, never stored
  std::string RawJSON;
};

struct WindowAggregate {
  int64_t Count = 0;
  double CostSum = 0;
};

struct TaskStats {
  int64_t TaskID = 0;
  int64_t Runs = 0;
  double CostUSD = 0;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  int64_t DurationSec = 0;
  std::string Model;
};

struct ModelInfo {
  std::string ID;
  std::string Name;
};

// Analytics results, computed on request and never stored.

struct FastestBurnEntry {
  int64_t Rank = 0;
  std::string StartedAt;
  std::string ReachedAt;
  int64_t DurationS = 0;
  double StartUtil = 0;
  double PeakUtil = 0;
  bool IsToday = false;
};

struct HighestDailyEntry {
  int64_t Rank = 0;
  std::string Date;
  double PeakSpend = 0;
  bool IsToday = false;
};

struct MaxQuorlaneEntry {
  int64_t Rank = 0;
  std::string Date;
  int64_t TaskID = 0;
  double CostUSD = 0;
  double RatePerH = 0;
  bool IsToday = false;
};

struct MostTasksDailyEntry {
  int64_t Rank = 0;
  std::string Date;
  int64_t Count = 0;
  bool IsToday = false;
};

// An empty board goes out as JSON null, not [].
struct LeaderboardData {
  std::vector<FastestBurnEntry> FastestBurns;
  std::vector<HighestDailyEntry> HighestDailySpend;
  std::vector<MaxQuorlaneEntry> MaxQuorlanes;
  std::vector<MostTasksDailyEntry> MostTasksDaily;
  std::optional<FastestBurnEntry> TodayFastestBurn;
  std::optional<HighestDailyEntry> TodayDailySpend;
  std::optional<MaxQuorlaneEntry> TodayMaxQuorlane;
  std::optional<MostTasksDailyEntry> TodayMostTasks;
};

struct StreakData {
  int64_t CurrentStreak = 0;
  int64_t LongestStreak = 0;
  std::string LongestStart;
  std::string LongestEnd;
  int64_t ActiveDays = 0;
  std::string FirstDay;
  int64_t TotalRuns = 0;
  int64_t TotalTasks = 0;
  double TotalCostUSD = 0;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
};

struct Achievement {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Icon;
  bool Unlocked = false;
  std::string UnlockedAt;
  double Progress = 0;
  std::string ProgressText;
};

struct AchievementsData {
  std::vector<Achievement> Achievements;
  int64_t Unlocked = 0;
  int64_t Total = 0;
};

struct CostEfficiencyPoint {
  std::string Date;
  std::string Model;
  int64_t Runs = 0;
  int64_t Tasks = 0;
  double CostUSD = 0;
  int64_t LinesAdded = 0;
  int64_t LinesRemoved = 0;
  int64_t LinesChanged = 0;
  double CostPerTask = 0;
  double CostPerLine = 0;
};

// Empty lists go out as [].
struct CostEfficiency {
  int64_t Days = 0;
  std::vector<std::string> Models;
  std::vector<CostEfficiencyPoint> Points;
  std::vector<CostEfficiencyPoint> Totals;
};

// ---------------------------------------------------------------------------
// Wire form: keys in field order, "omitted when empty" keys left out.
// Each gives a JSON object for the wire encoder; none fails.

base::json::Value ToJson(const TaskPR& v);
base::json::Value ToJson(const Task& v);
// The same, with the title and prompt moved rather than copied: either may
// be tens of megabytes.
base::json::Value ToJson(Task&& v);
// The same objects as Encode(ToJson(v)) gives, written straight onto a list.
void WriteJson(base::json::Writer& w, const TaskPR& v);
void WriteJson(base::json::Writer& w, const Task& v);
base::json::Value ToJson(const Run& v);
base::json::Value ToJson(const Comment& v);
base::json::Value ToJson(const Attachment& v);
base::json::Value ToJson(const HumanRequest& v);
base::json::Value ToJson(const Capture& v);
base::json::Value ToJson(const ScopedWeekly& v);
base::json::Value ToJson(const UsageSnapshot& v);
// The same object as Encode(ToJson(v)) gives, written straight onto a
// streamed list.
void WriteJson(base::json::Writer& w, const UsageSnapshot& v);
base::json::Value ToJson(const WindowAggregate& v);
base::json::Value ToJson(const TaskStats& v);
base::json::Value ToJson(const ModelInfo& v);
base::json::Value ToJson(const FastestBurnEntry& v);
base::json::Value ToJson(const HighestDailyEntry& v);
base::json::Value ToJson(const MaxQuorlaneEntry& v);
base::json::Value ToJson(const MostTasksDailyEntry& v);
base::json::Value ToJson(const LeaderboardData& v);
base::json::Value ToJson(const StreakData& v);
base::json::Value ToJson(const Achievement& v);
base::json::Value ToJson(const AchievementsData& v);
base::json::Value ToJson(const CostEfficiencyPoint& v);
base::json::Value ToJson(const CostEfficiency& v);

// ---------------------------------------------------------------------------
// Rules computed from records.

// The previous run's attempt when it came after the last reset, else 0; the
// next run is attempt EffectiveAttempt + 1. A run the agent CLI refused by a
// limit, or one suspended before the agent had a session, was no attempt: it
// counts as the one before it.
int64_t EffectiveAttempt(int64_t attemptResetRunID, const std::optional<Run>& prior);

// True for a merged or closed pull request, which is never probed again.
bool Terminal(const TaskPR& pr);

// Lines added plus lines removed.
int64_t LinesChanged(const Run& r);

// "QL7" for task 7.
std::string DisplayID(int64_t taskID);

// The selectable models, in menu order.
const std::vector<ModelInfo>& AvailableModels();

// ---------------------------------------------------------------------------
// Repository interfaces. The store implements all seven; services see
// storage only through them.
//
// Unless a comment says otherwise: a failure is the database's own error
// (ErrorKind::Other); an update or delete whose id matches no row succeeds
// and changes nothing; a list that matches nothing is empty, not an error.
// A read of one record by id fails with ErrorKind::NotFound when there is no
// such row ("get task 7: no rows in result set"); callers treat any failure
// of such a read as the record being absent.

class TaskRepository {
 public:
  virtual ~TaskRepository() = default;
  // The new task, read back as GetTask reads it, behind every existing task
  // in the queue. status is "queued" (also when empty) or "backlog"; any
  // other fails with ErrorKind::Validation and writes nothing.
  virtual base::Result<Task> CreateTask(const std::string& title, const std::string& prompt,
                                        const std::string& repoPath, const std::string& size,
                                        const std::string& model, const std::string& status) = 0;
  // Removes the task, its runs and every record hanging off it; files on
  // disk stay. All or nothing.
  virtual base::Status DeleteTask(int64_t id) = 0;
  // The task with its display id, newest-run fields and pull requests.
  virtual base::Result<Task> GetTask(int64_t id) = 0;
  // Every task in queue order, filled as GetTask fills one.
  virtual base::Result<std::vector<Task>> ListTasks() = 0;
  // The "queued" tasks in queue order, plain: no summary, display id,
  // newest-run fields or pull requests.
  virtual base::Result<std::vector<Task>> QueuedTasksByOrder() = 0;
  // The listed tasks trade the queue places they hold so they end up in list
  // order, all or nothing; an empty list does nothing. An unknown or repeated
  // id fails ("reorder: some task ids not found") and changes nothing.
  virtual base::Status ReorderTasks(const std::vector<int64_t>& orderedIDs) = 0;
  // Discounts every existing run from the attempt cap; returns the task's
  // newest run id, 0 (and no error) when it has none or does not exist.
  virtual base::Result<int64_t> ResetTaskAttempts(int64_t id) = 0;
  // Checks no transition and stamps updated_at; a status outside the value
  // set fails.
  virtual base::Status SetTaskStatus(int64_t id, std::string_view status) = 0;
  // Tasks per status; statuses without tasks are absent.
  virtual base::Result<std::map<std::string, int64_t>> TaskCountsByStatus() = 0;
  // The tasks in status, plain with their summary, in queue order.
  virtual base::Result<std::vector<Task>> TasksByStatus(std::string_view status) = 0;
  // The updated task, read back as GetTask reads it (so an unknown id fails
  // with ErrorKind::NotFound). Status, queue place and summary stay.
  virtual base::Result<Task> UpdateTask(int64_t id, const std::string& title,
                                        const std::string& prompt, const std::string& repoPath,
                                        const std::string& size, const std::string& model) = 0;
};

class RunRepository {
 public:
  virtual ~RunRepository() = default;
  // The new run, status "starting" and stamped started_at, read back as
  // GetRun reads it.
  virtual base::Result<Run> CreateRun(int64_t taskID, const std::string& worktreePath,
                                      const std::string& branch, const std::string& repoPath,
                                      const std::string& windowID, int64_t attempt) = 0;
  // Writes the outcome and ended_at together, exactly as given (an empty
  // prURL clears the stored one).
  virtual base::Status FinishRun(int64_t id, std::string_view status, double costUSD,
                                 int64_t numTurns, const std::string& prURL,
                                 const std::string& errMsg, const std::string& resultText) = 0;
  virtual base::Result<Run> GetRun(int64_t id) = 0;
  // The task's newest run; none, and no error, when it has no runs.
  virtual base::Result<std::optional<Run>> LatestRunForTask(int64_t taskID) = 0;
  // Newest first, at most limit rows: a task id of 0 or less lists every
  // task's runs; a limit of 0 gives none and a negative limit all.
  virtual base::Result<std::vector<Run>> ListRuns(int64_t taskID, int64_t limit) = 0;
  // The newest run of every "resumable" task whose newest run has a session,
  // in the tasks' queue order.
  virtual base::Result<std::vector<Run>> ResumableRuns() = 0;
  // The runs in any of the statuses, newest first; empty when none is given.
  virtual base::Result<std::vector<Run>> RunsByStatus(std::vector<std::string> statuses) = 0;
  // The setters write their one field and no timestamp; a status outside the
  // value set fails.
  virtual base::Status SetRunAgentRepo(int64_t id, const std::string& repo) = 0;
  virtual base::Status SetRunAgentWorkedIn(int64_t id, const std::string& workedIn) = 0;
  virtual base::Status SetRunBranch(int64_t id, const std::string& branch) = 0;
  virtual base::Status SetRunPID(int64_t id, int64_t pid) = 0;
  virtual base::Status SetRunRateLimitResetAt(int64_t id, const std::string& resetAt) = 0;
  virtual base::Status SetRunSessionID(int64_t id, const std::string& sessionID) = 0;
  virtual base::Status SetRunStatus(int64_t id, std::string_view status) = 0;
  // The runs launched in the usage window and their summed cost; zeros when
  // there are none.
  virtual base::Result<domain::WindowAggregate> WindowAggregate(const std::string& windowID) = 0;
};

class CommentRepository {
 public:
  virtual ~CommentRepository() = default;
  // The new comment, stamped and not yet consumed (0).
  virtual base::Result<Comment> AddComment(int64_t taskID, const std::string& body,
                                           const std::string& author) = 0;
  // Oldest first.
  virtual base::Result<std::vector<Comment>> CommentsForTask(int64_t taskID) = 0;
  virtual base::Result<Comment> GetComment(int64_t id) = 0;
  // Overrides the comment's mark with runID; a runID of 0 stores -1:
  // consumed, but by no run.
  virtual base::Status MarkCommentConsumed(int64_t commentID, int64_t runID) = 0;
  // Only the task's comments still unconsumed (0) take the run id; the
  // others keep their mark.
  virtual base::Status MarkCommentsConsumed(int64_t taskID, int64_t runID) = 0;
  // The task's comments not yet consumed, oldest first.
  virtual base::Result<std::vector<Comment>> UnconsumedComments(int64_t taskID) = 0;
};

class AttachmentRepository {
 public:
  virtual ~AttachmentRepository() = default;
  // The new record, stamped; the file itself is the caller's.
  virtual base::Result<Attachment> AddAttachment(int64_t taskID, const std::string& filename,
                                                 const std::string& contentType,
                                                 int64_t sizeBytes) = 0;
  // Removes the record only; the file stays.
  virtual base::Status DeleteAttachment(int64_t id) = 0;
  virtual base::Result<Attachment> GetAttachment(int64_t id) = 0;
  // In id order.
  virtual base::Result<std::vector<Attachment>> ListAttachments(int64_t taskID) = 0;
};

class HumanRequestRepository {
 public:
  virtual ~HumanRequestRepository() = default;
  // Sets the task's "pending" requests to "canceled"; answered_at stays.
  virtual base::Status CancelTaskRequests(int64_t taskID) = 0;
  // The new request: "pending", not live, unanswered. A runID of 0 means no
  // run; a kind outside the schema's set fails.
  virtual base::Result<HumanRequest> CreateHumanRequest(int64_t taskID, int64_t runID,
                                                        std::string_view kind,
                                                        const std::string& title,
                                                        const std::string& body) = 0;
  virtual base::Result<HumanRequest> GetHumanRequest(int64_t id) = 0;
  // Live requests first, then oldest first. An empty status lists every
  // request.
  virtual base::Result<std::vector<HumanRequest>> ListHumanRequests(std::string_view status) = 0;
  // The number of "pending" requests.
  virtual base::Result<int64_t> PendingRequestCount() = 0;
  virtual base::Status SetHumanRequestLive(int64_t id, bool live) = 0;
  // Answers the request with the comment: "answered", answered_at stamped.
  virtual base::Status SetHumanRequestResponse(int64_t id, int64_t commentID) = 0;
  // Sets any status in the schema's set and stamps answered_at.
  virtual base::Status SetHumanRequestStatus(int64_t id, std::string_view status) = 0;
};

class CaptureRepository {
 public:
  virtual ~CaptureRepository() = default;
  // The new capture, "processing" and stamped. A requestID of 0 means no
  // request; an initiator or mode outside the schema's set fails.
  virtual base::Result<Capture> CreateCapture(int64_t taskID, int64_t requestID,
                                              const std::string& initiator,
                                              const std::string& targetDesc,
                                              const std::string& mode) = 0;
  // Sets "ready" with the video, transcript and duration in one write.
  virtual base::Status FinishCapture(int64_t id, const std::string& videoPath,
                                     const std::string& transcript, double durationSec) = 0;
  // Keyframes stay empty: they are found on disk by whoever serves it.
  virtual base::Result<Capture> GetCapture(int64_t id) = 0;
  // Newest first. A task id of 0 or less lists the captures of every task.
  virtual base::Result<std::vector<Capture>> ListCaptures(int64_t taskID) = 0;
  virtual base::Status SetCaptureDuration(int64_t id, double durationSec) = 0;
  virtual base::Status SetCaptureNotes(int64_t id, const std::string& notes) = 0;
  virtual base::Status SetCaptureStatus(int64_t id, std::string_view status) = 0;
  virtual base::Status SetCaptureTranscript(int64_t id, const std::string& transcript) = 0;
  // An empty path records that the capture has no video file.
  virtual base::Status SetCaptureVideoPath(int64_t id, const std::string& videoPath) = 0;
};

class SettingsRepository {
 public:
  virtual ~SettingsRepository() = default;
  // Every key with its value.
  virtual base::Result<std::map<std::string, std::string>> AllSettings() = 0;
  // No value when the key is not stored (or cannot be read).
  virtual std::optional<std::string> GetSetting(const std::string& key) = 0;
  // Stores the value, replacing an earlier one.
  virtual base::Status SetSetting(const std::string& key, const std::string& value) = 0;
};

}  // namespace quorlane::domain
