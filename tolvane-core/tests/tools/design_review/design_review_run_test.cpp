// The full design review over the kicad-cli stand-in: what it runs, how it
// accounts for each audit, the board steps and KiCad's DRC, and the status
// and verdict it draws. The schematic audits are stand-ins here so that each
// case can set exactly what they find.
#include <gtest/gtest.h>

#include "../../support/cli_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "../../../src/tools/design_review/design_review_steps.hpp"

using namespace cli_test;
using namespace tolvane::core;
using namespace tolvane::core::design_review;

namespace review_run_test {

using tolvane::Error;
using tolvane::Result;

fs::path run_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "design_graph"; }

// Does not throw on text that is not JSON; an answer without text gives null.
json run_body(const CallToolResult& r) {
  const std::string* text = r.first_text();
  return text ? json::parse(*text, nullptr, false) : json();
}

json run_netlists() {
  return json{{"netlist",
               {{"kicadsexpr", {{"content", {{"fixture", (run_fixtures() / "board.net").string()}}}}},
                {"kicadxml", {{"content", {{"fixture", (run_fixtures() / "board.xml").string()}}}}}}}};
}

// Scripts an export that exits with 1, prints an error and leaves no output. Failing the first
// format is enough to leave the review without a graph.
json failing_netlists() {
  return json{{"netlist", {{"kicadsexpr", {{"exit_code", 1}, {"stderr", "Failed to load schematic"}, {"output", "missing"}}}}}};
}

// What the stand-in audits find, set per test.
std::vector<AuditFinding> g_found[5];
// Set by slot number, the same one as in the findings above: 3 stands for the BOM health audit, as
// the table of scripted audits lays out.
bool g_fail[5] = {};
// Counts runs over all five slots together, which shows whether the review started its audits at
// all.
int g_calls = 0;

// The slot is a template argument, so each number yields a separate plain function that fits the
// audit table and still knows which findings and which failure flag are its own.
template <int I>
Result<std::vector<AuditFinding>> scripted_audit(const DesignGraph&, const AuditFileFilter& filter,
                                                 const std::optional<std::string>&) {
  ++g_calls;
  EXPECT_FALSE(filter.has_value());  // the review always audits the whole design
  // Checked before the findings are handed out, so a slot set to fail loses whatever findings it
  // also holds.
  if (g_fail[I]) return std::unexpected(Error("pin R9.1 names a part the graph lacks"));
  return g_found[I];
}

// The position ties a name to its slot and also sets the order of findings of equal severity: slot
// 0 comes before slot 4 when both raise an error.
const ReviewAudits kScripted = {{{"decoupling", scripted_audit<0>},
                                 {"connections", scripted_audit<1>},
                                 {"power_rails", scripted_audit<2>},
                                 {"bom_health", scripted_audit<3>},
                                 {"single_pin_nets", scripted_audit<4>}}};

// The category is the same whichever slot returns the finding, so tests recognise a finding by its
// issue text or by the audit name the review adds.
AuditFinding finding(const char* severity, const char* issue) {
  return AuditFinding{.severity = severity, .category = "decoupling", .issue = issue, .recommendation = "do something"};
}

// The smallest root that draws no census diagnostic: one placed symbol whose library id is found
// among the embedded library symbols, and one label that names a net. Tests change one of these to
// provoke a single diagnostic, so both must stay as they are spelled.
constexpr const char* kRunRoot = R"((kicad_sch
	(version 20250114)
	(generator "eeschema")
	(generator_version "9.0")
	(uuid "3c8e1a52-6b0d-4f1e-9a27-1d5e8c4b7a10")
	(paper "A4")
	(lib_symbols
		(symbol "Device:R"
			(symbol "R_1_1"
				(pin passive line (at 0 3.81 270) (length 1.27) (name "~") (number "1"))
				(pin passive line (at 0 -3.81 90) (length 1.27) (name "~") (number "2"))
			)
		)
	)
	(label "VCC"
		(at 50 50 0)
		(uuid "0f0e0d0c-0b0a-4908-8706-050403020100")
	)
	(symbol
		(lib_id "Device:R")
		(at 60 50 0)
		(unit 1)
		(uuid "1a2b3c4d-0000-4000-8000-000000000001")
		(property "Reference" "R1"
			(at 60 48 0)
		)
	)
	(sheet_instances
		(path "/"
			(page "1")
		)
	)
	(embedded_fonts no)
)
)";

// Keeps a small project in a temporary folder and runs the review with the scripted audits. The
// folder must be declared before the project path, which is built from it, and the tool call gets
// no toolsets because the review is called as a function and needs just the context.
class ReviewRun : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(proj_);
    write_file(proj_ / "board.kicad_sch", kRunRoot);
    fs::copy_file(run_fixtures() / "project" / "board.kicad_pro", proj_ / "board.kicad_pro");
    fs::copy_file(run_fixtures() / "project" / "board.kicad_pcb", proj_ / "board.kicad_pcb");
    tools_.context().options.kicad_cli = standin();
    // The script lives in globals that outlast a test, so leftovers from the previous one are
    // cleared here.
    for (int i = 0; i < 5; ++i) {
      g_found[i].clear();
      g_fail[i] = false;
    }
    g_calls = 0;
  }
  // The review as its binder answers it, with the scripted audits.
  ToolAnswer review_answer(const json& args) {
    // A request that cannot be read and a review that ends in an error go through the same
    // conversion, so a test sees both in the form a client would.
    auto request = read_design_review(args);
    if (!request) return answered(std::unexpected(std::move(request).error()));
    return answered(run_design_review_with(*request, tools_.context(), kScripted));
  }
  // For reviews that are expected to answer. Fatal assertions need a function that returns void,
  // so a failure is recorded and null is returned instead, and the caller's own checks then fail
  // as well.
  json review(json args) {
    if (!args.contains("schematic")) args["schematic"] = (proj_ / "board.kicad_sch").string();
    auto r = review_answer(args);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return json();
    EXPECT_FALSE(r->is_error) << *r->first_text();
    return run_body(*r);
  }
  std::string board() const { return (proj_ / "board.kicad_pcb").string(); }

  tolvane::test::IsolatedState state_;
  TempFolder dir_;
  fs::path proj_ = dir_ / "proj";
  tolvane::test::ToolCall tools_{std::initializer_list<std::string_view>{}};
};

TEST_F(ReviewRun, WithoutANetlistEveryAuditFailsAndTheCallStillAnswers) {
  Scenario scenario(failing_netlists());
  json r = review(json::object());
  const json& d = r["design_review"];
  // The scripted audits are not entered, yet each is still tallied below as requested once and
  // failed once. Without that, the review would look as if it had nothing to run.
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(d["status"], "failed");
  EXPECT_EQ(d["verdict"], "INCOMPLETE \u2014 review could not evaluate the full design");
  for (const char* name : {"decoupling", "connections", "power_rails", "bom_health", "single_pin_nets"})
    EXPECT_EQ(d["audits"][name],
              (json{{"status", "failed"}, {"requested", 1}, {"completed", 0}, {"failed", 1}, {"findings", 0}}))
        << name;
  // One diagnostic speaks for the five failed audits, as they share a single cause.
  ASSERT_EQ(d["diagnostics"].size(), 1u);
  EXPECT_EQ(d["diagnostics"][0]["code"], "design_graph_unavailable");
  // Pinned up to the point where the graph's own error begins.
  EXPECT_TRUE(d["diagnostics"][0]["message"].get<std::string>().starts_with(
      "decoupling, connection, power rail, BOM and single-pin net audits could not run: Design graph for "))
      << d["diagnostics"][0]["message"];
  EXPECT_TRUE(d["connectivity"].is_null());
  EXPECT_TRUE(d["drc"].is_null());
  EXPECT_TRUE(d["coverage"]["board"].is_null());
  // This count comes from the review's own walk of the saved sheets, so it is known even though
  // there is no netlist.
  EXPECT_EQ(d["coverage"]["schematic"]["symbol_instances"], 1);
  EXPECT_EQ(r["outcome"]["status"], "failed");
  EXPECT_EQ(r["outcome"]["diagnostic_count"], 1);
  EXPECT_EQ(r["outcome"]["retry"]["scope"], "failed_checks");
  EXPECT_EQ(r["outcome"]["source"], "saved_schematic_hierarchy_and_optional_saved_board");

  // An undefined variant is never looked at when the graph is missing.
  EXPECT_EQ(review({{"variant", "Nope"}})["design_review"]["status"], "failed");

  // With a board the manufacturing audit completes: "partial", still INCOMPLETE.
  json with_board = review({{"board", board()}})["design_review"];
  // One completed audit lifts the status from failed to partial, but the verdict does not move
  // with it: the five schematic audits still have no answer.
  EXPECT_EQ(with_board["status"], "partial");
  EXPECT_EQ(with_board["verdict"], "INCOMPLETE \u2014 review could not evaluate the full design");
  EXPECT_EQ(with_board["audits"]["manufacturing"]["status"], "complete");
  EXPECT_TRUE(with_board["audits"].contains("drc"));
  EXPECT_FALSE(with_board["coverage"]["board"].is_null());
}

TEST_F(ReviewRun, VerdictsFromWhatTheAuditsFound) {
  Scenario scenario(run_netlists());
  // Nothing found at all.
  json clean = review(json::object());
  // One run per scripted audit. The counter is not reset between the later reviews of this test,
  // so this check has to come first.
  EXPECT_EQ(g_calls, 5);
  EXPECT_EQ(clean["design_review"]["status"], "complete") << clean.dump();
  EXPECT_EQ(clean["design_review"]["verdict"],
            "NO ISSUES RAISED \u2014 the checks that ran found nothing; this is not a sign-off");
  EXPECT_TRUE(clean["outcome"]["retry"].is_null());
  EXPECT_EQ(clean["outcome"]["diagnostic_count"], 0);
  EXPECT_FALSE(clean["design_review"]["connectivity"].is_null());
  // No board was given, so there is no manufacturing tally at all, as opposed to one with zero
  // requests.
  EXPECT_FALSE(clean["design_review"]["audits"].contains("manufacturing"));

  // A hidden warning still decides the verdict.
  g_found[1] = {finding("warning", "w")};
  // The filter trims the list of findings and nothing else. The warning is gone from the list but
  // still counted, and the verdict is drawn from the count.
  json warned = review({{"severity_filter", "error"}})["design_review"];
  EXPECT_EQ(warned["findings"], json::array());
  EXPECT_EQ(warned["warnings"], 1);
  EXPECT_EQ(warned["verdict"], "NEEDS ATTENTION \u2014 review warnings before manufacturing");

  // Only info (or no severity at all): no issues raised.
  g_found[1] = {finding("info", "i")};
  g_found[2] = {AuditFinding{.severity = "", .category = "bom", .issue = "x", .recommendation = "y"}};
  json informed = review(json::object())["design_review"];
  // One finding marked "info" and one with an empty severity: whatever is neither an error nor a
  // warning is counted here.
  EXPECT_EQ(informed["info"], 2);
  EXPECT_EQ(informed["verdict"],
            "NO ISSUES RAISED \u2014 the checks that ran found nothing; this is not a sign-off");

  // Errors first, then warnings, then the rest; audit order within a severity.
  g_found[0] = {finding("warning", "w0"), finding("info", "i0")};
  // Slots keep their findings between reviews of one test, so the ones used earlier are set again.
  // With slot 0 they give two errors, two warnings, one info and one "Error", which is not the
  // word "error" and ranks last.
  g_found[1] = {finding("error", "e1"), finding("warning", "w1")};
  g_found[2] = {};
  g_found[4] = {finding("error", "e4"), finding("Error", "odd")};
  struct FilterCase {
    const char* filter;
    std::vector<std::string> issues;
  };
  // Just the exact words "error" and "warning" narrow the list; "INFO" and "Error" show as much as
  // "info". Within a rank the audit order holds, so e1 from slot 1 precedes e4 from slot 4, and
  // "odd" from slot 4 follows i0 from slot 0.
  for (const FilterCase& c : std::vector<FilterCase>{
           {"error", {"e1", "e4"}},
           {"warning", {"e1", "e4", "w0", "w1"}},
           {"info", {"e1", "e4", "w0", "w1", "i0", "odd"}},
           {"INFO", {"e1", "e4", "w0", "w1", "i0", "odd"}},
           {"Error", {"e1", "e4", "w0", "w1", "i0", "odd"}},
       }) {
    json d = review({{"severity_filter", c.filter}})["design_review"];
    std::vector<std::string> issues;
    for (const json& f : d["findings"]) issues.push_back(f["issue"]);
    EXPECT_EQ(issues, c.issues) << c.filter;
    // The filter is echoed as it was given, even when it is not one of the known words.
    EXPECT_EQ(d["severity_filter"], c.filter);
    EXPECT_EQ(d["verdict"], "NOT READY \u2014 critical issues must be fixed before manufacturing");
    EXPECT_EQ(d["findings"][0]["audit"], "connections");
  }
  // A value that is not a string falls back to "warning". It reaches the reader because the review
  // is called here without the tool's schema in front.
  EXPECT_EQ(review({{"severity_filter", 3}})["design_review"]["severity_filter"], "warning");

  // A variant the design does not define ends the call once the graph exists.
  auto refused = review_answer({{"schematic", (proj_ / "board.kicad_sch").string()}, {"variant", "Nope"}});
  // The outer result holds an answer and that answer is marked as an error, so the plain helper is
  // used: the other one expects a review that succeeds.
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->is_error);
  EXPECT_EQ(run_body(*refused)["error"]["field"], "variant");
}

TEST_F(ReviewRun, AFailedAuditAndTheCensusDiagnostics) {
  Scenario scenario(run_netlists());
  // Four audits complete and one fails, hence partial. The failure carries the audit's own name
  // instead of the shared diagnostic used when the graph is absent.
  g_fail[3] = true;
  json d = review(json::object())["design_review"];
  EXPECT_EQ(d["status"], "partial");
  EXPECT_EQ(d["audits"]["bom_health"]["status"], "failed");
  ASSERT_EQ(d["diagnostics"].size(), 1u);
  EXPECT_EQ(d["diagnostics"][0]["code"], "audit_failed");
  EXPECT_EQ(d["diagnostics"][0]["audit"], "bom_health");

  // A root without symbols or labels: both census diagnostics, whatever the graph says.
  g_fail[3] = false;
  write_file(proj_ / "board.kicad_sch", "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n)\n");
  json empty = review(json::object())["design_review"];
  std::vector<std::string> codes;
  for (const json& x : empty["diagnostics"]) codes.push_back(x["code"]);
  // Guards the step back from the end on the next line, which needs at least two entries. Only the
  // tail is compared, so diagnostics from other steps may come first; the symbol one precedes the
  // net one.
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(codes.end() - 2, codes.end()),
            (std::vector<std::string>{"zero_symbol_instances", "zero_named_nets"}));
  EXPECT_EQ(empty["verdict"], "INCOMPLETE \u2014 review could not evaluate the full design");

  // One census diagnostic alone, every audit complete and nothing found:
  // still INCOMPLETE, with the retry guidance.
  auto edited = [](std::string text, const std::string& from, const std::string& to) {
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string root = kRunRoot;
  struct OneDiagnostic {
    std::string sheet;
    const char* code;
  };
  // In the first row the placed symbol asks for "Device:Q" while the embedded library holds just
  // "Device:R". The second turns the label into plain text, which names no net, and leaves the
  // symbol alone, so the symbol diagnostic does not join it.
  for (const OneDiagnostic& c : std::vector<OneDiagnostic>{
           {edited(root, "(lib_id \"Device:R\")", "(lib_id \"Device:Q\")"), "unresolved_library_symbol"},
           {edited(root, "(label \"VCC\"", "(text \"VCC\""), "zero_named_nets"},
       }) {
    write_file(proj_ / "board.kicad_sch", c.sheet);
    json r = review(json::object());
    const json& one = r["design_review"];
    ASSERT_EQ(one["diagnostics"].size(), 1u) << c.code << one["diagnostics"].dump();
    EXPECT_EQ(one["diagnostics"][0]["code"], c.code);
    // No audit failed here, so the diagnostic by itself is what lowers the status from complete.
    EXPECT_EQ(one["status"], "partial") << c.code;
    EXPECT_EQ(one["verdict"], "INCOMPLETE \u2014 review could not evaluate the full design") << c.code;
    EXPECT_EQ(r["outcome"]["status"], "partial") << c.code;
    EXPECT_EQ(r["outcome"]["diagnostic_count"], 1) << c.code;
    EXPECT_EQ(r["outcome"]["retry"],
              (json{{"safe", true},
                    {"scope", "failed_checks"},
                    {"instruction", "rerun only the unavailable or failed checks after resolving their diagnostics"}}))
        << c.code;
  }
}

TEST_F(ReviewRun, BoardStepsAndDrc) {
  // A user's own report of that name beside the board is never touched.
  write_file(proj_ / "board.drc.json", "mine");
  {
    // Each block below has its own scenario object that ends with the block, so the settings of
    // one run do not reach the next.
    json scenario = run_netlists();
    scenario["report"] = "drc_empty.json";
    Scenario s(scenario);
    json d = review({{"board", board()}})["design_review"];
    // Zeros, not nulls: this report lists its classes and finds nothing in them. A class that is
    // left out of the report is handled differently further down.
    EXPECT_EQ(d["drc"], (json{{"errors", 0}, {"design_rule_violations", 0}, {"unconnected_items", 0},
                              {"schematic_parity", 0}}));
    EXPECT_EQ(d["audits"]["drc"]["status"], "complete");
    // Everything ran and DRC reported every class: the board's own findings
    // decide the verdict.
    EXPECT_EQ(d["status"], "complete") << d["diagnostics"].dump();
    EXPECT_EQ(d["diagnostics"], json::array());
    std::vector<std::string> tallies;
    for (auto& [name, _] : d["audits"].items()) tallies.push_back(name);
    // The five schematic audits, the manufacturing audit and DRC.
    EXPECT_EQ(tallies.size(), 7u);
  }
  EXPECT_EQ(read_file(proj_ / "board.drc.json"), "mine");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(proj_)) left.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted before comparing. The full list also
  // shows that the review left no report of its own beside the board.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"board.drc.json", "board.kicad_pcb", "board.kicad_pro", "board.kicad_sch"}));

  {
    // Equal severities keep audit order: the schematic audits, then the
    // manufacturing audit, then DRC.
    json scenario = run_netlists();
    // The report is given inline here. It names all three classes, two of them empty, so the
    // single clearance error is not accompanied by a diagnostic and the status stays complete.
    scenario["content"] =
        R"({"violations":[{"type":"clearance","severity":"error","description":"Clearance","items":[]}],)"
        R"("unconnected_items":[],"schematic_parity":[]})";
    Scenario s(scenario);
    g_found[4] = {finding("error", "e4")};
    json d = review({{"board", board()}})["design_review"];
    EXPECT_EQ(d["status"], "complete") << d["diagnostics"].dump();
    EXPECT_EQ(d["verdict"], "NOT READY \u2014 critical issues must be fixed before manufacturing");
    std::vector<std::string> order;
    // A finding without an audit name is identified by its category, so DRC entries can be placed
    // in the order either way.
    for (const json& f : d["findings"])
      if (f["severity"] == "error") order.push_back(f.value("audit", f.value("category", "")));
    // One error from each source at the least. The board may raise more than one manufacturing
    // error, so the first two places and the last are checked and the middle is left open.
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order.front(), "single_pin_nets");
    EXPECT_EQ(order[1], "manufacturing");  // the board has no outline
    EXPECT_EQ(order.back(), "drc");
    EXPECT_EQ(d["drc"]["errors"], 1);
    // Cleared by hand, since the reset runs between tests and the next blocks belong to this one.
    g_found[4].clear();
  }
  {
    // A report without unconnected items; a DRC error entry.
    json scenario = run_netlists();
    scenario["content"] =
        R"({"violations":[{"type":"clearance","severity":"error","description":"Clearance","items":[]}],"schematic_parity":[]})";
    Scenario s(scenario);
    json d = review({{"board", board()}})["design_review"];
    EXPECT_EQ(d["status"], "partial");
    // Null means the report did not say, which must not read as zero unconnected items. The class
    // that was reported keeps its count.
    EXPECT_TRUE(d["drc"]["unconnected_items"].is_null());
    EXPECT_EQ(d["drc"]["errors"], 1);
    bool reported = false;
    for (const json& x : d["diagnostics"])
      if (x["code"] == "drc_category_not_reported") reported = true;
    EXPECT_TRUE(reported);
    EXPECT_EQ(d["findings"].back()["category"], "drc");
  }
  {
    // DRC that cannot run leaves no tally, only its diagnostic.
    json scenario = run_netlists();
    // This setting sits at the top of the scenario and would reach the netlist exports too. The
    // two lines below set those back to written, so that DRC is the step that fails and the graph
    // is still built.
    scenario["output"] = "missing";
    scenario["netlist"]["kicadsexpr"]["output"] = "written";
    scenario["netlist"]["kicadxml"]["output"] = "written";
    Scenario s(scenario);
    json d = review({{"board", board()}})["design_review"];
    // Differs from the manufacturing audit, which keeps a failed tally when the board cannot be
    // parsed.
    EXPECT_FALSE(d["audits"].contains("drc"));
    EXPECT_TRUE(d["drc"].is_null());
    bool unavailable = false;
    for (const json& x : d["diagnostics"])
      if (x["code"] == "drc_unavailable") unavailable = true;
    EXPECT_TRUE(unavailable) << d["diagnostics"].dump();
  }
  {
    // Footprints without pads; a board that does not parse still gets both board audits.
    Scenario s(run_netlists());
    write_file(proj_ / "nopads.kicad_pcb",
               "(kicad_pcb\n\t(version 20241229)\n\t(footprint \"R\"\n\t\t(layer \"F.Cu\")\n\t\t(at 1 1)\n\t)\n)\n");
    json d = review({{"board", (proj_ / "nopads.kicad_pcb").string()}})["design_review"];
    std::vector<std::string> codes;
    for (const json& x : d["diagnostics"]) codes.push_back(x["code"]);
    EXPECT_NE(std::find(codes.begin(), codes.end(), "zero_pads"), codes.end());
    // One footprint exists, so just its missing pads are reported.
    EXPECT_EQ(std::find(codes.begin(), codes.end(), "zero_footprints"), codes.end());
    EXPECT_EQ(d["coverage"]["board"]["footprints"], 1);

    write_file(proj_ / "broken.kicad_pcb", "(kicad_pcb\n\t(version 20241229)\n");
    json broken = review({{"board", (proj_ / "broken.kicad_pcb").string()}})["design_review"];
    EXPECT_TRUE(broken["coverage"]["board"].is_null());
    EXPECT_EQ(broken["audits"]["manufacturing"]["status"], "failed");
    EXPECT_TRUE(broken["audits"].contains("drc"));  // kicad-cli still checked it
    // The parse failure comes ahead of the diagnostics from the audits that suffer from it, so the
    // cause is read first.
    EXPECT_EQ(broken["diagnostics"][0]["code"], "board_parse_failed");
  }
}

TEST_F(ReviewRun, ABoardWithoutFootprints) {
  Scenario s(run_netlists());
  write_file(proj_ / "empty.kicad_pcb", "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n)\n");
  json d = review({{"board", (proj_ / "empty.kicad_pcb").string()}})["design_review"];
  std::vector<std::string> codes;
  for (const json& x : d["diagnostics"]) codes.push_back(x["code"]);
  EXPECT_NE(std::find(codes.begin(), codes.end(), "zero_footprints"), codes.end()) << d["diagnostics"].dump();
  // A board without footprints has no pads either, as the coverage below shows, but just the
  // footprint diagnostic is raised; the pad one is for boards that do have footprints.
  EXPECT_EQ(std::find(codes.begin(), codes.end(), "zero_pads"), codes.end());
  EXPECT_EQ(d["coverage"]["board"], (json{{"footprints", 0}, {"pads", 0}, {"named_nets", 0}}));
}

// The tool as a client calls it, with the toolset's own five audits.
TEST(ReviewRunTool, TheWholeDesignThroughThePipeline) {
  tolvane::test::IsolatedState state;
  TempFolder dir;
  // The whole project folder is copied, so the review works on files of its own and the shared
  // fixture stays as it is.
  fs::copy(run_fixtures() / "project", dir / "proj", fs::copy_options::recursive);
  ServerOptions options;
  options.kicad_cli = standin();
  tolvane::test::ToolCall tools({"design_review"}, options);
  Scenario scenario(run_netlists());
  CallToolResult r = tools.call("run_design_review", json{{"schematic", (dir / "proj" / "board.kicad_sch").string()},
                                                          {"board", (dir / "proj" / "board.kicad_pcb").string()},
                                                          {"severity_filter", "info"}});
  ASSERT_FALSE(r.is_error) << *r.first_text();
  json body = run_body(r);
  const json& d = body["design_review"];
  std::vector<std::string> audits;
  for (auto& [name, status] : d["audits"].items()) {
    audits.push_back(name);
    EXPECT_EQ(status["failed"], 0) << name;
  }
  // The names come out in alphabetical order because that is how the JSON object keeps its keys;
  // this says nothing about the order the audits ran in.
  EXPECT_EQ(audits, (std::vector<std::string>{"bom_health", "connections", "decoupling", "drc", "manufacturing",
                                              "power_rails", "single_pin_nets"}))
      << d["diagnostics"].dump();
  EXPECT_EQ(d["connectivity"]["connectivity_source"], run_body(r)["design_review"]["connectivity"]["connectivity_source"]);
  EXPECT_FALSE(d["connectivity"].is_null());
  // The outcome's count must agree with the list itself, whatever number of diagnostics the
  // fixture produces.
  EXPECT_EQ(body["outcome"]["diagnostic_count"], d["diagnostics"].size());
  for (const json& f : d["findings"]) EXPECT_TRUE(f.contains("severity"));
  // The fixture's sheets hold no symbols: the review says it cannot speak for them.
  EXPECT_EQ(d["verdict"], "INCOMPLETE \u2014 review could not evaluate the full design");
}

}  // namespace review_run_test

namespace review_run_test {

// The review hands the design graph the trees its own walk parsed. A file
// that starts with a byte-order mark parses with tolvane-sexp's general
// reader, but KiCad's schematic reader refuses it: the graph must refuse it
// in the review as it does when called alone, not take the review's tree.
TEST(ReviewRunTool, AFileTheGraphRefusesIsRefusedAsTheGraphAloneRefusesIt) {
  // The first is the root that the call names and the second is another file of the same
  // hierarchy, so the refusal is checked both at the entry and further down.
  for (const char* file : {"kicad6_hier.kicad_sch", "amp.kicad_sch"}) {
    SCOPED_TRACE(file);
    tolvane::test::IsolatedState state;
    TempFolder dir;
    fs::copy(fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad6-sch-20211123" / "hierarchy", dir / "k6",
             fs::copy_options::recursive);
    const fs::path marked = dir / "k6" / file;
    // The three bytes are the UTF-8 byte-order mark. The old text is read in full before the call
    // that overwrites the file, so using one path for both is fine.
    write_file(marked, "\xEF\xBB\xBF" + tolvane::test::read_text(marked));
    tolvane::test::ToolCall tools({"design_review", "design_graph"});
    const json args{{"schematic", (dir / "k6" / "kicad6_hier.kicad_sch").string()}};
    const auto alone = tools.answer("design_graph_status", args);
    // The graph's refusal has to happen here, because its text is the reference that the review is
    // compared with.
    ASSERT_TRUE(alone.is_error) << alone.text;
    const auto review = tools.answer("run_design_review", args);
    // The review itself must still answer: what is an error for the graph tool becomes a
    // diagnostic inside a successful review.
    ASSERT_FALSE(review.is_error) << review.text;
    const json body = json::parse(review.text);
    // Stays empty when there is no such diagnostic, and the comparison below then fails. That is
    // the case to catch: the review accepting its own tree for a file the graph refuses.
    std::string unavailable;
    for (const json& d : body["design_review"]["diagnostics"])
      if (d["code"] == "design_graph_unavailable") unavailable = d["message"];
    // The whole message is compared, so the review has to pass on the graph's own words unchanged
    // behind its fixed opening.
    EXPECT_EQ(unavailable,
              "decoupling, connection, power rail, BOM and single-pin net audits could not run: " + alone.text);
  }
}

}  // namespace review_run_test
