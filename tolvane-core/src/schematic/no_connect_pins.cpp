/*
 * Finds the points of a sheet where a connection would break a no-connect rule, and words the
 * reason. The constructor indexes flags and the ends of no_connect pins by point key, and
 * reason_at looks a point up under the same key.
 */
#include "tolvane_core/schematic/no_connect_pins.hpp"

#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::core {

bool pin_never_connects(const sexp::LibPinItem& pin) { return pin.electrical_type == "no_connect"; }

std::string never_connects_reason(std::string_view name) {
  return std::string(name) + " is of type no_connect: KiCad joins it to no net, and its ERC reports "
                             "no_connect_connected";
}

std::string flagged_pin_reason(std::string_view name, sexp::Point at) {
  return std::string(name) + " carries a no-connect flag at " + sexp::point_text(at.x, at.y) +
         ": KiCad's ERC reports no_connect_connected once it connects";
}

NoConnectPoints::NoConnectPoints(sexp::SexpNode root) {
  for (const sexp::Point& p : sexp::read_no_connects(root)) flags_.insert(schematic_point_key(p.x, p.y));
  for (const PlacedSymbolPins& placed : find_lib_symbol(root))
    for (const sexp::LibPinItem& pin : placed.pins)
      if (pin_never_connects(pin)) {
        const sexp::Point end = sexp::pin_position(pin, placed.placement);
        // Where several such pins end on one point, the first one read keeps the label.
        never_.try_emplace(schematic_point_key(end.x, end.y), "pin " + placed.symbol.reference + "." + pin.number);
      }
}

std::optional<std::string> NoConnectPoints::reason_at(sexp::Point end, std::string_view name) const {
  const PointKey key = schematic_point_key(end.x, end.y);
  // The pin's type outranks a flag at the same point. An empty name falls back to the stored
  // label, such as "pin U1.3".
  if (auto it = never_.find(key); it != never_.end()) return never_connects_reason(name.empty() ? it->second : name);
  if (flags_.contains(key)) return flagged_pin_reason(name.empty() ? "the pin" : name, end);
  return std::nullopt;
}

}  // namespace tolvane::core
