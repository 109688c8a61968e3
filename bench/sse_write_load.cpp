// What event-stream clients cost the writers of the release daemon, and
// what a client that falls behind still gets.
//
// BM_WritesUnderFanout: 10,000 tasks, a writer that PUTs one task ten times
// a second for a minute (a write whose moment has passed goes at once),
// with 20 clients on /api/events reading as fast as they can, or with none
// (the reference). Figures: the PUTs' median and 99th percentile, the
// writes done within the minute of those due, the daemon's peak resident
// memory (VmHWM), the size of a "task" event, and how many clients got the
// last write's list.
//
// BM_LastStateReachesLaggard: 1,000 tasks, a burst of writes that each
// change the task list (a PUT) and the status (a new human request, whose
// count the status carries), seen by a client that keeps up and by one that
// falls behind: stalled until the burst is over, or reading one event every
// 20 ms through it. Figures: the events each got, and whether the laggard's
// last "task" and "status" events are the ones the keeping-up client saw
// last (1) or older ones (0).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "http_bench_support.hpp"

namespace {

using namespace quorlane;
using namespace quorlane::httpbench;

std::string titleOf(int k) {
  return fmt::format("write-{:06}", k);
}

std::string putTask(int port, int k) {
  return Request("PUT", "/api/tasks/1", port, fmt::format(R"({{"title":"{}"}})", titleOf(k)));
}

// The daemon, planted with n tasks, serving; an error text when it is not.
std::optional<std::string> startPlanted(Daemon& d, int n) {
  std::filesystem::create_directories(d.world.Data());
  if (auto planted = PlantTasks(d.DB(), n); !planted) return planted.error().message;
  d.Start();
  if (!d.WaitServing()) return "the daemon did not start";
  return std::nullopt;
}

void BM_WritesUnderFanout(benchmark::State& st) {
  const int nClients = static_cast<int>(st.range(0));
  constexpr int kTasks = 10000;
  constexpr int kPerSecond = 10;
  constexpr auto kWindow = 60s;
  constexpr int kDue = kPerSecond * 60;

  Daemon d;
  if (auto failed = startPlanted(d, kTasks)) {
    st.SkipWithError(failed->c_str());
    return;
  }
  const int port = d.world.Port();

  // The number of the last write each client saw in a "task" event.
  std::vector<std::atomic<int>> lastSeen(nClients);
  for (auto& n : lastSeen) n = -1;
  std::atomic<size_t> eventBytes{0};
  std::vector<std::unique_ptr<StreamClient>> clients;
  for (int c = 0; c < nClients; ++c) {
    clients.push_back(std::make_unique<StreamClient>(
        port, false, [&, c](std::string_view name, std::string_view data, Clock::time_point) {
          if (name != "task") return;
          eventBytes = data.size();
          if (const int k = NumberAfter(data, R"("title":"write-)"); k >= 0) lastSeen[c] = k;
        }));
    if (!clients.back()->Ok()) {
      st.SkipWithError("an event stream did not open");
      return;
    }
  }

  const int api = Connect(port);
  std::vector<double> putMs;
  int done = 0;
  int last = -1;
  for (auto _ : st) {
    const auto start = Clock::now();
    const auto end = start + kWindow;
    for (int k = 0; k < kDue; ++k) {
      const auto due = start + k * std::chrono::milliseconds(1000 / kPerSecond);
      if (due >= end) break;
      std::this_thread::sleep_until(due);
      if (Clock::now() >= end) break;
      const auto sent = Clock::now();
      if (!RoundTrip(api, putTask(port, k), 60s)) {
        st.SkipWithError("a PUT failed");
        ::close(api);
        return;
      }
      const auto back = Clock::now();
      if (back > end) break;
      putMs.push_back(Millis(back - sent));
      ++done;
      last = k;
    }
  }
  ::close(api);
  // The clients have a while to read what is still on its way.
  const auto allHaveLast = [&] {
    return std::ranges::all_of(lastSeen, [&](const std::atomic<int>& n) { return n == last; });
  };
  for (auto deadline = Clock::now() + 30s; !allHaveLast() && Clock::now() < deadline;)
    std::this_thread::sleep_for(50ms);
  const long peak = StatusKB(d.proc->Pid(), "VmHWM");
  const long rss = ResidentKB(d.proc->Pid());
  const int withLast = static_cast<int>(
      std::ranges::count_if(lastSeen, [&](const std::atomic<int>& n) { return n == last; }));
  clients.clear();
  const int status = d.Stop();

  st.counters["put_p50_ms"] = Quantile(putMs, 0.5);
  st.counters["put_p99_ms"] = Quantile(putMs, 0.99);
  st.counters["writes_done"] = done;
  st.counters["writes_due"] = kDue;
  st.counters["peak_rss_mb"] = double(peak) / 1024.0;
  st.counters["rss_end_mb"] = double(rss) / 1024.0;
  st.counters["event_mb"] = double(eventBytes.load()) / (1024.0 * 1024.0);
  st.counters["clients_with_last"] = withLast;
  st.SetLabel(fmt::format("loadavg {}{}", LoadAverage(), status == 0 ? "" : " (unclean exit)"));
}
BENCHMARK(BM_WritesUnderFanout)
    ->ArgName("clients")
    ->Arg(0)
    ->Arg(20)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// What one client took off its stream, by event kind; guarded by mu.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  int tasks = 0, statuses = 0;
  std::string lastTask, lastStatus;

  void Add(std::string_view name, std::string_view data) {
    std::lock_guard lock(mu);
    if (name == "task") {
      ++tasks;
      lastTask = data;
    } else if (name == "status") {
      ++statuses;
      lastStatus = data;
    }
    cv.notify_all();
  }
  // Waits until the last events of both kinds are these; false on time-out.
  bool WaitFor(const std::string& task, const std::string& status, std::chrono::seconds limit) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return lastTask == task && lastStatus == status; });
  }
};

void BM_LastStateReachesLaggard(benchmark::State& st) {
  const bool stalled = st.range(0) == 0;
  constexpr int kTasks = 1000;
  constexpr int kWrites = 300;

  Daemon d;
  if (auto failed = startPlanted(d, kTasks)) {
    st.SkipWithError(failed->c_str());
    return;
  }
  const int port = d.world.Port();

  Seen fast, slow;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool burstOver = false;
  StreamClient keeper(port, false,
                      [&](std::string_view name, std::string_view data, Clock::time_point) {
                        fast.Add(name, data);
                      });
  StreamClient laggard(port, false,
                       [&](std::string_view name, std::string_view data, Clock::time_point) {
                         {
                           std::unique_lock lock(gateMu);
                           if (stalled) {
                             gateCv.wait(lock, [&] { return burstOver; });
                           } else if (!burstOver) {
                             gateCv.wait_for(lock, 20ms, [&] { return burstOver; });
                           }
                         }
                         slow.Add(name, data);
                       });
  if (!keeper.Ok() || !laggard.Ok()) {
    st.SkipWithError("an event stream did not open");
    return;
  }

  const int api = Connect(port);
  for (auto _ : st) {
    for (int k = 0; k < kWrites; ++k) {
      const std::string request =
          Request("POST", "/api/requests", port,
                  fmt::format(R"({{"task_id":1,"kind":"question","title":"q{}","body":"b"}})", k));
      if (!RoundTrip(api, putTask(port, k), 60s) || !RoundTrip(api, request, 60s)) {
        st.SkipWithError("a write failed");
        ::close(api);
        return;
      }
    }
  }
  ::close(api);
  {
    std::lock_guard lock(gateMu);
    burstOver = true;
  }
  gateCv.notify_all();

  // The last of each kind the keeping-up client saw is the state now.
  std::string lastTask, lastStatus;
  {
    std::unique_lock lock(fast.mu);
    fast.cv.wait_for(lock, 30s, [&] {
      return fast.lastTask.find(titleOf(kWrites - 1)) != std::string::npos &&
             fast.lastStatus.find(fmt::format(R"("pending_request_count":{})", kWrites)) !=
                 std::string::npos;
    });
    lastTask = fast.lastTask;
    lastStatus = fast.lastStatus;
  }
  const bool arrived = slow.WaitFor(lastTask, lastStatus, 30s);
  bool taskArrived, statusArrived;
  int slowTasks, slowStatuses;
  {
    std::lock_guard lock(slow.mu);
    taskArrived = slow.lastTask == lastTask;
    statusArrived = slow.lastStatus == lastStatus;
    slowTasks = slow.tasks;
    slowStatuses = slow.statuses;
  }
  const int status = d.Stop();

  st.counters["writes"] = kWrites;
  st.counters["keeper_task_events"] = fast.tasks;
  st.counters["keeper_status_events"] = fast.statuses;
  st.counters["laggard_task_events"] = slowTasks;
  st.counters["laggard_status_events"] = slowStatuses;
  st.counters["last_task_arrived"] = taskArrived ? 1 : 0;
  st.counters["last_status_arrived"] = statusArrived ? 1 : 0;
  st.SetLabel(fmt::format("{}loadavg {}{}", arrived ? "" : "last state missing; ", LoadAverage(),
                          status == 0 ? "" : " (unclean exit)"));
}
BENCHMARK(BM_LastStateReachesLaggard)
    ->ArgName("slow_reader")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
