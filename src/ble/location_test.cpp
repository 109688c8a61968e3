#include <gtest/gtest.h>

#include <filesystem>

#include "ble/internal.hpp"
#include "ble/test_fakes.hpp"
#include "support/loopback_server.hpp"

namespace quorlane::ble {
namespace {

namespace fs = std::filesystem;
using fake::BridgeWorld;
using fake::ManualClock;

// A swift on PATH that checks it was handed the location program and prints
// what the test says (or fails), and a geolocation document on loopback.
TEST(BleLocation, CoreLocationThenTheServiceThenTheDefault) {
  // An empty swift string is not the same as none: it installs a program that prints nothing,
  // while none installs no program and leaves swiftExit without effect.
  struct Case {
    const char* name;
    std::optional<std::string> swift;  // its output; none: no swift on PATH
    int swiftExit;
    int status;
    std::string document;
    Location want;
    std::string logged;
  };
  // Built from the build's own default, so the expectations hold whichever place was configured.
  const Location home = DefaultLocation();
  const std::string defaultLine = fmt::format(
      "[INFO] ble: using default location: {} ({:.3f}, {:.3f})", home.Name, home.Lat, home.Lon);
  // The log rounds to three decimals while the state keeps the full value: 48.1374 is logged as
  // 48.137. "nan,inf" splits well and fails only as numbers, and the padded document has over
  // 70000 bytes against a limit of 65536.
  const std::vector<Case> cases = {
      {"both answer: coordinates from CoreLocation, name from the service",
       "37.1,-122.2\n",
       0,
       200,
       R"({"city":"Oakland","region":"California","loc":"1.5,2.5"})",
       {"Oakland, California", 37.1, -122.2},
       "[INFO] ble: location via CoreLocation: 37.100, -122.200"},
      {"the service fails: CoreLocation's coordinates, the default's name",
       " 51.5 , -0.12 ",
       0,
       503,
       "Service Unavailable",
       {home.Name, 51.5, -0.12},
       "[INFO] ble: location via CoreLocation: 51.500, -0.120"},
      {"no swift: the service alone",
       std::nullopt,
       0,
       200,
       R"({"city":"Munich","region":"Bavaria","loc":"48.1374,11.5756","ip":"203.0.113.9"})",
       {"Munich, Bavaria", 48.1374, 11.5756},
       "[INFO] ble: location via ipinfo: 48.137, 11.576 (Munich, Bavaria)"},
      {"swift fails, the service's loc has one number", "", 1, 200,
       R"({"city":"Munich","loc":"48.1374"})", home, defaultLine},
      {"swift says more than one line",
       "37.1,-122.2\nwarning: slow\n",
       0,
       200,
       R"({"city":"","region":"Bavaria","loc":"48.1,11.6"})",
       {", Bavaria", 48.1, 11.6},
       "[INFO] ble: location via ipinfo: 48.100, 11.600 (, Bavaria)"},
      {"no name at all keeps the default's",
       "junk,-122.2",
       0,
       200,
       R"({"loc":"-33.9,18.4"})",
       {home.Name, -33.9, 18.4},
       "[INFO] ble: location via ipinfo: -33.900, 18.400 ()"},
      {"an error document", std::nullopt, 0, 429, R"({"error":{"title":"Rate limit exceeded"}})",
       home, defaultLine},
      {"not JSON", std::nullopt, 0, 200, "<html>", home, defaultLine},
      {"a loc that is not numbers", std::nullopt, 0, 200, R"({"loc":"nan,inf"})", home,
       defaultLine},
      {"past 64 KiB", std::nullopt, 0, 200,
       R"({"city":"Big","loc":"1,2","pad":")" + std::string(70000, 'x') + "\"}", home, defaultLine},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Server, clock and world are new for each case, so the log and the temporary files checked
    // below belong to that case alone.
    testutil::LoopbackServer geo;
    geo.Server().Get("/json", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.document, "application/json");
    });
    ASSERT_TRUE(geo.Start());
    ManualClock clock;
    BridgeWorld w(clock);
    // The lookup reads this field when it makes the request, so setting it after the world is
    // built is enough.
    w.B().locationURL = geo.URL("/json");
    // Lies beside the temporary directory, not in it.
    const fs::path seen = fs::path(w.Tmp()).parent_path() / "swift.saw";
    if (c.swift) {
      // Exits with 9 unless its argument is a temporary program file, then saves that file's first
      // line and prints the case's text. printf with %s adds no newline and leaves percent signs
      // alone. The text stands in single quotes in the script, so a case's output must not contain
      // one.
      w.Program("swift",
                "case \"$1\" in */quorpod-loc-*.swift) ;; *) exit 9;; esac\n"
                "/usr/bin/head -n 1 \"$1\" > '" +
                    seen.string() +
                    "'\n"
                    "printf '%s' '" +
                    *c.swift + "'\nexit " + std::to_string(c.swiftExit) + "\n");
    }
    // Called directly rather than through the bridge's start, so it has finished when the state
    // and the log are read.
    internal::resolveLocation(w.B(), w.Root());
    {
      std::lock_guard lock(w.B().mu);
      EXPECT_EQ(w.B().locName, c.want.Name);
      EXPECT_DOUBLE_EQ(w.B().lat, c.want.Lat);
      EXPECT_DOUBLE_EQ(w.B().lon, c.want.Lon);
    }
    auto log = w.Log();
    // One line even when both sources failed: the lookup logs the outcome, not the failures on the
    // way.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], c.logged);
    if (c.swift) {
      // Shows that the file was complete enough to read when swift ran, so it was written before
      // the start and removed only afterwards.
      EXPECT_EQ(testutil::ReadFile(seen), "import CoreLocation\n");
    }
    EXPECT_TRUE(w.TmpFiles("quorpod-loc-").empty()) << "the program file was left behind";
  }
}

TEST(BleLocation, ReadsAndRefusals) {
  EXPECT_EQ(*internal::parseReal(" -122.4194 "), -122.4194);
  EXPECT_EQ(*internal::parseReal("37"), 37);
  // Each is refused for its own reason: nothing to read, text left over after the number, a value
  // that is not finite, or, for "1e400", one too large for a double.
  for (const char* bad : {"", " ", "37.1x", "0x10", "nan", "inf", "1e400", "37,1"})
    EXPECT_FALSE(internal::parseReal(bad)) << bad;

  ManualClock clock;
  BridgeWorld w(clock);
  // Nothing is requested from this address: the CoreLocation lookup does not use the bridge, and
  // the field is set again before the service is asked.
  w.B().locationURL = "http://127.0.0.1:1/json";
  // No swift has been installed in this world yet, so starting it fails. Only the prefix is
  // compared, as the rest of the text comes from the failed start.
  auto failed = internal::locationViaCoreLocation(w.Root());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("swift location: ")) << failed.error().message;
  // Exits with 0 but prints one number, so the error comes from the missing comma and not from the
  // exit status.
  w.Program("swift", "printf '37.1'\n");
  failed = internal::locationViaCoreLocation(w.Root());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "unexpected output: 37.1");

  testutil::LoopbackServer geo;
  geo.Server().Get("/json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"loc":"48.1374"})", "application/json");
  });
  ASSERT_TRUE(geo.Start());
  w.B().locationURL = geo.URL("/json");
  auto one = internal::locationViaIPInfo(w.B(), w.Root());
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().message, R"(invalid loc field: "48.1374")");
}

TEST(BleLocation, TheServiceAddressComesFromTheEnvironment) {
  {
    // Limited to this block, so that the variable is restored before the next part of the test
    // unsets it.
    testutil::ScopedEnv env("QUORLANE_LOCATION_URL", "http://127.0.0.1:9/geo/json");
    EXPECT_EQ(LocationURL(), "http://127.0.0.1:9/geo/json");
  }
  // With the variable unset, LocationURL has to fall back on the build's URL, of which only the
  // scheme is checked, as the rest depends on the build.
  testutil::ScopedEnv env("QUORLANE_LOCATION_URL", std::nullopt);
  EXPECT_TRUE(LocationURL().starts_with("https://")) << LocationURL();
  EXPECT_EQ(DefaultLocation().Name, QUORLANE_TEST_DEFAULT_LOCATION_NAME);
}

}  // namespace
}  // namespace quorlane::ble
