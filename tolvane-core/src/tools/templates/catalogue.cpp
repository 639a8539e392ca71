// The template catalogue: the built-ins, then the user's template files. The
// folder is only read (never created or written), and afresh on every call,
// so a file added or changed between two calls is seen by the second.
#include <optional>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tools/templates/templates.hpp"

namespace tolvane::core::templates {
namespace {

namespace fs = std::filesystem;

// The text after the last full stop; a name whose only full stop leads it
// (".json") has none.
std::string_view extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

// Exactly one JSON value, followed by JSON white space only. A leading
// byte-order mark is refused: nlohmann's reader would skip it.
std::optional<json> parse_template_text(const std::string& text, std::string& error) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    error = "expected value, found a byte-order mark" + position_text(text, 0);
    return std::nullopt;
  }
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    error = parse_failure_text(text, e);
    return std::nullopt;
  }
}

}  // namespace

fs::path user_templates_dir() { return platform::app_state_dir() / "templates"; }

std::vector<json> load_template_catalogue() {
  std::vector<json> catalogue = builtin_templates();
  const fs::path dir = user_templates_dir();
  platform::FileSystem& files = platform::file_system();
  auto info = files.path_info(dir);  // a link to a folder counts as a folder
  if (!info || !info->is_directory()) return catalogue;
  auto names = files.list_directory(dir);
  if (!names) return catalogue;
  for (const std::string& name : *names) {
    if (extension_of(name) != "json") continue;
    const fs::path path = dir / platform::utf8_path(name);
    auto text = sexp::read_file_string(path);
    if (!text) {
      log::warn(kLogTarget, "Failed to read user template",
                {log::field("path", platform::display_path(path)), log::field("error", text.error().message())});
      continue;
    }
    std::string error;
    auto value = parse_template_text(*text, error);
    if (!value) {
      log::warn(kLogTarget, "Failed to parse user template",
                {log::field("path", platform::display_path(path)), log::field("error", error)});
      continue;
    }
    log::debug(kLogTarget, "Loaded user template", {log::field("path", platform::display_path(path))});
    catalogue.push_back(std::move(*value));
  }
  return catalogue;
}

const json* find_template(const std::vector<json>& catalogue, std::string_view id) {
  for (const json& entry : catalogue) {
    if (!entry.is_object()) continue;
    auto it = entry.find("id");
    if (it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == id) return &entry;
  }
  return nullptr;
}

}  // namespace tolvane::core::templates
