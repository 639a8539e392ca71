// The notes and labels of a design's saved sheets, gathered once per design
// graph.
#include <algorithm>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/graph/sheets.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

// An element's text: an atom's or a string's, else empty.
std::string_view element_text(sexp::SexpNode list, std::size_t i) {
  // A missing element and one that is a list both give empty text, which add_sheet_note then
  // drops.
  auto e = list.element(i);
  return e && e->is_text() ? e->text() : std::string_view();
}

// Falls back to the display path when the file has no design key. Backslashes are turned round so
// that a sheet gets the same name on each platform.
std::string sheet_file_name(const fs::path& file, const fs::path& root_folder) {
  auto key = design_file_key(file, root_folder);
  std::string name = key ? *key : sexp::display_path(file);
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

}  // namespace

// The same text on several sheets becomes one note that gathers its kinds and files. Trimming only
// decides whether the text is blank; the note keeps its outer spaces.
void add_sheet_note(SheetItems& items, std::string_view kind, std::string_view text, const std::string& file) {
  if (text::trim_unicode(text).empty()) return;
  SheetNote& note = items.notes[std::string(text)];
  note.kinds.insert(std::string(kind));
  note.files.insert(file);
}

void add_sheet_label(SheetItems& items, std::string_view kind, std::string_view name, const std::string& file) {
  // Counts per name, kind and file, starting from zero on first use: two local labels "SDA" in one
  // file give 2, and a global "SDA" is counted apart.
  ++items.labels[{std::string(name), std::string(kind)}][file];
}

// Looks only at the direct children of the root, so text nested deeper, such as inside a symbol,
// isn't gathered.
void collect_sheet_items(SheetItems& items, sexp::SexpNode root, const std::string& file) {
  ++items.sheets;
  for (sexp::SexpNode child : root) {
    if (!child.is_list() || child.empty()) continue;
    auto first = child.element(0);
    if (!first || !first->is_atom()) continue;
    const std::string_view head = first->text();
    if (head == "text" || head == "text_box") {
      add_sheet_note(items, head, element_text(child, 1), file);
    } else if (head == "title_block") {
      for (sexp::SexpNode entry : child) {
        if (!entry.is_list() || entry.empty()) continue;
        auto name = entry.element(0);
        if (!name || !name->is_atom()) continue;
        const std::string_view kind = name->text();
        // A comment's number comes before its text, as in (comment 1 "text"), so the text is
        // element 2 and not 1.
        if (kind == "title" || kind == "company" || kind == "rev") add_sheet_note(items, kind, element_text(entry, 1), file);
        else if (kind == "comment") add_sheet_note(items, kind, element_text(entry, 2), file);
      }
    } else if (head == "label" || head == "global_label" || head == "hierarchical_label") {
      add_sheet_label(items, head, element_text(child, 1), file);
    }
  }
}

// Runs the gathering inside the graph's get_or_fill, so that later calls can share one result.
// Files that aren't schematics are passed over, and one unreadable sheet fails the whole load.
Result<std::shared_ptr<const SheetItems>> load_sheet_items(const DesignGraph& graph,
                                                           const std::vector<WalkedSheet>& parsed) {
  return graph.sheet_items.get_or_fill([&]() -> Result<std::shared_ptr<const SheetItems>> {
    const fs::path root_folder = design_root_folder(graph.root);
    auto items = std::make_shared<SheetItems>();
    for (const auto& file : graph.design_files) {
      if (file.extension() != ".kicad_sch") continue;
      auto failed = [&](const std::string& error) {
        return std::unexpected(refuse_text(sexp::display_path(file) + " couldn't be read: " + error));
      };
      auto text = sexp::read_document(file);
      if (!text) return failed(text.error().message());
      auto held = std::find_if(parsed.begin(), parsed.end(), [&](const WalkedSheet& s) { return s.file == file; });
      // A tree the caller already parsed is reused only if its text still equals what was just
      // read from disk; otherwise the sheet is parsed afresh.
      if (held != parsed.end() && held->tree.text() == *text) {
        collect_sheet_items(*items, held->tree.root(), sheet_file_name(file, root_folder));
        continue;
      }
      auto tree = sexp::sexp_parse_owned(std::move(*text));
      if (!tree) return failed(tree.error().message());
      // The items keep their own copies of all texts, so the tree may go at the end of this pass.
      collect_sheet_items(*items, tree->root(), sheet_file_name(file, root_folder));
    }
    // Has to follow the last read: a sheet saved during the loop would otherwise leave a mix of
    // old and new sheets in the result.
    TOLVANE_TRY(ensure_design_unchanged(graph, "the sheets were read"));
    return std::shared_ptr<const SheetItems>(std::move(items));
  });
}

}  // namespace tolvane::core
