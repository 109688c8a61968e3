#include "store/store.hpp"

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <vector>

#include "base/paths.hpp"
#include "base/text.hpp"
#include "store/analytics_internal.hpp"
#include "store/migrate.hpp"
#include "store/sqlite.hpp"

namespace quorlane::store {

namespace internal {

std::vector<std::string> splitStatements(std::string_view text) {
  std::vector<std::string> out;
  std::string buf;
  auto flush = [&] {
    std::string_view trimmed = base::TrimSpace(buf);
    if (!trimmed.empty()) out.emplace_back(trimmed);
    buf.clear();
  };

  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      buf.push_back(c);
      if (c == '\'') {
        if (i + 1 < text.size() && text[i + 1] == '\'') {
          buf.push_back('\'');
          ++i;
        } else {
          inString = false;
        }
      }
      continue;
    }
    if (c == '-' && i + 1 < text.size() && text[i + 1] == '-') {
      size_t nl = text.find('\n', i);
      i = nl == std::string_view::npos ? text.size() : nl;
      buf.push_back('\n');
      continue;
    }
    if (c == '\'') {
      inString = true;
      buf.push_back(c);
    } else if (c == ';') {
      flush();
    } else {
      buf.push_back(c);
    }
  }
  flush();
  return out;
}

namespace {

bool needsForeignKeysOff(const std::vector<std::string>& statements) {
  for (const auto& s : statements) {
    std::string upper(s);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
    if (upper.find("PRAGMA FOREIGN_KEYS") != std::string::npos) return true;
  }
  return false;
}

base::Status recordVersion(Database& db, int version) {
  return ExecBound(db, "INSERT INTO schema_migrations (version) VALUES (?)",
                   static_cast<int64_t>(version));
}

// Another process (a command beside the daemon) may have applied the version
// since migrate looked; asked again under the write lock, so a file runs once.
base::Result<bool> alreadyRecorded(Database& db, int version) {
  return QueryOne<bool>(
      db, "SELECT COUNT(*) FROM schema_migrations WHERE version = ?",
      [](const Statement& st) { return st.Int(0) > 0; }, static_cast<int64_t>(version));
}

std::string leadingWord(std::string_view sql) {
  size_t i = 0;
  while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
  std::string word;
  for (; i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])); ++i)
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i]))));
  return word;
}

// A file that switches foreign keys runs statement by statement, since the
// pragma is ignored inside a transaction; the file itself brackets its table
// rebuild with BEGIN ... COMMIT, and the version is recorded inside that
// transaction so the rebuild and its record land together.
base::Status execOneByOne(Database& db, int version, const std::vector<std::string>& statements) {
  auto abandon = [&](const base::Error& err, const std::string& context) {
    // Undo the file's open transaction, if any, and leave the connection
    // with foreign keys enforced again.
    if (db.InTransaction()) (void)db.Exec("ROLLBACK");
    (void)db.Exec("PRAGMA foreign_keys=ON");
    return base::Wrap(context, err);
  };
  bool recorded = false;
  for (const auto& sql : statements) {
    const std::string word = leadingWord(sql);
    if ((word == "COMMIT" || word == "END") && db.InTransaction() && !recorded) {
      if (auto st = recordVersion(db, version); !st)
        return abandon(st.error(), fmt::format("migration {}: record version", version));
      recorded = true;
    }
    if (auto st = db.Exec(sql); !st)
      return abandon(st.error(), fmt::format("migration {}", version));
    if (word == "BEGIN") {
      auto done = alreadyRecorded(db, version);
      if (!done) return abandon(done.error(), fmt::format("migration {}", version));
      if (*done) {
        (void)db.Exec("ROLLBACK");
        (void)db.Exec("PRAGMA foreign_keys=ON");
        return {};
      }
    }
  }
  if (!recorded) {
    if (auto st = recordVersion(db, version); !st) {
      return base::Wrap(fmt::format("migration {}: record version", version), st.error());
    }
  }
  return {};
}

base::Status execInTransaction(Database& db, int version,
                               const std::vector<std::string>& statements) {
  auto tx = Transaction::Begin(db);
  if (!tx) return base::Wrap(fmt::format("migration {}: begin", version), tx.error());
  auto done = alreadyRecorded(db, version);
  if (!done) return base::Wrap(fmt::format("migration {}", version), done.error());
  if (*done) return {};  // rolled back by tx: nothing was written
  for (const auto& sql : statements) {
    if (auto st = db.Exec(sql); !st) {
      return base::Wrap(fmt::format("migration {}", version), st.error());
    }
  }
  if (auto st = recordVersion(db, version); !st) {
    return base::Wrap(fmt::format("migration {}: record version", version), st.error());
  }
  if (auto st = tx->Commit(); !st) {
    return base::Wrap(fmt::format("migration {}: commit", version), st.error());
  }
  return {};
}

}  // namespace

base::Status execMigration(Database& db, int version, std::string_view text) {
  auto statements = splitStatements(text);
  if (needsForeignKeysOff(statements)) return execOneByOne(db, version, statements);
  return execInTransaction(db, version, statements);
}

base::Status migrate(Database& db, std::span<const MigrationFile> files) {
  TRY(db.Exec("CREATE TABLE IF NOT EXISTS schema_migrations (version INTEGER PRIMARY KEY)"));
  // A newer build's schema may no longer fit this build's statements:
  // refused before anything is written.
  const int64_t newest =
      TRY(QueryOne<int64_t>(db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations",
                            [](const Statement& st) { return st.Int(0); }));
  if (newest > static_cast<int64_t>(files.size()))
    return base::Fail(fmt::format("database schema version {} is newer than this build's {}",
                                  newest, files.size()));

  std::vector<MigrationFile> ordered(files.begin(), files.end());
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const MigrationFile& a, const MigrationFile& b) { return a.name < b.name; });

  for (size_t i = 0; i < ordered.size(); ++i) {
    int version = static_cast<int>(i) + 1;
    if (TRY(alreadyRecorded(db, version))) continue;
    TRY(execMigration(db, version, ordered[i].text));
  }
  return {};
}

base::Result<Database> OpenConnection(const std::string& path) {
  auto db = Database::Open(path);
  if (!db) return base::Wrap("open db", db.error());

  // On every failure below, db closes itself when it goes out of scope.
  // Of concurrent first openers, one writes the WAL header while the others
  // may already read the file; SQLite then refuses their switch as busy
  // without calling the busy handler, so the switch is tried again until the
  // busy time-out has passed.
  if (auto st = db->ExecRetryingBusy(kJournalModeWAL, kBusyTimeout); !st)
    return base::Wrap(fmt::format("exec {}", kJournalModeWAL), st.error());
  // The default 2 MB page cache is smaller than a busy database; listing
  // 10,000 tasks re-read most pages from the OS without the last one.
  for (std::string_view pragma :
       {"PRAGMA busy_timeout=5000", "PRAGMA foreign_keys=ON", "PRAGMA cache_size=-65536"}) {
    if (auto st = db->Exec(pragma); !st)
      return base::Wrap(fmt::format("exec {}", pragma), st.error());
  }
  return db;
}

}  // namespace internal

namespace {

// SQLite tells a file it cannot write only as "unable to open database
// file", or opens it for reading and fails later: the system's cause names
// it, as the daemon's lock file does.
base::Error openFailure(const std::string& path, base::Error err) {
  std::string target = path;
  if (::access(path.c_str(), F_OK) != 0) {
    const size_t slash = path.find_last_of('/');
    target = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  }
  if (::access(target.c_str(), W_OK) == 0 || (errno != EROFS && errno != EACCES)) return err;
  return base::MakeError(fmt::format("open {}: {}", path, base::ErrnoText(errno)));
}

}  // namespace

base::Result<std::unique_ptr<Store>> Store::Open(const std::string& path,
                                                 const base::WallClock& clock,
                                                 const StoreOptions& options) {
  auto db = internal::OpenConnection(path);
  if (!db) return std::unexpected(openFailure(path, std::move(db.error())));
  if (auto st = internal::migrate(*db, internal::EmbeddedMigrations()); !st)
    return std::unexpected(openFailure(path, st.error().Wrap("migrate")));
  return std::unique_ptr<Store>(
      new Store(std::make_unique<internal::Database>(std::move(*db)), clock, options));
}

namespace {

// The position of a table's task_id column; -1 when it has none.
int taskIDColumn(const internal::Database& db, std::string_view table) {
  auto col = internal::QueryOne<int64_t>(
      db, "SELECT cid FROM pragma_table_info(?) WHERE name = 'task_id'",
      [](const internal::Statement& st) { return st.Int(0); }, std::string(table));
  return col ? static_cast<int>(*col) : -1;
}

}  // namespace

Store::Store(std::unique_ptr<internal::Database> db, const base::WallClock& clock,
             const StoreOptions& options)
    : db_(std::move(db)), journalSize_(std::max<size_t>(options.queueJournal, 1)), clock_(&clock) {
  runsTaskColumn_ = taskIDColumn(*db_, "runs");
  prsTaskColumn_ = taskIDColumn(*db_, "task_prs");
  // Called before every row this connection inserts, updates or deletes, so
  // a runs or task_prs row still shows the task it belongs to (a deleted
  // one too). SQLite gives up its truncating DELETE while the hook is set.
  sqlite3_preupdate_hook(
      db_->get(),
      [](void* self, sqlite3* conn, int op, const char*, const char* table, sqlite3_int64 key,
         sqlite3_int64 newKey) {
        auto& s = *static_cast<Store*>(self);
        ++s.writes_;
        const std::string_view t(table);
        // An insert's old key is undefined.
        const int64_t rowid = op == SQLITE_INSERT ? newKey : key;
        if (t == "usage_snapshots") {
          if (op == SQLITE_INSERT && rowid > s.readingsCeiling_) {
            s.readingsCeiling_ = rowid;
          } else if (op == SQLITE_DELETE && s.trimming_) {
            ++s.readingTrims_;
          } else {
            ++s.readingEdits_;
          }
          return;
        }
        if (t == "runs") ++s.runWrites_;
        if (t == "tasks") {
          s.journal(rowid, 0);
          if (op == SQLITE_UPDATE && newKey != key) s.journal(newKey, 0);
          return;
        }
        const int col = t == "runs" ? s.runsTaskColumn_ : t == "task_prs" ? s.prsTaskColumn_ : -2;
        if (col == -2) return;
        // The task the row belongs to before or after the change; 0 when it
        // cannot be read.
        auto owner = [&](auto read) -> int64_t {
          sqlite3_value* v = nullptr;
          if (col < 0 || read(conn, col, &v) != SQLITE_OK || v == nullptr) return 0;
          return sqlite3_value_int64(v);
        };
        std::optional<int64_t> before;
        if (op != SQLITE_INSERT) before = owner(sqlite3_preupdate_old);
        if (before) s.journal(0, *before);
        if (op == SQLITE_DELETE) return;
        if (const int64_t after = owner(sqlite3_preupdate_new); after != before)
          s.journal(0, after);
      },
      this);
}

void Store::journal(int64_t taskRow, int64_t owner) {
  queueJournal_.push_back(JournalEntry{++queueWrites_, taskRow, owner});
  if (queueJournal_.size() > journalSize_) {
    journalForgotten_ = queueJournal_.front().number;
    queueJournal_.pop_front();
  }
}

base::Result<Store::QueueVersion> Store::CurrentQueueVersion() {
  std::lock_guard lock(mu_);
  auto st = TRY(internal::Statement::Prepare(*db_, "PRAGMA data_version"));
  if (!TRY(st.Step())) return base::Fail("data_version: no row");
  return QueueVersion{st.Int(0), queueWrites_};
}

int64_t Store::RunWrites() {
  std::lock_guard lock(mu_);
  return runWrites_;
}

void Store::ReleaseMemory() {
  std::lock_guard lock(mu_);
  sqlite3_db_release_memory(db_->get());
}

base::Result<std::optional<Store::QueueChanges>> Store::QueueChangesSince(
    const QueueVersion& since) {
  std::lock_guard lock(mu_);
  auto st = TRY(internal::Statement::Prepare(*db_, "PRAGMA data_version"));
  if (!TRY(st.Step())) return base::Fail("data_version: no row");
  return queueChangesLocked(st.Int(0), since);
}

std::optional<Store::QueueChanges> Store::queueChangesLocked(int64_t dataVersion,
                                                             const QueueVersion& since) const {
  if (dataVersion != since.dataVersion || since.writes < journalForgotten_ ||
      since.writes > queueWrites_)
    return std::nullopt;
  QueueChanges out;
  auto addOnce = [](std::vector<int64_t>& ids, int64_t id) {
    if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  };
  for (auto it = queueJournal_.rbegin(); it != queueJournal_.rend() && it->number > since.writes;
       ++it) {
    if (it->taskRow != 0) {
      addOnce(out.taskIDs, it->taskRow);
      continue;
    }
    out.otherRows = true;
    if (it->owner == 0) {
      out.ownersKnown = false;
    } else {
      addOnce(out.ownerIDs, it->owner);
    }
  }
  return out;
}

Store::~Store() {
  std::lock_guard lock(mu_);
  (void)db_->Close();
}

base::Status Store::Close() {
  std::lock_guard lock(mu_);
  return db_->Close();
}

std::string Store::nowStamp() const {
  return base::FormatStamp(clock_->Now());
}

std::string Store::today() const {
  return base::FormatDay(std::chrono::floor<std::chrono::seconds>(clock_->Now()));
}

}  // namespace quorlane::store
