/*
 * Passes UUID requests straight to the generator in `sexp`.
 */
#include "uuid.hpp"

#include "tolvane_sexp/edit.hpp"

namespace tolvane::schematic {

std::string new_uuid_string() { return sexp::new_uuid_string(); }

}  // namespace tolvane::schematic
