// The sheet tree of a saved design. The walk never fails as a whole: a file
// that cannot be read, a missing child, a cycle or too deep a nesting is
// kept in the tree where it occurs and the walk goes on with the next
// sheet. A child used by several sheets (KiCad's multi-instance sheets) is
// walked once per sheet; its file is read each time, but parsed once a walk
// while it holds the same text.
#include "tolvane_core/schematic/sheet_hierarchy.hpp"

#include <map>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/sheet_instances_table.hpp"

namespace tolvane::core {
namespace fs = std::filesystem;

namespace {

SheetHierarchy failed_node(const fs::path& file, std::string error) {
  return SheetHierarchy{file, {}, std::move(error)};
}

}  // namespace

fs::path hierarchy_key(const fs::path& file) {
  auto canonical = platform::file_system().canonical(file);
  return canonical ? *canonical : file;
}

fs::path sheet_file_key(const fs::path& file) {
  auto key = platform::weakly_canonical(file);
  return key ? *key : file;
}

bool path_is_present(const fs::path& path) { return platform::file_system().path_info(path).has_value(); }

fs::path sheet_base_folder(const fs::path& file) {
  if (file.empty() || file == file.root_path()) return ".";
  return file.parent_path();
}

std::string read_failure_text(const Error& error) { return schematic::schematic_error_from(error).message(); }

namespace {

SheetSummary summary_with_page(const schematic::Sheet& sheet, std::optional<std::string> page) {
  SheetSummary summary{schematic::sheet_name(sheet),
                       schematic::sheet_file(sheet),
                       sheet.uuid,
                       sheet.at.x,
                       sheet.at.y,
                       sheet.width,
                       sheet.height,
                       std::move(page),
                       {}};
  summary.pins.reserve(sheet.pins.size());
  for (const schematic::SheetPin& pin : sheet.pins)
    summary.pins.push_back(SheetPinSummary{pin.name, pin.shape, pin.at.x, pin.at.y});
  return summary;
}

}  // namespace

SheetSummary sheet_summary(const schematic::Sheet& sheet, std::string_view project_name) {
  return summary_with_page(sheet, schematic::sheet_page_for_project(sheet, project_name));
}

SheetPageSource sheet_page_source(const fs::path& file, std::string_view text) {
  SheetPageSource source;
  auto design = use_table_design(file, text);
  if (!design || !*design) return source;
  auto tree = sexp::sexp_parse((*design)->root_text);
  if (!tree) return source;
  auto table = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  for (const sexp::SheetInstancesEntry& entry : sexp::read_sheet_instances_table(tree->root()))
    if (entry.page) table->emplace(entry.path, *entry.page);
  source.root_table = std::move(table);
  source.trees = (*design)->trees;
  const std::vector<const schematic::SheetUse*> uses = schematic::uses_of_file((*design)->sheets, file);
  if (uses.size() == 1) source.use = uses.front()->path;
  return source;
}

SheetPageSource sheet_page_source(const fs::path& file, std::string_view text, sexp::SexpNode root,
                                  std::shared_ptr<schematic::ParsedSchematicFiles> held) {
  SheetPageSource source;
  auto design = use_table_design(file, text, root, std::move(held));
  if (!design || !*design) return source;
  // The root's tree: the design's own, or this file's when it is the root.
  std::optional<sexp::SexpNode> root_node = (*design)->root_tree();
  if (!root_node && (*design)->root_text == text) root_node = root;
  std::optional<sexp::SexpTree> parsed;
  if (!root_node) {
    auto tree = sexp::sexp_parse((*design)->root_text);
    if (!tree) return source;
    root_node = parsed.emplace(std::move(*tree)).root();
  }
  auto table = std::make_shared<std::map<std::string, std::string, std::less<>>>();
  for (const sexp::SheetInstancesEntry& entry : sexp::read_sheet_instances_table(*root_node))
    if (entry.page) table->emplace(entry.path, *entry.page);
  source.root_table = std::move(table);
  source.trees = (*design)->trees;
  const std::vector<const schematic::SheetUse*> uses = schematic::uses_of_file((*design)->sheets, file);
  if (uses.size() == 1) source.use = uses.front()->path;
  return source;
}

std::optional<std::string> sheet_use_page(const schematic::Sheet& sheet, std::string_view project_name,
                                          const SheetPageSource& source) {
  if (!source.root_table) return schematic::sheet_page_for_project(sheet, project_name);
  if (!source.use) return std::nullopt;
  auto it = source.root_table->find(schematic::part_use_path(*source.use, sheet.uuid));
  if (it == source.root_table->end()) return std::nullopt;
  return it->second;
}

SheetSummary sheet_summary(const schematic::Sheet& sheet, std::string_view project_name,
                           const SheetPageSource& source) {
  return summary_with_page(sheet, sheet_use_page(sheet, project_name, source));
}

namespace {

// The models a walk read, by file path, with the text each was read from (or
// why that text could not be read): a file that several sheets place is
// parsed once a walk.
struct WalkRead {
  std::string text;
  std::optional<schematic::Schematic> model;
  std::string error;
};
using WalkReads = std::map<fs::path, WalkRead>;

// The file's model from its text: from the tree at hand (`known`, parsed
// from that text) where the model reads the text alike, else parsed.
const WalkRead& walk_read(const fs::path& file, std::string text, const sexp::SexpTree* known, WalkReads& reads) {
  if (auto it = reads.find(file); it != reads.end() && it->second.text == text) return it->second;
  WalkRead read;
  auto parsed = known && schematic::model_reads_like_tree(known->root())
                    ? schematic::schematic_from_tree(file, *known)
                    : schematic::parse_schematic_document(file, text);
  if (parsed) read.model.emplace(std::move(*parsed));
  else read.error = parsed.error().message();
  read.text = std::move(text);
  return reads.insert_or_assign(file, std::move(read)).first->second;
}

// `inherited` is where the pages of the file's sheets are read, given by the
// walk above; the file where the walk starts finds its own.
SheetHierarchy walk_file(const fs::path& file, const std::string& project_name, std::size_t depth,
                         std::set<fs::path>& ancestors, const SheetPageSource* inherited, WalkReads& reads,
                         WalkedTrees* kept) {
  const fs::path key = hierarchy_key(file);
  if (depth > kMaxSheetDepth) return failed_node(file, "max hierarchy depth exceeded \u2014 possible reference cycle");
  if (!ancestors.insert(key).second) {
    return failed_node(file, "cycle detected \u2014 this file is already an ancestor in this tree");
  }
  struct Leave {
    std::set<fs::path>& set;
    const fs::path& key;
    ~Leave() { set.erase(key); }
  } leave{ancestors, key};

  auto text = sexp::read_document(file);
  if (!text) return failed_node(file, read_failure_text(text.error()));
  // The file's tree: the design's where its read parsed this text, else, for
  // the file the walk starts at, parsed here for its pages and its model.
  const sexp::SexpTree* known = nullptr;
  std::optional<sexp::SexpTree> tree;
  if (inherited && inherited->trees)
    if (const sexp::SexpTree* held = inherited->trees->find(file); held && held->text() == *text) known = held;
  if (!inherited)
    if (auto parsed = sexp::sexp_parse(*text)) known = &tree.emplace(std::move(*parsed));
  // A walk that keeps its trees parses every file it reads to one, once.
  if (kept && !known) {
    auto it = reads.find(file);
    if (it == reads.end() || it->second.text != *text)
      if (auto parsed = sexp::sexp_parse(*text)) known = &tree.emplace(std::move(*parsed));
  }
  // The walk that keeps its trees holds those its design's read parses.
  std::shared_ptr<schematic::ParsedSchematicFiles> held;
  if (kept && !inherited && known) held = std::make_shared<schematic::ParsedSchematicFiles>();
  const SheetPageSource source = inherited ? *inherited
                                 : known   ? sheet_page_source(file, *text, known->root(), held)
                                           : sheet_page_source(file, *text);
  const WalkRead& read = walk_read(file, std::move(*text), known, reads);
  if (kept) {
    if (tree) kept->own.emplace_back(key, std::move(*tree));
    if (held && source.trees == held) kept->design = std::move(held);
  }
  if (!read.model) return failed_node(file, read.error);
  const schematic::Schematic* parsed = &*read.model;

  const fs::path base = sheet_base_folder(file);
  SheetHierarchy node{file, {}, std::nullopt};
  node.children.reserve(parsed->sheets.size());
  for (const schematic::Sheet& sheet : parsed->sheets) {
    SheetHierarchyEntry& entry =
        node.children.emplace_back(SheetHierarchyEntry{sheet_summary(sheet, project_name, source), {}, {}});
    const fs::path child = base / platform::utf8_path(entry.sheet.file);
    if (!path_is_present(child)) {
      entry.error = "child file not found on disk";
    } else {
      SheetPageSource below{source.root_table, std::nullopt, source.trees};
      if (source.root_table && source.use) below.use = schematic::part_use_path(*source.use, sheet.uuid);
      SheetHierarchy walked = walk_file(child, project_name, depth + 1, ancestors, &below, reads, kept);
      entry.children = std::move(walked.children);
      entry.error = std::move(walked.error);
    }
  }
  return node;
}

}  // namespace

SheetHierarchy walk_sheet_hierarchy(const fs::path& file, const std::string& project_name, std::size_t depth,
                                    std::set<fs::path>& ancestors) {
  WalkReads reads;
  return walk_file(file, project_name, depth, ancestors, nullptr, reads, nullptr);
}

SheetHierarchy walk_sheet_hierarchy(const fs::path& file, const std::string& project_name, std::size_t depth,
                                    std::set<fs::path>& ancestors, WalkedTrees& trees) {
  WalkReads reads;
  return walk_file(file, project_name, depth, ancestors, nullptr, reads, &trees);
}

const sexp::SexpTree* WalkedTrees::find(const fs::path& file) const {
  const fs::path key = hierarchy_key(file);
  for (const auto& [path, tree] : own)
    if (path == key) return &tree;
  if (design)
    if (const sexp::SexpTree* tree = design->find(file)) return tree;
  return nullptr;
}

}  // namespace tolvane::core
