// Readers shared by the parts of the routing model builder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core::routing {

// round(v), halves away from zero, saturated to the 64-bit range.
std::int64_t saturating_round(double v);
// Element `index` of a list in micrometres: "missing <what>", "<what> is not
// finite", "<what> is outside the supported coordinate range".
Result<std::int64_t> read_um_element(sexp::SexpNode list, std::size_t index, std::string_view what);
// The same in whole nanometres, the board file's own resolution: a position
// is carried into the DSN as KiCad holds it, not rounded to the micrometre.
Result<std::int64_t> read_nm_element(sexp::SexpNode list, std::size_t index, std::string_view what);
// An angle element in degrees: 0 when absent or not a number.
Result<double> read_rotation_element(sexp::SexpNode list, std::size_t index, std::string_view what);
// Refuses a board name the DSN cannot carry: "<what> "<name>"<where> holds ...".
Status require_dsn_name(std::string_view name, std::string_view what, std::string_view where = {});

}  // namespace tolvane::core::routing
