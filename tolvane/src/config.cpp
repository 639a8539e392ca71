/*
 * Finds, reads and checks the server's configuration, and words the messages about it. load_config
 * picks one file, read_config_file hands its text to the JSON or TOML reader, and both readers set
 * values through set_from_json, so a key obeys the same rules in either format. Files are never
 * merged: the first candidate that exists is read and the later ones are only recorded. The IPC
 * address is settled last, because the file's own value outranks the environment and detection.
 * Unknown keys do not fail the load; they are collected for unknown_key_lines to report.
 */
#include "config.hpp"

#include <fstream>
#include <sstream>
#include <toml++/toml.h>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace fs = std::filesystem;

namespace tolvane {
namespace {

using core::json;

// The order matters: a JSON array assigns its elements by position in this list, so a moved or
// inserted name changes what existing arrays mean. A new key also needs a branch in set_from_json,
// which otherwise accepts it and sets nothing.
constexpr const char* kKeys[] = {"kicad_cli", "kicad_binary", "project_dir", "ipc_address", "transport",
                                 "http_address", "jlcpcb_db_path", "log_level", "auto_load_toolsets",
                                 "eager_toolsets", "kicad_share_dir"};

// Matched exactly, so "HTTP" is refused. transport_mode_text gives the same three names back.
Result<TransportMode> transport_from(const std::string& s) {
  if (s == "stdio") return TransportMode::Stdio;
  if (s == "http") return TransportMode::Http;
  if (s == "both") return TransportMode::Both;
  return fail("unknown variant `" + s + "`, expected one of `stdio`, `http`, `both`");
}

// Sets one key from a JSON value; `where` is appended to messages.
Status set_from_json(Config& c, const std::string& key, const json& v) {
  // The plain string keys refuse null; only the optional paths below read it as unset. These
  // messages carry no position, which the readers add where they know it.
  auto text = [&](std::string& out) -> Status {
    if (!v.is_string()) return fail("invalid type: " + core::unexpected_value_text(v) + ", expected a string");
    out = v.get<std::string>();
    return ok();
  };
  auto opt_path = [&](std::optional<fs::path>& out) -> Status {
    if (v.is_null()) {
      out.reset();
      return ok();
    }
    if (!v.is_string()) return fail("invalid type: " + core::unexpected_value_text(v) + ", expected a string");
    out = platform::utf8_path(v.get<std::string>());
    return ok();
  };
  auto boolean = [&](bool& out) -> Status {
    if (!v.is_boolean()) return fail("invalid type: " + core::unexpected_value_text(v) + ", expected a boolean");
    out = v.get<bool>();
    return ok();
  };
  // Both programs are refused at start rather than when first run: a
  // relative path would be run from whatever the working folder is then.
  auto program = [&](std::string& out) -> Status {
    // The text is stored as typed, before the checks and with any surrounding blanks; the trimmed
    // copy serves only to judge it. A refusal after this leaves the Config half set, which does no
    // harm because the readers then return the error instead of the Config.
    TOLVANE_TRY(text(out));
    const std::string trimmed(text::trim_unicode(out));
    const fs::path p = platform::utf8_path(trimmed);
    // Bare means a single path component: "kicad-cli" has one, "bin/kicad-cli" two. The test for
    // empty text has to come before std::next, since an empty path has no first component to step
    // over. "." and ".." are single components too, but name folders.
    const bool bare = !p.has_root_path() && !trimmed.empty() && std::next(p.begin()) == p.end() && trimmed != "." &&
                      trimmed != "..";
    // A blank value is let through here, so a program can be left unset.
    if (!trimmed.empty() && !p.is_absolute() && !bare)
      return fail("invalid value: the relative " + key + " path \"" + out +
                  "\" is refused, since it would depend on the working folder; give an absolute path or a bare "
                  "program name");
    return ok();
  };
  if (key == "kicad_cli") return program(c.kicad_cli);
  if (key == "kicad_binary") return program(c.kicad_binary);
  if (key == "project_dir") return opt_path(c.project_dir);
  if (key == "ipc_address") return text(c.ipc_address);
  if (key == "transport") {
    if (!v.is_string()) return fail("invalid type: " + core::unexpected_value_text(v) + ", expected a string");
    // Parsed into a local first, so the transport changes only once the name is known to be valid.
    TOLVANE_ASSIGN_OR_RETURN(auto t, transport_from(v.get<std::string>()));
    c.transport = t;
    return ok();
  }
  if (key == "http_address") return text(c.http_address);
  if (key == "jlcpcb_db_path") {
    TOLVANE_TRY(opt_path(c.jlcpcb_db_path));
    // A blank value means no cache database, not a file named by blanks.
    if (c.jlcpcb_db_path && text::trim_unicode(platform::path_bytes(*c.jlcpcb_db_path)).empty())
      c.jlcpcb_db_path.reset();
    return ok();
  }
  if (key == "kicad_share_dir") {
    TOLVANE_TRY(opt_path(c.kicad_share_dir));
    // Blank is tested before absolute: a path of blanks is not absolute either and would be
    // refused instead of meaning unset.
    if (c.kicad_share_dir && text::trim_unicode(platform::path_bytes(*c.kicad_share_dir)).empty()) {
      c.kicad_share_dir.reset();
    } else if (c.kicad_share_dir && !c.kicad_share_dir->is_absolute()) {
      return fail("invalid value: the relative kicad_share_dir path \"" + platform::path_bytes(*c.kicad_share_dir) +
                  "\" is refused, since it would depend on the working folder; give an absolute path");
    }
    return ok();
  }
  if (key == "log_level") return text(c.log_level);
  if (key == "auto_load_toolsets") return boolean(c.auto_load_toolsets);
  if (key == "eager_toolsets") return boolean(c.eager_toolsets);
  // Reached only by a key without a branch above. The object and TOML readers filter with
  // known_key first, so unknown names do not arrive here.
  return ok();
}

// ipc_socket_path is a second name for ipc_address. Duplicate checks compare the canonical name,
// so giving both spellings counts as giving one key twice.
std::string canonical_key(const std::string& k) { return k == "ipc_socket_path" ? "ipc_address" : k; }

bool known_key(const std::string& k) {
  for (const char* key : kKeys)
    if (k == key) return true;
  return false;
}

// Edits (insertions, deletions, substitutions and swaps of two neighbours)
// that turn one key into the other.
std::size_t key_distance(std::string_view a, std::string_view b) {
  // d[i][j] holds the distance between the first i characters of a and the first j of b, so the
  // last cell is the answer.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Against an empty string, the distance is the number of characters on the other side.
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Two swapped neighbours cost one edit instead of two substitutions: "trasnport" is 1 away
      // from "transport".
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The byte offset of the n-th occurrence (0-based) of a quoted key.
std::size_t key_offset(std::string_view text, const std::string& key, int occurrence) {
  // The quotes keep a key from matching inside a longer one.
  std::string needle = "\"" + key + "\"";
  std::size_t pos = 0;
  for (int i = 0; i <= occurrence; ++i) {
    pos = text.find(needle, i == 0 ? 0 : pos + 1);
    // A key written with escapes in the file does not appear in its decoded spelling; the end of
    // the text then stands in as the position.
    if (pos == std::string_view::npos) return text.size();
  }
  // The offset is just past the closing quote: for key a in {"a":1} the match starts at 1 and the
  // result is 4.
  return pos + needle.size();
}

Result<Config> read_json(const std::string& text) {
  // The reader refuses a key given twice; nlohmann keeps the last silently, so
  // the top-level keys are watched while parsing.
  std::vector<std::string> seen, unknown;
  std::optional<std::string> duplicate;
  std::map<std::string, int> occurrences;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t event, json& parsed) {
    // Depth 1 is the outermost object, so keys nested inside a value are neither counted nor
    // called unknown.
    if (depth == 1 && event == json::parse_event_t::key && parsed.is_string()) {
      std::string raw = parsed.get<std::string>();
      occurrences[raw]++;
      std::string k = canonical_key(raw);
      if (!known_key(k) && std::find(unknown.begin(), unknown.end(), raw) == unknown.end()) unknown.push_back(raw);
      if (known_key(k)) {
        if (std::find(seen.begin(), seen.end(), k) != seen.end()) {
          // Only the first duplicate is kept. Both names are stored because the message shows the
          // canonical one, while finding the place needs the spelling used in the file; the
          // control character \x1f separates them.
          if (!duplicate) duplicate = k + "\x1f" + raw;
        } else {
          seen.push_back(k);
        }
      }
    }
    // Returning true keeps every element; the callback only watches.
    return true;
  };
  json doc;
  try {
    doc = json::parse(text, cb);
  } catch (const json::exception& e) {
    // parse_error, and out_of_range for a number beyond the double range (1e400).
    return fail(core::parse_failure_text(text, e));
  }
  // Checked after the parse, so a syntax error anywhere in the text is reported ahead of a
  // duplicate.
  if (duplicate) {
    auto sep = duplicate->find('\x1f');
    std::string key = duplicate->substr(0, sep), raw = duplicate->substr(sep + 1);
    // The same spelling twice points at its second occurrence. With ipc_address followed by
    // ipc_socket_path, the second spelling occurs once, so its first occurrence is the place to
    // show.
    int nth = occurrences[raw] > 1 ? 1 : 0;
    return fail("duplicate field `" + key + "`" + core::position_text(text, key_offset(text, raw, nth)));
  }
  Config c;
  if (doc.is_array()) {
    // A shorter array is fine and leaves the remaining keys at their defaults; a longer one has
    // elements with no key to go to.
    if (doc.size() > std::size(kKeys))
      return fail("invalid length " + std::to_string(doc.size()) + ", expected struct Config with " +
                  std::to_string(std::size(kKeys)) + " elements" +
                  core::position_text(text, text.size()));
    for (std::size_t i = 0; i < doc.size(); ++i) {
      TOLVANE_TRY(set_from_json(c, kKeys[i], doc[i]));
    }
    return c;
  }
  if (!doc.is_object()) return fail("invalid type: " + core::unexpected_value_text(doc) + ", expected struct Config" +
                                    core::position_text(text, text.size()));
  c.unknown_keys = std::move(unknown);
  for (const auto& [raw, value] : doc.items()) {
    std::string k = canonical_key(raw);
    if (!known_key(k)) continue;
    auto st = set_from_json(c, k, value);
    // Occurrence 0 is enough, because a known key given twice has already been refused.
    if (!st) return fail(st.error().message() + core::position_text(text, key_offset(text, raw, 0)));
  }
  return c;
}

Result<Config> read_toml(const std::string& text, const fs::path& path) {
  toml::table table;
  try {
    table = toml::parse(text, platform::display_path(path));
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return fail(std::string(e.description()) + " at line " + std::to_string(where.line) + " column " +
                std::to_string(where.column));
  }
  // The TOML parser itself refuses a name given twice, but to it these two spellings are different
  // keys, so the pair is checked here.
  if (table.contains("ipc_address") && table.contains("ipc_socket_path")) {
    const auto& src = table.get("ipc_socket_path")->source().begin;
    return fail("duplicate field `ipc_address` at line " + std::to_string(src.line) + " column " +
                std::to_string(src.column));
  }
  Config c;
  for (auto&& [k, node] : table) {
    std::string key = canonical_key(std::string(k.str()));
    if (!known_key(key)) {
      // Kept as written, and skipped before its value is looked at, so an unknown key may hold any
      // type, a table included.
      c.unknown_keys.emplace_back(k.str());
      continue;
    }
    const auto& src = node.source().begin;
    std::string at = " for key `" + key + "` at line " + std::to_string(src.line) + " column " +
                     std::to_string(src.column);
    // The TOML value is carried over to JSON so that set_from_json can apply its rules unchanged.
    json v;
    if (auto s = node.as_string()) v = s->get();
    else if (auto b = node.as_boolean()) v = b->get();
    else if (auto i = node.as_integer()) v = i->get();
    else if (auto f = node.as_floating_point()) v = f->get();
    else if (node.is_array()) v = json::array();
    else v = json::object();
    auto st = set_from_json(c, key, v);
    if (!st) return fail(st.error().message() + at);
  }
  return c;
}

}  // namespace

const char* transport_mode_text(TransportMode mode) {
  switch (mode) {
    case TransportMode::Stdio: return "stdio";
    case TransportMode::Http: return "http";
    case TransportMode::Both: return "both";
  }
  // Reached only by a value outside the enumeration.
  return "stdio";
}

Result<Config> read_config_file(const fs::path& path) {
  std::error_code ec;
  // Asked first because opening a directory as a stream can succeed and fail only on reading,
  // which would hide the real reason.
  if (fs::is_directory(path, ec)) return fail("Is a directory (os error 21)");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // errno is saved at once, before building the message can overwrite it.
    int err = errno;
    return fail(std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")");
  }
  std::stringstream buf;
  buf << in.rdbuf();
  // Tests the file stream, not buf: an empty file sets the fail bit on buf alone and is read as
  // empty text. As TOML that gives the defaults, as JSON a parse error.
  if (in.bad()) return fail("read failed");
  std::string text = buf.str();
  // Checked before either parser runs, so both can rely on valid UTF-8.
  if (!text::is_valid_utf8(text)) return fail("stream did not contain valid UTF-8");
  // The extension decides, compared exactly: "JSON" reads as TOML.
  if (path.extension() == ".json") return read_json(text);
  return read_toml(text, path);
}

fs::path absolute_path(const fs::path& path) {
  std::error_code ec;
  // Resolves symbolic links too, but works only for a path that exists. A missing "x.toml" in
  // /work falls through to the last line and becomes /work/x.toml.
  auto canon = fs::canonical(path, ec);
  if (!ec) return canon;
  if (path.is_absolute()) return path;
  auto cwd = fs::current_path(ec);
  if (ec) return path;
  return cwd / path;
}

std::vector<fs::path> config_candidates() {
  // The order is the priority, since load_config takes the first that exists. These two are
  // relative to the working folder, so a project's own file wins over an installed one.
  std::vector<fs::path> c = {"tolvane.toml", "settings.json"};
  if (auto exe = platform::executable_path()) {
    fs::path dir = exe->parent_path();
    c.push_back(dir / "settings.json");
    // For a program in /opt/tolvane/bin this adds /opt/tolvane/settings.json. The comparison stops
    // at the root folder, whose parent is itself, so the same file is not listed twice.
    if (dir.has_parent_path() && dir.parent_path() != dir) c.push_back(dir.parent_path() / "settings.json");
  }
  c.push_back(platform::app_state_dir() / "config.toml");
  return c;
}

// Takes the first source that yields an address, in the order file, environment, detection, and
// writes the result into config, so later code reads a single field. The return value keeps the
// source for the log.
IpcAddressSource resolve_ipc_socket(Config& config, const SocketDetector& detect) {
  if (!config.ipc_address.empty()) return IpcAddressSource::Config;
  // A variable that is blank or not valid UTF-8 counts as unset, and detection still gets its
  // turn.
  if (auto env = platform::env("KICAD_API_SOCKET"); env && text::is_valid_utf8(*env)) {
    auto trimmed = text::trim_unicode(*env);
    if (!trimmed.empty()) {
      config.ipc_address = std::string(trimmed);
      return IpcAddressSource::Environment;
    }
  }
  // An empty detector skips detection.
  if (detect) {
    if (auto found = detect()) {
      config.ipc_address = *found;
      return IpcAddressSource::AutoDetection;
    }
  }
  return IpcAddressSource::None;
}

namespace {
// The readers' own texts do not name the file: the error of loading does.
std::string unreadable_config_text(const fs::path& file) {
  return "could not load the configuration file " + platform::display_path(absolute_path(file));
}
}  // namespace

Result<LoadedConfig> load_config(const std::optional<fs::path>& explicit_path, const SocketDetector& detect) {
  LoadedConfig loaded;
  // A file the user named must load: any failure ends here and the search list is not tried as a
  // fallback.
  if (explicit_path) {
    auto c = read_config_file(*explicit_path);
    if (!c) return std::unexpected(c.error().context(unreadable_config_text(*explicit_path)));
    loaded.config = std::move(*c);
    loaded.provenance = {core::ConfigSource::ExplicitPath, absolute_path(*explicit_path), {}};
  } else {
    std::optional<fs::path> selected;
    std::vector<fs::path> skipped;
    // The loop goes on after the first hit so that the files passed over can be reported.
    for (const auto& candidate : config_candidates()) {
      std::error_code ec;
      // A candidate whose existence cannot be determined is treated as absent.
      if (!fs::exists(candidate, ec) || ec) continue;
      if (!selected) selected = candidate;
      else skipped.push_back(candidate);
    }
    if (!selected) {
      loaded.provenance = {core::ConfigSource::Defaults, std::nullopt, {}};
    } else {
      // A broken file is an error rather than a reason to try the next candidate, which would
      // quietly apply other settings.
      auto c = read_config_file(*selected);
      if (!c) return std::unexpected(c.error().context(unreadable_config_text(*selected)));
      loaded.config = std::move(*c);
      for (auto& s : skipped) s = absolute_path(s);
      loaded.provenance = {core::ConfigSource::SearchPath, absolute_path(*selected), std::move(skipped)};
    }
  }
  // Runs in all three cases, defaults included, and after the file is read, because an address
  // from the file comes first.
  loaded.ipc_source = resolve_ipc_socket(loaded.config, detect);
  return loaded;
}

void log_ipc_socket_resolution(IpcAddressSource source, const std::string& address,
                               const std::vector<std::string>& candidates) {
  constexpr const char* target = "tolvane::config";
  const char* label = nullptr;
  switch (source) {
    case IpcAddressSource::Config: label = "config"; break;
    case IpcAddressSource::Environment: label = "KICAD_API_SOCKET"; break;
    case IpcAddressSource::AutoDetection: label = "auto-detection"; break;
    case IpcAddressSource::None: break;
  }
  // The label stays null only for None, so reaching the warning means that no address was found.
  if (label) {
    log::info(target, std::string("KiCad IPC address from ") + label + ": " + address);
    return;
  }
  log::warn(target, "No KiCad IPC socket found (no KICAD_API_SOCKET, none detected at " +
                        text::joined(candidates, ", ") +
                        "). Until KiCad starts, live-KiCad tools will fail and file-backed ones will edit the "
                        "project on disk instead. Enable Preferences > Preferences > Plugins > 'Enable KiCad API' in "
                        "KiCad, or set ipc_address in your config.");
}

std::vector<std::string> unknown_key_lines(const Config& config, const fs::path& file) {
  std::vector<std::string> lines;
  for (const auto& key : config.unknown_keys) {
    // Only a strictly smaller distance replaces the choice, so on a tie the earlier name in kKeys
    // wins. For "log_levl" the answer is log_level, one edit away. A name is suggested however far
    // off it is.
    std::string_view nearest = kKeys[0];
    for (std::string_view known : kKeys)
      if (key_distance(key, known) < key_distance(key, nearest)) nearest = known;
    lines.push_back("unknown configuration key `" + key + "` in " + platform::display_path(file) +
                    " is ignored; the nearest known key is `" + std::string(nearest) + "`");
  }
  return lines;
}

namespace {

// Whether the filter text holds a directive that names a level: a level
// alone, or "target=level". A bare word reads as a target at every level, so
// "bogus" alone would show nothing but a target no line has.
bool names_a_level(std::string_view text) {
  // The bound includes the end of the text, so an empty text or a trailing comma gives one empty
  // directive. The loop still ends, since start then moves past the end.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view directive = text::trim_unicode(text.substr(start, comma - start));
    const std::size_t eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (log::parse_level(directive)) return true;
    } else if (!text::trim_unicode(directive.substr(0, eq)).empty() &&
               log::parse_level(text::trim_unicode(directive.substr(eq + 1)))) {
      return true;
    }
    start = comma + 1;
  }
  return false;
}

}  // namespace

log::Filter log_filter_of(const Config& config) {
  // Without any level the whole text is replaced by the default, which is read from a fresh Config
  // so that it is defined in one place.
  if (!names_a_level(config.log_level)) return log::parse_filter_lenient(Config{}.log_level);
  return log::parse_filter_lenient(config.log_level);
}

std::optional<std::string> log_level_line(const Config& config, const fs::path& file) {
  // The same test as in log_filter_of, so the message appears exactly when the default was put in
  // place.
  if (names_a_level(config.log_level)) return std::nullopt;
  return "configuration key `log_level` in " + platform::display_path(file) + " holds no valid directive (\"" +
         config.log_level + "\"); the default level `" + Config{}.log_level + "` is kept";
}

std::string provenance_line(const core::ConfigProvenance& p) {
  // No selected path means that the search found no file and the defaults apply.
  if (!p.selected_path)
    return std::string("configuration: ") + core::config_source_text(p.source) + " (no configuration file was loaded)";
  if (p.source == core::ConfigSource::ExplicitPath)
    return "configuration: explicit_path from " + platform::display_path(*p.selected_path) +
           " (search list not consulted)";
  // Only a search can pass files over, so the count appears in this form alone.
  return std::string("configuration: ") + core::config_source_text(p.source) + " from " +
         platform::display_path(*p.selected_path) + " (" + std::to_string(p.skipped_existing_paths.size()) +
         " later candidate(s) exist and were not merged)";
}

}  // namespace tolvane
