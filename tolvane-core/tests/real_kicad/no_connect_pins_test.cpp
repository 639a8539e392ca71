// Pins that do not connect, judged by KiCad's ERC and netlist: every tool
// that would wire a pin of type no_connect or a pin with a no-connect flag,
// or move one onto something it would meet (or something onto one), refuses,
// naming the pin, and writes nothing; KiCad then reports no
// no_connect_connected the sheet did not have, and puts every pin on the net
// it was on. A flagged part moved into free space carries its flag, and
// KiCad still reads the pin as unconnected.
#include <gtest/gtest.h>

#include "kicad_tools_support.hpp"

namespace {

using kicad_tools::json;
using kicad_tools::ToolRig;
namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;

// Both tests work on copies of a design, with the tools run through a ToolRig and the outcome
// judged by KiCad. The first takes the sheet's bytes, its ERC count and its nets before the call,
// so that the same three can be compared after a refusal. The second lets a move succeed and
// checks the net names and the flag's new place. Each loop adds the schematic path to a case's
// arguments only once the copy exists.
const fs::path kNoConnectFixtures = fs::path(TOLVANE_TEST_FIXTURES) / "no_connect_pins";

// The base supplies dir_, copy() and the version that GetParam() hands to each test; the class
// itself only gives the suite its name.
class NoConnectPins : public kicad_tools::FixtureCopies {};

// Gives -1 when the report fails, a number no count can have, so a caller expecting 0 cannot take
// a missing report for a sheet without violations. The failure is recorded with EXPECT because
// ASSERT returns without a value and would not compile in a function returning int.
int erc_no_connect_connected(const kit::Kicad& kicad, const fs::path& sch) {
  auto report = kit::erc_report(kicad, sch);
  EXPECT_TRUE(report) << (report ? std::string() : report.error());
  return report ? kit::erc_violations_of(*report, "no_connect_connected") : -1;
}

TEST_P(NoConnectPins, EveryToolThatWouldConnectSuchAPinRefuses) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ToolRig rig(kicad, {"sch_wiring", "sch_batch", "sch_components"});
  struct Case {
    const char* name;
    // The value "tiny_tapeout" selects the demo; anything else is taken as a folder under
    // kNoConnectFixtures.
    const char* design;  // a fixture folder, or a demo of KiCad's
    const char* sheet;
    const char* tool;
    json args;
    // Searched for as a substring of the message, so it may be just a part, but coordinates must
    // be spelled as the tool prints them: 127, not 127.0.
    const char* reason;  // a reason the refusal gives
  };
  // json::array fixes the outer level as a list, here of one connection object.
  const json flagged_pair = json::array({{{"ref1", "R5"}, {"pin1", "1"}, {"ref2", "R6"}, {"pin2", "1"}}});
  // The move targets follow from each pin's offset from its part. U3.2 sits 5.08 to the right of
  // U3, so U3 at x 147.32 puts it at 152.4, where R7.1 is. R7.1 sits 3.81 above R7, so R7 at y
  // 130.81 puts it at 127, on U3.2.
  const std::vector<Case> cases = {
      {"a label on a no_connect pin", "kicad9", "nc.kicad_sch", "connect_to_net",
       {{"reference", "U3"}, {"pin_number", "2"}, {"net", "SIG"}},
       "pin U3.2 is of type no_connect: KiCad joins it to no net"},
      {"a label on a no_connect pin by its end", "kicad9", "nc.kicad_sch", "connect_to_net",
       {{"pin_x", 106.68}, {"pin_y", 127}, {"net", "SIG"}},
       "the pin at (106.68, 127) is of type no_connect"},
      {"a label on a flagged pin", "kicad9", "nc.kicad_sch", "connect_to_net",
       {{"reference", "R5"}, {"pin_number", "1"}, {"net", "SIG"}},
       "pin R5.1 carries a no-connect flag at (152.4, 72.39)"},
      {"labels on a no_connect pin", "kicad9", "nc.kicad_sch", "batch_connect_to_net",
       {{"net_name", "SIG"}, {"pins", {{{"reference", "U3"}, {"pin_number", "2"}}}}},
       "pin U3.2 is of type no_connect"},
      {"a wire between two flagged pins", "kicad9", "nc.kicad_sch", "connect_pins",
       {{"ref1", "R5"}, {"pin1", "1"}, {"ref2", "R6"}, {"pin2", "1"}},
       "pin R5.1 carries a no-connect flag at (152.4, 72.39): KiCad's ERC reports no_connect_connected"},
      {"a wire from a no_connect pin", "kicad9", "nc.kicad_sch", "connect_pins",
       {{"ref1", "U3"}, {"pin1", "2"}, {"ref2", "R7"}, {"pin2", "1"}}, "pin U3.2 is of type no_connect"},
      {"wires between two flagged pins", "kicad9", "nc.kicad_sch", "batch_connect_pins",
       {{"connections", flagged_pair}}, "R5.1 to R6.1: pin R5.1 carries a no-connect flag"},
      {"a no_connect pin moved onto a pin", "kicad9", "nc.kicad_sch", "move_schematic_component",
       {{"reference", "U3"}, {"x", 147.32}, {"y", 123.19}},
       "pin U3.2 would land at (152.4, 123.19) on pin R7.1, and pin U3.2 is of type no_connect"},
      {"a pin moved onto a no_connect pin", "kicad9", "nc.kicad_sch", "move_schematic_component",
       {{"reference", "R7"}, {"x", 106.68}, {"y", 130.81}},
       "pin R7.1 would land at (106.68, 127) on pin U3.2, and pin U3.2 is of type no_connect"},
      {"a flagged pin moved onto a pin", "kicad9", "nc.kicad_sch", "move_schematic_component",
       {{"reference", "R5"}, {"x", 152.4}, {"y", 134.62}},
       "pin R5.1 would land at (152.4, 130.81) on pin R7.2, and pin R5.1 carries a no-connect flag"},
      // A KiCad 6 pre-release design: J3's flagged pin 1 onto a GND power
      // symbol's pin and its wire.
      {"a flagged pin moved onto a power pin", "kicad6_pre", "flagged.kicad_sch", "move_schematic_component",
       {{"reference", "J3"}, {"x", 102.87}, {"y", 53.34}},
       "pin J3.1 would land at (97.79, 53.34) on a wire end and label GND, and pin J3.1 carries a no-connect flag"},
      {"a flagged pin moved onto a power pin in a batch", "kicad6_pre", "flagged.kicad_sch",
       "bulk_move_schematic_components", {{"references", {"J3"}}, {"dx", 2.54}, {"dy", 2.54}},
       "pin J3.1 would land at (97.79, 53.34) on a wire end and label GND, and pin J3.1 carries a no-connect flag"},
      {"a label on the regulator NC pin", "tiny_tapeout", "tinytapeout-demo.kicad_sch", "connect_to_net",
       {{"reference", "U3"}, {"pin_number", "4"}, {"net", "SIG"}}, "pin U3.4 is of type no_connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.tool + " in " + kit::name_of(kicad.version));
    const std::string design = c.design;
    // The case name becomes part of the demo copy's path, so names must stay distinct for cases
    // not to share files.
    const fs::path folder = design == "tiny_tapeout" ? kit::copy_demo(kicad, design, dir_.path() / c.name)
                                                     : copy(kNoConnectFixtures / design, c.name);
    const fs::path sch = folder / c.sheet;
    // The bytes, the count and the nets must all be taken before the tool runs, or there is
    // nothing to compare with.
    const std::string original = kicad_tools::read_bytes(sch);
    const int flagged_before = erc_no_connect_connected(kicad, sch);
    const auto nets = kicad_tools::pin_nets(kicad, sch);
    json args = c.args;
    args["schematic"] = sch.string();
    const json e = json::parse(rig.refused_text(c.tool, args), nullptr, false);
    EXPECT_EQ(e["error"]["kind"], "plan_blocked") << e.dump();
    // The reason is looked for in the top-level message, while the kind checked above sits under
    // error.
    EXPECT_NE(e.value("message", "").find(c.reason), std::string::npos) << e.dump();
    EXPECT_NE(e.value("message", "").find("Nothing was written."), std::string::npos) << e.dump();
    EXPECT_EQ(kicad_tools::read_bytes(sch), original) << "the file changed";
    // Compared with the earlier count, not with 0, since a design may bring violations of its own.
    EXPECT_EQ(erc_no_connect_connected(kicad, sch), flagged_before);
    EXPECT_EQ(kicad_tools::pin_nets(kicad, sch), nets);
  }
}

TEST_P(NoConnectPins, AFlaggedPartMovedIntoFreeSpaceKeepsItsPinUnconnected) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ToolRig rig(kicad, {"sch_components", "sch_batch"});
  struct Case {
    const char* tool;
    json args;
  };
  // Both cases end in the same place. J3 starts at (100.33, 50.8), so a dy of 25.4 brings it to y
  // 76.2, the point the first case names outright.
  const std::vector<Case> cases = {
      {"move_schematic_component", {{"reference", "J3"}, {"x", 100.33}, {"y", 76.2}}},
      {"bulk_move_schematic_components", {{"references", {"J3"}}, {"dx", 0}, {"dy", 25.4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " in " + kit::name_of(kicad.version));
    // Each tool needs the fixture in its starting state: a bulk move applied after the first case
    // would end at y 101.6 and miss the flag position checked below.
    const fs::path sch = copy(kNoConnectFixtures / "kicad6_pre", c.tool) / "flagged.kicad_sch";
    json args = c.args;
    args["schematic"] = sch.string();
    rig.ok(c.tool, args);
    EXPECT_EQ(erc_no_connect_connected(kicad, sch), 0);
    const auto nets = kicad_tools::pin_nets(kicad, sch);
    // KiCad gives a pin joined to nothing a net name of its own, built from the part and pin, so
    // this exact name shows J3.1 met nothing at its new place.
    EXPECT_EQ(nets.at("J3.1"), "unconnected-(J3-Pin_1-Pad1)");
    // R1 is not moved, so its pin must still be on GND.
    EXPECT_EQ(nets.at("R1.1"), "GND");
    const std::string text = kicad_tools::read_bytes(sch);
    // Pin 1 sits 5.08 to the left of J3, so with J3 at x 100.33 the flag has to be at 95.25.
    EXPECT_NE(text.find("(no_connect (at 95.25 76.2)"), std::string::npos) << "the flag did not follow its pin";
  }
}

// TEST_P bodies run only when instantiated; this runs both tests once for each listed version.
INSTANTIATE_TEST_SUITE_P(Versions, NoConnectPins, TOLVANE_KICAD_VERSIONS);

}  // namespace
