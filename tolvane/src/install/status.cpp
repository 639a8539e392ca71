// `status`: which guidance files, hook entries and install marker are in
// place for a client and whether they match this build byte for byte. Reads
// only; every file problem is a state of the report, never a failure.
#include <cerrno>

#include "install/client_install.hpp"
#include "install/client_io.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::install {

namespace fs = std::filesystem;
using core::json;

// The names appear in the status text and in the counts of the mismatch warning. The return after
// the switch covers a value outside the enumeration.
std::string_view state_name(GuidanceState state) {
  switch (state) {
    case GuidanceState::Current: return "current";
    case GuidanceState::Different: return "different";
    case GuidanceState::Missing: return "missing";
    case GuidanceState::Unreadable: return "unreadable";
  }
  return "unreadable";
}

// A value outside the enumeration reads as out of sync, so it can never pass for a current
// install.
std::string_view summary_name(GuidanceSummary summary) {
  switch (summary) {
    case GuidanceSummary::Current: return "current";
    case GuidanceSummary::OutOfSync: return "out_of_sync";
    case GuidanceSummary::NotInstalled: return "not_installed";
  }
  return "out_of_sync";
}

// The comparison is byte for byte, so a file whose CRLF line ends were turned into LF is
// Different. A read error other than ENOENT, such as denied access, is Unreadable and not Missing.
GuidanceState guidance_file_state(const fs::path& path, std::string_view text) {
  auto bytes = read_file_bytes(path);
  if (!bytes) return bytes.error() == ENOENT ? GuidanceState::Missing : GuidanceState::Unreadable;
  return *bytes == text ? GuidanceState::Current : GuidanceState::Different;
}

// An absent key and a malformed one are kept apart. Without "hooks" or the event the list is empty
// and hooks are judged Missing; a value of the wrong type gives nullopt, which the caller reports
// as Unreadable. One malformed element discards the commands already collected, so a partly
// understood file never yields a verdict.
std::optional<std::vector<std::string>> collect_hook_commands(const json& settings, std::string_view event) {
  if (!settings.is_object()) return std::nullopt;
  std::vector<std::string> out;
  auto hooks = settings.find("hooks");
  if (hooks == settings.end()) return out;
  if (!hooks->is_object()) return std::nullopt;
  auto entries = hooks->find(std::string(event));
  if (entries == hooks->end()) return out;
  if (!entries->is_array()) return std::nullopt;
  for (const auto& entry : *entries) {
    if (!entry.is_object()) return std::nullopt;
    auto inner = entry.find("hooks");
    if (inner == entry.end()) continue;
    if (!inner->is_array()) return std::nullopt;
    for (const auto& h : *inner) {
      if (!h.is_object()) return std::nullopt;
      auto c = h.find("command");
      if (c == h.end()) continue;
      if (!c->is_string()) return std::nullopt;
      out.push_back(c->get<std::string>());
    }
  }
  return out;
}

namespace {

// Older hook commands were unquoted, so whitespace before the " skill " part means more than a
// plain path, such as a wrapper with arguments. The test covers Unicode spaces as well as ASCII
// ones, and text that is not valid UTF-8 counts as having whitespace.
bool has_whitespace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    // The decoder also advances `i`; the loop has no step of its own.
    if (!text::decode_utf8(s, i, cp)) return true;  // not a path text we wrote
    if (cp == U' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
        (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
        cp == 0x3000)
      return true;
  }
  return false;
}

// A pair of backslashes becomes one, and a single one stays as it is. Both inputs can therefore
// give the same path, which is why the classifier rebuilds the command and compares it with the
// stored text.
std::string undouble_backslashes(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') ++i;
  }
  return out;
}

// The inverse of `shell_quote_escaped`: drops the backslash before each of
// the four escaped characters.
std::string shell_unescaped(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() &&
        (s[i + 1] == '"' || s[i + 1] == '\\' || s[i + 1] == '$' || s[i + 1] == '`'))
      ++i;
    out += s[i];
  }
  return out;
}

}  // namespace

// The passes run from best to worst, and a pass looks through the whole list before the next
// begins. A current command therefore wins even when an older one precedes it, and an older
// handler wins over one for another executable. An empty list gives Missing.
HookClassification classify_hook_entry(const std::vector<std::string>& commands, std::string_view executable,
                                       std::string_view hook_name) {
  const std::string current = hook_command_line(executable, hook_name);
  for (const auto& c : commands)
    if (c == current) return {GuidanceState::Current, std::nullopt};

  const std::string legacy = legacy_hook_command(executable, hook_name);
  const std::string legacy_tail = " skill " + std::string(hook_name);
  for (const auto& c : commands) {
    // This exact match accepts our own path even when it holds spaces or the program was renamed,
    // cases that the pattern test below would reject.
    if (c == legacy) return {GuidanceState::Different, "legacy_handler"};
    if (!c.ends_with(legacy_tail)) continue;
    const std::string_view prefix = std::string_view(c).substr(0, c.size() - legacy_tail.size());
    if (prefix.empty() || has_whitespace(prefix)) continue;
    // For a command from another folder the path is recovered and checked. With C:\\t\\tolvane.exe
    // before the tail it becomes C:\t\tolvane.exe, whose last component names this program, and
    // encoding it again must give the stored command exactly.
    const std::string unescaped = undouble_backslashes(prefix);
    if (is_own_executable_name(unescaped) && legacy_hook_command(unescaped, hook_name) == c)
      return {GuidanceState::Different, "legacy_handler"};
  }

  const std::string tail = hook_command_tail(hook_name);
  for (const auto& c : commands) {
    if (!c.ends_with(tail)) continue;
    const std::string_view prefix = std::string_view(c).substr(0, c.size() - tail.size());
    // The length test rejects a lone quote, which would be both front and back and make the
    // substring length below wrap around.
    if (prefix.size() < 2 || prefix.front() != '"' || prefix.back() != '"') continue;
    const std::string inside = shell_unescaped(prefix.substr(1, prefix.size() - 2));
    // Escaping the text again must reproduce the prefix. For "a" "b" the inside is a" "b, whose
    // quotes come back with backslashes, so two quoted words are not mistaken for one path.
    if ("\"" + shell_quote_escaped(inside) + "\"" != prefix) continue;
    if (is_own_executable_name(inside) && hook_command_line(inside, hook_name) == c)
      return {GuidanceState::Different, "other_executable"};
  }
  return {GuidanceState::Missing, std::nullopt};
}

namespace {

// A version goes into messages that reach the AI client, so it is limited to 1 to 64 characters
// from ASCII letters, digits, dot, plus and hyphen. A line break or a sentence in the marker file
// makes it unusable.
bool usable_version(std::string_view v) {
  if (v.empty() || v.size() > 64) return false;
  for (char c : v) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Nullopt means that no marker was found, while a marker without a version means that the file is
// there but its content could not be used. Callers word these two cases differently. The marker
// named after the client takes precedence; the plain ".installed" is a fallback for Claude only.
std::optional<InstallMarker> read_install_marker(GuidanceClient client, const fs::path& home) {
  const fs::path folder = home / ".tolvane";
  fs::path path = folder / platform::utf8_path(".installed-" + std::string(client_key(client)));
  bool legacy = false;
  if (!platform::file_system().path_info(path)) {
    if (client != GuidanceClient::Claude) return std::nullopt;
    path = folder / ".installed";
    if (!platform::file_system().path_info(path)) return std::nullopt;
    legacy = true;
  }
  InstallMarker marker{path, std::nullopt, legacy};
  // Surrounding whitespace is trimmed before the check, so a marker with a final line end still
  // gives its version.
  if (auto bytes = read_file_bytes(path); bytes && text::is_valid_utf8(*bytes)) {
    const std::string v(text::trim(*bytes));
    if (usable_version(v)) marker.version = v;
  }
  return marker;
}

// The version key is present even when the version is unknown, with null as its value, so the
// shape of the object does not vary.
json install_marker_json(const InstallMarker& marker) {
  return json{{"legacy", marker.legacy},
              {"path", platform::display_path(marker.path)},
              {"version", marker.version ? json(*marker.version) : json(nullptr)}};
}

// Files are compared with the planned texts and hooks with the command line for `executable`, so
// the same install can be judged differently by a program running from another path. Codex reports
// have no hooks.
InstallReport claude_install_state(GuidanceClient client, const fs::path& home, std::string_view executable) {
  InstallReport report{client, {}, {}, std::nullopt};
  for (auto& file : planned_guidance_files(client, home))
    report.items.push_back({file.display_name, file.path, file.kind, guidance_file_state(file.path, file.text)});
  if (client == GuidanceClient::Claude) {
    // An empty optional means that the settings could not be read or parsed, which leaves the
    // hooks at their initial Unreadable. A file that does not exist becomes an empty object
    // instead, so its hooks come out as Missing.
    std::optional<json> settings;
    auto bytes = read_file_bytes(home / ".claude" / "settings.json");
    if (bytes) {
      if (auto parsed = parse_settings_text(*bytes)) settings = std::move(*parsed);
    } else if (bytes.error() == ENOENT) {
      settings = json::object();
    }
    for (const auto& hook : guidance_hooks()) {
      HookStatus status{hook.name, hook.event, std::nullopt, GuidanceState::Unreadable};
      if (settings) {
        if (auto commands = collect_hook_commands(*settings, hook.event)) {
          auto c = classify_hook_entry(*commands, executable, hook.name);
          status.state = c.state;
          status.detail = c.detail;
        }
      }
      report.hooks.push_back(std::move(status));
    }
  }
  report.marker = read_install_marker(client, home);
  return report;
}

// Matching content outranks the marker: with files and hooks all current the result is Current
// even without one. Otherwise a marker proves an earlier install and gives OutOfSync.
GuidanceSummary report_summary(const InstallReport& report) {
  bool all_current = true, all_missing = true, hook_current = false;
  for (const auto& i : report.items) {
    all_current = all_current && i.state == GuidanceState::Current;
    all_missing = all_missing && i.state == GuidanceState::Missing;
  }
  for (const auto& h : report.hooks) {
    all_current = all_current && h.state == GuidanceState::Current;
    hook_current = hook_current || h.state == GuidanceState::Current;
  }
  if (all_current) return GuidanceSummary::Current;
  if (report.marker) return GuidanceSummary::OutOfSync;
  // Without a marker, an older handler does not count as an install. If the files are all missing
  // and the hooks are merely Different, the result is NotInstalled; one current hook or one file
  // in place makes it OutOfSync.
  if (all_missing && !hook_current) return GuidanceSummary::NotInstalled;
  return GuidanceSummary::OutOfSync;
}

// A client that was never set up gets no warning, just like one that is current.
std::optional<std::string> guidance_mismatch_warning(const InstallReport& report) {
  const auto summary = report_summary(report);
  if (summary != GuidanceSummary::OutOfSync) return std::nullopt;
  std::string reason = !report.marker            ? "no install marker"
                       : !report.marker->version ? "unreadable install marker"
                                                 : "installed by v" + *report.marker->version;
  // Files and hooks are counted together by state, and zero counts are left out, as in "2
  // different, 1 missing". The list cannot be empty here, because OutOfSync needs at least one
  // item or hook that is not current.
  std::string counts;
  for (auto state : {GuidanceState::Different, GuidanceState::Missing, GuidanceState::Unreadable}) {
    std::size_t n = 0;
    for (const auto& i : report.items) n += i.state == state;
    for (const auto& h : report.hooks) n += h.state == state;
    if (n == 0) continue;
    if (!counts.empty()) counts += ", ";
    counts += std::to_string(n) + " " + std::string(state_name(state));
  }
  const std::string suffix = report.client == GuidanceClient::Codex ? " --client codex" : "";
  return "Tolvane " + std::string(client_display_name(report.client)) + " guidance (" + reason +
         ") does not match this server v" + std::string(kGuidanceVersion) + ": " + counts +
         ". Ask the user to run `tolvane init" + suffix +
         "`; it overwrites differing files, which may hold their own edits. Do not rewrite these files yourself.";
}

std::string install_status_text(const InstallReport& report, const fs::path& home) {
  const bool claude = report.client == GuidanceClient::Claude;
  std::string out = "Tolvane v" + std::string(kGuidanceVersion) + " \xE2\x80\x94 " +
                    std::string(client_display_name(report.client)) + " Install Status\n\n";
  const fs::path skills = client_skills_dir(home, report.client);
  fs::path relative = skills.lexically_relative(home);
  // An empty relative path means that none could be formed, and a leading ".." means that the
  // skills folder lies outside the home folder. In both cases the full path is shown, as "~/"
  // would mislead.
  const bool inside = !relative.empty() && *relative.begin() != "..";
  // "~/" and the folder below the home folder in the platform's own form
  // ("~/.claude\skills" on Windows).
  std::string shown =
      inside ? "~/" + platform::display_path(relative.make_preferred()) : platform::display_path(skills);
  out += "Skills (" + shown + "):\n";
  for (const auto& i : report.items)
    if (i.kind == "skill") out += "  [" + std::string(state_name(i.state)) + "] " + i.display_name + "\n";
  if (claude) {
    out += "\nAgents (~/.claude/agents/):\n";
    for (const auto& i : report.items)
      if (i.kind == "agent") out += "  [" + std::string(state_name(i.state)) + "] " + i.display_name + "\n";
    out += "\nHooks (~/.claude/settings.json):\n";
    for (const auto& h : report.hooks)
      out += "  [" + std::string(state_name(h.state)) + "] " + std::string(h.name) + " (" + std::string(h.event) +
             (h.detail ? ", " + *h.detail : std::string()) + ")\n";
  }
  out += "\nInstall marker: ";
  out += !report.marker            ? "not present"
         : !report.marker->version ? "present, version unreadable"
                                   : "v" + *report.marker->version;
  out += "\nGuidance: " + std::string(summary_name(report_summary(report))) + "\n";
  // The warning exists only for an out-of-sync install, so other reports end with the summary
  // line.
  if (auto warning = guidance_mismatch_warning(report)) out += "  " + *warning + "\n";
  return out;
}

// The executable path is required before anything is printed, because hook entries are judged
// against it. The KiCad lookup is informational and does not affect the returned status.
Status report_status(GuidanceClient client, const InstallEnv& env) {
  TOLVANE_TRY(env.executable);
  env.out(install_status_text(claude_install_state(client, env.home, *env.executable), env.home));
  if (auto cli = env.find_kicad_cli ? env.find_kicad_cli() : std::nullopt)
    env.out("\nKiCAD:\n  [+] Found: " + platform::display_path(*cli) + "\n");
  else
    env.out("\nKiCAD:\n  [-] Not found in standard locations\n");
  return ok();
}

Status report_install_status(GuidanceClient client) {
  TOLVANE_ASSIGN_OR_RETURN(auto env, default_install_env());
  return report_status(client, env);
}

}  // namespace tolvane::install
