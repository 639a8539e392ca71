/*
 * Exercises the readers that turn a parsed board into plain records: references, sides, positions,
 * ids, net names, track segments, and the indexes of pads by net and of items by uuid. Small texts
 * pin down single rules, while fixture boards of several KiCad generations run the readers on
 * whole boards. Net numbers are resolved through the table from board_nets, and old timestamps are
 * expected in the normalised form of item_uuid, in the segment list and the uuid index alike.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "board_test_util.hpp"
#include "tolvane_sexp/board_geometry.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/query.hpp"

using namespace tolvane::sexp;
using tolvane::sexp::testing::parse_fixture;
using tolvane::sexp::testing::parse_text;

namespace {

TEST(FootprintQueries, ReferenceSideAndPlacement) {
  struct Case {
    std::string text;
    std::optional<std::string> reference;
  };
  // A Reference property wins wherever it stands, and one without a value still blocks the fp_text
  // fallback, so the third row gives nothing. Spelling is case-sensitive, with a capital for the
  // property and a small letter for fp_text.
  std::vector<Case> refs = {
      {"(footprint (property \"Reference\" \"U1\") (fp_text reference \"U7\"))", "U1"},
      {"(footprint (fp_text reference \"U7\") (property \"Reference\" \"U1\"))", "U1"},
      {"(footprint (property \"Reference\") (fp_text reference \"U7\"))", std::nullopt},
      {"(footprint (property \"Reference\" \"\"))", ""},
      {"(footprint (fp_text Reference \"U7\"))", std::nullopt},
      {"(footprint (property \"reference\" \"U7\"))", std::nullopt},
      {"(footprint (fp_text reference U7))", "U7"},
  };
  for (const auto& c : refs) {
    SexpTree t = parse_text(c.text);
    EXPECT_EQ(footprint_reference(t.root()), c.reference) << c.text;
  }
  // Only the exact names F.Cu and B.Cu give a side; an inner layer, another case or a list in
  // place of the name is unknown.
  std::vector<std::pair<std::string, std::uint8_t>> sides = {
      {"(footprint (layer \"In1.Cu\"))", kSideUnknown}, {"(footprint (layer F.Cu))", kSideFront},
      {"(footprint (layer \"B.Cu\"))", kSideBack},      {"(footprint (layer (F.Cu)))", kSideUnknown},
      {"(footprint)", kSideUnknown},                     {"(footprint (layer \"f.Cu\"))", kSideUnknown}};
  for (const auto& [text, side] : sides) {
    SexpTree t = parse_text(text);
    EXPECT_EQ(footprint_side(t.root()), side) << text;
  }
  // A third value that is no number leaves the angle at 0, but nan refuses the whole position, as
  // inf does for a coordinate. With two at clauses the first one counts.
  std::vector<std::pair<std::string, std::optional<ItemAt>>> ats = {
      {"(x (at 10 20))", ItemAt{10, 20, 0}},      {"(x (at 10 20 abc))", ItemAt{10, 20, 0}},
      {"(x (at 10 20 -90))", ItemAt{10, 20, -90}}, {"(x (at 10))", std::nullopt},
      {"(x (at 10 inf))", std::nullopt},           {"(x (at 10 20 nan))", std::nullopt},
      {"(x (at (1) 20))", std::nullopt},           {"(x (at 1 2) (at 3 4))", ItemAt{1, 2, 0}}};
  for (const auto& [text, at] : ats) {
    SexpTree t = parse_text(text);
    EXPECT_EQ(item_at(t.root()), at) << text;
  }
}

// A uuid is returned as written. A tstamp is lower-cased and, if it has no dash, padded to twelve
// digits behind a zero prefix: 5E8F1234 ends as 00005e8f1234, while fourteen digits are kept
// whole. A uuid clause without a value falls back to the tstamp.
TEST(ItemUuid, UuidElseNormalisedTimestamp) {
  std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"(x (uuid \"Ab-1\"))", "Ab-1"},
      {"(x (uuid) (tstamp 5E8F1234))", "00000000-0000-0000-0000-00005e8f1234"},
      {"(x (tstamp AB-CD))", "ab-cd"},
      {"(x (tstamp \"\"))", "00000000-0000-0000-0000-000000000000"},
      {"(x (tstamp 1234567890ABCD))", "00000000-0000-0000-0000-1234567890abcd"},
      {"(x (tstamp))", std::nullopt},
      {"(x (uuid (y)))", std::nullopt},
      {"(x)", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    SexpTree t = parse_text(text);
    EXPECT_EQ(item_uuid(t.root()), want) << text;
  }
}

TEST(ItemNetName, BothClauseGenerations) {
  // A number is looked up in this table, so (net 5) gives VCC, and an undeclared 7 stays 7. A
  // quoted second value wins over the lookup, as 9 with SDA shows, but an unquoted one does not:
  // (net 5 bare) is still VCC.
  SexpTree board = parse_text("(kicad_pcb (net 0 \"\") (net 5 \"VCC\") (net 6 \"\"))");
  NetNameTable nets = board_nets(board.root());
  std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"(pad (net 0 \"\"))", std::nullopt}, {"(pad (net 5))", "VCC"},          {"(pad (net 7))", "7"},
      {"(pad (net \"\"))", std::nullopt},    {"(pad (net \"GND\"))", "GND"},     {"(pad (net 9 \"SDA\"))", "SDA"},
      {"(pad (net 0))", std::nullopt},       {"(pad (net 6))", std::nullopt},    {"(pad (net (x)))", std::nullopt},
      {"(pad (net))", std::nullopt},         {"(pad)", std::nullopt},            {"(pad (net 5 bare))", "VCC"},
  };
  for (const auto& [text, want] : cases) {
    SexpTree t = parse_text(text);
    EXPECT_EQ(item_net_name(t.root(), nets), want) << text;
  }
  // With an empty table the number itself is the answer. The temporary tree lives until the end of
  // the statement, long enough for the comparison.
  EXPECT_EQ(item_net_name(parse_text("(pad (net 5))").root(), {}), "5");
}

TEST(BoardQueries, FixtureFootprintsAndPads) {
  SexpTree t = parse_fixture("mixed_nets.kicad_pcb");
  EXPECT_EQ(footprint_nodes(t.root()).size(), 3u);
  EXPECT_EQ(board_pad_count(t.root()), 5u);
  // KiCad 5's (module ...) is a footprint as KiCad loads it.
  SexpTree legacy = parse_fixture("legacy.kicad_pcb");
  ASSERT_EQ(footprint_nodes(legacy.root()).size(), 1u);
  EXPECT_EQ(footprint_reference(footprint_nodes(legacy.root())[0]), "R1");
  EXPECT_EQ(board_pad_count(legacy.root()), 2u);
}

TEST(Segments, ReadSkipAndResolveNets) {
  SexpTree t = parse_fixture("mixed_nets.kicad_pcb");
  TrackSegments s = read_board_segments(t.root());
  EXPECT_EQ(s.skipped, 1u);  // the zero-width one
  ASSERT_EQ(s.segments.size(), 4u);
  EXPECT_EQ(s.segments[0].net, "GND");
  EXPECT_EQ(s.segments[0].uuid, "5e000000-0000-4000-8000-000000000001");
  EXPECT_EQ(s.segments[0].x2, 5);
  EXPECT_EQ(s.segments[0].width, 0.2);
  EXPECT_EQ(s.segments[1].net, "7");  // undeclared number stays as written
  EXPECT_EQ(s.segments[2].net, "+3V3");
  EXPECT_FALSE(s.segments[2].uuid);
  EXPECT_FALSE(s.segments[3].net);  // net 0
  // The negative width and the missing layer are counted as skipped; the segment nested in x is
  // neither read nor counted, so only direct children of the board matter.
  SexpTree bad = parse_text("(kicad_pcb (segment (start 0 0) (end 1 1) (width -0.2) (layer F.Cu)) "
                            "(segment (start 0 0) (end 1 1) (width 0.2)) (x (segment (start 0 0) (end 1 1) (width 1) (layer a))))");
  TrackSegments b = read_board_segments(bad.root());
  EXPECT_EQ(b.skipped, 2u);
  EXPECT_TRUE(b.segments.empty());
}

TEST(Segments, LegacyBoardResolvesNumberedNets) {
  SexpTree t = parse_fixture("legacy.kicad_pcb");
  TrackSegments s = read_board_segments(t.root());
  ASSERT_EQ(s.segments.size(), 1u);
  EXPECT_EQ(s.segments[0].net, "Net-(R1-Pad2)");
  // The id pcbnew 9 and 10 give the segment from its (tstamp 5E8F9999).
  EXPECT_EQ(s.segments[0].uuid, "00000000-0000-0000-0000-00005e8f9999");
  // KiCad 5 wrote simple net names bare, (net 1 GND): still a declaration.
  EXPECT_EQ(board_nets(t.root()), (NetNameTable{{"0", ""}, {"1", "GND"}, {"2", "Net-(R1-Pad2)"}}));
  EXPECT_FALSE(board_uses_net_names(t.root()));
}

// A KiCad 7 board names every item's id (tstamp <uuid>), unquoted: the
// segment and inventory readers answer the ids pcbnew 9 and 10 give (see the
// fixture's README).
TEST(Segments, KicadSevenBoardAnswersTstampIds) {
  SexpTree t = parse_fixture("kicad7-pcb-20221018/kicad7.kicad_pcb");
  TrackSegments s = read_board_segments(t.root());
  std::vector<std::string> ids;
  // An absent id becomes a dash, so it shows up in the comparison and is not lost.
  for (const auto& seg : s.segments) ids.push_back(seg.uuid.value_or("-"));
  EXPECT_EQ(ids, (std::vector<std::string>{"08192a3b-4c5d-46e7-b859-6a7b8c9daebf",
                                           "192a3b4c-5d6e-47f8-896a-7b8c9daebfc0",
                                           "3b4c5d6e-7f80-491a-ab8c-9daebfc0d1e2"}));
  std::set<std::string> inventory;
  // The range refers to a member of a temporary, whose lifetime is extended to the end of the
  // loop.
  for (const auto& item : board_inventory(t.root()).items) inventory.insert(item.uuid.value_or("-"));
  for (const char* id : {"3c1f9a2e-5b7d-4e21-9a0c-1d2e3f405161", "4d2a0b3f-6c8e-4f32-8b1d-2e3f40516272",
                         "e6f70819-2a3b-44c5-9637-48596a7b8c9d", "5d6e7f80-91a2-4b3c-8dae-bfc0d1e2f304",
                         "2a3b4c5d-6e7f-4809-9a7b-8c9daebfc0d1"})
    EXPECT_TRUE(inventory.contains(id)) << id;
  EXPECT_FALSE(inventory.contains("-"));
}

// A quoted number is accepted, as d shows; a single value, an infinite one or a list in place of a
// number gives no point.
TEST(ChildPoint, BothCoordinatesFinite) {
  SexpTree t = parse_text("(x (start 1 2) (a 1) (b 1 inf) (c (x) 2) (d \"3\" 4))");
  EXPECT_EQ(child_point(t.root(), "start"), (Point{1, 2}));
  EXPECT_FALSE(child_point(t.root(), "a"));
  EXPECT_FALSE(child_point(t.root(), "b"));
  EXPECT_FALSE(child_point(t.root(), "c"));
  EXPECT_EQ(child_point(t.root(), "d"), (Point{3, 4}));
  EXPECT_FALSE(child_point(t.root(), "missing"));
}

TEST(PadNetIndex, FixtureBoard) {
  SexpTree t = parse_fixture("mixed_nets.kicad_pcb");
  PadNetIndex idx = footprint_pad_nets(t.root());
  EXPECT_EQ(idx.skipped_pads, 1u);  // U9 lies on In1.Cu
  EXPECT_EQ(idx.skipped_segments, 1u);
  auto gnd = pads_of_net(idx, "GND");
  ASSERT_EQ(gnd.size(), 1u);
  // R1 at (100, 50) turned 90 degrees; its pad 1 at (1, 0) lies at (100, 49).
  EXPECT_NEAR(gnd[0].x, 100, 1e-9);
  EXPECT_NEAR(gnd[0].y, 49, 1e-9);
  EXPECT_FALSE(gnd[0].through_hole);
  auto v33 = pads_of_net(idx, "+3V3");
  ASSERT_EQ(v33.size(), 1u);
  EXPECT_NEAR(v33[0].x, 101, 1e-9);
  EXPECT_NEAR(v33[0].y, 50, 1e-9);
  auto sda = pads_of_net(idx, "/SDA");
  ASSERT_EQ(sda.size(), 1u);
  EXPECT_TRUE(sda[0].back);
  EXPECT_TRUE(sda[0].through_hole);
  ASSERT_EQ(idx.unconnected_pads.size(), 1u);
  EXPECT_EQ(idx.unconnected_pads[0].reference, "J1");
  EXPECT_EQ(idx.unconnected_pads[0].pad, "2");
  EXPECT_EQ(idx.net_by_pad.at({"R1", "1"}), "GND");
  // Names come in byte order, + before / before digits before letters, and include 7, a net with
  // no pad.
  EXPECT_EQ(pad_index_net_names(idx), (std::vector<std::string_view>{"+3V3", "/SDA", "7", "GND"}));
  EXPECT_TRUE(pads_of_net(idx, "7").empty());  // only a segment carries it
  EXPECT_EQ(idx.segments_by_net.at("GND").size(), 1u);
}

// Six pads cannot be indexed: one each in the footprints with no position, an infinite one and no
// reference, then three in X4 lacking a number, a position and a finite coordinate.
TEST(PadNetIndex, SkipsUnplaceablePadsAndKeepsFirstNetPerPad) {
  SexpTree t = parse_text(
      "(kicad_pcb (net 1 \"A\") (net 2 \"B\")"
      " (footprint (layer F.Cu) (property Reference X1) (pad 1 (at 0 0)))"
      " (footprint (layer F.Cu) (at 10 inf) (property Reference X2) (pad 1 (at 0 0)))"
      " (footprint (layer F.Cu) (at 1 1) (pad 1 (at 0 0)))"
      " (footprint (layer F.Cu) (at 1 1) (property Reference X4) (pad (at 0 0)) (pad 1) (pad 2 (at 0 inf)))"
      " (footprint (layer F.Cu) (at 1 1) (property Reference U1)"
      "   (pad 1 (at 0 0) (layers F.Cu F.Paste F.Mask) (net 1))"
      "   (pad 1 (at 0 0) (layers B.Cu (x) F.Cu) (net 2))"
      "   (pad 2 (at 0 0) (layers \"*.Cu\" \"*.Mask\"))))");
  PadNetIndex idx = footprint_pad_nets(t.root());
  EXPECT_EQ(idx.skipped_pads, 6u);
  // Both pads numbered 1 are filed under their own nets, but the map by reference and number keeps
  // the first, A.
  EXPECT_EQ(idx.net_by_pad.size(), 1u);
  EXPECT_EQ(idx.net_by_pad.at({"U1", "1"}), "A");
  ASSERT_EQ(pads_of_net(idx, "B").size(), 1u);
  // Copper on both sides makes it through-hole; these pads name no type, so the layers decide.
  // Mask and paste layers do not count, and the list (x) is passed over.
  EXPECT_TRUE(pads_of_net(idx, "B")[0].through_hole);
  EXPECT_FALSE(pads_of_net(idx, "A")[0].through_hole);
  ASSERT_EQ(idx.unconnected_pads.size(), 1u);
  EXPECT_TRUE(idx.unconnected_pads[0].through_hole);
  SexpTree atom = parse_text("x");
  PadNetIndex empty = footprint_pad_nets(atom.root());
  EXPECT_EQ(empty.skipped_pads + empty.skipped_segments, 0u);
}

// An entry holds an empty optional when several items carry the same id, whereas an unknown id has
// no entry and at() throws. The fatal checks guard the dereferences that follow them.
TEST(UuidIndex, OwnersLayersAndAmbiguity) {
  SexpTree t = parse_fixture("mixed_nets.kicad_pcb");
  ItemUuidIndex idx = board_item_uuid_index(t.root());
  const auto& seg = idx.at("5e000000-0000-4000-8000-000000000001");
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->kind, "segment");
  EXPECT_EQ(seg->layer, "F.Cu");
  EXPECT_FALSE(seg->owner);
  const auto& pad = idx.at("0f000001-0000-4000-8000-0000000000p1");
  ASSERT_TRUE(pad);
  EXPECT_EQ(pad->kind, "pad");
  EXPECT_FALSE(pad->layer);
  EXPECT_EQ(pad->owner, (FootprintOwner{"R1", "0f000001-0000-4000-8000-000000000001"}));
  const auto& prop = idx.at("0f000001-0000-4000-8000-0000000000a1");
  ASSERT_TRUE(prop);
  EXPECT_EQ(prop->kind, "property");
  EXPECT_EQ(prop->layer, "F.SilkS");
  const auto& fp = idx.at("0f000001-0000-4000-8000-000000000001");
  ASSERT_TRUE(fp);
  EXPECT_EQ(fp->kind, "footprint");
  EXPECT_FALSE(fp->owner);
  // A pad of J1 and a top-level segment share one identifier.
  ASSERT_TRUE(idx.contains("dup-uuid"));
  EXPECT_FALSE(idx.at("dup-uuid"));
  // Items after a footprint are not owned by it.
  EXPECT_FALSE(idx.at("e0000000-0000-4000-8000-000000000001")->owner);
}

TEST(UuidIndex, LegacyModuleTimestamps) {
  SexpTree t = parse_fixture("legacy.kicad_pcb");
  ItemUuidIndex idx = board_item_uuid_index(t.root());
  const auto& module = idx.at("00000000-0000-0000-0000-00005e8f1234");
  ASSERT_TRUE(module);
  // The kind is the word in the text, so a KiCad 5 footprint stays module.
  EXPECT_EQ(module->kind, "module");
  EXPECT_EQ(module->layer, "F.Cu");
  const auto& pad = idx.at("ab-cd");
  ASSERT_TRUE(pad);
  EXPECT_EQ(pad->owner, (FootprintOwner{"R1", "00000000-0000-0000-0000-00005e8f1234"}));
  EXPECT_EQ(idx.at("00000000-0000-0000-0000-00005e8f9999")->kind, "segment");
}

// A third carrier must not make the id unique again, as a flag flipped on each repeat would. The
// zone's uuid has no value and gives no entry, but its child fill is still visited, which makes
// two entries in all.
TEST(UuidIndex, ThreeCarriersAndItemsWithoutValue) {
  SexpTree t = parse_text("(b (a (uuid u)) (a (uuid u)) (a (uuid u)) (zone (uuid) (fill (uuid inner))))");
  ItemUuidIndex idx = board_item_uuid_index(t.root());
  EXPECT_EQ(idx.size(), 2u);
  EXPECT_FALSE(idx.at("u"));
  EXPECT_EQ(idx.at("inner")->kind, "fill");
}

}  // namespace
