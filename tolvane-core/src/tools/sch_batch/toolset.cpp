// The sch_batch toolset: many edits of one saved schematic sheet in one call,
// each call reading the sheet once, planning every item in memory and
// writing at most once with a compare-and-swap write, plus three read-only
// queries. None of the twelve talks to a running KiCad. The bodies are in
// this folder, one file per tool family.
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/point_index.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tools/sch_batch/batch_tools.hpp"

namespace tolvane::core {
namespace {

using schema::array_of;
using schema::boolean;
using schema::enumeration;
using schema::integer_in;
using schema::number;
using schema::object;
using schema::string;
using schema::with_default;

// A bound of 0 written as the integer the published schema shows.
json non_negative_number(const char* description) {
  json n = number(description);
  n["minimum"] = 0;
  return n;
}

// Shared by batch_connect_to_net and connect_passthrough, so both offer the same five words and
// the same default; a word added here appears in both schemas and both request readers have to
// accept it.
json direction(const char* description) {
  return with_default(enumeration({"auto", "right", "left", "up", "down"}, description), "auto");
}

// Neither net_name nor net is in the required list, because listing one would reject a caller who
// gives only the other. The rule that one of them must be present is told to the caller in the
// description and is not expressed by the schema itself. Direction, stub_length and label_type sit
// beside pins, not inside each pin entry, so one choice applies to the whole batch.
json connect_to_net_schema() {
  return object(
      {{"schematic", string()},
       {"net_name", string("Required unless 'net' is given.")},
       {"net", string("Alias of net_name. Giving both with different values is an error.")},
       {"direction", direction("Direction of each pin's stub. 'auto' (default) points it away from the symbol body. "
                               "The label text stays horizontal, as connect_to_net places it: it reads left after a "
                               "'left' stub and right after any other.")},
       {"stub_length", with_default(non_negative_number("Wire stub length in mm. 0 puts the label on the pin endpoint "
                                                       "with no wire; connect_to_net uses 2.54."),
                                    0)},
       {"label_type", with_default(enumeration({"net_label", "global_label"},
                                               "'net_label' joins only this sheet (each instance of the sheet "
                                               "apart); 'global_label' joins every sheet of the design under its "
                                               "name"),
                                   "net_label")},
       {"pins", array_of(object({{"reference", string()},
                                 {"pin_number", string("Pin number on the component, e.g. '3' (the number, not the "
                                                       "pin's name)")}},
                                {"reference", "pin_number"}),
                         "Pins to connect to the net, each by reference and pin number")}},
      {"schematic", "pins"});
}

json place_components_schema() {
  // Only lib_id and the position are required for an entry. Rotation and unit publish defaults,
  // while mirror publishes none: leaving it out and passing 'none' mean the same. The unit has a
  // lower bound of 1 and no upper one, since the number of units depends on the library symbol and
  // can't be known when the schema is built.
  json component = object(
      {{"lib_id", string("Library symbol as library:name, e.g. 'Device:R'")},
       {"x", number()},
       {"y", number()},
       {"rotation", with_default(number(), 0)},
       {"mirror", enumeration({"x", "y", "none"},
                              "Reflect the placed symbol about an axis, using eeschema's own vocabulary: 'x' negates "
                              "screen-Y, 'y' negates screen-X. Omit (or 'none') for an unmirrored symbol. Mirroring is "
                              "applied after rotation, and is not interchangeable with rotation 180 for a symbol whose "
                              "pins are not symmetric.")},
       {"reference", string("Refused for this entry when another part of the design or an earlier entry holds it, "
                            "unless that symbol is another unit of the same lib_id")},
       {"value", string()},
       {"footprint", string()},
       {"unit", with_default(integer_in(1, std::nullopt, "Unit of a multi-unit symbol to place; 1 is the first (A)"),
                             1)}},
      {"lib_id", "x", "y"});
  // The instance path uses shared constants for both its key and its description, so its name
  // isn't spelled out here. It stays out of the required list, which makes it optional for the
  // caller.
  return object({{"schematic", string()},
                 {"components", array_of(std::move(component), "Symbols to place, each with its library symbol and "
                                                               "position")},
                 {kInstancePathArgument, string(kInstancePathDescription)}},
                {"schematic", "components"});
}

json connect_pins_schema() {
  // All four ends are required, so a connection always names two complete pins. A net of three
  // pins takes two entries, for example U1 pin 3 to R4 pin 1 and R4 pin 1 to C2 pin 1.
  json connection = object({{"ref1", string("Reference of the first component, e.g. 'U1'")},
                            {"pin1", string("Pin number on ref1, e.g. '3' (the number, not the pin's name)")},
                            {"ref2", string("Reference of the second component, e.g. 'R4'")},
                            {"pin2", string("Pin number on ref2, e.g. '1' (the number, not the pin's name)")}},
                           {"ref1", "pin1", "ref2", "pin2"});
  return object({{"schematic", string()},
                 {"connections", array_of(std::move(connection), "Pin pairs, each joined by its own wire")}},
                {"schematic", "connections"});
}

json edit_components_schema() {
  // The keys are the caller's own property names and can't be listed in advance, so this object is
  // written as raw JSON with additionalProperties instead of a fixed property list. Any key is
  // accepted as long as its value is a string; a number such as 10 has to be sent as "10".
  json fields{{"type", "object"},
              {"description", "Other property fields as key:value pairs"},
              {"additionalProperties", {{"type", "string"}}}};
  // Only the reference is required, because a field left out keeps its text. An entry can
  // therefore change just the footprint without repeating the value.
  json edit = object(
      {{"reference", string()}, {"value", string()}, {"footprint", string()}, {"fields", std::move(fields)}},
      {"reference"});
  return object({{"schematic", string()},
                 {"create_missing", with_default(boolean("Create missing custom properties. Built-in properties "
                                                         "remain update-only."),
                                                 false)},
                 {"edits", array_of(std::move(edit), "Changes, each naming its component by reference; a field "
                                                     "left out keeps its text")}},
                {"schematic", "edits"});
}

// Describes the arguments that read_text_request and text_font_clause read by name. A property
// renamed here without the same change there would be published but not picked up.
json text_schema() {
  // The item limits are set by hand on the finished array schema and match the test in
  // text_font_clause, which accepts 3 or 4 values. The range of each channel is given only in
  // words here and is enforced when the font clause is built.
  json color = array_of(number(), "[r, g, b] or [r, g, b, a], channels 0-255 and alpha 0-1 (default 1).");
  color["minItems"] = 3;
  color["maxItems"] = 4;
  // The defaults 1.27, 0 and "left bottom" repeat the fallbacks in read_text_request. The
  // published schema and the behaviour agree only while both places hold the same values.
  // Thickness and color have no default: when they are left out, no clause is written for them.
  return object(
      {{"schematic", string()},
       {"text", string()},
       {"x", number()},
       {"y", number()},
       {"size", with_default(number("Font size in mm"), 1.27)},
       {"rotation", with_default(number("Angle in degrees: 0 (horizontal) or 90 (vertical), the angles KiCad keeps "
                                        "for a text; another multiple of 90 that is one of them is normalised (450 "
                                        "is 90), any other angle refused (KiCad reads 180 as 0 and 270 as 90); "
                                        "justify sets the side of (x, y) the text extends to"),
                                 0)},
       {"bold", with_default(boolean("Bold text"), false)},
       {"italic", with_default(boolean("Italic text"), false)},
       {"thickness", number("Stroke thickness in mm. KiCad writes 0.254 at size 1.27 and 0.4 at size 2. Omitted, "
                            "KiCad picks its own.")},
       {"color", std::move(color)},
       {"justify", with_default(string("Alignment against x/y: at most one of left/right and one of top/bottom, "
                                       "space separated. An axis left out is centred; 'center' centres both. A "
                                       "centred horizontal axis can carry a long line off the page."),
                                "left bottom")}},
      {"schematic", "text", "x", "y"});
}

}  // namespace

// Builds the list afresh on each call and returns it in the order of the add calls. Each entry
// ties four things together: the tool name, its description, its input schema, and a handler made
// from a request reader and a tool body.
std::vector<ToolDefinition> sch_batch_tools() {
  using namespace sch_batch;
  std::vector<ToolDefinition> tools;
  // Matches the number of add calls below, so the vector doesn't reallocate while it fills. It is
  // only a capacity hint: a thirteenth tool would still be stored correctly.
  tools.reserve(12);
  // Captures tools by reference and appends to it, so it must not outlive this function. The
  // schema and handler are taken by value and moved on, which saves copying the nested JSON built
  // at each call.
  auto add = [&](const char* name, const char* description, json input, ToolHandler handler) {
    tools.push_back(make_tool(name, description, std::move(input), std::move(handler)));
  };

  // bind_request pairs a reader that turns the JSON arguments into a request with a body that
  // takes that request. The split keeps argument refusals in the reader, apart from the work on
  // the sheet. The reader and body of one entry have to agree on the request type, as
  // read_text_request and add_schematic_text do with TextRequest.
  add("batch_connect_to_net",
      "Connect multiple component pins to a named net. By default adds a net label at each pin endpoint with no "
      "wire. Pass stub_length, direction and label_type for connect_to_net's placement, applied to every pin in the "
      "call. Refuses the whole batch, writing nothing, when any pin's stub or label would also touch a pin, wire, "
      "label or junction on another net, and names each such pin; 'auto' first turns a blocked stub square to its "
      "pin. Single file read \u2192 all edits \u2192 single file write. Labels are sheet-local: a sheet instanced N "
      "times gets N independent nets. Use add_power_symbol or a global_label for a rail shared by every instance, "
      "and only a local label for one that must stay per-instance \u2014 power symbols and global labels are one "
      "net across all sheets and instances.",
      connect_to_net_schema(), bind_request(read_net_pins, batch_connect_to_net));
  add("batch_place_components",
      "Place multiple symbols from KiCad libraries in one write, x/y in mm, snapped to the 1.27mm grid. Copies each "
      "library Value and Footprint unless the entry overrides it. A pin landing mid-segment on a wire gains a "
      "junction. An omitted reference becomes the library prefix plus '?' (e.g. 'R?', '#FLG?'), which "
      "annotate_schematic numbers.",
      place_components_schema(), bind_request(read_place, batch_place_components));
  add("batch_connect_pins",
      "Connect multiple component pin pairs by reference and pin number, in a single file read/write cycle. Refuses "
      "the whole batch, writing nothing, when any wire would also touch a pin, wire, label or junction on another "
      "net, and names each such connection.",
      connect_pins_schema(), bind_request(read_pin_pairs, batch_connect_pins));
  // Both lists are optional in the schema, since a caller may delete by uuid, by reference or by
  // both. The body, delete_items, also serves batch_delete_schematic_components below, so a change
  // to it affects two tools.
  add("batch_delete",
      "Delete multiple schematic items (wires, labels, junctions, components) by UUID or component reference.",
      object({{"schematic", string()}, {"uuids", array_of(string())}, {"references", array_of(string())}},
             {"schematic"}),
      bind_request(read_batch_delete, delete_items));
  // Both offsets are required, so a move along one axis still has to pass 0 for the other: dx 2.54
  // with dy 0 shifts the parts to the right only.
  add("bulk_move_schematic_components",
      "Move multiple components by the same offset (dx, dy in mm), each unit landing on the nearest point of the "
      "1.27 mm grid it stands on, so a part off the grid keeps its offset from it. Junction dots are updated where pins moved: a dot "
      "left unjustified is removed and a pin landing mid-span on a wire gains one. A no-connect flag moves with its "
      "pin; the shift is refused when that pin can't be followed one-to-one, and as plan_blocked, writing nothing, "
      "when a pin would land on another net, as move_schematic_component refuses it."
      " The answer names the pins taken off wires and put onto them (`pins_off_wires`, `pins_onto_wires`) "
      "and each pin whose net changes, with its nets before and after as KiCad names them in the design "
      "(`nets_changed`).",
      object({{"schematic", string()},
              {"references", array_of(string(), "Reference designators to move, each listed once. One entry moves "
                                                "every unit of a multi-unit part; a repeated reference is refused "
                                                "and nothing is written.")},
              {"dx", number()},
              {"dy", number()}},
             {"schematic", "references", "dx", "dy"}),
      bind_request(read_bulk_move, bulk_move_schematic_components));
  // create_missing is a single switch beside the edits array, so it holds for every edit in the
  // call. A caller who wants new properties on some parts but not on others has to split the work
  // into two calls.
  add("batch_edit_schematic_components",
      "Set fields (Value, Footprint, custom properties) on multiple components. Missing custom properties are "
      "created, on every placed unit, only when create_missing is true. A power symbol's Value names its net: "
      "`nets_changed` names each pin of the design whose net changes, on any sheet, with its nets before and after "
      "as KiCad names them (a sheet placed more than once: in each use, under that use's designators).",
      edit_components_schema(), bind_request(read_field_edits, batch_edit_schematic_components));
  // The narrower form of batch_delete: it runs the same delete_items body but through its own
  // reader, takes no uuids, and makes references required instead of optional.
  add("batch_delete_schematic_components", "Delete multiple components by reference designator.",
      object({{"schematic", string()}, {"references", array_of(string())}}, {"schematic", "references"}),
      bind_request(read_component_delete, delete_items));
  // Unlike batch_connect_to_net, this takes a bare point instead of a pin, and the schema offers
  // neither a stub length nor a label type. The net has one accepted name here, net_name, with no
  // alias, so it can be listed as required.
  add("connect_passthrough",
      "Add a wire stub and matching net label at a point, to route a signal through a region without drawing a full "
      "wire path.",
      object({{"schematic", string()},
              {"net_name", string()},
              {"x", number("Stub root X in mm")},
              {"y", number("Stub root Y in mm")},
              {"direction", direction("Stub direction. 'auto' points away from the symbol body when a pin sits at "
                                      "(x, y), else 'right'.")}},
             {"schematic", "net_name", "x", "y"}),
      bind_request(read_passthrough, connect_passthrough));
  // Reader and body are both in text.cpp. Only the sheet, the text and its position are required;
  // the style arguments are optional and are checked by the reader before the body runs.
  add("add_schematic_text", "Add a text annotation (not a net label) at a position in mm.", text_schema(),
      bind_request(read_text_request, add_schematic_text));
  // Both switches default to true, so a call with only the schematic returns the full summary, and
  // a caller turns parts off to get a shorter answer.
  add("get_schematic_layout",
      "Return a compact spatial summary: component positions, transformed drawing/pin bounds (excluding free text), "
      "and optionally wire segments and label locations. Flags components whose embedded library geometry can't be "
      "resolved.",
      object({{"schematic", string()},
              {"include_wires", with_default(boolean("Include the wire segments"), true)},
              {"include_labels", with_default(boolean("Include the label locations"), true)}},
             {"schematic"}),
      bind_request(read_layout, get_schematic_layout));
  // The schema takes its default from the constant, but the description spells the number out as
  // text. Changing the constant means changing the wording as well, or the tool would publish two
  // different defaults.
  add("validate_wire_connections",
      "Report wire endpoints not connected to a pin, label or another wire, with coordinates.",
      object({{"schematic", string()}, {"tolerance", with_default(number("Distance in mm within which two points count as one; the default, "
                                                  "0.00005, is KiCad's rule: equal to its 0.1 um unit"),
                                           kKicadSamePointTolerance)}},
             {"schematic"}),
      bind_request(read_wire_check, validate_wire_connections));
  // An omitted references list and an empty one both mean the whole sheet, so the list stays out
  // of the required arguments. Power pins are included unless the caller asks to leave them out.
  add("validate_component_connections",
      "Report connectable pins with no wire or label. Symbol pins typed no_connect and pins carrying a no-connect "
      "marker are exempt.",
      object({{"schematic", string()},
              {"ignore_power_pins", with_default(boolean("Leave out pins of type power_in and power_out"), false)},
              {"references", array_of(string(), "Limit to these references (empty = all)")}},
             {"schematic"}),
      bind_request(read_pin_check, validate_component_connections));
  return tools;
}

}  // namespace tolvane::core
