// A part that carries a record another project left on it (a sheet copied
// between projects keeps them) is found by the designators KiCad reads for
// it in this project only: each tool that takes a reference refuses the
// other project's designator as it refuses any reference KiCad's netlist
// lacks, and writes nothing, while the designator KiCad does read still
// names the part.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../support/tool_context.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
using namespace tolvane;
using core::json;

namespace foreign_records_test {

std::string answer_text(const core::CallToolResult& r) { return r.first_text() ? *r.first_text() : std::string(); }

// R1's record in the demo, and the same followed by one of another project.
constexpr std::string_view kOwnRecord =
    "\t\t\t(project \"ecc83-pp\"\n\t\t\t\t(path \"/28f865a0-4433-4a53-bbd7-b62f276848e4\"\n"
    "\t\t\t\t\t(reference \"R1\")\n\t\t\t\t\t(unit 1)\n\t\t\t\t)\n\t\t\t)\n";
constexpr std::string_view kOldRecord =
    "\t\t\t(project \"old\"\n\t\t\t\t(path \"/0ld\"\n\t\t\t\t\t(reference \"R99\")\n\t\t\t\t\t(unit 1)\n"
    "\t\t\t\t)\n\t\t\t)\n";

class ForeignRecordsAgainstKicad : public ::testing::TestWithParam<kit::Version> {};

TEST_P(ForeignRecordsAgainstKicad, AnotherProjectsDesignatorNamesNoPart) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  tolvane::test::IsolatedState state;
  const fs::path sheet = kit::copy_demo(kicad, "ecc83", dir.path()) / "ecc83-pp.kicad_sch";
  std::string text = tolvane::test::read_text(sheet);
  const std::size_t at = text.find(kOwnRecord);
  ASSERT_NE(at, std::string::npos);
  text.insert(at + kOwnRecord.size(), kOldRecord);
  tolvane::test::write_text(sheet, text);

  // KiCad reads the part as R1 and knows no R99.
  auto before = kit::netlist(kicad, sheet);
  ASSERT_TRUE(before) << before.error();
  ASSERT_NE(before->component("R1"), nullptr);
  ASSERT_EQ(before->component("R99"), nullptr);

  auto ctx = tolvane::test::tool_context({"sch_components"});
  auto call = [&](const std::string& tool, json args) {
    args["schematic"] = sheet.string();
    return core::serve_tool_call(ctx, core::CallToolParams{tool, std::move(args)});
  };
  struct Case {
    const char* tool;
    json args;
  };
  const Case cases[] = {
      {"get_schematic_pin_locations", {}},
      {"get_schematic_component", {}},
      {"edit_schematic_component", {{"value", "2.2k"}}},
      {"move_schematic_component", {{"x", 101.6}, {"y", 101.6}}},
      {"rotate_schematic_component", {{"rotation", 90}}},
      {"delete_schematic_component", {}},
  };
  for (const Case& c : cases) {
    json args = c.args;
    args["reference"] = "R99";
    const core::CallToolResult r = call(c.tool, args);
    EXPECT_TRUE(r.is_error) << c.tool << ": " << answer_text(r);
    EXPECT_NE(answer_text(r).find("R99"), std::string::npos) << c.tool << ": " << answer_text(r);
    EXPECT_EQ(tolvane::test::read_text(sheet), text) << c.tool << " wrote the sheet";
  }
  for (const char* tool : {"get_schematic_pin_locations", "get_schematic_component"}) {
    const core::CallToolResult r = call(tool, {{"reference", "R1"}});
    EXPECT_FALSE(r.is_error) << tool << ": " << answer_text(r);
  }
  const core::CallToolResult edited = call("edit_schematic_component", {{"reference", "R1"}, {"value", "2.2k"}});
  ASSERT_FALSE(edited.is_error) << answer_text(edited);
  auto after = kit::netlist(kicad, sheet);
  ASSERT_TRUE(after) << after.error();
  ASSERT_NE(after->component("R1"), nullptr);
  EXPECT_EQ(after->component("R1")->value, "2.2k");
  EXPECT_EQ(after->component("R99"), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Versions, ForeignRecordsAgainstKicad, TOLVANE_KICAD_VERSIONS);

}  // namespace foreign_records_test
