// SVG to PNG, deterministically: the SVGs kicad-cli exports draw every string
// as stroke-font paths, so no font is needed; an SVG that still holds visible
// <text> is refused rather than drawn with whatever fonts a machine has.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tolvane_platform/error.hpp"

namespace tolvane::render {

struct RenderedPng {
  std::string data;  // a complete PNG file, 8-bit RGBA, every pixel opaque
  std::uint32_t width_px = 0;   // always the width asked for
  std::uint32_t height_px = 0;  // from the SVG's aspect ratio
};

// Widths 1..8192; the image is `width_px` wide on a white background, the
// drawing scaled evenly on both axes.
Result<RenderedPng> rasterize_svg_to_png(std::string_view svg, std::uint32_t width_px);

// The height for a drawing of intrinsic size w × h (one unit) at `width_px`,
// computed in single precision: h × (width_px ÷ w), rounded half away from
// zero, at least 1, at most the largest 32-bit value.
std::uint32_t scaled_height(float w, float h, std::uint32_t width_px);

// The first `<text` tag (also `<textPath`, `<textArea`, ...) whose tag text
// does not contain `opacity="0"`, as a byte offset; npos when none.
std::size_t first_visible_text(std::string_view svg);

// "librsvg-<major>.<minor>.<micro>" of the library this process runs with, so
// a library update shows up in the visual baselines as a different renderer.
const std::string& renderer_id();

}  // namespace tolvane::render
