// validate_wire_connections and validate_component_connections: the open ends
// of one saved sheet, found through one point index of its connection points.
// Read only.
#include <cmath>
#include <optional>
#include <set>
#include <unordered_map>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/no_connect_pins.hpp"
#include "tolvane_core/schematic/pin_geometry.hpp"
#include "tolvane_core/schematic/point_index.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/query.hpp"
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
  TOLVANE_ASSIGN_OR_RETURN(auto loaded, sexp::load_sexp_document(platform::utf8_path(path)));
  IndexedSheet sheet{std::move(loaded), {}, {}, {}};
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
  TOLVANE_ASSIGN_OR_RETURN(auto sheet, load_sheet(request.schematic));
  TOLVANE_ASSIGN_OR_RETURN(auto index, build_point_index(sheet.document.root(), sheet.wires, sheet.buses, sheet.labels, tolerance));
  json ends = json::array();
  for (const DanglingWireEnd& e : find_dangling_wire_ends(index, sheet.wires))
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

namespace {

// The designator KiCad reads for each placed unit of the sheet, by its uuid:
// in a KiCad 6 design its first use's in the root's table, else its record
// of the sheet's first use in its project, else its Reference field.
std::unordered_map<std::string, std::string> read_designators(sexp::SexpNode root, const SheetDesignReading& design) {
  std::unordered_map<std::string, std::string> out;
  for (const UseReading& r : design.table) out.try_emplace(r.uuid, r.reference);
  if (!design.table.empty()) return out;
  const std::string_view first_use =
      design.project.instance_paths.empty() ? std::string_view() : design.project.instance_paths.front();
  for (sexp::SexpNode n : sexp::sexp_children_named(root, "symbol"))
    if (auto uuid = sexp::sexp_child_value(n, "uuid"))
      out.try_emplace(std::string(*uuid), reference_in_use(n, first_use));
  return out;
}

}  // namespace

Result<CallToolResult> validate_component_connections(const PinCheckRequest& request, const ServerContext&) {
  const bool ignore_power = request.ignore_power_pins;
  TOLVANE_ASSIGN_OR_RETURN(auto sheet, load_sheet(request.schematic));
  const sexp::SexpNode root = sheet.document.root();
  const SheetDesignReading design = sheet_design_reading(platform::utf8_path(request.schematic), root);
  // The parts asked for, by the designators KiCad reads for them: on a KiCad
  // 6 sheet a part whose field reads "R?" is R1 by the root's table. A
  // reference that names no part, or several, is refused: an answer of no
  // open pins would say the part is wired. A part asked for is named as
  // asked (a sheet used twice shows it under one designator per use), any
  // other under its first use's.
  auto designators = read_designators(root, design);
  std::optional<std::set<std::string>> asked_units;
  if (!request.references.empty()) {
    const NamedParts parts(design.project, root, design.table);
    asked_units.emplace();
    std::vector<std::string> unknown;
    for (const std::string& reference : request.references) {
      auto named = parts.units(reference);
      if (!named) return std::unexpected(target_refused(named.error()));
      if (named->empty()) unknown.push_back("'" + reference + "'");
      for (const NamedUnit& u : *named)
        if (u.item.uuid) {
          asked_units->insert(*u.item.uuid);
          designators[*u.item.uuid] = reference;
        }
    }
    if (!unknown.empty())
      return std::unexpected(refuse_argument(
          "references", text::joined(unknown, ", ") + (unknown.size() == 1 ? " names" : " name") +
                            " no part on this sheet; nothing was checked"));
  }
  TOLVANE_ASSIGN_OR_RETURN(auto index, build_point_index(root, sheet.wires, sheet.buses, sheet.labels, kKicadSamePointTolerance));
  json pins = json::array();
  for (const PinEnd& p : index.pins) {
    if (asked_units && (!p.symbol_uuid || !asked_units->contains(*p.symbol_uuid))) continue;
    const std::string& type = p.pin.electrical_type;
    if (pin_never_connects(p.pin)) continue;
    if (ignore_power && (type == "power_in" || type == "power_out")) continue;
    if (grid_any_near(index.no_connect_grid, p.end.x, p.end.y)) continue;
    if (pin_joined_by_name(index, p) || point_index_is_connected(index, p.end.x, p.end.y)) continue;
    const auto designator = p.symbol_uuid ? designators.find(*p.symbol_uuid) : designators.end();
    pins.push_back(json{{"reference", designator != designators.end() ? designator->second : p.reference},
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
