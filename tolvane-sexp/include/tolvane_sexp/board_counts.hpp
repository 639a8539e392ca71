// What a board holds, counted as KiCad's board loader counts it, in every
// format from KiCad 4 on: footprints (`footprint`, and `module` as KiCad 4
// and 5 wrote them), their pads, named nets (declared by number in a net
// table, (net 1 GND) or (net 2 "Net-(R1-Pad1)"), or named on the items
// themselves from KiCad 10 on) and copper layers (board_layers.hpp).
//
// A count the file cannot settle is given as unavailable with the reason,
// for a tool to show instead of a number KiCad would not agree with: pads
// naming a net their board's table does not declare (KiCad 9 leaves them
// without a net, KiCad 10 makes the net), a board mixing both net forms, a
// layer table KiCad refuses or reads otherwise.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "tolvane_sexp/node.hpp"

namespace tolvane::sexp {

struct BoardCount {
  std::optional<std::size_t> value;
  std::string unavailable;  // why, when there is no value
  friend bool operator==(const BoardCount&, const BoardCount&) = default;
};

struct BoardCounts {
  std::size_t footprints = 0;
  std::size_t pads = 0;
  // Nets with a name: KiCad's nets without its unconnected net 0.
  BoardCount nets;
  BoardCount copper_layers;
};

BoardCounts read_board_counts(SexpNode root);
BoardCount board_named_net_count(SexpNode root);
BoardCount board_copper_layer_total(SexpNode root);

}  // namespace tolvane::sexp
