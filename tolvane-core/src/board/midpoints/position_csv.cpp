// The rewrite of kicad-cli's CSV position file with the pad-centre
// placements. Every row must still hold the anchor the centres were read
// with (PosY counts upwards, so it is the negated board y); a file exported
// from another state of the board is refused rather than half corrected.
#include <charconv>
#include <cmath>

#include "tolvane_core/tool/csv.hpp"
#include "tolvane_core/board/jlcpcb_midpoints.hpp"

namespace tolvane::core::board {

namespace {

// In millimetres, so one nanometre: the step of the last digit that six_decimals writes.
constexpr double kAnchorTolerance = 0.000001;
// Far below the sixth decimal, so it only tells a centre that moved from one that equals its
// anchor.
constexpr double kMovedTolerance = 0.000000001;

// from_chars takes no leading plus, so one is dropped first. The whole text must be used up:
// "12.5" parses, "12.5mm" and an empty field fail. "nan" and "inf" do parse, which is why the
// caller tests for finite values.
Result<double> parse_coordinate(std::string_view text, std::string_view column) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  double value = 0;
  const char* end = digits.data() + digits.size();
  auto [at, ec] = std::from_chars(digits.data(), end, value);
  if (digits.empty() || ec != std::errc() || at != end)
    return fail(std::string(column) + " '" + std::string(text) + "' is not a number");
  return value;
}

std::string six_decimals(double mm) {
  if (mm == 0) mm = 0;  // no "-0.000000"
  char buffer[64];
  // to_chars ignores the locale, so the decimal sign is a point everywhere.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, mm, std::chars_format::fixed, 6);
  return ec == std::errc() ? std::string(buffer, end) : std::string("nan");
}

}  // namespace

// The first column whose trimmed header equals the name, with case counting. Columns may therefore
// stand in any order.
Result<std::size_t> position_column_index(const std::vector<std::string>& header, std::string_view column) {
  for (std::size_t i = 0; i < header.size(); ++i)
    if (csv::trimmed(header[i]) == column) return i;
  return fail("missing position column " + std::string(column));
}

// Rows keep their order, and out.rows gets one entry for each data row written to out.csv. The
// first row that fails ends the whole rewrite with its error.
Result<RewrittenPositions> rewrite_position_csv_with_midpoints(std::string_view text,
                                                               const MidpointsByDesignator& midpoints) {
  TOLVANE_ASSIGN_OR_RETURN(auto table, csv::read_table(text));
  const std::vector<std::string>& header = table.header;
  TOLVANE_ASSIGN_OR_RETURN(auto ref, position_column_index(header, "Ref"));
  TOLVANE_ASSIGN_OR_RETURN(auto pos_x, position_column_index(header, "PosX"));
  TOLVANE_ASSIGN_OR_RETURN(auto pos_y, position_column_index(header, "PosY"));

  RewrittenPositions out;
  csv::append_record(out.csv, header);
  for (std::vector<std::string>& fields : table.records) {
    if (ref >= fields.size()) return fail("missing designator");
    // A reference into the row, still valid in the messages below because only the two coordinate
    // fields are overwritten, later.
    const std::string& designator = fields[ref];
    auto found = midpoints.find(designator);
    if (found == midpoints.end()) return fail("no native midpoint for " + designator);
    const JlcpcbMidpoint& m = found->second;
    if (pos_x >= fields.size()) return fail("missing PosX");
    TOLVANE_ASSIGN_OR_RETURN(auto x, parse_coordinate(fields[pos_x], "PosX"));
    if (pos_y >= fields.size()) return fail("missing PosY");
    TOLVANE_ASSIGN_OR_RETURN(auto y, parse_coordinate(fields[pos_y], "PosY"));
    // An anchor at board y 50 must read -50 here, so the sum is 0. The finite test is needed
    // because a NaN compares false with > and would pass as agreeing.
    if (!std::isfinite(x) || !std::isfinite(y) || std::abs(x - m.anchor_x_mm) > kAnchorTolerance ||
        std::abs(y + m.anchor_y_mm) > kAnchorTolerance)
      return fail("CLI anchor disagrees with native snapshot for " + designator);
    // An axis that did not move keeps its text exactly as exported. A centre at board y 50.25 with
    // its anchor at 50 is written as "-50.250000".
    if (std::abs(m.midpoint_x_mm - m.anchor_x_mm) > kMovedTolerance) fields[pos_x] = six_decimals(m.midpoint_x_mm);
    if (std::abs(m.midpoint_y_mm - m.anchor_y_mm) > kMovedTolerance) fields[pos_y] = six_decimals(-m.midpoint_y_mm);
    csv::append_record(out.csv, fields);
    out.rows.push_back(m);
  }
  return out;
}

}  // namespace tolvane::core::board
