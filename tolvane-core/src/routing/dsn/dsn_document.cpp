// The DSN document of a routing model: header, structure, placement,
// library, network and wiring, in the order Freerouting reads them.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <utility>

#include "tolvane_core/tool/version.hpp"
#include "tolvane_core/routing/dsn/dsn_writer.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace tolvane::core::routing {

namespace {

// ---- header and structure ----

void build_dsn_header(DsnDocument& doc, std::string_view board_path) {
  // Adds the board name to the "pcb" list that build_dsn_document has just opened. The header
  // closes just the lists it opens itself, so the structure and the later sections land beside it
  // in the same "pcb" list.
  doc.name(dsn_board_name(board_path));
  doc.open("parser");
  // The DSN's own quoting character, written bare: it opens no string here.
  doc.words("string_quote", {"\""});
  doc.words("space_in_quoted_tokens", {"on"});
  doc.words("host_cad", {"Tolvane"});
  doc.words("host_version", {core::kTolvaneVersion});
  doc.close();
  doc.open("resolution");
  doc.name("um");
  doc.number32(10.0f);
  doc.close();
  doc.words("unit", {"um"});
}

// A layer's index is its position in copper_layers, so reordering that vector renumbers the
// layers. read_layers reads the index back from the property list and refuses a repeated one.
void build_dsn_layers(DsnDocument& doc, const std::vector<std::string>& copper_layers) {
  for (std::size_t i = 0; i < copper_layers.size(); ++i) {
    doc.open("layer");
    doc.name(copper_layers[i]);
    doc.words("type", {"signal"});
    doc.open("property");
    doc.open("index");
    doc.index(i);
    // Three lists are open at this point, closed in turn: index, property and layer.
    doc.close();
    doc.close();
    doc.close();
  }
}

// Serves both the default rule in the structure and the rule of each class. The via sizes in the
// key are not written here; they reach the DSN through the via padstack. read_classes reads width
// and clearance back as integers, so a fractional value would be refused there.
void build_dsn_rule(DsnDocument& doc, const RuleClassKey& key) {
  doc.open("rule");
  doc.open("width");
  doc.number32(float(key.track_width_um));
  doc.close();
  doc.open("clearance");
  doc.number32(float(key.clearance_um));
  doc.close();
  doc.close();
}

// Needs at least one rule class, because the default rule is taken from the first map entry
// without a test. build_dsn_document checks this before it calls here.
void build_dsn_structure(DsnDocument& doc, const RoutingModel& model) {
  doc.open("structure");
  build_dsn_layers(doc, model.copper_layers);
  doc.open("boundary");
  doc.open("path");
  doc.name("pcb");
  doc.number(0);
  // No closing point is added, so the outline has to arrive with its first point repeated at the
  // end, as build_board_outline returns it.
  for (const OutlinePoint& p : model.outline) {
    doc.number(p.x_um);
    doc.number(p.y_um);
  }
  doc.close();
  doc.close();
  doc.open("via");
  for (const auto& [key, name] : model.via_padstacks) doc.name(name);
  doc.close();
  // The smallest class's rules are the default.
  build_dsn_rule(doc, model.rule_classes.begin()->first);
  doc.close();
}

// ---- placement and library ----

// Nanometres as the DSN's micrometres: the shortest decimal of the quotient
// is the exact one of at most three places ("147152.792").
double nm_as_um(std::int64_t nm) { return static_cast<double>(nm) / 1000.0; }

// Pairs with build_dsn_images, which writes one image per component and merges none. Two
// components with the same image_name would therefore give the library a repeated image, which
// read_images refuses.
void build_dsn_places(DsnDocument& doc, const std::vector<RoutingComponent>& components) {
  for (const RoutingComponent& c : components) {
    doc.open("component");
    doc.name(c.image_name);
    doc.open("place");
    doc.name(c.reference);
    doc.number(nm_as_um(c.x_nm));
    doc.number(nm_as_um(c.y_nm));
    // The side is the same for all components; the copper layers a pad lies on come from the
    // shapes of its padstack.
    doc.name("front");
    doc.number(c.rotation_degrees);
    doc.close();
    doc.close();
  }
}

// Returns a reference into the map, valid as long as the model is. A missing geometry means the
// model contradicts itself, so it throws instead of going through the Result errors used for bad
// input.
const std::string& pad_padstack_name(const PadPadstacks& padstacks, const PadGeometry& g) {
  auto it = padstacks.find(g);
  if (it == padstacks.end()) throw std::logic_error("routing model has a pad geometry without a padstack");
  return it->second;
}

void build_dsn_pins(DsnDocument& doc, const RoutingComponent& c, const PadPadstacks& padstacks) {
  for (const RoutingPad& p : c.pads) {
    doc.open("pin");
    doc.name(pad_padstack_name(padstacks, p.geometry));
    // The rotate list is left out for an unturned pad, which moves the pin name from element 3 to
    // element 2. read_images tells the two forms apart by looking for that list.
    if (p.rotation_degrees != 0) {
      doc.open("rotate");
      doc.number(p.rotation_degrees);
      doc.close();
    }
    doc.name(p.pin_name);
    doc.number(nm_as_um(p.x_nm));
    doc.number(nm_as_um(p.y_nm));
    doc.close();
  }
}

void build_dsn_images(DsnDocument& doc, const std::vector<RoutingComponent>& components,
                      const PadPadstacks& padstacks) {
  for (const RoutingComponent& c : components) {
    doc.open("image");
    doc.name(c.image_name);
    build_dsn_pins(doc, c, padstacks);
    doc.close();
  }
}

// Writes the same shape once for each copper layer of the pad, centred on the origin.
void pad_padstack_shapes(DsnDocument& doc, const PadGeometry& g) {
  const double w = double(g.size_x_um);
  const double h = double(g.size_y_um);
  for (const std::string& layer : g.copper_layers) {
    doc.open("shape");
    switch (g.shape) {
      case PadShape::Circle:
        doc.open("circle");
        doc.name(layer);
        doc.number(w);
        break;
      case PadShape::Rect:
        doc.open("rect");
        doc.name(layer);
        // Two opposite corners around the centre: 1000 by 600 gives -500 -300 500 300.
        doc.number(-(w / 2));
        doc.number(-(h / 2));
        doc.number(w / 2);
        doc.number(h / 2);
        break;
      case PadShape::Oval: {
        // A stroke as wide as the short side between two points on the long
        // axis; a zero coordinate of the first point is a negated zero.
        const double m = std::min(w, h);
        // A pad of 1600 by 800 has m = 800, dx = 400 and dy = 0: a stroke 800 wide from -400 to
        // 400, whose round ends bring it to the full 1600. Equal sides give two coinciding points,
        // which parse_dsn_shape turns into a circle.
        const double dx = (w - m) / 2;
        const double dy = (h - m) / 2;
        doc.open("path");
        doc.name(layer);
        doc.number(m);
        doc.number(-dx);
        doc.number(-dy);
        doc.number(dx);
        doc.number(dy);
        break;
      }
      case PadShape::Roundrect:
        doc.open("polygon");
        doc.name(layer);
        // The aperture width; parse_dsn_shape refuses a polygon with any value but zero here.
        doc.number(0);
        for (const OutlinePoint& p : rounded_rect_outline(g.size_x_um, g.size_y_um, g.corner_radius_um)) {
          doc.number(p.x_um);
          doc.number(p.y_um);
        }
        break;
    }
    // Each case above leaves its geometry list open, so these two calls close the geometry and
    // then the shape. A new case must open exactly one list as well.
    doc.close();
    doc.close();
  }
  doc.words("attach", {"off"});
}

using PadstackBuilder = std::pair<std::string, std::function<void(DsnDocument&)>>;

// The builders hold references to the map's own entries, not copies, so they must run while the
// model is alive and unchanged. build_dsn_library runs them before it returns.
void build_pad_padstacks(std::vector<PadstackBuilder>& out, const PadPadstacks& padstacks) {
  for (const auto& [geometry, name] : padstacks) {
    out.emplace_back(name, [&geometry, &name](DsnDocument& doc) {
      doc.open("padstack");
      doc.name(name);
      pad_padstack_shapes(doc, geometry);
      doc.close();
    });
  }
}

// A via is a circle of the same diameter on all copper layers. The drill does not appear in the
// shape.
void build_via_padstacks(std::vector<PadstackBuilder>& out, const ViaPadstacks& padstacks,
                         const std::vector<std::string>& copper_layers) {
  for (const auto& [key, name] : padstacks) {
    out.emplace_back(name, [&key, &name, &copper_layers](DsnDocument& doc) {
      doc.open("padstack");
      doc.name(name);
      for (const std::string& layer : copper_layers) {
        doc.open("shape");
        doc.open("circle");
        doc.name(layer);
        doc.number(double(key.via_diameter_um));
        doc.close();
        doc.close();
      }
      doc.words("attach", {"off"});
      doc.close();
    });
  }
}

void build_dsn_library(DsnDocument& doc, const RoutingModel& model) {
  doc.open("library");
  build_dsn_images(doc, model.components, model.pad_padstacks);
  std::vector<PadstackBuilder> padstacks;
  build_pad_padstacks(padstacks, model.pad_padstacks);
  build_via_padstacks(padstacks, model.via_padstacks, model.copper_layers);
  // Pad and via padstacks are sorted together by the bytes of their names, so the output order
  // does not depend on which map an entry came from. A name used by both would be written twice
  // and refused by read_padstacks.
  std::stable_sort(padstacks.begin(), padstacks.end(),
                   [](const PadstackBuilder& a, const PadstackBuilder& b) { return a.first < b.first; });
  for (const auto& [name, build] : padstacks) build(doc);
  doc.close();
}

// ---- network and wiring ----

void build_dsn_nets(DsnDocument& doc, const NetPins& net_pins) {
  for (const auto& [net, pins] : net_pins) {
    doc.open("net");
    doc.name(net);
    doc.open("pins");
    for (const std::string& pin : pins) doc.name(pin);
    doc.close();
    doc.close();
  }
}

void build_dsn_classes(DsnDocument& doc, const RoutingModel& model) {
  std::size_t number = 0;
  for (const auto& [key, nets] : model.rule_classes) {
    auto via = model.via_padstacks.find(key);
    if (via == model.via_padstacks.end()) throw std::logic_error("routing model has a rule class without a via padstack");
    doc.open("class");
    doc.name(numbered_name("tolvane_class_", ++number));
    // The net names must come before the first nested list, because read_classes stops collecting
    // members there.
    for (const std::string& net : nets) doc.name(net);
    doc.open("circuit");
    doc.words("use_via", {via->second});
    doc.close();
    build_dsn_rule(doc, key);
    doc.close();
  }
}

using NetKeys = std::map<std::string_view, const RuleClassKey*, std::less<>>;

// The keys serve just to check that the net belongs to a rule class. The wire keeps the track's
// own width, which may differ from the class width.
Status build_dsn_wires(DsnDocument& doc, const std::vector<LockedTrack>& tracks, const NetKeys& keys) {
  for (const LockedTrack& t : tracks) {
    if (!keys.contains(t.net)) return fail("locked track uses unknown routing net '" + t.net + "'");
    doc.open("wire");
    doc.open("path");
    doc.name(t.layer);
    doc.number(double(t.width_um));
    doc.number(nm_as_um(t.start_x_nm));
    doc.number(nm_as_um(t.start_y_nm));
    doc.number(nm_as_um(t.end_x_nm));
    doc.number(nm_as_um(t.end_y_nm));
    doc.close();
    doc.words("net", {t.net});
    doc.words("type", {"fix"});
    doc.close();
  }
  return ok();
}

Status build_dsn_vias(DsnDocument& doc, const std::vector<LockedVia>& vias, const NetKeys& keys,
                      const ViaPadstacks& padstacks) {
  for (const LockedVia& v : vias) {
    auto it = keys.find(v.net);
    if (it == keys.end()) return fail("locked via uses unknown routing net '" + v.net + "'");
    const RuleClassKey& key = *it->second;
    // The padstack written below is chosen by the rule class, not by the via's own size. Without
    // this test a 600:300 via on a net whose rule is 800:400 would be exported with 800 of copper.
    if (v.diameter_um != key.via_diameter_um || v.drill_um != key.via_drill_um) {
      return fail("locked via on net '" + v.net + "' is " + std::to_string(v.diameter_um) + ":" +
                  std::to_string(v.drill_um) + " um, but its effective via rule is " +
                  std::to_string(key.via_diameter_um) + ":" + std::to_string(key.via_drill_um) + " um");
    }
    doc.open("via");
    // The lookup cannot miss: build_dsn_classes has already thrown if a rule class had no via
    // padstack, so the network must be built before the wiring.
    doc.name(padstacks.at(key));
    doc.number(nm_as_um(v.x_nm));
    doc.number(nm_as_um(v.y_nm));
    doc.words("net", {v.net});
    doc.words("type", {"fix"});
    doc.close();
  }
  return ok();
}

}  // namespace

std::string dsn_board_name(std::string_view board_path) {
  std::u8string_view u8(reinterpret_cast<const char8_t*>(board_path.data()), board_path.size());
  std::filesystem::path name = std::filesystem::path(u8).filename();
  std::string out = platform::path_bytes(name);
  // A path ending in a separator has an empty file name, and "." and ".." name directories; all
  // three fall back to the fixed name below, as does a name the DSN cannot carry.
  bool plain = !out.empty() && out != "." && out != "..";
  if (!plain || !text::is_valid_utf8(out) || dsn_name_problem(out)) return "board.kicad_pcb";
  return out;
}

Result<DsnDocument> build_dsn_document(const RoutingModel& model) {
  if (model.rule_classes.empty()) return fail("routing model has no rule class");
  // Holds views and pointers into the model, so it must not outlive this call. For a net listed in
  // two classes the first one in map order wins, since emplace keeps an existing entry.
  NetKeys keys;
  for (const auto& [key, nets] : model.rule_classes) {
    for (const std::string& net : nets) keys.emplace(net, &key);
  }

  DsnDocument doc;
  doc.open("pcb");
  build_dsn_header(doc, model.board_path);
  build_dsn_structure(doc, model);
  doc.open("placement");
  build_dsn_places(doc, model.components);
  doc.close();
  build_dsn_library(doc, model);
  doc.open("network");
  build_dsn_nets(doc, model.net_pins);
  build_dsn_classes(doc, model);
  doc.close();
  doc.open("wiring");
  // A failure here or in the vias returns the error and drops the half-built document with its
  // open lists.
  TOLVANE_TRY(build_dsn_wires(doc, model.locked_routing.tracks, keys));
  TOLVANE_TRY(build_dsn_vias(doc, model.locked_routing.vias, keys, model.via_padstacks));
  doc.close();
  doc.close();
  return doc;
}

}  // namespace tolvane::core::routing
