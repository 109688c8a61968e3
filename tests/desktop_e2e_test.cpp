// The desktop shell as its users run it, in a desktop of its own: Xvfb, a
// private session bus with a fake notification server, a tray host, a fake
// xdg-open first on PATH, and the real daemon as the shell's child in a world
// of dead outside addresses. The page is looked at through the web view's
// remote debugging port (tests/desktop/cdp.mjs).

#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/process.hpp"
#include "support/daemon.hpp"

namespace quorlane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testutil::DaemonProcess;
using testutil::ReadFile;

// Runs the built desktop program under a virtual X display and checks it from four sides: its log,
// its daemon child's /proc entries, its page, and the files its helpers write. A test that needs
// the window calls startShell, then waits for a log line before it reads pids or the page, because
// nothing is ready when the process has just been spawned. A script that must run once goes
// through page, while pageValue repeats one until the page has loaded and the value is not false.
// Such tests finish with quit, and TearDown ends whatever a failed one left running.
const std::string kFixtures = QUORLANE_DESKTOP_FIXTURES;

// The NUL-separated entries of a /proc file.
std::vector<std::string> procEntries(pid_t pid, const char* what) {
  const std::string raw = ReadFile("/proc/" + std::to_string(pid) + "/" + what);
  std::vector<std::string> out;
  size_t start = 0;
  // An entry is taken at its closing NUL, so "a\0b\0" gives {"a", "b"}; bytes after the last NUL
  // are dropped, and an empty file gives an empty list.
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\0') {
      out.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Signal 0 delivers nothing and only asks whether the pid can be signalled. A process that has
// ended but has not been reaped still counts as alive, so waiting for false also waits for its
// parent to collect it.
bool alive(pid_t pid) {
  return ::kill(pid, 0) == 0;
}

class DesktopE2ETest : public ::testing::Test {
 protected:
  // Also runs after an ASSERT left a test early, and does nothing to processes when startShell was
  // not called. The shell is first asked to end by itself, so that it can stop its daemon; force
  // comes after that.
  void TearDown() override {
    if (shell_ && !shell_->Exited()) {
      // The signal goes to the pid the session wrote down, not to shell_, whose process is the
      // xvfb-run around it.
      if (auto pid = shellPid()) ::kill(*pid, SIGTERM);
      if (!testutil::Eventually([&] { return shell_->Exited(); }, testutil::kPatience,
                                "the shell to exit"))
        ::kill(-shell_->Pid(), SIGKILL);
    }
    // The negative pid addresses the whole process group that startShell set up, so the X server,
    // the bus and the helpers in it go too, even when xvfb-run itself has already exited.
    if (shell_) ::kill(-shell_->Pid(), SIGKILL);  // whatever the session left behind
    // The logs are printed after the kill, when the group can no longer add to them.
    if (HasFailure() && shell_) {
      std::cerr << "shell's standard error:\n" << shell_->Stderr() << "\n";
      for (const char* f : {"dbus.log", "notifications.log", "trayer.log"})
        std::cerr << f << ":\n" << ReadFile(work() / f) << "\n";
      std::cerr << "daemon child's output:\n"
                << ReadFile(fs::path(world_.Data()) / "desktop-sidecar.log") << "\n";
    }
  }

  fs::path work() const { return world_.Root() / "session"; }
  std::string opened() const { return ReadFile(world_.Root() / "opened.txt"); }
  std::string notifications() const { return ReadFile(work() / "notifications.jsonl"); }
  std::string shellLog() const { return shell_ ? shell_->Stderr() : ""; }

  // Must come before page and pageValue, which need the port chosen here. The fixtures' bin folder
  // goes first on PATH so that its programs are found before the system's; the inherited PATH
  // stays behind it, with a plain default if there is none.
  void startShell() {
    const char* path = std::getenv("PATH");
    debugPort_ = testutil::FreeLoopbackPort();
    const std::vector<std::string> extra = {
        "PATH=" + kFixtures + "/bin:" + (path ? path : "/usr/bin:/bin"),
        "QUORLANE_DRYRUN=1",
        "QUORLANE_TEST_OPENED=" + (world_.Root() / "opened.txt").string(),
        // Chromium's sandbox needs user namespaces, which CI's root lacks.
        "QTWEBENGINE_CHROMIUM_FLAGS=--no-sandbox",
        "QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(debugPort_),
    };
    // With -a xvfb-run picks a free display number, so runs side by side do not collide. The last
    // argument makes the new process the leader of its own group: without it, the kill of -Pid()
    // in TearDown would find no such group.
    shell_ = std::make_unique<DaemonProcess>(
        "/usr/bin/xvfb-run",
        std::vector<std::string>{"-a", "-s", "-screen 0 1280x800x24", kFixtures + "/session.sh",
                                 work().string(), QUORLANE_DESKTOP_BINARY},
        world_.Env(world_.Data(), extra), world_.Root(), [] { ::setpgid(0, 0); });
  }

  // Also stops waiting when the shell exits, so a crash fails the test at once and not after the
  // full limit. The text is looked up again afterwards because the wait may have ended through the
  // exit alone.
  bool waitForShellLog(const std::string& text, std::chrono::milliseconds limit = 90s) {
    if (testutil::Eventually(
            [&] { return shellLog().find(text) != std::string::npos || shell_->Exited(); }, limit,
            "the shell's log line") &&
        shellLog().find(text) != std::string::npos)
      return true;
    ADD_FAILURE() << "the shell never logged " << text;
    return false;
  }

  // Empty as long as the session has not written its pid file; quit turns that into a failure,
  // TearDown just skips the signal.
  std::optional<pid_t> shellPid() const {
    const std::string text = ReadFile(work() / "shell.pid");
    if (text.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(text));
  }

  // The value of an expression in the shell's page, with the page's address.
  std::optional<json> page(const std::string& expression) {
    // Evaluates once and does not retry, which suits clicks and other scripts with effects. A node
    // run that fails, times out or prints something other than JSON gives nullopt, so a caller can
    // poll through the time when the debugging port is not open yet.
    base::Command cmd;
    cmd.argv = {"node",
                "--no-warnings",
                "--experimental-websocket",
                kFixtures + "/cdp.mjs",
                std::to_string(debugPort_),
                expression};
    cmd.timeout = 30s;
    auto r = base::RunProcess(cmd);
    if (!r || !r->Success()) return std::nullopt;
    // The false turns exceptions off: bad output comes back as a discarded value and is checked
    // below.
    auto j = json::parse(r->stdout_data, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }

  // Waits for the shell's page to have loaded, then evaluates there.
  std::optional<json> pageValue(const std::string& expression) {
    // False means "not yet", both for a page still loading and for the expression itself. A script
    // with a side effect must therefore return something else, such as true, or it is run again on
    // the next poll. After the time limit the last answer is returned, which may still be false.
    std::optional<json> got;
    (void)testutil::Eventually(
        [&] {
          got = page("document.readyState === 'complete' && (" + expression + ")");
          return got && (*got)["url"] == "quorlane://localhost/index.html" &&
                 (*got)["value"] != false;
        },
        60s, "the page to load");
    if (!got) return std::nullopt;
    return (*got)["value"];
  }

  // Ends the shell the way a logout does and expects Quit's path: status 0.
  void quit() {
    auto pid = shellPid();
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(pid.has_value());
    ASSERT_EQ(::kill(*pid, SIGTERM), 0);
    // The status is that of xvfb-run, the process shell_ holds, so the shell's own 0 has to come
    // through the wrappers around it.
    EXPECT_EQ(shell_->Wait(), 0) << shellLog();
  }

  std::unique_ptr<httplib::Client> api() const {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", world_.Port());
    c->set_connection_timeout(5, 0);
    c->set_read_timeout(10, 0);
    return c;
  }

  // Declared before shell_ and so destroyed after it: the process object never outlives the world
  // whose folders and port it uses.
  testutil::DaemonWorld world_;
  std::unique_ptr<DaemonProcess> shell_;
  // Zero until startShell picks a free port.
  int debugPort_ = 0;
};

TEST_F(DesktopE2ETest, RunsItsDaemonShowsThePageOpensLinksOutsideAndStopsTheChildOnQuit) {
  startShell();
  // The spawn and start lines come before this one in the log, so the copy taken next holds what
  // the two searches need.
  ASSERT_TRUE(waitForShellLog("[nav] notifying frontend that sidecar is ready"));
  const std::string log = shellLog();

  // The child: the daemon of this build tree, "serve" alone, one PATH.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\[sidecar\] spawned pid=(\d+))")));
  // Converted right away, since the next search overwrites m. The matches point into log, which is
  // why that is a named string and not a temporary.
  const pid_t child = std::stoi(m[1]);
  ASSERT_TRUE(
      std::regex_search(log, m, std::regex(R"(\[sidecar\] starting: (\S+) serve \(port=)")));
  EXPECT_EQ(procEntries(child, "cmdline"), (std::vector<std::string>{m[1], "serve"}));
  int paths = 0;
  std::string childPath, childPort;
  for (const auto& kv : procEntries(child, "environ")) {
    // The comma keeps both steps under the one if. The offsets are the lengths of the names with
    // their equals sign: 5 for PATH=, 14 for QUORLANE_PORT=.
    if (kv.starts_with("PATH=")) ++paths, childPath = kv.substr(5);
    if (kv.starts_with("QUORLANE_PORT=")) childPort = kv.substr(14);
  }
  // With two PATH entries it would depend on the reader which one counts.
  EXPECT_EQ(paths, 1);
  EXPECT_TRUE(
      childPath.starts_with(world_.Home() + "/.local/bin:" + world_.Home() + "/.claude/local:"))
      << childPath;
  // The home folders are put in front of the inherited PATH and do not replace it.
  EXPECT_NE(childPath.find(kFixtures + "/bin"), std::string::npos) << childPath;
  EXPECT_EQ(childPort, std::to_string(world_.Port()));
  EXPECT_NE(ReadFile(fs::path(world_.Data()) / "desktop-sidecar.log")
                .find("quorlane serving on 127.0.0.1:" + std::to_string(world_.Port())),
            std::string::npos);
  // The shell's own log, in the platform's folder and below HOME.
  for (const fs::path& file :
       {fs::path(world_.Home()) / ".local/state/com.quorlane.desktop/Quorlane.log",
        fs::path(world_.Home()) / ".quorlane/quorlane-desktop.log"})
    EXPECT_NE(ReadFile(file).find("[INFO][quorlane_desktop_lib] [sidecar] spawned pid="),
              std::string::npos)
        << file;
  auto health = api()->Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // The page: the shell's own copy, told the port, allowed to reach the daemon.
  auto port = pageValue("window.__QUORLANE_PORT__");
  ASSERT_TRUE(port.has_value());
  EXPECT_EQ(*port, world_.Port());
  // The expression does not matter here; the answer carries the page's address with it.
  auto where = page("1");
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ((*where)["url"], "quorlane://localhost/index.html");
  const std::string daemon = "http://127.0.0.1:" + std::to_string(world_.Port());
  EXPECT_EQ(pageValue("fetch('" + daemon + "/api/status').then(r => r.status)"), json(200));
  EXPECT_EQ(pageValue("window.__QUORLANE_SHELL__.invoke('health_status')"),
            (json{{"running", true}, {"port", world_.Port()}}));
  // Both outcomes become a string, so a rejected promise arrives as an ordinary value to compare.
  EXPECT_EQ(pageValue("window.__QUORLANE_SHELL__.invoke('restart').then(() => 'resolved', "
                      "() => 'rejected')"),
            json("rejected"));

  // An external link goes to the system's opener as one argument, and so
  // does a navigation to mail; the window stays on its page.
  const std::string link = "https://example.invalid/docs?q=1&x=2";
  // Returning true ends the polling after one click; a false would click again and open the link
  // twice.
  ASSERT_TRUE(pageValue("(() => { const a = document.createElement('a'); a.href = '" + link +
                        "'; a.textContent = 'docs'; document.body.append(a); a.click(); "
                        "return true; })()"));
  ASSERT_TRUE(testutil::Eventually([&] { return opened().find(link) != std::string::npos; },
                                   testutil::kPatience, "the link to be opened"))
      << opened();
  // The link holds an & on purpose: a shell reading it unquoted would cut it there.
  EXPECT_EQ(opened(), "1\n" + link + "\n");
  ASSERT_TRUE(
      pageValue("(() => { location.href = 'mailto:dev@example.invalid'; return true; })()"));
  ASSERT_TRUE(testutil::Eventually(
      [&] { return opened().find("mailto:dev@example.invalid") != std::string::npos; },
      testutil::kPatience, "the mail client to be opened"));
  EXPECT_NE(shellLog().find("[nav] opening mail client: mailto:dev@example.invalid"),
            std::string::npos);
  where = page("1");
  ASSERT_TRUE(where.has_value());
  EXPECT_EQ((*where)["url"], "quorlane://localhost/index.html");

  // A human request becomes a notification of the application.
  EXPECT_NE(shellLog().find("[notification] notification permission granted"), std::string::npos);
  // The event stream sends no snapshot on connect, so a request made before the shell has
  // subscribed could pass without a notification.
  ASSERT_TRUE(waitForShellLog("[notification] SSE connection established"));
  auto c = api();
  auto task = c->Post("/api/tasks", R"({"title":"Ship the tray"})", "application/json");
  ASSERT_TRUE(task);
  ASSERT_EQ(task->status, 201) << task->body;
  const int64_t taskID = json::parse(task->body)["id"];
  auto request = c->Post("/api/requests",
                         json{{"task_id", taskID},
                              {"run_id", 0},
                              {"kind", "question"},
                              {"title", "Which way?"},
                              {"body", "left or right"}}
                             .dump(),
                         "application/json");
  ASSERT_TRUE(request);
  ASSERT_EQ(request->status, 201) << request->body;
  ASSERT_TRUE(testutil::Eventually([&] { return !notifications().empty(); }, testutil::kPatience,
                                   "a notification"));
  // One JSON object per line; only the first is read.
  auto note = json::parse(notifications().substr(0, notifications().find('\n')));
  EXPECT_EQ(note["app"], "Quorlane");
  EXPECT_EQ(note["hints"]["desktop-entry"], "com.quorlane.desktop");
  // For task 7 the body starts with "QL7: ".
  EXPECT_TRUE(note["body"].get<std::string>().starts_with("QL" + std::to_string(taskID) + ": "))
      << note.dump();

  // Quit: the child is stopped, once, and the shell ends with 0.
  ASSERT_TRUE(alive(child));
  quit();
  EXPECT_TRUE(
      testutil::Eventually([&] { return !alive(child); }, testutil::kPatience, "the child to end"));
  const std::string end = shellLog();
  const bool byTask = end.find("[sidecar] killing child") != std::string::npos;
  const bool onExit = end.find("[sidecar] killing on app exit") != std::string::npos;
  // Two places in the shell can stop the child, and exactly one of them must have done it: both
  // lines would mean two kills, neither would mean it ended some other way.
  EXPECT_TRUE(byTask != onExit) << end;
}

TEST_F(DesktopE2ETest, ADaemonThatCannotStartIsToldInTheWindowNotShownAsAnEmptyBoard) {
  // A database of a newer build in a data folder away from ~/.quorlane: the
  // daemon refuses it and exits at every start.
  fs::create_directories(world_.Data());
  DaemonProcess newer(
      "/usr/bin/python3",
      {"-c",
       "import sqlite3, sys\n"
       "db = sqlite3.connect(sys.argv[1])\n"
       "db.execute('CREATE TABLE schema_migrations (version INTEGER PRIMARY KEY)')\n"
       "db.execute('INSERT INTO schema_migrations VALUES (999)')\n"
       "db.commit()\n",
       (fs::path(world_.Data()) / "quorlane.db").string()},
      world_.Env(), world_.Root());
  // The database has to be complete before the shell starts its daemon on it.
  ASSERT_EQ(newer.Wait(), 0) << newer.Stderr();

  startShell();
  // Waits for the spawn only, as this daemon does not get as far as being ready.
  ASSERT_TRUE(waitForShellLog("[sidecar] spawned pid="));
  const std::string logFile = (fs::path(world_.Data()) / "desktop-sidecar.log").string();
  // Over the whole window, on top of whatever the board drew.
  auto notice = pageValue(
      "(() => { const box = document.getElementById('quorlane-daemon-down'); if (!box) return "
      "false; const top = document.elementFromPoint(innerWidth / 2, innerHeight / 2); return "
      "{ text: box.innerText, covers: box.contains(top) }; })()");
  ASSERT_TRUE(notice.has_value());
  // The script gives false while the box is missing, so after a timeout the value is a plain
  // false, and looking up "text" in it would throw.
  ASSERT_TRUE(notice->is_object()) << notice->dump();
  const std::string text = (*notice)["text"];
  EXPECT_NE(text.find("database schema version 999 is newer than this build's"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Log: " + logFile), std::string::npos) << text;
  // The topmost element at the window's centre must be the box or lie inside it.
  EXPECT_EQ((*notice)["covers"], true);
  // Under the notice, every view a click opens comes in the frame.
  const std::pair<std::string, std::string> views[] = {
      {"document.querySelectorAll('.frame-tabs button')[1]", ".runs-table"},
      {"document.querySelectorAll('.frame-tabs button')[2]", ".usage-spinner, .usage-column"},
      {"document.querySelectorAll('.frame-tabs button')[3]", ".config-panel"},
      {"document.querySelectorAll('.frame-tabs button')[0]", "[data-tour=\"task-list\"]"},
      {"[...document.querySelectorAll('button')].find(b => b.textContent === '+ Add')",
       ".task-form"},
  };
  for (const auto& [control, view] : views) {
    // Goes through page so that the click happens once. A scripted click reaches the control even
    // though the notice lies over it, and has_value tells only that the script ran; the view is
    // polled for next.
    ASSERT_TRUE(page(control + ".click()").has_value()) << control;
    EXPECT_EQ(pageValue("document.querySelector('" + view +
                        "') !== null && "
                        "document.querySelector('.frame-tabs') !== null"),
              json(true))
        << view;
  }
  quit();
}

// Killed from outside after an error it logged at its start and survived
// (the bridge finds no system bus): the notice names the signal, not that error.
TEST_F(DesktopE2ETest, ADaemonKilledFromOutsideIsToldByHowItEnded) {
  startShell();
  ASSERT_TRUE(waitForShellLog("[nav] notifying frontend that sidecar is ready"));
  std::smatch m;
  const std::string log = shellLog();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\[sidecar\] spawned pid=(\d+))")));
  const pid_t child = std::stoi(m[1]);
  // The notice comes and goes with the restart: the page keeps each text it showed.
  ASSERT_TRUE(
      pageValue("(() => { window.__notices = []; new MutationObserver(() => { const box = "
                "document.getElementById('quorlane-daemon-down'); if (box && "
                "!__notices.includes(box.innerText)) __notices.push(box.innerText); "
                "}).observe(document.documentElement, { childList: true, subtree: true }); return "
                "true; })()"));
  const std::string sidecarLog = (fs::path(world_.Data()) / "desktop-sidecar.log").string();
  ASSERT_TRUE(testutil::Eventually(
      [&] { return ReadFile(sidecarLog).find("[ERROR] ") != std::string::npos; },
      testutil::kPatience, "the daemon to log an error it goes on from"))
      << ReadFile(sidecarLog);

  // Only now, with the observer in place and an error already in the log, can the test tell
  // whether the notice picks the signal or that older line.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  ASSERT_TRUE(waitForShellLog("[watchdog] sidecar exited with signal 9"));
  // False while the list is empty, so the poll lasts until a first text has been kept; the array
  // check below catches a timeout.
  auto notices = pageValue("window.__notices.length > 0 && window.__notices");
  ASSERT_TRUE(notices.has_value());
  ASSERT_TRUE(notices->is_array()) << notices->dump();
  const std::string first = (*notices)[0];
  EXPECT_NE(first.find("The daemon is not running; restarting"), std::string::npos) << first;
  EXPECT_NE(first.find("the daemon exited with signal 9"), std::string::npos) << first;
  EXPECT_EQ(first.find("[ERROR]"), std::string::npos) << first;
  // The restart answers and the notice goes.
  EXPECT_EQ(pageValue("!document.getElementById('quorlane-daemon-down')"), json(true));
  quit();
}

TEST_F(DesktopE2ETest, WithoutADisplayItEndsWith101AndItsOwnLine) {
  // Started directly, without xvfb-run, with both display variables empty and Qt held to X11, so
  // there is no display to fall back on. It is a local object, so TearDown finds no shell_ to
  // stop.
  DaemonProcess shell(
      QUORLANE_DESKTOP_BINARY, {},
      world_.Env(world_.Data(), {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb"}),
      world_.Root());
  EXPECT_EQ(shell.Wait(), 101);
  std::string err = shell.Stderr();
  while (!err.empty() && err.back() == '\n') err.pop_back();
  // With a single line rfind gives npos, and npos + 1 wraps to 0, so the whole text is taken.
  const std::string last = err.substr(err.rfind('\n') + 1);
  EXPECT_TRUE(last.starts_with("error building quorlane desktop app: ")) << err;
  // Nothing was started.
  EXPECT_FALSE(fs::exists(fs::path(world_.Data()) / "desktop-sidecar.log"));
}

TEST_F(DesktopE2ETest, LeavesAListenerItDidNotStartRunning) {
  // Something else answers on the port: the shell must not stop it.
  const std::string server =
      "import http.server, sys\n"
      "class H(http.server.BaseHTTPRequestHandler):\n"
      "    def do_GET(self):\n"
      "        self.send_response(200); self.send_header('Content-Length', '0'); "
      "self.end_headers()\n"
      "    def log_message(self, *a): pass\n"
      "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n";
  DaemonProcess foreign("/usr/bin/python3", {"-c", server, std::to_string(world_.Port())},
                        world_.Env(), world_.Root());
  // The port must be taken before the shell starts, or the shell's own daemon could get it first.
  ASSERT_TRUE(testutil::Eventually(
      [&] {
        auto r = api()->Get("/health");
        return r && r->status == 200;
      },
      20s, "the foreign server to answer"));

  startShell();
  ASSERT_TRUE(waitForShellLog("[sidecar] port " + std::to_string(world_.Port()) +
                              " is held by pid " + std::to_string(foreign.Pid())));
  EXPECT_NE(shellLog().find("which this shell did not start; leaving it running"),
            std::string::npos);
  // The foreign server answers 200 to any GET, and that is enough for the shell's health check.
  ASSERT_TRUE(waitForShellLog("[sidecar] healthy after "));
  EXPECT_TRUE(alive(foreign.Pid()));
  quit();
  // Checked again after quitting, because that is when the shell stops a child of its own, as the
  // first test shows.
  EXPECT_TRUE(alive(foreign.Pid()));
  ::kill(foreign.Pid(), SIGKILL);
}

}  // namespace
}  // namespace quorlane::e2e
