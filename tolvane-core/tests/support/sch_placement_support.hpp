// A small symbol library and blank sheets for the placement-core tests,
// written as KiCad 9 writes them (tab-indented).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli_support.hpp"
#include "tolvane_schematic_editor/library.hpp"
#include "tolvane_schematic_editor/schematic.hpp"

namespace placement_test {

namespace fs = std::filesystem;
using cli_test::read_file;
using cli_test::TempFolder;
using cli_test::write_file;

inline std::string lib_property(const std::string& name, const std::string& value, const char* at, bool hide = false) {
  std::string out = "\t\t(property \"" + name + "\" \"" + value + "\"\n";
  if (at) out += std::string("\t\t\t(at ") + at + ")\n";
  if (hide) out += "\t\t\t(hide yes)\n";
  return out + "\t\t\t(effects\n\t\t\t\t(font\n\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n";
}

inline std::string lib_pin(const char* number, double x, double y, int angle) {
  return "\t\t\t(pin passive line\n\t\t\t\t(at " + cli_test::json(x).dump() + " " + cli_test::json(y).dump() + " " +
         std::to_string(angle) + ")\n\t\t\t\t(length 1.27)\n\t\t\t\t(name \"~\"\n\t\t\t\t\t(effects\n\t\t\t\t\t\t(font\n"
         "\t\t\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t\t\t)\n\t\t\t\t\t)\n\t\t\t\t)\n\t\t\t\t(number \"" +
         number + "\"\n\t\t\t\t\t(effects\n\t\t\t\t\t\t(font\n\t\t\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t\t\t)\n"
                  "\t\t\t\t\t)\n\t\t\t\t)\n\t\t\t)\n";
}

// Lib:R: Reference and Value without positions (so the defaults apply), a
// further field MPN and a ki_ keyword; pins 1 (0, 3.81) and 2 (0, -3.81).
// Lib:Dual: two units. Lib:PWR: a '#PWR' symbol. Lib:Angled: field angle -90.
inline std::string library_text() {
  std::string out = "(kicad_symbol_lib\n\t(version 20241209)\n\t(generator \"kicad_symbol_editor\")\n"
                    "\t(generator_version \"9.0\")\n";
  out += "\t(symbol \"R\"\n\t\t(exclude_from_sim no)\n\t\t(in_bom yes)\n\t\t(on_board yes)\n" +
         lib_property("Reference", "R", nullptr) + lib_property("Value", "", nullptr) +
         lib_property("Footprint", "Resistor_SMD:R_0402", "0 0 0", true) + lib_property("Datasheet", "~", "0 0 0", true) +
         lib_property("Description", "Resistor", "0 0 0", true) + lib_property("MPN", "RC0402", "2.54 1.27 90", true) +
         lib_property("ki_keywords", "R res", "0 0 0", true) + "\t\t(symbol \"R_1_1\"\n" + lib_pin("1", 0, 3.81, 270) +
         lib_pin("2", 0, -3.81, 90) + "\t\t)\n\t)\n";
  out += "\t(symbol \"Dual\"\n\t\t(exclude_from_sim no)\n\t\t(in_bom yes)\n\t\t(on_board yes)\n" +
         lib_property("Reference", "U", "0 5.08 0") + lib_property("Value", "Dual", "0 -5.08 0") +
         "\t\t(symbol \"Dual_1_1\"\n" + lib_pin("1", -5.08, 0, 0) + "\t\t)\n\t\t(symbol \"Dual_2_1\"\n" +
         lib_pin("2", -5.08, 0, 0) + "\t\t)\n\t)\n";
  out += "\t(symbol \"PWR\"\n\t\t(power)\n\t\t(exclude_from_sim no)\n\t\t(in_bom yes)\n\t\t(on_board yes)\n" +
         lib_property("Reference", "#PWR", "0 -6.35 0", true) + lib_property("Value", "VCC", "0 3.81 0") +
         "\t\t(symbol \"PWR_1_1\"\n" + lib_pin("1", 0, 0, 90) + "\t\t)\n\t)\n";
  out += "\t(symbol \"Angled\"\n\t\t(exclude_from_sim no)\n\t\t(in_bom yes)\n\t\t(on_board yes)\n" +
         lib_property("Reference", "J", "0 3.81 -90") + lib_property("Value", "Angled", "0 -3.81 180") +
         "\t\t(symbol \"Angled_1_1\"\n" + lib_pin("1", 0, 0, 0) + "\t\t)\n\t)\n";
  return out + ")\n";
}

inline constexpr const char* kRootUuid = "7a0e0000-0000-4000-8000-000000000001";

inline std::string blank_sheet(const std::string& items = "") {
  return std::string("(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version \"9.0\")\n"
                     "\t(uuid \"") +
         kRootUuid + "\")\n\t(paper \"A4\")\n\t(lib_symbols\n\t)\n" + items +
         "\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page \"1\")\n\t\t)\n\t)\n\t(embedded_fonts no)\n)\n";
}

// A folder with Lib.kicad_sym and a standalone sheet main.kicad_sch.
struct Workspace {
  TempFolder dir;
  fs::path sheet = dir / "main.kicad_sch";
  explicit Workspace(const std::string& sheet_text = blank_sheet()) {
    write_file(dir / "Lib.kicad_sym", library_text());
    write_file(sheet, sheet_text);
  }
  tolvane::schematic::SymbolLibraryResolver resolver() const {
    fs::path folder = dir.path();
    return [folder](std::string_view nickname) { return std::vector<fs::path>{folder / (std::string(nickname) + ".kicad_sym")}; };
  }
  tolvane::schematic::Schematic load() const {
    auto model = tolvane::schematic::read_schematic_document(sheet);
    EXPECT_TRUE(model) << (model ? "" : model.error().message());
    return model ? std::move(*model) : tolvane::schematic::Schematic{};
  }
};

// Whether `after` is `before` with two or more line feeds appended: what a
// writer that appends one before each try of a tool leaves once the tool,
// having read the sheet again after losing, gave up.
inline bool only_lines_appended(const std::string& after, const std::string& before) {
  return after.size() > before.size() + 1 && after.starts_with(before) &&
         after.find_first_not_of('\n', before.size()) == std::string::npos;
}

}  // namespace placement_test
