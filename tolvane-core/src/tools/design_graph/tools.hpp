// The design_graph tools: each call's typed request, read once from the
// arguments, and the body that answers it, bound by the toolset's table.
//
// A request reader refuses what the tool refused before the design graph
// was built (a missing `schematic`, a bad pin type or limit). What the tool
// has always refused only once the graph was in hand is read here too, and
// its refusal kept in the request until then, so a call that is wrong twice
// still hears first about the schematic.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "tolvane_core/graph/board_facts.hpp"
#include "tolvane_core/graph/checks.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/graph/power.hpp"
#include "tolvane_core/graph/queries.hpp"
#include "tolvane_core/graph/sheets.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"

namespace tolvane::core::design_graph {

// `offset` (a whole number, 0 when absent) and `detail` (false when absent);
// a value of the wrong type is refused.
Result<PageRequest> read_page(const json& args);

struct StatusRequest {
  std::string schematic;
};
Result<StatusRequest> read_status(const json& args);
ToolAnswer design_graph_status(const StatusRequest& request, const ServerContext& context);

struct TraceRailRequest {
  std::string schematic;
  std::string net;
  std::size_t limit = 50;  // a whole 32-bit number
  std::optional<std::string> variant;
};
Result<TraceRailRequest> read_trace_rail(const json& args);
ToolAnswer trace_rail(const TraceRailRequest& request, const ServerContext& context);

struct ComponentContextRequest {
  std::string schematic;
  std::string reference;
  std::optional<std::string> pin_filter;
  std::optional<std::string> variant;
};
Result<ComponentContextRequest> read_component_context(const json& args);
ToolAnswer get_component_context(const ComponentContextRequest& request, const ServerContext& context);

struct QueryNetsRequest {
  std::string schematic;
  NetQuery query;
};
// `pin_type`, `offset` and `detail` are refused before the graph is built.
Result<QueryNetsRequest> read_query_nets(const json& args);
ToolAnswer query_nets(const QueryNetsRequest& request, const ServerContext& context);

// The criteria of query_components, in the order they are refused:
// `offset`, `has_part_number` ("must be true or false"), `bom`, `detail`.
Result<ComponentQuery> read_component_query(const json& args);
struct QueryComponentsRequest {
  std::string schematic;
  ComponentQuery query;
};
Result<QueryComponentsRequest> read_query_components(const json& args);
ToolAnswer query_components(const QueryComponentsRequest& request, const ServerContext& context);

struct PowerTreeRequest {
  std::string schematic;
  std::optional<std::string> variant;
};
Result<PowerTreeRequest> read_power_tree(const json& args);
ToolAnswer power_tree(const PowerTreeRequest& request, const ServerContext& context);
// power_tree's answer over the analysed stages: {"stages", "sources",
// "unresolved", "limits"}.
Result<json> power_tree_result(const PowerTree& tree);

Result<BoardQuery> read_board_query(const json& args);
struct QueryBoardRequest {
  std::string schematic;
  BoardQuery query;
};
Result<QueryBoardRequest> read_query_board(const json& args);
ToolAnswer query_board(const QueryBoardRequest& request, const ServerContext& context);

Result<SheetQuery> read_sheet_query(const json& args);
struct QuerySheetsRequest {
  std::string schematic;
  SheetQuery query;
};
Result<QuerySheetsRequest> read_query_sheets(const json& args);
ToolAnswer query_sheets(const QuerySheetsRequest& request, const ServerContext& context);

// The filters of query_checks: `check` ("drc" or "erc"), `severity`
// ("error" or "warning") and the page, each refused before anything runs.
struct QueryChecksRequest {
  std::string schematic;
  std::optional<std::string> check;
  std::optional<std::string> severity;
  std::optional<std::string> rule;
  std::optional<std::string> reference;
  std::optional<std::string> net;
  PageRequest page;
};
Result<QueryChecksRequest> read_query_checks(const json& args);
// The request's filters and page as the check query takes them.
CheckQuery check_query_of(const QueryChecksRequest& request);
ToolAnswer query_checks(const QueryChecksRequest& request, const ServerContext& context);

}  // namespace tolvane::core::design_graph
