// The checks against the real KiCad, on copies of its demo projects: the DRC
// and ERC the tools report are KiCad's own reports of the same run (run_drc,
// the design graph's query_checks, the design review, the manufacturing
// verdict), and the checks of tolvane's own agree with KiCad's DRC or with
// KiCad's loader (courtyards, assembly spacing, a new copper layer).
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <vector>

#include "kicad_tools_support.hpp"

namespace {

using namespace kicad_tools;

int drc_total(const std::map<std::string, int>& counts) {
  int total = 0;
  for (const auto& [severity, n] : counts) total += n;
  return total;
}

class Checks : public ::testing::TestWithParam<kit::Version> {};

// video: 129 DRC warnings and 161 schematic-parity warnings in KiCad 9, no
// errors. The manufacturing verdict stays READY: warnings do not block an
// order (run_drc lists them).
TEST_P(Checks, DrcCountsAreKicadsOwnInEveryTool) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path project = kit::copy_demo(kicad, "video", dir.path());
  const fs::path board = *kit::board_file(project);
  auto report = kit::drc_report(kicad, board, {"--schematic-parity"});
  ASSERT_TRUE(report) << report.error();
  auto counts = kit::report_counts(*report);
  ToolRig rig(kicad, {"verification", "manufacturing", "design_review"});

  json drc = rig.ok("run_drc", {{"board", board.string()}, {"severity", "warning"}});
  EXPECT_EQ(drc["total_violations"], drc_total(counts));
  EXPECT_EQ(drc["errors"], counts["error"]);
  EXPECT_EQ(drc["warnings"], counts["warning"]);

  json verdict = rig.ok("validate_for_manufacturing", {{"board", board.string()}});
  EXPECT_EQ(verdict["drc"]["errors"], counts["error"]);
  EXPECT_FALSE(verdict["drc"].contains("warnings")) << verdict["drc"];
  if (counts["error"] == 0 && verdict["issues"].empty()) {
    EXPECT_EQ(verdict["verdict"], "READY");
    EXPECT_TRUE(verdict["summary"].get<std::string>().starts_with("READY: 0 issues found. ")) << verdict["summary"];
  }
}

TEST_P(Checks, DesignGraphAndReviewReportKicadsErcAndDrc) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path project = kit::copy_demo(kicad, "pic_programmer", dir.path());
  const fs::path board = *kit::board_file(project);
  const fs::path schematic = *kit::root_schematic(project);
  auto drc = kit::drc_report(kicad, board, {"--schematic-parity"});
  auto erc = kit::erc_report(kicad, schematic);
  ASSERT_TRUE(drc && erc);
  ToolRig rig(kicad, {"design_graph", "design_review"});
  json checks = rig.ok("query_checks", {{"schematic", schematic.string()}});
  const std::string shown = checks.dump().substr(0, 1500);
  auto kicad_drc = kit::report_counts(*drc);
  auto kicad_erc = kit::report_counts(*erc);
  ASSERT_TRUE(checks.contains("drc") && checks.contains("erc")) << shown;
  EXPECT_EQ(checks["drc"]["errors"], kicad_drc["error"]) << shown;
  EXPECT_EQ(checks["drc"]["warnings"], kicad_drc["warning"]) << shown;
  EXPECT_EQ(checks["erc"]["errors"], kicad_erc["error"]) << shown;
  EXPECT_EQ(checks["erc"]["warnings"], kicad_erc["warning"]) << shown;

  json review = rig.ok("run_design_review", {{"schematic", schematic.string()}, {"board", board.string()}});
  const json drc_block = review["design_review"]["drc"];
  ASSERT_TRUE(drc_block.is_object()) << review.dump().substr(0, 1500);
  auto listed = [&](const char* key) { return drc->value(key, json::array()).size(); };
  EXPECT_EQ(drc_block["design_rule_violations"], listed("violations")) << drc_block;
  EXPECT_EQ(drc_block["unconnected_items"], listed("unconnected_items")) << drc_block;
  EXPECT_EQ(drc_block["schematic_parity"], listed("schematic_parity")) << drc_block;
  EXPECT_EQ(drc_block["errors"], kicad_drc["error"]) << drc_block;
}

// The courtyard overlaps KiCad's DRC finds, with courtyard overlaps made
// errors, and those the placement score finds, on pic_programmer (the boxes
// of P3 and C7 overlap, their courtyards do not) and on a board of courtyards
// with a rounded edge (a polygon's arc node): A1's bulges into B1's square,
// C1's stops short of D1's.
TEST_P(Checks, CourtyardOverlapsAreKicadsDrcs) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path rounded = dir.path() / "rounded" / "rounded_courtyards.kicad_pcb";
  fs::create_directories(rounded.parent_path());
  fs::copy_file(fs::path(TOLVANE_TEST_FIXTURES) / "board" / "rounded_courtyards.kicad_pcb", rounded);
  std::ofstream(fs::path(rounded).replace_extension(".kicad_pro"), std::ios::binary) << json{{"meta", {{"version", 1}}}}.dump();
  struct Case {
    fs::path board;
    std::set<std::set<std::string>> overlaps;  // as KiCad's DRC finds them
  };
  const std::vector<Case> cases = {
      {*kit::board_file(kit::copy_demo(kicad, "pic_programmer", dir.path())), {}},
      {rounded, {{"A1", "B1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.board.filename().string());
    fs::path pro = c.board;
    pro.replace_extension(".kicad_pro");
    json settings = json::parse(read_bytes(pro));
    settings["board"]["design_settings"]["rule_severities"]["courtyards_overlap"] = "error";
    std::ofstream(pro, std::ios::binary | std::ios::trunc) << settings.dump(2);
    auto report = kit::drc_report(kicad, c.board);
    ASSERT_TRUE(report) << report.error();
    std::set<std::set<std::string>> kicads;
    for (const auto& v : (*report)["violations"]) {
      if (v["type"] != "courtyards_overlap") continue;
      std::set<std::string> pair;
      for (const auto& item : v["items"]) pair.insert(item["description"].get<std::string>().substr(10));  // "Footprint R1"
      kicads.insert(pair);
    }
    EXPECT_EQ(kicads, c.overlaps);
    ToolRig rig(kicad, {"placement"});
    json score = rig.ok("score_placement", {{"board", c.board.string()}});
    std::set<std::set<std::string>> ours;
    for (const auto& f : score["hard_failures"])
      if (f["kind"] == "courtyard_overlap")
        ours.insert({f["references"][0].get<std::string>(), f["references"][1].get<std::string>()});
    EXPECT_EQ(ours, kicads) << score["hard_failures"];
  }
}

// StickHub: logos (footprints without pads) stand close to parts, and C26 and
// C27 stand 0.9999996 mm apart (pcbnew's own positions).
TEST_P(Checks, AssemblySpacingLeavesLogosOutAndShowsTheDistance) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path board = *kit::board_file(kit::copy_demo(kicad, "stickhub", dir.path()));
  auto kicads = kit::board_query(kicad, board,
                                 "out['logos'] = [f.GetReference() for f in board.GetFootprints() if len(f.Pads()) == 0]\n"
                                 "p = {f.GetReference(): f.GetPosition() for f in board.GetFootprints()}\n"
                                 "out['c26_c27'] = ((p['C26'].x - p['C27'].x) ** 2 + (p['C26'].y - p['C27'].y) ** 2) ** 0.5 / 1e6\n");
  ASSERT_TRUE(kicads) << kicads.error();
  ASSERT_FALSE((*kicads)["logos"].empty());
  ToolRig rig(kicad, {"design_review"});
  json audit = rig.ok("audit_manufacturing", {{"board", board.string()}});
  bool c26_c27 = false;
  for (const auto& f : audit["findings"]) {
    const std::string issue = f["issue"];
    for (const auto& logo : (*kicads)["logos"])
      EXPECT_EQ(issue.find(logo.get<std::string>() + " and "), std::string::npos) << issue;
    if (issue.starts_with("C26 and C27 are only ")) {
      c26_c27 = true;
      double shown = std::stod(issue.substr(std::string("C26 and C27 are only ").size()));
      EXPECT_LT(shown, 1.0) << issue;
      EXPECT_NEAR(shown, (*kicads)["c26_c27"].get<double>(), 1e-6) << issue;
    }
  }
  EXPECT_EQ(c26_c27, (*kicads)["c26_c27"].get<double>() < 1.0) << audit["findings"];
}

// An inner copper layer comes with its pair: the board KiCad loads has four
// copper layers (a lone In1.Cu made a board KiCad 9 refuses to load).
TEST_P(Checks, AddedInnerLayersMakeABoardKicadLoads) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path board = *kit::board_file(kit::copy_demo(kicad, "pic_programmer", dir.path()));
  ToolRig rig(kicad, {"pcb_board"});
  json added = rig.ok("add_layer", {{"board", board.string()}, {"layer_name", "In1.Cu"}});
  EXPECT_EQ(added["paired_layer"]["layer"], "In2.Cu") << added;
  EXPECT_EQ(kit::load_problem(kicad, board), std::nullopt);
  auto layers = kit::board_query(kicad, board,
                                 "out['copper'] = board.GetCopperLayerCount()\n"
                                 "out['names'] = [board.GetLayerName(l) for l in board.GetEnabledLayers().CuStack()]\n");
  ASSERT_TRUE(layers) << layers.error();
  EXPECT_EQ((*layers)["copper"], 4) << *layers;
  EXPECT_EQ((*layers)["names"].size(), 4u) << *layers;
}

INSTANTIATE_TEST_SUITE_P(Versions, Checks, TOLVANE_KICAD_VERSIONS);

}  // namespace
