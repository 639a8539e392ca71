// add_board_text: one free text on the board open in KiCad, or, when that is
// known to be safe, a gr_text in the saved file. The saved write replaces the
// file only while it still holds the text that was read, so a change made in
// between (by KiCad, another tool or the user) is never lost.
#include "tolvane_core/args.hpp"
#include "tolvane_core/server_context.hpp"
#include "tolvane_core/tool_error.hpp"
#include "tolvane_core/tools/sexp_edit.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/editor_lock.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/pcb_board/pcb_board_tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_board {
namespace {

constexpr std::string_view kOperation = "add_board_text";

struct BoardTextRequest {
  std::string text;
  double x = 0;
  double y = 0;
  std::string layer = "F.SilkS";
  double size = 1.0;
  double rotation = 0;
};

struct Created {};

json success_json(const BoardTextRequest& r, std::string_view source) {
  return json{{"text", r.text}, {"x", r.x}, {"y", r.y}, {"layer", r.layer}, {"size", r.size}, {"source", source}};
}

Result<CallToolResult> add_to_saved_board(const fs::path& board, const BoardTextRequest& r,
                                          const BoardAuthority& authority) {
  auto text = sexp::read_file_string(board);
  if (!text) return fail(std::move(text).error());
  std::string updated = *text;
  updated.insert(board_insertion_point(*text), gr_text_item_text(r.text, r.x, r.y, r.rotation, r.layer, r.size));
  auto written = commit_saved_board_text(board, *text, updated, kOperation);
  if (!written) return std::unexpected(std::move(written).error());
  if (*written) return std::move(**written);
  json out = success_json(r, "file");
  add_saved_road_keys(out, authority);
  return json_text_result(std::move(out));
}

}  // namespace

std::string gr_text_item_text(std::string_view text, double x, double y, double rotation, std::string_view layer,
                              double size) {
  const std::string s = sexp::shortest_decimal(size);
  std::string out = "\n  (gr_text ";
  out += sexp_quote_string(text);
  out += "\n    (at " + sexp::shortest_decimal(x) + " " + sexp::shortest_decimal(y) + " " +
         sexp::shortest_decimal(rotation) + ")";
  out += "\n    (layer " + sexp_quote_string(layer) + ")";
  out += "\n    (effects (font (size " + s + " " + s + ") (thickness 0.15)))";
  out += "\n    (uuid " + sexp_quote_string(sexp::new_uuid_string()) + ")";
  out += "\n  )";
  return out;
}

std::size_t board_insertion_point(std::string_view text) {
  const std::size_t close = text.rfind(')');
  return close == std::string_view::npos ? text.size() : close;
}

Result<std::optional<CallToolResult>> commit_saved_board_text(const fs::path& board, std::string_view read,
                                                              std::string_view updated, std::string_view operation) {
  if (auto lock = sexp::check_kicad_editor_lock(board); !lock) {
    const auto* e = lock.error().find<sexp::SexpError>();
    const auto* locked = e != nullptr ? e->as<sexp::SexpError::KiCadEditorLocked>() : nullptr;
    if (locked != nullptr && !locked->inspection_error)
      return std::optional<CallToolResult>{
          editor_lock_refusal_error(board, operation, platform::path_bytes(locked->lock_path))};
    return std::unexpected(std::move(lock).error());
  }
  GuardedWriteOutcome written = replace_text_if_unchanged(board, read, updated);
  switch (written.kind) {
    case GuardedWriteOutcome::Kind::Written: return std::optional<CallToolResult>{};
    case GuardedWriteOutcome::Kind::Conflict: return std::optional<CallToolResult>{file_changed_conflict_error(board)};
    case GuardedWriteOutcome::Kind::Uncertain:
      return std::optional<CallToolResult>{write_unconfirmed_error(board, operation, std::move(written.reason))};
    case GuardedWriteOutcome::Kind::Locked:
      return std::optional<CallToolResult>{editor_lock_refusal_error(board, operation, written.reason)};
    case GuardedWriteOutcome::Kind::Failed: break;
  }
  return fail(std::string(operation) + " could not write '" + platform::display_path(board) + "': " + written.reason);
}

void add_saved_road_keys(json& result, const BoardAuthority& authority) {
  result["source"] = "file";
  result["fallback_reason"] = closed_board_authority(authority);
  result["warning"] = closed_board_edit_note(authority);
}

Result<CallToolResult> add_board_text_in(const json& arguments, const LiveBoardContext& live) {
  auto board_arg = get_string_arg(arguments, "board");
  if (!board_arg) return std::unexpected(std::move(board_arg).error());
  const fs::path board = platform::utf8_path(*board_arg);
  BoardTextRequest r;
  auto text = get_str_arg_result(arguments, "text");
  if (!text) return std::move(text).error();
  r.text = std::string(*text);
  auto x = get_number_arg(arguments, "x");
  if (!x) return std::move(x).error();
  auto y = get_number_arg(arguments, "y");
  if (!y) return std::move(y).error();
  r.x = *x;
  r.y = *y;
  if (auto layer = get_optional_str_arg(arguments, "layer")) r.layer = std::string(*layer);
  r.size = get_optional_number_arg(arguments, "size").value_or(1.0);
  r.rotation = get_optional_number_arg(arguments, "rotation").value_or(0.0);
  // The layer goes into the file as given, so a name KiCad would not read
  // back as a board layer is refused before the board is touched.
  if (!sexp::is_board_layer_name(r.layer)) {
    return invalid_argument_result("layer", "'" + r.layer +
                                                "' is not a board layer name (for example F.SilkS, B.Fab, "
                                                "Edge.Cuts, In1.Cu or User.1)");
  }

  auto road = run_live_board_edit<Created>(
      live, board, "board text", [&r](const ipc::IpcClient& client, const ipc::DocumentSpecifier&) -> Result<Created> {
        auto item = ipc::board_text_message(r.layer, r.text, r.x, r.y, r.size, 0.15 * r.size, r.rotation, false);
        if (auto made = ipc::create_and_confirm_on_bound_board(
                client, {ipc::pack_any(item, ipc::message_names::text)}, ipc::object_type::text, "board text");
            !made) {
          return std::unexpected(std::move(made).error());
        }
        return Created{};
      });
  using Kind = LiveEditContinuation<Created>::Kind;
  switch (road.kind) {
    case Kind::Live: return json_text_result(success_json(r, "ipc"));
    case Kind::Saved: return add_to_saved_board(board, r, *road.authority);
    case Kind::Finished: return std::move(*road.result);
    case Kind::Failed: break;
  }
  return std::unexpected(std::move(*road.error));
}

Result<CallToolResult> add_board_text_body(const json& arguments, const ServerContext& context) {
  return add_board_text_in(arguments, live_board_context(context));
}

}  // namespace tolvane::core::pcb_board
