// The wiring and BOM audits of the design review on hand-written netlists:
// the connections audit against a golden of its findings and their order,
// its pin tests as tables, the BOM-health counts and texts, the
// single-pin-net audit's skips and reports, and audit_connections
// and check_bom_health over the kicad-cli stand-in.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../support/cli_support.hpp"
#include "../support/tool_call.hpp"
#include "tolvane_core/graph/wiring_audits.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_sexp/netlist.hpp"
#include "tolvane_testing/support.hpp"
#include "../../src/tools/design_review/design_review.hpp"

using namespace tolvane;
using namespace tolvane::core;
namespace fs = std::filesystem;

namespace wiring_audit_test {

fs::path wiring_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "design_graph" / "wiring"; }

using tolvane::test::read_text;

// Takes the netlist as text, so a test can write its design inline or read it from a fixture. The
// checks are EXPECTs because gtest's ASSERT can't be used in a function that returns a value;
// describe() runs only when one fails. The netlist has to be readable.
std::shared_ptr<DesignGraph> graph_from(std::string_view netlist) {
  auto read = sexp::read_kicad_netlist(netlist);
  EXPECT_TRUE(read) << read.error().describe();
  auto graph = assemble_design_graph("/p/board.kicad_sch", std::string(64, 'a'), {"/p/board.kicad_sch"},
                                     std::move(*read), 0);
  EXPECT_TRUE(graph) << graph.error().describe();
  return *graph;
}

// The audit's answer as its single-audit tool writes it.
template <auto Audit>
json run(const DesignGraph& graph, const AuditFileFilter& filter = std::nullopt,
         const std::optional<std::string>& variant = std::nullopt) {
  auto result = Audit(graph, filter, variant);
  EXPECT_TRUE(result) << result.error().describe();
  // Passing the audit's own filter to the frame is what makes schematic_scope agree with the
  // findings: nullopt comes back as "hierarchy", a list of sheets as "file".
  return result ? audit_answer(AuditFrame{graph, filter, variant}, *result) : json();
}

// The single-pin-net audit runs only within the full review, which takes its
// findings alone.
json single_pin_findings(const DesignGraph& graph, const AuditFileFilter& filter = std::nullopt,
                         const std::optional<std::string>& variant = std::nullopt) {
  auto result = single_pin_nets_audit(graph, filter, variant);
  EXPECT_TRUE(result) << result.error().describe();
  // The findings are wrapped under the key that issues_of reads, so these results can be handled
  // like those of run(). They carry no scope, status or summary to check.
  return json{{"findings", result ? audit_findings_json(result->findings) : json()}};
}

std::vector<std::string> issues_of(const json& result) {
  std::vector<std::string> out;
  // The json value converts to a string here, which throws if an issue is missing or isn't text,
  // so a malformed finding can't pass unnoticed.
  for (const json& finding : result["findings"]) out.push_back(finding["issue"]);
  return out;
}

}  // namespace wiring_audit_test

using namespace wiring_audit_test;

// ---- connections ----

TEST(ConnectionsAudit, FindingsAndTheirOrderMatchTheGolden) {
  auto graph = graph_from(read_text(wiring_fixtures() / "connections.net"));
  json result = run<connections_audit>(*graph);
  const json golden = json::parse(read_text(wiring_fixtures() / "connections.golden.json"));
  // Comparing the dumped texts rather than the json values lets gtest print a line-by-line
  // difference. The findings are an array, so their order has to match the golden too.
  EXPECT_EQ(result["findings"].dump(2), golden.dump(2));
  EXPECT_EQ(result["summary"], "9 connection issues found.");
  EXPECT_EQ(result["audit"], "connections");
  EXPECT_EQ(result["schematic_scope"], "hierarchy");
  EXPECT_EQ(result["status"], "complete");
  EXPECT_EQ(result["connectivity_source"], "kicad_netlist");
}

TEST(ConnectionsAudit, AFileFilterKeepsPartSetsAndNetsDesignWide) {
  auto graph = graph_from(read_text(wiring_fixtures() / "connections.net"));
  // U5 alone is on /s2/: its SDA pin on /SDA is still pulled up by R1 on the
  // root sheet, and it stays an I2C part.
  json result = run<connections_audit>(*graph, std::vector<std::string>{"/s2/"});
  // U5.1 is reported twice, once for the missing pull-up and once because an SDA pin sits on a net
  // named for SCL. U5.2 gets no such second finding: its net /SDA_SCL names both lines, SCL among
  // them.
  EXPECT_EQ(issues_of(result), (std::vector<std::string>{
                                   "I2C SDA line (net: /I2C_SCL) has no pull-up resistor: U5.1",
                                   "I2C SCL line (net: /SDA_SCL) has no pull-up resistor: U5.2",
                                   "I2C SDA pin on a net named for SCL: U5.1 (net: /I2C_SCL)",
                               }));
  EXPECT_EQ(result["schematic_scope"], "file");
  EXPECT_EQ(result["summary"], "3 connection issues found.");
  // An empty list selects no sheet and so gives no findings, unlike nullopt, which audits the
  // whole design.
  EXPECT_EQ(run<connections_audit>(*graph, std::vector<std::string>{})["findings"], json::array());
}

TEST(ConnectionsAudit, ZeroOhmLinksBetweenTheLinesByValueAndFitting) {
  struct Case {
    const char* name;
    const char* part;  // the comp body after (ref "R5")
    std::vector<std::string> issues;
    // Null for a row without findings, where there is no finding whose severity could be compared.
    const char* severity;
  };
  // Both "0" and "0R" read as zero ohms. An unfitted link is still reported, as a warning, since
  // fitting it would join the lines. The 4.7k resistor sits between the same two nets and shows
  // that the value, not the position, makes the finding.
  const std::vector<Case> cases = {
      {"0 ohm fitted", R"((value "0"))", {"R5 (0 ohm) joins SDA to SCL: '/I2C_SDA' and '/I2C_SCL'"}, "error"},
      {"0R not fitted", R"((value "0R") (property (name "dnp")))",
       {"R5 (0 ohm, not fitted) joins SDA to SCL: '/I2C_SDA' and '/I2C_SCL'"}, "warning"},
      {"4.7k", R"((value "4.7k"))", {}, nullptr},
  };
  for (const Case& c : cases) {
    // The row's text is spliced in between the reference and the sheet path, so its parentheses
    // have to balance. R5 is the only part and has one pin on each line; with no I2C device in the
    // design, no pull-up finding can mix with the one under test.
    const std::string netlist = std::string(R"((export (version "E") (design (tool "Eeschema 9.0.3"))
	(components (comp (ref "R5") )") + c.part + R"( (sheetpath (names "/") (tstamps "/"))))
	(nets
		(net (code "1") (name "/I2C_SDA") (node (ref "R5") (pin "1") (pintype "passive")))
		(net (code "2") (name "/I2C_SCL") (node (ref "R5") (pin "2") (pintype "passive")))))
)";
    json result = run<connections_audit>(*graph_from(netlist));
    EXPECT_EQ(issues_of(result), c.issues) << c.name;
    if (c.severity) {
      EXPECT_EQ(result["findings"][0]["severity"], c.severity) << c.name;
      // Only the unfitted link carries an evidence key; the finding on the fitted one must not
      // have it.
      EXPECT_EQ(result["findings"][0].contains("evidence"), std::string(c.severity) == "warning") << c.name;
    }
  }
}

TEST(ConnectionsAudit, PinTests) {
  struct ResetCase {
    const char* name;
    bool reset;
  };
  // RST or RESET may have something before it, as in MCU_RST or ~RESET, and a single N or B after
  // it. Anything else after it, such as X, OUT or _OUT, makes the name no reset input. Ending in
  // RST isn't enough by itself: PERST counts and FIRST does not.
  for (const ResetCase& c : std::vector<ResetCase>{{"NRST", true},
                                                    {"PERST", true},
                                                    {"MCU_RST", true},
                                                    {"~RESET", true},
                                                    {"RSTN", true},
                                                    {"RSTB", true},
                                                    {"RST", true},
                                                    {"RESET_OUT", false},
                                                    {"RSTOUT", false},
                                                    {"NRST_OUT", false},
                                                    {"RSTX", false},
                                                    {"FIRST", false},
                                                    {"", false}}) {
    EXPECT_EQ(is_reset_pin_name(c.name), c.reset) << c.name;
  }

  // U1 is in both sets and so has a data and a clock line; U2 has only SDA and U3 only SCL, which
  // is what the last two rows below turn on.
  I2cPartSets sets;
  sets.sda = {"U1", "U2"};
  sets.scl = {"U1", "U3"};
  struct LineCase {
    const char* name;
    const char* word;
    const char* reference;
    bool line;
  };
  // The word has to stand apart inside the name. A digit, an underscore or a slash may border it,
  // as in SDA1 or PB7/I2C1_SDA, but a letter may not, which keeps SCLK from passing as SCL. Even
  // an exact name fails when the part isn't in both sets.
  for (const LineCase& c : std::vector<LineCase>{{"I2C_SDA", "SDA", "U1", true},
                                                  {"SDA1", "SDA", "U1", true},
                                                  {"MCU_SDA_3V3", "SDA", "U1", true},
                                                  {"PB7/I2C1_SDA", "SDA", "U1", true},
                                                  {"SDAX", "SDA", "U1", false},
                                                  {"XSDAX", "SDA", "U1", false},
                                                  {"SCLK", "SCL", "U1", false},
                                                  {"SDA", "SDA", "U2", false},  // a lone data line
                                                  {"SCL", "SCL", "U3", false}}) {
    EXPECT_EQ(is_i2c_line_pin(c.name, c.word, c.reference, sets), c.line) << c.name << " " << c.reference;
  }

  // The fields are the reference, the pin number, the electrical type, the optional function and
  // the no-connect flag. The labels use the number, never the function, so a's SDA doesn't appear,
  // and b works without one.
  DesignPin a{"U1", "5", "bidirectional", std::string("SDA"), false};
  DesignPin b{"U2", "7", "input", std::nullopt, false};
  EXPECT_EQ(pin_labels_of({&a, &b}), "U1.5, U2.7");
}

TEST(ConnectionsAudit, PinSelectionOfALine) {
  // Only the parts matter in this graph. The pins under test are built by hand in the table and
  // needn't be on any net; the selection looks their part up by reference, to see its fitting, its
  // kind and its sheet.
  auto graph = graph_from(R"((export (version "E") (design (tool "Eeschema 9.0.3"))
	(components
		(comp (ref "U1") (value "MCU") (sheetpath (names "/") (tstamps "/")))
		(comp (ref "U2") (value "MCU") (property (name "dnp")) (sheetpath (names "/") (tstamps "/")))
		(comp (ref "J1") (value "Conn") (sheetpath (names "/") (tstamps "/")))
		(comp (ref "U3") (value "MCU") (sheetpath (names "/Sub/") (tstamps "/s1/"))))
	(nets
		(net (code "1") (name "/N") (node (ref "U1") (pin "1") (pintype "passive")))))
)");
  // The filters are named variables because the table below keeps pointers to them, so they have
  // to live as long as it does.
  const AuditFileFilter none;
  const AuditFileFilter sub = std::vector<std::string>{"/s1/"};
  const std::optional<std::string> no_variant;
  // Accepts any name, so a rejected pin must have failed one of the other conditions rather than
  // the name test.
  auto all_names = [](std::string_view, const DesignPin&) { return true; };
  const std::array<std::string_view, 1> sda{"SDA"};
  struct Case {
    const char* what;
    DesignPin pin;
    const char* net;
    const AuditFileFilter* filter;
    bool picked;
  };
  // Most rejected rows use the net /SDA, so that the net's name can't be the reason for the
  // refusal. A pin simply named SDA is picked even on /X. A pin with several functions, such as
  // PB7/SDA, or one starting with IO_ in either case, may be serving another purpose and needs the
  // net's name to confirm the line: /I2C_SDA does, /PB7 doesn't.
  const std::vector<Case> cases = {
      {"a named pin", {"U1", "1", "input", std::string("SDA"), false}, "/X", &none, true},
      {"no name", {"U1", "1", "input", std::nullopt, false}, "/SDA", &none, false},
      {"no-connect", {"U1", "1", "input", std::string("SDA"), true}, "/SDA", &none, false},
      {"not fitted", {"U2", "1", "input", std::string("SDA"), false}, "/SDA", &none, false},
      {"a connector", {"J1", "1", "passive", std::string("SDA"), false}, "/SDA", &none, false},
      {"outside the filter", {"U1", "1", "input", std::string("SDA"), false}, "/SDA", &sub, false},
      {"inside the filter", {"U3", "1", "input", std::string("SDA"), false}, "/SDA", &sub, true},
      {"multi-function on a net named for the line", {"U1", "1", "input", std::string("PB7/SDA"), false},
       "/I2C_SDA", &none, true},
      {"multi-function on another net", {"U1", "1", "input", std::string("PB7/SDA"), false}, "/PB7", &none, false},
      {"IO_ on another net", {"U1", "1", "input", std::string("io_sda"), false}, "/PB7", &none, false},
  };
  for (const Case& c : cases) {
    const std::string upper = c.net;  // already upper case
    auto picked = is_i2c_bus_pin(*graph, c.pin, BusPinSelection{upper, sda, *c.filter, no_variant, all_names});
    // Two outcomes have to be kept apart: the result itself says whether the pin could be judged,
    // and the value inside whether it was picked. The row's answer is read only after the first is
    // known.
    ASSERT_TRUE(picked) << c.what;
    EXPECT_EQ(*picked, c.picked) << c.what;
  }
  DesignPin unknown{"Q9", "1", "input", std::string("SDA"), false};
  EXPECT_FALSE(is_i2c_bus_pin(*graph, unknown, BusPinSelection{"/SDA", sda, none, no_variant, all_names}))
      << "a pin of a part the graph lacks is a broken invariant";
}

TEST(ConnectionsAudit, ADesignWithoutFindings) {
  auto graph = graph_from(R"((export (version "E") (design (tool "Eeschema 9.0.3"))
	(components
		(comp (ref "R1") (value "1k") (sheetpath (names "/") (tstamps "/")))
		(comp (ref "R2") (value "1k") (sheetpath (names "/") (tstamps "/"))))
	(nets
		(net (code "1") (name "/A") (node (ref "R1") (pin "1") (pintype "passive")) (node (ref "R2") (pin "1") (pintype "passive")))))
)");
  json result = run<connections_audit>(*graph);
  // A design without findings answers with an empty array, not null.
  EXPECT_EQ(result["findings"], json::array());
  EXPECT_EQ(result["summary"], "0 connection issues found.");
}

// ---- BOM health ----

namespace wiring_audit_test {

// Each part tries one rule. R2 is excluded from the BOM and R3 is not fitted, so their empty
// values don't matter. A value or footprint of "~" counts as unset, as does one of blanks, but
// C3's " ~ " with blanks around it counts as a value. A part number field that is "~" or empty is
// no part number, and neither is the manufacturer's name alone. UA1 has no part number either but
// isn't reported: its reference isn't one of an IC.
constexpr const char* kBomNetlist = R"((export (version "E")
	(design (tool "Eeschema 9.0.3"))
	(components
		(comp (ref "R1") (value "10k") (footprint "R:R_0603") (sheetpath (names "/") (tstamps "/")))
		(comp (ref "R2") (value "") (property (name "exclude_from_bom")) (sheetpath (names "/") (tstamps "/")))
		(comp (ref "R3") (value "") (property (name "dnp")) (sheetpath (names "/") (tstamps "/")))
		(comp (ref "R4") (value "1k") (footprint "~") (sheetpath (names "/") (tstamps "/"))
			(variants (variant (name "Lite") (property (name "dnp")))))
		(comp (ref "C1") (value "~") (footprint "C:C_0603") (sheetpath (names "/") (tstamps "/")))
		(comp (ref "C2") (value "   ") (sheetpath (names "/") (tstamps "/")))
		(comp (ref "C3") (value " ~ ") (footprint "C:C_0603") (sheetpath (names "/") (tstamps "/")))
		(comp (ref "IC2") (value "LM358") (footprint "P:SOIC8") (sheetpath (names "/") (tstamps "/")))
		(comp (ref "U7") (value "TL072") (footprint "P:SOIC8") (fields (field (name "Manufacturer") "TI"))
			(property (name "Sheetfile") (value "amp.kicad_sch")) (sheetpath (names "/Amp/") (tstamps "/a1/")))
		(comp (ref "UA1") (value "uA741") (footprint "P:SOIC8") (sheetpath (names "/") (tstamps "/")))
		(comp (ref "U3") (value "MCU") (footprint "P:QFN") (fields (field (name "LCSC") "C12345")) (sheetpath (names "/") (tstamps "/")))
		(comp (ref "U4") (value "MCU") (footprint "P:QFN") (fields (field (name "LCSC") "~")) (sheetpath (names "/") (tstamps "/")))
		(comp (ref "U5") (value "MCU") (footprint "P:QFN") (fields (field (name "LCSC") "")) (sheetpath (names "/") (tstamps "/")))
		(comp (ref "U6") (value "MCU") (footprint "P:QFN") (fields (field (name "Manufacturer Part Number") "STM32G0")) (sheetpath (names "/") (tstamps "/")))
		(comp (ref "U8") (value "MCU") (footprint "P:QFN") (sheetpath (names "/Amp/"))))
	(nets))
)";

}  // namespace wiring_audit_test

TEST(BomHealthAudit, CountsAndReportsWhatABomNeeds) {
  auto graph = graph_from(kBomNetlist);
  json result = run<bom_health_audit>(*graph);
  // Findings go part by part in netlist order, and a part can have more than one: C2 lacks both
  // value and footprint. The value is quoted as it stands, so C2's three blanks show up between
  // the parentheses.
  EXPECT_EQ(issues_of(result), (std::vector<std::string>{
                                   "R4 (1k) has no footprint assigned",
                                   "C1 has no value assigned",
                                   "C2 has no value assigned",
                                   "C2 (   ) has no footprint assigned",
                                   "IC2 (LM358) has no MPN (Manufacturer Part Number)",
                                   "U7 (TL072) has no MPN (Manufacturer Part Number)",
                                   "U4 (MCU) has no MPN (Manufacturer Part Number)",
                                   "U5 (MCU) has no MPN (Manufacturer Part Number)",
                                   "U8 (MCU) has no MPN (Manufacturer Part Number)",
                               }));
  // Of the 15 parts, R2 and R3 are left out, giving 13.
  EXPECT_EQ(result["total_components"], 13);
  EXPECT_EQ(result["missing_value"], 2);
  EXPECT_EQ(result["missing_footprint"], 2);
  EXPECT_EQ(result["missing_mpn"], 5);
  // The 9 issues are 2 values, 2 footprints and 5 part numbers; the text spells out only the first
  // two kinds.
  EXPECT_EQ(result["summary"], "13 components, 9 issues. 2 missing footprints, 2 missing values.");
  EXPECT_EQ(result["audit"], "bom_health");

  const json& u7 = result["findings"][5];
  EXPECT_EQ(u7, (json{{"severity", "warning"},
                      {"category", "bom"},
                      {"component", "U7"},
                      {"issue", "U7 (TL072) has no MPN (Manufacturer Part Number)"},
                      {"recommendation", "Add an MPN property for accurate BOM generation and supply chain lookup"},
                      {"source", "amp.kicad_sch"},
                      {"sheet_instance_path", "/a1/"}}));
  EXPECT_EQ(result["findings"][0]["severity"], "error");
  EXPECT_EQ(result["findings"][0]["recommendation"], "Assign a footprint before PCB layout");
  EXPECT_EQ(result["findings"][1]["recommendation"], "Set the component value (e.g., '100nF', '10k', 'STM32F411')");
  // C1 has no Sheetfile property, so there is no file to name; the key stays, with null. U7 above
  // has the property and names amp.kicad_sch.
  EXPECT_EQ(result["findings"][1]["source"], nullptr);
  // The last finding is U8's, whose sheetpath has names but no tstamps. The instance path comes
  // from the latter, so it is null here.
  EXPECT_EQ(result["findings"].back()["sheet_instance_path"], nullptr);

  // R4 is not fitted in Lite: neither counted nor reported there.
  json lite = run<bom_health_audit>(*graph, std::nullopt, "Lite");
  // 13 - 1 = 12 parts, and of the two missing footprints only C2's is left.
  EXPECT_EQ(lite["total_components"], 12);
  EXPECT_EQ(lite["missing_footprint"], 1);
  EXPECT_EQ(lite["variant"], "Lite");
}

TEST(BomHealthAudit, FileScopeAndCompleteAndEmptyDesigns) {
  auto graph = graph_from(kBomNetlist);
  // U8 lies on /Amp/ but has no sheet instance path: outside every scope.
  json amp = run<bom_health_audit>(*graph, std::vector<std::string>{"/a1/"});
  EXPECT_EQ(amp["total_components"], 1);
  EXPECT_EQ(issues_of(amp), std::vector<std::string>{"U7 (TL072) has no MPN (Manufacturer Part Number)"});
  EXPECT_EQ(amp["schematic_scope"], "file");

  auto complete = graph_from(R"((export (version "E") (design (tool "Eeschema 9.0.3"))
	(components
		(comp (ref "R1") (value "10k") (footprint "R:R_0603") (sheetpath (names "/") (tstamps "/")))
		(comp (ref "U1") (value "MCU") (footprint "P:QFN") (fields (field (name "MPN") "STM32G0")) (sheetpath (names "/") (tstamps "/"))))
	(nets))
)");
  json ok = run<bom_health_audit>(*complete);
  EXPECT_EQ(ok["findings"], json::array());
  EXPECT_EQ(ok["summary"], "2 components, 0 issues. 0 missing footprints, 0 missing values.");
  EXPECT_EQ(ok["missing_mpn"], 0);

  json empty = run<bom_health_audit>(*graph_from(R"((export (version "E") (design (tool "Eeschema 9.0.3")) (components) (nets)))"));
  EXPECT_EQ(empty["total_components"], 0);
  EXPECT_EQ(empty["status"], "complete");
  EXPECT_EQ(empty["summary"], "0 components, 0 issues. 0 missing footprints, 0 missing values.");
}

TEST(BomHealthAudit, PartNumberFieldsInNameOrder) {
  const std::map<std::string, std::string> fields = {
      {"MPN", "X1"}, {"LCSC", "C1"}, {"Manufacturer", "TI"}, {"Value", "10k"}, {"Mouser No", "~"}};
  // The pairs come out in the map's order, by name, whatever order they were written in. The
  // manufacturer and the value say nothing about a part number and are left out, and so is a field
  // holding only "~".
  EXPECT_EQ(part_number_fields(fields),
            (std::vector<std::pair<std::string, std::string>>{{"LCSC", "C1"}, {"MPN", "X1"}}));
}

// ---- single-pin nets ----

namespace wiring_audit_test {

// The raw string needs its own delimiter: the name Net-(R1-Pad2) has a closing parenthesis right
// before its quote, which would end a string with the plain one. Net by net, it covers names that
// KiCad generates, a no-connect pin, an unfitted part, a ground and a supply net, a pin on a net
// of its own name, an output supply pin and a net of two pins.
constexpr const char* kSinglePinNetlist = R"net((export (version "E")
	(design (tool "Eeschema 9.0.3"))
	(components
		(comp (ref "R1") (value "10k") (sheetpath (names "/") (tstamps "/")))
		(comp (ref "R2") (value "10k") (sheetpath (names "/") (tstamps "/")))
		(comp (ref "R3") (value "10k") (property (name "dnp")) (sheetpath (names "/") (tstamps "/")))
		(comp (ref "U1") (value "MCU") (property (name "Sheetfile") (value "mcu.kicad_sch")) (sheetpath (names "/MCU/") (tstamps "/m1/")))
		(comp (ref "U2") (value "MCU") (sheetpath (names "/MCU/") (tstamps "/m2/"))
			(variants (variant (name "Lite") (property (name "dnp"))))))
	(nets
		(net (code "1") (name "Net-(R1-Pad2)") (node (ref "R1") (pin "2") (pintype "passive")))
		(net (code "2") (name "unconnected-(U1-NC-Pad4)") (node (ref "U1") (pin "4") (pintype "passive")))
		(net (code "3") (name "/SDA_EXT") (node (ref "U1") (pin "5") (pinfunction "PB5") (pintype "bidirectional")))
		(net (code "4") (name "/NC") (node (ref "U1") (pin "6") (pintype "passive+no_connect")))
		(net (code "5") (name "/DNP") (node (ref "R3") (pin "1") (pintype "passive")))
		(net (code "6") (name "/AGND") (node (ref "R2") (pin "1") (pintype "passive")))
		(net (code "7") (name "+3V3") (node (ref "R1") (pin "1") (pintype "passive")))
		(net (code "8") (name "/MCU/SDA") (node (ref "U1") (pin "7") (pinfunction "SDA") (pintype "bidirectional")))
		(net (code "9") (name "/MCU/SCL") (node (ref "U2") (pin "8") (pinfunction "SCL") (pintype "input")))
		(net (code "10") (name "/VREG") (node (ref "U1") (pin "9") (pinfunction "VOUT") (pintype "power_out")))
		(net (code "11") (name "/TWO") (node (ref "U1") (pin "1") (pintype "input")) (node (ref "U2") (pin "1") (pintype "input")))))
)net";

}  // namespace wiring_audit_test

TEST(SinglePinNetsAudit, SkipsAndReportsNetsOfOnePin) {
  auto graph = graph_from(kSinglePinNetlist);
  json result = single_pin_findings(*graph);
  // Two of the eleven nets are left. Both /MCU/SDA and /MCU/SCL are named like the pin they reach,
  // yet only the second is reported: its pin is an input, while U1's SDA pin is bidirectional.
  EXPECT_EQ(issues_of(result), (std::vector<std::string>{"Net '/SDA_EXT' reaches only U1.5",
                                                         "Net '/MCU/SCL' reaches only U2.8"}));
  EXPECT_EQ(result["findings"][0], (json{{"severity", "warning"},
                                         {"category", "connection"},
                                         {"component", "U1"},
                                         {"issue", "Net '/SDA_EXT' reaches only U1.5"},
                                         {"recommendation",
                                          "Check the label on '/SDA_EXT': another label may be spelled differently"},
                                         {"source", "mcu.kicad_sch"},
                                         {"sheet_instance_path", "/m1/"}}));
  // U2 has no Sheetfile property, so its source is null where U1's names mcu.kicad_sch.
  EXPECT_EQ(result["findings"][1]["source"], nullptr);

  // Lite leaves U2 out and with it the finding on /MCU/SCL. /TWO then has just one fitted pin,
  // U1.1, but isn't reported in its place, or the size would be 2.
  EXPECT_EQ(single_pin_findings(*graph, std::nullopt, "Lite")["findings"].size(), 1u);
  // Only U2 is on /m2/, so /MCU/SCL is the finding left. /TWO has one pin on this sheet and one on
  // /m1/, and still isn't taken for a net of one pin.
  EXPECT_EQ(single_pin_findings(*graph, std::vector<std::string>{"/m2/"})["findings"].size(), 1u);
  json none = single_pin_findings(*graph, std::vector<std::string>{});
  EXPECT_EQ(none["findings"], json::array());
}

// ---- the two tools ----

namespace wiring_audit_test {

fs::path graph_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "design_graph"; }

class WiringAuditTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tools are pointed at a copy, so nothing written beside the schematics can reach the
    // fixtures. The copy creates the target folder itself.
    fs::copy(graph_fixtures() / "project", proj_, fs::copy_options::recursive);
    // From here on the tools run the scripted kicad-cli, whose answers come from scenario_, so no
    // KiCad installation is needed.
    tools_.context().options.kicad_cli = cli_test::standin();
  }

  tolvane::test::IsolatedState state_;
  cli_test::TempFolder dir_;
  // Members are built in the order declared, and this one is made from dir_, so it has to come
  // after it. For the same reason the tools go before the folder does when a test ends.
  fs::path proj_ = dir_ / "proj";
  // Answers a netlist request with board.net or board.xml, depending on the format asked for. Both
  // fixtures have to describe the same design.
  cli_test::Scenario scenario_{json{
      {"netlist",
       {{"kicadsexpr", {{"content", {{"fixture", (graph_fixtures() / "board.net").string()}}}}},
        {"kicadxml", {{"content", {{"fixture", (graph_fixtures() / "board.xml").string()}}}}}}}}};
  tolvane::test::ToolCall tools_{{"design_review"}};
};

}  // namespace wiring_audit_test

TEST_F(WiringAuditTools, CheckBomHealthOverASheetAndTheHierarchy) {
  // The power sheet holds C1 and U1 (no part number); R1 and R2 (excluded
  // and not fitted) sit on the root.
  json sheet = tools_.ok("check_bom_health", {{"schematic", (proj_ / "power.kicad_sch").string()}});
  EXPECT_EQ(sheet["schematic_scope"], "file");
  EXPECT_EQ(sheet["total_components"], 2);
  EXPECT_EQ(issues_of(sheet), std::vector<std::string>{"U1 (TPS62160) has no MPN (Manufacturer Part Number)"});
  EXPECT_EQ(sheet["findings"][0]["source"], "power.kicad_sch");
  // One of the sheet's two parts isn't fitted in Lite, so the variant reaches the audit through
  // the tool's argument as well.
  EXPECT_EQ(tools_.ok("check_bom_health", {{"schematic", (proj_ / "power.kicad_sch").string()}, {"variant", "Lite"}})
                ["total_components"],
            1);
  // The same sub-sheet is named, but the hierarchy scope widens the audit to the whole design, and
  // the count goes from 2 to 3.
  json whole = tools_.ok("check_bom_health",
                      {{"schematic", (proj_ / "power.kicad_sch").string()}, {"schematic_scope", "hierarchy"}});
  EXPECT_EQ(whole["schematic_scope"], "hierarchy");
  EXPECT_EQ(whole["total_components"], 3);
  // The one issue is still U1's missing part number, which the summary counts among the issues
  // without naming its kind.
  EXPECT_EQ(whole["summary"], "3 components, 1 issues. 0 missing footprints, 0 missing values.");
}

TEST_F(WiringAuditTools, AuditConnectionsAnswersFromTheGraph) {
  json a = tools_.ok("audit_connections", {{"schematic", (proj_ / "board.kicad_sch").string()}});
  EXPECT_EQ(a["audit"], "connections");
  EXPECT_EQ(a["findings"], json::array());
  EXPECT_EQ(a["summary"], "0 connection issues found.");
  EXPECT_EQ(a["connectivity_source"], "kicad_netlist");
  // The one tool call ran the scripted kicad-cli twice, so a change that exports the netlist
  // again, or skips an export, shows up here.
  EXPECT_EQ(scenario_.runs().size(), 2u);
}
