// What every design-graph answer shares: the page a query asks for, the
// `variant` check, the provenance every answer carries, what an audit
// covered, and the detail tables paged within one text budget.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/graph/design_graph.hpp"

namespace tolvane::core {

// Where a paged answer starts (a row index) and whether it lists rows at
// all; the counts come either way.
struct PageRequest {
  std::size_t offset = 0;
  bool detail = false;
};

// `variant` as the call named it: none stays none; the name when the design
// defines exactly it (case-sensitive); else invalid_argument listing the
// design's variants ("[]" when it has none).
Result<std::optional<std::string>> check_design_variant(const DesignGraph& graph, std::optional<std::string> variant);

// ---- provenance ----

// Where a design-graph answer comes from (KiCad's netlist of the saved
// files, never an editor's unsaved state) and what it can't see: files open
// in KiCad, an unreadable board, references that can't be told apart, in
// that order. Gathered afresh on every call.
struct GraphEvidence {
  std::string design_hash;
  std::string exporter;
  std::vector<std::string> warnings;
};
GraphEvidence graph_evidence(const DesignGraph& graph);

// What an audit looked at. With sheet instances (the netlist's "/" or
// "/<uuid>/" form) those instances as given and the parts on them; without,
// every sheet path the parts are on and every part. The schematic files are
// the design's, either way.
struct AuditCoverage {
  std::size_t sheet_instances = 0;
  std::size_t schematic_files = 0;
  std::size_t symbol_instances = 0;
};
AuditCoverage audit_coverage(const DesignGraph& graph, const std::optional<std::vector<std::string>>& sheet_instances);

// ---- paged detail tables ----

// The byte budget of one answer's compact JSON text.
inline constexpr std::size_t kAnswerTextBudget = 6000;

// Bytes of the value's compact JSON text with sorted keys, as the client
// receives it.
std::size_t json_compact_text(const json& value);

// Pages rows `offset`..`total` into answer[key]: the estimate starts at the
// answer as it stands plus the key plus 31, each row adds its size plus 1,
// and a row that brings it above the budget ends the page unless it is the
// first. "next_offset" is set while rows remain. Rows after the page are
// never built.
using PageRowBuilder = std::function<Result<json>(std::size_t index)>;
Status page_rows(json& answer, std::string_view key, std::size_t total, std::size_t offset,
                 const PageRowBuilder& row_at);

// The general pager over a caller's items (the board-net table).
template <typename Item, typename MakeRow>
Status detail_page(json& answer, std::string_view key, const std::vector<Item>& items, std::size_t offset,
                   MakeRow make_row) {
  return page_rows(answer, key, items.size(), offset,
                   [&](std::size_t i) -> Result<json> { return make_row(items[i]); });
}

// One line of the component table: a group of equal parts.
struct ComponentLine {
  std::vector<std::string> references;
  std::string value;
  std::optional<std::string> footprint;
  bool dnp = false;
  std::map<std::string, std::string> part_numbers;  // column name to value
};
struct ComponentLineColumns {
  bool dnp = false;
  bool off_board = false;
  std::set<std::string> off_board_references;
  std::vector<std::string> part_number_columns;
};
// Rows [quantity, references, value, footprint|null, (dnp), (off_board
// references|null), part number|null per column] under "lines".
void page_component_lines(json& answer, std::size_t offset, const std::vector<ComponentLine>& lines,
                          const ComponentLineColumns& columns);

// Rows {"name", "class", "pins", "members"} under "nets" for the nets at the
// given positions; "members" only for nets of at most 40 pins.
Status net_rows_page(json& answer, std::size_t offset, const DesignGraph& graph,
                     const std::vector<std::size_t>& net_positions, const std::optional<std::string>& variant);

// "R5.2 = 10k", "U1.7", "C9.1 = 100nF (DNP)": a pin with its part's value and
// fitting in the variant. A pin whose part the graph lacks is a broken
// invariant.
Result<std::string> pin_label(const DesignGraph& graph, const DesignPin& pin, const std::optional<std::string>& variant);

}  // namespace tolvane::core
