// What every design-graph answer shares: the page a query asks for, the
// `variant` check, the provenance every answer carries, what an audit
// covered, and the lines of the component table.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

// ---- the component table ----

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
// "R5.2 = 10k", "U1.7", "C9.1 = 100nF (DNP)": a pin with its part's value and
// fitting in the variant. A pin whose part the graph lacks is a broken
// invariant.
Result<std::string> pin_label(const DesignGraph& graph, const DesignPin& pin, const std::optional<std::string>& variant);

}  // namespace tolvane::core
