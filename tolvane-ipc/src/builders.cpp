/*
 * Builds the KiCad messages for footprints, pads, vias, tracks, zones, text and graphics from
 * millimetre values, converting them to integer nanometres as they are written. Library geometry
 * is local to its footprint, so it is rotated and shifted by a Placement before it goes into a
 * message; two further helpers convert polygon points between footprint and board coordinates in
 * either direction. Most builders return a bare message with no error path, which is why
 * footprint_instance_from_library checks the layer names before it calls them. Packing a message
 * into an AnyItem under its type name is the last step.
 */
#include "tolvane_ipc/builders.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tolvane_ipc/footprint_polygons.hpp"

namespace tolvane::ipc {
namespace {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;

constexpr double kPi = 3.141592653589793;
// The same bound in both units: the largest signed 32-bit count of nanometres, about 2.147 m
// either side of the origin.
constexpr double kCoordinateLimitMm = 2147.483647;
constexpr std::int64_t kCoordinateLimitNm = 2147483647;

void set_vec(ct::Vector2* v, std::int64_t x, std::int64_t y) {
  v->set_x_nm(x);
  v->set_y_nm(y);
}
void set_mm(ct::Vector2* v, double x, double y) { set_vec(v, mm_to_nm(x), mm_to_nm(y)); }

void set_net(bt::Net* net, const std::string& name, std::int32_t code) {
  net->mutable_code()->set_value(code);
  net->set_name(name);
}

constexpr ct::LockedState kUnlocked = static_cast<ct::LockedState>(1);

// Prepares stroke, fill, layer and lock but no geometry. The caller must still set the segment,
// rectangle, circle, arc or polygon.
bt::BoardGraphicShape shape_on(const std::string& layer, double width, bool filled) {
  bt::BoardGraphicShape s;
  auto* attrs = s.mutable_shape()->mutable_attributes();
  attrs->mutable_stroke()->mutable_width()->set_value_nm(mm_to_nm(width));
  attrs->mutable_stroke()->set_style(static_cast<ct::StrokeLineStyle>(0));
  attrs->mutable_fill()->set_fill_type(static_cast<ct::GraphicFillType>(filled ? 2 : 1));
  s.set_layer(static_cast<bt::BoardLayer>(parse_board_layer_name(layer)));
  s.set_locked(kUnlocked);
  return s;
}

// The board point of a footprint-local point, in mm.
Point place(const Placement& at, Point p) {
  // The board's y axis points down, so a positive orientation turns counter-clockwise on screen.
  // At 90 degrees the local point (1, 0) lands at (at.x, at.y - 1), directly above the origin.
  const double t = at.orientation * kPi / 180.0;
  return {at.x + std::cos(t) * p.x + std::sin(t) * p.y, at.y - std::sin(t) * p.x + std::cos(t) * p.y};
}

// Expands the copper, mask and paste wildcards into layer numbers and returns a sorted list
// without repeats, so "*.Cu" together with "F.Cu" lists the front layer once.
std::vector<std::int32_t> pad_layer_set(const std::vector<std::string>& names) {
  std::vector<std::int32_t> out;
  for (const auto& n : names) {
    if (n == "*.Cu") {
      // Relies on the copper layers being numbered without gaps from front to back.
      for (std::int32_t l = kLayerFCu; l <= kLayerBCu; ++l) out.push_back(l);
    } else if (n == "*.Mask") {
      out.push_back(42);
      out.push_back(41);
    } else if (n == "*.Paste") {
      out.push_back(38);
      out.push_back(37);
    } else {
      out.push_back(parse_board_layer_name(n));
    }
  }
  // Names that parsed to the undefined layer are dropped without an error. The sort has to come
  // before unique, which removes only neighbouring repeats.
  std::erase(out, kLayerUndefined);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A shape name not listed here is sent with the same number as rect.
int pad_shape_number(const std::string& s) {
  if (s == "circle") return 1;
  if (s == "rect") return 2;
  if (s == "oval") return 3;
  if (s == "trapezoid") return 4;
  if (s == "roundrect") return 5;
  if (s == "chamfered_rect") return 6;
  return 2;
}

// Types not listed, "smd" among them, fall through to 2.
int pad_type_number(const std::string& s) {
  if (s == "thru_hole") return 1;
  if (s == "connect") return 3;
  if (s == "np_thru_hole") return 4;
  return 2;
}

// Keeps library text readable on the board: never upside down.
double readable_angle(double angle) {
  // fmod keeps the sign of its argument, so -90 stays -90 here and needs the correction to 270
  // before the range test.
  double m = std::fmod(angle, 360.0);
  if (m < 0) m += 360.0;
  // The range leaves 90 alone and turns 270 into 90, so vertical text reads one way. The result
  // can be negative: 135 becomes -45, while 300 stays 300.
  if (m > 90.0 && m <= 270.0) m -= 180.0;
  return m;
}

}  // namespace

// Applies the same rotation as place, but in nanometres and with range checks. The first bad
// coordinate ends the call with its point index and axis, so the caller never gets a partial list.
Result<std::vector<NmPoint>> footprint_points_to_board(const std::vector<Point>& points, NmPoint position,
                                                       double orientation) {
  const double t = orientation * 0.017453292519943295;
  const double c = std::cos(t), s = std::sin(t);
  auto out_of_range = [](std::size_t i, const char* axis) {
    return fail(ipc_error(PolygonEditError{PolygonEditError::OutOfRange{i, axis}}));
  };
  std::vector<NmPoint> out;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const auto [x, y] = points[i];
    // Tested before the conversion, so that mm_to_nm sees only finite values of limited size.
    if (!std::isfinite(x) || std::fabs(x) > kCoordinateLimitMm) return out_of_range(i, "x");
    if (!std::isfinite(y) || std::fabs(y) > kCoordinateLimitMm) return out_of_range(i, "y");
    const auto xn = static_cast<double>(mm_to_nm(x));
    const auto yn = static_cast<double>(mm_to_nm(y));
    // Inputs within range can still leave it once rotated or shifted: (2000, 2000) mm at 45
    // degrees gives x = 2828 mm, past the 2147 mm limit. Hence the second check on each axis.
    const std::int64_t bx = position.x + round_nm(c * xn + s * yn);
    if (bx > kCoordinateLimitNm || bx < -kCoordinateLimitNm) return out_of_range(i, "x");
    const std::int64_t by = position.y + round_nm(c * yn - s * xn);
    if (by > kCoordinateLimitNm || by < -kCoordinateLimitNm) return out_of_range(i, "y");
    out.push_back({bx, by});
  }
  return out;
}

std::vector<Point> board_points_to_footprint(const std::vector<NmPoint>& points, NmPoint position,
                                             double orientation) {
  // The inverse of footprint_points_to_board's rotation: turning back by the
  // orientation, not forward by it again.
  const double t = orientation * 0.017453292519943295;
  // With an orientation of 90 degrees, a board point 1 mm above the footprint has dx = 0 and dy =
  // -1 mm, and comes back as local (1, 0). Both directions round to whole nanometres, so a round
  // trip can shift a point by about that much.
  const double c = std::cos(t), s = std::sin(t);
  std::vector<Point> out;
  for (const auto& p : points) {
    const auto dx = static_cast<double>(p.x - position.x);
    const auto dy = static_cast<double>(p.y - position.y);
    out.push_back({nm_to_mm(round_nm(c * dx - s * dy)), nm_to_mm(round_nm(s * dx + c * dy))});
  }
  return out;
}

std::vector<ct::PolyLineNode> points_to_nodes(const std::vector<NmPoint>& points) {
  std::vector<ct::PolyLineNode> out;
  for (const auto& p : points) {
    ct::PolyLineNode n;
    set_vec(n.mutable_point(), p.x, p.y);
    out.push_back(std::move(n));
  }
  return out;
}

// Skips nodes that hold no point, such as arcs. The result can be shorter than the line, so its
// indexes need not match the node indexes.
std::vector<NmPoint> point_node_coordinates(const ct::PolyLine& line) {
  std::vector<NmPoint> out;
  for (const auto& n : line.nodes())
    if (n.has_point()) out.push_back({n.point().x_nm(), n.point().y_nm()});
  return out;
}

// Each outline becomes a polygon of its own and none is written as a hole. The closed flag joins
// last point to first, so an outline need not repeat its first point.
ct::PolySet outlines_to_poly_set(const std::vector<std::vector<Point>>& outlines) {
  ct::PolySet set;
  for (const auto& outline : outlines) {
    auto* line = set.add_polygons()->mutable_outline();
    line->set_closed(true);
    for (const auto& p : outline) set_mm(line->add_nodes()->mutable_point(), p.x, p.y);
  }
  return set;
}

// The explicit return type matters: without it the lambda would return a copy, and this method a
// reference to a destroyed string. The reference lives only as long as the drawing.
const std::string& LibraryDrawing::layer() const {
  return std::visit([](const auto& d) -> const std::string& { return d.layer; }, value);
}

// Indexed by the active alternative, so this list must keep the order of the alternatives in
// value; reordering one alone would mislabel drawings.
std::string_view LibraryDrawing::token() const {
  static constexpr std::string_view tokens[] = {"fp_line", "fp_rect", "fp_circle", "fp_arc", "fp_poly", "fp_text"};
  return tokens[value.index()];
}

// Produces one packed pad per library pad, in order, at its board position. No net is assigned
// here.
std::vector<AnyItem> library_pad_items(const std::vector<LibraryPad>& pads, const Placement& at) {
  std::vector<AnyItem> out;
  const double t = at.orientation * kPi / 180.0;
  for (const auto& lp : pads) {
    bt::Pad pad;
    pad.set_number(lp.number);
    pad.set_type(static_cast<bt::PadType>(pad_type_number(lp.pad_type)));
    // The same transform as place, so pads and drawings of one footprint stay aligned; a change to
    // one must be made to the other.
    const double x = at.x + lp.position.x * std::cos(t) + lp.position.y * std::sin(t);
    const double y = at.y + lp.position.y * std::cos(t) - lp.position.x * std::sin(t);
    set_mm(pad.mutable_position(), x, y);
    pad.set_locked(kUnlocked);
    auto* stack = pad.mutable_pad_stack();
    stack->set_type(static_cast<bt::PadStackType>(1));
    for (auto l : pad_layer_set(lp.layers)) stack->add_layers(static_cast<bt::BoardLayer>(l));
    stack->set_unconnected_layer_removal(static_cast<bt::UnconnectedLayerRemoval>(1));
    // The angle is absolute on the board: a pad turned 45 degrees in a footprint at 90 is sent as
    // 135.
    stack->mutable_angle()->set_value_degrees(at.orientation + lp.rotation);
    // One copper entry carries the pad's shape and size. It is keyed to the front layer whatever
    // side the pad is on; the layers the pad occupies are in the list filled above.
    auto* copper = stack->add_copper_layers();
    copper->set_layer(static_cast<bt::BoardLayer>(kLayerFCu));
    const int shape = pad_shape_number(lp.shape);
    copper->set_shape(static_cast<bt::PadStackShape>(shape));
    copper->set_custom_anchor_shape(static_cast<bt::PadStackShape>(shape));
    set_mm(copper->mutable_size(), lp.size.x, lp.size.y);
    copper->set_corner_rounding_ratio(lp.roundrect_ratio);
    copper->set_chamfer_ratio(0);
    set_vec(copper->mutable_offset(), 0, 0);
    if (lp.drill) {
      auto* drill = stack->mutable_drill();
      // Without a second diameter both axes get the first one, which makes a round hole.
      set_mm(drill->mutable_diameter(), lp.drill->diameter, lp.drill->second_diameter.value_or(lp.drill->diameter));
      drill->set_start_layer(static_cast<bt::BoardLayer>(kLayerFCu));
      drill->set_end_layer(static_cast<bt::BoardLayer>(kLayerBCu));
      // The number sent is one above the library's own, so shape 0 goes out as 1, the value
      // via_message uses for its hole.
      drill->set_shape(static_cast<bt::DrillShape>(lp.drill->shape + 1));
    }
    out.push_back(pack_any(pad, message_names::pad));
  }
  return out;
}

// Picks the conversion by the kind of drawing held and returns it in board coordinates, ready to
// add to a footprint definition.
AnyItem library_drawing_item(const LibraryDrawing& drawing, const Placement& at) {
  struct Visitor {
    const Placement& at;
    AnyItem operator()(const LibraryDrawing::Line& d) const {
      auto s = shape_on(d.layer, d.width, false);
      const Point a = place(at, d.start), b = place(at, d.end);
      auto* seg = s.mutable_shape()->mutable_segment();
      set_mm(seg->mutable_start(), a.x, a.y);
      set_mm(seg->mutable_end(), b.x, b.y);
      return pack_any(s, message_names::shape);
    }
    AnyItem operator()(const LibraryDrawing::Rect& d) const {
      // A rectangle message holds only two opposite corners and so has upright sides. It fits
      // quarter turns; at other angles the shape must become a four-point polygon.
      double r = std::fmod(at.orientation, 90.0);
      if (r < 0) r += 90.0;
      // Rounding can leave a quarter turn just above 0 or just below 90, so both ends are tested.
      if (std::fabs(r) < 1e-9 || std::fabs(90.0 - r) < 1e-9) {
        const Point a = place(at, d.start), b = place(at, d.end);
        auto s = shape_on(d.layer, d.width, d.fill);
        auto* rect = s.mutable_shape()->mutable_rectangle();
        // Rotation can change which corner is top left. With the footprint at the origin and 90
        // degrees, a (0, 0) to (2, 1) rectangle ends at (1, -2), so min and max give (0, -2) and
        // (1, 0).
        set_mm(rect->mutable_top_left(), std::min(a.x, b.x), std::min(a.y, b.y));
        set_mm(rect->mutable_bottom_right(), std::max(a.x, b.x), std::max(a.y, b.y));
        return pack_any(s, message_names::shape);
      }
      // All four corners are built in local coordinates and then rotated one by one, in order
      // around the edge so that the sides do not cross.
      std::vector<Point> corners = {place(at, d.start), place(at, {d.end.x, d.start.y}), place(at, d.end),
                                    place(at, {d.start.x, d.end.y})};
      return pack_any(graphic_polygon_message(d.layer, d.width, d.fill, {corners}), message_names::shape);
    }
    AnyItem operator()(const LibraryDrawing::Circle& d) const {
      auto s = shape_on(d.layer, d.width, d.fill);
      const Point c = place(at, d.center);
      // Rotation keeps lengths, so the radius is measured on the local points. The radius point is
      // then put straight to the right of the centre, since any point on the circle defines it.
      const double radius = std::hypot(d.end.x - d.center.x, d.end.y - d.center.y);
      auto* circle = s.mutable_shape()->mutable_circle();
      set_mm(circle->mutable_center(), c.x, c.y);
      set_mm(circle->mutable_radius_point(), c.x + radius, c.y);
      return pack_any(s, message_names::shape);
    }
    AnyItem operator()(const LibraryDrawing::Arc& d) const {
      return pack_any(graphic_arc_message(d.layer, d.width, place(at, d.start), place(at, d.mid), place(at, d.end)),
                      message_names::shape);
    }
    AnyItem operator()(const LibraryDrawing::Poly& d) const {
      std::vector<Point> pts;
      for (const auto& p : d.points) pts.push_back(place(at, p));
      auto s = graphic_polygon_message(d.layer, d.width, d.fill, {pts});
      // One that repeats its first point goes open, or KiCad would drop that
      // point and the footprint would no longer equal its library.
      keep_polygon_closing_points(*s.mutable_shape()->mutable_polygon(), false);
      return pack_any(s, message_names::shape);
    }
    AnyItem operator()(const LibraryDrawing::Text& d) const {
      const Point p = place(at, d.position);
      // The two angles are added before folding: text at 90 in a footprint at 90 would stand at
      // 180 and is sent as 0.
      return pack_any(board_text_message(d.layer, d.text, p.x, p.y, d.size, d.thickness,
                                         readable_angle(at.orientation + d.angle), false),
                      message_names::text);
    }
  };
  return std::visit(Visitor{at}, drawing.value);
}

// Builds a footprint field at a board position worked out from its local placement. In a footprint
// at 90 degrees, a placement of (0, -1) lands 1 mm to the left of the origin instead of above it.
bt::Field footprint_text_field(const Placement& footprint, const std::string& footprint_layer,
                               const std::string& name, const std::string& text,
                               const TextPlacement& placement, bool visible) {
  const double t = footprint.orientation * kPi / 180.0;
  const double x = footprint.x + placement.x * std::cos(t) + placement.y * std::sin(t);
  const double y = footprint.y - placement.x * std::sin(t) + placement.y * std::cos(t);
  bt::Field field;
  field.set_name(name);
  field.set_visible(visible);
  auto* board_text = field.mutable_text();
  auto* tx = board_text->mutable_text();
  set_mm(tx->mutable_position(), x, y);
  tx->set_text(text);
  auto* attrs = tx->mutable_attributes();
  attrs->mutable_angle()->set_value_degrees(readable_angle(placement.angle + footprint.orientation));
  // The text size is fixed at 1 mm by 1 mm, as the placement supplies only position and angle.
  set_vec(attrs->mutable_size(), 1'000'000, 1'000'000);
  // The silkscreen side follows the footprint: B.Cu selects the back, and every other layer name
  // the front.
  board_text->set_layer(static_cast<bt::BoardLayer>(
      parse_board_layer_name(footprint_layer == "B.Cu" ? "B.SilkS" : "F.SilkS")));
  board_text->set_locked(kUnlocked);
  board_text->set_knockout(false);
  return field;
}

// Checks the identifier and every layer name before building anything, because the pad and drawing
// builders cannot report a bad one. An error names the footprint and, where it applies, the pad or
// the kind of drawing.
Result<AnyItem> footprint_instance_from_library(
    const std::string& identifier, const std::string& reference, const std::string& value,
    const std::vector<LibraryPad>& pads, const std::vector<LibraryDrawing>& graphics,
    std::optional<TextPlacement> reference_placement, std::optional<TextPlacement> value_placement,
    const Placement& at, const std::string& layer) {
  // Splits at the first colon, so any later colon stays in the entry name.
  const auto colon = identifier.find(':');
  if (colon == std::string::npos) return fail("footprint identifier must use Library:Footprint syntax");
  auto fp_layer = board_layer_from_name(layer);
  if (!fp_layer) return fail(fp_layer.error().context("footprint '" + identifier + "' cannot be placed"));
  for (const auto& pad : pads) {
    for (const auto& name : pad.layers) {
      // A wildcard names a group and not a single layer, so it skips this check and is left to
      // pad_layer_set.
      if (name.size() >= 2 && name.starts_with("*.")) continue;
      if (auto l = board_layer_from_name(name); !l)
        return fail(l.error().context("footprint '" + identifier + "' pad '" + pad.number + "' cannot be placed"));
    }
  }
  for (const auto& g : graphics) {
    if (auto l = board_layer_from_name(g.layer()); !l)
      return fail(l.error().context("footprint '" + identifier + "' has a " + std::string(g.token()) +
                                    " this build cannot place"));
  }
  // Each field is built once and copied into both the definition and the instance below, so the
  // two agree. The reference is visible and the value hidden; an omitted placement falls back to 1
  // mm from the origin, on opposite sides.
  const bt::Field ref_field = footprint_text_field(at, layer, "Reference", reference,
                                                   reference_placement.value_or(TextPlacement{0, -1, 0}), true);
  const bt::Field value_field = footprint_text_field(at, layer, "Value", value,
                                                     value_placement.value_or(TextPlacement{0, 1, 0}), false);
  bt::FootprintInstance fp;
  auto* def = fp.mutable_definition();
  def->mutable_id()->set_library_nickname(identifier.substr(0, colon));
  def->mutable_id()->set_entry_name(identifier.substr(colon + 1));
  // These items already hold board positions derived from at, the same placement written on the
  // footprint below. Both must keep using it, or the pads would no longer match the footprint's
  // stated position.
  for (auto& item : library_pad_items(pads, at)) *def->add_items() = std::move(item);
  for (const auto& g : graphics) *def->add_items() = library_drawing_item(g, at);
  *def->mutable_reference_field() = ref_field;
  *def->mutable_value_field() = value_field;
  set_mm(fp.mutable_position(), at.x, at.y);
  fp.mutable_orientation()->set_value_degrees(at.orientation);
  fp.set_layer(static_cast<bt::BoardLayer>(*fp_layer));
  fp.set_locked(kUnlocked);
  *fp.mutable_reference_field() = ref_field;
  *fp.mutable_value_field() = value_field;
  return pack_any(fp, message_names::footprint);
}

// Builds a round via between front and back copper from millimetre sizes. A single copper entry
// gives the pad diameter.
bt::Via via_message(const std::string& net, std::int32_t net_code, double x, double y, double drill,
                    double diameter) {
  bt::Via via;
  set_mm(via.mutable_position(), x, y);
  via.set_type(static_cast<bt::ViaType>(1));
  via.set_locked(kUnlocked);
  set_net(via.mutable_net(), net, net_code);
  auto* stack = via.mutable_pad_stack();
  stack->set_type(static_cast<bt::PadStackType>(1));
  stack->add_layers(static_cast<bt::BoardLayer>(kLayerFCu));
  stack->add_layers(static_cast<bt::BoardLayer>(kLayerBCu));
  auto* d = stack->mutable_drill();
  d->set_start_layer(static_cast<bt::BoardLayer>(kLayerFCu));
  d->set_end_layer(static_cast<bt::BoardLayer>(kLayerBCu));
  // Converted once and used for both axes, so the hole is exactly round; the pad diameter below is
  // handled alike.
  const std::int64_t dn = mm_to_nm(drill);
  set_vec(d->mutable_diameter(), dn, dn);
  d->set_shape(static_cast<bt::DrillShape>(1));
  auto* copper = stack->add_copper_layers();
  copper->set_layer(static_cast<bt::BoardLayer>(kLayerFCu));
  copper->set_shape(static_cast<bt::PadStackShape>(1));
  const std::int64_t pn = mm_to_nm(diameter);
  set_vec(copper->mutable_size(), pn, pn);
  return via;
}

bt::BoardGraphicShape graphic_shape_message(const std::string& layer, double width, double start_x,
                                            double start_y, double end_x, double end_y) {
  auto s = shape_on(layer, width, false);
  auto* seg = s.mutable_shape()->mutable_segment();
  set_mm(seg->mutable_start(), start_x, start_y);
  set_mm(seg->mutable_end(), end_x, end_y);
  return s;
}

// Takes board coordinates in millimetres. The net name and code are written as given, so the
// caller must pass a pair that belongs together.
bt::Track track_segment_message(const std::string& net, std::int32_t net_code, const std::string& layer,
                                double width, double start_x, double start_y, double end_x, double end_y) {
  bt::Track t;
  set_mm(t.mutable_start(), start_x, start_y);
  set_mm(t.mutable_end(), end_x, end_y);
  t.mutable_width()->set_value_nm(mm_to_nm(width));
  t.set_layer(static_cast<bt::BoardLayer>(parse_board_layer_name(layer)));
  set_net(t.mutable_net(), net, net_code);
  t.set_locked(kUnlocked);
  return t;
}

// The three points define the curve, so mid must lie on the arc between start and end; it is not
// the centre.
bt::Arc track_arc_message(const std::string& net, std::int32_t net_code, const std::string& layer,
                          double width, Point start, Point mid, Point end) {
  bt::Arc a;
  set_mm(a.mutable_start(), start.x, start.y);
  set_mm(a.mutable_mid(), mid.x, mid.y);
  set_mm(a.mutable_end(), end.x, end.y);
  a.mutable_width()->set_value_nm(mm_to_nm(width));
  a.set_layer(static_cast<bt::BoardLayer>(parse_board_layer_name(layer)));
  set_net(a.mutable_net(), net, net_code);
  a.set_locked(kUnlocked);
  return a;
}

// Uses size for both width and height and centres the text on the point. The angle is stored as
// given, so callers that want upright text fold it first, as library_drawing_item does.
bt::BoardText board_text_message(const std::string& layer, const std::string& text, double x, double y,
                                 double size, double stroke_width, double angle, bool mirrored) {
  bt::BoardText t;
  auto* tx = t.mutable_text();
  set_mm(tx->mutable_position(), x, y);
  tx->set_text(text);
  auto* a = tx->mutable_attributes();
  a->set_horizontal_alignment(static_cast<ct::HorizontalAlignment>(2));
  a->set_vertical_alignment(static_cast<ct::VerticalAlignment>(2));
  a->mutable_angle()->set_value_degrees(angle);
  a->set_line_spacing(1.0);
  a->mutable_stroke_width()->set_value_nm(mm_to_nm(stroke_width));
  set_mm(a->mutable_size(), size, size);
  a->set_visible(true);
  a->set_mirrored(mirrored);
  t.set_layer(static_cast<bt::BoardLayer>(parse_board_layer_name(layer)));
  t.set_locked(kUnlocked);
  t.set_knockout(false);
  return t;
}

// Several outlines go into one shape as separate polygons sharing its stroke, fill and layer.
bt::BoardGraphicShape graphic_polygon_message(const std::string& layer, double width, bool filled,
                                              const std::vector<std::vector<Point>>& outlines) {
  auto s = shape_on(layer, width, filled);
  *s.mutable_shape()->mutable_polygon() = outlines_to_poly_set(outlines);
  return s;
}

bt::BoardGraphicShape graphic_arc_message(const std::string& layer, double width, Point start, Point mid,
                                          Point end) {
  auto s = shape_on(layer, width, false);
  auto* arc = s.mutable_shape()->mutable_arc();
  set_mm(arc->mutable_start(), start.x, start.y);
  set_mm(arc->mutable_mid(), mid.x, mid.y);
  set_mm(arc->mutable_end(), end.x, end.y);
  return s;
}

// Describes a copper zone by its outline and settings. Name, priority, clearance, minimum
// thickness, pad connection and net come from the request; border and thermal spoke sizes are
// fixed here.
bt::Zone copper_zone_message(const ZoneRequest& request, std::int32_t net_code) {
  bt::Zone z;
  z.set_type(bt::ZT_COPPER);
  z.add_layers(static_cast<bt::BoardLayer>(parse_board_layer_name(request.layer)));
  z.set_name(request.name);
  z.set_priority(request.priority);
  z.set_locked(kUnlocked);
  // Only the outline is sent, marked as unfilled, so the zone has no copper area until it is
  // filled on the board.
  z.set_filled(false);
  *z.mutable_outline() = outlines_to_poly_set({request.outline});
  z.mutable_border()->set_style(static_cast<bt::ZoneBorderStyle>(3));
  // In nanometres: a 0.508 mm border pitch here, and 0.5 mm for the thermal spoke width and gap
  // below.
  z.mutable_border()->mutable_pitch()->set_value_nm(508000);
  auto* s = z.mutable_copper_settings();
  s->mutable_clearance()->set_value_nm(mm_to_nm(request.clearance));
  s->mutable_min_thickness()->set_value_nm(mm_to_nm(request.min_thickness));
  auto* conn = s->mutable_connection();
  // The request's value is cast straight to KiCad's enum, so it must already use that numbering.
  conn->set_zone_connection(static_cast<bt::ZoneConnectionStyle>(request.pad_connection));
  conn->mutable_thermal_spokes()->mutable_width()->set_value_nm(500000);
  conn->mutable_thermal_spokes()->mutable_angle()->set_value_degrees(45.0);
  conn->mutable_thermal_spokes()->mutable_gap()->set_value_nm(500000);
  set_net(s->mutable_net(), request.net, net_code);
  s->mutable_teardrop()->set_type(static_cast<bt::ZoneTeardropType>(1));
  s->set_island_mode(static_cast<bt::IslandRemovalMode>(1));
  s->set_min_island_area(0);
  s->set_fill_mode(static_cast<bt::ZoneFillMode>(1));
  s->set_corner_smoothing(static_cast<bt::ZoneCornerSmoothingMode>(1));
  return z;
}

// Packs one track per segment, in order, all with the same net, layer and width. No segments give
// an empty list.
std::vector<AnyItem> track_items(const std::vector<CopperSegment>& segments, const std::string& net,
                                 std::int32_t net_code, const std::string& layer, double width) {
  std::vector<AnyItem> out;
  for (const auto& s : segments)
    out.push_back(pack_any(track_segment_message(net, net_code, layer, width, s.start_x, s.start_y, s.end_x, s.end_y),
                           message_names::track));
  return out;
}

AnyItem pack_zone(const bt::Zone& zone) { return pack_any(zone, message_names::zone); }
AnyItem pack_footprint_3d_model(const bt::Footprint3DModel& model) { return pack_any(model, message_names::model); }
// From here on the caller supplies the message name, unlike the two functions above. It must match
// the type passed, because the receiver picks the decoder for a packed item by that name.
AnyItem pack_via(const bt::Via& via, std::string_view name) { return pack_any(via, name); }
AnyItem pack_arc(const bt::Arc& arc, std::string_view name) { return pack_any(arc, name); }
AnyItem pack_track(const bt::Track& track, std::string_view name) { return pack_any(track, name); }
AnyItem pack_pad(const bt::Pad& pad, std::string_view name) { return pack_any(pad, name); }

}  // namespace tolvane::ipc
