// A reference that names more than one part of a sheet (five unannotated
// "R?" resistors; two unit-1 "U?" of one dual part) is refused by every tool
// that takes a reference to change or wire a part, naming each part by its
// uuid and position, and the sheet is left as it was; a reference that names
// one part (R5) is taken as before.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../../support/tool_context.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::core::test {
namespace {

namespace fs = std::filesystem;
using tolvane::test::read_text;

const fs::path kAlone = fs::path(TOLVANE_TEST_FIXTURES) / "unannotated_parts" / "alone";

class SeveralParts : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = ::tolvane::test::tool_context({"sch_components", "sch_batch", "sch_wiring", "sch_analysis"});
    for (const char* name : {"unann.kicad_sch", "unann.kicad_pro"})
      fs::copy_file(kAlone / name, dir_.path() / name);
  }
  CallToolResult call(const std::string& name, json args) {
    args["schematic"] = sheet();
    return serve_tool_call(ctx_, CallToolParams{name, std::move(args)});
  }
  std::string sheet() const { return (dir_.path() / "unann.kicad_sch").string(); }

  std::shared_ptr<ServerContext> ctx_;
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
  };
  const std::string before = read_text(sheet());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    CallToolResult r = call(c.tool, c.args);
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
  CallToolResult one = call("edit_schematic_component", {{"reference", "R5"}, {"value", "2k"}});
  EXPECT_FALSE(one.is_error) << *one.first_text();
}

}  // namespace
}  // namespace tolvane::core::test
