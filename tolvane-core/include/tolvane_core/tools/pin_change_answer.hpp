// The connection changes of an edit as every editing toolset answers them
// alike (sch_components, sch_batch, sch_hierarchy): the pins it takes off the
// sheet's wires or puts onto them, and the pins whose net KiCad names
// otherwise after it, from the schematic engine's values.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "tolvane_core/schematic/pin_changes.hpp"
#include "tolvane_core/tool/json.hpp"

namespace tolvane::core {

// {reference, unit, pin, x, y, wire_end: {x, y}} (x and y null for a pin the
// new symbol lacks); a sheet's pin is {sheet, pin, x, y, wire_end}.
inline json pin_wire_rows(const std::vector<PinWireChange>& changes) {
  json out = json::array();
  for (const PinWireChange& c : changes) {
    json row = c.of_sheet ? json{{"sheet", c.reference}} : json{{"reference", c.reference}, {"unit", c.unit}};
    row["pin"] = c.pin;
    row["x"] = c.at ? json(c.at->x) : json();
    row["y"] = c.at ? json(c.at->y) : json();
    row["wire_end"] = {{"x", c.wire_end.x}, {"y", c.wire_end.y}};
    out.push_back(std::move(row));
  }
  return out;
}

// {reference, unit, pin, net_before, net_after} (null for a side the pin is
// not on); null for nets not compared.
inline json pin_net_rows(const std::optional<std::vector<PinNetChange>>& changes) {
  if (!changes) return json();
  json out = json::array();
  for (const PinNetChange& c : *changes)
    out.push_back(json{{"reference", c.reference},
                       {"unit", c.unit},
                       {"pin", c.pin},
                       {"net_before", c.before ? json(*c.before) : json()},
                       {"net_after", c.after ? json(*c.after) : json()}});
  return out;
}

}  // namespace tolvane::core
