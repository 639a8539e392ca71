// The verification tools that read and set what KiCad checks a board against
// in the saved project files: the board-wide rule minimums and the
// pre-defined sizes of the .kicad_pro, and the per-layer minimums kept as
// rules in the .kicad_dru.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/kicad/project_settings.hpp"
#include "custom_rules.hpp"

namespace tolvane::core::verification {

// The six minimums under board.design_settings.rules, reported under the
// argument names: each as stored, or null when the file lacks it.
Result<json> read_design_rules(const design_rules::ProjectSettings& project);

// The board a project-file reading names.
struct BoardRequest {
  std::string board;
};
Result<BoardRequest> read_board_request(const json& args);

// The minimums a set names, in the order the tool lists its arguments
// (min_clearance, min_trace_width, min_via_size, min_via_drill,
// min_hole_to_hole, min_hole_clearance), none for one not given. Their range
// is checked once the board is known not to be held by KiCad, as it always
// was.
struct DesignRulesRequest {
  std::string board;
  std::array<std::optional<double>, 6> minimums;
};
Result<DesignRulesRequest> read_design_rules_request(const json& args);

ToolAnswer get_design_rules(const BoardRequest& request, const LiveBoardContext& context);
ToolAnswer set_design_rules(const DesignRulesRequest& request, const LiveBoardContext& context);

// The stored lists as they are, or the one-row "use netclass" placeholder for
// a list the value does not hold as an array.
struct PredefinedSizes {
  json track_widths;
  json via_dimensions;
};
PredefinedSizes read_predefined_sizes(const json& settings);
// The list to store: the 0 row first, then the given rows as reals, repeats
// dropped; or the plain-text refusal of the first bad row, in the words of
// KiCad's range of lengths. A 0 row is KiCad's "use netclass" row: a list
// given may lead with it, as get_predefined_sizes shows it, and a 0 anywhere
// else is a size KiCad cannot route with; a list KiCad stored is read with
// every 0 row folded into the first.
enum class ZeroRows : std::uint8_t { leading_only, folded };
Result<json> normalize_track_widths(const json& rows, ZeroRows zeros);
Result<json> normalize_via_dimensions(const json& rows, ZeroRows zeros);

// The lists a set replaces, each normalized as it will be stored; none for a
// list not given. At least one is given.
struct PredefinedSizesRequest {
  std::string board;
  std::optional<json> track_widths;
  std::optional<json> via_dimensions;
};
Result<PredefinedSizesRequest> read_predefined_sizes_request(const json& args);

ToolAnswer get_predefined_sizes(const BoardRequest& request, const LiveBoardContext& context);
ToolAnswer set_predefined_sizes(const PredefinedSizesRequest& request, const LiveBoardContext& context);

// Nothing for F.Cu, B.Cu and In1.Cu to In30.Cu; otherwise the refusal on
// "layer", saying what the name is instead (another board layer, a display
// name, or no layer at all).
Status check_copper_layer_name(std::string_view layer);

// A copper layer and the minimums to set on it, in nanometres, in the order
// of kConstraintKinds; at least one is given.
struct LayerConstraintsRequest {
  std::string board;
  std::string layer;
  KindMinimums minimums;
};
Result<LayerConstraintsRequest> read_layer_constraints_request(const json& args);
ToolAnswer set_layer_constraints(const LayerConstraintsRequest& request, const LiveBoardContext& context);

}  // namespace tolvane::core::verification
