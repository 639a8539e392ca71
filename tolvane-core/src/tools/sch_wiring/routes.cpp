// The pin-to-pin wiring tools. A planned wire may join only the nets it was
// asked to join: anything of another net that it would touch is a reason to
// refuse, and nothing is written.
#include <string>
#include <vector>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/net_joins.hpp"
#include "tolvane_core/schematic/sheet_uses.hpp"
#include "tolvane_core/schematic/no_connect_pins.hpp"
#include "tolvane_core/schematic/wire_routes.hpp"
#include "tolvane_core/schematic/wiring_refusal.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tools/net_answer.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/sch_wiring/wiring_tools.hpp"

namespace tolvane::core::sch_wiring {
namespace {

// Goes with refusals for a blocked path or for a wire that its sheet's uses rule out. A short
// between named nets carries kNamedShortHint instead.
constexpr const char* kRouteHint =
    "Connect the pins with connect_to_net, which gives each pin its own net label, or move a part so the path is "
    "clear.";

// Tests the very segments that insert_route_text later writes, as both come from route_hv with the
// same four numbers. The two ends are handed over as well, and callers take an empty list as a
// clear path.
std::vector<std::string> check_route(sexp::SexpNode root, double x1, double y1, double x2, double y2) {
  return route_collisions(root, route_hv(x1, y1, x2, y2), {{x1, y1}, {x2, y2}}, std::nullopt);
}

// The short that the route from (x1, y1) to (x2, y2) makes, if any.
std::optional<NamedShort> route_short(sexp::SexpNode root, double x1, double y1, double x2, double y2) {
  // One checker takes the legs in route order. The first leg that makes a short ends the search,
  // so a route with several shorts reports just the first.
  NetJoinCheck joins = sheet_join_check(root);
  for (const RouteSegment& s : route_hv(x1, y1, x2, y2))
    if (auto found = joins.add_wire(s.x1, s.y1, s.x2, s.y2)) return found;
  return std::nullopt;
}

using text::joined;

}  // namespace

// Fills texts in the fixed order ref1, pin1, ref2, pin2. connect_pins relies on it: end i has its
// reference at texts[2 * i] and its pin at texts[2 * i + 1], so the second end is texts[2] and
// texts[3]. Changing the key order would swap parts and pins without a compile error.
Result<ConnectPinsRequest> read_connect_pins(const json& args) {
  ConnectPinsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  const char* keys[4] = {"ref1", "pin1", "ref2", "pin2"};
  for (int i = 0; i < 4; ++i) {
    TOLVANE_ASSIGN_OR_RETURN(request.texts[i], text_arg(args, keys[i], Missing::AsInvalidArgument));
  }
  return request;
}

// Checks run from the narrowest question to the widest: do the parts and pins exist, may they be
// connected, does the wire suit the sheet's uses, does it short named nets, does it touch anything
// else. Each check returns on failure, and the one write comes after all of them.
ToolAnswer connect_pins(const ConnectPinsRequest& request, const ServerContext&) {
  const std::string* texts = request.texts;
  const std::filesystem::path& file = request.schematic;
  TOLVANE_ASSIGN_OR_RETURN(auto doc, sexp::load_sexp_document(file));
  // Kept unchanged as the text write_text compares the file with. The route is also inserted into
  // this text, so plan, check and result share one reading.
  const std::string read = doc.text;
  sexp::SexpNode root = doc.root();
  std::vector<sexp::SexpNode> lib_symbols;
  if (auto lib = sexp::sexp_find_child(root, "lib_symbols")) lib_symbols = sexp::sexp_children_named(*lib, "symbol");
  // The design's trees stay for the names of a short, should the wire make one.
  const SheetDesignReading design = sheet_design_reading(file, root);
  // These are references into design, which therefore has to live until the answer is built.
  const std::vector<UseReading>& table = design.table;
  const SheetProject& project = design.project;
  std::vector<NamedUnit> parts[2];
  // The units found here serve twice: locate_pin searches them for the pin, and wire_in_uses gets
  // them with each WireEnd.
  for (int i = 0; i < 2; ++i) {
    auto named = named_part_units(project, root, texts[2 * i], table);
    if (!named) return std::unexpected(target_refused(named.error()));
    parts[i] = std::move(*named);
  }
  auto a = locate_pin(parts[0], lib_symbols, texts[0], texts[1]);
  if (!a) return std::unexpected(Error(std::move(a).error()));
  auto b = locate_pin(parts[1], lib_symbols, texts[2], texts[3]);
  if (!b) return std::unexpected(Error(std::move(b).error()));
  {
    // Both pins are tested before refusing, so a call with two unconnectable pins gets both
    // reasons in one answer.
    const NoConnectPoints nowhere(root);
    std::vector<std::string> unconnectable;
    for (int i = 0; i < 2; ++i)
      if (auto why = nowhere.reason_at(i == 0 ? *a : *b, "pin " + texts[2 * i] + "." + texts[2 * i + 1]))
        unconnectable.push_back(std::move(*why));
    if (!unconnectable.empty())
      return std::unexpected(plan_refused("connect_pins", std::move(unconnectable), kNoConnectHint));
  }
  // An error here refuses the wire. A value, even an empty one, lets it go on and is kept for the
  // answer's list of uses.
  auto uses = wire_in_uses(project, root, table, WireEnd{texts[0], texts[1], parts[0]},
                           WireEnd{texts[2], texts[3], parts[1]});
  if (!uses) return std::unexpected(plan_refused("connect_pins", {std::move(uses).error().message()}, kRouteHint));
  // Asked before check_route, so that a short is told with the names of the nets it would join
  // rather than as a plain collision.
  if (auto s = route_short(root, a->x, a->y, b->x, b->y))
    return std::unexpected(plan_refused("connect_pins",
                                        {"a wire from " + texts[0] + "." + texts[1] + " to " + texts[2] + "." +
                                         texts[3] + " would join " + ShortNames(file, root, design.trees).text(*s)},
                                        kNamedShortHint));
  auto reasons = check_route(root, a->x, a->y, b->x, b->y);
  if (!reasons.empty())
    return std::unexpected(plan_refused("connect_pins",
                                        {"a wire from " + texts[0] + "." + texts[1] + " to " + texts[2] + "." +
                                         texts[3] + " would also join " + joined(reasons, ", ")},
                                        kRouteHint));
  // The segments are computed again from the same pin positions the checks used. A change to the
  // route in one place must be made in all three, or an unchecked wire is written.
  TOLVANE_TRY(write_text("connect_pins", file, read, insert_route_text(read, root, route_hv(a->x, a->y, b->x, b->y))));
  json answer{{"connected",
               {{"from", {{"pin", texts[1]}, {"ref", texts[0]}, {"x", a->x}, {"y", a->y}}},
                {"to", {{"pin", texts[3]}, {"ref", texts[2]}, {"x", b->x}, {"y", b->y}}}}}};
  if (!uses->empty()) put_each_use(answer, uses_changed_together(project, design.trees.get()), *uses);
  return json_text_result(answer);
}

// Stores the ends as x1, y1, x2, y2. Rounding happens here, once, so the checks, the written wire
// and the answer all use the same values.
Result<ConnectionRequest> read_add_schematic_connection(const json& args) {
  ConnectionRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.path, text_arg(args, "schematic"));
  const char* keys[4] = {"x1", "y1", "x2", "y2"};
  for (int i = 0; i < 4; ++i) {
    TOLVANE_ASSIGN_OR_RETURN(const double n, number_arg(args, keys[i]));
    request.ends[i] = round4(n);
  }
  return request;
}

// Works from bare coordinates: no part or pin is looked up, and the ends are used as given in the
// request. The short check and the collision check follow in the same order as in connect_pins,
// both on the tree of the text that is later compared and edited.
ToolAnswer add_schematic_connection(const ConnectionRequest& request, const ServerContext&) {
  const std::filesystem::path file = platform::utf8_path(request.path);
  const double* v = request.ends.data();
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(file));
  const std::string read = std::move(text);
  auto tree = sexp::sexp_parse(read);
  if (!tree) return std::unexpected(Error("'" + request.path + "' does not parse: " + tree.error().message()));
  if (auto s = route_short(tree->root(), v[0], v[1], v[2], v[3]))
    return std::unexpected(
        plan_refused("add_schematic_connection",
                     {"a wire from " + sexp::point_text(v[0], v[1]) + " to " + sexp::point_text(v[2], v[3]) +
                      " would join " + ShortNames(file, tree->root()).text(*s)},
                     kNamedShortHint));
  auto reasons = check_route(tree->root(), v[0], v[1], v[2], v[3]);
  if (!reasons.empty())
    return std::unexpected(plan_refused("add_schematic_connection",
                                        {"a wire from " + sexp::point_text(v[0], v[1]) + " to " +
                                         sexp::point_text(v[2], v[3]) + " would also join " + joined(reasons, ", ")},
                                        kRouteHint));
  TOLVANE_TRY(
      write_text("add_schematic_connection", file, read, insert_route_text(read, tree->root(), route_hv(v[0], v[1], v[2], v[3]))));
  // The uses are worked out from the tree parsed before the write, which does not hold the new
  // wire.
  return changed_sheet_result(json{{"connected", {{"from", {v[0], v[1]}}, {"to", {v[2], v[3]}}}}},
                              uses_changed_together(file, tree->root()));
}

}  // namespace tolvane::core::sch_wiring
