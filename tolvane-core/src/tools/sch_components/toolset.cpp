// The sch_components toolset: place, edit, delete, group, annotate and inspect
// the placed symbols of one saved schematic file per call. Every tool works on
// the saved file only, never on KiCad's open editor, and every writer refuses
// while KiCad's editor lock exists. The bodies are in tools/sch_components/.
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "component_tools.hpp"
#include "tools/sch_components/component_edit.hpp"

namespace tolvane::core {
namespace {

using schema::array_of;
using schema::boolean;
using schema::enumeration;
using schema::integer;
using schema::integer_in;
using schema::number;
using schema::object;
using schema::string;
using schema::with_default;

// Schema for the tools whose one input is the sheet's path, used by list_schematic_components and
// get_schematic_view. The second list given to object names the members a client must send, so a
// member added to the first list alone is optional for both tools.
json schematic_only() { return object({{"schematic", string()}}, {"schematic"}); }

// Schema for the tools that look at or remove one named part: delete_schematic_component,
// get_schematic_component and get_schematic_pin_locations. Those three are also bound to the same
// reader, read_component_request, so a change to either member here has to be matched in that
// reader and reaches all three tools at once.
json schematic_and_reference() {
  return object({{"schematic", string()}, {"reference", string()}}, {"schematic", "reference"});
}

// An object of any members: custom fields are named by the client.
json free_object(const char* description) {
  // With additionalProperties set to true, JSON Schema accepts members of any name and any value
  // type, so the schema does not hold a field's value to a string. Whatever limits the values must
  // have are up to the reader of the arguments.
  return json{{"type", "object"}, {"description", description}, {"additionalProperties", true}};
}

// An object whose every member must match `entry`.
json map_of(json entry, const char* description) {
  // Here additionalProperties carries a schema instead of true: the member names stay free, but
  // each value has to match the entry. The entry is taken by value and moved in, so a caller can
  // build it in place, as the field_placements argument does.
  return json{{"type", "object"}, {"description", description}, {"additionalProperties", std::move(entry)}};
}

// One value of the field_placements map. There is no required list, so any subset of the four
// members is valid: {"hide": true} hides a text without giving a position, and {"x": 50} gives one
// coordinate alone. Since an omitted member means unchanged, none of them may be given a default
// here; a default rotation of 0, say, would tell clients that leaving it out turns the text.
json field_placement_entry() {
  return json{{"type", "object"},
              {"properties", {{"x", number()}, {"y", number()}, {"rotation", number()}, {"hide", boolean()}}}};
}

}  // namespace

// Builds the toolset's table, one entry for each tool. An entry ties together a name, the text a
// client reads, an input schema and a handler made by bind_request from two functions: a reader
// that turns the raw JSON into a typed request, and a body that takes that request with the server
// context. Schema and reader are written apart and nothing here compares them, so a new argument
// needs a member in the schema, a field in the request and a line in the reader, and a default has
// to agree in both places.
std::vector<ToolDefinition> sch_components_tools() {
  using namespace sch_components;
  std::vector<ToolDefinition> tools;
  // The number equals the count of add calls below. It only sets capacity and spares reallocation:
  // one more tool would still be stored correctly with the number left as it is.
  tools.reserve(18);
  // Appends to the vector through a reference, so the order of the calls below is the order of the
  // returned table. Schema and handler come in by value and are moved on, which lets each call
  // pass temporaries.
  auto add = [&](const char* name, const char* description, json input, ToolHandler handler) {
    tools.push_back(make_tool(name, description, std::move(input), std::move(handler)));
  };

  // Only four members are required. Rotation and unit announce their defaults, while reference,
  // value and footprint announce none, because what stands in for them comes from the library
  // symbol and not from a constant. The unit has a lower bound of 1 and no upper one, as the
  // number of units depends on the symbol chosen. The instance path takes its key and its text
  // from shared constants, so neither is spelled out here.
  add("add_schematic_component",
      "Add a library symbol to the schematic at a position in mm, snapped to the 1.27mm grid. Copies the library "
      "Value and Footprint unless overridden.",
      object({{"schematic", string()},
              {"lib_id", string("Library:Symbol (e.g. 'Device:R')")},
              {"x", number()},
              {"y", number()},
              {"rotation", with_default(number(), 0)},
              {"mirror", enumeration({"x", "y", "none"},
                                     "Reflect the symbol: 'x' negates screen-Y, 'y' negates screen-X. Applied after "
                                     "rotation. Not the same as rotation 180 for a symbol with asymmetric pins.")},
              {"reference", string("Default: the library prefix plus '?' (e.g. 'R?', '#FLG?'), which "
                                   "annotate_schematic numbers. Refused when another part of the design holds it, "
                                   "unless it is another unit of the same lib_id")},
              {"value", string()},
              {"footprint", string()},
              {"unit", with_default(integer_in(1, std::nullopt, "Unit of a multi-unit symbol"), 1)},
              {kInstancePathArgument, string(kInstancePathDescription)}},
             {"schematic", "lib_id", "x", "y"}),
      bind_request(read_add_component_request, add_schematic_component));
  // The reference stands for the whole part, not for one placed unit: the schema has no unit
  // member, so a client cannot ask for a single unit to be removed.
  add("delete_schematic_component",
      "Remove a component by reference designator, including every placed unit of a multi-unit symbol.",
      schematic_and_reference(), bind_request(read_component_request, delete_schematic_component));
  // Two maps keyed by field name do different work: fields gives texts and takes any value,
  // field_placements gives positions and visibility and holds each value to field_placement_entry.
  // The unit has no default, so leaving it out stays distinct from asking for unit 1. When it is
  // needed depends on how many units are placed, which a required list cannot express, so that
  // rule stands in the description only.
  add("edit_schematic_component",
      "Update fields (Reference, Value, Footprint, custom properties) across every placed unit of a component, and "
      "move or hide the text of any of them. A power symbol's Value names its net and a Reference the nets a part's "
      "pins alone make: `nets_changed` names each pin of the design whose net changes, on any sheet, with its nets "
      "before and after as KiCad names them (a sheet placed more than once: in each use, under that use's "
      "designators).",
      object({{"schematic", string()},
              {"reference", string("Current reference")},
              {"new_reference", string("Refused when another symbol on this sheet holds it, unless it is another "
                                       "unit of the same lib_id")},
              {"value", string()},
              {"footprint", string()},
              {"datasheet", string("Datasheet field: a URL or a file path")},
              {"fields", free_object("Other property fields as key:value pairs")},
              {"field_placements",
               map_of(field_placement_entry(),
                      "Move or hide a field's text, keyed by field name. Each entry may set x, y, rotation and hide; "
                      "an omitted part is unchanged. Coordinates are absolute schematic mm, not offsets from the "
                      "body.")},
              {"unit", integer("Placed unit field_placements applies to. Required when x or y is given and the "
                               "component has more than one placed unit.")}},
             {"schematic", "reference"}),
      bind_request(read_component_edit_request, edit_schematic_component_body));
  // The description sends clients to other tools by name for pins and for searches across the
  // design. Those names are plain text that no compiler checks, so renaming one of these tools
  // means changing the text here too.
  add("get_schematic_component",
      "Get a component's shared properties and every placed unit's position in this one schematic file. Use "
      "get_schematic_pin_locations for pins, or query_components (design_graph toolset) to find a part anywhere in "
      "the design.",
      schematic_and_reference(), bind_request(read_component_request, get_schematic_component));
  add("list_schematic_components",
      "List all symbol instances in this one schematic file with positions, values, footprints and properties. Use "
      "query_components (design_graph toolset) to search parts or list the BOM for the whole design.",
      schematic_only(), bind_request(read_sheet_request, list_schematic_components));
  // By the rule in the text, a part at x = 10 asked to go to 12 lands on 12.54: the distance of 2
  // is nearest to two steps of 1.27, counted from where the part stands. The rotate, region,
  // replace and library update descriptions refer to this tool for the plan_blocked refusal, so a
  // change to that rule here changes what they promise as well.
  add("move_schematic_component",
      "Move a component's lowest-numbered unit to a new position in mm and translate its other units by the same "
      "delta. The anchor lands on the nearest point of the 1.27 mm grid it stands on (half a step away from zero), so "
      "a part placed off the grid keeps its offset from it and its pins stay where its wires can meet them; asked "
      "to where it is, nothing is written. Does NOT adjust "
      "connected wires. A pin landing mid-wire gains a junction, and that wire is cut there. "
      "A no-connect flag moves with "
      "its pin; the move is refused when that pin can't be followed one-to-one. Refused as plan_blocked, writing "
      "nothing, when a pin would land on another net (its wire end, label, junction, sheet pin or power pin, or "
      "partway along its wire); an unconnected pin may land on one net."
      " The answer names the pins taken off wires and put onto them (`pins_off_wires`, `pins_onto_wires`) "
      "and each pin whose net changes, with its nets before and after as KiCad names them in the design "
      "(`nets_changed`).",
      object({{"schematic", string()}, {"reference", string()}, {"x", number()}, {"y", number()}},
             {"schematic", "reference", "x", "y"}),
      bind_request(read_move_request, move_schematic_component));
  // The angle is absolute for the lowest-numbered unit and relative for the rest: with that unit
  // at 90 and another at 0, asking for 180 is a turn of 90 that takes the other to 90. The schema
  // lists no allowed angles, so any number passes it.
  add("rotate_schematic_component",
      "Set the lowest-numbered unit's absolute rotation in degrees and rotate its other units by the same delta. "
      "Does NOT adjust connected wires. Reference and Value text turn with the body; "
      "reset_schematic_field_positions puts them back on their library anchors. A pin landing mid-wire gains a "
      "junction, and that wire is cut there. A no-connect flag moves with its pin; the turn is refused when that pin can't be followed "
      "one-to-one. Refused as plan_blocked, writing nothing, when a pin would land on another net, as "
      "move_schematic_component refuses it."
      " The answer names the pins taken off wires and put onto them (`pins_off_wires`, `pins_onto_wires`) "
      "and each pin whose net changes, with its nets before and after as KiCad names them in the design "
      "(`nets_changed`).",
      object({{"schematic", string()}, {"reference", string()}, {"rotation", number()}},
             {"schematic", "reference", "rotation"}),
      bind_request(read_rotate_request, rotate_schematic_component));
  // The schema is empty and the reader takes no arguments, since the call can only end in a
  // refusal. The description says so first and names the tools to use instead, so that a client
  // can choose them without trying this one.
  add("move_connected",
      "REFUSED: not implemented, always returns an error, because moving a symbol with its wires attached is not "
      "supported by this version. Use move_schematic_component, which moves the symbol and leaves wires where they "
      "are, then connect_pins for the affected nets.",
      object(json::object(), {}), bind_request(read_no_arguments, move_connected));
  // All seven members are required and none has a default, so a shift along one axis must still
  // send 0 for the other. That x1 and y1 are the smaller corner is said only in the description,
  // because a schema of separate numbers cannot compare two of them.
  add("move_region",
      "Move all symbol units whose origins are within a bounding box (x1, y1 min; x2, y2 max) by an offset (dx, "
      "dy), each landing on the nearest point of the 1.27 mm grid it stands on, so a part off the grid keeps its "
      "offset from it. Does NOT adjust "
      "connected wires. Junction dots are updated where pins moved. No-connect flags move with "
      "their pins; the move is refused when a pin can't be followed one-to-one, and as plan_blocked, writing "
      "nothing, when a pin would land on another net, as move_schematic_component refuses it."
      " The answer names the pins taken off wires and put onto them (`pins_off_wires`, `pins_onto_wires`) "
      "and each pin whose net changes, with its nets before and after as KiCad names them in the design "
      "(`nets_changed`).",
      object({{"schematic", string()},
              {"x1", number()},
              {"y1", number()},
              {"x2", number()},
              {"y2", number()},
              {"dx", number()},
              {"dy", number()}},
             {"schematic", "x1", "y1", "x2", "y2", "dx", "dy"}),
      bind_request(read_region_move_request, move_region));
  // Both flags default to false, so a call with only the schematic writes its result and leaves
  // separate parts that share a designator as they are. The project has no schema default because
  // the fallback depends on the file and can be ambiguous.
  add("annotate_schematic",
      "Assign reference designators in the saved schematic like eeschema's Annotate defaults: every '?' designator "
      "gets the first free number for its prefix in the project, in ascending X per sheet instance, and numbered "
      "designators are kept. A designator another sheet of the design holds counts as a duplicate. The units of one "
      "multi-unit part share a designator. Units not proven to be one part, and separate parts sharing a "
      "designator, are listed in 'unresolved'; separate parts are renumbered only when resolve_duplicates is true. "
      "dry_run returns the plan without writing.",
      object({{"schematic", string()},
              {"resolve_duplicates",
               with_default(boolean("Renumber separate single-unit parts sharing a designator: the first in "
                                    "ascending X keeps it. One that could be the units of a multi-unit package is "
                                    "never renumbered."),
                            false)},
              {"dry_run", with_default(boolean(), false)},
              {"project", string("Project whose instance records to annotate. Default: the one owning the "
                                 "schematic, else the only one the file names; refused with the candidates when "
                                 "ambiguous.")}},
             {"schematic"}),
      bind_request(read_annotate_request, annotate_schematic));
  add("get_schematic_pin_locations",
      "Get the (X,Y) coordinates of every pin on every placed unit of a component, accounting for rotation and "
      "mirroring. Each pin reports 'orientation_degrees', the direction away from the symbol body (0 = east); a net "
      "label at the pin must read that way or its text runs back over the pin names.",
      schematic_and_reference(), bind_request(read_component_request, get_schematic_pin_locations));
  // The list is required here, unlike in update_symbols_from_library and
  // reset_schematic_field_positions, where leaving it out selects every symbol.
  add("batch_get_schematic_pin_locations",
      "Get pin locations for multiple components, with the same per-pin fields as get_schematic_pin_locations.",
      object({{"schematic", string()}, {"references", array_of(string())}}, {"schematic", "references"}),
      bind_request(read_references_request, batch_get_schematic_pin_locations));
  // Sets one property in a call, with its name and text as separate required strings;
  // edit_schematic_component takes several at once through its fields map.
  add("add_component_annotation",
      "Add or update a custom property consistently across every placed unit of a component.",
      object({{"schematic", string()},
              {"reference", string()},
              {"key", string("Property name")},
              {"value", string("Text the property is given")}},
             {"schematic", "reference", "key", "value"}),
      bind_request(read_annotation_request, add_component_annotation));
  add("group_components", "Add or update a group property on every placed unit of multiple components.",
      object({{"schematic", string()},
              {"references", array_of(string())},
              {"group_name", string("Text of the 'Group' property every unit is given")}},
             {"schematic", "references", "group_name"}),
      bind_request(read_group_request, group_components));
  // The unit carries no default on purpose of meaning: omitted, each placed unit keeps its number,
  // whereas an announced default of 1 would read as a request to make the part unit 1.
  add("replace_component",
      "Replace every placed unit of a component with a new library symbol, preserving unit numbers. Wires stay "
      "where they are: `pins_off_wires` lists each pin whose old end a wire ended on and whose new end no wire "
      "reaches, `pins_onto_wires` each new pin end a wire reaches where none ended on the old one, and "
      "`nets_changed` each pin whose net changes, with its nets before and after as KiCad names them in the "
      "design. Junction dots are updated where pins change. A no-connect flag follows the same unit and pin number "
      "when that mapping is one-to-one; removed, renumbered or duplicated protected pins are refused before writing. "
      "Refused as plan_blocked, writing nothing, when a new pin would land on another net, as "
      "move_schematic_component refuses a move.",
      object({{"schematic", string()},
              {"reference", string()},
              {"new_lib_id", string("Library:Symbol (e.g. 'Device:C')")},
              {"unit", integer_in(1, std::nullopt,
                                  "Unit number for a single placed unit; rejected when the reference has multiple "
                                  "placements. Omitted, existing unit numbers are kept.")}},
             {"schematic", "reference", "new_lib_id"}),
      bind_request(read_replace_request, replace_component));
  // References stays out of the required list because its absence means the whole sheet. The
  // allow_pin_moves default of false makes a moved or missing pin a refusal until the client
  // accepts it, since wires and labels stay at the old positions.
  add("update_symbols_from_library",
      "Re-embed placed symbols' definitions from their libraries, like KiCad's 'Update Symbols from Library'. A "
      "schematic carries its own copy of every symbol, so a library edit doesn't reach the sheet until this runs. A "
      "symbol whose pins moved or disappeared in the library is refused (reported in pins_moved) unless "
      "allow_pin_moves is set. The answer names each pin whose net the update changes, with its nets before and "
      "after as KiCad names them in the design (`nets_changed`), and with allow_pin_moves the pins taken off wires and "
      "put onto them (`pins_off_wires`, `pins_onto_wires`); a pin moved onto a wire's middle gains a junction there, "
      "and a dot a moved pin no longer justifies is removed (`junctions_added_count`, `junctions_pruned_count`).",
      object({{"schematic", string()},
              {"references", array_of(string(), "Omit to update every symbol in the schematic.")},
              {"dry_run", with_default(boolean(), false)},
              {"allow_pin_moves",
               with_default(boolean("Update even when the library moved or removed pins. Wires and labels at the "
                                    "old pin positions are NOT moved: reconnect them afterwards. A moved pin "
                                    "that would land on another net is refused, as move_schematic_component "
                                    "refuses it."),
                            false)}},
             {"schematic"}),
      bind_request(read_library_update_request, update_symbols_from_library));
  // The anchor is turned with the symbol and its y is flipped for the sheet: with a symbol at
  // (100, 50) turned by 90, an anchor of (2, 0) puts the text at (100, 48), or at (100, 52) if
  // mirrored in x. The text's own angle is only reduced to the range from 0 up to 180. A dry run
  // computes the same lists and skips the save, which is also skipped when no field moved. A
  // request with an empty list, unlike one without a list, selects no symbol.
  add("reset_schematic_field_positions",
      "Move each placed symbol's Reference and Value text back to its library anchor, carried through the symbol's "
      "rotation, like KiCad's 'Reset field text positions'. Use it when fields sit at a uniform offset from where "
      "the library puts them. Fields with no anchor in the symbol's definition are left alone.",
      object({{"schematic", string()},
              {"references", array_of(string(), "Omit to reset every symbol in the schematic.")},
              {"dry_run", with_default(boolean(), false)}},
             {"schematic"}),
      bind_request(read_symbols_request, reset_schematic_field_positions));
  // The body creates the view folder before the export that writes into it, then reads the size of
  // the SVG for the answer; a failure in any of these steps ends the call with an error. The
  // schematic's path is kept as the client's string, so the answer gives it back unchanged.
  add("get_schematic_view",
      "Render a schematic sheet with kicad-cli and return the path to the SVG it wrote; for an inline image use "
      "render_schematic_png. The next view of the same sheet overwrites it; use export_schematic_svg (toolset "
      "sch_export) to choose where it goes. Every string also appears as an invisible <text opacity=\"0\"> with x, "
      "y, textLength, font-size and text-anchor, so text position and width can be checked without rendering.",
      schematic_only(), bind_request(read_schematic_view_request, get_schematic_view));
  return tools;
}

}  // namespace tolvane::core
