// Long waits on human requests against the real daemon: a wait ends with the
// answer, at its deadline or when its client goes away; many waits beside
// event streams leave the daemon answering, and it stops cleanly with waits
// open.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/store.hpp"
#include "support/daemon.hpp"
#include "support/loopback_conn.hpp"

namespace quorlane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testutil::DaemonProcess;
using testutil::ExpectCleanStop;

using Conn = testutil::LoopbackConn;

std::string get(int port, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

class WaitE2ETest : public ::testing::Test {
 protected:
  int port() const { return world_.Port(); }

  std::unique_ptr<DaemonProcess> start() {
    auto q = std::make_unique<DaemonProcess>(QUORLANE_BINARY, std::vector<std::string>{"serve"},
                                             world_.Env(world_.Data()), world_.Root());
    EXPECT_TRUE(q->WaitForLog("quorlane serving on 127.0.0.1:" + std::to_string(port())));
    return q;
  }

  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port());
    c->set_connection_timeout(10, 0);
    c->set_read_timeout(120, 0);
    c->set_write_timeout(60, 0);
    return c;
  }

  // One task, written before the daemon starts; backlog, so nothing runs it.
  int64_t plantTask() {
    fs::create_directories(world_.Data());
    auto st = store::Store::Open(world_.Data() + "/quorlane.db");
    EXPECT_TRUE(st) << st.error().message;
    if (!st) return 0;
    auto t = (*st)->CreateTask("waits on a human", "prompt", "", "medium", "", "backlog");
    EXPECT_TRUE(t) << t.error().message;
    return t ? t->ID : 0;
  }

  int64_t newRequest(int64_t task) {
    auto r = client()->Post("/api/requests",
                            json{{"task_id", task}, {"kind", "question"}, {"title", "q"}}.dump(),
                            "application/json");
    EXPECT_TRUE(r);
    if (!r) return 0;
    EXPECT_EQ(r->status, 201) << r->body;
    return json::parse(r->body)["id"].get<int64_t>();
  }

  json fetch(int64_t id) {
    auto r = client()->Get("/api/requests/" + std::to_string(id));
    if (!r || r->status != 200) return json();
    return json::parse(r->body);
  }

  // A deadline for the flag's change, never a speed check.
  ::testing::AssertionResult liveWithin(int64_t id, bool live) {
    return testutil::Eventually(
        [&] {
          auto j = fetch(id);
          return j.is_object() && j["live"] == live;
        },
        live ? "the live flag to go up" : "the live flag to go down");
  }

  struct Waited {
    int status = 0;
    json body;
    Clock::time_point ended;
  };
  std::future<Waited> awaitAsync(int64_t id, const std::string& query) {
    return std::async(std::launch::async, [this, id, query] {
      Waited w;
      auto r = client()->Get("/api/requests/" + std::to_string(id) + "/await" + query);
      w.ended = Clock::now();
      if (r) {
        w.status = r->status;
        w.body = json::parse(r->body, nullptr, false);
      }
      return w;
    });
  }

  testutil::DaemonWorld world_;
};

TEST_F(WaitE2ETest, WaitEndsWithinATickOfTheAnswerAndAtItsDeadline) {
  const int64_t task = plantTask();
  auto q = start();
  const int64_t answered = newRequest(task);
  const int64_t ignored = newRequest(task);

  auto started = Clock::now();
  auto short_ = awaitAsync(ignored, "?timeout_sec=2");
  // Far longer than the deadline below: only the answer can end it in time.
  auto long_ = awaitAsync(answered, "?timeout_sec=120");
  ASSERT_TRUE(liveWithin(answered, true));
  std::this_thread::sleep_for(1200ms);
  auto reply = client()->Post("/api/requests/" + std::to_string(answered) + "/respond",
                              R"({"body":"yes"})", "application/json");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200) << reply->body;
  auto replied = Clock::now();

  auto w = long_.get();
  EXPECT_LT(w.ended - replied, testutil::kPatience) << "the answer did not end the wait";
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body["status"], "answered");
  EXPECT_EQ(w.body["response_comment_id"], json::parse(reply->body)["id"]);

  // timeout_sec 2 is raised to the 5 s floor.
  auto s = short_.get();
  EXPECT_GE(seconds(s.ended - started), 4.8);
  EXPECT_LT(s.ended - started, testutil::kPatience) << "it did not end at the floor";
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body["status"], "pending");
  EXPECT_TRUE(liveWithin(ignored, false));
  EXPECT_TRUE(liveWithin(answered, false));
  ExpectCleanStop(*q);
}

TEST_F(WaitE2ETest, WaitOnADecidedRequestEndsAtOnce) {
  const int64_t task = plantTask();
  auto q = start();
  const int64_t id = newRequest(task);
  auto denied = client()->Post("/api/requests/" + std::to_string(id) + "/deny");
  ASSERT_TRUE(denied);
  ASSERT_EQ(denied->status, 200);
  // A flag the wait must leave alone, set beside the running daemon: a wait
  // that raised it would lower it on its way out.
  {
    auto st = store::Store::Open(world_.Data() + "/quorlane.db");
    ASSERT_TRUE(st) << st.error().message;
    auto set = (*st)->SetHumanRequestLive(id, true);
    ASSERT_TRUE(set) << set.error().message;
  }
  ASSERT_EQ(fetch(id)["live"], true);
  auto w = awaitAsync(id, "?timeout_sec=30").get();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body["status"], "denied");
  EXPECT_EQ(w.body["live"], true);
  EXPECT_EQ(fetch(id)["live"], true);
  ExpectCleanStop(*q);
}

TEST_F(WaitE2ETest, KilledClientLowersLiveAndLeavesTheRequestPending) {
  const int64_t task = plantTask();
  auto q = start();
  const int64_t id = newRequest(task);
  Conn c(port());
  c.Send(get(port(), "/api/requests/" + std::to_string(id) + "/await?timeout_sec=60"));
  ASSERT_TRUE(liveWithin(id, true));
  c.Close();
  // Well before the wait's own end at 60 s.
  EXPECT_TRUE(liveWithin(id, false)) << "still live after the client left";
  EXPECT_EQ(fetch(id)["status"], "pending");
  ExpectCleanStop(*q);
}

// Forty waits and twenty event streams at once: the daemon keeps answering,
// every wait is live, and closing them all lowers every flag.
TEST_F(WaitE2ETest, ManyWaitsAndStreamsLeaveTheDaemonAnswering) {
  constexpr int kWaits = 40, kStreams = 20;
  const int64_t task = plantTask();
  auto q = start();
  std::vector<int64_t> ids;
  for (int i = 0; i < kWaits; ++i) ids.push_back(newRequest(task));
  std::vector<std::unique_ptr<Conn>> conns;
  for (int64_t id : ids) {
    conns.push_back(std::make_unique<Conn>(port()));
    conns.back()->Send(
        get(port(), "/api/requests/" + std::to_string(id) + "/await?timeout_sec=120"));
  }
  for (int i = 0; i < kStreams; ++i) {
    conns.push_back(std::make_unique<Conn>(port()));
    conns.back()->Send(get(port(), "/api/events"));
  }
  for (int64_t id : ids) ASSERT_TRUE(liveWithin(id, true)) << id;

  auto api = client();
  for (int i = 0; i < 50; ++i) {
    auto h = api->Get("/health");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
  }
  // Each answer reaches its stream while the waits go on.
  auto reply = api->Post("/api/requests/" + std::to_string(ids[0]) + "/respond",
                         R"({"body":"first"})", "application/json");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  std::string first;
  auto deadline = Clock::now() + testutil::kPatience;
  while (first.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
    ASSERT_NE(conns[0]->Read(first, deadline), Conn::Got::Closed);
  }
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;

  conns.clear();
  for (size_t i = 1; i < ids.size(); ++i) {
    EXPECT_TRUE(liveWithin(ids[i], false)) << ids[i];
    EXPECT_EQ(fetch(ids[i])["status"], "pending");
  }
  api.reset();
  ExpectCleanStop(*q);
}

TEST_F(WaitE2ETest, SigtermWithWaitsOpenExitsCleanly) {
  const int64_t task = plantTask();
  auto q = start();
  std::vector<int64_t> ids;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(newRequest(task));
    conns.push_back(std::make_unique<Conn>(port()));
    conns.back()->Send(
        get(port(), "/api/requests/" + std::to_string(ids.back()) + "/await?timeout_sec=300"));
  }
  // An MCP tool wait too.
  auto mcp = std::async(std::launch::async, [&] {
    return client()->Post(
        "/mcp?task=" + std::to_string(task),
        R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ask_human","arguments":{"question":"q?"}}})",
        "application/json");
  });
  for (int64_t id : ids) ASSERT_TRUE(liveWithin(id, true));
  auto begun = Clock::now();
  ExpectCleanStop(*q);
  // The waits run for five minutes: a shutdown that waited for them misses
  // this deadline.
  EXPECT_LT(Clock::now() - begun, testutil::kPatience) << "open waits must not hold the shutdown";
  (void)mcp.get();
}

}  // namespace
}  // namespace quorlane::e2e
