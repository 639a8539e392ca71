// The net at a pin's end, for one pin or for every pin of a part. Pins are no
// points of the connectivity: a pin end is on a net only where a wire end, a
// label, a power entry or a junction has exactly its micrometre key.
#include "tolvane_core/args.hpp"
#include "tolvane_core/tools/sch_connectivity.hpp"
#include "tolvane_core/tools/sch_library_pins.hpp"
#include "tools/sch_analysis/analysis_tools.hpp"

namespace tolvane::core::sch_analysis {
namespace {

bool has_reference(sexp::SexpNode root, std::string_view reference) {
  for (const sexp::PlacedSymbolItem& s : sexp::read_placed_symbols(root)) {
    if (s.reference == reference) return true;
  }
  return false;
}

json net_or_null(const std::optional<std::string>& name) { return name ? json(*name) : json(nullptr); }

}  // namespace

Result<CallToolResult> get_pin_connections_body(const json& args) {
  auto path = get_string_arg(args, "schematic");
  if (!path) return std::unexpected(std::move(path.error()));
  auto reference = get_str_arg_result(args, "reference");
  if (!reference) return std::move(reference.error());
  auto pin_number = get_str_arg_result(args, "pin_number");
  if (!pin_number) return std::move(pin_number.error());
  auto sheet = load_sheet_items(*path);
  if (!sheet) return std::unexpected(std::move(sheet.error()));
  const sexp::SexpNode root = sheet->document.root();
  if (!has_reference(root, *reference)) return fail("Component '" + std::string(*reference) + "' not found");

  // Every placed unit of the part is searched, in file order: a pin of unit 2
  // is found through the unit-2 symbol wherever unit 1 stands.
  std::optional<sexp::Point> end;
  for (const PlacedSymbolPins& placed : find_lib_symbol(root)) {
    if (placed.symbol.reference != *reference) continue;
    for (const sexp::LibPinItem& pin : placed.pins) {
      if (pin.number == *pin_number) {
        end = sexp::pin_position(pin, placed.placement);
        break;
      }
    }
    if (end) break;
  }
  if (!end) {
    return error_text_result("Pin '" + std::string(*pin_number) + "' not found on '" + std::string(*reference) + "'");
  }
  SchematicConnectivity model = build_sch_connectivity(root, sheet->wires, sheet->labels);
  return json_text_result(json{{"net", net_or_null(net_name_at_point(model, end->x, end->y))},
                               {"pin", std::string(*pin_number)},
                               {"pin_x", end->x},
                               {"pin_y", end->y},
                               {"reference", std::string(*reference)}});
}

Result<CallToolResult> get_component_nets(const json& args) {
  auto path = get_string_arg(args, "schematic");
  if (!path) return std::unexpected(std::move(path.error()));
  auto reference = get_str_arg_result(args, "reference");
  if (!reference) return std::move(reference.error());
  auto sheet = load_sheet_items(*path);
  if (!sheet) return std::unexpected(std::move(sheet.error()));
  const sexp::SexpNode root = sheet->document.root();
  if (!has_reference(root, *reference)) {
    return fail("Component '" + std::string(*reference) +
                "' not found in this file. get_component_context in the design_graph toolset answers for the whole "
                "design.");
  }
  SchematicConnectivity model = build_sch_connectivity(root, sheet->wires, sheet->labels);
  // Rows are neither merged nor sorted: each placed unit lists its pins in
  // turn, and the pins shared by every unit once per unit.
  json pins = json::array();
  for (const PlacedSymbolPins& placed : find_lib_symbol(root)) {
    if (placed.symbol.reference != *reference) continue;
    for (const sexp::LibPinItem& pin : placed.pins) {
      const sexp::Point end = sexp::pin_position(pin, placed.placement);
      pins.push_back(json{{"name", pin.name},
                          {"net", net_or_null(net_name_at_point(model, end.x, end.y))},
                          {"pin", pin.number},
                          {"x", end.x},
                          {"y", end.y}});
    }
  }
  return json_text_result(json{{"pins", std::move(pins)}, {"reference", std::string(*reference)}});
}

}  // namespace tolvane::core::sch_analysis
