// The stackup report: each layer as an object, the board thickness and copper
// count worked out from the layers, and the findings of fabrication values the
// stackup leaves unspecified. The comparison with an expected stackup is in
// expected_stackup.cpp.
#include "tolvane_core/board/stackup.hpp"

#include <cmath>

#include "tolvane_core/board/board_source.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core::board {
namespace {

double mm_of(std::int64_t nm) { return static_cast<double>(nm) / 1'000'000.0; }

json text_or_null(const std::string& text) { return text.empty() ? json(nullptr) : json(text); }
json optional_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }
json optional_json(const std::optional<double>& value) { return value ? json(*value) : json(nullptr); }

bool is_copper_or_mask(const ipc::IpcStackupLayer& layer) {
  return layer.layer_type == "copper" || layer.layer_type == "soldermask";
}

bool is_usable_epsilon_r(double value) { return std::isfinite(value) && value > 0; }

}  // namespace

std::vector<std::string> stackup_layer_names(const std::vector<ipc::IpcStackupLayer>& layers) {
  std::vector<std::string> names;
  names.reserve(layers.size());
  std::size_t dielectrics = 0;
  for (const auto& layer : layers) {
    if (layer.layer_type == "dielectric") names.push_back("dielectric " + std::to_string(++dielectrics));
    else names.push_back(layer.layer_name.value_or(layer.layer_type));
  }
  return names;
}

// The layer objects are filled member by member: a braced list builds each
// member twice, and a stackup is read again and again.
json sublayer_json(const ipc::IpcDielectricSublayer& sublayer) {
  json out = json::object();
  out["thickness_mm"] = mm_of(sublayer.thickness_nm);
  out["material"] = text_or_null(sublayer.material);
  out["epsilon_r"] = sublayer.epsilon_r;
  out["loss_tangent"] = sublayer.loss_tangent;
  out["thickness_locked"] = sublayer.thickness_locked;
  return out;
}

json stackup_layer_json(const std::string& name, const ipc::IpcStackupLayer& layer) {
  json out = json::object();
  out["name"] = name;
  out["type"] = layer.layer_type;
  out["enabled"] = layer.enabled_sent ? json(layer.enabled) : json(nullptr);
  out["user_name"] = optional_json(layer.user_name);
  if (layer.layer_type == "copper") {
    out["thickness_mm"] = mm_of(layer.thickness_nm);
    out["material"] = text_or_null(layer.material);
  } else if (layer.layer_type == "soldermask") {
    out["thickness_mm"] = mm_of(layer.thickness_nm);
    out["material"] = text_or_null(layer.material);
    out["epsilon_r"] = optional_json(layer.epsilon_r);
    out["loss_tangent"] = optional_json(layer.loss_tangent);
  } else if (layer.layer_type == "silkscreen") {
    out["material"] = text_or_null(layer.material);
  } else if (layer.layer_type == "dielectric") {
    out["dielectric_type"] = layer.properties_sent ? optional_json(layer.dielectric_type) : json(nullptr);
    out["thickness_mm"] = mm_of(dielectric_thickness_nm(layer));
    json subs = json::array();
    for (const auto& s : layer.sublayers) subs.push_back(sublayer_json(s));
    out["sublayers"] = layer.properties_sent ? std::move(subs) : json(nullptr);
  }
  return out;
}

std::int64_t dielectric_thickness_nm(const ipc::IpcStackupLayer& layer) {
  if (layer.sublayers.empty()) return layer.thickness_nm;
  std::int64_t total = 0;
  for (const auto& s : layer.sublayers) total += s.thickness_nm;
  return total;
}

bool enabled_known(const std::vector<ipc::IpcStackupLayer>& layers) {
  for (const auto& layer : layers)
    if (!layer.enabled_sent) return false;
  return true;
}

std::int64_t computed_board_thickness_nm(const std::vector<ipc::IpcStackupLayer>& layers) {
  std::int64_t total = 0;
  for (const auto& layer : layers) {
    if (!layer.enabled) continue;
    if (is_copper_or_mask(layer)) total += layer.thickness_nm;
    else if (layer.layer_type == "dielectric") total += dielectric_thickness_nm(layer);
  }
  return total;
}

bool is_unspecified_text(std::string_view text) {
  std::string_view t = text::trim_unicode(text);
  return t.empty() || text::equals_ignore_ascii_case(t, "not specified");
}

bool stackup_texts_match(std::string_view a, std::string_view b) {
  return text::equals_ignore_ascii_case(text::trim_unicode(a), text::trim_unicode(b));
}

json stackup_finding(const std::string& name, const std::string& field, const std::string& kind,
                     std::string detail) {
  return json{{"name", name}, {"field", field}, {"kind", kind}, {"detail", std::move(detail)}};
}

json sublayer_missing_finding(const std::string& name, std::size_t count, std::size_t index, const std::string& field,
                              const std::string& text) {
  if (count <= 1) return stackup_finding(name, field, "missing", name + " " + text + ".");
  json f = stackup_finding(name, field, "missing",
                           name + ", sub-layer " + std::to_string(index + 1) + ", " + text + ".");
  f["sublayer"] = index + 1;
  return f;
}

void append_missing_findings(json& findings, const std::vector<std::string>& names,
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
      continue;
    }
    if (layer.layer_type != "dielectric" || !layer.properties_sent) continue;
    if (dielectric_thickness_nm(layer) <= 0)
      findings.push_back(stackup_finding(name, "thickness_mm", "missing", name + " has no thickness."));
    const std::size_t count = layer.sublayers.size();
    for (std::size_t k = 0; k < count; ++k) {
      const auto& sub = layer.sublayers[k];
      if (count > 1 && sub.thickness_nm <= 0)
        findings.push_back(sublayer_missing_finding(name, count, k, "thickness_mm", "has no thickness"));
      if (is_unspecified_text(sub.material))
        findings.push_back(sublayer_missing_finding(name, count, k, "material", "names no material"));
      if (!is_usable_epsilon_r(sub.epsilon_r))
        findings.push_back(sublayer_missing_finding(name, count, k, "epsilon_r", "has no \u03b5r"));
    }
  }
}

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

json build_stackup_report(const std::string& board, const ipc::IpcBoardStackup& stackup,
                          const ExpectedStackup& expected, const StackupCompletion& completion) {
  const std::vector<std::string> names = stackup_layer_names(stackup.layers);
  json layers = json::array();
  std::uint64_t copper = 0;
  for (std::size_t i = 0; i < stackup.layers.size(); ++i) {
    layers.push_back(stackup_layer_json(names[i], stackup.layers[i]));
    if (stackup.layers[i].enabled && stackup.layers[i].layer_type == "copper") ++copper;
  }
  const bool known = enabled_known(stackup.layers);
  json findings = json::array();
  if (!completion.not_sent.empty() && !completion.from_saved_board)
    findings.push_back(stackup_finding("board", "stackup", "not_supplied", completion_note(completion)));
  append_missing_findings(findings, names, stackup);
  append_comparison_findings(findings, names, stackup, expected);
  const std::size_t layer_count = layers.size();
  const std::size_t finding_count = findings.size();
  json result = json::object();
  result["board"] = board;
  result["count"] = layer_count;
  result["layers"] = std::move(layers);
  result["copper_layer_count"] = known ? json(copper) : json(nullptr);
  result["board_thickness_mm"] = known ? json(mm_of(computed_board_thickness_nm(stackup.layers))) : json(nullptr);
  result["finish"] = stackup.finish_sent ? json(stackup.finish) : json(nullptr);
  result["impedance_controlled"] = stackup.impedance_sent ? json(stackup.impedance_controlled) : json(nullptr);
  result["edge_connector"] = stackup.edge_sent ? json(stackup.edge_connector) : json(nullptr);
  result["has_edge_plating"] = stackup.edge_sent ? json(stackup.has_edge_plating) : json(nullptr);
  result["finding_count"] = finding_count;
  result["findings"] = std::move(findings);
  result["note"] =
      "KiCad serves its default stackup for a board that defines none, and its answer does not say which this is. "
      "Its default finish, \"None\", is also a finish a board can name, so it is not reported as missing: give "
      "expected.finish to check it.";
  result["hint"] =
      "Tolvane cannot change a stackup: KiCad 10 declares UpdateBoardStackup but does not implement it. Change it "
      "in KiCad's Board Setup, under Board Stackup, then read it again.";
  if (!completion.not_sent.empty()) result["stackup_completion"] = completion_note(completion);
  insert_source_evidence(result,
                         json{{"stackup", completion.from_saved_board ? "ipc+file" : "ipc"},
                              {"copper_layer_count", "derived"},
                              {"board_thickness_mm", "derived"},
                              {"findings", "derived"}},
                         live_board_source_evidence());
  return result;
}

}  // namespace tolvane::core::board
