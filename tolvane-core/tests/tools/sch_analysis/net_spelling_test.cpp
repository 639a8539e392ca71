// Net names the per-file tools make up from pins, spelled as KiCad's netlist
// spells them (KiCad 9's and 10's netlists of the fixtures in
// fixtures/net_naming agree on each name here).
#include <gtest/gtest.h>

#include <map>

#include "../../support/test_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/tool/server_context.hpp"

using namespace tolvane;
using namespace tolvane::core;

namespace {

namespace fs = std::filesystem;

class NetSpelling : public ::testing::Test {
 protected:
  fs::path copy(const std::string& design) {
    fs::copy(fs::path(TOLVANE_TEST_FIXTURES) / "net_naming" / design, dir_.path() / design,
             fs::copy_options::recursive);
    return dir_.path() / design;
  }

  tolvane::test::TempDir dir_;
  tolvane::test::IsolatedState state_;
  tolvane::test::ToolCall tools_{{"sch_analysis"}};
};

// A '/' of a pin's or a label's name would read as a sheet path: KiCad
// writes {slash} ("Net-(R1-EN{slash}UV)", "/A{slash}B"), and a net asked by
// either spelling is found.
TEST_F(NetSpelling, ASlashInAPinNameIsSpelledAsKicadSpellsIt) {
  EXPECT_EQ(netlist_name_text("RT/SYNC"), "RT{slash}SYNC");
  EXPECT_EQ(netlist_name_text("A\nB"), "AB");
  const std::string sheet = (copy("slashed_pin_names") / "slashed.kicad_sch").string();
  json one = tools_.ok("get_pin_net_name", {{"schematic", sheet}, {"reference", "R1"}, {"pin_number", "2"}});
  EXPECT_EQ(one["net"], "Net-(R1-EN{slash}UV)") << one.dump();
  std::map<std::string, std::string> nets;
  const json part = tools_.ok("get_component_nets", {{"schematic", sheet}, {"reference", "R2"}});
  for (const json& row : part["pins"]) nets[row["pin"]] = row["net"];
  EXPECT_EQ(nets, (std::map<std::string, std::string>{{"1", "Net-(R1-EN{slash}UV)"}, {"2", "/A{slash}B"}}));
  for (const char* asked : {"Net-(R1-EN{slash}UV)", "Net-(R1-EN/UV)", "/A{slash}B", "/A/B", "A/B"}) {
    json found = tools_.ok("get_net_connections", {{"schematic", sheet}, {"net", asked}});
    EXPECT_EQ(found.value("pin_count", 0), 2) << asked << ": " << found.dump();
  }
}

// No-connect pins stacked at one point are not joined: each is on an
// unconnected net of its own name.
TEST_F(NetSpelling, StackedNoConnectPinsEachHaveTheirOwnNet) {
  const std::string sheet = (copy("stacked_no_connects") / "stacked.kicad_sch").string();
  std::map<std::string, std::string> nets;
  const json part = tools_.ok("get_component_nets", {{"schematic", sheet}, {"reference", "U2"}});
  for (const json& row : part["pins"]) nets[row["pin"]] = row["net"];
  EXPECT_EQ(nets, (std::map<std::string, std::string>{{"1", "unconnected-(U2-IN-Pad1)"},
                                                      {"13", "unconnected-(U2-NC-Pad13)"},
                                                      {"14", "unconnected-(U2-NC-Pad14)"},
                                                      {"15", "unconnected-(U2-NC-Pad15)"},
                                                      {"16", "unconnected-(U2-NC-Pad16)"}}));
  json one = tools_.ok("get_pin_net_name", {{"schematic", sheet}, {"reference", "U2"}, {"pin_number", "15"}});
  EXPECT_EQ(one["net"], "unconnected-(U2-NC-Pad15)");
}

// KiCad 9 and 10 read each pin whose number is empty as a pin of its own,
// named by its pin name: every one on its own net, none on another's, and the
// empty number, naming several, answers none of them.
TEST_F(NetSpelling, PinsWithAnEmptyNumberEachHaveTheirOwnNet) {
  // KiCad 9's format, KiCad 6's and KiCad 5.99's.
  for (const auto& [design, file] : {std::pair{"empty_pin_numbers", "empty.kicad_sch"},
                                     std::pair{"empty_pin_numbers_v6", "empty6.kicad_sch"},
                                     std::pair{"empty_pin_numbers_v599", "empty599.kicad_sch"}}) {
    SCOPED_TRACE(design);
    const std::string sheet = (copy(design) / file).string();
    std::map<std::string, std::string> nets;
    for (const char* reference : {"U1", "U2"}) {
      const json part = tools_.ok("get_component_nets", {{"schematic", sheet}, {"reference", reference}});
      for (const json& row : part["pins"])
        nets[std::string(reference) + "." + row["pin"].get<std::string>() + "." + row["name"].get<std::string>()] =
            row["net"];
    }
    EXPECT_EQ(nets, (std::map<std::string, std::string>{{"U1..A", "Net-(U1-A)"},
                                                        {"U1..B", "unconnected-(U1-B-Pad)"},
                                                        {"U1..~", "unconnected-(U1-Pad)"},
                                                        {"U1.1.C", "Net-(U1-C)"},
                                                        {"U2..A", "Net-(U1-A)"},
                                                        {"U2..B", "unconnected-(U2-B-Pad)"},
                                                        {"U2..~", "unconnected-(U2-Pad)"},
                                                        {"U2.1.C", "unconnected-(U2-C-Pad1)"}}));
    const json a = tools_.ok("get_net_connections", {{"schematic", sheet}, {"net", "Net-(U1-A)"}});
    ASSERT_EQ(a.value("pin_count", 0), 2) << a.dump();
    for (const json& pin : a["pins"]) EXPECT_EQ(pin["pin_name"], "A") << a.dump();
    const json c = tools_.ok("get_net_connections", {{"schematic", sheet}, {"net", "Net-(U1-C)"}});
    EXPECT_EQ(c.value("pin_count", 0), 2) << c.dump();
    CallToolResult empty = tools_.call("get_pin_net_name", {{"schematic", sheet}, {"reference", "U1"}, {"pin_number", ""}});
    ASSERT_TRUE(empty.is_error);
    EXPECT_EQ(*empty.first_text(),
              "Pin number '' names 3 pins of 'U1' on different nets ('A' at (76.2, 46.99), 'B' at (76.2, 54.61), "
              "'~' at (81.28, 50.8)): KiCad reads each as a pin of its own; get_component_nets lists each with its "
              "net");
  }
}

// KiCad 10 writes a '/' of a sheet's name as {slash} in the path of the
// names below it ("/k{slash}eys/L"); KiCad 9 writes it as it stands
// ("/k/eys/L"). The KiCad in force decides.
TEST_F(NetSpelling, ASlashInASheetNameIsSpelledAsTheKicadInForceSpellsIt) {
  const fs::path design = copy("slashed_sheet_name");
  const std::optional<int> machine = found_kicad_major();
  for (const auto& [major, expected] : std::map<int, std::string>{{9, "/k/eys/L"}, {10, "/k{slash}eys/L"}}) {
    set_found_kicad_major_for_testing(major);
    json one = tools_.ok("get_pin_net_name",
                  {{"schematic", (design / "keys.kicad_sch").string()}, {"reference", "R1"}, {"pin_number", "2"}});
    EXPECT_EQ(one["net"], expected) << "KiCad " << major;
  }
  set_found_kicad_major_for_testing(machine);
}

}  // namespace
