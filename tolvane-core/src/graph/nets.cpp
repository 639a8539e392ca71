// query_nets: the nets of the whole design that match a name, pin type, net
// class or sheet, counted by class, with their pins a page at a time.
#include <algorithm>
#include <array>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/graph/queries.hpp"
#include "tolvane_core/graph/rules.hpp"

namespace tolvane::core {
namespace {

constexpr std::array<std::string_view, 12> kPinTypes = {
    "input",       "output",    "bidirectional", "tri_state",      "passive",      "free",
    "unspecified", "power_in",  "power_out",     "open_collector", "open_emitter", "no_connect"};

Result<ToolOutcome<json>> refused(CallToolResult result) {
  return ToolOutcome<json>(std::unexpected(std::move(result)));
}

}  // namespace

std::optional<CallToolResult> query_nets_precheck(const json& arguments) {
  if (auto pin_type = optional_text_argument(arguments, "pin_type")) {
    if (std::find(kPinTypes.begin(), kPinTypes.end(), *pin_type) == kPinTypes.end())
      return invalid_argument_result("pin_type", "not a KiCad pin type");
  }
  auto offset = get_unit_number_arg(arguments, "offset");
  if (!offset) return std::move(offset.error());
  return std::nullopt;
}

Result<ToolOutcome<json>> query_nets_body(const DesignGraph& graph, const json& arguments) {
  // Checked again here so the body stands alone; the handler has already
  // refused these before the graph was built.
  if (auto refusal = query_nets_precheck(arguments)) return refused(std::move(*refusal));
  const std::size_t offset = get_unit_number_arg(arguments, "offset").value_or(std::nullopt).value_or(0);
  auto variant = check_design_variant(arguments, graph);
  if (!variant) return refused(std::move(variant.error()));

  NetFilters filters;
  filters.pin_type = optional_text_argument(arguments, "pin_type");
  filters.net_class = optional_text_argument(arguments, "netclass");
  if (filters.net_class && !net_class_in_design(graph, *filters.net_class))
    return refused(netclass_not_in_design_error(*filters.net_class, graph));
  filters.sheet = optional_text_argument(arguments, "sheet");
  if (filters.sheet) {
    const bool on_some = std::any_of(graph.parts.begin(), graph.parts.end(),
                                     [&](const DesignPart& part) { return part_on_sheet(part, *filters.sheet); });
    if (!on_some) return refused(sheet_not_in_design_error(*filters.sheet, graph.parts));
  }
  if (auto name = optional_text_argument(arguments, "name")) filters.name_pattern = cli::unicode_lower(*name);

  std::vector<std::size_t> selected;
  std::size_t pins = 0;
  std::map<std::string, std::size_t> by_class;
  for (std::size_t i = 0; i < graph.nets.size(); ++i) {
    const DesignNet& net = graph.nets[i];
    if (!net_matches_filters(net, filters, graph, *variant)) continue;
    selected.push_back(i);
    pins += net.nodes.size();
    ++by_class[net.net_class ? *net.net_class : std::string("none")];
  }

  json answer{{"variant", *variant ? json(**variant) : json(nullptr)},
              {"match_count", selected.size()},
              {"pin_count", pins},
              {"by_netclass", json::object()}};
  for (const auto& [name, count] : by_class) answer["by_netclass"][name] = count;
  attach_graph_evidence(answer, graph);

  auto detail = get_bool_arg(arguments, "detail");
  if (!detail) return refused(std::move(detail.error()));
  if (*detail) {
    // After the provenance: the page budget counts the whole answer.
    auto paged = net_rows_page(answer, offset, graph, selected, *variant);
    if (!paged) return std::unexpected(std::move(paged.error()));
  }
  return ToolOutcome<json>(std::move(answer));
}

}  // namespace tolvane::core
