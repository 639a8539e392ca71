// import_svg_logo: the outlines of an SVG drawing as filled artwork on one
// board layer. The drawing is read, flattened and placed before any board is
// consulted, so an unreadable SVG never reaches KiCad. Live and saved alike,
// each outline is one polygon shape (one gr_poly in the file). Holes
// are not cut: the counter of a letter is filled like its outside.
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/pcb_board/pcb_board_tools.hpp"
#include "tools/pcb_board/svg_outlines.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_board {
namespace {

constexpr std::string_view kSavedWarning =
    "No live KiCad is holding this board, and it has not been observed live during the current Tolvane server "
    "session, and no KiCad sibling lock was present, so Tolvane edited the saved board file directly. If KiCad "
    "crashed or was force-quit before this server started without leaving a lock, reconcile any unsaved work before "
    "relying on this change. Reload the file in KiCad before editing it there.";

struct Created {};

}  // namespace

std::string svg_polygon_text(std::span<const SvgPoint> outline, std::string_view layer) {
  std::string out = "\n  (gr_poly\n    (pts";
  for (const SvgPoint& p : outline) {
    out += "\n      (xy " + sexp::resolution_decimal(p.x, sexp::kBoardResolution) + " " +
           sexp::resolution_decimal(p.y, sexp::kBoardResolution) + ")";
  }
  out += "\n    )\n    (stroke (width 0) (type solid))\n    (fill solid)\n    (layer " + sexp_quote_string(layer) +
         ")\n    (uuid " + sexp_quote_string(sexp::new_uuid_string()) + ")\n  )";
  return out;
}

Result<SvgLogoRequest> read_svg_logo(const json& arguments) {
  SvgLogoRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(arguments, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.svg, text_arg(arguments, "svg"));
  TOLVANE_ASSIGN_OR_RETURN(r.width_mm,
                           value_arg(arguments, "width_mm", sexp::ValueKind::width, sexp::kBoardResolution));
  TOLVANE_ASSIGN_OR_RETURN(r.x, optional_value_arg(arguments, "x", sexp::ValueKind::coordinate, 0));
  TOLVANE_ASSIGN_OR_RETURN(r.y, optional_value_arg(arguments, "y", sexp::ValueKind::coordinate, 0));
  TOLVANE_ASSIGN_OR_RETURN(const auto layer, optional_text_arg(arguments, "layer"));
  r.layer = layer.value_or("F.SilkS");
  return r;
}

Result<CallToolResult> import_svg_logo_in(const SvgLogoRequest& request, const LiveBoardContext& live) {
  const fs::path board = platform::utf8_path(request.board);
  const fs::path svg = platform::utf8_path(request.svg);
  const double width_mm = request.width_mm;
  const double x = request.x;
  const double y = request.y;
  // The name goes into the file between quotes and to KiCad as a layer, so
  // only a layer of the board is taken, by KiCad's name.
  auto named = board::board_layer_named(board, request.layer);
  if (!named) return invalid_argument_result("layer", named.error().message());
  const std::string& layer = *named;

  const auto size = platform::file_size(svg);
  if (size && *size > kMaxSvgBytes) {
    return invalid_argument_result("svg", "'" + platform::display_path(svg) + "' is " + std::to_string(*size) +
                                              " bytes; at most " + std::to_string(kMaxSvgBytes) +
                                              " bytes are read. Nothing was written.");
  }
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(svg));
  TOLVANE_ASSIGN_OR_RETURN(auto read, read_svg_outlines(text));
  if (read.outlines.empty()) {
    return error_text_result("No fillable paths found in the SVG (only <path> elements are supported).");
  }
  const std::vector<SvgOutline> placed = place_svg_outlines(std::move(read.outlines), read.width, width_mm, x, y);
  // The artwork as placed stays within KiCad's range, not only its corner.
  for (const SvgOutline& outline : placed)
    for (const SvgPoint& p : outline)
      for (auto [key, v] : {std::pair{"x", p.x}, {"y", p.y}})
        if (auto problem = coordinate_problem(v))
          return invalid_argument_result(key, "places the artwork beyond what KiCad holds: every point " + *problem);

  auto road = board::run_live_board_edit<Created>(
      live, board, "SVG logo", [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier&) -> Result<Created> {
        // One polygon shape per outline, as KiCad itself keeps them: a shape
        // holding several outlines is saved by KiCad with its first alone.
        std::vector<ipc::AnyItem> shapes;
        shapes.reserve(placed.size());
        for (const auto& outline : placed) {
          std::vector<std::vector<ipc::Point>> one(1);
          one.front().reserve(outline.size());
          for (const auto& p : outline) one.front().push_back({p.x, p.y});
          shapes.push_back(ipc::pack_any(ipc::graphic_polygon_message(layer, 0, true, one), ipc::message_names::shape));
        }
        TOLVANE_TRY(ipc::create_and_confirm_on_bound_board(client, std::move(shapes), "artwork"));
        return Created{};
      });
  json out{{"layer", layer}, {"polygon_count", placed.size()}, {"width_mm", width_mm}};
  using Kind = board::LiveEditContinuation<Created>::Kind;
  switch (road.kind) {
    case Kind::Live: out["source"] = "ipc"; return json_text_result(std::move(out));
    case Kind::Saved: break;
    case Kind::Finished: return answered(std::unexpected(std::move(*road.refusal)));
    case Kind::Failed: return std::unexpected(std::move(*road.error));
  }
  std::string items;
  for (const auto& outline : placed) items += svg_polygon_text(outline, layer);
  TOLVANE_ASSIGN_OR_RETURN(auto board_text, sexp::read_file_string(board));
  std::string updated = board_text;
  updated.insert(board::board_insertion_point(board_text), board::in_board_id_token(board_text, std::move(items)));
  if (auto written = board::commit_saved_board_text(board, board_text, updated, "import_svg_logo"); !written)
    return answered(std::unexpected(std::move(written).error()));
  out["source"] = "file";
  out["warning"] = kSavedWarning;
  return json_text_result(std::move(out));
}

}  // namespace tolvane::core::pcb_board
