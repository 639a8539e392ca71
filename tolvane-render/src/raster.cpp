#include "tolvane_render/raster.hpp"

#include <cmath>
#include <limits>

namespace tolvane::render {

std::size_t first_visible_text(std::string_view svg) {
  // The scan is of the bytes: decoding invalid UTF-8 to U+FFFD first would
  // never create or remove an ASCII character, so the answer is the same.
  for (size_t at = svg.find("<text"); at != std::string_view::npos; at = svg.find("<text", at + 1)) {
    const size_t end = svg.find('>', at);
    const std::string_view tag = svg.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (tag.find("opacity=\"0\"") == std::string_view::npos) return at;
    if (end == std::string_view::npos) break;
    at = end;
  }
  return std::string_view::npos;
}

std::uint32_t scaled_height(float w, float h, std::uint32_t width_px) {
  const float scale = static_cast<float>(width_px) / w;
  const float height = std::round(h * scale);
  if (!(height >= 1.0f)) return 1;
  if (height >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(height);
}

}  // namespace tolvane::render
