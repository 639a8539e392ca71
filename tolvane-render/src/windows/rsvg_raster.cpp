// The Windows build has no SVG renderer yet: librsvg, which the Linux build
// draws with, cannot be cross-built from Debian's packages (it needs Rust's
// standard library for Windows and the GLib, Pango and cairo stacks). Every
// rendering is refused with a reason instead.
#include "tolvane_render/raster.hpp"

namespace tolvane::render {

const std::string& renderer_id() {
  static const std::string id = "none";
  return id;
}

Result<RenderedPng> rasterize_svg_to_png(std::string_view, std::uint32_t width_px) {
  if (width_px < 1 || width_px > 8192) return fail("width_px must be 1..=8192, got " + std::to_string(width_px));
  return fail("SVG rendering is not available in the Windows build of tolvane yet");
}

}  // namespace tolvane::render
