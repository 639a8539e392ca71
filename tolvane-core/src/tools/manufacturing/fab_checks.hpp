// The checks before an order, from the saved board file alone: the
// pre-flight validation (board facts, the project's design-rule floor and
// KiCad's DRC through kicad-cli) and the rough cost estimate of a built-in
// price model per fab house. Neither consults KiCad's editor or writes a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_core/json.hpp"
#include "tolvane_core/server_context.hpp"
#include "tolvane_core/tool_result.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core::manufacturing {

// ---- cost estimate ----

struct CostBoardFacts {
  std::uint64_t component_count = 0;
  std::uint64_t board_copper_layers = 0;
  double width_mm = 0;  // the Edge.Cuts extents; 0 x 0 without an outline
  double height_mm = 0;
};
CostBoardFacts cost_board_facts(sexp::SexpNode root);

struct CostFigures {
  double pcb_fabrication = 0;
  double smt_assembly = 0;
  double components = 0;
  double total = 0;
};
// The price model; `quantity` is at least 1.
CostFigures price_board(std::string_view fab_house, std::uint64_t quantity, std::uint64_t copper_layers,
                        std::uint64_t component_count);
// "$" and the amount with two decimals.
std::string dollar_text(double amount);

Result<CallToolResult> estimate_cost_body(const json& args, const ServerContext& ctx);

// ---- validation ----

// The fab house's smallest trace, in millimetres: 0.127 for "jlcpcb", 0.1
// for "pcbway", 0.152 for "oshpark", 0.15 for any other text.
double fab_min_trace_width_mm(std::string_view fab_house);

// The number after the first "(<key> " of the raw text, up to the next ")".
std::optional<double> board_text_number(std::string_view board_text, std::string_view key);

// The board's minimum track width and where it was read, in this order: a
// (min_trace_width ...) entry of the board text, KiCad 5's (trace_min ...),
// then board.design_settings.rules.min_track_width of the sibling .kicad_pro.
// None when no minimum is known.
struct BoardMinTraceWidth {
  double millimetres = 0;
  std::string source;
};
std::optional<BoardMinTraceWidth> board_min_trace_width(std::string_view board_text,
                                                        const std::filesystem::path& board);

// Whether the root holds a board graphic item (gr_line, gr_arc, gr_rect,
// gr_circle, gr_poly, gr_curve) on Edge.Cuts.
bool has_edge_cuts_graphic(sexp::SexpNode root);

// Distinct nets of the board and its segments, vias and arcs.
struct NetsAndTracks {
  std::uint64_t nets = 0;
  std::uint64_t tracks = 0;
};
NetsAndTracks count_nets_and_tracks(sexp::SexpNode root);

Result<CallToolResult> validate_for_manufacturing_body(const json& args, const ServerContext& ctx);

}  // namespace tolvane::core::manufacturing
