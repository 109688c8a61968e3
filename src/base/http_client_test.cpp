/*
 * Drives HttpClient against real HTTP servers on loopback addresses, both for whole answers
 * through Do and for streamed ones through StreamGet. Each fixture registers its routes before its
 * server starts; a test then calls the client and checks the answer, or the error's kind and text.
 * Handlers that must stay busy block on a gate, which is opened from a body callback or by the
 * teardown before the server stops. An address that refuses connections is made by starting a
 * server, noting its URL and stopping it again.
 */
#include "base/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <tuple>

#include "support/loopback_server.hpp"
#include "support/testutil.hpp"

namespace quorlane::base {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Holds slow handlers until the test is done with them.
struct Gate {
  // Guards open, which handlers read on server threads while the test's thread sets it.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // False when it stayed shut for testutil::kPatience.
  bool Wait() {
    std::unique_lock lk(mu);
    // Because the predicate is tested first, an Open that came before the wait still counts. The
    // gate never shuts again, so later waiters pass at once.
    return cv.wait_for(lk, testutil::kPatience, [&] { return open; });
  }
  void Open() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.Server();
    s.Get("/echo", [](const httplib::Request& r, httplib::Response& w) {
      w.set_header("X-Seen-Token", r.get_header_value("X-Token"));
      w.set_content("method=" + r.method, "text/plain");
    });
    s.Post("/echo", [](const httplib::Request& r, httplib::Response& w) {
      w.set_header("X-Seen-Type", r.get_header_value("Content-Type"));
      w.set_content("method=" + r.method + " body=" + r.body, "text/plain");
    });
    s.Get("/limited", [](const httplib::Request&, httplib::Response& w) {
      w.status = 429;
      w.set_header("Retry-After", "120");
      w.set_content("slow down", "text/plain");
    });
    s.Get("/moved", [](const httplib::Request&, httplib::Response& w) {
      w.status = 302;
      w.set_header("Location", "/target");
      w.set_content("moved", "text/plain");
    });
    s.Get("/target", [this](const httplib::Request&, httplib::Response& w) {
      targetHits_++;
      w.set_content("target", "text/plain");
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& w) {
      gate_.Wait();
      w.set_content("late", "text/plain");
    });
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    // Opened before the stop so that a handler still waiting in /slow can return instead of
    // sitting out kPatience.
    gate_.Open();
    server_.Stop();
  }

  Gate gate_;
  // Raised on a server thread and read on the test's, hence atomic.
  std::atomic<int> targetHits_{0};
  // Declared last and so destroyed first, while the gate and the counter its handlers use still
  // exist.
  quorlane::testutil::LoopbackServer server_;
};

TEST_F(HttpClientTest, RequestsAndAnswers) {
  HttpClient client(5s);
  struct Case {
    const char* name;
    HttpRequest req;
    int status;
    std::string body;
    // Left empty when the case has no header to check.
    std::string header;
    std::string headerValue;
  };
  std::vector<Case> cases = {
      {"get with a header",
       {"GET", server_.URL("/echo"), {{"X-Token", "abc"}}, ""},
       200,
       "method=GET",
       "x-seen-token",
       "abc"},
      {"post with a body",
       {"POST", server_.URL("/echo"), {{"Content-Type", "application/json"}}, "{\"a\":1}"},
       200,
       "method=POST body={\"a\":1}",
       "X-Seen-Type",
       "application/json"},
      {"error status is an answer",
       {"GET", server_.URL("/limited")},
       429,
       "slow down",
       "retry-after",
       "120"},
      {"redirect is not followed",
       {"GET", server_.URL("/moved")},
       302,
       "moved",
       "Location",
       "/target"},
      {"unknown path", {"GET", server_.URL("/none")}, 404, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_OK_AND_ASSIGN(auto r, client.Do(c.req));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (!c.header.empty()) {
      // Some cases ask for a name in another case than the server set it, such as x-seen-token for
      // X-Seen-Token, so this also covers the case-insensitive lookup.
      EXPECT_EQ(r.Header(c.header).value_or("<none>"), c.headerValue);
    }
  }
  // /moved points to /target, so a hit there would mean that the client had followed the redirect.
  EXPECT_EQ(targetHits_.load(), 0);
  ASSERT_OK_AND_ASSIGN(auto r, client.Do({"GET", server_.URL("/echo")}));
  EXPECT_FALSE(r.Header("X-Not-There").has_value());
}

TEST_F(HttpClientTest, AnAnswerPastItsLimitIsRefused) {
  HttpClient client(5s);
  HttpRequest req{"GET", server_.URL("/target")};
  // The body "target" is 6 bytes long. A limit of 6 still lets it through, as only a body that
  // passes the limit is refused; 5 is the first limit that fails.
  req.max_body = 6;
  ASSERT_OK_AND_ASSIGN(auto fits, client.Do(req));
  EXPECT_EQ(fits.body, "target");
  req.max_body = 5;
  auto refused = client.Do(req);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "GET " + req.url + ": body larger than 5 bytes");
}

TEST_F(HttpClientTest, LoopbackBypassesProxy) {
  // A proxy that refuses every connection: going through it would fail.
  quorlane::testutil::LoopbackServer dead;
  ASSERT_TRUE(dead.Start());
  std::string proxy = dead.URL("");
  dead.Stop();
  // Loopback beyond 127.0.0.1, and IPv6 where the host has it.
  auto serve = [](quorlane::testutil::LoopbackServer& s) {
    s.Server().Get("/echo", [](const httplib::Request&, httplib::Response& w) {
      w.set_content("ok", "text/plain");
    });
    return s.Start();
  };
  quorlane::testutil::LoopbackServer other("127.0.0.2"), v6("::1");
  ASSERT_TRUE(serve(other));
  // On a host without IPv6 this start fails, which only leaves the URL out of the list and does
  // not fail the test.
  bool haveV6 = serve(v6);

  // One server is reached both by its address and by the name localhost, since the exemption has
  // to match either form.
  std::vector<std::string> urls = {server_.URL("/echo"),
                                   "http://localhost:" + std::to_string(server_.Port()) + "/echo",
                                   other.URL("/echo")};
  if (haveV6) urls.push_back(v6.URL("/echo"));

  // An exemption list of the environment's own must not be what saves us.
  const char* cleared[] = {"no_proxy", "NO_PROXY"};
  // Holds copies of the values, because the pointer getenv returns need not stay valid once the
  // variable is unset.
  std::vector<std::pair<const char*, std::string>> saved;
  for (const char* v : cleared) {
    if (const char* old = std::getenv(v)) saved.emplace_back(v, old);
    ::unsetenv(v);
  }
  // For plain HTTP curl reads only the lower-case http_proxy and ignores HTTP_PROXY; the other
  // variables are honoured in both cases.
  const char* vars[] = {"http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) ::setenv(v, proxy.c_str(), 1);
  HttpClient client(5s);
  // The results are gathered here and checked only after the proxy variables are gone: a failed
  // ASSERT returns at once and would otherwise leave them set for the tests that follow.
  std::vector<Result<HttpResponse>> got;
  for (const auto& u : urls) got.push_back(client.Do({"GET", u}));
  for (const char* v : vars) ::unsetenv(v);
  for (const auto& [k, v] : saved) ::setenv(k, v.c_str(), 1);

  for (size_t i = 0; i < urls.size(); ++i) {
    SCOPED_TRACE(urls[i]);
    ASSERT_OK(got[i]);
    EXPECT_EQ(got[i]->status, 200);
  }
}

TEST_F(HttpClientTest, TimeoutEndsTheExchange) {
  // /slow answers only after its gate opens, which no step of this test does, so the 200 ms run
  // out first.
  HttpClient client(200ms);
  auto r = client.Do({"GET", server_.URL("/slow")});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::Timeout)) << r.error().message;
  EXPECT_THAT(r.error().message, HasSubstr("GET " + server_.URL("/slow") + ": "));

  // A per-request limit overrides the client's.
  HttpClient patient(60s);
  HttpRequest req{"GET", server_.URL("/slow")};
  req.timeout = 200ms;
  auto r2 = patient.Do(req);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().Is(ErrorKind::Timeout));
}

TEST_F(HttpClientTest, StopRequestCancels) {
  HttpClient client(60s);
  std::stop_source source;
  // Do blocks this thread, so the stop has to come from another one, and the delay gives the
  // transfer time to begin. Being declared after source, the thread is joined before the source it
  // uses is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    source.request_stop();
  });
  auto r = client.Do({"GET", server_.URL("/slow")}, source.get_token());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled)) << r.error().message;

  // The token is already stopped, so the call is refused before a transfer starts, even though
  // /echo would answer at once.
  auto again = client.Do({"GET", server_.URL("/echo")}, source.get_token());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrorKind::Cancelled));
}

TEST_F(HttpClientTest, HeadersThatWouldSplitTheRequestAreRefused) {
  HttpClient client(5s);
  // The value with a NUL is built with its length, 14: nine characters, the NUL and four more.
  // Without the length the string would end at the NUL and make a valid header. The last three
  // entries put the fault in the name: a line break, a colon, and no name at all.
  for (const auto& [k, v] : HttpHeaders{{"X-Token", "sk-secret\r\nX-Evil: 1"},
                                        {"X-Token", "sk-secret\n"},
                                        {"X-Token", std::string("sk-secret\0tail", 14)},
                                        {"X-Evil: 1\r\nX-Token", "v"},
                                        {"X-A:B", "v"},
                                        {"", "v"}}) {
    SCOPED_TRACE(k);
    auto r = client.Do({"GET", server_.URL("/echo"), {{k, v}}});
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message, HasSubstr(": invalid header "));
    EXPECT_THAT(r.error().message, ::testing::Not(HasSubstr("sk-secret")));
  }
}

TEST(HttpClient, TransportFailures) {
  quorlane::testutil::LoopbackServer closed;
  ASSERT_TRUE(closed.Start());
  std::string url = closed.URL("/x");
  closed.Stop();
  HttpClient client(5s);
  // Three failures that bring no answer: a refused connection, a scheme other than http and https,
  // and text that is no usable URL. They share the kind Other, which sets them apart from a
  // time-out or a cancelled call.
  for (const std::string& u : {url, std::string("file:///etc/passwd"), std::string("not a url")}) {
    SCOPED_TRACE(u);
    auto r = client.Do({"GET", u});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorKind::Other));
    EXPECT_THAT(r.error().message, HasSubstr("GET " + u + ": "));
  }
}

class HttpStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& s = server_.Server();
    // Sends its second line only once the client has seen the first.
    s.Get("/stream", [this](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider("text/event-stream",
                                     [this](size_t offset, httplib::DataSink& sink) {
                                       // The provider is called again until it reports done, and
                                       // offset is the number of body bytes sent so far, so 0
                                       // marks the first call.
                                       if (offset == 0) return sink.write("first\n", 6);
                                       // If the gate stays shut, another line is sent instead of
                                       // waiting for good, and the comparison of the body then
                                       // fails.
                                       if (gate_.Wait())
                                         sink.write("second\n", 7);
                                       else
                                         sink.write("never seen\n", 11);
                                       sink.done();
                                       return true;
                                     });
    });
    s.Get("/down", [](const httplib::Request&, httplib::Response& w) {
      w.status = 503;
      w.set_content("down", "text/plain");
    });
    s.Get("/empty", [](const httplib::Request&, httplib::Response& w) { w.status = 204; });
    // One line, then nothing until the test ends.
    s.Get("/hold", [this](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider("text/event-stream",
                                     [this](size_t offset, httplib::DataSink& sink) {
                                       // The next call blocks on the gate, which keeps the
                                       // connection open but silent.
                                       if (offset == 0) return sink.write("one\n", 4);
                                       (void)gate_.Wait();
                                       sink.done();
                                       return true;
                                     });
    });
    // Promises 100 bytes and hangs up after 10.
    s.Get("/cut", [](const httplib::Request&, httplib::Response& w) {
      w.set_content_provider(100, "text/plain", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write("0123456789", 10);
        // Returning false breaks off the answer: the head has arrived whole, but the body is 90
        // bytes short of its promised length.
        return false;
      });
    });
    // Six pieces 100 ms apart: longer than a short client time-out.
    s.Get("/trickle", [](const httplib::Request&, httplib::Response& w) {
      w.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        // Each piece is one byte, so offset 6 means that six are out. That takes about 600 ms,
        // three times the 200 ms time-out of the client that reads it.
        if (offset >= 6) {
          sink.done();
          return true;
        }
        std::this_thread::sleep_for(100ms);
        return sink.write("x", 1);
      });
    });
    ASSERT_TRUE(server_.Start());
  }
  void TearDown() override {
    // Lets a /hold handler that is still waiting finish before the server stops.
    gate_.Open();
    server_.Stop();
  }

  // What a stream delivered: "head <status>" once, then the body pieces joined.
  struct Seen {
    // A repeated head adds a second entry, and one that comes after body bytes adds a marker too.
    // Comparing the list with a single entry therefore checks both the count and the order.
    std::vector<std::string> events;
    std::string body;
  };
  Status stream(const HttpClient& client, const std::string& path, Seen& seen,
                std::function<void(std::string_view)> also = nullptr, std::stop_token stop = {}) {
    return client.StreamGet(
        server_.URL(path),
        [&](int status) {
          seen.events.push_back("head " + std::to_string(status));
          if (!seen.body.empty()) seen.events.push_back("head after body");
        },
        [&](std::string_view piece) {
          seen.body.append(piece);
          // Runs after the piece is appended, so the callback can look at the whole body so far.
          if (also) also(piece);
        },
        stop);
  }

  Gate gate_;
  quorlane::testutil::LoopbackServer server_;
};

TEST_F(HttpStreamTest, PiecesArriveAsTheServerSendsThem) {
  HttpClient client(5s);
  Seen seen;
  // The server holds "second" until the client has "first": a client that
  // waited for the whole body would never get it.
  auto st = stream(client, "/stream", seen, [&](std::string_view) {
    // The joined body is compared, not the piece, because the line may arrive in several parts.
    // This runs inside StreamGet, on the thread that is reading the stream.
    if (seen.body == "first\n") gate_.Open();
  });
  ASSERT_OK(st);
  EXPECT_EQ(seen.events, std::vector<std::string>{"head 200"});
  EXPECT_EQ(seen.body, "first\nsecond\n");
}

TEST_F(HttpStreamTest, AnyStatusIsAnAnswer) {
  HttpClient client(5s);
  // /empty sends no body, so its head has to be reported without a piece arriving to prompt it.
  for (auto [path, status, body] : {std::tuple{"/down", 503, "down"}, std::tuple{"/empty", 204, ""},
                                    std::tuple{"/none", 404, ""}}) {
    SCOPED_TRACE(path);
    Seen seen;
    ASSERT_OK(stream(client, path, seen));
    EXPECT_EQ(seen.events, std::vector<std::string>{"head " + std::to_string(status)});
    EXPECT_EQ(seen.body, body);
  }
}

TEST_F(HttpStreamTest, TheClientTimeoutDoesNotLimitAStream) {
  HttpClient client(200ms);
  Seen seen;
  ASSERT_OK(stream(client, "/trickle", seen));
  EXPECT_EQ(seen.body, "xxxxxx");
}

TEST_F(HttpStreamTest, StopEndsAnIdleStream) {
  HttpClient client(2 * testutil::kPatience);
  std::stop_source source;
  // Declared after source, so it is joined before the source it uses is destroyed.
  std::jthread stopper;
  Seen seen;
  auto started = std::chrono::steady_clock::now();
  auto st = stream(
      client, "/hold", seen,
      [&](std::string_view) {
        // Started from the body callback, so the stop comes when the first line is in and the
        // stream has gone quiet, not while the client is still connecting.
        stopper = std::jthread([&] {
          std::this_thread::sleep_for(100ms);
          source.request_stop();
        });
      },
      source.get_token());
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().Is(ErrorKind::Cancelled)) << st.error().message;
  EXPECT_EQ(st.error().message, "GET " + server_.URL("/hold") + ": cancelled");
  EXPECT_EQ(seen.events, std::vector<std::string>{"head 200"});
  EXPECT_EQ(seen.body, "one\n");
  // The client's own time-out is twice as long.
  EXPECT_LT(std::chrono::steady_clock::now() - started, testutil::kPatience);
}

TEST_F(HttpStreamTest, FailuresBeforeAndAfterTheHead) {
  HttpClient client(5s);
  Seen cut;
  auto st = stream(client, "/cut", cut);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message, HasSubstr("GET " + server_.URL("/cut") + ": "));
  // The head was delivered before the connection broke, so the caller has seen a 200 even though
  // the call ends in an error. A status alone does not prove that the body is complete.
  EXPECT_EQ(cut.events, std::vector<std::string>{"head 200"});

  quorlane::testutil::LoopbackServer closed;
  ASSERT_TRUE(closed.Start());
  std::string url = closed.URL("/api/events");
  closed.Stop();
  bool head = false;
  auto refused = client.StreamGet(
      url, [&](int) { head = true; }, [](std::string_view) {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrorKind::Other));
  EXPECT_THAT(refused.error().message, HasSubstr("GET " + url + ": "));
  // A refused connection yields no status, so onHead must not have run, not even with 0.
  EXPECT_FALSE(head);
}

}  // namespace
}  // namespace quorlane::base
