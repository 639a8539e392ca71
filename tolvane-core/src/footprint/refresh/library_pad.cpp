// Library pads into API pads with their pad stacks.
#include <algorithm>
#include <array>

#include "tolvane_ipc/layers.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_core/footprint/refresh/library_definition.hpp"

namespace tolvane::core::footprint {
namespace {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;
using sexp::SexpNode;

// (tenting (front none) (back none)): each side as the design rules say.
bool follows_design_rules(SexpNode tenting) {
  // A tenting without sides, or with a side written as a bare word instead of a list such as
  // (front none), does not qualify, and read_pad_child then refuses the pad.
  auto parts = elements_of(tenting);
  if (parts.size() < 2) return false;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    if (!is_headed_list(parts[i]) || (*parts[i].head() != "front" && *parts[i].head() != "back")) return false;
    auto value = parts[i].element(1);
    if (!value || value->is_list() || value->text() != "none") return false;
  }
  return true;
}

// These stand in when the pad names no ratio. Both ratios are written to the copper layer whatever
// the pad's shape.
constexpr double kDefaultCornerRatio = 0.25;
constexpr double kDefaultChamferRatio = 0.2;

std::optional<bt::PadType> pad_type(std::string_view text) {
  if (text == "thru_hole") return bt::PT_PTH;
  if (text == "smd") return bt::PT_SMD;
  if (text == "connect") return bt::PT_EDGE_CONNECTOR;
  if (text == "np_thru_hole") return bt::PT_NPTH;
  return std::nullopt;
}

// There is no word for the chamfered rectangle here: a pad takes that shape later, when
// read_pad_child meets a chamfer or a positive chamfer ratio. Unknown words give nothing and the
// caller refuses the pad.
std::optional<bt::PadStackShape> pad_shape(std::string_view text) {
  if (text == "circle") return bt::PSS_CIRCLE;
  if (text == "rect") return bt::PSS_RECTANGLE;
  if (text == "oval") return bt::PSS_OVAL;
  if (text == "trapezoid") return bt::PSS_TRAPEZOID;
  if (text == "roundrect") return bt::PSS_ROUNDRECT;
  if (text == "custom") return bt::PSS_CUSTOM;
  return std::nullopt;
}

std::optional<bt::PadFabricationProperty> fab_property(std::string_view text) {
  // A name's place in the table yields the enum value, place plus one: "none" at 0 becomes 1 and
  // "pad_prop_pressfit" at 8 becomes 9. The order must therefore follow the enum's numbering, and
  // a name inserted in the middle would shift those after it.
  static constexpr std::array<std::string_view, 9> kNames = {
      "none",          "pad_prop_bga",      "pad_prop_fiducial_glob", "pad_prop_fiducial_loc", "pad_prop_testpoint",
      "pad_prop_heatsink", "pad_prop_castellated", "pad_prop_mechanical", "pad_prop_pressfit"};
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == text) return static_cast<bt::PadFabricationProperty>(i + 1);
  return std::nullopt;
}

// Hole sizes in nanometres. The zero defaults mean no hole, which is what surface-mount and
// edge-connector pads send.
struct Drill {
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool oblong = false;
};

// The drill's sizes and shape; its offset goes into the copper layer.
Result<Drill> read_pad_drill(SexpNode drill, bt::PadStackLayer& layer) {
  // Sizes are gathered in file order while the word oval and the offset may stand anywhere among
  // them. In (drill oval 1.0 2.0) the first size becomes x, the second y, and the hole is oblong.
  std::vector<std::int64_t> sizes;
  Drill out;
  auto parts = elements_of(drill);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    SexpNode e = parts[i];
    if (e.is_list()) {
      if (!e.has_head("offset")) return fail("has an unreadable drill");
      auto x = length_nm(e.element(1));
      auto y = length_nm(e.element(2));
      if (!x || !y) return fail("has an unreadable drill offset");
      // The offset belongs to the pad's shape rather than to the hole, so it is written straight
      // into the caller's layer and not into the returned Drill.
      layer.mutable_offset()->set_x_nm(*x);
      layer.mutable_offset()->set_y_nm(*y);
    } else if (e.text() == "oval") {
      out.oblong = true;
    } else {
      // An infinite or NaN size is refused like any other unreadable one:
      // sent on, it would become a drill of the largest length or of none.
      auto size = length_nm(e);
      if (!size) return fail("has an unreadable drill size");
      sizes.push_back(*size);
    }
  }
  if (sizes.size() > 2) return fail("has a drill with more than two sizes");
  // A single size is a hole as wide as it is high. With no size at all, as in a drill that holds
  // just an offset, both stay 0.
  if (sizes.size() == 1) out.x = out.y = sizes[0];
  if (sizes.size() == 2) {
    out.x = sizes[0];
    out.y = sizes[1];
  }
  return out;
}

// A missing value, a list and an unknown word are all refused, with the value shown in the
// message. Whether the API can carry a known property is decided by the caller.
Result<bt::PadFabricationProperty> read_pad_property(SexpNode item) {
  auto value = item.element(1);
  auto property = value && !value->is_list() ? fab_property(value->text()) : std::nullopt;
  if (!property) return fail("has the fabrication property " + shown_value(value));
  return *property;
}

// Starts from the anchor passed in and returns it unchanged unless an option names another. The
// one accepted clearance, outline, needs nothing stored.
Result<bt::PadStackShape> read_pad_options(SexpNode item, bt::PadStackShape anchor) {
  auto parts = elements_of(item);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    SexpNode e = parts[i];
    std::optional<SexpNode> key = e.is_list() ? e.element(0) : std::nullopt;
    std::optional<SexpNode> value = e.is_list() ? e.element(1) : std::nullopt;
    const std::string k = plain_text(key);
    const std::string v = plain_text(value);
    // An option must be a pair of plain words. A key or value that reads as "?" is never matched,
    // so it falls to the refusal below, as does a known key with another value, for example an
    // anchor other than circle or rect.
    if (e.is_list() && e.size() == 2 && k != "?" && v != "?") {
      if (k == "clearance" && v == "outline") continue;
      if (k == "anchor" && v == "circle") {
        anchor = bt::PSS_CIRCLE;
        continue;
      }
      if (k == "anchor" && v == "rect") {
        anchor = bt::PSS_RECTANGLE;
        continue;
      }
    }
    return fail("has the option '" + k + " " + v + "', which Tolvane cannot carry yet");
  }
  return anchor;
}

// Everything read from the pad's children before the pad is assembled.
struct PadReading {
  // Position and size are optional so that a pad lacking them can be told from one placed at 0 0.
  // Most other fields start at the value the pad gets when its child is absent.
  std::optional<std::int64_t> x, y;
  double angle = 0;
  std::optional<std::int64_t> width, height;
  std::optional<Drill> drill;
  // Held as plain integers, possibly with duplicates, until convert_library_pad sorts them and
  // makes them unique.
  std::vector<std::int32_t> layers;
  double corner_ratio = kDefaultCornerRatio;
  double chamfer_ratio = kDefaultChamferRatio;
  std::optional<bt::ChamferedRectCorners> corners;
  std::optional<std::pair<std::int64_t, std::int64_t>> rect_delta;
  std::optional<std::int64_t> die_length;
  std::optional<std::int64_t> clearance;
  // Kept apart from the margins so that a setting which was written can be told from one that was
  // not, even when no margin value came out of it; they decide whether outer layer settings are
  // sent.
  bool mask_given = false, paste_given = false;
  std::optional<std::int64_t> mask_margin, paste_margin;
  std::optional<double> paste_ratio;
  bt::ZoneConnectionStyle zone_connection = bt::ZCS_INHERITED;
  std::optional<std::int64_t> thermal_width, thermal_gap;
  std::optional<double> thermal_angle;
  bool remove_unused = false, keep_end_layers = false;
  bt::PadStackShape anchor = bt::PSS_CIRCLE;
  std::vector<bt::BoardGraphicShape> primitives;
  bt::PadFabricationProperty property = bt::PFP_NONE;
};

// One child of the pad; phrases that name the pad come back without the
// "pad '<number>' " prefix and `prefixed` set.
Result<void> read_pad_child(SexpNode e, bt::PadStackShape& shape, bt::PadStackLayer& layer, PadReading& r,
                               const LibraryFootprintDefinition& def, bool& prefixed) {
  // Set on each call, so that an ordinary failure gets the pad's prefix and only the unprefixed
  // helper below turns it off. It is used for the readers shared with the footprint's own
  // settings, whose messages are passed on as they are.
  prefixed = true;
  // The head is dereferenced unchecked: the caller has to make sure the child is a headed list, as
  // convert_library_pad does.
  const std::string_view head = *e.head();
  auto unprefixed = [&](std::string phrase) -> Result<void> {
    prefixed = false;
    return fail(std::move(phrase));
  };
  if (head == "at") {
    r.x = length_nm(e.element(1));
    r.y = length_nm(e.element(2));
    // Both coordinates are demanded together, which is why the final check can look at x alone. A
    // missing or non-finite angle is no error and reads as 0.
    if (!r.x || !r.y) return fail("has an unreadable position");
    r.angle = finite_number(e.element(3)).value_or(0.0);
  } else if (head == "size") {
    r.width = length_nm(e.element(1));
    r.height = length_nm(e.element(2));
    if (!r.width || !r.height) return fail("has an unreadable size");
  } else if (head == "drill") {
    TOLVANE_ASSIGN_OR_RETURN(auto drill, read_pad_drill(e, layer));
    r.drill = drill;
  } else if (head == "layers") {
    auto parts = elements_of(e);
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (parts[i].is_list()) return fail("has a layer that is not a name");
      // One entry may stand for several layers, such as *.Mask for front and back, so the results
      // are appended and overlaps are removed later.
      TOLVANE_ASSIGN_OR_RETURN(auto layers, read_layer_entry(parts[i].text()));
      r.layers.insert(r.layers.end(), layers.begin(), layers.end());
    }
  } else if (head == "roundrect_rratio") {
    auto v = finite_number(e.element(1));
    if (!v) return fail("has an unreadable corner ratio");
    r.corner_ratio = *v;
  } else if (head == "chamfer_ratio") {
    auto v = finite_number(e.element(1));
    if (!v) return fail("has an unreadable chamfer ratio");
    r.chamfer_ratio = *v;
    // shape refers to the caller's variable, so this changes the pad's final shape whatever word
    // the file used. A roundrect with a ratio of 0.2 becomes a chamfered rectangle; with a ratio
    // of 0 and no chamfered corner it stays a roundrect.
    if (*v > 0) shape = bt::PSS_CHAMFEREDRECT;
  } else if (head == "chamfer") {
    bt::ChamferedRectCorners corners;
    auto parts = elements_of(e);
    for (std::size_t i = 1; i < parts.size(); ++i) {
      const std::string_view c = parts[i].is_list() ? std::string_view{} : parts[i].text();
      if (!parts[i].is_list() && c == "top_left") corners.set_top_left(true);
      else if (!parts[i].is_list() && c == "top_right") corners.set_top_right(true);
      else if (!parts[i].is_list() && c == "bottom_left") corners.set_bottom_left(true);
      else if (!parts[i].is_list() && c == "bottom_right") corners.set_bottom_right(true);
      else return fail("has a chamfer corner " + shown_value(parts[i]));
    }
    // One named corner is enough to change the shape, even without a chamfer_ratio, in which case
    // the default ratio applies. An empty (chamfer) leaves the shape alone.
    if (corners.top_left() || corners.top_right() || corners.bottom_left() || corners.bottom_right())
      shape = bt::PSS_CHAMFEREDRECT;
    r.corners = corners;
  } else if (head == "rect_delta") {
    auto x = length_nm(e.element(1));
    auto y = length_nm(e.element(2));
    if (!x || !y) return fail("has an unreadable trapezoid delta");
    r.rect_delta = {*x, *y};
  } else if (head == "die_length") {
    r.die_length = length_nm(e.element(1));
    if (!r.die_length) return fail("has an unreadable die length");
  } else if (head == "clearance") {
    auto v = read_length_override(e, def.file_version);
    // The reader's message goes back as it is, without the pad's prefix; the other override
    // readers below are treated alike.
    if (!v) return unprefixed(v.error().message());
    r.clearance = *v;
  } else if (head == "solder_mask_margin") {
    auto v = read_length_override(e, def.file_version);
    if (!v) return unprefixed(v.error().message());
    r.mask_given = true;
    r.mask_margin = *v;
  } else if (head == "solder_paste_margin") {
    auto v = read_length_override(e, def.file_version);
    if (!v) return unprefixed(v.error().message());
    r.paste_given = true;
    r.paste_margin = *v;
  } else if (head == "solder_paste_margin_ratio") {
    auto v = read_ratio_override(e, def.file_version);
    if (!v) return unprefixed(v.error().message());
    // Margin and ratio raise the same flag, since either one makes paste settings necessary.
    r.paste_given = true;
    r.paste_ratio = *v;
  } else if (head == "zone_connect") {
    TOLVANE_ASSIGN_OR_RETURN(auto v, read_zone_connection(e));
    r.zone_connection = v;
  } else if (head == "thermal_width" || head == "thermal_bridge_width") {
    r.thermal_width = length_nm(e.element(1));
    if (!r.thermal_width) return fail("has an unreadable thermal width");
  } else if (head == "thermal_gap") {
    r.thermal_gap = length_nm(e.element(1));
    if (!r.thermal_gap) return fail("has an unreadable thermal gap");
  } else if (head == "thermal_bridge_angle") {
    r.thermal_angle = finite_number(e.element(1));
    if (!r.thermal_angle) return fail("has an unreadable thermal angle");
  } else if (head == "remove_unused_layers" || head == "keep_end_layers") {
    auto v = read_yes_no(e, head);
    if (!v) return unprefixed(v.error().message());
    (head == "remove_unused_layers" ? r.remove_unused : r.keep_end_layers) = *v;
  } else if (head == "options") {
    TOLVANE_ASSIGN_OR_RETURN(auto v, read_pad_options(e, r.anchor));
    r.anchor = v;
  } else if (head == "primitives") {
    auto parts = elements_of(e);
    for (std::size_t i = 1; i < parts.size(); ++i) {
      // The first primitive that cannot be converted refuses the whole pad, because a custom shape
      // with a piece missing would be different copper.
      TOLVANE_ASSIGN_OR_RETURN(auto primitive, convert_pad_primitive(parts[i]));
      r.primitives.push_back(std::move(primitive));
    }
  } else if (head == "property") {
    TOLVANE_ASSIGN_OR_RETURN(auto v, read_pad_property(e));
    // "none" passes with any API, as it equals the value the pad has without this child. Other
    // properties wait for the flag, so a footprint refused here may still convert in the loader's
    // second run.
    if (v != bt::PFP_NONE && !def.api_carries_points_and_fab_properties)
      return fail("has the fabrication property '" + plain_text(e.element(1)) +
                  "', which KiCad's API carries only from 10.0.7");
    r.property = v;
  } else if (head == "uuid" || head == "tstamp") {
    // The pad's identity in the file is accepted but not carried over.
    return {};
  } else if (head == "tenting" && follows_design_rules(e)) {
    // The board's own tenting on both sides: what a pad sent without a mask
    // mode of its own gets.
    return {};
  } else {
    // Also reached by a tenting that sets a side itself. Refusing beats skipping here: the pad
    // would otherwise arrive with a setting silently lost.
    return fail("has '" + std::string(head) + "', which Tolvane cannot carry yet");
  }
  return {};
}

void set_vector(ct::Vector2* out, std::int64_t x, std::int64_t y) {
  out->set_x_nm(x);
  out->set_y_nm(y);
}

}  // namespace

// Expands a layer entry of a pad into layer numbers. The wildcards listed here are the ones known;
// any other name has to be a single board layer or the entry fails.
Result<std::vector<std::int32_t>> read_layer_entry(std::string_view name) {
  std::vector<std::int32_t> out;
  if (name == "*.Cu") {
    // Counts through the enum from front to back copper, which relies on the inner copper layers
    // being numbered without gaps between the two.
    for (std::int32_t l = bt::BL_F_Cu; l <= bt::BL_B_Cu; ++l) out.push_back(l);
  } else if (name == "F&B.Cu") {
    out = {bt::BL_F_Cu, bt::BL_B_Cu};
  } else if (name == "*.Mask") {
    out = {bt::BL_F_Mask, bt::BL_B_Mask};
  } else if (name == "*.Paste") {
    out = {bt::BL_F_Paste, bt::BL_B_Paste};
  } else if (name == "*.SilkS") {
    out = {bt::BL_F_SilkS, bt::BL_B_SilkS};
  } else {
    auto layer = ipc::board_layer_from_name(name);
    if (!layer) return fail("the layer '" + std::string(name) + "'");
    out.push_back(*layer);
  }
  return out;
}

// The value must be exactly one character from 0 to 3. The length test keeps "10" from passing as
// thermal on its first digit, and a missing value is refused too.
Result<bt::ZoneConnectionStyle> read_zone_connection(SexpNode item) {
  auto value = item.element(1);
  if (value && !value->is_list() && value->text().size() == 1) {
    switch (value->text()[0]) {
      case '0': return bt::ZCS_NONE;
      case '1': return bt::ZCS_THERMAL;
      case '2': return bt::ZCS_FULL;
      case '3': return bt::ZCS_PTH_THERMAL;
      default: break;
    }
  }
  return fail("a zone connection " + shown_value(value));
}

// Reads a list of the form (pad number type shape children...). The children are first gathered
// into a PadReading and a layer, then the pad is assembled in one go, so they may come in any
// order. The definition is only read, for its version and API flag.
Result<bt::Pad> convert_library_pad(SexpNode pad, const LibraryFootprintDefinition& def) {
  auto parts = elements_of(pad);
  // An empty number is accepted; a missing one or a list in its place is not. This message has no
  // prefix because there is no number yet to name the pad by.
  if (parts.size() < 2 || parts[1].is_list()) return fail("a pad without a number");
  const std::string number(parts[1].text());
  const std::string prefix = "pad '" + number + "' ";
  auto refuse = [&](const std::string& phrase) { return fail(prefix + phrase); };

  // A pad cut short gives empty nodes here instead of reading past the end, and the two refusals
  // below then report the absent type or shape.
  std::optional<SexpNode> type_node = parts.size() > 2 ? std::optional(parts[2]) : std::nullopt;
  std::optional<SexpNode> shape_node = parts.size() > 3 ? std::optional(parts[3]) : std::nullopt;
  auto type = type_node && !type_node->is_list() ? pad_type(type_node->text()) : std::nullopt;
  if (!type) return refuse("of type " + shown_value(type_node));
  auto shape = shape_node && !shape_node->is_list() ? pad_shape(shape_node->text()) : std::nullopt;
  if (!shape) return refuse("of shape " + shown_value(shape_node));

  // Filled from two places: reading the drill sets its offset, and the assembly below sets the
  // rest. It must exist before the children are read.
  bt::PadStackLayer layer;
  PadReading r;
  // Elements 0 to 3 are the head, number, type and shape, so children start at 4. read_pad_child
  // may replace the shape, which is therefore final only after this loop.
  for (std::size_t i = 4; i < parts.size(); ++i) {
    SexpNode e = parts[i];
    if (!e.is_list()) return refuse("has a bare '" + std::string(e.text()) + "'");
    if (!is_headed_list(e)) return refuse("has a bare '?'");
    bool prefixed = true;
    if (auto read = read_pad_child(e, *shape, layer, r, def, prefixed); !read) {
      if (!prefixed) return fail(std::move(read.error()));
      return refuse(read.error().message());
    }
  }
  // Checking x and width is enough, since reading a position or size fails unless both of its
  // parts are present.
  if (!r.x || !r.width) return refuse("lacks its position or size");

  bt::Pad out;
  out.set_number(number);
  out.set_type(*type);
  set_vector(out.mutable_position(), *r.x, *r.y);
  if (r.clearance) out.mutable_copper_clearance_override()->set_value_nm(*r.clearance);
  if (r.die_length) out.mutable_pad_to_die_length()->set_value_nm(*r.die_length);
  out.set_fab_property(r.property);

  bt::PadStack& stack = *out.mutable_pad_stack();
  stack.set_type(bt::PST_NORMAL);
  // unique drops only equal neighbours, so the sort has to come first. For "*.Cu" together with
  // "F.Cu" the front copper is listed twice and would otherwise be sent twice.
  std::sort(r.layers.begin(), r.layers.end());
  r.layers.erase(std::unique(r.layers.begin(), r.layers.end()), r.layers.end());
  for (std::int32_t l : r.layers) stack.add_layers(static_cast<bt::BoardLayer>(l));
  stack.mutable_angle()->set_value_degrees(r.angle);

  bt::DrillProperties& drill = *stack.mutable_drill();
  drill.set_start_layer(bt::BL_F_Cu);
  drill.set_end_layer(bt::BL_B_Cu);
  Drill hole;  // surface-mount and edge-connector pads have none, whatever the file says
  if (*type == bt::PT_PTH) {
    // KiCad refuses a plated hole of zero size; a through-hole pad written
    // without a drill gets the smallest one.
    hole = r.drill.value_or(Drill{1, 1, false});
  } else if (*type == bt::PT_NPTH) {
    // An unplated hole written without a drill keeps the zero size, unlike the plated one above.
    hole = r.drill.value_or(Drill{});
  }
  set_vector(drill.mutable_diameter(), hole.x, hole.y);
  drill.set_shape(hole.oblong ? bt::DS_OBLONG : bt::DS_CIRCLE);

  bt::UnconnectedLayerRemoval removal = bt::ULR_KEEP;
  // keep_end_layers has an effect only together with remove_unused_layers; on its own it leaves
  // the copper on the unconnected layers.
  if (r.remove_unused) removal = r.keep_end_layers ? bt::ULR_REMOVE_EXCEPT_START_AND_END : bt::ULR_REMOVE;
  stack.set_unconnected_layer_removal(removal);

  // With the normal stack type one copper layer entry stands for the copper on all layers, so the
  // front one is the only one added.
  layer.set_layer(bt::BL_F_Cu);
  layer.set_shape(*shape);
  set_vector(layer.mutable_size(), *r.width, *r.height);
  layer.set_corner_rounding_ratio(r.corner_ratio);
  layer.set_chamfer_ratio(r.chamfer_ratio);
  if (r.corners) *layer.mutable_chamfered_corners() = *r.corners;
  for (auto& primitive : r.primitives) *layer.add_custom_shapes() = std::move(primitive);
  layer.set_custom_anchor_shape(r.anchor);
  // A rect_delta on a pad of another shape is ignored, not refused.
  if (r.rect_delta && *shape == bt::PSS_TRAPEZOID)
    set_vector(layer.mutable_trapezoid_delta(), r.rect_delta->first, r.rect_delta->second);
  // Supplies a zero offset when the drill gave none; without the test an offset read earlier would
  // be overwritten.
  if (!layer.has_offset()) set_vector(layer.mutable_offset(), 0, 0);
  *stack.add_copper_layers() = std::move(layer);

  // Outer layer settings are sent only if the pad names a mask or paste value of its own. The file
  // gives one value for both sides, so front and back get the same settings.
  if (r.mask_given || r.paste_given) {
    bt::PadStackOuterLayer outer;
    auto* mask = outer.mutable_solder_mask_settings();
    // A margin without a value stays unset instead of being sent as 0, which would be an override
    // of its own. The same holds for the paste margin and ratio below.
    if (r.mask_margin) mask->mutable_solder_mask_margin()->set_value_nm(*r.mask_margin);
    if (r.paste_given) {
      auto* paste = outer.mutable_solder_paste_settings();
      if (r.paste_margin) paste->mutable_solder_paste_margin()->set_value_nm(*r.paste_margin);
      if (r.paste_ratio) paste->mutable_solder_paste_margin_ratio()->set_value(*r.paste_ratio);
    }
    *stack.mutable_front_outer_layers() = outer;
    *stack.mutable_back_outer_layers() = std::move(outer);
  }

  bt::ZoneConnectionSettings& zone = *stack.mutable_zone_settings();
  zone.set_zone_connection(r.zone_connection);
  auto* spokes = zone.mutable_thermal_spokes();
  // Width and gap are left unset when the file does not give them, whereas the angle below is
  // filled in for each pad.
  if (r.thermal_width) spokes->mutable_width()->set_value_nm(*r.thermal_width);
  if (r.thermal_gap) spokes->mutable_gap()->set_value_nm(*r.thermal_gap);
  // KiCad's own default spoke angle: diagonal on round pads, square on the rest.
  const bool round = *shape == bt::PSS_CIRCLE || (*shape == bt::PSS_CUSTOM && r.anchor == bt::PSS_CIRCLE);
  // An angle from the file wins. Without one, a circle or a custom pad with a circle anchor gets
  // 45 degrees, while an oval or a custom pad with a rect anchor gets 90.
  spokes->mutable_angle()->set_value_degrees(r.thermal_angle.value_or(round ? 45.0 : 90.0));
  return out;
}

}  // namespace tolvane::core::footprint
