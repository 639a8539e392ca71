// Putting the guidance into an AI client's folders, reporting on it and taking
// it back: `init`, `status` and `uninstall`, and the pieces the drift check
// at server start shares with them. Every file written into a client's
// folders is replaced whole through a temporary file and a rename.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "install/guidance.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::install {

using GuidanceClient = Client;

std::string_view client_display_name(GuidanceClient client);  // "Claude", "Codex"
std::string_view client_key(GuidanceClient client);           // "claude", "codex"

// What the commands work with; the program's own values come from
// `default_install_env`, tests build their own.
struct InstallEnv {
  std::filesystem::path home;
  // The running executable as text, or why it could not be found; a command
  // reports that failure only at the step that needs the path.
  Result<std::string> executable = std::string();
  // The toolsets whose tools the hook matchers name, in order.
  std::vector<std::string> toolsets;
  // Receives the progress lines (standard output for the program).
  std::function<void(std::string_view)> out;
  std::function<std::optional<std::filesystem::path>()> find_kicad_cli;
};

// Fails with "could not locate home directory" when there is no home folder.
Result<InstallEnv> default_install_env();

struct GuidanceFile {
  std::string display_name;
  std::filesystem::path path;
  std::string_view kind;  // "skill" or "agent"
  std::string_view text;
};

std::filesystem::path client_skills_dir(const std::filesystem::path& home, GuidanceClient client);
// Every SKILL.md with its references, then (Claude) the agents; writes nothing.
std::vector<GuidanceFile> planned_guidance_files(GuidanceClient client, const std::filesystem::path& home);

// The command a hook entry runs: the quoted executable, " hook " and the
// quoted hook name. Inside the quotes `"`, `\`, `$` and the backquote carry a
// backslash, so that no shell reads a path's characters as syntax.
std::string hook_command_line(std::string_view executable, std::string_view hook_name);
std::string hook_command_tail(std::string_view hook_name);
// The quoting of `hook_command_line` without its quotation marks.
std::string shell_quote_escaped(std::string_view text);

// "mcp__tolvane__(a|b|...)" over the tools of the hook's board-state class;
// fails when no tool carries it.
Result<std::string> hook_matcher(const GuidanceHook& hook, const std::vector<std::string>& toolsets);

void remove_hook_commands(core::json& hook_objects, const std::vector<std::string>& commands);
void drop_empty_hook_entries(core::json& event_entries);

// The settings file as `init` and `uninstall` write it: two-space pretty
// JSON, keys sorted, no final line end.
std::string settings_text(const core::json& settings);

// Replaces a file whole through a temporary file in its folder.
Status write_client_file(const std::filesystem::path& path, std::string_view bytes);

Status install_guidance(GuidanceClient client, const InstallEnv& env);
Status install_for_client(GuidanceClient client);

// ---- status ----

enum class GuidanceState { Current, Different, Missing, Unreadable };
std::string_view state_name(GuidanceState state);

struct GuidanceItemStatus {
  std::string display_name;
  std::filesystem::path path;
  std::string_view kind;
  GuidanceState state;
};

struct HookStatus {
  std::string_view name;
  std::string_view event;
  std::optional<std::string> detail;  // "legacy_handler", "other_executable"
  GuidanceState state;
};

struct InstallMarker {
  std::filesystem::path path;
  std::optional<std::string> version;
  bool legacy = false;
};

struct InstallReport {
  GuidanceClient client;
  std::vector<GuidanceItemStatus> items;
  std::vector<HookStatus> hooks;
  std::optional<InstallMarker> marker;
};

enum class GuidanceSummary { Current, OutOfSync, NotInstalled };
std::string_view summary_name(GuidanceSummary summary);

GuidanceState guidance_file_state(const std::filesystem::path& path, std::string_view text);
std::optional<std::vector<std::string>> collect_hook_commands(const core::json& settings, std::string_view event);
struct HookClassification {
  GuidanceState state;
  std::optional<std::string> detail;
};
HookClassification classify_hook_entry(const std::vector<std::string>& commands, std::string_view executable,
                                       std::string_view hook_name);
std::optional<InstallMarker> read_install_marker(GuidanceClient client, const std::filesystem::path& home);
core::json install_marker_json(const InstallMarker& marker);
InstallReport claude_install_state(GuidanceClient client, const std::filesystem::path& home,
                                   std::string_view executable);
GuidanceSummary report_summary(const InstallReport& report);
std::optional<std::string> guidance_mismatch_warning(const InstallReport& report);
std::string install_status_text(const InstallReport& report, const std::filesystem::path& home);

Status report_status(GuidanceClient client, const InstallEnv& env);
Status report_install_status(GuidanceClient client);

// ---- uninstall ----

Status uninstall_guidance(GuidanceClient client, const InstallEnv& env);
Status uninstall_for_client(GuidanceClient client);

}  // namespace tolvane::install
