// The two sch_export tools that read the saved sheet themselves: the netlist
// summary (parts, pins and the nets the connectivity model names exactly at
// each pin) and the snapping of near-miss wire ends, with its refusals, its
// compare-and-swap write and its read-back.
#include <gtest/gtest.h>

#include <fstream>

#include "../../../src/tools/sch_export/export_tools.hpp"
#include "../../support/sch_sheet_support.hpp"
#include "../../support/test_support.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane;
using namespace tolvane::core;
namespace fs = std::filesystem;
namespace sch = tolvane::test::sch;

namespace {

using tolvane::test::read_text;

// The stream is a temporary, so it is flushed and closed when the statement ends and a tool can
// read the file at once. Binary mode keeps each newline one byte on every platform; the tests
// compare whole files and byte offsets, which translated line ends would shift. A file already at
// the path is truncated.
void write_raw(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Builds a fixed, readable UUID from a small number: uuid(5) is
// 7e570000-0000-4000-8000-000000000005. The zero padding makes text order follow n for numbers
// from zero up, which the test with two loose ends relies on. The 36 characters and their
// terminator fit the buffer.
std::string uuid(int n) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "7e570000-0000-4000-8000-%012d", n);
  return buf;
}

// Writes a wire whose UUID the test chooses, so that an answer can be matched to it. Both points
// stand on one line, separated by a single space; tests search for that exact text after a move,
// so a change of layout here breaks them.
std::string wire_with(const std::string& id, double x1, double y1, double x2, double y2) {
  return "\t(wire\n\t\t(pts\n\t\t\t" + sch::xy(x1, y1) + " " + sch::xy(x2, y2) + "\n\t\t)\n" + sch::stroke("\t\t") +
         "\t\t(uuid \"" + id + "\")\n\t)\n";
}

class SheetTools : public ::testing::Test {
 protected:
  // Each call writes a new file, s1.kicad_sch, then s2.kicad_sch and so on, so the passes of a
  // loop within one test never read a sheet that an earlier pass has already repaired.
  fs::path sheet(const std::vector<std::string>& items) {
    fs::path p = dir_.path() / ("s" + std::to_string(++files_) + ".kicad_sch");
    write_raw(p, sch::sheet_text(items));
    return p;
  }
  // Calls the tool through the same binding a client uses. Keys in extra are merged last and so
  // win over the schematic argument. With error set the call must be refused and the refusal's
  // JSON comes back; otherwise it must succeed and the answer comes back.
  json fix(const fs::path& p, json extra = json::object(), bool error = false) {
    json args{{"schematic", p.string()}};
    args.update(extra);
    return error ? tools_.refused("fix_connectivity", args) : tools_.ok("fix_connectivity", args);
  }

  // Declaration order matters here: the state folder's path is made from dir_, so dir_ has to
  // exist first, and tools_ is built last so that the environment variable is already set when it
  // is constructed. Destruction runs the other way round.
  test::TempDir dir_;
  test::ScopedEnv state_{"TOLVANE_STATE_DIR", (dir_.path() / "state").string()};
  tolvane::test::ToolCall tools_{{"sch_export"}};
  int files_ = 0;
};

// ---- netlist summary ----

TEST_F(SheetTools, SummaryNamesEachPinsNetExactlyAtThePin) {
  // Device:R has its pins 3.81 above and below its centre, so R1 at (100, 50) has pin 1 at (100,
  // 46.19) and pin 2 at (100, 53.81). The wire below it starts at 53.82 and therefore misses pin
  // 2: the summary allows no tolerance, unlike fix_connectivity, which takes an end 0.01 away as
  // touching.
  const fs::path p = sheet({
      sch::placed("Device:R", "R1", "10k", {.x = 100, .y = 50}),
      sch::wire(100, 46.19, 110, 46.19),
      sch::label("SIG", 110, 46.19),
      sch::label("AUX", 100, 46.19),
      sch::wire(100, 53.82, 100, 60),  // 10 micrometres short of R1's pin 2
      sch::placed("power:GND", "#PWR01", "GND", {.x = 100, .y = 60}),
      sch::label("SIG", 130, 80),
      sch::global_label("+5V", 150, 80),
      sch::label("lower", 170, 80),
      sch::label("3V3", 160, 80),
      sch::placed("Amp:Dual", "U1", "LM358", {.x = 200, .y = 100, .unit = 1}),
      sch::placed("Amp:Dual", "U1", "LM358", {.x = 200, .y = 130, .unit = 2}),
      sch::placed("Missing:X", "X1", "x", {.x = 50, .y = 150}),
      sch::wire(110, 20, 130, 20),
      sch::label("BODY", 110, 20),
      sch::placed("Test:P", "P1", "p", {.x = 120, .y = 20}),  // on the wire's body only
  });
  json r = tools_.ok("export_netlist_summary", {{"schematic", p.string()}});
  // As KiCad's netlist names them: a local label under the root's path, and
  // of the two labels on R1's wire the smaller text; the sheet's own names
  // beside.
  EXPECT_EQ(r["nets"], (json{"+5V", "/3V3", "/AUX", "/BODY", "/lower", "GND"}));
  // The plain label texts, without the sheet path. SIG stays in this list although no net is
  // called /SIG: it shares R1's wire with AUX, and the second SIG label at (130, 80) belongs to
  // the same net by its name. Both lists are in byte order, so digits come before capitals and
  // capitals before small letters.
  EXPECT_EQ(r["sheet_nets"], (json{"+5V", "3V3", "AUX", "BODY", "GND", "SIG", "lower"}));
  EXPECT_EQ(r["net_count"], 6);
  // Counts placed symbols, not references: U1 is placed once for each of its two units and appears
  // twice.
  EXPECT_EQ(r["component_count"], 6);
  const json& c = r["components"];
  ASSERT_EQ(c.size(), 6u);
  // The comparison is of the whole object, so it also proves what is absent: pin 2 sits on no
  // labelled net and must have no sheet_net key at all, rather than an empty or null one.
  EXPECT_EQ(c[0], (json{{"reference", "R1"},
                        {"value", "10k"},
                        {"footprint", ""},
                        {"lib_id", "Device:R"},
                        {"pin_count", 2},
                        {"pins",
                         {{{"number", "1"}, {"name", "~"}, {"net", "/AUX"}, {"sheet_net", "AUX"}, {"x", 100.0}, {"y", 46.19}},
                          {{"number", "2"}, {"name", "~"}, {"net", "unconnected-(R1-Pad2)"}, {"x", 100.0}, {"y", 53.81}}}}}))
      << "a net of one pin is called as KiCad calls it";
  EXPECT_EQ(c[1]["reference"], "#PWR01");
  EXPECT_EQ(c[1]["pins"][0]["net"], "GND");
  // Collects pin numbers in the order of the answer, without sorting, so the checks below fix the
  // order as well as the set.
  auto numbers = [](const json& component) {
    std::vector<std::string> out;
    for (const auto& pin : component["pins"]) out.push_back(pin["number"]);
    return out;
  };
  // Pins 8 and 4 are listed with both placements of U1, while the other pins appear only with the
  // unit that owns them: 3, 2, 1 with unit 1 and 5, 6, 7 with unit 2.
  EXPECT_EQ(numbers(c[2]), (std::vector<std::string>{"8", "4", "3", "2", "1"}));
  EXPECT_EQ(numbers(c[3]), (std::vector<std::string>{"8", "4", "5", "6", "7"}));
  // A symbol for which no pins are found is still listed, with a count of zero and an empty array,
  // so it does not drop out of component_count.
  EXPECT_EQ(c[4], (json{{"reference", "X1"},
                        {"value", "x"},
                        {"footprint", ""},
                        {"lib_id", "Missing:X"},
                        {"pin_count", 0},
                        {"pins", json::array()}}));
  EXPECT_EQ(c[5]["pins"][0]["net"], "unconnected-(P1-A-Pad1)") << "a pin on a wire's body is not on its net";

  // A lone label makes a net even where there is no symbol or wire, so a sheet without components
  // still answers one net, and its components key is an empty array, not missing.
  json empty = tools_.ok("export_netlist_summary", {{"schematic", sheet({sch::label("ONLY", 1, 1)}).string()}});
  EXPECT_EQ(empty, (json{{"component_count", 0},
                         {"components", json::array()},
                         {"net_count", 1},
                         {"nets", {"/ONLY"}},
                         {"sheet_nets", {"ONLY"}}}));
}

// Every unnamed net keeps a name of its own, the one KiCad's netlist gives it,
// and a label's escaped text is the name KiCad reads.
TEST_F(SheetTools, SummaryTellsUnnamedNetsApart) {
  // The two resistor pairs have the same shape, each joined at the lower pins by a wire, at y
  // 53.81 and 103.81. Only the upper pins of the first pair carry labels, one with the slash
  // escaped and one with it plain; the two must end up as one net.
  const fs::path p = sheet({
      sch::placed("Device:R", "R1", "1k", {.x = 100, .y = 50}),
      sch::placed("Device:R", "R2", "1k", {.x = 120, .y = 50}),
      sch::wire(100, 53.81, 120, 53.81),
      sch::placed("Device:R", "R3", "1k", {.x = 100, .y = 100}),
      sch::placed("Device:R", "R4", "1k", {.x = 120, .y = 100}),
      sch::wire(100, 103.81, 120, 103.81),
      sch::label("VPP{slash}MCLR", 100, 46.19),
      sch::label("VPP/MCLR", 120, 46.19),
  });
  json r = tools_.ok("export_netlist_summary", {{"schematic", p.string()}});
  // Only nets named on the sheet are listed here. The two wired but unlabelled nets and the
  // single-pin nets show up on the pins alone.
  EXPECT_EQ(r["nets"], (json{"/VPP{slash}MCLR"}));
  EXPECT_EQ(r["sheet_nets"], (json{"VPP/MCLR"}));
  std::vector<std::string> nets;
  for (const auto& c : r["components"])
    for (const auto& pin : c["pins"]) nets.push_back(c["reference"].get<std::string>() + "." + pin["number"].get<std::string>() + " " + pin["net"].get<std::string>());
  // An unnamed net with several pins takes its name from one of them, and each pin on it repeats
  // that name: R2.2 answers Net-(R1-Pad2). A pin that is alone gets the unconnected form built
  // from its own reference, so R3.1 and R4.1 stay distinct.
  EXPECT_EQ(nets, (std::vector<std::string>{"R1.1 /VPP{slash}MCLR", "R1.2 Net-(R1-Pad2)", "R2.1 /VPP{slash}MCLR",
                                            "R2.2 Net-(R1-Pad2)",
                                            "R3.1 unconnected-(R3-Pad1)", "R3.2 Net-(R3-Pad2)",
                                            "R4.1 unconnected-(R4-Pad1)", "R4.2 Net-(R3-Pad2)"}));
}

TEST_F(SheetTools, SummaryOfAFileThatDoesNotParseIsAHandlerError) {
  const fs::path p = dir_.path() / "broken.kicad_sch";
  // The outer list is never closed, which makes the text invalid as a whole, not just a sheet with
  // nothing on it.
  write_raw(p, "(kicad_sch (version 20250114)");
  json e = tools_.refused("export_netlist_summary", {{"schematic", p.string()}});
  EXPECT_EQ(e["error"]["kind"], "handler_error");
}

// ---- fix_connectivity: what moves ----

TEST_F(SheetTools, EndsWithinTheToleranceMoveOntoThePin) {
  // Offsets of the wire's start from the pin at (50, 50). An end at (0.03, 0.03) is 0.042 away and
  // moves, one at (0.04, 0.04) is 0.057 away and does not, so the default tolerance lies between.
  // An end at (0.01, 0.01) is 0.014 away but within 0.01 on each axis, so it already counts as
  // touching and is left alone.
  struct Case {
    double dx, dy;
    bool moves;
  };
  // The distance is a circle, coincidence a square.
  for (const Case& c : std::vector<Case>{{0.03, 0, true},
                                         {0.04, 0, true},
                                         {0.06, 0, false},
                                         {0.01, 0.01, false},
                                         {0.005, 0, false},
                                         {0.03, 0.03, true},
                                         {0.04, 0.04, false}}) {
    const std::string id = uuid(1);
    const fs::path p = sheet({sch::placed("Test:P", "P1", "p", {.x = 50, .y = 50}),
                              wire_with(id, 50 + c.dx, 50 + c.dy, 70, 50)});
    const std::string before = read_text(p);
    json r = fix(p);
    const std::string label = std::to_string(c.dx) + "," + std::to_string(c.dy);
    EXPECT_EQ(r["fixes_found"], c.moves ? 1 : 0) << label;
    EXPECT_EQ(r["applied"], c.moves) << label;
    EXPECT_EQ(r["dry_run"], false);
    if (!c.moves) {
      // Where nothing moves the file must stay byte for byte as it was, not merely equal in
      // meaning.
      EXPECT_EQ(read_text(p), before) << label;
      continue;
    }
    EXPECT_EQ(r["fixes"], (json{{{"wire_uuid", id},
                                 {"endpoint", "start"},
                                 {"from", {{"x", 50 + c.dx}, {"y", 50 + c.dy}}},
                                 {"to", {{"x", 50.0}, {"y", 50.0}}}}}))
        << label;
    // Only the end's own list changed.
    std::string expected = before;
    // The expected file is the old text with one list exchanged, which proves that the tool edits
    // in place and does not print the whole tree anew. If the old point were not in the text,
    // replace would throw and the test would fail there.
    const std::string old_xy = sch::xy(50 + c.dx, 50 + c.dy);
    expected.replace(expected.find(old_xy), old_xy.size(), "(xy 50 50)");
    EXPECT_EQ(read_text(p), expected) << label;
  }
}

TEST_F(SheetTools, ConnectedEndsAndShortWiresStay) {
  struct Case {
    const char* name;
    std::vector<std::string> items;
    int fixes;
  };
  // Each sheet puts a pin or another wire end 0.03 from a wire's end, except the last, where the
  // gap is 10. What differs is whether that end is already joined to something; if it is, moving
  // it would break the existing connection. The diagonal wire does pass through (10, 30), halfway
  // from (0, 25) to (20, 35), yet does not count as joined to the end there.
  for (const Case& c : std::vector<Case>{
           {"touches another wire end",
            {sch::placed("Test:P", "P1", "p", {.x = 30.03, .y = 30}), sch::wire(10, 30, 30, 30),
             sch::wire(30, 30, 30, 50)},
            0},
           {"touches a label", {sch::placed("Test:P", "P1", "p", {.x = 30.03, .y = 30}), sch::wire(10, 30, 30, 30),
                                sch::label("L", 30, 30)},
            0},
           {"T onto a wire body", {sch::placed("Test:P", "P1", "p", {.x = 10.03, .y = 30}),
                                   sch::wire(0, 30, 20, 30), sch::wire(10, 30, 10, 50)},
            0},
           {"a diagonal body is no connection",
            {sch::placed("Test:P", "P1", "p", {.x = 10.03, .y = 30}), sch::wire(0, 25, 20, 35),
             sch::wire(10, 30, 10, 50)},
            1},
           {"a short wire is never collapsed", {sch::wire(10, 10, 10.03, 10)}, 0},
           {"nothing near", {sch::placed("Test:P", "P1", "p", {.x = 50, .y = 50}), sch::wire(60, 50, 70, 50)}, 0},
       }) {
    const fs::path p = sheet(c.items);
    // A dry run is enough, since only the plan is of interest here.
    EXPECT_EQ(fix(p, {{"dry_run", true}})["fixes_found"], c.fixes) << c.name;
  }
}

TEST_F(SheetTools, TwoLooseEndsGiveOneMoveTheGreaterUuidMoving) {
  // The gap between the ends is 0.02 and each is a possible destination for the other. If both
  // moved they would merely swap places and the gap would remain, so one must stay fixed; the
  // order of the UUIDs decides which, whatever the order in the file.
  const fs::path p = sheet({wire_with(uuid(1), 0, 20, 10, 20), wire_with(uuid(2), 10.02, 20, 20, 20)});
  json r = fix(p);
  EXPECT_EQ(r["fixes_found"], 1);
  EXPECT_EQ(r["fixes"][0]["wire_uuid"], uuid(2));
  EXPECT_EQ(r["fixes"][0]["endpoint"], "start");
  EXPECT_EQ(r["fixes"][0]["to"], (json{{"x", 10.0}, {"y", 20.0}}));
  EXPECT_NE(read_text(p).find("(xy 10 20) (xy 20 20)"), std::string::npos);
}

// A junction on a wire's middle: KiCad 9 reads that wire only up to the dot,
// so the wire is cut there; the first piece keeps the item and its UUID.
TEST_F(SheetTools, AWireIsCutAtTheJunctionOnItsMiddle) {
  // The vertical wire starts on the dot, so only the horizontal one has the dot on its middle and
  // needs cutting. P1 stands far from everything and gives no end a reason to move, which leaves
  // the cut as the only change.
  const fs::path p = sheet({wire_with(uuid(5), 0, 10, 20, 10), wire_with(uuid(6), 10, 10, 10, 30),
                            sch::junction(10, 10), sch::placed("Test:P", "P1", "p", {.x = 80, .y = 80})});
  const std::string before = read_text(p);
  json dry = fix(p, {{"dry_run", true}});
  // The plan names the cut in a dry run as well; only applied and the untouched file tell it from
  // the real call. The size is asserted because the entries are indexed further down.
  ASSERT_EQ(dry["wires_cut"].size(), 1u) << dry.dump();
  EXPECT_EQ(dry["applied"], false);
  EXPECT_EQ(read_text(p), before);

  json r = fix(p);
  EXPECT_EQ(r["applied"], true);
  ASSERT_EQ(r["wires_cut"].size(), 1u) << r.dump();
  EXPECT_EQ(r["wires_cut"][0]["wire_uuid"], uuid(5));
  EXPECT_EQ(r["wires_cut"][0]["at"], (json::array({{{"x", 10.0}, {"y", 10.0}}})));
  // One cut makes one new piece. Only the new UUIDs are listed here, as the first piece goes on
  // under wire_uuid.
  ASSERT_EQ(r["wires_cut"][0]["piece_uuids"].size(), 1u);
  auto tree = sexp::sexp_parse(read_text(p));
  ASSERT_TRUE(tree);
  auto wires = sexp::read_wires(tree->root());
  // Two wires have become three. The new piece follows directly after the one it was cut from, so
  // the indexes 0 and 1 are the halves from 0 to 10 and from 10 to 20, and the vertical wire comes
  // last.
  ASSERT_EQ(wires.size(), 3u);
  EXPECT_EQ(wires[0].uuid, uuid(5));
  EXPECT_EQ((std::vector<double>{wires[0].x1, wires[0].x2, wires[1].x1, wires[1].x2}),
            (std::vector<double>{0, 10, 10, 20}));
  EXPECT_EQ(wires[1].uuid, r["wires_cut"][0]["piece_uuids"][0].get<std::string>());
  // Cut once: a second call finds nothing.
  EXPECT_EQ(fix(p)["wires_cut"], json::array());
}

TEST_F(SheetTools, APinAndALabelTogetherAreOneDestinationAtThePin) {
  // The label is 0.005 from the pin, close enough for the two to be one place. Without that
  // merging the end at 50.03 would have two destinations within reach and the call would be
  // refused as ambiguous. The pin's position wins over the label's, so the end goes to 50 and not
  // to 50.005.
  const fs::path p = sheet({sch::placed("Test:P", "P1", "p", {.x = 50, .y = 50}), sch::label("L", 50.005, 50),
                            wire_with(uuid(3), 50.03, 50, 70, 50)});
  json r = fix(p, {{"dry_run", true}});
  EXPECT_EQ(r["fixes_found"], 1);
  EXPECT_EQ(r["dry_run"], true);
  EXPECT_EQ(r["applied"], false);
  EXPECT_EQ(r["fixes"][0]["to"], (json{{"x", 50.0}, {"y", 50.0}}));
}

TEST_F(SheetTools, StartAndEndListsKeepTheirHeadWord) {
  const std::string id = uuid(4);
  // This wire gives its ends as start and end lists instead of a pts list with two xy points. The
  // edit has to keep the word end; writing an xy list in its place would change the form of the
  // item.
  const fs::path p = sheet({sch::placed("Test:P", "P1", "p", {.x = 50, .y = 50}),
                            "\t(wire\n\t\t(start 70 50)\n\t\t(end 50.03 50)\n" + sch::stroke("\t\t") + "\t\t(uuid \"" +
                                id + "\")\n\t)\n"});
  const std::string before = read_text(p);
  json r = fix(p);
  EXPECT_EQ(r["fixes"][0]["endpoint"], "end");
  std::string expected = before;
  // The 14 is the length of the text being replaced, so the two have to be changed together.
  expected.replace(expected.find("(end 50.03 50)"), 14, "(end 50 50)");
  EXPECT_EQ(read_text(p), expected);
}

// ---- fix_connectivity: refusals ----

TEST_F(SheetTools, AmbiguousEndsAreRefusedWithNothingWritten) {
  const std::string id = uuid(5);
  struct Case {
    const char* name;
    std::vector<std::string> items;
    std::string target;
    std::string reason;
  };
  const std::string pin = sch::placed("Test:P", "P1", "p", {.x = 50, .y = 50});
  // Carries the same UUID as the wire but sits at (90, 90), far from the pin and the wire, so the
  // shared UUID is the only ground for refusing.
  const std::string shared_label = "\t(label \"L\"\n\t\t(at 90 90 0)\n" + sch::effects("\t\t", "left bottom") +
                                   "\t\t(uuid \"" + id + "\")\n\t)\n";
  for (const Case& c : std::vector<Case>{
           {"two destinations",
            {pin, sch::label("L", 50.06, 50), wire_with(id, 50.03, 50, 70, 50)},
            "wire " + id + " start endpoint at (50.03, 50)",
            "more than one snap destination was observed: (50, 50), (50.06, 50)"},
           {"a wire without UUID",
            {pin, "\t(wire\n\t\t(pts\n\t\t\t(xy 70 50) (xy 50.03 50)\n\t\t)\n" + sch::stroke("\t\t") + "\t)\n"},
            "wire endpoint at (50.03, 50)",
            "the wire has no UUID and cannot be identified after a concurrent edit"},
           {"three points",
            {pin, "\t(wire\n\t\t(pts\n\t\t\t(xy 50.03 50) (xy 60 50) (xy 70 50)\n\t\t)\n" + sch::stroke("\t\t") +
                      "\t\t(uuid \"" + id + "\")\n\t)\n"},
            "wire UUID " + id + " start endpoint",
            "expected exactly two xy points, observed 3"},
           {"a UUID on two items",
            {pin, wire_with(id, 50.03, 50, 70, 50), shared_label},
            "wire UUID " + id,
            "more than one schematic item identifies the target: wire at byte WIRE, label at byte LABEL"},
       }) {
    const fs::path p = sheet(c.items);
    const std::string before = read_text(p);
    std::string reason = c.reason;
    // Byte offsets depend on the sheet's generated text, so the table holds the words WIRE and
    // LABEL and the real offsets are put in here. The search text begins with the tab before the
    // item; adding one moves the offset on to its opening parenthesis.
    if (auto at = reason.find("WIRE"); at != std::string::npos) {
      reason.replace(at, 4, std::to_string(before.find("\t(wire") + 1));
      reason.replace(reason.find("LABEL"), 5, std::to_string(before.find("\t(label \"L\"\n\t\t(at 90") + 1));
    }
    // The plan itself is refused, so a dry run fails in the same way as a real call instead of
    // promising a move that could not be made.
    for (bool dry : {true, false}) {
      json e = fix(p, {{"dry_run", dry}}, true);
      // The message is put together from the target and the reason, and exact equality keeps the
      // three texts in step.
      EXPECT_EQ(e, (json{{"error", {{"kind", "stale_target"}, {"target", c.target}, {"reason", reason}}},
                         {"message", "cannot safely edit " + c.target + ": " + reason}}))
          << c.name;
    }
    EXPECT_EQ(read_text(p), before) << c.name;
  }
}

TEST_F(SheetTools, KicadsLockRefusesTheWriteButNotTheDryRun) {
  const fs::path p =
      sheet({sch::placed("Test:P", "P1", "p", {.x = 50, .y = 50}), wire_with(uuid(6), 50.03, 50, 70, 50)});
  // The lock lies beside the schematic and is named after it: for s1.kicad_sch it is
  // ~s1.kicad_sch.lck.
  write_raw(p.parent_path() / ("~" + p.filename().string() + ".lck"), "{}");
  const std::string before = read_text(p);
  // Planning only reads, so it is allowed while KiCad holds the file. The refused call that
  // follows names the whole file as its target, not a wire.
  EXPECT_EQ(fix(p, {{"dry_run", true}})["fixes_found"], 1);
  json e = fix(p, json::object(), true);
  const std::string reason = "KiCad owns the schematic; use a live editor mutation or close the document";
  EXPECT_EQ(e, (json{{"error", {{"kind", "stale_target"}, {"target", p.string()}, {"reason", reason}}},
                     {"message", "cannot safely edit " + p.string() + ": " + reason}}));
  EXPECT_EQ(read_text(p), before);
}

TEST_F(SheetTools, NothingToFixWritesNothing) {
  // The end is 0.03 from the pin, farther than each of the tolerances tried in the loop, so the
  // same sheet serves them all.
  const fs::path p =
      sheet({sch::placed("Test:P", "P1", "p", {.x = 50, .y = 50}), wire_with(uuid(7), 50.03, 50, 70, 50)});
  const std::string before = read_text(p);
  // A negative tolerance is accepted as a value and simply reaches nothing; it is neither refused
  // nor replaced by the default, which would have moved this end.
  for (json extra : {json{{"snap_tolerance", -1}}, json{{"snap_tolerance", 0.01}}, json{{"snap_tolerance", 0.02}}}) {
    EXPECT_EQ(fix(p, extra), (json{{"applied", false},
                                   {"dry_run", false},
                                   {"fixes", json::array()},
                                   {"fixes_found", 0},
                                   {"wires_cut", json::array()}}))
        << extra.dump();
  }
  EXPECT_EQ(read_text(p), before);
  // This call does write, so it has to come after the check that the file is unchanged.
  EXPECT_EQ(fix(p, {{"snap_tolerance", 1}})["fixes_found"], 1) << "an integer tolerance is a number";
}

// The file is replaced before the read-back; a read-back that fails can no
// longer say nothing happened.
TEST_F(SheetTools, AReadBackThatDoesNotProveTheMoveIsUncertain) {
  struct Case {
    const char* name;
    // Runs between the replacing of the file and the read-back, standing in for another program
    // that changes the file in that short gap.
    std::function<void(const fs::path&)> after_write;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {"moved elsewhere",
            [](const fs::path& p) {
              std::string text = read_text(p);
              text.replace(text.find("(xy 50 50)"), 10, "(xy 50.5 50)");
              write_raw(p, text);
            },
            "Reading back wire " + uuid(8) + " start endpoint: committed readback was (50.5, 50) instead of (50, 50)."},
           {"gone", [](const fs::path& p) { write_raw(p, "(kicad_sch (version 20250114)"); },
            "The written schematic could not be read again: "},
       }) {
    const fs::path p =
        sheet({sch::placed("Test:P", "P1", "p", {.x = 50, .y = 50}), wire_with(uuid(8), 50.03, 50, 70, 50)});
    // Answered as the binder answers it: the refusal is the is_error value.
    auto r = answered(sch_export::fix_connectivity_with({.schematic = p}, {.after_write = c.after_write}));
    // A refusal still arrives as a value with is_error set. An error in r itself would be a
    // different failure, and its description is printed.
    ASSERT_TRUE(r) << c.name << ": " << r.error().describe();
    ASSERT_TRUE(r->is_error) << c.name;
    json e = json::parse(*r->first_text());
    // The kind must differ from stale_target, which tells the caller that nothing was written.
    // Here the file has been replaced, so a caller has to look at it again before retrying.
    EXPECT_EQ(e["error"]["kind"], "mutation_outcome_uncertain") << c.name;
    EXPECT_EQ(e["error"]["operation"], "fix_connectivity");
    EXPECT_EQ(e["error"]["path"], p.string());
    // Only the start is compared, because the unreadable case goes on with the parser's own words.
    EXPECT_TRUE(e["error"]["reason"].get<std::string>().starts_with(c.detail)) << e.dump();
    EXPECT_TRUE(e["message"].get<std::string>().starts_with(
        "fix_connectivity committed a schematic mutation, but immediate readback did not prove the requested "
        "result."));
  }
}

TEST_F(SheetTools, AFileChangedAfterPlanningIsNotWritten) {
  const fs::path p =
      sheet({sch::placed("Test:P", "P1", "p", {.x = 50, .y = 50}), wire_with(uuid(9), 50.03, 50, 70, 50)});
  // Holds the text the hook leaves behind, so the end of the test can tell the other edit from
  // both the original and the repaired sheet.
  std::string concurrent;
  auto r = answered(sch_export::fix_connectivity_with({.schematic = p},
                                                      {.before_write = [&](const fs::path& file) {
                                                        // A single added newline changes no item, yet it
                                                        // must stop the write: the comparison is of the
                                                        // file's text, not of the wires the plan touches.
                                                        concurrent = read_text(file) + "\n";
                                                        write_raw(file, concurrent);
                                                      }}));
  ASSERT_TRUE(r) << r.error().describe();
  const std::string reason = "the schematic changed after connectivity fixes were planned; reload and retry";
  EXPECT_EQ(json::parse(*r->first_text()),
            (json{{"error", {{"kind", "stale_target"}, {"target", p.string()}, {"reason", reason}}},
                  {"message", "cannot safely edit " + p.string() + ": " + reason}}));
  EXPECT_EQ(read_text(p), concurrent) << "the other edit survives";
}

}  // namespace
