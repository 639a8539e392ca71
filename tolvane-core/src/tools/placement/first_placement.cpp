/*
 * Turns the saved board into a rough starting layout and reports it with scores, working on text
 * in memory. Referenced footprints are sorted and split into held and movable; from then on a
 * movable part is known by its index in that list. Nets join those indices into clusters, the
 * clusters become target origins on shelves, and targets that land on held parts are shifted. The
 * resulting moves are applied to a copy of the board text, and both texts are scored. The plan
 * status receives a blocking reason on each run, so a request to apply ends in an error after the
 * same planning work.
 */
#include "tools/placement/first_placement.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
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

constexpr const char* kTool = "auto_place_from_schematic";
// Pitch in mm for target origins and for the search rings, so a part that steps aside stays on the
// same grid.
constexpr double kGrid = 1.27;
// Limits the search in step_off_held to 399 * 1.27 = 506.73 mm along an axis.
constexpr int kRings = 399;
constexpr const char* kRetired =
    "autonomous whole-board mutation is retired; inspect this diagnostic plan, then use bounded explicit "
    "move_component calls with exact-board readback";

// Rounds to the nearest grid multiple: 10 / 1.27 is about 7.87, which rounds to 8 and gives 10.16.
double snap(double v) { return std::round(v / kGrid) * kGrid; }
double width_of(const sexp::FootprintBox& b) { return b.max_x - b.min_x; }
double height_of(const sexp::FootprintBox& b) { return b.max_y - b.min_y; }

// Disjoint sets whose root is always the smallest index.
class Forest {
 public:
  explicit Forest(std::size_t n) : parent_(n) {
    for (std::size_t i = 0; i < n; ++i) parent_[i] = i;
  }
  // Climbs to the root first, then walks the same path again and points each node straight at it.
  // std::exchange hands back the old parent, so the second walk can go on after the link is
  // overwritten.
  std::size_t find(std::size_t i) {
    std::size_t root = i;
    while (parent_[root] != root) root = parent_[root];
    while (parent_[i] != root) i = std::exchange(parent_[i], root);
    return root;
  }
  // Hangs the larger root under the smaller, which is what keeps the root the smallest index.
  // After join(3, 5), join(1, 5) finds root 3 for 5 and puts 3 under 1, so all three answer 1.
  void join(std::size_t a, std::size_t b) {
    std::size_t ra = find(a);
    std::size_t rb = find(b);
    if (ra == rb) return;
    if (ra < rb)
      parent_[rb] = ra;
    else
      parent_[ra] = rb;
  }

 private:
  std::vector<std::size_t> parent_;
};

struct Move {
  // Points into the board's list of boxes and owns nothing, so the board that was read must
  // outlive the moves.
  const sexp::FootprintBox* fp = nullptr;
  double x = 0, y = 0;  // target origin
};

}  // namespace

Result<FirstPlacementRequest> read_auto_place_from_schematic(const json& args) {
  FirstPlacementRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  request.margin_mm = optional_number_arg(args, "margin_mm").value_or(2.0);
  // The default of 2.0 passes through the same check as a margin given by the caller.
  if (auto problem = sexp::value_problem(sexp::ValueKind::clearance, request.margin_mm))
    return std::unexpected(refuse_argument("margin_mm", std::move(*problem)));
  TOLVANE_ASSIGN_OR_RETURN(request.dry_run, flag_arg(args, "dry_run", true));
  // Lenient on purpose of type: a value that is not an array leaves the set empty, and entries
  // that are not strings are skipped without a refusal.
  if (auto it = args.find("locked"); it != args.end() && it->is_array()) {
    for (const json& e : *it) {
      if (e.is_string()) request.locked.insert(e.get<std::string>());
    }
  }
  return request;
}

namespace {

// The movable footprints in groups that share a net, each keyed by its
// smallest index, its members in index order.
std::map<std::size_t, std::vector<std::size_t>> net_clusters(const std::vector<const sexp::FootprintBox*>& movable,
                                                             const sexp::PadNetIndex& pad_nets) {
  // Maps a reference back to its index. If a reference occurs twice, the later index takes the
  // entry.
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < movable.size(); ++i) index[*movable[i]->reference] = i;

  Forest forest(movable.size());
  // Joins neighbours along the pad list, which is enough to connect a whole net: three known pads
  // need two joins. No net is left out by name here, so parts that share only a ground net also
  // land in one cluster.
  for (std::string_view net : sexp::pad_index_net_names(pad_nets)) {
    std::optional<std::size_t> previous;
    for (const sexp::PadRecord& pad : sexp::pads_of_net(pad_nets, net)) {
      auto it = index.find(pad.reference);
      // Held parts are not in the index. Skipping them leaves `previous` alone, so pads on R1, a
      // held U1 and C1 still join R1 with C1.
      if (it == index.end()) continue;
      if (previous) forest.join(*previous, it->second);
      previous = it->second;
    }
  }
  // The ordered map makes later loops visit clusters by smallest index, so the layout does not
  // depend on hashing.
  std::map<std::size_t, std::vector<std::size_t>> clusters;
  for (std::size_t i = 0; i < movable.size(); ++i) clusters[forest.find(i)].push_back(i);
  return clusters;
}

// Each cluster a block of rows and columns, largest parts first, the blocks
// laid on shelves across the outline from its top left corner inside the
// margin `m`.
std::vector<Move> shelf_moves(const std::map<std::size_t, std::vector<std::size_t>>& clusters,
                              const std::vector<const sexp::FootprintBox*>& movable, const sexp::BoardOutline& outline,
                              double m) {
  std::vector<Move> moves;
  const double x0 = outline.min_x + m;
  const double right = outline.max_x - m;
  double cursor_x = x0;
  double cursor_y = outline.min_y + m;
  double shelf = 0;
  for (const auto& [root, members] : clusters) {
    std::vector<std::size_t> order = members;
    // Larger boxes come first and equal areas fall back to the reference, which gives a repeatable
    // order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      double area_a = width_of(*movable[a]) * height_of(*movable[a]);
      double area_b = width_of(*movable[b]) * height_of(*movable[b]);
      if (area_a != area_b) return area_a > area_b;
      return *movable[a]->reference < *movable[b]->reference;
    });
    const std::size_t n = order.size();
    // Makes the block nearly square: 5 parts give ceil(2.24) = 3 columns and (5 + 2) / 3 = 2 rows.
    // A cluster holds at least its root, so columns is at least 1 and the division is defined.
    const std::size_t columns = static_cast<std::size_t>(std::ceil(std::sqrt(static_cast<double>(n))));
    const std::size_t rows = (n + columns - 1) / columns;
    double cell_w = 0;
    double cell_h = 0;
    for (std::size_t i : order) {
      cell_w = std::max(cell_w, width_of(*movable[i]));
      cell_h = std::max(cell_h, height_of(*movable[i]));
    }
    // The margin is part of the cell. Parts are centred in cells sized for the largest width and
    // height, so before snapping two neighbours are at least `m` apart.
    cell_w += m;
    cell_h += m;
    const double block_w = static_cast<double>(columns) * cell_w;
    const double block_h = static_cast<double>(rows) * cell_h;
    // Starts a new shelf below the tallest block of the current one when the block would cross the
    // right limit. A block wider than the usable width is still laid, starting at x0.
    if (cursor_x + block_w > right) {
      cursor_y += shelf + m;
      cursor_x = x0;
      shelf = 0;
    }
    shelf = std::max(shelf, block_h);
    for (std::size_t k = 0; k < n; ++k) {
      const sexp::FootprintBox& fp = *movable[order[k]];
      const double cx = cursor_x + (static_cast<double>(k % columns) + 0.5) * cell_w;
      const double cy = cursor_y + (static_cast<double>(k / columns) + 0.5) * cell_h;
      // The cell centre is meant for the box, while a move stores the footprint origin, so their
      // offset is added back. With origin 10, box 8 to 14 and cell centre 20, the target is 20 +
      // 10 - 11 = 19, snapped to 19.05.
      const double bx = (fp.min_x + fp.max_x) / 2;
      const double by = (fp.min_y + fp.max_y) / 2;
      moves.push_back({&fp, snap(cx + fp.x - bx), snap(cy + fp.y - by)});
    }
    cursor_x += block_w + m;
  }
  return moves;
}

// A move onto a held footprint of its side steps out along the nearest grid
// ring that is free, or stays where it was planned.
void step_off_held(std::vector<Move>& moves, const std::vector<const sexp::FootprintBox*>& held) {
  // Compares box centres with half the summed sizes, after shifting the box along with the trial
  // origin. Boxes that only touch do not collide, and other planned moves are not considered.
  auto collides = [&](const sexp::FootprintBox& fp, double tx, double ty) {
    const double ox = (fp.min_x + fp.max_x) / 2 - fp.x;
    const double oy = (fp.min_y + fp.max_y) / 2 - fp.y;
    for (const sexp::FootprintBox* h : held) {
      if (h->side != fp.side) continue;
      const double hx = (h->min_x + h->max_x) / 2;
      const double hy = (h->min_y + h->max_y) / 2;
      if (std::fabs(tx + ox - hx) < (width_of(fp) + width_of(*h)) / 2 &&
          std::fabs(ty + oy - hy) < (height_of(fp) + height_of(*h)) / 2)
        return true;
    }
    return false;
  };
  for (Move& mv : moves) {
    if (!collides(*mv.fp, mv.x, mv.y)) continue;
    bool found = false;
    // Tries eight points per ring, straight directions before diagonals, and takes the first free
    // one. The planned position changes only on success, so the rings keep the same centre
    // throughout.
    for (int k = 1; k <= kRings && !found; ++k) {
      const double r = k * kGrid;
      const double offsets[8][2] = {{r, 0}, {0, r}, {-r, 0}, {0, -r}, {r, r}, {-r, r}, {r, -r}, {-r, -r}};
      for (const auto& off : offsets) {
        const double tx = snap(mv.x + off[0]);
        const double ty = snap(mv.y + off[1]);
        if (!collides(*mv.fp, tx, ty)) {
          mv.x = tx;
          mv.y = ty;
          found = true;
          break;
        }
      }
    }
  }
}

}  // namespace

ToolAnswer auto_place_from_schematic(const FirstPlacementRequest& request, const LiveBoardContext& live) {
  const double m = request.margin_mm;
  const bool dry_run = request.dry_run;
  const std::set<std::string>& locked = request.locked;

  TOLVANE_ASSIGN_OR_RETURN(auto board, read_planning_board(request.board));
  if (auto refusal = planning_outline_refusal(
          kTool, board.outline, "auto placement needs a board outline; add Edge.Cuts first (set_board_size)"))
    return std::move(*refusal);
  const std::string& text = board.text;
  const sexp::FootprintBoxes& outlines = board.boxes;
  const sexp::PadNetIndex& pad_nets = board.pad_nets;
  const sexp::BoardOutline& outline = board.outline;

  // These pointers refer to boxes inside `board`. Footprints without a reference are dropped here
  // and so are neither moved nor avoided.
  std::vector<const sexp::FootprintBox*> candidates;
  for (const sexp::FootprintBox& fp : outlines.boxes) {
    if (fp.reference) candidates.push_back(&fp);
  }
  // This order fixes the indices used by the clusters. It compares text, so C10 comes before C2.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto* a, const auto* b) { return *a->reference < *b->reference; });
  std::vector<const sexp::FootprintBox*> held;
  std::vector<const sexp::FootprintBox*> movable;
  for (const auto* c : candidates) {
    if (c->locked || locked.contains(*c->reference))
      held.push_back(c);
    else
      movable.push_back(c);
  }
  const auto clusters = net_clusters(movable, pad_nets);

  std::vector<Move> moves = shelf_moves(clusters, movable, outline, m);
  if (!held.empty()) step_off_held(moves, held);

  std::vector<AppliedPlacement> placements;
  json planned = json::array();
  for (const Move& mv : moves) {
    // The copy gets the unrounded target; rounding applies only to the reported coordinates.
    placements.push_back({*mv.fp->reference, mv.x, mv.y, mv.fp->angle});
    planned.push_back(json{{"reference", *mv.fp->reference},
                           {"from", {{"x", round3(mv.fp->x)}, {"y", round3(mv.fp->y)}}},
                           {"to", {{"x", round3(mv.x)}, {"y", round3(mv.y)}}}});
  }
  TOLVANE_ASSIGN_OR_RETURN(auto before, score_board_text(live, text));
  TOLVANE_ASSIGN_OR_RETURN(auto copy, apply_plan_to_board_copy(text, placements));
  TOLVANE_ASSIGN_OR_RETURN(auto after, score_board_text(live, copy));

  PlanStatus status;
  // Added unconditionally, so the branch for a real run below returns an error whatever the scores
  // say.
  status.add_blocking_reason(kRetired);
  auto [plan_status, blocking_reasons] = plan_status_json(status);
  if (!dry_run) {
    return tool_error_result(
        ToolError::plan_blocked(kTool, status.reasons()),
        std::string(kTool) + " refuses to apply a blocked plan: " + join_texts(status.reasons(), "; "));
  }
  json cluster_entries = json::array();
  for (const auto& [root, members] : clusters) {
    json refs = json::array();
    for (std::size_t i : members) refs.push_back(*movable[i]->reference);
    cluster_entries.push_back(std::move(refs));
  }
  json held_entries = json::array();
  for (const sexp::FootprintBox* h : held) {
    // A footprint held for both reasons is reported as locked in KiCad.
    held_entries.push_back(
        json{{"reference", *h->reference}, {"reason", h->locked ? "locked in kicad" : "listed in locked"}});
  }
  // Only a dry run gets this far, which is why the two flags are written as constants.
  return json_text_result(json{{"dry_run", true},
                               {"applied", false},
                               {"note", "a starting point for refinement, not a final layout"},
                               {"source", "saved_file"},
                               {"plan_status", plan_status},
                               {"blocking_reasons", blocking_reasons},
                               {"clusters", std::move(cluster_entries)},
                               {"planned_moves", std::move(planned)},
                               {"held", std::move(held_entries)},
                               {"score_before", answer_member(before, "score")},
                               {"score_after_plan", answer_member(after, "score")},
                               {"verdict_after_plan", answer_member(after, "verdict")}});
}

}  // namespace tolvane::core::placement
