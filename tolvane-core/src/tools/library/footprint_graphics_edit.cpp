// set_footprint_graphics: the arguments read (every shape checked and
// normalised before the file is opened: arcs turned so that they run
// clockwise on screen, a closing repeat dropped from a polygon), the edit of
// footprint/graphics/edit.hpp run, and the answer describing the new items as
// the file holds them.
#include "tools/library/library_tools.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/footprint/footprint_pads.hpp"
#include "tolvane_core/footprint/graphics/edit.hpp"
#include "tolvane_core/kicad/library/symbol_body.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::core::library {
namespace {

using footprint::FootprintShape;
using footprint::ShapeKind;
using footprint::ShapePoint;
using footprint::shape_type;

// Tries each kind against the name shape_type gives it, so the spellings accepted here are those
// that function returns. An unknown or empty type gives nullopt, which parse_shape turns into a
// refusal.
std::optional<ShapeKind> shape_kind_of(std::string_view type) {
  for (ShapeKind kind : {ShapeKind::Line, ShapeKind::Arc, ShapeKind::Rect, ShapeKind::Circle, ShapeKind::Poly})
    if (shape_type(kind) == type) return kind;
  return std::nullopt;
}

// Builds the argument name a refusal points at, with a zero-based index: shape_field(2, "mid")
// gives "graphics[2].mid", and without a key it names the whole entry, "graphics[2]".
std::string shape_field(std::size_t i, std::string_view key = {}) {
  std::string field = "graphics[" + std::to_string(i) + "]";
  if (!key.empty()) field += "." + std::string(key);
  return field;
}

std::unexpected<Error> refuse(std::string field, std::string reason) {
  return std::unexpected(refuse_argument(std::move(field), std::move(reason)));
}

// {x, y} with exactly those two numeric entries.
std::optional<ShapePoint> point_value(const json& value) {
  // The size test turns away an object with an extra key, such as a z, which the two lookups below
  // would let pass.
  if (!value.is_object() || value.size() != 2) return std::nullopt;
  auto x = value.find("x"), y = value.find("y");
  if (x == value.end() || y == value.end() || !x->is_number() || !y->is_number()) return std::nullopt;
  return ShapePoint{mm_to_nm(x->get<double>()), mm_to_nm(y->get<double>())};
}

// Twice the signed area of start, mid, end; exact on nanometres.
__int128 orientation(ShapePoint s, ShapePoint m, ShapePoint e) {
  // The y axis points down, so a positive result means clockwise on screen: (0,0), (1,-1), (2,0)
  // passes over the top from left to right and gives 1*0 - (-1)*2 = 2. Coordinates reach 32 bits,
  // so a difference takes up to 33 and a product can overflow 64, hence the cast before
  // multiplying.
  return static_cast<__int128>(m.x - s.x) * (e.y - s.y) - static_cast<__int128>(m.y - s.y) * (e.x - s.x);
}

// Compares the points that the kind uses. Both shapes must already be normalised by parse_shape,
// which lets one arc given in both directions match. Order still counts elsewhere: a line with its
// ends exchanged, or a polygon begun at another corner, is a different shape.
bool same_shape(const FootprintShape& a, const FootprintShape& b) {
  if (a.kind != b.kind || a.width != b.width || a.fill != b.fill) return false;
  switch (a.kind) {
    case ShapeKind::Arc: return a.start == b.start && a.mid == b.mid && a.end == b.end;
    case ShapeKind::Poly: return a.points == b.points;
    case ShapeKind::Circle: return a.center == b.center && a.end == b.end;
    // Line and Rect, both held as two points.
    default: return a.start == b.start && a.end == b.end;
  }
}

// Checks one entry from the outside in: type, key names, stroke, fill, then the geometry of its
// kind, and returns at the first problem. The result is in whole nanometres, so the equality tests
// here and in same_shape are exact.
Result<FootprintShape> parse_shape(const json& entry, std::size_t i) {
  if (!entry.is_object()) return refuse(shape_field(i), "must be an object describing one shape");
  std::string type;
  if (auto t = entry.find("type"); t != entry.end() && t->is_string()) type = t->get<std::string>();
  auto kind = shape_kind_of(type);
  auto kind_fields = drawing_kind_fields(type);
  if (!kind || !kind_fields) return refuse(shape_field(i, "type"), "must be line, arc, rect, circle or poly");
  const std::span<const std::string_view> fields = *kind_fields;
  // Unknown keys are refused before missing ones are looked for, so a misspelt key is reported
  // under its own name, with the list of valid keys, and not as the absence of the right one.
  for (const auto& [key, value] : entry.items()) {
    if (std::find(fields.begin(), fields.end(), key) != fields.end()) continue;
    std::string list;
    for (std::string_view f : fields) list += (list.empty() ? "" : ", ") + std::string(f);
    return refuse(shape_field(i, key), "is not a " + type + " key; a " + type + " takes " + list);
  }
  // The entry.at calls below throw on a missing key, so presence has to be settled first.
  for (std::string_view f : fields)
    if (!entry.contains(f)) return refuse(shape_field(i, f), "is required for a " + type);

  FootprintShape shape;
  shape.kind = *kind;
  const json& width = entry.at("stroke_width_mm");
  // Written as a negated >= so that NaN fails too. Zero passes here and is judged at the end, once
  // the fill is known.
  if (!width.is_number() || !(width.get<double>() >= 0))
    return refuse(shape_field(i, "stroke_width_mm"), "must be a number of at least 0");
  if (auto problem = sexp::value_problem(sexp::ValueKind::thickness, width.get<double>()))
    return refuse(shape_field(i, "stroke_width_mm"), std::move(*problem));
  shape.width = mm_to_nm(width.get<double>());
  if (shape.kind != ShapeKind::Line && shape.kind != ShapeKind::Arc) {
    const json& fill = entry.at("fill");
    // A fill that is not a string compares unequal to both texts and ends in the refusal below.
    if (fill == "none") {
      shape.fill = false;
    } else if (fill == "solid") {
      shape.fill = true;
    } else {
      return refuse(shape_field(i, "fill"), "must be \"none\" or \"solid\"");
    }
  }
  // Reads one named point into out, which is written only after both axes pass. The range is
  // checked on the millimetre value as given, axis by axis, so the refusal can name
  // "graphics[0].start.x".
  auto read_point = [&](std::string_view key, ShapePoint& out) -> Result<void> {
    auto p = point_value(entry.at(key));
    if (!p) return refuse(shape_field(i, key), "must be an object with numbers x and y");
    for (const char* axis : {"x", "y"})
      if (auto problem = sexp::value_problem(sexp::ValueKind::coordinate, entry.at(key).at(axis).get<double>()))
        return refuse(shape_field(i, key) + "." + axis, std::move(*problem));
    out = *p;
    return {};
  };
  switch (shape.kind) {
    case ShapeKind::Arc: {
      for (auto [key, out] : {std::pair{"start", &shape.start}, {"mid", &shape.mid}, {"end", &shape.end}})
        TOLVANE_TRY(read_point(key, *out));
      // Zero means the points share a line or coincide, and no circle passes through them.
      __int128 turn = orientation(shape.start, shape.mid, shape.end);
      if (turn == 0)
        return refuse(shape_field(i, "mid"), "the three points coincide or lie on one straight line, so they make no arc");
      // Exchanging the ends while keeping mid leaves the same curve, run the other way: (2,0),
      // (1,-1), (0,0) gives -2 and becomes (0,0), (1,-1), (2,0).
      if (turn < 0) std::swap(shape.start, shape.end);
      break;
    }
    case ShapeKind::Circle: {
      TOLVANE_TRY(read_point("center", shape.center));
      const json& radius = entry.at("radius_mm");
      if (radius.is_number())
        if (auto problem = sexp::value_problem(sexp::ValueKind::width, radius.get<double>()))
          return refuse(shape_field(i, "radius_mm"), std::move(*problem));
      // A radius that is not a number becomes 0 here and shares the refusal below. So does one too
      // small to keep: 0.0000001 mm is a tenth of a nanometre.
      std::int64_t r_nm = radius.is_number() ? mm_to_nm(radius.get<double>()) : 0;
      if (r_nm <= 0) return refuse(shape_field(i, "radius_mm"), "must be greater than 0, at least one nanometre");
      // The circle is stored as its centre and the point on its right edge, and that point must
      // fit 32-bit nanometres. A centre at x = 2000 mm with radius 200 mm would need
      // 2,200,000,000, above 2,147,483,647.
      if (shape.center.x + r_nm > std::numeric_limits<std::int32_t>::max())
        return refuse(shape_field(i, "radius_mm"),
                      "puts the circle's edge beyond \u00b12147.483647 mm, KiCad's coordinate range");
      // Centre (1, 2) with radius 0.5 is kept as end (1.5, 2).
      shape.end = ShapePoint{shape.center.x + r_nm, shape.center.y};
      break;
    }
    case ShapeKind::Line:
    case ShapeKind::Rect: {
      TOLVANE_TRY(read_point("start", shape.start));
      TOLVANE_TRY(read_point("end", shape.end));
      // Compared after conversion, so two ends that differ by less than the file can hold are
      // caught as well.
      if (shape.kind == ShapeKind::Line && shape.start == shape.end)
        return refuse(shape_field(i, "end"), "is the same point as start to the nanometre, so the line draws nothing");
      if (shape.kind == ShapeKind::Rect && (shape.start.x == shape.end.x || shape.start.y == shape.end.y))
        return refuse(shape_field(i, "end"), "must differ from start in both x and y, or the rectangle is flat");
      break;
    }
    case ShapeKind::Poly: {
      const json& points = entry.at("points");
      const char* bad_point = "every point must be an object with numbers x and y";
      if (!points.is_array()) return refuse(shape_field(i, "points"), bad_point);
      for (const json& p : points) {
        auto point = point_value(p);
        if (!point) return refuse(shape_field(i, "points"), bad_point);
        for (const char* axis : {"x", "y"})
          if (auto problem = sexp::value_problem(sexp::ValueKind::coordinate, p.at(axis).get<double>()))
            return refuse(shape_field(i, "points") + "." + axis, std::move(*problem));
        shape.points.push_back(*point);
      }
      // A, B, C, A becomes A, B, C, so the open and closed forms of one polygon are equal to
      // same_shape. One closing repeat is dropped, not a run of them.
      if (shape.points.size() >= 2 && shape.points.back() == shape.points.front()) shape.points.pop_back();
      // Counts distinct corners and not entries: A, B, A, B has four points but two places, and is
      // refused.
      std::set<std::pair<std::int64_t, std::int64_t>> distinct;
      for (ShapePoint p : shape.points) distinct.insert({p.x, p.y});
      if (distinct.size() < 3)
        return refuse(shape_field(i, "points"),
                      "needs at least 3 distinct points, not counting a last point that repeats the first");
      break;
    }
  }
  // Comes last because it needs both the width and the fill.
  if (shape.width == 0 && !shape.fill)
    return refuse(shape_field(i, "stroke_width_mm"),
                  "may be 0 only on a filled rect, circle or poly; KiCad would replace a zero width on anything else "
                  "with 0.1");
  return shape;
}

// The requested shapes, normalised, or the first refusal.
Result<std::vector<FootprintShape>> parse_graphics_argument(const json& args, EditMode mode) {
  // A missing, null or empty "graphics" all end up as this empty list, so the mode check below
  // treats them alike. The pointer avoids copying the caller's array.
  const json empty = json::array();
  const json* list = &empty;
  if (auto it = args.find("graphics"); it != args.end() && !it->is_null()) {
    if (!it->is_array()) return refuse("graphics", "must be an array of shapes");
    list = &*it;
  }
  // Runs before any shape is parsed, so a list that does not suit the mode is reported ahead of a
  // fault inside an entry.
  TOLVANE_TRY(check_entries_for_mode(mode, !list->empty(), "graphics"));
  std::vector<FootprintShape> shapes;
  for (std::size_t i = 0; i < list->size(); ++i) {
    TOLVANE_ASSIGN_OR_RETURN(auto shape, parse_shape((*list)[i], i));
    // Compares with the shapes already accepted, after normalising, and blames the later entry of
    // the pair.
    for (const auto& earlier : shapes)
      if (same_shape(earlier, shape))
        return refuse(shape_field(i), "is identical to an earlier shape in this request, and would draw on top of it");
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

}  // namespace

// Reads path, layer, mode and shapes in that order and returns the first failure. The mode must
// precede the shapes, whose parsing depends on it.
Result<FootprintGraphicsRequest> read_footprint_graphics(const json& args) {
  FootprintGraphicsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.footprint_path, footprint_path_arg(args));
  auto selector = args.find("selector");
  // Stays null when the selector is absent or not an object, or its layer is absent or not a
  // string, so one refusal covers these cases.
  const json* layer_value = nullptr;
  if (selector != args.end() && selector->is_object())
    if (auto l = selector->find("layer"); l != selector->end() && l->is_string()) layer_value = &*l;
  if (!layer_value) return refuse("selector.layer", "missing or not a string");
  request.layer = layer_value->get<std::string>();
  if (auto problem = layer_name_problem(request.layer)) {
    std::string reason = *problem;
    if (request.layer.find('*') != std::string::npos) reason += "; a wildcard such as *.Cu is not a layer";
    return refuse("selector.layer", reason);
  }
  TOLVANE_ASSIGN_OR_RETURN(request.mode, edit_mode_arg(args));
  TOLVANE_ASSIGN_OR_RETURN(request.shapes, parse_graphics_argument(args, request.mode));
  return request;
}

// Expects shapes normalised by read_footprint_graphics. A failed edit is passed on before any
// answer is built.
ToolAnswer set_footprint_graphics(const FootprintGraphicsRequest& request, const ServerContext&) {
  TOLVANE_ASSIGN_OR_RETURN(const auto edit,
                           footprint::edit_footprint_graphics(platform::utf8_path(request.footprint_path), request.layer,
                                                              request.mode, request.shapes));
  json added = json::array();
  for (const auto& item : edit.added) added.push_back(describe_shape(item.shape, item.item_id));
  return json_text_result(json{{"success", true},
                               {"footprint_path", request.footprint_path},
                               {"layer", request.layer},
                               {"mode", edit_mode_name(request.mode)},
                               {"matched_count", edit.matched},
                               {"added_count", request.shapes.size()},
                               {"written", edit.written},
                               {"graphic_count", edit.graphic_count},
                               {"added", std::move(added)}});
}

}  // namespace tolvane::core::library
