/*
 * Recognises KiCad 5 schematics and project files and words the refusals for them. A schematic is
 * told by its extension or, failing that, by the header its text starts with; a project file by
 * its extension alone. The tests and the refusal texts do not call each other, so a caller pairs
 * them itself.
 */
#include "tolvane_sexp/legacy_design.hpp"

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_sexp/path_text.hpp"

namespace fs = std::filesystem;

namespace tolvane::sexp {
namespace {

constexpr std::string_view kLegacySchematicHeader = "EESchema Schematic File Version";

bool has_extension(const fs::path& file, std::string_view extension) {
  // Only the file's side is lowered, so `extension` must be passed in lower case with its dot:
  // "A.SCH" matches ".sch".
  return text::ascii_lower(platform::path_bytes(file.extension())) == extension;
}

fs::path with_extension(fs::path path, std::string_view extension) {
  path.replace_extension(platform::utf8_path(std::string(extension)));
  return path;
}

}  // namespace

bool is_legacy_schematic_text(std::string_view text) {
  // A UTF-8 byte order mark would otherwise hide the header.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text.starts_with(kLegacySchematicHeader);
}

bool is_legacy_schematic_file(const fs::path& file) {
  // Decided without touching the disk, so a missing x.sch counts too.
  if (has_extension(file, ".sch")) return true;
  // A FIFO or a device is never opened: reading one could wait forever.
  if (!platform::is_regular_file(file)) return false;
  auto head = file_head(file);
  return head && is_legacy_schematic_text(*head);
}

std::string legacy_schematic_refusal(const fs::path& file) {
  return (file.empty() ? std::string("The text") : "'" + display_path(file) + "'") +
         " is a KiCad 5 legacy schematic (.sch), a format tolvane does not read. Open its project in KiCad 6 or "
         "later and save it: KiCad converts the schematic to .kicad_sch. Then retry with the .kicad_sch file. "
         "Nothing was written.";
}

std::optional<fs::path> legacy_project_schematic(const fs::path& design) {
  // Without a file name, the replacement would make a file named just ".kicad_sch".
  if (design.stem().empty()) return std::nullopt;
  // A converted schematic wins, even where the old .sch still stands beside it.
  if (platform::exists(with_extension(design, ".kicad_sch"))) return std::nullopt;
  fs::path legacy = with_extension(design, ".sch");
  if (!platform::is_regular_file(legacy)) return std::nullopt;
  return legacy;
}

bool is_legacy_project_file(const fs::path& file) { return has_extension(file, ".pro"); }

std::string legacy_project_refusal(const fs::path& file) {
  return "'" + display_path(file) +
         "' is a KiCad 5 project file (.pro), a format tolvane does not read. Open it in KiCad 6 or later and save "
         "it: KiCad converts the project to .kicad_pro and its schematic to .kicad_sch. Then retry with the "
         ".kicad_pro file. Nothing was written.";
}

}  // namespace tolvane::sexp
