#include "core/daemon_down.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/testutil.hpp"

namespace quorlane::desktop {
namespace {

TEST(DaemonDownTest, LastErrorLine) {
  struct Case {
    const char* name;
    std::string output;
    std::string line;
  };
  const Case cases[] = {
      {"serve's own last words",
       "2025-03-07 14:05:09 [INFO] starting\nerror opening database: database schema version 21 "
       "is newer than this build's 20\n",
       "error opening database: database schema version 21 is newer than this build's 20"},
      {"a logged error, after its stamp and level",
       "2025-03-07 14:05:09 [ERROR] listen: Address in use\r\n", "listen: Address in use"},
      {"the last one wins, lines after it that are no error are passed",
       "error: first\nerror: second\n2025-03-07 14:05:09 [INFO] bye\n\n", "error: second"},
      {"no final line feed", "[INFO] a\nerror: cut short", "error: cut short"},
      {"warnings and info are no error", "2025-03-07 14:05:09 [WARN] slow\nall fine\n", ""},
      {"nothing", "", ""},
      {"a long line is cut between characters",
       "error: " + std::string(289, 'x') + "é" + std::string(50, 'y'),
       "error: " + std::string(289, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LastErrorLine(c.output), c.line);
  }
}

TEST(DaemonDownTest, ReadOutputSinceKeepsToTheChildsPartAndItsEnd) {
  testutil::TempDir dir("quorlane-down");
  const std::string file = dir.File("desktop-sidecar.log");
  testutil::WriteFile(file, "older run\nthis child\n");
  EXPECT_EQ(ReadOutputSince(file, 10), "this child\n");
  EXPECT_EQ(ReadOutputSince(file, 0), "older run\nthis child\n");
  EXPECT_EQ(ReadOutputSince(file, -1), "") << "output that did not go to the file";
  EXPECT_EQ(ReadOutputSince(file, 21), "") << "nothing written since";
  EXPECT_EQ(ReadOutputSince(dir.File("missing"), 0), "");
  // A chatty child: only the last 64 KiB are read.
  testutil::WriteFile(file, std::string(100 * 1024, 'a') + "\nerror: the end\n");
  const std::string tail = ReadOutputSince(file, 0);
  EXPECT_EQ(tail.size(), 64u * 1024);
  EXPECT_EQ(LastErrorLine(tail), "error: the end");
}

}  // namespace
}  // namespace quorlane::desktop
