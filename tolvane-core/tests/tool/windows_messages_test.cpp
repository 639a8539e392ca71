// A path on Windows is UTF-16, and a name may hold characters that the
// system's code page lacks. A tool's message names such a path in UTF-8, as
// the caller wrote it, and never fails on it.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "../support/tool_call.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane;
using namespace tolvane::core;
namespace fs = std::filesystem;

TEST(WindowsMessages, AToolNamesANonAsciiPathInUtf8) {
  tolvane::test::IsolatedState state;
  tolvane::test::TempDir dir;
  // "日本 ő 🔌": two ideographs, a letter of Latin-2 and one character above U+FFFF.
  const std::string folder = "\xE6\x97\xA5\xE6\x9C\xAC \xC5\x91 \xF0\x9F\x94\x8C";
  ASSERT_TRUE(fs::create_directory(dir.path() / platform::utf8_path(folder)));
  const std::string base = platform::path_bytes(dir.path()) + "\\" + folder + "\\";

  tolvane::test::ToolCall tools({"library", "sch_components"});

  // The footprint's answer names the file it looked for, as the caller wrote it.
  const std::string footprint = base + "gone.kicad_mod";
  EXPECT_EQ(json::parse(tools.refused_text("set_footprint_metadata", {{"footprint_path", footprint}, {"description", "x"}})),
            (json{{"error", {{"kind", "file_not_found"}, {"path", footprint}}},
                  {"message", "Footprint file not found: '" + footprint + "'"}}));
  // The schematic's argument names the file it spells (read in the code page,
  // it would name another, missing one: "No such file or directory").
  const fs::path schematic = dir.path() / platform::utf8_path(folder) / "empty.kicad_sch";
  {
    std::ofstream out(schematic, std::ios::binary);
    out << "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version \"9.0\")\n"
           "\t(uuid \"6c0f3f63-2b7e-4a35-9d0e-8f2d3c4b5a61\")\n\t(paper \"A4\")\n\t(lib_symbols)\n"
           "\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page \"1\")\n\t\t)\n\t)\n\t(embedded_fonts no)\n)\n";
  }
  const std::string pins =
      tools.refused_text("get_schematic_pin_locations", {{"schematic", base + "empty.kicad_sch"}, {"reference", "R1"}});
  EXPECT_EQ(pins, "Component 'R1' not found");
}
