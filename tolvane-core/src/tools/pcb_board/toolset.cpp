// The pcb_board toolset: setting a board up (outline, size, layers, zones,
// texts, mounting holes, artwork) on the board open in KiCad where it can, and
// in the saved .kicad_pcb only where that is known to be safe. The bodies are
// in tools/pcb_board/, the live stackup read, the last tool, in stackup.cpp; a
// tool whose body has not been built yet answers that it is not available in
// this build.
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tool/argument_glossary.hpp"
#include "tolvane_core/board/zones.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tools/zone_request.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "pcb_board_tools.hpp"
#include "stackup_tool.hpp"

namespace tolvane::core {
namespace {

// The schema calls written out below share this one for their 'board' property, so a description
// or constraint added here shows up in each of those tools at once. add_zone takes its schema from
// add_zone_input_schema, so a change here does not reach the schema built in that call.
json board_argument() { return schema::string(); }
// The default arrives as json, so the caller's literal fixes its number type: 0 is held as an
// integer, while 1.0 and 3.2 are held as floating point. Changing a literal's form therefore
// changes the published schema, even when the value stays equal.
json number_default(const char* description, json value) {
  return schema::with_default(schema::number(description), std::move(value));
}
// The published minimum is the integer 0, not 0.0.
json number_default_at_least_zero(const char* description) {
  // The default is 0, which sits exactly on the minimum set next, so leaving the argument out
  // never breaks the schema's own limit.
  json n = number_default(description, 0);
  // The key is set on the object that with_default returned, so it stands beside 'default' in the
  // same property. Only the lower bound is put there: an upper bound that depends on other
  // arguments, such as half the shorter side, cannot be a fixed number and is left to the
  // description.
  n["minimum"] = 0;
  return n;
}

}  // namespace


// Builds a fresh list on each call. An entry ties together a name, the text a client reads, an
// input schema, a bound handler and a BoardStateClass. bind_request pairs a reader, which turns
// the JSON arguments into a request struct, with a body that takes that struct, as
// read_active_layer and set_active_layer do at the end. The property names in a schema must stay
// the keys its reader looks up, and the required list must agree with what the reader insists on.
std::vector<ToolDefinition> pcb_board_tools() {
  using C = BoardStateClass;
  std::vector<ToolDefinition> tools;
  // The origin is the rectangle's top-left corner and is optional. Width 100 and height 80 with
  // both origins left out describe a board whose left and top edges are at 0, so its right edge is
  // at 100 and its bottom edge at 80.
  tools.push_back(make_tool(
      "set_board_size",
      "Replace the board outline with a rectangle of the given dimensions on the Edge.Cuts layer: the old outline's "
      "lines are deleted and four new ones drawn, or just the four on a board with no outline. Refuses before "
      "writing anything when Edge.Cuts holds a shape other than a line (an arc, circle, rectangle, polygon or "
      "curve), or when its lines draw more than one outline, such as a cut-out or slot inside the board. Acts on the "
      "board open in KiCad when it is reachable, else on the file — 'source' says which.",
      schema::object({{"board", board_argument()},
                      {"width", schema::number("Board width in mm")},
                      {"height", schema::number("Board height in mm")},
                      {"origin_x", number_default("Left edge", 0)},
                      {"origin_y", number_default("Top edge", 0)}},
                     {"board", "width", "height"}),
      bind_request(pcb_board::read_board_size, pcb_board::set_board_size_in, &live_board_context), C::LivePreferred));
  // Classed Independent although it is bound with the live context. One answer can mix two
  // sources: with KiCad reachable the counts come from the open board while the paper size still
  // comes from the file, so callers must allow for a null there even when the rest is filled in.
  tools.push_back(make_tool(
      "get_board_info",
      "Return title, revision, company, layer count, paper size and net count (excluding the unconnected "
      "pseudo-net). Reads the board open in KiCad when reachable, else the file. Paper size always comes from the "
      "file, and is null when the file can't be read. From the file, counts are KiCad's, in every format from KiCad 4 "
      "on; a count the file cannot settle is null and 'unavailable_counts' says why.",
      schema::object({{"board", board_argument()}}, {"board"}),
      bind_request(pcb_board::read_board_request, pcb_board::get_board_info_in,
                   &live_board_context),
      C::Independent));
  // Shares read_board_source_request and board_source_schema() with get_layer_list. A change to
  // how 'board_source' is read or published alters both tools, so keep the two in step.
  tools.push_back(make_tool(
      "get_board_extents",
      "Return the box enclosing the board's footprints (without their text), graphics, tracks, vias and zones, plus "
      "board text and dimensions when KiCad measures them. Reads the board open in KiCad where it can, so unsaved "
      "edits count; 'board_source' selects that. 'unavailable_item_classes' and 'unmeasured_item_counts' say what "
      "was left out.",
      schema::object({{"board", board_argument()}, {"board_source", board_source_schema()}}, {"board"}),
      bind_request(pcb_board::read_board_source_request, pcb_board::get_board_extents_in,
                   &live_board_context), C::LivePreferred));
  tools.push_back(make_tool(
      "get_layer_list",
      "Return the board's enabled layers with names and types. Reads the board open in KiCad where it can, so an "
      "unsaved stackup change shows; 'board_source' selects that. Layer ids and signal/power/user types stay "
      "file-backed; 'sources' says where each part came from.",
      schema::object({{"board", board_argument()}, {"board_source", board_source_schema()}}, {"board"}),
      bind_request(pcb_board::read_board_source_request, pcb_board::get_layer_list_in,
                   &live_board_context), C::LivePreferred));
  // The one entry built here that is classed ClosedOnly; the other tools that change the board are
  // LivePreferred. The accepted layer types are named only in the description, so the schema
  // itself admits any string, and a call without 'layer_type' means 'signal'.
  tools.push_back(make_tool(
      "add_layer", "Add a new inner copper or technical layer to the board layer stack.",
      schema::object({{"board", board_argument()},
                      {"layer_name", schema::string("e.g. In1.Cu")},
                      {"layer_type",
                       schema::with_default(schema::string("'signal', 'power', 'mixed' or 'jumper'"), "signal")}},
                     {"board", "layer_name"}),
      bind_request(pcb_board::read_add_layer, pcb_board::add_layer_in, &live_board_context), C::ClosedOnly));
  // Bound without live_board_context because the body looks at no board, open or saved. Listing
  // the tool still gives a client a definite answer with a reason.
  tools.push_back(make_tool(
      "set_active_layer",
      "Always returns unsupported_capability: KiCad's IPC can't set the editor's active layer. It never writes to "
      "the board file.",
      schema::object({{"board", board_argument()}, {"layer", schema::string("e.g. F.Cu")}}, {"board", "layer"}),
      bind_request(pcb_board::read_active_layer, pcb_board::set_active_layer), C::Independent));
  // Two opposite corners fix the rectangle. From (0, 0) to (50, 30) the shorter side is 30, so
  // corner_radius may go up to 15; left out, it is 0 and the corners are sharp.
  tools.push_back(make_tool(
      "add_board_outline",
      "Add a rectangular board outline on Edge.Cuts, optionally with circular rounded corners. This appends: on a "
      "board with an outline it leaves two overlapping outlines and a DRC failure, so to replace one, call "
      "delete_graphics(layer='Edge.Cuts') first.",
      schema::object({{"board", board_argument()},
                      {"x1", schema::number("Top-left, mm")},
                      {"y1", schema::number("Top-left, mm")},
                      {"x2", schema::number("Bottom-right, mm")},
                      {"y2", schema::number("Bottom-right, mm")},
                      {"corner_radius",
                       number_default_at_least_zero("mm; at most half the shorter side; 0 = sharp")}},
                     {"board", "x1", "y1", "x2", "y2"}),
      bind_request(pcb_board::read_board_outline, pcb_board::add_board_outline_in,
                   &live_board_context), C::LivePreferred));
  // Filters narrow each other: layer 'Edge.Cuts' with types ['line'] leaves an arc on Edge.Cuts
  // and a line on F.SilkS alone. The schema can require only 'board', because "at least one of
  // three" does not fit a plain required list. 'dry_run' is not a filter and defaults to false, so
  // a call that omits it deletes.
  tools.push_back(make_tool(
      "delete_graphics",
      "Delete board graphics — lines, rectangles, arcs, circles, polygons, curves, text, text boxes, and dimensions "
      "— that match every filter given. At least one of 'uuids', 'layer', or 'types' is required; 'dry_run' lists "
      "what would go without deleting anything, and the UUIDs it reports can be passed straight back as 'uuids'. "
      "Footprints, zones, tracks, vias, and graphics belonging to a footprint are never touched, and neither are "
      "reference images (KiCad's API cannot identify one). add_board_outline appends, so replacing an outline with "
      "it means deleting the old Edge.Cuts graphics here first; set_board_size replaces an outline drawn with lines "
      "by itself. Acts on the board open in KiCad when it is reachable, else on the file — 'source' says which.",
      schema::object(
          {{"board", board_argument()},
           {"layer", schema::string("e.g. Edge.Cuts")},
           {"uuids", schema::array_of(schema::string())},
           {"types", schema::array_of(schema::enumeration({"line", "rect", "arc", "circle", "poly", "curve", "shape",
                                                           "text", "textbox", "dimension"}),
                                      "Kinds of graphic to delete; none: every kind")},
           {"dry_run", schema::with_default(schema::boolean(), false)}},
          {"board"}),
      bind_request(pcb_board::read_delete_graphics, pcb_board::delete_graphics_in,
                   &live_board_context), C::LivePreferred));
  // The allowed drills are listed in the description and not as an enumeration, so that text must
  // change together with the set the tool accepts. The default, 3.2, is in the list. 'reference'
  // defaults to H1, so several calls that omit it all ask for H1; a caller placing four holes
  // should name each one.
  tools.push_back(make_tool(
      "add_mounting_hole",
      "Add an NPTH mounting hole footprint, named as stock KiCad 10 ships it for that drill (3.2 gives "
      "MountingHole_3.2mm_M3). A drill KiCad ships no footprint for is refused. Places KiCad's library footprint "
      "when the library resolves, otherwise an equivalent unplated hole under the same name.",
      schema::object({{"board", board_argument()},
                      {"x", schema::number("X of the hole's centre in mm on the board")},
                      {"y", schema::number("Y of the hole's centre in mm on the board; Y points down")},
                      {"drill_diameter",
                       number_default("mm. One of: 2, 2.1, 2.2, 2.5, 2.7, 3, 3.2, 3.5, 3.7, 4, 4.3, 4.5, 5, 5.3, 5.5, "
                                      "6, 6.4, 6.5, 8.4.",
                                      3.2)},
                      {"reference", schema::with_default(schema::string(), "H1")}},
                     {"board", "x", "y"}),
      bind_request(pcb_board::read_mounting_hole, pcb_board::add_mounting_hole_in,
                   &live_board_context), C::LivePreferred));
  // Only the text and its position are required. Left out, the rest means 1 mm text, unrotated, on
  // F.SilkS.
  tools.push_back(make_tool(
      "add_board_text", "Add a silkscreen or fabrication text string to the board.",
      schema::object({{"board", board_argument()},
                      {"text", schema::string()},
                      {"x", schema::number()},
                      {"y", schema::number()},
                      {"layer", schema::with_default(schema::string(), "F.SilkS")},
                      {"size", number_default("Font size, mm", 1.0)},
                      {"rotation", number_default("Angle in degrees, counter-clockwise as KiCad shows the board",
                                                   0)}},
                     {"board", "text", "x", "y"}),
      bind_request(pcb_board::read_board_text, pcb_board::add_board_text_in, &live_board_context), C::LivePreferred));
  // The schema and the reader come from outside the pcb_board namespace, unlike the body. An
  // argument added for this tool has to go into both add_zone_input_schema and
  // read_add_zone_request before add_zone_body can use it.
  tools.push_back(make_tool(
      "add_zone",
      "Add a copper fill zone polygon on a layer and net. With KiCad live on this board, the zone is created there, "
      "refilled and undoable. Only when no live KiCad answers does it insert into the file, with a warning, because "
      "a file-only edit is invisible to an open pcbnew and lost on its next save. Refuses a net the board does not "
      "declare. To resize or replace a zone, call delete_zones first: an outline can't be edited in place, and "
      "adding another over it leaves two overlapping pours that DRC reports.",
      add_zone_input_schema(),
      bind_request(read_add_zone_request, pcb_board::add_zone_body,
                   &live_board_context), C::LivePreferred));
  // Works like delete_graphics, with a zone name in place of the kinds. Name 'GND' with layer
  // 'F.Cu' passes over a GND zone that fills only B.Cu. Resizing takes two calls in this order,
  // delete_zones then add_zone, because the reverse would have the filter match the new zone as
  // well.
  tools.push_back(make_tool(
      "delete_zones",
      "Delete the board's copper zones that match every filter given. Needs at least one of 'uuids', 'name' or "
      "'layer'. 'dry_run' lists matches with their UUIDs without deleting. To resize a pour, delete it, then "
      "add_zone with the new outline. Never touches rule areas, teardrops or zones inside footprints. Acts on the "
      "board open in KiCad when reachable, else the file.",
      schema::object({{"board", board_argument()},
                      {"uuids", schema::array_of(schema::string())},
                      {"name", schema::string("Zone name, as add_zone gave it or KiCad's zone dialog shows it")},
                      {"layer", schema::string("Copper layer the zone fills, e.g. 'F.Cu'")},
                      {"dry_run", schema::with_default(schema::boolean(), false)}},
                     {"board"}),
      bind_request(pcb_board::read_delete_zones, pcb_board::delete_zones_in, &live_board_context), C::LivePreferred));
  // 'svg' is a path, whereas read_svg_outlines takes the text itself, at most 16 MiB. No height is
  // asked for, since place_svg_outlines scales both axes by one factor. A drawing 200 units wide
  // at width_mm 20 gives 0.1, so with x 10 and y 5 its point (50, 30) lands at (15, 8). A drawing
  // without a width gets factor 1, so its units count as millimetres.
  tools.push_back(make_tool(
      "import_svg_logo",
      "Import an SVG file as filled silkscreen or copper artwork. Curves are flattened into polygon outlines. Tries "
      "KiCAD IPC first, falls back to a direct file edit if KiCAD isn't running.",
      schema::object({{"board", board_argument()},
                      {"svg", schema::string("Path to the .svg file")},
                      {"width_mm", schema::number("Aspect ratio is kept")},
                      {"x", number_default("Artwork's top-left corner, mm", 0)},
                      {"y", number_default("Artwork's top-left corner, mm", 0)},
                      {"layer", schema::with_default(schema::string(), "F.SilkS")}},
                     {"board", "svg", "width_mm"}),
      bind_request(pcb_board::read_svg_logo, pcb_board::import_svg_logo_in, &live_board_context), C::LivePreferred));
  // The whole definition, schema and class included, is made by the stackup tool's own function,
  // so changes to that tool do not belong in this list.
  tools.push_back(pcb_board::get_board_stackup_definition());
  return tools;
}

namespace pcb_board {

// Stops at the first argument that fails, so when both are missing the error is about 'board'. The
// layer name is not compared with any board's layers: text such as 'Foo' passes and is merely
// quoted back in the answer.
Result<ActiveLayerRequest> read_active_layer(const json& arguments) {
  ActiveLayerRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(arguments, "board"));
  // Only 'layer' asks for a missing value to be reported as an invalid argument; 'board' keeps
  // text_arg's default treatment.
  TOLVANE_ASSIGN_OR_RETURN(r.layer, text_arg(arguments, "layer", Missing::AsInvalidArgument));
  return r;
}

// The context is left unnamed because nothing in it is used. The answer depends only on the two
// strings in the request, so repeating a call gives the same result and changes nothing. The tool
// name passed to unsupported_capability is a separate literal from the registered one, and the two
// must be renamed together.
Result<CallToolResult> set_active_layer(const ActiveLayerRequest& request, const ServerContext&) {
  // The active layer is editor-session state: there is nothing to read back,
  // so nothing is sent and the file is never opened.
  return tool_error_result(ToolError::unsupported_capability("set_active_layer", std::nullopt),
                           "Cannot set active layer '" + request.layer + "' for '" + request.board +
                               "': active layer is editor-session state, and the bundled stable KiCad IPC protocol "
                               "does not expose a supported mutation or readback. The board file was not changed.");
}

}  // namespace pcb_board
}  // namespace tolvane::core
