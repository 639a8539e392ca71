/*
 * Reports a KiCad file format as JSON; major 9 gives "9.0".
 */
#include "tolvane_core/tool/format_record.hpp"

#include <string>

namespace tolvane::core {

json format_record(const sexp::KicadFileFormat& format) {
  return json{{"kicad", std::to_string(format.major) + ".0"}, {"version", format.version}};
}

}  // namespace tolvane::core
