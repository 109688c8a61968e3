// The key-value settings table.

#include "store/store.hpp"

namespace quorlane::store {

using internal::ExecBound;
using internal::Statement;

std::optional<std::string> Store::GetSetting(const std::string& key) {
  std::lock_guard lock(mu_);
  // A read failure counts as not found; the caller keeps its default.
  auto st = Statement::Prepare(db_, "SELECT value FROM settings WHERE key = ?");
  if (!st) return std::nullopt;
  st->Bind(1, key);
  auto row = st->Step();
  if (!row || !*row) return std::nullopt;
  return st->Text(0);
}

base::Status Store::SetSetting(const std::string& key, const std::string& value) {
  std::lock_guard lock(mu_);
  return ExecBound(db_,
                   "INSERT INTO settings (key, value) VALUES (?, ?) "
                   "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                   key, value);
}

base::Result<std::map<std::string, std::string>> Store::AllSettings() {
  std::lock_guard lock(mu_);
  auto st = Statement::Prepare(db_, "SELECT key, value FROM settings");
  if (!st) return base::Fail(st.error());
  std::map<std::string, std::string> out;
  for (;;) {
    auto row = st->Step();
    if (!row) return base::Fail(row.error());
    if (!*row) return out;
    out[st->Text(0)] = st->Text(1);
  }
}

}  // namespace quorlane::store
