// The effective configuration (user layer overridden by the project layer),
// the user layer loaded with its defaults saved, and the design rules a
// layer holds.
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_core/kicad/config_store.hpp"

namespace tolvane::core {

std::vector<std::string> design_rules_of(const ConfigLayer& layer) {
  std::vector<std::string> rules;
  auto it = layer.value.find("design_rules");
  if (it == layer.value.end() || !it->is_array()) return rules;
  for (const auto& rule : *it) {
    if (rule.is_string()) rules.push_back(rule.get<std::string>());
  }
  return rules;
}

json merge_config_values(const json& base, const json& override_value) {
  if (base.is_object() && override_value.is_object()) {
    json merged = base;
    for (auto it = override_value.begin(); it != override_value.end(); ++it) {
      auto in_base = base.find(it.key());
      merged[it.key()] = merge_config_values(in_base == base.end() ? json(nullptr) : *in_base, it.value());
    }
    return merged;
  }
  if (override_value.is_null()) return base;
  return override_value;
}

Result<UserConfigLoad> load_user_config_layer(const fs::path& user_path) {
  TOLVANE_ASSIGN_OR_RETURN(auto layer, load_config_layer(user_path, "user", default_user_config()));
  UserConfigLoad out{std::move(layer), std::nullopt};
  if (out.layer.source != "defaults") return out;
  // Written so that the user has a file to edit; only ever created, so a
  // file that appeared meanwhile is left alone.
  if (auto text = render_config_text(out.layer.value); !text) {
    out.persist_error = "the defaults cannot be written as JSON text";
  } else if (auto made = create_parent_folders(user_path); !made) {
    out.persist_error = made.error().message();
  } else if (auto written = sexp::write_document_via_tempfile(user_path, *text); !written) {
    out.persist_error = written.error().message();
  }
  return out;
}

}  // namespace tolvane::core
