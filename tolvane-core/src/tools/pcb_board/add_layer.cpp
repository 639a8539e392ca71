// add_layer: new rows in a closed board's (layers ...) table. KiCad keeps
// its own copy of the table while the board is open, so the file is edited
// only once KiCad has shown it does not hold the board. A technical layer is
// one line; an inner copper layer comes with its pair (KiCad boards have an
// even number of copper layers, In1.Cu and In2.Cu together), written where
// KiCad writes them: between F.Cu and B.Cu, numbered as the board numbers its
// copper. Every other byte of the file stays as it was.
#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <set>
#include <span>

#include "tolvane_core/board/board_edits.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_text.hpp"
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

// n of "In<n>.Cu", none for any other name.
std::optional<int> inner_copper_index(std::string_view name) {
  if (!name.starts_with("In") || !name.ends_with(".Cu")) return std::nullopt;
  std::string_view digits = name.substr(2, name.size() - 5);
  int n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || n < 1 || n > 30) return std::nullopt;
  return n;
}

// The byte offset of the row naming `name` among the direct rows of the table
// that opens at `layers_at` and closes at `close`, with the white space before
// it (after the previous row); none when no row names it.
struct RowAt {
  std::size_t start = 0;
  std::string_view gap;
};
std::optional<RowAt> layer_row_at(std::string_view text, std::size_t layers_at, std::size_t close,
                                  std::string_view name) {
  const std::string quoted = "\"" + std::string(name) + "\"";
  std::size_t previous_end = layers_at + std::string_view("(layers").size();
  std::size_t i = previous_end;
  while (i < close) {
    if (text[i] != '(') {
      ++i;
      continue;
    }
    auto row_close = list_close_offset(text, i);
    if (!row_close || *row_close > close) return std::nullopt;
    std::string_view row = text.substr(i, *row_close + 1 - i);
    // "(2 "B.Cu" signal)": the name is the row's second element.
    std::size_t after_number = row.find_first_of(" \t\r\n", 1);
    if (after_number != std::string_view::npos) {
      std::size_t name_at = row.find_first_not_of(" \t\r\n", after_number);
      std::string_view rest = name_at == std::string_view::npos ? std::string_view() : row.substr(name_at);
      auto ends_word = [&](std::size_t n) { return rest.size() > n && (is_layer_space(rest[n]) || rest[n] == ')'); };
      if ((rest.starts_with(quoted) && ends_word(quoted.size())) || (rest.starts_with(name) && ends_word(name.size())))
        return RowAt{i, text.substr(previous_end, i - previous_end)};
    }
    previous_end = *row_close + 1;
    i = previous_end;
  }
  return std::nullopt;
}

// The number KiCad gives In<n>.Cu on this board: KiCad 9 numbers copper
// F.Cu 0, B.Cu 2, In<n>.Cu 2n+2; KiCad 8 and older F.Cu 0, In<n>.Cu n, B.Cu 31.
std::optional<std::int32_t> inner_copper_number(std::span<const LayerEntry> table, int n) {
  for (const auto& entry : table) {
    if (entry.name != "B.Cu") continue;
    if (entry.number == 2) return 2 * n + 2;
    if (entry.number == 31) return n;
  }
  return std::nullopt;
}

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

namespace {

// In<n>.Cu and its pair partner, inserted before the B.Cu row. KiCad reads
// the copper rows up to B.Cu as the copper stack: rows after it, an odd
// count or a gap below the new pair make a board KiCad refuses to load
// ("Failed to load board") or reads with layers lost.
Result<CallToolResult> add_inner_copper_pair(const fs::path& board, const std::string& text,
                                             std::span<const LayerEntry> table, std::size_t layers_at,
                                             std::size_t close, int index, const std::string& layer_type) {
  const int first = index % 2 == 1 ? index : index - 1;
  std::set<int> present;
  for (const auto& entry : table)
    if (auto n = inner_copper_index(entry.name)) present.insert(*n);
  std::vector<std::string> missing_below;
  for (int n = 1; n < first; ++n)
    if (!present.count(n)) missing_below.push_back("In" + std::to_string(n) + ".Cu");
  const std::string asked = "In" + std::to_string(index) + ".Cu";
  if (!missing_below.empty()) {
    const std::string names = text::joined(missing_below, ", ");
    return error_text_result(asked + " cannot be added while the board lacks " + names +
                             ": KiCad numbers inner copper layers from In1.Cu up, two at a time. Add In" +
                             std::to_string(present.empty() ? 1 : *present.rbegin() + 1) +
                             ".Cu first; nothing was written.");
  }
  auto row = layer_row_at(text, layers_at, close, "B.Cu");
  auto first_number = inner_copper_number(table, first);
  if (!row || !first_number)
    return error_text_result("The board's layer table has no B.Cu row numbered 2 (KiCad 9 and later) or 31 (KiCad "
                             "8 and earlier), so the number KiCad gives " + asked + " is not known; nothing was "
                             "written.");
  std::string gap(row->gap.empty() ? std::string_view(" ") : row->gap);
  struct NewRow {
    std::string name;
    std::int32_t id;
    std::string type;
  };
  std::vector<NewRow> rows;
  for (int n : {first, first + 1}) {
    if (present.count(n)) continue;
    rows.push_back({"In" + std::to_string(n) + ".Cu", *inner_copper_number(table, n), n == index ? layer_type : "signal"});
  }
  std::string inserted;
  for (const NewRow& r : rows) inserted += "(" + std::to_string(r.id) + " \"" + r.name + "\" " + r.type + ")" + gap;
  std::string updated = text;
  updated.insert(row->start, inserted);

  if (auto written = board::commit_saved_board_text(board, text, updated, kOperation); !written)
    return answered(std::unexpected(std::move(written).error()));
  std::int32_t asked_id = 0;
  json result{{"added_layer", asked}, {"type", layer_type}};
  for (const NewRow& r : rows) {
    if (r.name == asked) {
      asked_id = r.id;
      continue;
    }
    result["paired_layer"] = json{{"layer", r.name}, {"id", r.id}, {"type", r.type}};
    result["note"] = "KiCad boards have an even number of copper layers, so " + r.name + " was added with " + asked +
                     ".";
  }
  result["id"] = asked_id;
  result["copper_layers"] = 2 + static_cast<int>(present.size() + rows.size());
  return json_text_result(result);
}

}  // namespace

Result<AddLayerRequest> read_add_layer(const json& arguments) {
  AddLayerRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(arguments, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.layer_name, text_arg(arguments, "layer_name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(const auto layer_type, optional_text_arg(arguments, "layer_type"));
  r.layer_type = layer_type.value_or("signal");
  return r;
}

Result<CallToolResult> add_layer_in(const AddLayerRequest& request, const LiveBoardContext& live) {
  const fs::path board = platform::utf8_path(request.board);
  const std::string& layer_name = request.layer_name;
  const std::string& layer_type = request.layer_type;

  if (Status guard = resolve_live_board(live, board, "layer"); !guard)
    return answered(std::unexpected(std::move(guard).error()));

  if (!sexp::is_board_layer_name(layer_name)) return not_a_layer_name(layer_name);
  if (std::find(kLayerTypes.begin(), kLayerTypes.end(), layer_type) == kLayerTypes.end()) {
    return invalid_argument_result("layer_type", "'" + layer_type +
                                                     "' is not a layer type; use 'signal', 'power', 'mixed' or "
                                                     "'jumper'. Nothing was written.");
  }

  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(board));
  if (auto older = board::older_board_edit_refusal(board, text, "add_layer"))
    return answered(std::unexpected(std::move(*older)));
  const std::size_t layers_at = text.find("(layers");
  if (layers_at == std::string::npos) return error_text_result("No (layers) section found");
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_text(text, board));

  const std::vector<LayerEntry> table = sexp::board_layer_table(tree.root());
  // A second row under a name the table already holds leaves two layers KiCad
  // cannot tell apart; refuse rather than write it.
  for (const auto& entry : table) {
    if (entry.name == layer_name) {
      return error_text_result("The board's layer table already holds " + layer_name + " (number " +
                               std::to_string(entry.number) + "); nothing was written.");
    }
  }
  const auto close = list_close_offset(text, layers_at);
  if (!close) return error_text_result("Unbalanced (layers) block; refusing to write");

  if (auto inner = inner_copper_index(layer_name)) return add_inner_copper_pair(board, text, table, layers_at, *close,
                                                                                *inner, layer_type);

  const auto id = first_free_id_in_range(1, 30, layer_id_set(table));
  if (!id) return error_text_result("No free inner copper layer id: 1-30 are all in use");

  // The new row follows the last row directly; the white space and ")" that
  // closed the table stay after it.
  std::size_t insert_at = *close;
  while (insert_at > layers_at && is_layer_space(static_cast<unsigned char>(text[insert_at - 1]))) --insert_at;
  const std::string indent = indent_or_four_spaces(layer_table_indent(text, layers_at));
  std::string updated = text;
  updated.insert(insert_at, "\n" + indent + "(" + std::to_string(*id) + " \"" + layer_name + "\" " + layer_type + ")");

  if (auto written = board::commit_saved_board_text(board, text, updated, kOperation); !written)
    return answered(std::unexpected(std::move(written).error()));
  return json_text_result(json{{"added_layer", layer_name}, {"id", *id}, {"type", layer_type}});
}

}  // namespace tolvane::core::pcb_board
