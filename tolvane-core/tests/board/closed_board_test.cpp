// Footprint edits of a saved board: golden bytes of a move, a 90° rotation and
// a flip, insertion with the board's own line endings, the item checks, and a
// concurrent writer caught by the compare-and-swap.
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../support/board_support.hpp"
#include "tolvane_core/board/closed_board.hpp"
#include "tolvane_platform/fileio.hpp"

namespace tolvane::core::test {
namespace {

using ::testing::HasSubstr;
using Kind = ClosedBoardError::Kind;

// Compares with the golden file; a mismatch leaves the actual text beside
// the build for a look.
void expect_golden(const fs::path& board, const std::string& golden) {
  std::string actual = read_text(board);
  std::string expected = fixture_text(golden);
  // The copy goes to the system's temporary directory, for example as
  // actual-closed.moved.kicad_pcb, and a later mismatch on the same golden overwrites it.
  if (actual != expected) write_text(fs::temp_directory_path() / ("actual-" + golden), actual);
  // A non-fatal check, so a caller goes on after a mismatch; the flip test relies on this to reach
  // its second half.
  EXPECT_EQ(actual, expected) << "golden " << golden;
}

// An empty coordinate or angle means "keep what the footprint has", and a given one is an absolute
// target, not an offset.
PlacementRequest place(std::string ref, std::optional<double> x, std::optional<double> y, std::optional<double> r) {
  return PlacementRequest{std::move(ref), x, y, r};
}

// R1 starts at (100, 50) turned by 90 degrees. With x alone requested, the result must still
// report y 50 and rotation 90, so the returned placement is the complete one after the edit and
// not an echo of the request.
TEST(ClosedBoardGolden, MoveKeepsEverythingButPositionsAndZonePoints) {
  BoardFolder folder;
  fs::path board = folder.board("a.kicad_pcb", fixture_text("closed.kicad_pcb"));
  auto moved = transform_footprint_in_saved_board(board, {place("R1", 110.5, std::nullopt, std::nullopt)});
  ASSERT_TRUE(moved) << closed_board_error_of(moved.error()).debug();
  // Fatal, because the lines below index the first element.
  ASSERT_EQ(moved->size(), 1u);
  EXPECT_DOUBLE_EQ((*moved)[0].x_mm, 110.5);
  EXPECT_DOUBLE_EQ((*moved)[0].y_mm, 50);
  EXPECT_DOUBLE_EQ((*moved)[0].rotation_deg, 90);
  expect_golden(board, "closed.moved.kicad_pcb");
}

// R1 stands at 90 degrees, so asking for 0 is a real quarter turn back and not an empty request.
TEST(ClosedBoardGolden, RotationTurnsPadsTextsAndZoneAboutTheFootprint) {
  BoardFolder folder;
  fs::path board = folder.board("a.kicad_pcb", fixture_text("closed.kicad_pcb"));
  auto turned = transform_footprint_in_saved_board(board, {place("R1", std::nullopt, std::nullopt, 0)});
  ASSERT_TRUE(turned) << closed_board_error_of(turned.error()).debug();
  expect_golden(board, "closed.rotated.kicad_pcb");
}

// Both footprints are flipped in the same file before the comparison, so the single golden covers
// two edits, the second made on text the first has already rewritten.
TEST(ClosedBoardGolden, FlipMirrorsLayersArcsChamfersTentingAndJustify) {
  BoardFolder folder;
  fs::path board = folder.board("a.kicad_pcb", fixture_text("closed.kicad_pcb"));
  auto flipped = flip_footprint_in_saved_board(board, "R1", "B.Cu");
  ASSERT_TRUE(flipped) << closed_board_error_of(flipped.error()).debug();
  EXPECT_TRUE(flipped->changed);
  auto box = flip_footprint_in_saved_board(board, "U1", "B.Cu");
  ASSERT_TRUE(box) << closed_board_error_of(box.error()).debug();
  expect_golden(board, "closed.flipped.kicad_pcb");

  // Already there: nothing is checked or written.
  const std::string before = read_text(board);
  // R1 is on B.Cu by now. Asking for the side it is on counts as success, and the changed flag is
  // what tells the caller that nothing happened.
  auto again = flip_footprint_in_saved_board(board, "R1", "B.Cu");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(read_text(board), before);
}

// Every footprint of a board last saved by KiCad 6 carries its edit time
// (tedit); the edits keep it as it is, like KiCad does.
TEST(ClosedBoardGolden, KiCad6FootprintsWithEditTimestamps) {
  // The edit reports its own error and returns whether it worked, which lets moves, rotations and
  // flips share one loop although their results differ in type.
  struct Case {
    std::string golden;
    std::function<bool(const fs::path&)> edit;
  };
  const std::vector<Case> cases{
      {"closed_kicad6.moved.kicad_pcb",
       [](const fs::path& b) {
         auto r = transform_footprint_in_saved_board(b, {place("R7", 125.25, 82, std::nullopt)});
         // ADD_FAILURE is used because a fatal ASSERT returns without a value and so would not
         // compile in a lambda that returns bool.
         if (!r) ADD_FAILURE() << closed_board_error_of(r.error()).debug();
         return r.has_value();
       }},
      {"closed_kicad6.rotated.kicad_pcb",
       [](const fs::path& b) {
         auto r = transform_footprint_in_saved_board(b, {place("R7", std::nullopt, std::nullopt, 180)});
         if (!r) ADD_FAILURE() << closed_board_error_of(r.error()).debug();
         return r.has_value();
       }},
      {"closed_kicad6.flipped.kicad_pcb",
       [](const fs::path& b) {
         auto r = flip_footprint_in_saved_board(b, "R7", "B.Cu");
         if (!r) ADD_FAILURE() << closed_board_error_of(r.error()).debug();
         return r.has_value();
       }},
  };
  for (const Case& c : cases) {
    // A new folder and a new copy of the fixture for each case keep one edit from feeding into the
    // next golden.
    BoardFolder folder;
    fs::path board = folder.board("a.kicad_pcb", fixture_text("closed_kicad6.kicad_pcb"));
    ASSERT_TRUE(c.edit(board)) << c.golden;
    expect_golden(board, c.golden);
    // This repeats part of the golden comparison on purpose: if the goldens are regenerated from
    // output that lost the edit time, this line still fails.
    EXPECT_THAT(read_text(board), HasSubstr("(tedit 5F68FEEE)")) << c.golden;
  }
}

// KiCad 10 writes a `units` block (each unit's name and pins) and points,
// whose positions are board coordinates, into footprints, and names the nets
// of pads: a move, a rotation and a flip carry the block, take the point with
// the footprint as KiCad 10 does, and keep the nets named.
TEST(ClosedBoardGolden, KiCad10FootprintsWithUnitsAndPoints) {
  struct Case {
    std::string golden;
    std::function<std::string(const fs::path&)> edit;  // the error, empty on success
  };
  // A generic lambda, since transforms and flips return different result types; it needs just a
  // test for success and an error().
  auto outcome = [](const auto& r) { return r ? std::string() : closed_board_error_of(r.error()).debug(); };
  const std::vector<Case> cases{
      {"closed_kicad10.moved.kicad_pcb",
       [&](const fs::path& b) { return outcome(transform_footprint_in_saved_board(b, {place("U3", 125.5, 78, std::nullopt)})); }},
      {"closed_kicad10.rotated.kicad_pcb",
       [&](const fs::path& b) { return outcome(transform_footprint_in_saved_board(b, {place("U3", 130, 70, 180)})); }},
      {"closed_kicad10.flipped.kicad_pcb",
       [&](const fs::path& b) { return outcome(flip_footprint_in_saved_board(b, "U3", "B.Cu")); }},
  };
  for (const Case& c : cases) {
    BoardFolder folder;
    fs::path board = folder.board("a.kicad_pcb", fixture_text("closed_kicad10.kicad_pcb"));
    // Comparing with the empty string makes a failure print the error itself, and the golden check
    // below still runs.
    EXPECT_EQ(c.edit(board), "") << c.golden;
    expect_golden(board, c.golden);
    const std::string text = read_text(board);
    // The unit's pin list and the net name are checked apart from the golden, so a regenerated
    // golden cannot hide their loss.
    EXPECT_THAT(text, HasSubstr("(pins \"1\" \"2\")")) << c.golden;
    EXPECT_THAT(text, HasSubstr("(net \"GND\")")) << c.golden;
  }
}

// Applied angles lie above -180 and up to 180: -180 becomes 180, 540 loses one full turn to become
// 180, and -90 stays. For 180.0000001 the tiny excess has to be rounded off before wrapping, or
// the answer would be about -179.9999999 instead of 180.
TEST(ClosedBoardMove, AnglesNormaliseAndNoOpWritesNothing) {
  BoardFolder folder;
  const std::string original = fixture_text("closed.kicad_pcb");
  fs::path board = folder.board("a.kicad_pcb", original);
  struct Case {
    double requested;
    double applied;
  };
  // The cases run on one board in sequence, each starting from the angle the last one left. The
  // 540 case therefore asks for the 180 already in place and must still report it.
  for (Case c : {Case{-180, 180}, Case{540, 180}, Case{-90, -90}, Case{180.0000001, 180}}) {
    auto r = transform_footprint_in_saved_board(board, {place("R1", std::nullopt, std::nullopt, c.requested)});
    ASSERT_TRUE(r) << c.requested << " " << closed_board_error_of(r.error()).debug();
    EXPECT_DOUBLE_EQ((*r)[0].rotation_deg, c.applied) << c.requested;
  }
  // The loop has left R1 turned, so the fixture text is restored; the placements requested next
  // equal the current ones in that text alone.
  write_text(board, original);
  // The current placement again: not even the read-back happens, and the file stays byte-identical.
  auto same = transform_footprint_in_saved_board(board, {place("R1", 100, 50, 90), place("U1", 120, 60, 0)});
  ASSERT_TRUE(same);
  EXPECT_EQ(read_text(board), original);
  // An empty request is a success with an empty result, not an error.
  auto empty = transform_footprint_in_saved_board(board, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// One footprint body with one edit applied to it. Because an empty message stands for success, the
// kind in such a row is a filler that the test does not read.
struct RefusalCase {
  std::string name;
  std::string footprint_body;  // lines inside a footprint on F.Cu at (10 10)
  // Ignored when flip is set, which is why the flip rows pass an empty list.
  std::vector<PlacementRequest> requests;
  // True flips X1 to B.Cu; false applies the requests as a transform.
  bool flip;
  Kind kind;
  std::string message;  // empty: the edit succeeds
};

// Builds a board with one footprint, X1, on the front at (10, 10) with no angle given. The body is
// pasted in just before the footprint's closing paren, so it must be balanced and end with a
// newline of its own.
std::string board_with(const std::string& body) {
  return "(kicad_pcb\n\t(version 20241229)\n\t(footprint \"L:F\"\n\t\t(layer \"F.Cu\")\n\t\t(at 10 10)\n"
         "\t\t(property \"Reference\" \"X1\"\n\t\t\t(at 0 0 0)\n\t\t\t(layer \"F.SilkS\")\n\t\t\t(effects (font (size 1 1)))\n\t\t)\n" +
         body + "\t)\n)\n";
}

class ClosedBoardRefusals : public ::testing::TestWithParam<RefusalCase> {};

// Runs one row of the table below. The refusal must match in kind and exact text, and the file
// must still hold its original bytes.
TEST_P(ClosedBoardRefusals, RefuseBeforeWritingAnything) {
  const RefusalCase& c = GetParam();
  BoardFolder folder;
  const std::string original = board_with(c.footprint_body);
  fs::path board = folder.board("a.kicad_pcb", original);
  // The two edits return different result types, so their errors are brought together here and
  // checked by the same code.
  std::optional<ClosedBoardError> error;
  if (c.flip) {
    auto r = flip_footprint_in_saved_board(board, "X1", "B.Cu");
    if (!r) error = closed_board_error_of(r.error());
  } else {
    auto r = transform_footprint_in_saved_board(board, c.requests);
    if (!r) error = closed_board_error_of(r.error());
  }
  // A row that expects success ends here; it shows that the item is accepted and does not look at
  // the bytes written.
  if (c.message.empty()) {
    EXPECT_FALSE(error) << error->debug();
    return;
  }
  // Fatal, because the error is dereferenced below.
  ASSERT_TRUE(error) << c.name;
  EXPECT_EQ(error->kind, c.kind);
  EXPECT_EQ(error->text, c.message);
  EXPECT_EQ(read_text(board), original);
}

// Moves X1 from x 10 to x 12 and leaves y and the angle alone, so item checks that apply just to
// turning must not fire.
const std::vector<PlacementRequest> kMove = {{"X1", 12, std::nullopt, std::nullopt}};
// Turns X1 from no rotation to 90 degrees in place, which brings in the stricter item checks.
const std::vector<PlacementRequest> kTurn = {{"X1", std::nullopt, std::nullopt, 90}};
// A text box may be moved but not turned.
const std::string kTextBox = "\t\t(fp_text_box \"n\" (start 0 0) (end 1 1) (margins 0 0 0 0) (layer \"F.SilkS\") (effects (font (size 1 1))))\n";
// Stands for an item type the edit does not know: it may ride along on a move, but a turn refuses
// it by name.
const std::string kDimension = "\t\t(dimension (type aligned) (layer \"F.Fab\"))\n";
// The cached rendering blocks even a plain move, unlike the two items above.
const std::string kCached = "\t\t(fp_text user \"x\" (at 0 0) (layer \"F.Fab\") (render_cache \"x\" 0))\n";

// Several rows work in pairs. A text box and a dimension pass a move and fail a turn; In1.Cu on a
// pad stops a flip, while an inner layer named inside a model does not. With the cached text
// placed before the dimension, a turn would refuse both, and the first in the file is the one
// reported. For a missing reference the text is the bare name, since the sentence around it is
// added when the answer is built. Row names become test names, so they must be unique and hold
// just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Checks, ClosedBoardRefusals,
    ::testing::Values(
        RefusalCase{"text_box_moves", kTextBox, kMove, false, Kind::Unusable, ""},
        RefusalCase{"text_box_does_not_turn", kTextBox, kTurn, false, Kind::Unusable,
                    "footprint 'X1' holds a text box, and rotating one was not measured against KiCad"},
        RefusalCase{"unknown_item_moves", kDimension, kMove, false, Kind::Unusable, ""},
        RefusalCase{"unknown_item_does_not_turn", kDimension, kTurn, false, Kind::Unusable,
                    "footprint 'X1' holds a `dimension` item, which this edit does not handle"},
        RefusalCase{"render_cache_blocks_a_move", kCached + kDimension, kMove, false, Kind::Unusable,
                    "footprint 'X1' holds a text with a cached outline-font rendering, which this edit cannot update"},
        RefusalCase{"first_refusal_in_file_order", kCached + kDimension, kTurn, false, Kind::Unusable,
                    "footprint 'X1' holds a text with a cached outline-font rendering, which this edit cannot update"},
        RefusalCase{"same_reference_twice", "", {{"X1", 1, 1, 0}, {"X1", 1, 1, 0}}, false, Kind::Unusable,
                    "the request names footprint 'X1' more than once"},
        RefusalCase{"missing", "", {{"Q9", 1, 1, 0}}, false, Kind::ReferenceNotFound, "Q9"},
        RefusalCase{"zone_arc", "\t\t(zone (polygon (pts (xy 0 0) (arc (start 0 0) (mid 1 1) (end 2 0)))))\n", kMove,
                    false, Kind::Unusable, "footprint 'X1' has a zone outline with something other than points"},
        RefusalCase{"pad_without_position", "\t\t(pad \"1\" smd rect (size 1 1) (layers \"F.Cu\"))\n", kTurn, false,
                    Kind::Unusable, "footprint 'X1' has an item without a position"},
        RefusalCase{"inner_copper_pad", "\t\t(pad \"1\" thru_hole circle (at 0 0) (size 1 1) (layers \"In1.Cu\"))\n",
                    {}, true, Kind::Unusable,
                    "footprint 'X1' has an item on the inner copper layer In1.Cu, whose side after a flip depends on "
                    "the board's copper count"},
        RefusalCase{"inner_copper_in_model_only", "\t\t(model \"m.step\" (layer \"In2.Cu\"))\n", {}, true,
                    Kind::Unusable, ""},
        RefusalCase{"pad_empty_list", "\t\t(pad \"7\" smd rect (at 0 0) () (layers \"F.Cu\"))\n", {}, true,
                    Kind::Unusable, "footprint 'X1' has pad '7' with ``, which a flip does not handle"},
        RefusalCase{"pad_primitive", "\t\t(pad \"2\" smd custom (at 0 0) (primitives (gr_bbox (start 0 0))))\n", {},
                    true, Kind::Unusable, "footprint 'X1' has pad '2' with a `gr_bbox` shape, which a flip does not handle"},
        RefusalCase{"private_layers", "\t\t(private_layers \"F.Fab\")\n", {}, true, Kind::Unusable,
                    "footprint 'X1' has private layers, which a flip does not handle"}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });

// Exercises the text-level helpers directly: the check of edited text, the search for footprints,
// the span scanner and the error's debug form.
TEST(ClosedBoardFrame, BoardTextChecksAndScanner) {
  struct Case {
    std::string text;
    std::optional<std::string> problem;
  };
  // Parens inside strings do not count, and an escaped quote does not end a string: in the fifth
  // text the string runs on past the first closing paren, which leaves the root unclosed. Leading
  // whitespace is accepted. The byte counts include blanks, so "stray " is 6 and " x", a newline
  // and "y" make 4.
  for (const Case& c : std::vector<Case>{
           {"\n(kicad_pcb (a \"b)\"))", std::nullopt},
           {"stray (kicad_pcb)", "6 bytes of content precede the opening paren"},
           {"(kicad_pcb) x\ny", "4 bytes of content follow the closing paren"},
           {"(kicad_sch)", "the root expression is not (kicad_pcb …)"},
           {"(kicad_pcb (a \"\\\")\")", "the result is not a balanced S-expression"},
           {"nothing", "the result is not a balanced S-expression"}}) {
    EXPECT_EQ(check_edited_board_text(c.text), c.problem) << c.text;
  }
  // The search applies the same rule to a board as it is read. The tail is a newline plus the 7
  // characters of "(extra)", hence 8 bytes.
  auto located = locate_board_footprints("(kicad_pcb (x 1))\n(extra)");
  ASSERT_FALSE(located);
  EXPECT_EQ(closed_board_error_of(located.error()).text, "8 bytes of content follow the closing paren");

  const std::string text = "(footprint \"a\\\"b\" x\fy \"l\\nm\\t\")";
  auto node = scan_footprint_spans(text, 0);
  ASSERT_TRUE(node);
  // The head word counts as element 0, so the footprint's name is element 1.
  ASSERT_EQ(node->elements.size(), 4u);
  EXPECT_EQ(span_node_text(node->elements[1], text), "a\"b");
  EXPECT_EQ(span_node_text(node->elements[2], text), "x\fy");  // a form feed joins two atoms
  // Escapes are decoded narrowly: \n turns into a newline, but \t merely loses its backslash and
  // gives the letter t.
  EXPECT_EQ(span_node_text(node->elements[3], text), "l\nmt");
  // Scanner messages start with a verb so that the caller can put its own subject in front, as in
  // "a footprint to insert has a string without a closing quote".
  EXPECT_EQ(scan_footprint_spans("(a \"b", 0).error().message(), "has a string without a closing quote");
  EXPECT_EQ(scan_footprint_spans("(a (b)", 0).error().message(), "is not balanced");

  // `footprint` followed by a quote counts; followed by a digit it is another word.
  auto board = locate_board_footprints("(kicad_pcb (footprint\"a\" (fp_text reference \"R1\") (property \"Reference\" \"R2\")) (footprint2 x))");
  ASSERT_TRUE(board);
  ASSERT_EQ(board->footprints.size(), 1u);
  // The footprint carries both the older fp_text reference and a Reference property with different
  // values; the fp_text, which comes first here, supplies the answer.
  EXPECT_EQ(footprint_span_reference(board->text, board->footprints[0]), "R1");
  // Reading back follows a write, so a failure there cannot be a plain Io error: the change may
  // already be on disk.
  EXPECT_EQ(closed_board_error_of(read_back_board("/nonexistent-tv/board.kicad_pcb").error()).kind, Kind::OutcomeUncertain);
  ClosedBoardError e = ClosedBoardError::unusable("say \"x\\y\"");
  // Quotes and backslashes in the text are escaped, so the printed form shows where the text
  // begins and ends.
  EXPECT_EQ(e.debug(), "Unusable(\"say \\\"x\\\\y\\\"\")");
}

// One footprint gives R1 as a quoted property and the other as an unquoted fp_text atom. Both
// spellings must decode to the same reference, or the edit would pick one footprint and miss the
// clash.
TEST(ClosedBoardFrame, TwoFootprintsWithOneReferenceAreAmbiguous) {
  BoardFolder folder;
  fs::path board = folder.board(
      "a.kicad_pcb",
      "(kicad_pcb\n\t(footprint \"a\" (layer \"F.Cu\") (at 0 0) (property \"Reference\" \"R1\"))\n\t(net 0 \"\")\n\t"
      "(footprint \"b\" (layer \"F.Cu\") (at 9 9) (fp_text reference R1 (at 0 0)))\n)\n");
  auto r = transform_footprint_in_saved_board(board, {place("R1", 1, 1, 0)});
  ASSERT_FALSE(r);
  EXPECT_EQ(closed_board_error_of(r.error()).kind, Kind::ReferenceAmbiguous);
}

// Another writer changes the board after it was read and before the checked
// write takes its lock: the edit is a conflict and the other text stays.
class InterleavingFileSystem : public platform::FileSystem {
 public:
  InterleavingFileSystem(fs::path board, std::string other) : board_(std::move(board)), other_(std::move(other)) {}
  // Locking is the hook because the edit takes its exclusive lock after it has read the board, so
  // text written here lands exactly between the read and the checked write. Shared locks pass
  // straight through.
  platform::SysResult<void> lock(platform::FileHandle file, bool exclusive) override {
    if (exclusive && !done_) {
      // Set before writing, so the interference happens once and a later exclusive lock finds the
      // file left alone.
      done_ = true;
      write_text(board_, other_);
    }
    // The real lock is still taken, so the rest of the edit runs as usual.
    return platform::FileSystem::lock(file, exclusive);
  }

 private:
  fs::path board_;
  std::string other_;
  bool done_ = false;
};

// Reproduces the race in one thread and without timing: the other writer's text arrives from
// inside the edit's own lock call.
TEST(ClosedBoardFrame, AConcurrentWriteIsAConflictAndKeepsTheOtherWritersText) {
  BoardFolder folder;
  fs::path board = folder.board("a.kicad_pcb", fixture_text("closed.kicad_pcb"));
  const std::string other = board_with("");
  InterleavingFileSystem interleaving(board, other);
  // The replacement stays in force until it is set back, and the previous file system is returned
  // for that purpose.
  platform::FileSystem* real = platform::set_file_system(&interleaving);
  auto moved = transform_footprint_in_saved_board(board, {place("R1", 1, 2, std::nullopt)});
  // Restored before the first assertion, since a fatal failure returns at once and would leave the
  // file system pointing at a destroyed local object.
  platform::set_file_system(real);
  ASSERT_FALSE(moved);
  EXPECT_EQ(closed_board_error_of(moved.error()).kind, Kind::Conflict);
  // The conflict names its file in path, which the refusal message quotes.
  EXPECT_EQ(closed_board_error_of(moved.error()).path, board);
  EXPECT_EQ(read_text(board), other);
}

// ---- insertion ----

const std::string kNewFootprint = "(footprint \"L:New\"\r\n\t(layer \"F.Cu\")\r\n\r\n  \t\r\n\t(property \"Reference\" \"C9\")\r\n)  \n\n";

// The footprint to insert mixes CRLF and LF, has a line of blanks in the middle and trailing
// whitespace. It must come out in the line ending of the board, whichever that is.
TEST(ClosedBoardInsert, FollowsTheBoardsLineEndings) {
  struct Case {
    std::string board;
    std::string expected;
  };
  // Non-empty lines gain one tab, the line of blanks becomes empty but is not removed, and
  // whitespace after the last paren is cut. The block starts with its own line break.
  const std::string block_lf = "\n\t(footprint \"L:New\"\n\t\t(layer \"F.Cu\")\n\n\n\t\t(property \"Reference\" \"C9\")\n\t)";
  std::string block_crlf = "\r\n\t(footprint \"L:New\"\r\n\t\t(layer \"F.Cu\")\r\n\r\n\r\n\t\t(property \"Reference\" \"C9\")\r\n\t)";
  // The block goes directly before the root's closing paren. The second board has no final
  // newline, and none is added.
  for (const Case& c : std::vector<Case>{
           {"(kicad_pcb\n\t(version 1)\n)\n", "(kicad_pcb\n\t(version 1)\n" + block_lf + ")\n"},
           {"(kicad_pcb\r\n\t(version 1)\r\n)", "(kicad_pcb\r\n\t(version 1)\r\n" + block_crlf + ")"}}) {
    BoardFolder folder;
    fs::path board = folder.board("a.kicad_pcb", c.board);
    auto inserted = insert_footprint_into_saved_board(board, {kNewFootprint});
    ASSERT_TRUE(inserted) << closed_board_error_of(inserted.error()).debug();
    EXPECT_EQ(read_text(board), c.expected);
  }
}

TEST(ClosedBoardInsert, ReferencesAreCheckedBeforeAnythingIsWritten) {
  BoardFolder folder;
  const std::string original = fixture_text("closed.kicad_pcb");
  fs::path board = folder.board("a.kicad_pcb", original);
  // Pastes the reference in without escaping, which lets a case below break out of the string on
  // purpose.
  auto with_ref = [](const std::string& ref) {
    return "(footprint \"L:X\" (layer \"F.Cu\") (property \"Reference\" \"" + ref + "\"))";
  };
  // R1 is already on the board, so this clash is between the new footprint and an existing one.
  auto dup_board = insert_footprint_into_saved_board(board, {with_ref("R1")});
  ASSERT_FALSE(dup_board);
  EXPECT_EQ(closed_board_error_of(dup_board.error()).kind, Kind::DuplicateReference);
  // C1 is not on the board; the clash is between two footprints of the same call, so checking each
  // against the board alone would miss it.
  auto dup_call = insert_footprint_into_saved_board(board, {with_ref("C1"), with_ref("C1")});
  ASSERT_FALSE(dup_call);
  EXPECT_EQ(closed_board_error_of(dup_call.error()).text, "C1");
  EXPECT_EQ(closed_board_error_of(insert_footprint_into_saved_board(board, {"no list"}).error()).text, "a footprint to insert is not a list");
  EXPECT_EQ(closed_board_error_of(insert_footprint_into_saved_board(board, {"(footprint \"x)"}).error()).text,
            "a footprint to insert has a string without a closing quote");
  // A value pasted in unquoted leaves text outside the one list.
  EXPECT_EQ(closed_board_error_of(insert_footprint_into_saved_board(board, {with_ref("R\") (zone")}).error()).kind, Kind::Unusable);
  // None of the refused insertions above may have touched the file.
  EXPECT_EQ(read_text(board), original);

  ASSERT_TRUE(insert_footprint_into_saved_board(board, {}));
  EXPECT_EQ(read_text(board), original);
  // References are compared with case, so r1 goes in beside R1, and a footprint with no reference
  // at all is accepted.
  ASSERT_TRUE(insert_footprint_into_saved_board(board, {with_ref("r1"), "(footprint \"L:NoRef\")"}));
  EXPECT_THAT(read_text(board), HasSubstr("(property \"Reference\" \"r1\")"));
}

// A library footprint of KiCad 10 written into a board of KiCad 9's format
// holds only what KiCad 9's format has: what says nothing there goes, snap
// points and unit lists go and are named, the rest refuses the footprint with
// the board left as it was. A KiCad 10 board takes every one as it is.
TEST(ClosedBoardInsert, AFootprintHoldsOnlyWhatTheBoardsFormatHas) {
  // On success, kept means the item's text is in the board unchanged, dropped means it is not and
  // nothing is said, and noted means it is gone and one message reports it. Refused means the
  // whole insertion fails.
  enum class Expect { kept, dropped, noted, refused };
  struct Case {
    std::string item;  // a footprint-level item, or a pad's when it starts "pad:"
    Expect on_kicad9;
  };
  // The value often decides, not the keyword: a radius of 0, a knockout of no or an empty stackup
  // can be left out without loss, while a radius of 0.5, a knockout of yes or a stackup with
  // layers would change the footprint and is refused.
  const std::vector<Case> cases = {
      // The library file's own header, which KiCad 9 refuses inside a board.
      {"(version 20260206) (generator \"pcbnew\") (generator_version \"10.0\")", Expect::dropped},
      {"(version 20241229) (generator \"pcbnew\") (generator_version \"9.0\")", Expect::kept},
      {"(duplicate_pad_numbers_are_jumpers no)", Expect::dropped},
      {"(duplicate_pad_numbers_are_jumpers yes)", Expect::refused},
      {"(jumper_pad_groups (\"1\" \"2\"))", Expect::refused},
      {"(point (at 1 2) (size 1) (layer \"F.SilkS\") (uuid \"a1b2c3d4-0000-4000-8000-000000000001\"))", Expect::noted},
      {"(units (unit (name \"A\") (pins \"1\")))", Expect::noted},
      {"(stackup)", Expect::dropped},
      {"(stackup (layer \"F.Cu\") (layer \"B.Cu\"))", Expect::refused},
      {"(variant (name \"V1\"))", Expect::refused},
      {"(fp_text_box \"t\" (start 0 0) (end 2 2) (layer \"F.SilkS\") (knockout no))", Expect::dropped},
      {"(fp_text_box \"t\" (start 0 0) (end 2 2) (layer \"F.SilkS\") (knockout yes))", Expect::refused},
      {"(fp_rect (start 0 0) (end 2 2) (radius 0) (fill no) (layer \"F.SilkS\"))", Expect::dropped},
      {"(fp_rect (start 0 0) (end 2 2) (radius 0.5) (fill no) (layer \"F.SilkS\"))", Expect::refused},
      {"(fp_rect (start 0 0) (end 2 2) (fill hatch) (layer \"F.SilkS\"))", Expect::refused},
      {"(fp_rect (start 0 0) (end 2 2) (fill yes) (layer \"F.SilkS\"))", Expect::kept},
      {"(embedded_fonts no)", Expect::kept},
      {"pad:(property pad_prop_pressfit)", Expect::refused},
      {"pad:(property pad_prop_heatsink)", Expect::kept},
      {"pad:(backdrill (size 1.5) (layers \"B.Cu\" \"In1.Cu\"))", Expect::refused},
      {"pad:(tertiary_drill (size 0.5) (layers \"F.Cu\" \"B.Cu\"))", Expect::refused},
      {"pad:(front_post_machining counterbore (size 1.8) (depth 0.3))", Expect::refused},
      {"pad:(capping yes)", Expect::refused},
  };
  for (const Case& c : cases) {
    // The four-character prefix is a marker for this table and is cut off before the item is
    // written into the footprint text.
    const bool in_pad = c.item.starts_with("pad:");
    const std::string item = in_pad ? c.item.substr(4) : c.item;
    // A pad item is wrapped in a through-hole pad, and other items sit directly in the footprint.
    // The reference C9 is what the refusal text must name.
    const std::string footprint = "(footprint \"L:New\"\n\t(layer \"F.Cu\")\n\t(property \"Reference\" \"C9\")\n\t" +
                                  (in_pad ? "(pad \"1\" thru_hole circle (at 0 0) (size 2 2) (drill 1) (layers \"*.Cu\") " +
                                                item + ")"
                                          : item) +
                                  "\n)";
    for (const char* fixture : {"closed.kicad_pcb", "closed_kicad10.kicad_pcb"}) {
      // The string_view makes this a comparison of characters; two plain char pointers would
      // compare addresses.
      const bool kicad9 = std::string_view(fixture) == "closed.kicad_pcb";
      // The same footprint also goes into the KiCad 10 board, where each item must be kept, so a
      // filter that ignores the board's version fails.
      const Expect expect = kicad9 ? c.on_kicad9 : Expect::kept;
      BoardFolder folder;
      const std::string original = fixture_text(fixture);
      fs::path board = folder.board("a.kicad_pcb", original);
      auto inserted = insert_footprint_into_saved_board(board, {footprint});
      if (expect == Expect::refused) {
        ASSERT_FALSE(inserted) << c.item << " " << fixture;
        EXPECT_EQ(closed_board_error_of(inserted.error()).kind, Kind::Unusable);
        EXPECT_THAT(closed_board_error_of(inserted.error()).text, HasSubstr("footprint 'C9' holds ")) << closed_board_error_of(inserted.error()).text;
        EXPECT_THAT(closed_board_error_of(inserted.error()).text, HasSubstr("which KiCad 10's format has and the board's, KiCad 9's "
                                                     "format (version 20241229), does not"))
            << closed_board_error_of(inserted.error()).text;
        EXPECT_EQ(read_text(board), original);
        // A refusal has no result to inspect, so the success checks below are skipped.
        continue;
      }
      ASSERT_TRUE(inserted) << c.item << " " << fixture << ": " << closed_board_error_of(inserted.error()).debug();
      const std::string text = read_text(board);
      EXPECT_THAT(text, HasSubstr("(property \"Reference\" \"C9\")"));
      // The search is for the item's complete text. For a shape marked dropped, losing just
      // "(radius 0)" is enough to count, so this does not claim that the whole shape has gone.
      EXPECT_EQ(text.find(item) != std::string::npos, expect == Expect::kept) << c.item << " " << fixture << "\n" << text;
      // The result is the list of notes. A silent drop must leave it empty, so callers are told
      // just about losses that matter.
      EXPECT_EQ(inserted->size(), expect == Expect::noted ? 1u : 0u) << c.item << " " << fixture;
      if (expect == Expect::noted) {
        // Fatal, because the size check above does not stop the test and front() on an empty list
        // is undefined.
        ASSERT_FALSE(inserted->empty());
        EXPECT_THAT(inserted->front(), HasSubstr("which KiCad 9's format does not have")) << inserted->front();
      }
    }
  }
}

}  // namespace
}  // namespace tolvane::core::test
