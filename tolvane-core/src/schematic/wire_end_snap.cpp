/*
 * Puts the ends of planned wires on the grid, except where an end already meets something on the
 * sheet, such as a pin or a wire end, whose position it then takes. Ends off the grid are looked
 * up in a point index built from the parsed sheet, which is loaded at the first such lookup and
 * reused afterwards. Segments are handled as a batch, so an end asked twice gets one answer and a
 * straight piece can follow the end that stays put. A last check explains a segment whose ends
 * became one point.
 */
#include "tolvane_core/schematic/wire_end_snap.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/point_index.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::core {

struct ConnectionPoints::Index {
  std::vector<sexp::SegmentItem> wires;
  std::vector<sexp::SegmentItem> buses;
  std::vector<sexp::LabelItem> labels;
  SchematicPointIndex points;
};

ConnectionPoints::ConnectionPoints(sexp::SexpNode root) : index_(std::make_unique<Index>()) {
  index_->wires = sexp::read_wires(root);
  index_->buses = sexp::read_buses(root);
  index_->labels = sexp::collect_net_labels(root);
  // KiCad's equality is the tolerance the connection checks use; it is above
  // zero, so the build cannot fail.
  if (auto built = build_point_index(root, index_->wires, index_->buses, index_->labels, kKicadSamePointTolerance))
    index_->points = std::move(*built);
}

ConnectionPoints::~ConnectionPoints() = default;

// The order of the grids is the priority: the first grid with a point within tolerance answers, so
// a pin wins over a wire end even when the wire end is nearer.
std::optional<sexp::Point> ConnectionPoints::at(double x, double y) const {
  const SchematicPointIndex& i = index_->points;
  // No-connect markers are left out: a marker says that nothing joins there,
  // so it is no point for a wire to keep.
  for (const PointGrid* grid : {&i.pin_grid, &i.wire_end_grid, &i.label_grid, &i.sheet_pin_grid, &i.junction_grid,
                                &i.bus_entry_grid}) {
    if (grid->cell_size <= 0) continue;
    GridNearWalk walk = grid_points_within_tolerance(*grid, x, y);
    if (auto e = grid_points_within_tolerance_next(walk)) return sexp::Point{round4(e->x), round4(e->y)};
  }
  return std::nullopt;
}

struct SheetEndSnap::Loaded {
  std::optional<sexp::LoadedSexpDocument> document;  // none for a sheet its caller parsed
  // Must stay declared after document: members are initialised in declaration order, and this one
  // reads document->root().
  ConnectionPoints points;
  explicit Loaded(sexp::LoadedSexpDocument d) : document(std::move(d)), points(document->root()) {}
  explicit Loaded(sexp::SexpNode root) : points(root) {}
};

SheetEndSnap::SheetEndSnap(std::filesystem::path sheet) : sheet_(std::move(sheet)) {}

SheetEndSnap::SheetEndSnap(std::optional<sexp::SexpNode> root) : root_(root), parsed_(true) {}

SheetEndSnap::~SheetEndSnap() = default;

std::optional<sexp::Point> SheetEndSnap::kept(double x, double y) {
  // Both coordinates must be on the grid to skip the lookup; with x on it and y off it, the sheet
  // is still asked.
  if (snap_to_grid(x) == round4(x) && snap_to_grid(y) == round4(y)) return std::nullopt;
  // The flag is set before the load, so a sheet that fails to load is not tried again; later calls
  // just report no point.
  if (!std::exchange(tried_, true)) {
    if (parsed_) {
      if (root_) loaded_ = std::make_unique<Loaded>(*root_);
    } else if (auto document = sexp::load_sexp_document(sheet_)) {
      loaded_ = std::make_unique<Loaded>(std::move(*document));
    }
  }
  if (loaded_) return loaded_->points.at(x, y);
  return std::nullopt;
}

sexp::Point SheetEndSnap::snap(double x, double y) {
  if (auto point = kept(x, y)) return *point;
  return sexp::Point{snap_to_grid(x), snap_to_grid(y)};
}

namespace {

struct AskedPoint {
  double x, y;
  bool operator==(const AskedPoint&) const = default;
};

struct AskedPointHash {
  // The factor 31 keeps x and y apart: a plain XOR would give 0 for every point with x equal to y.
  std::size_t operator()(const AskedPoint& p) const noexcept {
    return std::hash<double>{}(p.x) * 31u ^ std::hash<double>{}(p.y);
  }
};

}  // namespace

void snap_segment_ends(SheetEndSnap& ends, std::span<std::array<double, 4>> segments) {
  // Keyed by the asked point in the file's 0.1 um unit, so an end asked
  // again in the same call is found whatever noise its digits carry.
  std::unordered_map<AskedPoint, sexp::Point, AskedPointHash> written;
  for (std::array<double, 4>& s : segments) {
    const AskedPoint asked[2] = {{round4(s[0]), round4(s[1])}, {round4(s[2]), round4(s[3])}};
    std::optional<sexp::Point> fixed[2];
    // Both ends are looked up before either is placed, because an end without a point of its own
    // may follow the other one.
    for (int e = 0; e < 2; ++e) {
      if (auto earlier = written.find(asked[e]); earlier != written.end())
        fixed[e] = earlier->second;
      else
        fixed[e] = ends.kept(asked[e].x, asked[e].y);
    }
    sexp::Point out[2];
    for (int e = 0; e < 2; ++e) {
      if (fixed[e]) {
        out[e] = *fixed[e];
        continue;
      }
      const std::optional<sexp::Point>& other = fixed[1 - e];
      // Keeps a straight piece straight. If the first end is asked at (10.013, 20) and kept there,
      // a second end asked at (10.013, 50) takes x 10.013 from it instead of the grid's x, while
      // its y goes to the grid.
      out[e].x = other && asked[e].x == asked[1 - e].x ? other->x : snap_to_grid(asked[e].x);
      out[e].y = other && asked[e].y == asked[1 - e].y ? other->y : snap_to_grid(asked[e].y);
    }
    // emplace leaves an existing entry alone, so the first answer for a point holds for the rest
    // of the call and a chain of segments stays joined.
    for (int e = 0; e < 2; ++e) written.emplace(asked[e], out[e]);
    s = {out[0].x, out[0].y, out[1].x, out[1].y};
  }
}

std::optional<std::string> no_length_problem(const std::array<double, 4>& asked, const std::array<double, 4>& written) {
  if (round4(written[0]) != round4(written[2]) || round4(written[1]) != round4(written[3])) return std::nullopt;
  const std::string at = sexp::point_text(written[0], written[1]);
  // Equal ends in the request itself are told apart from ends that only met through snapping,
  // since the client has to correct them differently.
  if (round4(asked[0]) == round4(asked[2]) && round4(asked[1]) == round4(asked[3]))
    return "ends where it starts, at " + at + ": a segment of no length joins nothing; give two different points";
  return "both ends land on " + at +
         " once snapped to the grid or to the connection point there: a segment of no length joins nothing; give "
         "ends further apart";
}

}  // namespace tolvane::core
