/*
 * Checks the text FormatDuration gives for a table of durations, from zero and single nanoseconds
 * to more than a day, and one negative value.
 */
#include <gtest/gtest.h>

#include "base/time.hpp"

namespace quorlane::base {
namespace {

using namespace std::chrono;

TEST(Duration, Text) {
  struct Case {
    nanoseconds in;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1h + 5min, "1h5m0s"},
      {45min, "45m0s"},
      {31s, "31s"},
      {1500ms, "1.5s"},
      {26h, "26h0m0s"},
      {1200us, "1.2ms"},
      {3us, "3\xC2\xB5s"},
      {7ns, "7ns"},
      {-90s, "-1m30s"},
      {1h + 1ns, "1h0m0.000000001s"},
  };
  // Prints the raw nanosecond count on failure, to tell which row broke.
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in.count();
}

}  // namespace
}  // namespace quorlane::base
