// KiCad 4 and 5 footprint files read as KiCad 9 and 10 read them. The
// expected numbers are what pcbnew.FootprintLoad gives for the fixture
// library (its README); the text cases pin the form the conversion writes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/legacy_footprint.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane::sexp;
namespace fs = std::filesystem;

namespace {

const fs::path kLibrary = fs::path(TOLVANE_TEST_FIXTURES) / "kicad5-fp-legacy" / "Legacy.pretty";

struct TextCase {
  const char* name;
  const char* in;
  const char* out;
};

const TextCase kTexts[] = {
    {"head, name and root layer quoted",
     "(module R_1 (layer F.Cu) (tedit 5415CDEB)\n  (attr smd)\n)",
     "(footprint \"R_1\" (layer \"F.Cu\") (tedit 5415CDEB)\n  (attr smd)\n)"},
    {"a quoted name stays as written",
     "(module \"Lib:R 1\" (layer F.Cu))",
     "(footprint \"Lib:R 1\" (layer \"F.Cu\") (attr through_hole))"},
    {"texts and pad numbers quoted, pad layers each quoted",
     "(module X (layer F.Cu)\n  (fp_text reference REF** (at 0 1) (layer F.SilkS))\n"
     "  (pad 1 thru_hole rect (at 0 0) (size 1 1) (drill 0.5) (layers *.Cu *.Mask)))",
     "(footprint \"X\" (layer \"F.Cu\") (attr through_hole)\n  (fp_text reference \"REF**\" (at 0 1) (layer \"F.SilkS\"))\n"
     "  (pad \"1\" thru_hole rect (at 0 0) (size 1 1) (drill 0.5) (layers \"*.Cu\" \"*.Mask\")))"},
    {"a model's inch offset in millimetres",
     "(module X (layer F.Cu)\n  (model a.wrl\n    (at (xyz 0.01 -0.02 1))\n    (scale (xyz 1 1 1))\n  ))",
     "(footprint \"X\" (layer \"F.Cu\") (attr through_hole)\n  (model \"a.wrl\"\n    (offset (xyz 0.254 -0.508 25.4))\n"
     "    (scale (xyz 1 1 1))\n  ))"},
    {"a model's millimetre offset kept",
     "(module X (layer F.Cu) (model \"a.wrl\" (offset (xyz 0 0 1.5))))",
     "(footprint \"X\" (layer \"F.Cu\") (attr through_hole) (model \"a.wrl\" (offset (xyz 0 0 1.5))))"},
    {"an arc by centre and angle as start, mid and end",
     "(module X (layer F.Cu) (fp_arc (start 0 0) (end 1 0) (angle 90) (layer F.Fab) (width 0.1)))",
     "(footprint \"X\" (layer \"F.Cu\") (attr through_hole) (fp_arc (start 1 0) (mid 0.707107 0.707107) (end 0 1) (layer \"F.Fab\") "
     "(width 0.1)))"},
    {"a text's %R and %V as the variables KiCad reads",
     "(module X (layer F.Cu) (fp_text user %R (at 0 0)) (fp_text user \"A %R B %V\" (at 0 1)))",
     "(footprint \"X\" (layer \"F.Cu\") (attr through_hole) (fp_text user \"${REFERENCE}\" (at 0 0)) "
     "(fp_text user \"A ${REFERENCE} B ${VALUE}\" (at 0 1)))"},
    {"a footprint of today is given back as it is",
     "(footprint \"X\" (version 20240108) (layer \"F.Cu\") (fp_arc (start 1 0) (mid 0 1) (end -1 0)))",
     "(footprint \"X\" (version 20240108) (layer \"F.Cu\") (fp_arc (start 1 0) (mid 0 1) (end -1 0)))"},
};

TEST(LegacyFootprint, ConvertsToTheFormKicadHolds) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.name);
    auto out = modern_footprint_text(c.in);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.out);
  }
}

TEST(LegacyFootprint, RefusesWhatItCannotCarry) {
  for (const char* text : {"(module X (layer F.Cu) (model a.wrl (at (xyz 1 2))))",
                           "(module X (layer F.Cu) (fp_arc (start 0 0) (end 1 0) (angle wide)))",
                           // KiCad reads ~RST~ as an overbar, ~{RST}; that rewrite is not made.
                           "(module X (layer F.Cu) (fp_text value ~RST~ (at 0 0)))",
                           // Found by fuzzing: a text that is not UTF-8 (KiCad reads it as no text).
                           "(module X (layer F.Cu) (fp_text reference \x80R (at 0 0)))"}) {
    auto out = modern_footprint_text(text);
    EXPECT_FALSE(out) << text;
  }
}

// Each file of the fixture library holds a list nested where KiCad 9 and 10
// read only words and numbers (or a name or a text), and neither loads it
// (its README): the conversion refuses it naming the place, rather than hand
// on a text the readers would take in part.
TEST(LegacyFootprint, RefusesTheFilesKicadDoesNotLoad) {
  const fs::path refused = fs::path(TOLVANE_TEST_FIXTURES) / "kicad5-fp-refused" / "Refused.pretty";
  struct Case {
    const char* file;
    const char* place;
  } cases[] = {
      {"Arc_Start_List", "(start \u2026) of a (fp_arc \u2026)"},
      {"Arc_Start_Tail", "(start \u2026) of a (fp_arc \u2026)"},
      {"Arc_Angle_List", "(angle \u2026) of a (fp_arc \u2026)"},
      {"Line_End_List", "(end \u2026) of a (fp_line \u2026)"},
      {"Model_At_Tail", "(at \u2026) of a (model \u2026)"},
      {"Text_List", "an (fp_text \u2026) holds a list"},
      {"Pad_Number_List", "a (pad \u2026) holds a list"},
      {"Pad_Layers_List", "(layers \u2026) of a (pad \u2026)"},
  };
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(refused)) files += entry.path().extension() == ".kicad_mod";
  EXPECT_EQ(files, std::size(cases));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string text = tolvane::test::read_text(refused / (std::string(c.file) + ".kicad_mod"));
    auto out = modern_footprint_text(text);
    ASSERT_FALSE(out) << *out;
    EXPECT_NE(out.error().message().find("the footprint cannot be read as KiCad reads it"), std::string::npos)
        << out.error().message();
    EXPECT_NE(out.error().message().find(c.place), std::string::npos) << out.error().message();
  }
}

TEST(LegacyFootprint, NamesTheFormat) {
  struct Case {
    const char* text;
    const char* format;
  } cases[] = {
      {"(module X (layer F.Cu) (tedit 5A1B2C3D))", "the format of KiCad 5 or older"},
      {"(module X (version 4) (layer F.Cu))", "KiCad 4's format (version 4)"},
      {"(module X (version 20171130) (layer F.Cu))", "KiCad 5's format (version 20171130)"},
  };
  for (const Case& c : cases) {
    auto tree = parse_board_item_text(c.text);
    ASSERT_TRUE(tree);
    EXPECT_TRUE(is_legacy_footprint(tree->root()));
    EXPECT_NE(legacy_footprint_refusal(tree->root()).find(c.format), std::string::npos)
        << legacy_footprint_refusal(tree->root());
  }
}

// The fixture library read as FootprintLoad reads it (KiCad 9 and 10 agree).
TEST(LegacyFootprint, FixtureLibraryAsKicadReadsIt) {
  struct Want {
    const char* file;
    double model_offset[3];
    // fp_arc start, mid, end; none in the first file.
    bool arc;
    double arc_points[6];
  } wants[] = {
      {"R_0805_K4.kicad_mod", {0.254, -0.508, 0}, false, {}},
      {"LED_D3.0mm_K5.kicad_mod", {0, 0, 1.5}, true, {-0.23, -1.16619, 3.17, 0.000452, -0.230555, 1.165476}},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.file);
    auto out = modern_footprint_text(tolvane::test::read_text(kLibrary / w.file));
    ASSERT_TRUE(out) << out.error().message();
    auto tree = parse_footprint_text(*out);
    ASSERT_TRUE(tree) << tree.error().message();
    SexpNode root = tree->root();
    EXPECT_TRUE(root.has_head("footprint"));
    auto model = sexp_find_child(root, "model");
    ASSERT_TRUE(model);
    auto offset = sexp_find_child(*model, "offset");
    ASSERT_TRUE(offset) << out->substr(0, 200);
    auto xyz = sexp_find_child(*offset, "xyz");
    ASSERT_TRUE(xyz);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(*sexp_item_f64(*xyz, i + 1), w.model_offset[i], 1e-6);
    auto arc = sexp_find_child(root, "fp_arc");
    ASSERT_EQ(arc.has_value(), w.arc);
    if (!arc) continue;
    EXPECT_FALSE(sexp_find_child(*arc, "angle"));
    const char* names[] = {"start", "mid", "end"};
    for (std::size_t i = 0; i < 3; ++i) {
      auto p = sexp_find_child(*arc, names[i]);
      ASSERT_TRUE(p) << names[i];
      // KiCad holds nanometres.
      EXPECT_NEAR(*sexp_item_f64(*p, 1), w.arc_points[2 * i], 2e-6) << names[i];
      EXPECT_NEAR(*sexp_item_f64(*p, 2), w.arc_points[2 * i + 1], 2e-6) << names[i];
    }
  }
}

}  // namespace
