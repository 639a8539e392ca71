// `uninstall`: takes back exactly what `init` put in place. Only this
// program's own hook commands for the running executable leave settings.json;
// everything else in it stays (the rewrite sorts keys and re-indents). The
// folders and the settings file `init` made go too once nothing else is in
// them.
#include <system_error>

#include "install/client_install.hpp"
#include "install/client_io.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/remove_tree.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::install {

namespace fs = std::filesystem;
using core::json;

namespace {

Status remove_if_present(const fs::path& path) {
  if (!path_exists(path)) return ok();
  auto removed = platform::file_system().remove_file(path);
  if (!removed) return std::unexpected(os_error(removed.error()));
  return ok();
}

Status remove_tree(const fs::path& folder) {
  std::error_code ec;
  platform::remove_tree(folder, ec);
  if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return ok();
}

// A folder is left alone while anything at all is in it.
void remove_if_empty(const fs::path& folder) {
  if (std::error_code ec; fs::is_directory(folder, ec) && fs::is_empty(folder, ec) && !ec) fs::remove(folder, ec);
}

Status remove_hooks(const InstallEnv& env) {
  TOLVANE_TRY(env.executable);
  const fs::path path = env.home / ".claude" / "settings.json";
  if (!path_exists(path)) return ok();
  auto bytes = read_file_bytes(path);
  if (!bytes) return std::unexpected(os_error(bytes.error()));
  TOLVANE_ASSIGN_OR_RETURN(auto settings, parse_settings_text(*bytes));
  if (settings.is_object() && settings.contains("hooks") && settings["hooks"].is_object()) {
    json& hooks = settings["hooks"];
    for (const auto& hook : guidance_hooks()) {
      const std::string event(hook.event);
      if (!hooks.contains(event) || !hooks[event].is_array()) continue;
      const std::vector<std::string> commands = {hook_command_line(*env.executable, hook.name),
                                                 legacy_hook_command(*env.executable, hook.name)};
      for (auto& entry : hooks[event])
        if (entry.is_object() && entry.contains("hooks") && entry["hooks"].is_array())
          remove_hook_commands(entry["hooks"], commands);
      drop_empty_hook_entries(hooks[event]);
      if (hooks[event].empty()) hooks.erase(event);
    }
    if (hooks.empty()) settings.erase("hooks");
  }
  // What `init` wrote into a settings file it made is all that was in it.
  if (settings.is_object() && settings.empty()) return remove_if_present(path);
  return write_client_file(path, settings_text(settings));
}

}  // namespace

Status uninstall_guidance(GuidanceClient client, const InstallEnv& env) {
  const bool claude = client == GuidanceClient::Claude;
  env.out("Uninstalling Tolvane guidance for " + std::string(client_display_name(client)) + "...\n\n");
  const fs::path skills = client_skills_dir(env.home, client);
  for (const auto& skill : guidance_skills()) {
    const fs::path folder = skills / platform::utf8_path(skill.name);
    if (!path_exists(folder)) continue;
    TOLVANE_TRY(remove_tree(folder));
    env.out("  [-] Removed skill: " + std::string(skill.name) + "\n");
  }
  remove_if_empty(skills);
  const fs::path markers = env.home / ".tolvane";
  if (claude) {
    for (const auto& agent : guidance_agents()) {
      const fs::path file = env.home / ".claude" / "agents" / platform::utf8_path(agent.file);
      if (!path_exists(file)) continue;
      auto removed = platform::file_system().remove_file(file);
      if (!removed) return std::unexpected(os_error(removed.error()));
      env.out("  [-] Removed agent: " + std::string(agent.file) + "\n");
    }
    remove_if_empty(env.home / ".claude" / "agents");
    TOLVANE_TRY(remove_hooks(env));
    env.out("  [-] Removed hook entries from settings.json\n");
    TOLVANE_TRY(remove_if_present(markers / ".installed"));
  }
  remove_if_empty(skills.parent_path());
  TOLVANE_TRY(remove_if_present(markers / platform::utf8_path(".installed-" + std::string(client_key(client)))));
  TOLVANE_TRY(remove_if_present(markers / platform::utf8_path(".guidance-checked-" + std::string(client_key(client)))));
  // The folder `init` or a serving run made goes too once nothing is left in it.
  if (std::error_code ec; fs::is_empty(markers, ec) && !ec) fs::remove(markers, ec);
  env.out("\nDone.\n");
  return ok();
}

Status uninstall_for_client(GuidanceClient client) {
  TOLVANE_ASSIGN_OR_RETURN(auto env, default_install_env());
  return uninstall_guidance(client, env);
}

}  // namespace tolvane::install
