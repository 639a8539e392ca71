// Two in-place edits of a library footprint file, through the tool-call
// pipeline: pad edits and metadata edits as golden before/after texts on
// files in the layouts KiCad 6, 8 and 9 write, the refusals, and the file
// pipeline's path, root, conflict and read-back outcomes.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "../../../src/tools/library/library_tools.hpp"
#include "../../support/library_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/test_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/footprint/footprint_metadata.hpp"
#include "tolvane_core/footprint/footprint_pads.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_platform/fileio.hpp"

using namespace library_test;
using namespace tolvane::core;
using cli_test::read_file;

namespace {

// KiCad 9: tabs, line feeds, uuids, one child per line.
const std::string kKicad9 =
    "(footprint \"R_0603\"\n"
    "\t(version 20241229)\n"
    "\t(generator \"pcbnew\")\n"
    "\t(generator_version \"9.0\")\n"
    "\t(layer \"F.Cu\")\n"
    "\t(descr \"Resistor\")\n"
    "\t(tags \"R res\")\n"
    "\t(property \"Reference\" \"REF**\"\n"
    "\t\t(at 0 -1.43 0)\n"
    "\t\t(layer \"F.SilkS\")\n"
    "\t\t(uuid \"a1\")\n"
    "\t)\n"
    "\t(attr smd)\n"
    "\t(pad \"1\" smd roundrect\n"
    "\t\t(at -0.825 0)\n"
    "\t\t(size 0.8 0.95)\n"
    "\t\t(layers \"F.Cu\" \"F.Mask\" \"F.Paste\")\n"
    "\t\t(roundrect_rratio 0.25)\n"
    "\t\t(uuid \"p1\")\n"
    "\t)\n"
    "\t(pad \"2\" smd rect\n"
    "\t\t(at 0.825 0 90)\n"
    "\t\t(size 0.8 0.950)\n"
    "\t\t(layers \"F.Cu\" \"F.Mask\" \"F.Paste\")\n"
    "\t\t(uuid \"p2\")\n"
    "\t)\n"
    "\t(pad \"3\" thru_hole circle\n"
    "\t\t(at 2 0)\n"
    "\t\t(size 1.6 1.6)\n"
    "\t\t(drill 0.8)\n"
    "\t\t(layers \"*.Cu\" \"*.Mask\")\n"
    "\t\t(zone_connect 2)\n"
    "\t\t(uuid \"p3\")\n"
    "\t)\n"
    "\t(pad \"\" np_thru_hole circle (at 4 0) (size 1 1) (drill 1) (layers \"*.Cu\" \"*.Mask\") (uuid \"p4\"))\n"
    "\t(pad \"4\" smd custom (at 5 0) (size 1 1) (layers \"F.Cu\") (primitives) (uuid \"p5\"))\n"
    "\t(pad \"5\" thru_hole oval (at 6 0) (size 2 1) (drill oval 1.2 0.6) (layers \"*.Cu\") (uuid \"p6\"))\n"
    ")\n";

// KiCad 6: two spaces, CR LF, tstamps, pads on one line; one bare number.
const std::string kKicad6 =
    "(footprint \"C_0402\" (version 20211014) (generator pcbnew)\r\n"
    "  (layer \"F.Cu\")\r\n"
    "  (tedit 5F68FEEE)\r\n"
    "  (attr smd)\r\n"
    "  (fp_text reference \"REF**\" (at 0 -1.16) (layer \"F.SilkS\")\r\n"
    "    (effects (font (size 1 1) (thickness 0.15)))\r\n"
    "    (tstamp 1a2b)\r\n"
    "  )\r\n"
    "  (pad \"1\" smd rect (at -0.48 0) (size 0.56 0.62) (layers \"F.Cu\" \"F.Paste\" \"F.Mask\") (tstamp 9c1))\r\n"
    "  (pad \"1\" smd rect (at 0.48 0) (size 0.56 0.62) (layers \"F.Cu\" \"F.Paste\" \"F.Mask\") (tstamp 9c2))\r\n"
    "  (pad 2 thru_hole circle (at 0 1) (size 1 1) (drill 0.5 (offset 0.1 0)) (layers *.Cu *.Mask) (tstamp 9c3))\r\n"
    ")\r\n";

// KiCad 8: tabs, line feeds, properties, no descr, tags or attr.
const std::string kKicad8 =
    "(footprint \"SOT-23\"\n"
    "\t(version 20240108)\n"
    "\t(generator \"pcbnew\")\n"
    "\t(generator_version \"8.0\")\n"
    "\t(layer \"F.Cu\")\n"
    "\t(property \"Reference\" \"REF**\"\n"
    "\t\t(at 0 -2.4 0)\n"
    "\t\t(layer \"F.SilkS\")\n"
    "\t\t(uuid \"r1\")\n"
    "\t)\n"
    "\t(property \"Value\" \"SOT-23\"\n"
    "\t\t(at 0 2.4 0)\n"
    "\t\t(layer \"F.Fab\")\n"
    "\t\t(uuid \"v1\")\n"
    "\t)\n"
    "\t(fp_line\n"
    "\t\t(start -0.7 -1.5)\n"
    "\t\t(end 0.7 -1.5)\n"
    "\t\t(stroke\n"
    "\t\t\t(width 0.12)\n"
    "\t\t\t(type solid)\n"
    "\t\t)\n"
    "\t\t(layer \"F.SilkS\")\n"
    "\t\t(uuid \"l1\")\n"
    "\t)\n"
    "\t(pad \"1\" smd rect\n"
    "\t\t(at -1 -0.95)\n"
    "\t\t(size 1 0.6)\n"
    "\t\t(property pad_prop_heatsink)\n"
    "\t\t(layers \"F.Cu\" \"F.Paste\" \"F.Mask\")\n"
    "\t\t(uuid \"q1\")\n"
    "\t)\n"
    ")\n";

// An empty after deletes the text; before has to occur in the text, and only its first occurrence
// is replaced.
struct Change {
  std::string before, after;
};

// The fixture with each change made once, in order.
std::string edited(std::string text, const std::vector<Change>& changes) {
  // Each search starts again at the beginning of the text the earlier changes left, so a later
  // before has to be written for that text and not for the fixture. In match_all, "(at 0.48 0)"
  // still finds only the second pad, since the first now reads "(at -0.48 0.1)".
  for (const Change& c : changes) {
    std::size_t at = text.find(c.before);
    EXPECT_NE(at, std::string::npos) << c.before;
    // The expectation above records the failure but does not stop the function, and replacing at
    // npos would throw std::out_of_range. Returning here leaves a half-edited text, so the
    // caller's comparison will usually fail as well.
    if (at == std::string::npos) return text;
    text.replace(at, c.before.size(), c.after);
  }
  return text;
}

// GoogleTest builds a new object of this class for each test and each parameter, so the folder and
// the tool caller are not carried from one test to the next. The hooks are not members and need
// the reset in TearDown.
class FootprintEdit : public ::testing::Test {
 protected:
  // The hooks are set through a free function and outlive the test object. Some of them capture
  // locals of a test body by reference, so a hook left in place would run in the next test with
  // dangling references.
  void TearDown() override { set_footprint_edit_test_hooks({}); }

  // The default name serves tests that need one file. A test that needs several at once gives each
  // its own name, because the same name is the same path and the later text would take the place
  // of the earlier one.
  fs::path file(const std::string& text, const std::string& name = "fp.kicad_mod") {
    fs::path p = dir_.path() / name;
    write_file(p, text);
    return p;
  }

  // Members are built in this order and destroyed in reverse, so the state and the folder exist
  // before the tool caller is made and are still there while it is torn down.
  tolvane::test::IsolatedState state_;
  TempFolder dir_;
  tolvane::test::ToolCall tools_{"library"};
};

// Builds the whole answer expected of a refused argument. The message repeats the field and the
// reason in prose, so a comparison with this value checks the structured part and the sentence
// together.
json invalid(const std::string& field, const std::string& reason) {
  return json{{"error", {{"kind", "invalid_argument"}, {"field", field}, {"reason", reason}}},
              {"message", "Argument '" + field + "' is invalid: " + reason}};
}

// ---- pad edits ----

struct PadCase {
  // Becomes the last part of the GoogleTest test name, so it has to be unique in the table and
  // hold only letters, digits and underscores.
  const char* name;
  // Points to one of the fixture strings at the top, so copying a case does not copy the text. The
  // test changes neither the string nor the case; it works on a file written from it.
  const std::string* fixture;
  json args;  // without footprint_path
  // Applied in order by edited() to give the expected file. Whatever no change mentions is
  // expected to stay as it was, byte for byte.
  std::vector<Change> changes;
  // The number of pads the call is expected to change, which is 1 unless the case sets match_all
  // on a number that several pads share.
  std::size_t updated = 1;
};

// Joins the folder and tool caller of FootprintEdit to the table of cases; each case starts from a
// newly written file.
class PadGolden : public FootprintEdit, public ::testing::WithParamInterface<PadCase> {};

// Compares the complete file and not only the edited pad, so a reformatted neighbour, a changed
// line end or a lost uuid fails the case as surely as a wrong value does.
TEST_P(PadGolden, WritesOnlyThePadsBytes) {
  const PadCase& c = GetParam();
  fs::path p = file(*c.fixture);
  json args = c.args;
  // The path is known only once the test has its folder, so it is added to a copy of the case's
  // arguments.
  args["footprint_path"] = p.string();
  json result = tools_.ok("edit_footprint_pad", args);
  EXPECT_EQ(read_file(p), edited(*c.fixture, c.changes)) << c.name;
  EXPECT_EQ(result["written"], true);
  EXPECT_EQ(result["updated_count"], c.updated);
  EXPECT_EQ(result["footprint_path"], p.string());
}

// The cases pin what has to survive an edit as much as what changes. In
// resize_keeps_unchanged_token the height asked for, 0.95, equals the stored 0.950, so that token
// keeps its spelling while 0.8 becomes 1.2. In move_keeps_rotation the third number, 90, stays. A
// bare pad number gains quotes when it is replaced, and a quote inside a new number is escaped.
// Items that are added follow the layout of the pad: a line of their own in the KiCad 9 text, the
// same line in the KiCad 6 text.
const std::vector<PadCase> kPadCases = {
    {"renumber_quoted", &kKicad9, {{"pad_number", "2"}, {"new_number", "A\"1"}},
     {{"(pad \"2\" smd rect", "(pad \"A\\\"1\" smd rect"}}},
    {"renumber_bare_number_gets_quotes", &kKicad6, {{"pad_number", "2"}, {"new_number", "5"}},
     {{"(pad 2 thru_hole", "(pad \"5\" thru_hole"}}},
    {"resize_keeps_unchanged_token", &kKicad9, {{"pad_number", "2"}, {"width", 1.2}, {"height", 0.95}},
     {{"(size 0.8 0.950)", "(size 1.2 0.950)"}}},
    {"move_keeps_rotation", &kKicad9, {{"pad_number", "2"}, {"x", 1}, {"y", 0}},
     {{"(at 0.825 0 90)", "(at 1 0 90)"}}},
    {"becomes_roundrect_after_layers", &kKicad9, {{"pad_number", "2"}, {"shape", "roundrect"}},
     {{"(pad \"2\" smd rect", "(pad \"2\" smd roundrect"},
      {"\t\t(layers \"F.Cu\" \"F.Mask\" \"F.Paste\")\n\t\t(uuid \"p2\")",
       "\t\t(layers \"F.Cu\" \"F.Mask\" \"F.Paste\")\n\t\t(roundrect_rratio 0.25)\n\t\t(uuid \"p2\")"}}},
    {"becomes_roundrect_on_one_line_crlf", &kKicad6, {{"pad_number", "1"}, {"shape", "roundrect"}},
     {{"(pad \"1\" smd rect (at -0.48 0) (size 0.56 0.62) (layers \"F.Cu\" \"F.Paste\" \"F.Mask\") (tstamp 9c1))",
       "(pad \"1\" smd roundrect (at -0.48 0) (size 0.56 0.62) (layers \"F.Cu\" \"F.Paste\" \"F.Mask\") "
       "(roundrect_rratio 0.25) (tstamp 9c1))"}}},
    {"rect_drops_the_ratio", &kKicad9, {{"pad_number", "1"}, {"shape", "rect"}},
     {{"(pad \"1\" smd roundrect", "(pad \"1\" smd rect"}, {"\n\t\t(roundrect_rratio 0.25)", ""}}},
    {"inherited_removes_override", &kKicad9, {{"pad_number", "3"}, {"zone_connect", "inherited"}},
     {{"\n\t\t(zone_connect 2)", ""}}},
    {"thermal_goes_before_uuid", &kKicad9, {{"pad_number", "2"}, {"zone_connect", "thermal"}},
     {{"\t\t(uuid \"p2\")", "\t\t(zone_connect 1)\n\t\t(uuid \"p2\")"}}},
    {"property_replaced_before_layers", &kKicad8, {{"pad_number", "1"}, {"fabrication_property", "bga"}},
     {{"(property pad_prop_heatsink)", "(property pad_prop_bga)"}}},
    {"property_none_removes", &kKicad8, {{"pad_number", "1"}, {"fabrication_property", "none"}},
     {{"\n\t\t(property pad_prop_heatsink)", ""}}},
    {"first_match_only", &kKicad6, {{"pad_number", "1"}, {"x", -0.5}},
     {{"(at -0.48 0)", "(at -0.5 0)"}}},
    {"match_all", &kKicad6, {{"pad_number", "1"}, {"match_all", true}, {"y", 0.1}},
     {{"(at -0.48 0)", "(at -0.48 0.1)"}, {"(at 0.48 0)", "(at 0.48 0.1)"}}, 2},
    {"unnumbered_pad_drill", &kKicad9, {{"pad_number", ""}, {"drill", 0.9}}, {{"(drill 1)", "(drill 0.9)"}}},
    {"drill_before_offset", &kKicad6, {{"pad_number", "2"}, {"drill", 0.6}},
     {{"(drill 0.5 (offset 0.1 0))", "(drill 0.6 (offset 0.1 0))"}}},
    {"custom_pad_moves", &kKicad9, {{"pad_number", "4"}, {"x", 5.5}}, {{"(at 5 0)", "(at 5.5 0)"}}},
};

// Names each test after its case in place of the default index, so a failure says which edit
// broke.
INSTANTIATE_TEST_SUITE_P(Pads, PadGolden, ::testing::ValuesIn(kPadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// All the refusals run against one file. That works because a refused call has to leave it alone:
// the single comparison at the end covers every case, and an earlier write would also upset the
// cases after it.
TEST_F(FootprintEdit, PadRefusalsWriteNothing) {
  fs::path p = file(kKicad9);
  const std::string path = p.string();
  struct Refusal {
    json args;
    json expected;
  };
  // The field blamed is one the call gave. Pad 3 measures 1.6 by 1.6 with a 0.8 drill: a drill of
  // 2 is refused under drill, while shrinking the pad to 0.5 by 0.5 breaks the same rule and is
  // refused under width. match_all alone is not an edit. A width of 0.0000001 is above zero as
  // given, yet it gets the refusal meant for zero.
  for (const Refusal& r : std::vector<Refusal>{
           {{{"pad_number", "3"}, {"drill", 2}}, invalid("drill", "the drill of pad \"3\" would be larger than the pad")},
           {{{"pad_number", "3"}, {"width", 0.5}, {"height", 0.5}},
            invalid("width", "the drill of pad \"3\" would be larger than the pad")},
           {{{"pad_number", "2"}, {"drill", 0.3}},
            invalid("drill", "pad \"2\" is smd; only thru_hole and np_thru_hole pads have a drill, and KiCad drops one "
                             "from any other pad")},
           {{{"pad_number", "5"}, {"drill", 0.5}},
            invalid("drill", "pad \"5\" has a slotted drill; this tool sets round drills only")},
           {{{"pad_number", "2"}, {"shape", "circle"}},
            invalid("shape", "a circle pad needs equal width and height, and pad \"2\" would be 0.8 \u00d7 0.95 mm; "
                             "give both width and height")},
           {{{"pad_number", "4"}, {"width", 2}},
            invalid("width", "pad \"4\" is a custom pad, whose shape and size this tool does not change; its "
                             "position, drill, number and zone connection can still be edited")},
           {{{"pad_number", "9"}, {"x", 1}}, invalid("pad_number", "no pad in the footprint is numbered \"9\"")},
           {{{"pad_number", "1"}, {"match_all", true}},
            invalid("edits", "give at least one of new_number, width, height, x, y, drill, shape, zone_connect and "
                             "fabrication_property")},
           {{{"pad_number", "1"}, {"new_number", ""}},
            invalid("new_number", "must not be empty or contain control characters")},
           {{{"pad_number", "1"}, {"new_number", "a\tb"}},
            invalid("new_number", "must not be empty or contain control characters")},
           {{{"pad_number", "1"}, {"width", 0.0000001}}, invalid("width", "must be a number greater than 0")},
       }) {
    json args = r.args;
    args["footprint_path"] = path;
    // The arguments are printed on failure because the cases have no names of their own.
    EXPECT_EQ(tools_.refused("edit_footprint_pad", args), r.expected) << args.dump();
  }
  EXPECT_EQ(read_file(p), kKicad9);
}

// Each value asked for is the one pad 3 already has: zone_connect 2 is solid, the width is 1.6, x
// is 2 and the drill is 0.8. The call succeeds, but it reports no update and leaves the file
// untouched.
TEST_F(FootprintEdit, PadAlreadyHoldingTheValuesIsNotWritten) {
  fs::path p = file(kKicad9);
  auto before = fs::last_write_time(p);
  // Lets the clock move on, so that a rewrite would get a later time than the one just taken.
  // Without the pause a rewrite could fall within the same tick of the file system's clock and go
  // unnoticed.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  json result = tools_.ok("edit_footprint_pad", {{"footprint_path", p.string()},
                                                 {"pad_number", "3"},
                                                 {"zone_connect", "solid"},
                                                 {"width", 1.6},
                                                 {"x", 2},
                                                 {"drill", 0.8}});
  EXPECT_EQ(result["written"], false);
  EXPECT_EQ(result["updated_count"], 0);
  EXPECT_EQ(result["zone_connect"], "solid");
  // The pad is still described in full although nothing was updated. What the file leaves out is
  // filled in: no third number in the at item gives a rotation of 0, no ratio gives null, and no
  // fabrication property gives none.
  EXPECT_EQ(result["pads"][0],
            (json{{"number", "3"}, {"type", "thru_hole"}, {"shape", "circle"}, {"x", 2.0}, {"y", 0.0},
                  {"width", 1.6}, {"height", 1.6}, {"rotation", 0.0}, {"drill", 0.8}, {"roundrect_rratio", nullptr},
                  {"zone_connect", "solid"}, {"fabrication_property", "none"}}));
  EXPECT_EQ(read_file(p), kKicad9);
  // The comparison of the text alone would also pass if the same bytes had been written again; the
  // unchanged time rules that out.
  EXPECT_EQ(fs::last_write_time(p), before);
}

// Both pads numbered 1 are smd and would give the same warning text, so the answer holds it once,
// while the counts and the pads list still cover the two pads.
TEST_F(FootprintEdit, FabricationPropertyWarningsOncePerText) {
  fs::path p = file(kKicad6);
  json result = tools_.ok("edit_footprint_pad", {{"footprint_path", p.string()},
                                                 {"pad_number", "1"},
                                                 {"match_all", true},
                                                 {"fabrication_property", "castellated"}});
  // The first change takes the first pad, where the short text occurs first. The second is
  // anchored on "(at 0.48 0)", which the first pad's "(at -0.48 0)" does not contain, so it can
  // only land on the second pad.
  EXPECT_EQ(read_file(p),
            edited(kKicad6, {{"(size 0.56 0.62) (layers", "(size 0.56 0.62) (property pad_prop_castellated) (layers"},
                             {"(at 0.48 0) (size 0.56 0.62) (layers",
                              "(at 0.48 0) (size 0.56 0.62) (property pad_prop_castellated) (layers"}}));
  EXPECT_EQ(result["warnings"], json::array({"pad \"1\": ('castellated' pads are normally PTH)"}));
  EXPECT_EQ(result["matched_count"], 2);
  EXPECT_EQ(result["updated_count"], 2);
  EXPECT_EQ(result["fabrication_property"], "castellated");
  EXPECT_EQ(result["pads"].size(), 2u);

  // Without a property request there are no warnings at all.
  json moved = tools_.ok("edit_footprint_pad", {{"footprint_path", p.string()}, {"pad_number", "1"}, {"x", 0}});
  // The key is absent, not an empty array, even though the pad still has the castellated property
  // from the call before.
  EXPECT_FALSE(moved.contains("warnings"));
  // matched_count counts the pads with the number, here 2, also when match_all is not given. The
  // pads list holds only the one the edit was applied to.
  EXPECT_EQ(moved["matched_count"], 2);
  EXPECT_EQ(moved["pads"].size(), 1u);
  // The pad is a rect, but this call gave no shape, so the field at the top of the answer is null.
  // The pad's own shape is in its entry of the pads list.
  EXPECT_EQ(moved["shape"], nullptr);
}

// ---- metadata ----

TEST_F(FootprintEdit, MetadataInsertedWhereKicadPutsItAndRemovedAgain) {
  // This fixture has no descr, tags or attr item, so the first call has to insert all three and
  // the last one can be checked against the untouched fixture.
  fs::path p = file(kKicad8);
  json result = tools_.ok("set_footprint_metadata", {{"footprint_path", p.string()},
                                                     {"description", "Small outline\ntransistor"},
                                                     {"tags", {"SOT", "23"}},
                                                     {"attributes", {"exclude_from_bom", "smd"}}});
  // The description and the tags follow the layer item, and the attributes follow the last
  // property, ahead of the first graphic line. The line break in the description is stored as a
  // backslash and an n. The mounting type smd is written first although the call gave it second.
  const std::string with = edited(
      kKicad8, {{"\t(layer \"F.Cu\")\n",
                 "\t(layer \"F.Cu\")\n\t(descr \"Small outline\\ntransistor\")\n\t(tags \"SOT 23\")\n"},
                {"\t\t(uuid \"v1\")\n\t)\n", "\t\t(uuid \"v1\")\n\t)\n\t(attr smd exclude_from_bom)\n"}});
  EXPECT_EQ(read_file(p), with);
  // The whole answer is compared, so an extra or missing key fails too. The attributes come back
  // in the order in which they were written, not in the order of the request.
  EXPECT_EQ(result, (json{{"success", true},
                          {"footprint_path", p.string()},
                          {"written", true},
                          {"changed_fields", {"description", "tags", "attributes"}},
                          {"description", "Small outline\ntransistor"},
                          {"tags", {"SOT", "23"}},
                          {"attributes", {"smd", "exclude_from_bom"}}}));

  // The same set in another order is no change; the same words in another
  // order are.
  json same = tools_.ok("set_footprint_metadata",
                        {{"footprint_path", p.string()}, {"attributes", {"smd", "exclude_from_bom"}}});
  // Attributes are compared as a set, so another order leaves the file alone. Keywords are
  // compared as a sequence, which is why swapping the two tags below counts as a change and
  // rewrites the item.
  EXPECT_EQ(same["written"], false);
  EXPECT_EQ(same["changed_fields"], json::array());
  json reordered = tools_.ok("set_footprint_metadata", {{"footprint_path", p.string()}, {"tags", {"23", "SOT"}}});
  EXPECT_EQ(reordered["changed_fields"], json::array({"tags"}));
  EXPECT_EQ(read_file(p), edited(with, {{"(tags \"SOT 23\")", "(tags \"23 SOT\")"}}));

  // An empty description or an empty list asks for the item to be removed, unlike leaving the
  // argument out, which keeps what is there. Each item goes together with its line, so the file
  // ends up byte for byte as it began.
  json removed = tools_.ok(
      "set_footprint_metadata",
      {{"footprint_path", p.string()}, {"description", ""}, {"tags", json::array()}, {"attributes", json::array()}});
  EXPECT_EQ(read_file(p), kKicad8);
  // A description that is gone is reported as null, but tags that are gone are reported as an
  // empty list.
  EXPECT_EQ(removed["description"], nullptr);
  EXPECT_EQ(removed["tags"], json::array());
}

TEST_F(FootprintEdit, MetadataReplacedInPlaceInACrlfFile) {
  fs::path p = file(kKicad6);
  tools_.ok("set_footprint_metadata",
            {{"footprint_path", p.string()}, {"description", "Cap"}, {"attributes", {"through_hole"}}});
  // The inserted line takes the two-space indent and the CR LF ending of its surroundings. The
  // attr item already exists, so it is replaced where it stands and not moved to the place where a
  // new one would go.
  EXPECT_EQ(read_file(p), edited(kKicad6, {{"  (layer \"F.Cu\")\r\n", "  (layer \"F.Cu\")\r\n  (descr \"Cap\")\r\n"},
                                           {"(attr smd)", "(attr through_hole)"}}));
}

TEST_F(FootprintEdit, MetadataRefusals) {
  fs::path p = file(kKicad9);
  const std::string path = p.string();
  struct Refusal {
    json args;
    json expected;
  };
  // Keywords are counted from zero, so the empty second one is keyword 1. The no-break space
  // U+00A0 counts as whitespace just like a plain space. In the list smd, through_hole, smd both
  // attribute rules are broken, and the repeated word is reported before the clash of mounting
  // types.
  for (const Refusal& r : std::vector<Refusal>{
           {json::object(), invalid("metadata", "supply at least one of `description`, `tags` and `attributes`")},
           {{{"description", "a\r\nb"}},
            invalid("description", "must not contain a carriage return; break lines with a newline only")},
           {{{"tags", {"a", ""}}}, invalid("tags", "keyword 1 is empty")},
           {{{"tags", {"a b"}}},
            invalid("tags", "keyword \"a b\" contains whitespace, which KiCad would read as several keywords; give "
                            "each word as its own element")},
           {{{"tags", {"a\u00a0b"}}},
            invalid("tags", "keyword \"a\u00a0b\" contains whitespace, which KiCad would read as several keywords; "
                            "give each word as its own element")},
           {{{"tags", {"x", "x"}}}, invalid("tags", "keyword \"x\" is given more than once")},
           {{{"attributes", {"smd", "through_hole", "smd"}}}, invalid("attributes", "\"smd\" is given more than once")},
           {{{"attributes", {"smd", "through_hole"}}},
            invalid("attributes", "`smd` and `through_hole` are both mounting types; give at most one")},
       }) {
    json args = r.args;
    args["footprint_path"] = path;
    EXPECT_EQ(tools_.refused("set_footprint_metadata", args), r.expected) << args.dump();
  }
  // One check at the end is enough for all the cases, since a write by any of them would still
  // show here.
  EXPECT_EQ(read_file(p), kKicad9);
}

TEST_F(FootprintEdit, MetadataFileProblems) {
  // The call below edits only the tags, yet the doubled descr stops it: the check covers the items
  // the tool manages, not just the one being changed.
  fs::path twice = file(edited(kKicad8, {{"\t(layer \"F.Cu\")\n", "\t(layer \"F.Cu\")\n\t(descr \"a\")\n\t(descr \"b\")\n"}}),
                        "twice.kicad_mod");
  EXPECT_EQ(tools_.refused("set_footprint_metadata", {{"footprint_path", twice.string()}, {"tags", {"x"}}}),
            invalid("footprint_path", "it has 2 `descr` items; KiCad writes at most one, so which to edit is unclear"));

  // A word the tool does not know blocks an edit only when the attr item itself would be replaced,
  // because the word would be lost. An edit of the tags leaves that item alone, so it goes through
  // and the answer lists the unknown word with the others.
  const std::string newer = edited(kKicad6, {{"(attr smd)", "(attr smd virtual_word)"}});
  fs::path unknown = file(newer, "unknown.kicad_mod");
  EXPECT_EQ(tools_.refused("set_footprint_metadata", {{"footprint_path", unknown.string()}, {"attributes", {"smd"}}}),
            invalid("footprint_path",
                    "its `attr` item holds `virtual_word`, which is not one of the attributes this "
                    "tool knows, so replacing the item would drop it"));
  EXPECT_EQ(read_file(unknown), newer);
  json kept = tools_.ok("set_footprint_metadata", {{"footprint_path", unknown.string()}, {"tags", {"C"}}});
  EXPECT_EQ(kept["attributes"], json::array({"smd", "virtual_word"}));
}

// ---- the file pipeline ----

TEST_F(FootprintEdit, PathAndRootRefusals) {
  // A directory with the right extension gets past the check of the name, so its case reaches the
  // check of what kind of entry the path is.
  fs::create_directories(dir_.path() / "x.kicad_mod");
  const std::string module_hint =
      "the footprint file is in the format of KiCad 5 or older (a `(module \u2026)` file without a version), which "
      "is not written here; open and save the library in KiCad (or run `kicad-cli fp upgrade` on it) to convert it, "
      "then retry";
  struct Case {
    fs::path path;
    json expected;
  };
  const fs::path missing = dir_.path() / "gone.kicad_mod";
  // The calls to file() run while the list is built, so all the files exist before the first case.
  // CAPS.KICAD_MOD holds a good footprint and is still refused, which shows that the extension is
  // matched with its case. The file with two footprints is refused like one with a foreign root,
  // since exactly one root is expected.
  for (const Case& c : std::vector<Case>{
           {file(kKicad9, "CAPS.KICAD_MOD"), invalid("footprint_path", "must name a `.kicad_mod` footprint file")},
           {file(kKicad9, "noext"), invalid("footprint_path", "must name a `.kicad_mod` footprint file")},
           {dir_.path() / "x.kicad_mod",
            invalid("footprint_path", "is a directory or other non-file, not a `.kicad_mod` file")},
           {missing, json{{"error", {{"kind", "file_not_found"}, {"path", missing.string()}}},
                          {"message", "Footprint file not found: '" + missing.string() + "'"}}},
           {file("(module R (layer F.Cu))\n", "old.kicad_mod"), invalid("footprint_path", module_hint)},
           {file("(kicad_pcb (version 20240108))\n", "board.kicad_mod"),
            invalid("footprint_path", "file root must be a footprint")},
           {file("(footprint \"A\")\n(footprint \"B\")\n", "two.kicad_mod"),
            invalid("footprint_path", "file root must be a footprint")},
       }) {
    // Both tools get the same path and have to give the same answer, so neither can drift from the
    // other in how it opens a footprint file.
    EXPECT_EQ(tools_.refused("set_footprint_metadata", {{"footprint_path", c.path.string()}, {"description", "x"}}),
              c.expected)
        << c.path;
    EXPECT_EQ(
        tools_.refused("edit_footprint_pad", {{"footprint_path", c.path.string()}, {"pad_number", "1"}, {"x", 1}}),
        c.expected)
        << c.path;
  }
  // The schema refuses a path that is not a string first; the edit itself
  // refuses it the same way when called directly.
  auto pad_edit = [&](const json& args) {
    // Runs the reader of the arguments and the edit directly, without the schema check in front,
    // which would otherwise answer first for a path that is not a string.
    return tolvane::test::run_body(library::read_pad_edit, library::edit_footprint_pad, args, tools_.context());
  };
  // The first arguments lack the path and the second give a number for it; both have to get the
  // same answer.
  for (const json& args : {json{{"pad_number", "1"}, {"x", 1}}, json{{"footprint_path", 3}, {"pad_number", "1"}}}) {
    EXPECT_EQ(*pad_edit(args)->first_text(), invalid("footprint_path", "missing or not a string").dump());
  }
  // The test does not create a.kicad_mod. The answer is about the missing pad number and not about
  // the file, so the arguments are read before the path is looked at.
  EXPECT_EQ(*pad_edit({{"footprint_path", "a.kicad_mod"}})->first_text(),
            invalid("pad_number", "missing or not a string").dump());
  EXPECT_EQ(*tolvane::test::run_body(library::read_footprint_metadata, library::set_footprint_metadata,
                                     {{"tags", {"x"}}}, tools_.context())
                 ->first_text(),
            invalid("footprint_path", "missing or not a string").dump());
  const std::string unparsable =
      tools_.refused_text("set_footprint_metadata",
                          {{"footprint_path", file("(footprint \"A\"", "bad.kicad_mod").string()}, {"tags", {"x"}}});
  // Only the fixed part of the sentence is checked; the parser's own words follow it and may
  // change without breaking this test.
  EXPECT_NE(unparsable.find("does not parse as a KiCad S-expression file: "), std::string::npos) << unparsable;
}

// The path is looked at through the file system in use: a name below a file
// is a missing footprint, and an entry that cannot be looked at is refused
// with the system's reason, not taken for a missing one; nothing is written.
class HidesOnePath : public tolvane::platform::FileSystem {
 public:
  // The error is an errno value, handed back as it is when the hidden path is looked at.
  HidesOnePath(fs::path path, int error) : path_(std::move(path)), error_(error) {}
  tolvane::platform::SysResult<tolvane::platform::FileInfo> path_info(const fs::path& p) override {
    // Only a path equal to the hidden one fails. Other lookups, such as one of the folder around
    // it, go to the real file system, so the refusal can come only from this entry.
    if (p == path_) return std::unexpected(error_);
    return FileSystem::path_info(p);
  }

 private:
  fs::path path_;
  int error_;
};

TEST_F(FootprintEdit, APathThatCannotBeLookedAtIsRefusedWithTheReason) {
  const fs::path p = file(kKicad9);
  // The parent of this path is a regular file, so nothing can exist below it. The system reports
  // that differently from a plain missing name, and the tool has to treat both as a missing
  // footprint.
  const fs::path below = p / "inner.kicad_mod";
  EXPECT_EQ(tools_.refused("set_footprint_metadata", {{"footprint_path", below.string()}, {"description", "x"}}),
            (json{{"error", {{"kind", "file_not_found"}, {"path", below.string()}}},
                  {"message", "Footprint file not found: '" + below.string() + "'"}}));
  for (int error : {EACCES, ELOOP}) {
    HidesOnePath hidden(p, error);
    // Declared after hidden so that it is destroyed first: the replacement is taken out of use
    // before the object it refers to is gone, at the end of each round.
    tolvane::platform::ScopedFileSystem scoped(hidden);
    // The wording of an error differs between systems, so the expected text is taken from the
    // standard library and not spelled out.
    const std::string reason = std::error_code(error, std::generic_category()).message();
    EXPECT_EQ(tools_.refused_text("set_footprint_metadata", {{"footprint_path", p.string()}, {"description", "x"}}),
              "Cannot read '" + p.string() + "': " + reason);
    EXPECT_EQ(
        tools_.refused_text("edit_footprint_pad", {{"footprint_path", p.string()}, {"pad_number", "1"}, {"x", 1}}),
        "Cannot read '" + p.string() + "': " + reason);
  }
  // The file was there and readable all along, so this shows that neither tool wrote to it after
  // the failed lookup.
  EXPECT_EQ(read_file(p), kKicad9);
}

TEST_F(FootprintEdit, FileChangedOrGoneBeforeTheCommitIsAConflict) {
  fs::path p = file(kKicad9);
  const std::string conflict_message =
      "'" + p.string() +
      "' changed after it was read, so it was not written and the newer file was left as it is. Retry to edit the "
      "file as it is now.";
  // paths is a list even for one file.
  const json conflict{{"error", {{"kind", "conflict"}, {"paths", {p.string()}}}}, {"message", conflict_message}};
  // Another writer saves the file between the read and the commit.
  std::string newer;
  // The first hook runs after the tool has read the file and before it commits. The added line
  // feed leaves a valid footprint but changes the bytes, so the tool has to notice the change by
  // comparing content, not by a failed parse.
  set_footprint_edit_test_hooks({[&](const fs::path& target) {
                                   newer = read_file(target) + "\n";
                                   write_file(target, newer);
                                 },
                                 nullptr});
  EXPECT_EQ(tools_.refused("edit_footprint_pad", {{"footprint_path", p.string()}, {"pad_number", "2"}, {"x", 3}}),
            conflict);
  // The file has to hold the other writer's text and not the edit, so the check comes before the
  // commit and not after it.
  EXPECT_EQ(read_file(p), newer);
  EXPECT_EQ(tools_.refused("set_footprint_metadata", {{"footprint_path", p.string()}, {"description", "new"}}),
            conflict);
  EXPECT_EQ(read_file(p), newer);
  // The hook ran once in each of the two calls and added one line feed each time. A single line
  // feed would mean that one call never reached the commit, and three would mean a hidden retry.
  EXPECT_EQ(newer, kKicad9 + "\n\n");

  write_file(p, kKicad9);
  // A file that has disappeared counts as changed: the answer is the same conflict, and the tool
  // must not bring the file back by writing its edited text.
  set_footprint_edit_test_hooks({[](const fs::path& target) { fs::remove(target); }, nullptr});
  EXPECT_EQ(tools_.refused("edit_footprint_pad", {{"footprint_path", p.string()}, {"pad_number", "2"}, {"x", 3}}),
            conflict);
  EXPECT_FALSE(fs::exists(p));
}

TEST_F(FootprintEdit, ReadBackFailureIsUncertain) {
  fs::path p = file(kKicad9);
  // The second hook runs after the write. A string it returns is taken as the reason the read-back
  // failed; an empty optional lets the real read-back go on.
  set_footprint_edit_test_hooks({nullptr, [](const fs::path&) { return std::optional<std::string>("IO error: gone"); }});
  const std::string reason = "the file could not be read back: IO error: gone";
  // Each call asks for a value the file does not have yet. A call that changes nothing does not
  // write, and so would never reach the read-back.
  for (const auto& [tool, args] : std::vector<std::pair<std::string, json>>{
           {"edit_footprint_pad", {{"pad_number", "2"}, {"x", 3}}},
           {"set_footprint_metadata", {{"description", "new"}}}}) {
    json call_args = args;
    call_args["footprint_path"] = p.string();
    // Unlike a conflict, this is reported after the write, so the answer cannot say whether the
    // file holds the change and asks for it to be read before a retry.
    EXPECT_EQ(
        tools_.refused(tool, call_args),
        (json{{"error",
               {{"kind", "mutation_outcome_uncertain"}, {"operation", tool}, {"path", p.string()}, {"reason", reason}}},
              {"message", tool + " wrote '" + p.string() + "', but could not confirm the result: " + reason +
                              ". The change may or may not be on disk; read the file before retrying."}}));
  }
}

TEST_F(FootprintEdit, ReadBackWithoutTheRequestedValuesIsUncertain) {
  fs::path p = file(kKicad9);
  auto uncertain = [&](const std::string& tool, const std::string& reason) {
    return json{{"error",
                 {{"kind", "mutation_outcome_uncertain"}, {"operation", tool}, {"path", p.string()}, {"reason", reason}}},
                {"message", tool + " wrote '" + p.string() + "', but could not confirm the result: " + reason +
                                ". The change may or may not be on disk; read the file before retrying."}};
  };
  // Another writer puts the old text back between the write and the read-back.
  std::string replacement = kKicad9;
  // The hook holds replacement by reference, so the assignments further down change what it writes
  // without setting it again. It returns an empty optional, so the tool reads back the text the
  // hook has just put there.
  set_footprint_edit_test_hooks({nullptr, [&](const fs::path& target) {
                                   write_file(target, replacement);
                                   return std::optional<std::string>();
                                 }});
  EXPECT_EQ(tools_.refused("edit_footprint_pad", {{"footprint_path", p.string()}, {"pad_number", "2"}, {"x", 3}}),
            uncertain("edit_footprint_pad", "the pads read back after writing do not hold the requested values"));
  // The hook left the original fixture behind in the call before, so this call again finds the old
  // description and has something to write.
  EXPECT_EQ(tools_.refused("set_footprint_metadata", {{"footprint_path", p.string()}, {"description", "new"}}),
            uncertain("set_footprint_metadata", "the file read back after writing does not hold the requested values"));
  // This text parses and has a footprint root, but its second tags item makes the metadata
  // ambiguous. The reason is then the one a first read would give, with words in front that place
  // it after the write.
  replacement = edited(kKicad9, {{"\t(tags \"R res\")\n", "\t(tags \"R res\")\n\t(tags \"x\")\n"}});
  EXPECT_EQ(tools_.refused("set_footprint_metadata", {{"footprint_path", p.string()}, {"description", "new"}}),
            uncertain("set_footprint_metadata",
                      "in the file read back after writing, it has 2 `tags` items; KiCad writes at most one, so which "
                      "to edit is unclear"));
  // The hook has just left the text with two tags items in the file. Without this reset the next
  // call would be refused on its first read and never reach the read-back.
  write_file(p, kKicad9);
  replacement = "(kicad_pcb (version 20240108))\n";
  EXPECT_EQ(tools_.refused("set_footprint_metadata", {{"footprint_path", p.string()}, {"description", "new"}}),
            uncertain("set_footprint_metadata", "the file read back after writing file root must be a footprint"));
}

// Needs no file or tool caller, so it does not use the fixture class. It checks the small helpers
// directly, on their results and on the refusals they return.
TEST(FootprintFile, LayerNamesModesAndNetNames) {
  // Only a display name is translated. A name that is already the file name gives nullopt here,
  // which does not mean that it is unknown; layer_name_problem is what tells good names from bad
  // ones.
  EXPECT_EQ(canonical_layer_name("F.Silkscreen"), "F.SilkS");
  EXPECT_EQ(canonical_layer_name("F.SilkS"), std::nullopt);
  EXPECT_EQ(layer_name_problem("F.SilkS"), std::nullopt);
  EXPECT_EQ(layer_name_problem("F.Silkscreen"),
            "\"F.Silkscreen\" is KiCad's display name for the layer; use its file name, \"F.SilkS\"");
  // There is no inner silkscreen layer, so no file name can be suggested and the answer falls back
  // to a few examples.
  EXPECT_EQ(layer_name_problem("In1.Silkscreen"),
            "\"In1.Silkscreen\" is not one of KiCad's layer file names, such as F.SilkS, F.Fab, F.CrtYd or Edge.Cuts");

  // What a refused read answers.
  auto answer = [](const Error& failure) {
    // An error need not be a refusal, and the pointer is then null. The fixed text makes such a
    // case fail as a mismatch and not crash the test.
    const auto* refusal = tolvane::core::refusal_of(failure);
    return refusal ? *refusal_answer(*refusal).first_text() : std::string("not a refusal");
  };
  EXPECT_EQ(library::edit_mode_arg({{"mode", "delete"}}), EditMode::Delete);
  auto capital = library::edit_mode_arg({{"mode", "Append"}});
  // Stops the test if the call succeeded, because error() on the next line may be read only from a
  // failed result. The same holds for the other ASSERT_FALSE lines below.
  ASSERT_FALSE(capital);
  EXPECT_EQ(answer(capital.error()), invalid("mode", "must be append, replace or delete").dump());
  // The flag says whether the caller gave entries: delete must have none, while replace needs
  // some. The last argument is only the name to show in the reason.
  auto del = check_entries_for_mode(EditMode::Delete, true, "models");
  ASSERT_FALSE(del);
  EXPECT_EQ(json::parse(answer(del.error()))["error"]["reason"],
            "delete removes everything selected and takes none; omit `models`");
  auto none = check_entries_for_mode(EditMode::Replace, false, "models");
  ASSERT_FALSE(none);
  EXPECT_EQ(json::parse(answer(none.error()))["error"]["reason"], "replace needs at least one entry");
  EXPECT_TRUE(check_entries_for_mode(EditMode::Append, true, "models"));

  // Giving both names is allowed as long as the values agree. When they differ the alias is
  // blamed, when neither is given the main name is, and a value of the wrong type is reported
  // under the name the caller used.
  EXPECT_EQ(aliased_text_arg({{"net_name", "GND"}, {"net", "GND"}}, "net_name", "net"), "GND");
  EXPECT_EQ(aliased_text_arg({{"net", "VCC"}}, "net_name", "net"), "VCC");
  auto differ = aliased_text_arg({{"net_name", "GND"}, {"net", "VCC"}}, "net_name", "net");
  ASSERT_FALSE(differ);
  EXPECT_EQ(answer(differ.error()),
            invalid("net", "conflicts with 'net_name'; give one, or the same value in both").dump());
  auto neither = aliased_text_arg(json::object(), "net_name", "net");
  ASSERT_FALSE(neither);
  EXPECT_EQ(answer(neither.error()), invalid("net_name", "missing; give 'net_name' or its alias 'net'").dump());
  auto typed = aliased_text_arg({{"net", 3}}, "net_name", "net");
  ASSERT_FALSE(typed);
  EXPECT_EQ(json::parse(answer(typed.error()))["message"], "Argument 'net' must be a string");

  // The first text content is the message. A list that is empty or holds only an image has no text
  // to offer, so a fixed phrase takes its place.
  EXPECT_EQ(first_error_message({}), "unknown error");
  EXPECT_EQ(first_error_message({Content::make_image("x", "image/png")}), "unknown error");
  EXPECT_EQ(first_error_message({Content::make_text("first"), Content::make_text("second")}), "first");
}

}  // namespace
