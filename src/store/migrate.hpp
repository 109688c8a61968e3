#pragma once

// The steps of opening the store's file: internal to the store, declared here
// so tests can run one step alone or bring a file up to an intermediate
// version.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "store/migrations.hpp"
#include "store/sqlite.hpp"

namespace quorlane::store::internal {

// The switch to WAL; its failure reads "exec PRAGMA journal_mode=WAL: ...".
inline constexpr std::string_view kJournalModeWAL = "PRAGMA journal_mode=WAL";

// Opens (creating when missing) the file and sets the connection's pragmas,
// WAL first; the errors are those of Store::Open before it migrates.
base::Result<Database> OpenConnection(const std::string& path);

// Cuts a migration file into statements: "--" comments and empty statements
// dropped, semicolons inside single-quoted strings kept.
std::vector<std::string> splitStatements(std::string_view text);

// Applies one migration file and records its version.
base::Status execMigration(Database& db, int version, std::string_view text);

// Applies, in file-name order, every file whose version (1-based position)
// is not yet recorded in schema_migrations. A file that records a version
// beyond the last of files is refused whole, untouched: "database schema
// version <recorded> is newer than this build's <known>".
base::Status migrate(Database& db, std::span<const MigrationFile> files);

}  // namespace quorlane::store::internal
