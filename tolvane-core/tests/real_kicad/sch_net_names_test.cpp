// Net names as KiCad's netlist gives them, pin by pin, on every demo of both
// KiCad versions (the simulation demos among them) and on the small designs of
// fixtures/net_naming: get_component_nets, get_pin_connections and
// get_pin_net_name on the sheet file of each part against
// `kicad-cli sch export netlist` (its own format's names, escapes kept), and
// each net asked by KiCad's name of every sheet file (get_net_connections,
// get_net_components) answering the pins KiCad puts on it there, and
// get_connected_items reaching only those; and
// the unconnected pins of find_orphan_items and
// validate_component_connections against KiCad's ERC.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "../support/tool_context.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_core/schematic/part_nets.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"
#include "kicad_netlist_names.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
using namespace tolvane;

namespace {

class DemoNets : public kicad_names::NetToolsUnderKicad {
 protected:
  DemoNets() : NetToolsUnderKicad({"sch_analysis", "sch_batch"}) {}

  // The sheet file of each sheet instance, as the netlist names them.
  static std::map<std::string, fs::path> sheet_files(const kit::Netlist& netlist, const fs::path& folder) {
    std::map<std::string, fs::path> out;
    const std::vector<fs::path> files = kit::schematic_files(folder);
    for (const kit::NetlistSheet& sheet : netlist.sheets) {
      fs::path file = folder / sheet.source;
      // KiCad 9 names a sheet's file without its folder: find it by name.
      if (!fs::exists(file))
        for (const fs::path& f : files)
          if (f.filename() == fs::path(sheet.source).filename()) file = f;
      out[sheet.name] = file;
    }
    return out;
  }

  // KiCad's netlist of the design at `root`, exported once per process and
  // design name for the cases that judge by it (a demo's copies in other
  // folders mean the same).
  static std::expected<const kit::Netlist*, std::string> netlist_of(const kit::Kicad& kicad, const fs::path& root,
                                                                    const std::string& design) {
    static std::map<std::pair<int, std::string>, kit::Netlist> exported;
    const std::pair key{kicad.major, design};
    if (auto found = exported.find(key); found != exported.end()) return &found->second;
    auto netlist = kicad_names::spelled_netlist(kicad, root);
    if (!netlist) return std::unexpected(netlist.error());
    return &exported.emplace(key, std::move(*netlist)).first->second;
  }

  struct PinFigures {
    std::size_t pins = 0, agreeing = 0;
    // Pins asked of each tool through the tool-call pipeline.
    std::size_t called = 0;
    std::size_t demos = 0;
    // Nets asked by name of a sheet file, each spelling once.
    std::size_t nets = 0;
  };

  // Compares the net name of every pin KiCad's netlist of the design at
  // `root` lists with the one each of get_component_nets, get_pin_connections
  // and get_pin_net_name gives for its part on its sheet; each pin named
  // otherwise adds a line to `disagreements`.
  //
  // The three tools name a part by a reference of one use of its sheet (a
  // sheet placed twice shows C201 in one use, C301 in the other) and answer
  // for that use: each part of the netlist is asked by its own reference on
  // the file of its sheet. They are one engine (SheetPartNets) behind their
  // arguments, and a tool call reads the whole design to name the nets, so
  // the engine answers for every part, each sheet read once, and the tools
  // themselves are called on one part of every sheet file.
  PinFigures judge_names(const kit::Kicad& kicad, const fs::path& root, const std::string& design,
                         std::vector<std::string>& disagreements) {
    PinFigures out;
    auto exported = netlist_of(kicad, root, design);
    EXPECT_TRUE(exported) << design << ": " << (exported ? std::string() : exported.error());
    if (!exported) return out;
    const kit::Netlist* netlist = *exported;
    const std::map<std::string, std::string> kicad_net = netlist->pin_net();
    // KiCad lists each pin whose number is empty as a pin of its own, on a
    // net of its own: those of a part are judged by the names of them all
    // ("U1." -> KiCad's names, sorted), as no number tells them apart.
    std::map<std::string, std::vector<std::string>> unnumbered;
    for (const kit::NetlistNet& net : netlist->nets)
      for (const kit::NetlistNode& node : net.nodes)
        if (node.pin.empty()) unnumbered[node.ref + "."].push_back(net.name);
    std::erase_if(unnumbered, [](const auto& pins) { return pins.second.size() < 2; });
    for (auto& [pin, names] : unnumbered) std::sort(names.begin(), names.end());
    auto sorted = [](std::vector<std::string> names) {
      std::sort(names.begin(), names.end());
      return names;
    };
    auto joined = [](const std::vector<std::string>& names) {
      std::string out;
      for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
      return out;
    };
    const std::map<std::string, fs::path> files = sheet_files(*netlist, root.parent_path());
    std::set<fs::path> design_files;
    for (const auto& [name, file] : files) design_files.insert(file);
    std::map<fs::path, core::SheetPartNets> sheets;
    // Each answer's pins: KiCad's pin number (a pin numbered "~" has none in
    // KiCad's netlist) -> the tool's number and the net of every row.
    struct Rows {
      std::string number;
      std::vector<std::string> nets;
    };
    using Answer = std::map<std::string, Rows>;
    // The number KiCad's netlist lists a pin by: it reads "~" as none and
    // each space of a number as "_".
    auto kicad_number = [](std::string number) {
      if (number == "~") return std::string();
      std::replace(number.begin(), number.end(), ' ', '_');
      return number;
    };
    auto net_text = [](const std::optional<std::string>& net) { return net ? *net : std::string("(none)"); };
    // The pins each sheet file shows, as KiCad's netlist lists them: "R1.2".
    std::map<fs::path, std::set<std::string>> pins_of_file;
    auto engine_of = [&](const fs::path& file) -> core::SheetPartNets* {
      auto sheet = sheets.find(file);
      if (sheet == sheets.end()) {
        auto loaded = core::SheetPartNets::load(file);
        EXPECT_TRUE(loaded) << file << ": " << (loaded ? std::string() : loaded.error().message());
        if (!loaded) return nullptr;
        sheet = sheets.emplace(file, std::move(*loaded)).first;
      }
      return &sheet->second;
    };
    auto engine_pins = [&](const fs::path& file, const std::string& ref, Answer& answer) {
      core::SheetPartNets* sheet = engine_of(file);
      if (!sheet) return;
      for (const core::SheetPartPin& pin : sheet->part(ref).pins) {
        Rows& rows = answer[kicad_number(pin.pin->number)];
        rows.number = pin.pin->number;
        rows.nets.push_back(net_text(pin.net.name));
        pins_of_file[file].insert(ref + "." + kicad_number(pin.pin->number));
      }
    };
    auto kicad_pins = [&](const std::string& ref) {
      std::vector<std::pair<std::string, std::string>> pins;  // pin -> KiCad's net
      for (auto it = kicad_net.lower_bound(ref + "."); it != kicad_net.end() && it->first.starts_with(ref + "."); ++it)
        pins.emplace_back(it->first.substr(ref.size() + 1), it->second);
      return pins;
    };
    auto disagree = [&](const kit::NetlistComponent& c, const std::string& pin, const std::string& kicad_name,
                        const std::string& tool, const std::string& ours) {
      disagreements.push_back(design + " " + c.sheet_path + " " + c.ref + "." + pin + " " + tool + ": KiCad '" +
                              kicad_name + "', ours '" + ours + "'");
    };
    // Per sheet file, the part whose tools are called: one of the last use
    // KiCad lists, where a sheet is placed more than once, with the fewest
    // pins there.
    std::map<fs::path, const kit::NetlistComponent*> called;
    std::map<std::string, long> sheet_order;
    for (const kit::NetlistSheet& sheet : netlist->sheets) sheet_order.emplace(sheet.name, sheet_order.size());
    for (const kit::NetlistComponent& c : netlist->components) {
      auto file = files.find(c.sheet_path);
      const auto pins = kicad_pins(c.ref);
      if (file == files.end()) {
        for (const auto& [pin, kicad_name] : pins) disagree(c, pin, kicad_name, "all three", "(no sheet file)");
        out.pins += pins.size();
        continue;
      }
      Answer ours;
      engine_pins(file->second, c.ref, ours);
      // The units of a part may stand on other sheets than the one the
      // netlist names it under: their pins are answered there.
      bool missing = false;
      for (const auto& [pin, net] : pins) missing = missing || !ours.contains(pin);
      if (missing) {
        for (const fs::path& other : design_files)
          if (other != file->second) engine_pins(other, c.ref, ours);
      } else if (!pins.empty()) {
        const kit::NetlistComponent*& pick = called[file->second];
        auto rank = [&](const kit::NetlistComponent& k) {
          return std::pair{-sheet_order.at(k.sheet_path), kicad_pins(k.ref).size()};
        };
        if (!pick || rank(c) < rank(*pick)) pick = &c;
      }
      for (const auto& [pin, kicad_name] : pins) {
        ++out.pins;
        const auto mine = ours.find(pin);
        if (mine == ours.end()) {
          disagree(c, pin, kicad_name, "all three", "(no pin)");
          continue;
        }
        if (auto all = unnumbered.find(c.ref + "." + pin); all != unnumbered.end()) {
          const bool agreeing = sorted(mine->second.nets) == all->second;
          if (!agreeing) disagree(c, pin, joined(all->second), "get_component_nets", joined(sorted(mine->second.nets)));
          out.agreeing += agreeing ? 1 : 0;
          continue;
        }
        bool agreeing = true;
        // get_component_nets lists the pins shared by every unit once per
        // unit: each row is on the pin's net.
        for (const std::string& net : mine->second.nets)
          if (net != kicad_name) {
            disagree(c, pin, kicad_name, "get_component_nets", net);
            agreeing = false;
            break;
          }
        // The pin queries answer the first unit that has the pin.
        if (agreeing && mine->second.nets.front() != kicad_name) {
          disagree(c, pin, kicad_name, "get_pin_connections", mine->second.nets.front());
          agreeing = false;
        }
        out.agreeing += agreeing ? 1 : 0;
      }
    }
    // Each net of KiCad's asked of each sheet file by its name (and with its
    // escapes written out): the pins answered are those of the file that
    // KiCad puts on the net, in every use, each under its use's reference.
    auto listed = [](const std::set<std::string>& pins) {
      std::string out;
      for (const std::string& p : pins) out += (out.empty() ? "" : " ") + p;
      return "[" + out + "]";
    };
    std::map<fs::path, std::map<std::string, std::set<std::string>>> expected;
    for (const auto& [file, pins] : pins_of_file)
      for (const std::string& pin : pins)
        if (auto net = kicad_net.find(pin); net != kicad_net.end()) expected[file][net->second].insert(pin);
    auto net_pins = [&](core::SheetPartNets& sheet, const std::string& name) {
      std::set<std::string> out;
      if (std::optional<core::SheetNet> net = sheet.net(name))
        for (const core::SheetNetPin& p : net->pins)
          if (!p.reference.starts_with('#')) out.insert(p.reference + "." + kicad_number(p.pin->number));
      return out;
    };
    auto net_disagree = [&](const fs::path& file, const std::string& net, const std::string& asked_as,
                            const std::string& tool, const std::set<std::string>& kicads,
                            const std::set<std::string>& ours) {
      disagreements.push_back(design + " " + file.filename().string() + " net '" + net + "' asked as '" + asked_as +
                              "' " + tool + ": KiCad " + listed(kicads) + ", ours " + listed(ours));
    };
    for (const auto& [file, nets] : expected) {
      core::SheetPartNets* sheet = engine_of(file);
      if (!sheet) continue;
      for (const auto& [net, kicads] : nets) {
        std::vector<std::string> spellings{net};
        if (net.find("{slash}") != std::string::npos) {
          std::string written = net;
          for (std::size_t at; (at = written.find("{slash}")) != std::string::npos;) written.replace(at, 7, "/");
          spellings.push_back(written);
        }
        for (const std::string& asked_as : spellings) {
          ++out.nets;
          if (const std::set<std::string> ours = net_pins(*sheet, asked_as); ours != kicads)
            net_disagree(file, net, asked_as, "the net's pins", kicads, ours);
        }
      }
    }

    // The tools themselves, through the tool-call pipeline.
    for (const auto& [file, c] : called) {
      const std::string ref = c->ref;
      // get_connected_items names the part's nets as KiCad does and reaches
      // only pins KiCad puts on them, each under its use's reference.
      if (const auto reached =
              tools_.answer("get_connected_items", {{"schematic", file.string()}, {"reference", ref}});
          !reached.is_error && reached.value.is_object()) {
        std::set<std::string> names, allowed, ours;
        for (const auto& [pin, net] : kicad_pins(ref)) {
          names.insert(net);
          allowed.insert(expected[file][net].begin(), expected[file][net].end());
        }
        for (const core::json& part : reached.value["connected_components"])
          for (const core::json& p : part["connected_pins"])
            if (!part["reference"].get<std::string>().starts_with('#'))
              ours.insert(part["reference"].get<std::string>() + "." + kicad_number(p["pin"].get<std::string>()));
        std::set<std::string> beyond;
        std::set_difference(ours.begin(), ours.end(), allowed.begin(), allowed.end(),
                            std::inserter(beyond, beyond.end()));
        if (!beyond.empty()) net_disagree(file, "*", ref, "get_connected_items reaches", allowed, beyond);
        for (const core::json& net : reached.value["nets"])
          if (!names.contains(net.get<std::string>())) disagree(*c, "*", listed(names), "get_connected_items", net);
      } else {
        disagree(*c, "*", "its nets", "get_connected_items", "(refused)");
      }
      const auto answer = tools_.answer("get_component_nets", {{"schematic", file.string()}, {"reference", ref}});
      if (answer.is_error || !answer.value.is_object()) {
        disagree(*c, "*", "its pins", "get_component_nets", "(refused)");
        continue;
      }
      Answer rows;
      for (const core::json& p : answer.value["pins"]) {
        Rows& r = rows[kicad_number(p["pin"].get<std::string>())];
        r.number = p["pin"].get<std::string>();
        r.nets.push_back(p["net"].is_string() ? p["net"].get<std::string>() : "(none)");
      }
      const auto pins = kicad_pins(ref);
      for (std::size_t i = 0; i < pins.size(); ++i) {
        const auto& [pin, kicad_name] = pins[i];
        const auto mine = rows.find(pin);
        if (mine == rows.end()) {
          disagree(*c, pin, kicad_name, "get_component_nets", "(no row)");
          continue;
        }
        if (auto all = unnumbered.find(ref + "." + pin); all != unnumbered.end()) {
          // The empty number names none of them: get_pin_net_name refuses it.
          if (sorted(mine->second.nets) != all->second)
            disagree(*c, pin, joined(all->second), "get_component_nets", joined(sorted(mine->second.nets)));
          continue;
        }
        for (const std::string& net : mine->second.nets)
          if (net != kicad_name) disagree(*c, pin, kicad_name, "get_component_nets", net);
        // Each call reads the design again: the first two pins and the last
        // two are asked.
        if (i >= 2 && i + 2 < pins.size()) continue;
        for (const char* tool : {"get_pin_connections", "get_pin_net_name"}) {
          ++out.called;
          const auto one = tools_.answer(
              tool, {{"schematic", file.string()}, {"reference", ref}, {"pin_number", mine->second.number}});
          const std::string net = one.is_error || !one.value.is_object() ? "(refused)"
                                  : one.value["net"].is_string()          ? one.value["net"].get<std::string>()
                                                                          : "(none)";
          if (net != kicad_name) disagree(*c, pin, kicad_name, tool, net);
        }
        // The pin's net by name, through the tools that take one.
        const std::set<std::string>& kicads = expected[file][kicad_name];
        for (const auto& [tool, key] : {std::pair{"get_net_connections", "pins"}, std::pair{"get_net_components", ""}}) {
          const auto answer = tools_.answer(tool, {{"schematic", file.string()}, {"net", kicad_name}});
          const bool answered = !answer.is_error && answer.value.is_object();
          std::set<std::string> ours;
          if (answered && std::string(key) == "pins") {
            for (const core::json& p : answer.value["pins"])
              ours.insert(p["reference"].get<std::string>() + "." + kicad_number(p["pin"].get<std::string>()));
          } else if (answered) {
            for (const core::json& part : answer.value["components"])
              for (const core::json& p : part["pins"])
                ours.insert(part["reference"].get<std::string>() + "." + kicad_number(p["pin"].get<std::string>()));
          }
          std::erase_if(ours, [](const std::string& p) { return p.starts_with('#'); });
          if (!answered || answer.value["net"] != kicad_name || ours != kicads)
            net_disagree(file, kicad_name, kicad_name, tool, kicads, ours);
        }
      }
    }
    return out;
  }
};

// Every pin KiCad's netlist of the design at `root` lists is on the net of
// KiCad's name in the answers of get_component_nets, get_pin_connections and
// get_pin_net_name for its part on its sheet, on every demo (the simulation
// demos among them).
TEST_P(DemoNets, EveryPinIsNamedAsKicadNamesItsNet) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  PinFigures all;
  std::vector<std::string> disagreements;
  for (const std::string& demo : kit::every_demo_project(kicad)) {
    // A demo of its own folder each ("simulation/ibis" beside its parent's).
    const fs::path into = dir.path() / std::to_string(all.demos++);
    fs::create_directories((into / demo).parent_path());
    const fs::path folder = kit::copy_demo(kicad, demo, into);
    auto root = kit::root_schematic(folder);
    ASSERT_TRUE(root) << demo;
    const PinFigures figures = judge_names(kicad, *root, demo, disagreements);
    fs::remove_all(into);
    std::printf("%-32s %5zu of %5zu pins named as KiCad names them, %4zu asked of each pin tool, %4zu nets by name\n",
                demo.c_str(), figures.agreeing, figures.pins, figures.called / 2, figures.nets);
    all.pins += figures.pins;
    all.agreeing += figures.agreeing;
    all.called += figures.called;
  }
  std::printf("all demos: %zu of %zu pins (%.1f%%); %zu pins asked of each pin tool\n", all.agreeing, all.pins,
              all.pins ? 100.0 * all.agreeing / all.pins : 0.0, all.called / 2);
  std::string shown;
  for (std::size_t i = 0; i < disagreements.size() && i < 60; ++i) shown += disagreements[i] + "\n";
  EXPECT_TRUE(disagreements.empty()) << disagreements.size() << " pins named otherwise:\n" << shown;
}

// The same on the small designs of fixtures/net_naming, each made to show
// one of KiCad's choices among names (buses through sheet pins).
TEST_P(DemoNets, FixturesAreNamedAsKicadNamesThem) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  std::vector<std::string> disagreements;
  std::size_t designs = 0;
  for (const auto& entry : fs::directory_iterator(fs::path(TOLVANE_TEST_FIXTURES) / "net_naming")) {
    const fs::path folder = dir.path() / entry.path().filename();
    fs::copy(entry.path(), folder, fs::copy_options::recursive);
    auto root = kit::root_schematic(folder);
    ASSERT_TRUE(root) << folder;
    const PinFigures figures =
        judge_names(kicad, *root, "net_naming/" + entry.path().filename().string(), disagreements);
    EXPECT_GT(figures.pins, 0u) << folder;
    ++designs;
  }
  EXPECT_GT(designs, 0u);
  std::string shown;
  for (const std::string& line : disagreements) shown += line + "\n";
  EXPECT_TRUE(disagreements.empty()) << disagreements.size() << " pins named otherwise:\n" << shown;
}

// Bus members whose names hold markup, joined through a bus's sheet pin, each
// design one of the KiCads' readings, every pin named as the KiCad at hand
// names it. KiCad 9 drops the markup of the members it reads out of a bus's
// text ("~{PRST}[0..1]" carries PRST0, which a label "~{PRST}0" is not);
// KiCad 10 keeps it; both take the members of a bus alias as written.
TEST_P(DemoNets, BusMembersWithMarkupAreNamedAsEachKicadNamesThem) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  struct Case {
    const char* design;  // under fixtures/bus_members
    const char* shows;
  };
  const std::vector<Case> cases{
      {"vector_wrapped_markup",
       "a vector in markup on both sides (~{RST[0..1]}, ~{PRST[0..1]}): KiCad 10 joins ~{RST0} to the parent's "
       "~{PRST0}; KiCad 9 joins neither label"},
      {"vector_stem_markup",
       "the parent's vector alone in markup (~{PRST}[0..1] at RST[0..1]): KiCad 9 names the sheet's RST0 /PRST0, "
       "apart from the label ~{PRST}0; KiCad 10 joins them as /~{PRST}0"},
      {"group_markup_member",
       "a group member in markup on both sides (~{RESET}): KiCad 9 joins the plain labels PHY.RESET and "
       "PARENT_PHY.RESET; KiCad 10 the sheet's PHY.~{RESET} under the parent's name"},
      {"group_markup_one_side",
       "markup on one side only (~{RESET} against RESET, DN against D_{N}): KiCad 9 joins the plain names; KiCad 10 "
       "none"},
      {"alias_markup_members",
       "an alias member in markup (~{RESET}) and a vector in markup among its members (~{RST}[0..1]): KiCad 9 keeps "
       "the first as written and drops the markup of the second"},
      {"global_label_child",
       "the sheet's members named by global labels: the global name wins where the member joins, and KiCad 9 leaves "
       "the parent's ~{RESET} apart"},
  };
  tolvane::test::TempDir dir;
  std::vector<std::string> disagreements;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.design) + ": " + c.shows);
    const fs::path folder = dir.path() / c.design;
    fs::copy(fs::path(TOLVANE_TEST_FIXTURES) / "bus_members" / c.design, folder, fs::copy_options::recursive);
    auto root = kit::root_schematic(folder);
    ASSERT_TRUE(root) << folder;
    const PinFigures figures = judge_names(kicad, *root, std::string("bus_members/") + c.design, disagreements);
    EXPECT_GE(figures.pins, 6u);
  }
  std::string shown;
  for (const std::string& line : disagreements) shown += line + "\n";
  EXPECT_TRUE(disagreements.empty()) << disagreements.size() << " pins named otherwise:\n" << shown;
}

// A pin that KiCad's ERC finds connected is not reported unconnected by
// find_orphan_items nor by validate_component_connections.
TEST_P(DemoNets, NoPinIsUnconnectedThatKicadsErcFindsConnected) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  std::vector<std::string> false_alarms;
  for (const std::string& demo : kit::demo_projects(kicad)) {
    const fs::path folder = kit::copy_demo(kicad, demo, dir.path());
    auto root = kit::root_schematic(folder);
    ASSERT_TRUE(root) << demo;
    auto netlist = netlist_of(kicad, *root, demo);
    ASSERT_TRUE(netlist) << demo << ": " << netlist.error();
    auto erc = kit::erc_report(kicad, *root);
    ASSERT_TRUE(erc) << demo << ": " << erc.error();
    // "Symbol U9 Pin 11 [VCC, Power input, Line]" -> U9.11.
    std::set<std::string> erc_unconnected;
    for (const core::json& sheet : (*erc)["sheets"])
      for (const core::json& v : sheet["violations"]) {
        if (v["type"] != "pin_not_connected") continue;
        for (const core::json& item : v["items"]) {
          const std::string d = item["description"].get<std::string>();
          const std::size_t sym = d.find("Symbol "), pin = d.find(" Pin ");
          if (sym == std::string::npos || pin == std::string::npos) continue;
          const std::size_t end = d.find(' ', pin + 5);
          erc_unconnected.insert(d.substr(sym + 7, pin - sym - 7) + "." + d.substr(pin + 5, end - pin - 5));
        }
      }
    std::set<std::string> files;
    for (const auto& [name, file] : sheet_files(**netlist, root->parent_path())) files.insert(file.string());
    for (const std::string& file : files) {
      for (const auto& [tool, key] : {std::pair{"find_orphan_items", "orphans"},
                                      std::pair{"validate_component_connections", "unconnected_pins"}}) {
        const auto answer = tools_.answer(tool, {{"schematic", file}});
        ASSERT_FALSE(answer.is_error) << demo << " " << tool << " " << file << ": " << answer.text;
        ASSERT_TRUE(answer.value.is_object()) << demo << " " << tool << " " << file << ": " << answer.text;
        for (const core::json& row : answer.value[key]) {
          if (row.contains("type") && row["type"] != "unconnected_pin") continue;
          const std::string ref = row["reference"].get<std::string>();
          if (ref.starts_with('#')) continue;
          const std::string pin = ref + "." + row["pin"].get<std::string>();
          // A sheet placed twice lists its parts under its own References;
          // KiCad's ERC names them per use: count a part KiCad lists under
          // any reference as KiCad's finding.
          if (erc_unconnected.contains(pin) || !(*netlist)->component(ref)) continue;
          false_alarms.push_back(demo + " " + tool + " " + pin + " (" + fs::path(file).filename().string() + ")");
        }
      }
    }
  }
  std::string shown;
  for (std::size_t i = 0; i < false_alarms.size() && i < 60; ++i) shown += false_alarms[i] + "\n";
  EXPECT_TRUE(false_alarms.empty()) << false_alarms.size() << " pins reported unconnected that KiCad's ERC finds "
                                    << "connected:\n"
                                    << shown;
}

INSTANTIATE_TEST_SUITE_P(Versions, DemoNets, TOLVANE_KICAD_VERSIONS);

}  // namespace
