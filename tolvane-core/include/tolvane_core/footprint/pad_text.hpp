// Reading and rewriting the child items of one `pad` item as text: the pad
// edit works on the pad's own bytes, so everything it does not change (order,
// spacing, items this program does not know) stays as the file had it.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane_sexp/spans.hpp"

namespace tolvane::core::footprint {

// How copper zones connect to a pad. `Other` is a `zone_connect` value this
// program cannot name; it matches no request and is reported as null.
enum class ZoneConnectMode : int { Inherited = 0, None = 1, Thermal = 2, Solid = 3, Other = 4 };

// "inherited", "none", "thermal", "solid"; nothing for Other.
std::optional<std::string_view> zone_connect_name(ZoneConnectMode mode);
std::optional<ZoneConnectMode> zone_connect_from_name(std::string_view name);

// The pad's first `zone_connect` child read as a mode: none at all is
// Inherited; the single digit 0, 1 or 2 is None, Thermal or Solid; anything
// else is Other.
ZoneConnectMode read_pad_zone_connect(std::string_view pad_text);

// The fabrication property name of the pad: the last `property` child whose
// value is a known token (or the word none) decides; "none" without one.
std::string_view read_pad_fabrication_property(std::string_view pad_text);

// The token written for a property name; nothing for "none" and unknown names.
std::optional<std::string_view> pad_property_token(std::string_view name);

// The one warning a property draws on a pad of that type, if any.
std::optional<std::string_view> pad_property_warnings(std::string_view name, std::string_view pad_type,
                                                      bool has_round_drill);

// The next token at or after `start` (ASCII whitespace skipped), before
// `end`: a quoted string with both quotes, or a bare run up to whitespace,
// "(" or ")". Nothing at the end, at a parenthesis or at an unterminated string.
std::optional<sexp::Span> skip_to_sexp_token(std::string_view text, std::size_t end, std::size_t start);

// The direct child lists of the pad whose head is `name`.
std::vector<sexp::Span> child_spans_named(const std::vector<sexp::Span>& children, std::string_view pad_text,
                                          std::string_view name);
bool pad_has_child_list(const std::vector<sexp::Span>& children, std::string_view pad_text, std::string_view name);

// The whitespace run (space, tab, line feed, form feed, carriage return)
// that ends at `position`: its first offset.
std::size_t whitespace_run_start(std::string_view text, std::size_t position);

// Sets, replaces or removes the pad's children named `name`: with
// `new_item` the first is replaced and any others removed, or, when there is
// none, the item goes before the first child named in `insert_before` (else
// after the last child) on that child's line layout; without it every such
// child goes, with the whitespace before it.
std::string rewrite_pad_item(std::string_view pad_text, std::string_view name, std::optional<std::string_view> new_item,
                             std::initializer_list<std::string_view> insert_before);

// Inserts the item right after the last child named one of `names`, preceded
// by that child's whitespace run; the text unchanged when none has such a name.
std::string insert_pad_child_after(std::string_view pad_text, std::string_view item,
                                   std::initializer_list<std::string_view> names);

}  // namespace tolvane::core::footprint
