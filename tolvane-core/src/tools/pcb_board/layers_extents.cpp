// get_layer_list and get_board_extents: the board open in KiCad when it
// answers for this exact board, else the saved file, chosen by board_source.
// KiCad's API has no layer ids or layer types, so those always come from the
// saved layer table, and every answer says where each part came from.
#include <algorithm>

#include "tolvane_core/tools/board_answer.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_ipc/board_records.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_layers.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tools/pcb_board/pcb_board_tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_board {
namespace {

// A failure is shown with its whole chain (`describe()`): the reader's own
// message alone does not say which step failed.
Result<sexp::SexpTree> read_and_parse(const fs::path& board) {
  // The text is moved into the parse, which returns a tree that owns it, so the tree can outlive
  // this function.
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(board));
  return sexp::parse_board_text_owned(std::move(text), board);
}

json nullable(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

// The live road's layers: KiCad's order and names, the saved table's ids and
// types matched by KiCad's name for the layer (the first row of that name).
json live_layer_rows(const std::vector<ipc::IpcEnabledLayer>& layers, const sexp::BoardLayerTable& saved) {
  json rows = json::array();
  for (const auto& layer : layers) {
    // Stays null when the saved table has no row of this name. The layer is still listed, but with
    // null id, type and user name. With an empty table that holds for every layer.
    const sexp::BoardLayer* match = nullptr;
    for (const auto& row : saved.layers) {
      if (row.kicad_name == layer.name) {
        match = &row;
        break;
      }
    }
    // The name set on the board is shown when KiCad gives one, else KiCad's own name. `name` in
    // the row is KiCad's own in both cases.
    const std::string& display = layer.board_name ? *layer.board_name : layer.name;
    rows.push_back(board_layer_row(layer.name, display, match));
  }
  return rows;
}

// The saved file only adds ids and types here, so failing to read it does not fail the call. An
// empty table takes its place, the two sources turn to "unavailable", and the note carries the
// reason.
CallToolResult live_layer_list(const fs::path& board, const ipc::LiveBoardLayers& live) {
  auto saved = read_saved_layer_table(board);
  json rows = live_layer_rows(live.layers, saved ? *saved : sexp::BoardLayerTable{});
  const char* file_backed = saved ? "saved_board" : "unavailable";
  json sources{{"enabled_layers", "ipc"},
               {"layer_ids", file_backed},
               {"layer_types", file_backed},
               {"layer_names", "ipc"},
               {"copper_layer_count", "ipc"}};
  std::optional<std::string> note;
  if (!saved) {
    note = "A layer's id and type have no KiCad IPC equivalent and the saved board file could not be read (" +
           saved.error().describe() + "), so both are null.";
  }
  // The count is signed. Without the clamp a value of -1 would turn into a huge number when cast
  // to an unsigned size, so anything below zero is reported as 0.
  const auto copper = static_cast<std::size_t>(std::max<std::int32_t>(live.copper_layer_count, 0));
  return json_text_result(
      layer_list_result(std::move(rows), copper, std::move(sources), live_board_source_evidence(), std::move(note)));
}

CallToolResult live_board_extents(const ipc::BoardItemExtents& live) {
  ExtentsCounts counts;
  for (const auto& [name, count] : live.counts) {
    counts.measured_item_counts[name] = count;
    // The total is the sum of the per-kind counts: 5 of one kind and 3 of another give 8. Skipped
    // classes, handled below, do not add to it.
    counts.item_count += count;
  }
  for (const auto& skipped : live.skipped) {
    // The code name is tested first, so an entry that has both a code name and an item count is
    // reported as unavailable and not as unmeasured.
    if (skipped.code_name) {
      counts.unavailable_item_classes.push_back(unavailable_item_class_json(board::UnavailableItemClass{
          skipped.category, skipped.code_name, skipped.message.value_or(""), std::nullopt}));
    } else if (skipped.items) {
      // Listed by KiCad but without a box of their own (tables, generators):
      // counted, so the client knows they were left out of the box.
      counts.unmeasured_item_counts[skipped.category] = *skipped.items;
    }
  }
  counts.shared_kiid_count = live.duplicate_ids;
  // Left unset when KiCad gave no box, and the answer then has null coordinates instead of a box
  // at the origin.
  std::optional<sexp::ItemBox> bounds;
  if (live.bounds) bounds = sexp::ItemBox{live.bounds->min_x, live.bounds->min_y, live.bounds->max_x, live.bounds->max_y};
  return json_text_result(board_extents_result(bounds, counts, "ipc", "ipc", live_board_source_evidence()));
}

// The end of a board read that did not take the live road.
Result<CallToolResult> not_live(const BoardSourceDecision& decision, const fs::path& board,
                                CallToolResult (*saved_read)(const fs::path&, const SavedFallbackReason&)) {
  // Reason, refusal and error are dereferenced without a test, so a decision must carry the member
  // that goes with its kind.
  switch (decision.kind) {
    case BoardSourceDecision::Kind::Saved: return saved_read(board, *decision.reason);
    case BoardSourceDecision::Kind::Refused: return answered(std::unexpected(*decision.refusal));
    case BoardSourceDecision::Kind::Failed: return std::unexpected(*decision.error);
    // Both callers handle Live before they come here. Should it arrive anyway, the call ends in
    // the failure below.
    case BoardSourceDecision::Kind::Live: break;
  }
  return fail("the live board read ended without its data");
}

}  // namespace

// `saved` may be null, which makes id, type and user name null. Whether the layer is copper is
// judged from its name alone, so that field is filled on either road.
json board_layer_row(std::string_view name, std::string_view display_name, const sexp::BoardLayer* saved) {
  return json{{"name", name},
              {"display_name", display_name},
              {"id", saved ? json(saved->number) : json(nullptr)},
              {"type", saved ? json(saved->type) : json(nullptr)},
              {"user_name", saved ? nullable(saved->user_name) : json(nullptr)},
              {"copper", sexp::is_copper_layer_name(name)}};
}

Result<sexp::BoardLayerTable> read_saved_layer_table(const fs::path& board) {
  TOLVANE_ASSIGN_OR_RETURN(auto tree, read_and_parse(board));
  // A file without the section counts as a failed read and not as a board with no layers. The live
  // road then marks ids and types unavailable, and the saved road answers with an error.
  if (!sexp::sexp_find_child(tree.root(), "layers")) return fail("no (layers) section in the board file");
  sexp::BoardLayerTable table = sexp::read_board_layer_table(tree.root());
  // A table KiCad refuses, or reads in a way it does not settle, gives no
  // place to each row: the rows keep the names they write.
  if (table.unreadable)
    for (sexp::BoardLayer& row : table.layers) row.kicad_name = row.name;
  return table;
}

json layer_list_result(json rows, std::size_t copper_layer_count, json sources, json evidence,
                       std::optional<std::string> note) {
  // The members of a braced list are evaluated in order, so `rows.size()` is read before the rows
  // are moved out. Putting "layers" ahead of "count" would break the count.
  json out{{"count", rows.size()}, {"copper_layer_count", copper_layer_count}, {"layers", std::move(rows)}};
  insert_source_evidence(out, std::move(sources), std::move(evidence));
  // The key is present only when there is a note. It is not written as null.
  if (note) out["file_backed_fields_note"] = std::move(*note);
  return out;
}

// Here the file is the only source, so a table that cannot be read ends the call with an error,
// where the live road would go on without it.
CallToolResult saved_layer_list(const fs::path& board, const SavedFallbackReason& reason) {
  auto table = read_saved_layer_table(board);
  if (!table) {
    return error_text_result("The layer list could not be read from '" + platform::display_path(board) +
                             "': " + table.error().describe() + ".");
  }
  json rows = json::array();
  for (const sexp::BoardLayer& row : table->layers) rows.push_back(board_layer_row(row.kicad_name, row.display_name, &row));
  const std::size_t copper = table->copper_count();
  // The copper count is marked "derived" because it comes from the table's `copper_count()`, while
  // the other fields are read from the rows.
  json sources{{"enabled_layers", "saved_board"},
               {"layer_ids", "saved_board"},
               {"layer_names", "saved_board"},
               {"layer_types", "saved_board"},
               {"copper_layer_count", "derived"}};
  return json_text_result(
      layer_list_result(std::move(rows), copper, std::move(sources), saved_board_source_evidence(reason), std::nullopt));
}


json board_extents_result(const std::optional<sexp::ItemBox>& bounds, const ExtentsCounts& counts,
                          std::string_view source, std::string_view bounds_source, json evidence) {
  json out = json::object();
  if (bounds) {
    out["x_min"] = bounds->min_x;
    out["y_min"] = bounds->min_y;
    out["x_max"] = bounds->max_x;
    out["y_max"] = bounds->max_y;
    // With x_min 10 and x_max 110 the width is 100.
    out["width"] = bounds->max_x - bounds->min_x;
    out["height"] = bounds->max_y - bounds->min_y;
  } else {
    // All six keys are written as null when there is no box, so the client finds the same keys
    // either way and can tell "nothing measured" from a box of size zero.
    for (const char* key : {"x_min", "y_min", "x_max", "y_max", "width", "height"}) out[key] = nullptr;
  }
  out["item_count"] = counts.item_count;
  out["measured_item_counts"] = counts.measured_item_counts;
  out["unmeasured_item_counts"] = counts.unmeasured_item_counts;
  out["unavailable_item_classes"] = counts.unavailable_item_classes;
  out["skipped_item_count"] = counts.skipped_item_count;
  out["shared_kiid_count"] = counts.shared_kiid_count;
  out["source"] = source;
  // `source` and `bounds_source` are separate because the roads word them differently: the live
  // road passes "ipc" for both, the saved road "file" and "saved_board".
  insert_source_evidence(out, json{{"bounds", bounds_source}}, std::move(evidence));
  return out;
}

CallToolResult saved_board_extents(const fs::path& board, const SavedFallbackReason& reason) {
  auto tree = read_and_parse(board);
  if (!tree) {
    return error_text_result("The board extents could not be read from '" + platform::display_path(board) +
                             "': " + tree.error().describe() + ".");
  }
  sexp::BoardInventory inventory = sexp::board_inventory(tree->root());
  ExtentsCounts counts;
  for (const auto& [name, count] : sexp::count_items_by_kind(inventory.items)) counts.measured_item_counts[name] = count;
  for (const auto& [name, count] : inventory.unmeasured_item_counts) counts.unmeasured_item_counts[name] = count;
  // Counts the items in the inventory's list, the same list the bounds are computed from.
  // Unmeasured kinds are reported beside it and not added.
  counts.item_count = inventory.items.size();
  counts.skipped_item_count = inventory.skipped_item_count;
  return json_text_result(board_extents_result(sexp::inventory_bounds(inventory.items), counts, "file", "saved_board",
                                               saved_board_source_evidence(reason)));
}

Result<BoardSourceRequest> read_board_source_request(const json& arguments) {
  BoardSourceRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(arguments, "board"));
  // An omitted `board_source` is read as "auto".
  TOLVANE_ASSIGN_OR_RETURN(const std::string source_name,
                           choice_arg(arguments, "board_source", kBoardSourceNames, "auto"));
  r.source = board_source_named(source_name);
  return r;
}

Result<CallToolResult> get_layer_list_in(const BoardSourceRequest& request, const LiveBoardContext& live) {
  const BoardSource source = request.source;
  const fs::path board = platform::utf8_path(request.board);
  // The lambda captures locals by reference. That holds because the job's result is taken here,
  // before this function goes on.
  auto read = ipc::run_blocking_job([&] {
    return resolve_board_source_for<ipc::LiveBoardLayers>(
        live, board, "layer list", source,
        [](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
          return ipc::read_live_board_layers(client, document);
        });
  });
  // `data` is read only when the decision is Live. Every other outcome goes through `not_live`,
  // which gets the saved reader as a function and calls it only for a Saved decision.
  if (read.decision.kind == BoardSourceDecision::Kind::Live) return live_layer_list(board, *read.data);
  return not_live(read.decision, board, saved_layer_list);
}

// Takes the same path as the layer list: the source is resolved inside a blocking job, Live data
// is converted directly, and the rest goes to `not_live` with the extents' own saved reader.
Result<CallToolResult> get_board_extents_in(const BoardSourceRequest& request, const LiveBoardContext& live) {
  const BoardSource source = request.source;
  const fs::path board = platform::utf8_path(request.board);
  auto read = ipc::run_blocking_job([&] {
    return resolve_board_source_for<ipc::BoardItemExtents>(
        live, board, "board extents", source,
        [](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
          // Only the kinds KiCad measures: asking for tables and generators
          // would add a row KiCad 9 and 10 both refuse.
          return ipc::read_item_bounding_boxes(client, document, false);
        });
  });
  if (read.decision.kind == BoardSourceDecision::Kind::Live) return live_board_extents(*read.data);
  return not_live(read.decision, board, saved_board_extents);
}

}  // namespace tolvane::core::pcb_board
