// The daemon's desk-device bridge against a stand-in bluetoothd on a private
// bus: the link it keeps, the records it writes and the commands it takes.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/daemon.hpp"
#include "support/fake_bluez.hpp"
#include "support/loopback_server.hpp"
#include "support/testutil.hpp"

namespace quorlane {
namespace {

using namespace std::chrono_literals;
using testutil::DaemonProcess;
using testutil::DaemonWorld;
using testutil::FakeBluez;
using testutil::FakeBluezOptions;
namespace fs = std::filesystem;

class BleEndToEnd : public ::testing::Test {
 protected:
  // A daemon whose system bus is bluez's and whose PATH starts with a folder
  // holding a stand-in recorder.
  std::unique_ptr<DaemonProcess> start(const FakeBluez& bluez,
                                       std::vector<std::string> extra = {}) {
    const fs::path bin = world_.Root() / "bin";
    // The script takes its last argument as the output file, writes a few bytes there and reports
    // "recording". On SIGINT it reports "interrupted" and exits with 0. The trap is set before the
    // first report, so whoever reads "recording" may interrupt it. The sleep is short because the
    // shell runs a trap only after the current command has ended.
    testutil::WriteFile(bin / "rec",
                        "#!/bin/sh\n"
                        "trap 'echo interrupted > \"" +
                            recorderState() +
                            "\"; exit 0' INT\n"
                            "for a; do out=$a; done\n"
                            "printf 'RIFF fake wave' > \"$out\"\n"
                            "echo recording > \"" +
                            recorderState() +
                            "\"\n"
                            "while :; do /bin/sleep 0.02; done\n",
                        fs::perms::owner_all);
    // PATH may be unset, and building a string from a null pointer is undefined.
    const char* path = std::getenv("PATH");
    extra.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + bluez.Address());
    extra.push_back("PATH=" + bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
    return std::make_unique<DaemonProcess>(QUORLANE_BINARY, std::vector<std::string>{"serve"},
                                           world_.Env(world_.Data(), extra), world_.Root());
  }
  // Missing until the recorder has run, then "recording", and "interrupted" once it was stopped by
  // SIGINT.
  std::string recorderState() const { return (world_.Root() / "rec.state").string(); }
  // The voice notes now in the daemon's temporary folder: one while recording, none once the note
  // has been dealt with.
  std::vector<std::string> recordings() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(world_.Tmp()))
      if (e.path().filename().string().starts_with("quorpod-voice-")) out.push_back(e.path());
    return out;
  }

  DaemonWorld world_;
};

TEST_F(BleEndToEnd, TheDeviceGetsItsRecordEveryThreeSecondsAndItsCommandsAreCarriedOut) {
  testutil::LoopbackServer geo;
  geo.Server().Get("/json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"city":"Porto","region":"Porto","loc":"41.1579,-8.6291"})",
                    "application/json");
  });
  // The server must be up before its URL goes into the daemon's environment below.
  ASSERT_TRUE(geo.Start());
  FakeBluez bluez;
  auto q = start(bluez, {"QUORLANE_LOCATION_URL=" + geo.URL("/json")});
  ASSERT_TRUE(q->WaitForLog("ble: connected to quorpod"));

  httplib::Client api("127.0.0.1", world_.Port());
  ASSERT_TRUE(q->WaitForLog("quorlane serving on"));
  // The characters <, > and & are there for the escaping checked in the last record.
  auto created = api.Post("/api/tasks", R"({"title":"Desk <task> & more"})", "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;

  // At one write every 3 seconds six take about 15 seconds, so the limit leaves room for a slow
  // machine.
  ASSERT_TRUE(testutil::Eventually([&] { return bluez.Writes().size() >= 6; }, 40s,
                                   "six writes to the device"));
  const auto writes = bluez.Writes();
  // One subscription has to last through all the writes, as a second would mean the link was set
  // up again.
  EXPECT_EQ(bluez.StartNotifyCalls(), 1);
  for (const auto& w : writes) {
    EXPECT_EQ(w.path, testutil::kFakeStatusCharPath);
    EXPECT_EQ(w.type, "request");
    EXPECT_LE(w.value.size(), 500u);
    // A record cut off to meet the size limit would no longer parse.
    EXPECT_TRUE(nlohmann::json::accept(w.value)) << w.value;
  }
  EXPECT_TRUE(writes[0].value.find(R"("lat":41.1579,"lon":-8.6291,"loc_name":"Porto, Porto")") !=
              std::string::npos)
      << writes[0].value;
  // The location was in the first record and must not be repeated in the latest.
  EXPECT_EQ(writes.back().value.find("loc_name"), std::string::npos) << writes.back().value;
  EXPECT_NE(
      writes.back().value.find(R"({"id":"QL1","s":0,"n":"Desk \u003ctask\u003e \u0026 more"})"),
      std::string::npos)
      << writes.back().value;
  // On a 3-second grid, never faster: the ticks between the first and the
  // last push. (The ticker itself is timed on a hand-moved clock in
  // link_test; here a late tick is only a busy machine.)
  const double span = std::chrono::duration<double>(writes.back().at - writes[1].at).count();
  // The span starts at the second write, so six writes make four gaps: 12 seconds over 4 gives
  // 3.0, well above the bound.
  const double ticks = static_cast<double>(writes.size() - 2);
  EXPECT_GT(span / ticks, 2.5);

  // Spaces, a line break and lower case here, upper case without either below: both forms must be
  // understood.
  ASSERT_TRUE(bluez.Notify(" start\n"));
  ASSERT_TRUE(q->WaitForLog("ble: recording started -> " + world_.Tmp() + "/quorpod-voice-"));
  // The log line alone doesn't show that the script has set its trap, but this text does, so STOP
  // can't come too early.
  ASSERT_TRUE(testutil::Eventually(
      [&] { return testutil::ReadFile(recorderState()) == "recording\n"; }, "the recorder to run"));
  ASSERT_EQ(recordings().size(), 1u);
  ASSERT_TRUE(bluez.Notify("STOP"));
  // The daemon's own speech-to-text has no model here: the note is dropped.
  ASSERT_TRUE(q->WaitForLog("[ERROR] ble: transcribe: transcribe returned 500: "));
  // Shows that the recorder was ended by SIGINT, which lets a recorder finish its file.
  EXPECT_EQ(testutil::ReadFile(recorderState()), "interrupted\n");
  // The recording is removed although its transcription failed.
  EXPECT_TRUE(recordings().empty());

  testutil::ExpectCleanStop(*q);
  EXPECT_TRUE(testutil::Eventually([&] { return bluez.Count("disconnect") >= 1; }, "a disconnect"));
  // Read after the stop, so that it also covers the shutdown.
  const std::string log = q->Log();
  // The log rounds to three decimals: 41.1579 becomes 41.158 and -8.6291 becomes -8.629.
  EXPECT_NE(log.find("[INFO] ble: location via ipinfo: 41.158, -8.629 (Porto, Porto)"),
            std::string::npos);
  EXPECT_EQ(log.find("[WARN] ble: "), std::string::npos) << log;
}

TEST_F(BleEndToEnd, AnUntrustedDeviceIsNeverUsed) {
  FakeBluezOptions opts;
  opts.paired = false;
  opts.trusted = false;
  FakeBluez bluez(opts);
  auto q = start(bluez);
  // The address appears twice, the second time inside the command the user can copy.
  const std::string warning = std::string("[WARN] ble: ignoring untrusted quorpod ") +
                              std::string(testutil::kFakeDeviceAddress) +
                              " (trust it with: bluetoothctl trust " +
                              std::string(testutil::kFakeDeviceAddress) + ")";
  ASSERT_TRUE(q->WaitForLog(warning));
  // The whole scan goes by, to its deadline, without a connection.
  ASSERT_TRUE(q->WaitForLog("[WARN] ble: scan: quorpod not found; reconnecting in "));
  // Counted only after the scan has run out. A zero taken earlier could just mean that the daemon
  // had not come to it yet.
  EXPECT_EQ(bluez.Count("connect"), 0);
  EXPECT_TRUE(bluez.Writes().empty());
  testutil::ExpectCleanStop(*q);
}

}  // namespace
}  // namespace quorlane
