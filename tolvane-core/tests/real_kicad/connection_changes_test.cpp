// What an edit does to the connections of the pins it touches, as its answer
// tells it and as KiCad reads the sheet before and after:
// - every tool that moves, turns or updates a part names the pins it takes
//   off wires (`pins_off_wires`) and puts onto them (`pins_onto_wires`), on
//   the sheet where R2 stands on two wires (and one where the library's R1
//   is shorter than the sheet's): KiCad's netlist leaves each pin taken off
//   on a net of its own and joins each pin put on, and its ERC finds the
//   pins left unconnected change by as many; so does every tool that moves
//   or resizes a sheet, or adds, imports, moves, renames or deletes a sheet
//   pin, of the sheet's pins; on a sheet placed twice each pin is named in
//   each use, under the designator KiCad's netlist of the root gives it
//   there (in a KiCad 6 design, its root's table's), while ERC marks the
//   pin drawn once;
// - every edit of a part that changes the net of a pin (a power symbol's
//   value, a rename, a replaced or updated symbol, another unit, a move)
//   names each such pin with its net before and after (`nets_changed`), as
//   KiCad's netlists of the whole design before and after name them: on a
//   sheet that is a design of its own, on a root that places a sheet, and
//   on a sheet below a root, whose local nets carry the sheet's path and
//   whose nets through sheet pins are named by the root; the pins of other
//   sheets whose net's name the edit changes are named too, and a sheet
//   placed twice names its pins in each use, under that use's designators
//   (in a KiCad 6 design, those its root's table gives), a rename's too.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "kicad_tools_support.hpp"

namespace {

using kicad_tools::json;
using kicad_tools::ToolRig;
namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;

const fs::path kFixtures = fs::path(TOLVANE_TEST_FIXTURES) / "sch_components";

using NetPair = std::pair<std::optional<std::string>, std::optional<std::string>>;

// The pins whose net KiCad names otherwise after than before ("R1.2" ->
// {before, after}; none for a side the pin is not on); `renamed` gives a
// part's reference before for its reference after.
std::map<std::string, NetPair> kicad_changes(const std::map<std::string, std::string>& before,
                                             const std::map<std::string, std::string>& after,
                                             const std::map<std::string, std::string>& renamed = {}) {
  std::map<std::string, NetPair> out;
  std::map<std::string, std::string> was;
  for (const auto& [pin, net] : after) {
    const std::string ref = pin.substr(0, pin.find('.'));
    const auto old = renamed.find(ref);
    const std::string old_pin = old == renamed.end() ? pin : old->second + pin.substr(pin.find('.'));
    was[old_pin] = pin;
    const auto b = before.find(old_pin);
    if (b == before.end()) out[pin] = {std::nullopt, net};
    else if (b->second != net) out[pin] = {b->second, net};
  }
  for (const auto& [pin, net] : before)
    if (!was.contains(pin)) out[pin] = {net, std::nullopt};
  return out;
}

std::map<std::string, NetPair> answered_changes(const json& answer) {
  std::map<std::string, NetPair> out;
  auto text = [](const json& v) { return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt; };
  for (const json& row : answer.value("nets_changed", json::array()))
    out[row["reference"].get<std::string>() + "." + row["pin"].get<std::string>()] = {text(row["net_before"]),
                                                                                     text(row["net_after"])};
  return out;
}

using Point = std::pair<double, double>;

// "R2.1" -> (127, 72.39): each pin of a list by the wire end it names; a
// sheet's pin as "A.IN".
std::map<std::string, Point> wire_ends(const json& rows) {
  std::map<std::string, Point> out;
  for (const json& r : rows)
    out[r.value("sheet", r.value("reference", std::string())) + "." + r["pin"].get<std::string>()] = {
        r["wire_end"]["x"].get<double>(), r["wire_end"]["y"].get<double>()};
  return out;
}

// The pins of a list as the sheet draws them: KiCad's ERC marks a pin of a
// sheet placed twice once, on the sheet, however many uses show it, so R101.1
// and R201.1 ending one wire are one drawn pin.
int drawn_pins(const std::map<std::string, Point>& pins) {
  std::set<std::pair<std::string, Point>> drawn;
  for (const auto& [pin, end] : pins) drawn.emplace(pin.substr(pin.find('.')), end);
  return static_cast<int>(drawn.size());
}

int unconnected_pins(const kit::Kicad& kicad, const fs::path& sch) {
  const auto kinds = kicad_tools::erc_error_kinds(kicad, sch);
  const auto it = kinds.find("pin_not_connected");
  return it == kinds.end() ? 0 : it->second;
}

class ConnectionChanges : public kicad_tools::FixtureCopies {};

TEST_P(ConnectionChanges, EveryMoveNamesThePinsItTakesOffOrPutsOntoWires) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ToolRig rig(kicad, {"sch_components", "sch_batch", "sch_hierarchy"});
  struct Case {
    const char* name;
    std::optional<kicad_tools::ToolStep> first;  // puts the sheet where the case starts
    kicad_tools::ToolStep step;
    std::map<std::string, Point> off, onto;
    // The design's folder, and its sheet.
    const char* design = "landing";
    // The sheet pins the step adds, which ERC did not count before, less
    // those it deletes.
    int added = 0;
    // The sheet the steps edit, when not the design's root, which KiCad's
    // netlist and ERC read either way.
    const char* sheet = nullptr;
    // A design whose library the steps read: its symbols and its table.
    const char* library = nullptr;
  };
  const std::map<std::string, Point> r2_ends = {{"R2.1", {127, 72.39}}, {"R2.2", {127, 80.01}}};
  const kicad_tools::ToolStep r2_down{"bulk_move_schematic_components", {{"references", {"R2"}}, {"dx", 0}, {"dy", 2.54}}};
  // The sheet placed as A and B shows R102 and R202, one symbol whose pin 1
  // ends the wire of REF; KiCad's netlist names the pin in each use.
  const std::map<std::string, Point> r102_ends = {{"R102.1", {127, 97.79}}, {"R202.1", {127, 97.79}}};
  const kicad_tools::ToolStep r102_down{"move_schematic_component",
                                        {{"reference", "R102"}, {"x", 127}, {"y", 104.14}}};
  const std::vector<Case> cases = {
      {"R2 moved down a grid step with others", std::nullopt, r2_down, r2_ends, {}},
      {"R2 moved down a grid step", std::nullopt,
       {"move_schematic_component", {{"reference", "R2"}, {"x", 127}, {"y", 78.74}}}, r2_ends, {}},
      {"R2 turned a quarter", std::nullopt,
       {"rotate_schematic_component", {{"reference", "R2"}, {"rotation", 90}}}, r2_ends, {}},
      {"R2 moved down as a region", std::nullopt,
       {"move_region", {{"x1", 125}, {"y1", 74}, {"x2", 129}, {"y2", 78}, {"dx", 0}, {"dy", 2.54}}}, r2_ends, {}},
      {"R2 moved back with others", r2_down,
       {"bulk_move_schematic_components", {{"references", {"R2"}}, {"dx", 0}, {"dy", -2.54}}}, {}, r2_ends},
      {"R2 moved back", r2_down, {"move_schematic_component", {{"reference", "R2"}, {"x", 127}, {"y", 76.2}}}, {},
       r2_ends},
      // Pin 1 slides along its own wire, which the dot cut there joins.
      {"R1 up its pin 1 wire", std::nullopt,
       {"move_schematic_component", {{"reference", "R1"}, {"x", 102.235}, {"y", 73.66}}},
       {{"R1.2", {102.235, 80.01}}},
       {}},
      // The library's R is shorter: its pin 1 lands on the middle of the
      // wire labelled X, its pin 2 leaves the end of the wire labelled Y.
      {"R1 updated from its library", std::nullopt,
       {"update_symbols_from_library", {{"references", {"R1"}}, {"allow_pin_moves", true}}},
       {{"R1.2", {101.6, 105.41}}},
       {{"R1.1", {101.6, 99.06}}},
       "onto"},
      // The sheet A's pins IN and REF end the root's wires of VIN and of
      // the power symbol +12V, which reaches R102 through REF.
      {"a sheet moved down a grid step", std::nullopt,
       {"move_sheet", {{"sheet_name", "A"}, {"x", 50.8}, {"y", 53.34}}},
       {{"A.IN", {50.8, 60.96}}, {"A.REF", {76.2, 60.96}}},
       {},
       "netall"},
      {"a sheet moved back", kicad_tools::ToolStep{"move_sheet", {{"sheet_name", "A"}, {"x", 50.8}, {"y", 53.34}}},
       {"move_sheet", {{"sheet_name", "A"}, {"x", 50.8}, {"y", 50.8}}},
       {},
       {{"A.IN", {50.8, 60.96}}, {"A.REF", {76.2, 60.96}}},
       "netall"},
      // KiCad keeps REF on the right edge, which the narrower box moves.
      {"a sheet made narrower", std::nullopt,
       {"edit_sheet", {{"sheet_name", "A"}, {"width", 20.32}, {"height", 20.32}}},
       {{"A.REF", {76.2, 60.96}}},
       {},
       "netall"},
      {"a sheet pin moved down a grid step", std::nullopt,
       {"edit_sheet_pin", {{"sheet_name", "A"}, {"pin_name", "IN"}, {"x", 50.8}, {"y", 63.5}}},
       {{"A.IN", {50.8, 60.96}}},
       {},
       "netall"},
      {"a sheet pin moved back",
       kicad_tools::ToolStep{"edit_sheet_pin", {{"sheet_name", "A"}, {"pin_name", "IN"}, {"x", 50.8}, {"y", 63.5}}},
       {"edit_sheet_pin", {{"sheet_name", "A"}, {"pin_name", "IN"}, {"x", 50.8}, {"y", 60.96}}},
       {},
       {{"A.IN", {50.8, 60.96}}},
       "netall"},
      // A renamed pin stays on its wire, and joins another label below: REF's
      // +12V no longer reaches R102.
      {"a sheet pin renamed", std::nullopt,
       {"edit_sheet_pin", {{"sheet_name", "A"}, {"pin_name", "REF"}, {"new_name", "EN"}}},
       {},
       {},
       "netall"},
      // The new pin EN ends the root's wire labelled EN, whose name the net of
      // R102's pin 2 below it then takes.
      {"a sheet pin added onto a wire", std::nullopt,
       {"add_sheet_pin",
        {{"sheet_name", "A"}, {"pin_name", "EN"}, {"pin_type", "input"}, {"x", 50.8}, {"y", 66.04}, {"side", "left"}}},
       {},
       {{"A.EN", {50.8, 66.04}}},
       "netpins",
       1},
      // With IN a grid step lower, the import stacks EN after it, at the end
      // of the same wire.
      {"a sheet pin imported onto a wire",
       kicad_tools::ToolStep{"edit_sheet_pin", {{"sheet_name", "A"}, {"pin_name", "IN"}, {"x", 50.8}, {"y", 63.5}}},
       {"import_sheet_pins", {{"sheet_name", "A"}, {"side", "left"}}},
       {},
       {{"A.EN", {50.8, 66.04}}},
       "netpins",
       1},
      // The pin after IN takes its place among the sheet's pins, and stays on
      // its own wire.
      {"a sheet's first pin deleted off its wire", std::nullopt,
       {"delete_sheet_pin", {{"sheet_name", "A"}, {"pin_name", "IN"}}},
       {{"A.IN", {50.8, 60.96}}},
       {},
       "netpins",
       -1},
      // R102 below A no longer reaches the +12V of the root.
      {"a sheet pin deleted off its wire", std::nullopt,
       {"delete_sheet_pin", {{"sheet_name", "A"}, {"pin_name", "REF"}}},
       {{"A.REF", {76.2, 60.96}}},
       {},
       "netpins",
       -1},
      {"a sheet's last pin deleted off its wire",
       kicad_tools::ToolStep{"delete_sheet_pin", {{"sheet_name", "A"}, {"pin_name", "IN"}}},
       {"delete_sheet_pin", {{"sheet_name", "A"}, {"pin_name", "REF"}}},
       {{"A.REF", {76.2, 60.96}}},
       {},
       "netpins",
       -1},
      {"a part moved off its wire on a KiCad 6 sheet placed twice", std::nullopt, r102_down, r102_ends, {},
       "netall6", 0, "sub.kicad_sch"},
      {"a part moved off its wire with others on a KiCad 6 sheet placed twice", std::nullopt,
       {"bulk_move_schematic_components", {{"references", {"R202"}}, {"dx", 0}, {"dy", 2.54}}}, r102_ends, {},
       "netall6", 0, "sub.kicad_sch"},
      {"a part turned off its wire on a sheet placed twice", std::nullopt,
       {"rotate_schematic_component", {{"reference", "R202"}, {"rotation", 90}}}, r102_ends, {}, "netall", 0,
       "sub.kicad_sch"},
      {"a part moved back onto its wire on a sheet placed twice", r102_down,
       {"move_schematic_component", {{"reference", "R102"}, {"x", 127}, {"y", 101.6}}}, {}, r102_ends, "netall", 0,
       "sub.kicad_sch"},
      {"a part replaced by one with shorter pins on a KiCad 6 sheet placed twice", std::nullopt,
       {"replace_component", {{"reference", "R102"}, {"new_lib_id", "Nets:R_Small"}}}, r102_ends, {}, "netall6", 0,
       "sub.kicad_sch", "netchanges"},
      // The library's R is shorter than the sheet's copy, which R101 and
      // R102 (R201 and R202) use.
      {"the library's R on a KiCad 6 sheet placed twice", std::nullopt,
       {"update_symbols_from_library", {{"references", {"R101"}}, {"allow_pin_moves", true}}},
       {{"R101.1", {101.6, 97.79}},
        {"R101.2", {101.6, 105.41}},
        {"R102.1", {127, 97.79}},
        {"R201.1", {101.6, 97.79}},
        {"R201.2", {101.6, 105.41}},
        {"R202.1", {127, 97.79}}},
       {},
       "netall6",
       0,
       "sub.kicad_sch",
       "netchanges"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + kit::name_of(kicad.version));
    const fs::path dir = copy(kFixtures / c.design, std::string(c.design) + "-" + std::to_string(&c - cases.data()));
    if (c.library)
      for (const char* file : {"Nets.kicad_sym", "sym-lib-table"})
        fs::copy_file(kFixtures / c.library / file, dir / file);
    const fs::path sch = dir / (std::string(c.design) + ".kicad_sch");
    const fs::path edited = c.sheet ? dir / c.sheet : sch;
    if (c.first) {
      json args = c.first->args;
      args["schematic"] = edited.string();
      rig.ok(c.first->tool, args);
    }
    const auto nets_before = kicad_tools::pin_nets(kicad, sch);
    const int unconnected_before = unconnected_pins(kicad, sch);
    json args = c.step.args;
    args["schematic"] = edited.string();
    const json answer = rig.ok(c.step.tool, args);
    EXPECT_EQ(wire_ends(answer["pins_off_wires"]), c.off) << answer.dump();
    EXPECT_EQ(wire_ends(answer["pins_onto_wires"]), c.onto) << answer.dump();
    const auto nets_after = kicad_tools::pin_nets(kicad, sch);
    // The sheet places a sheet, whose nets are named with its own.
    EXPECT_EQ(answered_changes(answer), kicad_changes(nets_before, nets_after)) << answer.dump();
    auto alone = [](const std::string& net) { return net.starts_with("unconnected-"); };
    // A sheet's pin is no pin of the netlist: its ERC count tells.
    for (const auto& [pin, end] : c.off) {
      if (!nets_before.contains(pin)) continue;
      EXPECT_TRUE(!alone(nets_before.at(pin)) && alone(nets_after.at(pin)))
          << pin << ": " << nets_before.at(pin) << " -> " << nets_after.at(pin);
    }
    for (const auto& [pin, end] : c.onto) {
      if (!nets_before.contains(pin)) continue;
      EXPECT_TRUE(alone(nets_before.at(pin)) && !alone(nets_after.at(pin)))
          << pin << ": " << nets_before.at(pin) << " -> " << nets_after.at(pin);
    }
    EXPECT_EQ(unconnected_pins(kicad, sch) - unconnected_before,
              drawn_pins(c.off) - drawn_pins(c.onto) + c.added);
  }
}

TEST_P(ConnectionChanges, EveryEditThatChangesAPinsNetNamesItsNetsBeforeAndAfter) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  ToolRig rig(kicad, {"sch_components", "sch_batch"});
  struct Case {
    const char* name;
    const char* tool;
    json args;
    std::map<std::string, NetPair> changes;
    std::map<std::string, std::string> renamed = {};
    // The design's folder, and the sheet edited in it: the root, or its
    // sheet "sub" below it.
    const char* design = "netchanges";
    const char* sheet = "netchanges.kicad_sch";
  };
  const std::vector<Case> cases = {
      {"a power symbol's value", "edit_schematic_component", {{"reference", "#PWR01"}, {"value", "+3V3"}},
       {{"R1.1", {"+5V", "+3V3"}}}},
      {"a power symbol's value among others", "batch_edit_schematic_components",
       {{"edits", {{{"reference", "#PWR01"}, {"value", "+12V"}}, {{"reference", "R2"}, {"value", "2k2"}}}}},
       {{"R1.1", {"+5V", "+12V"}}}},
      {"a rename of a part with a pin of its own", "edit_schematic_component",
       {{"reference", "R2"}, {"new_reference", "R9"}},
       {{"R9.2", {"unconnected-(R2-Pad2)", "unconnected-(R9-Pad2)"}}},
       {{"R9", "R2"}}},
      {"a symbol with shorter pins", "replace_component", {{"reference", "R1"}, {"new_lib_id", "Nets:R_Small"}},
       {{"R1.1", {"+5V", "unconnected-(R1-Pad1)"}}, {"R1.2", {"/OUT", "unconnected-(R1-Pad2)"}}}},
      // The library's R has shorter pins than the sheet's copy, which both
      // resistors use.
      {"the library's R", "update_symbols_from_library", {{"references", {"R1"}}, {"allow_pin_moves", true}},
       {{"R1.1", {"+5V", "unconnected-(R1-Pad1)"}},
        {"R1.2", {"/OUT", "unconnected-(R1-Pad2)"}},
        {"R2.1", {"/IN", "unconnected-(R2-Pad1)"}}}},
      // Pin 2 slides along its own wire, which the dot cut there joins.
      {"a part moved off a wire", "bulk_move_schematic_components", {{"references", {"R1"}}, {"dx", 0}, {"dy", 2.54}},
       {{"R1.1", {"+5V", "unconnected-(R1-Pad1)"}}}},
      {"a part turned off its wires", "rotate_schematic_component", {{"reference", "R2"}, {"rotation", 90}},
       {{"R2.1", {"/IN", "unconnected-(R2-Pad1)"}}}},
      // Unit B's pin 2 ends where unit A's pin 1 did.
      {"another unit", "replace_component", {{"reference", "U1"}, {"new_lib_id", "Nets:Dual"}, {"unit", 2}},
       {{"U1.1", {"/A", std::nullopt}}, {"U1.2", {std::nullopt, "/A"}}}},
      // R2's pin 1 takes the root's VIN through the sheet pin IN.
      {"a part moved off a wire below the root", "move_schematic_component",
       {{"reference", "R2"}, {"x", 127}, {"y", 104.14}},
       {{"R2.1", {"/VIN", "unconnected-(R2-Pad1)"}}},
       {},
       "nethier",
       "sub.kicad_sch"},
      {"a power symbol's value below the root", "edit_schematic_component",
       {{"reference", "#PWR01"}, {"value", "+3V3"}},
       {{"R1.1", {"+5V", "+3V3"}}},
       {},
       "nethier",
       "sub.kicad_sch"},
      {"the library's R below the root", "update_symbols_from_library",
       {{"references", {"R1"}}, {"allow_pin_moves", true}},
       {{"R1.1", {"+5V", "unconnected-(R1-Pad1)"}},
        {"R1.2", {"/sub/OUT", "unconnected-(R1-Pad2)"}},
        {"R2.1", {"/VIN", "unconnected-(R2-Pad1)"}}},
       {},
       "nethier",
       "sub.kicad_sch"},
      // The sheet is placed as A and B, its R1 shown as R101 and R201; its
      // power symbol names the net the root's R3 is on through the sheet
      // pins IN, and the root's power symbol the nets of R102 and R202
      // through the pins REF.
      {"a power symbol's value on a sheet placed twice", "edit_schematic_component",
       {{"reference", "#PWR01"}, {"value", "+3V3"}},
       {{"R101.1", {"+5V", "+3V3"}}, {"R201.1", {"+5V", "+3V3"}}, {"R3.1", {"+5V", "+3V3"}}},
       {},
       "netall",
       "sub.kicad_sch"},
      {"a power symbol moved off its wire on a sheet placed twice", "move_schematic_component",
       {{"reference", "#PWR01"}, {"x", 114.3}, {"y", 92.71}},
       {{"R101.1", {"+5V", "/VIN"}}, {"R201.1", {"+5V", "/VIN"}}, {"R3.1", {"+5V", "/VIN"}}},
       {},
       "netall",
       "sub.kicad_sch"},
      {"a power symbol's value in the root above a sheet placed twice", "edit_schematic_component",
       {{"reference", "#PWR02"}, {"value", "+24V"}},
       {{"R102.1", {"+12V", "+24V"}}, {"R202.1", {"+12V", "+24V"}}},
       {},
       "netall",
       "netall.kicad_sch"},
      {"a part turned off its wires on a sheet placed twice", "rotate_schematic_component",
       {{"reference", "R101"}, {"rotation", 90}},
       {{"R101.1", {"+5V", "unconnected-(R101-Pad1)"}},
        {"R101.2", {"/A/OUT", "unconnected-(R101-Pad2)"}},
        {"R201.1", {"+5V", "unconnected-(R201-Pad1)"}},
        {"R201.2", {"/B/OUT", "unconnected-(R201-Pad2)"}}},
       {},
       "netall",
       "sub.kicad_sch"},
      // The sheet's U101 is unit 1 in the use A and unit 2 in the use B,
      // whose pins 1 and 2 stand where the wire of REF ends.
      {"a power symbol's value in the root above a sheet showing a unit per use", "edit_schematic_component",
       {{"reference", "#PWR02"}, {"value", "+24V"}},
       {{"R102.1", {"+12V", "+24V"}},
        {"R202.1", {"+12V", "+24V"}},
        {"U101.1", {"+12V", "+24V"}},
        {"U101.2", {"+12V", "+24V"}}},
       {},
       "netunits",
       "netunits.kicad_sch"},
      // R202 is R102's symbol as the sheet B shows it.
      {"a rename in the second use of a sheet placed twice", "edit_schematic_component",
       {{"reference", "R202"}, {"new_reference", "R209"}},
       {{"R209.2", {"unconnected-(R202-Pad2)", "unconnected-(R209-Pad2)"}}},
       {{"R209", "R202"}},
       "netall",
       "sub.kicad_sch"},
      // The same design in KiCad 6's format: the sheet's parts show R? and
      // #PWR?, and the root's table gives each use its designators.
      {"a power symbol moved off its wire on a KiCad 6 sheet placed twice", "move_schematic_component",
       {{"reference", "#PWR01"}, {"x", 114.3}, {"y", 92.71}},
       {{"R101.1", {"+5V", "/VIN"}}, {"R201.1", {"+5V", "/VIN"}}, {"R3.1", {"+5V", "/VIN"}}},
       {},
       "netall6",
       "sub.kicad_sch"},
      {"a power symbol moved off its wire in a KiCad 6 root above a sheet placed twice", "move_schematic_component",
       {{"reference", "#PWR02"}, {"x", 96.52}, {"y", 55.88}},
       {{"R102.1", {"+12V", "/A/REF"}}, {"R202.1", {"+12V", "/A/REF"}}},
       {},
       "netall6",
       "netall6.kicad_sch"},
      {"a rename in the second use of a KiCad 6 sheet placed twice", "edit_schematic_component",
       {{"reference", "R202"}, {"new_reference", "R209"}},
       {{"R209.2", {"unconnected-(R202-Pad2)", "unconnected-(R209-Pad2)"}}},
       {{"R209", "R202"}},
       "netall6",
       "sub.kicad_sch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + kit::name_of(kicad.version));
    const fs::path dir = copy(kFixtures / c.design, std::string(c.design) + "-" + std::to_string(&c - cases.data()));
    // KiCad's netlist is of the design, read from its root.
    const fs::path root = dir / (std::string(c.design) + ".kicad_sch");
    const auto before = kicad_tools::pin_nets(kicad, root);
    json args = c.args;
    args["schematic"] = (dir / c.sheet).string();
    const json answer = rig.ok(c.tool, args);
    const auto after = kicad_tools::pin_nets(kicad, root);
    EXPECT_EQ(kicad_changes(before, after, c.renamed), c.changes) << "KiCad's netlists";
    EXPECT_EQ(answered_changes(answer), c.changes) << answer.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, ConnectionChanges, TOLVANE_KICAD_VERSIONS);

}  // namespace
