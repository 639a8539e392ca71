// edit_board_footprint_graphic: the vertices of one polygon of a placed
// footprint, replaced on the live board in one undo step. Success is only
// what a fresh read proves; a commit that may have landed unproven is never
// reported as refused, so the client does not retry blindly.
#include <set>
#include <utility>
#include <variant>

#include "board_graphics_tools.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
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

Result<std::vector<ipc::Point>> read_polygon_points_arg(const json& args) {
  auto it = args.find("points");
  if (it == args.end() || !it->is_array())
    return std::unexpected(refuse_argument("points", "must be an array of {\"x\": \u2026, \"y\": \u2026} points"));
  std::vector<ipc::Point> points;
  points.reserve(it->size());
  std::set<std::pair<std::int64_t, std::int64_t>> distinct;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const json& element = (*it)[i];
    // The index goes along so that a refusal can name the vertex. The first bad coordinate ends
    // the reading, x before y.
    TOLVANE_ASSIGN_OR_RETURN(const double x, read_point_coordinate(i, element, "x"));
    TOLVANE_ASSIGN_OR_RETURN(const double y, read_point_coordinate(i, element, "y"));
    points.push_back({x, y});
    // Distinctness is judged in whole nanometres, so 1.0 mm and 1.0000001 mm count as one point.
    // The set serves only for counting; `points` keeps the values as given.
    distinct.emplace(ipc::mm_to_nm(x), ipc::mm_to_nm(y));
  }
  // A, B, A, B has four entries but two distinct points and is refused; A, B, C, A passes, and all
  // four go on to the edit.
  if (distinct.size() < 3)
    return std::unexpected(refuse_argument(
        "points", "a polygon needs at least 3 distinct points, got " + std::to_string(distinct.size())));
  return points;
}

Result<FootprintGraphicEditRequest> read_footprint_graphic_edit_request(const json& args) {
  FootprintGraphicEditRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, read_reference_arg(args));
  TOLVANE_ASSIGN_OR_RETURN(request.uuid, text_arg(args, "uuid", Missing::AsInvalidArgument));
  // The trimmed copy is used only for the blank test.
  if (text::trim_unicode(request.uuid).empty()) return std::unexpected(refuse_argument("uuid", "must not be empty"));
  TOLVANE_ASSIGN_OR_RETURN(request.points, read_polygon_points_arg(args));
  return request;
}

namespace {

// An edit refused before, or proven unchanged after, the commit.
Error polygon_edit_refusal(const Error& error, const std::string& reference, const std::string& uuid) {
  using E = ipc::PolygonEditError;
  const auto* refused = error.payload<E>();
  // An error without the polygon payload did not come from the edit's own checks, so the shared
  // footprint wording answers it, without the "Nothing was written" promise made below.
  if (refused == nullptr) return footprint::footprint_error(error, reference, "Editing the footprint graphic");
  const std::string& text = error.message();
  std::string message = text + ". Nothing was written.";
  // A missing graphic is reported as a stale target, which sets it apart from a malformed
  // argument: the UUID may have come from an earlier listing.
  if (std::holds_alternative<E::Missing>(refused->value))
    return refuse(ToolError::stale_target(uuid, text), std::move(message));
  // The offending coordinate is named by its path: index 2 with axis "y" gives `points[2].y`.
  // Whatever kind remains after this is put down to the UUID.
  if (const auto* range = std::get_if<E::OutOfRange>(&refused->value))
    return refuse(ToolError::invalid_argument("points[" + std::to_string(range->index) + "]." + range->axis, text),
                  std::move(message));
  return refuse(ToolError::invalid_argument("uuid", text), std::move(message));
}

}  // namespace

ToolAnswer edit_board_footprint_graphic(const FootprintGraphicEditRequest& request, const LiveBoardContext& context) {
  const std::string& reference = request.reference;
  const std::string& uuid = request.uuid;
  using Edit = Result<ipc::GraphicEditOutcome>;
  const fs::path board = platform::utf8_path(request.board);
  auto attempt = ipc::run_blocking_job([&] {
    return attempt_live_board_for<Edit>(
        context, board, [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) -> Result<Edit> {
          // `std::in_place` makes the edit's whole result, success or failure, the value of the
          // outer one. A refused edit thus still counts as a live attempt and keeps its payload
          // for `polygon_edit_refusal`.
          return Result<Edit>(std::in_place,
                              ipc::edit_placed_footprint_graphic(client, document, reference, uuid, request.points));
        });
  });
  // Two levels are unwrapped in order: first whether the live board was reached, then whether the
  // edit was accepted. `attempt.data` may be read only after the first.
  if (attempt.outcome.kind != LiveBoardOutcome::Kind::Live)
    return std::unexpected(footprint::live_board_failure(attempt.outcome));
  Edit& edit = *attempt.data;
  if (!edit) return std::unexpected(polygon_edit_refusal(edit.error(), reference, uuid));

  using O = ipc::GraphicEditOutcome;
  // Uncertain must be handled before the `std::get` below, which throws for any alternative but
  // Verified; a new alternative would need its own branch here.
  if (const auto* uncertain = std::get_if<O::Uncertain>(&edit->value)) {
    return std::unexpected(refuse(
        ToolError::mutation_outcome_uncertain("edit_board_footprint_graphic", sexp::display_path(board),
                                              uncertain->message),
        "KiCad may have changed graphic " + uuid + " of footprint " + reference +
            ", but fresh readback did not prove the requested vertices. Inspect before retrying. " +
            uncertain->message));
  }
  const auto& verified = std::get<O::Verified>(edit->value);
  // `points` holds the vertices from the verified outcome, not the request's, and the two can
  // differ when repeated points were dropped. That key is added only when there are some.
  json out{{"edited", reference},
           {"uuid", uuid},
           {"kind", "polygon"},
           {"points", verified.vertices},
           {"source", "ipc"},
           {"undo", "One KiCad undo step reverses the edit."}};
  if (!verified.repeats_dropped.empty()) out["repeated_points_dropped"] = verified.repeats_dropped;
  return json_text_result(std::move(out));
}

}  // namespace tolvane::core::pcb_components
