// What the whole design is, before any audit runs: every sheet instance the
// hierarchy reaches from the root, the files behind them, and where the
// hierarchy breaks.
#include <system_error>

#include "design_review_steps.hpp"
#include "tolvane_core/schematic/sheet_hierarchy.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace tolvane::core::design_review {
namespace {

// The instance path tells apart two uses of one sheet file, which would share the same source
// text. The message is taken by value and moved into the object.
json hierarchy_error(const std::filesystem::path& source, const std::string& instance_path, std::string message) {
  return json{{"code", "hierarchy_error"},
              {"source", sexp::display_path(source)},
              {"sheet_instance_path", instance_path},
              {"message", std::move(message)}};
}

}  // namespace

// Walks the hierarchy first, then flattens the resulting tree into the scope. The walk fills
// scope.trees directly, while the counts, file list, instances and diagnostics come from
// visit_scope_node, which starts at the root with instance path "/".
ReviewScope build_review_scope(const std::filesystem::path& schematic) {
  std::string file_name;
  if (schematic.has_filename()) file_name = sexp::display_path(schematic.filename());
  std::set<std::filesystem::path> ancestors;
  ReviewScope scope;
  const SheetHierarchy tree = walk_sheet_hierarchy(schematic, file_name, 0, ancestors, scope.trees);
  visit_scope_node(schematic, "/", tree.error, tree.children, scope);
  return scope;
}

// Visits a sheet before its children, so the lists keep hierarchy order. A file placed twice gives
// two sheet instances but one entry in files.
void visit_scope_node(const std::filesystem::path& path, const std::string& instance_path,
                      const std::optional<std::string>& error, const std::vector<SheetHierarchyEntry>& children,
                      ReviewScope& scope) {
  ++scope.sheet_instances;
  // When canonicalising fails, the path as given becomes the key, so two spellings of such a path
  // count as two files.
  std::filesystem::path canonical = platform::file_system().canonical(path).value_or(path);
  if (scope.seen.insert(canonical).second) scope.files.push_back(path);

  // Every visit adds either a diagnostic or an instance, never both, and the children are visited
  // in both cases.
  if (error) scope.diagnostics.push_back(hierarchy_error(path, instance_path, *error));
  else scope.instances.push_back(path);

  // A bare file name has no parent path, and "." keeps its children relative to the working
  // directory. Child files resolve against the sheet that names them, not against the root.
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  for (const SheetHierarchyEntry& entry : children) {
    // An absolute file text stands for itself under operator/.
    std::filesystem::path child = directory / platform::utf8_path(entry.sheet.file);
    // Each level appends its uuid and a slash, so sheet u2 inside sheet u1 has the instance path
    // "/u1/u2/".
    visit_scope_node(child, instance_path + entry.sheet.uuid + "/", entry.error, entry.children, scope);
  }
}

}  // namespace tolvane::core::design_review
