// Single-pin nets. The sheet scan alone cannot settle a net that goes on in
// another sheet, so the tool answers only together with the design graph's
// netlist confirmation; the two helpers here serve that scan and the design
// review already.
#include "tolvane_core/tools/sch_single_pin.hpp"

#include "tolvane_core/args.hpp"
#include "tolvane_sexp/query.hpp"
#include "tools/sch_analysis/analysis_tools.hpp"

namespace tolvane::core {

std::optional<json> single_pin_net_object(const SinglePinLabelGroup& group, const PinsByRoot& pins_by_root) {
  const SheetScanPin* only = nullptr;
  for (const PointKey& root : group.roots) {
    auto it = pins_by_root.find(root);
    if (it == pins_by_root.end()) continue;
    for (const SheetScanPin& pin : it->second) {
      if (only) return std::nullopt;
      only = &pin;
    }
  }
  json pins = json::array();
  if (only && only->reference) {
    pins.push_back(json{{"type", "component_pin"},
                        {"reference", *only->reference},
                        {"pin", only->number},
                        {"pin_name", only->name},
                        {"x", only->x},
                        {"y", only->y}});
  } else if (only) {
    pins.push_back(json{{"type", "sheet_pin"}, {"x", only->x}, {"y", only->y}});
  }
  const std::size_t pin_count = pins.size();
  return json{{"net", group.name},
              {"type", std::string(net_label_kind_name(group.first_kind))},
              {"x", group.first_x},
              {"y", group.first_y},
              {"label_types", std::vector<std::string>(group.label_kinds.begin(), group.label_kinds.end())},
              {"cross_sheet_unverified", group.cross_sheet},
              {"pin_count", pin_count},
              {"label_count", group.label_count},
              {"pins", std::move(pins)}};
}

std::optional<PlacedSymbolPosition> placed_symbol_reference_at(sexp::SexpNode symbol) {
  std::optional<std::string> reference;
  for (sexp::SexpNode property : sexp::sexp_children_named(symbol, "property")) {
    auto key = property.element(1);
    if (!key || key->is_list() || key->text() != "Reference") continue;
    auto value = property.element(2);
    if (!value || value->is_list()) return std::nullopt;
    reference = std::string(value->text());
    break;
  }
  if (!reference) return std::nullopt;
  auto at = sexp::sexp_find_child(symbol, "at");
  if (!at) return std::nullopt;
  auto x = sexp::sexp_item_f64(*at, 1);
  auto y = sexp::sexp_item_f64(*at, 2);
  if (!x || !y) return std::nullopt;
  return PlacedSymbolPosition{std::move(*reference), *x, *y};
}

namespace sch_analysis {

Result<CallToolResult> find_single_pin_nets(const json&) {
  return error_text_result("find_single_pin_nets is not available in this build");
}

}  // namespace sch_analysis
}  // namespace tolvane::core
