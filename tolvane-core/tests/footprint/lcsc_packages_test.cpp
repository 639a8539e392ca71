// Footprint identifiers and LCSC package names to the LCSC spellings of the
// same package: each rule, and the order in which the rules are tried.
#include <gtest/gtest.h>

#include <set>

#include "tolvane_core/footprint/lcsc_packages.hpp"

using namespace tolvane::core;

namespace {

// The test compares rule with package_rule_text, so a row carries the printed name of a rule and
// not the enum value. In rows without a rule, names is never compared.
struct PackageCase {
  const char* text;
  const char* rule;  // nullptr: no answer
  std::vector<std::string> names;
};

// GoogleTest finds this operator through the namespace of PackageCase and prints the package text
// in a failure; without it the parameter would be shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const PackageCase& c) { return os << '"' << c.text << '"'; }

class LcscPackageNames : public ::testing::TestWithParam<PackageCase> {};

TEST_P(LcscPackageNames, GivesTheSpellingsOfTheRule) {
  const auto& c = GetParam();
  auto match = lcsc_package_names(c.text);
  // An empty match has neither rule nor names, so this branch must return before the checks below
  // dereference it.
  if (!c.rule) {
    EXPECT_FALSE(match) << "gave " << (match ? package_rule_text(match->rule) : "");
    return;
  }
  ASSERT_TRUE(match);
  EXPECT_STREQ(package_rule_text(match->rule), c.rule);
  // The vectors are compared whole, so the order of the spellings counts as well as their
  // presence.
  EXPECT_EQ(match->names, c.names);
}

// The body width picks the mil class: 3.9 gives 150mil, 5.28 gives 208mil and 7.5 gives 300mil.
// The pin count is normalised, so SOIC-08 answers as SOIC-8. R_01005_0402Metric must answer 01005,
// because its metric code 0402 would also read as an imperial size. A bare 0402 is taken as an
// LCSC name, but the same text behind a library prefix, Foo:0402, gets no answer.
INSTANTIATE_TEST_SUITE_P(
    Table, LcscPackageNames,
    ::testing::Values(
        PackageCase{"Package_SO:SOIC-8_3.9x4.9mm_P1.27mm", "gull_wing",
                    {"SOIC-8", "SOIC-8-150mil", "SOP-8", "SOP-8-150mil"}},
        PackageCase{"Package_SO:SOIC-16W_7.5x10.3mm_P1.27mm", "gull_wing",
                    {"SOIC-16-300mil", "SOIC-16W", "SOIC-16-WB", "SOP-16-300mil"}},
        PackageCase{"Package_SO:HTSSOP-16-1EP_4.4x5mm_P0.65mm_EP3.4x5mm", "gull_wing",
                    {"TSSOP-16-EP", "HTSSOP-16-EP", "HTSSOP-16"}},
        PackageCase{"Package_SO:SOIC-08_5.28x5.23mm_P1.27mm", "gull_wing", {"SOIC-8-208mil", "SOP-8-208mil"}},
        // W is compared as text.
        PackageCase{"Package_SO:SOIC-8_3.90x4.9mm_P1.27mm", nullptr, {}},
        PackageCase{"LQFP-64-1EP_10x10mm_P0.5mm_EP6.5x6.5mm", "body_size",
                    {"LQFP-64-EP(10x10)", "TQFP-64-EP(10x10)", "LFQFP-64-EP(10x10)"}},
        PackageCase{"Package_QFP:LQFP-48_7x7mm_P0.5mm", "body_size",
                    {"LQFP-48(7x7)", "TQFP-48(7x7)", "LFQFP-48(7x7)"}},
        PackageCase{"Diode_SMD:D_SMA", "named_package", {"SMA", "SMA(DO-214AC)", "DO-214AC(SMA)", "SMA,DO-214AC"}},
        PackageCase{"Diode_SMD:D_SMA_Handsoldering", "named_package",
                    {"SMA", "SMA(DO-214AC)", "DO-214AC(SMA)", "SMA,DO-214AC"}},
        PackageCase{"Package_TO_SOT_SMD:SOT-23-5_HandSoldering", "named_package", {"SOT-23-5", "SOT-23-5L"}},
        PackageCase{"Package_TO_SOT_SMD:SOT-223-3_TabPin2", "named_package", {"SOT-223", "SOT-223-3", "SOT-223-3L"}},
        PackageCase{"Resistor_SMD:R_0603_1608Metric_Pad0.98x0.95mm_HandSolder", "chip_imperial", {"0603"}},
        PackageCase{"R_01005_0402Metric", "chip_imperial", {"01005"}},
        PackageCase{"R_0603", "chip_imperial", {"0603"}},
        PackageCase{"0402", "lcsc_name", {"0402"}},
        PackageCase{"  LQFP-48(7x7)\t", "lcsc_name", {"LQFP-48(7x7)"}},
        PackageCase{"Foo:0402", nullptr, {}},
        PackageCase{"Capacitor_Tantalum_SMD:CP_EIA-3216-18_Kemet-A", nullptr, {}},
        // A fourth piece, a family in lower case and a pin piece that is no number fit no family.
        PackageCase{"Package_SO:SOIC-8-1EP-X_3.9x4.9mm", nullptr, {}},
        PackageCase{"Lib:Soic-8_3.9x4.9mm", nullptr, {}}, PackageCase{"Lib:SOIC-W_3.9x4.9mm", nullptr, {}},
        PackageCase{"", nullptr, {}}, PackageCase{" \t\u00a0 ", nullptr, {}}));

// Each family gives four names: the body as written and turned round, each plain and then with EP.
// The 56 names are therefore 14 families times 4, and the fifth name, WDFN-8(3x2), starts the
// second family.
TEST(LcscPackageNames, DfnWithExposedPadGivesEveryFamilyBothWaysRound) {
  auto match = lcsc_package_names("DFN-8-1EP_3x2mm_P0.5mm");
  ASSERT_TRUE(match);
  EXPECT_EQ(match->rule, PackageRule::body_size);
  ASSERT_EQ(match->names.size(), 56u);
  EXPECT_EQ(std::vector<std::string>(match->names.begin(), match->names.begin() + 5),
            (std::vector<std::string>{"DFN-8(3x2)", "DFN-8-EP(3x2)", "DFN-8(2x3)", "DFN-8-EP(2x3)", "WDFN-8(3x2)"}));
  EXPECT_EQ(match->names.back(), "UFDFPN-8-EP(2x3)");
  // The size check above would also pass with a name repeated in place of another one; the set
  // shows that the 56 differ.
  std::set<std::string> distinct(match->names.begin(), match->names.end());
  EXPECT_EQ(distinct.size(), 56u);
}

// A square 5x5 body reads the same both ways round, so a family gives two names here and not four:
// 24 names are 12 families times 2.
TEST(LcscPackageNames, QfnWithExposedPadAlternatesPlainAndExposed) {
  auto match = lcsc_package_names("QFN-32-1EP_5x5mm_P0.5mm_EP3.45x3.45mm");
  ASSERT_TRUE(match);
  ASSERT_EQ(match->names.size(), 24u);
  EXPECT_EQ(std::vector<std::string>(match->names.begin(), match->names.begin() + 4),
            (std::vector<std::string>{"QFN-32(5x5)", "QFN-32-EP(5x5)", "VQFN-32(5x5)", "VQFN-32-EP(5x5)"}));
}

}  // namespace
