#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_ipc/footprint_items.hpp"

namespace tolvane::ipc::test {
namespace {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;
using testing::StandInReply;
using testing::StandInRequest;
using testing::StandInState;

// Callers pass a mutable_ accessor, which also marks the vector as present, so a point at (0, 0)
// still counts as given and differs from one never set.
void set_nm(ct::Vector2* v, std::int64_t x, std::int64_t y) {
  v->set_x_nm(x);
  v->set_y_nm(y);
}

// An empty uuid leaves the id message unset instead of storing an empty string. With no points the
// outline is still present, because it is created and marked closed before the loop; the refusal
// tests rely on that difference. The stroke width is there so that the edit test can show it
// survives.
bt::BoardGraphicShape polygon(const std::string& uuid, const std::vector<NmPoint>& points) {
  bt::BoardGraphicShape g;
  if (!uuid.empty()) g.mutable_id()->set_value(uuid);
  g.set_layer(bt::BL_F_SilkS);
  g.mutable_shape()->mutable_attributes()->mutable_stroke()->mutable_width()->set_value_nm(120'000);
  auto* line = g.mutable_shape()->mutable_polygon()->add_polygons()->mutable_outline();
  line->set_closed(true);
  for (const auto& p : points) set_nm(line->add_nodes()->mutable_point(), p.x, p.y);
  return g;
}

// The layer is a raw 120 cast to the enum, which the record test expects to see reported as
// "Unknown". Unlike polygon(), the id is set in every case.
bt::BoardGraphicShape segment(const std::string& uuid, NmPoint a, NmPoint b) {
  bt::BoardGraphicShape g;
  g.mutable_id()->set_value(uuid);
  g.set_layer(static_cast<bt::BoardLayer>(120));
  set_nm(g.mutable_shape()->mutable_segment()->mutable_start(), a.x, a.y);
  set_nm(g.mutable_shape()->mutable_segment()->mutable_end(), b.x, b.y);
  return g;
}

// A footprint at (10, 20) mm turned by 90°: its local point (1, 0) lies on
// the board at (10, 19) mm.
constexpr NmPoint kAt{10'000'000, 20'000'000};
// In the footprint's frame these are (1, 0), (0, 2) and (-1, 0): local (x, y) lands at (10 + y, 20
// - x), so (0, 2) becomes (12, 20) mm.
const std::vector<NmPoint> kTriangle = {{10'000'000, 19'000'000}, {12'000'000, 20'000'000}, {10'000'000, 21'000'000}};

// The order of the items matters: pad at 0, polygon at 1, segment at 2. stored_vertices() and
// nudge_updates() pick the polygon by index 1, so a new item must go at the end. Child coordinates
// are given on the board, not relative to the footprint, which is why the pad sits at kAt.
bt::FootprintInstance placed(const std::string& ref) {
  bt::FootprintInstance fp;
  fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text(ref);
  set_nm(fp.mutable_position(), kAt.x, kAt.y);
  fp.mutable_orientation()->set_value_degrees(90);
  fp.set_layer(bt::BL_F_Cu);
  auto* def = fp.mutable_definition();
  bt::Pad pad;
  pad.set_number("1");
  set_nm(pad.mutable_position(), kAt.x, kAt.y);
  *def->add_items() = pack_any(pad, message_names::pad);
  *def->add_items() = pack_any(polygon("g-poly", kTriangle), message_names::shape);
  *def->add_items() = pack_any(segment("g-seg", {kAt.x, kAt.y}, {kAt.x, kAt.y - 2'000'000}), message_names::shape);
  return fp;
}

TEST(FootprintGraphics, RecordsAreInTheFootprintFrame) {
  // The record undoes the placement by subtracting the position and turning back: board (x, y)
  // becomes local (20 - y, x - 10), so (12, 20) gives (0, 2).
  auto r = footprint_graphic_record(polygon("g", kTriangle), kAt, 90);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->uuid, "g");
  EXPECT_EQ(r->kind, "polygon");
  EXPECT_EQ(r->layer, "F.SilkS");
  // Turned back by the orientation: (1, 0), (0, 2), (-1, 0) as the library shows them.
  EXPECT_EQ(r->points, (std::vector<Point>{{1, 0}, {0, 2}, {-1, 0}}));
  EXPECT_EQ(r->outlines, 1u);
  EXPECT_EQ(r->holes, 0u);
  EXPECT_TRUE(r->editable);

  // The end lies 2 mm above the anchor on the board, y being 18 instead of 20, which turns back to
  // local (2, 0). The shape has a UUID, so it is its kind that makes it not editable.
  auto seg = footprint_graphic_record(segment("s", kAt, {kAt.x, kAt.y - 2'000'000}), kAt, 90).value();
  EXPECT_EQ(seg.kind, "segment");
  EXPECT_EQ(seg.layer, "Unknown");
  EXPECT_EQ(seg.points, (std::vector<Point>{{0, 0}, {2, 0}}));
  EXPECT_FALSE(seg.editable);

  // Every geometry lists its points in its own order; absent ones are skipped.
  bt::BoardGraphicShape g;
  // control1 is left unset on purpose. The record must then hold three points, not four with a
  // made-up (0, 0) in the second place.
  auto* bez = g.mutable_shape()->mutable_bezier();
  set_nm(bez->mutable_start(), 1'000'000, 0);
  set_nm(bez->mutable_control2(), 2'000'000, 0);
  set_nm(bez->mutable_end(), 3'000'000, 0);
  // With the position at the origin and no rotation, only the change from nanometres to
  // millimetres remains: 1'000'000 becomes 1.
  auto rec = footprint_graphic_record(g, {0, 0}, 0).value();
  EXPECT_EQ(rec.kind, "bezier");
  EXPECT_EQ(rec.points, (std::vector<Point>{{1, 0}, {2, 0}, {3, 0}}));
  EXPECT_EQ(rec.uuid, "");
  g.mutable_shape()->clear_bezier();
  auto* arc = g.mutable_shape()->mutable_arc();
  set_nm(arc->mutable_start(), 0, 0);
  set_nm(arc->mutable_mid(), 1, 1);
  set_nm(arc->mutable_end(), 2, 0);
  EXPECT_EQ(footprint_graphic_record(g, {0, 0}, 0)->points.size(), 3u);
  // The geometry is a oneof, so asking for the circle drops the arc without a clear. Neither the
  // circle nor the rectangle below gets coordinates, yet each still gives a record, since the kind
  // depends only on which member is set.
  g.mutable_shape()->mutable_circle();
  EXPECT_EQ(footprint_graphic_record(g, {0, 0}, 0)->kind, "circle");
  g.mutable_shape()->mutable_rectangle();
  EXPECT_EQ(footprint_graphic_record(g, {0, 0}, 0)->kind, "rectangle");
}

TEST(FootprintGraphics, EditableOnlyForAPlainNamedPolygon) {
  // Without a UUID an edit would have no way to address the shape, so the same triangle that is
  // editable under a name is not editable here.
  auto unnamed = footprint_graphic_record(polygon("", kTriangle), kAt, 90).value();
  EXPECT_FALSE(unnamed.editable);

  // Both holes are added before the polygon is copied, so the copy brings two more: 2 outlines and
  // 2 + 2 = 4 holes. The counts cover the whole set, while the points come from the first polygon
  // alone.
  auto holed = polygon("h", kTriangle);
  auto* poly = holed.mutable_shape()->mutable_polygon();
  poly->mutable_polygons(0)->add_holes();
  poly->mutable_polygons(0)->add_holes();
  *poly->add_polygons() = poly->polygons(0);
  auto rec = footprint_graphic_record(holed, kAt, 90).value();
  EXPECT_EQ(rec.outlines, 2u);
  EXPECT_EQ(rec.holes, 4u);
  EXPECT_EQ(rec.points.size(), 3u);  // the first polygon's outline only
  EXPECT_FALSE(rec.editable);

  // The appended arc is a fourth node after three point nodes. It counts in nodes but not in
  // points, so comparing the two sizes shows that the outline isn't made of points only.
  auto arcs = polygon("a", kTriangle);
  arcs.mutable_shape()->mutable_polygon()->mutable_polygons(0)->mutable_outline()->add_nodes()->mutable_arc();
  rec = footprint_graphic_record(arcs, kAt, 90).value();
  EXPECT_EQ(rec.points.size(), 3u);  // the point nodes
  EXPECT_EQ(rec.nodes.size(), 4u);   // every node
  EXPECT_FALSE(rec.editable);

  // A polygon geometry holding no polygons is still a geometry: it gives a record with zero
  // outlines, unlike the shapes below, which have no geometry and are errors.
  bt::BoardGraphicShape empty_poly;
  empty_poly.mutable_id()->set_value("e");
  empty_poly.mutable_shape()->mutable_polygon();
  rec = footprint_graphic_record(empty_poly, kAt, 90).value();
  EXPECT_EQ(rec.outlines, 0u);
  EXPECT_TRUE(rec.points.empty());

  bt::BoardGraphicShape none;
  EXPECT_EQ(footprint_graphic_record(none, kAt, 0).error().message(), "graphic '' carries no geometry");
  // Creating the shape message without choosing a geometry must fail in the same way as having no
  // shape at all; only the UUID in the text changes.
  none.mutable_id()->set_value("n");
  none.mutable_shape();
  EXPECT_EQ(footprint_graphic_record(none, kAt, 0).error().message(), "graphic 'n' carries no geometry");
}

// A library polygon with a rounded edge keeps its arc node on the board: the
// record lists every node of the outline in its place, in the footprint's
// frame (at (10, 20) mm turned by 90°, local (x, y) is board (10 + y, 20 - x)).
TEST(FootprintGraphics, ArcNodesAreListedInTheirPlace) {
  const std::int64_t mm = 1'000'000;
  bt::BoardGraphicShape g = polygon("r", {{7 * mm, 20 * mm}});
  auto* line = g.mutable_shape()->mutable_polygon()->mutable_polygons(0)->mutable_outline();
  // The arc runs from board (7, 19) through (6.5, 18.5) to (7, 18) mm. Its middle turns back to
  // local (20 - 18.5, 6.5 - 10) = (1.5, -3.5), and its ends to (1, -3) and (2, -3).
  auto* arc = line->add_nodes()->mutable_arc();
  set_nm(arc->mutable_start(), 7 * mm, 19 * mm);
  set_nm(arc->mutable_mid(), 6'500'000, 18'500'000);
  set_nm(arc->mutable_end(), 7 * mm, 18 * mm);
  for (NmPoint p : std::vector<NmPoint>{{7 * mm, 17 * mm}, {10 * mm, 17 * mm}, {10 * mm, 20 * mm}})
    set_nm(line->add_nodes()->mutable_point(), p.x, p.y);
  const IpcFootprintGraphic rec = footprint_graphic_record(g, kAt, 90).value();
  // A point node has no mid and repeats its point as end; an arc node holds its start in point,
  // then its mid and end. Readers can therefore continue from end whichever kind of node it is.
  struct Node {
    Point point;
    std::optional<Point> mid;
    Point end;
  };
  const std::vector<Node> expected = {{{0, -3}, std::nullopt, {0, -3}}, {{1, -3}, Point{1.5, -3.5}, {2, -3}},
                                      {{3, -3}, std::nullopt, {3, -3}}, {{3, 0}, std::nullopt, {3, 0}},
                                      {{0, 0}, std::nullopt, {0, 0}}};
  ASSERT_EQ(rec.nodes.size(), expected.size());
  // The tolerance is 1e-9 mm, a thousandth of a nanometre, so it absorbs floating-point rounding
  // but not a coordinate that is off by one stored unit.
  auto near = [](Point a, Point b) { return std::hypot(a.x - b.x, a.y - b.y) < 1e-9; };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(near(rec.nodes[i].point, expected[i].point)) << rec.nodes[i].point.x << " " << rec.nodes[i].point.y;
    // This has to be a fatal assertion, because the record's mid is dereferenced below whenever
    // one is expected.
    ASSERT_EQ(rec.nodes[i].mid.has_value(), expected[i].mid.has_value());
    if (expected[i].mid) {
      EXPECT_TRUE(near(*rec.nodes[i].mid, *expected[i].mid));
    }
    EXPECT_TRUE(near(rec.nodes[i].end, expected[i].end));
  }
  // One point node before the arc and three after it make 4 points, against 5 nodes in all.
  EXPECT_EQ(rec.points.size(), 4u);
  EXPECT_FALSE(rec.editable);
}

TEST(FootprintGraphics, PolygonRefusalsInTheirOrder) {
  // Several faults are combined in one shape to fix which one is named first. This one has two
  // outlines and also holes, and must be refused for its outlines; holes_and_arcs below must be
  // refused for its hole, so arcs are reported only when neither of the others applies.
  auto two = polygon("p", kTriangle);
  auto* set = two.mutable_shape()->mutable_polygon();
  set->mutable_polygons(0)->add_holes();
  *set->add_polygons() = set->polygons(0);
  auto holes_and_arcs = polygon("p", kTriangle);
  holes_and_arcs.mutable_shape()->mutable_polygon()->mutable_polygons(0)->add_holes();
  holes_and_arcs.mutable_shape()->mutable_polygon()->mutable_polygons(0)->mutable_outline()->add_nodes()->mutable_arc();
  auto arcs = polygon("p", kTriangle);
  arcs.mutable_shape()->mutable_polygon()->mutable_polygons(0)->mutable_outline()->add_nodes()->mutable_arc();
  // The polygon entry exists but its outline was never created, which is refused, whereas an
  // outline that is present with no nodes is accepted at the end of the test.
  bt::BoardGraphicShape no_outline;
  no_outline.mutable_shape()->mutable_polygon()->add_polygons();
  bt::BoardGraphicShape bare;

  struct Case {
    bt::BoardGraphicShape graphic;
    std::string text;
  };
  for (const auto& c : std::vector<Case>{
           {two, "polygon 'p' has 2 outlines; only a polygon with exactly one outline can be edited"},
           {holes_and_arcs, "polygon 'p' has 1 hole(s); only a polygon without holes can be edited"},
           {arcs, "polygon 'p' has arc segments in its outline, which replacing its vertices would erase"},
           {no_outline, "polygon 'p' has no outline to replace"},
           {segment("x", kAt, kAt), "graphic 'p' is a segment, not a polygon; only polygon vertices can be edited"},
           {bare, "graphic 'p' is a shape without geometry, not a polygon; only polygon vertices can be edited"},
       }) {
    // The name in the message comes from the second argument, not from the shape: the segment with
    // id "x" is reported as 'p'.
    auto outline = polygon_outline(c.graphic, "p");
    ASSERT_FALSE(outline);
    EXPECT_EQ(outline.error().message(), c.text);
    // The typed error lets a caller tell a refused polygon from other failures without comparing
    // text.
    EXPECT_NE(outline.error().find<PolygonEditError>(), nullptr);
  }
  auto ok = polygon_outline(polygon("p", kTriangle), "p");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->nodes_size(), 3);
  bt::BoardGraphicShape empty_outline = polygon("p", {});
  EXPECT_TRUE(polygon_outline(empty_outline, "p"));  // an outline with no nodes counts
}

TEST(FootprintGraphics, EntriesKeepTheirPositionAndStopAtAnUnreadableShape) {
  google::protobuf::RepeatedPtrField<AnyItem> items;
  *items.Add() = pack_any(bt::Pad{}, message_names::pad);
  *items.Add() = pack_any(polygon("a", kTriangle), message_names::shape);
  // The type name is the real one with a letter added. It must be skipped, so matching by prefix
  // would not be enough.
  AnyItem near_miss = pack_any(polygon("b", kTriangle), "kiapi.board.types.BoardGraphicShapeX");
  *items.Add() = near_miss;
  *items.Add() = pack_any(segment("c", kAt, kAt), message_names::shape);
  auto entries = footprint_graphic_entries(items);
  ASSERT_TRUE(entries) << entries.error().describe();
  ASSERT_EQ(entries->size(), 2u);
  // The position is the index in the footprint's own item list, not in the result. The pad at 0
  // and the near miss at 2 are counted though not returned, giving 1 and 3, so the position can be
  // used to write a shape back to its place.
  EXPECT_EQ((*entries)[0].position, 1u);
  EXPECT_EQ((*entries)[1].position, 3u);
  EXPECT_EQ((*entries)[1].shape.id().value(), "c");

  // The type name still says shape but the body no longer parses. The whole listing fails instead
  // of leaving the item out; the outer error gives its position and the cause keeps the decoding
  // failure.
  items.Mutable(1)->set_value("\xff\xff\xff");
  auto bad = footprint_graphic_entries(items);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "footprint item 1 is not a valid BoardGraphicShape");
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_EQ(bad.error().cause()->message(), "Failed to decode protobuf Any body");
}

TEST(PlacementReadback, TakesFootprintsInRequestOrder) {
  std::unordered_map<std::string, bt::FootprintInstance> back;
  back["U1"] = placed("U1");
  back["U2"] = placed("U2");
  auto taken = updated_footprints_by_reference({"U2", "U1"}, back);
  ASSERT_TRUE(taken);
  EXPECT_EQ(footprint_reference((*taken)[0]), "U2");
  // Each footprint found is taken out of the map, so a request that covers all of them leaves it
  // empty.
  EXPECT_TRUE(back.empty());

  back["U1"] = placed("U1");
  EXPECT_EQ(updated_footprints_by_reference({"U1", "U2"}, back).error().message(),
            "footprint 'U2' was updated but is missing from the post-commit read-back");
  // The entry is put back so that the result doesn't depend on what the failed call above left
  // behind. The first U1 uses up the only entry, so a reference requested twice is reported as
  // missing the second time.
  back["U1"] = placed("U1");
  EXPECT_EQ(updated_footprints_by_reference({"U1", "U1"}, back).error().message(),
            "footprint 'U1' was updated but is missing from the post-commit read-back");
}

// ---- against the stand-in ----

class PlacedGraphics : public ::testing::Test {
 protected:
  // The footprint is added and the client bound to the board's path before each test body, so the
  // tests start from a board with R1 on it.
  void SetUp() override {
    standin.add_item(board, placed("R1"));
    auto bound = bind_live_board(client, native_absolute("/w/a.kicad_pcb"));
    ASSERT_TRUE(bound) << bound.error().describe();
  }
  // Parsing alone doesn't prove that an item is a footprint, so the reference must match too. With
  // no match the result is an empty footprint, which callers would notice only by its missing
  // contents.
  bt::FootprintInstance stored(const std::string& ref = "R1") {
    return standin.with_state([&](StandInState& st) {
      for (const auto& item : st.documents[0].items) {
        bt::FootprintInstance fp;
        if (fp.ParseFromString(item.value()) && footprint_reference(fp) == ref) return fp;
      }
      return bt::FootprintInstance{};
    });
  }
  std::vector<NmPoint> stored_vertices() {
    auto fp = stored();
    bt::BoardGraphicShape g;
    EXPECT_TRUE(g.ParseFromString(fp.definition().items(1).value()));
    return point_node_coordinates(g.shape().polygon().polygons(0).outline());
  }
  // UpdateItems that stores the footprint with its polygon's first vertex moved by 1 nm.
  void nudge_updates() {
    standin.set_handler("kiapi.common.commands.UpdateItems", [](const StandInRequest& q, StandInState& st) {
      kiapi::common::commands::UpdateItems m;
      m.ParseFromString(q.message.value());
      bt::FootprintInstance fp;
      fp.ParseFromString(m.items(0).value());
      AnyItem& shape_item = (*fp.mutable_definition()->mutable_items())[1];
      bt::BoardGraphicShape g;
      g.ParseFromString(shape_item.value());
      auto* p = g.mutable_shape()->mutable_polygon()->mutable_polygons(0)->mutable_outline()->mutable_nodes(0)->mutable_point();
      p->set_x_nm(p->x_nm() + 1);
      shape_item.set_value(g.SerializeAsString());
      // Only the item with the footprint's own id is replaced, so the reference stays unique and
      // the read-back fails on the vertices alone.
      for (auto& item : st.documents[0].items)
        if (testing::item_kiid(item) == fp.id().value()) item = pack_any(fp, message_names::footprint);
      kiapi::common::commands::UpdateItemsResponse r;
      // Both the request status and the item status report success, so the change of 1 nm can be
      // discovered only by reading the footprint back.
      r.set_status(ct::IRS_OK);
      r.add_updated_items()->mutable_status()->set_code(kiapi::common::commands::ISC_OK);
      return StandInReply::ok(r);
    });
  }
  // EndCommit that publishes but whose answer cannot be read.
  void publish_with_error() {
    Fault f;
    f.omit_status = true;
    standin.add_fault("kiapi.common.commands.EndCommit", f);
  }
  // These are the requested vertices in local millimetres; the tests pass them to the edit and
  // expect square_on_board in storage. There are four, against the triangle's three, so an edit
  // must also change the number of nodes.
  const std::vector<Point> square{{1, 1}, {-1, 1}, {-1, -1}, {1, -1}};
  // The square on the board: local (x, y) at 90° lands at (10 + y, 20 - x).
  const std::vector<NmPoint> square_on_board{
      {11'000'000, 19'000'000}, {11'000'000, 21'000'000}, {9'000'000, 21'000'000}, {9'000'000, 19'000'000}};

  // The order of these members matters: board and client are initialised from standin, so it has
  // to be declared first, and it is then also destroyed last.
  KiCadStandIn standin;
  DocumentSpecifier board = standin.add_board(native_absolute("/w/a.kicad_pcb"));
  IpcClient client = client_for(standin);
};

TEST_F(PlacedGraphics, ListingAndPolygonReads) {
  auto graphics = read_placed_footprint_graphics(client, board, "R1");
  ASSERT_TRUE(graphics) << graphics.error().describe();
  // The footprint has three items; the pad is not a graphic and is left out.
  ASSERT_EQ(graphics->size(), 2u);
  EXPECT_EQ((*graphics)[0].points, (std::vector<Point>{{1, 0}, {0, 2}, {-1, 0}}));
  EXPECT_TRUE((*graphics)[0].editable);
  EXPECT_EQ((*graphics)[1].kind, "segment");
  // The same polygon comes back here as board nanometres, while the listing above gives it in
  // local millimetres.
  EXPECT_EQ(read_placed_graphic_polygon(client, board, "R1", "g-poly").value(), kTriangle);
  EXPECT_EQ(read_placed_graphic_polygon(client, board, "R1", "g-none").error().message(),
            "footprint 'R1' has no graphic shape with UUID 'g-none'");
  EXPECT_NE(read_placed_graphic_polygon(client, board, "R1", "g-seg").error().find<PolygonEditError>(), nullptr);

  EXPECT_EQ(read_placed_footprint_graphics(client, board, "R9").error().message(), "Footprint 'R9' not found");
  // From here two footprints share the reference R1. Reads and edits by reference must refuse
  // instead of picking one of them.
  standin.add_item(board, placed("R1"));
  // Setting the value of a reference held twice edits neither footprint.
  auto value = set_live_footprint_value(client, board, "R1", "10k");
  ASSERT_FALSE(value.has_value());
  EXPECT_NE(value.error().find<FootprintLookupError>(), nullptr) << value.error().describe();
  EXPECT_EQ(read_placed_footprint_graphics(client, board, "R1").error().message(),
            "Footprint reference 'R1' is ambiguous: KiCad returned 2 matches");
}

TEST_F(PlacedGraphics, ListingRequiresPositionOrientationAndDefinition) {
  struct Case {
    void (*strip)(bt::FootprintInstance&);
    const char* text;
  };
  for (const auto& c : std::vector<Case>{
           {[](bt::FootprintInstance& f) { f.clear_position(); }, "footprint readback has no position"},
           {[](bt::FootprintInstance& f) { f.clear_orientation(); }, "footprint readback has no orientation"},
           {[](bt::FootprintInstance& f) { f.clear_definition(); },
            "footprint readback has no definition, so its graphics are unknown"},
       }) {
    KiCadStandIn other;
    auto doc = other.add_board(native_absolute("/w/b.kicad_pcb"));
    auto fp = placed("U1");
    c.strip(fp);
    other.add_item(doc, fp);
    IpcClient c2 = client_for(other);
    EXPECT_EQ(read_placed_footprint_graphics(c2, doc, "U1").error().message(), c.text);
  }
}

TEST_F(PlacedGraphics, EditIsOneUndoStepProvenByReadBack) {
  // The outcome is Verified only when the read-back shows the requested vertices. The state is
  // also read directly below, so the test doesn't rest on the edit's own report.
  auto outcome = edit_placed_footprint_graphic(client, board, "R1", "g-poly", square);
  ASSERT_TRUE(outcome) << outcome.error().describe();
  ASSERT_TRUE(std::holds_alternative<GraphicEditOutcome::Verified>(outcome->value));
  EXPECT_EQ(std::get<GraphicEditOutcome::Verified>(outcome->value).vertices, 4u);
  EXPECT_EQ(stored_vertices(), square_on_board);
  standin.with_state([](StandInState& st) {
    // Exactly one commit message means that the whole edit is undone in one step.
    EXPECT_EQ(st.committed_messages, (std::vector<std::string>{"Edit footprint graphic"}));
    return 0;
  });
  // Everything else of the footprint is as it was.
  auto fp = stored();
  // The edit sends the whole footprint back, so the items around the polygon and the polygon's own
  // id, layer, stroke and closed flag must all survive.
  ASSERT_EQ(fp.definition().items_size(), 3);
  EXPECT_TRUE(any_type_is(fp.definition().items(0), message_names::pad));
  bt::BoardGraphicShape g;
  ASSERT_TRUE(g.ParseFromString(fp.definition().items(1).value()));
  EXPECT_EQ(g.id().value(), "g-poly");
  EXPECT_EQ(g.layer(), bt::BL_F_SilkS);
  EXPECT_EQ(g.shape().attributes().stroke().width().value_nm(), 120'000);
  EXPECT_TRUE(g.shape().polygon().polygons(0).outline().closed());
}

TEST_F(PlacedGraphics, RefusalsBeforeAnythingIsSent) {
  struct Case {
    std::string uuid;
    std::vector<Point> points;
    std::string text;
  };
  // 2147.483648 mm is 2^31 nm, one more than a signed 32-bit coordinate holds. Placed, that x
  // would become board y = 20 - 2147.483648, which is within range, so the given value is checked
  // as well as the placed one. In the third case local y = 2140 becomes board x = 10 + 2140 = 2150
  // mm, and the message names the board's axis.
  for (const auto& c : std::vector<Case>{
           {"g-poly", {{0, 0}, {1, 1}, {2147.483648, 0}},
            "points[2].x is outside KiCad's coordinate range of ±2147.483647 mm on the board"},
           {"g-poly", {{0, std::nan("")}}, "points[0].y is outside KiCad's coordinate range of ±2147.483647 mm on the board"},
           // Within range locally, but beyond 2^31 nm once placed: local -y becomes board +x.
           {"g-poly", {{0, 0}, {0, 2140}}, "points[1].x is outside KiCad's coordinate range of ±2147.483647 mm on the board"},
           {"g-none", square, "footprint 'R1' has no graphic shape with UUID 'g-none'"},
           {"", square, "footprint 'R1' has no graphic shape with UUID ''"},
           {"g-seg", square, "graphic 'g-seg' is a segment, not a polygon; only polygon vertices can be edited"},
       }) {
    auto outcome = edit_placed_footprint_graphic(client, board, "R1", c.uuid, c.points);
    ASSERT_FALSE(outcome) << c.text;
    EXPECT_EQ(outcome.error().message(), c.text);
    EXPECT_NE(outcome.error().find<PolygonEditError>(), nullptr);
  }
  // No commit was ever opened, so a refusal leaves nothing to drop and no undo step behind.
  EXPECT_EQ(standin.count("kiapi.common.commands.BeginCommit"), 0u);
  EXPECT_EQ(stored_vertices(), kTriangle);
  EXPECT_EQ(edit_placed_footprint_graphic(client, board, "R7", "g-poly", square).error().message(),
            "Footprint 'R7' not found");

  auto bare = placed("R2");
  bare.clear_definition();
  standin.add_item(board, bare);
  EXPECT_EQ(edit_placed_footprint_graphic(client, board, "R2", "g-poly", square).error().message(),
            "footprint 'R2' carries no definition");
}

TEST_F(PlacedGraphics, ARejectedUpdateWithUnchangedReadBackIsAPlainFailure) {
  // The update itself is refused, so the changes are dropped. Because the read-back still shows
  // the old triangle, the result can be a definite error and not an uncertain outcome; the
  // original failure stays in the error's description.
  standin.add_fault("kiapi.common.commands.UpdateItems", status_fault(kiapi::common::AS_BAD_REQUEST, "refused"));
  auto outcome = edit_placed_footprint_graphic(client, board, "R1", "g-poly", square);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(),
            "KiCad rejected the footprint graphic edit; fresh readback confirmed the polygon is unchanged");
  EXPECT_NE(outcome.error().describe().find("KiCad batch failed; changes dropped"), std::string::npos);
  EXPECT_EQ(stored_vertices(), kTriangle);
}

TEST_F(PlacedGraphics, AnUpdateErrorLosesToAVerifiedReadBack) {
  // The commit takes effect but its answer is unreadable, so the update reports an error although
  // the board has changed. The read-back finds the requested square and decides the result;
  // reporting a failure would invite a second edit.
  publish_with_error();
  auto outcome = edit_placed_footprint_graphic(client, board, "R1", "g-poly", square);
  ASSERT_TRUE(outcome) << outcome.error().describe();
  EXPECT_TRUE(std::holds_alternative<GraphicEditOutcome::Verified>(outcome->value));
}

TEST_F(PlacedGraphics, UnprovenOutcomesAreUncertain) {
  // Returns the message of an uncertain outcome, or an empty string after recording a test
  // failure, so one wrong outcome doesn't stop the cases that follow.
  auto uncertain_text = [&](const std::vector<Point>& points) -> std::string {
    auto outcome = edit_placed_footprint_graphic(client, board, "R1", "g-poly", points);
    EXPECT_TRUE(outcome) << outcome.error().describe();
    if (!outcome) return "";
    const auto* u = std::get_if<GraphicEditOutcome::Uncertain>(&outcome->value);
    EXPECT_NE(u, nullptr);
    return u ? u->message : "";
  };
  // Four vertices are stored and four were requested, but the first is 1 nm off. The comparison is
  // exact, so a matching count isn't enough to call the edit verified.
  nudge_updates();
  EXPECT_EQ(uncertain_text(square),
            "KiCad accepted the footprint update, but fresh readback shows 4 vertices that are not the 4 requested");

  // The nudging handler is still in place, so the stored triangle is neither the earlier square
  // nor the requested points, and the update returns an error as well. Only the start of the text
  // is compared, because a commit identifier follows it.
  publish_with_error();
  const std::string both = uncertain_text({{0, 0}, {2, 0}, {2, 2}});
  EXPECT_TRUE(both.starts_with("the footprint update returned an error and fresh readback proved neither the old "
                               "nor the requested vertices: publish outcome unknown for commit "))
      << both;

  // The read-back cannot read the polygon: KiCad now lists the reference twice.
  standin.set_handler("kiapi.common.commands.UpdateItems", [](const StandInRequest& q, StandInState& st) {
    kiapi::common::commands::UpdateItems m;
    m.ParseFromString(q.message.value());
    bt::FootprintInstance twin;
    twin.ParseFromString(m.items(0).value());
    twin.mutable_id()->set_value("twin");
    st.documents[0].items.push_back(pack_any(twin, message_names::footprint));
    kiapi::common::commands::UpdateItemsResponse r;
    r.set_status(ct::IRS_OK);
    r.add_updated_items()->mutable_status()->set_code(kiapi::common::commands::ISC_OK);
    return StandInReply::ok(r);
  });
  EXPECT_EQ(uncertain_text(square),
            "KiCad accepted the footprint update, but fresh readback could not read the polygon: Footprint "
            "reference 'R1' is ambiguous: KiCad returned 2 matches");
}

}  // namespace
}  // namespace tolvane::ipc::test
