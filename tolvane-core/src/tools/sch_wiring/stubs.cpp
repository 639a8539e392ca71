// Net stubs: a pin tied to a named net by a short wire and a label, in the
// first direction that joins nothing else. The plan, the check for other nets
// and the save all start from one read of the file, so a change made by
// another writer after that read makes the save fail instead of slipping past
// the check.
#include <algorithm>
#include <functional>
#include <cmath>
#include <string>
#include <vector>

#include "tolvane_core/schematic/net_joins.hpp"
#include "tolvane_core/schematic/net_stub.hpp"
#include "tolvane_core/schematic/wire_cuts.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_core/schematic/wiring_refusal.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/sch_wiring/wiring_tools.hpp"

namespace tolvane::core {
namespace {

constexpr double kTolerance = 0.01;

std::string point_text(double x, double y) {
  return "(" + sexp::format_coord(x) + ", " + sexp::format_coord(y) + ")";
}

// Whether the stub from `a` to `b` would run along a wire over more than a
// point: two wires over one span, which KiCad keeps as two.
bool runs_along_a_wire(const std::vector<sexp::SegmentItem>& wires, sexp::Point a, sexp::Point b) {
  const bool vertical = std::fabs(a.x - b.x) < kTolerance, horizontal = std::fabs(a.y - b.y) < kTolerance;
  if (vertical == horizontal) return false;
  for (const sexp::SegmentItem& w : wires) {
    const bool w_vertical = std::fabs(w.x1 - w.x2) < kTolerance, w_horizontal = std::fabs(w.y1 - w.y2) < kTolerance;
    double lo, hi, wlo, whi;
    if (vertical && w_vertical && !w_horizontal && std::fabs(w.x1 - a.x) < kTolerance) {
      lo = std::min(a.y, b.y), hi = std::max(a.y, b.y), wlo = std::min(w.y1, w.y2), whi = std::max(w.y1, w.y2);
    } else if (horizontal && w_horizontal && !w_vertical && std::fabs(w.y1 - a.y) < kTolerance) {
      lo = std::min(a.x, b.x), hi = std::max(a.x, b.x), wlo = std::min(w.x1, w.x2), whi = std::max(w.x1, w.x2);
    } else {
      continue;
    }
    if (std::min(hi, whi) - std::max(lo, wlo) > kTolerance) return true;
  }
  return false;
}

}  // namespace

sexp::Point stub_end(sexp::Point pin, const StubDirection& direction, double length) {
  return {sch_wiring::round4(pin.x + direction.dx * length), sch_wiring::round4(pin.y + direction.dy * length)};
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
                        point_text(end.x, end.y) + " would lie over a wire already there");
      continue;
    }
    auto items = route_collisions(root, {RouteSegment{pin.x, pin.y, end.x, end.y}}, allowed, net);
    if (items.empty()) return d;
    std::string joined;
    for (const std::string& i : items) joined += (joined.empty() ? "" : ", ") + i;
    const std::string what = length != 0 ? "a stub " + std::string(d.name) + " from " + std::string(pin_description) +
                                               " to " + point_text(end.x, end.y)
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
    : wires_(model_segments(model), kTolerance), dots_(kTolerance), pins_(pin_points.begin(), pin_points.end()) {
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
  const double m = 2 * kTolerance;
  const sexp::GridBox reach{std::min(x1, x2) - m, std::min(y1, y2) - m, std::max(x1, x2) + m, std::max(y1, y2) + m};
  std::vector<sexp::Point> cuts = t_points;
  dot_grid_.visit(reach, [&](std::size_t i) {
    if (sexp::segment_inside(wire, dot_points_[i], kTolerance)) cuts.push_back(dot_points_[i]);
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
    if (sexp::segment_inside(wire, pins_[i], kTolerance)) inside.push_back(i);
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

namespace sch_wiring {
namespace {

constexpr const char* kStubHint = "Try a longer or shorter stub_length, another direction, or move the part.";
constexpr const char* kPinChoice = "give either 'reference' + 'pin_number' or 'pin_x' + 'pin_y'";

const json* member(const json& args, const char* key) {
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

struct StubPin {
  sexp::Point point;
  std::optional<int> outward;
  std::string description;
};

// The pin named by reference + pin_number, or by the coordinates of its end.
std::expected<StubPin, CallToolResult> find_stub_pin(const json& args, sexp::SexpNode root,
                                                     const std::vector<sexp::Point>& pin_points) {
  const json* ref = member(args, "reference");
  const json* number = member(args, "pin_number");
  const bool has_ref = ref && ref->is_string(), has_number = number && number->is_string();
  if (has_ref != has_number)
    return std::unexpected(error_text_result("'reference' and 'pin_number' must be given together"));
  if (has_ref) {
    const std::string reference = ref->get<std::string>(), pin_number = number->get<std::string>();
    std::vector<sexp::SexpNode> lib_symbols;
    if (auto lib = sexp::sexp_find_child(root, "lib_symbols")) lib_symbols = sexp::sexp_children_named(*lib, "symbol");
    auto unit = component_units(sexp::read_placed_symbols(root), lib_symbols, reference, pin_number);
    if (!unit) return std::unexpected(error_text_result(std::move(unit).error()));
    sexp::Point p = sexp::pin_position(unit->pin, unit->placement);
    return StubPin{{round4(p.x), round4(p.y)},
                   sexp::pin_outward_angle(unit->pin, unit->placement),
                   reference + "." + pin_number};
  }
  double v[2];
  const char* keys[2] = {"pin_x", "pin_y"};
  for (int i = 0; i < 2; ++i) {
    const json* n = member(args, keys[i]);
    if (!n || !n->is_number())
      return std::unexpected(tool_error_result(ToolError::invalid_argument(keys[i], kPinChoice),
                                               "Missing '" + std::string(keys[i]) + "': " + kPinChoice));
    v[i] = round4(n->get<double>());
  }
  const std::string point = point_text(v[0], v[1]);
  bool ends_here = false;
  for (const sexp::Point& p : pin_points)
    ends_here = ends_here || (std::fabs(p.x - v[0]) <= kTolerance && std::fabs(p.y - v[1]) <= kTolerance);
  if (!ends_here)
    return std::unexpected(tool_error_result(
        ToolError::invalid_argument("pin_x", "no pin ends at " + point),
        "No pin ends at " + point +
            ". Nothing was written. Name the pin with 'reference' + 'pin_number', or give a pin's endpoint."));
  return StubPin{{v[0], v[1]}, find_pin_at_point(root, v[0], v[1]), "the pin at " + point};
}

}  // namespace

Result<CallToolResult> connect_to_net(const json& args, const ServerContext&) {
  auto path = get_string_arg(args, "schematic");
  if (!path) return std::unexpected(std::move(path).error());
  auto net_arg = get_str_arg_result(args, "net");
  if (!net_arg) return std::move(net_arg).error();
  const std::string net(*net_arg);
  const std::string direction(get_optional_str_arg(args, "direction").value_or("auto"));
  const double length = get_optional_number_arg(args, "stub_length").value_or(2.54);
  const std::string label_type(get_optional_str_arg(args, "label_type").value_or("net_label"));

  auto read = sexp::read_document(platform::utf8_path(*path));
  if (!read) return std::unexpected(std::move(read).error());
  std::string text = std::move(*read);
  auto tree = sexp::sexp_parse(text);
  if (!tree) return std::unexpected(Error("'" + *path + "' does not parse: " + tree.error().message()));
  sexp::SexpNode root = tree->root();
  std::vector<sexp::Point> pin_points = all_pin_positions(root);
  for (sexp::Point& p : pin_points) p = {round4(p.x), round4(p.y)};

  auto pin = find_stub_pin(args, root, pin_points);
  if (!pin) return std::move(pin).error();
  {
    NetJoinCheck joins = sheet_join_check(root);
    const sexp::Point at[] = {pin->point};
    if (auto s = joins.join_points(at, net_text_of(net)))
      return refusal_message("connect_to_net", {"a label " + net + " on " + pin->description + " would join " +
                                                    ShortNames(platform::utf8_path(*path), root).text(*s)},
                             kNamedShortHint);
  }
  auto planned = plan_net_stub(root, pin->point, {}, net, pin->description,
                               stub_direction_candidates(direction, pin->outward), length);
  if (!planned) return refusal_message("connect_to_net", std::move(planned).error(), kStubHint);

  // The model is parsed from the text the plan was made on, and the save
  // compares against that same text.
  auto model = schematic::parse_schematic_document(platform::utf8_path(*path), std::move(text));
  if (!model) return std::unexpected(schematic::to_error(std::move(model).error()));
  const PlacedStub stub = place_stub_and_label(*model, pin_points, pin->point, *planned, length, label_type, net);
  auto saved = save_model("connect_to_net", *model);
  if (!saved) return std::unexpected(std::move(saved).error());
  if (*saved) return std::move(**saved);
  return json_text_result(
      json{{"connected", net},
           {"direction", std::string(planned->name)},
           {"label", {{"rotation", stub.label_angle}, {"x", stub.end.x}, {"y", stub.end.y}}},
           {"wire", {{"x1", pin->point.x}, {"x2", stub.end.x}, {"y1", pin->point.y}, {"y2", stub.end.y}}}});
}

}  // namespace sch_wiring
}  // namespace tolvane::core
