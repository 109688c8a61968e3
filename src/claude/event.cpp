// Decoding of the agent's stream-json lines. One pass of nlohmann's SAX
// parser fills the Event, decodes its message on the side and notes where the
// raw values stand, so the bytes of message, tool_use_result, input and
// content are cut out of the line instead of being dumped again.

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "claude/claude.hpp"
#include "claude/internal.hpp"

namespace quorlane::claude {
namespace {

using Json = nlohmann::json;

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
inline constexpr std::string_view kReplacementEscape = "\\ufffd";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a \uXXXX escape at s[i], or -1.
int32_t escapeUnit(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int32_t v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Eight bytes of ASCII without a backslash, the common case, in one test.
bool plainWord(const char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  uint64_t slash = w ^ (kOnes * '\\');
  bool hasSlash = ((slash - kOnes) & ~slash & kHighs) != 0;
  return (w & kHighs) == 0 && !hasSlash;
}

// Lets the reader see how far nlohmann's lexer has read. The lexer reads a
// token's last byte before it reports the token and looks one byte past only
// after a number, so positions at SAX events are exact.
struct Cursor {
  const char* at;
};

class TrackedIter {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackedIter(Cursor* cur, const char* end) : cur_(cur), end_(end) {}
  const char& operator*() const { return *cur_->at; }
  TrackedIter& operator++() {
    ++cur_->at;
    return *this;
  }
  TrackedIter operator++(int) {
    TrackedIter old = *this;
    ++cur_->at;
    return old;
  }
  // The lexer only ever asks whether its iterator reached the end one; a
  // plain compare of the cursor keeps that test off the hot path's budget.
  bool operator==(const TrackedIter& o) const { return cur_->at == o.end_; }
  bool operator!=(const TrackedIter& o) const { return !(*this == o); }

 private:
  Cursor* cur_;
  const char* end_;
};

// What a value at the current place is decoded into.
enum class Into : uint8_t {
  Skip,
  Text,
  Int,
  Number,
  Bool,
  Raw,      // any value; its bytes kept
  Event,    // the line's object
  Message,  // raw bytes kept, decoded as AssistantMessage on the side
  Blocks,
  Block,
  Errors,
  ErrorText,
  Metas,
  Meta,
  RateInfo,
  Seconds,  // any number, as whole seconds
};

// What a value of the wrong type does: fail the event, spoil only the
// decoded message, or nothing.
enum class Strict : uint8_t { Event, Message, Lenient };

struct Target {
  Into into = Into::Skip;
  Strict strict = Strict::Event;
  // The key, for the error text: always a literal, never the lexer's buffer,
  // which holds the value by the time a mismatch is reported.
  std::string_view name;
  std::string* text = nullptr;
  int64_t* integer = nullptr;
  double* number = nullptr;
  bool* flag = nullptr;
};

Target text(std::string_view name, std::string* dst, Strict s = Strict::Event) {
  return {Into::Text, s, name, dst};
}
Target raw(std::string_view name, std::string* dst, Strict s = Strict::Event) {
  return {Into::Raw, s, name, dst};
}
Target of(Into into, std::string_view name, Strict s = Strict::Event) {
  return {into, s, name};
}

enum class Frame : uint8_t { Event, Message, Blocks, Block, Errors, Metas, Meta, RateInfo, Raw };

struct Level {
  Frame frame;
  size_t rawStart = 0;
  std::string* raw = nullptr;  // receives the container's bytes when it closes
};

bool isJsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The SAX handler. Containers nobody reads are only counted (skip_), so the
// level stack stays as deep as the records, whatever the line nests.
class Reader {
 public:
  Reader(std::string_view text, const Cursor& cur, Event* ev) : text_(text), cur_(cur), ev_(ev) {
    levels_.reserve(8);
  }

  // Parses the whole text as one value for root.
  base::Status Run(TrackedIter first, TrackedIter last, Target root) {
    next_ = root;
    bool ok = false;
    try {
      ok = Json::sax_parse(first, last, this);
    } catch (const std::exception&) {
      ok = false;
    }
    if (ok) return {};
    return base::Fail(error_.empty() ? std::string("invalid JSON") : error_);
  }

  AssistantMessage& message() { return msg_; }
  bool messageDecoded() const { return msgOk_; }

  // SAX interface.
  bool null() {
    if (skip_ > 0) return true;
    const Target t = current();
    switch (t.into) {
      case Into::ErrorText:
        ev_->Errors.emplace_back();
        break;
      case Into::Block:
        msg_.Content.emplace_back();
        break;
      case Into::Meta:
        ev_->ToolResultMeta.emplace_back();
        break;
      default:
        break;  // null counts as absent
    }
    return true;
  }
  bool boolean(bool v) {
    if (skip_ > 0) return true;
    const Target t = current();
    if (t.into == Into::Bool) {
      *t.flag = v;
      return true;
    }
    return scalarOther(t, false);
  }
  bool number_integer(Json::number_integer_t v) { return integral(v); }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return floating(static_cast<double>(v));
    }
    return integral(static_cast<int64_t>(v));
  }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return floating(v); }
  bool string(Json::string_t& v) {
    if (skip_ > 0) return true;
    const Target t = current();
    switch (t.into) {
      case Into::Text:
        *t.text = std::move(v);
        return true;
      case Into::ErrorText:
        ev_->Errors.push_back(std::move(v));
        return true;
      default:
        return scalarOther(t, false);
    }
  }
  bool binary(Json::binary_t&) { return true; }
  bool key(Json::string_t& k) {
    if (skip_ > 0) return true;
    keyEnd_ = pos();
    next_ = keyTarget(levels_.back().frame, k);
    return true;
  }
  bool start_object(std::size_t) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const Target t = current();
    switch (t.into) {
      case Into::Event:
        push(Frame::Event);
        return true;
      case Into::Message:
        msg_ = AssistantMessage{};
        msgOk_ = true;
        push(Frame::Message, t.text);
        return true;
      case Into::Block:
        msg_.Content.emplace_back();
        push(Frame::Block);
        return true;
      case Into::Meta:
        ev_->ToolResultMeta.emplace_back();
        push(Frame::Meta);
        return true;
      case Into::RateInfo:
        ev_->RateLimit.emplace();
        push(Frame::RateInfo);
        return true;
      case Into::Raw:
        push(Frame::Raw, t.text);
        return true;
      default:
        return skipContainer(t);
    }
  }
  bool start_array(std::size_t) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const Target t = current();
    switch (t.into) {
      case Into::Blocks:
        msg_.Content.clear();
        push(Frame::Blocks);
        return true;
      case Into::Errors:
        ev_->Errors.clear();
        push(Frame::Errors);
        return true;
      case Into::Metas:
        ev_->ToolResultMeta.clear();
        push(Frame::Metas);
        return true;
      case Into::Message:
        if (ev_ == nullptr) return mismatch(t);
        msgOk_ = false;  // kept raw, but a list is no message
        push(Frame::Raw, t.text);
        return true;
      case Into::Raw:
        push(Frame::Raw, t.text);
        return true;
      default:
        return skipContainer(t);
    }
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    // The parser's own message quotes the input, which may hold a token.
    error_ = "invalid JSON at byte " + std::to_string(position);
    return false;
  }

 private:
  size_t pos() const { return static_cast<size_t>(cur_.at - text_.data()); }

  // Where the value of the last key begins: past blanks, the colon, blanks.
  size_t valueStart() const {
    size_t i = keyEnd_;
    while (i < text_.size() && isJsonSpace(text_[i])) ++i;
    if (i < text_.size() && text_[i] == ':') ++i;
    while (i < text_.size() && isJsonSpace(text_[i])) ++i;
    return i;
  }

  void push(Frame f, std::string* rawOut = nullptr) {
    Level l{f};
    if (rawOut != nullptr) {
      l.raw = rawOut;
      l.rawStart = valueStart();
    }
    levels_.push_back(l);
  }

  bool close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    const Level l = levels_.back();
    levels_.pop_back();
    if (l.raw != nullptr) l.raw->assign(text_.substr(l.rawStart, pos() - l.rawStart));
    return true;
  }

  // A list's elements have no keys: their target comes from the list.
  Target current() const {
    if (levels_.empty()) return next_;
    switch (levels_.back().frame) {
      case Frame::Blocks:
        return of(Into::Block, "content", Strict::Message);
      case Frame::Errors:
        return of(Into::ErrorText, "errors");
      case Frame::Metas:
        return of(Into::Meta, "tool_result_meta");
      case Frame::Raw:
        return Target{};
      default:
        return next_;
    }
  }

  Target keyTarget(Frame f, std::string_view k) {
    switch (f) {
      case Frame::Event:
        return eventKey(k);
      case Frame::Message:
        if (k == "content") return of(Into::Blocks, "content", Strict::Message);
        return Target{};
      case Frame::Block:
        return blockKey(k, msg_.Content.back());
      case Frame::Meta: {
        auto& m = ev_->ToolResultMeta.back();
        if (k == "id") return text("tool_result_meta", &m.ID);
        if (k == "non_execution_kind") return text("tool_result_meta", &m.NonExecutionKind);
        return Target{};
      }
      case Frame::RateInfo: {
        auto& r = *ev_->RateLimit;
        if (k == "status") return text("status", &r.Status, Strict::Lenient);
        if (k == "rateLimitType") return text("rateLimitType", &r.RateLimitType, Strict::Lenient);
        if (k == "resetsAt") {
          Target t = of(Into::Seconds, "resetsAt", Strict::Lenient);
          t.integer = &r.ResetsAt;
          return t;
        }
        return Target{};
      }
      default:
        return Target{};
    }
  }

  Target eventKey(std::string_view k) {
    Event& e = *ev_;
    switch (k.size()) {
      case 4:
        if (k == "type") return text("type", &e.Type);
        break;
      case 5:
        if (k == "model") return text("model", &e.Model);
        if (k == "error") return text("error", &e.Error, Strict::Lenient);
        break;
      case 6:
        if (k == "result") return text("result", &e.Result);
        if (k == "errors") return of(Into::Errors, "errors");
        break;
      case 7:
        if (k == "subtype") return text("subtype", &e.Subtype);
        if (k == "message") return Target{Into::Message, Strict::Event, "message", &e.Message};
        break;
      case 8:
        if (k == "is_error") {
          Target t = of(Into::Bool, "is_error");
          t.flag = &e.IsError;
          return t;
        }
        break;
      case 9:
        if (k == "num_turns") return integer("num_turns", &e.NumTurns);
        if (k == "tool_name") return text("tool_name", &e.ToolName);
        break;
      case 10:
        if (k == "session_id") return text("session_id", &e.SessionID);
        break;
      case 11:
        if (k == "duration_ms") return integer("duration_ms", &e.DurationMS);
        if (k == "tool_use_id") return text("tool_use_id", &e.ToolUseID);
        break;
      case 14:
        if (k == "total_cost_usd") {
          Target t = of(Into::Number, "total_cost_usd");
          t.number = &e.TotalCost;
          return t;
        }
        break;
      case 15:
        if (k == "tool_use_result") return raw("tool_use_result", &e.ToolUseResult);
        if (k == "rate_limit_info") return of(Into::RateInfo, "rate_limit_info", Strict::Lenient);
        if (k == "decision_reason") return text("decision_reason", &e.DecisionReason);
        break;
      case 16:
        if (k == "tool_result_meta") return of(Into::Metas, "tool_result_meta");
        break;
      case 20:
        if (k == "decision_reason_type") return text("decision_reason_type", &e.DecisionReasonType);
        break;
      default:
        break;
    }
    return Target{};
  }

  static Target integer(std::string_view name, int64_t* dst) {
    Target t = of(Into::Int, name);
    t.integer = dst;
    return t;
  }

  static Target blockKey(std::string_view k, ContentBlock& b) {
    constexpr Strict m = Strict::Message;
    if (k == "type") return text("content", &b.Type, m);
    if (k == "text") return text("content", &b.Text, m);
    if (k == "name") return text("content", &b.Name, m);
    if (k == "id") return text("content", &b.ID, m);
    if (k == "input") return raw("content", &b.Input, m);
    if (k == "tool_use_id") return text("content", &b.ToolUseID, m);
    if (k == "content") return raw("content", &b.Content, m);
    if (k == "is_error") {
      Target t = of(Into::Bool, "content", m);
      t.flag = &b.IsError;
      return t;
    }
    return Target{};
  }

  bool integral(int64_t v) {
    if (skip_ > 0) return true;
    const Target t = current();
    switch (t.into) {
      case Into::Int:
      case Into::Seconds:
        *t.integer = v;
        return true;
      case Into::Number:
        *t.number = static_cast<double>(v);
        return true;
      default:
        return scalarOther(t, true);
    }
  }

  bool floating(double v) {
    if (skip_ > 0) return true;
    const Target t = current();
    switch (t.into) {
      case Into::Number:
        *t.number = v;
        return true;
      case Into::Seconds:
        if (v >= -9.2e18 && v <= 9.2e18) *t.integer = static_cast<int64_t>(v);
        return true;
      default:
        // A fraction, an exponent or a value past int64 is no integer.
        return scalarOther(t, true);
    }
  }

  // A scalar that is not what its target reads directly.
  bool scalarOther(const Target& t, bool number) {
    switch (t.into) {
      case Into::Skip:
        return true;
      case Into::Message:
        if (ev_ == nullptr) return mismatch(t);
        msgOk_ = false;
        *t.text = scalarBytes(number);
        return true;
      case Into::Raw:
        *t.text = scalarBytes(number);
        return true;
      default:
        return mismatch(t);
    }
  }

  // The bytes of a scalar that was just read: a number may have been followed
  // by one byte of look-ahead, and every number ends with a digit.
  std::string scalarBytes(bool number) const {
    size_t start = valueStart();
    size_t end = pos();
    if (number) {
      while (end > start && (text_[end - 1] < '0' || text_[end - 1] > '9')) --end;
    }
    return std::string(text_.substr(start, end - start));
  }

  bool skipContainer(const Target& t) {
    if (t.into != Into::Skip && !mismatch(t)) return false;
    ++skip_;
    return true;
  }

  bool mismatch(const Target& t) {
    switch (t.strict) {
      case Strict::Lenient:
        return true;
      case Strict::Message:
        msgOk_ = false;
        // Inside an event only the decoded message is spoilt; decoding a
        // message on its own fails.
        if (ev_ != nullptr) return true;
        error_ = fmt::format("decode message: wrong JSON type for \"{}\"", t.name);
        return false;
      case Strict::Event:
        break;
    }
    if (t.into == Into::Event) {
      error_ = "decode event: not a JSON object";
    } else {
      error_ = fmt::format("decode event: wrong JSON type for \"{}\"", t.name);
    }
    return false;
  }

  std::string_view text_;
  const Cursor& cur_;
  Event* ev_;  // null when decoding a message alone
  AssistantMessage msg_;
  bool msgOk_ = false;
  std::vector<Level> levels_;
  size_t skip_ = 0;
  size_t keyEnd_ = 0;
  Target next_;
  std::string error_;
};

// Runs a reader over text (repaired first when it needs it).
template <class Fn>
base::Status readText(std::string_view text, Event* ev, Target root, Fn&& done) {
  std::string repaired;
  if (internal::repairText(text, repaired)) text = repaired;
  Cursor cur{text.data()};
  Reader r(text, cur, ev);
  TRY(r.Run(TrackedIter(&cur, nullptr), TrackedIter(nullptr, text.data() + text.size()), root));
  done(r);
  return {};
}

}  // namespace

namespace internal {

bool repairText(std::string_view in, std::string& out) {
  size_t copied = 0;  // in[0, copied) is already in out
  bool repaired = false;
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    if (!repaired) {
      out.clear();
      out.reserve(in.size() + 16);
      repaired = true;
    }
    out.append(in, copied, at - copied);
    out.append(with);
    copied = at + len;
  };
  const size_t n = in.size();
  for (size_t i = 0; i < n;) {
    if (i + 8 <= n && plainWord(in.data() + i)) {
      i += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x80 && c != '\\') {
      ++i;
      continue;
    }
    if (c == '\\') {
      int32_t unit = escapeUnit(in, i);
      if (unit < 0xD800 || unit > 0xDFFF) {
        i += 2;  // any other escape, a surrogate-free \u among them
        continue;
      }
      int32_t low = unit <= 0xDBFF ? escapeUnit(in, i + 6) : -1;
      if (low >= 0xDC00 && low <= 0xDFFF) {
        i += 12;
        continue;
      }
      replace(i, 6, kReplacementEscape);
      i += 6;
      continue;
    }
    uint32_t cp = 0;
    size_t len = base::DecodeRune(in, i, cp);
    if (len == 0) {
      replace(i, 1, kReplacement);
      ++i;
      continue;
    }
    i += len;
  }
  if (repaired) out.append(in, copied, std::string_view::npos);
  return repaired;
}

}  // namespace internal

base::Result<Event> ParseLine(std::string_view line) {
  Event ev;
  TRY(readText(line, &ev, Target{Into::Event}, [&](Reader& r) {
    if (r.messageDecoded()) ev.DecodedMessage = std::move(r.message());
  }));
  return ev;
}

base::Result<AssistantMessage> DecodeMessage(std::string_view raw) {
  AssistantMessage msg;
  TRY(readText(raw, nullptr, Target{Into::Message, Strict::Message, "message"},
               [&](Reader& r) { msg = std::move(r.message()); }));
  return msg;
}

std::string SystemMessageText(const Event& ev) {
  if (ev.Message.empty() || ev.Message.front() != '"') return "";
  auto v = base::json::Parse(ev.Message);
  if (!v || !v->is_string()) return "";
  return v->get<std::string>();
}

namespace internal {

std::string contentText(std::string_view raw) {
  raw = base::TrimSpace(raw);
  if (raw.empty()) return "";
  if (raw.front() == '"') {
    auto v = base::json::Parse(raw);
    if (!v || !v->is_string()) return "";
    return v->get<std::string>();
  }
  if (raw.front() != '[') return "";
  std::string out;
  auto st =
      readText(raw, nullptr, Target{Into::Blocks, Strict::Message, "content"}, [&](Reader& r) {
        for (const auto& b : r.message().Content) {
          if (b.Text.empty()) continue;
          if (!out.empty()) out += '\n';
          out += b.Text;
        }
      });
  if (!st) return "";
  return out;
}

}  // namespace internal

}  // namespace quorlane::claude
