#pragma once

// What the HTTP benchmarks share: a database planted with tasks, the release
// daemon in a world of its own, raw loopback connections and event-stream
// readers, resident memory and percentiles.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "plant.hpp"
#include "support/daemon.hpp"

namespace quorlane::httpbench {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

using bench::PlantTasks;

// A line of /proc/<pid>/status in kB ("VmRSS", "RssAnon"); 0 once the
// process is gone.
inline long StatusKB(pid_t pid, std::string_view key) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return std::stol(line.substr(key.size() + 1));
  }
  return 0;
}
inline long ResidentKB(pid_t pid) {
  return StatusKB(pid, "VmRSS");
}

inline std::string LoadAverage() {
  std::ifstream f("/proc/loadavg");
  std::string line;
  std::getline(f, line);
  return line;
}

// The q-quantile (0..1) of values, nearest rank; 0 for none.
inline double Quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t rank = static_cast<size_t>(q * static_cast<double>(values.size()));
  return values[std::min(rank, values.size() - 1)];
}

inline double Millis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// A client connection on loopback; -1 when nothing listens.
inline int Connect(int port, int rcvbuf = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Appends what arrives within limit; false on time-out, end or error.
inline bool ReadSome(int fd, std::string& into, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char buf[64 * 1024];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  if (n <= 0) return false;
  into.append(buf, static_cast<size_t>(n));
  return true;
}

// Reads a response head off fd; false when none came within limit.
inline bool ReadHead(int fd, std::string& buf, std::chrono::milliseconds limit = 10s) {
  const auto deadline = Clock::now() + limit;
  while (buf.find("\r\n\r\n") == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms || !ReadSome(fd, buf, left)) return false;
  }
  return true;
}

inline std::string Request(std::string_view method, std::string_view path, int port,
                           std::string_view body = "") {
  return fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      method, path, port, body.size(), body);
}

// Writes a request on a keep-alive connection and reads its whole answer;
// false when no whole answer came within limit or it was no 2xx.
inline bool RoundTrip(int fd, std::string_view request, std::chrono::milliseconds limit = 10s) {
  if (!SendAll(fd, request)) return false;
  std::string buf;
  if (!ReadHead(fd, buf, limit)) return false;
  const size_t end = buf.find("\r\n\r\n") + 4;
  const size_t at = buf.find("Content-Length: ");
  if (at == std::string::npos || at > end) return false;
  const size_t length = std::stoul(buf.substr(at + 16));
  while (buf.size() < end + length) {
    if (!ReadSome(fd, buf, limit)) return false;
  }
  return buf.starts_with("HTTP/1.1 2");
}

// The number written right after the first marker in data; -1 when none.
inline int NumberAfter(std::string_view data, std::string_view marker) {
  size_t at = data.find(marker);
  if (at == std::string_view::npos) return -1;
  int n = -1;
  const char* first = data.data() + at + marker.size();
  std::from_chars(first, data.data() + data.size(), n);
  return n;
}

// An event-stream client on a thread of its own that reads as fast as it
// can and hands every event (name, data, the moment it was cut) to onEvent.
// A stalled one only reads the head and then never again.
class StreamClient {
 public:
  using OnEvent =
      std::function<void(std::string_view name, std::string_view data, Clock::time_point)>;

  StreamClient(int port, bool stalled, OnEvent onEvent = {})
      : fd_(Connect(port, stalled ? 4096 : 0)) {
    if (fd_ < 0) return;
    std::string head;
    ok_ = SendAll(fd_, Request("GET", "/api/events", port)) && ReadHead(fd_, head) &&
          head.starts_with("HTTP/1.1 200");
    if (!ok_ || stalled) return;
    raw_ = head.substr(head.find("\r\n\r\n") + 4);
    reader_ = std::jthread([this, onEvent = std::move(onEvent)](std::stop_token stop) {
      while (!stop.stop_requested()) {
        if (!ReadSome(fd_, raw_, 100ms)) continue;
        dechunk();
        cut(Clock::now(), onEvent);
      }
    });
  }
  ~StreamClient() {
    reader_ = {};  // joins
    if (fd_ >= 0) ::close(fd_);
  }
  bool Ok() const { return ok_; }

 private:
  void dechunk() {
    size_t pos = 0;
    while (true) {
      size_t eol = raw_.find("\r\n", pos);
      if (eol == std::string::npos) break;
      const size_t size = std::stoul(raw_.substr(pos, eol - pos), nullptr, 16);
      if (raw_.size() < eol + 2 + size + 2) break;
      body_.append(raw_, eol + 2, size);
      pos = eol + 2 + size + 2;
    }
    raw_.erase(0, pos);
  }
  void cut(Clock::time_point at, const OnEvent& onEvent) {
    size_t pos = 0;
    for (size_t end; (end = body_.find("\n\n", pos)) != std::string::npos; pos = end + 2) {
      std::string_view block = std::string_view(body_).substr(pos, end - pos);
      if (!block.starts_with("event: ")) continue;
      size_t nl = block.find('\n');
      if (nl == std::string_view::npos) continue;
      std::string_view name = block.substr(7, nl - 7);
      std::string_view data = block.substr(nl + 1);
      if (data.starts_with("data: ")) data.remove_prefix(6);
      if (onEvent) onEvent(name, data, at);
    }
    body_.erase(0, pos);
  }

  int fd_ = -1;
  bool ok_ = false;
  std::string raw_, body_;
  std::jthread reader_;
};

// The release daemon in its own world (HOME, TMPDIR, data folder, free
// port, dead outside addresses).
struct Daemon {
  testutil::DaemonWorld world;
  std::unique_ptr<testutil::DaemonProcess> proc;

  std::string DB() const { return world.Data() + "/quorlane.db"; }
  void Start() {
    std::filesystem::create_directories(world.Data());
    proc = std::make_unique<testutil::DaemonProcess>(
        QUORLANE_BINARY, std::vector<std::string>{"serve"}, world.Env(world.Data()), world.Root());
  }
  bool WaitServing() {
    return proc->WaitForLog(fmt::format("quorlane serving on 127.0.0.1:{}", world.Port()));
  }
  // SIGTERM and the exit status (0 when it stopped cleanly).
  int Stop() {
    ::kill(proc->Pid(), SIGTERM);
    int status = proc->Wait();
    return status;
  }
};

// A wrk duration ("412.00us", "1.23ms", "2.00s") in milliseconds.
inline double WrkMillis(const std::string& value, const std::string& unit) {
  const double v = std::stod(value);
  if (unit == "us") return v / 1000.0;
  if (unit == "ms") return v;
  if (unit == "s") return v * 1000.0;
  if (unit == "m") return v * 60000.0;
  return -1;
}

struct WrkFigures {
  double p50 = -1, p90 = -1, p99 = -1, rps = 0;
  long errors = 0;  // non-2xx answers and socket errors
};

inline base::Result<WrkFigures> RunWrk(int port, std::string_view path, int threads, int conns) {
  base::Command cmd{.argv = {"wrk", fmt::format("-t{}", threads), fmt::format("-c{}", conns),
                             "-d4s", "--latency", fmt::format("http://127.0.0.1:{}{}", port, path)},
                    .timeout = std::chrono::milliseconds(60000)};
  auto r = TRY(base::RunProcess(cmd));
  if (r.exit_code != 0) return base::Fail("wrk: " + r.stderr_data);
  WrkFigures f;
  const std::regex pct(R"(^\s+(50|90|99)%\s+([0-9.]+)(us|ms|s|m)\s*$)");
  const std::regex rps(R"(^Requests/sec:\s+([0-9.]+))");
  const std::regex non2xx(R"(^\s*Non-2xx or 3xx responses:\s+(\d+))");
  const std::regex sockErr(
      R"(^\s*Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+))");
  std::istringstream out(r.stdout_data);
  for (std::string line; std::getline(out, line);) {
    std::smatch m;
    if (std::regex_match(line, m, pct)) {
      const double ms = WrkMillis(m[2], m[3]);
      (m[1] == "50" ? f.p50 : m[1] == "90" ? f.p90 : f.p99) = ms;
    } else if (std::regex_search(line, m, rps)) {
      f.rps = std::stod(m[1]);
    } else if (std::regex_search(line, m, non2xx)) {
      f.errors += std::stol(m[1]);
    } else if (std::regex_search(line, m, sockErr)) {
      for (int i = 1; i <= 4; ++i) f.errors += std::stol(m[i]);
    }
  }
  if (f.p99 < 0) return base::Fail("no latency distribution in wrk's output:\n" + r.stdout_data);
  return f;
}

// wrk against the daemon l holds, with the figures every latency run
// reports; extra adds the ones of its setting.
template <class L, class Extra>
void MeasureLatency(benchmark::State& st, L& l, std::string_view path, Extra extra) {
  if (std::system("command -v wrk >/dev/null 2>&1") != 0) {
    st.SkipWithError("wrk is not installed (scripts/install-deps.sh)");
    return;
  }
  if (!l.failure.empty()) {
    st.SkipWithError(l.failure.c_str());
    return;
  }
  const int threads = static_cast<int>(st.range(0));
  const int conns = static_cast<int>(st.range(1));
  for (auto _ : st) {
    auto f = RunWrk(l.d.world.Port(), path, threads, conns);
    if (!f) {
      st.SkipWithError(f.error().message.c_str());
      return;
    }
    st.counters["p50_ms"] = f->p50;
    st.counters["p90_ms"] = f->p90;
    st.counters["p99_ms"] = f->p99;
    st.counters["req_per_s"] = f->rps;
    st.counters["errors"] = double(f->errors);
    extra(st);
    st.counters["rss_mb"] = double(ResidentKB(l.d.proc->Pid())) / 1024.0;
    st.SetLabel("loadavg " + LoadAverage());
  }
}

}  // namespace quorlane::httpbench
