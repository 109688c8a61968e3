/*
 * Runs the environment rules against made-up variables, so the results do not depend on the
 * machine; SystemDefaultPath alone asks the real system. The cases concentrate on edges: unset
 * against empty, signs and blanks, range limits and repeats.
 */
#include "core/sidecar_env.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace quorlane::desktop {
namespace {

// An environment of exactly these variables.
Getenv envOf(std::map<std::string, std::string> vars) {
  // The lambda owns the map, so the returned Getenv outlives the call that made it.
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SidecarEnvTest, Port) {
  struct Case {
    std::optional<std::string> value;
    uint16_t port;
  };
  const Case cases[] = {
      {std::nullopt, 9112}, {"", 9112},       {" 9200", 9112}, {"9200 ", 9112},
      {"-1", 9112},         {"65536", 9112},  {"port", 9112},  {"+", 9112},
      {"+9200", 9200},      {"65535", 65535}, {"0", 0},        {"9200", 9200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    std::map<std::string, std::string> vars;
    // The variable is added only when the case has a value, which keeps unset and empty apart.
    if (c.value) vars["QUORLANE_PORT"] = *c.value;
    EXPECT_EQ(SidecarPort(envOf(vars)), c.port);
  }
}

TEST(SidecarEnvTest, DataDir) {
  EXPECT_EQ(DataDir(envOf({{"QUORLANE_DATA_DIR", "/srv/q/"}, {"HOME", "/home/a"}})), "/srv/q/");
  // The folder is taken literally: neither "~" nor a trailing slash is changed.
  EXPECT_EQ(DataDir(envOf({{"QUORLANE_DATA_DIR", "~/q"}, {"HOME", "/home/a"}})), "~/q");
  EXPECT_EQ(DataDir(envOf({{"QUORLANE_DATA_DIR", ""}, {"HOME", "/home/a"}})), "/home/a/.quorlane");
  EXPECT_EQ(DataDir(envOf({})), "/tmp/.quorlane");
}

TEST(SidecarEnvTest, ChildSearchPath) {
  // The fixed folders that lead each result below, with HOME as /home/a.
  const std::string six =
      "/home/a/.local/bin:/home/a/.claude/local:/opt/homebrew/bin:/opt/homebrew/sbin:/home/a/"
      ".cargo/bin:/usr/local/"
      "bin";
  struct Case {
    std::string name;
    std::optional<std::string> path;
    std::string want;
  };
  const Case cases[] = {
      {"repeats dropped, order kept", "/usr/bin:/opt/homebrew/bin:/usr/bin:/bin",
       six + ":/usr/bin:/bin"},
      {"empty pieces: the first kept, the repeat dropped",
       "/usr/bin::/bin:", six + ":/usr/bin::/bin"},
      {"unset: the system's default path", std::nullopt, six + ":/bin:/usr/bin"},
      {"empty: the system's default path", "", six + ":/bin:/usr/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> vars = {{"HOME", "/home/a"}};
    if (c.path) vars["PATH"] = *c.path;
    // The system path is passed in, so the cases without a PATH have a known answer.
    EXPECT_EQ(EnrichedPath(envOf(vars), "/bin:/usr/bin"), c.want);
  }
  EXPECT_TRUE(EnrichedPath(envOf({}), "/bin").starts_with("/Users/unknown/.local/bin:"));
  // Its content differs between systems, so only its presence is checked.
  EXPECT_FALSE(SystemDefaultPath().empty());
}

TEST(SidecarEnvTest, ParsePids) {
  // 77 goes as self, 1 and 0 as too low, the blank line and "word" as no numbers, and the second
  // 812 as a repeat.
  EXPECT_EQ(ParsePids("812\n\n  77 \r\n1\n0\nword\n812\n", 77), (std::vector<uint32_t>{812}));
  EXPECT_EQ(ParsePids("", 77), (std::vector<uint32_t>{}));
  EXPECT_EQ(ParsePids("4294967296\n", 77), (std::vector<uint32_t>{}));
  // The highest 32-bit id is kept and one more, above, is dropped. "+30" and "30" are the same id,
  // and the last line needs no newline.
  EXPECT_EQ(ParsePids("4294967295\n+30\r\n9\n30", 1), (std::vector<uint32_t>{9, 30, 4294967295u}));
}

}  // namespace
}  // namespace quorlane::desktop
