// Snapping near-miss wire ends of a saved sheet onto their one destination,
// and cutting wires at the junction dots on their insides.
//
// The repair never guesses: an end with two possible destinations, a wire
// that cannot be found again by its UUID, or an end whose text is not plainly
// one (xy ..) list makes the whole call fail with nothing written, in a dry
// run too. Each move replaces only the bytes of the end's own list, the write
// is a compare-and-swap against the text that was planned on, and every moved
// end is read back from the written file.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/wire_cuts.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/sch_export/export_tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::sch_export {
namespace {

constexpr const char* kOperation = "fix_connectivity";
// Two points coincide inside this square (per axis, not a circle).
constexpr double kCoincidence = 0.01;
constexpr double kReadbackTolerance = 1e-9;

using sexp::Point;

bool coincide(const Point& a, const Point& b) {
  return std::abs(a.x - b.x) <= kCoincidence && std::abs(a.y - b.y) <= kCoincidence;
}

std::string number_text(double v) { return sexp::shortest_decimal(v); }
std::string point_text(const Point& p) { return "(" + number_text(p.x) + ", " + number_text(p.y) + ")"; }

json point_json(const Point& p) { return json{{"x", p.x}, {"y", p.y}}; }

// Points bucketed in square cells at least as wide as every search radius,
// so a search looks at the 3 x 3 cells around its point only.
class PointGrid {
 public:
  explicit PointGrid(double radius) : cell_(std::max(radius, kCoincidence) * (1.0 + 1e-6)) {}
  void add(const Point& p, std::uint32_t id) { cells_[key(p)].push_back(id); }
  // The ids stored in the cells around the point, in no particular order.
  template <typename Visit>
  void near(const Point& p, Visit&& visit) const {
    const PointKey k = key(p);
    for (auto cx : {cell_before(k.x), std::optional<std::int64_t>(k.x), cell_after(k.x)}) {
      if (!cx) continue;
      for (auto cy : {cell_before(k.y), std::optional<std::int64_t>(k.y), cell_after(k.y)}) {
        if (!cy) continue;
        auto it = cells_.find(PointKey{*cx, *cy});
        if (it == cells_.end()) continue;
        for (std::uint32_t id : it->second) visit(id);
      }
    }
  }

 private:
  PointKey key(const Point& p) const {
    return PointKey{saturating_i64(std::floor(p.x / cell_)), saturating_i64(std::floor(p.y / cell_))};
  }
  double cell_;
  std::unordered_map<PointKey, std::vector<std::uint32_t>, PointKeyHash> cells_;
};

struct EndpointFix {
  std::string wire_uuid;
  std::string endpoint;  // "start" or "end"
  Point from;
  Point to;
};

// A refusal naming what could not be edited safely, and why.
struct Refusal {
  std::string target;
  std::string reason;
};

Error stale_refusal(Refusal r) {
  std::string message = "cannot safely edit " + r.target + ": " + r.reason;
  return refuse(ToolError::stale_target(std::move(r.target), std::move(r.reason)), std::move(message));
}

// The snap targets in their fixed order: pin ends, then labels, then wire
// ends (start before end), each group in file order.
std::vector<Point> snap_targets(sexp::SexpNode root, const std::vector<sexp::SegmentItem>& wires) {
  std::vector<Point> out;
  for (const auto& symbol : find_lib_symbol(root))
    for (const auto& p : pin_points(symbol)) out.push_back(p);
  for (sexp::SexpNode item : root) {
    if (!item.is_list() ||
        !(item.has_head("label") || item.has_head("global_label") || item.has_head("hierarchical_label")))
      continue;
    if (auto at = sexp::node_at(item)) out.push_back(Point{at->x, at->y});
  }
  for (const auto& w : wires) {
    out.push_back(Point{w.x1, w.y1});
    out.push_back(Point{w.x2, w.y2});
  }
  return out;
}

// ---- finding a wire end in the text ----

struct TopLevelItem {
  std::string head;  // "unknown" when the item's head is not a word
  std::size_t offset = 0;
  sexp::SexpNode node;
};

// The top-level items of one document text by UUID, built in one pass so
// that finding each wire does not rescan the file.
class ItemsByUuid {
 public:
  explicit ItemsByUuid(sexp::SexpNode root) {
    for (sexp::SexpNode item : root) {
      if (!item.is_list()) continue;
      std::vector<std::string_view> seen;
      for (sexp::SexpNode child : item) {
        if (!child.is_list() || !child.has_head("uuid") || child.size() < 2) continue;
        sexp::SexpNode value = *child.element(1);
        if (!value.is_text()) continue;
        if (std::find(seen.begin(), seen.end(), value.text()) != seen.end()) continue;
        seen.push_back(value.text());
        auto head = item.head();
        items_[std::string(value.text())].push_back(
            TopLevelItem{head ? std::string(*head) : std::string("unknown"), item.span().start, item});
      }
    }
  }
  const std::vector<TopLevelItem>* find(const std::string& uuid) const {
    auto it = items_.find(uuid);
    return it == items_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string, std::vector<TopLevelItem>> items_;
};

// The (kicad_sch ...) list of a parsed document (a document with trailing
// nodes parses into a wrapper list).
sexp::SexpNode schematic_list(sexp::SexpNode root) {
  if (root.has_head("kicad_sch")) return root;
  for (sexp::SexpNode n : root)
    if (n.is_list() && n.has_head("kicad_sch")) return n;
  return root;
}

std::vector<sexp::SexpNode> child_lists_named(sexp::SexpNode list, std::string_view name) {
  std::vector<sexp::SexpNode> out;
  for (sexp::SexpNode c : list)
    if (c.is_list() && c.has_head(name)) out.push_back(c);
  return out;
}

using Located = std::variant<sexp::SexpNode, Refusal>;

Located locate_wire_endpoint(const ItemsByUuid& items, const std::string& uuid, const std::string& endpoint) {
  const std::string item_target = "wire UUID " + uuid;
  const auto* found = items.find(uuid);
  if (!found || found->empty()) return Refusal{item_target, "no top-level schematic item has that UUID"};
  if (found->size() > 1) {
    std::string reason = "more than one schematic item identifies the target: ";
    for (std::size_t i = 0; i < found->size(); ++i) {
      if (i) reason += ", ";
      reason += (*found)[i].head + " at byte " + std::to_string((*found)[i].offset);
    }
    return Refusal{item_target, std::move(reason)};
  }
  const TopLevelItem& item = found->front();
  if (item.head != "wire") return Refusal{item_target, "the UUID identifies a " + item.head + ", not a wire"};
  const std::string target = item_target + " " + endpoint + " endpoint";
  const auto pts = child_lists_named(item.node, "pts");
  const auto starts = child_lists_named(item.node, "start");
  const auto ends = child_lists_named(item.node, "end");
  if (pts.size() == 1 && starts.empty() && ends.empty()) {
    const auto xys = child_lists_named(pts.front(), "xy");
    if (xys.size() != 2) return Refusal{target, "expected exactly two xy points, observed " + std::to_string(xys.size())};
    return endpoint == "start" ? xys[0] : xys[1];
  }
  if (pts.empty() && starts.size() == 1 && ends.size() == 1) return endpoint == "start" ? starts[0] : ends[0];
  return Refusal{target, "wire endpoint representation is missing or structurally ambiguous"};
}

std::variant<Point, Refusal> read_wire_endpoint(const ItemsByUuid& items, const std::string& uuid,
                                                const std::string& endpoint) {
  Located at = locate_wire_endpoint(items, uuid, endpoint);
  if (auto* r = std::get_if<Refusal>(&at)) return std::move(*r);
  const sexp::SexpNode node = std::get<sexp::SexpNode>(at);
  const std::string target = "wire UUID " + uuid + " " + endpoint + " endpoint";
  auto x = sexp::sexp_item_f64(node, 1);
  if (!x) return Refusal{target, "x coordinate is missing"};
  auto y = sexp::sexp_item_f64(node, 2);
  if (!y) return Refusal{target, "y coordinate is missing"};
  return Point{*x, *y};
}

// ---- planning ----

struct Plan {
  std::vector<EndpointFix> fixes;
  std::optional<Refusal> refusal;
};

Plan plan_fixes(sexp::SexpNode root, double tolerance) {
  Plan plan;
  const auto wires = sexp::read_wires(root);
  const auto targets = snap_targets(root, wires);
  PointGrid grid(std::isfinite(tolerance) ? tolerance : kCoincidence);
  const bool unbounded = !std::isfinite(tolerance) && tolerance > 0;
  for (std::uint32_t i = 0; i < targets.size(); ++i) grid.add(targets[i], i);
  // Axis-parallel wire bodies, for T connections.
  auto bodies = build_segment_index(wires, kCoincidence);

  std::vector<std::uint32_t> near;
  auto gather = [&](const Point& e) {
    near.clear();
    if (unbounded) {
      for (std::uint32_t i = 0; i < targets.size(); ++i) near.push_back(i);
    } else {
      grid.near(e, [&](std::uint32_t id) { near.push_back(id); });
      std::sort(near.begin(), near.end());
    }
  };

  for (const auto& wire : wires) {
    const Point ends[2] = {{wire.x1, wire.y1}, {wire.x2, wire.y2}};
    for (int side = 0; side < 2; ++side) {
      const Point e = ends[side];
      const Point other = ends[1 - side];
      const std::string endpoint = side == 0 ? "start" : "end";
      gather(e);
      // Its own entry among the wire ends is one; anything more touches it.
      std::size_t touching = 0;
      for (std::uint32_t id : near)
        if (coincide(targets[id], e)) ++touching;
      if (touching > 1) continue;
      bool on_body = false;
      if (bodies)
        visit_segment_hits(*bodies, e.x, e.y, [&](std::size_t v) {
          const auto& s = wires[v];
          if (!coincide(e, Point{s.x1, s.y1}) && !coincide(e, Point{s.x2, s.y2})) on_body = true;
          return !on_body;
        });
      if (on_body) continue;

      std::vector<Point> candidates;
      for (std::uint32_t id : near) {
        const Point t = targets[id];
        const double d = std::hypot(t.x - e.x, t.y - e.y);
        if (!(d > kCoincidence && d <= tolerance)) continue;
        if (coincide(t, other)) continue;  // would collapse the wire
        if (std::any_of(candidates.begin(), candidates.end(), [&](const Point& c) { return coincide(c, t); }))
          continue;
        candidates.push_back(t);
      }
      if (candidates.empty()) continue;
      if (candidates.size() > 1) {
        std::string reason = "more than one snap destination was observed: ";
        for (std::size_t i = 0; i < candidates.size(); ++i) {
          if (i) reason += ", ";
          reason += point_text(candidates[i]);
        }
        plan.refusal = Refusal{"wire " + (wire.uuid ? *wire.uuid : std::string("without UUID")) + " " + endpoint +
                                   " endpoint at " + point_text(e),
                               std::move(reason)};
        return plan;
      }
      if (!wire.uuid) {
        plan.refusal = Refusal{"wire endpoint at " + point_text(e),
                               "the wire has no UUID and cannot be identified after a concurrent edit"};
        return plan;
      }
      plan.fixes.push_back(EndpointFix{*wire.uuid, endpoint, e, candidates.front()});
    }
  }

  // Two loose ends near each other would each move onto the other and swap
  // places; one of them stays and the other moves onto it.
  std::vector<bool> dropped(plan.fixes.size(), false);
  PointGrid by_from(kCoincidence);
  for (std::uint32_t i = 0; i < plan.fixes.size(); ++i) by_from.add(plan.fixes[i].from, i);
  for (std::uint32_t i = 0; i < plan.fixes.size(); ++i) {
    const EndpointFix& a = plan.fixes[i];
    by_from.near(a.to, [&](std::uint32_t j) {
      if (j <= i) return;
      const EndpointFix& b = plan.fixes[j];
      if (!coincide(b.from, a.to) || !coincide(b.to, a.from)) return;
      const bool keep_a = a.wire_uuid != b.wire_uuid ? a.wire_uuid > b.wire_uuid : a.endpoint > b.endpoint;
      dropped[keep_a ? j : i] = true;
    });
  }
  std::vector<EndpointFix> kept;
  for (std::size_t i = 0; i < plan.fixes.size(); ++i)
    if (!dropped[i]) kept.push_back(std::move(plan.fixes[i]));
  plan.fixes = std::move(kept);
  return plan;
}

json fixes_json(const std::vector<EndpointFix>& fixes) {
  json out = json::array();
  for (const auto& f : fixes)
    out.push_back(json{{"wire_uuid", f.wire_uuid},
                       {"endpoint", f.endpoint},
                       {"from", point_json(f.from)},
                       {"to", point_json(f.to)}});
  return out;
}

json cuts_json(const std::vector<WireCut>& cuts) {
  json out = json::array();
  for (const auto& c : cuts) {
    json at = json::array();
    for (const Point& p : c.at) at.push_back(point_json(p));
    out.push_back(json{{"wire_uuid", c.uuid}, {"at", std::move(at)}, {"piece_uuids", c.piece_uuids}});
  }
  return out;
}

json fix_result(const std::vector<EndpointFix>& fixes, const std::vector<WireCut>& cuts, bool applied, bool dry_run) {
  return json{{"fixes_found", fixes.size()}, {"applied", applied},          {"dry_run", dry_run},
              {"fixes", fixes_json(fixes)},  {"wires_cut", cuts_json(cuts)}};
}

}  // namespace

Result<FixConnectivityRequest> read_fix_connectivity(const json& args) {
  FixConnectivityRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, path_arg(args, "schematic"));
  request.snap_tolerance = optional_number_arg(args, "snap_tolerance").value_or(0.05);
  TOLVANE_ASSIGN_OR_RETURN(request.dry_run, flag_arg(args, "dry_run", false, FlagRefusal::UseFallback));
  return request;
}

ToolAnswer fix_connectivity_with(const FixConnectivityRequest& request, const FixConnectivityHooks& hooks) {
  const fs::path& schematic = request.schematic;
  const double tolerance = request.snap_tolerance;
  const bool dry_run = request.dry_run;

  TOLVANE_ASSIGN_OR_RETURN(auto doc, sexp::load_sexp_document(schematic));
  const sexp::SexpNode root = schematic_list(doc.root());
  Plan plan = plan_fixes(root, tolerance);
  if (plan.refusal) return std::unexpected(stale_refusal(std::move(*plan.refusal)));

  // Planned in dry runs too, so a dry run fails exactly where a write would.
  std::vector<sexp::Edit> edits;
  {
    const ItemsByUuid items(root);
    for (const auto& fix : plan.fixes) {
      Located at = locate_wire_endpoint(items, fix.wire_uuid, fix.endpoint);
      if (auto* r = std::get_if<Refusal>(&at)) return std::unexpected(stale_refusal(std::move(*r)));
      const sexp::SexpNode node = std::get<sexp::SexpNode>(at);
      auto head = node.head();
      std::string replacement = "(" + std::string(head ? *head : std::string_view("xy")) + " " +
                                sexp::format_coord(fix.to.x) + " " + sexp::format_coord(fix.to.y) + ")";
      edits.push_back(sexp::Edit{std::move(replacement), node.span().start, node.span().end});
    }
  }
  // A junction dot on a wire's inside: KiCad 9 reads that wire only up to
  // the dot. The wire is cut there, as KiCad's editor does; a wire that an
  // end snap moves is cut by the next call.
  std::vector<WireCut> cuts;
  {
    std::vector<std::string> snapped;
    for (const auto& fix : plan.fixes) snapped.push_back(fix.wire_uuid);
    const std::vector<Point> dots = sexp::read_junctions(root);
    for (sexp::Edit& e : wire_cut_edits(doc.text, root, dots, &cuts, snapped)) edits.push_back(std::move(e));
  }
  if (dry_run || (plan.fixes.empty() && cuts.empty()))
    return json_text_result(fix_result(plan.fixes, cuts, false, dry_run));

  std::string written = sexp::apply_edits(doc.text, std::move(edits));
  if (hooks.before_write) hooks.before_write(schematic);
  if (auto w = sexp::write_document_if_unchanged(schematic, sexp::DocumentKind::schematic, doc.text, written); !w) {
    if (const auto* e = w.error().find<sexp::SexpError>()) {
      if (e->as<sexp::SexpError::Conflict>())
        return std::unexpected(stale_refusal({platform::display_path(schematic),
                             "the schematic changed after connectivity fixes were planned; reload and retry"}));
      if (e->as<sexp::SexpError::KiCadEditorLocked>())
        return std::unexpected(stale_refusal({platform::display_path(schematic),
                             "KiCad owns the schematic; use a live editor mutation or close the document"}));
    }
    if (auto uncertain = uncertain_write_refusal(kOperation, w.error())) return std::unexpected(std::move(*uncertain));
    return std::unexpected(std::move(w).error());
  }
  if (hooks.after_write) hooks.after_write(schematic);

  // From here the file holds the new text: a read-back that fails proves
  // nothing either way, so it is reported as an uncertain outcome, never as
  // a refusal that would tell the client nothing was written.
  auto reread = sexp::load_sexp_document(schematic);
  if (!reread)
    return std::unexpected(readback_uncertain(kOperation, schematic,
                                     "The written schematic could not be read again: " + reread.error().message() + "."));
  const ItemsByUuid items(schematic_list(reread->root()));
  for (auto& fix : plan.fixes) {
    auto got = read_wire_endpoint(items, fix.wire_uuid, fix.endpoint);
    if (auto* r = std::get_if<Refusal>(&got))
      return std::unexpected(readback_uncertain(kOperation, schematic, "Reading back " + r->target + ": " + r->reason + "."));
    const Point p = std::get<Point>(got);
    if (!(std::abs(p.x - fix.to.x) <= kReadbackTolerance && std::abs(p.y - fix.to.y) <= kReadbackTolerance))
      return std::unexpected(readback_uncertain(kOperation, schematic,
                                       "Reading back wire " + fix.wire_uuid + " " + fix.endpoint +
                                           " endpoint: committed readback was " + point_text(p) + " instead of " +
                                           point_text(fix.to) + "."));
    fix.to = p;
  }
  for (const auto& cut : cuts) {
    const std::string& first = cut.uuid;
    std::vector<std::pair<std::string, Point>> expected;
    if (!first.empty()) expected.emplace_back(first, cut.at.front());
    for (std::size_t k = 0; k < cut.piece_uuids.size(); ++k)
      if (!cut.piece_uuids[k].empty())
        expected.emplace_back(cut.piece_uuids[k], cut.at[k]);
    for (const auto& [uuid, at] : expected) {
      const std::string endpoint = uuid == first ? "end" : "start";
      auto got = read_wire_endpoint(items, uuid, endpoint);
      if (auto* r = std::get_if<Refusal>(&got))
        return std::unexpected(readback_uncertain(kOperation, schematic, "Reading back " + r->target + ": " + r->reason + "."));
      const Point p = std::get<Point>(got);
      if (!coincide(p, at))
        return std::unexpected(readback_uncertain(kOperation, schematic,
                                         "Reading back wire " + uuid + " " + endpoint + " endpoint: committed readback was " +
                                             point_text(p) + " instead of " + point_text(at) + "."));
    }
  }
  return json_text_result(fix_result(plan.fixes, cuts, true, false));
}

ToolAnswer fix_connectivity(const FixConnectivityRequest& request, const ServerContext&) {
  return fix_connectivity_with(request, {});
}

}  // namespace tolvane::core::sch_export
