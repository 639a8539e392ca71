// The project net-class model shared by get_netclasses, create_netclass and
// assign_net_to_class.
#include "tools/pcb_routing/net_classes.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_core/kicad/config_store.hpp"
#include "tolvane_core/kicad/project_settings.hpp"
#include "tolvane_core/kicad/chosen_kicad.hpp"
#include "tolvane_sexp/kicad_format.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::pcb_routing {

fs::path sibling_project_path(const fs::path& board) { return design_rules::project_file_for_board(board); }

// Loads the project that belongs to the board. The file has to exist, be valid UTF-8, start
// without a byte-order mark, parse as JSON and repeat no key, and the first of these to fail is
// the error returned. The raw text is kept beside the parsed document because
// write_sibling_project hands it to commit_guarded_write together with the new text.
Result<LoadedProject> read_sibling_project(const fs::path& board) {
  const fs::path project = sibling_project_path(board);
  if (!platform::exists(project)) {
    return std::unexpected(refuse_text("No project file at " + platform::display_path(project) +
                                       " — net classes live in the .kicad_pro since KiCad 7, and a class written "
                                       "anywhere else is never read. Create the project (KiCad: File > Save a "
                                       "Copy, or place the board inside a project) and retry."));
  }
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_file_string(project));
  if (!text::is_valid_utf8(text)) return fail(platform::display_path(project) + " is not valid UTF-8 text");
  // The JSON reader would skip a byte-order mark; the format has none.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return fail(platform::display_path(project) + " is not valid JSON: unexpected byte-order mark at line 1 column 1");
  }
  auto parsed = parse_json_message(text);
  if (!parsed) return fail(platform::display_path(project) + " is not valid JSON: " + parsed.error().message());
  // The reader keeps only the last value of a repeated key, so a write-back
  // would silently drop the others.
  if (auto repeated = first_repeated_key(text)) {
    return fail(platform::display_path(project) + " is not valid JSON: duplicate field `" + repeated->key + "`" +
                position_text(text, repeated->end_offset));
  }
  return LoadedProject{project, std::move(*parsed), std::move(text)};
}

json kicad_default_class() {
  return json{{"priority", std::int64_t{2147483647}},
              {"schematic_color", "rgba(0, 0, 0, 0.000)"},
              {"pcb_color", "rgba(0, 0, 0, 0.000)"},
              {"tuning_profile", ""},
              {"wire_width", std::int64_t{6}},
              {"bus_width", std::int64_t{12}},
              {"line_style", std::int64_t{0}},
              {"clearance", 0.2},
              {"track_width", 0.2},
              {"via_diameter", 0.6},
              {"via_drill", 0.3},
              {"microvia_diameter", 0.3},
              {"microvia_drill", 0.1},
              {"diff_pair_width", 0.2},
              {"diff_pair_gap", 0.25},
              {"diff_pair_via_gap", 0.25}};
}

json kicad_default_class(const json& document) {
  json built_in = kicad_default_class();
  // Net settings of version 5 are KiCad 10's; a project without any is judged
  // by KiCad 10's keys (`ensure_net_settings` gives it its own KiCad's first).
  const auto settings = document.is_object() ? document.find("net_settings") : document.end();
  if (settings == document.end() || !settings->is_object()) return built_in;
  const auto meta = settings->find("meta");
  const json* version = meta != settings->end() && meta->is_object() && meta->contains("version")
                            ? &(*meta)["version"]
                            : nullptr;
  // A missing or non-numeric version counts as older than 5. With version 4 the result has 15 keys
  // instead of 16, so default_class_missing_fields does not ask such a project for tuning_profile.
  if (!version || !version->is_number() || version->get<double>() < 5) built_in.erase("tuning_profile");
  return built_in;
}

// The lower of the board's major and the chosen KiCad's wins, so a board of 10 with a chosen 9
// gives 9. An unreadable board, or one without a format version, starts from kFallbackKicadMajor,
// and a version that maps to no major starts from kOldestKnownKicadMajor.
int project_kicad_major(const fs::path& board) {
  int major = sexp::kFallbackKicadMajor;
  if (auto text = sexp::read_file_string(board)) {
    if (auto version = sexp::document_format_version(*text)) {
      major = sexp::kicad_major_of_version(sexp::FormatFileKind::board, *version).value_or(sexp::kOldestKnownKicadMajor);
    }
  }
  if (auto found = chosen_kicad_major()) major = std::min(major, *found);
  return major;
}

// Majors above 10 also get 5, and those below 9 get 3. The 5 has to agree with the version test in
// kicad_default_class, which keeps tuning_profile from 5 up.
int net_settings_version(int major) {
  if (major >= 10) return 5;
  return major == 9 ? 4 : 3;
}

// Fills in net_settings only when the key is absent. An existing value is returned as it is, even
// if it is not an object, so the caller has to check that. document must not be an array or a
// plain value, since indexing those by key throws. The reference points into document and must not
// outlive it.
json& ensure_net_settings(json& document, int major) {
  if (!document.contains("net_settings")) {
    document["net_settings"] = json{{"classes", json::array()},
                                    {"meta", {{"version", net_settings_version(major)}}},
                                    {"netclass_patterns", json::array()}};
  }
  return document["net_settings"];
}

namespace {

// Working on code points lets ? stand for one character and not one byte of a name such as "Ω1".
// 0x110000 lies just past the last Unicode code point, so a stray byte 0xFF becomes 0x1100FF and
// cannot equal a real character. s[i - 1] relies on decode_utf8 stepping past the bad byte even
// when it fails.
std::u32string scalars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    // A byte that is not UTF-8 stands for itself, so it still matches only
    // an equal byte.
    if (!text::decode_utf8(s, i, cp)) cp = 0x110000 + static_cast<unsigned char>(s[i - 1]);
    out.push_back(cp);
  }
  return out;
}

}  // namespace

bool wildcard_match(std::string_view pattern_text, std::string_view subject) {
  const std::u32string p = scalars(pattern_text);
  const std::u32string t = scalars(subject);
  std::size_t pi = 0, ti = 0;
  std::optional<std::size_t> star;
  std::size_t star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == U'*') {
      star = pi;
      star_t = ti;
      ++pi;
    } else if (star) {
      // On a mismatch the latest star takes in one more character and matching resumes just after
      // it. For pattern A*C and subject ABCBC the star first holds nothing, then B, where C
      // matches but text is left over, then BC, and at last BCB, after which the final C matches.
      ti = ++star_t;
      pi = *star + 1;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // With the subject used up, only trailing stars may remain, as they can match nothing: AB*
  // matches AB, while AB? does not.
  return pi == p.size();
}

namespace {

// A null pointer covers both a value that is not an object and an absent key, so malformed
// documents can be searched without a throw. A key that holds JSON null still gives a valid
// pointer.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

// Joins two sources: the class's own nets array and the project's netclass_assignments, where a
// net's value may be one class name or an array of them. With GND set to "Power" and VCC to
// ["Power", "HV"], the class Power gets both nets.
std::vector<std::string> class_assigned_nets(const json& document, const json& net_class) {
  std::vector<std::string> nets;
  if (const json* listed = member(net_class, "nets"); listed && listed->is_array()) {
    for (const json& n : *listed)
      if (n.is_string()) nets.push_back(n.get<std::string>());
  }
  const json* name = member(net_class, "name");
  const json name_value = name ? *name : json(nullptr);
  const json* settings = member(document, "net_settings");
  const json* assignments = settings ? member(*settings, "netclass_assignments") : nullptr;
  if (assignments && assignments->is_object()) {
    for (const auto& [net, value] : assignments->items()) {
      bool names_it = json_value_eq(value, name_value);
      if (!names_it && value.is_array()) {
        names_it = std::any_of(value.begin(), value.end(),
                               [&](const json& v) { return json_value_eq(v, name_value); });
      }
      if (names_it) nets.push_back(net);
    }
  }
  std::sort(nets.begin(), nets.end());
  // unique drops only neighbouring equals, so the sort has to come first; a net found in both
  // sources then appears once.
  nets.erase(std::unique(nets.begin(), nets.end()), nets.end());
  return nets;
}

// Keeps the file's order and any repeats. The class name is compared exactly, not as a wildcard.
std::vector<std::string> class_pattern_entries(const json& patterns, std::string_view class_name) {
  std::vector<std::string> out;
  if (!patterns.is_array()) return out;
  for (const json& entry : patterns) {
    const json* netclass = member(entry, "netclass");
    if (!netclass || !netclass->is_string() || netclass->get_ref<const std::string&>() != class_name) continue;
    if (const json* pattern = member(entry, "pattern"); pattern && pattern->is_string())
      out.push_back(pattern->get<std::string>());
  }
  return out;
}

std::vector<std::string> class_name_list(const json& classes) {
  std::vector<std::string> out;
  if (!classes.is_array()) return out;
  for (const json& c : classes)
    if (const json* name = member(c, "name"); name && name->is_string()) out.push_back(name->get<std::string>());
  return out;
}

std::vector<std::string> default_class_missing_fields(const json& document, const json& net_class) {
  std::vector<std::string> missing;
  const json built_in = kicad_default_class(document);
  // KiCad reads a setting of the wrong type as not set: a text "0.3" where
  // a number belongs is missing as much as an absent one.
  for (const auto& [key, value] : built_in.items()) {
    const json* held = member(net_class, key.c_str());
    if (!held || held->is_null() || (value.is_number() && !held->is_number())) missing.push_back(key);
  }
  return missing;
}

std::optional<std::string> render_project_text(const json& document) {
  return design_rules::render_project_text(document);
}

// Rendering comes first, so a document that cannot be turned into text is refused before any write
// is tried. project.text has to be the text as it was loaded; the changes belong in document.
Status write_sibling_project(const LoadedProject& project, const json& document, std::string_view operation) {
  auto text = render_project_text(document);
  if (!text) {
    return std::unexpected(refuse_text(std::string(operation) + " could not write '" +
                                       platform::display_path(project.path) +
                                       "': the project holds text that cannot be written as JSON"));
  }
  return commit_guarded_write(project.path, sexp::DocumentKind::project, project.text, std::move(*text), operation);
}

Error top_level_not_object_error(const fs::path& project) {
  return Error(platform::display_path(project) + ": top level is not a JSON object");
}
Error net_settings_not_object_error(const fs::path& project) {
  return Error(platform::display_path(project) + ": net_settings is not an object");
}
Error classes_not_array_error(const fs::path& project) {
  return Error(platform::display_path(project) + ": net_settings.classes is not an array");
}
Error patterns_not_array_error(const fs::path& project) {
  return Error(platform::display_path(project) + ": net_settings.netclass_patterns is not an array");
}

}  // namespace tolvane::core::pcb_routing
