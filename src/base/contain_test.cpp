/*
 * Checks containment and opening against a real folder tree, built afresh for each test, with
 * forbidden targets placed beside the root. Two tables run many paths through Contain and
 * OpenContained and compare verdicts, resolved paths and file contents. The other tests cover a
 * link loop, relative paths and the creation of files, where it also matters that nothing appears
 * outside the root.
 */
#include "base/contain.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/testutil.hpp"

namespace quorlane::base {
namespace {

namespace fs = std::filesystem;

// A root with a file, a sub-folder, links of every kind out of and inside
// it, and a sibling folder whose name shares the root's as a prefix.
class ContainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made canonical because Contain returns resolved paths: if the temporary folder were itself
    // reached through a link, the plain string comparisons would fail.
    base_ = fs::canonical(dir_.path()).string();
    root_ = base_ + "/root";
    testutil::WriteFile(root_ + "/clip.mp4", "video");
    testutil::WriteFile(root_ + "/sub/deep.mp4", "deep");
    testutil::WriteFile(base_ + "/outside/secret.mp4", "secret");
    testutil::WriteFile(base_ + "/rootx/near.mp4", "near");
    fs::create_symlink(base_ + "/outside", root_ + "/away");                 // folder link out
    fs::create_symlink(root_ + "/sub", root_ + "/here");                     // folder link inside
    fs::create_symlink(base_ + "/outside/secret.mp4", root_ + "/link.mp4");  // file link
    // The folder and the pipe carry a video's name, so only their file type can get them refused.
    fs::create_directories(root_ + "/folder.mp4");
    ASSERT_EQ(::mkfifo((root_ + "/pipe.mp4").c_str(), 0644), 0);
  }

  testutil::TempDir dir_;
  std::string base_;
  std::string root_;
};

TEST_F(ContainTest, VerdictsForPathsAroundTheRoot) {
  struct Case {
    std::string path;
    Containment::Verdict verdict;
    // An empty string can stand for none because a resolved path is never empty.
    std::string real;  // "" for none
  };
  const Case cases[] = {
      {root_ + "/clip.mp4", Containment::Inside, root_ + "/clip.mp4"},
      {root_ + "/sub/../clip.mp4", Containment::Inside, root_ + "/clip.mp4"},
      {root_ + "/sub/deep.mp4", Containment::Inside, root_ + "/sub/deep.mp4"},
      {root_ + "/here/deep.mp4", Containment::Inside, root_ + "/sub/deep.mp4"},
      {root_ + "/gone/clip.mp4", Containment::Inside, ""},  // no folder, no file
      // The last element is left for the caller to see as a link.
      {root_ + "/link.mp4", Containment::Inside, root_ + "/link.mp4"},
      {root_ + "/away/secret.mp4", Containment::Outside, ""},
      {root_ + "/../outside/secret.mp4", Containment::Outside, ""},
      {base_ + "/rootx/near.mp4", Containment::Outside, ""},
      {root_, Containment::Outside, ""},
      {root_ + "/", Containment::Outside, ""},
      {root_ + "/sub/..", Containment::Outside, ""},
      {"", Containment::Outside, ""},
      {"  \t", Containment::Outside, ""},
      {"/etc/passwd", Containment::Outside, ""},
  };
  for (const auto& c : cases) {
    // Names the path in a failure message, as the checks are shared by all rows.
    SCOPED_TRACE(c.path);
    auto got = Contain(root_, c.path);
    EXPECT_EQ(got.verdict, c.verdict);
    EXPECT_EQ(got.Real.value_or(""), c.real);
  }
  // A root that does not exist holds nothing that exists.
  EXPECT_EQ(Contain(base_ + "/nowhere", base_ + "/nowhere/a/b").verdict, Containment::Inside);
  // This path does resolve into the root given here, but its text lies outside that root, so the
  // lexical test refuses it before any link is followed.
  EXPECT_EQ(Contain(base_ + "/outside", root_ + "/away/secret.mp4").verdict, Containment::Outside);
}

TEST_F(ContainTest, FolderThatCannotBeResolvedIsALookupFailure) {
  // A link to itself makes realpath fail with ELOOP. Only ENOENT counts as a missing folder, so
  // this has to surface as a failed lookup.
  fs::create_symlink(root_ + "/loop", root_ + "/loop");
  auto got = Contain(root_, root_ + "/loop/a.mp4");
  EXPECT_EQ(got.verdict, Containment::LookupFailed);
  EXPECT_EQ(got.Err, ELOOP);
  EXPECT_EQ(got.Abs, root_ + "/loop/a.mp4");
  auto fd = OpenContained(root_, root_ + "/loop/a.mp4", O_RDONLY);
  ASSERT_FALSE(fd);
  // Callers must be able to tell a failed lookup from a missing file, so the kind may not be
  // NotFound.
  EXPECT_FALSE(fd.error().Is(ErrorKind::NotFound));
}

TEST_F(ContainTest, RelativePathsAreTakenAgainstTheWorkingFolder) {
  std::string cwd = fs::current_path().string();
  // The file need not exist: WithinRoot works on text alone.
  EXPECT_EQ(WithinRoot(cwd, "a/b.mp4"), cwd + "/a/b.mp4");
  EXPECT_EQ(AbsPath("x/../y"), cwd + "/y");
  EXPECT_EQ(AbsPath("/a//b/./c/"), "/a/b/c");
}

TEST_F(ContainTest, OpenTakesOnlyRegularFilesInside) {
  struct Case {
    std::string path;
    bool opens;
    std::string content;
  };
  const Case cases[] = {
      {root_ + "/clip.mp4", true, "video"},
      {root_ + "/here/deep.mp4", true, "deep"},
      {root_ + "/link.mp4", false, ""},         // a link, even to a file
      {root_ + "/away/secret.mp4", false, ""},  // through a folder link out
      {root_ + "/folder.mp4", false, ""},
      {root_ + "/pipe.mp4", false, ""},  // never waits for a writer
      {root_ + "/missing.mp4", false, ""},
      {root_ + "/gone/clip.mp4", false, ""},
      {base_ + "/outside/secret.mp4", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto fd = OpenContained(root_, c.path, O_RDONLY);
    ASSERT_EQ(fd.has_value(), c.opens);
    if (!fd) {
      // Each refusal in the table, whatever its reason, must reach the caller as the same kind.
      EXPECT_TRUE(fd.error().Is(ErrorKind::NotFound)) << fd.error().message;
      continue;
    }
    char buf[16] = {};
    ssize_t n = ::read(*fd, buf, sizeof buf);
    // read returns -1 on failure; the check on n turns that into an empty string instead of a huge
    // size.
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.content);
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
    ::close(*fd);
  }
}

TEST_F(ContainTest, CreatingRefusesALinkInPlaceOfTheFile) {
  // The folder exists and the file does not: Contain needs only the folder, so the new file's path
  // is resolved and O_CREAT can make it.
  auto made = OpenContained(root_, root_ + "/sub/new.png", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_TRUE(made) << made.error().message;
  ::close(*made);
  EXPECT_TRUE(fs::is_regular_file(root_ + "/sub/new.png"));

  // The link's target does not exist, so an open that followed the link would create it outside
  // the root. The exists check below would show that.
  fs::create_symlink(base_ + "/outside/planted.png", root_ + "/sub/planted.png");
  auto refused =
      OpenContained(root_, root_ + "/sub/planted.png", O_WRONLY | O_CREAT | O_EXCL, 0644);
  EXPECT_FALSE(refused);
  EXPECT_FALSE(fs::exists(base_ + "/outside/planted.png"));
  // Here the folder is the link: it resolves outside the root, so Contain refuses before anything
  // is opened.
  auto viaFolder = OpenContained(root_, root_ + "/away/new.png", O_WRONLY | O_CREAT | O_EXCL, 0644);
  EXPECT_FALSE(viaFolder);
  EXPECT_FALSE(fs::exists(base_ + "/outside/new.png"));
}

}  // namespace
}  // namespace quorlane::base
