// create_footprint through the tool-call pipeline, and through its body for
// what the schema refuses first or what runs on two threads: the file it
// writes (number forms, layer order, outlines, pin-1 marking, the model), its
// refusals (injection through the bare words, unusable sizes, layers), and
// the write that never replaces an existing file and is read back.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "../../../src/tools/library/footprint_generation.hpp"
#include "../../support/library_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/value_ranges.hpp"

using namespace library_test;
using namespace tolvane::core;
using cli_test::read_file;

namespace {

const char* const kR0603 =
    "(footprint \"R_0603\"\n"
    "  (version 20241229)\n"
    "  (generator \"tolvane\")\n"
    "  (generator_version \"9.0\")\n"
    "  (layer \"F.Cu\")\n"
    "  (descr \"Resistor 0603\")\n"
    "  (attr smd)\n"
    "  (pad \"1\" smd roundrect (at -0.8 0) (size 0.9 0.95) (layers \"F.Cu\" \"F.Mask\" \"F.Paste\") (roundrect_rratio "
    "0.25))\n"
    "  (pad \"2\" smd roundrect (at 0.8 0) (size 0.9 0.95) (layers \"F.Cu\" \"F.Mask\" \"F.Paste\") (roundrect_rratio "
    "0.25))\n"
    "  (fp_rect (start -1.5 -0.725) (end 1.5 0.725) (stroke (width 0.05) (type solid)) (fill none) (layer "
    "\"F.CrtYd\"))\n"
    "  (fp_rect (start -1.4 -0.625) (end 1.4 0.625) (stroke (width 0.12) (type solid)) (fill none) (layer "
    "\"F.SilkS\"))\n"
    "  (fp_poly (pts (xy -1.25 -0.175) (xy -0.95 -0.475) (xy 1.25 -0.475) (xy 1.25 0.475) (xy -1.25 "
    "0.475)) (stroke (width 0.1) (type solid)) (fill none) (layer \"F.Fab\"))\n"
    "  (fp_circle (center -1.8 0) (end -1.65 0) (stroke (width 0.1) (type solid)) (fill solid) (layer "
    "\"F.SilkS\"))\n"
    "  (property \"Reference\" \"REF**\" (at 0 -1.725 0) (layer \"F.SilkS\") (effects (font (size 1 1) (thickness "
    "0.15))))\n"
    "  (property \"Value\" \"R_0603\" (at 0 1.725 0) (layer \"F.Fab\") (effects (font (size 1 1) (thickness "
    "0.15))))\n"
    ")";

// For tests that call the body directly and so have to hand it a format themselves. It matches the
// fallback the pipeline uses under this fixture, so both ways write the same header.
const sexp::KicadFileFormat kKicad9Footprint = sexp::kicad_file_format(sexp::FormatFileKind::footprint, 9);

// A 1 x 1 rectangular pad without layers, so the tool picks them. The extra keys are assigned last
// and can replace any default, including with a value of the wrong type.
json smd_pad(const std::string& number, double x, double y, json extra = json::object()) {
  json pad = {{"number", number}, {"type", "smd"}, {"shape", "rect"}, {"x", x}, {"y", y}, {"width", 1}, {"height", 1}};
  for (auto& [k, v] : extra.items()) pad[k] = v;
  return pad;
}

class CreateFootprint : public ::testing::Test {
 protected:
  void SetUp() override {
    // No kicad-cli: new files get the fallback format, KiCad 9's.
    tools_.context().options.kicad_cli = (dir_ / "no-kicad-cli").string();
  }
  void TearDown() override { set_footprint_edit_test_hooks({}); }

  // Extra keys are assigned last, so a test can replace the name or the output as well as add
  // arguments.
  json args(json pads, json extra = json::object()) {
    json a = {{"output", out_.string()}, {"name", "FP"}, {"pads", std::move(pads)}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  }
  // The written file for these arguments (a fresh output each time).
  std::string written(json a) {
    // The tool refuses an output that already exists, so without this a second call in the same
    // test would be refused.
    fs::remove(out_);
    a["output"] = out_.string();
    tools_.ok("create_footprint", a);
    return read_file(out_);
  }

  TempFolder dir_;
  // Initialised from dir_, which therefore has to be declared first.
  fs::path out_ = dir_ / "fp.kicad_mod";
  tolvane::test::ToolCall tools_{"library"};
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(CreateFootprint, WritesTheR0603ExampleByteForByte) {
  json pad1 = {{"number", "1"}, {"type", "smd"}, {"shape", "roundrect"}, {"x", -0.8}, {"y", 0},
               {"width", 0.9},  {"height", 0.95}};
  // A copy, so both pads share size and shape and differ only in number and position. Neither
  // gives layers or a corner ratio; the expected text holds the defaults for both.
  json pad2 = pad1;
  pad2["number"] = "2";
  pad2["x"] = 0.8;
  json a = {{"output", out_.string()}, {"name", "R_0603"}, {"description", "Resistor 0603"}, {"pads", {pad1, pad2}}};
  json result = tools_.ok("create_footprint", a);
  EXPECT_EQ(read_file(out_), kR0603);
  // The whole answer is compared, which also proves that no warnings key appears when there is
  // nothing to warn about, and that a missing model is reported as an empty string.
  EXPECT_EQ(result, (json{{"courtyard", true},
                          {"footprint", "R_0603"},
                          {"model", ""},
                          {"output", out_.string()},
                          {"pad_count", 2},
                          {"pin1_marked", true},
                          {"success", true},
                          {"format", {{"kicad", "9.0"}, {"version", 20241229}}}}));
}

// With no pads there is no envelope to draw around, so the outlines, the dot and even the
// Reference and Value texts are left out. The attribute falls to through_hole because no pad is
// smd.
TEST_F(CreateFootprint, NoPadsGivesTheHeaderAlone) {
  json result = tools_.ok("create_footprint", args(json::array(), {{"name", "E"}}));
  EXPECT_EQ(read_file(out_),
            "(footprint \"E\"\n  (version 20241229)\n  (generator \"tolvane\")\n  (generator_version \"9.0\")\n  (layer \"F.Cu\")\n  (descr \"\")\n"
            "  (attr through_hole)\n)");
  EXPECT_EQ(result["pad_count"], 0);
  EXPECT_EQ(result["courtyard"], false);
  EXPECT_EQ(result["pin1_marked"], false);
  EXPECT_FALSE(result.contains("warnings"));
}

// One rotated pad at the origin and the two places where its angle must show.
struct RotationCase {
  double rotation;
  double width, height;
  const char* written;  // the `at` item
  const char* silk;     // the silkscreen rectangle's corners
};

class PadRotation : public CreateFootprint, public ::testing::WithParamInterface<RotationCase> {};

// The angle is reduced to the range from 0 up to 360, and an angle of 0 is left out of the `at`
// item. The outlines must follow the turned pad and not its unturned size, which the silkscreen
// shows.
TEST_P(PadRotation, IsWrittenReducedAndWidensTheEnvelope) {
  const RotationCase& c = GetParam();
  std::string text = written(args({smd_pad("1", 0, 0, {{"rotation", c.rotation}, {"width", c.width}, {"height", c.height}})}));
  EXPECT_TRUE(contains(text, c.written)) << text;
  EXPECT_TRUE(contains(text, std::string("(fp_rect ") + c.silk + " (stroke (width 0.12)")) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Table, PadRotation,
    ::testing::Values(RotationCase{-90, 2, 1, "(at 0 0 270)", "(start -0.65 -1.15) (end 0.65 1.15)"},
                      RotationCase{450, 2, 1, "(at 0 0 90)", "(start -0.65 -1.15) (end 0.65 1.15)"},
                      RotationCase{0, 2, 1, "(at 0 0)", "(start -1.15 -0.65) (end 1.15 0.65)"},
                      RotationCase{360, 2, 1, "(at 0 0)", "(start -1.15 -0.65) (end 1.15 0.65)"},
                      RotationCase{180, 2, 1, "(at 0 0 180)", "(start -1.15 -0.65) (end 1.15 0.65)"},
                      RotationCase{12.5, 1, 1, "(at 0 0 12.5)", "(start -0.746368 -0.746368) (end 0.746368 0.746368)"},
                      // 1 x 1 at 45 degrees covers sqrt(2) each way.
                      RotationCase{45, 1, 1, "(at 0 0 45)", "(start -0.857107 -0.857107) (end 0.857107 0.857107)"}));

// The expected text is the inside of the `layers` item, names quoted and in order.
struct LayerCase {
  json given;
  const char* written;
};

class PadLayers : public CreateFootprint, public ::testing::WithParamInterface<LayerCase> {};

// The closing parenthesis is part of the text looked for, so a layer added at the end would fail
// as well as a wrong order.
TEST_P(PadLayers, AreWrittenInKiCadsOrder) {
  std::string text = written(args({smd_pad("1", 0, 0, {{"layers", GetParam().given}})}));
  EXPECT_TRUE(contains(text, std::string("(layers ") + GetParam().written + ")")) << text;
}

// Wildcards come before the named layers whatever order the caller used, so the same set of layers
// gives the same text.
INSTANTIATE_TEST_SUITE_P(
    Table, PadLayers,
    ::testing::Values(LayerCase{json::array({"F.Paste", "F.Cu"}), "\"F.Cu\" \"F.Paste\""},
                      LayerCase{json::array({"In2.Cu", "F.Cu", "*.Mask"}), "\"*.Mask\" \"F.Cu\" \"In2.Cu\""},
                      LayerCase{json::array({"F.Cu", "F.Mask", "F.Paste"}), "\"F.Cu\" \"F.Mask\" \"F.Paste\""},
                      LayerCase{json::array({"User.1", "F.Fab", "B.Cu", "*.Cu"}),
                                "\"*.Cu\" \"B.Cu\" \"F.Fab\" \"User.1\""},
                      LayerCase{json::array({"Rescue", "Margin", "F.Cu"}), "\"F.Cu\" \"Margin\" \"Rescue\""}));

TEST(PadLayerRank, FollowsKiCadsLayerNumbering) {
  using tolvane::core::library::pad_layer_rank;
  EXPECT_EQ(pad_layer_rank("*.Cu"), 0);
  EXPECT_EQ(pad_layer_rank("*.Mask"), 1);
  EXPECT_EQ(pad_layer_rank("In1.Cu"), 14);
  EXPECT_EQ(pad_layer_rank("In30.Cu"), 72);
  EXPECT_EQ(pad_layer_rank("F.SilkS"), 15);
  EXPECT_EQ(pad_layer_rank("F.Fab"), 45);
  EXPECT_EQ(pad_layer_rank("User.1"), 49);
  EXPECT_EQ(pad_layer_rank("User.45"), 137);
  EXPECT_EQ(pad_layer_rank("Rescue"), 47);
  EXPECT_EQ(pad_layer_rank("In31.Cu"), 47);
}

// The pad is sent second, after a valid one, so the expected field always starts with pads[1] and
// a wrong index would show.
struct RefusalCase {
  json pad;
  const char* field;
  const char* reason;  // a prefix of the problem
};

class PadRefusal : public CreateFootprint, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PadRefusal, NamesTheFieldAndWritesNothing) {
  json body = tools_.refused("create_footprint", args({smd_pad("1", 0, 0), GetParam().pad}));
  EXPECT_EQ(body["error"]["kind"], "invalid_argument");
  EXPECT_EQ(body["error"]["field"], GetParam().field);
  const std::string reason = body["error"]["reason"];
  // Only the start of the reason is compared, which lets a table row leave out the tail of a long
  // message. The next check then ties the sentence to the full reason.
  EXPECT_EQ(reason.substr(0, std::string(GetParam().reason).size()), GetParam().reason) << reason;
  EXPECT_EQ(body["message"], "Argument '" + std::string(GetParam().field) + "' is invalid: " + reason);
  // The refusal must come before anything is created, so not even an empty file may exist.
  EXPECT_FALSE(fs::exists(out_));
}

// Type and shape go into the file without quotes, so they must be known single words. A type such
// as "smd) (attr board_only" would close its own item and add another one to the footprint. The
// check is exact about case, as "SMD" shows, and an empty word is refused too. The copper rule
// applies here because pad "2" has a number.
INSTANTIATE_TEST_SUITE_P(
    Table, PadRefusal,
    ::testing::Values(
        RefusalCase{smd_pad("2", 0, 0, {{"layers", {"F.Silkscreen"}}}), "pads[1].layers",
                    "\"F.Silkscreen\" is KiCad's display name for the layer; use its file name, \"F.SilkS\"; the "
                    "wildcards *.Cu and *.Mask are allowed too"},
        RefusalCase{smd_pad("2", 0, 0, {{"layers", {"F.Cu", "F.Cu"}}}), "pads[1].layers",
                    "\"F.Cu\" is given more than once"},
        RefusalCase{smd_pad("2", 0, 0, {{"layers", {"F.Cu", "Top \"Cu\""}}}), "pads[1].layers",
                    "\"Top \\\"Cu\\\"\" is not one of KiCad's layer file names, such as F.SilkS, F.Fab, F.CrtYd or "
                    "Edge.Cuts; the wildcards *.Cu and *.Mask are allowed too"},
        RefusalCase{smd_pad("2", 0, 0, {{"layers", {"F.Mask"}}}), "pads[1].layers",
                    "a numbered pad needs a copper layer (F.Cu, B.Cu, an inner layer or *.Cu); KiCad drops the number "
                    "of a pad that has none"},
        RefusalCase{smd_pad("2", 0, 0, {{"layers", json::array()}}), "pads[1].layers", "must name at least one layer"},
        RefusalCase{smd_pad("2", 0, 0, {{"shape", "rect"}, {"roundrect_rratio", 0.1}}), "pads[1].roundrect_rratio",
                    "only a roundrect pad has a corner ratio; KiCad drops it from other shapes"},
        // Caller text that would otherwise be written bare.
        RefusalCase{smd_pad("2", 0, 0, {{"type", "smd) (attr board_only"}}), "pads[1].type",
                    "must be a single KiCad pad type word"},
        RefusalCase{smd_pad("2", 0, 0, {{"type", ""}}), "pads[1].type", "must be a single KiCad pad type word"},
        RefusalCase{smd_pad("2", 0, 0, {{"type", "SMD"}}), "pads[1].type", "must be a single KiCad pad type word"},
        RefusalCase{smd_pad("2", 0, 0, {{"shape", "rect\""}}), "pads[1].shape", "must be a single KiCad pad shape word"},
        RefusalCase{smd_pad("2", 0, 0, {{"shape", "round rect"}}), "pads[1].shape",
                    "must be a single KiCad pad shape word"},
        // Sizes KiCad cannot use.
        RefusalCase{smd_pad("2", 0, 0, {{"width", 0}}), "pads[1].width", "must be a number greater than 0"},
        RefusalCase{smd_pad("2", 0, 0, {{"height", -0.5}}), "pads[1].height", "must be a number greater than 0"},
        RefusalCase{smd_pad("2", 0, 0, {{"type", "thru_hole"}, {"drill", 0}}), "pads[1].drill",
                    "must be a number greater than 0"}));

// The counterpart of the refused numbered pad on F.Mask alone: without a number there is nothing
// for KiCad to drop, so a pad that only opens the mask is accepted.
TEST_F(CreateFootprint, AnUnnumberedPadNeedsNoCopper) {
  std::string text = written(args({smd_pad("1", 0, 0), smd_pad("", 2, 0, {{"layers", {"F.Mask"}}})}));
  EXPECT_TRUE(contains(text, "(pad \"\" smd rect (at 2 0) (size 1 1) (layers \"F.Mask\"))")) << text;
}

TEST_F(CreateFootprint, BodyChecksRunInOrder) {
  // Calls the reader and the body without the schema, which would turn away most of these
  // arguments before the body's own checks could run.
  auto body = [](const json& a) {
    return tolvane::test::run_body(library::read_create_footprint, library::create_footprint_body, a, kKicad9Footprint);
  };
  // A refused argument is still a returned value that carries an error answer, so the result must
  // exist before its field can be read.
  auto field = [&](json a) {
    auto r = body(a);
    EXPECT_TRUE(r.has_value());
    return json::parse(*r->first_text())["error"]["field"].get<std::string>();
  };
  EXPECT_EQ(field(json{{"output", out_.string()}, {"pads", json::array()}}), "name");
  EXPECT_EQ(field(json{{"output", out_.string()}, {"name", "X"}, {"pads", 1}}), "pads");
  EXPECT_EQ(field(args({smd_pad("1", 0, 0), 7})), "pads[1]");
  // Two faults in one pad, a missing type and a text for x. The type must be the one reported,
  // which pins down the order of the checks.
  json no_type = smd_pad("1", 0, 0);
  no_type.erase("type");
  no_type["x"] = "1";
  EXPECT_EQ(field(args({no_type})), "pads[0].type");
  // Again two faults: a position of the wrong type is reported ahead of a width of zero.
  EXPECT_EQ(field(args({smd_pad("1", 0, 0, {{"x", "1"}, {"width", 0}})})), "pads[0].x");
  EXPECT_EQ(field(args({smd_pad("1", 0, 0, {{"rotation", "90"}})})), "pads[0].rotation");
  EXPECT_EQ(field(args({smd_pad("1", 0, 0, {{"fabrication_property", "glue"}})})), "pads[0].fabrication_property");
  // 0.7 is refused, while a ratio of 0.5 is accepted in CornerRatiosOnRoundrectPadsOnly.
  EXPECT_EQ(field(args({smd_pad("1", 0, 0, {{"shape", "roundrect"}, {"roundrect_rratio", 0.7}})})),
            "pads[0].roundrect_rratio");
  EXPECT_FALSE(fs::exists(out_));
  // A missing output is the handler's own failure.
  EXPECT_FALSE(body(json{{"name", "X"}, {"pads", json::array()}}).has_value());
}

// `extra` holds arguments of the call and `pad_extra` keys of its only pad, so a row can set
// package rules against pad rules.
struct ClearanceCase {
  json extra;
  json pad_extra;
  const char* courtyard;  // for a 1 x 1 pad at the origin
};

class CourtyardClearance : public CreateFootprint, public ::testing::WithParamInterface<ClearanceCase> {};

TEST_P(CourtyardClearance, FollowsTheFirstRuleThatApplies) {
  std::string text = written(args({smd_pad("1", 0, 0, GetParam().pad_extra)}, GetParam().extra));
  EXPECT_TRUE(contains(text, std::string("(fp_rect ") + GetParam().courtyard + " (stroke (width 0.05)")) << text;
}

// Laid over smd_pad's defaults, this replaces type and shape and adds the drill, while the 1 x 1
// size stays.
const json kThruHole = {{"type", "thru_hole"}, {"shape", "circle"}, {"drill", 0.5}};

INSTANTIATE_TEST_SUITE_P(
    Table, CourtyardClearance,
    ::testing::Values(
        ClearanceCase{json::object(), json::object(), "(start -0.75 -0.75) (end 0.75 0.75)"},
        ClearanceCase{{{"package_type", "bga"}}, json::object(), "(start -1.5 -1.5) (end 1.5 1.5)"},
        ClearanceCase{{{"package_type", "bga"}, {"courtyard_clearance", 0.3}}, json::object(),
                      "(start -0.8 -0.8) (end 0.8 0.8)"},
        ClearanceCase{{{"courtyard_clearance", 0}}, json::object(), "(start -0.5 -0.5) (end 0.5 0.5)"},
        ClearanceCase{{{"package_type", "th"}}, json::object(), "(start -1 -1) (end 1 1)"},
        ClearanceCase{{{"package_type", "through_hole"}}, json::object(), "(start -1 -1) (end 1 1)"},
        ClearanceCase{{{"package_type", "small"}}, json::object(), "(start -0.65 -0.65) (end 0.65 0.65)"},
        ClearanceCase{{{"package_type", "smd"}}, kThruHole, "(start -0.75 -0.75) (end 0.75 0.75)"},
        ClearanceCase{json::object(), kThruHole, "(start -1 -1) (end 1 1)"},
        ClearanceCase{{{"package_type", "qfn"}}, kThruHole, "(start -1 -1) (end 1 1)"},
        // The small-body rule; the courtyard follows the pads, not the body.
        ClearanceCase{{{"body_width", 1.0}, {"body_height", 0.5}}, json::object(),
                      "(start -0.65 -0.65) (end 0.65 0.65)"},
        ClearanceCase{{{"package_type", "qfn"}, {"body_width", 1.0}, {"body_height", 0.5}}, json::object(),
                      "(start -0.65 -0.65) (end 0.65 0.65)"},
        ClearanceCase{{{"body_width", 1.0}}, json::object(), "(start -0.75 -0.75) (end 0.75 0.75)"},
        ClearanceCase{{{"body_width", 1.6}, {"body_height", 0.5}}, json::object(),
                      "(start -0.75 -0.75) (end 0.75 0.75)"}));

// With a width of 4 and no height the body is ignored, so the fab outline stays on the pad's own
// edges at 0.5, less the 0.3 corner cut.
TEST_F(CreateFootprint, OnlyABodyOfBothSidesReplacesTheEnvelopeOnTheFabLayer) {
  std::string one_side = written(args({smd_pad("1", 0, 0)}, {{"body_width", 4.0}}));
  EXPECT_TRUE(contains(one_side, "(fp_poly (pts (xy -0.5 -0.2) (xy -0.2 -0.5) (xy 0.5 -0.5) "
                                 "(xy 0.5 0.5) (xy -0.5 0.5))"))
      << one_side;
}

// `poly` is the full list of fab outline points and `dot` the centre and end of the silkscreen
// circle.
struct OutlineCase {
  json pads;
  json extra;
  const char* poly;
  const char* dot;
};

class PinOneOutline : public CreateFootprint, public ::testing::WithParamInterface<OutlineCase> {};

// The points are matched between "(pts " and the stroke, so the list must be complete and start at
// the same point. The outline has five points because the cut corner takes two.
TEST_P(PinOneOutline, ChamfersThePinOneCornerAndPlacesTheDot) {
  std::string text = written(args(GetParam().pads, GetParam().extra));
  EXPECT_TRUE(contains(text, std::string("(fp_poly (pts ") + GetParam().poly + ") (stroke")) << text;
  EXPECT_TRUE(contains(text, std::string("(fp_circle ") + GetParam().dot + " (stroke")) << text;
}

// Y grows downwards, so the bottom right corner has positive x and y. In the first row the
// envelope is 5 x 3 and the cut 0.75, a quarter of the smaller side: (2.5, 0.75) and (1.75, 1.5).
// The dot follows the pads and not the body: in the third row the pad ends at x 3.5, the
// silkscreen adds 0.15 and the gap 0.4, giving 4.05, although the body reaches to 8.
INSTANTIATE_TEST_SUITE_P(
    Table, PinOneOutline,
    ::testing::Values(
        // Pin 1 at the bottom right, listed second.
        OutlineCase{{smd_pad("2", -2, -1), smd_pad("1", 2, 1)}, json::object(),
                    "(xy -2.5 -1.5) (xy 2.5 -1.5) (xy 2.5 0.75) (xy 1.75 1.5) (xy -2.5 1.5)",
                    "(center 3.05 1) (end 3.2 1)"},
        // No pad "1": the first pad decides; left wins the tie, the dot goes above.
        OutlineCase{{smd_pad("A", 0, -2), smd_pad("B", 0, 2)}, json::object(),
                    "(xy -0.5 -2.2) (xy -0.2 -2.5) (xy 0.5 -2.5) (xy 0.5 2.5) (xy -0.5 2.5)",
                    "(center 0 -3.05) (end 0.15 -3.05)"},
        // A large body caps the chamfer at 1 mm; ties go left and top.
        OutlineCase{{smd_pad("1", 3, 2)}, {{"body_width", 10}, {"body_height", 8}},
                    "(xy -2 -1) (xy -1 -2) (xy 8 -2) (xy 8 6) (xy -2 6)",
                    "(center 4.05 2) (end 4.2 2)"},
        // A small body: 0.4 of its smaller side.
        OutlineCase{{smd_pad("1", 0, 0, {{"width", 0.3}, {"height", 0.3}})}, {{"body_width", 0.5}, {"body_height", 0.5}},
                    "(xy -0.25 -0.05) (xy -0.05 -0.25) (xy 0.25 -0.25) (xy 0.25 0.25) (xy -0.25 0.25)",
                    "(center 0.7 0) (end 0.85 0)"}));

// A missing ratio becomes 0.25, but a given 0 must be written as 0 and not be mistaken for
// missing. For the rect pad the text closes right after the layers, so no ratio may follow.
TEST_F(CreateFootprint, CornerRatiosOnRoundrectPadsOnly) {
  json rr = {{"shape", "roundrect"}};
  std::string text = written(args({smd_pad("1", 0, 0, rr), smd_pad("2", 2, 0, {{"shape", "roundrect"}, {"roundrect_rratio", 0}}),
                                   smd_pad("3", 4, 0, {{"shape", "roundrect"}, {"roundrect_rratio", 0.5}}),
                                   smd_pad("4", 6, 0)}));
  EXPECT_TRUE(contains(text, "(at 0 0) (size 1 1) (layers \"F.Cu\" \"F.Mask\" \"F.Paste\") (roundrect_rratio 0.25))"));
  EXPECT_TRUE(contains(text, "(roundrect_rratio 0))"));
  EXPECT_TRUE(contains(text, "(roundrect_rratio 0.5))"));
  EXPECT_TRUE(contains(text, "(pad \"4\" smd rect (at 6 0) (size 1 1) (layers \"F.Cu\" \"F.Mask\" \"F.Paste\"))"));
}

// Numbers are written as KiCad keeps them, in whole nanometres: the shortest
// decimal of the rounded value, 0 without a sign.
TEST_F(CreateFootprint, NumbersAreWrittenAtTheFootprintResolution) {
  json pad = smd_pad("1", 1e-7, 0, {{"type", "thru_hole"}, {"shape", "circle"}, {"drill", 0.8}, {"width", 1.7}});
  // Parsed from text so that the value arrives as a negative zero, which must be written without
  // its sign.
  pad["y"] = json::parse("-0.0");
  // 1.0000004 differs from 1 by less than half a nanometre, so it is written as plain 1.
  pad["height"] = 1.0000004;
  std::string text = written(args({pad}));
  EXPECT_TRUE(contains(text, "(pad \"1\" thru_hole circle (at 0 0) (size 1.7 1) (drill 0.8) (layers \"*.Cu\" "
                             "\"*.Mask\"))"))
      << text;
  EXPECT_TRUE(contains(text, "(attr through_hole)"));
  // The smallest sizes still accepted: one nanometre as it is, and half a nanometre, which rounds
  // up to one.
  json smallest = smd_pad("1", 0, 0, {{"width", 0.000001}, {"height", 0.0000005}});
  EXPECT_TRUE(contains(written(args({smallest})), "(size 0.000001 0.000001)"));
}

// A size that rounds to zero nanometres is refused naming its argument:
// KiCad 10 refuses the whole library for one such pad.
TEST_F(CreateFootprint, SizesThatRoundToZeroAreRefused) {
  // A length names its unit; a model's scale has none.
  const std::string why = "rounds to zero at the footprint resolution of 0.000001";
  // A y scale of 1e-7 is above zero and so passes a plain range check; only rounding to six
  // decimals turns it into nothing.
  json model = {{"path", "${KICAD9_3DMODEL_DIR}/R.wrl"}, {"scale", {{"x", 1}, {"y", 1e-7}, {"z", 1}}}};
  struct Case {
    json arguments;
    std::string field;
  };
  // 4e-7 lies just under the half nanometre that still rounds up. 1e-300 and 5e-324, the smallest
  // positive double, are greater than zero too, so a test for a positive number alone would let
  // them through.
  const std::vector<Case> cases = {
      {args({smd_pad("1", 0, 0, {{"width", 1e-7}})}), "pads[0].width"},
      {args({smd_pad("1", 0, 0, {{"height", 4e-7}})}), "pads[0].height"},
      {args({smd_pad("1", 0, 0, {{"width", 1e-300}})}), "pads[0].width"},
      {args({smd_pad("1", 0, 0, {{"width", 5e-324}})}), "pads[0].width"},
      {args({smd_pad("1", 0, 0, {{"type", "thru_hole"}, {"drill", 1e-7}})}), "pads[0].drill"},
      {args({smd_pad("1", 0, 0)}, {{"body_width", 1e-7}, {"body_height", 1}}), "body_width"},
      {args({smd_pad("1", 0, 0)}, {{"model", model}}), "model.scale.y"},
  };
  for (const auto& c : cases) {
    fs::remove(out_);
    json r = tools_.refused("create_footprint", c.arguments);
    EXPECT_EQ(r["error"]["field"], c.field) << c.arguments.dump();
    const std::string reason = r["error"]["reason"];
    // The scale is a bare factor, so its reason ends without the unit that the lengths carry.
    EXPECT_EQ(reason, c.field == "model.scale.y" ? why : why + " mm") << c.arguments.dump();
    EXPECT_FALSE(fs::exists(out_));
  }
}

// A courtyard inside its pads and a model scaled to nothing or turned inside
// out are refused naming the argument and the range KiCad keeps.
TEST_F(CreateFootprint, NumbersOutsideKicadsRangesAreRefusedNamingThem) {
  using tolvane::sexp::ValueKind;
  // Takes a scale with only the axis under test, so the other two come from the defaults and
  // cannot be the cause of the refusal.
  auto model = [](json scale) { return json{{"path", "${KICAD9_3DMODEL_DIR}/R.wrl"}, {"scale", std::move(scale)}}; };
  struct Case {
    json extra;
    std::string field;
    ValueKind kind;
  };
  // A clearance of -1 would put the courtyard of a 1 x 1 pad inside out. The scales try zero, a
  // negative value and one step above the upper limit of 10000.
  const std::vector<Case> cases = {
      {{{"courtyard_clearance", -1}}, "courtyard_clearance", ValueKind::clearance},
      {{{"model", model({{"x", 0}})}}, "model.scale.x", ValueKind::scale},
      {{{"model", model({{"y", -1}})}}, "model.scale.y", ValueKind::scale},
      {{{"model", model({{"z", 10001}})}}, "model.scale.z", ValueKind::scale},
  };
  for (const auto& c : cases) {
    fs::remove(out_);
    json r = tools_.refused("create_footprint", args({smd_pad("1", 0, 0)}, c.extra));
    EXPECT_EQ(r["error"]["field"], c.field) << c.extra.dump();
    // The wording is taken from the shared range table and not repeated here, so the test follows
    // a change of the limits' text while still requiring the tool to use it.
    EXPECT_EQ(r["error"]["reason"], tolvane::sexp::value_range(c.kind).refusal) << c.extra.dump();
    EXPECT_FALSE(fs::exists(out_));
  }
}

// One smd pad is enough for the smd attribute, while one through-hole pad is enough for the wider
// clearance of 0.5. The pads span x -0.5 to 3.5 and y -0.5 to 0.5, so the courtyard runs from (-1,
// -1) to (4, 1).
TEST_F(CreateFootprint, MixedPadsAreSmdWithTheThroughHoleClearance) {
  std::string text =
      written(args({smd_pad("1", 0, 0), smd_pad("2", 3, 0, {{"type", "thru_hole"}, {"shape", "circle"}, {"drill", 0.6}})}));
  EXPECT_TRUE(contains(text, "(attr smd)"));
  EXPECT_TRUE(contains(text, "(fp_rect (start -1 -1) (end 4 1) (stroke (width 0.05)")) << text;
}

// A null property counts as not given. "castellated" on an smd pad is written as asked and only
// draws a warning, with the pad's index in it, while "testpoint" on the same kind of pad draws
// none.
TEST_F(CreateFootprint, AnUnusualFabricationPropertyIsWrittenWithAWarning) {
  json result = tools_.ok("create_footprint", args({smd_pad("1", 0, 0, {{"fabrication_property", nullptr}}),
                                                    smd_pad("2", 2, 0, {{"fabrication_property", "castellated"}}),
                                                    smd_pad("3", 4, 0, {{"fabrication_property", "testpoint"}})}));
  const std::string text = read_file(out_);
  EXPECT_TRUE(contains(text, "(pad \"2\" smd rect (at 2 0) (size 1 1) (property pad_prop_castellated) (layers"));
  EXPECT_TRUE(contains(text, "(pad \"3\" smd rect (at 4 0) (size 1 1) (property pad_prop_testpoint) (layers"));
  EXPECT_FALSE(contains(text, "(pad \"1\" smd rect (at 0 0) (size 1 1) (property"));
  EXPECT_EQ(result["warnings"], json::array({"pads[1]: ('castellated' pads are normally PTH)"}));
}

// Name, description and pad number hold quotes, a backslash, line breaks and parentheses, any of
// which would change the structure of the file if written as they are. The line break in the name
// becomes a backslash and n, so the item stays on one line.
TEST_F(CreateFootprint, CallerTextIsQuotedAndReadsBack) {
  const std::string name = "R \"big\"\nY";
  const std::string description = "a\\b\n\"c\" (d)";
  tools_.ok("create_footprint", args({smd_pad("1\"", 0, 0)}, {{"name", name}, {"description", description}}));
  const std::string text = read_file(out_);
  EXPECT_TRUE(contains(text, "(footprint \"R \\\"big\\\"\\nY\"\n")) << text;
  auto tree = tolvane::sexp::sexp_parse(text);
  // The lines below use the tree, so the test must stop here if the text does not parse.
  ASSERT_TRUE(tree.has_value());
  const auto root = tree->root();
  EXPECT_EQ(root.element(1)->text(), name);
  EXPECT_EQ(tolvane::sexp::sexp_child_value(root, "descr"), description);
  // The counts show that no caller text leaked out of its string and became an item: one pad, and
  // the Reference and Value properties.
  EXPECT_EQ(tolvane::sexp::sexp_children_named(root, "pad").size(), 1u);
  EXPECT_EQ(tolvane::sexp::sexp_children_named(root, "property").size(), 2u);
}

// Defaults fill in axis by axis: an offset with only x becomes 1 0 0, a scale with only z becomes
// 1 1 2, and a missing rotation 0 0 0. The model is written even for a footprint without pads.
TEST_F(CreateFootprint, WritesTheModelWithItsDefaults) {
  json result = tools_.ok(
      "create_footprint",
      args(json::array(),
           {{"model", {{"path", "${KICAD9_3DMODEL_DIR}/R.step"}, {"offset", {{"x", 1}}}, {"scale", {{"z", 2}}}}}}));
  EXPECT_EQ(result["model"], "${KICAD9_3DMODEL_DIR}/R.step");
  const std::string text = read_file(out_);
  EXPECT_TRUE(contains(text, "(attr through_hole)\n  (model \"${KICAD9_3DMODEL_DIR}/R.step\"\n    (offset (xyz 1 0 0))\n"
                             "    (scale (xyz 1 1 2))\n    (rotate (xyz 0 0 0))\n  )\n)"))
      << text;
  EXPECT_EQ(text.back(), ')');
  // An empty path writes no model item.
  EXPECT_FALSE(contains(written(args(json::array(), {{"model", {{"path", ""}}}})), "(model"));
}

// The refusal lists the path under `paths` and compares the whole error object, and the old text
// must survive byte for byte.
TEST_F(CreateFootprint, AnExistingOutputIsLeftAsItWas) {
  write_file(out_, "(footprint \"Mine\")\n");
  json body = tools_.refused("create_footprint", args({smd_pad("1", 0, 0)}));
  EXPECT_EQ(body["error"], (json{{"kind", "conflict"}, {"paths", {out_.string()}}}));
  EXPECT_EQ(body["message"], "'" + out_.string() +
                                 "' already exists and was left unchanged. create_footprint does not replace an "
                                 "existing file; choose another output path.");
  EXPECT_EQ(read_file(out_), "(footprint \"Mine\")\n");
}

TEST_F(CreateFootprint, AFileThatAppearsMeanwhileIsNotReplaced) {
  // The output is free when the call starts and is taken just before the commit, so a check for an
  // existing file at the start cannot catch this. The commit itself has to refuse to replace it.
  set_footprint_edit_test_hooks({.before_commit = [](const fs::path& p) { write_file(p, "theirs"); }});
  json body = tools_.refused("create_footprint", args({smd_pad("1", 0, 0)}));
  EXPECT_EQ(body["error"]["kind"], "conflict");
  EXPECT_EQ(read_file(out_), "theirs");
}

TEST_F(CreateFootprint, OfTwoConcurrentCallsOneCreatesAndOneIsRefused) {
  // Both threads add to these counters, hence the atomics.
  std::atomic<int> created{0};
  std::atomic<int> conflicts{0};
  auto run = [&](const std::string& name) {
    // Each thread goes straight to the body, so the two calls share no tool context and meet only
    // at the output path.
    auto r = tolvane::test::run_body(library::read_create_footprint, library::create_footprint_body,
                                     args({smd_pad("1", 0, 0)}, {{"name", name}}), kKicad9Footprint);
    ASSERT_TRUE(r.has_value());
    if (!r->is_error) {
      // Any refusal other than a conflict is counted nowhere, so the totals below would then come
      // up short.
      ++created;
    } else if (json::parse(*r->first_text())["error"]["kind"] == "conflict") {
      ++conflicts;
    }
  };
  std::thread a(run, "A");
  std::thread b(run, "B");
  // Both joins must come before the counters and the file are read, and before the locals that the
  // lambda refers to go away.
  a.join();
  b.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(conflicts.load(), 1);
  const std::string text = read_file(out_);
  // Either thread may win. What matters is that the file begins as one of the two footprints.
  EXPECT_TRUE(text.starts_with("(footprint \"A\"\n") || text.starts_with("(footprint \"B\"\n"));
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir_.path()))
    if (!e.path().filename().string().ends_with(".tolvane.lck")) ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary file left behind, only the lock file
}

// Two folder levels are missing, so creating only the direct parent would not be enough.
TEST_F(CreateFootprint, MissingFoldersAreCreated) {
  const fs::path deep = dir_ / "lib.pretty/sub/R.kicad_mod";
  json a = args({smd_pad("1", 0, 0)});
  a["output"] = deep.string();
  json result = tools_.ok("create_footprint", a);
  EXPECT_EQ(result["output"], deep.string());
  EXPECT_TRUE(read_file(deep).starts_with("(footprint \"FP\"\n"));
}

TEST_F(CreateFootprint, AFolderThatCannotBeMadeIsAHandlerFailure) {
  // A regular file stands where the output's parent folder would have to be, so the folder cannot
  // be created. The arguments are valid in themselves, which is why the kind is handler_error and
  // not invalid_argument.
  write_file(dir_ / "plain", "x");
  json a = args({smd_pad("1", 0, 0)});
  a["output"] = (dir_ / "plain/R.kicad_mod").string();
  json body = tools_.refused("create_footprint", a);
  EXPECT_EQ(body["error"]["kind"], "handler_error");
}

TEST_F(CreateFootprint, AnUnconfirmedReadBackIsNotSuccess) {
  // The returned text makes the read-back count as failed after the file has been written. The
  // caller has to learn that the output may exist, so the kind differs from a refusal that wrote
  // nothing, and the error names the operation and the path to look at.
  set_footprint_edit_test_hooks({.read_back_failure = [](const fs::path&) -> std::optional<std::string> {
    return std::string("disk went away");
  }});
  json body = tools_.refused("create_footprint", args({smd_pad("1", 0, 0)}));
  EXPECT_EQ(body["error"]["kind"], "mutation_outcome_uncertain");
  EXPECT_EQ(body["error"]["operation"], "create_footprint");
  EXPECT_EQ(body["error"]["path"], out_.string());
  // rfind with position 0 matches only at the start, so this is a prefix test and the message may
  // go on after the cause.
  EXPECT_EQ(body["message"].get<std::string>().rfind("create_footprint wrote '" + out_.string() +
                                                         "', but could not confirm the result: the file could not be "
                                                         "read back: disk went away",
                                                     0),
            0u);
}

}  // namespace
