// What KiCad accepts for each kind of number it keeps in its files, and the
// one refusal text for a value outside it. Every writer of a number that ends
// up in a KiCad file asks here before it writes: KiCad refuses a sheet whose
// symbol stands at 45 degrees ("Failed to load schematic"), spins for ever
// normalising a text angle of 1e300, and reads a clearance of 1e300 mm as
// -2147483648 nm, so a value outside these ranges is refused, never written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tolvane::sexp {

// KiCad keeps lengths as 32-bit counts of nanometres: ±2147.483647 mm.
inline constexpr double kKicadCoordinateLimitMm = 2147.483647;

enum class ValueKind : std::uint8_t {
  coordinate,   // a point or an offset, mm
  right_angle,  // a symbol's or a label's angle: a multiple of 90 degrees
  angle,        // any other angle, degrees
  text_size,    // a text's height or width, mm
  thickness,    // a text's stroke, mm; 0 is KiCad's default
  clearance,    // a gap, mm; 0 allowed
  width,        // a track's width, or the width or height of a sheet or board, mm
  count,        // how many copies a tool places: a whole number
  whole,        // a whole number KiCad reads as a 32-bit count: a priority, a designator's number
  scale,        // a 3D model's scale along one axis
  fraction,     // a share from 0 to 1: an opacity
  text_angle,   // a schematic text's angle: 0 or 90 degrees (or a turn more)
};

struct ValueRange {
  ValueKind kind;
  double min;
  double max;
  bool min_excluded;    // min itself is refused (a width of 0)
  const char* refusal;  // completes "Argument '<name>' is invalid: "
  bool whole = false;   // only whole numbers
};

// The row of `kind`.
const ValueRange& value_range(ValueKind kind);

// The refusal text for `value` as a `kind`, none when KiCad takes it. A value
// that is not finite is always refused.
std::optional<std::string> value_problem(ValueKind kind, double value);

// The finest step a file keeps a number at: a board or footprint keeps its
// lengths as whole nanometres, a schematic as whole 100 nm. A value finer than
// its file's step is written as 0, and KiCad 10 refuses a whole footprint
// library for a pad of 0 nm, so such a value is refused, not written.
struct Resolution {
  const char* file;  // "board", "footprint", "schematic": named in the refusal
  int decimals;      // of a millimetre (or of a model's scale)
};
inline constexpr Resolution kBoardResolution{"board", 6};
inline constexpr Resolution kFootprintResolution{"footprint", 6};
inline constexpr Resolution kSchematicResolution{"schematic", 4};

// The refusal of `value_problem`, or, for a value other than 0 that rounds to
// 0 at `resolution` (a size asked for that the file cannot keep), "rounds to
// zero at the <file> resolution of 0.000001 mm".
std::optional<std::string> value_problem(ValueKind kind, double value, Resolution resolution);

// The refusal of a via's pad diameter `pad` around a drill of `drill` mm, as
// the file keeps both at `resolution`: none when the pad is the wider. KiCad
// loads a drill as wide as its pad or wider, but the via then has no copper
// ring, and its DRC flags it on every board.
std::optional<std::string> via_pad_problem(double pad, double drill, Resolution resolution);

// `value` rounded to the resolution, halves away from zero, -0 as 0.
double rounded_to(double value, Resolution resolution);

// `value` as the file keeps it: rounded to the resolution (halves away from
// zero) and written as KiCad writes numbers, the shortest decimal without an
// exponent, and 0 never with a sign ("0.000001", "1.5", "0"). Every length
// tolvane writes into KiCad text goes through here: a sum such as
// 150.23 + 15.5 is 165.73000000000002 as a double, and 165.73 in the file.
std::string resolution_decimal(double value, Resolution resolution);

// A number that is not a length, an angle in degrees or a ratio, as KiCad
// writes one: to ten significant digits (KiCad writes 100/3 degrees as
// 33.33333333), here never with an exponent, and 0 never with a sign.
std::string kicad_double_decimal(double value);

// A schematic text's angle as KiCad keeps it, 0 (horizontal) or 90
// (vertical): a multiple of 90 that right_angle gives as one of them; none
// for any other angle. KiCad 9 and 10 read a text's 180 as 0 and its 270 as
// 90, so those are no angle of a text.
std::optional<double> text_angle(double degrees);

// A multiple of 90 degrees (within 1e-9) as KiCad stores a symbol's angle:
// 0, 90, 180 or 270 (-90 is 270, 360 is 0); none for any other angle.
std::optional<double> right_angle(double degrees);

// Whether KiCad's schematic loader takes a placed symbol's stored angle: it
// reads the number, drops its fraction and refuses the sheet unless that is
// 0, 90, 180 or 270.
bool kicad_loads_symbol_angle(double stored);

}  // namespace tolvane::sexp
