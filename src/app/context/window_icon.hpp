// The default window icon compiled into the program: 256 × 256 pixels of
// straight (not premultiplied) RGBA, 8 bits per channel, rows top to bottom.
#pragma once

#include <cstdint>
#include <span>

namespace app_context {

struct RgbaImage {
  std::span<const std::uint8_t> pixels;  // width * height * 4 bytes, static storage
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Drawn once, on first use (thread-safe); the same bytes on every call.
RgbaImage default_window_icon();

}  // namespace app_context
