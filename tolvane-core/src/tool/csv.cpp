// RFC 4180 records, read in one pass and written with the least quoting.
#include "tolvane_core/tool/csv.hpp"

#include "tolvane_platform/text.hpp"

namespace tolvane::core::csv {

// Narrows the view without copying, so the result lives only as long as the caller's text.
std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

Result<Table> read_table(std::string_view text) {
  if (!text::is_valid_utf8(text)) return fail("CSV text is not valid UTF-8");
  std::vector<Record> records;
  Record record;
  std::string field;
  bool in_quotes = false;
  bool was_quoted = false;  // the field so far is a closed quoted text
  std::size_t line = 1;
  auto where = [&] { return "CSV line " + std::to_string(line) + ": "; };
  // Every field is trimmed here, quoted or not, and the quote state is reset for the next one.
  auto end_field = [&] {
    record.push_back(std::string(trimmed(field)));
    field.clear();
    was_quoted = false;
  };
  auto end_record = [&] {
    // A blank line leaves nothing behind and yields no record, while a line holding only `""` has
    // was_quoted set and yields one empty field.
    if (!record.empty() || !field.empty() || was_quoted) {
      end_field();
      records.push_back(std::move(record));
    }
    // A moved-from vector has unspecified contents, so it is cleared before reuse.
    record.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      if (c != '"') {
        // A newline inside quotes belongs to the field but still counts for the line number in
        // errors.
        if (c == '\n') ++line;
        field += c;
      } else if (i + 1 < text.size() && text[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        in_quotes = false;
      }
    } else if (c == ',') {
      end_field();
    } else if (c == '\n' || c == '\r') {
      end_record();
      // Skipping the LF of a CRLF pair keeps the pair from counting as two lines.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++line;
    } else if (c == '"') {
      if (was_quoted || !trimmed(field).empty()) return fail(where() + "a quote inside an unquoted field");
      // Drops the blanks that stood before the opening quote.
      field.clear();
      in_quotes = was_quoted = true;
    } else if (was_quoted) {
      if (c != ' ' && c != '\t') return fail(where() + "text after a closing quote");
    } else {
      field += c;
    }
  }
  if (in_quotes) return fail("CSV text ends inside a quoted field");
  // The last record needs no newline; after a final newline this adds nothing.
  end_record();

  Table table;
  if (records.empty()) return table;
  table.header = std::move(records.front());
  for (std::size_t r = 1; r < records.size(); ++r) {
    // r counts data records from 1 and passes over blank lines, so it is not a line number.
    if (records[r].size() != table.header.size())
      return fail("CSV record " + std::to_string(r) + " has " + std::to_string(records[r].size()) +
                  " fields, the header " + std::to_string(table.header.size()));
    table.records.push_back(std::move(records[r]));
  }
  return table;
}

void append_record(std::string& out, const Record& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    const std::string& field = fields[i];
    // Only a comma, quote or line break forces quoting: `a"b` is written as `"a""b"`, `a b` as it
    // stands.
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
      out += field;
      continue;
    }
    out += '"';
    for (char c : field) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
}

}  // namespace tolvane::core::csv
