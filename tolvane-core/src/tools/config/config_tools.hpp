// The config tools' typed requests, read once from the arguments, and the
// bodies that answer them, bound by the toolset's table.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "tolvane_core/kicad/config_store.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"

namespace tolvane::core::config {

// `value`, which may be any JSON value but null: "Missing required argument:
// 'value'" (the schema lets null through).
Result<json> read_value(const json& args);

struct LoadUserConfigRequest {};
Result<LoadUserConfigRequest> read_load_user_config(const json& args);
ToolAnswer load_user_config(const LoadUserConfigRequest& request, const ServerContext& context);

// `project_dir` as given; without it the configured project folder is used.
struct ProjectDirRequest {
  std::optional<std::filesystem::path> project_dir;
};
Result<ProjectDirRequest> read_project_dir_request(const json& args);
ToolAnswer load_project_config(const ProjectDirRequest& request, const ServerContext& context);
ToolAnswer get_effective_config(const ProjectDirRequest& request, const ServerContext& context);
ToolAnswer list_design_rules(const ProjectDirRequest& request, const ServerContext& context);

struct SaveUserConfigRequest {
  std::string key_path;
  json value;
};
Result<SaveUserConfigRequest> read_save_user_config(const json& args);
ToolAnswer save_user_config(const SaveUserConfigRequest& request, const ServerContext& context);

// The project folder as given, the key path and the value; the folder the
// server is configured with stands in for one not given.
struct SaveProjectConfigRequest {
  ProjectDirRequest dir;
  std::string key_path;
  json value;
};
Result<SaveProjectConfigRequest> read_save_project_config(const json& args);
ToolAnswer save_project_config(const SaveProjectConfigRequest& request, const ServerContext& context);

// `rule`, `scope` ("user" or "project", the default) and, for the project
// scope, its folder.
struct AddDesignRuleRequest {
  std::string rule;
  std::string scope;
  ProjectDirRequest dir;
};
Result<AddDesignRuleRequest> read_add_design_rule(const json& args);
ToolAnswer add_design_rule(const AddDesignRuleRequest& request, const ServerContext& context);

}  // namespace tolvane::core::config
