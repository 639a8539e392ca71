// The JLCPCB correction policies: the strict reading of a policy text, the
// built-in policy, the one correction that applies to a component, and the
// correction report as JSON.
#include <cmath>
#include <set>

#include "tolvane_sexp/json_records.hpp"
#include "tools/manufacturing/jlcpcb_cpl.hpp"

namespace tolvane::core::manufacturing {

using sexp::JsonRecordReader;
using sexp::RecordField;
using sexp::RecordShape;
using sexp::UnknownKeys;

namespace {

using Presence = RecordField::Presence;

// An entry's position here is the index parse_policy's switch receives, so a key that is inserted
// or moved must take its case with it. The two Defaulted lists may be absent and then stay empty.
constexpr RecordField kPolicyFields[] = {{"schema_version"},
                                         {"policy_id"},
                                         {"provenance"},
                                         {"footprint_rules", Presence::Defaulted},
                                         {"component_overrides", Presence::Defaulted}};
// The order must match kOverrideFields from the third key on, because read_correction serves both
// tables by index. An omitted rotation or offset keeps the struct's initial 0.
constexpr RecordField kRuleFields[] = {{"id"},
                                       {"footprint_prefix"},
                                       {"rotation_degrees", Presence::Defaulted},
                                       {"offset_x_mm", Presence::Defaulted},
                                       {"offset_y_mm", Presence::Defaulted}};
constexpr RecordField kOverrideFields[] = {{"id"},
                                           {"designator"},
                                           {"rotation_degrees", Presence::Defaulted},
                                           {"offset_x_mm", Presence::Defaulted},
                                           {"offset_y_mm", Presence::Defaulted}};
constexpr RecordShape kPolicyShape{"JlcpcbCorrectionPolicy", kPolicyFields};
constexpr RecordShape kRuleShape{"JlcpcbCorrectionRule", kRuleFields};
constexpr RecordShape kOverrideShape{"JlcpcbComponentOverride", kOverrideFields};

// Neither rule gives an offset, so both only rotate. The prefixes match any footprint name that
// begins with them, so "SOIC-8_3.9x4.9mm_P1.27mm" also covers a name with a suffix after it.
constexpr std::string_view kBuiltInPolicy = R"({
  "schema_version": 1,
  "policy_id": "tolvane-jlcpcb-cpl-v1",
  "provenance": "Tolvane issue #518: independently observed KiCad 10 export and JLCPCB Component Placements evidence, 2026-09-10",
  "footprint_rules": [
    {"id": "kicad-soic-8-3.9x4.9-p1.27", "footprint_prefix": "SOIC-8_3.9x4.9mm_P1.27mm", "rotation_degrees": 270},
    {"id": "kicad-hro-type-c-31-m-12", "footprint_prefix": "USB_C_Receptacle_HRO_TYPE-C-31-M-12", "rotation_degrees": 180}
  ],
  "component_overrides": []
}
)";

// An empty string counts as blank too, because the search then finds nothing either.
bool blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Rules and overrides differ only in the name of their second key, so the caller passes that
// member as `second`. The other members share their names, which lets one template fill either
// type. The last case is the default, so a sixth key would need its own case before it.
template <typename Correction>
Status read_correction(JsonRecordReader& r, const RecordShape& shape, std::string& second, Correction& out) {
  return r.read_record(shape, [&](std::size_t i, JsonRecordReader& v) -> Status {
    switch (i) {
      case 0: return v.read_string(out.id);
      case 1: return v.read_string(second);
      case 2: return v.read_f64(out.rotation_degrees);
      case 3: return v.read_f64(out.offset_x_mm);
      default: return v.read_f64(out.offset_y_mm);
    }
  });
}

// Settles only the structure: known keys and JSON types. The checks on values, such as the
// version, blank names and duplicates, belong to load_jlcpcb_correction_policy, so a policy taken
// straight from here has not passed them.
Result<JlcpcbCorrectionPolicy> parse_policy(std::string_view text) {
  JlcpcbCorrectionPolicy p;
  TOLVANE_TRY(sexp::read_json_text(text, UnknownKeys::Refuse, [&](JsonRecordReader& r) {
    return r.read_record(kPolicyShape, [&](std::size_t i, JsonRecordReader& v) -> Status {
      switch (i) {
        case 0: return v.read_u64(p.schema_version);
        case 1: return v.read_string(p.policy_id);
        case 2: return v.read_string(p.provenance);
        case 3:
          // Each element is read into a fresh local and appended only after it was read in full.
          // An omitted offset is therefore 0 and never a leftover from the element before.
          return v.read_sequence([&](JsonRecordReader& e) -> Status {
            JlcpcbCorrectionRule rule;
            TOLVANE_TRY(read_correction(e, kRuleShape, rule.footprint_prefix, rule));
            p.footprint_rules.push_back(std::move(rule));
            return ok();
          });
        default:
          return v.read_sequence([&](JsonRecordReader& e) -> Status {
            JlcpcbComponentOverride o;
            TOLVANE_TRY(read_correction(e, kOverrideShape, o.designator, o));
            p.component_overrides.push_back(std::move(o));
            return ok();
          });
      }
    });
  }));
  return p;
}

// write_jlcpcb_cpl adds these three values to a component's rotation and position, so one infinity
// or NaN would spread into the placement row.
template <typename Correction>
bool finite(const Correction& c) {
  return std::isfinite(c.rotation_degrees) && std::isfinite(c.offset_x_mm) && std::isfinite(c.offset_y_mm);
}

// JSON has no notation for NaN or infinity, hence the null.
json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(); }

}  // namespace

std::string_view built_in_correction_policy_text() { return kBuiltInPolicy; }

// Parses first, then checks the version, the policy's identity, its rules and its overrides, in
// that order. The first failure ends the load, so a text with several mistakes reports one at a
// time.
Result<JlcpcbCorrectionPolicy> load_jlcpcb_correction_policy(std::string_view text, std::string_view label) {
  // Copied to a std::string because the messages are built with +, which does not join a string
  // and a string_view.
  const std::string name(label);
  auto parsed = parse_policy(text);
  if (!parsed) return fail(Error("parse JLCPCB correction policy " + name).caused_by(std::move(parsed).error()));
  const JlcpcbCorrectionPolicy& p = *parsed;
  // Comes before the other checks on values, so a policy of another version is refused for its
  // version and not for some detail of its contents.
  if (p.schema_version != 1)
    return fail("JLCPCB correction policy " + name + " uses unsupported schema_version " +
                std::to_string(p.schema_version));
  if (blank(p.policy_id) || blank(p.provenance))
    return fail("JLCPCB correction policy " + name + " requires policy_id and provenance");
  // One set serves both lists: an override may not reuse the id of a rule, so a rule_id in the
  // report names a single entry of its policy. A rule "a" and an override "a" together are
  // refused.
  std::set<std::string, std::less<>> ids;
  for (const auto& rule : p.footprint_rules) {
    if (blank(rule.id) || blank(rule.footprint_prefix))
      return fail("JLCPCB correction policy " + name + " has an empty rule id or footprint_prefix");
    if (!ids.insert(rule.id).second)
      return fail("JLCPCB correction policy " + name + " has duplicate rule id '" + rule.id + "'");
    if (!finite(rule)) return fail("JLCPCB correction rule '" + rule.id + "' in " + name + " contains a non-finite value");
  }
  // With one override per designator at most, the order of the overrides cannot change which one
  // match_jlcpcb_correction finds. The comparison is exact, so "U1" and "u1" are two designators.
  std::set<std::string, std::less<>> designators;
  for (const auto& o : p.component_overrides) {
    if (blank(o.id) || blank(o.designator))
      return fail("JLCPCB correction policy " + name + " has an empty override id or designator");
    if (!ids.insert(o.id).second)
      return fail("JLCPCB correction policy " + name + " has duplicate rule id '" + o.id + "'");
    if (!designators.insert(o.designator).second)
      return fail("JLCPCB correction policy " + name + " has duplicate override for '" + o.designator + "'");
    if (!finite(o)) return fail("JLCPCB correction rule '" + o.id + "' in " + name + " contains a non-finite value");
  }
  // `p` refers to the value moved out here, so nothing may read it after this point.
  return std::move(*parsed);
}

// The result points into `policies`, which must therefore outlive it; the id and the numbers are
// copies. Without a match the kind is none, the pointer is null and the numbers are 0.
JlcpcbCorrectionMatch match_jlcpcb_correction(const JlcpcbCorrectionPolicies& policies, std::string_view designator,
                                              std::string_view footprint) {
  // Generic over `c` because rules and overrides share the member names it reads.
  auto from = [](const JlcpcbCorrectionPolicy& p, JlcpcbCorrectionMatch::Kind kind, const auto& c) {
    return JlcpcbCorrectionMatch{kind, &p, c.id, c.rotation_degrees, c.offset_x_mm, c.offset_y_mm};
  };
  // The order of the list decides between overlapping prefixes, not their length. With "SOIC-8"
  // listed before "SOIC-8_3.9x4.9mm", the longer one would never be reached, so the more specific
  // prefix has to come first.
  auto first_rule = [&](const JlcpcbCorrectionPolicy& p) -> std::optional<JlcpcbCorrectionMatch> {
    for (const auto& rule : p.footprint_rules)
      if (footprint.starts_with(rule.footprint_prefix))
        return from(p, JlcpcbCorrectionMatch::Kind::footprint_rule, rule);
    return std::nullopt;
  };
  // The first hit in the project policy returns at once and nothing is added from the built-in
  // one. A project rule with rotation 0 and no offsets thus switches off a built-in correction for
  // its footprints.
  if (policies.project) {
    for (const auto& o : policies.project->component_overrides)
      if (o.designator == designator) return from(*policies.project, JlcpcbCorrectionMatch::Kind::component_override, o);
    if (auto m = first_rule(*policies.project)) return *m;
  }
  // Only the footprint rules of the built-in policy are consulted; entries in its
  // component_overrides would have no effect.
  if (auto m = first_rule(policies.built_in)) return *m;
  return {};
}

// Each list starts as an explicit array, so an empty one is written as [] and not as null. Entries
// keep the order they have in the report.
json correction_report_to_json(const JlcpcbCorrectionReport& report) {
  json geometry = json::array();
  for (const auto& g : report.geometry) {
    geometry.push_back(json{{"designator", g.designator},
                            {"algorithm", g.algorithm},
                            {"anchor_x_mm", number_or_null(g.anchor_x_mm)},
                            {"anchor_y_mm", number_or_null(g.anchor_y_mm)},
                            {"midpoint_x_mm", number_or_null(g.midpoint_x_mm)},
                            {"midpoint_y_mm", number_or_null(g.midpoint_y_mm)}});
  }
  json policies = json::array();
  for (const auto& p : report.policies)
    policies.push_back({{"policy_id", p.policy_id},
                        {"schema_version", p.schema_version},
                        {"provenance", p.provenance},
                        {"precedence", p.precedence}});
  // The before values come from the position file and the after values from the CPL row. For a
  // bottom-side part their difference holds the side conversion as well as the correction: 90
  // degrees with a correction of 180 becomes 180 - 90 + 180 = 270.
  json applied = json::array();
  for (const auto& a : report.applied_corrections)
    applied.push_back({{"designator", a.designator},
                       {"footprint", a.footprint},
                       {"side", a.side},
                       {"policy_id", a.policy_id},
                       {"rule_id", a.rule_id},
                       {"match_kind", a.match_kind},
                       {"rotation_before_degrees", number_or_null(a.rotation_before_degrees)},
                       {"rotation_after_degrees", number_or_null(a.rotation_after_degrees)},
                       {"x_before_mm", number_or_null(a.x_before_mm)},
                       {"x_after_mm", number_or_null(a.x_after_mm)},
                       {"y_before_mm", number_or_null(a.y_before_mm)},
                       {"y_after_mm", number_or_null(a.y_after_mm)}});
  json unmatched = json::array();
  for (const auto& u : report.unmatched_footprints)
    unmatched.push_back({{"designator", u.designator}, {"footprint", u.footprint}, {"side", u.side}});
  // The status, the validation flag and the note are constants: they do not depend on the report
  // and stand there even when no correction was applied.
  return json{{"status", "PREVIEW_REQUIRED"},
              {"physical_validation", false},
              {"geometry", std::move(geometry)},
              {"policies", std::move(policies)},
              {"applied_corrections", std::move(applied)},
              {"unmatched_footprints", std::move(unmatched)},
              {"note",
               "Structural export does not prove physical placement orientation. Inspect every component in JLCPCB "
               "Component Placements before ordering."}};
}

}  // namespace tolvane::core::manufacturing
