// list_board_footprint_graphics and edit_board_footprint_graphic against the
// KiCad stand-in: the footprint-local frame both ways, which shapes may be
// edited, the argument refusals, and the answers to an edit KiCad refused,
// changed or left unproven.
#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../support/refusal_answer.hpp"
#include "../../support/board_support.hpp"
#include "tolvane_core/tool/point_coordinate.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/items.hpp"
#include "../../../src/tools/pcb_components/board_graphics_tools.hpp"
#include "tolvane_core/footprint/placed/footprint_errors.hpp"

namespace tolvane::core::test {
namespace {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;
using ::testing::HasSubstr;

// The live board's path as KiCad reports it: absolute, so on Windows with a drive.
#ifdef _WIN32
constexpr const char* kBoard = "C:/w/graphics.kicad_pcb";
constexpr const char* kOtherBoard = "C:/w/other.kicad_pcb";
#else
constexpr const char* kBoard = "/w/graphics.kicad_pcb";
constexpr const char* kOtherBoard = "/w/other.kicad_pcb";
#endif
// Nanometres in a millimetre. The stored shapes are in whole nanometres, while the tools take and
// answer millimetres.
constexpr std::int64_t kMm = 1'000'000;

void set_nm(ct::Vector2* v, std::int64_t x, std::int64_t y) {
  v->set_x_nm(x);
  v->set_y_nm(y);
}

// Builds a polygon with one closed outline, no holes and no arcs. The outline is closed by its
// flag, so callers need not repeat the first point. An empty `uuid` leaves the id unset, which the
// listing shows as an empty string.
bt::BoardGraphicShape polygon(const std::string& uuid, const std::vector<std::pair<std::int64_t, std::int64_t>>& at,
                              bt::BoardLayer layer = bt::BL_F_SilkS) {
  bt::BoardGraphicShape g;
  if (!uuid.empty()) g.mutable_id()->set_value(uuid);
  g.set_layer(layer);
  auto* line = g.mutable_shape()->mutable_polygon()->add_polygons()->mutable_outline();
  line->set_closed(true);
  for (const auto& [x, y] : at) set_nm(line->add_nodes()->mutable_point(), x, y);
  return g;
}

// The layer is an int, not the enum, so that a test can pass a number without a canonical layer
// name, such as 120.
bt::BoardGraphicShape segment(const std::string& uuid, std::int64_t x0, std::int64_t y0, std::int64_t x1,
                              std::int64_t y1, int layer = bt::BL_F_SilkS) {
  bt::BoardGraphicShape g;
  g.mutable_id()->set_value(uuid);
  g.set_layer(static_cast<bt::BoardLayer>(layer));
  set_nm(g.mutable_shape()->mutable_segment()->mutable_start(), x0, y0);
  set_nm(g.mutable_shape()->mutable_segment()->mutable_end(), x1, y1);
  return g;
}

// A footprint at (px, py) turned by `degrees`, with one item per shape after a pad.
bt::FootprintInstance footprint(const std::string& reference, std::int64_t px, std::int64_t py, double degrees,
                                const std::vector<bt::BoardGraphicShape>& shapes) {
  bt::FootprintInstance fp;
  fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text(reference);
  set_nm(fp.mutable_position(), px, py);
  fp.mutable_orientation()->set_value_degrees(degrees);
  fp.set_layer(bt::BL_F_Cu);
  // The pad takes item 0, so the shapes start at item 1. The pad must not show up in a listing,
  // and a test that reaches into the stored items by index relies on this order.
  bt::Pad pad;
  pad.set_number("1");
  *fp.mutable_definition()->add_items() = ipc::pack_any(pad, ipc::message_names::pad);
  for (const auto& s : shapes) *fp.mutable_definition()->add_items() = ipc::pack_any(s, ipc::message_names::shape);
  return fp;
}

// Away from the origin and different in x and y, so a missing translation or swapped axes would
// change the expected numbers.
constexpr std::int64_t kPx = 30 * kMm, kPy = 40 * kMm;

class BoardGraphicsTools : public ::testing::Test {
 protected:
  void SetUp() override {
    // U1 at 90 degrees: a segment from (px+1, py) to (px, py+2) on the board,
    // and a triangle around its position.
    standin.add_item(board, footprint("U1", kPx, kPy, 90,
                                      {segment("seg", kPx + kMm, kPy, kPx, kPy + 2 * kMm),
                                       polygon("tri", {{kPx, kPy - kMm}, {kPx + 2 * kMm, kPy}, {kPx, kPy + kMm}})}));
    // J0 shares the position of U1 but is not turned, so its local points are the board points
    // minus (30, 40) mm: (0, 0), (1, 0) and (0, 1).
    standin.add_item(board, footprint("J0", kPx, kPy, 0,
                                      {polygon("flat", {{kPx, kPy}, {kPx + kMm, kPy}, {kPx, kPy + kMm}},
                                               bt::BL_F_Fab)}));
  }
  // The context holds a pointer to the fixture's session, so calls within one test share what the
  // session has recorded. The context must not outlive the fixture.
  LiveBoardContext context() {
    LiveBoardContext c;
    c.ipc_address = standin.address();
    c.session = &session;
    return c;
  }
  // The arguments are taken by value because the board path is written into them, replacing one
  // the caller may have set. A test that needs another board has to call `run_body` itself.
  Result<CallToolResult> list(json args) {
    args["board"] = kBoard;
    return ::tolvane::test::run_body(pcb_components::read_footprint_graphics_request,
                                     pcb_components::list_board_footprint_graphics, args, context());
  }
  Result<CallToolResult> edit(json args) {
    args["board"] = kBoard;
    return ::tolvane::test::run_body(pcb_components::read_footprint_graphic_edit_request,
                                     pcb_components::edit_board_footprint_graphic, args, context());
  }
  // EXPECT does not stop the function, so the early return is what keeps a failed result from
  // being dereferenced. The caller then gets a null json and its own checks fail too.
  static json body(const Result<CallToolResult>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().describe());
    if (!r) return json();
    EXPECT_FALSE(r->is_error) << first_text(*r);
    return json::parse(first_text(*r));
  }
  // A refusal arrives as a successful Result whose content describes the error. A Result that
  // holds an Error instead fails the test here.
  static json refusal(const Result<CallToolResult>& r) {
    EXPECT_TRUE(r) << (r ? "" : r.error().describe());
    if (!r) return json();
    return error_json(*r);
  }
  // The outline of the stored shape `uuid` of `reference`, in board nm.
  std::vector<std::pair<std::int64_t, std::int64_t>> stored_outline(const std::string& reference,
                                                                    const std::string& uuid) {
    // Document 0 is the fixture's board. The pad fails to unpack as a shape and is skipped. The
    // shape named must be a polygon with an outline, since its polygon 0 is read unchecked. If
    // nothing matches, the answer is an empty vector.
    return standin.with_state([&](StandInState& st) {
      std::vector<std::pair<std::int64_t, std::int64_t>> out;
      for (const auto& item : st.documents.at(0).items) {
        bt::FootprintInstance fp;
        if (!fp.ParseFromString(item.value()) || ipc::footprint_reference(fp) != reference) continue;
        for (const auto& child : fp.definition().items()) {
          bt::BoardGraphicShape g;
          if (!child.UnpackTo(&g) || g.id().value() != uuid) continue;
          for (const auto& n : g.shape().polygon().polygons(0).outline().nodes())
            out.emplace_back(n.point().x_nm(), n.point().y_nm());
        }
      }
      return out;
    });
  }
  std::vector<std::string> undo_steps() {
    return standin.with_state([](StandInState& st) { return st.committed_messages; });
  }

  // Must be declared before `board`, whose initializer calls it; members are initialized in the
  // order of their declaration.
  KiCadStandIn standin;
  ipc::DocumentSpecifier board = standin.add_board(kBoard);
  // The lock probe ignores the path and answers with a default state, so no test depends on lock
  // files on disk.
  BoardSession session{[](const fs::path&) { return sexp::KicadLockState{}; }};
};

// ---- listing ----

TEST_F(BoardGraphicsTools, ListingIsInTheFootprintFrame) {
  // At 90 degrees a board offset (dx, dy) from the position becomes (-dy, dx) in the footprint's
  // frame. The segment's start (1, 0) is therefore listed as (0, 1) and its end (0, 2) as (-2, 0).
  json b = body(list(json{{"reference", "U1"}}));
  EXPECT_EQ(b["reference"], "U1");
  EXPECT_EQ(b["source"], "ipc");
  // Two, though the definition holds three items: the pad is not a graphic. ASSERT, because the
  // lines below index into the array.
  ASSERT_EQ(b["count"], 2);
  EXPECT_EQ(b["graphics"][0], (json{{"uuid", "seg"},
                                    {"kind", "segment"},
                                    {"layer", "F.SilkS"},
                                    {"points", {{{"x", 0.0}, {"y", 1.0}}, {{"x", -2.0}, {"y", 0.0}}}},
                                    {"outlines", 0},
                                    {"holes", 0},
                                    {"editable", false}}));
  EXPECT_EQ(b["graphics"][1]["kind"], "polygon");
  EXPECT_EQ(b["graphics"][1]["outlines"], 1);
  EXPECT_EQ(b["graphics"][1]["editable"], true);
  // A successful listing also records the board in the session, not just in the answer.
  EXPECT_TRUE(session.contains(kBoard));
}

TEST_F(BoardGraphicsTools, OnlyAPlainNamedPolygonIsEditable) {
  // Each of the first four shapes breaks one condition for editing: a second outline, a hole, an
  // arc node, or no UUID. They are otherwise the same plain triangle, so a wrong `editable` points
  // at the condition that was missed.
  auto two = polygon("two", {{0, 0}, {kMm, 0}, {0, kMm}});
  *two.mutable_shape()->mutable_polygon()->add_polygons() = two.shape().polygon().polygons(0);
  auto holed = polygon("holed", {{0, 0}, {kMm, 0}, {0, kMm}});
  *holed.mutable_shape()->mutable_polygon()->mutable_polygons(0)->add_holes() =
      holed.shape().polygon().polygons(0).outline();
  auto arc = polygon("arc", {{0, 0}, {kMm, 0}, {0, kMm}});
  {
    // A fourth node after the three points: an arc from (0, 1) through (-0.5, 0.5) back to (0, 0),
    // in millimetres.
    auto* node = arc.mutable_shape()->mutable_polygon()->mutable_polygons(0)->mutable_outline()->add_nodes()->mutable_arc();
    set_nm(node->mutable_start(), 0, kMm);
    set_nm(node->mutable_mid(), -kMm / 2, kMm / 2);
    set_nm(node->mutable_end(), 0, 0);
  }
  auto unnamed = polygon("", {{0, 0}, {kMm, 0}, {0, kMm}});
  auto odd_layer = segment("odd", 0, 0, kMm, 0, 120);
  // Placed at the origin and not turned, so the listed coordinates are the stored ones divided by
  // a million.
  standin.add_item(board, footprint("K1", 0, 0, 0, {two, holed, arc, unnamed, odd_layer}));

  json b = body(list(json{{"reference", "K1"}}));
  ASSERT_EQ(b["count"], 5);
  const json& g = b["graphics"];
  EXPECT_EQ(g[0]["outlines"], 2);
  // Three and not six: the second outline is counted in `outlines`, but its points are not
  // appended to the first one's.
  EXPECT_EQ(g[0]["points"].size(), 3u) << "the first outline's points only";
  EXPECT_EQ(g[1]["holes"], 1);
  // Every node in its place, an arc node as KiCad stores it.
  EXPECT_EQ(g[2]["points"], json::parse(R"([{"x":0.0,"y":0.0},{"x":1.0,"y":0.0},{"x":0.0,"y":1.0},
      {"arc":{"start":{"x":0.0,"y":1.0},"mid":{"x":-0.5,"y":0.5},"end":{"x":0.0,"y":0.0}}}])"));
  EXPECT_EQ(g[3]["uuid"], "");
  // Stops before index 4, the segment, which is here for its layer alone.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(g[i]["editable"], false) << g[i].dump();
  // Layer 120 has no canonical name, yet the shape is still listed rather than dropped or refused.
  EXPECT_EQ(g[4]["layer"], "Unknown");
}

TEST_F(BoardGraphicsTools, TheLayerFilterIsExact) {
  EXPECT_EQ(body(list(json{{"reference", "U1"}, {"layer", "F.SilkS"}}))["count"], 2);
  // A valid layer that holds no shapes gives an empty listing, not a refusal.
  EXPECT_EQ(body(list(json{{"reference", "U1"}, {"layer", "B.SilkS"}}))["count"], 0);
  // A null layer counts as no filter at all, the same as leaving the argument out.
  EXPECT_EQ(body(list(json{{"reference", "U1"}, {"layer", nullptr}}))["count"], 2);
  // A different case, a shortened name and a number are each refused, so a mistyped layer cannot
  // pass for an empty one.
  for (const json& layer : {json("f.silks"), json("F.Silk"), json(3)}) {
    json e = refusal(list(json{{"reference", "U1"}, {"layer", layer}}));
    EXPECT_EQ(e["error"], (json{{"kind", "invalid_argument"},
                                {"field", "layer"},
                                {"reason", "must be a KiCad layer name, e.g. F.SilkS"}}))
        << layer.dump();
  }
  // A layer without a canonical name matches no filter.
  standin.add_item(board, footprint("K2", 0, 0, 0, {segment("odd", 0, 0, kMm, 0, 120)}));
  // Without a filter such a shape is listed as "Unknown"; with one it is left out.
  EXPECT_EQ(body(list(json{{"reference", "K2"}, {"layer", "F.SilkS"}}))["count"], 0);
}

TEST_F(BoardGraphicsTools, ListingRefusalsAndLookups) {
  // Three steps with different answers: an absent reference, one made of blanks alone, and one
  // with a leading blank. The last passes the argument check and fails later, in the lookup.
  EXPECT_EQ(refusal(list(json::object()))["error"]["reason"], "missing or not a string");
  EXPECT_EQ(refusal(list(json{{"reference", "  "}}))["error"]["reason"], "must not be empty");
  json missing = refusal(list(json{{"reference", " U1"}}));
  EXPECT_EQ(missing["error"]["kind"], "stale_target") << "the reference is matched with its blanks";
  EXPECT_EQ(missing["error"]["target"], " U1");

  // A second U1 makes the reference ambiguous. The answer lists the matches by position instead of
  // picking the first.
  standin.add_item(board, footprint("U1", 0, 0, 0, {}));
  json twice = refusal(list(json{{"reference", "U1"}}));
  EXPECT_EQ(twice["error"]["candidates"], (json{"match 0", "match 1"}));

  // `footprint` fills in a definition even without shapes, so it has to be cleared here. A
  // footprint with an empty definition has no graphics; one without a definition is an error,
  // because an answer of zero would claim something the readback did not show.
  auto bare = footprint("B1", 0, 0, 0, {});
  bare.clear_definition();
  standin.add_item(board, bare);
  json e = refusal(list(json{{"reference", "B1"}}));
  EXPECT_EQ(e["error"]["kind"], "handler_error");
  EXPECT_EQ(e["message"],
            "Reading the footprint's graphics failed: footprint readback has no definition, so its graphics are unknown");
}

// ---- editing ----

TEST_F(BoardGraphicsTools, AListingCopiedBackIsDoneAtZeroAndNinetyDegrees) {
  // J0 covers the plain translation and U1 the rotation. At 90 degrees the triangle's board
  // offsets (0, -1), (2, 0) and (0, 1) are listed as (1, 0), (0, 2) and (-1, 0), and sending those
  // must give the first values again.
  for (const std::string reference : {"J0", "U1"}) {
    const std::string uuid = reference == "J0" ? "flat" : "tri";
    const auto before = stored_outline(reference, uuid);
    json listed = body(list(json{{"reference", reference}}));
    json points;
    for (const auto& g : listed["graphics"])
      if (g["uuid"] == uuid) points = g["points"];
    json b = body(edit(json{{"reference", reference}, {"uuid", uuid}, {"points", points}}));
    EXPECT_EQ(b, (json{{"edited", reference},
                       {"uuid", uuid},
                       {"kind", "polygon"},
                       {"points", 3},
                       {"source", "ipc"},
                       {"undo", "One KiCad undo step reverses the edit."}}));
    // Compared in whole nanometres with no tolerance, so any rounding drift on the way out and
    // back would fail.
    EXPECT_EQ(stored_outline(reference, uuid), before) << reference;
  }
  // The tool does not compare before committing: each edit is its undo step.
  EXPECT_EQ(undo_steps(), (std::vector<std::string>{"Edit footprint graphic", "Edit footprint graphic"}));
}

// KiCad keeps no point equal, in whole nanometres, to the point before it: the
// edit sends the outline without those, says which it left out, and the
// read-back proves the rest. A point met again later, the closing one among
// them, is kept.
TEST_F(BoardGraphicsTools, PointsKiCadDropsAreLeftOutAndNamed) {
  using Held = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Turns a local point of J0 into the board nanometres expected in storage. J0 is not turned, so
  // this is a shift plus rounding: at(1, 1.5) is (31000000, 41500000).
  auto at = [](double x, double y) {
    return std::pair<std::int64_t, std::int64_t>{kPx + std::llround(x * kMm), kPy + std::llround(y * kMm)};
  };
  // `dropped` holds zero-based positions in `sent`, not in `held`, so a caller can find the points
  // in its own request.
  struct Case {
    std::vector<std::pair<double, double>> sent;
    Held held;
    std::vector<std::size_t> dropped;
  };
  // In the first case 1.0000001 and 1.0000004 mm both round to 1000000 nm, so point 1 repeats
  // point 0. In the third, point 4 rounds to (0, 0) and is kept, since the point before it is (1,
  // 1.5); point 5 then repeats it and goes. The last two cases return to an earlier point that is
  // not their neighbour, so nothing is dropped.
  const std::vector<Case> cases = {
      {{{1.0000001, 0}, {1.0000004, 0}, {0, 1}, {-1, 0}}, {at(1, 0), at(0, 1), at(-1, 0)}, {1}},
      {{{0, 0}, {0, 0}, {2, 0}, {2, 0}, {2, 0}, {1, 1.5}}, {at(0, 0), at(2, 0), at(1, 1.5)}, {1, 3, 4}},
      {{{0, 0}, {2, 0}, {1, 1.5}, {1, 1.5}, {0.0000001, 0}, {0, 0}},
       {at(0, 0), at(2, 0), at(1, 1.5), at(0, 0)},
       {3, 5}},
      {{{0, 0}, {2, 0}, {1, 1.5}, {0, 0}}, {at(0, 0), at(2, 0), at(1, 1.5), at(0, 0)}, {}},
      {{{0, 0}, {2, 0}, {1, 1.5}, {2, 0}, {3, 1}}, {at(0, 0), at(2, 0), at(1, 1.5), at(2, 0), at(3, 1)}, {}},
  };
  // All cases edit the same polygon in turn. Each edit replaces the whole outline, so a case does
  // not depend on what the one before it left.
  for (const Case& c : cases) {
    json points = json::array();
    for (const auto& [x, y] : c.sent) points.push_back({{"x", x}, {"y", y}});
    json expected{{"edited", "J0"},
                  {"uuid", "flat"},
                  {"kind", "polygon"},
                  {"points", c.held.size()},
                  {"source", "ipc"},
                  {"undo", "One KiCad undo step reverses the edit."}};
    // The key is expected just when something was dropped. As the whole answer is compared, an
    // empty list in the other cases would fail.
    if (!c.dropped.empty()) expected["repeated_points_dropped"] = c.dropped;
    EXPECT_EQ(body(edit(json{{"reference", "J0"}, {"uuid", "flat"}, {"points", points}})), expected) << points.dump();
    EXPECT_EQ(stored_outline("J0", "flat"), c.held) << points.dump();
  }

  // Three points are sent, but 0.0000001 mm rounds to 0 nm, so the second equals the first. The
  // minimum is checked on what remains, hence "got 2".
  json three = json::array({{{"x", 0}, {"y", 0}}, {{"x", 0.0000001}, {"y", 0}}, {{"x", 1}, {"y", 1}}});
  json e = refusal(edit(json{{"reference", "J0"}, {"uuid", "flat"}, {"points", three}}));
  EXPECT_EQ(e["error"]["field"], "points");
  EXPECT_EQ(e["error"]["reason"], "a polygon needs at least 3 distinct points, got 2");
}

TEST_F(BoardGraphicsTools, EditArgumentRefusalsInTheirOrder) {
  // Three valid points, so in the cases that use them the points cannot be the cause of the
  // refusal.
  const json square = json::array({{{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 0}}, {{"x", 1}, {"y", 1}}});
  struct Case {
    json args;
    std::string field, reason;
  };
  // The limit is the largest signed 32-bit number of nanometres, 2147483647. The case with
  // 2147.483648 mm is a single nanometre beyond it.
  const std::string range = "must be within \u00b12147.483647 mm, KiCad's coordinate range";
  // Several cases send just one or two points and are still refused for a coordinate, which shows
  // that the coordinates are read before the points are counted. An element that is no object,
  // such as 5 or an array, is reported as a bad x.
  const std::vector<Case> cases = {
      {{{"uuid", "flat"}, {"points", square}}, "reference", "missing or not a string"},
      {{{"reference", "J0"}, {"points", square}}, "uuid", "missing or not a string"},
      {{{"reference", "J0"}, {"uuid", " "}, {"points", square}}, "uuid", "must not be empty"},
      {{{"reference", "J0"}, {"uuid", "flat"}}, "points", "must be an array of {\"x\": \u2026, \"y\": \u2026} points"},
      {{{"reference", "J0"}, {"uuid", "flat"}, {"points", json::array({{{"x", 0}, {"y", "1"}}})}}, "points[0].y",
       "must be a number"},
      {{{"reference", "J0"}, {"uuid", "flat"}, {"points", json::array({{{"x", 0}, {"y", 0}}, 5})}}, "points[1].x",
       "must be a number"},
      {{{"reference", "J0"}, {"uuid", "flat"}, {"points", json::array({{{"x", 2147.483648}, {"y", 0}}})}},
       "points[0].x", range},
      {{{"reference", "J0"}, {"uuid", "flat"}, {"points", json::array({json::array({0, 0}), json::array({1, 0})})}},
       "points[0].x", "must be a number"},
      // Several wrong at once: the first in the order above wins, and within
      // the points the first point, x before y.
      {{{"reference", " "}, {"uuid", 5}, {"points", "none"}}, "reference", "must not be empty"},
      {{{"reference", "J0"}, {"uuid", nullptr}, {"points", json::array({5})}}, "uuid", "missing or not a string"},
      {{{"reference", "J0"}, {"uuid", "flat"}, {"points", json::array({{{"x", 0}, {"y", "1"}}, {{"x", "0"}}})}},
       "points[0].y", "must be a number"},
      {{{"reference", "J0"}, {"uuid", "flat"}, {"points", json::array({{{"x", nullptr}, {"y", 1e300}}})}},
       "points[0].x", "must be a number"},
  };
  for (const auto& c : cases) {
    json e = refusal(edit(c.args));
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << c.args.dump();
    EXPECT_EQ(e["error"]["field"], c.field) << c.args.dump();
    EXPECT_EQ(e["error"]["reason"], c.reason) << c.args.dump();
  }
  // The arguments are checked before KiCad is asked anything, so none of these refusals depends on
  // an open board.
  EXPECT_EQ(standin.count("kiapi.common.commands.GetOpenDocuments"), 0u);
}

TEST_F(BoardGraphicsTools, RefusedShapesAndPointsSayNothingWasWritten) {
  const json square = json::array({{{"x", 0}, {"y", 0}}, {{"x", 1}, {"y", 0}}, {{"x", 1}, {"y", 1}}});
  // The UUID exists but names a segment, so this is a bad argument and not a stale target.
  json seg = refusal(edit(json{{"reference", "U1"}, {"uuid", "seg"}, {"points", square}}));
  EXPECT_EQ(seg["error"]["kind"], "invalid_argument");
  EXPECT_EQ(seg["error"]["field"], "uuid");
  EXPECT_EQ(seg["message"],
            "graphic 'seg' is a segment, not a polygon; only polygon vertices can be edited. Nothing was written.");

  // The UUID of another footprint's shape is not one of this footprint's.
  json other = refusal(edit(json{{"reference", "U1"}, {"uuid", "flat"}, {"points", square}}));
  EXPECT_EQ(other["error"], (json{{"kind", "stale_target"},
                                  {"target", "flat"},
                                  {"reason", "footprint 'U1' has no graphic shape with UUID 'flat'"}}));
  EXPECT_EQ(other["message"], "footprint 'U1' has no graphic shape with UUID 'flat'. Nothing was written.");

  // Within range locally, beyond it once placed at x = 30 mm.
  json far = refusal(edit(json{{"reference", "J0"},
                               {"uuid", "flat"},
                               {"points", json::array({{{"x", 0}, {"y", 0}}, {{"x", 2147}, {"y", 0}},
                                                        {{"x", 0}, {"y", 1}}})}}));
  // The argument check accepts x = 2147 on its own; with the footprint's 30 mm added it is 2177,
  // above 2147.483647. The range therefore has to be checked again after placing, and the answer
  // still names the point as the caller sent it.
  EXPECT_EQ(far["error"]["field"], "points[1].x");
  EXPECT_EQ(far["message"],
            "points[1].x is outside KiCad's coordinate range of \u00b12147.483647 mm on the board. Nothing was written.");

  json unknown = refusal(edit(json{{"reference", "Q9"}, {"uuid", "flat"}, {"points", square}}));
  EXPECT_EQ(unknown["error"]["kind"], "stale_target");
  EXPECT_EQ(unknown["message"], "Footprint 'Q9' not found");
  // Each refusal above came before a commit was opened, which is what the words "Nothing was
  // written" rest on.
  EXPECT_EQ(standin.count("kiapi.common.commands.BeginCommit"), 0u);
}

TEST_F(BoardGraphicsTools, ADroppedCommitWithTheOldPolygonIsARejection) {
  Fault refuse_update;
  refuse_update.status = kiapi::common::AS_BAD_REQUEST;
  refuse_update.error_message = "refused";
  standin.add_fault("kiapi.common.commands.UpdateItems", refuse_update, 1);
  const auto before = stored_outline("J0", "flat");
  // The points sent differ from the stored ones, with legs of 2 mm instead of 1, so the readback
  // can tell the old polygon from the requested one.
  json e = refusal(edit(json{{"reference", "J0"},
                             {"uuid", "flat"},
                             {"points", json::array({{{"x", 0}, {"y", 0}}, {{"x", 2}, {"y", 0}}, {{"x", 0}, {"y", 2}}})}}));
  // A definite failure and not an uncertain outcome, because the readback found the old polygon
  // still in place.
  EXPECT_EQ(e["error"]["kind"], "handler_error");
  EXPECT_THAT(e["message"].get<std::string>(),
              ::testing::StartsWith("Editing the footprint graphic failed: KiCad rejected the footprint graphic edit; "
                                    "fresh readback confirmed the polygon is unchanged: "));
  EXPECT_EQ(stored_outline("J0", "flat"), before);
}

TEST_F(BoardGraphicsTools, APolygonKiCadStoresOtherwiseIsUncertain) {
  // KiCad drops the repeated last vertex of the outline it is sent.
  Fault simplified;
  // Changes the stored footprint behind the tool's back once the update is in, so the update call
  // itself succeeds and just the readback can reveal the difference.
  simplified.after = [](StandInState& st) {
    for (auto& item : st.documents.at(0).items) {
      bt::FootprintInstance fp;
      if (!fp.ParseFromString(item.value()) || ipc::footprint_reference(fp) != "J0") continue;
      // Item 1 is the polygon `flat`, as item 0 is the pad.
      auto& child = (*fp.mutable_definition()->mutable_items())[1];
      bt::BoardGraphicShape g;
      child.UnpackTo(&g);
      g.mutable_shape()->mutable_polygon()->mutable_polygons(0)->mutable_outline()->mutable_nodes()->RemoveLast();
      // The messages are nested in packed form, so the shape must go back into the footprint
      // before the footprint goes back into the document. In the other order the change would be
      // lost.
      child.PackFrom(g);
      item = ipc::pack_any(fp, ipc::message_names::footprint);
    }
  };
  standin.add_fault("kiapi.common.commands.UpdateItems", simplified, 1);
  json e = refusal(edit(json{{"reference", "J0"},
                             {"uuid", "flat"},
                             {"points", json::array({{{"x", 0}, {"y", 0}}, {{"x", 2}, {"y", 0}}, {{"x", 0}, {"y", 2}},
                                                      {{"x", 0}, {"y", 0}}})}}));
  const std::string detail =
      "KiCad accepted the footprint update, but fresh readback shows 3 vertices that are not the 4 requested";
  EXPECT_EQ(e["error"], (json{{"kind", "mutation_outcome_uncertain"},
                              {"operation", "edit_board_footprint_graphic"},
                              {"path", tolvane::test::shown_path(kBoard)},
                              {"reason", detail}}));
  EXPECT_EQ(e["message"], "KiCad may have changed graphic flat of footprint J0, but fresh readback did not prove the "
                          "requested vertices. Inspect before retrying. " + detail);
}

TEST_F(BoardGraphicsTools, KiCadWithoutTheBoard) {
  // Called directly because `list` would overwrite the board path with the one that is open.
  auto r = ::tolvane::test::run_body(pcb_components::read_footprint_graphics_request,
                                     pcb_components::list_board_footprint_graphics,
                                     json{{"board", kOtherBoard}, {"reference", "U1"}}, context());
  json e = refusal(r);
  EXPECT_EQ(e["error"]["kind"], "wrong_document") << e.dump();

  BoardFolder folder;
  // A copy of the normal context in which just the address differs. KiCad cannot be reached at all
  // here, unlike above, where it answers but has another board open.
  LiveBoardContext dead = context();
  dead.ipc_address = folder.dead_address();
  json unreachable = refusal(::tolvane::test::run_body(
      pcb_components::read_footprint_graphic_edit_request, pcb_components::edit_board_footprint_graphic,
      json{{"board", kBoard},
           {"reference", "J0"},
           {"uuid", "flat"},
           {"points", json::array({{{"x", 0}, {"y", 0}}, {{"x", 2}, {"y", 0}}, {{"x", 0}, {"y", 2}}})}},
      dead));
  EXPECT_EQ(unreachable["error"]["kind"], "editor_unavailable");
  EXPECT_EQ(unreachable["error"]["editor"], "pcb");
}

// ---- a live board KiCad could not serve ----

// Every class a live attempt can end in: these tools have no file to fall
// back on, so each is an error naming what KiCad could not do, and none of
// them is the refusal of a file write.
TEST(LiveBoardFailureResult, EachClassOfTheLiveAttempt) {
  using Kind = LiveBoardOutcome::Kind;
  auto outcome = [](Kind kind, std::string text) {
    LiveBoardOutcome o;
    o.kind = kind;
    o.text = std::move(text);
    return o;
  };
  const ipc::DocumentBindingError wrong{ipc::DocumentBindingError::WrongDocument{"/w/a.kicad_pcb", {"/w/b.kicad_pcb"}}};
  // `message_start` is matched as a prefix. An empty one matches any message, so those cases check
  // the kind alone.
  struct Case {
    LiveBoardOutcome outcome;
    std::string kind, message_start;
  };
  std::vector<Case> cases;
  cases.push_back({outcome(Kind::EndpointRefused, "no editor"), "editor_unavailable",
                   "KiCad must be running with the requested board open: no editor"});
  // Four kinds that share one answer; they differ just in the text passed on after the fixed
  // opening.
  for (Kind k : {Kind::Unreachable, Kind::Failed, Kind::OutcomeUnknown, Kind::BatchRecovered})
    cases.push_back({outcome(k, "it broke"), "editor_unavailable",
                     "KiCad could not serve the requested live-board operation: it broke"});
  LiveBoardOutcome not_open = outcome(Kind::NotOpen, "not open");
  not_open.binding = wrong;
  cases.push_back({not_open, "wrong_document", ""});
  // For a board seen live before, `text` holds the file-write refusal, and the cause of this
  // failure is in `binding` and `failure_text`. With a binding error the answer is the same as for
  // a board that is not open.
  LiveBoardOutcome seen_then_closed = outcome(Kind::PreviouslyObservedLive, "refusal of a file write");
  seen_then_closed.binding = wrong;
  seen_then_closed.failure_text = "not open";
  cases.push_back({seen_then_closed, "wrong_document", ""});
  // The same kind with `after_unreachable` set and no binding gives the unavailable editor
  // instead. The expected message carries `failure_text`, so using `text` by mistake would fail.
  LiveBoardOutcome seen_then_gone = outcome(Kind::PreviouslyObservedLive, "refusal of a file write");
  seen_then_gone.after_unreachable = true;
  seen_then_gone.failure_text = "transport unreachable";
  cases.push_back({seen_then_gone, "editor_unavailable",
                   "KiCad could not serve the requested live-board operation: transport unreachable"});
  for (const auto& c : cases) {
    Error failure = footprint::live_board_failure(c.outcome);
    const Refusal* refusal = refusal_of(failure);
    // ASSERT, because the pointer is dereferenced on the next line.
    ASSERT_NE(refusal, nullptr) << c.outcome.text;
    json e = error_json(refusal_answer(*refusal));
    EXPECT_EQ(e["error"]["kind"], c.kind) << static_cast<int>(c.outcome.kind);
    EXPECT_THAT(e["message"].get<std::string>(), ::testing::StartsWith(c.message_start));
    if (c.kind == "editor_unavailable") {
      EXPECT_EQ(e["error"]["editor"], "pcb");
    }
  }
  // The exception among the kinds: a failed job is not turned into a refusal, but stays a plain
  // error with its text unchanged.
  Error thread = footprint::live_board_failure(outcome(Kind::JobFailed, "Thread error: boom"));
  EXPECT_EQ(refusal_of(thread), nullptr);
  EXPECT_EQ(thread.message(), "Thread error: boom");
}

// ---- the descriptors ----

TEST(PlacedFootprintDescriptors, ModelSchemaRefusesBeforeAHandlerRuns) {
  // Filled by moving the matching tool out of the list. If the name matched none, it would stay
  // default-constructed.
  ToolDefinition models;
  for (auto& t : pcb_components_tools())
    if (t.name == "set_placed_footprint_models") models = std::move(t);
  ASSERT_TRUE(models.validator);
  // A vector component that is no number, or a float index, never reaches the handler.
  EXPECT_TRUE(models.validator->first_error(
      json{{"board", "b"}, {"reference", "R1"}, {"mode", "append"}, {"model", {{"path", "m"}, {"scale", {{"x", "1"}}}}}}));
  EXPECT_TRUE(models.validator->first_error(
      json{{"board", "b"}, {"reference", "R1"}, {"mode", "remove"}, {"model_index", 1.5}}));
  // The counterpart to the two refusals: inspecting needs neither a model nor an index, so the
  // schema must let it through.
  EXPECT_FALSE(models.validator->first_error(json{{"board", "b"}, {"reference", "R1"}, {"mode", "inspect"}}));
}

// ---- one coordinate of a point ----

TEST(PointCoordinate, NumbersInKiCadsRange) {
  // An integer is accepted and read as a double. The first argument is the point's index, which
  // shows up in the field name of a refusal.
  EXPECT_EQ(read_point_coordinate(0, json{{"x", 5}}, "x").value(), 5.0);
  // Both ends of the range belong to it: the largest value in either direction is accepted
  // unchanged.
  EXPECT_EQ(read_point_coordinate(0, json{{"x", 2147.483647}}, "x").value(), 2147.483647);
  EXPECT_EQ(read_point_coordinate(0, json{{"y", -2147.483647}}, "y").value(), -2147.483647);
  struct Case {
    json point;
    const char* axis;
    std::string field, reason;
  };
  const std::string range = "must be within \u00b12147.483647 mm, KiCad's coordinate range";
  // An absent axis and a point that is no object are reported like a wrong type. 2147.4837 is 53
  // nm too far. NaN does count as a number in json, so it passes the type check and the range
  // check has to refuse it, although comparisons with NaN are false.
  for (const auto& c : std::vector<Case>{{json{{"x", "5"}}, "x", "points[3].x", "must be a number"},
                                         {json{{"x", 1}}, "y", "points[3].y", "must be a number"},
                                         {json(7), "x", "points[3].x", "must be a number"},
                                         {json{{"x", 2147.4837}}, "x", "points[3].x", range},
                                         {json{{"y", std::nan("")}}, "y", "points[3].y", range}}) {
    auto r = read_point_coordinate(3, c.point, c.axis);
    // Stops the test if the value was accepted, since reading the error below needs a failed
    // result.
    ASSERT_FALSE(r) << c.point.dump();
    json e = error_json(r.error());
    EXPECT_EQ(e["error"]["field"], c.field);
    EXPECT_EQ(e["error"]["reason"], c.reason) << c.point.dump();
  }
}

}  // namespace
}  // namespace tolvane::core::test
