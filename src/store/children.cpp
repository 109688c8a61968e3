// Comments, attachments, human requests and captures: the rows that hang off
// a task. Each operation is a single statement on the store's connection, so
// none needs a transaction of its own.

#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/time.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace quorlane::store {

namespace {

using internal::ExecBound;
using internal::QueryAll;
using internal::QueryOne;
using internal::Statement;

// Column lists in record field order; every read selects them so.
constexpr std::string_view kCommentCols = "id, task_id, author, body, created_at, consumed_by_run";
constexpr std::string_view kAttachmentCols =
    "id, task_id, filename, content_type, size_bytes, created_at";
constexpr std::string_view kRequestCols =
    "id, task_id, run_id, kind, title, body, status, live, created_at, answered_at, "
    "response_comment_id";
constexpr std::string_view kCaptureCols =
    "id, task_id, request_id, initiator, target_desc, mode, status, video_path, transcript, "
    "notes, duration_sec, created_at";

// Reads by position: index 0 is the first name in kCommentCols, index 5 the last. A column added,
// dropped or moved there must be matched here, since nothing ties a name to its index. The other
// scan functions pair with their own lists in the same way.
domain::Comment scanComment(const Statement& st) {
  domain::Comment c;
  c.ID = st.Int(0);
  c.TaskID = st.Int(1);
  c.Author = st.Text(2);
  c.Body = st.Text(3);
  c.CreatedAt = st.Text(4);
  c.ConsumedByRun = st.Int(5);
  return c;
}

domain::Attachment scanAttachment(const Statement& st) {
  domain::Attachment a;
  a.ID = st.Int(0);
  a.TaskID = st.Int(1);
  a.Filename = st.Text(2);
  a.ContentType = st.Text(3);
  a.SizeBytes = st.Int(4);
  a.CreatedAt = st.Text(5);
  return a;
}

domain::HumanRequest scanRequest(const Statement& st) {
  domain::HumanRequest h;
  h.ID = st.Int(0);
  h.TaskID = st.Int(1);
  h.RunID = st.Int(2);
  h.Kind = st.Text(3);
  h.Title = st.Text(4);
  h.Body = st.Text(5);
  h.Status = st.Text(6);
  // Read as a flag, not a number: a stored 5 comes back as true, just like 1.
  h.Live = st.Bool(7);
  h.CreatedAt = st.Text(8);
  h.AnsweredAt = st.Text(9);
  h.ResponseCommentID = st.Int(10);
  return h;
}

// Fills just the fields backed by kCaptureCols. A field of the record that is not in that list,
// such as Keyframes, keeps its default value.
domain::Capture scanCapture(const Statement& st) {
  domain::Capture c;
  c.ID = st.Int(0);
  c.TaskID = st.Int(1);
  c.RequestID = st.Int(2);
  c.Initiator = st.Text(3);
  c.TargetDesc = st.Text(4);
  c.Mode = st.Text(5);
  c.Status = st.Text(6);
  c.VideoPath = st.Text(7);
  c.Transcript = st.Text(8);
  c.Notes = st.Text(9);
  c.DurationSec = st.Double(10);
  c.CreatedAt = st.Text(11);
  return c;
}

}  // namespace

// --- comments ---

base::Result<domain::Comment> Store::AddComment(int64_t taskID, const std::string& body,
                                                const std::string& author) {
  // Held until the method returns, because the row id read after the insert belongs to the
  // connection: another insert slipping in between would put its id on this comment.
  std::lock_guard lock(mu_);
  domain::Comment c;
  c.TaskID = taskID;
  c.Author = author;
  c.Body = body;
  // Taken once, then both kept in the record and bound to the insert, so the returned comment
  // matches the row without a second read. ConsumedByRun is not inserted, so the record's default
  // and the column's default have to agree on 0.
  c.CreatedAt = nowStamp();
  auto st = ExecBound(
      *db_, "INSERT INTO task_comments (task_id, body, author, created_at) VALUES (?, ?, ?, ?)",
      taskID, body, author, c.CreatedAt);
  // Reached when, for instance, taskID names no task; the database's message follows the "add
  // comment" prefix.
  if (!st) return base::Wrap("add comment", st.error());
  c.ID = db_->LastInsertRowID();
  return c;
}

// Sorting created_at as text gives time order because the stamps put the year first and have fixed
// widths, as in 2026-03-04T12:01:00Z.
base::Result<std::vector<domain::Comment>> Store::CommentsForTask(int64_t taskID) {
  std::lock_guard lock(mu_);
  return QueryAll<domain::Comment>(
      *db_,
      fmt::format("SELECT {} FROM task_comments WHERE task_id = ? ORDER BY created_at ASC",
                  kCommentCols),
      scanComment, taskID);
}

// Zero is the one value that means unconsumed. A run id and the -1 written by MarkCommentConsumed
// both keep a comment out of this list.
base::Result<std::vector<domain::Comment>> Store::UnconsumedComments(int64_t taskID) {
  std::lock_guard lock(mu_);
  return QueryAll<domain::Comment>(
      *db_,
      fmt::format("SELECT {} FROM task_comments WHERE task_id = ? AND consumed_by_run = 0 "
                  "ORDER BY created_at ASC",
                  kCommentCols),
      scanComment, taskID);
}

base::Result<domain::Comment> Store::GetComment(int64_t id) {
  std::lock_guard lock(mu_);
  auto c = QueryOne<domain::Comment>(
      *db_, fmt::format("SELECT {} FROM task_comments WHERE id = ?", kCommentCols), scanComment,
      id);
  // The wrap adds the id to the message but keeps the error's kind, so callers can still test for
  // NotFound when the row is missing.
  if (!c) return base::Wrap(fmt::format("get comment {}", id), c.error());
  return c;
}

// Takes what is left of a task's comments for one run. The consumed_by_run = 0 condition protects
// earlier marks: with comments at -1, 3, 0 and 0, run 7 gives -1, 3, 7 and 7. The runID is stored
// as given, so it must not be 0, which would leave them unconsumed.
base::Status Store::MarkCommentsConsumed(int64_t taskID, int64_t runID) {
  std::lock_guard lock(mu_);
  return ExecBound(
      *db_,
      "UPDATE task_comments SET consumed_by_run = ? WHERE task_id = ? AND consumed_by_run = 0",
      runID, taskID);
}

// Marks one comment whatever it held before, so a later call replaces an earlier run id. A runID
// of 0 cannot be stored as it is, since the comment would then still count as unconsumed.
base::Status Store::MarkCommentConsumed(int64_t commentID, int64_t runID) {
  std::lock_guard lock(mu_);
  // -1 records "consumed" for an answer that no run will carry.
  int64_t value = runID == 0 ? -1 : runID;
  return ExecBound(*db_, "UPDATE task_comments SET consumed_by_run = ? WHERE id = ?", value,
                   commentID);
}

// --- attachments ---

base::Result<domain::Attachment> Store::AddAttachment(int64_t taskID, const std::string& filename,
                                                      const std::string& contentType,
                                                      int64_t sizeBytes) {
  std::lock_guard lock(mu_);
  domain::Attachment a;
  a.TaskID = taskID;
  a.Filename = filename;
  a.ContentType = contentType;
  a.SizeBytes = sizeBytes;
  // One stamp serves both the record and the row, and the lock spans the insert and the id read,
  // as in AddComment.
  a.CreatedAt = nowStamp();
  auto st = ExecBound(*db_,
                      "INSERT INTO task_attachments (task_id, filename, content_type, "
                      "size_bytes, created_at) VALUES (?, ?, ?, ?, ?)",
                      taskID, filename, contentType, sizeBytes, a.CreatedAt);
  if (!st) return base::Wrap("add attachment", st.error());
  a.ID = db_->LastInsertRowID();
  return a;
}

// Ordered by id, that is by insertion, so the list does not depend on the stamps.
base::Result<std::vector<domain::Attachment>> Store::ListAttachments(int64_t taskID) {
  std::lock_guard lock(mu_);
  return QueryAll<domain::Attachment>(
      *db_,
      fmt::format("SELECT {} FROM task_attachments WHERE task_id = ? ORDER BY id ASC",
                  kAttachmentCols),
      scanAttachment, taskID);
}

base::Result<domain::Attachment> Store::GetAttachment(int64_t id) {
  std::lock_guard lock(mu_);
  auto a = QueryOne<domain::Attachment>(
      *db_, fmt::format("SELECT {} FROM task_attachments WHERE id = ?", kAttachmentCols),
      scanAttachment, id);
  if (!a) return base::Wrap(fmt::format("get attachment {}", id), a.error());
  return a;
}

// Removes just the row and reports success also when no row has this id.
base::Status Store::DeleteAttachment(int64_t id) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "DELETE FROM task_attachments WHERE id = ?", id);
}

// --- human requests ---

base::Result<domain::HumanRequest> Store::CreateHumanRequest(int64_t taskID, int64_t runID,
                                                             std::string_view kind,
                                                             const std::string& title,
                                                             const std::string& body) {
  std::lock_guard lock(mu_);
  domain::HumanRequest h;
  h.TaskID = taskID;
  h.RunID = runID;
  h.Kind = std::string(kind);
  h.Title = title;
  h.Body = body;
  // A request starts as pending, not live and without an answer. The insert writes live as 0 and
  // leaves out answered_at and response_comment_id, which the record mirrors with its own
  // defaults.
  h.Status = std::string(domain::kRequestPending);
  h.CreatedAt = nowStamp();
  auto st = ExecBound(*db_,
                      "INSERT INTO human_requests (task_id, run_id, kind, title, body, "
                      "status, live, created_at) VALUES (?, ?, ?, ?, ?, ?, 0, ?)",
                      taskID, runID, kind, title, body, h.Status, h.CreatedAt);
  // A kind the schema does not accept is turned down by the insert itself and ends up here; the
  // method does no check of its own.
  if (!st) return base::Wrap("create human request", st.error());
  h.ID = db_->LastInsertRowID();
  return h;
}

base::Result<domain::HumanRequest> Store::GetHumanRequest(int64_t id) {
  std::lock_guard lock(mu_);
  auto h = QueryOne<domain::HumanRequest>(
      *db_, fmt::format("SELECT {} FROM human_requests WHERE id = ?", kRequestCols), scanRequest,
      id);
  if (!h) return base::Wrap(fmt::format("get human request {}", id), h.error());
  return h;
}

// An empty status means no filter, not a match on an empty string. Live requests lead, then the
// oldest come first: a live one stamped :09 precedes others stamped :01 and :05.
base::Result<std::vector<domain::HumanRequest>> Store::ListHumanRequests(std::string_view status) {
  std::lock_guard lock(mu_);
  constexpr std::string_view kOrder = "ORDER BY live DESC, created_at ASC";
  if (status.empty()) {
    return QueryAll<domain::HumanRequest>(
        *db_, fmt::format("SELECT {} FROM human_requests {}", kRequestCols, kOrder), scanRequest);
  }
  return QueryAll<domain::HumanRequest>(
      *db_, fmt::format("SELECT {} FROM human_requests WHERE status = ? {}", kRequestCols, kOrder),
      scanRequest, status);
}

// Stamps answered_at whatever the new status is, so a denial gets a time just like an answer.
// Cancelling goes through CancelTaskRequests, which sets no stamp.
base::Status Store::SetHumanRequestStatus(int64_t id, std::string_view status) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE human_requests SET status = ?, answered_at = ? WHERE id = ?",
                   status, nowStamp(), id);
}

// Touches the flag alone: status and live are independent here, and answering a request does not
// clear live.
base::Status Store::SetHumanRequestLive(int64_t id, bool live) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE human_requests SET live = ? WHERE id = ?", live, id);
}

// Status, time and comment id change in one statement, so no reader sees an answered request that
// still lacks its response. The comment has to be added first, because its id is needed here.
base::Status Store::SetHumanRequestResponse(int64_t id, int64_t commentID) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_,
                   "UPDATE human_requests SET status = ?, answered_at = ?, "
                   "response_comment_id = ? WHERE id = ?",
                   domain::kRequestAnswered, nowStamp(), commentID, id);
}

// COUNT yields a row even for an empty table, so having no pending requests gives 0 and not a
// NotFound error.
base::Result<int64_t> Store::PendingRequestCount() {
  std::lock_guard lock(mu_);
  return QueryOne<int64_t>(*db_, "SELECT COUNT(*) FROM human_requests WHERE status = 'pending'",
                           [](const Statement& st) { return st.Int(0); });
}

base::Status Store::CancelTaskRequests(int64_t taskID) {
  std::lock_guard lock(mu_);
  // answered_at stays: a cancellation is not an answer.
  return ExecBound(
      *db_,
      "UPDATE human_requests SET status = 'canceled' WHERE task_id = ? AND status = 'pending'",
      taskID);
}

base::Result<int64_t> Store::ClearHumanRequestLive() {
  std::lock_guard lock(mu_);
  // The condition keeps rows already at 0 out of the update. Without it the returned number would
  // be the size of the table instead of how many requests were live.
  if (auto st = db_->Exec("UPDATE human_requests SET live = 0 WHERE live != 0"); !st)
    return base::Wrap("clear human request live flags", st.error());
  // The count belongs to the connection's latest change, so it has to be read under the same lock
  // as the update.
  return db_->Changes();
}

// Gets both numbers in one pass over the run's rows. SUM over no rows is NULL, which COALESCE
// turns into 0, so a run without requests gives 0 and 0. Three requests with one still pending
// give 3 and 1.
base::Result<RequestCounts> Store::RequestCountsForRun(int64_t runID) {
  std::lock_guard lock(mu_);
  auto counts = QueryOne<RequestCounts>(
      *db_,
      "SELECT COUNT(*), COALESCE(SUM(CASE WHEN status = 'pending' THEN 1 "
      "ELSE 0 END), 0) FROM human_requests WHERE run_id = ?",
      [](const Statement& st) {
        return RequestCounts{st.Int(0), st.Int(1)};
      },
      runID);
  if (!counts) return base::Wrap(fmt::format("request counts for run {}", runID), counts.error());
  return counts;
}

// --- captures ---

base::Result<domain::Capture> Store::CreateCapture(int64_t taskID, int64_t requestID,
                                                   const std::string& initiator,
                                                   const std::string& targetDesc,
                                                   const std::string& mode) {
  std::lock_guard lock(mu_);
  domain::Capture c;
  c.TaskID = taskID;
  c.RequestID = requestID;
  c.Initiator = initiator;
  c.TargetDesc = targetDesc;
  c.Mode = mode;
  // A capture starts as processing, with video path, transcript, notes and duration left unset.
  // FinishCapture or the single setters fill them in later.
  c.Status = std::string(domain::kCaptureProcessing);
  c.CreatedAt = nowStamp();
  auto st = ExecBound(*db_,
                      "INSERT INTO captures (task_id, request_id, initiator, target_desc, "
                      "mode, status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                      taskID, requestID, initiator, targetDesc, mode, c.Status, c.CreatedAt);
  if (!st) return base::Wrap("create capture", st.error());
  c.ID = db_->LastInsertRowID();
  return c;
}

base::Result<domain::Capture> Store::GetCapture(int64_t id) {
  std::lock_guard lock(mu_);
  auto c = QueryOne<domain::Capture>(
      *db_, fmt::format("SELECT {} FROM captures WHERE id = ?", kCaptureCols), scanCapture, id);
  if (!c) return base::Wrap(fmt::format("get capture {}", id), c.error());
  return c;
}

// Zero or a negative taskID lists the captures of all tasks, newest first; a positive one that has
// none gives an empty list, not an error.
base::Result<std::vector<domain::Capture>> Store::ListCaptures(int64_t taskID) {
  std::lock_guard lock(mu_);
  constexpr std::string_view kOrder = "ORDER BY created_at DESC";
  if (taskID <= 0) {
    return QueryAll<domain::Capture>(
        *db_, fmt::format("SELECT {} FROM captures {}", kCaptureCols, kOrder), scanCapture);
  }
  return QueryAll<domain::Capture>(
      *db_, fmt::format("SELECT {} FROM captures WHERE task_id = ? {}", kCaptureCols, kOrder),
      scanCapture, taskID);
}

// The error comes back without a prefix, unlike in CreateCapture, so a status the schema refuses
// shows the database's own message.
base::Status Store::SetCaptureStatus(int64_t id, std::string_view status) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE captures SET status = ? WHERE id = ?", status, id);
}

// An empty path is a valid value: it clears the video reference while the transcript and notes
// stay readable.
base::Status Store::SetCaptureVideoPath(int64_t id, const std::string& videoPath) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE captures SET video_path = ? WHERE id = ?", videoPath, id);
}

base::Status Store::SetCaptureNotes(int64_t id, const std::string& notes) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE captures SET notes = ? WHERE id = ?", notes, id);
}

base::Status Store::SetCaptureDuration(int64_t id, double durationSec) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE captures SET duration_sec = ? WHERE id = ?", durationSec, id);
}

base::Status Store::SetCaptureTranscript(int64_t id, const std::string& transcript) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, "UPDATE captures SET transcript = ? WHERE id = ?", transcript, id);
}

// Writes the results together with the ready status, so a capture never shows as ready with its
// old path or transcript. Notes are left out on purpose of the SET list: those saved during
// processing survive. The previous status is not checked.
base::Status Store::FinishCapture(int64_t id, const std::string& videoPath,
                                  const std::string& transcript, double durationSec) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_,
                   "UPDATE captures SET status = 'ready', video_path = ?, transcript = ?, "
                   "duration_sec = ? WHERE id = ?",
                   videoPath, transcript, durationSec, id);
}

}  // namespace quorlane::store
