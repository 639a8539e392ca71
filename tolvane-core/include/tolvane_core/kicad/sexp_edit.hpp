// The shared edit operations of every tool that changes a KiCad S-expression
// file in place: string quoting, the compare-and-replace commit with its
// refusals, and where and how a new top-level item goes. None of them
// prints a parsed tree back; the file keeps its own bytes outside the edits.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core {

// The text as a KiCad string literal: between double quotes, a backslash
// doubled, a double quote and a line feed escaped; every other character
// (carriage return and tab included) copied unchanged.
std::string sexp_quote_string(std::string_view text);

// Why a board of that text is not edited: it is in a format older than KiCad
// 6's, named ("KiCad 5's format (version 20171130)"); none for every other
// board, and for text without a version stamp. Every write of a saved board
// (`guarded_replace_file` of a board) refuses such a board with this reason.
std::optional<std::string> older_board_format_refusal(std::string_view text);

// What a compare-and-replace write did.
struct GuardedWriteOutcome {
  enum class Kind { Written, Conflict, Uncertain, Failed, Locked };
  Kind kind = Kind::Written;
  std::string reason;  // Uncertain and Failed; Locked: KiCad's lock file
};

// Under the document's exclusive lock (`sexp::lock_document_for_write`):
// replaces the file's text by `new_text` only when the file is of `kind`
// (`sexp::check_document_kind`: Failed, with the refusal's text, otherwise)
// and still holds `expected` byte for byte, and reads it back.
// Written also when the file already held the new text (nothing is written
// then); Conflict when it holds other text or vanished; Uncertain once the
// replacement's rename happened and what followed failed, or the read-back
// differs ("the write did not complete as expected: <error>"); Locked when
// KiCad's editor lock of the file refused the replacement (its check comes
// before the file is touched, so nothing was written); Failed before the
// rename (lock, open, read, a full disk, a file this user may not write),
// with the error's text, for a failed replacement followed by
// ". Nothing was written.".
GuardedWriteOutcome guarded_replace_file(const std::filesystem::path& path, sexp::DocumentKind kind,
                                         std::string_view expected, std::string_view new_text);
// The same write of a saved board, under the name the closed-board edits know it by.
inline GuardedWriteOutcome replace_text_if_unchanged(const std::filesystem::path& path, std::string_view expected,
                                                     std::string_view new_text) {
  return guarded_replace_file(path, sexp::DocumentKind::board, expected, new_text);
}

// conflict {paths: [path]}: the edit was refused because another KiCad holds
// the file open (its editor lock `lock` is beside it); nothing was written.
Error editor_lock_refused(const std::filesystem::path& path, std::string_view operation, const std::string& lock);
std::string editor_lock_refusal_text(const std::filesystem::path& path, std::string_view operation,
                                     const std::string& lock);
// conflict {paths: [path]}: "'<path>' changed after it was read, ...".
Error file_changed_conflict(const std::filesystem::path& path);
// mutation_outcome_uncertain {operation, path, reason}.
Error write_unconfirmed(const std::filesystem::path& path, std::string_view operation, std::string reason);

// `guarded_replace_file` with its outcome turned into the refusals above; a
// failure before the comparison is the plain text
// "<operation> could not write '<path>': <reason>".
Status commit_guarded_write(const std::filesystem::path& path, sexp::DocumentKind kind, std::string_view expected,
                            std::string new_text, std::string_view operation);

// One child list of a document's root and where it stands in the text.
struct TopLevelItem {
  sexp::SexpNode node;
  std::size_t start = 0;  // its "("
  std::size_t end = 0;    // just past its ")"
};

// The root's child lists paired with their spans in the raw text; the message
// "its top-level items could not be located in the file's text" when the
// parse and the raw scan disagree.
Result<std::vector<TopLevelItem>> locate_top_level_items(std::string_view text,
                                                                             sexp::SexpNode root);

// How a new top-level item is laid out in a file.
struct ItemLayout {
  std::string newline;  // "\n" or "\r\n"
  std::string indent;   // the indentation of existing items, or one tab
};

// Copies the line ending and indentation of the first item that stands on a
// line of its own; otherwise "\r\n" when the text holds one anywhere (else
// "\n") and a tab.
ItemLayout match_line_endings(std::string_view text, std::span<const TopLevelItem> items);

// The offset at which an item that follows the first `index` items goes.
std::size_t top_level_insertion_point(std::string_view text, std::span<const TopLevelItem> items,
                                      std::size_t index);

// The whole text with the item inserted after the first `index` items, on a
// line of its own; the root's closing parenthesis ends up on its own line.
std::string insert_top_level_item_edit(std::string text, std::span<const TopLevelItem> items, std::size_t index,
                                       const ItemLayout& layout, std::string_view item_text);

// Test seams: a step run just before the guarded write (to change or remove
// the file under the tool's feet), and a read-back failure to inject. Empty
// in the program.
struct FootprintEditTestHooks {
  std::function<void(const std::filesystem::path&)> before_commit;
  std::function<std::optional<std::string>(const std::filesystem::path&)> read_back_failure;
};
void set_footprint_edit_test_hooks(FootprintEditTestHooks hooks);
void run_before_commit_hook(const std::filesystem::path& path);
// The read-back failure a test injected for this path, if any.
std::optional<std::string> injected_read_back_failure(const std::filesystem::path& path);

}  // namespace tolvane::core
