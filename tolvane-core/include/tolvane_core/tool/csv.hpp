// The comma-separated files the exports read back (kicad-cli's position
// file, the BOM) and write (the JLCPCB placement list): RFC 4180 quoting, the
// first record a header, every field trimmed of surrounding white space, and
// every record as long as the header. Written fields are quoted only when they
// need it, and every record ends with a single line feed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"

namespace tolvane::core::csv {

using Record = std::vector<std::string>;

struct Table {
  Record header;  // empty for an empty text
  std::vector<Record> records;
};

// UTF-8 text only; a line with nothing on it is no record.
Result<Table> read_table(std::string_view text);

// A field in double quotes only when it holds a comma, a double quote, a
// carriage return or a line feed (a quote inside doubled).
void append_record(std::string& out, const Record& fields);

std::string_view trimmed(std::string_view text);

}  // namespace tolvane::core::csv
