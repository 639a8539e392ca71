// The two configuration files of the config toolset: the user's preferences
// (config.json in the state folder) and a project's overrides
// (<project>/.tolvane/project.json). Nothing is cached: every call reads the
// files afresh, and an existing file that cannot be used is refused, never
// replaced by defaults, because saving over it would lose the user's settings.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

namespace fs = std::filesystem;

// ---- Files ---------------------------------------------------------------

fs::path user_config_path();
fs::path project_config_path(const fs::path& project_dir);

// Fresh objects on each call.
json default_user_config();
json default_project_config();

// A path as result objects show it: its text when valid UTF-8, else empty.
std::string path_text(const fs::path& path);

// "null", "boolean", "number", "string", "array" or "object".
std::string type_name(const json& value);

// Equality that keeps number kinds apart: the integer 2 and the float 2.0
// differ, so a float that came back as an integer is caught by the read-back.
bool json_value_eq(const json& a, const json& b);

// The pretty text every configuration file is written in: two-space indent,
// keys in byte order, floats always with a fraction, no final newline. None
// when the value holds text that cannot be written as JSON.
std::optional<std::string> render_config_text(const json& value);

struct Absent {};
struct Loaded {
  json value;
  std::string text;
};
struct Malformed {
  std::string reason;
};
struct Unreadable {
  std::string reason;
};
using ConfigFileRead = std::variant<Absent, Loaded, Malformed, Unreadable>;

// The read's debug notation, as read-back failures report it.
std::string describe_read(const ConfigFileRead& read);

ConfigFileRead read_config_file(const fs::path& path);

struct ConfigLayer {
  std::optional<std::string> text;  // the file's exact text; none when defaults stand in
  json value;
  std::string source;  // "file", "defaults" or "not_configured"
};

struct LoadedConfigs {
  ConfigLayer user;
  ConfigLayer project;
};

Result<ConfigLayer> load_config_layer(const fs::path& path, std::string_view label, json defaults);
Result<LoadedConfigs> load_config_layers(const fs::path& user_path, const std::optional<fs::path>& project_path);

// The invalid_configuration refusal of an existing file that cannot be used.
Error invalid_configuration(const fs::path& path, std::string_view label, std::string_view reason);

// ---- Updates -------------------------------------------------------------

struct SaveOutcome {
  json config;  // the object read back after the write
  bool created = false;
};

// Sets `value` at the dot-separated key path, creating (or replacing with)
// objects on the way; fails with the "Cannot set ..." text.
Status set_config_value_at_path(json& root, std::string_view key_path, json value);

Result<SaveOutcome> save_config_value(const fs::path& path, std::string_view label, json defaults,
                                         std::string_view operation, json value, std::string_view key_path);

// Writes an already changed object of a loaded layer: create-only when the
// layer had no file, compare-and-swap against its text otherwise, then read
// back and compare.
Result<SaveOutcome> store_config_object(const fs::path& path, std::string_view label, const ConfigLayer& layer,
                                        const json& changed, std::string_view operation);

// The mutation_outcome_uncertain refusal of a write that may have happened.
Error config_write_unproven(const fs::path& path, std::string_view operation, std::string_view reason);

// ---- Effective configuration ---------------------------------------------

json merge_config_values(const json& base, const json& override_value);

// The user layer, with the defaults written to a new file when there was
// none: whether that write failed, and why.
struct UserConfigLoad {
  ConfigLayer layer;
  std::optional<std::string> persist_error;  // defaults only: why they could not be written
};
Result<UserConfigLoad> load_user_config_layer(const fs::path& user_path);

// The layer's "design_rules" entries that are text, in their order.
std::vector<std::string> design_rules_of(const ConfigLayer& layer);

// ---- Shared by the writers -----------------------------------------------

// Creates the file's parent folder with its missing ancestors; the failure
// text in the document layer's wording ("IO error: ...").
Status create_parent_folders(const fs::path& path);

}  // namespace tolvane::core
