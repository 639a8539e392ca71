// add_board_text: one free text on the board open in KiCad, or, when that is
// known to be safe, a gr_text in the saved file. The saved write replaces the
// file only while it still holds the text that was read, so a change made in
// between (by KiCad, another tool or the user) is never lost.
#include "tolvane_core/tools/board_answer.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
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
#include "tolvane_sexp/value_ranges.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_board {
namespace {

constexpr std::string_view kOperation = "add_board_text";

struct Created {};

// The place and size as the board keeps them, in whole nanometres, on either
// road.
json success_json(const BoardTextRequest& r, std::string_view source) {
  auto held = [](double mm) { return sexp::rounded_to(mm, sexp::kBoardResolution); };
  return json{{"text", r.text},  {"x", held(r.x)},          {"y", held(r.y)},
              {"layer", r.layer}, {"size", held(r.size)}, {"source", source}};
}

Result<CallToolResult> add_to_saved_board(const fs::path& board, const BoardTextRequest& r,
                                          const BoardAuthority& authority) {
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(board));
  std::string updated = text;
  updated.insert(board::board_insertion_point(text),
                 board::in_board_id_token(text, gr_text_item_text(r.text, r.x, r.y, r.rotation, r.layer, r.size)));
  if (auto written = board::commit_saved_board_text(board, text, updated, kOperation); !written)
    return answered(std::unexpected(std::move(written).error()));
  json out = success_json(r, "file");
  add_saved_road_keys(out, authority);
  return json_text_result(std::move(out));
}

}  // namespace

std::string gr_text_item_text(std::string_view text, double x, double y, double rotation, std::string_view layer,
                              double size) {
  const std::string s = sexp::resolution_decimal(size, sexp::kBoardResolution);
  std::string out = "\n  (gr_text ";
  out += sexp_quote_string(text);
  out += "\n    (at " + sexp::resolution_decimal(x, sexp::kBoardResolution) + " " +
         sexp::resolution_decimal(y, sexp::kBoardResolution) + " " + sexp::kicad_double_decimal(rotation) + ")";
  out += "\n    (layer " + sexp_quote_string(layer) + ")";
  out += "\n    (effects (font (size " + s + " " + s + ") (thickness 0.15)))";
  out += "\n    (uuid " + sexp_quote_string(sexp::new_uuid_string()) + ")";
  out += "\n  )";
  return out;
}




Result<BoardTextRequest> read_board_text(const json& arguments) {
  BoardTextRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(arguments, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.text, text_arg(arguments, "text", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(r.x, number_arg(arguments, "x"));
  TOLVANE_ASSIGN_OR_RETURN(r.y, number_arg(arguments, "y"));
  TOLVANE_ASSIGN_OR_RETURN(const auto layer, optional_text_arg(arguments, "layer"));
  if (layer) r.layer = *layer;
  TOLVANE_ASSIGN_OR_RETURN(
      r.size, optional_value_arg(arguments, "size", sexp::ValueKind::text_size, 1.0, sexp::kBoardResolution));
  TOLVANE_ASSIGN_OR_RETURN(r.rotation, optional_value_arg(arguments, "rotation", sexp::ValueKind::angle, 0.0));
  return r;
}

Result<CallToolResult> add_board_text_in(const BoardTextRequest& request, const LiveBoardContext& live) {
  const fs::path board = platform::utf8_path(request.board);
  // The layer goes into the file by KiCad's name, so a name that is none of
  // the board's is refused before the board is touched.
  auto named = board::board_layer_named(board, request.layer);
  if (!named) return invalid_argument_result("layer", named.error().message());
  BoardTextRequest r = request;
  r.layer = std::move(*named);

  auto road = board::run_live_board_edit<Created>(
      live, board, "board text", [&r](const ipc::IpcClient& client, const ipc::DocumentSpecifier&) -> Result<Created> {
        auto item = ipc::board_text_message(r.layer, r.text, r.x, r.y, r.size, 0.15 * r.size, r.rotation, false);
        TOLVANE_TRY(ipc::create_and_confirm_on_bound_board(
                client, {ipc::pack_any(item, ipc::message_names::text)}, "board text"));
        return Created{};
      });
  using Kind = board::LiveEditContinuation<Created>::Kind;
  switch (road.kind) {
    case Kind::Live: return json_text_result(success_json(r, "ipc"));
    case Kind::Saved: return add_to_saved_board(board, r, *road.authority);
    case Kind::Finished: return answered(std::unexpected(std::move(*road.refusal)));
    case Kind::Failed: break;
  }
  return std::unexpected(std::move(*road.error));
}

}  // namespace tolvane::core::pcb_board
