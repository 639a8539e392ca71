// The design files of KiCad 4 and 5 that are not S-expression text: the
// schematic `.sch` ("EESchema Schematic File Version 4") and the project
// `.pro` (INI text). KiCad 6 replaced them with `.kicad_sch` and `.kicad_pro`
// and converts them when a project is opened and saved; kicad-cli 9 and 10
// still open such a schematic but read none of its parts (its exports are
// empty, its parity check fails), so nothing here reads one. Every tool that
// takes or finds a schematic refuses one with the texts below; the board of
// such a project is a file of its own and is read as usual.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::sexp {

// Whether the text is a legacy schematic's: its first line starts
// "EESchema Schematic File Version".
bool is_legacy_schematic_text(std::string_view text);

// Whether the file is a legacy schematic: named .sch (in any letter case), or
// a regular file whose first line is a legacy schematic's whatever its name.
bool is_legacy_schematic_file(const std::filesystem::path& file);

// The one refusal of a legacy schematic, the file named:
// "'<file>' is a KiCad 5 legacy schematic (.sch), a format tolvane does not
// read. Open its project in KiCad 6 or later and save it: KiCad converts the
// schematic to .kicad_sch. Then retry with the .kicad_sch file. Nothing was
// written."
std::string legacy_schematic_refusal(const std::filesystem::path& file);

// The legacy schematic a project's design stands for when it has no schematic
// of today: for a board, project file or schematic path, the file of the same
// stem named .sch when no .kicad_sch of that stem lies beside it (the file
// KiCad's own parity check falls back to). None when the .kicad_sch exists or
// no .sch does; a project keeping both is read by its .kicad_sch.
std::optional<std::filesystem::path> legacy_project_schematic(const std::filesystem::path& design);

// Whether the path names a KiCad 5 project file: .pro in any letter case.
bool is_legacy_project_file(const std::filesystem::path& file);

// "'<file>' is a KiCad 5 project file (.pro), a format tolvane does not read.
// Open it in KiCad 6 or later and save it: KiCad converts the project to
// .kicad_pro and its schematic to .kicad_sch. Then retry with the .kicad_pro
// file. Nothing was written."
std::string legacy_project_refusal(const std::filesystem::path& file);

}  // namespace tolvane::sexp
