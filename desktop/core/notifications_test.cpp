/*
 * Runs the notification listener against scripted connections and compares the URLs asked for, the
 * notifications posted, the log lines and the waits. The listener loops until told to stop, so a
 * sleeper that counts its calls ends each run after a set number of attempts, without any real
 * waiting. Small tests then cover the texts, the permission answer and the escaping on their own.
 * The last test swaps the script for the real client and a local server.
 */
#include "core/notifications.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <optional>

#include "core/daemon_http.hpp"
#include "core/recording_log.hpp"
#include "support/loopback_server.hpp"

namespace quorlane::desktop {
namespace {

using namespace std::chrono_literals;

// The port matches the 9112 that Listener passes, so the URL the listener builds can be compared
// whole.
constexpr std::string_view kEvents = "http://127.0.0.1:9112/api/events";

// One connection attempt as the daemon plays it.
struct Connection {
  // Without a head the pieces are not played either, and the listener logs a failed connection
  // instead of a closed one.
  std::optional<int> head;           // none: no answer at all
  std::vector<std::string> pieces;   // the body as it arrives
  std::optional<std::string> error;  // how it ended, when not cleanly
};

// Plays the connections in turn; once they are used up every attempt is
// refused.
class ScriptedHttp : public DaemonHttp {
 public:
  std::deque<Connection> script;
  std::vector<std::string> urls;

  // The listener only streams; a request by Get or Post would come back as an error.
  base::Result<base::HttpResponse> Get(const std::string&, std::chrono::milliseconds) override {
    return base::Fail("not used here");
  }
  base::Result<base::HttpResponse> Post(const std::string&, std::chrono::milliseconds) override {
    return base::Fail("not used here");
  }
  base::Status Stream(const std::string& url, const std::function<void(int)>& onHead,
                      const std::function<void(std::string_view)>& onBody,
                      std::stop_token) override {
    // Recorded before the script is consulted, so refused attempts count too.
    urls.push_back(url);
    // The default has an error and no head, which is what an attempt gets once the script is
    // empty.
    Connection c{.error = fmt::format("GET {}: Connection refused", url)};
    if (!script.empty()) {
      c = std::move(script.front());
      script.pop_front();
    }
    if (c.head) {
      onHead(*c.head);
      // Called once per piece, so the cuts between pieces reach the reader as the test wrote them.
      for (const auto& p : c.pieces) onBody(p);
    }
    // Comes after the pieces, so a connection can deliver part of its body and then break.
    if (c.error) return base::Fail(*c.error);
    return {};
  }
};

// Records each wait; says stop once it has waited `turns` times.
class CountingSleeper : public Sleeper {
 public:
  explicit CountingSleeper(size_t turns) : turns_(turns) {}
  std::vector<uint64_t> seconds;
  bool Sleep(std::chrono::milliseconds d, std::stop_token) override {
    // Whole seconds are enough, as the listener waits in seconds.
    seconds.push_back(uint64_t(d.count() / 1000));
    // Counts the wait just recorded: with turns at 1 the first wait already returns false, so the
    // listener makes one attempt. In general it makes as many attempts as turns.
    return seconds.size() < turns_;
  }

 private:
  size_t turns_;
};

using FakeLog = testing::RecordingLog;

// Keeps the notifications and answers the rest of the interface with fixed values.
class NotifyUi : public Ui {
 public:
  std::vector<std::string> posted;  // "title / text"
  bool HasMainWindow() override { return true; }
  bool RunScript(const std::string&) override { return true; }
  void ShowMainWindow(bool) override {}
  void SetPageNotice(const std::string&) override {}
  void Notify(const std::string& title, const std::string& body) override {
    posted.push_back(title + " / " + body);
  }
  bool HasTray() override { return true; }
  bool SetTrayMenu(const std::vector<MenuItem>&) override { return true; }
  void SetTrayTooltip(const std::string&) override {}
  void SetTrayIcon(const TrayIcon&) override {}
  void RequestExit(int) override {}
};

// One run's fakes together; script the connections first, then call Listen, then look at what was
// recorded.
struct Listener {
  ScriptedHttp http;
  NotifyUi ui;
  FakeLog log;
  // Runs on the test's own thread and returns when the sleeper says stop.
  void Listen(CountingSleeper& sleeper) { RunNotificationListener(http, ui, log, sleeper, 9112); }
};

TEST(NotificationListenerTest, TheStreamFixtureBecomesNotifications) {
  Listener run;
  run.http.script.push_back({
      .head = 200,
      .pieces =
          {
              // The em dash (E2 80 94) split across two pieces, CRLF endings.
              "event: notification\r\ndata: {\"title\":\"Needs you\",\"body\":\"QL7 \xE2\x80",
              "\x94 needs your input\",\"task_id\":7}\r\n",
              // A second data line after the same event line: a second one.
              "data: {\"body\":\"again\",\"request_id\":3}\n",
              ": heartbeat\n",
              "data: {\"title\":\"after the heartbeat\"}\n",
              "data: {\"title\":\"x\"} trailing\n",
              "data: {\"task_id\":7.0}\n",
              "\n",
              "data: {\"title\":\"no event any more\"}\n",
              "event: notification\ndata: {\"title\":\"cut short",
          },
  });
  // One wait means one connection, so the whole script plays out before the listener returns.
  CountingSleeper sleeper(1);
  run.Listen(sleeper);

  EXPECT_EQ(run.http.urls, std::vector<std::string>{std::string(kEvents)});
  // Five of the data lines that follow the event line are complete, and three of them can be read.
  // The one after the blank line has no event name, and the one cut short never gets its line
  // feed.
  EXPECT_EQ(run.ui.posted, (std::vector<std::string>{
                               "Needs you / QL7: QL7 \xE2\x80\x94 needs your input",
                               "Quorlane / again",
                               "after the heartbeat / ",
                           }));
  // Showing lines and warnings stand in the order of the data lines. The parser's own words are
  // taken from ReadNotificationEvent, so this test does not fix them.
  EXPECT_EQ(run.log.lines,
            (std::vector<std::string>{
                "INFO [notification] SSE connection established",
                "INFO [notification] showing: Needs you (task_id=Some(7) request_id=None)",
                "INFO [notification] showing: Quorlane (task_id=None request_id=Some(3))",
                "INFO [notification] showing: after the heartbeat (task_id=None request_id=None)",
                "WARN [notification] unparseable payload (" +
                    ReadNotificationEvent("{\"title\":\"x\"} trailing").error().message +
                    "): {\"title\":\"x\"} trailing",
                "WARN [notification] unparseable payload (invalid value for `task_id`, expected "
                "struct NotificationEvent): {\"task_id\":7.0}",
                "INFO [notification] SSE connection closed, reconnecting in 2s",
            }));
  // The head reset the back-off, so the wait after the close is the first one.
  EXPECT_EQ(sleeper.seconds, std::vector<uint64_t>{2});
}

TEST(NotificationListenerTest, BackOffDoublesToThirtyAndAnyHeadResetsIt) {
  Listener run;
  const std::string refused = fmt::format("GET {}: Connection refused", kEvents);
  // Six refusals are needed to see 30 twice: 2, 4, 8, 16, 30, 30.
  for (int i = 0; i < 6; ++i) run.http.script.push_back({.error = refused});
  // An error status still counts as connected; its body matches nothing.
  run.http.script.push_back({.head = 503, .pieces = {"daemon is starting\n"}});
  // Eight waits for seven scripted connections; the eighth attempt finds the script empty and is
  // refused.
  CountingSleeper sleeper(8);
  run.Listen(sleeper);

  // The 503 answer brings the wait back to 2, and the refusal after it goes on to 4 as no head
  // came.
  EXPECT_EQ(sleeper.seconds, (std::vector<uint64_t>{2, 4, 8, 16, 30, 30, 2, 4}));
  EXPECT_TRUE(run.ui.posted.empty());
  std::vector<std::string> want;
  for (int s : {2, 4, 8, 16, 30, 30})
    want.push_back(
        fmt::format("WARN [notification] SSE connection failed (retry in {}s): {}", s, refused));
  // From here on the lines belong to the 503 answer and the attempt after it.
  want.push_back("INFO [notification] SSE connection established");
  want.push_back("INFO [notification] SSE connection closed, reconnecting in 2s");
  want.push_back(
      fmt::format("WARN [notification] SSE connection failed (retry in 4s): {}", refused));
  EXPECT_EQ(run.log.lines, want);
}

// Joined, the two bodies would give a readable payload titled "joined", and the later data line
// would count under the old event name. Either one would show up in posted.
TEST(NotificationListenerTest, ABrokenStreamLeavesNothingForTheNextConnection) {
  Listener run;
  run.http.script.push_back({.head = 200,
                             .pieces = {"event: notification\n", "data: {\"title\":"},
                             .error = "GET url: transfer closed with outstanding read data"});
  // Neither the unfinished line nor the event name carries over.
  run.http.script.push_back(
      {.head = 200, .pieces = {"\"joined\"}\n", "data: {\"title\":\"t\"}\n"}});
  // Two turns, so that the second connection is played as well.
  CountingSleeper sleeper(2);
  run.Listen(sleeper);

  EXPECT_TRUE(run.ui.posted.empty());
  // The broken stream logs an error and then the close; the second, which ended cleanly, logs the
  // close alone.
  EXPECT_EQ(run.log.lines,
            (std::vector<std::string>{
                "INFO [notification] SSE connection established",
                "WARN [notification] SSE stream error: GET url: transfer closed with outstanding "
                "read data",
                "INFO [notification] SSE connection closed, reconnecting in 2s",
                "INFO [notification] SSE connection established",
                "INFO [notification] SSE connection closed, reconnecting in 2s",
            }));
  // Both connections had a head, so the wait does not grow even though the first one broke.
  EXPECT_EQ(sleeper.seconds, (std::vector<uint64_t>{2, 2}));
}

TEST(NotificationListenerTest, AStopEndsTheListenerWithoutAnotherAttempt) {
  Listener run;
  std::stop_source stop;
  // Requested before the listener starts, so the loop's condition is false at once and neither a
  // connection nor a wait happens.
  stop.request_stop();
  CountingSleeper sleeper(5);
  RunNotificationListener(run.http, run.ui, run.log, sleeper, 9112, stop.get_token());
  EXPECT_TRUE(run.http.urls.empty());
  EXPECT_TRUE(sleeper.seconds.empty());
}

TEST(NotificationTest, ShowingPostsTitleAndText) {
  struct Case {
    NotificationEvent e;
    std::string posted;
    std::string line;
  };
  // Separates absent from empty and zero: an empty title stays empty while a missing one becomes
  // "Quorlane", and task 0 still gets its prefix. A request id appears in the log line but not in
  // the posted text. A missing body leaves the prefix with nothing after it.
  const Case cases[] = {
      {{.Title = "", .Body = "b", .TaskID = 0},
       " / QL0: b",
       "[notification] showing:  (task_id=Some(0) request_id=None)"},
      {{.Body = "QL3 Fix — ready for review", .RequestID = 9},
       "Quorlane / QL3 Fix — ready for review",
       "[notification] showing: Quorlane (task_id=None request_id=Some(9))"},
      {{.Title = "t", .TaskID = 12},
       "t / QL12: ",
       "[notification] showing: t (task_id=Some(12) request_id=None)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.posted);
    NotifyUi ui;
    FakeLog log;
    ShowNotification(ui, log, c.e);
    EXPECT_EQ(ui.posted, std::vector<std::string>{c.posted});
    // The posted text is not logged, just the title and the ids.
    EXPECT_EQ(log.lines, std::vector<std::string>{"INFO " + c.line});
  }
}

TEST(NotificationTest, PermissionAnswerIsLogged) {
  FakeLog log;
  OnNotificationAuthResult(log, true);
  OnNotificationAuthResult(log, false);
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "INFO [notification] notification permission granted",
                           "WARN [notification] notification permission denied — notifications "
                           "will not appear",
                       }));
}

// The input already holds an entity, to show that its ampersand is escaped like any other.
TEST(NotificationTest, BodyMarkupIsEscaped) {
  EXPECT_EQ(EscapeBodyMarkup("QL7 <b>&amp;</b> — a > b"),
            "QL7 &lt;b&gt;&amp;amp;&lt;/b&gt; — a &gt; b");
  EXPECT_EQ(EscapeBodyMarkup(""), "");
  EXPECT_EQ(EscapeBodyMarkup("plain \"quotes\" 'stay'"), "plain \"quotes\" 'stay'");
}

// The real client against a real event stream: pieces as the server sends
// them, no Origin header, and a stream that ends is made again after 2 s.
TEST(NotificationListenerLoopback, EventsFromARealStream) {
  testutil::LoopbackServer server;
  // Atomic because the server's handler runs on another thread than the test.
  std::atomic<int> connections{0};
  std::atomic<bool> origin{false};
  server.Server().Get("/api/events", [&](const httplib::Request& r, httplib::Response& w) {
    ++connections;
    if (r.has_header("Origin")) origin = true;
    // The provider is called again with the number of bytes sent so far: at offset 0 it writes the
    // events, and at the next call it ends the body, which the listener sees as a clean close.
    w.set_chunked_content_provider("text/event-stream", [](size_t offset, httplib::DataSink& sink) {
      if (offset > 0) {
        sink.done();
        return true;
      }
      // The leading comment and blank line must not disturb the event that follows. CRLF and bare
      // line feeds are mixed on purpose.
      std::string_view events =
          ": heartbeat\n\nevent: notification\r\ndata: {\"title\":\"Review\",\"body\":\"QL3 "
          "Fix \xE2\x80\x94 ready for review\"}\r\n\n";
      return sink.write(events.data(), events.size());
    });
  });
  // The port is known once the server has started, so the listener is run after this.
  ASSERT_TRUE(server.Start());

  auto http = LoopbackDaemonHttp();
  NotifyUi ui;
  FakeLog log;
  // The 2 s wait is recorded, not slept, and ends the run after one connection.
  CountingSleeper sleeper(1);
  RunNotificationListener(*http, ui, log, sleeper, uint16_t(server.Port()));
  server.Stop();

  // Shows that the client did not repeat the request by itself when the stream ended.
  EXPECT_EQ(connections.load(), 1);
  EXPECT_FALSE(origin.load());
  EXPECT_EQ(ui.posted, std::vector<std::string>{"Review / QL3 Fix \xE2\x80\x94 ready for review"});
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "INFO [notification] SSE connection established",
                           "INFO [notification] showing: Review (task_id=None request_id=None)",
                           "INFO [notification] SSE connection closed, reconnecting in 2s",
                       }));
  EXPECT_EQ(sleeper.seconds, std::vector<uint64_t>{2});
}

}  // namespace
}  // namespace quorlane::desktop
