#pragma once

// The tray icon, drawn rather than loaded: a disc in the colour of the
// five-hour level, or a blue ring when requests wait.

#include <array>
#include <cstdint>

namespace quorlane::desktop {

inline constexpr int kTrayIconSize = 22;

// 22 × 22 pixels, rows top to bottom, each pixel red, green, blue, alpha
// (not premultiplied).
using TrayIcon = std::array<uint8_t, kTrayIconSize * kTrayIconSize * 4>;

// level 0-4 (green, amber, red, the session red, the grey of start-up); a
// level above 4 draws as 4. With ring the level plays no part.
TrayIcon GenerateTrayIcon(unsigned level, bool ring);

}  // namespace quorlane::desktop
