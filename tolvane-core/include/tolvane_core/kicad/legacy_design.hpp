// Schematics and projects of KiCad 4 and 5 (.sch, .pro), refused by every
// tool that takes or finds one (tolvane_sexp/legacy_design.hpp says why).
// The tool-call pipeline asks here before any handler runs, so no tool that
// takes a schematic path reads one; the tools that find a schematic from a
// board or a project ask `legacy_project_refusal` or
// `sexp::legacy_project_schematic` themselves.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"

namespace tolvane::core {

// The refusal of a call one of whose schematic arguments ("schematic",
// "schematic_document_path", "document_path") names a legacy schematic: a
// .sch file, a file whose text is one, or a .kicad_sch that does not exist
// where a .sch of its stem does; or whose "schematic" names a project that
// `legacy_project_refusal` refuses. An invalid_argument for that argument
// with `sexp::legacy_schematic_refusal` of the legacy file (or
// `sexp::legacy_project_refusal` of the project file); none otherwise.
std::optional<CallToolResult> legacy_schematic_argument_refusal(const json& arguments);

// The refusal of a project, passed as the argument `key`: a KiCad 5 .pro
// file, or a project file whose schematic is a legacy one only
// (`sexp::legacy_project_schematic`); none for every other path.
std::optional<CallToolResult> legacy_project_refusal(std::string_view key, const std::filesystem::path& project);

}  // namespace tolvane::core
