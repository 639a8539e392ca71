// One footprint pad as the pad-reporting tools show it, whatever it was read
// from: KiCad's pad items (`ipc::placed_pad_records`), a saved board's text or
// a library footprint's text (`parse_footprint_pad`). Its JSON form always has
// the same twelve keys, null where a value is unknown, so a client can tell
// "no drill" from "drill not reported" by the key's value alone.
#pragma once

#include <string>
#include <vector>

#include "tolvane_core/tool/json.hpp"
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

json ipc_pad_to_json(const ipc::IpcPad& pad);
json ipc_pads_to_json(const std::vector<ipc::IpcPad>& pads);

}  // namespace tolvane::core::footprint
