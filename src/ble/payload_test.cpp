/*
 * Checks the status record from task list to written bytes. The first tests call makePayload and
 * fitPayload directly and compare exact texts, sizes and a slower reference rule, and
 * sampleHistory is tried with plain numbers. The last two run pushPayload in a BridgeWorld, where
 * the fake store, API and radio supply the input and catch the writes. Each of those builds its
 * own world, so no state passes between tests.
 */
#include <gtest/gtest.h>

#include "ble/internal.hpp"
#include "ble/test_fakes.hpp"

namespace quorlane::ble {
namespace {

using namespace std::chrono_literals;
using fake::BridgeWorld;
using fake::ManualClock;
using internal::Payload;

// Each entry of prURLs becomes a PR even when the text is empty, which lets a case have a PR
// without a URL.
domain::Task task(int64_t id, std::string status, std::string title = "t",
                  std::vector<std::string> prURLs = {}) {
  domain::Task t;
  t.ID = id;
  t.DisplayID = "QL" + std::to_string(id);
  t.Status = std::move(status);
  t.Title = std::move(title);
  for (auto& u : prURLs) {
    domain::TaskPR pr;
    pr.PRURL = u;
    t.PRs.push_back(pr);
  }
  return t;
}

// Both coordinates are nonzero, so records made with it carry "lat" and "lon".
const Location kHome{"Lisbon, Lisboa", 38.7223, -9.1393};

std::vector<double> noHistory() {
  return {};
}

// The rule as the device's firmware was first fed: drop one ticket, encode
// again, until it fits.
std::string oneAtATime(Payload p) {
  // Works on its own copy of the payload, so the caller can still hand the untouched one to
  // fitPayload.
  std::string text = internal::encodePayload(p);
  while (text.size() > internal::kPayloadMax && !p.tickets.empty()) {
    p.tickets.pop_back();
    text = internal::encodePayload(p);
  }
  return text;
}

TEST(BlePayload, GoldenRecords) {
  domain::UsageSnapshot snap;
  // 42.5 lies exactly halfway and must come out as 43, while 12.49 must come out as 12.
  snap.FiveHourUtil = 42.5;
  snap.SevenDayUtil = 12.49;
  snap.FiveHourResetsAt = "2026-12-16T22:00:00Z";
  struct Case {
    const char* name;
    std::vector<domain::Task> tasks;
    std::optional<domain::UsageSnapshot> snapshot;
    Location loc;
    bool withName;
    // Handed to fitPayload as it stands, without passing through sampleHistory.
    std::vector<double> hist;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty store, first push",
       {},
       std::nullopt,
       kHome,
       true,
       {},
       R"({"pct":0,"spend":0,"limit":100,"pending":0,"running":0,"req":3,"tickets":[],)"
       R"("lat":38.7223,"lon":-9.1393,"loc_name":"Lisbon, Lisboa"})"},
      {"later push with history",
       {},
       snap,
       kHome,
       false,
       {42.3, 7},
       R"({"pct":43,"spend":12,"limit":100,"pending":0,"running":0,)"
       R"("resets":"2026-12-16T22:00:00Z","req":3,"tickets":[],"lat":38.7223,"lon":-9.1393,)"
       R"("hist":[42.3,7]})"},
      {"the three codes; done, dismissed and failed left out",
       {task(1, "queued", "a"), task(2, "pr_created", "b", {""}), task(3, "done"),
        task(4, "pr_created", "c", {"", "https://github.com/o/r/pull/9"}), task(5, "dismissed"),
        task(6, "failed"), task(7, "pr_created", "d"), task(8, "backlog", "e"),
        task(9, "awaiting_human", "f")},
       std::nullopt,
       Location{"", 0, 0},
       true,
       {},
       R"({"pct":0,"spend":0,"limit":100,"pending":2,"running":3,"req":3,"tickets":[)"
       R"({"id":"QL1","s":0,"n":"a"},{"id":"QL2","s":1,"n":"b"},{"id":"QL4","s":2,"n":"c"},)"
       R"({"id":"QL7","s":1,"n":"d"},{"id":"QL8","s":0,"n":"e"},{"id":"QL9","s":0,"n":"f"}]})"},
      {"titles: a cut inside a character, 24 bytes whole, empty, escapes",
       {task(1, "queued",
             "0123456789012345678901\xE2\x82\xAC"
             "abcde"),
        task(2, "queued", "abcdefghijklmnopqrstuvwx"), task(3, "queued", ""),
        task(4, "queued", "<b>&\"q\"\\ \xE2\x80\xA8")},
       std::nullopt,
       Location{"", 0, -122.5},
       true,
       {},
       R"({"pct":0,"spend":0,"limit":100,"pending":0,"running":4,"req":3,"tickets":[)"
       R"({"id":"QL1","s":0,"n":"0123456789012345678901"},)"
       R"({"id":"QL2","s":0,"n":"abcdefghijklmnopqrstuvwx"},{"id":"QL3","s":0},)"
       R"({"id":"QL4","s":0,"n":"\u003cb\u003e\u0026\"q\"\\ \u2028"}],"lon":-122.5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixed 3 is the "req":3 in each expected record.
    Payload p = internal::makePayload(c.tasks, c.snapshot, 3, c.loc, c.withName);
    std::string got = internal::fitPayload(p, [&] { return c.hist; });
    EXPECT_EQ(got, c.want);
  }
}

// Of the numbers 1 to 40, 13 are divisible by 3 and become pending, as they have no PR; the other
// 27 are running. Both counts must survive in the text although tickets are dropped.
TEST(BlePayload, TicketsAreDroppedFromTheEndUntilTheRecordFits) {
  std::vector<domain::Task> forty;
  for (int i = 1; i <= 40; ++i)
    forty.push_back(
        task(i, i % 3 == 0 ? "pr_created" : "queued", "Refactor module " + std::to_string(i)));
  Payload p = internal::makePayload(forty, std::nullopt, 0, kHome, true);
  EXPECT_EQ(p.running + p.pending, 40);
  // Has to be taken before fitPayload, which shortens p itself.
  const std::string reference = oneAtATime(p);
  bool historyAsked = false;
  const std::string got = internal::fitPayload(p, [&] {
    historyAsked = true;
    return std::vector<double>{1};
  });
  EXPECT_EQ(got, reference);
  EXPECT_LE(got.size(), internal::kPayloadMax);
  EXPECT_FALSE(historyAsked) << "no room for history in a full record";
  ASSERT_LT(p.tickets.size(), 40u);
  // The ids run from 1 without gaps, so the last id equals the number kept only if the tickets
  // were dropped from the end.
  EXPECT_EQ(p.tickets.back().id, "QL" + std::to_string(p.tickets.size()));
  EXPECT_NE(got.find(R"("pending":13,"running":27)"), std::string::npos);

  // The same cut as one ticket at a time, whatever the titles are made of.
  for (const std::string& title :
       {std::string("x"), std::string(24, 'y'), std::string("\xF0\x9F\x9A\x80 launch <now> & go"),
        std::string(60, '\xE2')}) {
    // 0 and 1 tickets cover the lists without a comma, and 100 is far more than fits. The titles
    // vary the encoded length: one has characters that get escaped, one consists of stray bytes
    // the encoder replaces.
    for (int n : {0, 1, 9, 17, 100}) {
      SCOPED_TRACE(::testing::Message() << title << " x" << n);
      std::vector<domain::Task> tasks;
      // The factor makes the ids grow from three digits (977) to five (97700), so the tickets are
      // not all of one length.
      for (int i = 1; i <= n; ++i) tasks.push_back(task(i * 977, "queued", title));
      Payload q = internal::makePayload(tasks, std::nullopt, 12, kHome, false);
      const std::string want = oneAtATime(q);
      EXPECT_EQ(internal::fitPayload(q, noHistory), want);
    }
  }
}

// The 600-byte name passes the limit by itself. Dropping the only ticket can't help, yet the
// record still comes back, with an empty list.
TEST(BlePayload, AnOversizedRecordWithoutTicketsIsWrittenWhole) {
  Location far{std::string(600, 'n'), 1, 2};
  Payload p = internal::makePayload({task(1, "queued")}, std::nullopt, 0, far, true);
  std::string got = internal::fitPayload(p, noHistory);
  EXPECT_GT(got.size(), internal::kPayloadMax);
  EXPECT_NE(got.find(R"("tickets":[])"), std::string::npos);
}

TEST(BlePayload, HistoryOnlyBelow350BytesAndOnlyWhenItFits) {
  // A record of exactly n bytes before the history, made by the name's length.
  auto recordOf = [](size_t n) {
    Location loc{"", 1, 2};
    Payload p = internal::makePayload({}, std::nullopt, 0, loc, true);
    // 14 is the length of ,"loc_name":"" which the record lacks while the name is empty. The rest
    // of n is filled with one-byte characters that need no escaping.
    p.locName = std::string(n - internal::encodePayload(p).size() - 14, 'x');
    EXPECT_EQ(internal::encodePayload(p).size(), n);
    return p;
  };
  // Twelve values of four bytes with 11 commas, inside ,"hist":[] take 59 + 10 = 69 bytes, so 349
  // grows to 418 and still fits.
  const std::vector<double> twelve(12, 99.9);
  // The two sizes sit on either side of the limit: at 350 the history must not even be asked for.
  for (auto [size, wantHistory] : {std::pair{349, true}, {350, false}}) {
    Payload p = recordOf(size);
    bool asked = false;
    std::string got = internal::fitPayload(p, [&] {
      asked = true;
      return twelve;
    });
    EXPECT_EQ(asked, wantHistory) << size;
    EXPECT_EQ(got.find("\"hist\"") != std::string::npos, wantHistory) << size;
  }
  // History that would pass 500 bytes is left out again.
  Payload p = recordOf(349);
  // Thirty values take 149 + 10 = 159 bytes, and 349 + 159 = 508 is too long. The text without
  // history must come back and p.hist must be emptied again.
  std::string got = internal::fitPayload(p, [] { return std::vector<double>(30, 99.9); });
  EXPECT_EQ(got.size(), 349u);
  EXPECT_TRUE(p.hist.empty());
}

// Thirteen is the smallest series that gets thinned, and only the 6 falls out. Twelve must pass
// through unchanged, and a thousand must keep both ends.
TEST(BlePayload, HistorySamplingAndRounding) {
  std::vector<double> thirteen;
  for (int i = 0; i < 13; ++i) thirteen.push_back(i);
  EXPECT_EQ(internal::sampleHistory(thirteen),
            (std::vector<double>{0, 1, 2, 3, 4, 5, 7, 8, 9, 10, 11, 12}));
  std::vector<double> twelve(thirteen.begin(), thirteen.end() - 1);
  EXPECT_EQ(internal::sampleHistory(twelve), twelve);
  std::vector<double> many;
  for (int i = 0; i < 1000; ++i) many.push_back(i);
  auto sampled = internal::sampleHistory(many);
  ASSERT_EQ(sampled.size(), 12u);
  EXPECT_EQ(sampled.front(), 0);
  EXPECT_EQ(sampled.back(), 999);
  // 42.25 and 99.75 are halves at the second decimal and go up; 0.04 goes down to 0.
  EXPECT_EQ(internal::sampleHistory({42.25, 7.0, 0.04, 99.75}),
            (std::vector<double>{42.3, 7, 0, 99.8}));
  EXPECT_TRUE(internal::sampleHistory({}).empty());
}

// A push through the bridge: the daemon's API for requests and history, the
// location's name until one write succeeded, store failures degrading the
// record.
TEST(BlePayload, PushReadsTheDaemonAndSendsTheNameUntilDelivered) {
  ManualClock clock;
  BridgeWorld w(clock);
  w.API().Reply("/api/requests", 200,
                R"([{"status":"pending"},{"status":"answered"},{"status":"pending"}])");
  w.API().Reply("/api/usage/history", 200,
                R"([{"five_hour_util":10.04},{"seven_day_util":3},{"five_hour_util":42.25}])");
  w.Store().SetTasks({task(5, "running", "Ship it")});
  {
    // The bridge reads these fields under the same mutex.
    std::lock_guard lock(w.B().mu);
    w.B().lat = kHome.Lat;
    w.B().lon = kHome.Lon;
    w.B().locName = kHome.Name;
  }
  const Characteristic status{std::string(kQuorlaneCharUUID), "status"};
  // Zero makes the very next write fail, so the first push builds a record with the name but
  // doesn't deliver it.
  w.Sim().Set([](auto& k) { k.writeFailAfter = 0; });

  auto failed = internal::pushPayload(w.B(), w.Root(), status);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "ble write: write timed out");

  // A negative value turns the failures off, so the next push succeeds with the name and the one
  // after it must omit it.
  w.Sim().Set([](auto& k) { k.writeFailAfter = -1; });
  ASSERT_TRUE(internal::pushPayload(w.B(), w.Root(), status));
  ASSERT_TRUE(internal::pushPayload(w.B(), w.Root(), status));
  auto writes = w.Sim().Writes();
  // Three pushes but two entries: the fake radio keeps only the values of writes that succeeded.
  ASSERT_EQ(writes.size(), 2u);
  const std::string expectedStart =
      R"({"pct":0,"spend":0,"limit":100,"pending":0,"running":1,"req":2,)"
      R"("tickets":[{"id":"QL5","s":0,"n":"Ship it"}],"lat":38.7223,"lon":-9.1393,)";
  // 10.04 rounds to 10, the entry without five_hour_util stands as 0, and 42.25 rounds to 42.3.
  EXPECT_EQ(writes[0].value, expectedStart + R"("loc_name":"Lisbon, Lisboa","hist":[10,0,42.3]})");
  EXPECT_EQ(writes[1].value, expectedStart + R"("hist":[10,0,42.3]})");
  EXPECT_EQ(w.API().CallsTo("/api/usage/history").back().path, "/api/usage/history?hours=5");
  EXPECT_EQ(w.LogStarting("[DEBUG] ble: pushed"),
            (std::vector<std::string>{
                "[DEBUG] ble: pushed " + std::to_string(writes[0].value.size()) + " bytes",
                "[DEBUG] ble: pushed " + std::to_string(writes[1].value.size()) + " bytes"}));
}

// Every source fails in its own way: the requests with status 500, the history with a 200 whose
// body is not JSON, the store with an error on both reads. The push must still succeed, with zeros
// and no "hist" key.
TEST(BlePayload, FailuresAroundThePushDegradeTheRecord) {
  ManualClock clock;
  BridgeWorld w(clock);
  w.API().Reply("/api/requests", 500, R"({"error":"database is locked"})");
  w.API().Reply("/api/usage/history", 200, "not json");
  w.Store().FailReads("database is locked");
  const Characteristic status{std::string(kQuorlaneCharUUID), "status"};
  ASSERT_TRUE(internal::pushPayload(w.B(), w.Root(), status));
  auto writes = w.Sim().Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_NE(writes[0].value.find(R"("running":0,"req":0,"tickets":[])"), std::string::npos)
      << writes[0].value;
  EXPECT_EQ(writes[0].value.find("hist"), std::string::npos);
  const std::vector<std::string> warned = {"[WARN] ble: list tasks: database is locked",
                                           "[WARN] ble: usage snapshot: database is locked"};
  EXPECT_EQ(w.LogStarting("[WARN] "), warned);

  // The next tick's same failures are not logged again; their end is.
  ASSERT_TRUE(internal::pushPayload(w.B(), w.Root(), status));
  w.Store().FailReads("");
  ASSERT_TRUE(internal::pushPayload(w.B(), w.Root(), status));
  EXPECT_EQ(w.LogStarting("[WARN] "), warned);
  // Two pushes failed before the third got through, so each of the two trackers reports 2.
  EXPECT_EQ(
      w.LogStarting("[INFO] ble: "),
      (std::vector<std::string>{"[INFO] ble: list tasks succeeded again after 2 failures",
                                "[INFO] ble: usage snapshot succeeded again after 2 failures"}));
}

}  // namespace
}  // namespace quorlane::ble
