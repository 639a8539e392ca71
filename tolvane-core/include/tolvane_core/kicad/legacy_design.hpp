// Schematics and projects of KiCad 4 and 5 (.sch, .pro), refused by every
// tool that takes or finds one (tolvane_sexp/legacy_design.hpp says why).
// The tool-call pipeline asks here, with the schematic paths a call names,
// before any handler runs, so no tool that takes a schematic path reads one; the tools that find a schematic from a
// board or a project ask `legacy_project_refusal` or
// `sexp::legacy_project_schematic` themselves.
#pragma once

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "tolvane_platform/error.hpp"

namespace tolvane::core {

// A schematic path a call names, with the argument that names it.
struct NamedSchematicPath {
  std::string_view key;  // "schematic", "schematic_document_path" or "document_path"
  std::filesystem::path path;
};

// Refused, for the first path in order, when it names a legacy schematic: a
// .sch file, a file whose text is one, or a .kicad_sch that does not exist
// where a .sch of its stem does; or, passed as "schematic", a project that
// `legacy_project_refused` refuses. An invalid_argument for that argument
// with `sexp::legacy_schematic_refusal` of the legacy file (or
// `sexp::legacy_project_refusal` of the project file).
Status legacy_schematics_refused(const std::vector<NamedSchematicPath>& paths);

// Refused, as the invalid_argument `key`, for a KiCad 5 .pro file, or a
// project file whose schematic is a legacy one only
// (`sexp::legacy_project_schematic`); success for every other path.
Status legacy_project_refused(std::string_view key, const std::filesystem::path& project);

}  // namespace tolvane::core
