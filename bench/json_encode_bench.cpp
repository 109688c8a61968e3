// The wire encoder's string escaper on the texts a large answer is made of:
// BM_AppendQuoted writes one kind of text many times over (short keys,
// stamps, a usage reading's raw_json with a quote every few bytes, prose in
// ASCII and UTF-8, text full of characters the wire form escapes);
// BM_WriteHistory writes 10,000 usage readings as GET /api/usage/history
// does. Each reports MB/s of output. Figures only: nothing here asserts a
// time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "domain/domain.hpp"
#include "http_bench_support.hpp"

namespace {

using namespace quorlane;

// A reading's raw_json as the usage endpoint answers it (scripts/bench-http.sh
// plants the same shape).
std::string rawUsage(int i) {
  const double fh = (i % 3600) / 40.0;
  return "{\"five_hour\":{\"utilization\":" + std::to_string(fh) +
         ",\"resets_at\":\"2026-12-17T20:00:00.417820+00:00\"},"
         "\"seven_day\":{\"utilization\":41.5,\"resets_at\":\"2026-12-24T09:00:00.417845+00:00\"},"
         "\"seven_day_opus\":{\"utilization\":12.5,\"resets_at\":\"2026-12-24T09:00:00.417861+00:"
         "00\"},"
         "\"seven_day_sonnet\":{\"utilization\":6.0,\"resets_at\":\"2026-12-24T09:00:00.417874+00:"
         "00\"},"
         "\"extra_usage\":{\"is_enabled\":false,\"monthly_limit\":null,\"used_credits\":null,"
         "\"utilization\":null},"
         "\"limits\":[{\"type\":\"five_hour\",\"utilization\":" +
         std::to_string(fh) + "},{\"type\":\"seven_day\",\"utilization\":41.5}]}";
}

enum class Text { Key, Stamp, RawJson, Ascii, Utf8, Escapes };

std::string sample(Text kind) {
  auto repeat = [](std::string_view unit, size_t bytes) {
    std::string out;
    while (out.size() < bytes) out.append(unit);
    return out;
  };
  switch (kind) {
    case Text::Key:
      return "seven_day_resets_at";
    case Text::Stamp:
      return "2026-12-17T20:26:27Z";
    case Text::RawJson:
      return rawUsage(7);
    case Text::Ascii:
      return repeat("The quick brown fox jumps over the lazy dog. ", 4096);
    case Text::Utf8:
      return repeat(
          "Gr\xC3\xBC\xC3\x9F"
          "e aus K\xC3\xB6ln \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x9A\x80 ",
          4096);
    case Text::Escapes:
      return repeat("line \"one\"\n\ttab <b>&amp;</b> \\ \x01", 4096);
  }
  return {};
}

void BM_AppendQuoted(benchmark::State& st, Text kind) {
  const std::string text = sample(kind);
  // Enough copies per round that a round is not only the loop around it.
  const size_t copies = std::max<size_t>(1, (256u << 10) / text.size());
  std::string out;
  size_t written = 0;
  for (auto _ : st) {
    out.clear();
    for (size_t k = 0; k < copies; ++k) base::json::AppendQuoted(out, text);
    written = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * written));
  st.SetLabel("loadavg " + httpbench::LoadAverage());
}

BENCHMARK_CAPTURE(BM_AppendQuoted, key, Text::Key);
BENCHMARK_CAPTURE(BM_AppendQuoted, stamp, Text::Stamp);
BENCHMARK_CAPTURE(BM_AppendQuoted, raw_json, Text::RawJson);
BENCHMARK_CAPTURE(BM_AppendQuoted, ascii, Text::Ascii);
BENCHMARK_CAPTURE(BM_AppendQuoted, utf8, Text::Utf8);
BENCHMARK_CAPTURE(BM_AppendQuoted, escapes, Text::Escapes);

void BM_WriteHistory(benchmark::State& st) {
  std::vector<domain::UsageSnapshot> readings(10000);
  for (int i = 0; i < int(readings.size()); ++i) {
    auto& r = readings[size_t(i)];
    r.CapturedAt = "2026-12-17T20:26:27Z";
    r.FiveHourUtil = (i % 3600) / 40.0;
    r.FiveHourResetsAt = "2026-12-17T23:00:00Z";
    r.SevenDayUtil = 41.5;
    r.SevenDayResetsAt = "2026-12-24T09:00:00Z";
    r.SevenDayOpusUtil = 12.5;
    r.ScopedWeekly = {{"opus", 12.5}, {"sonnet", 6.0}};
    r.RawJSON = rawUsage(i);
  }
  std::string out;
  size_t written = 0;
  for (auto _ : st) {
    out.clear();
    base::json::Writer w{out};
    w.BeginArray();
    for (const auto& r : readings) domain::WriteJson(w, r);
    w.EndArray();
    written = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * written));
  st.SetLabel("loadavg " + httpbench::LoadAverage());
}

BENCHMARK(BM_WriteHistory)->Unit(benchmark::kMillisecond);

}  // namespace
