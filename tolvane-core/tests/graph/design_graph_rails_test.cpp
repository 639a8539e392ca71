// The power vocabulary of the design graph (ground, power names and rails,
// supply and switching pins, connectors, zero-ohm links, shunts,
// capacitances, pin-name normalisation, rail names) as word tables in the
// order of their tests, and the rail walks on a fixture netlist.
#include <gtest/gtest.h>

#include "../support/test_support.hpp"
#include "tolvane_core/graph/power.hpp"
#include "tolvane_core/graph/rails.hpp"
#include "../../src/tools/design_graph/tools.hpp"

namespace fs = std::filesystem;
using namespace tolvane::core;
using tolvane::core::design_graph::source_rows;
using tolvane::core::design_graph::stage_rows;
using tolvane::core::design_graph::trace_rail_result;
using tolvane::core::design_graph::truncated_list;
using tolvane::core::design_graph::unresolved_rows;

namespace rails_test {

fs::path rails_fixture(const char* name) { return fs::path(TOLVANE_TEST_FIXTURES) / "design_graph" / "rails" / name; }

// Runs the same two steps for the fixture file and the hand-written texts: parse, then assemble.
// The function returns a value, so gtest's ASSERT macros, which return void, cannot be used here.
// The parsed netlist is moved into the graph and must not be read after that call.
std::shared_ptr<DesignGraph> rails_graph_from(const std::string& text) {
  auto netlist = tolvane::sexp::read_kicad_netlist(text);
  // gtest evaluates the streamed message only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(netlist) << netlist.error().message();
  auto graph = assemble_design_graph("/p/board.kicad_sch", "hash", {"/p/board.kicad_sch"}, std::move(*netlist), 1);
  EXPECT_TRUE(graph) << graph.error().message();
  return *graph;
}

// The fixture is parsed on the first call and the one graph is then shared by the tests of this
// process. It is handed out as const, so no test can change what a later one sees.
const DesignGraph& rails_design() {
  static const std::shared_ptr<DesignGraph> graph =
      rails_graph_from(tolvane::test::read_text(rails_fixture("rails.net")));
  return *graph;
}

// Turns a net name into its position in g.nets, which the walks take as their start. An unknown
// name records a failure and yields 0, so the test runs on with the first net and its later
// failures may only follow from this one.
std::size_t rails_net(const DesignGraph& g, const std::string& name) {
  auto it = g.net_index.find(name);
  EXPECT_NE(it, g.net_index.end()) << name;
  return it == g.net_index.end() ? 0 : it->second;
}

// Builds a net that belongs to no graph, for pin and name combinations tried apart from the
// fixture. Such a net has no entry in net_index unless the test adds one.
DesignNet rails_net_of(std::string name, std::vector<DesignPin> pins = {}) {
  DesignNet net;
  net.name = std::move(name);
  net.nodes = std::move(pins);
  return net;
}

// Every pin made here has the number "1", and without a third argument it has no pin function at
// all, which is different from an empty one.
DesignPin rails_pin(std::string reference, std::string type, std::optional<std::string> function = std::nullopt) {
  return DesignPin{std::move(reference), "1", std::move(type), std::move(function), false};
}

const OptionalVariant kNoVariant;
// In the fixture this variant leaves out C9 and J1, among others, which is why the same query is
// often repeated with it and expected to give a shorter answer.
const OptionalVariant kLite = std::string("Lite");

}  // namespace rails_test

using namespace rails_test;

// ---- names ----

TEST(DesignGraphVocabulary, GroundNamesAndPowerNames) {
  // The two flags are independent answers for the same text, from two separate predicates. Both
  // can hold, as for "0V", or neither, as for "V3".
  struct Case {
    const char* text;
    bool ground;
    bool power;
  };
  // The rows follow the order of the rules, so a changed rule shows up as a block of failures. A
  // control word only matters for a text that would otherwise pass: "VDD_SENSE" begins like a
  // supply and is refused for SENSE, while "+5V_ENX" passes because the whole token has to match.
  const std::vector<Case> cases = {
      // "0V" exactly, then the five ground words anywhere, after Unicode uppercasing.
      {"0V", true, true},  // a supply by name as well: is_ground_net asks about ground first
      {"0v", true, true},
      {"10V", false, true},
      {"gnd", true, false},
      {"AGND", true, false},
      {"GND_SENSE", true, false},
      {"VSSA", true, false},
      {"Shield", true, false},
      {"Chassis", true, false},
      {"\xC5\xBFhield", true, false},  // the long s uppercases to S (full case mapping)
      // a. a leading "+".
      {"+3V3", false, true},
      {"+5V", false, true},
      {"+anything", false, true},
      // b. digits (with "," or ".") before the first V, digits after, past "-" and "P".
      {"3V3", false, true},
      {"3.3V", false, true},
      {"1,8V", false, true},
      {"5V0", false, true},
      {"-12V", false, true},
      {"P3V3", false, true},
      {"-P5V", false, true},
      {"p5v0", false, true},
      {"V3", false, false},
      {"3V3A", false, false},
      {"3V3_IO", false, false},
      {"PP3V3", false, false},
      // c. VCC, VDD, VEE, VAA, VBUS or V+ beginnings (on s, after one "-").
      {"VCCIO", false, true},
      {"vdd", false, true},
      {"-VEE", false, true},
      {"VAA", false, true},
      {"VBUS", false, true},
      {"V+", false, true},
      {"VDDIO_1V8", false, true},
      {"PVCC", false, false},
      {"VIN", false, false},
      {"VBAT", false, false},
      {"VSYS", false, false},
      // 2. a control word among the tokens of the whole text excludes a candidate.
      {"VBUS_DET", false, false},
      {"+5V_EN", false, false},
      {"VCC_PGOOD", false, false},
      {"3V3_SENSE", false, false},
      {"VDD_SENSE", false, false},
      {"+5V_ENABLE", false, false},
      {"+5V_ENX", false, true},  // ENX is no control word
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_ground_name(c.text), c.ground) << c.text;
    EXPECT_EQ(is_power_net_name(c.text), c.power) << c.text;
  }
}

TEST(DesignGraphVocabulary, GroundNetsThenPowerRails) {
  const DesignGraph& g = rails_design();
  // The rail question is asked twice, without a variant and with Lite, because the answer may rest
  // on a pin of a part that is not fitted. The ground question takes no variant.
  struct Case {
    const char* net;
    bool ground;
    bool rail;
    bool rail_in_lite;
  };
  // A net counts as a rail by its name or by a power pin of a fitted part. Names hold in both
  // columns, as for "+3V3", whereas "Net-(U7-VCC)" has only U7's pin to go by and loses its status
  // in Lite.
  const std::vector<Case> cases = {
      {"GND", true, false, false},
      {"/sub/GND", true, false, false},            // by its last segment
      {"Net-(U7-GND)", true, false, false},        // a ground-named power input
      {"/sub/+1V8", false, true, true},            // the supply name decides first
      {"Net-(U7-VCC)", false, true, false},        // U7's power input; none when U7 is not fitted
      {"+3V3", false, true, true},                 // by name
      {"/ONLYPWR", false, true, true},             // a power input of a fitted part
      {"3V3_B", false, true, true},                // a power output
      {"SCL_R", false, false, false},
      {"/Sense/IN", false, false, false},
  };
  for (const auto& c : cases) {
    const DesignNet& net = g.nets[rails_net(g, c.net)];
    EXPECT_EQ(is_ground_net(net), c.ground) << c.net;
    auto rail = is_power_rail_net(g, net, kNoVariant);
    // The result may hold an error instead of a bool, so the test stops here before the
    // dereference.
    ASSERT_TRUE(rail) << c.net;
    EXPECT_EQ(*rail, c.rail) << c.net;
    EXPECT_EQ(*is_power_rail_net(g, net, kLite), c.rail_in_lite) << c.net;
  }
  // A no-connect power pin makes no rail.
  DesignNet nc = rails_net_of("Net-(U1-Pad8)", {rails_pin("U1", "power_in", "VCC")});
  // The name of this net matches no supply rule, so the power_in pin is its sole claim to being a
  // rail, and the flag takes that away.
  nc.nodes[0].no_connect = true;
  EXPECT_FALSE(*is_power_rail_net(g, nc, kNoVariant));
  // A pin whose part the graph lacks ends the call, not the process.
  DesignNet broken = rails_net_of("Net-(Q9-Pad1)", {rails_pin("Q9", "power_in", "VCC")});
  auto refused = is_power_rail_net(g, broken, kNoVariant);
  // The error is read on the next line, which needs a failed result, hence the assertion. The
  // message has to quote the reference so that the offending part can be found.
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("\"Q9\""), std::string::npos);
  // The segment is what follows the last slash; a name without a slash comes back whole.
  EXPECT_EQ(net_name_last_segment("/Power/+3V3"), "+3V3");
  EXPECT_EQ(net_name_last_segment("+3V3"), "+3V3");
}

TEST(DesignGraphVocabulary, ConnectorsZeroOhmLinksShuntsAndCapacitances) {
  // The letters before the number have to match one of the known prefixes in full. "JP3" and "XS1"
  // do, while "PX1" and "CONN1" in the next list do not, although they begin with "P" and "CON".
  for (const char* r : {"J1", "JP3", "JACK2", "P2", "X1", "CN4", "XS1", "CON1", "BUS2", "USB1"})
    EXPECT_TRUE(is_connector_reference(r)) << r;
  // Matching is case-sensitive and ASCII only, so "j1" and a J-like letter outside ASCII are
  // refused. The last literal is split because a "1" directly after the hex escape would be read
  // as part of it.
  for (const char* r : {"j1", "PX1", "XT1", "CONN1", "U1", "1J", "", "\xEF\xBC\xAA" "1"})
    EXPECT_FALSE(is_connector_reference(r)) << r;

  // Reference and value decide together: the same value can be a link on one kind of part and
  // nothing on another.
  struct Link {
    const char* reference;
    const char* value;
    bool link;
  };
  // On a resistor, one token that reads as zero is enough, so "1k_0R" is a link, but "0R05" is
  // 0.05 ohm and is not. The prefix matters as well: "0" on RN1 is refused. A jumper goes by the
  // word "bridged" in any case, and the same word on J1 does not count.
  const std::vector<Link> links = {
      {"R7", "0", true},        {"R7", "0R", true},          {"R7", "0E", true},
      {"R7", "0.0", true},      {"R7", "0 Ohm", true},       {"R7", "0R_1%", true},
      {"R7", "0R000", true},    {"R7", "0\xCE\xA9", true},   {"R7", "0\xE2\x84\xA6", true},  // capital omega, ohm sign
      {"R7", "-0", true},       {"R7", " 0ohms", true},      {"R7", "1k_0R", true},
      {"R7", "0R05", false},    {"R7", "10k", false},        {"R7", "R0", false},
      {"R7", "", false},        {"R7", "0\t1", false},       {"RN1", "0", false},
      {"JP1", "SolderJumper_2_Bridged", true},              {"JP1", "BRIDGED", true},
      {"JP1", "SolderJumper_2_Open", false},                {"J1", "Bridged", false},
  };
  for (const auto& c : links) EXPECT_EQ(is_zero_ohm_link(c.reference, c.value), c.link) << c.reference << " " << c.value;

  // These resistances lie above zero and below one ohm, from 0R05-style notation to milliohms:
  // "100m" is 0.1 ohm and "0R05" is 0.05. One fitting token is enough, so "R010_0R05" and
  // "0R0_0.01" pass on their second token.
  for (const char* v : {"0.1", "100m", "10mR", "20mOhm", "5mOhms", "0.02R", "0.5ohm", "0R05", "2m\xCE\xA9", "0.3\xCE\xA9",
                        "R010_0R05", "0R0_0.01"})
    EXPECT_TRUE(is_shunt_value(v)) << v;
  // Both ends of the range are refused: 1 ohm is too much, and zero belongs to the link test
  // above. That keeps "0R" a link and no shunt, and "0R05" a shunt and no link.
  for (const char* v : {"1", "1R", "10k", "0R0", "0", "0R", "-0.1", "0Rx5", "1ohm", ""})
    EXPECT_FALSE(is_shunt_value(v)) << v;

  // Values are in microfarads. The first column is for parsing the whole text as one value, the
  // second for searching a value inside a longer text; nullopt means that nothing is found.
  struct Cap {
    const char* text;
    std::optional<double> one_token;
    std::optional<double> in_text;
  };
  // The unit letter may stand in for the decimal point, so "4u7" is 4.7, and a comma works like a
  // point. A unit is required: "0.1" alone gives nothing. "2.2 uF" is found only by the search,
  // which accepts the space. The micro sign literal is split before "F" because F is a hex digit
  // and would extend the escape.
  const std::vector<Cap> caps = {
      {"100nF", 0.1, 0.1},          {"4u7", 4.7, 4.7},           {"10\xC2\xB5" "F", 10, 10},
      {"10\xCE\xBC", 10, 10},       {"22p", 0.000022, 0.000022}, {"1mF", 1000, 1000},
      {"2,2uF", 2.2, 2.2},          {"0.1", std::nullopt, std::nullopt},
      {"u1", std::nullopt, std::nullopt},
      {"100nF 50V", std::nullopt, 0.1},
      {"100nF/50V", std::nullopt, 0.1},
      {"2.2 uF", std::nullopt, 2.2},
      {"100 nF", std::nullopt, 0.1},
      {"C0G_10uF_0805", std::nullopt, 10},
      {"10k", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const auto& c : caps) {
    auto one = parse_capacitance_uf(c.text);
    auto found = find_capacitance_in_text(c.text);
    // Comparing presence first guarantees that the expected value exists when it is dereferenced
    // below.
    ASSERT_EQ(one.has_value(), c.one_token.has_value()) << c.text;
    if (one) {
      // The tolerance is absolute and lies far below the smallest expected value, 0.000022, so it
      // absorbs rounding without hiding a wrong unit.
      EXPECT_NEAR(*one, *c.one_token, 1e-12) << c.text;
    }
    ASSERT_EQ(found.has_value(), c.in_text.has_value()) << c.text;
    if (found) {
      EXPECT_NEAR(*found, *c.in_text, 1e-12) << c.text;
    }
  }
}

TEST(DesignGraphVocabulary, SupplyPinsSwitchingPinsAndWords) {
  // The name alone does not settle it, as the pin type can overrule a supply name in either
  // direction.
  struct Supply {
    const char* function;
    const char* type;
    bool supply;
  };
  // "VIN" counts on a passive pin but not on an input, whereas "AVDD" and "DVCC" count on an input
  // too. "VDD" typed power_in is refused here, so a false from this function does not mean that
  // the pin takes no supply. Control words, a trailing minus and an overbar also rule a name out.
  const std::vector<Supply> supplies = {
      {"VCC", "passive", true},       {"VDD_IO", "passive", true},   {"avdd", "unspecified", true},
      {"PVIN1", "passive", true},     {"VIN", "passive", true},      {"VIN", "input", false},
      {"AVDD", "input", true},        {"VDD", "power_in", false},    {"VDD", "output", false},
      {"VIN-", "passive", false},     {"VCC_EN", "passive", false},  {"~{VBAT}", "passive", false},
      {"VBAT2", "passive", true},     {"VBUS", "input", false},      {"VSUP", "passive", true},
      {"V{DD}", "passive", true},     {"DVCC", "input", true},       {"VBATT_SENSE", "passive", false},
  };
  for (const auto& c : supplies) EXPECT_EQ(classify_supply_pin(c.function, c.type), c.supply) << c.function << " " << c.type;

  // The two pin lists differ in whether an inductor sits on the net, which is what decides a pin
  // named just "L".
  const std::vector<DesignPin> with_inductor = {rails_pin("L1", "passive"), rails_pin("U1", "passive", "L")};
  const std::vector<DesignPin> without = {rails_pin("R1", "passive")};
  struct Switching {
    DesignPin pin;
    const std::vector<DesignPin>* net;
    bool meets;
  };
  // "SW" and "LX2" pass on their name without an inductor in sight, provided the type fits:
  // power_out does, bidirectional does not. "L" needs L1 on the same net. D3 has no function name
  // and passes on its reference, but only as a passive pin.
  const std::vector<Switching> switching = {
      {rails_pin("U1", "power_out", "SW"), &without, true},
      {rails_pin("U1", "bidirectional", "SW"), &without, false},
      {rails_pin("U1", "passive", "LX2"), &without, true},
      {rails_pin("U1", "passive", "L"), &with_inductor, true},
      {rails_pin("U1", "passive", "L"), &without, false},
      {rails_pin("D3", "passive"), &without, true},
      {rails_pin("D3", "power_in"), &without, false},
      {rails_pin("U1", "passive", "VIN"), &without, false},
  };
  for (const auto& c : switching)
    EXPECT_EQ(pin_meets_inductor_or_diode(*c.net, c.pin), c.meets)
        << c.pin.reference << " " << c.pin.pin_type << " " << c.pin.pin_function.value_or("");

  struct Word {
    const char* text;
    const char* word;
    bool has;
  };
  // The word may end a token, with letters before it, as in "XSDA", or be followed by digits, as
  // in "SCL2". A letter after it breaks the match, so "SCLK" is no SCL. Tokens end at the
  // underscore, as "MCU_SDA_3V3" shows.
  const std::vector<Word> words = {{"I2C0_SCL", "SCL", true}, {"SCLK", "SCL", false}, {"SCL2", "SCL", true},
                                   {"I2C_SDA", "SDA", true},  {"XSDA", "SDA", true},  {"SDAX", "SDA", false},
                                   {"I2C-SD", "SDA", false},  {"MCU_SDA_3V3", "SDA", true}};
  for (const auto& c : words) EXPECT_EQ(token_has_affix(c.text, c.word), c.has) << c.text << " " << c.word;
}

TEST(DesignGraphVocabulary, NormalisePinNames) {
  // The expected pair is compared with the stem and index fields of the split name. Input rail
  // selection later matches a pin's index with the suffix of an output.
  struct Case {
    const char* name;
    const char* base;
    const char* suffix;
  };
  // Trailing digits or the part after the last underscore become the index, and other underscores
  // are dropped: "V_IN_1" gives "VIN" and "1". Text after a slash is ignored, so "PB6/SW" gives
  // "PB" and "6". An overbar survives as a leading "~", keeping "~{EN}" apart from "EN". The last
  // row grows by a letter in uppercasing, and its literal is split because "e" is a hex digit.
  const std::vector<Case> cases = {
      {"SW", "SW", ""},       {"sw2", "SW", "2"},   {"VIN_EN", "VIN", "EN"}, {"V_IN_1", "VIN", "1"},
      {"PB6/SW", "PB", "6"},  {"~{SHDN}", "~SHDN", ""}, {"12", "", "12"},  {"VOUT1", "VOUT", "1"},
      {"Vout1", "VOUT", "1"}, {"Vout_1", "VOUT", "1"}, {"V_OUT_1", "VOUT", "1"}, {"VOUT_A", "VOUT", "A"},
      {"~{EN}", "~EN", ""},   {"", "", ""},          {"_", "", ""},        {"stra\xC3\x9F" "e", "STRASSE", ""},
  };
  for (const auto& c : cases) {
    PinNameParts parts = split_pin_name(c.name);
    EXPECT_EQ(parts.stem, c.base) << c.name;
    EXPECT_EQ(parts.index, c.suffix) << c.name;
  }
}

// ---- rail names ----

TEST(DesignGraphRailNames, PickRailNameKeyOrder) {
  // Pin counts: +3V3 6, /Power/+3V3 2, Net-(U1-VOUT) 8, VA 2, VB 2, VCCA 2, Net-X 1, Net- 1, /Power/Z 9.
  std::string t = "(export (version \"E\") (design (tool \"Eeschema 9.0.3\")) (components (comp (ref \"U1\") (value \"v\") (sheetpath (names \"/\") (tstamps \"/\"))))";
  t += " (nets";
  // The counter runs on through all nets, which gives each of U1's pins its own number.
  int pin = 1;
  auto net = [&](const char* name, int pins) {
    // The net code reuses the next pin number: 1 for the first net with pins 1 to 6, 7 for the
    // second, 9 for the third. Codes stay distinct because each net here has at least one pin.
    t += " (net (code \"" + std::to_string(pin) + "\") (name \"" + name + "\")";
    for (int i = 0; i < pins; ++i) t += " (node (ref \"U1\") (pin \"" + std::to_string(pin++) + "\") (pintype \"passive\"))";
    t += ")";
  };
  net("+3V3", 6);
  net("/Power/+3V3", 2);
  net("Net-(U1-VOUT)", 8);
  net("VA", 2);
  net("VB", 2);
  net("VCCA", 2);
  net("Net-X", 1);
  net("Net-", 1);
  net("/Power/Z", 9);
  t += "))";
  auto g = rails_graph_from(t);
  struct Case {
    std::vector<std::string> names;
    std::string chosen;
  };
  // The keys apply in order and a later one counts only on a tie: user name before automatic,
  // local before hierarchical, more pins, shorter, earlier in the list. "VCCA" against "VA" ties
  // on the first three with two pins each, so length decides. An empty list gives an empty name,
  // not an error.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"+3V3", "/Power/+3V3", "Net-(U1-VOUT)"}, "+3V3"},  // a user name beats the busier automatic one
      {{"Net-(U1-VOUT)", "/Power/+3V3"}, "/Power/+3V3"},
      {{"/Power/Z", "VA"}, "VA"},                           // a local name beats the busier hierarchical one
      {{"VA", "+3V3"}, "+3V3"},                             // more pins
      {{"VCCA", "VA"}, "VA"},                               // shorter
      {{"VB", "VA"}, "VB"},                                 // a full tie keeps the earlier
      {{"VA", "VB"}, "VA"},
      {{"Net-(U1-VOUT)", "Net-X"}, "Net-X"},                // "Net-" without "(" is a user name
      {{"Net-(U1-VOUT)", "Net-"}, "Net-"},
      {{"Net-(U1-VOUT)"}, "Net-(U1-VOUT)"},
  };
  for (const auto& c : cases) {
    auto chosen = pick_rail_name(*g, c.names);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, c.chosen) << ::testing::PrintToString(c.names);
  }
  // A name that is no net of the graph fails the call instead of aborting it.
  auto missing = pick_rail_name(*g, {"+3V3", "/Nowhere"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("\"/Nowhere\""), std::string::npos);
  EXPECT_NE(missing.error().message().find("no entry found for key"), std::string::npos);
}

// ---- the rail walk ----

TEST(DesignGraphRailWalk, FuseAndFerriteRail) {
  const DesignGraph& g = rails_design();
  auto trace = walk_rail(g, rails_net(g, "+5V"), kNoVariant);
  ASSERT_TRUE(trace) << trace.error().message();
  // Member nets are listed in the order in which the walk reaches them, beginning with the start
  // net, so this comparison checks order as well as content.
  EXPECT_EQ(trace->member_nets, (std::vector<std::string>{"+5V", "Net-(F1-Pad2)", "+5V_F"}));
  // Each element holds the reference, the value, the net it was entered from and the net it led
  // to, so the two rows chain: F1 ends on the net where FB1 begins.
  EXPECT_EQ(trace->series_elements, (std::vector<RailSeriesElement>{{"F1", "500mA", "+5V", "Net-(F1-Pad2)"},
                                                                     {"FB1", "600R@100MHz", "Net-(F1-Pad2)", "+5V_F"}}));
  // The DNP zero-ohm R9 is not crossed; FB? is ambiguous and L5 touches four nets.
  EXPECT_EQ(trace->dnp_skipped, (std::set<ReferenceValue>{{"R9", "0R"}}));
  EXPECT_EQ(trace->capacitors, (std::set<ReferenceValue>{{"C1", "10u"}, {"C2", "100n"}, {"C9", "1u"}}));
  EXPECT_EQ(trace->test_points, (std::set<std::string>{"TP1"}));
  // Loads are listed per pin, not per part, so U1 appears twice for its two supply pins on the
  // same net.
  EXPECT_EQ(trace->load_pins, (std::vector<RailPowerPin>{{"U1", "1", "+5V_F", "VCC"}, {"U1", "9", "+5V_F", "VCC"}}));
  EXPECT_TRUE(trace->drivers.empty());

  auto lite = walk_rail(g, rails_net(g, "+5V"), kLite);
  ASSERT_TRUE(lite);
  // Unfitted parts of any kind land here, not just series parts: C9 moves over from the
  // capacitors, and J1 is a connector. R9 is left out in both variants.
  EXPECT_EQ(lite->dnp_skipped, (std::set<ReferenceValue>{{"C9", "1u"}, {"J1", "Conn_01x02"}, {"R9", "0R"}}));
  EXPECT_EQ(lite->capacitors, (std::set<ReferenceValue>{{"C1", "10u"}, {"C2", "100n"}}));

  // The same name from any of the three nets, never the automatic one while a
  // user-named member is offered.
  for (const char* start : {"+5V", "Net-(F1-Pad2)", "+5V_F"}) {
    // The second field of the context holds net positions that may not lend their name. With none
    // barred, the whole rail competes and each start gives the same answer.
    auto name = rail_name_for_net(RailNamingContext{g, {}, kNoVariant}, rails_net(g, start));
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "+5V_F") << start;  // ten pins against three
    // Barring the busiest net lets the other user-named one win, even when the walk starts on the
    // barred net itself.
    RailNamingContext without_f{g, {rails_net(g, "+5V_F")}, kNoVariant};
    EXPECT_EQ(*rail_name_for_net(without_f, rails_net(g, start)), "+5V") << start;
    // With both user-named nets barred, the automatic name is the last one left and is used after
    // all.
    RailNamingContext only_auto{g, {rails_net(g, "+5V_F"), rails_net(g, "+5V")}, kNoVariant};
    EXPECT_EQ(*rail_name_for_net(only_auto, rails_net(g, start)), "Net-(F1-Pad2)") << start;
  }
  // When every member is barred there is nothing to choose from, and the answer falls back to the
  // net asked about, so it now depends on the start.
  RailNamingContext all{g, {rails_net(g, "+5V_F"), rails_net(g, "+5V"), rails_net(g, "Net-(F1-Pad2)")}, kNoVariant};
  EXPECT_EQ(*rail_name_for_net(all, rails_net(g, "+5V")), "+5V");  // the net's own name
  EXPECT_EQ(*rail_name_for_net(all, rails_net(g, "Net-(F1-Pad2)")), "Net-(F1-Pad2)");
}

TEST(DesignGraphRailWalk, ShuntsJumpersAndTheNarrowWalk) {
  const DesignGraph& g = rails_design();
  auto sense = walk_rail(g, rails_net(g, "/Sense/IN"), kNoVariant);
  ASSERT_TRUE(sense);
  // R3 0.01 and R6 10m are shunts, R5 0R a link; R4 10k is no series part.
  EXPECT_EQ(sense->member_nets, (std::vector<std::string>{"/Sense/IN", "/Sense/OUT", "/Sense/LINK", "/Sense/M"}));
  std::vector<std::string> crossed;
  for (const auto& e : sense->series_elements) crossed.push_back(e.reference);
  EXPECT_EQ(crossed, (std::vector<std::string>{"R3", "R5", "R6"}));

  // JP1 is bridged, JP2 open; L3 is crossed by the rail walk only. The walk
  // meets JP1 from both sides and lists it once.
  auto jumpers = walk_rail(g, rails_net(g, "3V3_B"), kNoVariant);
  ASSERT_TRUE(jumpers);
  // Starting from 3V3_B, the walk reaches 3V3 over the bridged jumper and 3V3_L over the inductor.
  // The net behind the open JP2 is not a member.
  EXPECT_EQ(jumpers->member_nets, (std::vector<std::string>{"3V3_B", "3V3", "3V3_L"}));
  EXPECT_EQ(jumpers->series_elements,
            (std::vector<RailSeriesElement>{{"JP1", "SolderJumper_2_Bridged", "3V3_B", "3V3"}, {"L3", "2u2", "3V3_B", "3V3_L"}}));
  // Both regulators drive the joined rail, and each driver keeps the net on which its own pin
  // sits, so the two can still be told apart.
  EXPECT_EQ(jumpers->drivers, (std::vector<RailPowerPin>{{"U3", "1", "3V3_B", "OUT"}, {"U2", "1", "3V3", "VOUT"}}));
  EXPECT_EQ(jumpers->load_pins, (std::vector<RailPowerPin>{{"U4", "1", "3V3_L", "VDD"}}));

  struct Narrow {
    const char* start;
    std::vector<std::string> nets;
  };
  // This walk crosses zero-ohm links and bridged jumpers but no fuses, ferrites, inductors or
  // shunts. From "+5V_F" it therefore stays on one net, although walk_rail goes through FB1 from
  // there.
  const std::vector<Narrow> narrow = {
      {"3V3", {"3V3", "3V3_B"}},            // stops at the inductor
      {"/Sense/IN", {"/Sense/IN", "/Sense/LINK"}},  // shunts are no shorts
      {"+5V_F", {"+5V_F"}},                 // the DNP zero-ohm R9 is not crossed
      {"INT", {"INT", "INT_B"}},
  };
  for (const auto& c : narrow) {
    // The result holds positions in g.nets, unlike the names in a RailTrace, so they are
    // translated before the comparison.
    auto nets = rail_nets_via_series_parts(g, rails_net(g, c.start), kNoVariant);
    ASSERT_TRUE(nets);
    std::vector<std::string> names;
    for (std::size_t n : *nets) names.push_back(g.nets[n].name);
    EXPECT_EQ(names, c.nets) << c.start;
  }

  // A net without pins is its own rail.
  DesignGraph lonely;
  // A graph built by hand has to keep nets and net_index in step: the index stores the position of
  // the net in the vector, here 0.
  lonely.nets.push_back(rails_net_of("LONELY"));
  lonely.net_index["LONELY"] = 0;
  auto alone = walk_rail(lonely, 0, kNoVariant);
  ASSERT_TRUE(alone);
  EXPECT_EQ(alone->member_nets, std::vector<std::string>{"LONELY"});
  EXPECT_TRUE(alone->series_elements.empty() && alone->capacitors.empty() && alone->dnp_skipped.empty());
  EXPECT_EQ(*rail_name_for_net(RailNamingContext{lonely, {}, kNoVariant}, 0), "LONELY");
  // The graph has one net, so 1 is the first position past its end.
  EXPECT_FALSE(walk_rail(lonely, 1, kNoVariant));  // a position outside the graph fails the call
}

TEST(DesignGraphRailWalk, GroundResistorsAndPullUps) {
  const DesignGraph& g = rails_design();
  struct Strap {
    const char* net;
    bool only_ground_resistors;
  };
  // The question is whether a net's parts are nothing but resistors to ground. "/ONLYPWR" and
  // "SCL_R" show that a net without such a strap gives a plain false and no error.
  for (const Strap& c : std::vector<Strap>{{"/ILIM", true}, {"/ILIM2", false}, {"/ONLYPWR", false}, {"SCL_R", false}}) {
    auto strapped = net_has_only_ground_resistors(g, g.nets[rails_net(g, c.net)], kNoVariant);
    ASSERT_TRUE(strapped);
    EXPECT_EQ(*strapped, c.only_ground_resistors) << c.net;
  }
  // There is no dereference here, so the check is that the call fails, not that its answer is
  // false. A net the graph does not know gets no answer.
  EXPECT_FALSE(net_has_only_ground_resistors(g, rails_net_of("/NOT_IN_GRAPH"), kNoVariant));

  struct Pull {
    const char* start;
    bool ground_too;
    std::set<ReferenceNet> found;
  };
  // Each hit names the resistor and the rail it leads to. "SCL" appears twice to show that R13 to
  // ground comes up only when ground is asked for too. A net without any pull gives an empty set,
  // which is a success.
  const std::vector<Pull> pulls = {
      {"SDA", false, {{"R7", "+3V3"}, {"RN1", "+3V3"}}},  // the network is reported, never walked
      {"SCL", false, {{"R12", "+3V3"}}},                  // behind the 33 ohm series R8
      {"SCL", true, {{"R12", "+3V3"}, {"R13", "GND"}}},
      {"INT", false, {{"R15", "+3V3"}}},                  // across the zero-ohm R14
      {"/Sense/MID", false, {}},
  };
  for (const auto& c : pulls) {
    // The walk itself is the same in both cases; the predicate passed in decides which nets count
    // as the far end of a resistor.
    NetTest test = c.ground_too ? ground_or_power_rail_test(g, kNoVariant) : power_rail_test(g, kNoVariant);
    auto found = trace_net_to_rail(g, rails_net(g, c.start), kNoVariant, test);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, c.found) << c.start << " " << c.ground_too;
  }
}

// ---- report rows ----

TEST(DesignGraphRailRows, PartPinsInputsCapacitorsAndConnectors) {
  const DesignGraph& g = rails_design();
  auto pins = part_pins_on_nets(g, "U1", &g.nets_of_part.at("U1"));
  ASSERT_TRUE(pins);
  std::vector<std::string> seen;
  // Net, pin number and split name are packed into one string so that a single comparison covers
  // them and the order. None of these pins has an index, so each string ends in "|".
  for (const auto& p : *pins) seen.push_back(g.nets[p.net].name + " " + p.pin.pin + " " + p.stem + "|" + p.index);
  // Pin 8 is no-connect; pins 1 and 9 share a net and come in its pin order.
  EXPECT_EQ(seen, (std::vector<std::string>{"+5V_F 1 VCC|", "+5V_F 9 VCC|", "Net-(R9-Pad2) 5 AVCC|",
                                            "Net-(FB?-Pad2) 6 VDDA|", "GND 2 GND|"}));
  // A null net list stands for a part without nets and gives an empty list, not an error.
  EXPECT_TRUE(part_pins_on_nets(g, "U1", nullptr)->empty());

  // Three nets are passed by position with no walk between them. C5 is not among the capacitors of
  // the +5V walk, so it comes in through GND.
  const std::vector<std::size_t> rail = {rails_net(g, "+5V"), rails_net(g, "GND"), rails_net(g, "+5V_F")};
  EXPECT_EQ(*capacitors_on_nets(g, kNoVariant, rail), (std::set<std::string>{"C1", "C2", "C5", "C9"}));
  EXPECT_EQ(*capacitors_on_nets(g, kLite, rail), (std::set<std::string>{"C1", "C2", "C5"}));  // C9 not fitted
  // J1 is found in the variant that leaves it out as well.
  EXPECT_EQ(*connectors_on_nets(g, {"+5V", "+5V_F"}), (std::set<std::string>{"J1"}));
  // A net without connectors gives an empty set, whereas one unknown name fails the whole call,
  // even next to a valid one. This function takes names, not positions.
  EXPECT_TRUE(connectors_on_nets(g, {"SDA"})->empty());
  EXPECT_FALSE(connectors_on_nets(g, {"+5V", "NOPE"}));

  // The values are looked up in the graph by reference, which is why the unknown R99 below makes
  // both line builders fail.
  EXPECT_EQ(*reference_value_lines(g, kNoVariant, {"C5", "R7"}), (std::vector<std::string>{"C5 = 1n", "R7 = 4.7k"}));
  EXPECT_EQ(*pull_up_lines(g, kNoVariant, {{"R12", "+3V3"}, {"R7", "+3V3"}}),
            (std::vector<std::string>{"R12 = 4.7k to +3V3", "R7 = 4.7k to +3V3"}));
  EXPECT_FALSE(reference_value_lines(g, kNoVariant, {"R99"}));
  EXPECT_FALSE(pull_up_lines(g, kNoVariant, {{"R99", "+3V3"}}));
}

TEST(DesignGraphRailRows, PowerTreeRowsAndTheirMisses) {
  const DesignGraph& g = rails_design();
  // Stages are keyed by part and output rail, so one part can have several. Each holds the
  // evidence, the input rails and the parts passed through, in that order.
  StageMap stages;
  stages[{"U2", "3V3"}] = PowerStage{"pin_type", {"+5V_F"}, {}};
  stages[{"U3", "3V3_B"}] = PowerStage{"switch_node", {"+5V_F", "+5V"}, {"L3"}};
  // The set starts with a foreign entry to show that the function adds to it and does not clear
  // it.
  std::set<std::string> outputs{"X"};
  stage_output_names(stages, outputs);
  EXPECT_EQ(outputs, (std::set<std::string>{"3V3", "3V3_B", "X"}));
  // The part values come from the graph, not from the stage. The inputs of U3 were given as
  // "+5V_F", "+5V" and come out sorted, because they are kept in a set.
  EXPECT_EQ(*stage_rows(g, kNoVariant, stages), json::parse(R"([
    {"reference": "U2", "value": "LDO", "inputs": ["+5V_F"], "output": "3V3", "through": [], "evidence": "pin_type"},
    {"reference": "U3", "value": "LDO", "inputs": ["+5V", "+5V_F"], "output": "3V3_B", "through": ["L3"],
     "evidence": "switch_node"}])"));
  // The source's connectors are those of its whole rail, past the fuse.
  EXPECT_EQ(*source_rows(g, kNoVariant, {{"+5V_F", {"U3", "U2"}}}),
            json::parse(R"([{"rail": "+5V_F", "feeds": ["U2", "U3"], "connectors": ["J1"]}])"));
  EXPECT_EQ(*unresolved_rows(g, kNoVariant, {{"U5", "why"}}),
            json::parse(R"([{"reference": "U5", "value": "Regulator", "reason": "why"}])"));

  StageMap unknown;
  unknown[{"U99", "3V3"}] = PowerStage{"pin_type", {}, {}};
  EXPECT_FALSE(stage_rows(g, kNoVariant, unknown));
  // A rail name has to be a net of the graph, since its connectors are gathered from there; the
  // failure carries the same text as the one from pick_rail_name.
  auto no_rail = source_rows(g, kNoVariant, {{"/NoSuchRail", {"U2"}}});
  ASSERT_FALSE(no_rail);
  EXPECT_NE(no_rail.error().message().find("no entry found for key"), std::string::npos);
  EXPECT_FALSE(unresolved_rows(g, kNoVariant, {{"U99", "why"}}));
}

TEST(DesignGraphRailRows, BoardPadLinesAndCappedLists) {
  BoardPadIndex pads;
  pads.pads = {{"U1", "3", "+3V3", 12.5, 7.25}, {"C1", "1", "+3V3", 3, 45.72}, {"R1", "2", "GND", -0.004, 0}};
  // The index stores positions in the pad list. Lines follow the order of the nets asked for, so
  // the GND pad comes first below although it is last in the list, and a net without an entry adds
  // no line.
  pads.by_net = {{"+3V3", {0, 1}}, {"GND", {2}}};
  // -0.004 rounds to zero, written without a sign.
  EXPECT_EQ(*board_pad_lines(pads, {"GND", "NOPADS", "+3V3"}),
            (std::vector<std::string>{"R1.2 at (0.00, 0.00)", "U1.3 at (12.50, 7.25)", "C1.1 at (3.00, 45.72)"}));
  // Only three pads exist, so position 7 points past the list and has to fail the call.
  pads.by_net["GND"] = {7};
  EXPECT_FALSE(board_pad_lines(pads, {"GND"}));

  struct Capped {
    std::size_t count;
    std::size_t limit;
    std::size_t items;
    bool truncated;
  };
  // A list is truncated only when it holds more than the limit: 3 of 3 is complete, 5 with limit 2
  // is not. A limit of 0 keeps nothing, and that still counts as complete when there was nothing
  // to keep.
  for (const Capped& c : std::vector<Capped>{{5, 2, 2, true}, {5, 50, 5, false}, {0, 50, 0, false}, {0, 0, 0, false},
                                              {3, 0, 0, true}, {3, 3, 3, false}}) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < c.count; ++i) texts.push_back("t" + std::to_string(i));
    json list = truncated_list(texts, c.limit);
    // The count is that of the full list, so a reader of a shortened one can tell how much was
    // dropped.
    EXPECT_EQ(list["count"], c.count);
    EXPECT_EQ(list["items"].size(), c.items) << c.count << "/" << c.limit;
    EXPECT_EQ(list["truncated"], c.truncated) << c.count << "/" << c.limit;
    if (c.items) {
      // Seeing "t0" in front shows that the list is cut at its end.
      EXPECT_EQ(list["items"][0], "t0");
    }
  }
}

TEST(DesignGraphRailRows, TraceResultDrivers) {
  RailTrace trace;
  trace.member_nets = {"+5V"};
  // The net field repeats the name as it was asked for, "5V", while the member nets carry the name
  // from the graph, "+5V". A missing variant is written as null, not left out.
  EXPECT_EQ(trace_rail_result(trace, "5V", std::nullopt, 50),
            json::parse(R"({"net": "5V", "variant": null, "drivers": [], "multiple_drivers": false,
              "load_pins": {"count": 0, "items": [], "truncated": false},
              "inferred": {"member_nets": ["+5V"], "series_elements": [],
                           "capacitors": {"count": 0, "items": [], "truncated": false},
                           "test_points": [], "dnp_skipped": []}})"));
  trace.drivers = {{"U1", "5", "+5V", "VOUT"}};
  trace.capacitors = {{"C3", "100n"}};
  trace.dnp_skipped = {{"R7", "10k"}};
  json one = trace_rail_result(trace, "+5V", std::string("Lite"), 50);
  EXPECT_EQ(one["drivers"], json::array({"U1.5 (VOUT)"}));
  EXPECT_EQ(one["multiple_drivers"], false);
  EXPECT_EQ(one["variant"], "Lite");
  EXPECT_EQ(one["inferred"]["capacitors"]["items"], json::array({"C3 = 100n"}));
  EXPECT_EQ(one["inferred"]["dnp_skipped"], json::array({"R7 = 10k"}));
  // A driver without a pin function is written without the parentheses, as "U2.5".
  trace.drivers.push_back({"U2", "5", "+5V", std::nullopt});
  // The limit of 0 empties the capacitor list but leaves the drivers alone, so both still appear
  // and the flag for several drivers can be checked against them.
  json two = trace_rail_result(trace, "+5V", std::nullopt, 0);
  EXPECT_EQ(two["drivers"], json::array({"U1.5 (VOUT)", "U2.5"}));
  EXPECT_EQ(two["multiple_drivers"], true);
  EXPECT_EQ(two["inferred"]["capacitors"], (json{{"count", 1}, {"items", json::array()}, {"truncated", true}}));
}

// ---- the power tree's harder cases, on a hand-made netlist ----

namespace rails_test {

struct RailsNode {
  const char* reference;
  const char* pin;
  const char* type;
  const char* function;  // nullptr: none
};

// Each part gets its reference plus "-v" as value, and the nets are numbered from 1 in the order
// given. Names go into the text without escaping, so they must not contain a quote.
std::string rails_netlist(const std::vector<std::string>& references,
                          const std::vector<std::pair<std::string, std::vector<RailsNode>>>& nets) {
  std::string t = "(export (version \"E\") (design (tool \"Eeschema 9.0.3\")) (components";
  for (const auto& r : references)
    t += " (comp (ref \"" + r + "\") (value \"" + r + "-v\") (sheetpath (names \"/\") (tstamps \"/\")))";
  t += ") (nets";
  int code = 1;
  for (const auto& [name, nodes] : nets) {
    t += " (net (code \"" + std::to_string(code++) + "\") (name \"" + name + "\")";
    for (const auto& n : nodes) {
      // The explicit std::string is needed because two C strings cannot be joined with "+".
      t += std::string(" (node (ref \"") + n.reference + "\") (pin \"" + n.pin + "\")";
      // A null function leaves the whole field out, which matches real nodes without a function
      // name.
      if (n.function) t += std::string(" (pinfunction \"") + n.function + "\")";
      t += std::string(" (pintype \"") + n.type + "\"))";
    }
    t += ")";
  }
  return t + "))";
}

}  // namespace rails_test

TEST(DesignGraphPowerTree, CandidatesThatAreRefusedAndPartsBothStageAndUnresolved) {
  // Each number from 20 to 25 is one case on nets of its own, apart from the shared +5V and D22,
  // which ties U22 to U23. U25 is the one that succeeds: LX leads over L25 to +1V4, while its
  // second output on +1V6 has no input pin to go with it.
  auto g = rails_graph_from(rails_netlist(
      {"U20", "L?", "U21", "L21", "U22", "D22", "U23", "U24", "L24", "U25", "L25"},
      {{"+5V", {{"U20", "1", "power_in", "VIN"}, {"U24", "1", "power_in", "VIN"}, {"L24", "2", "passive", nullptr}}},
       {"/SW20", {{"U20", "2", "passive", "SW"}, {"L?", "1", "passive", nullptr}}},
       {"+1V1", {{"L?", "2", "passive", nullptr}}},
       {"/SW21", {{"U21", "2", "passive", "SW"}, {"L21", "1", "passive", nullptr}}},
       {"+1V2", {{"L21", "2", "passive", nullptr}}},
       {"/X", {{"L21", "3", "passive", nullptr}}},
       {"/SW22", {{"U22", "2", "passive", "SW"}, {"D22", "1", "passive", nullptr}}},
       {"/SW23", {{"U23", "2", "passive", "LX"}, {"D22", "2", "passive", nullptr}}},
       {"/SW24", {{"U24", "2", "passive", "SW"}, {"L24", "1", "passive", nullptr}}},
       {"/LX25", {{"U25", "1", "passive", "LX"}, {"L25", "1", "passive", nullptr}}},
       {"+1V4", {{"L25", "2", "passive", nullptr}}},
       {"+1V6", {{"U25", "2", "power_out", "OUT"}}}}));
  auto tree = analyse_power_tree(g, std::nullopt);
  ASSERT_TRUE(tree) << tree.error().message();
  // U20's inductor is unannotated and U21's has a third net: no candidate,
  // so neither is anything. U22 and U23 only reach each other's switching
  // node, and U24's inductor leads back to its own input.
  EXPECT_EQ(tree->switch_nets.size(), 6u);
  // The next line takes the first stage from the map, so the test must stop here if there is none.
  ASSERT_EQ(tree->stages.size(), 1u);
  const auto& [key, stage] = *tree->stages.begin();
  EXPECT_EQ(key, (StageKey{"U25", "+1V4"}));
  EXPECT_EQ(stage.evidence, "switch_node");
  // A switching stage is kept even without a known input; the missing input does not remove it
  // from the map.
  EXPECT_EQ(stage.inputs, std::set<std::string>());
  EXPECT_EQ(stage.through, std::set<std::string>{"L25"});
  // U25 is listed here as well as among the stages, since the reason concerns its power_out pin on
  // +1V6. The absence of U20 and U21 is part of the check, because the whole map is compared.
  EXPECT_EQ(tree->unresolved, (UnresolvedMap{{"U22", "has a switch pin with an inductor or diode, but no output rail was found"},
                                             {"U23", "has a switch pin with an inductor or diode, but no output rail was found"},
                                             {"U24", "has a switch pin with an inductor or diode, but no output rail was found"},
                                             {"U25", "has a power output but no input pin"}}));

  // select_input_rails on its own: the output's suffix first, then no suffix,
  // then all; control words and ground never count; VBAT alone falls through.
  auto h = rails_graph_from(rails_netlist(
      {"U1"}, {{"A", {{"U1", "1", "power_in", "VIN_A"}}},
               {"B", {{"U1", "2", "power_in", "VIN"}}},
               {"C", {{"U1", "3", "passive", "VIN_EN"}}},
               {"D", {{"U1", "4", "power_in", "VBAT"}}},
               {"GND", {{"U1", "5", "power_in", "VIN2"}}}}));
  // The table below picks pins by position, which relies on them coming in the order of the nets
  // in the text: A, B, C, D, GND. The size check after it keeps those positions in range.
  auto pins = *part_pins_on_nets(*h, "U1", &h->nets_of_part.at("U1"));
  ASSERT_EQ(pins.size(), 5u);
  // The caller decides how a rail is named. Here it is the net's own name, and both the exclusions
  // and the chosen rails are expressed in these names.
  auto name_of = [&](std::size_t net) -> tolvane::Result<std::string> { return h->nets[net].name; };
  using Rails = std::set<std::string>;
  struct Select {
    std::vector<std::size_t> pins;  // 0 VIN_A on A, 1 VIN on B, 2 VIN_EN on C, 3 VBAT on D, 4 VIN2 on GND
    const char* suffix;
    Rails excluded;
    bool fallback;
    Rails chosen;
  };
  // Take pins 1 and 3 with B excluded: VIN drops out, VBAT is not accepted as an input by name,
  // and only the fallback flag lets its power_in type count, which gives D. With suffix "Z" and
  // pins 0 and 1, no index matches, so the pin without an index wins and the answer is B.
  const std::vector<Select> cases = {
      {{0, 1, 2, 3, 4}, "", {}, false, {"B"}},   // no suffix wanted: the pin without one
      {{0, 1, 2, 3, 4}, "A", {}, false, {"A"}},  // the output's own suffix
      {{0, 1}, "Z", {}, false, {"B"}},
      {{0}, "Z", {}, false, {"A"}},              // else every matched pin
      {{1}, "", {"B"}, false, {}},
      {{1, 3}, "", {"B"}, true, {"D"}},          // VBAT alone falls through to the power_in pins
      {{2, 3}, "", {}, false, {}},               // VIN_EN is never an input
      {{2, 3}, "", {}, true, {"D"}},
      {{4}, "", {}, true, {}},                   // nothing on ground
  };
  for (const auto& c : cases) {
    std::vector<PartPin> some;
    for (std::size_t i : c.pins) some.push_back(pins[i]);
    auto chosen = select_input_rails(*h, some, c.suffix, c.excluded, c.fallback, name_of);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, c.chosen) << ::testing::PrintToString(c.pins) << " " << c.suffix << " " << c.fallback;
  }
}
