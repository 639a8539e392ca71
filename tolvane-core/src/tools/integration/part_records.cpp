/*
 * Gives the part tools their common steps around a query: find the cache file and its stamp, build
 * the key for the stored answer, and turn a result row into JSON. The stamp that find_parts_cache
 * reads goes into query_key, so the lookup must come before the key. Rows must come from a
 * statement made with part_query, because part_record_from_row reads columns by position.
 */
#include "tools/integration/part_records.hpp"

#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/integration/parts_cache.hpp"
#include "tools/integration/sqlite_db.hpp"

namespace tolvane::core::integration {
namespace {

using ColumnType = SqliteStatement::ColumnType;

// The type is tested first because SQLite would otherwise convert a number to text; here a number
// or NULL gives the empty text.
std::string text_column(const SqliteStatement& row, int column) {
  if (row.column_type(column) != ColumnType::text) return {};
  return row.column_text(column).value_or("");
}

}  // namespace

json part_record_from_row(const SqliteStatement& row) {
  std::string datasheet = text_column(row, 6);
  // An integer price is accepted as well as a real one, while stock below must be an integer; a
  // stock stored as 12.0 gives 0.
  const auto price_type = row.column_type(7);
  const double price =
      price_type == ColumnType::real || price_type == ColumnType::integer ? row.column_double(7) : 0.0;
  const std::int64_t stock = row.column_type(8) == ColumnType::integer ? row.column_int64(8) : 0;
  return {{"lcsc", text_column(row, 0)},
          {"mpn", text_column(row, 1)},
          {"package", text_column(row, 2)},
          {"manufacturer", text_column(row, 3)},
          {"library_type", text_column(row, 4)},
          {"description", text_column(row, 5)},
          {"datasheet_url", datasheet.empty() ? json(nullptr) : json(std::move(datasheet))},
          {"price", price},
          {"stock", stock}};
}

// The columns text ends in "components" with no space after it, so rest must begin with one, as in
// " WHERE LCSC = ?1".
std::string part_query(std::string_view rest) {
  const std::string_view columns = kPartColumns;
  std::string sql;
  sql.reserve(columns.size() + rest.size());
  sql.append(columns).append(rest);
  return sql;
}

std::optional<PartsCacheFile> find_parts_cache(const std::optional<std::filesystem::path>& named,
                                              const ServerContext& ctx) {
  PartsCacheFile cache{resolve_jlcpcb_db_path(named, ctx), {}};
  auto stamp = platform::file_stamp(cache.path);
  if (!stamp) return std::nullopt;
  cache.stamp = *stamp;
  return cache;
}

CallToolResult missing_parts_cache_result() {
  return error_text_result("JLCPCB database not found. Run download_jlcpcb_database first.");
}

std::string query_key(std::string_view tool, const PartsCacheFile& cache,
                      std::initializer_list<std::string_view> fields) {
  std::string key(tool);
  key += '|';
  key += platform::path_bytes(cache.path);
  for (auto field : fields) {
    key += '|';
    key += field;
  }
  // For a file of 4096 bytes modified at 17 s and 5 ns, the key for part C1 ends in
  // "|C1|4096|17.5"; the nanoseconds are not padded.
  key += '|' + std::to_string(cache.stamp.size) + '|' + std::to_string(cache.stamp.modified_seconds) + '.' +
         std::to_string(cache.stamp.modified_nanoseconds);
  return key;
}

CallToolResult query_answer(json answer, bool cached) {
  // Set on the way out and not before storing, so the same stored answer can be given first with
  // false and later with true.
  answer["cached"] = cached;
  return json_text_result(answer);
}

}  // namespace tolvane::core::integration
