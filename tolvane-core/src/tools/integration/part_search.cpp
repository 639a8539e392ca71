// get_jlcpcb_part and search_jlcpcb_parts: one part by its LCSC number, and
// parts by the words of a query, both from the local parts cache, answered
// from the query cache when asked again within its time-to-live.
//
// The cache is opened read-only: a reader never leaves an empty database
// where a removed cache was. Every value from the client is a bound
// parameter; the only text built into SQL is the fixed clauses and LIMIT.
#include <cstdint>
#include <vector>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/integration/integration_tools.hpp"
#include "tools/integration/part_records.hpp"
#include "tools/integration/query_result_cache.hpp"
#include "tools/integration/sqlite_db.hpp"

namespace tolvane::core::integration {
namespace fs = std::filesystem;

namespace {

// The words of a query: its pieces between runs of Unicode white space.
std::vector<std::string> query_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    char32_t cp = 0;
    text::decode_utf8(text, i, cp);
    std::string_view one = text.substr(start, i - start);
    if (text::trim_unicode(one).empty()) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += one;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// A word taken literally inside a LIKE pattern whose escape is '\'.
std::string like_literal(std::string_view word) {
  return sexp::escape_with_backslash(
      sexp::escape_with_backslash(sexp::escape_with_backslash(word, '\\'), '%'), '_');
}

struct SearchRequest {
  fs::path path;
  std::vector<std::string> words;
  std::optional<std::string> category;
  std::uint64_t limit = 20;
  bool basic_only = false;
  bool in_stock = true;
};

Result<std::optional<json>> part_lookup_job(const fs::path& path, const std::string& lcsc_id) {
  TOLVANE_ASSIGN_OR_RETURN(auto db, SqliteDb::open(path, SqliteDb::Mode::read_only));
  TOLVANE_ASSIGN_OR_RETURN(auto stmt, db.prepare(part_query(" WHERE LCSC = ?1 LIMIT 1")));
  TOLVANE_TRY(stmt.bind_text(1, lcsc_id));
  // A failed step is a damaged or unreadable cache, never an unknown part.
  TOLVANE_ASSIGN_OR_RETURN(auto row, stmt.step());
  if (!row) return std::optional<json>();
  return std::optional<json>(part_record_from_row(stmt));
}

Result<json> search_parts_job(const SearchRequest& request) {
  TOLVANE_ASSIGN_OR_RETURN(auto db, SqliteDb::open(request.path, SqliteDb::Mode::read_only));
  std::string sql = part_query(" WHERE 1=1");
  std::vector<std::string> parameters;
  for (const auto& word : request.words) {
    parameters.push_back("%" + like_literal(word) + "%");
    const std::string n = "?" + std::to_string(parameters.size());
    sql += " AND (Description LIKE " + n + " ESCAPE '\\' OR MFR_Part LIKE " + n + " ESCAPE '\\' OR LCSC LIKE " + n +
           " ESCAPE '\\' OR Package LIKE " + n + " ESCAPE '\\' OR Manufacturer LIKE " + n + " ESCAPE '\\')";
  }
  if (request.basic_only) sql += " AND Library_Type = 'Basic'";
  if (request.in_stock) sql += " AND Stock > 0";
  if (request.category) {
    // A category is a pattern: its % and _ match as wildcards.
    parameters.push_back("%" + *request.category + "%");
    sql += " AND Category LIKE ?" + std::to_string(parameters.size());
  }
  sql += " ORDER BY LCSC LIMIT " + std::to_string(request.limit);

  TOLVANE_ASSIGN_OR_RETURN(auto stmt, db.prepare(sql));
  if (stmt.parameter_count() != static_cast<int>(parameters.size()))
    return fail("search statement takes " + std::to_string(stmt.parameter_count()) + " parameters, not " +
                std::to_string(parameters.size()));
  for (std::size_t i = 0; i < parameters.size(); ++i) TOLVANE_TRY(stmt.bind_text(static_cast<int>(i) + 1, parameters[i]));
  json records = json::array();
  while (true) {
    // A failed step ends the search with the error: a partial list read as
    // the whole answer would hide parts that match.
    TOLVANE_ASSIGN_OR_RETURN(auto row, stmt.step());
    if (!row) break;
    records.push_back(part_record_from_row(stmt));
  }
  return records;
}

}  // namespace

Result<PartRequest> read_part(const json& args) {
  PartRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.output_path, optional_path_arg(args, "output_path"));
  TOLVANE_ASSIGN_OR_RETURN(request.lcsc_id, optional_text_arg(args, "lcsc_id"));
  return request;
}

ToolAnswer get_jlcpcb_part_body(const PartRequest& request, const ServerContext& ctx) {
  auto cache = find_parts_cache(request.output_path, ctx);
  if (!cache) return missing_parts_cache_result();
  if (!request.lcsc_id) return std::unexpected(refuse_argument("lcsc_id", "missing or not a string"));
  const std::string& lcsc_id = *request.lcsc_id;
  // The number is the catalogue's text exactly: "c14663" is no part number.
  const std::string key = query_key("get_jlcpcb_part", *cache, {lcsc_id});
  if (auto stored = query_results().cached(key)) return query_answer(std::move(*stored), true);
  TOLVANE_ASSIGN_OR_RETURN(auto found, (part_lookup_job(cache->path, lcsc_id)));
  if (!found) return error_text_result("Part not found in database: " + lcsc_id);
  query_results().store(key, *found);
  return query_answer(std::move(*found), false);
}

Result<SearchPartsRequest> read_search_parts(const json& args) {
  SearchPartsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.query, text_arg(args, "query", Missing::AsInvalidArgument));
  // Each word becomes one LIKE pattern, and SQLite refuses patterns longer
  // than 50,000 bytes ("pattern too complex"); no part text comes near this.
  constexpr std::size_t kMaxQueryBytes = 1000;
  if (request.query.size() > kMaxQueryBytes)
    return std::unexpected(refuse_argument("query", "is " + std::to_string(request.query.size()) +
                                                        " bytes long; at most " + std::to_string(kMaxQueryBytes) +
                                                        " bytes are searched"));
  request.limit = optional_count_arg(args, "limit").value_or(20);
  // SQLite's integers are signed 64-bit.
  if (request.limit > static_cast<std::uint64_t>(INT64_MAX))
    return std::unexpected(refuse_argument("limit", "must be at most 9223372036854775807"));
  TOLVANE_ASSIGN_OR_RETURN(request.output_path, optional_path_arg(args, "output_path"));
  TOLVANE_ASSIGN_OR_RETURN(request.basic_only, flag_arg(args, "basic_only", false, FlagRefusal::UseFallback));
  TOLVANE_ASSIGN_OR_RETURN(request.in_stock, flag_arg(args, "in_stock", true, FlagRefusal::UseFallback));
  TOLVANE_ASSIGN_OR_RETURN(request.category, optional_text_arg(args, "category"));
  return request;
}

ToolAnswer search_jlcpcb_parts_body(const SearchPartsRequest& asked, const ServerContext& ctx) {
  const std::string& query = asked.query;
  auto cache = find_parts_cache(asked.output_path, ctx);
  if (!cache) return missing_parts_cache_result();

  SearchRequest request;
  request.path = cache->path;
  request.basic_only = asked.basic_only;
  request.in_stock = asked.in_stock;
  request.limit = asked.limit;
  request.category = asked.category;

  const std::string limit_text = std::to_string(request.limit);
  const std::string key =
      query_key("search_jlcpcb_parts", *cache,
                {query, request.category.value_or(""), request.basic_only ? "true" : "false",
                 request.in_stock ? "true" : "false", limit_text});
  if (auto stored = query_results().cached(key)) return query_answer(std::move(*stored), true);

  request.words = query_words(query);
  TOLVANE_ASSIGN_OR_RETURN(auto records, search_parts_job(request));
  json answer = {{"query", query},
                 {"count", records.size()},
                 {"results", std::move(records)},
                 {"tokens", request.words},
                 {"search_fields", {"Description", "MFR_Part", "LCSC", "Package", "Manufacturer"}}};
  query_results().store(key, answer);
  return query_answer(std::move(answer), false);
}

}  // namespace tolvane::core::integration
