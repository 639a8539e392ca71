// How often the tools that change a placed part (its fields, its library
// symbol, its place) and the pin-location queries parse what they read: each
// document of the design once a call, by whichever reader, and a text the
// call wrote, proven before the write, not parsed again when the file reads
// back as that text. On a KiCad 6 design a call on the sheet reads the root
// too, for its table of part uses.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "../../support/document_parses.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_sexp/parse_counts.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::core::write_parses_test {
namespace {

namespace fs = std::filesystem;
using tolvane::test::IsolatedState;
using tolvane::test::TempDir;

enum class Design { SixRoot, SixSheet, Flat, Reused, DemoRoot, DemoSheet };

// The design copied into `dir`, with the libraries a replaced part comes
// from beside its sheets; the sheet a call is made on.
std::optional<fs::path> design_in(const fs::path& dir, Design design) {
  const fs::path fixtures(TOLVANE_TEST_FIXTURES);
  fs::path source;
  const char* sheet = nullptr;
  switch (design) {
    case Design::SixRoot:
    case Design::SixSheet:
      source = fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad6-sch-20211123" / "hierarchy";
      sheet = design == Design::SixRoot ? "kicad6_hier.kicad_sch" : "amp.kicad_sch";
      break;
    case Design::Flat:
      source = fixtures / "unannotated_parts" / "alone";
      sheet = "unann.kicad_sch";
      break;
    case Design::Reused:
      source = fixtures / "unannotated_parts" / "reused";
      sheet = "sub.kicad_sch";
      break;
    case Design::DemoRoot:
    case Design::DemoSheet:
      source = "/usr/share/kicad/demos/complex_hierarchy";
      if (!fs::exists(source)) return std::nullopt;
      sheet = design == Design::DemoRoot ? "complex_hierarchy.kicad_sch" : "ampli_ht.kicad_sch";
      break;
  }
  const fs::path to = dir / "design";
  fs::copy(source, to, fs::copy_options::recursive);
  for (const auto& entry : fs::recursive_directory_iterator(to))
    fs::permissions(entry.path(), fs::perms::owner_write, fs::perm_options::add);
  for (const auto& entry : fs::directory_iterator(fixtures / "templates"))
    fs::copy(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing);
  return to / sheet;
}

TEST(ComponentWriteParses, EachDocumentIsParsedOnceACall) {
  struct Case {
    const char* what;
    Design design;
    const char* toolset;
    const char* tool;
    json args;
    std::size_t documents;
    std::size_t repeats;
  };
  const Case cases[] = {
      {"an annotation on the root", Design::SixRoot, "sch_components", "add_component_annotation",
       {{"reference", "R1"}, {"key", "Note"}, {"value", "checked"}}, 2, 0},
      {"an annotation on the sheet", Design::SixSheet, "sch_components", "add_component_annotation",
       {{"reference", "R2"}, {"key", "Note"}, {"value", "checked"}}, 2, 0},
      {"an annotation on a flat sheet", Design::Flat, "sch_components", "add_component_annotation",
       {{"reference", "R5"}, {"key", "Note"}, {"value", "checked"}}, 1, 0},
      {"an annotation on a demo's sheet", Design::DemoSheet, "sch_components", "add_component_annotation",
       {{"reference", "R201"}, {"key", "Note"}, {"value", "checked"}}, 2, 0},
      {"a group on the root", Design::SixRoot, "sch_components", "group_components",
       {{"references", {"R1"}}, {"group_name", "G1"}}, 2, 0},
      {"a group on the sheet", Design::SixSheet, "sch_components", "group_components",
       {{"references", {"R2", "U1"}}, {"group_name", "G1"}}, 2, 0},
      {"a group on a flat sheet", Design::Flat, "sch_components", "group_components",
       {{"references", {"R5", "R7"}}, {"group_name", "G1"}}, 1, 0},
      {"a group on a demo's root", Design::DemoRoot, "sch_components", "group_components",
       {{"references", {"C101", "C102"}}, {"group_name", "G1"}}, 1, 0},
      {"pins on the root", Design::SixRoot, "sch_components", "get_schematic_pin_locations", {{"reference", "R1"}},
       2, 0},
      {"pins on the sheet", Design::SixSheet, "sch_components", "batch_get_schematic_pin_locations",
       {{"references", {"R2", "U1"}}}, 2, 0},
      {"a batch edit on the root", Design::SixRoot, "sch_batch", "batch_edit_schematic_components",
       {{"edits", {{{"reference", "R1"}, {"value", "47k"}}}}}, 3, 0},
      {"a batch edit on the sheet", Design::SixSheet, "sch_batch", "batch_edit_schematic_components",
       {{"edits", {{{"reference", "R2"}, {"value", "47k"}}}}}, 2, 0},
      {"a batch edit on a flat sheet", Design::Flat, "sch_batch", "batch_edit_schematic_components",
       {{"edits", {{{"reference", "R5"}, {"value", "47k"}}}}}, 1, 0},
      {"a move on a flat sheet", Design::Flat, "sch_components", "move_schematic_component",
       {{"reference", "R5"}, {"x", 30.48}, {"y", 30.48}}, 2, 0},
      {"a rotation on a flat sheet", Design::Flat, "sch_components", "rotate_schematic_component",
       {{"reference", "R5"}, {"rotation", 90}}, 2, 0},
      // A pin a turn or a move takes off a wire on a root that places sheets
      // changes a net named in the whole design: its sheets are read once.
      {"a rotation on a demo's root", Design::DemoRoot, "sch_components", "rotate_schematic_component",
       {{"reference", "C101"}, {"rotation", 90}}, 3, 0},
      {"a region on a flat sheet", Design::Flat, "sch_components", "move_region",
       {{"x1", 0}, {"y1", 0}, {"x2", 300}, {"y2", 300}, {"dx", 2.54}, {"dy", 0}}, 4, 0},
      {"a region on a demo's root", Design::DemoRoot, "sch_components", "move_region",
       {{"x1", 30}, {"y1", 30}, {"x2", 150}, {"y2", 120}, {"dx", 2.54}, {"dy", 0}}, 4, 0},
      {"a region that moves nothing", Design::SixRoot, "sch_components", "move_region",
       {{"x1", 90}, {"y1", 60}, {"x2", 110}, {"y2", 90}, {"dx", 0.1}, {"dy", 0}}, 1, 0},
      {"a replacement on the root", Design::SixRoot, "sch_components", "replace_component",
       {{"reference", "R1"}, {"new_lib_id", "Device:C"}}, 3, 0},
      {"a replacement on a flat sheet", Design::Flat, "sch_components", "replace_component",
       {{"reference", "R5"}, {"new_lib_id", "Device:C"}}, 2, 0},
      {"a replacement on the sheet", Design::SixSheet, "sch_components", "replace_component",
       {{"reference", "R2"}, {"new_lib_id", "Device:C"}}, 3, 0},
      // The symbol a part has already changes no byte: the text as read is
      // what is written, and its tree proves it.
      {"the same symbol on the root", Design::SixRoot, "sch_components", "replace_component",
       {{"reference", "R1"}, {"new_lib_id", "Device:R"}}, 2, 0},
      {"the same symbol on the sheet", Design::SixSheet, "sch_components", "replace_component",
       {{"reference", "R2"}, {"new_lib_id", "Device:R"}}, 2, 0},
      {"the same symbol on a flat sheet", Design::Flat, "sch_components", "replace_component",
       {{"reference", "R5"}, {"new_lib_id", "T:R"}}, 1, 0},
      {"the same symbol on a demo's sheet", Design::DemoSheet, "sch_components", "replace_component",
       {{"reference", "R201"}, {"new_lib_id", "complex_hierarchy:R"}}, 2, 0},
  };
  IsolatedState state;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("tolvane-write-parses");
    const std::optional<fs::path> sheet = design_in(dir.path(), c.design);
    if (!sheet) continue;
    tolvane::test::ToolCall tools({c.toolset});
    json args = c.args;
    args["schematic"] = sheet->string();
    sexp::ParseRecorder recorder(sexp::ParseRecorder::Reach::EveryThread);
    const tolvane::test::ToolCall::Answer answer = tools.answer(c.tool, args);
    EXPECT_FALSE(answer.is_error) << answer.text;
    const tolvane::test::DocumentParses n = tolvane::test::document_parses(recorder);
    EXPECT_EQ(n.documents, c.documents) << tolvane::test::document_parse_lines(recorder);
    EXPECT_EQ(n.repeats, c.repeats) << tolvane::test::document_parse_lines(recorder);
  }
}

}  // namespace
}  // namespace tolvane::core::write_parses_test
