#pragma once

// The desk device's side of the link: its advertised name and its GATT
// identifiers. The firmware fixes these; they are a wire format.

#include <string_view>

namespace quorlane::ble {

namespace internal {
// Whether text is a UUID in its canonical lower-case form, 8-4-4-4-12 hex
// digits.
consteval bool canonicalUUID(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}
// A malformed identifier stops the build rather than the daemon.
consteval std::string_view mustParseUUID(std::string_view text) {
  if (!canonicalUUID(text)) throw "ble: invalid UUID";
  return text;
}
}  // namespace internal

// The advertised local name, compared whole and with case.
inline constexpr std::string_view kDeviceName = "quorpod";

// The device's primary service.
inline constexpr std::string_view kServiceUUID =
    internal::mustParseUUID("cb0a0001-5b20-4c5a-9b3d-8a7e6f1d2c3b");
// Status characteristic: the daemon writes the JSON status record to it.
inline constexpr std::string_view kQuorlaneCharUUID =
    internal::mustParseUUID("cb0a0002-5b20-4c5a-9b3d-8a7e6f1d2c3b");
// Command characteristic: the device notifies short text commands on it.
inline constexpr std::string_view kMicCharUUID =
    internal::mustParseUUID("cb0a0003-5b20-4c5a-9b3d-8a7e6f1d2c3b");

}  // namespace quorlane::ble
