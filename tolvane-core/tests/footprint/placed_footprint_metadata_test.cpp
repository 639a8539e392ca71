// A library footprint's attributes, description, keywords and 3D models read
// from its text and written into the FootprintInstance the placing tools send.
#include <gtest/gtest.h>

#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_core/footprint/placed/footprint_metadata.hpp"

using namespace tolvane;
using namespace tolvane::core::footprint;

namespace {

namespace bt = kiapi::board::types;

// Follows footprint text through two stages: clauses are parsed into a metadata value, then that
// value is applied to a packed FootprintInstance built from one pad. Mounting style and flags
// belong to the instance's attributes, description and keywords to the definition's, and the tests
// check that neither leaks into the other. Models are also read one clause at a time, where their
// defaults and error messages are easiest to pin. The last test exercises the position, text size
// and read-error helpers by themselves.
std::string footprint_with(const std::string& items) { return "(footprint \"F\" (layer \"F.Cu\") " + items + ")"; }

// Gives "read" on success, so clauses that should fail but parse show up as a plain string
// mismatch instead of an access to an error that isn't there.
std::string metadata_error(const std::string& items) {
  auto m = parse_footprint_sexpr_metadata(footprint_with(items));
  return m ? "read" : m.error().describe();
}

// A syntax error in the text is passed on as the result's own error, so it shows in the same
// comparison as a refused clause. The parsed tree is local, so the spec returned has to stand
// without it.
Result<FootprintModelSpec> model(const std::string& text) {
  auto tree = sexp::sexp_parse(text);
  if (!tree) return fail(tree.error());
  return footprint_model_from_sexpr(tree->root());
}

// Holds a single pad and no models, which is why the pad is item 0 and the models start at item 1
// once metadata is applied.
ipc::AnyItem built_instance() {
  ipc::LibraryPad pad{"1", "smd", "rect", {"F.Cu"}, {0, 0}, 0, {1, 1}, 0, std::nullopt};
  return ipc::footprint_instance_from_library("L:F", "R1", "1k", {pad}, {}, {}, {}, {}, "F.Cu").value();
}

}  // namespace

TEST(FootprintMetadata, AttributesTable) {
  struct Case {
    std::string items;
    // Compared as the enum's number: in these rows 1 comes from through_hole, 2 from smd, and 0
    // means no mounting word was given.
    int mounting;
    std::string flags;  // the set flags, in the table's order
  };
  // Appends in a fixed order whatever the order in the text, so "dnp" written before board_only
  // still yields "board_only dnp ". The space after each word is part of the expected strings.
  auto flags_of = [](const bt::FootprintAttributes& a) {
    std::string out;
    if (a.not_in_schematic()) out += "board_only ";
    if (a.exclude_from_position_files()) out += "pos ";
    if (a.exclude_from_bill_of_materials()) out += "bom ";
    if (a.exempt_from_courtyard_requirement()) out += "courtyard ";
    if (a.do_not_populate()) out += "dnp ";
    if (a.allow_soldermask_bridges()) out += "bridges ";
    return out;
  };
  // Of two mounting words the last one wins: smd then through_hole gives 1, the reverse gives 2. A
  // quoted word counts like a bare one, and flags without a mounting word leave the style at 0.
  for (const Case& c : std::vector<Case>{
           {"", 0, ""},
           {"(attr)", 0, ""},
           {"(attr smd through_hole)", 1, ""},
           {"(attr through_hole smd)", 2, ""},
           {"(attr smd \"dnp\" board_only)", 2, "board_only dnp "},
           {"(attr exclude_from_pos_files exclude_from_bom allow_missing_courtyard allow_soldermask_bridges)", 0,
            "pos bom courtyard bridges "},
       }) {
    auto m = parse_footprint_sexpr_metadata(footprint_with(c.items));
    ASSERT_TRUE(m) << c.items << ": " << m.error().describe();
    EXPECT_EQ(m->instance_attributes.mounting_style(), c.mounting) << c.items;
    EXPECT_EQ(flags_of(m->instance_attributes), c.flags) << c.items;
    // The instance and definition use the same attributes message, so these two checks catch a
    // value written to the wrong one.
    EXPECT_EQ(m->instance_attributes.description(), "");
    EXPECT_EQ(flags_of(m->definition_attributes), "");
  }
  EXPECT_EQ(metadata_error("(attr smd virtual)"), "footprint attribute 'virtual' is not supported");
  // Words are matched with their case; Smd isn't taken for smd.
  EXPECT_EQ(metadata_error("(attr Smd)"), "footprint attribute 'Smd' is not supported");
  EXPECT_EQ(metadata_error("(attr (smd))"), "footprint attr contains a non-atom");
  // Both clauses are bad here, the model having no path; the attribute's error is the one
  // reported.
  EXPECT_EQ(metadata_error("(attr virtual) (model)"), "footprint attribute 'virtual' is not supported");
  // The message is a fixed sentence, and the parser's own error is kept behind it as the cause.
  EXPECT_EQ(parse_footprint_sexpr_metadata("(footprint").error().message(), "invalid footprint S-expression");
  EXPECT_NE(parse_footprint_sexpr_metadata("(footprint").error().cause(), nullptr);
}

TEST(FootprintMetadata, DescriptionAndKeywords) {
  // With two descr clauses the first is kept, unlike mounting words, where the last wins.
  auto m = parse_footprint_sexpr_metadata(footprint_with("(descr \"Resistor 0402\") (tags \"r res\") (descr \"second\")"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->definition_attributes.description(), "Resistor 0402");
  EXPECT_EQ(m->definition_attributes.keywords(), "r res");
  EXPECT_EQ(m->definition_attributes.mounting_style(), 0);
  // A description that is a list and a tags clause with no value both read as empty text; neither
  // fails the footprint.
  auto odd = parse_footprint_sexpr_metadata(footprint_with("(descr (x)) (tags)")).value();
  EXPECT_EQ(odd.definition_attributes.description(), "");
  EXPECT_EQ(odd.definition_attributes.keywords(), "");
}

TEST(FootprintMetadata, ModelClauses) {
  auto plain = model("(model \"a.step\")").value();
  EXPECT_EQ(plain.path, "a.step");
  EXPECT_EQ(plain.offset, (std::array<double, 3>{0, 0, 0}));
  // A missing scale has to default to 1 on each axis; the zeros used for offset and rotation would
  // shrink the model to nothing.
  EXPECT_EQ(plain.scale, (std::array<double, 3>{1, 1, 1}));
  EXPECT_EQ(plain.rotation, (std::array<double, 3>{0, 0, 0}));
  EXPECT_EQ(plain.opacity, 1.0);
  EXPECT_FALSE(plain.hidden);

  // The path may be an unquoted word, and its ${...} variable is kept as written, not expanded.
  auto full = model("(model ${KICAD9_3DMODEL_DIR}/x.wrl hide (offset (xyz 1 2 3)) (scale (xyz 2 2 2)) "
                    "(rotate (xyz 0 0 90)) (opacity 1.7))")
                  .value();
  EXPECT_EQ(full.path, "${KICAD9_3DMODEL_DIR}/x.wrl");
  EXPECT_TRUE(full.hidden);
  EXPECT_EQ(full.offset, (std::array<double, 3>{1, 2, 3}));
  EXPECT_EQ(full.rotation, (std::array<double, 3>{0, 0, 90}));
  // Opacity above 1 is kept as given; the reader doesn't clamp it.
  EXPECT_EQ(full.opacity, 1.7);
  // Hiding has two spellings, the bare word hide and a (hide yes) clause, and (hide no) says
  // explicitly that the model is shown.
  EXPECT_TRUE(model("(model m (hide yes))")->hidden);
  EXPECT_FALSE(model("(model m (hide no))")->hidden);

  struct Case {
    std::string text;
    std::string message;
  };
  // In the hide messages Some("...") quotes the word found, while None stands for no value or a
  // list in its place. A bare hide and a (hide yes) count as the same clause, hence the duplicate
  // error. The numbers must be finite, so inf and nan are refused, and a clause whose head is a
  // list is reported with an empty name.
  for (const Case& c : std::vector<Case>{
           {"(model)", "3D model has no path"},
           {"(model (x))", "3D model has no path"},
           {"(model m (hide maybe))", "3D model hide value Some(\"maybe\") is neither yes nor no"},
           {"(model m (hide))", "3D model hide value None is neither yes nor no"},
           {"(model m (hide (yes)))", "3D model hide value None is neither yes nor no"},
           {"(model m (scale (xyz 1 1 1)) (scale (xyz 2 2 2)))", "3D model clause 'scale' is given more than once"},
           {"(model m hide (hide yes))", "3D model clause 'hide' is given more than once"},
           {"(model m (offset (xyz 1 2)))", "3D model offset is not (xyz X Y Z) with three numbers"},
           {"(model m (offset (xyz 1 2 inf)))", "3D model offset is not (xyz X Y Z) with three numbers"},
           {"(model m (rotate (xy 1 2 3)))", "3D model rotate is not (xyz X Y Z) with three numbers"},
           {"(model m (scale (xyz 1 1 1) x))", "3D model scale is not (xyz X Y Z) with three numbers"},
           {"(model m (opacity x))", "3D model opacity is not a number"},
           {"(model m (opacity nan))", "3D model opacity is not a number"},
           {"(model m (at (xyz 0 0 0)))", "3D model clause 'at' is not supported"},
           {"(model m offset)", "3D model clause 'offset' is not supported"},
           {"(model m ((x) 1))", "3D model clause '' is not supported"},
       }) {
    auto r = model(c.text);
    EXPECT_EQ(r ? "read" : r.error().message(), c.message) << c.text;
  }
}

TEST(FootprintMetadata, AppliedToTheBuiltInstance) {
  auto m = parse_footprint_sexpr_metadata(footprint_with(
      "(descr \"d\") (tags \"t\") (attr smd dnp) (model \"a.step\" (offset (xyz 0.5 0 0))) (model \"b.wrl\" hide)"));
  ASSERT_TRUE(m) << m.error().describe();
  // Takes the packed item, applies the metadata and packs it again, so the result must be decoded
  // before its fields can be checked.
  auto packed = footprint_instance_from_sexpr(*m, built_instance());
  ASSERT_TRUE(packed) << packed.error().describe();
  EXPECT_TRUE(ipc::any_type_is(*packed, ipc::message_names::footprint));
  auto fp = ipc::decode_any<bt::FootprintInstance>(*packed).value();
  EXPECT_EQ(fp.attributes().mounting_style(), 2);
  EXPECT_TRUE(fp.attributes().do_not_populate());
  EXPECT_EQ(fp.attributes().description(), "");
  EXPECT_EQ(fp.definition().attributes().description(), "d");
  EXPECT_EQ(fp.definition().attributes().keywords(), "t");
  EXPECT_FALSE(fp.definition().attributes().do_not_populate());
  const auto& items = fp.definition().items();
  ASSERT_EQ(items.size(), 3);  // the pad, then the two models in text order
  EXPECT_TRUE(ipc::any_type_is(items[0], ipc::message_names::pad));
  auto a = ipc::decode_any<bt::Footprint3DModel>(items[1]).value();
  auto b = ipc::decode_any<bt::Footprint3DModel>(items[2]).value();
  EXPECT_EQ(a.filename(), "a.step");
  EXPECT_EQ(a.offset().x_nm(), 0.5);  // millimetres as they are, not nanometres
  // The clause gives no scale, yet the default of 1 is written out in the message.
  EXPECT_EQ(a.scale().z_nm(), 1);
  // The message stores visibility, the opposite of the spec's hidden flag, so a model without hide
  // must set it to true.
  EXPECT_TRUE(a.visible());
  EXPECT_EQ(a.opacity(), 1.0);
  EXPECT_FALSE(b.visible());

  // Nothing to add still replaces whatever attributes the instance had.
  bt::FootprintInstance bare;
  bare.mutable_attributes()->set_do_not_populate(true);
  auto empty = parse_footprint_sexpr_metadata(footprint_with("")).value();
  // The call fails for want of a definition, yet the next check finds the attributes already
  // replaced. An error therefore doesn't mean the instance was left untouched.
  EXPECT_EQ(apply_footprint_sexpr_metadata(empty, bare).error().message(), "built footprint has no definition");
  EXPECT_FALSE(bare.attributes().do_not_populate());
  EXPECT_EQ(footprint_instance_from_sexpr(empty, ipc::pack_any(bt::Pad{}, ipc::message_names::pad)).error().message(),
            "built item is not a FootprintInstance");
  ipc::AnyItem garbage = built_instance();
  // The type name still says FootprintInstance but the payload no longer decodes; it gets the same
  // message as an item of another type.
  garbage.set_value("\xff\xff\xff");
  EXPECT_EQ(footprint_instance_from_sexpr(empty, garbage).error().message(), "built item is not a FootprintInstance");
}

TEST(FootprintItemReaders, PositionSizeNumbersAndReadErrors) {
  // The second argument of footprint_item_position is the word the error messages use for the
  // item. std::to_string prints six decimals, hence 1.000000 in the expected strings.
  auto position = [](const std::string& item) {
    auto tree = sexp::sexp_parse(item).value();
    auto p = footprint_item_position(tree.root(), "property");
    return p ? std::to_string(p->x) + " " + std::to_string(p->y) + " " + std::to_string(p->rotation)
             : p.error().message();
  };
  EXPECT_EQ(position("(property \"N\" \"v\" (at 1 2))"), "1.000000 2.000000 0.000000");
  // A rotation that isn't a number counts as 0, just like a missing one, whereas a bad X or Y is
  // an error.
  EXPECT_EQ(position("(property \"N\" \"v\" (at 1 2 x))"), "1.000000 2.000000 0.000000");
  EXPECT_EQ(position("(property \"N\" \"v\" (at 1 2 -90))"), "1.000000 2.000000 -90.000000");
  EXPECT_EQ(position("(property \"N\" \"v\" (at x 2))"), "footprint property has an invalid X position");
  EXPECT_EQ(position("(property \"N\" \"v\" (at 1))"), "footprint property has an invalid Y position");
  EXPECT_EQ(position("(property \"N\" \"v\")"), "footprint property is missing its position");

  auto size = [](const std::string& item) { return footprint_text_size(sexp::sexp_parse(item).value().root()); };
  // The size clause holds two numbers, and the first is the one returned: 1.27, not 1.5.
  EXPECT_EQ(size("(fp_text user \"t\" (effects (font (size 1.27 1.5))))"), 1.27);
  // A font without a size, like a text without effects, falls back to 1.0.
  EXPECT_EQ(size("(fp_text user \"t\" (effects (font (thickness 1))))"), 1.0);
  EXPECT_EQ(size("(fp_text user \"t\")"), 1.0);

  auto missing = sexp::read_file_string("/nonexistent/x.kicad_mod");
  ASSERT_FALSE(missing);
  Error e = footprint_read_error("/nonexistent/x.kicad_mod", missing.error());
  // rfind with position 0 tests for a prefix. The reason after the colon comes from the failed
  // read, so its wording isn't pinned.
  EXPECT_EQ(e.message().rfind("failed to read " + tolvane::test::shown_path("/nonexistent/x.kicad_mod") + ": ", 0), 0u) << e.message();
  EXPECT_GT(e.message().size(), std::string("failed to read /nonexistent/x.kicad_mod: ").size());
}
