// Net stubs: a pin tied to a named net by a short wire and a label, in the
// first direction that joins nothing else, and the wires added to a loaded
// sheet with the junction dots and cuts KiCad needs to join what meets.
#include "tolvane_core/schematic/net_stub.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/wire_cuts.hpp"
#include "tolvane_core/schematic/wire_routes.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core {
namespace {

constexpr double kStubTolerance = 0.01;

// Whether the stub from `a` to `b` would run along a wire over more than a
// point: two wires over one span, which KiCad keeps as two.
bool runs_along_a_wire(const std::vector<sexp::SegmentItem>& wires, sexp::Point a, sexp::Point b) {
  const bool vertical = std::fabs(a.x - b.x) < kStubTolerance, horizontal = std::fabs(a.y - b.y) < kStubTolerance;
  if (vertical == horizontal) return false;
  for (const sexp::SegmentItem& w : wires) {
    const bool w_vertical = std::fabs(w.x1 - w.x2) < kStubTolerance, w_horizontal = std::fabs(w.y1 - w.y2) < kStubTolerance;
    double lo, hi, wlo, whi;
    if (vertical && w_vertical && !w_horizontal && std::fabs(w.x1 - a.x) < kStubTolerance) {
      lo = std::min(a.y, b.y), hi = std::max(a.y, b.y), wlo = std::min(w.y1, w.y2), whi = std::max(w.y1, w.y2);
    } else if (horizontal && w_horizontal && !w_vertical && std::fabs(w.y1 - a.y) < kStubTolerance) {
      lo = std::min(a.x, b.x), hi = std::max(a.x, b.x), wlo = std::min(w.x1, w.x2), whi = std::max(w.x1, w.x2);
    } else {
      continue;
    }
    if (std::min(hi, whi) - std::max(lo, wlo) > kStubTolerance) return true;
  }
  return false;
}

}  // namespace

sexp::Point stub_end(sexp::Point pin, const StubDirection& direction, double length) {
  return {round4(pin.x + direction.dx * length), round4(pin.y + direction.dy * length)};
}

std::expected<StubDirection, std::vector<std::string>> plan_net_stub(sexp::SexpNode root, sexp::Point pin,
                                                                     const std::vector<sexp::Point>& extra_points,
                                                                     std::string_view net,
                                                                     std::string_view pin_description,
                                                                     std::vector<StubDirection> candidates,
                                                                     double length) {
  if (length == 0 && candidates.size() > 1) candidates.resize(1);
  std::vector<sexp::Point> allowed{pin};
  allowed.insert(allowed.end(), extra_points.begin(), extra_points.end());
  std::vector<std::string> reasons;
  const std::vector<sexp::SegmentItem> wires = length != 0 ? sexp::read_wires(root) : std::vector<sexp::SegmentItem>{};
  for (const StubDirection& d : candidates) {
    const sexp::Point end = stub_end(pin, d, length);
    if (runs_along_a_wire(wires, pin, end)) {
      reasons.push_back("a stub " + std::string(d.name) + " from " + std::string(pin_description) + " to " +
                        sexp::point_text(end.x, end.y) + " would lie over a wire already there");
      continue;
    }
    auto items = route_collisions(root, {RouteSegment{pin.x, pin.y, end.x, end.y}}, allowed, net);
    if (items.empty()) return d;
    const std::string joined = text::joined(items, ", ");
    const std::string what = length != 0 ? "a stub " + std::string(d.name) + " from " + std::string(pin_description) +
                                               " to " + sexp::point_text(end.x, end.y)
                                         : "a label on " + std::string(pin_description);
    reasons.push_back(what + " would also join " + joined);
  }
  return std::unexpected(std::move(reasons));
}

namespace {

std::vector<sexp::SegmentItem> model_segments(const schematic::Schematic& model) {
  std::vector<sexp::SegmentItem> segments;
  segments.reserve(model.wires.size() + 1);
  for (const auto& w : model.wires) segments.push_back(sexp::SegmentItem{std::nullopt, w.start.x, w.start.y, w.end.x, w.end.y});
  return segments;
}

}  // namespace

StubWiring::StubWiring(const schematic::Schematic& model, std::span<const sexp::Point> pin_points)
    : wires_(model_segments(model), kStubTolerance), dots_(kStubTolerance), pins_(pin_points.begin(), pin_points.end()) {
  for (const auto& j : model.junctions) add_dot({j.x, j.y});
  for (const sexp::Point& p : pins_) pin_grid_.insert(sexp::point_box(p));
}

void StubWiring::add_dot(sexp::Point p) {
  dots_.insert(p);
  dot_points_.push_back(p);
  dot_grid_.insert(sexp::point_box(p));
}

void StubWiring::add_wire(schematic::Schematic& model, double x1, double y1, double x2, double y2) {
  const std::size_t added = wires_.add(sexp::SegmentItem{std::nullopt, x1, y1, x2, y2});
  const std::vector<sexp::Point> t_points =
      swept_ ? sexp::t_points_of(wires_, added) : sexp::wire_junction_points(wires_);
  swept_ = true;
  schematic::add_wire_item(model, x1, y1, x2, y2);
  // A dot at each point unless one (an earlier one of this pass too) lies
  // within the tolerance.
  // The dots already on the new wire's inside join it there too.
  const sexp::SegmentItem wire{std::nullopt, x1, y1, x2, y2};
  const double m = 2 * kStubTolerance;
  const sexp::GridBox reach{std::min(x1, x2) - m, std::min(y1, y2) - m, std::max(x1, x2) + m, std::max(y1, y2) + m};
  std::vector<sexp::Point> cuts = t_points;
  dot_grid_.visit(reach, [&](std::size_t i) {
    if (sexp::segment_inside(wire, dot_points_[i], kStubTolerance)) cuts.push_back(dot_points_[i]);
    return true;
  });
  auto add_missing = [&](sexp::Point p) {
    if (dots_.any_near(p)) return;
    schematic::add_junction_item(model, p.x, p.y);
    add_dot(p);
  };
  for (const sexp::Point& p : t_points) add_missing(p);
  // The pins on the new wire's inside, in their order.
  std::vector<std::size_t> inside;
  pin_grid_.visit(reach, [&](std::size_t i) {
    if (sexp::segment_inside(wire, pins_[i], kStubTolerance)) inside.push_back(i);
    return true;
  });
  std::sort(inside.begin(), inside.end());
  for (std::size_t i : inside) {
    add_missing(pins_[i]);
    cuts.push_back(pins_[i]);
  }
  // Every wire with one of those points on its inside is cut there. The grid
  // keeps a cut wire's old extent, which still holds all its pieces: it
  // finds the candidates, and the model's own ends decide.
  cut_model_wires(
      model, cuts,
      [&](sexp::Point p, const std::function<void(std::size_t)>& visit) {
        wires_.visit_touching(p, [&](std::size_t i) {
          visit(i);
          return true;
        });
      },
      [&](std::size_t piece) {
        const auto& w = model.wires[piece];
        wires_.add(sexp::SegmentItem{std::nullopt, w.start.x, w.start.y, w.end.x, w.end.y});
      });
}

void add_stub_wire(schematic::Schematic& model, const std::vector<sexp::Point>& pin_points, double x1, double y1,
                   double x2, double y2) {
  StubWiring(model, pin_points).add_wire(model, x1, y1, x2, y2);
}

PlacedStub place_stub_and_label(schematic::Schematic& model, const std::vector<sexp::Point>& pin_points,
                                sexp::Point pin, const StubDirection& direction, double length,
                                std::string_view label_type, const std::string& net) {
  const sexp::Point end = stub_end(pin, direction, length);
  add_stub_wire(model, pin_points, pin.x, pin.y, end.x, end.y);
  if (label_type == "global_label") {
    schematic::add_global_label_item(model, net, "input", end.x, end.y);
    schematic::set_global_label_angle(model.global_labels.back(), direction.label_angle);
  } else {
    std::size_t i = schematic::add_label_item(model, net, end.x, end.y);
    schematic::set_label_angle(model.labels[i], direction.label_angle);
  }
  return PlacedStub{end, direction.label_angle};
}

}  // namespace tolvane::core
