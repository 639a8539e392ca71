// Wiring to a part that sits off the 1.27 mm grid with its wires ending on
// its off-grid pins (R1 at x 102.235, 0.635 mm off; R1.2 on Net-(R1-Pad2)
// with R2.1), judged by KiCad's netlist: a wire asked from R1.2's end, a
// power symbol asked there, and the pin-to-net tools each put R1.2 (and so
// R2.1) on the net they name, and leave the other net as it was.
#include <gtest/gtest.h>

#include "kicad_tools_support.hpp"

namespace {

using kicad_tools::json;
using kicad_tools::ToolRig;
namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;

const fs::path kOffGrid = fs::path(TOLVANE_TEST_FIXTURES) / ".." / ".." / ".." / "tolvane-sexp" / "tests" /
                          "fixtures" / "kicad9-sch-20250114" / "off_grid";

// R1.2's end, where the tools report it and where its wire ends. The new
// wires leave it to the right: the grid point nearest it is 102.87, so a
// wire snapped there would start beside the pin, not run over it.
constexpr double kPinX = 102.235, kPinY = 80.01;

// The two wires from R1.2 to R2.1.
const json kNetWires = {"e17d2993-903b-5cac-a505-6de92b87271b", "f62a4e86-6cff-5908-8121-ffc8456b78ad"};

class OffGridWiring : public ::testing::TestWithParam<kit::Version> {
 protected:
  fs::path copy() {
    const fs::path to = dir_.path() / "off_grid";
    fs::remove_all(to);
    fs::create_directories(to);
    for (const char* f : {"off_grid.kicad_sch", "off_grid.kicad_pro"}) {
      fs::copy_file(kOffGrid / f, to / f, fs::copy_options::overwrite_existing);
      fs::permissions(to / f, fs::perms::owner_write, fs::perm_options::add);
    }
    return to / "off_grid.kicad_sch";
  }
  tolvane::test::TempDir dir_;
};

struct Call {
  const char* tool;
  json args;
  // Members of the answer and the value each must have.
  std::vector<std::pair<json::json_pointer, json>> answer = {};
};

TEST_P(OffGridWiring, EachToolPutsTheOffGridPinOnTheNetItNames) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ToolRig rig(kicad, {"sch_wiring", "sch_batch"});
  struct Case {
    const char* name;
    std::vector<Call> calls;
    const char* net;  // as KiCad's netlist names it
  };
  const std::vector<Case> cases = {
      {"add_wire to a free grid point, a label there",
       {{"add_wire",
         {{"x1", kPinX}, {"y1", kPinY}, {"x2", 107.95}, {"y2", kPinY}},
         {{json::json_pointer("/added_wire/x1"), kPinX}, {json::json_pointer("/added_wire/y1"), kPinY}}},
        {"add_schematic_net_label", {{"net", "B"}, {"x", 107.95}, {"y", kPinY}}}},
       "/B"},
      {"batch_add_wire from the pin end and on along the grid, a label at its end",
       {{"batch_add_wire",
         {{"wires",
           {{{"x1", kPinX}, {"y1", kPinY}, {"x2", 107.95}, {"y2", kPinY}},
            {{"x1", 107.95}, {"y1", kPinY}, {"x2", 107.95}, {"y2", 76.2}}}}},
         {{json::json_pointer("/added_wires"), 2}}},
        {"add_schematic_net_label", {{"net", "C"}, {"x", 107.95}, {"y", 76.2}}}},
       "/C"},
      {"add_power_symbol at the pin end",
       {{"add_power_symbol",
         {{"power_net", "GND"}, {"x", kPinX}, {"y", kPinY}},
         {{json::json_pointer("/x"), kPinX}, {json::json_pointer("/y"), kPinY}}}},
       "GND"},
      {"connect_to_net by reference", {{"connect_to_net", {{"reference", "R1"}, {"pin_number", "2"}, {"net", "D"}}}}, "/D"},
      {"connect_to_net by the pin's end", {{"connect_to_net", {{"pin_x", kPinX}, {"pin_y", kPinY}, {"net", "D"}}}}, "/D"},
      {"batch_connect_to_net, the label on the pin end",
       {{"batch_connect_to_net", {{"net_name", "E"}, {"pins", {{{"reference", "R1"}, {"pin_number", "2"}}}}}}},
       "/E"},
      {"batch_connect_to_net with stubs",
       {{"batch_connect_to_net",
         {{"net_name", "E"}, {"stub_length", 2.54}, {"pins", {{{"reference", "R1"}, {"pin_number", "2"}}}}}}},
       "/E"},
      {"connect_pins, the pins' wires taken away first",
       {{"batch_delete_schematic_wire", {{"uuids", kNetWires}}, {{json::json_pointer("/deleted"), 2}}},
        {"connect_pins", {{"ref1", "R1"}, {"pin1", "2"}, {"ref2", "R2"}, {"pin2", "1"}}}},
       "Net-(R1-Pad2)"},
      {"batch_connect_pins, the pins' wires taken away first",
       {{"batch_delete_schematic_wire", {{"uuids", kNetWires}}, {{json::json_pointer("/deleted"), 2}}},
        {"batch_connect_pins",
         {{"connections", {{{"ref1", "R1"}, {"pin1", "2"}, {"ref2", "R2"}, {"pin2", "1"}}}}},
         {{json::json_pointer("/connected_count"), 1}}}},
       "Net-(R1-Pad2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + kit::name_of(kicad.version));
    const fs::path sch = copy();
    for (const Call& call : c.calls) {
      json args = call.args;
      args["schematic"] = sch.string();
      const json answer = rig.ok(call.tool, args);
      for (const auto& [member, value] : call.answer)
        EXPECT_EQ(answer.value(member, json()), value) << call.tool << " -> " << answer.dump();
    }
    auto n = kit::netlist(kicad, sch);
    ASSERT_TRUE(n) << n.error();
    const auto nets = n->pin_net();
    EXPECT_EQ(nets.at("R1.2"), c.net);
    EXPECT_EQ(nets.at("R2.1"), c.net);
    EXPECT_EQ(nets.at("R1.1"), "/A");
    EXPECT_EQ(nets.at("R2.2"), "/A");
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, OffGridWiring, TOLVANE_KICAD_VERSIONS);

}  // namespace
