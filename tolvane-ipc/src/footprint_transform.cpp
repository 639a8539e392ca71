/*
 * Moves or rotates the contents of a footprint by one ItemTransform. transform_footprint_items
 * treats the four text fields first, then walks the definition's items, picks a branch by type
 * name, decodes the item, applies a shared Transformer and writes the bytes back into the same
 * item. An item that cannot be turned, or whose type is not known here, ends the walk with an
 * error. Items before it are changed by then, so after an error the footprint must not be used.
 */
#include "tolvane_ipc/footprint_transform.hpp"

#include <cmath>
#include <stdexcept>

#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc/errors.hpp"

namespace tolvane::ipc {
namespace {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;

// Holds one transform with its sine and cosine worked out once. With rotate off, t.x and t.y are
// an offset to add; with it on, they are the centre to turn about and t.angle is in degrees.
struct Transformer {
  ItemTransform t;
  double s = 0, c = 1;
  bool right_angle = true;

  explicit Transformer(const ItemTransform& tr) : t(tr) {
    const double r = tr.angle * 0.017453292519943295;
    s = std::sin(r);
    c = std::cos(r);
    // Reduces the angle to 0 up to 90: 270 gives 0, 45 stays 45, and -30 gives 60. A plain move
    // counts as 0, so right_angle is true for it.
    double m = std::fmod(tr.rotate ? tr.angle : 0.0, 90.0);
    if (m < 0) m += 90.0;
    // The second test catches an angle a hair under a multiple of 90, whose remainder lies near 90
    // and not near 0.
    right_angle = std::fabs(m) < 1e-9 || std::fabs(90.0 - m) < 1e-9;
  }

  void point(ct::Vector2& v) const {
    if (!t.rotate) {
      v.set_x_nm(v.x_nm() + t.x);
      v.set_y_nm(v.y_nm() + t.y);
      return;
    }
    const auto dx = static_cast<double>(v.x_nm() - t.x);
    const auto dy = static_cast<double>(v.y_nm() - t.y);
    // Turns counter-clockwise where y grows downwards: about (0, 0) by 90°, the point (10, 0) goes
    // to (0, -10). The rounding is applied to the turned offset and the centre is added
    // afterwards.
    v.set_x_nm(t.x + round_nm(dx * c + dy * s));
    v.set_y_nm(t.y + round_nm(dy * c - dx * s));
  }
  template <typename M>
  void point_of(M& msg, bool (M::*has)() const, ct::Vector2* (M::*mut)()) const {
    if ((msg.*has)()) point(*(msg.*mut)());
  }

  // Text and pad angles stay in (-180, 180].
  void angle(ct::TextAttributes& attrs) const { angle_value(attrs.has_angle(), *attrs.mutable_angle()); }
  void angle_value(bool present, ct::Angle& a) const {
    // A move leaves directions as they were, so no new value is written.
    if (!t.rotate || t.angle == 0) return;
    // A missing angle counts as 0. That gives the same sum as a present angle of 0, so it does not
    // matter which of the caller's two arguments is evaluated first. Turning 120 by 90 makes 210,
    // which is stored as -150.
    a.set_value_degrees(kicad_orientation(present ? t.angle + a.value_degrees() : t.angle));
  }
  void text(ct::Text& tx) const {
    if (tx.has_position()) point(*tx.mutable_position());
    if (tx.has_attributes()) angle(*tx.mutable_attributes());
  }
  void board_text(bt::BoardText& bt_) const {
    if (bt_.has_text()) text(*bt_.mutable_text());
  }
  void field(bt::Field& f) const {
    if (f.has_text()) board_text(*f.mutable_text());
  }
  void poly_set(ct::PolySet& set) const {
    // Holes must move with their outline or they would cut the shape in the wrong place. The
    // closed flags are left alone.
    for (auto& poly : *set.mutable_polygons()) {
      if (poly.has_outline()) transform_poly_line_nodes(*poly.mutable_outline()->mutable_nodes(), t);
      for (auto& hole : *poly.mutable_holes()) transform_poly_line_nodes(*hole.mutable_nodes(), t);
    }
  }
};

// Tolvane's own refusal: the footprint is never sent to KiCad.
std::unexpected<Error> refuse(std::string reason) { return fail(ipc_error(RefusedBeforeSending{std::move(reason)})); }

template <typename M, typename Fn>
Status rewrite(AnyItem& item, Fn&& fn) {
  // M must be the message type the item carries. If decoding or fn fails, the item keeps its old
  // bytes, and on success the type URL stays as it is.
  M msg;
  TOLVANE_TRY(decode_any_into(item, msg));
  TOLVANE_TRY(fn(msg));
  if (!msg.SerializeToString(item.mutable_value())) throw std::logic_error("protobuf encode failed");
  return ok();
}

Status shape(const Transformer& tr, bt::BoardGraphicShape& s) {
  if (!s.has_shape()) return ok();
  auto& g = *s.mutable_shape();
  switch (g.geometry_case()) {
    case ct::GraphicShape::kSegment: {
      auto& x = *g.mutable_segment();
      if (x.has_start()) tr.point(*x.mutable_start());
      if (x.has_end()) tr.point(*x.mutable_end());
      break;
    }
    case ct::GraphicShape::kArc: {
      auto& x = *g.mutable_arc();
      if (x.has_start()) tr.point(*x.mutable_start());
      if (x.has_mid()) tr.point(*x.mutable_mid());
      if (x.has_end()) tr.point(*x.mutable_end());
      break;
    }
    case ct::GraphicShape::kCircle: {
      auto& x = *g.mutable_circle();
      // The radius is given by a point on the circle, so moving both points keeps it.
      if (x.has_center()) tr.point(*x.mutable_center());
      if (x.has_radius_point()) tr.point(*x.mutable_radius_point());
      break;
    }
    case ct::GraphicShape::kBezier: {
      auto& x = *g.mutable_bezier();
      if (x.has_start()) tr.point(*x.mutable_start());
      if (x.has_control1()) tr.point(*x.mutable_control1());
      if (x.has_control2()) tr.point(*x.mutable_control2());
      if (x.has_end()) tr.point(*x.mutable_end());
      break;
    }
    case ct::GraphicShape::kPolygon: tr.poly_set(*g.mutable_polygon()); break;
    case ct::GraphicShape::kRectangle: {
      auto& x = *g.mutable_rectangle();
      // At a multiple of 90° the sides stay on the axes, so two opposite corners are enough. They
      // may trade roles: by 90° about (0, 0), corners (0, 0) and (10, 5) become (0, 0) and (5,
      // -10), so the second now has the smaller y.
      if (tr.right_angle) {
        if (x.has_top_left()) tr.point(*x.mutable_top_left());
        if (x.has_bottom_right()) tr.point(*x.mutable_bottom_right());
        break;
      }
      // KiCad 10 sends every rectangle with a corner radius, 0 for a plain one.
      if (x.has_corner_radius() && x.corner_radius().value_nm() > 0)
        return refuse(
            "cannot rotate a footprint containing a rounded-rectangle graphic by a non-90° angle; use a "
            "multiple of 90°");
      // A rectangle turned off the axes is no longer a rectangle in KiCad's
      // terms: it becomes the polygon of its four corners.
      const std::int64_t x1 = x.top_left().x_nm(), y1 = x.top_left().y_nm();
      const std::int64_t x2 = x.bottom_right().x_nm(), y2 = x.bottom_right().y_nm();
      // Built apart from g because setting the polygon there clears the rectangle that x refers
      // to. The corner coordinates were copied out for the same reason.
      ct::PolySet set;
      auto* line = set.add_polygons()->mutable_outline();
      // The closed flag supplies the fourth side, so the first corner is not repeated.
      line->set_closed(true);
      // The corners are listed in order round the rectangle; any crosswise order would make the
      // outline cut itself.
      for (auto [px, py] : {std::pair{x1, y1}, {x2, y1}, {x2, y2}, {x1, y2}}) {
        auto* p = line->add_nodes()->mutable_point();
        p->set_x_nm(px);
        p->set_y_nm(py);
        tr.point(*p);
      }
      *g.mutable_polygon() = std::move(set);
      break;
    }
    // A geometry without a case here passes unchanged and still counts as success.
    default: break;
  }
  return ok();
}

}  // namespace

void transform_poly_line_nodes(google::protobuf::RepeatedPtrField<ct::PolyLineNode>& nodes,
                               const ItemTransform& transform) {
  // A node is a point or an arc. An arc is carried by its three points, and a node holding neither
  // is left alone.
  Transformer tr(transform);
  for (auto& n : nodes) {
    if (n.has_point()) {
      tr.point(*n.mutable_point());
    } else if (n.has_arc()) {
      auto& a = *n.mutable_arc();
      if (a.has_start()) tr.point(*a.mutable_start());
      if (a.has_mid()) tr.point(*a.mutable_mid());
      if (a.has_end()) tr.point(*a.mutable_end());
    }
  }
}

Status transform_footprint_items(bt::FootprintInstance& fp, const ItemTransform& transform) {
  const Transformer tr(transform);
  if (fp.has_reference_field()) tr.field(*fp.mutable_reference_field());
  if (fp.has_value_field()) tr.field(*fp.mutable_value_field());
  if (fp.has_datasheet_field()) tr.field(*fp.mutable_datasheet_field());
  if (fp.has_description_field()) tr.field(*fp.mutable_description_field());
  // Without a definition there are no items to move, and the fields above are already done.
  if (!fp.has_definition()) return ok();
  for (auto& item : *fp.mutable_definition()->mutable_items()) {
    const std::string_view name = any_type_name(item);
    Status done = ok();
    if (name == message_names::pad) {
      done = rewrite<bt::Pad>(item, [&](bt::Pad& p) -> Status {
        if (p.has_position()) tr.point(*p.mutable_position());
        // A pad keeps its angle in the pad stack, so a pad without one gets a new position alone.
        if (p.has_pad_stack()) tr.angle_value(p.pad_stack().has_angle(), *p.mutable_pad_stack()->mutable_angle());
        return ok();
      });
    } else if (name == message_names::zone) {
      done = rewrite<bt::Zone>(item, [&](bt::Zone& z) -> Status {
        if (z.has_outline()) tr.poly_set(*z.mutable_outline());
        // The fill is stored as finished shapes, so it has to move with the outline or it would
        // stay behind at the old place.
        for (auto& f : *z.mutable_filled_polygons())
          if (f.has_shapes()) tr.poly_set(*f.mutable_shapes());
        return ok();
      });
    } else if (name == message_names::field) {
      done = rewrite<bt::Field>(item, [&](bt::Field& f) -> Status {
        tr.field(f);
        return ok();
      });
    } else if (name == message_names::group || name == message_names::model) {
      // Groups and models are kept as they are and do not cause a refusal.
      continue;
    } else if (name == message_names::text) {
      done = rewrite<bt::BoardText>(item, [&](bt::BoardText& t) -> Status {
        tr.board_text(t);
        return ok();
      });
    } else if (name == message_names::dimension) {
      done = rewrite<bt::Dimension>(item, [&](bt::Dimension& d) -> Status {
        if (d.has_text()) tr.text(*d.mutable_text());
        // Takes the has and mutable accessors of two points, so that one body serves the five
        // dimension styles. An unset point stays unset.
        auto two = [&](auto* m, auto has_a, auto mut_a, auto has_b, auto mut_b) {
          if ((m->*has_a)()) tr.point(*(m->*mut_a)());
          if ((m->*has_b)()) tr.point(*(m->*mut_b)());
        };
        using A = bt::AlignedDimensionAttributes;
        using O = bt::OrthogonalDimensionAttributes;
        using R = bt::RadialDimensionAttributes;
        using L = bt::LeaderDimensionAttributes;
        using C = bt::CenterDimensionAttributes;
        switch (d.dimension_style_case()) {
          case bt::Dimension::kAligned: two(d.mutable_aligned(), &A::has_start, &A::mutable_start, &A::has_end, &A::mutable_end); break;
          case bt::Dimension::kOrthogonal: two(d.mutable_orthogonal(), &O::has_start, &O::mutable_start, &O::has_end, &O::mutable_end); break;
          case bt::Dimension::kRadial: two(d.mutable_radial(), &R::has_center, &R::mutable_center, &R::has_radius_point, &R::mutable_radius_point); break;
          case bt::Dimension::kLeader: two(d.mutable_leader(), &L::has_start, &L::mutable_start, &L::has_end, &L::mutable_end); break;
          case bt::Dimension::kCenter: two(d.mutable_center(), &C::has_center, &C::mutable_center, &C::has_end, &C::mutable_end); break;
          default: break;
        }
        return ok();
      });
    } else if (name == message_names::text_box) {
      // A text box is stored as two corners, which cannot describe a tilted box. The test comes
      // before decoding, so the item is untouched when refused.
      if (!tr.right_angle)
        return refuse("cannot rotate a footprint containing a textbox by a non-90° angle; use a multiple of 90°");
      done = rewrite<bt::BoardTextBox>(item, [&](bt::BoardTextBox& t) -> Status {
        if (t.has_textbox()) {
          auto& box = *t.mutable_textbox();
          if (box.has_top_left()) tr.point(*box.mutable_top_left());
          if (box.has_bottom_right()) tr.point(*box.mutable_bottom_right());
          if (box.has_attributes()) tr.angle(*box.mutable_attributes());
        }
        return ok();
      });
    } else if (name == message_names::reference_point) {
      done = rewrite<bt::ReferencePoint>(item, [&](bt::ReferencePoint& r) -> Status {
        if (r.has_position()) tr.point(*r.mutable_position());
        return ok();
      });
    } else if (name == message_names::shape) {
      done = rewrite<bt::BoardGraphicShape>(item, [&](bt::BoardGraphicShape& s) { return shape(tr, s); });
    } else {
      return refuse("footprint contains an item of unsupported type '" + std::string(name) +
                    "'; refusing to move/rotate it via IPC to avoid detaching it");
    }
    // The first failure ends the walk, and later items are not visited.
    if (!done) return done;
  }
  return ok();
}

}  // namespace tolvane::ipc
