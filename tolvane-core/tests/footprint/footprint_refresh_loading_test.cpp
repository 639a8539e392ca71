// Library footprints loaded for a refresh: found through the project's
// footprint library table, read, checked and converted, every problem a coded
// failure that keeps the file text whenever it was read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../support/library_support.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"
#include "tolvane_core/footprint/refresh/definition_items.hpp"
#include "tolvane_core/footprint/refresh/library_loading.hpp"
#include "tolvane_core/footprint/sync/library_items.hpp"
#include "tolvane_ipc/errors.hpp"
#include "tolvane_testing/support.hpp"

using namespace library_test;
using namespace tolvane;
using namespace tolvane::core::footprint;
using ::testing::StartsWith;

namespace {

namespace bt = kiapi::board::types;

// Test data is addressed relative to the folder compiled in as TOLVANE_TEST_FIXTURES, so the
// result does not depend on the directory the tests are started from.
std::string fixture(const fs::path& rel) {
  return tolvane::test::read_text(fs::path(TOLVANE_TEST_FIXTURES) / rel);
}

// A project whose fp-lib-table lists the library "Refresh" in its own folder.
struct Project {
  // Must stay declared before board: members are initialised in declaration order, and board's
  // initialiser already calls k.folder. With the two swapped, k would be used before its
  // constructor had run.
  KicadConfig k;
  // Forms a path and writes no board file. Loading takes the board's path as the way to the
  // project, whose fp-lib-table the constructor puts in the same folder.
  fs::path board = k.folder("project") / "board.kicad_pcb";
  Project() {
    // KIPRJMOD is KiCad's variable for the project's own folder, so this entry points at
    // project/Refresh.pretty, the folder that footprint() writes into. The nickname must stay
    // "Refresh", since the ids used in the tests begin with it.
    k.file("project/fp-lib-table", fp_table(lib_line("Refresh", "${KIPRJMOD}/Refresh.pretty")));
    k.folder("project/Refresh.pretty");
  }
  // The file name, not the name inside the text, is what an id such as Refresh:A selects. Writing
  // the same name again replaces the earlier file, which the table-driven cases and the cache test
  // depend on. The returned path lets a test expect it in a message.
  fs::path footprint(const std::string& name, const std::string& text) const {
    return k.file("project/Refresh.pretty/" + name + ".kicad_mod", text);
  }
  // api says whether the KiCad to be served carries points and pad fabrication properties. It
  // defaults to false, so a test that needs the newer level has to ask for it.
  LibraryFootprintEntry load(const std::string& id, bool api = false) const {
    return load_library_footprint_entry(id, board, api);
  }
};

// Joins code and message into one string, so a single comparison pins both. It also serves as the
// explanation printed when an entry that should have loaded did not; an entry without a failure
// gives "loaded".
std::string describe(const LibraryFootprintEntry& e) {
  if (const auto* f = e.failure()) return f->code + ": " + f->message;
  return "loaded";
}

TEST(LibraryFootprintLoading, ResolutionFailuresHaveNoText) {
  Project p;
  // The three ids fail at successive steps: no colon at all, a colon with nothing after it, and a
  // well-formed id whose library is found but holds no such file. The last message names the full
  // path that was tried.
  for (const auto& [id, message] : std::vector<std::pair<std::string, std::string>>{
           {"NoColon", "footprint must use Library:Footprint syntax, got 'NoColon'"},
           {"Refresh:", "footprint must use a non-empty Library:Footprint identifier"},
           {"Refresh:Missing", "Footprint 'Missing' not found in library 'Refresh' (looked for " +
                                   tolvane::test::shown_path(p.k / "project/Refresh.pretty/Missing.kicad_mod") + ")"}}) {
    LibraryFootprintEntry e = p.load(id);
    EXPECT_EQ(describe(e), "footprint_library_resolution_failed: " + message) << id;
    // No file was reached, so text must be absent rather than an empty string. That is how a
    // caller tells a failed lookup from a file that was read and then refused.
    EXPECT_FALSE(e.text) << id;
  }
  // This id has valid syntax but names a library the table does not list. Just the start of the
  // message is compared, which leaves its ending free to change.
  LibraryFootprintEntry unlisted = p.load("Elsewhere:X");
  ASSERT_TRUE(unlisted.failure());
  EXPECT_EQ(unlisted.failure()->code, "footprint_library_resolution_failed");
  EXPECT_THAT(unlisted.failure()->message, StartsWith("Library 'Elsewhere' not found in the project or global"));
}

TEST(LibraryFootprintLoading, ReadFailureNamesThePath) {
  Project p;
  // The byte 0xFF occurs in no valid UTF-8 text. The file therefore exists and resolves, but fails
  // while being read, which gives a different code from a missing file.
  const fs::path file = p.footprint("Bad", "(footprint \"Bad\" \xff)");
  LibraryFootprintEntry e = p.load("Refresh:Bad");
  ASSERT_TRUE(e.failure());
  EXPECT_EQ(e.failure()->code, "footprint_library_read_failed");
  // The message must give the path before the cause. The cause itself is not compared, so its
  // wording may vary.
  EXPECT_THAT(e.failure()->message, StartsWith("failed to read " + tolvane::test::shown_path(file) + ": "));
  EXPECT_FALSE(e.text);
}

TEST(LibraryFootprintLoading, UnsupportedFootprintsKeepTheirText) {
  Project p;
  // Pairs of file text and the message expected after the code. They cover several stages: the
  // root of the file, attributes, 3D models, drawings, zones and pads. A new refusal in the
  // converter can be pinned by adding a pair here.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"(footprint \"A\" (version 20241229) (layer \"F.Cu\") (fp_curve (pts)))",
       "a 'fp_curve', which Tolvane cannot carry yet"},
      {"(footprint \"A\" (layer \"F.Cu\") (attr smd virtual))", "footprint attribute 'virtual' is not supported"},
      {"(footprint \"A\" (attr (smd)))", "footprint attr contains a non-atom"},
      {"(footprint \"A\" (model))", "3D model has no path"},
      {"(footprint \"A\" (model \"a.step\" (opacity x)))", "3D model opacity is not a number"},
      {"(footprint \"A\") (footprint \"B\")", "file root must be a footprint"},
      // The first refusal ends the footprint: the later bad pad is never read.
      {"(footprint \"A\" (fp_text user \"n\" (at 0 0) (layer \"F.Fab\") (hide yes)) (pad \"1\" smt rect))",
       "a hidden text 'n'"},
      {"(footprint \"A\" (zone (layers \"F.Cu\") (polygon (pts (xy 0 0)))))",
       "a 'zone' that is not a rule area, which Tolvane cannot carry yet"},
      {"(footprint \"A\" (pad \"1\" thru_hole circle (at 0 0) (size 1 1) (drill nan)))",
       "pad '1' has an unreadable drill size"},
  };
  // Each round overwrites the same A.kicad_mod and loads the same id, so this works only because a
  // direct load reads the disk again each time and keeps nothing from the round before.
  for (const auto& [text, message] : cases) {
    p.footprint("A", text);
    LibraryFootprintEntry e = p.load("Refresh:A");
    EXPECT_EQ(describe(e), "unsupported_library_footprint: " + message) << text;
    // The refusal comes after reading, so the entry carries the failure and the exact file text
    // together. A caller can still show or compare the file it could not convert.
    EXPECT_EQ(e.text, text);
  }

  // Two lists are opened and neither is closed, so the text cannot be parsed at all. It is
  // reported under the same code as a footprint that parses but cannot be carried, and it keeps
  // its text likewise.
  const std::string unparsable = "(footprint \"A\" (layer \"F.Cu\"";
  p.footprint("A", unparsable);
  LibraryFootprintEntry e = p.load("Refresh:A");
  ASSERT_TRUE(e.failure());
  EXPECT_EQ(e.failure()->code, "unsupported_library_footprint");
  // The expected wording is taken from the parser itself, which shows that the loader passes the
  // parser's message on unaltered and saves this test from changing whenever that wording does.
  EXPECT_EQ(e.failure()->message, sexp::sexp_parse(unparsable).error().message());
  EXPECT_EQ(e.text, unparsable);
}

TEST(LibraryFootprintLoading, PointsAndPadPropertiesNeedTheApiLevel) {
  Project p;
  // Both the point and the pad's property need the newer API. The refusal at the lower level names
  // the points, which shows that they are met before the pad.
  const std::string text =
      "(footprint \"A\" (point (at 1 2) (size 0.5) (layer \"F.Fab\")) "
      "(pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\") (property pad_prop_heatsink)))";
  p.footprint("A", text);
  EXPECT_EQ(describe(p.load("Refresh:A", false)),
            "unsupported_library_footprint: points, which KiCad's API carries only from 10.0.7");
  LibraryFootprintEntry e = p.load("Refresh:A", true);
  ASSERT_TRUE(e.definition()) << describe(e);
  // The definition records the level it was loaded for, so the same file yields different entries
  // for different KiCad versions. A definition must not be reused for a KiCad of the other level.
  EXPECT_TRUE(e.definition()->api_carries_points_and_fab_properties);
  ASSERT_EQ(e.definition()->reference_points.size(), 1u);
  EXPECT_EQ(e.definition()->pads.at(0).fab_property(), bt::PFP_HEATSINK);
}

// What each tool that places or updates a footprint says, and what the placed
// item carries, for each kind of footprint: one whose pad property only a
// newer KiCad's API carries, one no KiCad's API carries whole, and one whose
// unplated hole on F&B.Cu travels as the two copper layers KiCad holds it on.
TEST(LibraryFootprintLoading, PlacementCarriesEveryPadOrRefusesWithTheWaysOn) {
  Project p;
  // The two zone settings are here to be followed to the placed pad: zone_connect 2 has to arrive
  // as ZCS_FULL, and a bridge of 0.3 mm as 300,000 nm.
  p.footprint("Hot", "(footprint \"Hot\" (layer \"F.Cu\") (pad \"9\" smd rect (at 0 0) (size 1.6 1.6) "
                     "(property pad_prop_heatsink) (layers \"F.Cu\" \"F.Mask\") (zone_connect 2) (thermal_bridge_width 0.3)))");
  p.footprint("Grouped", "(footprint \"Grouped\" (layer \"F.Cu\") (group \"\" (members \"a\")))");
  p.footprint("Hole", "(footprint \"Hole\" (layer \"F.Cu\") (pad \"\" np_thru_hole circle (at 1 2) (size 1.6 1.6) "
                      "(drill 1.6) (layers \"F&B.Cu\" \"*.Mask\")))");
  // 10.0.7 is the first version that carries the property, so k10 sits exactly on the limit and
  // would catch a comparison that demands something newer.
  const ipc::KiCadVersion k9{9, 0, 8, "9.0.8"}, k10{10, 0, 7, "10.0.7"};
  const std::string heatsink = "pad '9' has the fabrication property 'pad_prop_heatsink', which KiCad's API carries only from 10.0.7";

  LibraryFootprintEntry hot = p.load("Refresh:Hot", false);
  ASSERT_TRUE(hot.failure());
  EXPECT_EQ(hot.failure()->message, heatsink);
  // This flag separates a refusal that a newer KiCad would lift from one that stays. The advice
  // for Hot ends by offering 10.0.7 or newer, while the advice for Grouped, whose flag is false,
  // does not mention it.
  EXPECT_TRUE(hot.failure()->carried_from_10_0_7);
  EXPECT_EQ(live_footprint_ways_on(*hot.failure(), LiveFootprintTool::update_from_schematic),
            "To go on: run KiCad's own Update PCB from Schematic (Tools > Update PCB from Schematic in the PCB "
            "editor), which applies this whole update with that footprint as the library holds it; or serve KiCad "
            "10.0.7 or newer, whose API carries it");
  auto refused = library_footprint_for_live_placement("Refresh:Hot", p.board, k9);
  // The version given decides the API level here, so the caller passes no flag. With 9.0.8 the
  // load meets the same refusal as the direct load with false above.
  ASSERT_FALSE(refused);
  // The error's type matters as well as its text: it tells the caller that the board in KiCad is
  // unchanged, because the refusal came before any request was sent.
  EXPECT_NE(refused.error().find<ipc::RefusedBeforeSending>(), nullptr) << "nothing reaches KiCad";
  // The message is built from four parts: the id, the KiCad version being served, the loader's own
  // refusal word for word, and the ways on for placing. Those differ from the ways on for an
  // update from the schematic.
  EXPECT_EQ(refused.error().message(),
            "Refresh:Hot cannot go over the API of KiCad 9.0.8 as the library holds it: " + heatsink +
                ". To go on: close the board in KiCad and place it again, and Tolvane writes the library footprint "
                "into the saved board as the library holds it; or place it with KiCad's own Add Footprint in the PCB "
                "editor; or serve KiCad 10.0.7 or newer, whose API carries it");

  auto carried = library_footprint_for_live_placement("Refresh:Hot", p.board, k10);
  ASSERT_TRUE(carried) << carried.error().describe();
  // The position is in millimetres and the angle in degrees. The item comes back packed, so its
  // value has to be parsed as a FootprintInstance before it can be inspected.
  auto item = live_placement_item(*carried, "Refresh:Hot", "U1", "Hot", {10, 20}, 90);
  ASSERT_TRUE(item) << item.error().describe();
  bt::FootprintInstance placed;
  ASSERT_TRUE(placed.ParseFromString(item->value()));
  EXPECT_EQ(placed.orientation().value_degrees(), 90);
  EXPECT_EQ(placed.reference_field().text().text().text(), "U1");
  auto items = decode_definition_items(placed);
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->pads.size(), 1u);
  const bt::Pad& pad = items->pads[0];
  EXPECT_EQ(pad.fab_property(), bt::PFP_HEATSINK);
  EXPECT_EQ(pad.pad_stack().zone_settings().zone_connection(), bt::ZCS_FULL);
  EXPECT_EQ(pad.pad_stack().zone_settings().thermal_spokes().width().value_nm(), 300'000);
  // Pads inside a placed footprint are in board coordinates. The library pad lies at (0, 0), so
  // turning it by 90 degrees changes nothing and it lands on the footprint's own x: 0 + 10 mm =
  // 10,000,000 nm.
  EXPECT_EQ(pad.position().x_nm(), 10'000'000);

  LibraryFootprintEntry grouped = p.load("Refresh:Grouped", false);
  ASSERT_TRUE(grouped.failure());
  EXPECT_FALSE(grouped.failure()->carried_from_10_0_7) << "no KiCad's API carries a group inside a footprint";
  EXPECT_EQ(live_footprint_ways_on(*grouped.failure(), LiveFootprintTool::update_from_library),
            "To go on: use KiCad's own Update Footprints from Library or Change Footprints (Tools menu of the PCB "
            "editor) for that footprint");
  EXPECT_EQ(live_footprint_ways_on(LibraryFootprintFailure{std::string(kLibraryReadFailed), "unreadable"},
                                   LiveFootprintTool::place),
            "")
      << "a library that cannot be read has no way on through KiCad";

  auto hole = library_footprint_for_live_placement("Refresh:Hole", p.board, k9);
  ASSERT_TRUE(hole) << hole.error().describe();
  const auto& layers = hole->pads.at(0).pad_stack().layers();
  // The whole list is compared, in order. F&B.Cu gives the two outer copper layers and no inner
  // ones, and *.Mask gives the back mask before the front one.
  EXPECT_EQ(std::vector<int>(layers.begin(), layers.end()),
            (std::vector<int>{bt::BL_F_Cu, bt::BL_B_Cu, bt::BL_B_Mask, bt::BL_F_Mask}));
}

// The version is read as a signed 64-bit number. Anything that is not a plain whole number within
// that range gives 0: a trailing letter, a lone sign, an empty string, a nested list or no value.
// A missing version gives 0 too, so 0 cannot tell the cases apart. The smallest 64-bit value still
// passes, while one above the largest does not, and of two versions the first counts.
TEST(LibraryFootprintLoading, FileVersion) {
  for (const auto& [text, version] : std::vector<std::pair<std::string, std::int64_t>>{
           {"(footprint \"A\" (version 20240108))", 20240108},
           {"(footprint \"A\" (version +7))", 7},
           {"(footprint \"A\" (version -3))", -3},
           {"(footprint \"A\" (version -9223372036854775808))", std::numeric_limits<std::int64_t>::min()},
           {"(footprint \"A\" (version 9223372036854775808))", 0},
           {"(footprint \"A\" (version 2024a))", 0},
           {"(footprint \"A\" (version -))", 0},
           {"(footprint \"A\" (version \"\"))", 0},
           {"(footprint \"A\" (version (20240108)))", 0},
           {"(footprint \"A\" (version))", 0},
           {"(footprint \"A\")", 0},
           {"(footprint \"A\" (version 20240108) (version 1))", 20240108}}) {
    auto tree = sexp::sexp_parse(text);
    ASSERT_TRUE(tree);
    EXPECT_EQ(footprint_file_version(tree->root()), version) << text;
  }
}

TEST(LibraryFootprintLoading, AttributesAndAnEmptyFootprint) {
  Project p;
  p.footprint("A", "(footprint \"A\" (attr smd dnp))");
  LibraryFootprintEntry smd = p.load("Refresh:A");
  ASSERT_TRUE(smd.definition()) << describe(smd);
  EXPECT_EQ(smd.definition()->attributes.mounting_style(), bt::FMS_SMD);
  EXPECT_TRUE(smd.definition()->attributes.do_not_populate());

  // The smallest file that loads. Missing parts are not errors: lists stay empty, the version is 0
  // and the mounting style is unspecified rather than guessed.
  p.footprint("B", "(footprint \"B\")");
  LibraryFootprintEntry bare = p.load("Refresh:B");
  ASSERT_TRUE(bare.definition()) << describe(bare);
  const LibraryFootprintDefinition& def = *bare.definition();
  EXPECT_EQ(def.attributes.mounting_style(), bt::FMS_UNSPECIFIED);
  EXPECT_TRUE(def.pads.empty() && def.graphic_shapes.empty() && def.texts.empty() && def.fields.empty() &&
              def.rule_areas.empty() && def.models.empty());
  EXPECT_EQ(def.file_version, 0);
  EXPECT_EQ(bare.text, "(footprint \"B\")");
}

// A KiCad 4 file is taken as KiCad reads it (the fixture's README gives what
// FootprintLoad holds): the definition and the text are of today's form.
TEST(LibraryFootprintLoading, AKicad4FootprintIsReadAsKicadReadsIt) {
  Project p;
  // Climbs three levels from this suite's fixtures and down into those of tolvane-sexp, so the
  // file is shared rather than copied. Moving either folder breaks this path.
  const fs::path legacy = fs::path(TOLVANE_TEST_FIXTURES) / ".." / ".." / ".." / "tolvane-sexp" / "tests" /
                          "fixtures" / "kicad5-fp-legacy" / "Legacy.pretty" / "R_0805_K4.kicad_mod";
  p.footprint("R_0805_K4", tolvane::test::read_text(legacy));
  LibraryFootprintEntry e = p.load("Refresh:R_0805_K4");
  ASSERT_TRUE(e.definition()) << describe(e);
  ASSERT_TRUE(e.text);
  // Unlike a file of today's form, whose text comes back unchanged, this one comes back rewritten.
  // Code that compares an entry's text with the file on disk must allow for that.
  EXPECT_THAT(*e.text, StartsWith("(footprint \"R_0805_K4\" (layer \"F.Cu\")"));
  // KiCad's old form gives model offsets in inches and today's in millimetres: 0.01 inch becomes
  // 0.254 and -0.02 inch becomes -0.508.
  EXPECT_NE(e.text->find("(offset (xyz 0.254 -0.508 0))"), std::string::npos) << *e.text;
  const LibraryFootprintDefinition& def = *e.definition();
  ASSERT_EQ(def.pads.size(), 2u);
  EXPECT_EQ(def.pads[0].number(), "1");
  EXPECT_EQ(def.pads[1].number(), "2");
  EXPECT_EQ(def.models.size(), 1u);
  EXPECT_EQ(def.attributes.mounting_style(), bt::FMS_SMD);

  // What KiCad 9 cannot carry in it is refused as in a file of today.
  p.footprint("Curve", "(module Curve (layer F.Cu) (fp_curve (pts)))");
  // The old root word "module" is accepted, since the refusal is about the curve and not about the
  // root of the file.
  EXPECT_EQ(describe(p.load("Refresh:Curve")),
            "unsupported_library_footprint: a 'fp_curve', which Tolvane cannot carry yet");
}

TEST(LibraryFootprintLoading, AWholeKicad9FootprintConverts) {
  Project p;
  const std::string text = fixture("footprint_refresh/PinHeader_1x02.kicad_mod");
  p.footprint("PinHeader_1x02", text);
  LibraryFootprintEntry e = p.load("Refresh:PinHeader_1x02");
  ASSERT_TRUE(e.definition()) << describe(e);
  // A file already in today's form must come back byte for byte, with nothing reformatted.
  EXPECT_EQ(e.text, text);
  const LibraryFootprintDefinition& def = *e.definition();
  EXPECT_EQ(def.file_version, 20241229);
  EXPECT_EQ(def.value, "PinHeader_1x02_P2.54mm_Vertical");
  EXPECT_EQ(def.attributes.mounting_style(), bt::FMS_THROUGH_HOLE);
  EXPECT_TRUE(def.attributes.exclude_from_bill_of_materials());
  EXPECT_FALSE(def.attributes.do_not_populate());
  EXPECT_EQ(def.attributes.description(), "Through hole straight pin header, 1x02, 2.54mm pitch, single row");
  EXPECT_EQ(def.attributes.keywords(), "Through hole pin header THT 1x02 2.54mm single row");
  ASSERT_EQ(def.models.size(), 1u);
  EXPECT_THAT(def.models[0].filename(), StartsWith("${KICAD9_3DMODEL_DIR}/Connector_PinHeader_2.54mm.3dshapes/"));

  ASSERT_EQ(def.pads.size(), 2u);
  EXPECT_EQ(def.pads[1].number(), "2");
  // File lengths are millimetres and message lengths whole nanometres, so the pitch of 2.54 mm
  // becomes 2,540,000.
  EXPECT_EQ(def.pads[1].position().y_nm(), 2540000);
  EXPECT_EQ(def.pads[1].pad_stack().copper_layers(0).shape(), bt::PSS_OVAL);
  EXPECT_EQ(def.pads[1].pad_stack().layers_size(), 34);
  EXPECT_EQ(def.pads[1].pad_stack().drill().diameter().x_nm(), 1000000);
  EXPECT_EQ(def.pads[1].pad_stack().unconnected_layer_removal(), bt::ULR_KEEP);

  ASSERT_EQ(def.graphic_shapes.size(), 5u);  // in file order
  EXPECT_TRUE(def.graphic_shapes[0].shape().has_segment());
  EXPECT_TRUE(def.graphic_shapes[1].shape().has_rectangle());
  EXPECT_TRUE(def.graphic_shapes[2].shape().has_arc());
  EXPECT_TRUE(def.graphic_shapes[3].shape().has_circle());
  EXPECT_EQ(def.graphic_shapes[3].shape().attributes().fill().fill_type(), kiapi::common::types::GFT_FILLED);
  EXPECT_TRUE(def.graphic_shapes[4].shape().has_polygon());
  EXPECT_EQ(def.graphic_shapes[4].shape().polygon().polygons(0).outline().nodes_size(), 4);

  ASSERT_EQ(def.texts.size(), 1u);
  EXPECT_EQ(def.texts[0].text().text(), "${REFERENCE}");
  EXPECT_EQ(def.texts[0].text().attributes().angle().value_degrees(), 90);
  ASSERT_EQ(def.fields.size(), 1u);  // Reference, Value, Datasheet and Description are not fields here
  EXPECT_EQ(def.fields[0].name, "MPN");
  // A hidden field is carried with visible set to false. Hidden free text is refused instead, as
  // the unsupported cases above show.
  EXPECT_FALSE(def.fields[0].visible);
  EXPECT_FALSE(def.fields[0].text.text().attributes().keep_upright());  // (unlocked yes)

  ASSERT_EQ(def.rule_areas.size(), 1u);
  // A zone that is a rule area converts, with its own keepout flags, whereas the zone without one
  // in the unsupported cases is refused.
  EXPECT_EQ(def.rule_areas[0].name(), "no_vias");
  EXPECT_TRUE(def.rule_areas[0].rule_area_settings().keepout_vias());
  EXPECT_FALSE(def.rule_areas[0].rule_area_settings().keepout_tracks());
  EXPECT_EQ(def.rule_areas[0].layers_size(), 2);
  EXPECT_TRUE(def.reference_points.empty());
}

// The converted items are messages KiCad takes: packed into a footprint,
// stored by the stand-in and read back, they decode into the same lists.
TEST(LibraryFootprintLoading, ConvertedItemsSurviveKicad) {
  Project p;
  p.footprint("PinHeader_1x02", fixture("footprint_refresh/PinHeader_1x02.kicad_mod"));
  LibraryFootprintEntry e = p.load("Refresh:PinHeader_1x02");
  ASSERT_TRUE(e.definition()) << describe(e);
  const LibraryFootprintDefinition& def = *e.definition();
  namespace names = ipc::message_names;
  bt::FootprintInstance fp;
  auto* items = fp.mutable_definition()->mutable_items();
  // Items of all kinds share one list in the footprint, and the type name packed with each is what
  // lets the reader sort them again. Fields and reference points are not packed here, so the
  // counts below do not cover them.
  for (const auto& pad : def.pads) *items->Add() = ipc::pack_any(pad, names::pad);
  for (const auto& shape : def.graphic_shapes) *items->Add() = ipc::pack_any(shape, names::shape);
  for (const auto& text : def.texts) *items->Add() = ipc::pack_any(text, names::text);
  for (const auto& zone : def.rule_areas) *items->Add() = ipc::pack_any(zone, names::zone);
  for (const auto& model : def.models) *items->Add() = ipc::pack_any(model, names::model);

  ipc::testing::KiCadStandIn standin;
  auto board = standin.add_board("board.kicad_pcb");
  standin.add_item(board, fp);
  ipc::IpcClient client(standin.address(), "", "test");
  auto read = ipc::get_items_of_type(client, board, ipc::object_type::footprint);
  // The size is looked at only if the read succeeded, and exactly one item is required because
  // front() is used next.
  ASSERT_TRUE(read && read->size() == 1u);
  auto decoded = ipc::decode_any<bt::FootprintInstance>(read->front());
  ASSERT_TRUE(decoded);
  auto lists = decode_definition_items(*decoded);
  ASSERT_TRUE(lists) << lists.error().message();
  EXPECT_EQ(lists->pads.size(), def.pads.size());
  EXPECT_EQ(lists->graphic_shapes.size(), def.graphic_shapes.size());
  EXPECT_EQ(lists->texts.size(), def.texts.size());
  EXPECT_EQ(lists->zones.size(), def.rule_areas.size());
  EXPECT_EQ(lists->models.size(), def.models.size());
  // Nothing may end up among the unrecognised items; a wrong type name in the packing above would
  // show here.
  EXPECT_EQ(lists->other_count, 0u);
  EXPECT_EQ(lists->pads[0].pad_stack().layers_size(), 34);
  EXPECT_EQ(lists->zones[0].outline().polygons(0).outline().nodes_size(), 4);
}

TEST(LibraryFootprintLoading, AnOlderFileLeavesZeroOverridesUnset) {
  Project p;
  p.footprint("Old_SMD", fixture("footprint_refresh/Old_SMD.kicad_mod"));
  LibraryFootprintEntry e = p.load("Refresh:Old_SMD");
  ASSERT_TRUE(e.definition()) << describe(e);
  const LibraryFootprintDefinition& def = *e.definition();
  EXPECT_EQ(def.file_version, 20221018);
  EXPECT_FALSE(def.clearance);
  EXPECT_FALSE(def.solder_mask_margin);
  EXPECT_EQ(def.value, "Old_SMD");
  EXPECT_EQ(def.attributes.mounting_style(), bt::FMS_SMD);
  ASSERT_EQ(def.graphic_shapes.size(), 1u);
  EXPECT_EQ(def.graphic_shapes[0].shape().attributes().stroke().style(), kiapi::common::types::SLS_DEFAULT);
  EXPECT_EQ(def.graphic_shapes[0].shape().attributes().stroke().width().value_nm(), 120000);
  ASSERT_EQ(def.pads.size(), 2u);
  const bt::PadStack& first = def.pads[0].pad_stack();
  ASSERT_TRUE(first.has_front_outer_layers());
  // Presence is tested rather than value: a margin stored as zero would be an override in its own
  // right, while an unset one leaves the decision to the board.
  EXPECT_FALSE(first.front_outer_layers().solder_mask_settings().has_solder_mask_margin());
  const bt::PadStack& second = def.pads[1].pad_stack();
  // Overrides other than zero do survive, with their sign: 0.05 mm becomes 50,000 nm and -0.02 mm
  // becomes -20,000 nm. This pad holds them on its back outer layers.
  EXPECT_EQ(second.back_outer_layers().solder_mask_settings().solder_mask_margin().value_nm(), 50000);
  EXPECT_EQ(second.back_outer_layers().solder_paste_settings().solder_paste_margin().value_nm(), -20000);
  EXPECT_FALSE(second.back_outer_layers().solder_paste_settings().has_solder_paste_margin_ratio());
}

TEST(LibraryFootprintLoading, PlacementFixtureConverts) {
  Project p;
  p.footprint("R_0402", fixture("pcb_components/R_0402.kicad_mod"));
  LibraryFootprintEntry e = p.load("Refresh:R_0402");
  ASSERT_TRUE(e.definition()) << describe(e);
  EXPECT_EQ(e.definition()->pads.size(), 3u);
  EXPECT_EQ(e.definition()->texts.size(), 2u);
  ASSERT_EQ(e.definition()->fields.size(), 1u);
  EXPECT_EQ(e.definition()->fields[0].name, "Note");
}

TEST(LibraryFootprintCache, LoadsEachIdOnce) {
  Project p;
  const fs::path file = p.footprint("A", "(footprint \"A\" (property \"Value\" \"first\"))");
  LibraryFootprintCache cache(p.board, false);
  LibraryFootprintEntry first = cache.lookup("Refresh:A");
  ASSERT_TRUE(first.definition()) << describe(first);
  // The file changes between two lookups of one id. The cache must go on answering with the first
  // version, definition and text alike, so that one run sees one state of the library.
  p.footprint("A", "(footprint \"A\" (property \"Value\" \"second\"))");
  LibraryFootprintEntry again = cache.lookup("Refresh:A");
  ASSERT_TRUE(again.definition());
  EXPECT_EQ(again.definition()->value, "first");
  EXPECT_EQ(again.text, first.text);
  // The code is 35 characters long, so the cut leaves it without the message.
  EXPECT_EQ(describe(cache.lookup("Refresh:Gone")).substr(0, 35), "footprint_library_resolution_failed");
  // The failed id is remembered as well: Refresh:A, looked up twice, and Refresh:Gone make two
  // entries.
  EXPECT_EQ(cache.size(), 2u);
  // A direct load goes round the cache and finds the new text, which proves that the file really
  // did change and that "first" above came from memory.
  EXPECT_EQ(load_library_footprint_entry("Refresh:A", p.board, false).definition()->value, "second");
}

}  // namespace
