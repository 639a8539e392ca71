/*
 * Finds where wires touch and the T points where an end of one meets the inside of another,
 * without comparing every pair. BoxGrid hashes square cells to chains of box ids; WireGrid fills
 * one with the reach of each segment and another with the segment ends. Ids are positions in
 * insertion order, which ties grid entries back to segments and points. The junction functions go
 * over ends in segment order and use NearPoints to keep one point where several lie within the
 * tolerance.
 */
#include "tolvane_sexp/wire_grid.hpp"

#include <algorithm>
#include <tuple>

namespace tolvane::sexp {

namespace {

// A box covering more cells than this is kept aside (see BoxGrid): a wire
// across a whole A0 sheet covers about 470 cells of 2.54 mm.
constexpr double kMaxCells = 16384;

// 2^63 exactly, the first double beyond the signed 64-bit range.
constexpr double kTwoPow63 = 9223372036854775808.0;

// The first slot to probe for a cell. Neighbouring cells must not fall into
// neighbouring slots in a pattern.
std::size_t slot_of(std::int64_t cx, std::int64_t cy, std::size_t table_size) noexcept {
  // The mask in the last step works only for a power of two, so the table size must always be one.
  // Only the low bits pick the slot, so the shifts fold the high bits down into them; otherwise
  // cells in a row would fill slots in a row and make long probe runs.
  std::uint64_t k = static_cast<std::uint64_t>(cx) * 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(cy);
  k ^= k >> 31;
  k *= 0xBF58476D1CE4E5B9ull;
  k ^= k >> 29;
  return static_cast<std::size_t>(k) & (table_size - 1);
}

// Casting a double outside the integer range is undefined, so such values are clamped first. NaN
// would pass both tests, which is why range_of turns away boxes with NaN sides before calling
// this.
std::int64_t saturating_floor(double v) noexcept {
  v = std::floor(v);
  if (v >= kTwoPow63) return std::numeric_limits<std::int64_t>::max();
  if (v <= -kTwoPow63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);
}

}  // namespace

// ---- BoxGrid ----

bool BoxGrid::range_of(const GridBox& b, CellRange& out) const noexcept {
  if (std::isnan(b.min_x) || std::isnan(b.min_y) || std::isnan(b.max_x) || std::isnan(b.max_y)) return false;
  const double fx0 = std::floor((b.min_x - origin_) / cell_), fx1 = std::floor((b.max_x - origin_) / cell_);
  const double fy0 = std::floor((b.min_y - origin_) / cell_), fy1 = std::floor((b.max_y - origin_) / cell_);
  out.x0 = saturating_floor(fx0);
  out.x1 = saturating_floor(fx1);
  out.y0 = saturating_floor(fy0);
  out.y1 = saturating_floor(fy1);
  // Infinite sides and huge or inverted spans: not to be walked cell by cell.
  const double cells = (fx1 - fx0 + 1) * (fy1 - fy0 + 1);
  // A box of 128 by 128 cells, 16384 in all, is still listed cell by cell; one more column makes
  // it huge. The test is negated so that a NaN count, as from infinity minus infinity, also comes
  // out huge.
  out.huge = !(cells >= 1 && cells <= kMaxCells);
  return true;
}

bool BoxGrid::CellRange::oversize() const noexcept { return huge; }

// The id is the box's position in boxes_ and is given even to a box with NaN sides, which is
// listed in no cell. Callers that keep a parallel array can thus rely on ids without gaps.
std::size_t BoxGrid::insert(const GridBox& box) {
  const auto id = static_cast<std::uint32_t>(boxes_.size());
  boxes_.push_back(box);
  CellRange r;
  if (!range_of(box, r)) return id;
  if (r.oversize()) {
    oversize_.push_back(id);
    // The flags grow only when an oversize box arrives, so ids past their end belong to ordinary
    // boxes; is_oversize checks the length for that reason.
    oversize_flag_.resize(boxes_.size(), false);
    oversize_flag_[id] = true;
    return id;
  }
  // The spans are small here (see range_of), so the counts cannot overflow.
  const auto nx = static_cast<std::uint64_t>(r.x1 - r.x0), ny = static_cast<std::uint64_t>(r.y1 - r.y0);
  for (std::uint64_t i = 0; i <= nx; ++i)
    for (std::uint64_t j = 0; j <= ny; ++j)
      add_to_cell(r.x0 + static_cast<std::int64_t>(i), r.y0 + static_cast<std::int64_t>(j), id);
  return id;
}

void BoxGrid::reserve(std::size_t boxes) {
  boxes_.reserve(boxes);
  entries_.reserve(boxes);
  // Room for 100 boxes gives 256 slots, the first power of two not below 200. That suits about one
  // cell per box; boxes over more cells make the table grow later.
  std::size_t want = 16;
  while (want < 2 * boxes) want *= 2;
  if (want > table_.size()) rehash(want);
}

// The new size must be a power of two with slots to spare. Only the slots move: chains are indexes
// into entries_, so they stay valid. Each cell stands once in the old table, so no match test is
// needed.
void BoxGrid::rehash(std::size_t size) {
  std::vector<CellSlot> old = std::move(table_);
  table_.assign(size, CellSlot{});
  const std::size_t mask = size - 1;
  for (const CellSlot& c : old) {
    if (c.head == kNone) continue;
    std::size_t k = slot_of(c.x, c.y, size);
    while (table_[k].head != kNone) k = (k + 1) & mask;
    table_[k] = c;
  }
}

const BoxGrid::CellSlot* BoxGrid::find_cell(std::int64_t cx, std::int64_t cy) const noexcept {
  if (table_.empty()) return nullptr;
  const std::size_t mask = table_.size() - 1;
  // An empty slot ends the search, as cells are never taken out. The loop is sure to meet one
  // because add_to_cell keeps at least half the slots free.
  for (std::size_t k = slot_of(cx, cy, table_.size());; k = (k + 1) & mask) {
    const CellSlot& c = table_[k];
    if (c.head == kNone) return nullptr;
    if (c.x == cx && c.y == cy) return &c;
  }
}

void BoxGrid::add_to_cell(std::int64_t cx, std::int64_t cy, std::uint32_t id) {
  // Grows before probing, since a rehash would leave the slot reference below dangling. With 16
  // slots and 8 cells used, 18 is over 16 and the table doubles to 32.
  if (2 * (cells_used_ + 1) > table_.size()) rehash(std::max<std::size_t>(16, 2 * table_.size()));
  const auto e = static_cast<std::uint32_t>(entries_.size());
  entries_.push_back(Entry{id, kNone});
  const std::size_t mask = table_.size() - 1;
  for (std::size_t k = slot_of(cx, cy, table_.size());; k = (k + 1) & mask) {
    CellSlot& c = table_[k];
    if (c.head == kNone) {
      c = CellSlot{cx, cy, e, e};
      ++cells_used_;
      return;
    }
    if (c.x == cx && c.y == cy) {
      // Linking at the tail keeps the ids of a cell in insertion order without walking the chain.
      entries_[c.tail].next = e;
      c.tail = e;
      return;
    }
  }
}

void BoxGrid::prefetch(const GridBox& query) const noexcept {
  CellRange q;
  // This is only a hint to the processor: it loads the slot where probing for the query's lowest
  // cell starts and changes no result.
  if (table_.empty() || !range_of(query, q) || q.oversize()) return;
#if defined(__GNUC__) || defined(__clang__)
  __builtin_prefetch(&table_[slot_of(q.x0, q.y0, table_.size())]);
#endif
}

bool BoxGrid::is_oversize(std::size_t id) const { return id < oversize_flag_.size() && oversize_flag_[id]; }

// ---- NearPoints ----

void NearPoints::insert(Point p) {
  // The point and its box go in together, so the id that the grid hands to any_near is also the
  // index into points_.
  points_.push_back(p);
  grid_.insert(point_box(p));
}

bool NearPoints::any_near(Point p) const {
  bool found = false;
  // Widened twice: the exact test below decides.
  grid_.visit(point_box(p, 2 * t_), [&](std::size_t i) {
    found = points_near(points_[i], p, t_);
    return !found;
  });
  return found;
}

// ---- WireGrid ----

WireGrid::WireGrid(double tolerance, double origin)
    : t_(tolerance), inside_(BoxGrid::kDefaultCell, origin), ends_(BoxGrid::kDefaultCell, origin) {}

WireGrid::WireGrid(std::span<const SegmentItem> segments, double tolerance, double origin)
    : WireGrid(tolerance, origin) {
  segments_.reserve(segments.size());
  inside_.reserve(segments.size());
  ends_.reserve(2 * segments.size());
  for (const SegmentItem& s : segments) add(s);
}

GridBox WireGrid::reach_of(const SegmentItem& s) const noexcept {
  const double m = 2 * t_;
  // With a tolerance of 0.01, a wire from (0, 0) to (10, 0) is horizontal and reaches from (-0.02,
  // -0.02) to (10.02, 0.02). A slanted segment gets a NaN box and so lies in no cell. One shorter
  // than the tolerance both ways counts as vertical.
  const bool vertical = std::abs(s.x1 - s.x2) < t_;
  const bool horizontal = !vertical && std::abs(s.y1 - s.y2) < t_;
  if (!vertical && !horizontal) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return {nan, nan, nan, nan};
  }
  return {std::min(s.x1, s.x2) - m, std::min(s.y1, s.y2) - m, std::max(s.x1, s.x2) + m, std::max(s.y1, s.y2) + m};
}

std::size_t WireGrid::add(const SegmentItem& segment) {
  const std::size_t i = segments_.size();
  SegmentItem& s = segments_.emplace_back();
  // The grid answers geometry only: the UUID stays with the caller.
  s.x1 = segment.x1, s.y1 = segment.y1, s.x2 = segment.x2, s.y2 = segment.y2;
  // Segment i gets id i in inside_ and ids 2i and 2i + 1 in ends_. Slanted segments must be
  // inserted too, or later ids would slip; their ends can still form T points.
  inside_.insert(reach_of(s));
  ends_.insert(point_box({s.x1, s.y1}));
  ends_.insert(point_box({s.x2, s.y2}));
  return i;
}

std::size_t WireGrid::count_touching(Point p, std::size_t enough) const {
  std::size_t n = 0;
  if (enough == 0) return 0;
  // The visit stops once the count reaches the limit, so the result is at most enough: a caller
  // asking for two learns whether there are at least two.
  visit_touching(p, [&](std::size_t) { return ++n < enough; });
  return n;
}

namespace {

// Whether the end of segment p lies on the inside of some segment other
// than p.
bool end_on_another(const WireGrid& grid, std::size_t p, Point e) {
  bool on = false;
  const double t = grid.tolerance();
  grid.visit_touching(e, [&](std::size_t q) {
    if (q == p) return true;
    const SegmentItem& s = grid.segment(q);
    // A touch near either end of the other segment is a corner or a continuation, not a T, so the
    // search goes on to the next segment.
    on = !points_near(e, {s.x1, s.y1}, t) && !points_near(e, {s.x2, s.y2}, t);
    return !on;
  });
  return on;
}

}  // namespace

std::vector<Point> wire_junction_points(const WireGrid& grid) {
  std::vector<Point> out;
  NearPoints found(grid.tolerance());
  for (std::size_t p = 0; p < grid.size(); ++p) {
    const SegmentItem& s = grid.segment(p);
    for (Point e : {Point{s.x1, s.y1}, Point{s.x2, s.y2}}) {
      // The first end met gives the coordinates. Two wires that end on the same spot of a third,
      // one from each side, yield one point.
      if (!end_on_another(grid, p, e) || found.any_near(e)) continue;
      out.push_back(e);
      found.insert(e);
    }
  }
  return out;
}

std::vector<Point> t_points_of(const WireGrid& grid, std::size_t i) {
  // (segment, end) of every T point i takes part in, sorted as the sheet-wide
  // list would meet them.
  std::vector<std::pair<std::size_t, std::size_t>> ends;
  grid.visit_ends_inside(i, [&](std::size_t j, std::size_t end) {
    ends.emplace_back(j, end);
    return true;
  });
  const SegmentItem& s = grid.segment(i);
  // The visit above gave the ends of others on the inside of i; these two lines add the ends of i
  // on the inside of others.
  if (end_on_another(grid, i, {s.x1, s.y1})) ends.emplace_back(i, 0);
  if (end_on_another(grid, i, {s.x2, s.y2})) ends.emplace_back(i, 1);
  // The order decides the result: among ends within the tolerance of each other, the first one
  // supplies the point.
  std::sort(ends.begin(), ends.end());
  std::vector<Point> out;
  NearPoints found(grid.tolerance());
  for (const auto& [j, end] : ends) {
    const SegmentItem& o = grid.segment(j);
    const Point e = end == 0 ? Point{o.x1, o.y1} : Point{o.x2, o.y2};
    if (found.any_near(e)) continue;
    out.push_back(e);
    found.insert(e);
  }
  return out;
}

std::vector<Point> wire_junction_points(const std::vector<SegmentItem>& segments, double tolerance) {
  return wire_junction_points(WireGrid(segments, tolerance));
}

}  // namespace tolvane::sexp
