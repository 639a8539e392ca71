// The two footprint-graphics tools of toolset pcb_components, as clients see
// them; their handlers follow in listing.cpp and editing.cpp.
#include "board_graphics_tools.hpp"

#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/board/live_board.hpp"

namespace tolvane::core::pcb_components {

// Each definition ties a published schema to the reader that checks the arguments and the handler
// that takes the reader's request type. Both tools are bound to the live-board context and marked
// LiveOnly, as neither handler has a saved-file road.
std::vector<ToolDefinition> board_footprint_graphics_tool_definitions() {
  using schema::object;
  json reference = schema::string("Exact reference designator, e.g. J2");
  json point = object({{"x", schema::number()}, {"y", schema::number()}}, {"x", "y"});
  json points = schema::array_of(std::move(point),
                                 "Replacement vertices in footprint-local millimetres, at least 3 of them distinct");
  // `minItems` counts entries and cannot see repeats. The vertices A, B, A satisfy it, yet
  // `read_polygon_points_arg` refuses them because only two are distinct, so the reader's own
  // check is still needed.
  points["minItems"] = 3;

  std::vector<ToolDefinition> tools;
  // `layer` is left out of the required list, and the handler then lists the graphics of every
  // layer. `reference` is copied here because the edit tool's schema uses it again.
  tools.push_back(make_tool(
      "list_board_footprint_graphics",
      "List the graphic shapes (silkscreen, fabrication, courtyard and similar artwork) inside one placed footprint, "
      "with points in footprint-local millimetres as its .kicad_mod shows them. Reports no pads, texts, fields, "
      "zones or models. A polygon's `points` are its first outline's nodes as KiCad stores them: {x, y}, or {arc: "
      "{start, mid, end}} for a rounded edge. Requires KiCad running with the requested board open. A polygon with "
      "one outline, no holes, no arc nodes and a UUID is editable with edit_board_footprint_graphic.",
      object({{"board", schema::string()},
              {"reference", reference},
              {"layer", schema::string("Only report items on this KiCad layer, e.g. F.SilkS")}},
             {"board", "reference"}),
      bind_request(read_footprint_graphics_request, list_board_footprint_graphics, &live_board_context),
      BoardStateClass::LiveOnly));
  // All four members are required, since the edit has no default target or outline. `points` is
  // moved because this is its last use; another tool sharing it would have to be added with a
  // copy.
  tools.push_back(make_tool(
      "edit_board_footprint_graphic",
      "Replace the vertices of one polygon inside a placed footprint, by the UUID list_board_footprint_graphics "
      "reports. Points are footprint-local millimetres; the outline stays closed and every other property is kept. "
      "Refuses any other shape kind, a polygon with several outlines or holes, and a UUID that is not one of the "
      "footprint's graphics. Requires KiCad running with the requested board open; one KiCad undo step, proven by a "
      "fresh readback.",
      object({{"board", schema::string()},
              {"reference", reference},
              {"uuid", schema::string("The polygon's UUID from list_board_footprint_graphics")},
              {"points", std::move(points)}},
             {"board", "reference", "uuid", "points"}),
      bind_request(read_footprint_graphic_edit_request, edit_board_footprint_graphic, &live_board_context),
      BoardStateClass::LiveOnly));
  return tools;
}

}  // namespace tolvane::core::pcb_components
