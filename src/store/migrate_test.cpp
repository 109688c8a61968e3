/*
 * Runs the opening of a store's file on real SQLite files in temporary folders. The tests take the
 * steps singly (cutting a file into statements, applying one migration, switching to WAL) and
 * together through Store::Open, then look at the result over a second, raw connection. Expected
 * version counts come from the embedded files themselves, so they grow with the list, while names,
 * columns, indexes and value sets are spelled out and must be edited with a new migration. The
 * concurrent tests fork processes through runTogether, which reports an empty string for success,
 * and ProcessBarrier lines those processes up again between rounds.
 */
#include "store/migrate.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <stdexcept>

#include "support/store_fixture.hpp"
#include "support/testutil.hpp"

namespace quorlane::store {
namespace {

using storetest::Column;
using storetest::Exec;
using storetest::RawOpen;
using storetest::Scalar;
using ::testing::ContainsRegex;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testutil::TempDir;

// --- splitStatements ---

TEST(SplitStatements, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> want;
  };
  // The first case traced: a and b end at their semicolons, the nothing between the next two is
  // dropped, the comment goes up to its line feed together with its own semicolon, and c counts
  // although no semicolon follows it. Blanks around a statement are trimmed, but those within it
  // stay, as the case with "SELECT 1, \n2" shows.
  const Case cases[] = {
      {"empty statement dropped, comment semicolon ignored", "a;b;;-- x;y\nc", {"a", "b", "c"}},
      {"semicolon in string", "INSERT INTO t VALUES ('x;y');", {"INSERT INTO t VALUES ('x;y')"}},
      {"doubled quote keeps string open",
       "SELECT 'it''s;here'; SELECT 2",
       {"SELECT 'it''s;here'", "SELECT 2"}},
      {"quote inside comment", "SELECT 1 -- don't\n; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"dashes inside string", "SELECT '--x'; SELECT 3", {"SELECT '--x'", "SELECT 3"}},
      {"comment becomes a line feed", "SELECT 1, -- one\n2;", {"SELECT 1, \n2"}},
      {"trailing comment without line feed", "SELECT 1; -- done", {"SELECT 1"}},
      {"no final semicolon", "  SELECT 1  \n", {"SELECT 1"}},
      {"only blanks and comments", " \n-- nothing;\n\t;", {}},
      {"empty text", "", {}},
      {"double quotes are not strings", "SELECT \"a;b\"", {"SELECT \"a", "b\""}},
      {"unterminated string swallows the rest", "SELECT 'abc; SELECT 2", {"SELECT 'abc; SELECT 2"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::splitStatements(c.text), c.want) << c.name;
  }
}

// How many versions a store of this build records.
std::string allVersions() {
  // Text rather than a number, because it is compared with what Scalar returns. Versions are
  // 1-based positions in the list, so the number of files is also the highest version.
  return std::to_string(internal::EmbeddedMigrations().size());
}

// --- embedded files ---

TEST(EmbeddedMigrations, EveryFileInNameOrder) {
  // The order is part of the file format: migrate takes the version from the position, so
  // 005_create_task_comments.sql is version 5 because it stands fifth. A file put in between would
  // shift the versions of all that follow, and stores that have recorded those numbers would skip
  // the wrong files. New files go at the end.
  std::vector<std::string> names;
  for (const auto& f : internal::EmbeddedMigrations()) {
    names.emplace_back(f.name);
    // An empty text splits into no statements, so a file embedded without its content would leave
    // the schema as it was.
    EXPECT_FALSE(f.text.empty()) << f.name;
  }
  EXPECT_THAT(names, ElementsAre("001_initial.sql", "002_add_rate_limit_reset.sql",
                                 "003_add_dismissed_status.sql", "004_add_backlog_status.sql",
                                 "005_create_task_comments.sql", "006_add_agent_columns.sql",
                                 "007_add_pr_created_status.sql", "008_create_task_attachments.sql",
                                 "009_add_comment_author_and_run_result.sql",
                                 "010_create_task_prs.sql", "011_add_run_model_and_lines.sql",
                                 "012_add_task_attempt_reset.sql", "013_add_task_pr_state.sql",
                                 "014_add_task_model.sql", "015_add_task_summary.sql",
                                 "016_add_task_pr_probe_failures.sql", "017_add_human_requests.sql",
                                 "018_add_captures.sql", "019_add_run_rate_limit_type.sql",
                                 "020_add_read_indexes.sql", "021_add_run_error_backoff.sql"));
}

// --- Open ---

TEST(Open, Failures) {
  struct Case {
    const char* name;
    // Prepares the folder and returns the path to open.
    std::function<std::string(const TempDir&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"missing folder", [](const TempDir& d) { return d.File("missing/quorlane.db"); },
       "open db: unable to open database file"},
      {"not a database",
       [](const TempDir& d) {
         std::ofstream(d.File("junk.db")) << std::string(4096, 'x');
         return d.File("junk.db");
       },
       "exec PRAGMA journal_mode=WAL: file is not a database"},
      {"table already there without a recorded version",
       [](const TempDir& d) {
         // The table takes the name that version 5 wants to create. Versions 1 to 4 do not touch
         // it, so the error names migration 5 and not an earlier one.
         auto db = RawOpen(d.File("q.db"));
         EXPECT_OK(db.Exec("CREATE TABLE task_comments (id INTEGER)"));
         return d.File("q.db");
       },
       "migrate: migration 5: table task_comments already exists"},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so a file left by one cannot change what the next one opens.
    TempDir dir;
    auto s = Store::Open(c.setup(dir));
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().message, c.want) << c.name;
  }
}

// Versions are committed one by one: the failure in 5 takes nothing back from 1 to 4, and once the
// obstacle is gone the next Open carries on at 5. Were the whole list one transaction, the middle
// check would find no versions at all.
TEST(Open, FailedMigrationLeavesEarlierVersionsAndRetries) {
  TempDir dir;
  {
    auto db = RawOpen(dir.File("q.db"));
    ASSERT_OK(db.Exec("CREATE TABLE task_comments (id INTEGER)"));
  }
  ASSERT_FALSE(Store::Open(dir.File("q.db")).has_value());
  {
    auto db = RawOpen(dir.File("q.db"));
    EXPECT_THAT(Column(db, "SELECT version FROM schema_migrations ORDER BY version"),
                ElementsAre("1", "2", "3", "4"));
    // Takes away the cause of the failure by hand. Version 5 was not recorded, so the next Open
    // tries it again and creates its own table.
    ASSERT_OK(db.Exec("DROP TABLE task_comments"));
  }
  auto s = Store::Open(dir.File("q.db"));
  ASSERT_OK(s);
}

// A descriptor without FD_CLOEXEC stays open in a program started with exec, which would then hold
// the database's files open for as long as it runs. The test walks the process's own descriptors
// in /proc, so it covers whichever files SQLite keeps open in the folder, not just the database.
TEST(Open, DescriptorsAreCloseOnExec) {
  TempDir dir;
  auto s = Store::Open(dir.File("quorlane.db"));
  ASSERT_OK(s);
  int seen = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    // Skips descriptors that have nothing to do with the store, such as the standard streams, and
    // links that can no longer be read, for which the error_code overload avoids an exception.
    if (ec || !target.string().starts_with(dir.path().string())) continue;
    // The entries of /proc/self/fd are named after the descriptor numbers.
    int fd = std::stoi(e.path().filename().string());
    int flags = fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << target;
    ++seen;
  }
  // Without this the test would pass even if the path filter matched nothing and no flag was ever
  // looked at.
  EXPECT_GT(seen, 0);
}

TEST(Open, ReopenRunsNothingAndKeepsWal) {
  TempDir dir;
  std::string path = dir.File("quorlane.db");
  {
    auto s = Store::Open(path);
    ASSERT_OK(s);
    ASSERT_OK((*s)->Close());
  }
  {
    // Were migration 18 run again, captures would come back.
    auto db = RawOpen(path);
    Exec(db, "DROP TABLE captures");
    // WAL mode is written in the database file's header, so it outlasts the connection that
    // switched it on.
    EXPECT_EQ(Scalar(db, "PRAGMA journal_mode"), "wal");
  }
  auto s = Store::Open(path);
  ASSERT_OK(s);
  auto db = RawOpen(path);
  EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'captures'"), "0");
  EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM schema_migrations"), allVersions());
}

TEST(Open, OnlyUnrecordedVersionsRun) {
  TempDir dir;
  std::string path = dir.File("quorlane.db");
  {
    auto db = RawOpen(path);
    auto files = internal::EmbeddedMigrations();
    // Brings the file to version 17 with the same function that Store::Open uses, so what follows
    // is an ordinary upgrade from an older state. The table captures comes with version 18 and
    // serves as the sign that the rest has run.
    ASSERT_OK(internal::migrate(db, files.first(17)));
    EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'captures'"), "0");
  }
  auto s = Store::Open(path);
  ASSERT_OK(s);
  auto db = RawOpen(path);
  EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'captures'"), "1");
  std::vector<std::string> versions;
  // Counts from 1, since versions are positions. The query sorts an integer column, so 10 comes
  // after 9 as it does here, not after 1 as it would among texts.
  for (size_t v = 1; v <= internal::EmbeddedMigrations().size(); ++v)
    versions.push_back(std::to_string(v));
  EXPECT_THAT(Column(db, "SELECT version FROM schema_migrations ORDER BY version"),
              ElementsAreArray(versions));
}

// A file migrated further by a newer build is refused as it is, whether or
// not that build also skipped versions this one has.
TEST(Open, AFileOfANewerBuildIsRefusedUntouched) {
  // The highest version this build can record, and the number the refusal must give as its own.
  const int64_t known = static_cast<int64_t>(internal::EmbeddedMigrations().size());
  struct Case {
    std::string name;
    // Versions taken out of the record and put into it. Keep added in ascending order: the
    // expected message takes its last element as the file's highest version.
    std::vector<int64_t> dropped, added;
  };
  // The third case keeps the number of rows unchanged. With 21 files the record holds 1 to 20 and
  // 22, which is 21 rows again, so a comparison of counts would see nothing; the highest recorded
  // version has to be compared.
  const Case cases[] = {
      {"one version more", {}, {known + 1}},
      {"several more, with a gap", {}, {known + 2, known + 5}},
      {"a newer version without this build's last", {known}, {known + 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("quorlane.db");
    ASSERT_OK(Store::Open(path));
    {
      auto db = RawOpen(path);
      for (int64_t v : c.dropped)
        ASSERT_OK(db.Exec(fmt::format("DELETE FROM schema_migrations WHERE version = {}", v)));
      for (int64_t v : c.added)
        ASSERT_OK(db.Exec(fmt::format("INSERT INTO schema_migrations VALUES ({})", v)));
    }
    // The last connection's close has put every page into the file itself.
    ASSERT_FALSE(std::filesystem::exists(path + "-wal"));
    // With no WAL file beside it the database file holds the whole state, so comparing its bytes
    // before and after is enough to show that the refused Open wrote nothing, not even a header
    // field.
    const std::string before = testutil::ReadFile(path);

    auto s = Store::Open(path);
    ASSERT_FALSE(s);
    // The message names the highest recorded version, not the first unknown one. In the case with
    // a gap and 21 known files, 23 and 26 are recorded and 26 is reported.
    EXPECT_EQ(s.error().message, fmt::format("migrate: database schema version {} is newer than "
                                             "this build's {}",
                                             c.added.back(), known));
    EXPECT_EQ(testutil::ReadFile(path), before) << "the file is as it was";
  }
}

TEST(Open, ClosedStoreRefusesWork) {
  TempDir dir;
  auto s = Store::Open(dir.File("quorlane.db"));
  ASSERT_OK(s);
  ASSERT_OK((*s)->Close());
  // A second Close is no error, so code that closes on several paths need not remember whether it
  // already did.
  EXPECT_OK((*s)->Close());
  // Work after Close must come back as an ordinary error value, not touch the closed connection.
  auto t = (*s)->ListTasks();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message, "database is closed");
}

// --- the final schema ---

struct Col {
  std::string name, type;
  // As declared, not as enforced: an id that is INTEGER PRIMARY KEY has false here, though SQLite
  // fills in a number when it is given NULL.
  bool notnull;
  // The SQL text of the default, quotes included: the size of a task has 'medium' with its quotes.
  // No value means the column has no DEFAULT clause, which differs from any default text.
  std::optional<std::string> dflt;
  bool pk;
  friend bool operator==(const Col&, const Col&) = default;
  // GoogleTest prints values with this operator when a comparison fails; without it a wrong column
  // would show up as raw bytes.
  friend std::ostream& operator<<(std::ostream& os, const Col& c) {
    return os << c.name << " " << c.type << (c.notnull ? " NOT NULL" : "")
              << " DEFAULT=" << c.dflt.value_or("<none>") << (c.pk ? " PK" : "");
  }
};

// Returns the columns in their declared order, so comparing two lists also compares the order. A
// table that does not exist gives an empty list rather than an error, which then differs from the
// wanted columns.
std::vector<Col> tableInfo(internal::Database& db, const std::string& table) {
  auto st = internal::Statement::Prepare(
      db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)");
  EXPECT_OK(st);
  st->Bind(1, table);
  auto rows = internal::Collect<Col>(*st, [](const internal::Statement& s) {
    return Col{s.Text(0), s.Text(1), s.Bool(2),
               s.IsNull(3) ? std::nullopt : std::optional<std::string>(s.Text(3)), s.Bool(4)};
  });
  EXPECT_OK(rows);
  return *rows;
}

// Compared as text with what the schema holds, so a difference in spacing or quotes fails even if
// the expression means the same. The format is UTC with fixed widths, so such times sort correctly
// as text.
const std::string kNow = "strftime('%Y-%m-%dT%H:%M:%SZ', 'now')";
// Stands for a missing DEFAULT clause. Together with notnull it marks a column that every insert
// has to supply, such as the title of a task.
const std::optional<std::string> kNone;

// Takes the default as SQL text: D("'queued'") is a text default with its quotes, D("0") a number.
std::optional<std::string> D(const std::string& s) {
  return s;
}

TEST(Schema, FreshFileMatchesFinalSchema) {
  TempDir dir;
  auto s = Store::Open(dir.File("quorlane.db"));
  ASSERT_OK(s);
  auto db = RawOpen(dir.File("quorlane.db"));

  // A change to the final schema must be repeated here, in the order in which the columns end up.
  // ALTER TABLE ADD COLUMN appends, so columns added later stand last unless a rebuild has
  // reordered them.
  const std::map<std::string, std::vector<Col>> want = {
      {"tasks",
       {{"id", "INTEGER", false, kNone, true},
        {"title", "TEXT", true, kNone, false},
        {"prompt", "TEXT", true, kNone, false},
        {"repo_path", "TEXT", true, D("''"), false},
        {"size", "TEXT", true, D("'medium'"), false},
        {"model", "TEXT", true, D("''"), false},
        {"sort_order", "REAL", true, D("0"), false},
        {"status", "TEXT", true, D("'queued'"), false},
        {"created_at", "TEXT", true, kNow, false},
        {"updated_at", "TEXT", true, kNow, false},
        {"attempt_reset_run_id", "INTEGER", true, D("0"), false},
        {"summary", "TEXT", true, D("''"), false}}},
      {"runs",
       {{"id", "INTEGER", false, kNone, true},
        {"task_id", "INTEGER", true, kNone, false},
        {"session_id", "TEXT", true, D("''"), false},
        {"worktree_path", "TEXT", true, D("''"), false},
        {"branch", "TEXT", true, D("''"), false},
        {"repo_path", "TEXT", true, D("''"), false},
        {"pid", "INTEGER", true, D("0"), false},
        {"status", "TEXT", true, D("'starting'"), false},
        {"attempt", "INTEGER", true, D("1"), false},
        {"cost_usd", "REAL", true, D("0"), false},
        {"num_turns", "INTEGER", true, D("0"), false},
        {"pr_url", "TEXT", true, D("''"), false},
        {"error", "TEXT", true, D("''"), false},
        {"window_id", "TEXT", true, D("''"), false},
        {"started_at", "TEXT", true, kNow, false},
        {"ended_at", "TEXT", true, D("''"), false},
        {"rate_limit_reset_at", "TEXT", true, D("''"), false},
        {"agent_repo", "TEXT", true, D("''"), false},
        {"agent_worked_in", "TEXT", true, D("''"), false},
        {"result_text", "TEXT", true, D("''"), false},
        {"model", "TEXT", true, D("''"), false},
        {"lines_added", "INTEGER", true, D("0"), false},
        {"lines_removed", "INTEGER", true, D("0"), false},
        {"rate_limit_type", "TEXT", true, D("''"), false},
        {"error_backoff", "INTEGER", true, D("0"), false}}},
      {"task_comments",
       {{"id", "INTEGER", false, kNone, true},
        {"task_id", "INTEGER", true, kNone, false},
        {"body", "TEXT", true, kNone, false},
        {"created_at", "TEXT", true, kNow, false},
        {"consumed_by_run", "INTEGER", true, D("0"), false},
        {"author", "TEXT", true, D("'user'"), false}}},
      {"task_attachments",
       {{"id", "INTEGER", false, kNone, true},
        {"task_id", "INTEGER", true, kNone, false},
        {"filename", "TEXT", true, kNone, false},
        {"content_type", "TEXT", true, D("''"), false},
        {"size_bytes", "INTEGER", true, D("0"), false},
        {"created_at", "TEXT", true, kNow, false}}},
      {"task_prs",
       {{"id", "INTEGER", false, kNone, true},
        {"task_id", "INTEGER", true, kNone, false},
        {"run_id", "INTEGER", true, D("0"), false},
        {"repo", "TEXT", true, D("''"), false},
        {"branch", "TEXT", true, D("''"), false},
        {"pr_url", "TEXT", true, D("''"), false},
        {"worked_in", "TEXT", true, D("''"), false},
        {"created_at", "TEXT", true, kNow, false},
        {"lines_added", "INTEGER", true, D("0"), false},
        {"lines_removed", "INTEGER", true, D("0"), false},
        {"pr_state", "TEXT", true, D("''"), false},
        {"pr_is_draft", "INTEGER", true, D("0"), false},
        {"pr_checked_at", "TEXT", true, D("''"), false},
        {"pr_probe_failures", "INTEGER", true, D("0"), false}}},
      {"human_requests",
       {{"id", "INTEGER", false, kNone, true},
        {"task_id", "INTEGER", true, kNone, false},
        {"run_id", "INTEGER", true, D("0"), false},
        {"kind", "TEXT", true, kNone, false},
        {"title", "TEXT", true, D("''"), false},
        {"body", "TEXT", true, D("''"), false},
        {"status", "TEXT", true, D("'pending'"), false},
        {"live", "INTEGER", true, D("0"), false},
        {"created_at", "TEXT", true, kNow, false},
        {"answered_at", "TEXT", true, D("''"), false},
        {"response_comment_id", "INTEGER", true, D("0"), false}}},
      {"captures",
       {{"id", "INTEGER", false, kNone, true},
        {"task_id", "INTEGER", true, kNone, false},
        {"request_id", "INTEGER", true, D("0"), false},
        {"initiator", "TEXT", true, kNone, false},
        {"target_desc", "TEXT", true, D("''"), false},
        {"mode", "TEXT", true, D("'screenshot'"), false},
        {"status", "TEXT", true, D("'processing'"), false},
        {"video_path", "TEXT", true, D("''"), false},
        {"transcript", "TEXT", true, D("''"), false},
        {"notes", "TEXT", true, D("''"), false},
        {"duration_sec", "REAL", true, D("0"), false},
        {"created_at", "TEXT", true, kNow, false}}},
      {"usage_snapshots",
       {{"captured_at", "TEXT", true, kNow, false},
        {"five_hour_util", "REAL", true, D("0"), false},
        {"five_hour_resets_at", "TEXT", true, D("''"), false},
        {"seven_day_util", "REAL", true, D("0"), false},
        {"seven_day_resets_at", "TEXT", true, D("''"), false},
        {"seven_day_opus_util", "REAL", false, kNone, false},
        {"raw_json", "TEXT", true, D("'{}'"), false}}},
      {"settings", {{"key", "TEXT", false, kNone, true}, {"value", "TEXT", true, D("''"), false}}},
      {"schema_migrations", {{"version", "INTEGER", false, kNone, true}}},
  };

  std::vector<std::string> wantTables;
  // The map iterates in byte order of its keys, the same order that the query below gets from
  // ORDER BY name, so the two lists can be compared directly.
  for (const auto& [table, cols] : want) {
    wantTables.push_back(table);
    EXPECT_EQ(tableInfo(db, table), cols) << table;
  }
  // The loop above looks up the wanted tables alone; comparing the full list also finds a table
  // too many. The filter hides SQLite's own tables, such as sqlite_sequence, which AUTOINCREMENT
  // brings with it.
  EXPECT_EQ(Column(db,
                   "SELECT name FROM sqlite_master WHERE type = 'table' "
                   "AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            wantTables);

  // Every id is an autoincrement key, so ids of deleted rows are never reused.
  for (const char* table : {"tasks", "runs", "task_comments", "task_attachments", "task_prs",
                            "human_requests", "captures"}) {
    EXPECT_THAT(Scalar(db, "SELECT sql FROM sqlite_master WHERE name = ?", table),
                ContainsRegex("id +INTEGER PRIMARY KEY AUTOINCREMENT"))
        << table;
  }
}

TEST(Schema, Indexes) {
  TempDir dir;
  auto s = Store::Open(dir.File("quorlane.db"));
  ASSERT_OK(s);
  auto db = RawOpen(dir.File("quorlane.db"));

  // name -> "table(unique):columns"
  std::map<std::string, std::string> got;
  // Leaves out the indexes SQLite makes by itself for constraints, such as the one behind the text
  // key of settings, since their names are not chosen by the migrations.
  for (const auto& name : Column(db,
                                 "SELECT name FROM sqlite_master WHERE type = 'index' "
                                 "AND name NOT LIKE 'sqlite_autoindex_%'")) {
    std::string table = Scalar(db, "SELECT tbl_name FROM sqlite_master WHERE name = ?", name);
    // The word unique is an SQL keyword and needs its quotes to be read as a column name. The
    // answer is "0" or "1" and goes into the description as it is.
    std::string unique =
        Scalar(db, "SELECT \"unique\" FROM pragma_index_list(?) WHERE name = ?", table, name);
    std::string cols;
    // Sorted by position in the index, because the order decides which queries it can serve:
    // status,sort_order,id helps to find a status and read it in order, while the reverse would
    // not.
    for (const auto& c : Column(db, "SELECT name FROM pragma_index_info(?) ORDER BY seqno", name)) {
      cols += (cols.empty() ? "" : ",") + c;
    }
    got[name] = table + "(" + unique + "):" + cols;
  }
  // The one entry with (1) is idx_task_prs_target: a task has at most one row for a repo and
  // branch. The description holds no WHERE clause, so two indexes on the same columns of a table
  // look alike apart from their names.
  const std::map<std::string, std::string> want = {
      {"idx_runs_started_model", "runs(0):started_at,model"},
      {"idx_runs_limit_hold", "runs(0):rate_limit_reset_at"},
      {"idx_runs_task", "runs(0):task_id"},
      {"idx_runs_error_backoff", "runs(0):ended_at"},
      {"idx_runs_refused_ended", "runs(0):ended_at"},
      {"idx_tasks_status_order", "tasks(0):status,sort_order,id"},
      {"idx_usage_snapshots_captured", "usage_snapshots(0):captured_at"},
      {"idx_task_prs_target", "task_prs(1):task_id,repo,branch"},
      {"idx_task_prs_task", "task_prs(0):task_id"},
      {"idx_human_requests_task", "human_requests(0):task_id"},
      {"idx_human_requests_status", "human_requests(0):status"},
      {"idx_captures_task", "captures(0):task_id"},
      {"idx_captures_status", "captures(0):status"},
  };
  EXPECT_EQ(got, want);
}

TEST(Schema, ForeignKeys) {
  TempDir dir;
  auto s = Store::Open(dir.File("quorlane.db"));
  ASSERT_OK(s);
  auto db = RawOpen(dir.File("quorlane.db"));
  // runs alone does not cascade: with foreign keys enforced, a task that still has runs cannot be
  // deleted until they are gone, while the rows in the other five tables go with it.
  const std::map<std::string, std::string> want = {
      {"runs", "task_id->tasks.id NO ACTION"},
      {"task_comments", "task_id->tasks.id CASCADE"},
      {"task_attachments", "task_id->tasks.id CASCADE"},
      {"task_prs", "task_id->tasks.id CASCADE"},
      {"human_requests", "task_id->tasks.id CASCADE"},
      {"captures", "task_id->tasks.id CASCADE"},
  };
  std::map<std::string, std::string> got;
  for (const auto& table :
       Column(db,
              "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
    for (const auto& fk : Column(db,
                                 "SELECT \"from\" || '->' || \"table\" || '.' || \"to\" || ' ' || "
                                 "on_delete FROM pragma_foreign_key_list(?)",
                                 table)) {
      // Appends, so a second foreign key on a table would lengthen the text and fail the
      // comparison. Tables without foreign keys never get an entry, which is why tasks and
      // settings are missing from the wanted map.
      got[table] += fk;
    }
  }
  EXPECT_EQ(got, want);
}

TEST(Schema, CheckedValueSets) {
  struct Case {
    std::string table, column;
    std::vector<std::string> values;
    std::string insert;  // one parameter: the value
  };
  // The inserts name the column under test and those that have neither a default nor NULL to fall
  // back on. A refusal can therefore come from the value set, not from a missing column.
  const Case cases[] = {
      {"tasks",
       "status",
       {"queued", "running", "resumable", "done", "failed", "paused", "dismissed", "backlog",
        "pr_created", "awaiting_human"},
       "INSERT INTO tasks (title, prompt, status) VALUES ('t', 'p', ?)"},
      {"tasks",
       "size",
       {"small", "medium", "large"},
       "INSERT INTO tasks (title, prompt, size) VALUES ('t', 'p', ?)"},
      {"runs",
       "status",
       {"starting", "running", "succeeded", "rate_limited", "timed_out", "errored", "resuming",
        "abandoned"},
       "INSERT INTO runs (task_id, status) VALUES (1, ?)"},
      {"human_requests",
       "kind",
       {"question", "demo", "capture_approval"},
       "INSERT INTO human_requests (task_id, kind) VALUES (1, ?)"},
      {"human_requests",
       "status",
       {"pending", "answered", "denied", "expired", "canceled"},
       "INSERT INTO human_requests (task_id, kind, status) VALUES (1, 'demo', ?)"},
      {"captures",
       "initiator",
       {"human", "agent"},
       "INSERT INTO captures (task_id, initiator) VALUES (1, ?)"},
      {"captures",
       "mode",
       {"screenshot", "video"},
       "INSERT INTO captures (task_id, initiator, mode) VALUES (1, 'human', ?)"},
      {"captures",
       "status",
       {"processing", "ready", "failed"},
       "INSERT INTO captures (task_id, initiator, status) VALUES (1, 'human', ?)"},
  };

  TempDir dir;
  auto s = Store::Open(dir.File("quorlane.db"));
  ASSERT_OK(s);
  auto db = RawOpen(dir.File("quorlane.db"));
  // The rows for runs, human_requests and captures all point at task 1, so it must exist before
  // the cases run if foreign keys are enforced.
  Exec(db, "INSERT INTO tasks (id, title, prompt) VALUES (1, 't', 'p')");

  for (const auto& c : cases) {
    std::string list;
    // Builds the list as the schema writes it: small, medium and large become 'small', 'medium',
    // 'large', with a comma and a blank between.
    for (const auto& v : c.values) list += (list.empty() ? "'" : ", '") + v + "'";
    // Looks at the constraint's text as well as its effect: a value allowed in the schema but not
    // listed here would pass the inserts below unnoticed. The order of the values counts too.
    EXPECT_THAT(Scalar(db, "SELECT sql FROM sqlite_master WHERE name = ?", c.table),
                HasSubstr("CHECK (" + c.column + " IN (" + list + "))"))
        << c.table << "." << c.column;
    for (const auto& v : c.values) {
      auto st = internal::ExecBound(db, c.insert, v);
      EXPECT_OK(st) << c.table << "." << c.column << "=" << v;
    }
    // The last one is a permitted value with a blank after it, for example "queued ", which shows
    // that the comparison is exact and nothing is trimmed.
    for (const std::string& bad : std::vector<std::string>{"bogus", "", c.values.front() + " "}) {
      auto st = internal::ExecBound(db, c.insert, bad);
      ASSERT_FALSE(st.has_value()) << c.table << "." << c.column << "='" << bad << "'";
      EXPECT_THAT(st.error().message, StartsWith("CHECK constraint failed"));
    }
  }
}

// --- upgrading a file written by older versions ---

TEST(Upgrade, RebuildsBackfillAndFixups) {
  TempDir dir;
  std::string path = dir.File("quorlane.db");
  auto files = internal::EmbeddedMigrations();
  {
    auto db = RawOpen(path);
    // SQLite leaves foreign keys off unless a connection asks for them. They are on here so that
    // the check after version 9 can tell whether the rebuilds, which switch them off, leave them
    // on again.
    ASSERT_OK(db.Exec("PRAGMA foreign_keys=ON"));

    // Version 2: tasks with a gap in their ids, before any rebuild.
    ASSERT_OK(internal::migrate(db, files.first(2)));
    // The gap between 2 and 7 shows that a rebuild copies the ids instead of numbering the rows
    // anew; child rows would otherwise point at the wrong tasks.
    Exec(db,
         "INSERT INTO tasks (id, title, prompt, sort_order, status) VALUES "
         "(1, 'one', 'p1', 10, 'queued'), (2, 'two', 'p2', 20, 'done'), "
         "(7, 'seven', 'p7', 30, 'paused')");

    // Version 9: rebuilt three times; plant runs and a comment.
    ASSERT_OK(internal::migrate(db, files.first(9)));
    EXPECT_THAT(Column(db, "SELECT id || ':' || title || ':' || status FROM tasks ORDER BY id"),
                ElementsAre("1:one:queued", "2:two:done", "7:seven:paused"));
    EXPECT_EQ(Scalar(db, "PRAGMA foreign_keys"), "1");
    Exec(db, "INSERT INTO task_comments (task_id, body) VALUES (7, 'hello')");
    // Chosen for the backfill in version 10: runs 3, 4 and 5 share a task, repo and branch, as do
    // 6 and 8. Within these groups some have a web address as pr_url, one has none and one has
    // another scheme; run 9 stands alone without any.
    Exec(db,
         "INSERT INTO runs (id, task_id, branch, agent_repo, agent_worked_in, pr_url, started_at, "
         "ended_at) VALUES "
         "(3, 1, 'b', '', '', 'https://github.com/o/r/pull/1', '2025-01-01T00:00:00Z', "
         "'2025-01-01T01:00:00Z'), "
         "(4, 1, 'b', '', '', '', '2025-01-01T02:00:00Z', ''), "
         "(5, 1, 'b', '', '/w5', 'http://x/pull/2', '2025-01-02T00:00:00Z', ''), "
         "(6, 2, 'c', 'o/r', '', 'ftp://nope', '2025-01-03T00:00:00Z', '2025-01-03T01:00:00Z'), "
         "(8, 2, 'c', 'o/r', '/w8', 'HTTPS://UPPER/pull/3', '2025-01-04T00:00:00Z', "
         "'2025-01-04T01:00:00Z'), "
         "(9, 7, 'd', '', '', '', '2025-01-05T00:00:00Z', '')");

    // Version 15: the backfill of 10 has run; plant the probe states that 16
    // looks at and the columns that 17 must carry across by name.
    ASSERT_OK(internal::migrate(db, files.first(15)));
    // One row per task, repo and branch. For task 1 run 5 wins over the earlier run 3 and, never
    // having ended, gives its start as created_at. For task 2 run 8 is taken, its scheme in
    // capitals, and gives its end time. Task 7 gets no row because run 9 has no address.
    EXPECT_THAT(Column(db,
                       "SELECT task_id || '|' || repo || '|' || branch || '|' || run_id || '|' || "
                       "pr_url || '|' || worked_in || '|' || created_at FROM task_prs ORDER BY id"),
                ElementsAre("1||b|5|http://x/pull/2|/w5|2025-01-02T00:00:00Z",
                            "2|o/r|c|8|HTTPS://UPPER/pull/3|/w8|2025-01-04T01:00:00Z"));
    // Checked, yet without a state: the combination that version 16 reads as failed probes. The
    // row of task 2 has both a time and a state, and the one added for task 7 has neither.
    Exec(db,
         "UPDATE task_prs SET pr_state = '', pr_checked_at = '2025-02-01T00:00:00Z' "
         "WHERE task_id = 1");
    Exec(db,
         "UPDATE task_prs SET pr_state = 'OPEN', pr_checked_at = '2025-02-01T00:00:00Z' "
         "WHERE task_id = 2");
    Exec(db, "INSERT INTO task_prs (task_id, repo, branch) VALUES (7, '', 'd')");
    // Values that differ from the defaults, so a column that the rebuild in 17 forgets or mixes up
    // with another shows in the task read back below.
    Exec(db,
         "UPDATE tasks SET model = 'claude-opus-5', attempt_reset_run_id = 5, summary = 'sum' "
         "WHERE id = 1");
  }

  // Applies versions 16 and up by the ordinary way in, on the file that was stopped at 15.
  auto opened = Store::Open(path);
  ASSERT_OK(opened);
  auto& store = **opened;
  auto db = RawOpen(path);

  // The row with a check time but no state starts at 12 failures; the one with a state and the one
  // never checked start at 0.
  EXPECT_THAT(Column(db,
                     "SELECT task_id || ':' || branch || ':' || pr_probe_failures FROM task_prs "
                     "ORDER BY id"),
              ElementsAre("1:b:12", "2:c:0", "7:d:0"));

  auto t1 = store.GetTask(1);
  ASSERT_OK(t1);
  EXPECT_EQ(t1->Title, "one");
  EXPECT_EQ(t1->Prompt, "p1");
  EXPECT_EQ(t1->Model, "claude-opus-5");
  EXPECT_EQ(t1->AttemptResetRunID, 5);
  EXPECT_EQ(t1->Summary, "sum");
  EXPECT_EQ(t1->SortOrder, 10);
  EXPECT_THAT(Column(db, "SELECT id || ':' || status FROM tasks ORDER BY id"),
              ElementsAre("1:queued", "2:done", "7:paused"));

  // The rebuilt table accepts the newest status and counts ids on.
  auto t = store.CreateTask("next", "p", "", "medium", "", "queued");
  ASSERT_OK(t);
  // The highest id so far is 7, so the next is 8: the rebuilt table has not started over, nor has
  // it filled the gap at 3.
  EXPECT_EQ(t->ID, 8);
  EXPECT_OK(store.SetTaskStatus(t->ID, "awaiting_human"));

  // Child tables still hang off the rebuilt table.
  EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM task_comments WHERE task_id = 7"), "1");
  // Comments and pull requests of task 7 can go by cascade, but the foreign key of runs has none,
  // so the 0 for runs shows that DeleteTask removes run 9 as well.
  ASSERT_OK(store.DeleteTask(7));
  EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM task_comments WHERE task_id = 7"), "0");
  EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM task_prs WHERE task_id = 7"), "0");
  EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM runs WHERE task_id = 7"), "0");
  EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'tasks_new'"), "0");
}

// --- execMigration ---

TEST(ExecMigration, FailuresLeaveNoTrace) {
  const std::string rebuildThatFails =
      "PRAGMA foreign_keys=OFF;\n"
      "BEGIN IMMEDIATE;\n"
      "CREATE TABLE tasks_new (id INTEGER PRIMARY KEY AUTOINCREMENT, title TEXT);\n"
      "INSERT INTO tasks_new SELECT id, title FROM tasks;\n"
      "DROP TABLE tasks;\n"
      "SELECT no_such_function();\n"
      "ALTER TABLE tasks_new RENAME TO tasks;\n"
      "COMMIT;\n"
      "PRAGMA foreign_keys=ON;\n";
  struct Case {
    const char* name;
    // Must be a version that is not recorded yet, or execMigration would skip the file and report
    // success; 40 and 41 lie well above the embedded ones.
    int version;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"statement fails in the transaction", 40,
       "CREATE TABLE scratch (x INTEGER);\nINSERT INTO nope VALUES (1);",
       "migration 40: no such table: nope"},
      {"rebuild fails between drop and rename", 41, rebuildThatFails,
       "migration 41: no such function: no_such_function"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    {
      auto s = Store::Open(dir.File("q.db"));
      ASSERT_OK(s);
      ASSERT_OK((*s)->CreateTask("kept", "p", "", "medium", "", ""));
    }
    auto db = RawOpen(dir.File("q.db"));
    ASSERT_OK(db.Exec("PRAGMA foreign_keys=ON"));
    auto st = internal::execMigration(db, c.version, c.text);
    ASSERT_FALSE(st.has_value()) << c.name;
    EXPECT_EQ(st.error().message, c.want) << c.name;
    // The rebuild file opens its transaction itself, so execMigration has to end one it did not
    // begin. Left open, it would keep the write lock and draw later statements into it.
    EXPECT_FALSE(db.InTransaction()) << c.name;
    EXPECT_EQ(Scalar(db, "PRAGMA foreign_keys"), "1") << c.name;
    EXPECT_EQ(Scalar(db,
                     "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('scratch', "
                     "'tasks_new')"),
              "0")
        << c.name;
    // The original table is back with its row, not an empty one of the same name.
    EXPECT_THAT(Column(db, "SELECT title FROM tasks"), ElementsAre("kept")) << c.name;
    EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM schema_migrations"), allVersions()) << c.name;
  }
}

TEST(ExecMigration, PragmaFileRunsOutsideTransactionAndRecords) {
  TempDir dir;
  auto db = RawOpen(dir.File("q.db"));
  // execMigration runs alone here, without migrate before it, so the test provides the table in
  // which the version is recorded.
  ASSERT_OK(db.Exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY)"));
  ASSERT_OK(db.Exec("PRAGMA foreign_keys=ON"));
  // Seen from inside the file, the pragma took effect: it was not swallowed
  // by a surrounding transaction.
  auto st = internal::execMigration(db, 3,
                                    "PRAGMA foreign_keys=OFF;\n"
                                    "CREATE TABLE seen AS SELECT foreign_keys AS fk "
                                    "FROM pragma_foreign_keys;\n"
                                    "PRAGMA foreign_keys=ON;");
  ASSERT_OK(st);
  EXPECT_EQ(Scalar(db, "SELECT fk FROM seen"), "0");
  EXPECT_EQ(Scalar(db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(Scalar(db, "SELECT version FROM schema_migrations"), "3");
}

// Two processes opening one old file: the one that comes second finds the
// version recorded once it holds the write lock and applies nothing.
TEST(ExecMigration, VersionRecordedMeanwhileIsSkipped) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Both texts insert into a table that does not exist, so they would fail if they ran. Success
  // therefore proves that the recorded version was noticed first.
  const Case cases[] = {
      {"transactional file", "CREATE TABLE scratch (x INTEGER);\nINSERT INTO nope VALUES (1);"},
      {"rebuild file",
       "PRAGMA foreign_keys=OFF;\nBEGIN IMMEDIATE;\nCREATE TABLE scratch (x INTEGER);\n"
       "INSERT INTO nope VALUES (1);\nCOMMIT;\nPRAGMA foreign_keys=ON;"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    { ASSERT_OK(Store::Open(dir.File("q.db"))); }
    auto db = RawOpen(dir.File("q.db"));
    ASSERT_OK(db.Exec("PRAGMA foreign_keys=ON"));
    // Version 5 was recorded by the Open above, which puts this call in the place of the process
    // that comes second.
    auto st = internal::execMigration(db, 5, c.text);
    ASSERT_OK(st) << c.name;
    // The rebuild file brings its own BEGIN and COMMIT; skipping its statements must not leave a
    // transaction open in between.
    EXPECT_FALSE(db.InTransaction()) << c.name;
    EXPECT_EQ(Scalar(db, "PRAGMA foreign_keys"), "1") << c.name;
    EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'scratch'"), "0")
        << c.name;
    EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM schema_migrations"), allVersions()) << c.name;
  }
}

// --- opening one file together ---

// Runs job(i) in n child processes that start together once all are forked,
// and returns what each reported: "" when it succeeded, else its error.
std::vector<std::string> runTogether(int n, const std::function<std::string(int)>& job) {
  struct Child {
    pid_t pid;
    // The read end of the child's pipe, owned by the parent, which closes it once the report has
    // been read.
    int report;
  };
  // The children wait for the gate's end of file: the parent closes its
  // write end once the last one is forked.
  int gate[2];
  if (pipe(gate) != 0) return {"pipe failed"};
  std::vector<Child> children;
  for (int i = 0; i < n; ++i) {
    int report[2];
    if (pipe(report) != 0) break;
    pid_t pid = fork();
    if (pid == 0) {
      // The child has inherited a copy of the write end. As long as any copy is open the pipe has
      // no end of file, so a child that kept its own would wait at the read below forever.
      close(gate[1]);
      close(report[0]);
      char c;
      (void)!read(gate[0], &c, 1);
      const std::string err = job(i);
      (void)!write(report[1], err.data(), err.size());
      // _exit skips destructors and exit handlers. The child holds copies of the parent's objects,
      // and a normal exit could run the test framework's shutdown a second time.
      _exit(err.empty() ? 0 : 1);
    }
    // Without this the parent's own copy would keep the pipe open and the reading loop below would
    // never see its end. Done before the next fork, so later children do not inherit it either.
    close(report[1]);
    if (pid < 0) {
      close(report[0]);
      break;
    }
    children.push_back({pid, report[0]});
  }
  close(gate[0]);
  // Opens the gate: with the last write end gone, the read in every child returns 0 at once. This
  // also happens after a failed fork, so the children already started are not left waiting.
  close(gate[1]);

  std::vector<std::string> reports;
  for (const Child& child : children) {
    std::string text;
    char buf[512];
    // Reads up to the end of file, which comes when the child exits, so a report longer than the
    // buffer arrives whole.
    for (ssize_t k; (k = read(child.report, buf, sizeof buf)) > 0;) text.append(buf, size_t(k));
    close(child.report);
    int status = 0;
    // Every child is waited for, so none stays behind as a zombie. A child that failed in the
    // ordinary way exits with 1 and has sent its text; the status is reported just for one that
    // died silently, for example by a signal.
    if (waitpid(child.pid, &status, 0) != child.pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      if (text.empty()) text = fmt::format("child ended with status {:#x}", status);
    }
    reports.push_back(std::move(text));
  }
  // Adds a failure text when a pipe or fork failed, since a caller that merely checks for empty
  // reports would take fewer children for success.
  if (static_cast<int>(reports.size()) < n) reports.emplace_back("could not start every child");
  return reports;
}

// Where forked children meet before each round: Wait returns once all n have
// come, to all of them at the same moment (they spin rather than sleep). It
// gives up after a while, so a child that died cannot hang the others.
class ProcessBarrier {
 public:
  explicit ProcessBarrier(int n) : n_(n) {
    // A shared anonymous mapping stays the same memory after fork, while an ordinary member would
    // be copied for each child and never see the others arrive. So the barrier must be built
    // before the children are forked.
    void* p = mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
    arrived_ = new (p) std::atomic<int>(0);
  }
  ~ProcessBarrier() { munmap(arrived_, sizeof(std::atomic<int>)); }
  ProcessBarrier(const ProcessBarrier&) = delete;
  ProcessBarrier& operator=(const ProcessBarrier&) = delete;

  // False when the others did not come in time.
  bool Wait() {
    // The counter is never reset; the target is the next multiple of n. With n = 8 the first eight
    // arrivals find 0 to 7 and wait for 8, the ninth finds 8 and waits for 16. A process that
    // hurries on to the next round thus cannot hold back those still leaving this one. Exactly n
    // processes must take part in each round.
    const int all = (arrived_->fetch_add(1) / n_ + 1) * n_;
    const auto deadline = std::chrono::steady_clock::now() + testutil::kPatience;
    while (arrived_->load() < all) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // Gives up the processor between looks, so that the awaited processes can run even when
      // there are fewer cores than processes.
      sched_yield();
    }
    return true;
  }

 private:
  // How many processes make up a round; it must match the number of children that call Wait.
  int n_;
  std::atomic<int>* arrived_;
};

// Commands started together beside a daemon that has never run all open the
// file that none has created yet. Of those switching it to WAL, one takes
// the write lock while the others have read the empty file already; SQLite
// refuses these as busy without calling the busy handler, and they must still
// wait their turn rather than fail with "database is locked". The same
// processes meet again for every round, each on a fresh file.
TEST(OpenConnection, ProcessesSwitchingAFreshFileToWalTogetherAllSucceed) {
  constexpr int kRounds = 32;
  constexpr int kProcesses = 8;
  TempDir dir;
  // One file name per round, the same in every process, so all eight meet on a file that no
  // earlier round has touched.
  auto file = [&](int round) { return dir.File(fmt::format("q{}.db", round)); };
  // Built before runTogether forks, so that all children share its counter.
  ProcessBarrier barrier(kProcesses);
  auto reports = runTogether(kProcesses, [&](int) {
    std::string failures;
    for (int round = 0; round < kRounds; ++round) {
      // A round without all processes would not test the meeting. Returning ends this child, and
      // the text makes its report non-empty.
      if (!barrier.Wait()) return failures + "the others did not come";
      auto db = internal::OpenConnection(file(round));
      // Gathers the failures instead of stopping: a child that left early would let the others
      // time out at the next barrier and hide the real error.
      if (!db) failures += fmt::format("round {}: {}\n", round, db.error().message);
    }
    return failures;
  });
  EXPECT_THAT(reports, Each(IsEmpty()));
  for (int round = 0; round < kRounds; ++round) {
    auto db = RawOpen(file(round));
    // Success alone could mean that the switch was quietly given up, so the file is asked for its
    // mode.
    EXPECT_EQ(Scalar(db, "PRAGMA journal_mode"), "wal") << "round " << round;
  }
}

// The same meeting made certain: the switch finds a writer on the fresh file
// (another opener half-way through its own switch) and waits for it.
TEST(Open, WaitsForAWriterOnTheFreshFile) {
  TempDir dir;
  const std::string path = dir.File("q.db");
  auto writer = RawOpen(path);
  // Takes the write lock at once instead of at the first write, so the file is held before the
  // other thread starts.
  ASSERT_OK(writer.Exec("BEGIN IMMEDIATE"));
  // Stays 0 until the opening thread has started, so its state is not looked up under a number
  // that is not yet known.
  std::atomic<pid_t> opener{0};
  // launch::async forces a thread of its own; with the default policy the call might not start
  // before get, and nothing would be waiting for the lock.
  auto opening = std::async(std::launch::async, [&] {
    // The kernel's thread number, since the state of this one thread is wanted and not that of the
    // whole process.
    opener = ::gettid();
    return Store::Open(path);
  });
  auto back = [&] {
    return opening.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  };
  // Asleep while the writer holds the file: it waits for it, unless it came
  // back without.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return back() || (opener != 0 && testutil::ProcState(opener) == 'S'); },
      "Open to wait or come back"));
  // EXPECT and not ASSERT, so the COMMIT below runs even on failure: the future's destructor waits
  // for the opener, which may in turn be waiting for this lock.
  EXPECT_FALSE(back()) << "Open came back while the writer held the file";
  ASSERT_OK(writer.Exec("COMMIT"));
  ASSERT_OK(opening.get());
  EXPECT_EQ(Scalar(writer, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(Scalar(writer, "SELECT COUNT(*) FROM schema_migrations"), allVersions());
}

// Whole opens, migrations and all: the file is migrated once and every
// process gets a store.
TEST(Open, ProcessesOpeningAFreshFileTogetherAllSucceed) {
  for (int round = 0; round < 3; ++round) {
    TempDir dir;
    const std::string path = dir.File("q.db");
    auto reports = runTogether(4, [&](int) {
      auto s = Store::Open(path);
      // Follows runTogether's convention: empty text for success, otherwise the error.
      return s ? std::string() : s.error().message;
    });
    EXPECT_THAT(reports, Each(IsEmpty())) << "round " << round;
    auto db = RawOpen(path);
    // Had two processes applied the same file, its CREATE TABLE or ADD COLUMN would have failed in
    // one of them; the count shows that none was left out either.
    EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM schema_migrations"), allVersions());
  }
}

// A rebuild and its version are one commit: a failure after the file's
// COMMIT leaves both, never the rebuild without its record.
TEST(ExecMigration, RebuildRecordsItsVersionInsideItsTransaction) {
  TempDir dir;
  auto db = RawOpen(dir.File("q.db"));
  ASSERT_OK(db.Exec("CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY)"));
  // The failing statement stands after the COMMIT, where nothing can be rolled back any more.
  auto st = internal::execMigration(db, 3,
                                    "PRAGMA foreign_keys=OFF;\nBEGIN IMMEDIATE;\n"
                                    "CREATE TABLE rebuilt (x INTEGER);\nCOMMIT;\n"
                                    "SELECT no_such_function();\nPRAGMA foreign_keys=ON;");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "migration 3: no such function: no_such_function");
  EXPECT_EQ(Scalar(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'rebuilt'"), "1");
  // The version is there although the call failed, so it was written before the file's COMMIT. A
  // retry will skip the rebuild instead of running it against its own result.
  EXPECT_EQ(Scalar(db, "SELECT version FROM schema_migrations"), "3");
  // The file's last line was never reached, so foreign keys are on without its help.
  EXPECT_EQ(Scalar(db, "PRAGMA foreign_keys"), "1");
}

// --- binding ---

TEST(Statement, BoundValuesKeepTheirType) {
  struct Case {
    const char* name;
    std::function<void(internal::Statement&)> bind;
    std::string want;  // typeof(?) || ':' || quote(?)
  };
  // An empty view may have a null data pointer, which sqlite3_bind_text takes for NULL; a NOT NULL
  // column would refuse that. The literal "it's" must arrive as text although C++ converts a
  // pointer to bool more readily than to a string_view. SQLite has no boolean type, so true is
  // stored as the integer 1.
  const Case cases[] = {
      {"empty view without storage is empty text",
       [](internal::Statement& s) { s.Bind(1, std::string_view()); }, "text:''"},
      {"empty string", [](internal::Statement& s) { s.Bind(1, std::string()); }, "text:''"},
      {"text with a quote", [](internal::Statement& s) { s.Bind(1, "it's"); }, "text:'it''s'"},
      {"integer", [](internal::Statement& s) { s.Bind(1, int64_t{-7}); }, "integer:-7"},
      {"boolean", [](internal::Statement& s) { s.Bind(1, true); }, "integer:1"},
      {"double", [](internal::Statement& s) { s.Bind(1, 2.5); }, "real:2.5"},
      {"null", [](internal::Statement& s) { s.BindNull(1); }, "null:NULL"},
  };
  TempDir dir;
  auto db = RawOpen(dir.File("q.db"));
  for (const auto& c : cases) {
    // ?1 stands for the same parameter in both places, so a single bind fills both. typeof tells
    // apart values that would print alike, and quote shows the value as an SQL literal with its
    // quotes doubled.
    auto st = internal::Statement::Prepare(db, "SELECT typeof(?1) || ':' || quote(?1)");
    ASSERT_OK(st) << c.name;
    c.bind(*st);
    auto row = st->Step();
    ASSERT_TRUE(row.has_value() && *row) << c.name;
    EXPECT_EQ(st->Text(0), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quorlane::store
