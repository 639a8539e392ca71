/*
 * Reads the .kicad_pro JSON that belongs to a board, reaches nested objects in it and writes
 * changed settings back. The text as read is kept beside the parsed value, and the write passes it
 * on as the expected content, so a file changed in the meantime is refused instead of overwritten.
 * After the commit the file is read again and compared with the settings, and from that point a
 * problem is reported as an unconfirmed write, not as a refusal.
 */
#include "tolvane_core/kicad/project_settings.hpp"

#include <algorithm>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_core/kicad/config_store.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::design_rules {

namespace {

bool is_missing_file(const Error& error) {
  const auto* sexp_error = error.find<sexp::SexpError>();
  const auto* io = sexp_error ? sexp_error->as<sexp::SexpError::Io>() : nullptr;
  return io != nullptr && io->error.kind == "NotFound";
}

// The index is inclusive: keys a, b, c with index 1 give "a.b". The clamp keeps first() within the
// span.
std::string dotted(KeyPath keys, std::size_t through) {
  return text::joined(keys.first(std::min(through + 1, keys.size())), ".");
}

}  // namespace

fs::path board_sibling_file(const fs::path& board, std::string_view extension) {
  const std::string name = platform::path_bytes(board.filename());
  // Only the last dot counts and the extension is passed without one: with kicad_pro,
  // my.board.kicad_pcb becomes my.board.kicad_pro, and a plain board becomes board.kicad_pro.
  const std::size_t dot = name.rfind('.');
  std::string renamed = dot == std::string::npos ? name + "." : name.substr(0, dot + 1);
  renamed += extension;
  fs::path out = board;
  out.replace_filename(platform::utf8_path(renamed));
  return out;
}

Result<ProjectSettings> read_project_settings(const fs::path& board, std::string_view subject) {
  const fs::path path = project_file_for_board(board);
  const std::string shown = platform::display_path(path);
  auto text = sexp::read_document(path);
  if (!text) {
    // Only a missing file gets the advice to create a project; other read errors, such as denied
    // access, keep their own message.
    if (is_missing_file(text.error())) {
      return std::unexpected(refuse(
          ToolError::file_not_found(shown),
          "No project file at " + shown + ": " + std::string(subject) +
              " live in the .kicad_pro, and nothing was created in its place. Create the project (KiCad: File > "
              "Save a Copy, or place the board inside a project) and retry."));
    }
    return std::unexpected(refuse_text("Cannot read '" + shown + "': " + text.error().message()));
  }
  auto parsed = parse_json_message(*text);
  if (!parsed) {
    return std::unexpected(refuse_argument(
        "board", "the project file '" + shown + "' is not valid JSON (" + parsed.error().message() +
                     "), so it was left untouched"));
  }
  // The reader keeps only the last value of a repeated key: writing the
  // settings back would silently drop the others.
  if (auto repeated = first_repeated_key(*text)) {
    return std::unexpected(refuse_argument(
        "board", "the project file '" + shown + "' is not valid JSON (duplicate field `" + repeated->key + "`" +
                     position_text(*text, repeated->end_offset) + "), so it was left untouched"));
  }
  if (!parsed->is_object()) {
    return std::unexpected(
        refuse_argument("board", "the project file '" + shown + "' is not a JSON object, so it was left untouched"));
  }
  return ProjectSettings{path, std::move(*text), std::move(*parsed)};
}

// Has three results: an error when a key on the path holds something other than an object, null
// when a key is absent, and otherwise a pointer into project.settings, which lasts only as long as
// that value is not restructured. An empty path gives the root.
Result<const json*> find_settings_object(const ProjectSettings& project, KeyPath keys) {
  const json* at = &project.settings;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto it = at->find(std::string(keys[i]));
    if (it == at->end()) return nullptr;
    if (!it->is_object()) {
      return std::unexpected(refuse_argument(
          "board", "`" + dotted(keys, i) + "` in the project file '" + platform::display_path(project.path) +
                       "' is not an object, so the file was left untouched"));
    }
    at = &*it;
  }
  return at;
}

Result<json*> ensure_settings_object(ProjectSettings& project, KeyPath keys) {
  // Checking the whole path first keeps the loop below simple: with {"a": 5} and keys a, b,
  // emplace would throw on the number, whereas here the caller gets a refusal and the settings
  // stay unchanged.
  TOLVANE_TRY(find_settings_object(project, keys));
  json* at = &project.settings;
  for (std::string_view key : keys) {
    auto it = at->find(std::string(key));
    if (it == at->end()) it = at->emplace(std::string(key), json::object()).first;
    at = &*it;
  }
  return at;
}

std::optional<std::string> render_project_text(const json& settings) {
  try {
    // The strict handler throws on text that is not valid UTF-8 instead of replacing bytes, and
    // the catch turns that into an empty result. Other non-ASCII text is written as it is, not as
    // escapes.
    return settings.dump(2, ' ', false, json::error_handler_t::strict) + "\n";
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

Result<json> write_project_settings(const ProjectSettings& project, std::string_view operation) {
  // Rendering comes before the hook and the commit, so settings that cannot be written leave the
  // file untouched.
  auto rendered = render_project_text(project.settings);
  if (!rendered) {
    return std::unexpected(refuse_text(std::string(operation) + " could not write '" +
                                       platform::display_path(project.path) +
                                       "': the settings hold text that cannot be written as JSON"));
  }
  // Runs before the guarded write takes its lock and compares the text, so a change the hook makes
  // to the file is met as a conflict.
  run_before_commit_hook(project.path);
  TOLVANE_TRY(commit_guarded_write(project.path, sexp::DocumentKind::project, project.text, std::move(*rendered),
                                   operation));
  // The new text has been committed by now, so each failure below has to say that the outcome is
  // unconfirmed.
  if (auto injected = injected_read_back_failure(project.path)) {
    return std::unexpected(
        write_unconfirmed(project.path, operation, "the file could not be read back: " + *injected));
  }
  auto back = sexp::read_document(project.path);
  if (!back) {
    return std::unexpected(
        write_unconfirmed(project.path, operation, "the file could not be read back: " + back.error().message()));
  }
  auto value = parse_json_message(*back);
  if (!value) {
    return std::unexpected(
        write_unconfirmed(project.path, operation, "the file read back is not JSON: " + value.error().message()));
  }
  // Parsed values are compared here, not text; the guarded write has already compared the bytes.
  if (!json_value_eq(*value, project.settings)) {
    return std::unexpected(
        write_unconfirmed(project.path, operation, "the file read back does not hold the settings written"));
  }
  return std::move(*value);
}

// An integer is converted, so 2 gives 2.0, but a number held in a string, such as "0.2", counts as
// absent.
std::optional<double> netclass_length(const json& net_class, std::string_view key) {
  if (!net_class.is_object()) return std::nullopt;
  auto it = net_class.find(std::string(key));
  if (it == net_class.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace tolvane::core::design_rules
