// How often a call on a KiCad 6 design parses its documents. Such a design
// keeps what KiCad reads of each use of a part in its root's table, so a
// call on a sub-sheet reads the root too, and the sheet list of the design
// walks every sheet file: each of those documents is parsed once a call, by
// whichever reader, and a write proves the text it wrote once. A sheet of a
// later format, alone or used twice by its root, is held to the same.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "../support/document_parses.hpp"
#include "../support/tool_call.hpp"
#include "tolvane_sexp/parse_counts.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::core::test {
namespace {

namespace fs = std::filesystem;
using tolvane::test::IsolatedState;
using tolvane::test::read_text;
using tolvane::test::TempDir;
using tolvane::test::write_text;

constexpr const char* kRoot = "kicad6_hier.kicad_sch";
constexpr const char* kSheet = "amp.kicad_sch";
// The KiCad 9 sheets of unannotated_parts: one its own root, one a root uses
// twice.
constexpr std::string_view kFlat = "unann.kicad_sch";
constexpr std::string_view kReused = "sub.kicad_sch";

// The design that holds `sheet`, copied into `dir` with the libraries the
// placing tools take their parts from: the KiCad 6 hierarchy for its root
// and its sheet, else the KiCad 9 design of unannotated parts whose sheet it
// is (a flat sheet, or a sheet its root uses twice).
fs::path copy_design(const fs::path& dir, std::string_view sheet) {
  const fs::path design = dir / "design";
  const bool six = sheet == kRoot || sheet == kSheet;
  const fs::path source = six ? fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad6-sch-20211123" / "hierarchy"
                              : fs::path(TOLVANE_TEST_FIXTURES) / "unannotated_parts" /
                                    (sheet == kFlat ? "alone" : "reused");
  fs::copy(source, design, fs::copy_options::recursive);
  const fs::path fixtures(TOLVANE_TEST_FIXTURES);
  for (const auto& entry : fs::directory_iterator(fixtures / "templates"))
    fs::copy(entry.path(), design / entry.path().filename(), fs::copy_options::overwrite_existing);
  fs::copy_file(fixtures / "sch_wiring" / "power.kicad_sym", design / "power.kicad_sym",
                fs::copy_options::overwrite_existing);
  std::string table = read_text(design / "sym-lib-table");
  table.insert(table.rfind(')'),
               "\t(lib (name \"power\")(type \"KiCad\")(uri \"${KIPRJMOD}/power.kicad_sym\")(options \"\")(descr \"\"))\n");
  write_text(design / "sym-lib-table", table);
  return design;
}

// Calls `tool` on `sheet` and checks the documents it parsed, and how many of
// them it had parsed before in the call.
void expect_parses(const char* toolset, const char* tool, json args, const fs::path& sheet, std::size_t documents,
                   std::size_t repeats) {
  tolvane::test::ToolCall tools({toolset});
  args["schematic"] = sheet.string();
  sexp::ParseRecorder recorder(sexp::ParseRecorder::Reach::EveryThread);
  const tolvane::test::ToolCall::Answer answer = tools.answer(tool, args);
  EXPECT_FALSE(answer.is_error) << answer.text;
  const tolvane::test::DocumentParses n = tolvane::test::document_parses(recorder);
  EXPECT_EQ(n.documents, documents) << tolvane::test::document_parse_lines(recorder);
  EXPECT_EQ(n.repeats, repeats) << tolvane::test::document_parse_lines(recorder);
}

TEST(Kicad6DesignParses, EachDocumentOfTheDesignIsParsedOnceACall) {
  struct Case {
    const char* what;
    const char* toolset;
    const char* tool;
    const char* sheet;
    json args;
    // The part made "R?" first, in the root's table and in its own
    // Reference field: a part to number.
    const char* unnumbered = nullptr;
    // The root and the sheet file, read; and a write's texts, each proven
    // once before it is written (a text read back as written is not parsed
    // again).
    std::size_t documents;
    std::size_t repeats;
  };
  const json resistor = {{"lib_id", "Device:R"}, {"x", 50.8}, {"y", 50.8}};
  const json batch = {{"components", {{{"lib_id", "Device:R"}, {"x", 30.48}, {"y", 30.48}}}}};
  const json power = {{"power_net", "GND"}, {"x", 101.6}, {"y", 106.68}};
  const json led = {{"template_id", "led_indicator"}, {"position_x", 180}, {"position_y", 30}};
  const char* const flat = kFlat.data();
  const char* const reused = kReused.data();
  const Case cases[] = {
      {"a stub on the root", "sch_wiring", "connect_to_net", kRoot,
       {{"reference", "R1"}, {"pin_number", "2"}, {"net", "NEWNET"}}, nullptr, 2, 0},
      {"a stub on the sheet used twice", "sch_wiring", "connect_to_net", kSheet,
       {{"reference", "R2"}, {"pin_number", "2"}, {"net", "MID"}}, nullptr, 2, 0},
      {"a value on the root", "sch_components", "edit_schematic_component", kRoot,
       {{"reference", "R1"}, {"value", "22k"}}, nullptr, 3, 0},
      {"a value on the sheet", "sch_components", "edit_schematic_component", kSheet,
       {{"reference", "U1"}, {"value", "TL072"}}, nullptr, 3, 0},
      {"a rename on the sheet", "sch_components", "edit_schematic_component", kSheet,
       {{"reference", "R2"}, {"new_reference", "R7"}}, nullptr, 3, 0},
      {"a dry annotation of the root", "sch_components", "annotate_schematic", kRoot,
       {{"dry_run", true}}, "R1", 2, 0},
      {"a dry annotation of the sheet", "sch_components", "annotate_schematic", kSheet,
       {{"dry_run", true}}, "R2", 2, 0},
      {"an annotation of the root", "sch_components", "annotate_schematic", kRoot, json::object(), "R1", 3, 0},
      {"an annotation of the sheet", "sch_components", "annotate_schematic", kSheet, json::object(), "R2", 4, 0},
      {"a wire between pins on the root", "sch_wiring", "connect_pins", kRoot,
       {{"ref1", "R1"}, {"pin1", "1"}, {"ref2", "R1"}, {"pin2", "2"}}, nullptr, 2, 0},
      {"a wire between pins on the sheet", "sch_wiring", "connect_pins", kSheet,
       {{"ref1", "R2"}, {"pin1", "2"}, {"ref2", "U1"}, {"pin2", "1"}}, nullptr, 2, 0},
      // The second pair is routed on the text the first made: that text is
      // parsed once, for it.
      {"two pairs of pins on the sheet", "sch_batch", "batch_connect_pins", kSheet,
       {{"connections", {{{"ref1", "R2"}, {"pin1", "2"}, {"ref2", "U1"}, {"pin2", "1"}},
                         {{"ref1", "U1"}, {"pin1", "1"}, {"ref2", "R2"}, {"pin2", "2"}}}}},
       nullptr, 3, 0},
      {"a part read on the root", "sch_components", "get_schematic_component", kRoot, {{"reference", "R1"}},
       nullptr, 2, 0},
      {"a part read on the sheet", "sch_components", "get_schematic_component", kSheet, {{"reference", "R3"}},
       nullptr, 2, 0},
      {"a part on the root", "sch_components", "add_schematic_component", kRoot, resistor, nullptr, 3, 0},
      {"a part on the sheet", "sch_components", "add_schematic_component", kSheet, resistor, nullptr, 4, 0},
      {"a part on a flat sheet", "sch_components", "add_schematic_component", flat, resistor, nullptr, 2, 0},
      {"a part on a sheet used twice", "sch_components", "add_schematic_component", reused, resistor, nullptr, 3, 0},
      {"a batch on the root", "sch_batch", "batch_place_components", kRoot, batch, nullptr, 3, 0},
      {"a batch on the sheet", "sch_batch", "batch_place_components", kSheet, batch, nullptr, 4, 0},
      {"a batch on a flat sheet", "sch_batch", "batch_place_components", flat, batch, nullptr, 2, 0},
      {"a supply on the root", "sch_wiring", "add_power_symbol", kRoot, power, nullptr, 3, 0},
      {"a supply on the sheet", "sch_wiring", "add_power_symbol", kSheet, power, nullptr, 4, 0},
      {"a supply on a flat sheet", "sch_wiring", "add_power_symbol", flat, power, nullptr, 2, 0},
      {"a template on the root", "templates", "apply_template", kRoot, led, nullptr, 3, 0},
      {"a template on the sheet", "templates", "apply_template", kSheet, led, nullptr, 4, 0},
      {"labels on the root", "sch_batch", "batch_connect_to_net", kRoot,
       {{"net_name", "NEWNET"}, {"pins", {{{"reference", "R1"}, {"pin_number", "2"}}}}}, nullptr, 2, 0},
      {"labels on the sheet", "sch_batch", "batch_connect_to_net", kSheet,
       {{"net_name", "MID"}, {"pins", {{{"reference", "R2"}, {"pin_number", "2"}}}}}, nullptr, 2, 0},
      // A deletion reads the design's table and proves the written sheet;
      // the upkeep's parse of the sheet with the items gone is that proof
      // where no junction comes or goes.
      {"a deletion on the root", "sch_components", "delete_schematic_component", kRoot, {{"reference", "R1"}},
       nullptr, 3, 0},
      {"a deletion on the sheet", "sch_components", "delete_schematic_component", kSheet, {{"reference", "R2"}},
       nullptr, 3, 0},
      {"a deletion on a flat sheet", "sch_components", "delete_schematic_component", flat,
       {{"reference", "R7"}}, nullptr, 2, 0},
      {"a batch deletion on the root", "sch_batch", "batch_delete_schematic_components", kRoot,
       {{"references", {"R1"}}}, nullptr, 3, 0},
      {"a batch deletion on the sheet", "sch_batch", "batch_delete_schematic_components", kSheet,
       {{"references", {"R3"}}}, nullptr, 3, 0},
      {"a batch deletion on a flat sheet", "sch_batch", "batch_delete_schematic_components", flat,
       {{"references", {"R5", "R7"}}}, nullptr, 2, 0},
      {"a wire deleted by its uuid on the sheet", "sch_batch", "batch_delete", kSheet,
       {{"uuids", {"727895c3-502f-48ff-a672-b99cc6704009"}}}, nullptr, 3, 0},
      {"a part and a wire by their uuids on a flat sheet", "sch_batch", "batch_delete", flat,
       {{"uuids", {"7a3c0f00-0000-4000-8000-000000000110", "7a3c0f00-0000-4000-8000-000000000007"}}}, nullptr, 2, 0},
  };
  IsolatedState state;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir("tolvane-six-parses");
    const fs::path design = copy_design(dir.path(), c.sheet);
    if (c.unnumbered) {
      std::string root = read_text(design / kRoot);
      const std::string entry = "(reference \"" + std::string(c.unnumbered) + "\")";
      const std::size_t at = root.find(entry);
      ASSERT_NE(at, std::string::npos);
      root.replace(at, entry.size(), "(reference \"R?\")");
      write_text(design / kRoot, root);
      for (const char* file : {kRoot, kSheet}) {
        std::string text = read_text(design / file);
        const std::string field = "(property \"Reference\" \"" + std::string(c.unnumbered) + "\"";
        if (const std::size_t found = text.find(field); found != std::string::npos) {
          text.replace(found, field.size(), "(property \"Reference\" \"R?\"");
          write_text(design / file, text);
        }
      }
    }
    expect_parses(c.toolset, c.tool, c.args, design / c.sheet, c.documents, c.repeats);
  }
}

// A second call on the design finds the sheet lists the first one kept: it
// parses each document once all the same, where its readers need the trees.
TEST(Kicad6DesignParses, ACallAfterAnotherParsesEachDocumentOnce) {
  IsolatedState state;
  TempDir dir("tolvane-six-parses-again");
  const fs::path design = dir / "six";
  fs::copy(fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad6-sch-20211123" / "hierarchy", design,
           fs::copy_options::recursive);
  tolvane::test::ToolCall tools({"sch_components"});
  const json calls[] = {
      {{"tool", "get_schematic_component"}, {"args", {{"reference", "R3"}}}},
      {{"tool", "annotate_schematic"}, {"args", {{"dry_run", true}}}},
      {{"tool", "get_schematic_component"}, {"args", {{"reference", "U1"}}}},
      {{"tool", "annotate_schematic"}, {"args", {{"dry_run", true}}}},
  };
  for (const json& call : calls) {
    SCOPED_TRACE(call.dump());
    json args = call["args"];
    args["schematic"] = (design / kSheet).string();
    sexp::ParseRecorder recorder(sexp::ParseRecorder::Reach::EveryThread);
    tools.ok(call["tool"].get<std::string>(), args);
    const tolvane::test::DocumentParses n = tolvane::test::document_parses(recorder);
    EXPECT_LE(n.documents, 2u) << tolvane::test::document_parse_lines(recorder);
    EXPECT_EQ(n.repeats, 0u) << tolvane::test::document_parse_lines(recorder);
  }
}

}  // namespace
}  // namespace tolvane::core::test
