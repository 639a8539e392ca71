// add_zone and delete_zones: the arguments read, the zone engine of
// board/zones.hpp run on the live board or the saved file, and the answer.
#include "pcb_board_tools.hpp"

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/zones.hpp"
#include "tolvane_core/tools/board_answer.hpp"
#include "tolvane_core/tools/zone_answer.hpp"
#include "tolvane_core/tools/zone_request.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_board {

// An engine failure returns from here before an answer is built; on success the answer joins the
// request's zone settings with what the engine reports as added.
Result<CallToolResult> add_zone_body(const AddZoneRequest& request, const LiveBoardContext& live) {
  TOLVANE_ASSIGN_OR_RETURN(board::ZoneAdded added, board::add_zone(request.board, request.zone, live, "add_zone"));
  return json_text_result(zone_added_json(request.zone, added));
}

namespace {

json zone_row(const board::ZoneMatch& zone) {
  json row{{"uuid", zone.uuid},
           {"name", zone.name},
           {"layers", zone.layers},
           {"priority", zone.priority},
           {"bounds", nullptr}};
  // `bounds` starts as null and is filled only when the match has them, so the key is present in
  // the row either way.
  if (zone.bounds) {
    row["bounds"] = json{{"min_x", zone.bounds->min_x}, {"min_y", zone.bounds->min_y},
                         {"max_x", zone.bounds->max_x}, {"max_y", zone.bounds->max_y}};
  }
  return row;
}

// {count, deleted, dry_run, zones, source, fallback_reason, warning}; the
// fallback reason and warning come from the authority of a saved-board edit.
json zone_deletion_json(const std::vector<board::ZoneMatch>& matches, bool dry_run, std::string_view source,
                        const BoardAuthority* authority) {
  json rows = json::array();
  for (const auto& z : matches) rows.push_back(zone_row(z));
  // `count` is the number of matches even on a dry run, while `deleted` then stays 0: three
  // matches give 3 and 0, and a real run gives 3 for both.
  json out{{"count", matches.size()},    {"deleted", dry_run ? 0 : matches.size()},
           {"dry_run", dry_run},         {"zones", std::move(rows)},
           {"source", source},           {"fallback_reason", nullptr},
           {"warning", nullptr}};
  // A live edit passes no authority and keeps both notes null. A saved-file run gives the fallback
  // reason even when dry, but the warning only when it was not.
  if (authority != nullptr) {
    out["fallback_reason"] = closed_board_authority(*authority);
    if (!dry_run) out["warning"] = closed_board_edit_note(*authority);
  }
  return out;
}

}  // namespace

Result<DeleteZonesRequest> read_delete_zones(const json& arguments) {
  DeleteZonesRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(arguments, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.filter.uuids, text_list_arg(arguments, "uuids"));
  TOLVANE_ASSIGN_OR_RETURN(r.filter.name, optional_text_arg(arguments, "name"));
  TOLVANE_ASSIGN_OR_RETURN(r.filter.layer, optional_text_arg(arguments, "layer"));
  TOLVANE_ASSIGN_OR_RETURN(r.dry_run, flag_arg(arguments, "dry_run", false, FlagRefusal::UseFallback));
  return r;
}

Result<CallToolResult> delete_zones_in(const DeleteZonesRequest& request, const LiveBoardContext& live) {
  const fs::path board_path = platform::utf8_path(request.board);
  const board::ZoneFilter& filter = request.filter;
  const bool dry_run = request.dry_run;
  // The check comes before either road, so a request without a filter never reaches the code that
  // deletes.
  if (!filter.uuids && !filter.name && !filter.layer) {
    return tool_error_result(
        ToolError::invalid_argument("filter", "at least one of 'uuids', 'name', or 'layer' is required"),
        "delete_zones needs a filter: pass 'name', 'layer' (e.g. 'B.Cu'), or 'uuids'. Run it with dry_run and a "
        "layer to see the zones there.");
  }
  // The callback does the live deletion; the `kind` handed back decides which member of `road` may
  // be read below.
  auto road = board::run_live_board_edit<board::LiveZoneDeletion>(
      live, board_path, "zone deletion", [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
        return board::delete_live_zones(client, document, filter, dry_run);
      });
  using Kind = board::LiveEditContinuation<board::LiveZoneDeletion>::Kind;
  switch (road.kind) {
    case Kind::Live:
      // A layer problem arrives inside a live payload, so it is looked at before the matches;
      // otherwise it would pass for an ordinary deletion list.
      if (road.payload->layer_problem) return invalid_argument_result("layer", *road.payload->layer_problem);
      return json_text_result(zone_deletion_json(road.payload->matches, dry_run, "ipc", nullptr));
    case Kind::Saved: {
      // The file edit takes the same filter and dry-run flag, so both roads answer in one shape,
      // told apart by `source`. `road.authority` is dereferenced here and must be set for this
      // kind.
      auto deleted = board::delete_saved_zones(board_path, filter, dry_run);
      if (!deleted) return answered(std::unexpected(std::move(deleted).error()));
      return json_text_result(zone_deletion_json(*deleted, dry_run, "file", &*road.authority));
    }
    // A refusal is turned into an answer by `answered`, while a failure leaves the switch and is
    // returned as the plain error.
    case Kind::Finished: return answered(std::unexpected(std::move(*road.refusal)));
    case Kind::Failed: break;
  }
  return std::unexpected(std::move(*road.error));
}

}  // namespace tolvane::core::pcb_board
