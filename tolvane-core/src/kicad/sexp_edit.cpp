/*
 * Replaces KiCad documents only while they still hold the text an edit was based on, and builds
 * the text of edits that add a top-level item. For an insertion, parsed nodes are paired with byte
 * offsets, the layout of an existing item is copied, and the new item is spliced in; the offsets
 * hold only for the exact text they were taken from. The guarded write then reports an outcome
 * that keeps conflict, editor lock, plain failure and uncertainty apart, because they differ in
 * whether the file may have changed.
 */
#include "tolvane_core/kicad/sexp_edit.hpp"

#include <mutex>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/outcome.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

std::mutex hooks_mutex;
// The reference may be used only while hooks_mutex is held, since another thread may be replacing
// the hooks.
FootprintEditTestHooks& hooks() {
  static FootprintEditTestHooks installed;
  return installed;
}

// Vertical tab is left out here; closing_offset adds it for trailing white space only.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool is_not_found(const Error& error) {
  const auto* sexp_error = error.find<sexp::SexpError>();
  if (sexp_error == nullptr) return false;
  const auto* io = sexp_error->as<sexp::SexpError::Io>();
  return io != nullptr && io->error.kind == "NotFound";
}

GuardedWriteOutcome outcome(GuardedWriteOutcome::Kind kind, std::string reason = {}) {
  return GuardedWriteOutcome{kind, std::move(reason)};
}

// The offset of the root's closing parenthesis: the last byte once trailing
// white space is gone.
std::size_t closing_offset(std::string_view text) {
  // For "(a)" and a line feed, end drops from 4 to 3 and the result is 2. The byte found is not
  // tested, so the text must already be known to parse; blank text gives 0.
  std::size_t end = text.size();
  while (end > 0 && (is_ascii_space(text[end - 1]) || text[end - 1] == '\v')) --end;
  return end == 0 ? 0 : end - 1;
}

}  // namespace

std::optional<std::string> older_board_format_refusal(std::string_view text) {
  const auto version = sexp::document_format_version(text);
  // An unreadable version is no ground for refusal here, so the caller goes on as it does for a
  // current format.
  if (!version) return std::nullopt;
  const auto older = sexp::older_pcb_format_name(*version);
  if (!older) return std::nullopt;
  // KiCad 6 changed where a board keeps its facts (footprints, the names of
  // copper layers, net names); an edit written in the file's own form would
  // have to follow every one of those rules, and one written in today's form
  // would leave a file of two formats.
  return "the board is in " + *older + "'s format (version " + std::to_string(*version) +
         "), which tolvane reads but does not edit. Open it in KiCad 6 or later and save it, then retry. Nothing "
         "was written.";
}

std::string sexp_quote_string(std::string_view text) {
  // Backslashes and quotes are escaped by the shared writer; a raw line feed
  // would survive KiCad's reader but not its writer, so it becomes "\n".
  std::string quoted = sexp::quote_sexp_string(text);
  std::string out;
  out.reserve(quoted.size());
  // Must run after quoting: a backslash put in earlier would itself be escaped. An a, a line feed
  // and a b come out as "a\nb", with a backslash and an n between the letters.
  for (char c : quoted) {
    if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// The parameter expected is the text the edit was computed from. Written means the file holds
// new_text, Conflict that it no longer holds expected, and Uncertain that it may hold either text
// or something else.
GuardedWriteOutcome guarded_replace_file(const fs::path& path, sexp::DocumentKind kind, std::string_view expected,
                                         std::string_view new_text) {
  using Kind = GuardedWriteOutcome::Kind;
  // This first check knows only the path and the kind, and can refuse before the lock is taken. It
  // is repeated below once the content is known.
  if (auto refused = sexp::check_document_kind(path, kind, std::nullopt); !refused)
    return outcome(Kind::Failed, refused.error().message());
  // Testing expected is enough, because nothing is written unless the file on disk equals it.
  if (kind == sexp::DocumentKind::board)
    if (auto refused = older_board_format_refusal(expected)) return outcome(Kind::Failed, std::move(*refused));
  // The lock stays in scope to the end of the function, so comparing, replacing and reading back
  // form one step for other writers that take the same lock.
  auto lock = sexp::lock_document_for_write(path, sexp::LockFile::always);
  if (!lock) return outcome(Kind::Failed, lock.error().message());
  auto current = sexp::read_file_string(path);
  if (!current) {
    // A file that has vanished no longer matches what was read, so it counts as changed and not as
    // an I/O failure.
    if (is_not_found(current.error())) {
      sexp::note_compare_and_swap_conflict(kind);
      return outcome(Kind::Conflict);
    }
    return outcome(Kind::Failed, current.error().message());
  }
  if (auto refused = sexp::check_document_kind(path, kind, *current, new_text); !refused)
    return outcome(Kind::Failed, refused.error().message());
  if (*current != expected) {
    sexp::note_compare_and_swap_conflict(kind);
    return outcome(Kind::Conflict);
  }
  // The file already holds the wanted text, so success is reported without replacing it. The
  // comparison with expected comes first, so a newer file that happens to equal new_text is still
  // a conflict.
  if (*current == new_text) return outcome(Kind::Written);
  // A replacement that fails before its rename leaves the file as it was
  // (the new text went only to a scratch file, which is removed): that is a
  // failure that wrote nothing. Only once the rename has happened (its
  // folder could not be flushed) may the file hold either text.
  const std::string prefix = "the write did not complete as expected: ";
  if (auto replaced = sexp::replace_file_atomically(path, new_text); !replaced) {
    // Uncertainty has to be ruled out first, because the outcomes after it tell the user that the
    // file is unchanged.
    if (sexp::find_mutation_outcome_uncertain(replaced.error()))
      return outcome(Kind::Uncertain, prefix + replaced.error().describe());
    // KiCad's lock is looked at before the file is replaced, so a refusal
    // for it leaves the file as it was: the edit was refused, not uncertain.
    if (const auto* e = replaced.error().find<sexp::SexpError>())
      if (const auto* locked = e->as<sexp::SexpError::KiCadEditorLocked>(); locked && !locked->inspection_error)
        return outcome(Kind::Locked, platform::path_bytes(locked->lock_path));
    // An editor lock error that carries an inspection error also ends here, as it does not show
    // that KiCad holds the file.
    return outcome(Kind::Failed, replaced.error().message() + ". Nothing was written.");
  }
  // The replacement has happened, so a failed or differing read can only be Uncertain, not Failed.
  auto back = sexp::read_file_bytes(path);
  if (!back) return outcome(Kind::Uncertain, prefix + back.error().message());
  if (*back != new_text) return outcome(Kind::Uncertain, prefix + "the file reads back different text");
  return outcome(Kind::Written);
}

Error file_changed_conflict(const fs::path& path) {
  const std::string shown = platform::path_bytes(path);
  return refuse(ToolError::conflict({shown}),
                "'" + shown +
                    "' changed after it was read, so it was not written and the newer file was left as it is. Retry "
                    "to edit the file as it is now.");
}

std::string editor_lock_refusal_text(const fs::path& path, std::string_view operation, const std::string& lock) {
  return std::string(operation) + " was refused: another KiCad holds '" + platform::path_bytes(path) +
         "' open (its editor lock '" + lock +
         "' is there), so nothing was written and the file is unchanged. Make the edit in that KiCad, or save and "
         "close the file there, then retry.";
}

Error editor_lock_refused(const fs::path& path, std::string_view operation, const std::string& lock) {
  return refuse(ToolError::conflict({platform::path_bytes(path)}), editor_lock_refusal_text(path, operation, lock));
}

Error write_unconfirmed(const fs::path& path, std::string_view operation, std::string reason) {
  const std::string shown = platform::path_bytes(path);
  // The message copies reason before the tool error below takes it by move; swapping the two would
  // leave the message without its cause.
  std::string message = std::string(operation) + " wrote '" + shown + "', but could not confirm the result: " + reason +
                        ". The change may or may not be on disk; read the file before retrying.";
  return refuse(ToolError::mutation_outcome_uncertain(std::string(operation), shown, std::move(reason)),
                std::move(message));
}

Status commit_guarded_write(const fs::path& path, sexp::DocumentKind kind, std::string_view expected,
                            std::string new_text, std::string_view operation) {
  GuardedWriteOutcome written = guarded_replace_file(path, kind, expected, new_text);
  // Only Failed leaves the switch, for the general message at the end. The operation name is used
  // for wording alone and has no effect on the write.
  switch (written.kind) {
    case GuardedWriteOutcome::Kind::Written: return {};
    case GuardedWriteOutcome::Kind::Conflict: return fail(file_changed_conflict(path));
    case GuardedWriteOutcome::Kind::Uncertain:
      return fail(write_unconfirmed(path, operation, std::move(written.reason)));
    case GuardedWriteOutcome::Kind::Locked: return fail(editor_lock_refused(path, operation, written.reason));
    case GuardedWriteOutcome::Kind::Failed: break;
  }
  return fail(
      refuse_text(std::string(operation) + " could not write '" + platform::path_bytes(path) + "': " + written.reason));
}

// Pairs the parser's nodes with text offsets by position. For (r 1 (a) (b)) the items are (a) and
// (b); the head and the plain 1 are skipped.
Result<std::vector<TopLevelItem>> locate_top_level_items(std::string_view text,
                                                                             sexp::SexpNode root) {
  const std::string failure = "its top-level items could not be located in the file's text";
  auto head = root.head();
  if (!head) return fail(failure);
  std::vector<sexp::SexpNode> lists;
  for (sexp::SexpNode element : root) {
    if (element.is_list()) lists.push_back(element);
  }
  std::vector<sexp::Span> spans = sexp::child_list_spans(text, *head);
  // Unequal counts mean the two views of the text disagree, and pairing them anyway would give
  // items the offsets of their neighbours.
  if (spans.size() != lists.size()) return fail(failure);
  std::vector<TopLevelItem> items;
  items.reserve(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) items.push_back({lists[i], spans[i].begin, spans[i].end});
  return items;
}

// Copies the layout of the first item that starts on its own line. If (r is followed by CR, LF,
// two spaces and (a)), the result is a CRLF newline and an indent of two spaces.
ItemLayout match_line_endings(std::string_view text, std::span<const TopLevelItem> items) {
  for (const TopLevelItem& item : items) {
    std::size_t run = item.start;
    while (run > 0 && is_ascii_space(text[run - 1])) --run;
    std::size_t lf = std::string_view::npos;
    // Searching backwards finds the line feed nearest the item, so blank lines above it do not end
    // up in the indent.
    for (std::size_t i = item.start; i > run; --i) {
      if (text[i - 1] == '\n') {
        lf = i - 1;
        break;
      }
    }
    // An item that shares its line with what precedes it shows no indent, so the next one is
    // tried.
    if (lf == std::string_view::npos) continue;
    ItemLayout layout;
    layout.newline = (lf > run && text[lf - 1] == '\r') ? "\r\n" : "\n";
    layout.indent = std::string(text.substr(lf + 1, item.start - lf - 1));
    return layout;
  }
  // No item stands on its own line: a single CRLF anywhere in the text selects that ending, and
  // the indent defaults to one tab.
  return ItemLayout{text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n", "\t"};
}

// For an index above 0 the point is right after the item before it, so index may be at most
// items.size(). For 0 it is after the last content before the root's closing parenthesis, ahead of
// any white space there.
std::size_t top_level_insertion_point(std::string_view text, std::span<const TopLevelItem> items, std::size_t index) {
  if (index > 0) return items[index - 1].end;
  std::size_t close = closing_offset(text);
  while (close > 0 && is_ascii_space(text[close - 1])) --close;
  return close;
}

std::string insert_top_level_item_edit(std::string text, std::span<const TopLevelItem> items, std::size_t index,
                                       const ItemLayout& layout, std::string_view item_text) {
  std::size_t at = top_level_insertion_point(text, items, index);
  std::size_t close = closing_offset(text);
  std::string replacement = layout.newline + layout.indent + std::string(item_text);
  // Puts the closing parenthesis on its own line if it was not already. With LF and a tab, adding
  // (x) to (r) needs the extra newline, while in a root whose parenthesis already follows a line
  // feed that one is reused. The guard on close keeps the unsigned subtraction from wrapping.
  if (std::string_view(text).substr(at, close > at ? close - at : 0).find('\n') == std::string_view::npos) {
    replacement += layout.newline;
  }
  return sexp::apply_edits(std::move(text), {sexp::Edit{std::move(replacement), at, at}});
}

// Replaces all hooks at once, so installing a default-constructed value clears them.
void set_footprint_edit_test_hooks(FootprintEditTestHooks installed) {
  std::lock_guard guard(hooks_mutex);
  hooks() = std::move(installed);
}

void run_before_commit_hook(const fs::path& path) {
  std::function<void(const fs::path&)> step;
  {
    std::lock_guard guard(hooks_mutex);
    // The hook is copied under the mutex and called after its release, so it may install other
    // hooks or take a long time without a deadlock on this non-recursive mutex.
    step = hooks().before_commit;
  }
  if (step) step(path);
}

std::optional<std::string> injected_read_back_failure(const fs::path& path) {
  std::function<std::optional<std::string>(const fs::path&)> step;
  {
    std::lock_guard guard(hooks_mutex);
    step = hooks().read_back_failure;
  }
  // An empty result means that no failure is injected and the caller goes on to the real read.
  return step ? step(path) : std::nullopt;
}

}  // namespace tolvane::core
