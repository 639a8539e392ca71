// add_layer: one new row in a closed board's (layers ...) table. KiCad keeps
// its own copy of the table while the board is open, so the file is edited
// only once KiCad has shown it does not hold the board. Exactly one line is
// inserted; every other byte of the file stays as it was.
#include <algorithm>
#include <array>
#include <cctype>

#include "tolvane_core/args.hpp"
#include "tolvane_core/server_context.hpp"
#include "tolvane_core/tool_error.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tools/pcb_board/pcb_board_tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_board {
namespace {

constexpr std::string_view kOperation = "add_layer";
// The type is written bare into the table, so only KiCad's own words go in.
constexpr std::array<std::string_view, 4> kLayerTypes{"signal", "power", "mixed", "jumper"};

CallToolResult not_a_layer_name(std::string_view name) {
  const std::string n(name);
  return error_text_result(
      "'" + n +
      "' is not a KiCAD layer name, and a board containing one cannot be opened. Names are fixed: F.Cu, B.Cu, "
      "In1.Cu..In30.Cu, User.1..User.45, and the technical layers (Edge.Cuts, F.Mask, \u2026). To give a layer "
      "your own label, add the canonical layer and set its user name \u2014 `(53 \"User.8\" user \"" +
      n + "\")`.");
}

bool is_layer_space(unsigned char c) { return std::isspace(c) != 0; }

}  // namespace

std::optional<std::string_view> layer_table_indent(std::string_view text, std::size_t layers_offset) {
  const std::size_t line_feed = text.find('\n', layers_offset);
  if (line_feed == std::string_view::npos) return std::nullopt;
  const std::size_t start = line_feed + 1;
  std::size_t end = start;
  while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
  if (end == start || end >= text.size() || text[end] != '(') return std::nullopt;
  return text.substr(start, end - start);
}

std::optional<std::size_t> list_close_offset(std::string_view text, std::size_t start) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (depth == 1) return i;
      if (depth > 0) --depth;
    }
  }
  return std::nullopt;
}

Result<CallToolResult> add_layer_in(const json& arguments, const LiveBoardContext& live) {
  auto board_arg = get_string_arg(arguments, "board");
  if (!board_arg) return std::unexpected(std::move(board_arg).error());
  const fs::path board = platform::utf8_path(*board_arg);
  auto name_arg = get_optional_str_arg(arguments, "layer_name");
  if (!name_arg) return invalid_argument_result("layer_name", "missing or not a string");
  const std::string layer_name(*name_arg);
  const std::string layer_type(get_optional_str_arg(arguments, "layer_type").value_or("signal"));

  auto cleared = resolve_live_board(live, board, "layer");
  if (!cleared) return std::unexpected(std::move(cleared).error());
  if (*cleared) return std::move(**cleared);

  if (!sexp::is_board_layer_name(layer_name)) return not_a_layer_name(layer_name);
  if (std::find(kLayerTypes.begin(), kLayerTypes.end(), layer_type) == kLayerTypes.end()) {
    return invalid_argument_result("layer_type", "'" + layer_type +
                                                     "' is not a layer type; use 'signal', 'power', 'mixed' or "
                                                     "'jumper'. Nothing was written.");
  }

  auto text = sexp::read_file_string(board);
  if (!text) return std::unexpected(std::move(text).error());
  const std::size_t layers_at = text->find("(layers");
  if (layers_at == std::string::npos) return error_text_result("No (layers) section found");
  auto tree = sexp::sexp_parse(*text);
  if (!tree) return std::unexpected(std::move(tree).error());

  const std::vector<LayerEntry> table = sexp::board_layer_table(tree->root());
  // A second row under a name the table already holds leaves two layers KiCad
  // cannot tell apart; refuse rather than write it.
  for (const auto& entry : table) {
    if (entry.name == layer_name) {
      return error_text_result("The board's layer table already holds " + layer_name + " (number " +
                               std::to_string(entry.number) + "); nothing was written.");
    }
  }
  const auto id = first_free_id_in_range(1, 30, layer_id_set(table));
  if (!id) return error_text_result("No free inner copper layer id: 1-30 are all in use");
  const auto close = list_close_offset(*text, layers_at);
  if (!close) return error_text_result("Unbalanced (layers) block; refusing to write");

  // The new row follows the last row directly; the white space and ")" that
  // closed the table stay after it.
  std::size_t insert_at = *close;
  while (insert_at > layers_at && is_layer_space(static_cast<unsigned char>((*text)[insert_at - 1]))) --insert_at;
  const std::string indent = indent_or_four_spaces(layer_table_indent(*text, layers_at));
  std::string updated = *text;
  updated.insert(insert_at, "\n" + indent + "(" + std::to_string(*id) + " \"" + layer_name + "\" " + layer_type + ")");

  auto written = commit_saved_board_text(board, *text, updated, kOperation);
  if (!written) return std::unexpected(std::move(written).error());
  if (*written) return std::move(**written);
  return json_text_result(json{{"added_layer", layer_name}, {"id", *id}, {"type", layer_type}});
}

Result<CallToolResult> add_layer_body(const json& arguments, const ServerContext& context) {
  return add_layer_in(arguments, live_board_context(context));
}

}  // namespace tolvane::core::pcb_board
