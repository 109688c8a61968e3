#pragma once

// The shell's icons, drawn rather than loaded: the tray's disc in the colour
// of the five-hour level (a blue ring when requests wait), and the window's.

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

inline constexpr int kWindowIconSize = 32;
// 32 × 32 pixels in the same layout: a yellow-to-orange starburst on a
// near-black square with rounded corners.
using WindowIcon = std::array<uint8_t, kWindowIconSize * kWindowIconSize * 4>;
WindowIcon GenerateWindowIcon();

}  // namespace quorlane::desktop
