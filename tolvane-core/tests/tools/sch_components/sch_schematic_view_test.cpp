// get_schematic_view against the kicad-cli stand-in, with the views root
// under a temporary folder of the test's own.
#include <gtest/gtest.h>

#include "../../support/cli_support.hpp"
#include "../../support/sch_placement_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/schematic/sheet_view.hpp"

namespace tolvane::core::test {
namespace {

using namespace cli_test;

// Runs get_schematic_view through the tool table and checks both the JSON answer and the files
// left on disk. The environment guard points the temporary directory at tmp, so the views land
// under tmp/tolvane-schematic-views, where the tests can list them. Member order matters: the
// guard reads the path of tmp, so tmp is built before it and outlives it. The schematics
// themselves live in a second folder, so nothing written beside them is mistaken for a view.
struct ViewTest : ::testing::Test {
  TempFolder tmp;
  EnvGuard tmpdir{tolvane::test::kTempDirVariable, tmp.path().c_str()};
  TempFolder project;
  tolvane::test::ToolCall tools{{"sch_components"}, ServerOptions{.kicad_cli = standin()}};

  // The tool's row run straight, so that a failure that is no refusal is
  // seen as it is.
  Result<CallToolResult> view(const std::string& schematic) {
    return tools.handle("get_schematic_view", json{{"schematic", schematic}});
  }
};

TEST_F(ViewTest, RendersPublishesAndReplaces) {
  fs::path sheet = project / "main.kicad_sch";
  write_file(sheet, placement_test::blank_sheet());
  auto first = view(sheet.string());
  ASSERT_TRUE(first) << first.error().describe();
  json r = json::parse(*first->first_text());
  const fs::path svg = r["svg"].get<std::string>();
  EXPECT_EQ(svg, schematic_view_dir(sheet.string()) / "main.svg");
  EXPECT_EQ(r["format"], "svg");
  EXPECT_EQ(r["schematic"], sheet.string());
  EXPECT_EQ(r["bytes"], fs::file_size(svg));
  EXPECT_NE(read_file(svg).find("<svg"), std::string::npos);

  auto second = view(sheet.string());
  ASSERT_TRUE(second);
  EXPECT_EQ(json::parse(*second->first_text())["svg"], r["svg"]);
  EXPECT_EQ(entries(svg.parent_path()), (std::vector<std::string>{"main.svg"}));
  EXPECT_EQ(entries(tmp / "tolvane-schematic-views").size(), 1u) << "no staging folder is left behind";

  // The same file named by a relative path gets a folder of its own.
  fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the assertion: a
  // failing ASSERT_TRUE leaves the test at once and would strand later tests in this folder.
  fs::current_path(project.path());
  auto relative = view("main.kicad_sch");
  fs::current_path(cwd);
  ASSERT_TRUE(relative);
  EXPECT_NE(json::parse(*relative->first_text())["svg"], r["svg"]);
}

TEST_F(ViewTest, ExtraSheetsUpperCaseAndEmptyFiles) {
  fs::path sheet = project / "amp.kicad_sch";
  write_file(sheet, placement_test::blank_sheet());
  {
    // Three files come out of the export, and the check below expects two published: notes.SVG,
    // with its upper-case ending, is left out.
    Scenario s(json::object({{"files", {{"{stem}.svg", "<svg>root</svg>"}, {"{stem}-power.svg", "<svg/>"}, {"notes.SVG", "<svg/>"}}}}));
    auto r = view(sheet.string());
    ASSERT_TRUE(r) << r.error().describe();
    json body = json::parse(*r->first_text());
    // The size is that of the root sheet alone: <svg>root</svg> is 5 + 4 + 6 = 15 bytes, and the 6
    // bytes of amp-power.svg are not added.
    EXPECT_EQ(body["bytes"], 15);
    EXPECT_EQ(entries(schematic_view_dir(sheet.string())), (std::vector<std::string>{"amp-power.svg", "amp.svg"}));
  }
  fs::path other = project / "empty.kicad_sch";
  write_file(other, placement_test::blank_sheet());
  Scenario empty(json::object({{"files", {{"{stem}.svg", {{"empty", true}}}}}}));
  auto refused = view(other.string());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("export reported success but created an empty file at"), std::string::npos)
      << refused.error().message();
  // A refused export still leaves the view folder in place, but with nothing published in it.
  EXPECT_TRUE(fs::exists(schematic_view_dir(other.string())));
  EXPECT_TRUE(entries(schematic_view_dir(other.string())).empty());

  Scenario none;
  auto missing = view((project / "gone.kicad_sch").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(entries(schematic_view_dir((project / "gone.kicad_sch").string())).empty());
}

}  // namespace
}  // namespace tolvane::core::test
