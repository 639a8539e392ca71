// The three files of a new project, byte for byte, and the rule for names
// that can stand as the stem of a project's files.
#include <array>

#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/board_net_form.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/schematic_writers.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tools/project/project_tools.hpp"

namespace tolvane::core::project {

std::string blank_project_file_text(std::string_view name) {
  std::string text;
  text += "{\n";
  text += "  \"meta\": {\n";
  text += "    \"filename\": " + json_quote(std::string(name) + ".kicad_pro") + ",\n";
  text += "    \"version\": 1\n";
  text += "  },\n";
  text += "  \"board\": {\n";
  text += "    \"design_settings\": {}\n";
  text += "  },\n";
  text += "  \"schematic\": {\n";
  text += "    \"legacy_lib_dir\": \"\",\n";
  text += "    \"legacy_lib_list\": []\n";
  text += "  }\n";
  text += "}\n";
  return text;
}

std::string blank_schematic_text(const sexp::KicadFileFormat& format) { return sexp::new_schematic_text_a4(format); }

namespace {

struct BlankBoardLayerRow {
  std::string_view name;
  std::string_view type;
  std::string_view user_name;
  int number_before_9;  // KiCad 6 to 8 numbered layers 0 to 49, copper first
  int number;           // KiCad 9 on: copper even, the others odd
};

// The layers of an empty two-layer board as KiCad writes them, in its order.
constexpr BlankBoardLayerRow kBlankBoardLayers[] = {
    {"F.Cu", "signal", "", 0, 0},
    {"B.Cu", "signal", "", 31, 2},
    {"F.Adhes", "user", "F.Adhesive", 33, 9},
    {"B.Adhes", "user", "B.Adhesive", 32, 11},
    {"F.Paste", "user", "", 35, 13},
    {"B.Paste", "user", "", 34, 15},
    {"F.SilkS", "user", "F.Silkscreen", 37, 5},
    {"B.SilkS", "user", "B.Silkscreen", 36, 7},
    {"F.Mask", "user", "", 39, 1},
    {"B.Mask", "user", "", 38, 3},
    {"Dwgs.User", "user", "User.Drawings", 40, 17},
    {"Cmts.User", "user", "User.Comments", 41, 19},
    {"Edge.Cuts", "user", "", 44, 25},
    {"Margin", "user", "", 45, 27},
    {"F.CrtYd", "user", "F.Courtyard", 47, 31},
    {"B.CrtYd", "user", "B.Courtyard", 46, 29},
    {"F.Fab", "user", "", 49, 35},
    {"B.Fab", "user", "", 48, 33},
};

}  // namespace

std::string blank_board_text(const sexp::KicadFileFormat& format) {
  // KiCad 9 renumbered the layers; each format has its own numbers.
  const bool renumbered = format.major >= 9;
  std::string text = "(kicad_pcb\n" + sexp::format_header_lines(format);
  text += "\t(general\n\t\t(thickness 1.6)\n";
  if (format.major >= 9) text += "\t\t(legacy_teardrops no)\n";
  text += "\t)\n\t(paper \"A4\")\n\t(layers\n";
  for (const BlankBoardLayerRow& row : kBlankBoardLayers) {
    text += "\t\t(" + std::to_string(renumbered ? row.number : row.number_before_9) + " \"" + std::string(row.name) +
            "\" " + std::string(row.type);
    if (!row.user_name.empty()) text += " \"" + std::string(row.user_name) + "\"";
    text += ")\n";
  }
  text += "\t)\n\t(setup\n\t\t(pad_to_mask_clearance 0.05)\n\t)\n";
  // A numbered board declares the empty net 0; a named one has no net table.
  if (auto row = sexp::net_declaration_text(sexp::board_net_form_of_version(format.version), 0, ""))
    text += "\t" + *row + "\n";
  text += ")\n";
  return text;
}

std::optional<std::string> project_name_problem(std::string_view name) {
  if (name.empty()) return "must not be empty";
  if (name == "." || name == "..") return "must be a file name, not '" + std::string(name) + "'";
  // The extension is added to the name: "x.kicad_pro" would make x.kicad_pro.kicad_pro.
  if (text::ends_with_ignore_ascii_case(name, ".kicad_pro")) return "must be given without the .kicad_pro extension";
  for (char c : name) {
    if (c == '/' || c == '\\' || c == ':') return "must be a bare name, not a path";
  }
  // The project travels between systems; Windows refuses these in file
  // names, and a control character has no place in a name KiCad shows.
  static constexpr std::string_view kReserved = "<>\"|?*";
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return "must not contain control characters";
    if (kReserved.find(static_cast<char>(c)) != std::string_view::npos)
      return "must not contain any of the characters < > \" | ? *";
  }
  // Every name made from it must fit the file system's 255 bytes: the
  // longest is the scratch file a save writes beside the schematic,
  // "<name>.kicad_sch.<pid>.<counter>.kicad_tmp". Past that the file layer
  // fails with a misleading "editor lock" or "name too long" midway.
  if (name.size() > kMaxProjectNameBytes) {
    return "is too long: " + std::to_string(name.size()) + " bytes, but at most " +
           std::to_string(kMaxProjectNameBytes) +
           " fit, so that the project's file names (and the scratch and lock files made beside them) stay within "
           "the file system's limit of 255 bytes per name";
  }
  return std::nullopt;
}

std::string path_text(const std::filesystem::path& path) { return sexp::display_path(path); }

}  // namespace tolvane::core::project
