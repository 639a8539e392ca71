// A pin tied to a named net by a short wire stub and a label at its far end:
// the choice of a direction whose stub and label join nothing else, and the
// wire added to a loaded sheet with the junction dots it needs. Shared by the
// single and the batch net connections; nothing here reads or writes a file.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/schematic/pin_geometry.hpp"
#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/wire_grid.hpp"

namespace tolvane::schematic {
struct Schematic;
}

namespace tolvane::core {

// The end of a stub of `length` mm leaving `pin` in `direction`, rounded to
// 4 decimals.
sexp::Point stub_end(sexp::Point pin, const StubDirection& direction, double length);

// The first candidate whose stub (pin to stub end) touches nothing of another
// net, the pin's own net, the nets of `extra_points` and those of labels
// named `net` aside; with length 0 only the first candidate is tried. Else
// one reason per candidate tried, in order: "a stub <direction> from <pin> to
// (<x>, <y>) would also join <items>" ("a label on <pin> would also join ..."
// for length 0).
std::expected<StubDirection, std::vector<std::string>> plan_net_stub(sexp::SexpNode root, sexp::Point pin,
                                                                     const std::vector<sexp::Point>& extra_points,
                                                                     std::string_view net,
                                                                     std::string_view pin_description,
                                                                     std::vector<StubDirection> candidates,
                                                                     double length);

// Appends the wire (x1, y1)-(x2, y2), used as given, with a junction at every
// T-point of the sheet's wiring (old wires too) and at every pin point lying
// on the new wire away from its ends, unless a dot already stands there. A
// wire whose inside holds such a point, or (for the new wire) a dot already
// there, is cut at it into pieces that meet end to end (cut_model_wires), so
// that KiCad joins what meets there.
void add_stub_wire(schematic::Schematic& model, const std::vector<sexp::Point>& pin_points, double x1, double y1,
                   double x2, double y2);

// add_stub_wire for many wires on one sheet: the model's wires, its junction
// dots and the pin points on the grid of sexp::WireGrid, kept in step with
// the wires added through it, so that k wires on a sheet of n cost about
// n + k rather than k times n. Each call adds what add_stub_wire would have
// added at that point, in the same order: the first puts a dot at every T
// point of the sheet that lacks one, so each later one needs only the T
// points its own wire takes part in. While it is in use, the model's wires
// and junctions change only through it.
class StubWiring {
 public:
  StubWiring(const schematic::Schematic& model, std::span<const sexp::Point> pin_points);
  void add_wire(schematic::Schematic& model, double x1, double y1, double x2, double y2);

 private:
  void add_dot(sexp::Point p);

  // Segment i of the grid is wire i of the model: the pieces of a cut wire
  // are added as the model gains them.
  sexp::WireGrid wires_;
  sexp::NearPoints dots_;
  std::vector<sexp::Point> dot_points_;
  sexp::BoxGrid dot_grid_;
  std::vector<sexp::Point> pins_;
  sexp::BoxGrid pin_grid_;
  bool swept_ = false;
};

struct PlacedStub {
  sexp::Point end;
  double label_angle = 0;
};

// The planned stub and its label ("global_label": a global label of shape
// input; anything else a net label) turned by the direction's label angle.
PlacedStub place_stub_and_label(schematic::Schematic& model, const std::vector<sexp::Point>& pin_points,
                                sexp::Point pin, const StubDirection& direction, double length,
                                std::string_view label_type, const std::string& net);

}  // namespace tolvane::core
