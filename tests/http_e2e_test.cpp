// The daemon's HTTP server as its clients meet it: the real binaries on a
// free loopback port, event streams read off raw sockets (so a test sees the
// bytes and can stall a reader), the API through httplib's client.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/internal.hpp"
#include "store/store.hpp"
#include "support/daemon.hpp"
#include "support/event_stream.hpp"
#include "support/fake_uv.hpp"
#include "support/loopback_conn.hpp"

namespace quorlane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using testutil::DaemonProcess;
using testutil::ExpectCleanStop;
using testutil::ReadFile;

using Conn = testutil::LoopbackConn;
using testutil::Event;
using testutil::EventStream;

// One whole answer, read until the peer closes (requests send
// "Connection: close").
std::string exchange(int port, std::string_view request) {
  Conn c(port);
  c.Send(request);
  std::string out;
  const auto deadline = Clock::now() + 30s;
  while (c.Read(out, deadline) == Conn::Got::Data) {
  }
  return out;
}

std::string header(const httplib::Result& r, const char* name) {
  return r ? r->get_header_value(name) : "";
}

// One served file: its path, the bytes it must answer with, and a text its
// Content-Type must hold.
struct ServedFile {
  std::string path, body, type;
};

void expectServes(httplib::Client& c, const std::vector<ServedFile>& files) {
  for (const auto& f : files) {
    SCOPED_TRACE(f.path);
    auto r = c.Get(f.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, f.body) << "byte for byte";
    EXPECT_NE(header(r, "Content-Type").find(f.type), std::string::npos)
        << header(r, "Content-Type");
  }
}

class HttpE2ETest : public ::testing::Test {
 protected:
  int port() const { return world_.Port(); }

  std::unique_ptr<DaemonProcess> start(const char* binary = QUORLANE_BINARY,
                                       const std::vector<std::string>& extra = {}) {
    auto q = std::make_unique<DaemonProcess>(binary, std::vector<std::string>{"serve"},
                                             world_.Env(world_.Data(), extra), world_.Root());
    EXPECT_TRUE(q->WaitForLog(serving()));
    return q;
  }
  std::string serving() const {
    return "quorlane serving on 127.0.0.1:" + std::to_string(port()) + " (data=" + world_.Data() +
           ")";
  }

  // Generous time-outs: a sanitizer build under load is slow, and these
  // tests only ask whether an answer comes.
  std::unique_ptr<httplib::Client> client() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port());
    c->set_connection_timeout(10, 0);
    c->set_read_timeout(60, 0);
    c->set_write_timeout(60, 0);
    return c;
  }

  // Tasks written into the database before the daemon starts.
  std::vector<int64_t> plant(int n, const std::string& status, size_t promptBytes = 0) {
    fs::create_directories(world_.Data());
    auto st = store::Store::Open(world_.Data() + "/quorlane.db");
    EXPECT_TRUE(st) << st.error().message;
    std::vector<int64_t> ids;
    if (!st) return ids;
    for (int i = 0; i < n; ++i) {
      auto t = (*st)->CreateTask("planted " + std::to_string(i), std::string(promptBytes, 'x'), "",
                                 "medium", "", status);
      EXPECT_TRUE(t) << t.error().message;
      if (t) ids.push_back(t->ID);
    }
    return ids;
  }

  testutil::DaemonWorld world_;
};

TEST_F(HttpE2ETest, StreamSendsHeadersFirstThenEventLines) {
  auto q = start();
  auto api = client();
  EventStream s(port());
  // Nothing has changed yet, so nothing but the head may have come.
  auto head = s.Head();
  ASSERT_TRUE(head);
  EXPECT_TRUE(head->starts_with("HTTP/1.1 200 OK\r\n")) << *head;
  for (const char* h : {"Content-Type: text/event-stream\r\n", "Cache-Control: no-cache\r\n",
                        "Connection: keep-alive\r\n", "Transfer-Encoding: chunked\r\n"}) {
    EXPECT_NE(head->find(h), std::string::npos) << h << " missing in\n" << *head;
  }
  // No snapshot on connect: the first event is the change's below.
  auto created =
      api->Post("/api/tasks", R"({"title":"first","status":"backlog"})", "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  const int64_t id = json::parse(created->body)["id"].get<int64_t>();

  auto e = s.Next();
  ASSERT_TRUE(e) << "no event after the change";
  EXPECT_EQ(e->block, "event: task\ndata: " + e->data) << "two lines, one data line";
  EXPECT_EQ(e->name, "task");
  json tasks = json::parse(e->data);
  ASSERT_EQ(tasks.size(), 1u) << e->data;
  EXPECT_EQ(tasks[0]["id"], id);
  EXPECT_EQ(tasks[0]["title"], "first");
  // A new task changes the forecast: the status follows the list.
  e = s.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name, "status");

  // The last task gone: the list is empty, not null.
  auto deleted = api->Delete("/api/tasks/" + std::to_string(id));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->status, 200) << deleted->body;
  e = s.Next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->block, "event: task\ndata: []");

  api.reset();
  ExpectCleanStop(*q);
}

// The most a TCP socket on this machine buffers for sending unasked (the
// kernel's own ceiling for the send buffer it sizes by itself).
size_t socketSendBufferMax() {
  std::istringstream wmem(ReadFile("/proc/sys/net/ipv4/tcp_wmem"));
  size_t least = 0, initial = 0, most = 0;
  wmem >> least >> initial >> most;
  return most > 0 ? most : size_t{4} << 20;
}

// A stream whose reader stalls must cost nobody anything: its queue is
// bounded and drops what does not fit, the other stream gets every event in
// order, and requests keep being answered.
TEST_F(HttpE2ETest, StalledReaderDelaysNobodyAndStaysBounded) {
  // Eight tasks of 16 kB each make every "task" event over 130 kB. All the
  // stalled client can ever get is what its queue, the daemon's send
  // buffer, its own small receive buffer and the one write under way hold;
  // a queue without a bound would keep every event for it. Three times as
  // many toggles leave no doubt which.
  constexpr size_t kEventBytes = 9 * 16 * 1024;
  const int most = static_cast<int>(server::internal::kClientQueueCapacity +
                                    socketSendBufferMax() / kEventBytes + 2);
  const int toggles = 3 * most;
  plant(8, "backlog", 16 * 1024);
  const int64_t id = plant(1, "queued").at(0);
  auto q = start();

  EventStream stalled(port(), 4096);
  ASSERT_TRUE(stalled.Head());
  EventStream live(port());
  ASSERT_TRUE(live.Head());

  // Exactly one task is queued or paused at a time (the others wait in the
  // backlog), so each event tells the toggled task's status without a parse.
  const auto statusOf = [](const std::string& data) {
    const bool paused = data.find(R"("status":"paused")") != std::string::npos;
    const bool queued = data.find(R"("status":"queued")") != std::string::npos;
    return paused == queued ? '?' : paused ? 'p' : 'q';
  };
  std::string seen;  // one letter per "task" event
  std::atomic<int> seenCount{0};
  std::string firstData, lastData;
  // Only the reader touches these until it is joined; it gives up by itself
  // when the stream ends or the test stops it.
  std::jthread reader([&](std::stop_token stop) {
    while (!stop.stop_requested() && static_cast<int>(seen.size()) < toggles) {
      auto e = live.Next(1s);
      if (!e) {
        if (live.Ended()) return;
        continue;
      }
      if (e->name != "task") continue;
      if (seen.empty()) firstData = e->data;
      lastData = e->data;
      seen += statusOf(e->data);
      ++seenCount;
    }
  });

  constexpr int kLead = 32;  // half the queue's 64
  auto api = client();
  api->set_keep_alive(true);
  auto health = client();
  std::vector<int> healthStatus;
  for (int i = 0; i < toggles; ++i) {
    // The live reader must keep up for its queue never to fill; a slow
    // build (ThreadSanitizer) could otherwise outrun it. A daemon that let
    // the stalled client hold up the others fails here.
    ASSERT_TRUE(testutil::Eventually([&] { return seenCount.load() >= i - kLead; }, 60s,
                                     "the live stream to keep up"))
        << "it stopped at event " << seenCount.load();
    const bool pause = i % 2 == 0;
    auto r = api->Post("/api/tasks/" + std::to_string(id) + (pause ? "/pause" : "/resume"), "",
                       "application/json");
    ASSERT_TRUE(r) << "toggle " << i;
    ASSERT_EQ(r->status, 200) << "toggle " << i << ": " << r->body;
    if (i % 50 == 0) {
      auto h = health->Get("/health");
      healthStatus.push_back(h ? h->status : -1);
    }
  }
  auto h = health->Get("/health");
  healthStatus.push_back(h ? h->status : -1);

  reader.join();

  std::string expected;
  for (int i = 0; i < toggles; ++i) expected += i % 2 == 0 ? 'p' : 'q';
  EXPECT_EQ(seen.size(), expected.size());
  EXPECT_EQ(seen, expected) << "the live stream lost or reordered events";
  ASSERT_FALSE(firstData.empty());
  EXPECT_EQ(json::parse(firstData).size(), 9u);
  EXPECT_EQ(json::parse(lastData).size(), 9u);
  EXPECT_EQ(healthStatus, std::vector<int>(healthStatus.size(), 200));

  // The stalled client, reading at last, gets what its buffers and its
  // queue held and missed the rest, and it is still subscribed: a new task
  // (made again until its event finds room in the queue) comes after them.
  int stalledEvents = 0;
  bool marked = false;
  for (int n = 0; !marked && n < 30; ++n) {
    auto r = api->Post("/api/tasks", R"({"title":"after the stall","status":"backlog"})",
                       "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 201) << r->body;
    while (auto e = stalled.Next(1s)) {
      if (e->name != "task") continue;
      marked = e->data.find("after the stall") != std::string::npos;
      if (marked) break;
      ++stalledEvents;
    }
  }
  ASSERT_TRUE(marked) << "the stalled client was dropped";
  EXPECT_GT(stalledEvents, 0);
  EXPECT_LE(stalledEvents, most) << "of " << toggles
                                 << " events: the stalled client's queue grew without a bound";

  api.reset();
  health.reset();
  ExpectCleanStop(*q);
}

TEST_F(HttpE2ETest, SixtyOpenStreamsLeaveTheAPIAnswering) {
  plant(20, "backlog", 256);
  auto q = start();
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 60; ++i) {
    streams.push_back(std::make_unique<EventStream>(port()));
    ASSERT_TRUE(streams.back()->Head()) << "stream " << i;
  }
  auto api = client();
  auto health = api->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(json::parse(health->body), json({{"status", "ok"}}));
  auto tasks = api->Get("/api/tasks");
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->status, 200);
  EXPECT_EQ(json::parse(tasks->body).size(), 20u);

  // Every one of them is live.
  auto created = api->Post("/api/tasks", R"({"title":"one more"})", "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  for (size_t i = 0; i < streams.size(); ++i) {
    auto e = streams[i]->Next();
    ASSERT_TRUE(e) << "stream " << i;
    EXPECT_EQ(e->name, "task");
    EXPECT_EQ(json::parse(e->data).size(), 21u);
  }
  api.reset();
  ExpectCleanStop(*q);
}

// Shutdown while streams are open, one of them with the daemon blocked in
// a write to a reader that stalled.
TEST_F(HttpE2ETest, SigtermWithStreamsOpenExitsCleanly) {
  plant(8, "backlog", 16 * 1024);
  const int64_t id = plant(1, "queued").at(0);
  auto q = start();
  EventStream stalled(port(), 4096);
  ASSERT_TRUE(stalled.Head());
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<EventStream>(port()));
    ASSERT_TRUE(streams.back()->Head());
  }
  auto api = client();
  for (int i = 0; i < 40; ++i) {
    auto r = api->Post("/api/tasks/" + std::to_string(id) + (i % 2 == 0 ? "/pause" : "/resume"), "",
                       "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
  }
  for (auto& s : streams) ASSERT_TRUE(s->Next()) << "the streams are live";
  api.reset();

  ExpectCleanStop(*q);
  for (auto& s : streams) {
    while (s->Next(10s)) {
    }
    EXPECT_TRUE(s->Ended()) << "the stream was not cut";
  }
}

TEST_F(HttpE2ETest, BusyPortGivesTheListenTexts) {
  const std::string address = "127.0.0.1:" + std::to_string(port());
  const std::string cause = "listen " + address + ": bind: address already in use";
  struct Holder {
    std::string name;
    std::function<std::shared_ptr<void>()> take;  // holds the port while alive
  };
  const Holder holders[] = {
      {"a listening socket",
       [&]() -> std::shared_ptr<void> {
         int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_in addr{};
         addr.sin_family = AF_INET;
         addr.sin_port = htons(static_cast<uint16_t>(port()));
         addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
         EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         EXPECT_EQ(::listen(fd, 8), 0);
         return std::shared_ptr<void>(nullptr, [fd](void*) { ::close(fd); });
       }},
      // With SO_REUSEPORT a second daemon would bind too and take half the
      // first one's connections.
      {"another daemon",
       [&]() -> std::shared_ptr<void> {
         auto first = start();
         return std::shared_ptr<void>(first.release(), [this](void* p) {
           std::unique_ptr<DaemonProcess> d(static_cast<DaemonProcess*>(p));
           auto api = client();
           for (int i = 0; i < 20; ++i) {
             auto h = api->Get("/health");
             ASSERT_TRUE(h) << "the first daemon stopped answering";
             EXPECT_EQ(h->status, 200);
           }
           // Without a Bluetooth adapter the desk-device bridge logs an
           // error; nothing else may.
           std::string others;
           for (const auto& line : testutil::SplitOn(d->Log(), '\n'))
             if (line.find("[ERROR]") != std::string::npos &&
                 line.find("[ERROR] ble: failed to enable bluetooth adapter: ") ==
                     std::string::npos)
               others += line + "\n";
           EXPECT_EQ(others, "") << d->Log();
           ExpectCleanStop(*d);
         });
       }},
  };
  for (const auto& h : holders) {
    SCOPED_TRACE(h.name);
    auto held = h.take();
    // A world of its own (data folder, lock), on the same port.
    testutil::DaemonWorld other;
    DaemonProcess second(QUORLANE_BINARY, {"serve"},
                         other.Env(other.Data(), {"QUORLANE_PORT=" + std::to_string(port())}),
                         other.Root());
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_TRUE(second.Stderr().ends_with("error: " + cause + "\n")) << second.Stderr();
    EXPECT_NE(second.Log().find("[ERROR] " + cause + "\n"), std::string::npos) << second.Log();
    EXPECT_EQ(second.Log().find("quorlane serving on"), std::string::npos) << second.Log();
  }
}

// A daemon whose build folder held only its placeholder.
TEST_F(HttpE2ETest, FrontEndNotBuiltAnswersItsPage) {
  auto q = start(QUORLANE_UNBUILT_WEB_BINARY);
  auto c = client();
  for (const char* path : {"/", "/tasks/7", "/api/nothing-here"}) {
    SCOPED_TRACE(path);
    auto r = c->Get(path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r->body.find("<title>quorlane — frontend not built</title>"), std::string::npos)
        << r->body;
    auto health = c->Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
  c.reset();
  ExpectCleanStop(*q);
}

// The daemon as built: the prerendered page for every path that names no
// file, the icon, the not-found page by its own name.
TEST_F(HttpE2ETest, RealFrontEndServesThePrerenderedPage) {
  const fs::path tree = QUORLANE_WEB_OUT_DIR;
  const std::string index = ReadFile(tree / "index.html");
  ASSERT_FALSE(index.empty()) << "web/out holds no build: run make build";
  auto q = start();
  auto c = client();
  expectServes(*c, {
                       {"/", index, "text/html; charset=utf-8"},
                       {"/tasks/7", index, "text/html; charset=utf-8"},
                       {"/favicon.ico", ReadFile(tree / "favicon.ico"), "image/x-icon"},
                       {"/404.html", ReadFile(tree / "404.html"), "text/html; charset=utf-8"},
                   });
  // The empty frame is in the page before any script runs.
  EXPECT_NE(index.find("No active tasks"), std::string::npos) << index;
  EXPECT_NE(ReadFile(tree / "404.html").find("<title>404: This page could not be found.</title>"),
            std::string::npos);
  auto post = c->Post("/tasks/7", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(header(post, "Allow"), "GET, HEAD");
  c.reset();
  ExpectCleanStop(*q);
}

TEST_F(HttpE2ETest, FixtureFrontEndFallsBackToItsIndex) {
  const fs::path tree = QUORLANE_FIXTURE_WEB_DIR;
  const std::string index = ReadFile(tree / "index.html");
  ASSERT_FALSE(index.empty());
  auto q = start(QUORLANE_FIXTURE_WEB_BINARY);
  auto c = client();
  expectServes(*c, {
                       {"/", index, "text/html; charset=utf-8"},
                       {"/tasks/7", index, "text/html; charset=utf-8"},
                       {"/favicon.ico", ReadFile(tree / "favicon.ico"), ""},
                       {"/assets/app.js", ReadFile(tree / "assets/app.js"), "javascript"},
                   });
  auto post = c->Post("/x", "", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  EXPECT_EQ(header(post, "Allow"), "GET, HEAD");
  EXPECT_EQ(json::parse(post->body), json({{"error", "method not allowed"}}));
  c.reset();
  ExpectCleanStop(*q);
}

// DNS rebinding: a page whose own name resolves to 127.0.0.1 sends that
// name as Host and is refused on every path; nothing it asks is done.
TEST_F(HttpE2ETest, ForeignHostIsRefused) {
  auto q = start();
  const std::string p = std::to_string(port());
  struct Case {
    std::string method, path, host;
    int status;
  };
  const Case cases[] = {
      {"GET", "/health", "evil.example", 403},
      {"GET", "/health", "evil.example:" + p, 403},
      {"GET", "/health", "127.0.0.1:1", 403},
      {"GET", "/", "evil.example", 403},
      {"GET", "/api/events", "evil.example", 403},
      {"POST", "/api/tasks", "evil.example", 403},
      {"GET", "/health", "LOCALHOST:" + p, 200},
      {"GET", "/health", "[::1]:" + p, 200},
      // A target in absolute form names the host itself, in place of Host.
      {"GET", "http://evil.example/health", "127.0.0.1:" + p, 403},
      {"GET", "http://evil.example:" + p + "/api/events", "127.0.0.1:" + p, 403},
      {"POST", "HTTP://evil.example/api/tasks", "127.0.0.1:" + p, 403},
      {"GET", "http://127.0.0.1:1/health", "127.0.0.1:" + p, 403},
      {"GET", "http://127.0.0.1:" + p + "/health", "127.0.0.1:" + p, 200},
      {"GET", "http://localhost:" + p + "/health?x=1", "evil.example", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " Host: " + c.host);
    const std::string body = c.method == "POST" ? R"({"title":"planted by a page"})" : "";
    const std::string answer =
        exchange(port(), c.method + " " + c.path + " HTTP/1.1\r\nHost: " + c.host +
                             "\r\nContent-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    ASSERT_TRUE(answer.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << answer;
    if (c.status == 403) {
      EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"error\":\"host not allowed\"}\n")) << answer;
    } else {
      EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"status\":\"ok\"}\n")) << answer;
    }
  }
  // Without any Host at all.
  const std::string bare = exchange(port(), "GET /health HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(bare.starts_with("HTTP/1.1 403 ")) << bare;
  EXPECT_TRUE(bare.ends_with("{\"error\":\"host not allowed\"}\n")) << bare;

  auto tasks = client()->Get("/api/tasks");
  ASSERT_TRUE(tasks);
  EXPECT_EQ(tasks->body, "[]\n") << "the refused POST created nothing";
  ExpectCleanStop(*q);
}

// The status codes of the whole answers in bytes, in order; each answer is
// delimited by its Content-Length.
std::vector<int> statusesIn(std::string_view bytes) {
  std::vector<int> out;
  while (bytes.starts_with("HTTP/1.1 ") && bytes.size() >= 12) {
    const size_t end = bytes.find("\r\n\r\n");
    if (end == std::string_view::npos) break;
    size_t length = 0;
    const std::string_view head = bytes.substr(0, end);
    if (size_t at = head.find("\r\nContent-Length: "); at != std::string_view::npos)
      length = std::stoul(std::string(head.substr(at + 18, head.find("\r\n", at + 2) - at - 18)));
    if (bytes.size() < end + 4 + length) break;
    out.push_back(std::stoi(std::string(bytes.substr(9, 3))));
    bytes.remove_prefix(end + 4 + length);
  }
  return out;
}

// A client that asks to keep its connection, or to close it, in whatever
// case it spells the token, is either promised the connection and can send
// its next request on it, or told it closes, and it does.
TEST_F(HttpE2ETest, AConnectionIsKeptOrClosedAsTheAnswerSays) {
  auto q = start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  struct Case {
    std::string version, connection;
  };
  const Case cases[] = {
      {"HTTP/1.0", "keep-alive"}, {"HTTP/1.0", "Keep-Alive"},
      {"HTTP/1.0", "close"},      {"HTTP/1.0", ""},
      {"HTTP/1.1", "Close"},      {"HTTP/1.1", "x, CLOSE"},
      {"HTTP/1.1", ""},           {"HTTP/1.0", "keep-alive, close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " Connection: " + c.connection);
    const std::string request = "GET /health " + c.version + "\r\n" + host;
    Conn conn(port());
    conn.Send(request + (c.connection.empty() ? "" : "Connection: " + c.connection + "\r\n") +
              "\r\n");
    std::string got;
    const auto deadline = Clock::now() + 30s;
    while (statusesIn(got).empty() && conn.Read(got, deadline) == Conn::Got::Data) {
    }
    ASSERT_EQ(statusesIn(got), std::vector<int>{200}) << got;
    const std::string head = got.substr(0, got.find("\r\n\r\n") + 2);
    const bool promised = head.find("\r\nKeep-Alive:") != std::string::npos ||
                          head.find("\r\nConnection: keep-alive\r\n") != std::string::npos ||
                          head.find("\r\nConnection: Keep-Alive\r\n") != std::string::npos;
    EXPECT_NE(promised, head.find("\r\nConnection: close\r\n") != std::string::npos) << head;
    got.clear();
    if (promised) {
      conn.Send(request + "\r\n");
      while (statusesIn(got).empty() && conn.Read(got, deadline) == Conn::Got::Data) {
      }
      EXPECT_EQ(statusesIn(got), std::vector<int>{200}) << "the promised connection: " << got;
      continue;
    }
    while (conn.Read(got, deadline) == Conn::Got::Data) {
    }
    EXPECT_LT(Clock::now(), deadline) << "closed as told";
    EXPECT_EQ(got, "");
  }
  ExpectCleanStop(*q);
}

// Framing that two readers could take for different requests is refused at
// once, 400 and the connection closed; sound framing is answered and leaves
// the connection open for the next request, pipelined ones in order.
TEST_F(HttpE2ETest, RequestFramingIsStrictAndPipelinedRequestsAreAnsweredInOrder) {
  auto q = start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port()) + "\r\n";
  const std::string body = R"({"title":"framed","prompt":"p"})";
  auto post = [&](const std::string& fields, const std::string& payload) {
    return "POST /api/tasks HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n" + fields +
           "\r\n" + payload;
  };
  auto chunked = [&](const std::string& size, const std::string& after = "\r\n") {
    return post("Transfer-Encoding: chunked\r\n", size + "\r\n" + body + after + "0\r\n\r\n");
  };
  const std::string hex = fmt::format("{:x}", body.size());
  auto get = [&](const std::string& path, const std::string& fields) {
    return "GET " + path + " HTTP/1.1\r\n" + fields + "\r\n";
  };
  struct Case {
    std::string name, request;
    std::vector<int> want;  // the answers; a single 400 closes the connection
  };
  const std::vector<Case> cases = {
      {"Transfer-Encoding with Content-Length",
       post("Transfer-Encoding: chunked\r\nContent-Length: 60\r\n",
            hex + "\r\n" + body + "\r\n0\r\n\r\n"),
       {400}},
      {"xchunked",
       post("Transfer-Encoding: xchunked\r\n", hex + "\r\n" + body + "\r\n0\r\n\r\n"),
       {400}},
      {"chunked, identity",
       post("Transfer-Encoding: chunked, identity\r\n", hex + "\r\n" + body + "\r\n0\r\n\r\n"),
       {400}},
      {"two Transfer-Encoding fields",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n",
            hex + "\r\n" + body + "\r\n0\r\n\r\n"),
       {400}},
      {"chunk size +", chunked("+" + hex), {400}},
      {"chunk size after a blank", chunked(" " + hex), {400}},
      {"chunk size before a blank", chunked(hex + " "), {400}},
      {"chunk size 0x", chunked("0x" + hex), {400}},
      {"chunk size -10", chunked("-10"), {400}},
      {"chunk size 2^63", chunked("8000000000000000"), {400}},
      {"chunk size past the body cap", chunked("10000000"), {400}},
      {"chunk data without its CRLF", chunked(hex, "XX"), {400}},
      {"NUL in a value", get("/health", host + std::string("X-A: a\0b\r\n", 10)), {400}},
      {"NUL in a name", get("/health", host + std::string("X-\0A: b\r\n", 9)), {400}},
      {"a bare CR in a value", get("/health", host + "X-A: a\rb\r\n"), {400}},
      {"a Host with NUL and more",
       get("/api/status",
           "Host: 127.0.0.1:" + std::to_string(port()) + std::string("\0", 1) + ".evil\r\n"),
       {400}},
      {"a folded line", get("/health", host + "X-A: a\r\n b\r\n"), {400}},
      {"two Hosts", get("/api/status", host + "Host: evil.example\r\n"), {400}},
      {"a blank before the colon", get("/health", host + "X-A : a\r\n"), {400}},
      {"an HTTP/0.9 request line", "GET /health\r\n" + host + "\r\n", {400}},
      {"HTTP/2.0", "GET /health HTTP/2.0\r\n" + host + "\r\n", {400}},
      {"a lowercase method", "get /health HTTP/1.1\r\n" + host + "\r\n", {400}},
      {"a target in absolute form without a host", get("http:///health", host), {400}},
      {"a target in absolute form with user information",
       get("http://me@127.0.0.1:" + std::to_string(port()) + "/health", host),
       {400}},
      {"a target in absolute form and a sound request after it",
       get("http://127.0.0.1:" + std::to_string(port()) + "/health", host) + get("/health", host),
       {200, 200}},
      {"sound chunks with an extension and a trailer",
       post("Transfer-Encoding: chunked\r\n", "5;ext=1\r\n" + body.substr(0, 5) + "\r\n" +
                                                  fmt::format("{:x}", body.size() - 5) + "\r\n" +
                                                  body.substr(5) + "\r\n0\r\nX-Trailer: t\r\n\r\n"),
       {201}},
      {"a GET and a POST in one write",
       get("/health", host) + post("Content-Length: " + std::to_string(body.size()) + "\r\n", body),
       {200, 201}},
      {"a GET with a body and a GET in one write",
       get("/health", host + "Content-Length: 5\r\n") + "abcde" + get("/health", host),
       {200, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port());
    conn.Send(c.request);
    const bool refused = c.want == std::vector<int>{400};
    std::string got;
    const auto deadline = Clock::now() + 10s;
    auto read = [&] { return conn.Read(got, deadline); };
    if (refused) {
      while (statusesIn(got).empty() && read() == Conn::Got::Data) {
      }
      // A sound request after the refusal is never read.
      try {
        conn.Send(get("/health", host));
      } catch (const std::runtime_error&) {
        // Already closed.
      }
      while (read() == Conn::Got::Data) {
      }
      EXPECT_EQ(statusesIn(got), c.want) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\n{\"error\":\"bad request\"}\n")) << got;
      EXPECT_LT(Clock::now(), deadline) << "closed at once";
      continue;
    }
    while (statusesIn(got).size() < c.want.size() && read() == Conn::Got::Data) {
    }
    EXPECT_EQ(statusesIn(got), c.want) << got;
    // Still open: the next request on it is answered.
    got.clear();
    conn.Send(get("/health", host));
    while (statusesIn(got).empty() && read() == Conn::Got::Data) {
    }
    EXPECT_EQ(statusesIn(got), std::vector<int>{200}) << got;
  }
  auto tasks = client()->Get("/api/tasks");
  ASSERT_TRUE(tasks);
  EXPECT_EQ(nlohmann::json::parse(tasks->body).size(), 2u)
      << "only the two sound POSTs made tasks: " << tasks->body;
  ExpectCleanStop(*q);
}

// The settings view's round trip through the real daemon: a change is
// stored, read back, and the account list sees the daemon's home folder.
TEST_F(HttpE2ETest, ConfigChangeReadsBackAndAccountsAreListed) {
  const std::string claudeDir = world_.Home() + "/.claude";
  fs::create_directories(claudeDir);
  auto q = start();
  auto c = client();

  auto put =
      c->Put("/api/config", R"({"max_attempts":1000000,"model":"e2e-model"})", "application/json");
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200) << put->body;
  EXPECT_EQ(put->body, "{\"status\":\"updated\"}\n");
  auto refused = c->Put("/api/config", R"({"port":1})", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400) << refused->body;

  auto got = c->Get("/api/config");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->status, 200) << got->body;
  json cfg = json::parse(got->body);
  EXPECT_EQ(cfg["max_attempts"], 1000000);
  EXPECT_EQ(cfg["model"], "e2e-model");
  EXPECT_EQ(cfg["port"], port()) << "the refused change left the port alone";

  auto accounts = c->Get("/api/accounts");
  ASSERT_TRUE(accounts);
  ASSERT_EQ(accounts->status, 200) << accounts->body;
  json a = json::parse(accounts->body);
  EXPECT_EQ(a["active_config_dir"], "");
  ASSERT_EQ(a["accounts"].size(), 2u) << a;
  EXPECT_EQ(a["accounts"][0]["source"], "inherited");
  EXPECT_EQ(a["accounts"][0]["active"], true);
  EXPECT_EQ(a["accounts"][1]["config_dir"], claudeDir);
  EXPECT_EQ(a["accounts"][1]["source"], "default");
  EXPECT_EQ(a["accounts"][1]["active"], false);

  c.reset();
  ExpectCleanStop(*q);
}

TEST_F(HttpE2ETest, AttachmentAndCaptureFilesGoThroughTheDaemon) {
  auto ids = plant(1, "queued");
  ASSERT_EQ(ids.size(), 1u);
  auto q = start();
  auto c = client();
  const std::string task = std::to_string(ids[0]);

  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, 'p');
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"image\"; "
      "filename=\"../shot.png\"\r\nContent-Type: image/jpeg\r\n\r\n" +
      png + "\r\n--b--\r\n";
  auto up = c->Post("/api/tasks/" + task + "/attachments", body, "multipart/form-data; boundary=b");
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 201) << up->body;
  json a = json::parse(up->body);
  EXPECT_EQ(a["filename"], "shot.png");
  EXPECT_EQ(a["content_type"], "image/png");
  auto data = c->Get("/api/attachments/" + std::to_string(a["id"].get<int64_t>()) + "/data");
  ASSERT_TRUE(data);
  EXPECT_EQ(data->status, 200);
  EXPECT_EQ(data->body, png);
  EXPECT_EQ(data->get_header_value("Content-Security-Policy"), "default-src 'none'; sandbox");

  auto made =
      c->Post("/api/captures", R"({"task_id":)" + task + R"(,"initiator":"human","mode":"video"})",
              "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  const std::string capture = std::to_string(json::parse(made->body)["id"].get<int64_t>());
  const std::string video = world_.Data() + "/captures/task-" + task + "/clip.webm";
  std::string bytes(1000, 'v');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  testutil::WriteFile(video, bytes);
  auto finish =
      c->Post("/api/captures/" + capture + "/finish",
              json{{"video_path", video}, {"duration_sec", 1.5}}.dump(), "application/json");
  ASSERT_TRUE(finish);
  EXPECT_EQ(finish->status, 200) << finish->body;
  auto part = c->Get("/api/captures/" + capture + "/video", {{"Range", "bytes=0-99"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, bytes.substr(0, 100));
  EXPECT_EQ(part->get_header_value("Content-Type"), "video/webm");

  c.reset();
  ExpectCleanStop(*q);
}

TEST_F(HttpE2ETest, VoiceNoteBecomesATask) {
  ASSERT_FALSE(fs::exists("/usr/local/bin/claude"));
  testutil::FakeUv uv(world_.Home() + "/.local/bin/uv");
  testutil::WriteFile(world_.Home() + "/.cache/whisper/base.pt", "weights");
  uv.TranscriptText("add a dark mode to the settings page");
  fs::create_directories(world_.Tmp());
  auto q = start(QUORLANE_BINARY, {"PATH=/usr/bin:/bin", "XDG_CACHE_HOME="});
  auto c = client();

  // The start-up check runs in the background.
  json status;
  EXPECT_TRUE(testutil::Eventually(
      [&] {
        auto r = c->Get("/api/voice/status");
        if (r) status = json::parse(r->body);
        return r && status["state"] == "ready";
      },
      "the speech check to find the model"))
      << status;

  const std::string form =
      "--v\r\nContent-Disposition: form-data; name=\"audio\"; filename=\"note.webm\"\r\n\r\n" +
      std::string(4096, 'o') + "\r\n--v--\r\n";
  auto t = c->Post("/api/voice/transcribe", form, "multipart/form-data; boundary=v");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->status, 200) << t->body;
  const std::string text = json::parse(t->body)["text"];
  EXPECT_EQ(text, "add a dark mode to the settings page");
  for (const auto& e : fs::directory_iterator(world_.Tmp()))
    EXPECT_FALSE(e.path().filename().string().starts_with("voice-")) << e.path();

  // No agent CLI anywhere: the transcript is the title.
  auto made = c->Post("/api/voice/task", json{{"text", text}}.dump(), "application/json");
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status, 201) << made->body;
  EXPECT_EQ(json::parse(made->body)["title"], text);

  auto checkout = c->Post(
      "/api/tasks/" + std::to_string(json::parse(made->body)["id"].get<int64_t>()) + "/checkout",
      "", "application/json");
  ASSERT_TRUE(checkout);
  EXPECT_EQ(checkout->status, 200);
  EXPECT_EQ(checkout->body, "[]\n") << "a task without pull requests has nothing to check out";

  c.reset();
  ExpectCleanStop(*q);
}

}  // namespace
}  // namespace quorlane::e2e
