// `init`: the guidance files into the client's folders, the hook entries into
// Claude's settings.json, the KiCad check and the install marker. A failure
// stops at its step; what was written before stays.
#include "install/client_install.hpp"
#include "install/client_io.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::install {

namespace fs = std::filesystem;
using core::json;

namespace {

// Parent folders are created as well, and the platform's error code becomes the message that the
// command reports.
Status make_folder(const fs::path& folder) {
  auto made = platform::file_system().create_directories(folder);
  if (!made) return std::unexpected(os_error(made.error()));
  return ok();
}

// The settings document to merge into: only a file that does not exist starts
// empty; a file that exists but cannot be read fails the command untouched.
Result<json> load_settings(const fs::path& settings) {
  // The existence test comes first so that ENOENT can be told from other errors. Treating an
  // unreadable file as empty would let the later write replace the user's settings with hook
  // entries alone.
  auto info = platform::file_system().path_info(settings);
  if (!info) {
    if (info.error() == ENOENT) return json::object();
    return std::unexpected(os_error(info.error()));
  }
  auto bytes = read_file_bytes(settings);
  if (!bytes) return std::unexpected(os_error(bytes.error()));
  return parse_settings_text(*bytes);
}

// Entries come from a file that users edit, so an unexpected shape counts as "does not hold it"
// and raises no error. The comparison is exact, so the same command with different quoting does
// not match.
bool entry_holds_command(const json& entry, const std::string& command) {
  if (!entry.is_object()) return false;
  auto hooks = entry.find("hooks");
  if (hooks == entry.end() || !hooks->is_array()) return false;
  for (const auto& h : *hooks) {
    if (!h.is_object()) continue;
    auto c = h.find("command");
    if (c != h.end() && c->is_string() && c->get_ref<const std::string&>() == command) return true;
  }
  return false;
}

// Merges one hook; true when the event's entries changed.
Result<bool> merge_hook(json& hooks, const GuidanceHook& hook, const std::string& executable,
                        const std::vector<std::string>& toolsets) {
  // The matcher is derived from the hook and the toolsets, so a different toolset choice can
  // change it for an entry that is already installed. The searches below allow for that.
  TOLVANE_ASSIGN_OR_RETURN(auto matcher, hook_matcher(hook, toolsets));
  const std::string cmd = hook_command_line(executable, hook.name);
  const std::string legacy = legacy_hook_command(executable, hook.name);
  const std::string event(hook.event);
  if (!hooks.contains(event)) hooks[event] = json::array();
  json& entries = hooks[event];
  if (!entries.is_array()) return fail("hook event field is not an array");
  // The snapshot follows the creation of a missing event array. That hides no change, because such
  // an array gains an entry below and so differs from the empty snapshot.
  const json before = entries;

  // The older form of the command goes first, otherwise the client would run both the old and the
  // new handler for one event.
  for (auto& entry : entries)
    if (entry.is_object() && entry.contains("hooks") && entry["hooks"].is_array())
      remove_hook_commands(entry["hooks"], {legacy});
  drop_empty_hook_entries(entries);

  // The entry is remembered by index, since appending to the array may move its elements. The
  // first choice is an entry that already has the right matcher and holds the command, even beside
  // other hooks.
  std::optional<std::size_t> keep;
  for (std::size_t i = 0; i < entries.size() && !keep; ++i) {
    const auto& e = entries[i];
    auto m = e.is_object() ? e.find("matcher") : e.end();
    if (e.is_object() && m != e.end() && m->is_string() && *m == matcher && entry_holds_command(e, cmd)) keep = i;
  }
  // The second choice has another matcher but holds nothing except our command, so its matcher can
  // be rewritten. An entry shared with a user's hook is passed over, because a new matcher would
  // change when that hook runs.
  for (std::size_t i = 0; i < entries.size() && !keep; ++i)
    if (entry_holds_command(entries[i], cmd) && entries[i]["hooks"].size() == 1) keep = i;
  if (keep) {
    entries[*keep]["matcher"] = matcher;
  } else {
    entries.push_back(json{{"hooks", json::array({json{{"command", cmd}, {"type", "command"}}})},
                           {"matcher", matcher}});
    keep = entries.size() - 1;
  }
  // The command is taken out of the other entries, so that it stays in the kept one. Example: a
  // user's entry holds its own hook and ours under an outdated matcher; a new entry is appended
  // above, and here ours leaves the mixed entry while the user's hook stays.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i == *keep) continue;
    auto& entry = entries[i];
    if (entry.is_object() && entry.contains("hooks") && entry["hooks"].is_array())
      remove_hook_commands(entry["hooks"], {cmd});
  }
  // Dropping emptied entries may move the kept one; it is never empty itself.
  drop_empty_hook_entries(entries);
  // Comparing whole arrays makes a repeated run report no change, while a corrected matcher or a
  // removed duplicate counts as one.
  return entries != before;
}

// The result counts hook definitions whose merge changed something, not array entries. The
// executable is checked before anything is touched, because the command lines are built from it.
Result<std::size_t> install_hooks(const InstallEnv& env) {
  TOLVANE_TRY(env.executable);
  TOLVANE_TRY(make_folder(env.home / ".claude"));
  const fs::path path = env.home / ".claude" / "settings.json";
  TOLVANE_ASSIGN_OR_RETURN(auto settings, load_settings(path));
  if (!settings.is_object()) return fail("Claude settings root is not an object");
  if (!settings.contains("hooks")) settings["hooks"] = json::object();
  json& hooks = settings["hooks"];
  if (!hooks.is_object()) return fail("hooks field is not an object");
  // The merges work on the document in memory and the file is written once after the loop, so a
  // hook that fails to merge leaves settings.json as it was.
  std::size_t patched = 0;
  for (const auto& hook : guidance_hooks()) {
    TOLVANE_ASSIGN_OR_RETURN(auto changed, merge_hook(hooks, hook, *env.executable, env.toolsets));
    if (changed) ++patched;
  }
  TOLVANE_TRY(write_client_file(path, settings_text(settings)));
  return patched;
}

}  // namespace

// Skills are written for both clients, agents and hooks for Claude alone. The marker comes after
// them, so a first install that fails earlier leaves no marker behind.
Status install_guidance(GuidanceClient client, const InstallEnv& env) {
  const bool claude = client == GuidanceClient::Claude;
  env.out(claude ? "Installing Tolvane skills, agents, and hooks for Claude...\n\n"
                 : "Installing Tolvane skills for Codex...\n\n");
  const auto planned = planned_guidance_files(client, env.home);
  for (const auto& file : planned) {
    if (file.kind != "skill") continue;
    TOLVANE_TRY(make_folder(file.path.parent_path()));
    TOLVANE_TRY(write_client_file(file.path, file.text));
  }
  for (const auto& skill : guidance_skills()) env.out("  [+] Skill: " + std::string(skill.name) + "\n");

  std::size_t agents = 0;
  std::size_t patched = 0;
  if (claude) {
    for (const auto& file : planned) {
      if (file.kind != "agent") continue;
      TOLVANE_TRY(make_folder(file.path.parent_path()));
      TOLVANE_TRY(write_client_file(file.path, file.text));
      ++agents;
      env.out("  [+] Agent: " + file.display_name + "\n");
    }
    TOLVANE_ASSIGN_OR_RETURN(auto hooks, install_hooks(env));
    patched = hooks;
    env.out(patched > 0 ? "  [+] Hooks: " + std::to_string(patched) + " entries patched into settings.json\n"
                        : std::string("  [=] Hooks: already installed (no changes)\n"));
  }

  // A missing KiCad, or an environment without a finder function, is reported but does not fail
  // the install.
  if (auto cli = env.find_kicad_cli ? env.find_kicad_cli() : std::nullopt)
    env.out("\n  [+] Found KiCAD at: " + platform::display_path(*cli) + "\n");
  else
    env.out("\n  [-] KiCAD not found in standard locations\n      Set kicad_cli path in your config file manually\n");

  const fs::path markers = env.home / ".tolvane";
  TOLVANE_TRY(make_folder(markers));
  TOLVANE_TRY(write_client_file(markers / platform::utf8_path(".installed-" + std::string(client_key(client))),
                                kGuidanceVersion));
  // The stored drift verdict described the files before this run. Removing it makes the next check
  // compare afresh, and a failed removal fails the command even though the new marker is already
  // written.
  const fs::path checked = markers / platform::utf8_path(".guidance-checked-" + std::string(client_key(client)));
  if (path_exists(checked)) {
    auto removed = platform::file_system().remove_file(checked);
    if (!removed) return std::unexpected(os_error(removed.error()));
  }

  const std::string skills = std::to_string(guidance_skills().size());
  env.out(claude ? "\nDone: " + skills + " skills, " + std::to_string(agents) + " agents, " + std::to_string(patched) +
                       " hooks installed for Claude.\n"
                 : "\nDone: " + skills + " skills installed for Codex.\n");
  return ok();
}

Status install_for_client(GuidanceClient client) {
  TOLVANE_ASSIGN_OR_RETURN(auto env, default_install_env());
  return install_guidance(client, env);
}

}  // namespace tolvane::install
