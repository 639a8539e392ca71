// set_footprint_graphics through the tool-call pipeline: golden texts of the
// shapes it writes (new uuids shown as U), where new items go, the shape
// rules, and the refusals that leave the file alone.
#include <gtest/gtest.h>

#include <regex>

#include "../../support/library_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/test_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"

using namespace library_test;
using namespace tolvane::core;
using cli_test::read_file;

namespace {

// These item texts are whole children of the footprint, each with its leading tab and closing
// newline, so a test builds both the input and the expected file by joining them in the order
// wanted. Their short ids such as s1 do not look like fresh uuids, so written() leaves them alone
// and shows that old items kept their text.
const std::string kSilkLine1 =
    "\t(fp_line\n\t\t(start -1 -1)\n\t\t(end 1 -1)\n\t\t(stroke\n\t\t\t(width 0.12)\n\t\t\t(type solid)\n\t\t)\n"
    "\t\t(layer \"F.SilkS\")\n\t\t(uuid \"s1\")\n\t)\n";
const std::string kFabLine =
    "\t(fp_line\n\t\t(start -1 0)\n\t\t(end 1 0)\n\t\t(stroke\n\t\t\t(width 0.1)\n\t\t\t(type solid)\n\t\t)\n"
    "\t\t(layer \"F.Fab\")\n\t\t(uuid \"f1\")\n\t)\n";
// A second shape on F.SilkS. With kFabLine between it and kSilkLine1, a replace has to collect two
// separate stretches of the file and leave the one in the middle.
const std::string kSilkCurve =
    "\t(fp_curve\n\t\t(pts\n\t\t\t(xy 0 0) (xy 1 0) (xy 1 1) (xy 0 1)\n\t\t)\n\t\t(stroke\n\t\t\t(width 0.12)\n"
    "\t\t\t(type solid)\n\t\t)\n\t\t(layer \"F.SilkS\")\n\t\t(uuid \"s2\")\n\t)\n";
const std::string kPad = "\t(pad \"1\" smd rect\n\t\t(at 0 0)\n\t\t(size 1 1)\n\t\t(layers \"F.Cu\")\n\t\t(uuid \"p1\")\n\t)\n";
// Leaves the footprint list open; each test that starts from it adds the closing ")\n" itself.
const std::string kHead = "(footprint \"X\"\n\t(version 20241229)\n\t(layer \"F.Cu\")\n";

// A line on F.SilkS from (0, 2) to (1, 2), width 0.15, as the tool writes it.
const std::string kNewLine =
    "\t(fp_line\n\t\t(start 0 2)\n\t\t(end 1 2)\n\t\t(stroke\n\t\t\t(width 0.15)\n\t\t\t(type solid)\n\t\t)\n"
    "\t\t(layer \"F.SilkS\")\n\t\t(uuid \"U\")\n\t)\n";
// Has to describe the same line as kNewLine, since the tests send this and compare with that.
// Calls pass it as {kNewLineArg}, where the braces make the one-element array the tool expects.
const json kNewLineArg{{"type", "line"},
                       {"start", {{"x", 0}, {"y", 2}}},
                       {"end", {{"x", 1}, {"y", 2}}},
                       {"stroke_width_mm", 0.15}};

class FootprintGraphics : public ::testing::Test {
 protected:
  // The hooks are set through a free function and outlive the test body. The lambdas given to them
  // capture locals by reference, so hooks left in place would refer to dead objects in the next
  // test.
  void TearDown() override { set_footprint_edit_test_hooks({}); }
  // The name is fixed, so a second call in one test overwrites the first file.
  fs::path file(const std::string& text) {
    fs::path p = dir_.path() / "fp.kicad_mod";
    write_file(p, text);
    return p;
  }
  // Runs the tool through the whole pipeline and expects success. The check does not stop the
  // test, so after a failure the refusal text is still parsed and returned, and later expectations
  // may fail as well.
  json edit(const fs::path& p, const std::string& layer, const std::string& mode, json graphics = nullptr) {
    json args{{"footprint_path", p.string()}, {"selector", {{"layer", layer}}}, {"mode", mode}};
    // Null stands for "leave the key out", so json() and no argument are the same call. An empty
    // array is not null and is sent.
    if (!graphics.is_null()) args["graphics"] = std::move(graphics);
    CallToolResult r = tools_.call("set_footprint_graphics", args);
    EXPECT_FALSE(r.is_error) << args.dump() << " -> " << *r.first_text();
    return json::parse(*r.first_text());
  }
  // The counterpart of edit for calls that must fail. It returns the parsed answer so that a test
  // can compare all of it or one field.
  json refused(const fs::path& p, const std::string& layer, const std::string& mode, json graphics = nullptr) {
    json args{{"footprint_path", p.string()}, {"selector", {{"layer", layer}}}, {"mode", mode}};
    if (!graphics.is_null()) args["graphics"] = std::move(graphics);
    // The handler itself, past the schema: it makes every check on its own.
    CallToolResult r = *tools_.handle("set_footprint_graphics", args);
    EXPECT_TRUE(r.is_error) << args.dump() << " -> " << *r.first_text();
    // With exceptions turned off, a text that is not JSON gives a discarded value here instead of
    // a parse error thrown out of the test.
    return json::parse(*r.first_text(), nullptr, false);
  }
  // The file with every fresh uuid written as U.
  std::string written(const fs::path& p) {
    // Matches lower-case version 4 uuids, the 4 opening the third group. An id of another form
    // stays in the text and makes the golden comparison fail, so this also checks the form of the
    // ids written.
    static const std::regex fresh("\\(uuid \"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\"\\)");
    return std::regex_replace(read_file(p), fresh, "(uuid \"U\")");
  }

  // Members are built in this order and destroyed in reverse, so the isolated state is in place
  // before tools_ is built and is still there when tools_ goes.
  tolvane::test::IsolatedState state_;
  TempFolder dir_;
  tolvane::test::ToolCall tools_{"library"};
};

// Builds the complete answer, so comparing with it pins the kind, the field, the reason and the
// message sentence together.
json invalid(const std::string& field, const std::string& reason) {
  return json{{"error", {{"kind", "invalid_argument"}, {"field", field}, {"reason", reason}}},
              {"message", "Argument '" + field + "' is invalid: " + reason}};
}

json pt(double x, double y) { return json{{"x", x}, {"y", y}}; }

}  // namespace

TEST_F(FootprintGraphics, AppendFollowsTheLayersLastShape) {
  fs::path p = file(kHead + kSilkLine1 + kFabLine + kPad + ")\n");
  json r = edit(p, "F.SilkS", "append", {kNewLineArg});
  EXPECT_EQ(written(p), kHead + kSilkLine1 + kNewLine + kFabLine + kPad + ")\n");
  // matched_count is taken before the edit and graphic_count after it: one old line on F.SilkS,
  // one added, two in the end. The line on F.Fab is in neither.
  EXPECT_EQ(r["matched_count"], 1);
  EXPECT_EQ(r["added_count"], 1);
  EXPECT_EQ(r["graphic_count"], 2);
  ASSERT_EQ(r["added"].size(), 1u);
  // A uuid in text form has 32 hex digits and 4 hyphens, 36 characters.
  EXPECT_EQ(r["added"][0]["item_id"].get<std::string>().size(), 36u);
  EXPECT_EQ(r["added"][0]["stroke_width_mm"], 0.15);
  EXPECT_EQ(r["written"], true);

  // A layer without shapes: after the file's last drawing item of any layer.
  r = edit(p, "B.Fab", "append", {kNewLineArg});
  EXPECT_EQ(r["matched_count"], 0);
  std::string fab_line = kNewLine;
  // The 7 is the length of "F.SilkS", which occurs once in kNewLine, so the rest of the text stays
  // the same.
  fab_line.replace(fab_line.find("F.SilkS"), 7, "B.Fab");
  // The file still holds the line from the first append, so the new B.Fab line comes after the
  // F.Fab line, the last drawing item, and before the pad.
  EXPECT_EQ(written(p), kHead + kSilkLine1 + kNewLine + kFabLine + fab_line + kPad + ")\n");

  // No drawing item at all: before the first pad, its blanks kept after.
  write_file(p, kHead + kPad + ")\n");
  edit(p, "F.SilkS", "append", {kNewLineArg});
  EXPECT_EQ(written(p), kHead + kNewLine + kPad + ")\n");
}

TEST_F(FootprintGraphics, ReplaceInPlaceAndDelete) {
  // The curve goes too; the new items stand where the first old shape began.
  fs::path p = file(kHead + kSilkLine1 + kFabLine + kSilkCurve + kPad + ")\n");
  json r = edit(p, "F.SilkS", "replace", {kNewLineArg});
  EXPECT_EQ(written(p), kHead + kNewLine + kFabLine + kPad + ")\n");
  // Both the line and the curve on F.SilkS are counted as matched, while one new line takes their
  // place.
  EXPECT_EQ(r["matched_count"], 2);
  EXPECT_EQ(r["graphic_count"], 1);

  r = edit(p, "F.SilkS", "delete");
  // Compared without masking uuids: after the delete no item written by the tool is left.
  EXPECT_EQ(read_file(p), kHead + kFabLine + kPad + ")\n");
  EXPECT_EQ(r["graphic_count"], 0);
  EXPECT_EQ(r["added"], json::array());

  // The layer is empty by now, so there is nothing to remove and the file is not written. An empty
  // graphics array is accepted with delete; a filled one is refused, as the Refusals test shows.
  r = edit(p, "F.SilkS", "delete", json::array());
  EXPECT_EQ(r["written"], false);
  EXPECT_EQ(r["matched_count"], 0);
  EXPECT_EQ(r["graphic_count"], 0);
}

TEST_F(FootprintGraphics, ShapesAsWritten) {
  fs::path p = file(kHead + ")\n");
  json poly_points = json::array();
  // Twelve zigzag points, x from 0 to 13.75 in steps of 1.25, y at -10.125 for even i and 10.125
  // for odd. Their long texts force the point list onto a second row.
  for (int i = 0; i < 12; ++i) poly_points.push_back(pt(i * 1.25, i % 2 ? 10.125 : -10.125));
  poly_points.push_back(poly_points[0]);
  // Each shape shows a conversion. The circle's radius becomes a point on its rim to the right of
  // the centre, 1 + 0.5 = 1.5. Fill solid is written as yes and none as no. The rect may have
  // width 0 because it is filled.
  json r = edit(p, "F.Fab", "append",
                {{{"type", "arc"}, {"start", pt(0, 0)}, {"mid", pt(1, 1)}, {"end", pt(2, 0)}, {"stroke_width_mm", 0.1}},
                 {{"type", "circle"}, {"center", pt(1, 1)}, {"radius_mm", 0.5}, {"stroke_width_mm", 0.1}, {"fill", "solid"}},
                 {{"type", "rect"}, {"start", pt(0, 0)}, {"end", pt(2, 1)}, {"stroke_width_mm", 0}, {"fill", "solid"}},
                 {{"type", "poly"}, {"points", poly_points}, {"stroke_width_mm", 0.1}, {"fill", "none"}}});
  const std::string tail = "\t\t(stroke\n\t\t\t(width 0.1)\n\t\t\t(type solid)\n\t\t)\n";
  // In the first row of the polygon five points take 80 characters and the sixth brings it to 97
  // after three tabs, so the break falls after the sixth and the twelve points make two rows.
  EXPECT_EQ(written(p),
            kHead +
                // Start and end swapped so that the turn is positive.
                "\t(fp_arc\n\t\t(start 2 0)\n\t\t(mid 1 1)\n\t\t(end 0 0)\n" + tail +
                "\t\t(layer \"F.Fab\")\n\t\t(uuid \"U\")\n\t)\n"
                "\t(fp_circle\n\t\t(center 1 1)\n\t\t(end 1.5 1)\n" + tail +
                "\t\t(fill yes)\n\t\t(layer \"F.Fab\")\n\t\t(uuid \"U\")\n\t)\n"
                "\t(fp_rect\n\t\t(start 0 0)\n\t\t(end 2 1)\n\t\t(stroke\n\t\t\t(width 0)\n\t\t\t(type solid)\n\t\t)\n"
                "\t\t(fill yes)\n\t\t(layer \"F.Fab\")\n\t\t(uuid \"U\")\n\t)\n"
                // The closing repeat dropped; rows wrapped once the column passes 98.
                "\t(fp_poly\n\t\t(pts\n"
                "\t\t\t(xy 0 -10.125) (xy 1.25 10.125) (xy 2.5 -10.125) (xy 3.75 10.125) (xy 5 -10.125) (xy 6.25 10.125)\n"
                "\t\t\t(xy 7.5 -10.125) (xy 8.75 10.125) (xy 10 -10.125) (xy 11.25 10.125) (xy 12.5 -10.125) "
                "(xy 13.75 10.125)\n"
                "\t\t)\n" + tail +
                "\t\t(fill no)\n\t\t(layer \"F.Fab\")\n\t\t(uuid \"U\")\n\t)\n"
                ")\n");
  // A fresh uuid per shape.
  std::set<std::string> ids;
  for (const auto& a : r["added"]) ids.insert(a["item_id"].get<std::string>());
  // A set drops repeats, so four entries mean four different ids.
  EXPECT_EQ(ids.size(), 4u);
  // The answer gives the arc as it was written, with the ends swapped, and not as it was sent.
  EXPECT_EQ(r["added"][0]["start"], pt(2, 0));
}

TEST_F(FootprintGraphics, CrlfAndTwoSpaces) {
  // Line ends and indent must be taken from the file: \r\n, and two spaces a level, so nested
  // parts stand at four and six. The pad on one line must keep its own layout.
  fs::path p = file("(footprint \"C\" (version 20211014)\r\n  (layer \"F.Cu\")\r\n  (pad \"1\" smd rect (at 0 0))\r\n)\r\n");
  edit(p, "F.SilkS", "append", {kNewLineArg});
  EXPECT_EQ(written(p),
            "(footprint \"C\" (version 20211014)\r\n  (layer \"F.Cu\")\r\n"
            "  (fp_line\r\n    (start 0 2)\r\n    (end 1 2)\r\n    (stroke\r\n      (width 0.15)\r\n      (type solid)\r\n"
            "    )\r\n    (layer \"F.SilkS\")\r\n    (uuid \"U\")\r\n  )\r\n"
            "  (pad \"1\" smd rect (at 0 0))\r\n)\r\n");
}

TEST_F(FootprintGraphics, GroupedShapesBlockReplaceAndDelete) {
  // The first group lists s1 and f1, but f1 is on F.Fab and so is not selected; the reason
  // therefore counts 1. The second group has an empty name and is identified by its uuid.
  const std::string grouped = kHead + kSilkLine1 + kFabLine + "\t(group \"Logo\"\n\t\t(uuid \"g1\")\n\t\t(members \"s1\" \"f1\")\n\t)\n" +
                              "\t(group \"\"\n\t\t(uuid \"g2\")\n\t\t(members \"s1\")\n\t)\n)\n";
  fs::path p = file(grouped);
  for (const std::string mode : {"replace", "delete"}) {
    // Delete gets json(), which leaves graphics out; with a shape in it the call would be refused
    // for that instead of for the groups.
    json r = refused(p, "F.SilkS", mode, mode == "replace" ? json{kNewLineArg} : json());
    const std::vector<std::string> reasons{"Group \"Logo\" holds 1 of the selected shapes.",
                                           "The unnamed group g2 holds 1 of the selected shapes."};
    EXPECT_EQ(r, (json{{"error", {{"kind", "plan_blocked"}, {"operation", "set_footprint_graphics"}, {"reasons", reasons}}},
                       {"message", "Nothing was written: " + mode +
                                       " would remove shapes on F.SilkS that belong to a group, and KiCad would then "
                                       "shrink or delete the group when it next saves the footprint. " +
                                       reasons[0] + " " + reasons[1] +
                                       " Take them out of the group in KiCad first, or use append."}}));
    EXPECT_EQ(read_file(p), grouped);
  }
  // Append removes no shape, so group membership does not block it.
  EXPECT_EQ(edit(p, "F.SilkS", "append", {kNewLineArg})["written"], true);
}

TEST_F(FootprintGraphics, Refusals) {
  const std::string before = kHead + kSilkLine1 + ")\n";
  fs::path p = file(before);
  EXPECT_EQ(refused(p, "F.Silkscreen", "append", {kNewLineArg}),
            invalid("selector.layer", "\"F.Silkscreen\" is KiCad's display name for the layer; use its file name, \"F.SilkS\""));
  EXPECT_EQ(refused(p, "*.Cu", "append", {kNewLineArg})["error"]["reason"],
            "\"*.Cu\" is not one of KiCad's layer file names, such as F.SilkS, F.Fab, F.CrtYd or Edge.Cuts; a wildcard "
            "such as *.Cu is not a layer");
  EXPECT_EQ(refused(p, "F.SilkS", "delete", {kNewLineArg}),
            invalid("graphics", "delete removes everything selected and takes none; omit `graphics`"));
  // An empty object is not null, so it is sent and reaches the check for an array.
  EXPECT_EQ(refused(p, "F.SilkS", "append", json::object()), invalid("graphics", "must be an array of shapes"));
  struct Case {
    json shape;
    const char* field;
    const char* reason;
  };
  json line = kNewLineArg;
  // Takes the shape by value, so each case changes its own copy and the line it starts from stays
  // valid.
  auto with = [](json s, const char* key, json value) {
    s[key] = std::move(value);
    return s;
  };
  json missing_end = kNewLineArg;
  missing_end.erase("end");
  // The first case has two faults, an unknown key and a missing end, and the key is reported
  // first. A width of 0.0000004 mm is 0.4 nm, which counts as zero. The polygon has three points,
  // but the last repeats the first, so two are left. The arc's points all lie on y = x.
  for (const Case& c : std::vector<Case>{
           {with(missing_end, "color", "red"), "graphics[0].color",
            "is not a line key; a line takes type, start, end, stroke_width_mm"},
           {missing_end, "graphics[0].end", "is required for a line"},
           {with(line, "stroke_width_mm", 0.0000004), "graphics[0].stroke_width_mm",
            "may be 0 only on a filled rect, circle or poly; KiCad would replace a zero width on anything else with 0.1"},
           {with(line, "end", {{"x", 0}, {"y", 2}, {"z", 0}}), "graphics[0].end", "must be an object with numbers x and y"},
           {with(line, "end", {{"x", "0"}, {"y", 2}}), "graphics[0].end", "must be an object with numbers x and y"},
           {with(line, "end", pt(0, 2)), "graphics[0].end",
            "is the same point as start to the nanometre, so the line draws nothing"},
           {json{{"type", "poly"}, {"points", {pt(0, 0), pt(1, 0), pt(0, 0)}}, {"stroke_width_mm", 0.1}, {"fill", "none"}},
            "graphics[0].points", "needs at least 3 distinct points, not counting a last point that repeats the first"},
           {json{{"type", "arc"}, {"start", pt(0, 0)}, {"mid", pt(1, 1)}, {"end", pt(2, 2)}, {"stroke_width_mm", 0.1}},
            "graphics[0].mid", "the three points coincide or lie on one straight line, so they make no arc"},
       }) {
    EXPECT_EQ(refused(p, "F.SilkS", "append", {c.shape}), invalid(c.field, c.reason)) << c.shape.dump();
  }
  // An arc given the other way round is the same arc.
  json arc{{"type", "arc"}, {"start", pt(0, 0)}, {"mid", pt(1, 1)}, {"end", pt(2, 0)}, {"stroke_width_mm", 0.1}};
  json reversed = with(with(arc, "start", pt(2, 0)), "end", pt(0, 0));
  // Once the ends are put in order both arcs are the same shape. The later one is named, hence
  // index 1.
  EXPECT_EQ(refused(p, "F.SilkS", "append", {arc, reversed}),
            invalid("graphics[1]", "is identical to an earlier shape in this request, and would draw on top of it"));
  EXPECT_EQ(read_file(p), before);
}

TEST_F(FootprintGraphics, ReadBackComparedOnExactTexts) {
  fs::path p = file(kHead + kSilkLine1 + ")\n");
  // Another writer saves the file between the read and the commit.
  const std::string newer = kHead + kSilkLine1 + kFabLine + ")\n";
  // The target is replaced just before the tool commits, so it no longer matches what the tool
  // read. The answer is a conflict and the other writer's text stays.
  set_footprint_edit_test_hooks({[&](const fs::path& target) { write_file(target, newer); }, nullptr});
  EXPECT_EQ(refused(p, "F.SilkS", "append", {kNewLineArg})["error"]["kind"], "conflict");
  EXPECT_EQ(read_file(p), newer);

  // A read-back whose shape texts differ by one byte.
  std::string respaced = kHead + "\t(fp_line (start -1 -1) (end 1 -1) (stroke (width 0.12) (type solid)) (layer \"F.SilkS\") "
                                 "(uuid \"s1\"))\n)\n";
  // Setting the hooks again replaces both, so the first one is now off. This one puts a file with
  // a single F.SilkS line in the target's place, where the append intended one more shape.
  set_footprint_edit_test_hooks({nullptr, [&](const fs::path& target) {
                                   write_file(target, respaced);
                                   return std::optional<std::string>();
                                 }});
  json r = refused(p, "F.SilkS", "append", {kNewLineArg});
  // The kind differs from the conflict above because this mismatch shows up after writing, when
  // the file can no longer be assumed untouched.
  EXPECT_EQ(r["error"]["kind"], "mutation_outcome_uncertain");
  EXPECT_EQ(r["error"]["reason"], "the shapes on F.SilkS read back after writing are not the ones intended");
}
