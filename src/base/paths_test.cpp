#include "base/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/testutil.hpp"

namespace quorlane::base {
namespace {

TEST(PathsTest, CleanJoinAndDir) {
  struct Case {
    std::string in, clean, dir;
  };
  const Case cases[] = {
      {"", ".", "."},
      {"a", "a", "."},
      {"/", "/", "/"},
      {"//a//b/", "/a/b", "/a/b"},
      {"a/./b/../c", "a/c", "a"},
      {"../../x", "../../x", "../.."},
      {"/../x", "/x", "/"},
      {"/u/p/.local_home/.claude", "/u/p/.local_home/.claude", "/u/p/.local_home"},
      {"a/b/..", "a", "a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanPath(c.in), c.clean) << c.in;
    EXPECT_EQ(DirName(c.in), c.dir) << c.in;
  }
  EXPECT_EQ(JoinPath("/home/u/", "code"), "/home/u/code");
  EXPECT_EQ(JoinPath("/home/u", "/x//y/"), "/home/u/x/y");
  EXPECT_EQ(JoinPath("", "logs"), "logs");
  EXPECT_EQ(JoinPath("d", ""), "d");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/d", "logs", "quorlane.log"), "/d/logs/quorlane.log");
}

TEST(PathsTest, HomeDirNeedsANonEmptyValue) {
  const char* old = std::getenv("HOME");
  std::string saved = old ? old : "";
  setenv("HOME", "/h/x", 1);
  EXPECT_EQ(HomeDir(), std::optional<std::string>("/h/x"));
  setenv("HOME", "", 1);
  EXPECT_EQ(HomeDir(), std::nullopt);
  unsetenv("HOME");
  EXPECT_EQ(HomeDir(), std::nullopt);
  if (old) setenv("HOME", saved.c_str(), 1);
}

class MkdirAllTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  const std::string root_ = tmp_.path().string();
};

TEST_F(MkdirAllTest, MakesParentsAndAcceptsExisting) {
  std::string deep = root_ + "/a/b/c";
  ASSERT_OK(MkdirAll(deep, 0755));
  EXPECT_TRUE(IsDir(deep));
  EXPECT_OK(MkdirAll(deep, 0755));
  EXPECT_OK(MkdirAll(root_ + "/a/", 0755));
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0755u, 0u);
}

TEST_F(MkdirAllTest, NamesThePathThatCouldNotBeMade) {
  std::string file = root_ + "/file";
  testutil::WriteFile(file, "x");
  EXPECT_TRUE(PathExists(file));
  EXPECT_FALSE(IsDir(file));

  auto r = MkdirAll(file, 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "mkdir " + file + ": not a directory");

  r = MkdirAll(file + "/sub/deeper", 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "mkdir " + file + ": not a directory");
}

TEST(PathsTest, ErrnoTextIsLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

}  // namespace
}  // namespace quorlane::base
