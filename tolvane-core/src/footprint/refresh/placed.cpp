/*
 * Works out what a library footprint's items look like at a given pose on a board. The
 * definition's items are copied, mirrored top to bottom when the pose is on the back, then packed
 * into a scratch footprint that the shared transform rotates and moves, and finally decoded back
 * into one list per item type. Mirroring has to come first, because it negates y about the
 * footprint's own origin. The mirror helpers edit in place and may stop halfway, but they work on
 * local copies, so a failure returns only an error and leaves the definition untouched.
 */
#include "tolvane_core/footprint/refresh/placed.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "tolvane_core/board/closed_board.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/footprint_transform.hpp"
#include "tolvane_ipc/layers.hpp"

namespace tolvane::core::footprint {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;
namespace names = ipc::message_names;

namespace {

constexpr std::int32_t kInnerFirst = bt::BL_In1_Cu;
constexpr std::int32_t kInnerLast = bt::BL_In30_Cu;

// The copper range tests rely on the enum numbering copper layers in one run from BL_F_Cu to
// BL_B_Cu, with the inner ones between.
bool is_copper(std::int32_t layer) { return layer >= bt::BL_F_Cu && layer <= bt::BL_B_Cu; }
bool is_inner(std::int32_t layer) { return layer >= kInnerFirst && layer <= kInnerLast; }

// Every number from first to last must be listed; one missing inner layer is enough to make this
// false.
bool holds_all(const google::protobuf::RepeatedField<int>& layers, std::int32_t first, std::int32_t last) {
  for (std::int32_t l = first; l <= last; ++l)
    if (std::find(layers.begin(), layers.end(), l) == layers.end()) return false;
  return true;
}

void negate_y(ct::Vector2& v) { v.set_y_nm(-v.y_nm()); }

// Mirrors each layer not kept through its partner, then orders by number.
Result<void> mirror_layer_set(google::protobuf::RepeatedField<int>& layers, bool keep_copper_pads) {
  // A full copper range mirrors onto itself, so it can stay as it is, and this also avoids asking
  // for the partner of an inner layer. Pads need front, back and all inner layers for this. Rule
  // areas need only the inner ones, and their front and back entries still go through the partner
  // lookup below.
  const bool all_copper = keep_copper_pads ? holds_all(layers, bt::BL_F_Cu, bt::BL_B_Cu)
                                           : holds_all(layers, kInnerFirst, kInnerLast);
  std::vector<int> out;
  out.reserve(static_cast<std::size_t>(layers.size()));
  for (int layer : layers) {
    const bool kept = all_copper && (keep_copper_pads ? is_copper(layer) : is_inner(layer));
    if (kept) {
      out.push_back(layer);
      continue;
    }
    // An inner layer from an incomplete range reaches this lookup and can fail it. The results
    // gather in out, so layers is still unchanged when that happens.
    TOLVANE_ASSIGN_OR_RETURN(auto partner, layer_flip_partner_check(layer));
    out.push_back(partner);
  }
  std::sort(out.begin(), out.end());
  layers.Clear();
  for (int l : out) layers.Add(l);
  return {};
}

// Arc nodes keep their start and end here, unlike a standalone arc, because each node must still
// join its neighbours in the outline. The winding of the outline therefore reverses.
void mirror_nodes(google::protobuf::RepeatedPtrField<ct::PolyLineNode>& nodes) {
  for (auto& n : nodes) {
    if (n.has_point()) {
      negate_y(*n.mutable_point());
    } else if (n.has_arc()) {
      auto& a = *n.mutable_arc();
      if (a.has_start()) negate_y(*a.mutable_start());
      if (a.has_mid()) negate_y(*a.mutable_mid());
      if (a.has_end()) negate_y(*a.mutable_end());
    }
  }
}

void mirror_poly_set(ct::PolySet& set) {
  for (auto& polygon : *set.mutable_polygons()) {
    if (polygon.has_outline()) mirror_nodes(*polygon.mutable_outline()->mutable_nodes());
    for (auto& hole : *polygon.mutable_holes()) mirror_nodes(*hole.mutable_nodes());
  }
}

// The layer is changed before the geometry is looked at, so a shape that fails later is already
// half mirrored and must be discarded by the caller.
Result<void> mirror_graphic_shape(bt::BoardGraphicShape& shape) {
  auto partner = layer_flip_partner_check(shape.layer());
  if (!partner) return fail("a drawing is on " + partner.error().message());
  shape.set_layer(static_cast<bt::BoardLayer>(*partner));
  if (!shape.has_shape()) return {};
  auto& g = *shape.mutable_shape();
  switch (g.geometry_case()) {
    case ct::GraphicShape::kSegment: {
      auto& s = *g.mutable_segment();
      if (s.has_start()) negate_y(*s.mutable_start());
      if (s.has_end()) negate_y(*s.mutable_end());
      break;
    }
    case ct::GraphicShape::kRectangle: {
      auto& r = *g.mutable_rectangle();
      if (r.has_top_left()) negate_y(*r.mutable_top_left());
      if (r.has_bottom_right()) negate_y(*r.mutable_bottom_right());
      break;
    }
    case ct::GraphicShape::kCircle: {
      auto& c = *g.mutable_circle();
      if (c.has_center()) negate_y(*c.mutable_center());
      if (c.has_radius_point()) negate_y(*c.mutable_radius_point());
      break;
    }
    case ct::GraphicShape::kArc: {
      // Mirroring reverses the sweep; swapping the ends keeps it counter-clockwise.
      auto& a = *g.mutable_arc();
      if (a.has_start()) negate_y(*a.mutable_start());
      if (a.has_mid()) negate_y(*a.mutable_mid());
      if (a.has_end()) negate_y(*a.mutable_end());
      // Presence is recorded before the clears so that it is swapped too: an arc with only a start
      // ends up with only an end. The points are copied for the same reason, since clearing would
      // wipe them.
      const bool had_start = a.has_start(), had_end = a.has_end();
      ct::Vector2 start = a.start(), end = a.end();
      a.clear_start();
      a.clear_end();
      if (had_end) *a.mutable_start() = end;
      if (had_start) *a.mutable_end() = start;
      break;
    }
    case ct::GraphicShape::kPolygon: mirror_poly_set(*g.mutable_polygon()); break;
    // Curves are refused rather than mirrored; the caller gets this text as the reason. A shape
    // with no geometry set passes through the default case.
    case ct::GraphicShape::kBezier: return fail("a curve");
    default: break;
  }
  return {};
}

// Mirrors one pad with everything that depends on its side: position, angle, per-layer shapes,
// layer set, outer layer settings and drill span.
Result<void> mirror_pad(bt::Pad& pad) {
  if (pad.has_position()) negate_y(*pad.mutable_position());
  if (!pad.has_pad_stack()) return fail("a pad without a pad stack");
  auto& stack = *pad.mutable_pad_stack();
  const double angle = stack.angle().value_degrees();
  // Negating a plain zero would give -0.0, whose bits differ from 0.0, so zero is written as it
  // is. An angle of 30 becomes -30. The pad has an explicit angle afterwards even if it had none.
  stack.mutable_angle()->set_value_degrees(angle == 0 ? 0.0 : -angle);
  for (auto& layer : *stack.mutable_copper_layers()) {
    if (layer.has_offset()) negate_y(*layer.mutable_offset());
    if (layer.has_trapezoid_delta()) negate_y(*layer.mutable_trapezoid_delta());
    for (auto& shape : *layer.mutable_custom_shapes())
      if (auto done = mirror_graphic_shape(shape); !done) return done;
    if (layer.has_chamfered_corners()) {
      auto& c = *layer.mutable_chamfered_corners();
      // Top and bottom corners trade places while left and right stay: a pad chamfered only at top
      // left ends up chamfered only at bottom left. The top flags are saved first because the next
      // two lines overwrite them.
      const bool tl = c.top_left(), tr = c.top_right();
      c.set_top_left(c.bottom_left());
      c.set_top_right(c.bottom_right());
      c.set_bottom_left(tl);
      c.set_bottom_right(tr);
    }
  }
  if (auto done = mirror_layer_set(*stack.mutable_layers(), true); !done)
    return fail("pad '" + pad.number() + "' is on " + done.error().message());
  // The outer layer settings swap sides, including their absence: a pad with only front settings
  // ends with only back settings. Both are copied out before the clears, which would otherwise
  // destroy them.
  std::optional<bt::PadStackOuterLayer> front, back;
  if (stack.has_front_outer_layers()) front = stack.front_outer_layers();
  if (stack.has_back_outer_layers()) back = stack.back_outer_layers();
  stack.clear_front_outer_layers();
  stack.clear_back_outer_layers();
  if (back) *stack.mutable_front_outer_layers() = std::move(*back);
  if (front) *stack.mutable_back_outer_layers() = std::move(*front);
  if (stack.has_drill()) {
    auto& drill = *stack.mutable_drill();
    // Both ends are looked up before either is written. An end without a usable partner fails the
    // whole pad.
    TOLVANE_ASSIGN_OR_RETURN(auto start, layer_flip_partner_check(drill.start_layer()));
    TOLVANE_ASSIGN_OR_RETURN(auto end, layer_flip_partner_check(drill.end_layer()));
    drill.set_start_layer(static_cast<bt::BoardLayer>(start));
    drill.set_end_layer(static_cast<bt::BoardLayer>(end));
  }
  return {};
}

Result<void> mirror_text_item(bt::BoardText& text) {
  const auto old_name = ipc::canonical_board_layer_name(text.layer());
  // This has to be read from the old layer, before set_layer replaces it. It is true only when the
  // layer has a named partner on the other side.
  const bool side_specific = old_name && flip_layer_name(*old_name).has_value();
  auto partner = layer_flip_partner_check(text.layer());
  if (!partner) return fail("a text is on " + partner.error().message());
  text.set_layer(static_cast<bt::BoardLayer>(*partner));
  if (!text.has_text()) return fail("a text without its text");
  auto& body = *text.mutable_text();
  if (body.has_position()) negate_y(*body.mutable_position());
  auto& attributes = *body.mutable_attributes();
  const double angle = attributes.has_angle() ? attributes.angle().value_degrees() : 0.0;
  // Mirroring in y equals a half turn plus a mirror in x, and the mirrored flag supplies the
  // latter. So 0 becomes 180, 30 becomes 150 and 90 stays 90. A text without an angle counts as 0.
  attributes.mutable_angle()->set_value_degrees(180.0 - angle);
  // The flag is toggled, not set, so a text that was already mirrored becomes readable the normal
  // way round. Texts on layers without a partner keep their flag.
  if (side_specific) attributes.set_mirrored(!attributes.mirrored());
  return {};
}

template <typename T>
Result<void> unpack_into(const ipc::AnyItem& item, std::vector<T>& out) {
  T message;
  if (auto s = ipc::decode_any_into(item, message); !s) return fail(s.error().message());
  out.push_back(std::move(message));
  return {};
}

}  // namespace

// A missing position or orientation leaves the defaults of FootprintPose in place. Any layer other
// than BL_B_Cu counts as the front.
FootprintPose footprint_pose(const bt::FootprintInstance& footprint) {
  FootprintPose pose;
  if (footprint.has_position()) {
    pose.x = footprint.position().x_nm();
    pose.y = footprint.position().y_nm();
  }
  if (footprint.has_orientation()) pose.orientation = footprint.orientation().value_degrees();
  pose.back = footprint.layer() == bt::BL_B_Cu;
  return pose;
}

// No id is set here; the functions that build a footprint from these fields assign one to the
// text.
bt::Field library_field_message(const LibraryField& field) {
  bt::Field out;
  out.set_name(field.name);
  *out.mutable_text() = field.text;
  out.set_visible(field.visible);
  return out;
}

// Returns the layer a mirrored item belongs on. A named layer with no partner returns itself,
// except inner copper and user layers, whose pairing depends on the board and which therefore
// fail. The layer number is reported when it has no name: 99 gives "an unknown layer (99)".
Result<std::int32_t> layer_flip_partner_check(std::int32_t layer) {
  const auto name = layer > 98 ? std::nullopt : ipc::canonical_board_layer_name(layer);
  if (!name) return fail("an unknown layer (" + std::to_string(layer) + ")");
  if (auto partner = flip_layer_name(*name)) return ipc::parse_board_layer_name(*partner);
  const std::string text(*name);
  if (text.starts_with("In") && text.ends_with(".Cu"))
    return fail(text + ", whose partner on the back depends on the board's copper count");
  if (text.starts_with("User.")) return fail(text + ", which a board may pair with another user layer");
  return layer;
}

Result<PlacedLibraryItems> place_library_footprint(const LibraryFootprintDefinition& definition,
                                                      const FootprintPose& pose) {
  // The initialisers follow the member order of PlacedLibraryItems. The empty fourth one is the
  // field list, filled below because library fields must first be converted to messages.
  PlacedLibraryItems items{definition.pads, definition.graphic_shapes, definition.texts, {},
                           definition.reference_points, definition.rule_areas};
  items.fields.reserve(definition.fields.size());
  for (const auto& f : definition.fields) items.fields.push_back(library_field_message(f));

  // A pad at (1000, 200) leaves this block at (1000, -200), still relative to the footprint's
  // origin; rotation and move come after. The first item that cannot be mirrored ends the whole
  // placement.
  if (pose.back) {
    for (auto& p : items.pads)
      TOLVANE_TRY(mirror_pad(p));
    for (auto& s : items.graphic_shapes)
      TOLVANE_TRY(mirror_graphic_shape(s));
    for (auto& t : items.texts)
      TOLVANE_TRY(mirror_text_item(t));
    for (auto& f : items.fields)
      if (f.has_text())
        TOLVANE_TRY(mirror_text_item(*f.mutable_text()));
    for (auto& r : items.reference_points)
      if (r.has_position()) negate_y(*r.mutable_position());
    for (auto& z : items.rule_areas) {
      if (auto done = mirror_layer_set(*z.mutable_layers(), false); !done)
        return fail("a rule area is on " + done.error().message());
      if (z.has_outline()) mirror_poly_set(*z.mutable_outline());
    }
  }

  // The shared transform moves whole footprints, so the items ride in a
  // scratch one that has neither position nor orientation of its own.
  bt::FootprintInstance scratch;
  auto& list = *scratch.mutable_definition()->mutable_items();
  for (const auto& p : items.pads) *list.Add() = ipc::pack_any(p, names::pad);
  for (const auto& s : items.graphic_shapes) *list.Add() = ipc::pack_any(s, names::shape);
  for (const auto& t : items.texts) *list.Add() = ipc::pack_any(t, names::text);
  for (const auto& f : items.fields) *list.Add() = ipc::pack_any(f, names::field);
  for (const auto& r : items.reference_points) *list.Add() = ipc::pack_any(r, names::reference_point);
  for (const auto& z : items.rule_areas) *list.Add() = ipc::pack_any(z, names::zone);

  // Rotation runs before the move, while the items still lie around the origin, so they turn about
  // the footprint's own anchor and not about a distant point.
  if (pose.orientation != 0)
    if (auto s = ipc::transform_footprint_items(scratch, {true, 0, 0, pose.orientation}); !s)
      return fail(s.error().describe());
  // A move by nothing is skipped: the transform would give every pad an
  // explicit stack angle, and a footprint at the origin would no longer equal
  // its library.
  if (pose.x != 0 || pose.y != 0)
    if (auto s = ipc::transform_footprint_items(scratch, {false, pose.x, pose.y, 0}); !s)
      return fail(s.error().describe());

  PlacedLibraryItems out;
  for (const auto& item : scratch.definition().items()) {
    const std::string_view name = ipc::any_type_name(item);
    Result<void> done;
    if (name == names::pad) done = unpack_into(item, out.pads);
    else if (name == names::zone) done = unpack_into(item, out.rule_areas);
    else if (name == names::field) done = unpack_into(item, out.fields);
    else if (name == names::text) done = unpack_into(item, out.texts);
    else if (name == names::shape) done = unpack_into(item, out.graphic_shapes);
    else done = unpack_into(item, out.reference_points);
    TOLVANE_TRY(done);
  }
  return out;
}

}  // namespace tolvane::core::footprint
