// Items left unattached on a sheet: wire ends in the air, labels on nothing,
// pin ends that nothing reaches. All three tests are geometric with one
// tolerance, and each counts a different set of items as holding: a wire end
// is held by almost anything, a label only by a wire, a bus or a pin end, a
// pin by a no-connect flag or by what the point index calls connected.
#include <cmath>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/no_connect_pins.hpp"
#include "tolvane_core/schematic/pin_geometry.hpp"
#include "tolvane_core/schematic/point_index.hpp"
#include "tools/sch_analysis/analysis_tools.hpp"

namespace tolvane::core::sch_analysis {
namespace {

constexpr double kDefaultTolerance = 0.05;

bool label_floats(const SchematicPointIndex& index, const sexp::LabelItem& l) {
  if (point_index_wire_at(index, l.x, l.y)) return false;
  if (point_grid_probe(index, l.x, l.y)) return false;
  return !grid_any_near(index.pin_grid, l.x, l.y);
}

bool pin_unconnected(const SchematicPointIndex& index, const PinEnd& p) {
  if (pin_never_connects(p.pin)) return false;
  if (grid_any_near(index.no_connect_grid, p.end.x, p.end.y)) return false;
  if (pin_joined_by_name(index, p)) return false;
  return !point_index_is_connected(index, p.end.x, p.end.y);
}

}  // namespace

Result<ToleranceRequest> read_orphan_request(const json& args) {
  ToleranceRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  request.tolerance = kDefaultTolerance;
  if (auto it = args.find("tolerance"); it != args.end() && it->is_number()) request.tolerance = it->get<double>();
  if (!std::isfinite(request.tolerance) || !(request.tolerance > 0))
    return std::unexpected(refuse_text("Invalid argument 'tolerance': must be finite and positive"));
  return request;
}

ToolAnswer find_orphan_items(const ToleranceRequest& request, const ServerContext&) {
  const double t = request.tolerance;
  TOLVANE_ASSIGN_OR_RETURN(auto sheet, load_sheet_items(request.schematic));
  const sexp::SexpNode root = sheet.document.root();
  const std::vector<sexp::SegmentItem> buses = sexp::read_buses(root);
  TOLVANE_ASSIGN_OR_RETURN(auto index, build_point_index(root, sheet.wires, buses, sheet.labels, t));

  json orphans = json::array();
  for (const DanglingWireEnd& end : find_dangling_wire_ends(index, sheet.wires)) {
    orphans.push_back(json{{"type", "dangling_wire_end"},
                           {"wire_uuid", end.wire_uuid ? json(*end.wire_uuid) : json(nullptr)},
                           {"x", end.x},
                           {"y", end.y}});
  }
  for (const sexp::LabelItem& l : index.labels) {
    if (l.kind == sexp::LabelKind::power || !label_floats(index, l)) continue;
    orphans.push_back(json{{"net", net_text_of(l.text)}, {"type", "floating_label"}, {"x", l.x}, {"y", l.y}});
  }
  for (const PinEnd& p : index.pins) {
    if (!pin_unconnected(index, p)) continue;
    orphans.push_back(json{{"pin", p.pin.number},
                           {"pin_name", p.pin.name},
                           {"reference", p.reference},
                           {"type", "unconnected_pin"},
                           {"x", p.end.x},
                           {"y", p.end.y}});
  }
  const std::size_t count = orphans.size();
  return json_text_result(json{{"orphan_count", count}, {"orphans", std::move(orphans)}, {"tolerance", t}});
}

}  // namespace tolvane::core::sch_analysis
