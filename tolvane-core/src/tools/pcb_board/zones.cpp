// add_zone and delete_zones: the arguments read, the zone engine of
// board/zones.hpp run on the live board or the saved file, and the answer.
#include "pcb_board_tools.hpp"

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/zones.hpp"
#include "tolvane_core/tools/zone_request.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_board {

Result<CallToolResult> add_zone_body(const json& arguments, const ServerContext& context) {
  return add_zone_in(arguments, live_board_context(context));
}

Result<CallToolResult> delete_zones_in(const json& arguments, const LiveBoardContext& live) {
  auto board_arg = get_string_arg(arguments, "board");
  if (!board_arg) return std::unexpected(std::move(board_arg).error());
  const fs::path board_path = platform::utf8_path(*board_arg);
  board::ZoneFilter filter;
  auto uuids = get_string_array_arg(arguments, "uuids");
  if (!uuids) return std::move(uuids).error();
  filter.uuids = std::move(*uuids);
  if (auto name = arguments.find("name"); name != arguments.end() && name->is_string())
    filter.name = name->get<std::string>();
  if (auto layer = arguments.find("layer"); layer != arguments.end() && layer->is_string())
    filter.layer = layer->get<std::string>();
  const bool dry_run = optional_flag_arg(arguments, "dry_run").value_or(false);
  if (!filter.uuids && !filter.name && !filter.layer) {
    return tool_error_result(
        ToolError::invalid_argument("filter", "at least one of 'uuids', 'name', or 'layer' is required"),
        "delete_zones needs a filter: pass 'name', 'layer' (e.g. 'B.Cu'), or 'uuids'. Run it with dry_run and a "
        "layer to see the zones there.");
  }
  auto road = board::run_live_board_edit<std::vector<board::ZoneMatch>>(
      live, board_path, "zone deletion", [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
        return board::delete_live_zones(client, document, filter, dry_run);
      });
  using Kind = board::LiveEditContinuation<std::vector<board::ZoneMatch>>::Kind;
  switch (road.kind) {
    case Kind::Live: return json_text_result(board::zone_deletion_json(*road.payload, dry_run, "ipc", nullptr));
    case Kind::Saved: {
      auto deleted = board::delete_saved_zones(board_path, filter, dry_run, *road.authority);
      if (!deleted) return answered(std::unexpected(std::move(deleted).error()));
      return json_text_result(*deleted);
    }
    case Kind::Finished: return answered(std::unexpected(std::move(*road.refusal)));
    case Kind::Failed: break;
  }
  return std::unexpected(std::move(*road.error));
}

Result<CallToolResult> delete_zones_body(const json& arguments, const ServerContext& context) {
  return delete_zones_in(arguments, live_board_context(context));
}

}  // namespace tolvane::core::pcb_board
