// The page's five commands and their dispatcher. A command answers a JSON
// value or an error text; the page shows the text as it is. No command's
// failure ends the program, and no field lock is held while one walks,
// copies or runs kicad-cli.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "plotwick/sheets.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::plotwick {

class AppHandle;
struct ViewerState;

using CommandAnswer = Result<Json>;

// Runs the page's command `command` with its named arguments (a JSON object)
// to completion. An unknown command, or a `path` (open_schematic) or `file`
// (select_sheet) that is missing or not a string, or a `path` of select_sheet
// that is not a string, is refused with a text naming the command and the
// argument before any handler runs.
CommandAnswer dispatch_viewer_command(AppHandle& app, std::string_view command, const Json& args);

// The startup file of the command line the first time, null ever after.
Json get_startup_file(ViewerState& state);

struct OpenSchematicResult {
  std::string svg;  // the root sheet's picture
  std::vector<SheetEntry> sheets;
  std::string active_file;  // the argument, as given
  std::string active_path;  // "/": the root's page
  std::vector<std::string> render_errors;
};
// {"svg", "sheets", "active_file", "active_path", "render_errors"}, in this
// order.
Json open_schematic_result_json(const OpenSchematicResult& result);

// Makes the schematic the root of the loaded design: walks and renders it,
// titles the window after it, starts watching its folders and replaces the
// whole design in the state. A failure changes nothing in the state.
Result<OpenSchematicResult> open_schematic(AppHandle& app, const std::string& path);

// Puts another page of the loaded design on screen, from its picture: the
// instance of `file` at sheet path `path`, or without a path the file's first
// instance.
Result<std::string> select_sheet(ViewerState& state, const std::string& file,
                                                     const std::optional<std::string>& path = std::nullopt);

// Renders the page on screen again (from the design's root, so the instance
// keeps its own references and sheet path) and keeps the pictures of that
// sheet file's pages while it is still part of the same loaded design.
Result<std::string> refresh(ViewerState& state);

// Opens the design's project in KiCad (else the sheet on screen), unless
// KiCad's lock file shows that document open already.
Status open_in_kicad(ViewerState& state);

}  // namespace tolvane::plotwick
