// Board facts of the saved board and the query_board answers: fixture boards
// read into facts, the fill-once slot on the design graph, and the tool over
// the kicad-cli stand-in.
#include <gtest/gtest.h>

#include <thread>

#include "../support/cli_support.hpp"
#include "../support/refusal_answer.hpp"
#include "../support/tool_call.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/graph/board_facts.hpp"
#include "tolvane_sexp/parser.hpp"

using namespace cli_test;
using namespace tolvane::core;
using tolvane::Result;
using tolvane::test::answer_of;

namespace {

// Writes small boards as text and checks what is counted from them: copper, lengths, item owners
// and net classes. The BoardFacts tests call the readers directly, while the QueryBoard tests copy
// a fixture project, rewrite its files and ask the tool, whose answer has to follow what is on
// disk by then. The last tests work on a design graph itself, to show when its slot of board facts
// is filled and when it stays empty.
fs::path design_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "design_graph"; }

// Parses without exceptions, so an answer in plain text comes back as a discarded value and one
// with no text as null.
json body_of(const CallToolResult& r) {
  const std::string* text = r.first_text();
  return text ? json::parse(*text, nullptr, false) : json();
}

// The header declares nets 0 to 2, net 0 being the empty name for no net; tests that need further
// nets declare them inside items. Passing an empty layers string drops the whole layer table.
std::string board_text(const std::string& items, const std::string& layers = "\t(layers\n\t\t(0 \"F.Cu\" signal)\n"
                                                                          "\t\t(2 \"B.Cu\" signal)\n\t\t(5 \"F.SilkS\" user)\n\t)\n") {
  return "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n" + layers +
         "\t(net 0 \"\")\n\t(net 1 \"GND\")\n\t(net 2 \"VCC\")\n" + items + ")\n";
}

// The parsed tree lives only in this call, so the facts returned have to stand without it.
Result<BoardFacts> facts_of(const std::string& text) {
  auto tree = tolvane::sexp::sexp_parse_owned(text);
  EXPECT_TRUE(tree);
  return read_board_facts(tree->root());
}

// Here at is a whole clause, which lets a test choose the rotation. The uuid is "f-" plus the
// reference, as the owner checks expect, and extra lands inside the footprint, where pads and
// texts go.
std::string footprint(const std::string& ref, const std::string& at, const std::string& layer = "F.Cu",
                      const std::string& extra = "") {
  return "\t(footprint \"R_0603\"\n\t\t(layer \"" + layer + "\")\n\t\t(uuid \"f-" + ref + "\")\n\t\t" + at +
         "\n\t\t(property \"Reference\" \"" + ref + "\")\n" + extra + "\t)\n";
}

// Runs from (0, 0) to (3, 4), so its length is exactly 5 and the totals in the tests are easy to
// add up. Here net is a whole clause; an empty one leaves the track without a net.
std::string segment(const std::string& net, double width, const std::string& extra = "",
                    const std::string& head = "segment") {
  return "\t(" + head + " (start 0 0) (end 3 4) " + extra + "(width " + std::to_string(width) +
         ") (layer \"F.Cu\") " + net + ")\n";
}

}  // namespace

// A KiCad 5 board names its copper as the user renamed it, (layer Top) and
// (layer GND); pcbnew reads them as F.Cu and In1.Cu, its four copper layers
// counted and the footprint on the front.
TEST(BoardFacts, KicadFiveCopperByKicadsNames) {
  auto f = facts_of(tolvane::test::read_text(fs::path(TOLVANE_TEST_FIXTURES) / "layer_names" / "kicad5.kicad_pcb"));
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->copper_layers, 4u);
  ASSERT_EQ(f->footprints.size(), 1u);
  EXPECT_EQ(f->footprints[0].reference, "R1");
  EXPECT_FALSE(f->footprints[0].back);
  EXPECT_EQ(f->layers.at("F.Cu").tracks, 1u);
  EXPECT_EQ(f->layers.at("In1.Cu").tracks, 1u);
  // GND here is the net; the layer renamed GND is listed as In1.Cu.
  EXPECT_EQ(f->nets.at("GND").layers, (std::set<std::string>{"F.Cu", "In1.Cu"}));
}

TEST(BoardFacts, CopperLayersAndLengths) {
  // A board without a layer table is read as having 0 copper layers, not refused.
  auto none = facts_of(board_text("", ""));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(none->copper_layers, 0u);
  // Seven layers, four of them copper: the user layers Cu and F.cu come close to a copper name but
  // aren't counted.
  auto four = facts_of(board_text("", "\t(layers (0 \"F.Cu\" signal) (4 \"In1.Cu\" signal) (6 \"In2.Cu\" signal) "
                                      "(2 \"B.Cu\" signal) (5 \"F.SilkS\" user) (7 \"Cu\" user) (8 \"F.cu\" user))\n"));
  ASSERT_TRUE(four);
  EXPECT_EQ(four->copper_layers, 4u);

  // The first arc passes through (1, 1) on a circle of radius 1 around (1, 0), so its length is
  // pi. Without a usable mid point, or with all three points in line, the length is the straight
  // distance of 2. The segment with a mid point is measured as an arc too: from (1, 0) through (0,
  // -1) to (0, 1) it covers 270 degrees, 1.5 pi or about 4.712.
  auto f = facts_of(board_text(
      segment("(net 1)", 0.25) +                                                     // 5
      "\t(arc (start 0 0) (mid 1 1) (end 2 0) (width 0.25) (layer \"F.Cu\") (net 1))\n" +  // pi
      "\t(arc (start 0 0) (mid 1) (end 2 0) (width 0.25) (layer \"B.Cu\") (net 1))\n" +    // 2, no full mid
      "\t(arc (start 0 0) (mid 1 0) (end 2 0) (width 0.25) (layer \"B.Cu\") (net 2))\n" +  // collinear: 2
      "\t(segment (start 1 0) (mid 0 -1) (end 0 1) (width 0.2500004) (layer \"B.Cu\") (net 2))\n" +
      segment("(net 0)", 0.3) + segment("", 0.3) + "\t(via (at 1 1) (size 0.6) (net 2))\n\t(via (at 1 1))\n"));
  ASSERT_TRUE(f) << f.error().message();
  // Arcs count as tracks: three arcs and four segments.
  EXPECT_EQ(f->tracks, 7u);
  // An explicit net 0 and a missing net clause both mean no net.
  EXPECT_EQ(f->tracks_without_net, 2u);
  EXPECT_EQ(f->vias, 2u);
  const BoardNetCopper& gnd = f->nets.at("GND");
  EXPECT_EQ(gnd.tracks, 3u);
  EXPECT_NEAR(gnd.length, 5 + 3.14159265358979 + 2, 1e-9);
  // Widths are kept as whole ten-thousandths of a millimetre, so 0.25 becomes 2500 and equal
  // widths compare exactly.
  EXPECT_EQ(gnd.widths, (std::set<std::int64_t>{2500}));
  EXPECT_EQ(gnd.layers, (std::set<std::string>{"B.Cu", "F.Cu"}));
  const BoardNetCopper& vcc = f->nets.at("VCC");
  EXPECT_NEAR(vcc.length, 2 + 4.71238898038469, 1e-6);  // three quarters of a circle
  EXPECT_EQ(vcc.widths, (std::set<std::int64_t>{2500}));  // 0.25 and 0.2500004 are one width
  // The second via has no net clause; it is in the board's total of 2 but in no net's count.
  EXPECT_EQ(vcc.vias, 1u);
  // The two tracks without a net still count for their layer, beside the segment and the arc of
  // GND.
  EXPECT_EQ(f->layers.at("F.Cu").tracks, 4u);

  auto two_widths = facts_of(board_text(segment("(net 1)", 0.25) + segment("(net 1)", 0.2501)));
  ASSERT_TRUE(two_widths);
  // One ten-thousandth apart is enough to be two widths: 0.25 gives 2500 and 0.2501 gives 2501.
  EXPECT_EQ(two_widths->nets.at("GND").widths, (std::set<std::int64_t>{2500, 2501}));

  // The arc has no width. One incomplete track fails the whole read, so totals aren't returned
  // with an item left out.
  auto broken = facts_of(board_text("\t(arc (start 0 0) (end 1 1) (layer \"F.Cu\"))\n"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "a arc has no start, end, width or layer");
}

TEST(BoardFacts, FootprintsZonesAndOwners) {
  // Net 9 isn't in the board's net table, so the name ONLY_PAD can come just from the pad. Its
  // tstamp is the older form of an id, eight hex digits without dashes.
  const std::string pads = "\t\t(pad \"1\" smd rect (at 0 0) (net 1 \"GND\") (uuid \"p1\"))\n"
                           "\t\t(pad \"2\" smd rect (at 1 0) (net 9 \"ONLY_PAD\") (tstamp \"5E4A1B2C\"))\n"
                           "\t\t(fp_text value \"x\" (uuid \"t1\"))\n";
  auto f = facts_of(board_text(
      footprint("R1", "(at 10 20 -90)", "F.Cu", pads) + footprint("R2", "(at 1 2 450)", "B.Cu") +
      footprint("R3", "(at 1 2 360)") +
      "\t(zone (net 2) (net_name \"VCC\") (layers \"F.Cu\" \"B.Cu\") (uuid \"z1\"))\n"
      "\t(zone (layer \"In1.Cu\") (uuid \"z1\"))\n" +
      segment("(net 1) (uuid \"s1\")", 0.2)));
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_EQ(f->footprints.size(), 3u);
  const BoardFootprint& r1 = f->footprints[0];
  EXPECT_EQ(r1.reference, "R1");
  EXPECT_EQ(r1.footprint, "R_0603");
  // Rotations are brought into the range from 0 up to but not including 360: -90 becomes 270, 450
  // becomes 90 and 360 becomes 0.
  EXPECT_EQ(r1.rotation, 270);
  EXPECT_EQ(r1.pads, 2u);
  EXPECT_FALSE(r1.back);
  EXPECT_EQ(f->footprints[1].rotation, 90);
  EXPECT_TRUE(f->footprints[1].back);
  EXPECT_EQ(f->footprints[2].rotation, 0);
  // -0.0 == 0 is true, so the comparison above would miss a negative zero; it would be printed as
  // -0.0.
  EXPECT_FALSE(std::signbit(f->footprints[2].rotation));

  // A pad alone gives its net an empty entry.
  ASSERT_TRUE(f->nets.contains("ONLY_PAD"));
  EXPECT_EQ(f->nets.at("ONLY_PAD").tracks, 0u);
  // A zone on two layers is one zone in the total but counts on both, so the layers add up to 3
  // while the board has 2.
  EXPECT_EQ(f->zones, 2u);
  EXPECT_EQ(f->layers.at("F.Cu").zones, 1u);
  EXPECT_EQ(f->layers.at("B.Cu").zones, 1u);
  EXPECT_EQ(f->layers.at("In1.Cu").zones, 1u);
  EXPECT_EQ(f->nets.at("VCC").zones, 1u);

  // at() throws on an unknown uuid, so a missing entry fails the test instead of passing as an
  // item without an owner.
  auto owner = [&](const std::string& uuid) { return f->items.at(uuid); };
  EXPECT_EQ(owner("f-R1").reference, "R1");
  // Owners differ by kind: a footprint gives a reference, a track a net, and a pad both.
  EXPECT_FALSE(owner("f-R1").net);
  EXPECT_EQ(owner("p1").reference, "R1");
  EXPECT_EQ(owner("p1").net, "GND");
  // The old id is lowercased and padded with zeros on the left to the full uuid form, so 5E4A1B2C
  // ends up as the last eight digits.
  EXPECT_EQ(owner("00000000-0000-0000-0000-00005e4a1b2c").net, "ONLY_PAD");  // a legacy tstamp
  EXPECT_EQ(owner("t1").reference, "R1");
  EXPECT_EQ(owner("s1").net, "GND");
  EXPECT_FALSE(owner("s1").reference);
  // Two zones share z1: it names neither.
  EXPECT_FALSE(owner("z1").reference);
  // The shared id keeps its entry, with both fields blank, so looking it up doesn't fail.
  EXPECT_FALSE(owner("z1").net);

  auto unplaced = facts_of(board_text("\t(footprint \"X\" (layer \"F.Cu\"))\n"));
  ASSERT_FALSE(unplaced);
  // The footprint has no reference, which leaves two spaces in the message where its name would
  // stand.
  EXPECT_EQ(unplaced.error().message(), "footprint  has no position");
  // A footprint sits on one of the two outer layers; an inner one is refused, not guessed to be
  // front or back.
  auto inner = facts_of(board_text(footprint("U1", "(at 1 2)", "In1.Cu")));
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().message(), "footprint U1 isn't on F.Cu or B.Cu");
}

TEST(BoardFacts, ProjectNetClasses) {
  TempFolder dir;
  // A missing project file means no net classes, not an error; so do a folder, a file without net
  // settings and classes that aren't a list.
  EXPECT_TRUE(read_project_netclasses(dir / "none.kicad_pro")->empty());
  EXPECT_TRUE(read_project_netclasses(dir.path())->empty());  // a folder
  write_file(dir / "a.kicad_pro", R"({"meta": {"version": 3}})");
  EXPECT_TRUE(read_project_netclasses(dir / "a.kicad_pro")->empty());
  write_file(dir / "b.kicad_pro", R"({"net_settings": {"classes": {"name": "Default"}}})");
  EXPECT_TRUE(read_project_netclasses(dir / "b.kicad_pro")->empty());
  write_file(dir / "c.kicad_pro", R"({"net_settings": {"classes": [
      {"name": "Default", "clearance": 0.2, "track_width": 0.25, "via_diameter": 0.6, "via_drill": 0.3, "priority": 2147483647},
      {"name": "Power", "track_width": 1, "priority": -1, "clearance": "0.3"},
      7]}})");
  auto classes = read_project_netclasses(dir / "c.kicad_pro");
  ASSERT_TRUE(classes) << classes.error().message();
  ASSERT_EQ(classes->size(), 3u);
  EXPECT_EQ((*classes)[0].name, "Default");
  EXPECT_EQ((*classes)[0].via_drill, 0.3);
  EXPECT_EQ((*classes)[0].priority, 2147483647);
  EXPECT_EQ((*classes)[1].track_width, 1.0);
  // The clearance is written as the string "0.3"; it is left unset, not converted to a number.
  EXPECT_FALSE((*classes)[1].clearance);
  EXPECT_EQ((*classes)[1].priority, -1);
  // The entry 7 isn't an object, yet it keeps its place as a class without a name.
  EXPECT_EQ((*classes)[2].name, "");
  write_file(dir / "d.kicad_pro", "{nope");
  // Text that isn't JSON is an error, unlike a file that isn't there.
  EXPECT_FALSE(read_project_netclasses(dir / "d.kicad_pro"));
}

// ---- the tool ----

namespace {

json fixture_netlists() {
  return json{{"netlist",
               {{"kicadsexpr", {{"content", {{"fixture", (design_fixtures() / "board.net").string()}}}}},
                {"kicadxml", {{"content", {{"fixture", (design_fixtures() / "board.xml").string()}}}}}}}};
}

// Member order matters: the scenario and the isolated state are in place before the tool object is
// built, and are destroyed after it.
class QueryBoard : public ::testing::Test {
 protected:
  // Each test gets its own copy of the project, because the tests overwrite, delete and add files
  // in it.
  void SetUp() override {
    fs::copy(design_fixtures() / "project", proj_, fs::copy_options::recursive);
    tools_.context().options.kicad_cli = standin();
  }
  json on_root(json args) const {
    args["schematic"] = (proj_ / "board.kicad_sch").string();
    return args;
  }
  // The answer of query_board on the copied project.
  json query(json args) { return tools_.ok("query_board", on_root(std::move(args))); }
  // The message of its refusal, else the plain text.
  std::string refusal(json args) {
    const std::string text = tools_.refused_text("query_board", on_root(std::move(args)));
    json b = json::parse(text, nullptr, false);
    return b.is_object() ? b["message"].get<std::string>() : text;
  }
  void write_board(const std::string& items) { write_file(proj_ / "board.kicad_pcb", board_text(items)); }
  Result<DesignGraphLoad> graph() {
    return open_design_graph(tools_.context(), (proj_ / "board.kicad_sch").string());
  }

  Scenario scenario_{fixture_netlists()};
  tolvane::test::IsolatedState state_;
  TempFolder dir_;
  // Initialised from dir_, so it must be declared after it.
  fs::path proj_ = dir_ / "proj";
  tolvane::test::ToolCall tools_{{"design_graph"}};
};

}  // namespace

TEST_F(QueryBoard, OverviewOfTheSavedBoard) {
  json o = query(json::object());
  EXPECT_EQ(o["copper_layers"], 2);
  EXPECT_EQ(o["footprints"], 3);
  EXPECT_EQ(o["front"], 3);
  EXPECT_EQ(o["back"], 0);
  EXPECT_EQ(o["tracks"], 0);
  EXPECT_EQ(o["lines"], json::array());
  EXPECT_EQ(o["columns"], json::parse(R"(["layer","tracks","length_mm","zones"])"));
  // The field is left out when no saved track lacks a net, as here; the changed board below has
  // one and shows it.
  EXPECT_FALSE(o.contains("tracks_saved_without_net"));
  EXPECT_EQ(o["connectivity_source"], "kicad_netlist");

  write_board(segment("(net 1)", 0.2) + segment("", 0.2) + "\t(zone (layer \"B.Cu\"))\n" +
              footprint("U1", "(at 1 2)", "B.Cu"));
  json changed = query(json::object());
  EXPECT_EQ(changed["tracks_saved_without_net"], 1);
  EXPECT_EQ(changed["back"], 1);
  // Rows are sorted by layer. F.Cu has two tracks of 5 mm, the one without a net included, which
  // makes 10.0; B.Cu is listed for its zone alone.
  EXPECT_EQ(changed["lines"], json::parse(R"([["B.Cu",0,0.0,1],["F.Cu",2,10.0,0]])"));

  EXPECT_EQ(refusal({{"detail", true}}), "Argument 'detail' is invalid: needs a reference or a net; * lists them all");
  EXPECT_EQ(refusal({{"reference", "R1"}, {"net", "GND"}}),
            "Argument 'net' is invalid: ask for a reference or a net, not both");
  // The bad offset is read (and refused) before anything else, the overview included.
  auto bad = tools_.handle("query_board", on_root({{"offset", "3"}}));
  ASSERT_TRUE(bad);
  EXPECT_EQ(body_of(*bad)["message"], "Argument 'offset' is invalid: must be a non-negative integer");
}

TEST_F(QueryBoard, FootprintsByReferencePagedInBoardOrder) {
  std::string items;
  for (const char* ref : {"R1", "R10", "RN1", "U1", "r2"}) items += footprint(ref, "(at 1.5 2 90)");
  write_board(items);
  auto refs = [&](json args) {
    json b = query(args);
    std::vector<std::string> out;
    for (const auto& row : b["footprints"]) out.push_back(row[0]);
    return out;
  };
  // Letters alone match references with exactly that prefix before the number, whatever the case:
  // R finds R1, R10 and r2 but not RN1.
  EXPECT_EQ(refs({{"reference", "R"}, {"detail", true}}), (std::vector<std::string>{"R1", "R10", "r2"}));
  // With a number the whole reference must match, so r1 finds R1 and not R10.
  EXPECT_EQ(refs({{"reference", "r1"}, {"detail", true}}), std::vector<std::string>{"R1"});
  EXPECT_EQ(query({{"reference", "*"}})["match_count"], 5);
  json all = query({{"reference", "*"}, {"detail", true}});
  EXPECT_EQ(all["footprints"][0], json::parse(R"(["R1",1.5,2.0,90.0,"front","R_0603",0])"));
  EXPECT_EQ(all["columns"], json::parse(R"(["reference","x","y","rotation","side","footprint","pads"])"));
  // An offset equal to the number of matches gives an empty page with no next_offset, not a
  // refusal.
  json past = query({{"reference", "*"}, {"detail", true}, {"offset", 5}});
  EXPECT_EQ(past["footprints"], json::array());
  EXPECT_FALSE(past.contains("next_offset"));
  // A reference that matches nothing is a normal answer with a count of 0.
  EXPECT_EQ(query({{"reference", "Q"}})["match_count"], 0);
}

TEST_F(QueryBoard, ManyFootprintsPageAndContinue) {
  std::string items;
  // Two hundred rows are too many for one page, so the loop below has to follow next_offset.
  for (int i = 1; i <= 200; ++i) items += footprint("R" + std::to_string(i), "(at 1 2)");
  write_board(items);
  std::vector<std::string> seen;
  json page = query({{"reference", "*"}, {"detail", true}});
  int pages = 1;
  for (;;) {
    // The limit is on the whole compact answer, not the rows alone.
    EXPECT_LE(compact(page).size(), 6000u);
    for (const auto& row : page["footprints"]) seen.push_back(row[0]);
    if (!page.contains("next_offset")) break;
    // The next offset has to equal the rows seen so far; otherwise a page boundary would skip a
    // footprint or repeat one.
    EXPECT_EQ(page["next_offset"], seen.size());
    page = query({{"reference", "*"}, {"detail", true}, {"offset", page["next_offset"]}});
    ++pages;
  }
  EXPECT_GT(pages, 1);
  ASSERT_EQ(seen.size(), 200u);
  EXPECT_EQ(seen[199], "R200");
}

TEST_F(QueryBoard, NetsWithCopperAndClassValues) {
  // Power sets a track width but no clearance or via sizes, so those must come from Default. The
  // lower priority number goes first: 0 for Power, 2147483647 for Default.
  write_file(proj_ / "board.kicad_pro", R"({"net_settings": {"classes": [
      {"name": "Default", "clearance": 0.2, "track_width": 0.25, "via_diameter": 0.6, "via_drill": 0.3, "priority": 2147483647},
      {"name": "Power", "track_width": 0.5, "priority": 0}]}})");
  write_board(segment("(net 1)", 0.2) + "\t(net 3 \"AGND\")\n\t(net 4 \"/Power/GND\")\n\t(net 5 \"/A{slash}B\")\n" +
              segment("(net 3)", 0.2) + segment("(net 4)", 0.2) + segment("(net 5)", 0.3));
  auto names = [&](json args) {
    args["detail"] = true;
    json b = query(args);
    std::vector<std::string> out;
    for (const auto& row : b["nets"]) out.push_back(row[0]);
    return out;
  };
  // Case is ignored, and the rows are sorted by name instead of board order, where GND is declared
  // first.
  EXPECT_EQ(names({{"net", "gnd"}}), (std::vector<std::string>{"/Power/GND", "AGND", "GND"}));
  // KiCad writes a slash inside a net name as {slash}; the net is found by the plain spelling as
  // well as the escaped one.
  EXPECT_EQ(names({{"net", "/a/b"}}), std::vector<std::string>{"/A{slash}B"});
  EXPECT_EQ(names({{"net", "/A{slash}B"}}), std::vector<std::string>{"/A{slash}B"});
  // The board text written above has no such net, so this match comes from the netlist.
  EXPECT_EQ(names({{"net", "*sw"}}), std::vector<std::string>{"/Power/SW"});
  EXPECT_EQ(query({{"net", ""}})["match_count"], 7);  // the board's nets and the netlist's, once each

  json vin = query({{"net", "/Power/VIN"}, {"detail", true}});
  ASSERT_EQ(vin["nets"].size(), 1u);
  // Netlist only: class values through Power (priority 0) then Default, and no copper.
  EXPECT_EQ(vin["nets"][0], json::parse(R"(["/Power/VIN","Power",0.2,0.5,0.6,0.3,0,0.0,[],[],0,0])"));
  json agnd = query({{"net", "agnd"}, {"detail", true}});
  // No class is known for this net, so the class and its four values are null, while its one 5 mm
  // track is still reported.
  EXPECT_EQ(agnd["nets"][0], json::parse(R"(["AGND",null,null,null,null,null,1,5.0,[0.2],["F.Cu"],0,0])"));
  // gnd matches three nets in sorted order; an offset of 2 skips /Power/GND and AGND and leaves
  // GND as the first row.
  json gnd = query({{"net", "gnd"}, {"detail", true}, {"offset", 2}});
  EXPECT_EQ(gnd["nets"][0], json::parse(R"(["GND","Default",0.2,0.25,0.6,0.3,1,5.0,[0.2],["F.Cu"],0,0])"));
  EXPECT_EQ(gnd["columns"].size(), 12u);
}

TEST_F(QueryBoard, TheSlotOfOneGraph) {
  auto load = graph();
  ASSERT_TRUE(load);
  const DesignGraph& g = *load->graph;
  std::shared_ptr<const BoardFacts> a, b;
  // Two threads ask for the facts of the same graph at once, and both must come back with the one
  // stored object.
  std::thread t1([&] { a = *load_board_facts(g); });
  std::thread t2([&] { b = *load_board_facts(g); });
  t1.join();
  t2.join();
  // Comparing shared pointers compares addresses, so two equal but separately read sets of facts
  // would fail here.
  EXPECT_EQ(a, b);
  EXPECT_EQ(g.board_facts.get(), a);

  // Files that change while the board is read leave the slot empty.
  fs::remove(proj_ / "board.kicad_pcb");
  // Opened again after the board is gone; the graph itself still loads, and asking for board facts
  // is what fails.
  auto without = graph();
  ASSERT_TRUE(without);
  auto none = load_board_facts(*without->graph);
  ASSERT_FALSE(none);
  EXPECT_EQ(body_of(answer_of(none.error()))["message"], "This design has no board beside its root: " + (proj_ / "board.kicad_pcb").string());
  EXPECT_EQ(body_of(answer_of(none.error()))["error"]["kind"], "file_not_found");
  EXPECT_FALSE(without->graph->board_facts.get());

  fs::copy_file(design_fixtures() / "project/board.kicad_pcb", proj_ / "board.kicad_pcb");
  auto fresh = graph();
  ASSERT_TRUE(fresh);
  // The graph's fingerprint was taken from the earlier board, so facts read now would belong to a
  // different design and are refused.
  write_board(footprint("U9", "(at 1 2)"));  // saved after the graph was built
  auto stale = load_board_facts(*fresh->graph);
  ASSERT_FALSE(stale);
  EXPECT_EQ(body_of(answer_of(stale.error()))["error"]["reason"], "design files changed while the board was read");
  // Had the slot been filled, later calls on this graph would be given facts that don't match it.
  EXPECT_FALSE(fresh->graph->board_facts.get());

}

TEST_F(QueryBoard, AFailedFillIsTriedAgain) {
  // A graph whose fingerprint covers the board alone, so a bad project file
  // beside it fails the read without staling the graph.
  auto g = std::make_shared<DesignGraph>();
  g->root = proj_ / "board.kicad_sch";
  g->design_files = {proj_ / "board.kicad_pcb"};
  // The fingerprint has to be set by hand, as load_board_facts refuses a graph whose files no
  // longer match it.
  g->design_hash = *hash_design_files(proj_, g->design_files);
  write_file(proj_ / "board.kicad_pro", "{nope");
  auto failed = load_board_facts(*g);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(answer_of(failed.error()).first_text()->starts_with((proj_ / "board.kicad_pro").string() + " couldn't be read: "))
      << *answer_of(failed.error()).first_text();
  EXPECT_FALSE(g->board_facts.get());
  write_file(proj_ / "board.kicad_pro", "{}");
  // The same graph is used again: a failed read isn't remembered, and once the project file parses
  // the slot can be filled.
  auto filled = load_board_facts(*g);
  ASSERT_TRUE(filled);
  EXPECT_EQ((*filled)->footprints.size(), 3u);

  // This footprint has no position, so the board file is valid text whose facts can't be read.
  write_file(proj_ / "bad/board.kicad_pcb", "(kicad_pcb (footprint \"X\" (layer \"F.Cu\")))");
  auto h = std::make_shared<DesignGraph>();
  h->root = proj_ / "bad/board.kicad_sch";
  h->design_files = {proj_ / "bad/board.kicad_pcb"};
  // The hash is taken relative to the folder of this graph's own root, here the bad subfolder.
  h->design_hash = *hash_design_files(proj_ / "bad", h->design_files);
  auto unplaced = load_board_facts(*h);
  ASSERT_FALSE(unplaced);
  // The error of the facts reader is passed on behind the board's path, with the gap for the
  // missing reference still in it.
  EXPECT_EQ(*answer_of(unplaced.error()).first_text(),
            tolvane::test::shown_path(proj_ / "bad/board.kicad_pcb") + " couldn't be read: footprint  has no position");
}
