// The sheet tree of a saved design. The walk never fails as a whole: a file
// that cannot be read, a missing child, a cycle or too deep a nesting is
// written into the tree where it occurs and the walk goes on with the next
// sheet. Nothing is cached: a child used by several sheets (KiCad's
// multi-instance sheets) is walked once per sheet.
#include "tolvane_core/schematic/sheet_hierarchy.hpp"

#include <cmath>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace tolvane::core {
namespace fs = std::filesystem;

namespace {

json finite_number(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

json failed_node(const fs::path& file, std::string error) {
  return json{{"file", sexp::display_path(file)}, {"children", json::array()}, {"error", std::move(error)}};
}

}  // namespace

fs::path hierarchy_key(const fs::path& file) {
  auto canonical = platform::file_system().canonical(file);
  return canonical ? *canonical : file;
}

bool path_is_present(const fs::path& path) { return platform::file_system().path_info(path).has_value(); }

fs::path sheet_base_folder(const fs::path& file) {
  if (file.empty() || file == file.root_path()) return ".";
  return file.parent_path();
}

std::string read_failure_text(const Error& error) { return schematic::schematic_error_from(error).message(); }

json sheet_summary(const schematic::Sheet& sheet, std::string_view project_name) {
  json pins = json::array();
  for (const schematic::SheetPin& pin : sheet.pins) {
    pins.push_back(json{{"name", pin.name},
                        {"pin_type", pin.shape},
                        {"x", finite_number(pin.at.x)},
                        {"y", finite_number(pin.at.y)}});
  }
  auto page = schematic::sheet_page_for_project(sheet, project_name);
  return json{{"name", schematic::sheet_name(sheet)},
              {"file", schematic::sheet_file(sheet)},
              {"uuid", sheet.uuid},
              {"x", finite_number(sheet.at.x)},
              {"y", finite_number(sheet.at.y)},
              {"width", finite_number(sheet.width)},
              {"height", finite_number(sheet.height)},
              {"page", page ? json(*page) : json(nullptr)},
              {"pins", std::move(pins)}};
}

json walk_sheet_hierarchy(const fs::path& file, const std::string& project_name, std::size_t depth,
                          std::set<fs::path>& ancestors) {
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
  auto parsed = schematic::parse_schematic_document(file, std::move(*text));
  if (!parsed) return failed_node(file, parsed.error().message());

  const fs::path base = sheet_base_folder(file);
  json children = json::array();
  for (const schematic::Sheet& sheet : parsed->sheets) {
    json entry = sheet_summary(sheet, project_name);
    const fs::path child = base / platform::utf8_path(schematic::sheet_file(sheet));
    if (!path_is_present(child)) {
      entry["children"] = json::array();
      entry["error"] = "child file not found on disk";
    } else {
      json node = walk_sheet_hierarchy(child, project_name, depth + 1, ancestors);
      entry["children"] = std::move(node["children"]);
      if (auto it = node.find("error"); it != node.end()) entry["error"] = std::move(*it);
    }
    children.push_back(std::move(entry));
  }
  return json{{"file", sexp::display_path(file)}, {"children", std::move(children)}};
}

}  // namespace tolvane::core
