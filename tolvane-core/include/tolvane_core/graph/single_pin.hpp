// Single-pin nets against KiCad's netlist: the confirmation of one sheet's
// scanned candidates (`sheet_single_pin_nets`) by the design graph of its
// whole design, which settles nets that go on in other sheets, and the small
// pin-name test it rests on.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_core/schematic/single_pin.hpp"

namespace tolvane::core {

// The text's ASCII letters and digits, letters upper-cased; everything else
// dropped ("i2c-sda" -> "I2CSDA").
std::string alnum_upper(std::string_view text);

// The pin is named like the text: not an "input" pin, has a function name,
// and the two are equal under `alnum_upper`. Such a pin is a spare pin that
// the label only names, not a net that lost its partner.
bool pin_named_after_net(std::string_view text, const DesignPin& pin);

struct ConfirmedSinglePinNets {
  std::vector<SinglePinCandidate> rows;       // kept, in input order
  std::vector<std::string> spare_pin_labels;  // in row order
};

// Checks each scanned row against the netlist. Bus-form labels are dropped.
// The row's netlist net is that of its one component pin, else the net its
// text names under one of the sheet's sheet paths or alone ("/" written
// "{slash}" as KiCad does; the one with most pins, the later on a tie), else
// the one net whose last segment it is. A net of two or more pins, or whose
// one pin is no-connect or a spare pin named like the label, drops the row; a
// net of one other pin ties the row to it (`kicad_net`, its `pin_count`,
// `cross_sheet_unverified` false); a row tied to no net stays as scanned.
// `sheet_instance_paths` are where the scanned file is used (netlist form);
// without them every part's sheet path is a prefix.
ConfirmedSinglePinNets confirm_single_pin_nets(const DesignGraph& graph,
                                               const std::optional<std::vector<std::string>>& sheet_instance_paths,
                                               std::vector<SinglePinCandidate> rows);

}  // namespace tolvane::core
