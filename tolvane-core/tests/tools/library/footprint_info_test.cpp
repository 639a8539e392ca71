// get_footprint_info through the tool-call pipeline, and the shape listing it
// shares with the shape edit.
#include <gtest/gtest.h>

#include "../../support/library_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/test_support.hpp"
#include "../../support/tool_call.hpp"
#include "../../../src/tools/library/library_tools.hpp"
#include "tolvane_core/footprint/graphics/listing.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_sexp/parser.hpp"

using namespace library_test;
using namespace tolvane::core;

namespace {

// One shape on each of three layers, with ids in three forms: a uuid on the line, none on the
// circle, a tstamp on the polygon. Pad 1 has no angle and pad 2 has 90. The Reference property is
// on F.SilkS too, but is not a drawing shape and must stay out of the shape counts.
const std::string kFootprint =
    "(footprint \"R_0603\"\n"
    "\t(version 20241229)\n"
    "\t(generator \"pcbnew\")\n"
    "\t(layer \"F.Cu\")\n"
    "\t(descr \"Resistor\")\n"
    "\t(property \"Reference\" \"REF**\"\n"
    "\t\t(at 0 -1.43 0)\n"
    "\t\t(layer \"F.SilkS\")\n"
    "\t\t(uuid \"a1\")\n"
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
    "\t(fp_circle\n"
    "\t\t(center 0 0)\n"
    "\t\t(end 1 1)\n"
    "\t\t(stroke\n"
    "\t\t\t(width 0.1)\n"
    "\t\t\t(type solid)\n"
    "\t\t)\n"
    "\t\t(fill no)\n"
    "\t\t(layer \"F.Fab\")\n"
    "\t)\n"
    "\t(fp_poly\n"
    "\t\t(pts\n"
    "\t\t\t(xy 0 0) (xy 1 0) (xy 1 1)\n"
    "\t\t)\n"
    "\t\t(stroke\n"
    "\t\t\t(width 0)\n"
    "\t\t\t(type solid)\n"
    "\t\t)\n"
    "\t\t(fill yes)\n"
    "\t\t(layer \"F.CrtYd\")\n"
    "\t\t(tstamp abc)\n"
    "\t)\n"
    "\t(pad \"1\" smd roundrect\n"
    "\t\t(at -0.825 0)\n"
    "\t\t(size 0.8 0.95)\n"
    "\t\t(layers \"F.Cu\" \"F.Mask\" \"F.Paste\")\n"
    "\t\t(roundrect_rratio 0.25)\n"
    "\t\t(uuid \"p1\")\n"
    "\t)\n"
    "\t(pad \"2\" smd rect\n"
    "\t\t(at 0.825 0 90)\n"
    "\t\t(size 0.8 0.95)\n"
    "\t\t(layers \"F.Cu\" \"F.Mask\" \"F.Paste\")\n"
    "\t\t(uuid \"p2\")\n"
    "\t)\n"
    "\t(model \"${KICAD9_3DMODEL_DIR}/R.wrl\"\n"
    "\t\t(offset\n"
    "\t\t\t(xyz 0 0 0)\n"
    "\t\t)\n"
    "\t)\n"
    ")\n";

class FootprintInfo : public ::testing::Test {
 protected:
  // Takes the text first and the name second, the reverse of k_.file. Both are strings, so a swap
  // would compile.
  fs::path file(const std::string& text, const std::string& name = "fp.kicad_mod") {
    return k_.file(name, text);
  }

  // Built in this order and destroyed in reverse, so the isolated state and the KiCad folder exist
  // before tools_ and outlast it.
  tolvane::test::IsolatedState state_;
  KicadConfig k_;
  tolvane::test::ToolCall tools_{"library"};
};

// Gives the whole refusal, so a test that compares with it checks the message sentence as well as
// the field and reason. The unnamed namespace keeps it apart from the function of the same name in
// the other test file.
json invalid(const std::string& field, const std::string& reason) {
  return json{{"error", {{"kind", "invalid_argument"}, {"field", field}, {"reason", reason}}},
              {"message", "Argument '" + field + "' is invalid: " + reason}};
}

}  // namespace

TEST_F(FootprintInfo, FactsByPathAndByLibraryId) {
  // The folder and file names matter: the same file is reached further down as Res:R_0603, through
  // a library whose folder is Res.pretty.
  fs::path p = file(kFootprint, "lib/Res.pretty/R_0603.kicad_mod");
  json facts = tools_.ok("get_footprint_info", {{"footprint_path", p.string()}});
  // The whole object is compared, so a pad or shape list that was not asked for would fail here.
  // The courtyard is found through the polygon on F.CrtYd.
  EXPECT_EQ(facts, (json{{"name", "R_0603"},
                         {"description", "Resistor"},
                         {"pad_count", 2},
                         {"has_courtyard", true},
                         {"has_3d_model", true},
                         {"path", tolvane::test::shown_path(p)}}));
  fs::path project = k_.file("proj/board.kicad_pro", "{}");
  // The project's own table ties the nickname Res to the folder, which is what lets the library id
  // be resolved when the project is passed.
  k_.file("proj/fp-lib-table", fp_table(lib_line("Res", (k_ / "lib/Res.pretty").string())));
  json by_id = tools_.ok("get_footprint_info", {{"footprint_path", "Res:R_0603"}, {"project", project.string()}});
  // The facts include the path, so equality also shows that the id led to the same file.
  EXPECT_EQ(by_id, facts);
  // Without the project its table is not read.
  EXPECT_NE(tools_.refused_text("get_footprint_info", {{"footprint_path", "Res:R_0603"}}).find("Res"),
            std::string::npos);
}

TEST_F(FootprintInfo, PadsInTheFootprintFrame) {
  fs::path p = file(kFootprint);
  json facts = tools_.ok("get_footprint_info", {{"footprint_path", p.string()}, {"include_pads", true}});
  EXPECT_EQ(facts["coordinate_space"], "footprint_local");
  ASSERT_EQ(facts["pads"].size(), 2u);
  EXPECT_EQ(facts["pads"][0]["number"], "1");
  EXPECT_EQ(facts["pads"][0]["x"], -0.825);
  // Pad 1 gives no angle in its position, which is reported as 0.
  EXPECT_EQ(facts["pads"][0]["rotation_deg"], 0.0);
  EXPECT_EQ(facts["pads"][1]["rotation_deg"], 90.0);
  EXPECT_EQ(facts["pads"][1]["shape"], "rect");
  // The pads in the file have no net, and the key is still there with an empty string.
  EXPECT_EQ(facts["pads"][1]["net"], "");
  EXPECT_FALSE(tools_.ok("get_footprint_info", {{"footprint_path", p.string()}}).contains("pads"));

  json none = tools_.ok("get_footprint_info",
                        {{"footprint_path", file("(footprint \"E\" (layer \"F.Cu\"))\n", "e.kicad_mod").string()},
                         {"include_pads", true}});
  // A footprint without pads answers a request for them with an empty array, so a caller can tell
  // it from a listing that was not requested.
  EXPECT_EQ(none["pads"], json::array());
  EXPECT_EQ(none["pad_count"], 0);

  struct Case {
    const char* pad;
    const char* message;
  };
  // The position is checked before the number. With (at 1 2 3) the position is fine and the
  // unreadable number is the fault; the bare (pad) lacks both and is refused for its position. A
  // number that is a list, such as (x), or is missing is shown as <unreadable>.
  for (const Case& c : std::vector<Case>{
           {"(pad \"7\" smd rect (size 1 1))", "Pad '7' has no readable footprint-local position"},
           {"(pad \"7\" smd rect (at 1) (size 1 1))", "Pad '7' has an invalid footprint-local position"},
           {"(pad (x) smd rect (at x 2))", "Pad '<unreadable>' has an invalid footprint-local position"},
           {"(pad (x) smd rect (at 1 2 3))", "Could not read pad '<unreadable>': pad has no readable number"},
           {"(pad)", "Pad '<unreadable>' has no readable footprint-local position"}}) {
    // Pad 1 is sound in each of these files, so one bad pad is enough to refuse the whole listing.
    fs::path bad = file("(footprint \"B\"\n\t(pad \"1\" smd rect (at 0 0) (size 1 1))\n\t" + std::string(c.pad) + "\n)\n",
                        "b.kicad_mod");
    EXPECT_EQ(tools_.refused_text("get_footprint_info", {{"footprint_path", bad.string()}, {"include_pads", true}}),
              c.message)
        << c.pad;
    // Without pads the file reads fine.
    EXPECT_EQ(tools_.ok("get_footprint_info", {{"footprint_path", bad.string()}})["pad_count"], 2) << c.pad;
  }
}

TEST_F(FootprintInfo, GraphicsAndTheirLayer) {
  fs::path p = file(kFootprint);
  json all = tools_.ok("get_footprint_info", {{"footprint_path", p.string()}, {"include_graphics", true}});
  // Three shapes: the line, the circle and the polygon. The property and the pads are not counted.
  ASSERT_EQ(all["graphic_count"], 3);
  // KiCad stores a circle as its centre and a point on the rim. From (0, 0) to (1, 1) the radius
  // is the square root of 2. The circle has no id in the file, so item_id is null and not left
  // out.
  EXPECT_EQ(all["graphics"][1], (json{{"type", "circle"},
                                      {"center", {{"x", 0.0}, {"y", 0.0}}},
                                      {"radius_mm", 1.4142135623730951},
                                      {"stroke_width_mm", 0.1},
                                      {"fill", "none"},
                                      {"layer", "F.Fab"},
                                      {"item_id", nullptr}}));
  // Without a uuid the older tstamp serves as the id.
  EXPECT_EQ(all["graphics"][2]["item_id"], "abc");
  EXPECT_EQ(all["graphics"][2]["fill"], "solid");
  EXPECT_EQ(all["graphics"][2]["point_count"], 3);
  // The polygon counts as closed although its last point does not repeat the first, and
  // point_count stays 3.
  EXPECT_EQ(all["graphics"][2]["closed"], true);

  // A layer implies the listing; the filter is by exact file name.
  json silk = tools_.ok("get_footprint_info", {{"footprint_path", p.string()}, {"graphics_layer", "F.SilkS"}});
  ASSERT_EQ(silk["graphic_count"], 1);
  EXPECT_EQ(silk["graphics"][0]["item_id"], "l1");
  // B.SilkS is a real layer name with no shapes in this file, so the result is an empty list and
  // not a refusal.
  EXPECT_EQ(tools_.ok("get_footprint_info", {{"footprint_path", p.string()},
                                             {"graphics_layer", "B.SilkS"},
                                             {"include_graphics", true}})["graphics"],
            json::array());

  const std::string path = p.string();
  // Asking for a layer while switching the listing off contradicts itself. It is refused, so
  // neither argument silently wins.
  EXPECT_EQ(json::parse(tools_.refused_text(
                "get_footprint_info",
                {{"footprint_path", path}, {"graphics_layer", "F.SilkS"}, {"include_graphics", false}})),
            invalid("graphics_layer", "lists shapes, so it cannot be combined with include_graphics: false"));
  // This call has two faults, the display name and include_graphics: false. The layer name is
  // reported, so it is checked before the combination.
  EXPECT_EQ(
      json::parse(tools_.refused_text(
          "get_footprint_info",
          {{"footprint_path", path}, {"graphics_layer", "F.Silkscreen"}, {"include_graphics", false}})),
      invalid("graphics_layer", "F.Silkscreen is KiCad's display name for the layer; use its file name, F.SilkS"));
  EXPECT_EQ(
      json::parse(tools_.refused_text("get_footprint_info", {{"footprint_path", path}, {"graphics_layer", "Top"}})),
      invalid("graphics_layer",
              "Top is not one of KiCad's layer file names, such as F.SilkS, F.Fab, F.CrtYd or Edge.Cuts"));
}

// A polygon with a rounded edge, as KiCad stores one: every node listed in
// its place, the arc node with its three points.
TEST_F(FootprintInfo, APolygonsArcNodesAreListedInPlace) {
  // The pts list mixes four xy points with one arc node, which stands second.
  fs::path p = file("(footprint \"R\"\n"
                    "\t(fp_poly (pts (xy 0 -3) (arc (start 1 -3) (mid 1.5 -3.5) (end 2 -3)) (xy 3 -3) (xy 3 0) "
                    "(xy 0 0)) (stroke (width 0.1) (type solid)) (fill no) (layer \"F.SilkS\") (uuid \"r1\"))\n"
                    ")\n");
  json listed = tools_.ok("get_footprint_info", {{"footprint_path", p.string()}, {"include_graphics", true}});
  ASSERT_EQ(listed["graphic_count"], 1) << listed.dump();
  // The arc keeps its second place and counts as one node although it has three points, so
  // point_count is 4 + 1 = 5.
  EXPECT_EQ(listed["graphics"][0], json::parse(R"({"type":"poly","points":[{"x":0.0,"y":-3.0},
      {"arc":{"start":{"x":1.0,"y":-3.0},"mid":{"x":1.5,"y":-3.5},"end":{"x":2.0,"y":-3.0}}},
      {"x":3.0,"y":-3.0},{"x":3.0,"y":0.0},{"x":0.0,"y":0.0}],"stroke_width_mm":0.1,"fill":"none","closed":true,
      "point_count":5,"layer":"F.SilkS","item_id":"r1"})"));
}

TEST_F(FootprintInfo, ABrokenShapeIsNamedByItsPlace) {
  // The third graphic item, counted although the layer filter would not drop it.
  fs::path p = file("(footprint \"S\"\n"
                    "\t(fp_line (start 0 0) (end 1 0) (stroke (width 0.1) (type solid)) (layer \"F.Fab\"))\n"
                    "\t(fp_text user \"x\" (at 0 0) (layer \"F.Fab\"))\n"
                    "\t(fp_rect (start 0 0) (end 1 1) (stroke (width 0.1)) (layer \"F.SilkS\"))\n"
                    "\t(fp_poly (pts (xy 0 0) (arc (start 0 0) (mid 1 1))) (stroke (width 0.1)) "
                    "(layer \"F.Fab\"))\n"
                    ")\n");
  const std::string message =
      "Could not read shape 3 of the footprint (a fp_poly); its points, stroke width or layer are missing or malformed";
  EXPECT_EQ(tools_.refused_text("get_footprint_info", {{"footprint_path", p.string()}, {"include_graphics", true}}),
            message);
  EXPECT_EQ(tools_.refused_text("get_footprint_info", {{"footprint_path", p.string()}, {"graphics_layer", "F.Fab"}}),
            message);
  // With F.SilkS the broken polygon lies on another layer and does not stop the listing, which
  // returns the rect alone.
  EXPECT_EQ(
      tools_.ok("get_footprint_info", {{"footprint_path", p.string()}, {"graphics_layer", "F.SilkS"}})["graphic_count"],
      1);
}

TEST_F(FootprintInfo, CourtyardNameAndFileProblems) {
  // Only a direct child on exactly F.CrtYd or B.CrtYd counts.
  EXPECT_FALSE(tools_.ok("get_footprint_info",
                         {{"footprint_path", file("(footprint \"C\" (group \"\" (fp_line (layer \"F.CrtYd\"))) "
                                                  "(fp_line (layer \"F.CrtYd \")) (fp_line (layer \"f.crtyd\")))",
                                                  "c.kicad_mod")
                                                 .string()}})["has_courtyard"]);
  // The layer name is written without quotes here and must count the same as a quoted one.
  EXPECT_TRUE(
      tools_.ok("get_footprint_info",
                {{"footprint_path",
                  file("(footprint \"C\" (fp_rect (layer B.CrtYd)))", "c.kicad_mod").string()}})["has_courtyard"]);
  // A nameless root takes the file's name; a legacy root is read the same way.
  json nameless = tools_.ok("get_footprint_info",
                            {{"footprint_path", file("(footprint (layer \"F.Cu\"))", "Nameless.kicad_mod").string()}});
  // The root's first child is a list and not a name, so the name comes from the file name without
  // its extension. A missing descr gives an empty description.
  EXPECT_EQ(nameless["name"], "Nameless");
  EXPECT_EQ(nameless["description"], "");
  // Older files have module as the root, and here the pad number is unquoted as well.
  EXPECT_EQ(tools_.ok("get_footprint_info",
                      {{"footprint_path",
                        file("(module \"Old\" (pad 1 smd rect (at 0 0)))", "o.kicad_mod").string()}})["pad_count"],
            1);

  // The handler itself, past the schema.
  auto direct = [&](json args) {
    // Skips the schema check of the pipeline, so the handler's own argument checks have to give
    // these answers.
    return json::parse(*tools_.handle("get_footprint_info", args).value().first_text());
  };
  EXPECT_EQ(direct(json::object()), invalid("footprint_path", "missing or not a string"));
  // No file of this name is created here, yet the answer is about the argument, so types are
  // checked before the file is opened.
  EXPECT_EQ(direct({{"footprint_path", "x.kicad_mod"}, {"include_graphics", "yes"}}),
            invalid("include_graphics", "must be true or false"));
  EXPECT_EQ(direct({{"footprint_path", "x.kicad_mod"}, {"graphics_layer", 3}}),
            invalid("graphics_layer", "must be a layer name"));
  // The root list is not closed, so the parser fails. This is reported as a handler error, unlike
  // the files below, whose root is wrong or absent.
  const std::string unparsable = tools_.refused_text(
      "get_footprint_info", {{"footprint_path", file("(footprint \"A\"", "bad.kicad_mod").string()}});
  const json failure = json::parse(unparsable);
  EXPECT_EQ(failure["error"]["kind"], "handler_error");
  // rfind with position 0 can match at the start alone, so this checks the prefix and leaves the
  // rest of the parser's message open.
  EXPECT_EQ(failure["message"].get<std::string>().rfind("Tool error: Parse error", 0), 0u) << unparsable;
  // A file that is not a footprint has no footprint name to give.
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"sheet.kicad_sch", "(kicad_sch (version 20250114))"}, {"lib.kicad_mod", "(kicad_symbol_lib)"},
           {"empty.kicad_mod", ""}}) {
    // A schematic, a symbol library and an empty file are each refused as a bad footprint_path.
    // The last two carry the .kicad_mod extension, so the content decides and not the name.
    json e = json::parse(tools_.refused_text("get_footprint_info", {{"footprint_path", file(text, name).string()}}));
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << name << " " << e.dump();
    EXPECT_EQ(e["error"]["field"], "footprint_path") << name;
  }
}

// Needs no fixture: each item is parsed from a string and read directly, with no file or tool
// call.
TEST(FootprintGraphicsListing, ReadableAndUnreadableItems) {
  auto listed = [](const char* item) {
    auto tree = tolvane::sexp::sexp_parse(item);
    EXPECT_TRUE(tree) << item;
    auto read = footprint::read_listed_graphic(tree->root());
    // Empty means that the item could not be read. A readable item is turned into the same JSON
    // form that the tool lists.
    return read ? std::optional<json>(library::listed_graphic_json(*read)) : std::nullopt;
  };
  // The older form keeps the width directly in the item, without a stroke list, and the layer name
  // without quotes.
  auto legacy = listed("(fp_line (start 0 0) (end 1 0) (width 0.15) (layer F.SilkS))");
  ASSERT_TRUE(legacy);
  EXPECT_EQ((*legacy)["stroke_width_mm"], 0.15);
  // A width and a layer are both required; this item lacks the first and the next one the second.
  EXPECT_FALSE(listed("(fp_line (start 0 0) (end 1 0) (layer F.SilkS))"));
  EXPECT_FALSE(listed("(fp_line (start 0 0) (end 1 0) (width 0.1))"));
  // An empty point list is readable and gives zero points, which is different from a malformed
  // one.
  auto empty = listed("(fp_poly (pts) (stroke (width 0.1)) (layer F.Fab))");
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)["points"], json::array());
  EXPECT_EQ((*empty)["point_count"], 0);
  auto curve = listed("(fp_curve (pts (xy 0 0) (xy 1 0) (xy 1 1) (xy 0 1)) (stroke (width 0.1)) (layer F.Fab) (uuid u))");
  ASSERT_TRUE(curve);
  EXPECT_EQ((*curve)["type"], "curve");
  // A curve is listed without a fill key, where the circle and polygon above report one.
  EXPECT_FALSE(curve->contains("fill"));
  EXPECT_EQ((*curve)["item_id"], "u");
  // The same curve with one point fewer is refused, because a cubic curve needs its two ends and
  // two control points. The next item has all four but no width.
  EXPECT_FALSE(listed("(fp_curve (pts (xy 0 0) (xy 1 0) (xy 1 1)) (stroke (width 0.1)) (layer F.Fab))"));
  EXPECT_FALSE(listed("(fp_curve (pts (xy 0 0) (xy 1 0) (xy 1 1) (xy 0 1)) (layer F.Fab))"));
  // Arcs as stored, whatever their turn.
  auto arc = listed("(fp_arc (start 1 0) (mid 0 1) (end -1 0) (stroke (width 0.1)) (layer F.Fab))");
  ASSERT_TRUE(arc);
  // Start and end come back in the order of the file; putting the ends in order belongs to writing
  // a shape, not to listing it.
  EXPECT_EQ((*arc)["start"], (json{{"x", 1.0}, {"y", 0.0}}));
  EXPECT_EQ((*arc)["end"], (json{{"x", -1.0}, {"y", 0.0}}));
  // The word solid reads the same as the yes in kFootprint; both are listed as solid.
  EXPECT_EQ((*listed("(fp_rect (start 0 0) (end 1 1) (stroke (width 0.1)) (fill solid) (layer F.Fab))"))["fill"], "solid");
}
