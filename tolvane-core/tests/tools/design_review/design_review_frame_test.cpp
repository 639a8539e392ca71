// The design review's frame: what the schemas refuse, the `schematic_scope`
// reader and the single-audit procedure up to the graph, the finding record,
// and the review's bookkeeping (severity ranks, tallies, reading an audit's
// tool result).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../../support/cli_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "../../../src/tools/design_review/design_review.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane::core;
namespace fs = std::filesystem;

namespace review_frame_test {

using tolvane::Error;
using tolvane::Result;

// Parsing is told not to throw, so text that is not JSON comes back as a discarded value, and an
// answer without a text item comes back as null. Subscripts on that null read as null again, so a
// test that looks up an error kind fails its comparison instead of crashing.
json body_of(const CallToolResult& r) {
  const std::string* text = r.first_text();
  return text ? json::parse(*text, nullptr, false) : json();
}

CallToolResult text_item(std::string text, bool is_error = false) {
  CallToolResult r;
  r.content.push_back(Content::make_text(std::move(text)));
  r.is_error = is_error;
  return r;
}

// A global, because the routine below is handed over as a template argument and, being a plain
// function, has no object to keep a count in. It outlives a test, so a check on it means something
// only after a reset.
int routine_calls = 0;
// Ignores the graph, the filter and the variant and answers with an empty report, so the counter
// is the one trace a run leaves.
Result<ConnectionsReport> counting_routine(const DesignGraph&, const AuditFileFilter&, const std::optional<std::string>&) {
  ++routine_calls;
  return ConnectionsReport{};
}

// Members are built in declaration order and destroyed in reverse: the isolated state exists
// before the tool call is set up and is still there when it is torn down.
class ReviewFrameTools : public ::testing::Test {
 protected:
  tolvane::test::IsolatedState state_;
  tolvane::test::ToolCall frame_{{"design_review"}};
};


// ---- what the schemas refuse ----

TEST_F(ReviewFrameTools, SchemasRefuseBeforeAnyHandlerRuns) {
  struct Case {
    const char* tool;
    json args;
  };
  // Each row breaks one thing: a scope offered to the full review, a scope word outside the two
  // known ones, a number as the path, no schematic at all, a fab house without its board, and a
  // board given to a schematic audit.
  const std::vector<Case> refused = {
      {"run_design_review", {{"schematic", "/p/a.kicad_sch"}, {"schematic_scope", "hierarchy"}}},
      {"audit_decoupling", {{"schematic", "/p/a.kicad_sch"}, {"schematic_scope", "sheet"}}},
      {"audit_power_rails", {{"schematic", 3}}},
      {"check_bom_health", json::object()},
      {"audit_manufacturing", {{"fab_house", "jlcpcb"}}},
      {"audit_connections", {{"schematic", "/p/a.kicad_sch"}, {"board", "/p/a.kicad_pcb"}}},
  };
  for (const auto& c : refused) {
    CallToolResult r = frame_.call(c.tool, c.args);
    ASSERT_TRUE(r.is_error) << c.tool << " " << c.args.dump();
    // The kind is what tells a refusal from a run: the call after the loop gets through and fails
    // with "handler_error" instead. The tool and its arguments are printed because the rows share
    // this one check.
    EXPECT_EQ(body_of(r)["error"]["kind"], "invalid_argument") << c.tool << " " << c.args.dump();
  }
  // Any fab house passes the schema (there is no enum): the body runs and
  // fails on the missing board file.
  CallToolResult r = frame_.call("audit_manufacturing", {{"board", "/p/a.kicad_pcb"}, {"fab_house", "acme"}});
  ASSERT_TRUE(r.is_error);
  EXPECT_EQ(body_of(r)["error"]["kind"], "handler_error");
  EXPECT_NE(body_of(r)["message"].get<std::string>().find("No such file or directory"), std::string::npos);
}

// ---- schematic_scope and the single-audit procedure ----

TEST(ReviewFrameScope, ScopeIsReadBeforeTheSchematic) {
  // A row sets either a scope or a problem. The problem is null for accepted rows, which is fine
  // because the loop moves on before it reads that field.
  struct Case {
    json args;
    std::optional<SchematicScope> scope;
    const char* problem;
  };
  // A missing key and an explicit null both mean the file scope. The match is case-sensitive, so
  // "Hierarchy" is refused, and the reason separates a wrong word from a wrong type: "" gets the
  // list of accepted words, 1 gets "expected a string".
  const std::vector<Case> cases = {
      {json::object(), SchematicScope::file, nullptr},
      {{{"schematic_scope", nullptr}}, SchematicScope::file, nullptr},
      {{{"schematic_scope", "file"}}, SchematicScope::file, nullptr},
      {{{"schematic_scope", "hierarchy"}}, SchematicScope::hierarchy, nullptr},
      {{{"schematic_scope", "Hierarchy"}}, std::nullopt, "expected 'file' or 'hierarchy'"},
      {{{"schematic_scope", ""}}, std::nullopt, "expected 'file' or 'hierarchy'"},
      {{{"schematic_scope", 1}}, std::nullopt, "expected a string"},
      {{{"schematic_scope", json::array({"file"})}}, std::nullopt, "expected a string"},
  };
  // The handler of a single-audit tool, as the descriptor table binds it.
  tolvane::test::ToolCall frame({"design_review"});
  const ToolHandler audit = bind_request(read_single_audit, single_audit<counting_routine>);
  for (const auto& c : cases) {
    // The reader is tried by itself first; refused rows then go through the whole handler, so both
    // levels are held to the same wording.
    auto scope = read_schematic_scope(c.args);
    if (c.scope) {
      ASSERT_TRUE(scope) << c.args.dump();
      EXPECT_EQ(*scope, *c.scope) << c.args.dump();
      continue;
    }
    // Fatal on purpose: the error is read right after, and a result that holds a scope has none to
    // read.
    ASSERT_FALSE(scope) << c.args.dump();
    // Rendering the error as a tool answer gives a body that can be compared whole with the
    // handler's answer further down, rather than field by field.
    json b = body_of(tolvane::test::answer_of(scope.error()));
    EXPECT_EQ(b["error"]["kind"], "invalid_argument");
    EXPECT_EQ(b["error"]["field"], "schematic_scope");
    EXPECT_EQ(b["error"]["reason"], c.problem);
    EXPECT_EQ(b["message"], std::string("Argument 'schematic_scope' is invalid: ") + c.problem);

    // The same arguments without a schematic: the scope is what is refused,
    // as an answer rather than a failure, and no audit runs.
    routine_calls = 0;
    auto answer = audit(c.args, frame.shared());
    // The outer result must hold a value. Had the refusal travelled as an error, the missing
    // schematic and the bad scope could not be told apart by the shape of the result, which the
    // second loop relies on.
    ASSERT_TRUE(answer) << c.args.dump();
    EXPECT_EQ(body_of(*answer), b);
    EXPECT_EQ(routine_calls, 0);
  }

  // A good scope and no schematic: the missing-argument failure.
  for (const json& args : {json::object(), json{{"schematic_scope", "hierarchy"}}, json{{"schematic", 7}}}) {
    // The handler is called directly here, with no schema in front of it, so a schematic of 7 gets
    // this far and counts as missing instead of being refused for its type.
    auto answer = audit(args, frame.shared());
    ASSERT_FALSE(answer) << args.dump();
    // The payload lookup gives a pointer that is null when the error carries something else, hence
    // the check before the key is read.
    const auto* missing = answer.error().payload<MissingArgument>();
    ASSERT_NE(missing, nullptr) << answer.error().message();
    EXPECT_EQ(missing->key, "schematic");
  }
  // The last reset was in the final refused row, so this zero covers that row and the three calls
  // above.
  EXPECT_EQ(routine_calls, 0);
}

// ---- findings ----

TEST(ReviewFrameFindings, AnAuditAnswerBeginsWithItsScopeRecord) {
  DesignGraph graph;
  graph.design_hash = std::string(64, 'a');
  graph.exporter = "Eeschema 9.0.3";
  // Three design files but two schematics: the project file is left out of the "schematic_files"
  // count in the record below.
  graph.design_files = {"/p/board.kicad_sch", "/p/power.kicad_sch", "/p/board.kicad_pro"};
  DesignPart r1;
  r1.reference = "R1";
  r1.sheet_names = "/";
  r1.sheet_tstamps = "/";
  DesignPart c1;
  c1.reference = "C1";
  c1.sheet_names = "/Power/";
  c1.sheet_tstamps = "/u1/";
  graph.parts = {r1, c1};
  ConnectionsReport report;
  report.findings.push_back({"warning", "connection", std::nullopt, "i", "r"});

  // Selects C1's sheet and leaves R1 on the root out. That gives one sheet instance and one symbol
  // in the coverage, while the count of schematic files stays at two, since the filter does not
  // narrow it.
  const AuditFileFilter file = std::vector<std::string>{"/u1/"};
  const std::optional<std::string> lite = "Lite";
  // Compared as dumped text, so key order, nulls and compact spacing are all pinned. A change to
  // the record's keys or to the summary's wording shows up here first.
  EXPECT_EQ(audit_answer(AuditFrame{graph, file, lite}, report).dump(),
            R"({"audit":"connections","connectivity_source":"kicad_netlist","coverage":{"audited_sheet_instances":1,)"
            R"("schematic_files":2,"sheet_instances":1,"symbol_instances":1},"design_hash":")" +
                std::string(64, 'a') +
                R"(","diagnostics":[],"excludes_unsaved_editor_state":true,"exporter":"Eeschema 9.0.3","findings":)"
                R"([{"category":"connection","component":null,"issue":"i","recommendation":"r","severity":"warning"}],)"
                R"("schematic_scope":"file","sheet_results":[],"status":"complete","summary":"1 connection issues )"
                R"(found.","variant":"Lite","warnings":[]})");

  // A filter that holds no list stands for the whole design, and the scope word in the answer
  // follows from that: the same graph now reports "hierarchy" and counts both sheet paths, "/" and
  // "/u1/".
  const AuditFileFilter whole;
  const std::optional<std::string> none;
  json hierarchy = audit_answer(AuditFrame{graph, whole, none}, ConnectionsReport{});
  EXPECT_EQ(hierarchy["schematic_scope"], "hierarchy");
  EXPECT_EQ(hierarchy["variant"], nullptr);
  EXPECT_EQ(hierarchy["coverage"]["sheet_instances"], 2);
  EXPECT_EQ(hierarchy["findings"], json::array());
}

// Follows one finding through its forms: five keys when nothing is known about its part, seven
// once a part has been set, and further keys when evidence or pins are present.
TEST(ReviewFrameFindings, FindingFormAndThePartKeys) {
  AuditFinding finding{.severity = "warning", .category = "decoupling", .issue = "Something is wrong",
                       .recommendation = "Fix it"};
  // The component is written as null rather than left out, whereas the source and the sheet path
  // have no key at all until a part is set.
  EXPECT_EQ(audit_finding_json(finding).dump(),
            R"({"category":"decoupling","component":null,"issue":"Something is wrong","recommendation":"Fix it","severity":"warning"})");

  DesignPart part;
  part.reference = "U3";
  part.sheetfile = "power.kicad_sch";
  part.sheet_tstamps = "/1d2c/";
  set_finding_part(finding, part);
  json placed = audit_finding_json(finding);
  EXPECT_EQ(placed["component"], "U3");
  EXPECT_EQ(placed["source"], "power.kicad_sch");
  EXPECT_EQ(placed["sheet_instance_path"], "/1d2c/");
  DesignPart bare;
  bare.reference = "R1";
  // The same finding is used again on purpose. The bare part has no sheet file or path, and these
  // must replace the earlier "power.kicad_sch" and "/1d2c/"; skipping empty values would leave R1
  // placed on U3's sheet.
  set_finding_part(finding, bare);
  placed = audit_finding_json(finding);
  EXPECT_EQ(placed["component"], "R1");
  EXPECT_TRUE(placed["source"].is_null());
  EXPECT_TRUE(placed["sheet_instance_path"].is_null());
  // Five basic keys plus the two for the place: unknown places stay as nulls and are not dropped.
  EXPECT_EQ(placed.size(), 7u);

  // A component without a place (the manufacturing audit's pairs) shows
  // through alone; the evidence and the far pins, rounded to one decimal,
  // follow where a finding has them.
  const std::vector<AuditFinding> records = {
      {"info", "dfm", std::nullopt, "a", "b"},
      {"error", "dfm", "C1", "c", "d"},
      {.severity = "warning",
       .category = "decoupling",
       .issue = "e",
       .recommendation = "f",
       .evidence = "board_distance",
       .pins = std::vector<FarPin>{{"U1", "VDD", "C1", 12.25}, {"U2", "3", "C9", 7.04}, {"U3", "VCC", "C2", 10.4}}},
  };
  json written = audit_findings_json(records);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[0].dump(), R"({"category":"dfm","component":null,"issue":"a","recommendation":"b","severity":"info"})");
  EXPECT_EQ(written[1]["component"], "C1");
  // Naming a component directly adds no key, because "component" is among the five basic ones; the
  // two place keys come from setting a part.
  EXPECT_EQ(written[1].size(), 5u);
  EXPECT_EQ(written[2]["evidence"], "board_distance");
  // 12.25 is an exact tie in binary and goes up to 12.3, where rounding half to even would give
  // 12.2. 7.04 drops to 7.0, and 10.4 passes through unchanged.
  EXPECT_EQ(written[2]["pins"].dump(),
            R"([{"capacitor":"C1","mm":12.3,"pin":"VDD","reference":"U1"},{"capacitor":"C9","mm":7.0,"pin":"3","reference":"U2"},)"
            R"({"capacitor":"C2","mm":10.4,"pin":"VCC","reference":"U3"}])");
  // An empty pin list is not the same as no pin list: it is written as an empty array, while a
  // finding without one has no such key.
  EXPECT_EQ(audit_finding_json({.severity = "info", .pins = std::vector<FarPin>{}})["pins"], json::array());
}

// No filter passes both parts, even the one without a sheet path. Once there is a list, the part's
// path must be in it, so the unplaced part fails against the root and an empty list turns the root
// part away.
TEST(ReviewFrameFindings, FileFilterNeedsTheSheetInstance) {
  DesignPart on_root;
  on_root.sheet_tstamps = "/";
  DesignPart nowhere;
  const AuditFileFilter none;
  const AuditFileFilter root = std::vector<std::string>{"/"};
  const AuditFileFilter empty = std::vector<std::string>{};
  const AuditFileFilter other = std::vector<std::string>{"/a/", "/b/"};
  EXPECT_TRUE(part_passes_file_filter(on_root, none));
  EXPECT_TRUE(part_passes_file_filter(nowhere, none));
  EXPECT_TRUE(part_passes_file_filter(on_root, root));
  EXPECT_FALSE(part_passes_file_filter(nowhere, root));
  EXPECT_FALSE(part_passes_file_filter(on_root, empty));
  EXPECT_FALSE(part_passes_file_filter(on_root, other));
}

// Ranks match the exact lower-case words. Anything else shown here, including "Error", an empty
// string, a number and null, falls to the last rank rather than being an error, since the value is
// arbitrary JSON.
TEST(ReviewFrameFindings, SeverityRanks) {
  const std::vector<std::pair<json, SeverityRank>> cases = {
      {"error", SeverityRank::error},   {"warning", SeverityRank::warning}, {"info", SeverityRank::other},
      {"Error", SeverityRank::other},   {"WARNING", SeverityRank::other},   {"", SeverityRank::other},
      {json(2), SeverityRank::other},   {json(nullptr), SeverityRank::other},
  };
  for (const auto& [severity, rank] : cases) EXPECT_EQ(severity_rank(severity), rank) << severity.dump();
}

// ---- the review's bookkeeping ----

TEST(ReviewFrameTally, ReadingAnAuditToolResult) {
  // The text in second place would count as a completed run if it stood alone. The answer is still
  // refused, because the first item decides.
  CallToolResult image_first;
  image_first.content.push_back(Content::make_image("iVBOR", "image/png"));
  image_first.content.push_back(Content::make_text(R"({"findings":[]})"));
  // An empty message has two meanings: for a completed run it is not looked at, and for the text
  // that is not JSON it selects the looser check on the prefix.
  struct Case {
    const char* name;
    Result<CallToolResult> outcome;
    const char* code;     // nullptr: a completed run
    std::string message;  // the diagnostic's message, or nothing
  };
  std::vector<Case> cases;
  cases.push_back({"no content", CallToolResult{}, "invalid_audit_result", "audit returned no content"});
  cases.push_back({"image first", image_first, "invalid_audit_result", "audit returned non-text content"});
  cases.push_back({"error result with a findings array", text_item(R"({"findings":[{"severity":"error"}]})", true),
                   "invalid_audit_result", R"(audit returned an error result: {"findings":[{"severity":"error"}]})"});
  cases.push_back({"not JSON", text_item("{\"findings\":"), "invalid_audit_result", ""});
  cases.push_back({"findings an object", text_item(R"({"findings":{"a":1}})"), "invalid_audit_result",
                   "audit result did not contain a findings array"});
  cases.push_back({"no findings", text_item(R"({"summary":"ok"})"), "invalid_audit_result",
                   "audit result did not contain a findings array"});
  cases.push_back({"top-level array", text_item(R"([{"severity":"error"}])"), "invalid_audit_result",
                   "audit result did not contain a findings array"});
  cases.push_back({"a number among the findings", text_item(R"({"findings":[{"a":1},{"b":2},3]})"),
                   "invalid_audit_result", "audit findings must be JSON objects"});
  cases.push_back({"a failure", std::unexpected(Error("board unreadable").caused_by(Error("disk gone"))),
                   "audit_failed", "board unreadable"});
  cases.push_back({"empty findings", text_item(R"({"findings":[]})"), nullptr, ""});

  for (const auto& c : cases) {
    // The fields are the audit's name, its findings, then the requested, completed and failed
    // counts. A new tally per row keeps the counts at one reading.
    AuditTally tally{"manufacturing", {}, 0, 0, 0};
    std::vector<json> diagnostics;
    read_audit_tool_result(tally, "/p/board.kicad_pcb", c.outcome, diagnostics);
    // The request is counted whatever the outcome. Findings stay empty even in the row with two
    // good objects before a 3, so a result is taken as a whole or not at all.
    EXPECT_EQ(tally.requested, 1u) << c.name;
    EXPECT_TRUE(tally.findings.empty()) << c.name;
    if (!c.code) {
      EXPECT_EQ(tally.completed, 1u) << c.name;
      EXPECT_EQ(tally.failed, 0u) << c.name;
      EXPECT_TRUE(diagnostics.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(tally.completed, 0u) << c.name;
    EXPECT_EQ(tally.failed, 1u) << c.name;
    ASSERT_EQ(diagnostics.size(), 1u) << c.name;
    const json& d = diagnostics[0];
    EXPECT_EQ(d["code"], c.code) << c.name;
    EXPECT_EQ(d["audit"], "manufacturing") << c.name;
    EXPECT_EQ(d["source"], "/p/board.kicad_pcb") << c.name;
    if (c.message.empty()) {
      // The parser's own words follow the prefix and belong to the JSON library, so they are not
      // pinned. The prefix is 33 characters long, and a longer message shows that some detail was
      // added.
      EXPECT_EQ(d["message"].get<std::string>().rfind("audit result was not valid JSON: ", 0), 0u) << d.dump();
      EXPECT_GT(d["message"].get<std::string>().size(), 33u) << d.dump();
    } else {
      EXPECT_EQ(d["message"], c.message) << c.name;
    }
    EXPECT_EQ(d.size(), 4u) << d.dump();
  }
}

TEST(ReviewFrameTally, FindingsAreCopiedWithTheReviewsAuditAndSource) {
  AuditTally tally{"manufacturing", {}, 0, 0, 0};
  std::vector<json> diagnostics;
  read_audit_tool_result(
      tally, "board.kicad_pcb",
      text_item(R"({"findings":[{"severity":"error","source":"elsewhere","audit":"dfm"},{"severity":"info"}],"summary":"x"})"),
      diagnostics);
  read_audit_tool_result(tally, "board.kicad_pcb", text_item(R"({"findings":[{"severity":"warning"}]})"),
                         diagnostics);
  EXPECT_TRUE(diagnostics.empty());
  EXPECT_EQ(tally.requested, 2u);
  EXPECT_EQ(tally.completed, 2u);
  ASSERT_EQ(tally.findings.size(), 3u);
  // The audit's own values give way to the review's: "dfm" becomes "manufacturing" and "elsewhere"
  // becomes the board. The two readings add up, two findings and then one, in the order they were
  // read.
  for (const auto& f : tally.findings) {
    EXPECT_EQ(f["audit"], "manufacturing");
    EXPECT_EQ(f["source"], "board.kicad_pcb");
  }
  EXPECT_EQ(tally.findings[0]["severity"], "error");
  EXPECT_EQ(tally.findings[2]["severity"], "warning");
  EXPECT_EQ(audit_tally_status(tally),
            (json{{"status", "complete"}, {"requested", 2}, {"completed", 2}, {"failed", 0}, {"findings", 3}}));
}

TEST(ReviewFrameTally, StatusOfATally) {
  struct Case {
    std::uint64_t requested, completed, failed;
    const char* status;
  };
  // No failures means complete, even when nothing was requested. Failures with nothing completed
  // mean failed, and a mix such as 2/1/1 means partial.
  const std::vector<Case> cases = {
      {0, 0, 0, "complete"}, {1, 1, 0, "complete"}, {2, 1, 1, "partial"}, {1, 0, 1, "failed"}, {3, 0, 3, "failed"},
  };
  for (const auto& c : cases) {
    // Two empty findings are there in each row to show that they are counted but have no say in
    // the status.
    AuditTally tally{"drc", {json::object(), json::object()}, c.requested, c.completed, c.failed};
    json s = audit_tally_status(tally);
    EXPECT_EQ(s["status"], c.status) << c.requested << "/" << c.completed << "/" << c.failed;
    EXPECT_EQ(s["requested"], c.requested);
    EXPECT_EQ(s["completed"], c.completed);
    EXPECT_EQ(s["failed"], c.failed);
    EXPECT_EQ(s["findings"], 2);
  }
}

TEST(ReviewFrameTally, SchematicAuditRunsAndAFailedOne) {
  AuditTally tally{"power_rails", {}, 0, 0, 0};
  std::vector<json> diagnostics;
  const AuditFinding info{.severity = "info", .category = "power", .issue = "i", .recommendation = "r"};
  record_schematic_audit(tally, "/p/root.kicad_sch",
                         Result<std::vector<AuditFinding>>(std::vector<AuditFinding>{
                             {.severity = "error", .category = "power", .issue = "e", .recommendation = "r"}, info}),
                         diagnostics);
  record_schematic_audit(tally, "/p/root.kicad_sch", Result<std::vector<AuditFinding>>(std::vector<AuditFinding>{}),
                         diagnostics);
  EXPECT_EQ(tally.completed, 2u);
  ASSERT_EQ(tally.findings.size(), 2u);
  // A schematic finding gains the audit's name and nothing else. Its source is left as the finding
  // had it, absent here, unlike a result read from a tool, where the source is overwritten.
  json expected = audit_finding_json(info);
  expected["audit"] = "power_rails";
  EXPECT_EQ(tally.findings[1], expected);
  EXPECT_TRUE(diagnostics.empty());

  // A broken graph invariant ends that audit alone, as a failed run.
  record_schematic_audit(tally, "/p/root.kicad_sch",
                         Result<std::vector<AuditFinding>>(std::unexpected(Error("the design graph has no part \"U9\""))),
                         diagnostics);
  // Two completed and one failed make three requests. The failed run leaves the two earlier
  // findings in place, which is why the tally ends up partial and not failed.
  EXPECT_EQ(tally.requested, 3u);
  EXPECT_EQ(tally.failed, 1u);
  EXPECT_EQ(tally.findings.size(), 2u);
  ASSERT_EQ(diagnostics.size(), 1u);
  EXPECT_EQ(diagnostics[0], (json{{"code", "audit_failed"},
                                  {"audit", "power_rails"},
                                  {"source", "/p/root.kicad_sch"},
                                  {"message", "the design graph has no part \"U9\""}}));
  EXPECT_EQ(audit_tally_status(tally)["status"], "partial");
}

}  // namespace review_frame_test
