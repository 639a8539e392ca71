/*
 * Checks the pure parts of the IPC layer, which turn names and millimetres into KiCad's protobuf
 * messages and turn or shift a footprint already held as one. Layer names become numbers first,
 * the builders use those numbers and whole-nanometre lengths to fill messages, and packed items
 * are parsed back here to compare single fields. The footprint tests start from a message built in
 * memory, transform it in place and read its items by position. Expected numbers are written out
 * by hand, so a change of rounding, turning direction or layer numbering shows up as a failed
 * comparison.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc/errors.hpp"
#include "tolvane_ipc/footprint_transform.hpp"
#include "tolvane_ipc/layers.hpp"

namespace tolvane::ipc {
namespace {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;

TEST(Layers, EveryNamedNumberRoundTripsAndTheGapAfterUser9Holds) {
  // Numbers 3 to 98 all have a name, and parsing that name must give the same number back. ASSERT
  // guards the dereference below, since a number without a name yields an empty result.
  for (int n = 3; n <= 98; ++n) {
    auto name = canonical_board_layer_name(n);
    ASSERT_TRUE(name) << n;
    EXPECT_EQ(parse_board_layer_name(*name), n) << *name;
  }
  for (int n : {0, 1, 2, 99, -1}) EXPECT_FALSE(canonical_board_layer_name(n)) << n;
  // User layers do not follow one offset. User.9 is 52 + 9 = 61, but 62 belongs to Rescue, so from
  // User.10 on the number is 53 + n, up to User.45 at 98.
  EXPECT_EQ(*canonical_board_layer_name(61), "User.9");
  EXPECT_EQ(*canonical_board_layer_name(62), "Rescue");
  EXPECT_EQ(*canonical_board_layer_name(63), "User.10");
  // The back layer of this pair has the lower number, unlike copper, where F.Cu is 3 and B.Cu is
  // 34. Deriving one side from the other by a common rule would swap them.
  EXPECT_EQ(*canonical_board_layer_name(35), "B.Adhes");
  EXPECT_EQ(*canonical_board_layer_name(36), "F.Adhes");
  // This lookup has an answer for every number tried: where the canonical lookup comes back empty,
  // it gives the text "Unknown", and the list form keeps one entry per number instead of dropping
  // such layers.
  EXPECT_EQ(board_layer_name(99), "Unknown");
  EXPECT_EQ(layer_name_list({34, 1, 99}), (std::vector<std::string>{"B.Cu", "Unknown", "Unknown"}));
}

TEST(Layers, ParsingEdgeCases) {
  // A result of 1 means the name was not recognised. Inner copper is 3 + n for n from 1 to 30, so
  // In007.Cu gives 10 and In+30.Cu gives 33, while In0 and In31 fall outside. Leading zeros and
  // one plus sign are accepted, but a minus, a second sign, another letter case or a leading space
  // is not. Longer spellings such as F.Silkscreen map to the same number as the short name.
  const std::vector<std::pair<std::string, int>> cases = {
      {"In0.Cu", 1},      {"In31.Cu", 1},        {"In.Cu", 1},       {"In-1.Cu", 1},   {"In+.Cu", 1},
      {"in1.Cu", 1},      {"F.CU", 1},           {" F.Cu", 1},       {"In007.Cu", 10}, {"In+30.Cu", 33},
      {"In05.Cu", 8},     {"In+5.Cu", 8},        {"User.0", 1},      {"User.46", 1},   {"User.", 1},
      {"User.x", 1},      {"User.10", 63},       {"User.9", 61},     {"User.45", 98},  {"User.Eco2", 46},
      {"User.Comments", 44}, {"Rescue", 62},     {"Margin", 48},     {"F.Silkscreen", 40}, {"", 1},
      {"In+-5.Cu", 1},    {"B.Courtyard", 49},
  };
  for (const auto& [name, number] : cases) EXPECT_EQ(parse_board_layer_name(name), number) << "'" << name << "'";
  // Unlike the parser, which answers 1 for an unknown name, this lookup fails, so a caller cannot
  // send the undefined layer by accident.
  auto top = board_layer_from_name("Top");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().message(),
            "layer 'Top' has no KiCAD board layer this build can represent, so the request was not sent");
  EXPECT_NE(top.error().find<RefusedBeforeSending>(), nullptr) << "tolvane's own refusal, never KiCad's rejection";
  EXPECT_EQ(board_layer_from_name("B.Cu").value(), 34);
}

TEST(AnyPacking, NamesAndTypeTests) {
  bt::Track t;
  t.mutable_width()->set_value_nm(7);
  AnyItem a = pack_any(t, "kiapi.board.types.Track");
  EXPECT_EQ(a.type_url(), "type.googleapis.com/kiapi.board.types.Track");
  EXPECT_EQ(any_type_name(a), "kiapi.board.types.Track");
  bt::Track back;
  ASSERT_TRUE(back.ParseFromString(a.value()));
  EXPECT_EQ(back.width().value_nm(), 7);

  // A type URL without a slash counts as the type name itself. With slashes, the name is the text
  // after the last one, so "x/y/" has an empty name and matches nothing here.
  AnyItem b;
  b.set_type_url("kiapi.board.types.Via");
  EXPECT_TRUE(any_type_is(b, "kiapi.board.types.Via"));
  b.set_type_url("x/y/");
  EXPECT_EQ(any_type_name(b), "");
  EXPECT_FALSE(any_type_is(b, "kiapi.board.types.Via"));
  // The comparison takes the whole name: a longer name that starts with Via does not match, nor
  // does the bare ending "Via" match the full name.
  b.set_type_url("type.googleapis.com/kiapi.board.types.ViaX");
  EXPECT_FALSE(any_type_is(b, "kiapi.board.types.Via"));
  b.set_type_url("type.googleapis.com/kiapi.board.types.Via");
  EXPECT_FALSE(any_type_is(b, "Via"));
}

TEST(Builders, UnitsAndNumbers) {
  // The inputs are 2.5 nm and -0.5 nm. A half rounds away from zero on both sides, giving 3 and
  // -1; rounding half to even would give 2 and 0.
  EXPECT_EQ(mm_to_nm(0.0000025), 3);
  EXPECT_EQ(mm_to_nm(-0.0000005), -1);
  // NaN becomes 0 here instead of an error, so a caller that must refuse such input has to check
  // it before converting. The footprint point conversion below does refuse it.
  EXPECT_EQ(mm_to_nm(std::nan("")), 0);
}

TEST(Builders, ViaFieldByField) {
  // The numbers after the net code are x, y, drill and outer diameter in millimetres, so 0.3 ends
  // up in the drill and 0.6 in the copper size.
  bt::Via v = via_message("GND", 0, 1.5, -2.25, 0.3, 0.6);
  // The message has neither id nor parent, which leaves both to be settled by the receiver of the
  // creation.
  EXPECT_FALSE(v.has_id());
  EXPECT_FALSE(v.has_parent());
  EXPECT_EQ(v.locked(), 1);
  EXPECT_EQ(v.position().x_nm(), 1'500'000);
  EXPECT_EQ(v.position().y_nm(), -2'250'000);
  EXPECT_EQ(v.type(), 1);
  ASSERT_TRUE(v.net().has_code());  // present even for code 0
  EXPECT_EQ(v.net().code().value(), 0);
  EXPECT_EQ(v.net().name(), "GND");
  const auto& s = v.pad_stack();
  EXPECT_EQ(s.type(), 1);
  // The stack names just its two outer copper layers, 3 and 34, and a single copper entry below
  // carries the size for the whole via.
  ASSERT_EQ(s.layers_size(), 2);
  EXPECT_EQ(s.layers(0), 3);
  EXPECT_EQ(s.layers(1), 34);
  EXPECT_EQ(s.drill().diameter().x_nm(), 300'000);
  EXPECT_EQ(s.drill().diameter().y_nm(), 300'000);
  EXPECT_EQ(s.drill().shape(), 1);
  ASSERT_EQ(s.copper_layers_size(), 1);
  EXPECT_EQ(s.copper_layers(0).size().x_nm(), 600'000);
  EXPECT_EQ(s.copper_layers(0).shape(), 1);
  EXPECT_FALSE(s.has_angle());
}

TEST(Builders, TrackTextPolygonAndZone) {
  // The end x is 1.0000005 mm, or 1,000,000.5 nm, which the rounding of halves away from zero
  // turns into 1,000,001. Unlike the checked lookup, this builder does not fail on the layer
  // "Top".
  bt::Track t = track_segment_message("N", 4, "Top", 0.25, 0, 0, 1.0000005, 2);
  EXPECT_EQ(t.layer(), 1);  // an unknown name is sent as BL_UNDEFINED
  EXPECT_EQ(t.end().x_nm(), 1'000'001);
  EXPECT_EQ(t.width().value_nm(), 250'000);
  EXPECT_EQ(t.net().code().value(), 4);
  EXPECT_EQ(t.locked(), 1);
  EXPECT_FALSE(t.has_id() || t.has_parent());

  // One size argument fills both text dimensions: 2 mm becomes 2,000,000 nm in x and in y. The
  // stroke width is a separate argument, here 0.3 mm.
  bt::BoardText x = board_text_message("F.SilkS", "hi", 1, 2, 2, 0.3, 30, false);
  EXPECT_EQ(x.text().attributes().stroke_width().value_nm(), 300'000);
  EXPECT_EQ(x.text().attributes().size().x_nm(), 2'000'000);
  EXPECT_EQ(x.text().attributes().size().y_nm(), 2'000'000);
  EXPECT_EQ(x.text().attributes().horizontal_alignment(), 2);
  EXPECT_EQ(x.text().attributes().line_spacing(), 1.0);
  EXPECT_TRUE(x.text().attributes().visible());
  EXPECT_EQ(x.layer(), 40);
  EXPECT_EQ(x.locked(), 1);

  // The outline is sent closed with its three distinct points, so the first point is not repeated
  // at the end.
  bt::BoardGraphicShape p = graphic_polygon_message("F.Fab", 0.1, true, {{{0, 0}, {1, 0}, {0, 1}}});
  EXPECT_EQ(p.shape().attributes().fill().fill_type(), 2);
  ASSERT_EQ(p.shape().polygon().polygons_size(), 1);
  EXPECT_TRUE(p.shape().polygon().polygons(0).outline().closed());
  EXPECT_EQ(p.shape().polygon().polygons(0).outline().nodes_size(), 3);

  // The request names the net but holds no code, so the code is passed beside it and both must
  // belong to the same net. The border pitch of 0.508 mm and the 45 degree spokes appear nowhere
  // in the request; the builder supplies them.
  ZoneRequest zr{"B.Cu", "GND", {{0, 0}, {10, 0}, {10, 10}}, "gnd", 0.3, 0.25, 2, 1};
  bt::Zone z = copper_zone_message(zr, 7);
  EXPECT_EQ(z.type(), 1);
  ASSERT_EQ(z.layers_size(), 1);
  EXPECT_EQ(z.layers(0), 34);
  EXPECT_EQ(z.outline().polygons(0).outline().nodes_size(), 3);  // no closing duplicate
  EXPECT_EQ(z.border().pitch().value_nm(), 508'000);
  EXPECT_EQ(z.copper_settings().clearance().value_nm(), 300'000);
  EXPECT_EQ(z.copper_settings().net().code().value(), 7);
  EXPECT_EQ(z.copper_settings().connection().thermal_spokes().angle().value_degrees(), 45.0);
  EXPECT_EQ(z.locked(), 1);
  EXPECT_FALSE(z.has_id() || z.has_parent());
}

TEST(Builders, FootprintFromLibrary) {
  // F.Cu is listed twice and *.Mask is a wildcard on purpose: the placed pad must carry 3 once and
  // the pattern spread into 41 and 42.
  LibraryPad pad{"1", "smd", "roundrect", {"F.Cu", "*.Mask", "F.Cu"}, {1, 0}, 0, {1, 0.5}, 0.25, {}};
  LibraryDrawing silk{LibraryDrawing::Line{"F.SilkS", {0, 0}, {1, 0}, 0.12}};
  auto any = footprint_instance_from_library("Lib:Part:Extra", "R1", "10k", {pad}, {silk}, {}, {},
                                             {10, 10, 90}, "B.Cu");
  // Printing the error is fine on the failure path alone, because the streamed text is evaluated
  // just when the assertion fails.
  ASSERT_TRUE(any) << any.error().describe();
  EXPECT_EQ(any_type_name(*any), "kiapi.board.types.FootprintInstance");
  bt::FootprintInstance fp;
  ASSERT_TRUE(fp.ParseFromString(any->value()));
  EXPECT_FALSE(fp.has_id() || fp.has_parent());
  EXPECT_EQ(fp.locked(), 1);
  EXPECT_EQ(fp.layer(), 34);
  EXPECT_EQ(fp.position().x_nm(), 10'000'000);
  EXPECT_EQ(fp.orientation().value_degrees(), 90);
  EXPECT_EQ(fp.definition().id().library_nickname(), "Lib");
  // The identifier is split at its first colon, so any later colon stays in the entry name.
  EXPECT_EQ(fp.definition().id().entry_name(), "Part:Extra");
  // Reference at offset (0, -1) turned by 90: (X - 1, Y); both fields on the back silkscreen.
  EXPECT_EQ(fp.reference_field().text().text().position().x_nm(), 9'000'000);
  EXPECT_EQ(fp.reference_field().text().text().position().y_nm(), 10'000'000);
  // The value sits on the other side of the origin, at offset (0, 1). A turn by 90 maps (x, y) to
  // (y, -x), so the offset becomes (1, 0) and x is 10 + 1 = 11 mm.
  EXPECT_EQ(fp.value_field().text().text().position().x_nm(), 11'000'000);
  EXPECT_EQ(fp.reference_field().text().layer(), 39);
  EXPECT_TRUE(fp.reference_field().visible());
  EXPECT_FALSE(fp.value_field().visible());
  EXPECT_EQ(fp.reference_field().text().text().attributes().angle().value_degrees(), 90);
  ASSERT_EQ(fp.definition().items_size(), 2);
  bt::Pad p;
  ASSERT_TRUE(p.ParseFromString(fp.definition().items(0).value()));
  // Pads are stored in board coordinates, not relative to the footprint: offset (1, 0) turned by
  // 90 is (0, -1), and adding the origin (10, 10) gives (10, 9).
  EXPECT_EQ(p.position().x_nm(), 10'000'000);
  EXPECT_EQ(p.position().y_nm(), 9'000'000);
  EXPECT_EQ(std::vector<int>(p.pad_stack().layers().begin(), p.pad_stack().layers().end()),
            (std::vector<int>{3, 41, 42}));
  // A library pad without a drill leaves the drill message out entirely, so presence alone tells a
  // surface pad from a drilled one.
  EXPECT_FALSE(p.pad_stack().has_drill());
  EXPECT_EQ(p.pad_stack().copper_layers(0).shape(), 5);
  EXPECT_EQ(any_type_name(fp.definition().items(1)), "kiapi.board.types.BoardGraphicShape");

  EXPECT_EQ(footprint_instance_from_library("R_0603", "R1", "", {}, {}, {}, {}, {}, "F.Cu").error().message(),
            "footprint identifier must use Library:Footprint syntax");
  // describe() joins the whole chain of causes, while message() gives the outermost text alone.
  // Here the placement error wraps the layer lookup's refusal.
  auto bad_layer = footprint_instance_from_library("L:F", "R1", "", {}, {}, {}, {}, {}, "Top");
  EXPECT_EQ(bad_layer.error().describe(),
            "footprint 'L:F' cannot be placed: layer 'Top' has no KiCAD board layer this build can represent, "
            "so the request was not sent");
  // The wildcard *.Cu is acceptable, so it is the second name that sinks the pad. One bad layer
  // refuses the whole footprint, and the pad's number is put in the message so that it can be
  // found.
  LibraryPad odd = pad;
  odd.number = "7";
  odd.layers = {"*.Cu", "Nope"};
  EXPECT_EQ(footprint_instance_from_library("L:F", "R1", "", {odd}, {}, {}, {}, {}, "F.Cu").error().message(),
            "footprint 'L:F' pad '7' cannot be placed");
  LibraryDrawing circle{LibraryDrawing::Circle{"Nope", {}, {1, 0}, 0.1, false}};
  EXPECT_EQ(footprint_instance_from_library("L:F", "R1", "", {}, {circle}, {}, {}, {}, "F.Cu").error().message(),
            "footprint 'L:F' has a fp_circle this build cannot place");
  // Only the colon is required: both halves may be empty and the builder still succeeds.
  auto empty = footprint_instance_from_library(":", "R1", "", {}, {}, {}, {}, {}, "F.Cu");
  ASSERT_TRUE(empty);
}

TEST(Builders, TextAngleStaysReadable) {
  // Text that would stand upside down at a right angle is turned by half a circle: 180 becomes 0,
  // and 270 or -90 becomes 90. The value 300 passes unchanged, so this is not a plain remainder by
  // 180.
  const std::vector<std::pair<double, double>> cases = {{90, 90}, {180, 0}, {270, 90}, {-90, 90}, {300, 300}};
  for (auto [orientation, expected] : cases) {
    auto f = footprint_text_field({0, 0, orientation}, "F.Cu", "Reference", "R", {}, true);
    EXPECT_EQ(f.text().text().attributes().angle().value_degrees(), expected) << orientation;
  }
  // The negative result is kept as -45 and is not brought up to 315.
  auto f = footprint_text_field({0, 0, 45}, "F.Cu", "Value", "V", {0, 0, 90}, false);
  EXPECT_EQ(f.text().text().attributes().angle().value_degrees(), -45);
  EXPECT_EQ(f.text().layer(), 40);
}

TEST(Builders, LibraryDrawingsKeepRectanglesOnlyAtRightAngles) {
  LibraryDrawing rect{LibraryDrawing::Rect{"F.Fab", {-1, -1}, {1, 2}, 0.1, false}};
  // The last angle differs from 90 by 1e-10 degrees and must still count as a right angle. Corners
  // have to be sorted after turning: at 90, (-1, -1) and (1, 2) become (-1, 1) and (2, -1), so the
  // top left is (-1, -1) and the bottom right (2, 1).
  for (double r : {90.0, 180.0, -90.0, 89.9999999999}) {
    bt::BoardGraphicShape s;
    ASSERT_TRUE(s.ParseFromString(library_drawing_item(rect, {0, 0, r}).value()));
    EXPECT_TRUE(s.shape().has_rectangle()) << r;
    EXPECT_LE(s.shape().rectangle().top_left().x_nm(), s.shape().rectangle().bottom_right().x_nm());
    EXPECT_LE(s.shape().rectangle().top_left().y_nm(), s.shape().rectangle().bottom_right().y_nm());
  }
  // An axis-aligned rectangle message cannot express a tilted one, so at 45 degrees its four
  // corners are sent as a polygon.
  bt::BoardGraphicShape s;
  ASSERT_TRUE(s.ParseFromString(library_drawing_item(rect, {0, 0, 45}).value()));
  EXPECT_EQ(s.shape().polygon().polygons(0).outline().nodes_size(), 4);

  // The library gives a point on the circle, (0, -2), of which the distance 2 is kept. The radius
  // point is rebuilt to the right of the centre: 5 + 2 = 7 in x and the centre's own 5 in y, not
  // (5, 3).
  LibraryDrawing circle{LibraryDrawing::Circle{"F.SilkS", {0, 0}, {0, -2}, 0.1, false}};
  ASSERT_TRUE(s.ParseFromString(library_drawing_item(circle, {5, 5, 0}).value()));
  EXPECT_EQ(s.shape().circle().radius_point().x_nm(), 7'000'000);
  EXPECT_EQ(s.shape().circle().radius_point().y_nm(), 5'000'000);

  LibraryDrawing text{LibraryDrawing::Text{"X", "F.SilkS", {0, 0}, 0, 1, 0.15}};
  for (auto [r, expected] : std::vector<std::pair<double, double>>{{180, 0}, {90, 90}, {270, 90}}) {
    bt::BoardText t;
    ASSERT_TRUE(t.ParseFromString(library_drawing_item(text, {0, 0, r}).value()));
    EXPECT_EQ(t.text().attributes().angle().value_degrees(), expected) << r;
  }
}

// KiCad drops the repeated closing point of an outline sent closed, so a
// library polygon whose last point is its first goes open with every point,
// placed anywhere; one that does not stays closed.
TEST(Builders, ALibraryPolygonThatRepeatsItsFirstPointKeepsIt) {
  // The last point repeats the first exactly. The cases below use it whole, giving four nodes and
  // an open outline, or without its last point, giving three nodes and a closed one. The placement
  // at 30 degrees shows that shifting and turning do not alter that choice.
  const std::vector<Point> mark = {{-3.13, -3.31}, {-3.37, -3.64}, {-2.89, -3.64}, {-3.13, -3.31}};
  struct Case {
    std::vector<Point> points;
    Placement at;
    int nodes;
    bool closed;
  };
  for (const Case& c : std::vector<Case>{{mark, {0, 0, 0}, 4, false},
                                         {mark, {12.5, -7, 30}, 4, false},
                                         {{mark.begin(), mark.end() - 1}, {0, 0, 0}, 3, true},
                                         {{mark.begin(), mark.end() - 1}, {12.5, -7, 30}, 3, true}}) {
    bt::BoardGraphicShape s;
    ASSERT_TRUE(s.ParseFromString(library_drawing_item({LibraryDrawing::Poly{c.points, "F.SilkS", 0.12, true}}, c.at).value()));
    const auto& outline = s.shape().polygon().polygons(0).outline();
    EXPECT_EQ(outline.nodes_size(), c.nodes) << c.at.orientation;
    EXPECT_EQ(outline.closed(), c.closed) << c.at.orientation;
  }
}

TEST(Conversions, FootprintAndBoardPointsAreInverse) {
  // The board's y axis points down, so a turn by 90 takes (1, 0) to (0, -1), the same direction
  // that the footprint builder uses.
  auto board = footprint_points_to_board({{1, 0}}, {0, 0}, 90);
  ASSERT_TRUE(board);
  EXPECT_EQ((*board)[0], (NmPoint{0, -1'000'000}));
  auto back = board_points_to_footprint(*board, {0, 0}, 90);
  EXPECT_NEAR(back[0].x, 1, 1e-12);
  EXPECT_NEAR(back[0].y, 0, 1e-12);
  // An off-origin, off-axis footprint: the round trip lands where it started.
  auto b2 = footprint_points_to_board({{1.5, -2}, {0.25, 3}}, {10'000'000, 20'000'000}, 30);
  ASSERT_TRUE(b2);
  // Board points are whole nanometres, so the way back cannot be exact. The tolerance of 2e-6 mm
  // is 2 nm.
  auto l2 = board_points_to_footprint(*b2, {10'000'000, 20'000'000}, 30);
  EXPECT_NEAR(l2[0].x, 1.5, 2e-6);
  EXPECT_NEAR(l2[0].y, -2, 2e-6);
  EXPECT_NEAR(l2[1].y, 3, 2e-6);
  EXPECT_EQ(footprint_points_to_board({{1.5, -2}}, {10'000'000, 5'000'000}, 0).value()[0],
            (NmPoint{11'500'000, 3'000'000}));

  // 2147.483648 mm is 2,147,483,648 nm, one more than a signed 32-bit integer holds; 2147.483647
  // still passes below. The error carries the index of the offending point and its axis, so the
  // caller can name it.
  auto bad = footprint_points_to_board({{0, 0}, {1, 1}, {2147.483648, 0}}, {0, 0}, 0);
  ASSERT_FALSE(bad);
  const auto* e = bad.error().find<PolygonEditError>();
  ASSERT_NE(e, nullptr);
  const auto& r = std::get<PolygonEditError::OutOfRange>(e->value);
  EXPECT_EQ(r.index, 2u);
  EXPECT_EQ(r.axis, "x");
  EXPECT_TRUE(footprint_points_to_board({{2147.483647, 0}}, {0, 0}, 0));
  EXPECT_EQ(std::get<PolygonEditError::OutOfRange>(
                footprint_points_to_board({{0, std::nan("")}}, {0, 0}, 0).error().find<PolygonEditError>()->value)
                .axis,
            "y");
  // The limit applies to the final board position: 1 mm is fine by itself, but 2,147,000,000 +
  // 1,000,000 nm exceeds 2,147,483,647.
  EXPECT_EQ(std::get<PolygonEditError::OutOfRange>(
                footprint_points_to_board({{1, 0}}, {2'147'000'000, 0}, 0).error().find<PolygonEditError>()->value)
                .axis,
            "x");
}

// A footprint carrying one item of each kind the transform knows.
bt::FootprintInstance sample_footprint() {
  bt::FootprintInstance fp;
  fp.mutable_reference_field()->mutable_text()->mutable_text()->mutable_position()->set_x_nm(1'000'000);
  fp.mutable_reference_field()->mutable_text()->mutable_text()->mutable_attributes()->mutable_angle()->set_value_degrees(170);
  // The tests fetch these items by index: 0 is the pad, 1 the rectangle, 2 the group and 3 the
  // model. Add new kinds at the end, or those lookups break.
  auto* def = fp.mutable_definition();
  bt::Pad pad;
  pad.mutable_position()->set_y_nm(1'000'000);
  *def->add_items() = pack_any(pad, message_names::pad);
  // The top left corner is left unset and reads as (0, 0), so this is a rectangle of 2 mm by 1 mm.
  bt::BoardGraphicShape rect;
  rect.mutable_shape()->mutable_rectangle()->mutable_bottom_right()->set_x_nm(2'000'000);
  rect.mutable_shape()->mutable_rectangle()->mutable_bottom_right()->set_y_nm(1'000'000);
  *def->add_items() = pack_any(rect, message_names::shape);
  *def->add_items() = pack_any(bt::Group{}, message_names::group);
  // These bytes are not a valid message. They come through the transform unchanged, which shows
  // that a model entry is passed on without parsing.
  AnyItem model;
  model.set_type_url(type_url_for(message_names::model));
  model.set_value("\xff\xff garbage that is never decoded");
  *def->add_items() = model;
  return fp;
}

TEST(FootprintTransform, RotationAndTranslation) {
  auto fp = sample_footprint();
  ASSERT_TRUE(transform_footprint_items(fp, {true, 0, 0, 90}));
  bt::Pad pad;
  ASSERT_TRUE(pad.ParseFromString(fp.definition().items(0).value()));
  EXPECT_EQ(pad.position().x_nm(), 1'000'000);  // (0, 1e6) -> (1e6, 0)
  EXPECT_EQ(pad.position().y_nm(), 0);
  EXPECT_EQ(pad.pad_stack().angle().value_degrees(), 0);  // absent stays absent without a pad stack
  const auto& ref = fp.reference_field().text().text();
  EXPECT_EQ(ref.position().x_nm(), 0);  // (1e6, 0) -> (0, -1e6)
  EXPECT_EQ(ref.position().y_nm(), -1'000'000);
  EXPECT_EQ(ref.attributes().angle().value_degrees(), -100);  // 170 + 90 = 260 -> -100
  EXPECT_EQ(fp.definition().items(3).value(), "\xff\xff garbage that is never decoded");

  auto moved = sample_footprint();
  // A pure shift adds the offset: the pad's (0, 1,000,000) becomes (1,000,000, 500,000), and text
  // angles stay as they are.
  ASSERT_TRUE(transform_footprint_items(moved, {false, 1'000'000, -500'000, 0}));
  ASSERT_TRUE(pad.ParseFromString(moved.definition().items(0).value()));
  EXPECT_EQ(pad.position().x_nm(), 1'000'000);
  EXPECT_EQ(pad.position().y_nm(), 500'000);
  EXPECT_EQ(moved.reference_field().text().text().attributes().angle().value_degrees(), 170);
}

TEST(FootprintTransform, AngleRuleAndRightAngles) {
  // Passing no start value leaves the angle out of the message, which lets the test tell an absent
  // angle from a given one.
  auto angle_after = [](std::optional<double> start, double turn) {
    bt::FootprintInstance fp;
    auto* attrs = fp.mutable_value_field()->mutable_text()->mutable_text()->mutable_attributes();
    if (start) attrs->mutable_angle()->set_value_degrees(*start);
    EXPECT_TRUE(transform_footprint_items(fp, {true, 0, 0, turn}));
    return fp.value_field().text().text().attributes().angle().value_degrees();
  };
  // Results are brought into the range above -180 up to and including 180: 190 becomes -170, -190
  // becomes 170, and 180 stays. An absent angle counts as 0, so a turn by 270 gives -90.
  EXPECT_EQ(angle_after(170, 20), -170);
  EXPECT_EQ(angle_after(-170, -20), 170);
  EXPECT_EQ(angle_after(90, 90), 180);
  EXPECT_EQ(angle_after(std::nullopt, 270), -90);

  // Multiples of 90 in either direction keep the rectangle, and so does an angle 5e-10 degrees
  // short of 90. The text box refusal further down, at 90.00001, shows how narrow that tolerance
  // is.
  for (double a : {-90.0, 180.0, 270.0, 450.0, 89.9999999995}) {
    auto fp = sample_footprint();
    ASSERT_TRUE(transform_footprint_items(fp, {true, 0, 0, a})) << a;
    bt::BoardGraphicShape s;
    ASSERT_TRUE(s.ParseFromString(fp.definition().items(1).value()));
    EXPECT_TRUE(s.shape().has_rectangle()) << a;
  }
  auto fp = sample_footprint();
  ASSERT_TRUE(transform_footprint_items(fp, {true, 0, 0, 30}));
  bt::BoardGraphicShape s;
  ASSERT_TRUE(s.ParseFromString(fp.definition().items(1).value()));
  ASSERT_TRUE(s.shape().has_polygon());
  EXPECT_EQ(s.shape().polygon().polygons(0).outline().nodes_size(), 4);
  EXPECT_TRUE(s.shape().polygon().polygons(0).outline().closed());
}

TEST(FootprintTransform, Refusals) {
  bt::FootprintInstance fp;
  bt::BoardGraphicShape rounded;
  // A radius of 1 nm is enough to count as rounded. Four corner points cannot describe the arcs,
  // so the turn is refused instead of squaring the corners.
  rounded.mutable_shape()->mutable_rectangle()->mutable_corner_radius()->set_value_nm(1);
  *fp.mutable_definition()->add_items() = pack_any(rounded, message_names::shape);
  auto r = transform_footprint_items(fp, {true, 0, 0, 45});
  EXPECT_EQ(r.error().message(),
            "cannot rotate a footprint containing a rounded-rectangle graphic by a non-90° angle; use a multiple of 90°");
  EXPECT_NE(r.error().find<RefusedBeforeSending>(), nullptr) << "tolvane's own refusal, never sent to KiCad";
  // With the first member false the 45 is not applied, so the same rectangle may be moved.
  EXPECT_TRUE(transform_footprint_items(fp, {false, 5, 5, 45}));

  // KiCad 10 sends a plain rectangle with corner radius 0: it turns into its four corners.
  bt::FootprintInstance plain;
  bt::BoardGraphicShape square;
  square.mutable_shape()->mutable_rectangle()->mutable_corner_radius()->set_value_nm(0);
  *plain.mutable_definition()->add_items() = pack_any(square, message_names::shape);
  ASSERT_TRUE(transform_footprint_items(plain, {true, 0, 0, 45}));
  // Parsing clears the message first, so the polygon found in the reused variable comes from the
  // transformed item and not from the setup above.
  ASSERT_TRUE(square.ParseFromString(plain.definition().items(0).value()));
  EXPECT_TRUE(square.shape().has_polygon());

  bt::FootprintInstance boxed;
  AnyItem box;
  box.set_type_url(type_url_for(message_names::text_box));
  // The content is a single byte that does not parse. The refusal still speaks of a text box, so
  // it rests on the type name alone.
  box.set_value("\xff");
  *boxed.mutable_definition()->add_items() = box;
  EXPECT_EQ(transform_footprint_items(boxed, {true, 0, 0, 90.00001}).error().message(),
            "cannot rotate a footprint containing a textbox by a non-90° angle; use a multiple of 90°");

  bt::FootprintInstance tracked;
  *tracked.mutable_definition()->add_items() = pack_any(bt::Track{}, message_names::track);
  // Even a move without a turn is refused for an unknown kind, since moving the rest would leave
  // that item behind.
  EXPECT_EQ(transform_footprint_items(tracked, {false, 1, 1, 0}).error().message(),
            "footprint contains an item of unsupported type 'kiapi.board.types.Track'; refusing to move/rotate it "
            "via IPC to avoid detaching it");
}

}  // namespace
}  // namespace tolvane::ipc
