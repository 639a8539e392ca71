// The layer table and the counts of a board as KiCad's loader reads them,
// in the formats from KiCad 4 on. The cases are the tables KiCad 9 and 10
// were seen to load or refuse; the real-KiCad program runs them through
// pcbnew again (board_counts_test.cpp there).
#include <gtest/gtest.h>

#include <map>

#include "board_test_util.hpp"
#include "tolvane_sexp/board_counts.hpp"
#include "tolvane_sexp/board_geometry.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_layers.hpp"
#include "tolvane_sexp/board_tables.hpp"

using namespace tolvane::sexp;
using tolvane::sexp::testing::parse_fixture;
using tolvane::sexp::testing::parse_text;

namespace {

// Pastes the version, the rows and the items into one board text, with the rows inside a single
// (layers ...) list and the items as siblings after it. Nothing is quoted here, so each case
// writes its own quotes and thereby chooses between a bare and a quoted name.
std::string board(std::string_view version, std::string_view rows, std::string_view items = "") {
  return "(kicad_pcb (version " + std::string(version) + ") (layers " + std::string(rows) + ") " + std::string(items) +
         ")";
}

// Three readers go over each table and must agree: the row by row table, board_copper_layer_total
// and board_copper_layer_count. Inner names follow the order of the copper rows and not their
// numbers: rows 0, 3, 4 and 31 come out as F.Cu, In1.Cu, In2.Cu and B.Cu, so number 3 does not
// become In3.Cu.
TEST(BoardLayerTable, CopperRowsAsKicadReadsThem) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> copper;  // KiCad's names of the copper rows, in table order
  };
  // For renamed rows the type tells what is copper: signal, power, jumper and mixed count, user
  // does not. The name can overrule it, as in the last case, where User.1 and User.2 are typed
  // signal and the count still stays at 2.
  const std::vector<Case> cases = {
      {"KiCad 5, renamed", board("20171130", "(0 Top signal) (1 Gnd_Plane power) (2 Pwr_Plane power) (31 Bottom signal) (44 Edge.Cuts user)"),
       {"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}},
      {"KiCad 5, inner rows skip numbers", board("20171130", "(0 Top signal) (3 Mid signal) (4 Mid2 signal) (31 Bottom signal)"),
       {"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}},
      {"KiCad 5, every copper type", board("20171130", "(0 F.Cu signal) (1 Jmp jumper) (2 Mx mixed) (31 B.Cu signal)"),
       {"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}},
      {"KiCad 4", board("4", "(0 Front signal) (31 Back signal) (37 F.SilkS user)"), {"F.Cu", "B.Cu"}},
      {"KiCad 8, a user name", board("20240108", "(0 \"F.Cu\" signal) (1 \"In1.Cu\" signal \"GND\") (2 \"In2.Cu\" signal) (31 \"B.Cu\" signal)"),
       {"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}},
      {"KiCad 9 numbers", board("20241229", "(0 \"F.Cu\" signal) (4 \"In1.Cu\" signal) (6 \"In2.Cu\" signal) (2 \"B.Cu\" signal) (25 \"Edge.Cuts\" user)"),
       {"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}},
      {"KiCad 6, rows not named by KiCad", board("20211014", "(0 \"Top\" signal) (1 \"Gnd\" power) (2 \"Pwr\" power) (31 \"Bot\" signal)"),
       {"F.Cu", "In1.Cu", "In2.Cu", "B.Cu"}},
      {"User.1 in a KiCad 5 table", board("20171130", "(0 F.Cu signal) (31 B.Cu signal) (50 User.1 user)"), {"F.Cu", "B.Cu"}},
      // As KiCad's multichannel demo has them.
      {"user layers typed signal", board("20241030", "(0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (39 \"User.1\" signal) (41 \"User.2\" signal)"),
       {"F.Cu", "B.Cu"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SexpTree t = parse_text(c.text);
    BoardLayerTable table = read_board_layer_table(t.root());
    // A table that is turned down carries its reason as text, so a failure here prints why.
    EXPECT_EQ(table.unreadable, std::nullopt) << table.unreadable.value_or("");
    std::vector<std::string> copper;
    for (const BoardLayer& l : table.layers)
      if (l.copper) copper.push_back(l.kicad_name);
    EXPECT_EQ(copper, c.copper);
    EXPECT_EQ(table.copper_count(), c.copper.size());
    // A readable count is a value with an empty reason; comparing the whole BoardCount checks both
    // halves at once.
    EXPECT_EQ(board_copper_layer_total(t.root()), (BoardCount{c.copper.size(), {}}));
    // The older reader of the table counts the same rows.
    EXPECT_EQ(board_copper_layer_count(t.root()), c.copper.size());
  }
}

// A refusal has to show in two places that agree: the table's unreadable reason, and a count
// without a value that carries the same text. The cases match only a fragment of each reason, so
// the wording around the fragment is free to change but the fragment is not.
TEST(BoardLayerTable, TablesKicadRefusesOrReadsOtherwiseAreUnreadable) {
  struct Case {
    const char* what;
    std::string text;
    std::string reason;  // part of the reason given
  };
  // Type and name are checked against each other in both directions: In1.Cu typed user is refused,
  // and so is F.SilkS typed signal. For a user row in a KiCad 5 table the name matters more than
  // the number, since number 50 is accepted above as User.1 and refused here as Extra.
  const std::vector<Case> cases = {
      {"three copper layers", board("20241229", "(0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (4 \"In1.Cu\" signal)"), "odd number"},
      {"no copper layer", board("20171130", "(44 Edge.Cuts user)"), "no copper"},
      {"a copper name typed user", board("20171130", "(0 F.Cu signal) (1 In1.Cu user) (2 In2.Cu signal) (31 B.Cu signal)"),
       "names a copper layer"},
      {"back copper typed user", board("20241229", "(0 \"F.Cu\" signal) (2 \"B.Cu\" user)"), "names a copper layer"},
      {"silkscreen typed signal", board("20241229", "(0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (5 \"F.SilkS\" signal)"),
       "not copper"},
      {"a layer KiCad does not know", board("20241229", "(0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (39 \"Foo\" user)"),
       "does not know"},
      {"a KiCad 5 user layer beyond its table", board("20171130", "(0 F.Cu signal) (31 B.Cu signal) (50 Extra user)"),
       "does not know"},
      // KiCad reads these as 3 and 5 copper layers, with names it moves.
      {"back row second", board("20211014", "(0 \"F.Cu\" signal) (31 \"B.Cu\" signal) (5 \"In5.Cu\" signal) (6 \"In6.Cu\" signal)"),
       "order"},
      {"six rows, back second", board("20171130", "(0 F.Cu signal) (31 B.Cu signal) (1 In1.Cu signal) (2 In2.Cu signal) (3 In3.Cu signal) (4 In4.Cu signal)"),
       "order"},
      {"no table", "(kicad_pcb (version 20171130))", "no layer table"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SexpTree t = parse_text(c.text);
    BoardLayerTable table = read_board_layer_table(t.root());
    // This has to stop the test, because the lines below dereference the optional.
    ASSERT_TRUE(table.unreadable);
    EXPECT_NE(table.unreadable->find(c.reason), std::string::npos) << *table.unreadable;
    BoardCount count = board_copper_layer_total(t.root());
    EXPECT_FALSE(count.value);
    EXPECT_EQ(count.unavailable, *table.unreadable);
  }
}

// Items name their layers in the board's own words, so the table must lead from a written name to
// a row, and from the row to a side. A name that is not copper yields no side at all, which
// callers must keep apart from inner.
TEST(BoardLayerTable, ItemLayersByTheNamesTheBoardGivesThem) {
  SexpTree t = parse_fixture("kicad5-pcb-20171130/kicad5.kicad_pcb");
  BoardLayerTable table = read_board_layer_table(t.root());
  ASSERT_FALSE(table.unreadable);
  EXPECT_EQ(table.copper_side("Top"), CopperSide::front);
  EXPECT_EQ(table.copper_side("Bottom"), CopperSide::back);
  EXPECT_EQ(table.copper_side("Gnd_Plane"), CopperSide::inner);
  // KiCad's own names still mean the same rows.
  EXPECT_EQ(table.copper_side("B.Cu"), CopperSide::back);
  // Looking up KiCad's name returns the row under the name the file gave it, so both names lead to
  // one row and neither hides the other.
  EXPECT_EQ(table.find("In2.Cu")->name, "Pwr_Plane");
  EXPECT_EQ(table.copper_side("F.SilkS"), std::nullopt);

  // A KiCad 6 row's user name is another name for the row.
  SexpTree six = parse_text(board("20211014", "(0 \"F.Cu\" signal \"Top\") (31 \"B.Cu\" signal)"));
  EXPECT_EQ(read_board_layer_table(six.root()).copper_side("Top"), CopperSide::front);
}

// Each row's names as pcbnew 9 gives them (LSET::Name, BOARD::GetLayerName);
// the real-KiCad program asks pcbnew again (board_layer_names_test.cpp).
TEST(BoardLayerTable, RowsAreNamedAsPcbnewNamesThem) {
  // Each case picks one row by the name in its number-and-name pair and checks the names derived
  // from it. A user name wins as display name. Without one the format decides: F.SilkS is shown as
  // F.SilkS in a 20171130 board but as F.Silkscreen in a 20240108 board.
  struct Case {
    const char* what;
    std::string text;
    std::string row;  // the row's own name
    std::string kicad_name;
    std::optional<std::string> user_name;
    std::string display_name;
  };
  // In this format a rename replaces the layer's name in the second field, so the row GND has to
  // be traced back to In1.Cu by its place in the table, and GND doubles as its user name.
  const std::string five = "(0 Top signal) (1 GND power) (2 3V3 power) (31 Bottom signal hide) ";
  // Here the user name is a fourth field after the type, the very place where hide can stand. Only
  // the quotes tell the two apart: bare hide on B.Cu gives no user name, while a quoted "hide" on
  // F.Mask is one.
  const std::string eight =
      "(0 \"F.Cu\" signal) (1 \"In1.Cu\" power \"GND\") (2 \"In2.Cu\" signal) (31 \"B.Cu\" signal hide) ";
  const std::vector<Case> cases = {
      {"KiCad 5, renamed copper", board("20171130", five), "GND", "In1.Cu", "GND", "GND"},
      {"KiCad 5, a hidden copper layer", board("20171130", five), "Bottom", "B.Cu", "Bottom", "Bottom"},
      {"KiCad 5, a hidden mask", board("20171130", five + "(38 B.Mask user hide)"), "B.Mask", "B.Mask", std::nullopt,
       "B.Mask"},
      {"KiCad 5, its own silkscreen name", board("20171130", five + "(37 F.SilkS user)"), "F.SilkS", "F.SilkS",
       std::nullopt, "F.SilkS"},
      {"KiCad 8, a renamed inner layer", board("20240108", eight), "In1.Cu", "In1.Cu", "GND", "GND"},
      {"KiCad 8, a bare hide", board("20240108", eight), "B.Cu", "B.Cu", std::nullopt, "B.Cu"},
      {"KiCad 8, a quoted hide is a name", board("20240108", eight + "(39 \"F.Mask\" user \"hide\")"), "F.Mask",
       "F.Mask", "hide", "hide"},
      {"KiCad 8, no user name", board("20240108", eight + "(37 \"F.SilkS\" user)"), "F.SilkS", "F.SilkS",
       std::nullopt, "F.Silkscreen"},
      {"KiCad 9 numbers", board("20241229", "(0 \"F.Cu\" signal \"Component side\") (2 \"B.Cu\" signal) (17 \"Dwgs.User\" user)"),
       "Dwgs.User", "Dwgs.User", std::nullopt, "User.Drawings"},
      {"KiCad 9, renamed front", board("20241229", "(0 \"F.Cu\" signal \"Component side\") (2 \"B.Cu\" signal)"),
       "F.Cu", "F.Cu", "Component side", "Component side"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SexpTree t = parse_text(c.text);
    BoardLayerTable table = read_board_layer_table(t.root());
    EXPECT_EQ(table.unreadable, std::nullopt) << table.unreadable.value_or("");
    // The pointer aims into table.layers, so the table must stay alive and unchanged while it is
    // used. The find checks below compare addresses, which proves that the same row is found and
    // not merely one with equal names.
    const BoardLayer* row = nullptr;
    for (const BoardLayer& l : table.layers)
      if (l.name == c.row) row = &l;
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->kicad_name, c.kicad_name);
    EXPECT_EQ(row->user_name, c.user_name);
    EXPECT_EQ(row->display_name, c.display_name);
    // Each of the names finds the row, as pcbnew's BOARD::GetLayerID does.
    EXPECT_EQ(table.find(c.kicad_name), row);
    EXPECT_EQ(table.find(c.display_name), row);
    // This must hold for renamed rows too: In1.Cu shown as GND is still found by its standard
    // name.
    EXPECT_EQ(table.find(standard_layer_name(c.kicad_name)), row);
  }
  // The bare hide is no name anywhere: not a row's, not one that finds a row.
  SexpTree five_tree = parse_text(board("20171130", five + "(38 B.Mask user hide)"));
  // Both the copper row Bottom and the mask row carry a bare hide in this text, so the lookup
  // covers both kinds of row.
  EXPECT_EQ(read_board_layer_table(five_tree.root()).find("hide"), nullptr);
  // board_layer_table reads the same rows by a separate path, so it needs its own check that the
  // flag does not end up as a user name.
  for (const BoardLayerDefinition& d : board_layer_table(five_tree.root())) EXPECT_NE(d.user_name, "hide");
}

// Footprints and pads are compared as bare numbers, while nets and copper layers are compared as
// BoardCount with an empty reason, since those two can be unavailable on a board whose text
// parses.
TEST(BoardCounts, OlderBoardsAsKicadCountsThem) {
  struct Case {
    const char* fixture;
    // The order of these fields is the order of the numbers in the rows below: the KiCad 5 board
    // has 3 footprints, 7 pads, 5 named nets and 4 copper layers.
    std::size_t footprints, pads, nets, copper;
  };
  // As pcbnew 9 and 10 load them: GetFootprints, their Pads, the nets with a
  // name, GetCopperLayerCount.
  const std::vector<Case> cases = {
      {"kicad4-pcb-4/kicad4.kicad_pcb", 2, 4, 3, 2},
      {"kicad5-pcb-20171130/kicad5.kicad_pcb", 3, 7, 5, 4},
      {"legacy.kicad_pcb", 1, 2, 2, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    SexpTree t = parse_fixture(c.fixture);
    BoardCounts counts = read_board_counts(t.root());
    EXPECT_EQ(counts.footprints, c.footprints);
    EXPECT_EQ(counts.pads, c.pads);
    EXPECT_EQ(counts.nets, (BoardCount{c.nets, {}}));
    EXPECT_EQ(counts.copper_layers, (BoardCount{c.copper, {}}));
    // The older readers tools call count the same.
    EXPECT_EQ(footprint_nodes(t.root()).size(), c.footprints);
    EXPECT_EQ(board_pad_count(t.root()), c.pads);
    EXPECT_EQ(board_net_count(t.root()), c.nets);
    EXPECT_EQ(board_copper_layer_count(t.root()), c.copper);
  }
}

// What is counted is distinct names that are not empty. Net 0 with its empty name adds nothing,
// and GND declared under both 1 and 2 counts once.
TEST(BoardCounts, NetsTheFileCannotSettle) {
  const std::string rows = "(0 F.Cu signal) (31 B.Cu signal)";
  // This leaves the module and its pad open. A case appends the net clause and closes everything
  // itself: in "(net 5 X)))" the first parenthesis ends the net, the second the pad and the third
  // the module.
  const std::string pad = "(module R (layer F.Cu) (at 0 0) (pad 1 smd rect (at 0 0) (size 1 1) (layers F.Cu) ";
  struct Case {
    const char* what;
    std::string text;
    // No value means that the reader must decline to count. Zero is a real answer, as for the
    // board with no nets at all.
    std::optional<std::size_t> nets;
  };
  // Tracks and pads are treated differently: a segment on undeclared net 7 leaves the count at 1,
  // while a pad on undeclared net 5 leaves no count. In the 20260206 board the clauses themselves
  // supply the names, GND and VCC, and the repeated GND on the segment adds nothing. Declared
  // numbers mixed with a name-only pad cannot be settled either.
  const std::vector<Case> cases = {
      {"declared bare and quoted", board("20171130", rows, "(net 0 \"\") (net 1 GND) (net 2 \"Net-(R1-Pad1)\")"), 2},
      {"one name under two numbers", board("20171130", rows, "(net 0 \"\") (net 1 GND) (net 2 GND)"), 1},
      {"an empty name", board("20171130", rows, "(net 0 \"\") (net 1 \"\")"), 0},
      {"a track on an undeclared number", board("20171130", rows, "(net 0 \"\") (net 1 GND) (segment (net 7))"), 1},
      {"a pad naming an undeclared net", board("20171130", rows, "(net 0 \"\") (net 1 GND) " + pad + "(net 5 X)))"),
       std::nullopt},
      {"pads without a table", board("20171130", rows, pad + "(net 1 GND)))"), std::nullopt},
      {"KiCad 10's names", board("20260206", rows, pad + "(net \"GND\")) (pad 2 (net \"VCC\"))) (segment (net \"GND\"))"), 2},
      {"both forms", board("20241229", rows, "(net 0 \"\") (net 1 \"GND\") " + pad + "(net \"VCC\")))"), std::nullopt},
      {"no nets at all", board("20241229", rows), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SexpTree t = parse_text(c.text);
    BoardCount count = board_named_net_count(t.root());
    EXPECT_EQ(count.value, c.nets) << count.unavailable;
    // Value and reason exclude each other: a reason is present exactly when the value is missing.
    EXPECT_EQ(count.unavailable.empty(), c.nets.has_value());
  }
}

// The index offers two views that must match: net_by_pad goes from reference and pad number to a
// net, and pads_of_net from a net to its pad records. GND has two records here, one on C1 and one
// on J1.
TEST(BoardCounts, OldBoardsPadsTakeTheirSideFromTheLayerTable) {
  SexpTree t = parse_fixture("kicad5-pcb-20171130/kicad5.kicad_pcb");
  PadNetIndex index = footprint_pad_nets(t.root());
  EXPECT_EQ(index.skipped_pads, 0u);
  ASSERT_EQ(pads_of_net(index, "GND").size(), 2u);
  EXPECT_EQ(index.net_by_pad.at({"C1", "2"}), "GND");
  // Both flags start out false, so a record that is missing altogether fails the checks below just
  // as a wrong side or hole would.
  bool c1_back = false, j1_through = false;
  for (const PadRecord& p : pads_of_net(index, "GND")) {
    if (p.reference == "C1") c1_back = p.back;
    if (p.reference == "J1") j1_through = p.through_hole;
  }
  EXPECT_TRUE(c1_back);
  EXPECT_TRUE(j1_through);
  for (SexpNode fp : footprint_nodes(t.root())) {
    EXPECT_EQ(footprint_side(fp), kSideUnknown);  // by KiCad's names alone: (layer Top) is none of them
    // Given the table, the module's own layer name resolves to a copper row, so every footprint of
    // the fixture gets a side.
    EXPECT_NE(footprint_side(fp, read_board_layer_table(t.root())), kSideUnknown);
  }
}

// The extents and placement readers take KiCad 5's modules too, on the
// sides the layer table names, with arcs in KiCad 5's form (centre, start
// point, angle) measured as pcbnew loads them: the arc at (100, 100) from
// (110, 100) through 90 degrees ends at (100, 110).
TEST(BoardCounts, OldBoardsFootprintsHaveExtentsAndBoxes) {
  SexpTree t = parse_fixture("kicad5-pcb-20171130/kicad5.kicad_pcb");
  // The inventory and the outline reader walk the same modules separately, so each must take all
  // three and report nothing skipped.
  BoardInventory inv = board_inventory(t.root());
  EXPECT_EQ(count_items_by_kind(inv.items)["footprints"], 3u);
  EXPECT_EQ(inv.skipped_item_count, 0u);
  FootprintBoxes boxes = footprint_outline(t.root());
  ASSERT_EQ(boxes.boxes.size(), 3u);
  EXPECT_EQ(boxes.skipped, 0u);
  // Keying by reference makes the check independent of the order of the boxes. A box without a
  // reference would land under the empty key and fail the comparison.
  std::map<std::string, std::uint8_t> sides;
  for (const FootprintBox& b : boxes.boxes) sides[b.reference.value_or("")] = b.side;
  EXPECT_EQ(sides, (std::map<std::string, std::uint8_t>{{"C1", kSideBack}, {"J1", kSideFront}, {"R1", kSideFront}}));

  // The radius is 10 and the quarter arc touches 100 and 110 on both axes. Half the width of 0.1
  // is added on each side, which gives 99.95 and 110.05.
  SexpTree arc = parse_text("(gr_arc (start 100 100) (end 110 100) (angle 90) (layer Edge.Cuts) (width 0.1))");
  auto box = graphic_item_bounds(arc.root());
  ASSERT_TRUE(box);
  EXPECT_NEAR(box->min_x, 99.95, 1e-9);
  EXPECT_NEAR(box->min_y, 99.95, 1e-9);
  EXPECT_NEAR(box->max_x, 110.05, 1e-9);
  EXPECT_NEAR(box->max_y, 110.05, 1e-9);
  // Through 180 degrees it reaches the far side of its circle.
  SexpTree half = parse_text("(fp_arc (start 0 0) (end 2 0) (angle 180) (layer F.SilkS) (width 0))");
  auto half_box = graphic_item_bounds(half.root());
  ASSERT_TRUE(half_box);
  EXPECT_NEAR(half_box->min_x, -2, 1e-9);
  EXPECT_NEAR(half_box->max_y, 2, 1e-9);
  EXPECT_NEAR(half_box->min_y, 0, 1e-9);
}

}  // namespace
