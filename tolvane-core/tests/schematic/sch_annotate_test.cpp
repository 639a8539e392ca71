/*
 * Runs the annotate_schematic tool on small KiCad designs in a temporary directory, then calls the
 * reader, planner and edit functions of annotation directly. Builders make the sheet text, put()
 * stores it, annotated() runs the tool and answer() parses its JSON, after which the tests compare
 * that answer and often the bytes of the files. An instance path is the root schematic's uuid
 * followed by the uuid of each sheet symbol on the way down, so the uuids given to the builders
 * must agree with the paths in the records. Runs within one test build on each other through the
 * files, so their order matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "../support/refusal_answer.hpp"
#include "../support/tool_call.hpp"
#include "tolvane_core/schematic/annotate.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/write_hooks.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane::core;
namespace fs = std::filesystem;

namespace {

// The first number in a nested symbol's name is its unit, and unit 0 adds none to the count:
// Device:R and power:GND have one unit, Amp:Dual has two. Annotation needs that count to tell the
// units of one package from duplicates, so a lib_id given to placed() should have its entry here.
const char* const kLibSymbols =
    "\t(lib_symbols\n"
    "\t\t(symbol \"Device:R\"\n\t\t\t(symbol \"R_0_1\"\n\t\t\t)\n\t\t\t(symbol \"R_1_1\"\n\t\t\t)\n\t\t)\n"
    "\t\t(symbol \"Amp:Dual\"\n\t\t\t(symbol \"Dual_0_1\"\n\t\t\t)\n\t\t\t(symbol \"Dual_1_1\"\n\t\t\t)\n"
    "\t\t\t(symbol \"Dual_2_1\"\n\t\t\t)\n\t\t)\n"
    "\t\t(symbol \"power:GND\"\n\t\t\t(symbol \"GND_0_1\"\n\t\t\t)\n\t\t\t(symbol \"GND_1_1\"\n\t\t\t)\n\t\t)\n"
    "\t)\n";

// One use of a placed part: the designator it has at one sheet path, filed under one project. A
// part on a sheet that is used twice needs two of these.
struct Inst {
  std::string project, path, reference;
};

// ref goes into the Reference field and the instances' designators into their records, so a test
// can make the two disagree. The y position stays at 50, which leaves x alone to order the parts
// of a sheet, and the given unit is repeated in each record.
std::string placed(const std::string& lib_id, double x, int unit, const std::string& uuid, const std::string& ref,
                   const std::string& value, const std::vector<Inst>& instances) {
  std::ostringstream s;
  s << "\t(symbol\n\t\t(lib_id \"" << lib_id << "\")\n\t\t(at " << x << " 50 0)\n\t\t(unit " << unit
    << ")\n\t\t(exclude_from_sim no)\n\t\t(in_bom yes)\n\t\t(on_board yes)\n\t\t(dnp no)\n\t\t(uuid \"" << uuid
    << "\")\n\t\t(property \"Reference\" \"" << ref << "\"\n\t\t\t(at " << x
    << " 48 0)\n\t\t\t(effects\n\t\t\t\t(font\n\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n"
    << "\t\t(property \"Value\" \"" << value << "\"\n\t\t\t(at " << x
    << " 52 0)\n\t\t\t(effects\n\t\t\t\t(font\n\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n";
  s << "\t\t(instances\n";
  std::string open_project;
  for (const auto& i : instances) {
    // Records share a project block only while they are adjacent in the list, so those of one
    // project must be listed together. Project names must not be empty, because an empty
    // open_project stands for no open block.
    if (i.project != open_project) {
      if (!open_project.empty()) s << "\t\t\t)\n";
      s << "\t\t\t(project \"" << i.project << "\"\n";
      open_project = i.project;
    }
    s << "\t\t\t\t(path \"" << i.path << "\"\n\t\t\t\t\t(reference \"" << i.reference << "\")\n\t\t\t\t\t(unit "
      << unit << ")\n\t\t\t\t)\n";
  }
  if (!open_project.empty()) s << "\t\t\t)\n";
  s << "\t\t)\n\t)\n";
  return s.str();
}

// The uuid doubles as the sheet's name and is the step this sheet adds to an instance path: s1 on
// root-u gives /root-u/s1. Two calls with one file and different uuids make a child sheet with two
// uses.
std::string sheet(const std::string& uuid, const std::string& file) {
  return "\t(sheet\n\t\t(at 100 100)\n\t\t(size 20 10)\n\t\t(uuid \"" + uuid + "\")\n\t\t(property \"Sheetname\" \"" +
         uuid + "\"\n\t\t\t(at 100 99 0)\n\t\t)\n\t\t(property \"Sheetfile\" \"" + file +
         "\"\n\t\t\t(at 100 111 0)\n\t\t)\n\t)\n";
}

// The uuid starts the instance paths when this schematic is the root of the design; a child's own
// uuid, such as child-u, stands in none of them. The body must consist of whole items, since the
// bracket that closes the file is added here.
std::string schematic(const std::string& uuid, const std::string& body) {
  return "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version \"9.0\")\n\t(uuid \"" + uuid +
         "\")\n\t(paper \"A4\")\n" + kLibSymbols + body + ")\n";
}

std::string read_all(const fs::path& p) {
  return tolvane::test::read_text(p);
}

// Serves refusals as well as successes, since the tool answers both with JSON in its first text.
// That text must be present, as it is dereferenced unchecked.
json answer(const CallToolResult& r) { return json::parse(*r.first_text()); }

// What the tool answers for the annotation's record or its refusal.
CallToolResult annotated(const fs::path& schematic, const AnnotateOptions& options) {
  json args{{"schematic", tolvane::platform::path_bytes(schematic)},
            {"resolve_duplicates", options.resolve_duplicates},
            {"dry_run", options.dry_run}};
  // Left out when unset, so that the tool has to settle the project by itself;
  // ProjectChoiceRefusals tests both ways.
  if (options.project) args["project"] = *options.project;
  // Built anew for each call, so nothing held in this object passes from one run of a test to the
  // next.
  tolvane::test::ToolCall tools({"sch_components"});
  return tools.call("annotate_schematic", std::move(args));
}

class Annotate : public testing::Test {
 protected:
  void put(const std::string& name, const std::string& text) {
    // Binary mode keeps \n as one byte on Windows too, which the byte comparisons and the check
    // for a doubled newline need. The temporary stream is closed at the end of the statement, so
    // the text is on disk before the tool reads it.
    std::ofstream(dir_.path() / name, std::ios::binary) << text;
  }
  fs::path at(const std::string& name) const { return dir_.path() / name; }

  // root: R1, R3 and an R? of project demo; the child, used as s1 and s2,
  // holds R2 / R5 and a dual amplifier whose two units are U? on both.
  void demo_project() {
    // An empty object will do: the file counts by standing beside the schematic, which is how the
    // tool learns the project a sheet belongs to.
    put("demo.kicad_pro", "{}");
    put("demo.kicad_sch",
        schematic("root-u", placed("Device:R", 10, 1, "r1", "R1", "10k", {{"demo", "/root-u", "R1"}}) +
                                placed("Device:R", 20, 1, "r3", "R3", "10k", {{"demo", "/root-u", "R3"}}) +
                                placed("Device:R", 30, 1, "rq", "R?", "10k", {{"demo", "/root-u", "R?"}}) +
                                sheet("s1", "child.kicad_sch") + sheet("s2", "child.kicad_sch")));
    put("child.kicad_sch",
        schematic("child-u",
                  placed("Device:R", 10, 1, "c-r", "R2", "1k", {{"demo", "/root-u/s1", "R2"}, {"demo", "/root-u/s2", "R5"}}) +
                      placed("Amp:Dual", 40, 1, "c-ua", "U?", "TL072",
                             {{"demo", "/root-u/s1", "U?"}, {"demo", "/root-u/s2", "U?"}}) +
                      placed("Amp:Dual", 50, 2, "c-ub", "U?", "TL072",
                             {{"demo", "/root-u/s1", "U?"}, {"demo", "/root-u/s2", "U?"}})));
  }

  // GoogleTest constructs a new fixture for each TEST_F, so no test sees the files of another.
  // Members are destroyed in reverse order, dir_ before state_.
  tolvane::test::IsolatedState state_;
  tolvane::test::TempDir dir_{"tolvane-annotate"};
};

TEST_F(Annotate, OtherSheetsReserveTheirNumbersAndOnlyDesignatorBytesChange) {
  demo_project();
  const std::string before = read_all(at("demo.kicad_sch"));
  CallToolResult r = annotated(at("demo.kicad_sch"), {});
  ASSERT_FALSE(r.is_error) << *r.first_text();
  json j = answer(r);
  EXPECT_EQ(j["project"], "demo");
  EXPECT_EQ(j["written"], true);
  ASSERT_EQ(j["assigned"].size(), 1u);
  // This sheet holds 1 and 3, and the child's two uses hold 2 and 5, so the lowest number left is
  // 4. If the child were not consulted, the part would get R2 and clash with the use at
  // /root-u/s1.
  EXPECT_EQ(j["assigned"][0]["to"], "R4");
  EXPECT_EQ(j["assigned"][0]["from"], "R?");
  EXPECT_EQ(j["other_sheets_consulted"], json::array({at("child.kicad_sch").string()}));
  EXPECT_EQ(j["other_sheets_unreadable"], json::array());
  // Counts this sheet alone; the child's unnumbered amplifier does not add to it.
  EXPECT_EQ(j["remaining_unannotated"], 0);
  // The child's U? are the child's to number: named, not called annotated.
  EXPECT_EQ(j["message"], "Annotated this sheet; every designator here is numbered and unique on every sheet "
                          "instance, but other sheets of the design hold unnumbered parts (annotate each): " +
                              at("child.kicad_sch").string() + ".");
  EXPECT_EQ(j["outcome"]["status"], "complete");
  EXPECT_EQ(j["outcome"]["source"], "saved_file_readback");
  EXPECT_TRUE(j["outcome"]["retry"].is_null());

  // The expected file is the old text with the designator exchanged in two places, the Reference
  // field and the record. Comparing whole files then shows that no other byte moved, neither in
  // the layout nor in the other symbols. Searching for the first match is enough because one part
  // alone holds R? here.
  std::string expected = before;
  for (const std::string& from : {std::string("(property \"Reference\" \"R?\""), std::string("(reference \"R?\")")}) {
    std::string to = from;
    to.replace(to.find("R?"), 2, "R4");
    expected.replace(expected.find(from), from.size(), to);
  }
  EXPECT_EQ(read_all(at("demo.kicad_sch")), expected);

  // A second run finds R4 in place and requests nothing, so annotation can be repeated without
  // renumbering what it wrote.
  CallToolResult again = annotated(at("demo.kicad_sch"), {});
  EXPECT_EQ(answer(again)["message"],
            "Nothing to annotate on this sheet: every designator here is numbered and unique on every sheet "
            "instance, but other sheets of the design hold unnumbered parts (annotate each): " +
                at("child.kicad_sch").string() + ".");
  EXPECT_EQ(answer(again)["outcome"]["requested"], 0);
}

// A sheet copied from another project: its parts carry only that project's
// records, under the paths of this design. KiCad reads a use's designator by
// its path alone, so those records are the design's own, on this sheet and on
// a sub-sheet; the project they name is left as it is.
TEST_F(Annotate, PartsRecordedOnlyForAnotherProjectHoldTheDesignatorsKicadShows) {
  put("demo.kicad_pro", "{}");
  // f-r3 has R? in its field but R3 in its record at /root-u. The record decides, so the part
  // counts as numbered, stays out of assigned and keeps the R? in its field.
  put("demo.kicad_sch",
      schematic("root-u", placed("Device:R", 10, 1, "f-r1", "R1", "1k", {{"copied", "/root-u", "R1"}}) +
                              placed("Device:R", 20, 1, "f-r3", "R?", "1k", {{"copied", "/root-u", "R3"}}) +
                              placed("Device:R", 30, 1, "own", "R?", "1k", {{"demo", "/root-u", "R?"}}) +
                              sheet("s1", "child.kicad_sch")));
  put("child.kicad_sch",
      schematic("child-u", placed("Device:R", 10, 1, "c-r", "R2", "1k", {{"copied", "/root-u/s1", "R2"}}) +
                               placed("Device:R", 20, 1, "c-r4", "R4", "1k", {{"copied", "/elsewhere/s9", "R5"}})));
  const std::string before = read_all(at("demo.kicad_sch"));
  json j = answer(annotated(at("demo.kicad_sch"), {}));
  ASSERT_EQ(j["assigned"].size(), 1u) << j.dump();
  EXPECT_EQ(j["assigned"][0]["uuid"], "own");
  // R1 and R3 of this sheet, R2 of the sub-sheet's one use and R4 (the
  // Reference field, as no record names that use) are shown by KiCad; R5 is
  // recorded for a use of another design only.
  EXPECT_EQ(j["assigned"][0]["to"], "R5");
  // Empty although two parts here carry records of the project copied alone: those records stand
  // at /root-u, a path of this design.
  EXPECT_EQ(j["outside_project"], json::array()) << j.dump();
  std::string expected = before;
  // The search must start at this part's uuid, which placed() writes before the field and the
  // records. From the start of the file, the first match for the field would be the R? of f-r3,
  // which has to stay.
  const std::size_t own = expected.find("(uuid \"own\")");
  for (const std::string& from : {std::string("(property \"Reference\" \"R?\""), std::string("(reference \"R?\")")}) {
    std::string to = from;
    to.replace(to.find("R?"), 2, "R5");
    expected.replace(expected.find(from, own), from.size(), to);
  }
  EXPECT_EQ(read_all(at("demo.kicad_sch")), expected);
}

// KiCad 7 wrote uuids bare, (uuid 0a1b…): its parts are found by them as by
// quoted ones, and only the designators' bytes change.
TEST_F(Annotate, BareUuidsOfAKicadSevenSheetAreFound) {
  // The fixture is copied into the temporary directory because the tool writes to the schematic it
  // is given.
  const fs::path fixture = fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad7-sch-20230121" / "bare_uuids";
  for (const char* name : {"kicad7_sheet.kicad_sch", "kicad7_sheet.kicad_pro"})
    fs::copy_file(fixture / name, at(name));
  const std::string before = read_all(at("kicad7_sheet.kicad_sch"));
  json j = answer(annotated(at("kicad7_sheet.kicad_sch"), {}));
  EXPECT_EQ(j["written"], true) << j.dump();
  ASSERT_EQ(j["assigned"].size(), 1u) << j.dump();
  EXPECT_EQ(j["assigned"][0]["to"], "R2");
  EXPECT_EQ(j["outcome"]["status"], "complete") << j.dump();
  std::string expected = before;
  for (const std::string& from : {std::string("(property \"Reference\" \"R?\""), std::string("(reference \"R?\")")}) {
    std::string to = from;
    to.replace(to.find("R?"), 2, "R2");
    expected.replace(expected.find(from), from.size(), to);
  }
  EXPECT_EQ(read_all(at("kicad7_sheet.kicad_sch")), expected);
}

// A KiCad 6 hierarchy keeps each use's designator in its root's table of part
// uses: there annotation finds each part's records, and writes the numbers,
// with the sheet's own Reference fields, in one transaction.
TEST_F(Annotate, KicadSixTableIsTheRecordOfEachUse) {
  const fs::path fixture = fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad6-sch-20211123" / "hierarchy";
  for (const char* name : {"kicad6_hier.kicad_sch", "amp.kicad_sch", "kicad6_hier.kicad_pro"})
    fs::copy_file(fixture / name, at(name));
  // Numbered already: nothing to write, and no part counts as untied.
  json numbered = answer(annotated(at("amp.kicad_sch"), {}));
  EXPECT_EQ(numbered["written"], false) << numbered.dump();
  EXPECT_EQ(numbered["unresolved"], json::array()) << numbered.dump();
  EXPECT_EQ(numbered["outcome"]["status"], "complete") << numbered.dump();

  // The sheet's R cleared in its field and in both uses' entries.
  std::string root = read_all(at("kicad6_hier.kicad_sch")), amp = read_all(at("amp.kicad_sch"));
  for (const char* from : {"(reference \"R2\")", "(reference \"R3\")"})
    root.replace(root.find(from), std::string(from).size(), "(reference \"R?\")");
  amp.replace(amp.find("(property \"Reference\" \"R2\""), 22, "(property \"Reference\" \"R?\"");
  put("kicad6_hier.kicad_sch", root);
  put("amp.kicad_sch", amp);
  // The unnumbered entries stand in the root's own file, yet they belong to a part placed on the
  // amp sheet. A run on the root therefore leaves them alone and names amp as the sheet to
  // annotate.
  json root_answer = answer(annotated(at("kicad6_hier.kicad_sch"), {}));
  EXPECT_EQ(root_answer["other_sheets_unannotated"], json::array({at("amp.kicad_sch").string()})) << root_answer.dump();

  json j = answer(annotated(at("amp.kicad_sch"), {}));
  EXPECT_EQ(j["written"], true) << j.dump();
  // One assignment for each use of the sheet, not one for each symbol.
  ASSERT_EQ(j["assigned"].size(), 2u) << j.dump();
  EXPECT_EQ(j["outcome"]["status"], "complete") << j.dump();
  EXPECT_EQ(j["outcome"]["completed"], 2) << j.dump();
  EXPECT_EQ(j["remaining_unannotated"], 0);
  // R1 is the root's: the two uses get R2 and R3, in the order of their paths.
  std::set<std::string> numbers;
  for (const json& a : j["assigned"]) numbers.insert(a["to"].get<std::string>());
  EXPECT_EQ(numbers, (std::set<std::string>{"R2", "R3"}));
  // The run was on amp, but the records of its uses are in the root's file, so both files must
  // have changed.
  EXPECT_EQ(read_all(at("kicad6_hier.kicad_sch")).find("R?"), std::string::npos);
  EXPECT_EQ(read_all(at("amp.kicad_sch")).find("R?"), std::string::npos);
  // The write must not introduce quoted uuids into the root's file.
  EXPECT_EQ(read_all(at("kicad6_hier.kicad_sch")).find("(uuid \""), std::string::npos);
  json again = answer(annotated(at("kicad6_hier.kicad_sch"), {}));
  EXPECT_EQ(again["message"], "Nothing to annotate: every designator is numbered and unique on every sheet instance.");
}

// The tool numbers one sheet: while another sheet of the design still holds
// an unnumbered part, the answer names that sheet instead of calling the
// design annotated, whether this sheet needed numbers or not.
TEST_F(Annotate, OtherSheetsWithUnnumberedPartsAreNamed) {
  // The order of runs is the point here: the root is numbered, asked again while the child is
  // still open, then the child is numbered, and only the last run on the root may report the whole
  // design as done.
  demo_project();
  json first = answer(annotated(at("demo.kicad_sch"), {}));
  EXPECT_EQ(first["written"], true) << first.dump();
  EXPECT_EQ(first["other_sheets_unannotated"], json::array({at("child.kicad_sch").string()}));
  const std::string names = "other sheets of the design hold unnumbered parts (annotate each): " +
                            at("child.kicad_sch").string() + ".";
  EXPECT_NE(first["message"].get<std::string>().find(names), std::string::npos) << first.dump();
  // The wording that would claim the whole design is annotated must not appear while the child
  // still holds U?.
  EXPECT_EQ(first["message"].get<std::string>().find("Annotated; every"), std::string::npos);
  json again = answer(annotated(at("demo.kicad_sch"), {}));
  EXPECT_EQ(again["written"], false);
  EXPECT_NE(again["message"].get<std::string>().find(names), std::string::npos) << again.dump();
  json child = answer(annotated(at("child.kicad_sch"), {}));
  EXPECT_EQ(child["written"], true) << child.dump();
  // Empty because the first run already turned the root's R? into R4; had the child been annotated
  // first, the root would be listed here.
  EXPECT_EQ(child["other_sheets_unannotated"], json::array());
  json last = answer(annotated(at("demo.kicad_sch"), {}));
  EXPECT_EQ(last["message"], "Nothing to annotate: every designator is numbered and unique on every sheet instance.");
}

TEST_F(Annotate, UnitsOfOnePartShareANumberPerSheetInstance) {
  demo_project();
  CallToolResult r = annotated(at("child.kicad_sch"), {});
  ASSERT_FALSE(r.is_error) << *r.first_text();
  json j = answer(r);
  EXPECT_EQ(j["paths"], json::array({"/root-u/s1", "/root-u/s2"}));
  EXPECT_EQ(j["other_sheets_consulted"], json::array({at("demo.kicad_sch").string()}));
  // Two symbols times two paths. The child's resistor is numbered at both paths and adds nothing,
  // and the root's R? is left to a run on the root.
  ASSERT_EQ(j["assigned"].size(), 4u);
  // Listed path by path, with unit 1 before unit 2. Both units get the same number at one path,
  // because together they are one package, while the second path is a second package and takes the
  // next number.
  const std::vector<std::tuple<std::string, std::string, std::string, int>> want = {
      {"c-ua", "/root-u/s1", "U1", 1}, {"c-ub", "/root-u/s1", "U1", 2},
      {"c-ua", "/root-u/s2", "U2", 1}, {"c-ub", "/root-u/s2", "U2", 2}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(j["assigned"][i]["uuid"], std::get<0>(want[i]));
    EXPECT_EQ(j["assigned"][i]["path"], std::get<1>(want[i]));
    EXPECT_EQ(j["assigned"][i]["to"], std::get<2>(want[i]));
    EXPECT_EQ(j["assigned"][i]["unit"], std::get<3>(want[i]));
  }
  // The Reference property follows the first instance's new designator.
  std::string after = read_all(at("child.kicad_sch"));
  EXPECT_NE(after.find("(property \"Reference\" \"U1\""), std::string::npos);
  EXPECT_NE(after.find("(reference \"U2\")"), std::string::npos);
}

// The parts are stored in the order 30, 10, 20, so numbers given in file order would put #PWR01 on
// p30. There is no .kicad_pro either, so the project takes its name from the schematic, solo.
TEST_F(Annotate, PowerSymbolsAreNumberedUpwardsInX) {
  put("solo.kicad_sch", schematic("solo-u", placed("power:GND", 30, 1, "p30", "#PWR?", "GND", {{"solo", "/solo-u", "#PWR?"}}) +
                                                placed("power:GND", 10, 1, "p10", "#PWR?", "GND", {{"solo", "/solo-u", "#PWR?"}}) +
                                                placed("power:GND", 20, 1, "p20", "#PWR?", "GND", {{"solo", "/solo-u", "#PWR?"}})));
  json j = answer(annotated(at("solo.kicad_sch"), {}));
  ASSERT_EQ(j["assigned"].size(), 3u) << j.dump();
  EXPECT_EQ(j["project"], "solo");
  EXPECT_EQ(j["assigned"][0]["uuid"], "p10");
  EXPECT_EQ(j["assigned"][0]["to"], "#PWR01");
  EXPECT_EQ(j["assigned"][1]["to"], "#PWR02");
  EXPECT_EQ(j["assigned"][2]["uuid"], "p30");
  EXPECT_EQ(j["assigned"][2]["to"], "#PWR03");
}

// The planned result must be the same as that of a real run, R4, while the file keeps its bytes.
TEST_F(Annotate, DryRunLeavesTheFileByteIdentical) {
  demo_project();
  const std::string before = read_all(at("demo.kicad_sch"));
  json j = answer(annotated(at("demo.kicad_sch"), {.dry_run = true}));
  EXPECT_EQ(j["written"], false);
  EXPECT_EQ(j["message"], "Dry run: nothing was written; assigned lists what a real run would write.");
  EXPECT_EQ(j["outcome"]["source"], "dry_run_plan");
  // In a dry run this counts the planned assignment; the source field, dry_run_plan, tells it
  // apart from one that was read back from disk.
  EXPECT_EQ(j["outcome"]["completed"], 1);
  EXPECT_EQ(j["assigned"][0]["to"], "R4");
  EXPECT_EQ(read_all(at("demo.kicad_sch")), before);
}

TEST_F(Annotate, ProjectChoiceRefusals) {
  struct Case {
    std::string files;  // "two" (two project names, no .kicad_pro)
    std::optional<std::string> project;
    std::string reason;
  };
  // Both projects have records at the live path /two-u and neither is called two, so nothing
  // settles the choice. In lak.kicad_sch below there are two names as well, but one of them is the
  // file's own stem.
  const std::vector<Case> cases = {
      {"two", std::string("c"), "'c' is not among the projects named by " + at("two.kicad_sch").string() + "'s instance records"},
      {"two", std::nullopt,
       "the instance records name the projects [\"a\", \"b\"], and no .kicad_pro beside or above the schematic says "
       "which one it belongs to"},
  };
  put("two.kicad_sch", schematic("two-u", placed("Device:R", 10, 1, "x1", "R?", "1k", {{"a", "/two-u", "R?"}}) +
                                              placed("Device:R", 20, 1, "x2", "R?", "1k", {{"b", "/two-u", "R?"}})));
  // The cases share one file. This works because a refusal must leave it untouched, which the last
  // check of each round confirms before the next case reads it.
  for (const auto& c : cases) {
    fs::path file = at("two.kicad_sch");
    const std::string before = read_all(file);
    CallToolResult r = annotated(file, {.project = c.project});
    ASSERT_TRUE(r.is_error);
    json j = answer(r);
    EXPECT_EQ(j["error"]["kind"], "invalid_argument");
    EXPECT_EQ(j["error"]["field"], "project");
    EXPECT_EQ(j["error"]["reason"], c.reason);
    EXPECT_TRUE(j["message"].get<std::string>().starts_with("Cannot decide which project's instance records to annotate: "));
    EXPECT_EQ(read_all(file), before);
  }
}

// The records of a design's uses are its own whatever project they name, as
// KiCad reads them by their path alone: a sheet opened without a .kicad_pro
// (its project is its own name) whose records name a project found nowhere,
// and a project whose records name another. A record of a path no use has
// is left as it stands.
TEST_F(Annotate, RecordsOfTheDesignsUsesAreItsOwnWhateverProjectTheyName) {
  struct Case {
    std::string file;
    std::string project;  // what the answer names
    std::vector<std::string> to;
  };
  // x2 has a second record at /stale-u, a path that no sheet of this design has. Its R9 must
  // survive, while the record at /one-u gets the new number.
  put("one.kicad_sch", schematic("one-u", placed("Device:R", 10, 1, "x1", "R?", "1k", {{"a", "/one-u", "R?"}}) +
                                              placed("Device:R", 20, 1, "x2", "R?", "1k",
                                                     {{"a", "/one-u", "R?"}, {"gone", "/stale-u", "R9"}})));
  fs::create_directories(at("d"));
  put("d/demo.kicad_pro", "{}");
  put("d/demo.kicad_sch", schematic("root-u", placed("Device:R", 10, 1, "o1", "R?", "1k", {{"other", "/root-u", "R?"}})));
  // Records of the file's own stem beside another project's: KiCad opens
  // the file as the project of its stem.
  put("lak.kicad_sch", schematic("lak-u", placed("Device:R", 10, 1, "l1", "R?", "1k", {{"lak", "/lak-u", "R?"}}) +
                                             placed("Device:R", 20, 1, "l2", "R?", "1k", {{"mdy", "/lak-u", "R?"}})));
  for (const Case& c : std::vector<Case>{{"one.kicad_sch", "one", {"R1", "R2"}},
                                         {"d/demo.kicad_sch", "demo", {"R1"}},
                                         {"lak.kicad_sch", "lak", {"R1", "R2"}}}) {
    // Names the file in a failure message, since the checks below are the same for each case.
    SCOPED_TRACE(c.file);
    json j = answer(annotated(at(c.file), {}));
    EXPECT_EQ(j["project"], c.project) << j.dump();
    ASSERT_EQ(j["assigned"].size(), c.to.size()) << j.dump();
    for (std::size_t i = 0; i < c.to.size(); ++i) EXPECT_EQ(j["assigned"][i]["to"], c.to[i]);
    EXPECT_EQ(j["outcome"]["status"], "complete");
  }
  const std::string one = read_all(at("one.kicad_sch"));
  // The project names and the stale designator must still be there after the write: annotation
  // replaces designators and does not move records to the project it reports.
  for (const char* kept : {"(project \"a\"", "(project \"gone\"", "(reference \"R9\")"})
    EXPECT_NE(one.find(kept), std::string::npos) << kept;
  EXPECT_NE(read_all(at("d/demo.kicad_sch")).find("(project \"other\""), std::string::npos);
}

// Records the path the hook was called with, so that the test can tell that the hook ran, and for
// which document.
fs::path g_changed_file;
void change_before_write(const fs::path& document) {
  // Adding a newline changes the bytes but not the meaning of the schematic, so it is the change
  // itself that stops the write and not a syntax error.
  std::ofstream(document, std::ios::binary | std::ios::app) << "\n";
  g_changed_file = document;
}

TEST_F(Annotate, ChangeBetweenReadAndWriteIsUncertainAndKeepsTheOtherWriter) {
  demo_project();
  tolvane::sexp::set_conditional_write_hook_for_testing(change_before_write);
  CallToolResult r = annotated(at("demo.kicad_sch"), {});
  // Removed before the first assertion, because a failing ASSERT returns from the test at once and
  // would leave the hook in place for the tests that follow.
  tolvane::sexp::set_conditional_write_hook_for_testing(nullptr);
  ASSERT_TRUE(r.is_error);
  json j = answer(r);
  EXPECT_EQ(j["error"]["kind"], "mutation_outcome_uncertain");
  EXPECT_TRUE(j["error"]["reason"].get<std::string>().starts_with("schematic persistence failed: ")) << j.dump();
  EXPECT_EQ(j["outcome"]["status"], "uncertain");
  EXPECT_EQ(g_changed_file, at("demo.kicad_sch"));
  const std::string now = read_all(at("demo.kicad_sch"));
  // schematic() ends in one newline and the hook adds one more. Finding exactly that ending shows
  // that the hook ran once and that its change was kept; the missing R4 below shows that the plan
  // never reached the file.
  EXPECT_TRUE(now.ends_with(")\n\n"));
  EXPECT_EQ(now.find("\"R4\""), std::string::npos);
}

TEST_F(Annotate, MissingFileAndUnreadableSymbols) {
  CallToolResult missing = annotated(at("none.kicad_sch"), {});
  EXPECT_EQ(answer(missing)["error"]["kind"], "file_not_found");
  EXPECT_EQ(answer(missing)["message"], "Schematic not found: " + at("none.kicad_sch").string());
  // The one symbol has a lib_id and a uuid but no position. Parts are ordered by position, so the
  // reader refuses the sheet and names the part instead of assuming a place.
  put("bad.kicad_sch", "(kicad_sch\n\t(symbol\n\t\t(lib_id \"Device:R\")\n\t\t(uuid \"q\")\n\t)\n)\n");
  CallToolResult bad = annotated(at("bad.kicad_sch"), {});
  EXPECT_EQ(answer(bad)["message"], "Could not read the schematic's symbols: a placed 'Device:R' has no (at …)");
}

// --- The reader and the planner on their own.

TEST(AnnotationSymbols, UnitCountsFollowNumberedUnitsAndExtends) {
  const std::string text =
      "(kicad_sch\n\t(lib_symbols\n"
      "\t\t(symbol \"Five\"\n\t\t\t(symbol \"X_1_1\")\n\t\t\t(symbol \"X_2_1\")\n\t\t\t(symbol \"X_5_1\")\n\t\t)\n"
      "\t\t(symbol \"Child\"\n\t\t\t(extends \"Five\")\n\t\t\t(symbol \"C_0_1\")\n\t\t)\n"
      "\t\t(symbol \"Orphan\"\n\t\t\t(extends \"Gone\")\n\t\t)\n"
      "\t\t(symbol \"LoopA\"\n\t\t\t(extends \"LoopB\")\n\t\t)\n\t\t(symbol \"LoopB\"\n\t\t\t(extends \"LoopA\")\n\t\t)\n"
      "\t)\n"
      "\t(symbol (lib_id \"Five\") (at 1 2 0) (unit 2.9) (uuid \"a\") (property \"Reference\" \"U1\") (property \"Reference\" \"U9\"))\n"
      "\t(symbol (lib_id \"L:Other\") (lib_name \"Child\") (at 1 2 0) (unit -3) (uuid \"b\") (property \"Reference\" \"U2\"))\n"
      "\t(symbol (lib_id \"Orphan\") (at 1 2 0) (uuid \"c\") (property \"Reference\" \"U3\"))\n"
      "\t(symbol (lib_id \"LoopA\") (at 1 2 0) (uuid \"d\") (property \"Reference\" \"U4\"))\n"
      "\t(symbol (lib_id \"Nowhere\") (at 1 2 0) (uuid \"e\") (property \"Reference\" \"U5\")\n"
      "\t\t(instances (project \"p\" (path \"/x\" (reference \"U5\") (unit 1))) (project (path \"/y\" (reference \"U6\")))))\n"
      "\t(symbol (at 1 2 0))\n)\n";
  auto symbols = parse_schematic_symbol_instances("t", text);
  ASSERT_TRUE(symbols) << symbols.error().message();
  // Six symbols are placed, but the last has no lib_id and is passed over without an error.
  ASSERT_EQ(symbols->size(), 5u);
  const auto& s = *symbols;
  // The count is the highest unit number and not the number of entries: units 1, 2 and 5 give 5.
  EXPECT_EQ(s[0].unit_count, 5u);
  // The fraction is cut off, so 2.9 reads as 2; below, the negative -3 becomes 0.
  EXPECT_EQ(s[0].unit, 2u);
  // Of two Reference properties the first one counts, so U9 is ignored.
  EXPECT_EQ(s[0].reference, "U1");
  EXPECT_EQ(s[1].lib_id, "L:Other");
  // lib_name takes the place of lib_id as the key into lib_symbols. Child itself has only unit 0,
  // so its count of 5 comes from Five through extends.
  EXPECT_EQ(s[1].library_key, "Child");
  EXPECT_EQ(s[1].unit_count, 5u);
  EXPECT_EQ(s[1].unit, 0u);
  // A parent that does not exist and, in the next check, two symbols that extend each other both
  // end at one unit; the loop must not hang the reader.
  EXPECT_EQ(s[2].unit_count, 1u);
  EXPECT_EQ(s[3].unit_count, 1u);
  // A symbol without a library entry has an unknown count, which the planner treats differently
  // from a count of one.
  EXPECT_EQ(s[4].unit_count, std::nullopt);
  EXPECT_EQ(s[4].unit, 1u);
  ASSERT_EQ(s[4].instances.size(), 2u);
  // A project entry without a name reads as an empty string, and its record is kept.
  EXPECT_EQ(s[4].instances[1].project, "");
  EXPECT_EQ(s[4].instances[1].reference, "U6");

  // Without a uuid the part cannot be named by it, so the message gives the library id and the
  // position.
  auto failed = parse_schematic_symbol_instances("t", "(kicad_sch (symbol (lib_id \"A\") (at 1.5 2) (property \"Reference\" \"R1\")))");
  EXPECT_EQ(failed.error().message(), "the 'A' at (1.5, 2) has no uuid");
  EXPECT_TRUE(parse_schematic_symbol_instances("lbl", "(kicad_sch").error().message().starts_with("lbl: "));
}

// Makes a planner input without any file: the count of units is given directly, and key serves as
// both lib_id and library_key. The designator goes into the field and into one record of project p
// at /root, so the two agree unless a test changes one. The defaults describe a 10k resistor with
// one unit.
AnnotationSymbol sym(std::string uuid, double x, std::string ref, std::optional<std::uint32_t> units = 1,
                     std::uint32_t unit = 1, std::string key = "Device:R", std::string value = "10k") {
  AnnotationSymbol s;
  s.uuid = uuid;
  s.lib_id = key;
  s.library_key = key;
  s.value = value;
  s.reference = ref;
  s.instances = {{"p", "/root", ref}};
  s.unit_count = units;
  s.x = x;
  s.unit = unit;
  return s;
}

TEST(AnnotationPlanning, WorkedExampleUnderBothDuplicateSettings) {
  const std::vector<AnnotationSymbol> symbols = {
      sym("S1", 20, "R1"), sym("S2", 10, "R1"), sym("S3", 5, "R?"),
      sym("S4", 30, "U?", 4, 1, "Amp:Quad", "LM324"), sym("S5", 40, "U?", 4, 2, "Amp:Quad", "LM324")};
  // Numbers held by other sheets, listed by prefix. R2 is taken here, though no symbol of this
  // sheet has it.
  const ReservedNumbers reserved = {{"R", {2}}};
  const auto brief = [](const AnnotationPlan& plan) {
    std::vector<std::string> out;
    for (const auto& a : plan.assigned) out.push_back(a.uuid + ":" + a.from + ">" + a.to + "/" + std::to_string(a.unit));
    return out;
  };

  AnnotationPlan keep = plan_annotation(symbols, "p", reserved, false);
  // S3, S4 and S5; the two R1 are numbered, so they count as duplicates instead.
  EXPECT_EQ(keep.unannotated_before, 3u);
  ASSERT_EQ(keep.duplicates_before.size(), 1u);
  // Ordered by x and not by input: S2 stands at 10, S1 at 20.
  EXPECT_EQ(keep.duplicates_before[0].uuids, (std::vector<std::string>{"S2", "S1"}));
  ASSERT_EQ(keep.unresolved.size(), 1u);
  EXPECT_EQ(keep.unresolved[0].reason, kDuplicateDesignatorReason);
  // S3 gets R3, since 1 is held on this sheet and 2 is reserved. S4 and S5 are units 1 and 2 of
  // one quad with equal values, so they share U1.
  EXPECT_EQ(brief(keep), (std::vector<std::string>{"S3:R?>R3/1", "S4:U?>U1/1", "S5:U?>U1/2"}));
  // When duplicates were left alone, the advice is to run again with renumbering. When renumbering
  // was already on, the same advice would lead nowhere, so it becomes editing the designators by
  // hand.
  EXPECT_EQ(annotation_retry(keep.unresolved, false), AnnotationRetry::renumber_duplicates);
  EXPECT_EQ(annotation_retry(keep.unresolved, true), AnnotationRetry::edit_designators);

  AnnotationPlan renumber = plan_annotation(symbols, "p", reserved, true);
  EXPECT_TRUE(renumber.unresolved.empty());
  EXPECT_EQ(renumber.duplicates_before.size(), 1u);
  // S2, the leftmost, keeps R1, and S1 moves on. With 1 held, 2 reserved and 3 given to S3, it
  // becomes R4.
  EXPECT_EQ(brief(renumber), (std::vector<std::string>{"S3:R?>R3/1", "S1:R1>R4/1", "S4:U?>U1/1", "S5:U?>U1/2"}));
}

// A designator another sheet of the design holds (#PWR02 there, #PWR02 here)
// is a duplicate even when one part of this sheet holds it; renumbered, this
// sheet's part takes the next free number, the other sheet keeps its own.
TEST(AnnotationPlanning, ADesignatorAnotherSheetHoldsIsADuplicate) {
  const std::vector<AnnotationSymbol> symbols = {sym("P1", 10, "#PWR02", 1, 1, "power:GND", "GND"),
                                                 sym("R1", 20, "R1")};
  // Reserved numbers are plain values without the padding zero, so #PWR02 on this sheet meets the
  // 2 in this set. With 1 and 2 taken, the next free number is 3, written #PWR03.
  const ReservedNumbers reserved = {{"#PWR", {1, 2}}};
  AnnotationPlan keep = plan_annotation(symbols, "p", reserved, false);
  ASSERT_EQ(keep.duplicates_before.size(), 1u);
  EXPECT_EQ(keep.duplicates_before[0].reference, "#PWR02");
  ASSERT_EQ(keep.unresolved.size(), 1u);
  EXPECT_EQ(keep.unresolved[0].reason, kDuplicateDesignatorReason);
  EXPECT_TRUE(keep.assigned.empty());
  AnnotationPlan renumber = plan_annotation(symbols, "p", reserved, true);
  EXPECT_TRUE(renumber.unresolved.empty());
  ASSERT_EQ(renumber.assigned.size(), 1u);
  EXPECT_EQ(renumber.assigned[0].uuid, "P1");
  EXPECT_EQ(renumber.assigned[0].to, "#PWR03");
}

// A record whose project entry has no name is the project's own, as KiCad
// writes it: its designator is held, and one it leaves unnumbered is numbered
// under the entry it stands in.
TEST(AnnotationPlanning, ARecordOfAnUnnamedProjectEntryIsTheProjects) {
  std::vector<AnnotationSymbol> symbols = {sym("a", 10, "R1"), sym("b", 20, "R?"), sym("c", 30, "R?")};
  symbols[0].instances[0].project = "";
  symbols[2].instances[0].project = "";
  AnnotationPlan plan = plan_annotation(symbols, "p", {}, false);
  EXPECT_TRUE(plan.outside_project.empty());
  ASSERT_EQ(plan.assigned.size(), 2u);
  EXPECT_EQ(plan.assigned[0].to, "R2");
  EXPECT_EQ(plan.assigned[0].project, "p");
  EXPECT_EQ(plan.assigned[1].to, "R3");
  // The assignment keeps the empty name, because the record is found again by the entry it stands
  // in; filling in p would point to an entry that the symbol does not have.
  EXPECT_EQ(plan.assigned[1].project, "");
}

// Symbols that share a designator count as one package only if they are different units of the
// same library symbol with the same value. The other cases must be reported without an assignment,
// so that the planner never guesses.
TEST(AnnotationPlanning, GroupsThatAreNotProvenStayAlone) {
  struct Case {
    const char* name;
    std::vector<AnnotationSymbol> symbols;
    // The length in bytes stands in for the text of the reason, so rewording a reason in the
    // planner means updating its number here. Equal lengths, as in the two cases with 203, point
    // to the same reason.
    std::size_t reason_length;  // 0: no unresolved group
    std::size_t assigned;
  };
  const std::vector<Case> cases = {
      {"package on two units", {sym("a", 1, "U1", 4, 1, "Q"), sym("b", 2, "U1", 4, 2, "Q")}, 0, 0},
      {"package with two values", {sym("a", 1, "U1", 4, 1, "Q", "x"), sym("b", 2, "U1", 4, 2, "Q", "y")}, 203, 0},
      {"single-unit symbol on unit 2", {sym("a", 1, "C1"), sym("b", 2, "C1", 1, 2)}, 203, 0},
      {"library missing", {sym("a", 1, "C1", std::nullopt), sym("b", 2, "C1", std::nullopt)}, 130, 0},
      {"mixed library keys", {sym("a", 1, "U1", 4, 1, "Q"), sym("b", 2, "U1", 1, 1, "R")}, 166, 0},
      {"resistor and connector", {sym("a", 1, "R1"), sym("b", 2, "R1", 1, 1, "Conn")}, 115, 0},
      {"unannotated units repeat", {sym("a", 1, "U?", 4, 1, "Q"), sym("b", 2, "U?", 4, 1, "Q")}, 159, 0},
      {"no instance records", {[] { auto s = sym("a", 1, "R7"); s.instances.clear(); return s; }()}, 82, 0},
      {"overflowing digits", {sym("a", 1, "R99999999999")}, 0, 1},
  };
  for (const auto& c : cases) {
    AnnotationPlan plan = plan_annotation(c.symbols, "p", {}, false);
    // Zero covers two outcomes: a proven package, which needs nothing, and R99999999999, whose
    // digits exceed 32 bits, so it counts as unnumbered and gets one assignment.
    if (c.reason_length == 0) {
      EXPECT_TRUE(plan.unresolved.empty()) << c.name;
      EXPECT_TRUE(plan.duplicates_before.empty()) << c.name;
    } else {
      ASSERT_EQ(plan.unresolved.size(), 1u) << c.name;
      EXPECT_EQ(plan.unresolved[0].reason.size(), c.reason_length) << c.name;
    }
    EXPECT_EQ(plan.assigned.size(), c.assigned) << c.name;
  }
}

TEST(AnnotationEdits, QuotedValueReplacementAndReadbackCheck) {
  const std::string text = "(symbol (property \"Reference\" \"R1\") (x (reference \"R1\") (reference \"R2\")))";
  // The text has two references, R1 and R2. The function refuses to choose between them, since
  // editing the first match could change the wrong record.
  auto twice = replace_quoted_value_in_block(text, 0, text.size(), "(reference \"", "R3", "ctx");
  EXPECT_EQ(twice.error().message(), "ctx: '(reference \"' occurs more than once in the symbol block");
  auto once = replace_quoted_value_in_block(text, 0, text.size(), "(property \"Reference\" \"", "", "ctx");
  ASSERT_TRUE(once);
  // Only the bytes between the quotes are replaced, so an empty value leaves both quotes standing.
  // The 32 bytes compared are 8 for the opening of the symbol, 22 up to the value and 2 for the
  // quotes.
  EXPECT_EQ(tolvane::sexp::apply_edits(text, {*once}).substr(0, 32), "(symbol (property \"Reference\" \"\"");
  // The block ends after x, so there is no closing quote to stop at, and the result is an error
  // instead of an edit that runs past the block.
  EXPECT_EQ(replace_quoted_value_in_block("(a \"x", 0, 5, "(a \"", "y", "c").error().message(), "c: unterminated value after '(a \"'");

  AnnotationSymbol before = sym("u", 1, "R?");
  AnnotationSymbol instance_only = before;
  // Changes the record and leaves the field at R?, as if half of the write had been lost. The
  // check must notice, because an assignment covers both places.
  instance_only.instances[0].reference = "R1";
  const std::vector<AnnotationAssignment> assigned = {{"u", "p", "/root", "R?", "R1", 1}};
  EXPECT_EQ(compare_annotation_readback({before}, {instance_only}, assigned),
            "symbol u Reference property reads 'R?', expected 'R1'");
  instance_only.reference = "R1";
  // No value means that the symbols read back are the old ones with the assignments applied;
  // otherwise the result is a text naming a difference.
  EXPECT_EQ(compare_annotation_readback({before}, {instance_only}, assigned), std::nullopt);
  // A lost symbol is reported by the count, before any comparison of single parts.
  EXPECT_EQ(compare_annotation_readback({before}, {}, assigned), "symbol count changed from 1 to 0");

  // An empty list of projects must still give a whole sentence, with an empty pair of brackets.
  CallToolResult refusal = tolvane::test::answer_of(refuse_project_choice("why", {}));
  EXPECT_TRUE(answer(refusal)["message"].get<std::string>().ends_with("Pass project to choose one of []."));
}

}  // namespace
