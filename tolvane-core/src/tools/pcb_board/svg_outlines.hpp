// The outlines of an SVG drawing as polygons: curves flattened into 16
// points each, basic shapes read as the paths they stand for, transforms
// applied, and the viewBox origin moved to (0, 0). The SVG is caller input: it
// is parsed without fetching or reading anything it names (no DTD, no
// external entity, no image), and refused above a size limit.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"

namespace tolvane::core::pcb_board {

struct SvgPoint {
  double x = 0;
  double y = 0;
  friend bool operator==(const SvgPoint&, const SvgPoint&) = default;
};
using SvgOutline = std::vector<SvgPoint>;

struct SvgOutlines {
  std::vector<SvgOutline> outlines;  // document order; each has at least 2 points
  double width = 0;                  // user units; 0 when the drawing gives none
  double height = 0;
};

inline constexpr std::size_t kMaxSvgBytes = 16u * 1024u * 1024u;

Result<SvgOutlines> read_svg_outlines(std::string_view svg_text);
// (x + px * s, y + py * s) with s = width_mm / svg_width, or 1 when the
// drawing's width is not above 0.
std::vector<SvgOutline> place_svg_outlines(std::vector<SvgOutline> outlines, double svg_width, double width_mm,
                                           double x, double y);

// One outline as a filled gr_poly item: a line feed and two spaces first, no
// line feed after, a fresh UUID, the layer quoted.
std::string svg_polygon_text(std::span<const SvgPoint> outline, std::string_view layer);

}  // namespace tolvane::core::pcb_board
