// The sch_analysis toolset: read-only questions about one saved sheet (its
// wires, labels and nets, the net of a pin or a part, what lies at a point,
// shorted and single-pin nets, overlaps and orphans). None of these tools
// writes anything. The bodies are in tools/sch_analysis/.
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "analysis_tools.hpp"

namespace tolvane::core {

namespace sch_analysis {

// The texts a tool names must be texts, "missing or not a string", and the
// project, when given, one too; the sheet's path is read first.
Result<SheetRequest> read_sheet_request(const json& args) {
  SheetRequest request;
  // A failed read leaves the function here with its refusal, so a request that is returned has its
  // path.
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  return request;
}

// The order of the reads settles which refusal a client sees when several arguments are bad: the
// path first, then the net, then the project. A call with neither schematic nor net is refused
// over schematic.
Result<NetRequest> read_net_request(const json& args) {
  NetRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.net, text_arg(args, "net", Missing::AsInvalidArgument));
  // The project may be left out, but one that isn't text is refused rather than passed over.
  // Ignoring it would answer from the default design, whose net names can differ from those of the
  // project the client meant.
  TOLVANE_ASSIGN_OR_RETURN(request.project, optional_text_arg(args, "project", NonText::Refuse));
  return request;
}

// Serves both tools that start from a whole part, get_component_nets and get_connected_items, so a
// field added here reaches both.
Result<PartRequest> read_part_request(const json& args) {
  PartRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.project, optional_text_arg(args, "project", NonText::Refuse));
  return request;
}

// The pin number is read as text, so a JSON number 3 is refused where "3" is taken.
// get_pin_connections later compares it with the sheet's pin numbers character by character, and
// has a branch of its own for the empty number.
Result<PinRequest> read_pin_request(const json& args) {
  PinRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.pin_number, text_arg(args, "pin_number", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.project, optional_text_arg(args, "project", NonText::Refuse));
  return request;
}

}  // namespace sch_analysis

namespace {

// Wraps the properties as an object schema: one property schematic, also required, gives {"type":
// "object", "properties": {"schematic": {"type": "string"}}, "required": ["schematic"]}. Callers
// pass braced lists, which the JSON library turns into an object only while each entry is a pair
// starting with a string. Nothing here checks that a required name is among the properties, so
// keep the two lists in step by hand.
json input(json properties, std::vector<std::string> required) {
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

json text() { return json{{"type", "string"}}; }

// The grid tools build tolerance-sized cells, so their tolerance is above zero.
json grid_tolerance() {
  // This default only informs the client. The value used when the argument is left out is set by
  // the reader, for orphans kDefaultTolerance in orphans.cpp, also 0.05, so change them together.
  // That reader likewise refuses 0 and below.
  return json{{"type", "number"},
              {"exclusiveMinimum", 0},
              {"default", 0.05},
              {"description", "Distance in mm within which two points count as the same point"}};
}

}  // namespace

// Each entry ties a name and description to an input schema and to a reader bound to a body; the
// body takes the request type its reader returns. Schema and reader are written separately, so a
// new argument has to be added to both, or clients are not told of it or it is not read.
std::vector<ToolDefinition> sch_analysis_tools() {
  using namespace sch_analysis;
  std::vector<ToolDefinition> tools;
  // The four shared schemas pair with the readers: this one with read_sheet_request, with_net with
  // read_net_request, with_pin with read_pin_request, with_reference with read_part_request.
  // Changing one changes each tool that uses it.
  const json just_schematic = input({{"schematic", text()}}, {"schematic"});
  // The tools that name a design's nets read a sheet that several projects
  // share in one of their designs.
  const json project{{"type", "string"},
                     {"description", "For a sheet several projects use: the project whose design names its nets and "
                                     "designators, by name or by the path of its .kicad_pro. Default: the sheet's own "
                                     "project; refused, naming them, when several share it."}};
  // project is listed among the properties but not as required, matching the optional read in
  // read_net_request.
  const json with_net =
      input({{"schematic", text()}, {"net", text()}, {"project", project}}, {"schematic", "net"});
  // The pin number has a description because a pin has a name as well and only the number is
  // compared. Asking for 'VCC' on a part whose pin 8 is named VCC answers that the pin is not
  // found, unless some pin has VCC as its number.
  const json with_pin = input({{"schematic", text()},
                               {"reference", text()},
                               {"pin_number", json{{"type", "string"},
                                                   {"description", "Pin number on the component, e.g. '3' (the "
                                                                   "number, not the pin's name)"}}},
                               {"project", project}},
                              {"schematic", "reference", "pin_number"});
  const json with_reference =
      input({{"schematic", text()}, {"reference", text()}, {"project", project}}, {"schematic", "reference"});

  tools.push_back(make_tool("list_schematic_wires", "List all wire segments with start/end coordinates and UUIDs.",
                            just_schematic, bind_request(read_sheet_request, list_schematic_wires)));
  tools.push_back(make_tool("list_schematic_nets",
                            "List distinct net names from net labels, global labels and power symbols.", just_schematic,
                            bind_request(read_sheet_request, list_schematic_nets)));
  tools.push_back(
      make_tool("list_schematic_labels",
                "List all labels (net_label, global_label, hierarchical_label) with positions, net names and types.",
                just_schematic, bind_request(read_sheet_request, list_schematic_labels)));
  tools.push_back(make_tool("get_net_connections", "Get all pins and labels on a named net.", with_net,
                            bind_request(read_net_request, get_net_connections)));
  tools.push_back(make_tool("get_net_connectivity",
                            "Build a net's connectivity graph: all wire segments, labels and T-junction locations.",
                            with_net, bind_request(read_net_request, get_net_connectivity)));
  tools.push_back(make_tool("get_pin_connections", "Get a pin's net by tracing wires from the pin endpoint.", with_pin,
                            bind_request(read_pin_request, get_pin_connections)));
  // Bound to the same reader and body as get_pin_connections, so any change to that answer shows
  // in both tools.
  tools.push_back(make_tool("get_pin_net_name", "Return just a pin's net name.", with_pin,
                            bind_request(read_pin_request, get_pin_connections)));
  // The tool named for the whole design is plain text here, and again in the failure message of
  // get_component_nets. Renaming it means editing both.
  tools.push_back(
      make_tool("get_component_nets",
                "Get the nets on every pin of a component in this one schematic file. For the whole design, use "
                "get_component_context in the design_graph toolset.",
                with_reference, bind_request(read_part_request, get_component_nets)));
  tools.push_back(make_tool(
      "get_net_components",
      "Get the components and pins on a named net in this one schematic file. For the whole design, use query_nets "
      "or trace_rail in the design_graph toolset.",
      with_net, bind_request(read_net_request, get_net_components)));
  tools.push_back(make_tool(
      "trace_from_point",
      "Trace connectivity from an (X,Y) point: the wires, labels, pins and junctions there, and the net. Sheet pins "
      "and no-connect flags aren't reported, so an empty pins_here doesn't prove a wire dangles.",
      input({{"schematic", text()},
             {"x", json{{"type", "number"}}},
             {"y", json{{"type", "number"}}},
             {"tolerance", grid_tolerance()}},
            {"schematic", "x", "y"}),
      bind_request(read_point_request, trace_from_point)));
  // The tolerance is handed to build_point_index, hence the schema that excludes zero.
  tools.push_back(make_tool(
      "find_orphan_items",
      "Find dangling wire ends, floating labels and unconnected pin endpoints. Pins, sheet pins, junctions and "
      "no-connect flags count as connections.",
      input({{"schematic", text()}, {"tolerance", grid_tolerance()}}, {"schematic"}),
      bind_request(read_orphan_request, find_orphan_items)));
  tools.push_back(make_tool(
      "find_shorted_nets",
      "Detect accidentally merged nets: distinct net names KiCad nets together, through a shared wire path or a "
      "name that joins their segments.",
      just_schematic, bind_request(read_sheet_request, find_shorted_nets)));
  // The one tool here that needs the server: the design graph it confirms against is shared.
  tools.push_back(make_tool(
      "find_single_pin_nets",
      "Find nets reaching at most one pin: often a missing counterpart, orphan label or stub from a deleted part. "
      "Component and sheet pins count; a power symbol's own pin doesn't. Requires kicad-cli, whose netlist settles "
      "candidates across the design; a label with no pin in it stays flagged cross_sheet_unverified.",
      just_schematic, bind_request(read_sheet_request, find_single_pin_nets)));
  tools.push_back(
      make_tool("get_connected_items",
                "Get all wires, labels and components connected to a component, tracing from each of its pins.",
                with_reference, bind_request(read_part_request, get_connected_items)));
  // The tolerance has a schema of its own because zero is allowed here and the default is 0.5,
  // repeated from overlaps.cpp. Differently named labels 0.3 mm apart on x and level on y are
  // reported at 0.5 but not at 0.1. Two symbols with resolved extents are compared by their boxes
  // alone, so no tolerance changes that verdict. The schema states no minimum;
  // read_overlap_request refuses negative values.
  tools.push_back(make_tool(
      "check_schematic_overlaps",
      "Find overlapping symbols from their transformed drawing/pin bounds (free text excluded), and conflicting "
      "labels at one location. Reports any symbol whose geometry couldn't be resolved and used the origin fallback.",
      input({{"schematic", text()},
             {"tolerance", json{{"type", "number"},
                                {"description", "mm, for label collisions and the origin fallback"},
                                {"default", 0.5}}}},
            {"schematic"}),
      bind_request(read_overlap_request, check_schematic_overlaps)));
  return tools;
}

}  // namespace tolvane::core
