#pragma once

// For the store's own tests: a raw second connection to look at or plant rows
// behind the store's back, and a fixture with a fresh store on a clock that
// stands still.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "domain/domain.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "support/testutil.hpp"

namespace quorlane::storetest {

// A second connection to the same file.
inline store::internal::Database RawOpen(const std::string& path) {
  auto db = store::internal::Database::Open(path);
  if (!db) throw std::runtime_error("raw open: " + db.error().message);
  if (auto st = db->Exec("PRAGMA busy_timeout=5000"); !st)
    throw std::runtime_error(st.error().message);
  return std::move(*db);
}

// Runs one statement with parameters; fails the test on error.
template <class... Args>
void Exec(store::internal::Database& db, const std::string& sql, const Args&... args) {
  ASSERT_OK(store::internal::ExecBound(db, sql, args...)) << sql;
}

// The first column of every row, as text ("NULL" for a null).
template <class... Args>
std::vector<std::string> Column(store::internal::Database& db, const std::string& sql,
                                const Args&... args) {
  auto rows = store::internal::QueryAll<std::string>(
      db, sql,
      [](const store::internal::Statement& s) {
        return s.IsNull(0) ? std::string("NULL") : s.Text(0);
      },
      args...);
  if (!rows) throw std::runtime_error(sql + ": " + rows.error().message);
  return *rows;
}

// The first column of the first row, as text ("" when there is no row).
template <class... Args>
std::string Scalar(store::internal::Database& db, const std::string& sql, const Args&... args) {
  auto rows = Column(db, sql, args...);
  return rows.empty() ? std::string() : rows.front();
}

// The moment the fixture's clock shows until a test moves it, and that
// moment in stored form.
inline const base::Clock::time_point kFixtureNow =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{12};
inline constexpr std::string_view kFixtureStamp = "2026-03-04T12:00:00Z";
inline constexpr std::string_view kFixtureDay = "2026-03-04";

// A fixture with a freshly opened store in a temporary folder, on clock_.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Migrating costs a commit per file; start from a copy of one migrated
    // file instead (it opens without running any migration).
    std::filesystem::copy_file(templateFile(), dir_.File("quorlane.db"));
    ASSERT_OK_AND_ASSIGN(store_,
                         store::Store::Open(dir_.File("quorlane.db"), clock_, storeOptions_));
    raw_ = RawOpen(dir_.File("quorlane.db"));
  }

  int64_t MustCreateTask(const std::string& title, const std::string& status = "queued") {
    auto t = store_->CreateTask(title, "prompt of " + title, "/repo", "medium", "", status);
    EXPECT_OK(t);
    return t ? t->ID : 0;
  }

  // The task list as the store gives it now, encoded in one go: what every
  // kept encoding of it must equal.
  std::string WholeTaskList() {
    auto tasks = store_->ListTasks();
    EXPECT_OK(tasks);
    std::string out;
    base::json::Writer w(out);
    w.BeginArray();
    if (tasks)
      for (const domain::Task& t : *tasks) domain::WriteJson(w, t);
    w.EndArray();
    return out;
  }

  int64_t MustCreateRun(int64_t taskID) {
    auto r = store_->CreateRun(taskID, "/wt", "quorlane/x", "/repo", "", 1);
    EXPECT_OK(r);
    return r ? r->ID : 0;
  }

  static std::string templateFile() {
    static testutil::TempDir dir("quorlane-store");
    static const std::string path = [] {
      std::string p = dir.File("template.db");
      auto s = store::Store::Open(p);
      if (!s) throw std::runtime_error(s.error().message);
      if (auto st = (*s)->Close(); !st) throw std::runtime_error(st.error().message);
      return p;
    }();
    return path;
  }

  testutil::TempDir dir_{"quorlane-store"};
  testutil::FakeClock clock_{kFixtureNow};
  // What SetUp opens the store with; a fixture sets it before.
  store::StoreOptions storeOptions_;
  std::unique_ptr<store::Store> store_;
  store::internal::Database raw_;
};

}  // namespace quorlane::storetest
