// The parts, pins and nets of one saved sheet, read from the file itself:
// no kicad-cli, no hierarchy. A pin's net is the connectivity model's name at
// the pin's exact micrometre, so a pin that only meets a wire's body, or lies
// a few micrometres off a wire end, is reported unnamed ("~").
#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "tolvane_core/args.hpp"
#include "tolvane_core/tools/sch_connectivity.hpp"
#include "tolvane_core/tools/sch_library_pins.hpp"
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
  explicit PinEntryIndex(const std::vector<PlacedSymbolPins>& entries) : entries_(entries) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const auto& s = entries[i].symbol;
      if (s.uuid)
        by_uuid_.try_emplace(*s.uuid, i);
      else
        without_uuid_.try_emplace(identity_key(s), i);
    }
  }
  const PlacedSymbolPins* find(const sexp::PlacedSymbolItem& s) const {
    if (s.uuid)
      if (auto it = by_uuid_.find(*s.uuid); it != by_uuid_.end()) return &entries_[it->second];
    if (auto it = without_uuid_.find(identity_key(s)); it != without_uuid_.end()) return &entries_[it->second];
    return nullptr;
  }

 private:
  const std::vector<PlacedSymbolPins>& entries_;
  std::unordered_map<std::string, std::size_t> by_uuid_;
  std::unordered_map<std::string, std::size_t> without_uuid_;
};

}  // namespace

Result<CallToolResult> export_netlist_summary(const json& args, const ServerContext&) {
  auto schematic = get_string_arg(args, "schematic");
  if (!schematic) return std::unexpected(std::move(schematic).error());
  auto doc = sexp::load_sexp_document(*schematic);
  if (!doc) return std::unexpected(std::move(doc).error());
  const sexp::SexpNode root = doc->root();

  const auto symbols = sexp::read_placed_symbols(root);
  const auto wires = sexp::read_wires(root);
  const auto labels = sexp::collect_net_labels(root);
  const auto with_pins = find_lib_symbol(root);
  SchematicConnectivity connectivity = build_sch_connectivity(root, wires, labels);

  std::vector<std::string> names;
  names.reserve(labels.size());
  for (const auto& l : labels) names.push_back(l.text);
  std::stable_sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  const PinEntryIndex index(with_pins);
  json components = json::array();
  for (const auto& symbol : symbols) {
    json pins = json::array();
    if (const PlacedSymbolPins* entry = index.find(symbol)) {
      for (const auto& pin : entry->pins) {
        const sexp::Point at = sexp::pin_position(pin, entry->placement);
        auto net = net_name_at_point(connectivity, at.x, at.y);
        pins.push_back(json{{"number", pin.number},
                            {"name", pin.name},
                            {"net", net ? *net : std::string("~")},
                            {"x", at.x},
                            {"y", at.y}});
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
  return json_text_result(json{{"component_count", symbols.size()},
                               {"components", std::move(components)},
                               {"net_count", net_count},
                               {"nets", std::move(names)}});
}

}  // namespace tolvane::core::sch_export
