// The parts, pins and nets of one saved sheet, read from the file itself
// (no kicad-cli). A pin's net is the net at the pin's exact micrometre, named
// as KiCad's netlist names it in the sheet's first use: the driver that wins
// on it across the design, with its sheet path ("/VPP/MCLR"), with the
// sheet's own name beside it where that reads otherwise; or, for a net of
// pins alone, the name KiCad gives it ("Net-(R1-Pad2)"), so every net keeps
// its own name. A pin that only meets a wire's body, or lies a few micrometres
// off a wire end, is on a net of its own.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/net_naming.hpp"
#include "tolvane_core/schematic/pin_nets.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tools/sch_export/export_tools.hpp"

namespace tolvane::core::sch_export {
namespace {

const std::string& library_identifier(const sexp::PlacedSymbolItem& s) { return s.lib_name ? *s.lib_name : s.lib_id; }

// What ties a placed symbol without a UUID to its entry among the symbols
// with pins: reference, unit, exact position and library identifier.
std::string identity_key(const sexp::PlacedSymbolItem& s) {
  std::string key = s.reference;
  key += '\x1f';
  key += std::to_string(s.unit);
  key += '\x1f';
  // Equal positions must give equal bytes: -0 is 0.
  const double x = s.x == 0 ? 0.0 : s.x, y = s.y == 0 ? 0.0 : s.y;
  key.append(reinterpret_cast<const char*>(&x), sizeof x);
  key.append(reinterpret_cast<const char*>(&y), sizeof y);
  key += '\x1f';
  key += library_identifier(s);
  return key;
}

// The entry of each placed symbol, found through two maps instead of a scan
// per symbol: large sheets hold thousands of parts.
class PinEntryIndex {
 public:
  explicit PinEntryIndex(const std::vector<PlacedSymbolPins>& entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& s = entries[i].symbol;
      if (s.uuid)
        by_uuid_.try_emplace(*s.uuid, i);
      else
        without_uuid_.try_emplace(identity_key(s), i);
    }
  }
  std::optional<std::size_t> find(const sexp::PlacedSymbolItem& s) const {
    if (s.uuid)
      if (auto it = by_uuid_.find(*s.uuid); it != by_uuid_.end()) return it->second;
    if (auto it = without_uuid_.find(identity_key(s)); it != without_uuid_.end()) return it->second;
    return std::nullopt;
  }

 private:
  std::unordered_map<std::string, std::size_t> by_uuid_;
  std::unordered_map<std::string, std::size_t> without_uuid_;
};

}  // namespace

Result<SchematicRequest> read_schematic_request(const json& args) {
  SchematicRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  return request;
}

ToolAnswer export_netlist_summary(const SchematicRequest& request, const ServerContext&) {
  const std::string& schematic = request.schematic;
  TOLVANE_ASSIGN_OR_RETURN(auto doc, sexp::load_sexp_document(platform::utf8_path(schematic)));
  const sexp::SexpNode root = doc.root();

  const auto symbols = sexp::read_placed_symbols(root);
  const auto wires = sexp::read_wires(root);
  const auto labels = sexp::collect_net_labels(root);
  SchematicConnectivity connectivity = build_sch_connectivity(root, wires, labels);
  const SheetPinNets pin_nets = sheet_pin_nets(root, connectivity);
  const SheetNetNaming naming = name_sheet_nets(platform::utf8_path(schematic), root, labels, connectivity);

  auto sorted = [](std::vector<std::string> names) {
    std::stable_sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  };
  std::vector<std::string> names, own;
  names.reserve(labels.size());
  own.reserve(labels.size());
  for (const auto& l : labels) {
    own.push_back(net_text_of(l.text));
    names.push_back(naming.name_of(0, connectivity_find_root(connectivity, schematic_point_key(l.x, l.y)))
                        .value_or(own.back()));
  }
  names = sorted(std::move(names));
  own = sorted(std::move(own));

  const PinEntryIndex index(pin_nets.symbols);
  json components = json::array();
  for (const auto& symbol : symbols) {
    json pins = json::array();
    if (auto found = index.find(symbol)) {
      const PlacedSymbolPins& entry = pin_nets.symbols[*found];
      for (std::size_t p = 0; p < entry.pins.size(); ++p) {
        const sexp::Point at = pin_nets.ends[*found][p];
        const NamedNet net = pin_named_net(naming, 0, connectivity, pin_nets, *found, p);
        json row{{"number", entry.pins[p].number},
                 {"name", entry.pins[p].name},
                 {"net", net.name.value_or("~")},
                 {"x", at.x},
                 {"y", at.y}};
        if (net.on_sheet) row["sheet_net"] = *net.on_sheet;
        pins.push_back(std::move(row));
      }
    }
    const std::size_t pin_count = pins.size();
    components.push_back(json{{"reference", symbol.reference},
                              {"value", symbol.value},
                              {"footprint", symbol.footprint},
                              {"lib_id", symbol.lib_id},
                              {"pin_count", pin_count},
                              {"pins", std::move(pins)}});
  }
  const std::size_t net_count = names.size();
  json answer{{"component_count", symbols.size()},
              {"components", std::move(components)},
              {"net_count", net_count},
              {"nets", names}};
  if (own != names) answer["sheet_nets"] = std::move(own);
  return json_text_result(answer);
}

}  // namespace tolvane::core::sch_export
