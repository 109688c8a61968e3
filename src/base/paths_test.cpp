/*
 * Exercises the path helpers against literal expectations and a real file system. The lexical
 * checks compare strings and touch no files, while the fixture tests build folders and files under
 * a temporary root and look at them with stat. Several tests change HOME, TMPDIR, PATH or the
 * working folder, which belong to the whole process, so they must not run beside other threads
 * that read them.
 */
#include "base/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "support/git_world.hpp"
#include "support/testutil.hpp"

namespace quorlane::base {
namespace {

TEST(PathsTest, CleanJoinAndDir) {
  struct Case {
    std::string in, clean, dir;
  };
  // DirName cuts at the last slash before it cleans, so "//a//b/" gives "/a/b", and "a/b/.." gives
  // "a/b" although the whole path cleans to "a".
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
  // A leading slash in a later element does not restart the path at the root.
  EXPECT_EQ(JoinPath("/home/u", "/x//y/"), "/home/u/x/y");
  EXPECT_EQ(JoinPath("", "logs"), "logs");
  EXPECT_EQ(JoinPath("d", ""), "d");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/d", "logs", "quorlane.log"), "/d/logs/quorlane.log");
}

TEST(PathsTest, HomeDirNeedsANonEmptyValue) {
  const char* old = std::getenv("HOME");
  // Copied because setenv may invalidate the string getenv returned; afterwards old only tells
  // whether HOME was set.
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
  // Declared after tmp_, since members are initialised in declaration order and this one reads it.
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
  // The umask may take bits away, so only extra ones fail: 0700 passes, 0775 does not.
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

  // The error names the file that blocks the way, not the deeper path asked for.
  r = MkdirAll(file + "/sub/deeper", 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "mkdir " + file + ": not a directory");
}

TEST_F(MkdirAllTest, TempFilesAreNewPrivateAndNamedByThePattern) {
  testutil::ScopedEnv tmp("TMPDIR", root_);
  EXPECT_EQ(TempFolder(), root_);
  ASSERT_OK_AND_ASSIGN(auto a, CreateTempFile("quorpod-voice-", ".wav"));
  ASSERT_OK_AND_ASSIGN(auto b, CreateTempFile("quorpod-voice-", ".wav"));
  EXPECT_NE(a.path, b.path);
  const std::string name = a.path.substr(root_.size() + 1);
  EXPECT_TRUE(a.path.starts_with(root_ + "/") && name.starts_with("quorpod-voice-") &&
              name.ends_with(".wav"))
      << a.path;
  struct stat st {};
  ASSERT_EQ(::stat(a.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // Written only after the size check, which expects an empty file.
  EXPECT_EQ(::write(a.fd.Get(), "x", 1), 1);

  testutil::ScopedEnv gone("TMPDIR", root_ + "/missing");
  auto failed = CreateTempFile("quorpod-loc-", ".swift");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "open " + root_ + "/missing/quorpod-loc-*.swift: no such file or directory");
  testutil::ScopedEnv empty("TMPDIR", "");
  EXPECT_EQ(TempFolder(), "/tmp");
}

TEST_F(MkdirAllTest, LookPathTakesOnlyExecutableFilesInAbsoluteFolders) {
  for (const char* d : {"/rel", "/plain", "/exec", "/dir"}) ASSERT_OK(MkdirAll(root_ + d, 0755));
  testutil::WriteFile(root_ + "/plain/tool", "#!/bin/sh\n");
  testutil::WriteFile(root_ + "/exec/tool", "#!/bin/sh\n", std::filesystem::perms::owner_all);
  testutil::WriteFile(root_ + "/rel/tool", "#!/bin/sh\n", std::filesystem::perms::owner_all);
  ASSERT_OK(MkdirAll(root_ + "/dir/tool", 0755));
  testutil::ScopedCwd cwd(root_);
  // Each entry before the last holds a trap: an executable reachable only through the working
  // folder, a file without execute permission, a folder called tool, and an empty entry.
  testutil::ScopedEnv path("PATH", "rel:" + root_ + "/plain:" + root_ + "/dir::" + root_ + "/exec");
  EXPECT_EQ(LookPath("tool"), root_ + "/exec/tool");
  EXPECT_EQ(LookPath("none"), std::nullopt);
  {
    // Unset is not empty: exec's default folders, where an empty PATH has none.
    testutil::ScopedEnv unset("PATH", std::nullopt);
    EXPECT_EQ(LookPath("sh"), "/bin/sh");
    testutil::ScopedEnv empty("PATH", "");
    EXPECT_EQ(LookPath("sh"), std::nullopt);
  }
  EXPECT_TRUE(IsExecutableFile(root_ + "/exec/tool"));
  // The folder's 0755 mode includes execute bits, so permission alone cannot decide this.
  EXPECT_FALSE(IsExecutableFile(root_ + "/dir/tool"));
}

TEST(PathsTest, ErrnoTextIsLowerCase) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

}  // namespace
}  // namespace quorlane::base
