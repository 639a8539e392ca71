// The sheet tree of a saved design: one node per walked file, one entry per
// sheet, with every problem (unreadable file, missing child, cycle, too deep
// a nesting) kept in the tree where it occurs. The hierarchy tools answer
// with it, and the design review learns from it which sheet files a design
// has and where its hierarchy is broken.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::schematic {
struct ParsedSchematicFiles;
}

namespace tolvane::core {

// Files deeper than this below the root are not read: a chain that long is a
// reference cycle in all but name.
inline constexpr std::size_t kMaxSheetDepth = 20;

// One pin of a sheet as the tree shows it; `pin_type` is its shape
// ("input", "bidirectional", ...).
struct SheetPinSummary {
  std::string name;
  std::string pin_type;
  double x = 0;
  double y = 0;
};

// One sheet as the tree and the sheet tools show it. The numbers are as read,
// which may be no finite number; `page` is none where no page is recorded for
// the project.
struct SheetSummary {
  std::string name;
  std::string file;
  std::string uuid;
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  std::optional<std::string> page;
  std::vector<SheetPinSummary> pins;
};

// A sheet of a walked file and what lies below it: the sheets its own file
// places, or why that file could not be walked (then no children).
struct SheetHierarchyEntry {
  SheetSummary sheet;
  std::vector<SheetHierarchyEntry> children;
  std::optional<std::string> error;
};

// A walked file: the sheets it places, or why it could not be read.
struct SheetHierarchy {
  std::filesystem::path file;
  std::vector<SheetHierarchyEntry> children;
  std::optional<std::string> error;
};

// The tree below `file` at `depth`. `ancestors` holds the keys
// (canonical paths, or the path as given when it cannot be resolved) of the
// files above; it is changed during the call and left as it was found.
// Callers start at depth 0 with an empty set. Never fails.
SheetHierarchy walk_sheet_hierarchy(const std::filesystem::path& file, const std::string& project_name,
                                    std::size_t depth, std::set<std::filesystem::path>& ancestors);

// The trees a walk read its files from, for a caller that goes on to read the
// same files: those it parsed itself, by hierarchy_key, and those the read of
// the design its pages were read with parsed (a KiCad 6 design's; none for a
// later format), which the caller may take once the walk is done.
struct WalkedTrees {
  std::vector<std::pair<std::filesystem::path, sexp::SexpTree>> own;
  std::shared_ptr<schematic::ParsedSchematicFiles> design;
  // The tree held of `file`, whatever text it now holds; none when no tree of it is.
  const sexp::SexpTree* find(const std::filesystem::path& file) const;
};
// The same walk, each file it reads parsed to a tree once (its model read from
// that tree where the model reads it alike) and the trees kept in `trees`.
SheetHierarchy walk_sheet_hierarchy(const std::filesystem::path& file, const std::string& project_name,
                                    std::size_t depth, std::set<std::filesystem::path>& ancestors, WalkedTrees& trees);

// The file's key among the ancestors of a walk: its canonical path, or the
// path as given when it cannot be resolved.
std::filesystem::path hierarchy_key(const std::filesystem::path& file);
// The file's key among the sheets of a design, where a sheet may not exist:
// its weakly canonical path, or the path as given when that cannot be had.
std::filesystem::path sheet_file_key(const std::filesystem::path& file);
// Whether the file-metadata query of the path succeeds (a missing file, and
// any other refusal, count as "not there").
bool path_is_present(const std::filesystem::path& path);
// The folder a file's sheets resolve their file names against: its folder
// part, which is empty for a bare file name (the working folder).
std::filesystem::path sheet_base_folder(const std::filesystem::path& file);
// The text of a document-layer read failure as the schematic model shows it.
std::string read_failure_text(const Error& error);
// One sheet as an entry of the tree gives it, its page the sheet item's own
// record for the project.
SheetSummary sheet_summary(const schematic::Sheet& sheet, std::string_view project_name);

// Where KiCad reads the pages of the sheet uses placed in one file. A design
// in KiCad 6's format keeps every use's page in its root's sheet_instances
// table, keyed by the use's path ("/S1/S2", the root's uuid left out); later
// formats keep them in each sheet item's own records.
struct SheetPageSource {
  // The root's table, for a KiCad 6 design; none for a later format.
  std::shared_ptr<const std::map<std::string, std::string, std::less<>>> root_table;
  // The path of the file's use in that table ("/" for the root); none when
  // the file is used more than once, so its sheets have a page in each use.
  std::optional<std::string> use;
  // The trees of the design's files its read parsed, which a walk of its
  // sheets takes rather than parse a file again; none for a later format.
  std::shared_ptr<const schematic::ParsedSchematicFiles> trees;
};
// The source for the sheets placed in `file`, whose text as read is `text`.
SheetPageSource sheet_page_source(const std::filesystem::path& file, std::string_view text);
// The same with the text's tree at hand (`root`, parsed from `text`): neither
// the text nor, when the file is its design's root, the root is parsed again.
// The trees the design's read parses go to `held` when given.
SheetPageSource sheet_page_source(const std::filesystem::path& file, std::string_view text, sexp::SexpNode root,
                                  std::shared_ptr<schematic::ParsedSchematicFiles> held = nullptr);
// The page KiCad reads for the use of `sheet` placed in that file.
std::optional<std::string> sheet_use_page(const schematic::Sheet& sheet, std::string_view project_name,
                                          const SheetPageSource& source);
// sheet_summary with the page read from `source`.
SheetSummary sheet_summary(const schematic::Sheet& sheet, std::string_view project_name, const SheetPageSource& source);

}  // namespace tolvane::core
