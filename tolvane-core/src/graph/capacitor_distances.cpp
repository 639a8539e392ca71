// Net names at graph positions, and how far a supply pin's pad lies from the
// nearest capacitor pad of its rail on the saved board.
#include <cmath>

#include "tolvane_core/graph/audits.hpp"

namespace tolvane::core {
namespace {

template <typename Positions>
Result<std::vector<std::string>> names_at(const DesignGraph& graph, const Positions& positions) {
  std::vector<std::string> names;
  names.reserve(positions.size());
  for (std::size_t position : positions) {
    TOLVANE_ASSIGN_OR_RETURN(auto net, net_at(graph, position));
    names.push_back(net->name);
  }
  return names;
}

}  // namespace

Result<std::vector<std::string>> net_names_at(const DesignGraph& graph, const std::vector<std::size_t>& positions) {
  return names_at(graph, positions);
}

Result<std::vector<std::string>> net_names_at(const DesignGraph& graph, const std::set<std::size_t>& positions) {
  return names_at(graph, positions);
}

std::vector<const BoardPad*> rail_capacitor_pads(const BoardPadIndex& pads, std::string_view capacitor,
                                                 const std::set<std::string>& rail_net_names) {
  std::vector<const BoardPad*> out;
  if (rail_net_names.empty()) return out;
  auto it = pads.by_reference.find(std::string(capacitor));
  if (it == pads.by_reference.end()) return out;
  for (std::size_t position : it->second) {
    // The index is the table's own; a position past its rows names no pad.
    if (position >= pads.pads.size()) continue;
    const BoardPad& pad = pads.pads[position];
    if (rail_net_names.contains(pad.net)) out.push_back(&pad);
  }
  return out;
}

std::optional<NearestCapacitor> nearest_rail_capacitor(const BoardPadIndex& pads, const BoardPad& pin_pad,
                                                       const std::set<std::string>& capacitors,
                                                       const std::set<std::string>& rail_net_names) {
  std::optional<NearestCapacitor> nearest;
  for (const auto& capacitor : capacitors) {
    for (const BoardPad* pad : rail_capacitor_pads(pads, capacitor, rail_net_names)) {
      const double distance = std::hypot(pad->x - pin_pad.x, pad->y - pin_pad.y);
      if (!nearest || distance < nearest->distance) nearest = NearestCapacitor{distance, capacitor};
    }
  }
  return nearest;
}

}  // namespace tolvane::core
