// What an answer says of the format of a KiCad file a tool wrote.
#pragma once

#include "tolvane_core/tool/json.hpp"
#include "tolvane_sexp/kicad_format.hpp"

namespace tolvane::core {

// {"kicad": "9.0", "version": 20250114}.
json format_record(const sexp::KicadFileFormat& format);

}  // namespace tolvane::core
