// The export tools against the real kicad-cli, on copies of KiCad's demo
// projects: each family once, judged by KiCad's own output of the same
// design (a direct kicad-cli run, its netlist, the pages of its PDF, the
// attributes of its Gerbers), and the cases where KiCad 9 behaves otherwise
// than the tools assumed (a board handed to the schematic netlist, a plot
// without --layers, a STEP export that exits 2 with its file written, one
// SVG per sheet instance).
#include <gtest/gtest.h>

#include <set>

#include "../support/cli_support.hpp"
#include "kicad_tools_support.hpp"

namespace {

using namespace kicad_tools;

class BoardExports : public ::testing::TestWithParam<kit::Version> {};

TEST_P(BoardExports, FilesKicadMakesAndTheBoardsOwnNetlists) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path project = kit::copy_demo(kicad, "pic_programmer", dir.path());
  const fs::path board = *kit::board_file(project);
  const fs::path schematic = *kit::root_schematic(project);
  const fs::path out = dir / "out";
  ToolRig rig(kicad, {"pcb_export"});

  // A board's KiCad netlist is its root schematic's; IPC-D-356 is the board's own.
  json netlist = rig.ok("export_netlist", {{"board", board.string()}, {"output", (out / "p.net").string()}});
  EXPECT_EQ(netlist["source"], schematic.string());
  auto kicads = kit::netlist(kicad, schematic);
  ASSERT_TRUE(kicads) << kicads.error();
  const std::string net_text = read_bytes(out / "p.net");
  EXPECT_TRUE(net_text.starts_with("(export")) << net_text.substr(0, 40);
  for (const auto& c : kicads->components)
    EXPECT_NE(net_text.find("(ref \"" + c.ref + "\")"), std::string::npos) << c.ref;
  rig.ok("export_netlist", {{"board", board.string()}, {"output", (out / "p.d356").string()}, {"format", "ipc"}});
  const std::string d356 = read_bytes(out / "p.d356");
  EXPECT_TRUE(d356.starts_with("P  ")) << d356.substr(0, 40);  // KiCad 9: "P  CODE 00"; 10: "P  JOB"
  EXPECT_NE(d356.find("\n999"), std::string::npos);

  // Plots without named layers: every layer the board enables.
  rig.ok("export_pdf", {{"board", board.string()}, {"output", (out / "board.pdf").string()}});
  EXPECT_EQ(pdf_page_count(out / "board.pdf"), 1);
  rig.ok("export_svg", {{"board", board.string()}, {"output", (out / "board.svg").string()}});
  EXPECT_NE(read_bytes(out / "board.svg").find("<svg"), std::string::npos);

  // Gerbers and drill files KiCad's X2 attributes describe, each complete.
  json gerbers = rig.ok("export_gerber", {{"board", board.string()}, {"output_dir", (out / "fab").string()}});
  std::set<std::string> functions;
  int drills = 0;
  for (const auto& name : gerbers["files"]) {
    const fs::path file = out / "fab" / name.get<std::string>();
    if (file.extension() == ".drl") {
      EXPECT_TRUE(read_bytes(file).starts_with("M48")) << file;
      ++drills;
    } else if (file.extension() != ".gbrjob") {
      EXPECT_TRUE(gerber_complete(file)) << file;
      functions.insert(gerber_attributes(file)["FileFunction"]);
    }
  }
  EXPECT_EQ(functions, (std::set<std::string>{"Copper,L1,Top", "Copper,L2,Bot", "Soldermask,Top", "Soldermask,Bot",
                                              "Legend,Top", "Legend,Bot", "Profile,NP"}));
  EXPECT_EQ(drills, 2);  // plated and not plated apart

  // The position file and the BOM are what kicad-cli writes directly with the same options.
  rig.ok("export_position_file", {{"board", board.string()}, {"output", (out / "pos.csv").string()}});
  kit::Run pos = kit::run_cli(kicad, {"pcb", "export", "pos", "--output", (dir / "pos.csv").string(), "--format",
                                      "csv", "--side", "both", "--units", "mm", board.string()});
  ASSERT_TRUE(pos.ok()) << pos.describe();
  EXPECT_EQ(read_bytes(out / "pos.csv"), read_bytes(dir / "pos.csv"));
  auto placed = kit::board_footprints(kicad, board);
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_GT(csv_rows(out / "pos.csv").size(), 1u);
  rig.ok("export_bom", {{"schematic", schematic.string()}, {"output", (out / "bom.csv").string()}});
  kit::Run bom = kit::run_cli(kicad, {"sch", "export", "bom", "--output", (dir / "bom.csv").string(), "--exclude-dnp",
                                      schematic.string()});
  ASSERT_TRUE(bom.ok()) << bom.describe();
  EXPECT_EQ(read_bytes(out / "bom.csv"), read_bytes(dir / "bom.csv"));

  // Exchange formats: each file is of its own kind.
  rig.ok("export_odb", {{"board", board.string()}, {"output", (out / "board.zip").string()}});
  EXPECT_TRUE(read_bytes(out / "board.zip").starts_with("PK\x03\x04"));
  rig.ok("export_ipc2581", {{"board", board.string()}, {"output", (out / "board.xml").string()}});
  EXPECT_NE(read_bytes(out / "board.xml").find("<IPC-2581"), std::string::npos);
  rig.ok("export_gencad", {{"board", board.string()}, {"output", (out / "board.cad").string()}});
  EXPECT_TRUE(read_bytes(out / "board.cad").starts_with("$HEADER"));
  json dxf = rig.ok("export_dxf", {{"board", board.string()}, {"output_dir", (out / "dxf").string()},
                                   {"layers", {"Edge.Cuts", "F.Cu"}}});
  EXPECT_EQ(dxf["files"].size(), 2u) << dxf;
  rig.ok("export_3d", {{"board", board.string()}, {"output", (out / "board.wrl").string()}, {"format", "vrml"}});
  EXPECT_TRUE(read_bytes(out / "board.wrl").starts_with("#VRML V2.0")) << read_bytes(out / "board.wrl").substr(0, 20);
}

// The manufacturing package: Gerbers, drill files, BOM and positions, each
// complete and of its kind, from one call.
TEST_P(BoardExports, AManufacturingPackageOfRealFiles) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path project = kit::copy_demo(kicad, "pic_programmer", dir.path());
  ToolRig rig(kicad, {"manufacturing"});
  json package = rig.ok("export_manufacturing_package", {{"board", kit::board_file(project)->string()},
                                                         {"schematic", kit::root_schematic(project)->string()},
                                                         {"output_dir", (dir / "fab").string()},
                                                         {"fab_house", "generic"}});
  EXPECT_EQ(package["complete"], true) << package.dump().substr(0, 1500);
  std::set<std::string> kinds;
  for (const auto& record : package["files_generated"]) {
    const std::string kind = record["type"];
    kinds.insert(kind);
    if (kind == "gerber") {
      EXPECT_FALSE(record["files"].empty()) << record;
      for (const auto& name : record["files"]) {
        const fs::path file = fs::path(record["path"].get<std::string>()) / name.get<std::string>();
        if (file.extension() != ".gbrjob") {
          EXPECT_TRUE(gerber_complete(file)) << file;
        }
      }
    } else if (kind == "drill") {
      EXPECT_TRUE(read_bytes(record["path"].get<std::string>()).starts_with("M48")) << record;
    } else if (record.contains("path")) {
      EXPECT_GT(csv_rows(record["path"].get<std::string>()).size(), 1u) << record;
    }
  }
  EXPECT_TRUE(kinds.contains("gerber") && kinds.contains("drill") && kinds.contains("bom") &&
              kinds.contains("pick_and_place"))
      << package["files_generated"];
}

// The package's folder swapped for a link to a decoy folder over and over
// while KiCad's own kicad-cli makes it: kicad-cli, which makes a missing
// output folder, never reaches the decoy, since no path it is given runs
// through the folder published into.
TEST_P(BoardExports, APackageFolderSwappedForALinkMidCallIsNeverWrittenThrough) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path project = kit::copy_demo(kicad, "pic_programmer", dir.path());
  ToolRig rig(kicad, {"manufacturing"});
  const fs::path out = dir / "fab";
  fs::create_directory(out);
  tolvane::test::TempDir decoy;
  const cli_test::RacedCalls calls = cli_test::call_while_swapped(out, decoy.path(), 10, [&](int) {
    return !rig.call("export_manufacturing_package", {{"board", kit::board_file(project)->string()},
                                                      {"schematic", kit::root_schematic(project)->string()},
                                                      {"output_dir", out.string()},
                                                      {"fab_house", "generic"}})
                .is_error;
  });
  EXPECT_EQ(calls.written_through, std::vector<int>{}) << calls.describe();
  EXPECT_GT(calls.published, 0);
}

// KiCad 9 ends a STEP export with exit code 2 when some footprints' 3D models
// are missing, with the file written: a success, the models as warnings, as
// many as KiCad reports.
TEST_P(BoardExports, AStepExportWithMissingModelsIsASuccessWithWarnings) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path board = *kit::board_file(kit::copy_demo(kicad, "pic_programmer", dir.path()));
  kit::Run direct = kit::run_cli(kicad, {"pcb", "export", "step", "--output", (dir / "direct.step").string(),
                                         "--no-unspecified", board.string()});
  std::size_t missing = 0;
  for (std::size_t at = direct.out.find("Could not add 3D model for"); at != std::string::npos;
       at = direct.out.find("Could not add 3D model for", at + 1))
    ++missing;
  ToolRig rig(kicad, {"pcb_export"});
  const fs::path step = dir / "out/board.step";
  json r = rig.ok("export_3d", {{"board", board.string()}, {"output", step.string()}});
  EXPECT_TRUE(read_bytes(step).starts_with("ISO-10303-21;"));
  EXPECT_EQ(r.value("warnings", json::array()).size(), missing) << r << "\n" << direct.describe();
  if (missing > 0) {
    EXPECT_EQ(direct.exit_code, 2) << "KiCad ended the direct export otherwise";
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, BoardExports, TOLVANE_KICAD_VERSIONS);

class SchematicExports : public ::testing::TestWithParam<kit::Version> {};

// complex_hierarchy places ampli_ht.kicad_sch twice: KiCad plots one page per
// sheet instance.
TEST_P(SchematicExports, OnePagePerSheetInstanceAndKicadsNetlistAndErc) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path schematic = *kit::root_schematic(kit::copy_demo(kicad, "complex_hierarchy", dir.path()));
  ToolRig rig(kicad, {"sch_export"});

  kit::Run direct = kit::run_cli(kicad, {"sch", "export", "svg", "--output", (dir / "direct").string(), schematic.string()});
  ASSERT_TRUE(direct.ok()) << direct.describe();
  std::set<std::string> kicads;
  for (const auto& e : fs::directory_iterator(dir / "direct")) kicads.insert(e.path().filename().string());
  EXPECT_EQ(kicads.size(), 3u);
  json svg = rig.ok("export_schematic_svg", {{"schematic", schematic.string()}, {"output", (dir / "svg").string()}});
  std::set<std::string> ours;
  for (const auto& f : svg["files"]) ours.insert(fs::path(f.get<std::string>()).filename().string());
  EXPECT_EQ(ours, kicads);
  for (const auto& name : kicads) EXPECT_TRUE(fs::exists(dir / "svg" / name)) << name << " written into the folder asked for";

  rig.ok("export_schematic_pdf", {{"schematic", schematic.string()}, {"output", (dir / "s.pdf").string()}});
  EXPECT_EQ(pdf_page_count(dir / "s.pdf"), 3);

  json png = rig.ok("render_schematic_png", {{"schematic", schematic.string()}, {"output", (dir / "s.png").string()}});
  EXPECT_TRUE(read_bytes(dir / "s.png").starts_with("\x89PNG\r\n\x1a\n")) << png;

  rig.ok("generate_netlist", {{"schematic", schematic.string()}, {"output", (dir / "s.xml").string()}, {"format", "xml"}});
  auto ours_net = kit::parse_netlist_xml(read_bytes(dir / "s.xml"));
  auto kicads_net = kit::netlist(kicad, schematic);
  ASSERT_TRUE(ours_net && kicads_net);
  EXPECT_EQ(ours_net->pin_net(), kicads_net->pin_net());

  json erc = rig.ok("run_erc", {{"schematic", schematic.string()}, {"severity", "warning"}});
  auto report = kit::erc_report(kicad, schematic);
  ASSERT_TRUE(report) << report.error();
  auto counts = kit::report_counts(*report);
  EXPECT_EQ(erc["errors"], counts["error"]) << erc.dump().substr(0, 400);
  EXPECT_EQ(erc["warnings"], counts["warning"]) << erc.dump().substr(0, 400);
}

INSTANTIATE_TEST_SUITE_P(Versions, SchematicExports, TOLVANE_KICAD_VERSIONS);

}  // namespace
