// Editing, moving and deleting one sheet of a saved parent. The child file a
// sheet points at is never read, written, renamed or deleted here; a repoint
// must name a file that already exists beside the parent, so the parent
// never points at nothing. Every write goes through the one-sheet write path.
#include <cctype>
#include <cmath>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tools/sch_hierarchy/hierarchy_tools.hpp"

namespace tolvane::core::sch_hierarchy {
namespace fs = std::filesystem;

// Reads an optional length that must stay positive after rounding. A missing or null argument
// gives nullopt, so the caller can tell "not given" from a bad value, which is refused under the
// argument's name. The number returned is the rounded one, ready to be compared with the model and
// stored in it.
Result<std::optional<double>> positive_mm_argument(const json& args, std::string_view name) {
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  const std::string field(name);
  if (!it->is_number()) return std::unexpected(refuse_argument(field, "must be a number greater than zero"));
  const double value = it->get<double>();
  // The comparison is negated so that NaN, which compares false with everything, is refused too.
  if (!(value > 0)) return std::unexpected(refuse_argument(field, "must be greater than zero"));
  // The remaining checks look at the rounded value because rounding can spoil a good argument:
  // 0.00004 passes the test above, yet becomes 0 at a resolution of 0.0001.
  const double rounded = schematic_mm(value);
  if (!std::isfinite(rounded)) {
    return std::unexpected(refuse_argument(field, "does not remain finite at the schematic resolution of 0.0001 mm"));
  }
  if (!(rounded > 0)) {
    return std::unexpected(refuse_argument(field, "rounds to zero at the schematic resolution of 0.0001 mm"));
  }
  // The s-expression layer has its own limits on a width; asking it here turns a value it would
  // not take into an argument refusal, before a model is changed.
  if (auto problem = sexp::value_problem(sexp::ValueKind::width, rounded))
    return std::unexpected(refuse_argument(field, std::move(*problem)));
  return rounded;
}

// Accepts a relative path that ends in a .kicad_sch name and never climbs with "..". With
// allow_inner_dot, "sub/./a.kicad_sch" passes, but a leading dot as in "./a.kicad_sch" is refused
// either way. Only the text is judged; the disk is not consulted.
bool is_plain_sheet_file_name(std::string_view name, bool allow_inner_dot) {
  // "C:" is a drive on Windows; it is refused on every system, so that the
  // same arguments are refused wherever the server runs.
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return false;
  const fs::path path = platform::utf8_path(std::string(name));
  // The root parts are tested apart from is_absolute because on Windows a path such as
  // "\a.kicad_sch" or "C:a.kicad_sch" has a root part without being absolute.
  if (path.empty() || path.is_absolute() || path.has_root_name() || path.has_root_directory()) return false;
  bool first = true;
  std::string last;
  for (const fs::path& component : path) {
    const std::string part = platform::path_bytes(component);
    if (part == "..") return false;
    if (part == ".") {
      if (first || !allow_inner_dot) return false;
    } else if (!part.empty()) {
      // Remembers the latest real component, so that after the loop it holds the file name whose
      // extension is tested.
      last = part;
    }
    first = false;
  }
  if (last.empty()) return false;
  const fs::path file = platform::utf8_path(last);
  // A bare ".kicad_sch" fails because std::filesystem treats a leading-dot name as all stem with
  // no extension. "..kicad_sch" does have the extension, but its stem is ".", hence the last test.
  return file.extension() == ".kicad_sch" && !file.stem().empty() && file.stem() != ".";
}

// An empty folder, which is what parent_path gives for a bare file name, means the current
// directory. A failed lookup counts as absent, as does something that is not a directory.
bool folder_exists(const fs::path& folder) {
  auto info = platform::file_system().path_info(folder.empty() ? fs::path(".") : folder);
  return info && info->is_directory();
}

// Unlike its neighbours this reports failure by throwing filesystem_error, not through a Result,
// so a caller that returns Result must expect the exception to pass through it.
fs::path absolute_path(const fs::path& path) {
  auto made = platform::file_system().absolute(path);
  if (!made)
    throw fs::filesystem_error("cannot make absolute path", path,
                               std::error_code(made.error(), std::generic_category()));
  return *made;
}

// Compares text only, after folding "." and "..": "a/./b.kicad_sch" equals "a/b.kicad_sch". Links
// are not resolved, and a relative path does not equal its absolute form, so build both sides from
// the same base.
bool same_path_components(const fs::path& a, const fs::path& b) {
  return a.lexically_normal().compare(b.lexically_normal()) == 0;
}

namespace {

// Keeps the order in which the fields were handled: name, file, position, size.
json field_list(const std::vector<const char*>& tokens) {
  json out = json::array();
  for (const char* token : tokens) out.push_back(token);
  return out;
}

}  // namespace

Result<SheetRequest> read_sheet(const json& args) {
  SheetRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.sheet_name, text_arg(args, "sheet_name", Missing::AsInvalidArgument));
  return request;
}

// Reads the arguments and settles which combinations make sense; the checks that need the parent
// file or its sheet are left to edit_sheet.
Result<EditSheetRequest> read_edit_sheet(const json& args) {
  EditSheetRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.sheet_name, text_arg(args, "sheet_name", Missing::AsInvalidArgument));
  // Must follow the reading of schematic, whose stem is the default project name.
  request.project = project_name_arg(args, request.schematic);
  TOLVANE_ASSIGN_OR_RETURN(request.width, positive_mm_argument(args, "width"));
  TOLVANE_ASSIGN_OR_RETURN(request.height, positive_mm_argument(args, "height"));
  TOLVANE_ASSIGN_OR_RETURN(request.new_name, optional_text_arg(args, "new_name"));
  TOLVANE_ASSIGN_OR_RETURN(request.new_file, optional_text_arg(args, "new_file"));
  // The position is kept as given here. Rounding and the range check wait for edit_sheet, which
  // does them only when both halves are present, while width and height are already rounded.
  request.x = optional_number_arg(args, "x");
  request.y = optional_number_arg(args, "y");
  const std::optional<double>& x = request.x;
  const std::optional<double>& y = request.y;
  const std::optional<double>& width = request.width;
  const std::optional<double>& height = request.height;
  // Half of a pair beside another change would be dropped while the call
  // reports success, so it is refused; half of one alone is a call with
  // nothing to change.
  const bool whole_change = request.new_name || request.new_file || (x && y) || (width && height);
  // With new_name and x but no y, the refusal names y, the argument the caller has to add.
  if (whole_change && x.has_value() != y.has_value())
    return std::unexpected(
        refuse_argument(x ? "y" : "x", std::string("must be given together with ") + (x ? "x" : "y")));
  if (whole_change && width.has_value() != height.has_value())
    return std::unexpected(refuse_argument(width ? "height" : "width",
                                           std::string("must be given together with ") + (width ? "width" : "height")));
  return request;
}

// Applies the requested changes to the parent's model in memory and commits them in one write at
// the end. Each refusal before that write leaves the file as it was, even when an earlier field
// has already been changed in the model.
Result<CallToolResult> edit_sheet(const EditSheetRequest& request, const ServerContext&) {
  const fs::path schematic = platform::utf8_path(request.schematic);
  const std::string& sheet_name = request.sheet_name;
  TOLVANE_ASSIGN_OR_RETURN(auto loaded, load_parent(schematic));
  // Points into loaded.model, so edits through it are what the commit later writes; loaded must
  // outlive it.
  schematic::Sheet* sheet = find_named_sheet(loaded.model, sheet_name);
  if (!sheet) return std::unexpected(sheet_not_found(sheet_name));
  // The commit finds the sheet by UUID, since its name may be changed below.
  const std::string uuid = sheet->uuid;

  // Two lists, because asking for a value the sheet already has is a success without a change: a
  // new_name equal to the current one gives requested ["name"] and changed [].
  std::vector<const char*> requested;
  std::vector<const char*> changed;
  if (request.new_name) {
    requested.push_back("name");
    if (schematic::sheet_name(*sheet) != *request.new_name) {
      schematic::set_sheet_name(*sheet, *request.new_name);
      changed.push_back("name");
    }
  }
  if (const auto& new_file = request.new_file) {
    // The sheet must keep pointing at a readable child beside the parent.
    if (!is_plain_sheet_file_name(*new_file, true)) {
      return std::unexpected(refuse_text("new_file must be a relative .kicad_sch path without parent traversal"));
    }
    // The new file is resolved against the parent's base folder, not the server's working
    // directory.
    const fs::path target = sheet_base_folder(schematic) / platform::utf8_path(*new_file);
    if (same_path_components(target, schematic)) {
      return std::unexpected(refuse_text("A hierarchical sheet cannot reference its parent file"));
    }
    auto info = platform::file_system().path_info(target);
    if (!info || !info->is_regular()) {
      return std::unexpected(refuse_text("Child file '" + platform::display_path(target) +
                                         "' does not exist \u2014 new_file only repoints the sheet, so the file must "
                                         "already exist at that path"));
    }
    requested.push_back("file");
    // The stored text is compared, not the file it leads to, so "sub/./a.kicad_sch" replaces
    // "sub/a.kicad_sch" and counts as a change. The checks above run even when the text is the
    // same.
    if (schematic::sheet_file(*sheet) != *new_file) {
      // The root's table keeps each part's entries under the sheet's use:
      // another file's parts have none there, and the old file's would stay.
      TOLVANE_ASSIGN_OR_RETURN(auto k6, kicad6_design_of(schematic, loaded.text));
      if (k6) return std::unexpected(kicad6_refusal("Pointing a sheet at another file"));
      schematic::set_sheet_file(*sheet, *new_file);
      changed.push_back("file");
    }
  }
  if (request.x && request.y) {
    // Rounded before the comparison below, so a difference finer than the resolution does not
    // cause a write.
    const double rx = schematic_mm(*request.x);
    const double ry = schematic_mm(*request.y);
    if (auto problem = coordinate_problem(rx)) return std::unexpected(refuse_argument("x", std::move(*problem)));
    if (auto problem = coordinate_problem(ry)) return std::unexpected(refuse_argument("y", std::move(*problem)));
    requested.push_back("position");
    if (rx != sheet->at.x || ry != sheet->at.y) {
      schematic::move_sheet_to(*sheet, rx, ry);
      changed.push_back("position");
    }
  }
  if (request.width && request.height) {
    requested.push_back("size");
    if (*request.width != sheet->width || *request.height != sheet->height) {
      sheet->width = *request.width;
      sheet->height = *request.height;
      // Must come after both dimensions are stored, as the pins are placed from the sheet's own
      // box.
      place_pins_on_edges(*sheet);
      changed.push_back("size");
    }
  }
  // Tests requested, not changed: a call that asks only for current values goes on and reports
  // changed as false.
  if (requested.empty()) {
    return std::unexpected(
        refuse_text("No fields to change \u2014 provide at least one of: new_name, new_file, x+y, width+height"));
  }
  // Reuses the parent's tree when loading left one, which spares a second parse of the same text.
  const SheetPageSource pages = loaded.tree ? sheet_page_source(schematic, loaded.text, loaded.tree->root())
                                            : sheet_page_source(schematic, loaded.text);
  // Built from the edited model, so it shows the new values, while page numbers come from the text
  // as read.
  json summary = sheet_summary_json(sheet_summary(*sheet, request.project, pages));
  SheetPinConnections connections;
  // Without a change the file is not written, and the connection lists in the answer keep their
  // initial values.
  if (!changed.empty())
    TOLVANE_TRY(commit_sheet_edit(schematic, loaded.text, loaded.model, uuid, "edit_sheet", loaded.tree_as_read(),
                                  nullptr, &connections));
  return json_text_result(std::move(connections).added_to(
      json{{"changed", !changed.empty()},
           {"changed_fields", field_list(changed)},
           {"edited", sheet_name},
           {"requested_fields", field_list(requested)},
           {"sheet", std::move(summary)}}));
}

// Both coordinates are required here, so no half pair can occur. They are rounded and
// range-checked before the parent is loaded.
Result<MoveSheetRequest> read_move_sheet(const json& args) {
  MoveSheetRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.sheet_name, text_arg(args, "sheet_name", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(const double x, number_arg(args, "x"));
  TOLVANE_ASSIGN_OR_RETURN(const double y, number_arg(args, "y"));
  request.x = schematic_mm(x);
  request.y = schematic_mm(y);
  if (auto problem = coordinate_problem(request.x)) return std::unexpected(refuse_argument("x", std::move(*problem)));
  if (auto problem = coordinate_problem(request.y)) return std::unexpected(refuse_argument("y", std::move(*problem)));
  return request;
}

Result<CallToolResult> move_sheet(const MoveSheetRequest& request, const ServerContext&) {
  const fs::path schematic = platform::utf8_path(request.schematic);
  TOLVANE_ASSIGN_OR_RETURN(auto loaded, load_parent(schematic));
  schematic::Sheet* sheet = find_named_sheet(loaded.model, request.sheet_name);
  if (!sheet) return std::unexpected(sheet_not_found(request.sheet_name));
  const std::string uuid = sheet->uuid;
  // The request is already rounded, so exact comparison decides whether to write; moving a sheet
  // to where it stands succeeds with changed false.
  const bool moves = request.x != sheet->at.x || request.y != sheet->at.y;
  SheetPinConnections connections;
  if (moves) {
    schematic::move_sheet_to(*sheet, request.x, request.y);
    TOLVANE_TRY(commit_sheet_edit(schematic, loaded.text, loaded.model, uuid, "move_sheet", loaded.tree_as_read(),
                                  nullptr, &connections));
  }
  // Reports the rounded coordinates, which can differ from the arguments.
  return json_text_result(std::move(connections).added_to(
      json{{"changed", moves},
           {"moved", request.sheet_name},
           {"x", request.x},
           {"y", request.y}}));
}

// Removes the sheet's item by UUID instead of rewriting the model, then takes one of two write
// paths, depending on whether the parent belongs to a KiCad 6 design with root tables.
Result<CallToolResult> delete_sheet(const SheetRequest& request, const ServerContext&) {
  const fs::path schematic = platform::utf8_path(request.schematic);
  TOLVANE_ASSIGN_OR_RETURN(auto loaded, load_parent(schematic));
  schematic::Sheet* sheet = find_named_sheet(loaded.model, request.sheet_name);
  if (!sheet) return std::unexpected(sheet_not_found(request.sheet_name));
  // Copied out now for the answer, which names the file left behind.
  const std::string child_file = schematic::sheet_file(*sheet);
  // Deletion is addressed by UUID alone, so a sheet without a usable one is refused before a
  // command is built.
  TOLVANE_ASSIGN_OR_RETURN(auto uuid, sexp::require_item_uuid(sheet->uuid));
  // The parent's items are listed once, from its tree as read, for the
  // command and its application.
  TOLVANE_ASSIGN_OR_RETURN(auto items, loaded.tree ? sexp::schematic_top_level_items(loaded.text, loaded.tree->root())
                            : sexp::schematic_top_level_items(loaded.text));
  TOLVANE_ASSIGN_OR_RETURN(auto command, sexp::delete_items_command(loaded.text, items, {uuid}, "Delete sheet"));
  TOLVANE_ASSIGN_OR_RETURN(auto k6, kicad6_design_of(schematic, loaded.text, loaded.tree_as_read()));
  if (k6) {
    // The root's records of the sheet's uses, of the sheets below them and of
    // their parts go with it: KiCad would keep reading a stale one.
    sexp::RootTablesChange tables;
    // A sheet has one record path for each use of its parent: a parent used twice gives two paths
    // to remove, each the parent's use followed by this sheet's UUID.
    for (const std::string& use : (k6)->parent_uses) tables.removed_uses.push_back(schematic::part_use_path(use, uuid));
    TOLVANE_TRY(commit_kicad6_sheet_command(schematic, loaded.text, items, command, ExpectedSheet{uuid, std::nullopt},
                                            "delete_sheet", *k6, tables));
  } else {
    // ExpectedSheet without a node tells the proofs that no sheet with this UUID may remain.
    TOLVANE_TRY(
        commit_sheet_command(schematic, loaded.text, items, command, ExpectedSheet{uuid, std::nullopt}, "delete_sheet"));
  }
  return json_text_result(json{{"child_file_preserved", child_file},
                               {"deleted", request.sheet_name},
                               {"note",
                                "The child schematic file was not deleted. Remaining sheets' page numbers may "
                                "now have a gap \u2014 call renumber_sheet_pages if needed."}});
}

}  // namespace tolvane::core::sch_hierarchy
