/*
 * Holds the three navigation rules to tables of addresses: where the window may go, which page may
 * use the bridge, and which schemes may be opened outside. The addresses are given already split,
 * as the functions expect them, so no URL parser is tested here. A log that keeps its lines shows
 * that a hand-off is logged exactly once and that other decisions write nothing.
 */
#include "core/navigation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorlane::desktop {
namespace {

struct Line {
  Level level;
  std::string target, message;
};

// Copies target and message into strings, because the views need not outlive the call.
class RecordingLog : public Log {
 public:
  void Write(Level level, std::string_view target, std::string_view message) override {
    lines.push_back({level, std::string(target), std::string(message)});
  }
  std::vector<Line> lines;
};

TEST(NavigationTest, DecisionTable) {
  struct Case {
    std::string scheme, host, url;
    Navigation want;
    std::string line;  // the one INFO line expected, or none
  };
  const std::vector<Case> cases = {
      {"quorlane", "localhost", "quorlane://localhost/index.html", Navigation::Allow, ""},
      {"quorlane", "elsewhere", "quorlane://elsewhere/x", Navigation::Allow, ""},
      {"http", "127.0.0.1", "http://127.0.0.1:5173/tasks", Navigation::Allow, ""},
      {"https", "localhost", "https://localhost/any/path?q=1", Navigation::Allow, ""},
      {"data", "", "data:text/html,hi", Navigation::Allow, ""},
      {"blob", "", "blob:quorlane://localhost/1234", Navigation::Allow, ""},
      {"about", "", "about:blank", Navigation::Allow, ""},
      {"https", "github.com", "https://github.com/o/r/pull/3", Navigation::OpenExternally,
       "[nav] opening external URL in browser: https://github.com/o/r/pull/3"},
      {"http", "127.0.0.2", "http://127.0.0.2:9112/", Navigation::OpenExternally,
       "[nav] opening external URL in browser: http://127.0.0.2:9112/"},
      {"http", "[::1]", "http://[::1]:9112/", Navigation::OpenExternally,
       "[nav] opening external URL in browser: http://[::1]:9112/"},
      {"http", "quorlane.localhost", "http://quorlane.localhost/", Navigation::OpenExternally,
       "[nav] opening external URL in browser: http://quorlane.localhost/"},
      {"mailto", "", "mailto:a@example.com", Navigation::OpenExternally,
       "[nav] opening mail client: mailto:a@example.com"},
      {"file", "", "file:///etc/passwd", Navigation::Cancel, ""},
      {"javascript", "", "javascript:alert(1)", Navigation::Cancel, ""},
      {"ftp", "example.com", "ftp://example.com/", Navigation::Cancel, ""},
      {"tel", "", "tel:+15550100", Navigation::Cancel, ""},
  };
  for (const auto& c : cases) {
    // A fresh log for each row, so the count below belongs to this row alone.
    RecordingLog log;
    EXPECT_EQ(DecideNavigation(c.scheme, c.host, c.url, log), c.want) << c.url;
    if (c.line.empty()) {
      EXPECT_TRUE(log.lines.empty()) << c.url;
    } else {
      // Must stop the test on failure, as the next lines index the first entry.
      ASSERT_EQ(log.lines.size(), 1u) << c.url;
      EXPECT_EQ(log.lines[0].level, Level::Info);
      EXPECT_EQ(log.lines[0].target, kShellTarget);
      EXPECT_EQ(log.lines[0].message, c.line);
    }
  }
}

TEST(NavigationTest, BridgeOnlyForTheShellsPagesAndTheDaemonsOwn) {
  struct Case {
    PageAddress page;
    bool want;
  };
  // Each refused row with the shell's or the daemon's scheme misses by one part: host, port or
  // scheme. Port 5173 is a place the window may go but is not the daemon's. With no port, http
  // means 80, which is not 9200. localhost is refused too, since the daemon's copy is matched by
  // its numeric address.
  const std::vector<Case> cases = {
      {{"quorlane", "localhost", -1}, true},
      {{"quorlane", "other", -1}, false},
      {{"quorlane", "localhost", 8080}, false},
      {{"http", "127.0.0.1", 9200}, true},
      {{"http", "127.0.0.1", 5173}, false},
      {{"http", "127.0.0.1", -1}, false},
      {{"https", "127.0.0.1", 9200}, false},
      {{"http", "localhost", 9200}, false},
      {{"about", "", -1}, false},
      {{"data", "", -1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BridgeAllowed(c.page, 9200), c.want)
        << c.page.scheme << "://" << c.page.host << ":" << c.page.port;
  }
  // A daemon on http's own port is reached by URLs that leave it out.
  EXPECT_TRUE(BridgeAllowed({"http", "127.0.0.1", -1}, 80));
}

TEST(NavigationTest, OpenHandsOutOnlyWebMailAndPhone) {
  for (std::string_view s : {"http", "https", "mailto", "tel"}) EXPECT_TRUE(OpenableScheme(s)) << s;
  // "HTTP" is refused because the comparison expects a lower-cased scheme; the empty scheme
  // matches nothing.
  for (std::string_view s : {"file", "javascript", "ftp", "quorlane", "data", "smb", "", "HTTP"}) {
    EXPECT_FALSE(OpenableScheme(s)) << s;
  }
}

}  // namespace
}  // namespace quorlane::desktop
