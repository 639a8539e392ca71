// Library footprint items converted into KiCad API items: the settings of the
// footprint, pads with their pad stacks, shapes, point lists, reference
// points, texts, fields and rule areas, and the refusal phrases for what the
// API cannot carry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvane_ipc/any.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_core/footprint/refresh/library_definition.hpp"

using namespace tolvane;
using namespace tolvane::core::footprint;

namespace {

namespace bt = kiapi::board::types;
namespace ct = kiapi::common::types;

// Owns the parsed tree for as long as a test looks at its root node. The tests keep each Item in a
// named local while the converters run, so the tree outlives every node taken from it.
struct Item {
  sexp::SexpTree tree;
  sexp::SexpNode node() const { return tree.root(); }
};

// Parses one S-expression and moves the tree out of the result into the Item. The text need not be
// a list: a lone word such as locked parses too, which lets the refusal cases feed bare atoms at
// the top level. A failed parse prints the offending text.
Item parse(std::string_view text) {
  auto tree = sexp::sexp_parse(text);
  EXPECT_TRUE(tree) << text;
  return Item{std::move(*tree)};
}

// Builds the record that the converters read their settings from and write their results to. The
// default version, 20241229, is late enough for a written zero to count as a value, and api =
// false makes points and fabrication properties refusals. A test that needs older rules or the
// wider API passes its own arguments.
LibraryFootprintDefinition definition(std::int64_t version = 20241229, bool api = false) {
  LibraryFootprintDefinition def;
  def.file_version = version;
  def.api_carries_points_and_fab_properties = api;
  return def;
}

// The phrase of a refused item, or "converted".
std::string outcome(std::string_view text, LibraryFootprintDefinition def = definition()) {
  // The definition came in by value, so whatever the conversion stores goes into this call's own
  // copy and no case can influence the next one.
  Item item = parse(text);
  auto r = convert_library_footprint_item(item.node(), def);
  // The success word shares one string channel with the refusal phrases, so a table can list
  // accepted and refused items side by side and compare both with a plain EXPECT_EQ.
  return r ? std::string("converted") : r.error().message();
}

// Converts a pad that the test expects to be accepted. It uses EXPECT because gtest's ASSERT
// macros return void and cannot stand in a function with a result. After a refusal the caller gets
// an empty Pad, so its own checks fail too, and the message above them tells why.
bt::Pad pad_of(std::string_view text, LibraryFootprintDefinition def = definition()) {
  Item item = parse(text);
  auto r = convert_library_pad(item.node(), def);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : bt::Pad{};
}

// Copies the repeated protobuf field into a vector, which gtest can compare and print. The order
// is kept, so a comparison checks the sorting of the layers as well as their presence.
std::vector<int> layers_of(const bt::Pad& pad) {
  return {pad.pad_stack().layers().begin(), pad.pad_stack().layers().end()};
}

// What the wildcard *.Cu expands to: the enum numbers 3 (F.Cu) to 34 (B.Cu) without a gap, 32
// layers in ascending order. Tests append other layers to it, so those must have higher numbers
// for the list to stay sorted.
std::vector<int> copper_layers() {
  std::vector<int> out;
  for (int l = 3; l <= 34; ++l) out.push_back(l);
  return out;
}

// One row of the refusal tables. api is false unless a row gives a third value, so only the rows
// about points or fabrication properties need to mention it.
struct PhraseCase {
  std::string item;
  std::string expected;
  bool api = false;
};

// One fixture serves all the tables below. Each table is a separate instantiation with its own
// prefix (Footprint, Pad, Shape, Text, RuleArea), and a new table needs a new prefix because gtest
// requires them to differ within a fixture.
class LibraryRefusalPhrase : public ::testing::TestWithParam<PhraseCase> {};

// Compares the whole phrase, so changing a single word or quote in a converter's message breaks
// its row here. The file version is the same for all rows; rules that depend on the version are
// tested separately further down.
TEST_P(LibraryRefusalPhrase, IsExact) {
  const PhraseCase& c = GetParam();
  // In the expected phrases Some("x") shows the atom that was found, and None stands for a missing
  // one or for a list in its place: (zone_connect) gives None, and so does (justify (left)). A '?'
  // replaces a name that could not be read, as for () or ((a) b).
  EXPECT_EQ(outcome(c.item, definition(20241229, c.api)), c.expected) << c.item;
}

// The top-level items, then pads, shapes, texts and rule areas.
INSTANTIATE_TEST_SUITE_P(
    Footprint, LibraryRefusalPhrase,
    ::testing::Values(
        PhraseCase{"locked", "a bare 'locked' at its top level"},
        PhraseCase{"()", "a bare '?' at its top level"},
        PhraseCase{"((a) b)", "a bare '?' at its top level"},
        PhraseCase{"(fp_curve (pts))", "a 'fp_curve', which Tolvane cannot carry yet"},
        PhraseCase{"(layer \"B.Cu\")", "a library footprint on B.Cu"},
        PhraseCase{"(layer)", "a library footprint on no layer"},
        PhraseCase{"(layer \"F.Cu\")", "converted"},
        PhraseCase{"(clearance abc)", "a 'clearance' that is not a number"},
        PhraseCase{"(clearance)", "a 'clearance' that is not a number"},
        PhraseCase{"(clearance inf)", "a 'clearance' that is not a number"},
        PhraseCase{"(solder_paste_ratio x)", "a 'solder_paste_ratio' that is not a number"},
        PhraseCase{"(zone_connect 4)", "a zone connection Some(\"4\")"},
        PhraseCase{"(zone_connect)", "a zone connection None"},
        PhraseCase{"(zone_connect 22)", "a zone connection Some(\"22\")"},
        PhraseCase{"(private_layers \"*.Cu\")", "the layer '*.Cu'"},
        PhraseCase{"(private_layers (x))", "a private layer that is not a name"},
        PhraseCase{"(net_tie_pad_groups (x))", "a net-tie group that is not text"},
        PhraseCase{"(duplicate_pad_numbers_are_jumpers maybe)",
                   "'duplicate_pad_numbers_are_jumpers' is Some(\"maybe\"), not yes or no"},
        PhraseCase{"(embedded_fonts no)", "converted"},
        PhraseCase{"(embedded_fonts yes)", "embedded fonts"},
        PhraseCase{"(embedded_fonts)", "embedded fonts"},
        PhraseCase{"(group \"\" (uuid \"x\") (members \"a\"))",
                   "a group inside the footprint, which KiCad's API cannot carry"},
        PhraseCase{"(point (at 1 2) (layer \"F.Fab\"))", "points, which KiCad's API carries only from 10.0.7"},
        PhraseCase{"(point (at 1 2) (layer \"F.Fab\"))", "converted", true},
        PhraseCase{"(fp_text user \"note\" (at 0 0) (layer \"F.Fab\") (hide yes))", "a hidden text 'note'"},
        PhraseCase{"(fp_text user \"note\" (at 0 0) (layer \"F.Fab\") (effects (font (size 1 1)) hide))",
                   "a hidden text 'note'"},
        PhraseCase{"(fp_text foo \"x\")", "an fp_text of kind 'foo'"},
        PhraseCase{"(fp_text)", "an fp_text without a kind"},
        PhraseCase{"(fp_text user)", "an fp_text without its text"},
        PhraseCase{"(fp_text reference \"REF**\")", "converted"},
        PhraseCase{"(property)", "a property without a name"},
        PhraseCase{"(property \"MPN\")", "a property without a value"},
        PhraseCase{"(property \"Datasheet\" \"x\" (foo))", "converted"},
        PhraseCase{"(zone (net 0) (layers \"F.Cu\") (polygon (pts (xy 0 0))))",
                   "a 'zone' that is not a rule area, which Tolvane cannot carry yet"},
        PhraseCase{"(tedit 5B307E4C)", "converted"},
        PhraseCase{"(autoplace_cost90 3)", "converted"}));

// Most phrases here begin with the pad's number, which is why a pad without one is refused before
// anything else. The shared readers for clearances, paste ratios and the yes/no flags of a pad
// report without that prefix. Numbers must be finite: inf, NaN and -Infinity are refused like
// words. A zone connection is prefixed and then phrased as at the top level, giving "pad '1' a
// zone connection Some(\"4\")".
INSTANTIATE_TEST_SUITE_P(
    Pad, LibraryRefusalPhrase,
    ::testing::Values(
        PhraseCase{"(pad)", "a pad without a number"},
        PhraseCase{"(pad (x) smd rect)", "a pad without a number"},
        PhraseCase{"(pad \"1\" smt rect (at 0 0) (size 1 1))", "pad '1' of type Some(\"smt\")"},
        PhraseCase{"(pad \"1\" smd)", "pad '1' of shape None"},
        PhraseCase{"(pad \"1\" smd chamfered_rect)", "pad '1' of shape Some(\"chamfered_rect\")"},
        PhraseCase{"(pad \"\" np_thru_hole circle (at 0 0) (size 1 1) (zone_connect 9))",
                   "pad '' a zone connection Some(\"9\")"},
        PhraseCase{"(pad \"1\" smd rect locked (at 0 0) (size 1 1))", "pad '1' has a bare 'locked'"},
        PhraseCase{"(pad \"1\" smd rect () (at 0 0) (size 1 1))", "pad '1' has a bare '?'"},
        PhraseCase{"(pad \"1\" smd rect (at 0) (size 1 1))", "pad '1' has an unreadable position"},
        PhraseCase{"(pad \"1\" smd rect (at 0 0) (size 1 nan))", "pad '1' has an unreadable size"},
        PhraseCase{"(pad \"1\" smd rect (at 0 0) (layers \"F.Cu\"))", "pad '1' lacks its position or size"},
        PhraseCase{"(pad \"1\" smd rect (size 1 1))", "pad '1' lacks its position or size"},
        PhraseCase{"(pad \"1\" thru_hole circle (at 0 0) (size 1 1) (drill 1 2 3))",
                   "pad '1' has a drill with more than two sizes"},
        PhraseCase{"(pad \"1\" thru_hole circle (at 0 0) (size 1 1) (drill x))",
                   "pad '1' has an unreadable drill size"},
        PhraseCase{"(pad \"1\" thru_hole circle (at 0 0) (size 1 1) (drill inf))",
                   "pad '1' has an unreadable drill size"},
        PhraseCase{"(pad \"1\" thru_hole circle (at 0 0) (size 1 1) (drill NaN))",
                   "pad '1' has an unreadable drill size"},
        PhraseCase{"(pad \"1\" thru_hole oval (at 0 0) (size 1 1) (drill oval 1 -Infinity))",
                   "pad '1' has an unreadable drill size"},
        PhraseCase{"(pad \"1\" thru_hole circle (at 0 0) (size 1 1) (drill 1 (shape x)))",
                   "pad '1' has an unreadable drill"},
        PhraseCase{"(pad \"1\" thru_hole circle (at 0 0) (size 1 1) (drill 1 (offset 0)))",
                   "pad '1' has an unreadable drill offset"},
        PhraseCase{"(pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\" (x)))",
                   "pad '1' has a layer that is not a name"},
        PhraseCase{"(pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\" \"Top\"))", "pad '1' the layer 'Top'"},
        PhraseCase{"(pad \"1\" smd roundrect (at 0 0) (size 1 1) (roundrect_rratio x))",
                   "pad '1' has an unreadable corner ratio"},
        PhraseCase{"(pad \"1\" smd roundrect (at 0 0) (size 1 1) (chamfer_ratio))",
                   "pad '1' has an unreadable chamfer ratio"},
        PhraseCase{"(pad \"1\" smd roundrect (at 0 0) (size 1 1) (chamfer top_left middle))",
                   "pad '1' has a chamfer corner Some(\"middle\")"},
        PhraseCase{"(pad \"1\" smd trapezoid (at 0 0) (size 1 1) (rect_delta 0))",
                   "pad '1' has an unreadable trapezoid delta"},
        PhraseCase{"(pad \"1\" smd rect (at 0 0) (size 1 1) (die_length))", "pad '1' has an unreadable die length"},
        PhraseCase{"(pad \"1\" smd rect (at 0 0) (size 1 1) (clearance x))", "a 'clearance' that is not a number"},
        PhraseCase{"(pad \"1\" smd rect (at 0 0) (size 1 1) (solder_paste_margin_ratio ?))",
                   "a 'solder_paste_margin_ratio' that is not a number"},
        PhraseCase{"(pad \"1\" smd rect (at 0 0) (size 1 1) (zone_connect 4))", "pad '1' a zone connection Some(\"4\")"},
        PhraseCase{"(pad \"1\" smd rect (at 0 0) (size 1 1) (thermal_bridge_width w))",
                   "pad '1' has an unreadable thermal width"},
        PhraseCase{"(pad \"1\" smd rect (at 0 0) (size 1 1) (thermal_gap))", "pad '1' has an unreadable thermal gap"},
        PhraseCase{"(pad \"1\" smd rect (at 0 0) (size 1 1) (thermal_bridge_angle inf))",
                   "pad '1' has an unreadable thermal angle"},
        PhraseCase{"(pad \"1\" thru_hole circle (at 0 0) (size 1 1) (remove_unused_layers maybe))",
                   "'remove_unused_layers' is Some(\"maybe\"), not yes or no"},
        PhraseCase{"(pad \"1\" thru_hole circle (at 0 0) (size 1 1) (keep_end_layers \"a\\\"b\"))",
                   "'keep_end_layers' is Some(\"a\\\"b\"), not yes or no"},
        PhraseCase{"(pad \"1\" smd custom (at 0 0) (size 1 1) (options (clearance convexhull) (anchor rect)))",
                   "pad '1' has the option 'clearance convexhull', which Tolvane cannot carry yet"},
        PhraseCase{"(pad \"1\" smd custom (at 0 0) (size 1 1) (options (anchor)))",
                   "pad '1' has the option 'anchor ?', which Tolvane cannot carry yet"},
        PhraseCase{"(pad \"1\" smd custom (at 0 0) (size 1 1) (primitives (gr_bbox (start 0 0) (end 1 1))))",
                   "pad '1' has the primitive 'gr_bbox', which Tolvane cannot carry yet"},
        PhraseCase{"(pad \"1\" smd custom (at 0 0) (size 1 1) (primitives (gr_line (start 0 0) (end 1 0))))",
                   "pad '1' an gr_line without a line width"},
        PhraseCase{"(pad \"1\" smd rect (at 0 0) (size 1 1) (property pad_prop_heatsink))",
                   "pad '1' has the fabrication property 'pad_prop_heatsink', which KiCad's API carries only from 10.0.7"},
        PhraseCase{"(pad \"1\" smd rect (at 0 0) (size 1 1) (property pad_prop_heatsink))", "converted", true},
        PhraseCase{"(pad \"1\" smd rect (at 0 0) (size 1 1) (property none))", "converted"},
        PhraseCase{"(pad \"1\" smd rect (at 0 0) (size 1 1) (property pad_prop_shiny))",
                   "pad '1' has the fabrication property Some(\"pad_prop_shiny\")", true},
        PhraseCase{"(pad \"1\" smd rect (at 0 0) (size 1 1) (property))", "pad '1' has the fabrication property None"},
        PhraseCase{"(pad \"1\" smd rect (at 0 0) (size 1 1) (pinfunction \"VCC\"))",
                   "pad '1' has 'pinfunction', which Tolvane cannot carry yet"}));

// The phrases name the shape by its head and use the fixed article "an", also before gr_line. A
// bare word inside a shape is shown as '?', unlike in a pad, where the word itself appears. A
// width that cannot be read counts as a missing one. The rows for points set api, since without it
// even a well-formed point is refused before its children matter.
INSTANTIATE_TEST_SUITE_P(
    Shape, LibraryRefusalPhrase,
    ::testing::Values(
        PhraseCase{"(fp_arc (start 0 0) (end 1 1) (stroke (width 0.1) (type solid)) (layer \"F.SilkS\"))",
                   "an fp_arc without a readable 'mid'"},
        PhraseCase{"(fp_line (start 0 x) (end 1 1) (width 0.1) (layer \"F.SilkS\"))",
                   "an fp_line without a readable 'start'"},
        PhraseCase{"(fp_circle (center 0 0) (end 1 0) (stroke (width 0.1) (type dash_dot_dot)) (fill maybe) "
                   "(layer \"F.Fab\"))",
                   "an fp_circle with the fill Some(\"maybe\")"},
        PhraseCase{"(fp_circle (center 0 0) (end 1 0) (width 0.1) (fill) (layer \"F.Fab\"))",
                   "an fp_circle with the fill None"},
        PhraseCase{"(fp_line (start 0 0) (end 1 0) (stroke (width 0.12) (type solid)))", "an fp_line without a layer"},
        PhraseCase{"(fp_line (start 0 0) (end 1 0) (stroke (width 0.12) (type solid)) (layer))",
                   "an fp_line without a layer name"},
        PhraseCase{"(fp_line (start 0 0) (end 1 0) (stroke (width 0.12)) (layer \"F.Silkscreen.Top\"))",
                   "the layer 'F.Silkscreen.Top'"},
        PhraseCase{"(fp_line (start 0 0) (end 1 0) (stroke (width 0.1) (color 0 0 0 0)) (layer \"F.SilkS\"))",
                   "an fp_line with a stroke 'color'"},
        PhraseCase{"(fp_line (start 0 0) (end 1 0) (stroke (width 0.1) (type wavy)) (layer \"F.SilkS\"))",
                   "an fp_line with the line style Some(\"wavy\")"},
        PhraseCase{"(fp_line (start 0 0) (end 1 0) (stroke (width 0.1) (type)) (layer \"F.SilkS\"))",
                   "an fp_line with the line style None"},
        PhraseCase{"(fp_line (start 0 0) (end 1 0) (stroke (width 0.1) solid) (layer \"F.SilkS\"))",
                   "an fp_line with a stroke '?'"},
        PhraseCase{"(fp_line (start 0 0) (end 1 0) (width abc) (layer \"F.SilkS\"))",
                   "an fp_line without a line width"},
        PhraseCase{"(fp_line (start 0 0) (end 1 0) (width 0.1) (layer \"F.SilkS\") (locked yes))",
                   "an fp_line with 'locked', which Tolvane cannot carry yet"},
        PhraseCase{"(fp_line (start 0 0) (end 1 0) (width 0.1) (layer \"F.SilkS\") locked)",
                   "an fp_line with '?', which Tolvane cannot carry yet"},
        PhraseCase{"(fp_poly (width 0.1) (layer \"F.SilkS\"))", "an fp_poly without points"},
        PhraseCase{"(fp_poly (pts (xy 0 x)) (width 0.1) (layer \"F.SilkS\"))", "an fp_poly with an unreadable point"},
        PhraseCase{"(fp_poly (pts (xy 0 0) (arc (start 0 0) (end 1 1))) (width 0.1) (layer \"F.SilkS\"))",
                   "an fp_poly with an unreadable arc"},
        PhraseCase{"(fp_poly (pts (xy 0 0) (bezier 1)) (width 0.1) (layer \"F.SilkS\"))",
                   "an fp_poly with a 'bezier' point"},
        PhraseCase{"(fp_poly (pts (xy 0 0) 7) (width 0.1) (layer \"F.SilkS\"))", "an fp_poly with a '?' point"},
        PhraseCase{"(point (at x 2))", "a point with an unreadable position", true},
        PhraseCase{"(point (at 1 2) (size))", "a point with an unreadable size", true},
        PhraseCase{"(point (at 1 2) (layer))", "a point without a layer name", true},
        PhraseCase{"(point (at 1 2) (layer \"Nowhere\"))", "the layer 'Nowhere'", true},
        PhraseCase{"(point (at 1 2) (name \"p\"))", "a point with 'name'", true},
        PhraseCase{"(point (at 1 2) x)", "a point with '?'", true},
        PhraseCase{"(point (size 1) (uuid \"u\"))", "a point without a position", true}));

// A text is named by its content, not by its field name, so the property MPN with the value X1 is
// reported as 'X1'. Yes/no flags inside effects carry the text's name in the phrase, while the
// same flag directly under the text does not: compare the two rows with (hide maybe). A flag
// accepts no other spelling, so (unlocked 1) is refused.
INSTANTIATE_TEST_SUITE_P(
    Text, LibraryRefusalPhrase,
    ::testing::Values(
        PhraseCase{"(fp_text user \"t\" (at 0 0) (layer \"F.Fab\") (effects (font (size 1 1)) (justify center)))",
                   "the text 't' has the justification Some(\"center\")"},
        PhraseCase{"(fp_text user \"t\" (at 0 0) (layer \"F.Fab\") (effects (justify (left))))",
                   "the text 't' has the justification None"},
        PhraseCase{"(fp_text user \"t\" (at 0 0) (layer \"F.Fab\") (effects (font (face \"Arial\") (size 1 1))))",
                   "the text 't' has the font setting 'face'"},
        PhraseCase{"(fp_text user \"t\" (at 0 0) (layer \"F.Fab\") (effects (font light)))",
                   "the text 't' has the font setting 'light'"},
        PhraseCase{"(fp_text user \"t\" (at 0 0) (layer \"F.Fab\") (effects (font ())))",
                   "the text 't' has the font setting '?'"},
        PhraseCase{"(fp_text user \"t\" (at 0 0) (layer \"F.Fab\") (effects (font (size 1))))",
                   "the text 't' has an unreadable size"},
        PhraseCase{"(fp_text user \"t\" (at 0 0) (layer \"F.Fab\") (effects (font (thickness x))))",
                   "the text 't' has an unreadable thickness"},
        PhraseCase{"(fp_text user \"t\" (at 0 0) (layer \"F.Fab\") (effects (font (bold maybe))))",
                   "the text 't' 'bold' is Some(\"maybe\"), not yes or no"},
        PhraseCase{"(fp_text user \"t\" (at 0 0) (layer \"F.Fab\") (effects blink))",
                   "the text 't' has the effect 'blink'"},
        PhraseCase{"(fp_text user \"t\" (at 0 0) (layer \"F.Fab\") (effects (color 1 0 0 1)))",
                   "the text 't' has the effect 'color'"},
        PhraseCase{"(fp_text user \"t\" (at 0 0) (layer \"F.Fab\") (effects ((x))))", "the text 't' has the effect '?'"},
        PhraseCase{"(fp_text user \"t\" (at 0 0) (layer \"F.SilkS\" knockout))", "the text 't' is a knockout"},
        PhraseCase{"(fp_text user \"t\" (at 0 0) (layer \"Foo.Bar\"))", "the layer 'Foo.Bar'"},
        PhraseCase{"(fp_text user \"t\" (at 0 0) (layer))", "the text 't' has no layer name"},
        PhraseCase{"(fp_text user \"t\" (at 0 0) (layer \"F.Fab\") (hide maybe))", "'hide' is Some(\"maybe\"), not yes or no"},
        PhraseCase{"(fp_text user \"t\" (at 0 0) (layer \"F.Fab\") (effects (hide maybe)))",
                   "the text 't' 'hide' is Some(\"maybe\"), not yes or no"},
        PhraseCase{"(fp_text user \"t\" (at 0 0) (layer \"F.Fab\") (unlocked 1))", "'unlocked' is Some(\"1\"), not yes or no"},
        PhraseCase{"(fp_text user \"t\" (layer \"F.Fab\"))", "the text 't' has no position"},
        PhraseCase{"(fp_text user \"t\" (at 1) (layer \"F.Fab\"))", "the text 't' has an unreadable position"},
        PhraseCase{"(fp_text user \"t\" (at 1 1))", "the text 't' has no layer"},
        PhraseCase{"(fp_text user \"t\" (at 1 1) (layer \"F.Fab\") x)", "the text 't' has '?', which Tolvane cannot carry yet"},
        PhraseCase{"(fp_text user \"t\" (at 1 1) (layer \"F.Fab\") (render_cache \"t\" 0))",
                   "the text 't' has 'render_cache', which Tolvane cannot carry yet"},
        PhraseCase{"(property \"MPN\" \"X1\" (at 0 0) (layer \"F.Fab\") (effects (font (face \"KiCad Font\"))))",
                   "the text 'X1' has the font setting 'face'"}));

// A zone is taken as a rule area by its keepout; without one it is refused in the Footprint table.
// These rows leave out the polygon on purpose or not, yet the phrase names the keepout setting, so
// a bad keepout is reported ahead of a missing outline. A setting that is absent and one that is
// empty both read as None.
INSTANTIATE_TEST_SUITE_P(
    RuleArea, LibraryRefusalPhrase,
    ::testing::Values(
        PhraseCase{"(zone (layers \"F.Cu\") (keepout (tracks allowed) (vias allowed) (pads allowed) (copperpour allowed)))",
                   "a rule area whose footprints keepout is None"},
        PhraseCase{"(zone (layers \"F.Cu\") (keepout (tracks maybe) (vias allowed) (pads allowed) (copperpour allowed) "
                   "(footprints allowed)))",
                   "a rule area whose tracks keepout is Some(\"maybe\")"},
        PhraseCase{"(zone (layers \"F.Cu\") (keepout (tracks allowed) (vias allowed) (pads allowed) (copperpour) "
                   "(footprints allowed)))",
                   "a rule area whose copperpour keepout is None"}));

// Refusals of rule-area children, on an otherwise valid keepout.
std::string rule_area(std::string_view children) {
  // The keepout stands first and gives all five settings a valid value, so only the children
  // passed in can cause a refusal.
  return "(zone (keepout (tracks allowed) (vias allowed) (pads allowed) (copperpour allowed) (footprints allowed)) " +
         std::string(children) + ")";
}

// Walks through the children of a rule area one fault at a time, with a last row that must
// convert. The rows go through convert_library_footprint_item, so they also cover the step that
// tells a rule area from other zones.
TEST(RuleAreaRefusal, NamesTheSetting) {
  // One complete polygon, with three different points. A row that carries it cannot fail for want
  // of an outline, and the row that carries it twice hits the limit of one polygon per rule area.
  const std::string square = "(polygon (pts (xy 0 0) (xy 1 0) (xy 1 1)))";
  // The priority must fit an unsigned 32-bit number: -1 is below the range, 4294967296 is one
  // above its largest value 4294967295, and a lone + has no digits, while +7 is read as 7. A
  // placement is harmless only when it says (enabled no); with enabled left out it is refused just
  // like (enabled yes).
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(layers \"F.Cu\") " + square + " " + square, "a rule area of more than one polygon"},
      {"(layers \"F.Cu\") (polygon)", "a rule area without points"},
      {"(layers \"F.Cu\") (polygon (pts (xy 0 x)))", "a rule area with an unreadable point"},
      {"(layers \"F.Cu\") (priority -1) " + square, "a rule area with an unreadable priority"},
      {"(layers \"F.Cu\") (priority 4294967296) " + square, "a rule area with an unreadable priority"},
      {"(layers \"F.Cu\") (priority +) " + square, "a rule area with an unreadable priority"},
      {"(layers \"F.Cu\") (placement (enabled yes) (sheetname \"A\")) " + square,
       "a rule area placing a sheet's parts, which Tolvane cannot carry yet"},
      {"(layers \"F.Cu\") (placement (sheetname \"A\")) " + square,
       "a rule area placing a sheet's parts, which Tolvane cannot carry yet"},
      {"(layers \"F.Cu\") (hatch diagonal 0.5) " + square, "a rule area with the hatch Some(\"diagonal\")"},
      {"(layers \"F.Cu\") (hatch edge) " + square, "a rule area with an unreadable hatch pitch"},
      {"(layers \"F.Cu\" (x)) " + square, "a rule area layer that is not a name"},
      {"(layers \"F.Cu\" \"Top\") " + square, "the layer 'Top'"},
      {"(layers \"F.Cu\") (attr x) " + square, "a rule area with 'attr', which Tolvane cannot carry yet"},
      {"(layers \"F.Cu\") x " + square, "a rule area with '?', which Tolvane cannot carry yet"},
      {square, "a rule area without its outline or layers"},
      {"(layers \"F.Cu\")", "a rule area without its outline or layers"},
      {"(layers \"F.Cu\") (placement (enabled no)) (priority +7) " + square, "converted"},
  };
  // Uses EXPECT and prints the children, so one run reports every row that differs instead of
  // stopping at the first.
  for (const auto& [children, expected] : cases) EXPECT_EQ(outcome(rule_area(children)), expected) << children;
}

// ---- footprint settings ----

TEST(FootprintSettings, OnlyHeaderItemsLeaveAnEmptyRecord) {
  // The same record goes through all the items, so a trace left by any one of them shows up in the
  // checks after the loop.
  LibraryFootprintDefinition def = definition();
  for (std::string_view item : {"(version 20240108)", "(generator \"x\")", "(layer \"F.Cu\")", "(descr \"...\")",
                                "(attr smd)", "(uuid \"u\")", "(model \"a.step\")"}) {
    // Held in a local of its own so that the tree lives until the conversion of its node is over.
    Item parsed = parse(item);
    ASSERT_TRUE(convert_library_footprint_item(parsed.node(), def)) << item;
  }
  // The lists that items can add to must all be empty: accepting a header item means skipping it,
  // not storing it as something else.
  EXPECT_TRUE(def.pads.empty() && def.graphic_shapes.empty() && def.texts.empty() && def.fields.empty() &&
              def.reference_points.empty() && def.rule_areas.empty() && def.net_tie_groups.empty() &&
              def.private_layers.empty());
  // With no zone_connect item the footprint inherits its connection, and the optional overrides
  // stay unset, which is different from being zero.
  EXPECT_EQ(def.zone_connection, bt::ZCS_INHERITED);
  EXPECT_EQ(def.value, "");
  EXPECT_FALSE(def.clearance || def.solder_mask_margin || def.solder_paste);
}

// Shows how a length in millimetres becomes whole nanometres, and when a zero counts. Before
// version 20240202 a zero means "not set"; from that version on it is a real override of 0. A
// value other than zero is kept in old files too, as 0.25 in 20221018 gives 250000.
TEST(FootprintSettings, OverridesFollowTheFileVersion) {
  struct Case {
    std::string item;
    std::int64_t version;
    std::optional<std::int64_t> clearance;
  };
  // The small values fix the rounding as half away from zero: 0.0000025 mm is 2.5 nm and becomes
  // 3, and -0.0000005 mm is -0.5 nm and becomes -1. Values beyond the 64-bit range stop at its
  // limits instead of overflowing, so 1e300 gives the largest number and -1e300 the smallest.
  for (const Case& c : std::vector<Case>{{"(clearance 0)", 20240201, std::nullopt},
                                         {"(clearance 0)", 20240202, 0},
                                         {"(clearance 0.25)", 20221018, 250000},
                                         {"(clearance 0.0000025)", 20241229, 3},
                                         {"(clearance -0.0000005)", 20241229, -1},
                                         {"(clearance 1e300)", 20241229, std::numeric_limits<std::int64_t>::max()},
                                         {"(clearance -1e300)", 20241229, std::numeric_limits<std::int64_t>::min()}}) {
    LibraryFootprintDefinition def = definition(c.version);
    def.clearance = 99;  // replaced, also by an unset result
    Item item = parse(c.item);
    ASSERT_TRUE(convert_library_footprint_item(item.node(), def)) << c.item;
    EXPECT_EQ(def.clearance, c.clearance) << c.item << " in " << c.version;
  }

  // The same rule for the other overrides, in a file old enough for zero to mean unset. All items
  // share one record, so the margin and the ratio of the paste have to end up in the same
  // solder_paste.
  LibraryFootprintDefinition def = definition(20221018);
  for (std::string_view item : {"(solder_mask_margin 0)", "(solder_paste_margin 0)", "(solder_paste_ratio -0.1)",
                                "(zone_connect 2)", "(duplicate_pad_numbers_are_jumpers)"}) {
    Item parsed = parse(item);
    ASSERT_TRUE(convert_library_footprint_item(parsed.node(), def)) << item;
  }
  EXPECT_FALSE(def.solder_mask_margin);
  ASSERT_TRUE(def.solder_paste);  // created by the paste item even though its value is unset
  EXPECT_FALSE(def.solder_paste->margin);
  // The ratio is a plain factor, so it is stored as written and not scaled to nanometres as the
  // margins are.
  EXPECT_EQ(def.solder_paste->margin_ratio, -0.1);
  // The number 2 selects the full connection. The pad tests below cover 1 for thermal and 3 for
  // thermal on plated holes only, and the refusal tables show that 4 is out of range.
  EXPECT_EQ(def.zone_connection, bt::ZCS_FULL);
  // A flag written without a value counts as yes.
  EXPECT_TRUE(def.duplicate_pad_numbers_are_jumpers);
}

// Feeds several items into one record, where the order matters: later items meet what earlier ones
// stored. It covers lists that grow, a value that is replaced, and the split between the
// footprint's value and its user fields.
TEST(FootprintSettings, ListsValueAndFields) {
  LibraryFootprintDefinition def = definition();
  // The empty net_tie_pad_groups comes after the filled one and must not clear it. The value is
  // given twice, first as an old fp_text and then as a property, to show which one stays.
  for (std::string_view item :
       {"(net_tie_pad_groups \"1, 2\" \"3 4\")", "(net_tie_pad_groups)", "(private_layers)",
        "(private_layers \"F.Fab\" \"User.10\")", "(fp_text value \"10k\" (at 0 0) (layer \"F.Fab\"))",
        "(property \"Value\" \"22k\" (at 0 0) (layer \"F.Fab\"))",
        "(property \"MPN\" \"X1\" (at 0 0 0) (layer \"F.Fab\") (hide yes) (effects (font (size 1 1) (thickness 0.15))))",
        "(property \"value\" \"lower\" (at 0 0) (layer \"F.Fab\"))"}) {
    Item parsed = parse(item);
    auto r = convert_library_footprint_item(parsed.node(), def);
    ASSERT_TRUE(r) << item << ": " << r.error().message();
  }
  // Each string is one group, and its pad numbers are separated by commas, blanks or both: "1, 2"
  // gives 1 and 2 without an empty entry between them, and "3 4" gives 3 and 4.
  EXPECT_EQ(def.net_tie_groups, (std::vector<std::vector<std::string>>{{"1", "2"}, {"3", "4"}}));
  // The enum numbers of F.Fab and User.10, in that order.
  EXPECT_EQ(def.private_layers, (std::vector<std::int32_t>{52, 63}));
  // The property came after the fp_text and replaced its 10k.
  EXPECT_EQ(def.value, "22k");
  // The property "Value" is not among the user fields, so only MPN and the lower-case "value" are
  // left. ASSERT keeps the indexing below from running past a shorter list.
  ASSERT_EQ(def.fields.size(), 2u);
  EXPECT_EQ(def.fields[0].name, "MPN");
  EXPECT_EQ(def.fields[0].text.text().text(), "X1");
  EXPECT_FALSE(def.fields[0].visible);  // stored, but hidden
  EXPECT_EQ(def.fields[1].name, "value");  // names are case-sensitive
  EXPECT_TRUE(def.fields[1].visible);
}

// ---- pads ----

TEST(LibraryPad, SmdPadFieldByField) {
  // A plain pad with nothing optional, so the checks below show both what is copied from the text
  // and which defaults the converter fills in. Coordinates are millimetres in the file and
  // nanometres in the message: 1.5 becomes 1500000.
  bt::Pad pad = pad_of("(pad \"1\" smd rect (at 1 2) (size 1.5 0.6) (layers \"F.Cu\" \"F.Paste\" \"F.Mask\"))");
  EXPECT_EQ(pad.number(), "1");
  EXPECT_EQ(pad.type(), bt::PT_SMD);
  EXPECT_EQ(pad.position().x_nm(), 1000000);
  EXPECT_EQ(pad.position().y_nm(), 2000000);
  // Presence is checked, not a value: an override that was sent as 0 would mean no clearance at
  // all, while a missing one leaves the choice to the board.
  EXPECT_FALSE(pad.has_copper_clearance_override());
  EXPECT_FALSE(pad.has_pad_to_die_length());
  EXPECT_EQ(pad.fab_property(), bt::PFP_NONE);
  const bt::PadStack& stack = pad.pad_stack();
  EXPECT_EQ(stack.type(), bt::PST_NORMAL);
  // F.Cu, F.Paste and F.Mask as enum numbers, in ascending order.
  EXPECT_EQ(layers_of(pad), (std::vector<int>{3, 38, 42}));
  EXPECT_EQ(stack.angle().value_degrees(), 0);
  // The span of the drill is filled in from front to back copper even though a surface-mount pad
  // has no hole; the diameter of 0 is what says so.
  EXPECT_EQ(stack.drill().start_layer(), bt::BL_F_Cu);
  EXPECT_EQ(stack.drill().end_layer(), bt::BL_B_Cu);
  EXPECT_EQ(stack.drill().diameter().x_nm(), 0);
  EXPECT_EQ(stack.drill().diameter().y_nm(), 0);
  EXPECT_EQ(stack.drill().shape(), bt::DS_CIRCLE);
  EXPECT_EQ(stack.unconnected_layer_removal(), bt::ULR_KEEP);
  // In a normal stack a single entry, on F.Cu, describes the copper shape, so the tests below read
  // the shape, size and offset from copper_layers(0).
  ASSERT_EQ(stack.copper_layers_size(), 1);
  const bt::PadStackLayer& layer = stack.copper_layers(0);
  EXPECT_EQ(layer.layer(), bt::BL_F_Cu);
  EXPECT_EQ(layer.shape(), bt::PSS_RECTANGLE);
  EXPECT_EQ(layer.size().x_nm(), 1500000);
  EXPECT_EQ(layer.size().y_nm(), 600000);
  // The corner and chamfer ratios carry their defaults, 0.25 and 0.2, although a rectangle uses
  // neither.
  EXPECT_EQ(layer.corner_rounding_ratio(), 0.25);
  EXPECT_EQ(layer.chamfer_ratio(), 0.2);
  EXPECT_FALSE(layer.has_chamfered_corners());
  EXPECT_EQ(layer.custom_anchor_shape(), bt::PSS_CIRCLE);
  EXPECT_FALSE(layer.has_trapezoid_delta());
  EXPECT_EQ(layer.offset().x_nm(), 0);
  EXPECT_EQ(layer.offset().y_nm(), 0);
  // The outer layers appear only when the pad has a mask or paste setting of its own, and they
  // come for both sides at once.
  EXPECT_FALSE(stack.has_front_outer_layers());
  EXPECT_FALSE(stack.has_back_outer_layers());
  EXPECT_EQ(stack.zone_settings().zone_connection(), bt::ZCS_INHERITED);
  // The default angle of the thermal spokes follows the shape: 90 degrees here, 45 for a circle.
  // Width and gap have no such default and stay unset.
  EXPECT_EQ(stack.zone_settings().thermal_spokes().angle().value_degrees(), 90);
  EXPECT_FALSE(stack.zone_settings().thermal_spokes().has_width());
  EXPECT_FALSE(stack.zone_settings().thermal_spokes().has_gap());
}

// Covers what each pad type makes of its drill. A missing drill does not mean the same everywhere:
// a plated hole gets a diameter of 1 nm, an unplated one 0, and a surface-mount pad has 0 even
// when a drill is written.
TEST(LibraryPad, ThroughHolePadAndItsDefaultDrills) {
  bt::Pad pad = pad_of("(pad \"1\" thru_hole circle (at 0 0 90) (size 1.7 1.7) (drill 1) (layers \"*.Cu\" \"*.Mask\"))");
  // The 32 copper layers, then 41 and 42 for the two sides of *.Mask, which makes the 34 layers
  // checked below.
  std::vector<int> expected = copper_layers();
  expected.push_back(41);
  expected.push_back(42);
  EXPECT_EQ(layers_of(pad), expected);
  EXPECT_EQ(pad.pad_stack().layers_size(), 34);
  EXPECT_EQ(pad.pad_stack().angle().value_degrees(), 90);
  // One drill size is used for both axes, which also makes the shape a circle.
  EXPECT_EQ(pad.pad_stack().drill().diameter().x_nm(), 1000000);
  EXPECT_EQ(pad.pad_stack().drill().diameter().y_nm(), 1000000);
  EXPECT_EQ(pad.pad_stack().drill().shape(), bt::DS_CIRCLE);
  EXPECT_EQ(pad.pad_stack().zone_settings().thermal_spokes().angle().value_degrees(), 45);

  // No drill item at all on a plated pad. The smallest length above zero takes its place, so the
  // pad still has a hole.
  bt::Pad no_drill = pad_of("(pad \"1\" thru_hole circle (at 0 0) (size 1.7 1.7) (layers \"*.Cu\"))");
  EXPECT_EQ(no_drill.pad_stack().drill().diameter().x_nm(), 1);
  EXPECT_EQ(no_drill.pad_stack().drill().diameter().y_nm(), 1);
  // The number may be an empty string, as is usual for mounting holes; only a missing number is
  // refused.
  bt::Pad npth = pad_of("(pad \"\" np_thru_hole circle (at 0 0) (size 1.7 1.7) (layers \"*.Cu\"))");
  EXPECT_EQ(npth.number(), "");
  EXPECT_EQ(npth.type(), bt::PT_NPTH);
  EXPECT_EQ(npth.pad_stack().drill().diameter().x_nm(), 0);
  EXPECT_EQ(npth.pad_stack().drill().diameter().y_nm(), 0);
  // A surface-mount pad has no hole whatever its drill says; the offset stays.
  bt::Pad smd = pad_of("(pad \"1\" smd rect (at 0 0) (size 1 1) (drill 0.5 (offset 0.1 -0.2)) (layers \"F.Cu\"))");
  EXPECT_EQ(smd.pad_stack().drill().diameter().x_nm(), 0);
  EXPECT_EQ(smd.pad_stack().copper_layers(0).offset().x_nm(), 100000);
  EXPECT_EQ(smd.pad_stack().copper_layers(0).offset().y_nm(), -200000);
  // The pad type that the file calls connect is an edge connector in the API.
  EXPECT_EQ(pad_of("(pad \"1\" connect rect (at 0 0) (size 1 1) (drill 1))").type(), bt::PT_EDGE_CONNECTOR);
}

// In (drill oval 1 2 ...) the first size is the width and the second the height. The offset is
// written inside the drill but moves the copper, so it is found on the copper layer and not on the
// drill.
TEST(LibraryPad, OblongDrillWithOffset) {
  bt::Pad pad = pad_of("(pad \"1\" thru_hole oval (at 0 0) (size 2 3) (drill oval 1 2 (offset 0.1 0)) (layers \"*.Cu\"))");
  const bt::PadStack& stack = pad.pad_stack();
  EXPECT_EQ(stack.drill().diameter().x_nm(), 1000000);
  EXPECT_EQ(stack.drill().diameter().y_nm(), 2000000);
  EXPECT_EQ(stack.drill().shape(), bt::DS_OBLONG);
  EXPECT_EQ(stack.copper_layers(0).offset().x_nm(), 100000);
  EXPECT_EQ(stack.copper_layers(0).offset().y_nm(), 0);
  EXPECT_EQ(stack.copper_layers(0).shape(), bt::PSS_OVAL);
  // An oval pad takes the spoke angle of a rectangle, not the 45 degrees of a circle.
  EXPECT_EQ(stack.zone_settings().thermal_spokes().angle().value_degrees(), 90);
}

// Layers are collected as a set: a name that comes twice, or once by name and once through a
// wildcard, gives one entry, and the result is ascending whatever the order in the file.
TEST(LibraryPad, LayersAreSortedOnce) {
  EXPECT_EQ(layers_of(pad_of("(pad \"1\" thru_hole circle (at 0 0) (size 1 1) (layers \"F.Cu\" \"F.Cu\" \"*.Cu\"))")),
            copper_layers());
  // Several layers items add up, and an empty one changes nothing. Here F&B.Cu gives 3 and 34,
  // *.Paste 37 and 38, *.SilkS 39 and 40, and F.Mask, given twice, one 42.
  EXPECT_EQ(layers_of(pad_of("(pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Mask\") (layers \"F&B.Cu\" "
                             "\"*.Paste\" \"*.SilkS\" \"F.Mask\") (layers))")),
            (std::vector<int>{3, 34, 37, 38, 39, 40, 42}));
}

// A roundrect in the file becomes a chamfered rectangle when its chamfer ratio is above zero or
// when at least one corner is named. Either is enough: the first row has no corners, and the
// fourth names corners without a ratio.
TEST(LibraryPad, ChamfersDecideTheShape) {
  struct Case {
    std::string children;
    bt::PadStackShape shape;
    // Top left, top right, bottom left, bottom right. An unset value means that the message has no
    // corners at all, which differs from four times false: an empty (chamfer) creates the corners
    // but names none, and the shape stays a roundrect.
    std::optional<std::array<bool, 4>> corners;
  };
  for (const Case& c : std::vector<Case>{
           {"(chamfer_ratio 0.25)", bt::PSS_CHAMFEREDRECT, std::nullopt},
           {"(chamfer_ratio 0)", bt::PSS_ROUNDRECT, std::nullopt},
           {"(chamfer_ratio 0.3) (chamfer top_left)", bt::PSS_CHAMFEREDRECT, std::array{true, false, false, false}},
           {"(chamfer bottom_right top_right)", bt::PSS_CHAMFEREDRECT, std::array{false, true, false, true}},
           {"(chamfer)", bt::PSS_ROUNDRECT, std::array{false, false, false, false}},
       }) {
    // The corner ratio is the same in all rows, so the check below shows that chamfers leave the
    // rounding alone.
    bt::Pad pad = pad_of("(pad \"1\" smd roundrect (at 0 0) (size 1 1) (roundrect_rratio 0.1) " + c.children + ")");
    const bt::PadStackLayer& layer = pad.pad_stack().copper_layers(0);
    EXPECT_EQ(layer.shape(), c.shape) << c.children;
    EXPECT_EQ(layer.corner_rounding_ratio(), 0.1);
    // The presence has to match before the corners are read. ASSERT stops the test here, as
    // reading absent corners would only return protobuf's all-false default.
    ASSERT_EQ(layer.has_chamfered_corners(), c.corners.has_value()) << c.children;
    if (c.corners) {
      const auto& k = layer.chamfered_corners();
      EXPECT_EQ((std::array{k.top_left(), k.top_right(), k.bottom_left(), k.bottom_right()}), *c.corners)
          << c.children;
    }
  }
}

// A rect_delta on any other shape is accepted but not passed on. On the trapezoid both parts keep
// their sign, so -0.05 becomes -50000.
TEST(LibraryPad, TrapezoidDeltaOnlyOnATrapezoid) {
  bt::Pad rect = pad_of("(pad \"1\" smd rect (at 0 0) (size 1 1) (rect_delta 0.1 0))");
  EXPECT_FALSE(rect.pad_stack().copper_layers(0).has_trapezoid_delta());
  bt::Pad trapezoid = pad_of("(pad \"1\" smd trapezoid (at 0 0) (size 1 1) (rect_delta 0.1 -0.05))");
  ASSERT_TRUE(trapezoid.pad_stack().copper_layers(0).has_trapezoid_delta());
  EXPECT_EQ(trapezoid.pad_stack().copper_layers(0).trapezoid_delta().x_nm(), 100000);
  EXPECT_EQ(trapezoid.pad_stack().copper_layers(0).trapezoid_delta().y_nm(), -50000);
}

// Follows the clearance, mask and paste overrides through three pads: zeros in an old file, zeros
// in the first version where they count, and a pad that has a paste ratio alone.
TEST(LibraryPad, OverridesAndOuterLayers) {
  bt::Pad old_zero = pad_of("(pad \"1\" smd rect (at 0 0) (size 1 1) (solder_mask_margin 0) (clearance 0))",
                            definition(20221018));
  EXPECT_FALSE(old_zero.has_copper_clearance_override());
  ASSERT_TRUE(old_zero.pad_stack().has_front_outer_layers());  // the item was given
  ASSERT_TRUE(old_zero.pad_stack().has_back_outer_layers());
  // The old zero created the outer layers but set no margin in them. Paste was not mentioned, so
  // its settings are absent altogether.
  EXPECT_FALSE(old_zero.pad_stack().front_outer_layers().solder_mask_settings().has_solder_mask_margin());
  EXPECT_FALSE(old_zero.pad_stack().front_outer_layers().has_solder_paste_settings());

  // Version 20240202 is the first in which a zero is a real value, so the clearance and the mask
  // margin must now be present and 0.
  bt::Pad current = pad_of(
      "(pad \"1\" smd rect (at 0 0) (size 1 1) (solder_mask_margin 0) (clearance 0) (solder_paste_margin -0.02) "
      "(solder_paste_margin_ratio -0.1) (die_length 1.5))",
      definition(20240202));
  ASSERT_TRUE(current.has_copper_clearance_override());
  EXPECT_EQ(current.copper_clearance_override().value_nm(), 0);
  EXPECT_EQ(current.pad_to_die_length().value_nm(), 1500000);
  // The file has one margin for the pad while the API has one for each side, so the same settings
  // must be found on the front and on the back.
  for (const bt::PadStackOuterLayer* outer :
       {&current.pad_stack().front_outer_layers(), &current.pad_stack().back_outer_layers()}) {
    ASSERT_TRUE(outer->solder_mask_settings().has_solder_mask_margin());
    EXPECT_EQ(outer->solder_mask_settings().solder_mask_margin().value_nm(), 0);
    EXPECT_EQ(outer->solder_paste_settings().solder_paste_margin().value_nm(), -20000);
    EXPECT_EQ(outer->solder_paste_settings().solder_paste_margin_ratio().value(), -0.1);
    // The converter sets no mask mode, and 0 is what protobuf returns for an enum that was left
    // alone.
    EXPECT_EQ(outer->solder_mask_mode(), 0);
  }

  // Each paste setting is present on its own: the ratio alone must bring neither a paste margin
  // nor a mask margin of 0 with it.
  bt::Pad paste_ratio_only = pad_of("(pad \"1\" smd rect (at 0 0) (size 1 1) (solder_paste_margin_ratio 0.05))");
  const auto& outer = paste_ratio_only.pad_stack().front_outer_layers();
  EXPECT_FALSE(outer.solder_mask_settings().has_solder_mask_margin());
  EXPECT_FALSE(outer.solder_paste_settings().has_solder_paste_margin());
  EXPECT_EQ(outer.solder_paste_settings().solder_paste_margin_ratio().value(), 0.05);
}

// Covers the zone settings and the two flags that together decide what happens to unused copper
// layers. remove_unused_layers switches the removal on, and keep_end_layers only limits it, so the
// second flag has no effect alone.
TEST(LibraryPad, ZoneThermalAndLayerRemoval) {
  bt::Pad pad = pad_of(
      "(pad \"1\" thru_hole rect (at 0 0) (size 1 1) (drill 0.6) (zone_connect 1) (thermal_bridge_width 0.3) "
      "(thermal_gap 0.25) (thermal_bridge_angle 30) (remove_unused_layers) (keep_end_layers yes))");
  const bt::PadStack& stack = pad.pad_stack();
  EXPECT_EQ(stack.zone_settings().zone_connection(), bt::ZCS_THERMAL);
  EXPECT_EQ(stack.zone_settings().thermal_spokes().width().value_nm(), 300000);
  EXPECT_EQ(stack.zone_settings().thermal_spokes().gap().value_nm(), 250000);
  // An angle in the file wins over the default from the shape, which would be 90 for this
  // rectangle.
  EXPECT_EQ(stack.zone_settings().thermal_spokes().angle().value_degrees(), 30);
  // remove_unused_layers stands without a value here and counts as yes.
  EXPECT_EQ(stack.unconnected_layer_removal(), bt::ULR_REMOVE_EXCEPT_START_AND_END);
  EXPECT_EQ(pad_of("(pad \"1\" thru_hole rect (at 0 0) (size 1 1) (remove_unused_layers yes) (keep_end_layers no))")
                .pad_stack()
                .unconnected_layer_removal(),
            bt::ULR_REMOVE);
  // Only keep_end_layers is given: nothing is removed, so all layers are kept.
  EXPECT_EQ(pad_of("(pad \"1\" thru_hole rect (at 0 0) (size 1 1) (keep_end_layers yes))").pad_stack()
                .unconnected_layer_removal(),
            bt::ULR_KEEP);
  EXPECT_EQ(pad_of("(pad \"1\" smd rect (at 0 0) (size 1 1) (zone_connect 3))").pad_stack().zone_settings()
                .zone_connection(),
            bt::ZCS_PTH_THERMAL);
}

// A custom pad is an anchor shape plus a list of drawn primitives. The primitives go through the
// same shape reading as the footprint's own graphics, in the order of the file, but may leave out
// their layer.
TEST(LibraryPad, CustomPadPrimitivesAndAnchor) {
  bt::Pad pad = pad_of(
      "(pad \"1\" smd custom (at 0 0) (size 0.5 0.5) (layers \"F.Cu\") (options (clearance outline) (anchor circle)) "
      "(primitives (gr_poly (pts (xy 0 0) (xy 1 0) (xy 1 1)) (width 0) (fill yes)) "
      "(gr_line (start 0 0) (end 1 0) (width 0.2) (layer \"B.Cu\"))))");
  const bt::PadStackLayer& layer = pad.pad_stack().copper_layers(0);
  EXPECT_EQ(layer.shape(), bt::PSS_CUSTOM);
  EXPECT_EQ(layer.custom_anchor_shape(), bt::PSS_CIRCLE);
  ASSERT_EQ(layer.custom_shapes_size(), 2);
  EXPECT_EQ(layer.custom_shapes(0).layer(), bt::BL_F_Cu);  // primitives may leave out their layer
  // The polygon has a line width of 0 and is drawn by its fill alone, so losing the fill would
  // make it disappear.
  EXPECT_EQ(layer.custom_shapes(0).shape().attributes().fill().fill_type(), ct::GFT_FILLED);
  EXPECT_EQ(layer.custom_shapes(0).shape().polygon().polygons(0).outline().nodes_size(), 3);
  EXPECT_EQ(layer.custom_shapes(1).layer(), bt::BL_B_Cu);
  // For a custom pad the anchor decides the default spoke angle: 45 for the circle here and 90 for
  // the rectangle below.
  EXPECT_EQ(pad.pad_stack().zone_settings().thermal_spokes().angle().value_degrees(), 45);

  bt::Pad rect_anchor = pad_of("(pad \"1\" smd custom (at 0 0) (size 0.5 0.5) (options (anchor rect)))");
  EXPECT_EQ(rect_anchor.pad_stack().copper_layers(0).custom_anchor_shape(), bt::PSS_RECTANGLE);
  EXPECT_EQ(rect_anchor.pad_stack().zone_settings().thermal_spokes().angle().value_degrees(), 90);
}

// The names in the file and the enum values of the API, pair by pair. The definition has api set,
// because without it every property except none is refused.
TEST(LibraryPad, FabricationPropertiesFromTheirApiLevel) {
  const std::vector<std::pair<std::string, bt::PadFabricationProperty>> table = {
      {"none", bt::PFP_NONE},
      {"pad_prop_bga", bt::PFP_BGA},
      {"pad_prop_fiducial_glob", bt::PFP_FIDUCIAL_GLOBAL},
      {"pad_prop_fiducial_loc", bt::PFP_FIDUCIAL_LOCAL},
      {"pad_prop_testpoint", bt::PFP_TESTPOINT},
      {"pad_prop_heatsink", bt::PFP_HEATSINK},
      {"pad_prop_castellated", bt::PFP_CASTELLATED},
      {"pad_prop_mechanical", bt::PFP_MECHANICAL},
      {"pad_prop_pressfit", bt::PFP_PRESSFIT}};
  for (const auto& [text, value] : table) {
    EXPECT_EQ(pad_of("(pad \"1\" smd rect (at 0 0) (size 1 1) (property " + text + "))", definition(20241229, true))
                  .fab_property(),
              value)
        << text;
  }
}

// ---- shapes, point lists and reference points ----

bt::BoardGraphicShape shape_of(std::string_view text) {
  Item item = parse(text);
  // With false as the second argument a shape must name its layer, as the test of primitives
  // without a layer shows below.
  auto r = convert_graphic_shape(item.node(), false);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : bt::BoardGraphicShape{};
}

// One shape of each kind, with the line styles and fills spread over them so that most style names
// are seen once.
TEST(LibraryShape, OneOfEachKind) {
  bt::BoardGraphicShape line =
      shape_of("(fp_line (start 0 0) (end 1 0) (stroke (width 0.12) (type solid)) (layer \"F.SilkS\"))");
  ASSERT_TRUE(line.shape().has_segment());
  EXPECT_EQ(line.shape().segment().end().x_nm(), 1000000);
  EXPECT_EQ(line.shape().attributes().stroke().width().value_nm(), 120000);
  EXPECT_EQ(line.shape().attributes().stroke().style(), ct::SLS_SOLID);
  EXPECT_EQ(line.shape().attributes().fill().fill_type(), ct::GFT_UNFILLED);
  EXPECT_EQ(line.layer(), bt::BL_F_SilkS);
  // The older form gives the width directly, without a stroke. The width is read the same way, but
  // as no style was written the API gets its default style and not a solid line.
  bt::BoardGraphicShape old_line = shape_of("(fp_line (start 0 0) (end 1 0) (width 0.12) (layer \"F.SilkS\"))");
  EXPECT_EQ(old_line.shape().attributes().stroke().width().value_nm(), 120000);
  EXPECT_EQ(old_line.shape().attributes().stroke().style(), ct::SLS_DEFAULT);

  bt::BoardGraphicShape rect =
      shape_of("(fp_rect (start 1 1) (end -1 -1) (stroke (width 0.05) (type dot)) (fill solid) (layer \"F.CrtYd\"))");
  ASSERT_TRUE(rect.shape().has_rectangle());
  // The start goes to top_left and the end to bottom_right.
  EXPECT_EQ(rect.shape().rectangle().top_left().x_nm(), 1000000);  // as written, not normalised
  EXPECT_EQ(rect.shape().rectangle().bottom_right().y_nm(), -1000000);
  EXPECT_EQ(rect.shape().attributes().stroke().style(), ct::SLS_DOT);
  EXPECT_EQ(rect.shape().attributes().fill().fill_type(), ct::GFT_FILLED);

  bt::BoardGraphicShape arc = shape_of(
      "(fp_arc (start 0 0) (mid 0.5 0.5) (end 1 0) (stroke (width 0.1) (type dash_dot)) (layer \"F.Fab\"))");
  ASSERT_TRUE(arc.shape().has_arc());
  EXPECT_EQ(arc.shape().arc().mid().y_nm(), 500000);
  EXPECT_EQ(arc.shape().attributes().stroke().style(), ct::SLS_DASHDOT);

  bt::BoardGraphicShape circle = shape_of(
      "(fp_circle (center 0 0) (end 1 0) (stroke (width 0.1) (type dash_dot_dot)) (fill none) (layer \"F.Fab\"))");
  ASSERT_TRUE(circle.shape().has_circle());
  // The file gives a circle by its centre and a point on its rim, and the API takes the same two
  // points, so no radius has to be computed.
  EXPECT_EQ(circle.shape().circle().radius_point().x_nm(), 1000000);
  EXPECT_EQ(circle.shape().attributes().stroke().style(), ct::SLS_DASHDOTDOT);

  bt::BoardGraphicShape poly = shape_of(
      "(fp_poly (pts (xy 0 0) (xy 1 0) (xy 1 1)) (stroke (width 0) (type solid)) (fill solid) (layer \"F.Cu\"))");
  ASSERT_TRUE(poly.shape().has_polygon());
  ASSERT_EQ(poly.shape().polygon().polygons_size(), 1);
  EXPECT_TRUE(poly.shape().polygon().polygons(0).outline().closed());
  EXPECT_EQ(poly.shape().polygon().polygons(0).outline().nodes_size(), 3);
  EXPECT_EQ(poly.shape().polygon().polygons(0).holes_size(), 0);
  // A width of 0 is sent as a present value. A shape without any width is refused, so the two
  // cases must not be mixed up.
  EXPECT_TRUE(poly.shape().attributes().stroke().has_width());
  EXPECT_EQ(poly.shape().attributes().stroke().width().value_nm(), 0);
  EXPECT_EQ(poly.shape().attributes().fill().fill_type(), ct::GFT_FILLED);
  EXPECT_EQ(poly.layer(), bt::BL_F_Cu);
}

// Sends the same line through both entry points: as a pad primitive it falls back to front copper,
// as a footprint shape it is refused. The fallback must therefore not move into the shared shape
// reading.
TEST(LibraryShape, PrimitiveWithoutLayerIsOnFrontCopper) {
  Item line = parse("(gr_line (start 0 0) (end 1 0) (width 0.1))");
  auto primitive = convert_pad_primitive(line.node());
  ASSERT_TRUE(primitive) << primitive.error().message();
  EXPECT_EQ(primitive->layer(), bt::BL_F_Cu);
  auto own = convert_graphic_shape(line.node(), false);
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "an gr_line without a layer");
}

// An arc in a point list is one node holding its three points, not a row of short segments, so the
// xy and the arc make two nodes.
TEST(LibraryShape, PointListWithArc) {
  Item pts = parse("(pts (xy 0 0) (arc (start 1 0) (mid 2 1) (end 1 2)))");
  auto set = read_point_list(pts.node());
  ASSERT_TRUE(set) << set.error().message();
  const ct::PolyLine& outline = set->polygons(0).outline();
  ASSERT_EQ(outline.nodes_size(), 2);
  EXPECT_TRUE(outline.nodes(0).has_point());
  ASSERT_TRUE(outline.nodes(1).has_arc());
  EXPECT_EQ(outline.nodes(1).arc().mid().x_nm(), 2000000);
  EXPECT_EQ(outline.nodes(1).arc().end().y_nm(), 2000000);
  // An empty list is no error for the reader itself: it returns one closed polygon without nodes.
  // Refusing a polygon that has no pts item is up to its callers.
  Item empty = parse("(pts)");
  auto none = read_point_list(empty.node());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->polygons(0).outline().closed());
  EXPECT_EQ(none->polygons(0).outline().nodes_size(), 0);
}

// Only the position is required. Layer and size may be missing, and the uuid is accepted without
// being checked here.
TEST(LibraryShape, ReferencePoint) {
  Item point = parse("(point (at 1 2) (size 0.5) (layer \"F.Fab\") (uuid \"u\"))");
  auto converted = convert_reference_point(point.node());
  ASSERT_TRUE(converted) << converted.error().message();
  EXPECT_EQ(converted->position().x_nm(), 1000000);
  EXPECT_EQ(converted->position().y_nm(), 2000000);
  EXPECT_EQ(converted->size().value_nm(), 500000);
  EXPECT_EQ(converted->layer(), bt::BL_F_Fab);
  Item bare = parse("(point (at 1 2))");
  auto no_layer = convert_reference_point(bare.node());
  ASSERT_TRUE(no_layer);
  // No layer is made up for a point that names none; 0 is the value of an enum field that was
  // never set.
  EXPECT_EQ(no_layer->layer(), 0);
  EXPECT_FALSE(no_layer->has_size());
}

// ---- texts ----

TEST(LibraryText, UserTextFieldByField) {
  // The font size is written as height and then width, while the API wants x and then y. So (size
  // 1 0.8) must come out as x 800000 and y 1000000; equal numbers would hide a swap.
  Item item = parse("(fp_text user \"note\" (at 0 2.5 90) (layer \"F.Fab\") (effects (font (size 1 0.8) (thickness 0.12))))");
  auto text = convert_text_item(item.node(), "note");
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_TRUE(text->visible);
  const ct::Text& body = text->text.text();
  EXPECT_EQ(body.text(), "note");
  EXPECT_EQ(body.position().x_nm(), 0);
  EXPECT_EQ(body.position().y_nm(), 2500000);
  EXPECT_EQ(text->text.layer(), bt::BL_F_Fab);
  const ct::TextAttributes& a = body.attributes();
  EXPECT_EQ(a.angle().value_degrees(), 90);
  EXPECT_EQ(a.size().x_nm(), 800000);
  EXPECT_EQ(a.size().y_nm(), 1000000);
  EXPECT_EQ(a.stroke_width().value_nm(), 120000);
  EXPECT_EQ(a.horizontal_alignment(), ct::HA_CENTER);
  EXPECT_EQ(a.vertical_alignment(), ct::VA_CENTER);
  EXPECT_FALSE(a.mirrored() || a.italic() || a.bold() || a.underlined());
  // keep_upright is on because the text is not unlocked. The API flag and the file's flag run in
  // opposite directions.
  EXPECT_TRUE(a.keep_upright() && a.visible() && a.multiline());
  EXPECT_EQ(a.line_spacing(), 1.0);
  EXPECT_EQ(body.hyperlink(), "");
  EXPECT_FALSE(text->text.knockout());
}

// Each row adds one group of settings to the same text and lists the complete result, so a setting
// that spills over into another one is noticed. The first row adds nothing and gives the defaults:
// centred, upright, 1 mm high and wide, with a stroke of 0.15 mm.
TEST(LibraryText, DefaultsJustifyFontAndUprightness) {
  struct Case {
    std::string children;
    ct::HorizontalAlignment h;
    ct::VerticalAlignment v;
    bool mirrored, bold, italic, upright;
    std::int64_t width, height, stroke;
  };
  // bold and italic may be bare words or lists with yes or no. (size 2 3) is height 2 and width 3,
  // hence the larger number in the width column. In the last row unlocked comes twice and the
  // later no wins, so the text is upright again.
  for (const Case& c : std::vector<Case>{
           {"", ct::HA_CENTER, ct::VA_CENTER, false, false, false, true, 1000000, 1000000, 150000},
           {"(effects (font (size 1 1)) (justify left bottom mirror))", ct::HA_LEFT, ct::VA_BOTTOM, true, false,
            false, true, 1000000, 1000000, 150000},
           {"(effects (font bold italic (size 2 3)) (justify right top))", ct::HA_RIGHT, ct::VA_TOP, false, true, true,
            true, 3000000, 2000000, 150000},
           {"(effects (font (bold yes) (italic no) (thickness 0.2)))", ct::HA_CENTER, ct::VA_CENTER, false, true, false,
            true, 1000000, 1000000, 200000},
           {"(unlocked yes)", ct::HA_CENTER, ct::VA_CENTER, false, false, false, false, 1000000, 1000000, 150000},
           {"(unlocked)", ct::HA_CENTER, ct::VA_CENTER, false, false, false, false, 1000000, 1000000, 150000},
           {"(unlocked yes) (unlocked no)", ct::HA_CENTER, ct::VA_CENTER, false, false, false, true, 1000000,
            1000000, 150000},
       }) {
    Item item = parse("(fp_text user \"t\" (at 1 1 nan) (layer \"F.Fab\") " + c.children + ")");
    auto text = convert_text_item(item.node(), "t");
    ASSERT_TRUE(text) << c.children << ": " << text.error().message();
    const ct::TextAttributes& a = text->text.text().attributes();
    EXPECT_EQ(a.angle().value_degrees(), 0) << c.children;  // an angle that is not a number reads as 0
    EXPECT_EQ(a.horizontal_alignment(), c.h) << c.children;
    EXPECT_EQ(a.vertical_alignment(), c.v) << c.children;
    EXPECT_EQ(a.mirrored(), c.mirrored) << c.children;
    EXPECT_EQ(a.bold(), c.bold) << c.children;
    EXPECT_EQ(a.italic(), c.italic) << c.children;
    EXPECT_EQ(a.keep_upright(), c.upright) << c.children;
    EXPECT_EQ(a.size().x_nm(), c.width) << c.children;
    EXPECT_EQ(a.size().y_nm(), c.height) << c.children;
    EXPECT_EQ(a.stroke_width().value_nm(), c.stroke) << c.children;
  }
}

// Hidden may be said directly under the text or inside effects, as a bare word, an empty list or
// with yes. When both places speak, the later one wins, as the last row shows. convert_text_item
// only reports the state; refusing a hidden user text is done by its caller, while a field keeps
// the flag.
TEST(LibraryText, Visibility) {
  for (const auto& [children, visible] : std::vector<std::pair<std::string, bool>>{
           {"(hide yes)", false},
           {"(hide no)", true},
           {"(hide)", false},
           {"(effects hide)", false},
           {"(effects (hide yes))", false},
           {"(hide yes) (effects (hide no))", true},
       }) {
    Item item = parse("(property \"MPN\" \"X1\" (at 0 0 0) (layer \"F.Fab\") " + children + ")");
    auto text = convert_text_item(item.node(), "X1");
    ASSERT_TRUE(text) << children << ": " << text.error().message();
    EXPECT_EQ(text->visible, visible) << children;
    EXPECT_TRUE(text->text.text().attributes().visible());  // the attribute itself stays set
  }
}

// ---- rule areas ----

TEST(LibraryRuleArea, KeepoutSettingsLayersAndBorder) {
  // A rule area as a board editor writes it, with net, pad connection, thickness and fill settings
  // around the keepout. Those must be accepted although a rule area has no copper to apply them
  // to.
  Item zone = parse(
      "(zone (net 0) (net_name \"\") (layers \"F.Cu\" \"B.Cu\") (hatch edge 0.5) (connect_pads (clearance 0)) "
      "(min_thickness 0.25) (keepout (tracks not_allowed) (vias not_allowed) (pads allowed) (copperpour not_allowed) "
      "(footprints allowed)) (fill (thermal_gap 0.5) (thermal_bridge_width 0.5)) "
      "(polygon (pts (xy 0 0) (xy 1 0) (xy 1 1))))");
  auto area = convert_rule_area(zone.node());
  ASSERT_TRUE(area) << area.error().message();
  EXPECT_EQ(area->type(), bt::ZT_RULE_AREA);
  EXPECT_EQ(std::vector<int>(area->layers().begin(), area->layers().end()), (std::vector<int>{3, 34}));
  // hatch edge becomes the diagonal edge style, and the pitch is converted to nanometres like any
  // other length.
  EXPECT_EQ(area->border().style(), bt::ZBS_DIAGONAL_EDGE);
  EXPECT_EQ(area->border().pitch().value_nm(), 500000);
  const bt::RuleAreaSettings& rules = area->rule_area_settings();
  // not_allowed in the file turns the matching keepout on, and allowed leaves it off. Three are on
  // and two are off here, so a swapped or inverted flag shows.
  EXPECT_TRUE(rules.keepout_copper());
  EXPECT_TRUE(rules.keepout_vias());
  EXPECT_TRUE(rules.keepout_tracks());
  EXPECT_FALSE(rules.keepout_pads());
  EXPECT_FALSE(rules.keepout_footprints());
  EXPECT_FALSE(rules.placement_enabled());
  EXPECT_EQ(area->priority(), 0u);
  EXPECT_EQ(area->name(), "");
  ASSERT_EQ(area->outline().polygons_size(), 1);
  EXPECT_TRUE(area->outline().polygons(0).outline().closed());
  EXPECT_EQ(area->outline().polygons(0).outline().nodes_size(), 3);

  // Uses layers and layer together: both are read into one set, so F.Cu, already covered by *.Cu,
  // is not repeated. The style none still gives a border, with a solid line, whereas a zone
  // without any hatch has no border at all.
  Item wildcard = parse(rule_area("(name \"keep\") (layers \"*.Cu\") (layer \"F.Cu\") (priority +7) (hatch none 0.1) "
                                  "(polygon (pts (xy 0 0) (xy 1 0) (xy 1 1)))"));
  auto all = convert_rule_area(wildcard.node());
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(std::vector<int>(all->layers().begin(), all->layers().end()), copper_layers());
  EXPECT_EQ(all->name(), "keep");
  EXPECT_EQ(all->priority(), 7u);
  EXPECT_EQ(all->border().style(), bt::ZBS_SOLID);
  // A single point is enough for the outline to be accepted; only a polygon without points is
  // refused.
  Item no_hatch = parse(rule_area("(layers \"F.Cu\" \"F.Cu\") (polygon (pts (xy 0 0)))"));
  auto plain = convert_rule_area(no_hatch.node());
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->layers_size(), 1);
  EXPECT_FALSE(plain->has_border());
}

// ---- one refusal ends the footprint ----

TEST(ShownValue, EscapesLikeADebugString) {
  // The C++ literals on both sides spell the same escapes, so the quoted string has to come out of
  // shown_value just as it stood in the file: quote, backslash, newline and tab.
  Item item = parse("(x \"a\\\"b\\\\c\\nd\\te\")");
  // Element 0 is the head x, so the string is element 1.
  EXPECT_EQ(shown_value(item.node().element(1)), "Some(\"a\\\"b\\\\c\\nd\\te\")");
  EXPECT_EQ(shown_value(std::nullopt), "None");
  // The root is a list and has no text of its own, so it is shown like a missing value.
  EXPECT_EQ(shown_value(item.node()), "None");
}

}  // namespace

namespace {

// What a footprint newly placed from the library takes from it beside its
// items: the lock, and the standard fields with their layers and visibility;
// the sheet of a footprint saved from a board is not the library's.
TEST(LibraryFootprintPlacement, TheLockAndTheStandardFieldsAreKeptAndTheSheetIsNot) {
  // One record takes all the items, as when a whole footprint is read, so the checks below see
  // their combined effect.
  LibraryFootprintDefinition def = definition();
  for (std::string_view text : {
           std::string_view("(locked yes)"),
           std::string_view("(sheetname \"/PCIe-M2/\")"),
           std::string_view("(sheetfile \"PCIe-M2.kicad_sch\")"),
           std::string_view("(property \"Reference\" \"REF**\" (at 0 -4.5 0) (layer \"F.SilkS\")"
                            " (effects (font (size 1 1) (thickness 0.15))))"),
           std::string_view("(property \"Value\" \"SOT-223\" (at 0 4.5 0) (layer \"F.Fab\")"
                            " (effects (font (size 1 1) (thickness 0.15))))"),
           std::string_view("(property \"Datasheet\" \"\" (at 0 0 0) (layer \"F.Fab\") (hide yes)"
                            " (effects (font (size 1.27 1.27) (thickness 0.15))))"),
       }) {
    Item item = parse(text);
    auto r = convert_library_footprint_item(item.node(), def);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  }
  EXPECT_TRUE(def.locked);
  // The property Value is stored twice: as the footprint's value and, with its layer and position,
  // among the standard fields.
  EXPECT_EQ(def.value, "SOT-223");
  EXPECT_TRUE(def.fields.empty()) << "the standard fields are not user fields";
  // Reference, Value and Datasheet. The two sheet items left nothing here and nothing among the
  // user fields.
  ASSERT_EQ(def.standard_fields.size(), 3u);
  EXPECT_EQ(def.standard_fields.at("Value").text.layer(), bt::BL_F_Fab);
  EXPECT_TRUE(def.standard_fields.at("Value").visible);
  EXPECT_EQ(def.standard_fields.at("Reference").text.layer(), bt::BL_F_SilkS);
  EXPECT_EQ(def.standard_fields.at("Reference").text.text().position().y_nm(), -4'500'000);
  // A hidden standard field is kept with its flag. An empty text, as in this Datasheet, is no
  // reason to drop it either.
  EXPECT_FALSE(def.standard_fields.at("Datasheet").visible);
  // The lock is a yes/no flag like the others, and a wrong value is refused with the same phrase.
  EXPECT_EQ(outcome("(locked maybe)"), "'locked' is Some(\"maybe\"), not yes or no");
}

// A footprint saved before properties were fields: its properties are hidden
// fields on F.Fab at the anchor, as KiCad loads them; its sheet is dropped.
TEST(LibraryFootprintPlacement, PropertiesOfAnOldFootprintAreHiddenFabFields) {
  // The version decides how these properties are read: none of them has a position, layer or
  // effects, and all are accepted at 20210126.
  LibraryFootprintDefinition def = definition(20210126);
  for (std::string_view text : {std::string_view("(property \"Description\" \"0.5pF 3.3V\")"),
                                std::string_view("(property \"MPN\" \"AR0521P1\")"),
                                std::string_view("(property \"Sheetfile\" \"StickHub.kicad_sch\")"),
                                std::string_view("(property \"Sheetname\" \"\")")}) {
    Item item = parse(text);
    auto r = convert_library_footprint_item(item.node(), def);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  }
  // Of the four properties only MPN is a user field. Description goes to the standard fields, and
  // the two sheet properties are dropped.
  ASSERT_EQ(def.fields.size(), 1u);
  EXPECT_EQ(def.fields[0].name, "MPN");
  EXPECT_FALSE(def.fields[0].visible);
  EXPECT_EQ(def.fields[0].text.layer(), bt::BL_F_Fab);
  // Such a field gets a text size of 1.27 mm, not the 1 mm that a text without a font size gets
  // elsewhere.
  EXPECT_EQ(def.fields[0].text.text().attributes().size().x_nm(), 1'270'000);
  ASSERT_TRUE(def.standard_fields.contains("Description"));
  EXPECT_EQ(def.standard_fields.at("Description").text.text().text(), "0.5pF 3.3V");
  // The default version of the helper is a current one, and there a user property without a
  // position is refused. The defaults above must not reach such files.
  EXPECT_EQ(outcome("(property ki_fp_filters \"C_*\")"), "the text 'C_*' has no position");
}

// A pad that leaves its tenting to the design rules is a pad like any other;
// one with a tenting of its own is still refused.
TEST(LibraryFootprintPlacement, APadTentedAsTheRulesSayIsCarried) {
  // none on both sides is the only form tried here that is carried; the pad is otherwise an
  // ordinary roundrect.
  EXPECT_EQ(outcome("(pad \"1\" smd roundrect (at 0 0) (size 0.4 0.5) (layers \"F.Cu\" \"F.Mask\")"
                    " (roundrect_rratio 0.1) (tenting (front none) (back none)))"),
            "converted");
  // One side with its own tenting is enough to refuse the pad, even though the other side says
  // none.
  EXPECT_EQ(outcome("(pad \"1\" smd rect (at 0 0) (size 0.4 0.5) (layers \"F.Cu\" \"F.Mask\")"
                    " (tenting (front yes) (back none)))"),
            "pad '1' has 'tenting', which Tolvane cannot carry yet");
}

// KiCad drops the repeated closing point of an outline sent closed; a polygon
// whose last point is its first goes open, with every point.
TEST(LibraryFootprintPlacement, APolygonThatRepeatsItsFirstPointKeepsIt) {
  // Converts one polygon from its points and returns the outline by value, so it stays valid after
  // the item and the result are gone. After a refusal it returns an empty line, and the counts
  // below fail as well.
  auto polygon = [](std::string_view points) {
    Item item = parse("(fp_poly (pts " + std::string(points) +
                      ") (stroke (width 0.12) (type solid)) (fill yes) (layer \"F.SilkS\"))");
    auto r = convert_graphic_shape(item.node(), false);
    EXPECT_TRUE(r) << points << ": " << (r ? "" : r.error().message());
    return r ? r->shape().polygon().polygons(0).outline() : ct::PolyLine{};
  };
  // The fourth point equals the first, so closed must be false: sent closed, the outline would
  // lose that point.
  const ct::PolyLine repeated = polygon("(xy -3.13 -3.31) (xy -3.37 -3.64) (xy -2.89 -3.64) (xy -3.13 -3.31)");
  EXPECT_EQ(repeated.nodes_size(), 4);
  EXPECT_FALSE(repeated.closed());
  // The same triangle without the repetition. It has to be sent closed, since nothing else joins
  // its last point to its first.
  const ct::PolyLine plain = polygon("(xy -3.13 -3.31) (xy -3.37 -3.64) (xy -2.89 -3.64)");
  EXPECT_EQ(plain.nodes_size(), 3);
  EXPECT_TRUE(plain.closed());
}

}  // namespace
