/*
 * Checks the tray's wording against literal strings, mostly by building a whole menu and
 * flattening it to "id: text" lines. The fixture fixes the zone at two hours east of UTC and the
 * current time at noon local, so expected clock times are the UTC inputs plus two hours. Several
 * readings pass through the JSON readers first, which ties these tests to the field names those
 * accept. The remaining cases fill the structs directly or call the label functions alone.
 */
#include "core/tray_menu.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>

#include "base/time.hpp"

namespace quorlane::desktop {
namespace {

using std::chrono::system_clock;

system_clock::time_point at(std::string_view rfc3339) {
  auto t = base::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return system_clock::time_point(t->Nanos());
}

// Local time two hours east of UTC, with no daylight saving, for every test.
class TrayMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string because the pointer from getenv may not survive the setenv call below.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // POSIX zone strings count westward, so minus two hours means local time is ahead of UTC.
    setenv("TZ", "XYZ-02:00", 1);
    tzset();
  }
  void TearDown() override {
    // An unset TZ is put back as unset, since an empty value would not mean the same.
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
  // Wednesday 16 December 2026, 12:00 local.
  const system_clock::time_point now_ = at("2026-12-16T10:00:00Z");
};

// Flattens the menu so that one comparison covers order, ids, texts and separators.
std::vector<std::string> texts(const std::vector<MenuItem>& menu) {
  std::vector<std::string> out;
  for (const auto& m : menu) out.push_back(m.Separator ? "---" : m.Id + ": " + m.Text);
  return out;
}

TEST_F(TrayMenuTest, EverythingAbsentReadsAsTheDaemonDown) {
  EXPECT_EQ(
      texts(BuildMenu({}, {}, now_)),
      (std::vector<std::string>{"u5: 5h:  0.0%", "u7: 7d:  0.0%", "---", "win: Window: IDLE",
                                "run: Running: 0", "caffeinate: Caffeinate: OFF — click to enable",
                                "---", "staleness: Usage as of --:--:--", "---",
                                "show: Show Window", "---", "quit: Quit Quorlane"}));
  EXPECT_EQ(Tooltip({}), "Quorlane — 5h: 0% | 7d: 0% | IDLE | 0 running");
  EXPECT_EQ(texts(FirstMenu()),
            (std::vector<std::string>{"show: Show Window", "caffeinate: Caffeinate: --", "---",
                                      "quit: Quit Quorlane"}));
  for (const auto& m : BuildMenu({}, {}, now_)) {
    if (m.Separator) continue;
    // The enabled items are the ones that do something when clicked; the rest are readings.
    bool command = m.Id == "caffeinate" || m.Id == "show" || m.Id == "quit";
    EXPECT_EQ(m.Enabled, command) << m.Id;
  }
}

TEST_F(TrayMenuTest, AFullReadingInWords) {
  ApiStatus s = ReadStatus(
      R"({"five_hour_util":42.5,"seven_day_util":17,"seven_day_resets_at":"2026-12-21T13:00:00Z",)"
      R"("window_state":"OPEN","running_count":2,"captured_at":"2026-12-16T09:05:03Z",)"
      R"("pending_request_count":1})");
  // 42.5 is an exact tie between 42 and 43, and the even 42 wins.
  EXPECT_EQ(Tooltip(s),
            "Quorlane — 5h: 42% | 7d: 17% | 7d resets Mon 3pm | OPEN | 2 running | 1 request "
            "waiting for you");
  auto menu = texts(BuildMenu(s, {}, now_));
  // Stops the test here if the menu is too short for the fixed indexes below.
  ASSERT_GE(menu.size(), 4u);
  EXPECT_EQ(menu[0], "requests: 1 request waiting for you");
  EXPECT_EQ(menu[1], "---");
  EXPECT_EQ(menu[2], "u5: 5h:  42.5%");
  EXPECT_EQ(menu[3], "u7: 7d:  17.0%  — resets Mon 3pm (5d 3h)");
  // Counted from the end: staleness, separator, show, separator, quit.
  EXPECT_EQ(menu[menu.size() - 5], "staleness: Usage as of 11:05:03");

  s.PendingRequestCount = 2;
  EXPECT_EQ(texts(BuildMenu(s, {}, now_))[0], "requests: 2 requests waiting for you");
  s.PendingRequestCount = 0;
  // With a count of zero the request item and its separator are both gone, so the 5h line moves up
  // to first place.
  EXPECT_EQ(texts(BuildMenu(s, {}, now_))[0], "u5: 5h:  42.5%");
  EXPECT_EQ(Tooltip(s).find("request"), std::string::npos);
  // Ties go to the even digit.
  s.FiveHourUtil = 43.5;
  // Not a tie: the nearest double to 99.95 lies slightly above it, so one decimal gives 100.0.
  s.SevenDayUtil = 99.95;
  EXPECT_TRUE(Tooltip(s).starts_with("Quorlane — 5h: 44% | 7d: 100% |")) << Tooltip(s);
  EXPECT_EQ(texts(BuildMenu(s, {}, now_))[1].substr(0, 14), "u7: 7d:  100.0");
}

TEST_F(TrayMenuTest, KeepAwakeLine) {
  struct Case {
    std::string body;
    std::string line;
  };
  const Case cases[] = {
      {R"({"active":true,"manual":true,"uptime":"1h 5m"})", "Caffeinate: ON — manual (1h 5m)"},
      {R"({"active":true,"manual":true,"uptime":"0s"})", "Caffeinate: ON — manual"},
      {R"({"active":true,"manual":true,"uptime":""})", "Caffeinate: ON — manual"},
      {R"({"active":true,"uptime":"3m"})", "Caffeinate: ON — auto (3m)"},
      {R"({"active":false,"manual":true,"reason":"manual"})", "Caffeinate: OFF — click to enable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Stays empty if the menu has no such item, so a missing line fails the comparison too.
    std::string got;
    for (const auto& m : BuildMenu({}, ReadCaffeinate(c.body), now_))
      if (m.Id == "caffeinate") got = m.Text;
    EXPECT_EQ(got, c.line);
  }
}

TEST_F(TrayMenuTest, CountdownAndResetLabels) {
  struct Count {
    int64_t seconds;
    std::string text;
  };
  // The cases sit on the unit boundaries: 86400 is the first value shown in days, 3600 the first
  // in hours, and 59 is still under a minute.
  for (const auto& c :
       {Count{90061, "1d 1h"}, Count{86400, "1d 0h"}, Count{7260, "2h 1m"}, Count{3600, "1h 0m"},
        Count{59, "0m"}, Count{0, "now"}, Count{-30, "now"}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(Countdown(now_, now_ + std::chrono::seconds(c.seconds)), c.text);
  }
  // Less than a whole second left counts as none.
  EXPECT_EQ(Countdown(now_, now_ + std::chrono::milliseconds(999)), "now");

  struct Label {
    std::string text;
    std::optional<std::string> label;
  };
  // Covers an offset other than Z, seconds that do not show, and a date that changes with the
  // zone: 22:00 UTC on Saturday the 12th is midnight on Sunday.
  const Label labels[] = {
      {"2026-12-14T13:00:00Z", "Mon 3pm"},    {"2026-12-14T15:00:00+02:00", "Mon 3pm"},
      {"2026-12-14T13:30:00Z", "Mon 3:30pm"}, {"2026-12-14T13:00:30.5Z", "Mon 3pm"},
      {"2026-12-12T22:00:00Z", "Sun 12am"},   {"2026-12-15T09:30:00Z", "Tue 11:30am"},
      {"next monday", std::nullopt},          {"", std::nullopt},
  };
  for (const auto& c : labels) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ResetDayLabel(c.text), c.label);
  }
}

TEST_F(TrayMenuTest, RunningLineShowsThreeEntriesAtMost) {
  // Exactly at the limit, so this title must come through whole; the next is one byte over.
  const std::string thirty(30, 'a');
  const std::string thirtyOne = std::string(26, 'b') + "\xc3\xa9" + "ccc";  // é spans bytes 27-28
  ApiStatus s;
  s.RunningCount = 5;
  // The untitled second run takes a place without producing a line, so the third is the last one
  // shown and "fourth" must not appear.
  s.RunningRuns = std::vector<RunningRun>{
      {.Title = thirty, .RunID = 1, .StartedAt = "2026-12-16T08:07:00Z"},
      {.Title = std::nullopt, .RunID = 2},
      {.Title = thirtyOne, .RunID = 3, .StartedAt = "2026-12-15T13:07:00Z"},
      {.Title = "fourth", .RunID = 4},
      {.Title = "fifth", .RunID = 5},
  };
  std::string run;
  for (const auto& m : BuildMenu(s, {}, now_))
    if (m.Id == "run") run = m.Text;
  // The run begun on the 16th shows just its time; the one from the day before shows its date as
  // well.
  EXPECT_EQ(run, "Running: 5\n  #1 " + thirty + "  started 10:07am\n  #3 " + std::string(26, 'b') +
                     "...  started Dec 15 3:07pm");

  // Without an id the run is numbered 0, and a start time that does not parse drops the "started"
  // part but keeps the line.
  s.RunningRuns =
      std::vector<RunningRun>{{.Title = std::string(31, 'x')}, {.Title = "t", .StartedAt = "soon"}};
  for (const auto& m : BuildMenu(s, {}, now_))
    if (m.Id == "run") run = m.Text;
  EXPECT_EQ(run, "Running: 5\n  #0 " + std::string(27, 'x') + "...\n  #0 t");
}

// Needs no fixture, as the label involves no time. Zero takes the plural here, although BuildMenu
// and Tooltip leave the label out at zero.
TEST(PendingRequestsLabelTest, CountsInWords) {
  EXPECT_EQ(PendingRequestsLabel(0), "0 requests waiting for you");
  EXPECT_EQ(PendingRequestsLabel(1), "1 request waiting for you");
  EXPECT_EQ(PendingRequestsLabel(2), "2 requests waiting for you");
}

}  // namespace
}  // namespace quorlane::desktop
