/*
 * Builds the JSON schema for the arguments of a new copper zone: board, net, layer and outline
 * must be given, while settings such as clearance and priority carry defaults.
 */
#include "tolvane_core/tools/zone_schema.hpp"

#include "tolvane_core/schema_builders.hpp"

namespace tolvane::core {

json add_zone_input_schema() {
  using namespace schema;
  json point = object({{"x", number()}, {"y", number()}});
  // The second list names the required members; `name` is outside it and has no default, so it may
  // simply be left out.
  return object({{"board", string()},
                 {"net_name", string()},
                 {"layer", string("Copper layer, e.g. F.Cu")},
                 {"points", array_of(std::move(point), "Polygon vertices, mm")},
                 {"clearance", with_default(number("mm"), 0.2)},
                 {"min_width", with_default(number("mm"), 0.2)},
                 {"name", string()},
                 {"priority", with_default(integer_in(0, std::nullopt, "Higher wins where zones overlap"), 0)},
                 {"pad_connection", with_default(enumeration({"solid", "thermal", "none"},
                                                             "How the pour attaches to pads on its net"),
                                                 "thermal")}},
                {"board", "net_name", "layer", "points"});
}

}  // namespace tolvane::core
