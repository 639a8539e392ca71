/*
 * Wraps SQLite's C calls so that failures come back as errors and handles are released by
 * destructors. Both ways of opening a connection meet in open_with_flags; a statement is then
 * prepared from it, its parameters are bound, and step moves to each row before the column readers
 * look at it. A statement borrows its connection's pointer for error messages, so the SqliteDb
 * must still be open when a bind or step fails. The URI builder at the end only makes text.
 */
#include "tools/integration/sqlite_db.hpp"

#include <sqlite3.h>

#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core::integration {
namespace {

std::unexpected<Error> sqlite_failure(sqlite3* db, int code) {
  // The connection's message describes its most recent call, so it must be read before anything
  // else runs on it. Without a handle only the general text for the code is left.
  if (db != nullptr) return fail(sqlite3_errmsg(db));
  return fail(sqlite3_errstr(code));
}

}  // namespace

SqliteStatement::SqliteStatement(SqliteStatement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) {
  // The emptied source then finalizes nothing, so the statement is released once.
  other.stmt_ = nullptr;
}

SqliteStatement& SqliteStatement::operator=(SqliteStatement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

SqliteStatement::~SqliteStatement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Status SqliteStatement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's text may go away before
  // step. Parameters count from 1, columns from 0.
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return sqlite_failure(db_, rc);
  return ok();
}

Result<bool> SqliteStatement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return sqlite_failure(db_, rc);
}

int SqliteStatement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

std::int64_t SqliteStatement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

double SqliteStatement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }

SqliteStatement::ColumnType SqliteStatement::column_type(int column) const {
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}

std::string SqliteStatement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name ? name : "";
}

std::optional<std::string> SqliteStatement::column_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The size is asked for after the text, because reading the text may convert the value and
  // change its length. Building the string from the size keeps zero bytes inside it.
  int size = sqlite3_column_bytes(stmt_, column);
  return std::string(text ? text : "", static_cast<std::size_t>(size));
}

Result<SqliteDb> SqliteDb::open(const std::filesystem::path& path, Mode mode, bool untrusted) {
  return open_with_flags(platform::path_bytes(path), mode, 0, untrusted);
}

Result<SqliteDb> SqliteDb::open_uri(const std::string& uri, Mode mode) {
  return open_with_flags(uri, mode, SQLITE_OPEN_URI, false);
}

Result<SqliteDb> SqliteDb::open_with_flags(const std::string& name, Mode mode, int extra_flags, bool untrusted) {
  int flags = mode == Mode::read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags | extra_flags, nullptr);
  // The handle gets its owner before the result is checked, since SQLite usually gives one even
  // when opening fails and it must still be closed. The return value is made while db is alive, so
  // the message can be read.
  SqliteDb db(raw);
  if (rc != SQLITE_OK) return sqlite_failure(raw, rc);
  if (untrusted) TOLVANE_TRY(db.distrust_schema());
  return db;
}

SqliteDb& SqliteDb::operator=(SqliteDb&& other) noexcept {
  if (this != &other) {
    if (db_) sqlite3_close_v2(db_);
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

SqliteDb::~SqliteDb() {
  // The v2 close accepts statements that are not yet finalized and frees the connection after the
  // last of them, so destruction order cannot leak it.
  if (db_) sqlite3_close_v2(db_);
}

Status SqliteDb::exec(const char* sql) {
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return sqlite_failure(db_, rc);
  return ok();
}

Result<SqliteStatement> SqliteDb::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in a zero byte. Only the first
  // statement in the text is compiled; the ignored tail pointer would show where the rest begins.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return sqlite_failure(db_, rc);
  }
  return SqliteStatement(db_, stmt);
}

std::int64_t SqliteDb::changes() const { return sqlite3_changes64(db_); }

Status SqliteDb::distrust_schema() {
  int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  if (rc != SQLITE_OK) return sqlite_failure(db_, rc);
  rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  if (rc != SQLITE_OK) return sqlite_failure(db_, rc);
  return ok();
}


std::string sqlite_file_uri(const std::filesystem::path& path, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text = platform::path_bytes(path.generic_string<std::filesystem::path::value_type>());
  // The empty authority, then the absolute path (a drive-letter path gets
  // its own leading slash: file:///C:/...).
  std::string uri = "file://";
  if (text.empty() || text.front() != '/') uri += '/';
  for (unsigned char c : text) {
    // A question mark or number sign in a file name would end the path part of the URI, so both
    // are encoded. A space, byte 0x20, splits into 2 and 0 and becomes %20.
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~' || c == '/' || c == ':';
    if (plain) {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += kHex[c >> 4];
      uri += kHex[c & 0xF];
    }
  }
  if (!query.empty()) {
    uri += '?';
    // The query is added unencoded, so the caller must pass it in URI form.
    uri += query;
  }
  return uri;
}

}  // namespace tolvane::core::integration
