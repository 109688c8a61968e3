#pragma once

// Thin RAII layer over the SQLite C API, shared by every source file of the
// store. Not thread-safe on its own: Store serialises every use behind its
// one mutex.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace quorlane::store::internal {

// How long a statement waits for a lock another connection holds.
inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The error a read of one row gives when there is no such row.
inline base::Error NoRows() {
  return base::MakeError("no rows in result set", base::ErrorKind::NotFound);
}

// A connection's prepared statements waiting for their next use, one per
// statement text: preparing costs more than many a query itself. Statements
// come back reset with their bindings cleared; a closed connection takes
// none back.
struct StatementCache {
  // Statements built with values in their text could fill it without end.
  static constexpr size_t kMaxIdle = 128;
  sqlite3* db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*> idle;

  sqlite3_stmt* Take(std::string_view sql);
  void Give(std::string sql, sqlite3_stmt* stmt);
  void FinalizeAll();
};

// An owned connection.
class Database {
 public:
  Database() = default;
  explicit Database(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {
    cache_->db = db;
  }
  ~Database() { closeQuietly(); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  Database(Database&& o) noexcept
      : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}
  Database& operator=(Database&& o) noexcept {
    if (this != &o) {
      closeQuietly();
      db_ = std::exchange(o.db_, nullptr);
      cache_ = std::move(o.cache_);
    }
    return *this;
  }

  // Opens (creating when missing) the file with a busy time-out of
  // kBusyTimeout; the error is SQLite's own text.
  static base::Result<Database> Open(const std::string& path);

  sqlite3* get() const { return db_; }
  bool IsOpen() const { return db_ != nullptr; }

  // The connection's latest error as an Error value.
  base::Error LastError() const;

  // Runs one statement without parameters and without result rows.
  base::Status Exec(std::string_view sql);
  // Exec, started again while SQLite answers busy, until timeout has passed;
  // for statements whose lock SQLite refuses without calling the busy
  // handler. The error is the last attempt's.
  base::Status ExecRetryingBusy(std::string_view sql, std::chrono::milliseconds timeout);

  int64_t LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }
  int64_t Changes() const { return sqlite3_changes64(db_); }
  bool InTransaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

  // Closes the connection; closing a closed one succeeds.
  base::Status Close();

  const std::shared_ptr<StatementCache>& Cache() const { return cache_; }

 private:
  void closeQuietly();
  sqlite3* db_ = nullptr;
  std::shared_ptr<StatementCache> cache_;
};

// A prepared statement. Bind parameters (1-based) or all at once with
// BindAll, then Step through the rows or Run it to completion.
class Statement {
 public:
  Statement() = default;
  ~Statement() { release(); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& o) noexcept
      : db_(o.db_),
        stmt_(std::exchange(o.stmt_, nullptr)),
        bind_rc_(o.bind_rc_),
        cache_(std::move(o.cache_)),
        sql_(std::move(o.sql_)) {}
  Statement& operator=(Statement&& o) noexcept {
    if (this != &o) {
      release();
      db_ = o.db_;
      stmt_ = std::exchange(o.stmt_, nullptr);
      bind_rc_ = o.bind_rc_;
      cache_ = std::move(o.cache_);
      sql_ = std::move(o.sql_);
    }
    return *this;
  }

  // The connection's idle statement of this text when it has one, else a
  // new one; either way it goes back to the connection's cache when done.
  static base::Result<Statement> Prepare(const Database& db, std::string_view sql);

  Statement& Bind(int idx, int64_t v);
  Statement& Bind(int idx, int v) { return Bind(idx, static_cast<int64_t>(v)); }
  Statement& Bind(int idx, bool v) { return Bind(idx, static_cast<int64_t>(v ? 1 : 0)); }
  Statement& Bind(int idx, double v);
  Statement& Bind(int idx, std::string_view v);
  Statement& Bind(int idx, const std::string& v) { return Bind(idx, std::string_view(v)); }
  Statement& Bind(int idx, const char* v) { return Bind(idx, std::string_view(v)); }
  Statement& BindNull(int idx);

  // Binds the arguments to parameters 1..n.
  template <class... Args>
  Statement& BindAll(const Args&... args) {
    int idx = 0;
    (Bind(++idx, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is ready, false when done.
  base::Result<bool> Step();
  // Steps until done, for statements without result rows.
  base::Status Run();
  // Rewinds the statement for another execution, keeping the bindings.
  void Reset();

  int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }
  double Double(int col) const { return sqlite3_column_double(stmt_, col); }
  bool Bool(int col) const { return sqlite3_column_int64(stmt_, col) != 0; }
  bool IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  std::string Text(int col) const;
  // The column's text without a copy, valid until the next Step or Reset; for
  // rows streamed through without being kept.
  std::string_view TextView(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    if (p == nullptr) return {};
    return {reinterpret_cast<const char*>(p),
            static_cast<size_t>(sqlite3_column_bytes(stmt_, col))};
  }

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache, std::string sql)
      : db_(db), stmt_(stmt), cache_(std::move(cache)), sql_(std::move(sql)) {}
  void noteBind(int rc) {
    if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  }
  void release();

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int bind_rc_ = SQLITE_OK;
  std::shared_ptr<StatementCache> cache_;
  std::string sql_;
};

// A write transaction opened with BEGIN IMMEDIATE, so the write lock is taken
// up front (other processes write to the same file). Rolled back on
// destruction unless committed.
class Transaction {
 public:
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction() { Rollback(); }

  static base::Result<Transaction> Begin(Database& db);
  base::Status Commit();
  // Rolls back when still open; safe to call more than once.
  void Rollback();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

// Calls each(st) for every remaining row of st.
template <class Each>
base::Status ForEachRow(Statement& st, Each each) {
  while (TRY(st.Step())) each(st);
  return {};
}

// Reads every remaining row of st, turning each into a T with scan(st).
template <class T, class Scan>
base::Result<std::vector<T>> Collect(Statement& st, Scan scan) {
  std::vector<T> out;
  TRY(ForEachRow(st, [&](const Statement& row) { out.push_back(scan(row)); }));
  return out;
}

// Prepares sql, binds args and reads every row with scan.
template <class T, class Scan, class... Args>
base::Result<std::vector<T>> QueryAll(const Database& db, std::string_view sql, Scan scan,
                                      const Args&... args) {
  auto st = TRY(Statement::Prepare(db, sql));
  st.BindAll(args...);
  return Collect<T>(st, scan);
}

// Prepares sql, binds args and reads the first row with scan; no row is
// NoRows(). The statement is finished on return.
template <class T, class Scan, class... Args>
base::Result<T> QueryOne(const Database& db, std::string_view sql, Scan scan, const Args&... args) {
  auto st = TRY(Statement::Prepare(db, sql));
  st.BindAll(args...);
  if (!TRY(st.Step())) return base::Fail(NoRows());
  return scan(st);
}

// Runs a statement with the given parameters to completion.
template <class... Args>
base::Status ExecBound(const Database& db, std::string_view sql, const Args&... args) {
  auto st = TRY(Statement::Prepare(db, sql));
  st.BindAll(args...);
  return st.Run();
}

}  // namespace quorlane::store::internal
