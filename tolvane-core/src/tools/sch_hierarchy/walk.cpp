// The paths and names the hierarchy tools share, the sheet records they
// write, and get_sheet_hierarchy, which answers with the schematic engine's
// walk of the sheet tree.
#include <cmath>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/schematic/sheet_hierarchy.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tools/sch_hierarchy/hierarchy_tools.hpp"

namespace tolvane::core::sch_hierarchy {
namespace fs = std::filesystem;

// A bare "top.kicad_sch" has an empty parent path, which is turned into "." so that the result can
// be used as a folder.
fs::path folder_or_dot(const fs::path& file) {
  fs::path parent = file.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// "boards/main.kicad_sch" gives "main". A stem that is not valid UTF-8 gives an empty name,
// because JSON text could not carry those bytes.
std::string default_project_name(std::string_view schematic) {
  std::string stem = platform::path_bytes(platform::utf8_path(schematic).stem());
  return text::is_valid_utf8(stem) ? stem : std::string();
}

// A project_name that is not a string is treated like a missing one, not refused. An empty string
// is kept as given and does not bring the default back.
std::string project_name_arg(const json& args, std::string_view schematic) {
  auto it = args.find("project_name");
  if (it != args.end() && it->is_string()) return it->get<std::string>();
  return default_project_name(schematic);
}

Error schematic_not_found(std::string_view schematic) {
  return refuse_text("Schematic '" + std::string(schematic) + "' not found");
}

// JSON has no infinity or NaN, so such a value becomes null.
json finite_number(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }

// A sheet without a page number gets a null page, so the key is present either way.
json sheet_summary_json(const SheetSummary& sheet) {
  json pins = json::array();
  for (const SheetPinSummary& pin : sheet.pins) {
    pins.push_back(json{{"name", pin.name},
                        {"pin_type", pin.pin_type},
                        {"x", finite_number(pin.x)},
                        {"y", finite_number(pin.y)}});
  }
  return json{{"name", sheet.name},
              {"file", sheet.file},
              {"uuid", sheet.uuid},
              {"x", finite_number(sheet.x)},
              {"y", finite_number(sheet.y)},
              {"width", finite_number(sheet.width)},
              {"height", finite_number(sheet.height)},
              {"page", sheet.page ? json(*sheet.page) : json(nullptr)},
              {"pins", std::move(pins)}};
}

namespace {

// Recurses through the entries in their given order; a leaf gets an empty children array. An error
// is added beside the entry's details, so one bad child does not hide its siblings.
json hierarchy_children_json(const std::vector<SheetHierarchyEntry>& entries) {
  json children = json::array();
  for (const SheetHierarchyEntry& entry : entries) {
    json out = sheet_summary_json(entry.sheet);
    out["children"] = hierarchy_children_json(entry.children);
    if (entry.error) out["error"] = *entry.error;
    children.push_back(std::move(out));
  }
  return children;
}

}  // namespace

// The root has only a file and children, as no sheet item describes it.
json sheet_hierarchy_json(const SheetHierarchy& tree) {
  json out{{"file", sexp::display_path(tree.file)}, {"children", hierarchy_children_json(tree.children)}};
  if (tree.error) out["error"] = *tree.error;
  return out;
}

Result<SheetTreeRequest> read_sheet_tree(const json& args) {
  SheetTreeRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  // Needs request.schematic, read just above, for its default.
  request.project = project_name_arg(args, request.schematic);
  return request;
}

Result<CallToolResult> get_sheet_hierarchy(const SheetTreeRequest& request, const ServerContext&) {
  const fs::path root = platform::utf8_path(request.schematic);
  // Only a missing root is refused; trouble further down is reported inside the tree.
  if (!path_is_present(root)) return std::unexpected(schematic_not_found(request.schematic));
  // The walk starts at depth 0 with no ancestors recorded; the set is local, so nothing carries
  // over between calls.
  std::set<fs::path> ancestors;
  return json_text_result(sheet_hierarchy_json(walk_sheet_hierarchy(root, request.project, 0, ancestors)));
}

}  // namespace tolvane::core::sch_hierarchy
