// The part and net queries over a whole design and one part in its circuit:
// the amount reader, query_components, query_nets and get_component_context,
// on the fixture design (queries.net / queries.xml) and on graphs made to
// measure for the size limits; then each tool through the call pipeline
// with the kicad-cli stand-in.
#include <gtest/gtest.h>

#include <cmath>

#include "../../support/cli_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/tool_call.hpp"
#include "../../../src/tools/design_graph/tools.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/graph/queries.hpp"
#include "tolvane_core/graph/single_pin.hpp"

using namespace tolvane::core;
using tolvane::Result;
using tolvane::core::design_graph::json_compact_text;
using tolvane::core::design_graph::kAnswerTextBudget;
using tolvane::test::answer_of;

namespace dgq_test {

namespace fs = std::filesystem;

fs::path dgq_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "design_graph"; }

// The fixture design as the build assembles it, off-board parts included.
std::shared_ptr<DesignGraph> dgq_fixture_graph() {
  // The stream after a gtest check is evaluated only when the check fails, so error() isn't
  // touched on a good result. EXPECT stands here rather than ASSERT because a fatal assertion
  // returns without a value, which a function returning a graph can't do.
  auto netlist = tolvane::sexp::read_kicad_netlist(cli_test::read_file(dgq_fixtures() / "queries.net"));
  EXPECT_TRUE(netlist) << netlist.error().message();
  auto graph = assemble_design_graph("/p/board.kicad_sch", std::string(64, 'b'), {"/p/board.kicad_sch"},
                                     std::move(*netlist), 3);
  EXPECT_TRUE(graph) << graph.error().message();
  // The XML reader takes the parts already assembled from the first netlist, so this step has to
  // follow assemble_design_graph. What it returns becomes off_board_parts; the fixture tests count
  // two of them, H1 and R10, beside the 17 in parts.
  auto off = read_xml_netlist(cli_test::read_file(dgq_fixtures() / "queries.xml"), (*graph)->parts);
  EXPECT_TRUE(off) << off.error().message();
  (*graph)->off_board_parts = std::move(*off);
  return *graph;
}

// The fixture is read and assembled on the first call and then shared by the tests that ask for
// it. It is handed out as const because a change made in one test would show in the others; tests
// that need other contents build their own graph.
const DesignGraph& dgq_design() {
  static const std::shared_ptr<DesignGraph> graph = dgq_fixture_graph();
  return *graph;
}

// Parsing with exceptions turned off gives a discarded value for malformed text, and an answer
// without text gives null. Either way a bad body shows up as a failed comparison in the calling
// test instead of a parse exception.
json dgq_body(const CallToolResult& r) {
  const std::string* text = r.first_text();
  return text ? json::parse(*text, nullptr, false) : json();
}

// The two queries as their tools read the arguments.
Result<json> query_components_body(const DesignGraph& graph, const json& args) {
  // Reading the arguments and answering from the graph are separate steps, and each can refuse. A
  // bad offset fails here before the design is looked at, while an unknown variant or sheet can
  // only be refused once the graph is at hand.
  TOLVANE_ASSIGN_OR_RETURN(auto query, design_graph::read_component_query(args));
  return design_graph::components_answer(graph, query);
}
// The net reader takes the whole argument set of the tool, schematic included, so a path is filled
// in here. Only request.query goes on to the answer, which comes from the graph passed in. The
// arguments are taken by value so that the caller's case stays as written for failure messages.
Result<json> query_nets_body(const DesignGraph& graph, json args) {
  args["schematic"] = "board.kicad_sch";
  TOLVANE_ASSIGN_OR_RETURN(auto request, design_graph::read_query_nets(args));
  return design_graph::nets_answer(graph, request.query);
}

// For arguments that should be accepted. A refusal is reported with the arguments and the refusal
// text, and null comes back, so the comparisons that follow fail as well.
json dgq_components(json args) {
  auto answer = query_components_body(dgq_design(), args);
  EXPECT_TRUE(answer) << args.dump() << " -> " << *answer_of(answer.error()).first_text();
  return answer ? *answer : json();
}

// For arguments that should be refused; gives the message a caller of the tool would read. If the
// query succeeds after all, the empty string returned can't equal an expected message, so the
// comparison fails beside the check above it.
std::string dgq_components_refusal(json args) {
  auto answer = query_components_body(dgq_design(), args);
  EXPECT_FALSE(answer) << args.dump();
  return answer ? std::string() : dgq_body(answer_of(answer.error()))["message"].get<std::string>();
}

json dgq_nets(const DesignGraph& graph, json args) {
  auto answer = query_nets_body(graph, args);
  EXPECT_TRUE(answer) << args.dump() << " -> " << answer.error().message();
  return answer ? *answer : json();
}

// The names of the nets a query finds, through its detail table.
std::vector<std::string> dgq_net_names(json args) {
  args["detail"] = true;
  json answer = dgq_nets(dgq_design(), args);
  std::vector<std::string> names;
  for (const auto& row : answer["nets"]) names.push_back(row["name"]);
  // match_count covers all matches while the table holds one page. Equal sizes prove that the list
  // is complete, so the callers can compare whole name lists without following next_offset.
  EXPECT_EQ(names.size(), answer["match_count"].get<std::size_t>()) << args.dump();
  return names;
}

// Calls the context record directly, without the tool's lookup of off-board parts and similar
// references. The reference must therefore be that of a part in the graph; variant and filter are
// passed on as given, and left out they mean the base design and all pins.
json dgq_context(const DesignGraph& graph, std::string_view reference, std::optional<std::string> variant = {},
                 std::optional<std::string> filter = {}) {
  auto part = part_by_reference(graph, reference);
  EXPECT_TRUE(part);
  auto answer = design_graph::component_context_record(graph, **part, variant, filter);
  EXPECT_TRUE(answer) << answer.error().message();
  return answer ? *answer : json();
}

}  // namespace dgq_test

using namespace dgq_test;

// ---- amounts ----

TEST(DesignGraphAmounts, WordsReadAsAmountsOrNot) {
  struct Case {
    const char* word;
    std::optional<double> amount;
  };
  // A multiplier letter may stand for the decimal point: 4K7 is 4.7 times 1000, and 1k500 is 1500,
  // but a fourth digit after the letter (1k5000) is refused. A comma is a decimal mark, so 1,000
  // is 1. Case tells 1M from 1m, and 047 fails on its leading zero. The literals before "F" are
  // split because F is a hex digit and would otherwise be taken into the escape.
  const std::vector<Case> cases = {
      {"4.7k", 4700},         {"4K7", 4700},       {"4,7k", 4700},     {"4700", 4700},    {"4.7k\xCE\xA9", 4700},
      {"4.7K\xE2\x84\xA6", 4700},  // the ohm sign lowercases to omega too
      {"100nF", 1e-7},        {"2R2", 2.2},        {"0R1", 0.1},       {"10uH", 1e-5},    {"10\xC2\xB5" "F", 1e-5},
      {"10\xCE\xBC" "F", 1e-5}, {"1M", 1e6},       {"1m", 1e-3},       {"1G", 1e9},       {"22p", 22e-12},
      {"1,000", 1},           {"1k5", 1500},       {"1K50", 1500},     {"1k500", 1500},   {"1k5ohm", 1500},
      {"2.2kOhms", 2200},     {"0", 0},            {"5", 5},           {"0.1", 0.1},      {"0,1", 0.1},
      {".5", 0.5},            {"", std::nullopt},  {"k", std::nullopt}, {"k7", std::nullopt},
      {"R47", std::nullopt},  {"047", std::nullopt}, {"1k5000", std::nullopt}, {"4k7000", std::nullopt},
      {"4.7k5", std::nullopt}, {"1MEG", std::nullopt}, {"10V", std::nullopt}, {"1e3", std::nullopt},
      {"1.", std::nullopt},   {"1,", std::nullopt}, {"1,000.5", std::nullopt}, {"4.7 k", std::nullopt},
      {"1g", std::nullopt},   {"10kk", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_amount(c.word);
    // A fatal check, since the next step dereferences the result. It also covers the refused
    // words, for which both sides have to be empty.
    ASSERT_EQ(got.has_value(), c.amount.has_value()) << c.word;
    if (c.amount) {
      EXPECT_TRUE(amounts_match(*got, *c.amount)) << c.word << ": " << *got;
    }
  }
}

TEST(DesignGraphAmounts, ValueTextsGiveTheirAmountsWordByWord) {
  struct Case {
    const char* text;
    std::vector<double> amounts;
  };
  // Words that are no amount drop out: 50V, 1% and 0805 leave nothing behind. Slash, underscore,
  // semicolon and parentheses separate words, so "1k/2k2_3R3;(4u7)" gives four amounts in the
  // order written. Joining "22 1k" as "4.7 k" is joined would read 221k, hence the rule about a
  // leading digit.
  const std::vector<Case> cases = {
      {"100n 50V", {1e-7}},
      {"4.7 k\xCE\xA9", {4700}},  // the unit word joins the number before it
      {"100 nF", {1e-7}},
      {"10uF 25V 0805", {1e-5}},
      {"4k7 1%", {4700}},
      {"1k/2k2_3R3;(4u7)", {1000, 2200, 3.3, 4.7e-6}},
      {",4k7,", {4700}},
      {"22 1k", {22, 1000}},  // a next word beginning with a digit stays its own
      {"LDO 3.3", {3.3}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto got = parse_amounts(c.text);
    ASSERT_EQ(got.size(), c.amounts.size()) << c.text;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(amounts_match(got[i], c.amounts[i])) << c.text << " " << i;
  }
  // The tolerance is relative to the larger amount.
  EXPECT_TRUE(amounts_match(4700, 4700 * (1 + 0.9e-9)));
  // These pairs hold the limit between 0.9e-9 and 1.1e-9 of the amount. For 4700 that is a
  // difference near 4.7e-6, for 1e-7 one near 1e-16. An absolute tolerance that suited the first
  // would let quite different capacitor values pass as equal.
  EXPECT_FALSE(amounts_match(4700, 4700 * (1 + 1.1e-9)));
  EXPECT_TRUE(amounts_match(1e-7, 1e-7 * (1 - 0.9e-9)));
  EXPECT_FALSE(amounts_match(1e-7, 1e-7 * (1 - 1.1e-9)));
  // With two zeros the relative tolerance is itself zero, so equality has to count as a match; a
  // strict less-than would refuse it.
  EXPECT_TRUE(amounts_match(0, 0));
  auto first = parse_amounts("100n 50V");
  ASSERT_EQ(first.size(), 1u);
  // Much stricter than amounts_match: EXPECT_DOUBLE_EQ allows four units in the last place. The
  // parsed amount has to be nearly the same double as the literal, not just within the matching
  // tolerance.
  EXPECT_DOUBLE_EQ(first[0], 1e-7);
}

// ---- query_components ----

TEST(DesignGraphComponentQuery, CountsWithoutDetail) {
  json all = dgq_components(json::object());
  EXPECT_EQ(all["match_count"], 19);  // 17 on the board, H1 and R10 off it
  // Three fewer than the parts, because R7 to R10 share one BOM line: 19 - 4 + 1 = 16.
  EXPECT_EQ(all["line_count"], 16);
  // C1 and C2 carry an LCSC number, R1, R7 to R10 and U1 an MPN: 2 + 5 + 1 = 8. A number of either
  // kind is enough.
  EXPECT_EQ(all["with_part_number"], 8);
  EXPECT_EQ(all["by_prefix"], (json{{"C", 3}, {"H", 1}, {"R", 11}, {"RN", 1}, {"TP", 1}, {"U", 2}}));
  EXPECT_FALSE(all.contains("variant"));
  EXPECT_FALSE(all.contains("lines"));
  EXPECT_EQ(all["connectivity_source"], "kicad_netlist");
  EXPECT_EQ(all["design_hash"], std::string(64, 'b'));
  EXPECT_EQ(all["warnings"], json::array());

  // A filter that finds nothing is an answer with zero counts and an empty object, not a refusal
  // and not null.
  json none = dgq_components({{"value", "abc"}});
  EXPECT_EQ(none["match_count"], 0);
  EXPECT_EQ(none["by_prefix"], json::object());
  EXPECT_EQ(dgq_components({{"variant", "Lite"}})["variant"], "Lite");
}

TEST(DesignGraphComponentQuery, FiltersFindTheirParts) {
  struct Case {
    json args;
    std::size_t matches;
    json by_prefix;
  };
  // A value that reads as an amount is compared as an amount, other text as a case-blind part of
  // the value, and a star makes a pattern. A plain reference of letters is the whole prefix, so R
  // leaves RN1 out. An empty reference finds nothing, while an empty footprint finds the 18 parts
  // that have one. In 'text' the star finds nothing. Complementary filters add up to 19: 8 and 11
  // by part number, 14 and 5 by sheet. Null or wrongly typed text filters count as absent.
  const std::vector<Case> cases = {
      // 4K7, 4700, "4.7 kΩ", 4,7k, "4k7 1%" and RN1's 4k7; not 47k.
      {{{"value", "4.7k"}}, 6, {{"R", 5}, {"RN", 1}}},
      {{{"value", "4.7k"}, {"variant", "Lite"}}, 5, {{"R", 4}, {"RN", 1}}},  // R3 is 10k in Lite
      {{{"value", "100n"}}, 2, {{"C", 2}}},                                  // "100n 50V" and "0.1u"
      {{{"value", "1,000"}}, 0, json::object()},                             // the amount 1
      {{{"value", "10k*"}}, 4, {{"R", 4}}},
      {{{"value", "HOLE"}}, 1, {{"H", 1}}},
      {{{"reference", "R"}}, 11, {{"R", 11}}},  // not RN1
      {{{"reference", "u1"}}, 1, {{"U", 1}}},
      {{{"reference", "U*"}}, 2, {{"U", 2}}},
      {{{"reference", ""}}, 0, json::object()},
      {{{"footprint", "0402"}}, 6, {{"C", 2}, {"R", 4}}},
      {{{"footprint", ""}}, 18, {{"C", 3}, {"H", 1}, {"R", 11}, {"RN", 1}, {"U", 2}}},  // TP1 has none
      {{{"footprint", "package_*"}}, 2, {{"U", 2}}},
      {{{"text", "DIODES"}}, 1, {{"U", 1}}},  // a field value
      {{{"text", "ldo"}}, 1, {{"U", 1}}},     // the description
      {{{"text", "nm"}}, 1, {{"H", 1}}},      // an off-board part's field
      {{{"text", "*"}}, 0, json::object()},
      {{{"has_part_number", true}}, 8, {{"C", 2}, {"R", 5}, {"U", 1}}},
      {{{"has_part_number", false}}, 11, {{"C", 1}, {"H", 1}, {"R", 6}, {"RN", 1}, {"TP", 1}, {"U", 1}}},
      {{{"has_part_number", nullptr}}, 19, {{"C", 3}, {"H", 1}, {"R", 11}, {"RN", 1}, {"TP", 1}, {"U", 2}}},
      // Not R11 (DNP and out of the BOM), U2 (DNP), H1 (out of the BOM).
      {{{"bom", true}}, 16, {{"C", 3}, {"R", 10}, {"RN", 1}, {"TP", 1}, {"U", 1}}},
      {{{"bom", true}, {"variant", "Lite"}}, 15, {{"C", 2}, {"R", 10}, {"RN", 1}, {"TP", 1}, {"U", 1}}},
      {{{"sheet", "/Power/"}}, 5, {{"C", 3}, {"R", 1}, {"U", 1}}},
      {{{"sheet", "power"}}, 5, {{"C", 3}, {"R", 1}, {"U", 1}}},
      {{{"sheet", "POWER.kicad_sch"}}, 5, {{"C", 3}, {"R", 1}, {"U", 1}}},
      {{{"sheet", "/"}}, 14, {{"H", 1}, {"R", 10}, {"RN", 1}, {"TP", 1}, {"U", 1}}},
      {{{"sheet", "/"}, {"value", "4.7k"}, {"bom", true}}, 5, {{"R", 4}, {"RN", 1}}},
      {{{"reference", 5}, {"value", json::array()}}, 19, {{"C", 3}, {"H", 1}, {"R", 11}, {"RN", 1}, {"TP", 1}, {"U", 2}}},
  };
  for (const auto& c : cases) {
    json answer = dgq_components(c.args);
    EXPECT_EQ(answer["match_count"], c.matches) << c.args.dump();
    EXPECT_EQ(answer["by_prefix"], c.by_prefix) << c.args.dump();
  }
}

TEST(DesignGraphComponentQuery, RefusalsInArgumentOrder) {
  struct Case {
    json args;
    const char* message;
  };
  // Most cases hold two faults and expect the message of the first, which fixes the order: offset,
  // has_part_number, bom, detail, variant, sheet. The offset 4294967296.0 is a whole number
  // although written as a float, so it passes the integer check and fails on range, being one
  // above the largest 32-bit value. Variant names are matched with their case, so "lite" is not
  // "Lite".
  const std::vector<Case> cases = {
      {{{"offset", -1}, {"has_part_number", "yes"}}, "Argument 'offset' is invalid: must be a non-negative integer"},
      {{{"offset", 4294967296.0}}, "Argument 'offset' is invalid: is out of range for a 32-bit unit number"},
      {{{"has_part_number", "yes"}, {"bom", 1}}, "Argument 'has_part_number' is invalid: must be true or false"},
      {{{"bom", 1}, {"detail", "x"}}, "Argument 'bom' must be a boolean"},
      {{{"detail", "x"}, {"variant", "lite"}}, "Argument 'detail' must be a boolean"},
      {{{"variant", "lite"}, {"sheet", "Nope"}},
       "Variant 'lite' is not defined by this design. Defined variants: [\"Lite\", \"Full\"]"},
      // Refused even though the other criteria match nothing anyway.
      {{{"sheet", "Nope"}, {"value", "abc"}}, "sheet 'Nope' is not in this design. It has: {\"/\", \"/Power/\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(dgq_components_refusal(c.args), c.message) << c.args.dump();
  // The refusal also carries its parts as data, so a client needn't take the message apart. The
  // number 0 is not accepted as false here.
  auto refused = query_components_body(dgq_design(), {{"has_part_number", 0}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(dgq_body(answer_of(refused.error()))["error"],
            (json{{"kind", "invalid_argument"}, {"field", "has_part_number"}, {"reason", "must be true or false"}}));
}

TEST(DesignGraphComponentQuery, BomLinesWithRangesFlagsAndPartNumbers) {
  // Detail swaps the summary counts for the line table. The missing next_offset shows that all 16
  // lines fitted into one answer.
  json all = dgq_components({{"detail", true}});
  EXPECT_FALSE(all.contains("with_part_number"));
  EXPECT_FALSE(all.contains("by_prefix"));
  EXPECT_FALSE(all.contains("next_offset"));
  // The first four columns are fixed. The others are there because some line needs them: R11 and
  // U2 for dnp, H1 and R10 for off_board, C1 for LCSC and R1 for MPN. The rows below have to give
  // their cells in this same order.
  EXPECT_EQ(all["columns"],
            json::array({"quantity", "references", "value", "footprint", "dnp", "off_board", "LCSC", "MPN"}));
  const std::string r0603 = "Resistor_SMD:R_0603_1608Metric";
  const std::string r0402 = "Resistor_SMD:R_0402_1005Metric";
  const std::string c0402 = "Capacitor_SMD:C_0402_1005Metric";
  json expected = json::array({
      json::array({1, "C1", "100n 50V", c0402, false, nullptr, "C1525", nullptr}),
      json::array({1, "C2", "0.1u", c0402, false, nullptr, "C1525", nullptr}),
      json::array({1, "C3", "10uF 25V 0805", "Capacitor_SMD:C_0805_2012Metric", false, nullptr, nullptr, nullptr}),
      json::array({1, "H1", "MountingHole", "MountingHole:MountingHole_3.2mm_M3", false, "H1", nullptr, nullptr}),
      json::array({1, "R1", "4K7", r0603, false, nullptr, nullptr, "RC0603FR-074K7L"}),
      json::array({1, "R2", "4700", r0603, false, nullptr, nullptr, nullptr}),
      json::array({1, "R3", "4.7 k\xCE\xA9", r0603, false, nullptr, nullptr, nullptr}),
      json::array({1, "R4", "4,7k", r0603, false, nullptr, nullptr, nullptr}),
      json::array({1, "R5", "47k", r0603, false, nullptr, nullptr, nullptr}),
      json::array({1, "R6", "4k7 1%", r0603, false, nullptr, nullptr, nullptr}),
      // The off-board R10 joins its equals and is named again in its own cell.
      json::array({4, "R7-R10", "10k", r0402, false, "R10", nullptr, "RC0402FR-0710KL"}),
      json::array({1, "R11", "0R", r0603, true, nullptr, nullptr, nullptr}),
      json::array({1, "RN1", "4k7", "Resistor_SMD:R_Array_Convex_4x0603", false, nullptr, nullptr, nullptr}),
      json::array({1, "TP1", "TestPoint", nullptr, false, nullptr, nullptr, nullptr}),
      json::array({1, "U1", "AP2112K-3.3", "Package_TO_SOT_SMD:SOT-23-5", false, nullptr, nullptr, "AP2112K-3.3TRG1"}),
      json::array({1, "U2", "BME280", "Package_LGA:Bosch_LGA-8_2.5x2.5mm_P0.65mm_ClockwisePinNumbering", true, nullptr,
                   nullptr, nullptr}),
  });
  // Lines are grouped by the value as written, not by its amount: R1 "4K7" and R2 "4700" stay
  // apart, as do C1 and C2 although they share footprint and LCSC number. The rows follow the
  // natural order of their first reference, so R11 comes after R7-R10. The quantities add up to
  // the 19 parts of the summary.
  EXPECT_EQ(all["lines"], expected);

  // Only the columns some line needs; the variant decides values and DNP.
  json lite = dgq_components({{"detail", true}, {"bom", true}, {"variant", "Lite"}, {"sheet", "/Power/"}});
  EXPECT_EQ(lite["variant"], "Lite");
  // The bom filter has removed the unfitted and off-board parts, so those two columns go. C2 is
  // missing from the lines below because Lite doesn't fit it, and R3 shows its Lite value of 10k.
  EXPECT_EQ(lite["columns"], json::array({"quantity", "references", "value", "footprint", "LCSC", "MPN"}));
  EXPECT_EQ(lite["lines"], json::array({
                               json::array({1, "C1", "100n 50V", c0402, "C1525", nullptr}),
                               json::array({1, "C3", "10uF 25V 0805", "Capacitor_SMD:C_0805_2012Metric", nullptr,
                                            nullptr}),
                               json::array({1, "R3", "10k", r0603, nullptr, nullptr}),
                               json::array({1, "U1", "AP2112K-3.3", "Package_TO_SOT_SMD:SOT-23-5", nullptr,
                                            "AP2112K-3.3TRG1"}),
                           }));
  // The same variant without the bom filter keeps C2 in the table. Its DNP flag brings the dnp
  // column back, and MPN disappears because neither capacitor has one.
  json dnp = dgq_components({{"detail", true}, {"variant", "Lite"}, {"value", "100n"}});
  EXPECT_EQ(dnp["columns"], json::array({"quantity", "references", "value", "footprint", "dnp", "LCSC"}));
  EXPECT_EQ(dnp["lines"][1], json::array({1, "C2", "0.1u", c0402, true, "C1525"}));

  // An offset equal to the line count points just past the last line. That gives an empty page
  // without next_offset rather than a refusal, and line_count still tells the total.
  json past = dgq_components({{"detail", true}, {"offset", 16}});
  EXPECT_EQ(past["lines"], json::array());
  EXPECT_FALSE(past.contains("next_offset"));
  EXPECT_EQ(past["line_count"], 16);
}

namespace dgq_test {

// `count` resistors, each its own line: values differ, padded to `width`.
std::shared_ptr<DesignGraph> dgq_many_lines(std::size_t count, std::size_t width) {
  auto g = std::make_shared<DesignGraph>();
  g->root = "/p/board.kicad_sch";
  g->design_hash = std::string(64, 'c');
  g->exporter = "Eeschema 9.0.3";
  for (std::size_t i = 1; i <= count; ++i) {
    DesignPart p;
    p.reference = "R" + std::to_string(i);
    std::string value = "v" + std::to_string(i);
    // At width 20 the value "v1" gets 18 padding bytes. The comparison comes first because the
    // sizes are unsigned: with width 0 the subtraction would wrap round to a huge length.
    p.value = value + std::string(width > value.size() ? width - value.size() : 0, 'x');
    p.sheet_names = "/";
    // The index is taken before push_back, when the size equals the position the part is about to
    // get. It also has to happen before the move, which leaves the reference in an unspecified
    // state.
    g->part_index[p.reference] = g->parts.size();
    g->parts.push_back(std::move(p));
  }
  return g;
}

}  // namespace dgq_test

// Walks the table the way a client would, passing each next_offset back as the next offset. The
// pages have to stay within the budget, follow on from each other without gap or overlap, and be
// as full as the budget allows.
TEST(DesignGraphComponentQuery, LinesArePagedWithinTheBudget) {
  auto g = dgq_many_lines(300, 20);
  std::size_t offset = 0;
  std::vector<std::string> seen;
  // The bound ends the walk if next_offset stopped advancing. The count of 300 after the loop then
  // fails, where an open loop would hang the test run.
  for (int page = 0; page < 50; ++page) {
    auto answer = query_components_body(*g, {{"detail", true}, {"offset", offset}});
    ASSERT_TRUE(answer);
    EXPECT_LE(json_compact_text(*answer), kAnswerTextBudget);
    for (const auto& line : (*answer)["lines"]) seen.push_back(line[1]);
    if (!answer->contains("next_offset")) break;
    const std::size_t next = (*answer)["next_offset"];
    EXPECT_EQ(next, offset + (*answer)["lines"].size());
    // The page is full: one more line would not have fitted.
    json line = json::array({1, "R" + std::to_string(next + 1), g->parts[next].value, nullptr});
    // The row is rebuilt as the answer would write it, with null for the missing footprint. Since
    // parts count from 0 and references from 1, the first part not sent is parts[next] with
    // reference R(next + 1). The extra 1 is the comma between rows, and the check leaves 6 bytes
    // of leeway below the budget.
    EXPECT_GT(json_compact_text(*answer) + json_compact_text(line) + 1, kAnswerTextBudget - 6);
    offset = next;
  }
  ASSERT_EQ(seen.size(), 300u);
  EXPECT_EQ(seen.front(), "R1");
  EXPECT_EQ(seen[9], "R10");  // natural order
  EXPECT_EQ(seen.back(), "R300");

  // A line longer than the budget still comes, alone.
  auto wide = dgq_many_lines(3, 7000);
  // With values of 7000 bytes no line fits. An empty page would send the caller back to the same
  // offset for good, so one line is sent regardless and next_offset moves on to 1.
  auto first = query_components_body(*wide, {{"detail", true}});
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["lines"].size(), 1u);
  EXPECT_EQ((*first)["next_offset"], 1);
}

// The four parts get the same value, so only part number and footprint can separate them. R1 and
// R2 agree in both and merge; R3 differs in its MPN; R4 has the placeholder "~" and a blank
// footprint, which come out as null cells rather than as text.
TEST(DesignGraphComponentQuery, APartNumberFieldSplitsALine) {
  auto g = dgq_many_lines(4, 0);
  for (auto& part : g->parts) {
    part.value = "100n";
    part.footprint = "C_0402";
  }
  g->parts[0].fields["MPN"] = "GRM155";
  g->parts[1].fields["MPN"] = "GRM155";
  g->parts[2].fields["MPN"] = "CL05B104";
  g->parts[3].fields["MPN"] = "~";  // no part number
  g->parts[3].footprint = " ";      // blank: no footprint in the line
  auto answer = query_components_body(*g, {{"detail", true}});
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["columns"], json::array({"quantity", "references", "value", "footprint", "MPN"}));
  // Two references in a row are written with a comma, whereas the four in the fixture's R7-R10
  // become a range.
  EXPECT_EQ((*answer)["lines"], json::array({json::array({2, "R1,R2", "100n", "C_0402", "GRM155"}),
                                             json::array({1, "R3", "100n", "C_0402", "CL05B104"}),
                                             json::array({1, "R4", "100n", nullptr, nullptr})}));
}

// ---- query_nets ----

TEST(DesignGraphNetQuery, CountsByClassAndFilters) {
  json all = dgq_nets(dgq_design(), json::object());
  EXPECT_EQ(all["match_count"], 10);
  EXPECT_EQ(all["pin_count"], 36);
  // A net in two classes is counted once, under the joined name "Default,Power", and not once in
  // each class. That is why the counts add up to match_count, which the loop below checks: 8 + 1 +
  // 1 = 10.
  EXPECT_EQ(all["by_netclass"], (json{{"Default", 8}, {"Default,Power", 1}, {"Power", 1}}));
  std::size_t summed = 0;
  for (const auto& [name, count] : all["by_netclass"].items()) summed += count.get<std::size_t>();
  EXPECT_EQ(summed, all["match_count"]);
  // Without a variant this answer has the key with null, while the component summary leaves the
  // key out.
  EXPECT_EQ(all["variant"], nullptr);
  EXPECT_FALSE(all.contains("nets"));
  EXPECT_EQ(all["exporter"], "Eeschema 9.0.3");

  // The filter compares with each class of a net, ignoring case, so the net in both classes is
  // found next to the one in Power alone.
  json power = dgq_nets(dgq_design(), {{"netclass", "power"}});
  EXPECT_EQ(power["match_count"], 2);
  EXPECT_EQ(power["by_netclass"], (json{{"Default,Power", 1}, {"Power", 1}}));

  using Names = std::vector<std::string>;
  // A net belongs to a sheet through the parts on it, not through its name. /Power/LDO_EN is here
  // because R1 sits on the root sheet, and it is found under the power sheet as well because of
  // U1. /Power/LDO_EN2 joins only R2 and R4, both on the root sheet, so the power sheet doesn't
  // list it despite its name.
  const Names root_nets = {"+VCC_3V3", "/Power/LDO_EN", "/Power/LDO_EN2", "GND", "/AUX", "/SIG", "/OUT", "unconnected"};
  struct Case {
    json args;
    Names names;
  };
  // A pattern has to cover the whole name, so "*_en" stops at LDO_EN, while the plain "ldo_en" is
  // found anywhere in a name and takes LDO_EN2 too. The no_connect filter finds a pin whose full
  // type is "passive no_connect". An empty sheet means the root sheet, and text filters that are
  // null or of another type are ignored, which leaves all ten nets in the graph's order.
  const std::vector<Case> cases = {
      {{{"name", "VCC"}}, {"+VCC_3V3"}},
      {{{"name", "*_en"}}, {"/Power/LDO_EN"}},
      {{{"name", "/power/*"}}, {"/Power/VIN", "/Power/LDO_EN", "/Power/LDO_EN2"}},
      {{{"name", "ldo_en"}}, {"/Power/LDO_EN", "/Power/LDO_EN2"}},
      {{{"name", "zzz"}}, {}},
      {{{"netclass", "DEFAULT"}, {"name", "vin"}}, {"/Power/VIN"}},
      // U2 is not fitted, so its power_in pin on /AUX doesn't count.
      {{{"pin_type", "power_in"}}, {"/Power/VIN", "GND"}},
      {{{"pin_type", "power_out"}}, {"+VCC_3V3"}},
      {{{"pin_type", "no_connect"}}, {"unconnected-(U1-NC-Pad4)"}},
      {{{"sheet", "/"}}, root_nets},
      {{{"sheet", ""}}, root_nets},
      {{{"sheet", "power.kicad_sch"}}, {"+VCC_3V3", "/Power/VIN", "/Power/LDO_EN", "GND", "unconnected-(U1-NC-Pad4)"}},
      {{{"name", 5}, {"netclass", nullptr}, {"sheet", json::array()}}, {"+VCC_3V3", "/Power/VIN", "/Power/LDO_EN",
                                                                          "/Power/LDO_EN2", "GND", "/AUX", "/SIG",
                                                                          "/OUT", "unconnected-(U1-NC-Pad4)",
                                                                          "unconnected"}},
  };
  for (const auto& c : cases) EXPECT_EQ(dgq_net_names(c.args), c.names) << c.args.dump();

  // Each member reads as reference, pin number and value, in the order of the net's pins in the
  // netlist, which is why U1 stands before R1.
  json detail = dgq_nets(dgq_design(), {{"name", "LDO_EN"}, {"detail", true}, {"variant", "Lite"}});
  EXPECT_EQ(detail["variant"], "Lite");
  EXPECT_EQ(detail["nets"], json::array({
                                json{{"name", "/Power/LDO_EN"}, {"class", "Default"}, {"pins", 2},
                                     {"members", json::array({"U1.3 = AP2112K-3.3", "R1.2 = 4K7"})}},
                                json{{"name", "/Power/LDO_EN2"}, {"class", "Default"}, {"pins", 2},
                                     {"members", json::array({"R2.1 = 4700", "R4.1 = 4,7k"})}},
                            }));
  // Ten nets have the indexes 0 to 9, so offset 10 is the first empty page. It is answered like
  // the component table's: no rows, no next_offset and an unchanged total.
  json past = dgq_nets(dgq_design(), {{"detail", true}, {"offset", 10}});
  EXPECT_EQ(past["nets"], json::array());
  EXPECT_FALSE(past.contains("next_offset"));
  EXPECT_EQ(past["match_count"], 10);
  // Unlike the component query, this one keeps its counts beside the detail table, so an empty
  // result shows zero, an empty object and an empty list together.
  json none = dgq_nets(dgq_design(), {{"name", "zzz"}, {"detail", true}});
  EXPECT_EQ(none["pin_count"], 0);
  EXPECT_EQ(none["by_netclass"], json::object());
  EXPECT_EQ(none["nets"], json::array());
}

TEST(DesignGraphNetQuery, BodyRefusals) {
  struct Case {
    json args;
    const char* message;
  };
  // Pin types are compared with their case, so "Passive" is refused though "passive" is a type.
  // The refused netclass lists the single classes, not the joined "Default,Power", since a single
  // class is what the filter takes.
  const std::vector<Case> cases = {
      {{{"pin_type", "Passive"}}, "Argument 'pin_type' is invalid: not a KiCad pin type"},
      {{{"netclass", "HV"}}, "netclass 'HV' is not in this design. It has: {\"Default\", \"Power\"}"},
      {{{"sheet", "Nope"}}, "sheet 'Nope' is not in this design. It has: {\"/\", \"/Power/\"}"},
      // Only on-board parts decide which sheets the nets can be found by.
      {{{"sheet", "/Mech/"}}, "sheet '/Mech/' is not in this design. It has: {\"/\", \"/Power/\"}"},
  };
  for (const auto& c : cases) {
    auto answer = query_nets_body(dgq_design(), c.args);
    ASSERT_FALSE(answer) << c.args.dump();
    EXPECT_EQ(dgq_body(answer_of(answer.error()))["message"], c.message);
  }
  auto refused = query_nets_body(dgq_design(), {{"pin_type", "Passive"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(dgq_body(answer_of(refused.error()))["error"],
            (json{{"kind", "invalid_argument"}, {"field", "pin_type"}, {"reason", "not a KiCad pin type"}}));
}

// The budget covers the whole answer, not just its rows. A long warning repeated on each page has
// to reduce the number of nets per page, or the answer would run over.
TEST(DesignGraphNetQuery, PagesCountTheProvenance) {
  // 120 nets of one pin each, and a warning that makes the provenance long.
  auto g = std::make_shared<DesignGraph>();
  g->root = "/p/board.kicad_sch";
  g->design_hash = std::string(64, 'd');
  g->exporter = "Eeschema 9.0.3";
  // Comes back as the one entry in warnings on each page. Its 900 filler bytes are enough to push
  // an answer past the budget if the paging counted rows alone.
  g->board_warning = "/p/board.kicad_pcb couldn't be read, so board distances weren't checked: " + std::string(900, 'w');
  DesignPart r;
  r.reference = "R1";
  r.value = "1k";
  r.sheet_names = "/";
  g->parts.push_back(r);
  g->part_index["R1"] = 0;
  for (std::size_t i = 0; i < 120; ++i) {
    DesignNet net;
    net.name = "/N" + std::to_string(i) + std::string(40, 'n');
    net.nodes.push_back(DesignPin{"R1", std::to_string(i + 1), "passive", std::nullopt, false});
    // Taken before the push_back below, while size() is still the index the new net will get.
    // Swapping the two steps would link R1 to the net after the right one.
    g->nets_of_part["R1"].insert(g->nets.size());
    g->nets.push_back(std::move(net));
  }
  std::size_t offset = 0;
  std::size_t listed = 0;
  for (int page = 0; page < 20; ++page) {
    json answer = dgq_nets(*g, {{"detail", true}, {"offset", offset}});
    EXPECT_LE(json_compact_text(answer), kAnswerTextBudget);
    EXPECT_EQ(answer["warnings"].size(), 1u);
    ASSERT_FALSE(answer["nets"].empty());
    EXPECT_EQ(answer["nets"][0]["name"], g->nets[offset].name);
    listed += answer["nets"].size();
    if (!answer.contains("next_offset")) break;
    // Full: the next row would not have fitted beside the provenance.
    const std::size_t row = json_compact_text(json{{"name", g->nets[listed].name},
                                                   {"class", nullptr},
                                                   {"pins", 1},
                                                   {"members", json::array({"R1." + std::to_string(listed + 1) +
                                                                            " = 1k"})}});
    EXPECT_GT(json_compact_text(answer) + row + 1, kAnswerTextBudget - 6);
    offset = answer["next_offset"];
  }
  EXPECT_EQ(listed, 120u);
}

// ---- get_component_context ----

TEST(DesignGraphComponentContext, APartWithItsNetsAndNeighbours) {
  json u1 = dgq_context(dgq_design(), "U1");
  EXPECT_EQ(u1["detail"], "neighbors");
  EXPECT_EQ(u1["reference"], "U1");
  EXPECT_EQ(u1["value"], "AP2112K-3.3");
  EXPECT_EQ(u1["description"], "600 mA LDO regulator");
  // Part number fields are taken out of the general ones: the MPN shows here and the manufacturer
  // stays in fields, so nothing is sent twice.
  EXPECT_EQ(u1["part_numbers"], (json{{"MPN", "AP2112K-3.3TRG1"}}));
  EXPECT_EQ(u1["fields"], (json{{"Manufacturer", "Diodes"}}));
  EXPECT_EQ(u1["sheet"], "/Power/");
  EXPECT_EQ(u1["sheet_file"], "power.kicad_sch");
  EXPECT_EQ(u1["dnp"], false);
  EXPECT_EQ(u1["variant"], nullptr);
  EXPECT_EQ(u1["variants_changing_this_part"], json::array());
  EXPECT_EQ(u1["pin_count"], 5);
  // Pin 4 is of type "passive no_connect" and counts as passive, so the types add up to the five
  // pins: 1 + 1 + 2 + 1.
  EXPECT_EQ(u1["pin_types"], (json{{"input", 1}, {"passive", 1}, {"power_in", 2}, {"power_out", 1}}));
  EXPECT_EQ(u1["pin_filter"], nullptr);
  EXPECT_EQ(u1["matched_pins"], 5);
  // U1 has five pins on five nets, but pin 4's net exists only to mark it unconnected. It is
  // reported under unconnected_pins and left out of the nets, so 5 matched pins go with 4 matched
  // nets.
  EXPECT_EQ(u1["matched_nets"], 4);
  EXPECT_EQ(u1["unconnected_pins"], json::array({"4 NC passive no_connect"}));
  EXPECT_EQ(u1["design_hash"], std::string(64, 'b'));
  ASSERT_EQ(u1["nets"].size(), 4u);
  std::vector<std::string> nets;
  for (const auto& n : u1["nets"]) nets.push_back(n["net"]);
  // The nets come in the order of the graph, not by pin number; pin 5 on +VCC_3V3 therefore comes
  // first.
  EXPECT_EQ(nets, (std::vector<std::string>{"+VCC_3V3", "/Power/VIN", "/Power/LDO_EN", "GND"}));
  const json& vcc = u1["nets"][0];
  EXPECT_EQ(vcc["pins"], json::array({"5 VOUT power_out"}));
  EXPECT_EQ(vcc["net_pins"], 5);
  // The part's own pin is left out: net_pins is 5, and four neighbours remain beside U1.5.
  EXPECT_EQ(vcc["neighbors"], json::array({"C1.1 = 100n 50V", "C2.1 = 0.1u", "R1.1 = 4K7", "RN1.1 = 4k7"}));
  EXPECT_EQ(u1["nets"][3]["neighbors"].size(), 8u);

  // A two-pin part: every pin listed; an 11-byte "unconnected" is a net.
  json r11 = dgq_context(dgq_design(), "R11");
  EXPECT_EQ(r11["matched_pins"], r11["pin_count"]);
  EXPECT_EQ(r11["dnp"], true);
  EXPECT_EQ(r11["exclude_from_bom"], true);
  EXPECT_EQ(r11["nets"][0]["net"], "/OUT");
  EXPECT_EQ(r11["nets"][1]["net"], "unconnected");
  // A net with no other part still has the neighbors key, as an empty list. A missing key means
  // that the neighbours weren't listed.
  EXPECT_EQ(r11["nets"][1]["neighbors"], json::array());
  EXPECT_EQ(r11["unconnected_pins"], json::array());
}

TEST(DesignGraphComponentContext, PinFilterModes) {
  struct Case {
    const char* filter;
    std::vector<std::string> nets;
    json unconnected;
    std::size_t matched;
  };
  // An exact pin number wins over text. "3" gives pin 3 alone although +VCC_3V3 contains a 3; only
  // when no pin has that number are function and net names searched, ignoring case. "4" matches a
  // pin but no net, since that pin is unconnected. A filter without a match is an empty answer,
  // and an empty filter behaves as none but is returned as given.
  const std::vector<Case> cases = {
      {"1", {"/Power/VIN"}, json::array(), 1},  // an exact pin number, though "VCC_3V3" holds no 1 but names do
      {"gnd", {"GND"}, json::array(), 1},       // by net name and function
      {"EN", {"/Power/LDO_EN"}, json::array(), 1},
      {"vout", {"+VCC_3V3"}, json::array(), 1},  // by function alone
      {"4", {}, json::array({"4 NC passive no_connect"}), 1},
      {"3", {"/Power/LDO_EN"}, json::array(), 1},  // pin 3, not the 3 of +VCC_3V3
      {"zz", {}, json::array(), 0},
      {"", {"+VCC_3V3", "/Power/VIN", "/Power/LDO_EN", "GND"}, json::array({"4 NC passive no_connect"}), 5},
  };
  for (const auto& c : cases) {
    json answer = dgq_context(dgq_design(), "U1", std::nullopt, std::string(c.filter));
    std::vector<std::string> nets;
    for (const auto& n : answer["nets"]) nets.push_back(n["net"]);
    EXPECT_EQ(nets, c.nets) << c.filter;
    EXPECT_EQ(answer["unconnected_pins"], c.unconnected) << c.filter;
    EXPECT_EQ(answer["matched_pins"], c.matched) << c.filter;
    EXPECT_EQ(answer["matched_nets"], c.nets.size()) << c.filter;
    EXPECT_EQ(answer["pin_filter"], c.filter);
    EXPECT_EQ(answer["pin_count"], 5) << c.filter;
    EXPECT_EQ(answer["detail"], "neighbors") << c.filter;
  }
  // This test behind the filter's first step looks at pin numbers only. VIN is the function of a
  // pin and doesn't count, and H1, being off the board, has no pins in the graph.
  EXPECT_TRUE(part_has_pin_number(dgq_design(), "U1", "1"));
  EXPECT_FALSE(part_has_pin_number(dgq_design(), "U1", "VIN"));
  EXPECT_FALSE(part_has_pin_number(dgq_design(), "H1", "1"));
}

TEST(DesignGraphComponentContext, VariantValueAndDnp) {
  json base = dgq_context(dgq_design(), "R3");
  EXPECT_EQ(base["value"], "4.7 k\xCE\xA9");
  EXPECT_EQ(base["variants_changing_this_part"], json::array({"Full", "Lite"}));  // Full sets neither value nor DNP
  json lite = dgq_context(dgq_design(), "R3", "Lite", "GND");
  EXPECT_EQ(lite["value"], "10k");
  EXPECT_EQ(lite["variant"], "Lite");
  EXPECT_EQ(lite["pin_filter"], "GND");
  json c2 = dgq_context(dgq_design(), "C2", "Lite");
  EXPECT_EQ(c2["dnp"], true);
  json u1 = dgq_context(dgq_design(), "U1", "Lite");
  // A neighbour the variant leaves unfitted stays in the list with a mark. In the base design the
  // same entry is plain "C2.1 = 0.1u".
  EXPECT_EQ(u1["nets"][0]["neighbors"][1], "C2.1 = 0.1u (DNP)");
}

TEST(DesignGraphComponentContext, SimilarReferencesAndTextTests) {
  EXPECT_EQ(similar_part_references(dgq_design(), "u1", 8), (std::vector<std::string>{"U1"}));
  // The limit cuts the list in natural order, so R9 to R11 and RN1 are missing though they contain
  // an R as well. The next check shows that the text may stand inside a reference: n1 finds RN1.
  EXPECT_EQ(similar_part_references(dgq_design(), "R", 8),
            (std::vector<std::string>{"R1", "R2", "R3", "R4", "R5", "R6", "R7", "R8"}));
  EXPECT_EQ(similar_part_references(dgq_design(), "n1", 8), (std::vector<std::string>{"RN1"}));
  EXPECT_TRUE(similar_part_references(dgq_design(), "", 8).empty());
  EXPECT_TRUE(similar_part_references(dgq_design(), "H1", 8).empty());  // off-board parts aren't offered

  // Hyphen, space and both bytes of the accented letter are dropped, and the x after them
  // survives. Names that differ only in case or punctuation become equal this way.
  EXPECT_EQ(alnum_upper("i2c-sda \xC3\xA9x"), "I2CSDAX");
  // Net and function are compared whole after that reduction: I2C_SDA and i2c-sda both become
  // I2CSDA. SDA is only part of that and fails, as does SDA1 against SDA. Equal names aren't
  // enough on an input pin, and where a pin has no function its number 5 doesn't stand in for one.
  DesignPin pin{"U1", "5", "bidirectional", std::string("i2c-sda"), false};
  EXPECT_TRUE(pin_named_after_net("I2C_SDA", pin));
  EXPECT_FALSE(pin_named_after_net("SDA", pin));
  pin.pin_function = "SDA";
  EXPECT_FALSE(pin_named_after_net("SDA1", pin));
  pin.pin_type = "input";
  EXPECT_FALSE(pin_named_after_net("SDA", pin));
  pin.pin_type = "passive";
  pin.pin_function.reset();
  EXPECT_FALSE(pin_named_after_net("5", pin));
}

namespace dgq_test {

// U1 on `nets` nets, each shared with `others` resistors R<n>; `padding`
// bytes of description tune the answer's size.
std::shared_ptr<DesignGraph> dgq_sized_part(std::size_t nets, std::size_t others, std::size_t padding) {
  // Each resistor sits on one net only, so a net has others + 1 pins and U1 has as many pins as
  // there are nets. The description lets a test move the size of U1's answer without changing its
  // pins or nets.
  auto g = std::make_shared<DesignGraph>();
  g->root = "/p/board.kicad_sch";
  g->design_hash = std::string(64, 'e');
  g->exporter = "Eeschema 9.0.3";
  auto add_part = [&](std::string reference, std::string value) {
    DesignPart p;
    p.reference = std::move(reference);
    p.value = std::move(value);
    p.sheet_names = "/";
    g->part_index[p.reference] = g->parts.size();
    g->parts.push_back(std::move(p));
  };
  // U1 has to be added first, because the next line sets the description through parts[0]. Each
  // plain letter of padding adds one byte to the JSON text, since it needs no escaping.
  add_part("U1", "MCU");
  g->parts[0].description = std::string(padding, 'x');
  // Runs on across the nets so that no reference is used twice; with 4 others per net, the second
  // net begins at R5.
  std::size_t resistor = 0;
  for (std::size_t n = 0; n < nets; ++n) {
    DesignNet net;
    net.name = "/S" + std::to_string(n);
    net.nodes.push_back(DesignPin{"U1", std::to_string(n + 1), "bidirectional", "P" + std::to_string(n), false});
    g->nets_of_part["U1"].insert(g->nets.size());
    for (std::size_t k = 0; k < others; ++k) {
      std::string reference = "R" + std::to_string(++resistor);
      add_part(reference, "1k");
      net.nodes.push_back(DesignPin{reference, "1", "passive", std::nullopt, false});
      g->nets_of_part[reference].insert(g->nets.size());
    }
    g->nets.push_back(std::move(net));
  }
  return g;
}

}  // namespace dgq_test

// The limit is per net and drops the list as a whole instead of cutting it. With 17 others the key
// is gone but net_pins still says 18, so a reader can tell that neighbours exist. The detail level
// stays "neighbors", as it speaks for the answer and not for a single net.
TEST(DesignGraphComponentContext, NeighboursUpToSixteen) {
  auto sixteen = dgq_sized_part(1, 16, 0);
  json a = dgq_context(*sixteen, "U1");
  ASSERT_EQ(a["detail"], "neighbors");
  EXPECT_EQ(a["nets"][0]["neighbors"].size(), 16u);
  EXPECT_EQ(a["nets"][0]["neighbors"][0], "R1.1 = 1k");
  EXPECT_EQ(a["nets"][0]["net_pins"], 17);
  auto seventeen = dgq_sized_part(1, 17, 0);
  json b = dgq_context(*seventeen, "U1");
  ASSERT_EQ(b["detail"], "neighbors");
  EXPECT_FALSE(b["nets"][0].contains("neighbors"));
  EXPECT_EQ(b["nets"][0]["net_pins"], 18);
  EXPECT_EQ(b["nets"][0]["pins"], json::array({"1 P0 bidirectional"}));
}

TEST(DesignGraphComponentContext, CutBackInTwoStepsAtTheBudget) {
  // The answer's size grows byte for byte with the description. Measure the
  // full answer, then tune it to exactly 6000 and 6001 bytes.
  auto measure = [](std::size_t nets, std::size_t others, std::size_t padding) {
    // Builds a fresh graph per measurement and returns the detail level chosen along with the size
    // of the answer in bytes.
    auto g = dgq_sized_part(nets, others, padding);
    json answer = dgq_context(*g, "U1");
    return std::pair{answer["detail"].get<std::string>(), json_compact_text(answer)};
  };
  auto [detail, full] = measure(20, 4, 0);
  ASSERT_EQ(detail, "neighbors");
  ASSERT_LT(full, 6000u);
  // An answer of exactly 6000 bytes still passes whole. The padding of 6000 - full bytes brings it
  // there, because each padding byte adds one byte to the answer.
  EXPECT_EQ(measure(20, 4, 6000 - full), (std::pair{std::string("neighbors"), std::size_t{6000}}));
  // One byte more, and the first step removes the neighbours. The size returned is that of the
  // shortened answer with the same padding, from which the base size for the second limit is
  // worked out below.
  auto [first_cut, pins_size] = measure(20, 4, 6001 - full);
  EXPECT_EQ(first_cut, "pins");
  ASSERT_LT(pins_size, 6000u);
  {
    auto g = dgq_sized_part(20, 4, 6001 - full);
    json answer = dgq_context(*g, "U1");
    EXPECT_FALSE(answer["nets"][0].contains("neighbors"));
    EXPECT_FALSE(answer["nets"][0].contains("inferred"));
    EXPECT_EQ(answer["nets"].size(), 20u);
  }
  // The listing without neighbours measures pins_size - (6001 - full) at no
  // padding; tune that to 6000 and 6001.
  const std::size_t pins_base = pins_size - (6001 - full);
  // The shorter listing has the same inclusive limit. This padding is larger than the one above,
  // because dropping the neighbours has made room for more.
  EXPECT_EQ(measure(20, 4, 6000 - pins_base), (std::pair{std::string("pins"), std::size_t{6000}}));
  // Now even the listing without neighbours is a byte too long. The lists go and the counts stay,
  // so the reader still learns that there are 20 pins and how to ask for fewer.
  auto g = dgq_sized_part(20, 4, 6001 - pins_base);
  json summary = dgq_context(*g, "U1");
  EXPECT_EQ(summary["detail"], "summary");
  EXPECT_EQ(summary["narrow_with"], "Too many pins to list. Pass pin_filter: a pin number, function or net name.");
  EXPECT_FALSE(summary.contains("nets"));
  EXPECT_FALSE(summary.contains("unconnected_pins"));
  EXPECT_EQ(summary["pin_count"], 20);
  EXPECT_EQ(summary["matched_pins"], 20);
  EXPECT_EQ(summary["matched_nets"], 20);
  EXPECT_EQ(summary["connectivity_source"], "kicad_netlist");
  // A filter narrows it back to a listing.
  json narrowed = dgq_context(*g, "U1", std::nullopt, "7");
  // The long description is still in this answer; it fits because one net is listed instead of
  // twenty. "7" is the pin number here and matches one pin, although pin 8 has the function P7 on
  // net /S7.
  EXPECT_EQ(narrowed["detail"], "neighbors");
  EXPECT_EQ(narrowed["matched_pins"], 1);

  // A part the netlist lists on no net.
  auto lonely = dgq_sized_part(0, 0, 0);
  // U1 has no entry in nets_of_part at all in this graph. That has to give zero and empty
  // collections, not a refusal or null.
  json none = dgq_context(*lonely, "U1");
  EXPECT_EQ(none["pin_count"], 0);
  EXPECT_EQ(none["pin_types"], json::object());
  EXPECT_EQ(none["nets"], json::array());
  EXPECT_EQ(none["unconnected_pins"], json::array());
}

// ---- the tools through the call pipeline ----

namespace dgq_test {

class DesignGraphQueryTools : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(dgq_fixtures() / "project", proj_, fs::copy_options::recursive);
    tools_.context().options.kicad_cli = cli_test::standin();
  }
  // The handler itself, past the schema check.
  CallToolResult direct(const std::string& name, json args) {
    // A refusal by the tool arrives as a result with is_error set, which the caller checks. Only a
    // failure of the handling itself is an error here, and it fails the test.
    auto r = tools_.handle(name, args);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : CallToolResult{};
  }
  std::string root() const { return (proj_ / "board.kicad_sch").string(); }

  // Members are constructed in this order and destroyed in reverse. dir_ has to precede proj_,
  // which is built from it, and state_ and the folder outlive tools_.
  tolvane::test::IsolatedState state_;
  cli_test::TempFolder dir_;
  fs::path proj_ = dir_ / "proj";
  tolvane::test::ToolCall tools_{{"design_graph"}};
};

// One graph build exports the netlist twice, as an s-expression and as XML, and the scenario
// answers each format with its fixture. That is why the tests below expect two runs per build.
json dgq_scenario() {
  return json{{"netlist",
               {{"kicadsexpr", {{"content", {{"fixture", (dgq_fixtures() / "queries.net").string()}}}}},
                {"kicadxml", {{"content", {{"fixture", (dgq_fixtures() / "queries.xml").string()}}}}}}}};
}

}  // namespace dgq_test

TEST_F(DesignGraphQueryTools, QueryNetsRefusesInCheckOrder) {
  cli_test::Scenario scenario(dgq_scenario());
  struct Case {
    json args;
    const char* message;
    bool builds;  // whether the graph was built first
  };
  const std::string missing = (proj_ / "nope.kicad_sch").string();
  // The arguments that can be judged by themselves are refused before any kicad-cli run: pin_type,
  // offset and detail, then a schematic that doesn't exist. Variant, netclass and sheet need the
  // graph and follow in that order. The last case shows it: the bad detail is reported although
  // the sheet is wrong too.
  const std::vector<Case> cases = {
      {{{"pin_type", "Passive"}, {"offset", -1}}, "Argument 'pin_type' is invalid: not a KiCad pin type", false},
      {{{"offset", -1}, {"variant", "X"}}, "Argument 'offset' is invalid: must be a non-negative integer", false},
      {{{"offset", 1.5}, {"detail", 3}}, "Argument 'offset' is invalid: must be a non-negative integer", false},
      {{{"schematic", missing}, {"variant", "X"}}, nullptr, false},
      {{{"variant", "X"}, {"netclass", "HV"}},
       "Variant 'X' is not defined by this design. Defined variants: [\"Lite\", \"Full\"]", true},
      {{{"netclass", "HV"}, {"sheet", "Nope"}},
       "netclass 'HV' is not in this design. It has: {\"Default\", \"Power\"}", true},
      {{{"sheet", "Nope"}}, "sheet 'Nope' is not in this design. It has: {\"/\", \"/Power/\"}", true},
      {{{"sheet", "Nope"}, {"detail", "yes"}}, "Argument 'detail' must be a boolean", false},
  };
  std::size_t runs = 0;
  for (const auto& c : cases) {
    json args = c.args;
    if (!args.contains("schematic")) args["schematic"] = root();
    CallToolResult r = direct("query_nets", args);
    ASSERT_TRUE(r.is_error) << args.dump();
    // A null message marks the case whose text contains the temporary path, which is known only at
    // run time.
    const std::string expected = c.message ? c.message : "Schematic not found: " + missing;
    EXPECT_EQ(dgq_body(r)["message"], expected) << args.dump();
    // The run count is cumulative. It stays 0 through the first four cases, becomes 2 with the
    // first one that needs the graph, and has to remain 2 for the rest, which shows that a refused
    // query still leaves its graph in the cache.
    if (c.builds) runs = 2;  // one build, then the cache
    EXPECT_EQ(scenario.runs().size(), runs) << args.dump();
  }

  // Through the pipeline the schema's enum refuses the same pin type first.
  CallToolResult schema = tools_.call("query_nets", {{"schematic", root()}, {"pin_type", "Passive"}});
  // Only the kind and the field are compared, since the schema check words its own message. A
  // client can handle both refusals alike by those two.
  ASSERT_TRUE(schema.is_error);
  EXPECT_EQ(dgq_body(schema)["error"]["kind"], "invalid_argument");
  EXPECT_EQ(dgq_body(schema)["error"]["field"], "pin_type");
}

TEST_F(DesignGraphQueryTools, EachToolAnswersWithCompactTextAndProvenance) {
  cli_test::Scenario scenario(dgq_scenario());
  auto text_of = [](const CallToolResult& r) { return r.first_text() ? *r.first_text() : std::string(); };
  CallToolResult components = tools_.call("query_components", {{"schematic", root()}, {"value", "4.7k"}, {"detail", true}});
  ASSERT_FALSE(components.is_error) << text_of(components);
  json c = dgq_body(components);
  // Parsing and dumping again gives back the same bytes only if the text had no extra white space
  // and its keys were in sorted order.
  EXPECT_EQ(text_of(components), c.dump());  // compact, keys sorted
  EXPECT_EQ(c["match_count"], 6);
  EXPECT_EQ(c["columns"], json::array({"quantity", "references", "value", "footprint", "MPN"}));
  EXPECT_EQ(c["lines"][0], json::array({1, "R1", "4K7", "Resistor_SMD:R_0603_1608Metric", "RC0603FR-074K7L"}));
  for (const char* key : {"connectivity_source", "design_hash", "exporter", "excludes_unsaved_editor_state", "warnings"})
    EXPECT_TRUE(c.contains(key)) << key;

  CallToolResult nets = tools_.call("query_nets", {{"schematic", root()}, {"netclass", "power"}, {"detail", true}});
  ASSERT_FALSE(nets.is_error) << text_of(nets);
  json n = dgq_body(nets);
  EXPECT_EQ(text_of(nets), n.dump());
  EXPECT_EQ(n["by_netclass"], (json{{"Default,Power", 1}, {"Power", 1}}));
  EXPECT_EQ(n["nets"][0]["name"], "+VCC_3V3");
  EXPECT_EQ(n["design_hash"], c["design_hash"]);

  CallToolResult context = tools_.call("get_component_context", {{"schematic", root()}, {"reference", "U1"}});
  ASSERT_FALSE(context.is_error) << text_of(context);
  json u1 = dgq_body(context);
  EXPECT_EQ(text_of(context), u1.dump());
  EXPECT_EQ(u1["detail"], "neighbors");
  EXPECT_EQ(u1["exporter"], "Eeschema 9.0.3");
  EXPECT_EQ(scenario.runs().size(), 2u);  // one build for the three calls
}

TEST_F(DesignGraphQueryTools, ComponentContextLooksThePartUp) {
  cli_test::Scenario scenario(dgq_scenario());
  // Off the board: the XML netlist's record, whatever the pin filter.
  json expected{{"reference", "H1"},
                {"value", "MountingHole"},
                {"footprint", "MountingHole:MountingHole_3.2mm_M3"},
                {"description", "Mounting hole"},
                {"part_numbers", json::object()},
                {"fields", {{"Torque", "0.5 Nm"}}},
                {"sheet", "/"},
                {"sheet_file", "board.kicad_sch"},
                {"dnp", false},
                {"exclude_from_bom", true},
                {"variant", "Full"},
                {"on_board", false},
                {"pins", "Not listed: KiCad's netlist leaves out parts excluded from the board."}};
  // The pin filter is accepted but has no effect, as H1 has no pins on record. The loop below
  // compares the expected keys only and leaves room for others such as the provenance; a key that
  // is missing reads as null and fails.
  json h1 = dgq_body(tools_.call("get_component_context",
                          {{"schematic", root()}, {"reference", "H1"}, {"variant", "Full"}, {"pin_filter", "1"}}));
  EXPECT_FALSE(h1.contains("nets"));
  for (const auto& [key, value] : expected.items()) EXPECT_EQ(h1[key], value) << key;
  EXPECT_EQ(h1["connectivity_source"], "kicad_netlist");

  struct Case {
    json reference;
    const char* message;
  };
  // The lookup itself minds the case, so "u1" is refused and U1 offered. For "h1" the list is
  // empty although H1 can be looked up, because suggestions come from the on-board parts alone.
  const std::vector<Case> cases = {
      {"u1", "No part 'u1'. Similar references: [\"U1\"]"},
      {"R", "No part 'R'. Similar references: [\"R1\", \"R2\", \"R3\", \"R4\", \"R5\", \"R6\", \"R7\", \"R8\"]"},
      {"h1", "No part 'h1'. Similar references: []"},
  };
  for (const auto& c : cases) {
    CallToolResult r = tools_.call("get_component_context", {{"schematic", root()}, {"reference", c.reference}});
    ASSERT_TRUE(r.is_error);
    json b = dgq_body(r);
    EXPECT_EQ(b["message"], c.message);
    EXPECT_EQ(b["error"], (json{{"kind", "invalid_argument"},
                                {"field", "reference"},
                                {"reason", "no part with this reference in KiCad's netlist"}}));
  }
  // Past the schema, a reference that is not a text is the empty one.
  EXPECT_EQ(dgq_body(direct("get_component_context", {{"schematic", root()}, {"reference", 5}}))["message"],
            "No part ''. Similar references: []");
  // The variant is checked here too, with the same message as in the query tools.
  EXPECT_EQ(dgq_body(tools_.call("get_component_context", {{"schematic", root()}, {"reference", "U1"}, {"variant", "X"}}))
                ["message"],
            "Variant 'X' is not defined by this design. Defined variants: [\"Lite\", \"Full\"]");
  json r3 = dgq_body(tools_.call("get_component_context", {{"schematic", root()}, {"reference", "R3"}, {"variant", "Lite"}}));
  EXPECT_EQ(r3["value"], "10k");
}

namespace dgq_test {

// U1's pin 1 on /VDD beside `capacitors` capacitors (their other pins on
// GND), one of them a CN part and one more not fitted, neither of which counts.
std::shared_ptr<DesignGraph> dgq_decoupled(std::size_t capacitors) {
  // The netlist is written as text and goes through the same reader and assembly as the fixture,
  // unlike the graphs built by hand above. CN1 and C99 are fixed parts, and the dnp property is
  // what makes C99 unfitted.
  std::string t =
      "(export\n\t(version \"E\")\n\t(design\n\t\t(tool \"Eeschema 9.0.3\"))\n\t(components\n"
      "\t\t(comp\n\t\t\t(ref \"U1\")\n\t\t\t(value \"MCU\")\n\t\t\t(sheetpath\n\t\t\t\t(names \"/\")\n\t\t\t\t(tstamps \"/\")))\n"
      "\t\t(comp\n\t\t\t(ref \"CN1\")\n\t\t\t(value \"CONN\")\n\t\t\t(sheetpath\n\t\t\t\t(names \"/\")\n\t\t\t\t(tstamps \"/\")))\n"
      "\t\t(comp\n\t\t\t(ref \"C99\")\n\t\t\t(value \"1u\")\n\t\t\t(property\n\t\t\t\t(name \"dnp\"))\n"
      "\t\t\t(sheetpath\n\t\t\t\t(names \"/\")\n\t\t\t\t(tstamps \"/\")))\n";
  // The numbering starts at C1, so the count has to stay below 99 to keep clear of the fixed C99.
  for (std::size_t i = 1; i <= capacitors; ++i)
    t += "\t\t(comp\n\t\t\t(ref \"C" + std::to_string(i) + "\")\n\t\t\t(value \"100n\")\n\t\t\t(sheetpath\n\t\t\t\t(names \"/\")\n\t\t\t\t(tstamps \"/\")))\n";
  t += "\t)\n\t(nets\n\t\t(net\n\t\t\t(code \"1\")\n\t\t\t(name \"/VDD\")\n"
       "\t\t\t(node\n\t\t\t\t(ref \"U1\")\n\t\t\t\t(pin \"1\")\n\t\t\t\t(pinfunction \"VDD\")\n\t\t\t\t(pintype \"power_in\"))\n"
       "\t\t\t(node\n\t\t\t\t(ref \"CN1\")\n\t\t\t\t(pin \"1\")\n\t\t\t\t(pintype \"passive\"))\n"
       "\t\t\t(node\n\t\t\t\t(ref \"C99\")\n\t\t\t\t(pin \"1\")\n\t\t\t\t(pintype \"passive\"))\n";
  // Each capacitor gets pin 1 here and pin 2 on GND further down. CN1 and C99 are on /VDD only.
  for (std::size_t i = 1; i <= capacitors; ++i)
    t += "\t\t\t(node\n\t\t\t\t(ref \"C" + std::to_string(i) + "\")\n\t\t\t\t(pin \"1\")\n\t\t\t\t(pintype \"passive\"))\n";
  t += "\t\t)\n\t\t(net\n\t\t\t(code \"2\")\n\t\t\t(name \"GND\")\n"
       "\t\t\t(node\n\t\t\t\t(ref \"U1\")\n\t\t\t\t(pin \"2\")\n\t\t\t\t(pinfunction \"GND\")\n\t\t\t\t(pintype \"power_in\"))\n";
  for (std::size_t i = 1; i <= capacitors; ++i)
    t += "\t\t\t(node\n\t\t\t\t(ref \"C" + std::to_string(i) + "\")\n\t\t\t\t(pin \"2\")\n\t\t\t\t(pintype \"passive\"))\n";
  t += "\t\t)))\n";
  auto netlist = tolvane::sexp::read_kicad_netlist(t);
  EXPECT_TRUE(netlist) << netlist.error().message();
  auto graph = assemble_design_graph("/p/board.kicad_sch", std::string(64, 'f'), {"/p/board.kicad_sch"},
                                     std::move(*netlist), 1);
  EXPECT_TRUE(graph) << graph.error().message();
  return *graph;
}

}  // namespace dgq_test

TEST(DesignGraphComponentContext, InferredCapacitorsAndPullUps) {
  // Eight parts with a reference in C share /VDD with U1, and six count: CN1 has another prefix
  // and C99 is not fitted. The same six sit on GND, where nothing is inferred, although U1's pin
  // there is power_in too.
  auto six = dgq_decoupled(6);
  json a = dgq_context(*six, "U1");
  EXPECT_EQ(a["nets"][0]["inferred"], (json{{"capacitor_count", 6},
                                            {"capacitors", json::array({"C1 = 100n", "C2 = 100n", "C3 = 100n",
                                                                        "C4 = 100n", "C5 = 100n", "C6 = 100n"})}}));
  EXPECT_FALSE(a["nets"][1].contains("inferred"));  // ground
  auto seven = dgq_decoupled(7);
  // Six capacitors are the most that are named. From the seventh on the list is dropped whole and
  // the count alone remains.
  json b = dgq_context(*seven, "U1");
  EXPECT_EQ(b["nets"][0]["inferred"], (json{{"capacitor_count", 7}}));

  // The fixture: the enable pin is pulled up to the LDO's output, whose
  // capacitors the variant decides; a rail has no pull-ups.
  json u1 = dgq_context(dgq_design(), "U1");
  EXPECT_EQ(u1["nets"][0]["inferred"],
            (json{{"capacitor_count", 2}, {"capacitors", json::array({"C1 = 100n 50V", "C2 = 0.1u"})}}));
  EXPECT_EQ(u1["nets"][1]["inferred"],
            (json{{"capacitor_count", 1}, {"capacitors", json::array({"C3 = 10uF 25V 0805"})}}));
  // R1 leads from the enable net to +VCC_3V3, so it is named with its value and the rail it pulls
  // to.
  EXPECT_EQ(u1["nets"][2]["inferred"], (json{{"pull_ups", json::array({"R1 = 4K7 to +VCC_3V3"})}}));
  EXPECT_FALSE(u1["nets"][3].contains("inferred"));
  json lite = dgq_context(dgq_design(), "U1", "Lite");
  EXPECT_EQ(lite["nets"][0]["inferred"], (json{{"capacitor_count", 1}, {"capacitors", json::array({"C1 = 100n 50V"})}}));
  // Without neighbours nothing is inferred either.
  auto entry = design_graph::net_context_entry(dgq_design(), 2, {}, "U1", std::nullopt, false);
  // Index 2 is /Power/LDO_EN, the third net of the fixture. The last argument turns the neighbours
  // off, and the pull-up R1 found above disappears with them. The pins come from the empty list
  // passed in, whereas net_pins is counted from the net itself.
  ASSERT_TRUE(entry);
  EXPECT_EQ(*entry, (json{{"net", "/Power/LDO_EN"}, {"pins", json::array()}, {"net_pins", 2}}));
}

// Covers two rules the fixture doesn't reach: capacitors behind a zero-ohm resistor count for the
// supply they feed, and a resistor between two rails is not taken for a pull-up.
TEST(DesignGraphComponentContext, RailCapacitorsThroughALinkAndNoPullUpsOnARail) {
  // U1's supply /VDD: C2 on it, C1 behind the 0R link R2, and R1 from it to
  // +5V, which is no pull-up since /VDD is itself a rail.
  const std::string text = R"((export
	(version "E")
	(design
		(tool "Eeschema 9.0.3"))
	(components
		(comp
			(ref "U1")
			(value "MCU")
			(sheetpath
				(names "/")
				(tstamps "/")))
		(comp
			(ref "R1")
			(value "10k")
			(sheetpath
				(names "/")
				(tstamps "/")))
		(comp
			(ref "R2")
			(value "0R")
			(sheetpath
				(names "/")
				(tstamps "/")))
		(comp
			(ref "C1")
			(value "1u")
			(sheetpath
				(names "/")
				(tstamps "/")))
		(comp
			(ref "C2")
			(value "100n")
			(sheetpath
				(names "/")
				(tstamps "/"))))
	(nets
		(net
			(code "1")
			(name "/VDD")
			(node
				(ref "U1")
				(pin "1")
				(pinfunction "VDD")
				(pintype "power_in"))
			(node
				(ref "R1")
				(pin "1")
				(pintype "passive"))
			(node
				(ref "R2")
				(pin "1")
				(pintype "passive"))
			(node
				(ref "C2")
				(pin "1")
				(pintype "passive")))
		(net
			(code "2")
			(name "+5V")
			(node
				(ref "R1")
				(pin "2")
				(pintype "passive")))
		(net
			(code "3")
			(name "/VDD_F")
			(node
				(ref "R2")
				(pin "2")
				(pintype "passive"))
			(node
				(ref "C1")
				(pin "1")
				(pintype "passive")))))
)";
  auto netlist = tolvane::sexp::read_kicad_netlist(text);
  ASSERT_TRUE(netlist) << netlist.error().message();
  auto graph = assemble_design_graph("/p/board.kicad_sch", std::string(64, 'a'), {"/p/board.kicad_sch"},
                                     std::move(*netlist), 1);
  ASSERT_TRUE(graph) << graph.error().message();
  json u1 = dgq_context(**graph, "U1");
  ASSERT_EQ(u1["nets"].size(), 1u);
  // C1 is on /VDD_F and counts because R2, at 0R, joins the two nets. The capacitors are listed by
  // reference, so C1 comes before C2 even though C2 is the one directly on /VDD. There is no
  // pull_ups key for R1.
  EXPECT_EQ(u1["nets"][0]["inferred"],
            (json{{"capacitor_count", 2}, {"capacitors", json::array({"C1 = 1u", "C2 = 100n"})}}));
  // Neighbours are those on the net itself: the link is not followed here, so R2 appears and C1
  // behind it does not. The order is that of the netlist.
  EXPECT_EQ(u1["nets"][0]["neighbors"], json::array({"R1.1 = 10k", "R2.1 = 0R", "C2.1 = 100n"}));
}
