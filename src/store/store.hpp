#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/domain.hpp"

namespace quorlane::store {

namespace internal {
class Database;
struct KeptReadings;
struct KeptRunBoards;
struct KeptRunAnalytics;
}  // namespace internal

// Increases of a branch's line counts over the totals recorded before.
struct LineDelta {
  int64_t Added = 0;
  int64_t Removed = 0;
};

// How many human requests one run made, and how many of them still wait.
struct RequestCounts {
  int64_t Total = 0;
  int64_t Pending = 0;
};

// A queued task as a plan over the whole queue reads it every tick: what
// orders and labels it, without the prompt; the task launched is read whole.
struct QueuedTaskHead {
  int64_t ID = 0;
  std::string Title;
  std::string Model;
  double SortOrder = 0;
  int64_t AttemptResetRunID = 0;
};

// Whether err is the database refusing a statement for a reason that may
// pass (a full disk, an I/O error, a read-only remount, a lock another
// process holds past the busy wait): the same statement may succeed later.
// False for everything the statement itself causes (a CHECK, a missing row,
// a closed store).
bool IsRefusedForNow(const base::Error& err);

// The daemon's one handle on its SQLite file: a single connection, guarded by
// one mutex, so statements and whole transactions of this process never
// interleave. Every operation takes mu_ for its whole duration and reads its
// rows to the end before issuing the next statement.
//
// What every operation shares, unless its comment says otherwise:
// - a read of one row by id that finds none fails with ErrorKind::NotFound
//   ("get task 7: no rows in result set");
// - a write to an id that does not exist succeeds and changes nothing;
// - a value the schema refuses (a status outside its set, a parent row that
//   does not exist) fails with SQLite's text ("CHECK constraint failed: ...",
//   "FOREIGN KEY constraint failed"), as does any other database failure;
//   these are ErrorKind::Other;
// - after Close every operation fails with "database is closed" (GetSetting
//   gives none).
// Stamps are the UTC second of the store's clock ("2025-03-01T14:05:09Z").
// The operations of the repository interfaces it implements are described
// there (domain.hpp); those below without an interface are its own.
class Store : public domain::TaskRepository,
              public domain::RunRepository,
              public domain::CommentRepository,
              public domain::AttachmentRepository,
              public domain::HumanRequestRepository,
              public domain::CaptureRepository,
              public domain::SettingsRepository {
 public:
  // Opens (creating when missing) the file at path, whose folder must exist,
  // sets the connection's pragmas and applies the pending migrations. Every
  // stamp and "today" comes from clock, which must outlive the store. Fails
  // with "open db: ...", "exec PRAGMA ...: ...", "migrate: migration N: ..."
  // or, for a file a newer build migrated further, "migrate: database schema
  // version N is newer than this build's M" (the file untouched), all
  // ErrorKind::Other; a file another process holds is waited for up to five
  // seconds before "database is locked". A file (or, when missing, its
  // folder) on a read-only file system or without write permission fails
  // with the system's cause instead: "open <path>: read-only file system".
  static base::Result<std::unique_ptr<Store>> Open(
      const std::string& path, const base::WallClock& clock = base::SystemClock());

  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database; closing again succeeds.
  base::Status Close();

  // --- tasks ---
  base::Result<domain::Task> CreateTask(const std::string& title, const std::string& prompt,
                                        const std::string& repoPath, const std::string& size,
                                        const std::string& model,
                                        const std::string& status) override;
  base::Status DeleteTask(int64_t id) override;
  base::Result<domain::Task> GetTask(int64_t id) override;
  base::Result<std::vector<domain::Task>> ListTasks() override;
  // The records of those of ids that exist, as ListTasks gives them, in
  // queue order.
  base::Result<std::vector<domain::Task>> ListTasksOf(const std::vector<int64_t>& ids);
  base::Result<std::vector<domain::Task>> QueuedTasksByOrder() override;
  // The heads of the tasks of QueuedTasksByOrder, in the same order, for a
  // scheduler that plans over the whole queue every tick and reads only the
  // task it launches.
  base::Result<std::vector<QueuedTaskHead>> QueuedTaskHeads();
  // The heads of those of ids that are queued, in queue order.
  base::Result<std::vector<QueuedTaskHead>> QueuedTaskHeadsOf(const std::vector<int64_t>& ids);
  base::Result<std::vector<domain::Task>> TasksByStatus(std::string_view status) override;
  base::Status ReorderTasks(const std::vector<int64_t>& orderedIDs) override;
  base::Result<int64_t> ResetTaskAttempts(int64_t id) override;
  base::Status SetTaskStatus(int64_t id, std::string_view status) override;
  base::Result<std::map<std::string, int64_t>> TaskCountsByStatus() override;
  base::Result<domain::Task> UpdateTask(int64_t id, const std::string& title,
                                        const std::string& prompt, const std::string& repoPath,
                                        const std::string& size, const std::string& model) override;
  // updated_at stays.
  base::Status SetTaskSummary(int64_t id, const std::string& summary);

  // --- task pull-request records ---
  // Records the branch of the task, or updates its record: an address that
  // does not start with "http" counts as none, and a new, different address
  // clears the cached probe state. A task that does not exist fails.
  base::Status UpsertTaskPR(int64_t taskID, int64_t runID, const std::string& repo,
                            const std::string& branch, const std::string& prURL,
                            const std::string& workedIn);
  // Stores the branch's new cumulative totals and returns the increases
  // (never below 0); a branch without a record is NotFound.
  base::Result<LineDelta> RecordTaskPRLines(int64_t taskID, const std::string& repo,
                                            const std::string& branch, int64_t added,
                                            int64_t removed);
  // By record id: the probe's answer (resetting the failure count) or one
  // more failed probe, each stamped checkedAt to the second.
  base::Status SetTaskPRState(int64_t id, std::string_view state, bool isDraft,
                              base::Clock::time_point checkedAt);
  base::Status RecordTaskPRProbeFailure(int64_t id, base::Clock::time_point checkedAt);
  // The task's records in id order, empty when it has none; AllTaskPRs gives
  // every task's by task id, tasks without records absent.
  base::Result<std::vector<domain::TaskPR>> ListTaskPRs(int64_t taskID);
  base::Result<std::map<int64_t, std::vector<domain::TaskPR>>> AllTaskPRs();

  // --- runs ---
  base::Result<domain::Run> CreateRun(int64_t taskID, const std::string& worktreePath,
                                      const std::string& branch, const std::string& repoPath,
                                      const std::string& windowID, int64_t attempt) override;
  base::Status FinishRun(int64_t id, std::string_view status, double costUSD, int64_t numTurns,
                         const std::string& prURL, const std::string& errMsg,
                         const std::string& resultText) override;
  base::Result<domain::Run> GetRun(int64_t id) override;
  base::Result<std::optional<domain::Run>> LatestRunForTask(int64_t taskID) override;
  base::Result<std::vector<domain::Run>> ListRuns(int64_t taskID, int64_t limit) override;
  base::Result<std::vector<domain::Run>> ResumableRuns() override;
  base::Result<std::vector<domain::Run>> RunsByStatus(std::vector<std::string> statuses) override;
  base::Status SetRunAgentRepo(int64_t id, const std::string& repo) override;
  base::Status SetRunAgentWorkedIn(int64_t id, const std::string& workedIn) override;
  base::Status SetRunBranch(int64_t id, const std::string& branch) override;
  base::Status SetRunPID(int64_t id, int64_t pid) override;
  base::Status SetRunRateLimitResetAt(int64_t id, const std::string& resetAt) override;
  // The limit the agent CLI refused the run by ("" for none).
  base::Status SetRunRateLimitType(int64_t id, const std::string& limitType);
  // The runs that may hold launches back at now (stored stamps), oldest
  // first: those the agent CLI refused by a limit whose reset lies after now
  // or that ended after endedAfter.
  base::Result<std::vector<domain::RateLimitHold>> RateLimitHolds(const std::string& now,
                                                                  const std::string& endedAfter);
  // The tasks whose newest run was suspended by the daemon (rate_limited
  // without a limit type) and whose suspension's reset lies after now or
  // that had a run start after startedAfter (stored stamps), with the start
  // of the n-th newest of their runs started after startedAfter.
  base::Result<std::vector<domain::SuspensionHold>> SuspensionHolds(const std::string& now,
                                                                    const std::string& startedAfter,
                                                                    int64_t n);
  // Marks run id as an error that makes its task wait before the next launch.
  base::Status SetRunErrorBackoff(int64_t id);
  // The tasks with such a run ended after endedAfter (a stored stamp) and
  // none of their runs succeeded since.
  base::Result<std::vector<domain::ErrorBackoff>> ErrorBackoffs(const std::string& endedAfter);
  // Of each task, the runs marked so since its last success and its
  // attempts' reset: the attempts its cap counts, as a run the daemon
  // stopped (a shutdown, a suspension) or the agent CLI refused is none.
  // Tasks without one are absent.
  base::Result<std::map<int64_t, int64_t>> FailedRunCounts(const std::vector<int64_t>& taskIDs);
  base::Status SetRunSessionID(int64_t id, const std::string& sessionID) override;
  base::Status SetRunStatus(int64_t id, std::string_view status) override;
  base::Status SetRunModel(int64_t id, const std::string& model);
  base::Status SetRunLines(int64_t id, int64_t added, int64_t removed);
  base::Result<domain::WindowAggregate> WindowAggregate(const std::string& windowID) override;
  // Totals per task over all its runs; tasks without runs are absent. Model
  // is that of the newest run that recorded one, "" when it cannot be read.
  // Kept: after a write only the tasks whose runs were written are read.
  base::Result<std::map<int64_t, domain::TaskStats>> TaskStatsMap();

  // --- settings ---
  base::Result<std::map<std::string, std::string>> AllSettings() override;
  std::optional<std::string> GetSetting(const std::string& key) override;
  base::Status SetSetting(const std::string& key, const std::string& value) override;
  // Stores every value in one transaction: on failure none of them is
  // stored. An empty map changes nothing.
  base::Status SetSettings(const std::map<std::string, std::string>& values);

  // --- comments ---
  base::Result<domain::Comment> AddComment(int64_t taskID, const std::string& body,
                                           const std::string& author) override;
  base::Result<std::vector<domain::Comment>> CommentsForTask(int64_t taskID) override;
  base::Result<std::vector<domain::Comment>> UnconsumedComments(int64_t taskID) override;
  base::Result<domain::Comment> GetComment(int64_t id) override;
  base::Status MarkCommentConsumed(int64_t commentID, int64_t runID) override;
  base::Status MarkCommentsConsumed(int64_t taskID, int64_t runID) override;

  // --- attachments: the records only; the files are the caller's ---
  base::Result<domain::Attachment> AddAttachment(int64_t taskID, const std::string& filename,
                                                 const std::string& contentType,
                                                 int64_t sizeBytes) override;
  base::Status DeleteAttachment(int64_t id) override;
  base::Result<domain::Attachment> GetAttachment(int64_t id) override;
  base::Result<std::vector<domain::Attachment>> ListAttachments(int64_t taskID) override;

  // --- human requests ---
  base::Status CancelTaskRequests(int64_t taskID) override;
  base::Result<domain::HumanRequest> CreateHumanRequest(int64_t taskID, int64_t runID,
                                                        std::string_view kind,
                                                        const std::string& title,
                                                        const std::string& body) override;
  base::Result<domain::HumanRequest> GetHumanRequest(int64_t id) override;
  base::Result<std::vector<domain::HumanRequest>> ListHumanRequests(
      std::string_view status) override;
  base::Result<int64_t> PendingRequestCount() override;
  base::Status SetHumanRequestLive(int64_t id, bool live) override;
  base::Status SetHumanRequestResponse(int64_t id, int64_t commentID) override;
  base::Status SetHumanRequestStatus(int64_t id, std::string_view status) override;
  // Lowers every live flag (stale after a restart); returns how many were up.
  base::Result<int64_t> ClearHumanRequestLive();
  // The run's requests and how many still wait; zeros when it made none.
  base::Result<RequestCounts> RequestCountsForRun(int64_t runID);

  // --- captures ---
  base::Result<domain::Capture> CreateCapture(int64_t taskID, int64_t requestID,
                                              const std::string& initiator,
                                              const std::string& targetDesc,
                                              const std::string& mode) override;
  base::Status FinishCapture(int64_t id, const std::string& videoPath,
                             const std::string& transcript, double durationSec) override;
  base::Result<domain::Capture> GetCapture(int64_t id) override;
  base::Result<std::vector<domain::Capture>> ListCaptures(int64_t taskID) override;
  base::Status SetCaptureDuration(int64_t id, double durationSec) override;
  base::Status SetCaptureNotes(int64_t id, const std::string& notes) override;
  base::Status SetCaptureStatus(int64_t id, std::string_view status) override;
  base::Status SetCaptureTranscript(int64_t id, const std::string& transcript) override;
  base::Status SetCaptureVideoPath(int64_t id, const std::string& videoPath) override;

  // --- usage snapshots and analytics ---
  // Stores the reading as given; a missing SevenDayOpusUtil is stored as NULL.
  base::Status InsertUsageSnapshot(const domain::UsageSnapshot& snap);
  // The newest reading by CapturedAt, with ScopedWeekly filled; none (and no
  // error) when the table is empty.
  base::Result<std::optional<domain::UsageSnapshot>> LatestUsageSnapshot();
  // Readings captured at or after since, oldest first, without ScopedWeekly.
  // since is cut to its whole second.
  base::Result<std::vector<domain::UsageSnapshot>> UsageSnapshotsSince(
      base::Clock::time_point since);
  // The same readings a page at a time, the lock held only while one is
  // read: at most limit of them after the reading cursor names (none yet:
  // from the first), cursor moved to the last one returned. Fewer than limit
  // means there are no more. The page is filled in place: its records are
  // reused, so their texts keep the room they had (no allocation per reading
  // after the first page); on an error it holds no records.
  struct UsageCursor {
    std::string capturedAt;
    int64_t rowID = 0;
  };
  base::Status UsageSnapshotsPage(base::Clock::time_point since, UsageCursor& cursor, int64_t limit,
                                  std::vector<domain::UsageSnapshot>& page);
  // Removes the readings captured before olderThan, cut to its whole second.
  base::Status TrimUsageSnapshots(base::Clock::time_point olderThan);
  // Boards over every reading and the newest 10,000 runs; "today" is the
  // clock's UTC day.
  base::Result<domain::LeaderboardData> Leaderboard();
  // The three below read the newest 10,000 runs; each answer is kept until a
  // run is written, another connection commits or the clock's day turns.
  // From the newest 10,000 runs.
  base::Result<domain::AchievementsData> Achievements();
  // From the newest 10,000 runs; a streak is current when it ends on the
  // clock's UTC day or the day before.
  base::Result<domain::StreakData> Streak();
  // From the newest 10,000 runs, those started on the clock's UTC day or the
  // days-1 days before it (or later); days below 1 means 30.
  base::Result<domain::CostEfficiency> CostEfficiency(int64_t days);

  // Stays the same while nothing the queue's records are read from (tasks,
  // runs, task_prs) has changed: this connection's writes to them are
  // counted as they happen, another connection's commits show in SQLite's
  // data version. A rolled-back write counts too.
  struct QueueVersion {
    int64_t dataVersion = 0;
    int64_t writes = 0;
    bool operator==(const QueueVersion&) const = default;
  };
  base::Result<QueueVersion> CurrentQueueVersion();
  // Gives the page cache's unused pages back to the allocator.
  void ReleaseMemory();
  // What moved since `since`: the ids of the tasks rows this connection
  // wrote (inserted, changed or deleted, each once), whether it wrote runs or
  // task_prs rows, and the tasks those rows belong to (before and after the
  // write, each once; ownersKnown is false when a row's task could not be
  // read). None when that cannot be told: another connection committed, or
  // more writes came than are remembered (kQueueJournal).
  struct QueueChanges {
    std::vector<int64_t> taskIDs;
    bool otherRows = false;
    std::vector<int64_t> ownerIDs;
    bool ownersKnown = true;
  };
  static constexpr size_t kQueueJournal = 256;
  base::Result<std::optional<QueueChanges>> QueueChangesSince(const QueueVersion& since);

 private:
  Store(std::unique_ptr<internal::Database> db, const base::WallClock& clock);

  // The clock's second and UTC day, in stored form.
  std::string nowStamp() const;
  std::string today() const;

  // Helpers that expect mu_ to be held.
  base::Result<domain::Task> getTaskLocked(int64_t id);
  base::Result<std::vector<domain::TaskPR>> listTaskPRsLocked(int64_t taskID);
  base::Result<std::map<int64_t, std::vector<domain::TaskPR>>> allTaskPRsLocked();
  base::Result<domain::Run> getRunLocked(int64_t id);
  // An analytics answer of the newest runs, kept in the slot of
  // runAnalytics_ that pick names, made by make(runs, day) when absent.
  template <class T, class Pick, class Make>
  base::Result<T> keptRunAnalytic(Pick pick, Make make);
  // What QueueChangesSince gives, with SQLite's data version read.
  std::optional<QueueChanges> queueChangesLocked(int64_t dataVersion,
                                                 const QueueVersion& since) const;
  // Reads again the totals of the tasks named, into stats; false when one
  // could not be read.
  bool patchTaskStatsLocked(std::map<int64_t, domain::TaskStats>& stats,
                            const std::vector<int64_t>& taskIDs);
  // The leaderboard's burns from the kept climbs, brought up to date.
  base::Status burnsLocked(int64_t dataVersion, std::string_view day, domain::LeaderboardData& out);

  // Guards db_; every operation holds it for its whole run.
  mutable std::mutex mu_;
  std::unique_ptr<internal::Database> db_;
  // The last leaderboard and what it was made from: it scans every reading,
  // so it is kept until a write, another connection's commit or a new day.
  struct BoardKey {
    int64_t dataVersion = 0;
    int64_t writes = 0;
    std::string day;
    bool operator==(const BoardKey&) const = default;
  };
  std::optional<std::pair<BoardKey, domain::LeaderboardData>> board_;  // under mu_
  // What a new reading cannot change, kept across writes (usage.cpp): the
  // climbs found in the readings, which the next readings extend and a trim
  // shortens, and the run boards, which only a write to runs changes.
  std::unique_ptr<internal::KeptReadings> readings_;    // under mu_
  std::unique_ptr<internal::KeptRunBoards> runBoards_;  // under mu_
  // The run analytics (achievements, streak, cost efficiency by window),
  // kept until a write to runs, another connection's commit or a new day.
  std::unique_ptr<internal::KeptRunAnalytics> runAnalytics_;  // under mu_
  // Per-task totals: they grow with every run ever made, so they are kept
  // against the queue version and, after a write, read again only for the
  // tasks the journal names.
  struct KeptTaskStats {
    QueueVersion version;
    std::map<int64_t, domain::TaskStats> stats;
  };
  std::optional<KeptTaskStats> taskStats_;  // under mu_
  // Under mu_, kept by the pre-update hook for those two: writes to the
  // readings other than appends and trims, trimmed readings, the highest
  // rowid of a reading seen (an insert at or below it is no append), writes
  // to runs; trimming_ while TrimUsageSnapshots deletes.
  int64_t readingEdits_ = 0;
  int64_t readingTrims_ = 0;
  int64_t readingsCeiling_ = 0;
  int64_t runWrites_ = 0;
  bool trimming_ = false;
  // Under mu_: the pre-update hook runs inside a call. The newest writes, by
  // number (queueWrites_ counts them): a tasks row by its rowid, or a runs or
  // task_prs row (taskRow 0) by the task it belongs to (owner, 0 when that
  // could not be read). Numbers up to journalForgotten_ are no longer held.
  struct JournalEntry {
    int64_t number = 0;
    int64_t taskRow = 0;
    int64_t owner = 0;
  };
  void journal(int64_t taskRow, int64_t owner);
  int64_t queueWrites_ = 0;
  int64_t writes_ = 0;  // to any table
  std::deque<JournalEntry> queueJournal_;
  int64_t journalForgotten_ = 0;
  // Where runs and task_prs keep task_id; -1 when the schema has none.
  int runsTaskColumn_ = -1;
  int prsTaskColumn_ = -1;
  const base::WallClock* clock_;
};

}  // namespace quorlane::store
