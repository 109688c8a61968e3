/*
 * Checks the notification hook from both sides: what an installed handler receives, and what
 * standard error shows when there is none. The fixture installs a recording handler before each of
 * its tests and removes it afterwards, because the hook is process-wide and would otherwise leak
 * into the next test. Tests that need other behaviour install their own handler over the recorder.
 * The last test works without the fixture and captures standard error through a temporary file.
 */
#include "notify/notify.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include "base/json.hpp"
#include "support/testutil.hpp"

namespace quorlane::notify {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using testutil::ReadFile;
using testutil::TempDir;

// Records what reaches the handler; removes itself afterwards.
class NotifyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetNotifyFunc([this](const Notification& n) -> base::Status {
      seen.push_back(n);
      return {};
    });
  }
  // The recorder captures this, so it must be uninstalled before the fixture object is destroyed.
  void TearDown() override { SetNotifyFunc(nullptr); }

  std::vector<Notification> seen;
};

TEST_F(NotifyTest, EachKindSendsItsTextAndIds) {
  struct Case {
    // Held as a callable so that the notification is raised inside the loop, after seen is
    // cleared.
    std::function<base::Status()> raise;
    std::string body;
    int64_t task;
    int64_t request;
    // Empty skips the JSON comparison for that case.
    std::string json;
  };
  const std::vector<Case> cases = {
      {[] { return HumanRequest(7, "Fix login"); }, "QL7 Fix login \u2014 needs your input", 7, 0,
       R"({"title":"quorlane","body":"QL7 Fix login \u2014 needs your input","task_id":7})"},
      {[] { return RequestCreated(3, 12, "Which port?"); },
       "QL3 Which port? \u2014 needs your input", 3, 12,
       R"({"title":"quorlane","body":"QL3 Which port? \u2014 needs your input","task_id":3,"request_id":12})"},
      {[] { return CaptureApproval(4, 9, "Demo", ""); },
       "QL4 Demo \u2014 agent wants to capture screen", 4, 9, ""},
      {[] { return CaptureApproval(4, 9, "Demo", "window 2"); },
       "QL4 Demo \u2014 agent wants to capture screen: window 2", 4, 9, ""},
      {[] { return Review("QL5", "Add <b> & co", ""); }, "QL5 Add <b> & co \u2014 ready for review",
       0, 0,
       R"({"title":"quorlane","body":"QL5 Add \u003cb\u003e \u0026 co \u2014 ready for review"})"},
      {[] { return Review("QL5", "Add tests", "https://github.com/acme/widget/pull/3"); },
       "QL5 Add tests \u2014 ready for review\nhttps://github.com/acme/widget/pull/3", 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    seen.clear();
    ASSERT_OK(c.raise());
    // Must stop the test on failure, since the checks below index seen[0].
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].Title, "quorlane");
    EXPECT_EQ(seen[0].Body, c.body);
    EXPECT_EQ(seen[0].TaskID, c.task);
    EXPECT_EQ(seen[0].RequestID, c.request);
    if (!c.json.empty()) {
      // The JSON literal above spells the dash as the escape; the encoder
      // writes it as UTF-8, which the parser reads back the same.
      auto want = base::json::ParseOrdered(c.json);
      ASSERT_OK(want);
      // Also proves that zero ids are omitted: the expected text for HumanRequest has no
      // request_id, and that for Review has neither id.
      EXPECT_EQ(base::json::Encode(ToJson(seen[0])), base::json::Encode(*want));
    }
  }
}

TEST_F(NotifyTest, HandlerErrorIsReturned) {
  // Takes the place of the recorder from SetUp; TearDown clears whichever handler is installed by
  // then.
  SetNotifyFunc([](const Notification&) -> base::Status { return base::Fail("queue full"); });
  auto st = HumanRequest(1, "t");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "queue full");
}

TEST_F(NotifyTest, HandlerMayRaiseAndReplaceFromInside) {
  // Called outside the lock: a handler that raises again or installs a new
  // handler must not deadlock.
  int depth = 0;
  // "outer" arrives at depth 0, is recorded and raises "inner", which re-enters this handler at
  // depth 1 and is just recorded. The outer call then installs the replacement, which later
  // records "after", giving three entries. Capturing depth by reference matters, because emit
  // calls a copy of the handler and the copies must share one count.
  SetNotifyFunc([&](const Notification& n) -> base::Status {
    seen.push_back(n);
    if (depth++ == 0) {
      (void)Review("QL1", "inner", "");
      SetNotifyFunc([this](const Notification& m) -> base::Status {
        seen.push_back(m);
        return {};
      });
    }
    return {};
  });
  ASSERT_OK(HumanRequest(1, "outer"));
  ASSERT_OK(HumanRequest(2, "after"));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].Body, "QL1 inner \u2014 ready for review");
  EXPECT_EQ(seen[2].TaskID, 2);
}

// Standard error pointed at a file for the length of one call.
std::string stderrOf(const std::function<void()>& fn) {
  TempDir dir("quorlane-notify");
  std::string path = (dir.path() / "stderr").string();
  int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  EXPECT_GE(file, 0);
  // Keeps the original standard error open under a second descriptor, so that it can be put back
  // after fn. The redirection covers the whole process, not just this thread.
  int saved = ::dup(STDERR_FILENO);
  ::dup2(file, STDERR_FILENO);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(file);
  return ReadFile(path);
}

TEST(NotifyWithoutHandler, WritesOnePlainLogLineAndSucceeds) {
  // Clears the process-wide handler explicitly, so the result doesn't depend on which tests ran
  // before.
  SetNotifyFunc(nullptr);
  base::Status st;
  std::string out = stderrOf([&] { st = Review("QL9", "Tidy", ""); });
  EXPECT_OK(st);
  // The pattern has to match the whole output, so a second line or any stray text would fail it.
  EXPECT_THAT(out, MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                "\\[notify\\] no notification handler registered, skipping: "
                                "QL9 Tidy \u2014 ready for review\n"));
}

}  // namespace
}  // namespace quorlane::notify
