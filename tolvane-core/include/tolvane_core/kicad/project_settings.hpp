// Careful access to a board's project file (.kicad_pro), where KiCad keeps the
// board-wide rule minimums and the pre-defined track and via sizes. One tool
// call reads the file once under its document lock, changes the parsed
// settings in memory, and writes them back only while the file still holds
// the text it read; the write is then read back and compared. Every refusal
// is an Error carrying the refusal the tool answers with (tool/refusal.hpp),
// and whenever that refusal says so the file was left as it was. A missing
// project file is never created.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::design_rules {

// The board path with the extension of its last component (what follows its
// last full stop) replaced by `extension`, or ".<extension>" appended when the
// file name has none. Nothing is made absolute and nothing is checked on disk.
std::filesystem::path board_sibling_file(const std::filesystem::path& board, std::string_view extension);
inline std::filesystem::path project_file_for_board(const std::filesystem::path& board) {
  return board_sibling_file(board, "kicad_pro");
}

// What one call read: the path, the text exactly as read (the expected text of
// the compare-and-replace write) and the parsed top-level object.
struct ProjectSettings {
  std::filesystem::path path;
  std::string text;
  json settings;
};

// Member names leading from the top-level object to a nested one; shown
// joined with full stops in messages.
using KeyPath = std::span<const std::string_view>;

// The project file of a board, read under its shared document lock. Refusals:
// file_not_found (naming `subject`, what the caller keeps there), "Cannot read
// '<path>': <error>", and invalid_argument on "board" for a file that is not
// a JSON object (or holds one key twice, which a write-back would lose).
Result<ProjectSettings> read_project_settings(const std::filesystem::path& board, std::string_view subject);

// The object at the end of the key path, nullptr when a member on the way is
// absent, or the invalid_argument refusal for a member that is not an object.
Result<const json*> find_settings_object(const ProjectSettings& project, KeyPath keys);
// The same object ready to change, with missing levels created as empty
// objects; nothing is created when the path is refused.
Result<json*> ensure_settings_object(ProjectSettings& project, KeyPath keys);

// The text the project file is written in: two-space indentation, keys in
// byte order, reals always with a fraction or exponent, one final line feed.
// None when the settings hold text that JSON cannot carry.
std::optional<std::string> render_project_text(const json& settings);

// The settings written over the text that was read, then read back and
// compared; the value read back, or the conflict, editor-lock, unconfirmed-
// write or could-not-write refusal of the commit (`commit_guarded_write`), or
// an unconfirmed-write refusal of the read-back.
Result<json> write_project_settings(const ProjectSettings& project, std::string_view operation);

// A net class's length setting ("clearance", "track_width", "via_diameter",
// "via_drill") as KiCad reads it from the project file's class object: its
// number, in mm; none when it is absent or anything but a number, which
// KiCad's reader takes as not set.
std::optional<double> netclass_length(const json& net_class, std::string_view key);

}  // namespace tolvane::core::design_rules
