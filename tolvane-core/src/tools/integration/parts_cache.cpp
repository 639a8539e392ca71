/*
 * Builds the local parts database from a downloaded feed and answers questions about the finished
 * file. A build checks the feed's schema on a read-only connection, creates the new file, attaches
 * the feed to it and copies the rows in one transaction, then counts and checks the result before
 * reporting success. The stats tool resolves the path, reads the file's metadata and only then
 * opens the database to count its parts. Failures are returned to the caller, and a failed build
 * may leave a partial file at the new path for the caller to discard.
 */
#include "tools/integration/parts_cache.hpp"

#include <array>
#include <set>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/integration/integration_tools.hpp"
#include "tools/integration/sqlite_db.hpp"

namespace tolvane::core::integration {
namespace fs = std::filesystem;

namespace {

// In the order a missing-column message names them.
constexpr std::array<const char*, 11> kFeedColumns = {
    "LCSC Part", "First Category", "Second Category", "MFR.Part", "Package", "Manufacturer",
    "Library Type", "Description", "Datasheet", "Price", "Stock"};

// Columns are named as kPartColumns and the part search expect, so renaming one here breaks those
// queries. There is no IF NOT EXISTS: a file that already has this table makes the build fail. The
// primary key also gives the lookup by LCSC its index.
constexpr const char* kCreateComponents = R"sql(
CREATE TABLE components (
  LCSC TEXT NOT NULL PRIMARY KEY,
  MFR_Part TEXT NOT NULL,
  Package TEXT NOT NULL,
  Manufacturer TEXT NOT NULL,
  Library_Type TEXT NOT NULL,
  Description TEXT NOT NULL,
  Datasheet TEXT NOT NULL,
  Price REAL NOT NULL,
  Stock INTEGER NOT NULL,
  Category TEXT NOT NULL
);
PRAGMA user_version = 1;
)sql";

// A value the feed lacks becomes the empty text, or 0 for Price and Stock. A
// tiered price ("1-9:0.05,10-99:0.04") gives the price of its first tier.
constexpr const char* kCopyParts = R"sql(
INSERT INTO components
  (LCSC, MFR_Part, Package, Manufacturer, Library_Type, Description, Datasheet, Price, Stock, Category)
SELECT
  COALESCE("LCSC Part", ''),
  COALESCE("MFR.Part", ''),
  COALESCE("Package", ''),
  COALESCE("Manufacturer", ''),
  COALESCE("Library Type", ''),
  COALESCE("Description", ''),
  COALESCE("Datasheet", ''),
  CASE WHEN instr(COALESCE("Price", ''), ':') > 0
       THEN CAST(substr("Price", instr("Price", ':') + 1) AS REAL)
       ELSE CAST(COALESCE(NULLIF("Price", ''), '0') AS REAL) END,
  CAST(COALESCE(NULLIF("Stock", ''), '0') AS INTEGER),
  CASE WHEN COALESCE("First Category", '') = '' THEN COALESCE("Second Category", '')
       WHEN COALESCE("Second Category", '') = '' THEN "First Category"
       ELSE "First Category" || ' / ' || "Second Category" END
FROM upstream.parts
)sql";

// The pair (Library_Type, Stock) fits the search's filters in that order: an equality on the type,
// then a range on the stock.
constexpr const char* kCreateIndexes = R"sql(
CREATE INDEX components_mfr_part_idx ON components (MFR_Part);
CREATE INDEX components_package_idx ON components (Package);
CREATE INDEX components_library_stock_idx ON components (Library_Type, Stock);
CREATE INDEX components_category_idx ON components (Category);
)sql";

// The feed's `parts` must be a table with every column the copy reads. A view
// is refused: its body would run inside the build, and it is no part of a feed.
Status check_feed_schema(const fs::path& feed_path) {
  TOLVANE_ASSIGN_OR_RETURN(auto feed, SqliteDb::open(feed_path, SqliteDb::Mode::read_only, /*untrusted=*/true));
  // SQLite matches table names without regard to case, so this query must too, or a view named
  // "Parts" would slip past it. When there is no such name at all, no row comes back and the
  // column check below reports the eleven columns as missing.
  TOLVANE_ASSIGN_OR_RETURN(auto kind, feed.prepare("SELECT type FROM sqlite_master WHERE name = 'parts' COLLATE NOCASE AND type IN ('table', 'view')"));
  TOLVANE_ASSIGN_OR_RETURN(auto row, kind.step());
  if (row && kind.column_text(0).value_or("") != "table")
    return fail("JLCPCB feed 'parts' must be a table, not a " + kind.column_text(0).value_or("view"));

  TOLVANE_ASSIGN_OR_RETURN(auto info, feed.prepare("PRAGMA table_info(parts)"));
  std::set<std::string> names;
  while (true) {
    TOLVANE_ASSIGN_OR_RETURN(auto more, info.step());
    if (!more) break;
    // Column 1 of table_info is the column's name. The set compares exactly, so "stock" does not
    // count as "Stock".
    if (auto name = info.column_text(1)) names.insert(*name);
  }
  std::string missing;
  // The loop runs to the end instead of stopping at the first gap, so one message names each
  // missing column.
  for (const char* column : kFeedColumns) {
    if (names.contains(column)) continue;
    if (!missing.empty()) missing += ", ";
    missing += column;
  }
  if (!missing.empty()) return fail("JLCPCB feed schema is missing required columns: " + missing);
  return ok();
}

Result<std::int64_t> single_integer(SqliteDb& db, const char* sql) {
  TOLVANE_ASSIGN_OR_RETURN(auto stmt, db.prepare(sql));
  TOLVANE_ASSIGN_OR_RETURN(auto row, stmt.step());
  // A COUNT(*) gives one row even for an empty table, so no row is an error here and not a zero.
  if (!row) return fail("no result from " + std::string(sql));
  return stmt.column_int64(0);
}

Result<std::int64_t> copy_feed(SqliteDb& db, const fs::path& feed_path) {
  // Fast and unjournalled: the file is new, in a folder of this call's own,
  // and is thrown away whole on any failure.
  TOLVANE_TRY(db.exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; PRAGMA temp_store = MEMORY;"));
  TOLVANE_TRY(db.distrust_schema());
  {
    TOLVANE_ASSIGN_OR_RETURN(auto attach, db.prepare("ATTACH DATABASE ?1 AS upstream"));
    // The feed's path is bound, so quotes in it cannot break the statement. SQLite honours mode=ro
    // only when URI names are enabled for this connection.
    TOLVANE_TRY(attach.bind_text(1, sqlite_file_uri(feed_path, "mode=ro")));
    TOLVANE_TRY(attach.step());
  }
  TOLVANE_TRY(db.exec("BEGIN DEFERRED"));
  // Runs one step and on failure sends ROLLBACK, whose own result is dropped so that the caller
  // sees the step's error. It neither begins nor commits, so it belongs between BEGIN and COMMIT.
  auto in_transaction = [&](auto&& step) -> Status {
    Status s = step();
    if (!s) (void)db.exec("ROLLBACK");
    return s;
  };
  TOLVANE_TRY(in_transaction([&] { return db.exec(kCreateComponents); }));
  std::int64_t inserted = 0;
  TOLVANE_TRY(in_transaction([&]() -> Status {
    // A plain INSERT: two feed rows with the same number, or two without one (both become ''),
    // break the primary key and fail the build. For a tiered price the cast gets "0.05,10-99:0.04"
    // and reads only the leading number, 0.05.
    TOLVANE_TRY(db.exec(kCopyParts));
    // SQLite reports the rows of the latest INSERT, UPDATE or DELETE, so the count is taken
    // straight after the copy.
    inserted = db.changes();
    return ok();
  }));
  // Built after the rows are in, which costs less than updating four indexes with each inserted
  // row.
  TOLVANE_TRY(in_transaction([&] { return db.exec(kCreateIndexes); }));
  TOLVANE_TRY(in_transaction([&] { return db.exec("COMMIT"); }));
  // Must follow the COMMIT, because SQLite refuses both to detach a database and to change
  // synchronous inside a transaction.
  TOLVANE_TRY(db.exec("DETACH DATABASE upstream; PRAGMA synchronous = FULL;"));
  return inserted;
}

}  // namespace

// A path named in the call wins over the server's option, which wins over the default file in the
// state folder. Whether the file exists is not tested here.
fs::path resolve_jlcpcb_db_path(const std::optional<fs::path>& named, const ServerContext& ctx) {
  if (named) return *named;
  if (ctx.options.jlcpcb_db_path) return *ctx.options.jlcpcb_db_path;
  return app_state_dir() / platform::utf8_path(kJlcpcbDatabaseFileName);
}

std::string path_text(const fs::path& path) {
  std::string text = platform::path_bytes(path);
  // JSON text must be UTF-8, so a path with other bytes is reported as the empty text.
  return text::is_valid_utf8(text) ? text : std::string();
}

Result<std::int64_t> build_jlcpcb_database(const fs::path& feed_path, const fs::path& new_path) {
  // Checked before the new file is opened, so a feed with a wrong schema leaves nothing behind at
  // new_path.
  TOLVANE_TRY(check_feed_schema(feed_path));
  TOLVANE_ASSIGN_OR_RETURN(auto db, SqliteDb::open_uri(sqlite_file_uri(new_path, ""), SqliteDb::Mode::read_write_create));
  TOLVANE_ASSIGN_OR_RETURN(auto inserted, copy_feed(db, feed_path));
  TOLVANE_ASSIGN_OR_RETURN(auto count, single_integer(db, "SELECT COUNT(*) FROM components"));
  if (inserted == 0 || count <= 0) return fail("JLCPCB feed did not contain any components");
  TOLVANE_ASSIGN_OR_RETURN(auto check, db.prepare("PRAGMA quick_check"));
  TOLVANE_ASSIGN_OR_RETURN(auto row, check.step());
  // quick_check answers a sound file with the single row "ok"; otherwise its first row describes a
  // problem and becomes the message. No row gives an empty verdict, which also fails.
  std::string verdict = row ? check.column_text(0).value_or("") : "";
  if (verdict != "ok") return fail("Generated JLCPCB database failed validation: " + verdict);
  return count;
}

Result<std::int64_t> count_components_job(const fs::path& path) {
  // Read-only mode keeps a missing file from being created as an empty database by a mere count.
  TOLVANE_ASSIGN_OR_RETURN(auto db, SqliteDb::open(path, SqliteDb::Mode::read_only));
  return single_integer(db, "SELECT COUNT(*) FROM components");
}

Result<StatsRequest> read_stats(const json& args) {
  StatsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.output_path, optional_path_arg(args, "output_path"));
  return request;
}

ToolAnswer jlcpcb_database_stats_body(const StatsRequest& request, const ServerContext& ctx) {
  const fs::path path = resolve_jlcpcb_db_path(request.output_path, ctx);
  auto& files = platform::file_system();
  // A file whose metadata cannot be read is answered as a normal result with exists false, not as
  // an error.
  if (!files.path_info(path))
    return json_text_result({{"exists", false}, {"note", "Run download_jlcpcb_database to fetch the parts database"}});
  auto info = files.path_info(path);
  if (!info)
    return fail("Cannot read the metadata of '" + platform::display_path(path) +
                "': " + platform::os_error_text(info.error()));
  // A file that exists but has no components table ends in an error here, not in a part_count of
  // 0.
  TOLVANE_ASSIGN_OR_RETURN(auto count, count_components_job(path));
  return json_text_result(
      {{"exists", true}, {"path", path_text(path)}, {"size_bytes", info->size}, {"part_count", count}});
}

}  // namespace tolvane::core::integration
