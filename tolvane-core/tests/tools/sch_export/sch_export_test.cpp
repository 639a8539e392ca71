// The sch_export toolset against the kicad-cli stand-in: what its schemas
// refuse, the exact argument lists each export hands kicad-cli, staging and
// publishing (no staging folder left, an earlier output kept on failure), and
// ERC: the root-only rule, severity filtering, the coordinate treatments and
// the written result file.
#include <gtest/gtest.h>

#include <fstream>

#include "../../../src/tools/sch_export/export_tools.hpp"
#include "../../support/cli_support.hpp"
#include "../../support/sch_sheet_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/tools/toolsets.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace cli_test;
namespace sch = tolvane::test::sch;

namespace {

// Absent text gives a JSON null and malformed text a discarded value, so parsing itself does not
// throw.
json parse(const std::string* text) { return text ? json::parse(*text, nullptr, false) : json(); }

class Export : public ::testing::Test {
 protected:
  void SetUp() override { tools_.context().options.kicad_cli = standin(); }

  // The guards below take their paths from these two folders, so the folders must be declared
  // first. They are then also destroyed last, after the environment has been restored.
  TempFolder t;
  TempFolder tmp;
  // Sends temporary folders into tmp, which starts empty; a test can then prove that a run cleaned
  // up by finding nothing there.
  EnvGuard tmpdir{tolvane::test::kTempDirVariable, tmp.path().c_str()};
  tolvane::test::ScopedEnv state_{"TOLVANE_STATE_DIR", (t / "state").string()};
  tolvane::test::ToolCall tools_{{"sch_export"}};
};

// The run's arguments with the staging folder (random) written as STAGING and
// the names below it joined with '/' (Windows joins them with '\\').
std::vector<std::string> with_staging(std::vector<std::string> args, const fs::path& folder) {
  // The random part of the folder's name is six characters long and is cut off with the prefix.
  // With the folder out, out/.tolvane-export-AbC123/x.pdf becomes STAGING/x.pdf, and the bare
  // staging folder becomes STAGING. Arguments that do not begin with the prefix stay as they are,
  // so staging in a wrong folder shows up as a mismatch.
  const std::string prefix = (folder / ".tolvane-export-").string();
  for (auto& a : args)
    if (a.starts_with(prefix)) a = "STAGING" + fs::path(a.substr(prefix.size() + 6)).generic_string();
  return args;
}

// Looks for both kinds of leftover, the folder an export is staged in and the one an earlier
// output is set aside in. Only direct entries of the given folder are looked at.
void expect_no_staging(const fs::path& folder) {
  for (const auto& e : entries(folder)) {
    EXPECT_FALSE(e.starts_with(".tolvane-export-")) << folder << " keeps " << e;
    EXPECT_FALSE(e.starts_with(".tolvane-previous-")) << folder << " keeps " << e;
  }
}

// The working folder belongs to the whole process, so it has to be put back even when an assertion
// leaves the test early. The old path is read by the member's initializer, which runs before the
// constructor's body changes the folder. As a local it is also gone before the fixture deletes its
// own folders.
struct CwdGuard {
  fs::path previous = fs::current_path();
  explicit CwdGuard(const fs::path& to) { fs::current_path(to); }
  ~CwdGuard() { fs::current_path(previous); }
};

// ---- what the schemas refuse ----

TEST_F(Export, SchemaRefusesBeforeAnyRun) {
  Scenario s;
  const std::string sch = (t / "proj.kicad_sch").string();
  struct Case {
    const char* tool;
    json args;
    const char* field;
  };
  // Each row breaks one rule: an argument the PDF tool does not take, a width that is too large, a
  // choice in the wrong letter case, a required argument left out, and a number given as text. For
  // the one left out, the error names the missing field itself.
  for (const Case& c : std::vector<Case>{
           {"export_schematic_pdf", {{"schematic", sch}, {"output", "x.pdf"}, {"pages", "1"}}, "pages"},
           {"render_schematic_png", {{"schematic", sch}, {"width_px", 5000}}, "width_px"},
           {"update_pcb_from_schematic",
            {{"schematic", sch}, {"board", "b.kicad_pcb"}, {"differing_footprints", "Replace"}},
            "differing_footprints"},
           {"generate_netlist", {{"schematic", sch}}, "output"},
           {"fix_connectivity", {{"schematic", sch}, {"snap_tolerance", "0.1"}}, "snap_tolerance"},
       }) {
    json e = tools_.refused(c.tool, c.args);
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << c.tool;
    EXPECT_EQ(e["error"]["field"], c.field) << c.tool << " " << e.dump();
  }
  EXPECT_TRUE(s.runs().empty());
}

TEST_F(Export, UnloadedTheToolsAreNeitherListedNorCallable) {
  // Taken out after the fixture has loaded it, so the test shows that both the listing and the
  // calling follow the present state.
  tools_.context().router->unload("sch_export");
  for (const auto& tool : tools_.context().router->loaded_tools()) EXPECT_NE(tool.name, "run_erc");
  // The schematic does not exist either, but the missing toolset must be reported and not the
  // missing file, and the answer names the toolset to load.
  json e = tools_.refused("run_erc", {{"schematic", (t / "proj.kicad_sch").string()}});
  EXPECT_EQ(e["error"]["kind"], "toolset_not_loaded");
  EXPECT_EQ(e["error"]["toolset"], "sch_export");
}

TEST_F(Export, EveryToolHasItsBodyAndTheBoardUpdateNamesAMissingSchematicFirst) {
  Scenario s;
  // Neither the schematic nor the board exists. The error has to be about the schematic, and it
  // has to come from the tool's own check, since kicad-cli is never started.
  const std::string sch = (t / "missing.kicad_sch").string();
  json e = tools_.refused("update_pcb_from_schematic", {{"schematic", sch}, {"board", (t / "b.kicad_pcb").string()}});
  EXPECT_EQ(e["error"]["kind"], "file_not_found") << e.dump();
  EXPECT_EQ(e["error"]["path"], sch);
  EXPECT_EQ(e["message"], sch + " does not exist");
  EXPECT_TRUE(s.runs().empty());
}

// ---- SVG ----

// An .svg file output gets the root sheet's SVG under the name it gives, and
// nothing is written beside it under a name of kicad-cli's (a user's
// proj.svg there stays).
TEST_F(Export, SvgToAFileWritesTheRootSheetUnderThatNameAlone) {
  const fs::path sch = t / "proj.kicad_sch";
  // The user's file has the very name kicad-cli gives the root sheet's SVG. Exporting straight
  // into this folder would overwrite it, which is why the result is staged and then published
  // under the requested name alone.
  write_file(t / "out/plots/proj.svg", "the user's own picture");
  Scenario s(json{{"files",
                   {{"{stem}.svg", {{"fixture", "sch_root.svg"}}},
                    {"{stem}-Amplifier.svg", {{"fixture", "sch_sub.svg"}}},
                    {"notes.SVG", "<svg/>"}}}});
  json r = tools_.ok("export_schematic_svg", {{"schematic", sch.string()}, {"output", (t / "out/plots/a.svg").string()}});
  EXPECT_EQ(r, (json{{"black_and_white", false},
                     {"exported", tolvane::test::shown_path(t / "out/plots/a.svg")},
                     {"files", {tolvane::test::shown_path(t / "out/plots/a.svg")}},
                     {"theme", nullptr}}));
  EXPECT_EQ(entries(t / "out/plots"), (std::vector<std::string>{"a.svg", "proj.svg"}));
  EXPECT_EQ(read_file(t / "out/plots/proj.svg"), "the user's own picture");
  // Checks one level up as well, so that a staging folder made beside the plots folder would be
  // noticed too.
  EXPECT_EQ(entries(t / "out"), (std::vector<std::string>{"plots"}));
  const std::string root = read_file(t / "out/plots/a.svg");
  EXPECT_EQ(root, read_file(fixtures() / "sch_root.svg")) << "published exactly as kicad-cli wrote it";
  // The invisible text that KiCad puts into its SVG, which can be searched but not seen, must
  // survive publishing.
  EXPECT_NE(root.find("opacity=\"0\" stroke-opacity=\"0\">Amplifier</text>"), std::string::npos);
  ASSERT_EQ(s.runs().size(), 1u);
  // Staged beside the file it replaces, in the folder held for it.
  EXPECT_EQ(with_staging(s.runs()[0], t / "out/plots"),
            (std::vector<std::string>{"sch", "export", "svg", "--output", "STAGING", sch.string()}));
}

// An output that is not an .svg file names the folder itself, made when
// missing (kicad-cli names the files, one per sheet instance).
TEST_F(Export, SvgIntoTheFolderOutputNames) {
  const fs::path sch = t / "proj.kicad_sch";
  // The second folder exists and has an .svg ending. What is on disk decides before the ending
  // does, so it is filled as a folder; only a name that is not an existing folder is read as a
  // file when it ends that way.
  for (const fs::path& folder : {t / "plots/new", t / "plots/existing.svg"}) {
    if (folder.extension() == ".svg") fs::create_directories(folder);
    Scenario s(json{{"files", {{"{stem}.svg", "<svg/>"}, {"{stem}-Amplifier.svg", "<svg/>"}}}});
    json r = tools_.ok("export_schematic_svg", {{"schematic", sch.string()}, {"output", folder.string()}});
    EXPECT_EQ(r["exported"], tolvane::test::shown_path(folder / "proj.svg"));
    // The files are sorted by name, and a hyphen sorts before a full stop, so the sub-sheet comes
    // first. The exported entry still names the root sheet's file.
    EXPECT_EQ(r["files"], (json{tolvane::test::shown_path(folder / "proj-Amplifier.svg"), tolvane::test::shown_path(folder / "proj.svg")}));
    EXPECT_EQ(entries(folder), (std::vector<std::string>{"proj-Amplifier.svg", "proj.svg"}));
  }
  // Both folders stand alone here, so nothing was left beside them by the staging.
  EXPECT_EQ(entries(t / "plots"), (std::vector<std::string>{"existing.svg", "new"}));
}

TEST_F(Export, SvgOptionsReachKicadCli) {
  const fs::path sch = t / "proj.kicad_sch";
  struct Case {
    json extra;
    std::vector<std::string> middle;
    json theme;
  };
  // An empty theme is not the same as none: it is handed on as an empty argument and answered as
  // an empty text, while an omitted one adds no argument and is answered as null. A false
  // black_and_white adds nothing, because kicad-cli has only the switch that turns it on.
  for (const Case& c : std::vector<Case>{
           {json::object(), {}, nullptr},
           {{{"theme", ""}}, {"--theme", ""}, ""},
           {{{"black_and_white", true}, {"theme", "KiCad Dark"}}, {"--black-and-white", "--theme", "KiCad Dark"},
            "KiCad Dark"},
           {{{"black_and_white", false}}, {}, nullptr}}) {
    // Each pass publishes to the same x.svg, so from the second pass on the export also has to
    // replace the result of the one before.
    Scenario s(json{{"files", {{"{stem}.svg", "<svg><desc>Image generated by Eeschema-SVG </desc></svg>"}}}});
    json args{{"schematic", sch.string()}, {"output", (t / "svg/x.svg").string()}};
    args.update(c.extra);
    json r = tools_.ok("export_schematic_svg", args);
    EXPECT_EQ(r["theme"], c.theme) << c.extra.dump();
    EXPECT_EQ(r["black_and_white"], c.extra.value("black_and_white", false));
    // The fixed arguments come first, then the options, then the schematic. The black-and-white
    // switch goes before the theme whatever the order in the call.
    std::vector<std::string> want{"sch", "export", "svg", "--output", "STAGING"};
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    want.push_back(sch.string());
    ASSERT_EQ(s.runs().size(), 1u);
    EXPECT_EQ(with_staging(s.runs()[0], t / "svg"), want) << c.extra.dump();
  }
  expect_no_staging(t.path());
}

TEST_F(Export, SvgWithABareOutputNameGoesToTheWorkingFolder) {
  write_file(t / "work/proj.kicad_sch", sch::sheet_text({}));
  CwdGuard cwd(t / "work");
  Scenario s;  // the stand-in draws the sheet itself
  // An output without a folder part has an empty parent path. It must be taken as the working
  // folder for staging and publishing, and the answer keeps the short name as it was given.
  json r = tools_.ok("export_schematic_svg", {{"schematic", "proj.kicad_sch"}, {"output", "a.svg"}});
  EXPECT_EQ(r["exported"], "a.svg");
  EXPECT_EQ(entries(t / "work"), (std::vector<std::string>{"a.svg", "proj.kicad_sch"}));
}

TEST_F(Export, SvgFailuresPublishNothing) {
  // An earlier result that the export would be allowed to replace, so that its survival below is
  // due to the failures and not to a refusal to overwrite.
  write_file(t / "out/a.svg", "<svg><desc>Image generated by Eeschema-SVG </desc>earlier</svg>");
  {
    Scenario s;  // the schematic does not exist
    EXPECT_EQ(tools_.refused_message("export_schematic_svg",
                      {{"schematic", (t / "proj.kicad_sch").string()}, {"output", (t / "out/a.svg").string()}}),
              "Tool error: kicad-cli exited with 3:\nstderr:\nFailed to load schematic file");
  }
  {
    // A sub-sheet SVG that came out empty: nothing is published, the root neither.
    Scenario s(json{{"files", {{"{stem}.svg", "<svg/>"}, {"{stem}-Amplifier.svg", {{"empty", true}}}}}});
    // Only the root sheet was asked for, yet an empty sub-sheet file fails the whole export, since
    // it shows that kicad-cli did not finish its work properly.
    std::string m = tools_.refused_message("export_schematic_svg",
                            {{"schematic", (t / "proj.kicad_sch").string()}, {"output", (t / "out/a.svg").string()}});
    // The path in the message runs through the randomly named staging folder, so only its two ends
    // can be compared.
    EXPECT_TRUE(m.starts_with("Tool error: schematic SVG export reported success but created an empty file at "))
        << m;
    EXPECT_TRUE(m.ends_with(tolvane::test::shown_path("/proj-Amplifier.svg"))) << m;
  }
  EXPECT_EQ(entries(t / "out"), (std::vector<std::string>{"a.svg"}));
  EXPECT_EQ(read_file(t / "out/a.svg"), "<svg><desc>Image generated by Eeschema-SVG </desc>earlier</svg>");
  expect_no_staging(t.path());
}

// ---- PDF ----

TEST_F(Export, PdfArgumentsAndPublishing) {
  const fs::path sch = t / "proj.kicad_sch";
  // An earlier PDF with KiCad's producer line, which the export may replace. Each pass then
  // replaces the one from the pass before.
  write_file(t / "out/x.pdf", "%PDF-1.4 earlier\n/Producer (KiCad PDF)\n");
  struct Case {
    json extra;
    std::vector<std::string> middle;
    bool all_sheets;
  };
  // All sheets is the default and needs no argument. Only switching it off adds a page choice,
  // which limits the export to the first page; setting it to true gives the same arguments as
  // leaving it out.
  for (const Case& c : std::vector<Case>{{json::object(), {}, true},
                                         {{{"all_sheets", false}}, {"--pages", "1"}, false},
                                         {{{"black_and_white", true}, {"all_sheets", true}}, {"--black-and-white"}, true}}) {
    Scenario s;
    json args{{"schematic", sch.string()}, {"output", (t / "out/x.pdf").string()}};
    args.update(c.extra);
    EXPECT_EQ(tools_.ok("export_schematic_pdf", args),
              (json{{"all_sheets", c.all_sheets},
                    {"black_and_white", c.extra.value("black_and_white", false)},
                    {"exported", (t / "out/x.pdf").string()}}));  // the caller's own text
    // Unlike the SVG export, which is handed a folder, this one is handed a file. It has the name
    // of the final output, inside the staging folder.
    std::vector<std::string> want{"sch", "export", "pdf", "--output", "STAGING/x.pdf"};
    want.insert(want.end(), c.middle.begin(), c.middle.end());
    want.push_back(sch.string());
    ASSERT_EQ(s.runs().size(), 1u);
    EXPECT_EQ(with_staging(s.runs()[0], t / "out"), want) << c.extra.dump();
    EXPECT_EQ(read_file(t / "out/x.pdf"), "%PDF-1.4\n% kicad-cli-standin\n/Producer (KiCad PDF)\n%%EOF\n");
    EXPECT_EQ(entries(t / "out"), (std::vector<std::string>{"x.pdf"})) << "no staging folder, no backup left";
  }
}

TEST_F(Export, PdfFailuresKeepTheEarlierFile) {
  const json args{{"schematic", (t / "proj.kicad_sch").string()}, {"output", (t / "out/x.pdf").string()}};
  // Has to come through the three failed exports below unchanged, which works only if kicad-cli
  // never writes to this path itself.
  write_file(t / "out/x.pdf", "%PDF-1.4 earlier\n/Producer (KiCad PDF)\n");
  {
    Scenario s(json{{"exit_code", 1}, {"stderr", "Error: plot failed\n"}});
    EXPECT_EQ(tools_.refused_message("export_schematic_pdf", args), "Tool error: kicad-cli exited with 1:\nstderr:\nError: plot failed");
  }
  {
    // The exit code is zero here and in the next block. Success is believed only once the file has
    // been found and is not empty, and the two failures have messages of their own.
    Scenario s(json{{"output", "empty"}});
    std::string m = tools_.refused_message("export_schematic_pdf", args);
    EXPECT_TRUE(m.starts_with("Tool error: schematic PDF export reported success but created an empty file at " +
                              tolvane::test::shown_path(t / "out/.tolvane-export-")))
        << m;
  }
  {
    Scenario s(json{{"output", "missing"}});
    std::string m = tools_.refused_message("export_schematic_pdf", args);
    EXPECT_TRUE(m.starts_with("Tool error: schematic PDF, export reported success but did not create ")) << m;
  }
  EXPECT_EQ(read_file(t / "out/x.pdf"), "%PDF-1.4 earlier\n/Producer (KiCad PDF)\n");
  EXPECT_EQ(entries(t / "out"), (std::vector<std::string>{"x.pdf"}));
  {
    // A path that ends in two dots names a folder and leaves no name for the staged file to take,
    // so the call is refused before anything runs.
    Scenario s;
    EXPECT_EQ(tools_.refused_message("export_schematic_pdf",
                      {{"schematic", (t / "proj.kicad_sch").string()}, {"output", (t / "out/sub/..").string()}}),
              "Tool error: schematic PDF output has no file name");
    EXPECT_TRUE(s.runs().empty());
  }
  expect_no_staging(t / "out");
}

// ---- netlists ----

TEST_F(Export, NetlistFormatsAreMappedAndTheFileStagedFirst) {
  const fs::path sch = t / "proj.kicad_sch";
  struct Case {
    json format;  // null: omitted
    const char* passed;
    const char* answered;
    const char* fixture;
  };
  // The caller's format is matched without regard to case and turned into kicad-cli's own word, so
  // XML is passed as kicadxml and OrCAD as orcadpcb2. The answer repeats the caller's spelling,
  // and an omitted format is answered as kicad.
  for (const Case& c : std::vector<Case>{{nullptr, "kicadsexpr", "kicad", "netlist.net"},
                                         {"XML", "kicadxml", "XML", "netlist.xml"},
                                         {"OrCAD", "orcadpcb2", "OrCAD", "netlist.orcadpcb2"},
                                         {"cadstar", "cadstar", "cadstar", "netlist.cadstar"},
                                         {"Spice", "spice", "Spice", "netlist.spice"}}) {
    Scenario s;
    // Named after the format passed on, so each pass has its own file and none replaces another's.
    // The .net ending is kept for all formats, XML included: the ending of the output does not
    // choose the format.
    const fs::path out = t / "nets" / (std::string(c.passed) + ".net");
    json args{{"schematic", sch.string()}, {"output", out.string()}};
    // Null in the table means that the key is left out altogether, which is not the same as
    // sending a null.
    if (!c.format.is_null()) args["format"] = c.format;
    EXPECT_EQ(tools_.ok("generate_netlist", args), (json{{"exported", tolvane::test::shown_path(out)}, {"format", c.answered}}));
    ASSERT_EQ(s.runs().size(), 1u);
    EXPECT_EQ(with_staging(s.runs()[0], t / "nets"),
              (std::vector<std::string>{"sch", "export", "netlist", "--output",
                                        "STAGING/" + out.filename().string(), "--format", c.passed, sch.string()}));
    EXPECT_EQ(read_file(out), read_file(fixtures() / c.fixture)) << c.passed;
  }
  expect_no_staging(t / "nets");
}

TEST_F(Export, NetlistFailuresLeaveTheEarlierNetlist) {
  const fs::path out = t / "out/proj.net";
  // Looks like a netlist of KiCad's own, so the export would be free to replace it if a run
  // succeeded.
  write_file(out, "(export (version \"E\") (design (tool \"Eeschema 9.0.3\")) earlier)");
  const json args{{"schematic", (t / "proj.kicad_sch").string()}, {"output", out.string()}};
  {
    // kicad-cli wrote half a netlist, then failed.
    Scenario s(json{{"exit_code", 1}, {"content", "(export (version \"E\")\n  (design"}, {"stderr", "Error: crashed\n"}});
    // The half-written text went to the staged file, so it is dropped with the staging folder and
    // never reaches the output.
    EXPECT_EQ(tools_.refused_message("generate_netlist", args), "Tool error: kicad-cli exited with 1:\nstderr:\nError: crashed");
  }
  {
    Scenario s;
    json unknown = args;
    // A format the tool does not know is not refused by the tool. It is handed on in small letters
    // and kicad-cli's own refusal is reported.
    unknown["format"] = "Eagle";
    EXPECT_EQ(tools_.refused_message("generate_netlist", unknown),
              "Tool error: kicad-cli exited with 2:\nstderr:\nError: Unknown netlist format: eagle");
    // Index 6 is the value after the format switch: sch, export, netlist, the output switch, its
    // path and the format switch take up 0 to 5.
    EXPECT_EQ(s.runs().at(0).at(6), "eagle");
  }
  {
    Scenario s(json{{"output", "missing"}});
    std::string m = tools_.refused_message("generate_netlist", args);
    EXPECT_TRUE(m.starts_with("Tool error: netlist, export reported success but did not create ")) << m;
  }
  EXPECT_EQ(read_file(out), "(export (version \"E\") (design (tool \"Eeschema 9.0.3\")) earlier)");
  EXPECT_EQ(entries(t / "out"), (std::vector<std::string>{"proj.net"}));
}

// A user's file that shares an extension the export may write, but holds
// something else, is never replaced.
TEST_F(Export, ANetlistNeverReplacesAFileOfAnotherKind) {
  const fs::path notes = t / "out/notes.txt";
  write_file(notes, "my notes");
  {
    Scenario s;
    // The refusal quotes the first word found in the file, so the user can see why it was not
    // taken for a netlist.
    const std::string m = tools_.refused_message("generate_netlist", {{"schematic", (t / "proj.kicad_sch").string()}, {"output", notes.string()}});
    EXPECT_NE(m.find("starts with 'my' where this export writes a KiCad netlist, so it is another kind of file and is not "
                     "replaced"),
              std::string::npos)
        << m;
  }
  EXPECT_EQ(read_file(notes), "my notes");
  EXPECT_EQ(entries(t / "out"), (std::vector<std::string>{"notes.txt"}));
}

// ---- ERC ----

class Erc : public Export {
 protected:
  // proj/proj.kicad_pro with its root sheet proj.kicad_sch holding the sheet sub.kicad_sch.
  fs::path project() {
    write_file(t / "proj/proj.kicad_pro", "{}");
    write_file(t / "proj/proj.kicad_sch", sch::sheet_text({sch::sheet_with_pins(50, 50, {})}));
    write_file(t / "proj/sub.kicad_sch", sch::sheet_text({}));
    return t / "proj";
  }
  // There is no project file beside it, so no project claims it and it may be checked as its own
  // root. The tests that are about the report and not about ownership use this one.
  fs::path standalone() {
    write_file(t / "alone/alone.kicad_sch", sch::sheet_text({}));
    return t / "alone/alone.kicad_sch";
  }
  // Runs the check with the named fixture as kicad-cli's report. The Scenario lasts for this one
  // call, and each use also proves that the private report folder has been removed again.
  json erc(json args, const char* report) {
    Scenario s(json{{"report", report}});
    json r = tools_.ok("run_erc", std::move(args));
    EXPECT_TRUE(entries(tmp.path()).empty()) << "a tolvane-erc- folder was left behind";
    return r;
  }
};

TEST_F(Erc, ASheetOfAProjectIsRefusedNamingItsRoot) {
  const fs::path dir = project();
  Scenario s;
  const std::string sub = (dir / "sub.kicad_sch").string(), root = (dir / "proj.kicad_sch").string();
  json e = tools_.refused("run_erc", {{"schematic", sub}});
  const std::string text =
      sub + " is a sheet inside the project rooted at " + root +
      ", not a project root of its own. kicad-cli treats the file it is handed as the root and looks for a "
      ".kicad_pro beside it, so the project's sym-lib-table is never read and every symbol from a project library "
      "is reported as an unknown library \xE2\x80\x94 violations that describe the invocation, not the design. ERC "
      "covers the whole hierarchy in any case: run it on " + root + ".";
  EXPECT_EQ(e, (json{{"error", {{"kind", "invalid_argument"}, {"field", "schematic"}, {"reason", text}}},
                     {"message", text}}));
  EXPECT_TRUE(s.runs().empty());
  EXPECT_TRUE(entries(tmp.path()).empty());

  // The root itself, written another way, and a file no project claims, are checked.
  const std::string other_form = (dir / "." / "proj.kicad_sch").string();
  erc({{"schematic", other_form}}, "erc_report.json");
  erc({{"schematic", standalone().string()}}, "erc_report.json");
}

// The project file a user opens in KiCad is refused by what it is, naming
// the root schematic to check instead, before kicad-cli runs.
TEST_F(Erc, AProjectFileIsRefusedNamingTheRootSchematic) {
  const fs::path dir = project();
  Scenario s;
  // The ending is compared without regard to case. Where the file system tells the cases apart the
  // second name belongs to no file, so the refusal rests on the name alone.
  for (const char* name : {"proj.kicad_pro", "PROJ.KICAD_PRO"}) {
    const std::string pro = (dir / name).string();
    // Only the ending is exchanged and the stem keeps its case, so PROJ.KICAD_PRO leads to
    // PROJ.kicad_sch.
    const std::string root = (dir / fs::path(name).replace_extension(".kicad_sch")).string();
    json e = tools_.refused("run_erc", {{"schematic", pro}});
    const std::string text = pro + " is a KiCad project file, not a schematic. run_erc takes the project's root "
                             "schematic, " + root + ", and checks its whole hierarchy.";
    EXPECT_EQ(e, (json{{"error", {{"kind", "invalid_argument"}, {"field", "schematic"}, {"reason", text}}},
                       {"message", text}}));
  }
  EXPECT_TRUE(s.runs().empty());
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST_F(Erc, OwnershipThatCannotBeEstablishedIsRefusedBeforeAnyRun) {
  // Two projects in one folder both hold the sheet.
  for (const char* name : {"a", "b"}) {
    // Each project has a root with the same sub-sheet, so there are two equally good roots to
    // name. The tool must report the conflict and not pick the first one it finds.
    write_file(t / "two" / (std::string(name) + ".kicad_pro"), "{}");
    write_file(t / "two" / (std::string(name) + ".kicad_sch"), sch::sheet_text({sch::sheet_with_pins(50, 50, {})}));
  }
  write_file(t / "two/sub.kicad_sch", sch::sheet_text({}));
  Scenario s;
  json e = tools_.refused("run_erc", {{"schematic", (t / "two/sub.kicad_sch").string()}});
  EXPECT_EQ(e["error"]["kind"], "conflict") << e.dump();
  EXPECT_TRUE(e["message"].get<std::string>().starts_with("Cannot establish unique project ownership for schematic"));
  EXPECT_TRUE(s.runs().empty());
  EXPECT_TRUE(entries(tmp.path()).empty());
}

TEST_F(Erc, SeverityKeepsViolationsAtOrAboveItsRank) {
  const std::string root = standalone().string();
  // The 9.0.1 report: error, warning, info (root sheet); warning, no severity (sub-sheet).
  struct Case {
    json severity;  // null: omitted
    std::size_t total, errors, warnings;
    std::vector<std::string> rules;
  };
  // Leaving the severity out means warning, which drops the one info entry and keeps four. The
  // entry without a severity counts as an error, so error keeps two. Under info all five are in
  // the total, but the info entry is in neither count, so errors and warnings add up to four.
  // Warning with a capital is not a known rank and keeps everything.
  for (const Case& c : std::vector<Case>{
           {nullptr, 4, 2, 2, {"pin_not_connected", "label_dangling", "power_pin_not_driven", "pin_to_pin"}},
           {"warning", 4, 2, 2, {"pin_not_connected", "label_dangling", "power_pin_not_driven", "pin_to_pin"}},
           {"error", 2, 2, 0, {"pin_not_connected", "pin_to_pin"}},
           {"info", 5, 2, 2,
            {"pin_not_connected", "label_dangling", "footprint_filter", "power_pin_not_driven", "pin_to_pin"}},
           {"Warning", 5, 2, 2,
            {"pin_not_connected", "label_dangling", "footprint_filter", "power_pin_not_driven", "pin_to_pin"}}}) {
    json args{{"schematic", root}};
    if (!c.severity.is_null()) args["severity"] = c.severity;
    json r = erc(args, "erc_report_9_0_1.json");
    EXPECT_EQ(r["total"], c.total) << c.severity.dump();
    EXPECT_EQ(r["errors"], c.errors) << c.severity.dump();
    EXPECT_EQ(r["warnings"], c.warnings) << c.severity.dump();
    // The rules are compared in the order of the report, so filtering must not rearrange or group
    // the violations.
    std::vector<std::string> rules;
    for (const auto& v : r["violations"]) rules.push_back(v["rule"]);
    EXPECT_EQ(rules, c.rules) << c.severity.dump();
  }
  // A severity that is not text (the schema refuses it at the server) counts as absent.
  for (const json& odd : {json(3), json(nullptr)}) {
    Scenario s(json{{"report", "erc_report_9_0_1.json"}});
    // Calls the reader and the tool directly, because the schema would stop these arguments on the
    // usual way in. The total of four is the result for an omitted severity.
    auto r = sch_export::run_erc(*sch_export::read_run_erc(json{{"schematic", root}, {"severity", odd}}), tools_.context());
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(parse(r->first_text())["total"], 4) << odd.dump();
  }
}

TEST_F(Erc, CoordinatesAreCorrectedPassedThroughOrWithheld) {
  const std::string root = standalone().string();
  // Version 9.0.1 writes positions 100 times too small, so a reported 1.016 is answered as 101.6.
  // The scale used is part of the answer, so a reader can see that the numbers were changed.
  json corrected = erc({{"schematic", root}}, "erc_report_9_0_1.json");
  EXPECT_EQ(corrected["coordinates"]["status"], "corrected");
  EXPECT_EQ(corrected["coordinates"]["scale_applied"], 100.0);
  EXPECT_EQ(corrected["coordinates"]["kicad_version"], "9.0.1");
  const json& v = corrected["violations"];
  EXPECT_EQ(v[0], (json{{"severity", "error"},
                        {"description", "Pin not connected: Symbol R1 Pin 1 [Passive, Line]"},
                        {"rule", "pin_not_connected"},
                        {"sheet", "/"},
                        {"x", 101.6},
                        {"y", 76.2},
                        {"items",
                         {{{"description", "Symbol R1 Pin 1 [Passive, Line]"},
                           {"x", 101.6},
                           {"y", 76.2},
                           {"uuid", "6a1f2e30-1111-4222-8333-000000000001"}}}}}));
  // The first item has no position: the violation has none, though a later item does.
  EXPECT_FALSE(v[1].contains("x"));
  // The item keeps its own position even though the violation has none. The violation takes its
  // place from the first item only and does not search for the next one that has a position.
  EXPECT_EQ(v[1]["items"][1]["x"], 127.0);
  EXPECT_EQ(v[1]["items"][1]["y"], 50.8);
  EXPECT_EQ(v[3]["sheet"], "/Amplifier/");
  EXPECT_EQ(v[3]["severity"], "error") << "a violation without a severity is an error";

  json verbatim = erc({{"schematic", root}}, "erc_report_10_0_7.json");
  // This version writes true positions, so they are handed on as they are and no scale is named;
  // multiplying them would put them 100 times too far out.
  EXPECT_EQ(verbatim["coordinates"]["status"], "verbatim");
  EXPECT_FALSE(verbatim["coordinates"].contains("scale_applied"));
  EXPECT_EQ(verbatim["violations"][0]["x"], 123.4567);
  EXPECT_EQ(verbatim["violations"][0]["y"], 250);

  struct Withheld {
    const char* report;
    std::optional<std::string> version;
    std::string reason_start;
  };
  // Three ways in which the version cannot settle the scale: a development build, a version with a
  // suffix that is not plain major.minor.patch, and no version at all. In each the tool gives the
  // numbers without vouching for them.
  for (const Withheld& w : std::vector<Withheld>{
           {"erc_report_10_99.json", "10.99.0", "KiCad 10.99.0 is a development build of the branch the fix"},
           {"erc_report_garbled_version.json", "9.0.1-1+deb12u1",
            "The ERC report's kicad_version '9.0.1-1+deb12u1' is not a major.minor.patch version"},
           {"erc_report_no_version.json", std::nullopt, "The ERC report names no kicad_version, so it cannot"}}) {
    json r = erc({{"schematic", root}}, w.report);
    const json& c = r["coordinates"];
    EXPECT_EQ(c["status"], "withheld") << w.report;
    // The version is repeated as the report has it, even when it cannot be used, and the key is
    // left out when the report has none.
    EXPECT_EQ(c.contains("kicad_version"), w.version.has_value()) << w.report;
    if (w.version) {
      EXPECT_EQ(c["kicad_version"], *w.version);
    }
    EXPECT_FALSE(c.contains("scale_applied"));
    const std::string reason = c["reason"];
    EXPECT_TRUE(reason.starts_with(w.reason_start)) << reason;
    EXPECT_TRUE(reason.ends_with(" Coordinates are in kicad_reported_x/kicad_reported_y, exactly as KiCad wrote "
                                 "them, and may be 100\xC3\x97 too small."))
        << reason;
    const json& first = r["violations"][0];
    // Withheld positions appear under other names only, so a caller who reads x and y finds
    // nothing and cannot take a doubtful number for a real one.
    EXPECT_FALSE(first.contains("x"));
    EXPECT_FALSE(first["items"][0].contains("x"));
    EXPECT_TRUE(first["items"][0].contains("kicad_reported_x"));
    EXPECT_EQ(first["kicad_reported_x"], first["items"][0]["kicad_reported_x"]);
  }
  // The two reports show why guessing is no use: the same kind of field holds 101.6 in one and
  // 1.016 in the other, and both are passed on unscaled.
  EXPECT_EQ(erc({{"schematic", root}}, "erc_report_10_99.json")["violations"][0]["kicad_reported_x"], 101.6);
  EXPECT_EQ(erc({{"schematic", root}}, "erc_report_no_version.json")["violations"][0]["kicad_reported_x"], 1.016);
}

TEST_F(Erc, OutputHoldsTheAnswerIndented) {
  const std::string root = standalone().string();
  const fs::path out = t / "reports/erc.json";
  // The first call creates the reports folder and the file. The second one, further down, replaces
  // the result of the first, which the tool accepts because it recognises its own kind of file.
  json first = erc({{"schematic", root}, {"output", out.string()}}, "erc_report_9_0_1.json");
  EXPECT_EQ(read_file(out), first.dump(2));
  EXPECT_TRUE(read_file(out).starts_with("{\n  \"coordinates\": {\n    \"kicad_version\""));
  Scenario s(json{{"report", "erc_report_10_0_7.json"}});
  CallToolResult r = tools_.call("run_erc", {{"schematic", root}, {"output", out.string()}});
  ASSERT_FALSE(r.is_error);
  // The text is compared with its own parsed and compactly printed form, which would differ if it
  // held line breaks or indentation. The file holds the same content with an indent of two.
  EXPECT_EQ(*r.first_text(), parse(r.first_text()).dump()) << "the answer itself is compact";
  EXPECT_EQ(read_file(out), parse(r.first_text()).dump(2));
  EXPECT_EQ(entries(t / "reports"), (std::vector<std::string>{"erc.json"}));
}

TEST_F(Erc, TheResultNeverReplacesAFileOfAnotherKind) {
  const std::string root = standalone().string();
  // One file is not JSON and the other is. Being valid JSON is not enough for a file to be
  // replaced; it also has to look like a result of this tool.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"notes.txt", "my notes"}, {"data.json", "{\"name\": \"mine\"}"}}) {
    const fs::path out = t / "mine" / name;
    write_file(out, text);
    Scenario s(json{{"report", "erc_report_9_0_1.json"}});
    const std::string m = tools_.refused_message("run_erc", {{"schematic", root}, {"output", out.string()}});
    EXPECT_NE(m.find("so it is another kind of file and is not replaced"), std::string::npos) << m;
    EXPECT_EQ(read_file(out), text);
  }
  EXPECT_EQ(entries(t / "mine"), (std::vector<std::string>{"data.json", "notes.txt"}));
}

TEST_F(Erc, FailuresAreErrorsNeverZeroViolations) {
  const std::string root = standalone().string();
  const fs::path out = t / "erc.json";
  // Has to be untouched at the end, after every failed run that named it as the output.
  write_file(out, "earlier");
  struct Case {
    json scenario;
    std::string message;
  };
  // Each row is a run that might be mistaken for a clean sheet: a report of another kind with no
  // sheets in it, text that does not parse, no report at all, and a failing exit without a word.
  // The first lists the keys it found, to show which kind of report it was.
  for (const Case& c : std::vector<Case>{
           {{{"report", "drc_report.json"}},
            "Tool error: ERC report has no 'sheets' array; kicad-cli did not produce an ERC report (top-level keys: "
            "$schema, coordinate_units, date, kicad_version, schematic_parity, source, unconnected_items, "
            "violations)"},
           {{{"output", "invalid_json"}}, "Tool error: kicad-cli's ERC report is not valid JSON"},
           // The report kicad-cli did not write is named (its folder is private to the run).
           {{{"output", "missing"}},
            "Tool error: ERC output file not found: kicad-cli finished without writing " +
                tolvane::test::shown_path(tmp / "tolvane-erc-")},
           {{{"exit_code", 5}}, "Tool error: kicad-cli exited with 5:\nno diagnostic output"}}) {
    Scenario s(c.scenario);
    const std::string text = tools_.refused_message("run_erc", {{"schematic", root}, {"output", out.string()}});
    // The missing report's path goes through a folder with a random name, so the message is
    // checked by its start and by the file name near its end. The other messages are fixed and are
    // compared whole.
    if (c.scenario.contains("output") && c.scenario["output"] == "missing")
      EXPECT_TRUE(text.starts_with(c.message) && text.find(tolvane::test::shown_path("/report.json") + " (a kicad-cli") != std::string::npos) << text;
    else
      EXPECT_EQ(text, c.message);
    EXPECT_TRUE(entries(tmp.path()).empty());
  }
  EXPECT_EQ(read_file(out), "earlier");

  // The clean-up failure is reported over the run's own failure.
  const cli::RemoveFolder busy = [](const fs::path& p) {
    fs::remove_all(p);
    return std::make_error_code(std::errc::device_or_resource_busy);
  };
  // The wording of a system error differs between platforms, so it is taken from the same error
  // code and not written out.
  const std::string os = std::make_error_code(std::errc::device_or_resource_busy).message();
  {
    Scenario s(json{{"exit_code", 3}});
    auto r = sch_export::run_erc_with({.schematic = root}, tools_.context(), busy);
    ASSERT_FALSE(r);
    // With both failures present, the clean-up comes first and the run's own failure is kept as
    // its cause, so neither is lost.
    EXPECT_EQ(r.error().message(),
              "also failed to clean up the temporary ERC report: failed to clean up temporary ERC report directory: " +
                  os);
    EXPECT_EQ(r.error().cause()->message(), "kicad-cli exited with 3:\nno diagnostic output");
  }
  {
    Scenario s;
    // Here the run itself succeeds and only the clean-up fails. The clean-up comes before the
    // result is written, so the call answers with an error and the output file stays as it was.
    auto r = sch_export::run_erc_with({.schematic = root, .output = out}, tools_.context(), busy);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(), "failed to clean up temporary ERC report directory: " + os);
    EXPECT_EQ(read_file(out), "earlier") << "the check's result is discarded";
  }
}

}  // namespace
