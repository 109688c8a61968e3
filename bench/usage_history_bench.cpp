// The usage history's wire form as GET /api/usage/history writes it: a week
// of readings at one every 5 s (120,960), each written with domain::WriteJson
// onto a buffer handed on (and emptied) every 64 KiB, as the handler does.
// The readings are made in memory, so the figure is the encoder's alone: the
// store's page reads and the HTTP around them are in scripts/bench-http.sh.
// Figures only: nothing here asserts a time.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "base/json_writer.hpp"
#include "domain/domain.hpp"

namespace {

using namespace quorlane;

constexpr int kReadings = 120960;
constexpr size_t kPiece = 64 << 10;

// Readings as the page read gives them: no scoped weekly list, the largest
// family's figure on some, and the usage endpoint's answer as raw_json.
std::vector<domain::UsageSnapshot> week() {
  std::vector<domain::UsageSnapshot> out;
  out.reserve(kReadings);
  for (int i = 0; i < kReadings; ++i) {
    domain::UsageSnapshot s;
    s.CapturedAt = fmt::format("2025-03-{:02}T{:02}:{:02}:{:02}Z", 1 + i / 17280, (i / 720) % 24,
                               (i / 12) % 60, (i % 12) * 5);
    s.FiveHourUtil = (i % 3600) / 36.0;
    s.FiveHourResetsAt = "2025-03-01T18:00:00Z";
    s.SevenDayUtil = 40 + (i % 100) / 8.0;
    s.SevenDayResetsAt = "2025-03-08T00:00:00Z";
    if (i % 2 == 0) s.SevenDayOpusUtil = 12.5;
    s.RawJSON = fmt::format(
        R"({{"five_hour":{{"utilization":{},"resets_at":"2025-03-01T18:00:00.123456+00:00"}},)"
        R"("seven_day":{{"utilization":{},"resets_at":"2025-03-08T00:00:00.123456+00:00"}},)"
        R"("seven_day_opus":{{"utilization":12.5,"resets_at":null}},"extra_usage":null}})",
        s.FiveHourUtil, s.SevenDayUtil);
    out.push_back(std::move(s));
  }
  return out;
}

void BM_UsageHistoryText(benchmark::State& state) {
  const std::vector<domain::UsageSnapshot> readings = week();
  std::string buf;
  size_t bytes = 0;
  for (auto _ : state) {
    buf.clear();
    bytes = 0;
    base::json::Writer w(buf);
    w.BeginArray();
    for (const auto& snap : readings) {
      domain::WriteJson(w, snap);
      if (buf.size() < kPiece) continue;
      bytes += buf.size();
      benchmark::DoNotOptimize(buf.data());
      buf.clear();
    }
    w.EndArray();
    bytes += buf.size();
    benchmark::DoNotOptimize(buf.data());
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_UsageHistoryText)->Unit(benchmark::kMillisecond);

}  // namespace
