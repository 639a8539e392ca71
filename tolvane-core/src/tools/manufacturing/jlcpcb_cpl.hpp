// JLCPCB's placement list (CPL) from kicad-cli's position file: the
// correction policies that record where JLCPCB's orientation conventions
// differ from KiCad's (a built-in one and an optional project file), the CPL
// writer that applies at most one correction per component, and the check
// that the BOM and the CPL name the same designators.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/board/jlcpcb_midpoints.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::manufacturing {

struct JlcpcbCorrectionRule {
  std::string id;
  std::string footprint_prefix;
  double rotation_degrees = 0;
  double offset_x_mm = 0;
  double offset_y_mm = 0;
};

struct JlcpcbComponentOverride {
  std::string id;
  std::string designator;
  double rotation_degrees = 0;
  double offset_x_mm = 0;
  double offset_y_mm = 0;
};

struct JlcpcbCorrectionPolicy {
  std::uint64_t schema_version = 0;
  std::string policy_id;
  std::string provenance;
  std::vector<JlcpcbCorrectionRule> footprint_rules;
  std::vector<JlcpcbComponentOverride> component_overrides;
};

struct JlcpcbCorrectionPolicies {
  JlcpcbCorrectionPolicy built_in;
  std::optional<JlcpcbCorrectionPolicy> project;
};

// The policy text compiled into the program.
std::string_view built_in_correction_policy_text();

// Strict: every key declared, none twice, the right JSON types, then the
// policy's own rules. `label` names the source in every message.
Result<JlcpcbCorrectionPolicy> load_jlcpcb_correction_policy(std::string_view text, std::string_view label);

struct JlcpcbCorrectionMatch {
  enum class Kind { none, component_override, footprint_rule };
  Kind kind = Kind::none;
  const JlcpcbCorrectionPolicy* policy = nullptr;
  std::string rule_id;
  double rotation_degrees = 0;
  double offset_x_mm = 0;
  double offset_y_mm = 0;
};

// The project's override for the designator, else its first matching rule,
// else the first matching built-in rule.
JlcpcbCorrectionMatch match_jlcpcb_correction(const JlcpcbCorrectionPolicies& policies, std::string_view designator,
                                              std::string_view footprint);

struct JlcpcbAppliedCorrection {
  std::string designator, footprint, side, policy_id, rule_id, match_kind;
  double rotation_before_degrees = 0, rotation_after_degrees = 0;
  double x_before_mm = 0, x_after_mm = 0, y_before_mm = 0, y_after_mm = 0;
};

struct JlcpcbUnmatchedFootprint {
  std::string designator, footprint, side;
};

struct JlcpcbPolicySummary {
  std::string policy_id;
  std::uint64_t schema_version = 0;
  std::string provenance;
  std::string precedence;
};

struct JlcpcbCorrectionReport {
  std::vector<board::JlcpcbMidpoint> geometry;
  std::vector<JlcpcbPolicySummary> policies;
  std::vector<JlcpcbAppliedCorrection> applied_corrections;
  std::vector<JlcpcbUnmatchedFootprint> unmatched_footprints;
};

// Keys sorted; a number that is not finite is null.
json correction_report_to_json(const JlcpcbCorrectionReport& report);

struct JlcpcbCplExport {
  std::string csv;
  JlcpcbCorrectionReport report;  // geometry left empty
  std::set<std::string> designators;
};

Result<JlcpcbCplExport> write_jlcpcb_cpl(std::string_view position_csv, const JlcpcbCorrectionPolicies& policies);

// The designators of an exported BOM, each group split at its commas.
Result<std::set<std::string>> read_jlcpcb_bom_designators(std::string_view bom_csv);
// None when the sets are equal, else the mismatch message.
std::optional<std::string> compare_bom_cpl_designators(const std::set<std::string>& cpl,
                                                       const std::set<std::string>& bom);

}  // namespace tolvane::core::manufacturing
