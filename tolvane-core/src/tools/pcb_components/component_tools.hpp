// The handlers of the pcb_components tools. Each takes the call's arguments
// and the live-board context (where KiCad listens, the board session, the
// sibling-lock inspector), so tests can run a handler against a stand-in
// KiCad with a session and an inspector of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {
struct ServerContext;
}

namespace tolvane::core::pcb_components {

// {footprint, layer, reference, rotation, value, x, y}: one placed footprint
// as find_component answers it and get_component_list lists it.
json footprint_summary_json(const ipc::FootprintSummary& summary);

// A request that names only the board.
struct BoardRequest {
  std::string board;
};
Result<BoardRequest> read_board_request(const json& args);

// A new position of one footprint in mm, or a new absolute angle in degrees.
struct MoveComponentRequest {
  std::string board;
  std::string reference;
  double x = 0;
  double y = 0;
};
struct RotateComponentRequest {
  std::string board;
  std::string reference;
  double rotation = 0;
};
Result<MoveComponentRequest> read_move_component(const json& args);
Result<RotateComponentRequest> read_rotate_component(const json& args);

ToolAnswer get_component_list(const BoardRequest& request, const LiveBoardContext& context);
ToolAnswer move_component(const MoveComponentRequest& request, const LiveBoardContext& context);
ToolAnswer rotate_component(const RotateComponentRequest& request, const LiveBoardContext& context);
// A new footprint from a library, in mm and degrees on a copper layer; a
// copy of a placed one under a new reference; or a grid of new ones, each
// count and spacing as given, the references numbered on from ref_start.
struct PlaceComponentRequest {
  std::string board;
  std::string footprint;
  std::string reference;
  double x = 0;
  double y = 0;
  double rotation = 0;
  std::string layer = "F.Cu";
};
struct DuplicateComponentRequest {
  std::string board;
  std::string reference;
  std::string new_reference;
  double x = 0;
  double y = 0;
};
struct ComponentArrayRequest {
  std::string board;
  std::string footprint;
  double start_x = 0;
  double start_y = 0;
  std::uint64_t count_x = 0;
  std::uint64_t count_y = 1;
  double spacing_x = 0;
  double spacing_y = 0;
  std::string ref_prefix = "U";
  std::uint64_t ref_start = 1;
};
Result<PlaceComponentRequest> read_place_component(const json& args);
Result<DuplicateComponentRequest> read_duplicate_component(const json& args);
// The counts are refused here when the grid is empty, holds more than 10,000
// cells, or numbers its references past 64 bits.
Result<ComponentArrayRequest> read_place_component_array(const json& args);
ToolAnswer place_component(const PlaceComponentRequest& request, const LiveBoardContext& context);
ToolAnswer duplicate_component(const DuplicateComponentRequest& request, const LiveBoardContext& context);
ToolAnswer place_component_array(const ComponentArrayRequest& request, const LiveBoardContext& context);
// One footprint to end on F.Cu or B.Cu; or several placed at once.
struct FlipComponentRequest {
  std::string board;
  std::string reference;
  std::string layer;
};
struct ComponentPlacementsRequest {
  std::string board;
  std::vector<ipc::ComponentPlacement> placements;
};
Result<FlipComponentRequest> read_flip_component(const json& args);
Result<ComponentPlacementsRequest> read_set_component_placements(const json& args);
ToolAnswer flip_component(const FlipComponentRequest& request, const LiveBoardContext& context);
ToolAnswer set_component_placements(const ComponentPlacementsRequest& request, const LiveBoardContext& context);
// One footprint's pads, compact or in full; or one pad by its number, a
// text as the footprint names it.
struct ComponentPadsRequest {
  std::string board;
  std::string reference;
  bool full = false;
};
struct PadPositionRequest {
  std::string board;
  std::string reference;
  std::string pad_number;
};
Result<ComponentPadsRequest> read_get_component_pads(const json& args);
Result<PadPositionRequest> read_get_pad_position(const json& args);
ToolAnswer get_component_pads(const ComponentPadsRequest& request, const LiveBoardContext& context);
ToolAnswer get_pad_position(const PadPositionRequest& request, const LiveBoardContext& context);
// One footprint by reference, to find or delete it, and for an edit the new
// Value text (none only looks the footprint up).
struct ReferenceRequest {
  std::string board;
  std::string reference;
};
struct EditComponentRequest {
  std::string board;
  std::string reference;
  std::optional<std::string> value;
};
Result<ReferenceRequest> read_reference_request(const json& args);
Result<EditComponentRequest> read_edit_component(const json& args);
ToolAnswer edit_component(const EditComponentRequest& request, const LiveBoardContext& context);
ToolAnswer find_component(const ReferenceRequest& request, const LiveBoardContext& context);
ToolAnswer delete_component(const ReferenceRequest& request, const LiveBoardContext& context);
// Footprints lined up on one coordinate, in mm, of the x or the y axis.
struct AlignComponentsRequest {
  std::string board;
  std::vector<std::string> references;
  bool on_y = false;
  double value = 0;
};
Result<AlignComponentsRequest> read_align_components(const json& args);
ToolAnswer align_components(const AlignComponentsRequest& request, const LiveBoardContext& context);
// The footprints to repair (none: every one), and for an apply the revision
// of the dry run it follows.
struct RepairFootprintsRequest {
  std::string board;  // as the client gave it: the revision's first input
  bool dry_run = true;
  std::optional<std::string> expected_revision;
  std::optional<std::set<std::string>> references;
};
Result<RepairFootprintsRequest> read_repair_corrupted_footprints(const json& args);
ToolAnswer repair_corrupted_footprints(const RepairFootprintsRequest& request, const LiveBoardContext& context);
// Renders the saved board with the configured kicad-cli; no IPC.
// The picture's size in pixels, each held within 100..4000.
struct BoardViewRequest {
  std::string board;
  std::uint32_t width = 800;
  std::uint32_t height = 600;
};
Result<BoardViewRequest> read_get_board_2d_view(const json& args);
ToolAnswer get_board_2d_view(const BoardViewRequest& request, const ServerContext& context);

// The short form of one pad's JSON: copper layers only, the drill only where
// there is one (or the pad type needs one), and per-layer geometry only when
// it differs from the pad's own.
json compact_pad_row(const json& pad);

// What a native flip came to: the flip object, the refusal of a KiCad
// without the command, or the report of a flip the read-back cannot confirm.
CallToolResult native_flip_result(ipc::FlipOutcome outcome);

// The `placements` member, every entry fully given and no reference listed
// twice; the first offending entry is named by its path.
Result<std::vector<ipc::ComponentPlacement>> parse_placements_argument(const json& args);

}  // namespace tolvane::core::pcb_components
