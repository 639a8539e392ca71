// Feed databases for the parts-cache tests, built with SQLite from a table of
// rows, the way the parts feed publishes them (every column text).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tolvane_platform/utf8_path.hpp"

namespace integration_test {

namespace fs = std::filesystem;

inline const std::vector<std::string> kFeedColumns = {
    "LCSC Part", "First Category", "Second Category", "MFR.Part", "Package", "Solder Joint", "Manufacturer",
    "Library Type", "Description", "Datasheet", "Price", "Stock"};

// One row of `parts`, by column name; a column left out is NULL.
using FeedRow = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline void exec_sql(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error(sql + ": " + text);
  }
}

inline std::string quoted_name(const std::string& name) { return "\"" + name + "\""; }

// A feed database whose table `parts` has the given columns and rows; `setup`
// runs first (for a feed with a view or extra tables).
inline void write_feed(const fs::path& path, const std::vector<FeedRow>& rows,
                       const std::vector<std::string>& columns = kFeedColumns, const std::string& setup = "") {
  sqlite3* db = nullptr;
  if (sqlite3_open(tolvane::platform::path_bytes(path).c_str(), &db) != SQLITE_OK) throw std::runtime_error("open " + path.string());
  if (!setup.empty()) exec_sql(db, setup);
  if (!columns.empty()) {
    std::string create = "CREATE TABLE parts (";
    for (std::size_t i = 0; i < columns.size(); ++i) create += (i ? ", " : "") + quoted_name(columns[i]) + " TEXT";
    exec_sql(db, create + ")");
  }
  for (const auto& row : rows) {
    std::string names, values;
    for (const auto& [name, value] : row) {
      if (!names.empty()) names += ", ", values += ", ";
      names += quoted_name(name);
      if (!value) {
        values += "NULL";
        continue;
      }
      char* q = sqlite3_mprintf("%Q", value->c_str());
      values += q;
      sqlite3_free(q);
    }
    exec_sql(db, "INSERT INTO parts (" + names + ") VALUES (" + values + ")");
  }
  sqlite3_close(db);
}

inline FeedRow part(const std::string& lcsc, const std::string& price = "0.01", const std::string& stock = "100") {
  return {{"LCSC Part", lcsc},
          {"First Category", "Resistors"},
          {"Second Category", "Chip Resistor - Surface Mount"},
          {"MFR.Part", "R-" + lcsc},
          {"Package", "0402"},
          {"Solder Joint", "2"},
          {"Manufacturer", "UNI-ROYAL"},
          {"Library Type", "Basic"},
          {"Description", "10k resistor"},
          {"Datasheet", "https://example.com/" + lcsc + ".pdf"},
          {"Price", price},
          {"Stock", stock}};
}

// Runs a query on a built cache and gives the first column of every row as text.
inline std::vector<std::string> query_column(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(tolvane::platform::path_bytes(path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("open " + path.string());
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    std::string message = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(sql + ": " + message);
  }
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const unsigned char* text = sqlite3_column_text(stmt, 0);
    out.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

}  // namespace integration_test

namespace integration_test {

inline std::uint32_t crc32_of(const std::string& data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return crc ^ 0xFFFFFFFFu;
}

// One stored entry of a hand-made ZIP archive; the declared size and CRC
// default to the data's own and can be made to lie.
struct ZipEntry {
  std::string name;
  std::string data;
  std::optional<std::uint64_t> declared_size;
  std::optional<std::uint32_t> declared_crc;
};

// A ZIP archive of stored entries. A declared size that does not fit 32 bits
// is written the ZIP64 way (0xFFFFFFFF and an extra field).
inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  auto u16 = [](std::string& out, std::uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  };
  auto u32 = [&](std::string& out, std::uint32_t v) {
    u16(out, v & 0xFFFF);
    u16(out, v >> 16);
  };
  auto u64 = [&](std::string& out, std::uint64_t v) {
    u32(out, static_cast<std::uint32_t>(v));
    u32(out, static_cast<std::uint32_t>(v >> 32));
  };
  std::string body, central;
  for (const auto& e : entries) {
    const std::uint64_t size = e.declared_size.value_or(e.data.size());
    const std::uint32_t crc = e.declared_crc.value_or(crc32_of(e.data));
    const bool zip64 = size >= 0xFFFFFFFFull;
    const std::uint32_t offset = static_cast<std::uint32_t>(body.size());
    std::string local_extra, central_extra;
    if (zip64) {
      u16(local_extra, 1), u16(local_extra, 16), u64(local_extra, size), u64(local_extra, e.data.size());
      u16(central_extra, 1), u16(central_extra, 8), u64(central_extra, size);
    }
    const std::uint16_t version = zip64 ? 45 : 20;
    u32(body, 0x04034b50), u16(body, version), u16(body, 0), u16(body, 0), u16(body, 0), u16(body, 0x21);
    u32(body, crc), u32(body, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(e.data.size()));
    u32(body, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size));
    u16(body, static_cast<std::uint32_t>(e.name.size())), u16(body, static_cast<std::uint32_t>(local_extra.size()));
    body += e.name + local_extra + e.data;
    u32(central, 0x02014b50), u16(central, version), u16(central, version), u16(central, 0), u16(central, 0);
    u16(central, 0), u16(central, 0x21), u32(central, crc), u32(central, static_cast<std::uint32_t>(e.data.size()));
    u32(central, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size));
    u16(central, static_cast<std::uint32_t>(e.name.size())), u16(central, static_cast<std::uint32_t>(central_extra.size()));
    u16(central, 0), u16(central, 0), u16(central, 0), u32(central, 0), u32(central, offset);
    central += e.name + central_extra;
  }
  std::string out = body + central;
  u32(out, 0x06054b50), u16(out, 0), u16(out, 0), u16(out, static_cast<std::uint32_t>(entries.size()));
  u16(out, static_cast<std::uint32_t>(entries.size())), u32(out, static_cast<std::uint32_t>(central.size()));
  u32(out, static_cast<std::uint32_t>(body.size())), u16(out, 0);
  return out;
}

}  // namespace integration_test
