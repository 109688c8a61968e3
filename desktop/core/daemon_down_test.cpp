/*
 * Checks how a child's end is put into words. A table of exit texts and printed output goes
 * through EndCause in memory, then a log file in a temporary directory is read by ReadOutputSince
 * from several offsets. That file is written twice, the second time too large to be read whole,
 * and its tail is handed to EndingError as a caller would do.
 */
#include "core/daemon_down.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/testutil.hpp"

namespace quorlane::desktop {
namespace {

// Why the child ended, by how it ended and what it printed last.
TEST(DaemonDownTest, EndCause) {
  const std::string schema =
      "error opening database: database schema version 21 is newer than this build's 20";
  // It ends in its own line feed, so a case can append a later line that takes its place as the
  // last one.
  const std::string bluetooth =
      "2025-03-07 14:05:09 [ERROR] ble: failed to enable bluetooth adapter: no system bus\n";
  struct Case {
    const char* name;
    std::string how;
    std::string output;
    std::string cause;
  };
  // The printed error is the cause when the exit status is a failing one and the last line that is
  // not blank holds an error; each fallback row breaks one of the two. In the last row 7 + 289
  // bytes fit, but the two bytes of é and the three dots would make 301, over the limit of 300.
  const Case cases[] = {
      {"serve's own last words", "exit status 1",
       "2025-03-07 14:05:09 [INFO] starting\n" + schema + "\n", schema},
      {"a logged error as the last line, after its stamp and level", "exit status 1",
       "2025-03-07 14:05:09 [ERROR] listen: Address in use\r\n", "listen: Address in use"},
      {"blank lines after the last words", "exit status 2", "error: second\n\n  \n",
       "error: second"},
      {"no final line feed", "exit status 1", "[INFO] a\nerror: cut short", "error: cut short"},
      {"an error it went on from", "exit status 1",
       bluetooth + "2025-03-07 14:05:10 [INFO] quorlane serving on 127.0.0.1:9112\n",
       "the daemon exited with exit status 1"},
      {"killed from outside after an error it survived", "signal 9", bluetooth,
       "the daemon exited with signal 9"},
      {"killed right after printing an error", "signal 15", "error: something\n",
       "the daemon exited with signal 15"},
      {"a clean exit", "exit status 0", "error: looks like one\n",
       "the daemon exited with exit status 0"},
      {"warnings and info are no error", "exit status 1",
       "2025-03-07 14:05:09 [WARN] slow\nall fine\n", "the daemon exited with exit status 1"},
      {"nothing printed", "exit status 1", "", "the daemon exited with exit status 1"},
      {"a long line is cut between characters", "exit status 1",
       "error: " + std::string(289, 'x') + "é" + std::string(50, 'y'),
       "error: " + std::string(289, 'x') + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EndCause(c.how, c.output), c.cause);
  }
}

TEST(DaemonDownTest, ReadOutputSinceKeepsToTheChildsPartAndItsEnd) {
  testutil::TempDir dir("quorlane-down");
  const std::string file = dir.File("desktop-sidecar.log");
  testutil::WriteFile(file, "older run\nthis child\n");
  // "older run\n" is 10 bytes long, so offset 10 is the first byte of the child's part.
  EXPECT_EQ(ReadOutputSince(file, 10), "this child\n");
  EXPECT_EQ(ReadOutputSince(file, 0), "older run\nthis child\n");
  EXPECT_EQ(ReadOutputSince(file, -1), "") << "output that did not go to the file";
  // 10 + 11 bytes make 21, the very end of the file.
  EXPECT_EQ(ReadOutputSince(file, 21), "") << "nothing written since";
  EXPECT_EQ(ReadOutputSince(dir.File("missing"), 0), "");
  // A chatty child: only the last 64 KiB are read.
  testutil::WriteFile(file, std::string(100 * 1024, 'a') + "\nerror: the end\n");
  // The file now has 100 * 1024 + 16 bytes, so the tail starts inside the run of a's and still
  // holds the whole last line.
  const std::string tail = ReadOutputSince(file, 0);
  EXPECT_EQ(tail.size(), 64u * 1024);
  EXPECT_EQ(EndingError(tail), "error: the end");
}

}  // namespace
}  // namespace quorlane::desktop
