// PNG coding of 8-bit RGBA pixel buffers (straight alpha, rows top to bottom).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"

namespace tolvane::render {

struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // width × height × 4 bytes: red, green, blue, alpha
};

// The most a decoded image may occupy. A PNG header can announce any size in a
// few bytes, so the announced size is checked before anything is allocated.
inline constexpr std::uint64_t kDecodeLimitBytes = 512ull << 20;

// Any PNG (palette, grey, 16-bit, with or without transparency) as 8-bit RGBA.
Result<RgbaImage> decode_png(std::string_view bytes, std::uint64_t limit_bytes = kDecodeLimitBytes);

// A complete PNG file, colour type RGBA at 8 bits a channel, whatever the
// pixels (an opaque image is not reduced to RGB), default compression, from
// rows `stride` bytes apart, each width × 4 bytes of RGBA.
Result<std::string> encode_png(std::uint32_t width, std::uint32_t height, const std::uint8_t* rgba,
                               std::size_t stride);

}  // namespace tolvane::render
