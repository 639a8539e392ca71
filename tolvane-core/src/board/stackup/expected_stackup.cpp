// The comparison of the stackup a client expects the fabricator to build with
// what KiCad served. Only the fields the client gives are compared; every
// difference becomes a finding, never a failure, so the client always sees the
// whole stackup as well.
#include <cmath>

#include "tolvane_core/board/stackup.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core::board {
namespace {

constexpr double kThicknessTolerance = 0.001;  // millimetres
// An absolute tolerance for the relative permittivity and the loss tangent, which have no unit.
// Material names are compared as text instead.
constexpr double kMaterialTolerance = 0.000001;

// Differs by more than the tolerance; a difference of exactly the tolerance,
// give or take the binary noise of the subtraction, is none.
bool differs(double expected, double actual, double tolerance) {
  // With the tolerance of 0.001, 1.601 against 1.6 agrees and 1.602 does not. A NaN on either side
  // compares false, so it counts as no difference.
  return std::fabs(expected - actual) > tolerance * (1 + 1e-9);
}

// A compared value as the finding's words give it: its compact JSON text.
std::string stackup_value_text(const StackupFinding::Value& value) {
  // Texts come out in quotes, numbers and booleans bare.
  return std::visit([](const auto& v) { return json(v).dump(); }, value);
}

// 35000 nm gives 0.035 mm.
double millimetres_of(std::int64_t nm) { return static_cast<double>(nm) / 1'000'000.0; }

// For a value this type of layer does not carry or left empty, as against not_supplied, where
// KiCad did not send the field at all.
StackupFinding not_reported(const std::string& name, const std::string& field, const std::string& type) {
  return stackup_finding(name, field, "not_reported",
                         "KiCad reports no " + field + " for a " + type + " layer, so " + name + " cannot be compared.");
}

// A value KiCad did not send (and the saved board could not supply) is not
// compared: it is not known to differ, nor to agree.
StackupFinding not_supplied(const std::string& name, const std::string& field) {
  return stackup_finding(name, field, "not_supplied",
                         "KiCad did not send " + (name == "board" ? std::string("the board") : name) + "'s " +
                             field + ", so it cannot be compared.");
}

StackupFinding mismatch_finding(const std::string& name, const std::string& field, StackupFinding::Value expected,
                                StackupFinding::Value actual) {
  StackupFinding f = stackup_finding(name, field, "mismatch",
                                     name + " " + field + " is " + stackup_value_text(actual) + ", expected " +
                                         stackup_value_text(expected) + ".");
  // Moved only now, since the sentence above still had to read both values.
  f.expected = std::move(expected);
  f.actual = std::move(actual);
  return f;
}

// A layer with a single sub-layer gets the plain finding under the layer's own name. With more,
// the finding carries the sub-layer's number counted from 1, so index 0 is reported as sub-layer
// 1.
StackupFinding sublayer_mismatch_finding(const std::string& name, std::size_t count, std::size_t index,
                                         const std::string& field, StackupFinding::Value expected,
                                         StackupFinding::Value actual) {
  StackupFinding f = mismatch_finding(name, field, std::move(expected), std::move(actual));
  if (count > 1) {
    f.sublayer = index + 1;
    // The text is built again from f, because the parameters were moved into it by the call above.
    f.detail = name + ", sub-layer " + std::to_string(index + 1) + ", " + field + " is " +
               stackup_value_text(*f.actual) + ", expected " + stackup_value_text(*f.expected) + ".";
  }
  return f;
}

// Thickness is compared first and does not depend on properties_sent; material, epsilon_r and
// loss_tangent do. Several findings can come from one layer, as a difference in one field does not
// stop the others.
void compare_layer(std::vector<StackupFinding>& findings, const ExpectedLayer& want, const ipc::IpcStackupLayer& layer) {
  const std::string& name = want.name;
  const bool dielectric = layer.layer_type == "dielectric";
  if (want.thickness_mm) {
    // Stays empty for a type other than copper, soldermask or dielectric, which turns a wanted
    // thickness into not_reported. A dielectric is compared by the sum of its sub-layers, so the
    // client gives the thickness of the whole layer.
    std::optional<double> actual;
    if (layer.layer_type == "copper" || layer.layer_type == "soldermask") actual = millimetres_of(layer.thickness_nm);
    else if (dielectric) actual = millimetres_of(dielectric_thickness_nm(layer));
    if (!actual) findings.push_back(not_reported(name, "thickness_mm", layer.layer_type));
    else if (differs(*want.thickness_mm, *actual, kThicknessTolerance))
      findings.push_back(mismatch_finding(name, "thickness_mm", *want.thickness_mm, *actual));
  }
  // Without this return the unsent fields would be compared as if they were real values. Each one
  // the client asked about gets its own not_supplied finding instead.
  if (!layer.properties_sent) {
    for (const auto& [wanted, field] : {std::pair{want.material.has_value(), "material"},
                                        std::pair{want.epsilon_r.has_value(), "epsilon_r"},
                                        std::pair{want.loss_tangent.has_value(), "loss_tangent"}})
      if (wanted) findings.push_back(not_supplied(name, field));
    return;
  }
  // Other layers hold one material and one pair of electrical values for the whole layer, while a
  // dielectric holds them for each sub-layer.
  if (!dielectric) {
    if (want.material) {
      // An empty name is no answer from KiCad, so it must not be reported as a mismatch with the
      // wanted one.
      if (layer.material.empty()) findings.push_back(not_reported(name, "material", layer.layer_type));
      else if (!stackup_texts_match(*want.material, layer.material))
        findings.push_back(mismatch_finding(name, "material", *want.material, layer.material));
    }
    auto compare_value = [&](const std::optional<double>& wanted, const std::optional<double>& actual,
                             const char* field) {
      if (!wanted) return;
      if (!actual) findings.push_back(not_reported(name, field, layer.layer_type));
      else if (differs(*wanted, *actual, kMaterialTolerance))
        findings.push_back(mismatch_finding(name, field, *wanted, *actual));
    };
    compare_value(want.epsilon_r, layer.epsilon_r, "epsilon_r");
    compare_value(want.loss_tangent, layer.loss_tangent, "loss_tangent");
    return;
  }
  // The client gives one value for the whole dielectric, so every sub-layer has to match it. With
  // two sub-layers of "FR4" and "PTFE" and "FR4" wanted, only sub-layer 2 gets a finding.
  const std::size_t count = layer.sublayers.size();
  for (std::size_t k = 0; k < count; ++k) {
    const auto& sub = layer.sublayers[k];
    if (want.material && !stackup_texts_match(*want.material, sub.material))
      findings.push_back(sublayer_mismatch_finding(name, count, k, "material", *want.material, sub.material));
    // A NaN, as the saved board's completion stores for an absent value, gives no mismatch here;
    // append_missing_findings reports it for an enabled layer.
    if (want.epsilon_r && differs(*want.epsilon_r, sub.epsilon_r, kMaterialTolerance))
      findings.push_back(sublayer_mismatch_finding(name, count, k, "epsilon_r", *want.epsilon_r, sub.epsilon_r));
    if (want.loss_tangent && differs(*want.loss_tangent, sub.loss_tangent, kMaterialTolerance))
      findings.push_back(
          sublayer_mismatch_finding(name, count, k, "loss_tangent", *want.loss_tangent, sub.loss_tangent));
  }
}

}  // namespace

// names must be the list stackup_layer_names made from these same layers, as a position found in
// names is used as the index into stackup.layers. Findings are only appended, those for values not
// supplied ahead of the board's mismatches, then the layers in the client's order.
void append_comparison_findings(std::vector<StackupFinding>& findings, const std::vector<std::string>& names,
                                const ipc::IpcBoardStackup& stackup, const ExpectedStackup& expected) {
  // Thickness and copper count are sums over the enabled layers. If a single layer's enabled flag
  // is unknown, neither sum can be trusted, so both become not_supplied.
  const bool known = enabled_known(stackup.layers);
  if (expected.board_thickness_mm && !known) findings.push_back(not_supplied("board", "board_thickness_mm"));
  if (expected.copper_layer_count && !known) findings.push_back(not_supplied("board", "copper_layer_count"));
  if (expected.finish && !stackup.finish_sent) findings.push_back(not_supplied("board", "finish"));
  if (expected.impedance_controlled && !stackup.impedance_sent)
    findings.push_back(not_supplied("board", "impedance_controlled"));
  if (expected.board_thickness_mm && known) {
    // Summed in whole nanometres and turned into millimetres once, so no rounding builds up from
    // layer to layer.
    const double actual = millimetres_of(computed_board_thickness_nm(stackup.layers));
    if (differs(*expected.board_thickness_mm, actual, kThicknessTolerance))
      findings.push_back(mismatch_finding("board", "board_thickness_mm", *expected.board_thickness_mm, actual));
  }
  if (expected.copper_layer_count && known) {
    std::uint64_t copper = 0;
    // The condition adds 1 or 0, so a disabled copper layer is not counted.
    for (const auto& layer : stackup.layers) copper += layer.enabled && layer.layer_type == "copper";
    if (copper != *expected.copper_layer_count)
      findings.push_back(mismatch_finding("board", "copper_layer_count", *expected.copper_layer_count, copper));
  }
  // Case and surrounding blanks do not matter: " enig" matches "ENIG".
  if (expected.finish && stackup.finish_sent && !stackup_texts_match(*expected.finish, stackup.finish))
    findings.push_back(mismatch_finding("board", "finish", *expected.finish, stackup.finish));
  if (expected.impedance_controlled && stackup.impedance_sent && *expected.impedance_controlled != stackup.impedance_controlled)
    findings.push_back(
        mismatch_finding("board", "impedance_controlled", *expected.impedance_controlled, stackup.impedance_controlled));
  for (const ExpectedLayer& want : expected.layers) {
    // The name must match exactly, case included. The first layer of that name is taken, and at
    // stays at names.size() when there is none.
    std::size_t at = 0;
    while (at < names.size() && names[at] != want.name) ++at;
    if (at == names.size()) {
      // The finding lists the real names, so the client can correct its request; the remaining
      // layers are still compared.
      findings.push_back(stackup_finding(want.name, "name", "unknown_layer",
                                         "The stackup has no layer '" + want.name + "'. Its layers are: " +
                                             text::joined(names, ", ") + "."));
      continue;
    }
    // The enabled flag is not looked at here, so a disabled layer is compared as well.
    compare_layer(findings, want, stackup.layers[at]);
  }
}

}  // namespace tolvane::core::board
