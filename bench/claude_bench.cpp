// The agent driver: its work per output line over a long recorded stream, a
// whole invocation of a fake agent printing that stream, and the memory a
// 100 MB output line costs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/line_reader.hpp"
#include "base/process.hpp"
#include "claude/claude.hpp"
#include "claude/internal.hpp"
#include "support/fake_claude.hpp"

namespace {

using namespace quorlane;
using nlohmann::json;
namespace ev = testutil::agent_events;

// Builds one long stream of stream-json lines in memory and uses it to time the driver at two
// levels: feeding the lines straight into its per-line state, and running claude::Invoke on a fake
// agent that replays the same stream. A third benchmark leaves the stream aside and has the fake
// agent print one huge line, to see how far this process's peak memory rises. The stream is built
// once and shared, and the expected turn count of 180 ties its closing result event to the checks
// in both timing benchmarks.
constexpr size_t kStreamBytes = 50u << 20;

// Source text the agent reads and writes: code with quotes, escapes and
// non-ASCII, as tool results and edits carry it.
std::string codeText(size_t bytes, int seed) {
  static const std::string_view lines[] = {
      "func (s *Store) Get(id int64) (*Task, error) {\n",
      "\treturn nil, fmt.Errorf(\"get task %d: %w\", id, err)\n",
      "// Résumé of the \"quick\" path: tabs\tand back\\slashes.\n",
      "    if (x < 0 && y > 1) { throw std::runtime_error(\"bad\"); }\n",
      "SELECT id, title FROM tasks WHERE status = 'queued' ORDER BY sort_order;\n",
  };
  std::string out;
  // The seed picks the starting line and the five lines then cycle: seed 7 starts at index 2. Only
  // whole lines are added, so the text can run past bytes by part of a line.
  for (size_t i = 0; out.size() < bytes; ++i) out += lines[(i + size_t(seed)) % 5];
  return out;
}

json usage() {
  return {{"input_tokens", 1234},
          {"cache_creation_input_tokens", 0},
          {"cache_read_input_tokens", 45678},
          {"output_tokens", 321}};
}

// Content has to be an array of blocks, which is why callers write an extra pair of braces around
// their single object. dump() without an indent puts no raw newline in the text, so each event
// stays on one line.
std::string assistant(json content) {
  return json{{"type", "assistant"},
              {"message",
               {{"id", "msg_01ABCDEF"},
                {"type", "message"},
                {"role", "assistant"},
                {"model", "claude-opus-4"},
                {"content", std::move(content)},
                {"stop_reason", nullptr},
                {"usage", usage()}}},
              {"parent_tool_use_id", nullptr},
              {"session_id", "0f3c2b1a-5d6e-4f70-8a9b-0c1d2e3f4a5b"}}
      .dump();
}

// The id must repeat that of the tool_use block it answers. The stdout copy is cut at 200 bytes,
// and shorter text is taken whole. dump() throws on invalid UTF-8, so a change to the sample lines
// must not let that cut split a non-ASCII character.
std::string toolResult(const std::string& id, const std::string& text) {
  return json{{"type", "user"},
              {"message",
               {{"role", "user"},
                {"content",
                 {{{"type", "tool_result"},
                   {"tool_use_id", id},
                   {"content", text},
                   {"is_error", false}}}}}},
              {"parent_tool_use_id", nullptr},
              {"session_id", "0f3c2b1a-5d6e-4f70-8a9b-0c1d2e3f4a5b"},
              {"tool_use_result", {{"stdout", text.substr(0, 200)}, {"stderr", ""}}}}
      .dump();
}

// One turn of a working agent: prose, a command and its output, a file read
// and an edit; now and then a system notice.
void appendTurn(std::string& out, int turn) {
  // A suffix of a, b or c keeps the three calls of a turn apart and pairs each with its result:
  // turn 7 gives toolu_017a, toolu_017b and toolu_017c.
  const std::string id = "toolu_01" + std::to_string(turn);
  auto line = [&](const std::string& l) {
    out += l;
    out += '\n';
  };
  line(assistant({{{"type", "text"},
                   {"text",
                    "Let me look at how the store handles this case; the test "
                    "fails only when the queue is empty, so the guard is likely "
                    "missing in the path that lists tasks."}}}));
  line(assistant({{{"type", "tool_use"},
                   {"id", id + "a"},
                   {"name", "Bash"},
                   {"input",
                    {{"command", "go test ./internal/store/... -run TestList -v"},
                     {"description", "Run the failing test"}}}}}));
  line(toolResult(id + "a", codeText(1500, turn)));
  line(assistant({{{"type", "tool_use"},
                   {"id", id + "b"},
                   {"name", "Read"},
                   {"input", {{"file_path", "/work/tree/internal/store/tasks.go"}}}}}));
  line(toolResult(id + "b", codeText(6000, turn + 1)));
  // Different seeds make the old and new strings start on different sample lines, so the edit is a
  // real change.
  line(assistant({{{"type", "tool_use"},
                   {"id", id + "c"},
                   {"name", "Edit"},
                   {"input",
                    {{"file_path", "/work/tree/internal/store/tasks.go"},
                     {"old_string", codeText(400, turn + 2)},
                     {"new_string", codeText(480, turn + 3)}}}}}));
  line(toolResult(id + "c", "The file /work/tree/internal/store/tasks.go has been updated."));
  // A turn adds seven lines, and every tenth adds this eighth, so ten turns make 71 lines.
  if (turn % 10 == 0) line(R"({"type":"system","subtype":"compact_boundary","session_id":"s"})");
}

// A stream of about `bytes` as the agent writes it for a long run.
const std::string& recordedStream() {
  static const std::string stream = [] {
    std::string out = ev::SystemInit("0f3c2b1a-5d6e-4f70-8a9b-0c1d2e3f4a5b") + "\n";
    // The size is tested before each turn, so the stream ends with a whole turn and slightly
    // exceeds kStreamBytes. The result event must come last, with the 180 turns that the
    // benchmarks check for.
    for (int turn = 1; out.size() < kStreamBytes; ++turn) appendTurn(out, turn);
    out += ev::ResultEvent("All tests pass.\nRESULT: success", 4.25, 180, 3600000) + "\n";
    return out;
  }();
  return stream;
}

// The stdout loop's work: split into lines, then each line's steps.
void BM_DriverPerLine(benchmark::State& st) {
  // Fetched before the timed loop, so building the stream is not measured.
  const std::string& stream = recordedStream();
  claude::Options opts;
  opts.OnEvent = [](std::string_view line) { benchmark::DoNotOptimize(line.data()); };
  size_t lines = 0;
  for (auto _ : st) {
    // A new state and reader for each pass keep one pass's results out of the next.
    claude::internal::InvocationState state(opts, base::SystemClock(),
                                            std::chrono::steady_clock::now());
    base::LineReader reader(base::kStdoutLineLimit, [&](base::Line l) {
      ++lines;
      return !state.OnStdoutLine(l.text, std::chrono::steady_clock::now());
    });
    std::string_view rest = stream;
    while (!rest.empty()) {
      // Chunks of 64 KiB cut lines at arbitrary places, so the reader has to join the pieces, as
      // with reads from a pipe. A stream just over 50 MiB takes at least 801 chunks.
      size_t n = std::min<size_t>(rest.size(), 64 << 10);
      reader.Feed(rest.substr(0, n));
      rest.remove_prefix(n);
    }
    reader.Finish();
    benchmark::DoNotOptimize(state.Gathered().NumTurns);
    if (state.Gathered().NumTurns != 180) st.SkipWithError("the stream did not decode");
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(stream.size()));
  // The count runs over all passes, so dividing by the iterations gives the lines in one stream.
  st.counters["lines"] = benchmark::Counter(double(lines) / double(st.iterations()));
}
BENCHMARK(BM_DriverPerLine)->Unit(benchmark::kMillisecond);

// A whole invocation: the fake agent prints the recorded stream with cat.
void BM_InvokeRecordedStream(benchmark::State& st) {
  testutil::FakeClaude fake;
  {
    std::ofstream f(fake.Dir() / "stream.jsonl", std::ios::binary);
    f << recordedStream();
  }
  fake.Step(testutil::fake_sh::Replay((fake.Dir() / "stream.jsonl").string()));
  claude::Options opts;
  opts.ClaudePath = fake.Path();
  opts.Prompt = "Fix the flaky test";
  for (auto _ : st) {
    claude::Outcome out = claude::Invoke({}, opts);
    if (!out.status || out.result.NumTurns != 180) st.SkipWithError("the invocation failed");
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(recordedStream().size()));
}
// Much of the work happens in the child process, so wall time is the measure; this thread's CPU
// time would miss it.
BENCHMARK(BM_InvokeRecordedStream)->Unit(benchmark::kMillisecond)->UseRealTime();

// This process's peak resident size in kB, after "5" reset it to the present.
long peakResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is six characters long; stol skips the blanks after it and stops before the unit,
    // so "VmHWM:   20480 kB" gives 20480.
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

bool resetPeak() {
  int fd = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::write(fd, "5", 1) == 1;
  if (fd >= 0) ::close(fd);
  return ok;
}

// How much the driver's peak memory grows while the agent prints a 100 MB line.
void BM_InvokeHugeLinePeakMemory(benchmark::State& st) {
  testutil::FakeClaude fake;
  // The middle command turns 100,000,000 zero bytes into x's, and echo ends the line. The result
  // event follows it, so reading "done" shows that the driver got past the huge line.
  fake.Step(testutil::fake_sh::Print({ev::SystemInit("s-1")}) +
            "head -c 100000000 /dev/zero | tr '\\0' x; echo\n" +
            testutil::fake_sh::Print({ev::ResultEvent("done", 1, 2, 3)}));
  claude::Options opts;
  opts.ClaudePath = fake.Path();
  long growth = 0;
  for (auto _ : st) {
    // The kernel's peak only rises until it is reset, so without this a later pass would start
    // from the earlier peak and show little or no growth.
    if (!resetPeak()) {
      st.SkipWithError("the peak resident size cannot be reset here");
      break;
    }
    long before = peakResidentKb();
    claude::Outcome out = claude::Invoke({}, opts);
    // Keeps the largest growth of the passes, in kB. It covers this process alone, not the agent's
    // own memory.
    growth = std::max(growth, peakResidentKb() - before);
    if (!out.status || out.result.ResultText != "done") st.SkipWithError("the invocation failed");
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * 100000000);
  st.counters["peak_growth_kB"] = benchmark::Counter(double(growth));
}
BENCHMARK(BM_InvokeHugeLinePeakMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
