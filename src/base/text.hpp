#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quorlane::base {

// A double-quoted, escaped form of s, as "%q" writes it: "a\"b\n", with
// control and invalid bytes escaped (\x00, \u00ad) and printable UTF-8 kept.
std::string QuoteText(std::string_view s);

// Decodes the UTF-8 sequence at s[i] into cp and returns its length, or 0
// when the bytes there are not valid UTF-8 (overlong forms and surrogates
// included).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp);

// Trims ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace quorlane::base
