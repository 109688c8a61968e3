/*
 * Checks the page preparation by exact output: the port script's text, then whole pages before and
 * after the policy rewrite. The table cases are self-contained, while the last test runs the same
 * rewrite over the built front end and is compiled only when QUORLANE_WEB_OUT_DIR is defined.
 */
#include "core/shell_page.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quorlane::desktop {
namespace {

// Spelled out here instead of taken from the rewrite's output, so a change to the tag's markup
// shows up as a failure.
const std::string kMeta = std::string(R"(<meta http-equiv="Content-Security-Policy" content=")") +
                          std::string(kContentSecurityPolicy) + "\">";

// Moves on by one character after each hit, so overlapping matches count too.
size_t count(std::string_view s, std::string_view needle) {
  size_t n = 0;
  for (size_t i = s.find(needle); i != std::string_view::npos; i = s.find(needle, i + 1)) ++n;
  return n;
}

TEST(ShellPageTest, PolicyAndPortScriptAreExact) {
  EXPECT_EQ(kContentSecurityPolicy.size(), 153u);
  EXPECT_EQ(PortScript(9112), "window.__QUORLANE_PORT__ = 9112;");
  // 0 and 65535 are the ends of uint16_t's range.
  EXPECT_EQ(PortScript(0), "window.__QUORLANE_PORT__ = 0;");
  EXPECT_EQ(PortScript(65535), "window.__QUORLANE_PORT__ = 65535;");
}

TEST(ShellPageTest, PolicyGoesFirstInHeadInPlaceOfTheOldOne) {
  struct Case {
    std::string name, in, want;
  };
  // Removing a tag leaves the text on both sides of it, which is why the first case expects two
  // newlines in a row where the old policy stood.
  const std::vector<Case> cases = {
      {"daemon's copy",
       "<!doctype html><html><head>\n<meta charset=\"UTF-8\" />\n"
       "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'\" />\n"
       "<title>q</title></head><body></body></html>",
       "<!doctype html><html><head>" + kMeta +
           "\n<meta charset=\"UTF-8\" />\n\n<title>q</title></head><body></body></html>"},
      {"no policy, head with attributes", "<html><HEAD lang=x><title>q</title></HEAD></html>",
       "<html><HEAD lang=x>" + kMeta + "<title>q</title></HEAD></html>"},
      {"any case and quoting, two of them",
       "<head><META HTTP-EQUIV=content-security-policy CONTENT='a'><meta "
       "http-equiv='Content-Security-Policy' content=\"b>c\"></head>",
       "<head>" + kMeta + "</head>"},
      {"other http-equiv stays", "<head><meta http-equiv=\"refresh\" content=\"5\"></head>",
       "<head>" + kMeta + "<meta http-equiv=\"refresh\" content=\"5\"></head>"},
      {"a header element is not the head", "<html><header>x</header><head></head></html>",
       "<html><header>x</header><head>" + kMeta + "</head></html>"},
      {"no head", "<!doctype html><html lang=en><body>x</body></html>",
       "<!doctype html><html lang=en>" + kMeta + "<body>x</body></html>"},
      {"neither head nor html", "<p>x</p>", kMeta + "<p>x</p>"},
      {"look-alikes in comments and scripts stay",
       "<!-- <head> --><head><script>var s = '<meta http-equiv=\"Content-Security-Policy\" "
       "content=\"x\">';</script></head>",
       "<!-- <head> --><head>" + kMeta +
           "<script>var s = '<meta http-equiv=\"Content-Security-Policy\" "
           "content=\"x\">';</script></head>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithShellPolicy(c.in), c.want) << c.name;
  }
}

#ifdef QUORLANE_WEB_OUT_DIR
TEST(ShellPageTest, TheBuiltPagesCarryOnePolicy) {
  for (std::string_view name : {"index.html", "404.html", "not-found.html"}) {
    std::ifstream f(std::string(QUORLANE_WEB_OUT_DIR) + "/" + std::string(name));
    // GTEST_SKIP returns from the test body, so the first page that cannot be opened also ends the
    // loop.
    if (!f) GTEST_SKIP() << "front end not built";
    std::stringstream ss;
    ss << f.rdbuf();
    std::string page = WithShellPolicy(ss.str());
    // The inserted tag holds this name once, so a count of 1 means no tag with the same spelling
    // was left behind.
    EXPECT_EQ(count(page, "Content-Security-Policy"), 1u) << name;
    size_t head = page.find("<head>");
    // ASSERT stops here when there is no head; npos + 6 would wrap round to 5 and compare the
    // wrong place.
    ASSERT_NE(head, std::string::npos) << name;
    EXPECT_EQ(page.compare(head + 6, kMeta.size(), kMeta), 0) << name;
  }
}
#endif

}  // namespace
}  // namespace quorlane::desktop
