// The design_graph tools' request readers. Every schema admits no null and
// types each member, so the lenient text reads below only ever see a text.
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tools/design_graph/tools.hpp"

namespace tolvane::core::design_graph {

// Offset is read before detail, so a call with both wrong is refused for the offset.
// read_board_query, read_sheet_query and read_query_checks share this; the net and component
// readers read the two themselves to keep their own order of refusal.
Result<PageRequest> read_page(const json& args) {
  PageRequest page;
  TOLVANE_ASSIGN_OR_RETURN(page.offset, count_arg(args, "offset", 0));
  TOLVANE_ASSIGN_OR_RETURN(page.detail, flag_arg(args, "detail", false));
  return page;
}

Result<StatusRequest> read_status(const json& args) {
  StatusRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  return request;
}

// Arguments are read in the order in which they are refused: schematic, then limit, then net and
// variant.
Result<TraceRailRequest> read_trace_rail(const json& args) {
  TraceRailRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  // The same default as the one in TraceRailRequest; change both together.
  TOLVANE_ASSIGN_OR_RETURN(request.limit, count_arg(args, "limit", 50));
  TOLVANE_ASSIGN_OR_RETURN(auto net, optional_text_arg(args, "net"));
  // A missing net is filled in rather than refused, so the reader succeeds and the call goes on to
  // the graph.
  request.net = net.value_or("");
  TOLVANE_ASSIGN_OR_RETURN(request.variant, optional_text_arg(args, "variant"));
  return request;
}

Result<ComponentContextRequest> read_component_context(const json& args) {
  ComponentContextRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(auto reference, optional_text_arg(args, "reference"));
  // Also filled in rather than refused: get_component_context opens the schematic and checks the
  // variant before it looks the reference up.
  request.reference = reference.value_or("");
  TOLVANE_ASSIGN_OR_RETURN(request.pin_filter, optional_text_arg(args, "pin_filter"));
  TOLVANE_ASSIGN_OR_RETURN(request.variant, optional_text_arg(args, "variant"));
  return request;
}

Result<QueryNetsRequest> read_query_nets(const json& args) {
  QueryNetsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  NetQuery& query = request.query;
  TOLVANE_ASSIGN_OR_RETURN(query.pin_type, optional_text_arg(args, "pin_type"));
  // Checked as soon as it is read, so a bad pin type is refused ahead of a bad offset or detail.
  if (query.pin_type && !is_kicad_pin_type(*query.pin_type))
    return std::unexpected(refuse_argument("pin_type", "not a KiCad pin type"));
  TOLVANE_ASSIGN_OR_RETURN(query.page.offset, count_arg(args, "offset", 0));
  TOLVANE_ASSIGN_OR_RETURN(query.page.detail, flag_arg(args, "detail", false));
  TOLVANE_ASSIGN_OR_RETURN(query.name, optional_text_arg(args, "name"));
  TOLVANE_ASSIGN_OR_RETURN(query.netclass, optional_text_arg(args, "netclass"));
  TOLVANE_ASSIGN_OR_RETURN(query.sheet, optional_text_arg(args, "sheet"));
  TOLVANE_ASSIGN_OR_RETURN(query.variant, optional_text_arg(args, "variant"));
  return request;
}

// The reading order decides which of several bad arguments is reported, so moving a line changes
// what callers see.
Result<ComponentQuery> read_component_query(const json& args) {
  ComponentQuery query;
  TOLVANE_ASSIGN_OR_RETURN(query.page.offset, count_arg(args, "offset", 0));
  // Read by hand because there are three cases: true, false, and absent or null, which leaves the
  // filter untouched. flag_arg with a default would merge absent with false.
  if (auto it = args.find("has_part_number"); it != args.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected(refuse_argument("has_part_number", "must be true or false"));
    query.has_part_number = it->get<bool>();
  }
  TOLVANE_ASSIGN_OR_RETURN(query.bom, flag_arg(args, "bom", false));
  TOLVANE_ASSIGN_OR_RETURN(query.page.detail, flag_arg(args, "detail", false));
  TOLVANE_ASSIGN_OR_RETURN(query.variant, optional_text_arg(args, "variant"));
  TOLVANE_ASSIGN_OR_RETURN(query.sheet, optional_text_arg(args, "sheet"));
  TOLVANE_ASSIGN_OR_RETURN(query.reference, optional_text_arg(args, "reference"));
  TOLVANE_ASSIGN_OR_RETURN(query.value, optional_text_arg(args, "value"));
  TOLVANE_ASSIGN_OR_RETURN(query.footprint, optional_text_arg(args, "footprint"));
  TOLVANE_ASSIGN_OR_RETURN(query.text, optional_text_arg(args, "text"));
  return query;
}

// The schematic is read before the criteria, so its refusal comes first. The board and sheet
// readers nest their queries in the same way.
Result<QueryComponentsRequest> read_query_components(const json& args) {
  QueryComponentsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.query, read_component_query(args));
  return request;
}

Result<PowerTreeRequest> read_power_tree(const json& args) {
  PowerTreeRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.variant, optional_text_arg(args, "variant"));
  return request;
}

// A reference and a net given together pass here; board_facts_answer is where that combination is
// refused.
Result<BoardQuery> read_board_query(const json& args) {
  BoardQuery query;
  TOLVANE_ASSIGN_OR_RETURN(query.page, read_page(args));
  TOLVANE_ASSIGN_OR_RETURN(query.reference, optional_text_arg(args, "reference"));
  TOLVANE_ASSIGN_OR_RETURN(query.net, optional_text_arg(args, "net"));
  return query;
}

Result<QueryBoardRequest> read_query_board(const json& args) {
  QueryBoardRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.query, read_board_query(args));
  return request;
}

Result<SheetQuery> read_sheet_query(const json& args) {
  SheetQuery query;
  TOLVANE_ASSIGN_OR_RETURN(query.page, read_page(args));
  TOLVANE_ASSIGN_OR_RETURN(query.text, optional_text_arg(args, "text"));
  // Any text is accepted at this point, since sheet_items_answer judges it along with text and
  // detail.
  TOLVANE_ASSIGN_OR_RETURN(query.what, optional_text_arg(args, "what"));
  return query;
}

Result<QuerySheetsRequest> read_query_sheets(const json& args) {
  QuerySheetsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.query, read_sheet_query(args));
  return request;
}

Result<QueryChecksRequest> read_query_checks(const json& args) {
  QueryChecksRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.check, optional_text_arg(args, "check"));
  // The comparison is exact, so "DRC" is refused. An absent check passes and leaves the choice to
  // query_checks.
  if (request.check && *request.check != "drc" && *request.check != "erc")
    return std::unexpected(refuse_argument("check", "must be drc or erc"));
  TOLVANE_ASSIGN_OR_RETURN(request.severity, optional_text_arg(args, "severity"));
  // Only the two severities that checks_answer counts are accepted, again in lower case.
  if (request.severity && *request.severity != "error" && *request.severity != "warning")
    return std::unexpected(refuse_argument("severity", "must be error or warning"));
  TOLVANE_ASSIGN_OR_RETURN(request.rule, optional_text_arg(args, "rule"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, optional_text_arg(args, "reference"));
  TOLVANE_ASSIGN_OR_RETURN(request.net, optional_text_arg(args, "net"));
  // The page is read last, so a bad check or severity is refused before a bad offset.
  TOLVANE_ASSIGN_OR_RETURN(request.page, read_page(args));
  return request;
}

CheckQuery check_query_of(const QueryChecksRequest& request) {
  // The values are matched to CheckQuery's members by position. Reference, net, severity and rule
  // share one type, so swapping two would still compile and filter on the wrong field. The check
  // isn't passed on, because it has already decided which runs supply findings.
  return CheckQuery{request.page, request.reference, request.net, request.severity, request.rule};
}

}  // namespace tolvane::core::design_graph
