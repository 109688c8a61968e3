#pragma once

#include <string>
#include <string_view>

namespace quorlane::base {

// A double-quoted, escaped form of s, as "%q" writes it: "a\"b\n", with
// control and invalid bytes escaped (\x00, \u00ad) and printable UTF-8 kept.
std::string QuoteText(std::string_view s);

// Trims ASCII white space at both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace quorlane::base
