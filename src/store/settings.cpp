// The key-value settings table.

#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace quorlane::store {

using internal::ExecBound;
using internal::ForEachRow;
using internal::Statement;
using internal::Transaction;

namespace {

// Reads and writes string settings through cached prepared statements, with the store's mutex held
// around each database access. Both setters share this upsert, so writing an existing key replaces
// its value instead of failing on the conflict.
constexpr std::string_view kUpsertSetting =
    "INSERT INTO settings (key, value) VALUES (?, ?) "
    "ON CONFLICT (key) DO UPDATE SET value = excluded.value";

}  // namespace

std::optional<std::string> Store::GetSetting(const std::string& key) {
  std::lock_guard lock(mu_);
  // A read failure counts as not found; the caller keeps its default.
  auto st = Statement::Prepare(*db_, "SELECT value FROM settings WHERE key = ?");
  if (!st) return std::nullopt;
  st->Bind(1, key);
  auto row = st->Step();
  // The first test catches a failed bind or step, the second a missing row.
  if (!row || !*row) return std::nullopt;
  return st->Text(0);
}

base::Status Store::SetSetting(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  return ExecBound(*db_, kUpsertSetting, key, value);
}

base::Status Store::SetSettings(const std::map<std::string, std::string>& values) {
  if (values.empty()) return {};
  std::lock_guard lock(mu_);
  // Declared after the lock, so on an early return the rollback in its destructor still runs under
  // the mutex.
  auto tx = TRY(Transaction::Begin(*db_));
  for (const auto& [key, value] : values) {
    // A failure here returns before Commit, so none of the map's earlier pairs are kept.
    TRY(ExecBound(*db_, kUpsertSetting, key, value));
  }
  return tx.Commit();
}

base::Result<std::map<std::string, std::string>> Store::AllSettings() {
  std::lock_guard lock(mu_);
  auto st = TRY(Statement::Prepare(*db_, "SELECT key, value FROM settings"));
  std::map<std::string, std::string> out;
  TRY(ForEachRow(st, [&](const Statement& row) { out[row.Text(0)] = row.Text(1); }));
  return out;
}

}  // namespace quorlane::store
