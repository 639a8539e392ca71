// JLCPCB placement midpoints: the pad-box centres read from the KiCad
// stand-in (KiCad's own boxes, the footprints left out, the refusals, a board
// edited while it is read) and the rewrite of kicad-cli's position CSV with
// them, which first holds every row against the anchors that were read.
#include <gtest/gtest.h>

#include "tolvane_core/board/jlcpcb_midpoints.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"

namespace tolvane::core::board {
namespace {

namespace types = kiapi::common::types;
namespace bt = kiapi::board::types;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;

// Builds a box in nanometres whose position is its corner with the smallest x and y, not its
// centre: `box(1'000'000, 2'000'000, 500'000, 300'000)` spans 1.0..1.5 mm by 2.0..2.3 mm. Sizes go
// in unchecked, so a test can also make a negative one.
types::Box2 box(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
  types::Box2 b;
  b.mutable_position()->set_x_nm(x);
  b.mutable_position()->set_y_nm(y);
  b.mutable_size()->set_x_nm(w);
  b.mutable_size()->set_y_nm(h);
  return b;
}

// One pad to put into a footprint, in nanometres. Here x and y are the pad's centre, unlike the
// corner that `box` takes; the default is a 1 mm square at the origin.
struct PadSpec {
  std::string id;
  std::int64_t x = 0, y = 0, w = 1'000'000, h = 1'000'000;
};

// A complete footprint that the reader accepts: id, anchor, reference and a definition holding the
// pads. The refusal tests start from it and take one thing away. The x in the id keeps two
// footprints with the same reference apart, as long as they are placed at different x.
bt::FootprintInstance footprint(const std::string& reference, std::int64_t x, std::int64_t y,
                                const std::vector<PadSpec>& pads) {
  bt::FootprintInstance fp;
  fp.mutable_id()->set_value("fp-" + reference + "-" + std::to_string(x));
  fp.mutable_position()->set_x_nm(x);
  fp.mutable_position()->set_y_nm(y);
  fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text(reference);
  fp.mutable_definition();
  for (const PadSpec& p : pads) {
    bt::Pad pad;
    pad.mutable_id()->set_value(p.id);
    pad.set_number("1");
    pad.mutable_position()->set_x_nm(p.x);
    pad.mutable_position()->set_y_nm(p.y);
    auto* layer = pad.mutable_pad_stack()->add_copper_layers();
    layer->mutable_size()->set_x_nm(p.w);
    layer->mutable_size()->set_y_nm(p.h);
    fp.mutable_definition()->add_items()->PackFrom(pad);
  }
  // A graphic inside the footprint is no pad.
  bt::BoardText text;
  // The text has an id of its own, so it has to be left out for its type and not for a missing id.
  text.mutable_id()->set_value("text-" + reference);
  fp.mutable_definition()->add_items()->PackFrom(text);
  return fp;
}

class Midpoints : public ::testing::Test {
 protected:
  Midpoints() { doc = standin.add_board("board.kicad_pcb"); }
  void add(const bt::FootprintInstance& fp) { standin.add_item(doc, fp); }
  Result<JlcpcbMidpointSnapshot> read() { return read_jlcpcb_midpoints(client, doc); }

  KiCadStandIn standin;
  types::DocumentSpecifier doc;
  ipc::IpcClient client{standin.address(), "", "tolvane-test"};
};

// Three ways to a midpoint in one read: a box that KiCad reports, no pads at all, and the union of
// two pads.
TEST_F(Midpoints, KicadsPadBoxesGiveTheCentreAndAFootprintWithoutPadsItsAnchor) {
  add(footprint("R1", 1'000'000, 2'000'000, {{"p-r1"}}));
  add(footprint("H1", 7'000'000, -3'000'000, {}));
  add(footprint("U1", 0, 0, {{"u-1", -1'000'000, 0}, {"u-2", 3'000'000, 500'000}}));
  standin.with_state([](StandInState& st) {
    // KiCad's own box for R1's pad, whatever the pad's shape and rotation.
    st.documents[0].boxes["p-r1"] = box(1'000'000, 2'000'000, 500'000, 300'000);
    return 0;
  });
  auto snapshot = read();
  ASSERT_TRUE(snapshot) << snapshot.error().describe();
  ASSERT_EQ(snapshot->midpoints.size(), 3u);
  EXPECT_EQ(snapshot->board_text, standin.with_state([](StandInState& st) { return st.documents[0].contents; }));

  const JlcpcbMidpoint& r1 = snapshot->midpoints.at("R1");
  EXPECT_EQ(r1.algorithm, kPadBoxesUnionCenter);
  EXPECT_DOUBLE_EQ(r1.anchor_x_mm, 1.0);
  EXPECT_DOUBLE_EQ(r1.anchor_y_mm, 2.0);
  // The centre of the box set above: 1.0 + 0.5 / 2 = 1.25 and 2.0 + 0.3 / 2 = 2.15. The pad's own
  // position and 1 mm size would give another point, so this shows that the reported box is used.
  EXPECT_DOUBLE_EQ(r1.midpoint_x_mm, 1.25);
  EXPECT_DOUBLE_EQ(r1.midpoint_y_mm, 2.15);

  const JlcpcbMidpoint& h1 = snapshot->midpoints.at("H1");
  EXPECT_EQ(h1.algorithm, kNoPadsObservedAnchor);
  EXPECT_DOUBLE_EQ(h1.midpoint_x_mm, 7.0);
  // The sign is kept: midpoints are in board coordinates, with y down. Only the CSV has y negated.
  EXPECT_DOUBLE_EQ(h1.midpoint_y_mm, -3.0);

  // U1: pads 1 mm square at x -1 and 3 mm: union from -1.5 to 3.5 mm.
  const JlcpcbMidpoint& u1 = snapshot->midpoints.at("U1");
  EXPECT_DOUBLE_EQ(u1.midpoint_x_mm, 1.0);
  // In y the pads span -0.5..0.5 and 0..1 mm, a union of -0.5..1 mm with its centre at 0.25.
  EXPECT_DOUBLE_EQ(u1.midpoint_y_mm, 0.25);

  // One box request for the pads of every footprint.
  EXPECT_EQ(standin.count("kiapi.common.commands.GetBoundingBox"), 1u);
  // The board's text is captured once before the geometry is read and once after it; comparing the
  // two is how an edit in between is noticed.
  EXPECT_EQ(standin.count("kiapi.common.commands.SaveDocumentToString"), 2u);
  EXPECT_EQ(r1.designator, "R1");
  EXPECT_EQ(r1.algorithm, kPadBoxesUnionCenter);
  EXPECT_DOUBLE_EQ(r1.anchor_x_mm, 1.0);
  EXPECT_DOUBLE_EQ(r1.anchor_y_mm, 2.0);
}

// The centre is computed in whole nanometres, so an odd span loses its half.
TEST(BoxUnion, TheCentreIsTheTruncatedHalfOfTheUnionAndBadBoxesAreRefused) {
  const types::Box2 a = box(0, 0, 3, 3), b = box(10, 0, 1, 1);
  auto two = box_union_center({&a, &b});
  ASSERT_TRUE(two);
  // In x the union is 0..11, half of which is 5.5 and becomes 5; in y it is 0..3, and 1.5 becomes
  // 1.
  EXPECT_EQ(two->first, 5);
  EXPECT_EQ(two->second, 1);
  auto one = box_union_center({&a});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->first, 1);
  // Far corners of the coordinate range do not overflow.
  const types::Box2 far = box(INT64_MAX - 10, INT64_MIN, 10, 2);
  auto edge = box_union_center({&far});
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->first, INT64_MAX - 5);

  types::Box2 no_size;
  // Calling the mutable accessor is enough to make a submessage present, with zero values. Each of
  // these two boxes therefore lacks just the other field.
  no_size.mutable_position();
  types::Box2 no_position;
  no_position.mutable_size();
  const types::Box2 negative = box(0, 0, -1, 2);
  EXPECT_EQ(box_union_center({}).error().message(), "empty box union");
  EXPECT_EQ(box_union_center({&no_size}).error().message(), "box missing size");
  EXPECT_EQ(box_union_center({&no_position}).error().message(), "box missing position");
  EXPECT_EQ(box_union_center({&negative}).error().message(), "negative box size");
}

// Footprints marked do-not-populate or excluded from position files are dropped before designators
// are checked for repeats, so a part that is not placed may share its designator with one that is.
TEST_F(Midpoints, PartsNotPlacedHaveNoEntryAndRepeatedDesignatorsFail) {
  bt::FootprintInstance dnp = footprint("R1", 0, 0, {{"dnp-pad"}});
  dnp.mutable_attributes()->set_do_not_populate(true);
  bt::FootprintInstance excluded = footprint("J1", 0, 0, {{"j-pad"}});
  excluded.mutable_attributes()->set_exclude_from_position_files(true);
  add(dnp);
  add(excluded);
  add(footprint("R1", 5'000'000, 0, {{"r1-pad"}}));
  auto kept = read();
  ASSERT_TRUE(kept) << kept.error().describe();
  ASSERT_EQ(kept->midpoints.size(), 1u);
  // The anchor at 5 mm tells which R1 was kept: the unpopulated one sits at 0.
  EXPECT_DOUBLE_EQ(kept->midpoints.at("R1").anchor_x_mm, 5.0);

  // Now two placed footprints are called R1. The result is keyed by designator and could hold only
  // one of them, so the whole read fails.
  add(footprint("R1", 9'000'000, 0, {{"r1b-pad"}}));
  auto twice = read();
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate footprint designator");
}

// Each case spoils one thing in an otherwise good footprint and expects the message for just that.
// An absent field and a present but empty one are different cases with different messages, for the
// reference as for the pad id.
TEST_F(Midpoints, IncompleteFootprintsAndPadsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(bt::FootprintInstance&)> bend;
    const char* error;
  };
  const Case cases[] = {
      {"NoReference", [](auto& fp) { fp.clear_reference_field(); }, "footprint missing reference text"},
      {"NoText", [](auto& fp) { fp.mutable_reference_field()->mutable_text()->clear_text(); },
       "footprint missing reference text"},
      {"EmptyReference", [](auto& fp) { fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text(""); },
       "footprint has empty designator"},
      {"NoAnchor", [](auto& fp) { fp.clear_position(); }, "footprint missing anchor"},
      {"NoDefinition", [](auto& fp) { fp.clear_definition(); }, "footprint missing definition"},
      {"PadWithoutId",
       [](auto& fp) {
         bt::Pad pad;
         fp.mutable_definition()->add_items()->PackFrom(pad);
       },
       "pad missing UUID"},
      {"PadWithEmptyId",
       [](auto& fp) {
         bt::Pad pad;
         // Makes the id present but leaves its value empty, unlike the case before, where the pad
         // has no id at all.
         pad.mutable_id();
         fp.mutable_definition()->add_items()->PackFrom(pad);
       },
       "pad has empty UUID"},
      {"RepeatedPadId", [](auto& fp) { fp.mutable_definition()->add_items()->CopyFrom(fp.definition().items(0)); },
       "duplicate bounding-box request IDs"},
  };
  for (const Case& c : cases) {
    KiCadStandIn kicad;
    auto spec = kicad.add_board("board.kicad_pcb");
    bt::FootprintInstance fp = footprint("R1", 0, 0, {{"pad-1"}});
    c.bend(fp);
    kicad.add_item(spec, fp);
    ipc::IpcClient local{kicad.address(), "", "tolvane-test"};
    auto r = read_jlcpcb_midpoints(local, spec);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

// The faults here do not make a request fail: they change the document once it has been handled,
// which places an edit at a known point between the two captures of the text.
TEST_F(Midpoints, ABoardEditedWhileItIsReadGivesNoResult) {
  add(footprint("R1", 0, 0, {{"pad-1"}}));
  Fault edit;
  edit.run_handler = true;
  edit.after = [](StandInState& st) { st.documents[0].contents += "(moved)\n"; };
  standin.add_fault("kiapi.common.commands.GetBoundingBox", edit);
  auto edited = read();
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error().message(), "board changed while reading JLCPCB midpoint geometry; retry after edits stop");

  // An edit undone before the last capture leaves the same text: accepted.
  std::string original;
  // Both handlers below hold `original` by reference, so it has to stay alive until `read()` has
  // returned.
  Fault change, undo;
  change.run_handler = undo.run_handler = true;
  change.after = [&](StandInState& st) {
    original = st.documents[0].contents;
    st.documents[0].contents += "(moved)\n";
  };
  undo.after = [&](StandInState& st) { st.documents[0].contents = original; };
  // The order relies on the reader asking for the items first and for the boxes after, since the
  // pad ids in the box request come from the items. The change thus comes before the undo, and
  // both fall between the captures.
  standin.add_fault("kiapi.common.commands.GetItems", change);
  standin.add_fault("kiapi.common.commands.GetBoundingBox", undo);
  auto restored = read();
  ASSERT_TRUE(restored) << restored.error().describe();
}

// ---- the position CSV ----

MidpointsByDesignator one(const std::string& designator, double ax, double ay, double mx, double my) {
  // The arguments are board millimetres with y down, while PosY in the CSV is negated: an anchor y
  // of 5.0 belongs to a row that says -5.
  MidpointsByDesignator out;
  out.emplace(designator, JlcpcbMidpoint{designator, std::string(kPadBoxesUnionCenter), ax, ay, mx, my});
  return out;
}

constexpr const char* kHeader = "Ref,Val,Package,PosX,PosY,Rot,Side\n";

// A row is accepted only if its position equals the anchor within a small tolerance, so a CSV from
// another state of the board is not rewritten.
TEST(PositionCsv, EachRowMustHoldTheReadAnchor) {
  const auto anchored = one("R1", 10.0, 5.0, 10.0, 5.0);
  struct Case {
    const char* x;
    const char* y;
    bool passes;
  };
  // A difference of 0.0000005 mm passes and one of 0.000002 mm does not. "5" fails on its sign,
  // since the anchor's y of 5 must read -5, and inf and NaN count as disagreement too.
  const Case cases[] = {
      {"10.0000005", "-5", true},  {"9.9999995", "-5.0000005", true}, {"10.000002", "-5", false},
      {"10", "5", false},          {"inf", "-5", false},             {"10", "NaN", false},
  };
  for (const Case& c : cases) {
    const std::string csv = std::string(kHeader) + "R1,10k,R_0603," + c.x + "," + c.y + ",0,top\n";
    auto r = rewrite_position_csv_with_midpoints(csv, anchored);
    ASSERT_EQ(bool(r), c.passes) << c.x << " " << c.y;
    if (!r) {
      EXPECT_EQ(r.error().message(), "CLI anchor disagrees with native snapshot for R1");
      continue;
    }
    // The midpoint is the anchor: the row keeps the text it had.
    EXPECT_EQ(r->csv, csv);
  }
  // Text that is no number is refused as well; the message is left open here.
  auto bad = rewrite_position_csv_with_midpoints(std::string(kHeader) + "R1,10k,R_0603,ten,-5,0,top\n", anchored);
  ASSERT_FALSE(bad);
}

// Only a row whose midpoint differs from its anchor gets new numbers: R1 moves to 10.5 and -5.25,
// while C1 keeps its four decimals. Fields are written again with quotes only where needed, so
// "R1" loses them and the value with a comma keeps them. Unlike footprints on the board, rows may
// repeat a designator, and both R1 rows get the same midpoint.
TEST(PositionCsv, MovedRowsGetTheMidpointWithSixDecimalsAndOtherFieldsStay) {
  auto midpoints = one("R1", 10.0, 5.0, 10.5, 5.25);
  midpoints.emplace("C1", JlcpcbMidpoint{"C1", std::string(kNoPadsObservedAnchor), 1.0, 2.0, 1.0, 2.0});
  const std::string csv = std::string(kHeader) +
                          "\"R1\",\"10k, 1%\",\"R_0603\",10.0000,-5.0000,90.0000,top\n"
                          "C1,100n,C_0402,1.0000,-2.0000,0.0000,bottom\n"
                          "R1,\"say \"\"hi\"\"\",R_0603,10,-5,0,top\n";
  auto r = rewrite_position_csv_with_midpoints(csv, midpoints);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->csv, std::string(kHeader) +
                        "R1,\"10k, 1%\",R_0603,10.500000,-5.250000,90.0000,top\n"
                        "C1,100n,C_0402,1.0000,-2.0000,0.0000,bottom\n"
                        "R1,\"say \"\"hi\"\"\",R_0603,10.500000,-5.250000,0,top\n");
  // One entry for each data row in file order, repeats included.
  ASSERT_EQ(r->rows.size(), 3u);
  EXPECT_EQ(r->rows[0].designator, "R1");
  EXPECT_EQ(r->rows[1].designator, "C1");
  EXPECT_EQ(r->rows[2].designator, "R1");
}

TEST(PositionCsv, HeadersRecordsAndDesignatorsAreChecked) {
  const auto m = one("R1", 1.0, 1.0, 1.0, 1.0);
  struct Case {
    std::string csv;
    const char* error;  // empty: passes
  };
  // Column names are found anywhere in the header, with surrounding blanks ignored but case
  // respected. An empty text has no columns, and Ref is the one reported. Windows line ends are
  // accepted.
  const Case cases[] = {
      {" Ref ,PosX, PosY\nR1,1,-1\n", ""},
      {"ref,PosX,PosY\nR1,1,-1\n", "missing position column Ref"},
      {"Ref,X,PosY\nR1,1,-1\n", "missing position column PosX"},
      {"Ref,PosX,Y\nR1,1,-1\n", "missing position column PosY"},
      {"", "missing position column Ref"},
      {"Ref,PosX,PosY\nR2,1,-1\n", "no native midpoint for R2"},
      {"Ref,PosX,PosY\r\nR1,1,-1\r\n", ""},
  };
  for (const Case& c : cases) {
    auto r = rewrite_position_csv_with_midpoints(c.csv, m);
    if (std::string(c.error).empty()) {
      // The message after `<<` is evaluated only when the check fails, so `error()` is not called
      // on a good result.
      EXPECT_TRUE(r) << c.csv << ": " << r.error().describe();
      continue;
    }
    ASSERT_FALSE(r) << c.csv;
    EXPECT_EQ(r.error().message(), c.error) << c.csv;
  }
  // A board without placed parts gives a header alone, which comes back unchanged with no rows.
  auto header_only = rewrite_position_csv_with_midpoints(kHeader, m);
  ASSERT_TRUE(header_only);
  EXPECT_EQ(header_only->csv, kHeader);
  EXPECT_TRUE(header_only->rows.empty());
  // Short records, a stray quote and text that is no UTF-8 are the reader's refusals.
  EXPECT_FALSE(rewrite_position_csv_with_midpoints("Ref,PosX,PosY\nR1,1\n", m));
  EXPECT_FALSE(rewrite_position_csv_with_midpoints("Ref,PosX,PosY\nR\"1,1,-1\n", m));
  // The quote opened before R1 is never closed, so the field would run to the end of the text.
  EXPECT_FALSE(rewrite_position_csv_with_midpoints("Ref,PosX,PosY\n\"R1,1,-1\n", m));
  EXPECT_FALSE(rewrite_position_csv_with_midpoints("Ref,PosX,PosY\nR1,1,-1\xff\n", m));
}

}  // namespace
}  // namespace tolvane::core::board
