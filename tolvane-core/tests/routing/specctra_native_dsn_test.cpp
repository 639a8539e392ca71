// Reading a DSN back into its summary, and KiCad's own DSN held against the
// built-in export of the demo board: what passes, what each difference is
// called, and the manifest rewritten to KiCad's names.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../support/specctra_support.hpp"
#include "../support/test_support.hpp"
#include "tolvane_core/routing/dsn/dsn_validation.hpp"
#include "tolvane_core/routing/dsn/dsn_writer.hpp"
#include "tolvane_core/routing/dsn/routing_manifest.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core::routing {
namespace {

const std::filesystem::path kFixtures = std::filesystem::path(TOLVANE_TEST_FIXTURES) / "specctra";

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// rewritten again. `from` must not be empty, or the loop would go on inserting without end. Text
// without a match comes back unchanged and nothing is reported, so a caller that depends on a
// change has to assert on the text first.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Searches from the end because the demo's two footprints share the same pin line: the last match
// belongs to R2. EXPECT does not stop a function that returns a value, so after a missed match the
// text is returned as it was and the test carries on with a recorded failure.
std::string replace_last(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.rfind(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The board text comes from the fixture, while the /work paths are plain names handed to the
// exporter beside it. If the export fails, the failure is recorded and an empty RoutingExport is
// returned, so later assertions in the caller may fail as well. The streamed error() is evaluated
// only when the expectation fails.
RoutingExport demo_export() {
  auto snapshot = tolvane::test::read_text(kFixtures / "demo.kicad_pcb");
  auto out = build_routing_model("/work/demo.kicad_pcb", snapshot, test::rules_for({"GND", "VCC"}),
                                 BoardMinTrackWidth{"/work/demo.kicad_pro", 0});
  EXPECT_TRUE(out) << out.error().describe();
  return out ? *out : RoutingExport{};
}

// One native DSN held against the baseline: taken (no error), or refused
// with exactly that message.
struct NativeCase {
  const char* name;
  std::string native;
  // Null means the DSN must be accepted. Other values are compared with the whole description, not
  // with a prefix.
  const char* error;
};

// Each case is checked against the same unmodified baseline, so rows do not influence one another
// and may be reordered. The case name is streamed into each assertion because the loop gives no
// other hint of which row failed.
void expect_verdicts(const RoutingExport& base, const std::vector<NativeCase>& cases) {
  for (const NativeCase& c : cases) {
    auto checked = check_native_dsn(base, c.native);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().describe();
    } else {
      // Has to be an ASSERT, since there is no error to describe when the check passed. It returns
      // from this helper, so the rows after a wrongly accepted one are not run, while the EXPECT
      // failures let the loop continue.
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error().describe(), c.error) << c.name;
    }
  }
}

// Folds both stages into one string so a table can compare results directly: "ok" for success, the
// validator's message as it stands, and a "parse: " prefix for text that did not even become a
// tree. The prefix keeps a broken test input from passing as a validator verdict.
std::string validation_error(std::string_view dsn) {
  auto tree = parse_normalized_dsn(dsn);
  if (!tree) return "parse: " + tree.error().describe();
  auto summary = validate_dsn(tree->root());
  return summary ? "ok" : summary.error().describe();
}

// A small design whose sections the cases below replace one at a time.
struct Sections {
  // F.Cu carries a type before its property and B.Cu does not, so both forms are read. The text
  // "(index 1)" occurs once, which lets the index cases edit B.Cu without touching F.Cu.
  std::string structure = "(structure (layer F.Cu (type signal) (property (index 0))) (layer B.Cu (property (index 1))))";
  // P is the pad on one layer and V the via on both. Their diameters differ, 50 against 60, so the
  // pattern "(circle F.Cu 50)" in the cases below picks out P alone.
  std::string library =
      "(library (image I (pin P 1 -10 0) (pin P 2 10 0)) (padstack P (shape (circle F.Cu 50))) "
      "(padstack V (shape (circle F.Cu 60)) (shape (circle B.Cu 60))))";
  std::string placement = "(placement (component I (place R1 1500 -20 front 0)))";
  // Both pins of R1 are used, one per net, and class C names its members before the circuit list.
  // MembersAfterCircuit swaps that order and expects a refusal.
  std::string network = "(network (net A (pins R1-1)) (net B (pins R1-2)) "
                        "(class C A B (circuit (use_via V)) (rule (width 25) (clearance 20))))";
  // The parser section holds a bare, unclosed quote as its value, which an ordinary reading would
  // take for the start of a string. That is why these texts go through parse_normalized_dsn and
  // not straight to the general parser.
  std::string text() const {
    return "(pcb x (parser (string_quote \")) " + structure + " " + library + " " + placement + " " + network + ")";
  }
};

struct ValidationCase {
  const char* name;
  // A pointer to member names the section to edit, so the pattern is searched there only. A short
  // pattern such as "1500" then cannot hit another part of the design.
  std::string Sections::*section;
  // An empty pattern leaves the design unedited, as in the Plain row.
  const char* from;
  const char* to;
  const char* error;
};

TEST(DsnValidation, EachFaultHasItsMessage) {
  // Some rows sit right at a limit. 18446744073709551616 is 2^64, the first value too large for 64
  // unsigned bits. 147152.792000 passes because trailing zeros do not count as decimals, while
  // 1500.0005 has a fourth real one. In a polygon the number after the layer is the aperture, so 0
  // passes and 10 is refused. In RotationAlone the rotate list is not taken for a coordinate: 2 is
  // the pin number, 10 is x, and y is missing.
  const ValidationCase cases[] = {
      {"Plain", &Sections::structure, "", "", "ok"},
      {"PlusIndex", &Sections::structure, "(index 1)", "(index +1)", "ok"},
      {"PaddedIndex", &Sections::structure, "(index 1)", "(index 007)", "ok"},
      {"NegativeIndex", &Sections::structure, "(index 1)", "(index -1)",
       "DSN layer index is not an integer: invalid digit found in string"},
      {"FractionIndex", &Sections::structure, "(index 1)", "(index 1.0)",
       "DSN layer index is not an integer: invalid digit found in string"},
      {"EmptyIndex", &Sections::structure, "(index 1)", "(index \"\")",
       "DSN layer index is not an integer: cannot parse integer from empty string"},
      {"HugeIndex", &Sections::structure, "(index 1)", "(index 18446744073709551616)",
       "DSN layer index is not an integer: number too large to fit in target type"},
      {"RepeatedIndex", &Sections::structure, "(index 1)", "(index 0)", "DSN repeats a layer index"},
      {"SameLayerNames", &Sections::structure, "B.Cu", "F.Cu", "ok"},
      {"NoIndex", &Sections::structure, "(property (index 1))", "", "DSN layer has no index"},
      {"RotatedPin", &Sections::library, "(pin P 2", "(pin P (rotate 90) 2", "ok"},
      {"RotationWord", &Sections::library, "(pin P 2", "(pin P (rotate ninety) 2",
       "DSN pin rotation is not numeric: invalid float literal"},
      {"RotationAlone", &Sections::library, "(pin P 2 10 0)", "(pin P (rotate 90) 2 10)", "DSN is missing pin y"},
      {"RepeatedPin", &Sections::library, "(pin P 2", "(pin P 1", "DSN image 'I' repeats a pin number"},
      {"Polygon", &Sections::library, "(circle F.Cu 50)", "(polygon F.Cu 0 0 0 1 1 2 0.5)", "ok"},
      {"PolygonOfTwoPoints", &Sections::library, "(circle F.Cu 50)", "(polygon F.Cu 0 0 0 1 1)",
       "DSN padstack polygon has fewer than three points"},
      {"PolygonWithAperture", &Sections::library, "(circle F.Cu 50)", "(polygon F.Cu 10 0 0 1 1 2 0.5)",
       "DSN padstack polygon has an aperture"},
      {"Qarc", &Sections::library, "(circle F.Cu 50)", "(qarc F.Cu 50 0 0 1 1 2 2)",
       "DSN padstack has unsupported shape Some(\"qarc\")"},
      {"Path", &Sections::library, "(circle F.Cu 50)", "(path F.Cu 50 0 -2.5 0 2.5)", "ok"},
      {"PathOfThreePoints", &Sections::library, "(circle F.Cu 50)", "(path F.Cu 50 0 0 1 1 2 2)",
       "DSN padstack path is not one stroke between two points"},
      {"HalfMicrometre", &Sections::library, "(circle F.Cu 50)", "(rect F.Cu -952.5 -1000 952.5 1000)", "ok"},
      {"FinerThanANanometre", &Sections::library, "(circle F.Cu 50)", "(rect F.Cu -952.5005 -1000 952.5 1000)",
       "DSN rect x1 has more than three decimals"},
      {"NumberGeometry", &Sections::library, "(shape (circle F.Cu 50))", "(shape 5)",
       "DSN padstack has unsupported shape None"},
      {"NoGeometry", &Sections::library, "(shape (circle F.Cu 50))", "(shape)", "DSN shape has no geometry"},
      {"CircleOffset", &Sections::library, "(circle F.Cu 50)", "(circle F.Cu 50 3 4)", "ok"},
      {"EmptyPadstack", &Sections::library, "(padstack P (shape (circle F.Cu 50)))", "(padstack P)",
       "DSN contains an empty or duplicate padstack 'P'"},
      {"UnknownImage", &Sections::placement, "(component I", "(component J",
       "DSN placement uses unknown image 'J'"},
      {"FloatX", &Sections::placement, "1500", "1500.0", "ok"},
      {"HalfX", &Sections::placement, "1500", "1500.5", "ok"},
      {"NanometreX", &Sections::placement, "1500", "147152.792000", "ok"},
      {"FinerThanANanometreX", &Sections::placement, "1500", "1500.0005", "DSN place x has more than three decimals"},
      {"HalfPinX", &Sections::library, "(pin P 2 10 0)", "(pin P 2 -542.5 0)", "ok"},
      {"WordX", &Sections::placement, "1500", "abc", "DSN place x is not numeric: invalid float literal"},
      {"NanRotation", &Sections::placement, "front 0", "front nan", "DSN place rotation is not finite"},
      {"RepeatedComponent", &Sections::placement, "(component I (place R1 1500 -20 front 0))",
       "(component I (place R1 1500 -20 front 0)) (component I (place R1 0 0 front 0))",
       "DSN repeats component 'R1'"},
      {"RepeatedPinId", &Sections::network, "(pins R1-1)", "(pins R1-1 R1-1)", "ok"},
      {"EmptyPins", &Sections::network, "(pins R1-1)", "(pins)", "DSN contains an empty or duplicate net 'A'"},
      {"NestedPins", &Sections::network, "(pins R1-1)", "(pins R1-1 (x))", "DSN pins contains a list"},
      {"MembersAfterCircuit", &Sections::network, "C A B (circuit (use_via V))", "C (circuit (use_via V)) A B",
       "DSN contains an invalid or duplicate class 'C'"},
      {"UndeclaredMember", &Sections::network, "C A B", "C A B Z", "DSN contains an invalid or duplicate class 'C'"},
      {"NoUseVia", &Sections::network, "(circuit (use_via V))", "(circuit)", "DSN class has no use_via"},
      {"NoClearance", &Sections::network, " (clearance 20)", "", "DSN class has no clearance"},
  };
  for (const ValidationCase& c : cases) {
    // Built anew for every row, so one row's edit cannot leak into the next.
    Sections s;
    std::string& section = s.*c.section;
    if (*c.from) {
      std::size_t at = section.find(c.from);
      // Guards the replace below, which would throw on npos, and exposes a row whose pattern no
      // longer occurs in its section. It ends the whole test, not just the row.
      ASSERT_NE(at, std::string::npos) << c.name;
      // Changes the first match only, so a pattern has to be long enough for its first occurrence
      // to be the intended one.
      section.replace(at, std::strlen(c.from), c.to);
    }
    EXPECT_EQ(validation_error(s.text()), c.error) << c.name;
  }
  // These inputs lack whole sections, which the table cannot express. The root word is compared
  // with its case, so "PCB" is refused, and four empty sections are a valid design: no layer, net
  // or component is required.
  EXPECT_EQ(validation_error("(pcb)"), "DSN has no structure");
  EXPECT_EQ(validation_error("(PCB (structure))"), "Specctra export root is not 'pcb'");
  EXPECT_EQ(validation_error("(pcb (structure) (library) (placement) (network))"), "ok");
}

TEST(DsnValidation, TheSummaryHoldsWhatWasRead) {
  Sections s;
  auto tree = parse_normalized_dsn(s.text());
  ASSERT_TRUE(tree);
  // The lone quote of the parser section reads as a string of one quote.
  auto parser = sexp::sexp_find_child(tree->root(), "parser");
  ASSERT_TRUE(parser);
  auto quote = sexp::sexp_find_child(*parser, "string_quote");
  // Both the list and its second element are needed before the two lines below may dereference
  // them.
  ASSERT_TRUE(quote && quote->element(1));
  EXPECT_TRUE(quote->element(1)->is_str());
  EXPECT_EQ(quote->element(1)->text(), "\"");

  auto summary = validate_dsn(tree->root());
  ASSERT_TRUE(summary) << summary.error().describe();
  // Layers are keyed by their index property, not by their position in the list.
  EXPECT_EQ(summary->layers.at(1), "B.Cu");
  const DsnComponent& r1 = summary->components.at("R1");
  EXPECT_EQ(r1.image, "I");
  // Positions in thousandths of the DSN's micrometre.
  EXPECT_EQ(r1.x, 1500000);
  // -20 becomes -20 * 1000 = -20000. The sign is the DSN's own; nothing is flipped to the board's
  // downward y here.
  EXPECT_EQ(r1.y, -20000);
  // A pin keeps its offset within the image: 10 becomes 10000 and the component's x of 1500 is not
  // added.
  EXPECT_EQ(r1.pins.at("2").x, 10000);
  EXPECT_EQ(summary->padstacks.at("V").size(), 2u);
  // Unlike positions, the width stays in the DSN's unit: 25, not 25000.
  EXPECT_EQ(summary->classes.at("C").width, 25);
  EXPECT_EQ(summary->classes.at("C").members, (std::set<std::string>{"A", "B"}));
}

TEST(DsnValidation, IntegersAtTheEdgeOfTheRange) {
  // Element 0 of the parsed list is the word v, so the value is element 1. The last argument is
  // the name that appears in the messages.
  auto read = [](std::string_view value) -> std::string {
    auto tree = sexp::sexp_parse("(v " + std::string(value) + ")");
    auto n = read_dsn_integer(tree->root(), 1, "v");
    return n ? std::to_string(*n) : n.error().describe();
  };
  // This is 2^63, one more than a signed 64-bit integer can hold, and it is expected to come back
  // clamped to the largest value. The negative bound below fits exactly, while 1e19 is far enough
  // outside to be refused.
  EXPECT_EQ(read("9223372036854775808"), "9223372036854775807");
  EXPECT_EQ(read("-9223372036854775808"), "-9223372036854775808");
  EXPECT_EQ(read("1e19"), "DSN v is not a supported integer");
  EXPECT_EQ(read("-Infinity"), "DSN v is not finite");
  // A plus sign and an exponent are accepted as long as the value is whole: 12 * 100 = 1200.
  EXPECT_EQ(read("+12e2"), "1200");
  EXPECT_EQ(read("\"\""), "DSN v is not numeric: cannot parse float from empty string");
  EXPECT_EQ(read("1e"), "DSN v is not numeric: invalid float literal");
  // A list where a word is expected counts as missing, not as malformed.
  EXPECT_EQ(read("(1)"), "DSN is missing v");
  // Quotes and backslashes inside the word are escaped, giving the same Some("...") form that the
  // unsupported-shape message for qarc shows.
  EXPECT_EQ(debug_optional_word("a\"b\\"), "Some(\"a\\\"b\\\\\")");
}

TEST(NativeDsnCheck, AnIdenticalDsnPasses) {
  RoutingExport base = demo_export();
  auto checked = check_native_dsn(base, base.dsn_text);
  ASSERT_TRUE(checked) << checked.error().describe();
  // The text and the JSON are compared as whole strings, so rewriting the manifest with unchanged
  // names must also keep its formatting and order.
  EXPECT_EQ(checked->dsn_text, base.dsn_text);
  EXPECT_EQ(checked->manifest_json, base.manifest_json);
  EXPECT_EQ(checked->source_sha256, base.source_sha256);
  EXPECT_EQ(checked->component_count, base.component_count);
}

TEST(NativeDsnCheck, KiCadsNamesReplaceTheBuiltInOnes) {
  RoutingExport base = demo_export();
  std::string native = base.dsn_text;
  // This name holds a space and is quoted in the DSN, while R2's below is a bare word. The
  // manifest must receive the name without its quotes.
  native = replace_all(native, "tolvane_image_R1", "\"Resistor_SMD:R_0805 A\"");
  native = replace_all(native, "tolvane_image_R2", "R_0805_1");
  native = replace_all(native, "tolvane_pad_0001", "Rect[T]Pad_800x950_um");
  native = replace_all(native, "tolvane_via_0001", "\"Via[0-1]_600:300_um\"");
  native = replace_all(native, "tolvane_class_0001", "kicad_default");
  // The header does not describe the design, so a different host_cad must not count as a
  // difference.
  native = replace_all(native, "host_cad Tolvane", "host_cad \"KiCad's Pcbnew\"");
  auto checked = check_native_dsn(base, native);
  ASSERT_TRUE(checked) << checked.error().describe();
  // The accepted export carries KiCad's text as given, not the baseline's with names swapped in.
  EXPECT_EQ(checked->dsn_text, native);
  auto m = read_manifest_json(checked->manifest_json);
  ASSERT_TRUE(m) << m.error().describe();
  EXPECT_EQ(m->components[0].image_name, "Resistor_SMD:R_0805 A");
  EXPECT_EQ(m->components[1].image_name, "R_0805_1");
  EXPECT_EQ(m->components[1].pads[1].padstack_name, "Rect[T]Pad_800x950_um");
  EXPECT_EQ(m->nets[0].class_name, "kicad_default");
  // Padstacks are ordered by their new names: the via now sorts last.
  ASSERT_EQ(m->padstacks.size(), 2u);
  EXPECT_EQ(m->padstacks[0].name, "Rect[T]Pad_800x950_um");
  EXPECT_EQ(m->padstacks[1].name, "Via[0-1]_600:300_um");
  // The purpose has to travel with its padstack through the renaming and sorting.
  EXPECT_EQ(m->padstacks[1].purpose, "via");
  // Everything else is the baseline's.
  auto b = read_manifest_json(base.manifest_json);
  ASSERT_TRUE(b);
  EXPECT_EQ(m->source_sha256, b->source_sha256);
  EXPECT_EQ(m->layers, b->layers);

  // A padstack rename that changes the order re-sorts the list.
  std::string reordered = replace_all(base.dsn_text, "tolvane_via_0001", "A_via");
  auto again = check_native_dsn(base, reordered);
  ASSERT_TRUE(again) << again.error().describe();
  auto m2 = read_manifest_json(again->manifest_json);
  ASSERT_TRUE(m2);
  EXPECT_EQ(m2->padstacks[0].name, "A_via");
  EXPECT_EQ(m2->padstacks[1].name, "tolvane_pad_0001");
}

TEST(NativeDsnCheck, EachDifferenceIsNamed) {
  RoutingExport base = demo_export();
  const std::string& dsn = base.dsn_text;
  // Layers are matched by index, which is why a consistent rename passes. With Bottom in the list
  // alone, the via still has its shape on B.Cu and no longer fits. Rotations compare as numbers:
  // 90.0 equals 90, 90.0001 does not. The Path row has the pad's outer size, 800 wide and 150 +
  // 800 = 950 high, yet its rounded ends make it other copper. Where an edit hits both footprints,
  // the message names R1.
  expect_verdicts(base, {
      {"WidthOffByOne", replace_last(dsn, "(width 250)", "(width 251)"),
       "native DSN changed width or clearance for class 'tolvane_class_0001'"},
      {"RotatedPin", replace_all(dsn, "(pin tolvane_pad_0001 2 825 0)", "(pin tolvane_pad_0001 (rotate 90) 2 825 0)"),
       "native DSN changed pin rotation for component 'R1' pin '2'"},
      {"Rotation", replace_all(dsn, "front 90)", "front 90.0001)"),
       "native DSN changed placement or pins for component 'R2'"},
      {"RotationWrittenAsFloat", replace_all(dsn, "front 90)", "front 90.0)"), nullptr},
      // KiCad names a copper layer the user renamed by that name, in the
      // layer list and in every shape on it.
      {"RenamedLayer", replace_all(dsn, "B.Cu", "Bottom"), nullptr},
      {"RenamedInTheListAlone", replace_all(dsn, "(layer B.Cu", "(layer Bottom"),
       "native DSN changed via geometry for class 'tolvane_class_0001'"},
      {"TwoLayersOneName", replace_all(replace_all(dsn, "B.Cu", "Cu"), "F.Cu", "Cu"),
       "native DSN gives two copper layers the name 'Cu'"},
      {"MovedIndex", replace_all(dsn, "(index 1)", "(index 2)"), "native DSN omitted layer index 1"},
      {"PinPosition", replace_last(dsn, "(pin tolvane_pad_0001 2 825 0)", "(pin tolvane_pad_0001 2 826 0)"),
       "native DSN changed pin position for component 'R2' pin '2'"},
      {"PadGeometry", replace_all(dsn, "(rect F.Cu -400 -475 400 475)", "(rect F.Cu -400 -475 400 476)"),
       "native DSN changed pad geometry for component 'R1' pin '1'"},
      {"ViaGeometry", replace_all(dsn, "(circle B.Cu 600)", "(circle B.Cu 601)"),
       "native DSN changed via geometry for class 'tolvane_class_0001'"},
      {"NetMembership", replace_all(dsn, "(pins R1-2 R2-2)", "(pins R1-2)"), "native DSN changed net or pin membership"},
      {"Path", replace_all(dsn, "(rect F.Cu -400 -475 400 475)", "(path F.Cu 800 0 -75 0 75)"),
       "native DSN changed pad geometry for component 'R1' pin '1'"},
      {"Polygon", replace_all(dsn, "(rect F.Cu -400 -475 400 475)", "(polygon F.Cu 0 -400 -475 400 -475 400 475)"),
       "native DSN changed pad geometry for component 'R1' pin '1'"},
      {"NotADesign", "(session x)", "KiCad native DSN failed Specctra parser validation: the design's root is not 'pcb'"},
  });
  // Kept out of the table because only the prefix is fixed here; what follows is the parser's own
  // wording.
  auto unbalanced = check_native_dsn(base, "(pcb x (structure");
  ASSERT_FALSE(unbalanced);
  EXPECT_TRUE(unbalanced.error().describe().starts_with("KiCad native DSN failed Specctra parser validation: "))
      << unbalanced.error().describe();
}

// KiCad places a footprint to the nanometre and prints a pin's offset to six
// significant digits: a pad 7.620001 mm along a turned footprint is its
// "7620". The check takes what KiCad prints and nothing coarser.
TEST(NativeDsnCheck, PositionsAreHeldAsKicadPrintsThem) {
  // 7.620001 mm is 7620.001 micrometres, which needs seven digits and prints as 7620 at six.
  // 0.5425 mm is 542.5 and fits, so rounding excuses no difference there.
  std::string pads = test::smd_pad("1", "7.620001 0", "(net 1 \"GND\")") +
                     test::smd_pad("2", "0.5425 0", "(net 2 \"VCC\")");
  auto snapshot = test::outlined_board(test::footprint("U1", pads, "20.152792 15.15 30"));
  auto base = build_routing_model("/work/demo.kicad_pcb", snapshot, test::rules_for({"GND", "VCC"}),
                                  BoardMinTrackWidth{"/work/demo.kicad_pro", 0});
  ASSERT_TRUE(base) << base.error().describe();
  const std::string& dsn = base->dsn_text;
  // replace_all is silent when nothing matches, and the cases expecting acceptance would then pass
  // on unedited text. These two assertions make sure the edited strings are present, and also that
  // the y of 15.15 is written negated.
  ASSERT_NE(dsn.find("(place U1 20152.792 -15150 front 30)"), std::string::npos) << dsn;
  ASSERT_NE(dsn.find(" 1 7620.001 0"), std::string::npos) << dsn;
  // At six digits 7620.001 reads 7620.00, so 7620.01 is one digit off and refused. 542.501 is a
  // six-digit number itself and differs from 542.500. The place gets no such rounding: a nanometre
  // more in x is refused, while extra trailing zeros are not.
  expect_verdicts(*base, {
      {"KiCad 9's place", replace_all(dsn, "20152.792 -15150", "20152.792000 -15150.000000"), nullptr},
      {"A long offset to six digits", replace_all(dsn, " 1 7620.001 0", " 1 7620 0"), nullptr},
      {"A long offset a digit off", replace_all(dsn, " 1 7620.001 0", " 1 7620.01 0"),
       "native DSN changed pin position for component 'U1' pin '1'"},
      {"A short offset a nanometre off", replace_all(dsn, " 2 542.5 0", " 2 542.501 0"),
       "native DSN changed pin position for component 'U1' pin '2'"},
      {"A place a nanometre off", replace_all(dsn, "20152.792 -15150", "20152.793 -15150"),
       "native DSN changed placement or pins for component 'U1'"},
  });
}

// A rounded rectangle each exporter steps into a polygon of its own: two
// outlines within 0.01 mm of each other are the same copper, and farther
// apart they are not.
TEST(NativeDsnCheck, OutlinesOfOneRoundedPadAreTheSameCopper) {
  RoutingExport base = demo_export();
  const std::string rect = "(rect F.Cu -400 -475 400 475)";
  // The baseline's own DSN is turned into polygons first, so that outline is compared with
  // outline. The manifest stays as exported. The four corners are not closed by repeating the
  // first one.
  base.dsn_text = replace_all(base.dsn_text, rect, "(polygon F.Cu 0 -400 -475 400 -475 400 475 -400 475)");
  // The searched polygon must match the one written just above character for character, or the
  // outline is not swapped and the baseline is compared with itself.
  auto with = [&](const char* outline) { return replace_all(base.dsn_text, "(polygon F.Cu 0 -400 -475 400 -475 400 475 -400 475)", outline); };
  // The corners are moved by 4.5, 4 and 0.2 micrometres and a fifth point lies 2 outside the left
  // edge, all below the 10 allowed. The number of points may therefore differ between the
  // outlines.
  auto near = check_native_dsn(base, with("(polygon F.Cu 0 -404.5 -475 400 -479 400 475 -400.2 475 -402 0)"));
  EXPECT_TRUE(near) << near.error().describe();
  // One corner is 20 micrometres out, twice the tolerance, though the other three are exact.
  auto far = check_native_dsn(base, with("(polygon F.Cu 0 -420 -475 400 -475 400 475 -400 475)"));
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().describe(), "native DSN changed pad geometry for component 'R1' pin '1'");
}

// KiCad names padstacks by the pad's own shape (an equal-sided oval beside a
// circle of its size) and leaves holes out: one built-in padstack may have
// several native names, each pin keeps its own, and the manifest lists each.
TEST(NativeDsnCheck, OnePadGeometryMayHaveSeveralNativeNames) {
  RoutingExport base = demo_export();
  std::string split = base.dsn_text;
  // The last match is R2's pin 2. R2's pin 1 keeps the built-in name, so a single component now
  // uses both.
  split = replace_last(split, "(pin tolvane_pad_0001 2 825 0)", "(pin other_pad 2 825 0)");
  // The new padstack repeats the pad's rectangle and is inserted ahead of the via's definition.
  // The pattern includes the writer's four-space indent, and replace_last reports it if that ever
  // changes.
  split = replace_last(split, "    (padstack tolvane_via_0001",
                       "    (padstack other_pad\n      (shape\n        (rect F.Cu -400 -475 400 475)\n      )\n    )\n"
                       "    (padstack tolvane_via_0001");
  auto checked = check_native_dsn(base, split);
  ASSERT_TRUE(checked) << checked.error().describe();
  auto m = read_manifest_json(checked->manifest_json);
  ASSERT_TRUE(m) << m.error().describe();
  EXPECT_EQ(m->components[1].pads[0].padstack_name, "tolvane_pad_0001");
  EXPECT_EQ(m->components[1].pads[1].padstack_name, "other_pad");
  std::vector<std::string> names;
  for (const auto& p : m->padstacks) names.push_back(p.name);
  // Three entries from a baseline of two, sorted by name, with the pad geometry listed under both
  // of its names.
  EXPECT_EQ(names, (std::vector<std::string>{"other_pad", "tolvane_pad_0001", "tolvane_via_0001"}));

  // A manifest with text after it is not read.
  RoutingExport broken = base;
  // The DSN passed below is the baseline's own, so the refusal can only come from the manifest
  // text.
  broken.manifest_json += " x";
  auto refused = check_native_dsn(broken, base.dsn_text);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().describe().starts_with("parse baseline routing manifest: ")) << refused.error().describe();
}

}  // namespace
}  // namespace tolvane::core::routing
