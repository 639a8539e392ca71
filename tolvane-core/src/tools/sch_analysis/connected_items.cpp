// Everything one part's pins reach on its sheet: the named nets, the wires,
// the labels and the other parts with the pins by which they are reached.
// Nets go by the names KiCad's netlist gives them in the use of the sheet
// that shows the part, with the sheet's own text beside where it differs.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/net_naming.hpp"
#include "tolvane_core/schematic/part_nets.hpp"
#include "tolvane_core/schematic/pin_nets.hpp"
#include "tolvane_core/tools/net_answer.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/sch_analysis/analysis_tools.hpp"

namespace tolvane::core::sch_analysis {

namespace fs = std::filesystem;

ToolAnswer get_connected_items(const PartRequest& request, const ServerContext&) {
  const fs::path path = platform::utf8_path(request.schematic);
  TOLVANE_ASSIGN_OR_RETURN(auto sheet, load_sheet_items(request.schematic));
  // A part of a sheet used twice is found by the reference of either use,
  // and the parts it reaches are named as that use names them.
  const std::string& reference = request.reference;
  // The part's pins and the parts they reach as the use that shows the part
  // shows them: each part under its reference and unit there. The sheet as
  // read is handed over; its wires and labels stay here.
  TOLVANE_ASSIGN_OR_RETURN(auto loaded, SheetPartNets::load(path, std::move(sheet.document), request.project, refuse_text));
  SheetPartNets& engine = loaded;
  const SheetPart part = engine.part(reference);
  if (!part.read_as.empty()) return std::unexpected(refuse_text(unread_designator_text(reference, part.read_as)));
  if (!part.found) return std::unexpected(refuse_text("Component '" + reference + "' not found"));
  const SheetPartNets::UsePins view = engine.use_pins(reference);
  SchematicConnectivity& model = engine.model();
  const SheetNetNaming& naming = engine.naming();
  const std::size_t use = view.naming_use;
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
  for (const SheetNetPin& pin : view.pins) {
    if (pin.reference != reference) continue;
    const PointKey net = connectivity_find_root(model, schematic_point_key(pin.end.x, pin.end.y));
    component_nets.insert(net);
    if (auto name = net_name_of_root(model, net)) {
      own_names.insert(*name);
      names.insert(kicad_name(net).value_or(*name));
    }
  }
  const std::vector<PointKey> connected_list = points_with_root_in(model, component_nets);
  const KeySet connected(connected_list.begin(), connected_list.end());

  json wires = json::array();
  for (const sexp::SegmentItem& w : sheet.wires) {
    if (!connected.contains(schematic_point_key(w.x1, w.y1)) && !connected.contains(schematic_point_key(w.x2, w.y2))) continue;
    json row = segment_row(w);
    row["uuid"] = w.uuid ? json(*w.uuid) : json(nullptr);
    wires.push_back(std::move(row));
  }
  json labels = json::array();
  for (const sexp::LabelItem& l : sheet.labels) {
    const PointKey net = connectivity_find_root(model, schematic_point_key(l.x, l.y));
    if (!component_nets.contains(net)) continue;
    json row{{"type", label_type(l)}, {"x", l.x}, {"y", l.y}};
    std::string text = net_text_of(l.text);
    std::string name = kicad_name(net).value_or(text);
    put_named_net(row, NamedNet{name, name != text ? std::optional(std::move(text)) : std::nullopt});
    labels.push_back(std::move(row));
  }
  // One row per placed symbol of another part, in file order.
  json components = json::array();
  const PlacedSymbolPins* row_of = nullptr;
  for (const SheetNetPin& pin : view.pins) {
    if (pin.reference == reference || !connected.contains(schematic_point_key(pin.end.x, pin.end.y))) continue;
    if (pin.symbol != row_of)
      components.push_back(
          json{{"connected_pins", json::array()}, {"reference", pin.reference}, {"value", pin.symbol->symbol.value}});
    row_of = pin.symbol;
    components.back()["connected_pins"].push_back(json{{"name", pin.pin->name}, {"pin", pin.pin->number}});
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
