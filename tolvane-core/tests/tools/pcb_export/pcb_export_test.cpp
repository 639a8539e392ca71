// The pcb_export toolset against the kicad-cli stand-in: what its schemas
// refuse, the exact argument list each export hands kicad-cli and the result
// that echoes its arguments, the shared argument rules (layer lists, default
// fabrication layers, position options), and the staged exports (PDF, BOM,
// position file, Gerber and drill), which never replace an earlier output
// with a failed or empty one and leave no staging folder behind.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "../../../src/tools/pcb_export/pcb_export_tools.hpp"
#include "../../support/cli_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/kicad/cli/export_args.hpp"
#include "tolvane_core/tools/toolsets.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace cli_test;

namespace {

// The folder of board files that the tests here copy or read. They are never passed to an export
// directly, since outputs and staging folders appear beside what a test names.
fs::path pcb_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "pcb_export"; }

// The layer table of pcb_export/board.kicad_pcb.
constexpr const char* kBoardLayers = "F.Cu,B.Cu,F.Paste,F.SilkS,F.Mask,B.Mask,Edge.Cuts,Dwgs.User";

// Takes the pointer that first_text() gives, so an answer without a text becomes a null JSON
// value. Text that is not JSON gives a discarded value and does not throw.
json parse(const std::string* text) { return text ? json::parse(*text, nullptr, false) : json(); }

// A body called past the schema, its request read as its table row reads it.
using Body = std::function<Result<CallToolResult>(const json&, const ServerContext&)>;
// Pairs a reader with the body that takes its request type; the template accepts the two only when
// that type agrees. The result hides the type, so bodies with different requests can stand in one
// list. Use it for arguments the schema would stop before the body saw them.
template <typename Request>
Body past_schema(Result<Request> (*read)(const json&), ToolAnswer (*body)(const Request&, const ServerContext&)) {
  return [read, body](const json& args, const ServerContext& ctx) { return tolvane::test::run_body(read, body, args, ctx); };
}

class PcbExport : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.context().options.kicad_cli = standin();
    // The fixture board.kicad_pcb is copied under the name main.kicad_pcb. The exported file names
    // are derived from that stem, hence main-F_Cu.gtl and the like in the expectations.
    fs::copy_file(pcb_fixtures() / "board.kicad_pcb", board_);
  }
  // Goes through the tool table, schema included, and expects an error answer. body_error and
  // body_failure are its counterparts for calls that skip the schema.
  json error_of(const std::string& name, json args) {
    CallToolResult r = tools_.call(name, args);
    EXPECT_TRUE(r.is_error) << name << " " << args.dump() << " -> " << *r.first_text();
    return parse(r.first_text());
  }
  // A body called past the schema, as a client the schema did not stop would
  // reach it, and answered as the binder answers it.
  json body_error(const Body& body, const json& args) {
    // A body reports a refused argument as a failed Result or as an answer; answered() brings both
    // to the form a client sees. If the call still fails, its message is returned as a JSON string
    // for the test output.
    auto r = answered(body(args, tools_.context()));
    EXPECT_TRUE(r && r->is_error) << args.dump();
    return r ? parse(r->first_text()) : json(r.error().message());
  }
  // For failures that must still be a failed Result when they leave the body. Nothing is converted
  // here, so the bare message is compared without the "Tool error: " in front of it.
  std::string body_failure(const Body& body, const json& args) {
    auto r = body(args, tools_.context());
    EXPECT_FALSE(r) << args.dump();
    return r ? std::string() : r.error().message();
  }

  TempFolder t;
  // A second folder, named by the variable for temporary files. What a run puts there stays out of
  // t, whose entries the tests list and compare.
  TempFolder tmp;
  EnvGuard tmpdir{tolvane::test::kTempDirVariable, tmp.path().c_str()};
  // Below t, so the server state a test leaves behind goes away with the test's own folder.
  tolvane::test::ScopedEnv state_{"TOLVANE_STATE_DIR", (t / "state").string()};
  tolvane::test::ToolCall tools_{{"pcb_export"}};
  // Built from t, so it has to be declared after it. The text form below is what goes into JSON
  // arguments and into the expected argument lists.
  const fs::path board_ = t / "main.kicad_pcb";
  const std::string board = board_.string();
};

// The run's arguments with each staging folder (random) written as STAGING and
// the names below it joined with '/' (Windows joins them with '\\').
std::vector<std::string> with_staging(std::vector<std::string> args, const fs::path& folder) {
  // The random part of a staging name is 6 characters long, which is the 6 added to the prefix
  // length. A path such as <folder>/.tolvane-export-Ab12Cd/x is cut down to /x and becomes
  // STAGING/x, while the staging folder itself becomes plain STAGING. Arguments outside the given
  // folder are left as they are, so passing the wrong folder shows up as a mismatch.
  const std::string prefix = (folder / ".tolvane-export-").string();
  for (auto& a : args)
    if (a.starts_with(prefix)) a = "STAGING" + fs::path(a.substr(prefix.size() + 6)).generic_string();
  return args;
}

// Looks for two kinds of leftovers: staging folders, and the .tolvane-previous- names. It checks
// the folder it is given, so a test names the one beside which the export staged its files.
void expect_no_staging(const fs::path& folder) {
  for (const auto& e : entries(folder)) {
    EXPECT_FALSE(e.starts_with(".tolvane-export-")) << folder << " keeps " << e;
    EXPECT_FALSE(e.starts_with(".tolvane-previous-")) << folder << " keeps " << e;
  }
}

// The old folder is stored by the member initialiser before the constructor's body changes
// anything. The working folder belongs to the whole process, and it has to be put back before the
// fixture removes t, which holds because the guard is a local of the test.
struct CwdGuard {
  fs::path previous = fs::current_path();
  explicit CwdGuard(const fs::path& to) { fs::current_path(to); }
  ~CwdGuard() { fs::current_path(previous); }
};

using Args = std::vector<std::string>;

}  // namespace

// ---- what the schemas refuse ----

TEST_F(PcbExport, SchemaRefusesBeforeAnyRun) {
  // Made although nothing should run: it is what records runs, and the empty list at the end is
  // the proof.
  Scenario s;
  struct Case {
    const char* tool;
    json args;
    const char* field;
  };
  // Where several arguments are wrong or missing, one field is named: an empty object gives board,
  // not output. An element inside a list is named with its index, so the 3 in ["F.Cu", 3] is
  // layers[1]. Letter case counts for the fixed choices, so "MM" is refused where "mm" is not.
  for (const Case& c : std::vector<Case>{
           {"export_gencad", json::object(), "board"},
           {"export_gencad", {{"output", "x.cad"}}, "board"},
           {"export_gencad", {{"board", board}}, "output"},
           {"export_bom", {{"output", "x.csv"}}, "schematic"},
           {"export_dxf", {{"board", board}, {"output_dir", "d"}}, "layers"},
           {"export_gerber", {{"board", board}, {"output_dir", "g"}, {"drill_file", "yes"}}, "drill_file"},
           {"export_gerber", {{"board", board}, {"output_dir", "g"}, {"layers", {"F.Cu", 3}}}, "layers[1]"},
           {"export_position_file", {{"board", board}, {"output", "p.csv"}, {"format", "pdf"}}, "format"},
           {"export_position_file", {{"board", board}, {"output", "p.csv"}, {"units", "MM"}}, "units"},
           {"export_ipc2581", {{"board", board}, {"output", "x.xml"}, {"zip", true}}, "zip"},
       }) {
    json e = error_of(c.tool, c.args);
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << c.tool << " " << e.dump();
    EXPECT_EQ(e["error"]["field"], c.field) << c.tool << " " << e.dump();
  }
  EXPECT_TRUE(s.runs().empty());
}

TEST_F(PcbExport, WithoutBoardAndOutputOnlyBoardIsReported) {
  Scenario s;
  json e = error_of("export_ipc2581", json::object());
  EXPECT_EQ(e["error"]["kind"], "invalid_argument");
  EXPECT_EQ(e["error"]["field"], "board");
  // The handler reads its required arguments in order and stops at the first.
  for (const Body& body : {past_schema(pcb_export::read_board_output, pcb_export::export_gencad),
                           past_schema(pcb_export::read_ipc2581, pcb_export::export_ipc2581),
                           past_schema(pcb_export::read_plot, pcb_export::export_pdf)}) {
    // Called past the schema the bodies do not answer with an invalid_argument error. They give a
    // failed Result with this one message, and output is not mentioned although it is missing as
    // well.
    auto r = body(json::object(), tools_.context());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Missing required argument: 'board'");
  }
  EXPECT_TRUE(s.runs().empty());
}

TEST_F(PcbExport, TheLiveBoardToolsNeverRunKicadCli) {
  Scenario s;
  // Nothing listens at this path, so the refill cannot reach a KiCad that happens to be open on
  // the machine and always ends as editor_unavailable.
  tools_.context().options.ipc_address = "ipc://" + (t / "no-kicad.sock").string();
  // The extension .txt is refused before the board is looked at, so this half needs no KiCad
  // either.
  json dsn = error_of("export_specctra_dsn", {{"board", board}, {"output", (t / "x.txt").string()}});
  EXPECT_EQ(dsn["error"]["kind"], "invalid_argument");
  EXPECT_EQ(dsn["error"]["field"], "output");
  json refill = error_of("refill_zones", {{"board", board}});
  EXPECT_EQ(refill["error"]["kind"], "editor_unavailable");
  EXPECT_TRUE(s.runs().empty());
  EXPECT_FALSE(fs::exists(t / "x.txt"));
}

// ---- the argument lists and results of the plain exports ----

TEST_F(PcbExport, EachExportHandsKicadCliItsExactArguments) {
  // The folder "out" does not exist yet. The first case has to make it before it can stage and
  // publish anything there.
  const std::string out = (t / "out/x").string();
  struct Case {
    const char* tool;
    json extra;
    Args want;  // kicad-cli's arguments after "pcb", "export"
    json result;
  };
  // The result of an export that has no options to report. The other rows list their options, each
  // with its default when the call did not give it.
  const json plain{{"output", out}, {"success", true}};
  // The result echoes a 3D format as the caller wrote it, while kicad-cli gets the mapped name:
  // "WRL" becomes vrml, "gltf" becomes glb and "Pdf3D" becomes 3dpdf. The ODB++ row with
  // compression "none" is the one whose argument is the output path itself and not a staged file.
  for (const Case& c : std::vector<Case>{
           // Each file is staged beside the output and published when the run is done.
           {"export_ipc2581", {}, {"ipc2581", "--output", "STAGING/x", "--units", "mm", board},
            {{"compress", false}, {"output", out}, {"success", true}, {"units", "mm"}}},
           {"export_ipc2581", {{"compress", true}, {"units", "in"}},
            {"ipc2581", "--output", "STAGING/x", "--units", "in", "--compress", board},
            {{"compress", true}, {"output", out}, {"success", true}, {"units", "in"}}},
           {"export_gencad", {}, {"gencad", "--output", "STAGING/x", board}, plain},
           {"export_odb", {}, {"odb", "--output", "STAGING/x", "--units", "mm", "--compression", "zip", board},
            {{"compression", "zip"}, {"output", out}, {"success", true}, {"units", "mm"}}},
           {"export_odb", {{"units", "in"}, {"compression", "none"}},
            {"odb", "--output", out, "--units", "in", "--compression", "none", board},
            {{"compression", "none"}, {"output", out}, {"success", true}, {"units", "in"}}},
           {"export_3d", {}, {"step", "--output", "STAGING/x", "--no-unspecified", board},
            {{"format", "step"}, {"include_unspecified", false}, {"output", out}, {"success", true}}},
           {"export_3d", {{"format", "WRL"}}, {"vrml", "--output", "STAGING/x", "--no-unspecified", board},
            {{"format", "WRL"}, {"include_unspecified", false}, {"output", out}, {"success", true}}},
           {"export_3d", {{"format", "gltf"}, {"include_unspecified", true}}, {"glb", "--output", "STAGING/x", board},
            {{"format", "gltf"}, {"include_unspecified", true}, {"output", out}, {"success", true}}},
           {"export_3d", {{"format", "Pdf3D"}}, {"3dpdf", "--output", "STAGING/x", "--no-unspecified", board},
            {{"format", "Pdf3D"}, {"include_unspecified", false}, {"output", out}, {"success", true}}},
           // No layers named: every layer of the board's table (kicad-cli 9 refuses a plot without them).
           {"export_svg", {}, {"svg", "--output", "STAGING/x", "--mode-single", "--layers", kBoardLayers, board},
            {{"black_and_white", false}, {"output", out}, {"success", true}}},
           {"export_svg", {{"layers", {"F.Cu", "Edge.Cuts"}}, {"black_and_white", true}},
            {"svg", "--output", "STAGING/x", "--mode-single", "--layers", "F.Cu,Edge.Cuts", "--black-and-white", board},
            {{"black_and_white", true}, {"output", out}, {"success", true}}},
       }) {
    // Whatever kicad-cli prints stays out of the result.
    Scenario s(json{{"stdout", "Loading board\nDone.\n"}, {"stderr", "warning: something\n"}});
    json args{{"board", board}, {"output", out}};
    // An extra written as {} is a null JSON value and not an empty object, and update() throws
    // when it is given anything but an object.
    if (c.extra.is_object()) args.update(c.extra);
    EXPECT_EQ(tools_.ok(c.tool, args), c.result) << c.tool << " " << c.extra.dump();
    Args want{"pcb", "export"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    ASSERT_EQ(s.runs().size(), 1u) << c.tool;
    EXPECT_EQ(with_staging(s.runs()[0], t / "out"), want) << c.tool << " " << c.extra.dump();
    EXPECT_TRUE(fs::exists(out)) << c.tool;
    // Each case shares one output path. Removing it means the next case starts without an earlier
    // output, so the existence check above proves that its own run published something. An output
    // may be a folder, hence remove_all.
    fs::remove_all(out);
  }
  expect_no_staging(t / "out");
  // Of the layers only the texts are plotted; the schema would refuse the number.
  Scenario s;
  // Past the schema the number 7 is dropped and the two names around it keep their order. The
  // Gerber export is stricter and refuses such a list.
  auto r = past_schema(pcb_export::read_plot, pcb_export::export_svg)(
      {{"board", board}, {"output", out}, {"layers", {"F.Cu", 7, "Edge.Cuts"}}}, tools_.context());
  ASSERT_TRUE(r && !r->is_error);
  EXPECT_EQ(with_staging(s.runs().at(0), t / "out"), (Args{"pcb", "export", "svg", "--output", "STAGING/x",
                                                           "--mode-single", "--layers", "F.Cu,Edge.Cuts", board}));
}

// A schematic netlist of a board comes from the project's root schematic
// beside it (kicad-cli cannot read a board as a schematic); IPC-D-356 is the
// board's own netlist, `pcb export ipcd356`.
TEST_F(PcbExport, NetlistFormatsAreMappedAndEchoedAsGiven) {
  const std::string out = (t / "n.net").string();
  const std::string schematic = (t / "main.kicad_sch").string();
  // It carries the board's own stem, main, which is how the schematic belonging to a board is
  // found. The content is a bare header, since what is tested is which path is handed on.
  write_file(schematic, "(kicad_sch (version 20250114))\n");
  // The first of each pair is what the caller gives, in assorted letter cases, and the second is
  // kicad-cli's name for it. The null row gives no format at all: the result then says "kicad" and
  // kicad-cli gets kicadsexpr.
  for (const auto& [given, passed] : std::vector<std::pair<json, std::string>>{
           {nullptr, "kicadsexpr"}, {"KiCad", "kicadsexpr"}, {"SEXP", "kicadsexpr"}, {"XML", "kicadxml"},
           {"OrCad", "orcadpcb2"}, {"Cadstar", "cadstar"}, {"SPICE", "spice"}, {"Pads", "pads"},
           {"ALLEGRO", "allegro"}}) {
    Scenario s;
    json args{{"board", board}, {"output", out}};
    if (!given.is_null()) args["format"] = given;
    EXPECT_EQ(tools_.ok("export_netlist", args), (json{{"format", given.is_null() ? json("kicad") : given},
                                                {"output", out},
                                                {"source", schematic},
                                                {"success", true}}));
    ASSERT_EQ(s.runs().size(), 1u);
    EXPECT_EQ(with_staging(s.runs()[0], t.path()),
              (Args{"sch", "export", "netlist", "--output", "STAGING/n.net", "--format", passed, schematic}));
  }
  // With IPC either file of the project may be given. The source is main.kicad_pcb both times,
  // since a schematic path leads to the board beside it.
  for (const std::string& design : {board, schematic}) {
    Scenario s;
    EXPECT_EQ(tools_.ok("export_netlist", {{"board", design}, {"output", out}, {"format", "IPC"}}),
              (json{{"format", "IPC"}, {"output", out}, {"source", board}, {"success", true}}));
    EXPECT_EQ(with_staging(s.runs().at(0), t.path()), (Args{"pcb", "export", "ipcd356", "--output", "STAGING/n.net", board}));
  }
  {
    Scenario s;
    // First the board is taken away and then the schematic, so each direction of the search is
    // tried with its partner missing. Both refusals come before kicad-cli runs and name the
    // argument board, the file that is missing and a way out.
    fs::remove(board);
    json e = error_of("export_netlist", {{"board", schematic}, {"output", out}, {"format", "ipc"}});
    EXPECT_EQ(e["error"]["field"], "board");
    EXPECT_EQ(e["error"]["reason"], "an IPC-D-356 netlist is made from a board, and no main.kicad_pcb lies beside " +
                                        schematic + "; pass the project's .kicad_pcb");
    fs::copy_file(pcb_fixtures() / "board.kicad_pcb", board);
    fs::remove(schematic);
    e = error_of("export_netlist", {{"board", board}, {"output", out}});
    EXPECT_EQ(e["error"]["reason"], "a kicad netlist is made from the schematic, and no root schematic main.kicad_sch "
                                    "lies beside " + board + "; pass the project's root .kicad_sch, or format 'ipc' "
                                    "for the board's IPC-D-356 netlist");
    EXPECT_TRUE(s.runs().empty());
  }
  // Lower-cased in full Unicode (an ASCII-only mapping would leave "Ö"), then
  // handed on unmapped for kicad-cli to refuse.
  for (const auto& [given, passed] : std::vector<std::pair<std::string, std::string>>{{"\xC3\x96RCAD", "\xC3\xB6rcad"}}) {
    Scenario s;
    // The unknown format is not caught by the tool. kicad-cli refuses it, and its own message
    // comes back in the reason with the lower-cased name.
    json e = error_of("export_netlist", {{"board", (t / "other.kicad_sch").string()}, {"output", out}, {"format", given}});
    EXPECT_EQ(e["error"]["kind"], "handler_error");
    EXPECT_EQ(e["error"]["reason"], "kicad-cli exited with 2:\nstderr:\nError: Unknown netlist format: " + passed);
    ASSERT_EQ(s.runs().size(), 1u);
    // Position 6 is the format's value: sch, export, netlist, --output, the path and --format come
    // before it.
    EXPECT_EQ(s.runs()[0][6], passed);
  }
}

// kicad-cli can end well without writing what it was asked for (KiCad 10
// does when the output's folder is missing): the exports it writes in place
// are failures naming the path, not successes.
TEST_F(PcbExport, AnExportThatEndsWellWithoutItsFileFails) {
  const fs::path dir = t / "unwritten";
  // The folder exists beforehand, so a missing output folder cannot be the reason why no file
  // appears.
  fs::create_directories(dir);
  struct Case {
    const char* tool;
    json args;
    std::string reason;
  };
  const std::string file = (dir / "x").string();
  for (const Case& c : std::vector<Case>{
           {"export_gencad", {{"output", file + ".cad"}},
            "GenCAD, export reported success but did not create " + file + ".cad"},
           {"export_ipc2581", {{"output", file + ".xml"}},
            "IPC-2581, export reported success but did not create " + file + ".xml"},
           {"export_odb", {{"output", file + ".zip"}}, "ODB++, export reported success but did not create " + file + ".zip"},
           {"export_svg", {{"output", file + ".svg"}},
            "board SVG, export reported success but did not create " + file + ".svg"},
           {"export_netlist", {{"output", file + ".d356"}, {"format", "ipc"}},
            "netlist, export reported success but did not create " + file + ".d356"},
           {"export_dxf", {{"output_dir", (dir / "dxf").string()}, {"layers", {"F.Cu"}}},
            "DXF export reported success but wrote nothing into " + (dir / "dxf").string()},
       }) {
    Scenario s(json{{"output", "missing"}});
    json args{{"board", board}};
    args.update(c.args);
    json e = error_of(c.tool, args);
    EXPECT_EQ(e["error"]["reason"], c.reason) << c.tool << " " << e.dump();
    // One run: the missing file is reported at once and the export is not tried again.
    EXPECT_EQ(s.runs().size(), 1u) << c.tool;
  }
  // An earlier export's file or folder stays as it was, and is no new export
  // either: kicad-cli wrote nothing into the staging folder.
  fs::create_directories(dir / "old-dxf");
  // The two earlier outputs look like real ones of their format. A .cad file that does not start
  // like GenCAD would be refused as someone else's file before the run, as the next test shows,
  // and this case would not be reached.
  write_file(dir / "old-dxf" / "x-F_Cu.dxf", "0\nEOF\n");
  write_file(dir / "old.cad", "$HEADER\n");
  for (const Case& c : std::vector<Case>{
           {"export_gencad", {{"output", (dir / "old.cad").string()}},
            "GenCAD, export reported success but did not create " + (dir / "old.cad").string()},
           {"export_dxf", {{"output_dir", (dir / "old-dxf").string()}, {"layers", {"F.Cu"}}},
            "DXF export reported success but wrote nothing into " + (dir / "old-dxf").string()},
       }) {
    Scenario s(json{{"output", "missing"}});
    json args{{"board", board}};
    args.update(c.args);
    json e = error_of(c.tool, args);
    EXPECT_EQ(e["error"]["reason"], c.reason) << c.tool << " " << e.dump();
  }
}

// A refused output is named by the argument the caller gave it in: `output`
// for a file, `output_dir` for a folder.
TEST_F(PcbExport, ARefusedOutputNamesItsArgument) {
  // Neither file looks like something the tool would have written, so it must not be replaced. The
  // third one, a-file, is a plain file at a place where the Gerber and DXF exports need a folder.
  write_file(t / "mine.cad", "mine, not a GenCAD file\n");
  write_file(t / "mine.json", "{\"mine\": 1}\n");
  write_file(t / "a-file", "not a folder\n");
  struct Case {
    const char* tool;
    json args;
    const char* field;
  };
  const std::vector<Case> cases = {
      {"export_gencad", {{"output", (t / "mine.cad").string()}}, "output"},
      {"get_drc_violations", {{"output", (t / "mine.json").string()}}, "output"},
      {"export_gerber", {{"output_dir", (t / "a-file").string()}}, "output_dir"},
      {"export_dxf", {{"output_dir", (t / "a-file").string()}, {"layers", {"F.Cu"}}}, "output_dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    Scenario s;
    json args = c.args;
    args["board"] = board;
    json e = error_of(c.tool, args);
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << e.dump();
    // The folder exports say output_dir and the file exports say output, so a client can point at
    // the argument it has to change.
    EXPECT_EQ(e["error"]["field"], c.field) << e.dump();
  }
  EXPECT_EQ(read_file(t / "mine.cad"), "mine, not a GenCAD file\n");
}

#ifndef _WIN32
// A folder output is checked as a file output is: a link to a folder
// outside the project is refused before kicad-cli runs, and nothing lands
// in the folder it names. The files a folder export answers are the ones it
// wrote, not what the folder held before.
TEST_F(PcbExport, AFolderOutputThatIsALinkIsRefusedAndTheFilesAnsweredAreTheOnesWritten) {
  // Both lie inside t, but the link leads from the path the caller names to another folder. The
  // file keep.txt makes it possible to see that nothing was added to that folder or removed from
  // it.
  const fs::path outside = t / "outside", link = t / "fab-link";
  fs::create_directories(outside);
  write_file(outside / "keep.txt", "mine\n");
  fs::create_directory_symlink(outside, link);
  for (const char* tool : {"export_gerber", "export_dxf"}) {
    SCOPED_TRACE(tool);
    Scenario s;
    json args{{"board", board}, {"output_dir", link.string()}};
    // export_dxf requires layers. Without them the schema would refuse the call and the link would
    // never be looked at.
    if (std::string(tool) == "export_dxf") args["layers"] = json::array({"F.Cu"});
    json e = error_of(tool, args);
    const std::string reason = e["error"]["reason"].get<std::string>();
    EXPECT_NE(reason.find(link.string()), std::string::npos) << reason;
    EXPECT_NE(reason.find("symbolic link"), std::string::npos) << reason;
    EXPECT_EQ(e["error"]["field"], "output_dir");
    EXPECT_TRUE(s.runs().empty());
    EXPECT_EQ(entries(outside), std::vector<std::string>{"keep.txt"});
  }
  const fs::path dxf = t / "dxf";
  write_file(dxf / "before.txt", "an earlier file\n");
  Scenario s;
  json r = tools_.ok("export_dxf", {{"board", board}, {"output_dir", dxf.string()}, {"layers", {"F.Cu"}}});
  for (const auto& f : r["files"]) EXPECT_NE(f.get<std::string>(), "before.txt");
  // Without this the loop above would also pass on an empty list.
  EXPECT_FALSE(r["files"].empty());
}
#endif

TEST_F(PcbExport, KicadCliFailuresBecomeHandlerErrors) {
  const std::string out = (t / "x.cad").string();
  {
    // Standard output and standard error each get a heading in the reason and are trimmed: "
    // Cannot plot \n" becomes "Cannot plot". A stream without text gets no heading, as the cases
    // further down show.
    Scenario s(json{{"exit_code", 4}, {"stdout", "Loading board\n"}, {"stderr", " Cannot plot \n"}});
    json e = error_of("export_gencad", {{"board", board}, {"output", out}});
    const std::string reason = "kicad-cli exited with 4:\nstdout:\nLoading board\nstderr:\nCannot plot";
    EXPECT_EQ(e["error"], (json{{"kind", "handler_error"}, {"reason", reason}}));
    EXPECT_EQ(e["message"], "Tool error: " + reason);
    EXPECT_FALSE(fs::exists(out)) << "what kicad-cli wrote before failing stays in its staging folder, which goes";
    expect_no_staging(t.path());
  }
  {
    // kicad-cli's own refusals: a board that is not there, an option value it rejects.
    Scenario s;
    // The tool does not check the board's existence or the units here; both go to kicad-cli, whose
    // exit code and message are passed on. That is why three runs are counted for three refusals.
    json e = error_of("export_gencad", {{"board", (t / "none.kicad_pcb").string()}, {"output", out}});
    EXPECT_EQ(e["error"]["reason"], "kicad-cli exited with 3:\nstderr:\nBoard file does not exist or is not accessible");
    e = error_of("export_odb", {{"board", board}, {"output", out}, {"units", "cm"}});
    EXPECT_EQ(e["error"]["reason"], "kicad-cli exited with 1:\nstderr:\nInvalid units specified");
    e = error_of("export_ipc2581", {{"board", board}, {"output", out}, {"units", "cm"}});
    EXPECT_EQ(e["error"]["reason"], "kicad-cli exited with 1:\nstderr:\nInvalid units specified");
    EXPECT_EQ(s.runs().size(), 3u);
  }
  {
    // KiCad 9 ends a STEP export that lacks some 3D models with exit code 2
    // after writing the whole file: a success, with the models as warnings.
    // Any other failure leaves the output as it was.
    const std::string missing = "Build STEP data.\nCould not add 3D model for C1.\nFile not found: "
                                "${KICAD6_3DMODEL_DIR}/Capacitor_THT.3dshapes/CP_Axial.wrl\nAdding component P3.\n"
                                "Could not add 3D model for U6.\n";
    const std::string step = (t / "3d/board.step").string();
    // The first lines are those of a STEP file written by KiCad, so replacing it is allowed in
    // principle. The word "earlier" at the end tells the old content from a new export.
    write_file(step, "ISO-10303-21;\nFILE_DESCRIPTION(('KiCad electronic assembly'),'2;1');\nearlier");
    // Each row lacks one condition of the exception: exit code 2 without a word about models, exit
    // code 2 with the models named but no file written, and models named with another exit code.
    // All three conditions are needed for the export to count as a success.
    for (const json& failing : {json{{"exit_code", 2}, {"stdout", "Build STEP data.\n"}},
                                json{{"exit_code", 2}, {"stdout", missing}, {"output", "missing"}},
                                json{{"exit_code", 3}, {"stdout", missing}}}) {
      Scenario s(failing);
      error_of("export_3d", {{"board", board}, {"output", step}});
      EXPECT_EQ(read_file(step), "ISO-10303-21;\nFILE_DESCRIPTION(('KiCad electronic assembly'),'2;1');\nearlier") << failing.dump();
      expect_no_staging(t / "3d");
    }
    Scenario s(json{{"exit_code", 2}, {"stdout", missing}, {"stderr", "Cannot load any VRML model for this export.\n"}});
    json r = tools_.ok("export_3d", {{"board", board}, {"output", step}});
    // The "File not found" line after C1 belongs to C1 and is joined to its warning. U6 has no
    // such line and gets the short form. The line about P3 is ordinary progress and gives no
    // warning.
    EXPECT_EQ(r["warnings"], (json{"3D model of C1 was not added: file not found: "
                                   "${KICAD6_3DMODEL_DIR}/Capacitor_THT.3dshapes/CP_Axial.wrl",
                                   "3D model of U6 was not added"}));
    EXPECT_EQ(r["success"], true);
    EXPECT_NE(read_file(step), "ISO-10303-21;\nFILE_DESCRIPTION(('KiCad electronic assembly'),'2;1');\nearlier");
    expect_no_staging(t / "3d");
  }
  {
    Scenario s;
    // Format names are mapped by the tool itself, so an unknown one is refused before any run,
    // unlike the units above. The message shows it in lower case.
    json e = error_of("export_3d", {{"board", board}, {"output", out}, {"format", "OBJ"}});
    EXPECT_EQ(e["error"]["reason"],
              "Unsupported 3D format: 'obj'. Supported: step, vrml, glb, brep, stl, ply, stpz, u3d, xao, 3dpdf");
    EXPECT_TRUE(s.runs().empty());
  }
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(PcbExport, RelativeOutputIsRelativeToTheServersWorkingFolder) {
  Scenario s;
  // The folder has to exist before the guard enters it. The relative name is then resolved against
  // it, and not against the folder of the board.
  fs::create_directories(t / "cwd");
  CwdGuard cwd(t / "cwd");
  EXPECT_EQ(tools_.ok("export_gencad", {{"board", board}, {"output", "board.cad"}}),
            (json{{"output", "board.cad"}, {"success", true}}));
  EXPECT_TRUE(read_file(t / "cwd/board.cad").starts_with("$HEADER\nGENCAD 1.4\n"));
  // The relative name is echoed in the result, but kicad-cli gets a full path: with_staging would
  // not have replaced the argument if it did not start with the absolute folder.
  EXPECT_EQ(with_staging(s.runs()[0], t / "cwd"), (Args{"pcb", "export", "gencad", "--output", "STAGING/board.cad", board}));
}

// ---- position file options ----

TEST(PositionFileOptions, FirstRefusedOptionInOrder) {
  struct Case {
    const char *format, *side, *units;
    std::optional<std::pair<std::string, std::string>> problem;
  };
  // The order of the checks shows where several options are wrong. "pdf", "top", "cm" names the
  // format, and "csv", "top", "cm" names the side. "gerber", "both", "MM" names the units, so the
  // rule that Gerber takes one side only is checked after each option has been checked by itself.
  for (const Case& c : std::vector<Case>{
           {"csv", "both", "mm", std::nullopt},
           {"gerber", "front", "in", std::nullopt},
           {"gerber", "back", "mm", std::nullopt},
           {"gerber", "both", "mm", {{"side", "Gerber position output supports only 'front' or 'back'"}}},
           {"CSV", "both", "mm", {{"format", "must be 'csv' or 'gerber', got 'CSV'"}}},
           {"pdf", "top", "cm", {{"format", "must be 'csv' or 'gerber', got 'pdf'"}}},
           {"csv", "top", "cm", {{"side", "must be 'front', 'back', or 'both', got 'top'"}}},
           {"gerber", "both", "MM", {{"units", "must be 'mm' or 'in', got 'MM'"}}},
       }) {
    auto p = check_position_file_options(c.format, c.side, c.units);
    // Asserted in both directions, so an unexpected refusal fails as well as a missing one, and
    // the values below are read only when both are present.
    ASSERT_EQ(p.has_value(), c.problem.has_value()) << c.format << " " << c.side << " " << c.units;
    if (p) {
      EXPECT_EQ(p->field, c.problem->first);
      EXPECT_EQ(p->problem, c.problem->second);
    }
  }
}

TEST_F(PcbExport, PositionFileUnitsOnlyForCsvAndRefusalsBeforeAnyRun) {
  const fs::path out = t / "pos/p.csv";
  {
    Scenario s;
    // No options are given, so the result and the argument list show the defaults: csv, both
    // sides, millimetres.
    EXPECT_EQ(tools_.ok("export_position_file", {{"board", board}, {"output", out.string()}}),
              (json{{"format", "csv"}, {"output", out.string()}, {"side", "both"}, {"success", true}, {"units", "mm"}}));
    EXPECT_EQ(with_staging(s.runs().at(0), out.parent_path()),
              (Args{"pcb", "export", "pos", "--output", "STAGING/p.csv", "--format", "csv", "--side", "both",
                    "--units", "mm", board}));
    EXPECT_EQ(read_file(out), read_file(fixtures() / "position.csv"));
  }
  {
    Scenario s;
    // The units are accepted with Gerber but have no effect: "in" appears neither in kicad-cli's
    // arguments nor in the result. The output is the same path as before, so this run also
    // replaces an earlier position file.
    EXPECT_EQ(tools_.ok("export_position_file",
                 {{"board", board}, {"output", out.string()}, {"format", "gerber"}, {"side", "back"}, {"units", "in"}}),
              (json{{"format", "gerber"}, {"output", out.string()}, {"side", "back"}, {"success", true}}));
    EXPECT_EQ(with_staging(s.runs().at(0), out.parent_path()),
              (Args{"pcb", "export", "pos", "--output", "STAGING/p.csv", "--format", "gerber", "--side", "back",
                    board}));
  }
  Scenario s;
  const fs::path fresh = t / "fresh/p.pos";
  // The caller gave no side, yet the side is what is refused: its default "both" does not go with
  // Gerber. Asking for Gerber therefore always means naming a side.
  json e = error_of("export_position_file", {{"board", board}, {"output", fresh.string()}, {"format", "gerber"}});
  EXPECT_EQ(e["error"], (json{{"kind", "invalid_argument"},
                              {"field", "side"},
                              {"reason", "Gerber position output supports only 'front' or 'back'"}}));
  EXPECT_EQ(e["message"], "Argument 'side' is invalid: Gerber position output supports only 'front' or 'back'");
  e = body_error(past_schema(pcb_export::read_position_file, pcb_export::export_position_file),
                 {{"board", board}, {"output", fresh.string()}, {"format", "pdf"}, {"side", "top"}});
  EXPECT_EQ(e["error"]["field"], "format");
  EXPECT_EQ(e["error"]["reason"], "must be 'csv' or 'gerber', got 'pdf'");
  EXPECT_TRUE(s.runs().empty());
  // A refusal over the options comes before the output folder is prepared, so the folder "fresh"
  // must not be there.
  EXPECT_FALSE(fs::exists(fresh.parent_path()));
}

// ---- BOM ----

TEST_F(PcbExport, BomOptionsReachKicadCliAndOnlyCsvIsAccepted) {
  const std::string sch = (t / "main.kicad_sch").string();
  const fs::path out = t / "bom/bom.csv";
  struct Case {
    json extra;
    Args middle;
    json result;
  };
  // An option left out and an empty one are different: without fields the result says null and no
  // --fields is passed, while "" is passed on and echoed. Labels that are not a text are dropped
  // without an error. The order of the options is fixed and does not follow the order of the JSON
  // keys.
  for (const Case& c : std::vector<Case>{
           {json::object(), {"--exclude-dnp"}, {{"exclude_dnp", true}, {"fields", nullptr}}},
           {{{"exclude_dnp", false}}, {}, {{"exclude_dnp", false}, {"fields", nullptr}}},
           {{{"fields", "Reference,Value,Footprint"}, {"group_by", "Value,Footprint"}, {"labels", "Ref,Val,Fp"}},
            {"--fields", "Reference,Value,Footprint", "--labels", "Ref,Val,Fp", "--group-by", "Value,Footprint",
             "--exclude-dnp"},
            {{"exclude_dnp", true}, {"fields", "Reference,Value,Footprint"}}},
           {{{"fields", ""}, {"labels", 5}}, {"--fields", "", "--exclude-dnp"}, {{"exclude_dnp", true}, {"fields", ""}}},
       }) {
    Scenario s;
    json args{{"schematic", sch}, {"output", out.string()}};
    args.update(c.extra);
    // The row lists what varies, and the part common to each successful export is merged in here.
    json want = c.result;
    want.update(json{{"format", "csv"}, {"output", out.string()}, {"success", true}});
    // past the schema, for the non-string labels
    auto r = past_schema(pcb_export::read_bom, pcb_export::export_bom)(args, tools_.context());
    ASSERT_TRUE(r && !r->is_error) << c.extra.dump();
    EXPECT_EQ(parse(r->first_text()), want) << c.extra.dump();
    // The varying options stand between the staged output and the schematic, which kicad-cli gets
    // as its last argument.
    Args full{"sch", "export", "bom", "--output", "STAGING/bom.csv"};
    full.insert(full.end(), c.middle.begin(), c.middle.end());
    full.push_back(sch);
    EXPECT_EQ(with_staging(s.runs().at(0), out.parent_path()), full) << c.extra.dump();
    EXPECT_EQ(read_file(out), read_file(fixtures() / "bom.csv"));
  }
  Scenario s;
  // The format is compared letter for letter, so "CSV" is refused although it names the one
  // supported format. Netlist formats, in contrast, are taken in any letter case.
  for (const std::string format : {"CSV", "xlsx"}) {
    json e = body_error(past_schema(pcb_export::read_bom, pcb_export::export_bom),
                        {{"schematic", sch}, {"output", (t / "nobom/b.csv").string()}, {"format", format}});
    EXPECT_EQ(e["error"], (json{{"kind", "invalid_argument"},
                                {"field", "format"},
                                {"reason", "only 'csv' is supported, got '" + format + "'"}}));
    EXPECT_EQ(e["message"], "Argument 'format' is invalid: only 'csv' is supported, got '" + format + "'");
  }
  EXPECT_TRUE(s.runs().empty());
  // The refusals above left no folder behind. The folder used by the successful runs does exist,
  // and there the staging must be gone.
  EXPECT_FALSE(fs::exists(t / "nobom"));
  expect_no_staging(out.parent_path());
}

// ---- staged outputs keep what was there ----

TEST_F(PcbExport, AnEarlierStagedOutputSurvivesAFailedOrEmptyRun) {
  struct Case {
    const char* tool;
    json args;
    fs::path kept;  // an earlier output that the call must leave alone
    const char* label;
  };
  const fs::path fab = t / "fab";
  // The label is the wording that the error must carry. The two Gerber rows fail in different
  // runs: with drill_file false there is just the plot run, and in the last row the drill run is
  // the one meant to go wrong.
  const std::vector<Case> cases{
      {"export_pdf", {{"board", board}, {"output", (fab / "b.pdf").string()}}, fab / "b.pdf", "PCB PDF"},
      {"export_bom", {{"schematic", (t / "main.kicad_sch").string()}, {"output", (fab / "bom.csv").string()}},
       fab / "bom.csv", "BOM"},
      {"export_position_file", {{"board", board}, {"output", (fab / "pos.csv").string()}}, fab / "pos.csv",
       "position file"},
      {"export_gerber", {{"board", board}, {"output_dir", fab.string()}, {"drill_file", false}},
       fab / "main-F_Cu.gtl", "Gerber"},
      {"export_gerber", {{"board", board}, {"output_dir", fab.string()}}, fab / "main-PTH.drl", "drill"},
  };
  // An earlier output of each one's own format.
  auto earlier = [](const fs::path& kept) -> std::string {
    // The PDF, Gerber and drill texts carry KiCad's own mark, so the tool accepts them as earlier
    // exports it may replace. Without it the call could be refused for that reason, and the failed
    // run this test is about would not take place.
    const std::string ext = kept.extension().string();
    if (ext == ".pdf") return "%PDF-1.4\n% earlier output\n/Producer (KiCad PDF)\n";
    if (ext == ".gtl") return "%TF.GenerationSoftware,KiCad,Pcbnew,earlier output*%\n";
    if (ext == ".drl") return "M48\n; DRILL file {KiCad 9.0.3} earlier output\n";
    return "earlier output";
  };
  for (const Case& c : cases) {
    // Two ways to fail: kicad-cli says so with its exit code, or it reports success and leaves
    // empty files. The earlier output is written again before each, so one scenario cannot help
    // the other to pass.
    for (const json& scenario : {json{{"exit_code", 1}, {"stderr", "Failed to plot"}}, json{{"output", "empty"}}}) {
      write_file(c.kept, earlier(c.kept));
      // For the drill case, the Gerber run succeeds and the drill run writes empty files.
      json sc = scenario;
      // The plain "empty" scenario would make the Gerber run fail first, with the wrong label.
      // Here each of the board's six default layers gets a non-empty plot, so that run passes and
      // main-PTH.drl is the file that is found empty.
      if (std::string(c.label) == "drill" && scenario.contains("output"))
        sc = json{{"files", {{"{stem}-F_Cu.gtl", "G04*"}, {"{stem}-PTH.drl", {{"empty", true}}},
                                                            {"{stem}-B_Cu.gbl", "G04*"}, {"{stem}-F_Mask.gts", "G04*"},
                                                            {"{stem}-B_Mask.gbs", "G04*"}, {"{stem}-F_Silkscreen.gto", "G04*"},
                                                            {"{stem}-Edge_Cuts.gm1", "G04*"}}}};
      Scenario s(sc);
      json e = error_of(c.tool, c.args);
      const std::string reason = e["error"].value("reason", "");
      if (scenario.contains("exit_code"))
        EXPECT_EQ(reason, "kicad-cli exited with 1:\nstderr:\nFailed to plot") << c.tool;
      else
        EXPECT_NE(reason.find(std::string(c.label) + " export reported success but created an empty file at "),
                  std::string::npos)
            << c.tool << " " << reason;
      // The whole text is compared, so a file that was replaced, cut short or emptied would all
      // show up.
      EXPECT_EQ(read_file(c.kept), earlier(c.kept)) << c.tool << " " << scenario.dump();
      expect_no_staging(fab);
      expect_no_staging(t.path());
    }
  }
}

// ---- Gerber ----

TEST(DefaultFabricationLayers, CopperMasksSilkscreensAndEdgeInBoardOrder) {
  // The result follows the board's own layer table, which is why B.SilkS stands before F.SilkS
  // here and inner copper lies between F.Cu and B.Cu.
  EXPECT_EQ(*default_fabrication_layers(read_file(pcb_fixtures() / "board_inner.kicad_pcb")),
            (std::vector<std::string>{"F.Cu", "In1.Cu", "In2.Cu", "B.Cu", "B.SilkS", "F.SilkS", "B.Mask", "F.Mask",
                                      "Edge.Cuts"}));
  // Compared with kBoardLayers, F.Paste and Dwgs.User are left out: neither is copper, mask,
  // silkscreen or board edge.
  EXPECT_EQ(*default_fabrication_layers(read_file(pcb_fixtures() / "board.kicad_pcb")),
            (std::vector<std::string>{"F.Cu", "B.Cu", "F.SilkS", "F.Mask", "B.Mask", "Edge.Cuts"}));
  // KiCad 5 names its copper rows as the user renamed them: by KiCad's names,
  // every copper layer is among them.
  EXPECT_EQ(*default_fabrication_layers(read_file(fs::path(TOLVANE_TEST_FIXTURES) / "layer_names" /
                                                  "kicad5.kicad_pcb")),
            (std::vector<std::string>{"F.Cu", "In1.Cu", "In2.Cu", "B.Cu", "B.SilkS", "F.SilkS", "B.Mask", "F.Mask",
                                      "Edge.Cuts"}));
  // A layer table without any such layer and a board without a layer table end in the same
  // message.
  for (const std::string& text : {read_file(pcb_fixtures() / "board_no_fab_layers.kicad_pcb"),
                                 std::string("(kicad_pcb\n\t(version 20241229)\n)\n")}) {
    auto none = default_fabrication_layers(text);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "board declares no standard fabrication layers");
  }
  // The text breaks off with two brackets still open. That must be reported as a board that cannot
  // be read and not as one without fabrication layers, even though the one layer it shows is F.Cu.
  auto broken = default_fabrication_layers("(kicad_pcb\n\t(layers\n\t\t(0 \"F.Cu\" signal)\n");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message(), "board declares no standard fabrication layers");
}

// The output folder swapped for a link to a decoy folder over and over while
// Gerbers and drill files are exported: each call publishes both into the
// folder it held from its start, or refuses naming that folder, and nothing
// is ever written into the decoy.
TEST_F(PcbExport, AGerberFolderSwappedForALinkMidCallIsNeverWrittenThrough) {
  Scenario s;
  const fs::path out = t / "fab";
  // The folder exists before the first call, so there is something to swap for the link from the
  // start.
  fs::create_directory(out);
  TempFolder decoy;
  // The lambda tells the helper whether the call published its files. A refusal is allowed during
  // a swap, but it must name the output folder, so the caller can see which path was the trouble.
  const cli_test::RacedCalls calls = cli_test::call_while_swapped(out, decoy.path(), 30, [&](int) {
    CallToolResult r = tools_.call("export_gerber", {{"board", board}, {"output_dir", out.string()}, {"drill_file", true}});
    if (r.is_error) {
      const json answer = parse(r.first_text());
      EXPECT_NE(answer.value("message", std::string()).find(tolvane::test::shown_path(out)), std::string::npos)
          << answer;
    }
    return !r.is_error;
  });
  EXPECT_EQ(calls.written_through, std::vector<int>{}) << calls.describe();
  // If each call had been refused, the check for the decoy would pass without any file having been
  // published. At least one success is needed for it to mean something.
  EXPECT_GT(calls.published, 0);
  // Looks below both folders, since Gerbers are staged beside the output folder and leftovers
  // could lie in either place.
  for (const fs::path& folder : {t.path(), out})
    for (const std::string& entry : cli_test::entries_below(folder))
      EXPECT_FALSE(fs::path(entry).filename().string().starts_with(".tolvane-")) << entry;
}

TEST_F(PcbExport, GerberDefaultLayersComeFromTheBoardAndFilesAreSortedByBytes) {
  const std::vector<std::string> defaults{"F.Cu", "B.Cu", "F.SilkS", "F.Mask", "B.Mask", "Edge.Cuts"};
  // Sorting by bytes puts capitals before small letters: main-NPTH.drl and main-PTH.drl come
  // before main-job.gbrjob, because P is 0x50 and j is 0x6A. The plot, drill and job files are
  // sorted together as one list.
  const std::vector<std::string> files{"main-B_Cu.gbl",  "main-B_Mask.gbs", "main-Edge_Cuts.gm1",
                                       "main-F_Cu.gtl",  "main-F_Mask.gts", "main-F_Silkscreen.gto",
                                       "main-NPTH.drl",  "main-PTH.drl",    "main-job.gbrjob"};
  int n = 0;
  // Leaving layers out and giving an empty list mean the same: the default layers of the board.
  // Each round has a folder of its own, fab0 and fab1, so the second cannot list files of the
  // first.
  for (const json& layers : {json(nullptr), json::array()}) {
    const fs::path dir = t / ("fab" + std::to_string(n++)) / "gerbers";
    Scenario s;
    json args{{"board", board}, {"output_dir", dir.string()}};
    if (!layers.is_null()) args["layers"] = layers;
    EXPECT_EQ(tools_.ok("export_gerber", args),
              (json{{"files", files}, {"layers", defaults}, {"output_dir", dir.string()}, {"success", true}}));
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"main-B_Cu.gbl", "main-B_Mask.gbs", "main-Edge_Cuts.gm1",
                                                      "main-F_Cu.gtl", "main-F_Mask.gts", "main-F_Silkscreen.gto",
                                                      "main-NPTH.drl", "main-PTH.drl", "main-job.gbrjob"}));
    ASSERT_EQ(s.runs().size(), 2u);
    // The plots are staged in a folder, so the argument is the staging folder itself. It lies
    // beside the output folder and not inside it, which is why the parent is passed.
    EXPECT_EQ(with_staging(s.runs()[0], dir.parent_path()),
              (Args{"pcb", "export", "gerbers", "--output", "STAGING", "--layers",
                    "F.Cu,B.Cu,F.SilkS,F.Mask,B.Mask,Edge.Cuts", board}));
    // The drill files are staged afresh, inside the Gerbers' staging.
    Args drill = s.runs()[1];
    // Position 5 is the drill run's output folder, and position 4 of the first run is the Gerbers'
    // one. The first must lie inside the second. The size is asserted so that the access is valid.
    ASSERT_EQ(drill.size(), 7u);
    EXPECT_TRUE(drill[5].starts_with((fs::path(s.runs()[0][4]) / ".tolvane-export-").string())) << drill[5];
    // Its random name cannot be predicted, so the checked path is replaced as a whole and the
    // remaining arguments are compared as a list.
    drill[5] = "STAGING/";
    EXPECT_EQ(drill, (Args{"pcb", "export", "drill", "--excellon-separate-th", "--output", "STAGING/", board}));
    expect_no_staging(dir.parent_path());
  }
}

TEST_F(PcbExport, GerberLayerListIsCheckedBeforeAnythingIsMade) {
  Scenario s;
  const fs::path dir = t / "never";
  const Body gerber = past_schema(pcb_export::read_gerber, pcb_export::export_gerber);
  json e = body_error(gerber, {{"board", board}, {"output_dir", dir.string()}, {"layers", "F.Cu"}});
  EXPECT_EQ(e["error"], (json{{"kind", "invalid_argument"}, {"field", "layers"}, {"reason", "must be an array"}}));
  EXPECT_EQ(e["message"], "Argument 'layers' is invalid: must be an array");
  // An explicit null is not the same as leaving the argument out. Only a missing key or an empty
  // array leads to the default layers.
  e = body_error(gerber, {{"board", board}, {"output_dir", dir.string()}, {"layers", nullptr}});
  EXPECT_EQ(e["error"]["reason"], "must be an array");
  // Both 3 and true are wrong, but checking stops at the first one, at index 1. The list is
  // refused as a whole; F.Cu is not exported on its own.
  e = body_error(gerber, {{"board", board}, {"output_dir", dir.string()}, {"layers", {"F.Cu", 3, true}}});
  EXPECT_EQ(e["error"],
            (json{{"kind", "invalid_argument"}, {"field", "layers[1]"}, {"reason", "must be a layer name string"}}));
  EXPECT_TRUE(s.runs().empty());
  EXPECT_FALSE(fs::exists(dir));

  // The board's layer table is read only when no layer is named.
  fs::copy_file(pcb_fixtures() / "board_no_fab_layers.kicad_pcb", t / "paste.kicad_pcb");
  e = error_of("export_gerber", {{"board", (t / "paste.kicad_pcb").string()}, {"output_dir", dir.string()}});
  EXPECT_EQ(e["error"]["reason"], "board declares no standard fabrication layers");
  // The missing board is noticed by the tool itself, because it needs the layer table for the
  // defaults. export_gencad has no need to read the board and leaves the same mistake to
  // kicad-cli.
  e = error_of("export_gerber", {{"board", (t / "absent.kicad_pcb").string()}, {"output_dir", dir.string()}});
  EXPECT_EQ(e["error"]["kind"], "handler_error");
  EXPECT_TRUE(s.runs().empty());
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(PcbExport, GerberWithoutDrillAndWithTooFewPlotFiles) {
  {
    Scenario s;
    const fs::path dir = t / "nodrill";
    // The list of layers keeps the caller's order while the files are sorted. The names sort in
    // the same order here, so the layers check is the one to watch when changing this.
    json r = tools_.ok("export_gerber", {{"board", board}, {"output_dir", dir.string()}, {"layers", {"Edge.Cuts", "F.Cu"}},
                                  {"drill_file", false}});
    EXPECT_EQ(r["files"], json({"main-Edge_Cuts.gm1", "main-F_Cu.gtl", "main-job.gbrjob"}));
    EXPECT_EQ(r["layers"], json({"Edge.Cuts", "F.Cu"})) << "named layers keep the caller's order";
    ASSERT_EQ(s.runs().size(), 1u) << "no drill run and no drill staging folder";
    expect_no_staging(t.path());
  }
  {
    // One plot file for two layers: nothing is published.
    Scenario s(json{{"files", {{"{stem}-F_Cu.gtl", "G04*"}, {"{stem}-job.gbrjob", "{}"}}}});
    // The scenario writes one plot and the job file. The job file is not a plot, so the count is 1
    // for 2 layers and the export is refused as incomplete, although kicad-cli reported success.
    const fs::path dir = t / "short";
    json e = error_of("export_gerber", {{"board", board}, {"output_dir", dir.string()}, {"layers", {"F.Cu", "B.Cu"}}});
    EXPECT_TRUE(e["error"]["reason"].get<std::string>().starts_with(
        "Gerber export reported success but produced 1 non-empty plot file(s) for 2 requested layer(s) in " +
        (t / ".tolvane-export-").string()))
        << e.dump();
    EXPECT_TRUE(fs::is_directory(dir)) << "the output folder is made first and stays";
    EXPECT_TRUE(entries(dir).empty());
    // The drill export is on by default, but it is never started when the plots are incomplete.
    EXPECT_EQ(s.runs().size(), 1u);
    expect_no_staging(t.path());
  }
  {
    // kicad-cli plots no layer the board does not declare, so a four-layer
    // name on this two-layer board leaves a plot file short.
    Scenario s;
    // F.Cu is plotted and In1.Cu is not, and kicad-cli reports no error for it. Counting the plots
    // is what brings the missing layer to light.
    json e = error_of("export_gerber",
                      {{"board", board}, {"output_dir", (t / "inner").string()}, {"layers", {"F.Cu", "In1.Cu"}}});
    EXPECT_NE(e["error"]["reason"].get<std::string>().find("produced 1 non-empty plot file(s) for 2 requested"),
              std::string::npos);
  }
  {
    // The drill export fails after the Gerber files were published: they stay.
    Scenario s(json{{"files", {{"{stem}-F_Cu.gtl", "G04*"}, {"{stem}-job.gbrjob", "{}"}}}});
    // One plot for one layer passes the count, so the Gerbers are published. The drill run then
    // writes the same two files, neither of them a .drl, and fails. An error from this tool
    // therefore does not mean that the folder is unchanged.
    const fs::path dir = t / "nodrl";
    json e = error_of("export_gerber", {{"board", board}, {"output_dir", dir.string()}, {"layers", {"F.Cu"}}});
    EXPECT_TRUE(e["error"]["reason"].get<std::string>().starts_with(
        "drill export reported success but produced no .drl files in "));
    EXPECT_EQ(entries(dir), (std::vector<std::string>{"main-F_Cu.gtl", "main-job.gbrjob"}));
    expect_no_staging(t.path());
  }
}

// ---- PDF and SVG ----

TEST_F(PcbExport, PdfAndSvgAreStaged) {
  // Neither "plots" nor "new" exists yet, so the export has to make both before it can stage the
  // file there.
  const fs::path pdf = t / "plots/new/board.pdf";
  {
    Scenario s;
    EXPECT_EQ(tools_.ok("export_pdf", {{"board", board}, {"output", pdf.string()}, {"layers", {"F.Cu", "Edge.Cuts"}},
                                {"black_and_white", true}}),
              (json{{"black_and_white", true}, {"output", pdf.string()}, {"success", true}}));
    EXPECT_EQ(with_staging(s.runs().at(0), pdf.parent_path()),
              (Args{"pcb", "export", "pdf", "--output", "STAGING/board.pdf", "--mode-single", "--layers",
                    "F.Cu,Edge.Cuts", "--black-and-white", board}));
    EXPECT_EQ(read_file(pdf), "%PDF-1.5\n% kicad-cli-standin board plot (black-and-white): F.Cu,Edge.Cuts\n/Producer (KiCad PDF)\n%%EOF\n");
    expect_no_staging(pdf.parent_path());
  }
  {
    Scenario s;
    // An empty list gives each layer of the board's table, as for SVG, and not the shorter
    // fabrication list that Gerber uses. The PDF of the first block is still there and is
    // replaced.
    tools_.ok("export_pdf", {{"board", board}, {"output", pdf.string()}, {"layers", json::array()}});
    EXPECT_EQ(with_staging(s.runs().at(0), pdf.parent_path()),
              (Args{"pcb", "export", "pdf", "--output", "STAGING/board.pdf", "--mode-single", "--layers", kBoardLayers,
                    board}));
  }
  {
    Scenario s(json{{"exit_code", 3}});
    const fs::path fresh = t / "made/for/it.pdf";
    error_of("export_pdf", {{"board", board}, {"output", fresh.string()}});
    EXPECT_TRUE(fs::is_directory(fresh.parent_path())) << "the folder is made before kicad-cli runs and stays";
    EXPECT_TRUE(entries(fresh.parent_path()).empty());
    // A path ending in ".." names a folder and leaves no name for the file to be published under.
    // The body reports this as a failed Result, so the message comes without a JSON error around
    // it.
    EXPECT_EQ(body_failure(past_schema(pcb_export::read_plot, pcb_export::export_pdf),
                           {{"board", board}, {"output", (t / "plots/..").string()}}),
              "PCB PDF output has no file name");
  }
  {
    Scenario s;
    const fs::path svg = t / "svg/board.svg";
    // Made by the test so that its listing at the end can be exact: board.svg and nothing else,
    // staging included.
    fs::create_directories(svg.parent_path());
    tools_.ok("export_svg", {{"board", board}, {"output", svg.string()}});
    EXPECT_EQ(with_staging(s.runs().at(0), svg.parent_path()),
              (Args{"pcb", "export", "svg", "--output", "STAGING/board.svg", "--mode-single", "--layers", kBoardLayers, board}));
    EXPECT_EQ(entries(svg.parent_path()), (std::vector<std::string>{"board.svg"}));
  }
}

// ---- DXF ----

// The files answered are the ones this export wrote, not what the folder
// held before.
TEST_F(PcbExport, DxfMakesItsFolderAndListsEverythingInIt) {
  const fs::path dir = t / "mech/dxf";
  // A file and a folder that were there before the export. Both must be missing from the files it
  // answers.
  write_file(dir / "README.txt", "notes");
  fs::create_directories(dir / "older");
  {
    Scenario s;
    json r = tools_.ok("export_dxf", {{"board", board}, {"output_dir", dir.string()}, {"layers", {"Edge.Cuts", "F.Cu"}}});
    EXPECT_EQ(r, (json{{"files", {"main-Edge_Cuts.dxf", "main-F_Cu.dxf"}},
                       {"output_dir", dir.string()},
                       {"success", true}}));
    // As with Gerber, a whole folder is staged beside the output folder. Publishing then adds the
    // new files to the old ones, so README.txt does not stand in the way.
    EXPECT_EQ(with_staging(s.runs().at(0), dir.parent_path()),
              (Args{"pcb", "export", "dxf", "--output", "STAGING", "--layers", "Edge.Cuts,F.Cu", "--mode-multi", board}));
  }
  {
    Scenario s;
    // The number 5 is dropped and the names close up to F.Cu,B.Cu. Position 6 is the value of
    // --layers, after pcb, export, dxf, --output, the path and --layers itself.
    auto r = past_schema(pcb_export::read_dxf, pcb_export::export_dxf)(
        {{"board", board}, {"output_dir", dir.string()}, {"layers", {"F.Cu", 5, "B.Cu"}}},
                                    tools_.context());
    ASSERT_TRUE(r && !r->is_error);
    EXPECT_EQ(s.runs().at(0)[6], "F.Cu,B.Cu");
  }
  {
    // No layer at all: nothing names one, and kicad-cli refuses.
    Scenario s;
    const fs::path fresh = t / "mech/new";
    // DXF has no default layers: an empty list passes the schema, --layers is left out and the
    // refusal is kicad-cli's own. PDF, SVG and Gerber take their layers from the board in the same
    // situation.
    json e = error_of("export_dxf", {{"board", board}, {"output_dir", fresh.string()}, {"layers", json::array()}});
    EXPECT_EQ(e["error"]["reason"], "kicad-cli exited with 1:\nstderr:\nAt least one layer must be specified");
    EXPECT_EQ(with_staging(s.runs().at(0), fresh.parent_path()),
              (Args{"pcb", "export", "dxf", "--output", "STAGING", "--mode-multi", board}));
    EXPECT_TRUE(fs::is_directory(fresh)) << "made before the run, kept after its failure";
  }
  Scenario s;
  // A text in place of the list is refused by the body itself before the folder is made, so the
  // empty run list and the missing folder are checked together. The wording covers a missing list
  // as well, since DXF requires one.
  json e = body_error(past_schema(pcb_export::read_dxf, pcb_export::export_dxf),
                      {{"board", board}, {"output_dir", (t / "none").string()}, {"layers", "F.Cu"}});
  EXPECT_EQ(e["error"],
            (json{{"kind", "invalid_argument"}, {"field", "layers"}, {"reason", "missing or not an array"}}));
  EXPECT_TRUE(s.runs().empty());
  EXPECT_FALSE(fs::exists(t / "none"));
}
