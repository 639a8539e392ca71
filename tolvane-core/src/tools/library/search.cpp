// Finding symbols and footprints by part of their name across the libraries
// the tables register. A library that is missing, unreadable or malformed
// offers no matches and is not reported, but the chosen KiCad's own libraries
// out of reach are, in the answer's note; the walk stops as soon as the limit
// is reached, so a small limit reads only the first libraries.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_core/kicad/library/lib_tables.hpp"
#include "tolvane_core/kicad/library/library_ops.hpp"
#include "tolvane_core/kicad/library/library_read.hpp"
#include "tools/library/library_tools.hpp"
#include "tolvane_core/kicad/library/symbol_text.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::library {
namespace {

struct LibraryPair {
  std::string nickname;
  fs::path path;
};

// What an answer says of a table it read: its file and where it comes from
// ("global", "project", or "template" for KiCad's own, read while the user
// has no global table yet).
void add_table_record(json& tables, const fs::path& table, std::string_view scope) {
  if (platform::exists(table)) tables.push_back({{"path", sexp::display_path(table)}, {"scope", scope}});
}

void add_global_table_record(json& tables, const GlobalLibTable& table) {
  add_table_record(tables, table.path, table.from_template ? "template" : "global");
}

// The (nickname, path) of every entry of the table that leads somewhere.
void append_pairs(const fs::path& table, std::vector<LibraryPair>& out) {
  for (const auto& entry : read_lib_table(table)) {
    auto path = entry.find("path");
    if (path == entry.end() || !path->is_string()) continue;
    out.push_back({entry.value("nickname", std::string()), platform::utf8_path(path->get<std::string>())});
  }
}

json search_answer(json results, std::string query, json tables, std::string_view kind) {
  json body = {{"count", results.size()},
               {"query", std::move(query)},
               {"results", std::move(results)},
               {"tables", std::move(tables)}};
  note_stock_libraries(body, kind);
  return body;
}

}  // namespace

Result<SearchRequest> read_search(const json& args) {
  SearchRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.query, text_arg(args, "query", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.limit, count_arg(args, "limit", 50, OutOfRange::UseFallback));
  TOLVANE_ASSIGN_OR_RETURN(request.project_dir, optional_text_arg(args, "project_dir"));
  return request;
}

ToolAnswer search_symbols(const SearchRequest& request, const ServerContext& ctx) {
  const std::string key = cli::unicode_lower(request.query);
  const std::size_t limit = request.limit;
  std::optional<fs::path> project;
  if (request.project_dir)
    project = platform::utf8_path(*request.project_dir);
  else
    project = ctx.options.project_dir;

  std::vector<LibraryPair> libraries;
  const GlobalLibTable global = global_lib_table(kSymbolLibTable);
  append_pairs(global.path, libraries);
  json tables = json::array();
  add_global_table_record(tables, global);
  if (project) {
    append_pairs(*project / platform::utf8_path(kSymbolLibTable), libraries);
    add_table_record(tables, *project / platform::utf8_path(kSymbolLibTable), "project");
  }

  json results = json::array();
  for (const auto& library : libraries) {
    if (!platform::exists(library.path)) continue;
    auto text = sexp::read_file_string(library.path);
    if (!text) continue;  // a folder (a .kicad_symdir library), unreadable, or not UTF-8
    auto names = library_symbol_names(*text, library.path);
    if (!names) continue;
    for (const auto& name : names_containing(*names, key)) {
      results.push_back(json{{"id", library.nickname + ":" + name}, {"library", library.nickname}, {"name", name}});
      if (results.size() >= limit)
        return json_text_result(search_answer(std::move(results), key, std::move(tables), "symbols"));
    }
  }
  return json_text_result(search_answer(std::move(results), key, std::move(tables), "symbols"));
}

ToolAnswer search_footprints(const SearchRequest& request, const ServerContext&) {
  const std::string& query = request.query;
  const std::string key = cli::unicode_lower(query);
  const std::size_t limit = request.limit;

  std::vector<LibraryPair> libraries;
  const GlobalLibTable global = global_lib_table(kFootprintLibTable);
  append_pairs(global.path, libraries);
  json tables = json::array();
  add_global_table_record(tables, global);

  json results = json::array();
  for (const auto& library : libraries) {
    auto names = footprint_names_in_folder(library.path);
    if (!names) continue;
    for (const auto& name : *names) {
      if (cli::unicode_lower(name).find(key) == std::string::npos) continue;
      results.push_back(json{{"id", library.nickname + ":" + name}, {"library", library.nickname}, {"name", name}});
      if (results.size() >= limit)
        return json_text_result(search_answer(std::move(results), query, std::move(tables), "footprints"));
    }
  }
  return json_text_result(search_answer(std::move(results), query, std::move(tables), "footprints"));
}

}  // namespace tolvane::core::library
