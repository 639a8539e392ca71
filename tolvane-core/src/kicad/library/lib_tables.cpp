#include "tolvane_core/kicad/library/lib_tables.hpp"

#include <system_error>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/spans.hpp"

namespace fs = std::filesystem;

namespace tolvane::core {
namespace {

// Tables may name tables; a loop of them must end. The table asked for has
// depth 0, and "Table" entries are followed from tables of depth 3 at most.
constexpr std::size_t kMaxFollowedDepth = 3;

bool path_exists(const fs::path& p) { return platform::exists(p); }

// "Joined with" the rest of a uri: a variable standing alone names its own
// folder, not that folder with a trailing separator.
fs::path join_rest(const fs::path& base, std::string_view rest) {
  if (rest.empty()) return base;
  return base / platform::utf8_path(std::string(rest));
}

bool is_missing_file(const Error& e) {
  const auto* s = e.find<sexp::SexpError>();
  const auto* io = s ? s->as<sexp::SexpError::Io>() : nullptr;
  // A folder part that is a file (ENOTDIR) means the table is not there either.
  return io && (io->error.kind == "NotFound" || io->error.kind == "NotADirectory");
}

std::string system_error_text(const Error& e) {
  const auto* s = e.find<sexp::SexpError>();
  const auto* io = s ? s->as<sexp::SexpError::Io>() : nullptr;
  return io ? io->error.message : e.message();
}

std::string child_text(sexp::SexpNode entry, std::string_view name) {
  auto v = sexp::sexp_child_value(entry, name);
  return v ? std::string(*v) : std::string();
}

std::optional<std::string_view> kind_of_suffix(std::string_view name) {
  if (name.ends_with("_FOOTPRINT_DIR")) return "footprints";
  if (name.ends_with("_SYMBOL_DIR")) return "symbols";
  if (name.ends_with("_3DMODEL_DIR")) return "3dmodels";
  return std::nullopt;
}

// What a table's uris are expanded with, found once for a whole table and
// the tables it names, and only once a uri needs it: the path variables of
// KiCad's own settings (`kicad_common.json`) and the chosen KiCad's library
// folders of each kind. A table of the stock libraries has 155 rows, each
// beginning with a variable the environment may not hold.
class KicadCommonVars {
 public:
  std::optional<std::string> find(std::string_view name) {
    if (!vars_) {
      vars_.emplace();
      if (auto text = sexp::read_file_string(kicad_config_dir() / "kicad_common.json"))
        *vars_ = kicad_common_path_vars(*text);
    }
    auto it = vars_->find(name);
    if (it == vars_->end()) return std::nullopt;
    return it->second;
  }
  const std::vector<fs::path>& folders_of(std::string_view kind) {
    auto it = folders_.find(kind);
    if (it == folders_.end()) it = folders_.emplace(std::string(kind), kicad_library_dir_vars(kind)).first;
    return it->second;
  }

 private:
  std::optional<std::map<std::string, std::string, std::less<>>> vars_;
  std::map<std::string, std::vector<fs::path>, std::less<>> folders_;
};

// Where a uri leads on this machine, or none. Only a `${NAME}` at the very
// start is expanded: `KIPRJMOD` against the project folder alone; any other
// name from the environment, then the variables of `kicad_common.json`, then
// the stock library roots chosen by the name's suffix (`_FOOTPRINT_DIR`,
// `_SYMBOL_DIR`, `_3DMODEL_DIR`); each candidate must exist. A uri without a
// variable is taken as the path it spells, unchecked.
std::optional<fs::path> expand_uri(std::string_view uri, const std::optional<fs::path>& project_folder,
                                   KicadCommonVars& common) {
  if (uri.empty()) return std::nullopt;
  if (!uri.starts_with("${")) return platform::utf8_path(std::string(uri));
  std::size_t close = uri.find('}', 2);
  if (close == std::string_view::npos) return std::nullopt;
  std::string name(uri.substr(2, close - 2));
  std::string_view rest = uri.substr(close + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  if (name == "KIPRJMOD") {
    if (!project_folder) return std::nullopt;
    fs::path candidate = join_rest(*project_folder, rest);
    if (path_exists(candidate)) return candidate;
    return std::nullopt;
  }
  if (auto value = platform::env(name.c_str())) {
    fs::path candidate = join_rest(platform::utf8_path(*value), rest);
    if (path_exists(candidate)) return candidate;
  }
  if (auto value = common.find(name)) {
    fs::path candidate = join_rest(platform::utf8_path(*value), rest);
    if (path_exists(candidate)) return candidate;
  }
  if (auto kind = kind_of_suffix(name))
    return first_existing_under_roots(common.folders_of(*kind), platform::utf8_path(std::string(rest)));
  return std::nullopt;
}

std::vector<LibTableEntry> read_rows(std::string_view text, std::size_t depth, const std::optional<fs::path>& table_folder,
                                     KicadCommonVars& common);

}  // namespace

std::map<std::string, std::string, std::less<>> kicad_common_path_vars(std::string_view text) {
  std::map<std::string, std::string, std::less<>> out;
  // The server's own reader, with its nesting limit: a hostile settings file
  // cannot exhaust the stack, it only offers no variables.
  auto parsed = parse_json_message(text);
  if (!parsed || !parsed->is_object()) return out;
  auto env = parsed->find("environment");
  if (env == parsed->end() || !env->is_object()) return out;
  auto vars = env->find("vars");
  if (vars == env->end() || !vars->is_object()) return out;
  for (const auto& [name, value] : vars->items())
    if (value.is_string()) out.emplace(name, value.get<std::string>());
  return out;
}

std::optional<fs::path> first_existing_under_roots(const std::vector<fs::path>& roots, const fs::path& relative) {
  for (const auto& root : roots) {
    fs::path candidate = relative.empty() ? root : root / relative;
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::vector<LibTableEntry> read_lib_table_rows(std::string_view text, std::size_t depth,
                                               const std::optional<fs::path>& table_folder) {
  KicadCommonVars common;
  return read_rows(text, depth, table_folder, common);
}

namespace {

std::vector<LibTableEntry> read_rows(std::string_view text, std::size_t depth, const std::optional<fs::path>& table_folder,
                                     KicadCommonVars& common) {
  std::vector<LibTableEntry> built;
  for (std::size_t start : sexp::find_list_starts(text, "lib")) {
    auto span = sexp::list_span_at(text, start);
    if (!span) continue;  // the text ends inside the entry
    auto tree = sexp::sexp_parse(text.substr(span->begin, span->end - span->begin));
    if (!tree) {
      log::warn(kLibraryLogTarget, "lib-table entry at byte " + std::to_string(start) + " does not parse — skipped");
      continue;
    }
    auto entry = tree->root();
    built.push_back(LibTableEntry{{"nickname", child_text(entry, "name")},
                                  {"uri", child_text(entry, "uri")},
                                  {"type", child_text(entry, "type")},
                                  {"description", child_text(entry, "descr")}});
  }

  std::vector<LibTableEntry> out;
  out.reserve(built.size());
  for (auto& entry : built) {
    const std::string uri = entry["uri"].get<std::string>();
    if (entry["type"].get<std::string>() != "Table") {
      if (auto location = expand_uri(uri, table_folder, common)) entry["path"] = sexp::display_path(*location);
      out.push_back(std::move(entry));
      continue;
    }
    if (depth > kMaxFollowedDepth) {
      log::warn(kLibraryLogTarget, "lib-table nesting deeper than 4 levels at '" + uri + "' — not followed");
      continue;
    }
    auto location = expand_uri(uri, table_folder, common);
    auto nested = location ? sexp::read_file_string(*location) : Result<std::string>(fail("unresolved"));
    if (!nested) {
      log::warn(kLibraryLogTarget, "nested lib-table '" + uri + "' could not be read");
      continue;
    }
    for (auto& row : read_rows(*nested, depth + 1, table_folder, common)) out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

Result<std::vector<LibTableEntry>> parse_lib_table_file(const fs::path& path) {
  auto text = sexp::read_file_string(path);
  if (!text) {
    if (is_missing_file(text.error())) return std::vector<LibTableEntry>{};
    return fail("Cannot read lib-table " + sexp::display_path(path) + ": " + system_error_text(text.error()));
  }
  return read_lib_table_rows(*text, 0, path.parent_path());
}

std::vector<LibTableEntry> read_lib_table(const fs::path& path) {
  auto entries = parse_lib_table_file(path);
  if (!entries) {
    log::warn(kLibraryLogTarget, entries.error().message());
    return {};
  }
  return std::move(*entries);
}

}  // namespace tolvane::core
