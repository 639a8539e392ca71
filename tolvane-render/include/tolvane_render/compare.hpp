// Pixel comparison of a baseline image with a fresh rendering: how many pixels
// changed visibly, where, and how much of the drawing's content that is.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tolvane_platform/error.hpp"

namespace tolvane::render {

struct PixelBox {
  std::uint32_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;  // inclusive, origin top-left
};

struct ImageDiff {
  std::uint64_t changed_pixels = 0;
  std::uint64_t total_pixels = 0;    // canvas: the wider width × the taller height
  std::uint64_t content_pixels = 0;  // not background in at least one image
  double changed_pct_of_page = 0;    // three decimals
  double changed_pct_of_content = 0;
  std::optional<PixelBox> changed_box;  // none when nothing changed
};

// A channel difference above this is a visible change.
inline constexpr int kChangeThreshold = 8;

// `baseline` is the reference: the background colour is its most frequent
// one. Failures: "before image did not decode" / "after image did not decode".
Result<ImageDiff> compare_images(std::string_view baseline, std::string_view current);

}  // namespace tolvane::render
