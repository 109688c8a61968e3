// The release daemon's HTTP server under a load from another process:
// - BM_ServeStartToFirstHealth: from the fork of `quorlane serve` over a
//   10,000-task database to its first /health 200, polled without pause;
//   several starts, median and worst, and the idle RSS a second later.
// - BM_HttpLatency: wrk (--latency) on GET /api/status and GET /api/tasks
//   (1,000 tasks) while 20 event-stream clients and 40 idle keep-alive
//   connections are held open; p50/p99 as wrk reports them.
// - BM_HttpLatencyWithWaits: the same wrk runs while 40 request waits
//   (GET /api/requests/<id>/await) and 10 MCP tool waits (await_request)
//   are held beside 20 event-stream clients, and what one wait costs: the
//   daemon's threads before and after, and its CPU time and wake-ups per
//   second while the waits only tick.
// Figures only: nothing here asserts a time.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "base/process.hpp"
#include "http_bench_support.hpp"

namespace {

using namespace quorlane;
using namespace quorlane::httpbench;

constexpr int kStarts = 9;

// Milliseconds from the fork until /health first answers 200; a negative
// value when it never did within 30 s.
double startToFirstHealth(Daemon& d) {
  const std::string request = Request("GET", "/health", d.world.Port());
  const auto t0 = Clock::now();
  d.Start();
  while (Clock::now() - t0 < 30s) {
    if (d.proc->Exited()) return -1;
    int fd = Connect(d.world.Port());
    if (fd < 0) continue;
    std::string answer;
    const bool ok = SendAll(fd, request) && ReadHead(fd, answer, 5s);
    ::close(fd);
    if (ok && answer.starts_with("HTTP/1.1 200")) return Millis(Clock::now() - t0);
  }
  return -1;
}

void BM_ServeStartToFirstHealth(benchmark::State& st) {
  const int tasks = static_cast<int>(st.range(0));
  Daemon d;
  std::filesystem::create_directories(d.world.Data());
  if (auto planted = PlantTasks(d.DB(), tasks); !planted) {
    st.SkipWithError(planted.error().message.c_str());
    return;
  }
  for (auto _ : st) {
    std::vector<double> ms;
    long idleKB = 0, anonKB = 0;
    for (int i = 0; i < kStarts; ++i) {
      const double t = startToFirstHealth(d);
      if (t < 0) {
        st.SkipWithError(("no /health 200; log:\n" + d.proc->Log()).c_str());
        return;
      }
      ms.push_back(t);
      if (i == 0) {
        // Idle: the start-up work (first scheduler tick, first prober and
        // pruner sweeps) is over.
        std::this_thread::sleep_for(2s);
        idleKB = ResidentKB(d.proc->Pid());
        anonKB = StatusKB(d.proc->Pid(), "RssAnon");
      }
      if (d.Stop() != 0) {
        st.SkipWithError("the daemon did not stop cleanly");
        return;
      }
    }
    // The floor under it: exec, dynamic linking and a command that only
    // prints.
    std::vector<double> versionMs;
    for (int i = 0; i < kStarts; ++i) {
      const auto t0 = Clock::now();
      auto r = base::RunProcess({.argv = {QUORLANE_BINARY, "version"}});
      if (!r || r->exit_code != 0) {
        st.SkipWithError("quorlane version failed");
        return;
      }
      versionMs.push_back(Millis(Clock::now() - t0));
    }
    st.counters["start_to_health_p50_ms"] = Quantile(ms, 0.5);
    st.counters["start_to_health_max_ms"] = *std::max_element(ms.begin(), ms.end());
    st.counters["version_cmd_p50_ms"] = Quantile(versionMs, 0.5);
    st.counters["idle_rss_mb"] = double(idleKB) / 1024.0;
    // The rest of it is the mapped program and its 40-odd libraries.
    st.counters["idle_rss_anon_mb"] = double(anonKB) / 1024.0;
    st.SetLabel("loadavg " + LoadAverage());
  }
}
BENCHMARK(BM_ServeStartToFirstHealth)
    ->ArgName("tasks")
    ->Arg(0)
    ->Arg(10000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One daemon over 1,000 tasks for all the latency runs, with its 20 streams
// and 40 idle connections; made on first use.
struct Loaded {
  Daemon d;
  std::vector<std::unique_ptr<StreamClient>> streams;
  std::vector<int> idle;
  std::atomic<long> events{0};
  std::string failure;

  Loaded() {
    std::filesystem::create_directories(d.world.Data());
    if (auto planted = PlantTasks(d.DB(), 1000); !planted) {
      failure = planted.error().message;
      return;
    }
    d.Start();
    if (!d.WaitServing()) {
      failure = "the daemon did not start";
      return;
    }
    for (int i = 0; i < 20; ++i) {
      streams.push_back(std::make_unique<StreamClient>(
          d.world.Port(), false,
          [this](std::string_view, std::string_view, Clock::time_point) { ++events; }));
      if (!streams.back()->Ok()) failure = "an event stream did not open";
    }
    // Keep-alive connections that asked once and then wait.
    for (int i = 0; i < 40; ++i) {
      int fd = Connect(d.world.Port());
      std::string answer;
      if (fd < 0 || !SendAll(fd, Request("GET", "/health", d.world.Port())) ||
          !ReadHead(fd, answer)) {
        failure = "an idle connection did not open";
      }
      idle.push_back(fd);
    }
  }
  ~Loaded() {
    streams.clear();
    for (int fd : idle) ::close(fd);
    if (d.proc) (void)d.Stop();
  }
};

Loaded& loaded() {
  static Loaded l;
  return l;
}

void BM_HttpLatency(benchmark::State& st, std::string_view path) {
  MeasureLatency(st, loaded(), path, [](benchmark::State&) {});
}
BENCHMARK_CAPTURE(BM_HttpLatency, status, "/api/status")
    ->ArgNames({"threads", "conns"})
    ->Args({1, 1})
    ->Args({2, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_HttpLatency, tasks_1000, "/api/tasks")
    ->ArgNames({"threads", "conns"})
    ->Args({1, 1})
    ->Args({2, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Threads of a process (/proc/<pid>/task).
int threadCount(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// CPU time and times scheduled in so far, summed over the threads alive now
// (/proc/<pid>/task/<tid>/schedstat: run ns, wait ns, timeslices).
struct ProcCost {
  double cpuMs = 0;
  double wakeups = 0;
};
ProcCost procCost(pid_t pid) {
  ProcCost c;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(fmt::format("/proc/{}/task", pid), ec), end;
       !ec && it != end; it.increment(ec)) {
    std::ifstream f(it->path() / "schedstat");
    double runNs = 0, waitNs = 0, slices = 0;
    if (f >> runNs >> waitNs >> slices) {
      c.cpuMs += runNs / 1e6;
      c.wakeups += slices;
    }
  }
  return c;
}

// What the daemon spends per second while nothing is asked of it.
ProcCost idleCostPerSecond(pid_t pid, std::chrono::seconds over) {
  const ProcCost a = procCost(pid);
  std::this_thread::sleep_for(over);
  const ProcCost b = procCost(pid);
  const double s = double(over.count());
  return {(b.cpuMs - a.cpuMs) / s, (b.wakeups - a.wakeups) / s};
}

// One daemon over 1,000 tasks with a long configured wait, 20 streams, 40
// request waits and 10 MCP tool waits, and the cost figures of the waits.
struct LoadedWaits {
  static constexpr int kStreams = 20, kRequestWaits = 40, kToolWaits = 10;
  Daemon d;
  std::vector<std::unique_ptr<StreamClient>> streams;
  std::vector<int> waits;
  std::string failure;
  int threadsBefore = 0, threadsAfter = 0;
  ProcCost before, after;

  LoadedWaits() {
    std::filesystem::create_directories(d.world.Data());
    if (auto planted = PlantTasks(d.DB(), 1000); !planted) {
      failure = planted.error().message;
      return;
    }
    if (!configureWait()) return;
    d.Start();
    if (!d.WaitServing()) {
      failure = "the daemon did not start";
      return;
    }
    const int port = d.world.Port();
    for (int i = 0; i < kStreams; ++i) {
      streams.push_back(std::make_unique<StreamClient>(port, false));
      if (!streams.back()->Ok()) failure = "an event stream did not open";
    }
    // The start-up work is over before anything is counted.
    std::this_thread::sleep_for(2s);
    threadsBefore = threadCount(d.proc->Pid());
    before = idleCostPerSecond(d.proc->Pid(), 5s);

    std::vector<int64_t> ids;
    for (int i = 0; i < kRequestWaits + kToolWaits; ++i) {
      auto id = createRequest(port);
      if (!id) return;
      ids.push_back(*id);
    }
    for (int i = 0; i < kRequestWaits; ++i) {
      hold(port,
           Request("GET", fmt::format("/api/requests/{}/await?timeout_sec=3000", ids[i]), port));
    }
    for (int i = kRequestWaits; i < kRequestWaits + kToolWaits; ++i) {
      const std::string call = fmt::format(
          R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"await_request","arguments":{{"request_id":{}}}}}}})",
          i, ids[i]);
      hold(port, Request("POST", fmt::format("/mcp?task={}", kTask), port, call));
    }
    if (!allLive(port, ids.size())) return;
    threadsAfter = threadCount(d.proc->Pid());
    after = idleCostPerSecond(d.proc->Pid(), 5s);
  }
  ~LoadedWaits() {
    for (int fd : waits) ::close(fd);
    streams.clear();
    if (d.proc) (void)d.Stop();
  }

 private:
  static constexpr int64_t kTask = 1;

  // A wait far longer than the benchmark, so no wait ends during it.
  bool configureWait() {
    auto st = store::Store::Open(d.DB());
    if (!st) {
      failure = st.error().message;
      return false;
    }
    if (auto set = (*st)->SetSetting("human_request_wait_sec", "3600"); !set) {
      failure = set.error().message;
      return false;
    }
    return true;
  }

  // One short exchange on a connection of its own; the body, or none.
  std::optional<std::string> exchange(int port, const std::string& request) {
    int fd = Connect(port);
    if (fd < 0) return std::nullopt;
    std::string answer;
    const auto deadline = Clock::now() + 10s;
    bool sent = SendAll(fd, request);
    while (sent && Clock::now() < deadline) {
      size_t end = answer.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto len = answer.find("Content-Length: ");
        if (len != std::string::npos &&
            answer.size() >= end + 4 + std::stoul(answer.substr(len + 16)))
          break;
      }
      if (!ReadSome(fd, answer, 1s)) break;
    }
    ::close(fd);
    size_t end = answer.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    return answer.substr(end + 4);
  }

  std::optional<int64_t> createRequest(int port) {
    const std::string body =
        fmt::format(R"({{"task_id":{},"kind":"question","title":"q"}})", kTask);
    auto answer = exchange(port, Request("POST", "/api/requests", port, body));
    auto j = nlohmann::json::parse(answer.value_or(""), nullptr, false);
    if (!j.is_object() || !j.contains("id")) {
      failure = "a request was not created: " + answer.value_or("<no answer>");
      return std::nullopt;
    }
    return j["id"].get<int64_t>();
  }

  void hold(int port, const std::string& request) {
    int fd = Connect(port);
    if (fd < 0 || !SendAll(fd, request)) failure = "a wait did not start";
    waits.push_back(fd);
  }

  bool allLive(int port, size_t n) {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      auto answer = exchange(port, Request("GET", "/api/requests?status=pending", port));
      auto j = nlohmann::json::parse(answer.value_or(""), nullptr, false);
      size_t live = 0;
      if (j.is_array()) {
        for (const auto& r : j) live += r.value("live", false) ? 1 : 0;
      }
      if (live == n) return true;
      std::this_thread::sleep_for(100ms);
    }
    failure = "the waits did not all go live";
    return false;
  }
};

LoadedWaits& loadedWaits() {
  static LoadedWaits l;
  return l;
}

void BM_HttpLatencyWithWaits(benchmark::State& st, std::string_view path) {
  LoadedWaits& l = loadedWaits();
  MeasureLatency(st, l, path, [&l](benchmark::State& s) {
    constexpr double kWaits = LoadedWaits::kRequestWaits + LoadedWaits::kToolWaits;
    s.counters["threads_before_waits"] = l.threadsBefore;
    s.counters["threads_with_waits"] = l.threadsAfter;
    s.counters["threads_per_wait"] = double(l.threadsAfter - l.threadsBefore) / kWaits;
    s.counters["idle_cpu_ms_per_s"] = l.before.cpuMs;
    s.counters["waits_cpu_ms_per_s"] = l.after.cpuMs;
    s.counters["cpu_us_per_wait_s"] = (l.after.cpuMs - l.before.cpuMs) * 1000.0 / kWaits;
    // A wait wakes once a second for its store read.
    s.counters["idle_wakeups_per_s"] = l.before.wakeups;
    s.counters["waits_wakeups_per_s"] = l.after.wakeups;
    s.counters["wakeups_per_wait_s"] = (l.after.wakeups - l.before.wakeups) / kWaits;
  });
}
BENCHMARK_CAPTURE(BM_HttpLatencyWithWaits, status, "/api/status")
    ->ArgNames({"threads", "conns"})
    ->Args({1, 1})
    ->Args({2, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_HttpLatencyWithWaits, tasks_1000, "/api/tasks")
    ->ArgNames({"threads", "conns"})
    ->Args({1, 1})
    ->Args({2, 8})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
