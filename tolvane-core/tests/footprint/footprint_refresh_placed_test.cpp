// Library items placed where a board footprint lies, the routed pads a
// replacement would disturb, and the schematic update's replacement footprint.
#include <google/protobuf/util/message_differencer.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "tolvane_ipc/any.hpp"
#include "tolvane_core/footprint/refresh/definition_items.hpp"
#include "tolvane_core/footprint/refresh/placed.hpp"
#include "tolvane_core/footprint/refresh/routed_pads.hpp"
#include "tolvane_core/footprint/refresh/update_items.hpp"

using namespace tolvane;
using namespace tolvane::core::footprint;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;
namespace names = ipc::message_names;
using google::protobuf::util::MessageDifferencer;

// One millimetre in nanometres, the unit of the coordinates in these messages.
constexpr std::int64_t mm = 1'000'000;

void set(ct::Vector2& v, std::int64_t x, std::int64_t y) {
  v.set_x_nm(x);
  v.set_y_nm(y);
}

// Builds a pad with a copper shape of 1 mm by 1 mm that is entered for F.Cu whatever layers are
// given. The coordinates are stored as they come, so the caller decides whether they are relative
// to a footprint or on a board.
bt::Pad pad(const std::string& number, std::int64_t x, std::int64_t y, std::vector<bt::BoardLayer> layers,
            const std::string& net = "") {
  bt::Pad p;
  p.set_number(number);
  set(*p.mutable_position(), x, y);
  for (auto l : layers) p.mutable_pad_stack()->add_layers(l);
  auto* copper = p.mutable_pad_stack()->add_copper_layers();
  copper->set_layer(bt::BL_F_Cu);
  set(*copper->mutable_size(), mm, mm);
  // Without a name the net stays unset instead of being set to an empty one. The routed-pad test
  // relies on this for a pad that belongs to no net.
  if (!net.empty()) p.mutable_net()->set_name(net);
  return p;
}

// The arc runs from (1, 1) through (2, 2) to (3, 1) mm. Its ends differ in x, so a test can see
// whether they were exchanged, which a change of y alone would not show.
bt::BoardGraphicShape arc(bt::BoardLayer layer) {
  bt::BoardGraphicShape s;
  s.set_layer(layer);
  auto* a = s.mutable_shape()->mutable_arc();
  set(*a->mutable_start(), 1 * mm, 1 * mm);
  set(*a->mutable_mid(), 2 * mm, 2 * mm);
  set(*a->mutable_end(), 3 * mm, 1 * mm);
  return s;
}

bt::BoardText text(bt::BoardLayer layer, double angle, const std::string& body = "note") {
  bt::BoardText t;
  t.set_layer(layer);
  t.mutable_text()->set_text(body);
  set(*t.mutable_text()->mutable_position(), 0, 2 * mm);
  t.mutable_text()->mutable_attributes()->mutable_angle()->set_value_degrees(angle);
  return t;
}

// A front-side footprint with at least one item of each kind that placement handles. Tests take a
// fresh copy and alter it, so positions in these lists matter: several tests address items by
// index.
LibraryFootprintDefinition library() {
  LibraryFootprintDefinition def;
  def.pads = {pad("1", -mm, 0, {bt::BL_F_Cu, bt::BL_F_Paste, bt::BL_F_Mask}),
              pad("2", mm, 0, {bt::BL_F_Cu, bt::BL_F_Paste, bt::BL_F_Mask})};
  def.graphic_shapes = {arc(bt::BL_F_SilkS)};
  def.texts = {text(bt::BL_F_SilkS, 30)};
  LibraryField lcsc;
  lcsc.name = "LCSC";
  lcsc.text = text(bt::BL_F_Fab, 0, "C123");
  LibraryField mpn = lcsc;
  mpn.name = "MPN";
  mpn.text.mutable_text()->set_text("LIB-MPN");
  // The order is MPN first, then LCSC, although LCSC is built first. MPN also exists on the board
  // footprint used for the update tests and LCSC does not, which gives one field to keep and one
  // to add.
  def.fields = {mpn, lcsc};
  bt::ReferencePoint point;
  point.set_layer(bt::BL_F_Fab);
  set(*point.mutable_position(), 0, mm);
  def.reference_points = {point};
  bt::Zone area;
  area.set_type(bt::ZT_RULE_AREA);
  area.add_layers(bt::BL_F_Cu);
  auto* line = area.mutable_outline()->add_polygons()->mutable_outline();
  // A triangle. The first pair is spelt out to fix the element type, so the later ones can be
  // plain braces. Node 1 is (1 mm, 0), which the test for moving looks up by index.
  for (auto [x, y] : {std::pair{0ll, 0ll}, {mm, 0ll}, {mm, mm}}) set(*line->add_nodes()->mutable_point(), x, y);
  def.rule_areas = {area};
  def.value = "R_0603";
  def.attributes.set_mounting_style(bt::FMS_SMD);
  def.attributes.set_description("resistor");
  def.attributes.set_do_not_populate(true);
  def.clearance = 200'000;
  def.net_tie_groups = {{"1", "2"}};
  bt::Footprint3DModel model;
  model.set_filename("r.step");
  def.models = {model};
  return def;
}

// Compares two lists message by message, in order. The size check comes first because the loop
// indexes both lists by the length of the first.
template <typename T>
bool same(const std::vector<T>& a, const std::vector<T>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!MessageDifferencer::Equals(a[i], b[i])) return false;
  return true;
}

// With no shift and no turn, whatever differs from the library comes from the change of side
// alone.
FootprintPose back_at_origin() { return {0, 0, 0, true}; }

// ---- placement ----

TEST(PlaceLibraryFootprint, FrontAtOriginEqualsTheLibrary) {
  // An empty pose means the origin, no turn and the front side, and must act as the identity.
  // Fields are checked by name and text because the placed ones are of another type than those in
  // the library.
  const auto def = library();
  auto placed = place_library_footprint(def, {});
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_TRUE(same(placed->pads, def.pads));
  EXPECT_TRUE(same(placed->graphic_shapes, def.graphic_shapes));
  EXPECT_TRUE(same(placed->texts, def.texts));
  EXPECT_TRUE(same(placed->reference_points, def.reference_points));
  EXPECT_TRUE(same(placed->rule_areas, def.rule_areas));
  ASSERT_EQ(placed->fields.size(), 2u);
  EXPECT_EQ(placed->fields[0].name(), "MPN");
  EXPECT_TRUE(MessageDifferencer::Equals(placed->fields[1].text(), def.fields[1].text));
}

// Changing sides mirrors about the horizontal axis: x stays and y changes sign. For this pad (-1,
// 2) mm becomes (-1, -2) mm, the angle 30 becomes -30 and the shape offset 7 becomes -7.
TEST(PlaceLibraryFootprint, BackSmdPadMovesToBackLayersWithYAndAngleNegated) {
  auto def = library();
  def.pads[0].mutable_pad_stack()->mutable_angle()->set_value_degrees(30);
  set(*def.pads[0].mutable_pad_stack()->mutable_copper_layers(0)->mutable_offset(), 5, 7);
  auto* corners = def.pads[0].mutable_pad_stack()->mutable_copper_layers(0)->mutable_chamfered_corners();
  // The mirror exchanges top and bottom but not left and right, so the top left chamfer has to
  // come out at the bottom left.
  corners->set_top_left(true);
  def.pads[0].mutable_pad_stack()->mutable_front_outer_layers()->set_solder_mask_mode(bt::SMM_MASKED);
  set(*def.pads[0].mutable_position(), -mm, 2 * mm);
  auto placed = place_library_footprint(def, back_at_origin());
  ASSERT_TRUE(placed) << placed.error().message();
  const auto& p = placed->pads[0];
  EXPECT_THAT(p.pad_stack().layers(), ElementsAre(bt::BL_B_Cu, bt::BL_B_Paste, bt::BL_B_Mask));
  EXPECT_EQ(p.position().x_nm(), -mm);
  EXPECT_EQ(p.position().y_nm(), -2 * mm);
  EXPECT_EQ(p.pad_stack().angle().value_degrees(), -30);
  EXPECT_EQ(p.pad_stack().copper_layers(0).offset().y_nm(), -7);
  EXPECT_TRUE(p.pad_stack().copper_layers(0).chamfered_corners().bottom_left());
  EXPECT_FALSE(p.pad_stack().copper_layers(0).chamfered_corners().top_left());
  // The outer-layer settings are moved, not copied. Were the front ones left behind, the pad would
  // carry settings for a side it no longer uses.
  EXPECT_FALSE(p.pad_stack().has_front_outer_layers());
  EXPECT_EQ(p.pad_stack().back_outer_layers().solder_mask_mode(), bt::SMM_MASKED);
  // A pad without an angle gets an explicit zero, not a negative zero.
  EXPECT_TRUE(placed->pads[1].pad_stack().has_angle());
  // The sign bit is tested because -0.0 compares equal to 0.0; negating a missing angle without
  // care would pass an ordinary comparison.
  EXPECT_FALSE(std::signbit(placed->pads[1].pad_stack().angle().value_degrees()));
}

TEST(PlaceLibraryFootprint, BackThroughHolePadKeepsFullCopperAndTurnsTheDrill) {
  LibraryFootprintDefinition def;
  std::vector<bt::BoardLayer> layers;
  // Relies on the layer numbers running without a gap from F.Cu to B.Cu. That is 32 copper layers,
  // and the two masks added below make the 34 checked later.
  for (int l = bt::BL_F_Cu; l <= bt::BL_B_Cu; ++l) layers.push_back(static_cast<bt::BoardLayer>(l));
  layers.push_back(bt::BL_F_Mask);
  layers.push_back(bt::BL_B_Mask);
  def.pads = {pad("1", 0, 0, layers)};
  def.pads[0].mutable_pad_stack()->mutable_drill()->set_start_layer(bt::BL_F_Cu);
  def.pads[0].mutable_pad_stack()->mutable_drill()->set_end_layer(bt::BL_B_Cu);
  auto placed = place_library_footprint(def, back_at_origin());
  ASSERT_TRUE(placed) << placed.error().message();
  const auto& stack = placed->pads[0].pad_stack();
  ASSERT_EQ(stack.layers_size(), 34);
  // The copper still starts at F.Cu and ends at B.Cu, since the full set is its own mirror image.
  // The masks now come back first, and the drill's start and end layers are exchanged.
  EXPECT_EQ(stack.layers(0), bt::BL_F_Cu);
  EXPECT_EQ(stack.layers(31), bt::BL_B_Cu);
  EXPECT_EQ(stack.layers(32), bt::BL_B_Mask);
  EXPECT_EQ(stack.layers(33), bt::BL_F_Mask);
  EXPECT_EQ(stack.drill().start_layer(), bt::BL_B_Cu);
  EXPECT_EQ(stack.drill().end_layer(), bt::BL_F_Cu);
}

TEST(PlaceLibraryFootprint, BackArcIsMirroredWithItsEndsExchanged) {
  auto placed = place_library_footprint(library(), back_at_origin());
  ASSERT_TRUE(placed) << placed.error().message();
  const auto& s = placed->graphic_shapes[0];
  EXPECT_EQ(s.layer(), bt::BL_B_SilkS);
  const auto& a = s.shape().arc();
  // The old end (3, 1) becomes the new start (3, -1), and the old start (1, 1) the new end (1,
  // -1). Mirroring reverses the sense in which an arc runs, and exchanging the ends restores it.
  EXPECT_EQ(std::pair(a.start().x_nm(), a.start().y_nm()), std::pair(3 * mm, -1 * mm));
  EXPECT_EQ(std::pair(a.mid().x_nm(), a.mid().y_nm()), std::pair(2 * mm, -2 * mm));
  EXPECT_EQ(std::pair(a.end().x_nm(), a.end().y_nm()), std::pair(1 * mm, -1 * mm));
}

TEST(PlaceLibraryFootprint, BackTextsTurnAndOnlySideTextsMirror) {
  auto def = library();
  def.texts.push_back(text(bt::BL_Dwgs_User, 30));
  // This text has no attributes at all, so it shows what a missing angle turns into: it counts as
  // 0 and comes out as 180.
  bt::BoardText bare;
  bare.set_layer(bt::BL_F_Fab);
  bare.mutable_text()->set_text("x");
  def.texts.push_back(bare);
  auto placed = place_library_footprint(def, back_at_origin());
  ASSERT_TRUE(placed) << placed.error().message();
  const auto& silk = placed->texts[0];
  EXPECT_EQ(silk.layer(), bt::BL_B_SilkS);
  // Texts follow a different rule from pads: the angle becomes 180 minus itself, here 180 - 30 =
  // 150, together with the mirrored flag.
  EXPECT_DOUBLE_EQ(silk.text().attributes().angle().value_degrees(), 150);
  EXPECT_TRUE(silk.text().attributes().mirrored());
  EXPECT_EQ(silk.text().position().y_nm(), -2 * mm);
  // Dwgs.User belongs to neither side, so the text stays on its layer and is not marked as
  // mirrored. It is still turned to 150 degrees like the others.
  const auto& drawing = placed->texts[1];
  EXPECT_EQ(drawing.layer(), bt::BL_Dwgs_User);
  EXPECT_DOUBLE_EQ(drawing.text().attributes().angle().value_degrees(), 150);
  EXPECT_FALSE(drawing.text().attributes().mirrored());
  EXPECT_DOUBLE_EQ(placed->texts[2].text().attributes().angle().value_degrees(), 180);
  EXPECT_EQ(placed->fields[0].text().layer(), bt::BL_B_Fab);
  EXPECT_EQ(placed->reference_points[0].position().y_nm(), -mm);
}

// One case: a change applied to a fresh library() and the full message expected from the back
// side. The name becomes part of the test's name, so it must be unique and made of characters
// gtest allows there.
struct Refusal {
  const char* name;
  std::function<void(LibraryFootprintDefinition&)> change;
  const char* phrase;
};

class PlacementRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(PlacementRefusal, BackSideRefusesWhatHasNoFixedPartner) {
  auto def = library();
  GetParam().change(def);
  // Placing the changed footprint on the front first shows that the change itself is acceptable,
  // so the refusal below comes from the side and not from a broken definition.
  ASSERT_TRUE(place_library_footprint(def, {})) << "the front side places everything";
  auto placed = place_library_footprint(def, back_at_origin());
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message(), GetParam().phrase);
}

INSTANTIATE_TEST_SUITE_P(
    Phrases, PlacementRefusal,
    ::testing::Values(
        Refusal{"UserLayerDrawing", [](auto& d) { d.graphic_shapes.push_back(arc(bt::BL_User_1)); },
                "a drawing is on User.1, which a board may pair with another user layer"},
        Refusal{"InnerCopperPad",
                [](auto& d) { d.pads = {pad("7", 0, 0, {bt::BL_F_Cu, bt::BL_In1_Cu, bt::BL_B_Cu})}; },
                "pad '7' is on In1.Cu, whose partner on the back depends on the board's copper count"},
        Refusal{"PadWithoutStack", [](auto& d) { d.pads[1].clear_pad_stack(); }, "a pad without a pad stack"},
        Refusal{"Curve",
                [](auto& d) {
                  bt::BoardGraphicShape s;
                  s.set_layer(bt::BL_F_SilkS);
                  // An empty curve is enough, because the refusal goes by the kind of shape and
                  // not by its points.
                  s.mutable_shape()->mutable_bezier();
                  d.graphic_shapes.push_back(s);
                },
                "a curve"},
        Refusal{"UnknownTextLayer", [](auto& d) { d.texts[0].set_layer(static_cast<bt::BoardLayer>(0)); },
                "a text is on an unknown layer (0)"},
        Refusal{"TextWithoutBody", [](auto& d) { d.texts[0].clear_text(); }, "a text without its text"},
        Refusal{"InnerRuleArea", [](auto& d) { d.rule_areas[0].add_layers(bt::BL_In2_Cu); },
                "a rule area is on In2.Cu, whose partner on the back depends on the board's copper count"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlaceLibraryFootprint, MovesToThePoseAndSkipsATurnOfZero) {
  auto def = library();
  // The rounded rectangle is there for the second placement below. The first one must accept it,
  // since a turn of zero leaves the shape as it is.
  bt::BoardGraphicShape rounded;
  rounded.set_layer(bt::BL_F_Fab);
  auto* r = rounded.mutable_shape()->mutable_rectangle();
  set(*r->mutable_top_left(), 0, 0);
  set(*r->mutable_bottom_right(), mm, mm);
  r->mutable_corner_radius()->set_value_nm(100'000);
  def.graphic_shapes.push_back(rounded);
  auto placed = place_library_footprint(def, {10 * mm, 20 * mm, 0, false});
  ASSERT_TRUE(placed) << placed.error().message();
  // The pose is added to the library position: -1 + 10 = 9 mm for the pad, and 1 + 10 = 11 mm for
  // the second corner of the rule area.
  EXPECT_EQ(placed->pads[0].position().x_nm(), 9 * mm);
  EXPECT_EQ(placed->pads[0].position().y_nm(), 20 * mm);
  EXPECT_EQ(placed->rule_areas[0].outline().polygons(0).outline().nodes(1).point().x_nm(), 11 * mm);
  // The shape is held as two opposite corners and a radius, which can describe nothing but a
  // rectangle parallel to the axes. At 45 degrees there is no such form, so the whole placement
  // fails rather than distort it.
  auto turned = place_library_footprint(def, {0, 0, 45, false});
  ASSERT_FALSE(turned);
  EXPECT_THAT(turned.error().message(), HasSubstr("rounded-rectangle"));
}

// Three outcomes: a layer with a partner on the other side, a layer that is its own partner, and a
// number that is no usable layer. The last is an error that repeats the number, for low ones such
// as 2 as well as high ones such as 99.
TEST(LayerFlipPartner, Table) {
  EXPECT_EQ(layer_flip_partner_check(bt::BL_F_CrtYd), bt::BL_B_CrtYd);
  EXPECT_EQ(layer_flip_partner_check(bt::BL_Edge_Cuts), bt::BL_Edge_Cuts);
  EXPECT_EQ(layer_flip_partner_check(99).error().message(), "an unknown layer (99)");
  EXPECT_EQ(layer_flip_partner_check(2).error().message(), "an unknown layer (2)");
}

TEST(FootprintPose, ReadsTheBoardFootprint) {
  bt::FootprintInstance fp;
  // A footprint without a layer counts as being on the front; the side is read from the layer, as
  // B.Cu shows below.
  EXPECT_FALSE(footprint_pose(fp).back);
  set(*fp.mutable_position(), 5, -6);
  fp.mutable_orientation()->set_value_degrees(90);
  fp.set_layer(bt::BL_B_Cu);
  const auto pose = footprint_pose(fp);
  EXPECT_EQ(std::tuple(pose.x, pose.y, pose.orientation, pose.back), std::tuple(5ll, -6ll, 90.0, true));
}

// ---- routed pads ----

bt::FootprintInstance with_pads(std::vector<bt::Pad> pads) {
  bt::FootprintInstance fp;
  // Packs the pads in the order given, which the tests below depend on because the changes are
  // reported in the order of the current pads.
  for (auto& p : pads) *fp.mutable_definition()->add_items() = ipc::pack_any(p, names::pad);
  return fp;
}

TEST(RoutedPadChanges, ToleranceLayersAndKinds) {
  const std::vector<bt::BoardLayer> both{bt::BL_F_Cu, bt::BL_B_Cu};
  // Pad 6 has no net, so its absence from the replacement is not reported. Pad 5 is on a net but
  // has no copper layer, so whether copper is lost cannot be told and it is given a kind of its
  // own. The second pad 1, on net A2, finds its only namesake already taken by the first and
  // counts as removed.
  auto current = with_pads({pad("1", 0, 0, both, "A"), pad("2", 0, 0, both, "B"), pad("3", 0, 0, both, "C"),
                            pad("4", 0, 0, both, "D"), pad("5", 0, 0, {bt::BL_F_Mask, bt::BL_F_Paste}, "E"),
                            pad("6", 0, 0, both), pad("1", 0, 0, both, "A2")});
  // The tolerance is 10 nm on each axis: pad 1, off by 10 in both x and y, passes although it is
  // about 14 nm away in a straight line, while pad 2, off by 11 in y, counts as moved.
  auto replacement = with_pads({pad("1", 10, -10, both), pad("2", 0, 11, both), pad("3", 0, 0, {bt::BL_F_Cu}),
                                pad("5", 0, 0, both)});
  auto changes = routed_pad_changes(current, replacement);
  ASSERT_TRUE(changes) << changes.error().message();
  using K = RoutedPadChangeKind;
  EXPECT_THAT(*changes, ElementsAre(RoutedPadChange{"2", "B", K::moved}, RoutedPadChange{"3", "C", K::copper_layer_lost},
                                    RoutedPadChange{"4", "D", K::removed},
                                    RoutedPadChange{"5", "E", K::copper_unknown},
                                    RoutedPadChange{"1", "A2", K::removed}));
}

// Both pads are numbered 1 and the replacement lists them in reverse. Pairing by list order would
// match (0, 0) with (5, 0) mm and report two moves, so a pad in the exact place has to be
// preferred.
TEST(RoutedPadChanges, ExactPlaceWinsOverEarlierSameNumber) {
  const std::vector<bt::BoardLayer> cu{bt::BL_F_Cu};
  auto current = with_pads({pad("1", 0, 0, cu, "A"), pad("1", 5 * mm, 0, cu, "B")});
  auto replacement = with_pads({pad("1", 5 * mm, 0, cu), pad("1", 0, 0, cu)});
  auto changes = routed_pad_changes(current, replacement);
  ASSERT_TRUE(changes);
  EXPECT_TRUE(changes->empty());
}

TEST(RoutedPadChanges, UndecodableItemsAreAnError) {
  bt::FootprintInstance broken;
  auto* item = broken.mutable_definition()->add_items();
  item->set_type_url("type.googleapis.com/kiapi.board.types.Pad");
  // Each of these bytes announces that another follows, so the number they begin never ends and
  // parsing fails. The type URL does name a pad, so the item is tried as one. The result must be
  // an error, not an empty list of changes, which would read as nothing disturbed.
  item->set_value("\xff\xff\xff");
  auto changes = routed_pad_changes(broken, with_pads({}));
  ASSERT_FALSE(changes);
  EXPECT_THAT(changes.error().message(), HasSubstr("unreadable"));
}

// ---- schematic update items ----

bt::FootprintInstance placed_footprint() {
  // A footprint on the back of the board, so the library items have to be mirrored as well as
  // moved. Its field is packed first, which is why a test can refer to it as item 0.
  bt::FootprintInstance fp;
  fp.mutable_id()->set_value("11111111-2222-4333-8444-555555555555");
  set(*fp.mutable_position(), 10 * mm, 20 * mm);
  fp.set_layer(bt::BL_B_Cu);
  fp.mutable_value_field()->mutable_text()->mutable_text()->set_text("10k");
  fp.mutable_symbol_path()->add_path()->set_value("sym");
  // Set here and not in library(), so that the update shows which of the two decides.
  fp.mutable_attributes()->set_exclude_from_bill_of_materials(true);
  bt::Field mpn;
  mpn.set_name("MPN");
  mpn.mutable_text()->mutable_text()->set_text("BOARD-MPN");
  auto* items = fp.mutable_definition()->mutable_items();
  *items->Add() = ipc::pack_any(mpn, names::field);
  *items->Add() = ipc::pack_any(pad("1", 0, 0, {bt::BL_B_Cu}, "GND"), names::pad);
  *items->Add() = ipc::pack_any(text(bt::BL_B_SilkS, 0, "mine"), names::text);
  return fp;
}

TEST(LibraryFootprintUpdateItems, ReplacesTheDefinitionAndKeepsTheInstance) {
  const auto placed = placed_footprint();
  auto first = library_footprint_update_items(placed, library(), "Resistors:R_0603");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->id().value(), placed.id().value());
  // The value stays that of the board, 10k, and not the library's R_0603. The footprint's id and
  // its link to the symbol are kept too, so it remains the same part of the schematic.
  EXPECT_EQ(first->value_field().text().text().text(), "10k");
  EXPECT_EQ(first->symbol_path().path(0).value(), "sym");
  EXPECT_EQ(first->definition().id().library_nickname(), "Resistors");
  EXPECT_EQ(first->definition().id().entry_name(), "R_0603");
  // The attributes are split. Mounting style and flags go to the instance and come wholly from the
  // library, so the board's exclusion from the bill of materials is dropped. The description goes
  // to the definition, which in turn has no mounting style.
  EXPECT_EQ(first->attributes().mounting_style(), bt::FMS_SMD);
  EXPECT_TRUE(first->attributes().do_not_populate());
  EXPECT_FALSE(first->attributes().exclude_from_bill_of_materials());
  EXPECT_TRUE(first->attributes().description().empty());
  EXPECT_EQ(first->definition().attributes().description(), "resistor");
  EXPECT_EQ(first->definition().attributes().mounting_style(), 0);
  EXPECT_EQ(first->overrides().copper_clearance().value_nm(), 200'000);
  ASSERT_EQ(first->definition().net_ties_size(), 1);

  auto lists = decode_definition_items(*first);
  ASSERT_TRUE(lists) << lists.error().message();
  ASSERT_EQ(lists->field_items.size(), 2u);  // the board's MPN, then the library's LCSC
  // A field that the board already has wins over the library's of the same name, down to the
  // bytes: the text remains BOARD-MPN and LIB-MPN is not used.
  EXPECT_EQ(lists->field_items[0].SerializeAsString(), placed.definition().items(0).SerializeAsString());
  bt::Field added;
  ASSERT_TRUE(lists->field_items[1].UnpackTo(&added));
  EXPECT_EQ(added.name(), "LCSC");
  // New items get an id in the usual UUID text form: 32 hexadecimal digits and 4 hyphens make 36
  // characters.
  EXPECT_EQ(added.text().id().value().size(), 36u);
  ASSERT_EQ(lists->pads.size(), 2u);
  for (const auto& p : lists->pads) {
    // The old pad 1 was on GND, but nets are not carried over to the new pads; whoever uses this
    // result has to assign them.
    EXPECT_FALSE(p.has_net());
    EXPECT_THAT(p.pad_stack().layers(), ElementsAre(bt::BL_B_Cu, bt::BL_B_Paste, bt::BL_B_Mask));  // mirrored
  }
  EXPECT_EQ(lists->pads[0].position().x_nm(), 9 * mm);
  ASSERT_EQ(lists->texts.size(), 1u);  // the library's, not the board's own
  EXPECT_EQ(lists->texts[0].text().text(), "note");
  // The library footprint has a rule area, yet the update items contain no zone. Code that expects
  // rule areas to follow an update cannot rely on this result for them.
  EXPECT_TRUE(lists->zones.empty());
  EXPECT_EQ(lists->reference_points.size(), 1u);
  EXPECT_EQ(lists->models.size(), 1u);
  EXPECT_EQ(lists->other_count, 0u);

  auto second = library_footprint_update_items(placed, library(), "Resistors:R_0603");
  ASSERT_TRUE(second);
  auto again = decode_definition_items(*second);
  // One call yields 2 pads, 1 drawing, 1 text and 1 reference point, so two calls make 10 ids. A
  // set drops duplicates, so an id repeated within a call or between calls would lower the count.
  std::set<std::string> ids;
  for (const auto* l : {&*lists, &*again}) {
    for (const auto& p : l->pads) ids.insert(p.id().value());
    for (const auto& s : l->graphic_shapes) ids.insert(s.id().value());
    for (const auto& t : l->texts) ids.insert(t.id().value());
    for (const auto& r : l->reference_points) ids.insert(r.id().value());
  }
  EXPECT_EQ(ids.size(), 10u);  // every item of both calls has its own id
  EXPECT_EQ(second->id().value(), placed.id().value());
}

TEST(LibraryFootprintUpdateItems, IdentifierSplitsAtTheFirstColon) {
  const auto placed = placed_footprint();
  // Everything after the first colon belongs to the entry name, further colons included. Either
  // half may be empty here, whereas loading a library footprint refuses an id with nothing after
  // the colon.
  for (auto [id, nick, entry] : {std::tuple{"A:B:C", "A", "B:C"}, {":R", "", "R"}, {"L:", "L", ""}}) {
    auto out = library_footprint_update_items(placed, library(), id);
    ASSERT_TRUE(out) << id;
    EXPECT_EQ(out->definition().id().library_nickname(), nick);
    EXPECT_EQ(out->definition().id().entry_name(), entry);
  }
  auto refused = library_footprint_update_items(placed, library(), "R_0603");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "'R_0603' is not a nickname:entry footprint ID");
  auto def = library();
  // The footprint lies on the back, so this drawing cannot be placed. The update must hand on the
  // placement's message unchanged instead of leaving the drawing out.
  def.graphic_shapes.push_back(arc(bt::BL_User_1));
  EXPECT_EQ(library_footprint_update_items(placed, def, "A:B").error().message(),
            "a drawing is on User.1, which a board may pair with another user layer");
}

}  // namespace
