/*
 * Holds the steps that board edits share: refusing old formats, committing new text, fitting item
 * ids to the file's format, finding where to insert or remove, and resolving layer names. An edit
 * of a saved board keeps the text it read and hands it to the commit with the new text, so a
 * change made in between is found. Copper layers come from the saved table or from the running
 * editor as the same rows, which board_copper_layer then searches. The functions keep no state
 * between calls.
 */
#include "tolvane_core/board/board_edits.hpp"

#include <algorithm>
#include <cctype>

#include "tolvane_core/board/closed_board.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_ipc/board.hpp"
#include "tolvane_ipc/board_records.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/layers.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/editor_lock.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::board {
namespace {

bool contains(std::span<const std::string> texts, std::string_view wanted) {
  return std::find(texts.begin(), texts.end(), wanted) != texts.end();
}

}  // namespace

// Returns nullopt when the edit may go on; otherwise the format's refusal, led by the operation
// and the board's path.
std::optional<Error> older_board_edit_refusal(const fs::path& board, std::string_view text,
                                              std::string_view operation) {
  auto older = older_board_format_refusal(text);
  if (!older) return std::nullopt;
  return refuse_text(std::string(operation) + " could not edit '" + platform::display_path(board) + "': " + *older);
}

// `read` must be the very text that `updated` was made from, since the write happens only while
// the file still holds it. The editor lock is checked first, so a board open in KiCad is refused
// before any write is tried.
Status commit_saved_board_text(const fs::path& board, std::string_view read, std::string_view updated,
                               std::string_view operation) {
  if (auto lock = sexp::check_kicad_editor_lock(board); !lock) {
    const auto* e = lock.error().find<sexp::SexpError>();
    const auto* locked = e != nullptr ? e->as<sexp::SexpError::KiCadEditorLocked>() : nullptr;
    // Only a lock actually found is answered as an open editor. Where the lock could not be
    // inspected, that error is passed on, as it does not show that the board is open.
    if (locked != nullptr && !locked->inspection_error)
      return fail(editor_lock_refused(board, operation, platform::path_bytes(locked->lock_path)));
    return fail(std::move(lock).error());
  }
  GuardedWriteOutcome written = replace_text_if_unchanged(board, read, updated);
  switch (written.kind) {
    case GuardedWriteOutcome::Kind::Written: return ok();
    case GuardedWriteOutcome::Kind::Conflict: return fail(file_changed_conflict(board));
    // Kept apart from Failed: the outcome is not known, so an answer that nothing was written
    // could be false.
    case GuardedWriteOutcome::Kind::Uncertain:
      return fail(write_unconfirmed(board, operation, std::move(written.reason)));
    case GuardedWriteOutcome::Kind::Locked: return fail(editor_lock_refused(board, operation, written.reason));
    case GuardedWriteOutcome::Kind::Failed: break;
  }
  return fail(std::string(operation) + " could not write '" + platform::display_path(board) + "': " + written.reason);
}

// A search of the text without parsing it. One uuid list decides for uuid even if tstamp lists are
// present too.
bool board_ids_are_tstamps(std::string_view board_text) {
  if (board_text.find("(uuid ") != std::string_view::npos) return false;
  if (board_text.find("(tstamp ") != std::string_view::npos) return true;
  // A board with no item yet: KiCad 6 (20211014) and 7 (20221018) write
  // tstamp; the normalised format of KiCad 8 (20231014) writes uuid.
  auto version = sexp::document_format_version(board_text);
  // The upper bound is exclusive: 20221018 gives true and 20231014 false. A board whose version
  // cannot be read counts as using uuid.
  return version && *version >= 20211014 && *version < 20231014;
}

// Expects an item written with quoted uuid lists and turns each into an unquoted tstamp list, as
// (uuid "…") into (tstamp …). A value that is not 36 hex digits and hyphens is left as it stands.
std::string in_board_id_token(std::string_view board_text, std::string item) {
  if (!board_ids_are_tstamps(board_text)) return item;
  static constexpr std::string_view open = "(uuid \"";
  constexpr std::size_t kIdLength = 36;
  std::string out;
  out.reserve(item.size());
  std::size_t from = 0;
  for (std::size_t at = item.find(open); at != std::string::npos; at = item.find(open, at + 1)) {
    const std::size_t id = at + open.size();
    // The 2 is for the closing quote and parenthesis. The length is tested first, so compare never
    // starts past the end of the item.
    if (id + kIdLength + 2 > item.size() || item.compare(id + kIdLength, 2, "\")") != 0) continue;
    const std::string_view value = std::string_view(item).substr(id, kIdLength);
    if (!std::all_of(value.begin(), value.end(), [](char c) { return c == '-' || std::isxdigit(static_cast<unsigned char>(c)); }))
      continue;
    // `from` marks the start of the text not yet copied, so a skipped match is carried over with
    // the next append or the final one.
    out.append(item, from, at - from);
    out += "(tstamp ";
    out += value;
    out += ')';
    from = id + kIdLength + 2;
    // The loop adds 1 before it searches again, so the search resumes exactly at `from`. A match
    // at 0 has its id at 7 and ends at 45; `at` becomes 44 and the next search starts at 45.
    at = from - 1;
  }
  out.append(item, from, std::string::npos);
  return out;
}

// The last parenthesis closes the root list, so text inserted before it becomes the root's last
// child. Without one, the end of the text is given.
std::size_t board_insertion_point(std::string_view text) {
  const std::size_t close = text.rfind(')');
  return close == std::string_view::npos ? text.size() : close;
}

// The conditions set must all hold, and an unset one matches every zone. A UUID list that is set
// but empty matches none. For the layer it is enough that the zone lies on it among others.
bool zone_filter_matches(const ZoneFilter& filter, std::string_view uuid, std::string_view name,
                         std::span<const std::string> layers) {
  if (filter.uuids && !contains(*filter.uuids, uuid)) return false;
  if (filter.name && *filter.name != name) return false;
  if (filter.layer && !contains(layers, *filter.layer)) return false;
  return true;
}

// A create expects no file at the path, so AlreadyExists is answered as a changed file rather than
// as a failed write.
std::optional<Error> dru_file_create_error(const Status& created, const std::filesystem::path& path) {
  if (created) return std::nullopt;
  if (const auto* error = created.error().find<sexp::SexpError>()) {
    if (const auto* io = error->as<sexp::SexpError::Io>(); io != nullptr && io->error.kind == "AlreadyExists") {
      return file_changed_conflict(path);
    }
  }
  return refuse_text("set_layer_constraints could not create '" + platform::display_path(path) + "': " +
                     created.error().message());
}

// "(segment (start" gives segment, and "()" gives an empty word rather than nullopt. The view
// points into item_text and must not outlive it.
std::optional<std::string_view> item_head_word(std::string_view item_text) {
  if (item_text.empty() || item_text.front() != '(') return std::nullopt;
  std::string_view rest = item_text.substr(1);
  std::size_t end = 0;
  while (end < rest.size()) {
    // isspace is undefined for negative values, which a plain char can hold for bytes of non-ASCII
    // text.
    const unsigned char c = static_cast<unsigned char>(rest[end]);
    if (c == '(' || c == ')' || std::isspace(c) != 0) break;
    ++end;
  }
  return rest.substr(0, end);
}

// The wider span is taken only if it ends where the item ends, so nothing after the item is
// removed with it; otherwise the bare item is the span.
sexp::Span removal_span_of(std::string_view text, sexp::Span item) {
  if (auto removal = sexp::item_removal_span(text, item.begin); removal && removal->end == item.end) return *removal;
  return item;
}

// Refuses only names KiCad knows as something other than copper, such as F.SilkS. An unknown name
// gives no problem here, since it may be the board's own name for a layer, which takes the layer
// table to judge.
std::optional<std::string> copper_layer_problem(std::string_view layer) {
  const std::int32_t number = ipc::parse_board_layer_name(layer);
  if (number == ipc::kLayerUndefined || sexp::is_copper_layer_name(ipc::board_layer_name(number))) return std::nullopt;
  return "'" + std::string(layer) + "' is not a copper layer; use F.Cu, B.Cu or an inner In<n>.Cu";
}

// An unknown name containing ".cu" in any letter case is not taken as the board's own, so a
// mistyped copper name does not pass for one.
bool is_board_given_layer_name(std::string_view layer) {
  return !layer.empty() && ipc::parse_board_layer_name(layer) == ipc::kLayerUndefined &&
         text::ascii_lower(layer).find(".cu") == std::string::npos;
}

std::vector<BoardCopperLayer> saved_copper_layers(const sexp::BoardLayerTable& table) {
  std::vector<BoardCopperLayer> out;
  for (const sexp::BoardLayer& l : table.layers)
    if (l.copper) out.push_back({l.kicad_name, l.display_name});
  return out;
}

// KiCad's names are tried over all rows before the board's own. If In1.Cu were named "B.Cu" by the
// board, "B.Cu" would still mean the back layer. The result is KiCad's name, whichever was given.
Result<std::string> board_copper_layer(std::span<const BoardCopperLayer> copper,
                                                           std::string_view given) {
  for (const BoardCopperLayer& l : copper)
    if (l.name == given) return l.name;
  for (const BoardCopperLayer& l : copper)
    if (l.board_name == given) return l.name;
  // A table without copper rows names no layer to judge by: KiCad's own
  // copper names are taken as they are.
  if (copper.empty() && sexp::is_kicad_copper_layer_name(given)) return std::string(given);
  if (copper.empty()) return fail("'" + std::string(given) + "' is not a copper layer of this board, whose "
                                             "layer table names none");
  std::vector<std::string> shown;
  for (const BoardCopperLayer& l : copper)
    shown.push_back(l.board_name == l.name ? l.name : l.name + " (\"" + l.board_name + "\")");
  return fail("'" + std::string(given) + "' is not a copper layer of this board; its copper layers are " +
                         text::joined(shown, ", "));
}

// Names KiCad knows are settled without opening the file, so such a layer is not checked against
// the board's table. The file is read only for other names, and the result is KiCad's name for the
// row found.
Result<std::string> board_layer_named(const std::filesystem::path& board, std::string_view given) {
  if (const std::int32_t number = ipc::parse_board_layer_name(given); number != ipc::kLayerUndefined) {
    // KiCad's own names as they are; the editor's standard names by the
    // names its files write.
    const std::string own = ipc::board_layer_name(number);
    // The parser's number alone is not enough: the given text must equal one of the two names
    // exactly, or the board's table decides.
    if (own == given || sexp::standard_layer_name(own) == given) return own;
  }
  const std::string shown = "'" + std::string(given) + "'";
  auto text = sexp::read_file_string(board);
  if (!text) return fail(shown + " is not a board layer name, and the board's own names could not be read (" +
                                    text.error().message() + ")");
  auto tree = sexp::parse_board_text(*text, board);
  if (!tree) return fail(shown + " is not a board layer name, and the board's own names could not be read (" +
                                    tree.error().message() + ")");
  const sexp::BoardLayerTable table = sexp::read_board_layer_table(tree->root());
  if (const sexp::BoardLayer* row = table.find(given)) return row->kicad_name;
  std::vector<std::string> names;
  for (const sexp::BoardLayer& l : table.layers)
    names.push_back(l.display_name == l.kicad_name ? l.kicad_name : l.kicad_name + " (\"" + l.display_name + "\")");
  return fail(shown + " is not a layer of this board; its layers are " + text::joined(names, ", "));
}

// A failed request is returned as the error, while a name that is no copper layer goes into
// `problem`, so callers must check both. For the outer layers `enabled` stays empty because
// nothing was asked, not because the board has no copper.
Result<LiveCopperLayer> live_copper_layer(const ipc::IpcClient& client, const ipc::DocumentSpecifier& board,
                                          std::string_view given) {
  // Every board has both outer layers, so KiCad's names for them need no
  // request.
  if (given == "F.Cu" || given == "B.Cu") return LiveCopperLayer{std::string(given), std::nullopt, {}};
  TOLVANE_ASSIGN_OR_RETURN(auto enabled, ipc::get_board_enabled_layers(client, board));
  LiveCopperLayer out;
  out.enabled = ipc::enabled_copper_layer_names(enabled.layers);
  // A match on KiCad's name saves the request per copper layer made below for the board's names.
  if (std::find(out.enabled.begin(), out.enabled.end(), given) != out.enabled.end()) {
    out.name = std::string(given);
    return out;
  }
  // KiCad lists the enabled layers in its own numbering (F.Cu, B.Cu, then
  // the inner layers); the API's numbers stand front to back.
  std::vector<ipc::EnabledLayer> stack = enabled.layers;
  // The order decides which layer wins if two share a board name, and how the layers are listed in
  // the refusal.
  std::sort(stack.begin(), stack.end(),
            [](const ipc::EnabledLayer& a, const ipc::EnabledLayer& b) { return a.number < b.number; });
  std::vector<BoardCopperLayer> copper;
  for (const ipc::EnabledLayer& l : stack) {
    if (!sexp::is_copper_layer_name(l.name)) continue;
    TOLVANE_ASSIGN_OR_RETURN(auto named, ipc::get_board_layer_name(client, board, l.number, ipc::kLayerNameBudget));
    copper.push_back({l.name, std::move(named)});
  }
  auto chosen = board_copper_layer(copper, given);
  if (chosen) out.name = std::move(*chosen);
  else out.problem = chosen.error().message();
  return out;
}

}  // namespace tolvane::core::board
