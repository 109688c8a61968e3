/*
 * Checks how a tray refresh turns the daemon's two answers into calls on the tray. A test loads
 * bodies into FakeHttp with serve(), runs refresh(), and compares what FakeUi recorded, taken with
 * Take(), against the calls it expects. TrayState is shared between the refresh and FakeUi, and
 * the signature, level and ring it remembers carry over from one refresh to the next, so the order
 * of steps inside a test matters. The poller loop, the keep-awake toggle and the menu ids are
 * checked with the same or similar fakes. The last test puts the real client in front of a
 * loopback server instead.
 */
#include "core/tray_poller.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/daemon_down.hpp"
#include "core/daemon_http.hpp"
#include "core/recording_log.hpp"
#include "support/loopback_server.hpp"

namespace quorlane::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Answers by URL; an URL it has no answer for is refused like a daemon
// that is not there. Safe for the refresh's two readings at once.
class FakeHttp : public DaemonHttp {
 public:
  // The answer stays until it is replaced or cleared, so repeated refreshes read the same body. A
  // second call for the same URL overwrites the first.
  void Answer(const std::string& url, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[url] = {.status = status, .body = std::move(body)};
  }
  void Clear() {
    std::lock_guard lock(mu_);
    answers_.clear();
  }
  // Returns a copy taken under the lock, which a test may sort or keep while further requests are
  // logged.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  base::Result<base::HttpResponse> Get(const std::string& url,
                                       std::chrono::milliseconds timeout) override {
    return answer("GET " + url, url, timeout);
  }
  base::Result<base::HttpResponse> Post(const std::string& url,
                                        std::chrono::milliseconds timeout) override {
    return answer("POST " + url, url, timeout);
  }
  // A refresh reads with Get and the toggle with Post; a failure here keeps an unexpected use of
  // streaming from passing as success.
  base::Status Stream(const std::string&, const std::function<void(int)>&,
                      const std::function<void(std::string_view)>&, std::stop_token) override {
    return base::Fail("not used here");
  }

 private:
  // GET and POST share this lookup, and the answer depends on the URL alone: a body set for the
  // keep-awake URL serves both the toggle's POST and the refresh's GET.
  base::Result<base::HttpResponse> answer(std::string request, const std::string& url,
                                          std::chrono::milliseconds timeout) {
    std::lock_guard lock(mu_);
    // Logged before the lookup, so a refused request shows up in Requests() too. The timeout is
    // part of the text, which lets a test check it: 5 s reads as "within 5000ms".
    requests_.push_back(request + " within " + std::to_string(timeout.count()) + "ms");
    auto it = answers_.find(url);
    if (it == answers_.end()) return base::Fail(url + ": Connection refused");
    return it->second;
  }

  std::mutex mu_;
  std::map<std::string, base::HttpResponse> answers_;
  std::vector<std::string> requests_;
};

// Records what the tray is given, and whether the tray state's lock was held
// at the time.
class FakeUi : public Ui {
 public:
  // Keeps a reference to the state, not a copy, because record() has to probe the very mutex that
  // the refresh locks.
  explicit FakeUi(TrayState& state) : state_(state) {}

  bool tray = true;
  bool menuFails = false;
  std::vector<std::string> calls;
  std::vector<MenuItem> menu;
  std::string tooltip;
  std::optional<TrayIcon> icon;
  // Goes false at the first call made without the lock and stays false, so one check at the end of
  // a test covers the calls before it.
  bool allUnderLock = true;

  bool HasMainWindow() override { return true; }
  bool RunScript(const std::string&) override { return true; }
  void ShowMainWindow(bool) override {}
  void SetPageNotice(const std::string&) override { record("notice"); }
  void Notify(const std::string&, const std::string&) override {}
  bool HasTray() override { return tray; }
  bool SetTrayMenu(const std::vector<MenuItem>& items) override {
    // Recorded before the failure is decided, so a failed attempt still counts as a call, while
    // menu keeps the items of the last one that worked.
    record("menu");
    if (menuFails) return false;
    menu = items;
    return true;
  }
  void SetTrayTooltip(const std::string& text) override {
    record("tooltip");
    tooltip = text;
  }
  void SetTrayIcon(const TrayIcon& i) override {
    record("icon");
    icon = i;
  }
  void RequestExit(int) override {}

  // Looks an item up by id. A missing id gives a readable marker such as "<no caffeinate>", which
  // a test can also expect in order to prove that an item is absent.
  std::string Text(std::string_view id) const {
    for (const auto& item : menu)
      if (item.Id == id) return item.Text;
    return "<no " + std::string(id) + ">";
  }
  // Empties the list as it returns it, so each expectation sees just the calls made since the
  // previous Take().
  std::vector<std::string> Take() { return std::exchange(calls, {}); }

 private:
  void record(std::string what) {
    calls.push_back(std::move(what));
    // Asked from another thread: the caller may own the lock itself.
    bool held = std::async(std::launch::async, [this] {
                  // A failed try_lock means that somebody holds the mutex. The caller waits in
                  // get() meanwhile, so a lock it holds cannot be released during the probe; a
                  // lock won here is given back at once.
                  if (!state_.mu.try_lock()) return true;
                  state_.mu.unlock();
                  return false;
                }).get();
    if (!held) allUnderLock = false;
  }
  TrayState& state_;
};

// Fixture with one daemon address, one fixed time and a UTC clock. The URLs spell out kPort, so
// the port and both strings must change together, or FakeHttp refuses the requests.
class TrayPollerTest : public ::testing::Test {
 protected:
  static constexpr uint16_t kPort = 9112;
  const std::string statusURL = "http://127.0.0.1:9112/api/status";
  const std::string caffeinateURL = "http://127.0.0.1:9112/api/caffeinate";

  void SetUp() override {
    // Copied into a string before setenv runs, since the pointer from getenv may not survive a
    // change of the environment. UTC makes the expected clock texts hold on a machine in any zone:
    // 13:59:00Z must show as 13:59:00.
    if (const char* tz = std::getenv("TZ")) oldTZ_ = tz;
    ::setenv("TZ", "UTC", 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the old zone is put back for later tests,
    // and a variable that was not set before is removed, not left empty.
    if (oldTZ_)
      ::setenv("TZ", oldTZ_->c_str(), 1);
    else
      ::unsetenv("TZ");
  }

  void serve(const std::string& status, const std::string& caffeinate = R"({"active":false})") {
    http.Answer(statusURL, 200, status);
    http.Answer(caffeinateURL, 200, caffeinate);
  }
  void refresh() { PollAndUpdateTray(http, ui, state, kPort, now); }

  // 14:00 UTC, one minute after the captured_at that status() writes. A fixed time keeps labels
  // that depend on it from changing between runs.
  std::chrono::system_clock::time_point now =
      std::chrono::sys_days{std::chrono::March / 7 / 2025} + 14h;
  FakeHttp http;
  // Declared before ui, which refers to it and so must be destroyed first.
  TrayState state;
  FakeUi ui{state};

 private:
  std::optional<std::string> oldTZ_;
};

// Builds a status body with 42 % and 17 %, one run and no waiting request. extra is a list of
// further members without braces; a comma is put before it only when it is not empty. Doubled
// braces are how fmt writes a literal one.
std::string status(std::string_view extra) {
  return fmt::format(
      R"({{"window_state":"OPEN","five_hour_util":42,"seven_day_util":17,"running_count":1,)"
      R"("captured_at":"2025-03-07T13:59:00Z"{}{}}})",
      extra.empty() ? "" : ",", extra);
}

TEST_F(TrayPollerTest, FirstRefreshRebuildsAndRedraws) {
  serve(status(R"("running_runs":[{"title":"Fix it","run_id":3}])"),
        R"({"active":true,"manual":true,"uptime":"1h 5m"})");
  refresh();
  EXPECT_EQ(ui.Take(), (std::vector<std::string>{"menu", "tooltip", "icon"}));
  EXPECT_TRUE(ui.allUnderLock);
  EXPECT_EQ(ui.Text("win"), "Window: OPEN");
  EXPECT_EQ(ui.Text("run"), "Running: 1\n  #3 Fix it");
  EXPECT_EQ(ui.Text("caffeinate"), "Caffeinate: ON — manual (1h 5m)");
  EXPECT_EQ(ui.Text("staleness"), "Usage as of 13:59:00");
  EXPECT_EQ(ui.tooltip, "Quorlane — 5h: 42% | 7d: 17% | OPEN | 1 running");
  EXPECT_EQ(ui.icon, GenerateTrayIcon(0, false));
  // Field by field: 42 and 17 from the body, no reset time, OPEN, one run, keep-awake on, no
  // reason, the capture time, no active session limit, no waiting request. The manual flag and the
  // uptime appear in the menu text but not here.
  EXPECT_EQ(state.lastSignature, "42|17||OPEN|1|true||2025-03-07T13:59:00Z|false|0");
  EXPECT_EQ(state.lastLevel, 0);
  EXPECT_FALSE(state.lastRing);
  // Both readings, each within 5 s, and nothing else.
  auto requests = http.Requests();
  // The two readings run at the same time, so their order in the log is not fixed; sorting makes
  // the comparison stable.
  std::sort(requests.begin(), requests.end());
  EXPECT_EQ(requests, (std::vector<std::string>{"GET " + caffeinateURL + " within 5000ms",
                                                "GET " + statusURL + " within 5000ms"}));
}

// Down, the tray says so and refreshes leave it alone (a failed reading
// would paint 0 % in green); cleared, the next refresh draws what it reads.
TEST_F(TrayPollerTest, ADaemonThatIsDownKeepsItsTrayUntilCleared) {
  serve(status(""));
  refresh();
  ui.Take();
  const DaemonDown down{"error: schema too new", "/srv/q/desktop-sidecar.log", false};
  ReportDaemonDown(ui, state, down);
  // A report draws the tray itself, without waiting for a refresh, and uses level 4, which
  // ColourLevel never returns.
  EXPECT_EQ(ui.Take(), (std::vector<std::string>{"notice", "menu", "tooltip", "icon"}));
  EXPECT_TRUE(ui.allUnderLock);
  EXPECT_EQ(ui.icon, GenerateTrayIcon(4, false));
  EXPECT_EQ(ui.tooltip, "Quorlane — The daemon is not running; restarting: error: schema too new");
  EXPECT_EQ(ui.Text("down"), "The daemon is not running; restarting");
  EXPECT_EQ(ui.Text("show"), "Show Window");
  EXPECT_EQ(ui.Text("caffeinate"), "<no caffeinate>");
  // An identical report must cause no call at all, so a caller may repeat it without making the
  // tray flicker.
  ReportDaemonDown(ui, state, down);
  EXPECT_TRUE(ui.Take().empty()) << "the same report again";

  // Two refreshes are tried while down, one refused and one with a good body. Neither may touch
  // the tray: an answer alone does not end the down state, only a report without a value does.
  http.Clear();
  refresh();
  serve(status(""));
  refresh();
  EXPECT_TRUE(ui.Take().empty()) << "refreshes while down";

  ReportDaemonDown(ui, state, std::nullopt);
  // Clearing removes the notice and gives a plain menu and tooltip but leaves the icon, which the
  // next refresh redraws.
  EXPECT_EQ(ui.Take(), (std::vector<std::string>{"notice", "menu", "tooltip"}));
  EXPECT_EQ(ui.tooltip, "Quorlane");
  refresh();
  // The body is the same one as before the outage, yet all three calls come. The remembered
  // signature and level therefore must not survive the report, or this refresh would find nothing
  // to do.
  EXPECT_EQ(ui.Take(), (std::vector<std::string>{"menu", "tooltip", "icon"}));
  EXPECT_EQ(ui.tooltip, "Quorlane — 5h: 42% | 7d: 17% | OPEN | 1 running");
  EXPECT_EQ(ui.icon, GenerateTrayIcon(0, false));
}

TEST_F(TrayPollerTest, RebuildsOnlyForTheSignatureAndRedrawsOnlyForLevelOrRing) {
  using Json = nlohmann::json;
  // One body lives through the whole table and each step edits it, so changes add up. Inserting or
  // moving a step alters what the later ones start from.
  Json body = {{"window_state", "OPEN"},
               {"five_hour_util", 42},
               {"seven_day_util", 17},
               {"running_count", 1},
               {"captured_at", "2025-03-07T13:59:00Z"},
               {"running_runs", Json::array({{{"title", "a"}, {"run_id", 1}}})}};
  struct Step {
    const char* name;
    std::function<void(Json&)> change;  // of the body served from now on; none: the daemon is gone
    std::vector<std::string> calls;
    // The icon last drawn, not one drawn by this step: a step without an "icon" call expects the
    // earlier picture to be still there.
    TrayIcon icon;
  };
  const std::vector<Step> steps = {
      {"first refresh", [](Json&) {}, {"menu", "tooltip", "icon"}, GenerateTrayIcon(0, false)},
      {"the same again", [](Json&) {}, {}, GenerateTrayIcon(0, false)},
      {"only the run titles",
       [](Json& j) { j["running_runs"][0]["title"] = "b"; },
       {},
       GenerateTrayIcon(0, false)},
      {"extra keys",
       [](Json& j) {
         // ReadStatus skips keys it does not know, so these change the body but not the signature.
         j["forecast"] = Json::object();
         j["batch"] = Json::array({1});
         j["account"] = "x";
       },
       {},
       GenerateTrayIcon(0, false)},
      {"only captured_at",
       [](Json& j) { j["captured_at"] = "2025-03-07T14:00:00Z"; },
       {"menu", "tooltip"},
       GenerateTrayIcon(0, false)},
      {"a request waits",
       [](Json& j) { j["pending_request_count"] = 1; },
       {"menu", "tooltip", "icon"},
       GenerateTrayIcon(0, true)},
      {"none waits, at 80 %",
       [](Json& j) {
         // Two changes at once: the ring goes away, and 80 is the first value that gives level 2.
         j["pending_request_count"] = 0;
         j["five_hour_util"] = 80;
       },
       {"menu", "tooltip", "icon"},
       GenerateTrayIcon(2, false)},
      {"daemon gone", nullptr, {"menu", "tooltip", "icon"}, GenerateTrayIcon(0, false)},
      {"still gone", nullptr, {}, GenerateTrayIcon(0, false)},
      {"back with a session limit at 10 %",
       [](Json& j) {
         // Utilisation of 10 alone would be level 0; the active session limit overrides it with 3.
         // The rest of the body is as it was before the daemon went, with no request waiting.
         j["five_hour_util"] = 10;
         j["limits"] = Json::array({{{"kind", "session"}, {"is_active", true}}});
       },
       {"menu", "tooltip", "icon"},
       GenerateTrayIcon(3, false)},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // A step made with nullptr holds an empty function, which tests false here and clears the
    // answers, so both readings are refused.
    if (step.change) {
      step.change(body);
      serve(body.dump());
    } else {
      http.Clear();
    }
    refresh();
    EXPECT_EQ(ui.Take(), step.calls);
    EXPECT_EQ(ui.icon, step.icon);
    if (!step.change) {
      EXPECT_EQ(ui.Text("win"), "Window: IDLE");
      // The signature of two absent records: numbers as 0, texts empty, flags false. Because it
      // equals itself on the next step, a daemon that stays gone causes no further rebuild.
      EXPECT_EQ(state.lastSignature, "0|0|||0|false|||false|0");
    }
  }
  EXPECT_TRUE(ui.allUnderLock);
}

TEST_F(TrayPollerTest, AnErrorStatusReadsAsAbsentBesideAGoodKeepAwake) {
  http.Answer(statusURL, 500, R"({"error":"database is locked"})");
  http.Answer(caffeinateURL, 200, R"({"active":true,"reason":"run 4","uptime":"0s"})");
  refresh();
  // The status fields are all at their defaults while the sixth and seventh carry the keep-awake
  // answer, so one bad reading does not spoil the other.
  EXPECT_EQ(state.lastSignature, "0|0|||0|true|run 4||false|0");
  EXPECT_EQ(ui.Text("caffeinate"), "Caffeinate: ON — auto");
  EXPECT_EQ(ui.Text("u5"), "5h:  0.0%");
  EXPECT_EQ(ui.icon, GenerateTrayIcon(0, false));
}

TEST_F(TrayPollerTest, AMenuThatCannotBeMadeIsNotRetriedUntilTheSignatureChanges) {
  serve(status(""));
  // The first refresh stores the signature despite the failure, the second finds it unchanged and
  // does nothing. Only the waiting count going from 0 to 2 alters the last field and brings a new
  // attempt; it also turns the ring on, hence the icon.
  ui.menuFails = true;
  refresh();
  // The tooltip stays with the old menu; the icon is still drawn.
  EXPECT_EQ(ui.Take(), (std::vector<std::string>{"menu", "icon"}));
  EXPECT_FALSE(state.lastSignature.empty());
  refresh();
  EXPECT_TRUE(ui.Take().empty());
  ui.menuFails = false;
  serve(status(R"("pending_request_count":2)"));
  refresh();
  EXPECT_EQ(ui.Take(), (std::vector<std::string>{"menu", "tooltip", "icon"}));
  EXPECT_EQ(ui.Text("requests"), "2 requests waiting for you");
}

TEST_F(TrayPollerTest, WithoutATrayNothingChanges) {
  serve(status(""));
  ui.tray = false;
  refresh();
  EXPECT_TRUE(ui.Take().empty());
  // Both are the starting values of TrayState. A refresh that stored them without a tray would
  // later think the tray already drawn.
  EXPECT_EQ(state.lastSignature, "");
  EXPECT_EQ(state.lastLevel, 4);
}

// Each reading waits until the other has begun: one after the other, they
// would both give up.
class MeetingHttp : public FakeHttp {
 public:
  // The count never goes down, so with readings made one after the other the first would time out
  // and the second pass. That is enough to fail the test: a missing status gives zeros in the
  // signature, a missing keep-awake gives false in its sixth field.
  base::Result<base::HttpResponse> Get(const std::string& url,
                                       std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    if (!cv_.wait_for(lock, 2s, [&] { return arrived_ >= 2; })) return base::Fail("alone");
    // Released before the base class answers, so that this lock covers the meeting alone; the base
    // class guards its answers with a mutex of its own.
    lock.unlock();
    return FakeHttp::Get(url, timeout);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
};

TEST_F(TrayPollerTest, BothReadingsTravelAtOnce) {
  MeetingHttp meeting;
  meeting.Answer(statusURL, 200, status(""));
  meeting.Answer(caffeinateURL, 200, R"({"active":true})");
  PollAndUpdateTray(meeting, ui, state, kPort, now);
  EXPECT_EQ(state.lastSignature, "42|17||OPEN|1|true||2025-03-07T13:59:00Z|false|0");
}

// Stands in for the clock: returns at once, notes the wait, and ends the loop by answering false
// once the allowed turns are used up. The stop token is not consulted.
class CountingSleeper : public Sleeper {
 public:
  explicit CountingSleeper(int turns) : turns_(turns) {}
  std::vector<std::chrono::milliseconds> waits;
  bool Sleep(std::chrono::milliseconds d, std::stop_token) override {
    waits.push_back(d);
    return int(waits.size()) <= turns_;
  }

 private:
  int turns_;
};

TEST_F(TrayPollerTest, ThePollerWaitsThreeSecondsBeforeEachRefresh) {
  serve(status(""));
  CountingSleeper sleeper(3);
  RunTrayPoller(http, ui, state, sleeper, kPort);
  // With three turns the sleeps return true, true, true, false. That makes four waits but three
  // refreshes, since the last wait ends the loop, and three refreshes of two readings make six
  // requests.
  EXPECT_EQ(sleeper.waits, (std::vector<std::chrono::milliseconds>(4, 3s)));
  EXPECT_EQ(http.Requests().size(), 6u);
  // Refreshed three times, rebuilt once.
  EXPECT_EQ(ui.Take(), (std::vector<std::string>{"menu", "tooltip", "icon"}));
}

using FakeLog = testing::RecordingLog;

TEST_F(TrayPollerTest, ToggleLogsTheOutcomeAndRefreshes) {
  FakeLog log;
  // The daemon is down: the first menu gives way to the all-absent one.
  ToggleCaffeinate(http, ui, state, log, kPort);
  ASSERT_EQ(log.lines.size(), 1u);
  // The POST is refused, which is the only outcome logged as a warning; the refresh still follows
  // and draws from two absent records.
  EXPECT_EQ(log.lines[0],
            "WARN [tray] failed to toggle caffeinate: " + caffeinateURL + ": Connection refused");
  EXPECT_EQ(ui.Take(), (std::vector<std::string>{"menu", "tooltip", "icon"}));
  EXPECT_EQ(ui.Text("caffeinate"), "Caffeinate: OFF — click to enable");
  EXPECT_EQ(ui.icon, GenerateTrayIcon(0, false));

  // An error status is an answer all the same.
  http.Answer(caffeinateURL, 500, R"({"error":"no"})");
  http.Answer(statusURL, 200, status(""));
  ToggleCaffeinate(http, ui, state, log, kPort);
  // A 500 is logged as a success because the daemon did answer; only a request without an answer
  // counts as failed.
  EXPECT_EQ(log.lines.back(), "INFO [tray] toggled caffeinate");
  // The log still holds both toggles, so its first entry is the POST of the first one, which shows
  // that the POST goes out before the refresh reads.
  EXPECT_EQ(http.Requests().front(), "POST " + caffeinateURL + " within 5000ms");
  EXPECT_THAT(http.Requests(), ::testing::Contains("POST " + caffeinateURL + " within 5000ms"));
  EXPECT_EQ(ui.Text("win"), "Window: OPEN");
}

TEST(TrayMenuActions, EachIdDoesItsThing) {
  // Ids are matched exactly: "Quit" with a capital does nothing, and neither do the usage line
  // "u5" and an empty id.
  const std::pair<const char*, MenuAction> cases[] = {
      {"caffeinate", MenuAction::ToggleCaffeinate},
      {"requests", MenuAction::ShowWindow},
      {"show", MenuAction::ShowWindow},
      {"quit", MenuAction::Quit},
      {"u5", MenuAction::None},
      {"Quit", MenuAction::None},
      {"", MenuAction::None},
  };
  for (const auto& [id, action] : cases) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ActionForMenuItem(id), action);
  }
}

// The real client against a real server: one refresh is one request to each
// endpoint, without an Origin header, and nothing more.
TEST(TrayPollerLoopback, OneRefreshIsOneRequestToEachEndpoint) {
  testutil::LoopbackServer server;
  std::mutex mu;
  std::vector<std::string> seen;
  // Runs on the server's threads, possibly for both requests at once, so the list needs the mutex.
  // An Origin header adds to the text and would break the comparison.
  auto record = [&](const httplib::Request& r) {
    std::lock_guard lock(mu);
    seen.push_back(r.method + " " + r.path + (r.has_header("Origin") ? " with Origin" : ""));
  };
  auto& s = server.Server();
  s.Get("/api/status", [&](const httplib::Request& r, httplib::Response& w) {
    record(r);
    w.set_content(R"({"window_state":"OPEN","five_hour_util":81.5})", "application/json");
  });
  s.Get("/api/caffeinate", [&](const httplib::Request& r, httplib::Response& w) {
    record(r);
    w.set_content(R"({"active":false})", "application/json");
  });
  // Catches what the two routes above do not. It is registered after them because httplib tries
  // handlers in the order they were added; a stray request thus ends up in the list instead of
  // going unnoticed.
  auto other = [&](const httplib::Request& r, httplib::Response& w) {
    record(r);
    w.status = 404;
  };
  s.Get(".*", other);
  s.Post(".*", other);
  s.Put(".*", other);
  s.Delete(".*", other);
  ASSERT_TRUE(server.Start());
  {
    std::lock_guard lock(mu);
    seen.clear();  // the server's own warm-up
  }

  auto http = LoopbackDaemonHttp();
  TrayState state;
  FakeUi ui(state);
  PollAndUpdateTray(*http, ui, state, uint16_t(server.Port()), std::chrono::system_clock::now());
  // Stopped before the list is sorted and read, which happens without the mutex.
  server.Stop();

  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"GET /api/caffeinate", "GET /api/status"}));
  EXPECT_EQ(ui.Text("win"), "Window: OPEN");
  // 81.5 is at or above 80, so level 2, and a body without a waiting count means no ring.
  EXPECT_EQ(ui.icon, GenerateTrayIcon(2, false));
}

}  // namespace
}  // namespace quorlane::desktop
