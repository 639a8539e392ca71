// Pads carrying a net that a footprint replacement would take away, move or
// strip of a copper layer: the copper routed to them would be left dangling.
#pragma once

#include <string>
#include <vector>

#include "kiapi/board/types.pb.h"
#include "tolvane_core/footprint/refresh/library_reading.hpp"

namespace tolvane::core::footprint {

enum class RoutedPadChangeKind { removed, moved, copper_layer_lost, copper_unknown };

struct RoutedPadChange {
  std::string number;
  std::string net;
  RoutedPadChangeKind kind = RoutedPadChangeKind::removed;
  friend bool operator==(const RoutedPadChange&, const RoutedPadChange&) = default;
};

// In the order of the current footprint's pads; the decoding error of either
// footprint (the current one first) otherwise.
Result<std::vector<RoutedPadChange>> routed_pad_changes(const kiapi::board::types::FootprintInstance& current,
                                                           const kiapi::board::types::FootprintInstance& replacement);

}  // namespace tolvane::core::footprint
