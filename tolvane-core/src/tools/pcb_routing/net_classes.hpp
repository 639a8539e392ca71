// The project's net classes as the routing tools see them: the sibling
// .kicad_pro that holds them (KiCad reads classes from nowhere else), the
// built-in Default class KiCad falls back to, the pattern rule that puts
// nets into classes, and the one form in which a changed project is written
// back. Everything here works on saved files; KiCad need not run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::pcb_routing {

// The board path with its last extension replaced by "kicad_pro" (appended
// when it has none), exactly as passed: nothing is made absolute.
std::filesystem::path sibling_project_path(const std::filesystem::path& board);

struct LoadedProject {
  std::filesystem::path path;
  json document;
  std::string text;  // as read, for the compare-and-replace write
};
// Refused "No project file at ..." when the project cannot be found; an
// error (read failure, or "<path> is not valid JSON: ...") otherwise.
Result<LoadedProject> read_sibling_project(const std::filesystem::path& board);

// The sixteen keys KiCad gives a Default class it builds itself; no name.
json kicad_default_class();
// The same as the project's KiCad writes it: KiCad 9's net settings (version
// 4 and before) have no `tuning_profile`, which KiCad 10's (version 5) add.
json kicad_default_class(const json& document);

// The KiCad release whose project form the board's project is written in:
// that of the board's own format version, never newer than the KiCad found
// on the machine; KiCad 9 for a board whose version cannot be read.
int project_kicad_major(const std::filesystem::path& board);

// The net_settings `meta.version` KiCad `major` writes: 5 from KiCad 10, 4
// for KiCad 9, 3 before.
int net_settings_version(int major);

// The document's net_settings for changing; when the key is absent, the
// skeleton KiCad `major` writes is inserted. The document must be an object.
json& ensure_net_settings(json& document, int major);

// Whole-text match over Unicode scalar values: '*' any run, '?' exactly one
// character, everything else itself, case-sensitive. An empty pattern
// matches only the empty text, which is never a board net.
bool wildcard_match(std::string_view pattern, std::string_view text);

// The explicit members of one class (its `nets` strings and the
// netclass_assignments that name it), sorted, unique.
std::vector<std::string> class_assigned_nets(const json& document, const json& net_class);
// The `pattern` strings of the entries whose `netclass` is a string equal
// to the name, in file order, duplicates kept.
std::vector<std::string> class_pattern_entries(const json& patterns, std::string_view class_name);
// The `name` strings of the object elements of `classes`, in order.
std::vector<std::string> class_name_list(const json& classes);

// The keys of the built-in Default class of the project's KiCad
// (`kicad_default_class(document)`) the class lacks or holds as null, in
// ascending order.
std::vector<std::string> default_class_missing_fields(const json& document, const json& net_class);

// Two-space pretty JSON, keys in byte order, reals always with a fraction,
// one final newline; none when the document holds text that JSON cannot
// carry.
std::optional<std::string> render_project_text(const json& document);

// The project written back, only while the file still holds the text it was
// read with, and read back; otherwise the conflict, editor-lock,
// unconfirmed-write or could-not-write refusal.
Status write_sibling_project(const LoadedProject& project, const json& document, std::string_view operation);

// The project-shape failures of the net-class edits.
Error top_level_not_object_error(const std::filesystem::path& project);
Error net_settings_not_object_error(const std::filesystem::path& project);
Error classes_not_array_error(const std::filesystem::path& project);
Error patterns_not_array_error(const std::filesystem::path& project);

}  // namespace tolvane::core::pcb_routing
