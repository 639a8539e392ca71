// get_predefined_sizes and set_predefined_sizes: the track widths and via
// pad/drill pairs of the PCB editor's Pre-defined Sizes, kept in
// board.design_settings of the saved project file behind the "use netclass"
// 0 row KiCad keeps first. They fill the routing dropdowns; they are not DRC
// limits. Lists are compared kind for kind, so a stored integer 0 row is
// rewritten as the 0.0 KiCad itself writes.
#include <array>
#include <cmath>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/small_services.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_sexp/value_ranges.hpp"
#include "tolvane_core/kicad/config_store.hpp"
#include "tools/verification/design_rule_tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::verification {

namespace {

// Keys from the outermost inwards, used when writing. read_predefined_sizes walks the same two
// levels by hand, so a change here has to be made there too.
constexpr std::array<std::string_view, 2> kSizesPath = {"board", "design_settings"};

constexpr const char* kSizesNote =
    "Pre-defined Sizes live in the project file and fill the Track/Via dropdowns. They are not DRC limits. KiCad "
    "reads the change on next project open.";

// Serves both as the default for a project that stores no via list and as the first row of a
// normalised one. Because the two are the same, asking for just this row when none is stored
// counts as no change.
json netclass_via_row() { return json{{"diameter", 0.0}, {"drill", 0.0}}; }

// The field carries the row and member at fault, such as "via_dimensions[2].drill", so that a
// caller who sent a long list can find the entry.
Error row_refusal(const std::string& field, const std::string& problem) {
  return refuse_text("Argument '" + field + "' is invalid: " + problem);
}

// Uses the same comparison as the change test in set_predefined_sizes, so two rows count as
// repeats exactly when they would count as unchanged there.
bool holds_equal(const json& list, const json& row) {
  for (const json& held : list)
    if (json_value_eq(held, row)) return true;
  return false;
}

// The path is kept beside the content because the answer names the project file it came from.
struct ProjectJson {
  fs::path path;
  json value;
};

// The project file as get_predefined_sizes reads it: no document lock, since
// writers replace the file whole by renaming, and any JSON value.
Result<ProjectJson> read_project_json(const fs::path& board) {
  const fs::path path = design_rules::project_file_for_board(board);
  // Looked up before reading, so that a board without a project gets this explanation and not a
  // bare read error.
  if (!platform::file_system().path_info(path)) {
    return std::unexpected(
        refuse_text("No project file at " + platform::display_path(path) +
                    " \u2014 Pre-defined Sizes live in the .kicad_pro, and a list written anywhere else is never "
                    "read. Create the project (KiCad: File > Save a Copy, or place the board inside a project) "
                    "and retry."));
  }
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(path));
  // Accepts any valid JSON, even one whose top level is not an object; read_predefined_sizes then
  // falls back to the default lists.
  auto value = parse_json_message(text);
  if (!value) return fail(platform::display_path(path) + " is not valid JSON: " + value.error().message());
  return ProjectJson{path, std::move(*value)};
}

// The argument as a list to store: none when absent or null.
using ListNormalizer = Result<json> (*)(const json&);
// The outer result carries a refusal, and the inner optional tells whether the list was given. An
// empty array is a given list: the normaliser turns it into the 0 row alone, so [] clears the
// sizes while null leaves them as they are.
Result<std::optional<json>> list_argument(const json& args, const char* name,
                                                                 ListNormalizer normalize) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) return std::unexpected(row_refusal(name, "missing or not an array"));
  TOLVANE_ASSIGN_OR_RETURN(auto list, normalize(*it));
  return std::optional<json>(std::move(list));
}

}  // namespace

// Never fails: a missing or wrongly typed level on the way down leaves the design pointer null,
// and both lists then take their defaults. The lookups use find on a const value, so reading does
// not add keys.
PredefinedSizes read_predefined_sizes(const json& settings) {
  const json* design = nullptr;
  if (settings.is_object()) {
    auto board = settings.find("board");
    if (board != settings.end() && board->is_object()) {
      auto ds = board->find("design_settings");
      if (ds != board->end() && ds->is_object()) design = &*ds;
    }
  }
  // The pointer refers into the caller's settings and is used only until the return below, which
  // copies the list. Only a missing member or one that is not an array counts as absent; a stored
  // empty array is returned as it is.
  auto list = [&](const char* member) -> const json* {
    if (design == nullptr) return nullptr;
    auto it = design->find(member);
    return it != design->end() && it->is_array() ? &*it : nullptr;
  };
  const json* widths = list("track_widths");
  const json* vias = list("via_dimensions");
  return PredefinedSizes{widths ? *widths : json::array({0.0}), vias ? *vias : json::array({netclass_via_row()})};
}

namespace {

// The refusal of a size outside KiCad's range of lengths, or of one the
// project file would keep as 0.
std::optional<std::string> size_problem(double mm) {
  return sexp::value_problem(sexp::ValueKind::width, mm, sexp::kBoardResolution);
}

}  // namespace

// Builds a new list that starts with the 0 row and then takes each distinct width in the order
// given: [0, 0.25, 0.25, 0.5] becomes [0.0, 0.25, 0.5]. The first bad row refuses the whole list.
Result<json> normalize_track_widths(const json& rows, ZeroRows zeros) {
  json out = json::array({0.0});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string field = "track_widths[" + std::to_string(i) + "]";
    const json& row = rows[i];
    if (!row.is_number()) return std::unexpected(row_refusal(field, "missing or not a number"));
    const double width = row.get<double>();
    // The output already holds the 0 row, so a zero in front is skipped in either mode. A later
    // zero is skipped only when folding; otherwise it goes on to the size check. [0.2, 0] thus
    // folds to [0.0, 0.2] but is refused under leading_only.
    if (width == 0 && (i == 0 || zeros == ZeroRows::folded)) continue;
    if (auto problem = size_problem(width)) return std::unexpected(row_refusal(field, *problem));
    // Rounding comes before the repeat check, so two widths that differ by less than the stored
    // resolution can end up as one row.
    const json stored = sexp::rounded_to(width, sexp::kBoardResolution);
    if (!holds_equal(out, stored)) out.push_back(stored);
  }
  return out;
}

// Follows the same scheme as normalize_track_widths, with the pair as the unit. Rows are repeats
// only if both numbers match, so 0.6/0.3 and 0.6/0.4 are both kept.
Result<json> normalize_via_dimensions(const json& rows, ZeroRows zeros) {
  json out = json::array({netclass_via_row()});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string field = "via_dimensions[" + std::to_string(i) + "]";
    const json& row = rows[i];
    if (!row.is_object()) return std::unexpected(row_refusal(field, "missing or not an object"));
    auto diameter = row.find("diameter");
    if (diameter == row.end() || !diameter->is_number())
      return std::unexpected(row_refusal(field + ".diameter", "missing or not a number"));
    auto drill = row.find("drill");
    if (drill == row.end() || !drill->is_number())
      return std::unexpected(row_refusal(field + ".drill", "missing or not a number"));
    const double d = diameter->get<double>();
    const double r = drill->get<double>();
    // Both numbers must be 0 for the "use netclass" row. A pair such as 0.6/0 is not that row, so
    // it goes on to the size checks, which refuse its drill.
    if (d == 0 && r == 0 && (i == 0 || zeros == ZeroRows::folded)) continue;
    if (auto problem = size_problem(d)) return std::unexpected(row_refusal(field + ".diameter", *problem));
    if (auto problem = size_problem(r)) return std::unexpected(row_refusal(field + ".drill", *problem));
    // Compares the two numbers with each other, so it comes after each has passed its own range
    // check. A problem with the pair is reported against the diameter.
    if (auto problem = sexp::via_pad_problem(d, r, sexp::kBoardResolution))
      return std::unexpected(row_refusal(field + ".diameter", *problem));
    // Built afresh from the two numbers, so any other members of the given row are not carried
    // over.
    const json stored{{"diameter", sexp::rounded_to(d, sexp::kBoardResolution)},
                      {"drill", sexp::rounded_to(r, sexp::kBoardResolution)}};
    if (!holds_equal(out, stored)) out.push_back(stored);
  }
  return out;
}

// Reads the project file only and has no use for the live board context. A project without stored
// lists is answered with the 0 rows.
ToolAnswer get_predefined_sizes(const BoardRequest& request, const LiveBoardContext&) {
  TOLVANE_ASSIGN_OR_RETURN(auto project, read_project_json(platform::utf8_path(request.board)));
  PredefinedSizes sizes = read_predefined_sizes(project.value);
  // Shown as set_predefined_sizes would write them (the "use netclass" 0 row
  // first, other zero rows and repeats dropped, the order kept), so that a list
  // read here and set again changes nothing. A list the setter would refuse is shown
  // as stored.
  if (auto widths = normalize_track_widths(sizes.track_widths, ZeroRows::folded))
    sizes.track_widths = std::move(*widths);
  // Each list is normalised on its own, so a via list that is refused and shown as stored does not
  // stop the widths from being tidied.
  if (auto vias = normalize_via_dimensions(sizes.via_dimensions, ZeroRows::folded))
    sizes.via_dimensions = std::move(*vias);
  TOLVANE_ASSIGN_OR_RETURN(auto shown, path_to_utf8_str(project.path));
  return json_text_result({{"project", std::move(shown)},
                           {"track_widths", std::move(sizes.track_widths)},
                           {"via_dimensions", std::move(sizes.via_dimensions)}});
}

// The lists leave here already normalised, which set_predefined_sizes relies on: it compares and
// stores them without checking them again. Zeros past the first row are refused here, not folded,
// so a stray 0 in a caller's list is reported.
Result<PredefinedSizesRequest> read_predefined_sizes_request(const json& args) {
  PredefinedSizesRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(r.track_widths, list_argument(args, "track_widths", [](const json& rows) {
                             return normalize_track_widths(rows, ZeroRows::leading_only);
                           }));
  TOLVANE_ASSIGN_OR_RETURN(r.via_dimensions, list_argument(args, "via_dimensions", [](const json& rows) {
                             return normalize_via_dimensions(rows, ZeroRows::leading_only);
                           }));
  // Null and absent both leave a list unset, so a request with two nulls is refused here as well.
  if (!r.track_widths && !r.via_dimensions) {
    return std::unexpected(row_refusal("track_widths", "name at least one of track_widths, via_dimensions"));
  }
  return r;
}

// Reads the project, replaces only the lists that differ, and writes once if at least one did. A
// request that matches what is stored succeeds with an empty "changed" and leaves the file alone.
ToolAnswer set_predefined_sizes(const PredefinedSizesRequest& request, const LiveBoardContext& context) {
  const fs::path board = platform::utf8_path(request.board);
  // Comes before the project is read, so a board that cannot be resolved ends the call with
  // nothing changed.
  TOLVANE_TRY(resolve_live_board(context, board, "Pre-defined Sizes list"));

  // The object read here is the one that is modified and handed to the writer below, so the rest
  // of the project's settings travel with it.
  TOLVANE_ASSIGN_OR_RETURN(auto project, design_rules::read_project_settings(board, "Pre-defined Sizes"));
  PredefinedSizes sizes = read_predefined_sizes(project.settings);
  json changed = json::array();
  // Compares with the list as stored, not in the tidied form get_predefined_sizes shows, so a
  // stored [0.0, 0.2, 0.2] is rewritten when [0.0, 0.2] is asked for. A list the project lacks
  // compares as its default.
  if (request.track_widths && !json_value_eq(*request.track_widths, sizes.track_widths)) {
    changed.push_back("track_widths");
    sizes.track_widths = *request.track_widths;
  }
  if (request.via_dimensions && !json_value_eq(*request.via_dimensions, sizes.via_dimensions)) {
    changed.push_back("via_dimensions");
    sizes.via_dimensions = *request.via_dimensions;
  }

  if (!changed.empty()) {
    // Both members are assigned even if one list changed, the other with the value just read. A
    // project without via_dimensions therefore gains the 0 row when only its widths are set, and
    // that is not listed as changed.
    TOLVANE_ASSIGN_OR_RETURN(auto design, design_rules::ensure_settings_object(project, kSizesPath));
    (*design)["track_widths"] = sizes.track_widths;
    (*design)["via_dimensions"] = sizes.via_dimensions;
    // The answer shows the lists taken from what the write returns, so it replaces the requested
    // values held until now.
    TOLVANE_ASSIGN_OR_RETURN(auto back, design_rules::write_project_settings(project, "set_predefined_sizes"));
    sizes = read_predefined_sizes(back);
  }

  TOLVANE_ASSIGN_OR_RETURN(auto shown, path_to_utf8_str(project.path));
  return json_text_result({{"changed", std::move(changed)},
                           {"note", kSizesNote},
                           {"project", std::move(shown)},
                           {"success", true},
                           {"track_widths", std::move(sizes.track_widths)},
                           {"via_dimensions", std::move(sizes.via_dimensions)}});
}

}  // namespace tolvane::core::verification
