// Lookups shared by the schematic item, pin and bound readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::sexp::schematic_detail {

// Element i of a list when it is an atom or a string.
std::optional<std::string_view> element_text(SexpNode list, std::size_t i);
// Element 1 of the first (uuid ..) child when it is a text.
std::optional<std::string> optional_uuid(SexpNode item);
// (element 1, element 2) of the first child named `name`, both numbers.
std::optional<Point> child_point(SexpNode item, std::string_view name);
// An unsigned 32-bit decimal: an optional "+", then digits only, no overflow.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);
// The first (at X Y [ANGLE]) child with at least three elements.
std::optional<ItemAt> at_with_three_elements(SexpNode item);

}  // namespace tolvane::sexp::schematic_detail
