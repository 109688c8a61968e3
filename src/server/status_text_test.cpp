// The kept status text against a whole encode of the same record, after
// random changes of its forecast: entries added, dropped, moved and given
// other reasons, alone and several at once, with the pending count moving.

#include "server/status_text.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "base/json_writer.hpp"

namespace quorlane::server::internal {
namespace {

using scheduler::ForecastEntry;
using scheduler::StatusInfo;

std::string wholeEncode(const StatusInfo& s, int64_t pending) {
  std::string out;
  base::json::Writer w(out);
  w.BeginObject();
  scheduler::WriteJsonMembers(w, s);
  w.Key("pending_request_count");
  w.Int(pending);
  w.EndObject();
  return out;
}

TEST(KeptStatusText, KeptTextIsTheWholeEncodeAfterRandomChanges) {
  static const char* kActions[] = {"wait", "launch", "fail"};
  static const char* kReasons[] = {"queued \u2014 all 2 workers busy", "ready", "<&> \"quoted\"",
                                   "gave up after 3 attempts"};
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    std::mt19937 rnd(seed);
    // Pieces of a few entries, so that changes land on their edges.
    KeptStatusText kept(seed % 2 ? 300 : KeptStatusText::kPieceBytes);
    StatusInfo s;
    s.WindowState = "OPEN";
    s.Account = "inherited environment";
    s.RunningRuns.push_back({7, 3, "running \u00e9", 1, "2026-03-04T12:00:00Z"});
    int64_t nextID = 1;
    auto entry = [&] {
      return ForecastEntry{nextID++, kActions[rnd() % 3], "workers_busy", kReasons[rnd() % 4]};
    };
    for (int i = 0; i < 40; ++i) s.Forecast.push_back(entry());
    int64_t pending = 0;
    for (int step = 0; step < 300; ++step) {
      SCOPED_TRACE(fmt::format("step {}", step));
      auto& f = s.Forecast;
      const int changes = 1 + static_cast<int>(rnd() % 3);
      for (int c = 0; c < changes; ++c) {
        const size_t at = f.empty() ? 0 : rnd() % f.size();
        switch (rnd() % 7) {
          case 0:
            f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), entry());
            break;
          case 1:
            if (!f.empty()) f.erase(f.begin() + static_cast<std::ptrdiff_t>(at));
            break;
          case 2:
            if (!f.empty()) f[at].Reason = kReasons[rnd() % 4];
            break;
          case 3:
            if (!f.empty()) f[at].Action = kActions[rnd() % 3];
            break;
          case 4:
            // Moved elsewhere in the queue.
            if (!f.empty()) {
              auto moved = f[at];
              f.erase(f.begin() + static_cast<std::ptrdiff_t>(at));
              f.insert(f.begin() + static_cast<std::ptrdiff_t>(rnd() % (f.size() + 1)), moved);
            }
            break;
          case 5:
            // Every entry's reason at once, as a new reading gives.
            for (auto& e : f) e.ReasonCode = rnd() % 2 ? "session_exhausted" : "workers_busy";
            break;
          case 6:
            pending = rnd() % 3;
            break;
        }
      }
      auto record = std::make_shared<const StatusInfo>(s);
      auto text = kept.Text(record, pending);
      ASSERT_EQ(text->Join(), wholeEncode(*record, pending));
      EXPECT_EQ(kept.Text(record, pending), text) << "the same record and count again";
    }
  }
}

TEST(KeptStatusText, AnEmptyForecastIsAnEmptyList) {
  KeptStatusText kept;
  auto record = std::make_shared<const StatusInfo>();
  EXPECT_EQ(kept.Text(record, 2)->Join(), wholeEncode(*record, 2));
}

}  // namespace
}  // namespace quorlane::server::internal
