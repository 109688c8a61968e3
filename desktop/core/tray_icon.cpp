/*
 * Computes two RGBA pixel buffers from plain geometry. Both generators start from a zeroed array
 * and measure distances pixel by pixel, so whatever the shape test skips stays transparent. The
 * tray icon softens its edges through alpha, while the window icon is either fully opaque or
 * absent at a pixel. No state is kept, so equal arguments give equal images.
 */
#include "core/tray_icon.hpp"

#include <algorithm>
#include <cmath>

namespace quorlane::desktop {
namespace {

struct Rgb {
  uint8_t r, g, b;
};

// Indexed by level, so the order matters; larger levels land on the last entry.
constexpr Rgb kLevels[] = {
    {63, 185, 80},    // green
    {210, 153, 34},   // amber
    {248, 81, 73},    // red
    {239, 68, 68},    // the session's red
    {139, 148, 158},  // grey, before the first reading
};
constexpr Rgb kRing = {47, 129, 247};

// Clamps to 0-255 and truncates rather than rounds: 0.9446 gives 240.
uint8_t fade(double x) {
  return uint8_t(std::min(255.0, std::trunc(std::max(x, 0.0) * 255)));
}

}  // namespace

TrayIcon GenerateTrayIcon(unsigned level, bool ring) {
  TrayIcon img{};
  const Rgb colour = ring ? kRing : kLevels[std::min(level, 4u)];
  for (int r = 0; r < kTrayIconSize; ++r) {
    for (int c = 0; c < kTrayIconSize; ++c) {
      // The centre is pixel (11, 11), not the middle of the image.
      const double d = std::sqrt(double((c - 11) * (c - 11) + (r - 11) * (r - 11)));
      if (d > 10 || (ring && d < 3.8)) continue;
      uint8_t alpha = d <= 9 ? 255 : fade(10 - d);
      // The hole's edge fades in between 3.8 and 4.8: at distance 4, alpha is 0.2 × 255 = 51.
      if (ring && d < 4.8) alpha = std::min(alpha, fade(d - 3.8));
      uint8_t* px = &img[size_t(r * kTrayIconSize + c) * 4];
      px[0] = colour.r;
      px[1] = colour.g;
      px[2] = colour.b;
      px[3] = alpha;
    }
  }
  return img;
}

WindowIcon GenerateWindowIcon() {
  constexpr Rgb kBack = {22, 22, 26};
  constexpr Rgb kYellow = {255, 221, 51};
  constexpr Rgb kOrange = {255, 122, 24};
  constexpr double kMid = kWindowIconSize / 2.0, kCorner = 7;
  WindowIcon img{};
  for (int r = 0; r < kWindowIconSize; ++r) {
    for (int c = 0; c < kWindowIconSize; ++c) {
      const double x = c + 0.5 - kMid, y = r + 0.5 - kMid;
      // Outside the rounded corners stays transparent.
      const double cx = std::max(std::abs(x) - (kMid - kCorner), 0.0);
      const double cy = std::max(std::abs(y) - (kMid - kCorner), 0.0);
      if (std::hypot(cx, cy) > kCorner) continue;
      // Eight rays: the star's reach swings between 5 and 13 pixels.
      const double d = std::hypot(x, y);
      // The cosine of four times the angle reaches ±1 eight times a turn; cubing it narrows the
      // rays.
      const double reach = 5 + 8 * std::pow(std::abs(std::cos(4 * std::atan2(y, x))), 3);
      Rgb px = kBack;
      if (d <= reach) {
        const double t = std::min(d / 13, 1.0);
        auto mix = [t](uint8_t a, uint8_t b) { return uint8_t(std::lround(a + (b - a) * t)); };
        px = {mix(kYellow.r, kOrange.r), mix(kYellow.g, kOrange.g), mix(kYellow.b, kOrange.b)};
      }
      uint8_t* out = &img[size_t(r * kWindowIconSize + c) * 4];
      out[0] = px.r;
      out[1] = px.g;
      out[2] = px.b;
      out[3] = 255;
    }
  }
  return img;
}

}  // namespace quorlane::desktop
