/*
 * Reads the sheet_instances table of a root schematic, and changes that table and symbol_instances
 * together when sheet uses go or get page numbers. The change leaves the parsed tree alone: each
 * removal, new page or new entry becomes an Edit with byte offsets into the original text, and the
 * list is applied to a copy at the end. A tree passed in must therefore come from parsing the very
 * text passed with it. The walk over sheet_instances also finds the last kept entry, which gives
 * new entries their place and indent.
 */
#include "tolvane_sexp/sheet_instances_table.hpp"

#include <map>

#include "common.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::sexp {

using schematic_detail::element_text;

namespace {

std::unexpected<Error> invalid(std::string what) { return fail_sexp(SexpError::InvalidValue{std::move(what)}); }

// Whether `path` is `use` or a path below it.
bool at_or_below(std::string_view path, std::string_view use) {
  // The slash test keeps to whole path pieces: /ab/c is below /ab, but /abc is not. A use of "/"
  // already ends in its slash, so a longer path needs no second one. The prefix test must come
  // first, since it keeps the index within the path.
  if (!path.starts_with(use)) return false;
  return path.size() == use.size() || path[use.size()] == '/' || use == "/";
}

// The start of an entry's line break and indent, so that its removal takes
// the line it stands on and leaves the one before it as it was.
std::size_t line_start_before(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  // Where other text stands before the entry on its line, no line break is taken, only the blanks
  // between them. A CRLF pair goes as a whole, so no lone carriage return stays behind.
  if (i > 0 && text[i - 1] == '\n') {
    --i;
    if (i > 0 && text[i - 1] == '\r') --i;
  }
  return i;
}

std::string_view indent_before(std::string_view text, std::size_t at) {
  std::size_t i = at;
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  return text.substr(i, at - i);
}

}  // namespace

std::vector<SheetInstancesEntry> read_sheet_instances_table(SexpNode root) {
  std::vector<SheetInstancesEntry> out;
  auto table = sexp_find_child(root, "sheet_instances");
  if (!table) return out;
  for (SexpNode entry : sexp_children_named(*table, "path")) {
    auto path = element_text(entry, 1);
    if (!path) continue;
    SheetInstancesEntry e;
    e.path = std::string(*path);
    if (auto page = sexp_find_child(entry, "page"))
      if (auto v = element_text(*page, 1)) e.page = std::string(*v);
    const ByteSpan s = entry.span();
    e.span = Span{s.start, s.end};
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::string> apply_root_tables_change(std::string_view text, const RootTablesChange& change) {
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp_parse(text));
  return apply_root_tables_change(text, tree.root(), change);
}

Result<std::string> apply_root_tables_change(std::string_view text, SexpNode root, const RootTablesChange& change) {
  TOLVANE_TRY(require_utf8_to_edit(text, "its sheet_instances table"));
  auto removed = [&](std::string_view path) {
    for (const std::string& use : change.removed_uses)
      if (at_or_below(path, use)) return true;
    return false;
  };
  std::vector<Edit> edits;
  auto remove_entry = [&](SexpNode entry) {
    const ByteSpan s = entry.span();
    edits.push_back(Edit{"", line_start_before(text, s.start), s.end});
  };
  // A part's entry names its own uuid last: it is below a use when the path
  // without that piece is the use or below it.
  if (auto parts = sexp_find_child(root, "symbol_instances")) {
    for (SexpNode entry : sexp_children_named(*parts, "path")) {
      auto path = element_text(entry, 1);
      if (!path) continue;
      const std::size_t last = path->rfind('/');
      // For /s1/p1 the sheet is /s1. For /p1 the last slash is at 0 and the cut would be empty, so
      // the sheet is "/", whose parts are kept.
      const std::string_view sheet = last == 0 ? std::string_view("/") : path->substr(0, last);
      if (last != std::string_view::npos && sheet != "/" && removed(sheet)) remove_entry(entry);
    }
  }
  // Holds the pages still to be written: a path leaves the map once its entry is found, so what
  // remains needs a new entry.
  std::map<std::string, std::string, std::less<>> pages(change.pages.begin(), change.pages.end());
  auto sheets = sexp_find_child(root, "sheet_instances");
  std::optional<SexpNode> last_kept;
  if (sheets) {
    for (SexpNode entry : sexp_children_named(*sheets, "path")) {
      auto path = element_text(entry, 1);
      if (!path) continue;
      // The root's own entry stays even if a removed use covers it.
      if (*path != "/" && removed(*path)) {
        remove_entry(entry);
        continue;
      }
      last_kept = entry;
      auto wanted = pages.find(*path);
      if (wanted == pages.end()) continue;
      const std::string token = quote_sexp_string(wanted->second);
      auto page = sexp_find_child(entry, "page");
      if (page && page->size() >= 2 && !(*page->element(1)).is_list()) {
        const ByteSpan v = (*page->element(1)).span();
        // The raw bytes are compared, so a page that already reads as wanted makes no edit.
        if (text.substr(v.start, v.end - v.start) != token) edits.push_back(Edit{token, v.start, v.end});
      } else {
        const std::size_t at = (*entry.element(1)).span().end;
        edits.push_back(Edit{" (page " + token + ")", at, at});
      }
      pages.erase(wanted);
    }
  }
  if (!pages.empty()) {
    // With no kept entry there is neither a place nor an indent to copy, so the whole change fails
    // and none of the edits is applied.
    if (!last_kept) return invalid("the schematic has no sheet_instances entry to record a sheet's page beside");
    const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
    const std::string indent(indent_before(text, last_kept->span().start));
    std::string added;
    // In the order the change names them, as KiCad 6 lists a new sheet's
    // uses after those it had.
    for (const auto& [path, page] : change.pages)
      if (pages.contains(path))
        added += eol + indent + "(path " + quote_sexp_string(path) + " (page " + quote_sexp_string(page) + "))";
    edits.push_back(Edit{std::move(added), last_kept->span().end, last_kept->span().end});
  }
  return apply_edits_to_copy(text, std::move(edits));
}

}  // namespace tolvane::sexp
