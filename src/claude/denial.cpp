// Tool calls the agent's permission layer refused or the user interrupted,
// as the agent reports them in its stream-json output, and the shell line
// that resumes an agent session by hand.

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "claude/claude.hpp"
#include "claude/internal.hpp"

namespace quorlane::claude {
namespace {

// Matched whole by isRejectedKind, after trimming and lower-casing. Only "user-rejected" also
// holds one of the words that function looks for, so the other four count as refusals through this
// list alone.
inline constexpr std::array<std::string_view, 5> kRejectedKinds = {
    "user-rejected", "permission-rule", "automode-blocked", "automode-unavailable",
    "automode-parsing-error"};
// Compared with the whole kind, not searched for inside it: "interrupted" is no refusal, while
// "deny-interrupted" is not on the list and still counts as one through its "deny".
inline constexpr std::array<std::string_view, 3> kNotRejectedKinds = {"interrupted", "cancelled",
                                                                      "canceled"};
// Must stay lower-case, because startsWithFolded folds only the text it tests. The apostrophe is
// the plain ASCII one; a text written with U+2019 does not match.
inline constexpr std::array<std::string_view, 2> kDenialPrefixes = {
    "the user doesn't want to proceed with this tool use",
    "the user doesn't want to take this action right now"};
// Lower-case for startsWithFolded too. The closing bracket is part of each marker, so neither is a
// prefix of the other and their order does not matter.
inline constexpr std::array<std::string_view, 2> kInterruptMarkers = {
    "[request interrupted by user for tool use]", "[request interrupted by user]"};

inline constexpr size_t kLogTailLines = 40;
// Only the capacity reserved up front; a longer line makes the buffer grow, up to kLogLineMax.
inline constexpr size_t kLogLineStart = 1 << 20;  // 1 MiB
// Measured on the line without its line feed and before trimming. A line of exactly this size is
// still kept.
inline constexpr size_t kLogLineMax = 4 << 20;    // 4 MiB
inline constexpr size_t kLogReadChunk = 64 << 10;

// Leaves every byte outside A-Z as it is, so UTF-8 sequences survive and the length never changes,
// whatever the locale.
char lowerAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerAscii(c);
  return out;
}

// text begins with lowerPrefix, ignoring ASCII case.
bool startsWithFolded(std::string_view text, std::string_view lowerPrefix) {
  // Keeps text[i] below in range, since the loop runs over the length of the prefix.
  if (text.size() < lowerPrefix.size()) return false;
  for (size_t i = 0; i < lowerPrefix.size(); ++i) {
    if (lowerAscii(text[i]) != lowerPrefix[i]) return false;
  }
  return true;
}

// A tool_use_result that speaks of a refusal. Latin-1 and ASCII folding: the
// value may be a large command output, and only these ASCII words count.
const RE2& refusedResultRe() {
  // Compiled once, on the first call, and shared by all later ones.
  static const RE2 re = [] {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_case_sensitive(false);
    return RE2("(?:rejected|denied) tool use", o);
  }();
  return re;
}

// One refused entry is enough, even beside others that say "interrupted".
bool refusedByMeta(const Event& ev) {
  for (const auto& m : ev.ToolResultMeta) {
    if (internal::isRejectedKind(m.NonExecutionKind)) return true;
  }
  return false;
}

// Decodes the line and hands the event to test. The return type is the test's own, so an
// undecodable line yields that type's empty value: "", false or nullopt.
template <class Fn>
auto onLine(std::string_view line, Fn&& test) -> decltype(test(std::declval<const Event&>())) {
  auto ev = ParseLine(line);
  if (!ev) return {};
  return test(*ev);
}

// A file descriptor closed on every path.
class File {
 public:
  // A folder opens without error here, so ok() is true for it and only the first read fails.
  explicit File(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the number was given to
  // another file.
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  bool ok() const { return fd_ >= 0; }
  // Bytes read into buf; 0 at the end, -1 on a read error.
  ssize_t read(char* buf, size_t n) {
    // A signal that arrives before any byte was read ends the call with EINTR; that is not a read
    // error, so the call is repeated.
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0 || errno != EINTR) return got;
    }
  }

 private:
  int fd_;
};

// The last kLogTailLines non-empty lines, trimmed, oldest first. A line over
// kLogLineMax is skipped whole; a read error ends the reading.
std::deque<std::string> logTail(File& f) {
  std::deque<std::string> tail;
  std::string line;
  line.reserve(kLogLineStart);
  bool overlong = false;
  // Ends the current line, keeping it unless it is blank or over-long, and resets both states for
  // the next. The kept text is copied because t only views line, which is cleared here.
  auto endLine = [&] {
    std::string_view t = base::TrimSpace(line);
    if (!overlong && !t.empty()) {
      // Drops the oldest line before adding one, so the tail never holds more than 40.
      if (tail.size() == kLogTailLines) tail.pop_front();
      tail.emplace_back(t);
    }
    line.clear();
    overlong = false;
  };
  std::string chunk(kLogReadChunk, '\0');
  for (;;) {
    ssize_t got = f.read(chunk.data(), chunk.size());
    if (got <= 0) break;
    std::string_view data(chunk.data(), static_cast<size_t>(got));
    while (!data.empty()) {
      size_t nl = data.find('\n');
      std::string_view segment = data.substr(0, nl);
      // Tested before appending, so the buffer never exceeds the limit. With 4 MiB - 10 bytes
      // gathered, a segment of 11 drops the line, and its further segments are ignored until the
      // next line feed.
      if (!overlong && line.size() + segment.size() > kLogLineMax) {
        overlong = true;
        line.clear();
      }
      if (!overlong) line.append(segment);
      // The line goes on in the next chunk; line and overlong carry over.
      if (nl == std::string_view::npos) break;
      endLine();
      data.remove_prefix(nl + 1);
    }
  }
  // The last line may lack a line feed. After a final line feed the buffer is empty and this adds
  // nothing.
  endLine();
  return tail;
}

}  // namespace

namespace internal {

// Prefers the first non-empty meta id, whatever that entry's kind, then the first tool_result
// block that names its call.
std::string deniedToolUseID(const Event& ev) {
  for (const auto& m : ev.ToolResultMeta) {
    if (!m.ID.empty()) return m.ID;
  }
  if (!ev.DecodedMessage) return "";
  for (const auto& b : ev.DecodedMessage->Content) {
    if (b.Type == "tool_result" && !b.ToolUseID.empty()) return b.ToolUseID;
  }
  return "";
}

std::string denialTextFromBlocks(const std::optional<AssistantMessage>& msg) {
  if (!msg) return "";
  for (const auto& b : msg->Content) {
    // A successful result may merely quote the phrase, for instance as file content, so only error
    // results count.
    if (b.Type != "tool_result" || !b.IsError) continue;
    std::string text = contentText(b.Content);
    std::string_view t = base::TrimSpace(text);
    if (hasDenialPrefix(t)) return std::string(t);
  }
  return "";
}

bool hasDenialPrefix(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  for (std::string_view p : kDenialPrefixes) {
    if (startsWithFolded(t, p)) return true;
  }
  return false;
}

bool isRejectedKind(std::string_view kind) {
  std::string k = lowered(base::TrimSpace(kind));
  for (std::string_view r : kRejectedKinds) {
    if (k == r) return true;
  }
  for (std::string_view n : kNotRejectedKinds) {
    if (k == n) return false;
  }
  // Catches kinds on neither list, such as "policy-deny". "denied" does not contain "deny", so
  // both words are needed.
  for (std::string_view word : {"reject", "denied", "deny"}) {
    if (k.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace internal

// The tool name, then the reason, go into the parenthesis: "Denied", "Bash" and "rule" give
// "Denied (Bash: rule)".
std::string PermissionDeniedFromEvent(const Event& ev) {
  if (ev.Type != "system" || ev.Subtype != "permission_denied") return "";
  std::string message(base::TrimSpace(SystemMessageText(ev)));
  if (message.empty()) message = kDefaultDenialMessage;
  std::string detail;
  auto add = [&](std::string_view part) {
    if (!detail.empty()) detail += ": ";
    detail += part;
  };
  if (!ev.ToolName.empty()) add(ev.ToolName);
  std::string_view reason = base::TrimSpace(ev.DecisionReason);
  // The free-text reason wins; the type stands in only when the reason is blank.
  if (!reason.empty()) {
    add(reason);
  } else if (!ev.DecisionReasonType.empty()) {
    add(ev.DecisionReasonType);
  }
  if (detail.empty()) return message;
  return message + " (" + detail + ")";
}

std::string DenialFromEvent(const Event& ev) {
  if (ev.Type != "user") return "";
  std::string blockText = internal::denialTextFromBlocks(ev.DecodedMessage);
  // Meta entries, when there are any, say for themselves whether the call
  // ran; only without them does the result's text count.
  bool refused =
      ev.ToolResultMeta.empty()
          ? !ev.ToolUseResult.empty() && RE2::PartialMatch(ev.ToolUseResult, refusedResultRe())
          : refusedByMeta(ev);
  // A refusal phrase in a block counts by itself, whatever refused says; refused only supplies the
  // default text when no block has the phrase.
  if (refused && blockText.empty()) return std::string(kDefaultDenialMessage);
  return blockText;
}

// The two forms never compete, as one needs type "system" and the other "user". They differ in
// where the call's id stands.
std::optional<Denial> DenialFrom(const Event& ev) {
  std::string message = PermissionDeniedFromEvent(ev);
  if (!message.empty()) return Denial{std::move(message), ev.ToolUseID};
  message = DenialFromEvent(ev);
  if (!message.empty()) return Denial{std::move(message), internal::deniedToolUseID(ev)};
  return std::nullopt;
}

std::string InterruptFromEvent(const Event& ev) {
  if (ev.Type != "user" || !ev.DecodedMessage) return "";
  for (const auto& b : ev.DecodedMessage->Content) {
    if (b.Type != "text") continue;
    std::string_view t = base::TrimSpace(b.Text);
    for (std::string_view m : kInterruptMarkers) {
      // Returns the whole trimmed block in its own case, including what follows the marker.
      if (startsWithFolded(t, m)) return std::string(t);
    }
  }
  return "";
}

bool IsToolResultEvent(const Event& ev) {
  if (ev.Type != "user" || !ev.DecodedMessage) return false;
  for (const auto& b : ev.DecodedMessage->Content) {
    if (b.Type == "tool_result") return true;
  }
  return false;
}

bool IsToolUseEvent(const Event& ev) {
  if (ev.Type != "assistant" || ev.Message.empty() || !ev.DecodedMessage) return false;
  for (const auto& b : ev.DecodedMessage->Content) {
    if (b.Type == "tool_use") return true;
  }
  return false;
}

// In this and the other line forms the lambda's argument is an Event, so the inner call picks the
// Event overload and does not recurse.
std::optional<Denial> DenialFrom(std::string_view line) {
  return onLine(line, [](const Event& ev) { return DenialFrom(ev); });
}
std::string PermissionDeniedFromEvent(std::string_view line) {
  return onLine(line, [](const Event& ev) { return PermissionDeniedFromEvent(ev); });
}
std::string DenialFromEvent(std::string_view line) {
  return onLine(line, [](const Event& ev) { return DenialFromEvent(ev); });
}
std::string InterruptFromEvent(std::string_view line) {
  return onLine(line, [](const Event& ev) { return InterruptFromEvent(ev); });
}
bool IsToolResultEvent(std::string_view line) {
  return onLine(line, [](const Event& ev) { return IsToolResultEvent(ev); });
}
bool IsToolUseEvent(std::string_view line) {
  return onLine(line, [](const Event& ev) { return IsToolUseEvent(ev); });
}

LogEnd LogEndedInterrupted(const std::string& path) {
  File f(path);
  if (!f.ok()) return {};
  std::string message;
  for (const std::string& line : logTail(f)) {
    auto ev = ParseLine(line);
    if (!ev) continue;
    // Must come before the tool-result test: a refused call is itself answered by a tool_result
    // block, which would otherwise clear the message instead of setting it.
    if (auto d = DenialFrom(*ev)) {
      message = std::move(d->Message);
    } else if (std::string i = InterruptFromEvent(*ev); !i.empty()) {
      // An interruption after a denial keeps the denial's text, which says more about the cause.
      if (message.empty()) message = std::move(i);
    } else if (IsToolResultEvent(*ev)) {
      // A later ordinary result shows that the run went on after the refusal or interruption.
      message.clear();
    }
  }
  return LogEnd{!message.empty(), message};
}

// The variables stand after "&&", directly before claude, so they apply to that command only and
// not to the shell.
std::string ResumeCommand(const ResumeTarget& target) {
  if (target.SessionID.empty()) return "";
  std::string line;
  if (!target.WorkDir.empty()) line += "cd " + base::ShellQuote(target.WorkDir) + " && ";
  if (!target.ConfigDir.empty()) {
    line += "CLAUDE_CONFIG_DIR=" + base::ShellQuote(target.ConfigDir) + " ";
    if (!target.TokenCommand.empty()) {
      // Inserted unescaped within double quotes, because the shell must run the substitution;
      // ShellQuote's single quotes would pass it on as plain text.
      line += "CLAUDE_CODE_OAUTH_TOKEN=\"$(" + target.TokenCommand + ")\" ";
    }
  }
  line += "claude --resume " + base::ShellQuote(target.SessionID);
  return line;
}

}  // namespace quorlane::claude
