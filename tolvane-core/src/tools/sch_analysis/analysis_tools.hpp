// The bodies of the sch_analysis tools and the few readers they share. Every
// body reads its one sheet once, under the shared document lock, and writes
// nothing; each call builds its own connectivity and point index.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::core {
struct ServerContext;
}

namespace tolvane::core::sch_analysis {

// ---- the requests, each read once at the tool's row ----

// The one sheet a tool reads.
struct SheetRequest {
  std::string schematic;
};
// A sheet and a net of it, or a part of it; `project` names the project
// whose design names the nets of a sheet several projects share.
struct NetRequest {
  std::string schematic;
  std::string net;
  std::optional<std::string> project;
};
struct PartRequest {
  std::string schematic;
  std::string reference;
  std::optional<std::string> project;
};
struct PinRequest {
  std::string schematic;
  std::string reference;
  std::string pin_number;
  std::optional<std::string> project;
};
// A point of a sheet, and the distance within which items count as on it.
struct PointRequest {
  std::string schematic;
  double x = 0;
  double y = 0;
  double tolerance = 0;
};
struct ToleranceRequest {
  std::string schematic;
  double tolerance = 0;
};

Result<SheetRequest> read_sheet_request(const json& args);
Result<NetRequest> read_net_request(const json& args);
Result<PartRequest> read_part_request(const json& args);
Result<PinRequest> read_pin_request(const json& args);
// A tolerance that is given must be a number above zero.
Result<PointRequest> read_point_request(const json& args);
// A tolerance that is no number is the default; a number must be finite and
// above zero (the orphan check builds a grid of it) or, for the overlap
// check, finite and not negative.
Result<ToleranceRequest> read_orphan_request(const json& args);
Result<ToleranceRequest> read_overlap_request(const json& args);

// ---- the tools ----

ToolAnswer list_schematic_wires(const SheetRequest& request, const ServerContext& context);
ToolAnswer list_schematic_labels(const SheetRequest& request, const ServerContext& context);
ToolAnswer list_schematic_nets(const SheetRequest& request, const ServerContext& context);
ToolAnswer get_net_connections(const NetRequest& request, const ServerContext& context);
ToolAnswer get_net_connectivity(const NetRequest& request, const ServerContext& context);
ToolAnswer get_net_components(const NetRequest& request, const ServerContext& context);
ToolAnswer find_shorted_nets(const SheetRequest& request, const ServerContext& context);
// Shared by get_pin_connections and get_pin_net_name.
ToolAnswer get_pin_connections(const PinRequest& request, const ServerContext& context);
ToolAnswer get_component_nets(const PartRequest& request, const ServerContext& context);
ToolAnswer trace_from_point(const PointRequest& request, const ServerContext& context);
ToolAnswer get_connected_items(const PartRequest& request, const ServerContext& context);
ToolAnswer find_orphan_items(const ToleranceRequest& request, const ServerContext& context);
ToolAnswer check_schematic_overlaps(const ToleranceRequest& request, const ServerContext& context);
// The sheet scan, confirmed against the design graph of the sheet's design.
ToolAnswer find_single_pin_nets(const SheetRequest& request, const ServerContext& context);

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
