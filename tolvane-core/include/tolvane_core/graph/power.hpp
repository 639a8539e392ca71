// Which rail feeds which: the power stages of a design (regulators and load
// switches with their input rails, output rail, the inductors or diodes
// between a switch pin and its output, and the evidence), told from pin
// names, pin types and references alone. Parts that look like stages but
// can't be paired are listed as unresolved rather than guessed.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "tolvane_core/graph/rails.hpp"

namespace tolvane::core {

// The two reasons a part is listed as unresolved.
inline constexpr const char* kOutputWithoutInput = "has a power output but no input pin";
inline constexpr const char* kSwitchWithoutOutput =
    "has a switch pin with an inductor or diode, but no output rail was found";

struct PowerTree {
  std::shared_ptr<const DesignGraph> graph;
  std::unordered_set<std::size_t> switch_nets;  // nets carrying a switch pin
  OptionalVariant variant;
  StageMap stages;          // by (reference, output rail)
  UnresolvedMap unresolved; // by reference
};

// One pass over the fitted, non-connector parts in graph order. Fails only on
// a broken graph (a look-up with the graph's own keys that misses).
Result<PowerTree> analyse_power_tree(std::shared_ptr<const DesignGraph> graph, const OptionalVariant& variant);

// The input rails of a stage among a part's pins: the VIN/PVIN/IN/VI/PVDD/
// LSIN pins, else VBUS/VSUP/VBAT (VBAT alone falls through), without a
// control word in their suffix and not on ground, preferring the output's
// suffix, then no suffix; else, when `power_in_fallback`, every "power_in"
// pin off ground. Excluded rails are left out. `rail_of` names a pin's rail.
Result<std::set<std::string>> select_input_rails(
    const DesignGraph& graph, const std::vector<PartPin>& pins, std::string_view output_suffix,
    const std::set<std::string>& excluded, bool power_in_fallback,
    const std::function<Result<std::string>(std::size_t net)>& rail_of);

}  // namespace tolvane::core
