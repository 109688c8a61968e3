#pragma once

// Byte tests shared by the wire encoder and the fast reader (internal to
// base): a word of eight bytes at a time, and the UTF-8 ranges both take.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorlane::base::json::internal {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighs = 0x8080808080808080ull;

// The high bit of each zero byte of w (and none when there is none).
constexpr uint64_t zeroBytes(uint64_t w) {
  return (w - kOnes) & ~w & kHighs;
}

// The high bits of the bytes of w below 0x20 or from 0x80 on (a byte past a
// flagged one may be flagged too: only whether there is one counts).
constexpr uint64_t controlOrHighBytes(uint64_t w) {
  return ((w - kOnes * 0x20) | w) & kHighs;
}

inline uint64_t load8(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// The length of the well-formed UTF-8 sequence at p, 0 for none: no
// overlong forms, surrogates or code points past U+10FFFF (DecodeRune's and
// nlohmann's lexer's ranges).
inline size_t utf8Sequence(const char* p, const char* end) {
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

}  // namespace quorlane::base::json::internal
