#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorlane::base {

// Lower-case hex of the first prefixBytes bytes (at most 32) of the SHA-256
// digest of data.
std::string Sha256Hex(std::string_view data, size_t prefixBytes = 32);

}  // namespace quorlane::base
