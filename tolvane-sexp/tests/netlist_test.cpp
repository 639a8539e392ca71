/*
 * Checks read_kicad_netlist on a fixture and on inline texts: what lands in components, variants
 * and nets, and which error a malformed text gives. The fixture test hands the components it read
 * to netlist_component_value and netlist_component_dnp, which lay a variant's overrides over the
 * component's own fields. The failure test runs a table of texts and compares whole messages, then
 * checks a syntax error by its kind.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/netlist.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane::sexp;

namespace {

std::string fixture(const char* name) {
  return tolvane::test::read_text(std::filesystem::path(TOLVANE_TEST_FIXTURES) / name);
}

TEST(Netlist, ReadsComponentsVariantsAndNets) {
  auto nl = read_kicad_netlist(fixture("variants.net"));
  // Asserted because nl is dereferenced below. The streamed part runs only on failure, so error()
  // is not called on a good result.
  ASSERT_TRUE(nl) << nl.error().message();
  EXPECT_EQ(nl->tool, "Eeschema 10.0.0");
  EXPECT_EQ(nl->variants, (std::vector<std::string>{"Lite", "Full"}));
  // A wrong count has to stop the test here, as the checks below index up to components[3].
  ASSERT_EQ(nl->components.size(), 4u);

  const NetlistComponent& r1 = nl->components[0];
  EXPECT_EQ(r1.reference, "R1");
  EXPECT_EQ(r1.value, "10k");
  EXPECT_EQ(r1.sheet_names, "/");
  EXPECT_EQ(r1.footprint, "Resistor_SMD:R_0603_1608Metric");
  EXPECT_EQ(r1.description, "Resistor");
  EXPECT_EQ(r1.sheet_tstamps, "/");
  EXPECT_EQ(r1.sheetfile, "demo.kicad_sch");
  EXPECT_FALSE(r1.dnp);
  EXPECT_EQ(r1.fields.at("MPN"), "second");  // the later field wins
  // An empty field is kept, not dropped: at() would throw if the key were absent.
  EXPECT_EQ(r1.fields.at("Note"), "");
  EXPECT_EQ(r1.fields.size(), 4u);
  ASSERT_EQ(r1.variants.size(), 2u);
  EXPECT_EQ(r1.variants.at("Lite").dnp, false);  // dnp "0" inside a variant clears it
  EXPECT_EQ(r1.variants.at("Lite").value, "22k");
  EXPECT_EQ(r1.variants.at("Full").dnp, true);
  EXPECT_FALSE(r1.variants.at("Full").value);
  // Lite has its own value, "22k". Full exists but sets no value, Other is no variant of r1 and
  // nullopt picks none, so these fall back to the component's "10k".
  EXPECT_EQ(netlist_component_value(r1, "Lite"), "22k");
  EXPECT_EQ(netlist_component_value(r1, "Full"), "10k");
  EXPECT_EQ(netlist_component_value(r1, "Other"), "10k");
  EXPECT_EQ(netlist_component_value(r1, std::nullopt), "10k");
  EXPECT_TRUE(netlist_component_dnp(r1, "Full"));
  EXPECT_FALSE(netlist_component_dnp(r1, "Lite"));

  const NetlistComponent& u1 = nl->components[1];
  EXPECT_EQ(u1.footprint, " Package_LGA:Bosch_LGA-8");  // kept untrimmed
  EXPECT_TRUE(u1.dnp);  // the component's own dnp property counts whatever its value
  EXPECT_TRUE(u1.exclude_from_bom);
  EXPECT_EQ(u1.sheet_names, "/Power/");
  EXPECT_FALSE(u1.description);
  EXPECT_TRUE(netlist_component_dnp(u1, "Lite"));
  EXPECT_TRUE(netlist_component_dnp(u1, std::nullopt));

  // Blank reads as no footprint, while u1's leading space above is kept: the text is tested for
  // blankness but not trimmed.
  EXPECT_FALSE(nl->components[2].footprint);  // blank footprint
  // So a reference is not a unique key into components.
  EXPECT_EQ(nl->components[3].reference, "TP1");  // duplicates stay

  ASSERT_EQ(nl->nets.size(), 4u);
  const NetlistNet& gnd = nl->nets[0];
  EXPECT_EQ(gnd.name, "GND");
  EXPECT_EQ(gnd.net_class, "Default");
  ASSERT_EQ(gnd.nodes.size(), 3u);
  EXPECT_EQ(gnd.nodes[1].pin_function, "GND");
  EXPECT_FALSE(gnd.nodes[0].pin_function);
  const NetlistNode& sdo = nl->nets[1].nodes[0];
  EXPECT_EQ(sdo.pin_type, "bidirectional");
  // The flag stands apart from pin_type: it is set here beside "bidirectional" and below beside
  // "no_connect".
  EXPECT_TRUE(sdo.no_connect);
  const NetlistNode& nc = nl->nets[2].nodes[0];
  EXPECT_EQ(nc.pin_type, "no_connect");
  EXPECT_TRUE(nc.no_connect);
  EXPECT_EQ(nc.pin_function, "GND_30");
  // Present but empty stays an empty string, unlike gnd's first node, which has no pin function at
  // all.
  EXPECT_EQ(nl->nets[2].nodes[1].pin_function, "");
  EXPECT_FALSE(nl->nets[2].net_class);
  EXPECT_TRUE(nl->nets[3].nodes.empty());
}

TEST(Netlist, EmptySectionsAndNoVariants) {
  // Sections that are present but empty are accepted; leaving one out is an error, as the next
  // test shows.
  auto nl = read_kicad_netlist("(export (design (tool \"t\")) (components) (nets))");
  ASSERT_TRUE(nl);
  EXPECT_TRUE(nl->components.empty());
  EXPECT_TRUE(nl->nets.empty());
  EXPECT_TRUE(nl->variants.empty());
}

struct FailCase {
  std::string text;
  std::string message;
};

TEST(Netlist, FailuresNameWhatIsMissing) {
  // Complete pieces, so that a case built from them fails at the node it leaves out and not
  // earlier.
  const std::string design = "(design (tool \"t\"))";
  const std::string comp = "(comp (ref R1) (value 1) (sheetpath (names /)))";
  // Where a text lacks several nodes, the message also fixes the order of the checks: (node (ref
  // R1)) has neither pintype nor pin and must report pintype. A missing design and a design
  // without tool both report design/tool.
  std::vector<FailCase> cases = {
      {"(kicad_sch)", "Invalid value: not a KiCad netlist: the root node is not (export ...)"},
      {"(export) (export)", "Invalid value: not a KiCad netlist: the root node is not (export ...)"},
      {"(export (components) (nets))", "Missing node: design/tool"},
      {"(export (design) (components) (nets))", "Missing node: design/tool"},
      {"(export " + design + " (variants (variant)) (components) (nets))", "Missing node: name"},
      {"(export " + design + " (nets))", "Missing node: components"},
      {"(export " + design + " (components (comp (value 1))) (nets))", "Missing node: ref"},
      {"(export " + design + " (components (comp (ref R1) (value 1))) (nets))", "Missing node: R1/sheetpath"},
      {"(export " + design + " (components (comp (ref R1) (sheetpath (names /)))) (nets))", "Missing node: value"},
      {"(export " + design + " (components (comp (ref R1) (value 1) (sheetpath (names /)) (variants (variant)))) (nets))",
       "Missing node: name"},
      {"(export " + design + " (components " + comp + "))", "Missing node: nets"},
      {"(export " + design + " (components " + comp + ") (nets (net)))", "Missing node: name"},
      {"(export " + design + " (components " + comp + ") (nets (net (name N) (node (ref R1)))))", "Missing node: pintype"},
      {"(export " + design + " (components " + comp + ") (nets (net (name N) (node (ref R1) (pintype x)))))", "Missing node: pin"},
      {"(export " + design + " (components " + comp + ") (nets (net (name N) (node (pin 1) (pintype x)))))", "Missing node: ref"},
      {"(export " + design + " (components " + comp + ") (nets (net (name N) (node (ref R9) (pin 1) (pintype x)))))",
       "Invalid value: net N refers to unknown component R9"},
  };
  for (const auto& c : cases) {
    auto nl = read_kicad_netlist(c.text);
    ASSERT_FALSE(nl) << c.text;
    EXPECT_EQ(nl.error().message(), c.message) << c.text;
  }
  // An unclosed list fails in the parser, so the error's kind is checked and not its wording.
  auto parse = read_kicad_netlist("(export");
  ASSERT_FALSE(parse);
  EXPECT_NE(parse.error().find<SexpError>()->as<SexpError::Parse>(), nullptr);
}

}  // namespace
