/*
 * Checks the readers that turn a schematic or a library symbol into plain records, and the
 * geometry built on those records: T points of wires, the grids that speed up searches, pin
 * positions and symbol boxes. Reader tests parse a small sheet that mixes good items with damaged
 * ones and compare the whole result, so what is skipped, defaulted or kept is pinned along with
 * the order. The grids are compared with a plain scan over the same pseudo-random input, whose
 * fixed seeds make the engine give the same numbers each run. Two tests load a schematic from the
 * fixture directory instead.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>

#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/symbol_bounds.hpp"
#include "tolvane_sexp/wire_grid.hpp"
#include "transaction_test_support.hpp"

using namespace tolvane;
using namespace tolvane::sexp;

namespace {

// For texts that must parse, since the tree is moved out whatever the expectation says. Callers
// keep the returned tree in a variable because the nodes they query belong to it.
SexpTree parse(std::string_view text) {
  auto tree = sexp_parse(text);
  EXPECT_TRUE(tree) << text;
  return std::move(*tree);
}

const std::string kFixtures = TOLVANE_TEST_FIXTURES;

}  // namespace

TEST(SchReaders, SegmentForms) {
  // Of the wires directly under the root, three are left out. "single-xy" has a pts list with one
  // point and does not fall back to its start and end, "no-end" lacks its second point, and the
  // one with a quoted head has an unreadable y in (xy 9 x). The wire inside lib_symbols is not a
  // child of the root and is not read either.
  auto tree = parse(
      "(kicad_sch"
      " (wire (pts (xy 0 0) (xy 10 0) (xy 99 99)) (uuid \"w1\"))"
      " (wire (start 1 2) (end 3 4))"
      " (wire (pts (xy 2 2) (arc 1 1) xy (xy 4 4)) (uuid \"mixed\"))"
      " (wire (pts (xy 5 5)) (start 1 2) (end 3 4) (uuid \"single-xy\"))"
      " (wire (start 1 2) (uuid \"no-end\"))"
      " (\"wire\" (pts (xy 7 8) (xy 9 x)))"
      " (bus (pts (xy 1 1) (xy 1 9)) (uuid (nested)))"
      " (lib_symbols (wire (pts (xy 0 0) (xy 1 1)))))");
  auto wires = read_wires(tree.root());
  ASSERT_EQ(wires.size(), 3u);
  EXPECT_EQ(wires[0], (SegmentItem{"w1", 0, 0, 10, 0})) << "further xy children are ignored";
  EXPECT_EQ(wires[1], (SegmentItem{std::nullopt, 1, 2, 3, 4})) << "start/end form";
  EXPECT_EQ(wires[2], (SegmentItem{"mixed", 2, 2, 4, 4})) << "the xy lists among other children";
  auto buses = read_buses(tree.root());
  ASSERT_EQ(buses.size(), 1u);
  EXPECT_EQ(buses[0], (SegmentItem{std::nullopt, 1, 1, 1, 9})) << "a list as uuid value reads as no uuid";
}

TEST(SchReaders, PointsSheetPinsAndBusEntries) {
  // Items without two readable coordinates are dropped one by one: (at 3) loses its junction and
  // (at x 1) loses pin B, while pins A and C of the same sheet stay. A third number, as in (at 5 6
  // 90), does no harm.
  auto tree = parse(
      "(kicad_sch (junction (at 1 2)) (junction (at 3)) (no_connect (at 5 6 90))"
      " (sheet (at 0 0) (pin \"A\" input (at 10 20 0)) (pin \"B\" input (at x 1)) (pin \"C\" output (at 30 40 180)))"
      " (sheet (pin \"D\" input (at 50 60 0)))"
      " (bus_entry (at 1 2) (size 2.54 -2.54) (uuid \"e1\")) (bus_entry (at 1 2))"
      " (bus_entry (at inf 2) (size 1 1)))");
  EXPECT_EQ(read_junctions(tree.root()), (std::vector<Point>{{1, 2}}));
  EXPECT_EQ(read_no_connects(tree.root()), (std::vector<Point>{{5, 6}}));
  EXPECT_EQ(read_sheet_nodes(tree.root()), (std::vector<Point>{{10, 20}, {30, 40}, {50, 60}}));
  auto entries = read_bus_entries(tree.root());
  ASSERT_EQ(entries.size(), 3u) << "no bus entry is skipped";
  EXPECT_EQ(entries[0], (BusEntryItem{Point{1, 2}, BusEntrySize{2.54, -2.54}, "e1"}));
  // The second corner is position plus size, 1 + 2.54 and 2 - 2.54. The corners are not sorted, so
  // the second y may be the smaller one.
  EXPECT_EQ(rect_from_at_size(entries[0]), (std::array<double, 4>{1, 2, 3.54, -0.54}));
  EXPECT_FALSE(entries[1].size);
  EXPECT_EQ(rect_from_at_size(entries[1]), std::nullopt);
  EXPECT_EQ(rect_from_at_size(entries[2]), std::nullopt) << "an infinite coordinate";
}

TEST(SchReaders, NodeAt) {
  auto t1 = parse("(j (at 1 2 x))");
  // Only the angle has a default. A missing y, as in (at 1), makes the whole position absent.
  EXPECT_EQ(node_at(t1.root()), (ItemAt{1, 2, 0})) << "an unreadable angle is 0";
  auto t2 = parse("(j (at 1 2 45.5))");
  EXPECT_EQ(node_at(t2.root()), (ItemAt{1, 2, 45.5}));
  auto t3 = parse("(j (at 1))");
  EXPECT_EQ(node_at(t3.root()), std::nullopt);
}

TEST(SchReaders, LabelsGroupedByKindWithDefaults) {
  auto tree = parse(
      "(kicad_sch (global_label \"G1\" (at 1 1 0)) (label \"L1\" (at 5 6 90) (uuid \"u1\"))"
      " (hierarchical_label \"H1\" (at 2 2 180)) (label \"NOAT\") (label \"BADY\" (at 7 y 90)) (label)"
      " (label (nested) (at 1 2)) (global_label \"G2\" (at 3 3)))");
  // Labels come out grouped as local, global, hierarchical, in document order within a group, so
  // G1 follows the local labels although it stands first in the text. A label is kept even without
  // text or position. For BADY the unreadable y resets the whole position, so its x of 7 and angle
  // of 90 become 0 too.
  auto labels = read_labels(tree.root());
  std::vector<LabelItem> expected{
      {"L1", "u1", 5, 6, 90, LabelKind::local},     {"NOAT", std::nullopt, 0, 0, 0, LabelKind::local},
      {"BADY", std::nullopt, 0, 0, 0, LabelKind::local}, {"", std::nullopt, 0, 0, 0, LabelKind::local},
      {"", std::nullopt, 1, 2, 0, LabelKind::local},  {"G1", std::nullopt, 1, 1, 0, LabelKind::global},
      {"G2", std::nullopt, 3, 3, 0, LabelKind::global}, {"H1", std::nullopt, 2, 2, 180, LabelKind::hierarchical},
  };
  EXPECT_EQ(labels, expected);
}

TEST(SchReaders, PlacedSymbols) {
  auto tree = parse(
      "(kicad_sch (lib_symbols (symbol \"Device:R\" (lib_id \"x\") (at 0 0 0)))"
      " (symbol (lib_id \"Device:R\") (lib_name \"R_alt\") (at 10 20 90) (mirror xy) (unit 2.9) (uuid \"s1\")"
      "   (property \"Reference\" \"R1\") (property \"Value\") (property \"Value\" \"second\")"
      "   (property private \"Footprint\" \"F\"))"
      " (symbol (lib_id \"Device:C\") (at 1 2) (mirror x) (unit -2))"
      " (symbol (lib_id \"Device:C\") (at 1 2 0) (mirror y) (unit 1e20))"
      " (symbol (lib_id \"Device:C\") (at 1 2 0) (mirror yx) (unit nan))"
      " (symbol (lib_id \"Device:C\") (at 1 2 0) (unit z))"
      " (symbol (at 1 2 0)) (symbol (lib_id \"Device:C\")) (symbol (lib_id \"Device:C\") (at 1)))");
  // The unit is cut to a whole number and held in the range of 32 unsigned bits: 2.9 gives 2, -2
  // gives 0 and 1e20 gives 4294967295. The symbol under lib_symbols is a definition and is not
  // among the placed ones, although it has a lib_id and a position.
  auto syms = read_placed_symbols(tree.root());
  ASSERT_EQ(syms.size(), 5u) << "without lib_id or a readable at the symbol is left out";
  // The value is empty because the first "Value" property has none, although a second one does.
  // The footprint is empty because its property carries the private marker. The mirror word xy
  // sets both flags.
  PlacedSymbolItem first{"R1", "", "", "Device:R", "R_alt", "s1", 10, 20, 90, 2, true, true};
  EXPECT_EQ(syms[0], first) << "the first matching property decides; a private marker hides the name";
  EXPECT_EQ(syms[1].unit, 0u);
  EXPECT_TRUE(syms[1].mirror_x);
  EXPECT_FALSE(syms[1].mirror_y);
  EXPECT_EQ(syms[2].unit, 4294967295u);
  EXPECT_TRUE(syms[2].mirror_y);
  EXPECT_FALSE(syms[2].mirror_x);
  EXPECT_EQ(syms[3].unit, 0u) << "NaN";
  EXPECT_FALSE(syms[3].mirror_x || syms[3].mirror_y) << "any other word sets neither";
  EXPECT_EQ(syms[4].unit, 1u) << "an unreadable unit is 1";
}

// Of each child a placed symbol's record reads, the first of its name
// decides, even when it does not read and a later one would.
TEST(SchReaders, PlacedSymbolsTakeTheFirstChildOfEachName) {
  auto tree = parse(
      "(kicad_sch"
      " (symbol (lib_id \"A\") (lib_id \"B\") (at 1 2 0) (at 3 4 90) (unit 2) (unit 3) (uuid \"u1\") (uuid \"u2\")"
      "   (mirror x) (mirror y) (lib_name \"N1\") (lib_name \"N2\") (property \"Footprint\" \"F1\")"
      "   (property \"Reference\" \"R1\") (property \"Footprint\" \"F2\") (property \"Reference\" \"R2\"))"
      " (symbol (lib_id) (lib_id \"B\") (at 1 2 0))"
      " (symbol (lib_id \"C\") (at 1) (at 1 2 0))"
      " (symbol (lib_id \"D\") (at 5 6 0) (unit z) (unit 4) (convert z) (body_style 2) (uuid) (uuid \"u3\")))");
  // The second symbol is left out for its empty first lib_id and the third for its incomplete
  // first position; a good one later in the list rescues neither.
  auto syms = read_placed_symbols(tree.root());
  ASSERT_EQ(syms.size(), 2u);
  PlacedSymbolItem a{"R1", "", "F1", "A", "N1", "u1", 1, 2, 0, 2, true, false};
  EXPECT_EQ(syms[0], a);
  EXPECT_EQ(syms[1].lib_id, "D");
  EXPECT_EQ(syms[1].unit, 1u) << "an unreadable first unit is 1, whatever follows";
  EXPECT_EQ(syms[1].body_style, 2u) << "an unreadable convert gives way to body_style";
  EXPECT_EQ(syms[1].uuid, std::nullopt);
}

TEST(SchReaders, JunctionPoints) {
  struct Case {
    std::string name;
    std::vector<SegmentItem> segments;
    std::vector<Point> expected;
  };
  // With a tolerance of 0.01, ends that meet ends give no T point. An end on another segment's
  // inside does, and it keeps its own coordinates: (5, 0.005) is not moved onto the line at y = 0.
  // In the third case the end at x = 5.005 is within 0.01 of the point already found at x = 5.
  std::vector<Case> cases{
      {"end to end", {{std::nullopt, 0, 0, 10, 0}, {std::nullopt, 10, 0, 10, 10}}, {}},
      {"tee on horizontal", {{std::nullopt, 0, 0, 10, 0}, {std::nullopt, 5, 0.005, 5, 10}}, {{5, 0.005}}},
      {"second tee within tolerance adds nothing",
       {{std::nullopt, 0, 0, 10, 0}, {std::nullopt, 5, 0, 5, 10}, {std::nullopt, 5.005, 0, 5, -10}},
       {{5, 0}}},
      {"tee on vertical", {{std::nullopt, 0, 0, 0, 10}, {std::nullopt, 0, 4, 8, 4}}, {{0, 4}}},
      {"diagonal never", {{std::nullopt, 0, 0, 10, 10}, {std::nullopt, 5, 5, 5, 20}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(wire_junction_points(c.segments, 0.01), c.expected) << c.name;
}

namespace {

// The T points by their definition: every pair of segments looked at.
std::vector<Point> t_points_by_scan(const std::vector<SegmentItem>& segments, double t) {
  // Points are collected in segment order, the first end before the second. Of several points near
  // each other the first one found stays, so a faster search has to keep this order to give an
  // equal list.
  std::vector<Point> out;
  for (std::size_t p = 0; p < segments.size(); ++p) {
    const SegmentItem& s = segments[p];
    for (Point e : {Point{s.x1, s.y1}, Point{s.x2, s.y2}}) {
      for (std::size_t q = 0; q < segments.size(); ++q) {
        if (q == p || !segment_inside(segments[q], e, t)) continue;
        bool seen = false;
        for (const Point& r : out) seen = seen || points_near(r, e, t);
        if (!seen) out.push_back(e);
      }
    }
  }
  return out;
}

// Segments on a 0.005 mm lattice near a few lines, so that ends meet, fall
// on insides and miss them by about the tolerance; with slanted, zero-length,
// not-a-number and far-away ones among them.
std::vector<SegmentItem> lattice_segments(std::mt19937& rng, std::size_t n) {
  std::uniform_int_distribution<int> line(0, 6), step(-3, 3), length(0, 8), kind(0, 19);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<SegmentItem> out;
  for (std::size_t i = 0; i < n; ++i) {
    // The offsets run from -0.015 to 0.015, so two ends meant for the same crossing lie 0 to 0.03
    // apart on an axis, on both sides of the tolerance of 0.01 the tests use.
    const double a = 2.54 * line(rng) + 0.005 * step(rng), b = 2.54 * line(rng) + 0.005 * step(rng);
    const double l = 1.27 * length(rng);
    switch (kind(rng)) {
      case 0: out.push_back({std::nullopt, a, b, a + l, b + l}); break;  // slanted
      case 1: out.push_back({std::nullopt, a, nan, a, b}); break;
      case 2: out.push_back({std::nullopt, 1e300, b, 1e300, b + l}); break;
      case 3: out.push_back({std::nullopt, a, -1e9, a, 1e9}); break;  // longer than the grid walks
      // The remaining sixteen of twenty draws give straight segments, with a second draw choosing
      // the direction. Vertical ones run towards larger y and horizontal ones towards smaller x,
      // so code that takes the first end for the lower one fails here. A length of 0 makes a
      // segment of a single point.
      default:
        if (kind(rng) % 2) out.push_back({std::nullopt, a, b, a, b + l});
        else out.push_back({std::nullopt, a + l, b, a, b});
    }
  }
  return out;
}

}  // namespace

TEST(SchReaders, SegmentInsideIsItsInteriorOnly) {
  struct Case {
    Point p;
    SegmentItem s;
    bool inside;
  };
  // The interior leaves out the ends together with their tolerance: (10.005, 0) is within 0.01 of
  // the end at 10 and is not inside. The vertical case is given from y = 10 down to 0, so the
  // order of the ends must not matter.
  const std::vector<Case> cases = {
      {{5, 0}, {std::nullopt, 0, 0, 10, 0}, true},
      {{0, 0}, {std::nullopt, 0, 0, 10, 0}, false},
      {{10.005, 0}, {std::nullopt, 0, 0, 10, 0}, false},
      {{0, 3}, {std::nullopt, 0, 10, 0, 0}, true},
      {{1, 1}, {std::nullopt, 0, 0, 2, 2}, false},  // a slanted segment has no interior here
  };
  for (const Case& c : cases) EXPECT_EQ(segment_inside(c.s, c.p, 0.01), c.inside) << c.p.x << "," << c.p.y;
}

TEST(SchReaders, WireGridAnswersAsAScanDoes) {
  constexpr double t = 0.01;
  std::mt19937 rng(20261217);
  for (int round = 0; round < 40; ++round) {
    const std::vector<SegmentItem> segments = lattice_segments(rng, 60);
    const WireGrid grid(segments, t);
    // Comparing the vectors checks the order of the points and which of several near ones was
    // kept, not just the places.
    ASSERT_EQ(wire_junction_points(segments, t), t_points_by_scan(segments, t)) << "round " << round;
    std::uniform_int_distribution<int> line(0, 6), step(-3, 3);
    for (int k = 0; k < 200; ++k) {
      // Probes use the same lattice as the segments, so many fall on or just beside one. The shift
      // by 0, 1.27 or 2.54 in x also puts some halfway between two of the vertical lines.
      const Point p{2.54 * line(rng) + 0.005 * step(rng) + 1.27 * (k % 3), 2.54 * line(rng) + 0.005 * step(rng)};
      std::size_t touching = 0;
      // Pairs of segment index and end, 0 for the first end and 1 for the second. A segment of
      // zero length near the probe gives both pairs.
      std::set<std::pair<std::size_t, std::size_t>> ends;
      for (std::size_t i = 0; i < segments.size(); ++i) {
        touching += segment_touches(segments[i], p, t) ? 1 : 0;
        if (points_near({segments[i].x1, segments[i].y1}, p, t)) ends.insert({i, 0});
        if (points_near({segments[i].x2, segments[i].y2}, p, t)) ends.insert({i, 1});
      }
      ASSERT_EQ(grid.count_touching(p), touching) << "round " << round << " probe " << k;
      // The second argument caps the count: five touching segments give 2 and one gives 1. A
      // caller that needs to know only whether there are at least two can use it.
      ASSERT_EQ(grid.count_touching(p, 2), std::min<std::size_t>(touching, 2));
      std::set<std::pair<std::size_t, std::size_t>> found;
      // The ends found are compared as a set, so the order in which the grid offers them is left
      // open.
      grid.visit_ends_near(p, [&](std::size_t j, std::size_t end) { return found.insert({j, end}).second; });
      ASSERT_EQ(found, ends);
    }
  }
}

TEST(SchReaders, TPointsOfTheNewestSegmentKeepEveryDotASheetWidePassWould) {
  // A caller adding wires one at a time puts a dot at each T point that has
  // none near: after the first sheet-wide pass, the T points of the newest
  // wire alone give the same dots in the same order.
  constexpr double t = 0.01;
  std::mt19937 rng(7);
  for (int round = 0; round < 30; ++round) {
    const std::vector<SegmentItem> all = lattice_segments(rng, 50);
    const std::size_t first = 20;
    std::vector<Point> by_pass, by_newest;
    // Each point is compared with the dots placed so far, including those added earlier in the
    // same call, so two near points from one list leave one dot.
    auto add_missing = [&](std::vector<Point>& dots, const std::vector<Point>& points) {
      for (const Point& p : points) {
        bool present = false;
        for (const Point& d : dots) present = present || points_near(d, p, t);
        if (!present) dots.push_back(p);
      }
    };
    WireGrid grid(std::span<const SegmentItem>(all).first(first), t);
    add_missing(by_newest, wire_junction_points(grid));
    for (std::size_t k = first; k < all.size(); ++k) {
      // The segment has to be in the grid before its T points are asked for, and k is its index
      // there only because the grid began with the first 20 and takes the rest in order. The
      // answer must cover older ends on the new wire's inside as well as the new wire's own ends,
      // as the sheet-wide pass finds both.
      grid.add(all[k]);
      add_missing(by_newest, t_points_of(grid, k));
    }
    std::vector<SegmentItem> prefix(all.begin(), all.begin() + first);
    add_missing(by_pass, wire_junction_points(prefix, t));
    for (std::size_t k = first; k < all.size(); ++k) {
      prefix.push_back(all[k]);
      add_missing(by_pass, wire_junction_points(prefix, t));
    }
    ASSERT_EQ(by_newest, by_pass) << "round " << round;
  }
}

TEST(SchReaders, BoxGridVisitsEachOverlappingBoxOnce) {
  // The origin moves the cell borders and must not change an answer, so the same boxes and queries
  // run against each one.
  for (const double origin : {0.0, BoxGrid::kOffGridOrigin, -3.3}) {
    SCOPED_TRACE(origin);
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> at(-20, 20), size(0, 8);
    // Points and boxes on KiCad's 1.27 grid as well, on the sides of cells.
    auto lattice = [&](double v) { return std::round(v / 1.27) * 1.27; };
    BoxGrid grid(BoxGrid::kDefaultCell, origin);
    std::vector<GridBox> boxes;
    for (int i = 0; i < 300; ++i) {
      double x = at(rng), y = at(rng);
      if (i % 3 == 0) x = lattice(x), y = lattice(y);
      // Every fifth box has no width, which makes it a vertical line that must still be found.
      GridBox b{x, y, x + size(rng) * (i % 5 == 0 ? 0 : 1), y + size(rng)};
      if (i % 37 == 0) b = {-1e12, y, 1e12, y};  // kept aside, offered to every question
      if (i % 53 == 0) b.max_x = std::numeric_limits<double>::quiet_NaN();  // never found
      boxes.push_back(b);
      // Ids are the insertion positions counted from 0, and boxes kept aside or never found use up
      // an id as well. The scan below relies on that when it compares ids with indexes into boxes.
      EXPECT_EQ(grid.insert(b), static_cast<std::size_t>(i));
    }
    for (int k = 0; k < 300; ++k) {
      double x = at(rng), y = at(rng);
      // Every fiftieth query covers the whole field and far beyond it, so it spans many more cells
      // than there are boxes.
      GridBox q = k % 50 == 0 ? GridBox{-1e9, -1e9, 1e9, 1e9} : GridBox{x, y, x + size(rng), y + size(rng)};
      if (k % 4 == 1) {
        // Small queries round lattice points test boxes whose sides lie on or near the side of a
        // cell, where a box can be missed or met from two cells.
        x = lattice(x), y = lattice(y);
        q = point_box(Point{x, y}, 0.02);
      }
      // A multiset keeps repeats, so a box that spans several cells and is visited once per cell
      // fails the comparison; a plain set would hide it.
      std::multiset<std::size_t> visited;
      grid.visit(q, [&](std::size_t id) {
        visited.insert(id);
        return true;
      });
      std::multiset<std::size_t> expected;
      for (std::size_t i = 0; i < boxes.size(); ++i) {
        const GridBox& b = boxes[i];
        // The comparisons include equality, so boxes that only share a side overlap. With a NaN
        // side one of them is false, which keeps such a box out of the expected ids.
        if (b.min_x <= q.max_x && q.min_x <= b.max_x && b.min_y <= q.max_y && q.min_y <= b.max_y) expected.insert(i);
      }
      ASSERT_EQ(visited, expected) << "query " << k;
    }
  }
}

TEST(SchReaders, LoadDocument) {
  // Failures are told apart by their cause: a file that is not there gives an Io error, a file
  // that can be read but holds an unclosed list gives a Parse error.
  auto doc = load_sexp_document(kFixtures + "/schematic/power.kicad_sch");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_TRUE(doc->root().has_head("kicad_sch"));
  EXPECT_EQ(doc->text.substr(0, 10), "(kicad_sch");
  auto missing = load_sexp_document(kFixtures + "/schematic/none.kicad_sch");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(missing.error().find<SexpError>());
  EXPECT_NE(missing.error().find<SexpError>()->as<SexpError::Io>(), nullptr);
  sexp::testing::TempDir dir;
  sexp::testing::write_file(dir / "bad.kicad_sch", "(kicad_sch (wire");
  auto bad = load_sexp_document(dir / "bad.kicad_sch");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find<SexpError>()->as<SexpError::Parse>(), nullptr);
}

TEST(LibPins, ReadPinAndUnitFilter) {
  // The third pin has only one coordinate and is left out of both results. The second has a
  // position and nothing else, and is kept with defaults.
  auto tree = parse(
      "(symbol \"X\" (pin input line (at 1 2 90) (length 2.54) (name \"A\") (number \"1\"))"
      " (pin (at 1 2)) (pin output line (at 1))"
      " (symbol \"X_0_1\" (pin passive line (at 0 0 0) (number \"shared\")))"
      " (symbol \"X_1_1\" (pin passive line (at 0 0 0) (number \"u1\")))"
      " (symbol \"X_2_1\" (pin passive line (at 0 0 0) (number \"u2\"))"
      "   (symbol \"X_1_1\" (pin passive line (at 0 0 0) (number \"nested\"))))"
      " (symbol \"plain\" (pin passive line (at 0 0 0) (number \"nounit\"))))");
  auto all = read_all_symbol_pins(tree.root());
  std::vector<std::string> numbers;
  for (const auto& p : all) numbers.push_back(p.number);
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "", "shared", "u1", "u2", "nested", "nounit"}));
  EXPECT_EQ(all[0], (LibPinItem{"1", "A", "input", 1, 2, 90, 2.54}));
  EXPECT_EQ(all[1], (LibPinItem{"", "", "", 1, 2, 0, 0})) << "defaults";
  numbers.clear();
  // For unit 2 only "u1" falls away. Unit 0 is common to all units, so "shared" stays, and "plain"
  // stays because its name holds no unit. "nested" sits in an X_1_1 inside X_2_1 and is kept with
  // its parent.
  for (const auto& p : read_symbol_pins(tree.root(), 2)) numbers.push_back(p.number);
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "", "shared", "u2", "nested", "nounit"}))
      << "nested definitions are not filtered again";

  struct UnitCase {
    std::string name;
    std::optional<std::uint32_t> unit;
  };
  // The unit is the number before the last underscore, and the part after it must be a number too:
  // A_B_7_1 gives 7 and R_x_1 gives nothing. A plus sign is accepted; a minus sign, a space or an
  // empty part is not. 4294967295 is the largest value that fits, one more is refused.
  std::vector<UnitCase> units{{"Device:R_1_1", 1}, {"Device:R_0_1", 0}, {"_2_1", 2},        {"R_1", std::nullopt},
                              {"R_x_1", std::nullopt}, {"R_+3_+1", 3},  {"R_-1_1", std::nullopt}, {"R__1", std::nullopt},
                              {"R_1_", std::nullopt}, {"R_4294967296_1", std::nullopt}, {"R_4294967295_1", 4294967295u},
                              {"A_B_7_1", 7},          {"R_1 _1", std::nullopt}};
  for (const auto& c : units) EXPECT_EQ(parse_unit_number(c.name), c.unit) << c.name;
}

// KiCad draws a symbol in one of its body styles (De Morgan alternates): the
// definitions of the other style are not on the sheet.
TEST(LibPins, BodyStylesAndHiddenPins) {
  auto tree = parse(
      "(symbol \"X\" (symbol \"X_0_0\" (pin power_in line (at 0 0 0) hide (number \"both\")))"
      " (symbol \"X_1_1\" (pin input line (at 0 0 0) (hide yes) (number \"normal\")))"
      " (symbol \"X_1_2\" (pin input line (at 0 0 0) (hide no) (number \"alternate\"))))");
  // Lists the pins of unit 1 in the given body style, with a star after a hidden one. A bare hide
  // and (hide yes) both hide the pin, (hide no) does not.
  auto numbers = [&](std::uint32_t style) {
    std::vector<std::string> out;
    for (const auto& p : read_symbol_pins(tree.root(), 1, style)) out.push_back(p.number + (p.hidden ? "*" : ""));
    return out;
  };
  // The last number of a definition's name is its body style, and 0 there belongs to every style,
  // so the pin of X_0_0 appears in both lists.
  EXPECT_EQ(numbers(1), (std::vector<std::string>{"both*", "normal*"}));
  EXPECT_EQ(numbers(2), (std::vector<std::string>{"both*", "alternate"}));

  auto placed = parse("(kicad_sch (symbol (lib_id \"X\") (at 0 0 0) (convert 2))"
                      " (symbol (lib_id \"X\") (at 0 0 0) (body_style 2)) (symbol (lib_id \"X\") (at 0 0 0)))");
  std::vector<std::uint32_t> styles;
  // Both convert and body_style give the style; a symbol with neither has style 1.
  for (const auto& s : read_placed_symbols(placed.root())) styles.push_back(s.body_style);
  EXPECT_EQ(styles, (std::vector<std::uint32_t>{2, 2, 1}));
}

// A hidden power input of an ordinary part joins the global net of its name,
// as KiCad's own invisible power pins do; a visible one or one without a name
// names nothing.
TEST(LibPins, HiddenPowerPinsNameTheirNets) {
  auto tree = parse(
      "(kicad_sch (lib_symbols"
      " (symbol \"L:GATE\" (symbol \"GATE_0_1\" (pin power_in line (at 0 2.54 270) (length 0) hide (name \"VCC\"))"
      "   (pin power_in line (at 0 -2.54 90) (length 0) (hide yes) (name \"GND\"))"
      "   (pin power_in line (at 2.54 0 180) (length 0) (name \"VDD\"))"
      "   (pin power_in line (at -2.54 0 0) (length 0) (hide yes) (name \"~\"))))"
      " (symbol \"power:GND\" (power) (symbol \"GND_0_1\" (pin power_in line (at 0 0 270) (length 0) hide (name \"GND\")))))"
      " (symbol (lib_id \"L:GATE\") (at 10 10 0) (uuid \"u1\") (property \"Reference\" \"U1\"))"
      " (symbol (lib_id \"power:GND\") (at 50 50 0) (uuid \"p1\") (property \"Reference\" \"#PWR01\")"
      "   (property \"Value\" \"GND\")))");
  auto entries = power_symbol_net_labels(tree.root());
  // GATE is placed before the power symbol but its entries come after it. Library y points up and
  // sheet y points down, so the pin at 2.54 lands at 10 - 2.54 = 7.46 and the one at -2.54 at
  // 12.54. The visible VDD pin and the pin named "~" add nothing.
  EXPECT_EQ(entries, (std::vector<LabelItem>{{"GND", "p1", 50, 50, 0, LabelKind::power},
                                             {"VCC", "u1", 10, 7.46, 0, LabelKind::power, PowerSource::hidden_pin},
                                             {"GND", "u1", 10, 12.54, 0, LabelKind::power, PowerSource::hidden_pin}}))
      << "power symbols first, then the hidden pins of other parts";
}

// A power symbol names its net by its Value from format 20230221 on, an empty
// Value too; an older file's by its power pin's name, as KiCad reads both.
TEST(LibPins, PowerSymbolsAreNamedByValueOrByPinAsTheFormatSays) {
  struct Case {
    const char* version;  // none: no (version ...)
    const char* value;
    const char* named;
  };
  // 20230220 and 20230221 stand on either side of the change: an empty Value gives way to the
  // pin's name before it, and from it on an empty Value stays empty. A file without a version is
  // read by Value, like a new one.
  const std::vector<Case> cases{
      {"20211123", "+3.3V", "+3V3"}, {"20230121", "+3.3V", "+3V3"}, {"20230220", "", "+3V3"},
      {"20230221", "+3.3V", "+3.3V"}, {"20250114", "+3.3V", "+3.3V"}, {"20260306", "", ""},
      {nullptr, "+3.3V", "+3.3V"},
  };
  for (const Case& c : cases) {
    const std::string version = c.version ? std::string(" (version ") + c.version + ")" : std::string();
    // The Value and the pin's name are spelled differently, +3.3V and +3V3, so the resulting text
    // shows which of the two was used.
    auto tree = parse("(kicad_sch" + version +
                      " (lib_symbols (symbol \"power:+3.3V\" (power) (symbol \"+3.3V_1_1\""
                      "   (pin power_in line (at 0 0 90) (length 0) hide (name \"+3V3\")))))"
                      " (symbol (lib_id \"power:+3.3V\") (at 20 20 0) (uuid \"p1\") (property \"Reference\" \"#PWR01\")"
                      "   (property \"Value\" \"" +
                      c.value + "\")))");
    const std::vector<LabelItem> entries = power_symbol_net_labels(tree.root());
    ASSERT_EQ(entries.size(), 1u) << (c.version ? c.version : "no version");
    EXPECT_EQ(entries[0].text, c.named) << (c.version ? c.version : "no version") << " Value '" << c.value << "'";
  }
}

TEST(LibPins, PinPositionsAndOutwardAngles) {
  struct Case {
    LibPinItem pin;
    SymbolPlacement at;
    Point position;
    int outward;
  };
  auto pin = [](double x, double y, double angle) { return LibPinItem{"1", "", "", x, y, angle, 2.54}; };
  // The position is mirrored, turned, flipped to the sheet's downward y, moved and rounded to four
  // decimals. A pin at (2.54, 0) turned by 90 becomes (0, 2.54) and lands at y = 50 - 2.54 =
  // 47.46. The pin's angle points into the body, so the outward one is opposite: 0 + 180 + 90 =
  // 270. Mirroring in y negates x, which gives 97.46 and turns 180 into 0.
  std::vector<Case> cases{
      {pin(2.54, 0, 0), {100, 50, 0, false, false}, {102.54, 50}, 180},
      {pin(2.54, 0, 0), {100, 50, 90, false, false}, {100, 47.46}, 270},
      {pin(2.54, 0, 0), {100, 50, 0, false, true}, {97.46, 50}, 0},
      {pin(0, 2.54, 270), {100, 50, 0, false, false}, {100, 47.46}, 90},
      {pin(0, 2.54, 270), {100, 50, 0, true, false}, {100, 52.54}, 270},
      {pin(0, 2.54, 90), {100, 50, 180, false, false}, {100, 52.54}, 90},
      {pin(-1.00004, 0.00004, 180), {1, 0, 0, false, false}, {0, 0}, 0},
      {pin(1.23456, 0, 0), {0, 0, 270, false, false}, {0, 1.2346}, 90},
  };
  for (const auto& c : cases) {
    Point p = pin_position(c.pin, c.at);
    EXPECT_EQ(p, c.position) << c.pin.x << "," << c.pin.y << " at " << c.at.angle;
    // Negative zero compares equal to zero, so the comparison above cannot see it. The case that
    // starts at -1.00004 rounds to zero from just below and would show it.
    EXPECT_FALSE(std::signbit(p.x) || std::signbit(p.y)) << "no negative zero";
    EXPECT_EQ(pin_outward_angle(c.pin, c.at), c.outward) << c.pin.angle << " at " << c.at.angle;
  }
}

TEST(LibPins, FindLibSymbolAndPowerNets) {
  auto doc = load_sexp_document(kFixtures + "/schematic/power.kicad_sch");
  ASSERT_TRUE(doc);
  auto nets = collect_net_labels(doc->root());
  // KiCad names the net of a power symbol with an empty Value as well ("~" in
  // KiCad 9's netlist); a power_out pin names none.
  ASSERT_EQ(nets.size(), 3u) << "one label, two GND points; power_out gives none";
  EXPECT_EQ(nets[0].text, "SIG");
  EXPECT_EQ(nets[1], (LabelItem{"GND", "0f0e0d0c-0000-4000-8000-000000000020", 100, 60, 0, LabelKind::power}));
  EXPECT_EQ(nets[2], (LabelItem{"", "0f0e0d0c-0000-4000-8000-000000000021", 110, 60, 90, LabelKind::power}));

  auto lib = sexp_children_named(*sexp_find_child(doc->root(), "lib_symbols"), "symbol");
  PlacedSymbolItem sym;
  sym.lib_id = "Device:R";
  ASSERT_TRUE(sexp_find_lib_symbol(lib, sym));
  // Once lib_name is set, the lib_id that matched a line earlier no longer helps.
  sym.lib_name = "R";
  EXPECT_FALSE(sexp_find_lib_symbol(lib, sym)) << "a lib_name is the only name sought";
  EXPECT_FALSE(sexp_find_lib_symbol({}, sym));
}

TEST(SymbolBounds, LibraryShapes) {
  struct Case {
    std::string name;
    std::string symbol;
    BoundingBox expected;
  };
  // A pin adds the point where a wire connects: the one at y = 7.62 raises the box above the
  // rectangle's 5.08. Shapes lose just their unreadable or infinite points, so a text box with an
  // infinite corner still adds its start, while a circle without a radius adds nothing. Three arc
  // points in a line define no circle, and the box of the points themselves is expected. Property
  // positions do not count.
  std::vector<Case> cases{
      {"rectangle and outer pin end",
       "(symbol \"S\" (rectangle (start -2.54 -5.08) (end 2.54 5.08)) (pin passive line (at 0 7.62 270) (length 2.54)))",
       {true, -2.54, -5.08, 2.54, 7.62}},
      {"circle", "(symbol \"S\" (circle (center 0 0) (radius 1)) (circle (center 9 9)))", {true, -1, -1, 1, 1}},
      {"arc over the top", "(symbol \"S\" (arc (start 1 0) (mid 0 1) (end -1 0)))", {true, -1, 0, 1, 1}},
      {"arc given the other way", "(symbol \"S\" (arc (start -1 0) (mid 0 1) (end 1 0)))", {true, -1, 0, 1, 1}},
      {"arc in line", "(symbol \"S\" (arc (start 0 0) (mid 1 1) (end 2 2)))", {true, 0, 0, 2, 2}},
      {"polyline skips unreadable points",
       "(symbol \"S\" (polyline (pts (xy 0 0) (xy q 9) (xy 3 -1))) (bezier (pts (xy -1 0))))", {true, -1, -1, 3, 0}},
      {"text box and infinite points", "(symbol \"S\" (text_box (start 0 0) (end 4 inf)) (text_box (start 1 2)))",
       {true, 0, 0, 1, 2}},
      {"nothing readable", "(symbol \"S\" (property \"Reference\" \"R\" (at 50 50 0)))", {}},
  };
  for (const auto& c : cases) {
    auto tree = parse(c.symbol);
    BoundingBox box = lib_symbol_unit_bounds(tree.root(), 1);
    EXPECT_EQ(box.found, c.expected.found) << c.name;
    // Without a find the coordinates carry no meaning, so only the flag is compared.
    if (!box.found) continue;
    EXPECT_NEAR(box.min_x, c.expected.min_x, 1e-12) << c.name;
    EXPECT_NEAR(box.min_y, c.expected.min_y, 1e-12) << c.name;
    EXPECT_NEAR(box.max_x, c.expected.max_x, 1e-12) << c.name;
    EXPECT_NEAR(box.max_y, c.expected.max_y, 1e-12) << c.name;
  }
}

TEST(SymbolBounds, UnitsAndPlacement) {
  auto tree = parse(
      "(symbol \"S\" (symbol \"S_0_1\" (rectangle (start -1 -2) (end 1 2)))"
      " (symbol \"S_2_1\" (rectangle (start 10 10) (end 20 20))))");
  // S_0_1 belongs to unit 0 and counts for every unit, which is why unit 1 has a box although no
  // definition is its own.
  BoundingBox unit1 = lib_symbol_unit_bounds(tree.root(), 1);
  EXPECT_EQ(unit1, (BoundingBox{true, -1, -2, 1, 2})) << "unit 2's drawing is left out";
  EXPECT_EQ(lib_symbol_unit_bounds(tree.root(), 2).max_x, 20);
  PlacedSymbolItem sym;
  sym.x = 100, sym.y = 50, sym.angle = 90, sym.unit = 1;
  // A quarter turn swaps the half sizes 1 and 2, so the box reaches 2 to each side of x = 100 and
  // 1 to each side of y = 50.
  EXPECT_EQ(placed_symbol_bounds(tree.root(), sym), (BoundingBox{true, 98, 49, 102, 51}));
  auto empty = parse("(symbol \"E\")");
  EXPECT_FALSE(placed_symbol_bounds(empty.root(), sym).found);
}
