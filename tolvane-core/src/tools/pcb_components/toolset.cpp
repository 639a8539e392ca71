// The pcb_components toolset: footprints on a board. Its own sixteen tools in
// the order clients see them; the placed-footprint graphics, 3D-model and
// library-refresh tools are appended by their own modules.
#include <memory>
#include <string>

#include "board_graphics_tools.hpp"
#include "component_tools.hpp"
#include "placed_models.hpp"
#include "refresh.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tools/toolsets.hpp"

namespace tolvane::core {
namespace {

// Shorthand for a string without a description, used where the argument's name says enough.
json str() { return schema::string(); }
// The same for numbers. Coordinates that need a unit or direction explained call schema::number
// with a text instead.
json num() { return schema::number(); }

}  // namespace

// Builds the list anew on each call. Every entry joins a name, a description, an argument schema,
// a bound handler and a board state class. bind_request pairs a reader, which turns json into a
// request, with the function that carries it out, so the schema and its reader have to be changed
// together.
std::vector<ToolDefinition> pcb_components_tools() {
  using schema::object;
  using schema::with_default;
  // Local short names for the board state classes, passed as the last argument of make_tool. This
  // one marks tools that prefer the live board.
  constexpr auto Fallback = BoardStateClass::LivePreferred;
  // For tools that need KiCad to hold the board. The repair tool shows what this means: its
  // handler answers a closed board with an error and does not touch the file.
  constexpr auto Ipc = BoardStateClass::LiveOnly;
  // For a tool that does not depend on whether KiCad has the board open.
  constexpr auto None = BoardStateClass::Independent;

  std::vector<ToolDefinition> tools;

  // Rotation and layer have defaults and are therefore missing from the required list. The other
  // tools follow the same pattern: an argument with a default is never listed as required.
  tools.push_back(make_tool("place_component",
                            "Place a footprint on the PCB at the given position and layer via KiCAD IPC.",
                            object({{"board", str()},
                                    {"footprint", schema::string("Library:Footprint, e.g. Resistor_SMD:R_0402")},
                                    {"reference", str()},
                                    {"x", num()},
                                    {"y", num()},
                                    {"rotation", with_default(num(), 0)},
                                    {"layer", with_default(str(), "F.Cu")}},
                                   {"board", "footprint", "reference", "x", "y"}),
                            bind_request(pcb_components::read_place_component, pcb_components::place_component,
                   &live_board_context), Fallback));
  // Both coordinates are required, so a client that wants to shift one axis must send the present
  // value of the other as well.
  tools.push_back(make_tool(
      "move_component",
      "Move a placed footprint to a new X/Y, keeping its rotation. Uses KiCAD IPC when KiCad holds the board, "
      "otherwise edits the closed board file; `source` says which.",
      object({{"board", str()}, {"reference", str()}, {"x", num()}, {"y", num()}}, {"board", "reference", "x", "y"}),
      bind_request(pcb_components::read_move_component, pcb_components::move_component, &live_board_context),
      Fallback));
  // The angle is absolute, so sending 90 twice leaves the part at 90 and not at 180. That makes a
  // repeated call harmless.
  tools.push_back(make_tool(
      "rotate_component",
      "Set a placed footprint's absolute rotation, keeping its position. Uses KiCAD IPC when KiCad holds the board, "
      "otherwise edits the closed board file; `source` says which.",
      object(
          {{"board", str()},
           {"reference", str()},
           {"rotation", schema::number("New absolute angle in degrees, counter-clockwise as KiCad shows the board")}},
          {"board", "reference", "rotation"}),
      bind_request(pcb_components::read_rotate_component, pcb_components::rotate_component, &live_board_context),
      Fallback));
  // The layer names the side to end up on and has no default. A flip without a target would undo
  // itself when repeated; with one, the second call finds nothing to change.
  tools.push_back(make_tool(
      "flip_component",
      "Flip a placed footprint to the other side of the board, about its own position. When KiCad holds the "
      "board, uses KiCad's native flip (10.0.6 or newer; older is refused). Otherwise edits the closed board file, "
      "leaving 3D models as they are. A footprint already on the requested side is left alone, with `changed: "
      "false`.",
      object({{"board", str()},
              {"reference", str()},
              {"layer", schema::enumeration({"F.Cu", "B.Cu"}, "Side to end up on")}},
             {"board", "reference", "layer"}),
      bind_request(pcb_components::read_flip_component, pcb_components::flip_component,
                   &live_board_context), Fallback));
  // The schema of one array entry, built on its own for readability. All four fields are required,
  // so each entry states a complete placement and none is half specified.
  json placement = object({{"reference", str()},
                           {"x", schema::number("X in mm on the board")},
                           {"y", schema::number("Y in mm on the board; Y points down")},
                           {"rotation", schema::number("Absolute angle in degrees, counter-clockwise as KiCad shows "
                                                       "the board")}},
                          {"reference", "x", "y", "rotation"});
  // Takes over the entry schema by move; placement must not be used after this.
  json placements = schema::array_of(std::move(placement), "Footprints to place, each by reference, with its new "
                                                           "position and rotation");
  // Added directly to the finished json, so that an empty list is already excluded by the schema.
  // It has to happen before placements is moved into the tool below.
  placements["minItems"] = 1;
  // Groups several moves in one call, so they succeed or fail together and undo as one step,
  // unlike repeated calls of the single-part tools.
  tools.push_back(make_tool(
      "set_component_placements",
      "Set X/Y and rotation for several existing footprints atomically: one undo step when KiCad is reachable, "
      "otherwise one edit of the closed board file.",
      object({{"board", str()}, {"placements", std::move(placements)}}, {"board", "placements"}),
      bind_request(pcb_components::read_set_component_placements, pcb_components::set_component_placements,
                   &live_board_context), Fallback));
  // Shares read_reference_request with find_component, since both take just a board and a
  // reference. A change to that reader affects both tools.
  tools.push_back(make_tool(
      "delete_component", "Remove a footprint from the board via KiCAD IPC.",
      object({{"board", str()}, {"reference", str()}}, {"board", "reference"}),
      bind_request(pcb_components::read_reference_request, pcb_components::delete_component, &live_board_context),
      Ipc));
  // Only the board and reference are required; the value may be left out of a call.
  tools.push_back(make_tool(
      "edit_component", "Update the value or other properties of a placed footprint via KiCAD IPC.",
      object({{"board", str()}, {"reference", str()}, {"value", str()}}, {"board", "reference"}),
      bind_request(pcb_components::read_edit_component, pcb_components::edit_component, &live_board_context), Ipc));
  // The revision cannot be marked as required here because a first dry run has none, so the reader
  // demands it once dry_run is false. A client first sends the board alone, then repeats the call
  // with dry_run false and the returned plan_revision. The references must select the same
  // footprints both times: a plan for R1 and R2 applied with R1 alone gives another revision and
  // is refused as stale.
  tools.push_back(make_tool(
      "repair_corrupted_footprints",
      "Repair one legacy corruption: footprint drawing shapes rewritten as anonymous pads with empty layer sets. "
      "Restores pads and shapes from each footprint's library, keeping placement, identity and pad nets. Dry run "
      "by default; applying needs the exact returned plan revision. Needs KiCad running with this board open.",
      object({{"board", str()},
              {"references", schema::array_of(str(), "Omit to scan every footprint")},
              {"dry_run", with_default(schema::boolean(), true)},
              {"expected_plan_revision", schema::string("plan_revision from a current dry run; required to apply")}},
             {"board"}),
      bind_request(pcb_components::read_repair_corrupted_footprints, pcb_components::repair_corrupted_footprints,
                   &live_board_context), Ipc));
  // Uses the same reader as delete_component with a different handler, and asks for the live board
  // only.
  tools.push_back(make_tool(
      "find_component", "Find a footprint on the board by reference designator and return its position.",
      object({{"board", str()}, {"reference", str()}}, {"board", "reference"}),
      bind_request(pcb_components::read_reference_request, pcb_components::find_component, &live_board_context), Ipc));
  // The detail argument wraps an enumeration in a default, so leaving it out means compact. The
  // description spells out the difference between an empty and a null net because a client that
  // confused them would take an unreadable pad for an unconnected one.
  tools.push_back(make_tool(
      "get_component_pads",
      "Return board-space pad positions, effective rotations, geometry, drills, copper-layer shapes, layers and "
      "nets for a footprint. Reads the board open in KiCad, so unsaved placements show, and falls back to the file "
      "only when no live KiCad holds this board. A pad's 'net' is its net name, \"\" if unconnected, or (reading "
      "the file) null if unreadable: treat null as an error, not an unconnected pad. detail 'full' adds pad ids, "
      "non-copper layers and every layer's geometry.",
      object({{"board", str()},
              {"reference", str()},
              {"detail", with_default(schema::enumeration({"compact", "full"},
                                                          "'compact': copper pads with their shapes; 'full' adds "
                                                          "pad ids, non-copper layers and every layer's geometry"),
                                      "compact")}},
             {"board", "reference"}),
      bind_request(pcb_components::read_get_component_pads, pcb_components::get_component_pads, &live_board_context),
      Fallback));
  // The pad number is a string, since names such as A3 are possible; pad 1 must be sent as "1" and
  // not as a number.
  tools.push_back(make_tool(
      "get_pad_position",
      "Return the live board-space position, effective rotation, geometry, drill, layers and net of one pad on a "
      "footprint.",
      object({{"board", str()},
              {"reference", str()},
              {"pad_number", schema::string("Pad number as the footprint names it, e.g. '1' or 'A3'")}},
             {"board", "reference", "pad_number"}),
      bind_request(pcb_components::read_get_pad_position, pcb_components::get_pad_position, &live_board_context),
      Fallback));
  // Needs nothing but the board and therefore uses the reader for board-only requests.
  tools.push_back(make_tool(
      "get_component_list", "List all footprints on the board with their positions, layers, and values.",
      object({{"board", str()}}, {"board"}),
      bind_request(pcb_components::read_board_request, pcb_components::get_component_list, &live_board_context), Ipc));
  // The row arguments default to one row with no spacing, so a call with count_x 4 and no count_y
  // describes a line of 4 by 1, four copies. With the default prefix and start number the first of
  // them is U1.
  tools.push_back(make_tool(
      "place_component_array", "Place multiple copies of a footprint in a grid or line array via KiCAD IPC.",
      object(
          {{"board", str()},
           {"footprint", str()},
           {"start_x", schema::number("X of the first copy in mm on the board")},
           {"start_y", schema::number("Y of the first copy in mm on the board; Y points down")},
           {"count_x", schema::integer("Number of columns")},
           {"count_y", with_default(schema::integer("Number of rows"), 1)},
           {"spacing_x", schema::number("Column spacing, mm")},
           {"spacing_y", with_default(schema::number("Row spacing, mm"), 0)},
           {"ref_prefix", with_default(schema::string("e.g. R"), "U")},
           {"ref_start", with_default(schema::integer("Number of the first copy's reference, after ref_prefix"), 1)}},
          {"board", "footprint", "start_x", "start_y", "count_x", "spacing_x"}),
      bind_request(pcb_components::read_place_component_array, pcb_components::place_component_array,
                   &live_board_context), Ipc));
  // The target coordinate is required while the axis falls back to x, so a call without an axis is
  // still complete.
  tools.push_back(make_tool(
      "align_components", "Align multiple footprints along a common X or Y axis via KiCAD IPC.",
      object({{"board", str()},
              {"references", schema::array_of(str())},
              {"axis", with_default(schema::string("'x' or 'y'"), "x")},
              {"value", schema::number("Coordinate to align to")}},
             {"board", "references", "value"}),
      bind_request(pcb_components::read_align_components, pcb_components::align_components, &live_board_context), Ipc));
  // The copy needs its own reference because parts are looked up by it. Two footprints sharing one
  // would, for instance, make the repair tool refuse both as ambiguous.
  tools.push_back(make_tool("duplicate_component", "Duplicate an existing footprint at a new position via KiCAD IPC.",
                            object({{"board", str()},
                                    {"reference", str()},
                                    {"new_reference", schema::string("Reference designator of the copy, e.g. 'R12'")},
                                    {"x", num()},
                                    {"y", num()}},
                                   {"board", "reference", "new_reference", "x", "y"}),
                            bind_request(pcb_components::read_duplicate_component, pcb_components::duplicate_component,
                   &live_board_context), Ipc));
  // The only tool in this function bound without live_board_context, which matches its independent
  // class: it renders through kicad-cli and needs no open KiCad session. Without a size the
  // picture is 800 by 600.
  tools.push_back(make_tool(
      "get_board_2d_view",
      "Render the board with kicad-cli as a base64 PNG. This is a 3D render viewed from the top, not a layer plot, "
      "with no layer selection; use export_svg for layer-aware 2D output.",
      object(
          {{"board", str()},
           {"width", with_default(schema::integer("Pixels, clamped to 100-4000; raise it when detail matters"), 800)},
           {"height", with_default(schema::integer("Pixels, clamped to 100-4000"), 600)}},
          {"board"}),
      bind_request(pcb_components::read_get_board_2d_view, pcb_components::get_board_2d_view), None));
  // From here on the definitions come from other modules, each with its own schema and binding.
  // They follow the tools above, so adding one here does not shift the earlier entries.
  tools.push_back(pcb_components::footprint_refresh_tool_definition());
  // This module supplies a whole list, so the loop takes each entry by reference and moves it out
  // instead of copying the definition.
  for (auto& tool : pcb_components::board_footprint_graphics_tool_definitions())
    tools.push_back(std::move(tool));
  // Supplies a single definition and is appended last, which fixes its place at the end of the
  // list.
  tools.push_back(pcb_components::placed_footprint_models_tool_definition());
  return tools;
}

}  // namespace tolvane::core
