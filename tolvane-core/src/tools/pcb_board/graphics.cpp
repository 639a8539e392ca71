// delete_graphics: board-level drawings that match every filter, listed on a
// dry run and deleted otherwise, on the board open in KiCad or, when that is
// known to be safe, cut out of the saved file with their own lines. Only
// direct children of the board are read, so a footprint's drawings, zones,
// tracks and everything else are never candidates.
#include <cctype>

#include "tolvane_core/tools/board_answer.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tools/pcb_board/pcb_board_tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_board {
namespace {

// One match in the form both roads can report: the live road fills it from KiCad's listing, the
// file road from the parsed item. `position` stays empty when no point is known, and the row then
// has null x and y.
struct Graphic {
  std::string uuid, type, layer;
  std::optional<board::PointMm> position;
};

// `deleted` repeats the number of matches and is not a count taken from the edit, so outside a dry
// run this may be called only after the deletion has succeeded. Three matches give count 3 and
// deleted 0 on a dry run, count 3 and deleted 3 otherwise. A null `authority` means the live road
// and leaves the fallback fields null.
json graphics_result(const std::vector<Graphic>& matches, bool dry_run, std::string_view source,
                     const BoardAuthority* authority) {
  json rows = json::array();
  for (const auto& g : matches) rows.push_back(graphic_row(g.uuid, g.type, g.layer, g.position));
  json out{{"count", matches.size()},
           {"deleted", dry_run ? 0 : matches.size()},
           {"dry_run", dry_run},
           {"graphics", std::move(rows)},
           {"source", source},
           {"fallback_reason", nullptr},
           {"warning", nullptr}};
  if (authority != nullptr) {
    out["fallback_reason"] = closed_board_authority(*authority);
    // The warning concerns an edit made to a closed board. A dry run edits nothing, so it gets
    // only the reason for the fallback.
    if (!dry_run) out["warning"] = closed_board_edit_note(*authority);
  }
  return out;
}

Result<std::vector<Graphic>> delete_graphics_job(const ipc::IpcClient& client, const ipc::DocumentSpecifier& board,
                                                 const GraphicFilter& filter, bool dry_run) {
  TOLVANE_ASSIGN_OR_RETURN(auto listed, ipc::list_board_graphics(client, board));
  std::vector<Graphic> matches;
  for (auto& g : listed) {
    if (!graphic_filter_matches(filter, g.id, g.kind, g.layer)) continue;
    std::optional<board::PointMm> at;
    if (g.anchor) at = board::PointMm{g.anchor->x, g.anchor->y};
    // The strings are moved out of the listing only here, after the filter has read them, and
    // `listed` is not used again.
    matches.push_back({std::move(g.id), std::move(g.kind), std::move(g.layer), at});
  }
  // A filter that matches nothing succeeds with an empty list, and no delete request is sent.
  if (dry_run || matches.empty()) return matches;
  std::vector<std::string> ids;
  for (const auto& g : matches) {
    // The whole list is checked before the delete call, so one drawing without an identifier
    // refuses the batch before anything has been removed.
    if (g.uuid.empty()) {
      return fail("KiCad returned a " + g.type + " on " + g.layer +
                  " with no identifier, so it cannot be deleted; nothing was deleted");
    }
    ids.push_back(g.uuid);
  }
  TOLVANE_TRY(ipc::delete_and_confirm(client, board, std::move(ids), "graphics"));
  return matches;
}

// Spans, edits and the final commit all refer to the one `text` read here. The spans are offsets
// into it, so it must stay unchanged until `apply_edits` has used them.
Result<CallToolResult> delete_graphics_on_file(const fs::path& board, const GraphicFilter& filter, bool dry_run,
                                               const BoardAuthority& authority) {
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(board));
  std::vector<Graphic> matches;
  std::vector<sexp::Edit> edits;
  for (const sexp::Span span : sexp::child_list_spans(text, "kicad_pcb")) {
    auto item = read_saved_graphic_item(text, span);
    // A child that is no drawing, or that does not parse, comes back empty and is passed over, so
    // it stays in the file.
    if (!item || !graphic_filter_matches(filter, item->uuid, item->kind, item->layer)) continue;
    // An empty replacement deletes the range. The edits are collected and applied together because
    // a removal made inside this loop would shift the offsets of the items after it.
    edits.push_back({"", item->removal.begin, item->removal.end});
    matches.push_back({std::move(item->uuid), std::move(item->kind), std::move(item->layer), item->position});
  }
  // A dry run, or a filter without matches, ends without writing the file.
  if (!dry_run && !edits.empty()) {
    const std::string updated = sexp::apply_edits(text, std::move(edits));
    if (auto written = board::commit_saved_board_text(board, text, updated, "delete_graphics"); !written)
      return answered(std::unexpected(std::move(written).error()));
  }
  return json_text_result(graphics_result(matches, dry_run, "file", &authority));
}

// Item 0 is the list's own word, so `(start 10 20)` gives x 10 and y 20. A missing list or a
// coordinate that is not a number gives nothing, which lets the caller try the next place a point
// may be.
std::optional<board::PointMm> point_of(std::optional<sexp::SexpNode> list) {
  if (!list) return std::nullopt;
  auto x = sexp::sexp_item_f64(*list, 1);
  auto y = sexp::sexp_item_f64(*list, 2);
  if (!x || !y) return std::nullopt;
  return board::PointMm{*x, *y};
}

}  // namespace

json graphic_row(std::string_view uuid, std::string_view type, std::string_view layer,
                 const std::optional<board::PointMm>& position) {
  json row{{"uuid", uuid}, {"type", type}, {"layer", layer}, {"x", nullptr}, {"y", nullptr}};
  if (position) {
    row["x"] = position->x;
    row["y"] = position->y;
  }
  return row;
}



std::optional<SavedGraphicItem> read_saved_graphic_item(std::string_view text, sexp::Span span) {
  static constexpr std::pair<std::string_view, std::string_view> kinds[] = {
      {"gr_arc", "arc"},   {"gr_line", "line"},     {"gr_rect", "rect"},           {"gr_poly", "poly"},
      {"gr_text", "text"}, {"gr_curve", "curve"},   {"gr_circle", "circle"},       {"dimension", "dimension"},
      {"gr_text_box", "textbox"}};
  const std::string_view item = text.substr(span.begin, span.end - span.begin);
  // The head word is tested before the parse, so footprints, tracks and other children are turned
  // away without building a tree for them.
  auto head = board::item_head_word(item);
  if (!head) return std::nullopt;
  std::string_view kind;
  for (const auto& [word, name] : kinds)
    if (*head == word) kind = name;
  if (kind.empty()) return std::nullopt;
  auto tree = sexp::sexp_parse(item);
  if (!tree) return std::nullopt;
  const sexp::SexpNode root = tree->root();
  SavedGraphicItem out;
  out.kind = std::string(kind);
  // A missing uuid becomes an empty string and the item can still match by type or layer. The file
  // road cuts by span and needs no identifier, unlike the live road.
  out.uuid = sexp::item_uuid(root).value_or("");
  out.layer = std::string(sexp::sexp_child_value(root, "layer").value_or(""));
  // The first point found wins, in the order start, center, at, then the first corner. A polygon
  // with `(pts (xy 1 2) (xy 3 4))` and none of the earlier three is reported at 1, 2.
  out.position = point_of(sexp::sexp_find_child(root, "start"));
  if (!out.position) out.position = point_of(sexp::sexp_find_child(root, "center"));
  if (!out.position) out.position = point_of(sexp::sexp_find_child(root, "at"));
  if (!out.position) {
    if (auto pts = sexp::sexp_find_child(root, "pts")) out.position = point_of(sexp::sexp_find_child(*pts, "xy"));
  }
  // `span` counts from the start of the whole text, so the removal range is worked out against
  // `text` and not against `item`.
  out.removal = board::removal_span_of(text, span);
  return out;
}

Result<DeleteGraphicsRequest> read_delete_graphics(const json& arguments) {
  DeleteGraphicsRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(arguments, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.filter.uuids, text_list_arg(arguments, "uuids"));
  TOLVANE_ASSIGN_OR_RETURN(r.filter.types, text_list_arg(arguments, "types"));
  TOLVANE_ASSIGN_OR_RETURN(r.filter.layer, optional_text_arg(arguments, "layer"));
  TOLVANE_ASSIGN_OR_RETURN(r.dry_run, flag_arg(arguments, "dry_run", false, FlagRefusal::UseFallback));
  return r;
}

Result<CallToolResult> delete_graphics_in(const DeleteGraphicsRequest& request, const LiveBoardContext& live) {
  const fs::path board = platform::utf8_path(request.board);
  const GraphicFilter& filter = request.filter;
  const bool dry_run = request.dry_run;
  // A misspelt type would otherwise pass for a filter that matches no drawing. The first unknown
  // one ends the call before KiCad or the file is asked for drawings.
  if (filter.types) {
    for (const auto& t : *filter.types) {
      if (auto unknown = is_unknown_graphic_type(t)) {
        return tool_error_result(ToolError::invalid_argument("types", "unknown graphic type '" + *unknown + "'"),
                                 "Unknown graphic type '" + *unknown +
                                     "'. Valid types: line, rect, arc, circle, poly, curve, shape, text, textbox, "
                                     "dimension.");
      }
    }
  }
  if (!filter.uuids && !filter.types && !filter.layer) {
    return tool_error_result(
        ToolError::invalid_argument("filter", "at least one of 'uuids', 'layer', or 'types' is required"),
        "delete_graphics needs a filter: pass 'layer' (e.g. 'Edge.Cuts'), 'uuids', or 'types'. Run it with dry_run "
        "to see what a filter would match.");
  }

  // Items name their layer by KiCad's name: a filter by another name of the
  // layer would match nothing.
  GraphicFilter chosen = filter;
  if (filter.layer) {
    auto named = board::board_layer_named(board, *filter.layer);
    if (!named) return invalid_argument_result("layer", named.error().message());
    chosen.layer = std::move(*named);
  }

  // The job returns its matches through `road.payload`. It uses `chosen`, with the layer already
  // under KiCad's name, and the file road below gets the same filter, so both roads select by the
  // same rule.
  auto road = board::run_live_board_edit<std::vector<Graphic>>(
      live, board, "graphic deletion",
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
        return delete_graphics_job(client, document, chosen, dry_run);
      });
  using Kind = board::LiveEditContinuation<std::vector<Graphic>>::Kind;
  // Each kind comes with its own member: payload for Live, authority for Saved, refusal for
  // Finished, error for Failed. Reading another kind's member would dereference something that may
  // not be set. Failed leaves the switch for the last return.
  switch (road.kind) {
    case Kind::Live: return json_text_result(graphics_result(*road.payload, dry_run, "ipc", nullptr));
    case Kind::Saved: return delete_graphics_on_file(board, chosen, dry_run, *road.authority);
    case Kind::Finished: return answered(std::unexpected(std::move(*road.refusal)));
    case Kind::Failed: break;
  }
  return std::unexpected(std::move(*road.error));
}

}  // namespace tolvane::core::pcb_board
