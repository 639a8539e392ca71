// One footprint pad read from a saved board's text or a library footprint's
// text (`parse_footprint_pad`) as KiCad's pad items (`ipc::placed_pad_records`)
// give it, so the pad-reporting tools show every source alike.
#pragma once

#include <string>
#include <vector>

#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/board_layers.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core::footprint {

// What a (pad ...) node says of itself; where it sits, how it is turned and
// its net come from the caller (board coordinates for a saved board, the
// footprint frame and an empty net for a library footprint).
// "pad has no readable number" is the one failure. With a board's layer
// table, each layer the pad names is given by KiCad's own name for its row:
// a KiCad 4 or 5 board names a copper layer the user renamed by that name,
// (layers Top F.Mask), which KiCad reads as F.Cu.
Result<ipc::IpcPad> parse_footprint_pad(sexp::SexpNode pad, double x, double y, double rotation_deg,
                                        std::string net, const sexp::BoardLayerTable* layers = nullptr);

}  // namespace tolvane::core::footprint
