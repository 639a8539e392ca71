// validate_wire_connections and validate_component_connections: the open ends
// of one saved sheet, found through one point index of its connection points.
// Read only.
#include <cmath>
#include <set>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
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

Result<CallToolResult> validate_wire_connections(const json& args, const ServerContext&) {
  auto path = get_string_arg(args, "schematic");
  if (!path) return std::unexpected(std::move(path).error());
  const double tolerance = get_optional_number_arg(args, "tolerance").value_or(kKicadSamePointTolerance);
  // The tolerance is the cell size of the index: at 0 or below every query
  // would find nothing, and every wire end would read as floating.
  if (!std::isfinite(tolerance) || tolerance <= 0)
    return invalid_argument_result("tolerance", "must be a finite number above zero");
  auto sheet = load_sheet(*path);
  if (!sheet) return std::unexpected(std::move(sheet).error());
  auto index = build_point_index(sheet->document.root(), sheet->wires, sheet->buses, sheet->labels, tolerance);
  if (!index) return std::unexpected(std::move(index).error());
  json ends = json::array();
  for (const DanglingWireEnd& e : find_dangling_wire_ends(*index, sheet->wires))
    ends.push_back(json{{"x", e.x}, {"y", e.y}, {"wire_uuid", e.wire_uuid ? json(*e.wire_uuid) : json(nullptr)}});
  const std::size_t count = ends.size();
  return json_text_result(json{{"floating_count", count}, {"floating_endpoints", std::move(ends)}, {"valid", count == 0}});
}

Result<CallToolResult> validate_component_connections(const json& args, const ServerContext&) {
  auto path = get_string_arg(args, "schematic");
  if (!path) return std::unexpected(std::move(path).error());
  std::set<std::string> references;
  if (auto r = args.find("references"); r != args.end() && r->is_array())
    for (const json& v : *r)
      if (v.is_string()) references.insert(v.get<std::string>());
  auto ignore = args.find("ignore_power_pins");
  const bool ignore_power = ignore != args.end() && ignore->is_boolean() && ignore->get<bool>();
  auto sheet = load_sheet(*path);
  if (!sheet) return std::unexpected(std::move(sheet).error());
  auto index = build_point_index(sheet->document.root(), sheet->wires, sheet->buses, sheet->labels,
                                 kKicadSamePointTolerance);
  if (!index) return std::unexpected(std::move(index).error());
  json pins = json::array();
  for (const PinEnd& p : index->pins) {
    if (!references.empty() && !references.contains(p.reference)) continue;
    const std::string& type = p.pin.electrical_type;
    if (type == "no_connect") continue;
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
