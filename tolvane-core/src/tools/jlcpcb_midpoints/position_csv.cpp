// The rewrite of kicad-cli's CSV position file with the pad-centre
// placements. Every row must still hold the anchor the centres were read
// with (PosY counts upwards, so it is the negated board y); a file exported
// from another state of the board is refused rather than half corrected.
#include <charconv>
#include <cmath>

#include "tolvane_core/tools/jlcpcb_midpoints.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core::jlcpcb {

namespace {

// Reads the whole position file into records, checks it against the midpoints and writes a new CSV
// text. The column positions come from the header, and each later row is looked up by its
// designator, compared with the stored anchor and only then changed. The first failure ends the
// rewrite with an error and no partial text. Rows keep their order, and the midpoints used are
// returned in that same order, one for each row.
constexpr double kAnchorTolerance = 0.000001;
constexpr double kMovedTolerance = 0.000000001;

// The result is a view into the caller's text, so it must not outlive that text.
std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// RFC 4180 records: comma-separated, fields optionally in double quotes (a
// doubled quote inside stands for one, and a quoted field may hold commas and
// line breaks); a line with nothing on it is no record.
Result<std::vector<std::vector<std::string>>> read_records(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  bool in_quotes = false;
  bool was_quoted = false;  // the field so far is a closed quoted text
  std::size_t line = 1;
  auto where = [&] { return "position CSV line " + std::to_string(line) + ": "; };
  auto end_field = [&] {
    // Blanks are trimmed from quoted fields too, so a quoted " R1 " is looked up as R1.
    record.push_back(std::string(trimmed(field)));
    field.clear();
    was_quoted = false;
  };
  auto end_record = [&] {
    // A lone pair of quotes makes a record with one empty field, because was_quoted is set
    // although the field is empty. After a trailing comma the record is not empty, so the last,
    // empty field is still added.
    if (!record.empty() || !field.empty() || was_quoted) {
      end_field();
      records.push_back(std::move(record));
    }
    // Also puts the record back into a known empty state after the move.
    record.clear();
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quotes) {
      if (c != '"') {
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
      // A carriage return followed by a line feed is one line end, so the line number rises once
      // and no empty line is seen between them.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      ++line;
    } else if (c == '"') {
      // Blanks before an opening quote are allowed and dropped by the clear below. Other text, or
      // a quoted part that has already closed, makes the quote an error.
      if (was_quoted || !trimmed(field).empty()) return fail(where() + "a quote inside an unquoted field");
      field.clear();
      in_quotes = was_quoted = true;
    } else if (was_quoted) {
      if (c != ' ' && c != '\t') return fail(where() + "text after a closing quote");
    } else {
      field += c;
    }
  }
  if (in_quotes) return fail("position CSV ends inside a quoted field");
  // Takes in a last line that has no line break; after a final line break it adds nothing.
  end_record();
  return records;
}

void write_field(std::string& out, std::string_view field) {
  // Quotes are written only where the content needs them, so a field "10k" quoted in the input
  // comes out as 10k.
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void write_record(std::string& out, const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += ',';
    write_field(out, fields[i]);
  }
  out += '\n';
}

Result<double> parse_coordinate(std::string_view text, std::string_view column) {
  std::string_view digits = text;
  // from_chars does not accept a leading plus sign, so it is taken off first. The number must use
  // up the whole text: 1.5mm is refused. Spellings of infinity and NaN do parse, which is why the
  // caller tests for finite values.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  const char* end = digits.data() + digits.size();
  auto [at, ec] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || ec != std::errc() || at != end)
    return fail(std::string(column) + " '" + std::string(text) + "' is not a number");
  return value;
}

std::string six_decimals(double mm) {
  // Negating a board y of 0 gives a negative zero, which compares equal to 0 and is replaced by a
  // plain one here.
  if (mm == 0) mm = 0;  // no "-0.000000"
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, mm, std::chars_format::fixed, 6);
  return ec == std::errc() ? std::string(buffer, end) : std::string("nan");
}

}  // namespace

Result<std::size_t> position_column_index(const std::vector<std::string>& header, std::string_view column) {
  for (std::size_t i = 0; i < header.size(); ++i)
    if (trimmed(header[i]) == column) return i;
  return fail("missing position column " + std::string(column));
}

Result<RewrittenPositions> rewrite_position_csv_with_midpoints(std::string_view csv,
                                                               const MidpointsByDesignator& midpoints) {
  if (!text::is_valid_utf8(csv)) return fail("position CSV is not UTF-8 text");
  auto records = read_records(csv);
  if (!records) return std::unexpected(std::move(records).error());
  // An empty file gives an empty header, and the lookup of Ref then reports the missing column.
  const std::vector<std::string> header = records->empty() ? std::vector<std::string>{} : records->front();
  // Runs before any column is read, so an index found in the header is valid in every row. Record
  // 1 in the message is the first row after the header.
  for (std::size_t r = 1; r < records->size(); ++r)
    if ((*records)[r].size() != header.size())
      return fail("position CSV record " + std::to_string(r) + " has " + std::to_string((*records)[r].size()) +
                  " fields, the header " + std::to_string(header.size()));
  auto ref = position_column_index(header, "Ref");
  if (!ref) return std::unexpected(std::move(ref).error());
  auto pos_x = position_column_index(header, "PosX");
  if (!pos_x) return std::unexpected(std::move(pos_x).error());
  auto pos_y = position_column_index(header, "PosY");
  if (!pos_y) return std::unexpected(std::move(pos_y).error());

  RewrittenPositions out;
  write_record(out.csv, header);
  for (std::size_t r = 1; r < records->size(); ++r) {
    std::vector<std::string>& fields = (*records)[r];
    if (*ref >= fields.size()) return fail("missing designator");
    const std::string& designator = fields[*ref];
    auto found = midpoints.find(designator);
    // Every row needs a midpoint, but a midpoint without a row is passed over silently.
    if (found == midpoints.end()) return fail("no native midpoint for " + designator);
    const JlcpcbMidpoint& m = found->second;
    if (*pos_x >= fields.size()) return fail("missing PosX");
    auto x = parse_coordinate(fields[*pos_x], "PosX");
    if (!x) return std::unexpected(std::move(x).error());
    if (*pos_y >= fields.size()) return fail("missing PosY");
    auto y = parse_coordinate(fields[*pos_y], "PosY");
    if (!y) return std::unexpected(std::move(y).error());
    // The signs are opposite, so an anchor y of 50 and a PosY of -50 add up to 0 and agree. Values
    // that are not finite are tested first, because a comparison with NaN is false and would let
    // the row through.
    if (!std::isfinite(*x) || !std::isfinite(*y) || std::abs(*x - m.anchor_x_mm) > kAnchorTolerance ||
        std::abs(*y + m.anchor_y_mm) > kAnchorTolerance)
      return fail("CLI anchor disagrees with native snapshot for " + designator);
    // A coordinate that has not moved keeps its original text. With an anchor at x 10, y 20 and a
    // midpoint at x 10.5, y 20, PosX becomes 10.500000 and PosY stays as it was written.
    if (std::abs(m.midpoint_x_mm - m.anchor_x_mm) > kMovedTolerance) fields[*pos_x] = six_decimals(m.midpoint_x_mm);
    if (std::abs(m.midpoint_y_mm - m.anchor_y_mm) > kMovedTolerance) fields[*pos_y] = six_decimals(-m.midpoint_y_mm);
    write_record(out.csv, fields);
    out.rows.push_back(m);
  }
  return out;
}

}  // namespace tolvane::core::jlcpcb
