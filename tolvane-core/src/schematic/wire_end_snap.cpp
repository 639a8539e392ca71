#include "tolvane_core/schematic/wire_end_snap.hpp"

#include <utility>
#include <vector>

#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/point_index.hpp"
#include "tolvane_sexp/schematic_items.hpp"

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
  sexp::LoadedSexpDocument document;
  ConnectionPoints points;
  explicit Loaded(sexp::LoadedSexpDocument d) : document(std::move(d)), points(document.root()) {}
};

SheetEndSnap::SheetEndSnap(std::filesystem::path sheet) : sheet_(std::move(sheet)) {}

SheetEndSnap::~SheetEndSnap() = default;

sexp::Point SheetEndSnap::snap(double x, double y) {
  const sexp::Point grid{snap_to_grid(x), snap_to_grid(y)};
  if (grid.x == round4(x) && grid.y == round4(y)) return grid;
  if (!std::exchange(tried_, true))
    if (auto document = sexp::load_sexp_document(sheet_)) loaded_ = std::make_unique<Loaded>(std::move(*document));
  if (loaded_)
    if (auto point = loaded_->points.at(x, y)) return *point;
  return grid;
}

}  // namespace tolvane::core
