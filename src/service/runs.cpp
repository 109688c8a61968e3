/*
 * Turns the log of a run into typed events and answers requests about runs: listing, log tail,
 * resume command and cancelling. Reading events goes from openLog, which picks the start of the
 * tail, through LineReader, which joins chunks into lines, to EventsFromLine, which maps one line
 * to zero or more events; ToJson then shapes them for output. A log longer than kLogTailBytes is
 * read from the middle, so its first line is taken as cut and dropped. Cancelling asks the
 * scheduler first and changes the stored run only when the scheduler does not take it.
 */
#include "service/runs.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/paths.hpp"
#include "base/text.hpp"
#include "base/time.hpp"
#include "claude/claude.hpp"
#include "config/config.hpp"
#include "log/log.hpp"

namespace quorlane::service {
namespace {

// These limits count bytes before the "..." is added, so a text cut at 120 comes out 123 bytes
// long.
constexpr size_t kInputObjectValueBytes = 80;
constexpr size_t kInputTextBytes = 120;
constexpr size_t kContentBytes = 200;
constexpr size_t kReadChunk = 64 * 1024;

// Cuts bytes, not characters: a split character is left to the encoder.
std::string cutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  std::string out(s.substr(0, n));
  out += "...";
  return out;
}

// The shortest digits that read back as the same double, in exponent form
// (two exponent digits at least) below 1e-4 and from 1e6 on, else plain.
std::string numberForm(double d) {
  char buf[64];
  // Scientific form is asked for in each case because its exponent decides the final layout:
  // 1234.5 gives "1.2345e+03".
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc{}) return "";
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(sci);  // not finite
  std::string_view expText = sci.substr(e + 1);
  bool negExp = !expText.empty() && expText.front() == '-';
  // from_chars takes a minus but not a plus, so the sign is removed here and put back after
  // parsing.
  if (!expText.empty() && (expText.front() == '-' || expText.front() == '+'))
    expText.remove_prefix(1);
  int exp = 0;
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  if (negExp) exp = -exp;
  // So 1234567 becomes "1.234567e+06" and 0.00001 becomes "1e-05", while 999999 is written plain.
  if (exp < -4 || exp >= 6) return std::string(sci);

  std::string_view mant = sci.substr(0, e);
  std::string out;
  if (!mant.empty() && mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // For 2.5e-04 the exponent asks for three zeros before the digits "25", which gives 0.00025.
  if (exp < 0) return out + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  // The number of digits before the point. For 1.2345e+03 it is 4, giving "1234.5"; for 1.2e+03
  // the digits "12" are too short and are filled with zeros to "1200".
  auto whole = static_cast<size_t>(exp) + 1;
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0');
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

// A decoded value as a line of text: strings bare, null "<nil>", lists in
// brackets and objects as map[k:v] in key order, members split by blanks.
std::string plainForm(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get_ref<const std::string&>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      // Integers pass through double as well: 1000000 prints as "1e+06", and values beyond 2^53
      // can lose their last digits.
      return numberForm(static_cast<double>(v.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return numberForm(static_cast<double>(v.get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return numberForm(v.get<double>());
    case nlohmann::json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += plainForm(v[i]);
      }
      return out + "]";
    }
    case nlohmann::json::value_t::object: {
      // nlohmann::json keeps its members in byte order of their keys.
      std::string out = "map[";
      bool first = true;
      for (const auto& [key, member] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        out += plainForm(member);
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

LogEvent unknownEvent(std::string_view line) {
  LogEvent e;
  e.Type = "unknown";
  e.Raw = std::string(line);
  return e;
}

LogEvent rateLimitEvent(const std::string& message) {
  LogEvent e;
  e.Type = "rate_limit";
  e.Message = message;
  return e;
}

LogEvent toolResultEvent(const claude::ContentBlock& b, std::string toolName) {
  LogEvent e;
  e.Type = "tool_result";
  e.ToolName = std::move(toolName);
  e.Output = TruncateContent(b.Content);
  return e;
}

void assistantEvents(const claude::Event& ev, std::vector<LogEvent>& out) {
  if (ev.DecodedMessage) {
    // Events keep the order of the blocks. A block of another type, or a text block with no text,
    // adds nothing.
    for (const auto& b : ev.DecodedMessage->Content) {
      if (b.Type == "tool_use") {
        LogEvent e;
        e.Type = "tool_use";
        e.ToolName = b.Name;
        e.InputSummary = CompactInput(b.Input);
        // The whole input travels beside its summary, still as raw JSON; it is parsed again only
        // on output.
        e.InputFull = b.Input;
        out.push_back(std::move(e));
      } else if (b.Type == "tool_result") {
        out.push_back(toolResultEvent(b, ""));
      } else if (b.Type == "text" && !b.Text.empty()) {
        LogEvent e;
        e.Type = "assistant_text";
        e.Text = b.Text;
        out.push_back(std::move(e));
      }
    }
  }
  // Outside the test above, so an event without a decoded message can still report a limit.
  if (claude::IsRateLimitMessage(ev.Result)) out.push_back(rateLimitEvent(ev.Result));
}

void userEvents(const claude::Event& ev, std::vector<LogEvent>& out) {
  if (!ev.DecodedMessage) return;
  // A result block in a user message refers to its tool call by id, and that id is what goes into
  // ToolName here.
  for (const auto& b : ev.DecodedMessage->Content)
    if (b.Type == "tool_result") out.push_back(toolResultEvent(b, b.ToolUseID));
}

LogEvent resultEvent(const claude::Event& ev) {
  LogEvent e;
  // Filled in before the type is chosen, so a result that turns out to be a rate limit keeps its
  // cost, turns and duration.
  e.CostUSD = ev.TotalCost;
  e.NumTurns = ev.NumTurns;
  e.Duration = ev.DurationMS;
  e.IsError = ev.IsError;
  if (claude::IsRateLimitMessage(ev.Result)) {
    e.Type = "rate_limit";
    e.Message = ev.Result;
  } else {
    e.Type = "result";
    e.Text = ev.Result;
  }
  return e;
}

// Splits a stream of log bytes into lines and gathers their events; keeps
// only the line being read, never more than kMaxLogLineBytes of it.
class LineReader {
 public:
  LineReader(bool dropFirst, std::vector<LogEvent>& out) : drop_(dropFirst), out_(out) {}

  // False once reading has ended on an over-long line.
  bool Feed(std::string_view chunk) {
    while (!done_ && !chunk.empty()) {
      size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        append(chunk);
        break;
      }
      // With nothing pending, a line that lies whole in the chunk is passed on without a copy.
      // Otherwise the pieces are joined: "ab\ncd" followed by "e\n" yields "ab" at once and "cde"
      // from the second call.
      if (pending_.empty()) {
        if (lf > kMaxLogLineBytes)
          done_ = true;
        else
          line(chunk.substr(0, lf));
      } else {
        append(chunk.substr(0, lf));
        // The append may just have found the line too long; it has then been discarded and must
        // not be handed on.
        if (!done_) line(pending_);
        pending_.clear();
      }
      chunk.remove_prefix(lf + 1);
    }
    return !done_;
  }

  // The last line, which needs no line feed.
  void Finish() {
    if (!done_ && !pending_.empty()) line(pending_);
    pending_.clear();
  }

 private:
  void append(std::string_view part) {
    // A line of exactly kMaxLogLineBytes passes. One byte more ends the reading altogether, while
    // events already gathered stay in the output.
    if (pending_.size() + part.size() > kMaxLogLineBytes) {
      done_ = true;
      pending_.clear();
      return;
    }
    pending_ += part;
  }

  void line(std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    // Comes before the test for an empty line: if the tail starts right on a line feed, the empty
    // rest is the cut line and uses up the drop, so the full line after it is kept.
    if (drop_) {
      drop_ = false;
      return;
    }
    if (l.empty()) return;
    for (auto& e : EventsFromLine(l)) out_.push_back(std::move(e));
  }

  bool drop_;
  bool done_ = false;
  std::string pending_;
  // Not owned; the vector must outlive the reader.
  std::vector<LogEvent>& out_;
};

base::Error ioError(std::string_view op, const std::string& path, int err) {
  return base::MakeError(fmt::format("{} {}: {}", op, path, base::ErrnoText(err)));
}

// An open log and where its tail starts. none: the file does not exist.
struct OpenLog {
  std::unique_ptr<base::Fd> fd;
  off_t start = 0;
  off_t size = 0;
};

base::Result<std::optional<OpenLog>> openLog(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    // Saved at once, before another call can overwrite errno.
    int err = errno;
    // A missing file is no error at this level. ReadLogTail turns it into a not-found refusal,
    // ReadLogEvents into an empty list.
    if (err == ENOENT) return std::optional<OpenLog>{};
    return std::unexpected(ioError("open", path, err));
  }
  OpenLog log{std::make_unique<base::Fd>(raw)};
  struct stat st {};
  if (::fstat(raw, &st) != 0) return std::unexpected(ioError("stat", path, errno));
  log.size = st.st_size;
  // Above zero only for a log longer than the limit, which is how ReadLogEvents knows that the
  // first line may be cut.
  log.start = st.st_size > kLogTailBytes ? st.st_size - kLogTailBytes : 0;
  return std::optional<OpenLog>{std::move(log)};
}

// Reads at offset into buf; 0 at the end of the file.
base::Result<size_t> readAt(int fd, char* buf, size_t n, off_t offset, const std::string& path) {
  for (;;) {
    // pread takes its own offset and may return fewer bytes than asked, so callers must loop and
    // advance the offset themselves.
    ssize_t got = ::pread(fd, buf, n, offset);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return std::unexpected(ioError("read", path, errno));
  }
}

}  // namespace

std::string TokenCommand(std::string_view selfExe) {
  return base::ShellWord(selfExe) + " token";
}

base::json::Value ToJson(const RunResume& v) {
  base::json::Value o = base::json::Value::object();
  // Each field is written even when empty, unlike those of a log event below.
  o["run_id"] = v.RunID;
  o["session_id"] = v.SessionID;
  o["worktree_path"] = v.WorktreePath;
  o["claude_config_dir"] = v.ClaudeConfigDir;
  o["command"] = v.Command;
  return o;
}

base::json::Value ToJson(const LogEvent& v) {
  using base::json::PutOmitEmpty;
  base::json::Value o = base::json::Value::object();
  o["type"] = v.Type;
  PutOmitEmpty(o, "session_id", v.SessionID);
  PutOmitEmpty(o, "model", v.Model);
  PutOmitEmpty(o, "text", v.Text);
  PutOmitEmpty(o, "tool_name", v.ToolName);
  PutOmitEmpty(o, "input_summary", v.InputSummary);
  if (!v.InputFull.empty()) {
    // The raw input came out of a decoded line, so it parses; keys keep
    // their order.
    if (auto full = base::json::ParseOrdered(v.InputFull); full) o["input_full"] = std::move(*full);
  }
  PutOmitEmpty(o, "output", v.Output);
  PutOmitEmpty(o, "cost_usd", v.CostUSD);
  PutOmitEmpty(o, "num_turns", v.NumTurns);
  PutOmitEmpty(o, "duration", v.Duration);
  PutOmitEmpty(o, "is_error", v.IsError);
  PutOmitEmpty(o, "message", v.Message);
  PutOmitEmpty(o, "raw", v.Raw);
  return o;
}

std::string CompactInput(std::string_view rawJSON) {
  if (rawJSON.empty()) return "";
  auto v = base::json::Parse(rawJSON);
  if (v && v->is_null()) return "";
  // Input that does not parse, or is not an object, is shown as its raw text.
  if (!v || !v->is_object()) return cutBytes(rawJSON, kInputTextBytes);
  std::string out;
  for (const auto& [key, member] : v->items()) {
    if (!out.empty()) out += ' ';
    out += key;
    out += '=';
    // The limit applies to each value and not to the whole line, so an object with many members
    // gives a long summary. {"a":"x","b":2} becomes "a=x b=2".
    out += cutBytes(plainForm(member), kInputObjectValueBytes);
  }
  return out;
}

std::string TruncateContent(std::string_view rawJSON) {
  if (rawJSON.empty()) return "";
  auto v = base::json::Parse(rawJSON);
  if (v && v->is_null()) return "";
  // A string is decoded before the cut, so its quotes and escapes are gone. Other content is cut
  // as raw JSON and may no longer parse.
  if (v && v->is_string()) return cutBytes(v->get_ref<const std::string&>(), kContentBytes);
  return cutBytes(rawJSON, kContentBytes);
}

std::vector<LogEvent> EventsFromLine(std::string_view line) {
  auto ev = claude::ParseLine(line);
  // A line that cannot be parsed is kept whole as an unknown event, so it still shows up in the
  // output.
  if (!ev) return {unknownEvent(line)};
  std::vector<LogEvent> out;
  if (ev->Type == "system") {
    // Other system lines without a session id give no event at all, not even an unknown one.
    if (ev->Subtype == "init" || !ev->SessionID.empty()) {
      LogEvent e;
      e.Type = "init";
      e.SessionID = ev->SessionID;
      e.Model = ev->Model;
      out.push_back(std::move(e));
    }
  } else if (ev->Type == "assistant") {
    assistantEvents(*ev, out);
  } else if (ev->Type == "user") {
    userEvents(*ev, out);
  } else if (ev->Type == "result") {
    out.push_back(resultEvent(*ev));
  } else if (auto hit = ev->Type == "rate_limit_event"
                            ? claude::RateLimitFromEvent(*ev, base::Clock::now())
                            : std::nullopt) {
    // The refusal the driver takes for the limit, with its reset in UTC (the
    // other forms carry theirs in their text).
    std::string message = hit->Message;
    if (!hit->Reset.IsZero())
      message += " (resets " + base::FormatStamp(hit->Reset.At.seconds) + ")";
    out.push_back(rateLimitEvent(message));
  } else if (claude::IsRateLimitMessage(ev->Result)) {
    out.push_back(rateLimitEvent(ev->Result));
  } else {
    // A rate_limit_event also ends here when no limit is read from it and its result text is not a
    // limit message.
    out.push_back(unknownEvent(line));
  }
  return out;
}

std::vector<LogEvent> EventsFromLog(std::string_view bytes, bool partialFirstLine) {
  std::vector<LogEvent> out;
  LineReader reader(partialFirstLine, out);
  if (reader.Feed(bytes)) reader.Finish();
  return out;
}

base::Result<RunListQuery> ParseRunListQuery(std::string_view taskID, std::string_view limit) {
  RunListQuery q;
  if (!taskID.empty()) {
    // A bad task id is refused, while a limit that is malformed, zero or negative is passed over
    // and leaves the query's default in place.
    auto id = base::ParseInt64(taskID);
    if (!id) return std::unexpected(Validation("task_id", "invalid task_id"));
    q.TaskID = *id;
  }
  if (auto n = base::ParseInt64(limit); n && *n > 0) q.Limit = *n;
  return q;
}

std::string_view CancelOutcomeText(CancelOutcome o) {
  return o == CancelOutcome::Cancelling ? "cancelling" : "cancelled";
}

RunService::RunService(domain::TaskRepository& tasks, domain::RunRepository& runs,
                       SchedulerGate& sched, RunServiceConfig cfg,
                       std::shared_ptr<log::Logger> logger)
    : tasks_(tasks), runs_(runs), sched_(sched), cfg_(std::move(cfg)), logger_(std::move(logger)) {}

base::Result<std::vector<domain::Run>> RunService::ListRuns(int64_t taskID, int64_t limit) {
  return runs_.ListRuns(taskID, limit > 0 ? limit : kDefaultRunListLimit);
}

std::string RunService::GetRunLogPath(int64_t runID) const {
  return config::RunLogPath(cfg_.DataDir, runID);
}

base::Result<LogTail> RunService::ReadLogTail(int64_t runID) {
  std::string path = GetRunLogPath(runID);
  auto log = TRY(openLog(path));
  if (!log) return std::unexpected(NotFound("log", runID));
  // Up to the size seen, so exactly the last kLogTailBytes of a long log.
  LogTail tail;
  // Sized from what was seen at opening, so a log that grows meanwhile does not lengthen the tail.
  tail.Bytes.resize(static_cast<size_t>(log->size - log->start));
  size_t have = 0;
  while (have < tail.Bytes.size()) {
    size_t got = TRY(readAt(log->fd->Get(), tail.Bytes.data() + have, tail.Bytes.size() - have,
                            log->start + static_cast<off_t>(have), path));
    if (got == 0) break;  // cut short under us
    have += got;
  }
  // Cuts off the zero bytes left by resize if the file shrank during the read.
  tail.Bytes.resize(have);
  return tail;
}

base::Result<std::vector<LogEvent>> RunService::ReadLogEvents(int64_t runID) {
  std::string path = GetRunLogPath(runID);
  auto log = TRY(openLog(path));
  std::vector<LogEvent> out;
  if (!log) return out;
  LineReader reader(log->start > 0, out);
  std::string buf(kReadChunk, '\0');
  off_t offset = log->start;
  for (;;) {
    size_t got = TRY(readAt(log->fd->Get(), buf.data(), buf.size(), offset, path));
    // Unlike the tail, this reads to the actual end of the file, so lines appended during the read
    // are included. Only here is a last line without a line feed passed on.
    if (got == 0) {
      reader.Finish();
      break;
    }
    offset += static_cast<off_t>(got);
    // An over-long line stops the reading without an error, and the events before it are returned.
    if (!reader.Feed(std::string_view(buf.data(), got))) break;
  }
  return out;
}

base::Result<RunResume> RunService::ResumeInfo(int64_t runID) {
  auto run = runs_.GetRun(runID);
  // Any failure of the lookup is reported as a missing run.
  if (!run) return std::unexpected(NotFound("run", runID));
  RunResume r;
  r.RunID = run->ID;
  r.SessionID = run->SessionID;
  r.WorktreePath = run->WorktreePath;
  r.ClaudeConfigDir = cfg_.ClaudeConfigDir;
  r.Command = claude::ResumeCommand(claude::ResumeTarget{
      .SessionID = run->SessionID,
      .WorkDir = run->WorktreePath,
      .ConfigDir = cfg_.ClaudeConfigDir,
      .TokenCommand = cfg_.TokenCommand,
  });
  return r;
}

base::Result<CancelOutcome> RunService::CancelRun(int64_t runID) {
  auto run = runs_.GetRun(runID);
  if (!run) return std::unexpected(NotFound("run", runID));
  if (run->Status != domain::kRunStarting && run->Status != domain::kRunRunning &&
      run->Status != domain::kRunResuming) {
    return std::unexpected(Conflict("run is not active"));
  }
  // Asked before the row is touched: if the scheduler takes the cancel, this method writes nothing
  // and only reports that it is under way.
  if (sched_.CancelTask(run->TaskID)) return CancelOutcome::Cancelling;
  // A row no worker holds: nothing else will ever end it.
  TRY(runs_.FinishRun(run->ID, domain::kRunAbandoned, run->CostUSD, run->NumTurns, run->PRURL,
                      "cancelled by user", ""));
  // The run is already finished at this point, so a failure to pause the task is logged and the
  // cancel still counts as done.
  log::BestEffort(logger_, tasks_.SetTaskStatus(run->TaskID, domain::kTaskPaused),
                  "run {}: task {}: failed to pause after the cancel", run->ID, run->TaskID);
  return CancelOutcome::Cancelled;
}

}  // namespace quorlane::service
