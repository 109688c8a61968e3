#include "base/json.hpp"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

#include "base/text.hpp"

namespace quorlane::base::json {
namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each zero byte of w (and none when there is none).
constexpr uint64_t zeroBytes(uint64_t w) {
  return (w - kOnes) & ~w & kHighs;
}

// The high bits of the bytes of w below 0x20 or from 0x80 on (a byte past a
// flagged one may be flagged too: only whether there is one counts).
constexpr uint64_t controlOrHighBytes(uint64_t w) {
  return ((w - kOnes * 0x20) | w) & kHighs;
}

uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Printable ASCII that is written as it is.
bool isPlain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// The length of the well-formed UTF-8 sequence at p, 0 for none: no
// overlong forms, surrogates or code points past U+10FFFF (DecodeRune's and
// nlohmann's lexer's ranges).
size_t utf8Sequence(const char* p, const char* end) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(p[k]); };
  const unsigned char lead = at(0);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < n) return 0;
  if (at(1) < lo || at(1) > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if (at(k) < 0x80 || at(k) > 0xBF) return 0;
  return n;
}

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
  while (p < end && isPlain(static_cast<unsigned char>(*p))) ++p;
  return p;
}

void writeString(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  // Bytes written as they are (plain ones and well-formed sequences) go out
  // in one append per run.
  const char* run = begin;
  for (const char* p = begin;;) {
    p = skipWirePlain(p, end);
    if (p == end) {
      out.append(run, p);
      break;
    }
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      const size_t n = utf8Sequence(p, end);
      // U+2028 and U+2029 break JavaScript string literals.
      const bool separator = n == 3 && c == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
                             (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8;
      if (n != 0 && !separator) {
        p += n;
        continue;
      }
      out.append(run, p);
      if (n == 0) {
        out += "\xEF\xBF\xBD";
        ++p;
      } else {
        out += p[2] == '\xA8' ? "\\u2028" : "\\u2029";
        p += n;
      }
      run = p;
      continue;
    }
    out.append(run, p);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        // Only control characters are left.
        out += "\\u00";
        out += LowerHex(std::string_view(p, 1));
    }
    ++p;
    run = p;
  }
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

namespace {

// nlohmann's lexer takes its input a byte at a time into two buffers, which
// made a large body (a 60 MiB task title) take seconds. This reader comes
// first: it takes exactly the texts that lexer takes, hands the same events
// in the same order to the same kind of handler, and copies plain runs of a
// string in one go. Whatever it does not take goes to nlohmann's parser
// again, so refusals and their messages stay that parser's.

bool plainInString(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The first byte from p on that a string does not take as it is: a quote, a
// backslash, a control character or the lead of a multi-byte sequence.
const char* skipPlain(const char* p, const char* end) {
  // Eight bytes at a time: a word with none of those passes whole.
  while (end - p >= 8) {
    const uint64_t w = load8(p);
    if ((zeroBytes(w ^ (kOnes * '"')) | zeroBytes(w ^ (kOnes * '\\')) | controlOrHighBytes(w)) != 0)
      break;
    p += 8;
  }
  while (p < end && plainInString(static_cast<unsigned char>(*p))) ++p;
  return p;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// What may follow the value: nothing but white space (and then the end or a
// NUL byte, which the lexer takes for the end), or anything, unread.
enum class After { Nothing, Anything };

template <class Sax>
class Reader {
 public:
  Reader(std::string_view text, Sax& sax)
      : p_(text.data()), end_(text.data() + text.size()), sax_(sax) {}

  // True when the text is one the lexer takes and the handler took every
  // event; false for anything else, the handler's events then incomplete.
  bool Read(After after) {
    if (!skipByteOrderMark()) return false;
    // true for an array, false for an object; no recursion, so nesting is
    // limited by memory alone, as in nlohmann's parser.
    std::vector<bool> open;
    while (true) {
      bool opened = false;
      if (!readValue(open, opened)) return false;
      if (opened) continue;
      // The value is whole: close every container it ends.
      while (true) {
        if (open.empty()) return after == After::Anything || atEnd();
        skipSpace();
        if (p_ == end_) return false;
        if (*p_ == ',') {
          ++p_;
          if (!open.back() && !readKey()) return false;
          break;
        }
        if (*p_ != (open.back() ? ']' : '}')) return false;
        ++p_;
        if (!(open.back() ? sax_.end_array() : sax_.end_object())) return false;
        open.pop_back();
      }
    }
  }

 private:
  // One value; opened is set when it is a container with members to come.
  bool readValue(std::vector<bool>& open, bool& opened) {
    skipSpace();
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        ++p_;
        if (!sax_.start_object(static_cast<size_t>(-1))) return false;
        skipSpace();
        if (p_ != end_ && *p_ == '}') {
          ++p_;
          return sax_.end_object();
        }
        if (!readKey()) return false;
        open.push_back(false);
        opened = true;
        return true;
      case '[':
        ++p_;
        if (!sax_.start_array(static_cast<size_t>(-1))) return false;
        skipSpace();
        if (p_ != end_ && *p_ == ']') {
          ++p_;
          return sax_.end_array();
        }
        open.push_back(true);
        opened = true;
        return true;
      case '"':
        return readString(text_) && sax_.string(text_);
      case 't':
        return readWord("true") && sax_.boolean(true);
      case 'f':
        return readWord("false") && sax_.boolean(false);
      case 'n':
        return readWord("null") && sax_.null();
      default:
        return readNumber();
    }
  }

  // A member's name and the colon after it.
  bool readKey() {
    skipSpace();
    if (p_ == end_ || *p_ != '"' || !readString(text_) || !sax_.key(text_)) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool skipByteOrderMark() {
    if (p_ == end_ || static_cast<unsigned char>(*p_) != 0xEF) return true;
    if (end_ - p_ < 3 || static_cast<unsigned char>(p_[1]) != 0xBB ||
        static_cast<unsigned char>(p_[2]) != 0xBF)
      return false;
    p_ += 3;
    return true;
  }

  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool atEnd() {
    skipSpace();
    return p_ == end_ || *p_ == '\0';
  }

  bool readWord(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  // p_ is at the opening quote.
  bool readString(std::string& out) {
    out.clear();
    ++p_;
    const char* run = p_;
    while (true) {
      p_ = skipPlain(p_, end_);
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        out.append(run, p_);
        ++p_;
        return true;
      }
      if (c == '\\') {
        out.append(run, p_);
        if (!readEscape(out)) return false;
        run = p_;
        continue;
      }
      if (c < 0x80) return false;  // a control character
      const size_t n = utf8Sequence(p_, end_);
      if (n == 0) return false;
      p_ += n;
    }
  }

  // p_ is at the backslash.
  bool readEscape(std::string& out) {
    if (end_ - p_ < 2) return false;
    const char e = p_[1];
    p_ += 2;
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out.push_back(e);
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    int cp = readHex4();
    if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      const int low = readHex4();
      if (low < 0xDC00 || low > 0xDFFF) return false;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    appendUtf8(out, static_cast<uint32_t>(cp));
    return true;
  }

  // Four hex digits as a code unit; -1 when they are not there.
  int readHex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = *p_++;
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else {
        return -1;
      }
      v = (v << 4) | d;
    }
    return v;
  }

  bool digitAt() const { return p_ != end_ && *p_ >= '0' && *p_ <= '9'; }
  void skipDigits() {
    while (digitAt()) ++p_;
  }

  // The lexer's grammar and conversions: an integer that fits 64 bits
  // (signed when written with a minus) stays one, anything else is strtod's
  // double with the locale's decimal point, and only a finite one is taken.
  bool readNumber() {
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (!digitAt()) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      skipDigits();
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (!digitAt()) return false;
      skipDigits();
      integral = false;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digitAt()) return false;
      skipDigits();
      integral = false;
    }
    if (integral && negative) {
      int64_t v = 0;
      auto r = std::from_chars(start, p_, v);
      if (r.ec == std::errc{} && r.ptr == p_) return sax_.number_integer(v);
    } else if (integral) {
      uint64_t v = 0;
      auto r = std::from_chars(start, p_, v);
      if (r.ec == std::errc{} && r.ptr == p_) return sax_.number_unsigned(v);
    }
    std::string token(start, p_);
    const lconv* loc = localeconv();
    const char point = loc == nullptr || loc->decimal_point == nullptr ? '.' : *loc->decimal_point;
    std::replace(token.begin(), token.end(), '.', point);
    char* stop = nullptr;
    const double d = std::strtod(token.c_str(), &stop);
    if (stop != token.c_str() + token.size() || !std::isfinite(d)) return false;
    return sax_.number_float(d, token);
  }

  const char* p_;
  const char* const end_;
  Sax& sax_;
  std::string text_;  // the string just read; the handler may take it
};

// Builds the DOM as nlohmann's own handler does (a repeated key keeps its
// first place and its last value), moving strings rather than copying them.
template <class J>
class DomBuilder {
 public:
  bool null() { return value(J(nullptr)); }
  bool boolean(bool v) { return value(J(v)); }
  bool number_integer(int64_t v) { return value(J(v)); }
  bool number_unsigned(uint64_t v) { return value(J(v)); }
  bool number_float(double v, const std::string&) { return value(J(v)); }
  bool string(std::string& v) { return value(J(std::move(v))); }
  bool start_object(size_t) {
    open_.push_back(put(J(nlohmann::json::value_t::object)));
    return true;
  }
  bool key(std::string& k) {
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return true;
  }
  bool start_array(size_t) {
    open_.push_back(put(J(nlohmann::json::value_t::array)));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }

  J Take() { return std::move(root_); }

 private:
  bool value(J&& v) {
    put(std::move(v));
    return true;
  }
  // Where v went: the root, the end of the open array or the member just
  // named.
  J* put(J&& v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J& top = *open_.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *member_ = std::move(v);
    return member_;
  }

  J root_;
  std::vector<J*> open_;
  J* member_ = nullptr;
};

template <class Sax>
bool readFast(std::string_view text, After after, Sax& sax) {
  try {
    return Reader<Sax>(text, sax).Read(after);
  } catch (const std::exception&) {
    return false;  // nlohmann's parser reads it again and answers
  }
}

template <class J>
std::optional<J> readDom(std::string_view text, After after) {
  DomBuilder<J> dom;
  if (!readFast(text, after, dom)) return std::nullopt;
  return dom.Take();
}

template <class J>
base::Result<J> parseAs(std::string_view text) {
  if (auto fast = readDom<J>(text, After::Nothing)) return std::move(*fast);
  try {
    return J::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    return base::Fail("invalid JSON at byte " + std::to_string(e.byte));
  } catch (const std::exception&) {
    return base::Fail("invalid JSON");
  }
}

}  // namespace

base::Result<nlohmann::json> Parse(std::string_view text) {
  return parseAs<nlohmann::json>(text);
}

base::Result<nlohmann::ordered_json> ParseOrdered(std::string_view text) {
  return parseAs<nlohmann::ordered_json>(text);
}

base::Result<nlohmann::json> ParseFirst(std::string_view text) {
  if (auto fast = readDom<nlohmann::json>(text, After::Anything)) return std::move(*fast);
  nlohmann::json out;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> sax(out, false);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok || sax.is_errored()) return base::Fail("invalid JSON");
  return out;
}

namespace {

// Builds a Strict tree from the parser's events; refuses a repeated key.
class StrictBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return put(Strict{}); }
  bool boolean(bool v) override {
    Strict s;
    s.kind = Strict::Kind::Bool;
    s.boolean = v;
    return put(std::move(s));
  }
  bool number_integer(number_integer_t v) override {
    Strict s;
    s.kind = Strict::Kind::Integer;
    s.integer = v;
    s.number = double(v);
    return put(std::move(s));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Strict s;
    s.kind = Strict::Kind::Unsigned;
    s.unsignedInteger = v;
    s.number = double(v);
    return put(std::move(s));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Strict s;
    s.kind = Strict::Kind::Float;
    s.number = v;
    return put(std::move(s));
  }
  bool string(string_t& v) override {
    Strict s;
    s.kind = Strict::Kind::String;
    s.text = std::move(v);
    return put(std::move(s));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Strict s;
    s.kind = Strict::Kind::Object;
    open_.push_back({std::move(s), {}});
    return true;
  }
  bool key(string_t& k) override {
    auto& top = open_.back();
    if (seen(top, k)) {
      duplicate_ = true;
      return false;
    }
    top.key = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    Strict s;
    s.kind = Strict::Kind::Array;
    open_.push_back({std::move(s), {}});
    return true;
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

  bool duplicate() const { return duplicate_; }
  std::optional<Strict> take() { return std::move(root_); }

 private:
  struct Open {
    Strict value;
    std::string key;                        // of the member being read, for objects
    std::unordered_set<std::string> names;  // every name so far, once there are many
  };

  // Whether the object already has a member of that name. Past a few members
  // a set takes over from the walk: an object of many would take quadratic
  // time.
  static bool seen(Open& o, const std::string& name) {
    constexpr size_t kWalkLimit = 16;
    const auto& members = o.value.members;
    if (members.size() < kWalkLimit) {
      return std::any_of(members.begin(), members.end(),
                         [&](const auto& m) { return m.first == name; });
    }
    if (o.names.empty())
      for (const auto& m : members) o.names.insert(m.first);
    return !o.names.insert(name).second;
  }

  bool put(Strict v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return true;
    }
    auto& top = open_.back();
    if (top.value.kind == Strict::Kind::Array)
      top.value.items.push_back(std::move(v));
    else
      top.value.members.emplace_back(std::move(top.key), std::move(v));
    return true;
  }
  bool close() {
    Strict done = std::move(open_.back().value);
    open_.pop_back();
    return put(std::move(done));
  }

  std::vector<Open> open_;
  std::optional<Strict> root_;
  bool duplicate_ = false;
};

}  // namespace

const Strict* Strict::Find(std::string_view key) const {
  for (const auto& [name, v] : members)
    if (name == key) return &v;
  return nullptr;
}

std::optional<double> Strict::AsDouble() const {
  if (kind == Kind::Integer || kind == Kind::Unsigned || kind == Kind::Float) return number;
  return std::nullopt;
}

std::optional<int64_t> Strict::AsInt64() const {
  if (kind == Kind::Integer) return integer;
  if (kind == Kind::Unsigned && unsignedInteger <= uint64_t(INT64_MAX))
    return int64_t(unsignedInteger);
  return std::nullopt;
}

std::optional<uint64_t> Strict::AsUint64() const {
  if (kind == Kind::Unsigned) return unsignedInteger;
  return std::nullopt;
}

std::optional<bool> Strict::AsBool() const {
  if (kind == Kind::Bool) return boolean;
  return std::nullopt;
}

const std::string* Strict::AsText() const {
  return kind == Kind::String ? &text : nullptr;
}

base::Result<Strict> ParseStrict(std::string_view text) {
  if (StrictBuilder fast; readFast(text, After::Nothing, fast)) {
    if (auto root = fast.take()) return std::move(*root);
  }
  StrictBuilder sax;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (sax.duplicate()) return base::Fail("invalid JSON: a key occurs twice in one object");
  auto root = sax.take();
  if (!ok || !root) return base::Fail("invalid JSON");
  return std::move(*root);
}

void PutOmitEmpty(Value& o, const char* key, Value value) {
  if (!isEmpty(value)) o[key] = std::move(value);
}

}  // namespace quorlane::base::json
