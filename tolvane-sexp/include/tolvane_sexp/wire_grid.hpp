// The wires and points of one sheet on a grid of square cells, for the
// questions the wiring edits ask within a tolerance t (0.01 mm): which wires
// touch a point (their ends included), which pass under it away from their
// ends, which wire ends lie on the inside of a wire, and whether a point is
// already near another. Each question looks at the one cell, or the few
// cells, that the point or the segment covers, so a sheet of n wires costs
// about n to index and a constant to ask, where a scan of every wire per
// question costs n each time.
//
// The cells are coarse (2.54 mm, two steps of KiCad's schematic grid), so an
// item lands in one cell or a few; a segment is entered in every cell along
// its length. The exact rules are applied to the candidates a cell gives, so
// the answers are those of a plain scan, in whatever order the caller asks
// for.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::sexp {

// Two points are near when they differ by at most t on each axis: the
// tolerance square, not a circle.
inline bool points_near(Point a, Point b, double t) noexcept {
  return std::abs(a.x - b.x) <= t && std::abs(a.y - b.y) <= t;
}

// Whether the segment touches the point, its ends included: a vertical
// segment (|x1 - x2| < t) within t across and within its extent widened by t
// along, else a horizontal one likewise. A slanted segment touches nothing.
// Every comparison is false for not-a-number, so such a point or segment
// never touches.
inline bool segment_touches(const SegmentItem& s, Point p, double t) noexcept {
  if (std::abs(s.x1 - s.x2) < t)
    return std::abs(p.x - s.x1) <= t && std::min(s.y1, s.y2) - t <= p.y && p.y <= std::max(s.y1, s.y2) + t;
  if (std::abs(s.y1 - s.y2) < t)
    return std::abs(p.y - s.y1) <= t && std::min(s.x1, s.x2) - t <= p.x && p.x <= std::max(s.x1, s.x2) + t;
  return false;
}

// The segment touches the point and the point is near neither of its ends.
inline bool segment_inside(const SegmentItem& s, Point p, double t) noexcept {
  return segment_touches(s, p, t) && !points_near(p, {s.x1, s.y1}, t) && !points_near(p, {s.x2, s.y2}, t);
}

struct GridBox {
  double min_x = 0;
  double min_y = 0;
  double max_x = 0;
  double max_y = 0;
};

// Boxes on square cells. A box is entered in every cell it covers; a box so
// large that it would cover more than a few thousand cells on an axis (or
// one with an infinite side) is kept aside and offered to every question
// instead; a box with a not-a-number side is never found.
class BoxGrid {
 public:
  static constexpr double kDefaultCell = 2.54;
  // The cells' corners lie at `origin` plus whole cells. Pins and wire ends
  // stand on KiCad's 1.27 mm grid, on the sides of cells from 0: a question
  // about one of them, widened by a tolerance, looks in two or four cells.
  // kOffGridOrigin keeps those points a quarter cell from every side, so
  // that such a question looks in one.
  static constexpr double kOffGridOrigin = kDefaultCell / 4;
  explicit BoxGrid(double cell = kDefaultCell, double origin = 0) : cell_(cell), origin_(origin) {}

  // The new box's id: 0, 1, 2 ... in the order of insertion.
  std::size_t insert(const GridBox& box);
  std::size_t size() const noexcept { return boxes_.size(); }
  const GridBox& box(std::size_t id) const { return boxes_[id]; }
  void reserve(std::size_t boxes);

  // Asks the memory for the cell that a visit of `query` looks in first: a
  // caller asking about many points in turn names the one it asks about a
  // few questions later, whose cell is then at hand when it comes.
  void prefetch(const GridBox& query) const noexcept;

  // Calls visit(id) once for each box that overlaps `query` (sides
  // included), until visit returns false; returns false when it was stopped.
  // The order is the cells' and then the insertion order within a cell.
  template <typename Visit>
  bool visit(const GridBox& query, Visit&& visit) const {
    for (std::uint32_t id : oversize_)
      if (overlaps(boxes_[id], query) && !visit(std::size_t{id})) return false;
    CellRange q;
    if (!range_of(query, q)) return true;
    if (q.oversize()) {
      // A query larger than the grid's bound is answered by a plain scan.
      for (std::size_t id = 0; id < boxes_.size(); ++id)
        if (!is_oversize(id) && overlaps(boxes_[id], query) && !visit(id)) return false;
      return true;
    }
    // Counted, not compared against the last cell: a range at the end of
    // the 64-bit cell numbers must not step past it.
    const auto nx = static_cast<std::uint64_t>(q.x1 - q.x0), ny = static_cast<std::uint64_t>(q.y1 - q.y0);
    for (std::uint64_t i = 0; i <= nx; ++i) {
      const std::int64_t cx = q.x0 + static_cast<std::int64_t>(i);
      for (std::uint64_t j = 0; j <= ny; ++j) {
        const std::int64_t cy = q.y0 + static_cast<std::int64_t>(j);
        const CellSlot* cell = find_cell(cx, cy);
        if (cell == nullptr) continue;
        for (std::uint32_t e = cell->head; e != kNone; e = entries_[e].next) {
          const std::uint32_t id = entries_[e].id;
          const GridBox& b = boxes_[id];
          if (!overlaps(b, query)) continue;
          // A box met in several cells of the query answers in the first of
          // them only: the lowest cell the two ranges share.
          if (cx != q.x0 || cy != q.y0) {
            CellRange r;
            range_of(b, r);
            if (cx != std::max(q.x0, r.x0) || cy != std::max(q.y0, r.y0)) continue;
          }
          if (!visit(std::size_t{id})) return false;
        }
      }
    }
    return true;
  }

 private:
  struct CellRange {
    std::int64_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool huge = false;
    bool oversize() const noexcept;
  };
  static bool overlaps(const GridBox& a, const GridBox& b) noexcept {
    return a.min_x <= b.max_x && b.min_x <= a.max_x && a.min_y <= b.max_y && b.min_y <= a.max_y;
  }
  bool is_oversize(std::size_t id) const;
  // False for a box with a not-a-number side.
  bool range_of(const GridBox& box, CellRange& out) const noexcept;

  // The cells live in one open-addressing table, each holding the first and
  // last of its entries, which are chained in insertion order: no allocation
  // per cell, as a sheet has about as many cells in use as items.
  static constexpr std::uint32_t kNone = 0xffffffffu;
  struct CellSlot {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint32_t head = kNone;  // kNone: the slot is free
    std::uint32_t tail = kNone;
  };
  struct Entry {
    std::uint32_t id;
    std::uint32_t next;
  };
  const CellSlot* find_cell(std::int64_t cx, std::int64_t cy) const noexcept;
  void add_to_cell(std::int64_t cx, std::int64_t cy, std::uint32_t id);
  void rehash(std::size_t size);

  double cell_;
  double origin_;
  std::vector<GridBox> boxes_;
  std::vector<std::uint32_t> oversize_;
  std::vector<bool> oversize_flag_;
  std::vector<CellSlot> table_;  // a power of two long, at most half full
  std::size_t cells_used_ = 0;
  std::vector<Entry> entries_;
};

// The box of a point widened by `margin` on each side.
inline GridBox point_box(Point p, double margin = 0) noexcept {
  return {p.x - margin, p.y - margin, p.x + margin, p.y + margin};
}

// Points within the tolerance of one another: a point set that answers
// "is one already near?".
class NearPoints {
 public:
  explicit NearPoints(double tolerance) : t_(tolerance) {}
  void insert(Point p);
  bool any_near(Point p) const;
  std::size_t size() const noexcept { return points_.size(); }

 private:
  double t_;
  std::vector<Point> points_;
  BoxGrid grid_;
};

// The segments of a sheet (wires, or buses) and their ends, on the grid. The
// grid keeps its own copy of the coordinates; segment i is the i-th added.
class WireGrid {
 public:
  // `origin`: that of the cells (see BoxGrid).
  explicit WireGrid(double tolerance, double origin = 0);
  WireGrid(std::span<const SegmentItem> segments, double tolerance, double origin = 0);

  // Adds a segment; its number is the count before.
  std::size_t add(const SegmentItem& segment);
  std::size_t size() const noexcept { return segments_.size(); }
  const SegmentItem& segment(std::size_t i) const { return segments_[i]; }
  double tolerance() const noexcept { return t_; }

  // Calls visit(i) for every segment that touches p (`segment_touches`),
  // each once, until visit returns false.
  template <typename Visit>
  void visit_touching(Point p, Visit&& visit) const {
    inside_.visit(point_box(p, t_), [&](std::size_t i) { return !segment_touches(segments_[i], p, t_) || visit(i); });
  }
  // BoxGrid::prefetch for a later visit_touching and visit_ends_near of p.
  void prefetch(Point p) const noexcept {
    inside_.prefetch(point_box(p, t_));
    ends_.prefetch(point_box(p, t_));
  }
  // The number of segments that touch p, counted up to `enough`.
  std::size_t count_touching(Point p, std::size_t enough = std::numeric_limits<std::size_t>::max()) const;

  // Calls visit(j, end) for every end of another segment j that lies on the
  // inside of segment i (end 0 is (x1, y1), end 1 is (x2, y2)), each once,
  // until visit returns false.
  template <typename Visit>
  void visit_ends_inside(std::size_t i, Visit&& visit) const {
    const SegmentItem& s = segments_[i];
    const GridBox b = reach_of(s);
    if (std::isnan(b.min_x)) return;
    ends_.visit(b, [&](std::size_t id) {
      const std::size_t j = id / 2;
      if (j == i) return true;
      const SegmentItem& o = segments_[j];
      const Point e = id % 2 == 0 ? Point{o.x1, o.y1} : Point{o.x2, o.y2};
      return !segment_inside(s, e, t_) || visit(j, id % 2);
    });
  }

  // Calls visit(j, end) for every segment end near p, until visit returns
  // false.
  template <typename Visit>
  void visit_ends_near(Point p, Visit&& visit) const {
    ends_.visit(point_box(p, t_), [&](std::size_t id) {
      const SegmentItem& o = segments_[id / 2];
      const Point e = id % 2 == 0 ? Point{o.x1, o.y1} : Point{o.x2, o.y2};
      return !points_near(e, p, t_) || visit(id / 2, id % 2);
    });
  }

 private:
  // Where a segment can touch anything: its box widened by twice the
  // tolerance; not-a-number sides for a slanted segment, which touches
  // nothing.
  GridBox reach_of(const SegmentItem& s) const noexcept;

  double t_;
  std::vector<SegmentItem> segments_;
  BoxGrid inside_;  // segment i: box i, its reach
  BoxGrid ends_;    // segment i: boxes 2i and 2i + 1, its ends
};

// The T points of a segment list in the order of `wire_junction_points`:
// for each segment in order, each of its ends (x1, y1 first) that lies on
// the inside of another horizontal or vertical segment, unless a point
// already found is near it.
std::vector<Point> wire_junction_points(const WireGrid& grid);

// The T points segment i takes part in, in the order that
// `wire_junction_points` would list them: the ends of other segments on its
// inside and its own ends on the inside of others, by segment and end, each
// once (a point near one listed before it is left out). A caller that keeps
// a dot at every T point of the segments before i needs only these when it
// adds segment i.
std::vector<Point> t_points_of(const WireGrid& grid, std::size_t i);

}  // namespace tolvane::sexp
