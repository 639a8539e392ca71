// kicad-cli's position rows (PosX and PosY already the JLCPCB midpoints) to
// JLCPCB's CPL: JLCPCB's layer names and bottom-side rotation, at most one
// correction per component, and a report of what was corrected and what not.
#include <charconv>
#include <cmath>

#include "tolvane_core/tool/csv.hpp"
#include "tolvane_platform/text.hpp"
#include "tools/manufacturing/jlcpcb_cpl.hpp"

namespace tolvane::core::manufacturing {

namespace {

// These texts go into the report and describe the order coded in match_jlcpcb_correction. Nothing
// ties the two together, so a change to that order must be repeated here.
constexpr std::string_view kProjectPrecedence = "project component override, then project footprint first-match";
constexpr std::string_view kBuiltInPrecedence = "built-in footprint first-match after project policy";

// The name must match exactly, without trimming or case folding; of two equal headers the first
// counts.
Result<std::size_t> column(const csv::Record& header, std::string_view name) {
  for (std::size_t i = 0; i < header.size(); ++i)
    if (header[i] == name) return i;
  return fail("KiCad position CSV is missing '" + std::string(name) + "'");
}

// A row too short to reach the column is treated like a blank cell. The length test must stay
// first, since it guards the access after it.
Result<std::string> field(const csv::Record& record, std::size_t index, std::string_view name) {
  if (index >= record.size() || csv::trimmed(record[index]).empty())
    return fail("KiCad position row is missing '" + std::string(name) + "'");
  return std::string(csv::trimmed(record[index]));
}

Result<double> number(const std::string& text, std::string_view name, const std::string& ref) {
  std::string_view digits = text;
  // std::from_chars does not accept a leading plus sign, so "+90" is read as "90".
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  const char* end = digits.data() + digits.size();
  auto [at, ec] = std::from_chars(digits.data(), end, value);
  // Requiring the parse to reach the end refuses "90deg", and the finite test refuses "inf" and
  // "nan", which from_chars reads as numbers.
  if (digits.empty() || ec != std::errc() || at != end || !std::isfinite(value))
    return fail(Error("invalid " + std::string(name) + " for " + ref + ": " + text)
                    .caused_by(Error("invalid float literal")));
  return value;
}

std::string six_decimals(double v) {
  // Negative zero also compares equal to 0, so this assignment drops its sign and avoids
  // "-0.000000".
  if (v == 0) v = 0;
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 6);
  return ec == std::errc() ? std::string(buffer, end) : std::string("nan");
}

// fmod keeps the sign of its first operand, so a negative remainder is raised by one turn: 450
// becomes 90, and -90 becomes 270.
double into_turn(double degrees) {
  double r = std::fmod(degrees, 360.0);
  if (r < 0) r += 360.0;
  return r;
}

JlcpcbPolicySummary summary(const JlcpcbCorrectionPolicy& p, std::string_view precedence) {
  return {p.policy_id, p.schema_version, p.provenance, std::string(precedence)};
}

}  // namespace

// Finds the columns, then handles each row in a single pass that fills the CSV, the designators
// and the report together. Any bad row returns an error and the rows already written are dropped,
// so there is no partial CPL.
Result<JlcpcbCplExport> write_jlcpcb_cpl(std::string_view position_csv, const JlcpcbCorrectionPolicies& policies) {
  TOLVANE_ASSIGN_OR_RETURN(auto table, csv::read_table(position_csv));
  std::size_t idx[6];
  const std::string_view names[6] = {"Ref", "PosX", "PosY", "Rot", "Side", "Package"};
  for (int i = 0; i < 6; ++i) {
    TOLVANE_ASSIGN_OR_RETURN(auto c, column(table.header, names[i]));
    idx[i] = c;
  }
  // The bindings follow the order of `names`; changing one means changing the other.
  const auto [ref_i, x_i, y_i, rot_i, side_i, package_i] = idx;

  JlcpcbCplExport out;
  csv::append_record(out.csv, {"Designator", "Mid X", "Mid Y", "Layer", "Rotation"});
  for (const csv::Record& record : table.records) {
    TOLVANE_ASSIGN_OR_RETURN(auto ref, field(record, ref_i, "Ref"));
    TOLVANE_ASSIGN_OR_RETURN(auto package, field(record, package_i, "Package"));
    // Drops a library prefix such as "Package_SO:", because the policies' footprint prefixes are
    // compared from the start of the bare name.
    const std::size_t colon = package.rfind(':');
    const std::string footprint = colon == std::string::npos ? package : package.substr(colon + 1);
    TOLVANE_ASSIGN_OR_RETURN(auto x_text, field(record, x_i, "PosX"));
    TOLVANE_ASSIGN_OR_RETURN(auto y_text, field(record, y_i, "PosY"));
    TOLVANE_ASSIGN_OR_RETURN(auto rot_text, field(record, rot_i, "Rot"));
    TOLVANE_ASSIGN_OR_RETURN(auto x, number(x_text, "PosX", ref));
    TOLVANE_ASSIGN_OR_RETURN(auto y, number(y_text, "PosY", ref));
    TOLVANE_ASSIGN_OR_RETURN(auto rot, number(rot_text, "Rot", ref));
    TOLVANE_ASSIGN_OR_RETURN(auto side_text, field(record, side_i, "Side"));
    const std::string side_lower = text::ascii_lower(side_text);
    bool top = false;
    // Any other value is an error, not a default, because the side decides the rotation formula
    // below.
    if (side_lower == "top" || side_lower == "front") {
      top = true;
    } else if (side_lower != "bottom" && side_lower != "back") {
      return fail("invalid Side for " + ref + ": " + side_lower);
    }
    const std::string side = top ? "top" : "bottom";
    if (!out.designators.insert(ref).second) return fail("duplicate CPL designator '" + ref + "'");

    const JlcpcbCorrectionMatch match = match_jlcpcb_correction(policies, ref, footprint);
    // A bottom-side angle is turned into 180 - rot, with or without a correction: 270 becomes -90,
    // which into_turn makes 270.
    double raw = top ? rot : 180.0 - rot;
    double out_x = x, out_y = y;
    if (match.kind != JlcpcbCorrectionMatch::Kind::none) {
      // The correction is added with the same sign on both sides, after the bottom conversion.
      // With a correction of 270 and a part at 90, the top gives 270 + 90 and the bottom 270 - 90
      // + 180; both are 360, written as 0.
      raw = top ? match.rotation_degrees + rot : (match.rotation_degrees - rot) + 180.0;
      // Offsets are added along the axes of the position file; they are neither turned with the
      // part nor mirrored for the bottom side.
      out_x = match.offset_x_mm + x;
      out_y = match.offset_y_mm + y;
    }
    const double rotation = into_turn(raw);
    // Each component lands in exactly one of the two lists. A match whose values are all 0 still
    // counts as applied.
    if (match.kind == JlcpcbCorrectionMatch::Kind::none) {
      out.report.unmatched_footprints.push_back({ref, footprint, side});
    } else {
      // The policy pointer is set whenever the kind is not none, so it can be followed here. The
      // rotation before is the angle as read, the one after is brought into one turn: an angle of
      // -90 at the top with a correction of 0 shows -90 and 270.
      out.report.applied_corrections.push_back(
          {ref, footprint, side, match.policy->policy_id, match.rule_id,
           match.kind == JlcpcbCorrectionMatch::Kind::component_override ? "component_override" : "footprint_rule",
           rot, rotation, x, out_x, y, out_y});
    }
    csv::append_record(out.csv, {ref, six_decimals(out_x), six_decimals(out_y), side, six_decimals(rotation)});
  }
  // A table with a header and no rows would otherwise yield a CPL with only its header.
  if (table.records.empty()) return fail("KiCad position CSV contains no components");
  // The project policy is listed first, as it is consulted first, and appears even if none of its
  // entries matched.
  if (policies.project) out.report.policies.push_back(summary(*policies.project, kProjectPrecedence));
  out.report.policies.push_back(summary(policies.built_in, kBuiltInPrecedence));
  return out;
}

// The set spans all groups, so a designator repeated in another row fails just like one repeated
// within its group.
Result<std::set<std::string>> read_jlcpcb_bom_designators(std::string_view bom_csv) {
  TOLVANE_ASSIGN_OR_RETURN(auto table, csv::read_table(bom_csv));
  std::optional<std::size_t> column;
  // The scan stops at the first header with one of the three names, so their order in the BOM
  // decides, not the order in the test.
  for (std::size_t i = 0; i < table.header.size() && !column; ++i) {
    const std::string& h = table.header[i];
    if (h == "Refs" || h == "Reference" || h == "Designator") column = i;
  }
  if (!column) return fail("JLCPCB BOM has no Designator/Reference/Refs column");
  std::set<std::string> designators;
  for (const csv::Record& record : table.records) {
    const std::string_view group = csv::trimmed(record[*column]);
    if (group.empty()) return fail("JLCPCB BOM contains an empty designator group");
    std::size_t start = 0;
    // Splits "R1, R2" into R1 and R2, each trimmed. "R1,,R2" and a trailing comma as in "R1,"
    // leave an empty piece and fail.
    while (true) {
      const std::size_t comma = group.find(',', start);
      const std::string piece(csv::trimmed(group.substr(start, comma == std::string_view::npos ? group.npos : comma - start)));
      if (piece.empty() || !designators.insert(piece).second)
        return fail("JLCPCB BOM contains an empty or duplicate designator '" + piece + "'");
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  if (designators.empty()) return fail("JLCPCB BOM contains no designators");
  return designators;
}

// With {R1, R2} in the CPL and {R2, R3} in the BOM, the message names R1 as missing from the BOM
// and R3 as missing from the CPL. The sets are sorted as text, so the lists come out in a stable
// order, with R10 before R2.
std::optional<std::string> compare_bom_cpl_designators(const std::set<std::string>& cpl,
                                                       const std::set<std::string>& bom) {
  auto missing = [](const std::set<std::string>& from, const std::set<std::string>& in) {
    std::string out;
    for (const std::string& d : from)
      if (!in.contains(d)) out += (out.empty() ? "" : ", ") + d;
    return out;
  };
  const std::string from_bom = missing(cpl, bom), from_cpl = missing(bom, cpl);
  if (from_bom.empty() && from_cpl.empty()) return std::nullopt;
  return "JLCPCB BOM/CPL designators do not match: missing from BOM [" + from_bom + "]; missing from CPL [" +
         from_cpl + "]";
}

}  // namespace tolvane::core::manufacturing
