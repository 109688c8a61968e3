#pragma once

// The fast reader behind base::json's readers (internal to base), and the two
// halves of each reader apart: the fast reader alone, and nlohmann's parser
// alone, which answers whatever the fast reader refuses.

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_bytes.hpp"

namespace quorlane::base::json::internal {

// nlohmann's lexer takes its input a byte at a time into two buffers, which
// made a large body (a 60 MiB task title) take seconds. This reader comes
// first: it takes exactly the texts that lexer takes, hands the same events
// in the same order to the same kind of handler, and copies plain runs of a
// string in one go. Whatever it does not take goes to nlohmann's parser
// again, so refusals and their messages stay that parser's.

inline bool plainInString(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// The first byte from p on that a string does not take as it is: a quote, a
// backslash, a control character or the lead of a multi-byte sequence.
inline const char* skipPlain(const char* p, const char* end) {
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

inline void appendUtf8(std::string& out, uint32_t cp) {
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

template <class Sax>
bool readFast(std::string_view text, After after, Sax& sax) {
  try {
    return Reader<Sax>(text, sax).Read(after);
  } catch (const std::exception&) {
    return false;  // nlohmann's parser reads it again and answers
  }
}

// Each reader is its fast half first and its library half when that refuses.
// The fast half answers none where it refuses; the library half answers as
// the public reader does, errors included. J is nlohmann::json or
// nlohmann::ordered_json; After::Anything is ParseFirst's reading.
template <class J>
std::optional<J> fastDom(std::string_view text, After after);
template <class J>
base::Result<J> libraryDom(std::string_view text, After after);
std::optional<Strict> fastStrict(std::string_view text);
base::Result<Strict> libraryStrict(std::string_view text);

}  // namespace quorlane::base::json::internal
