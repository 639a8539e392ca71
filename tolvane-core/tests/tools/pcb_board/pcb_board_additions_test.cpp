// add_layer, add_mounting_hole and import_svg_logo: what each writes into a
// saved board, what it sends to KiCad, and what it refuses before anything is
// touched.
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../../../src/tools/pcb_board/pcb_board_tools.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/board_support.hpp"
#include "../../support/library_support.hpp"
#include "../../../src/tools/pcb_board/svg_outlines.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core::test {
namespace {

// Each body run on its request, read as its table row reads it.
Result<CallToolResult> run_add_layer(const json& args, const LiveBoardContext& live) {
  // The reader and the body go in together, so a wrongly typed argument such as a layer_name of 3
  // comes back as an answer from this same call, and the tests need no second route for argument
  // errors.
  return tolvane::test::run_body(pcb_board::read_add_layer, pcb_board::add_layer_in, args, live);
}
Result<CallToolResult> run_add_mounting_hole(const json& args, const LiveBoardContext& live) {
  return tolvane::test::run_body(pcb_board::read_mounting_hole, pcb_board::add_mounting_hole_in, args, live);
}
Result<CallToolResult> run_import_svg_logo(const json& args, const LiveBoardContext& live) {
  return tolvane::test::run_body(pcb_board::read_svg_logo, pcb_board::import_svg_logo_in, args, live);
}


using ipc::testing::KiCadStandIn;
using ipc::testing::StandInState;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives null JSON when the answer has no text. Parsing runs with exceptions switched off, so a
// refusal written as plain prose yields a discarded value instead of ending the test; tests that
// expect prose compare first_text.
json body(const CallToolResult& r) {
  const std::string* text = r.first_text();
  return text == nullptr ? json() : json::parse(*text, nullptr, false);
}

// A scratch folder holding one board, plus the session that the calls of a test share. Because the
// session stays with the rig, a second call knows what the first one observed, while a new Rig
// starts with no such memory.
class Rig {
 public:
  explicit Rig(std::string_view text = fixture_text("setup.kicad_pcb"))
      : board_(folder_.board("setup.kicad_pcb", text)) {}
  const fs::path& board() const { return board_; }
  BoardFolder& folder() { return folder_; }
  // The context holds a bare pointer to the rig's own session_, so it must not outlive the rig.
  // Two contexts from one rig share that session even when their addresses differ.
  LiveBoardContext context(std::string address) {
    LiveBoardContext c;
    c.ipc_address = std::move(address);
    c.session = &session_;
    return c;
  }
  // With nothing answering at this address, a call takes the path that edits the saved file.
  LiveBoardContext down() { return context(folder_.dead_address()); }
  // Takes the arguments by value and sets "board" last, so this rig's path replaces any board
  // named in extra.
  json args(json extra = json::object()) const {
    extra["board"] = board_.string();
    return extra;
  }

 private:
  // Must stay declared above board_: members are initialised in declaration order, and the
  // constructor makes board_ by writing into folder_.
  BoardFolder folder_;
  fs::path board_;
  BoardSession session_;
};

// ---- add_layer ----

constexpr std::string_view kTabbedTable =
    "(kicad_pcb\n\t(version 20241229)\n\t(layers\n\t\t(0 \"F.Cu\" signal)\n\t\t(2 \"B.Cu\" signal)\n"
    "\t\t(5 \"F.SilkS\" user \"F.Silk)screen\")\n\t)\n\t(net 0 \"\")\n)\n";

// KiCad reads the copper rows up to B.Cu as the board's copper stack, in
// pairs: a lone In1.Cu, or one written after B.Cu, makes a board KiCad 9
// refuses to load. An inner layer comes with its pair, before B.Cu, numbered
// as the board numbers copper (KiCad 9: In<n>.Cu is 2n+2; KiCad 8: n).
TEST(AddLayer, AnInnerCopperLayerComesWithItsPairBeforeBCu) {
  // A null layer_type counts as not given, so the answer shows signal. With version 20241229 the
  // number is 2 * 1 + 2 = 4 for In1.Cu and 2 * 2 + 2 = 6 for its partner, and the copper count
  // goes from 2 to 4.
  Rig rig(kTabbedTable);
  auto r = run_add_layer(rig.args({{"layer_name", "In1.Cu"}, {"layer_type", nullptr}}), rig.down());
  ASSERT_TRUE(r);
  ASSERT_FALSE(r->is_error) << first_text(*r);
  EXPECT_EQ(body(*r), json({{"added_layer", "In1.Cu"},
                            {"copper_layers", 4},
                            {"id", 4},
                            {"note", "KiCad boards have an even number of copper layers, so In2.Cu was added with In1.Cu."},
                            {"paired_layer", {{"id", 6}, {"layer", "In2.Cu"}, {"type", "signal"}}},
                            {"type", "signal"}}));
  // The quoted ")" does not end the table.
  EXPECT_EQ(read_text(rig.board()),
            "(kicad_pcb\n\t(version 20241229)\n\t(layers\n\t\t(0 \"F.Cu\" signal)\n\t\t(4 \"In1.Cu\" signal)\n"
            "\t\t(6 \"In2.Cu\" signal)\n\t\t(2 \"B.Cu\" signal)\n\t\t(5 \"F.SilkS\" user \"F.Silk)screen\")\n\t)\n"
            "\t(net 0 \"\")\n)\n");

  // The second of a pair asked for brings the first; the type asked for goes to the layer asked for.
  auto second = run_add_layer(rig.args({{"layer_name", "In4.Cu"}, {"layer_type", "power"}}), rig.down());
  // This call works on the file the first one left, where In1.Cu and In2.Cu already stand, so
  // there is no gap below the new pair. The numbers are 2 * 4 + 2 = 10 for In4.Cu and 2 * 3 + 2 =
  // 8 for In3.Cu.
  EXPECT_EQ(body(*second)["id"], 10);
  EXPECT_EQ(body(*second)["paired_layer"], json({{"id", 8}, {"layer", "In3.Cu"}, {"type", "signal"}}));
  EXPECT_EQ(body(*second)["copper_layers"], 6);
  // The rows follow layer order and not request order: In3.Cu is written first although In4.Cu was
  // asked for. The partner stays signal while power goes to In4.Cu.
  EXPECT_THAT(read_text(rig.board()),
              HasSubstr("(6 \"In2.Cu\" signal)\n\t\t(8 \"In3.Cu\" signal)\n\t\t(10 \"In4.Cu\" power)\n\t\t(2 \"B.Cu\""));

  // A KiCad 8 board numbers In<n>.Cu n, B.Cu 31.
  Rig old("(kicad_pcb (version 20221018) (layers (0 \"F.Cu\" signal) (31 \"B.Cu\" signal) (44 \"Edge.Cuts\" user)))");
  // No layer_type key at all gives signal here, just as null did above.
  auto eight = run_add_layer(old.args({{"layer_name", "In2.Cu"}}), old.down());
  ASSERT_FALSE(eight->is_error) << first_text(*eight);
  // In2.Cu takes number 2 and brings In1.Cu as number 1. The rows sit on one line in this table,
  // so the new ones are set off by single spaces in front of B.Cu, with no line break added.
  EXPECT_EQ(read_text(old.board()),
            "(kicad_pcb (version 20221018) (layers (0 \"F.Cu\" signal) (1 \"In1.Cu\" signal) (2 \"In2.Cu\" signal) "
            "(31 \"B.Cu\" signal) (44 \"Edge.Cuts\" user)))");

  // A pair above a gap is refused: KiCad numbers inner layers from In1.Cu up.
  Rig gap(kTabbedTable);
  // In3.Cu would pair with In4.Cu, but the table has neither In1.Cu nor In2.Cu. The tool names the
  // layers in the way and does not add two pairs unasked.
  auto refused = run_add_layer(gap.args({{"layer_name", "In3.Cu"}}), gap.down());
  EXPECT_EQ(first_text(*refused),
            "In3.Cu cannot be added while the board lacks In1.Cu, In2.Cu: KiCad numbers inner copper layers from "
            "In1.Cu up, two at a time. Add In1.Cu first; nothing was written.");
  EXPECT_EQ(read_text(gap.board()), kTabbedTable);
}

// User.2 is not copper, so it brings no partner and goes after the last row. Numbers 0 and 2 are
// taken, which leaves 1 as the lowest free one. A layer_type of 7 is not a string and is treated
// as absent, hence signal. With no line break in the table to copy an indent from, the row gets
// the fixed one.
TEST(AddLayer, ATableOnOneLineGetsANewLineOfFourSpaces) {
  Rig rig("(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal) (2 \"B.Cu\" signal)) (net 0 \"\"))");
  auto r = run_add_layer(rig.args({{"layer_name", "User.2"}, {"layer_type", 7}}), rig.down());
  ASSERT_FALSE(r->is_error) << first_text(*r);
  EXPECT_EQ(read_text(rig.board()),
            "(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal) (2 \"B.Cu\" signal)\n    (1 \"User.2\" "
            "signal)) (net 0 \"\"))");
}

// Each case compares the file with the text it started from, so a refusal that had already written
// part of an edit would fail here even with the right message.
TEST(AddLayer, RefusalsLeaveTheFileAsItIs) {
  std::string full = "(kicad_pcb\n  (layers\n";
  // Fills numbers 0 to 31, from (0 "User.1" user) to (31 "User.32" user). The case then asks for
  // User.40, a valid name that is not in the table, so the lack of a free number is what stops it
  // and not a duplicate.
  for (int i = 0; i <= 31; ++i) full += "    (" + std::to_string(i) + " \"User." + std::to_string(i + 1) + "\" user)\n";
  full += "  )\n)\n";
  struct Case {
    std::string text;
    json args;
    std::string expected;
  };
  const std::string table = std::string(kTabbedTable);
  // In the third text the words "(layers" stand inside a quoted string. The text parses, but a
  // scan starting at that parenthesis meets the closing quote as an opening one and runs to the
  // end without finding the list's end, so the answer is the unbalanced block and not the absent
  // section.
  const std::vector<Case> cases = {
      {full, {{"layer_name", "User.40"}}, "No free inner copper layer id: 1-30 are all in use"},
      {"(kicad_pcb (version 1))", {{"layer_name", "In1.Cu"}}, "No (layers) section found"},
      {"(kicad_pcb (version 1) \"(layers\")", {{"layer_name", "In1.Cu"}}, "Unbalanced (layers) block; refusing to write"},
      {table, {{"layer_name", "B.Cu"}}, "The board's layer table already holds B.Cu (number 2); nothing was written."},
  };
  for (const auto& c : cases) {
    // A new rig per case keeps one case's file and session from affecting the next.
    Rig rig(c.text);
    auto r = run_add_layer(rig.args(c.args), rig.down());
    ASSERT_TRUE(r) << c.expected;
    EXPECT_TRUE(r->is_error);
    EXPECT_EQ(first_text(*r), c.expected);
    EXPECT_EQ(read_text(rig.board()), c.text);
  }
  // These fall just outside the accepted names: inner layers run from 1 to 30, so 0 and 31 fail,
  // and case counts, so in1.cu fails. The last name carries a quote and a parenthesis that would
  // end the row's string early if it were written as given.
  for (const char* name : {"In31.Cu", "In0.Cu", "User.46", "in1.cu", "MyLayer", "In1.Cu\") (x"}) {
    Rig rig(table);
    auto r = run_add_layer(rig.args({{"layer_name", name}}), rig.down());
    EXPECT_THAT(first_text(*r), StartsWith("'" + std::string(name) + "' is not a KiCAD layer name, and a board"));
    // The answer also shows how to get the wanted name onto a board: as the third field of a User
    // row, where KiCad keeps a layer's own title.
    EXPECT_THAT(first_text(*r), HasSubstr("`(53 \"User.8\" user \"" + std::string(name) + "\")`."));
    EXPECT_EQ(read_text(rig.board()), table);
  }
  // A string that is not an accepted type is refused, the empty string included. That differs from
  // null or a number, which count as not given and lead to signal. The word user is a type in
  // KiCad's table but is not accepted for this copper layer.
  for (const char* type : {"user", "signal) (x", ""}) {
    Rig rig(table);
    json e = error_json(*run_add_layer(rig.args({{"layer_name", "In1.Cu"}, {"layer_type", type}}),
                                                 rig.down()));
    EXPECT_EQ(e["error"]["kind"], "invalid_argument");
    EXPECT_EQ(e["error"]["field"], "layer_type");
    EXPECT_EQ(read_text(rig.board()), table);
  }
  Rig rig(table);
  // layer_name has no default to fall back on, so a number in its place is an error, whereas a
  // number for layer_type is passed over.
  json missing = error_json(*run_add_layer(rig.args({{"layer_name", 3}}), rig.down()));
  EXPECT_EQ(missing["error"]["field"], "layer_name");
  // A text that does not parse fails the call before a number is chosen.
  Rig broken("(kicad_pcb (layers (0 \"F.Cu\" signal)");
  // Two closing parentheses are absent. The Result itself holds an error here, unlike the refusals
  // above, which are successful calls whose answer has is_error set.
  EXPECT_FALSE(run_add_layer(broken.args({{"layer_name", "In1.Cu"}}), broken.down()));
}

TEST(AddLayer, KiCadHoldingTheBoardOrItsLockRefuses) {
  const std::string table(kTabbedTable);
  Rig rig(table);
  {
    KiCadStandIn kicad;
    kicad.add_board(rig.board().string());
    // Even an invalid name meets the live refusal first.
    auto r = run_add_layer(rig.args({{"layer_name", "MyLayer"}}), rig.context(kicad.address()));
    EXPECT_EQ(first_text(*r),
              "KiCAD currently holds this board open, and a layer written to the file would be discarded by KiCAD's "
              "next save. Close the board in KiCAD (or make the edit there) and retry \u2014 this tool has no IPC "
              "path for a live board yet.");
  }
  // Seen live in this run, KiCad gone since.
  json seen = error_json(*run_add_layer(rig.args({{"layer_name", "In1.Cu"}}), rig.down()));
  // In1.Cu is a request that would succeed on an unseen board, so the refusal comes from the
  // session's memory alone. A KiCad that has stopped answering may still have the board open with
  // unsaved work.
  EXPECT_EQ(seen["error"]["reason"], "board_previously_observed_live");

  // A separate rig has a session that saw nothing live, so this refusal can come only from the
  // lock file beside the board.
  Rig locked(table);
  write_text(BoardFolder::lock_of(locked.board()), "kicad");
  json lock = error_json(*run_add_layer(locked.args({{"layer_name", "In1.Cu"}}), locked.down()));
  EXPECT_EQ(lock["error"]["reason"], "kicad_lock_present");
  EXPECT_EQ(read_text(rig.board()), table);
  EXPECT_EQ(read_text(locked.board()), table);

  // KiCad answering with another board open clears the edit.
  Rig other(table);
  // KiCad answers, but its open document is other.kicad_pcb. The decision rests on which board is
  // open and not on whether KiCad is reachable, so the file edit goes ahead and In1.Cu gets number
  // 4.
  KiCadStandIn kicad;
  kicad.add_board(other.folder().board("other.kicad_pcb").string());
  auto r = run_add_layer(other.args({{"layer_name", "In1.Cu"}}), other.context(kicad.address()));
  EXPECT_EQ(body(*r)["id"], 4);
}

// The offset passed in is that of the list's opening parenthesis. The indent is what stands
// between the line break and the first row; with text in place of a row, or no line break, there
// is no indent to copy.
TEST(AddLayer, IndentAndCloseRoutines) {
  EXPECT_EQ(pcb_board::layer_table_indent("(layers\n\t\t(0", 0), "\t\t");
  EXPECT_EQ(pcb_board::layer_table_indent("(layers\n  x", 0), std::nullopt);
  EXPECT_EQ(pcb_board::layer_table_indent("(layers (0", 0), std::nullopt);
  // The quote at offset 5 is escaped and leaves the string open, so the parenthesis at 6 is
  // skipped as text. The one at 11 closes (b), and the one at 12 closes the outer list.
  EXPECT_EQ(pcb_board::list_close_offset("(a \"\\\")\" (b)) x", 0), 12u);
  // One closing parenthesis for two opening ones: the end is reported as absent and not guessed as
  // the end of the text.
  EXPECT_EQ(pcb_board::list_close_offset("(a (b)", 0), std::nullopt);
}


// ---- add_mounting_hole ----

constexpr std::string_view kStockHole =
    "(footprint \"MountingHole_3.2mm_M3\"\n\t(version 20241229)\n\t(generator \"pcbnew\")\n\t(layer \"F.Cu\")\n"
    "\t(attr exclude_from_pos_files exclude_from_bom)\n"
    "\t(property \"Reference\" \"REF**\"\n\t\t(at 0 -4.2 0)\n\t\t(layer \"F.SilkS\")\n"
    "\t\t(uuid \"0b8a5c2e-0000-4000-8000-000000000001\")\n\t\t(effects (font (size 1 1) (thickness 0.15)))\n\t)\n"
    "\t(property \"Value\" \"MountingHole_3.2mm_M3\"\n\t\t(at 0 4.2 0)\n\t\t(layer \"F.Fab\")\n"
    "\t\t(uuid \"0b8a5c2e-0000-4000-8000-000000000002\")\n\t\t(effects (font (size 1 1) (thickness 0.15)))\n\t)\n"
    "\t(pad \"\" np_thru_hole circle\n\t\t(at 0 0)\n\t\t(size 3.2 3.2)\n\t\t(drill 3.2)\n"
    "\t\t(layers \"*.Cu\" \"*.Mask\")\n\t\t(uuid \"0b8a5c2e-0000-4000-8000-000000000003\")\n\t)\n)\n";

// A project folder with its board; with `library`, an fp-lib-table naming
// MountingHole.pretty beside it. KiCad's own tables are kept out of reach.
class HoleRig {
 public:
  // The flag decides which geometry a test sees: with the table the stock footprint can be found,
  // without it the tool has to draw its own hole.
  explicit HoleRig(bool library) {
    if (library) {
      // ${KIPRJMOD} stands for the project folder, so the table must lie in p/ beside the board
      // for the path to reach p/libs.
      k_.file("p/fp-lib-table", library_test::fp_table(library_test::lib_line(
                                    "MountingHole", "${KIPRJMOD}/libs/MountingHole.pretty")));
      k_.file("p/libs/MountingHole.pretty/MountingHole_3.2mm_M3.kicad_mod", std::string(kStockHole));
    }
    board_ = k_.file("p/a.kicad_pcb", fixture_text("setup.kicad_pcb"));
  }
  const fs::path& board() const { return board_; }
  LiveBoardContext context(std::string address) {
    LiveBoardContext c;
    c.ipc_address = std::move(address);
    c.session = &session_;
    return c;
  }
  LiveBoardContext down() { return context(folder_.dead_address()); }
  // As in Rig, the board path is set last and wins over one in extra. There is no default
  // argument, since a hole needs at least its position.
  json args(json extra) const {
    extra["board"] = board_.string();
    return extra;
  }

 private:
  library_test::KicadConfig k_;
  BoardFolder folder_;
  fs::path board_;
  BoardSession session_;
};

// Collects the Reference of the footprints directly under the board, in file order. The values
// come from the parser, so escapes are already undone and can be compared with the plain string
// that was asked for.
std::vector<std::string> references_in(const std::string& text) {
  std::vector<std::string> out;
  auto tree = sexp::sexp_parse(text);
  EXPECT_TRUE(tree);
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded above and the function leaves by hand before touching the tree.
  if (!tree) return out;
  for (auto fp : sexp::sexp_children_named(tree->root(), "footprint")) {
    for (auto property : sexp::sexp_children_named(fp, "property")) {
      // Element 0 is the word property, 1 the property's name and 2 its value. Element 1 is
      // checked for presence before its text is read.
      if (property.element(1) && property.element(1)->text() == "Reference")
        out.emplace_back(property.element(2)->text());
    }
  }
  return out;
}

TEST(MountingHole, TheLibraryFootprintGoesIntoTheSavedBoardAndASecondH1IsRefused) {
  HoleRig rig(true);
  // No reference is given, so the hole becomes H1. The file holds the version with library
  // geometry, which needs no explanatory note; fallback_reason tells the caller why KiCad itself
  // was not used.
  auto r = run_add_mounting_hole(rig.args({{"x", 5}, {"y", 6}, {"drill_diameter", "3.2"}}), rig.down());
  ASSERT_TRUE(r) << r.error().describe(": ");
  json out = body(*r);
  ASSERT_FALSE(r->is_error) << out.dump();
  EXPECT_EQ(out["footprint"], "MountingHole:MountingHole_3.2mm_M3");
  EXPECT_EQ(out["geometry"], "library");
  EXPECT_TRUE(out["geometry_note"].is_null());
  EXPECT_EQ(out["reference"], "H1");
  EXPECT_EQ(out["drill_diameter"], 3.2);
  EXPECT_EQ(out["source"], "file");
  EXPECT_EQ(out["fallback_reason"]["kind"], "transport_unreachable");
  const std::string after = read_text(rig.board());
  // TP1 belongs to the fixture and must survive. The new footprint is placed after it.
  EXPECT_EQ(references_in(after), (std::vector<std::string>{"TP1", "H1"}));

  // The second hole is at another place, so the clash is over the reference. The default stays H1
  // on a board that already has one: the tool refuses and does not count up to H2.
  auto again = run_add_mounting_hole(rig.args({{"x", 9}, {"y", 9}}), rig.down());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_error);
  EXPECT_THAT(first_text(*again), HasSubstr("H1"));
  EXPECT_EQ(read_text(rig.board()), after);
}

TEST(MountingHole, WithoutTheLibraryTheOwnHoleIsPlacedWithAnEscapedReference) {
  HoleRig rig(false);
  // Holds a quote, a backslash and a parenthesis, the characters that would change how the file
  // parses if they went in raw. The check below reads the saved board back and expects exactly
  // this string.
  const std::string reference = "H\"1\\) (x";
  // 2.0000004 mm is 0.4 nm from 2 mm and counts as the stock size. The footprint name uses the
  // stock value, 2mm, while the answer repeats the drill as it was asked for.
  auto r = run_add_mounting_hole(
      rig.args({{"x", 1.5}, {"y", -2}, {"drill_diameter", 2.0000004}, {"reference", reference}}), rig.down());
  ASSERT_TRUE(r) << r.error().describe(": ");
  json out = body(*r);
  ASSERT_FALSE(r->is_error) << out.dump();
  EXPECT_EQ(out["geometry"], "inline");
  EXPECT_EQ(out["footprint"], "MountingHole:MountingHole_2mm");
  EXPECT_EQ(out["drill_diameter"], 2.0000004);
  EXPECT_EQ(out["reference"], reference);
  EXPECT_EQ(out["geometry_note"],
            "KiCad's MountingHole library was not resolvable from this machine, so Tolvane's own unplated-hole "
            "geometry was placed under the shipped name MountingHole:MountingHole_2mm; KiCad may report "
            "lib_footprint_mismatch until the footprint is updated from the library");
  EXPECT_EQ(references_in(read_text(rig.board())), (std::vector<std::string>{"TP1", reference}));

  const auto spec = pcb_board::mounting_hole_spec(2, "H\"2\\");
  ASSERT_TRUE(spec);
  // Fresh identifiers differ from run to run, so the four in this text are masked before
  // comparison. The text starts with a line break and ends without one, ready to go in before the
  // board's last parenthesis. The footprint carries the position 3, 4.7, and its parts are placed
  // relative to that.
  std::string text = pcb_board::inline_mounting_hole_text(3, 4.7, *spec);
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  EXPECT_EQ(std::regex_replace(text, uuid, "U"),
            "\n  (footprint \"MountingHole:MountingHole_2mm\"\n    (layer \"F.Cu\")\n    (at 3 4.7)\n"
            "    (attr exclude_from_pos_files)\n    (property \"Reference\" \"H\\\"2\\\\\"\n      (at 0 3.5 0)\n"
            "      (layer \"F.SilkS\")\n      (uuid \"U\")\n    )\n    (property \"Value\" \"MountingHole\"\n"
            "      (at 0 -3.5 0)\n      (layer \"F.Fab\")\n      (uuid \"U\")\n    )\n"
            "    (pad \"\" np_thru_hole circle (at 0 0) (size 2 2)\n      (drill 2)\n"
            "      (layers \"*.Cu\" \"*.Mask\")\n      (uuid \"U\")\n    )\n    (uuid \"U\")\n  )");
}

// KiCad holds the board in this test, so it would be asked if the argument check came late. The
// empty list of received requests at the end shows that both refusals were settled from the
// arguments alone.
TEST(MountingHole, AnUnshippedDrillIsRefusedBeforeAnythingIsRead) {
  HoleRig rig(true);
  const std::string before = read_text(rig.board());
  KiCadStandIn kicad;
  kicad.add_board(rig.board().string());
  json e = error_json(*run_add_mounting_hole(rig.args({{"x", 0}, {"y", 0}, {"drill_diameter", 3.1}}),
                                                       rig.context(kicad.address())));
  EXPECT_EQ(e["error"]["kind"], "invalid_argument");
  EXPECT_EQ(e["error"]["field"], "drill_diameter");
  EXPECT_EQ(e["message"],
            "No stock KiCad mounting hole has a 3.1 mm drill, so a footprint under that name would not resolve. "
            "Shipped drill sizes: 2, 2.1, 2.2, 2.5, 2.7, 3, 3.2, 3.5, 3.7, 4, 4.3, 4.5, 5, 5.3, 5.5, 6, 6.4, 6.5, "
            "8.4 mm. Nothing was written.");
  // x is present, so the error names y, the first argument that is absent.
  json missing = error_json(*run_add_mounting_hole(rig.args({{"x", 0}}), rig.context(kicad.address())));
  EXPECT_EQ(missing["error"]["field"], "y");
  EXPECT_TRUE(kicad.received().empty());
  EXPECT_EQ(read_text(rig.board()), before);
  // The name takes its screw suffix from the stock list: 4.3 gives _M4, while 2 has none.
  EXPECT_EQ(pcb_board::mounting_hole_spec(4.3, "H")->library_id, "MountingHole:MountingHole_4.3mm_M4");
  // 3.200002 is 2 nm away from 3.2 and matches no stock size, although 2.0000004, 0.4 nm away from
  // 2, is taken as 2.
  EXPECT_FALSE(pcb_board::mounting_hole_spec(3.200002, "H"));
}

TEST(MountingHole, LiveCreationIsReadBackFromKiCad) {
  HoleRig rig(true);
  const std::string before = read_text(rig.board());
  KiCadStandIn kicad;
  auto doc = kicad.add_board(rig.board().string());
  // No drill is given, and the answer names the 3.2 mm M3 hole, so that is the default size.
  auto r = run_add_mounting_hole(rig.args({{"x", 10}, {"y", 20}, {"reference", "H7"}}),
                                           rig.context(kicad.address()));
  ASSERT_TRUE(r) << r.error().describe(": ");
  json out = body(*r);
  ASSERT_FALSE(r->is_error) << out.dump();
  EXPECT_EQ(out["source"], "ipc");
  EXPECT_EQ(out["reference"], "H7");
  EXPECT_EQ(out["footprint"], "MountingHole:MountingHole_3.2mm_M3");
  EXPECT_EQ(out["x"], 10.0);
  EXPECT_EQ(out["y"], 20.0);
  EXPECT_FALSE(out.contains("fallback_reason"));
  // With KiCad holding the board, the hole exists in KiCad's memory and the saved file keeps its
  // bytes until KiCad saves.
  EXPECT_EQ(read_text(rig.board()), before);
  kicad.with_state([&](StandInState& st) {
    EXPECT_EQ(st.find(doc)->items.size(), 1u);
    return 0;
  });
  // The same reference again is refused by the live job; nothing more is created.
  auto again = run_add_mounting_hole(rig.args({{"x", 1}, {"y", 2}, {"reference", "H7"}}),
                                               rig.context(kicad.address()));
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->is_error);
  EXPECT_THAT(first_text(*again), HasSubstr("already exists"));
  kicad.with_state([&](StandInState& st) {
    EXPECT_EQ(st.find(doc)->items.size(), 1u);
    return 0;
  });
}

// ---- import_svg_logo ----

using pcb_board::SvgPoint;

// The number of points per outline tells how curves were divided and which elements were dropped,
// without listing coordinates.
std::vector<std::size_t> sizes_of(const pcb_board::SvgOutlines& read) {
  std::vector<std::size_t> out;
  for (const auto& o : read.outlines) out.push_back(o.size());
  return out;
}

std::vector<pcb_board::SvgOutline> one_point(double x, double y) {
  return {pcb_board::SvgOutline{SvgPoint{x, y}}};
}

// Wraps one fragment in a root element 100 wide. A failed read is recorded and gives an empty
// result, so the caller's size checks fail too instead of reading from an error.
pcb_board::SvgOutlines outlines_of(const std::string& body) {
  auto read = pcb_board::read_svg_outlines("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\">" + body + "</svg>");
  EXPECT_TRUE(read) << read.error().message();
  return read ? *read : pcb_board::SvgOutlines{};
}

TEST(SvgOutlines, CurvesMovesClosesAndShapes) {
  // A circle drawn as four cubics: the start and 16 points per curve.
  auto circle = outlines_of(
      "<path d=\"M 10 0 C 10 5.5 5.5 10 0 10 C -5.5 10 -10 5.5 -10 0 c 0 -5.5 4.5 -10 10 -10 S 10 -5.5 10 0 Z\"/>");
  // 1 + 4 * 16 = 65 points, the last one back on the start. The S command has no first control
  // point of its own: it is the previous one, (-5.5, -10), mirrored about (0, -10), which gives
  // (5.5, -10).
  EXPECT_EQ(sizes_of(circle), std::vector<std::size_t>{65});
  EXPECT_EQ(circle.outlines[0].back(), (SvgPoint{10, 0}));
  auto quad = outlines_of("<path d=\"M0 0 Q 5 10 10 0\"/>");
  // A quadratic curve is divided like a cubic one, so there are 1 + 16 points and index 8 is
  // halfway: 2 * 0.5 * 0.5 * 10 = 5.
  ASSERT_EQ(sizes_of(quad), std::vector<std::size_t>{17});
  EXPECT_EQ(quad.outlines[0].back(), (SvgPoint{10, 0}));
  EXPECT_DOUBLE_EQ(quad.outlines[0][8].y, 5);  // the curve's apex at t = 1/2
  // One point encloses nothing, so a lone move is dropped, closed or not, as is an empty path.
  EXPECT_TRUE(outlines_of("<path d=\"M 5 5\"/><path d=\"M0 0 Z\"/><path d=\"\"/>").outlines.empty());
  // A letter with a hole: two outlines, the second not cut from the first.
  auto letter = outlines_of("<path d=\"M0 0 H10 V10 H0 Z M3 3 h4 v4 h-4 z\"/>");
  // Z adds no copy of the start, so each square has four points. The lower-case commands are
  // relative: from (3, 3), h4 and v4 lead to (7, 7), the third point.
  ASSERT_EQ(sizes_of(letter), (std::vector<std::size_t>{4, 4}));
  EXPECT_EQ(letter.outlines[1][2], (SvgPoint{7, 7}));
  auto triangle = outlines_of("<path d=\"M0,0L10,0 10,10z\"/>");
  // Numbers may follow a letter directly, and a further pair after L is another line.
  EXPECT_EQ(triangle.outlines, (std::vector<pcb_board::SvgOutline>{pcb_board::SvgOutline{SvgPoint{0, 0}, SvgPoint{10, 0}, SvgPoint{10, 10}}}));
  // Groups are entered with their transforms; texts and images are skipped.
  auto shapes = outlines_of(
      "<g transform=\"translate(5 1)\"><g><rect x=\"1\" y=\"2\" width=\"3\" height=\"4\"/><circle cx=\"0\" cy=\"0\" "
      "r=\"2\"/></g></g><text>Hi</text><image href=\"x.png\"/><polygon points=\"0,0 1,0 1,1\"/>"
      "<line x1=\"0\" y1=\"0\" x2=\"2\" y2=\"0\"/><ellipse cx=\"1\" cy=\"1\" rx=\"0\" ry=\"1\"/>");
  // The sizes are those of the rectangle, circle, polygon and line, in document order. The ellipse
  // has a zero radius and yields nothing.
  ASSERT_EQ(sizes_of(shapes), (std::vector<std::size_t>{4, 65, 3, 2}));
  // The translation reaches shapes nested two groups deep: (1, 2) moves to (6, 3). The circle
  // starts at its rightmost point, (2, 0), which moves to (7, 1).
  EXPECT_EQ(shapes.outlines[0][0], (SvgPoint{6, 3}));
  EXPECT_EQ(shapes.outlines[1][0], (SvgPoint{7, 1}));
  EXPECT_EQ(shapes.outlines[0].size(), 4u);
  // An arc ends on its end point, a half circle in two quarter curves.
  auto arc = outlines_of("<path d=\"M0 0 A 5 5 0 0 1 10 0\"/>");
  // 1 + 2 * 16 = 33 points, so index 16 is where the two quarters join, at the top of the half
  // circle. SVG's y axis points down, which makes the top -5.
  ASSERT_EQ(sizes_of(arc), std::vector<std::size_t>{33});
  EXPECT_EQ(arc.outlines[0].back(), (SvgPoint{10, 0}));
  EXPECT_NEAR(arc.outlines[0][16].y, -5, 1e-9);
}

TEST(SvgOutlines, WidthViewBoxAndPlacement) {
  auto read = pcb_board::read_svg_outlines("<svg viewBox=\"10 20 100 50\" width=\"40mm\"><path d=\"M60 45 L110 70\"/></svg>");
  ASSERT_TRUE(read);
  // The size comes from the viewBox even though width says 40mm, because the coordinates are in
  // viewBox units.
  EXPECT_EQ(read->width, 100);
  EXPECT_EQ(read->height, 50);
  EXPECT_EQ(read->outlines[0][0], (SvgPoint{50, 25}));  // the viewBox corner is the origin
  // The scale is 20 / 100 = 0.2. (50, 25) becomes (10, 5) and is then moved by (10, 5) to (20,
  // 10); (100, 50) ends at (30, 15).
  auto placed = pcb_board::place_svg_outlines(read->outlines, read->width, 20, 10, 5);
  EXPECT_EQ(placed[0][0], (SvgPoint{20, 10}));
  EXPECT_EQ(placed[0][1], (SvgPoint{30, 15}));
  EXPECT_EQ(pcb_board::place_svg_outlines(one_point(100, 50), 100, 20, 5, 7)[0][0], (SvgPoint{25, 17}));
  // A drawing of unknown width cannot be scaled to a target, so it keeps its size and is only
  // moved. This avoids a division by zero.
  EXPECT_EQ(pcb_board::place_svg_outlines(one_point(3, 4), 0, 20, 1, 1)[0][0], (SvgPoint{4, 5}));
  // A negative target gives a scale of -1, and the point is turned about the origin before the
  // move: 3 * -1 + 1 = -2 and 4 * -1 + 1 = -3.
  EXPECT_EQ(pcb_board::place_svg_outlines(one_point(3, 4), 10, -10, 1, 1)[0][0], (SvgPoint{-2, -3}));
  // 25.4 mm is one inch, which is 96 CSS pixels. A percentage has no size of its own and is read
  // as 0, the value that placement treats as unknown.
  auto mm = pcb_board::read_svg_outlines("<svg width=\"25.4mm\"/>");
  EXPECT_DOUBLE_EQ(mm->width, 96);
  EXPECT_EQ(pcb_board::read_svg_outlines("<svg width=\"50%\"/>")->width, 0);
  // Three inputs that are errors and not empty drawings: an element left open, a root other than
  // svg, and a text one byte longer than the limit.
  EXPECT_FALSE(pcb_board::read_svg_outlines("<svg><path d=\"M0 0 L1 1\"></svg>"));
  EXPECT_FALSE(pcb_board::read_svg_outlines("<html/>"));
  EXPECT_FALSE(pcb_board::read_svg_outlines(std::string(pcb_board::kMaxSvgBytes + 1, ' ')));
}

// The entity points to a real file whose content is valid path data. If the parser followed it, a
// triangle would appear, so an empty outline list shows the file's content did not reach the path.
TEST(SvgOutlines, AnExternalEntityIsNeverRead) {
  BoardFolder folder;
  const fs::path secret = folder.board("secret.txt", "M 0 0 L 10 10 L 0 10 Z");
  const std::string svg = "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [<!ENTITY x SYSTEM \"file://" + secret.string() +
                          "\">]>\n<svg width=\"10\"><path d=\"&x;\"/><text>&x;</text></svg>";
  auto read = pcb_board::read_svg_outlines(svg);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_TRUE(read->outlines.empty());
}

TEST(SvgOutlines, TheSavedItemText) {
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
  // The points are written as they come, with no closing copy of the first. The lack of a line
  // break at the end matters: the text goes directly before the board's last parenthesis.
  const std::vector<SvgPoint> outline{{1, 2.5}, {3, 0.1}};
  EXPECT_EQ(std::regex_replace(pcb_board::svg_polygon_text(outline, "B.Cu"), uuid, "U"),
            "\n  (gr_poly\n    (pts\n      (xy 1 2.5)\n      (xy 3 0.1)\n    )\n    (stroke (width 0) (type solid))\n"
            "    (fill solid)\n    (layer \"B.Cu\")\n    (uuid \"U\")\n  )");
}

// Three outlines in two paths: the first path holds two triangles, the second holds one. With no
// viewBox, the width attribute of 100 sets the scale.
constexpr std::string_view kLogo =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"50\"><path d=\"M0 0 H10 V10 Z M20 0 H30 V10 Z\"/>"
    "<path d=\"M50 25 L60 25 L60 30\"/></svg>";

TEST(ImportSvgLogo, SavedBoardGetsOneGrPolyPerOutlineBeforeItsLastParen) {
  Rig rig;
  const fs::path svg = rig.folder().board("logo.svg", kLogo);
  const std::string before = read_text(rig.board());
  auto r = run_import_svg_logo(
      rig.args({{"svg", svg.string()}, {"width_mm", 20}, {"x", 10}, {"y", 5}, {"layer", "F.Mask"}}), rig.down());
  ASSERT_TRUE(r) << r.error().describe(": ");
  json out = body(*r);
  ASSERT_FALSE(r->is_error) << out.dump();
  EXPECT_EQ(out["polygon_count"], 3);
  EXPECT_EQ(out["source"], "file");
  EXPECT_EQ(out["layer"], "F.Mask");
  EXPECT_EQ(out["width_mm"], 20);
  // This tool reports a file edit through a warning, unlike add_mounting_hole, which gives a
  // fallback_reason.
  EXPECT_FALSE(out.contains("fallback_reason"));
  EXPECT_THAT(out["warning"].get<std::string>(), StartsWith("No live KiCad is holding this board"));
  const std::string after = read_text(rig.board());
  // Everything ahead of the last closing parenthesis must be byte for byte the same, which shows
  // the new items were inserted and the board was not written out anew.
  const std::size_t close = before.rfind(')');
  EXPECT_EQ(after.substr(0, close), before.substr(0, close));
  EXPECT_EQ(after.substr(after.size() - 2), ")\n");
  auto tree = sexp::sexp_parse(after);
  ASSERT_TRUE(tree);
  auto polys = sexp::sexp_children_named(tree->root(), "gr_poly");
  ASSERT_EQ(polys.size(), 3u);
  // The second path's triangle at scale 0.2, moved by (10, 5): (50, 25) gives (20, 10), (60, 25)
  // gives (22, 10) and (60, 30) gives (22, 11).
  EXPECT_THAT(after, HasSubstr("(xy 20 10)\n      (xy 22 10)\n      (xy 22 11)\n    )"));
}

// KiCad saves a polygon shape of several outlines as its first outline alone.
TEST(ImportSvgLogo, LiveBoardGetsOneShapePerOutlineAndTheFileIsLeftAlone) {
  Rig rig;
  const fs::path svg = rig.folder().board("logo.svg", kLogo);
  KiCadStandIn kicad;
  auto doc = kicad.add_board(rig.board().string());
  const std::string before = read_text(rig.board());
  auto r = run_import_svg_logo(rig.args({{"svg", svg.string()}, {"width_mm", 20}}),
                                         rig.context(kicad.address()));
  ASSERT_TRUE(r) << r.error().describe(": ");
  // No layer was given, so F.SilkS is used. The whole answer is compared, which also shows that a
  // live import carries no warning.
  EXPECT_EQ(body(*r), json({{"layer", "F.SilkS"}, {"polygon_count", 3}, {"source", "ipc"}, {"width_mm", 20}}));
  EXPECT_EQ(read_text(rig.board()), before);
  kicad.with_state([&](StandInState& st) {
    const auto& items = st.find(doc)->items;
    EXPECT_EQ(items.size(), 3u);
    for (const auto& item : items) {
      kiapi::board::types::BoardGraphicShape shape;
      EXPECT_TRUE(item.UnpackTo(&shape));
      // One polygon in each shape is what keeps KiCad from dropping the others when it saves.
      EXPECT_EQ(shape.shape().polygon().polygons_size(), 1);
    }
    return 0;
  });
}

// KiCad holds the board and would answer, so the empty request list at the end shows that layer,
// width and drawing were checked before it was asked.
TEST(ImportSvgLogo, RefusalsComeBeforeKiCadOrTheBoard) {
  Rig rig;
  KiCadStandIn kicad;
  kicad.add_board(rig.board().string());
  const std::string before = read_text(rig.board());
  const fs::path logo = rig.folder().board("logo.svg", kLogo);
  // A text, an image and a path with a single point: the file is valid SVG but gives no outline to
  // fill.
  const fs::path text_only =
      rig.folder().board("t.svg", "<svg width=\"10\"><text>Logo</text><image href=\"a.png\"/><path d=\"M1 1\"/></svg>");
  auto empty = run_import_svg_logo(rig.args({{"svg", text_only.string()}, {"width_mm", 5}}),
                                             rig.context(kicad.address()));
  EXPECT_EQ(first_text(*empty), "No fillable paths found in the SVG (only <path> elements are supported).");
  EXPECT_TRUE(empty->is_error);
  for (const char* layer : {"F.Silks", "F.SilkS\") (x"}) {
    json e = error_json(*run_import_svg_logo(
        rig.args({{"svg", logo.string()}, {"width_mm", 5}, {"layer", layer}}), rig.context(kicad.address())));
    EXPECT_EQ(e["error"]["field"], "layer");
  }
  // A number written as a string is refused and not converted.
  json width = error_json(*run_import_svg_logo(rig.args({{"svg", logo.string()}, {"width_mm", "5"}}),
                                                         rig.context(kicad.address())));
  EXPECT_EQ(width["error"]["field"], "width_mm");
  const fs::path broken = rig.folder().board("b.svg", "<svg><path></svg>");
  // An unreadable drawing, whether malformed or absent from disk, fails the call itself. The
  // drawing with no usable paths above was a normal answer with is_error set.
  EXPECT_FALSE(run_import_svg_logo(rig.args({{"svg", broken.string()}, {"width_mm", 5}}),
                                             rig.context(kicad.address())));
  EXPECT_FALSE(run_import_svg_logo(rig.args({{"svg", (rig.folder().path() / "none.svg").string()},
                                                       {"width_mm", 5}}),
                                             rig.context(kicad.address())));
  EXPECT_TRUE(kicad.received().empty());
  EXPECT_EQ(read_text(rig.board()), before);
}

}  // namespace
}  // namespace tolvane::core::test
