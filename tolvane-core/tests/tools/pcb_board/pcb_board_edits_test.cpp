// The board setup toolset's outline, zone and deletion tools against small
// saved boards (byte for byte, UUIDs masked) and the KiCad stand-in: set_board_size,
// add_board_outline, add_zone, delete_graphics and delete_zones.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../../src/tools/pcb_board/pcb_board_tools.hpp"
#include "tolvane_core/board/zones.hpp"
#include "tolvane_core/tools/zone_request.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/board_support.hpp"
#include "../../support/test_support.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::core::test {
namespace {

// Each body run on its request, read as its table row reads it.
Result<CallToolResult> run_set_board_size(const json& args, const LiveBoardContext& live) {
  // The request reader is passed with the tool, so argument errors and refusals of the edit reach
  // the tests through one return value.
  return tolvane::test::run_body(pcb_board::read_board_size, pcb_board::set_board_size_in, args, live);
}
Result<CallToolResult> run_add_board_outline(const json& args, const LiveBoardContext& live) {
  return tolvane::test::run_body(pcb_board::read_board_outline, pcb_board::add_board_outline_in, args, live);
}
Result<CallToolResult> run_delete_graphics(const json& args, const LiveBoardContext& live) {
  return tolvane::test::run_body(pcb_board::read_delete_graphics, pcb_board::delete_graphics_in, args, live);
}
Result<CallToolResult> run_delete_zones(const json& args, const LiveBoardContext& live) {
  return tolvane::test::run_body(pcb_board::read_delete_zones, pcb_board::delete_zones_in, args, live);
}
Result<CallToolResult> run_add_zone(const json& args, const LiveBoardContext& live) {
  // The zone reader is declared outside pcb_board, but the call is put together like the others.
  return tolvane::test::run_body(read_add_zone_request, pcb_board::add_zone_body, args, live);
}


using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace bt = kiapi::board::types;

// An answer with no text gives null. Text that is not JSON gives a discarded value and throws
// nothing, so a test can still print it when an assertion fails.
json body(const CallToolResult& r) {
  const std::string* text = r.first_text();
  return text == nullptr ? json() : json::parse(*text, nullptr, false);
}

// Fresh UUIDs are random; goldens compare everything else.
std::string mask_uuids(std::string text) {
  // The pattern insists on the version digit 4 and a variant digit of 8, 9, a or b, so a badly
  // formed new UUID stays visible and fails the comparison. It matches the fixtures' own UUIDs as
  // well, which is why the expected text has to be masked too.
  static const std::regex uuid(R"(\(uuid "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"\))");
  return std::regex_replace(text, uuid, "(uuid \"U\")");
}

// Puts a carriage return before each line feed. The input must use plain line feeds, or the
// returns would be doubled.
std::string crlf(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// The text with each listed item (found by its UUID) cut out together with
// its indentation and the line break before it.
std::string without_items(std::string text, std::initializer_list<std::string_view> uuids) {
  // The text shrinks with each cut, so the offsets are looked up again for each UUID. A UUID must
  // be present, in an item that starts with one tab and closes on a line of its own; nested
  // closings have two tabs or more and do not match.
  for (auto uuid : uuids) {
    const std::size_t at = text.find(std::string(uuid));
    std::size_t open = text.rfind("\n\t(", at);
    // In a CRLF text the return belongs to the line break being removed. Left behind, it would
    // stand alone at the end of the previous line.
    if (open > 0 && text[open - 1] == '\r') --open;
    // The item closes at the first line holding only "\t)".
    const std::size_t close = text.find("\n\t)", at) + 3;
    // The cut runs from the break before the item to just after its closing parenthesis. The break
    // that follows stays and separates the neighbours.
    text.erase(open, close - open);
  }
  return text;
}

// One board in a scratch folder and one session for the calls made on it. The default board has an
// outline and zones, while tests about outline geometry pass in their own small text.
class Rig {
 public:
  explicit Rig(std::string_view text = fixture_text("outline.kicad_pcb"))
      : board_(folder_.board("board.kicad_pcb", text)) {}
  const fs::path& board() const { return board_; }
  BoardFolder& folder() { return folder_; }
  // The context points at the rig's session_, so it must be used while the rig lives.
  LiveBoardContext context(std::string address) {
    LiveBoardContext c;
    c.ipc_address = std::move(address);
    c.session = &session_;
    return c;
  }
  // Nothing answers here, so the tools turn to the saved file and report why in their answer.
  LiveBoardContext down() { return context(folder_.dead_address()); }
  json args(json extra = json::object()) const {
    extra["board"] = board_.string();
    return extra;
  }

 private:
  // Declared before board_, which the constructor makes through this folder; members are
  // initialised in declaration order.
  BoardFolder folder_;
  fs::path board_;
  BoardSession session_;
};

// Writes a line in the tabbed form that without_items and the fixtures share, with the UUID chosen
// by the caller so that a test can refer to it.
std::string gr_line(double x1, double y1, double x2, double y2, std::string_view uuid,
                    std::string_view layer = "Edge.Cuts") {
  // A stream's own format keeps six significant digits and would write 10.000001 as 10, hiding the
  // 1 nm gaps that the outline tests depend on.
  auto n = [](double v) { return sexp::shortest_decimal(v); };
  std::ostringstream o;
  o << "\t(gr_line\n\t\t(start " << n(x1) << " " << n(y1) << ")\n\t\t(end " << n(x2) << " " << n(y2)
    << ")\n\t\t(stroke\n\t\t\t(width 0.05)\n\t\t\t(type default)\n\t\t)\n\t\t(layer \"" << layer
    << "\")\n\t\t(uuid \"" << uuid << "\")\n\t)\n";
  return o.str();
}

// The items must end with a line break, because the closing parenthesis follows them directly.
std::string board_with(std::string_view items) {
  return "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n" + std::string(items) + ")\n";
}

std::string rectangle_lines(double x1, double y1, double x2, double y2, int first_id) {
  // The number is added as one last digit, so first_id + 3 must stay below 10 to keep the UUID at
  // its proper length. The two rectangles drawn together below use 0 to 3 and 4 to 7.
  auto id = [&](int k) { return "7b000000-0000-4000-8000-00000000000" + std::to_string(first_id + k); };
  // The four lines run round the rectangle, each starting where the one before ended, so they form
  // one closed chain.
  return gr_line(x1, y1, x2, y1, id(0)) + gr_line(x2, y1, x2, y2, id(1)) + gr_line(x2, y2, x1, y2, id(2)) +
         gr_line(x1, y2, x1, y1, id(3));
}

// The outline of a 100 by 80 board with its origin at 0, 0, as it stands in the file. The item
// starts with a line break and has none at the end, since it goes in before the last parenthesis.
constexpr const char* kNewRectangle =
    "\n  (gr_line\n    (start 0 0)\n    (end 100 0)\n    (stroke (width 0.05) (type solid))\n    (layer "
    "\"Edge.Cuts\")\n    (uuid \"U\")\n  )"
    "\n  (gr_line\n    (start 100 0)\n    (end 100 80)\n    (stroke (width 0.05) (type solid))\n    (layer "
    "\"Edge.Cuts\")\n    (uuid \"U\")\n  )"
    "\n  (gr_line\n    (start 100 80)\n    (end 0 80)\n    (stroke (width 0.05) (type solid))\n    (layer "
    "\"Edge.Cuts\")\n    (uuid \"U\")\n  )"
    "\n  (gr_line\n    (start 0 80)\n    (end 0 0)\n    (stroke (width 0.05) (type solid))\n    (layer "
    "\"Edge.Cuts\")\n    (uuid \"U\")\n  )";

// ---- set_board_size ----

TEST(SetBoardSize, TheFourLinesOfTheOutlineAreReplacedWithTheirLinesOfText) {
  // The second round repeats the edit on the same board with CRLF line ends, where removing an
  // item has to take the carriage return as well.
  for (bool windows : {false, true}) {
    const std::string fixture = fixture_text("outline.kicad_pcb");
    Rig rig(windows ? crlf(fixture) : fixture);
    const std::string before = read_text(rig.board());
    auto r = run_set_board_size(rig.args({{"width", 100}, {"height", 80}}), rig.down());
    ASSERT_TRUE(r);
    json out = body(*r);
    ASSERT_FALSE(r->is_error) << out.dump();
    EXPECT_EQ(out["replaced_segments"], 4);
    EXPECT_EQ(out["source"], "file");
    EXPECT_EQ(out["fallback_reason"]["kind"], "transport_unreachable");
    EXPECT_EQ(out["x2"], 100.0);
    // The expected text is built from the bytes that were read, less the four old lines, so a
    // change to any other item shows up as a difference.
    std::string expected = without_items(before, {"7a000000-0000-4000-8000-000000000001",
                                                  "7a000000-0000-4000-8000-000000000002",
                                                  "7a000000-0000-4000-8000-000000000003",
                                                  "7a000000-0000-4000-8000-000000000004"});
    // The new lines go at the end of the board and not where the old ones stood.
    expected.insert(expected.rfind(')'), kNewRectangle);
    EXPECT_EQ(mask_uuids(read_text(rig.board())), mask_uuids(expected)) << (windows ? "CRLF" : "LF");
  }
}

// With nothing to replace the tool still draws the rectangle and reports 0 replaced segments.
TEST(SetBoardSize, ABoardWithoutAnOutlineGetsOneAndNothingElseChanges) {
  Rig rig(fixture_text("setup.kicad_pcb"));
  const std::string before = read_text(rig.board());
  json out = body(*run_set_board_size(rig.args({{"width", 100}, {"height", 80}}), rig.down()));
  EXPECT_EQ(out["replaced_segments"], 0);
  std::string expected = before;
  expected.insert(expected.rfind(')'), kNewRectangle);
  EXPECT_EQ(mask_uuids(read_text(rig.board())), mask_uuids(expected));
}

// 0.1 + 0.2 is 0.30000000000000004 as a double: the corner is written, and
// answered, as KiCad keeps it, 0.3.
TEST(SetBoardSize, TheRectangleIsWrittenAsKicadKeepsIt) {
  Rig rig(board_with(""));
  // The right edge is 0.1 + 0.2 and the lower one -2 + 1 = -1, so a sum is checked both in the
  // answer and in the file.
  json out = body(*run_set_board_size(
      rig.args({{"width", 0.2}, {"height", 1}, {"origin_x", 0.1}, {"origin_y", -2}}), rig.down()));
  EXPECT_EQ(out["x2"], 0.3);
  const std::string after = read_text(rig.board());
  EXPECT_THAT(after, HasSubstr("(start 0.1 -2)\n    (end 0.3 -2)"));
  EXPECT_THAT(after, HasSubstr("(start 0.3 -1)\n    (end 0.1 -1)"));
}

// One saved outline that a rectangle may not replace. name becomes part of the test's name, and
// message_start is a prefix so that a case need not repeat a long explanation.
struct RefusedOutline {
  const char* name;
  std::string items;
  std::string message_start;
};

// The cases run as separate tests, so a failure names the outline that caused it.
class SetBoardSizeRefusals : public ::testing::TestWithParam<RefusedOutline> {};

TEST_P(SetBoardSizeRefusals, NothingIsWritten) {
  Rig rig(board_with(GetParam().items));
  // The starting bytes are compared at the end: the old lines must not be removed before the
  // outline has been judged.
  const std::string before = read_text(rig.board());
  auto r = run_set_board_size(rig.args({{"width", 10}, {"height", 10}}), rig.down());
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_THAT(first_text(*r), StartsWith(GetParam().message_start));
  EXPECT_EQ(read_text(rig.board()), before);
}

// Drawn beside a complete rectangle in the test below. The lines alone would form one replaceable
// outline, so the refusal comes from the arc and the circle.
std::string arc_and_circle() {
  return "\t(gr_arc (start 0 0) (mid 1 1) (end 2 0) (stroke (width 0.05) (type solid)) (layer \"Edge.Cuts\") "
         "(uuid \"7b000000-0000-4000-8000-000000000020\"))\n"
         "\t(gr_circle (center 50 50) (end 51 50) (stroke (width 0.05) (type solid)) (layer \"Edge.Cuts\") "
         "(uuid \"7b000000-0000-4000-8000-000000000021\"))\n";
}

// In the second case the first line touches neither neighbour: the next starts at 10.000001 and
// the last ends at 0.000001, each 1 nm away. The other three still meet, so the chains are one
// line and three lines. One such gap would leave a single chain, which the test after this
// accepts.
INSTANTIATE_TEST_SUITE_P(
    Outlines, SetBoardSizeRefusals,
    ::testing::Values(
        RefusedOutline{"EdgeAndSlot", rectangle_lines(0, 0, 100, 80, 0) + rectangle_lines(40, 40, 45, 42, 4),
                       "Edge.Cuts holds 2 separate outlines drawn with lines: the board edge and a cut-out or slot "
                       "inside it, or lines whose ends do not meet. A rectangle replaces one outline, so "
                       "set_board_size would delete the others — Tolvane refused before writing anything."},
        // Two corners 1 nm apart break the loop into two chains.
        RefusedOutline{"TwoGapsOfOneNanometre",
                       gr_line(0, 0, 10, 0, "7b000000-0000-4000-8000-000000000001") +
                           gr_line(10.000001, 0, 10, 10, "7b000000-0000-4000-8000-000000000002") +
                           gr_line(10, 10, 0, 10, "7b000000-0000-4000-8000-000000000003") +
                           gr_line(0, 10, 0.000001, 0, "7b000000-0000-4000-8000-000000000004"),
                       "Edge.Cuts holds 2 separate outlines"},
        RefusedOutline{"ArcAndCircle", rectangle_lines(0, 0, 100, 80, 0) + arc_and_circle(),
                       "The existing board outline includes arc, circle on Edge.Cuts, which a plain rectangle "
                       "cannot honestly replace — Tolvane refused before writing anything."},
        RefusedOutline{"LineWithoutEnd",
                       "\t(gr_line (start 0 0) (layer \"Edge.Cuts\") (uuid \"7b000000-0000-4000-8000-000000000009\"))\n",
                       "Could not read the end points of this Edge.Cuts line in the board file, so Tolvane cannot "
                       "tell which outline it belongs to and wrote nothing: (gr_line (start 0 0)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetBoardSize, EndsThatRoundToOneNanometreMeetAndAnOpenChainIsOneOutline) {
  // 10.0000004 mm is 10,000,000.4 nm: the same whole nanometre as 10 mm.
  Rig closed(board_with(gr_line(0, 0, 10, 0, "7b000000-0000-4000-8000-000000000001") +
                        gr_line(10.0000004, 0, 10, 10, "7b000000-0000-4000-8000-000000000002") +
                        gr_line(10, 10, 0, 10, "7b000000-0000-4000-8000-000000000003") +
                        gr_line(0, 10, 0, 0, "7b000000-0000-4000-8000-000000000004")));
  // The four lines are counted as one outline because ends are compared as whole nanometres, not
  // as doubles.
  EXPECT_EQ(body(*run_set_board_size(closed.args({{"width", 5}, {"height", 5}}), closed.down()))
                ["replaced_segments"],
            4);
  // One corner 1 nm apart leaves one open chain: still one outline.
  Rig open(board_with(gr_line(0, 0, 10, 0, "7b000000-0000-4000-8000-000000000001") +
                      gr_line(10.000001, 0, 10, 10, "7b000000-0000-4000-8000-000000000002") +
                      gr_line(10, 10, 0, 10, "7b000000-0000-4000-8000-000000000003") +
                      gr_line(0, 10, 0, 0, "7b000000-0000-4000-8000-000000000004")));
  // Removing one joint from a ring leaves its lines connected the other way round, so there is
  // still one group and all four lines are replaced.
  EXPECT_EQ(body(*run_set_board_size(open.args({{"width", 5}, {"height", 5}}), open.down()))
                ["replaced_segments"],
            4);

  using S = pcb_board::EdgeCutsCensus::Segment;
  EXPECT_EQ(pcb_board::count_outline_groups(std::vector<S>{}), 0u);
  // The first two segments do not touch. The third runs from 1 to 2 and joins them, so groups
  // found earlier have to be merged when a later segment links them.
  EXPECT_EQ(pcb_board::count_outline_groups(std::vector<S>{{0, 0, 1, 0}, {2, 0, 3, 0}, {1, 0, 2, 0}}), 1u);
  // -0.0000005 mm is -0.5 nm. A value far beyond the range is held at the largest integer, which
  // avoids an overflowing conversion.
  EXPECT_EQ(pcb_board::whole_nanometres(-0.0000005), -1);  // halves away from zero
  EXPECT_EQ(pcb_board::whole_nanometres(1e300), std::numeric_limits<std::int64_t>::max());
}

// Builds a packed line with no identifier. Tests that need one pass it through add_item; tests of
// the refusal put it into the board as it is.
ipc::AnyItem edge_segment(double x1, double y1, double x2, double y2, std::string_view layer = "Edge.Cuts") {
  return ipc::pack_any(ipc::graphic_shape_message(std::string(layer), 0.05, x1, y1, x2, y2),
                       ipc::message_names::shape);
}

TEST(SetBoardSize, LiveTheOldLinesGoAndTheNewOnesComeInOneUndoStep) {
  Rig rig;
  const std::string before = read_text(rig.board());
  KiCadStandIn kicad;
  auto doc = kicad.add_board(rig.board().string());
  // Four lines of a 50 by 40 outline and one on the silkscreen, which has to stay. add_item takes
  // the unpacked message, hence the detour through shape.
  for (auto item : {edge_segment(0, 0, 50, 0), edge_segment(50, 0, 50, 40), edge_segment(50, 40, 0, 40),
                    edge_segment(0, 40, 0, 0), edge_segment(1, 1, 5, 1, "F.SilkS")}) {
    bt::BoardGraphicShape shape;
    ASSERT_TRUE(item.UnpackTo(&shape));
    kicad.add_item(doc, shape);
  }
  // origin_y is left out and becomes 0, so the corners are (5, 0) and (105, 80).
  auto r = run_set_board_size(rig.args({{"width", 100}, {"height", 80}, {"origin_x", 5}}),
                                        rig.context(kicad.address()));
  ASSERT_TRUE(r);
  json out = body(*r);
  EXPECT_EQ(out, json({{"width", 100.0}, {"height", 80.0}, {"x1", 5.0}, {"y1", 0.0}, {"x2", 105.0}, {"y2", 80.0},
                       {"replaced_segments", 4}, {"source", "ipc"}}));
  EXPECT_EQ(read_text(rig.board()), before);
  kicad.with_state([&](StandInState& st) {
    // A single commit message means one undo in KiCad takes back both the deletion and the new
    // lines.
    EXPECT_EQ(st.committed_messages, std::vector<std::string>{"Set board size"});
    // One kept silkscreen line and four new ones. The old lines went first and the new ones were
    // appended, which puts the silkscreen line at index 0.
    const auto& items = st.find(doc)->items;
    EXPECT_EQ(items.size(), 5u);
    // The lambda returns a value, so a fatal assertion cannot leave it. This return keeps the
    // indexing below within bounds after a wrong count.
    if (items.size() != 5u) return 0;
    bt::BoardGraphicShape silk, first;
    EXPECT_TRUE(items[0].UnpackTo(&silk));
    EXPECT_EQ(silk.layer(), bt::BL_F_SilkS);
    EXPECT_TRUE(items[1].UnpackTo(&first));
    // The wire format counts nanometres: 5 mm is 5,000,000 and 105 mm is 105,000,000.
    EXPECT_EQ(first.shape().segment().start().x_nm(), 5'000'000);
    EXPECT_EQ(first.shape().segment().end().x_nm(), 105'000'000);
    EXPECT_FALSE(first.id().value().empty());
    return 0;
  });
}

TEST(SetBoardSize, LiveALineWithoutIdentifierIsRefusedBeforeTheCommit) {
  Rig rig;
  KiCadStandIn kicad;
  auto doc = kicad.add_board(rig.board().string());
  // Items pushed straight into the state keep an empty identifier. The three lines close a
  // triangle, so they count as one outline and the check for several outlines does not interfere.
  kicad.with_state([&](StandInState& st) {
    for (auto item : {edge_segment(0, 0, 50, 0), edge_segment(50, 0, 50, 40), edge_segment(50, 40, 0, 0)}) {
      st.find(doc)->items.push_back(item);
    }
    // One line does get an identifier, so part of the outline could be deleted. The tool has to
    // refuse the whole edit, or KiCad would be left with a broken outline.
    bt::BoardGraphicShape shape;
    st.find(doc)->items[0].UnpackTo(&shape);
    shape.mutable_id()->set_value("00000000-0000-4000-8000-00000000abcd");
    st.find(doc)->items[0].PackFrom(shape);
    return 0;
  });
  auto r = run_set_board_size(rig.args({{"width", 10}, {"height", 10}}), rig.context(kicad.address()));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(first_text(*r),
            "KiCAD rejected the board size over IPC: KiCad returned a line on Edge.Cuts with no identifier, so it "
            "cannot be deleted; nothing was deleted. The board file was not modified — KiCAD is reachable and may "
            "hold this board open, so editing the file directly could be silently overwritten.");
  // No commit was begun, so KiCad has no open transaction to roll back.
  EXPECT_EQ(kicad.count("kiapi.common.commands.BeginCommit"), 0u);
  EXPECT_EQ(kicad.with_state([&](StandInState& st) { return st.find(doc)->items.size(); }), 3u);

  // A live arc is refused as the file's would be.
  kicad.with_state([&](StandInState& st) {
    // Cleared so that the arc is the only item and the lines without identifiers cannot cause the
    // refusal.
    st.find(doc)->items.clear();
    return 0;
  });
  kicad.add_item(doc, ipc::graphic_arc_message("Edge.Cuts", 0.05, {0, 0}, {1, 1}, {2, 0}));
  auto arc = run_set_board_size(rig.args({{"width", 10}, {"height", 10}}), rig.context(kicad.address()));
  EXPECT_THAT(first_text(*arc), StartsWith("The existing board outline includes arc on Edge.Cuts"));
}

// ---- add_board_outline ----

TEST(BoardOutline, RoundedCornersOnTheFile) {
  Rig rig(board_with(""));
  // The corners are given in reverse, with x1 greater than x2. The answer repeats x1 as 60 while
  // the width is the positive distance, 50, and the drawing starts from the smaller values.
  auto r = run_add_board_outline(
      rig.args({{"x1", 60}, {"y1", 50}, {"x2", 10}, {"y2", 20}, {"corner_radius", 3}}), rig.down());
  json out = body(*r);
  ASSERT_FALSE(r->is_error) << out.dump();
  EXPECT_EQ(out["line_count"], 4);
  EXPECT_EQ(out["arc_count"], 4);
  EXPECT_EQ(out["width"], 50.0);
  EXPECT_EQ(out["x1"], 60);
  EXPECT_EQ(out["source"], "file");
  const std::string after = mask_uuids(read_text(rig.board()));
  // With a radius of 3 the top line runs from 10 + 3 = 13 to 60 - 3 = 57. The corner's centre is
  // (57, 23), and 3 * 0.7071068 = 2.12132, so the arc's middle is (59.12132, 20.87868). The pieces
  // follow one another round the board, with each arc starting at the end of the line before it.
  EXPECT_THAT(after, HasSubstr("\n  (gr_line\n    (start 13 20)\n    (end 57 20)\n    (stroke (width 0.05) (type "
                               "solid))\n    (layer \"Edge.Cuts\")\n    (uuid \"U\")\n  )"
                               "\n  (gr_arc\n    (start 57 20)\n    (mid 59.12132 20.87868)\n    "
                               "(end 60 23)\n    (stroke (width 0.05) (type solid))\n    (layer \"Edge.Cuts\")\n    "
                               "(uuid \"U\")\n  )\n  (gr_line\n    (start 60 23)"));
}

TEST(BoardOutline, TheRadiusMayReachHalfTheShorterSideAndNoFurther) {
  // The shorter side is 30, so at a radius of 15 the upright sides shrink to nothing and are left
  // out: two lines and four arcs remain. A square of 40 with radius 20 keeps the four arcs alone.
  auto half = pcb_board::rounded_rectangle_outline(10, 20, 60, 50, 15);
  ASSERT_TRUE(half);
  std::size_t lines = 0;
  for (const auto& p : *half) lines += std::holds_alternative<pcb_board::SegmentMm>(p) ? 1 : 0;
  EXPECT_EQ(lines, 2u);
  EXPECT_EQ(half->size(), 6u);
  EXPECT_EQ(pcb_board::rounded_rectangle_outline(0, 0, 40, 40, 20)->size(), 4u);

  Rig rig(board_with(""));
  const std::string before = read_text(rig.board());
  // 1 nm above the limit is refused with the limit in the message. The radius is not cut back to
  // fit.
  auto over = run_add_board_outline(
      rig.args({{"x1", 10}, {"y1", 20}, {"x2", 60}, {"y2", 50}, {"corner_radius", 15.000001}}), rig.down());
  json e = error_json(*over);
  EXPECT_EQ(e["error"]["field"], "corner_radius");
  EXPECT_EQ(e["message"], "Argument 'corner_radius' is invalid: 15.000001 mm exceeds half the shorter side (15 mm)");
  json text = error_json(*run_add_board_outline(
      rig.args({{"x1", 10}, {"y1", 20}, {"x2", 60}, {"y2", 50}, {"corner_radius", "2"}}), rig.down()));
  EXPECT_EQ(text["message"], "Argument 'corner_radius' must be a number");
  // With x1 equal to x2 there is no width, and the message names x2 as the argument to change.
  json flat = error_json(*run_add_board_outline(rig.args({{"x1", 10}, {"y1", 20}, {"x2", 10}, {"y2", 50}}),
                                                          rig.down()));
  EXPECT_EQ(flat["message"], "Argument 'x2' is invalid: must differ from x1");
  EXPECT_EQ(read_text(rig.board()), before);
}

TEST(BoardOutline, LiveThePiecesAreCreatedInOneRequest) {
  Rig rig;
  KiCadStandIn kicad;
  auto doc = kicad.add_board(rig.board().string());
  // The radius is half the side, so the four arcs form a circle and line_count is 0. The first
  // item KiCad holds is therefore an arc.
  json out = body(*run_add_board_outline(
      rig.args({{"x1", 0}, {"y1", 0}, {"x2", 40}, {"y2", 40}, {"corner_radius", 20}}), rig.context(kicad.address())));
  EXPECT_EQ(out["source"], "ipc");
  EXPECT_EQ(out["line_count"], 0);
  EXPECT_FALSE(out.contains("fallback_reason"));
  // One request creates the arcs together, so KiCad is not left with part of an outline if a later
  // request were to fail.
  EXPECT_EQ(kicad.count("kiapi.common.commands.CreateItems"), 1u);
  kicad.with_state([&](StandInState& st) {
    const auto& items = st.find(doc)->items;
    EXPECT_EQ(items.size(), 4u);
    bt::BoardGraphicShape arc;
    EXPECT_TRUE(items.at(0).UnpackTo(&arc));
    EXPECT_TRUE(arc.shape().has_arc());
    EXPECT_EQ(arc.shape().arc().mid().x_nm(), 34'142'136);  // 40 - 0.2928932188134524 * 20, whole nm
    return 0;
  });
}

// ---- add_zone ----

constexpr const char* kLegacyBoard =
    "(kicad_pcb\n\t(version 20240108)\n\t(generator \"pcbnew\")\n\t(net 0 \"\")\n\t(net 3 \"GND\")\n"
    "\t(net 4 \"Q\\\"\\\\N\")\n)\n";
// This board has no net table; its net is known from the name on the segment. The legacy board
// above numbers its nets, and a zone there has to carry the number.
constexpr const char* kNamedBoard =
    "(kicad_pcb\n\t(version 20260206)\n\t(generator \"pcbnew\")\n"
    "\t(segment (start 0 0) (end 1 0) (width 0.2) (layer \"F.Cu\") (net \"Q\\\"\\\\N\") "
    "(uuid \"7c000000-0000-4000-8000-000000000001\"))\n)\n";

// Supplies a triangle with corners (0, 0), (12.7, 0) and (12.7, 3). Keys in extra replace the
// defaults, so a test can bring its own points.
json zone_args(const Rig& rig, json extra) {
  json a = rig.args({{"points", json::array({{{"x", 0}, {"y", 0}}, {{"x", 12.7}, {"y", 0}}, {{"x", 12.7}, {"y", 3}}})}});
  for (auto& [k, v] : extra.items()) a[k] = v;
  return a;
}

TEST(AddZone, GoldenBlocksOnBothKindsOfBoard) {
  struct Case {
    const char* board;
    json args;
    std::string block;
  };
  // Shared by the four cases because they use the same clearance, width and points. What varies is
  // the head of the zone: net, layer, name and priority.
  const std::string tail =
      "\n    (hatch edge 0.508)\n    (connect_pads (clearance 0.25))\n    (min_thickness 0.3)\n    (fill yes "
      "(thermal_gap 0.5) (thermal_bridge_width 0.5))\n    (polygon (pts\n      (xy 0 0)\n      (xy 12.7 0)\n      "
      "(xy 12.7 3)\n    ))\n  )";
  // The legacy form writes the net's number and name and a single layer, while the named form
  // writes the net's name and a layers list. Priority 2 gets a line of its own; 0 is left out,
  // like a priority that was not given. The quote and backslash in net and zone names are escaped
  // in both forms.
  const std::vector<Case> cases = {
      {kLegacyBoard,
       {{"net_name", "GND"}, {"layer", "B.Cu"}, {"clearance", 0.25}, {"min_width", 0.3}, {"priority", 2}},
       "\n  (zone (net 3) (net_name \"GND\") (layer \"B.Cu\") (uuid \"U\")\n    (priority 2)" + tail},
      {kNamedBoard,
       {{"net_name", "Q\"\\N"},
        {"layer", "F.Cu"},
        {"name", "a\"b\\c"},
        {"clearance", 0.25},
        {"min_width", 0.3}},
       "\n  (zone (net \"Q\\\"\\\\N\") (layers \"F.Cu\")\n    (name \"a\\\"b\\\\c\") (uuid \"U\")" + tail},
      // A board that names its nets has no table: a net nothing names yet is
      // made by the zone that names it, as KiCad 10 reads it.
      {kNamedBoard,
       {{"net_name", "BRANDNEW"}, {"layer", "F.Cu"}, {"clearance", 0.25}, {"min_width", 0.3}},
       "\n  (zone (net \"BRANDNEW\") (layers \"F.Cu\") (uuid \"U\")" + tail},
      {kLegacyBoard,
       {{"net_name", "Q\"\\N"}, {"layer", "F.Cu"}, {"clearance", 0.25}, {"min_width", 0.3}, {"priority", 0}},
       "\n  (zone (net 4) (net_name \"Q\\\"\\\\N\") (layer \"F.Cu\") (uuid \"U\")" + tail},
  };
  for (const auto& c : cases) {
    Rig rig(c.board);
    auto r = run_add_zone(zone_args(rig, c.args), rig.down());
    json out = body(*r);
    ASSERT_FALSE(r->is_error) << out.dump();
    EXPECT_EQ(out["source"], "file");
    // A file edit gives no zone_id, whereas the live test further down receives the one KiCad
    // assigned.
    EXPECT_FALSE(out.contains("zone_id"));
    EXPECT_EQ(out["point_count"], 3);
    // No pad_connection was given, so thermal is the default, and the block then shows
    // connect_pads with no word after it.
    EXPECT_EQ(out["pad_connection"], "thermal");
    std::string expected = c.board;
    expected.insert(expected.rfind(')'), c.block);
    EXPECT_EQ(mask_uuids(read_text(rig.board())), mask_uuids(expected)) << c.args.dump();
  }
}

// A zone on a layer that is not copper pours nothing (KiCad keeps it on the
// silkscreen), and one on a copper layer the board lacks is not shown: both
// are refused and the file is left as it was.
TEST(AddZone, ALayerThatCannotCarryCopperIsRefusedAndNothingWritten) {
  const std::string two_layers =
      "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n\t(layers\n\t\t(0 \"F.Cu\" signal)\n"
      "\t\t(2 \"B.Cu\" signal)\n\t\t(5 \"F.SilkS\" user \"F.Silkscreen\")\n\t)\n\t(net 0 \"\")\n\t(net 3 \"GND\")\n)\n";
  // There are two different refusals. A known layer of another kind is called not copper, even
  // Edge.Cuts, which this table lacks. Names that are not such a layer, from In1.Cu to Top, are
  // answered with the copper layers the board does have.
  const struct {
    const char* layer;
    const char* reason;
  } cases[] = {
      {"F.SilkS", "'F.SilkS' is not a copper layer; use F.Cu, B.Cu or an inner In<n>.Cu"},
      {"Edge.Cuts", "'Edge.Cuts' is not a copper layer; use F.Cu, B.Cu or an inner In<n>.Cu"},
      {"In1.Cu", "'In1.Cu' is not a copper layer of this board; its copper layers are F.Cu, B.Cu"},
      {"In0.Cu", "'In0.Cu' is not a copper layer of this board; its copper layers are F.Cu, B.Cu"},
      {"Top", "'Top' is not a copper layer of this board; its copper layers are F.Cu, B.Cu"},
  };
  for (const auto& c : cases) {
    Rig rig(two_layers);
    // GND is in the net table and the points are usable, so the layer is the one thing wrong with
    // the request.
    auto r = run_add_zone(zone_args(rig, {{"net_name", "GND"}, {"layer", c.layer}}), rig.down());
    ASSERT_TRUE(r) << r.error().describe();
    ASSERT_TRUE(r->is_error) << c.layer;
    json out = body(*r);
    EXPECT_EQ(out["error"]["kind"], "invalid_argument") << out.dump();
    EXPECT_EQ(out["error"]["reason"], c.reason) << out.dump();
    EXPECT_EQ(read_text(rig.board()), two_layers) << c.layer;
  }
}

TEST(AddZone, ConnectWordsOfTheThreePadConnections) {
  // The choice appears as a word before the clearance: yes for solid, no for none, and nothing for
  // thermal. No clearance is passed, so 0.2 is the default being written.
  for (auto [name, word] : {std::pair{"solid", "(connect_pads yes (clearance 0.2))"},
                            std::pair{"thermal", "(connect_pads (clearance 0.2))"},
                            std::pair{"none", "(connect_pads no (clearance 0.2))"}}) {
    Rig rig(kLegacyBoard);
    json out = body(*run_add_zone(zone_args(rig, {{"net_name", "GND"}, {"layer", "F.Cu"},
                                                        {"pad_connection", name}}),
                                            rig.down()));
    EXPECT_EQ(out["pad_connection"], name);
    EXPECT_THAT(read_text(rig.board()), HasSubstr(word)) << name;
  }
  // The names are compared with their case, so Solid is refused and not taken as solid.
  EXPECT_EQ(board::parse_pad_connection("Solid").error().message(),
            "Unknown pad_connection 'Solid'. Expected 'solid', 'thermal' or 'none'.");
}

TEST(AddZone, RefusalsLeaveTheFileAsItWas) {
  struct Case {
    const char* board;
    json args;
    std::string message;
  };
  // 4294967296 is one more than an unsigned 32-bit number holds. In the third case, 5 and an
  // object without x are no points, which leaves two of the four. In the fifth, 1.0000001 and
  // 1.0000004 mm both round to 1,000,000 nm, so the three corners fall on one place.
  const std::vector<Case> cases = {
      {kLegacyBoard, {{"net_name", "GNDD"}, {"layer", "F.Cu"}}, "Net 'GNDD' is not declared in <board>'s net table."},
      {kLegacyBoard, {{"net_name", "GND"}, {"layer", "F.Cu"}, {"priority", 4294967296LL}},
       "Argument 'priority' is invalid: must be at most 4294967295"},
      {kLegacyBoard, {{"net_name", "GND"}, {"layer", "F.Cu"}, {"points", json::array({{{"x", 0}, {"y", 0}}, 5, {{"y", 1}}, {{"x", 1}, {"y", 1}}})}},
       "Zone requires at least 3 points"},
      // An outline that encloses nothing: on one line, or on one place once
      // kept as whole nanometres.
      {kLegacyBoard,
       {{"net_name", "GND"}, {"layer", "F.Cu"},
        {"points", json::array({{{"x", 0}, {"y", 0}}, {{"x", 5}, {"y", 5}}, {{"x", 10}, {"y", 10}}})}},
       "Argument 'points' is invalid: enclose no area: KiCad would keep the zone and fill nothing"},
      {kLegacyBoard,
       {{"net_name", "GND"}, {"layer", "F.Cu"},
        {"points", json::array({{{"x", 1}, {"y", 1}}, {{"x", 1.0000001}, {"y", 1}}, {{"x", 1}, {"y", 1.0000004}}})}},
       "Argument 'points' is invalid: enclose no area: KiCad would keep the zone and fill nothing"},
      {kLegacyBoard, {{"net_name", "GND"}, {"layer", 7}}, "Argument 'layer' is invalid: missing or not a string"},
  };
  for (const auto& c : cases) {
    Rig rig(c.board);
    auto r = run_add_zone(zone_args(rig, c.args), rig.down());
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_error);
    std::string message = c.message;
    // The scratch path is not known when the table is written, so <board> is a placeholder of
    // seven characters that is replaced here.
    if (auto at = message.find("<board>"); at != std::string::npos) message.replace(at, 7, rig.board().string());
    std::string text = first_text(*r);
    // Some refusals are plain text and others JSON with a message field. Both are brought down to
    // their message, so one comparison serves the whole table.
    json structured = json::parse(text, nullptr, false);
    if (structured.is_object()) text = structured["message"];
    EXPECT_THAT(text, StartsWith(message)) << c.args.dump();
    EXPECT_EQ(read_text(rig.board()), c.board);
  }
  // The largest priority is written as it is.
  Rig rig(kLegacyBoard);
  // The highest accepted value, 4294967295, must come out unchanged; a signed 32-bit step on the
  // way would turn it negative.
  json out = body(*run_add_zone(zone_args(rig, {{"net_name", "GND"}, {"layer", "F.Cu"},
                                                      {"priority", 4294967295LL}}),
                                          rig.down()));
  EXPECT_EQ(out["priority"], 4294967295LL);
  EXPECT_THAT(read_text(rig.board()), HasSubstr("(priority 4294967295)"));
}

TEST(AddZone, LiveTheZoneIsCreatedRefilledAndWaitedFor) {
  Rig rig(kLegacyBoard);
  KiCadStandIn kicad;
  auto doc = kicad.add_board(rig.board().string());
  kicad.with_state([&](StandInState& st) {
    bt::Net gnd;
    gnd.set_name("GND");
    gnd.mutable_code()->set_value(7);
    st.find(doc)->nets.push_back(gnd);
    st.refill_busy_requests = 2;
    return 0;
  });
  auto r = run_add_zone(
      zone_args(rig, {{"net_name", "GND"}, {"layer", "B.Cu"}, {"name", "pour"}, {"pad_connection", "solid"}}),
      rig.context(kicad.address()));
  json out = body(*r);
  ASSERT_FALSE(r->is_error) << out.dump();
  EXPECT_EQ(out["source"], "ipc");
  EXPECT_EQ(read_text(rig.board()), kLegacyBoard);
  EXPECT_EQ(kicad.count("kiapi.common.commands.CreateItems"), 1u);
  EXPECT_EQ(kicad.count("kiapi.board.commands.RefillZones"), 1u);
  const auto received = kicad.received();
  // Counting starts at the refill, so reads made earlier, while the board was being resolved, are
  // not mistaken for the waiting.
  const auto refill = std::find(received.begin(), received.end(), "kiapi.board.commands.RefillZones");
  // The two busy answers after the refill were waited out, by reads of the
  // board the binding resolved: its open documents are asked once.
  EXPECT_GE(std::count(refill, received.end(), "kiapi.common.commands.GetItems"), 2);
  EXPECT_EQ(kicad.count("kiapi.common.commands.GetOpenDocuments"), 1u);
  kicad.with_state([&](StandInState& st) {
    // The tool returned only after the busy answers had been used up, so a caller can rely on the
    // zone being filled.
    EXPECT_EQ(st.busy_remaining, 0);
    const auto& items = st.find(doc)->items;
    EXPECT_EQ(items.size(), 1u);
    bt::Zone zone;
    EXPECT_TRUE(items.at(0).UnpackTo(&zone));
    EXPECT_EQ(out["zone_id"], zone.id().value());  // KiCad's own KIID
    EXPECT_TRUE(zone.filled());
    EXPECT_EQ(zone.name(), "pour");
    EXPECT_EQ(zone.copper_settings().net().code().value(), 7);
    // The request's word solid becomes the full connection type on the wire. Node 1 of the outline
    // is the second default point, at 12.7 mm or 12,700,000 nm.
    EXPECT_EQ(zone.copper_settings().connection().zone_connection(), bt::ZCS_FULL);
    EXPECT_EQ(zone.outline().polygons(0).outline().nodes(1).point().x_nm(), 12'700'000);
    return 0;
  });

  // VCC is not among KiCad's nets. The count of CreateItems is still 1 afterwards, so the net was
  // looked up before anything was sent, and the tool did not turn to the file instead.
  auto unknown = run_add_zone(zone_args(rig, {{"net_name", "VCC"}, {"layer", "B.Cu"}}),
                                    rig.context(kicad.address()));
  EXPECT_THAT(first_text(*unknown), StartsWith("KiCAD rejected the zone over IPC: "));
  EXPECT_EQ(kicad.count("kiapi.common.commands.CreateItems"), 1u);
}

// ---- delete_graphics ----

TEST(DeleteGraphics, ADryRunListsTheOutlineAndASecondCallDeletesExactlyThat) {
  for (bool windows : {false, true}) {
    const std::string fixture = fixture_text("outline.kicad_pcb");
    Rig rig(windows ? crlf(fixture) : fixture);
    const std::string before = read_text(rig.board());
    // A dry run gives the number of matches in count while deleted stays 0. There is no warning,
    // since nothing was changed.
    json listed = body(*run_delete_graphics(rig.args({{"layer", "Edge.Cuts"}, {"dry_run", true}}), rig.down()));
    EXPECT_EQ(listed["count"], 4);
    EXPECT_EQ(listed["deleted"], 0);
    EXPECT_EQ(listed["warning"], nullptr);
    EXPECT_EQ(listed["fallback_reason"]["kind"], "transport_unreachable");
    EXPECT_EQ(listed["graphics"][1], json({{"uuid", "7a000000-0000-4000-8000-000000000002"}, {"type", "line"},
                                           {"layer", "Edge.Cuts"}, {"x", 100.0}, {"y", 0.0}}));
    EXPECT_EQ(read_text(rig.board()), before);
    json uuids = json::array();
    // The identifiers from the listing become the filter of the real call, so what is deleted is
    // what the caller was shown, even though the second call names no layer.
    for (const auto& g : listed["graphics"]) uuids.push_back(g["uuid"]);
    json deleted = body(*run_delete_graphics(rig.args({{"uuids", uuids}}), rig.down()));
    EXPECT_EQ(deleted["deleted"], 4);
    // The warning appears once the file has really been edited without KiCad.
    EXPECT_THAT(deleted["warning"].get<std::string>(), StartsWith("KiCad IPC was unreachable"));
    EXPECT_EQ(read_text(rig.board()),
              without_items(before, {"7a000000-0000-4000-8000-000000000001", "7a000000-0000-4000-8000-000000000002",
                                     "7a000000-0000-4000-8000-000000000003", "7a000000-0000-4000-8000-000000000004"}));
  }
}

TEST(DeleteGraphics, FiltersCombineAndFootprintDrawingsZonesAndTracksAreNeverListed) {
  Rig rig;
  // Runs a filter as a dry run and returns the last two characters of each UUID: a UUID has 36, so
  // substr(34) leaves the digits in which the fixture's items differ.
  auto list = [&](json filter) {
    filter["dry_run"] = true;
    json out = body(*run_delete_graphics(rig.args(filter), rig.down()));
    std::vector<std::string> ids;
    for (const auto& g : out["graphics"]) ids.push_back(g["uuid"].get<std::string>().substr(34));
    return ids;
  };
  EXPECT_EQ(list({{"types", {"text"}}}), std::vector<std::string>{"20"});
  EXPECT_EQ(list({{"layer", "F.SilkS"}}), (std::vector<std::string>{"05", "20"}));
  // The name KiCad's editor shows is the same layer.
  EXPECT_EQ(list({{"layer", "F.Silkscreen"}}), (std::vector<std::string>{"05", "20"}));
  // Two filters narrow each other: the layer alone gives 05 and 20, and the type line leaves 05.
  EXPECT_EQ(list({{"layer", "F.SilkS"}, {"types", {"line"}}}), std::vector<std::string>{"05"});
  // An unknown layer is an error and not an empty list, and the message gives the board's own
  // title for a layer beside its fixed name.
  EXPECT_EQ(error_json(*run_delete_graphics(rig.args({{"layer", "Silk"}, {"dry_run", true}}), rig.down()))["error"]
                   ["reason"],
            "'Silk' is not a layer of this board; its layers are F.Cu, B.Cu, F.SilkS (\"F.Silkscreen\"), Edge.Cuts");
  // An empty list is a filter that matches nothing. If it counted as no filter, the caller would
  // be refused or, worse, other items would match.
  EXPECT_EQ(list({{"uuids", json::array()}}), std::vector<std::string>{});
  // Naming an item by its UUID does not get round the kind of item: 30 is the GND zone, which
  // belongs to delete_zones.
  EXPECT_EQ(list({{"uuids", {"7a000000-0000-4000-8000-000000000012", "7a000000-0000-4000-8000-000000000030"}}}),
            std::vector<std::string>{});

  const std::string before = read_text(rig.board());
  // The same empty list without dry_run, so the file itself shows that nothing matched.
  json none = body(*run_delete_graphics(rig.args({{"uuids", json::array()}}), rig.down()));
  EXPECT_EQ(none["count"], 0);
  EXPECT_EQ(read_text(rig.board()), before);
  json e = error_json(*run_delete_graphics(rig.args({{"types", {"Line"}}}), rig.down()));
  EXPECT_EQ(e["message"], "Unknown graphic type 'Line'. Valid types: line, rect, arc, circle, poly, curve, shape, "
                          "text, textbox, dimension.");
  // A layer of 3 is not a string and counts as not given, and dry_run narrows nothing. That leaves
  // no filter, which is refused so that a mistyped argument cannot select the whole board.
  json no_filter = error_json(*run_delete_graphics(rig.args({{"dry_run", true}, {"layer", 3}}), rig.down()));
  EXPECT_EQ(no_filter["error"]["field"], "filter");
}

// A file system that lets another writer change the board just before the
// guarded write takes the document lock.
class ConcurrentWriter : public platform::FileSystem {
 public:
  ConcurrentWriter(fs::path board, std::string text) : board_(std::move(board)), text_(std::move(text)) {}
  // Forwards to the real lock after writing the other text, so the tool gets its lock as usual and
  // finds a board that differs from the one it had read. Shared locks pass straight through.
  platform::SysResult<void> lock(platform::FileHandle file, bool exclusive) override {
    if (exclusive && !fired_) {
      // Set before the write, so a lock taken during that write would not start it again, and the
      // change is made once per object.
      fired_ = true;
      write_text(board_, text_);
    }
    return platform::FileSystem::lock(file, exclusive);
  }

 private:
  fs::path board_;
  std::string text_;
  bool fired_ = false;
};

TEST(SavedEdits, AChangeMadeInBetweenIsKeptAndReportedAsAConflict) {
  using Call = std::function<Result<CallToolResult>(const Rig&, const LiveBoardContext&)>;
  // Four tools that edit a saved board, each with a request that suits the fixture, so the
  // conflict is the reason for stopping.
  const std::vector<Call> calls = {
      [](const Rig& rig, const LiveBoardContext& c) {
        return run_delete_graphics(rig.args({{"layer", "Edge.Cuts"}}), c);
      },
      [](const Rig& rig, const LiveBoardContext& c) {
        return run_delete_zones(rig.args({{"name", "GND"}}), c);
      },
      [](const Rig& rig, const LiveBoardContext& c) {
        return run_set_board_size(rig.args({{"width", 1}, {"height", 1}}), c);
      },
      [](const Rig& rig, const LiveBoardContext& c) {
        return run_add_zone(zone_args(rig, {{"net_name", "GND"}, {"layer", "F.Cu"}}), c);
      },
  };
  for (const auto& call : calls) {
    Rig rig;
    std::string theirs = read_text(rig.board());
    // The other writer's board is still valid and has one more text. An edit based on the earlier
    // read would lose that text without a trace.
    theirs.insert(theirs.rfind(')'), "\t(gr_text \"THEIRS\" (at 0 0 0) (layer \"F.SilkS\"))\n");
    ConcurrentWriter other(rig.board(), theirs);
    CallToolResult r;
    {
      // The replacement lasts for this one call. Preparing the board and reading it afterwards use
      // the ordinary file system.
      platform::ScopedFileSystem scoped(other);
      r = *call(rig, rig.down());
    }
    EXPECT_EQ(error_json(r)["error"]["kind"], "conflict");
    // Their version stays whole: the tool neither overwrites it nor merges its own edit into it.
    EXPECT_EQ(read_text(rig.board()), theirs);
  }
}

TEST(DeleteGraphics, LiveMatchesAreDeletedInOneRequest) {
  Rig rig;
  KiCadStandIn kicad;
  auto doc = kicad.add_board(rig.board().string());
  bt::BoardGraphicShape shape;
  // The same message object is filled twice, since unpacking replaces its content. add_item
  // returns the identifier it gave the line, and the answer is compared with it.
  edge_segment(0, 0, 10, 0).UnpackTo(&shape);
  const std::string edge = kicad.add_item(doc, shape);
  edge_segment(0, 0, 10, 0, "F.SilkS").UnpackTo(&shape);
  kicad.add_item(doc, shape);
  json out = body(*run_delete_graphics(rig.args({{"layer", "Edge.Cuts"}}), rig.context(kicad.address())));
  EXPECT_EQ(out["source"], "ipc");
  EXPECT_EQ(out["fallback_reason"], nullptr);
  EXPECT_EQ(out["graphics"], json::array({{{"uuid", edge}, {"type", "line"}, {"layer", "Edge.Cuts"}, {"x", 0.0},
                                           {"y", 0.0}}}));
  // One request for the matches. The item left over is the silkscreen line with the same
  // coordinates, so the layer decided the match.
  EXPECT_EQ(kicad.count("kiapi.common.commands.DeleteItems"), 1u);
  EXPECT_EQ(kicad.with_state([&](StandInState& st) { return st.find(doc)->items.size(); }), 1u);
}

// ---- delete_zones ----

TEST(DeleteZones, SavedCopperZonesOnlyMatchedCaseSensitively) {
  Rig rig;
  const std::string before = read_text(rig.board());
  // Returns the whole answer and not just the identifiers, because the tests look at bounds,
  // layers and priority too.
  auto list = [&](json filter) {
    filter["dry_run"] = true;
    return body(*run_delete_zones(rig.args(filter), rig.down()));
  };
  json f_cu = list({{"layer", "F.Cu"}});
  ASSERT_EQ(f_cu["count"], 1);  // not the keepout, the teardrop or the footprint's zone
  // The zone lies on two layers and is found by either one. The bounds are the smallest and
  // largest coordinates of its outline.
  EXPECT_EQ(f_cu["zones"][0], json({{"uuid", "7a000000-0000-4000-8000-000000000030"}, {"name", "GND"},
                                    {"layers", {"F.Cu", "B.Cu"}}, {"priority", 2},
                                    {"bounds", {{"min_x", 0.0}, {"min_y", 0.0}, {"max_x", 100.0}, {"max_y", 80.0}}}}));
  // The name gnd finds zone 31 and not zone 30, which is called GND.
  EXPECT_EQ(list({{"name", "gnd"}})["zones"][0]["uuid"], "7a000000-0000-4000-8000-000000000031");
  EXPECT_EQ(list({{"uuids", json::array()}})["count"], 0);
  EXPECT_EQ(read_text(rig.board()), before);

  // Name and layer must both match. B.Cu is the second of the zone's layers, and the whole zone is
  // removed, not just its part on that layer.
  json deleted = body(*run_delete_zones(rig.args({{"name", "GND"}, {"layer", "B.Cu"}}), rig.down()));
  EXPECT_EQ(deleted["deleted"], 1);
  EXPECT_EQ(read_text(rig.board()), without_items(before, {"7a000000-0000-4000-8000-000000000030"}));
  // A name of 3 is not a string and counts as absent, so no filter remains and the call is
  // refused.
  json e = error_json(*run_delete_zones(rig.args({{"name", 3}}), rig.down()));
  EXPECT_EQ(e["error"]["reason"], "at least one of 'uuids', 'name', or 'layer' is required");
}

// The filter's layer by the board's name for it is that layer; a layer the
// board lacks is refused naming its copper layers, and nothing is deleted.
TEST(DeleteZones, ALayerByTheBoardsNameOrRefused) {
  // GND is both the title of In1.Cu and a net, while the zone itself is named plane. A match for
  // the layer GND can thus be told apart from a match by zone name.
  const std::string board =
      "(kicad_pcb (version 20240108) (generator \"pcbnew\")\n  (layers (0 \"F.Cu\" signal) (1 \"In1.Cu\" power \"GND\") "
      "(2 \"In2.Cu\" signal) (31 \"B.Cu\" signal))\n  (net 0 \"\")\n  (net 1 \"GND\")\n"
      "  (zone (net 1) (net_name \"GND\") (layer \"In1.Cu\") (uuid \"7a000000-0000-4000-8000-000000000040\") "
      "(name \"plane\") (polygon (pts (xy 0 0) (xy 10 0) (xy 10 10))))\n)\n";
  Rig rig(board);
  json listed = body(*run_delete_zones(rig.args({{"layer", "GND"}, {"dry_run", true}}), rig.down()));
  ASSERT_EQ(listed["count"], 1) << listed.dump();
  // The answer gives the fixed name In1.Cu, not the title the caller used.
  EXPECT_EQ(listed["zones"][0]["layers"], json({"In1.Cu"}));
  json e = error_json(*run_delete_zones(rig.args({{"layer", "In3.Cu"}}), rig.down()));
  EXPECT_EQ(e["error"]["reason"],
            "'In3.Cu' is not a copper layer of this board; its copper layers are F.Cu, In1.Cu (\"GND\"), In2.Cu, B.Cu");
  EXPECT_EQ(read_text(rig.board()), board);
}

TEST(DeleteZones, LiveAZoneWithoutIdentifierIsRefusedBeforeAnythingIsSent) {
  Rig rig;
  KiCadStandIn kicad;
  auto doc = kicad.add_board(rig.board().string());
  ipc::ZoneRequest request{"B.Cu", "GND", {{0, 0}, {10, 0}, {10, 10}}, "GND", 0.2, 0.2, 1, 3};
  // add_item gives this zone an identifier. The second copy is pushed directly into the state and
  // has none, while its layer, net and outline are the same.
  const std::string kept = kicad.add_item(doc, ipc::copper_zone_message(request, 1));
  kicad.with_state([&](StandInState& st) {
    st.find(doc)->items.push_back(ipc::pack_zone(ipc::copper_zone_message(request, 1)));  // no KIID
    return 0;
  });
  // A dry run lists both, since showing a zone needs no identifier.
  json listed = body(*run_delete_zones(rig.args({{"layer", "B.Cu"}, {"dry_run", true}}),
                                                 rig.context(kicad.address())));
  EXPECT_EQ(listed["count"], 2);
  EXPECT_EQ(listed["zones"][0]["uuid"], kept);
  EXPECT_EQ(listed["zones"][0]["bounds"], json({{"min_x", 0.0}, {"min_y", 0.0}, {"max_x", 10.0}, {"max_y", 10.0}}));
  // One of the two could be deleted, but the request covers both. The tool refuses the whole of
  // it, so the caller is not left with half the deletion done.
  auto r = run_delete_zones(rig.args({{"layer", "B.Cu"}}), rig.context(kicad.address()));
  EXPECT_THAT(first_text(*r), StartsWith("KiCAD rejected the zone deletion over IPC: KiCad returned a zone on B.Cu "
                                         "with no identifier, so it cannot be deleted; nothing was deleted."));
  EXPECT_EQ(kicad.count("kiapi.common.commands.DeleteItems"), 0u);
  EXPECT_EQ(kicad.with_state([&](StandInState& st) { return st.find(doc)->items.size(); }), 2u);

  // Named by its identifier, the first zone is the one match. The zone without an identifier is
  // not part of the request and does not block it.
  json deleted = body(*run_delete_zones(rig.args({{"uuids", {kept}}}), rig.context(kicad.address())));
  EXPECT_EQ(deleted["deleted"], 1);
  EXPECT_EQ(kicad.with_state([&](StandInState& st) { return st.find(doc)->items.size(); }), 1u);
}

}  // namespace
}  // namespace tolvane::core::test
