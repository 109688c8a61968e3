// The server on a loopback port over a real store and a scheduler whose loop
// never runs: every request goes over real HTTP, and raw sockets wherever a
// client library would hide what matters (pipelining, missing headers,
// methods it does not send, a client that never reads).

#include "server/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "caffeinate/caffeinate.hpp"
#include "notify/notify.hpp"
#include "scheduler/scheduler.hpp"
#include "server/internal.hpp"
#include "server/server_fixture.hpp"
#include "support/daemon.hpp"
#include "support/loopback_conn.hpp"
#include "support/store_fixture.hpp"
#include "support/testutil.hpp"
#include "usage/usage.hpp"

namespace quorlane::server {
namespace {

// Runs the same server with the keep-awake manager present. Under this fixture each round of run
// events ends with an extra caffeinate event, so tests that count events expect four a round where
// ServerTest expects three.
class CaffeinateServerTest : public ServerTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp is called, because the server is already up on its port when that
    // returns. A value set afterwards would come too late to shape it. The other fixtures in this
    // file keep the same order.
    withCaffeinate_ = true;
    ServerTest::SetUp();
  }
};

class HeartbeatServerTest : public ServerTest {
 protected:
  void SetUp() override {
    heartbeat_ = 100ms;
    ServerTest::SetUp();
  }
};

// ---------------------------------------------------------------------------
// Tasks.

TEST_F(ServerTest, CreateTaskAnswersAndRefusals) {
  // A row fills either error or stored, never both: the loop compares the error only for a refusal
  // and the stored status only for a 201.
  struct Case {
    std::string body;
    int status;
    std::string error;   // for a refusal
    std::string stored;  // the status of the new task
  };
  // The accepted rows must stay in the order in which the queue should list them, since their
  // titles are compared as a sequence at the end. The third row shows that reading stops after the
  // first JSON value, and the second that unknown keys are ignored. The fourth breaks two rules at
  // once and is answered about the title, so the title is checked before the status. A field of
  // the wrong type makes the whole body invalid.
  const Case cases[] = {
      {R"({"title":"big","size":"large"})", 201, "", "queued"},
      {R"({"title":"later","status":"backlog","extra":{"any":[1]}})", 201, "", "backlog"},
      {R"({"title":"first only"} trailing junk)", 201, "", "queued"},
      {R"({"title":"","status":"paused"})", 400, "title is required", ""},
      {R"({"title":"x","status":"paused"})", 400, "status must be 'queued' or 'backlog'", ""},
      {"", 400, "invalid JSON", ""},
      {"not json", 400, "invalid JSON", ""},
      {"[1,2]", 400, "invalid JSON", ""},
      {R"({"title":5})", 400, "invalid JSON", ""},
      {R"({"title":"x","size":3})", 400, "invalid JSON", ""},
  };
  std::vector<std::string> made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Call("POST", "/api/tasks", c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    if (c.status != 201) {
      EXPECT_EQ(r.Error(), c.error);
      continue;
    }
    auto t = r.Json();
    EXPECT_EQ(t["status"], c.stored);
    // The first row sends the size large and still gets medium, in the answer and in the store
    // alike: the size in a create request has to be text but is not kept.
    EXPECT_EQ(t["size"], "medium");
    // The answer's id is looked up in the store, so that the answer and the stored row are checked
    // separately. An answer that merely repeated the request would not pass.
    ASSERT_OK_AND_ASSIGN(auto stored, store_->GetTask(t["id"].get<int64_t>()));
    EXPECT_EQ(stored.Size, "medium");
    EXPECT_EQ(stored.Status, c.stored);
    made.push_back(t["title"].get<std::string>());
  }
  // Only the accepted ones exist, in queue order.
  auto list = TaskList();
  // Stops here if the answer is an error object: iterating over an object would visit its values,
  // and the title lookup below would then fail in a less clear way.
  ASSERT_TRUE(list.is_array()) << list;
  std::vector<std::string> titles;
  for (const auto& t : list) titles.push_back(t["title"].get<std::string>());
  EXPECT_EQ(titles, made);
}

TEST_F(ServerTest, EmptyListsAreListsNotNull) {
  // Task 999 does not exist, yet its comments answer 200 and an empty list, not a 404. The bodies
  // are compared byte for byte, so null in place of the list, or a missing final newline, fails.
  for (const char* path : {"/api/tasks", "/api/tasks/999/comments"}) {
    auto r = Call("GET", path);
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.body, "[]\n") << path;
  }
  auto stats = Call("GET", "/api/tasks/stats");
  EXPECT_EQ(stats.status, 200);
  // Stats are an object keyed by task id, so their empty form is {} and not [].
  EXPECT_EQ(stats.body, "{}\n");
}

TEST_F(ServerTest, StatsAreKeyedByTheTaskIDAsDecimalText) {
  std::vector<int64_t> ids;
  // Ten tasks take the ids to two digits when they count up from 1. Only then do number order and
  // text order of the keys differ.
  for (int i = 0; i < 10; ++i) ids.push_back(Create("t" + std::to_string(i)));
  // Runs for the 2nd and the 10th task only; tasks without runs are absent.
  for (int64_t id : {ids[1], ids[9]}) {
    ASSERT_OK_AND_ASSIGN(auto run, store_->CreateRun(id, "", "b", "/repo", "", 1));
    ASSERT_OK(store_->FinishRun(run.ID, "succeeded", 1.5, 3, "", "", ""));
  }
  auto r = Call("GET", "/api/tasks/stats");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  ASSERT_TRUE(j.is_object()) << r.body;
  // The expected keys are sorted as text, the order in which they are compared with the answer.
  // With the ids 2 and 10 that gives "10" before "2".
  std::vector<std::string> want = {std::to_string(ids[1]), std::to_string(ids[9])};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keysOf(j), want);
  for (const auto& key : want) {
    // The id appears twice, as the text key and as the number inside the record, and the two have
    // to agree.
    EXPECT_EQ(j[key]["task_id"].get<int64_t>(), std::stoll(key));
    EXPECT_EQ(j[key]["runs"], 1);
    EXPECT_DOUBLE_EQ(j[key]["cost_usd"].get<double>(), 1.5);
  }
}

TEST_F(ServerTest, UpdateKeepsClearsAndRefuses) {
  int64_t id = Create("old", "queued", "/repo/a");
  const std::string path = "/api/tasks/" + std::to_string(id);

  struct Step {
    std::string body;
    std::string title;
    std::string repo;
  };
  // All steps change one task, and each starts from what the step before left, so their order
  // matters: the second keeps /repo/a only because the first kept it. The two fields follow
  // different rules. An absent or null repo_path keeps the stored one and only an empty string
  // clears it, while the title is overwritten each time, with nothing if its key is absent.
  const Step steps[] = {
      {R"({"title":"t1","prompt":"p"})", "t1", "/repo/a"},                   // absent: kept
      {R"({"title":"t2","prompt":"p","repo_path":null})", "t2", "/repo/a"},  // null: kept
      {R"({"title":"t3","prompt":"p","repo_path":"/repo/b"})", "t3", "/repo/b"},
      {R"({"prompt":"p","repo_path":""})", "", ""},  // agent mode; no title key empties it
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body);
    auto r = Call("PUT", path, s.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json()["title"], s.title);
    EXPECT_EQ(r.Json()["repo_path"], s.repo);
    // The store is read after each step, so an answer that shows the new values without having
    // written them is caught.
    ASSERT_OK_AND_ASSIGN(auto t, store_->GetTask(id));
    EXPECT_EQ(t.Title, s.title);
    EXPECT_EQ(t.RepoPath, s.repo);
  }

  struct Refusal {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  // An id that parses but names no task is a 404, and that includes -5. Text that is no number is
  // a 400: letters, a number with letters after it, a leading space (the %20 in the path decodes
  // to one), and twenty nines, which exceed the largest 64-bit integer of nineteen digits. The
  // last two rows name the real task, so there only the body can be at fault.
  const Refusal refusals[] = {
      {"/api/tasks/99999", R"({"title":"x"})", 404, "task not found"},
      {"/api/tasks/-5", R"({"title":"x"})", 404, "task not found"},
      {"/api/tasks/abc", R"({"title":"x"})", 400, "invalid task id"},
      {"/api/tasks/%201", R"({"title":"x"})", 400, "invalid task id"},
      {"/api/tasks/1x", R"({"title":"x"})", 400, "invalid task id"},
      {"/api/tasks/99999999999999999999", R"({"title":"x"})", 400, "invalid task id"},
      {path, "", 400, "invalid JSON"},
      {path, R"({"repo_path":7})", 400, "invalid JSON"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = Call("PUT", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Error(), c.error);
  }
  // The refusals changed nothing.
  ASSERT_OK_AND_ASSIGN(auto t, store_->GetTask(id));
  // The empty title and the prompt "p" are what the last accepted step left. A refusal that wrote
  // something before it failed would show here.
  EXPECT_EQ(t.Title, "");
  EXPECT_EQ(t.Prompt, "p");
}

TEST_F(ServerTest, DeleteRemovesOnce) {
  int64_t keep = Create("keep");
  int64_t gone = Create("gone");
  auto r = Call("DELETE", "/api/tasks/" + std::to_string(gone));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Json(), ojson::parse(R"({"status":"deleted"})"));
  // The second delete finds no row and answers 404, so deleting is not silently repeatable: a
  // client can tell that the task was already gone.
  auto again = Call("DELETE", "/api/tasks/" + std::to_string(gone));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Error(), "task not found");
  EXPECT_EQ(Call("DELETE", "/api/tasks/x").Error(), "invalid task id");
  auto list = TaskList();
  // Asserted rather than expected, since the next line indexes the first element and an empty list
  // has none.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], keep);
}

TEST_F(ServerTest, ReorderTradesPlacesOrRefuses) {
  int64_t a = Create("a"), b = Create("b"), c = Create("c");
  // The JSON library turns a braced pair that starts with a string into an object member, while
  // {c, a, b} holds only numbers and stays an array. With the ids 1, 2 and 3 the body is
  // {"ordered_ids":[3,1,2]}.
  auto r = Call("POST", "/api/tasks/reorder", ojson{{"ordered_ids", {c, a, b}}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), ojson::parse(R"({"status":"reordered"})"));
  std::vector<int64_t> order;
  for (const auto& t : TaskList()) order.push_back(t["id"].get<int64_t>());
  EXPECT_EQ(order, (std::vector<int64_t>{c, a, b}));

  struct Case {
    std::string body;
    std::string error;
  };
  // A missing list and an empty one get the same refusal. The row with a and 99999 mixes a real id
  // with an unknown one: the whole request is refused, and the real task must not move on its own.
  // Ids given as text are invalid JSON here and are not converted.
  const Case cases[] = {
      {R"({"ordered_ids":[]})", "ordered_ids is required"},
      {R"({})", "ordered_ids is required"},
      {ojson{{"ordered_ids", {a, a}}}.dump(), "duplicate id in ordered_ids"},
      {ojson{{"ordered_ids", {a, 99999}}}.dump(), "reorder: some task ids not found"},
      {R"({"ordered_ids":"1,2"})", "invalid JSON"},
      {R"({"ordered_ids":["1"]})", "invalid JSON"},
      {"", "invalid JSON"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.body);
    auto res = Call("POST", "/api/tasks/reorder", k.body);
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(res.Error(), k.error);
  }
  // The order is read afresh after all refusals and must still be the one set by the accepted
  // request. One that stored part of its list before failing would break this.
  order.clear();
  for (const auto& t : TaskList()) order.push_back(t["id"].get<int64_t>());
  EXPECT_EQ(order, (std::vector<int64_t>{c, a, b}));
}

TEST_F(ServerTest, ActionsAnswerTheirWordsAndConflicts) {
  int64_t queued = Create("queued");
  int64_t backlog = Create("backlog", "backlog");
  int64_t fresh = Create("never ran");
  int64_t timedOut = Create("timed out", "paused");
  // A timed-out run that has a session id is what makes resuming this task lead to resumable. The
  // first task has no run, and resuming it leads to queued. Both start the resume from paused, so
  // only the run history decides between them.
  ASSERT_OK_AND_ASSIGN(auto run, store_->CreateRun(timedOut, "", "b", "/repo", "", 1));
  ASSERT_OK(store_->SetRunSessionID(run.ID, "session-1"));
  ASSERT_OK(store_->SetRunStatus(run.ID, "timed_out"));
  // Builds the path of an action on a task: with id 3 and "pause" it gives /api/tasks/3/pause.
  auto p = [](int64_t id, const char* action) {
    return "/api/tasks/" + std::to_string(id) + "/" + action;
  };

  // The answer field serves two purposes, picked by the status code: for 200 it is the new status
  // word, otherwise the error text.
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string answer;  // the status word, or the error text
    std::string after;   // the stored status afterwards ("" for no task)
  };
  // The rows run in order on shared tasks, so each relies on the state left by those above it. The
  // first task goes from queued to paused, back to queued, then to backlog, with refusals in
  // between that must leave it where it was. The backlog task goes to done and from there to
  // dismissed. A row that is moved or removed changes what the later ones should expect. Near the
  // end, a plus sign before the digits is accepted as part of an id, but a plus sign alone is not.
  const Case cases[] = {
      {p(queued, "pause"), "", 200, "paused", "paused"},
      {p(queued, "pause"), "", 409, "can only pause queued or resumable tasks", "paused"},
      {p(backlog, "pause"), "", 409, "can only pause queued or resumable tasks", "backlog"},
      {p(queued, "resume"), "", 200, "queued", "queued"},
      {p(queued, "resume"), "", 409, "can only resume paused tasks", "queued"},
      {p(timedOut, "resume"), "", 200, "resumable", "resumable"},
      {p(backlog, "complete"), "", 200, "done", "done"},
      {p(backlog, "dismiss"), "", 200, "dismissed", "dismissed"},
      {p(queued, "status"), R"({"status":"backlog"})", 200, "backlog", "backlog"},
      {p(queued, "status"), R"({"status":"awaiting_human"})", 409,
       R"(unknown target status "awaiting_human")", "backlog"},
      {p(queued, "status"), R"({"status":"running"})", 409,
       "running is set by the scheduler, not by users", "backlog"},
      {p(queued, "status"), R"({"status":"pr_created"})", 409,
       "pr_created is set by the runner, not by users", "backlog"},
      {p(fresh, "status"), R"({"status":"resumable"})", 409,
       "no session to resume \u2014 use queued", "queued"},
      {p(fresh, "status"), R"({})", 400, "status is required", "queued"},
      {p(fresh, "status"), R"({"status":1})", 400, "invalid JSON", "queued"},
      {p(fresh, "status"), "", 400, "invalid JSON", "queued"},
      {p(99999, "pause"), "", 404, "task not found", ""},
      {p(99999, "resume"), "", 404, "task not found", ""},
      {p(99999, "complete"), "", 404, "task not found", ""},
      {p(99999, "dismiss"), "", 404, "task not found", ""},
      {p(99999, "status"), R"({"status":"queued"})", 404, "task not found", ""},
      {"/api/tasks/+" + std::to_string(fresh) + "/pause", "", 200, "paused", "paused"},
      {"/api/tasks/abc/pause", "", 400, "invalid task id", ""},
      {"/api/tasks/+/complete", "", 400, "invalid task id", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = Call("POST", c.path, c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 200) {
      EXPECT_EQ(r.Json(), (ojson{{"status", c.answer}}));
    } else {
      EXPECT_EQ(r.Error(), c.answer);
    }
    // Rows without a real task leave this empty. That also keeps stoll below away from paths such
    // as abc/pause, on which it would throw.
    if (!c.after.empty()) {
      // stoll accepts a leading plus and stops at the first character that is no digit, so both
      // "3/pause" and "+3/pause" give 3.
      auto id = std::stoll(c.path.substr(std::string("/api/tasks/").size()));
      EXPECT_EQ(TaskStatus(id), c.after);
    }
  }
}

TEST_F(ServerTest, CommentsListAddAndMoveTheTask) {
  int64_t done = Create("done");
  // Done is where a comment has an effect on the status: it puts the task back to work. The
  // backlog task below shows the contrast, as a comment there leaves it where it is.
  ASSERT_OK(store_->SetTaskStatus(done, "done"));
  int64_t backlog = Create("idea", "backlog");
  const std::string path = "/api/tasks/" + std::to_string(done) + "/comments";

  auto added = Call("POST", path, R"({"body":"one more thing"})");
  ASSERT_EQ(added.status, 201) << added.body;
  auto c = added.Json();
  EXPECT_EQ(c["body"], "one more thing");
  EXPECT_EQ(c["task_id"], done);
  EXPECT_EQ(TaskStatus(done), "queued");  // no run to resume

  auto onBacklog =
      Call("POST", "/api/tasks/" + std::to_string(backlog) + "/comments", R"({"body":"note"})");
  EXPECT_EQ(onBacklog.status, 201) << onBacklog.body;
  EXPECT_EQ(TaskStatus(backlog), "backlog");

  auto list = Call("GET", path);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.Json().size(), 1u) << list.body;
  // The listed comment must carry the id from the answer to the POST, which shows that both
  // describe the same row.
  EXPECT_EQ(list.Json()[0]["id"], c["id"]);
  EXPECT_EQ(list.Json()[0]["body"], "one more thing");

  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  // An absent body and an empty one are refused alike, while a body of the wrong type is invalid
  // JSON. Writing to an unknown task is a 404, unlike reading its comments, which gives an empty
  // list.
  const Case cases[] = {
      {path, R"({"body":""})", 400, "body is required"},
      {path, R"({})", 400, "body is required"},
      {path, R"({"body":["x"]})", 400, "invalid JSON"},
      {"/api/tasks/99999/comments", R"({"body":"x"})", 404, "task not found"},
      {"/api/tasks/abc/comments", R"({"body":"x"})", 400, "invalid task id"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path + " " + k.body);
    auto r = Call("POST", k.path, k.body);
    EXPECT_EQ(r.status, k.status) << r.body;
    EXPECT_EQ(r.Error(), k.error);
  }
  EXPECT_EQ(Call("GET", "/api/tasks/abc/comments").Error(), "invalid task id");
  // Still the one comment from the start, so none of the refused requests stored anything.
  EXPECT_EQ(Call("GET", path).Json().size(), 1u);
}

TEST_F(ServerTest, RefreshPRsOfATaskWithoutAnyIsAnEmptyList) {
  int64_t id = Create("no prs");
  auto r = Call("POST", "/api/tasks/" + std::to_string(id) + "/prs/refresh");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]\n");
  EXPECT_EQ(Call("POST", "/api/tasks/zz/prs/refresh").Error(), "invalid task id");
}

TEST_F(ServerTest, EveryChangeSendsTheWholeTaskList) {
  // Created before the stream opens, so that the first event on the stream belongs to the create
  // request below.
  int64_t other = Create("already there");
  EventStream s(port_);
  ASSERT_TRUE(s.Open());

  // The task list, and after a change that moves the forecast (a task
  // that joins the queue or leaves it) the status, which plans it.
  auto expectTaskEvent = [&](const std::string& what, bool status = false) {
    SCOPED_TRACE(what);
    auto e = s.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, "task");
    // The event is compared with a list fetched just now. That works because nothing but this test
    // changes the store between the two. The last parse argument turns off exceptions: broken data
    // becomes a discarded value, which fails the comparison and gets printed.
    EXPECT_EQ(ojson::parse(e->data, nullptr, false), TaskList()) << e->data;
    if (status) {
      e = s.Next();
      ASSERT_TRUE(e);
      EXPECT_EQ(e->type, "status");
      EXPECT_EQ(ojson::parse(e->data, nullptr, false), Call("GET", "/api/status").Json());
    }
    // Run after each change, so that a surplus event is reported against the change that caused it
    // and does not turn up as a puzzling first event of the next one.
    ExpectOnlyMarkerNext(s, "after " + what);
  };

  auto made = Call("POST", "/api/tasks", R"({"title":"new"})");
  ASSERT_EQ(made.status, 201);
  int64_t id = made.Json()["id"].get<int64_t>();
  expectTaskEvent("create", true);
  ASSERT_EQ(Call("POST", "/api/tasks/" + std::to_string(id) + "/pause").status, 200);
  expectTaskEvent("pause", true);
  ASSERT_EQ(Call("POST", "/api/tasks/" + std::to_string(id) + "/resume").status, 200);
  expectTaskEvent("resume", true);
  ASSERT_EQ(Call("POST", "/api/tasks/" + std::to_string(id) + "/pause").status, 200);
  expectTaskEvent("pause again", true);
  ASSERT_EQ(
      Call("POST", "/api/tasks/" + std::to_string(other) + "/comments", R"({"body":"hi"})").status,
      201);
  // A comment on a task that is already queued leaves its status alone, so the forecast does not
  // move and the task list is the only event expected.
  expectTaskEvent("comment");
  ASSERT_EQ(Call("PUT", "/api/tasks/" + std::to_string(id), R"({"title":"renamed"})").status, 200);
  expectTaskEvent("update");
  ASSERT_EQ(Call("DELETE", "/api/tasks/" + std::to_string(other)).status, 200);
  expectTaskEvent("delete");

  // Refusals and reads send nothing.
  EXPECT_EQ(Call("POST", "/api/tasks", R"({"title":""})").status, 400);
  // The task was left paused above, so this pause is a conflict. Together with the invalid create
  // and the plain read it covers three kinds of request that change nothing.
  EXPECT_EQ(Call("POST", "/api/tasks/" + std::to_string(id) + "/pause").status, 409);
  EXPECT_EQ(Call("GET", "/api/tasks").status, 200);
  ExpectOnlyMarkerNext(s, "after refusals");
}

// The ids the status record plans, in its forecast.
std::vector<int64_t> forecastIDs(const ojson& status) {
  std::vector<int64_t> ids;
  // A record without a forecast yields no ids, because the default is an empty array. The default
  // stands in only for a missing key: the status itself must be an object, or the lookup throws.
  for (const auto& f : status.value("forecast", ojson::array())) ids.push_back(f["task_id"]);
  return ids;
}

TEST_F(ServerTest, FinishingATaskWithRequestsSendsAStatusThatNoLongerPlansIt) {
  struct Case {
    std::string action, body, word;
  };
  // There are two ways to end a task, its own action and the general status change, and each is
  // tried with both end states. All four must send the same events.
  const Case cases[] = {
      {"complete", "", "done"},
      {"dismiss", "", "dismissed"},
      {"status", R"({"status":"done"})", "done"},
      {"status", R"({"status":"dismissed"})", "dismissed"},
  };
  // One stream serves all the cases. Each reads exactly three events, so the next case starts on
  // an empty stream only if no more than three were sent.
  EventStream s(port_);
  ASSERT_TRUE(s.Open());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action + " " + c.body);
    // Neither this task nor its request puts an event on the open stream. If they did, the three
    // reads below would pick those up first and the order of types would be wrong.
    const int64_t id = Create("asks before it ends");
    ASSERT_OK(store_->CreateHumanRequest(id, 0, "question", "Which?", "body"));
    const auto before = forecastIDs(Call("GET", "/api/status").Json());
    // The task has to be in the forecast beforehand, or its absence afterwards would prove
    // nothing.
    ASSERT_NE(std::find(before.begin(), before.end(), id), before.end());

    auto r = Call("POST", "/api/tasks/" + std::to_string(id) + "/" + c.action, c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Json(), (ojson{{"status", c.word}}));

    std::vector<std::string> types;
    for (int i = 0; i < 3; ++i) {
      auto e = s.Next();
      ASSERT_TRUE(e) << "after " << testing::PrintToString(types);
      types.push_back(e->type);
      if (e->type != "status") continue;
      // The last status a page fed by events holds until something else
      // changes: it must be the one after the write.
      auto st = ojson::parse(e->data, nullptr, false);
      const auto ids = forecastIDs(st);
      EXPECT_EQ(std::find(ids.begin(), ids.end(), id), ids.end()) << e->data;
      // Ending the task also closes its open request. The count is 0 for every case only because
      // the earlier cases closed theirs too, since all share one store.
      EXPECT_EQ(st["pending_request_count"], 0) << e->data;
    }
    EXPECT_EQ(types, (std::vector<std::string>{"request", "task", "status"}));
    EXPECT_EQ(TaskStatus(id), c.word);
  }
}

TEST_F(ServerTest, TheTaskListReadAgainIsTheStoresAsItIsNow) {
  const int64_t id = Create("first");
  auto listed = [&] { return Call("GET", "/api/tasks").body; };
  // Builds the expected answer from the store's rows with the encoder for response bodies. The
  // comparison is therefore on exact text: field order, escapes and the final newline all count.
  auto stored = [&] {
    auto tasks = store_->ListTasks();
    EXPECT_OK(tasks);
    ojson list = ojson::array();
    for (const auto& t : *tasks) list.push_back(domain::ToJson(t));
    return base::json::EncodeBody(list);
  };
  struct Step {
    std::string name;
    std::function<void()> change;
  };
  // Each step after the first changes one thing that the list shows, and the list is read after
  // every step. An answer kept from the read before would differ from the store at once. The last
  // step writes through a separate connection that bypasses the store's own methods, and it finds
  // its row by the title "second", so it depends on the second step having run.
  const Step steps[] = {
      {"nothing", [] {}},
      {"a new task", [&] { Create("second"); }},
      {"an edited title",
       [&] { ASSERT_OK(store_->UpdateTask(id, "first, renamed", "p", "/repo", "medium", "")); }},
      {"a pull request",
       [&] {
         ASSERT_OK(store_->UpsertTaskPR(id, 0, "acme/widget", "quorlane/a",
                                        "https://github.com/acme/widget/pull/1", "/wt"));
       }},
      {"a run", [&] { MustCreateRun(id); }},
      {"another connection's write",
       [&] { ASSERT_OK(raw_.Exec("UPDATE tasks SET title = 'by hand' WHERE title = 'second'")); }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(listed(), stored());
  }
}

TEST_F(ServerTest, RunNowRefusalsAnswer409AndSendNothing) {
  int64_t done = Create("finished");
  ASSERT_OK(store_->SetTaskStatus(done, "done"));
  EventStream s(port_);
  ASSERT_TRUE(s.Open());

  struct Case {
    std::string path;
    int status;
    std::string error;
  };
  // An unknown task gives a 409 here, whereas pause, resume and the other actions give 404 for the
  // same id. Its text comes from the store, so only its beginning is checked, and the empty error
  // field marks that row.
  const Case cases[] = {
      {"/api/tasks/" + std::to_string(done) + "/run-now", 409,
       "task status is done, must be queued or resumable"},
      {"/api/tasks/99999/run-now", 409, ""},  // the store's not-found text, whatever it is
      {"/api/tasks/nope/run-now", 400, "invalid task id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Call("POST", c.path);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.Error(), c.error);
    } else {
      EXPECT_TRUE(r.Error().starts_with("task not found")) << r.body;
    }
  }
  EXPECT_EQ(TaskStatus(done), "done");
  ExpectOnlyMarkerNext(s, "after run-now refusals");
}

TEST_F(ServerTest, RunNowLaunchesAndARunningTaskRefusesChanges) {
  int64_t id = Create("go");
  EventStream s(port_);
  ASSERT_TRUE(s.Open());
  const std::string base = "/api/tasks/" + std::to_string(id);

  auto r = Call("POST", base + "/run-now");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Json(), ojson::parse(R"({"status":"launched"})"));
  // The launch has started and stays held until Release is called further down. In between the
  // task counts as running, which the refusals below depend on.
  ASSERT_TRUE(launches_.WaitStarted(1));

  // The answer's own events: the task list, then the status.
  auto e1 = s.Next();
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->type, "task");
  auto e2 = s.Next();
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->type, "status");

  // While the scheduler holds it, nothing changes it.
  struct Case {
    std::string method;
    std::string path;
    std::string body;
    std::string error;
  };
  // Every request that would alter the task must be refused, whichever route it takes. The texts
  // differ by action, so each row also shows that the refusal came from its own handler.
  const Case cases[] = {
      {"POST", base + "/run-now", "", "task " + std::to_string(id) + " is already running"},
      {"POST", base + "/complete", "", "cannot complete a running task"},
      {"POST", base + "/dismiss", "", "cannot dismiss a running task"},
      {"DELETE", base, "", "cannot delete a running task"},
      {"POST", base + "/status", R"({"status":"done"})", "cannot change status of a running task"},
      {"POST", base + "/comments", R"({"body":"x"})", "cannot comment on a running task"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto res = Call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, 409) << res.body;
    EXPECT_EQ(res.Error(), c.error);
  }
  // The stored status is still queued although the task is running. The refusals therefore rest on
  // what the scheduler holds and not on the status in the store: a check of the stored status
  // alone would have let these requests through.
  EXPECT_EQ(TaskStatus(id), "queued");
  ExpectOnlyMarkerNext(s, "while running");
  // The run's last event: the scheduler is done with the server's hook.
  launches_.Release();
  // The finished run sends two rounds of events, and each has one status. Waiting for the second
  // means that both rounds are over before the fixture is taken down.
  ASSERT_TRUE(s.NextOf("status"));
  ASSERT_TRUE(s.NextOf("status"));
}

// The scheduler's run events reach clients as the runs, then the tasks,
// then the status: the front end renders a run's row before its task moves.
TEST_F(ServerTest, SchedulerRunEventsSendRunsTasksStatusInOrder) {
  int64_t id = Create("watched");
  EventStream s(port_);
  ASSERT_TRUE(s.Open());
  ASSERT_EQ(Call("POST", "/api/tasks/" + std::to_string(id) + "/run-now").status, 200);
  ASSERT_TRUE(launches_.WaitStarted(1));
  // The events of the run-now request itself are read before the launch is released. What follows
  // on the stream then comes from the run alone.
  ASSERT_EQ(s.Next()->type, "task");
  ASSERT_EQ(s.Next()->type, "status");
  launches_.Release();

  // One run_update (the run's mutation), then run_complete.
  std::vector<std::string> types;
  // Six events are two rounds of three.
  for (int i = 0; i < 6; ++i) {
    auto e = s.Next();
    ASSERT_TRUE(e) << "after " << testing::PrintToString(types);
    types.push_back(e->type);
    if (e->type == "run") {
      auto runs = ojson::parse(e->data, nullptr, false);
      ASSERT_TRUE(runs.is_array()) << e->data;
      // Exactly one run exists, so both rounds must list that single one. A second entry would
      // mean that the launch had recorded the run twice.
      ASSERT_EQ(runs.size(), 1u) << e->data;
      EXPECT_EQ(runs[0]["task_id"], id);
    }
    if (e->type == "status") {
      auto st = ojson::parse(e->data, nullptr, false);
      // The pending count is what the server adds to the scheduler's own record. Its presence
      // shows that a run event carries the same kind of status as the status endpoint.
      EXPECT_TRUE(st.contains("pending_request_count")) << e->data;
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"run", "task", "status", "run", "task", "status"}));
}

TEST_F(CaffeinateServerTest, SchedulerRunEventsEndWithTheKeepAwakeState) {
  int64_t id = Create("watched");
  EventStream s(port_);
  ASSERT_TRUE(s.Open());
  ASSERT_EQ(Call("POST", "/api/tasks/" + std::to_string(id) + "/run-now").status, 200);
  ASSERT_TRUE(launches_.WaitStarted(1));
  ASSERT_EQ(s.Next()->type, "task");
  ASSERT_EQ(s.Next()->type, "status");
  launches_.Release();
  std::vector<std::string> types;
  // Eight events are two rounds of four, with the keep-awake state last in each. Reading only six
  // would stop in the middle of the second round.
  for (int i = 0; i < 8; ++i) {
    auto e = s.Next();
    ASSERT_TRUE(e) << "after " << testing::PrintToString(types);
    types.push_back(e->type);
    if (e->type == "caffeinate") {
      auto c = ojson::parse(e->data, nullptr, false);
      EXPECT_TRUE(c.contains("active") && c.contains("mode")) << e->data;
    }
  }
  EXPECT_EQ(types, (std::vector<std::string>{"run", "task", "status", "caffeinate", "run", "task",
                                             "status", "caffeinate"}));
}

// ---------------------------------------------------------------------------
// The event stream.

TEST_F(ServerTest, StreamHeadArrivesBeforeAnyEventThenFramedEvents) {
  EventStream s(port_);
  // Opening succeeds although no event has been sent yet, so the head must go out at once. If the
  // server held it back until the first event, a browser would not learn that its stream is open,
  // and this call would run into its five seconds.
  ASSERT_TRUE(s.Open(5s));
  const Reply& h = s.Head();
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(h.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(h.Header("Connection"), "keep-alive");
  EXPECT_FALSE(h.Has("Content-Encoding"));
  EXPECT_TRUE(s.Text().empty()) << s.Text();

  // An empty task list is a list.
  server_->BroadcastTasks();
  // A notification raised through the notify module comes out on the server's stream, which shows
  // that the two are connected.
  ASSERT_OK(notify::RequestCreated(7, 9, "Pick <one>"));
  auto tasks = s.Next();
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->type, "task");
  EXPECT_EQ(tasks->data, "[]");
  auto n = s.Next();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->type, "notification");
  auto j = ojson::parse(n->data, nullptr, false);
  EXPECT_EQ(j["task_id"], 7);
  EXPECT_EQ(j["request_id"], 9);
  EXPECT_NE(j["body"].get<std::string>().find("Pick <one>"), std::string::npos) << n->data;
  EXPECT_EQ(n->data.find('<'), std::string::npos) << "not escaped: " << n->data;
  // The exact lines: event, data, blank line.
  EXPECT_EQ(s.Text(), "event: task\ndata: []\n\nevent: notification\ndata: " + n->data + "\n\n");
}

TEST_F(HeartbeatServerTest, QuietStreamGetsHeartbeats) {
  EventStream s(port_);
  ASSERT_TRUE(s.Open());
  // Three beats at 100 ms take about 0.3 seconds, so the limit of five seconds leaves ample room
  // on a slow machine. More than one is required because a stream that sent a single beat and went
  // quiet would otherwise pass.
  ASSERT_TRUE(s.WaitHeartbeats(3, 5s)) << s.Text();
  // In the event stream format a line that starts with a colon is a comment. Browsers ignore it,
  // so a beat keeps bytes flowing without reaching the page as an event.
  EXPECT_NE(s.Text().find(": heartbeat\n\n"), std::string::npos) << s.Text();
  // Events still arrive between beats.
  Mark("between beats");
  auto e = s.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "notification");
}

// The deadline for reading a request ends only that reading: a stream keeps
// its connection long past it.
class ShortReadDeadlineTest : public ServerTest {
 protected:
  void SetUp() override {
    // A beat every 50 ms against a deadline of 100 ms: a stream wrongly cut off at the deadline
    // would have seen a beat or two and could never reach the twenty the test waits for.
    heartbeat_ = 50ms;
    requestRead_ = 100ms;
    ServerTest::SetUp();
  }
};

TEST_F(ShortReadDeadlineTest, AStreamOutlivesTheDeadlineForReadingItsRequest) {
  EventStream s(port_);
  ASSERT_TRUE(s.Open());
  // Twenty beats take ten deadlines at least.
  ASSERT_TRUE(s.WaitHeartbeats(20, 30s)) << s.Text();
  Mark("after the deadline");
  auto e = s.NextOf("notification");
  ASSERT_TRUE(e);
  EXPECT_NE(e->data.find("after the deadline"), std::string::npos) << e->data;
}

// A request that stops arriving ends its connection at the deadline for
// reading it: a head with no answer, a body with its 400. The rest of that
// body and a request after it, sent once the 400 is in, are never read.
TEST_F(ShortReadDeadlineTest, AStalledRequestEndsItsConnectionAtTheFirstDeadline) {
  using Got = testutil::LoopbackConn::Got;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  const std::string next = "GET /health HTTP/1.1\r\n" + host + "\r\n";
  // One limit covers all the reads of this test. It is far longer than the server's own deadline,
  // so reaching it means that the server did not close the connection.
  const auto deadline = std::chrono::steady_clock::now() + testutil::kPatience;
  {
    testutil::LoopbackConn head(port_);
    // The blank line that ends a head is left out, so the server goes on waiting for more header
    // lines.
    head.Send("GET /health HTTP/1.1\r\n" + host);
    std::string got;
    // The loop ends when the connection closes or when the limit passes, and looks the same in
    // both cases. The clock check after it tells the two apart.
    while (head.Read(got, deadline) == Got::Data) {
    }
    EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "closed";
    EXPECT_EQ(got, "") << "a head that never ended has no answer";
  }
  struct Case {
    std::string name, framing, sent, rest;
  };
  // Sent and rest together make a complete and valid create request: 8 bytes and then 22, which is
  // the announced 30, or 1e in hex for the chunk. If the server read on after its 400, the task
  // would be created, and the last line of the test would find it.
  const std::vector<Case> cases = {
      {"a sized body", "Content-Length: 30\r\n", R"({"title")", R"(:"stalled","x":"yyyy"})"},
      {"a chunked body", "Transfer-Encoding: chunked\r\n", "1e\r\n{\"title\"",
       ":\"stalled\",\"x\":\"yyyy\"}\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LoopbackConn conn(port_);
    conn.Send("POST /api/tasks HTTP/1.1\r\n" + host + c.framing + "\r\n" + c.sent);
    std::string got;
    // Reads until the whole answer is in, not just its status line. The rest may be sent only
    // after that, or it could still arrive in time as an ordinary part of the body.
    while (got.find("{\"error\":\"bad request\"}\n") == std::string::npos &&
           conn.Read(got, deadline) == Got::Data) {
    }
    ASSERT_TRUE(got.starts_with("HTTP/1.1 400 ")) << got;
    // Whether this send succeeds depends on how soon the closed connection shows on this side.
    // Both outcomes are fine, as what counts is that no second answer follows.
    try {
      conn.Send(c.rest + next);
    } catch (const std::runtime_error&) {
      // Already closed.
    }
    while (conn.Read(got, deadline) == Got::Data) {
    }
    EXPECT_LT(std::chrono::steady_clock::now(), deadline) << "closed";
    // The search starts at position 1 to step over the status line of the 400 itself. Any other
    // match would be a second answer on the same connection.
    EXPECT_EQ(got.find("HTTP/1.1 ", 1), std::string::npos) << "answered after its 400: " << got;
  }
  EXPECT_EQ(Call("GET", "/api/tasks").body, "[]\n") << "no stalled body made a task";
}

TEST_F(HeartbeatServerTest, ClientThatLeavesEndsOnlyItsOwnStream) {
  EventStream stays(port_);
  ASSERT_TRUE(stays.Open());
  // Counted while the first stream is already open, so its thread is part of the base and the
  // second stream adds exactly one.
  const int before = testutil::ThreadCount();
  {
    EventStream leaves(port_);
    ASSERT_TRUE(leaves.Open());
    Mark("both");
    auto e = leaves.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(testutil::ThreadCount(), before + 1);
    leaves.Close();
  }
  // Its connection thread ends (its stream noticed, unsubscribed and
  // returned) while the other stream keeps every event.
  int sent = 0;
  bool ended = testutil::Eventually(
      [&] {
        // Each try sends another event, which gives the server something to write to the departed
        // client. The running number goes into the text, and the final value of sent tells how
        // many of these the remaining stream has to deliver.
        Mark("n" + std::to_string(sent++));
        return testutil::ThreadCount() == before;
      },
      "the leaving stream's thread to end");
  EXPECT_TRUE(ended) << testutil::ThreadCount() << " threads, " << before << " before";
  auto first = stays.NextOf("notification");
  ASSERT_TRUE(first);
  EXPECT_NE(first->data.find("both"), std::string::npos);
  for (int i = 0; i < sent; ++i) {
    auto e = stays.Next();
    ASSERT_TRUE(e) << i;
    // The space after the number matters: without it a search for n1 would also match n10, and an
    // event out of place could go unnoticed.
    EXPECT_NE(e->data.find("n" + std::to_string(i) + " "), std::string::npos) << e->data;
  }
}

// On the wire an event is one chunk, framed as the library frames a chunk:
// its size in lower-case hex, CRLF, the whole frame, CRLF. One far bigger
// than the socket's buffers too, which goes out in many sends.
TEST_F(ServerTest, EachEventIsOneChunkOnTheWire) {
  using Got = testutil::LoopbackConn::Got;
  testutil::LoopbackConn conn(port_);
  conn.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
  std::string raw;
  const auto deadline = std::chrono::steady_clock::now() + testutil::kPatience;
  // Reads more into raw until the condition holds. It gives false if the connection ends or the
  // deadline passes first, so a hang shows up as a failed assertion.
  const auto readUntil = [&](const std::function<bool()>& enough) {
    while (!enough()) {
      if (conn.Read(raw, deadline) != Got::Data) return false;
    }
    return true;
  };
  ASSERT_TRUE(readUntil([&] { return raw.find("\r\n\r\n") != std::string::npos; }));
  // Drops the head and its blank line, four characters at the end, but keeps anything that came in
  // with them. The first event may already have begun to arrive.
  raw.erase(0, raw.find("\r\n\r\n") + 4);
  // One byte of text and then 16 MiB (16 shifted left by 20 bits is 16,777,216). The size line is
  // short in the first case and several digits long in the second, so its offsets are calculated
  // each time.
  for (const size_t size : {size_t{1}, size_t{16} << 20}) {
    SCOPED_TRACE(size);
    const std::string text = "wire " + std::string(size, 'w');
    Mark(text);
    ASSERT_TRUE(readUntil([&] { return raw.find("\r\n") != std::string::npos; }));
    const std::string hex = raw.substr(0, raw.find("\r\n"));
    const size_t n = std::stoul(hex, nullptr, 16);
    char plain[32];
    // Writes the parsed size out again and compares the texts, which pins down the form as well as
    // the value. A size of 26 has to read "1a": "1A" or "01a" would parse to the same number but
    // fail here.
    EXPECT_EQ(hex, std::string(plain, std::to_chars(plain, plain + sizeof plain, n, 16).ptr));
    // A whole chunk is the size line, two bytes of line end, n bytes of frame and two more bytes.
    // Nothing is checked before all of it is in.
    ASSERT_TRUE(readUntil([&] { return raw.size() >= hex.size() + 2 + n + 2; }));
    // A view into raw and not a copy, so it is good only until raw changes. The erase that ends
    // the round has to come after all the checks.
    const std::string_view frame = std::string_view(raw).substr(hex.size() + 2, n);
    EXPECT_TRUE(frame.starts_with("event: notification\ndata: {")) << frame.substr(0, 80);
    EXPECT_NE(frame.find(text), std::string_view::npos);
    // The first blank line must be the last two bytes of the frame. An earlier one would mean that
    // two events share the chunk, and a missing one that the event was cut.
    EXPECT_EQ(frame.find("\n\n"), n - 2) << "not one whole event";
    EXPECT_EQ(std::string_view(raw).substr(hex.size() + 2 + n, 2), "\r\n");
    raw.erase(0, hex.size() + 2 + n + 2);
  }
}

// A stream whose client stops reading costs nobody anything: its queue
// fills and turns away what does not fit (the hub counts those), the reader
// who keeps up gets every event in order, and requests are answered.
TEST_F(ServerTest, StalledClientDelaysNobody) {
  // Nothing is ever read from this stream: it sends its request and is then left alone, so the
  // server's writes to it pile up.
  EventStream stalled(port_, 4096);
  ASSERT_TRUE(stalled.SendOnly());
  EventStream reader(port_);
  ASSERT_TRUE(reader.Open());
  // The loop works with the difference from this value, so events turned away before this point do
  // not count towards it.
  const uint64_t dropped = internal::DroppedEvents();

  // Big enough that the stalled connection's socket buffers (4 MiB at most
  // here) hold a few dozen; sent in batches below the queue's capacity, so
  // that the reader, who keeps up, misses none. Once the hub has turned away
  // a queue's worth, the stalled queue has been full for as long. A queue
  // without a bound never turns one away: the events run out first.
  const std::string pad(64 * 1024, 'x');
  constexpr int kBatch = 32;
  // With 64 KiB of padding in each event this allows 64 MiB in all, which the batches of 32 reach
  // after 32 rounds.
  constexpr int kMost = 1024;  // far more than the buffers and the queue hold
  int sent = 0;
  while (internal::DroppedEvents() - dropped < internal::kClientQueueCapacity) {
    ASSERT_LT(sent, kMost) << "the stalled stream's queue took every event";
    for (int k = sent; k < sent + kBatch; ++k) Mark("e" + std::to_string(k) + "." + pad);
    // The whole batch is read before the next one is sent. This keeps the reader's queue from
    // filling, so the events turned away can only be the stalled stream's, and the numbers in the
    // texts show that none was lost or swapped.
    for (int k = sent; k < sent + kBatch; ++k) {
      auto e = reader.Next();
      ASSERT_TRUE(e) << "event " << k << " never came";
      ASSERT_NE(e->data.find("e" + std::to_string(k) + "."), std::string::npos)
          << "out of order at " << k;
    }
    sent += kBatch;
    // An ordinary request is made after each batch, so it is answered both while the stalled queue
    // is filling and once it is full.
    EXPECT_EQ(Call("GET", "/health").status, 200);
  }
}

TEST_F(ServerTest, ServeReturnsPromptlyWithStreamsOpen) {
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 5; ++i) {
    streams.push_back(std::make_unique<EventStream>(port_));
    ASSERT_TRUE(streams.back()->Open());
  }
  Mark("all open");
  // Each stream has to receive an event before the stop. That proves all five are subscribed and
  // in the middle of streaming, not still being set up.
  for (auto& s : streams) ASSERT_TRUE(s->Next());
  // The streams never end by themselves: a stop that waited for them would
  // miss these deadlines.
  auto t0 = Clock::now();
  StopServing();
  EXPECT_LT(Clock::now() - t0, testutil::kPatience);
  EXPECT_OK(served_);
  // No new connection is taken.
  Conn late(port_);
  // A refused connection may show at any of three points: on connecting, on sending, or as a
  // missing answer. The chain stops at the first that fails, and only a complete answer fails the
  // test.
  EXPECT_FALSE(late.Connected() && late.Send(request("GET", "/health", port_)) &&
               late.Read(testutil::kPatience));
  // Destroying the server ends the open streams.
  auto t1 = Clock::now();
  // Returning from serving and ending the streams are separate steps: the first leaves the five
  // open, and destroying the server closes them. That must be prompt too, although none of the
  // clients has hung up.
  server_.reset();
  EXPECT_LT(Clock::now() - t1, testutil::kPatience);
  for (auto& s : streams) EXPECT_TRUE(s->EndsWithin(testutil::kPatience)) << "a stream lives on";
}

// ---------------------------------------------------------------------------
// The small endpoints and hooks.

TEST_F(ServerTest, HealthModelsAndStatus) {
  auto h = Call("GET", "/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"status\":\"ok\"}\n");

  auto m = Call("GET", "/api/models");
  ASSERT_EQ(m.status, 200);
  auto models = m.Json();
  ASSERT_TRUE(models.is_array());
  ASSERT_EQ(models.size(), 6u) << m.body;
  for (const auto& e : models) {
    EXPECT_EQ(keysOf(e), (std::vector<std::string>{"id", "name"})) << e;
  }

  ASSERT_OK(store_->CreateHumanRequest(Create("asks"), 0, "question", "Which?", "body"));
  auto s = Call("GET", "/api/status");
  ASSERT_EQ(s.status, 200);
  auto st = s.Json();
  // The expected keys are taken from the scheduler's own record, with the pending count appended
  // at the end. A field added to the scheduler's status is thus expected here without any change
  // to the test.
  std::vector<std::string> want = keysOf(scheduler::ToJson(sched_->Status()));
  want.push_back("pending_request_count");
  EXPECT_EQ(keysOf(st), want);
  EXPECT_EQ(st["pending_request_count"], 1);
  // The payload that the server builds for its events has the same keys as the answer to the
  // request, so a page can treat both alike.
  EXPECT_EQ(keysOf(server_->StatusPayload()), want);
}

TEST_F(ServerTest, CaffeinateWithoutManager) {
  EventStream s(port_);
  ASSERT_TRUE(s.Open());
  auto g = Call("GET", "/api/caffeinate");
  EXPECT_EQ(g.status, 200);
  // Reading the state without a manager is no error: the page gets the usual fields with a mode
  // that tells it the feature is missing. Only the attempt to switch it on is refused, with a 500.
  EXPECT_EQ(g.Json(), ojson::parse(R"({"active":false,"mode":"unavailable"})"));
  auto p = Call("POST", "/api/caffeinate");
  EXPECT_EQ(p.status, 500);
  EXPECT_EQ(p.Error(), "caffeinate manager not available");
  ExpectOnlyMarkerNext(s, "no keep-awake");
}

TEST_F(CaffeinateServerTest, CaffeinateToggleAnswersAndBroadcasts) {
  EventStream s(port_);
  ASSERT_TRUE(s.Open());
  auto off = Call("GET", "/api/caffeinate").Json();
  EXPECT_EQ(off["active"], false);
  EXPECT_EQ(off["mode"], "off");

  auto on = Call("POST", "/api/caffeinate");
  ASSERT_EQ(on.status, 200) << on.body;
  auto j = on.Json();
  // The answer states active twice, at the top and inside the full status. Both are checked in
  // each direction of the toggle, since they could otherwise drift apart.
  EXPECT_EQ(keysOf(j), (std::vector<std::string>{"active", "status"}));
  EXPECT_EQ(j["active"], true);
  EXPECT_EQ(j["status"]["active"], true);
  EXPECT_EQ(j["status"]["manual"], true);
  EXPECT_EQ(j["status"]["reason"], "manual");
  EXPECT_GT(j["status"]["pid"].get<int64_t>(), 0);
  auto e = s.NextOf("caffeinate");
  ASSERT_TRUE(e);
  // The event carries the status part of the answer and not the whole answer, so other open pages
  // see the same record as the one that sent the request.
  EXPECT_EQ(ojson::parse(e->data, nullptr, false), j["status"]);
  EXPECT_EQ(Call("GET", "/api/caffeinate").Json()["active"], true);

  // The same request again switches it off: the endpoint takes no wanted state and reverses the
  // present one. A client that repeats a request therefore undoes it.
  auto back = Call("POST", "/api/caffeinate");
  ASSERT_EQ(back.status, 200);
  EXPECT_EQ(back.Json()["active"], false);
  EXPECT_EQ(back.Json()["status"]["active"], false);
  auto e2 = s.NextOf("caffeinate");
  ASSERT_TRUE(e2);
  EXPECT_EQ(ojson::parse(e2->data, nullptr, false)["active"], false);
}

TEST_F(ServerTest, BroadcastRunsSendsTheNewestRuns) {
  int64_t id = Create("ran");
  // Written directly to the store, which sends no event by itself. The run event read below
  // therefore comes from the explicit broadcast.
  ASSERT_OK_AND_ASSIGN(auto run, store_->CreateRun(id, "", "b", "/repo", "", 1));
  EventStream s(port_);
  ASSERT_TRUE(s.Open());
  server_->BroadcastRuns();
  auto e = s.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "run");
  auto runs = ojson::parse(e->data, nullptr, false);
  ASSERT_EQ(runs.size(), 1u) << e->data;
  EXPECT_EQ(runs[0]["id"], run.ID);
}

// ---------------------------------------------------------------------------
// How the HTTP library is adapted.

TEST_F(ServerTest, AnswersAreNeverCompressed) {
  for (int i = 0; i < 50; ++i) Create("task number " + std::to_string(i));
  for (const char* path : {"/api/tasks", "/api/models", "/", "/assets/app.js"}) {
    SCOPED_TRACE(path);
    // Sent with a header that offers several encodings and read without decoding, so a compressed
    // body would show as such. The paths cover the API as well as the front end's files.
    auto r = Raw(request("GET", path, port_, "", "Accept-Encoding: br, gzip, deflate\r\n"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_FALSE(r->Has("Content-Encoding")) << r->Header("Content-Encoding");
  }
  auto r = Raw(request("GET", "/api/tasks", port_, "", "Accept-Encoding: br, gzip\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(ojson::parse(r->body, nullptr, false).size(), 50u);
}

TEST_F(ServerTest, APIAnswersIgnoreRange) {
  Create("one");
  const std::string full = Call("GET", "/api/tasks").body;
  ASSERT_GT(full.size(), 20u);
  // Valid ranges, reversed ones, nonsense, an unknown unit and several parts at once all give the
  // full body and a 200. The assertion before this makes sure that the body is long enough for the
  // valid ones to fall inside it. The front end's files differ, as they do answer a range with a
  // 206.
  for (const char* range : {"bytes=0-3", "bytes=5-", "bytes=-2", "bytes=abc", "bytes=9-1",
                            "items=1-2", "bytes=0-1,4-5"}) {
    SCOPED_TRACE(range);
    auto r = Raw(
        request("GET", "/api/tasks", port_, "", std::string("Range: ") + range + "\r\n", false));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, full);
    EXPECT_FALSE(r->Has("Content-Range"));
  }
}

TEST_F(ServerTest, BodylessPostWithoutLengthKeepsTheConnection) {
  int64_t id = Create("p");
  Conn c(port_);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(
      c.Send(request("POST", "/api/tasks/" + std::to_string(id) + "/pause", port_, "", "", false)));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->body, "{\"status\":\"paused\"}\n");
  EXPECT_EQ(TaskStatus(id), "paused");
  // The second request on the same connection shows that the server took the POST as finished. Had
  // it waited for a body, it would have swallowed the start of this request or never answered.
  ASSERT_TRUE(c.Send(request("GET", "/health", port_, "", "", false)));
  auto h = c.Read();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
}

// A client may send its next requests before the answers come. Each must
// be answered in order, or the connection closed with the rest unanswered
// and not executed, so that the client can send them again.
TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrderOrNotAtAll) {
  Conn c(port_);
  ASSERT_TRUE(c.Connected());
  // Both requests leave in one send, so the second is already waiting when the first is answered.
  // It is one that creates a task, which makes it visible whether it was executed.
  ASSERT_TRUE(c.Send(request("GET", "/health", port_) +
                     request("POST", "/api/tasks", port_, R"({"title":"piped"})")));
  auto first = c.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "{\"status\":\"ok\"}\n");
  // A close ends the read at once; only a hang runs to the deadlines.
  if (auto second = c.Read(testutil::kPatience)) {
    EXPECT_EQ(second->status, 201) << second->body;
    EXPECT_EQ(TaskList().size(), 1u);
  } else {
    EXPECT_TRUE(c.ClosedWithin(testutil::kPatience)) << "neither answered nor closed";
    EXPECT_EQ(TaskList().size(), 0u) << "executed without an answer";
  }
}

TEST_F(ServerTest, MethodsTheLibraryDoesNotRoute) {
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string allow;
    std::string error;
    bool closes;  // answered before the body was read
  };
  // The Allow header names the methods that the path does have, in alphabetical order, with HEAD
  // wherever there is GET. A path outside the API belongs to the front end and can only be read.
  // BREW is no method known to the HTTP parser, so it is a bad request and has no Allow. In the
  // rows that close, the two bytes of the body are still unread, and on an open connection they
  // would be taken for the start of the next request.
  const Case cases[] = {
      {"TRACE", "/api/tasks", 405, "GET, HEAD, POST", "method not allowed", true},
      {"TRACE", "/", 405, "GET, HEAD", "method not allowed", true},
      {"CONNECT", "/health", 405, "GET, HEAD", "method not allowed", true},
      {"PATCH", "/api/tasks/1", 405, "DELETE, GET, HEAD, PUT", "method not allowed", false},
      {"POST", "/anything", 405, "GET, HEAD", "method not allowed", false},
      {"PUT", "/api/events", 405, "GET, HEAD", "method not allowed", false},
      {"DELETE", "/api/tasks", 405, "GET, HEAD, POST", "method not allowed", false},
      {"BREW", "/api/tasks", 400, "", "bad request", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Raw(request(c.method, c.path, port_, "{}"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
    EXPECT_EQ(r->Header("Allow"), c.allow);
    EXPECT_EQ(r->Error(), c.error);
    EXPECT_EQ(r->Header("Content-Type"), "application/json");
    // Compares two truth values, so it fails both when a connection that must end stays open and
    // when one that could go on is closed.
    EXPECT_EQ(r->Header("Connection") == "close", c.closes) << r->Header("Connection");
  }
  EXPECT_EQ(TaskList().size(), 0u);
}

// A page elsewhere may make a browser send a refused request whose body is
// a whole second request; it must never run, however the connection goes on.
TEST_F(ServerTest, RefusedRequestsBodyIsNeverTakenForTheNextRequest) {
  struct Case {
    std::string name;
    std::string headers;
    std::string host;
    std::string error;
  };
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  const Case cases[] = {
      {"bad origin", "Origin: http://evil.example\r\n", self, "cross-origin request refused"},
      {"cross site", "Sec-Fetch-Site: cross-site\r\n", self, "cross-site request refused"},
      {"bad host", "", "evil.example:" + std::to_string(port_), "host not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A complete and valid request that would create a task if the server ever read it as one. The
    // outer request announces exactly its length, so it is body from the first byte to the last.
    std::string inner = request("POST", "/api/tasks", port_, R"({"title":"smuggled"})");
    std::string outer =
        "POST /api/tasks HTTP/1.1\r\nHost: " + c.host + "\r\n" + c.headers +
        "Content-Type: text/plain\r\nContent-Length: " + std::to_string(inner.size()) + "\r\n\r\n" +
        inner;
    Conn conn(port_);
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Send(outer));
    auto refused = conn.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->Error(), c.error);
    // The server may close or keep the connection after a refusal, and the test accepts either.
    // What it checks in both branches is that no second answer comes out.
    if (refused->Header("Connection") == "close") {
      EXPECT_TRUE(conn.ClosedWithin(testutil::kPatience));
      EXPECT_EQ(conn.Buffer(), "");
    } else {
      // The connection goes on with the next request; nothing of the
      // refused one's body is left to be answered: answers come in order,
      // so one to the smuggled request would come before each of these.
      EXPECT_EQ(conn.Buffer(), "");
      for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(conn.Send(request("GET", "/health", port_)));
        auto next = conn.Read();
        ASSERT_TRUE(next);
        EXPECT_EQ(next->status, 200);
        EXPECT_EQ(next->body, "{\"status\":\"ok\"}\n");
        EXPECT_EQ(conn.Buffer(), "");
      }
    }
  }
  EXPECT_EQ(TaskList().size(), 0u);
}

// Where a request ends must be one number: otherwise it is answered before
// its body is read, and the connection ends.
TEST_F(ServerTest, ContentLengthThatIsNoSingleNumberIsRefusedUnread) {
  const std::string body = R"({"title":"framed"})";
  const std::string len = std::to_string(body.size());
  struct Case {
    std::string name, headers;
    // With the default, the body goes out together with the head, so the refusal has to come
    // although the bytes are there. With false nothing follows the head, and the refusal has to
    // come although no body is on its way.
    bool sendsBody = true;  // false: waits for "100 Continue" first
  };
  // With the body's length of 18 the rows read, for instance, "+18" or "18, 18". The two that
  // differ come in both orders, so that neither taking the first nor taking the last value would
  // pass. A list of equal values within one header is refused, whereas two equal headers are
  // accepted at the end of the test.
  const Case cases[] = {
      {"negative", "Content-Length: -5\r\n"},
      {"two that differ", "Content-Length: " + len + "\r\nContent-Length: 4\r\n"},
      {"two that differ, the longer first", "Content-Length: 4\r\nContent-Length: " + len + "\r\n"},
      {"a sign", "Content-Length: +" + len + "\r\n"},
      {"a list", "Content-Length: " + len + ", " + len + "\r\n"},
      {"no digits", "Content-Length: many\r\n"},
      {"negative, asking to continue", "Content-Length: -5\r\nExpect: 100-continue\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port_);
    ASSERT_TRUE(conn.Connected());
    ASSERT_TRUE(conn.Send("POST /api/tasks HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nContent-Type: application/json\r\n" + c.headers + "\r\n" +
                          (c.sendsBody ? body : "")));
    auto r = conn.Read();
    ASSERT_TRUE(r) << "an answer, not a wait for a body";
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "{\"error\":\"bad request\"}\n");
    // The body's bytes may still be on the connection with no agreed end, so it cannot serve
    // another request and must be closed.
    EXPECT_TRUE(conn.ClosedWithin(testutil::kPatience));
  }
  EXPECT_EQ(TaskList().size(), 0u);

  // The same length given twice is one length.
  auto twice = Raw("POST /api/tasks HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                   "\r\nContent-Type: application/json\r\nContent-Length: " + len +
                   "\r\nContent-Length: " + len + "\r\n\r\n" + body);
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->status, 201);
  EXPECT_EQ(TaskList().size(), 1u);
}

TEST_F(ServerTest, HostMustNameThisServer) {
  const std::string port = std::to_string(port_);
  // A port that is surely not this server's: the next one up, or 1 if the server holds 65535, the
  // highest there is.
  const std::string other = std::to_string(port_ == 65535 ? 1 : port_ + 1);
  struct Case {
    std::optional<std::string> host;  // none: no Host header
    bool allowed;
  };
  // The host has to be one of the loopback names, in any case of letters, and the port has to be
  // given and be this server's own. The row that begins with localhost but goes on into another
  // domain would pass a check that compares only the beginning. An empty header and a missing one
  // are separate rows and are both refused.
  const Case cases[] = {
      {"127.0.0.1:" + port, true},
      {"localhost:" + port, true},
      {"LocalHost:" + port, true},
      {"[::1]:" + port, true},
      {"127.0.0.1:" + other, false},
      {"127.0.0.1", false},
      {"evil.example:" + port, false},
      {"localhost.evil.example:" + port, false},
      {"", false},
      {std::nullopt, false},
  };
  // The rule covers the front end's pages and files as well as the API, unlike the check of the
  // origin.
  for (const char* path : {"/health", "/api/tasks", "/", "/assets/app.js"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(path) + " Host " + c.host.value_or("<none>"));
      std::string text = std::string("GET ") + path + " HTTP/1.1\r\n";
      if (c.host) text += "Host: " + *c.host + "\r\n";
      text += "\r\n";
      auto r = Raw(text);
      ASSERT_TRUE(r);
      if (c.allowed) {
        EXPECT_EQ(r->status, 200);
      } else {
        EXPECT_EQ(r->status, 403);
        EXPECT_EQ(r->body, "{\"error\":\"host not allowed\"}\n");
      }
    }
  }
  // A refused Host changes nothing.
  std::string body = R"({"title":"no"})";
  auto r = Raw("POST /api/tasks HTTP/1.1\r\nHost: evil.example:" + port +
               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(TaskList().size(), 0u);
}

TEST_F(ServerTest, OriginGuard) {
  const std::string self = "http://127.0.0.1:" + std::to_string(port_);
  auto ok = Call("GET", "/api/tasks", "", {{"Origin", self}});
  EXPECT_EQ(ok.status, 200);
  // The server's own origin is named in the answer, not a star. Since the answer then depends on
  // the request's origin, Vary has to mention it, or a cache could hand the answer to a page from
  // another origin.
  EXPECT_EQ(ok.Header("Access-Control-Allow-Origin"), self);
  EXPECT_NE(ok.Header("Vary").find("Origin"), std::string::npos);

  auto shell = Call("GET", "/health", "", {{"Origin", "quorlane://localhost"}});
  EXPECT_EQ(shell.status, 200);

  auto bad = Call("POST", "/api/tasks", R"({"title":"no"})", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(bad.Error(), "cross-origin request refused");
  EXPECT_FALSE(bad.Has("Access-Control-Allow-Origin"));

  // Even same-site is refused. Pages on other ports of the same host count as the same site for a
  // browser, so accepting it would let them in.
  auto site = Call("POST", "/api/tasks", R"({"title":"no"})", {{"Sec-Fetch-Site", "same-site"}});
  EXPECT_EQ(site.status, 403);
  EXPECT_EQ(site.Error(), "cross-site request refused");
  EXPECT_EQ(TaskList().size(), 0u);

  // A browser's question ahead of the real request. It gets its answer without a body and without
  // running anything, and the allowed methods and headers tell the browser whether to go on.
  auto pre = Raw(request("OPTIONS", "/api/tasks", port_, "",
                         "Origin: " + self + "\r\nAccess-Control-Request-Method: POST\r\n"));
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->body, "");
  EXPECT_EQ(pre->Header("Access-Control-Allow-Origin"), self);
  EXPECT_EQ(pre->Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(pre->Header("Access-Control-Allow-Headers"), "Content-Type");

  auto badPre = Raw(request("OPTIONS", "/api/tasks", port_, "", "Origin: http://evil.example\r\n"));
  ASSERT_TRUE(badPre);
  EXPECT_EQ(badPre->status, 403);

  // The front end's pages are not guarded: a link from anywhere opens them.
  auto page = Call("GET", "/", "", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(page.status, 200);
}

TEST_F(ServerTest, AnswersEscapeHTMLCharactersInTexts) {
  Create("<b>Tom & Jerry</b>");
  auto r = Raw(request("GET", "/api/tasks", port_));
  ASSERT_TRUE(r);
  EXPECT_NE(r->body.find(R"("title":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e")"),
            std::string::npos)
      << r->body;
  // Holds for the whole body and not just the title, so no other field may let one of these
  // characters through either.
  EXPECT_EQ(r->body.find_first_of("<>&"), std::string::npos) << r->body;
  EXPECT_EQ(r->Json()[0]["title"], "<b>Tom & Jerry</b>");
}

// The refusal names the status as the client sent it, quoted once: the
// escapes of the wire form belong to the answer's encoding, not to the text.
TEST_F(ServerTest, ErrorTextWithHTMLCharactersIsEscapedOnce) {
  int64_t id = Create("x");
  auto r = Raw(request("POST", "/api/tasks/" + std::to_string(id) + "/status", port_,
                       R"({"status":"<script>&"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  // Two layers are visible here. The quotes around the status belong to the message and are
  // escaped once by the JSON encoding, as are the HTML characters. The newline stands in a literal
  // of its own because a raw string would keep it as a backslash and an n.
  EXPECT_EQ(r->body, R"({"error":"unknown target status \"\u003cscript\u003e\u0026\""})"
                     "\n");
  EXPECT_EQ(r->Error(), "unknown target status \"<script>&\"");
}

// ---------------------------------------------------------------------------
// The front end (the fixture build).

TEST_F(ServerTest, FrontEndFilesAndFallback) {
  auto index = Call("GET", "/");
  ASSERT_EQ(index.status, 200);
  EXPECT_TRUE(index.Header("Content-Type").starts_with("text/html"))
      << index.Header("Content-Type");
  EXPECT_NE(index.body.find("fixture index"), std::string::npos) << index.body;

  // A path without a file gets the index page with a 200, so that the front end can resolve its
  // own addresses after a reload. This includes an API path that does not exist and /assets, which
  // is a directory and not a file.
  for (const char* path : {"/tasks/7", "/api/nothing", "/nested/", "/assets"}) {
    SCOPED_TRACE(path);
    auto r = Call("GET", path);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, index.body);
    EXPECT_TRUE(r.Header("Content-Type").starts_with("text/html"));
  }

  auto icon = Call("GET", "/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  // The length is given because the content starts with a zero byte: built from the literal alone,
  // the string would end there and be empty.
  EXPECT_EQ(icon.body, std::string("\0\0\1\0\1\0\x10\x10\0\0\xff\xfe", 12));
  EXPECT_FALSE(icon.Header("Content-Type").starts_with("text/html"));

  auto js = Call("GET", "/assets/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log(\"fixture app\");\n");
  EXPECT_NE(js.Header("Content-Type").find("javascript"), std::string::npos);

  auto part = Raw(request("GET", "/assets/app.js", port_, "", "Range: bytes=0-6\r\n", false));
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, "console");
  // Both ends of a range count, so 0 to 6 are the seven bytes of "console". The 28 is the length
  // of the whole script, including its newline.
  EXPECT_EQ(part->Header("Content-Range"), "bytes 0-6/28");

  auto post = Raw(request("POST", "/", port_, "{}"));
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(post->Header("Allow"), "GET, HEAD");
}

TEST_F(ServerTest, HeadSendsHeadersWithoutBody) {
  const std::string index = Call("GET", "/").body;
  const std::string models = Call("GET", "/api/models").body;
  Conn c(port_);
  ASSERT_TRUE(c.Connected());
  struct Case {
    std::string path;
    std::string length;
  };
  // The expected lengths come from the GET answers fetched above. All requests share one
  // connection, so a body sent by mistake after one head would spoil the reading of the next
  // answer.
  for (const Case& k :
       {Case{"/", std::to_string(index.size())}, Case{"/tasks/3", std::to_string(index.size())},
        Case{"/api/models", std::to_string(models.size())}}) {
    SCOPED_TRACE(k.path);
    ASSERT_TRUE(c.Send(request("HEAD", k.path, port_, "", "", false)));
    // The head announces a length but no bytes follow, so the reader is told that this is the
    // answer to a HEAD. Otherwise it would wait for a body until its time ran out.
    auto r = c.Read(testutil::kPatience, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->Header("Content-Length"), k.length);
    // No body follows the head: the next bytes would be taken for the next
    // answer's status line (the requests after it show that).
    EXPECT_EQ(c.Buffer(), "");
  }
  ASSERT_TRUE(c.Send(request("GET", "/health", port_, "", "", false)));
  auto h = c.Read();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->body, "{\"status\":\"ok\"}\n");
}

// ---------------------------------------------------------------------------

TEST_F(ServerTest, ListenOnABusyPortFails) {
  // Another program's socket.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  // The address starts out zeroed, so the port is 0 and the system picks a free one. It is known
  // only after binding, which is why getsockname is asked for it below.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int held = ntohs(a.sin_port);

  // The held port, and the port of our own running server.
  for (int port : {held, port_}) {
    SCOPED_TRACE(port);
    config::Config cfg = cfg_;
    cfg.Port = port;
    {
      // Shares the store and the scheduler with the running server and lives only within this
      // block. Its failed start and its destruction must leave both usable, which the requests at
      // the end of the test confirm.
      Server second(*store_, *sched_, nullptr, logger_, cfg, Options{.DevOrigin = std::string()});
      auto st = second.Listen();
      // The failure comes back as a value and not as an exception. It is asserted because reading
      // the error of a successful result is not allowed.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message, "bind: address already in use");
    }
  }
  ::close(fd);
  // The first server still answers every connection.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(Call("GET", "/health").status, 200);
}

}  // namespace
}  // namespace quorlane::server
