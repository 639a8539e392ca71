/*
 * Calls each export with the executable standin() names and checks the files that reach the user's
 * folders, the paths returned and the arguments passed. Output is gathered under a
 * .tolvane-export- name and published once it has passed its checks, so a failed export creates no
 * target folder and leaves an earlier file as it was. The netlist differs: the executable gets the
 * final path directly. A Scenario set up before the call lists the files to be written, with
 * {stem} replaced by the stem of the input file.
 */
#include "../support/cli_support.hpp"
#include "tolvane_core/kicad/cli/exports.hpp"

using namespace cli_test;
using namespace tolvane::core::cli;

namespace {
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(p.filename().string());
  return out;
}
// Some callers ignore the returned listing and call this for its check alone. EXPECT is used
// because the ASSERT macros do not work in a function that returns a value.
std::vector<std::string> without_staging(const fs::path& dir) {
  auto all = entries(dir);
  for (const auto& e : all) EXPECT_FALSE(e.starts_with(".tolvane-export-")) << dir << " keeps " << e;
  return all;
}
// kicad-cli loads the board before any board export.
void write_board(const fs::path& at) {
  // Without an overwrite option copy_file fails if the target exists, so this can be called once
  // per path.
  fs::copy_file(fs::path(TOLVANE_TEST_FIXTURES) / "pcb_export/board.kicad_pcb", at);
}
}  // namespace

TEST(NetlistExport, FormatIsMappedAndTheFileWritten) {
  TempFolder t;
  Scenario s;
  auto r = netlist_export_args(standin(), t / "main.kicad_sch", t / "main.net", "KiCad");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_TRUE(read_file(t / "main.net").starts_with("(export (version \"E\")"));
  // The caller's "KiCad" reaches the command line as kicadsexpr.
  EXPECT_EQ(s.runs().at(0), (std::vector<std::string>{"sch", "export", "netlist", "--output", (t / "main.net").string(),
                                                      "--format", "kicadsexpr", (t / "main.kicad_sch").string()}));
  // A format without a special mapping is passed on in lower case, and it is kicad-cli that
  // refuses it.
  auto eagle = netlist_export_args(standin(), t / "main.kicad_sch", t / "main.eagle", "Eagle");
  ASSERT_FALSE(eagle);
  EXPECT_EQ(eagle.error().message(), "kicad-cli exited with 2:\nstderr:\nError: Unknown netlist format: eagle");
#ifndef _WIN32
  // Only a Linux path can hold bytes that are not UTF-8.
  auto bad = netlist_export_args(standin(), t / "main.kicad_sch", t / "out\xff.net", "xml");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "netlist output path is not UTF-8");
#endif
  // An export never takes the place of a KiCad design file.
  write_file(t / "other.kicad_sch", "(kicad_sch)\n");
  EXPECT_FALSE(netlist_export_args(standin(), t / "main.kicad_sch", t / "other.kicad_sch", "KiCad"));
  EXPECT_EQ(read_file(t / "other.kicad_sch"), "(kicad_sch)\n");
}

TEST(SchematicSvgExport, AllSheetsPublishedRootReturned) {
  TempFolder t;
  // An earlier root sheet is already in place, so the export has to replace a file and not just
  // add new ones.
  write_file(t / "svg/main.svg", "<svg>old</svg>");
  // For main.kicad_sch the first two names become main.svg and main-power.svg. Amp.svg is
  // published although it lacks the stem, but notes.SVG is not, because the extension is matched
  // with its case.
  Scenario s(json::object({{"files", {{"{stem}.svg", {{"fixture", "sheet.svg"}}},
                                      {"{stem}-power.svg", "<svg/>"},
                                      {"Amp.svg", "<svg/>"},
                                      {"notes.SVG", "<svg/>"}}}}));
  auto r = run_schematic_svg_export(standin(), t / "main.kicad_sch", t / "svg", {true, "dark"});
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, t / "svg/main.svg");
  EXPECT_EQ(without_staging(t.path()), (std::vector<std::string>{"svg"}));
  EXPECT_EQ(entries(t / "svg"), (std::vector<std::string>{"Amp.svg", "main-power.svg", "main.svg"}));
  EXPECT_NE(read_file(t / "svg/main.svg"), "<svg>old</svg>");
  auto a = s.runs().at(0);
  EXPECT_EQ(std::vector<std::string>(a.begin() + 5, a.end()),
            (std::vector<std::string>{"--black-and-white", "--theme", "dark", (t / "main.kicad_sch").string()}));

  // The executable succeeds and writes an SVG, but not the root sheet fresh.svg. That file is what
  // the call returns, so the export fails and svg2 is never created.
  Scenario no_root(json::object({{"files", {{"other.svg", "<svg/>"}}}}));
  auto missing = run_schematic_svg_export(standin(), t / "fresh.kicad_sch", t / "svg2", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("schematic SVG, export reported success but did not create "));
  EXPECT_TRUE(missing.error().message().ends_with(tolvane::test::shown_path("/fresh.svg"))) << missing.error().message();
  EXPECT_FALSE(fs::exists(t / "svg2"));
  without_staging(t.path());
}

TEST(DrillExport, PublishesTheDrlFilesInNameOrder) {
  TempFolder t;
  write_board(t / "main.kicad_pcb");
  Scenario s;
  auto r = run_drill_export(standin(), t / "main.kicad_pcb", t / "fab");
  ASSERT_TRUE(r) << r.error().describe();
  // The paths are sorted by name, which puts NPTH before PTH, and they point into the published
  // folder.
  EXPECT_EQ(names(*r), (std::vector<std::string>{"main-NPTH.drl", "main-PTH.drl"}));
  EXPECT_EQ(r->front(), t / "fab/main-NPTH.drl");
  // The argument at index 5 is the output path; the slash at its end marks it as a folder.
  EXPECT_TRUE(s.runs().at(0)[5].ends_with("/"));
  without_staging(t.path());

  // The extension .DRL in capitals does not count as .drl, so the export has nothing to publish.
  // The message names the staging folder, which lies beside the target.
  Scenario capitals(json::object({{"files", {{"main.DRL", "M48\n"}}}}));
  auto none = run_drill_export(standin(), t / "main.kicad_pcb", t / "fab2");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("drill export reported success but produced no .drl files in " +
                                                 (t / ".tolvane-export-").string()));
  without_staging(t.path());
}

TEST(GerberExport, CountsPlotFilesAgainstRequestedLayers) {
  TempFolder t;
  write_board(t / "main.kicad_pcb");
  {
    Scenario s;
    auto r = run_gerber_export(standin(), t / "main.kicad_pcb", t / "gerbers", {"F.Cu", "B.Cu"});
    ASSERT_TRUE(r) << r.error().describe();
    // The job file is returned with the plots although it does not count as one. Capitals sort
    // before small letters, so it comes last.
    EXPECT_EQ(names(*r), (std::vector<std::string>{"main-B_Cu.gbl", "main-F_Cu.gtl", "main-job.gbrjob"}));
    EXPECT_EQ(s.runs().at(0)[5], "--layers");
    // Layers are passed as one argument, joined with commas and in the order requested.
    EXPECT_EQ(s.runs().at(0)[6], "F.Cu,B.Cu");
  }
  {
    // Only two plot files for three layers; the job file and foreign files do not count.
    Scenario s(json::object({{"files", {{"{stem}-F_Cu.gtl", "G04*"}, {"{stem}-B_Cu.gbl", "G04*"},
                                        {"{stem}-job.gbrjob", "{}"}, {"other-F_SilkS.gto", "G04*"},
                                        {"{stem}-notes.txt", "x"}}}}));
    auto r = run_gerber_export(standin(), t / "main.kicad_pcb", t / "g2", {"F.Cu", "B.Cu", "F.SilkS"});
    // main-notes.txt has the right stem but no plot extension, so it is not counted either, and
    // the total stays at 2.
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(
        "Gerber export reported success but produced 2 non-empty plot file(s) for 3 requested layer(s) in "));
    EXPECT_FALSE(fs::exists(t / "g2"));
  }
  {
    // Capital extensions are selected; a job file in capitals counts as a plot file.
    Scenario s(json::object({{"files", {{"{stem}-F_Cu.GTL", "G04*"}, {"{stem}-job.GBRJOB", "{}"}}}}));
    auto r = run_gerber_export(standin(), t / "main.kicad_pcb", t / "g3", {"F.Cu", "B.Cu"});
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->size(), 2u);
  }
  {
    Scenario s(json::object({{"files", {{"{stem}-job.gbrjob", "{}"}}}}));
    // With no layers requested, 0 plots would satisfy a plain comparison of the two counts. The
    // export must still fail when not a single plot was written.
    auto r = run_gerber_export(standin(), t / "main.kicad_pcb", t / "g4", {});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("produced 0 non-empty plot file(s) for 0 requested layer(s)"), std::string::npos);
  }
  {
    // An empty file has its own message, which names the file, and is not merely left out of the
    // count.
    Scenario s(json::object({{"output", "empty"}}));
    auto r = run_gerber_export(standin(), t / "main.kicad_pcb", t / "g5", {"F.Cu"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("Gerber export reported success but created an empty file at "), std::string::npos);
  }
  without_staging(t.path());
}

// The header line of a table: an earlier BOM of the same columns.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

TEST(SingleFileExports, BomAndPosition) {
  TempFolder t;
  write_board(t / "main.kicad_pcb");
  // The old file shares the fixture's header but not its rows, so the later comparison of the
  // whole content proves that it was replaced.
  write_file(t / "out/bom.csv", first_line(read_file(fixtures() / "bom.csv")) + "\nold bom\n");
  {
    Scenario s;
    BomOptions o;
    o.fields = "Reference,Value";
    o.exclude_dnp = true;
    ASSERT_TRUE(run_bom_export(standin(), t / "main.kicad_sch", t / "out/bom.csv", o));
    EXPECT_EQ(read_file(t / "out/bom.csv"), read_file(fixtures() / "bom.csv"));
    EXPECT_EQ(without_staging(t / "out"), (std::vector<std::string>{"bom.csv"}));
    PositionOptions p;
    p.format = "gerber";
    // The folder "new" does not exist yet; the export has to create it.
    ASSERT_TRUE(run_position_export(standin(), t / "main.kicad_pcb", t / "new/pos.gbr", p));
    EXPECT_TRUE(fs::exists(t / "new/pos.gbr"));
    auto runs = s.runs();
    // Index 1 is the position export, since the BOM ran first. With the gerber format no --units
    // argument may be passed.
    EXPECT_EQ(std::count(runs[1].begin(), runs[1].end(), "--units"), 0);
  }
  {
    Scenario s(json::object({{"output", "missing"}}));
    auto r = run_bom_export(standin(), t / "main.kicad_sch", t / "out/bom.csv", {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("BOM, export reported success but did not create "));
    // The file published by the previous block survives the failed export unchanged.
    EXPECT_EQ(read_file(t / "out/bom.csv"), read_file(fixtures() / "bom.csv"));
  }
  {
    Scenario s;
    // The last part of "out/.." is "..", and that of "out/" below is empty. Neither can name a
    // file, so both calls are refused before the executable starts.
    auto r = run_bom_export(standin(), t / "main.kicad_sch", t / "out/..", {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "BOM output has no file name");
    auto p = run_position_export(standin(), t / "main.kicad_pcb", t / "out/", {});
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "position output has no file name");
    EXPECT_TRUE(s.runs().empty());
#ifndef _WIN32
    // Only a Linux path can hold bytes that are not UTF-8.
    auto bad = run_position_export(standin(), t / "ma\xffin.kicad_pcb", t / "pos.csv", {});
    ASSERT_FALSE(bad);
    // The input path is checked as well as the output path, with a wording of its own.
    EXPECT_EQ(bad.error().message(), "design file path is not UTF-8");
#endif
  }
  without_staging(t / "out");
  without_staging(t.path());
}
