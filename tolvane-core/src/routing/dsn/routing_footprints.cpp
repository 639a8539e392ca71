// Footprints and pads of the board snapshot as routing components and pins.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include "routing_internal.hpp"
#include "tolvane_core/routing/dsn/routing_model.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core::routing {

namespace {

using sexp::SexpNode;

// An item's (at x y rotation) with Y turned to point up, as the DSN writes it.
struct Placed {
  // Y is already negated here, so users of these fields must not flip it again.
  std::int64_t x_nm = 0;
  std::int64_t y_nm = 0;
  double rotation_degrees = 0;
};

// `what` names the item in a refusal ("pad has no position", "footprint x").
Result<Placed> read_placed(SexpNode item, const std::string& what) {
  TOLVANE_ASSIGN_OR_RETURN(auto at, require_node(sexp::sexp_find_child(item, "at"), what + " has no position"));
  TOLVANE_ASSIGN_OR_RETURN(auto x, read_nm_element(at, 1, what + " x"));
  TOLVANE_ASSIGN_OR_RETURN(auto y, read_nm_element(at, 2, what + " y"));
  TOLVANE_ASSIGN_OR_RETURN(auto rotation, read_rotation_element(at, 3, what + " rotation"));
  // KiCad's Y grows downwards: (at 10 20) becomes x 10000000 and y -20000000.
  return Placed{x, -y, rotation};
}

// Opens refusals of features that a valid KiCad board may have but this reader doesn't take, such
// as chamfers or back-side footprints.
constexpr std::string_view kProfile = "unsupported first routing profile: ";

// An absent element and a nested list both give nullopt, so callers need one test. Index 0 is the
// list's head word; a pad has its number at 1, type at 2 and shape at 3.
std::optional<std::string_view> element_text(SexpNode list, std::size_t index) {
  auto e = list.element(index);
  if (!e || e->is_list()) return std::nullopt;
  return e->text();
}

// Pad rotation relative to its footprint, in [0, 360): KiCad stores a pad's
// angle including its footprint's.
double relative_rotation(double pad, double footprint) {
  // fmod keeps the sign of its first argument, so a pad at 0 in a footprint at 90 gives -90, which
  // the next line turns into 270.
  double d = std::fmod(pad - footprint, 360.0);
  if (d < 0) d += 360.0;
  // Rounding can leave equal angles a hair below a full turn, such as 359.9999999999; that is the
  // same as 0 and must not count as another rotation.
  if (360.0 - d < 1e-9) d = 0;
  return d;
}

// What one footprint remembers of its pads while they are read.
struct PadNumbering {
  struct First {
    // The net of the first pad with this number, which later ones must share. Having no net counts
    // as a value of its own, so "GND" and no net conflict.
    std::optional<std::string> net;
    // Repeats seen after the first pad, so it stays 0 for a number used once.
    std::size_t count = 0;
  };
  std::unordered_map<std::string, First> by_number;
  // Final names already given out. The numbers alone would not do, because a generated name can
  // equal another pad's own number.
  std::unordered_set<std::string> pin_names;
};

// Relies on read_pad having checked type and shape: whatever is not circle, rect or oval is
// handled as a roundrect, and whatever is not "smd" as a through-hole pad.
Result<PadGeometry> read_pad_geometry(SexpNode pad, std::string_view type, std::string_view shape_text,
                                      const std::string& label) {
  PadGeometry g;
  TOLVANE_ASSIGN_OR_RETURN(auto size, require_node(sexp::sexp_find_child(pad, "size"), "pad has no size"));
  TOLVANE_ASSIGN_OR_RETURN(auto width, read_positive_um(sexp::sexp_item_f64(size, 1), "pad width"));
  TOLVANE_ASSIGN_OR_RETURN(auto height, read_positive_um(sexp::sexp_item_f64(size, 2), "pad height"));
  g.size_x_um = width;
  g.size_y_um = height;

  if (shape_text == "circle") {
    g.shape = PadShape::Circle;
    if (width != height) return fail("circle pad " + label + " does not have equal X/Y size");
  } else if (shape_text == "rect") {
    g.shape = PadShape::Rect;
  } else if (shape_text == "oval") {
    // An oval with equal sides is the same copper as a circle, so both get one shape.
    g.shape = width == height ? PadShape::Circle : PadShape::Oval;
  } else {
    g.shape = PadShape::Roundrect;
    // A chamfer list with nothing after its head word names no corner and is let through.
    if (auto chamfer = sexp::sexp_find_child(pad, "chamfer"); chamfer && chamfer->size() > 1) {
      return fail(std::string(kProfile) + "pad " + label + " has chamfered corners");
    }
    std::optional<double> ratio;
    if (auto rr = sexp::sexp_find_child(pad, "roundrect_rratio")) ratio = sexp::sexp_item_f64(*rr, 1);
    // Written as a negated range test so that NaN is refused too. At 0.5 the corners already use
    // up the whole shorter side.
    if (!ratio || !(*ratio >= 0.0 && *ratio <= 0.5)) {
      return fail("roundrect pad " + label + " has no corner ratio between 0 and 0.5");
    }
    // A 1000 x 600 um pad with ratio 0.25 gets a radius of 0.25 * 600 = 150 um. A radius that
    // rounds to 0 leaves a plain rectangle, hence the change of shape below.
    g.corner_radius_um = saturating_round(*ratio * double(std::min(width, height)));
    if (g.corner_radius_um == 0) g.shape = PadShape::Rect;
  }

  // Refused instead of dropped, since routing by the class clearance alone would ignore what the
  // board asks for at this pad.
  if (sexp::sexp_find_child(pad, "clearance")) {
    return fail(std::string(kProfile) + "pad " + label + " has a local clearance override");
  }
  // Through-hole pads are recorded below with copper on both outer layers, which would not hold if
  // unused layers lost theirs.
  if (sexp::sexp_child_value(pad, "remove_unused_layers") == std::string_view("yes")) {
    return fail(std::string(kProfile) + "pad " + label + " removes copper on unused layers");
  }
  if (auto offset = sexp::sexp_find_child(pad, "offset")) {
    TOLVANE_ASSIGN_OR_RETURN(auto dx, read_um_element(*offset, 1, "pad offset x"));
    TOLVANE_ASSIGN_OR_RETURN(auto dy, read_um_element(*offset, 2, "pad offset y"));
    if (dx != 0 || dy != 0) return fail(std::string(kProfile) + "pad " + label + " has a non-zero shape offset");
  }

  std::vector<std::string> layers;
  if (auto list = sexp::sexp_find_child(pad, "layers")) {
    bool head = true;
    for (SexpNode e : *list) {
      // The exchange skips the list's own head word on the first pass. The copper filter then
      // drops mask and paste, so F.Cu, F.Paste and F.Mask leave just F.Cu.
      if (std::exchange(head, false) || e.is_list()) continue;
      if (sexp::is_copper_layer_name(e.text())) layers.emplace_back(e.text());
    }
  }

  if (type == "smd") {
    // An exact match: a pad on B.Cu is refused, and so is one without copper, whose message then
    // shows empty brackets.
    if (layers != std::vector<std::string>{"F.Cu"}) {
      return fail("unsupported SMD pad " + label + ": copper layers are [" + text::joined(layers, ", ") + "]");
    }
    g.copper_layers = {"F.Cu"};
    return g;
  }

  // The wildcard and the two outer layers by name, in this order, are the accepted spellings, and
  // both are recorded as F.Cu and B.Cu.
  bool all = layers == std::vector<std::string>{"*.Cu"};
  if (!all && layers != std::vector<std::string>{"F.Cu", "B.Cu"}) {
    return fail("unsupported through-hole pad " + label + ": copper layers are [" + text::joined(layers, ", ") + "]");
  }
  g.copper_layers = {"F.Cu", "B.Cu"};
  TOLVANE_ASSIGN_OR_RETURN(auto drill, require_node(sexp::sexp_find_child(pad, "drill"), "through-hole pad has no drill"));
  std::int64_t drill_w = 0;
  std::int64_t drill_h = 0;
  // The word "oval" moves the sizes along by one: (drill 0.8) has its diameter at index 1, (drill
  // oval 1.2 0.8) its width and height at 2 and 3.
  bool oval = element_text(drill, 1) == std::string_view("oval");
  if (oval) {
    TOLVANE_ASSIGN_OR_RETURN(auto w, read_positive_um(sexp::sexp_item_f64(drill, 2), "pad drill width"));
    TOLVANE_ASSIGN_OR_RETURN(auto h, read_positive_um(sexp::sexp_item_f64(drill, 3), "pad drill height"));
    drill_w = w;
    drill_h = h;
  } else {
    TOLVANE_ASSIGN_OR_RETURN(auto dia, read_positive_um(sexp::sexp_item_f64(drill, 1), "pad drill"));
    drill_w = drill_h = dia;
  }
  // The size check below compares widths and heights alone, which proves the hole lies within the
  // copper only while the two share a centre.
  if (auto offset = sexp::sexp_find_child(drill, "offset")) {
    TOLVANE_ASSIGN_OR_RETURN(auto dx, read_um_element(*offset, 1, "pad drill offset x"));
    TOLVANE_ASSIGN_OR_RETURN(auto dy, read_um_element(*offset, 2, "pad drill offset y"));
    if (dx != 0 || dy != 0) {
      return fail(std::string(kProfile) + "pad " + label + " drill is offset " + std::to_string(dx) + " x " +
                  std::to_string(dy) + " um from its copper");
    }
  }
  // Strict on both axes: an 800 um hole in a pad 800 um wide leaves no copper beside it and is
  // refused.
  if (!(drill_w < g.size_x_um && drill_h < g.size_y_um)) {
    return fail("pad " + label + " drill " + std::to_string(drill_w) + " x " + std::to_string(drill_h) +
                " um is not inside its copper");
  }
  g.drill_um = drill_w;
  // The second size is set for a real slot alone. An oval drill of 800 x 800 is recorded just like
  // a round one of 800.
  if (oval && drill_h != drill_w) g.drill_y_um = drill_h;
  return g;
}

// An unnumbered pad has no name of its own: it is told by its rank among the
// footprint's pads, its type and its place in the footprint as the file gives it.
std::string unnumbered_pad_text(SexpNode pad, const RoutingComponent& fp, std::size_t rank) {
  std::string out = "footprint '" + fp.reference + "' contains an unnumbered pad: its pad " + std::to_string(rank);
  // Type and position are added only where they can be read, so even a malformed pad gets a usable
  // message.
  if (auto type = element_text(pad, 2)) out += ", " + std::string(*type);
  if (auto at = sexp::sexp_find_child(pad, "at")) {
    auto x = element_text(*at, 1);
    auto y = element_text(*at, 2);
    if (x && y) out += " at (" + std::string(*x) + ", " + std::string(*y) + ") mm in the footprint";
  }
  return out + ". A routing pin needs a pad number";
}

// The caller must have set the footprint's reference and rotation, and must pass the same
// numbering for all its pads, in file order, because the first pad of a number keeps the bare
// number as its name. Type and shape are checked here before read_pad_geometry depends on them.
Result<RoutingPad> read_pad(SexpNode pad, const RoutingComponent& fp, const sexp::NetNameTable& nets,
                            PadNumbering& numbering, std::size_t rank) {
  auto number = element_text(pad, 1);
  if (!number || number->empty()) return fail(unnumbered_pad_text(pad, fp, rank));
  TOLVANE_TRY(require_dsn_name(*number, "pad number", " of footprint '" + fp.reference + "'"));
  std::string label = fp.reference + "-" + std::string(*number);

  auto type = element_text(pad, 2);
  if (!type) return fail("pad has no type");
  if (*type != "smd" && *type != "thru_hole") {
    return fail(std::string(kProfile) + "pad " + label + " has type '" + std::string(*type) + "'");
  }
  auto shape = element_text(pad, 3);
  if (!shape) return fail("pad " + label + " has no shape");
  if (*shape != "circle" && *shape != "rect" && *shape != "oval" && *shape != "roundrect") {
    return fail(std::string(kProfile) + "pad " + label + " has shape '" + std::string(*shape) + "'");
  }

  RoutingPad out;
  out.number = std::string(*number);
  TOLVANE_ASSIGN_OR_RETURN(const Placed at, read_placed(pad, "pad"));
  out.x_nm = at.x_nm;
  out.y_nm = at.y_nm;
  // The file already gives a pad's position in the footprint's own frame, so only the angle needs
  // the footprint's share taken out.
  out.rotation_degrees = relative_rotation(at.rotation_degrees, fp.rotation_degrees);

  TOLVANE_ASSIGN_OR_RETURN(auto geometry, read_pad_geometry(pad, *type, *shape, label));
  out.geometry = std::move(geometry);

  out.net = resolve_pad_net(pad, nets);
  if (out.net) TOLVANE_TRY(require_dsn_name(*out.net, "net", " of pad " + label));

  // try_emplace leaves an existing entry untouched, so the net stored stays that of the first pad
  // with this number.
  auto [first, fresh] = numbering.by_number.try_emplace(out.number, PadNumbering::First{out.net, 0});
  if (fresh) {
    out.pin_name = out.number;
  } else {
    if (first->second.net != out.net) {
      return fail("footprint '" + fp.reference + "' repeats pad number '" + out.number + "' on different nets (" +
                  first->second.net.value_or("no net") + " and " + out.net.value_or("no net") + ")");
    }
    // Three pads numbered 1 become "1", "1@1" and "1@2", which gives each a pin name of its own.
    out.pin_name = out.number + "@" + std::to_string(++first->second.count);
  }
  // Catches a generated name meeting a literal one: after two pads numbered 1, a pad whose own
  // number is "1@1" would claim the second one's name.
  if (!numbering.pin_names.insert(out.pin_name).second) {
    return fail("footprint '" + fp.reference + "' has pad number '" + out.pin_name + "' twice after naming repeats");
  }
  return out;
}

}  // namespace

std::optional<std::string> resolve_pad_net(SexpNode item, const sexp::NetNameTable& nets) {
  return sexp::item_net_name(item, nets);
}

// One refused footprint or pad fails the whole board; nothing is skipped. Components come back
// sorted by reference and their pads by pin name, so the order of footprints in the file doesn't
// show in the result.
Result<std::vector<RoutingComponent>> read_routing_footprints(SexpNode root, const sexp::NetNameTable& nets) {
  std::vector<RoutingComponent> out;
  std::unordered_set<std::string> references;
  for (SexpNode fp : sexp::footprint_nodes(root)) {
    auto layer = sexp::sexp_child_value(fp, "layer");
    if (!layer) return fail("footprint has no layer");
    if (*layer != "F.Cu") return fail(std::string(kProfile) + "footprint on '" + std::string(*layer) + "'");
    if (sexp::sexp_find_child(fp, "clearance")) {
      return fail(std::string(kProfile) + "footprint has a local clearance override");
    }
    RoutingComponent c;
    auto reference = sexp::footprint_reference(fp);
    if (!reference || reference->empty()) return fail("footprint has no Reference property");
    TOLVANE_TRY(require_dsn_name(*reference, "footprint reference"));
    // The image name below is built from the reference, so a duplicate would also give two images
    // one name. The insert copies the string and must come before the move on the next line.
    if (!references.insert(*reference).second) return fail("duplicate footprint reference '" + *reference + "'");
    c.reference = std::move(*reference);
    auto uuid = sexp::item_uuid(fp);
    if (!uuid) return fail("footprint has no UUID");
    c.uuid = std::move(*uuid);
    TOLVANE_ASSIGN_OR_RETURN(const Placed at, read_placed(fp, "footprint"));
    c.x_nm = at.x_nm;
    c.y_nm = at.y_nm;
    c.rotation_degrees = at.rotation_degrees;
    c.image_name = "tolvane_image_" + c.reference;

    PadNumbering numbering;
    for (SexpNode pad : sexp::sexp_children_named(fp, "pad")) {
      // Pads are sorted only after this loop, so size() + 1 is still the pad's rank in the file,
      // counted from 1.
      TOLVANE_ASSIGN_OR_RETURN(auto p, read_pad(pad, c, nets, numbering, c.pads.size() + 1));
      c.pads.push_back(std::move(p));
    }
    if (c.pads.empty()) return fail("footprint '" + c.reference + "' has no pads");
    // The names compare as text, so "10" sorts before "2". They are unique within the footprint,
    // which leaves just one possible order.
    std::sort(c.pads.begin(), c.pads.end(),
              [](const RoutingPad& a, const RoutingPad& b) { return a.pin_name < b.pin_name; });
    out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(),
            [](const RoutingComponent& a, const RoutingComponent& b) { return a.reference < b.reference; });
  return out;
}

// Returns the points in micrometres around a centre at (0, 0), counter-clockwise with Y up. The
// radius should be at most half the shorter side, or the straight parts below turn negative.
std::vector<OutlinePoint> rounded_rect_outline(std::int64_t width_um, std::int64_t height_um,
                                               std::int64_t radius_um) {
  constexpr double kPi = std::numbers::pi;
  constexpr double kStep = kPi / 16.0;
  const double r = double(radius_um);
  // a and b are half the straight parts, so the corner centres lie at (±a, ±b). For 1000 x 600
  // with radius 150 they are 350 and 150.
  const double a = double(width_um) / 2.0 - r;
  const double b = double(height_um) / 2.0 - r;
  // The corner points sit at the middles of sixteenth-turn sectors on a
  // circle of r / cos(π/32), so every polygon edge touches the true arc and
  // the polygon covers the whole pad.
  const double big = r / 0.9951847266721969;
  std::vector<OutlinePoint> pts;
  // Four corners of eight points and two ends for each of four straight sides make 40.
  pts.reserve(40);
  // Eight corner points around (cx, cy), from the sector that starts at `start`.
  auto corner = [&](double cx, double cy, double start) {
    for (int i = 0; i < 8; ++i) {
      // The half step puts each point mid-sector: the first corner runs from 5.625 to 84.375
      // degrees in steps of 11.25.
      double t = (double(i) + 0.5) * kStep + start;
      pts.push_back({big * std::cos(t) + cx, big * std::sin(t) + cy});
    }
  };
  // Starts at the upper end of the right side. Consecutive points become edges, so the order of
  // these pushes is the outline itself.
  pts.push_back({a + r, b});
  corner(a, b, 0.0);
  // In floating point cos(pi / 2) is tiny but not 0. The next point carries the same term, so the
  // two still compare equal when a is 0.
  pts.push_back({a + r * std::cos(kPi / 2.0), b + r});
  pts.push_back({r * std::cos(kPi / 2.0) - a, b + r});
  corner(-a, b, kPi / 2.0);
  pts.push_back({-a - r, b + r * std::sin(kPi)});
  pts.push_back({-a - r, r * std::sin(kPi) - b});
  corner(-a, -b, kPi);
  pts.push_back({r * std::cos(3.0 * kPi / 2.0) - a, -b - r});
  pts.push_back({r * std::cos(3.0 * kPi / 2.0) + a, -b - r});
  corner(a, -b, 3.0 * kPi / 2.0);
  pts.push_back({a + r, r * std::sin(2.0 * kPi) - b});
  // Where a or b is 0 the straight parts vanish and their two ends coincide.
  std::vector<OutlinePoint> out;
  out.reserve(pts.size());
  for (const OutlinePoint& p : pts) {
    // Only neighbours are compared. With radius 0 every corner shrinks to a point, and a plain
    // rectangle comes out as its four corners.
    if (!out.empty() && out.back() == p) continue;
    out.push_back(p);
  }
  return out;
}

}  // namespace tolvane::core::routing
