// The sch_wiring toolset: wires, junction dots, no-connect flags, net labels,
// power symbols and pin-to-pin connections of a saved schematic. Every tool
// works on the saved file; none talks to a running KiCad, and every writer
// refuses while KiCad's editor lock exists. The bodies are in
// tools/sch_wiring/.
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "wiring_tools.hpp"

namespace tolvane::core {
namespace {

using schema::array_of;
using schema::enumeration;
using schema::number;
using schema::object;
using schema::string;
using schema::with_default;

// `required` is the caller's choice because the batch tools differ: batch_add_no_connect demands
// both x and y, while batch_delete_no_connect and batch_add_junction pass an empty list and leave
// an incomplete item to their readers.
json point_item(std::vector<std::string> required) {
  return object({{"x", number()}, {"y", number()}}, std::move(required));
}

// All four numbers are required, so a segment without one of its ends does not fit the schema.
// That it must be horizontal or vertical is said in the array's description alone, as the number
// fields cannot express it.
json segment_item() {
  return object({{"x1", number()}, {"y1", number()}, {"x2", number()}, {"y2", number()}}, {"x1", "y1", "x2", "y2"});
}

// What each kind of label joins.
constexpr const char* kLabelTypes =
    "'net_label' joins only this sheet (each instance of the sheet apart); 'global_label' joins every sheet of the "
    "design under its name; 'hierarchical_label' joins the matching pin of this sheet's symbol on the parent sheet";
// Goes with the two-value label_type enumeration of connect_to_net. It leaves out
// hierarchical_label because that tool does not offer it; a value added there needs its sentence
// here too.
constexpr const char* kStubLabelTypes =
    "'net_label' joins only this sheet (each instance of the sheet apart); 'global_label' joins every sheet of the "
    "design under its name";

// Shared by split_wire_at_point, add_no_connect, delete_no_connect and add_junction, so a field
// changed here changes all four. Their readers are not all the same: delete_no_connect has its
// own, the others use read_point.
json at_point() { return object({{"schematic", string()}, {"x", number()}, {"y", number()}}, {"schematic", "x", "y"}); }

// Shared by add_wire and add_schematic_connection, which treat the points differently: the first
// needs them on one horizontal or vertical line, the second routes around a corner between them.
json two_points() {
  return object({{"schematic", string()}, {"x1", number()}, {"y1", number()}, {"x2", number()}, {"y2", number()}},
                {"schematic", "x1", "y1", "x2", "y2"});
}

}  // namespace

// Each entry ties a name, a description and an argument schema to a reader and a body. The reader
// turns the json arguments into a Result of a request struct, and the body takes that same struct,
// so the two must be changed as a pair. Fields and defaults declared in the schema have to stay in
// step with what the reader looks up.
std::vector<ToolDefinition> sch_wiring_tools() {
  using namespace sch_wiring;
  std::vector<ToolDefinition> tools;

  tools.push_back(make_tool(
      "add_wire",
      "Add a wire segment between two points. Must be horizontal or vertical. Junction dots at T-junctions are "
      "inserted automatically, and a wire met in its middle there is cut into two, as KiCad's editor does. Each end "
      "snaps to the 1.27 mm grid, except an end on a pin end, wire end, label, sheet pin, junction or bus entry "
      "already there (a part off the grid, say), which stays on it; the answer gives the ends written.",
      two_points(), bind_request(sch_wiring::read_add_wire, sch_wiring::add_wire)));
  // The whole list goes as one span to either way of adding wires, on the text or through the
  // model, and comes back as one status. The text way may decline by returning none, and the model
  // then decides.
  tools.push_back(
      make_tool("batch_add_wire",
                "Add multiple wire segments. Their ends snap to the grid as add_wire's do, kept on a connection point "
                "already there.",
                object({{"schematic", string()},
                        {"wires", array_of(segment_item(),
                                           "Wire segments, each from (x1, y1) to (x2, y2) in mm on the sheet "
                                           "(Y down), horizontal or vertical")}},
                       {"schematic", "wires"}),
                bind_request(sch_wiring::read_batch_add_wire, sch_wiring::batch_add_wire)));
  // Just the schematic is required, because the wire may be named by uuid or by four coordinates
  // and the schema does not express that choice. The reader stores a choice that names neither,
  // such as x1, y1 and x2 without y2, as a problem in the request, and it is refused after the
  // sheet is read.
  tools.push_back(make_tool(
      "delete_schematic_wire",
      "Delete a wire by UUID, or by BOTH endpoints in mm (all of x1/y1/x2/y2, either direction). Fails when no wire "
      "matches. Junction dots the wire leaves unjustified are removed with it.",
      object({{"schematic", string()},
              {"uuid", string("UUID of the wire, as list_schematic_wires gives it; preferred over the endpoints")},
              {"x1", number()},
              {"y1", number()},
              {"x2", number()},
              {"y2", number()}},
             {"schematic"}),
      bind_request(sch_wiring::read_delete_schematic_wire, sch_wiring::delete_schematic_wire)));
  // The request holds the texts among the given uuids; an item of another type does not reach the
  // body as a uuid.
  tools.push_back(
      make_tool("batch_delete_schematic_wire",
                "Delete multiple wire segments by UUID. Junction dots they leave unjustified are removed with them.",
                object({{"schematic", string()}, {"uuids", array_of(string())}}, {"schematic", "uuids"}),
                bind_request(sch_wiring::read_batch_delete_schematic_wire, sch_wiring::batch_delete_schematic_wire)));
  // read_point rounds the point to 0.0001 mm, so 12.34567 becomes 12.3457. The refusal is needed
  // because KiCad connects wires whose ends coincide, even without a dot, whereas wires that
  // merely cross stay apart.
  tools.push_back(make_tool(
      "split_wire_at_point",
      "Split a wire at a given point, creating two wire segments and a junction. The split joins nothing new. Where "
      "another wire crosses the point it writes no junction, so the crossing stays unconnected. Where another wire "
      "ends at the point without a junction, it refuses as plan_blocked and names that wire, because the coinciding "
      "ends would join it. To join a pin that lands mid-wire, use add_junction, which cuts the wire at the dot.",
      at_point(), bind_request(sch_wiring::read_point, sch_wiring::split_wire_at_point)));
  // The defaults are stated here and again in AddLabelRequest's comments, so change both together.
  // The shape is a free string, not an enumeration, so the schema does not check its spelling.
  tools.push_back(make_tool(
      "add_schematic_net_label", "Add a net, global or hierarchical label.",
      object({{"schematic", string()},
              {"net", string()},
              {"x", number()},
              {"y", number()},
              {"rotation", with_default(number(), 0)},
              {"label_type", with_default(enumeration({"net_label", "global_label", "hierarchical_label"}, kLabelTypes),
                                          "net_label")},
              {"shape", with_default(string("Shape for global/hierarchical labels (input/output/bidirectional/etc.)"),
                                     "input")}},
             {"schematic", "net", "x", "y"}),
      bind_request(sch_wiring::read_add_schematic_net_label, sch_wiring::add_schematic_net_label)));
  // The net name alone would be ambiguous, as one net can carry several labels on a sheet; the
  // position picks the one to delete.
  tools.push_back(
      make_tool("delete_schematic_net_label", "Delete a net label by net name and position.",
                object({{"schematic", string()}, {"net", string()}, {"x", number()}, {"y", number()}},
                       {"schematic", "net", "x", "y"}),
                bind_request(sch_wiring::read_delete_schematic_net_label, sch_wiring::delete_schematic_net_label)));
  tools.push_back(make_tool("rotate_schematic_label",
                            "Rotate a net label to a new angle and update its justify direction.",
                            object({{"schematic", string()},
                                    {"net", string()},
                                    {"x", number()},
                                    {"y", number()},
                                    {"rotation", number()}},
                                   {"schematic", "net", "x", "y", "rotation"}),
                            bind_request(sch_wiring::read_rotate_schematic_label, sch_wiring::rotate_schematic_label)));
  // Shares LabelAtRequest with the delete tool, but here its x and y carry dx and dy. With Y down,
  // dx 2.54 and dy -1.27 take a label at (50.8, 40.64) to (53.34, 39.37), right and up.
  tools.push_back(make_tool("move_labels_by_offset", "Move all labels matching a net name by a given X/Y offset.",
                            object({{"schematic", string()}, {"net", string()}, {"dx", number()}, {"dy", number()}},
                                   {"schematic", "net", "dx", "dy"}),
                            bind_request(sch_wiring::read_move_labels_by_offset, sch_wiring::move_labels_by_offset)));
  // Unlike rotate_schematic_label, the item object is given no required list. Each item is read
  // into its own Result, so one that cannot be read is reported as that item's error instead of
  // refusing the whole call.
  tools.push_back(make_tool(
      "batch_rotate_labels", "Rotate multiple labels by net name.",
      object(
          {{"schematic", string()},
           {"labels",
            array_of(object({{"net", string()}, {"x", number()}, {"y", number()}, {"rotation", number()}}),
                     "Labels to turn, each found by its net name and position and given its new angle")}},
          {"schematic", "labels"}),
      bind_request(sch_wiring::read_batch_rotate_labels, sch_wiring::batch_rotate_labels)));
  // The position reaches the body unrounded, and the body does the snapping, because it must first
  // know which connection points the sheet has. The answer's coordinates can therefore differ from
  // those asked for.
  tools.push_back(make_tool(
      "add_power_symbol",
      "Add a power symbol (VCC, GND, etc.). Snaps the position to the 1.27mm grid, except a position on a pin "
      "end or other connection point already there (a part off the grid, say), where the symbol's pin stays, and "
      "reports the placed coordinates. Auto-numbers the internal #PWR reference.",
      object({{"schematic", string()},
              {"power_net", string("Net name (e.g. 'VCC', 'GND')")},
              {"x", number()},
              {"y", number()},
              {"rotation", with_default(number(), 0)}},
             {"schematic", "power_net", "x", "y"}),
      bind_request(sch_wiring::read_add_power_symbol, sch_wiring::add_power_symbol)));
  tools.push_back(make_tool("add_no_connect", "Add a no-connect flag (X marker) to an unconnected pin endpoint.",
                            at_point(), bind_request(sch_wiring::read_point, sch_wiring::add_no_connect)));
  // Uses its own reader instead of read_point: the place is kept as asked and compared with the
  // flags' own positions, not rounded first.
  tools.push_back(make_tool("delete_no_connect", "Remove a no-connect flag at a given position.", at_point(),
                            bind_request(sch_wiring::read_delete_no_connect, sch_wiring::delete_no_connect)));
  // No coordinate is required of an item, so an unusable one can pass the schema; the request then
  // carries a problem text in place of its point, which the answer reports for that item.
  tools.push_back(make_tool(
      "batch_delete_no_connect", "Delete multiple no-connect flags.",
      object({{"schematic", string()}, {"positions", array_of(point_item({}), "Positions of the flags to delete")}},
             {"schematic", "positions"}),
      bind_request(sch_wiring::read_batch_delete_no_connect, sch_wiring::batch_delete_no_connect)));
  // Both coordinates are required here, yet NoConnectsRequest still keeps a problem text per item,
  // so an item without a usable place is answered individually.
  tools.push_back(make_tool(
      "batch_add_no_connect", "Add multiple no-connect flags.",
      object({{"schematic", string()}, {"positions", array_of(point_item({"x", "y"}), "Pin endpoints to flag")}},
             {"schematic", "positions"}),
      bind_request(sch_wiring::read_batch_add_no_connect, sch_wiring::batch_add_no_connect)));
  // Differs from split_wire_at_point in intent: the dot is meant to join what meets there, while a
  // split joins nothing new.
  tools.push_back(make_tool(
      "add_junction",
      "Add a junction dot where wires cross or T-intersect, or where a pin lands mid-wire. A wire whose middle the "
      "dot lies on is cut there into two, as KiCad's editor does: KiCad 9 reads a wire with a dot on its middle "
      "only up to the dot.",
      at_point(), bind_request(sch_wiring::read_point, sch_wiring::add_junction)));
  // A coordinate left out counts as 0: an item with just x 50.8 asks for a dot at (50.8, 0), and
  // an empty item for one at (0, 0).
  tools.push_back(make_tool(
      "batch_add_junction", "Add multiple junction dots.",
      object({{"schematic", string()}, {"positions", array_of(point_item({}), "Positions of the dots to add")}},
             {"schematic", "positions"}),
      bind_request(sch_wiring::read_batch_add_junction, sch_wiring::batch_add_junction)));
  // The pin can be named in two ways, so neither is required by the schema; a choice that names no
  // pin is refused once the sheet is read. The default stub of 2.54 mm is two 1.27 mm grid steps:
  // from a pin at (100, 50), 'right' ends at (102.54, 50) and 'up' at (100, 47.46), as Y grows
  // downward.
  tools.push_back(make_tool(
      "connect_to_net",
      "Connect a pin to a named net by adding a short wire stub and a net label. Name the pin with reference + "
      "pin_number, or give its coordinates directly. The stub and label join only that pin and the named net: when "
      "they would also touch a pin, wire, label or junction on another net, 'auto' turns the stub square to the pin "
      "instead, and an explicit direction, or no clear way, is refused, writing nothing. The label is sheet-local: a "
      "sheet instanced N times gets N independent nets. A rail shared by every instance needs add_power_symbol or a "
      "global_label, which are one net across all sheets and instances.",
      object({{"schematic", string()},
              {"reference", string("Component reference, e.g. 'U1'. Use with pin_number instead of pin_x/pin_y.")},
              {"pin_number", string("Pin number, e.g. '3'")},
              {"pin_x", number("Pin X in mm; alternative to reference + pin_number. Must be a pin's endpoint.")},
              {"pin_y", number("Pin Y in mm")},
              {"net", string()},
              {"direction",
               with_default(enumeration({"auto", "right", "left", "up", "down"},
                                        "Direction to route the wire stub. 'auto' (default) points it away from the "
                                        "symbol body so the label text does not run back across the pin names, or "
                                        "square to that when it is blocked; it starts from 'right' where stacked "
                                        "pins disagree."),
                            "auto")},
              {"stub_length", with_default(number("Stub length in mm"), 2.54)},
              {"label_type", with_default(enumeration({"net_label", "global_label"}, kStubLabelTypes), "net_label")}},
             {"schematic", "net"}),
      bind_request(sch_wiring::read_connect_to_net, sch_wiring::connect_to_net)));
  // Pin numbers are strings because KiCad allows ones such as 'A1'. The request keeps the four
  // texts in one array in the order ref1, pin1, ref2, pin2, which the reader and the body must
  // agree on.
  tools.push_back(make_tool(
      "connect_pins",
      "Connect two component pins by reference and pin number. Looks up pin coordinates automatically and routes a "
      "wire between them. Refuses, writing nothing, when the wire would also touch a pin, wire, label or junction on "
      "another net; use connect_to_net for those pins.",
      object({{"schematic", string()},
              {"ref1", string("Reference of the first component, e.g. 'U1'")},
              {"pin1", string("Pin number on ref1, e.g. '3' (the number, not the pin's name)")},
              {"ref2", string("Reference of the second component, e.g. 'R4'")},
              {"pin2", string("Pin number on ref2, e.g. '1' (the number, not the pin's name)")}},
             {"schematic", "ref1", "pin1", "ref2", "pin2"}),
      bind_request(sch_wiring::read_connect_pins, sch_wiring::connect_pins)));
  // Points that share neither x nor y need a corner: (10.16, 20.32) to (30.48, 40.64) can turn at
  // (30.48, 20.32) or at (10.16, 40.64). The reader rounds the ends, where add_wire's request
  // keeps them as asked.
  tools.push_back(make_tool(
      "add_schematic_connection",
      "Connect two schematic points directly with a wire (auto-routes H+V segments). Use connect_pins if you have "
      "component references instead of coordinates. A point inside an existing wire joins that wire, with a "
      "junction. Refuses, writing nothing, when the wire would also touch a pin, wire, label or junction on another "
      "net.",
      two_points(), bind_request(sch_wiring::read_add_schematic_connection, sch_wiring::add_schematic_connection)));
  return tools;
}

}  // namespace tolvane::core
