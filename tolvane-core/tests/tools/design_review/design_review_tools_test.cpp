// audit_decoupling and audit_power_rails as a client calls them, one
// JSON-RPC tools/call line at a time, over the kicad-cli stand-in: the
// schematic_scope forms, the variant, and what is refused before any
// netlist export.
#include <gtest/gtest.h>

#include "../../support/cli_support.hpp"
#include "../../support/tool_call.hpp"

using namespace cli_test;
using namespace tolvane::core;

namespace review_tools_test {

fs::path review_tools_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "design_graph"; }

constexpr const char* kPowerSheet = "/5b1c9f0e-2d4a-4a33-9e53-8a8f4a5d1c21/";

class ReviewToolsOverRpc : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(review_tools_fixtures() / "project", proj_, fs::copy_options::recursive);
    tools_.context().options.kicad_cli = standin();
  }

  static json body(const json& result) {
    return json::parse(result["content"][0]["text"].get<std::string>(), nullptr, false);
  }
  json audit(const std::string& tool, json arguments) {
    json result = tools_.over_rpc(tool, std::move(arguments));
    EXPECT_EQ(result["isError"], false) << result.dump();
    return body(result);
  }
  fs::path root() const { return proj_ / "board.kicad_sch"; }

  tolvane::test::IsolatedState state_;
  TempFolder dir_;
  fs::path proj_ = dir_ / "proj";
  tolvane::test::ToolCall tools_{{"design_review"}};
};

json review_tools_netlists() {
  const fs::path audits = review_tools_fixtures() / "audits";
  return json{{"netlist",
               {{"kicadsexpr", {{"content", {{"fixture", (audits / "review_project.net").string()}}}}},
                {"kicadxml", {{"content", {{"fixture", (audits / "review_project.xml").string()}}}}}}}};
}

// The design: U1 on the Power sheet takes VIN (power_in) decoupled by C1,
// which the Lite variant leaves unfitted; R1 on the root sheet joins VIN to EN.
TEST_F(ReviewToolsOverRpc, DecouplingInEachScope) {
  Scenario scenario(review_tools_netlists());
  const std::string s = root().string();

  // No scope: the parts of the root file only, which have no power pin.
  json file = audit("audit_decoupling", {{"schematic", s}});
  EXPECT_EQ(file["schematic_scope"], "file");
  EXPECT_EQ(file["coverage"]["sheet_instances"], 1);
  EXPECT_EQ(file["coverage"]["symbol_instances"], 1);
  EXPECT_EQ(file["total_power_pins"], 0);
  EXPECT_EQ(file["findings"], json::array());
  EXPECT_EQ(file["variant"], nullptr);
  EXPECT_EQ(file["pcb_distance_checked"], true);
  EXPECT_EQ(file["design_hash"].get<std::string>().size(), 64u);

  json hierarchy = audit("audit_decoupling", {{"schematic", s}, {"schematic_scope", "hierarchy"}});
  EXPECT_EQ(hierarchy["schematic_scope"], "hierarchy");
  EXPECT_EQ(hierarchy["coverage"]["symbol_instances"], 3);
  EXPECT_EQ(hierarchy["total_power_pins"], 1);
  EXPECT_EQ(hierarchy["pass_count"], 1);
  EXPECT_EQ(hierarchy["summary"], "1/1 power pins have decoupling. 0 issues found.");

  // The Power sheet's own file, in file scope, holds U1.
  json sheet = audit("audit_decoupling", {{"schematic", (proj_ / "power.kicad_sch").string()}, {"variant", "Lite"}});
  EXPECT_EQ(sheet["schematic_scope"], "file");
  EXPECT_EQ(sheet["variant"], "Lite");
  ASSERT_EQ(sheet["findings"].size(), 1u);
  const json& f = sheet["findings"][0];
  EXPECT_EQ(f["issue"], "Power pin 'VIN' on U1 has no decoupling capacitor (net: /Power/VIN)");
  EXPECT_EQ(f["severity"], "error");
  EXPECT_EQ(f["sheet_instance_path"], kPowerSheet);
  EXPECT_EQ(f["source"], "power.kicad_sch");
  // The graph was built once and reused by every call.
  EXPECT_EQ(scenario.runs().size(), 2u);
}

TEST_F(ReviewToolsOverRpc, PowerRailsInEachScope) {
  Scenario scenario(review_tools_netlists());
  const std::string s = root().string();
  // VIN is a rail by its power_in pin; R1 on the root sheet puts it in the
  // root file's scope as well.
  for (const json& args : {json{{"schematic", s}}, json{{"schematic", s}, {"schematic_scope", "hierarchy"}}}) {
    json r = audit("audit_power_rails", args);
    EXPECT_EQ(r["power_nets"], json::array({"/Power/VIN"})) << args.dump();
    EXPECT_EQ(r["summary"], "1 power rail issues found across 1 rails.") << args.dump();
    EXPECT_EQ(r["findings"][0]["issue"], "Power rail '/Power/VIN' has no test point") << args.dump();
  }
  json lite = audit("audit_power_rails", {{"schematic", s}, {"schematic_scope", "hierarchy"}, {"variant", "Lite"}});
  ASSERT_EQ(lite["findings"].size(), 2u);
  EXPECT_EQ(lite["findings"][0]["issue"], "Power rail '/Power/VIN' has no decoupling capacitors");
  EXPECT_EQ(lite["findings"][0]["severity"], "error");
  EXPECT_EQ(lite["findings"][0]["evidence"], "pin_type");
}

TEST_F(ReviewToolsOverRpc, RefusalsOfScopeAndVariant) {
  Scenario scenario(review_tools_netlists());
  const std::string s = root().string();
  for (const char* tool : {"audit_decoupling", "audit_power_rails"}) {
    // A scope outside the enum or of another type is refused before any
    // export runs.
    for (const json& scope : {json("Hierarchy"), json("sheet"), json(2)}) {
      json r = tools_.over_rpc(tool, {{"schematic", s}, {"schematic_scope", scope}});
      ASSERT_EQ(r["isError"], true) << tool << " " << scope.dump();
      json b = body(r);
      EXPECT_EQ(b["error"]["kind"], "invalid_argument") << b.dump();
      EXPECT_EQ(b["error"]["field"], "schematic_scope") << b.dump();
    }
    EXPECT_TRUE(scenario.runs().empty()) << tool;
  }
  for (const char* tool : {"audit_decoupling", "audit_power_rails"}) {
    json r = tools_.over_rpc(tool, {{"schematic", s}, {"schematic_scope", "hierarchy"}, {"variant", "Max"}});
    ASSERT_EQ(r["isError"], true) << tool;
    json b = body(r);
    EXPECT_EQ(b["error"]["kind"], "invalid_argument");
    EXPECT_EQ(b["error"]["field"], "variant");
    EXPECT_EQ(b["message"], "Variant 'Max' is not defined by this design. Defined variants: [\"Lite\", \"Full\"]");
  }
  // A missing schematic is named before anything else.
  json missing = body(tools_.over_rpc("audit_power_rails", {{"schematic_scope", "sheet"}}));
  EXPECT_EQ(missing["error"]["field"], "schematic");
  // A schematic that does not exist: the graph's own refusal, unchanged.
  json absent = body(tools_.over_rpc("audit_decoupling", {{"schematic", (proj_ / "none.kicad_sch").string()}}));
  EXPECT_EQ(absent["error"]["kind"], "file_not_found");
}

}  // namespace review_tools_test
