// The BOM-health audit: every part that will be bought and placed has a
// value, a footprint and, for an integrated circuit, a part number.
#include "tolvane_core/graph/rules.hpp"
#include "tolvane_core/graph/wiring_audits.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/netlist.hpp"

namespace tolvane::core {
namespace {

// The finding is built in place at the end of the list, and the part's own details are then filled
// in through the reference, which holds only until the list grows again.
void push_bom_finding(std::vector<AuditFinding>& findings, const DesignPart& part, std::string severity,
                      std::string issue, std::string recommendation) {
  AuditFinding& finding = findings.emplace_back(
      AuditFinding{.severity = std::move(severity), .category = "bom", .issue = std::move(issue),
                   .recommendation = std::move(recommendation)});
  set_finding_part(finding, part);
}

}  // namespace

// The pairs come out ordered by field name, as the map holds them. An empty result means that no
// field counts as a part number, which is what the audit below tests.
std::vector<std::pair<std::string, std::string>> part_number_fields(const std::map<std::string, std::string>& fields) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : fields)
    if (is_part_number_field(name, value)) out.emplace_back(name, value);
  return out;
}

// The three checks are independent, so one part can add up to three findings while it counts once
// in total_components.
Result<BomHealthReport> bom_health_audit(const DesignGraph& graph, const AuditFileFilter& file_filter,
                                         const std::optional<std::string>& variant) {
  // This view borrows the caller's variant string. Left unset, it asks the netlist helpers below
  // for no particular variant.
  std::optional<std::string_view> in_variant;
  if (variant) in_variant = *variant;

  BomHealthReport report;
  std::vector<AuditFinding>& findings = report.findings;
  for (const DesignPart& part : graph.parts) {
    // Parts left out of the BOM or not placed in this variant are skipped before the count, as are
    // those the file filter drops, so total_components covers just the parts that were checked.
    if (part.exclude_from_bom || sexp::netlist_component_dnp(part, in_variant)) continue;
    if (!part_passes_file_filter(part, file_filter)) continue;
    ++report.total_components;
    // The value is read for the variant, so the messages below quote what that variant would be
    // built with.
    const std::string& value = sexp::netlist_component_value(part, in_variant);
    // A lone "~" counts as no value, and so does text that is empty once trimmed.
    if (value == "~" || text::trim_unicode(value).empty()) {
      ++report.missing_value;
      push_bom_finding(findings, part, "warning", part.reference + " has no value assigned",
                       "Set the component value (e.g., '100nF', '10k', 'STM32F411')");
    }
    if (!part.footprint || *part.footprint == "~") {
      ++report.missing_footprint;
      push_bom_finding(findings, part, "error", part.reference + " (" + value + ") has no footprint assigned",
                       "Assign a footprint before PCB layout");
    }
    const std::string_view prefix = reference_prefix(part.reference);
    // The prefix must equal "U" or "IC" exactly; parts with other prefixes are never asked for a
    // part number.
    if ((prefix == "U" || prefix == "IC") && part_number_fields(part.fields).empty()) {
      ++report.missing_mpn;
      push_bom_finding(findings, part, "warning",
                       part.reference + " (" + value + ") has no MPN (Manufacturer Part Number)",
                       "Add an MPN property for accurate BOM generation and supply chain lookup");
    }
  }
  return report;
}

}  // namespace tolvane::core
