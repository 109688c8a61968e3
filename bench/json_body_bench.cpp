// Large request bodies: a task whose title is 60 MiB of text, plain ASCII,
// UTF-8 prose or text full of escapes (each body under the 64 MiB cap).
// BM_ParseFirst (what the server's body decoding calls), BM_ParseStrict (the
// desktop shell's reader) and BM_ParseOrdered read one and report MB/s of
// body; BM_EncodeTitle writes the parsed task back with the wire encoder.
// BM_CreateTaskPost sends it as POST /api/tasks to the release daemon on
// loopback and times the whole answer, with no event-stream client and with
// one (then the task list is read and encoded for the broadcast); each
// created task is deleted again, untimed, so every round sees one task.
// Figures only: nothing here asserts a time.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "http_bench_support.hpp"

namespace {

using namespace quorlane;
using namespace quorlane::httpbench;

constexpr size_t kTitleBytes = 60u << 20;

enum class Text { Ascii, Utf8, Escaped };

// The title as it is written in the body (already escaped), about
// kTitleBytes long.
std::string writtenTitle(Text kind) {
  std::string_view unit;
  switch (kind) {
    case Text::Ascii:
      unit = "The quick brown fox jumps over the lazy dog. ";
      break;
    case Text::Utf8:
      unit =
          "Gr\xC3\xBC\xC3\x9F"
          "e aus K\xC3\xB6ln \xE2\x80\x94 \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E "
          "\xF0\x9F\x9A\x80 ";
      break;
    case Text::Escaped:
      unit = R"(line \"one\"\n\ttab <b>&amp;</b> \u00e9\\ )";
      break;
  }
  std::string out;
  out.reserve(kTitleBytes + unit.size());
  while (out.size() < kTitleBytes) out.append(unit);
  return out;
}

const std::string& body(Text kind) {
  static std::string bodies[3];
  std::string& b = bodies[static_cast<int>(kind)];
  if (b.empty()) {
    b = R"({"title":")" + writtenTitle(kind) +
        R"(","prompt":"Summarise the title.","repo_path":"","status":"backlog"})";
  }
  return b;
}

template <auto Parse>
void parseBody(benchmark::State& st, Text kind) {
  const std::string& b = body(kind);
  for (auto _ : st) {
    auto v = Parse(b);
    if (!v) {
      st.SkipWithError(v.error().message.c_str());
      return;
    }
    benchmark::DoNotOptimize(v);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * b.size()));
  st.counters["body_mb"] = double(b.size()) / 1e6;
  st.SetLabel("loadavg " + LoadAverage());
}

void BM_ParseFirst(benchmark::State& st, Text kind) {
  parseBody<&base::json::ParseFirst>(st, kind);
}
void BM_ParseStrict(benchmark::State& st, Text kind) {
  parseBody<&base::json::ParseStrict>(st, kind);
}
void BM_ParseOrdered(benchmark::State& st, Text kind) {
  parseBody<&base::json::ParseOrdered>(st, kind);
}

BENCHMARK_CAPTURE(BM_ParseFirst, ascii, Text::Ascii)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseFirst, utf8, Text::Utf8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseFirst, escaped, Text::Escaped)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseStrict, ascii, Text::Ascii)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseStrict, escaped, Text::Escaped)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ParseOrdered, ascii, Text::Ascii)->Unit(benchmark::kMillisecond);

void BM_EncodeTitle(benchmark::State& st, Text kind) {
  auto parsed = base::json::ParseOrdered(body(kind));
  if (!parsed) {
    st.SkipWithError(parsed.error().message.c_str());
    return;
  }
  size_t written = 0;
  for (auto _ : st) {
    std::string out = base::json::EncodeBody(*parsed);
    written = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * written));
  st.SetLabel("loadavg " + LoadAverage());
}

BENCHMARK_CAPTURE(BM_EncodeTitle, ascii, Text::Ascii)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeTitle, utf8, Text::Utf8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_EncodeTitle, escaped, Text::Escaped)->Unit(benchmark::kMillisecond);

// A request on a keep-alive connection and its whole answer; none when no
// whole answer came.
std::optional<std::string> roundTrip(int fd, const std::string& request) {
  if (!SendAll(fd, request)) return std::nullopt;
  std::string buf;
  if (!ReadHead(fd, buf, 120s)) return std::nullopt;
  const size_t end = buf.find("\r\n\r\n") + 4;
  const size_t at = buf.find("Content-Length: ");
  if (at == std::string::npos || at > end) return std::nullopt;
  const size_t length = std::stoul(buf.substr(at + 16));
  buf.reserve(end + length);
  while (buf.size() < end + length) {
    if (!ReadSome(fd, buf, 60s)) return std::nullopt;
  }
  return buf;
}

// The id at the start of a task's answer body ({"id":N,...}); 0 for none.
int64_t createdID(std::string_view answer) {
  constexpr std::string_view kMarker = "\r\n\r\n{\"id\":";
  const size_t at = answer.find(kMarker);
  if (at == std::string_view::npos) return 0;
  int64_t id = 0;
  const char* first = answer.data() + at + kMarker.size();
  std::from_chars(first, answer.data() + answer.size(), id);
  return id;
}

void BM_CreateTaskPost(benchmark::State& st, Text kind) {
  const bool withStream = st.range(0) != 0;
  Daemon d;
  d.Start();
  if (!d.WaitServing()) {
    st.SkipWithError("the daemon did not start");
    return;
  }
  const int port = d.world.Port();
  std::unique_ptr<StreamClient> stream;
  if (withStream) {
    stream = std::make_unique<StreamClient>(port, false);
    if (!stream->Ok()) {
      st.SkipWithError("the event stream did not open");
      return;
    }
  }
  const std::string request = Request("POST", "/api/tasks", port, body(kind));
  const int fd = Connect(port);
  std::vector<double> seconds;
  for (auto _ : st) {
    const auto started = Clock::now();
    auto answer = roundTrip(fd, request);
    seconds.push_back(std::chrono::duration<double>(Clock::now() - started).count());
    if (!answer || !answer->starts_with("HTTP/1.1 201")) {
      st.SkipWithError("the POST was not answered 201");
      break;
    }
    st.PauseTiming();
    const int64_t id = createdID(*answer);
    auto deleted = roundTrip(fd, Request("DELETE", fmt::format("/api/tasks/{}", id), port));
    if (id == 0 || !deleted || !deleted->starts_with("HTTP/1.1 200")) {
      st.SkipWithError("the task could not be deleted");
      st.ResumeTiming();
      break;
    }
    st.ResumeTiming();
  }
  ::close(fd);
  const long rss = ResidentKB(d.proc->Pid());
  stream.reset();
  const int status = d.Stop();
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * request.size()));
  st.counters["p50_s"] = Quantile(seconds, 0.5);
  st.counters["max_s"] = Quantile(seconds, 1.0);
  st.counters["rss_mb"] = double(rss) / 1024.0;
  st.SetLabel(fmt::format("loadavg {}{}", LoadAverage(), status == 0 ? "" : " (unclean exit)"));
}

BENCHMARK_CAPTURE(BM_CreateTaskPost, ascii, Text::Ascii)
    ->ArgName("stream")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_CreateTaskPost, utf8, Text::Utf8)
    ->ArgName("stream")
    ->Arg(0)
    ->Iterations(5)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
