// The pcb_routing toolset: copper on the board KiCad holds open, pours, nets,
// net classes and Freerouting session imports, in the order clients see
// them.
#include <memory>
#include <string>

#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/argument_glossary.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_core/board/zones.hpp"
#include "routing_tools.hpp"

namespace tolvane::core {
namespace {

// Short forms for arguments whose name says enough. Arguments that need a unit, an example or a
// source call the schema builders with a description instead.
json str() { return schema::string(); }
json num() { return schema::number(); }

}  // namespace

// Builds the list afresh on each call. Each entry joins what the client sees (name, description,
// input schema) with a bound pair of functions, the reader for the arguments and the handler for
// the work, and with the class that tells how the tool depends on a live board.
std::vector<ToolDefinition> pcb_routing_tools() {
  using schema::object;
  using schema::with_default;
  // Short names for the three classes. None marks the tools that edit files and do not need KiCad
  // running, Ipc those that work on the board open in KiCad, and Fallback those that prefer the
  // live board but can use the file.
  constexpr auto None = BoardStateClass::Independent;
  constexpr auto Ipc = BoardStateClass::LiveOnly;
  constexpr auto Fallback = BoardStateClass::LivePreferred;

  std::vector<ToolDefinition> tools;
  // Takes the schema and the handler by value and moves them on, so each call hands over its own
  // copy. The class comes last and has no default, which makes every new tool state one.
  auto add = [&](const char* name, const char* description, json input, ToolHandler handler, BoardStateClass cls) {
    tools.push_back(make_tool(name, description, std::move(input), std::move(handler), cls));
  };
  // Shared by route_trace and the routes of route_copper, so both describe the layer in the same
  // words. The other tools that take a layer use a plain string.
  const json copper_layer = schema::string("Copper layer by KiCad's name or the name the board gives it, e.g. F.Cu");
  // Used by both session tools, because the plan and the import have to be given the same board,
  // the one the DSN came from.
  const json dsn_board = schema::string("The open .kicad_pcb the DSN was exported from");

  // Classed as None because it writes the board file's net table itself. The second list given to
  // `object` names the required arguments, here both of them.
  add("add_net",
      "Add a net to the top-level net table of a pre-KiCad-10 board file; KiCad need not run. An existing name "
      "returns its ID without writing. Fails on a KiCad 10 board, which has no net table: name the net on copper "
      "instead (route_trace, add_via, add_copper_pour).",
      object({{"board", str()}, {"net_name", str()}}, {"board", "net_name"}),
      bind_request(pcb_routing::read_add_net, pcb_routing::add_net, &live_board_context), None);
  // Width is left out of the required list because it carries a default. The same holds throughout
  // this toolset: an argument with a default is never listed as required.
  add("route_trace",
      "Route a trace segment between two points on a copper layer via KiCAD IPC. Refuses, adding nothing, a width "
      "that is not positive, a zero-length segment, a layer that is not copper, or a segment that would touch a pad, "
      "track or via of another net. Clearance short of touching is left to run_drc. For more than one segment or "
      "via, use route_copper.",
      object({{"board", str()},
              {"net_name", str()},
              {"layer", copper_layer},
              {"x1", num()},
              {"y1", num()},
              {"x2", num()},
              {"y2", num()},
              {"width", with_default(num(), 0.25)}},
             {"board", "net_name", "layer", "x1", "y1", "x2", "y2"}),
      bind_request(pcb_routing::read_route_trace, pcb_routing::route_trace, &live_board_context), Ipc);
  // One entry of route_copper's list of routes. The schema only asks for arrays of numbers; that a
  // route needs two or more points of two numbers each is said in the description alone. A route
  // through [0, 0], [10, 0] and [10, 5] has two straight legs.
  json route = object({{"net", str()},
                       {"layer", copper_layer},
                       {"width", with_default(num(), 0.25)},
                       {"points", schema::array_of(schema::array_of(num()), "Two or more [x, y] points in mm")}},
                      {"net", "layer", "points"});
  // One entry of the list of vias. With the defaults, a 0.4 mm drill in a 0.8 mm pad leaves a
  // copper ring (0.8 - 0.4) / 2 = 0.2 mm wide.
  json via = object({{"net", str()},
                     {"x", num()},
                     {"y", num()},
                     {"drill", with_default(schema::number("Drill diameter in mm"), 0.4)},
                     {"pad_size", with_default(schema::number("Via pad diameter in mm"), 0.8)}},
                    {"net", "x", "y"});
  // Only the board is required, so a call may bring routes without vias or vias without routes.
  // Both entry schemas are moved into this one and cannot be used again further down.
  add("route_copper",
      "Lay many polylines and through vias, on any nets, in one call and one undo step. Nothing is created if any "
      "item is refused or a track or via would touch another net's copper. Returns the new items' ids; delete_trace takes a "
      "track id and delete_via a via id.",
      object({{"board", str()},
              {"routes", schema::array_of(std::move(route), "Tracks, each a polyline on one net and copper layer")},
              {"vias", schema::array_of(std::move(via), "Through vias, each on one net at one point")}},
             {"board"}),
      bind_request(pcb_routing::read_route_copper, pcb_routing::route_copper, &live_board_context), Ipc);
  // The ends are named by footprint reference and pad number, not by coordinates. Pad numbers are
  // strings because names such as A3 occur. The layer falls back to F.Cu, unlike in route_trace,
  // where it must be given.
  add("route_pad_to_pad",
      "Route a direct trace between two pads of named components (L-bend routing) via KiCAD IPC. Refuses, adding "
      "nothing, when either pad is on another net or has no copper on the layer, or when the trace would touch a "
      "pad, track or via of another net. Clearance short of touching is left to run_drc.",
      object({{"board", str()},
              {"net_name", str()},
              {"ref1", schema::string("Reference of the first footprint, e.g. 'U1'")},
              {"pad1", schema::string("Pad number on ref1, e.g. '1' or 'A3'")},
              {"ref2", schema::string("Reference of the second footprint, e.g. 'C4'")},
              {"pad2", schema::string("Pad number on ref2, e.g. '2'")},
              {"layer", with_default(str(), "F.Cu")},
              {"width", with_default(num(), 0.25)}},
             {"board", "net_name", "ref1", "pad1", "ref2", "pad2"}),
      bind_request(pcb_routing::read_route_pad_to_pad, pcb_routing::route_pad_to_pad, &live_board_context), Ipc);
  // Takes the same drill and pad defaults as a via of route_copper, written out a second time
  // here. A change to one has to be made in the other as well, or the two tools will place
  // different vias for the same call.
  add("add_via",
      "Add a through-hole via at a given position and assign it to a net via KiCAD IPC. The via is free, as KiCad's "
      "own via tool places it, so it keeps its net inside another net's pour; refill zones afterwards to clear the "
      "pour around it. Refuses, adding nothing, when the via would touch a pad, track or via of another net. For "
      "more than one via or segment, use route_copper.",
      object({{"board", str()},
              {"net_name", str()},
              {"x", num()},
              {"y", num()},
              {"drill", with_default(schema::number("Drill diameter in mm"), 0.4)},
              {"pad_size", with_default(schema::number("Via pad diameter in mm"), 0.8)}},
             {"board", "net_name", "x", "y"}),
      bind_request(pcb_routing::read_add_via, pcb_routing::add_via, &live_board_context), Ipc);
  // The dry run of the import. It stays in the Ipc class although it creates nothing, because the
  // plan is made against the text of the live board, which must be the same before and after
  // planning.
  add("plan_specctra_ses_import",
        "Check a Freerouting Specctra SES against its revision-bound Tolvane manifest and the exact board open in "
        "KiCad. Returns every track and via it would create; never changes or saves the board.",
        object({{"board", dsn_board},
                {"ses_path", schema::string("Path of the .ses session file Freerouting wrote")},
                {"manifest_path", schema::string("Manifest written with the DSN")}},
               {"board", "ses_path", "manifest_path"}),
        bind_request(pcb_routing::read_plan_specctra_ses_import, pcb_routing::plan_specctra_ses_import,
                     &live_board_context), Ipc);
  // Takes the arguments of the plan tool and, in addition, the path of the candidate, which is
  // required. The import also writes a DRC report, but clients have no argument for its path here.
  // This is the one binding made without live_board_context.
  add("apply_specctra_ses",
        "Apply a Freerouting SES to the exact board open in KiCad as one undo step, without saving over the source. "
        "Writes a new candidate .kicad_pcb and runs KiCad DRC before committing.",
        object({{"board", dsn_board},
                {"ses_path", schema::string("Path of the .ses session file Freerouting wrote")},
                {"manifest_path", schema::string("Manifest written with the DSN")},
                {"candidate_output_path", schema::string("New .kicad_pcb; an existing file is never replaced")}},
               {"board", "ses_path", "manifest_path", "candidate_output_path"}),
        bind_request(pcb_routing::read_apply_specctra_ses, pcb_routing::apply_specctra_ses), Ipc);
  // Schema and reader are those of add_zone, so a change to its arguments reaches this alias too;
  // only the handler is its own. It belongs to Fallback because the zone can be inserted into the
  // file when no live KiCad answers.
  add("add_copper_pour",
      "Alias of add_zone: same arguments and behaviour. Adds a copper fill zone polygon on a layer and net through "
      "KiCad IPC, or by a file insert with a warning only when no live KiCad answers.",
      add_zone_input_schema(),
      bind_request(read_add_zone_request, pcb_routing::add_copper_pour, &live_board_context), Fallback);
  // Shares its reader with delete_via, since both take a board and a UUID. The handlers differ,
  // and each refuses the other's kind of item, so a UUID given to the wrong tool removes nothing.
  add("delete_trace",
      "Delete one trace segment by UUID through KiCad IPC. Refuses a UUID that is not a trace segment on this board; "
      "use delete_via for a via.",
      object({{"board", str()}, {"uuid", schema::string("Track segment UUID")}}, {"board", "uuid"}),
      bind_request(pcb_routing::read_deletion, pcb_routing::delete_trace, &live_board_context), Ipc);
  add("delete_via",
      "Delete one via by UUID through KiCad IPC. Refuses a UUID that is not a via on this board; use delete_trace "
      "for a trace segment.",
      object({{"board", str()}, {"uuid", schema::string("Via UUID")}}, {"board", "uuid"}),
      bind_request(pcb_routing::read_deletion, pcb_routing::delete_via, &live_board_context), Ipc);
  // The filters have neither a default nor a place in the required list: leaving both out lists
  // the segments of all nets and layers.
  add("query_traces",
      "List trace segments, optionally filtered by net and layer. Each result has the UUID delete_trace takes.",
      object({{"board", str()}, {"net_name", str()}, {"layer", str()}}, {"board"}),
      bind_request(pcb_routing::read_query_traces, pcb_routing::query_traces, &live_board_context), Ipc);
  // A net listing from the live board alone. When KiCad is not running, get_netclasses is the tool
  // here that can still read board nets from the saved file.
  add("get_nets_list", "Return all nets defined on the PCB via KiCAD IPC.", object({{"board", str()}}, {"board"}),
      bind_request(pcb_routing::read_nets_list, pcb_routing::get_nets_list, &live_board_context), Ipc);
  // Net, layer and both end points are required because the segment is replaced as a whole and not
  // patched. The schema gives 0.25 as the default width, not the old segment's width, so a caller
  // who wants to keep another width should send it.
  add("modify_trace",
      "Modify a trace segment by deleting and re-adding it with new parameters. Refuses, changing nothing, when the "
      "new segment would touch a pad, track or via of another net.",
      object({{"board", str()},
              {"uuid", str()},
              {"net_name", str()},
              {"layer", str()},
              {"x1", num()},
              {"y1", num()},
              {"x2", num()},
              {"y2", num()},
              {"width", with_default(num(), 0.25)}},
             {"board", "uuid", "net_name", "layer", "x1", "y1", "x2", "y2"}),
      bind_request(pcb_routing::read_modify_trace, pcb_routing::modify_trace, &live_board_context), Ipc);
  // The class is None because the work is done on the project file, yet the binding still gets the
  // live context: the tool has to refuse while KiCad holds the board open. The defaults describe a
  // newly created class; an update is documented to leave unnamed settings alone.
  add("create_netclass",
      "Create or update a netclass in the sibling .kicad_pro, which must exist; the board file is never touched. "
      "Refuses while KiCad holds the board open, because its next save would overwrite the project file. An update "
      "changes only the settings you name. To look at a class, call get_netclasses: naming a class that doesn't "
      "exist here creates it with defaults. An incomplete 'Default' is repaired, keeping values already set.",
      object({{"board", str()},
              {"name", schema::string("Netclass name, e.g. 'Power'; 'Default' is KiCad's own class")},
              {"clearance", with_default(schema::number("Clearance to other nets' copper in mm"), 0.2)},
              {"trace_width", with_default(schema::number("Default trace width, mm"), 0.25)},
              {"via_drill", with_default(schema::number("Diameter, mm"), 0.4)},
              {"via_diameter", with_default(schema::number("Pad diameter, mm"), 0.8)}},
             {"board", "name"}),
      bind_request(pcb_routing::read_create_netclass, pcb_routing::create_netclass, &live_board_context), None);
  // Fallback fits because the classes come from the project file in either case, and only the
  // board nets matched against them depend on a live board. The optional board_source argument
  // uses a schema defined elsewhere for that choice.
  add("get_netclasses",
      "Read every netclass in the sibling .kicad_pro with its settings, patterns, assigned nets and the board nets "
      "those match. Board nets come from the board open in KiCad where possible, else the saved file "
      "('board_source'); KiCad need not run. Call before create_netclass: this is the only way to see the values "
      "an update leaves alone. A net matching several classes takes each property from the highest-priority class "
      "that sets it (lower number first), then Default.",
      object({{"board", str()}, {"board_source", board_source_schema()}}, {"board"}),
      bind_request(pcb_routing::read_get_netclasses, pcb_routing::get_netclasses, &live_board_context), Fallback);
  // Independent of a live board for the same reason as create_netclass, and under the same refusal
  // while the board is open. All three arguments are required, as there is no default class to
  // assign to.
  add("assign_net_to_class",
      "Assign a net to an existing netclass (make one with create_netclass), as a netclass_patterns entry in the "
      "sibling .kicad_pro. Reassigning moves the entry. Refuses while KiCad holds the board open, because its next "
      "save would overwrite the project file.",
      object({{"board", str()},
              {"net_name", str()},
              {"netclass", schema::string("Name of an existing netclass, as get_netclasses lists it")}},
             {"board", "net_name", "netclass"}),
      bind_request(pcb_routing::read_assign_net_to_class, pcb_routing::assign_net_to_class, &live_board_context), None);
  // The gap is measured between the facing edges, not the centre lines. With the defaults, the
  // centres of the two tracks lie 0.1 + 0.1 = 0.2 mm apart: the gap plus half a width on each
  // side.
  add("route_differential_pair",
      "Route a differential pair (two parallel traces of two nets with a specified gap). Refuses, adding nothing, "
      "when either trace would touch a pad, track or via of another net.",
      object({{"board", str()},
              {"net_pos", schema::string("Net name of the positive line, e.g. 'USB_D+'")},
              {"net_neg", schema::string("Net name of the negative line, e.g. 'USB_D-'")},
              {"layer", with_default(str(), "F.Cu")},
              {"x1", num()},
              {"y1", num()},
              {"x2", num()},
              {"y2", num()},
              {"width", with_default(num(), 0.1)},
              {"gap", with_default(schema::number("Gap in mm between the two tracks' edges"), 0.1)}},
             {"board", "net_pos", "net_neg", "x1", "y1", "x2", "y2"}),
      bind_request(pcb_routing::read_route_differential_pair, pcb_routing::route_differential_pair,
                   &live_board_context),
      Ipc);
  return tools;
}

}  // namespace tolvane::core
