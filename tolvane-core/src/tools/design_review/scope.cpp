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

json hierarchy_error(const std::filesystem::path& source, const std::string& instance_path, std::string message) {
  return json{{"code", "hierarchy_error"},
              {"source", sexp::display_path(source)},
              {"sheet_instance_path", instance_path},
              {"message", std::move(message)}};
}

}  // namespace

ReviewScope build_review_scope(const std::filesystem::path& schematic) {
  std::string file_name;
  if (schematic.has_filename()) file_name = sexp::display_path(schematic.filename());
  std::set<std::filesystem::path> ancestors;
  ReviewScope scope;
  json tree = walk_sheet_hierarchy(schematic, file_name, 0, ancestors, scope.trees);
  visit_scope_node(schematic, "/", tree, scope);
  return scope;
}

void visit_scope_node(const std::filesystem::path& path, const std::string& instance_path, const json& node,
                      ReviewScope& scope) {
  ++scope.sheet_instances;
  std::filesystem::path canonical = platform::file_system().canonical(path).value_or(path);
  if (scope.seen.insert(canonical).second) scope.files.push_back(path);

  if (auto error = node.find("error"); error != node.end() && error->is_string()) {
    scope.diagnostics.push_back(hierarchy_error(path, instance_path, error->get<std::string>()));
  } else {
    scope.instances.push_back(path);
  }

  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  auto children = node.find("children");
  if (children == node.end() || !children->is_array()) return;
  std::size_t number = 0;
  for (const json& entry : *children) {
    std::size_t index = number++;
    auto file = entry.find("file");
    if (file == entry.end() || !file->is_string()) {
      scope.diagnostics.push_back(hierarchy_error(path, instance_path, "hierarchy entry has no child file"));
      continue;
    }
    std::string uuid;
    if (auto id = entry.find("uuid"); id != entry.end() && id->is_string()) {
      uuid = id->get<std::string>();
    } else {
      scope.diagnostics.push_back(hierarchy_error(path, instance_path, "hierarchy entry has no sheet UUID"));
      uuid = "unknown-" + std::to_string(index);
    }
    // An absolute file text stands for itself under operator/.
    std::filesystem::path child = directory / platform::utf8_path(file->get<std::string>());
    visit_scope_node(child, instance_path + uuid + "/", entry, scope);
  }
}

}  // namespace tolvane::core::design_review
