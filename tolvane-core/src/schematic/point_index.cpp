/*
 * Answers which schematic items lie at or near a point without scanning the whole sheet. A point
 * grid files points under cells whose size is also the match distance, and a walk over the nine
 * cells around a query yields the entries that pass the distance test. The index build checks the
 * tolerance once, then fills one grid per kind of point plus segment indexes for wires and buses.
 * The queries at the end read the finished index and change nothing. An entry's number is its
 * position in the vector its grid was built from, so fill order matters.
 */
#include <algorithm>
#include <utility>

#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/point_index.hpp"

namespace tolvane::core {

// ---- point grids ----

GridCell grid_cell_of(const PointGrid& grid, double x, double y) noexcept {
  return GridCell{segment_bucket(x, grid.cell_size), segment_bucket(y, grid.cell_size)};
}

Result<PointGrid> build_point_grid(std::vector<sexp::Point> points, double cell_size) {
  TOLVANE_TRY(check_index_tolerance(cell_size));
  PointGrid grid;
  // One number serves as cell size and as match distance. The nine-cell search depends on this: a
  // point close enough to match must be at most one cell number away on each axis.
  grid.cell_size = cell_size;
  grid.cells.reserve(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    const sexp::Point& p = points[i];
    grid.cells[grid_cell_of(grid, p.x, p.y)].push_back(GridEntry{p.x, p.y, i});
  }
  return grid;
}

namespace {

// The neighbour `d` (-1, 0, +1) of a cell number, none beyond the range's end.
std::optional<std::int64_t> neighbour(std::int64_t c, int d) noexcept {
  if (d < 0) return cell_before(c);
  if (d > 0) return cell_after(c);
  return c;
}

// Points the walk at the entries of the next cell that has any.
void enter_next_cell(GridNearWalk& w) {
  // A null `entries` is the end signal. It is cleared first so that it stays null when the loop
  // runs out of cells.
  w.entries = nullptr;
  w.next_entry = 0;
  while (w.cell < 9) {
    // `k` runs through the 3 by 3 block: k = 5 gives x offset 5 / 3 - 1 = 0 and y offset 5 % 3 - 1
    // = 1. The counter moves on before the skips below, so a skipped cell is not tried again.
    int k = w.cell++;
    auto cx = neighbour(w.centre.x, k / 3 - 1);
    auto cy = neighbour(w.centre.y, k % 3 - 1);
    if (!cx || !cy) continue;
    auto it = w.grid->cells.find(GridCell{*cx, *cy});
    if (it == w.grid->cells.end() || it->second.empty()) continue;
    w.entries = &it->second;
    return;
  }
}

}  // namespace

// The walk keeps a pointer to the grid, and later one to a cell's entries, so the grid must
// outlive the walk and stay unchanged during it. The first cell is looked up by the first call for
// an entry, not here.
GridNearWalk grid_points_within_tolerance(const PointGrid& grid, double x, double y) noexcept {
  GridNearWalk w;
  w.grid = &grid;
  w.x = x;
  w.y = y;
  w.centre = grid_cell_of(grid, x, y);
  w.cell = 0;
  return w;
}

std::optional<GridEntry> grid_points_within_tolerance_next(GridNearWalk& w) {
  for (;;) {
    if (w.entries == nullptr || w.next_entry >= w.entries->size()) {
      enter_next_cell(w);
      if (w.entries == nullptr) return std::nullopt;
    }
    // The position moves on before the test, so a rejected entry is not met again. The test is
    // needed because points in neighbouring cells can still be further apart than the tolerance.
    const GridEntry& e = (*w.entries)[w.next_entry++];
    if (near_point(e.x, e.y, w.x, w.y, w.grid->cell_size)) return e;
  }
}

bool grid_any_near(const PointGrid& grid, double x, double y) {
  GridNearWalk w = grid_points_within_tolerance(grid, x, y);
  return grid_points_within_tolerance_next(w).has_value();
}

// ---- the index ----

bool pin_joined_by_name(const SchematicPointIndex& index, const PinEnd& pin) {
  // The lookup is by `micrometre_key`, not by tolerance, so it finds a pin only if the build
  // stored the same key from the label's coordinates.
  return pin.pin.hidden && pin.pin.electrical_type == "power_in" &&
         index.pins_joined_by_name.contains(micrometre_key(pin.end.x, pin.end.y));
}

Result<SchematicPointIndex> build_point_index(sexp::SexpNode root, std::span<const sexp::SegmentItem> wires,
                                              std::span<const sexp::SegmentItem> buses,
                                              std::span<const sexp::LabelItem> labels, double tolerance) {
  TOLVANE_TRY(check_index_tolerance(tolerance));
  SchematicPointIndex index;
  index.wires = wires;
  index.labels = labels;
  index.tolerance = tolerance;

  for (PlacedSymbolPins& placed : find_lib_symbol(root)) {
    for (sexp::LibPinItem& pin : placed.pins) {
      // The position is read before the pin is moved into its entry below. Reference and value are
      // copied, as the symbol's other pins need them too.
      sexp::Point end = sexp::pin_position(pin, placed.placement);
      index.pins.push_back(
          PinEnd{placed.symbol.reference, placed.symbol.value, std::move(pin), end, placed.symbol.uuid.value_or("")});
    }
  }
  std::vector<sexp::Point> junctions = sexp::read_junctions(root);
  std::vector<sexp::Point> sheet_pins = sexp::read_sheet_nodes(root);

  // The tolerance was checked above: none of the builds below can fail.
  index.bus_index = *build_segment_index(buses, tolerance);

  // A bus entry's wire side is the end that is not on a bus; an entry across
  // two buses, or on none, has no wire side.
  std::vector<sexp::Point> wire_sides;
  for (const sexp::BusEntryItem& entry : sexp::read_bus_entries(root)) {
    auto ends = sexp::rect_from_at_size(entry);
    if (!ends) continue;
    const auto [ax, ay, bx, by] = *ends;
    // Needs `bus_index`, which is why that index is built ahead of this loop and of the wire
    // index.
    bool a_on_bus = segment_index_hit(index.bus_index, ax, ay);
    bool b_on_bus = segment_index_hit(index.bus_index, bx, by);
    if (a_on_bus && !b_on_bus) wire_sides.push_back({bx, by});
    if (b_on_bus && !a_on_bus) wire_sides.push_back({ax, ay});
  }

  index.wire_index = *build_segment_index(wires, tolerance);
  index.bus_entry_grid = *build_point_grid(std::move(wire_sides), tolerance);

  std::vector<sexp::Point> wire_ends;
  wire_ends.reserve(2 * wires.size());
  for (const sexp::SegmentItem& w : wires) {
    wire_ends.push_back({w.x1, w.y1});
    wire_ends.push_back({w.x2, w.y2});
  }
  index.wire_end_grid = *build_point_grid(std::move(wire_ends), tolerance);

  // Power entries follow every label entry in `collect_net_labels`, so the
  // position among the others is also the position in `labels`.
  std::vector<sexp::Point> label_points;
  for (const sexp::LabelItem& l : labels) {
    if (l.kind != sexp::LabelKind::power) label_points.push_back({l.x, l.y});
  }
  index.label_grid = *build_point_grid(std::move(label_points), tolerance);

  std::unordered_map<std::string, std::size_t> named;
  // Counts how many labels carry each net text. A hidden pin's own entry counts as one, so a lone
  // hidden VCC pin has 1 and is not joined, while two of them give 2 and both points are stored.
  for (const sexp::LabelItem& l : labels) ++named[net_text_of(l.text)];
  for (const sexp::LabelItem& l : labels)
    if (l.kind == sexp::LabelKind::power && l.power == sexp::PowerSource::hidden_pin && named[net_text_of(l.text)] > 1)
      index.pins_joined_by_name.insert(micrometre_key(l.x, l.y));

  std::vector<sexp::Point> pin_points;
  pin_points.reserve(index.pins.size());
  // Keeps the order of `index.pins`, because `point_index_items_at` uses the entry number to look
  // up the pin.
  for (const PinEnd& p : index.pins) pin_points.push_back(p.end);
  index.pin_grid = *build_point_grid(std::move(pin_points), tolerance);

  index.sheet_pin_grid = *build_point_grid(std::move(sheet_pins), tolerance);
  index.junction_grid = *build_point_grid(std::move(junctions), tolerance);
  index.no_connect_grid = *build_point_grid(sexp::read_no_connects(root), tolerance);
  return index;
}

bool point_index_is_connected(const SchematicPointIndex& index, double x, double y) {
  if (grid_any_near(index.wire_end_grid, x, y)) return true;
  if (grid_any_near(index.label_grid, x, y)) return true;
  if (grid_any_near(index.sheet_pin_grid, x, y)) return true;
  // The pin asked about is one of the pin ends near its own point.
  {
    // Hence two entries are needed here, the pin itself and another one.
    GridNearWalk w = grid_points_within_tolerance(index.pin_grid, x, y);
    if (grid_points_within_tolerance_next(w) && grid_points_within_tolerance_next(w)) return true;
  }
  // A wire that merely passes through the point connects it only where a junction stands, and a
  // junction without a wire does not count.
  if (!grid_any_near(index.junction_grid, x, y)) return false;
  return point_index_wire_at(index, x, y);
}

PointItems point_index_items_at(const SchematicPointIndex& index, double x, double y) {
  auto sorted_near = [&](const PointGrid& grid) {
    std::vector<GridEntry> found;
    GridNearWalk w = grid_points_within_tolerance(grid, x, y);
    while (auto e = grid_points_within_tolerance_next(w)) found.push_back(*e);
    // The walk yields entries cell by cell; sorting by number restores the order in which the
    // items were read.
    std::sort(found.begin(), found.end(), [](const GridEntry& a, const GridEntry& b) { return a.index < b.index; });
    return found;
  };
  PointItems out;
  for (const GridEntry& e : sorted_near(index.pin_grid)) out.pins.push_back(&index.pins[e.index]);
  for (const GridEntry& e : sorted_near(index.junction_grid)) out.junctions.push_back({e.x, e.y});
  return out;
}

bool point_index_probe(const SchematicPointIndex& index, double x, double y) {
  const double t = index.tolerance;
  bool hit = false;
  visit_segment_hits(index.wire_index, x, y, [&](std::size_t i) {
    const sexp::SegmentItem& w = index.wire_index.segments[i];
    // Counts wires that pass through the point and do not end there. For a wire from (0, 0) to
    // (10, 0), the point (5, 0) is a hit and (10, 0) is not.
    if (!near_point(w.x1, w.y1, x, y, t) && !near_point(w.x2, w.y2, x, y, t)) hit = true;
    return !hit;
  });
  return hit;
}

bool point_index_wire_at(const SchematicPointIndex& index, double x, double y) {
  return segment_index_hit(index.wire_index, x, y);
}

// Asks the bus segments, not a point grid, with the lookup that `point_index_wire_at` uses for
// wires.
bool point_grid_probe(const SchematicPointIndex& index, double x, double y) {
  return segment_index_hit(index.bus_index, x, y);
}

}  // namespace tolvane::core
