// get_project_info: what the saved files say about a project, best-effort for
// the schematic and board (a missing or broken one gives null, never a
// failure) and strict for the project file itself.

#include "tolvane_core/kicad/legacy_design.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tools/project/project_tools.hpp"

namespace tolvane::core::project {
namespace fs = std::filesystem;
namespace {

// The generator_version of a KiCad document: element 1 of the root's first
// direct child list of that name.
std::optional<std::string> writer_version(const fs::path& document) {
  // An unreadable file, text that does not parse and a missing generator_version all give the same
  // nullopt, so the caller can't tell them apart from this value alone.
  auto text = sexp::read_file_string(document);
  if (!text) return std::nullopt;
  auto tree = sexp::sexp_parse_owned(std::move(*text));
  if (!tree) return std::nullopt;
  auto value = sexp::sexp_child_value(tree->root(), "generator_version");
  if (!value) return std::nullopt;
  // Returns an owned copy, as the parsed tree ends with this function.
  return std::string(*value);
}

}  // namespace

Result<ProjectInfoRequest> read_project_info(const json& args) {
  ProjectInfoRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.path, text_arg(args, "path"));
  return request;
}

ToolAnswer get_project_info(const ProjectInfoRequest& request, const ServerContext&) {
  const fs::path path = platform::utf8_path(request.path);
  const std::string shown = path_text(path);
  // Checked first so that a missing file gets its own file_not_found answer instead of a general
  // read failure.
  if (!metadata_readable(path))
    return tool_error_result(ToolError::file_not_found(shown), "Project file not found: " + shown);
  // Comes before the parse, so that a KiCad 5 project is refused as such and not reported as
  // broken JSON.
  TOLVANE_TRY(legacy_project_refused("path", path));

  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(path));
  json project;
  try {
    project = json::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }

  // Schematic and board are found by name alone: "/work/amp.kicad_pro" gives the name "amp" and
  // looks for "/work/amp.kicad_sch" and "/work/amp.kicad_pcb".
  const std::string name = path_text(path.stem());
  const fs::path schematic = fs::path(path).replace_extension(".kicad_sch");
  const fs::path board = fs::path(path).replace_extension(".kicad_pcb");

  json modified = nullptr;
  // Stays null when the time can't be read or lies before 1970, which would be negative.
  if (auto st = platform::file_system().path_info(path); st && st->modified_unix_seconds >= 0)
    modified = st->modified_unix_seconds;

  auto sch_version = writer_version(schematic);
  auto pcb_version = writer_version(board);
  // A single version is claimed only when nothing contradicts it: "9.0" and "9.0" give "9.0",
  // "9.0" and "8.0" give null, and "9.0" with no readable partner gives "9.0". The separate fields
  // in the answer show which case it was.
  json common = nullptr;
  if (sch_version && pcb_version) {
    if (*sch_version == *pcb_version) common = *sch_version;
  } else if (sch_version) {
    common = *sch_version;
  } else if (pcb_version) {
    common = *pcb_version;
  }

  // Valid JSON need not have the expected shape, so each level is checked before it is entered.
  // The value is passed on with whatever type it has; a project written by create_project gives
  // the number 1.
  json file_version = nullptr;
  if (project.is_object()) {
    auto meta = project.find("meta");
    if (meta != project.end() && meta->is_object()) {
      auto version = meta->find("version");
      if (version != meta->end()) file_version = *version;
    }
  }

  auto optional_text = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  // The exists flags are worked out apart from the versions: pcb_exists true beside a null
  // pcb_generator_version means the board is there but gave no version.
  return json_text_result({{"kicad_version", std::move(common)},
                           {"last_modified_unix", std::move(modified)},
                           {"name", name},
                           {"path", shown},
                           {"pcb", path_text(board)},
                           {"pcb_exists", metadata_readable(board)},
                           {"pcb_generator_version", optional_text(pcb_version)},
                           {"project_file_version", std::move(file_version)},
                           {"schematic", path_text(schematic)},
                           {"schematic_exists", metadata_readable(schematic)},
                           {"schematic_generator_version", optional_text(sch_version)}});
}

}  // namespace tolvane::core::project
