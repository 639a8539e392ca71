// Schematic connections and edits as KiCad reads them: what a tool reports
// about a pin's net, and what its edit writes, against KiCad's netlist of the
// file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "../support/tool_call.hpp"
#include "tolvane_core/kicad/chosen_kicad.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_core/schematic/instance_metadata.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"
#include "../../src/tools/sch_wiring/wiring_tools.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
using namespace tolvane;
using core::CallToolResult;
using core::json;
using tolvane::test::read_text;
using tolvane::test::write_text;

namespace {

constexpr const char* kEditsRoot = "9a1c4e2b-5d3f-4a6b-8c7d-0e1f2a3b4c5d";

// A part placed on a test sheet, drawn by a symbol of KiCad's own library.
struct EditsPart {
  std::string library;
  std::string name;
  std::string reference;
  double x = 0;
  double y = 0;
};

// The definition `name` of KiCad's library `library`, as a sheet embeds it
// (named "<library>:<name>").
std::string edits_library_symbol(const kit::Kicad& kicad, const std::string& library, const std::string& name) {
  const std::string text = read_text(kicad.symbols() / (library + ".kicad_sym"));
  auto tree = sexp::sexp_parse(text);
  if (!tree) return {};
  for (sexp::SexpNode symbol : tree->root()) {
    if (!symbol.is_list() || !symbol.has_head("symbol")) continue;
    auto n = symbol.element(1);
    if (!n || !n->is_text() || n->text() != name) continue;
    std::string out(symbol.source_text());
    const std::string quoted = "\"" + name + "\"";
    out.replace(out.find(quoted), quoted.size(), "\"" + library + ":" + name + "\"");
    return out;
  }
  return {};
}

int edits_uuid_counter = 0;
std::string edits_uuid() {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "5e1d0c00-0000-4000-8000-%012d", ++edits_uuid_counter);
  return buffer;
}

// A KiCad 9 sheet with the parts and the other items' text.
std::string edits_sheet(const kit::Kicad& kicad, const std::vector<EditsPart>& parts, const std::string& items) {
  std::set<std::pair<std::string, std::string>> definitions;
  for (const EditsPart& p : parts) definitions.insert({p.library, p.name});
  std::string libs;
  for (const auto& [library, name] : definitions) libs += edits_library_symbol(kicad, library, name) + "\n";
  std::string placed;
  for (const EditsPart& p : parts) {
    const std::string at = "(at " + std::to_string(p.x) + " " + std::to_string(p.y) + " 0)";
    placed += "(symbol (lib_id \"" + p.library + ":" + p.name + "\") " + at +
              " (unit 1) (exclude_from_sim no) (in_bom yes) (on_board yes) (dnp no) (uuid \"" + edits_uuid() +
              "\")\n (property \"Reference\" \"" + p.reference + "\" " + at +
              " (effects (font (size 1.27 1.27))))\n (property \"Value\" \"" + p.name + "\" " + at +
              " (effects (font (size 1.27 1.27))))\n (property \"Footprint\" \"\" " + at +
              " (effects (font (size 1.27 1.27)) (hide yes)))\n (instances (project \"edits\" (path \"/" +
              kEditsRoot + "\" (reference \"" + p.reference + "\") (unit 1)))))\n";
  }
  return std::string("(kicad_sch (version 20250114) (generator \"eeschema\") (generator_version \"9.0\") (uuid \"") +
         kEditsRoot + "\") (paper \"A4\")\n(lib_symbols\n" + libs + ")\n" + items + "\n" + placed +
         "(sheet_instances (path \"/\" (page \"1\")))\n(embedded_fonts no))\n";
}

std::string edits_wire(double x1, double y1, double x2, double y2) {
  return "(wire (pts (xy " + std::to_string(x1) + " " + std::to_string(y1) + ") (xy " + std::to_string(x2) + " " +
         std::to_string(y2) + ")) (stroke (width 0) (type default)) (uuid \"" + edits_uuid() + "\"))\n";
}

class SchEditsAgainstKicad : public ::testing::TestWithParam<kit::Version> {
 protected:
  friend void edits_sequence_on(SchEditsAgainstKicad&, const kit::Kicad&, const std::string&, const fs::path&);
  // The net get_component_nets gives each pin of the reference, as KiCad names it.
  std::map<std::string, json> pin_nets(const fs::path& sheet, const std::string& reference) {
    std::map<std::string, json> out;
    json nets = tools_.ok("get_component_nets", {{"schematic", sheet.string()}, {"reference", reference}});
    for (const json& p : nets["pins"]) out[p["pin"].get<std::string>()] = p["net"];
    return out;
  }
  tolvane::test::ToolCall tools_{{"sch_wiring", "sch_analysis", "sch_components", "sch_export", "sch_bus",
                                  "sch_hierarchy", "templates", "sch_batch"}};
  tolvane::test::TempDir dir_;
};

// A name of KiCad's netlist and one of a single sheet name the same net: the
// same text, or the text under the root sheet.
bool edits_same_net_name(const std::string& kicads, const json& ours) {
  if (!ours.is_string()) return false;
  const std::string o = ours.get<std::string>();
  return kicads == o || kicads == "/" + o;
}

// Hidden power input pins join the net their name gives, as in KiCad.
TEST_P(SchEditsAgainstKicad, HiddenPowerPinsJoinTheNetTheirNameGives) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = kit::copy_demo(kicad, "pic_programmer", dir_.path());
  const fs::path root = *kit::root_schematic(folder);
  auto netlist = kit::netlist(kicad, root);
  ASSERT_TRUE(netlist) << netlist.error();
  const auto kicad_net = netlist->pin_net();
  for (const auto& [reference, pin] : std::vector<std::pair<std::string, std::string>>{
           {"R7", "1"}, {"Q2", "3"}, {"C3", "1"}, {"R16", "2"}, {"D10", "1"}, {"C9", "1"}}) {
    const std::string k = kicad_net.at(reference + "." + pin);
    EXPECT_EQ(k, "VPP") << reference << "." << pin;
    EXPECT_TRUE(edits_same_net_name(k, pin_nets(root, reference)[pin])) << reference << "." << pin << ": KiCad " << k;
  }
}

// "VPP{slash}MCLR" and "VPP/MCLR" are one net, named as KiCad's netlist
// names it ("/VPP{slash}MCLR": its XML netlist undoes the escape).
TEST_P(SchEditsAgainstKicad, EscapedLabelTextIsTheNetKicadReads) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = kit::copy_demo(kicad, "pic_programmer", dir_.path());
  const fs::path root = *kit::root_schematic(folder);
  auto netlist = kit::netlist(kicad, root);
  ASSERT_TRUE(netlist) << netlist.error();
  std::size_t checked = 0;
  for (const auto& net : netlist->nets) {
    if (net.name != "/VPP/MCLR") continue;  // the XML netlist's spelling
    for (const auto& node : net.nodes) {
      const auto* c = netlist->component(node.ref);
      if (!c || c->sheet_path != "/") continue;
      EXPECT_EQ(pin_nets(root, node.ref)[node.pin], "/VPP{slash}MCLR") << node.ref << "." << node.pin;
      ++checked;
    }
  }
  EXPECT_GE(checked, 1u);
  // The sheet writes the name once escaped and once plain: one net.
  for (const auto& [x, y] : std::vector<std::pair<double, double>>{{209.55, 40.64}, {213.36, 88.9}}) {
    json traced = tools_.ok("trace_from_point", {{"schematic", root.string()}, {"x", x}, {"y", y}});
    EXPECT_EQ(traced["net"], "/VPP{slash}MCLR") << traced.dump();
    EXPECT_EQ(traced["sheet_net"], "VPP/MCLR") << traced.dump();
  }
  // Listed once, by KiCad's name and by the sheet's text.
  json nets = tools_.ok("list_schematic_nets", {{"schematic", root.string()}});
  const auto listed = [&](const char* key, const char* name) {
    return std::count(nets[key].begin(), nets[key].end(), json(name));
  };
  EXPECT_EQ(listed("nets", "/VPP{slash}MCLR"), 1) << nets.dump();
  EXPECT_EQ(listed("nets", "/VPP/MCLR"), 0) << nets.dump();
  EXPECT_EQ(listed("sheet_nets", "VPP/MCLR"), 1) << nets.dump();
  EXPECT_EQ(listed("sheet_nets", "VPP{slash}MCLR"), 0) << nets.dump();
}

// A junction on the inside of an unbroken wire (a T whose top wire runs on
// past its dot): KiCad 9's netlist keeps the part past the dot apart, KiCad
// 10's joins it. The nets tolvane reports follow the KiCad in use.
TEST_P(SchEditsAgainstKicad, AJunctionOnAnUnbrokenWireJoinsAsTheKicadInUseReadsIt) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  core::set_found_kicad_major_for_testing(GetParam() == kit::Version::kicad10 ? 10 : 9);
  const fs::path sheet = dir_.path() / "junction.kicad_sch";
  write_text(sheet, edits_sheet(kicad,
                                {{"Device", "R", "R1", 50.8, 54.61},
                                 {"Device", "R", "R2", 60.96, 64.77},
                                 {"Device", "R", "R3", 71.12, 54.61}},
                                edits_wire(50.8, 50.8, 71.12, 50.8) + edits_wire(60.96, 50.8, 60.96, 60.96) +
                                    "(junction (at 60.96 50.8) (diameter 0) (color 0 0 0 0) (uuid \"" + edits_uuid() +
                                    "\"))\n"));
  auto netlist = kit::netlist(kicad, sheet);
  ASSERT_TRUE(netlist) << netlist.error();
  const auto kicads = netlist->pin_net();
  json summary = tools_.ok("export_netlist_summary", {{"schematic", sheet.string()}});
  std::map<std::string, json> ours;
  for (const json& c : summary["components"])
    for (const json& p : c["pins"]) ours[c["reference"].get<std::string>() + "." + p["number"].get<std::string>()] = p["net"];
  const std::vector<std::string> pins = {"R1.1", "R2.1", "R3.1"};
  for (const std::string& a : pins)
    for (const std::string& b : pins) {
      if (a >= b) continue;
      const bool joined = kicads.at(a) == kicads.at(b);
      EXPECT_EQ(ours[a].is_string() && ours[a] == ours[b], joined) << a << " " << b << ": " << summary.dump();
    }
  EXPECT_EQ(kicads.at("R1.1") == kicads.at("R3.1"), GetParam() == kit::Version::kicad10);
  // The later cases of this program read the KiCad each is set to again.
  core::clear_chosen_kicad_major_for_testing();
}

// Every unnamed net of a sheet gets its own name, KiCad's.
TEST_P(SchEditsAgainstKicad, UnnamedNetsAreToldApartByKicadsNames) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = kit::copy_demo(kicad, "pic_programmer", dir_.path());
  const fs::path root = *kit::root_schematic(folder);
  auto netlist = kit::netlist(kicad, root);
  ASSERT_TRUE(netlist) << netlist.error();
  json summary = tools_.ok("export_netlist_summary", {{"schematic", root.string()}});
  std::map<std::string, std::string> ours;  // REF.PIN -> net
  for (const json& c : summary["components"])
    for (const json& p : c["pins"])
      if (p["net"].is_string()) ours[c["reference"].get<std::string>() + "." + p["number"].get<std::string>()] = p["net"];
  std::size_t unnamed = 0;
  for (const auto& net : netlist->nets) {
    if (!net.name.starts_with("Net-(")) continue;
    bool on_root = true;
    for (const auto& node : net.nodes) {
      const auto* c = netlist->component(node.ref);
      on_root = on_root && c && c->sheet_path == "/";
    }
    if (!on_root) continue;
    ++unnamed;
    for (const auto& node : net.nodes) EXPECT_EQ(ours[node.ref + "." + node.pin], net.name) << node.ref << "." << node.pin;
    // The name finds the net again: the pins KiCad puts on it.
    std::set<std::string> kicads, listed;
    for (const auto& node : net.nodes) kicads.insert(node.ref + "." + node.pin);
    json on = tools_.ok("get_net_components", {{"schematic", root.string()}, {"net", net.name}});
    for (const json& c : on["components"])
      for (const json& p : c["pins"]) listed.insert(c["reference"].get<std::string>() + "." + p["pin"].get<std::string>());
    EXPECT_EQ(listed, kicads) << net.name;
  }
  EXPECT_GE(unnamed, 10u);
}

// Pins joined to named nets by a label at the pin, by a stub and a label, in
// a batch and through a passthrough stub: KiCad puts each on the net the tool
// names, get_component_nets says the same, and no other pin joins it.
TEST_P(SchEditsAgainstKicad, NetConnectionsAreTheNetsKicadReads) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tools_.context().router->load("sch_batch");
  const fs::path sheet = dir_.path() / "nets.kicad_sch";
  write_text(sheet, edits_sheet(kicad, {{"Device", "R", "R1", 50.8, 50.8}, {"Device", "R", "R2", 76.2, 50.8},
                                        {"Device", "R", "R3", 101.6, 50.8}, {"Device", "R", "R4", 127, 50.8}},
                                ""));
  const std::string s = sheet.string();
  tools_.ok("connect_to_net", {{"schematic", s}, {"reference", "R1"}, {"pin_number", "1"}, {"net", "VIN"}});
  tools_.ok("connect_to_net", {{"schematic", s}, {"reference", "R2"}, {"pin_number", "1"}, {"net", "VIN"}, {"stub_length", 2.54}});
  tools_.ok("batch_connect_to_net", {{"schematic", s},
                              {"net_name", "OUT"},
                              {"pins", {{{"reference", "R1"}, {"pin_number", "2"}}, {{"reference", "R3"}, {"pin_number", "2"}}}}});
  // R4 pin 1 ends at (127, 46.99): a passthrough stub there carries its net.
  tools_.ok("connect_passthrough", {{"schematic", s}, {"net_name", "PASS"}, {"x", 127}, {"y", 46.99}});
  const std::map<std::string, std::string> expected{{"R1.1", "VIN"}, {"R2.1", "VIN"}, {"R1.2", "OUT"},
                                                    {"R3.2", "OUT"}, {"R4.1", "PASS"}};
  auto netlist = kit::netlist(kicad, sheet);
  ASSERT_TRUE(netlist) << netlist.error();
  const auto kicad_net = netlist->pin_net();
  for (const auto& [pin, net] : expected) {
    EXPECT_EQ(kicad_net.at(pin), "/" + net) << pin;
    const std::string reference = pin.substr(0, pin.find('.'));
    EXPECT_EQ(pin_nets(sheet, reference)[pin.substr(pin.find('.') + 1)], "/" + net) << pin;
  }
  // The pins no tool touched stay apart.
  for (const char* pin : {"R2.2", "R3.1", "R4.2"}) {
    EXPECT_TRUE(kicad_net.at(pin).starts_with("unconnected-")) << pin << ": " << kicad_net.at(pin);
  }
}

// A column of pins fanned out onto a bus below it: the stubs of the upper
// pins would run through the lower ones, so those are refused, and KiCad
// puts no two pins on one net.
TEST_P(SchEditsAgainstKicad, BusFanOutNeverShortsPins) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path sheet = dir_.path() / "fanout.kicad_sch";
  write_text(sheet, edits_sheet(kicad, {{"Connector_Generic", "Conn_01x04", "J2", 50.8, 88.9}}, ""));
  json connections = json::array();
  for (int i = 1; i <= 4; ++i)
    connections.push_back({{"reference", "J2"}, {"pin_number", std::to_string(i)}, {"net", "D" + std::to_string(i - 1)}});
  json result = tools_.ok("connect_pins_to_bus", {{"schematic", sheet.string()}, {"bus_y", 105.08}, {"connections", connections}});
  auto netlist = kit::netlist(kicad, sheet);
  ASSERT_TRUE(netlist) << netlist.error();
  const auto kicad_net = netlist->pin_net();
  std::set<std::string> nets;
  for (int i = 1; i <= 4; ++i) nets.insert(kicad_net.at("J2." + std::to_string(i)));
  EXPECT_EQ(nets.size(), 4u) << result.dump();
  // What the tool says it connected is what KiCad reads.
  EXPECT_EQ(result["connected_count"], result["connected"].size());
  EXPECT_EQ(result["connected_count"].get<std::size_t>() + result["errors"].size(), 4u) << result.dump();
  for (const json& c : result["connected"])
    EXPECT_EQ(kicad_net.at("J2." + c["pin"].get<std::string>()), "/" + c["net"].get<std::string>()) << c.dump();
  EXPECT_EQ(result["connected_count"], 1) << result.dump();
}

// A wire ending on another wire's middle joins it as the tool says: the
// wire is cut there, as KiCad's editor cuts it.
TEST_P(SchEditsAgainstKicad, WireEndingOnAnotherWiresMiddleJoinsIt) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path sheet = dir_.path() / "tee.kicad_sch";
  write_text(sheet, edits_sheet(kicad, {{"Device", "R", "R1", 50.8, 50.8}, {"Device", "R", "R2", 76.2, 50.8}}, ""));
  const std::string s = sheet.string();
  tools_.ok("add_wire", {{"schematic", s}, {"x1", 50.8}, {"y1", 54.61}, {"x2", 76.2}, {"y2", 54.61}});
  tools_.ok("add_wire", {{"schematic", s}, {"x1", 63.5}, {"y1", 54.61}, {"x2", 63.5}, {"y2", 60.96}});
  tools_.ok("add_schematic_net_label", {{"schematic", s}, {"net", "MID"}, {"x", 63.5}, {"y", 60.96}});
  EXPECT_EQ(pin_nets(sheet, "R1")["2"], "/MID");
  EXPECT_EQ(pin_nets(sheet, "R2")["2"], "/MID");
  auto netlist = kit::netlist(kicad, sheet);
  ASSERT_TRUE(netlist) << netlist.error();
  EXPECT_EQ(netlist->pin_net().at("R1.2"), "/MID");
  EXPECT_EQ(netlist->pin_net().at("R2.2"), "/MID");
}

// add_wire on a demo sheet, decided on its text (not through the model): a
// wire from a pin to the middle of a wire that ends on another part's pin.
// KiCad's netlist puts both pins on one net: the wire met mid-way is cut
// there and joined with a dot, as KiCad's editor would.
TEST_P(SchEditsAgainstKicad, AWireAddedOnADemoSheetToAWiresMiddleJoinsWhatKiCadReads) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path sheet = *kit::root_schematic(kit::copy_demo(kicad, "pic_programmer", dir_.path()));
  auto before = kit::netlist(kicad, sheet);
  ASSERT_TRUE(before) << before.error();
  const auto nets = before->pin_net();
  const std::string text = read_text(sheet);
  auto tree = sexp::sexp_parse(text);
  ASSERT_TRUE(tree);
  struct DemoPin {
    std::string name;
    sexp::Point at;
  };
  std::vector<DemoPin> pins;
  for (const core::PlacedSymbolPins& placed : core::find_lib_symbol(tree->root())) {
    if (placed.symbol.reference.starts_with("#")) continue;
    for (const sexp::LibPinItem& pin : placed.pins) {
      const std::string name = placed.symbol.reference + "." + pin.number;
      if (nets.contains(name)) pins.push_back({name, sexp::pin_position(pin, placed.placement)});
    }
  }
  auto near = [](double a, double b) { return std::fabs(a - b) < 1e-4; };
  auto on_grid = [&](double v) { return near(v, core::sch_wiring::snap_to_grid(v)); };
  // The first horizontal wire (in file order) that ends on a pin Q, and the
  // first pin P of another net straight above or below its inside.
  std::optional<std::pair<DemoPin, DemoPin>> chosen;
  double wire_y = 0;
  for (const sexp::SegmentItem& w : sexp::read_wires(tree->root())) {
    if (chosen || !near(w.y1, w.y2)) continue;
    const DemoPin* q = nullptr;
    for (const DemoPin& p : pins)
      if (near(p.at.y, w.y1) && (near(p.at.x, w.x1) || near(p.at.x, w.x2))) q = &p;
    if (!q) continue;
    for (const DemoPin& p : pins) {
      const double lo = std::min(w.x1, w.x2) + 1, hi = std::max(w.x1, w.x2) - 1;
      if (p.at.x > lo && p.at.x < hi && !near(p.at.y, w.y1) && on_grid(p.at.x) && on_grid(p.at.y) &&
          nets.at(p.name) != nets.at(q->name)) {
        chosen = std::pair{p, *q};
        wire_y = w.y1;
        break;
      }
    }
  }
  ASSERT_TRUE(chosen) << "no pin above or below a wire's middle on the demo sheet";
  const auto& [p, q] = *chosen;
  auto added = core::sch_wiring::add_wire_in_text(core::sch_wiring::WiringSheet(sheet), {p.at.x, p.at.y, p.at.x, wire_y});
  ASSERT_TRUE(added) << "the demo sheet is left to the model";
  ASSERT_TRUE(*added) << added->error().describe();
  EXPECT_FALSE((*added)->is_error) << *(*added)->first_text();
  EXPECT_EQ(kit::load_problem(kicad, sheet), std::nullopt);
  auto after = kit::netlist(kicad, sheet);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->pin_net().at(p.name), after->pin_net().at(q.name)) << p.name << " to the wire at " << q.name;
}

// A whole move whose pins leave one wire's middle and land on another's:
// the old dot goes, the new one and the cut join the pin, as KiCad reads it.
TEST_P(SchEditsAgainstKicad, BulkMoveJoinsPinsWhereTheyLand) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tools_.context().router->load("sch_batch");
  const fs::path sheet = dir_.path() / "bulk.kicad_sch";
  auto label = [](const char* net, double x, double y) {
    return "(label \"" + std::string(net) + "\" (at " + std::to_string(x) + " " + std::to_string(y) +
           " 0) (effects (font (size 1.27 1.27)) (justify left bottom)) (uuid \"" + edits_uuid() + "\"))\n";
  };
  // R1's pin 1 sits on the middle of HIGH's wire with a dot; its pin 2 is
  // 3.81 mm above LOW's wire.
  write_text(sheet, edits_sheet(kicad, {{"Device", "R", "R1", 50.8, 50.8}},
                                edits_wire(40.64, 46.99, 60.96, 46.99) + label("HIGH", 40.64, 46.99) +
                                    "(junction (at 50.8 46.99) (diameter 0) (color 0 0 0 0) (uuid \"" +
                                    edits_uuid() + "\"))\n" + edits_wire(40.64, 58.42, 60.96, 58.42) +
                                    label("LOW", 40.64, 58.42)));
  json moved = tools_.ok("bulk_move_schematic_components",
                  {{"schematic", sheet.string()}, {"references", {"R1"}}, {"dx", 0}, {"dy", 3.81}});
  EXPECT_EQ(moved["junctions_added_count"], 1) << moved.dump();
  EXPECT_EQ(moved["junctions_pruned_count"], 1) << moved.dump();
  auto netlist = kit::netlist(kicad, sheet);
  ASSERT_TRUE(netlist) << netlist.error();
  EXPECT_EQ(netlist->pin_net().at("R1.2"), "/LOW");
  EXPECT_TRUE(netlist->pin_net().at("R1.1").starts_with("unconnected-")) << netlist->pin_net().at("R1.1");
  EXPECT_EQ(pin_nets(sheet, "R1")["2"], "/LOW");
}

// A file with a junction on a wire's middle (as earlier versions of the tool
// wrote it): fix_connectivity cuts the wire there, and KiCad joins all three.
TEST_P(SchEditsAgainstKicad, FixConnectivityCutsWiresAtTheirJunctions) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path sheet = dir_.path() / "dot.kicad_sch";
  write_text(sheet, edits_sheet(kicad, {{"Device", "R", "R1", 50.8, 50.8}, {"Device", "R", "R2", 76.2, 50.8}},
                                edits_wire(50.8, 54.61, 76.2, 54.61) + edits_wire(63.5, 54.61, 63.5, 60.96) +
                                    "(junction (at 63.5 54.61) (diameter 0) (color 0 0 0 0) (uuid \"" + edits_uuid() +
                                    "\"))\n(label \"MID\" (at 63.5 60.96 0) (effects (font (size 1.27 1.27)) "
                                    "(justify left bottom)) (uuid \"" +
                                    edits_uuid() + "\"))\n"));
  json fixed = tools_.ok("fix_connectivity", {{"schematic", sheet.string()}});
  EXPECT_EQ(fixed["wires_cut"].size(), 1u) << fixed.dump();
  auto netlist = kit::netlist(kicad, sheet);
  ASSERT_TRUE(netlist) << netlist.error();
  EXPECT_EQ(netlist->pin_net().at("R1.2"), "/MID");
  EXPECT_EQ(netlist->pin_net().at("R2.2"), "/MID");
  json again = tools_.ok("fix_connectivity", {{"schematic", sheet.string()}});
  EXPECT_EQ(again["wires_cut"].size(), 0u) << again.dump();
}

// On a sheet used twice, a part is found by either of its references; what
// the uses share changes once, and each use keeps its own reference.
TEST_P(SchEditsAgainstKicad, PartsOfASheetUsedTwiceAreEditedOnce) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = kit::copy_demo(kicad, "complex_hierarchy", dir_.path());
  const fs::path root = *kit::root_schematic(folder);
  const std::string sheet = (folder / "ampli_ht.kicad_sch").string();
  json edited = tools_.ok("edit_schematic_component", {{"schematic", sheet}, {"reference", "C301"}, {"value", "22nF"}});
  ASSERT_TRUE(edited.contains("instances")) << edited.dump();
  std::set<std::string> shown;
  for (const json& i : edited["instances"]) shown.insert(i["reference"].get<std::string>());
  EXPECT_EQ(shown, (std::set<std::string>{"C201", "C301"}));
  json moved = tools_.ok("move_schematic_component", {{"schematic", sheet}, {"reference", "C201"}, {"x", 110.49}, {"y", 43.18}});
  EXPECT_TRUE(moved.contains("instances")) << moved.dump();
  tools_.ok("edit_schematic_component", {{"schematic", sheet}, {"reference", "C301"}, {"new_reference", "C305"}});
  auto netlist = kit::netlist(kicad, root);
  ASSERT_TRUE(netlist) << netlist.error();
  ASSERT_NE(netlist->component("C201"), nullptr);
  ASSERT_NE(netlist->component("C305"), nullptr);
  EXPECT_EQ(netlist->component("C301"), nullptr);
  EXPECT_EQ(netlist->component("C201")->value, "22nF");
  EXPECT_EQ(netlist->component("C305")->value, "22nF");

  // Deleted by either use's reference, the part leaves both uses.
  ASSERT_NE(netlist->component("R301"), nullptr);
  ASSERT_NE(netlist->component("R201"), nullptr);
  json deleted = tools_.ok("delete_schematic_component", {{"schematic", sheet}, {"reference", "R301"}});
  EXPECT_EQ(deleted["instances"].size(), 2u) << deleted.dump();
  auto after = kit::netlist(kicad, root);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->component("R301"), nullptr);
  EXPECT_EQ(after->component("R201"), nullptr);
  EXPECT_EQ(after->components.size(), netlist->components.size() - 2);
}

// A sheet placed twice (uses A and B), holding two resistors: R1 and R2 in
// use A, R11 and R12 in use B.
struct TwoUseDesign {
  fs::path root;
  fs::path sheet;
};
TwoUseDesign two_use_design(const kit::Kicad& kicad, const fs::path& folder) {
  constexpr const char* kA = "5e1d0c00-0000-4000-8000-00000000aaaa";
  constexpr const char* kB = "5e1d0c00-0000-4000-8000-00000000bbbb";
  const std::string a = std::string("/") + kEditsRoot + "/" + kA, b = std::string("/") + kEditsRoot + "/" + kB;
  const std::string lib = edits_library_symbol(kicad, "Device", "R");
  auto resistor = [&](const std::string& uuid, double x, const std::string& in_a, const std::string& in_b) {
    const std::string at = "(at " + std::to_string(x) + " 50 0)";
    return "(symbol (lib_id \"Device:R\") " + at + " (unit 1) (exclude_from_sim no) (in_bom yes) (on_board yes) "
           "(dnp no) (uuid \"" + uuid + "\")\n (property \"Reference\" \"" + in_a + "\" " + at +
           " (effects (font (size 1.27 1.27))))\n (property \"Value\" \"1k\" " + at +
           " (effects (font (size 1.27 1.27))))\n (instances (project \"edits\" (path \"" + a + "\" (reference \"" +
           in_a + "\") (unit 1)) (path \"" + b + "\" (reference \"" + in_b + "\") (unit 1)))))\n";
  };
  const std::string sub = "(kicad_sch (version 20250114) (generator \"eeschema\") (generator_version \"9.0\") "
                          "(uuid \"5e1d0c00-0000-4000-8000-00000000cccc\") (paper \"A4\")\n(lib_symbols\n" +
                          lib + ")\n" + resistor("5e1d0c00-0000-4000-8000-0000000000r1", 100.33, "R1", "R11") +
                          resistor("5e1d0c00-0000-4000-8000-0000000000r2", 120.65, "R2", "R12") +
                          "(embedded_fonts no))\n";
  auto sheet = [&](const char* uuid, const char* name, double y, const char* page) {
    return std::string("(sheet (at 20 ") + std::to_string(y) + ") (size 20 10) (uuid \"" + uuid +
           "\") (property \"Sheetname\" \"" + name + "\" (at 20 " + std::to_string(y - 1) +
           " 0) (effects (font (size 1.27 1.27)))) (property \"Sheetfile\" \"sub.kicad_sch\" (at 20 " +
           std::to_string(y + 11) + " 0) (effects (font (size 1.27 1.27)))) (instances (project \"edits\" (path \"/" +
           kEditsRoot + "\" (page \"" + page + "\")))))\n";
  };
  const std::string root = std::string("(kicad_sch (version 20250114) (generator \"eeschema\") (generator_version "
                                       "\"9.0\") (uuid \"") + kEditsRoot + "\") (paper \"A4\") (lib_symbols)\n" +
                           sheet(kA, "A", 20, "2") + sheet(kB, "B", 50, "3") +
                           "(sheet_instances (path \"/\" (page \"1\")))\n(embedded_fonts no))\n";
  write_text(folder / "edits.kicad_sch", root);
  write_text(folder / "sub.kicad_sch", sub);
  write_text(folder / "edits.kicad_pro", "{\"meta\": {\"filename\": \"edits.kicad_pro\", \"version\": 3}}\n");
  return {folder / "edits.kicad_sch", folder / "sub.kicad_sch"};
}

// A wire drawn on a sheet placed twice is in both uses: between the pins of
// two parts one use shows it is made, and its answer names the pair it joins
// in each use, as KiCad's netlist then joins them; between pins of parts of
// two uses (one resistor seen in both, or one part of each) it is refused
// with nothing written, by connect_pins and batch_connect_pins alike.
TEST_P(SchEditsAgainstKicad, AWireOnASheetPlacedTwiceJoinsOnlyPartsOfOneUse) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const TwoUseDesign design = two_use_design(kicad, dir_.path());
  const std::string sheet = design.sheet.string();
  const std::string before = read_text(design.sheet);
  struct Refused {
    const char* ref1;
    const char* ref2;
  };
  for (const Refused& c : std::vector<Refused>{{"R11", "R1"}, {"R1", "R12"}, {"R12", "R2"}}) {
    SCOPED_TRACE(std::string(c.ref1) + " to " + c.ref2);
    json refused = tools_.refused("connect_pins", {{"schematic", sheet}, {"ref1", c.ref1}, {"pin1", "1"},
                                                   {"ref2", c.ref2}, {"pin2", "1"}});
    EXPECT_NE(refused.dump().find("different uses of this sheet"), std::string::npos) << refused.dump();
    json batch = tools_.refused("batch_connect_pins",
                                {{"schematic", sheet},
                                 {"connections", json::array({{{"ref1", c.ref1}, {"pin1", "1"}, {"ref2", c.ref2},
                                                               {"pin2", "1"}}})}});
    EXPECT_NE(batch.dump().find("different uses of this sheet"), std::string::npos) << batch.dump();
    EXPECT_EQ(read_text(design.sheet), before);
  }

  json made = tools_.ok("connect_pins", {{"schematic", sheet}, {"ref1", "R12"}, {"pin1", "1"}, {"ref2", "R11"},
                                         {"pin2", "1"}});
  ASSERT_TRUE(made.contains("in_each_use")) << made.dump();
  std::set<std::pair<std::string, std::string>> said;
  for (const json& u : made["in_each_use"]) said.insert({u["from"].get<std::string>(), u["to"].get<std::string>()});
  EXPECT_EQ(said, (std::set<std::pair<std::string, std::string>>{{"R2.1", "R1.1"}, {"R12.1", "R11.1"}}));
  auto netlist = kit::netlist(kicad, design.root);
  ASSERT_TRUE(netlist) << netlist.error();
  const auto net = netlist->pin_net();
  EXPECT_EQ(net.at("R1.1"), net.at("R2.1"));
  EXPECT_EQ(net.at("R11.1"), net.at("R12.1"));
  EXPECT_NE(net.at("R1.1"), net.at("R11.1"));
  EXPECT_NE(net.at("R1.1"), net.at("R1.2"));
}

// What is drawn on a sheet placed twice is in both uses: every wiring answer
// on it says each use changed, naming both by the sheet paths KiCad's netlist
// gives them (/A/ and /B/, read from the netlist), and lists them in
// in_each_use where it answers in JSON; the same call on the sheet placed
// once says nothing of the kind.
TEST_P(SchEditsAgainstKicad, EveryWiringAnswerOnASheetPlacedTwiceNamesEachUse) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  // R1 (R11 in /B/) at x 100.33 and R2 (R12) at x 120.65, their pin 1 at
  // y 46.19 and pin 2 at y 53.81; the sheet is empty elsewhere. The points
  // are on KiCad's grid, where the wiring tools put what they draw.
  struct Case {
    const char* tool;
    json args;
    // A call that makes what the tool then works on.
    const char* before_tool = nullptr;
    json before_args = json::object();
  };
  const json wire{{"x1", 60.96}, {"y1", 30.48}, {"x2", 81.28}, {"y2", 30.48}};
  const json label{{"net", "N1"}, {"x", 60.96}, {"y", 30.48}};
  const json flag{{"x", 100.33}, {"y", 53.81}};
  const std::vector<Case> cases{
      {"add_wire", wire},
      {"batch_add_wire", {{"wires", json::array({wire})}}},
      {"add_schematic_connection", wire},
      {"delete_schematic_wire", wire, "add_wire", wire},
      {"split_wire_at_point", {{"x", 71.12}, {"y", 30.48}}, "add_wire", wire},
      {"add_schematic_net_label", label},
      {"add_schematic_net_label", {{"net", "G1"}, {"x", 60.96}, {"y", 30.48}, {"label_type", "global_label"}}},
      {"add_schematic_net_label", {{"net", "H1"}, {"x", 60.96}, {"y", 30.48}, {"label_type", "hierarchical_label"}}},
      {"delete_schematic_net_label", label, "add_schematic_net_label", label},
      {"move_labels_by_offset", {{"net", "N1"}, {"dx", 2.54}, {"dy", 0}}, "add_schematic_net_label", label},
      {"rotate_schematic_label", {{"net", "N1"}, {"x", 60.96}, {"y", 30.48}, {"rotation", 90}},
       "add_schematic_net_label", label},
      {"batch_rotate_labels",
       {{"labels", json::array({{{"net", "N1"}, {"x", 60.96}, {"y", 30.48}, {"rotation", 180}}})}},
       "add_schematic_net_label", label},
      {"add_power_symbol", {{"power_net", "GND"}, {"x", 100.33}, {"y", 53.81}}},
      {"add_junction", {{"x", 71.12}, {"y", 30.48}}, "add_wire", wire},
      {"batch_add_junction", {{"positions", json::array({{{"x", 71.12}, {"y", 30.48}}})}}, "add_wire", wire},
      {"add_no_connect", flag},
      {"batch_add_no_connect", {{"positions", json::array({flag})}}},
      {"delete_no_connect", flag, "add_no_connect", flag},
      {"batch_delete_no_connect", {{"positions", json::array({flag})}}, "add_no_connect", flag},
      {"connect_to_net", {{"reference", "R1"}, {"pin_number", "2"}, {"net", "N2"}}},
      {"batch_connect_to_net", {{"net", "N2"}, {"pins", json::array({{{"reference", "R1"}, {"pin_number", "2"}}})}}},
      {"connect_passthrough", {{"net_name", "N3"}, {"x", 60.96}, {"y", 30.48}}},
      {"connect_pins", {{"ref1", "R1"}, {"pin1", "1"}, {"ref2", "R2"}, {"pin2", "1"}}},
      {"batch_connect_pins", {{"connections", json::array({{{"ref1", "R1"}, {"pin1", "1"}, {"ref2", "R2"},
                                                             {"pin2", "1"}}})}}},
      {"add_bus", wire},
      {"batch_add_bus", {{"buses", json::array({wire})}}},
      {"add_bus_entry", {{"x", 60.96}, {"y", 30.48}}, "add_bus", wire},
      {"connect_pins_to_bus", {{"bus_x", 81.28}, {"connections", json::array({{{"reference", "R1"}, {"pin_number", "1"},
                                                                             {"net", "D0"}}})}},
       "add_bus", {{"x1", 81.28}, {"y1", 20.32}, {"x2", 81.28}, {"y2", 60.96}}},
  };
  // The sheet's uses as KiCad's netlist names them.
  std::set<std::string> kicads;
  {
    const fs::path folder = dir_.path() / "kicad";
    fs::create_directories(folder);
    const TwoUseDesign design = two_use_design(kicad, folder);
    auto netlist = kit::netlist(kicad, design.root);
    ASSERT_TRUE(netlist) << netlist.error();
    for (const kit::NetlistSheet& sheet : netlist->sheets)
      if (fs::path(sheet.source).filename() == design.sheet.filename()) kicads.insert(sheet.name);
    ASSERT_EQ(kicads.size(), 2u);
  }
  std::size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    for (const bool twice : {true, false}) {
      const fs::path folder = dir_.path() / std::to_string(round++);
      fs::create_directories(folder);
      const TwoUseDesign design = two_use_design(kicad, folder);
      if (!twice) {
        // The root places the sheet once: the second sheet item goes.
        std::string root = read_text(design.root);
        const std::size_t b = root.find("(sheet (at 20 50");
        ASSERT_NE(b, std::string::npos);
        root.erase(b, root.find("(sheet_instances", b) - b);
        write_text(design.root, root);
      }
      auto call = [&](const char* tool, json args) {
        args["schematic"] = design.sheet.string();
        const core::CallToolResult answer = tools_.call(tool, std::move(args));
        const std::string* text = answer.first_text();
        EXPECT_FALSE(answer.is_error) << tool << ": " << (text ? *text : std::string());
        return text ? *text : std::string();
      };
      if (c.before_tool) call(c.before_tool, c.before_args);
      const std::string text = call(c.tool, c.args);
      const json answer = json::parse(text, nullptr, false);
      if (!twice) {
        EXPECT_EQ(text.find("each use changed"), std::string::npos) << text;
        EXPECT_FALSE(answer.is_object() && answer.contains("in_each_use")) << text;
        continue;
      }
      EXPECT_NE(text.find("each use changed ("), std::string::npos) << text;
      for (const std::string& name : kicads) EXPECT_NE(text.find(name), std::string::npos) << name << ": " << text;
      if (answer.is_discarded()) continue;  // an answer in words
      ASSERT_TRUE(answer.contains("in_each_use")) << text;
      std::set<std::string> named;
      for (const json& u : answer["in_each_use"]) named.insert(u.value("sheet_path", std::string()));
      EXPECT_EQ(named, kicads) << text;
    }
  }
}

// Per sheet use and designator prefix, how many parts KiCad's netlist lists;
// every reference must be numbered and listed once.
std::map<std::string, int> annotate_parts_per_use(const kit::Netlist& netlist) {
  std::map<std::string, int> out;
  std::set<std::string> seen;
  for (const kit::NetlistComponent& c : netlist.components) {
    EXPECT_EQ(c.ref.find('?'), std::string::npos) << c.ref;
    EXPECT_TRUE(seen.insert(c.ref).second) << c.ref << " is listed twice";
    const std::size_t digits = c.ref.find_first_of("0123456789");
    ++out[c.sheet_tstamps + " " + c.ref.substr(0, digits)];
  }
  return out;
}

// A sheet used twice, then the root that holds it, their designators of one
// prefix cleared to "R?" / "C?" and annotated: KiCad then reads a number of
// its own for every part on every use, and as many parts on each use.
TEST_P(SchEditsAgainstKicad, AnnotatedDesignatorsAreOwnedOnEveryUseOfASheet) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = kit::copy_demo(kicad, "complex_hierarchy", dir_.path());
  const fs::path root = *kit::root_schematic(folder);
  auto before = kit::netlist(kicad, root);
  ASSERT_TRUE(before) << before.error();
  const std::map<std::string, int> expected = annotate_parts_per_use(*before);
  for (const auto& [file, prefix] : {std::pair{"ampli_ht.kicad_sch", "R"}, std::pair{"complex_hierarchy.kicad_sch", "C"}}) {
    const fs::path sheet = folder / file;
    const std::string cleared = std::regex_replace(
        read_text(sheet), std::regex("\\((reference|property \"Reference\") \"" + std::string(prefix) + "[0-9]+\""),
        "($1 \"" + std::string(prefix) + "?\"");
    ASSERT_NE(cleared.find("\"" + std::string(prefix) + "?\""), std::string::npos) << file;
    write_text(sheet, cleared);
    json done = tools_.ok("annotate_schematic", {{"schematic", sheet.string()}});
    EXPECT_EQ(done["written"], true) << done.dump();
    EXPECT_FALSE(done["assigned"].empty()) << done.dump();
    auto after = kit::netlist(kicad, root);
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(annotate_parts_per_use(*after), expected) << file;
  }
}

// A demo part moved into free space and another renamed: KiCad then finds
// the moved part's pins on nets of their own and every other pin with the
// same pins as before, and the renamed part's pins on the nets they were on.
TEST_P(SchEditsAgainstKicad, AMovedAndARenamedDemoPartGiveTheNetsKicadThenReads) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = kit::copy_demo(kicad, "ecc83", dir_.path());
  const fs::path root = *kit::root_schematic(folder);
  auto before = kit::netlist(kicad, root);
  ASSERT_TRUE(before) << before.error();
  std::vector<std::string> resistors;
  for (const auto& c : before->components)
    if (c.ref.starts_with("R")) resistors.push_back(c.ref);
  ASSERT_GE(resistors.size(), 2u);
  const std::string moved = resistors[0], renamed = resistors[1], new_name = "R900";
  tools_.ok("move_schematic_component", {{"schematic", root.string()}, {"reference", moved}, {"x", 400.05}, {"y", 300.99}});
  tools_.ok("edit_schematic_component", {{"schematic", root.string()}, {"reference", renamed}, {"new_reference", new_name}});
  auto after = kit::netlist(kicad, root);
  ASSERT_TRUE(after) << after.error();

  // Each pin by the pins it shares a net with, the moved part's left out;
  // the renamed part's pins under their old name.
  auto partners = [&](const kit::Netlist& netlist) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& net : netlist.nets) {
      std::set<std::string> pins;
      for (const auto& node : net.nodes) {
        const std::string ref = node.ref == new_name ? renamed : node.ref;
        if (ref != moved) pins.insert(ref + "." + node.pin);
      }
      for (const std::string& pin : pins) out[pin] = pins;
    }
    return out;
  };
  EXPECT_EQ(partners(*after), partners(*before));
  for (const auto& net : after->nets)
    for (const auto& node : net.nodes)
      if (node.ref == moved) { EXPECT_EQ(net.nodes.size(), 1u) << moved << "." << node.pin << " on " << net.name; }
  EXPECT_EQ(after->component(renamed), nullptr);
  ASSERT_NE(after->component(new_name), nullptr);
  EXPECT_EQ(after->components.size(), before->components.size());
}

// A replaced part whose pins end elsewhere: the wires stay, and the result
// names the pins KiCad leaves off them.
TEST_P(SchEditsAgainstKicad, ReplacedPartNamesThePinsOffItsWires) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path sheet = dir_.path() / "replace.kicad_sch";
  write_text(sheet, edits_sheet(kicad, {{"Device", "R", "R1", 50.8, 50.8}},
                                edits_wire(50.8, 46.99, 50.8, 40.64) + edits_wire(50.8, 54.61, 50.8, 60.96) +
                                    "(label \"TOP\" (at 50.8 40.64 0) (effects (font (size 1.27 1.27)) (justify left "
                                    "bottom)) (uuid \"" +
                                    edits_uuid() + "\"))\n"));
  write_text(dir_.path() / "sym-lib-table", "(sym_lib_table (version 7)\n  (lib (name \"Device\") (type \"KiCad\") (uri \"" +
                                                (kicad.symbols() / "Device.kicad_sym").string() +
                                                "\") (options \"\") (descr \"\")))\n");
  json replaced = tools_.ok("replace_component", {{"schematic", sheet.string()}, {"reference", "R1"}, {"new_lib_id", "Device:R_Small"}});
  std::set<std::string> off;
  for (const json& p : replaced["pins_off_wires"]) off.insert(p["pin"].get<std::string>());
  EXPECT_EQ(off, (std::set<std::string>{"1", "2"})) << replaced.dump();
  auto netlist = kit::netlist(kicad, sheet);
  ASSERT_TRUE(netlist) << netlist.error();
  EXPECT_NE(netlist->pin_net().at("R1.1"), "/TOP");
  EXPECT_TRUE(netlist->pin_net().at("R1.2").starts_with("unconnected-")) << netlist->pin_net().at("R1.2");
}

// Deleting a part prunes the dot that joined only its pin to two wires.
TEST_P(SchEditsAgainstKicad, DeletedPartTakesItsLoneJunctionAlong) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = kit::copy_demo(kicad, "ecc83", dir_.path());
  const fs::path root = *kit::root_schematic(folder);
  json deleted = tools_.ok("delete_schematic_component", {{"schematic", root.string()}, {"reference", "P3"}});
  EXPECT_EQ(deleted["junctions_pruned_count"], 1) << deleted.dump();
  auto tree = sexp::sexp_parse(read_text(root));
  ASSERT_TRUE(tree);
  for (const sexp::Point& j : sexp::read_junctions(tree->root()))
    EXPECT_FALSE(std::abs(j.x - 50.8) < 0.01 && std::abs(j.y - 55.88) < 0.01);
  auto netlist = kit::netlist(kicad, root);
  ASSERT_TRUE(netlist) << netlist.error();
  EXPECT_EQ(netlist->component("P3"), nullptr);
}

// A sheet's size is changed with both sides or not at all.
TEST_P(SchEditsAgainstKicad, SheetSizeTakesBothSides) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = kit::copy_demo(kicad, "complex_hierarchy", dir_.path());
  const fs::path root = *kit::root_schematic(folder);
  const std::string before = read_text(root);
  CallToolResult lone =
      tools_.call("edit_sheet", {{"schematic", root.string()}, {"sheet_name", "ampli_ht_vertical"}, {"width", 60.96}});
  EXPECT_TRUE(lone.is_error) << *lone.first_text();
  EXPECT_EQ(read_text(root), before);
  tools_.ok("edit_sheet", {{"schematic", root.string()}, {"sheet_name", "ampli_ht_vertical"}, {"width", 60.96}, {"height", 50.8}});
  EXPECT_NE(read_text(root), before);
  auto netlist = kit::netlist(kicad, root);
  ASSERT_TRUE(netlist) << netlist.error();
  EXPECT_EQ(netlist->sheets.size(), 3u);
}

// What KiCad's netlist export says of the design beside the netlist: a
// reference held by two parts, or left unnumbered, is an annotation error.
bool edits_annotation_errors(const kit::Kicad& kicad, const fs::path& root, const fs::path& scratch) {
  const kit::Run run = kit::run_cli(kicad, {"sch", "export", "netlist", "--format", "kicadxml", "-o",
                                            (scratch / "annotation.xml").string(), root.string()});
  EXPECT_TRUE(run.ok()) << run.describe();
  return (run.out + run.err).find("annotation errors") != std::string::npos;
}

// A sheet placed twice: a part placed on it, a power symbol, a template, a
// new use of its file and a copy of it each give every use designators of
// its own, and KiCad's netlist lists every part once.
TEST_P(SchEditsAgainstKicad, EveryUseOfASheetTakesDesignatorsOfItsOwn) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = kit::copy_demo(kicad, "complex_hierarchy", dir_.path());
  const fs::path root = *kit::root_schematic(folder);
  const std::string sheet = (folder / "ampli_ht.kicad_sch").string();
  auto before = kit::netlist(kicad, root);
  ASSERT_TRUE(before) << before.error();

  json placed = tools_.ok("add_schematic_component",
                   {{"schematic", sheet}, {"lib_id", "Device:R"}, {"x", 200}, {"y", 150}, {"reference", "R299"}});
  ASSERT_EQ(placed["instance_references"].size(), 2u) << placed.dump();
  std::set<std::string> given;
  for (const json& i : placed["instance_references"]) given.insert(i["reference"].get<std::string>());
  ASSERT_EQ(given.size(), 2u) << placed.dump();
  EXPECT_TRUE(given.contains("R299")) << placed.dump();
  json power = tools_.ok("add_power_symbol", {{"schematic", sheet}, {"power_net", "GND"}, {"x", 210}, {"y", 160}});
  ASSERT_EQ(power["instance_references"].size(), 2u) << power.dump();
  json applied = tools_.ok("apply_template",
                    {{"schematic", sheet}, {"template_id", "ldo_3v3"}, {"position_x", 240}, {"position_y", 40}});
  const std::size_t template_parts = applied["components_placed"].size();
  ASSERT_GT(template_parts, 0u) << applied.dump();
  tools_.ok("add_hierarchical_sheet",
     {{"schematic", root.string()}, {"sheet_file", "ampli_ht.kicad_sch"}, {"sheet_name", "ampli_ht_third"},
      {"x", 20}, {"y", 150}});
  tools_.ok("duplicate_sheet", {{"schematic", root.string()}, {"source_sheet_name", "ampli_ht_vertical"},
                         {"new_sheet_name", "ampli_ht_copy"}, {"new_file", "ampli_ht_copy.kicad_sch"}});

  auto after = kit::netlist(kicad, root);
  ASSERT_TRUE(after) << after.error();
  std::set<std::string> seen;
  for (const kit::NetlistComponent& c : after->components) EXPECT_TRUE(seen.insert(c.ref).second) << c.ref;
  // Two uses of the new resistor and the template's parts, then two more of
  // every part of the sheet.
  std::size_t sheet_parts = 0;
  for (const kit::NetlistComponent& c : before->components)
    sheet_parts += c.sheet_path == "/ampli_ht_vertical/" ? 1 : 0;
  EXPECT_EQ(after->components.size(),
            before->components.size() + 2 * (1 + template_parts) + 2 * (sheet_parts + 1 + template_parts));
  ASSERT_NE(after->component("R299"), nullptr);
  EXPECT_FALSE(edits_annotation_errors(kicad, root, dir_.path()));
}

// A power symbol added to pic_programmer's root takes a #PWR number that no
// sheet of the design holds (its sub-sheet pic_sockets holds #PWR036 and
// #PWR037 among others), so KiCad reports no annotation error.
TEST_P(SchEditsAgainstKicad, PowerSymbolsAreNumberedAcrossTheDesign) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const fs::path folder = kit::copy_demo(kicad, "pic_programmer", dir_.path());
  const fs::path root = *kit::root_schematic(folder);
  ASSERT_FALSE(edits_annotation_errors(kicad, root, dir_.path()));
  std::set<std::string> held;
  for (const fs::path& file : kit::schematic_files(folder)) {
    const std::string text = read_text(file);
    for (std::size_t at = text.find("(reference \"#PWR"); at != std::string::npos;
         at = text.find("(reference \"#PWR", at + 1)) {
      const std::size_t start = at + 12;
      held.insert(text.substr(start, text.find('"', start) - start));
    }
  }
  for (int i = 0; i < 2; ++i) {
    json power = tools_.ok("add_power_symbol",
                    {{"schematic", root.string()}, {"power_net", "GND"}, {"x", 20 + 10 * i}, {"y", 20}});
    const std::string reference = power["reference"].get<std::string>();
    EXPECT_TRUE(held.insert(reference).second) << reference << " was held already";
  }
  EXPECT_FALSE(edits_annotation_errors(kicad, root, dir_.path()));
}

// A sheet that places a sheet of its own, linked once more and copied: the
// sheet it places is used twice more below them, and KiCad's netlist lists
// its resistor three times under three designators.
TEST_P(SchEditsAgainstKicad, ASheetThatPlacesSheetsUsedOnceMoreGivesTheirPartsDesignatorsOfTheirOwn) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const std::string root_uuid = "9a1c4e2b-5d3f-4a6b-8c7d-00000000a001", mid_uuid = "9a1c4e2b-5d3f-4a6b-8c7d-00000000a002",
                    leaf_uuid = "9a1c4e2b-5d3f-4a6b-8c7d-00000000a003", mid_sheet = "9a1c4e2b-5d3f-4a6b-8c7d-00000000a004",
                    leaf_sheet = "9a1c4e2b-5d3f-4a6b-8c7d-00000000a005";
  const auto sheet_item = [](const std::string& uuid, const std::string& name, const std::string& file,
                             const std::string& parent_path) {
    return "(sheet (at 50.8 50.8) (size 25.4 12.7) (exclude_from_sim no) (in_bom yes) (on_board yes) (dnp no)\n"
           " (stroke (width 0.1524) (type solid)) (fill (color 0 0 0 0.0000)) (uuid \"" + uuid + "\")\n"
           " (property \"Sheetname\" \"" + name + "\" (at 50.8 50 0) (effects (font (size 1.27 1.27)) (justify left bottom)))\n"
           " (property \"Sheetfile\" \"" + file + "\" (at 50.8 64 0) (effects (font (size 1.27 1.27)) (justify left top)))\n"
           " (instances (project \"nest\" (path \"" + parent_path + "\" (page \"2\")))))\n";
  };
  const auto file_of = [](const std::string& uuid, const std::string& items) {
    return "(kicad_sch (version 20250114) (generator \"eeschema\") (generator_version \"9.0\") (uuid \"" + uuid +
           "\") (paper \"A4\")\n(lib_symbols)\n" + items + "(sheet_instances (path \"/\" (page \"1\")))\n(embedded_fonts no))\n";
  };
  const fs::path folder = dir_.path() / "nest";
  fs::create_directories(folder);
  write_text(folder / "nest.kicad_pro", "{}\n");
  const fs::path root = folder / "nest.kicad_sch";
  write_text(root, file_of(root_uuid, sheet_item(mid_sheet, "Mid", "mid.kicad_sch", "/" + root_uuid)));
  write_text(folder / "mid.kicad_sch",
             file_of(mid_uuid, sheet_item(leaf_sheet, "Leaf", "leaf.kicad_sch", "/" + root_uuid + "/" + mid_sheet)));
  std::string leaf = edits_sheet(kicad, {{"Device", "R", "R1", 50.8, 50.8}}, "");
  leaf.replace(leaf.find(kEditsRoot), std::string(kEditsRoot).size(), leaf_uuid);
  const std::string records = "(instances (project \"edits\" (path \"/" + std::string(kEditsRoot) + "\"";
  leaf.replace(leaf.find(records), records.size(),
               "(instances (project \"nest\" (path \"/" + root_uuid + "/" + mid_sheet + "/" + leaf_sheet + "\"");
  write_text(folder / "leaf.kicad_sch", leaf);
  auto before = kit::netlist(kicad, root);
  ASSERT_TRUE(before) << before.error();
  ASSERT_EQ(before->components.size(), 1u);

  tools_.ok("add_hierarchical_sheet", {{"schematic", root.string()}, {"sheet_file", "mid.kicad_sch"}, {"sheet_name", "Mid2"},
                                {"x", 101.6}, {"y", 50.8}});
  tools_.ok("duplicate_sheet", {{"schematic", root.string()}, {"source_sheet_name", "Mid"}, {"new_sheet_name", "Mid3"},
                         {"new_file", "mid3.kicad_sch"}});
  auto after = kit::netlist(kicad, root);
  ASSERT_TRUE(after) << after.error();
  std::set<std::string> seen;
  for (const kit::NetlistComponent& c : after->components) {
    EXPECT_TRUE(seen.insert(c.ref).second) << c.ref << " is listed twice";
    EXPECT_EQ(c.ref.find('?'), std::string::npos) << c.ref;
  }
  EXPECT_EQ(after->components.size(), 3u);
  EXPECT_FALSE(edits_annotation_errors(kicad, root, dir_.path()));
}

// KiCad 9's ibis demo carries the records of the project it was copied from
// beside its own: every pin of every part is on the net KiCad's netlist puts
// it on, the part named as KiCad names it.
TEST_P(SchEditsAgainstKicad, ASheetCopiedFromAnotherProjectAnswersForItsOwnParts) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  if (!fs::is_directory(kicad.demos() / "simulation/ibis")) GTEST_SKIP() << "no ibis demo in this version";
  fs::create_directories(dir_.path() / "simulation");
  const fs::path folder = kit::copy_demo(kicad, "simulation/ibis", dir_.path());
  const fs::path sheet = folder / "ibis.kicad_sch";
  auto netlist = kit::netlist(kicad, sheet);
  ASSERT_TRUE(netlist) << netlist.error();
  const std::map<std::string, std::string> kicads = netlist->pin_net();
  std::size_t pins = 0;
  for (const kit::NetlistComponent& c : netlist->components)
    for (const auto& [pin, net] : pin_nets(sheet, c.ref)) {
      auto k = kicads.find(c.ref + "." + pin);
      if (k == kicads.end()) continue;
      ++pins;
      EXPECT_TRUE(edits_same_net_name(k->second, net)) << c.ref << "." << pin << ": KiCad " << k->second << ", ours " << net;
    }
  EXPECT_GT(pins, 30u);
}

// The instance paths of the uses of a sheet file, as KiCad's netlist names
// the sheets ("/<root uuid>" is not among them: the netlist writes "/").
std::vector<std::string> edits_uses_of(const kit::Netlist& netlist, const fs::path& root, const fs::path& file,
                                       const std::string& root_uuid) {
  std::vector<std::string> out;
  for (const kit::NetlistSheet& sheet : netlist.sheets) {
    if (sheet.name == "/") continue;
    if (fs::path(sheet.source).filename() != file.filename() || !fs::exists(root.parent_path() / sheet.source)) continue;
    std::string path = "/" + root_uuid + sheet.tstamps;
    if (path.ends_with('/')) path.pop_back();
    out.push_back(path);
  }
  return out;
}

// On a demo, the sheet placed most often (else one placed on the root): a
// part placed with a reference on its second use and one without, a batch, a
// template and a power symbol, the parts placed without a reference numbered
// with annotate_schematic, then a new use of a sheet's file and a copy of
// it. KiCad's netlist then lists every part once, under a
// number of its own, and its export reports no annotation errors that the
// untouched demo had not.
void edits_sequence_on(SchEditsAgainstKicad& t, const kit::Kicad& kicad, const std::string& demo,
                       const fs::path& scratch) {
  fs::create_directories((scratch / demo).parent_path());
  const fs::path folder = kit::copy_demo(kicad, demo, scratch);
  const fs::path root = *kit::root_schematic(folder);
  auto before = kit::netlist(kicad, root);
  ASSERT_TRUE(before) << demo << ": " << before.error();
  const bool errors_before = edits_annotation_errors(kicad, root, scratch);
  std::map<std::string, int> uses;
  std::string top_sheet;
  fs::path top_file, target = root;
  for (const kit::NetlistSheet& sheet : before->sheets) {
    if (sheet.name == "/" || !fs::exists(root.parent_path() / sheet.source)) continue;
    const int n = ++uses[sheet.source];
    if (n >= 2 && (target == root || n > uses[fs::relative(target, root.parent_path()).string()]))
      target = root.parent_path() / sheet.source;
    if (top_sheet.empty() && std::count(sheet.name.begin(), sheet.name.end(), '/') == 2) {
      top_sheet = sheet.name.substr(1, sheet.name.size() - 2);
      top_file = root.parent_path() / sheet.source;
    }
  }
  if (target == root && !top_file.empty()) target = top_file;
  auto root_model = schematic::read_schematic_document(root);
  ASSERT_TRUE(root_model && root_model->uuid) << demo;
  const std::vector<std::string> paths = edits_uses_of(*before, root, target, *root_model->uuid);
  int highest = 0;
  for (const kit::NetlistComponent& c : before->components)
    if (c.ref.size() > 1 && c.ref[0] == 'R' && std::isdigit(static_cast<unsigned char>(c.ref[1])))
      highest = std::max(highest, std::atoi(c.ref.c_str() + 1));
  const std::string given = "R" + std::to_string(highest + 100), batched = "R" + std::to_string(highest + 101);
  const std::string sheet = target.string();

  json placement{{"schematic", sheet}, {"lib_id", "Device:R"}, {"x", 3.81}, {"y", 3.81}, {"reference", given}};
  if (paths.size() >= 2) placement["instance_path"] = paths[1];
  json placed = t.tools_.ok("add_schematic_component", placement);
  if (paths.size() >= 2) {
    ASSERT_EQ(placed["instance_references"].size(), paths.size()) << demo << " " << placed.dump();
    for (const json& i : placed["instance_references"])
      EXPECT_EQ(i["reference"] == given, i["path"] == paths[1]) << demo << " " << placed.dump();
  }
  t.tools_.ok("add_schematic_component", {{"schematic", sheet}, {"lib_id", "Device:R"}, {"x", 3.81}, {"y", 13.97}});
  json batch{{"schematic", sheet},
             {"components", json::array({{{"lib_id", "Device:C"}, {"x", 13.97}, {"y", 3.81}},
                                         {{"lib_id", "Device:R"}, {"x", 13.97}, {"y", 13.97}, {"reference", batched}}})}};
  json applied{{"schematic", sheet}, {"template_id", "ldo_3v3"}, {"position_x", 30}, {"position_y", 5}};
  if (paths.size() >= 2) batch["instance_path"] = applied["instance_path"] = paths.back();
  t.tools_.ok("batch_place_components", batch);
  t.tools_.ok("apply_template", applied);
  t.tools_.ok("add_power_symbol", {{"schematic", sheet}, {"power_net", "GND"}, {"x", 8.89}, {"y", 24.13}});
  t.tools_.ok("annotate_schematic", {{"schematic", sheet}});
  if (!top_file.empty()) {
    t.tools_.ok("add_hierarchical_sheet",
         {{"schematic", root.string()}, {"sheet_file", fs::relative(top_file, root.parent_path()).string()},
          {"sheet_name", "edits_reuse"}, {"x", 5}, {"y", 5}, {"width", 20}, {"height", 10}});
    t.tools_.ok("duplicate_sheet", {{"schematic", root.string()}, {"source_sheet_name", top_sheet},
                             {"new_sheet_name", "edits_copy"}, {"new_file", "edits_copy.kicad_sch"}});
  }

  auto after = kit::netlist(kicad, root);
  ASSERT_TRUE(after) << demo << ": " << after.error();
  std::set<std::string> seen;
  for (const kit::NetlistComponent& c : after->components) {
    EXPECT_TRUE(seen.insert(c.ref).second) << demo << ": " << c.ref << " is listed twice";
    EXPECT_EQ(c.ref.find('?'), std::string::npos) << demo << ": " << c.ref;
  }
  EXPECT_GT(after->components.size(), before->components.size()) << demo;
  EXPECT_NE(after->component(given), nullptr) << demo;
  if (!errors_before) {
    EXPECT_FALSE(edits_annotation_errors(kicad, root, scratch)) << demo;
  }
}

// hv_converter's parts carry only the records of the project it was copied
// from, under its own root's path: KiCad shows those designators.
TEST_P(SchEditsAgainstKicad, EditsOnDemoSheetsLeaveEveryPartOnceInKicadsNetlist) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  for (const char* demo : {"complex_hierarchy", "pic_programmer", "simulation/ibis", "cm5_minima", "openair-max",
                           "simulation/power_supplies/hv_converter", "simulation/subsheets"}) {
    if (!fs::is_directory(kicad.demos() / demo)) continue;  // not a demo of this version
    SCOPED_TRACE(demo);
    edits_sequence_on(*this, kicad, demo, dir_.path() / "sequence");
  }
}

// A sub-sheet whose parts also keep a record at the root's own path (KiCad
// 10's openair-max, Battery-Holder): that path is no use of the sheet and
// KiCad ignores the record. Annotating the untouched sheet, and following any
// retry the answer marks safe, leaves every part under the designator KiCad
// showed before.
TEST_P(SchEditsAgainstKicad, AnnotationIgnoresRecordsThatAreNoUseOfTheSheet) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  if (!fs::exists(kicad.demos() / "openair-max" / "Battery-Holder.kicad_sch")) GTEST_SKIP() << "no openair-max";
  const fs::path folder = kit::copy_demo(kicad, "openair-max", dir_.path());
  const fs::path root = *kit::root_schematic(folder);
  const fs::path sheet = folder / "Battery-Holder.kicad_sch";
  auto before = kit::netlist(kicad, root);
  ASSERT_TRUE(before) << before.error();
  ASSERT_NE(before->component("R20"), nullptr);
  json args{{"schematic", sheet.string()}};
  json answer = tools_.ok("annotate_schematic", args);
  for (const json& group : answer["duplicates_before"]) EXPECT_NE(group["reference"], "R20") << answer.dump();
  for (int round = 0; round < 3; ++round) {
    const json& guidance = answer["outcome"]["retry"];
    if (!guidance.is_object() || guidance["safe"] != true) break;
    args["resolve_duplicates"] = true;
    answer = tools_.ok("annotate_schematic", args);
  }
  auto after = kit::netlist(kicad, root);
  ASSERT_TRUE(after) << after.error();
  std::map<std::string, std::vector<std::string>> was, is;
  for (const kit::NetlistComponent& c : before->components) was[c.ref] = c.tstamps;
  for (const kit::NetlistComponent& c : after->components) is[c.ref] = c.tstamps;
  EXPECT_EQ(is, was) << answer.dump().substr(0, 2000);
}

// vme-wren places one file four times (and that file places others): the
// pages are numbered across every use in one write, KiCad still loads the
// design with the same parts, and each use's sheet item holds its own page.
TEST_P(SchEditsAgainstKicad, PagesOfASheetUsedFourTimesAreNumberedInOneWrite) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  if (!fs::is_directory(kicad.demos() / "vme-wren")) GTEST_SKIP() << "no vme-wren";
  const fs::path folder = kit::copy_demo(kicad, "vme-wren", dir_.path());
  const fs::path root = *kit::root_schematic(folder);
  auto before = kit::netlist(kicad, root);
  ASSERT_TRUE(before) << before.error();
  json answer = tools_.ok("renumber_sheet_pages", {{"schematic", root.string()}});
  std::set<std::string> pages;
  for (const json& page : answer["pages"]) EXPECT_TRUE(pages.insert(page["page"].get<std::string>()).second) << page;
  EXPECT_EQ(pages.size() + 1, before->sheets.size()) << answer.dump().substr(0, 500);
  auto after = kit::netlist(kicad, root);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(after->sheets.size(), before->sheets.size());
  EXPECT_EQ(after->components.size(), before->components.size());
  // The file used four times holds, for each of its sheet items, a page of
  // each use: sixteen pages, none shared.
  const std::string reused = read_text(folder / "pp_driver_8x.kicad_sch");
  std::set<std::string> held;
  const std::regex page_record("\\(page \"([^\"]*)\"\\)");
  for (auto it = std::sregex_iterator(reused.begin(), reused.end(), page_record); it != std::sregex_iterator(); ++it)
    held.insert((*it)[1]);
  EXPECT_GE(held.size(), 16u);
  for (const std::string& page : held) EXPECT_TRUE(pages.contains(page)) << page;
}

// No sheet of any demo is refused by the instance check the placing tools
// make: KiCad loads them all, those whose records name the projects they were
// copied from (KiCad 10's cm5_minima and openair-max, KiCad 9's ibis) and
// those placed more than once among them. A sheet in a project's folder that
// the project does not place is refused for its ownership before that check,
// naming the project's root: those are counted, not judged.
TEST_P(SchEditsAgainstKicad, NoDemoSheetIsRefusedAsStale) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  std::vector<std::string> refused, unowned;
  std::size_t sheets = 0;
  const std::vector<std::string> demos = kit::every_demo_project(kicad);
  for (const std::string& demo : demos) {
    // The sheets and the project files are all the check reads; those of a
    // demo inside this one's folder are that demo's.
    const fs::path folder = dir_.path() / demo;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(kicad.demos() / demo, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string inner = (fs::path(demo) / fs::relative(it->path(), kicad.demos() / demo)).generic_string();
      if (it->is_directory() && std::binary_search(demos.begin(), demos.end(), inner)) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->path().extension() != ".kicad_sch" && it->path().extension() != ".kicad_pro") continue;
      fs::create_directories((dir_.path() / inner).parent_path());
      fs::copy_file(it->path(), dir_.path() / inner, fs::copy_options::overwrite_existing);
    }
    for (const fs::path& file : kit::schematic_files(folder)) {
      auto model = schematic::read_schematic_document(file);
      ASSERT_TRUE(model) << file;
      ++sheets;
      auto context = core::schematic_instance_context(file, *model);
      if (!context) {
        unowned.push_back(demo + "/" + fs::relative(file, folder).string());
        EXPECT_NE(context.error().message().find("Cannot establish unique project ownership"), std::string::npos)
            << file << ": " << context.error().message();
        continue;
      }
      if (auto checked = core::check_symbol_instance_metadata(file, *model, *context); !checked)
        refused.push_back(demo + "/" + fs::relative(file, folder).string() + ": " +
                          checked.error().message().substr(0, 300));
    }
  }
  std::printf("%zu demo sheets, %zu refused as stale, %zu placed by no project beside them:", sheets, refused.size(),
              unowned.size());
  for (const std::string& u : unowned) std::printf(" %s", u.c_str());
  std::printf("\n");
  EXPECT_GE(sheets, 50u);
  std::string shown;
  for (const std::string& r : refused) shown += r + "\n";
  EXPECT_TRUE(refused.empty()) << refused.size() << " of " << sheets << " sheets refused:\n" << shown;
}

INSTANTIATE_TEST_SUITE_P(Versions, SchEditsAgainstKicad, TOLVANE_KICAD_VERSIONS);

}  // namespace
