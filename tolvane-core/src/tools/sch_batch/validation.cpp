// validate_wire_connections and validate_component_connections: the open ends
// of one saved sheet, found through one point index of its connection points.
// Read only.
#include <cmath>
#include <set>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/schematic/no_connect_pins.hpp"
#include "tolvane_core/schematic/pin_geometry.hpp"
#include "tolvane_core/schematic/point_index.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tools/sch_batch/batch_tools.hpp"

namespace tolvane::core::sch_batch {
namespace {

struct IndexedSheet {
  sexp::LoadedSexpDocument document;
  std::vector<sexp::SegmentItem> wires;
  std::vector<sexp::SegmentItem> buses;
  std::vector<sexp::LabelItem> labels;
};

Result<IndexedSheet> load_sheet(const std::string& path) {
  auto loaded = sexp::load_sexp_document(platform::utf8_path(path));
  if (!loaded) return std::unexpected(std::move(loaded).error());
  IndexedSheet sheet{std::move(*loaded), {}, {}, {}};
  const sexp::SexpNode root = sheet.document.root();
  sheet.wires = sexp::read_wires(root);
  sheet.buses = sexp::read_buses(root);
  sheet.labels = sexp::collect_net_labels(root);
  return sheet;
}

}  // namespace

Result<WireCheckRequest> read_wire_check(const json& args) {
  WireCheckRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  request.tolerance = optional_number_arg(args, "tolerance").value_or(kKicadSamePointTolerance);
  // The tolerance is the cell size of the index: at 0 or below every query
  // would find nothing, and every wire end would read as floating.
  if (!std::isfinite(request.tolerance) || request.tolerance <= 0)
    return std::unexpected(refuse_argument("tolerance", "must be a finite number above zero"));
  return request;
}

Result<CallToolResult> validate_wire_connections(const WireCheckRequest& request, const ServerContext&) {
  const double tolerance = request.tolerance;
  auto sheet = load_sheet(request.schematic);
  if (!sheet) return std::unexpected(std::move(sheet).error());
  auto index = build_point_index(sheet->document.root(), sheet->wires, sheet->buses, sheet->labels, tolerance);
  if (!index) return std::unexpected(std::move(index).error());
  json ends = json::array();
  for (const DanglingWireEnd& e : find_dangling_wire_ends(*index, sheet->wires))
    ends.push_back(json{{"x", e.x}, {"y", e.y}, {"wire_uuid", e.wire_uuid ? json(*e.wire_uuid) : json(nullptr)}});
  const std::size_t count = ends.size();
  return json_text_result(json{{"floating_count", count}, {"floating_endpoints", std::move(ends)}, {"valid", count == 0}});
}

Result<PinCheckRequest> read_pin_check(const json& args) {
  PinCheckRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(auto references, text_list_arg(args, "references", ListRefusal::SkipOthers));
  if (references) request.references.insert(references->begin(), references->end());
  TOLVANE_ASSIGN_OR_RETURN(request.ignore_power_pins,
                           flag_arg(args, "ignore_power_pins", false, FlagRefusal::UseFallback));
  return request;
}

Result<CallToolResult> validate_component_connections(const PinCheckRequest& request, const ServerContext&) {
  const std::set<std::string>& references = request.references;
  const bool ignore_power = request.ignore_power_pins;
  auto sheet = load_sheet(request.schematic);
  if (!sheet) return std::unexpected(std::move(sheet).error());
  auto index = build_point_index(sheet->document.root(), sheet->wires, sheet->buses, sheet->labels,
                                 kKicadSamePointTolerance);
  if (!index) return std::unexpected(std::move(index).error());
  json pins = json::array();
  for (const PinEnd& p : index->pins) {
    if (!references.empty() && !references.contains(p.reference)) continue;
    const std::string& type = p.pin.electrical_type;
    if (pin_never_connects(p.pin)) continue;
    if (ignore_power && (type == "power_in" || type == "power_out")) continue;
    if (grid_any_near(index->no_connect_grid, p.end.x, p.end.y)) continue;
    if (pin_joined_by_name(*index, p) || point_index_is_connected(*index, p.end.x, p.end.y)) continue;
    pins.push_back(json{{"reference", p.reference},
                        {"value", p.value},
                        {"pin", p.pin.number},
                        {"pin_name", p.pin.name},
                        {"pin_type", type},
                        {"x", p.end.x},
                        {"y", p.end.y}});
  }
  const std::size_t count = pins.size();
  return json_text_result(json{{"unconnected_count", count}, {"unconnected_pins", std::move(pins)}, {"valid", count == 0}});
}

}  // namespace tolvane::core::sch_batch
