#pragma once

// A database like a long-used queue's, for the benchmarks that read one.

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/time.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace quorlane::bench {

// n tasks like a long-used queue's: each with one finished run and one pull
// request, prompts of 400 bytes, statuses mixed. The store migrates the file;
// the rows go in as one transaction on a side connection (through the store
// every row would be a commit of its own).
inline base::Status PlantTasks(const std::string& dbPath, int n) {
  {
    auto st = TRY(store::Store::Open(dbPath));
    TRY(st->Close());
  }
  using store::internal::Statement;
  static constexpr std::string_view kStatuses[] = {"queued", "done", "pr_created", "failed",
                                                   "backlog"};
  auto db = TRY(store::internal::Database::Open(dbPath));
  auto tx = TRY(store::internal::Transaction::Begin(db));
  {
    auto task = TRY(
        Statement::Prepare(db,
                           "INSERT INTO tasks (id, title, prompt, repo_path, sort_order, status) "
                           "VALUES (?, ?, ?, '/repo', ?, ?)"));
    auto run = TRY(Statement::Prepare(
        db,
        "INSERT INTO runs (task_id, session_id, branch, status, cost_usd, num_turns, pr_url, "
        "started_at, ended_at, model, lines_added, lines_removed) "
        "VALUES (?, ?, ?, 'succeeded', 0.75, 12, ?, '2025-03-01T10:00:00Z', "
        "'2025-03-01T10:20:00Z', 'claude-opus-5', 40, 7)"));
    auto pr = TRY(
        Statement::Prepare(db,
                           "INSERT INTO task_prs (task_id, run_id, repo, branch, pr_url, pr_state) "
                           "VALUES (?, ?, 'owner/repo', ?, ?, 'OPEN')"));
    for (int i = 1; i <= n; ++i) {
      const std::string branch = fmt::format("quorlane/{}-some-task-title", i);
      const std::string url = fmt::format("https://github.com/owner/repo/pull/{}", i);
      task.Reset();
      task.BindAll(int64_t{i}, fmt::format("Task number {}", i), std::string(400, 'p'),
                   double(i) * 10, kStatuses[i % 5]);
      TRY(task.Run());
      run.Reset();
      run.BindAll(int64_t{i}, fmt::format("session-{}", i), branch, url);
      TRY(run.Run());
      pr.Reset();
      pr.BindAll(int64_t{i}, db.LastInsertRowID(), branch, url);
      TRY(pr.Run());
    }
  }
  return tx.Commit();
}

// Two weeks of usage readings at one every 5 s (241,920) and 10,000 runs over
// 70 days across 500 tasks and four models, dated back from now, in one
// transaction on a side connection.
inline base::Status PlantAnalytics(const std::string& path) {
  {
    auto st = TRY(store::Store::Open(path));
    TRY(st->Close());
  }
  auto db = TRY(store::internal::Database::Open(path));
  using namespace std::chrono;
  const auto now = floor<seconds>(base::Clock::now());
  const std::string readingsFrom = base::FormatStamp(now - days{14});
  const std::string runsFrom = base::FormatStamp(now - days{70});

  auto tx = TRY(store::internal::Transaction::Begin(db));
  // 14 days at one reading per 5 s. Each five-hour window (3,600 readings)
  // climbs from 0 at varying speeds and tops out at 100.
  TRY(store::internal::ExecBound(
      db,
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 241919) "
      "INSERT INTO usage_snapshots (captured_at, five_hour_util, five_hour_resets_at, "
      "seven_day_util, seven_day_resets_at, raw_json) "
      "SELECT strftime('%Y-%m-%dT%H:%M:%SZ', ?1, '+' || (i * 5) || ' seconds'), "
      "min(100.0, (i % 3600) * (1 + (i / 3600) % 7) / 40.0), "
      "strftime('%Y-%m-%dT%H:%M:%SZ', ?1, '+' || ((i / 3600 + 1) * 18000) || ' seconds'), "
      "40, '', '{}' FROM n",
      readingsFrom));
  TRY(
      db.Exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
              "INSERT INTO tasks (title, prompt) SELECT 'task ' || i, 'p' FROM n"));
  // 10,000 runs over 70 days, across 500 tasks and four models.
  TRY(store::internal::ExecBound(
      db,
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9999) "
      "INSERT INTO runs (task_id, status, started_at, ended_at, cost_usd, model, "
      "lines_added, lines_removed) "
      "SELECT 1 + (i * 7) % 500, 'succeeded', "
      "strftime('%Y-%m-%dT%H:%M:%SZ', ?1, '+' || (i * 600) || ' seconds'), "
      "strftime('%Y-%m-%dT%H:%M:%SZ', ?1, '+' || (i * 600 + 30 + (i % 3000)) || ' seconds'), "
      "(i % 37) * 0.13, "
      "CASE i % 4 WHEN 0 THEN 'claude-opus-5' WHEN 1 THEN 'claude-sonnet-5' "
      "WHEN 2 THEN 'claude-haiku-4-5-20251001' ELSE '' END, "
      "i % 200, i % 50 FROM n",
      runsFrom));
  return tx.Commit();
}

}  // namespace quorlane::bench
