#include "tolvane_sexp/value_ranges.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace tolvane::sexp {
namespace {

constexpr double kLimit = kKicadCoordinateLimitMm;

// KiCad's own text limits (TEXT_MIN_SIZE_MM, TEXT_MAX_SIZE_MM): its loaders
// clamp a size outside them, so the text would be shown at another size.
constexpr double kTextMinMm = 0.001;
constexpr double kTextMaxMm = 250.0;

constexpr std::array<ValueRange, 12> kRanges{{
    {ValueKind::coordinate, -kLimit, kLimit, false, "must be within \u00b12147.483647 mm, KiCad's coordinate range"},
    // KiCad takes any other angle, but brings it into one turn by steps of
    // 360 degrees: 1e12 takes it seconds, 1e300 for ever. Ten turns either
    // way is more than any drawing asks for.
    {ValueKind::right_angle, -3600.0, 3600.0, false,
     "must be a multiple of 90 degrees within \u00b13600: KiCad stores this angle as 0, 90, 180 or 270 only"},
    {ValueKind::angle, -3600.0, 3600.0, false, "must be within \u00b13600 degrees"},
    {ValueKind::text_size, kTextMinMm, kTextMaxMm, false,
     "must be within 0.001 mm and 250 mm, KiCad's range of text sizes"},
    {ValueKind::thickness, 0.0, kTextMaxMm, false, "must be within 0 mm and 250 mm (0 is KiCad's default stroke)"},
    {ValueKind::clearance, 0.0, kLimit, false, "must be within 0 mm and 2147.483647 mm, KiCad's range of lengths"},
    {ValueKind::width, 0.0, kLimit, true,
     "must be more than 0 mm and at most 2147.483647 mm, KiCad's range of lengths"},
    // KiCad takes any number of footprints; ten thousand copies is already
    // more than a board holds.
    {ValueKind::count, 1.0, 10000.0, false, "must be a whole number from 1 to 10000", true},
    // KiCad's loaders read these as a signed 32-bit number.
    {ValueKind::whole, 0.0, 2147483647.0, false,
     "must be a whole number from 0 to 2147483647, KiCad's range of counts", true},
    // KiCad's 3D model properties keep a scale from above 0 up to 10000; a
    // scale of 0 draws the model as nothing.
    {ValueKind::scale, 0.0, 10000.0, true, "must be more than 0 and at most 10000, KiCad's range of model scales"},
    {ValueKind::fraction, 0.0, 1.0, false, "must be within 0 and 1"},
    {ValueKind::text_angle, -3600.0, 3600.0, false,
     "must be 0 or 90 degrees, or a multiple of 90 within \u00b13600 that is one of them (450 is 90): KiCad keeps a "
     "text horizontal or vertical, and reads 180 as 0 and 270 as 90"},
}};

}  // namespace

const ValueRange& value_range(ValueKind kind) { return kRanges[static_cast<std::size_t>(kind)]; }

std::optional<double> right_angle(double degrees) {
  if (!std::isfinite(degrees)) return std::nullopt;
  // fmod is exact, so a huge multiple of 90 still finds its quarter.
  double a = std::fmod(degrees, 360.0);
  if (a < 0) a += 360.0;
  const double quarter = std::round(a / 90.0);
  if (std::fabs(a - quarter * 90.0) > 1e-9) return std::nullopt;
  return static_cast<double>(static_cast<int>(quarter) % 4 * 90);
}

std::optional<double> text_angle(double degrees) {
  const auto quarter = right_angle(degrees);
  if (!quarter || (*quarter != 0 && *quarter != 90)) return std::nullopt;
  return quarter;
}

bool kicad_loads_symbol_angle(double stored) {
  if (!std::isfinite(stored) || std::fabs(stored) >= 2147483648.0) return false;
  const int whole = static_cast<int>(stored);
  return whole == 0 || whole == 90 || whole == 180 || whole == 270;
}

std::optional<std::string> value_problem(ValueKind kind, double value) {
  const ValueRange& row = value_range(kind);
  bool taken = std::isfinite(value);
  if (taken && kind == ValueKind::right_angle) taken = right_angle(value).has_value();
  if (taken && kind == ValueKind::text_angle) taken = text_angle(value).has_value();
  if (taken && row.whole) taken = value == std::trunc(value);
  if (taken) taken = (row.min_excluded ? value > row.min : value >= row.min) && value <= row.max;
  if (taken) return std::nullopt;
  return std::string(row.refusal);
}

namespace {

double rounded_at(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  const double r = std::round(value * scale) / scale;
  return r == 0 ? 0.0 : r;
}

}  // namespace

std::optional<std::string> value_problem(ValueKind kind, double value, Resolution resolution) {
  if (auto problem = value_problem(kind, value)) return problem;
  // A point or an angle that rounds to 0 is still a place; only a size asked
  // for must not vanish.
  const bool size = kind == ValueKind::text_size || kind == ValueKind::thickness || kind == ValueKind::clearance ||
                    kind == ValueKind::width || kind == ValueKind::scale;
  if (!size || value == 0 || rounded_at(value, resolution.decimals) != 0) return std::nullopt;
  std::string step = "0." + std::string(static_cast<std::size_t>(resolution.decimals - 1), '0') + "1";
  if (kind != ValueKind::scale) step += " mm";
  return "rounds to zero at the " + std::string(resolution.file) + " resolution of " + step;
}

double rounded_to(double value, Resolution resolution) { return rounded_at(value, resolution.decimals); }

std::optional<std::string> via_pad_problem(double pad, double drill, Resolution resolution) {
  if (rounded_at(pad, resolution.decimals) > rounded_at(drill, resolution.decimals)) return std::nullopt;
  return "must be more than the drill's " + resolution_decimal(drill, resolution) + " mm, or the via has no copper ring";
}

std::string kicad_double_decimal(double value) {
  if (!std::isfinite(value)) return "0";
  // Ten significant digits, rounded as printf's %.10g rounds (what KiCad
  // uses), without the locale printf and strtod would follow.
  char ten[64];
  auto digits = std::to_chars(ten, ten + sizeof ten, value, std::chars_format::scientific, 9);
  if (digits.ec != std::errc()) return "0";
  double r = 0;
  if (std::from_chars(ten, digits.ptr, r).ec != std::errc() || r == 0) return "0";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed);
  if (res.ec != std::errc()) return "0";
  return std::string(buf, res.ptr);
}

std::string resolution_decimal(double value, Resolution resolution) {
  if (!std::isfinite(value)) return "0";
  const double r = rounded_at(value, resolution.decimals);
  char buf[64];
  // In range the value is below 2^31 with six decimals: a few dozen digits.
  auto res = std::to_chars(buf, buf + sizeof buf, r, std::chars_format::fixed);
  if (res.ec != std::errc()) return "0";
  return std::string(buf, res.ptr);
}

}  // namespace tolvane::sexp
