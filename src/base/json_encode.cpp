// The wire encoder: Encode, its indented and body forms, and the scalars the
// streaming Writer appends.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "base/json.hpp"
#include "base/json_bytes.hpp"

namespace quorlane::base::json {
namespace {

using internal::controlOrHighBytes;
using internal::kOnes;
using internal::load8;
using internal::utf8Sequence;
using internal::zeroBytes;

// Printable ASCII that is written as it is, a table so that the byte-wise
// tail of a skip costs one load a byte.
constexpr std::array<bool, 0x100> makePlain() {
  std::array<bool, 0x100> t{};
  for (int c = 0x20; c < 0x80; ++c)
    t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}

constexpr std::array<bool, 0x100> kPlain = makePlain();

// One escape per ASCII byte: none for the bytes written as they are.
struct Escape {
  char text[6] = {};
  unsigned char size = 0;
};

constexpr std::array<Escape, 0x80> makeEscapes() {
  std::array<Escape, 0x80> t{};
  constexpr char kHex[] = "0123456789abcdef";
  auto set = [&](unsigned char c, std::string_view text) {
    for (size_t k = 0; k < text.size(); ++k) t[c].text[k] = text[k];
    t[c].size = static_cast<unsigned char>(text.size());
  };
  for (unsigned char c = 0; c < 0x20; ++c) {
    const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    set(c, std::string_view(u, 6));
  }
  set('\n', "\\n");
  set('\r', "\\r");
  set('\t', "\\t");
  set('"', "\\\"");
  set('\\', "\\\\");
  set('<', "\\u003c");
  set('>', "\\u003e");
  set('&', "\\u0026");
  return t;
}

constexpr std::array<Escape, 0x80> kEscapes = makeEscapes();

// The first byte from p on that is not written as it is.
const char* skipWirePlain(const char* p, const char* end) {
  // Eight bytes at a time: long texts (a task prompt, a transcript) are
  // mostly plain.
  while (end - p >= 8) {
    const uint64_t w = load8(p);
    if ((zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\')) |
         zeroBytes(w ^ (kOnes * '<')) | zeroBytes(w ^ (kOnes * '>')) |
         zeroBytes(w ^ (kOnes * '&')) | controlOrHighBytes(w)) != 0)
      break;
    p += 8;
  }
  while (p < end && kPlain[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Escapes, and the short runs between them, are gathered on the stack and
// appended together: a reading's raw JSON has a quote every few bytes, and
// two appends for each cost more than the copying. A long run goes out in
// one append of its own.
class Gathered {
 public:
  explicit Gathered(std::string& out) : out_(out) {}

  void Put(const char* p, size_t n) {
    if (n > kLongRun) {
      Flush();
      out_.append(p, n);
      return;
    }
    if (used_ + n > sizeof buf_) Flush();
    std::memcpy(buf_ + used_, p, n);
    used_ += n;
  }
  void Flush() {
    out_.append(buf_, used_);
    used_ = 0;
  }

 private:
  static constexpr size_t kLongRun = 64;

  std::string& out_;
  char buf_[512];
  size_t used_ = 0;
};

// The text from begin to end, quoted, whose first byte not written as it is
// stands at p.
void writeEscaped(std::string& out, const char* const begin, const char* const end, const char* p) {
  Gathered g(out);
  g.Put("\"", 1);
  // Bytes written as they are (plain ones and well-formed sequences) go out
  // as one run.
  const char* run = begin;
  for (;; p = skipWirePlain(p, end)) {
    if (p == end) {
      g.Put(run, static_cast<size_t>(p - run));
      break;
    }
    const unsigned char c = static_cast<unsigned char>(*p);
    size_t n = 1;
    if (c >= 0x80) {
      n = utf8Sequence(p, end);
      // U+2028 and U+2029 break JavaScript string literals.
      const bool separator = n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
                             (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8;
      if (n != 0 && !separator) {
        p += n;
        continue;
      }
    }
    g.Put(run, static_cast<size_t>(p - run));
    if (c < 0x80) {
      // Below 0x80 only a byte with an escape stops the skip.
      g.Put(kEscapes[c].text, kEscapes[c].size);
    } else if (n == 0) {
      g.Put("\xEF\xBF\xBD", 3);
      n = 1;
    } else {
      g.Put(p[2] == '\xA8' ? "\\u2028" : "\\u2029", 6);
    }
    p += n;
    run = p;
  }
  g.Put("\"", 1);
  g.Flush();
}

void writeString(std::string& out, std::string_view s) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  const char* p = skipWirePlain(begin, end);
  // Most keys and stamps have nothing to escape, and their calls stay small:
  // the gathering buffer lives in writeEscaped's frame alone.
  if (p != end) return writeEscaped(out, begin, end, p);
  out.push_back('"');
  out.append(begin, end);
  out.push_back('"');
}

void writeDouble(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  if (sci) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  }
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (sci) {
    // 1e-07 -> 1e-7, as JavaScript writes it.
    auto e = text.find('e');
    std::string mant(text.substr(0, e));
    std::string_view exp = text.substr(e + 1);
    char sign = exp[0];
    exp.remove_prefix(1);
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    out += mant;
    out.push_back('e');
    out.push_back(sign);
    out.append(exp);
    return;
  }
  if (text == "-0") text = "0";
  out.append(text);
}

// indent < 0 writes the compact form; otherwise each nested element goes on
// its own line, `indent` spaces per level (depth counts the levels so far).
template <class J>
void write(std::string& out, const J& v, int indent, int depth) {
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      writeDouble(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      writeString(out, v.template get_ref<const typename J::string_t&>());
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(depth + 1);
        write(out, e, indent, depth + 1);
      }
      if (indent >= 0 && !first) newline(depth);
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (indent >= 0) newline(depth + 1);
        writeString(out, it.key());
        out += indent >= 0 ? ": " : ":";
        write(out, it.value(), indent, depth + 1);
      }
      if (indent >= 0 && !first) newline(depth);
      out.push_back('}');
      break;
    }
  }
}

constexpr int kCompact = -1;
constexpr int kIndentWidth = 2;

// About the size of v's compact form (texts as if nothing in them needs an
// escape, other scalars at 24 bytes), reserved up front: growing the buffer
// by doubling would copy a large text several times over.
template <class J>
size_t compactSize(const J& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.template get_ref<const typename J::string_t&>().size() + 2;
    case nlohmann::json::value_t::array: {
      size_t n = 2;
      for (const auto& e : v) n += compactSize(e) + 1;
      return n;
    }
    case nlohmann::json::value_t::object: {
      size_t n = 2;
      for (auto it = v.begin(); it != v.end(); ++it) n += it.key().size() + 4 + compactSize(*it);
      return n;
    }
    default:
      return 24;
  }
}

template <class J>
std::string encodeCompact(const J& v, std::string_view tail) {
  std::string out;
  out.reserve(compactSize(v) + tail.size());
  write(out, v, kCompact, 0);
  out.append(tail);
  return out;
}

bool isEmpty(const Value& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return true;
    case nlohmann::json::value_t::boolean:
      return !v.get<bool>();
    case nlohmann::json::value_t::number_integer:
      return v.get<int64_t>() == 0;
    case nlohmann::json::value_t::number_unsigned:
      return v.get<uint64_t>() == 0;
    case nlohmann::json::value_t::number_float:
      return v.get<double>() == 0;
    case nlohmann::json::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return v.empty();
    default:
      return false;
  }
}

}  // namespace

std::string Encode(const nlohmann::ordered_json& v) {
  return encodeCompact(v, "");
}

std::string Encode(const nlohmann::json& v) {
  return encodeCompact(v, "");
}

std::string EncodeIndented(const nlohmann::ordered_json& v) {
  std::string out;
  write(out, v, kIndentWidth, 0);
  return out;
}

std::string EncodeIndented(const nlohmann::json& v) {
  std::string out;
  write(out, v, kIndentWidth, 0);
  return out;
}

// The line feed goes on the same buffer: appending it to a copy would copy a
// large body once more.
std::string EncodeBody(const nlohmann::ordered_json& v) {
  return encodeCompact(v, "\n");
}
std::string EncodeBody(const nlohmann::json& v) {
  return encodeCompact(v, "\n");
}

std::string Quote(std::string_view s) {
  std::string out;
  writeString(out, s);
  return out;
}

void AppendQuoted(std::string& out, std::string_view s) {
  writeString(out, s);
}

void AppendDouble(std::string& out, double d) {
  writeDouble(out, d);
}

void PutOmitEmpty(Value& o, const char* key, Value value) {
  if (!isEmpty(value)) o[key] = std::move(value);
}

}  // namespace quorlane::base::json
