// What the part tools share: the JSON record of one part of the parts cache,
// the cache file a call reads, and the keys and answers of the query cache.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_platform/file_stamp.hpp"

namespace tolvane::core::integration {

class SqliteStatement;

// Every query that feeds part_record_from_row selects these nine columns in
// this order.
inline constexpr const char* kPartColumns =
    "SELECT LCSC, MFR_Part, Package, Manufacturer, Library_Type, Description, Datasheet, Price, Stock FROM components";

// The record of the current row: datasheet_url (null when empty),
// description, lcsc, library_type, manufacturer, mpn, package, price, stock.
// Never fails: a column of another type gives the empty text, null or 0.
json part_record_from_row(const SqliteStatement& row);

// kPartColumns followed by the rest of a statement.
std::string part_query(std::string_view rest);

// The parts cache a call reads, as it stood when the call looked.
struct PartsCacheFile {
  std::filesystem::path path;
  platform::FileStamp stamp;
};

// None when the file's metadata cannot be read: there is no cache to query.
std::optional<PartsCacheFile> find_parts_cache(const std::optional<std::filesystem::path>& named,
                                              const ServerContext& ctx);

// "JLCPCB database not found. Run download_jlcpcb_database first.", as a
// plain error text.
CallToolResult missing_parts_cache_result();

// The query-cache key: the tool name, the cache path and the fields, joined by
// '|', then the file's size and modification time, so that an answer read
// from one download is never served once another has replaced it.
std::string query_key(std::string_view tool, const PartsCacheFile& cache,
                      std::initializer_list<std::string_view> fields);

// A stored answer (which has no key `cached`) with `cached` set, as the
// compact JSON text result.
CallToolResult query_answer(json answer, bool cached);

}  // namespace tolvane::core::integration
