#pragma once

// A database like a long-used queue's, for the benchmarks that read one.

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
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

}  // namespace quorlane::bench
