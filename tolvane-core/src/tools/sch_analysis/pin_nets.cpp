// The net at a pin's end, for one pin or for every pin of a part. Pins are no
// points of the connectivity: a pin end is on a net only where a wire end, a
// label, a power entry, a junction or another pin's end has exactly its
// micrometre key. A net without a label is called as KiCad's netlist calls it.
#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/net_naming.hpp"
#include "tolvane_core/schematic/pin_nets.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/sch_analysis/analysis_tools.hpp"

namespace tolvane::core::sch_analysis {
namespace {

// The pins of a sheet on its nets, each placed symbol under the reference the
// use of the sheet that shows `reference` gives it.
struct ReferencedPinNets {
  PinNetReference reference_of;
  SheetPinNets nets;
  bool found = false;
  // KiCad's names, and the use of the sheet that shows `reference`.
  SheetNetNaming naming;
  std::size_t use = 0;
};

ReferencedPinNets referenced_pin_nets(const std::string& path, const SheetItems& sheet, SchematicConnectivity& model,
                                      std::string_view reference) {
  const sexp::SexpNode root = sheet.document.root();
  ReferencedPinNets out;
  const SheetProject project = sheet_project(platform::utf8_path(path), root);
  out.reference_of = references_of_use(project, root, reference);
  out.nets = sheet_pin_nets(root, model, out.reference_of);
  out.naming = name_sheet_nets(project, platform::utf8_path(path), root, sheet.labels, model);
  out.use = out.naming.use_of_path(instance_path_showing(project, root, reference).value_or(""));
  for (const PlacedSymbolPins& placed : out.nets.symbols) out.found = out.found || out.reference_of(placed) == reference;
  // A part whose definition is not embedded has no pins, but is there.
  if (!out.found)
    for (const sexp::PlacedSymbolItem& s : sexp::read_placed_symbols(root)) out.found = out.found || s.reference == reference;
  return out;
}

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
  SchematicConnectivity model = build_sch_connectivity(root, sheet->wires, sheet->labels);
  const ReferencedPinNets pins = referenced_pin_nets(*path, *sheet, model, *reference);
  if (!pins.found) return fail("Component '" + std::string(*reference) + "' not found");

  // Every placed unit of the part is searched, in file order: a pin of unit 2
  // is found through the unit-2 symbol wherever unit 1 stands.
  for (std::size_t s = 0; s < pins.nets.symbols.size(); ++s) {
    const PlacedSymbolPins& placed = pins.nets.symbols[s];
    if (pins.reference_of(placed) != *reference) continue;
    for (std::size_t p = 0; p < placed.pins.size(); ++p) {
      if (placed.pins[p].number != *pin_number) continue;
      const sexp::Point end = pins.nets.ends[s][p];
      json answer{{"pin", std::string(*pin_number)},
                  {"pin_x", end.x},
                  {"pin_y", end.y},
                  {"reference", std::string(*reference)}};
      put_named_net(answer, named_net(pins.naming, pins.use, model, pins.nets, pins.nets.roots[s][p]));
      return json_text_result(answer);
    }
  }
  return error_text_result("Pin '" + std::string(*pin_number) + "' not found on '" + std::string(*reference) + "'");
}

Result<CallToolResult> get_component_nets(const json& args) {
  auto path = get_string_arg(args, "schematic");
  if (!path) return std::unexpected(std::move(path.error()));
  auto reference = get_str_arg_result(args, "reference");
  if (!reference) return std::move(reference.error());
  auto sheet = load_sheet_items(*path);
  if (!sheet) return std::unexpected(std::move(sheet.error()));
  const sexp::SexpNode root = sheet->document.root();
  SchematicConnectivity model = build_sch_connectivity(root, sheet->wires, sheet->labels);
  const ReferencedPinNets pins = referenced_pin_nets(*path, *sheet, model, *reference);
  if (!pins.found) {
    return fail("Component '" + std::string(*reference) +
                "' not found in this file. get_component_context in the design_graph toolset answers for the whole "
                "design.");
  }
  // Rows are neither merged nor sorted: each placed unit lists its pins in
  // turn, and the pins shared by every unit once per unit. A net that only
  // pins make has the name KiCad gives it, so every net is told apart.
  json rows = json::array();
  for (std::size_t s = 0; s < pins.nets.symbols.size(); ++s) {
    const PlacedSymbolPins& placed = pins.nets.symbols[s];
    if (pins.reference_of(placed) != *reference) continue;
    for (std::size_t p = 0; p < placed.pins.size(); ++p) {
      const sexp::Point end = pins.nets.ends[s][p];
      json row{{"name", placed.pins[p].name}, {"pin", placed.pins[p].number}, {"x", end.x}, {"y", end.y}};
      put_named_net(row, named_net(pins.naming, pins.use, model, pins.nets, pins.nets.roots[s][p]));
      rows.push_back(std::move(row));
    }
  }
  return json_text_result(json{{"pins", std::move(rows)}, {"reference", std::string(*reference)}});
}

}  // namespace tolvane::core::sch_analysis
