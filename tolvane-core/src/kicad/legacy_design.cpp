#include "tolvane_core/kicad/legacy_design.hpp"

#include <string>

#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/legacy_design.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

CallToolResult refused(std::string_view key, const std::string& text) {
  return tool_error_result(ToolError::invalid_argument(std::string(key), text), text);
}

}  // namespace

std::optional<CallToolResult> legacy_project_refusal(std::string_view key, const fs::path& project) {
  if (sexp::is_legacy_project_file(project)) return refused(key, sexp::legacy_project_refusal(project));
  if (text::ascii_lower(platform::path_bytes(project.extension())) != ".kicad_pro") return std::nullopt;
  if (auto legacy = sexp::legacy_project_schematic(project)) return refused(key, sexp::legacy_schematic_refusal(*legacy));
  return std::nullopt;
}

std::optional<CallToolResult> legacy_schematic_argument_refusal(const json& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  for (std::string_view key : {"schematic", "schematic_document_path", "document_path"}) {
    auto it = arguments.find(key);
    if (it == arguments.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) continue;
    const fs::path path = platform::utf8_path(it->get<std::string>());
    if (sexp::is_legacy_schematic_file(path)) return refused(key, sexp::legacy_schematic_refusal(path));
    // The name a user expects for a project that was never converted.
    if (path.extension() == ".kicad_sch" && !platform::exists(path))
      if (auto legacy = sexp::legacy_project_schematic(path)) return refused(key, sexp::legacy_schematic_refusal(*legacy));
    if (key == "schematic")
      if (auto project = legacy_project_refusal(key, path)) return project;
  }
  return std::nullopt;
}

}  // namespace tolvane::core
