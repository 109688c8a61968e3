// The kept task list against a full read and encode of the store, after
// random runs of writes: through the store, by another connection, and more
// at once than the store's journal holds.

#include "server/task_list.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/store_fixture.hpp"

namespace quorlane::server::internal {
namespace {

// The store's journal in these tests.
constexpr size_t kJournal = 8;

class KeptTaskListTest : public storetest::StoreTest {
 protected:
  // A burst past the journal then takes a few writes, not hundreds.
  KeptTaskListTest() { storeOptions_.queueJournal = kJournal; }
  std::vector<int64_t> column(const std::string& sql) {
    std::vector<int64_t> out;
    for (const auto& v : storetest::Column(raw_, sql)) out.push_back(std::stoll(v));
    return out;
  }
};

// One random write of many kinds; rnd picks the kind and what it touches.
struct Writer {
  store::Store& st;
  store::internal::Database& raw;
  std::mt19937& rnd;
  int n = 0;  // makes every text new

  int64_t pick(const std::vector<int64_t>& ids) {
    return ids[std::uniform_int_distribution<size_t>(0, ids.size() - 1)(rnd)];
  }
  std::string text(std::string_view what) { return fmt::format("{} {} \"é\"\n", what, ++n); }

  void Once(const std::vector<int64_t>& tasks, const std::vector<int64_t>& runs,
            const std::vector<int64_t>& prs) {
    static const char* kStatuses[] = {"queued", "backlog", "done", "failed", "paused"};
    static const char* kRunStatuses[] = {"running", "succeeded", "errored", "rate_limited"};
    const int kind = std::uniform_int_distribution<int>(0, 15)(rnd);
    if (tasks.empty() || kind == 0) {
      ASSERT_OK(st.CreateTask(text("title"), text("prompt"), "/repo", "medium", "", "queued"));
      return;
    }
    const int64_t task = pick(tasks);
    switch (kind) {
      case 1:
        ASSERT_OK(st.UpdateTask(task, text("edited"), text("prompt"), "/repo", "medium", "m"));
        break;
      case 2:
        ASSERT_OK(st.SetTaskStatus(task, kStatuses[rnd() % 5]));
        break;
      case 3:
        ASSERT_OK(st.SetTaskSummary(task, rnd() % 3 ? text("summary") : ""));
        break;
      case 4:
        ASSERT_OK(st.DeleteTask(task));
        break;
      case 5: {
        std::vector<int64_t> some{task, pick(tasks), pick(tasks)};
        std::ranges::sort(some);
        some.erase(std::unique(some.begin(), some.end()), some.end());
        std::ranges::shuffle(some, rnd);
        ASSERT_OK(st.ReorderTasks(some));
        break;
      }
      case 6:
        ASSERT_OK(st.CreateRun(task, "/wt", "quorlane/b", "/repo", "", 1));
        break;
      case 7:
        if (runs.empty()) break;
        ASSERT_OK(st.FinishRun(pick(runs), kRunStatuses[rnd() % 4], 0.5, 3,
                               rnd() % 2 ? "https://example.test/pull/" + std::to_string(n++) : "",
                               "", ""));
        break;
      case 8:
        if (runs.empty()) break;
        ASSERT_OK(st.SetRunSessionID(pick(runs), rnd() % 2 ? text("session") : ""));
        break;
      case 9:
        ASSERT_OK(st.UpsertTaskPR(task, 0, "owner/repo", fmt::format("b{}", rnd() % 3),
                                  fmt::format("https://example.test/pull/{}", rnd() % 5), "/wt"));
        break;
      case 10:
        if (prs.empty()) break;
        ASSERT_OK(st.SetTaskPRState(pick(prs), rnd() % 2 ? "OPEN" : "MERGED", rnd() % 2,
                                    storetest::kFixtureNow));
        break;
      // Another connection's writes.
      case 11:
        storetest::Exec(raw, "UPDATE tasks SET title = ?, sort_order = ? WHERE id = ?",
                        text("by hand"), static_cast<double>(rnd() % 50), task);
        break;
      case 12:
        storetest::Exec(
            raw,
            "INSERT INTO runs (task_id, status, session_id, pr_url) VALUES (?, 'running', ?, ?)",
            task, text("s"), text("u"));
        break;
      case 13:
        if (runs.empty()) break;
        storetest::Exec(raw, "DELETE FROM runs WHERE id = ?", pick(runs));
        break;
      case 14:
        // A run moved to another task.
        if (runs.empty()) break;
        storetest::Exec(raw, "UPDATE runs SET task_id = ? WHERE id = ?", task, pick(runs));
        break;
      case 15:
        // More writes at once than the journal holds.
        for (size_t i = 0; i <= kJournal; ++i)
          ASSERT_OK(st.SetTaskSummary(pick(tasks), text("burst")));
        break;
    }
  }
};

TEST_F(KeptTaskListTest, KeptTextIsTheWholeEncodeAfterRandomWrites) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    ASSERT_OK(raw_.Exec("DELETE FROM task_prs; DELETE FROM runs; DELETE FROM tasks"));
    std::mt19937 rnd(seed);
    // Pieces of a few entries, so that writes land on their edges.
    KeptTaskList list(*store_, seed % 2 ? 600 : KeptTaskList::kPieceBytes);
    Writer writer{*store_, raw_, rnd};
    for (int i = 0; i < 12; ++i) writer.Once({}, {}, {});
    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE(fmt::format("step {}", step));
      writer.Once(column("SELECT id FROM tasks"), column("SELECT id FROM runs"),
                  column("SELECT id FROM task_prs"));
      if (HasFatalFailure()) return;
      // Now and then several writes come before the next read.
      if (rnd() % 3 == 0) continue;
      ASSERT_OK_AND_ASSIGN(auto text, list.Text());
      ASSERT_EQ(text->Join(), WholeTaskList());
    }
  }
}

}  // namespace
}  // namespace quorlane::server::internal
