// The stackup report: the layers' names, the board thickness and copper count
// worked out from the layers, and the findings of fabrication values the
// stackup leaves unspecified. The comparison with an expected stackup is in
// expected_stackup.cpp.
#include "tolvane_core/board/stackup.hpp"

#include <cmath>

#include "tolvane_platform/text.hpp"

namespace tolvane::core::board {
namespace {

bool is_copper_or_mask(const ipc::IpcStackupLayer& layer) {
  return layer.layer_type == "copper" || layer.layer_type == "soldermask";
}

// Rejects zero, negatives, infinities and the NaN that stands for a value the saved board does not
// give.
bool is_usable_epsilon_r(double value) { return std::isfinite(value) && value > 0; }

}  // namespace

// Returns one name for each layer, at the same index. Dielectrics are numbered from 1 in stack
// order, disabled ones included: copper, dielectric, copper, dielectric gives "dielectric 1" and
// "dielectric 2" between the copper names. The completion from the saved board finds its layers by
// these names, so another form here would break that match.
std::vector<std::string> stackup_layer_names(const std::vector<ipc::IpcStackupLayer>& layers) {
  std::vector<std::string> names;
  names.reserve(layers.size());
  std::size_t dielectrics = 0;
  for (const auto& layer : layers) {
    // Other layers without a name fall back to their type, so two of them can share one name.
    if (layer.layer_type == "dielectric") names.push_back("dielectric " + std::to_string(++dielectrics));
    else names.push_back(layer.layer_name.value_or(layer.layer_type));
  }
  return names;
}

// Sub-layers of 100000 and 110000 nm give 210000. The layer's own thickness counts only when it
// has no sub-layers.
std::int64_t dielectric_thickness_nm(const ipc::IpcStackupLayer& layer) {
  if (layer.sublayers.empty()) return layer.thickness_nm;
  std::int64_t total = 0;
  for (const auto& s : layer.sublayers) total += s.thickness_nm;
  return total;
}

// One unsent flag is enough for false; an empty list gives true.
bool enabled_known(const std::vector<ipc::IpcStackupLayer>& layers) {
  for (const auto& layer : layers)
    if (!layer.enabled_sent) return false;
  return true;
}

// Silkscreen and other types add nothing. Two coppers of 35000 nm, two masks of 10000 and a
// dielectric of 1510000 give 1600000 nm, or 1.6 mm. The result means something only when
// enabled_known holds, which callers check first.
std::int64_t computed_board_thickness_nm(const std::vector<ipc::IpcStackupLayer>& layers) {
  std::int64_t total = 0;
  for (const auto& layer : layers) {
    if (!layer.enabled) continue;
    if (is_copper_or_mask(layer)) total += layer.thickness_nm;
    else if (layer.layer_type == "dielectric") total += dielectric_thickness_nm(layer);
  }
  return total;
}

// Blanks alone count as unspecified, and so does "Not Specified" in any case.
bool is_unspecified_text(std::string_view text) {
  std::string_view t = text::trim_unicode(text);
  return t.empty() || text::equals_ignore_ascii_case(t, "not specified");
}

bool stackup_texts_match(std::string_view a, std::string_view b) {
  return text::equals_ignore_ascii_case(text::trim_unicode(a), text::trim_unicode(b));
}

// Leaves the three optional members empty; the mismatch and sub-layer helpers fill in those they
// need.
StackupFinding stackup_finding(std::string name, std::string field, std::string kind, std::string detail) {
  return StackupFinding{std::move(name), std::move(field), std::move(kind), std::move(detail), std::nullopt,
                        std::nullopt, std::nullopt};
}

namespace {

// Follows the same rule as the mismatches: the sub-layer's number, counted from 1, appears only
// when there is more than one.
StackupFinding sublayer_missing_finding(const std::string& name, std::size_t count, std::size_t index,
                                        const std::string& field, const std::string& text) {
  if (count <= 1) return stackup_finding(name, field, "missing", name + " " + text + ".");
  StackupFinding f = stackup_finding(name, field, "missing",
                                     name + ", sub-layer " + std::to_string(index + 1) + ", " + text + ".");
  f.sublayer = index + 1;
  return f;
}

// Expects a non-empty not_sent. The why_not reason is read only when the saved board was not used,
// the case in which the completion sets it.
std::string completion_note(const StackupCompletion& completion) {
  const std::string fields = text::joined(completion.not_sent, ", ");
  if (completion.from_saved_board)
    return "KiCad did not send " + fields +
           ": those values are the saved board's own stackup, whose copper layers are the ones KiCad sent. Changes "
           "made in KiCad since the last save do not show in them.";
  return "KiCad did not send " + fields + ", and " + completion.why_not +
         ", so they are reported as not supplied (null), never as zero or false. Save the board in KiCad and read "
         "it again.";
}

}  // namespace

// Reports what the stackup itself leaves open, whatever the client expects. Values that were not
// sent are passed over, as nothing shows that they are missing.
void append_missing_findings(std::vector<StackupFinding>& findings, const std::vector<std::string>& names,
                             const ipc::IpcBoardStackup& stackup) {
  // KiCad's default finish "None" names a finish, so only an empty or
  // "not specified" one is missing.
  if (stackup.finish_sent && is_unspecified_text(stackup.finish))
    findings.push_back(stackup_finding("board", "finish", "missing", "The board names no copper finish."));
  for (std::size_t i = 0; i < stackup.layers.size(); ++i) {
    const auto& layer = stackup.layers[i];
    const std::string& name = names[i];
    if (!layer.enabled) continue;
    if (is_copper_or_mask(layer)) {
      if (layer.thickness_nm <= 0)
        findings.push_back(stackup_finding(name, "thickness_mm", "missing", name + " has no thickness."));
      // Copper and masks are checked for thickness only, so an absent material there gives no
      // finding.
      continue;
    }
    if (layer.layer_type != "dielectric" || !layer.properties_sent) continue;
    // This tests the total, so one sub-layer without thickness can hide behind another: 0 and
    // 200000 nm pass here, and the check in the loop then reports sub-layer 1.
    if (dielectric_thickness_nm(layer) <= 0)
      findings.push_back(stackup_finding(name, "thickness_mm", "missing", name + " has no thickness."));
    const std::size_t count = layer.sublayers.size();
    for (std::size_t k = 0; k < count; ++k) {
      const auto& sub = layer.sublayers[k];
      // With a single sub-layer the check of the total has already reported it, and a second
      // finding would repeat the first.
      if (count > 1 && sub.thickness_nm <= 0)
        findings.push_back(sublayer_missing_finding(name, count, k, "thickness_mm", "has no thickness"));
      if (is_unspecified_text(sub.material))
        findings.push_back(sublayer_missing_finding(name, count, k, "material", "names no material"));
      if (!is_usable_epsilon_r(sub.epsilon_r))
        findings.push_back(sublayer_missing_finding(name, count, k, "epsilon_r", "has no \u03b5r"));
    }
  }
}

// The names are made first because both finding passes index them alongside the layers. Findings
// then come in a fixed order: the failed completion, missing values, differences from the expected
// stackup.
StackupReport stackup_report(const ipc::IpcBoardStackup& stackup, const ExpectedStackup& expected,
                             const StackupCompletion& completion) {
  StackupReport report;
  report.names = stackup_layer_names(stackup.layers);
  std::uint64_t copper = 0;
  for (const auto& layer : stackup.layers)
    if (layer.enabled && layer.layer_type == "copper") ++copper;
  // With an enabled flag unknown, both totals stay unset instead of showing a number that may be
  // wrong.
  if (enabled_known(stackup.layers)) {
    report.copper_layer_count = copper;
    report.board_thickness_nm = computed_board_thickness_nm(stackup.layers);
  }
  // Only a completion that failed is a finding. When the saved board supplied values, the note
  // below alone tells the client where they came from.
  if (!completion.not_sent.empty() && !completion.from_saved_board)
    report.findings.push_back(stackup_finding("board", "stackup", "not_supplied", completion_note(completion)));
  append_missing_findings(report.findings, report.names, stackup);
  append_comparison_findings(report.findings, report.names, stackup, expected);
  if (!completion.not_sent.empty()) report.completion_note = completion_note(completion);
  return report;
}

}  // namespace tolvane::core::board
