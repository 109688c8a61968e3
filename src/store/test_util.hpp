#pragma once

// Helpers for the store's unit tests: a temporary folder per test and a raw
// second connection to look at or plant rows behind the store's back.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace quorlane::store::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorlane-store-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// A second connection to the same file.
inline internal::Database RawOpen(const std::string& path) {
  auto db = internal::Database::Open(path);
  if (!db) throw std::runtime_error("raw open: " + db.error().message);
  if (auto st = db->Exec("PRAGMA busy_timeout=5000"); !st)
    throw std::runtime_error(st.error().message);
  return std::move(*db);
}

// Runs one statement with parameters; fails the test on error.
template <class... Args>
void Exec(internal::Database& db, const std::string& sql, const Args&... args) {
  auto st = internal::ExecBound(db, sql, args...);
  ASSERT_TRUE(st.has_value()) << sql << ": " << st.error().message;
}

// The first column of every row, as text.
template <class... Args>
std::vector<std::string> Column(internal::Database& db, const std::string& sql,
                                const Args&... args) {
  auto st = internal::Statement::Prepare(db, sql);
  if (!st) throw std::runtime_error(sql + ": " + st.error().message);
  st->BindAll(args...);
  auto rows = internal::Collect<std::string>(*st, [](const internal::Statement& s) {
    return s.IsNull(0) ? std::string("NULL") : s.Text(0);
  });
  if (!rows) throw std::runtime_error(sql + ": " + rows.error().message);
  return *rows;
}

// The first column of the first row, as text ("" when there is no row).
template <class... Args>
std::string Scalar(internal::Database& db, const std::string& sql, const Args&... args) {
  auto rows = Column(db, sql, args...);
  return rows.empty() ? std::string() : rows.front();
}

// A fixture with a freshly opened store in a temporary folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Migrating costs a commit per file; start from a copy of one migrated
    // file instead (it opens without running any migration).
    std::filesystem::copy_file(templateFile(), dir_.File("quorlane.db"));
    auto s = Store::Open(dir_.File("quorlane.db"));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    store_ = std::move(*s);
    raw_ = RawOpen(dir_.File("quorlane.db"));
  }

  int64_t MustCreateTask(const std::string& title, const std::string& status = "queued") {
    auto t = store_->CreateTask(title, "prompt of " + title, "/repo", "medium", "", status);
    EXPECT_TRUE(t.has_value()) << t.error().message;
    return t ? t->ID : 0;
  }

  int64_t MustCreateRun(int64_t taskID) {
    auto r = store_->CreateRun(taskID, "/wt", "quorlane/x", "/repo", "", 1);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r ? r->ID : 0;
  }

  static std::string templateFile() {
    static TempDir dir;
    static const std::string path = [] {
      std::string p = dir.File("template.db");
      auto s = Store::Open(p);
      if (!s) throw std::runtime_error(s.error().message);
      if (auto st = (*s)->Close(); !st) throw std::runtime_error(st.error().message);
      return p;
    }();
    return path;
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  internal::Database raw_;
};

}  // namespace quorlane::store::testing
