#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "domain/domain.hpp"
#include "store/sqlite.hpp"

namespace quorlane::store {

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

// The daemon's one handle on its SQLite file: a single connection, guarded by
// one mutex, so statements and whole transactions of this process never
// interleave. Every operation takes mu_ for its whole duration and reads its
// rows to the end before issuing the next statement.
class Store : public domain::TaskRepository,
              public domain::RunRepository,
              public domain::CommentRepository,
              public domain::AttachmentRepository,
              public domain::HumanRequestRepository,
              public domain::CaptureRepository,
              public domain::SettingsRepository {
 public:
  // Opens (creating when missing) the file at path, whose folder must exist,
  // sets the connection's pragmas and applies the pending migrations.
  static base::Result<std::unique_ptr<Store>> Open(const std::string& path);

  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Closes the database; later operations fail.
  base::Status Close();

  // --- tasks ---
  base::Result<domain::Task> CreateTask(const std::string& title, const std::string& prompt,
                                        const std::string& repoPath, const std::string& size,
                                        const std::string& model,
                                        const std::string& status) override;
  base::Status DeleteTask(int64_t id) override;
  base::Result<domain::Task> GetTask(int64_t id) override;
  base::Result<std::vector<domain::Task>> ListTasks() override;
  base::Result<std::vector<domain::Task>> QueuedTasksByOrder() override;
  base::Status ReorderTasks(const std::vector<int64_t>& orderedIDs) override;
  base::Result<int64_t> ResetTaskAttempts(int64_t id) override;
  base::Status SetTaskStatus(int64_t id, const std::string& status) override;
  base::Result<std::map<std::string, int64_t>> TaskCountsByStatus() override;
  base::Result<std::vector<domain::Task>> TasksByStatus(const std::string& status) override;
  base::Result<domain::Task> UpdateTask(int64_t id, const std::string& title,
                                        const std::string& prompt, const std::string& repoPath,
                                        const std::string& size, const std::string& model) override;
  // Best effort: a failure is ignored.
  void SetTaskSummary(int64_t id, const std::string& summary);

  // --- task pull-request records ---
  base::Status UpsertTaskPR(int64_t taskID, int64_t runID, const std::string& repo,
                            const std::string& branch, const std::string& prURL,
                            const std::string& workedIn);
  // Stores the branch's new cumulative totals and returns the increases.
  base::Result<LineDelta> RecordTaskPRLines(int64_t taskID, const std::string& repo,
                                            const std::string& branch, int64_t added,
                                            int64_t removed);
  base::Status SetTaskPRState(int64_t id, const std::string& state, bool isDraft,
                              base::Clock::time_point checkedAt);
  base::Status RecordTaskPRProbeFailure(int64_t id, base::Clock::time_point checkedAt);
  base::Result<std::vector<domain::TaskPR>> ListTaskPRs(int64_t taskID);
  base::Result<std::map<int64_t, std::vector<domain::TaskPR>>> AllTaskPRs();

  // --- runs ---
  base::Result<domain::Run> CreateRun(int64_t taskID, const std::string& worktreePath,
                                      const std::string& branch, const std::string& repoPath,
                                      const std::string& windowID, int64_t attempt) override;
  base::Status FinishRun(int64_t id, const std::string& status, double costUSD, int64_t numTurns,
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
  base::Status SetRunSessionID(int64_t id, const std::string& sessionID) override;
  base::Status SetRunStatus(int64_t id, const std::string& status) override;
  base::Result<domain::WindowAggregate> WindowAggregate(const std::string& windowID) override;
  base::Status SetRunModel(int64_t id, const std::string& model);
  base::Status SetRunLines(int64_t id, int64_t added, int64_t removed);
  base::Result<std::map<int64_t, domain::TaskStats>> TaskStatsMap();

  // --- settings ---
  base::Result<std::map<std::string, std::string>> AllSettings() override;
  std::optional<std::string> GetSetting(const std::string& key) override;
  base::Status SetSetting(const std::string& key, const std::string& value) override;

  // --- comments, attachments, human requests, captures ---
  base::Result<domain::Comment> AddComment(int64_t taskID, const std::string& body,
                                           const std::string& author) override;
  base::Result<std::vector<domain::Comment>> CommentsForTask(int64_t taskID) override;
  base::Result<domain::Comment> GetComment(int64_t id) override;
  // A runID of 0 stores -1: consumed, but by no run.
  base::Status MarkCommentConsumed(int64_t commentID, int64_t runID) override;
  // Only comments still unconsumed (0) take the run id.
  base::Status MarkCommentsConsumed(int64_t taskID, int64_t runID) override;
  base::Result<std::vector<domain::Comment>> UnconsumedComments(int64_t taskID) override;

  base::Result<domain::Attachment> AddAttachment(int64_t taskID, const std::string& filename,
                                                 const std::string& contentType,
                                                 int64_t sizeBytes) override;
  base::Status DeleteAttachment(int64_t id) override;
  base::Result<domain::Attachment> GetAttachment(int64_t id) override;
  base::Result<std::vector<domain::Attachment>> ListAttachments(int64_t taskID) override;

  base::Status CancelTaskRequests(int64_t taskID) override;
  base::Result<domain::HumanRequest> CreateHumanRequest(int64_t taskID, int64_t runID,
                                                        const std::string& kind,
                                                        const std::string& title,
                                                        const std::string& body) override;
  base::Result<domain::HumanRequest> GetHumanRequest(int64_t id) override;
  base::Result<std::vector<domain::HumanRequest>> ListHumanRequests(
      const std::string& status) override;
  base::Result<int64_t> PendingRequestCount() override;
  base::Status SetHumanRequestLive(int64_t id, bool live) override;
  base::Status SetHumanRequestResponse(int64_t id, int64_t commentID) override;
  base::Status SetHumanRequestStatus(int64_t id, const std::string& status) override;
  // Lowers every live flag (stale after a restart); returns how many were up.
  base::Result<int64_t> ClearHumanRequestLive();
  base::Result<RequestCounts> RequestCountsForRun(int64_t runID);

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
  base::Status SetCaptureStatus(int64_t id, const std::string& status) override;
  base::Status SetCaptureTranscript(int64_t id, const std::string& transcript) override;
  base::Status SetCaptureVideoPath(int64_t id, const std::string& videoPath) override;

  // --- usage snapshots and analytics ---
  base::Status InsertUsageSnapshot(const domain::UsageSnapshot& snap);
  // The newest reading with ScopedWeekly filled; none (and no error) when the
  // table is empty.
  base::Result<std::optional<domain::UsageSnapshot>> LatestUsageSnapshot();
  // Readings captured at or after since, oldest first.
  base::Result<std::vector<domain::UsageSnapshot>> UsageSnapshotsSince(
      base::Clock::time_point since);
  base::Status TrimUsageSnapshots(base::Clock::time_point olderThan);
  base::Result<domain::LeaderboardData> Leaderboard();
  base::Result<domain::AchievementsData> Achievements();
  base::Result<domain::StreakData> Streak();
  // days below 1 means 30.
  base::Result<domain::CostEfficiency> CostEfficiency(int64_t days);

 private:
  explicit Store(internal::Database db) : db_(std::move(db)) {}

  // Helpers that expect mu_ to be held.
  base::Result<domain::Task> getTaskLocked(int64_t id);
  base::Result<std::vector<domain::TaskPR>> listTaskPRsLocked(int64_t taskID);
  base::Result<std::map<int64_t, std::vector<domain::TaskPR>>> allTaskPRsLocked();
  base::Result<domain::Run> getRunLocked(int64_t id);

  // Guards db_; every operation holds it for its whole run.
  mutable std::mutex mu_;
  internal::Database db_;
};

}  // namespace quorlane::store
