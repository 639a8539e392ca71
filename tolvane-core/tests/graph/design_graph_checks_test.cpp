// KiCad's DRC and ERC findings tied to parts and nets: the finding builders
// over hand-made report entries, the answer over a list of findings, and the
// query_checks tool over the kicad-cli stand-in with its runs stored once per
// design graph.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "../support/cli_support.hpp"
#include "../support/refusal_answer.hpp"
#include "../support/tool_call.hpp"
#include "../../src/tools/design_graph/tools.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/graph/board_facts.hpp"
#include "tolvane_core/graph/checks.hpp"
#include "tolvane_core/tools/toolsets.hpp"

using namespace cli_test;
using namespace tolvane::core;
using tolvane::Result;
using tolvane::test::answer_of;

namespace checks_test {

// Parsing runs with exceptions off, so an answer in plain text gives a discarded value instead of
// a throw. Callers tell the two apart with is_object().
json checks_body(const CallToolResult& r) {
  const std::string* text = r.first_text();
  return text ? json::parse(*text, nullptr, false) : json();
}

tolvane::sexp::NetlistComponent checks_part(const std::string& reference) {
  tolvane::sexp::NetlistComponent part;
  part.reference = reference;
  part.value = "x";
  part.sheet_names = "/";
  return part;
}

// All pins are given the type "passive" and no function name, since the tests on this graph look
// at references, pin numbers and net names.
tolvane::sexp::NetlistNet checks_net(const std::string& name, std::vector<std::pair<std::string, std::string>> pins) {
  tolvane::sexp::NetlistNet net;
  net.name = name;
  for (auto& [reference, pin] : pins) net.nodes.push_back({reference, pin, "passive", std::nullopt, false});
  return net;
}

// A design without resistors: U1 (pins 1, 3, 7), C1, C2, C3, J1, and H1 kept
// off the board.
std::shared_ptr<DesignGraph> checks_graph() {
  // The nets are chosen to be confusable. EN exists at the top level and as /Power/EN, so a label
  // must be looked up by its sheet, and /A{slash}B holds an escaped slash that answers show as
  // /A/B.
  tolvane::sexp::KicadNetlist netlist;
  netlist.tool = "Eeschema 9.0.3";
  for (const char* reference : {"U1", "C1", "C2", "C3", "J1"}) netlist.components.push_back(checks_part(reference));
  netlist.nets = {checks_net("/Power/VIN", {{"U1", "1"}, {"C1", "1"}}),
                  checks_net("/Power/SW", {{"U1", "3"}}),
                  checks_net("GND", {{"U1", "7"}, {"C1", "2"}, {"J1", "2"}}),
                  checks_net("/Power/EN", {{"C2", "1"}}),
                  checks_net("EN", {{"C2", "2"}}),
                  checks_net("/A{slash}B", {{"C3", "1"}})};
  // The path names no file that these tests read. "0123" is the design hash, which the answer
  // tests expect to get back unchanged.
  auto graph = assemble_design_graph("/proj/amp.kicad_sch", "0123", {}, std::move(netlist), 1);
  EXPECT_TRUE(graph);
  (*graph)->off_board_parts.push_back(checks_part("H1"));
  return *graph;
}

cli::ReportItem checks_item(std::string text, std::optional<std::string> uuid = std::nullopt,
                            std::optional<cli::ReportPos> pos = std::nullopt) {
  cli::ReportItem item;
  item.description = std::move(text);
  item.uuid = std::move(uuid);
  item.pos = pos;
  return item;
}

// The finding a report of this one violation gives.
CheckFinding erc_finding_of(const cli::ErcViolation& violation, const DesignGraph& graph) {
  // The builder takes a whole report, so the single violation is wrapped in one. If no finding
  // comes back, the expectation records it and an empty finding is returned, as reading the front
  // of an empty vector would be undefined.
  cli::ErcReport report;
  report.violations = {violation};
  std::vector<CheckFinding> findings = findings_from_erc_report(report, graph);
  EXPECT_EQ(findings.size(), 1u);
  return findings.empty() ? CheckFinding{} : findings.front();
}

}  // namespace checks_test

using namespace checks_test;

// ---- the finding builders ----

TEST(CheckFindings, ErcItemsTiedByTheirText) {
  auto graph = checks_graph();
  struct Case {
    std::string text;
    std::optional<std::string> sheet;
    std::set<std::string> references;
    std::set<std::string> nets;
  };
  // Take "Symbol U1A Pin 3" first: there is no part U1A, so the unit letter is dropped, and the
  // net comes from U1's pin 3 in the graph, not from the "SW" in brackets. J1AB loses two letters
  // the same way. Label 'EN' on /Power/ becomes /Power/EN, but on /Other/ no such net exists and
  // the plain EN is used.
  const std::vector<Case> cases = {
      {"Symbol U1A Pin 3 [SW, Power output, Line]", "/Power/", {"U1"}, {"/Power/SW"}},
      {"Symbol U1 Hidden pin 7 [GND, Power input, Line]", "/", {"U1"}, {"GND"}},
      {"Symbol U1 Pin 9 [NC, Passive, Line]", "/", {"U1"}, {}},   // no such pin
      {"Symbol U1 pin 3", "/", {"U1"}, {}},                       // "Pin" exactly
      {"Symbol U9B Pin 1 [Passive, Line]", "/", {"U9B"}, {}},     // unknown: as written
      {"Symbol H1 Pin 1 [Passive, Line]", "/", {"H1"}, {}},       // off the board
      {"Symbol J1AB Pin 2 [Passive, Line]", "/", {"J1"}, {"GND"}},
      {"Label 'EN'", "/Power/", {}, {"/Power/EN"}},
      {"Label 'EN'", "/Other/", {}, {"EN"}},
      {"Label 'EN'", std::nullopt, {}, {"EN"}},
      {"Global Label 'A{slash}B'", "/", {}, {"/A/B"}},
      {"Hierarchical Label 'VIN'", "/Power/", {}, {"/Power/VIN"}},
      {"Hierarchical Label 'NOPE'", "/", {}, {}},
      {"Label 'EN", "/Power/", {}, {}},  // no closing quote
      {"Label '", "/", {}, {}},
      {"Net GND", "/", {}, {}},
  };
  for (const auto& c : cases) {
    cli::ErcViolation v;
    v.rule = "pin_not_connected";
    v.severity = "error";
    v.sheet_path = c.sheet;
    v.items = {checks_item(c.text)};
    // The description ends with a colon and the first item's text, as the finding builder expects
    // to meet it. It cuts that tail off, leaving "Pin not connected", because the text is already
    // listed among the items.
    v.description = "Pin not connected: " + c.text;
    CheckFinding f = erc_finding_of(v, *graph);
    EXPECT_EQ(f.references, c.references) << c.text;
    EXPECT_EQ(f.nets, c.nets) << c.text;
    // An item counts as untied when it gives neither a part nor a net. One of the two is enough,
    // so "Symbol U1 Pin 9" is tied although the pin has no net.
    EXPECT_EQ(f.untied_items, c.references.empty() && c.nets.empty() ? 1u : 0u) << c.text;
    EXPECT_EQ(f.items, std::vector<std::string>{c.text});
    EXPECT_EQ(f.description, "Pin not connected") << c.text;
    EXPECT_EQ(f.check, "erc");
  }

  // The description keeps text that is not the first item's; item lines carry
  // their positions in the shortest decimal form.
  cli::ErcViolation v;
  v.rule = "multiple_net_names";
  v.severity = "warning";
  // The tail names pin 1 while the first item names pin 3. They differ, so nothing is cut off and
  // the description comes through whole.
  v.description = "Both EN and VIN are attached: Symbol U1 Pin 1";
  v.items = {checks_item("Symbol U1 Pin 3", std::nullopt, cli::ReportPos{103.5, 42}),
             checks_item("Net VIN", std::nullopt, cli::ReportPos{-0.25, 1e-4})};
  CheckFinding f = erc_finding_of(v, *graph);
  EXPECT_EQ(f.description, "Both EN and VIN are attached: Symbol U1 Pin 1");
  EXPECT_EQ(f.items, (std::vector<std::string>{"Symbol U1 Pin 3 @ 103.5,42", "Net VIN @ -0.25,0.0001"}));
  // Of the two items the symbol is tied to U1, and "Net VIN" has no form that the builder ties to
  // a net, which leaves one.
  EXPECT_EQ(f.untied_items, 1u);
  EXPECT_EQ(f.severity, "warning");
  EXPECT_EQ(f.rule, "multiple_net_names");
}

TEST(CheckFindings, DrcItemsTiedByUuidThenByTheirText) {
  BoardFacts board;
  // The index maps an item's uuid to a part and a net, each of which may be absent. The four
  // entries cover both, part alone, net alone and neither.
  board.items["pad-c1"] = {std::string("C1"), std::string("/Power/VIN")};
  board.items["fp-c1"] = {std::string("C1"), std::nullopt};
  board.items["zone"] = {std::nullopt, std::string("/A{slash}B")};
  board.items["shared"] = {std::nullopt, std::nullopt};  // two items carry it
  struct Case {
    std::string text;
    std::optional<std::string> uuid;
    std::set<std::string> references;
    std::set<std::string> nets;
  };
  // What the index knows wins: pad-c1 gives /Power/VIN although the text says VCC. Whatever it
  // leaves open is filled from the brackets in the text, so fp-c1 takes C1 from the index and GND
  // from the text. "<no net>" and a bracket that isn't closed give no net.
  const std::vector<Case> cases = {
      {"Track [GND] on F.Cu, length 3.0000 mm", "not-on-board", {}, {"GND"}},
      {"Track [GND] on F.Cu", std::nullopt, {}, {"GND"}},
      {"Via [<no net>] on F.Cu - B.Cu", std::nullopt, {}, {}},
      {"Pad 1 [VCC] of C1 on F.Cu", "pad-c1", {"C1"}, {"/Power/VIN"}},  // the index, not the text
      {"Footprint C1 [GND]", "fp-c1", {"C1"}, {"GND"}},
      {"Zone [<no net>] on F.Cu", "zone", {}, {"/A/B"}},
      {"Pad 2 [GND] of X", "shared", {}, {"GND"}},
      {"Board edge", std::nullopt, {}, {}},
      {"Track [GND on F.Cu", std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    cli::DrcViolation entry;
    entry.rule = "clearance";
    entry.severity = "error";
    entry.description = "Clearance violation";
    entry.items = {checks_item(c.text, c.uuid, cli::ReportPos{103.5, 42})};
    CheckFinding f = finding_from_drc(entry, board);
    EXPECT_EQ(f.references, c.references) << c.text;
    EXPECT_EQ(f.nets, c.nets) << c.text;
    EXPECT_EQ(f.untied_items, c.references.empty() && c.nets.empty() ? 1u : 0u) << c.text;
    EXPECT_EQ(f.items, std::vector<std::string>{c.text + " @ 103.5,42"});
    EXPECT_EQ(f.description, "Clearance violation");
    EXPECT_EQ(f.check, "drc");
  }

  // Schematic parity names the missing part in its description.
  for (const auto& [description, references] : std::vector<std::pair<std::string, std::set<std::string>>>{
           {"Missing footprint U7 (TPS62160)", {"U7"}},
           {"Missing footprint U7", {"U7"}},
           {"Missing footprint ", {}},
           {"Missing footprint  ", {}},
           {"Missing footprintU7", {}}}) {
    // These entries carry no items, so the reference can only come from the description, as the
    // word after "Missing footprint ". With no items there is nothing to count as untied, even
    // where no reference is found.
    cli::DrcViolation entry;
    entry.rule = "missing_footprint";
    entry.severity = "warning";
    entry.description = description;
    CheckFinding f = finding_from_drc(entry, board);
    EXPECT_EQ(f.references, references) << description;
    EXPECT_TRUE(f.items.empty());
    EXPECT_EQ(f.untied_items, 0u);
  }
}

TEST(CheckJointWait, BothStepsRunSideBySideAndNeitherIsCancelled) {
  // The DRC step can only end once the ERC step has run: one after the other
  // they would wait out the bound.
  std::promise<void> erc_started;
  std::future<void> seen = erc_started.get_future();
  // Atomic because the step may set it on another thread than the one that reads it below.
  std::atomic<bool> drc_done{false};
  auto [drc, erc] = join_drc_and_erc(
      [&]() -> std::expected<int, std::string> {
        // If the DRC step had to finish before the ERC step began, this wait would run its full 20
        // seconds and the step would return "alone", which then shows in the failed assertion on
        // drc.
        const bool met = seen.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        drc_done = true;
        if (!met) return std::unexpected(std::string("alone"));
        return 1;
      },
      [&]() -> std::expected<int, std::string> {
        // Releases the DRC step and then fails at once. The checks below show that this failure
        // neither cuts the DRC step short nor replaces its result.
        erc_started.set_value();
        return std::unexpected(std::string("ERC failed"));
      });
  // Proves that the join waited for the DRC step to end and did not return as soon as the ERC step
  // had failed.
  EXPECT_TRUE(drc_done);
  ASSERT_TRUE(drc) << drc.error();
  EXPECT_EQ(*drc, 1);
  ASSERT_FALSE(erc);
  EXPECT_EQ(erc.error(), "ERC failed");
}

// ---- the answer ----

namespace checks_test {

CheckFinding checks_finding(std::string check, std::string rule, std::string severity, std::string description,
                            std::set<std::string> references, std::set<std::string> nets = {},
                            std::size_t untied = 0) {
  CheckFinding f;
  f.check = std::move(check);
  f.rule = std::move(rule);
  f.severity = std::move(severity);
  f.description = std::move(description);
  f.references = std::move(references);
  f.nets = std::move(nets);
  f.untied_items = untied;
  // Uses the field, because the parameter of the same name was moved from a few lines above.
  // Findings with the same description thus get the same item text.
  f.items = {f.description + " item"};
  return f;
}

// One graph, one board and eleven findings that the answer tests filter and count. Requests go
// through the same argument reader as the tool's, so a test can pass plain JSON and see refusals
// from either stage.
struct ChecksAnswerFixture {
  std::shared_ptr<DesignGraph> graph = checks_graph();
  BoardFacts board;
  std::vector<CheckFinding> store;
  std::vector<std::string> not_checked{"drc: this kicad-cli didn't report schematic_parity"};

  ChecksAnswerFixture() {
    // C9 and BOARD_ONLY exist on the board but not in the graph. They show that a filter naming
    // something the board alone knows is accepted and simply matches nothing.
    board.footprints.push_back({"C9", "C_0603", 1, 2, 0, 2, false});
    board.nets["BOARD_ONLY"] = {};
    store = {checks_finding("drc", "clearance", "error", "Clearance violation", {"C1"}, {"/Power/VIN", "GND"}),
             checks_finding("drc", "unconnected_items", "error", "Missing connection", {"C1", "C2"}, {"GND"}),
             checks_finding("drc", "missing_footprint", "warning", "Missing footprint U7", {"U7"}),
             checks_finding("erc", "pin_not_connected", "error", "Pin not connected", {"U1"}, {"/Power/SW"}),
             checks_finding("erc", "label_dangling", "warning", "Label not connected", {}, {"/A/B"}, 1),
             checks_finding("erc", "pin_not_connected", "error", "Pin not connected", {"J1"}, {}, 0)};
    // Five identical findings make a group large enough that the detailed answer gives its count
    // but no item texts, unlike the group of two pin_not_connected findings.
    for (int i = 0; i < 5; ++i)
      store.push_back(checks_finding("erc", "power_pin_not_driven", "error", "Input Power pin not driven", {"U1"}, {}, 1));
  }
  // The pointers lead into store, so it must not change while they are in use.
  std::vector<const CheckFinding*> all() const {
    std::vector<const CheckFinding*> out;
    for (const auto& f : store) out.push_back(&f);
    return out;
  }
  // The filters as query_checks reads them from its arguments.
  Result<json> ask(json arguments, bool with_board = true) const {
    // Filled in here so that the cases can list just their filters.
    arguments["schematic"] = "board.kicad_sch";
    // A bad argument returns its error from here, before any answer is made. That is how the
    // refusals for offset and detail reach the tests by the same way as those for unknown parts
    // and nets.
    TOLVANE_ASSIGN_OR_RETURN(auto request, design_graph::read_query_checks(arguments));
    return design_graph::checks_answer(*graph, with_board ? &board : nullptr, all(), not_checked,
                                       design_graph::check_query_of(request));
  }
  json answered(json arguments) const {
    auto a = ask(arguments);
    EXPECT_TRUE(a) << arguments.dump() << " -> " << (a ? "" : *answer_of(a.error()).first_text());
    return a ? *a : json();
  }
  // A structured error gives its message field and any other refusal its plain text, so the tests
  // can compare either kind with one string. It returns an empty text when the request was not
  // refused.
  std::string refusal(json arguments, bool with_board = true) const {
    auto a = ask(arguments, with_board);
    EXPECT_FALSE(a) << arguments.dump();
    if (a) return "";
    const CallToolResult answer = answer_of(a.error());
    json b = checks_body(answer);
    return b.is_object() ? b["message"].get<std::string>() : *answer.first_text();
  }
};

}  // namespace checks_test

TEST(CheckAnswer, SummaryCountsByCheckRuleAndSeverity) {
  ChecksAnswerFixture fx;
  json s = fx.answered(json::object());
  // Three findings of the DRC and eight of the ERC. The seven ERC errors are the two
  // pin_not_connected and the five power_pin_not_driven; the six untied items are those five and
  // the dangling label.
  EXPECT_EQ(s["match_count"], 11);
  EXPECT_EQ(s["drc"], json::parse(R"({"errors":2,"warnings":1,"untied_items":0})"));
  EXPECT_EQ(s["erc"], json::parse(R"({"errors":7,"warnings":1,"untied_items":6})"));
  EXPECT_EQ(s["not_checked"], json::array({"drc: this kicad-cli didn't report schematic_parity"}));
  EXPECT_EQ(s["columns"], json::parse(R"(["check","rule","severity","quantity"])"));
  // One line for each combination of check, rule and severity, sorted by check and then rule. The
  // two pin_not_connected findings are about different parts but share a line with quantity 2.
  EXPECT_EQ(s["lines"], json::parse(R"([["drc","clearance","error",1],["drc","missing_footprint","warning",1],
      ["drc","unconnected_items","error",1],["erc","label_dangling","warning",1],["erc","pin_not_connected","error",2],
      ["erc","power_pin_not_driven","error",5]])"));
  EXPECT_EQ(s["connectivity_source"], "kicad_netlist");
  EXPECT_EQ(s["design_hash"], "0123");
  EXPECT_FALSE(s.contains("next_offset"));

  // The filter is the severity, not the check: one warning of the DRC and one of the ERC remain,
  // and the totals are counted after filtering.
  json drc_only = fx.answered({{"severity", "warning"}});
  EXPECT_EQ(drc_only["match_count"], 2);
  EXPECT_EQ(drc_only["drc"], json::parse(R"({"errors":0,"warnings":1,"untied_items":0})"));
  json none = fx.answered({{"rule", "courtyards_overlap"}});
  EXPECT_EQ(none["match_count"], 0);
  // A check without a matching finding has no totals object at all, while lines stays as an empty
  // array, so a reader must not expect the drc and erc keys to be there.
  EXPECT_FALSE(none.contains("drc"));
  EXPECT_FALSE(none.contains("erc"));
  EXPECT_EQ(none["lines"], json::array());
  auto quiet = design_graph::checks_answer(*fx.graph, &fx.board, fx.all(), {}, CheckQuery{});
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->contains("not_checked"));
}

TEST(CheckAnswer, ReferenceAndNetFilters) {
  ChecksAnswerFixture fx;
  struct Case {
    json arguments;
    std::size_t matches;
  };
  // U1 is on one pin_not_connected and five power_pin_not_driven findings, which makes 6. The bare
  // prefix C matches the findings on C1 and on C1 with C2, so 2. A finding counts once however
  // many of its parts match. Filters given together must all hold: GND with C2 leaves one of the
  // two GND findings.
  const std::vector<Case> cases = {
      {{{"reference", "U1"}}, 6},
      {{{"reference", "u1"}}, 6},
      {{{"reference", "C"}}, 2},
      {{{"reference", "c*"}}, 2},
      {{{"reference", "R"}}, 0},   // no resistors: a bare prefix is not refused
      {{{"reference", "R*"}}, 0},  // nor is a pattern
      {{{"reference", "U7"}}, 1},  // only a finding names it
      {{{"reference", "C9"}}, 0},  // only the board has it
      {{{"reference", "H1"}}, 0},  // off the board
      {{{"reference", "C2"}, {"rule", "unconnected_items"}}, 1},
      {{{"net", "GND"}}, 2},
      {{{"net", "/A/B"}}, 1},
      {{{"net", "/A{slash}B"}}, 1},
      {{{"net", "BOARD_ONLY"}}, 0},
      {{{"net", "SW"}}, 1},         // the one net ending in /SW
      {{{"net", "/Power/EN"}}, 0},  // in the design, on no finding
      {{{"net", "EN"}}, 0},         // exactly a net of its own, not /Power/EN
      {{{"net", "GND"}, {"reference", "C2"}}, 1},
      {{{"net", "GND"}, {"severity", "error"}, {"rule", "clearance"}}, 1},
      {{{"reference", 5}, {"net", true}}, 11},  // other types count as not given
  };
  for (const auto& c : cases) EXPECT_EQ(fx.answered(c.arguments)["match_count"], c.matches) << c.arguments.dump();

  EXPECT_EQ(fx.refusal({{"reference", "R99"}}),
            "Argument 'reference' is invalid: no part by this name in the design or on its board");
  // The same C9 was accepted above, when the board was passed. Without it nothing knows the name,
  // so the call is refused instead of answering zero matches.
  EXPECT_EQ(fx.refusal({{"reference", "C9"}}, false),
            "Argument 'reference' is invalid: no part by this name in the design or on its board");
  EXPECT_TRUE(fx.refusal({{"net", "NOPE"}}).starts_with("No net named 'NOPE'")) << fx.refusal({{"net", "NOPE"}});
  // "VI" is the beginning of the last part of /Power/VIN. A short name must equal that last part
  // whole, as "SW" does for /Power/SW.
  EXPECT_TRUE(fx.refusal({{"net", "VI"}}).starts_with("No net named 'VI'")) << fx.refusal({{"net", "VI"}});
}

TEST(CheckAnswer, DetailGroupsIdenticalFindingsAndPages) {
  ChecksAnswerFixture fx;
  json d = fx.answered({{"detail", true}});
  EXPECT_EQ(d["columns"], json::parse(R"(["check","rule","severity","quantity","description","parts","nets","items"])"));
  // The detailed answer also groups by description. The eleven findings fall into six groups, each
  // of which is one line.
  ASSERT_EQ(d["lines"].size(), 6u);
  EXPECT_FALSE(d.contains("next_offset"));
  // Errors first, then by check, rule and description.
  EXPECT_EQ(d["lines"][0], json::parse(R"(["drc","clearance","error",1,"Clearance violation","C1",["/Power/VIN","GND"],
      ["Clearance violation item"]])"));
  EXPECT_EQ(d["lines"][1][5], "C1,C2");
  // The group joins the parts of both findings, J1 and U1, and takes its net from the U1 finding
  // since the J1 finding has none. The item texts are listed one per finding, even when they are
  // alike.
  EXPECT_EQ(d["lines"][2], json::parse(R"(["erc","pin_not_connected","error",2,"Pin not connected","J1,U1",
      ["/Power/SW"],["Pin not connected item","Pin not connected item"]])"));
  EXPECT_EQ(d["lines"][3], json::parse(R"(["erc","power_pin_not_driven","error",5,"Input Power pin not driven","U1",
      [],null])"));
  EXPECT_EQ(d["lines"][4][1], "missing_footprint");
  EXPECT_EQ(d["lines"][5], json::parse(R"(["erc","label_dangling","warning",1,"Label not connected","",["/A/B"],
      ["Label not connected item"]])"));

  // The offset counts lines, not findings: 6 is just past the six groups. That gives an empty page
  // instead of an error, and match_count still tells how many findings the filters match.
  json past = fx.answered({{"detail", true}, {"offset", 6}});
  EXPECT_EQ(past["lines"], json::array());
  EXPECT_FALSE(past.contains("next_offset"));
  EXPECT_EQ(past["match_count"], 11);
  EXPECT_EQ(fx.answered({{"detail", true}, {"offset", 4}})["lines"].size(), 2u);

  EXPECT_EQ(fx.refusal({{"offset", -1}}), "Argument 'offset' is invalid: must be a non-negative integer");
  // 4294967296 is 2 to the power of 32, one more than the largest unsigned 32-bit number.
  EXPECT_EQ(fx.refusal({{"offset", 4294967296.0}}), "Argument 'offset' is invalid: is out of range for a 32-bit unit number");
  EXPECT_EQ(fx.refusal({{"detail", "yes"}}), "Argument 'detail' must be a boolean");

  // Many groups: pages within the answer budget, continued by next_offset.
  std::vector<CheckFinding> many;
  // Each description is different, so no two findings share a group. Numbering from 1000 keeps
  // them all at four digits, which makes the sort by text the same as the numeric order that the
  // page checks rely on.
  for (int i = 0; i < 300; ++i)
    many.push_back(checks_finding("drc", "clearance", "error", "Clearance violation " + std::to_string(1000 + i),
                                  {"C" + std::to_string(i + 1)}));
  // The pointers are taken after the vector is complete, because a push_back could move its
  // elements and leave earlier pointers dangling.
  std::vector<const CheckFinding*> refs;
  for (const auto& f : many) refs.push_back(&f);
  std::size_t seen = 0;
  std::size_t offset = 0;
  for (int pages = 0;; ++pages) {
    // Ends the loop if paging never finishes. Each page holds at least one line, so 300 lines need
    // at most 300 pages.
    ASSERT_LT(pages, 300);
    auto page = design_graph::checks_answer(*fx.graph, &fx.board, refs, {}, CheckQuery{.page = {.offset = offset, .detail = true}});
    ASSERT_TRUE(page);
    EXPECT_LE(page->dump().size(), 6000u);
    ASSERT_FALSE((*page)["lines"].empty());
    // The first line of a page must be the one right after the last line of the page before. This
    // catches both a skipped and a repeated line at the page break.
    EXPECT_EQ((*page)["lines"][0][4], "Clearance violation " + std::to_string(1000 + seen));
    seen += (*page)["lines"].size();
    if (!page->contains("next_offset")) break;
    offset = (*page)["next_offset"].get<std::size_t>();
    EXPECT_EQ(offset, seen);
  }
  EXPECT_EQ(seen, 300u);
}

// ---- the tool over the kicad-cli stand-in ----

namespace checks_test {

fs::path checks_design_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "design_graph"; }
fs::path checks_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "design_graph_checks"; }

// The netlists of the fixture design, and the fixture DRC and ERC reports;
// `extra` holds further keys per sub-command ("pcb drc", "sch erc").
json checks_scenario(json extra = json::object()) {
  // Both checks succeed by default with a report from the fixtures. The extra keys are laid over
  // these one at a time, so a test that sets only an exit code for "pcb drc" keeps the default
  // report.
  json per_command = {{"pcb drc", {{"report", (checks_fixtures() / "drc.json").string()}}},
                      {"sch erc", {{"report", (checks_fixtures() / "erc.json").string()}}}};
  for (auto& [command, keys] : extra.items())
    for (auto& [key, value] : keys.items()) per_command[command][key] = value;
  return json{{"netlist",
               {{"kicadsexpr", {{"content", {{"fixture", (checks_design_fixtures() / "board.net").string()}}}}},
                {"kicadxml", {{"content", {{"fixture", (checks_design_fixtures() / "board.xml").string()}}}}}}},
              {"per_command", std::move(per_command)}};
}

class QueryChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(checks_design_fixtures() / "project", proj_, fs::copy_options::recursive);
    tools_.context().options.kicad_cli = standin();
    use({});
  }
  // The stand-in's scenario from now on; the run log goes on.
  void use(json extra) {
    json scenario = checks_scenario(std::move(extra));
    // The log keeps its path across scenarios. Run counts therefore add up over the whole test,
    // and tests compare against running totals.
    scenario["args_log"] = (scenario_.dir / "args.jsonl").string();
    write_file(scenario_.dir / "scenario.json", scenario.dump());
  }
  // Counts the logged runs by their first two arguments, the sub-command. The size is checked
  // first because a logged run could have fewer arguments.
  std::size_t runs_of(const std::string& a, const std::string& b) const {
    std::size_t n = 0;
    for (const auto& run : scenario_.runs())
      if (run.size() >= 2 && run[0] == a && run[1] == b) ++n;
    return n;
  }
  std::size_t drc_runs() const { return runs_of("pcb", "drc"); }
  std::size_t erc_runs() const { return runs_of("sch", "erc"); }
  fs::path root() const { return proj_ / "board.kicad_sch"; }
  fs::path board() const { return proj_ / "board.kicad_pcb"; }
  json on_root(json args) const {
    args["schematic"] = root().string();
    return args;
  }
  // query_checks on the copied project, its answer as it is.
  CallToolResult checks(json args) { return tools_.call("query_checks", on_root(std::move(args))); }
  // Its answer, which must not be a refusal.
  json query(json args) { return tools_.ok("query_checks", on_root(std::move(args))); }
  // The message of a structured error, else the plain text.
  std::string failed(json args) {
    const std::string text = tools_.refused_text("query_checks", on_root(std::move(args)));
    json b = json::parse(text, nullptr, false);
    return b.is_object() ? b["message"].get<std::string>() : text;
  }
  // Opens the graph through the tool's own context, so while the design is unchanged this is the
  // cached graph the tool works on, and its drc_run and erc_run cells can be inspected. Gives null
  // after recording a failure.
  SharedDesignGraph graph() {
    auto load = open_design_graph(tools_.context(), root().string());
    EXPECT_TRUE(load);
    return load ? load->graph : nullptr;
  }
  // A design file saved again with other text: the next call builds a new graph.
  void touch_design(const std::string& mark) {
    // The mark goes into the project file, which is part of the design hash. Pass a new mark each
    // time: the same text again would leave the hash, and so the graph with its stored runs, as
    // they are.
    write_file(proj_ / "board.kicad_pro", "{\"meta\": {\"filename\": \"board.kicad_pro\", \"version\": 3}, \"mark\": \"" +
                                              mark + "\"}\n");
  }

  TempFolder tmp_;
  EnvGuard tmpdir_{tolvane::test::kTempDirVariable, tmp_.path().c_str()};
  Scenario scenario_;
  tolvane::test::IsolatedState state_;
  TempFolder dir_;
  fs::path proj_ = dir_ / "proj";
  tolvane::test::ToolCall tools_{{"design_graph"}};
};

}  // namespace checks_test

TEST_F(QueryChecks, FindingsOfBothChecksTiedToThePartsAndNets) {
  json s = query(json::object());
  // Four findings of the DRC and three of the ERC, as the quantities in the lines add up.
  EXPECT_EQ(s["match_count"], 7);
  EXPECT_EQ(s["lines"], json::parse(R"([["drc","clearance","error",1],["drc","missing_footprint","warning",1],
      ["drc","silk_over_copper","warning",1],["drc","unconnected_items","error",1],["erc","label_dangling","warning",1],
      ["erc","pin_not_connected","error",1],["erc","power_pin_not_driven","error",1]])"));
  EXPECT_EQ(s["drc"], json::parse(R"({"errors":2,"warnings":2,"untied_items":0})"));
  EXPECT_EQ(s["erc"], json::parse(R"({"errors":2,"warnings":1,"untied_items":0})"));
  EXPECT_FALSE(s.contains("not_checked"));
  EXPECT_EQ(s["excludes_unsaved_editor_state"], true);

  struct Case {
    json arguments;
    std::size_t matches;
  };
  for (const auto& c : std::vector<Case>{{{{"reference", "U1"}}, 2},
                                         {{{"reference", "R"}}, 2},
                                         {{{"reference", "U7"}}, 1},
                                         {{{"net", "/Power/VIN"}}, 2},
                                         {{{"net", "VIN"}}, 2},
                                         {{{"net", "/A/B"}}, 1},
                                         {{{"net", "SW"}}, 1},
                                         {{{"severity", "warning"}}, 3},
                                         {{{"check", "erc"}, {"severity", "error"}}, 2}})
    EXPECT_EQ(query(c.arguments)["match_count"], c.matches) << c.arguments.dump();

  json clearance = query({{"rule", "clearance"}, {"detail", true}});
  // The raw string has the delimiter x because the description ends in a bracket followed by a
  // quote, which would close a plain raw string too early.
  EXPECT_EQ(clearance["lines"], json::parse(R"x([["drc","clearance","error",1,
      "Clearance violation (netclass 'Power' clearance 0.2000 mm; actual 0.1500 mm)","R1",["/Power/VIN","GND"],
      ["Pad 1 [/Power/VIN] of R1 on F.Cu @ 109.175,60","Track [GND] on F.Cu, length 3.0000 mm @ 110,61.5"]]])x"));
  json label = query({{"rule", "label_dangling"}, {"detail", true}});
  EXPECT_EQ(label["lines"][0][4], "Label not connected to anything");
  // The label's text holds just a name; the net is found through the sheet it is on.
  EXPECT_EQ(label["lines"][0][6], json::array({"/Power/SW"}));
  // The checks ran once: every query above reused them.
  EXPECT_EQ(drc_runs(), 1u);
  EXPECT_EQ(erc_runs(), 1u);
  EXPECT_EQ(failed({{"reference", "Q5"}}),
            "Argument 'reference' is invalid: no part by this name in the design or on its board");
}

TEST_F(QueryChecks, ConcurrentCallsShareOneRunOfEachCheck) {
  // Built before the runs are held, so that the first call below goes straight to the checks and
  // its cells can be watched through g.
  SharedDesignGraph g = graph();
  ASSERT_TRUE(g);
  const fs::path gate = tmp_ / "gate";
  use({{"pcb drc", {{"hold_until", gate.string()}}}, {"sch erc", {{"hold_until", gate.string()}}}});
  auto wait_until = [](auto done) {
    // Polls with a sleep of one millisecond for up to 20000 rounds, so it gives up after 20
    // seconds or somewhat more. The condition is asked once more at the end, and that is the
    // result.
    for (int i = 0; i < 20000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };
  CallToolResult first, second;
  std::thread a([&] { first = checks(json::object()); });
  // Both runs of the first call have started and are held.
  ASSERT_TRUE(wait_until([&] { return drc_runs() == 1 && erc_runs() == 1; }));
  std::thread b([&] { second = checks(json::object()); });
  // The second call waits on both cells instead of starting kicad-cli.
  ASSERT_TRUE(wait_until([&] { return g->drc_run.waiting_for_testing() == 1 && g->erc_run.waiting_for_testing() == 1; }));
  // Opened only once the second call is known to be waiting. Opened sooner, the second call could
  // arrive after the runs had ended and would show just a reuse of stored results.
  write_file(gate, "open");
  a.join();
  b.join();
  ASSERT_FALSE(first.is_error) << *first.first_text();
  ASSERT_FALSE(second.is_error) << *second.first_text();
  EXPECT_EQ(*first.first_text(), *second.first_text());
  EXPECT_EQ(drc_runs(), 1u);
  EXPECT_EQ(erc_runs(), 1u);

  // A second identical call runs nothing; after a design file changed, both run again.
  EXPECT_EQ(checks_body(checks(json::object()))["match_count"], 7);
  EXPECT_EQ(drc_runs(), 1u);
  EXPECT_EQ(erc_runs(), 1u);
  touch_design("changed");
  EXPECT_EQ(query(json::object())["match_count"], 7);
  EXPECT_EQ(drc_runs(), 2u);
  EXPECT_EQ(erc_runs(), 2u);
  // The changed design has another graph object with empty cells of its own, which is why both
  // checks had to run again.
  EXPECT_NE(graph(), g);
}

TEST_F(QueryChecks, AFailedErcKeepsTheStoredDrc) {
  use({{"sch erc", {{"exit_code", 1}, {"stderr", "Failed to load schematic"}, {"output", "missing"}}}});
  EXPECT_EQ(failed(json::object()), "KiCad's ERC failed: kicad-cli exited with 1:\nstderr:\nFailed to load schematic");
  // The graph itself was built before the ERC failed and stays cached. Its DRC cell is filled and
  // its ERC cell is empty, so a later call has to make up only what is missing.
  SharedDesignGraph g = graph();
  EXPECT_TRUE(g->drc_run.get());
  EXPECT_FALSE(g->erc_run.get());
  EXPECT_EQ(drc_runs(), 1u);
  EXPECT_EQ(erc_runs(), 1u);

  use({});
  EXPECT_EQ(query(json::object())["match_count"], 7);
  EXPECT_EQ(drc_runs(), 1u);  // only the ERC ran again
  EXPECT_EQ(erc_runs(), 2u);
  // The result went into the same graph that held the DRC since the failed call; no new graph was
  // built for the second try.
  EXPECT_TRUE(g->erc_run.get());

  // A failed DRC beside a working ERC: the DRC's failure, the ERC stored.
  touch_design("drc fails");
  use({{"pcb drc", {{"exit_code", 3}}}});
  EXPECT_EQ(failed(json::object()), "KiCad's DRC failed: kicad-cli exited with 3:\nno diagnostic output");
  SharedDesignGraph h = graph();
  EXPECT_FALSE(h->drc_run.get());
  EXPECT_TRUE(h->erc_run.get());
  // Both failing: the DRC's failure is the answer.
  touch_design("both fail");
  use({{"pcb drc", {{"exit_code", 3}}}, {"sch erc", {{"exit_code", 4}}}});
  EXPECT_EQ(failed(json::object()), "KiCad's DRC failed: kicad-cli exited with 3:\nno diagnostic output");
}

TEST_F(QueryChecks, ADesignSavedDuringARunStoresNothing) {
  struct Case {
    std::string check;
    std::string command;
    fs::path saved;
    std::string step;
  };
  for (const auto& c : std::vector<Case>{{"erc", "sch erc", proj_ / "power.kicad_sch", "the ERC ran"},
                                         {"drc", "pcb drc", proj_ / "board.kicad_pcb", "the DRC ran"}}) {
    // Gives this round a graph with empty cells. A result stored by the round before would be
    // reused, and the check that is meant to be disturbed wouldn't run.
    touch_design(c.check);
    SharedDesignGraph g = graph();
    // One more newline at the end is enough to count as a changed file, while the text stays
    // readable for the next call.
    const std::string saved_text = read_file(c.saved) + "\n";
    use({{c.command, {{"rewrite", {{"path", c.saved.string()}, {"content", saved_text}}}}}});
    CallToolResult r = checks({{"check", c.check}});
    ASSERT_TRUE(r.is_error) << c.check;
    json b = checks_body(r);
    EXPECT_EQ(b["message"], root().string() + " changed while " + c.step +
                                ", so the result can't be trusted. Retry once the files stop changing.");
    EXPECT_EQ(b["error"]["kind"], "stale_target");
    EXPECT_EQ(b["error"]["reason"], "design files changed while " + c.step);
    EXPECT_FALSE(g->drc_run.get());
    EXPECT_FALSE(g->erc_run.get());

    // The next call works on a new graph and runs the check again.
    use({});
    // A baseline is needed because the log goes on through both rounds and already holds the
    // disturbed run.
    const std::size_t before = c.check == "drc" ? drc_runs() : erc_runs();
    EXPECT_FALSE(checks({{"check", c.check}}).is_error);
    EXPECT_EQ(c.check == "drc" ? drc_runs() : erc_runs(), before + 1);
    EXPECT_NE(graph(), g);
  }
}

TEST_F(QueryChecks, NothingIsLeftBehindAndAUsersReportIsUntouched) {
  // A report of the user's own that already lies in the project folder. It must come through both
  // a working and a failing call byte for byte.
  const std::string mine = "{\"my\": \"own DRC report\"}\n";
  write_file(proj_ / "board.drc.json", mine);
  // Listed after the user's report is written, so that file is part of what must still be there.
  // The project file changed later on exists already and adds no name.
  const auto before = entries(proj_);
  EXPECT_EQ(query(json::object())["match_count"], 7);
  touch_design("failing ERC");
  // The failing run checks that the temporary folder is removed on the error path as well.
  use({{"sch erc", {{"exit_code", 2}}}});
  EXPECT_TRUE(checks(json::object()).is_error);
  EXPECT_EQ(entries(proj_), before);
  EXPECT_EQ(read_file(proj_ / "board.drc.json"), mine);
  EXPECT_TRUE(entries(tmp_.path()).empty()) << entries(tmp_.path()).size();
  // The DRC was told to write its report elsewhere.
  for (const auto& run : scenario_.runs())
    if (run.size() > 3 && run[0] == "pcb") {
      EXPECT_EQ(run[2], "--output");
      // The report lies two levels below the temporary folder: each DRC gets a folder of its own
      // in there, and the report goes into that.
      EXPECT_EQ(fs::path(run[3]).parent_path().parent_path(), tmp_.path());
    }
}

TEST_F(QueryChecks, ErcCleanUpFailuresComeFirstAndStoreNothing) {
  SharedDesignGraph g = graph();
  // The wording comes from the system library and differs between platforms, so it is fetched and
  // not written out.
  const std::string busy = std::make_error_code(std::errc::device_or_resource_busy).message();
  // Really deletes the folder but reports an error. The failure path is exercised without leaving
  // a folder behind.
  cli::RemoveFolder failing = [](const fs::path& p) {
    fs::remove_all(p);
    return std::make_error_code(std::errc::device_or_resource_busy);
  };
  auto ran = run_erc_to_temp_report(*g, tools_.context(), failing);
  ASSERT_FALSE(ran);
  // The ERC itself worked, yet a failed clean-up makes the whole run fail, and its findings are
  // not stored.
  EXPECT_EQ(*answer_of(ran.error()).first_text(), "KiCad's ERC failed: failed to clean up temporary ERC report directory: " + busy);
  EXPECT_FALSE(g->erc_run.get());

  use({{"sch erc", {{"exit_code", 3}}}});
  auto both = run_erc_to_temp_report(*g, tools_.context(), failing);
  ASSERT_FALSE(both);
  // When both go wrong, neither error hides the other: the clean-up failure is named first and the
  // exit of kicad-cli follows.
  EXPECT_EQ(*answer_of(both.error()).first_text(),
            "KiCad's ERC failed: also failed to clean up the temporary ERC report: failed to clean up temporary ERC "
            "report directory: " + busy + ": kicad-cli exited with 3:\nno diagnostic output");
  EXPECT_FALSE(g->erc_run.get());

  use({});
  // Without a third argument the folder is removed in the normal way. The returned pointer is the
  // one in the cell, so the caller and later calls share one stored run.
  auto stored = run_erc_to_temp_report(*g, tools_.context());
  ASSERT_TRUE(stored);
  EXPECT_EQ(g->erc_run.get(), *stored);
  EXPECT_EQ((*stored)->findings.size(), 3u);
  EXPECT_TRUE((*stored)->notes.empty());
  // Neither failed attempt was stored, so each of the three calls had to run the ERC.
  EXPECT_EQ(erc_runs(), 3u);
}

TEST_F(QueryChecks, RefusalsBeforeAnythingRuns) {
  // The values are compared exactly: "DRC" and "Error" are refused for their capitals, and "both"
  // is no value either, since both checks are asked for by leaving the argument out.
  for (const json& args : {json{{"check", "DRC"}}, json{{"check", "both"}}, json{{"severity", "Error"}}}) {
    CallToolResult r = checks(args);
    ASSERT_TRUE(r.is_error) << args.dump();
    EXPECT_EQ(checks_body(r)["error"]["kind"], "invalid_argument") << args.dump();
  }
  // The body refuses them on its own, check before severity.
  const auto tools = design_graph_tools();
  // Pins the tool's position in the list, which is counted from zero.
  ASSERT_EQ(tools[7].name, "query_checks");
  struct Case {
    json args;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {{{"check", "DRC"}}, "Argument 'check' is invalid: must be drc or erc"},
           {{{"check", "both"}, {"severity", "Error"}}, "Argument 'check' is invalid: must be drc or erc"},
           {{{"severity", "Error"}}, "Argument 'severity' is invalid: must be error or warning"}}) {
    json args = c.args;
    args["schematic"] = root().string();
    auto r = tools_.handle("query_checks", args);
    ASSERT_TRUE(r) << c.args.dump();
    EXPECT_EQ(checks_body(*r)["message"], c.message);
    EXPECT_EQ(checks_body(*r)["error"]["kind"], "invalid_argument");
  }
  // Nothing ran: not even the netlist exports of the graph.
  EXPECT_TRUE(scenario_.runs().empty());
  // A check or severity of another type counts as not given.
  auto r = tools_.handle("query_checks", on_root({{"check", 1}, {"severity", false}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(checks_body(*r)["match_count"], 7);
}

TEST_F(QueryChecks, ADesignWithoutABoard) {
  fs::remove(board());
  json s = query(json::object());
  // When no check is named, a missing board is not an error: the ERC is answered alone, and this
  // note keeps the absent DRC from being taken for zero findings.
  EXPECT_EQ(s["not_checked"], json::array({"drc: this design has no board beside its root"}));
  EXPECT_EQ(s["match_count"], 3);
  EXPECT_FALSE(s.contains("drc"));
  EXPECT_EQ(erc_runs(), 1u);
  // Without a board, the reference check skips it.
  EXPECT_EQ(failed({{"reference", "C9"}}),
            "Argument 'reference' is invalid: no part by this name in the design or on its board");

  // Asked for by name, the DRC can't be replaced by a note, so the same missing board is now an
  // error that gives the path where it was looked for.
  CallToolResult r = checks({{"check", "drc"}});
  ASSERT_TRUE(r.is_error);
  json b = checks_body(r);
  EXPECT_EQ(b["message"], "This design has no board beside its root: " + board().string());
  EXPECT_EQ(b["error"]["kind"], "file_not_found");
  EXPECT_EQ(drc_runs(), 0u);
  EXPECT_FALSE(graph()->drc_run.get());
}

TEST_F(QueryChecks, AnUnreadableBoardFailsAnErcOnlyCall) {
  // The brackets are balanced, so this file parses, unlike the cut-off boards of the build tests.
  // It is refused because its footprint has no position.
  write_file(board(), "(kicad_pcb\n\t(version 20241229)\n\t(footprint \"X\"\n\t\t(layer \"F.Cu\")\n\t)\n)\n");
  EXPECT_EQ(failed({{"check", "erc"}}), board().string() + " couldn't be read: footprint  has no position");
  // The board is needed even for an ERC-only query, so the call fails although the ERC ran. The
  // order matters: the ERC is stored first and isn't lost with the failure.
  EXPECT_EQ(erc_runs(), 1u);
  EXPECT_TRUE(graph()->erc_run.get());  // the ERC itself is kept
  EXPECT_EQ(failed({{"check", "erc"}}), board().string() + " couldn't be read: footprint  has no position");
  // The second call found the stored ERC and went straight to the board, which failed again.
  // Mending the board would be all that is needed.
  EXPECT_EQ(erc_runs(), 1u);
  EXPECT_EQ(drc_runs(), 0u);
}

TEST_F(QueryChecks, WhatTheDrcDidNotReport) {
  struct Case {
    json drc;
    std::vector<std::string> notes;
  };
  const std::string parity_message = "Failed to fetch schematic netlist for parity tests";
  // An absent section gives a note of its own. An empty parity section is doubtful only when
  // kicad-cli also printed that it couldn't fetch the netlist; without that message, as in the
  // last case, the same report is a checked zero and gives no note.
  const std::vector<Case> cases = {
      {{{"report", (checks_fixtures() / "drc_without_sections.json").string()}},
       {"drc: this kicad-cli didn't report unconnected_items", "drc: this kicad-cli didn't report schematic_parity"}},
      {{{"report", (checks_fixtures() / "drc_empty_parity.json").string()}, {"stderr", parity_message + "\n"}},
       {"drc: this kicad-cli didn't report schematic_parity",
        "kicad-cli reported \"" + parity_message + "\" for " + board().string() +
            ": the parity test reads the project's root schematic " + root().string() +
            " (which exists but could not be read for parity), so the empty parity result it wrote is not a checked "
            "zero"}},
      {{{"report", (checks_fixtures() / "drc_empty_parity.json").string()}}, {}},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The counter makes each mark different. Otherwise the DRC stored for the first case would
    // answer the others, and their reports would never be read.
    touch_design("notes " + std::to_string(n++));
    use({{"pcb drc", c.drc}});
    json s = query({{"check", "drc"}});
    if (c.notes.empty()) {
      EXPECT_FALSE(s.contains("not_checked")) << c.drc.dump();
    } else {
      // The whole array is compared, so the order of the notes counts: unconnected_items comes
      // before schematic_parity.
      EXPECT_EQ(s["not_checked"], json(c.notes)) << c.drc.dump();
    }
  }
  // The notes of the DRC come after the board note and before nothing of the ERC's.
  touch_design("both");
  use({{"pcb drc", cases[0].drc}});
  json both = query(json::object());
  EXPECT_EQ(both["not_checked"], json(cases[0].notes));
  // The ERC fixture gives three findings, so the DRC report without those two sections adds one.
  EXPECT_EQ(both["match_count"], 4);
}
