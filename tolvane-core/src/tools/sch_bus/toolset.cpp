// The sch_bus toolset: buses, bus entries, and fanning a group of pins out
// onto a bus, all drawn into saved schematic files.
#include "bus_tools.hpp"
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tools/toolsets.hpp"

namespace tolvane::core {

// Builds the definitions through which a client sees the bus operations. Each entry joins a name,
// a description and a JSON schema with a handler that bind_request makes from two functions: one
// reads the arguments into a request, the other carries that request out. Nothing is drawn while
// the list is built, and the tools are returned in the order they are pushed.
std::vector<ToolDefinition> sch_bus_tools() {
  namespace s = schema;
  // One segment as four required numbers, without a sheet name. It is both the base of add_bus's
  // schema and the item schema of batch_add_bus, where the sheet is named once for the whole list.
  const json segment = s::object({{"x1", s::number()}, {"y1", s::number()}, {"x2", s::number()}, {"y2", s::number()}},
                                 {"x1", "y1", "x2", "y2"});
  json add_bus_schema = segment;
  add_bus_schema["properties"]["schematic"] = s::string();
  // This replaces the required list copied from segment, so the coordinates are named again beside
  // schematic; with schematic alone they would become optional.
  add_bus_schema["required"] = json::array({"schematic", "x1", "y1", "x2", "y2"});
  const json connection =
      s::object({{"reference", s::string()},
                 {"pin_number", s::string("Pin number on the component, e.g. '3' (the number, not the pin's name)")},
                 {"net", s::string()}},
                {"reference", "pin_number", "net"});

  std::vector<ToolDefinition> tools;
  tools.push_back(make_tool(
      "add_bus",
      "Add a bus segment between two points, horizontal or vertical only. It carries the members named by the bus "
      "label attached to it (vector 'NAME[1..6]' or group '{A B C}'). Ordinary wires join it only through a bus "
      "entry.",
      add_bus_schema, bind_request(sch_bus::read_add_bus, sch_bus::add_bus)));
  tools.push_back(make_tool("batch_add_bus", "Add multiple bus segments.",
                            s::object({{"schematic", s::string()},
                                       {"buses", s::array_of(segment, "Bus segments, each from (x1, y1) to (x2, y2) "
                                                                      "in mm on the sheet, horizontal or vertical")}},
                                      {"schematic", "buses"}),
                            bind_request(sch_bus::read_batch_add_bus, sch_bus::batch_add_bus)));
  // direction is left out of the required list because its schema declares a default, down_right.
  tools.push_back(make_tool(
      "add_bus_entry",
      "Add a bus entry, the 45-degree tick that connects a wire to a bus. A wire and a bus that merely touch are NOT "
      "connected without one.",
      s::object({{"schematic", s::string()},
                 {"x", s::number("X of the wire-side end")},
                 {"y", s::number("Y of the wire-side end")},
                 {"direction", s::with_default(s::enumeration({"down_right", "down_left", "up_right", "up_left"},
                                                              "Which way the tick runs from (x, y) to the bus"),
                                               "down_right")}},
                {"schematic", "x", "y"}),
      bind_request(sch_bus::read_add_bus_entry, sch_bus::add_bus_entry)));
  // Neither bus_y nor bus_x is required in the schema, since a call gives just one of them; the
  // description carries that rule. A horizontal bus at 50 mm is bus_y 50 with bus_x left out.
  tools.push_back(make_tool(
      "connect_pins_to_bus",
      "Fan pins out onto a bus: for each pin, adds the wire stub, the bus entry and a net label naming the member. "
      "Give exactly one of bus_y (horizontal bus) or bus_x (vertical bus). Draw the bus segment itself with add_bus.",
      s::object({{"schematic", s::string()},
                 {"bus_y", s::number("Y in mm of a horizontal bus the stubs run to (Y down)")},
                 {"bus_x", s::number("X in mm of a vertical bus the stubs run to")},
                 {"connections", s::array_of(connection, "net is the bus member name")}},
                {"schematic", "connections"}),
      bind_request(sch_bus::read_connect_pins_to_bus, sch_bus::connect_pins_to_bus)));
  return tools;
}

}  // namespace tolvane::core
