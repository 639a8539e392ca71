// The questions readers ask of a parsed tree. Names are compared byte for
// byte and case-sensitively, an atom head matches a quoted one, and no query
// looks deeper than a node's own elements.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::sexp {

// A decimal floating-point literal filling the whole text (optional sign,
// digits with an optional point, optional exponent, or inf/infinity/nan in
// any case); magnitudes beyond the double range become infinities.
std::optional<double> parse_sexp_number(std::string_view text);

// The first child list named `name`.
std::optional<SexpNode> sexp_find_child(SexpNode node, std::string_view name);
// Every child list named `name`, in element order.
std::vector<SexpNode> sexp_children_named(SexpNode node, std::string_view name);
// The step behind sexp_children_named, over the elements of one list node.
std::vector<SexpNode> sexp_collect_children_named(SexpNode list, std::string_view name);

// Element 1 of the first child list named `name` (only that first child is
// consulted; absent when it has only its head or its element 1 is a list).
std::optional<std::string_view> sexp_child_value(SexpNode node, std::string_view name);
// The same as an owned copy; MissingNode carrying `name` when absent.
Result<std::string> sexp_child_string(SexpNode node, std::string_view name);
std::optional<double> sexp_child_f64(SexpNode node, std::string_view name);
// Element `index` of a list read as a number (element 0 is the head).
std::optional<double> sexp_item_f64(SexpNode node, std::size_t index);

struct PropertyNameValue {
  std::string_view name;
  std::optional<std::string_view> value;
};
// Name and value of a list shaped like (property "Name" "Value" ...) or
// (property private "Name" "Value" ...); element 0 is not examined.
std::optional<PropertyNameValue> sexp_property_name_value(SexpNode node);

// One top-level item of a document and where it stands.
struct SexpItemSummary {
  std::optional<std::string> uuid;
  std::optional<std::string> kind;
  std::string_view text;  // a slice of the document
  std::size_t start = 0;
  std::size_t end = 0;
};

// The uuid of one item's text; InvalidValue when it is empty or blank.
Result<std::optional<std::string>> sexp_item_uuid(std::string_view item_text);
// What a summary makes of an item whose uuid is empty or blank.
enum class BlankUuid {
  Refuse,  // InvalidValue, as for one item's own text
  Absent,  // the item has no address; listing a whole document goes on
};

// The summary of the item at [start, end) of a document (a span on character
// boundaries, the caller's guarantee).
Result<SexpItemSummary> sexp_item_summary(std::string_view document, std::size_t start, std::size_t end,
                                          BlankUuid blank = BlankUuid::Refuse);

}  // namespace tolvane::sexp
