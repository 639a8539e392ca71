// Everything one part's pins reach on its sheet: the named nets, the wires,
// the labels and the other parts with the pins by which they are reached.
// Nets go by the names KiCad's netlist gives them in the use of the sheet
// that shows the part, with the sheet's own text beside where it differs.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/net_naming.hpp"
#include "tolvane_core/schematic/pin_nets.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/sch_analysis/analysis_tools.hpp"

namespace tolvane::core::sch_analysis {

Result<CallToolResult> get_connected_items(const json& args) {
  auto path = get_string_arg(args, "schematic");
  if (!path) return std::unexpected(std::move(path.error()));
  auto reference_arg = get_str_arg_result(args, "reference");
  if (!reference_arg) return std::move(reference_arg.error());
  auto sheet = load_sheet_items(*path);
  if (!sheet) return std::unexpected(std::move(sheet.error()));
  const sexp::SexpNode root = sheet->document.root();
  // A part of a sheet used twice is found by the reference of either use,
  // and the parts it reaches are named as that use names them.
  const std::string reference(*reference_arg);
  auto asked = get_optional_string_arg(args, "project");
  if (!asked) return std::move(asked.error());
  auto reading = reading_project(platform::utf8_path(*path), root, *asked);
  if (!reading) return error_text_result(reading.error());
  const SheetProject& project = *reading;
  const std::string shown = reference_shown_for(project, root, reference);
  const PinNetReference reference_of = references_of_use(project, root, reference);
  const std::vector<sexp::PlacedSymbolItem> placed_symbols = sexp::read_placed_symbols(root);
  if (std::none_of(placed_symbols.begin(), placed_symbols.end(),
                   [&](const sexp::PlacedSymbolItem& s) { return s.reference == shown; })) {
    return error_text_result("Component '" + reference + "' not found");
  }
  const std::vector<PlacedSymbolPins> resolved = find_lib_symbol(root);
  SchematicConnectivity model = build_sch_connectivity(root, sheet->wires, sheet->labels);
  const SheetNetNaming naming = name_sheet_nets(project, platform::utf8_path(*path), root, sheet->labels, model);
  const std::size_t use = naming.use_of_path(instance_path_showing(project, root, reference).value_or(""));
  // KiCad's name of a named net; none for a net of pins alone.
  auto kicad_name = [&](PointKey net) -> std::optional<std::string> {
    auto own = net_name_of_root(model, net);
    if (!own) return std::nullopt;
    return naming.name_of(use, net).value_or(*own);
  };

  using KeySet = std::unordered_set<PointKey, PointKeyHash>;
  // A pin end that touches nothing is taken in as a net of its own, so that a
  // second part whose pin lies on it is still found.
  KeySet component_nets;
  std::set<std::string> names, own_names;
  for (const PlacedSymbolPins& placed : resolved) {
    if (placed.symbol.reference != shown) continue;
    for (const sexp::LibPinItem& pin : placed.pins) {
      const sexp::Point end = sexp::pin_position(pin, placed.placement);
      const PointKey net = connectivity_find_root(model, micrometre_key(end.x, end.y));
      component_nets.insert(net);
      if (auto name = net_name_of_root(model, net)) {
        own_names.insert(*name);
        names.insert(kicad_name(net).value_or(*name));
      }
    }
  }
  const std::vector<PointKey> connected_list = points_with_root_in(model, component_nets);
  const KeySet connected(connected_list.begin(), connected_list.end());

  json wires = json::array();
  for (const sexp::SegmentItem& w : sheet->wires) {
    if (!connected.contains(micrometre_key(w.x1, w.y1)) && !connected.contains(micrometre_key(w.x2, w.y2))) continue;
    json row = segment_row(w);
    row["uuid"] = w.uuid ? json(*w.uuid) : json(nullptr);
    wires.push_back(std::move(row));
  }
  json labels = json::array();
  for (const sexp::LabelItem& l : sheet->labels) {
    const PointKey net = connectivity_find_root(model, micrometre_key(l.x, l.y));
    if (!component_nets.contains(net)) continue;
    json row{{"type", label_type(l)}, {"x", l.x}, {"y", l.y}};
    std::string text = net_text_of(l.text);
    std::string name = kicad_name(net).value_or(text);
    put_named_net(row, NamedNet{name, name != text ? std::optional(std::move(text)) : std::nullopt});
    labels.push_back(std::move(row));
  }
  json components = json::array();
  for (const PlacedSymbolPins& placed : resolved) {
    if (placed.symbol.reference == shown) continue;
    json pins = json::array();
    for (const sexp::LibPinItem& pin : placed.pins) {
      const sexp::Point end = sexp::pin_position(pin, placed.placement);
      if (connected.contains(micrometre_key(end.x, end.y))) pins.push_back(json{{"name", pin.name}, {"pin", pin.number}});
    }
    if (pins.empty()) continue;
    components.push_back(json{{"connected_pins", std::move(pins)},
                              {"reference", reference_of(placed)},
                              {"value", placed.symbol.value}});
  }
  const std::size_t wire_count = wires.size();
  json answer{{"connected_components", std::move(components)},
              {"connected_wires", wire_count},
              {"labels", std::move(labels)},
              {"nets", std::vector<std::string>(names.begin(), names.end())},
              {"reference", reference},
              {"wires", std::move(wires)}};
  if (own_names != names) answer["sheet_nets"] = std::vector<std::string>(own_names.begin(), own_names.end());
  return json_text_result(answer);
}

}  // namespace tolvane::core::sch_analysis
