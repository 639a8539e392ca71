#include <map>
#include <memory>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/items.hpp"

namespace tolvane::ipc::test {
namespace {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;
namespace cmd = kiapi::common::commands;
using testing::StandInReply;
using testing::StandInRequest;
using testing::StandInState;

// Callers pass the result of a mutable accessor, which already marks the point as present, so a
// point at 0, 0 is still different from a missing one.
void set_nm(ct::Vector2* v, std::int64_t x, std::int64_t y) {
  v->set_x_nm(x);
  v->set_y_nm(y);
}

// Adds one polygon per call; its outline consists of plain points, and tests add arcs afterwards
// where they need them.
void add_outline(ct::PolySet& set, const std::vector<std::pair<std::int64_t, std::int64_t>>& points,
                 int holes = 0) {
  auto* poly = set.add_polygons();
  auto* line = poly->mutable_outline();
  for (auto [x, y] : points) set_nm(line->add_nodes()->mutable_point(), x, y);
  // Each hole is a single point at -99 mm on both axes, far outside the outlines used here, so a
  // reader that counted holes would show it at once in the minimum of the bounds.
  for (int i = 0; i < holes; ++i) set_nm(poly->add_holes()->add_nodes()->mutable_point(), -99'000'000, -99'000'000);
}

// A board whose GetItems answers come from a table by object type, so each
// kind can be listed, refused or filled with what KiCad should not send.
class ListedBoard : public ::testing::Test {
 protected:
  // The handler looks the tables up on each request, so a test can change them between two calls
  // without installing it again.
  void SetUp() override {
    standin.set_handler("kiapi.common.commands.GetItems", [this](const StandInRequest& q, StandInState&) {
      cmd::GetItems m;
      m.ParseFromString(q.message.value());
      cmd::GetItemsResponse r;
      r.set_status(ct::IRS_OK);
      for (int type : m.types()) {
        // One refused type fails the whole request, even when it asks for other types as well; the
        // graphics test relies on this at its end.
        if (auto it = refusals->find(type); it != refusals->end())
          return StandInReply::error(it->second, "kind " + std::to_string(type) + " is unknown here");
        // The index operator creates an empty list for a type that was not filled, so an unlisted
        // kind is answered as present with no items.
        for (const auto& item : (*listed)[type]) *r.add_items() = item;
      }
      return StandInReply::ok(r);
    });
  }
  // Changes the tables under the stand-in's lock, which its handlers hold.
  template <typename Fn>
  void edit(Fn&& fn) {
    standin.with_state([&](StandInState& st) {
      fn(*listed, *refusals, st);
      return 0;
    });
  }
  // Appends one item to its kind. The box is filed under the item's id, so the message needs an id
  // when a box is given; without a box none is recorded for it.
  template <typename M>
  void list(int type, const M& message, std::string_view name, std::optional<ct::Box2> box = {}) {
    edit([&](auto& listed, auto&, StandInState& st) {
      listed[type].push_back(pack_any(message, name));
      if (box) st.documents[0].boxes[message.id().value()] = *box;
    });
  }
  // Replaces the whole list of a kind, unlike list, which appends. It also takes raw entries, so
  // unreadable or wrongly labelled ones can be listed.
  void set_listed(int type, std::vector<AnyItem> items) {
    edit([&](auto& listed, auto&, StandInState&) { listed[type] = std::move(items); });
  }
  void refuse(int type, int status) {
    edit([&](auto&, auto& refusals, StandInState&) { refusals[type] = status; });
  }
  static ct::Box2 box(std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h) {
    ct::Box2 b;
    set_nm(b.mutable_position(), x, y);
    set_nm(b.mutable_size(), w, h);
    return b;
  }
  // Works for item messages that wrap their id in a submessage with a value, and leaves the other
  // fields unset so each test adds just what it is about.
  template <typename M>
  static M with_id(const std::string& id) {
    M m;
    m.mutable_id()->set_value(id);
    return m;
  }

  // Shared with the handler, which runs on the stand-in's thread under its lock.
  std::shared_ptr<std::map<int, std::vector<AnyItem>>> listed = std::make_shared<std::map<int, std::vector<AnyItem>>>();
  std::shared_ptr<std::map<int, int>> refusals = std::make_shared<std::map<int, int>>();
  // Declared after the tables and so destroyed before them; its handler reaches them through the
  // fixture and must not outlive them.
  KiCadStandIn standin;
  DocumentSpecifier board = standin.add_board("/w/a.kicad_pcb");
  IpcClient client = client_for(standin);
};

TEST_F(ListedBoard, CopperZonesWithBoundsFromTheirOutlineRings) {
  auto zone = with_id<bt::Zone>("z1");
  zone.set_type(bt::ZT_COPPER);
  zone.set_name("GND pour");
  zone.set_priority(3);
  zone.add_layers(bt::BL_F_Cu);
  // A number outside the layer enumeration; the zone is kept and this layer is listed as "Unknown"
  // below.
  zone.add_layers(static_cast<bt::BoardLayer>(150));
  // A rectangle of 4 mm by 2 mm that extends to negative y, with two holes that must not widen the
  // bounds.
  add_outline(*zone.mutable_outline(), {{0, 0}, {4'000'000, 0}, {4'000'000, -2'000'000}, {0, -2'000'000}}, 2);
  zone.mutable_outline()->add_polygons();  // a polygon without outline adds nothing
  // An arc node of the ring is no corner of the bounds.
  set_nm(zone.mutable_outline()->mutable_polygons(0)->mutable_outline()->add_nodes()->mutable_arc()->mutable_start(),
         50'000'000, 50'000'000);
  list(object_type::zone, zone, message_names::zone);
  auto rule_area = with_id<bt::Zone>("z2");
  // A rule area has the same message type as a copper zone, so it has to be sorted out by the type
  // field.
  rule_area.set_type(bt::ZT_RULE_AREA);
  list(object_type::zone, rule_area, message_names::zone);
  auto empty = with_id<bt::Zone>("z3");
  empty.set_type(bt::ZT_COPPER);
  list(object_type::zone, empty, message_names::zone);
  AnyItem unreadable = pack_any(zone, message_names::zone);
  // Two bytes with the continuation bit set and nothing after them form an unfinished varint, so
  // the body cannot be parsed although its type URL is right.
  unreadable.set_value("\xff\xff");
  edit([&](auto& listed, auto&, StandInState&) {
    listed[object_type::zone].push_back(unreadable);
    // The body is a good zone, but the label says via; the reader must go by the label and pass
    // over it.
    listed[object_type::zone].push_back(pack_any(zone, "kiapi.board.types.Via"));
  });

  // The four corners alone: the holes, the polygon without outline and the arc node add no points.
  EXPECT_EQ(zone_outline_points(zone.outline()).size(), 4u);
  auto zones = get_board_zones(client, board);
  ASSERT_TRUE(zones) << zones.error().describe();
  // Five entries were listed. The rule area, the unreadable one and the one labelled as a via fall
  // away, which leaves z1 and z3 in their listed order.
  ASSERT_EQ(zones->size(), 2u);
  const auto& z = (*zones)[0];
  EXPECT_EQ(z.id, "z1");
  EXPECT_EQ(z.name, "GND pour");
  EXPECT_EQ(z.priority, 3u);
  EXPECT_EQ(z.layers, (std::vector<std::string>{"F.Cu", "Unknown"}));
  ASSERT_TRUE(z.bounds);
  EXPECT_EQ(z.bounds->min_x, 0);
  // -2'000'000 nm becomes -2 mm, and it is the minimum although it was not the first corner given.
  EXPECT_EQ(z.bounds->min_y, -2);
  EXPECT_EQ(z.bounds->max_x, 4);
  EXPECT_EQ(z.bounds->max_y, 0);
  EXPECT_EQ((*zones)[1].id, "z3");
  // A zone without outline has no bounds at all; a box of zeros would wrongly claim a place at the
  // origin.
  EXPECT_FALSE((*zones)[1].bounds);
}

TEST_F(ListedBoard, AnEmptyBoardIsMeasuredWithoutAskingForBoxes) {
  auto extents = read_item_bounding_boxes(client, board);
  ASSERT_TRUE(extents) << extents.error().describe();
  EXPECT_FALSE(extents->bounds);
  EXPECT_TRUE(extents->counts.empty());
  EXPECT_TRUE(extents->skipped.empty());
  EXPECT_EQ(extents->duplicate_ids, 0u);
  // Each kind is asked for in a request of its own, so that one refused kind need not spoil the
  // others.
  EXPECT_EQ(standin.count("kiapi.common.commands.GetItems"), 13u);
  EXPECT_EQ(standin.count("kiapi.common.commands.GetBoundingBox"), 0u);
  // The false flag leaves out the kinds that are not measured. The counter runs on from the first
  // call: 13 + 11 = 24.
  ASSERT_TRUE(read_item_bounding_boxes(client, board, false));
  EXPECT_EQ(standin.count("kiapi.common.commands.GetItems"), 13u + 11u) << "only the measured kinds";
}

TEST_F(ListedBoard, ExtentUnitesKiCadsBoxesAndReportsWhatItCouldNotMeasure) {
  // Boxes are a position and a size. This one spans x 0 to 1 and y 0 to 2 mm and the track's spans
  // x -5 to -4 and y 0 to 1, so the union is x -5 to 1 and y 0 to 2.
  list(object_type::footprint, with_id<bt::FootprintInstance>("f1"), message_names::footprint,
       box(0, 0, 1'000'000, 2'000'000));
  list(object_type::track, with_id<bt::Track>("t1"), message_names::track, box(-5'000'000, 0, 1'000'000, 1'000'000));
  list(object_type::via, with_id<bt::Via>("t1"), message_names::via);  // same KIID: measured once
  // Entries without any content: KiCad says that two tables exist but not which, so they can be
  // counted but not measured.
  set_listed(object_type::table, {AnyItem{}, AnyItem{}});
  refuse(object_type::barcode, kiapi::common::AS_BAD_REQUEST);

  auto extents = read_item_bounding_boxes(client, board);
  ASSERT_TRUE(extents) << extents.error().describe();
  ASSERT_TRUE(extents->bounds);
  EXPECT_EQ(extents->bounds->min_x, -5);
  EXPECT_EQ(extents->bounds->min_y, 0);
  EXPECT_EQ(extents->bounds->max_x, 1);
  EXPECT_EQ(extents->bounds->max_y, 2);
  // The via is counted under its own kind although its id repeats the track's; tables and barcodes
  // appear under skipped instead.
  EXPECT_EQ(extents->counts, (std::map<std::string, std::size_t>{{"footprints", 1}, {"tracks", 1}, {"vias", 1}}));
  EXPECT_EQ(extents->duplicate_ids, 1u);
  ASSERT_EQ(extents->skipped.size(), 2u);
  EXPECT_EQ(extents->skipped[0].category, "barcodes");
  EXPECT_EQ(extents->skipped[0].code_name, "AS_BAD_REQUEST");
  // The text comes from the fixture's handler, with 52 being the object type of barcodes.
  EXPECT_EQ(extents->skipped[0].message, "kind 52 is unknown here");
  // A refused kind has no known number of items, so the field is empty; the tables below have a
  // number and no status code.
  EXPECT_FALSE(extents->skipped[0].items);
  EXPECT_EQ(extents->skipped[1].category, "tables");
  EXPECT_EQ(extents->skipped[1].items, 2u);
  EXPECT_FALSE(extents->skipped[1].code_name);
  // All ids go out in one request, sent after the listing has finished.
  EXPECT_EQ(standin.count("kiapi.common.commands.GetBoundingBox"), 1u);
}

TEST_F(ListedBoard, ExtentIsStrictAboutWhatKiCadLists) {
  // Here a refused kind fails the whole read, unlike the barcodes in the test before, which were
  // refused with AS_BAD_REQUEST and merely reported as skipped.
  refuse(object_type::text, kiapi::common::AS_UNHANDLED);
  auto refused = read_item_bounding_boxes(client, board);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "KiCad did not list the board's text");
  EXPECT_NE(refused.error().find<ApiStatusError>(), nullptr);
  // Without this, the refusal of text would stay in force and hide the errors that the next cases
  // are after.
  edit([](auto&, auto& refusals, StandInState&) { refusals.clear(); });

  // A well-formed arc in the answer for tracks: the type has to match the kind that was asked for.
  set_listed(object_type::track, {pack_any(with_id<bt::Arc>("a1"), message_names::arc)});
  EXPECT_EQ(read_item_bounding_boxes(client, board).error().message(),
            "KiCad answered a request for tracks with a type.googleapis.com/kiapi.board.types.Arc");

  // A track without id could not be named in the request for boxes, so it is an error and is not
  // left out silently.
  set_listed(object_type::track, {pack_any(bt::Track{}, message_names::track)});
  EXPECT_EQ(read_item_bounding_boxes(client, board).error().message(),
            "KiCad sent a type.googleapis.com/kiapi.board.types.Track without a KIID");

  // The id was in the body that gets overwritten, so the message can name nothing but the type.
  AnyItem garbled = pack_any(with_id<bt::Track>("t"), message_names::track);
  garbled.set_value("\xff\xff");
  set_listed(object_type::track, {garbled});
  EXPECT_EQ(read_item_bounding_boxes(client, board).error().message(),
            "KiCad sent an unreadable type.googleapis.com/kiapi.board.types.Track");
  // All of these cases fail while listing, before any box is asked for.
  EXPECT_EQ(standin.count("kiapi.common.commands.GetBoundingBox"), 0u);
}

TEST_F(ListedBoard, GraphicsAreListedLenientlyWithOneAnchorEach) {
  auto circle = with_id<bt::BoardGraphicShape>("c");
  circle.set_layer(bt::BL_Edge_Cuts);
  // A circle is anchored at its centre; the radius point, 2 mm to the right, must not be used.
  set_nm(circle.mutable_shape()->mutable_circle()->mutable_center(), 1'000'000, 2'000'000);
  set_nm(circle.mutable_shape()->mutable_circle()->mutable_radius_point(), 3'000'000, 2'000'000);
  auto arc_poly = with_id<bt::BoardGraphicShape>("p");
  auto* node = arc_poly.mutable_shape()->mutable_polygon()->add_polygons()->mutable_outline()->add_nodes();
  // When the outline begins with an arc, the arc's start serves as the polygon's anchor.
  set_nm(node->mutable_arc()->mutable_start(), 5'000'000, 6'000'000);
  auto empty_poly = with_id<bt::BoardGraphicShape>("q");
  // The accessor alone selects the polygon case and leaves it empty, so the kind is known and the
  // anchor is not.
  empty_poly.mutable_shape()->mutable_polygon();
  auto bare = with_id<bt::BoardGraphicShape>("s");
  auto no_start = with_id<bt::BoardGraphicShape>("l");
  // The same for a segment: it is reported as a line, and its missing start gives no anchor
  // instead of 0, 0.
  no_start.mutable_shape()->mutable_segment();
  auto text = with_id<bt::BoardText>("t");
  text.set_layer(static_cast<bt::BoardLayer>(120));
  auto box_text = with_id<bt::BoardTextBox>("b");
  set_nm(box_text.mutable_textbox()->mutable_top_left(), 7'000'000, 8'000'000);
  auto dim = with_id<bt::Dimension>("d");
  set_nm(dim.mutable_text()->mutable_position(), 9'000'000, 1'000'000);
  auto placed_text = with_id<bt::BoardText>("u");
  set_nm(placed_text.mutable_text()->mutable_position(), 1'500'000, 0);
  AnyItem garbled = pack_any(circle, message_names::shape);
  garbled.set_value("\xff\xff");

  // All entries sit under one object type, since the reader is expected to tell kinds apart by the
  // type URL of each entry. The prefix "foo/" shows that the part before the slash does not
  // matter.
  set_listed(object_type::graphic_shape, {pack_any(circle, message_names::shape), pack_any(arc_poly, message_names::shape),
           pack_any(empty_poly, message_names::shape), pack_any(bare, message_names::shape),
           pack_any(no_start, message_names::shape), garbled, pack_any(text, message_names::text),
           pack_any(box_text, message_names::text_box), pack_any(dim, message_names::dimension),
           pack_any(placed_text, "foo/kiapi.board.types.BoardText"), pack_any(text, "kiapi.board.types.Via")});

  auto graphics = list_board_graphics(client, board);
  ASSERT_TRUE(graphics) << graphics.error().describe();
  struct Want {
    std::string id, kind, layer;
    std::optional<Point> anchor;
  };
  // Eleven entries were listed; the garbled one and the one labelled as a via are dropped, which
  // leaves nine in their listed order.
  const std::vector<Want> want = {
      {"c", "circle", "Edge.Cuts", Point{1, 2}}, {"p", "poly", "Unknown", Point{5, 6}},
      {"q", "poly", "Unknown", std::nullopt},    {"s", "shape", "Unknown", std::nullopt},
      {"l", "line", "Unknown", std::nullopt},    {"t", "text", "Unknown", std::nullopt},
      {"b", "textbox", "Unknown", Point{7, 8}},  {"d", "dimension", "Unknown", Point{9, 1}},
      {"u", "text", "Unknown", Point{1.5, 0}},
  };
  // Stops the test on a different size, because the loop indexes both lists with the same counter.
  ASSERT_EQ(graphics->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& g = (*graphics)[i];
    EXPECT_EQ(g.id, want[i].id) << i;
    EXPECT_EQ(g.kind, want[i].kind) << i;
    EXPECT_EQ(g.layer, want[i].layer) << i;
    EXPECT_EQ(g.anchor, want[i].anchor) << i;
  }
  // One request for the four drawing kinds.
  EXPECT_EQ(standin.count("kiapi.common.commands.GetItems"), 1u);
  // As the four kinds share one request, a refusal of one of them fails the whole list.
  refuse(object_type::graphic_shape, kiapi::common::AS_BAD_REQUEST);
  EXPECT_FALSE(list_board_graphics(client, board));
}

}  // namespace
}  // namespace tolvane::ipc::test

namespace tolvane::ipc::test {
namespace {

// A track's layer, ends and width read from its bytes are what decoding the
// track gives, whatever else it carries, however its fields are ordered or
// repeated; bytes that are no track's encoding are refused.
TEST(SentTrack, ScanningAgreesWithDecoding) {
  bt::Track full;
  full.mutable_id()->set_value("00000000-0000-4000-8000-000000000001");
  set_nm(full.mutable_start(), -1'500'000, 2'000'000);
  // The x value needs more than 32 bits and the y value is negative, so a scanner that cuts or
  // misreads long varints is caught.
  set_nm(full.mutable_end(), 9'000'000'000, -3);
  full.mutable_width()->set_value_nm(250'000);
  full.set_layer(bt::BL_In2_Cu);
  full.mutable_net()->set_name("+5V");
  full.mutable_net()->mutable_code()->set_value(7);
  bt::Track bare;  // no width, layer or ends at all
  bare.mutable_id()->set_value("x");
  bt::Track zero_width = full;
  // A width of 0 is still present in the encoding, while the bare track has no width at all; the
  // scan must keep the two apart.
  zero_width.mutable_width()->set_value_nm(0);
  std::vector<std::string> encodings = {full.SerializeAsString(), bare.SerializeAsString(),
                                        zero_width.SerializeAsString()};
  // The same fields again, later ones changing some values: a decoding
  // merges the messages and takes the last of each value.
  bt::Track later;
  // Sets y alone. Merged with the full track, the start becomes x -1'500'000 and y 5, so the
  // scanner must not reset x when it meets the second start field.
  later.mutable_start()->set_y_nm(5);
  later.set_layer(bt::BL_B_Cu);
  later.mutable_width()->set_value_nm(100);
  // Joining two encodings is valid protobuf and merges them: the layer ends as B.Cu and the width
  // as 100, while the end point stays as in the first part.
  encodings.push_back(full.SerializeAsString() + later.SerializeAsString());
  // A field no track has (number 40, a varint).
  encodings.push_back(full.SerializeAsString() + std::string("\xc0\x02\x01", 3));
  for (const auto& bytes : encodings) {
    bt::Track decoded;
    // A failure here would mean that the sample itself is malformed, so nothing could be concluded
    // about the scanner.
    ASSERT_TRUE(decoded.ParseFromString(bytes));
    auto scanned = scan_sent_track(bytes);
    ASSERT_TRUE(scanned);
    EXPECT_EQ(scanned->bytes, bytes);
    EXPECT_EQ(scanned->layer, static_cast<std::int32_t>(decoded.layer()));
    EXPECT_EQ(scanned->start_x, decoded.start().x_nm());
    EXPECT_EQ(scanned->start_y, decoded.start().y_nm());
    EXPECT_EQ(scanned->end_x, decoded.end().x_nm());
    EXPECT_EQ(scanned->end_y, decoded.end().y_nm());
    // Presence is compared first, so the values are compared only where both sides have a width.
    EXPECT_EQ(scanned->width.has_value(), decoded.has_width());
    if (scanned->width) {
      EXPECT_EQ(*scanned->width, decoded.width().value_nm());
    }
  }
  const std::string good = full.SerializeAsString();
  // Three kinds of damage: an encoding cut short by three bytes; field 2 announcing 5 bytes with a
  // single one following; and a tag with wire type 7, which protobuf does not define.
  for (const std::string& broken : {good.substr(0, good.size() - 3), std::string("\x12\x05\x08", 3),
                                    std::string("\x0f", 1)}) {
    bt::Track decoded;
    // Confirms that the parser refuses the bytes too, so the scanner is held to the same standard
    // and not to a stricter one.
    EXPECT_FALSE(decoded.ParseFromString(broken));
    EXPECT_FALSE(scan_sent_track(broken));
  }
}

}  // namespace
}  // namespace tolvane::ipc::test
