// What the three commands share: the client's folders, the planned files, the
// hook command and matcher texts, the settings format and the file access.
#include <algorithm>
#include <set>

#include "install/client_install.hpp"
#include "install/client_io.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/stream.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"

namespace tolvane::install {

namespace fs = std::filesystem;

std::string_view client_display_name(GuidanceClient client) {
  return client == GuidanceClient::Claude ? "Claude" : "Codex";
}
std::string_view client_key(GuidanceClient client) { return client == GuidanceClient::Claude ? "claude" : "codex"; }

namespace {

// One write may accept only part of the bytes, so the loop drops what was taken and offers the
// rest. A failed or zero-byte write ends the output quietly: the return type has no room for an
// error, and retrying a write that makes no progress would loop forever.
void write_stdout(std::string_view bytes) {
  const auto out = platform::standard_output();
  while (!bytes.empty()) {
    auto n = platform::write_stream(out, bytes.data(), bytes.size());
    if (!n || *n == 0) return;
    bytes.remove_prefix(*n);
  }
}

}  // namespace

Result<InstallEnv> default_install_env() {
  auto home = platform::home_dir();
  if (!home) return fail("could not locate home directory");
  InstallEnv env;
  env.home = *home;
  // Bytes that are not UTF-8 are replaced, the same way everywhere, so that a
  // hook written by `init` compares equal in `status` and `uninstall`.
  if (auto exe = platform::executable_path())
    env.executable = platform::display_path(*exe);
  else
    env.executable = std::unexpected(Error("could not determine the path of the running executable"));
  for (const auto& row : core::toolset_table()) env.toolsets.emplace_back(row.name);
  env.out = write_stdout;
  env.find_kicad_cli = [] { return core::locate_kicad_cli(""); };
  return env;
}

fs::path client_skills_dir(const fs::path& home, GuidanceClient client) {
  return client == GuidanceClient::Claude ? home / ".claude" / "skills" : home / ".agents" / "skills";
}

// The display name is joined with forward slashes as text, while the path is built component by
// component from the same parts, so the two must be changed together. For Codex the list ends
// after the skills.
std::vector<GuidanceFile> planned_guidance_files(GuidanceClient client, const fs::path& home) {
  std::vector<GuidanceFile> out;
  const fs::path skills = client_skills_dir(home, client);
  for (const auto& skill : guidance_skills()) {
    const std::string name(skill.name);
    out.push_back({name + "/SKILL.md", skills / platform::utf8_path(name) / "SKILL.md", "skill", skill.text});
    for (const auto& ref : skill.references)
      out.push_back({name + "/references/" + std::string(ref.file),
                     skills / platform::utf8_path(name) / "references" / platform::utf8_path(ref.file), "skill",
                     ref.text});
  }
  if (client == GuidanceClient::Claude)
    for (const auto& agent : guidance_agents())
      out.push_back({std::string(agent.file), home / ".claude" / "agents" / platform::utf8_path(agent.file), "agent",
                     agent.text});
  return out;
}

std::string shell_quote_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The backslash goes in front and the character itself is kept, so a$b becomes a\$b and a
    // single backslash becomes two. Escaping text that is already escaped would double its
    // backslashes, so this must run once per value.
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// The leading space belongs to the tail, which lets the full line be the quoted executable
// followed directly by it: /opt/tolvane with hook x gives "/opt/tolvane" hook "x".
std::string hook_command_tail(std::string_view hook_name) {
  return " hook \"" + shell_quote_escaped(hook_name) + "\"";
}

std::string hook_command_line(std::string_view executable, std::string_view hook_name) {
  return "\"" + shell_quote_escaped(executable) + "\"" + hook_command_tail(hook_name);
}

Result<std::string> hook_matcher(const GuidanceHook& hook, const std::vector<std::string>& toolsets) {
  // The set sorts the names and drops repeats, so the matcher text depends neither on the order of
  // the toolsets nor on a tool that sits in two of them. Tools b and a, for instance, give
  // mcp__tolvane__(a|b).
  std::set<std::string> names;
  for (const auto& ts : toolsets) {
    auto tools = core::toolset_tools(ts);
    // A toolset name that the router does not know is skipped; the call fails only when no tool at
    // all is left at the end.
    if (!tools) continue;
    // The enum is compared by its number, so the hook's board_state_class has to follow the
    // numbering of the tool table's enum.
    for (const auto& t : *tools)
      if (static_cast<std::uint8_t>(t.board_state_class) == hook.board_state_class) names.insert(t.name);
  }
  if (names.empty()) return fail("hook '" + std::string(hook.name) + "' has no registered tool targets");
  std::string out = "mcp__tolvane__(";
  bool first = true;
  for (const auto& n : names) {
    if (!first) out += '|';
    out += n;
    first = false;
  }
  return out + ")";
}

// Removes, in place, the handlers whose command equals one of the given texts exactly; a different
// quoting or path is not a match. Elements that are not objects, or have no string command, are
// kept because they cannot be recognised as ours.
void remove_hook_commands(core::json& hook_objects, const std::vector<std::string>& commands) {
  if (!hook_objects.is_array()) return;
  auto& arr = hook_objects.get_ref<core::json::array_t&>();
  std::erase_if(arr, [&](const core::json& h) {
    if (!h.is_object()) return false;
    auto c = h.find("command");
    if (c == h.end() || !c->is_string()) return false;
    return std::find(commands.begin(), commands.end(), c->get_ref<const std::string&>()) != commands.end();
  });
}

// Meant to follow remove_hook_commands, which can leave a matcher entry with an empty list. An
// entry goes only when its hooks member exists and is an empty array; one without that member, or
// with another type there, stays.
void drop_empty_hook_entries(core::json& event_entries) {
  if (!event_entries.is_array()) return;
  auto& arr = event_entries.get_ref<core::json::array_t&>();
  std::erase_if(arr, [](const core::json& e) {
    if (!e.is_object()) return false;
    auto h = e.find("hooks");
    return h != e.end() && h->is_array() && h->empty();
  });
}

std::string settings_text(const core::json& settings) { return settings.dump(2); }

Status write_client_file(const fs::path& path, std::string_view bytes) {
  return sexp::replace_file_atomically(path, bytes);
}

// ---- plain file access ----

platform::SysResult<std::string> read_file_bytes(const fs::path& path) { return platform::read_file(path); }

// A lookup that fails for whatever reason counts as absent, not just a missing name.
bool path_exists(const fs::path& path) { return platform::file_system().link_info(path).has_value(); }

Error os_error(int error) { return Error(platform::os_error_text(error)); }

Result<core::json> parse_settings_text(const std::string& text) {
  // Checked before parsing because the JSON parser would skip the mark silently, and the file
  // would then be accepted.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("settings.json starts with a byte-order mark");
  if (!text::is_valid_utf8(text)) return fail("settings.json is not valid UTF-8");
  // The parser reports bad input by throwing, which includes empty text; the exception is turned
  // into an error here so that callers handle a single kind of failure.
  try {
    return core::json::parse(text);
  } catch (const core::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace tolvane::install
