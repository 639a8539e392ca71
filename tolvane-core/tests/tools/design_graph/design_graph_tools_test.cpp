// The design_graph toolset: what its schemas take and refuse before a
// handler runs, design_graph_status over the kicad-cli stand-in, and the
// frame every tool shares (the variant check, the provenance block, the audit
// scope record).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../../support/cli_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/tools/graph_answer.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_testing/support.hpp"

using namespace cli_test;
using namespace tolvane::core;

namespace {

// The tests read from this folder and never write to it: SetUp copies the project out of it, and
// the recorded netlists are handed over by path.
fs::path tools_design_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "design_graph"; }

// Parsing is told not to throw, so text that isn't JSON comes back as a discarded value, and an
// answer with no text at all as null.
json body_of(const CallToolResult& r) {
  const std::string* text = r.first_text();
  return text ? json::parse(*text, nullptr, false) : json();
}

// GoogleTest builds a new fixture object for each test, so files removed or overwritten under
// proj_ in one test are back in the next.
class DesignGraphTools : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(tools_design_fixtures() / "project", proj_, fs::copy_options::recursive);
    tools_.context().options.kicad_cli = standin();
  }
  // EXPECT rather than ASSERT, because GoogleTest's fatal checks can't be used in a function that
  // returns a value. After a failed call the error body is still returned, and the caller's own
  // checks then report on it.
  json status(const fs::path& schematic) {
    CallToolResult r = tools_.call("design_graph_status", {{"schematic", schematic.string()}});
    EXPECT_FALSE(r.is_error) << *r.first_text();
    return body_of(r);
  }
  fs::path root() const { return proj_ / "board.kicad_sch"; }

  // Members are built in this order and destroyed in reverse, so the state is set up before tools_
  // exists and outlives it.
  tolvane::test::IsolatedState state_;
  TempFolder dir_;
  // Initialised from dir_, so it must stay declared after it.
  fs::path proj_ = dir_ / "proj";
  tolvane::test::ToolCall tools_{{"design_graph"}};
};

// One entry for each of the two export formats that a graph is built from. The content is given as
// a fixture file here, while the flat design passes its text inline.
json tools_fixture_netlists() {
  return json{{"netlist",
               {{"kicadsexpr", {{"content", {{"fixture", (tools_design_fixtures() / "board.net").string()}}}}},
                {"kicadxml", {{"content", {{"fixture", (tools_design_fixtures() / "board.xml").string()}}}}}}}};
}

// A flat design of two parts on one net and one part alone, no variants.
constexpr const char* kFlatNetlist = R"((export (version "E")
	(design (source "board.kicad_sch") (tool "Eeschema 9.0.3"))
	(components
		(comp (ref "R1") (value "1k") (sheetpath (names "/") (tstamps "/")))
		(comp (ref "R2") (value "1k") (sheetpath (names "/") (tstamps "/"))))
	(nets
		(net (code "1") (name "A") (node (ref "R1") (pin "1") (pintype "passive")) (node (ref "R2") (pin "1") (pintype "passive")))
		(net (code "2") (name "B") (node (ref "R1") (pin "2") (pintype "passive")) (node (ref "R2") (pin "2") (pintype "passive")))))
)";
// The same design in the other format: R1, R2 and the exporter agree with kFlatNetlist, and the
// nets appear in that text alone. A part added to one belongs in the other too.
constexpr const char* kFlatXml = R"(<?xml version="1.0" encoding="UTF-8"?>
<export version="E"><design><tool>Eeschema 9.0.3</tool></design><components>
<comp ref="R1"><value>1k</value><sheetpath names="/" tstamps="/"/></comp>
<comp ref="R2"><value>1k</value><sheetpath names="/" tstamps="/"/></comp>
</components></export>
)";

}  // namespace

// ---- what the schemas refuse ----

TEST_F(DesignGraphTools, SchemasRefuseBeforeAnyHandlerRuns) {
  // The loop below expects an invalid_argument error from each row. A null message just leaves the
  // wording of that error unchecked.
  struct Case {
    const char* tool;
    json args;
    const char* message;  // nullptr: the arguments pass and the handler answers
  };
  // The schematic exists in the copied project, so a refusal below is about the argument under
  // test and not about a file that can't be found.
  const std::string s = root().string();
  // Pairs worth knowing: null counts as missing for schematic, the text "3" is not turned into a
  // number, and pin_type is case-sensitive, since "Power_in" fails here while "power_in" passes
  // further down. With both arguments absent, trace_rail names schematic before net.
  const std::vector<Case> cases = {
      {"design_graph_status", json::object(), "Argument 'schematic' is invalid: missing"},
      {"design_graph_status", {{"schematic", nullptr}}, "Argument 'schematic' is invalid: missing"},
      {"trace_rail", json::object(), "Argument 'schematic' is invalid: missing"},
      {"trace_rail", {{"schematic", s}}, "Argument 'net' is invalid: missing"},
      {"query_nets", {{"schematic", s}, {"offset", "3"}}, nullptr},
      {"query_nets", {{"schematic", s}, {"offset", -1}}, nullptr},
      {"query_nets", {{"schematic", s}, {"limit", 5}}, nullptr},
      {"query_nets", {{"schematic", s}, {"variant", nullptr}}, nullptr},
      {"query_nets", {{"schematic", s}, {"pin_type", "Power_in"}}, nullptr},
      {"query_checks", {{"schematic", s}, {"check", "lvs"}}, nullptr},
      {"design_graph_status", {{"schematic", s}, {"detail", true}}, nullptr},
  };
  // No scenario is set up yet, so these calls have no netlists to work from and have to be refused
  // on their arguments alone.
  for (const auto& c : cases) {
    CallToolResult r = tools_.call(c.tool, c.args);
    ASSERT_TRUE(r.is_error) << c.tool << " " << c.args.dump();
    json b = body_of(r);
    EXPECT_EQ(b["error"]["kind"], "invalid_argument") << c.tool << " " << c.args.dump() << " -> " << *r.first_text();
    if (c.message) {
      EXPECT_EQ(b["message"], c.message) << c.args.dump();
    }
  }

  // What the schemas take reaches the handler, which answers it.
  Scenario scenario(tools_fixture_netlists());
  // These mark the accepted side of the limits: 3.0 passes as a whole number, 0 is allowed where
  // -1 was refused, and query_nets takes the detail flag that design_graph_status refuses.
  for (const json& args : {json{{"schematic", s}, {"offset", 3.0}}, json{{"schematic", s}, {"offset", 0}},
                           json{{"schematic", s}, {"pin_type", "power_in"}, {"detail", false}}}) {
    CallToolResult r = tools_.call("query_nets", args);
    EXPECT_FALSE(r.is_error) << args.dump() << " -> " << *r.first_text();
    EXPECT_EQ(body_of(r)["connectivity_source"], "kicad_netlist") << args.dump();
  }
  {
    Scenario scenario(tools_fixture_netlists());
    // The net is asked for by its short name, and the answer gives the full one, /Power/VIN. A
    // limit of 0 is valid here and still leaves the member net in the answer.
    CallToolResult traced = tools_.call("trace_rail", {{"schematic", s}, {"net", "VIN"}, {"limit", 0}});
    EXPECT_FALSE(traced.is_error) << *traced.first_text();
    EXPECT_EQ(body_of(traced)["inferred"]["member_nets"], json::array({"/Power/VIN"}));
  }
  // query_checks has its body: it looks for the schematic.
  const std::string missing = (root().parent_path() / "missing.kicad_sch").string();
  EXPECT_EQ(body_of(tools_.call("query_checks", {{"schematic", missing}}))["message"], "Schematic not found: " + missing);
}

// ---- design_graph_status ----

TEST_F(DesignGraphTools, StatusCountsTheDesignAndComesFromTheCacheTheSecondTime) {
  Scenario scenario(tools_fixture_netlists());
  json first = status(root());
  EXPECT_EQ(first["from_cache"], false);
  EXPECT_EQ(first["root_schematic"], root().string());
  EXPECT_EQ(first["components"], 4);
  EXPECT_EQ(first["nets"], 5);
  EXPECT_EQ(first["pins"], 10);  // summed over nets: R1, C1 and U1 sit on two
  EXPECT_EQ(first["sheets"], 2);
  EXPECT_EQ(first["dnp_components"], 1);  // R2; C1 is DNP in the Lite variant only
  EXPECT_EQ(first["parts_off_board"], 1);
  EXPECT_EQ(first["variants"], json::array({"Lite", "Full"}));
  // The board counts as one of the four: the flat design test deletes it and gets 3.
  EXPECT_EQ(first["files"], 4);
  EXPECT_EQ(first["board_pads"], 7);
  EXPECT_EQ(first["connectivity_source"], "kicad_netlist");
  EXPECT_EQ(first["exporter"], "Eeschema 9.0.3");
  EXPECT_EQ(first["excludes_unsaved_editor_state"], true);
  EXPECT_EQ(first["warnings"], json::array());
  EXPECT_EQ(first["layers"]["inferred"].size(), 8u);
  EXPECT_EQ(first["layers"]["notes"], "The designer's own words on the sheets. KiCad doesn't check them.");

  // Asking through a child sheet must lead to the same cached graph as asking through the root. An
  // equal built_ms shows that nothing was built again.
  json second = status(proj_ / "power.kicad_sch");
  EXPECT_EQ(second["from_cache"], true);
  EXPECT_EQ(second["design_hash"], first["design_hash"]);
  EXPECT_EQ(second["built_ms"], first["built_ms"]);
  // Two runs in total, one per export format, both made by the first call. A higher number would
  // mean that the second call exported again.
  EXPECT_EQ(scenario.runs().size(), 2u);
}

TEST_F(DesignGraphTools, StatusOfAFlatDesignWithoutBoard) {
  Scenario scenario(json{{"netlist", {{"kicadsexpr", {{"content", kFlatNetlist}}}, {"kicadxml", {{"content", kFlatXml}}}}}});
  fs::remove(proj_ / "board.kicad_pcb");
  json s = status(root());
  EXPECT_EQ(s["board_pads"], nullptr);
  EXPECT_EQ(s["sheets"], 1);
  // Two nets with two nodes each make 4, as pins are counted per net node.
  EXPECT_EQ(s["pins"], 4);
  EXPECT_EQ(s["variants"], json::array());
  EXPECT_EQ(s["files"], 3);
  // A project without a board is normal and gives no warning, unlike a board that is there but
  // can't be read.
  EXPECT_EQ(s["warnings"], json::array());
}

TEST_F(DesignGraphTools, StatusWarnsOfAnUnreadableBoardAndFilesOpenInKiCad) {
  Scenario scenario(tools_fixture_netlists());
  // Cut off in the middle of an expression, so the file exists but can't be parsed. The pad count
  // is then null, as it is with no board, and the warning is what tells the two cases apart.
  write_file(proj_ / "board.kicad_pcb", "(kicad_pcb (footprint");
  // An editor lock sits beside its file and is named after it, with "~" in front and ".lck"
  // behind.
  write_file(proj_ / "~power.kicad_sch.lck", "{}");
  json s = status(root());
  EXPECT_EQ(s["board_pads"], nullptr);
  ASSERT_EQ(s["warnings"].size(), 2u) << s.dump();
  EXPECT_EQ(s["warnings"][0], "Open in KiCad: power.kicad_sch. Unsaved edits there are not in this answer");
  // Only the start is compared, since what follows the colon is the detail of the parse failure.
  EXPECT_TRUE(s["warnings"][1].get<std::string>().starts_with(
      (proj_ / "board.kicad_pcb").string() + " couldn't be read, so board distances weren't checked: "))
      << s["warnings"][1];
}

TEST_F(DesignGraphTools, StatusRefusesWhatIsNotASchematicFile) {
  Scenario scenario(tools_fixture_netlists());
  // proj_ exists but is a folder, so this also pins that a folder gets the same answer as a path
  // with nothing behind it.
  for (const fs::path& p : {proj_, proj_ / "missing.kicad_sch"}) {
    CallToolResult r = tools_.call("design_graph_status", {{"schematic", p.string()}});
    ASSERT_TRUE(r.is_error);
    json b = body_of(r);
    EXPECT_EQ(b["message"], "Schematic not found: " + p.string());
    EXPECT_EQ(b["error"], (json{{"kind", "file_not_found"}, {"path", p.string()}}));
  }
  // Both paths were turned down before kicad-cli was started.
  EXPECT_TRUE(scenario.runs().empty());

  // Past the pipeline (a direct call of the handler), a schematic that is not
  // a text is the missing-argument failure.
  const auto& tools = design_graph_tools();
  // Calling handle directly skips the schema check that would have stopped the number 5. The tool
  // is picked by position, so this relies on design_graph_status staying first in the toolset.
  auto failed = tools_.handle(tools[0], json{{"schematic", 5}});
  ASSERT_FALSE(failed);
  ASSERT_TRUE(failed.error().find<MissingArgument>());
  EXPECT_EQ(failed.error().find<MissingArgument>()->key, "schematic");
}

// ---- the frame on hand-made graphs ----

namespace {

// A graph with no files, parts or warnings until a test adds them. The root path is just text, and
// the hash is 64 letters so that the evidence test can compare it whole.
std::shared_ptr<DesignGraph> graph_of(std::vector<std::string> variants = {}) {
  auto g = std::make_shared<DesignGraph>();
  g->root = "/p/board.kicad_sch";
  g->design_hash = std::string(64, 'a');
  g->exporter = "Eeschema 9.0.3";
  g->variants = std::move(variants);
  return g;
}

// The variant as the tools read it: a value that is not a text is none.
std::string variant_error(const json& args, const DesignGraph& g) {
  auto v = check_design_variant(g, *optional_text_arg(args, "variant"));
  return v ? "ok:" + v->value_or("<none>") : body_of(tolvane::test::answer_of(v.error()))["message"].get<std::string>();
}

// Passing nullopt for tstamps makes a part with no sheet stamps, which is not the same as "/", the
// stamp of the root sheet.
DesignPart part(std::string reference, std::string sheet, std::optional<std::string> tstamps) {
  DesignPart p;
  p.reference = std::move(reference);
  p.sheet_names = std::move(sheet);
  p.sheet_tstamps = std::move(tstamps);
  return p;
}

}  // namespace

TEST(DesignGraphFrame, VariantChecks) {
  auto g = graph_of({"Lite", "Full"});
  EXPECT_EQ(variant_error(json::object(), *g), "ok:<none>");
  EXPECT_EQ(variant_error({{"variant", 3}}, *g), "ok:<none>");
  // The query_nets schema refuses a null variant, but the check itself, reached without a schema,
  // takes it as none given.
  EXPECT_EQ(variant_error({{"variant", nullptr}}, *g), "ok:<none>");
  EXPECT_EQ(variant_error({{"variant", "Full"}}, *g), "ok:Full");
  // Names are matched by exact case, and the message lists the defined ones in the design's own
  // order.
  EXPECT_EQ(variant_error({{"variant", "lite"}}, *g),
            "Variant 'lite' is not defined by this design. Defined variants: [\"Lite\", \"Full\"]");
  auto refused = check_design_variant(*g, "lite");
  ASSERT_FALSE(refused);
  EXPECT_EQ(body_of(tolvane::test::answer_of(refused.error()))["error"],
            (json{{"kind", "invalid_argument"},
                  {"field", "variant"},
                  {"reason", "not defined by this design; it defines [\"Lite\", \"Full\"]"}}));
  EXPECT_EQ(variant_error({{"variant", "Lite"}}, *graph_of()),
            "Variant 'Lite' is not defined by this design. Defined variants: []");
}

TEST(DesignGraphFrame, EvidenceReplacesAnswerKeysAndLeavesOtherValues) {
  auto g = graph_of();
  // Two keys clash with the evidence on purpose, and with the wrong types. Both must be
  // overwritten while count survives, and comparing the whole object also catches any extra key.
  json answer{{"warnings", "mine"}, {"design_hash", 1}, {"count", 2}};
  attach_graph_evidence(answer, *g);
  EXPECT_EQ(answer, (json{{"count", 2},
                          {"connectivity_source", "kicad_netlist"},
                          {"design_hash", std::string(64, 'a')},
                          {"exporter", "Eeschema 9.0.3"},
                          {"excludes_unsaved_editor_state", true},
                          {"warnings", json::array()}}));
  // An array has no keys to attach evidence to, so it must come back unchanged.
  json list = json::array({1, 2});
  attach_graph_evidence(list, *g);
  EXPECT_EQ(list, json::array({1, 2}));
  json small{{"a", 1}};
  attach_graph_evidence(small, *g);
  EXPECT_EQ(small["connectivity_source"], "kicad_netlist");
  EXPECT_EQ(small["a"], 1);
}

TEST(DesignGraphFrame, EvidenceWarningsInTheirOrder) {
  TempFolder dir;
  auto g = graph_of();
  for (const char* name : {"a.kicad_sch", "b.kicad_sch", "c.kicad_sch", "d.kicad_sch", "board.kicad_pcb"}) {
    g->design_files.push_back(dir / name);
    write_file(dir / name, "x");
  }
  g->design_files.push_back(dir / "board.kicad_pro");
  write_file(dir / "board.kicad_pro", "{}");
  write_file(dir / "~board.kicad_pro.lck", "");  // only schematics and boards have editor locks
  auto open = [&](const char* name) { write_file(dir / (std::string("~") + name + ".lck"), ""); };

  open("a.kicad_sch");
  open("b.kicad_sch");
  open("c.kicad_sch");
  // Three open files are still named in full. The project file's lock already exists here and adds
  // nothing to the list.
  EXPECT_EQ(graph_evidence(*g).warnings,
            std::vector<std::string>{"Open in KiCad: a.kicad_sch, b.kicad_sch, c.kicad_sch. Unsaved edits there are not "
                                     "in this answer"});
  // Now five files are open: the first three are named and the other two become "2 more". Counting
  // the project file's lock would have made it 3.
  open("d.kicad_sch");
  open("board.kicad_pcb");
  g->board_warning = "/p/board.kicad_pcb couldn't be read, so board distances weren't checked: 2 pads couldn't be read";
  // Given as R?, C1 but expected in the message as C1, R?, so the text doesn't depend on the order
  // used here.
  g->ambiguous_references = {"R?", "C1"};
  const std::vector<std::string> warnings = graph_evidence(*g).warnings;
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0],
            "Open in KiCad: a.kicad_sch, b.kicad_sch, c.kicad_sch and 2 more. Unsaved edits there are not in this answer");
  EXPECT_EQ(warnings[1], *g->board_warning);
  EXPECT_EQ(warnings[2],
            "These references are unannotated or shared, and KiCad merges parts that share one, so their pins can't be "
            "told apart: C1, R?. Nothing crosses them, and anything said about them may be wrong until the schematic "
            "is annotated.");
}

TEST(DesignGraphFrame, AuditCoverageCountsItsScope) {
  auto g = graph_of({"Lite"});
  g->design_files = {"/p/board.kicad_sch", "/p/power.kicad_sch", "/p/board.kicad_pro", "/p/board.kicad_pcb"};
  // By name the parts sit on two sheets, "/" and "/Power/". U1 shares its sheet name with C1 and
  // C2 but has no stamp, so a scope given as stamps can't reach it.
  g->parts = {part("R1", "/", "/"), part("C1", "/Power/", "/u1/"), part("C2", "/Power/", "/u1/"),
              part("U1", "/Power/", std::nullopt)};
  struct Case {
    const char* name;
    // Absent means the whole hierarchy, while a list restricts the count to the stamps in it.
    std::optional<std::vector<std::string>> sheet_instances;
    std::size_t sheets, symbols;
  };
  // For /u1/ given twice, the sheet count is the length of the list, 2, yet C1 and C2 are counted
  // once each, giving 2 symbols and not 4. Unknown stamps still count as sheets, with 0 symbols.
  const std::vector<Case> cases = {
      {"the whole hierarchy: every sheet path and part", std::nullopt, 2, 4},
      {"sheet instances as given, even twice; U1 has no sheet stamps", std::vector<std::string>{"/u1/", "/u1/"}, 2, 2},
      {"instances no part is on", std::vector<std::string>{"/x/", "/y/"}, 2, 0},
  };
  for (const auto& c : cases) {
    const AuditCoverage coverage = audit_coverage(*g, c.sheet_instances);
    EXPECT_EQ(coverage.sheet_instances, c.sheets) << c.name;
    EXPECT_EQ(coverage.symbol_instances, c.symbols) << c.name;
    // Two of the four design files are schematics, and that count stays the same whatever the
    // scope, even when no part is in it.
    EXPECT_EQ(coverage.schematic_files, 2u) << c.name;
  }
}
