// What the library tables register, and what one library holds. The path a
// content listing is given is used as it stands; only a footprint library
// given by its nickname is looked up in the tables.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_core/kicad/library/footprint_resolution.hpp"
#include "tolvane_core/kicad/library/lib_tables.hpp"
#include "tolvane_core/kicad/library/library_read.hpp"
#include "tools/library/library_tools.hpp"
#include "tolvane_core/kicad/library/symbol_text.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::library {
namespace {

// The folder that holds a project's table: the parent of the `.kicad_pro`
// (or of the project folder, when that is what was given); "." for a bare
// file name. Trailing separators name no entry of their own.
fs::path project_table_folder(std::string_view project) {
  while (project.size() > 1 && (project.back() == '/' || project.back() == '\\')) project.remove_suffix(1);
  fs::path parent = platform::utf8_path(std::string(project)).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

ToolAnswer list_libraries(const ListLibrariesRequest& request, std::string_view table) {
  const std::string& scope = request.scope;
  json libraries = json::array();
  // Which tables were read: the user's global one, or KiCad's template one
  // where the user has none yet (as a fresh KiCad starts from it).
  json tables = json::array();
  auto append = [&](const fs::path& path, const char* table_scope,
                    const char* source) -> std::optional<CallToolResult> {
    auto entries = parse_lib_table_file(path);
    if (!entries) return error_text_result(entries.error().message());
    if (platform::exists(path)) tables.push_back({{"path", sexp::display_path(path)}, {"scope", source}});
    for (auto& entry : *entries) {
      entry["scope"] = table_scope;
      libraries.push_back(std::move(entry));
    }
    return std::nullopt;
  };
  if (scope == "global" || scope == "all") {
    const GlobalLibTable global = global_lib_table(table);
    if (auto failed = append(global.path, "global", global.from_template ? "template" : "global"))
      return std::move(*failed);
  }
  if (scope == "project" || scope == "all") {
    if (const auto& project = request.project) {
      if (auto failed = append(project_table_folder(*project) / platform::utf8_path(table), "project", "project"))
        return std::move(*failed);
    }
  }
  json body = {{"count", libraries.size()}, {"libraries", std::move(libraries)}, {"tables", std::move(tables)}};
  note_stock_libraries(body, table == kSymbolLibTable ? "symbols" : "footprints");
  return json_text_result(body);
}

}  // namespace

void note_stock_libraries(json& body, std::string_view kind) {
  if (auto note = stock_libraries_note(kind)) body["note"] = std::move(*note);
}

Result<ListLibrariesRequest> read_list_libraries(const json& args) {
  ListLibrariesRequest request;
  TOLVANE_ASSIGN_OR_RETURN(auto scope, optional_text_arg(args, "scope"));
  if (scope) request.scope = std::move(*scope);
  TOLVANE_ASSIGN_OR_RETURN(request.project, optional_text_arg(args, "project"));
  return request;
}

ToolAnswer list_symbol_libraries(const ListLibrariesRequest& request, const ServerContext&) {
  return list_libraries(request, kSymbolLibTable);
}

ToolAnswer list_footprint_libraries(const ListLibrariesRequest& request, const ServerContext&) {
  return list_libraries(request, kFootprintLibTable);
}

Result<ListSymbolsRequest> read_list_symbols(const json& args) {
  ListSymbolsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.library_path, text_arg(args, "library_path"));
  TOLVANE_ASSIGN_OR_RETURN(request.limit, count_arg(args, "limit", 100, OutOfRange::UseFallback));
  return request;
}

ToolAnswer list_symbols_in_library(const ListSymbolsRequest& request, const ServerContext&) {
  const fs::path path = platform::utf8_path(request.library_path);
  TOLVANE_ASSIGN_OR_RETURN(const std::string text, read_library_text(path));
  TOLVANE_ASSIGN_OR_RETURN(auto names, library_symbol_names(text, path));
  const std::size_t limit = request.limit;
  const std::size_t count = names.size();
  if (names.size() > limit) names.resize(limit);
  json body = {{"library", request.library_path}, {"count", count}, {"truncated", count > limit}, {"symbols", names}};
  return json_text_result(body);
}

Result<ListFootprintsRequest> read_list_footprints(const json& args) {
  ListFootprintsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.library_path, text_arg(args, "library_path", Missing::AsInvalidArgument));
  return request;
}

ToolAnswer list_library_footprints(const ListFootprintsRequest& request, const ServerContext&) {
  const std::string& path = request.library_path;
  fs::path folder = platform::utf8_path(path);
  if (!platform::is_directory(folder)) {
    // A bare word is a library nickname, found as KiCad finds a footprint
    // library: the tables, then KiCad's own libraries.
    if (path.empty() || path.find_first_of("/\\:") != std::string::npos || path.ends_with(".pretty"))
      return error_text_result("Not a directory: " + path);
    auto found = resolve_footprint_library(path, std::nullopt);
    if (!found) return error_text_result(found.error().message());
    folder = std::move(*found);
  }
  TOLVANE_ASSIGN_OR_RETURN(auto names, footprint_names_in_folder(folder));
  std::stable_sort(names.begin(), names.end());
  json body = {{"library", path}, {"count", names.size()}, {"footprints", names}};
  return json_text_result(body);
}

}  // namespace tolvane::core::library
