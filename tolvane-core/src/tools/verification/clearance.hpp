// How far apart two placed footprints are: their placement anchors, or the
// boxes of their authored courtyards. Only authored courtyards are measured;
// a footprint without one is reported as such, never stood in for by its
// pads, so a "clear" answer is never built from the wrong outline.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/board_geometry.hpp"

namespace tolvane::core {
struct LiveBoardContext;
}

namespace tolvane::core::verification {

// The footprint's reference: the "Reference" property, else its reference
// text, else none.
std::optional<std::string> read_footprint_reference(sexp::SexpNode footprint);

// The anchor (x, y) of the one footprint with that reference; fails when it is
// missing, ambiguous or has no readable anchor.
Result<std::pair<double, double>> footprint_anchor_position(sexp::SexpNode board, std::string_view reference);

// A found courtyard, or why there is none ("authored_courtyard_missing",
// "courtyard_geometry_unreadable").
using CourtyardLookup = std::variant<sexp::FootprintBox, std::string>;
Result<CourtyardLookup> authored_courtyard_of(sexp::SexpNode board, std::string_view reference);

// The courtyard-mode answer; `source` is "ipc" or "saved_file".
Result<CallToolResult> measure_courtyard_clearance(sexp::SexpNode board, const std::string& ref1,
                                                   const std::string& ref2, const std::string& source);

// A length kept to the micrometre, halves away from zero.
double round_to_micrometre(double mm);

// The two footprints to measure between and how: "anchor" (a mode that is no
// text too) or "courtyard".
struct ClearanceRequest {
  std::string board;
  std::string ref1;
  std::string ref2;
  std::string mode = "anchor";
};
Result<ClearanceRequest> read_clearance_request(const json& args);

// The handler; the live board is read when KiCad holds exactly this board.
ToolAnswer check_clearance(const ClearanceRequest& request, const LiveBoardContext& live);

}  // namespace tolvane::core::verification
