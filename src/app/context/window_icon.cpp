/*
 * Rasterises the built-in icon once. Each pixel is tested against a rounded-square tile and a
 * letter made of rectangles and half discs, then written opaque white or navy, or left
 * transparent.
 */
#include "app/context/window_icon.hpp"

#include <array>

namespace app_context {
namespace {

constexpr int side = 256;

// A white "B" on a rounded navy square with transparent corners.
bool in_disc(int x, int y, int cx, int cy, int r) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r; }

// A "D": a box with a half disc on its right edge.
bool in_bowl(int x, int y, int left, int top, int right, int bottom) {
  int r = (bottom - top) / 2;
  if (x >= left && x <= right && y >= top && y <= bottom) return true;
  // The half disc is centred on the right edge at mid-height, with half the height as its radius.
  // The x > right test keeps only its right half.
  return x > right && in_disc(x, y, right, top + r, r);
}

bool in_letter(int x, int y) {
  bool outer = in_bowl(x, y, 78, 52, 140, 128) || in_bowl(x, y, 78, 124, 150, 204);
  bool counter = in_bowl(x, y, 110, 80, 140, 100) || in_bowl(x, y, 110, 152, 150, 176);
  // The upper and lower bowls overlap in rows 124–128, which joins the letter; the two smaller
  // bowls cut out its holes.
  return outer && !counter;
}

bool in_tile(int x, int y) {
  constexpr int radius = 48;
  // Clamping into the inner square [48, 207] makes the disc test pass trivially there, so only
  // corner pixels are really measured. For example, (0,0) against centre (48,48) gives 4608 >
  // 2304, so that pixel is transparent.
  int cx = x < radius ? radius : (x >= side - radius ? side - 1 - radius : x);
  int cy = y < radius ? radius : (y >= side - radius ? side - 1 - radius : y);
  return in_disc(x, y, cx, cy, radius);
}

std::array<std::uint8_t, side * side * 4> draw() {
  std::array<std::uint8_t, side * side * 4> image{};
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      std::uint8_t* p = &image[static_cast<std::size_t>((y * side + x) * 4)];
      // The array was zero-initialised, so skipped pixels keep alpha 0.
      if (!in_tile(x, y)) continue;  // transparent
      if (in_letter(x, y)) {
        p[0] = p[1] = p[2] = 0xff;
      } else {
        p[0] = 0x1d, p[1] = 0x35, p[2] = 0x57;
      }
      p[3] = 0xff;
    }
  return image;
}

}  // namespace

RgbaImage default_window_icon() {
  static const std::array<std::uint8_t, side * side * 4> pixels = draw();
  return {pixels, side, side};
}

}  // namespace app_context
