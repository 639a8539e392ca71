// Readers of footprint text: typed pads, drawings and field positions for a
// placement, pad records with their twelve-key JSON form, and the saved-board
// lookups of the component tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/board_support.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_core/footprint/footprint_readers.hpp"
#include "tolvane_core/footprint/pad_records.hpp"
#include "tolvane_core/tools/pad_answer.hpp"
#include "tolvane_core/board/saved_board.hpp"

using namespace tolvane;
using namespace tolvane::core::footprint;
using tolvane::core::json;
using ipc::LibraryDrawing;
using ipc::Point;

namespace {

namespace fs = std::filesystem;

std::string fixture(const std::string& name) {
  return core::test::read_text(fs::path(TOLVANE_TEST_FIXTURES) / "pcb_components" / name);
}

// Wraps the items in a minimal footprint, so that a table row needs to spell out just the part
// under test. An empty string gives a valid footprint without items.
std::string footprint_with(const std::string& items) {
  return "(footprint \"F\"\n\t(layer \"F.Cu\")\n" + items + "\n)";
}

// Success and failure both become one string, so a single table can hold refused pads next to pads
// that must read, such as "read 1 pads".
std::string pad_error(const std::string& pad) {
  auto pads = parse_footprint_pads(footprint_with(pad));
  return pads ? "read " + std::to_string(pads->size()) + " pads" : pads.error().describe();
}

// As pad_error, but here the count matters more: "read 0 drawings" means that an item was skipped
// without an error, which a plain success flag could not show.
std::string drawing_error(const std::string& items) {
  auto d = parse_footprint_drawings(footprint_with(items));
  return d ? "read " + std::to_string(d->size()) + " drawings" : d.error().describe();
}

// The returned reference points into the vector passed in, so the caller must keep that vector
// alive while using it. The EXPECT does not stop the test; with an empty vector at(0) throws, and
// std::get throws when the drawing is of another kind.
template <typename T>
const T& only(const std::vector<ipc::LibraryDrawing>& drawings) {
  EXPECT_EQ(drawings.size(), 1u);
  return std::get<T>(drawings.at(0).value);
}

}  // namespace

// Checks the fields of a pad against the values written in the fixture. The ASSERTs on success and
// count come first because the later lines index into the list.
TEST(FootprintPadReader, ReadsPadsAsWritten) {
  auto pads = parse_footprint_pads(fixture("R_0402.kicad_mod"));
  ASSERT_TRUE(pads) << pads.error().describe();
  ASSERT_EQ(pads->size(), 3u);
  const PlacementPad& p = (*pads)[0];
  EXPECT_EQ(p.number, "1");
  EXPECT_EQ(p.pad_type, "smd");
  EXPECT_EQ(p.shape, "roundrect");
  EXPECT_EQ(p.layers, (std::vector<std::string>{"F.Cu", "F.Paste", "F.Mask"}));
  EXPECT_EQ(p.position, (Point{0, -0.5}));
  EXPECT_EQ(p.rotation, 0);
  EXPECT_EQ(p.size, (Point{0.54, 0.64}));
  EXPECT_EQ(p.roundrect_ratio, 0.25);
  EXPECT_FALSE(p.drill);
  EXPECT_EQ((*pads)[2].roundrect_ratio, 0);
  // A footprint without pads is an empty list and not an error.
  EXPECT_EQ(parse_footprint_pads(footprint_with("")).value().size(), 0u);
}

TEST(FootprintPadReader, DrillsAndRefusals) {
  // An empty expected means that the pad still reads, but without a drill.
  struct Drill {
    std::string list;
    std::optional<ipc::LibraryPadDrill> expected;
  };
  // A single number fills both diameters, for a round drill and for an oval one alike: (drill oval
  // 0.8) gives 0.8 and 0.8. The last value is 1 for oval and 0 otherwise. An offset does not
  // disturb the size. A drill without a readable number leaves the pad without a drill instead of
  // refusing the footprint.
  for (const Drill& c : std::vector<Drill>{{"(drill 0.8)", ipc::LibraryPadDrill{0.8, 0.8, 0}},
                                           {"(drill oval 0.8 1.2)", ipc::LibraryPadDrill{0.8, 1.2, 1}},
                                           {"(drill oval 0.8)", ipc::LibraryPadDrill{0.8, 0.8, 1}},
                                           {"(drill 1 (offset 0 0.2))", ipc::LibraryPadDrill{1, 1, 0}},
                                           {"(drill oval)", std::nullopt},
                                           {"(drill x)", std::nullopt}}) {
    // The rest of the pad is complete, so any difference between the rows comes from the drill
    // list.
    auto pads = parse_footprint_pads(
        footprint_with("(pad \"1\" thru_hole oval (at 0 0) (size 2 2) (layers \"*.Cu\" \"*.Mask\") " + c.list + ")"));
    ASSERT_TRUE(pads) << c.list << ": " << pads.error().describe();
    const auto& drill = pads->at(0).drill;
    ASSERT_EQ(drill.has_value(), c.expected.has_value()) << c.list;
    // The ASSERT above has shown that both sides agree, so an absent drill here was expected and
    // has no numbers to compare.
    if (!drill) continue;
    EXPECT_EQ(drill->diameter, c.expected->diameter) << c.list;
    EXPECT_EQ(drill->second_diameter, c.expected->second_diameter) << c.list;
    EXPECT_EQ(drill->shape, c.expected->shape) << c.list;
  }

  // The message is the whole text that pad_error gives, so a row also pins the wording.
  struct Refusal {
    std::string pad;
    std::string message;
  };
  const std::string base = "(layers \"F.Cu\")";
  // Each row but the last spoils one part of a good pad. A list where a plain word belongs counts
  // as missing, as with (x) for the number. A missing list and a bad value in it have different
  // messages: no (size …) is a missing size, while (size 1) is there but has an invalid height.
  // The last row is the good pad, which shows that the refusals come from the spoilt part.
  for (const Refusal& c : std::vector<Refusal>{
           {"(pad \"1\" smd (at 0 0) (size 1 1) " + base + ")", "footprint pad is missing shape"},
           {"(pad \"1\" smd custom (at 0 0) (size 1 1) " + base + ")",
            "custom-shape pads are not supported by KiCad 10's typed placement path"},
           {"(pad \"1\" smd rect (size 1 1) " + base + ")", "footprint pad is missing its position"},
           {"(pad \"1\" smd rect (at 0 0) " + base + ")", "footprint pad is missing its size"},
           {"(pad \"1\" smd rect (at 0 0) (size 1 1))", "footprint pad is missing its layer set"},
           {"(pad (x) smd rect (at 0 0) (size 1 1) " + base + ")", "footprint pad is missing number"},
           {"(pad \"1\" (smd) rect (at 0 0) (size 1 1) " + base + ")", "footprint pad is missing type"},
           {"(pad \"1\" smd rect (at 1 x) (size 1 1) " + base + ")", "footprint pad has an invalid Y position"},
           {"(pad \"1\" smd rect (at 0 0) (size w 1) " + base + ")", "footprint pad has an invalid width"},
           {"(pad \"1\" smd rect (at 0 0) (size 1) " + base + ")", "footprint pad has an invalid height"},
           {"(pad \"1\" smd rect (at 1 2) (size 1 1) " + base + ")", "read 1 pads"}}) {
    EXPECT_EQ(pad_error(c.pad), c.message) << c.pad;
  }
  // One custom pad refuses the whole footprint.
  EXPECT_EQ(pad_error("(pad \"1\" smd rect (at 0 0) (size 1 1) " + base + ")\n(pad \"2\" smd custom (at 1 0) (size 1 1) " +
                      base + ")"),
            "custom-shape pads are not supported by KiCad 10's typed placement path");
  // The third number of (at …) is optional, and a pad without it has rotation 0.
  EXPECT_EQ(parse_footprint_pads(footprint_with("(pad \"1\" smd rect (at 1 2) (size 1 1) " + base + ")"))->at(0).rotation,
            0);
  // Text with an unclosed bracket is an error, unlike a footprint that merely has no pads.
  EXPECT_FALSE(parse_footprint_pads("(footprint \"F\""));
}

// The drawings are reached by index and by type, so the test also fixes their order: lines and
// rectangles, the footprint's texts and the drawn property share one list.
TEST(FootprintDrawingReader, ShapesTextsAndProperties) {
  auto drawings = parse_footprint_drawings(fixture("R_0402.kicad_mod"));
  ASSERT_TRUE(drawings) << drawings.error().describe();
  ASSERT_EQ(drawings->size(), 5u);
  const auto& line = std::get<LibraryDrawing::Line>((*drawings)[0].value);
  EXPECT_EQ(line.width, 0.12);
  EXPECT_EQ(line.layer, "F.SilkS");
  const auto& rect = std::get<LibraryDrawing::Rect>((*drawings)[1].value);
  EXPECT_EQ(rect.width, 0.05);
  EXPECT_FALSE(rect.fill);
  const auto& ref = std::get<LibraryDrawing::Text>((*drawings)[2].value);
  EXPECT_EQ(ref.text, "${REFERENCE}");
  EXPECT_EQ(ref.size, 0.26);
  EXPECT_EQ(ref.thickness, 0.04);
  // The visible user property is drawn; Reference, Value and hidden ones are not.
  const auto& note = std::get<LibraryDrawing::Text>((*drawings)[4].value);
  EXPECT_EQ(note.text, "fit after reflow");
  EXPECT_EQ(note.angle, 180);
  // 1.27 * 0.15 is 0.1905, the same ratio as the default text of size 1 and thickness 0.15. The
  // value is a floating-point product, hence the comparison with a tolerance.
  EXPECT_DOUBLE_EQ(note.thickness, 1.27 * 0.15);

  struct Width {
    std::string stroke;
    double width;
  };
  // The width is looked for in the stroke first, then in a bare (width …), and is 0.12 when
  // neither has one. The last row has a stroke without a width, which must not stop the search:
  // the bare 0.3 still counts.
  for (const Width& c : std::vector<Width>{{"(stroke (width 0.2) (type solid))", 0.2},
                                           {"(width 0.15)", 0.15},
                                           {"", 0.12},
                                           {"(stroke (type solid)) (width 0.3)", 0.3}}) {
    auto d = parse_footprint_drawings(footprint_with("(fp_line (start 0 0) (end 1 0) " + c.stroke + " (layer \"F.Fab\"))"));
    ASSERT_TRUE(d) << d.error().describe();
    EXPECT_EQ(only<LibraryDrawing::Line>(*d).width, c.width) << c.stroke;
  }
  // Just the plain words solid and yes fill a shape. The nested form (fill (type solid)) reads as
  // not filled, as does a circle without any fill.
  for (std::string fill : {"(fill solid)", "(fill yes)", "(fill none)", "(fill no)", "(fill (type solid))", ""}) {
    auto d = parse_footprint_drawings(
        footprint_with("(fp_circle (center 0 0) (end 1 0) " + fill + " (layer \"F.Fab\"))"));
    ASSERT_TRUE(d) << d.error().describe();
    EXPECT_EQ(only<LibraryDrawing::Circle>(*d).fill, fill == "(fill solid)" || fill == "(fill yes)") << fill;
  }
  // A rounded edge is refused, not straightened.
  auto poly = parse_footprint_drawings(
      footprint_with("(fp_poly (pts (xy 0 0) (arc (start 0 0) (mid 1 1) (end 2 0))) (layer \"F.Cu\"))"));
  ASSERT_FALSE(poly);
  EXPECT_EQ(poly.error().describe(), "footprint fp_poly has an arc node (a rounded edge), which Tolvane cannot carry yet");
  // An arc that is a drawing of its own is read and keeps its middle point; it is the arc inside a
  // polygon outline that is refused.
  auto arc = parse_footprint_drawings(footprint_with("(fp_arc (start 0 0) (mid 1 1) (end 2 0) (layer \"F.Fab\"))"));
  EXPECT_EQ(only<LibraryDrawing::Arc>(arc.value()).mid, (Point{1, 1}));
}

TEST(FootprintDrawingReader, RefusalsAndSkips) {
  // The result is the text from drawing_error: either the error or the number of drawings read.
  struct Case {
    std::string items;
    std::string result;
  };
  // A shape or visible text that lacks a needed part is an error that names the part, because
  // dropping it would lose a drawing silently. A hide flag counts by its value, so (hide no) is
  // still drawn. The final row is the one property with a text, a position and a layer under a
  // name other than Reference or Value, and so the one that gives a drawing.
  for (const Case& c : std::vector<Case>{
           // An arc of an old file: start, end and angle, no mid.
           {"(fp_arc (start 0 0) (end 1 0) (angle 90) (layer \"F.Fab\") (width 0.1))",
            "footprint fp_arc is missing its (mid …)"},
           {"(fp_line (start 0 0) (end x 0) (layer \"F.Fab\"))", "footprint fp_line has an invalid end X"},
           {"(fp_rect (start 0 0) (end 1 y) (layer \"F.Fab\"))", "footprint fp_rect has an invalid end Y"},
           {"(fp_circle (center 0 0) (end 1 0))", "footprint fp_circle is missing its layer"},
           {"(fp_poly (layer \"F.Cu\"))", "footprint fp_poly is missing its (pts …)"},
           {"(fp_poly (pts (xy 0 0) (xy q 1)) (layer \"F.Cu\"))", "footprint fp_poly has an invalid X"},
           {"(fp_text user (at 0 0) (layer \"F.Fab\"))", "footprint fp_text is missing its text"},
           {"(fp_text user \"t\" (layer \"F.Fab\"))", "footprint fp_text is missing its position"},
           {"(fp_text user \"t\" (at x 0) (layer \"F.Fab\"))", "footprint fp_text has an invalid X position"},
           // Hidden texts are not drawings, in both spellings.
           {"(fp_text user \"t\" (at 0 0) (layer \"F.Fab\") hide)", "read 0 drawings"},
           {"(fp_text user \"t\" (at 0 0) (layer \"F.Fab\") (hide yes))", "read 0 drawings"},
           {"(fp_text user \"t\" (at 0 0) (layer \"F.Fab\") (hide no))", "read 1 drawings"},
           // A property that cannot be drawn is passed over, never an error.
           {"(property \"Note\" \"n\" (layer \"F.Fab\"))", "read 0 drawings"},
           {"(property \"Note\" \"n\" (at 0 0))", "read 0 drawings"},
           {"(property \"Note\")", "read 0 drawings"},
           {"(property \"Reference\" \"R1\" (at 0 0) (layer \"F.SilkS\"))", "read 0 drawings"},
           {"(property \"Note\" \"n\" (at 0 0) (layer \"F.Fab\"))", "read 1 drawings"},
       }) {
    EXPECT_EQ(drawing_error(c.items), c.result) << c.items;
  }
  // The list is kept in a variable because t below is a reference into it.
  auto text = parse_footprint_drawings(footprint_with("(fp_text user \"t\" (at 1 2 45) (layer \"F.Fab\"))")).value();
  const auto& t = only<LibraryDrawing::Text>(text);
  // The text has no effects list, so size 1 and thickness 0.15 are the defaults; the angle 45
  // comes from the third number of its (at …).
  EXPECT_EQ(t.size, 1);
  EXPECT_EQ(t.thickness, 0.15);
  EXPECT_EQ(t.angle, 45);
}

TEST(FootprintFieldReader, PositionsOfReferenceAndValue) {
  auto fields = parse_footprint_fields(fixture("R_0402.kicad_mod"));
  ASSERT_TRUE(fields.reference_at && fields.value_at);
  // The Y axis of a KiCad board points down, so the negative value puts the reference above the
  // part's origin and the positive one puts the value below it.
  EXPECT_EQ(fields.reference_at->y, -1.17);
  EXPECT_EQ(fields.value_at->y, 1.17);

  // With two Reference properties the later one counts as a whole: the position is 3, 4 and the
  // angle is 0, not the 90 of the first. A Value whose X is no number gives no position, and that
  // does not affect the reference.
  auto later = parse_footprint_fields(footprint_with(
      "(property \"Reference\" \"A\" (at 1 2 90))\n(property \"Reference\" \"B\" (at 3 4))\n(property \"Value\" \"v\" (at x 1))"));
  ASSERT_TRUE(later.reference_at);
  EXPECT_EQ(later.reference_at->x, 3);
  EXPECT_EQ(later.reference_at->angle, 0);
  EXPECT_FALSE(later.value_at);
  // Before KiCad 8 the fields are (fp_text reference …) and (fp_text value …).
  auto kicad6 = parse_footprint_fields(fixture("R_Kicad6.kicad_mod"));
  ASSERT_TRUE(kicad6.reference_at && kicad6.value_at);
  EXPECT_EQ(kicad6.reference_at->y, -1.43);
  EXPECT_EQ(kicad6.value_at->y, 1.43);
  // This reader has no error to return, so text that cannot be parsed looks the same as a
  // footprint without fields: both positions are empty.
  auto broken = parse_footprint_fields("(footprint");
  EXPECT_FALSE(broken.reference_at || broken.value_at);
}

// Where parse_footprint_pads refuses a pad with a bad shape or size, the record reader keeps the
// pad and gives null for that part. In the cases here a missing number is the one thing it
// refuses.
TEST(FootprintPadRecord, ParsedFromPadText) {
  // Position, rotation and net are handed in by the caller, so the pads below say (at 0 0) and
  // still come out at 1.5, -2 with 90 degrees. The record is read while the tree is alive, since
  // root belongs to it.
  auto read = [](const std::string& pad, const std::string& net = "") {
    auto tree = sexp::sexp_parse(pad).value();
    auto r = parse_footprint_pad(tree.root(), 1.5, -2, 90, net);
    EXPECT_TRUE(r) << pad << ": " << r.error().describe();
    // A failed read gives a null JSON value, so the test reports the comparisons that follow
    // instead of dereferencing an empty result.
    return r ? tolvane::core::pad_json(*r) : json();
  };
  json smd = read(
      "(pad \"1\" smd roundrect (at 0 0) (size 1.2 0.9) (layers \"F.Cu\" \"F.Paste\" \"F.Mask\") "
      "(roundrect_rratio 0.25) (uuid \"u-1\"))",
      "GND");
  // The pad lies on three layers, but F.Paste and F.Mask are no copper, so copper_layers has one
  // entry. The pad's size and shape are repeated in that entry, together with the corner ratio.
  EXPECT_EQ(smd, json::parse(R"({"uuid":"u-1","number":"1","x":1.5,"y":-2,"net":"GND",
      "layers":["F.Cu","F.Paste","F.Mask"],"pad_type":"smd","rotation_deg":90,"shape":"roundrect",
      "size":{"x":1.2,"y":0.9},"drill":null,
      "copper_layers":[{"layer":"F.Cu","shape":"roundrect","size":{"x":1.2,"y":0.9},"offset":null,
                        "corner_rounding_ratio":0.25,"chamfer_ratio":null}]})"));

  // The pad carries two offsets. The pad's own 0.1, 0.2 must reach the copper layer, while 0.3, 0
  // inside the drill appears nowhere in the drill's JSON.
  json th = read("(pad \"2\" thru_hole circle (at 0 0) (size 2 2) (drill oval 1.2 0.8 (offset 0.3 0)) "
                 "(offset 0.1 0.2) (layers \"*.Cu\" \"*.Mask\"))");
  EXPECT_EQ(th["drill"], json::parse(R"({"shape":"oval","size":{"x":1.2,"y":0.8},"start_layer":null,"end_layer":null})"));
  ASSERT_EQ(th["copper_layers"].size(), 1u);
  // The wildcard stays a single entry and is not expanded into the copper layers of a board.
  EXPECT_EQ(th["copper_layers"][0]["layer"], "*.Cu");
  EXPECT_EQ(th["copper_layers"][0]["offset"], (json{{"x", 0.1}, {"y", 0.2}}));

  // One pad shows several conversions: connect becomes edge_connector, an unknown shape is null,
  // and a size with one number is null and not a square. A drill with one number is different: it
  // fills both x and y.
  json edge = read("(pad \"3\" connect misspelt (at 0 0) (size 1.2) (layers \"B.Cu\") (drill 0.8))");
  EXPECT_EQ(edge["pad_type"], "edge_connector");
  EXPECT_EQ(edge["shape"], nullptr);
  EXPECT_EQ(edge["size"], nullptr);
  EXPECT_EQ(edge["drill"]["size"], (json{{"x", 0.8}, {"y", 0.8}}));

  // A drill list without a readable diameter is null, the same as no drill list at all.
  EXPECT_EQ(read("(pad \"4\" thru_hole circle (drill x))")["drill"], nullptr);
  EXPECT_EQ(read("(pad \"4\" thru_hole circle (drill oval))")["drill"], nullptr);

  // An empty string is a valid number, as opposed to a missing one. The object still has all
  // twelve keys: what is absent is null, and the layer lists are empty arrays, so a consumer can
  // look up a key without testing for it.
  json bare = read("(pad \"\" np_thru_hole)");
  EXPECT_EQ(bare.size(), 12u);
  EXPECT_EQ(bare["number"], "");
  for (const char* key : {"uuid", "shape", "size", "drill"}) EXPECT_EQ(bare[key], nullptr) << key;
  EXPECT_EQ(bare["layers"], json::array());
  EXPECT_EQ(bare["copper_layers"], json::array());

  // The number is unreadable in three ways: a list stands in its place, nothing follows the word
  // pad, or the node is a bare word and not a list.
  for (std::string pad : {"(pad (at 0 0))", "(pad)", "pad"}) {
    auto tree = sexp::sexp_parse(pad).value();
    EXPECT_EQ(parse_footprint_pad(tree.root(), 0, 0, 0, "").error().message(), "pad has no readable number") << pad;
  }
}

TEST(SavedBoardLookups, PadCountsAndReferences) {
  core::test::BoardFolder folder;
  fs::path board = folder.board("four.kicad_pcb", fixture("four_pads.kicad_pcb"));
  // A count of 0 and an empty answer mean different things: u1 is on the board but has no pads,
  // while U2 is not on the board.
  EXPECT_EQ(board::saved_board_pad_count(board, "U1"), 4u);
  EXPECT_EQ(board::saved_board_pad_count(board, "u1"), 0u);  // letter case counts: the lower-case one has no pads
  EXPECT_EQ(board::saved_board_pad_count(board, "U2"), std::nullopt);
  // A KiCad 6 board names the part by (fp_text reference "U1"), as pcbnew reads it.
  EXPECT_EQ(board::saved_board_pad_count(folder.board("six.kicad_pcb", fixture("kicad6.kicad_pcb")), "U1"), 4u);
  // A missing file and a file that does not parse give the same empty answer as an unknown
  // reference, so the caller cannot tell these cases apart from the count alone.
  EXPECT_EQ(board::saved_board_pad_count(folder.path() / "missing.kicad_pcb", "U1"), std::nullopt);
  EXPECT_EQ(board::saved_board_pad_count(folder.board("broken.kicad_pcb", "(kicad_pcb (footprint"), "U1"),
            std::nullopt);

  // The footprints found below are nodes of this tree, so it has to stay in a variable for as long
  // as they are used.
  auto tree = sexp::sexp_parse(fixture("four_pads.kicad_pcb")).value();
  auto footprints = sexp::sexp_children_named(tree.root(), "footprint");
  // U1 and u1 are different parts, so the search must pass over the first footprint and return the
  // second. The next check shows that a trailing space is not trimmed.
  EXPECT_EQ(board::find_footprint_by_reference_property(footprints, "u1"), footprints[1]);
  EXPECT_FALSE(board::find_footprint_by_reference_property(footprints, "U1 "));

  // R1 occurs twice, so three summaries give two keys, and the later one replaces the earlier: its
  // value is 3k and not 1k.
  auto index = board::index_summaries_by_reference({{"R1", "1k", "L:R", "F.Cu", {1, 1}, 0},
                                                    {"R2", "2k", "L:R", "F.Cu", {2, 2}, 0},
                                                    {"R1", "3k", "L:R", "B.Cu", {3, 3}, 90}});
  EXPECT_EQ(index.size(), 2u);
  EXPECT_EQ(index.at("R1").value, "3k");
}

TEST(SavedBoardLookups, PlacementsGoInOneEdit) {
  core::test::BoardFolder folder;
  fs::path board = folder.board("four.kicad_pcb", fixture("four_pads.kicad_pcb"));
  // The two references differ in letter case alone, so this also shows that each placement reaches
  // its own footprint.
  auto placed = board::closed_board_apply_placements(board, {{"U1", 10, 11, 0}, {"u1", 50, 60, 270}});
  ASSERT_TRUE(placed) << closed_board_error_of(placed.error()).debug();
  ASSERT_EQ(placed->size(), 2u);
  // The rotation is brought into the signed range: 270 - 360 = -90. The result reports the same
  // angle that is written to the file.
  EXPECT_EQ((*placed)[1].rotation_deg, -90);
  const std::string after = core::test::read_text(board);
  // A rotation of 0 is left out of the written position, which therefore has two numbers, while
  // -90 is written as the third.
  EXPECT_THAT(after, ::testing::HasSubstr("(at 10 11)"));
  EXPECT_THAT(after, ::testing::HasSubstr("(at 50 60 -90)"));
  // U1 exists and Q9 does not. The whole request must fail, even though its first placement could
  // have been made.
  auto missing = board::closed_board_apply_placements(board, {{"U1", 0, 0, 0}, {"Q9", 0, 0, 0}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(core::closed_board_error_of(missing.error()).kind, core::ClosedBoardError::Kind::ReferenceNotFound);
  // The file is still the text left by the first edit, with U1 at 10, 11 and not at 0, 0, so
  // nothing of the failed request was written.
  EXPECT_EQ(core::test::read_text(board), after);
}
