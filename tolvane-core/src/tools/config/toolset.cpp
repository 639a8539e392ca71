// The config toolset: the user's preferences file, a project's overrides
// file, their merge and the natural-language design rules kept in both.
// Handlers hold no state: every call resolves its paths and reads the files
// afresh (the file layer is in tools/config/).
#include "tools/config/config_tools.hpp"

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core {
namespace {

namespace cfg = config;
namespace fs = std::filesystem;

// Every JSON type is named, so that a client's strict schema check finds a
// type; a stored value may be any of them.
json any_value_property() {
  json value = schema::any_value("The value to store: a string, number, boolean, array or object (null too)");
  value["type"] = json::array({"string", "number", "boolean", "array", "object", "null"});
  // An object value holds whatever keys the setting has.
  value["additionalProperties"] = true;
  return value;
}

// Where each layer came from: "file", "defaults" or "not_configured".
json config_sources_json(const LoadedConfigs& layers) {
  // Shared by get_effective_config and list_design_rules, so both report the origins in the same
  // shape.
  return {{"user", layers.user.source}, {"project", layers.project.source}};
}

}  // namespace

// Builds the toolset's table. Each entry joins a description and schema with a reader, which turns
// the arguments into a typed request, and a body, which answers it. The schemas are compiled as
// the entries are made, so a malformed one stops the process here rather than at the first call.
std::vector<ToolDefinition> config_tools() {
  std::vector<ToolDefinition> tools;
  tools.push_back(make_tool(
      "load_user_config",
      "Load the user's global Tolvane preferences: manufacturers, fab constraints, default passives, design rules. "
      "Call at the start of every session. With no file, 'source' says defaults were used, and they are written for "
      "the user to edit. A file that cannot be parsed or read is refused with invalid_configuration and never "
      "replaced.",
      schema::object(json::object()), bind_request(config::read_load_user_config, config::load_user_config)));
  // The property schema for "value" lists null among its types, but read_value refuses it, so a
  // null passes validation and still fails before anything is written.
  tools.push_back(make_tool(
      "save_user_config",
      "Update a user preference, e.g. when the user says 'always use JLCPCB'. Other keys are kept. Refuses with "
      "invalid_configuration, writing nothing, if the existing file cannot be parsed or read. On "
      "mutation_outcome_uncertain, read the file before retrying.",
      schema::object({{"key_path", schema::string("Dot-notation key, e.g. 'fab_constraints.fab_house'")},
                     {"value", any_value_property()}},
                    {"key_path", "value"}),
      bind_request(config::read_save_user_config, config::save_user_config)));
  // Shares its reader with get_effective_config and list_design_rules, so a change to
  // read_project_dir_request affects all three tools.
  tools.push_back(make_tool(
      "load_project_config",
      "Load project config from <project_dir>/.tolvane/project.json; it overrides user config. 'source' is 'file' "
      "or 'defaults' (no file; nothing is written). A file that cannot be parsed or read is refused with "
      "invalid_configuration.",
      schema::object({{"project_dir", schema::string("Default: the configured project_dir")}}),
      bind_request(config::read_project_dir_request, config::load_project_config)));
  tools.push_back(make_tool(
      "save_project_config",
      "Save a project rule or override to the project's .tolvane/project.json. Same dot-notation and refusals as "
      "save_user_config.",
      schema::object({{"project_dir", schema::string("Default: the configured project_dir")},
                     {"key_path", schema::string("Dot-notation key")},
                     {"value", any_value_property()}},
                    {"key_path", "value"}),
      bind_request(config::read_save_project_config, config::save_project_config)));
  tools.push_back(make_tool(
      "get_effective_config",
      "Return the merged config (user defaults + project overrides). Use it for all design decisions. 'sources' "
      "says where each half came from ('file', 'defaults', or 'not_configured' with no project directory). Refuses "
      "with invalid_configuration, naming the file, if one cannot be used.",
      schema::object({{"project_dir", schema::string("Project folder whose .tolvane/project.json overrides the user "
                                                     "config; default: the configured project_dir")}}),
      bind_request(config::read_project_dir_request, config::get_effective_config)));
  // A default in a JSON schema is a note to the client and fills nothing in; read_add_design_rule
  // applies "project" itself. The two must be kept the same, as must the scope names listed here
  // and checked there.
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
      bind_request(config::read_add_design_rule, config::add_design_rule)));
  tools.push_back(make_tool("list_design_rules", "List active design rules (user-level + project-level).",
                            schema::object({{"project_dir", schema::string("Project folder whose rules are listed "
                                                                           "beside the user's; default: the "
                                                                           "configured project_dir")}}),
                            bind_request(config::read_project_dir_request, config::list_design_rules)));
  return tools;
}

namespace config {
namespace {

constexpr const char* kTarget = "tolvane_core::tools::config";
// Used by the tools that need a project folder to do their work. The two that combine both layers
// go on without one.
constexpr const char* kNoProjectDir = "No project directory specified. Pass 'project_dir' or configure a default.";

// The argument wins over the configured folder; either is taken as given
// (an empty text addresses .tolvane/project.json under the working folder).
std::optional<fs::path> resolve_project_dir(const ProjectDirRequest& request, const ServerContext& ctx) {
  // Tests whether the argument was given, not whether it has text, so an empty project_dir still
  // wins over the configured folder. With neither, the result is empty and the caller decides
  // whether that is an error.
  if (request.project_dir) return request.project_dir;
  return ctx.options.project_dir;
}

// A key path the schema requires; past it, one that is not a text is refused.
Result<std::string> read_key_path(const json& args) {
  // A missing key and a value of another type get the same refusal, which names the argument. An
  // empty text is accepted at this point.
  auto it = args.find("key_path");
  if (it == args.end() || !it->is_string()) return std::unexpected(refuse_argument("key_path", "missing or not a string"));
  return it->get<std::string>();
}

}  // namespace

// Tells a missing value from a falsy one: false, 0, "" and [] are all returned as they are, while
// an absent key and null are refused.
Result<json> read_value(const json& args) {
  auto it = args.find("value");
  if (it == args.end() || it->is_null()) return std::unexpected(refuse_text("Missing required argument: 'value'"));
  return *it;
}

// Takes no arguments and cannot fail; it exists because bind_request pairs a reader with every
// body.
Result<LoadUserConfigRequest> read_load_user_config(const json&) { return LoadUserConfigRequest{}; }

// Leaves project_dir empty when the argument is absent. The configured folder is not filled in
// here, since the reader does not see the server context; resolve_project_dir does that later.
Result<ProjectDirRequest> read_project_dir_request(const json& args) {
  ProjectDirRequest request;
  TOLVANE_ASSIGN_OR_RETURN(auto dir, optional_text_arg(args, "project_dir"));
  // JSON texts are UTF-8, while a native path may use another encoding, so the conversion goes
  // through the platform helper.
  if (dir) request.project_dir = platform::utf8_path(*dir);
  return request;
}

// The first argument that cannot be read decides the refusal: with both missing, the client hears
// about key_path.
Result<SaveUserConfigRequest> read_save_user_config(const json& args) {
  SaveUserConfigRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.key_path, read_key_path(args));
  TOLVANE_ASSIGN_OR_RETURN(request.value, read_value(args));
  return request;
}

Result<SaveProjectConfigRequest> read_save_project_config(const json& args) {
  SaveProjectConfigRequest request;
  // The folder is read first, so a fault in it is reported ahead of one in key_path or value.
  TOLVANE_ASSIGN_OR_RETURN(request.dir, read_project_dir_request(args));
  TOLVANE_ASSIGN_OR_RETURN(request.key_path, read_key_path(args));
  TOLVANE_ASSIGN_OR_RETURN(request.value, read_value(args));
  return request;
}

// Needs a rule that is a text and falls back to the project scope when none is given. The scope is
// settled here, so add_design_rule can treat whatever is not "user" as the project.
Result<AddDesignRuleRequest> read_add_design_rule(const json& args) {
  AddDesignRuleRequest request;
  auto rule = args.find("rule");
  if (rule == args.end() || !rule->is_string()) return std::unexpected(refuse_argument("rule", "missing or not a string"));
  request.rule = rule->get<std::string>();
  TOLVANE_ASSIGN_OR_RETURN(auto scope, optional_text_arg(args, "scope"));
  request.scope = scope.value_or("project");
  // A scope the tool does not know is refused: read as the project it would
  // put a rule meant for every project into one project's file.
  if (request.scope != "user" && request.scope != "project")
    return std::unexpected(refuse_argument("scope", "must be one of: user, project"));
  // Read for the user scope too, so an argument that cannot be read is refused even though the
  // body then ignores the folder.
  TOLVANE_ASSIGN_OR_RETURN(request.dir, read_project_dir_request(args));
  return request;
}

// Answers with the user's preferences and where they came from. When no file existed, the answer
// also says whether the defaults could be written; a file that cannot be used comes back as an
// error instead.
ToolAnswer load_user_config(const LoadUserConfigRequest&, const ServerContext&) {
  fs::path path = user_config_path();
  log::info(kTarget, "[BETA] Loading user config", {log::field("path", platform::display_path(path))});
  TOLVANE_ASSIGN_OR_RETURN(UserConfigLoad loaded, load_user_config_layer(path));
  // Moves out the value alone; layer.source and persist_error are still read below.
  json result = {{"config", std::move(loaded.layer.value)}, {"path", path_text(path)}, {"source", loaded.layer.source}};
  if (loaded.layer.source == "defaults") {
    // A failed write of the defaults does not fail the call: the client still gets a usable
    // config, with "persisted" false and the reason in "persist_error". When the file was read,
    // neither key appears.
    result["persisted"] = !loaded.persist_error;
    if (loaded.persist_error) result["persist_error"] = *loaded.persist_error;
    result["note"] =
        "No user preferences file existed, so these are Tolvane's defaults. Project config may override these "
        "values.";
  } else {
    result["note"] = "User preferences loaded from the file. Project config may override these values.";
  }
  return json_text_result(result);
}

// Stores one value in the user's file and answers with the whole resulting config, which
// save_project_config does not return.
ToolAnswer save_user_config(const SaveUserConfigRequest& request, const ServerContext&) {
  const std::string& key = request.key_path;
  fs::path path = user_config_path();
  log::info(kTarget, "[BETA] Saving user config", {log::field("key_path", key)});
  // A failure leaves the function here, so an answer that carries "updated" means
  // save_config_value succeeded. The word "user" labels the layer, and "save_user_config" names
  // the operation.
  TOLVANE_ASSIGN_OR_RETURN(auto saved,
                           save_config_value(path, "user", default_user_config(), "save_user_config", request.value, key));
  return json_text_result({{"config", std::move(saved.config)},
                           {"created", saved.created},
                           {"path", path_text(path)},
                           {"updated", key},
                           {"value", request.value}});
}

// A missing folder is an error here, because there is no other layer to show; get_effective_config
// goes on with the user's config alone.
ToolAnswer load_project_config(const ProjectDirRequest& request, const ServerContext& ctx) {
  auto dir = resolve_project_dir(request, ctx);
  if (!dir) return fail(kNoProjectDir);
  fs::path path = project_config_path(*dir);
  log::info(kTarget, "[BETA] Loading project config", {log::field("path", platform::display_path(path))});
  // The defaults handed in are the project's own, not the user's, and no merge takes place. The
  // answer shows this one layer, and "source" tells whether it came from a file.
  TOLVANE_ASSIGN_OR_RETURN(auto layer, load_config_layer(path, "project", default_project_config()));
  return json_text_result({{"config", std::move(layer.value)},
                           {"path", path_text(path)},
                           {"project_dir", path_text(*dir)},
                           {"source", layer.source}});
}

// Follows save_user_config but resolves a folder first, and stops before touching any file when
// there is none. The folder is returned with the path, so the client can see which project was
// changed when it relied on the configured one.
ToolAnswer save_project_config(const SaveProjectConfigRequest& request, const ServerContext& ctx) {
  auto dir = resolve_project_dir(request.dir, ctx);
  if (!dir) return fail(kNoProjectDir);
  const std::string& key = request.key_path;
  fs::path path = project_config_path(*dir);
  TOLVANE_ASSIGN_OR_RETURN(auto saved, save_config_value(path, "project", default_project_config(),
                                                         "save_project_config", request.value, key));
  return json_text_result({{"created", saved.created},
                           {"path", path_text(path)},
                           {"project_dir", path_text(*dir)},
                           {"updated", key},
                           {"value", request.value}});
}

// Reads both layers afresh and returns them merged. An unusable file in either layer fails the
// whole call, so the client is not handed half a config as if it were complete.
ToolAnswer get_effective_config(const ProjectDirRequest& request, const ServerContext& ctx) {
  auto dir = resolve_project_dir(request, ctx);
  std::optional<fs::path> project;
  // Without a folder the path stays empty and just the user's side contributes; "sources" then
  // shows the project as "not_configured".
  if (dir) project = project_config_path(*dir);
  TOLVANE_ASSIGN_OR_RETURN(LoadedConfigs layers, load_config_layers(user_config_path(), project));
  // The order of the arguments matters: the user's values form the base and the project's are laid
  // over them.
  return json_text_result(
      {{"effective_config", merge_config_values(layers.user.value, layers.project.value)},
       {"sources", config_sources_json(layers)},
       {"note", "Merged user defaults + project overrides. Use these values for all design decisions."}});
}

// Lists the rules of the two layers side by side instead of merging them, so the client can tell
// which apply to this project alone.
ToolAnswer list_design_rules(const ProjectDirRequest& request, const ServerContext& ctx) {
  auto dir = resolve_project_dir(request, ctx);
  std::optional<fs::path> project;
  if (dir) project = project_config_path(*dir);
  TOLVANE_ASSIGN_OR_RETURN(LoadedConfigs layers, load_config_layers(user_config_path(), project));
  const std::vector<std::string> user_rules = design_rules_of(layers.user);
  const std::vector<std::string> project_rules = design_rules_of(layers.project);
  // A plain sum: two user rules and three project rules give 5, and a rule found in both layers
  // counts twice.
  const std::uint64_t total = user_rules.size() + project_rules.size();
  return json_text_result({{"user_rules", user_rules},
                           {"project_rules", project_rules},
                           {"total", total},
                           {"sources", config_sources_json(layers)}});
}

// Appends a rule to one layer's "design_rules" by reading the layer, changing a copy and storing
// it. The scope picks the file, the defaults and the label together, and these must match: a mixed
// set would put one layer's defaults into the other's file.
ToolAnswer add_design_rule(const AddDesignRuleRequest& request, const ServerContext& ctx) {
  const bool user_scope = request.scope == "user";
  fs::path path;
  json defaults;
  const char* label = user_scope ? "user" : "project";
  if (user_scope) {
    path = user_config_path();
    defaults = default_user_config();
  } else {
    // The folder is resolved in this branch alone, so a rule for the user scope needs no project
    // to be configured.
    auto dir = resolve_project_dir(request.dir, ctx);
    if (!dir) return fail(kNoProjectDir);
    path = project_config_path(*dir);
    defaults = default_project_config();
  }

  TOLVANE_ASSIGN_OR_RETURN(auto layer, load_config_layer(path, label, std::move(defaults)));
  // A copy, because store_config_object takes the layer as it was loaded as well as the changed
  // object.
  json changed = layer.value;
  auto rules = changed.find("design_rules");
  // New rules go to the end and duplicates are not looked for: ["a"] plus "b" gives ["a","b"], and
  // adding "b" again gives three entries. If the key is absent or holds something other than an
  // array, it is set to a list with just this rule.
  if (rules != changed.end() && rules->is_array()) {
    rules->push_back(request.rule);
  } else {
    changed["design_rules"] = json::array({request.rule});
  }
  // The answer is built after the store has succeeded, so "added_rule" is not reported for a rule
  // that failed to be saved.
  TOLVANE_ASSIGN_OR_RETURN(auto saved, store_config_object(path, label, layer, changed, "add_design_rule"));
  return json_text_result(
      {{"added_rule", request.rule}, {"created", saved.created}, {"path", path_text(path)}, {"scope", request.scope}});
}

}  // namespace config
}  // namespace tolvane::core
