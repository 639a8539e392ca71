// Editing, moving and deleting one sheet of a saved parent. The child file a
// sheet points at is never read, written, renamed or deleted here; a repoint
// must name a file that already exists beside the parent, so the parent
// never points at nothing. Every write goes through the one-sheet write path.
#include <cctype>
#include <cmath>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tools/sch_hierarchy/hierarchy_tools.hpp"

namespace tolvane::core::sch_hierarchy {
namespace fs = std::filesystem;

std::expected<std::optional<double>, CallToolResult> positive_mm_argument(const json& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  const std::string field(name);
  if (!it->is_number()) return std::unexpected(invalid_argument_result(field, "must be a number greater than zero"));
  const double value = it->get<double>();
  if (!(value > 0)) return std::unexpected(invalid_argument_result(field, "must be greater than zero"));
  const double rounded = schematic_mm(value);
  if (!std::isfinite(rounded)) {
    return std::unexpected(
        invalid_argument_result(field, "does not remain finite at the schematic resolution of 0.0001 mm"));
  }
  if (!(rounded > 0)) {
    return std::unexpected(invalid_argument_result(field, "rounds to zero at the schematic resolution of 0.0001 mm"));
  }
  if (auto problem = sexp::value_problem(sexp::ValueKind::width, rounded))
    return std::unexpected(invalid_argument_result(field, std::move(*problem)));
  return rounded;
}

bool is_plain_sheet_file_name(std::string_view name, bool allow_inner_dot) {
  // "C:" is a drive on Windows; it is refused on every system, so that the
  // same arguments are refused wherever the server runs.
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return false;
  const fs::path path = platform::utf8_path(std::string(name));
  if (path.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
  bool first = true;
  std::string last;
  for (const fs::path& component : path) {
    const std::string part = platform::path_bytes(component);
    if (part == "..") return false;
    if (part == ".") {
      if (first || !allow_inner_dot) return false;
    } else if (!part.empty()) {
      last = part;
    }
    first = false;
  }
  if (last.empty()) return false;
  const fs::path file = platform::utf8_path(last);
  return file.extension() == ".kicad_sch" && !file.stem().empty() && file.stem() != ".";
}

bool folder_exists(const fs::path& folder) {
  auto info = platform::file_system().path_info(folder.empty() ? fs::path(".") : folder);
  return info && info->is_directory();
}

fs::path absolute_path(const fs::path& path) {
  auto made = platform::file_system().absolute(path);
  if (!made)
    throw fs::filesystem_error("cannot make absolute path", path,
                               std::error_code(made.error(), std::generic_category()));
  return *made;
}

bool same_path_components(const fs::path& a, const fs::path& b) {
  return a.lexically_normal().compare(b.lexically_normal()) == 0;
}

namespace {

json field_list(const std::vector<const char*>& tokens) {
  json out = json::array();
  for (const char* token : tokens) out.push_back(token);
  return out;
}

}  // namespace

Result<CallToolResult> edit_sheet(const json& args, const ServerContext&) {
  auto schematic = get_string_arg(args, "schematic");
  if (!schematic) return std::unexpected(std::move(schematic).error());
  auto sheet_name = get_str_arg_result(args, "sheet_name");
  if (!sheet_name) return std::move(sheet_name).error();
  const std::string project = project_name_arg(args, *schematic);
  auto width = positive_mm_argument(args, "width");
  if (!width) return std::move(width).error();
  auto height = positive_mm_argument(args, "height");
  if (!height) return std::move(height).error();
  auto new_name = get_optional_str_arg(args, "new_name");
  auto new_file = get_optional_str_arg(args, "new_file");
  auto x = get_optional_number_arg(args, "x");
  auto y = get_optional_number_arg(args, "y");
  // The position and the size are set as pairs. Half of one beside another
  // change would be dropped while the call reports success, so it is refused;
  // half of one alone is a call with nothing to change.
  const bool whole_change = new_name || new_file || (x && y) || (width->has_value() && height->has_value());
  if (whole_change && x.has_value() != y.has_value())
    return invalid_argument_result(x ? "y" : "x", std::string("must be given together with ") + (x ? "x" : "y"));
  if (whole_change && width->has_value() != height->has_value())
    return invalid_argument_result(*width ? "height" : "width",
                                   std::string("must be given together with ") + (*width ? "width" : "height"));

  auto loaded = load_parent(platform::utf8_path(*schematic));
  if (!loaded) return std::unexpected(std::move(loaded).error());
  schematic::Sheet* sheet = find_named_sheet(loaded->model, *sheet_name);
  if (!sheet) return sheet_not_found_result(*sheet_name);
  const std::string uuid = sheet->uuid;

  std::vector<const char*> requested;
  std::vector<const char*> changed;
  if (new_name) {
    requested.push_back("name");
    if (schematic::sheet_name(*sheet) != *new_name) {
      schematic::set_sheet_name(*sheet, std::string(*new_name));
      changed.push_back("name");
    }
  }
  if (new_file) {
    // The sheet must keep pointing at a readable child beside the parent.
    if (!is_plain_sheet_file_name(*new_file, true)) {
      return error_text_result("new_file must be a relative .kicad_sch path without parent traversal");
    }
    const fs::path target = sheet_base_folder(platform::utf8_path(*schematic)) / platform::utf8_path(*new_file);
    if (same_path_components(target, platform::utf8_path(*schematic))) {
      return error_text_result("A hierarchical sheet cannot reference its parent file");
    }
    auto info = platform::file_system().path_info(target);
    if (!info || !info->is_regular()) {
      return error_text_result("Child file '" + platform::display_path(target) +
                               "' does not exist \u2014 new_file only repoints the sheet, so the file must already "
                               "exist at that path");
    }
    requested.push_back("file");
    if (schematic::sheet_file(*sheet) != *new_file) {
      // The root's table keeps each part's entries under the sheet's use:
      // another file's parts have none there, and the old file's would stay.
      auto k6 = kicad6_design_of(platform::utf8_path(*schematic), loaded->text);
      if (!k6) return std::unexpected(std::move(k6).error());
      if (*k6) return kicad6_refusal("Pointing a sheet at another file");
      schematic::set_sheet_file(*sheet, std::string(*new_file));
      changed.push_back("file");
    }
  }
  if (x && y) {
    const double rx = schematic_mm(*x);
    const double ry = schematic_mm(*y);
    if (auto problem = coordinate_problem(rx)) return invalid_argument_result("x", std::move(*problem));
    if (auto problem = coordinate_problem(ry)) return invalid_argument_result("y", std::move(*problem));
    requested.push_back("position");
    if (rx != sheet->at.x || ry != sheet->at.y) {
      schematic::move_sheet_to(*sheet, rx, ry);
      changed.push_back("position");
    }
  }
  if (*width && *height) {
    requested.push_back("size");
    if (**width != sheet->width || **height != sheet->height) {
      sheet->width = **width;
      sheet->height = **height;
      changed.push_back("size");
    }
  }
  if (requested.empty()) {
    return error_text_result(
        "No fields to change \u2014 provide at least one of: new_name, new_file, x+y, width+height");
  }
  json summary = sheet_summary(*sheet, project, sheet_page_source(platform::utf8_path(*schematic), loaded->text));
  if (!changed.empty()) {
    auto outcome = commit_sheet_edit(platform::utf8_path(*schematic), loaded->text, loaded->model, uuid, "edit_sheet");
    if (!outcome) return std::unexpected(std::move(outcome).error());
    if (*outcome) return std::move(**outcome);
  }
  return json_text_result(json{{"changed", !changed.empty()},
                               {"changed_fields", field_list(changed)},
                               {"edited", std::string(*sheet_name)},
                               {"requested_fields", field_list(requested)},
                               {"sheet", std::move(summary)}});
}

Result<CallToolResult> move_sheet(const json& args, const ServerContext&) {
  auto schematic = get_string_arg(args, "schematic");
  if (!schematic) return std::unexpected(std::move(schematic).error());
  auto sheet_name = get_str_arg_result(args, "sheet_name");
  if (!sheet_name) return std::move(sheet_name).error();
  auto x_arg = get_number_arg(args, "x");
  if (!x_arg) return std::move(x_arg).error();
  auto y_arg = get_number_arg(args, "y");
  if (!y_arg) return std::move(y_arg).error();
  const double x = schematic_mm(*x_arg);
  const double y = schematic_mm(*y_arg);
  if (auto problem = coordinate_problem(x)) return invalid_argument_result("x", std::move(*problem));
  if (auto problem = coordinate_problem(y)) return invalid_argument_result("y", std::move(*problem));

  auto loaded = load_parent(platform::utf8_path(*schematic));
  if (!loaded) return std::unexpected(std::move(loaded).error());
  schematic::Sheet* sheet = find_named_sheet(loaded->model, *sheet_name);
  if (!sheet) return sheet_not_found_result(*sheet_name);
  const std::string uuid = sheet->uuid;
  const bool moves = x != sheet->at.x || y != sheet->at.y;
  if (moves) {
    schematic::move_sheet_to(*sheet, x, y);
    auto outcome = commit_sheet_edit(platform::utf8_path(*schematic), loaded->text, loaded->model, uuid, "move_sheet");
    if (!outcome) return std::unexpected(std::move(outcome).error());
    if (*outcome) return std::move(**outcome);
  }
  return json_text_result(json{{"changed", moves}, {"moved", std::string(*sheet_name)}, {"x", x}, {"y", y}});
}

Result<CallToolResult> delete_sheet(const json& args, const ServerContext&) {
  auto schematic = get_string_arg(args, "schematic");
  if (!schematic) return std::unexpected(std::move(schematic).error());
  auto sheet_name = get_str_arg_result(args, "sheet_name");
  if (!sheet_name) return std::move(sheet_name).error();

  auto loaded = load_parent(platform::utf8_path(*schematic));
  if (!loaded) return std::unexpected(std::move(loaded).error());
  schematic::Sheet* sheet = find_named_sheet(loaded->model, *sheet_name);
  if (!sheet) return sheet_not_found_result(*sheet_name);
  const std::string child_file = schematic::sheet_file(*sheet);
  auto uuid = sexp::require_item_uuid(sheet->uuid);
  if (!uuid) return std::unexpected(std::move(uuid).error());
  auto command = sexp::delete_items_command(loaded->text, {*uuid}, "Delete sheet");
  if (!command) return std::unexpected(std::move(command).error());
  auto k6 = kicad6_design_of(platform::utf8_path(*schematic), loaded->text);
  if (!k6) return std::unexpected(std::move(k6).error());
  CommitOutcome outcome = std::optional<CallToolResult>();
  if (*k6) {
    // The root's records of the sheet's uses, of the sheets below them and of
    // their parts go with it: KiCad would keep reading a stale one.
    sexp::RootTablesChange tables;
    for (const std::string& use : (*k6)->parent_uses) tables.removed_uses.push_back(schematic::part_use_path(use, *uuid));
    outcome = commit_kicad6_sheet_command(platform::utf8_path(*schematic), loaded->text, *command,
                                          ExpectedSheet{*uuid, std::nullopt}, "delete_sheet", **k6, tables);
  } else {
    outcome = commit_sheet_command(platform::utf8_path(*schematic), loaded->text, *command,
                                   ExpectedSheet{*uuid, std::nullopt}, "delete_sheet");
  }
  if (!outcome) return std::unexpected(std::move(outcome).error());
  if (*outcome) return std::move(**outcome);
  return json_text_result(json{{"child_file_preserved", child_file},
                               {"deleted", std::string(*sheet_name)},
                               {"note",
                                "The child schematic file was not deleted. Remaining sheets' page numbers may "
                                "now have a gap \u2014 call renumber_sheet_pages if needed."}});
}

}  // namespace tolvane::core::sch_hierarchy
