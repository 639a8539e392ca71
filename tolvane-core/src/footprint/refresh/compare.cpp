/*
 * Compares the pads, shapes, texts, zones, reference points, models and rule overrides of two
 * footprints. Pads and shapes are first reduced to signatures that remove differences of notation,
 * such as swapped rectangle corners or unset defaults, and are then compared with small
 * tolerances. The pairing functions go through the first list in order and give each item the
 * first free match in the second, so a second-list item is used at most once and results are
 * indexed by the first list. Shape and rule-area pairing also tell whether the paired items are
 * identical. The pad comparison needs a pairing made beforehand for the same two lists.
 */
#include "tolvane_core/footprint/refresh/compare.hpp"

#include <algorithm>
#include <cmath>
#include <tuple>

#include <google/protobuf/util/message_differencer.h>

namespace tolvane::core::footprint {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;

namespace {

// Tolerances are inclusive: coordinates 10 nm apart still match, 11 nm do not. Arc midpoints get a
// wider limit of their own, and kRatio serves both for ratios and for angles in degrees.
constexpr std::int64_t kPosition = 10;  // nm
constexpr std::int64_t kArcMid = 50;    // nm
constexpr double kRatio = 1e-5;

// Subtracts as unsigned with the larger value first, which gives the exact distance even from the
// lowest to the highest int64, where a signed subtraction would overflow. The tolerance must not
// be negative, since it is cast to unsigned too.
bool close(std::int64_t a, std::int64_t b, std::int64_t tolerance) {
  // Far-apart values may not have a representable difference.
  const auto d = a >= b ? static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b)
                        : static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
  return d <= static_cast<std::uint64_t>(tolerance);
}
bool close(const Point2& a, const Point2& b, std::int64_t tolerance = kPosition) {
  return close(a.x, b.x, tolerance) && close(a.y, b.y, tolerance);
}
Point2 point(const ct::Vector2& v) { return {v.x_nm(), v.y_nm()}; }

// Keeps an unset distance apart from one set to 0, so the two compare as different.
std::optional<std::int64_t> length(bool has, const ct::Distance& d) {
  return has ? std::optional(d.value_nm()) : std::nullopt;
}
bool ratios_equal(const std::optional<double>& a, const std::optional<double>& b) {
  // One side set and the other unset is a difference, even when the set value is 0.
  if (a.has_value() != b.has_value()) return false;
  return !a || std::fabs(*a - *b) <= kRatio;
}

int line_style(const bt::BoardGraphicShape& s) {
  // Unknown and default styles count as solid, so a stroke that leaves the style open equals one
  // that spells out solid.
  const int style = s.shape().attributes().stroke().style();
  return style == ct::SLS_UNKNOWN || style == ct::SLS_DEFAULT ? static_cast<int>(ct::SLS_SOLID) : style;
}

// Tells whether two point lists describe the same loop begun at different points. For a = P Q R
// and b = Q R P, shift 1 lines them up. The direction must agree: for three or more well-separated
// points, a reversed loop does not match.
bool rotation_matches(const std::vector<Point2>& a, const std::vector<Point2>& b) {
  if (a.size() != b.size()) return false;
  const std::size_t n = a.size();
  // The max keeps one pass for two empty lists, which then match; the inner loop does not run, so
  // the modulo by zero is not reached.
  for (std::size_t shift = 0; shift < std::max<std::size_t>(n, 1); ++shift) {
    bool all = true;
    for (std::size_t i = 0; i < n && all; ++i) all = close(a[(i + shift) % n], b[i]);
    if (all) return true;
  }
  return false;
}

// Point order matters here: a segment with its ends swapped does not match.
bool points_match(const std::vector<Point2>& a, const std::vector<Point2>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!close(a[i], b[i])) return false;
  return true;
}

// Covers what shapes_match leaves out, so a pair can match in geometry and still not be identical.
bool strokes_identical(const ShapeSignature& a, const ShapeSignature& b) {
  return close(a.stroke_width, b.stroke_width, kPosition) && a.filled == b.filled && a.line_style == b.line_style;
}

// ---- pads ----

struct OuterLayer {
  // Empty means no value of its own on that side of the pad, which is different from a stored 0.
  std::optional<std::int64_t> mask_margin;
  std::optional<std::int64_t> paste_margin;
  std::optional<double> paste_ratio;
};

OuterLayer outer_layer(bool has, const bt::PadStackOuterLayer& o) {
  OuterLayer out;
  // A missing layer leaves the fields empty, the same result as a layer without mask or paste
  // settings.
  if (!has) return out;
  if (o.has_solder_mask_settings())
    out.mask_margin = length(o.solder_mask_settings().has_solder_mask_margin(), o.solder_mask_settings().solder_mask_margin());
  if (o.has_solder_paste_settings()) {
    const auto& p = o.solder_paste_settings();
    out.paste_margin = length(p.has_solder_paste_margin(), p.solder_paste_margin());
    if (p.has_solder_paste_margin_ratio()) out.paste_ratio = p.solder_paste_margin_ratio().value();
  }
  return out;
}

bool outer_equal(const OuterLayer& a, const OuterLayer& b) {
  // Margins must agree exactly; the ratio is a floating-point value and gets a tolerance.
  return a.mask_margin == b.mask_margin && a.paste_margin == b.paste_margin && ratios_equal(a.paste_ratio, b.paste_ratio);
}

// Makes shapes inside a custom pad comparable regardless of their own layer and of the direction
// in which an arc was drawn.
ShapeSignature custom_shape_signature(const bt::BoardGraphicShape& shape) {
  auto s = shape_signature(shape);
  s.layer = 0;
  // Sorting the ends by x, then y, makes an arc from (5, 0) to (0, 0) and its reverse share one
  // signature; the midpoint is stored separately and stays unchanged.
  if (s.kind == ct::GraphicShape::kArc && s.points.size() == 2)
    std::sort(s.points.begin(), s.points.end(), [](const Point2& p, const Point2& q) {
      return std::tie(p.x, p.y) < std::tie(q.x, q.y);
    });
  return s;
}

// Canonical form of a pad for comparison. Optional fields are filled just where they apply to the
// pad's shape or are set, so an unused value cannot make two pads differ.
struct PadSignature {
  std::string number;
  int type = 0;
  Point2 position;
  std::vector<int> layers;
  double angle = 0;
  int shape = 0;
  Point2 size;
  Point2 offset;
  std::optional<double> corner_rounding;
  // Ratio, then the flags for top left, top right, bottom left and bottom right; signatures_equal
  // unpacks them in this order.
  std::optional<std::tuple<double, bool, bool, bool, bool>> chamfer;
  std::optional<Point2> trapezoid_delta;
  std::optional<std::vector<ShapeSignature>> custom_shapes;
  int custom_anchor = 0;
  std::optional<std::tuple<Point2, int, int, int>> drill;  // diameter, shape, lower and higher layer
  int zone_connection = 0;
  std::optional<std::int64_t> spoke_width, spoke_gap;
  double spoke_angle = 0;
  int unconnected_removal = 0;
  OuterLayer front, back;
  std::optional<std::int64_t> clearance;
  std::int64_t pad_to_die = 0;
  // Stays empty when the caller leaves this property out of the comparison.
  std::optional<int> fab_property;
};

PadSignature pad_signature(const bt::Pad& pad, bool fab_property) {
  PadSignature s;
  s.number = pad.number();
  s.type = pad.type();
  if (pad.has_position()) s.position = point(pad.position());
  const auto& stack = pad.pad_stack();
  s.layers = canonical_layer_set(stack.layers());
  s.angle = normalized_angle(stack.has_angle() ? stack.angle().value_degrees() : 0.0);
  // Shape, size and offset are taken from the first copper-layer entry; without one they keep
  // their zero defaults.
  if (stack.copper_layers_size() > 0) {
    const auto& c = stack.copper_layers(0);
    s.shape = c.shape();
    if (c.has_size()) s.size = point(c.size());
    if (c.has_offset()) s.offset = point(c.offset());
    // Read just for shapes that have rounded corners, so a ratio left on another shape is ignored.
    if (s.shape == bt::PSS_ROUNDRECT || s.shape == bt::PSS_CHAMFEREDRECT) s.corner_rounding = c.corner_rounding_ratio();
    if (s.shape == bt::PSS_CHAMFEREDRECT) {
      const auto& k = c.chamfered_corners();
      s.chamfer = std::tuple(c.chamfer_ratio(), k.top_left(), k.top_right(), k.bottom_left(), k.bottom_right());
    }
    // A trapezoid without a delta equals one with a delta of zero.
    if (s.shape == bt::PSS_TRAPEZOID) s.trapezoid_delta = c.has_trapezoid_delta() ? point(c.trapezoid_delta()) : Point2{};
    if (s.shape == bt::PSS_CUSTOM) {
      std::vector<ShapeSignature> shapes;
      for (const auto& g : c.custom_shapes()) shapes.push_back(custom_shape_signature(g));
      s.custom_shapes = std::move(shapes);
      s.custom_anchor = c.custom_anchor_shape();
    }
  }
  if (stack.has_drill()) {
    const auto& d = stack.drill();
    const Point2 diameter = d.has_diameter() ? point(d.diameter()) : Point2{};
    // A zero diameter counts as no drill. The start and end layers are stored lower first, so a
    // drill described from either side gives the same value.
    if (diameter != Point2{})
      s.drill = std::tuple(diameter, static_cast<int>(d.shape()), std::min<int>(d.start_layer(), d.end_layer()),
                           std::max<int>(d.start_layer(), d.end_layer()));
  }
  const auto& zone = stack.zone_settings();
  // Unknown means the setting was not given, which amounts to inheriting it.
  s.zone_connection = zone.zone_connection() == bt::ZCS_UNKNOWN ? bt::ZCS_INHERITED : zone.zone_connection();
  const auto& spokes = zone.thermal_spokes();
  const bool has_spokes = zone.has_thermal_spokes();
  s.spoke_width = has_spokes ? length(spokes.has_width(), spokes.width()) : std::nullopt;
  s.spoke_gap = has_spokes ? length(spokes.has_gap(), spokes.gap()) : std::nullopt;
  if (has_spokes && spokes.has_angle()) {
    s.spoke_angle = normalized_angle(spokes.angle().value_degrees());
  } else {
    // Without an explicit spoke angle, round pads and custom pads with a round anchor use 45
    // degrees and others use 90. A rectangular pad that states 90 therefore equals one that states
    // nothing.
    const bool round = s.shape == bt::PSS_CIRCLE || (s.shape == bt::PSS_CUSTOM && s.custom_anchor == bt::PSS_CIRCLE);
    s.spoke_angle = round ? 45.0 : 90.0;
  }
  s.unconnected_removal = stack.unconnected_layer_removal();
  s.front = outer_layer(stack.has_front_outer_layers(), stack.front_outer_layers());
  s.back = outer_layer(stack.has_back_outer_layers(), stack.back_outer_layers());
  s.clearance = length(pad.has_copper_clearance_override(), pad.copper_clearance_override());
  // An absent length reads as 0 through the protobuf default, so unset and 0 are equal here,
  // unlike the optional distances.
  s.pad_to_die = pad.pad_to_die_length().value_nm();
  if (fab_property) s.fab_property = pad.fab_property() == bt::PFP_UNKNOWN ? bt::PFP_NONE : pad.fab_property();
  return s;
}

bool optional_ratio(const std::optional<double>& a, const std::optional<double>& b) { return ratios_equal(a, b); }

// Position and offset are compared within 10 nm, angles and ratios within kRatio; size, drill,
// clearance and the other lengths outside custom shapes must be exact.
bool signatures_equal(const PadSignature& a, const PadSignature& b) {
  if (a.number != b.number || a.type != b.type || !close(a.position, b.position) || a.layers != b.layers ||
      !angles_equal(a.angle, b.angle) || a.shape != b.shape || a.size != b.size || !close(a.offset, b.offset))
    return false;
  if (!optional_ratio(a.corner_rounding, b.corner_rounding)) return false;
  if (a.chamfer.has_value() != b.chamfer.has_value()) return false;
  if (a.chamfer) {
    const auto& [ra, a1, a2, a3, a4] = *a.chamfer;
    const auto& [rb, b1, b2, b3, b4] = *b.chamfer;
    if (std::fabs(ra - rb) > kRatio || a1 != b1 || a2 != b2 || a3 != b3 || a4 != b4) return false;
  }
  if (a.trapezoid_delta != b.trapezoid_delta) return false;
  if (a.custom_shapes.has_value() != b.custom_shapes.has_value()) return false;
  if (a.custom_shapes) {
    // Custom shapes are compared index by index, so the same shapes in another order count as
    // different. The anchor matters just for custom pads.
    if (a.custom_shapes->size() != b.custom_shapes->size() || a.custom_anchor != b.custom_anchor) return false;
    for (std::size_t i = 0; i < a.custom_shapes->size(); ++i) {
      const auto& x = (*a.custom_shapes)[i];
      const auto& y = (*b.custom_shapes)[i];
      if (!shapes_match(x, y) || !strokes_identical(x, y)) return false;
    }
  }
  return a.drill == b.drill && a.zone_connection == b.zone_connection && a.spoke_width == b.spoke_width &&
         a.spoke_gap == b.spoke_gap && angles_equal(a.spoke_angle, b.spoke_angle) &&
         a.unconnected_removal == b.unconnected_removal && outer_equal(a.front, b.front) &&
         outer_equal(a.back, b.back) && a.clearance == b.clearance && a.pad_to_die == b.pad_to_die &&
         a.fab_property == b.fab_property;
}

// ---- zones ----

std::vector<Point2> flattened_outline(const bt::Zone& zone) {
  // Joins outlines and holes of all polygons into one list, without marking where one ends, for
  // use with rotation_matches.
  std::vector<Point2> out;
  for (const auto& polygon : zone.outline().polygons()) {
    auto outline = polyline_points(polygon.outline());
    out.insert(out.end(), outline.begin(), outline.end());
    for (const auto& hole : polygon.holes()) {
      auto h = polyline_points(hole);
      out.insert(out.end(), h.begin(), h.end());
    }
  }
  return out;
}

// Compares settings, not geometry: pair_rule_areas has already matched layers and outline before
// calling this.
bool zones_identical(const bt::Zone& a, const bt::Zone& b) {
  if (a.name() != b.name() || a.type() != b.type() || a.priority() != b.priority()) return false;
  // Once the cases agree, testing which settings a holds is enough to know that b holds the same
  // kind.
  if (a.settings_case() != b.settings_case()) return false;
  if (a.has_rule_area_settings()) {
    const auto& x = a.rule_area_settings();
    const auto& y = b.rule_area_settings();
    if (x.keepout_copper() != y.keepout_copper() || x.keepout_vias() != y.keepout_vias() ||
        x.keepout_tracks() != y.keepout_tracks() || x.keepout_pads() != y.keepout_pads() ||
        x.keepout_footprints() != y.keepout_footprints() || x.placement_enabled() != y.placement_enabled() ||
        x.placement_source_type() != y.placement_source_type() || x.placement_source() != y.placement_source())
      return false;
  } else if (a.has_copper_settings() &&
             !google::protobuf::util::MessageDifferencer::Equals(a.copper_settings(), b.copper_settings())) {
    return false;
  }
  return a.border().style() == b.border().style() && a.border().pitch().value_nm() == b.border().pitch().value_nm();
}

bool vectors_close(bool has_a, const ct::Vector3D& a, bool has_b, const ct::Vector3D& b) {
  // An absent vector counts as zero, so it equals a vector explicitly set to 0, 0, 0.
  const ct::Vector3D zero;
  const auto& x = has_a ? a : zero;
  const auto& y = has_b ? b : zero;
  return std::fabs(x.x_nm() - y.x_nm()) < 1e-9 && std::fabs(x.y_nm() - y.y_nm()) < 1e-9 &&
         std::fabs(x.z_nm() - y.z_nm()) < 1e-9;
}

}  // namespace

// Brings an angle into the range from 0 up to 360. std::fmod keeps the sign, so -90 stays -90 and
// becomes 270 after the addition. Values just under a full turn snap to 0: 359.999995 lies
// 0.000005 short of 360 and gives 0.
double normalized_angle(double a) {
  double d = std::fmod(a, 360.0);
  if (d < 0) d += 360.0;
  if (360.0 - d < kRatio) d = 0;
  return d;
}

bool angles_equal(double a, double b) {
  // Normalizing the difference handles the wrap-around: -90 and 270 differ by -360, which
  // normalizes to 0, so they are equal.
  const double d = normalized_angle(a - b);
  return d <= kRatio || 360.0 - d <= kRatio;
}

std::vector<int> canonical_layer_set(const google::protobuf::RepeatedField<int>& layers) {
  std::vector<int> out(layers.begin(), layers.end());
  // std::unique removes just adjacent duplicates, so the sort has to come first: 2, 0, 2 becomes
  // 0, 2.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Flattens a polyline to points, with an arc giving its start, mid and end. Nodes holding neither
// a point nor an arc are skipped.
std::vector<Point2> polyline_points(const ct::PolyLine& line) {
  std::vector<Point2> out;
  for (const auto& n : line.nodes()) {
    if (n.has_point()) {
      out.push_back(point(n.point()));
    } else if (n.has_arc()) {
      out.push_back(point(n.arc().start()));
      out.push_back(point(n.arc().mid()));
      out.push_back(point(n.arc().end()));
    }
  }
  // Drops a repeated closing point, so A B C A and A B C compare alike. The size check keeps a
  // polyline of one point from being emptied.
  if (out.size() > 1 && out.back() == out.front()) out.pop_back();
  return out;
}

// Reduces a shape to its kind, layer, stroke, fill and defining points. Kinds not handled by the
// switch keep an empty point list, so shapes_match tells them apart by kind and layer alone.
ShapeSignature shape_signature(const bt::BoardGraphicShape& shape) {
  ShapeSignature s;
  const auto& g = shape.shape();
  s.kind = g.geometry_case();
  s.layer = shape.layer();
  s.stroke_width = g.attributes().stroke().width().value_nm();
  s.line_style = line_style(shape);
  // Fill types other than GFT_FILLED count as not filled.
  s.filled = g.attributes().has_fill() && g.attributes().fill().fill_type() == ct::GFT_FILLED;
  switch (g.geometry_case()) {
    case ct::GraphicShape::kSegment: s.points = {point(g.segment().start()), point(g.segment().end())}; break;
    case ct::GraphicShape::kRectangle: {
      const auto a = point(g.rectangle().top_left()), b = point(g.rectangle().bottom_right());
      // Orders the corners by minimum and maximum: corners (5, 0) and (0, 5) become (0, 0) and (5,
      // 5), whichever pair of opposite corners was stored.
      s.points = {{std::min(a.x, b.x), std::min(a.y, b.y)}, {std::max(a.x, b.x), std::max(a.y, b.y)}};
      break;
    }
    case ct::GraphicShape::kCircle: {
      const auto c = point(g.circle().center()), r = point(g.circle().radius_point());
      s.points = {c};
      // Stores the length instead of the radius point, so circles match whichever way that point
      // lies. Center (0, 0) with radius point (3, 4) gives 5.
      s.radius = std::llround(std::hypot(static_cast<double>(r.x - c.x), static_cast<double>(r.y - c.y)));
      break;
    }
    case ct::GraphicShape::kArc:
      s.points = {point(g.arc().start()), point(g.arc().end())};
      // Kept out of points because it is compared with the wider kArcMid tolerance.
      s.mid = point(g.arc().mid());
      break;
    case ct::GraphicShape::kPolygon:
      for (const auto& polygon : g.polygon().polygons()) {
        auto outline = polyline_points(polygon.outline());
        s.points.insert(s.points.end(), outline.begin(), outline.end());
        for (const auto& hole : polygon.holes()) {
          auto h = polyline_points(hole);
          s.points.insert(s.points.end(), h.begin(), h.end());
        }
      }
      break;
    case ct::GraphicShape::kBezier: {
      const auto& b = g.bezier();
      s.points = {point(b.start()), point(b.control1()), point(b.control2()), point(b.end())};
      break;
    }
    default: break;
  }
  return s;
}

// Compares kind, layer and geometry but not stroke or fill; callers add strokes_identical where
// those matter.
bool shapes_match(const ShapeSignature& a, const ShapeSignature& b) {
  if (a.kind != b.kind || a.layer != b.layer) return false;
  const bool polygon = a.kind == ct::GraphicShape::kPolygon && a.points.size() > 1;
  // The quick in-order comparison runs first; trying every starting point is left to polygons that
  // fail it.
  if (!points_match(a.points, b.points) && !(polygon && rotation_matches(a.points, b.points))) return false;
  if (a.mid.has_value() != b.mid.has_value() || (a.mid && !close(*a.mid, *b.mid, kArcMid))) return false;
  if (a.radius.has_value() != b.radius.has_value() || (a.radius && !close(*a.radius, *b.radius, kPosition)))
    return false;
  return true;
}

// Pairs pads by number first, and by position, shape and size for those left over. The number pass
// has to finish for all pads before the second begins, or a renumbered pad could take a partner
// that another pad matches by number.
ItemPairing pair_pads(const std::vector<bt::Pad>& a, const std::vector<bt::Pad>& b) {
  ItemPairing pairing(a.size());
  std::vector<bool> taken(b.size(), false);
  // Repeated numbers pair in list order: two pads "1" on each side become 0 with 0 and 1 with 1.
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j)
      if (!taken[j] && a[i].number() == b[j].number()) {
        pairing[i] = {true, j};
        taken[j] = true;
        break;
      }
  // Nothing is left to match, so the signatures need not be built.
  if (b.empty()) return pairing;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (pairing[i].paired) continue;
    // The fab property is left out because this pass looks just at position, shape and size.
    const auto sa = pad_signature(a[i], false);
    for (std::size_t j = 0; j < b.size(); ++j) {
      if (taken[j]) continue;
      const auto sb = pad_signature(b[j], false);
      if (close(sa.position, sb.position) && sa.shape == sb.shape && sa.size == sb.size) {
        pairing[i] = {true, j};
        taken[j] = true;
        break;
      }
    }
  }
  return pairing;
}

// Passing false leaves the fab property empty on both sides, which makes it count as equal.
bool pad_signatures_equal(const bt::Pad& a, const bt::Pad& b, bool fab_property) {
  return signatures_equal(pad_signature(a, fab_property), pad_signature(b, fab_property));
}

// Expects the pairing from pair_pads for the same a and b. Differing counts or a single unpaired
// pad make the lists unequal; two empty lists are equal.
bool pads_equal(const std::vector<bt::Pad>& a, const std::vector<bt::Pad>& b, const ItemPairing& pairing,
                bool fab_property) {
  if (a.size() != b.size() || pairing.size() != a.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // paired is tested first because board_index has no meaning for an unpaired entry.
    if (!pairing[i].paired || !pad_signatures_equal(a[i], b[pairing[i].board_index], fab_property)) return false;
  }
  return true;
}

// Pairs by geometry and reports separately whether nothing changed. The identical flag starts
// false when the counts differ and is cleared by an unpaired shape or by a pair with another
// stroke or fill; the pairing is completed either way.
PairingWithIdentity pair_graphic_shapes(const std::vector<bt::BoardGraphicShape>& a,
                                        const std::vector<bt::BoardGraphicShape>& b) {
  PairingWithIdentity out{ItemPairing(a.size()), a.size() == b.size()};
  std::vector<ShapeSignature> sb;
  // Signatures of b are built once, since each shape of a may be compared with all of them.
  sb.reserve(b.size());
  for (const auto& s : b) sb.push_back(shape_signature(s));
  std::vector<bool> taken(b.size(), false);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto sa = shape_signature(a[i]);
    bool found = false;
    for (std::size_t j = 0; j < b.size() && !found; ++j) {
      if (taken[j] || !shapes_match(sa, sb[j])) continue;
      out.pairing[i] = {true, j};
      taken[j] = found = true;
      if (!strokes_identical(sa, sb[j])) out.identical = false;
    }
    if (!found) out.identical = false;
  }
  return out;
}

// Pairs points on the same layer whose positions agree within 10 nm. Sizes must be exactly equal,
// and an unset size does not match a set one.
ItemPairing pair_reference_points(const std::vector<bt::ReferencePoint>& a, const std::vector<bt::ReferencePoint>& b) {
  ItemPairing pairing(a.size());
  std::vector<bool> taken(b.size(), false);
  for (std::size_t i = 0; i < a.size(); ++i)
    for (std::size_t j = 0; j < b.size(); ++j) {
      if (taken[j] || a[i].layer() != b[j].layer() || !close(point(a[i].position()), point(b[j].position())))
        continue;
      if (length(a[i].has_size(), a[i].size()) != length(b[j].has_size(), b[j].size())) continue;
      pairing[i] = {true, j};
      taken[j] = true;
      break;
    }
  return pairing;
}

// Pairs texts by their exact content; position and style play no part. For each text, a match on
// the same layer is tried first and a match on any layer second, so a text moved to another layer
// still finds its partner.
ItemPairing pair_texts(const std::vector<bt::BoardText>& a, const std::vector<bt::BoardText>& b) {
  ItemPairing pairing(a.size());
  std::vector<bool> taken(b.size(), false);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string& body = a[i].text().text();
    auto take = [&](bool same_layer) {
      for (std::size_t j = 0; j < b.size(); ++j)
        if (!taken[j] && b[j].text().text() == body && (!same_layer || b[j].layer() == a[i].layer())) {
          pairing[i] = {true, j};
          taken[j] = true;
          return true;
        }
      return false;
    };
    if (!take(true)) take(false);
  }
  return pairing;
}

// Pairs areas that have the same layer set and the same outline, whatever point the outline starts
// at. Differences in name, priority or settings leave the pair in place and just clear the
// identical flag.
PairingWithIdentity pair_rule_areas(const std::vector<bt::Zone>& a, const std::vector<bt::Zone>& b) {
  PairingWithIdentity out{ItemPairing(a.size()), a.size() == b.size()};
  std::vector<std::vector<Point2>> outlines;
  std::vector<std::vector<int>> layers;
  for (const auto& z : b) {
    outlines.push_back(flattened_outline(z));
    layers.push_back(canonical_layer_set(z.layers()));
  }
  std::vector<bool> taken(b.size(), false);
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto outline = flattened_outline(a[i]);
    const auto own_layers = canonical_layer_set(a[i].layers());
    bool found = false;
    for (std::size_t j = 0; j < b.size() && !found; ++j) {
      // The layer comparison comes before rotation_matches, which may try every starting point and
      // costs far more.
      if (taken[j] || layers[j] != own_layers || !rotation_matches(outline, outlines[j])) continue;
      out.pairing[i] = {true, j};
      taken[j] = found = true;
      if (!zones_identical(a[i], b[j])) out.identical = false;
    }
    if (!found) out.identical = false;
  }
  return out;
}

// Models are compared index by index, so the same models in another order are unequal. Opacity may
// differ by less than 0.0001, and an absent vector counts as zero.
bool placed_models_equal(const std::vector<bt::Footprint3DModel>& a, const std::vector<bt::Footprint3DModel>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto& x = a[i];
    const auto& y = b[i];
    if (x.filename() != y.filename() || x.visible() != y.visible() || std::fabs(x.opacity() - y.opacity()) >= 1e-4)
      return false;
    if (!vectors_close(x.has_scale(), x.scale(), y.has_scale(), y.scale()) ||
        !vectors_close(x.has_rotation(), x.rotation(), y.has_rotation(), y.rotation()) ||
        !vectors_close(x.has_offset(), x.offset(), y.has_offset(), y.offset()))
      return false;
  }
  return true;
}

// A null pointer stands for no overrides and equals a message with nothing set.
bool overrides_equal(const bt::FootprintDesignRuleOverrides* a, const bt::FootprintDesignRuleOverrides* b) {
  const bt::FootprintDesignRuleOverrides none;
  const auto& x = a ? *a : none;
  const auto& y = b ? *b : none;
  if (length(x.has_copper_clearance(), x.copper_clearance()) != length(y.has_copper_clearance(), y.copper_clearance()))
    return false;
  // Gives nullopt whether the whole mask group or just its margin is absent, so both ways of
  // leaving it unset are equal, while a margin set to 0 is not.
  auto mask = [](const bt::FootprintDesignRuleOverrides& o) {
    return o.has_solder_mask() ? length(o.solder_mask().has_solder_mask_margin(), o.solder_mask().solder_mask_margin())
                               : std::nullopt;
  };
  auto paste = [](const bt::FootprintDesignRuleOverrides& o) {
    return o.has_solder_paste()
               ? length(o.solder_paste().has_solder_paste_margin(), o.solder_paste().solder_paste_margin())
               : std::nullopt;
  };
  auto ratio = [](const bt::FootprintDesignRuleOverrides& o) -> std::optional<double> {
    // Both levels must be present before the ratio is read; otherwise the default 0 would pass for
    // a real override.
    if (!o.has_solder_paste() || !o.solder_paste().has_solder_paste_margin_ratio()) return std::nullopt;
    return o.solder_paste().solder_paste_margin_ratio().value();
  };
  auto zone = [](const bt::FootprintDesignRuleOverrides& o) {
    // Treats unknown as inherited, the same rule pad_signature applies to pads.
    return o.zone_connection() == bt::ZCS_UNKNOWN ? bt::ZCS_INHERITED : o.zone_connection();
  };
  return mask(x) == mask(y) && paste(x) == paste(y) && ratios_equal(ratio(x), ratio(y)) && zone(x) == zone(y);
}

}  // namespace tolvane::core::footprint
