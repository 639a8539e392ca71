// The fab-house rules that the manufacturing checks and the design review's
// DFM audit share: the smallest trace a fab house makes, and the board's own
// minimum track width with where it was read.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_sexp/node.hpp"

namespace tolvane::core::routing {

// The fab house's smallest trace, in millimetres: 0.127 for "jlcpcb", 0.1
// for "pcbway", 0.152 for "oshpark", 0.15 for any other text (the name is
// compared exactly, case included).
double fab_min_trace_width_mm(std::string_view fab_house);

// The number after the first "(<key> " of the raw text, up to the next ")".
std::optional<double> board_text_number(std::string_view board_text, std::string_view key);

// The board's minimum track width and where it was read, in this order: a
// (min_trace_width ...) entry of the board text, KiCad 5's (trace_min ...),
// then board.design_settings.rules.min_track_width of the sibling .kicad_pro.
// None when no minimum is known; a 0, which KiCad writes for "no minimum", is
// none too.
struct BoardMinTraceWidth {
  double millimetres = 0;
  std::string source;
};
std::optional<BoardMinTraceWidth> board_min_trace_width(std::string_view board_text,
                                                        const std::filesystem::path& board);

// Whether a line, arc, rect, circle, poly or curve is drawn on Edge.Cuts: the
// board's own graphics (gr_...), and with `footprint_graphics` a footprint's
// too (fp_...; outlines and cut-outs are often drawn inside a footprint). A
// shape the geometry readers cannot measure, such as a KiCad 5 arc, counts.
bool has_edge_cuts_graphic(sexp::SexpNode root, bool footprint_graphics = false);

}  // namespace tolvane::core::routing
