// Snapshot and rule values in model units, and the names a DSN can carry.
#include <cmath>
#include <cstdio>
#include <limits>

#include "routing_internal.hpp"
#include "tolvane_core/routing/dsn/routing_model.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/digest.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::core::routing {

namespace {

// 2^63: the magnitude beyond which a length has no 64-bit micrometre value.
constexpr double kTwoTo63 = 9223372036854775808.0;
// The largest double below 2^63: nanometre widths above it do not fit.
constexpr double kMaxWidthNm = 9.223372036854775e18;

std::string str(std::string_view s) { return std::string(s); }

}  // namespace

std::int64_t saturating_round(double v) {
  double r = std::round(v);
  if (r >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (r <= -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

Result<std::int64_t> read_um(std::optional<double> value_mm, std::string_view what) {
  if (!value_mm) return fail("missing " + str(what));
  double v = *value_mm;
  if (!std::isfinite(v)) return fail(str(what) + " is not finite");
  if (std::fabs(v * 1000.0) > kTwoTo63) return fail(str(what) + " is outside the supported coordinate range");
  return saturating_round(v * 1000.0);
}

Result<std::int64_t> read_positive_um(std::optional<double> value_mm, std::string_view what) {
  auto um = read_um(value_mm, what);
  if (!um) return um;
  if (*um <= 0) return fail(str(what) + " must be greater than zero");
  return um;
}

Result<std::int64_t> read_um_element(sexp::SexpNode list, std::size_t index, std::string_view what) {
  return read_um(sexp::sexp_item_f64(list, index), what);
}

Result<std::int64_t> read_nm_element(sexp::SexpNode list, std::size_t index, std::string_view what) {
  auto value_mm = sexp::sexp_item_f64(list, index);
  if (!value_mm) return fail("missing " + str(what));
  const double v = *value_mm;
  if (!std::isfinite(v)) return fail(str(what) + " is not finite");
  if (std::fabs(v * 1000.0) > kTwoTo63 / 1000.0) return fail(str(what) + " is outside the supported coordinate range");
  return saturating_round(v * 1'000'000.0);
}

Result<double> read_rotation_element(sexp::SexpNode list, std::size_t index, std::string_view what) {
  // KiCad leaves the angle out when it is 0.
  auto v = sexp::sexp_item_f64(list, index);
  if (!v) return 0.0;
  if (!std::isfinite(*v)) return fail(str(what) + " is not finite");
  return *v;
}

namespace {

// (NAME X Y) of the first child NAME, each read by `element`, y negated.
template <typename Point, typename Element>
Result<Point> read_point_with(sexp::SexpNode item, std::string_view name, Element element) {
  auto child = sexp::sexp_find_child(item, name);
  if (!child) return fail("missing '" + str(name) + "'");
  TOLVANE_ASSIGN_OR_RETURN(auto x, element(*child, 1, name));
  TOLVANE_ASSIGN_OR_RETURN(auto y, element(*child, 2, name));
  return Point{x, -y};
}

}  // namespace

Result<PointUm> read_point_um(sexp::SexpNode item, std::string_view name) {
  return read_point_with<PointUm>(item, name, read_um_element);
}

Result<PointNm> read_point_nm(sexp::SexpNode item, std::string_view name) {
  return read_point_with<PointNm>(item, name, read_nm_element);
}

Result<std::int64_t> track_width_to_um(std::optional<double> width_mm) {
  if (!width_mm) return fail("missing track width");
  double w = *width_mm;
  if (!std::isfinite(w)) return fail("track width is not finite");
  if (w * 1'000'000.0 > kMaxWidthNm) {
    return fail(Error("track width").caused_by(
        Error(sexp::shortest_decimal(w) + " mm is outside the supported width range")));
  }
  std::int64_t n = saturating_round(w * 1'000'000.0);
  if (n <= 0) return fail("track width must be greater than zero");
  return (n + 999) / 1000;
}

Result<double> require_number(std::optional<double> value, std::string_view what) {
  if (!value) return fail("missing " + str(what));
  if (!std::isfinite(*value)) return fail(str(what) + " is not finite");
  return *value;
}

Result<sexp::SexpNode> require_node(std::optional<sexp::SexpNode> node, std::string_view message) {
  if (!node) return fail(str(message));
  return *node;
}

Result<const NetRules*> require_net_rules(const std::map<std::string, NetRules, std::less<>>& rules,
                                          std::string_view net) {
  auto it = rules.find(net);
  if (it == rules.end()) return fail("KiCad returned no effective routing rules for net '" + str(net) + "'");
  return &it->second;
}

std::string snapshot_sha256_hex(std::string_view text) { return sexp::sha256_hex(text); }

std::string numbered_name(std::string_view prefix, std::size_t number) {
  char digits[32];
  std::snprintf(digits, sizeof digits, "%04zu", number);
  return str(prefix) + digits;
}

std::string_view pad_shape_name(PadShape shape) {
  switch (shape) {
    case PadShape::Circle: return "circle";
    case PadShape::Rect: return "rect";
    case PadShape::Oval: return "oval";
    case PadShape::Roundrect: return "roundrect";
  }
  return "rect";
}

// A DSN name is written bare or between double quotes with nothing escaped,
// so a double quote in a board name would end the quoted token early and the
// rest of the name would be read as DSN structure. Readers also split atoms
// at any white space but the plain space (which forces quoting), and this
// system's own reader of the written text takes a backslash inside quotes as
// an escape. Names with any of these, or that are not UTF-8, are refused
// rather than written in a form that reads back as something else.
std::optional<std::string> dsn_name_problem(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size()) {
    char32_t cp = 0;
    if (!text::decode_utf8(name, i, cp)) return "bytes that are not UTF-8";
    if (cp == U'"') return "a double quote";
    if (cp == U'\\') return "a backslash";
    if (cp == U'\n') return "a line feed";
    if (cp == U'\r') return "a carriage return";
    if (cp == U'\t') return "a tab";
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return "the control character " + str(code);
    bool space = cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
                 cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
    if (space) return "the white-space character " + str(code);
  }
  return std::nullopt;
}

Status require_dsn_name(std::string_view name, std::string_view what, std::string_view where) {
  auto problem = dsn_name_problem(name);
  if (!problem) return ok();
  return fail("unsupported first routing profile: " + str(what) + " " + text::debug_quoted(text::utf8_lossy(name)) +
              str(where) + " holds " + *problem + ", which a Specctra DSN name cannot carry");
}

}  // namespace tolvane::core::routing
