// edit_board_footprint_graphic: the vertices of one polygon of a placed
// footprint, replaced on the live board in one undo step. Success is only
// what a fresh read proves; a commit that may have landed unproven is never
// reported as refused, so the client does not retry blindly.
#include <set>
#include <utility>
#include <variant>

#include "board_graphics_tools.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tool/point_coordinate.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_ipc/footprint_items.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_core/footprint/placed/footprint_errors.hpp"

namespace tolvane::core::pcb_components {

namespace fs = std::filesystem;

std::expected<std::vector<ipc::Point>, CallToolResult> read_polygon_points_arg(const json& args) {
  auto it = args.find("points");
  if (it == args.end() || !it->is_array())
    return std::unexpected(
        invalid_argument_result("points", "must be an array of {\"x\": \u2026, \"y\": \u2026} points"));
  std::vector<ipc::Point> points;
  points.reserve(it->size());
  std::set<std::pair<std::int64_t, std::int64_t>> distinct;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const json& element = (*it)[i];
    auto x = read_point_coordinate(i, element, "x");
    if (!x) return std::unexpected(std::move(x).error());
    auto y = read_point_coordinate(i, element, "y");
    if (!y) return std::unexpected(std::move(y).error());
    points.push_back({*x, *y});
    distinct.emplace(ipc::mm_to_nm(*x), ipc::mm_to_nm(*y));
  }
  if (distinct.size() < 3)
    return std::unexpected(invalid_argument_result(
        "points", "a polygon needs at least 3 distinct points, got " + std::to_string(distinct.size())));
  return points;
}

CallToolResult polygon_edit_error_result(const Error& error, const std::string& reference, const std::string& uuid) {
  using E = ipc::PolygonEditError;
  const auto* refused = error.payload<E>();
  if (refused == nullptr)
    return argument_refusal_answer(footprint::footprint_error(error, reference, "Editing the footprint graphic"));
  const std::string& text = error.message();
  std::string message = text + ". Nothing was written.";
  if (std::holds_alternative<E::Missing>(refused->value))
    return tool_error_result(ToolError::stale_target(uuid, text), std::move(message));
  if (const auto* range = std::get_if<E::OutOfRange>(&refused->value))
    return tool_error_result(
        ToolError::invalid_argument("points[" + std::to_string(range->index) + "]." + range->axis, text),
        std::move(message));
  return tool_error_result(ToolError::invalid_argument("uuid", text), std::move(message));
}

Result<CallToolResult> edit_board_footprint_graphic(const json& args, const LiveBoardContext& context) {
  auto board_arg = get_string_arg(args, "board");
  if (!board_arg) return std::unexpected(std::move(board_arg).error());
  auto reference = read_reference_arg(args);
  if (!reference) return answered(std::unexpected(std::move(reference).error()));
  auto uuid_it = args.find("uuid");
  if (uuid_it == args.end() || !uuid_it->is_string()) return invalid_argument_result("uuid", "missing or not a string");
  const std::string uuid = uuid_it->get<std::string>();
  if (text::trim_unicode(uuid).empty()) return invalid_argument_result("uuid", "must not be empty");
  auto points = read_polygon_points_arg(args);
  if (!points) return std::move(points).error();

  using Edit = Result<ipc::GraphicEditOutcome>;
  const fs::path board = platform::utf8_path(*board_arg);
  auto attempt = ipc::run_blocking_job([&] {
    return attempt_live_board_for<Edit>(
        context, board, [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) -> Result<Edit> {
          return Result<Edit>(std::in_place,
                              ipc::edit_placed_footprint_graphic(client, document, *reference, uuid, *points));
        });
  });
  if (attempt.outcome.kind != LiveBoardOutcome::Kind::Live)
    return answered(std::unexpected(footprint::live_board_failure(attempt.outcome)));
  Edit& edit = *attempt.data;
  if (!edit) return polygon_edit_error_result(edit.error(), *reference, uuid);

  using O = ipc::GraphicEditOutcome;
  if (const auto* uncertain = std::get_if<O::Uncertain>(&edit->value)) {
    return tool_error_result(
        ToolError::mutation_outcome_uncertain("edit_board_footprint_graphic", sexp::display_path(board),
                                              uncertain->message),
        "KiCad may have changed graphic " + uuid + " of footprint " + *reference +
            ", but fresh readback did not prove the requested vertices. Inspect before retrying. " +
            uncertain->message);
  }
  const auto& verified = std::get<O::Verified>(edit->value);
  return json_text_result(json{{"edited", *reference},
                               {"uuid", uuid},
                               {"kind", "polygon"},
                               {"points", verified.vertices},
                               {"source", "ipc"},
                               {"undo", "One KiCad undo step reverses the edit."}});
}

}  // namespace tolvane::core::pcb_components
