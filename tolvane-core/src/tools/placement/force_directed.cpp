/*
 * Refines a placement by simulating forces between footprints, then turns the settled positions
 * into moves that are scored and, if requested, handed on for saving. The saved board yields one
 * node per referenced footprint and weighted springs between nodes that share nets. The simulation
 * shifts node centres inside the outline, and a second pass snaps them to the grid and looks for
 * free spots. Springs name nodes by index, so the node order must stay as built until the
 * simulation ends. Differences from the saved positions become moves, whose scores and
 * displacements decide the blocking reasons. A dry run reports the plan; otherwise the plan and
 * its status go to the shared apply step.
 */
#include "tools/placement/force_directed.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "tolvane_core/board/closed_board_errors.hpp"
#include "tolvane_core/board/saved_board.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_geometry.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tools/placement/board_readers.hpp"
#include "tools/placement/plan_copy.hpp"
#include "tools/placement/plan_status.hpp"
#include "tools/placement/scoring.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::placement {
namespace {

constexpr const char* kTool = "refine_placement_force_directed";
constexpr std::int64_t kIterationCeiling = 10000;
constexpr double kRepulsion = 80;
constexpr double kClearance = 1.0;
// Floor for the distance in the force formulas, so that nearly coincident centres do not divide by
// zero.
constexpr double kMinDistance = 0.5;
constexpr double kSpring = 0.4;
constexpr double kEdgeForce = 5;
constexpr double kMinEdgeDistance = 0.01;
constexpr double kDamping = 0.85;
// Keeps some movement possible in late iterations, when the cooling part of the step limit nears
// zero.
constexpr double kStepFloor = 0.1;
constexpr double kGrid = 0.5;
constexpr int kStableIterations = 3;  // the counter must exceed this
// Lets legalise search up to 199 * 0.5 = 99.5 mm along an axis.
constexpr int kRings = 199;
constexpr double kSmallestMove = 1e-9;

// One footprint as a moving box. The position is the centre of the box, not the footprint origin,
// and the two are converted back when moves are built. Velocity carries over between iterations,
// while force is cleared at the start of each. A fixed node keeps its place but still pushes and
// pulls others.
struct Node {
  const sexp::FootprintBox* fp = nullptr;
  double x = 0, y = 0;  // centre
  double w = 0, h = 0;
  double vx = 0, vy = 0;
  double fx = 0, fy = 0;
  bool fixed = false;
};

struct Rect {
  double min_x, min_y, max_x, max_y;
};

// Rounds to the nearest half millimetre, so 10.3 becomes 10.5.
double snap(double v) { return std::round(v / kGrid) * kGrid; }

// A box wider (or taller) than the outline has no place where it fits; it is
// held at the outline's middle on that axis rather than at either edge.
double clamp_into(double v, double lo, double hi) { return lo > hi ? (lo + hi) / 2 : std::clamp(v, lo, hi); }

// Entries that are not strings are dropped. For `references` an empty result still counts as a
// given list, which holds all footprints in place.
std::set<std::string> string_set(const json& value) {
  std::set<std::string> out;
  for (const json& e : value) {
    if (e.is_string()) out.insert(e.get<std::string>());
  }
  return out;
}

// Computes the forces on all nodes before moving any, so a step does not depend on which node
// moves first. Stops early once the snapped positions settle; otherwise `converged` keeps the
// caller's value. With zero iterations the loop is skipped and both outputs stay untouched.
void simulate(std::vector<Node>& nodes, const std::map<std::pair<std::size_t, std::size_t>, double>& springs,
              const Rect& o, std::int64_t iterations, std::int64_t& iterations_run, bool& converged) {
  // The starting step is 5 % of the outline's shorter side. On a 100 by 80 mm board that is 4 mm,
  // so the limit below begins at 4.1 mm and is 2.1 mm halfway through.
  const double step0 = 0.05 * std::min(o.max_x - o.min_x, o.max_y - o.min_y);
  std::vector<std::pair<double, double>> stored;
  int unchanged = 0;
  for (std::int64_t it = 0; it < iterations; ++it) {
    iterations_run = it + 1;
    const double limit = (1.0 - static_cast<double>(it) / static_cast<double>(iterations)) * step0 + kStepFloor;
    for (Node& n : nodes) n.fx = n.fy = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      for (std::size_t j = i + 1; j < nodes.size(); ++j) {
        double dx = nodes[i].x - nodes[j].x;
        double dy = nodes[i].y - nodes[j].y;
        double dist = std::max(std::hypot(dx, dy), kMinDistance);
        double clearance = (nodes[i].w + nodes[j].w) / 2 + kClearance;
        // Repulsion falls with the square of the distance and is boosted when centres are closer
        // than half the summed widths plus the clearance. Widths 3 and 5 give a clearance of 5: at
        // distance 2.5 the strength is 80 * 4 / 6.25 = 51.2, at distance 5 it is 80 / 25 = 3.2.
        double strength = dist < clearance ? kRepulsion * (clearance / dist) * (clearance / dist) / (dist * dist)
                                           : kRepulsion / (dist * dist);
        double fx = strength * dx / dist;
        double fy = strength * dy / dist;
        nodes[i].fx += fx;
        nodes[i].fy += fy;
        nodes[j].fx -= fx;
        nodes[j].fy -= fy;
      }
    }
    for (const auto& [pair, w] : springs) {
      Node& a = nodes[pair.first];
      Node& b = nodes[pair.second];
      double dx = b.x - a.x;
      double dy = b.y - a.y;
      double dist = std::max(std::hypot(dx, dy), kMinDistance);
      // The pull grows with distance and has no rest length; repulsion is what keeps connected
      // parts apart. A weight of 3 over 10 mm gives 0.4 * 3 * 10 = 12.
      double f = kSpring * w * dist;
      a.fx += f * dx / dist;
      a.fy += f * dy / dist;
      b.fx -= f * dx / dist;
      b.fy -= f * dy / dist;
    }
    // Each edge pushes inward with 5 divided by the distance from the centre, so opposite edges
    // cancel in the middle. At 10 mm the push is 0.5; at 0.01 mm or less, even past the edge, it
    // is held at 500.
    for (Node& n : nodes) {
      n.fx += kEdgeForce / std::max(n.x - o.min_x, kMinEdgeDistance);
      n.fx -= kEdgeForce / std::max(o.max_x - n.x, kMinEdgeDistance);
      n.fy += kEdgeForce / std::max(n.y - o.min_y, kMinEdgeDistance);
      n.fy -= kEdgeForce / std::max(o.max_y - n.y, kMinEdgeDistance);
    }
    for (Node& n : nodes) {
      // Forces were also summed for fixed nodes; they are discarded here.
      if (n.fixed) {
        n.vx = n.vy = 0;
        continue;
      }
      n.vx = (n.vx + n.fx) * kDamping;
      n.vy = (n.vy + n.fy) * kDamping;
      double speed = std::hypot(n.vx, n.vy);
      // Scales both components by the same factor, which shortens the step but keeps its
      // direction.
      if (speed > limit) {
        n.vx *= limit / speed;
        n.vy *= limit / speed;
      }
      // Limits the centre by half the box size, so a box that fits the outline stays wholly inside
      // it.
      n.x = clamp_into(n.x + n.vx, o.min_x + n.w / 2, o.max_x - n.w / 2);
      n.y = clamp_into(n.y + n.vy, o.min_y + n.h / 2, o.max_y - n.h / 2);
    }
    std::vector<std::pair<double, double>> snapshot;
    snapshot.reserve(nodes.size());
    for (const Node& n : nodes) snapshot.emplace_back(snap(n.x), snap(n.y));
    // Compares grid positions, so jitter too small to change a snapped value counts as rest. The
    // first snapshot is stored and four matches in a row must follow, hence five equal snapshots.
    // A board without nodes matches the empty list at once and converges in iteration 4.
    if (snapshot == stored) {
      if (++unchanged > kStableIterations) {
        converged = true;
        return;
      }
    } else {
      stored = std::move(snapshot);
      unchanged = 0;
    }
  }
}

// Tests `n` as if its centre were at (x, y) against `p` where it stands. The comparison is strict,
// so boxes may touch, and parts on different sides do not collide.
bool overlaps(const Node& n, double x, double y, const Node& p) {
  return n.fp->side == p.fp->side && (n.w + p.w) / 2 > std::fabs(x - p.x) && (n.h + p.h) / 2 > std::fabs(y - p.y);
}

// Places nodes one after another against those already settled. Fixed nodes are entered first, so
// that movable ones give way to them whatever their index; among movable nodes the lower index
// gets its spot first and is not moved again.
void legalise(std::vector<Node>& nodes, const Rect& o) {
  std::vector<std::size_t> placed;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].fixed) placed.push_back(i);
  }
  auto collides = [&](const Node& n, double x, double y) {
    for (std::size_t p : placed) {
      if (overlaps(n, x, y, nodes[p])) return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    Node& n = nodes[i];
    if (n.fixed) continue;
    n.x = snap(n.x);
    n.y = snap(n.y);
    if (collides(n, n.x, n.y)) {
      bool found = false;
      // Searches rings around the snapped position, straight directions before diagonals, and
      // takes the first free point. The node moves only on success, so it keeps its snapped
      // position when all rings are exhausted.
      for (int k = 1; k <= kRings && !found; ++k) {
        const double d = k * kGrid;
        const double offsets[8][2] = {{d, 0}, {0, d}, {-d, 0}, {0, -d}, {d, d}, {-d, d}, {d, -d}, {-d, -d}};
        for (const auto& off : offsets) {
          // Trial centres are pulled back inside the outline before the test, so offsets past an
          // edge become positions along it.
          double cx = clamp_into(n.x + off[0], o.min_x + n.w / 2, o.max_x - n.w / 2);
          double cy = clamp_into(n.y + off[1], o.min_y + n.h / 2, o.max_y - n.h / 2);
          if (!collides(n, cx, cy)) {
            n.x = cx;
            n.y = cy;
            found = true;
            break;
          }
        }
      }
    }
    // Entered whether or not a free spot was found, so later nodes avoid this one as well.
    placed.push_back(i);
  }
}

json point_json(double x, double y) { return json{{"x", x}, {"y", y}}; }

}  // namespace

// Weighs a net by its name, ignoring ASCII case; zero means no spring. The tests run in order and
// the pair suffix comes before the supply names, so VCC_P weighs 5, not 3. Supply names must match
// exactly unless they start with a sign: +3V3 weighs 3, GND1 weighs 1. The empty name returns
// first, which is what makes front() valid further down.
double net_spring_weight(std::string_view net) {
  const std::string n = text::ascii_upper(net);
  std::string_view v = n;
  if (v.empty() || v == "NC" || v.starts_with("UNCONNECTED")) return 0;
  if (v.ends_with("_P") || v.ends_with("_N")) return 5;
  if (v == "GND" || v == "GNDA" || v == "GNDD" || v == "VCC" || v == "VDD" || v == "VSS") return 3;
  if (v.front() == '+' || v.front() == '-') return 3;
  return 1;
}

// Collects the reasons against applying a plan; an empty list means none was found. A missing
// displacement limit is a reason in itself, and the other checks still run, so a dry run shows
// them together.
std::vector<std::string> force_directed_blocking_reasons(std::optional<double> max_displacement, bool converged,
                                                         std::int64_t iterations_run, std::int64_t score_before,
                                                         std::int64_t score_after, std::string_view verdict_after,
                                                         const std::vector<MoveSummary>& moves) {
  std::vector<std::string> reasons;
  if (!max_displacement)
    reasons.emplace_back("max_displacement_mm is required before this deprecated planner can apply");
  for (const MoveSummary& m : moves) {
    // A displacement equal to the limit is allowed.
    if (max_displacement && *max_displacement < m.displacement) {
      reasons.push_back(m.reference + " plans a " + number_text(round3(m.displacement)) +
                        " mm displacement, exceeding max_displacement_mm " + number_text(*max_displacement));
    }
    if (!m.inside) {
      reasons.push_back(m.reference + " plans outside the board outline at (" + number_text(round3(m.x)) + ", " +
                        number_text(round3(m.y)) + ")");
    }
  }
  if (!converged)
    reasons.push_back("the plan did not converge within " + std::to_string(iterations_run) + " iterations");
  // Higher scores are better and a tie counts as no improvement, so 80 to 80 blocks the plan.
  if (score_before >= score_after) {
    reasons.push_back("the plan does not improve the score (" + std::to_string(score_before) + " → " +
                      std::to_string(score_after) + ")");
  }
  if (verdict_after == "hard_fail") reasons.emplace_back("the planned placement has a hard-fail verdict");
  return reasons;
}

Result<RefinePlacementRequest> read_refine_placement_force_directed(const json& args) {
  RefinePlacementRequest a;
  TOLVANE_ASSIGN_OR_RETURN(a.board, text_arg(args, "board"));
  // A negative count is the default and a larger one than the ceiling is held there, never a refusal.
  if (auto it = args.find("iterations"); it != args.end() && it->is_number_integer()) {
    // The minimum is taken while the value is still unsigned, so a count too large for a signed
    // 64-bit integer becomes 10000 rather than turning negative in the cast. A number with a
    // fraction part, such as 50.0, is not an integer here and leaves the default.
    if (it->is_number_unsigned())
      a.iterations = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kIterationCeiling));
    else if (it->get<std::int64_t>() >= 0)
      a.iterations = std::min(it->get<std::int64_t>(), kIterationCeiling);
  }
  TOLVANE_ASSIGN_OR_RETURN(a.dry_run, flag_arg(args, "dry_run", true));
  // An explicit null is treated like a missing limit, which is accepted here and later becomes a
  // blocking reason.
  if (auto it = args.find("max_displacement_mm"); it != args.end() && !it->is_null()) {
    if (!it->is_number())
      return std::unexpected(refuse_argument("max_displacement_mm", "must be a number greater than zero"));
    double v = it->get<double>();
    // Written as a negation so that NaN is refused too.
    if (!(v > 0)) return std::unexpected(refuse_argument("max_displacement_mm", "must be greater than zero"));
    if (auto problem = sexp::value_problem(sexp::ValueKind::width, v))
      return std::unexpected(refuse_argument("max_displacement_mm", std::move(*problem)));
    a.max_displacement = v;
  }
  if (auto it = args.find("locked"); it != args.end() && it->is_array()) a.locked = string_set(*it);
  if (auto it = args.find("references"); it != args.end() && it->is_array()) a.references = string_set(*it);
  return a;
}

ToolAnswer refine_placement_force_directed(const RefinePlacementRequest& request, const LiveBoardContext& live) {
  const RefinePlacementRequest& a = request;

  TOLVANE_ASSIGN_OR_RETURN(auto board, read_planning_board(request.board));
  if (auto refusal = planning_outline_refusal(
          kTool, board.outline, "force-directed refinement needs a board outline (Edge.Cuts)"))
    return std::move(*refusal);
  const std::string& text = board.text;
  const sexp::FootprintBoxes& outlines = board.boxes;
  const sexp::PadNetIndex& pad_nets = board.pad_nets;
  const sexp::BoardOutline& outline = board.outline;
  const Rect o{outline.min_x, outline.min_y, outline.max_x, outline.max_y};

  // Holds pointers into `board`, which must stay alive until the moves are built. Footprints
  // without a reference get no node, so they neither move nor push.
  std::vector<const sexp::FootprintBox*> referenced;
  for (const sexp::FootprintBox& fp : outlines.boxes) {
    if (fp.reference) referenced.push_back(&fp);
  }
  std::stable_sort(referenced.begin(), referenced.end(),
                   [](const auto* x, const auto* y) { return *x->reference < *y->reference; });
  std::vector<Node> nodes;
  nodes.reserve(referenced.size());
  std::unordered_map<std::string, std::size_t> index;
  for (const sexp::FootprintBox* fp : referenced) {
    Node n;
    n.fp = fp;
    n.x = (fp->min_x + fp->max_x) / 2;
    n.y = (fp->min_y + fp->max_y) / 2;
    n.w = fp->max_x - fp->min_x;
    n.h = fp->max_y - fp->min_y;
    // Three things hold a part: its own lock, the request's locked list, or a references list that
    // does not name it. Without such a list the third does not apply.
    n.fixed =
        fp->locked || a.locked.contains(*fp->reference) || (a.references && !a.references->contains(*fp->reference));
    index[*fp->reference] = nodes.size();
    nodes.push_back(n);
  }

  std::map<std::pair<std::size_t, std::size_t>, double> springs;
  for (std::string_view net : sexp::pad_index_net_names(pad_nets)) {
    const double w = net_spring_weight(net);
    if (w == 0) continue;
    // A set, so a part with several pads on the net counts once and gets no spring to itself.
    std::set<std::size_t> members;
    for (const sexp::PadRecord& pad : sexp::pads_of_net(pad_nets, net)) {
      if (auto it = index.find(pad.reference); it != index.end()) members.insert(it->second);
    }
    // The set iterates upwards, so a pair is stored with the lower index first and weights from
    // different nets add up under one key. Two parts sharing a _P net, a _N net and GND get 5 + 5
    // + 3 = 13.
    for (auto i = members.begin(); i != members.end(); ++i) {
      for (auto j = std::next(i); j != members.end(); ++j) springs[{*i, *j}] += w;
    }
  }

  std::int64_t iterations_run = 0;
  bool converged = false;
  simulate(nodes, springs, o, a.iterations, iterations_run, converged);
  legalise(nodes, o);

  std::vector<AppliedPlacement> placements;
  std::vector<MoveSummary> summaries;
  json moves = json::array();
  for (const Node& n : nodes) {
    if (n.fixed) continue;
    const double tx = snap(n.x);
    const double ty = snap(n.y);
    const double cx = (n.fp->min_x + n.fp->max_x) / 2;
    const double cy = (n.fp->min_y + n.fp->max_y) / 2;
    // Compares the snapped centre with the saved one. A part that hardly moved but started off the
    // grid is therefore still planned: a centre at 10.2 goes to 10.
    if (std::fabs(tx - cx) < kSmallestMove && std::fabs(ty - cy) < kSmallestMove) continue;
    // Shifts the origin by as much as the box centre moved. Displacement is then measured from
    // these rounded values, the same ones that are planned.
    const double nx = round3(n.fp->x - cx + tx);
    const double ny = round3(n.fp->y - cy + ty);
    const double displacement = std::hypot(nx - n.fp->x, ny - n.fp->y);
    // Checks the whole box at its snapped centre, since snapping can carry a box that was clamped
    // to an edge slightly past it.
    const bool inside =
        o.min_x <= tx - n.w / 2 && o.min_y <= ty - n.h / 2 && tx + n.w / 2 <= o.max_x && ty + n.h / 2 <= o.max_y;
    summaries.push_back({*n.fp->reference, displacement, nx, ny, inside});
    placements.push_back({*n.fp->reference, nx, ny, n.fp->angle});
    moves.push_back(json{{"reference", *n.fp->reference},
                         {"from", point_json(round3(n.fp->x), round3(n.fp->y))},
                         {"to", point_json(nx, ny)},
                         {"displacement_mm", round3(displacement)}});
  }

  // Both texts are scored even when a move already breaks a limit, because the blocking reasons
  // need both scores.
  TOLVANE_ASSIGN_OR_RETURN(auto before, score_board_text(live, text));
  TOLVANE_ASSIGN_OR_RETURN(auto planned, apply_plan_to_board_copy(text, placements));
  TOLVANE_ASSIGN_OR_RETURN(auto after_plan, score_board_text(live, planned));
  const json verdict = answer_member(after_plan, "verdict");
  PlanStatus status;
  for (std::string& r : force_directed_blocking_reasons(
           a.max_displacement, converged, iterations_run, answer_score(before), answer_score(after_plan),
           verdict.is_string() ? verdict.get<std::string>() : std::string("unavailable"), summaries)) {
    status.add_blocking_reason(std::move(r));
  }
  auto [plan_status, blocking_reasons] = plan_status_json(status);
  // A dry run returns its plan even if it is blocked, with the reasons listed.
  if (a.dry_run) {
    return json_text_result(json{{"dry_run", true},
                                 {"iterations_run", iterations_run},
                                 {"converged", converged},
                                 {"plan_status", plan_status},
                                 {"blocking_reasons", blocking_reasons},
                                 {"planned_moves", std::move(moves)},
                                 {"score_before", answer_member(before, "score")},
                                 {"score_after_plan", answer_member(after_plan, "score")},
                                 {"verdict_after_plan", verdict}});
  }
  TOLVANE_ASSIGN_OR_RETURN(auto application, apply_plan_to_saved_board(live, platform::utf8_path(request.board), kTool, status, placements));
  // An answer from the apply step ends the call and is passed on unchanged; the success report
  // below is built only without one.
  if (application.answer) return std::move(*application.answer);
  const std::vector<AppliedPlacement>* applied = &application.applied;
  // The final score comes from the apply step, not from the scored copy used for planning.
  const json* after = &application.score_after;
  return json_text_result(json{{"dry_run", false},
                               {"iterations_run", iterations_run},
                               {"converged", converged},
                               {"plan_status", plan_status},
                               {"blocking_reasons", blocking_reasons},
                               {"applied_count", applied->size()},
                               {"score_before", answer_member(before, "score")},
                               {"score_after", answer_member(*after, "score")},
                               {"verdict_after", answer_member(*after, "verdict")}});
}

}  // namespace tolvane::core::placement
