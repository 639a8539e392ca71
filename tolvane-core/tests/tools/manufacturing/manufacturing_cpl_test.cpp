// The JLCPCB placement list: loading correction policies strictly, which
// correction wins, the CPL rows (sides, rotations, offsets) with the report of
// what was corrected, and the BOM designators held against the CPL's.
#include <gtest/gtest.h>

#include "../../../src/tools/manufacturing/jlcpcb_cpl.hpp"
#include "tolvane_core/tool/csv.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_core/tool/tool.hpp"

namespace tolvane::core::manufacturing {
namespace {

JlcpcbCorrectionPolicy built_in() {
  auto p = load_jlcpcb_correction_policy(built_in_correction_policy_text(), "built-in");
  EXPECT_TRUE(p) << p.error().describe();
  return p ? *p : JlcpcbCorrectionPolicy{};
}

std::string policy(std::string_view body) {
  return R"({"schema_version":1,"policy_id":"proj","provenance":"bench")" + std::string(body) + "}";
}

TEST(CorrectionPolicy, TheBuiltInPolicyAndAMinimalOneLoad) {
  const JlcpcbCorrectionPolicy b = built_in();
  EXPECT_EQ(b.policy_id, "tolvane-jlcpcb-cpl-v1");
  ASSERT_EQ(b.footprint_rules.size(), 2u);
  EXPECT_EQ(b.footprint_rules[0].footprint_prefix, "SOIC-8_3.9x4.9mm_P1.27mm");
  EXPECT_EQ(b.footprint_rules[0].rotation_degrees, 270);
  EXPECT_EQ(b.footprint_rules[1].rotation_degrees, 180);
  EXPECT_EQ(b.footprint_rules[1].offset_x_mm, 0);
  auto minimal = load_jlcpcb_correction_policy(policy(""), "p.json");
  ASSERT_TRUE(minimal) << minimal.error().describe();
  EXPECT_TRUE(minimal->footprint_rules.empty());
  EXPECT_TRUE(minimal->component_overrides.empty());
}

TEST(CorrectionPolicy, EachFaultHasItsMessage) {
  struct Case {
    std::string text;
    const char* message;  // the outermost message
  };
  const Case cases[] = {
      {R"({"schema_version":2,"policy_id":"p","provenance":"x"})",
       "JLCPCB correction policy p.json uses unsupported schema_version 2"},
      {R"({"schema_version":"1","policy_id":"p","provenance":"x"})", "parse JLCPCB correction policy p.json"},
      {R"({"schema_version":1.5,"policy_id":"p","provenance":"x"})", "parse JLCPCB correction policy p.json"},
      {R"({"schema_version":1,"policy_id":"p"})", "parse JLCPCB correction policy p.json"},
      {R"({"schema_version":1,"policy_id":"p","provenance":"x","extra":1})", "parse JLCPCB correction policy p.json"},
      {R"({"schema_version":1,"policy_id":"p","policy_id":"q","provenance":"x"})",
       "parse JLCPCB correction policy p.json"},
      {R"({"schema_version":1,"policy_id":"p","provenance":"x"} x)", "parse JLCPCB correction policy p.json"},
      {R"({"schema_version":1,"policy_id":"   ","provenance":"x"})",
       "JLCPCB correction policy p.json requires policy_id and provenance"},
      {policy(R"(,"footprint_rules":[{"id":"a","footprint_prefix":"R_","rotation":90}])"),
       "parse JLCPCB correction policy p.json"},
      {policy(R"(,"footprint_rules":[{"id":" ","footprint_prefix":"R_"}])"),
       "JLCPCB correction policy p.json has an empty rule id or footprint_prefix"},
      {policy(R"(,"footprint_rules":[{"id":"a","footprint_prefix":"R_"}],"component_overrides":[{"id":"a","designator":"R1"}])"),
       "JLCPCB correction policy p.json has duplicate rule id 'a'"},
      {policy(R"(,"component_overrides":[{"id":"a","designator":"R1"},{"id":"b","designator":"R1"}])"),
       "JLCPCB correction policy p.json has duplicate override for 'R1'"},
      {policy(R"(,"component_overrides":[{"id":"a","designator":""}])"),
       "JLCPCB correction policy p.json has an empty override id or designator"},
      {policy(R"(,"footprint_rules":[{"id":"a","footprint_prefix":"R_","rotation_degrees":null}])"),
       "parse JLCPCB correction policy p.json"},
  };
  for (const Case& c : cases) {
    auto r = load_jlcpcb_correction_policy(c.text, "p.json");
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text << " -> " << r.error().describe();
  }
  // Ids and designators compare exactly as written.
  EXPECT_TRUE(load_jlcpcb_correction_policy(
      policy(R"(,"component_overrides":[{"id":"a","designator":"R1"},{"id":" a","designator":"r1"}])"), "p.json"));
}

TEST(CorrectionPolicy, OverrideBeatsProjectRuleBeatsBuiltInRule) {
  auto project = load_jlcpcb_correction_policy(
      policy(R"(,"footprint_rules":[{"id":"soic","footprint_prefix":"SOIC-8","rotation_degrees":90}],)"
             R"("component_overrides":[{"id":"u1","designator":"U1","rotation_degrees":45},{"id":"sp","designator":" U2"}])"),
      "p.json");
  ASSERT_TRUE(project) << project.error().describe();
  JlcpcbCorrectionPolicies with{built_in(), *project};
  JlcpcbCorrectionPolicies without{built_in(), std::nullopt};
  const std::string soic = "SOIC-8_3.9x4.9mm_P1.27mm";
  auto u1 = match_jlcpcb_correction(with, "U1", soic);
  EXPECT_EQ(u1.kind, JlcpcbCorrectionMatch::Kind::component_override);
  EXPECT_EQ(u1.rule_id, "u1");
  auto u2 = match_jlcpcb_correction(with, "U2", soic);
  EXPECT_EQ(u2.kind, JlcpcbCorrectionMatch::Kind::footprint_rule);
  EXPECT_EQ(u2.rule_id, "soic");
  auto plain = match_jlcpcb_correction(without, "U1", soic);
  EXPECT_EQ(plain.rule_id, "kicad-soic-8-3.9x4.9-p1.27");
  EXPECT_EQ(plain.policy->policy_id, "tolvane-jlcpcb-cpl-v1");
  EXPECT_EQ(match_jlcpcb_correction(without, "R1", "R_0603").kind, JlcpcbCorrectionMatch::Kind::none);
}

constexpr const char* kHeader = "Ref,Val,Package,PosX,PosY,Rot,Side\n";

TEST(CplWriter, SidesRotationsAndCorrectionsGiveJlcpcbRows) {
  JlcpcbCorrectionPolicies policies{built_in(), std::nullopt};
  const std::string csv = std::string(kHeader) +
                          " R1 ,10k,R_0603,1.5,-2,90,top\n"
                          "R2,10k,R_0603,1,-1,90,bottom\n"
                          "R3,10k,R_0603,1,-1,0,BACK\n"
                          "R4,10k,R_0603,1,-1,270,Front\n"
                          "R5,10k,R_0603,1,-1,270,bottom\n"
                          "U1,chip,Package_SO:SOIC-8_3.9x4.9mm_P1.27mm,3,-4,0,top\n"
                          "U2,chip,SOIC-8_3.9x4.9mm_P1.27mm,3,-4,0,bottom\n";
  auto r = write_jlcpcb_cpl(csv, policies);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->csv,
            "Designator,Mid X,Mid Y,Layer,Rotation\n"
            "R1,1.500000,-2.000000,top,90.000000\n"
            "R2,1.000000,-1.000000,bottom,90.000000\n"
            "R3,1.000000,-1.000000,bottom,180.000000\n"
            "R4,1.000000,-1.000000,top,270.000000\n"
            "R5,1.000000,-1.000000,bottom,270.000000\n"
            "U1,3.000000,-4.000000,top,270.000000\n"
            "U2,3.000000,-4.000000,bottom,90.000000\n");
  EXPECT_EQ(r->designators, (std::set<std::string>{"R1", "R2", "R3", "R4", "R5", "U1", "U2"}));
  ASSERT_EQ(r->report.applied_corrections.size(), 2u);
  const auto& u1 = r->report.applied_corrections[0];
  EXPECT_EQ(u1.footprint, "SOIC-8_3.9x4.9mm_P1.27mm");
  EXPECT_EQ(u1.match_kind, "footprint_rule");
  EXPECT_EQ(u1.rotation_before_degrees, 0);
  EXPECT_EQ(u1.rotation_after_degrees, 270);
  EXPECT_EQ(r->report.unmatched_footprints.size(), 5u);
  json report = correction_report_to_json(r->report);
  EXPECT_EQ(report["status"], "PREVIEW_REQUIRED");
  EXPECT_EQ(report["physical_validation"], false);
  ASSERT_EQ(report["policies"].size(), 1u);
  EXPECT_EQ(report["policies"][0]["policy_id"], "tolvane-jlcpcb-cpl-v1");
  EXPECT_EQ(report["policies"][0]["precedence"], "built-in footprint first-match after project policy");
  EXPECT_EQ(report["unmatched_footprints"][0],
            (json{{"designator", "R1"}, {"footprint", "R_0603"}, {"side", "top"}}));
}

TEST(CplWriter, OffsetsMoveBothSidesAlike) {
  auto project = load_jlcpcb_correction_policy(
      policy(R"(,"footprint_rules":[{"id":"r","footprint_prefix":"R_","offset_x_mm":0.5}])"), "p.json");
  ASSERT_TRUE(project);
  JlcpcbCorrectionPolicies policies{built_in(), *project};
  auto r = write_jlcpcb_cpl(std::string(kHeader) + "R1,1,R_0603,1,-1,0,top\nR2,1,R_0603,1,-1,0,bottom\n", policies);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->csv,
            "Designator,Mid X,Mid Y,Layer,Rotation\nR1,1.500000,-1.000000,top,0.000000\n"
            "R2,1.500000,-1.000000,bottom,180.000000\n");
  EXPECT_EQ(r->report.policies.size(), 2u);
  EXPECT_EQ(r->report.policies[0].policy_id, "proj");
}

TEST(CplWriter, BadRowsEndTheRun) {
  JlcpcbCorrectionPolicies policies{built_in(), std::nullopt};
  struct Case {
    std::string csv;
    const char* message;
  };
  const Case cases[] = {
      {"", "KiCad position CSV is missing 'Ref'"},
      {"ref,PosX,PosY,Rot,Side,Package\n", "KiCad position CSV is missing 'Ref'"},
      {"Ref,PosX,PosY,Rot,Side\n", "KiCad position CSV is missing 'Package'"},
      {kHeader, "KiCad position CSV contains no components"},
      {std::string(kHeader) + "R1,1,R,1,-1,0,T\n", "invalid Side for R1: t"},
      {std::string(kHeader) + "R1,1,R,1,-1,0,B\n", "invalid Side for R1: b"},
      {std::string(kHeader) + "R1,1,R,x,-1,0,top\n", "invalid PosX for R1: x"},
      {std::string(kHeader) + "R1,1,R,1,-1,ninety,top\n", "invalid Rot for R1: ninety"},
      {std::string(kHeader) + "R1,1,,1,-1,0,top\n", "KiCad position row is missing 'Package'"},
      {std::string(kHeader) + "C1,1,C,1,-1,0,top\nC1,1,C,1,-1,0,top\n", "duplicate CPL designator 'C1'"},
  };
  for (const Case& c : cases) {
    auto r = write_jlcpcb_cpl(c.csv, policies);
    ASSERT_FALSE(r) << c.csv;
    EXPECT_EQ(r.error().message(), c.message) << c.csv;
  }
}

TEST(BomCheck, DesignatorsAreReadAndCompared) {
  auto bom = read_jlcpcb_bom_designators("Value,Reference,Designator\n10k,\"R1, R2\",x\n100n,C1,y\n");
  ASSERT_TRUE(bom) << bom.error().describe();
  EXPECT_EQ(*bom, (std::set<std::string>{"C1", "R1", "R2"}));
  struct Case {
    const char* csv;
    const char* message;
  };
  const Case cases[] = {
      {"Value,designator\n10k,R1\n", "JLCPCB BOM has no Designator/Reference/Refs column"},
      {"Refs\n\" \"\n", "JLCPCB BOM contains an empty designator group"},
      {"Refs\n\"R1,\"\n", "JLCPCB BOM contains an empty or duplicate designator ''"},
      {"Refs\nR1\nR1\n", "JLCPCB BOM contains an empty or duplicate designator 'R1'"},
      {"Refs\n", "JLCPCB BOM contains no designators"},
  };
  for (const Case& c : cases) {
    auto r = read_jlcpcb_bom_designators(c.csv);
    ASSERT_FALSE(r) << c.csv;
    EXPECT_EQ(r.error().message(), c.message) << c.csv;
  }
  EXPECT_EQ(compare_bom_cpl_designators({"C1", "R1", "U1"}, {"C1", "R1", "R2"}),
            "JLCPCB BOM/CPL designators do not match: missing from BOM [U1]; missing from CPL [R2]");
  EXPECT_EQ(compare_bom_cpl_designators({"R1", "R2"}, {"R1"}),
            "JLCPCB BOM/CPL designators do not match: missing from BOM [R2]; missing from CPL []");
  EXPECT_EQ(compare_bom_cpl_designators({"R1"}, {"R1"}), std::nullopt);
  EXPECT_NE(compare_bom_cpl_designators({"R1"}, {"r1"}), std::nullopt);
}

TEST(Csv, QuotingAndRecordLengthsAreChecked) {
  auto t = csv::read_table("a, b ,\"c, d\"\r\n1,\"say \"\"hi\"\"\",3\n\n");
  ASSERT_TRUE(t) << t.error().describe();
  EXPECT_EQ(t->header, (csv::Record{"a", "b", "c, d"}));
  ASSERT_EQ(t->records.size(), 1u);
  EXPECT_EQ(t->records[0][1], "say \"hi\"");
  std::string out;
  csv::append_record(out, t->records[0]);
  EXPECT_EQ(out, "1,\"say \"\"hi\"\"\",3\n");
  EXPECT_FALSE(csv::read_table("a,b\n1\n"));
  EXPECT_FALSE(csv::read_table("a\n\"open\n"));
  EXPECT_FALSE(csv::read_table("a\nx\"y\n"));
}

}  // namespace
}  // namespace tolvane::core::manufacturing
