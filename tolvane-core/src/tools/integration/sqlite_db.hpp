// A thin owner of one SQLite connection and its statements for the parts
// cache. Every failure carries SQLite's own message, which the tools report
// as it stands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_platform/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tolvane::core::integration {

class SqliteStatement {
 public:
  SqliteStatement() = default;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  SqliteStatement(SqliteStatement&& other) noexcept;
  SqliteStatement& operator=(SqliteStatement&& other) noexcept;
  ~SqliteStatement();

  enum class ColumnType { integer, real, text, blob, null };

  Status bind_text(int index, std::string_view value);
  // The number of the highest parameter the statement names.
  int parameter_count() const;
  // True with a row to read, false when the statement is done.
  Result<bool> step();
  std::int64_t column_int64(int column) const;
  double column_double(int column) const;
  // The storage class of the column's value in the current row.
  ColumnType column_type(int column) const;
  // The column's name as the statement gives it.
  std::string column_name(int column) const;
  // The column as text; none for NULL.
  std::optional<std::string> column_text(int column) const;

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

class SqliteDb {
 public:
  enum class Mode { read_only, read_write_create };

  // Opens the file itself (never a URI). `untrusted` sets SQLite's defensive
  // mode and turns trusted_schema off, for a file of outside origin whose
  // schema must not reach functions or corrupt anything through SQL.
  static Result<SqliteDb> open(const std::filesystem::path& path, Mode mode, bool untrusted = false);
  // Opens a file: URI; the connection then also takes URIs in ATTACH.
  static Result<SqliteDb> open_uri(const std::string& uri, Mode mode);

  SqliteDb(SqliteDb&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  SqliteDb& operator=(SqliteDb&& other) noexcept;
  ~SqliteDb();

  Status exec(const char* sql);
  Result<SqliteStatement> prepare(std::string_view sql);
  // The rows the last INSERT, UPDATE or DELETE changed.
  std::int64_t changes() const;
  // Defensive mode and trusted_schema off, from now on.
  Status distrust_schema();
  sqlite3* handle() const { return db_; }

 private:
  explicit SqliteDb(sqlite3* db) : db_(db) {}
  static Result<SqliteDb> open_with_flags(const std::string& name, Mode mode, int extra_flags, bool untrusted);
  sqlite3* db_ = nullptr;
};

// A file: URI that names the path with the given query (such as "mode=ro"),
// every byte outside the unreserved set percent-encoded.
std::string sqlite_file_uri(const std::filesystem::path& path, std::string_view query);

}  // namespace tolvane::core::integration
