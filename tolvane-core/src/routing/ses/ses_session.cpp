// The session reader. Every list is held to the shape Freerouting writes
// (its direct values, then only the child lists it may have), so a session
// from another tool, or one edited by hand, is refused where it differs
// instead of being half understood.
#include "tolvane_core/routing/ses/ses_session.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "fill.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core::routing {
namespace {

using sexp::SexpNode;

// Applied after dividing by the resolution. The bound also keeps the later cast to a 64-bit
// integer in range.
constexpr double kCoordinateLimitUm = 1e9;
// Slack in micrometres for the rounding of a division, far below any step a session can mean.
constexpr double kWholeTolerance = 1e-9;
// The smallest length, in millimetres, that still counts as having a direction in the arc
// arithmetic.
constexpr double kArcEpsilon = 2.220446049250313e-16;

// Used for messages only, so a list without a head still gets a readable name.
std::string list_name(const SexpNode& list) {
  if (auto head = list.head()) return std::string(*head);
  return "<root>";
}

// The elements of a list after its head.
std::vector<SexpNode> rest_of(const SexpNode& list) {
  std::vector<SexpNode> out;
  bool first = true;
  for (SexpNode e : list) {
    if (first) {
      first = false;
      // The head is skipped only when it is an atom. A list in first place is no head and is kept,
      // so the shape check still sees it.
      if (!e.is_list()) continue;
    }
    out.push_back(e);
  }
  return out;
}

// Wants exactly the given number of atoms, then only child lists with allowed heads. (net GND
// (wire ...)) passes with one value and "wire" allowed. How often a child occurs is not tested
// here; ses_required_child and ses_optional_child do that.
Status check_ses_list_shape(const SexpNode& list, std::size_t values, std::initializer_list<std::string_view> allowed) {
  if (!list.is_list()) return fail("expected SES list");
  const std::string name = list_name(list);
  std::size_t atoms = 0;
  bool seen_list = false;
  for (const SexpNode& e : rest_of(list)) {
    if (e.is_list()) {
      auto head = e.head();
      if (!head) return fail("SES contains an empty list");
      if (std::find(allowed.begin(), allowed.end(), *head) == allowed.end())
        return fail(fill_holes("unsupported SES field '{}' inside '{}'", *head, name));
      seen_list = true;
      continue;
    }
    // Refuses an atom after a child list as well as one too many; too few can only be known once
    // the loop has ended.
    if (seen_list || atoms >= values) return fail(fill_holes("unexpected SES value inside '{}'", name));
    ++atoms;
  }
  if (atoms != values) return fail(fill_holes("SES '{}' expects {} direct value(s), got {}", name, values, atoms));
  return ok();
}

// Element 0 is the head, so the first value sits at index 1. The index arguments of the readers
// below count the same way.
Result<std::string> ses_first_value(const SexpNode& list, std::string_view what) {
  auto e = list.element(1);
  if (!e || e->is_list()) return fail(fill_holes("SES {} is missing", what));
  return std::string(e->text());
}

Result<double> ses_number(std::string_view text, std::string_view what) {
  auto v = sexp::parse_sexp_number(text);
  if (!v) return fail(fill_holes("SES {} is not a number", what));
  if (!std::isfinite(*v)) return fail(fill_holes("SES {} is not finite", what));
  return *v;
}

Result<std::string> ses_text_at(const SexpNode& list, std::size_t index, std::string_view what) {
  auto e = list.element(index);
  if (!e || e->is_list()) return fail(fill_holes("SES {} is missing", what));
  return std::string(e->text());
}

Result<double> ses_number_at(const SexpNode& list, std::size_t index, std::string_view what) {
  TOLVANE_ASSIGN_OR_RETURN(auto text, ses_text_at(list, index, what));
  return ses_number(text, what);
}

// Missing and repeated children fail alike, so a caller never has to choose between two.
Result<SexpNode> ses_required_child(const SexpNode& list, std::string_view head) {
  auto found = sexp::sexp_children_named(list, head);
  if (found.size() != 1)
    return fail(fill_holes("SES '{}' must contain exactly one '{}', got {}", list_name(list), head, found.size()));
  return found.front();
}

// Three outcomes: an error for a repeat, an empty optional when the child is absent, and otherwise
// the child.
Result<std::optional<SexpNode>> ses_optional_child(const SexpNode& list, std::string_view head) {
  auto found = sexp::sexp_children_named(list, head);
  if (found.size() > 1) return fail(fill_holes("SES '{}' repeats '{}'", list_name(list), head));
  if (found.empty()) return std::optional<SexpNode>{};
  return std::optional<SexpNode>{found.front()};
}

// The value is the number of session steps in a micrometre: with (resolution um 10) a session
// value of 12345 means 1234.5 micrometres. It is later used as a divisor, so zero must not get
// through.
Result<double> read_ses_resolution(const SexpNode& list) {
  TOLVANE_TRY(check_ses_list_shape(list, 2, {}));
  TOLVANE_ASSIGN_OR_RETURN(auto unit, ses_text_at(list, 1, "resolution"));
  if (unit != "um") return fail("only SES resolution unit 'um' is supported");
  auto value = ses_number_at(list, 2, "resolution");
  if (!value) return value;
  if (!(*value > 0) || std::trunc(*value) != *value) return fail("SES resolution must be a positive integer");
  return *value;
}

// A session value divided by the resolution: micrometres within the range.
Result<double> ses_micrometres(std::string_view text, double resolution, std::string_view what) {
  auto v = ses_number(text, what);
  if (!v) return v;
  const double um = *v / resolution;
  if (!std::isfinite(um) || std::fabs(um) > kCoordinateLimitUm)
    return fail(fill_holes("SES {} is outside the supported coordinate range", what));
  return um;
}

// For sizes that are compared with the manifest's integers. At resolution 10, "6000" gives 600,
// while "6005" gives 600.5 and is refused.
Result<std::int64_t> ses_whole_um(const SexpNode& list, std::size_t index, double resolution, std::string_view what) {
  TOLVANE_ASSIGN_OR_RETURN(auto text, ses_text_at(list, index, what));
  TOLVANE_ASSIGN_OR_RETURN(auto um, ses_micrometres(text, resolution, what));
  const double whole = std::trunc(um);
  if (std::fabs(um - whole) > kWholeTolerance)
    return fail(fill_holes("SES {} does not resolve to a whole micrometre", what));
  return static_cast<std::int64_t>(whole);
}

// Unlike ses_whole_um this keeps the fraction, since a placement need not lie on a whole
// micrometre.
Result<double> ses_place_um(const SexpNode& list, std::size_t index, double resolution, std::string_view what) {
  TOLVANE_ASSIGN_OR_RETURN(auto text, ses_text_at(list, index, what));
  return ses_micrometres(text, resolution, what);
}

Result<double> ses_route_width(std::string_view text, double resolution, std::string_view what) {
  auto um = ses_micrometres(text, resolution, what);
  if (!um) return um;
  if (!(*um > 0)) return fail(fill_holes("SES {} must be positive", what));
  return *um;
}

struct PointMm {
  double x = 0, y = 0;
};

// Turns session coordinates into board millimetres. The sign of y is flipped because y grows
// upwards in the session and downwards on a KiCad board: at resolution 10, x 12345 and y 6780 give
// (1.2345, -0.678).
Result<PointMm> ses_point_mm(std::string_view x_text, std::string_view y_text, double resolution,
                             std::string_view x_what, std::string_view y_what) {
  TOLVANE_ASSIGN_OR_RETURN(auto x, ses_micrometres(x_text, resolution, x_what));
  TOLVANE_ASSIGN_OR_RETURN(auto y, ses_micrometres(y_text, resolution, y_what));
  return PointMm{x / 1000.0, -y / 1000.0};
}

// Adds " x" and " y" to the name, so an error says which of the two coordinates was bad.
Result<PointMm> named_point(std::string_view x_text, std::string_view y_text, double resolution, std::string_view what) {
  return ses_point_mm(x_text, y_text, resolution, std::string(what) + " x", std::string(what) + " y");
}

std::string mm4(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.4f", v);
  return buf;
}

// Refuses a wire narrower than its net demands; a wider one passes. With 250 micrometres required,
// a wire of 249.9 fails and is reported as 0.2499 mm.
Status check_route_width(std::string_view kind, const ManifestNet& net, const std::string& layer, double width_um,
                         const Manifest& manifest) {
  const double required = static_cast<double>(net.track_width_um);
  // The small margin absorbs rounding from the division by the resolution, so a wire of exactly
  // the required width is not refused.
  if (!(required > width_um + 1e-6)) return ok();
  std::string clause;
  // If the net's width is above that of its class, the board minimum raised it, and the message
  // must name that rule: class 150 and net 200 blames the 0.2000 mm minimum. Otherwise the
  // netclass itself set the width.
  if (net.class_track_width_um < net.track_width_um) {
    clause = fill_holes("the board's {} mm minimum track width (KiCad netclass '{}' asks for {} mm), set in {}",
                         mm4(required / 1000.0), net.kicad_class_name,
                         mm4(static_cast<double>(net.class_track_width_um) / 1000.0), manifest.board_rules_source);
  } else {
    clause = fill_holes("the {} mm track width of KiCad netclass '{}'", mm4(required / 1000.0), net.kicad_class_name);
  }
  return fail(fill_holes(
      "SES {} on net '{}' layer {} is {} mm wide, narrower than {} (Freerouting narrows wires through fanout or "
      "automatic neckdown)",
      kind, net.name, layer, mm4(width_um / 1000.0), clause));
}

// The exact bits of a coordinate, so that keys compare values bit for bit.
void append_bits(std::string& key, double v) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  // The eight raw bytes may include zeros, so the key is only usable as a std::string with its
  // length, not as a C string.
  key.append(reinterpret_cast<const char*>(&bits), sizeof bits);
}
void append_text(std::string& key, std::string_view text) {
  // The length in front keeps neighbouring texts apart: "ab" and "c" give "2:ab1:c", while "a" and
  // "bc" give "1:a2:bc".
  key += std::to_string(text.size());
  key += ':';
  key += text;
}
// memcpy reads the bits of a double without breaking the aliasing rules, and the result can be
// compared and ordered as integers.
std::array<std::uint64_t, 2> point_bits(const PointMm& p) {
  std::array<std::uint64_t, 2> out{};
  std::memcpy(&out[0], &p.x, sizeof p.x);
  std::memcpy(&out[1], &p.y, sizeof p.y);
  return out;
}
bool same_point(const PointMm& a, const PointMm& b) { return point_bits(a) == point_bits(b); }

// The two endpoints in one order whichever way round they were given.
void append_unordered(std::string& key, const PointMm& a, const PointMm& b) {
  // The order of the bit patterns is not the numeric order for negative values. That does not
  // matter, as any fixed order gives A to B and B to A the same key.
  const bool swap = point_bits(b) < point_bits(a);
  const PointMm& first = swap ? b : a;
  const PointMm& second = swap ? a : b;
  append_bits(key, first.x);
  append_bits(key, first.y);
  append_bits(key, second.x);
  append_bits(key, second.y);
}

// The lookups of one reading and what it has taken so far.
class Reader {
 public:
  // The maps point into the manifest, which must outlive the reader and stay unchanged. emplace
  // keeps the first of two equal names, so names must already be known to be unique. Layers are
  // keyed by their DSN name because that is what the session writes; the routes get the KiCad
  // name.
  explicit Reader(const Manifest& manifest) : manifest_(manifest) {
    for (const auto& n : manifest.nets) nets_.emplace(n.name, &n);
    for (const auto& l : manifest.layers) layers_.emplace(l.dsn_name, &l);
    for (const auto& p : manifest.padstacks) padstacks_.emplace(p.name, &p);
    for (const auto& c : manifest.components) components_.emplace(c.reference, &c);
  }

  // Stores nothing: it proves that the session left the placement alone. Every manifest component
  // must be placed exactly once, with its own image, side, position and rotation.
  Status read_placement(const SexpNode& placement) {
    TOLVANE_TRY(check_ses_list_shape(placement, 0, {"resolution", "component"}));
    TOLVANE_ASSIGN_OR_RETURN(auto resolution_list, ses_required_child(placement, "resolution"));
    TOLVANE_ASSIGN_OR_RETURN(auto resolution, read_ses_resolution(resolution_list));
    // Shared by all the component lists, so a reference repeated under another list is caught too.
    std::set<std::string> placed;
    for (const SexpNode& component : sexp::sexp_children_named(placement, "component")) {
      TOLVANE_TRY(check_ses_list_shape(component, 1, {"place"}));
      TOLVANE_ASSIGN_OR_RETURN(auto image, ses_first_value(component, "placement component image"));
      for (const SexpNode& place : sexp::sexp_children_named(component, "place")) {
        TOLVANE_TRY(check_ses_list_shape(place, 5, {}));
        TOLVANE_ASSIGN_OR_RETURN(auto reference, ses_text_at(place, 1, "place reference"));
        auto found = components_.find(reference);
        if (found == components_.end())
          return fail(fill_holes("SES placement contains unknown component '{}'", reference));
        const ManifestComponent& c = *found->second;
        if (c.image_name != image)
          return fail(fill_holes("SES image for '{}' changed from '{}' to '{}'", reference, c.image_name, image));
        if (!placed.insert(reference).second)
          return fail(fill_holes("SES placement repeats component '{}'", reference));
        TOLVANE_ASSIGN_OR_RETURN(auto x, ses_place_um(place, 2, resolution, "place x"));
        TOLVANE_ASSIGN_OR_RETURN(auto y, ses_place_um(place, 3, resolution, "place y"));
        TOLVANE_ASSIGN_OR_RETURN(auto side, ses_text_at(place, 4, "place side"));
        TOLVANE_ASSIGN_OR_RETURN(auto rotation, ses_number_at(place, 5, "place rotation"));
        // Compares angles round the circle: -90 against 270 gives a difference of 0, and
        // 359.9999999999 against 0 is only 1e-10 away once the shorter way round is taken.
        double d = std::fmod(rotation - c.rotation_degrees, 360.0);
        if (d < 0) d += 360.0;
        const bool same_rotation = std::isfinite(d) && std::min(d, 360.0 - d) <= 1e-9;
        // The session writes a place in its own steps (a tenth of a
        // micrometre): one the DSN gave to the nanometre comes back within
        // half a step.
        const double step = 1.0 / resolution;
        // At resolution 10 a step is 0.1 and the allowance 0.05 micrometres: a manifest value of
        // 1234.567 written back as 1234.6 is 0.033 away and passes, while 1234.7 counts as moved.
        auto moved = [&](double ses, double manifest) { return std::fabs(ses - manifest) > step / 2 + kWholeTolerance; };
        if (moved(x, c.x_um) || moved(y, c.y_um) || side != c.side || !same_rotation)
          return fail(fill_holes("SES changes placement of component '{}'", reference));
      }
    }
    std::string omitted;
    // Collects all missing references for one message instead of stopping at the first. The
    // ordered map makes their order repeatable.
    for (const auto& [reference, _] : components_) {
      if (placed.contains(reference)) continue;
      if (!omitted.empty()) omitted += ", ";
      omitted += reference;
    }
    if (!omitted.empty()) return fail("SES placement omits component(s): " + omitted);
    return ok();
  }

  // Checks the session's via padstacks against the manifest and keeps nothing; read_via takes its
  // sizes from the manifest. The resolution is that of the routes section, not the placement's.
  Status read_library_out(const SexpNode& library, double resolution) {
    TOLVANE_TRY(check_ses_list_shape(library, 0, {"padstack"}));
    std::set<std::string> seen;
    for (const SexpNode& padstack : sexp::sexp_children_named(library, "padstack")) {
      TOLVANE_TRY(check_ses_list_shape(padstack, 1, {"shape", "attach"}));
      TOLVANE_ASSIGN_OR_RETURN(auto name, ses_first_value(padstack, "library_out padstack name"));
      auto found = padstacks_.find(name);
      if (found == padstacks_.end()) return fail(fill_holes("SES library contains unknown via padstack '{}'", name));
      const ManifestPadstack& p = *found->second;
      // A round via has equal sizes, one drill value and no corner radius. The single diameter
      // compared below is enough only because of this.
      if (p.shape != "circle" || p.size_x_um != p.size_y_um || !p.drill_um || p.drill_y_um || p.corner_radius_um)
        return fail(fill_holes("manifest via padstack '{}' is not a supported round through via", name));
      if (!seen.insert(name).second) return fail(fill_holes("SES library repeats padstack '{}'", name));
      std::set<std::string> layers;
      for (const SexpNode& shape : sexp::sexp_children_named(padstack, "shape")) {
        TOLVANE_TRY(check_ses_list_shape(shape, 0, {"circle"}));
        TOLVANE_ASSIGN_OR_RETURN(auto circle, ses_required_child(shape, "circle"));
        TOLVANE_TRY(check_ses_list_shape(circle, 4, {}));
        TOLVANE_ASSIGN_OR_RETURN(auto layer, ses_text_at(circle, 1, "via circle layer"));
        if (std::find(p.layers.begin(), p.layers.end(), layer) == p.layers.end())
          return fail(fill_holes("SES via padstack '{}' has unexpected layer '{}'", name, layer));
        if (!layers.insert(layer).second)
          return fail(fill_holes("SES via padstack '{}' repeats layer '{}'", name, layer));
        TOLVANE_ASSIGN_OR_RETURN(auto diameter, ses_whole_um(circle, 2, resolution, "via diameter"));
        TOLVANE_ASSIGN_OR_RETURN(auto dx, ses_whole_um(circle, 3, resolution, "via x offset"));
        TOLVANE_ASSIGN_OR_RETURN(auto dy, ses_whole_um(circle, 4, resolution, "via y offset"));
        // Both sides are whole micrometres, so an exact comparison is right. The circle must also
        // sit on the via's centre.
        if (diameter != p.size_x_um || dx != 0 || dy != 0)
          return fail(fill_holes("SES via padstack '{}' geometry differs from the manifest", name));
      }
      // Each layer seen was an expected one and none came twice, so equal counts mean that every
      // layer is covered.
      if (layers.size() != p.layers.size())
        return fail(fill_holes("SES via padstack '{}' does not cover every expected copper layer", name));
      TOLVANE_ASSIGN_OR_RETURN(auto attach, ses_optional_child(padstack, "attach"));
      // A padstack without an attach list is accepted; one that has it must say "off".
      if (attach) {
        TOLVANE_TRY(check_ses_list_shape(*attach, 1, {}));
        TOLVANE_ASSIGN_OR_RETURN(auto mode, ses_first_value(*attach, "attach value"));
        if (mode != "off") return fail(fill_holes("SES via padstack '{}' has unsupported attach mode", name));
      }
    }
    return ok();
  }

  // Walks nets, wires and vias, and lets read_path, read_qarc and read_via add to routes_. It
  // gives the collected routes away at the end, so a reader is good for one call.
  Result<SesRoutes> read_routes(const SexpNode& network, double resolution) {
    TOLVANE_TRY(check_ses_list_shape(network, 0, {"net"}));
    for (const SexpNode& net_list : sexp::sexp_children_named(network, "net")) {
      TOLVANE_TRY(check_ses_list_shape(net_list, 1, {"wire", "via"}));
      TOLVANE_ASSIGN_OR_RETURN(auto name, ses_first_value(net_list, "network_out net name"));
      auto found = nets_.find(name);
      if (found == nets_.end()) return fail(fill_holes("SES route refers to unknown net '{}'", name));
      const ManifestNet& net = *found->second;
      for (const SexpNode& wire : sexp::sexp_children_named(net_list, "wire")) {
        TOLVANE_TRY(check_ses_list_shape(wire, 0, {"path", "qarc"}));
        TOLVANE_ASSIGN_OR_RETURN(auto path, ses_optional_child(wire, "path"));
        TOLVANE_ASSIGN_OR_RETURN(auto qarc, ses_optional_child(wire, "qarc"));
        // Equal flags mean that both are there or neither is, and both cases are refused.
        if (path.has_value() == qarc.has_value())
          return fail(fill_holes("SES wire for net '{}' must contain exactly one path or qarc", net.name));
        if (path) {
          TOLVANE_TRY(read_path(*path, net, resolution));
        } else {
          TOLVANE_TRY(read_qarc(*qarc, net, resolution));
        }
      }
      for (const SexpNode& via : sexp::sexp_children_named(net_list, "via")) TOLVANE_TRY(read_via(via, net, resolution));
    }
    // A member is not moved by a plain return, so without std::move all the routes would be
    // copied.
    return std::move(routes_);
  }

 private:
  // Gives the values of a flat list without its head, so index 0 is the layer and index 1 the
  // width in both callers.
  static Result<std::vector<std::string>> route_texts(const SexpNode& list) {
    if (!list.is_list()) return fail("expected SES list");
    std::vector<std::string> out;
    for (const SexpNode& e : rest_of(list)) {
      if (e.is_list()) return fail("unexpected nested SES route field");
      out.emplace_back(e.text());
    }
    return out;
  }

  // Turns a path of n points into n - 1 straight tracks, leaving out those already taken.
  Status read_path(const SexpNode& path, const ManifestNet& net, double resolution) {
    TOLVANE_ASSIGN_OR_RETURN(auto texts, route_texts(path));
    // Layer, width and two points make six texts at least, and every further point adds two. Eight
    // texts are three points, hence two tracks.
    if (texts.size() < 6 || texts.size() % 2 != 0)
      return fail(fill_holes("SES path for net '{}' does not contain complete point pairs", net.name));
    auto layer = layers_.find(texts[0]);
    if (layer == layers_.end()) return fail(fill_holes("SES path uses unknown layer '{}'", texts[0]));
    const std::string& kicad_layer = layer->second->kicad_name;
    TOLVANE_ASSIGN_OR_RETURN(auto width, ses_route_width(texts[1], resolution, "path width"));
    TOLVANE_TRY(check_route_width("path", net, kicad_layer, width, manifest_));
    std::vector<PointMm> points;
    for (std::size_t i = 2; i + 1 < texts.size(); i += 2) {
      TOLVANE_ASSIGN_OR_RETURN(auto p, ses_point_mm(texts[i], texts[i + 1], resolution, "path x", "path y"));
      points.push_back(p);
    }
    const double width_mm = width / 1000.0;
    for (std::size_t i = 1; i < points.size(); ++i) {
      const PointMm& a = points[i - 1];
      const PointMm& b = points[i];
      if (same_point(a, b)) return fail(fill_holes("SES path for net '{}' contains a zero-length segment", net.name));
      // Layer and endpoints without net or width. A segment already claimed by another net would
      // join the two nets, so it is an error. Only an exact match of both endpoints is found, not
      // an overlap.
      std::string owner_key;
      append_text(owner_key, kicad_layer);
      append_unordered(owner_key, a, b);
      auto [owner, fresh] = segment_owner_.emplace(owner_key, net.name);
      if (!fresh && owner->second != net.name)
        return fail(fill_holes("SES puts one segment on both net '{}' and net '{}'", owner->second, net.name));
      // With net and width added, the key tells a true repeat from a second width. A to B and then
      // B to A at 0.25 mm give one track and one skip; the same segment at 0.3 mm becomes a track
      // of its own.
      std::string repeat_key = owner_key;
      append_text(repeat_key, net.name);
      append_bits(repeat_key, width_mm);
      if (!taken_segments_.insert(std::move(repeat_key)).second) {
        // Repeats are counted, not refused, and the count ends up in the import plan.
        ++routes_.repeated_segments_skipped;
        continue;
      }
      routes_.tracks.push_back({net.name, kicad_layer, width_mm, a.x, a.y, b.x, b.y});
    }
    return ok();
  }

  // Reads a quarter circle given by start, end and centre and stores it as start, midpoint and
  // end, the midpoint being worked out here.
  Status read_qarc(const SexpNode& qarc, const ManifestNet& net, double resolution) {
    TOLVANE_ASSIGN_OR_RETURN(auto texts, route_texts(qarc));
    if (texts.size() != 8)
      return fail(fill_holes("SES qarc for net '{}' must contain layer, width, start, end, and center", net.name));
    auto layer = layers_.find(texts[0]);
    if (layer == layers_.end()) return fail(fill_holes("SES qarc uses unknown layer '{}'", texts[0]));
    const std::string& kicad_layer = layer->second->kicad_name;
    TOLVANE_ASSIGN_OR_RETURN(auto width, ses_route_width(texts[1], resolution, "qarc width"));
    TOLVANE_TRY(check_route_width("qarc", net, kicad_layer, width, manifest_));
    TOLVANE_ASSIGN_OR_RETURN(auto start, named_point(texts[2], texts[3], resolution, "qarc start"));
    TOLVANE_ASSIGN_OR_RETURN(auto end, named_point(texts[4], texts[5], resolution, "qarc end"));
    TOLVANE_ASSIGN_OR_RETURN(auto center, named_point(texts[6], texts[7], resolution, "qarc center"));
    // Start and end as seen from the centre; the tests and the midpoint all work on these two
    // vectors.
    const double sx = start.x - center.x, sy = start.y - center.y;
    const double ex = end.x - center.x, ey = end.y - center.y;
    const double r1 = std::hypot(sx, sy), r2 = std::hypot(ex, ey);
    // Three tests: the radius is not zero, both radii agree to one part in a million (or a
    // millionth of a millimetre below 1 mm), and the dot product is near zero, which means a right
    // angle. Start (1,0) and end (0,1) round the origin pass.
    if (!(r1 > kArcEpsilon) || std::fabs(r1 - r2) > std::max({r1, r2, 1.0}) * 1e-6 ||
        std::fabs(sx * ex + sy * ey) > r1 * r2 * 1e-6)
      return fail(fill_holes("SES qarc for net '{}' is not a finite quarter-circle", net.name));
    // The sum of two vectors of equal length points halfway between them. Scaled to the radius it
    // gives the arc's midpoint: (1,0) and (0,1) add up to (1,1), which becomes about (0.7071,
    // 0.7071).
    const double hx = sx + ex, hy = sy + ey;
    const double m = std::hypot(hx, hy);
    // Guards the division by m below.
    if (!(m > kArcEpsilon)) return fail(fill_holes("SES qarc for net '{}' has no unique midpoint", net.name));
    const double width_mm = width / 1000.0;
    std::string key;
    append_text(key, net.name);
    append_text(key, kicad_layer);
    // Start and end go in as given, without the reordering used for segments. A repeated arc is an
    // error here, not a skip.
    for (double v : {width_mm, start.x, start.y, end.x, end.y, center.x, center.y}) append_bits(key, v);
    if (!taken_arcs_.insert(std::move(key)).second)
      return fail(fill_holes("SES repeats an arc on net '{}'", net.name));
    routes_.arcs.push_back({net.name, kicad_layer, width_mm, start.x, start.y, center.x + hx * r1 / m,
                            center.y + hy * r1 / m, end.x, end.y});
    return ok();
  }

  // Expects a padstack name, x and y, then at most one net and one type list. Drill and diameter
  // come from the manifest's padstack, as the via itself gives only the name.
  Status read_via(const SexpNode& via, const ManifestNet& net, double resolution) {
    TOLVANE_TRY(check_ses_list_shape(via, 3, {"net", "type"}));
    TOLVANE_ASSIGN_OR_RETURN(auto padstack_name, ses_first_value(via, "via padstack"));
    auto found = padstacks_.find(padstack_name);
    if (found == padstacks_.end()) return fail(fill_holes("SES via uses unknown padstack '{}'", padstack_name));
    const ManifestPadstack& padstack = *found->second;
    TOLVANE_ASSIGN_OR_RETURN(auto own_net, ses_optional_child(via, "net"));
    if (own_net) {
      TOLVANE_TRY(check_ses_list_shape(*own_net, 1, {}));
      TOLVANE_ASSIGN_OR_RETURN(auto value, ses_first_value(*own_net, "via net"));
      // A via may repeat the name of the net it stands in, but may not belong to another.
      if (value != net.name) return fail(fill_holes("SES via net does not match enclosing net '{}'", net.name));
    }
    TOLVANE_ASSIGN_OR_RETURN(auto type, ses_optional_child(via, "type"));
    if (type) {
      TOLVANE_TRY(check_ses_list_shape(*type, 1, {}));
      TOLVANE_ASSIGN_OR_RETURN(auto value, ses_first_value(*type, "via type"));
      if (value != "protect") return fail("SES via has unsupported type");
    }
    TOLVANE_ASSIGN_OR_RETURN(auto x_text, ses_text_at(via, 2, "via x"));
    TOLVANE_ASSIGN_OR_RETURN(auto y_text, ses_text_at(via, 3, "via y"));
    TOLVANE_ASSIGN_OR_RETURN(auto at, ses_point_mm(x_text, y_text, resolution, "via x", "via y"));
    // The padstack is left out of the key, so two vias of one net at the same point are refused
    // even if their padstacks differ.
    std::string key;
    append_text(key, net.name);
    append_bits(key, at.x);
    append_bits(key, at.y);
    if (!taken_vias_.insert(std::move(key)).second) return fail(fill_holes("SES repeats a via on net '{}'", net.name));
    // Tested here because the value is read just below, and a manifest padstack may have no drill.
    if (!padstack.drill_um) return fail("manifest via has no drill");
    routes_.vias.push_back({net.name, padstack.name, at.x, at.y, static_cast<double>(*padstack.drill_um) / 1000.0,
                            static_cast<double>(padstack.size_x_um) / 1000.0});
    return ok();
  }

  const Manifest& manifest_;
  std::unordered_map<std::string, const ManifestNet*> nets_;
  std::unordered_map<std::string, const ManifestLayer*> layers_;
  std::unordered_map<std::string, const ManifestPadstack*> padstacks_;
  std::map<std::string, const ManifestComponent*> components_;  // byte order of references
  // Segment key to the name of the net that first used it, kept across all nets of the session.
  std::unordered_map<std::string, std::string> segment_owner_;
  std::unordered_set<std::string> taken_segments_;
  std::unordered_set<std::string> taken_arcs_;
  std::unordered_set<std::string> taken_vias_;
  SesRoutes routes_;
};

}  // namespace

// Reads the whole session or fails at the first difference. The order is header, placement, via
// library, routes, so no route is read before the session is known to fit this board and manifest.
Result<SesSession> read_ses_session(std::string_view text, const std::filesystem::path& board_path,
                                    const Manifest& manifest) {
  auto tree = sexp::sexp_parse(text);
  if (!tree) return fail(tree.error().context("parse Specctra SES"));
  const SexpNode root = tree->root();
  if (!root.is_list() || !root.has_head("session")) {
    // The head is asked for only when the root is a list; an atom or a headless list is reported
    // as "None".
    auto head = root.is_list() ? root.head() : std::nullopt;
    return fail(fill_holes("expected (session ...), got {}",
                            head ? "Some(" + text::debug_quoted(*head) + ")" : std::string("None")));
  }
  TOLVANE_TRY(check_ses_list_shape(root, 1, {"base_design", "placement", "was_is", "routes"}));
  TOLVANE_ASSIGN_OR_RETURN(auto session_id, ses_first_value(root, "session id"));

  TOLVANE_ASSIGN_OR_RETURN(auto base, ses_required_child(root, "base_design"));
  TOLVANE_TRY(check_ses_list_shape(base, 1, {}));
  TOLVANE_ASSIGN_OR_RETURN(auto design, ses_first_value(base, "base_design name"));
  const auto stem = platform::path_bytes(board_path.stem());
  if (stem.empty() || !text::is_valid_utf8(stem)) return fail("board path has no UTF-8 file stem");
  // The design may carry the board's file name without its extension, so "amp" for amp.kicad_pcb,
  // or the session's own id.
  if (design != stem && design != session_id)
    return fail(fill_holes("SES base_design '{}' matches neither board '{}' nor session '{}'", design, stem,
                            session_id));

  TOLVANE_ASSIGN_OR_RETURN(auto was_is, ses_required_child(root, "was_is"));
  // The list must be there but empty: entries would record swapped pins, and the plan has no place
  // for them.
  TOLVANE_TRY(check_ses_list_shape(was_is, 0, {}));

  Reader reader(manifest);
  TOLVANE_ASSIGN_OR_RETURN(auto placement, ses_required_child(root, "placement"));
  TOLVANE_TRY(reader.read_placement(placement));

  TOLVANE_ASSIGN_OR_RETURN(auto routes, ses_required_child(root, "routes"));
  TOLVANE_TRY(check_ses_list_shape(routes, 0, {"resolution", "parser", "library_out", "network_out"}));
  TOLVANE_ASSIGN_OR_RETURN(auto resolution_list, ses_required_child(routes, "resolution"));
  // Placement and routes each state their own resolution. Using one for the other would scale
  // every coordinate wrongly if they differ.
  TOLVANE_ASSIGN_OR_RETURN(auto resolution, read_ses_resolution(resolution_list));
  TOLVANE_ASSIGN_OR_RETURN(auto parser, ses_optional_child(routes, "parser"));
  if (parser) {
    TOLVANE_TRY(check_ses_list_shape(*parser, 0, {"string_quote", "space_in_quoted_tokens", "host_cad", "host_version"}));
    // The parser's entries must each hold one plain value, but what they say is not used.
    for (const SexpNode& e : rest_of(*parser)) TOLVANE_TRY(check_ses_list_shape(e, 1, {}));
  }
  // The list is required even for a board routed without vias, where it may simply be empty.
  TOLVANE_ASSIGN_OR_RETURN(auto library, ses_required_child(routes, "library_out"));
  TOLVANE_TRY(reader.read_library_out(library, resolution));
  TOLVANE_ASSIGN_OR_RETURN(auto network, ses_required_child(routes, "network_out"));
  TOLVANE_ASSIGN_OR_RETURN(auto read, reader.read_routes(network, resolution));
  // A session that routes nothing is an error, so a caller never gets an empty import to apply.
  if (read.tracks.empty() && read.arcs.empty() && read.vias.empty()) return fail("SES contains no route primitives");
  return SesSession{std::move(session_id), std::move(read)};
}

}  // namespace tolvane::core::routing
