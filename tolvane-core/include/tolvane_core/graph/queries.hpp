// Queries over one built design graph: the parts that match a query, grouped
// into BOM lines; the nets that match one; and one part in its circuit. All
// of them only read the shared graph.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_core/graph/frame.hpp"

namespace tolvane::core {

// ---- amounts ----

// One word read as an amount, however it is spelled: "4.7k", "4K7", "4,7k",
// "4700", "2R2", "100nF", "1k5ohm", "4.7k\u03a9" (',' is a decimal mark, so
// "1,000" is 1). None for a word that is not one: "047", "4.7k5", "4k7000",
// "10V", "1MEG", "k7", "".
std::optional<double> parse_amount(std::string_view word);
// The amounts of a value text, word by word; a word followed by a unit word
// that doesn't begin with a digit is read joined with it ("4.7 k\u03a9",
// "100 nF").
std::vector<double> parse_amounts(std::string_view text);
// Equal within a relative tolerance of 1e-9.
bool amounts_match(double a, double b);

// ---- parts ----

// The part's part-number fields (MPN, LCSC, ...) that hold one, by name.
std::map<std::string, std::string> part_numbers_of(const DesignPart& part);
// Its other fields worth listing: not Description or Footprint, not a part
// number, not blank or "~".
std::map<std::string, std::string> listed_fields_of(const DesignPart& part);

// What query_components asks for. Texts are as the call gave them.
struct ComponentQuery {
  PageRequest page;
  std::optional<bool> has_part_number;
  bool bom = false;
  std::optional<std::string> variant;  // not yet checked against the design
  std::optional<std::string> sheet;
  std::optional<std::string> reference;
  std::optional<std::string> value;
  std::optional<std::string> footprint;
  std::optional<std::string> text;
};

// The parts a query matches, on the board and off it: the checked variant,
// their counts, and their BOM lines (equal parts grouped, in the natural
// order of each line's least reference) with the columns those lines fill.
struct ComponentSelection {
  std::optional<std::string> variant;
  std::size_t matches = 0;
  std::size_t with_part_number = 0;
  std::map<std::string, std::size_t> by_prefix;  // reference prefix to parts
  std::vector<ComponentLine> lines;
  ComponentLineColumns columns;
};
// The query's parts over the graph (its page aside). A variant or sheet the
// design lacks is refused with its invalid_argument.
Result<ComponentSelection> select_components(const DesignGraph& graph, const ComponentQuery& query);

// ---- nets ----

// One of the twelve pin types KiCad's netlist writes ("input", "passive", ...).
bool is_kicad_pin_type(std::string_view type);

// What query_nets asks for. Texts are as the call gave them; `pin_type` is
// one of KiCad's pin types.
struct NetQuery {
  std::optional<std::string> name;
  std::optional<std::string> pin_type;
  std::optional<std::string> netclass;
  std::optional<std::string> sheet;
  std::optional<std::string> variant;  // not yet checked against the design
  PageRequest page;
};

// The nets a query matches: the checked variant, their positions in the
// graph's order, their pins counted, and how many of them each net class
// ("none" for a net without one) holds.
struct NetSelection {
  std::optional<std::string> variant;
  std::vector<std::size_t> nets;
  std::size_t pins = 0;
  std::map<std::string, std::size_t> by_class;
};
// The query's nets over the graph (its page aside). A variant, net class or
// sheet the design lacks is refused with its invalid_argument; any other
// failure is a broken invariant of the graph (a pin of a part it lacks).
Result<NetSelection> select_nets(const DesignGraph& graph, const NetQuery& query);

// ---- one part in its circuit ----

// Up to `limit` references of the graph's parts, in part order, whose
// lowercase form holds the query's; none for an empty query.
std::vector<std::string> similar_part_references(const DesignGraph& graph, std::string_view query,
                                                 std::size_t limit);
// Some pin of the reference has exactly this number, ASCII case ignored.
bool part_has_pin_number(const DesignGraph& graph, std::string_view reference, std::string_view text);
// `alnum_upper` and `pin_named_after_net` live with the single-pin net checks
// (design_graph_single_pin.hpp).

}  // namespace tolvane::core
