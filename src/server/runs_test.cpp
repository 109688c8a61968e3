// The run endpoints over real loopback HTTP: the query and id rules, the
// log's tail and events, the resume line and a cancellation with the events
// it sends.

#include <gtest/gtest.h>
#include <httplib.h>

#include <string>

#include "server/server_fixture.hpp"

namespace quorlane::server {
namespace {

// Puts runs and log files straight into the store and data directory that the server under test
// reads, so a test can set up any state without launching an agent.
class RunsTest : public ServerTest {
 protected:
  // Returns the new run's id, or 0 after a recorded failure. The status picks the path: "starting"
  // leaves the run as CreateRun made it, "running" only sets the status, and any other value, such
  // as "errored", goes through FinishRun.
  int64_t NewRun(int64_t task, const std::string& status = "running",
                 const std::string& session = "") {
    auto r = store_->CreateRun(task, "", "", "/repo", "", 1);
    EXPECT_OK(r);
    if (!r) return 0;
    // Set before the status, so that a finished run already has its session when FinishRun is
    // called.
    if (!session.empty()) {
      EXPECT_OK(store_->SetRunSessionID(r->ID, session));
    }
    if (status == "running") {
      EXPECT_OK(store_->SetRunStatus(r->ID, status));
    } else if (status != "starting") {
      EXPECT_OK(store_->FinishRun(r->ID, status, 0.5, 3, "", "", "done"));
    }
    return r->ID;
  }

  void WriteLog(int64_t run, const std::string& text) {
    // The fixture creates only "data"; the logs folder must exist before the file can be written.
    // Run 7 gets data/logs/run-7.jsonl, under the server's configured DataDir.
    std::filesystem::create_directories(root_ / "data" / "logs");
    testutil::WriteFile(
        (root_ / "data" / "logs" / ("run-" + std::to_string(run) + ".jsonl")).string(), text);
  }
};

TEST_F(RunsTest, ListTakesTaskIDStrictlyAndLimitLaxly) {
  int64_t a = Create("a");
  int64_t b = Create("b");
  NewRun(a, "succeeded");
  NewRun(b, "succeeded");
  NewRun(a, "errored");
  struct Case {
    std::string query;
    int status;
    size_t count;
    std::string error;
  };
  // Of the three runs two belong to a, so its id gives 2. A task_id of 0 filters nothing and gives
  // 3. Limits of "abc" and -4 are ignored rather than refused, but a task_id that is no whole
  // number is a 400.
  const Case cases[] = {
      {"", 200, 3, ""},
      {"?task_id=" + std::to_string(a), 200, 2, ""},
      {"?task_id=0", 200, 3, ""},
      {"?limit=1", 200, 1, ""},
      {"?limit=abc", 200, 3, ""},
      {"?limit=-4", 200, 3, ""},
      {"?task_id=abc", 400, 0, "invalid task_id"},
      {"?task_id=1.5", 400, 0, "invalid task_id"},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", "/api/runs" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status == 200) {
      auto j = r.Json();
      // Stops the test here, since the size of anything but an array would say nothing about the
      // number of runs.
      ASSERT_TRUE(j.is_array()) << r.body;
      EXPECT_EQ(j.size(), c.count) << c.query;
    } else {
      EXPECT_EQ(r.Error(), c.error) << c.query;
    }
  }
  // Newest first.
  auto all = Call("GET", "/api/runs").Json();
  EXPECT_GT(all[0]["id"].get<int64_t>(), all[1]["id"].get<int64_t>());
}

TEST_F(RunsTest, LogAndEventsOfARun) {
  int64_t task = Create("t");
  int64_t run = NewRun(task, "succeeded");

  EXPECT_EQ(Call("GET", "/api/runs/x/log").Error(), "invalid run id");
  EXPECT_EQ(Call("GET", "/api/runs/x/events").Error(), "invalid run id");
  // Must come before WriteLog: the run exists but has no file yet, which is a 404 for the log and
  // an empty list for the events.
  auto missing = Call("GET", "/api/runs/" + std::to_string(run) + "/log");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Error(), "log not found");
  auto none = Call("GET", "/api/runs/" + std::to_string(run) + "/events");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");

  // Three lines, the last not JSON. The newline that ends the text must not count as a fourth,
  // empty event.
  const std::string log =
      R"({"type":"system","subtype":"init","session_id":"s-1","model":"m"})"
      "\n"
      R"({"type":"result","result":"all done","total_cost_usd":0.25,"num_turns":4})"
      "\nnot json at all\n";
  WriteLog(run, log);
  auto tail = Call("GET", "/api/runs/" + std::to_string(run) + "/log");
  EXPECT_EQ(tail.status, 200);
  EXPECT_EQ(tail.Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(tail.Header("X-Content-Type-Options"), "nosniff");
  // The tail is the file byte for byte, the line that is not JSON included.
  EXPECT_EQ(tail.body, log);

  auto events = Call("GET", "/api/runs/" + std::to_string(run) + "/events").Json();
  ASSERT_TRUE(events.is_array());
  // Checked before the indexing below, which needs all three elements.
  ASSERT_EQ(events.size(), 3u) << events;
  EXPECT_EQ(events[0]["type"], "init");
  EXPECT_EQ(events[0]["session_id"], "s-1");
  EXPECT_EQ(events[1]["type"], "result");
  EXPECT_EQ(events[1]["text"], "all done");
  EXPECT_EQ(events[2]["type"], "unknown");
  // A line that does not parse is kept as an event with its raw text, not dropped.
  EXPECT_EQ(events[2]["raw"], "not json at all");
}

TEST_F(RunsTest, ResumeLineOfARun) {
  int64_t task = Create("t");
  int64_t run = NewRun(task, "errored", "sess-9");
  auto r = Call("GET", "/api/runs/" + std::to_string(run) + "/resume");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["run_id"], run);
  EXPECT_EQ(j["session_id"], "sess-9");
  // Looks only for the resume flag with the session id in single quotes; the rest of the command
  // is left open.
  EXPECT_NE(j["command"].get<std::string>().find("--resume 'sess-9'"), std::string::npos) << j;

  auto missing = Call("GET", "/api/runs/999/resume");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.Error(), "run not found");
}

TEST_F(RunsTest, CancelOfARunNoWorkerHolds) {
  // The task is marked running in the store alone. The scheduler never launched it, so the
  // cancellation has no worker to stop and must settle the run and the task itself.
  int64_t task = Create("t", "running");
  int64_t run = NewRun(task, "running");
  int64_t done = NewRun(task, "succeeded");

  // The refusals come before the stream is opened, so the events read below can only stem from the
  // one cancellation that succeeds.
  auto refused = Call("POST", "/api/runs/" + std::to_string(done) + "/cancel");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.Error(), "run is not active");
  EXPECT_EQ(Call("POST", "/api/runs/999/cancel").Error(), "run not found");
  EXPECT_EQ(Call("POST", "/api/runs/x/cancel").Error(), "invalid run id");

  EventStream s(port_);
  // Open returns once the answer's head is in, and by then the server has subscribed the stream; a
  // cancellation sent earlier could lose its events.
  ASSERT_TRUE(s.Open());
  auto r = Call("POST", "/api/runs/" + std::to_string(run) + "/cancel");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"status\":\"cancelled\"}\n");
  std::vector<std::string> order;
  for (int i = 0; i < 3; ++i) {
    auto e = s.Next();
    ASSERT_TRUE(e);
    order.push_back(e->type);
  }
  // The order is part of the check: the run first, then its task, then the status record.
  EXPECT_EQ(order, (std::vector<std::string>{"run", "task", "status"}));

  auto stored = store_->GetRun(run);
  ASSERT_OK(stored);
  // The answer says "cancelled", but the run is stored as "abandoned" with the cause in its error
  // text, and its task ends up paused.
  EXPECT_EQ(stored->Status, "abandoned");
  EXPECT_EQ(stored->Error, "cancelled by user");
  EXPECT_EQ(TaskStatus(task), "paused");
}

}  // namespace
}  // namespace quorlane::server
