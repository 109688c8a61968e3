#include "store/sqlite.hpp"

#include <algorithm>
#include <memory>
#include <thread>

namespace quorlane::store::internal {

namespace {

// The pauses between the attempts of ExecRetryingBusy: short at first, since
// the holder of the lock is usually a moment from done.
constexpr std::chrono::milliseconds kFirstBusyPause{1};
constexpr std::chrono::milliseconds kLongestBusyPause{25};

// The result code an error of SQLite's came with.
struct ErrSQLite : base::ErrorDetail {
  explicit ErrSQLite(int c) : code(c) {}
  int code;
};

base::Error errorOf(sqlite3* db, int rc) {
  auto code = std::make_shared<const ErrSQLite>(rc);
  // The connection's message is the most specific text ("CHECK constraint
  // failed: ..."); fall back to the code's generic text without one.
  if (db != nullptr && sqlite3_errcode(db) == rc)
    return base::MakeError(sqlite3_errmsg(db), base::ErrorKind::Other, std::move(code));
  return base::MakeError(sqlite3_errstr(rc), base::ErrorKind::Other, std::move(code));
}

}  // namespace

}  // namespace quorlane::store::internal

namespace quorlane::store {

bool IsRefusedForNow(const base::Error& err) {
  const auto* e = err.As<internal::ErrSQLite>();
  if (e == nullptr) return false;
  switch (e->code & 0xff) {
    case SQLITE_FULL:      // the disk
    case SQLITE_IOERR:     // the disk or its file system
    case SQLITE_READONLY:  // a file system remounted read-only
    case SQLITE_CANTOPEN:  // a journal or its shared memory
    case SQLITE_NOMEM:
    case SQLITE_BUSY:  // another process holds the file past the busy wait
    case SQLITE_LOCKED:
      return true;
    default:
      return false;
  }
}

}  // namespace quorlane::store

namespace quorlane::store::internal {

base::Result<Database> Database::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  // NOMUTEX: the store serialises every call behind its own mutex.
  int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    base::Error err = errorOf(raw, rc);
    sqlite3_close(raw);
    return base::Fail(std::move(err));
  }
  // Switching a new file to WAL takes a lock too, and runs before the
  // busy_timeout pragma: without a wait from the start, a command opening
  // the file beside the daemon fails at once with "database is locked".
  sqlite3_busy_timeout(raw, static_cast<int>(kBusyTimeout.count()));
  return Database(raw);
}

base::Error Database::LastError() const {
  if (db_ == nullptr) return base::MakeError("database is closed");
  return errorOf(db_, sqlite3_errcode(db_));
}

base::Status Database::Exec(std::string_view sql) {
  auto st = TRY(Statement::Prepare(*this, sql));
  return st.Run();
}

base::Status Database::ExecRetryingBusy(std::string_view sql, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (auto pause = kFirstBusyPause;; pause = std::min(pause * 2, kLongestBusyPause)) {
    auto st = Exec(sql);
    // The failed statement is finalized by now, so its locks are released
    // and the connection that holds the file can finish meanwhile.
    bool busy = !st && db_ != nullptr && (sqlite3_errcode(db_) & 0xff) == SQLITE_BUSY;
    if (!busy || std::chrono::steady_clock::now() + pause > deadline) return st;
    std::this_thread::sleep_for(pause);
  }
}

sqlite3_stmt* StatementCache::Take(std::string_view sql) {
  if (db == nullptr) return nullptr;
  auto it = idle.find(std::string(sql));
  if (it == idle.end()) return nullptr;
  sqlite3_stmt* stmt = it->second;
  idle.erase(it);
  return stmt;
}

void StatementCache::Give(std::string sql, sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  if (db == nullptr || idle.size() >= kMaxIdle || !idle.try_emplace(std::move(sql), stmt).second)
    sqlite3_finalize(stmt);
}

void StatementCache::FinalizeAll() {
  for (auto& [sql, stmt] : idle) sqlite3_finalize(stmt);
  idle.clear();
  db = nullptr;
}

base::Status Database::Close() {
  if (db_ == nullptr) return {};
  if (cache_) cache_->FinalizeAll();
  int rc = sqlite3_close(db_);
  if (rc != SQLITE_OK) return base::Fail(errorOf(db_, rc));
  db_ = nullptr;
  return {};
}

void Database::closeQuietly() {
  if (db_ != nullptr) {
    if (cache_) cache_->FinalizeAll();
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

base::Result<Statement> Statement::Prepare(const Database& db, std::string_view sql) {
  if (!db.IsOpen()) return base::Fail("database is closed");
  const auto& cache = db.Cache();
  if (cache) {
    if (sqlite3_stmt* idle = cache->Take(sql))
      return Statement(db.get(), idle, cache, std::string(sql));
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db.get(), sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return base::Fail(errorOf(db.get(), rc));
  }
  if (stmt == nullptr) return base::Fail("empty statement");
  return Statement(db.get(), stmt, cache, std::string(sql));
}

void Statement::release() {
  if (stmt_ == nullptr) return;
  sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
  if (cache_) {
    cache_->Give(std::move(sql_), stmt);
  } else {
    sqlite3_finalize(stmt);
  }
  cache_.reset();
}

Statement& Statement::Bind(int idx, int64_t v) {
  noteBind(sqlite3_bind_int64(stmt_, idx, v));
  return *this;
}

Statement& Statement::Bind(int idx, double v) {
  noteBind(sqlite3_bind_double(stmt_, idx, v));
  return *this;
}

Statement& Statement::Bind(int idx, std::string_view v) {
  // SQLITE_TRANSIENT: SQLite copies the bytes, so temporaries are fine. A
  // null pointer would bind NULL, which a NOT NULL column refuses; an empty
  // view without storage is still the empty text.
  const char* data = v.data() != nullptr ? v.data() : "";
  noteBind(sqlite3_bind_text64(stmt_, idx, data, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::BindNull(int idx) {
  noteBind(sqlite3_bind_null(stmt_, idx));
  return *this;
}

base::Result<bool> Statement::Step() {
  if (bind_rc_ != SQLITE_OK) return base::Fail(errorOf(db_, bind_rc_));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return base::Fail(errorOf(db_, rc));
}

base::Status Statement::Run() {
  while (TRY(Step())) {
  }
  return {};
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
}

std::string Statement::Text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  int n = sqlite3_column_bytes(stmt_, col);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

base::Result<Transaction> Transaction::Begin(Database& db) {
  TRY(db.Exec("BEGIN IMMEDIATE"));
  return Transaction(&db);
}

base::Status Transaction::Commit() {
  if (db_ == nullptr) return base::Fail("transaction already finished");
  auto st = db_->Exec("COMMIT");
  if (!st) {
    // A failed COMMIT (for example SQLITE_BUSY) can leave the transaction
    // open; roll it back so the connection is usable again.
    Rollback();
    return st;
  }
  db_ = nullptr;
  return {};
}

void Transaction::Rollback() {
  if (db_ == nullptr) return;
  if (db_->InTransaction()) (void)db_->Exec("ROLLBACK");
  db_ = nullptr;
}

}  // namespace quorlane::store::internal
