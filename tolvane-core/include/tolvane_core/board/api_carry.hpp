// What a saved footprint holds that KiCad's IPC API cannot carry: component
// classes, per-variant settings, groups inside the footprint, points, and
// pads' fabrication properties. A footprint written back through the API
// loses them, so the tools that replace or refresh footprints over IPC scan
// the saved board once and name the loss in their findings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvane::core {

struct FootprintCarryData {
  std::string text;  // the footprint's list exactly as the file holds it
  std::vector<std::string> component_classes;
  std::size_t variant_count = 0;
  std::size_t group_count = 0;
  std::size_t point_count = 0;
  std::size_t pads_with_property = 0;
};

// Keyed by the footprint's UUID text.
using ApiCarryScan = std::unordered_map<std::string, FootprintCarryData>;

// Never fails: what is not a footprint, does not parse or has no usable UUID
// contributes nothing; a later footprint with the same UUID wins.
ApiCarryScan scan_api_carry_data(std::string_view board_text);

// The phrases of an `instance_data_not_carried` finding, in a fixed order;
// empty when the footprint loses nothing.
std::vector<std::string> api_carry_loss_phrase(const FootprintCarryData& data, bool skip_version_gated,
                                               bool include_structure);

}  // namespace tolvane::core
