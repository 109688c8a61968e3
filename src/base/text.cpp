/*
 * Escapes, checks, parses and trims byte strings, with no state kept between calls. DecodeRune is
 * the base for UTF-8: QuoteText and IsValidUTF8 step through a text by the length it returns, and
 * on 0 the first escapes one byte and goes on while the second gives up. ShellWord hands whatever
 * it cannot pass through to ShellQuote. TrimSpace returns a view into the caller's text, which
 * must outlive it.
 */
#include "base/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>

namespace quorlane::base {
namespace {

// Non-printing code points that are escaped rather than copied.
bool printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  if (cp == 0xAD) return false;                    // soft hyphen
  if (cp >= 0x200B && cp <= 0x200F) return false;  // zero-width, marks
  if (cp >= 0x2028 && cp <= 0x202E) return false;  // separators, bidi
  if (cp >= 0x2060 && cp <= 0x206F) return false;
  if (cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;  // private use
  // Masking the lowest bit catches the last two code points of every plane at once: 0xFFFE and
  // 0xFFFF, 0x1FFFE and 0x1FFFF, and so on.
  if ((cp & 0xFFFE) == 0xFFFE) return false;       // non-characters
  return true;
}

}  // namespace

// The lead byte gives the length and the top bits, then each following byte adds six: C3 A9 gives
// 0x03, then 0x03 << 6 | 0x29 = 0xE9. i must be below s.size(). On a return of 0, cp may hold a
// partial value and must not be used.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp) {
  // Read as unsigned, because char may be signed and bytes from 0x80 up would then compare as
  // negative numbers.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    // Covers stray continuation bytes, C0 and C1, which could only begin overlong forms, and leads
    // above F4, which would exceed 0x10FFFF.
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // An overlong form shows as a value too small for its length: E0 80 AF decodes to 0x2F, below
  // 0x800. Two-byte forms need no test, since their overlong leads were refused above.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, cp);
    // Only one byte is consumed, so decoding picks up again at the next one: a cut-off E2 80 comes
    // out as \xe2\x80.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += fmt::format("\\x{:02x}", cp);
        } else if (cp < 0x10000) {
          out += fmt::format("\\u{:04x}", cp);
        } else {
          out += fmt::format("\\U{:08x}", cp);
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

std::optional<int64_t> ParseInt64(std::string_view s) {
  // from_chars takes no leading '+'; a sign after it is still refused.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  // Tested after the plus sign is removed, so that "+" alone is refused as well.
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // from_chars stops at the first character it cannot use and still reports success, so "12abc" is
  // caught by the end pointer; ec catches overflow and text without digits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

std::string RedactSecrets(std::string text, const std::vector<std::string_view>& secrets) {
  static constexpr std::string_view kRedacted = "[redacted]";
  for (std::string_view secret : secrets) {
    // Also skips an empty secret, which find would match at every position.
    if (secret.size() < 8) continue;
    // The search resumes behind the inserted mark. Starting again at the same place would never
    // end for the secret "redacted", which the mark itself contains.
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + kRedacted.size()))
      text.replace(at, secret.size(), kRedacted);
  }
  return text;
}

std::string_view TrimSpace(std::string_view s) {
  auto isSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string ShellWord(std::string_view s) {
  auto plain = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '+' || c == '-';
  };
  // all_of holds for an empty text, so emptiness is tested apart: "" must become '' or the shell
  // would see no word at all.
  if (!s.empty() && std::all_of(s.begin(), s.end(), plain)) return std::string(s);
  return ShellQuote(s);
}

std::string LowerHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type keeps the index within 0..15; a negative char shifted right would index
  // before the table.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

bool IsValidUTF8(std::string_view s) {
  uint32_t cp = 0;
  for (size_t i = 0; i < s.size();) {
    size_t n = DecodeRune(s, i, cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace quorlane::base
