// KiCad's own DSN held against the built-in export of the same board
// revision. The two exporters name images, padstacks and classes their own
// way; everything that routing depends on must agree exactly, and then the
// manifest is rewritten to KiCad's names so that the session Freerouting
// produces from KiCad's DSN can be read against it.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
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
  NameMap pads;
};

// Records base -> native; a base name already mapped elsewhere is a conflict.
bool record_mapping(NameMap& map, const std::string& base, const std::string& native) {
  auto [it, inserted] = map.emplace(base, native);
  return inserted || it->second == native;
}

Status compare_dsn_layers(const DsnSummary& base, const DsnSummary& native, NameMaps& maps) {
  if (base.layers.size() != native.layers.size()) return fail("native DSN changed the copper-layer count");
  for (const auto& [index, name] : base.layers) {
    auto other = native.layers.find(index);
    if (other == native.layers.end()) return fail("native DSN omitted layer index " + std::to_string(index));
    maps.layers.emplace(name, other->second);
  }
  for (const auto& [from, to] : maps.layers) {
    if (from != to) return fail("native DSN renamed a KiCad copper layer");
  }
  return ok();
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
    if (base_via->second != native_via->second) {
      return fail("native DSN changed via geometry for class '" + name + "'");
    }
    maps.classes.emplace(name, match->first);
    if (!record_mapping(maps.vias, cls.via_padstack, other.via_padstack)) {
      return fail("native DSN maps one via rule to inconsistent padstacks");
    }
  }
  return ok();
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
      if (pin.x != native_pin.x || pin.y != native_pin.y) {
        return fail("native DSN changed pin position for component '" + reference + "' pin '" + number + "'");
      }
      auto base_pad = base.padstacks.find(pin.padstack);
      if (base_pad == base.padstacks.end()) return fail("baseline DSN omitted padstack '" + pin.padstack + "'");
      auto native_pad = native.padstacks.find(native_pin.padstack);
      if (native_pad == native.padstacks.end()) {
        return fail("native DSN omitted padstack '" + native_pin.padstack + "'");
      }
      if (base_pad->second != native_pad->second) {
        return fail("native DSN changed pad geometry for component '" + reference + "' pin '" + number + "'");
      }
      if (!record_mapping(maps.pads, pin.padstack, native_pin.padstack)) {
        return fail("native DSN maps one pad geometry to inconsistent padstacks");
      }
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
      auto mapped = maps.pads.find(pad.padstack_name);
      if (mapped == maps.pads.end()) {
        return fail("native DSN omitted padstack mapping for " + component.reference + "-" + pad.pad_number);
      }
      pad.padstack_name = mapped->second;
    }
  }
  for (ManifestNet& net : manifest.nets) {
    auto found = maps.classes.find(net.class_name);
    if (found == maps.classes.end()) return fail("native DSN omitted class mapping for '" + net.name + "'");
    net.class_name = found->second;
  }
  for (ManifestPadstack& padstack : manifest.padstacks) {
    const NameMap& map = padstack.purpose == "via" ? maps.vias : maps.pads;
    auto found = map.find(padstack.name);
    if (found == map.end()) return fail("native DSN omitted padstack '" + padstack.name + "'");
    padstack.name = found->second;
  }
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
  auto base = validate_dsn(base_tree->root());
  if (!base) return std::unexpected(std::move(base).error());
  auto native = validate_dsn(native_tree->root());
  if (!native) return std::unexpected(std::move(native).error());
  auto manifest = read_manifest_json(baseline.manifest_json);
  if (!manifest) return fail(Error("parse baseline routing manifest").caused_by(std::move(manifest).error()));

  NameMaps maps;
  TOLVANE_TRY(compare_dsn_layers(*base, *native, maps));
  TOLVANE_TRY(compare_dsn_classes(*base, *native, maps));
  TOLVANE_TRY(compare_dsn_components(*base, *native, maps));
  TOLVANE_TRY(compare_dsn_nets(*base, *native));
  TOLVANE_TRY(rewrite_manifest(*manifest, *native, maps));

  baseline.dsn_text = std::string(native_dsn);
  baseline.manifest_json = serialize_manifest(*manifest);
  return baseline;
}

}  // namespace tolvane::core::routing
