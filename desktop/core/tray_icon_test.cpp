/*
 * Pins both generated icons by exact bytes, pixel counts and symmetry. The tray tests read single
 * pixels by row and column, then count pixels over the whole buffer to catch changes between the
 * sampled points. The window test samples corners, an edge, the centre, one ray and one gap, then
 * checks that a quarter turn leaves the picture unchanged.
 */
#include "core/tray_icon.hpp"

#include <gtest/gtest.h>

#include <array>

namespace quorlane::desktop {
namespace {

std::array<uint8_t, 4> pixel(const TrayIcon& img, int row, int col) {
  const uint8_t* p = &img[size_t(row * kTrayIconSize + col) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(TrayIconTest, AlphaOfTellingPixels) {
  struct Case {
    int row, col;
    // Expected alpha. Untouched differs from 0: at distance exactly 10 the colour is written with
    // alpha 0, while a skipped pixel keeps four zero bytes.
    int disc;  // -1: untouched
    int ring;
  };
  // Pixel (12, 20) lies sqrt(82) = 9.055 from the centre, so both shapes get trunc(0.945 × 255) =
  // 240.
  const Case cases[] = {
      {11, 11, 255, -1},  {11, 15, 255, 51},  {12, 15, 255, 82},  {14, 14, 255, 112},
      {15, 19, 255, 255}, {11, 20, 255, 255}, {12, 20, 240, 240}, {13, 20, 199, 199},
      {16, 19, 144, 144}, {11, 21, 0, 0},     {1, 11, 0, 0},      {0, 11, -1, -1},
  };
  const TrayIcon disc = GenerateTrayIcon(0, false);
  const TrayIcon ring = GenerateTrayIcon(0, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.row << "," << c.col);
    const std::array<uint8_t, 4> none{0, 0, 0, 0};
    if (c.disc < 0)
      EXPECT_EQ(pixel(disc, c.row, c.col), none);
    else
      EXPECT_EQ(pixel(disc, c.row, c.col), (std::array<uint8_t, 4>{63, 185, 80, uint8_t(c.disc)}));
    if (c.ring < 0)
      EXPECT_EQ(pixel(ring, c.row, c.col), none);
    else
      EXPECT_EQ(pixel(ring, c.row, c.col), (std::array<uint8_t, 4>{47, 129, 247, uint8_t(c.ring)}));
  }
}

TEST(TrayIconTest, CountsColoursAndTheRingIgnoresTheLevel) {
  auto count = [](const TrayIcon& img, bool visible) {
    int n = 0;
    for (size_t i = 0; i < img.size(); i += 4) {
      // No colour in use is black, so a written pixel has a non-zero byte even where its alpha is
      // 0.
      bool written = img[i] || img[i + 1] || img[i + 2] || img[i + 3];
      if (visible ? img[i + 3] > 0 : written) ++n;
    }
    return n;
  };
  const TrayIcon disc = GenerateTrayIcon(2, false);
  // 317 whole-number points lie within distance 10 of the centre; the 12 at exactly 10 get alpha
  // 0, leaving 305.
  EXPECT_EQ(count(disc, false), 317);
  EXPECT_EQ(count(disc, true), 305);
  const TrayIcon ring = GenerateTrayIcon(4, true);
  // The hole drops the 45 points nearer than 3.8, so 317 becomes 272 and 305 becomes 260.
  EXPECT_EQ(count(ring, false), 272);
  EXPECT_EQ(count(ring, true), 260);
  EXPECT_EQ(GenerateTrayIcon(0, true), ring);
  EXPECT_EQ(GenerateTrayIcon(2, false), disc);

  const std::array<uint8_t, 3> colours[] = {
      {63, 185, 80}, {210, 153, 34}, {248, 81, 73}, {239, 68, 68}, {139, 148, 158}};
  for (unsigned level = 0; level < 5; ++level) {
    SCOPED_TRACE(level);
    auto centre = pixel(GenerateTrayIcon(level, false), 11, 11);
    EXPECT_EQ((std::array<uint8_t, 3>{centre[0], centre[1], centre[2]}), colours[level]);
  }
}

TEST(WindowIconTest, StarburstOnARoundedDarkSquare) {
  const WindowIcon icon = GenerateWindowIcon();
  static_assert(sizeof(icon) == 4096);
  auto at = [&](int row, int col) {
    const uint8_t* p = &icon[size_t(row * kWindowIconSize + col) * 4];
    return std::array<uint8_t, 4>{p[0], p[1], p[2], p[3]};
  };
  // The rounded corners are cut away; the edges between them are not.
  for (auto [row, col] : {std::pair{0, 0}, {0, 31}, {31, 0}, {31, 31}, {1, 1}})
    EXPECT_EQ(at(row, col)[3], 0) << row << "," << col;
  EXPECT_EQ(at(0, 16), (std::array<uint8_t, 4>{22, 22, 26, 255}));
  // Yellow at the heart, orange out along a ray, dark between the rays.
  const auto heart = at(16, 16), tip = at(16, 27), between = at(6, 20);
  EXPECT_EQ(heart[0], 255);
  EXPECT_GT(heart[1], 200);
  EXPECT_EQ(tip[0], 255);
  // The distance here is about 11.5, so the blend is 0.885 of the way to orange and green comes to
  // 133.
  EXPECT_LT(tip[1], 160);
  EXPECT_GT(tip[1], 100);
  EXPECT_EQ(between, (std::array<uint8_t, 4>{22, 22, 26, 255}));
  // Eight rays: the same picture turned a quarter.
  for (int r = 0; r < kWindowIconSize; ++r)
    for (int c = 0; c < kWindowIconSize; ++c)
      ASSERT_EQ(at(r, c), at(c, kWindowIconSize - 1 - r)) << r << "," << c;
}

}  // namespace
}  // namespace quorlane::desktop
