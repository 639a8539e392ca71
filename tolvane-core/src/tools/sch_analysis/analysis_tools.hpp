// The bodies of the sch_analysis tools and the few readers they share. Every
// body reads its one sheet once, under the shared document lock, and writes
// nothing; each call builds its own connectivity and point index.
#pragma once

#include <string>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::core {
struct ServerContext;
}

namespace tolvane::core::sch_analysis {

// ---- the tools ----

Result<CallToolResult> list_schematic_wires(const json& args);
Result<CallToolResult> list_schematic_labels(const json& args);
Result<CallToolResult> list_schematic_nets(const json& args);
Result<CallToolResult> get_net_connections(const json& args);
Result<CallToolResult> get_net_connectivity(const json& args);
Result<CallToolResult> get_net_components(const json& args);
Result<CallToolResult> find_shorted_nets(const json& args);
// Shared by get_pin_connections and get_pin_net_name.
Result<CallToolResult> get_pin_connections_body(const json& args);
Result<CallToolResult> get_component_nets(const json& args);
Result<CallToolResult> trace_from_point(const json& args);
Result<CallToolResult> get_connected_items(const json& args);
Result<CallToolResult> find_orphan_items(const json& args);
Result<CallToolResult> check_schematic_overlaps_body(const json& args);
// The sheet scan, confirmed against the design graph of the sheet's design.
Result<CallToolResult> find_single_pin_nets(const json& args, ServerContext& context);

// ---- shared readers ----

// The sheet's tree with the wire segments and the named points
// (`collect_net_labels`) that the connectivity is built from.
struct SheetItems {
  sexp::LoadedSexpDocument document;
  std::vector<sexp::SegmentItem> wires;
  std::vector<sexp::LabelItem> labels;
};
Result<SheetItems> load_sheet_items(const std::string& path);

// {"x": x, "y": y}, and the same with the four coordinates of a segment.
json point_row(double x, double y);
json segment_row(const sexp::SegmentItem& segment);

// A label row's kind text ("NetLabel", "GlobalLabel", ...).
std::string label_type(const sexp::LabelItem& label);

}  // namespace tolvane::core::sch_analysis
