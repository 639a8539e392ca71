// Reading a Specctra DSN back: the structure the routing code depends on,
// condensed into a summary keyed by names, so that two DSN files that two
// exporters wrote for one board can be compared item by item. Only what that
// comparison needs is read (layers, padstacks, placed components with their
// image pins, nets and classes); everything else in the DSN is ignored.
//
// Numbers are kept in the DSN's own units, as written, except a padstack
// shape's and the positions of components and their pins, which are kept in
// thousandths of them (the DSN's unit is the micrometre, and half a pad's
// side is often half of one: 952.5 for a 1.905 mm pad; KiCad places a
// footprint to the nanometre: 147152.792). Padstack shapes are limited to circles, rectangles,
// one-stroke paths (how KiCad and the built-in export write an oval pad; a
// path of no length is the circle it draws) and polygons of no aperture (a
// rounded rectangle), and an image pin must carry its
// pin number right after its padstack name or after the pin's one (rotate …).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tolvane_core/routing/dsn/routing_export.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core::routing {

struct DsnCircle {
  std::string layer;
  std::int64_t diameter = 0;
  friend bool operator==(const DsnCircle&, const DsnCircle&) = default;
};
struct DsnRect {
  std::string layer;
  std::int64_t x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  friend bool operator==(const DsnRect&, const DsnRect&) = default;
};
// A stroke of `width` from (x1, y1) to (x2, y2) whose ends differ.
struct DsnPath {
  std::string layer;
  std::int64_t width = 0, x1 = 0, y1 = 0, x2 = 0, y2 = 0;
  friend bool operator==(const DsnPath&, const DsnPath&) = default;
};
// A closed outline of points (x, y pairs), as both exporters write a pad's
// rounded rectangle: each steps the corners' arcs its own way.
struct DsnPolygon {
  std::string layer;
  std::vector<std::pair<std::int64_t, std::int64_t>> points;
  friend bool operator==(const DsnPolygon&, const DsnPolygon&) = default;
};
using DsnShape = std::variant<DsnCircle, DsnRect, DsnPath, DsnPolygon>;

struct DsnPin {
  std::string padstack;
  std::int64_t x = 0;  // thousandths of the DSN's unit
  std::int64_t y = 0;
  double rotation = 0;  // degrees, as the pin's (rotate …) gives them; 0 without one
};

struct DsnComponent {
  std::string image;
  std::string side;
  std::int64_t x = 0;  // thousandths of the DSN's unit
  std::int64_t y = 0;
  double rotation = 0;
  std::map<std::string, DsnPin> pins;  // by pin number
};

struct DsnClass {
  std::string via_padstack;
  std::set<std::string> members;
  std::int64_t width = 0;
  std::int64_t clearance = 0;
};

struct DsnSummary {
  std::map<std::uint64_t, std::string> layers;  // by layer index
  std::map<std::string, std::vector<DsnShape>> padstacks;
  std::map<std::string, DsnComponent> components;  // by reference
  std::map<std::string, std::set<std::string>> nets;  // net name to pin ids
  std::map<std::string, DsnClass> classes;
};

// The structure check of a parsed DSN (see parse_normalized_dsn); the first
// fault ends it with its message and no partial summary.
Result<DsnSummary> validate_dsn(sexp::SexpNode root);
Result<DsnShape> parse_dsn_shape(sexp::SexpNode shape);

// Value readers; `label` names the value in the messages.
Result<std::string> read_dsn_text(sexp::SexpNode node, std::size_t index, std::string_view label);
Result<std::string> require_dsn_text(std::optional<std::string_view> text, std::string_view label);
Result<double> read_dsn_number(sexp::SexpNode node, std::size_t index, std::string_view label);
Result<std::int64_t> read_dsn_integer(sexp::SexpNode node, std::size_t index, std::string_view label);
// A number in thousandths of the DSN's unit: one with more decimals is refused
// (KiCad writes six, the last three zeros: "147152.792000").
Result<std::int64_t> read_dsn_thousandths(sexp::SexpNode node, std::size_t index, std::string_view label);

// An optional word the way the messages show it: Some("path"), or None.
std::string debug_optional_word(std::optional<std::string_view> word);

// Holds KiCad's own DSN of a board against the built-in export of the same
// revision: the same copper layers, by index (KiCad names a copper layer the
// user renamed by its user name: each KiCad layer must have a name of its
// own), routing classes (width, clearance, via geometry), components
// (placement, pins, pad geometry, layer by layer) and nets, exactly.
// Where they agree, the result is the baseline export carrying KiCad's DSN
// and a manifest rewritten to KiCad's image, padstack and class names; the
// error names the first difference found. Reads no file, keeps no state.
Result<RoutingExport> check_native_dsn(RoutingExport baseline, std::string_view native_dsn);

}  // namespace tolvane::core::routing
