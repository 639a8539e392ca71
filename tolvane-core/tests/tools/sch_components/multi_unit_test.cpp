// The tools that change a part's shared fields, on a part whose units stand
// on several sheets (the KiCad 9 fixture multi_unit: U1's unit A on the root,
// a symbol on a sheet placed twice that is U1's unit B in one use and U2's in
// the other, U2's unit A on a third sheet). edit_schematic_component changes
// every unit of both parts and says where; the tools that write one sheet
// refuse, naming the other sheets, and write nothing.
#include <gtest/gtest.h>

#include <map>

#include "../../support/tool_call.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane;
using namespace tolvane::core;

namespace {

namespace fs = std::filesystem;
using tolvane::test::read_text;

std::string text_of(const CallToolResult& r) { return r.first_text() ? *r.first_text() : std::string(); }

class MultiUnitSheets : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad9-sch-20250114" / "multi_unit", dir_.path(),
             fs::copy_options::recursive);
  }
  std::map<std::string, std::string> texts() const {
    std::map<std::string, std::string> out;
    for (const char* f : {"dual.kicad_sch", "half.kicad_sch", "other.kicad_sch"}) out[f] = read_text(dir_.path() / f);
    return out;
  }
  fs::path sheet(const char* name) const { return dir_.path() / name; }

  tolvane::test::TempDir dir_;
  tolvane::test::IsolatedState state_;
  tolvane::test::ToolCall tools_{"sch_components", "sch_batch"};
};

TEST_F(MultiUnitSheets, ToolsThatWriteOneSheetRefuseAPartWithUnitsOnOthers) {
  const auto before = texts();
  const std::string root = sheet("dual.kicad_sch").string();
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"add_component_annotation", {{"schematic", root}, {"reference", "U1"}, {"key", "MPN"}, {"value", "x"}}},
           {"group_components", {{"schematic", root}, {"references", {"U1"}}, {"group_name", "amps"}}},
           {"batch_edit_schematic_components", {{"schematic", root}, {"edits", {{{"reference", "U1"}, {"value", "x"}}}}}}}) {
    const CallToolResult r = tools_.call(tool, args);
    const std::string answer = text_of(r);
    // The batch tool answers in JSON, where a path's '\' is doubled.
    const bool json_answer = tool.starts_with("batch_");
    for (const char* other : {"half.kicad_sch", "other.kicad_sch"}) {
      const std::string shown = json_answer ? tolvane::test::json_path_text(sheet(other)) : sheet(other).string();
      EXPECT_NE(answer.find(shown), std::string::npos) << tool << ": " << answer;
    }
    EXPECT_NE(answer.find("edit_schematic_component changes every unit"), std::string::npos) << tool << ": " << answer;
    EXPECT_EQ(texts(), before) << tool;
  }
}

TEST_F(MultiUnitSheets, AnEditReachesEveryUnitOfThePartsAndSaysWhere) {
  const CallToolResult r = tools_.call("edit_schematic_component",
                                {{"schematic", sheet("dual.kicad_sch").string()}, {"reference", "U1"}, {"value", "TL082"}});
  ASSERT_FALSE(r.is_error) << text_of(r);
  const json answer = json::parse(text_of(r));
  EXPECT_EQ(answer["parts_reached"], (json{"U1", "U2"}));
  EXPECT_EQ(answer["other_sheets"], (json{{{"schematic", sheet("half.kicad_sch").string()}, {"units", 1}},
                                          {{"schematic", sheet("other.kicad_sch").string()}, {"units", 1}}}));
  for (const auto& [name, text] : texts()) {
    EXPECT_EQ(text.find("(property \"Value\" \"TL072\""), std::string::npos) << name;
    EXPECT_NE(text.find("(property \"Value\" \"TL082\""), std::string::npos) << name;
  }
  // A rename reaches the units that show the part renamed, and no other.
  const CallToolResult renamed = tools_.call(
      "edit_schematic_component", {{"schematic", sheet("other.kicad_sch").string()}, {"reference", "U2"}, {"new_reference", "U9"}});
  ASSERT_FALSE(renamed.is_error) << text_of(renamed);
  const auto after = texts();
  EXPECT_NE(after.at("other.kicad_sch").find("(reference \"U9\")"), std::string::npos);
  EXPECT_NE(after.at("half.kicad_sch").find("(reference \"U9\")"), std::string::npos);
  EXPECT_NE(after.at("half.kicad_sch").find("(reference \"U1\")"), std::string::npos);
  EXPECT_EQ(after.at("dual.kicad_sch").find("U9"), std::string::npos);
}

// With one sheet of the design that cannot be read, an edit that must reach
// every unit refuses before it writes, naming that sheet, whichever sheet it
// names: the units there are not known, and a change of the others alone
// would leave KiCad reading two values for one part.
TEST_F(MultiUnitSheets, AnEditRefusesNamingASheetOfTheDesignThatCannotBeRead) {
  const fs::path broken = sheet("other.kicad_sch");
  tolvane::test::write_text(broken, read_text(broken).substr(0, 200));
  const auto before = texts();
  for (const auto& [named, args] : std::vector<std::pair<std::string, json>>{
           {"half.kicad_sch", {{"reference", "U1"}, {"value", "TL082"}}},
           {"dual.kicad_sch", {{"reference", "U1"}, {"value", "TL082"}}},
           {"half.kicad_sch", {{"reference", "U1"}, {"new_reference", "U7"}}}}) {
    json call = args;
    call["schematic"] = sheet(named.c_str()).string();
    const CallToolResult r = tools_.call("edit_schematic_component", call);
    const std::string answer = text_of(r);
    EXPECT_TRUE(r.is_error) << named << ": " << answer;
    EXPECT_NE(answer.find(broken.string()), std::string::npos) << named << ": " << answer;
    EXPECT_NE(answer.find("Nothing was changed"), std::string::npos) << named << ": " << answer;
    EXPECT_EQ(texts(), before) << named;
  }
}

}  // namespace
