// export_manufacturing_package against the kicad-cli stand-in and the KiCad
// stand-in: the generic package from the saved board (Gerbers only, the
// assembly files, a missing schematic, each failing step as a warning), the
// refusals before anything runs, and the JLCPCB assembly package from the
// live board (its CPL with midpoints and corrections, its BOM held against
// the CPL, a project policy, and the answers when the live board is missing).
#include <gtest/gtest.h>

#include <algorithm>

#include "../../../src/tools/manufacturing/package.hpp"
#include "../../support/cli_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "../../support/test_support.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/board/board_session.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"

namespace mfg_package_test {

using namespace tolvane;
using namespace tolvane::core;
using cli_test::Scenario;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;
namespace fs = std::filesystem;

// A two-layer board, as KiCad 9 writes it, with R1 at (r1_x, 20) on the top,
// U1 (SOIC-8) on the top, U2 (SOIC-8) and R2 (at -90 degrees) on the bottom,
// and C1 on the top marked do-not-populate.
std::string mfg_board(double r1_x) {
  auto footprint = [](const char* name, const char* layer, const char* at, const char* ref, const char* value,
                      const char* attr = "smd") {
    return std::string("\t(footprint \"") + name + "\"\n\t\t(layer \"" + layer + "\")\n\t\t(uuid \"fp-" + ref +
           "\")\n\t\t(at " + at + ")\n\t\t(property \"Reference\" \"" + ref + "\"\n\t\t\t(at 0 -1.5 0)\n\t\t\t(layer \"" +
           (layer[0] == 'F' ? "F.SilkS" : "B.SilkS") + "\")\n\t\t)\n\t\t(property \"Value\" \"" + value +
           "\"\n\t\t\t(at 0 1.5 0)\n\t\t\t(layer \"F.Fab\")\n\t\t)\n\t\t(attr " + attr + ")\n\t)\n";
  };
  char r1_at[32];
  std::snprintf(r1_at, sizeof r1_at, "%g 20", r1_x);
  return "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n\t(generator_version \"9.0\")\n"
         "\t(general\n\t\t(thickness 1.6)\n\t\t(legacy_teardrops no)\n\t)\n\t(paper \"A4\")\n"
         "\t(layers\n\t\t(0 \"F.Cu\" signal)\n\t\t(2 \"B.Cu\" signal)\n\t\t(5 \"F.SilkS\" user \"F.Silkscreen\")\n"
         "\t\t(7 \"B.SilkS\" user \"B.Silkscreen\")\n\t\t(1 \"F.Mask\" user)\n\t\t(3 \"B.Mask\" user)\n"
         "\t\t(25 \"Edge.Cuts\" user)\n\t\t(17 \"Dwgs.User\" user \"User.Drawings\")\n\t)\n\t(net 0 \"\")\n" +
         footprint("Resistor_SMD:R_0603_1608Metric", "F.Cu", r1_at, "R1", "10k") +
         footprint("Package_SO:SOIC-8_3.9x4.9mm_P1.27mm", "F.Cu", "30 40", "U1", "LM358") +
         footprint("Package_SO:SOIC-8_3.9x4.9mm_P1.27mm", "B.Cu", "50 40", "U2", "LM358") +
         footprint("Resistor_SMD:R_0603_1608Metric", "B.Cu", "60 20 -90", "R2", "1k") +
         footprint("Capacitor_SMD:C_0603_1608Metric", "F.Cu", "70 20", "C1", "100n", "smd dnp") + ")\n";
}

// The footprint as KiCad serves it over IPC, with one pad whose box KiCad
// reports when `box` is given.
kiapi::board::types::FootprintInstance mfg_footprint(const std::string& ref, double x_mm, double y_mm,
                                                     bool with_pad) {
  kiapi::board::types::FootprintInstance fp;
  fp.mutable_id()->set_value("fp-" + ref);
  fp.mutable_position()->set_x_nm(static_cast<std::int64_t>(x_mm * 1'000'000));
  fp.mutable_position()->set_y_nm(static_cast<std::int64_t>(y_mm * 1'000'000));
  fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text(ref);
  fp.mutable_definition();
  if (with_pad) {
    kiapi::board::types::Pad pad;
    pad.mutable_id()->set_value("pad-" + ref);
    pad.set_number("1");
    fp.mutable_definition()->add_items()->PackFrom(pad);
  }
  return fp;
}

json mfg_parse(const CallToolResult& r) { return json::parse(*r.first_text(), nullptr, false); }

std::vector<std::string> mfg_entries(const fs::path& dir) { return cli_test::entries(dir); }

class MfgPackage : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.context().options.kicad_cli = cli_test::standin();
    tools_.context().options.ipc_address = kicad_.address();
    tolvane::test::write_text(board_, mfg_board(10));
    tolvane::test::write_text(schematic_, "(kicad_sch\n\t(version 20250114)\n)\n");
  }

  // The board open in KiCad: its text with R1 at `r1_x`, and R1's pad box
  // 1.2 by 0.8 mm around (r1_x + 0.1, 20).
  void open_live_board(double r1_x) {
    doc_ = kicad_.add_board("amp.kicad_pcb", std::pair<std::string, std::string>{"amp", proj_.string()});
    kicad_.add_item(doc_, mfg_footprint("R1", r1_x, 20, true));
    kicad_.add_item(doc_, mfg_footprint("U1", 30, 40, false));
    kicad_.add_item(doc_, mfg_footprint("U2", 50, 40, false));
    kicad_.add_item(doc_, mfg_footprint("R2", 60, 20, false));
    auto c1 = mfg_footprint("C1", 70, 20, false);
    c1.mutable_attributes()->set_do_not_populate(true);
    kicad_.add_item(doc_, c1);
    const std::string text = mfg_board(r1_x);
    kicad_.with_state([&](StandInState& st) {
      st.documents[0].contents = text;
      auto& box = st.documents[0].boxes["pad-R1"];
      box.mutable_position()->set_x_nm(static_cast<std::int64_t>((r1_x - 0.5) * 1'000'000));
      box.mutable_position()->set_y_nm(19'600'000);
      box.mutable_size()->set_x_nm(1'200'000);
      box.mutable_size()->set_y_nm(800'000);
      return 0;
    });
  }

  json base(std::string fab_house) const {
    return json{{"board", board_.string()}, {"output_dir", out_.string()}, {"fab_house", std::move(fab_house)}};
  }
  json with_schematic(json args) const {
    args["schematic"] = schematic_.string();
    return args;
  }

  tolvane::test::IsolatedState state_;
  cli_test::TempFolder t_;
  cli_test::TempFolder tmp_;
  cli_test::EnvGuard tmpdir_{tolvane::test::kTempDirVariable, tmp_.path().c_str()};
  const fs::path proj_ = t_ / "proj";
  const fs::path board_ = proj_ / "amp.kicad_pcb";
  const fs::path schematic_ = proj_ / "main.kicad_sch";
  const fs::path out_ = t_ / "fab" / "amp";
  tolvane::test::ToolCall tools_{{"manufacturing"}};
  KiCadStandIn kicad_;
  kiapi::common::types::DocumentSpecifier doc_;
};

const std::vector<std::string> kMfgGerberFiles = {
    "gerbers/amp-B_Cu.gbl",        "gerbers/amp-B_Mask.gbs",  "gerbers/amp-B_Silkscreen.gbo",
    "gerbers/amp-Edge_Cuts.gm1",   "gerbers/amp-F_Cu.gtl",    "gerbers/amp-F_Mask.gts",
    "gerbers/amp-F_Silkscreen.gto", "gerbers/amp-NPTH.drl",   "gerbers/amp-PTH.drl",
    "gerbers/amp-job.gbrjob"};
const json kMfgDefaultLayers = {"F.Cu", "B.Cu", "F.SilkS", "B.SilkS", "F.Mask", "B.Mask", "Edge.Cuts"};

// ---- the generic package, from the saved board ----

TEST_F(MfgPackage, WithoutAssemblyOnlyGerbersAreMadeAndAnEmptyLayerListIsTheDefaultSet) {
  // A JLCPCB package without assembly needs no live board: KiCad has none open.
  const std::pair<std::string, json> cases[] = {{"generic", nullptr}, {"jlcpcb", json::array()}};
  for (const auto& [house, layers] : cases) {
    SCOPED_TRACE(house);
    fs::remove_all(out_);
    Scenario scenario;
    json args = base(house);
    const std::string shown = house == "jlcpcb" ? "JLCPCB" : "GENERIC";
    args["include_assembly"] = false;
    if (!layers.is_null()) args["gerber_layers"] = layers;
    CallToolResult r = tools_.call("export_manufacturing_package", args);
    json p = mfg_parse(r);
    EXPECT_FALSE(r.is_error) << p;
    EXPECT_EQ(p["complete"], true);
    EXPECT_EQ(p["files"], json(kMfgGerberFiles));
    EXPECT_EQ(p["gerber_layers"], kMfgDefaultLayers);
    EXPECT_EQ(p["summary"], "Complete package for " + shown + ". 10 verified non-empty files. No warnings.");
    EXPECT_EQ(p["next_steps"], "Upload only the verified paths listed in `files` from " + out_.string() + " to " +
                                   shown + "'s order page. Gerbers go in the PCB order; BOM and CPL/positions go "
                                   "in the assembly order.");
    EXPECT_EQ(p["warnings"], json::array());
    EXPECT_EQ(p["board_source"], "saved_file");
    EXPECT_EQ(p["project_settings_source"], "saved_kicad_pro_if_present");
    EXPECT_TRUE(p["position_side"].is_null());
    EXPECT_TRUE(p["position_units"].is_null());
    EXPECT_TRUE(p["placement_orientation"].is_null());
    // Only the gerbers folder, and no staging folder left in it.
    EXPECT_EQ(mfg_entries(out_), std::vector<std::string>{"gerbers"});
    EXPECT_EQ(mfg_entries(out_ / "gerbers").size(), 10u);
    ASSERT_EQ(p["files_generated"].size(), 3u);
    const json& gerber = p["files_generated"][0];
    EXPECT_EQ(gerber["type"], "gerber");
    EXPECT_EQ(gerber["path"], tolvane::test::shown_path(out_ / "gerbers"));
    EXPECT_EQ(gerber["layers"], kMfgDefaultLayers);
    EXPECT_EQ(gerber["files"].size(), 8u);
    EXPECT_EQ(p["files_generated"][1], (json{{"type", "drill"}, {"path", tolvane::test::shown_path(out_ / "gerbers/amp-NPTH.drl")}}));
    const auto runs = scenario.runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].back(), board_.string());
    EXPECT_NE(std::find(runs[0].begin(), runs[0].end(), "F.Cu,B.Cu,F.SilkS,B.SilkS,F.Mask,B.Mask,Edge.Cuts"),
              runs[0].end());
    EXPECT_NE(std::find(runs[1].begin(), runs[1].end(), "--excellon-separate-th"), runs[1].end());
  }
}

TEST_F(MfgPackage, OtherFabHousesTakePositionsAndBomFromTheSavedBoard) {
  struct Case {
    const char* fab_house;
    bool schematic;
    const char* house;
  };
  const Case cases[] = {{"JLCPCB", true, "JLCPCB"}, {"pcbway", true, "PCBWAY"}, {"oshpark", false, "OSHPARK"}};
  // KiCad holds a different state of the board; only a JLCPCB assembly
  // package would read it.
  open_live_board(12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fab_house);
    fs::remove_all(out_);
    Scenario scenario;
    json args = base(c.fab_house);
    if (c.schematic) args = with_schematic(args);
    CallToolResult r = tools_.call("export_manufacturing_package", args);
    json p = mfg_parse(r);
    EXPECT_EQ(p["board_source"], "saved_file");
    EXPECT_EQ(p["fab_house"], c.fab_house);
    EXPECT_EQ(p["position_side"], "both");
    EXPECT_EQ(p["position_units"], "mm");
    EXPECT_EQ(cli_test::read_file(out_ / "positions.csv"),
              "Ref,Val,Package,PosX,PosY,Rot,Side\n"
              "\"C1\",\"100n\",\"C_0603_1608Metric\",70.0000,-20.0000,0.0000,top\n"
              "\"R1\",\"10k\",\"R_0603_1608Metric\",10.0000,-20.0000,0.0000,top\n"
              "\"R2\",\"1k\",\"R_0603_1608Metric\",60.0000,-20.0000,-90.0000,bottom\n"
              "\"U1\",\"LM358\",\"SOIC-8_3.9x4.9mm_P1.27mm\",30.0000,-40.0000,0.0000,top\n"
              "\"U2\",\"LM358\",\"SOIC-8_3.9x4.9mm_P1.27mm\",50.0000,-40.0000,0.0000,bottom\n");
    std::vector<std::string> files = kMfgGerberFiles;
    files.push_back("positions.csv");
    if (c.schematic) {
      files.push_back("bom.csv");
      std::sort(files.begin(), files.end());
      EXPECT_FALSE(r.is_error) << p;
      EXPECT_EQ(p["summary"], std::string("Complete package for ") + c.house + ". 12 verified non-empty files. No warnings.");
      ASSERT_FALSE(p["files_generated"].empty()) << p;
      EXPECT_EQ(p["files_generated"].back(),
                (json{{"type", "bom"}, {"path", tolvane::test::shown_path(out_ / "bom.csv")}, {"format", "csv"}, {"fields", nullptr}}));
      const auto runs = scenario.runs();
      ASSERT_EQ(runs.size(), 4u);
      // A generic BOM keeps do-not-populate parts and kicad-cli's ranges.
      EXPECT_EQ(runs[3], (std::vector<std::string>{"sch", "export", "bom", "--output", runs[3][4],
                                                   schematic_.string()}));
    } else {
      std::sort(files.begin(), files.end());
      EXPECT_TRUE(r.is_error);
      EXPECT_EQ(p["warnings"],
                (json{"No schematic provided — BOM not generated. Pass 'schematic' for full assembly package."}));
      EXPECT_EQ(p["summary"], std::string("INCOMPLETE package for ") + c.house + ". 11 verified non-empty files. 1 warnings.");
      EXPECT_EQ(p["next_steps"], "Do not upload this package. Resolve every warning and export again.");
    }
    EXPECT_EQ(p["files"], json(files));
    EXPECT_EQ(kicad_.count("kiapi.common.commands.SaveDocumentToString"), 0u);
  }
}

TEST_F(MfgPackage, EachFailedStepIsOneWarningAndTheOthersStillRun) {
  struct Case {
    const char* command;
    const char* warning;    // the start of the one warning
    const char* lost_file;  // missing from `files`
  };
  const Case cases[] = {
      {"pcb export gerbers", "Gerber export failed: kicad-cli exited with 1:\nstderr:\nplot failed", "gerbers/amp-F_Cu.gtl"},
      {"pcb export drill", "Drill export failed: kicad-cli exited with 1:", "gerbers/amp-PTH.drl"},
      {"pcb export pos", "Position file export failed: kicad-cli exited with 1:", "positions.csv"},
      {"sch export bom", "BOM export failed: kicad-cli exited with 1:", "bom.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    fs::remove_all(out_);
    Scenario scenario(json{{"per_command", {{c.command, {{"exit_code", 1}, {"stderr", "plot failed"}, {"output", "missing"}}}}}});
    CallToolResult r = tools_.call("export_manufacturing_package", with_schematic(base("pcbway")));
    json p = mfg_parse(r);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(p["complete"], false);
    ASSERT_EQ(p["warnings"].size(), 1u) << p;
    EXPECT_TRUE(p["warnings"][0].get<std::string>().starts_with(c.warning)) << p["warnings"][0];
    EXPECT_TRUE(p["summary"].get<std::string>().starts_with("INCOMPLETE package for PCBWAY. "));
    EXPECT_TRUE(p["summary"].get<std::string>().ends_with(" 1 warnings."));
    EXPECT_EQ(p["next_steps"], "Do not upload this package. Resolve every warning and export again.");
    EXPECT_EQ(scenario.runs().size(), 4u);
    const auto files = p["files"].get<std::vector<std::string>>();
    EXPECT_EQ(std::find(files.begin(), files.end(), c.lost_file), files.end());
    EXPECT_TRUE(std::is_sorted(files.begin(), files.end()));
    EXPECT_EQ(std::adjacent_find(files.begin(), files.end()), files.end());
  }
}

TEST(MfgPackageFiles, PathsBeneathThePackageAreRelativeSortedAndListedOnce) {
  const fs::path out = "/x/out";
  EXPECT_EQ(manufacturing::package_file_list({out / "gerbers" / "b.gtl", out / "bom.csv", out / "gerbers" / "a.gbl",
                                              out / "bom.csv", "/elsewhere/CPL.csv", out / "gerbers\\c.drl",
                                              "/x/outside.csv"},
                                             out),
            (std::vector<std::string>{"/elsewhere/CPL.csv", "/x/outside.csv", "bom.csv", "gerbers/a.gbl",
                                      "gerbers/b.gtl", "gerbers/c.drl"}));
  // A package folder named with a trailing separator holds the same files.
  EXPECT_EQ(manufacturing::package_file_list({fs::path("rel/out/") / "gerbers" / "a.gbl", "rel/out/bom.csv"},
                                             "rel/out/"),
            (std::vector<std::string>{"bom.csv", "gerbers/a.gbl"}));
  EXPECT_EQ(manufacturing::package_board_stem("/d/amp.kicad_pcb"), "amp");
  EXPECT_EQ(manufacturing::package_board_stem("/"), "board");
  EXPECT_EQ(manufacturing::package_board_stem("/d/\xff.kicad_pcb"), "board");
}

// ---- refusals before anything runs ----

TEST_F(MfgPackage, OptionsThatCannotWorkAreRefusedBeforeAnythingRuns) {
  struct Case {
    json args;
    const char* field;
    const char* reason;
  };
  auto with = [&](std::string fab_house, json extra) {
    json a = base(std::move(fab_house));
    a.update(extra);
    return a;
  };
  const std::string policy = (proj_ / "policy.json").string();
  const Case cases[] = {
      {with("jlcpcb", {{"position_units", "in"}}), "position_units", "JLCPCB CPL coordinates must use millimetres"},
      {with("jlcpcb", {{"include_assembly", false}, {"jlcpcb_cpl_corrections_path", policy}}),
       "jlcpcb_cpl_corrections_path", "requires fab_house='jlcpcb' and include_assembly=true"},
      {with("pcbway", {{"jlcpcb_cpl_corrections_path", policy}}), "jlcpcb_cpl_corrections_path",
       "requires fab_house='jlcpcb' and include_assembly=true"},
      {with("JLCPCB", {{"jlcpcb_cpl_corrections_path", policy}}), "jlcpcb_cpl_corrections_path",
       "requires fab_house='jlcpcb' and include_assembly=true"},
  };
  open_live_board(10);
  Scenario scenario;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    CallToolResult r = tools_.call("export_manufacturing_package", c.args);
    json p = mfg_parse(r);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(p["error"], (json{{"kind", "invalid_argument"}, {"field", c.field}, {"reason", c.reason}}));
    EXPECT_EQ(p["message"], std::string("Argument '") + c.field + "' is invalid: " + c.reason);
  }
  EXPECT_FALSE(fs::exists(out_.parent_path()));
  EXPECT_TRUE(scenario.runs().empty());
  EXPECT_EQ(kicad_.count("kiapi.common.commands.GetOpenDocuments"), 0u);

  // The schema stops these before the body.
  const json schema_refused[] = {
      with("pcbway", {{"quantity", 5}}),
      with("pcbway", {{"position_side", "top"}}),
      with("pcbway", {{"gerber_layers", json::array({"F.Cu", 1})}}),
      with("pcbway", {{"schematic", nullptr}}),
      json{{"fab_house", "pcbway"}},
  };
  for (const json& args : schema_refused) {
    SCOPED_TRACE(args.dump());
    CallToolResult r = tools_.call("export_manufacturing_package", args);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(mfg_parse(r)["error"]["kind"], "invalid_argument");
  }
  EXPECT_EQ(mfg_parse(tools_.call("export_manufacturing_package", json::object()))["error"]["field"], "board");
  EXPECT_EQ(mfg_parse(tools_.call("export_manufacturing_package", with("pcbway", {{"gerber_layers", json::array()}, {"position_units", "in"}, {"include_assembly", false}})))["complete"],
            true);
  fs::remove_all(out_.parent_path());

  // Past the schema, the tool's own request reader holds its checks.
  json side = base("pcbway");
  side["position_side"] = "top";
  auto refused = manufacturing::read_export_manufacturing_package(side);
  ASSERT_FALSE(refused);
  ASSERT_NE(refusal_of(refused.error()), nullptr) << refused.error().describe();
  EXPECT_EQ(mfg_parse(refusal_answer(*refusal_of(refused.error())))["message"],
            "Argument 'position_side' is invalid: must be 'front', 'back', or 'both', got 'top'");
  json null_path = base("jlcpcb");
  null_path["jlcpcb_cpl_corrections_path"] = nullptr;
  auto missing = manufacturing::read_export_manufacturing_package(null_path);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing required argument: 'jlcpcb_cpl_corrections_path'");
  EXPECT_FALSE(fs::exists(out_.parent_path()));
}

// ---- the JLCPCB assembly package, from the live board ----

TEST_F(MfgPackage, JlcpcbAssemblyIsBuiltFromTheLiveBoardWithMidpointsAndCorrections) {
  open_live_board(12);  // R1 moved in KiCad and not saved
  tolvane::test::write_text(proj_ / "amp.kicad_pro", "{\"board\":{}}");
  Scenario scenario(json{{"per_command", {{"sch export bom", {{"content", "Reference,Value\nR1,10k\nR2,1k\n\"U1,U2\",LM358\n"}}}}}});
  CallToolResult r = tools_.call("export_manufacturing_package", with_schematic(base("jlcpcb")));
  json p = mfg_parse(r);
  ASSERT_FALSE(r.is_error) << p;
  EXPECT_EQ(p["board_source"], "stable_live_ipc_snapshot");
  std::vector<std::string> files = kMfgGerberFiles;
  files.insert(files.begin(), {"BOM-amp.csv", "CPL-amp.csv"});
  EXPECT_EQ(p["files"], json(files));
  EXPECT_EQ(p["summary"], "Complete package for JLCPCB. 12 verified non-empty files. No warnings.");
  EXPECT_TRUE(p["next_steps"].get<std::string>().ends_with(
      "assembly order. Then inspect every component in JLCPCB Component Placements. Correction rules reduce known "
      "orientation mismatches; they do not replace the mandatory visual placement preview."));
  // R1 at its unsaved place and its pad centre; the SOIC-8 rule on both
  // sides; R2 on the bottom at -90 gives 270; C1 (do-not-populate) left out.
  EXPECT_EQ(cli_test::read_file(out_ / "CPL-amp.csv"),
            "Designator,Mid X,Mid Y,Layer,Rotation\n"
            "R1,12.100000,-20.000000,top,0.000000\n"
            "R2,60.000000,-20.000000,bottom,270.000000\n"
            "U1,30.000000,-40.000000,top,270.000000\n"
            "U2,50.000000,-40.000000,bottom,90.000000\n");
  const json& report = p["placement_orientation"];
  EXPECT_EQ(report["status"], "PREVIEW_REQUIRED");
  ASSERT_EQ(report["geometry"].size(), 4u);
  EXPECT_EQ(report["geometry"][0]["designator"], "R1");
  EXPECT_DOUBLE_EQ(report["geometry"][0]["midpoint_x_mm"].get<double>(), 12.1);
  EXPECT_EQ(report["applied_corrections"].size(), 2u);
  const json& placed = p["files_generated"][3];
  EXPECT_EQ(placed["type"], "pick_and_place");
  EXPECT_EQ(placed["path"], tolvane::test::shown_path(out_ / "CPL-amp.csv"));
  EXPECT_EQ(placed["placement_orientation"], report);
  EXPECT_EQ(p["files_generated"][4]["path"], tolvane::test::shown_path(out_ / "BOM-amp.csv"));

  // Every board-side run read one temporary copy of the live board, which is
  // gone now, as are the CPL's scratch and staging folders.
  const auto runs = scenario.runs();
  ASSERT_EQ(runs.size(), 4u);
  const std::string copy = runs[0].back();
  EXPECT_NE(copy, board_.string());
  EXPECT_EQ(fs::path(copy).filename(), "amp.kicad_pcb");
  EXPECT_EQ(runs[1].back(), copy);
  EXPECT_EQ(runs[2].back(), copy);
  EXPECT_NE(std::find(runs[2].begin(), runs[2].end(), "--exclude-dnp"), runs[2].end());
  EXPECT_EQ(runs[3], (std::vector<std::string>{"sch", "export", "bom", "--output", runs[3][4], "--exclude-dnp",
                                               "--ref-range-delimiter", "", schematic_.string()}));
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_TRUE(mfg_entries(tmp_.path()).empty());
  EXPECT_EQ(mfg_entries(out_), (std::vector<std::string>{"BOM-amp.csv", "CPL-amp.csv", "gerbers"}));
  EXPECT_TRUE(board_session().contains(board_));
  EXPECT_EQ(tolvane::test::read_text(board_), mfg_board(10));
}

TEST_F(MfgPackage, WithoutTheExactLiveBoardNoJlcpcbPackageIsMade) {
  const std::string prefix =
      "JLCPCB assembly requires native midpoint geometry from the exact board open in KiCad with IPC enabled; no "
      "package was exported. ";
  Scenario scenario;
  {
    tools_.context().options.ipc_address = "ipc://" + (t_ / "none.sock").string();
    json p = mfg_parse(tools_.call("export_manufacturing_package", with_schematic(base("jlcpcb"))));
    EXPECT_EQ(p["error"]["kind"], "editor_unavailable") << p;
    EXPECT_EQ(p["error"]["editor"], "pcbnew");
    EXPECT_TRUE(p["message"].get<std::string>().starts_with(prefix));
    tools_.context().options.ipc_address = kicad_.address();
  }
  kicad_.add_board("other.kicad_pcb", std::pair<std::string, std::string>{"other", proj_.string()});
  {
    json p = mfg_parse(tools_.call("export_manufacturing_package", with_schematic(base("jlcpcb"))));
    EXPECT_EQ(p["error"]["kind"], "wrong_document") << p;
    EXPECT_TRUE(p["message"].get<std::string>().ends_with(". Tolvane did not read or modify another board."));
  }
  open_live_board(10);
  Fault edit;
  edit.run_handler = true;
  edit.after = [](StandInState& st) {
    for (auto& d : st.documents) d.contents += "\n";
  };
  kicad_.add_fault("kiapi.common.commands.GetItems", edit);
  {
    CallToolResult r = tools_.call("export_manufacturing_package", with_schematic(base("jlcpcb")));
    EXPECT_TRUE(r.is_error);
    json p = mfg_parse(r);
    EXPECT_EQ(p["error"], (json{{"kind", "handler_error"},
                                {"reason", "native_midpoint_unavailable: board changed while reading JLCPCB midpoint "
                                           "geometry; retry after edits stop"}}));
    EXPECT_EQ(p["message"], prefix + "board changed while reading JLCPCB midpoint geometry; retry after edits stop");
  }
  EXPECT_FALSE(fs::exists(out_.parent_path()));
  EXPECT_TRUE(scenario.runs().empty());
}

TEST_F(MfgPackage, TheJlcpcbBomIsCheckedAgainstTheCpl) {
  struct Case {
    const char* bom;
    const char* warning;
    bool bom_listed;
  };
  const Case cases[] = {
      {"Reference,Value\nR1,10k\nR1,10k\n", "JLCPCB BOM validation failed: JLCPCB BOM contains an empty or duplicate designator 'R1'", false},
      {"Designator\nR1\nR2\nU1\nC9\n",
       "JLCPCB BOM/CPL designators do not match: missing from BOM [U2]; missing from CPL [C9]", true},
  };
  open_live_board(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bom);
    fs::remove_all(out_);
    Scenario scenario(json{{"per_command", {{"sch export bom", {{"content", c.bom}}}}}});
    CallToolResult r = tools_.call("export_manufacturing_package", with_schematic(base("jlcpcb")));
    json p = mfg_parse(r);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(p["warnings"], (json{c.warning}));
    EXPECT_EQ(cli_test::read_file(out_ / "BOM-amp.csv"), c.bom);
    const auto files = p["files"].get<std::vector<std::string>>();
    EXPECT_EQ(std::find(files.begin(), files.end(), "BOM-amp.csv") != files.end(), c.bom_listed);
    EXPECT_EQ(p["files_generated"].size(), c.bom_listed ? 5u : 4u);
    EXPECT_NE(std::find(files.begin(), files.end(), "CPL-amp.csv"), files.end());
  }
}

TEST_F(MfgPackage, AProjectPolicyCorrectsTheCplOrItsFaultIsTheWarning) {
  const fs::path policy = proj_ / "jlcpcb-cpl.json";
  struct Case {
    const char* policy;  // null: no such file
    const char* warning;  // null: complete
  };
  const std::string shown = policy.string();
  const Case cases[] = {
      {R"({"schema_version":1,"policy_id":"amp","provenance":"bench",)"
       R"("component_overrides":[{"id":"r1","designator":"R1","rotation_degrees":45,"offset_x_mm":0.5}]})",
       nullptr},
      {R"({"schema_version":2,"policy_id":"amp","provenance":"bench"})", "uses unsupported schema_version 2"},
      {nullptr, "read JLCPCB correction policy "},
  };
  open_live_board(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policy ? c.policy : "missing");
    fs::remove_all(out_);
    fs::remove(policy);
    if (c.policy) tolvane::test::write_text(policy, c.policy);
    Scenario scenario(json{{"per_command", {{"sch export bom", {{"content", "Reference\nR1\nR2\nU1\nU2\n"}}}}}});
    json args = with_schematic(base("jlcpcb"));
    args["jlcpcb_cpl_corrections_path"] = shown;
    CallToolResult r = tools_.call("export_manufacturing_package", args);
    json p = mfg_parse(r);
    if (!c.warning) {
      ASSERT_FALSE(r.is_error) << p;
      EXPECT_TRUE(cli_test::read_file(out_ / "CPL-amp.csv").find("\nR1,10.600000,-20.000000,top,45.000000\n") !=
                  std::string::npos)
          << cli_test::read_file(out_ / "CPL-amp.csv");
      const json& policies = p["placement_orientation"]["policies"];
      ASSERT_EQ(policies.size(), 2u);
      EXPECT_EQ(policies[0]["policy_id"], "amp");
      EXPECT_EQ(p["placement_orientation"]["applied_corrections"][0]["match_kind"], "component_override");
      continue;
    }
    EXPECT_TRUE(r.is_error);
    ASSERT_EQ(p["warnings"].size(), 1u) << p;
    const std::string warning = p["warnings"][0];
    EXPECT_TRUE(warning.starts_with("Position file export failed: ")) << warning;
    EXPECT_NE(warning.find(c.warning), std::string::npos) << warning;
    EXPECT_NE(warning.find(shown), std::string::npos) << warning;
    EXPECT_FALSE(fs::exists(out_ / "CPL-amp.csv"));
    // The rest of the package is made; with no CPL no designators are compared.
    EXPECT_TRUE(fs::exists(out_ / "BOM-amp.csv"));
    EXPECT_TRUE(p["placement_orientation"].is_null());
    EXPECT_EQ(mfg_entries(out_), (std::vector<std::string>{"BOM-amp.csv", "gerbers"}));
  }
}

// ---- a package while its folder is swapped ----

// The output folder swapped for a link to a decoy folder over and over while
// packages are made, a generic one from the saved board and a JLCPCB
// assembly one from the live board: each call publishes into the folder it
// held from its start, or answers naming the folder it could not hold, and
// nothing of a package, nor any staging, ever lands in the decoy.
TEST_F(MfgPackage, AnOutputFolderSwappedForALinkMidCallIsNeverWrittenThrough) {
  struct Case {
    const char* fab_house;
    std::vector<std::string> files;
  };
  std::vector<std::string> generic = kMfgGerberFiles, jlcpcb = kMfgGerberFiles;
  generic.insert(generic.end(), {"bom.csv", "positions.csv"});
  jlcpcb.insert(jlcpcb.begin(), {"BOM-amp.csv", "CPL-amp.csv"});
  std::sort(generic.begin(), generic.end());
  const Case cases[] = {{"pcbway", generic}, {"jlcpcb", jlcpcb}};
  open_live_board(10);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fab_house);
    fs::remove_all(out_);
    fs::create_directories(out_);
    Scenario scenario(json{{"per_command", {{"sch export bom", {{"content", "Reference\nR1\nR2\nU1\nU2\n"}}}}}});
    cli_test::TempFolder decoy;
    const cli_test::RacedCalls calls = cli_test::call_while_swapped(out_, decoy.path(), 30, [&](int) {
      CallToolResult r = tools_.call("export_manufacturing_package", with_schematic(base(c.fab_house)));
      json p = mfg_parse(r);
      if (!r.is_error) {
        EXPECT_EQ(p["files"], json(c.files));
      } else {
        // What went wrong names the folder it happened in: the refusal, or
        // the warnings of an incomplete package.
        std::string said = p.value("message", std::string());
        for (const json& warning : p.value("warnings", json::array())) said += "\n" + warning.get<std::string>();
        EXPECT_NE(said.find(tolvane::test::shown_path(out_)), std::string::npos) << p;
      }
      return !r.is_error;
    });
    EXPECT_EQ(calls.written_through, std::vector<int>{}) << calls.describe();
    EXPECT_GT(calls.published, 0);
    // Nothing of the staging is left beside the folder or in it.
    for (const fs::path& folder : {out_.parent_path(), out_})
      for (const std::string& entry : cli_test::entries_below(folder))
        EXPECT_FALSE(fs::path(entry).filename().string().starts_with(".")) << entry;
  }
}

}  // namespace mfg_package_test
