// list_board_footprint_graphics: read only, from the live board alone; the
// saved file may be older than what KiCad shows and is never consulted.
#include <optional>
#include <utility>

#include "board_graphics_tools.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tolvane_ipc/footprint_items.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_core/footprint/placed/footprint_errors.hpp"

namespace tolvane::core::pcb_components {

namespace fs = std::filesystem;

Result<std::string> read_reference_arg(const json& args) {
  // Both footprint-graphics tools read their reference here. Only the blank test uses a trimmed
  // copy, so " J2" goes on to the lookup with its space.
  TOLVANE_ASSIGN_OR_RETURN(std::string reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  if (text::trim_unicode(reference).empty()) return std::unexpected(refuse_argument("reference", "must not be empty"));
  return reference;
}

Result<FootprintGraphicsRequest> read_footprint_graphics_request(const json& args) {
  FootprintGraphicsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, read_reference_arg(args));
  // An explicit null counts as no layer, the same as leaving the member out.
  if (auto it = args.find("layer"); it != args.end() && !it->is_null()) {
    // The string test must come first: `get_ref` throws on a JSON value of another type, and the
    // short circuit keeps it from being reached.
    if (!it->is_string() || !sexp::is_board_layer_name(it->get_ref<const std::string&>()))
      return std::unexpected(refuse_argument("layer", "must be a KiCad layer name, e.g. F.SilkS"));
    request.layer = it->get<std::string>();
  }
  return request;
}

namespace {

// A polygon's points are its outline's nodes as KiCad stores them: a point,
// or an arc node in its place.
json graphic_json(const ipc::IpcFootprintGraphic& g) {
  auto point = [](const ipc::Point& p) { return json{{"x", p.x}, {"y", p.y}}; };
  json points = json::array();
  // Polygons are written from `nodes`, because an arc has no place in a plain point list; other
  // kinds are written from `points`.
  if (g.kind == "polygon") {
    // The presence of `mid` decides the form: a node without it becomes {x, y}, and one with it
    // becomes an arc whose start is the node's own point. `end` is read only for an arc.
    for (const auto& n : g.nodes)
      points.push_back(n.mid ? json{{"arc", {{"start", point(n.point)}, {"mid", point(*n.mid)}, {"end", point(n.end)}}}}
                             : point(n.point));
  } else {
    for (const auto& p : g.points) points.push_back(point(p));
  }
  return json{{"uuid", g.uuid},         {"kind", g.kind},   {"layer", g.layer},      {"points", std::move(points)},
              {"outlines", g.outlines}, {"holes", g.holes}, {"editable", g.editable}};
}

}  // namespace

ToolAnswer list_board_footprint_graphics(const FootprintGraphicsRequest& request, const LiveBoardContext& context) {
  const std::string* reference = &request.reference;
  const std::optional<std::string>& layer = request.layer;

  using Graphics = Result<std::vector<ipc::IpcFootprintGraphic>>;
  const fs::path board = platform::utf8_path(request.board);
  // The read's own failures are the footprint's, not KiCad's reachability:
  // they travel inside the data and are answered by footprint_error.
  auto attempt = ipc::run_blocking_job([&] {
    return attempt_live_board_for<Graphics>(
        context, board, [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) -> Result<Graphics> {
          return Result<Graphics>(std::in_place, ipc::read_placed_footprint_graphics(client, document, *reference));
        });
  });
  // The failure to reach the live board is answered first, as `attempt.data` is dereferenced just
  // below.
  if (attempt.outcome.kind != LiveBoardOutcome::Kind::Live)
    return answered(std::unexpected(footprint::live_board_failure(attempt.outcome)));
  Graphics& read = *attempt.data;
  // The board was reached but the footprint's graphics could not be read, so the error is worded
  // for the reference.
  if (!read)
    return answered(std::unexpected(footprint::footprint_error(read.error(), *reference, "Reading the footprint's graphics")));

  json graphics = json::array();
  // The layer filter works on the full read and compares names exactly. With five graphics, two of
  // them on F.SilkS, asking for F.SilkS gives a count of 2; a layer with none gives an empty list
  // and count 0, not an error.
  for (const auto& g : *read)
    if (!layer || g.layer == *layer) graphics.push_back(graphic_json(g));
  // The size is taken after filtering and before `graphics` is moved into the answer.
  const std::size_t count = graphics.size();
  return json_text_result(
      json{{"reference", *reference}, {"source", "ipc"}, {"count", count}, {"graphics", std::move(graphics)}});
}

}  // namespace tolvane::core::pcb_components
