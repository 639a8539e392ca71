// The three files of a new project, byte for byte, and the rule for names
// that can stand as the stem of a project's files.
#include <array>

#include "tolvane_platform/text.hpp"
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

std::string blank_schematic_text() { return sexp::new_schematic_text_a4(); }

std::string_view blank_board_text() {
  static constexpr std::string_view kBoard =
      "(kicad_pcb\n"
      "\t(version 20260206)\n"
      "\t(generator \"tolvane\")\n"
      "\t(generator_version \"10.0\")\n"
      "\t(general\n"
      "\t\t(thickness 1.6)\n"
      "\t)\n"
      "\t(paper \"A4\")\n"
      "\t(layers\n"
      "\t\t(0 \"F.Cu\" signal)\n"
      "\t\t(31 \"B.Cu\" signal)\n"
      "\t\t(32 \"B.Adhes\" user \"B.Adhesive\")\n"
      "\t\t(33 \"F.Adhes\" user \"F.Adhesive\")\n"
      "\t\t(34 \"B.Paste\" user)\n"
      "\t\t(35 \"F.Paste\" user)\n"
      "\t\t(36 \"B.SilkS\" user \"B.Silkscreen\")\n"
      "\t\t(37 \"F.SilkS\" user \"F.Silkscreen\")\n"
      "\t\t(38 \"B.Mask\" user)\n"
      "\t\t(39 \"F.Mask\" user)\n"
      "\t\t(40 \"Dwgs.User\" user \"User.Drawings\")\n"
      "\t\t(41 \"Cmts.User\" user \"User.Comments\")\n"
      "\t\t(44 \"Edge.Cuts\" user)\n"
      "\t\t(45 \"Margin\" user)\n"
      "\t\t(46 \"B.CrtYd\" user \"B.Courtyard\")\n"
      "\t\t(47 \"F.CrtYd\" user \"F.Courtyard\")\n"
      "\t\t(48 \"B.Fab\" user)\n"
      "\t\t(49 \"F.Fab\" user)\n"
      "\t)\n"
      "\t(setup\n"
      "\t\t(pad_to_mask_clearance 0.05)\n"
      "\t)\n"
      ")\n";
  return kBoard;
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
