// How long one broadcast takes to reach each of 20 event-stream clients of
// the release daemon, with and without one more client that never reads.
// Every broadcast is a task change through the API (PUT of one task with a
// numbered title), so each client can tell which broadcast an event belongs
// to; sending and receiving happen in this process, on one monotonic clock.
// "reach" is from just before the PUT is written to the moment a client has
// cut the event off its stream: it includes the handler's own work (the
// update, reading all tasks, encoding them once). "spread" is the last
// client's receipt minus the first's, the fan-out alone. With the stalled
// client, warm-up broadcasts fill its socket buffers and its queue first, so
// the measured ones meet a client that is already stuck; its memory shows
// in the daemon's RSS over the measured broadcasts.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "http_bench_support.hpp"

namespace {

using namespace quorlane;
using namespace quorlane::httpbench;

constexpr int kClients = 20;
constexpr int kTasks = 100;
constexpr int kWarmUp = 150;
constexpr int kBroadcasts = 300;

// The number in the title "bcast-<n>" inside a task list; -1 when none.
int broadcastNumber(std::string_view data) {
  return NumberAfter(data, R"("title":"bcast-)");
}

void BM_SseFanout(benchmark::State& st) {
  const bool withStalled = st.range(0) != 0;
  Daemon d;
  std::filesystem::create_directories(d.world.Data());
  if (auto planted = PlantTasks(d.DB(), kTasks); !planted) {
    st.SkipWithError(planted.error().message.c_str());
    return;
  }
  d.Start();
  if (!d.WaitServing()) {
    st.SkipWithError("the daemon did not start");
    return;
  }
  const int port = d.world.Port();
  constexpr int kTotal = kWarmUp + kBroadcasts;

  // got[c][k]: when client c cut broadcast k; written by c's reader only,
  // read here after its count says it is there.
  std::vector<std::vector<Clock::time_point>> got(kClients, std::vector<Clock::time_point>(kTotal));
  std::vector<std::atomic<int>> counts(kClients);
  std::atomic<size_t> eventBytes{0};
  std::unique_ptr<StreamClient> stalled;
  if (withStalled) stalled = std::make_unique<StreamClient>(port, true);
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::make_unique<StreamClient>(
        port, false, [&, c](std::string_view name, std::string_view data, Clock::time_point at) {
          if (name != "task") return;
          const int k = broadcastNumber(data);
          if (k < 0 || k >= kTotal) return;
          got[c][k] = at;
          eventBytes = data.size();
          ++counts[c];
        }));
  }
  for (const auto& c : clients) {
    if (!c->Ok()) {
      st.SkipWithError("an event stream did not open");
      return;
    }
  }
  if (stalled && !stalled->Ok()) {
    st.SkipWithError("the stalled stream did not open");
    return;
  }

  const int api = Connect(port);
  const std::string prompt(400, 'p');
  std::vector<Clock::time_point> sent(kTotal);
  std::vector<double> putMs;
  long rssBefore = 0;
  for (auto _ : st) {
    for (int k = 0; k < kTotal; ++k) {
      if (k == kWarmUp) rssBefore = ResidentKB(d.proc->Pid());
      const std::string body = fmt::format(R"({{"title":"bcast-{}","prompt":"{}"}})", k, prompt);
      sent[k] = Clock::now();
      if (!RoundTrip(api, Request("PUT", "/api/tasks/1", port, body))) {
        st.SkipWithError("a PUT failed");
        ::close(api);
        return;
      }
      if (k >= kWarmUp) {
        putMs.push_back(Millis(Clock::now() - sent[k]));
        // Apart, so each broadcast is measured alone rather than behind the
        // previous one.
        std::this_thread::sleep_for(5ms);
      }
    }
  }
  ::close(api);
  for (auto deadline = Clock::now() + 10s; Clock::now() < deadline;) {
    bool all = true;
    for (const auto& n : counts) all = all && n.load() >= kTotal;
    if (all) break;
    std::this_thread::sleep_for(10ms);
  }
  const long rssAfter = ResidentKB(d.proc->Pid());

  std::vector<double> reach, all, spread;
  long missing = 0;
  for (int k = kWarmUp; k < kTotal; ++k) {
    std::optional<Clock::time_point> first, last;
    for (int c = 0; c < kClients; ++c) {
      const Clock::time_point at = got[c][k];
      if (at == Clock::time_point{}) {
        ++missing;
        continue;
      }
      reach.push_back(Millis(at - sent[k]));
      if (!first || at < *first) first = at;
      if (!last || at > *last) last = at;
    }
    if (first) {
      all.push_back(Millis(*last - sent[k]));
      spread.push_back(Millis(*last - *first));
    }
  }
  clients.clear();
  stalled.reset();
  const int status = d.Stop();

  st.counters["reach_p50_ms"] = Quantile(reach, 0.5);
  st.counters["reach_p99_ms"] = Quantile(reach, 0.99);
  st.counters["reach_max_ms"] = Quantile(reach, 1.0);
  st.counters["all20_p99_ms"] = Quantile(all, 0.99);
  st.counters["spread_p50_ms"] = Quantile(spread, 0.5);
  st.counters["spread_p99_ms"] = Quantile(spread, 0.99);
  st.counters["put_p50_ms"] = Quantile(putMs, 0.5);
  st.counters["missing"] = double(missing);
  st.counters["event_kb"] = double(eventBytes.load()) / 1024.0;
  st.counters["rss_mb"] = double(rssAfter) / 1024.0;
  st.counters["rss_growth_mb"] = double(rssAfter - rssBefore) / 1024.0;
  st.SetLabel(fmt::format("loadavg {}{}", LoadAverage(), status == 0 ? "" : " (unclean exit)"));
}
BENCHMARK(BM_SseFanout)
    ->ArgName("stalled")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
