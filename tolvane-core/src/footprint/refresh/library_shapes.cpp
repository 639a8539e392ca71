// Library lines, rectangles, arcs, circles and polygons, the drawing
// primitives of custom pads, point lists and reference points.
#include <array>

#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/footprint_polygons.hpp"
#include "tolvane_ipc/layers.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_core/footprint/refresh/library_definition.hpp"

namespace tolvane::core::footprint {
namespace {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;
using sexp::SexpNode;

// A point in nanometres, the unit of the API messages. Library coordinates are in millimetres and
// pass through length_nm before they are stored here.
struct NmXy {
  std::int64_t x = 0;
  std::int64_t y = 0;
};

void set_point(ct::Vector2* out, NmXy p) {
  out->set_x_nm(p.x);
  out->set_y_nm(p.y);
}

// The child list of that name (first match), its elements 1 and 2 in mm.
std::optional<NmXy> read_named_xy(SexpNode item, std::string_view name) {
  auto child = sexp::sexp_find_child(item, name);
  if (!child) return std::nullopt;
  auto x = length_nm(child->element(1));
  auto y = length_nm(child->element(2));
  // One unreadable coordinate makes the whole point unreadable, so callers never see a half-filled
  // point.
  if (!x || !y) return std::nullopt;
  return NmXy{*x, *y};
}

// The position in the table decides the enum value: "default" at index 0 becomes 1 and "dash" at
// index 2 becomes 3. The order therefore has to follow ct::StrokeLineStyle, and a new style cannot
// be inserted without checking the numbers.
std::optional<ct::StrokeLineStyle> line_style(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kStyles = {"default", "solid", "dash",
                                                              "dot",     "dash_dot", "dash_dot_dot"};
  for (std::size_t i = 0; i < kStyles.size(); ++i)
    if (kStyles[i] == text) return static_cast<ct::StrokeLineStyle>(i + 1);
  return std::nullopt;
}

enum class Geometry { Segment, Rectangle, Arc, Circle, Polygon };

// Drawn items (fp_) and pad primitives (gr_) share the same shapes, so the three-character prefix
// is removed and the rest compared: fp_line and gr_line both give Segment. A kind with neither
// prefix is refused.
std::optional<Geometry> geometry_of(std::string_view kind) {
  std::string_view base = kind;
  if (base.starts_with("fp_") || base.starts_with("gr_")) base.remove_prefix(3);
  else return std::nullopt;
  if (base == "line") return Geometry::Segment;
  if (base == "rect") return Geometry::Rectangle;
  if (base == "arc") return Geometry::Arc;
  if (base == "circle") return Geometry::Circle;
  if (base == "poly") return Geometry::Polygon;
  return std::nullopt;
}

// The geometry of the item's kind into the shape.
Result<void> read_geometry(SexpNode item, const std::string& kind, Geometry geometry, ct::GraphicShape& shape) {
  std::vector<NmXy> points;
  // Reads the named points in the order given and appends them, so points[0] belongs to the first
  // name, points[1] to the second. It stops at the first missing or unreadable one, and the cases
  // below index points only after it has succeeded.
  auto need = [&](std::initializer_list<std::string_view> names) -> Result<void> {
    for (std::string_view name : names) {
      auto p = read_named_xy(item, name);
      if (!p) return fail("an " + kind + " without a readable '" + std::string(name) + "'");
      points.push_back(*p);
    }
    return {};
  };
  switch (geometry) {
    case Geometry::Segment: {
      if (auto r = need({"start", "end"}); !r) return r;
      set_point(shape.mutable_segment()->mutable_start(), points[0]);
      set_point(shape.mutable_segment()->mutable_end(), points[1]);
      return {};
    }
    case Geometry::Rectangle: {
      // Kept as written: KiCad itself does not normalise the corners.
      if (auto r = need({"start", "end"}); !r) return r;
      set_point(shape.mutable_rectangle()->mutable_top_left(), points[0]);
      set_point(shape.mutable_rectangle()->mutable_bottom_right(), points[1]);
      return {};
    }
    case Geometry::Arc: {
      if (auto r = need({"start", "mid", "end"}); !r) return r;
      set_point(shape.mutable_arc()->mutable_start(), points[0]);
      set_point(shape.mutable_arc()->mutable_mid(), points[1]);
      set_point(shape.mutable_arc()->mutable_end(), points[2]);
      return {};
    }
    // The API circle takes a point on the circumference and not a length, so the library's end
    // point is passed on unchanged and no radius is computed.
    case Geometry::Circle: {
      if (auto r = need({"center", "end"}); !r) return r;
      set_point(shape.mutable_circle()->mutable_center(), points[0]);
      set_point(shape.mutable_circle()->mutable_radius_point(), points[1]);
      return {};
    }
    case Geometry::Polygon: {
      // A polygon has no named points; its pts list goes to read_point_list, whose error text
      // continues the sentence begun here.
      auto pts = sexp::sexp_find_child(item, "pts");
      if (!pts) return fail("an " + kind + " without points");
      auto set = read_point_list(*pts);
      if (!set) return fail("an " + kind + " " + set.error().message());
      *shape.mutable_polygon() = std::move(*set);
      return {};
    }
  }
  // Every enumerator returns inside the switch. This line gives the function a return value on the
  // path after it.
  return {};
}

}  // namespace

// Reads the geometry first, then walks the attributes and refuses any head it does not know. The
// primitive flag changes two things: a pad primitive may omit its layer, and its polygon skips the
// closing point adjustment.
Result<bt::BoardGraphicShape> convert_graphic_shape(SexpNode item, bool primitive) {
  const std::string kind = item.head() ? std::string(*item.head()) : "?";
  auto geometry = geometry_of(kind);
  if (!geometry) return fail("a '" + kind + "', which Tolvane cannot carry yet");
  bt::BoardGraphicShape out;
  ct::GraphicShape& shape = *out.mutable_shape();
  // Must succeed before the loop below, which skips the point elements on the assumption that they
  // have been read here.
  TOLVANE_TRY(read_geometry(item, kind, *geometry, shape));
  // A drawn polygon that repeats its first point goes open, or KiCad would
  // drop that point and the footprint would no longer equal its library.
  if (!primitive && shape.has_polygon()) ipc::keep_polygon_closing_points(*shape.mutable_polygon(), false);

  // Width and layer stay optional so that a missing one can be told apart from a zero. Style and
  // fill have defaults and may be left out.
  std::optional<std::int64_t> width;
  std::optional<std::int32_t> layer;
  ct::StrokeLineStyle style = ct::SLS_DEFAULT;
  ct::GraphicFillType fill = ct::GFT_UNFILLED;
  auto parts = elements_of(item);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    SexpNode e = parts[i];
    if (!is_headed_list(e)) return fail("an " + kind + " with '?', which Tolvane cannot carry yet");
    const std::string_view head = *e.head();
    // The points were handled by read_geometry, and the identifiers are not carried over.
    if (head == "start" || head == "end" || head == "mid" || head == "center" || head == "pts" || head == "uuid" ||
        head == "tstamp") {
      continue;
    }
    if (head == "layer") {
      auto name = e.element(1);
      if (!name || name->is_list()) return fail("an " + kind + " without a layer name");
      // The name is translated to a board layer number. An unknown name refuses the item instead
      // of placing it on some other layer.
      auto number = ipc::board_layer_from_name(name->text());
      if (!number) return fail("the layer '" + std::string(name->text()) + "'");
      layer = *number;
    } else if (head == "width") {
      // An unreadable width is not refused here: the item ends up without
      // one and is refused for that.
      width = length_nm(e.element(1));
    } else if (head == "stroke") {
      auto stroke = elements_of(e);
      for (std::size_t k = 1; k < stroke.size(); ++k) {
        SexpNode s = stroke[k];
        if (!is_headed_list(s)) return fail("an " + kind + " with a stroke '?'");
        const std::string_view sh = *s.head();
        if (sh == "width") {
          // Shares the variable with the plain width element above, so both notations are
          // accepted, and if an item has both, the later one counts.
          width = length_nm(s.element(1));
        } else if (sh == "type") {
          auto value = s.element(1);
          // A missing type value, a list and an unknown style name all leave st empty and are
          // refused together. A stroke without any type element keeps the default style.
          auto st = value && !value->is_list() ? line_style(value->text()) : std::nullopt;
          if (!st) return fail("an " + kind + " with the line style " + shown_value(value));
          style = *st;
        } else {
          return fail("an " + kind + " with a stroke '" + std::string(sh) + "'");
        }
      }
    } else if (head == "fill") {
      auto value = e.element(1);
      const std::string_view v = value && !value->is_list() ? value->text() : std::string_view{};
      // Both spellings of each state are accepted: no and none for unfilled, yes and solid for
      // filled. A fill element without a plain value is refused, not taken as yes.
      if (value && !value->is_list() && (v == "no" || v == "none")) {
        fill = ct::GFT_UNFILLED;
      } else if (value && !value->is_list() && (v == "yes" || v == "solid")) {
        fill = ct::GFT_FILLED;
      } else {
        return fail("an " + kind + " with the fill " + shown_value(value));
      }
    } else {
      return fail("an " + kind + " with '" + std::string(head) + "', which Tolvane cannot carry yet");
    }
  }
  // Catches a width that was never given as well as one that could not be read.
  if (!width) return fail("an " + kind + " without a line width");
  // A pad primitive without a layer is put on front copper, while a drawn item must name its
  // layer.
  if (!layer) {
    if (!primitive) return fail("an " + kind + " without a layer");
    layer = bt::BL_F_Cu;
  }
  auto* stroke = shape.mutable_attributes()->mutable_stroke();
  stroke->mutable_width()->set_value_nm(*width);
  stroke->set_style(style);
  shape.mutable_attributes()->mutable_fill()->set_fill_type(fill);
  out.set_layer(static_cast<bt::BoardLayer>(*layer));
  return out;
}

// Messages made here start with "has" and name no subject, so they only read well behind one.
// Errors passed on from convert_graphic_shape are full phrases of their own.
Result<bt::BoardGraphicShape> convert_pad_primitive(SexpNode element) {
  if (!is_headed_list(element)) return fail("has the primitive '?', which Tolvane cannot carry yet");
  const std::string_view head = *element.head();
  // Tested here because convert_graphic_shape would also accept the fp_ kinds, which are not valid
  // inside a pad.
  if (head != "gr_line" && head != "gr_rect" && head != "gr_arc" && head != "gr_circle" && head != "gr_poly")
    return fail("has the primitive '" + std::string(head) + "', which Tolvane cannot carry yet");
  return convert_graphic_shape(element, true);
}

// Builds a set of one polygon with one outline, used for drawn polygons, pad primitives and rule
// areas. Errors start with "with" so that each caller can put its own subject in front: "an
// fp_poly" and "with an unreadable point" make one sentence. A list with no points yields an
// outline without nodes, not an error.
Result<ct::PolySet> read_point_list(SexpNode pts) {
  ct::PolySet set;
  ct::PolyLine* outline = set.add_polygons()->mutable_outline();
  // The outline is marked closed, so the last node joins the first without the first being
  // repeated.
  outline->set_closed(true);
  auto parts = elements_of(pts);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    SexpNode e = parts[i];
    if (!is_headed_list(e)) return fail("with a '?' point");
    const std::string_view head = *e.head();
    if (head == "xy") {
      auto x = length_nm(e.element(1));
      auto y = length_nm(e.element(2));
      if (!x || !y) return fail("with an unreadable point");
      set_point(outline->add_nodes()->mutable_point(), NmXy{*x, *y});
    } else if (head == "arc") {
      auto start = read_named_xy(e, "start");
      auto mid = read_named_xy(e, "mid");
      auto end = read_named_xy(e, "end");
      if (!start || !mid || !end) return fail("with an unreadable arc");
      auto* arc = outline->add_nodes()->mutable_arc();
      set_point(arc->mutable_start(), *start);
      set_point(arc->mutable_mid(), *mid);
      set_point(arc->mutable_end(), *end);
    } else {
      return fail("with a '" + std::string(head) + "' point");
    }
  }
  return set;
}

// A position is required, while size and layer may be missing and then stay unset in the message.
// Values that are present but unreadable are refused, as are unknown heads.
Result<bt::ReferencePoint> convert_reference_point(SexpNode point) {
  bt::ReferencePoint out;
  bool positioned = false;
  auto parts = elements_of(point);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    SexpNode e = parts[i];
    if (!is_headed_list(e)) return fail("a point with '?'");
    const std::string_view head = *e.head();
    if (head == "at") {
      auto x = length_nm(e.element(1));
      auto y = length_nm(e.element(2));
      if (!x || !y) return fail("a point with an unreadable position");
      set_point(out.mutable_position(), NmXy{*x, *y});
      // Recorded separately so that a point at 0, 0 is not mistaken for one without a position.
      positioned = true;
    } else if (head == "size") {
      auto size = length_nm(e.element(1));
      if (!size) return fail("a point with an unreadable size");
      out.mutable_size()->set_value_nm(*size);
    } else if (head == "layer") {
      auto name = e.element(1);
      if (!name || name->is_list()) return fail("a point without a layer name");
      auto number = ipc::board_layer_from_name(name->text());
      if (!number) return fail("the layer '" + std::string(name->text()) + "'");
      out.set_layer(static_cast<bt::BoardLayer>(*number));
    } else if (head == "uuid" || head == "tstamp") {
      continue;
    } else {
      return fail("a point with '" + std::string(head) + "'");
    }
  }
  if (!positioned) return fail("a point without a position");
  return out;
}

}  // namespace tolvane::core::footprint
