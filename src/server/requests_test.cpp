// The human-request endpoints and /mcp over real loopback HTTP: answers and
// refusals, the events each change sends, and the long wait, which must end
// with an answer, at its deadline or when its client goes away.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "server/server_fixture.hpp"

namespace quorlane::server {
namespace {

// Fixture and tests for the request routes and /mcp, run against a live server. Tests act over
// HTTP and then read the store directly, so both the answer and the stored row are checked. An
// EventStream opened before a change shows which events it sends and in what order. Waits run on
// threads of their own, and a test first sees the stored live flag go up before it answers, hangs
// up or moves the clock.
class RequestsTest : public ServerTest {
 protected:
  // Creates the request through the API, so its events are sent as for any client. A failure is
  // recorded without ending the test, and the id is then 0.
  int64_t NewRequest(int64_t task, const std::string& kind = "question", int64_t run = 0,
                     const std::string& title = "which way?") {
    ojson b = {{"task_id", task}, {"run_id", run}, {"kind", kind}, {"title", title}, {"body", "b"}};
    auto r = Call("POST", "/api/requests", b.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    auto j = r.Json();
    // The checks keep an error body from throwing here, so the status reported above stays the
    // visible failure.
    return j.is_object() && j.contains("id") ? j["id"].get<int64_t>() : 0;
  }

  // Reads the row from the store rather than over HTTP. On a store error the failure is recorded
  // and a default request comes back, so later comparisons fail instead of crashing.
  domain::HumanRequest Stored(int64_t id) {
    auto r = store_->GetHumanRequest(id);
    EXPECT_OK(r);
    return r ? *r : domain::HumanRequest{};
  }

  size_t RequestCount() {
    // An empty status means no filter, so decided requests count too.
    auto all = store_->ListHumanRequests("");
    EXPECT_OK(all);
    return all ? all->size() : 0;
  }

  // Whether the run has a session decides where an answer sends a task that awaits a human:
  // "resumable" with one, "queued" without.
  int64_t NewRun(int64_t task, const std::string& session = "") {
    auto run = store_->CreateRun(task, "", "quorlane/t", "/repo", "", 1);
    EXPECT_OK(run);
    if (!run) return 0;
    if (!session.empty()) {
      EXPECT_OK(store_->SetRunSessionID(run->ID, session));
    }
    return run->ID;
  }

  struct Waited {
    Reply reply;
  };
  // A wait on its own thread; the future is ready when the answer is whole.
  std::future<Waited> AwaitAsync(const std::string& path) {
    // The path is copied because the caller's string may be gone before the thread reads it. A
    // future from std::async blocks in its destructor until the call returns, so a test that drops
    // one still sits through the wait.
    return std::async(std::launch::async, [this, path] { return Waited{Call("GET", path)}; });
  }

  // limit is a deadline for the flag's change, never a speed check.
  ::testing::AssertionResult LiveWithin(int64_t id, bool live,
                                        std::chrono::milliseconds limit = testutil::kPatience) {
    // Polls the stored row, since the flag is changed on the server's threads.
    return testutil::Eventually([&] { return Stored(id).Live == live; }, limit,
                                live ? "the live flag to go up" : "the live flag to go down");
  }
};

// The query brings its own "?", as in "?timeout_sec=7".
std::string awaitPath(int64_t id, const std::string& query = "") {
  return "/api/requests/" + std::to_string(id) + "/await" + query;
}

// ---------------------------------------------------------------------------
// Create, list, get.

TEST_F(RequestsTest, CreateAnswersAndRefusalsStoreNothing) {
  int64_t task = Create("t");
  const std::string t = std::to_string(task);
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // Kinds match by exact case, and values are not converted: a task id in quotes, a numeric kind
  // and a fractional run id are all invalid JSON here. An unknown task is a 404 instead, since the
  // body itself is well formed.
  const Case cases[] = {
      {R"({"task_id":)" + t + R"(,"kind":"Question"})", 400,
       "kind must be question, demo, or capture_approval"},
      {R"({"task_id":)" + t + R"(,"kind":"DEMO"})", 400,
       "kind must be question, demo, or capture_approval"},
      {R"({"task_id":99999,"kind":"question"})", 404, "task not found"},
      {"", 400, "invalid JSON"},
      {"not json", 400, "invalid JSON"},
      {"[1]", 400, "invalid JSON"},
      {R"({"task_id":")" + t + R"(","kind":"question"})", 400, "invalid JSON"},
      {R"({"task_id":)" + t + R"(,"kind":5})", 400, "invalid JSON"},
      {R"({"task_id":)" + t + R"(,"kind":"question","run_id":1.5})", 400, "invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Call("POST", "/api/requests", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Error(), c.error);
  }
  // One count after the loop covers all the refusals above.
  EXPECT_EQ(RequestCount(), 0u);

  // A refused Origin or Host stops the request before it is created.
  const std::string good = R"({"task_id":)" + t + R"(,"kind":"question","title":"x"})";
  // Written out as raw HTTP to control the headers. The body is a valid one, so the 403 can come
  // only from the Origin.
  auto foreign =
      Raw(request("POST", "/api/requests", port_, good, "Origin: http://evil.example\r\n"));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  auto badHost = Raw("POST /api/requests HTTP/1.1\r\nHost: evil.example:" + std::to_string(port_) +
                     "\r\nContent-Length: " + std::to_string(good.size()) + "\r\n\r\n" + good);
  ASSERT_TRUE(badHost);
  EXPECT_EQ(badHost->status, 403);
  EXPECT_EQ(RequestCount(), 0u);

  // An accepted request closes the test, showing that the zero counts above were not due to a
  // route that stores nothing.
  auto ok = Call("POST", "/api/requests",
                 R"({"task_id":)" + t + R"(,"run_id":0,"kind":"demo","title":"show","body":"b"})");
  ASSERT_EQ(ok.status, 201) << ok.body;
  auto j = ok.Json();
  EXPECT_EQ(j["task_id"], task);
  EXPECT_EQ(j["kind"], "demo");
  EXPECT_EQ(j["title"], "show");
  EXPECT_EQ(j["status"], "pending");
  // Nobody waits on it yet; live goes up only during a wait.
  EXPECT_EQ(j["live"], false);
  EXPECT_EQ(RequestCount(), 1u);
}

TEST_F(RequestsTest, ListFiltersAndGetRefusesBadIDs) {
  int64_t task = Create("t");
  int64_t a = NewRequest(task);
  int64_t b = NewRequest(task, "demo");
  // Set in the store directly, so the list has a decided request without going through the deny
  // route.
  ASSERT_OK(store_->SetHumanRequestStatus(b, "denied"));

  struct ListCase {
    std::string query;
    std::vector<int64_t> ids;
  };
  // An unknown status is no error; it simply matches nothing.
  const ListCase lists[] = {
      {"", {a, b}}, {"?status=pending", {a}}, {"?status=denied", {b}}, {"?status=nonsense", {}}};
  for (const auto& c : lists) {
    SCOPED_TRACE(c.query);
    auto r = Call("GET", "/api/requests" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = r.Json();
    ASSERT_TRUE(j.is_array()) << r.body;
    std::vector<int64_t> got;
    for (const auto& e : j) got.push_back(e["id"].get<int64_t>());
    EXPECT_EQ(got, c.ids);
  }

  auto one = Call("GET", "/api/requests/" + std::to_string(a));
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.Json()["id"], a);
  EXPECT_EQ(Call("GET", "/api/requests/99999").Error(), "request not found");
  EXPECT_EQ(Call("GET", "/api/requests/99999").status, 404);
  // "%201" decodes to a space and a 1. With "1.5" and "1x" it shows that the whole segment must be
  // a number: neither leading blanks nor trailing characters are skipped.
  for (const char* bad : {"abc", "%201", "1.5", "1x"}) {
    SCOPED_TRACE(bad);
    auto r = Raw(request("GET", std::string("/api/requests/") + bad, port_));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->Error(), "invalid request id");
  }
}

// ---------------------------------------------------------------------------
// Respond, approve, deny and the events they send.

TEST_F(RequestsTest, RespondStoresTheCommentMovesTheTaskAndSendsEvents) {
  // Three tasks for the three outcomes of an answer: awaiting a human with a session, awaiting one
  // without, and not awaiting at all, in which case the status stays as it was.
  int64_t withSession = Create("s", "awaiting_human");
  NewRun(withSession, "sess-1");
  int64_t noSession = Create("n", "awaiting_human");
  NewRun(noSession);
  int64_t backlog = Create("b", "backlog");
  struct Case {
    int64_t task;
    std::string body;
    std::string comment;
    std::string taskAfter;
  };
  const Case cases[] = {
      {withSession, R"({"body":"body","result":"ok"})", "**Result:** ok\n\nbody", "resumable"},
      {noSession, R"({"body":"just text"})", "just text", "queued"},
      {backlog, R"({"body":"x","result":"ok"})", "**Result:** ok\n\nx", "backlog"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Created before the stream opens, so the events of the creation do not mix with those of the
    // answer.
    int64_t id = NewRequest(c.task);
    const std::string path = "/api/requests/" + std::to_string(id);
    EventStream s(port_);
    ASSERT_TRUE(s.Open());
    auto r = Call("POST", path + "/respond", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    auto comment = r.Json();
    EXPECT_EQ(comment["body"], c.comment);
    EXPECT_EQ(comment["author"], "user");
    EXPECT_EQ(comment["task_id"], c.task);

    // The request set first (the pending list, now without it), then the
    // tasks, then the status, each once.
    auto e = s.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, "request");
    // Each round answers the only pending request, so the list is empty every time.
    EXPECT_EQ(e->data, "[]");
    e = s.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, "task");
    e = s.Next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, "status");
    // Fails on a repeated or additional event, which the three reads above would not notice.
    ExpectOnlyMarkerNext(s, "after the answer");

    auto stored = Stored(id);
    EXPECT_EQ(stored.Status, "answered");
    // The request points at the comment its answer created, which is how a reader gets from one to
    // the other.
    EXPECT_EQ(stored.ResponseCommentID, comment["id"].get<int64_t>());
    EXPECT_EQ(TaskStatus(c.task), c.taskAfter);

    // Once answered, a request refuses every verb, not just a second reply. The 409 has to come
    // before any comment is stored; the count after the loop checks that.
    for (const char* verb : {"/respond", "/approve", "/deny"}) {
      auto again = Call("POST", path + verb, R"({"body":"twice"})");
      EXPECT_EQ(again.status, 409) << verb;
      EXPECT_EQ(again.Error(), "request is not pending") << verb;
    }
  }
  // The backlog task had one accepted answer and one refused reply, so exactly one comment may
  // exist.
  auto comments = store_->CommentsForTask(backlog);
  ASSERT_OK(comments);
  EXPECT_EQ(comments->size(), 1u) << "a refused reply stores no comment";
}

TEST_F(RequestsTest, RespondRefusesBadBodiesAndIDs) {
  int64_t task = Create("t");
  int64_t id = NewRequest(task);
  const std::string path = "/api/requests/" + std::to_string(id) + "/respond";
  // Covers an empty body, text that is not JSON, each field with the wrong type, and an array in
  // place of the object.
  for (const char* body : {"", "nope", R"({"body":1})", R"({"result":["ok"]})", "[]"}) {
    SCOPED_TRACE(body);
    auto r = Call("POST", path, body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Error(), "invalid JSON");
  }
  // The body is checked before the service is called, so a refusal leaves the request open and the
  // task without a comment.
  EXPECT_EQ(Stored(id).Status, "pending");
  auto comments = store_->CommentsForTask(task);
  ASSERT_OK(comments);
  EXPECT_TRUE(comments->empty());
  // "{}" is an acceptable body, so these two refusals come from the id alone: one is unreadable,
  // the other unknown.
  EXPECT_EQ(Call("POST", "/api/requests/abc/respond", "{}").Error(), "invalid request id");
  EXPECT_EQ(Call("POST", "/api/requests/99999/respond", "{}").status, 404);
}

TEST_F(RequestsTest, ApproveTakesAnyBodyAndOnlyScopeRunGrants) {
  int64_t task = Create("t");
  int64_t granted = NewRun(task);
  int64_t other = NewRun(task);
  struct Case {
    std::string body;
    int64_t run;
  };
  // The bodies that must not grant go to the run other, so a grant made by mistake shows at the
  // end, where that run has to ask again. The one real grant comes last.
  const Case cases[] = {
      {"", other},
      {"not json", other},
      {R"({"scope":7})", other},
      {R"({"scope":"task"})", other},
      {R"({"scope":"run"})", 0},  // run 0: nothing to grant
      {R"({"scope":"run"})", granted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Every round needs a new request, because an approved one is no longer pending.
    int64_t id = NewRequest(task, "capture_approval", c.run);
    auto r = Call("POST", "/api/requests/" + std::to_string(id) + "/approve", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, "{\"status\":\"approved\"}\n");
    // "approved" appears only in the reply; the stored status is "answered", the same as after a
    // response.
    EXPECT_EQ(Stored(id).Status, "answered");
  }

  // The granted run's next capture approval is answered at once and sends
  // no "request": the marker is the next event.
  EventStream s(port_);
  ASSERT_TRUE(s.Open());
  auto r = Call("POST", "/api/requests",
                ojson{{"task_id", task}, {"run_id", granted}, {"kind", "capture_approval"}}.dump());
  ASSERT_EQ(r.status, 201) << r.body;
  auto answer = r.Json();
  EXPECT_EQ(answer["status"], "answered");
  // The row is read back because the grant answers the request during its creation; the reply must
  // show that final state and not the pending one before it.
  const auto stored = Stored(answer["id"].get<int64_t>());
  EXPECT_EQ(stored.Status, "answered");
  EXPECT_NE(stored.AnsweredAt, "");
  EXPECT_EQ(answer["answered_at"], stored.AnsweredAt) << "the answer is the row as stored";
  ExpectOnlyMarkerNext(s, "after-granted");

  // Every other run, run 0 included, still asks.
  for (int64_t run : {other, int64_t{0}}) {
    int64_t id = NewRequest(task, "capture_approval", run);
    EXPECT_EQ(Stored(id).Status, "pending") << run;
    auto e = s.NextOf("request");
    ASSERT_TRUE(e);
    // The closing comma belongs to the match: without it, id 1 would also be found in "id":12.
    EXPECT_NE(e->data.find("\"id\":" + std::to_string(id) + ","), std::string::npos) << e->data;
  }
}

TEST_F(RequestsTest, EveryChangeSendsPendingRequestsThenTasksThenStatus) {
  // Two tasks, so that completing one can be seen to leave the other's request alone.
  int64_t task = Create("t");
  int64_t other = Create("o");
  EventStream s(port_);
  ASSERT_TRUE(s.Open());
  // A new request also raises its notification, after the pair.
  auto next = [&] {
    auto e = s.Next();
    while (e && e->type == "notification") e = s.Next();
    return e;
  };
  // pending is the full expected list, in order of creation. A failed ASSERT leaves only this
  // lambda; the test goes on with the next step.
  auto expectPair = [&](const std::vector<int64_t>& pending) {
    auto e = next();
    ASSERT_TRUE(e);
    ASSERT_EQ(e->type, "request");
    std::vector<int64_t> got;
    for (const auto& r : ojson::parse(e->data)) {
      EXPECT_EQ(r["status"], "pending");
      got.push_back(r["id"].get<int64_t>());
    }
    EXPECT_EQ(got, pending);
    // The task list shows its requests too: a page need not fetch it.
    e = next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, "task");
    // The list is fetched after the event was sent, which is sound only because nothing changes
    // the tasks in between.
    EXPECT_EQ(ojson::parse(e->data), TaskList());
    e = next();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->type, "status");
  };
  int64_t a = NewRequest(task);
  expectPair({a});
  int64_t b = NewRequest(task, "demo");
  expectPair({a, b});
  int64_t c = NewRequest(other);
  expectPair({a, b, c});

  auto denied = Call("POST", "/api/requests/" + std::to_string(b) + "/deny");
  ASSERT_EQ(denied.status, 200);
  EXPECT_EQ(denied.body, "{\"status\":\"denied\"}\n");
  // The event carries the whole pending list and not just the change, so the denied request is
  // simply missing from it.
  expectPair({a, c});
  EXPECT_EQ(Call("POST", "/api/requests/" + std::to_string(b) + "/deny").status, 409);
  EXPECT_EQ(Call("POST", "/api/requests/99999/deny").Error(), "request not found");

  // Completing a task cancels its pending requests; the others stay.
  auto done = Call("POST", "/api/tasks/" + std::to_string(task) + "/complete");
  ASSERT_EQ(done.status, 200) << done.body;
  // Completing a task sends other events as well, so this looks for the next "request" and does
  // not check the order.
  auto e = s.NextOf("request");
  ASSERT_TRUE(e);
  // The one left is c, of the other task. The checks below also show that canceling touches
  // pending requests only: b was denied before and stays so.
  EXPECT_EQ(ojson::parse(e->data).size(), 1u) << e->data;
  EXPECT_EQ(Stored(a).Status, "canceled");
  EXPECT_EQ(Stored(b).Status, "denied");
  EXPECT_EQ(Stored(c).Status, "pending");

  auto dismissed = Call("POST", "/api/tasks/" + std::to_string(other) + "/dismiss");
  ASSERT_EQ(dismissed.status, 200) << dismissed.body;
  // Dismissing cancels in the same way as completing, and with c gone nothing is pending.
  e = s.NextOf("request");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->data, "[]");
  EXPECT_EQ(Stored(c).Status, "canceled");
}

// ---------------------------------------------------------------------------
// The wait.

// The waits that run to their deadline, on a clock moved by hand.
class RequestsClockTest : public RequestsTest {
 protected:
  // GoogleTest runs the constructor before SetUp, so the clock is in place by then. As a member,
  // time_ is already built when this body runs.
  RequestsClockTest() { waits_ = &time_; }
  testutil::ManualClock time_;
};

// timeout_sec absent, not a number or 0 waits 55 s: a wait of 7 s begun after
// them runs out, and at 50 s, well past it and the 5 s floor, the waits are
// still open and live; each then ends with its answer, at the next tick.
TEST_F(RequestsClockTest, AwaitWithoutAUsableTimeoutWaitsTheDefault) {
  int64_t task = Create("t");
  // Created first and left alone: the oldest request, which has to sort behind the live ones.
  int64_t idle = NewRequest(task, "question", 0, "nobody waits");
  const char* queries[] = {"", "?timeout_sec=abc", "?timeout_sec=0", "?timeout_sec=-3"};
  std::vector<int64_t> ids;
  std::vector<std::future<Waited>> waits;
  std::future<Waited> sentinel;
  // Declared after the futures and so destroyed before them. If the test ends early, their
  // destructors block until the waits return, which they would not do on a clock that stands
  // still.
  testutil::AdvanceOnExit guard{time_};
  for (const char* q : queries) {
    ids.push_back(NewRequest(task));
    waits.push_back(AwaitAsync(awaitPath(ids.back(), q)));
  }
  // The flag going up shows that the wait has begun on the server. Moving the clock before that
  // would shift its deadline.
  for (int64_t id : ids) ASSERT_TRUE(LiveWithin(id, true)) << id;

  // Live requests come before the older idle one.
  auto list = Call("GET", "/api/requests").Json();
  // Four waits and the idle request make five entries.
  ASSERT_EQ(list.size(), ids.size() + 1);
  EXPECT_EQ(list.back()["id"], idle);
  EXPECT_EQ(list.back()["live"], false);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(list[i]["live"], true);

  const int64_t later = NewRequest(task);
  sentinel = AwaitAsync(awaitPath(later, "?timeout_sec=7"));
  // Each future is paired with the second at which it should end. The four default waits are
  // listed at 55, beyond the 50 steps taken, so they must stay open, while the sentinel ending at
  // 7 proves that the clock does drive the waits.
  std::vector<std::pair<std::future<Waited>*, int>> ends = {{&sentinel, 7}};
  for (auto& w : waits) ends.emplace_back(&w, 55);
  ASSERT_TRUE(testutil::EndsAtSteps(time_, 1s, 50, ends));
  EXPECT_EQ(sentinel.get().reply.Json()["status"], "pending");
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    // The row is checked along with the open connection: after 50 s the flag must still be up and
    // the request undecided.
    EXPECT_TRUE(Stored(ids[i]).Live);
    EXPECT_EQ(Stored(ids[i]).Status, "pending");
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(queries[i]);
    // The waits still open must all be asleep before the clock moves, or a tick could miss one.
    // Each round ends one wait, so the number falls from 4 to 1.
    ASSERT_TRUE(time_.WaitSleepers(ids.size() - i));
    ASSERT_EQ(
        Call("POST", "/api/requests/" + std::to_string(ids[i]) + "/respond", R"({"body":"go"})")
            .status,
        200);
    // One tick per round takes the clock from 50 to 54 at the last wait. That is short of 55, so
    // even this one ends by its answer and not by its deadline.
    time_.Advance(1s);
    // This limit is real time, for the reply to arrive; the manual clock has no part in it.
    ASSERT_EQ(waits[i].wait_for(testutil::kPatience), std::future_status::ready)
        << "the wait did not end with its answer";
    auto w = waits[i].get();
    EXPECT_EQ(w.reply.status, 200);
    EXPECT_EQ(w.reply.Header("Content-Type"), "application/json");
    auto j = w.reply.Json();
    EXPECT_EQ(j["id"], ids[i]);
    EXPECT_EQ(j["status"], "answered");
    EXPECT_TRUE(j.contains("response_comment_id")) << w.reply.body;
    // Polled, so the flag may go down shortly after the reply has arrived.
    EXPECT_TRUE(LiveWithin(ids[i], false));
  }
}

// timeout_sec 2 is raised to the 5 s floor, and far from the default of 55 s.
TEST_F(RequestsClockTest, AwaitEndsAtTheFloorOfAShortTimeout) {
  int64_t task = Create("t");
  int64_t id = NewRequest(task);
  auto wait = AwaitAsync(awaitPath(id, "?timeout_sec=2"));
  testutil::AdvanceOnExit guard{time_};
  // One wait, due at second 5 of 5. Ending at 2 would mean the floor was not applied, and staying
  // open would mean the default was used.
  std::vector<std::pair<std::future<Waited>*, int>> ends = {{&wait, 5}};
  ASSERT_TRUE(testutil::EndsAtSteps(time_, 1s, 5, ends));
  auto w = wait.get();
  ASSERT_EQ(w.reply.status, 200) << w.reply.body;
  EXPECT_EQ(w.reply.Json()["status"], "pending");
  EXPECT_EQ(w.reply.Json()["id"], id);
  // Read once, without polling: when the wait runs out, the flag has to be down by the time the
  // reply is whole.
  EXPECT_FALSE(Stored(id).Live);
  EXPECT_EQ(Stored(id).Status, "pending");
}

// These answers come before any wait starts. The test runs without the manual clock, so a wait
// begun by mistake would last in real time.
TEST_F(RequestsTest, AwaitAnswersDecidedAndRefusedAtOnce) {
  int64_t task = Create("t");
  struct Case {
    std::string verb;
    std::string status;
  };
  // An approved request is stored as "answered", so the status expected is not the name of the
  // verb.
  const Case decided[] = {{"/deny", "denied"}, {"/approve", "answered"}};
  for (const auto& c : decided) {
    SCOPED_TRACE(c.verb);
    int64_t id = NewRequest(task);
    ASSERT_EQ(Call("POST", "/api/requests/" + std::to_string(id) + c.verb).status, 200);
    // A live flag the wait must leave alone: a wait that touched it would
    // lower it on its way out.
    ASSERT_OK(store_->SetHumanRequestLive(id, true));
    // get() follows at once, so the call runs to its end before anything is checked.
    auto w = AwaitAsync(awaitPath(id, "?timeout_sec=30")).get();
    ASSERT_EQ(w.reply.status, 200);
    EXPECT_EQ(w.reply.Json()["status"], c.status);
    EXPECT_TRUE(Stored(id).Live);
  }
  struct Refusal {
    std::string path;
    int status;
    std::string error;
  };
  // The last path has a usable timeout, which shows that it does not save a bad id.
  const Refusal refusals[] = {
      {awaitPath(99999), 404, "request not found"},
      {"/api/requests/abc/await", 400, "invalid request id"},
      {"/api/requests/1.5/await?timeout_sec=30", 400, "invalid request id"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.path);
    auto w = AwaitAsync(c.path).get();
    EXPECT_EQ(w.reply.status, c.status);
    EXPECT_EQ(w.reply.Error(), c.error);
    EXPECT_FALSE(w.reply.Has("Transfer-Encoding")) << "answered before any wait";
  }
}

// The same for both ways of waiting: the await route and an MCP tool.
TEST_F(RequestsTest, WaitWhoseClientLeavesLowersLiveAndKeepsItPending) {
  int64_t task = Create("t");
  for (bool viaMcp : {false, true}) {
    SCOPED_TRACE(viaMcp ? "mcp await_request" : "await route");
    int64_t id = NewRequest(task);
    std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":)"
                       R"("await_request","arguments":{"request_id":)" +
                       std::to_string(id) + "}}}";
    // A bare connection rather than Call, since the test has to hang up before any reply.
    Conn c(port_);
    ASSERT_TRUE(c.Connected());
    ASSERT_TRUE(c.Send(viaMcp ? request("POST", "/mcp?task=" + std::to_string(task), port_, body)
                              : request("GET", awaitPath(id, "?timeout_sec=60"), port_)));
    // Without this the flag might not be up yet when the client leaves, and the check for it going
    // down would pass without a wait.
    ASSERT_TRUE(LiveWithin(id, true));
    // Counted while the wait is open, so the connection's thread is included and its end shows as
    // a lower number.
    int before = testutil::ThreadCount();
    c.Close();
    // Well before the wait's own end (60 s here, the setting's ten minutes
    // over MCP).
    EXPECT_TRUE(LiveWithin(id, false)) << "live still up after the client left";
    // A client that leaves decides nothing: the request stays open for a person to answer or for a
    // new wait.
    EXPECT_EQ(Stored(id).Status, "pending");
    // The connection's thread ends with it.
    EXPECT_TRUE(testutil::Eventually([&] { return testutil::ThreadCount() < before; },
                                     "the connection's thread to end"));
  }
}

// ---------------------------------------------------------------------------
// /mcp over HTTP.

std::string rpc(const std::string& id, const std::string& method, const std::string& params = "") {
  // The object stays open here; the return adds the last brace, after the optional params.
  std::string s = R"({"jsonrpc":"2.0",)";
  if (!id.empty()) s += R"("id":)" + id + ",";
  s += R"("method":")" + method + "\"";
  if (!params.empty()) s += R"(,"params":)" + params;
  return s + "}";
}

TEST_F(RequestsTest, McpEnvelopeAndNotifications) {
  auto get = Call("GET", "/mcp");
  ASSERT_EQ(get.status, 200);
  // Compared as a prefix, so a charset after the type is accepted.
  EXPECT_EQ(get.Header("Content-Type").rfind("text/event-stream", 0), 0u)
      << get.Header("Content-Type");
  EXPECT_EQ(get.body, "event: endpoint\ndata: {\"url\":\"/mcp\"}\n\n");

  // The id 1.0 must come back as it was written, not as 1. JSON comparison treats the two as
  // equal, so the check below looks at the text of the body.
  auto init = Call("POST", "/mcp", rpc("1.0", "initialize", R"({"protocolVersion":"1999-01-01"})"));
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(init.Header("Content-Type"), "application/json");
  EXPECT_TRUE(init.body.starts_with(R"({"jsonrpc":"2.0","id":1.0,"result":{)")) << init.body;
  // The client asked for a version the server does not speak, and the server names its own instead
  // of failing.
  EXPECT_EQ(init.Json()["result"]["protocolVersion"], "2025-03-26");

  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // Notifications get a bare status and no body. Protocol errors still travel with HTTP 200, the
  // error being inside the envelope. A batch in an array counts as a parse error, and such a reply
  // has no id because none could be read.
  const Case cases[] = {
      {rpc("", "notifications/initialized"), 204, ""},
      {rpc("", "notifications/cancelled", R"({"requestId":3})"), 202, ""},
      {"not json", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"
       "\n"},
      {"[" + rpc("1", "ping") + "]", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"parse error"}})"
       "\n"},
      {rpc(R"("a")", "ping"), 200,
       R"({"jsonrpc":"2.0","id":"a","result":{}})"
       "\n"},
      {rpc("7", "tools/call"), 200,
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"invalid params"}})"
       "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = Call("POST", "/mcp", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
}

TEST_F(RequestsTest, McpAskHumanWaitsForTheAnswerGivenOverTheAPI) {
  int64_t task = Create("t");
  int64_t run = NewRun(task, "sess");
  const std::string path = "/mcp?task=" + std::to_string(task) + "&run=" + std::to_string(run);
  // On its own thread, because the call returns only once the question is answered below. path and
  // rpc's arguments are read there, and path outlives the future, which is declared after it.
  auto call = std::async(std::launch::async, [&] {
    return Call(
        "POST", path,
        rpc("3", "tools/call",
            R"({"name":"ask_human","arguments":{"question":"Which DB?","context":"ctx"}})"));
  });
  int64_t id = 0;
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto all = store_->ListHumanRequests("pending");
        // Existing is not enough: the request must be live, so that the answer below reaches a
        // call already waiting.
        if (!all || all->empty() || !all->front().Live) return false;
        id = all->front().ID;
        return true;
      },
      "the tool's request to go live"));
  auto req = Stored(id);
  // The tool's arguments name neither task nor run; both come from the query of the URL.
  EXPECT_EQ(req.TaskID, task);
  EXPECT_EQ(req.RunID, run);
  EXPECT_EQ(req.Title, "Which DB?");
  // The question serves as the title and also opens the body, with the context after a rule.
  EXPECT_EQ(req.Body, "Which DB?\n\n---\n\nctx");
  // Still open with its request live: it waits (the reply below shows for
  // what).
  EXPECT_EQ(call.wait_for(0s), std::future_status::timeout) << "the tool call waits";

  ASSERT_EQ(Call("POST", "/api/requests/" + std::to_string(id) + "/respond",
                 R"({"body":"Use SQLite.","result":"sqlite"})")
                .status,
            200);
  ASSERT_EQ(call.wait_for(testutil::kPatience), std::future_status::ready);
  auto r = call.get();
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = r.Json();
  EXPECT_EQ(j["id"], 3);
  EXPECT_EQ(j["result"]["isError"], false) << r.body;
  // The tool's payload is JSON held as text inside the JSON reply, so it is parsed a second time.
  auto payload = ojson::parse(j["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(payload["status"], "answered");
  EXPECT_EQ(payload["request_id"], id);
  // reply is the whole comment as stored, with the result line in front; result carries that value
  // alone.
  EXPECT_EQ(payload["reply"], "**Result:** sqlite\n\nUse SQLite.");
  EXPECT_EQ(payload["result"], "sqlite");
  // The agent had the reply while it waited, so no later run gets it again.
  auto fresh = store_->UnconsumedComments(task);
  ASSERT_OK(fresh);
  EXPECT_TRUE(fresh->empty());
  EXPECT_FALSE(Stored(id).Live);
}

TEST_F(RequestsTest, McpCreatesNothingForCaptureOrAForeignOrigin) {
  int64_t task = Create("t");
  const std::string path = "/mcp?task=" + std::to_string(task);
  // An object and a plain string as arguments: both get the same answer, "unavailable".
  for (const char* args : {R"({"target":{"display":0}})", R"("junk")"}) {
    SCOPED_TRACE(args);
    auto r = Call("POST", path,
                  rpc("1", "tools/call",
                      std::string(R"({"name":"capture_screen","arguments":)") + args + "}"));
    ASSERT_EQ(r.status, 200);
    auto result = r.Json()["result"];
    // A tool that fails reports it inside a normal result, with isError set, and not as an error
    // of the envelope; hence HTTP 200 and a result to read.
    EXPECT_EQ(result["isError"], true);
    EXPECT_TRUE(result["content"][0]["text"].get<std::string>().starts_with(
        R"({"status":"unavailable","error":)"))
        << r.body;
  }
  // A valid question that would create a request if it were let in, so the zero count at the end
  // means something. Its wait is kept to 5 s.
  const std::string ask =
      rpc("2", "tools/call", R"({"name":"ask_human","arguments":{"question":"q","wait_sec":5}})");
  auto foreign = Raw(request("POST", path, port_, ask, "Origin: http://evil.example\r\n"));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  // The same message with a foreign Host and no Origin, so each header is shown to be refused by
  // itself.
  auto badHost = Raw("POST " + path + " HTTP/1.1\r\nHost: evil.example\r\nContent-Length: " +
                     std::to_string(ask.size()) + "\r\n\r\n" + ask);
  ASSERT_TRUE(badHost);
  EXPECT_EQ(badHost->status, 403);
  // Taken at the end, so it covers both capture calls and both refused questions.
  EXPECT_EQ(RequestCount(), 0u);
}

}  // namespace
}  // namespace quorlane::server
