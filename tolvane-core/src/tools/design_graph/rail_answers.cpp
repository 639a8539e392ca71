// The rows of power_tree and the answer of trace_rail, written from the rail
// walk and the graph's parts.
#include <algorithm>

#include "tolvane_core/graph/rails.hpp"
#include "tolvane_platform/text.hpp"
#include "tools/design_graph/tools.hpp"

namespace tolvane::core::design_graph {
namespace {

// The set gives sorted texts without duplicates. Starting from an explicit array makes an empty
// set answer [] rather than null.
json texts_array(const std::set<std::string>& texts) {
  json out = json::array();
  for (const auto& t : texts) out.push_back(t);
  return out;
}

// Gives "U3.5 (VOUT)", or just "U3.5" when the pin has no function.
std::string pin_text(const RailPowerPin& pin) {
  std::string out = pin.reference + "." + pin.pin;
  if (pin.pin_function) out += " (" + *pin.pin_function + ")";
  return out;
}

// Gives "C12 = 100nF" for a capacitor or an unfitted series element.
std::string pair_text(const ReferenceValue& pair) { return pair.first + " = " + pair.second; }

}  // namespace

// The key pairs a part's reference with its output rail, so a regulator driving two rails gets two
// rows with the same reference. One value that can't be read fails the whole list.
Result<json> stage_rows(const DesignGraph& graph, const OptionalVariant& variant, const StageMap& stages) {
  json rows = json::array();
  for (const auto& [key, stage] : stages) {
    TOLVANE_ASSIGN_OR_RETURN(std::string value, part_value_in_variant(graph, key.first, variant));
    rows.push_back(json{{"reference", key.first},
                        {"value", value},
                        {"inputs", texts_array(stage.inputs)},
                        {"output", key.second},
                        {"through", texts_array(stage.through)},
                        {"evidence", stage.evidence}});
  }
  return rows;
}

Result<json> source_rows(const DesignGraph& graph, const OptionalVariant& variant, const SourceMap& sources) {
  json rows = json::array();
  for (const auto& [rail, feeds] : sources) {
    // The map holds rail names while walk_rail takes a net's position, hence the lookup. An
    // unknown name fails the answer instead of dropping the row.
    auto it = graph.net_index.find(rail);
    if (it == graph.net_index.end())
      return fail("the design graph has no net named " + text::debug_quoted(rail) + " (no entry found for key)");
    // Connectors are collected over all the nets the walk joins, not just the named one. If J1
    // sits on VBUS and a fitted fuse links VBUS to VIN, the row for VIN still names J1.
    TOLVANE_ASSIGN_OR_RETURN(RailTrace trace, walk_rail(graph, it->second, variant));
    TOLVANE_ASSIGN_OR_RETURN(auto connectors, connectors_on_nets(graph, trace.member_nets));
    rows.push_back(json{{"rail", rail}, {"feeds", texts_array(feeds)}, {"connectors", texts_array(connectors)}});
  }
  return rows;
}

// Follows the map's order, so the rows are sorted by reference with one row for each part. The
// value is the one in the chosen variant, while the reason is passed through as the analysis gave
// it.
Result<json> unresolved_rows(const DesignGraph& graph, const OptionalVariant& variant,
                             const UnresolvedMap& unresolved) {
  json rows = json::array();
  for (const auto& [reference, reason] : unresolved) {
    TOLVANE_ASSIGN_OR_RETURN(std::string value, part_value_in_variant(graph, reference, variant));
    rows.push_back(json{{"reference", reference}, {"value", value}, {"reason", reason}});
  }
  return rows;
}

// Three texts with a limit of 2 give count 3, two items and truncated true. A limit equal to the
// count isn't a cut, and a limit of 0 leaves only the count.
json truncated_list(const std::vector<std::string>& texts, std::size_t limit) {
  json taken = json::array();
  for (std::size_t i = 0; i < std::min(limit, texts.size()); ++i) taken.push_back(texts[i]);
  return json{{"count", texts.size()}, {"items", std::move(taken)}, {"truncated", limit < texts.size()}};
}

// Only load pins and capacitors are capped, each against the full limit on its own; drivers,
// series elements, test points and unfitted parts are listed whole.
json trace_rail_result(const RailTrace& trace, std::string_view net, const OptionalVariant& variant,
                       std::size_t limit) {
  json drivers = json::array();
  for (const auto& pin : trace.drivers) drivers.push_back(pin_text(pin));
  // Every load is turned into text before the cut, because truncated_list takes its count from the
  // full list.
  std::vector<std::string> loads;
  for (const auto& pin : trace.load_pins) loads.push_back(pin_text(pin));
  json series = json::array();
  for (const auto& element : trace.series_elements)
    series.push_back(
        json{{"reference", element.reference}, {"value", element.value}, {"from", element.from}, {"to", element.to}});
  std::vector<std::string> capacitors;
  for (const auto& pair : trace.capacitors) capacitors.push_back(pair_text(pair));
  json dnp = json::array();
  for (const auto& pair : trace.dnp_skipped) dnp.push_back(pair_text(pair));
  // What the walk deduced by crossing parts goes under "inferred", apart from the drivers and
  // loads. An unset variant is written as null, so the key is present in every answer.
  return json{{"net", std::string(net)},
              {"variant", variant ? json(*variant) : json(nullptr)},
              {"drivers", std::move(drivers)},
              {"multiple_drivers", trace.drivers.size() > 1},
              {"load_pins", truncated_list(loads, limit)},
              {"inferred",
               {{"member_nets", trace.member_nets},
                {"series_elements", std::move(series)},
                {"capacitors", truncated_list(capacitors, limit)},
                {"test_points", texts_array(trace.test_points)},
                {"dnp_skipped", std::move(dnp)}}}};
}

}  // namespace tolvane::core::design_graph
