// KiCad's own DSN held against the built-in export of the same board
// revision. The two exporters name images, padstacks and classes their own
// way; everything that routing depends on must agree exactly, and then the
// manifest is rewritten to KiCad's names so that the session Freerouting
// produces from KiCad's DSN can be read against it.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>
#include <variant>
#include <vector>
#include <string>
#include <utility>

#include "tolvane_core/routing/dsn/dsn_validation.hpp"
#include "tolvane_core/routing/dsn/dsn_writer.hpp"
#include "tolvane_core/routing/dsn/routing_manifest.hpp"

namespace tolvane::core::routing {

namespace {

using NameMap = std::map<std::string, std::string>;

struct NameMaps {
  NameMap layers;
  NameMap classes;
  NameMap vias;
  // KiCad names a padstack by the pad's own shape and copper: an oval of
  // equal sides is "Oval…" beside the "Round…" of a circle of that size,
  // where the built-in export keeps one circle for both, and two pads that
  // differ only in their holes (which a DSN padstack does not carry) share
  // one. The names are matched pin by pin, whose copper is compared.
  std::map<std::string, std::set<std::string>> pads;
};

// Records base -> native; a base name already mapped elsewhere is a conflict.
bool record_mapping(NameMap& map, const std::string& base, const std::string& native) {
  auto [it, inserted] = map.emplace(base, native);
  return inserted || it->second == native;
}

// KiCad's exporter names a copper layer the user renamed by the user's name
// (a board's "Top", "GND"): the layers are matched by index, and each must
// keep a name of its own, which the session Freerouting writes back.
Status compare_dsn_layers(const DsnSummary& base, const DsnSummary& native, NameMaps& maps) {
  if (base.layers.size() != native.layers.size()) return fail("native DSN changed the copper-layer count");
  for (const auto& [index, name] : base.layers) {
    auto other = native.layers.find(index);
    if (other == native.layers.end()) return fail("native DSN omitted layer index " + std::to_string(index));
    maps.layers.emplace(name, other->second);
  }
  std::set<std::string> names;
  for (const auto& [from, to] : maps.layers) {
    if (!names.insert(to).second) return fail("native DSN gives two copper layers the name '" + to + "'");
  }
  return ok();
}

// How far the two exporters' steps of one rounded corner may lie apart, in
// thousandths of the DSN's micrometre: KiCad steps an arc to within the
// board's maximum deviation (0.005 mm unless the user set another), the
// built-in export to within r (1 / cos(pi/32) - 1) of its radius r, at most
// 0.005 mm for the corners of pads of today (r up to 1 mm). KiCad's own
// export of its demos lies 4 to 6 um from the built-in one.
constexpr double kOutlineTolerance = 10000;

double point_to_segment(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay;
  const double length = dx * dx + dy * dy;
  double t = length > 0 ? ((px - ax) * dx + (py - ay) * dy) / length : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// Every point of one outline lies within the tolerance of the other's edges.
bool outline_within(const DsnPolygon& from, const DsnPolygon& to) {
  const auto& q = to.points;
  for (const auto& [px, py] : from.points) {
    double nearest = INFINITY;
    for (std::size_t i = 0; i < q.size(); ++i) {
      const auto& [ax, ay] = q[i];
      const auto& [bx, by] = q[(i + 1) % q.size()];
      nearest = std::min(nearest, point_to_segment(double(px), double(py), double(ax), double(ay), double(bx),
                                                   double(by)));
    }
    if (nearest > kOutlineTolerance) return false;
  }
  return true;
}

// The same copper: equal shapes, or two outlines of one rounded rectangle,
// each within KiCad's arc tolerance of the other.
bool same_shape(const DsnShape& base, const DsnShape& native) {
  const auto* a = std::get_if<DsnPolygon>(&base);
  const auto* b = std::get_if<DsnPolygon>(&native);
  if (a == nullptr || b == nullptr) return base == native;
  return a->layer == b->layer && !a->points.empty() && !b->points.empty() && outline_within(*a, *b) &&
         outline_within(*b, *a);
}

// The same copper, layer by layer, under the native names of the layers; the
// two exporters may list a padstack's layers in another order.
bool same_shapes(const std::vector<DsnShape>& base, const std::vector<DsnShape>& native, const NameMap& layers) {
  if (base.size() != native.size()) return false;
  std::vector<bool> matched(native.size(), false);
  for (DsnShape shape : base) {
    std::visit(
        [&](auto& s) {
          if (auto it = layers.find(s.layer); it != layers.end()) s.layer = it->second;
        },
        shape);
    bool found = false;
    for (std::size_t i = 0; i < native.size() && !found; ++i) {
      if (matched[i] || !same_shape(shape, native[i])) continue;
      matched[i] = true;
      found = true;
    }
    if (!found) return false;
  }
  return true;
}

Status compare_dsn_classes(const DsnSummary& base, const DsnSummary& native, NameMaps& maps) {
  if (base.classes.size() != native.classes.size()) return fail("native DSN changed the routing-class count");
  for (const auto& [name, cls] : base.classes) {
    const std::pair<const std::string, DsnClass>* match = nullptr;
    std::size_t matches = 0;
    for (const auto& candidate : native.classes) {
      if (candidate.second.members == cls.members) {
        match = &candidate;
        ++matches;
      }
    }
    if (matches != 1) return fail("native DSN has no unique class for '" + name + "'");
    const DsnClass& other = match->second;
    if (cls.width != other.width || cls.clearance != other.clearance) {
      return fail("native DSN changed width or clearance for class '" + name + "'");
    }
    auto base_via = base.padstacks.find(cls.via_padstack);
    if (base_via == base.padstacks.end()) return fail("baseline DSN omitted via '" + cls.via_padstack + "'");
    auto native_via = native.padstacks.find(other.via_padstack);
    if (native_via == native.padstacks.end()) return fail("native DSN omitted via '" + other.via_padstack + "'");
    if (!same_shapes(base_via->second, native_via->second, maps.layers)) {
      return fail("native DSN changed via geometry for class '" + name + "'");
    }
    maps.classes.emplace(name, match->first);
    if (!record_mapping(maps.vias, cls.via_padstack, other.via_padstack)) {
      return fail("native DSN maps one via rule to inconsistent padstacks");
    }
  }
  return ok();
}

// Two angles of one turn: -90 and 270 are the same pad.
bool same_turn(double a, double b) {
  double d = std::fmod(a - b, 360.0);
  if (d < 0) d += 360.0;
  return d < 1e-9 || 360.0 - d < 1e-9;
}

// A pin's offset as KiCad's exporter prints it, to six significant digits
// (a pad 7620.001 um along a turned footprint reads 7620), against the
// built-in export's nanometres: equal within half the last digit KiCad kept.
// Offsets of fewer than four integer digits keep all three decimals, so
// those must be equal.
bool same_pin_offset(std::int64_t base, std::int64_t native) {
  const double um = std::fabs(static_cast<double>(base)) / 1000.0;
  int integer_digits = 1;
  for (double v = um; v >= 10.0 && integer_digits < 19; v /= 10.0) ++integer_digits;
  const int decimals = std::max(0, 6 - integer_digits);
  if (decimals >= 3) return base == native;
  const double half_step = 0.5 * std::pow(10.0, 3 - decimals);  // in thousandths
  return std::fabs(static_cast<double>(base - native)) <= half_step;
}

bool same_pin_numbers(const DsnComponent& a, const DsnComponent& b) {
  return std::ranges::equal(a.pins, b.pins, [](const auto& x, const auto& y) { return x.first == y.first; });
}

Status compare_dsn_components(const DsnSummary& base, const DsnSummary& native, NameMaps& maps) {
  if (base.components.size() != native.components.size()) return fail("native DSN changed the component count");
  for (const auto& [reference, component] : base.components) {
    auto found = native.components.find(reference);
    if (found == native.components.end()) return fail("native DSN omitted component '" + reference + "'");
    const DsnComponent& other = found->second;
    if (component.x != other.x || component.y != other.y || component.side != other.side ||
        std::bit_cast<std::uint64_t>(component.rotation) != std::bit_cast<std::uint64_t>(other.rotation) ||
        !same_pin_numbers(component, other)) {
      return fail("native DSN changed placement or pins for component '" + reference + "'");
    }
    for (const auto& [number, pin] : component.pins) {
      const DsnPin& native_pin = other.pins.at(number);
      if (!same_pin_offset(pin.x, native_pin.x) || !same_pin_offset(pin.y, native_pin.y)) {
        return fail("native DSN changed pin position for component '" + reference + "' pin '" + number + "'");
      }
      if (!same_turn(pin.rotation, native_pin.rotation)) {
        return fail("native DSN changed pin rotation for component '" + reference + "' pin '" + number + "'");
      }
      auto base_pad = base.padstacks.find(pin.padstack);
      if (base_pad == base.padstacks.end()) return fail("baseline DSN omitted padstack '" + pin.padstack + "'");
      auto native_pad = native.padstacks.find(native_pin.padstack);
      if (native_pad == native.padstacks.end()) {
        return fail("native DSN omitted padstack '" + native_pin.padstack + "'");
      }
      if (!same_shapes(base_pad->second, native_pad->second, maps.layers)) {
        return fail("native DSN changed pad geometry for component '" + reference + "' pin '" + number + "'");
      }
      maps.pads[pin.padstack].insert(native_pin.padstack);
    }
  }
  return ok();
}

Status compare_dsn_nets(const DsnSummary& base, const DsnSummary& native) {
  if (base.nets != native.nets) return fail("native DSN changed net or pin membership");
  return ok();
}

Status rewrite_manifest(Manifest& manifest, const DsnSummary& native, const NameMaps& maps) {
  for (ManifestLayer& layer : manifest.layers) {
    auto found = maps.layers.find(layer.dsn_name);
    if (found == maps.layers.end()) return fail("native DSN omitted layer '" + layer.dsn_name + "'");
    layer.dsn_name = found->second;
  }
  for (ManifestComponent& component : manifest.components) {
    auto found = native.components.find(component.reference);
    if (found == native.components.end()) return fail("native DSN omitted component '" + component.reference + "'");
    component.image_name = found->second.image;
    for (ManifestPin& pad : component.pads) {
      // The pin's own native padstack, by its DSN pin name ("<reference>-<pin>").
      const std::string pin = pad.dsn_pin.size() > component.reference.size() + 1
                                  ? pad.dsn_pin.substr(component.reference.size() + 1)
                                  : std::string();
      auto native_pin = found->second.pins.find(pin);
      auto names = maps.pads.find(pad.padstack_name);
      if (native_pin == found->second.pins.end() || names == maps.pads.end() ||
          !names->second.contains(native_pin->second.padstack)) {
        return fail("native DSN omitted padstack mapping for " + component.reference + "-" + pad.pad_number);
      }
      pad.padstack_name = native_pin->second.padstack;
    }
  }
  for (ManifestNet& net : manifest.nets) {
    auto found = maps.classes.find(net.class_name);
    if (found == maps.classes.end()) return fail("native DSN omitted class mapping for '" + net.name + "'");
    net.class_name = found->second;
  }
  // Each padstack under its native names, on the native layer names (the
  // session's vias name their layers so). A native name two built-in
  // padstacks share (same copper, other holes) is listed once: a pad's
  // entry serves only to name its padstack, and the session reads holes
  // from via entries alone.
  std::vector<ManifestPadstack> padstacks;
  std::set<std::string> listed;
  auto list = [&](const ManifestPadstack& padstack, const std::string& name) -> Status {
    if (!listed.insert(name).second) return ok();
    ManifestPadstack renamed = padstack;
    renamed.name = name;
    for (std::string& layer : renamed.layers) {
      auto native_layer = maps.layers.find(layer);
      if (native_layer == maps.layers.end())
        return fail("native DSN omitted layer '" + layer + "' of padstack '" + padstack.name + "'");
      layer = native_layer->second;
    }
    padstacks.push_back(std::move(renamed));
    return ok();
  };
  for (const ManifestPadstack& padstack : manifest.padstacks) {
    if (padstack.purpose == "via") {
      auto found = maps.vias.find(padstack.name);
      if (found == maps.vias.end()) return fail("native DSN omitted padstack '" + padstack.name + "'");
      TOLVANE_TRY(list(padstack, found->second));
      continue;
    }
    auto found = maps.pads.find(padstack.name);
    if (found == maps.pads.end() || found->second.empty())
      return fail("native DSN omitted padstack '" + padstack.name + "'");
    for (const std::string& name : found->second) TOLVANE_TRY(list(padstack, name));
  }
  manifest.padstacks = std::move(padstacks);
  std::ranges::stable_sort(manifest.padstacks, {}, &ManifestPadstack::name);
  return ok();
}

// KiCad's DSN must read as one complete design before anything else of it
// is looked at.
Status reader_check(std::string_view text, std::string_view document) {
  auto tree = parse_normalized_dsn(text);
  std::string problem;
  if (!tree) {
    problem = tree.error().describe();
  } else if (!tree->root().is_list() || !tree->root().has_head("pcb")) {
    problem = "the design's root is not 'pcb'";
  } else {
    return ok();
  }
  std::string message(document);
  message.append(" failed Specctra parser validation: ").append(problem);
  return fail(std::move(message));
}

}  // namespace

Result<RoutingExport> check_native_dsn(RoutingExport baseline, std::string_view native_dsn) {
  TOLVANE_TRY(reader_check(native_dsn, "KiCad native DSN"));
  auto base_tree = parse_normalized_dsn(baseline.dsn_text);
  if (!base_tree) return fail(Error("parse Tolvane baseline DSN").caused_by(std::move(base_tree).error()));
  auto native_tree = parse_normalized_dsn(native_dsn);
  if (!native_tree) return fail(Error("parse KiCad native DSN").caused_by(std::move(native_tree).error()));
  TOLVANE_ASSIGN_OR_RETURN(auto base, validate_dsn(base_tree->root()));
  TOLVANE_ASSIGN_OR_RETURN(auto native, validate_dsn(native_tree->root()));
  auto manifest = read_manifest_json(baseline.manifest_json);
  if (!manifest) return fail(Error("parse baseline routing manifest").caused_by(std::move(manifest).error()));

  NameMaps maps;
  TOLVANE_TRY(compare_dsn_layers(base, native, maps));
  TOLVANE_TRY(compare_dsn_classes(base, native, maps));
  TOLVANE_TRY(compare_dsn_components(base, native, maps));
  TOLVANE_TRY(compare_dsn_nets(base, native));
  TOLVANE_TRY(rewrite_manifest(*manifest, native, maps));

  baseline.dsn_text = std::string(native_dsn);
  baseline.manifest_json = serialize_manifest(*manifest);
  return baseline;
}

}  // namespace tolvane::core::routing
