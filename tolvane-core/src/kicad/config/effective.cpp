// The effective configuration (user layer overridden by the project layer)
// and the answers of the read-only configuration tools.
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_core/kicad/config_store.hpp"

namespace tolvane::core {
namespace {

json sources(const LoadedConfigs& layers) {
  return {{"user", layers.user.source}, {"project", layers.project.source}};
}

json rules_of(const ConfigLayer& layer) {
  json rules = json::array();
  auto it = layer.value.find("design_rules");
  if (it == layer.value.end() || !it->is_array()) return rules;
  for (const auto& rule : *it) {
    if (rule.is_string()) rules.push_back(rule);
  }
  return rules;
}

}  // namespace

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

Result<json> load_user_config_record(const fs::path& user_path) {
  TOLVANE_ASSIGN_OR_RETURN(auto layer, load_config_layer(user_path, "user", default_user_config()));
  json result = {{"config", layer.value}, {"path", path_text(user_path)}, {"source", layer.source}};
  if (layer.source == "defaults") {
    // Written so that the user has a file to edit; only ever created, so a
    // file that appeared meanwhile is left alone.
    std::optional<std::string> failure;
    if (auto text = render_config_text(layer.value); !text) {
      failure = "the defaults cannot be written as JSON text";
    } else if (auto made = create_parent_folders(user_path); !made) {
      failure = made.error().message();
    } else if (auto written = sexp::write_document_via_tempfile(user_path, *text); !written) {
      failure = written.error().message();
    }
    result["persisted"] = !failure;
    if (failure) result["persist_error"] = *failure;
    result["note"] =
        "No user preferences file existed, so these are Tolvane's defaults. Project config may override these "
        "values.";
  } else {
    result["note"] = "User preferences loaded from the file. Project config may override these values.";
  }
  return result;
}

Result<json> effective_config_record(const fs::path& user_path, const std::optional<fs::path>& project_path) {
  TOLVANE_ASSIGN_OR_RETURN(auto layers, load_config_layers(user_path, project_path));
  return json{{"effective_config", merge_config_values(layers.user.value, layers.project.value)},
              {"sources", sources(layers)},
              {"note", "Merged user defaults + project overrides. Use these values for all design decisions."}};
}

Result<json> design_rules_record(const fs::path& user_path, const std::optional<fs::path>& project_path) {
  TOLVANE_ASSIGN_OR_RETURN(auto layers, load_config_layers(user_path, project_path));
  json user_rules = rules_of(layers.user);
  json project_rules = rules_of(layers.project);
  std::uint64_t total = user_rules.size() + project_rules.size();
  return json{{"user_rules", std::move(user_rules)},
              {"project_rules", std::move(project_rules)},
              {"total", total},
              {"sources", sources(layers)}};
}

}  // namespace tolvane::core
