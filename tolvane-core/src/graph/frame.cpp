// The design-graph answers' shared frame: the `variant` check, the
// provenance, what an audit covered, and a pin as the answers label it.
#include <algorithm>
#include <set>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/graph/frame.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/editor_lock.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

// KiCad holds the file open when its editor lock beside it can be looked at;
// a lock that can't be inspected counts as absent.
bool open_in_kicad(const fs::path& file) {
  auto lock = sexp::kicad_lock_path(file);
  if (!lock) return false;
  return platform::exists(*lock);
}

using text::joined;

}  // namespace

Result<std::optional<std::string>> check_design_variant(const DesignGraph& graph, std::optional<std::string> variant) {
  // Asking for no variant is valid and comes back unset. A given name must equal a defined one
  // exactly, case included.
  if (!variant) return variant;
  for (const auto& name : graph.variants)
    if (name == *variant) return variant;
  const std::string list = quoted_list_text(graph.variants);
  return std::unexpected(
      refuse(ToolError::invalid_argument("variant", "not defined by this design; it defines " + list),
             "Variant '" + *variant + "' is not defined by this design. Defined variants: " + list));
}

// The editor locks are looked up on each call, so the open-file warning describes the moment of
// the answer, not the moment the graph was built. The warnings keep a fixed order: open files, the
// board, ambiguous references.
GraphEvidence graph_evidence(const DesignGraph& graph) {
  GraphEvidence evidence{graph.design_hash, graph.exporter, {}};
  std::vector<std::string>& warnings = evidence.warnings;
  std::vector<std::string> open;
  for (const auto& file : graph.design_files)
    if (open_in_kicad(file)) open.push_back(platform::display_path(file.filename()));
  if (!open.empty()) {
    // At most three names are spelled out: with five open files the text lists three and adds "and
    // 2 more". The min keeps the end iterator inside the vector when fewer are open.
    std::vector<std::string> first(open.begin(), open.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, open.size())));
    std::string names = joined(first, ", ");
    if (open.size() > 3) names += " and " + std::to_string(open.size() - 3) + " more";
    warnings.push_back("Open in KiCad: " + names + ". Unsaved edits there are not in this answer");
  }
  if (graph.board_warning) warnings.push_back(*graph.board_warning);
  if (!graph.ambiguous_references.empty()) {
    std::vector<std::string> references(graph.ambiguous_references.begin(), graph.ambiguous_references.end());
    warnings.push_back(
        "These references are unannotated or shared, and KiCad merges parts that share one, so their pins can't be "
        "told apart: " +
        joined(references, ", ") +
        ". Nothing crosses them, and anything said about them may be wrong until the schematic is annotated.");
  }
  return evidence;
}

// Given a list, sheet_instances is its length, repeats included, and only parts whose
// sheet_tstamps is in it are counted. Without one, the sheets are the distinct sheet_names among
// the parts, so a sheet that holds no part is not counted. The number of schematic files covers
// the whole design in both cases.
AuditCoverage audit_coverage(const DesignGraph& graph, const std::optional<std::vector<std::string>>& sheet_instances) {
  AuditCoverage coverage;
  if (sheet_instances) {
    coverage.sheet_instances = sheet_instances->size();
    const std::set<std::string> wanted(sheet_instances->begin(), sheet_instances->end());
    for (const auto& part : graph.parts)
      if (part.sheet_tstamps && wanted.contains(*part.sheet_tstamps)) ++coverage.symbol_instances;
  } else {
    std::set<std::string_view> paths;
    for (const auto& part : graph.parts) paths.insert(part.sheet_names);
    coverage.sheet_instances = paths.size();
    coverage.symbol_instances = graph.parts.size();
  }
  for (const auto& file : graph.design_files)
    if (file.extension() == ".kicad_sch") ++coverage.schematic_files;
  return coverage;
}

// Builds text such as "R1.2 = 10k (DNP)": reference and pin number, then the value and the
// not-fitted mark as they stand in the variant. An empty value drops the equals sign too.
Result<std::string> pin_label(const DesignGraph& graph, const DesignPin& pin, const std::optional<std::string>& variant) {
  TOLVANE_ASSIGN_OR_RETURN(auto part, part_by_reference(graph, pin.reference));
  std::optional<std::string_view> in_variant;
  if (variant) in_variant = *variant;
  std::string label = pin.reference + "." + pin.pin;
  const std::string& value = sexp::netlist_component_value(*part, in_variant);
  if (!value.empty()) label += " = " + value;
  if (sexp::netlist_component_dnp(*part, in_variant)) label += " (DNP)";
  return label;
}

}  // namespace tolvane::core
