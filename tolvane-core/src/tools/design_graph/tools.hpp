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
#include "tolvane_core/graph/rails.hpp"
#include "tolvane_core/graph/sheets.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tools/graph_answer.hpp"
#include "pages.hpp"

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
// The identity of a part as get_component_context shows it, on the board or
// off it: reference, value and fitting in the variant, footprint,
// description, part numbers and listed fields, sheet, BOM exclusion.
json part_identity_record(const DesignPart& part, const std::optional<std::string>& variant);

// What get_component_context answers for a part that only the XML netlist
// lists (KiCad leaves parts excluded from the board out of the other one).
json off_board_part_record(const DesignGraph& graph, const DesignPart& part,
                           const std::optional<std::string>& variant);
// get_component_context's answer for a part of KiCad's netlist: identity and
// BOM state in the variant, pin counts by type, and its pins by net with each
// net's neighbours and inferred capacitors and pull-ups, cut back (first the
// neighbours, then the per-net listing) to stay within the answer budget.
// `pin_filter` (as the caller gave it) narrows the listing: an exact pin
// number keeps that pin, any other text the pins whose number, net name or
// function holds it. A failure is a broken invariant of the graph.
Result<json> component_context_record(const DesignGraph& graph, const DesignPart& part,
                                      const std::optional<std::string>& variant,
                                      const std::optional<std::string>& pin_filter);
// One net of that answer: the net, the part's listed pins on it and the net's
// pin count; with `neighbors` also the other parts' pins (left out beyond 16)
// and, under "inferred", the capacitors on its rail (named up to 6) and
// its pull-ups to a rail; ground nets get no inferred facts.
Result<json> net_context_entry(const DesignGraph& graph, std::size_t net_position,
                               const std::vector<const DesignPin*>& listed_pins, std::string_view reference,
                               const std::optional<std::string>& variant, bool neighbors);

struct QueryNetsRequest {
  std::string schematic;
  NetQuery query;
};
// `pin_type`, `offset` and `detail` are refused before the graph is built.
Result<QueryNetsRequest> read_query_nets(const json& args);
ToolAnswer query_nets(const QueryNetsRequest& request, const ServerContext& context);
// The query_nets answer: the variant, the counts by net class, the
// provenance and, with `detail`, a page of the nets' rows.
Result<json> nets_answer(const DesignGraph& graph, const NetQuery& query);

// The criteria of query_components, in the order they are refused:
// `offset`, `has_part_number` ("must be true or false"), `bom`, `detail`.
Result<ComponentQuery> read_component_query(const json& args);
struct QueryComponentsRequest {
  std::string schematic;
  ComponentQuery query;
};
Result<QueryComponentsRequest> read_query_components(const json& args);
ToolAnswer query_components(const QueryComponentsRequest& request, const ServerContext& context);
// The query_components answer: counts, or with `detail` the BOM lines a page
// at a time.
Result<json> components_answer(const DesignGraph& graph, const ComponentQuery& query);

struct PowerTreeRequest {
  std::string schematic;
  std::optional<std::string> variant;
};
Result<PowerTreeRequest> read_power_tree(const json& args);
ToolAnswer power_tree(const PowerTreeRequest& request, const ServerContext& context);
// power_tree's answer over the analysed stages: {"stages", "sources",
// "unresolved", "limits"}.
Result<json> power_tree_result(const PowerTree& tree);
// {"reference", "value", "inputs", "output", "through", "evidence"} per stage.
Result<json> stage_rows(const DesignGraph& graph, const OptionalVariant& variant, const StageMap& stages);
// {"rail", "feeds", "connectors"} per source rail; the connectors of the
// whole rail as walk_rail joins it.
Result<json> source_rows(const DesignGraph& graph, const OptionalVariant& variant, const SourceMap& sources);
// {"reference", "value", "reason"} per unresolved part.
Result<json> unresolved_rows(const DesignGraph& graph, const OptionalVariant& variant,
                             const UnresolvedMap& unresolved);

// The capped list {"count", "items" (the first min(limit, count) texts),
// "truncated" (limit < count)}: the count stays complete however small the limit.
json truncated_list(const std::vector<std::string>& texts, std::size_t limit);
// The trace_rail answer of one walk: "net" (as the caller gave it),
// "variant", "drivers", "multiple_drivers", "load_pins" (capped) and
// "inferred" {"member_nets", "series_elements", "capacitors" (capped),
// "test_points", "dnp_skipped"}. Two drivers are flagged, never resolved.
json trace_rail_result(const RailTrace& trace, std::string_view net, const OptionalVariant& variant,
                       std::size_t limit);

Result<BoardQuery> read_board_query(const json& args);
struct QueryBoardRequest {
  std::string schematic;
  BoardQuery query;
};
Result<QueryBoardRequest> read_query_board(const json& args);
ToolAnswer query_board(const QueryBoardRequest& request, const ServerContext& context);
// The query_board answer: the overview, the footprints a reference matches,
// or the nets a name matches, with their paged tables under `detail`. Both a
// reference and a net, or `detail` with neither, is refused.
Result<json> board_facts_answer(const DesignGraph& graph, const BoardFacts& facts, const BoardQuery& query);

Result<SheetQuery> read_sheet_query(const json& args);
struct QuerySheetsRequest {
  std::string schematic;
  SheetQuery query;
};
Result<QuerySheetsRequest> read_query_sheets(const json& args);
ToolAnswer query_sheets(const QuerySheetsRequest& request, const ServerContext& context);
// The query_sheets answer: counts, or the notes or labels matching `text`,
// with their paged table under `detail`. A `what` of another text, or none
// with `text` or `detail`, is refused.
Result<json> sheet_items_answer(const DesignGraph& graph, const SheetItems& items, const SheetQuery& query);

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
// The query_checks answer over the findings of the checks that ran: the
// matching findings counted by check, rule and severity, or with `detail`
// the groups of identical findings paged within the answer budget.
Result<json> checks_answer(const DesignGraph& graph, const BoardFacts* board,
                           const std::vector<const CheckFinding*>& findings,
                           const std::vector<std::string>& not_checked, const CheckQuery& query);

}  // namespace tolvane::core::design_graph
