// Reference-circuit templates: the built-in records, the user's template
// files, and the placement of a template's parts into a saved schematic.
// A template is a JSON object read member by member: every reader takes a
// missing member, or one of another JSON type, by its own fixed default.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core::templates {

inline constexpr std::string_view kLogTarget = "tolvane_core::tools::templates";

// The six built-in templates, new objects on every call, in catalogue order.
std::vector<json> builtin_templates();

// The folder of the user's template files: "templates" in the state folder.
std::filesystem::path user_templates_dir();

// The built-ins, then one value per readable, parseable "*.json" file of the
// user templates folder, in the folder's listing order. Never fails: a file
// that cannot be read or parsed is logged and left out.
std::vector<json> load_template_catalogue();

// The first catalogue value whose `id` is a string equal byte for byte.
const json* find_template(const std::vector<json>& catalogue, std::string_view id);

// Template net name to the caller's net name.
using NetMappings = std::unordered_map<std::string, std::string>;

// One more than the largest trailing decimal number of any `(reference "..."`
// in the text; 1 when there is none.
std::uint64_t next_reference_number(std::string_view schematic_text);

// A copy of one connection with its `to_net` renamed through the mappings
// (the old name kept as `mapped_from`); anything else comes back unchanged.
json remap_connection_net(const json& connection, const NetMappings& mappings);

// Test seams of the application: `after_save` runs once the file has been
// written and before it is read back.
struct ApplyTemplateHooks {
  std::function<void(const std::filesystem::path&)> after_save;
};

// apply_template's arguments. The instance path is held as given, {"instance_path": value} or empty, and read
// against the sheet's uses once the sheet is read, where it was always refused.
struct ApplyTemplateRequest {
  std::string schematic;
  std::string template_id;
  double position_x = 100.0;
  double position_y = 100.0;
  NetMappings mappings;     // the mappings to a text; any other is left out
  json logged_mappings;     // the same, as logged
  std::optional<std::uint64_t> ref_start;  // none: numbered above the design's designators
  json instance_path = json::object();
};
Result<ApplyTemplateRequest> read_apply_template(const json& args);

// The work of apply_template; a refusal is an Error carrying its answer.
Result<CallToolResult> apply_template_body(const ApplyTemplateRequest& request, const ApplyTemplateHooks& hooks = {});

}  // namespace tolvane::core::templates
