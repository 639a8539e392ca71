// list_board_footprint_graphics: read only, from the live board alone; the
// saved file may be older than what KiCad shows and is never consulted.
#include <optional>
#include <utility>

#include "board_graphics_tools.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tolvane_ipc/footprint_items.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_core/footprint/placed/footprint_errors.hpp"

namespace tolvane::core::pcb_components {

namespace fs = std::filesystem;

std::expected<std::string, CallToolResult> read_reference_arg(const json& args) {
  auto it = args.find("reference");
  if (it == args.end() || !it->is_string())
    return std::unexpected(invalid_argument_result("reference", "missing or not a string"));
  const auto& reference = it->get_ref<const std::string&>();
  if (text::trim_unicode(reference).empty())
    return std::unexpected(invalid_argument_result("reference", "must not be empty"));
  return reference;
}

namespace {

json graphic_json(const ipc::IpcFootprintGraphic& g) {
  json points = json::array();
  for (const auto& p : g.points) points.push_back(json{{"x", p.x}, {"y", p.y}});
  return json{{"uuid", g.uuid},         {"kind", g.kind},   {"layer", g.layer},      {"points", std::move(points)},
              {"outlines", g.outlines}, {"holes", g.holes}, {"editable", g.editable}};
}

}  // namespace

Result<CallToolResult> list_board_footprint_graphics(const json& args, const LiveBoardContext& context) {
  auto board_arg = get_string_arg(args, "board");
  if (!board_arg) return std::unexpected(std::move(board_arg).error());
  auto reference = read_reference_arg(args);
  if (!reference) return std::move(reference).error();
  std::optional<std::string> layer;
  if (auto it = args.find("layer"); it != args.end() && !it->is_null()) {
    if (!it->is_string() || !sexp::is_board_layer_name(it->get_ref<const std::string&>()))
      return invalid_argument_result("layer", "must be a KiCad layer name, e.g. F.SilkS");
    layer = it->get<std::string>();
  }

  using Graphics = Result<std::vector<ipc::IpcFootprintGraphic>>;
  const fs::path board = platform::utf8_path(*board_arg);
  // The read's own failures are the footprint's, not KiCad's reachability:
  // they travel inside the data and are answered by footprint_error.
  auto attempt = ipc::run_blocking_job([&] {
    return attempt_live_board_for<Graphics>(
        context, board, [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) -> Result<Graphics> {
          return Result<Graphics>(std::in_place, ipc::read_placed_footprint_graphics(client, document, *reference));
        });
  });
  if (attempt.outcome.kind != LiveBoardOutcome::Kind::Live)
    return answered(std::unexpected(footprint::live_board_failure(attempt.outcome)));
  Graphics& read = *attempt.data;
  if (!read)
    return answered(std::unexpected(footprint::footprint_error(read.error(), *reference, "Reading the footprint's graphics")));

  json graphics = json::array();
  for (const auto& g : *read)
    if (!layer || g.layer == *layer) graphics.push_back(graphic_json(g));
  const std::size_t count = graphics.size();
  return json_text_result(
      json{{"reference", *reference}, {"source", "ipc"}, {"count", count}, {"graphics", std::move(graphics)}});
}

}  // namespace tolvane::core::pcb_components
