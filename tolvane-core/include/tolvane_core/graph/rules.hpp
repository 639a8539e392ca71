// The small fixed rules the design-graph tools and the design review share:
// reference prefixes and their natural order, the compact text of a list of
// references, which part lies on a sheet, which nets pass a query's filters,
// which fields carry part numbers, and a few texts and board look-ups.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/graph/design_graph.hpp"

namespace tolvane::core {

struct BoardFacts;

// The leading ASCII letters of a reference, case kept ("R12" -> "R",
// "u7" -> "u", "#PWR01" -> ""). Kinds of part are told by it, exactly.
std::string_view reference_prefix(std::string_view reference);

struct ReferenceSplit {
  std::string_view prefix;
  std::uint32_t number = 0;
};
// A non-empty prefix followed by a canonical unsigned 32-bit decimal and
// nothing else: "R12" splits, "R012", "R1A", "R" and "12" don't.
std::optional<ReferenceSplit> split_reference(std::string_view reference);

// By prefix (bytewise), then number (a reference that doesn't split ranks
// as 4294967295), then the whole text: R2 < R10 < R10A, C9 < R1.
bool natural_reference_less(std::string_view a, std::string_view b);

// "C1,R1-R3,R5": sorted naturally, runs of three or more consecutive
// numbers of one prefix written first-last.
std::string reference_ranges_text(const std::vector<std::string>& references);

// "drc: this kicad-cli didn't report <section>", one per section, in order.
std::vector<std::string> drc_missing_section_note(const std::vector<std::string>& sections);

// Some board net, once "{slash}" reads "/", is exactly the text.
bool board_has_net(const BoardFacts& facts, std::string_view net);
// Some board footprint has exactly this reference.
bool board_has_footprint(const BoardFacts& facts, std::string_view reference);

// White space and "-", ".", "/", "_" dropped, the rest lowercased (full
// Unicode mapping): "Mfr. P/N" -> "mfrpn".
std::string normalize_field_name(std::string_view name);

// Without "*": the pattern occurs in the text. With "*": it matches the whole
// text, "*" standing for any run. Bytewise; callers lowercase both.
bool text_matches_pattern(std::string_view text, std::string_view pattern);

// The reference match: with "*" a pattern over the whole lowercased name; a
// query of ASCII letters only (the empty one too) names the letter prefix
// ("R" finds R1 and r12, not RN1); else the whole name. ASCII case ignored.
bool name_matches_query(std::string_view name, std::string_view query);

// The part lies on the sheet a query names: its sheet path with the slashes
// at both ends ignored (/Power/, Power, power/), or its sheet file, whole or
// by file name; ASCII case ignored.
bool part_on_sheet(const DesignPart& part, std::string_view sheet);

// The filters of a net query; each one given must accept the net.
struct NetFilters {
  std::optional<std::string> name_pattern;  // already lowercased (Unicode)
  std::optional<std::string> net_class;
  std::optional<std::string> pin_type;
  std::optional<std::string> sheet;
};
bool net_matches_filters(const DesignNet& net, const NetFilters& filters, const DesignGraph& graph,
                         const std::optional<std::string>& variant);

// A net a user's name may mean: it ends with the suffix ("/<name>"), or
// equals the query once "{slash}" reads "/".
bool net_name_matches(std::string_view net_name, std::string_view suffix, std::string_view query);

// The field carries a maker's or distributor's part number (MPN, LCSC Part #,
// Manufacturer Part Number, ...) and holds one (not blank, not "~").
bool is_part_number_field(std::string_view name, std::string_view value);

// A field worth listing beside the part numbers: not Description or
// Footprint (exact), not already reported, and not blank or "~".
bool is_reported_field(std::string_view name, std::string_view value, const std::set<std::string>& reported);

}  // namespace tolvane::core
