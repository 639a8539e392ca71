// The config toolset: the user's preferences file, a project's overrides
// file, their merge and the natural-language design rules kept in both.
// Handlers hold no state: every call resolves its paths and reads the files
// afresh (the file layer is in tools/config/).
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_core/kicad/config_store.hpp"

namespace tolvane::core {
namespace {

namespace cfg = config;
namespace fs = std::filesystem;

Result<CallToolResult> load_user_config(const json& args, std::shared_ptr<ServerContext> ctx);
Result<CallToolResult> save_user_config(const json& args, std::shared_ptr<ServerContext> ctx);
Result<CallToolResult> load_project_config(const json& args, std::shared_ptr<ServerContext> ctx);
Result<CallToolResult> save_project_config(const json& args, std::shared_ptr<ServerContext> ctx);
Result<CallToolResult> get_effective_config(const json& args, std::shared_ptr<ServerContext> ctx);
Result<CallToolResult> add_design_rule(const json& args, std::shared_ptr<ServerContext> ctx);
Result<CallToolResult> list_design_rules(const json& args, std::shared_ptr<ServerContext> ctx);

// Every JSON type is named, so that a client's strict schema check finds a
// type; a stored value may be any of them.
json any_value_property() {
  json value = schema::any_value("The value to store: a string, number, boolean, array or object (null too)");
  value["type"] = json::array({"string", "number", "boolean", "array", "object", "null"});
  // An object value holds whatever keys the setting has.
  value["additionalProperties"] = true;
  return value;
}

}  // namespace

std::vector<ToolDefinition> config_tools() {
  std::vector<ToolDefinition> tools;
  tools.push_back(make_tool(
      "load_user_config",
      "Load the user's global Tolvane preferences: manufacturers, fab constraints, default passives, design rules. "
      "Call at the start of every session. With no file, 'source' says defaults were used, and they are written for "
      "the user to edit. A file that cannot be parsed or read is refused with invalid_configuration and never "
      "replaced.",
      schema::object(json::object()), load_user_config));
  tools.push_back(make_tool(
      "save_user_config",
      "Update a user preference, e.g. when the user says 'always use JLCPCB'. Other keys are kept. Refuses with "
      "invalid_configuration, writing nothing, if the existing file cannot be parsed or read. On "
      "mutation_outcome_uncertain, read the file before retrying.",
      schema::object({{"key_path", schema::string("Dot-notation key, e.g. 'fab_constraints.fab_house'")},
                     {"value", any_value_property()}},
                    {"key_path", "value"}),
      save_user_config));
  tools.push_back(make_tool(
      "load_project_config",
      "Load project config from <project_dir>/.tolvane/project.json; it overrides user config. 'source' is 'file' "
      "or 'defaults' (no file; nothing is written). A file that cannot be parsed or read is refused with "
      "invalid_configuration.",
      schema::object({{"project_dir", schema::string("Default: the configured project_dir")}}),
      load_project_config));
  tools.push_back(make_tool(
      "save_project_config",
      "Save a project rule or override to the project's .tolvane/project.json. Same dot-notation and refusals as "
      "save_user_config.",
      schema::object({{"project_dir", schema::string("Default: the configured project_dir")},
                     {"key_path", schema::string("Dot-notation key")},
                     {"value", any_value_property()}},
                    {"key_path", "value"}),
      save_project_config));
  tools.push_back(make_tool(
      "get_effective_config",
      "Return the merged config (user defaults + project overrides). Use it for all design decisions. 'sources' "
      "says where each half came from ('file', 'defaults', or 'not_configured' with no project directory). Refuses "
      "with invalid_configuration, naming the file, if one cannot be used.",
      schema::object({{"project_dir", schema::string("Project folder whose .tolvane/project.json overrides the user "
                                                     "config; default: the configured project_dir")}}),
      get_effective_config));
  tools.push_back(make_tool(
      "add_design_rule",
      "Add a natural-language design rule to follow, e.g. 'Route USB D+/D- as 90-ohm differential pair'.",
      schema::object({{"rule", schema::string("The rule in plain words, as it should be followed")},
                     {"scope", schema::with_default(
                                   schema::enumeration({"user", "project"},
                                                       "'user' (all projects) or 'project' (this project only)"),
                                   "project")},
                     {"project_dir", schema::string("For project-scoped rules")}},
                    {"rule"}),
      add_design_rule));
  tools.push_back(make_tool("list_design_rules", "List active design rules (user-level + project-level).",
                            schema::object({{"project_dir", schema::string("Project folder whose rules are listed "
                                                                           "beside the user's; default: the "
                                                                           "configured project_dir")}}),
                            list_design_rules));
  return tools;
}

namespace {

constexpr const char* kTarget = "tolvane_core::tools::config";
constexpr const char* kNoProjectDir = "No project directory specified. Pass 'project_dir' or configure a default.";

// The argument wins over the configured folder; either is taken as given
// (an empty text addresses .tolvane/project.json under the working folder).
std::optional<fs::path> resolve_project_dir(const json& args, const ServerContext& ctx) {
  if (args.is_object()) {
    auto it = args.find("project_dir");
    if (it != args.end() && it->is_string()) return platform::utf8_path(it->get<std::string>());
  }
  return ctx.options.project_dir;
}

const json* string_member(const json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? &*it : nullptr;
}

Result<CallToolResult> load_user_config(const json&, std::shared_ptr<ServerContext>) {
  fs::path path = cfg::user_config_path();
  log::info(kTarget, "[BETA] Loading user config", {log::field("path", platform::display_path(path))});
  return cfg::load_user_config_body(path);
}

Result<CallToolResult> save_user_config(const json& args, std::shared_ptr<ServerContext>) {
  const json* key_path = string_member(args, "key_path");
  if (!key_path) return invalid_argument_result("key_path", "missing or not a string");
  auto value = cfg::required_value_argument(args);
  if (!value) return std::move(value).error();
  const std::string& key = key_path->get_ref<const std::string&>();
  fs::path path = cfg::user_config_path();
  log::info(kTarget, "[BETA] Saving user config", {log::field("key_path", key)});
  auto saved = cfg::save_config_value(path, "user", cfg::default_user_config(), "save_user_config", *value, key);
  if (!saved) return std::move(saved).error();
  return json_text_result({{"config", std::move(saved->config)},
                           {"created", saved->created},
                           {"path", cfg::path_text(path)},
                           {"updated", key},
                           {"value", std::move(*value)}});
}

Result<CallToolResult> load_project_config(const json& args, std::shared_ptr<ServerContext> ctx) {
  auto dir = resolve_project_dir(args, *ctx);
  if (!dir) return fail(kNoProjectDir);
  fs::path path = cfg::project_config_path(*dir);
  log::info(kTarget, "[BETA] Loading project config", {log::field("path", platform::display_path(path))});
  auto layer = cfg::load_config_layer(path, "project", cfg::default_project_config());
  if (!layer) return std::move(layer).error();
  return json_text_result({{"config", std::move(layer->value)},
                           {"path", cfg::path_text(path)},
                           {"project_dir", cfg::path_text(*dir)},
                           {"source", layer->source}});
}

Result<CallToolResult> save_project_config(const json& args, std::shared_ptr<ServerContext> ctx) {
  auto dir = resolve_project_dir(args, *ctx);
  if (!dir) return fail(kNoProjectDir);
  const json* key_path = string_member(args, "key_path");
  if (!key_path) return invalid_argument_result("key_path", "missing or not a string");
  auto value = cfg::required_value_argument(args);
  if (!value) return std::move(value).error();
  const std::string& key = key_path->get_ref<const std::string&>();
  fs::path path = cfg::project_config_path(*dir);
  auto saved =
      cfg::save_config_value(path, "project", cfg::default_project_config(), "save_project_config", *value, key);
  if (!saved) return std::move(saved).error();
  return json_text_result({{"created", saved->created},
                           {"path", cfg::path_text(path)},
                           {"project_dir", cfg::path_text(*dir)},
                           {"updated", key},
                           {"value", std::move(*value)}});
}

Result<CallToolResult> get_effective_config(const json& args, std::shared_ptr<ServerContext> ctx) {
  auto dir = resolve_project_dir(args, *ctx);
  std::optional<fs::path> project;
  if (dir) project = cfg::project_config_path(*dir);
  return cfg::get_effective_config_body(cfg::user_config_path(), project);
}

Result<CallToolResult> list_design_rules(const json& args, std::shared_ptr<ServerContext> ctx) {
  auto dir = resolve_project_dir(args, *ctx);
  std::optional<fs::path> project;
  if (dir) project = cfg::project_config_path(*dir);
  return cfg::list_design_rules_body(cfg::user_config_path(), project);
}

Result<CallToolResult> add_design_rule(const json& args, std::shared_ptr<ServerContext> ctx) {
  const json* rule = string_member(args, "rule");
  if (!rule) return invalid_argument_result("rule", "missing or not a string");
  const json* scope_member = string_member(args, "scope");
  std::string scope = scope_member ? scope_member->get<std::string>() : "project";
  // A scope the tool does not know is refused: read as the project it would
  // put a rule meant for every project into one project's file.
  if (scope != "user" && scope != "project") return invalid_argument_result("scope", "must be one of: user, project");
  const bool user_scope = scope == "user";
  fs::path path;
  json defaults;
  const char* label = user_scope ? "user" : "project";
  if (user_scope) {
    path = cfg::user_config_path();
    defaults = cfg::default_user_config();
  } else {
    auto dir = resolve_project_dir(args, *ctx);
    if (!dir) return fail(kNoProjectDir);
    path = cfg::project_config_path(*dir);
    defaults = cfg::default_project_config();
  }

  auto layer = cfg::load_config_layer(path, label, std::move(defaults));
  if (!layer) return std::move(layer).error();
  json changed = layer->value;
  auto rules = changed.find("design_rules");
  if (rules != changed.end() && rules->is_array()) {
    rules->push_back(*rule);
  } else {
    changed["design_rules"] = json::array({*rule});
  }
  auto saved = cfg::store_config_object(path, label, *layer, changed, "add_design_rule");
  if (!saved) return std::move(saved).error();
  return json_text_result(
      {{"added_rule", *rule}, {"created", saved->created}, {"path", cfg::path_text(path)}, {"scope", scope}});
}

}  // namespace
}  // namespace tolvane::core
