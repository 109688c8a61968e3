/*
 * Computes a SHA-256 digest in one call and renders its leading bytes as hex.
 */
#include "base/hash.hpp"

#include <openssl/sha.h>

#include <algorithm>

#include "base/text.hpp"

namespace quorlane::base {

std::string Sha256Hex(std::string_view data, size_t prefixBytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // The cut is made in bytes, before the hex: 8 gives 16 characters, and 32 or more gives 64.
  return LowerHex(std::string_view(reinterpret_cast<const char*>(digest),
                                   std::min<size_t>(prefixBytes, SHA256_DIGEST_LENGTH)));
}

}  // namespace quorlane::base
