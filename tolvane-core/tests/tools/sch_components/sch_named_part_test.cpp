// A reference that names more than one part of a sheet (five unannotated
// "R?" resistors; two unit-1 "U?" of one dual part) is refused by every tool
// that takes a reference to change or wire a part, naming each part by its
// uuid and position, and the sheet is left as it was; a reference that names
// one part (R5) is taken as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../support/library_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::core::test {
namespace {

namespace fs = std::filesystem;
using tolvane::test::read_text;
using tolvane::test::write_text;

const fs::path kAlone = fs::path(TOLVANE_TEST_FIXTURES) / "unannotated_parts" / "alone";
const fs::path kByRecord = fs::path(TOLVANE_TEST_FIXTURES) / "unannotated_parts" / "by_record";

class SeveralParts : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"unann.kicad_sch", "unann.kicad_pro"})
      fs::copy_file(kAlone / name, dir_.path() / name);
  }
  // The tool's answer on the sheet.
  CallToolResult on_sheet(const std::string& name, json args) {
    args["schematic"] = sheet();
    return tools_.call(name, std::move(args));
  }
  std::string sheet() const { return (dir_.path() / "unann.kicad_sch").string(); }

  tolvane::test::ToolCall tools_{"sch_components", "sch_batch", "sch_wiring", "sch_analysis"};
  tolvane::test::TempDir dir_{"tolvane-several-parts"};
};

TEST_F(SeveralParts, EveryToolThatTakesTheReferenceRefusesNamingEachPart) {
  struct Case {
    const char* tool;
    json args;
  };
  const std::vector<Case> cases = {
      {"connect_pins", {{"ref1", "R?"}, {"pin1", "1"}, {"ref2", "R?"}, {"pin2", "2"}}},
      {"connect_to_net", {{"reference", "R?"}, {"pin_number", "1"}, {"net", "A"}}},
      {"edit_schematic_component", {{"reference", "R?"}, {"value", "2k"}}},
      {"edit_schematic_component", {{"reference", "U?"}, {"value", "TL072"}}},
      {"move_schematic_component", {{"reference", "R?"}, {"x", 25.4}, {"y", 25.4}}},
      {"rotate_schematic_component", {{"reference", "R?"}, {"rotation", 90}}},
      {"delete_schematic_component", {{"reference", "R?"}}},
      {"replace_component", {{"reference", "R?"}, {"new_lib_id", "T:R"}}},
      {"add_component_annotation", {{"reference", "R?"}, {"key", "MPN"}, {"value", "X"}}},
      {"get_schematic_pin_locations", {{"reference", "U?"}}},
      {"batch_edit_schematic_components", {{"edits", {{{"reference", "R?"}, {"value", "2k"}}}}}},
      {"batch_connect_pins", {{"connections", {{{"ref1", "R?"}, {"pin1", "1"}, {"ref2", "R5"}, {"pin2", "1"}}}}}},
      {"validate_component_connections", {{"references", {"R?"}}}},
  };
  const std::string before = read_text(sheet());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    CallToolResult r = on_sheet(c.tool, c.args);
    const std::string answer = *r.first_text();
    const bool r_parts = answer.find("7a3c0f00-0000-4000-8000-000000000101") != std::string::npos &&
                         answer.find("7a3c0f00-0000-4000-8000-000000000105") != std::string::npos;
    const bool u_parts = answer.find("7a3c0f00-0000-4000-8000-000000000107") != std::string::npos &&
                         answer.find("7a3c0f00-0000-4000-8000-000000000109") != std::string::npos;
    EXPECT_TRUE(r_parts || u_parts) << answer;
    EXPECT_NE(answer.find(" at ("), std::string::npos) << answer;
    if (!r.is_error) {
      // The batch tools answer per item.
      const json batch = json::parse(answer, nullptr, false);
      EXPECT_TRUE(batch.contains("errors") && !batch["errors"].empty()) << answer;
    } else if (json::parse(answer, nullptr, false).contains("error")) {
      EXPECT_EQ(json::parse(answer)["error"]["kind"], "ambiguous_target") << answer;
    }
    EXPECT_EQ(read_text(sheet()), before);
  }
  // A reference of one part is taken.
  CallToolResult one = on_sheet("edit_schematic_component", {{"reference", "R5"}, {"value", "2k"}});
  EXPECT_FALSE(one.is_error) << *one.first_text();
}

// A KiCad 7 sheet whose two resistors both read "R?" in their Reference
// fields while their records of the sheet's use give R1 and R2 (and a stale
// use, which KiCad ignores, "R?"), as KiCad 9 and 10 name them: every tool
// that takes a reference finds each by its designator, and changes it alone.
TEST(PartsByTheirRecords, EachIsFoundByTheDesignatorItsRecordGives) {
  tolvane::test::ToolCall tools({"sch_components", "sch_batch", "sch_wiring"});
  tolvane::test::TempDir dir("tolvane-parts-by-record");
  for (const char* name : {"records.kicad_sch", "records.kicad_pro"}) fs::copy_file(kByRecord / name, dir.path() / name);
  fs::copy_file(library_test::library_fixtures() / "Device.kicad_sym", dir.path() / "Device.kicad_sym");
  write_text(dir.path() / "sym-lib-table",
             library_test::sym_table(library_test::lib_line("Device", "${KIPRJMOD}/Device.kicad_sym")));
  const std::string sheet = (dir.path() / "records.kicad_sch").string();
  const std::string r1 = "c8d47a2a-634e-4096-b526-f5b9d51f126a", r2 = "ff99d2e6-2446-45ae-ab6f-afdec8124ecb";
  auto call = [&](const std::string& name, json args) {
    args["schematic"] = sheet;
    CallToolResult r = tools.call(name, std::move(args));
    EXPECT_FALSE(r.is_error) << name << " -> " << *r.first_text();
    return json::parse(*r.first_text(), nullptr, false);
  };
  EXPECT_EQ(call("get_schematic_pin_locations", {{"reference", "R2"}})["component_x"], 127.0);
  json batch = call("batch_get_schematic_pin_locations", {{"references", {"R1", "R2"}}});
  ASSERT_EQ(batch["components"].size(), 2u) << batch.dump();
  EXPECT_EQ(batch["components"][0]["component_x"], 101.6) << batch.dump();
  EXPECT_EQ(batch["components"][1]["component_x"], 127.0) << batch.dump();
  EXPECT_EQ(call("rotate_schematic_component", {{"reference", "R2"}, {"rotation", 90}})["uuid"], r2);
  call("edit_schematic_component", {{"reference", "R1"}, {"value", "22k"}});
  // Pin 1 carries a no-connect flag, which connect_to_net refuses.
  call("connect_to_net", {{"reference", "R2"}, {"pin_number", "2"}, {"net", "A"}});
  const std::string text = read_text(sheet);
  EXPECT_NE(text.find("(property \"Value\" \"22k\""), std::string::npos);
  EXPECT_NE(text.find("(property \"Value\" \"4k7\""), std::string::npos);
  // Replacing R2 leaves R1, which shows the same "R?", on its own symbol.
  call("replace_component", {{"reference", "R2"}, {"new_lib_id", "Device:C"}});
  const std::string replaced = read_text(sheet);
  auto lib_of = [&](const std::string& uuid) {
    const std::size_t unit = replaced.rfind("(symbol (lib_id \"", replaced.find("(uuid " + uuid + ")"));
    return unit == std::string::npos ? std::string() : replaced.substr(unit, replaced.find(')', unit) - unit);
  };
  EXPECT_EQ(lib_of(r1), "(symbol (lib_id \"Device:R\"");
  EXPECT_EQ(lib_of(r2), "(symbol (lib_id \"Device:C\"");
  EXPECT_EQ(call("delete_schematic_component", {{"reference", "R1"}})["deleted_unit_uuids"], json::array({r1}));
  EXPECT_NE(read_text(sheet).find(r2), std::string::npos);
}

}  // namespace
}  // namespace tolvane::core::test

// A sheet placed twice shows its one resistor as R101 in the use A and as
// R201 in the use B, in KiCad 6's layout (the root's table) and in KiCad
// 7's (each part's instance records): every tool that takes several
// references refuses R101 with R201, naming both as given and why, before
// it writes anything.
TEST(OneSymbolInTwoUses, EveryToolThatTakesSeveralReferencesRefusesItNamedTwice) {
  struct Tool {
    const char* tool;
    json args;
  };
  const json both = json::array({"R101", "R201"});
  const std::vector<Tool> tools = {
      {"group_components", {{"references", both}, {"group_name", "G"}}},
      {"bulk_move_schematic_components", {{"references", both}, {"dx", 2.54}, {"dy", 0}}},
      {"batch_edit_schematic_components",
       {{"edits", {{{"reference", "R101"}, {"value", "1k"}}, {{"reference", "R201"}, {"value", "2k"}}}}}},
      {"batch_delete_schematic_components", {{"references", both}}},
      {"batch_delete", {{"references", both}}},
      {"update_symbols_from_library", {{"references", both}, {"allow_pin_moves", true}}},
      {"reset_schematic_field_positions", {{"references", both}}},
  };
  tolvane::test::ToolCall call({"sch_components", "sch_batch"});
  for (const char* design : {"netall6", "netall"}) {
    for (const Tool& t : tools) {
      SCOPED_TRACE(std::string(t.tool) + " on " + design);
      tolvane::test::TempDir dir("tolvane-one-symbol-twice");
      fs::copy(fs::path(TOLVANE_TEST_FIXTURES) / "sch_components" / design, dir.path(), fs::copy_options::recursive);
      const fs::path sub = dir.path() / "sub.kicad_sch", root = dir.path() / (std::string(design) + ".kicad_sch");
      const std::string sub_before = read_text(sub), root_before = read_text(root);
      json args = t.args;
      args["schematic"] = sub.string();
      CallToolResult r = call.call(t.tool, args);
      ASSERT_TRUE(r.is_error) << *r.first_text();
      const json answer = json::parse(*r.first_text(), nullptr, false);
      EXPECT_EQ(answer["error"]["kind"], "stale_target") << *r.first_text();
      EXPECT_EQ(answer["message"],
                "cannot safely resolve components R101, R201: 'R101' and 'R201' are one symbol (" +
                    std::string(design == std::string("netall6") ? "6e7c6000" : "6e7c0000") +
                    "-0001-4000-8000-000000000014), which this sheet, placed more than once, shows as R101 in one "
                    "use and as R201 in another: a change to it is made in every use. Give it once; nothing was "
                    "written")
          << *r.first_text();
      EXPECT_EQ(read_text(sub), sub_before);
      EXPECT_EQ(read_text(root), root_before);
    }
  }
}
