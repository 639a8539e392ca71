// What the sheets of a design say in words the netlist doesn't carry: free
// texts, text boxes and title blocks (notes) and the names of labels, gathered
// once per design graph from the saved sheet files.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_core/graph/frame.hpp"

namespace tolvane::sexp {
class SexpNode;
}

namespace tolvane::core {

struct SheetNote {
  std::set<std::string> kinds;  // text, text_box, title, company, rev, comment
  std::set<std::string> files;
};

struct SheetItems {
  std::size_t sheets = 0;
  std::map<std::string, SheetNote> notes;  // by exact text
  // (name, kind) to occurrences per file; kinds label, global_label, hierarchical_label.
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::size_t>> labels;
};

// Adds one parsed sheet (its root list) under the file name given.
void collect_sheet_items(SheetItems& items, sexp::SexpNode root, const std::string& file);
// A note whose text is blank is not one.
void add_sheet_note(SheetItems& items, std::string_view kind, std::string_view text, const std::string& file);
void add_sheet_label(SheetItems& items, std::string_view kind, std::string_view name, const std::string& file);

// The graph's sheet items, read on first use and shared after: every
// .kicad_sch of the design files, named relative to the root's folder. A
// sheet that can't be read, or design files that changed meanwhile, store
// nothing.
// `parsed`: the sheets' trees as the call parsed them before; a sheet that
// still holds the text its tree was parsed from is not parsed again.
Result<std::shared_ptr<const SheetItems>> load_sheet_items(const DesignGraph& graph,
                                                           const std::vector<WalkedSheet>& parsed = {});

// What query_sheets asks for, as given: `what` is "notes" or "labels".
struct SheetQuery {
  PageRequest page;
  std::optional<std::string> what;
  std::optional<std::string> text;
};

}  // namespace tolvane::core
