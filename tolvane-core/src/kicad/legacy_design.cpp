/*
 * Turns paths still in KiCad's legacy formats into invalid-argument refusals under the caller's
 * key; success means that nothing legacy was recognised, not that the path exists.
 */
#include "tolvane_core/kicad/legacy_design.hpp"

#include <string>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/legacy_design.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

Status refused(std::string_view key, const std::string& text) {
  return std::unexpected(refuse(ToolError::invalid_argument(std::string(key), text), text));
}

}  // namespace

Status legacy_project_refused(std::string_view key, const fs::path& project) {
  if (sexp::is_legacy_project_file(project)) return refused(key, sexp::legacy_project_refusal(project));
  if (text::ascii_lower(platform::path_bytes(project.extension())) != ".kicad_pro") return {};
  if (auto legacy = sexp::legacy_project_schematic(project)) return refused(key, sexp::legacy_schematic_refusal(*legacy));
  return {};
}

// Stops at the first path refused, so the order of the list decides which one is reported.
Status legacy_schematics_refused(const std::vector<NamedSchematicPath>& paths) {
  for (const auto& [key, path] : paths) {
    if (sexp::is_legacy_schematic_file(path)) return refused(key, sexp::legacy_schematic_refusal(path));
    // The name a user expects for a project that was never converted.
    if (path.extension() == ".kicad_sch" && !platform::exists(path))
      if (auto legacy = sexp::legacy_project_schematic(path)) return refused(key, sexp::legacy_schematic_refusal(*legacy));
    // Under the key "schematic" a caller may also pass a project file, so the path goes through
    // the project check too.
    if (key == "schematic") TOLVANE_TRY(legacy_project_refused(key, path));
  }
  return {};
}

}  // namespace tolvane::core
