/*
 * Table-driven tests for the numeric rules of value_ranges.hpp: which values are taken, the exact
 * refusal text for the rest, and the digits written for what is kept. Most tests loop over rows of
 * input and expected result and stream the input into the assertion, so a failing row names
 * itself. Angles are checked first, then the range of each ValueKind, then the rounding to a
 * file's resolution, and last the decimal form. Refusal texts are compared whole, so a reworded
 * message in the library has to be changed here too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tolvane_sexp/value_ranges.hpp"

using namespace tolvane::sexp;

// The result lies in 0 to 270 whatever the turn count or sign: -450 plus two turns is 270. A tiny
// error is forgiven, so 89.9999999999 becomes 90, while 89.9 is refused. Infinity and NaN have no
// angle and must give nullopt.
TEST(RightAngle, MultiplesOfNinetyComeToOneOfKicadsFourAngles) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double asked;
    // nullopt means that the angle is refused.
    std::optional<double> stored;
  };
  for (const Case& c : std::vector<Case>{{0, 0},
                                         {-0.0, 0},
                                         {90, 90},
                                         {-90, 270},
                                         {360, 0},
                                         {450, 90},
                                         {-450, 270},
                                         {-180, 180},
                                         {720, 0},
                                         {89.9999999999, 90},
                                         {-360.0000000001, 0},
                                         {45, std::nullopt},
                                         {-1, std::nullopt},
                                         {90.5, std::nullopt},
                                         {89.9, std::nullopt},
                                         {inf, std::nullopt},
                                         {std::nan(""), std::nullopt}}) {
    auto got = right_angle(c.asked);
    EXPECT_EQ(got, c.stored) << c.asked;
    // EXPECT_EQ finds -0.0 equal to 0.0, so the sign bit needs its own check; without it a
    // negative zero could pass unnoticed.
    if (got) {
      EXPECT_FALSE(std::signbit(*got)) << c.asked;
    }
  }
  // A huge number is a multiple of 90 or not, exactly: 45·2^60 is a whole
  // number of turns, 2^60 leaves 136 degrees.
  EXPECT_EQ(right_angle(std::ldexp(45.0, 60)), 0.0);
  // ldexp changes only the exponent, so both huge inputs are exact and the remainder must be exact
  // too: 136 is 46 past 90, hence no right angle.
  EXPECT_EQ(right_angle(std::ldexp(1.0, 60)), std::nullopt);
}

TEST(KicadLoadsSymbolAngle, TheWholeDegreesMustBeOneOfFour) {
  // The fraction is cut off towards zero before the comparison: 270.9 counts as 270 and -0.5 as 0,
  // where rounding down would give -1 and a refusal.
  for (double a : {0.0, 90.0, 180.0, 270.0, 90.5, 270.9, -0.5}) EXPECT_TRUE(kicad_loads_symbol_angle(a)) << a;
  // Unlike right_angle, nothing is brought into one turn here, so -90 and 360 are refused. The
  // 1e300 rows hold the check to a plain false for values that no integer type can take.
  for (double a : {-90.0, 45.0, 360.0, -1.0, 1e300, -1e300, std::nan("")})
    EXPECT_FALSE(kicad_loads_symbol_angle(a)) << a;
}

// Rows sit on both sides of the limits, so that a bound which turns from inclusive to exclusive,
// or the reverse, shows up: width refuses 0 where clearance and thickness take it.
TEST(ValueProblem, EachKindHasItsRangeAndItsText) {
  // 2147.483647 mm is 2147483647 steps of 0.000001 mm, the same digits as the upper limit of the
  // whole kind below.
  const std::string coordinate = "must be within \u00b12147.483647 mm, KiCad's coordinate range";
  const std::string right = "must be a multiple of 90 degrees within \u00b13600: KiCad stores this angle as 0, 90, 180 or 270 only";
  const std::string angle = "must be within \u00b13600 degrees";
  const std::string size = "must be within 0.001 mm and 250 mm, KiCad's range of text sizes";
  const std::string thickness = "must be within 0 mm and 250 mm (0 is KiCad's default stroke)";
  const std::string clearance = "must be within 0 mm and 2147.483647 mm, KiCad's range of lengths";
  const std::string width = "must be more than 0 mm and at most 2147.483647 mm, KiCad's range of lengths";
  const std::string count = "must be a whole number from 1 to 10000";
  const std::string whole = "must be a whole number from 0 to 2147483647, KiCad's range of counts";
  const std::string scale = "must be more than 0 and at most 10000, KiCad's range of model scales";
  const std::string text =
      "must be 0 or 90 degrees, or a multiple of 90 within \u00b13600 that is one of them (450 is 90): KiCad keeps a "
      "text horizontal or vertical, and reads 180 as 0 and 270 as 90";
  const std::string fraction = "must be within 0 and 1";
  struct Case {
    ValueKind kind;
    double value;
    std::string problem;  // empty: taken
  };
  const double huge = 1e300;
  // The angle kinds join two conditions. 3690 is 90 plus ten turns and -270 is 90 less one turn,
  // yet only -270 passes as a text angle, because 3690 lies beyond 3600. Text angles are also held
  // tightly to their two directions: 4e-7 is not taken as 0.
  for (const Case& c : std::vector<Case>{
           {ValueKind::coordinate, 2147.483647, ""},
           {ValueKind::coordinate, -2147.483647, ""},
           {ValueKind::coordinate, 2147.483648, coordinate},
           {ValueKind::coordinate, -huge, coordinate},
           {ValueKind::right_angle, -90, ""},
           {ValueKind::right_angle, 45, right},
           {ValueKind::right_angle, 3600, ""},
           {ValueKind::right_angle, 3690, right},
           {ValueKind::right_angle, 1e300, right},
           {ValueKind::right_angle, std::nan(""), right},
           {ValueKind::angle, 3600, ""},
           {ValueKind::angle, -3600, ""},
           {ValueKind::angle, 45.5, ""},
           {ValueKind::angle, 3601, angle},
           {ValueKind::angle, -huge, angle},
           {ValueKind::text_size, 0.001, ""},
           {ValueKind::text_size, 250, ""},
           {ValueKind::text_size, 0, size},
           {ValueKind::text_size, -1, size},
           {ValueKind::text_size, 251, size},
           {ValueKind::text_size, huge, size},
           {ValueKind::thickness, 0, ""},
           {ValueKind::thickness, 250, ""},
           {ValueKind::thickness, -1, thickness},
           {ValueKind::thickness, huge, thickness},
           {ValueKind::clearance, 0, ""},
           {ValueKind::clearance, 2147.483647, ""},
           {ValueKind::clearance, -1, clearance},
           {ValueKind::clearance, huge, clearance},
           {ValueKind::width, 0.000001, ""},
           {ValueKind::width, 2147.483647, ""},
           {ValueKind::width, 0, width},
           {ValueKind::width, -1, width},
           {ValueKind::width, 2148.483647, width},
           {ValueKind::count, 1, ""},
           {ValueKind::count, 10000, ""},
           {ValueKind::count, 0, count},
           {ValueKind::count, 1.5, count},
           {ValueKind::count, 10001, count},
           {ValueKind::whole, 0, ""},
           {ValueKind::whole, 2147483647, ""},
           {ValueKind::whole, 2147483648.0, whole},
           {ValueKind::whole, -1, whole},
           {ValueKind::whole, 0.5, whole},
           {ValueKind::scale, 0.000001, ""},
           {ValueKind::scale, 0, scale},
           {ValueKind::scale, -1, scale},
           {ValueKind::scale, 10000, ""},
           {ValueKind::scale, 10001, scale},
           {ValueKind::scale, -huge, scale},
           {ValueKind::fraction, 0, ""},
           {ValueKind::fraction, 1, ""},
           {ValueKind::fraction, 1.01, fraction},
           {ValueKind::fraction, -1, fraction},
           // KiCad 9 and 10 hold a schematic text horizontal or vertical.
           {ValueKind::text_angle, 0, ""},
           {ValueKind::text_angle, 90, ""},
           {ValueKind::text_angle, 450, ""},
           {ValueKind::text_angle, -270, ""},
           {ValueKind::text_angle, 180, text},
           {ValueKind::text_angle, 270, text},
           {ValueKind::text_angle, -90, text},
           {ValueKind::text_angle, 45, text},
           {ValueKind::text_angle, 4e-7, text},
           {ValueKind::text_angle, 3690, text},
       }) {
    auto problem = value_problem(c.kind, c.value);
    // An accepted value gives nullopt, which value_or turns into the empty text of the row. The
    // kind is cast because a scoped enum has no stream output of its own.
    EXPECT_EQ(problem.value_or(""), c.problem) << static_cast<int>(c.kind) << " " << c.value;
    // The range returned for a kind must carry that same kind, which catches an entry filed under
    // the wrong one.
    EXPECT_EQ(value_range(c.kind).kind, c.kind);
  }
}

// A size the file cannot keep is refused at the file's own step, and what is
// kept is written as KiCad writes it, never as hundreds of digits.
TEST(ValueRanges, SizesThatRoundToZeroAtTheirFileResolution) {
  // The step is part of the text, so the same kind of value gets a different message for a board
  // and for a schematic.
  const std::string board = "rounds to zero at the board resolution of 0.000001 mm";
  const std::string sheet = "rounds to zero at the schematic resolution of 0.0001 mm";
  struct Case {
    ValueKind kind;
    double value;
    Resolution resolution;
    // A row fills only one of the two: problem when the value is refused, written when it is kept.
    std::string problem, written;
  };
  // Half a step is the dividing line: 0.0000005 rounds up to 0.000001 on a board, 0.0000004 falls
  // to zero and is refused. Only a size that was not zero to begin with is refused for this, so a
  // clearance of exactly 0 passes. A coordinate may round to zero freely, since 0 is an ordinary
  // position.
  for (const Case& c : std::vector<Case>{
           {ValueKind::width, 0.000001, kBoardResolution, "", "0.000001"},
           {ValueKind::width, 0.0000005, kBoardResolution, "", "0.000001"},
           {ValueKind::width, 0.0000004, kBoardResolution, board, ""},
           {ValueKind::width, 1e-7, kBoardResolution, board, ""},
           {ValueKind::width, 1e-300, kBoardResolution, board, ""},
           {ValueKind::width, 5e-324, kBoardResolution, board, ""},
           {ValueKind::clearance, 0, kBoardResolution, "", "0"},
           {ValueKind::clearance, 1e-7, kBoardResolution, board, ""},
           {ValueKind::clearance, 0.1234565, kBoardResolution, "", "0.123457"},
           {ValueKind::thickness, 0.00004, kSchematicResolution, sheet, ""},
           {ValueKind::thickness, 0.00005, kSchematicResolution, "", "0.0001"},
           {ValueKind::scale, 1e-7, kFootprintResolution, "rounds to zero at the footprint resolution of 0.000001", ""},
           {ValueKind::scale, 2.5, kFootprintResolution, "", "2.5"},
           {ValueKind::coordinate, -1e-9, kBoardResolution, "", "0"},
           // Outside the range the range's own refusal comes first.
           {ValueKind::width, -1e-9, kBoardResolution,
            "must be more than 0 mm and at most 2147.483647 mm, KiCad's range of lengths", ""},
       }) {
    EXPECT_EQ(value_problem(c.kind, c.value, c.resolution).value_or(""), c.problem) << c.value;
    // A refused value is never written, so there are no digits to compare for it.
    if (c.problem.empty()) {
      EXPECT_EQ(resolution_decimal(c.value, c.resolution), c.written) << c.value;
    }
  }
  // A negative value that rounds to zero must lose its sign as well, or the text would read "-0".
  EXPECT_EQ(resolution_decimal(-0.0000001, kBoardResolution), "0");
}

// The one writer of numbers into KiCad text: lengths at the file's
// resolution, in the shortest form; angles and ratios to KiCad's ten
// significant digits (100/3 degrees is 33.33333333 in a board KiCad saves).
TEST(ValueRanges, NumbersAreWrittenInKicadsDecimalForm) {
  // The board text comes from resolution_decimal at the board step, the other text from
  // kicad_double_decimal, which knows no step.
  struct Number {
    double value;
    const char* board;
    const char* other;
  };
  // The sums carry binary noise on purpose: 0.1 + 0.2 is 0.30000000000000004 as a double and must
  // come out as 0.3. Small values stay in plain digits, so 0.00001234 must not turn into
  // 1.234e-05. -0.0000001 vanishes at the board step but survives as a ratio.
  for (const Number& n : std::vector<Number>{
           {1.5, "1.5", "1.5"},
           {10, "10", "10"},
           {-0.0000001, "0", "-0.0000001"},
           {0.1234567, "0.123457", "0.1234567"},
           {1.2345678, "1.234568", "1.2345678"},
           {-0.0, "0", "0"},
           {-2.5, "-2.5", "-2.5"},
           {100000, "100000", "100000"},
           {150.23 + 15.5, "165.73", "165.73"},
           {100.0 / 3, "33.333333", "33.33333333"},
           {0.00001234, "0.000012", "0.00001234"},
           {0.1 + 0.2, "0.3", "0.3"},
       }) {
    EXPECT_EQ(resolution_decimal(n.value, kBoardResolution), n.board) << n.value;
    EXPECT_EQ(kicad_double_decimal(n.value), n.other) << n.value;
  }
  // NaN has no decimal form, so the writer puts 0 rather than the letters "nan" into the text.
  EXPECT_EQ(kicad_double_decimal(std::nan("")), "0");
}
