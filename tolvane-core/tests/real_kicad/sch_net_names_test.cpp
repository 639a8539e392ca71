// Net names as KiCad's netlist gives them, pin by pin, on every demo of both
// KiCad versions and on the small designs of fixtures/net_naming:
// get_component_nets on the sheet file of each part against
// `kicad-cli sch export netlist`; and the unconnected pins of
// find_orphan_items and validate_component_connections against KiCad's ERC.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../support/tool_context.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_core/tool/handler.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
using namespace tolvane;

namespace {

class DemoNets : public ::testing::TestWithParam<kit::Version> {
 protected:
  void SetUp() override {
    ctx_ = tolvane::test::tool_context({"sch_analysis", "sch_batch"});
    // The KiCad that names the nets is the one judging them.
    machine_major_ = core::found_kicad_major();
    core::set_found_kicad_major_for_testing(GetParam() == kit::Version::kicad10 ? 10 : 9);
  }
  void TearDown() override { core::set_found_kicad_major_for_testing(machine_major_); }

  std::optional<core::json> call(const std::string& tool, core::json args) {
    core::CallToolResult r = core::serve_tool_call(ctx_, core::CallToolParams{tool, std::move(args)});
    if (r.is_error || !r.first_text()) return std::nullopt;
    core::json answer = core::json::parse(*r.first_text(), nullptr, false);
    if (answer.is_discarded()) return std::nullopt;
    return answer;
  }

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

  struct PinFigures {
    std::size_t pins = 0, agreeing = 0;
  };

  // Compares the net name of every pin KiCad's netlist of the design at
  // `root` lists with the one get_component_nets gives for its part on its
  // sheet; each pin named otherwise adds a line to `disagreements`.
  PinFigures judge_names(const kit::Kicad& kicad, const fs::path& root, const std::string& design,
                         std::vector<std::string>& disagreements) {
    PinFigures out;
    auto netlist = kit::netlist(kicad, root);
    EXPECT_TRUE(netlist) << design << ": " << (netlist ? std::string() : netlist.error());
    if (!netlist) return out;
    const std::map<std::string, std::string> kicad_net = netlist->pin_net();
    const std::map<std::string, fs::path> files = sheet_files(*netlist, root.parent_path());
    std::set<fs::path> design_files;
    for (const auto& [name, file] : files) design_files.insert(file);
    // The pins get_component_nets gives a part on one sheet file: pin number
    // -> the nets it names.
    auto pins_on = [&](const fs::path& file, const std::string& ref, std::map<std::string, std::set<std::string>>& ours) {
      const auto answer = call("get_component_nets", {{"schematic", file.string()}, {"reference", ref}});
      if (!answer) return;
      for (const core::json& p : (*answer)["pins"]) {
        // KiCad's netlist writes a pin numbered "~" with no number.
        std::string number = p["pin"].get<std::string>();
        if (number == "~") number.clear();
        ours[number].insert(p["net"].is_string() ? p["net"].get<std::string>() : "(none)");
      }
    };
    for (const kit::NetlistComponent& c : netlist->components) {
      auto file = files.find(c.sheet_path);
      if (file == files.end()) continue;
      std::map<std::string, std::set<std::string>> ours;
      pins_on(file->second, c.ref, ours);
      // The units of a part may stand on other sheets than the one the
      // netlist names it under: their pins are answered there.
      bool missing = false;
      for (auto it = kicad_net.lower_bound(c.ref + "."); it != kicad_net.end() && it->first.starts_with(c.ref + ".");
           ++it)
        missing = missing || !ours.contains(it->first.substr(c.ref.size() + 1));
      if (missing)
        for (const fs::path& other : design_files)
          if (other != file->second) pins_on(other, c.ref, ours);
      for (auto it = kicad_net.lower_bound(c.ref + "."); it != kicad_net.end() && it->first.starts_with(c.ref + ".");
           ++it) {
        const std::string pin = it->first.substr(c.ref.size() + 1);
        ++out.pins;
        const auto mine = ours.find(pin);
        if (mine != ours.end() && mine->second.contains(it->second)) {
          ++out.agreeing;
          continue;
        }
        disagreements.push_back(design + " " + c.sheet_path + " " + it->first + ": KiCad '" + it->second + "', ours '" +
                                (mine == ours.end() ? std::string("(no row)") : *mine->second.begin()) + "'");
      }
    }
    return out;
  }

  std::shared_ptr<core::ServerContext> ctx_;
  std::optional<int> machine_major_;
};

// Every pin KiCad's netlist of the design at `root` lists is on the net of
// KiCad's name in the answer of get_component_nets for its part on its sheet.
TEST_P(DemoNets, EveryPinIsNamedAsKicadNamesItsNet) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  PinFigures all;
  std::vector<std::string> disagreements;
  for (const std::string& demo : kit::demo_projects(kicad)) {
    const fs::path folder = kit::copy_demo(kicad, demo, dir.path());
    auto root = kit::root_schematic(folder);
    ASSERT_TRUE(root) << demo;
    const PinFigures figures = judge_names(kicad, *root, demo, disagreements);
    std::printf("%-32s %5zu of %5zu pins named as KiCad names them\n", demo.c_str(), figures.agreeing, figures.pins);
    all.pins += figures.pins;
    all.agreeing += figures.agreeing;
  }
  std::printf("all demos: %zu of %zu pins (%.1f%%)\n", all.agreeing, all.pins,
              all.pins ? 100.0 * all.agreeing / all.pins : 0.0);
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
    const PinFigures figures = judge_names(kicad, *root, entry.path().filename().string(), disagreements);
    EXPECT_GT(figures.pins, 0u) << folder;
    ++designs;
  }
  EXPECT_GT(designs, 0u);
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
    auto netlist = kit::netlist(kicad, *root);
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
    for (const auto& [name, file] : sheet_files(*netlist, root->parent_path())) files.insert(file.string());
    for (const std::string& file : files) {
      for (const auto& [tool, key] : {std::pair{"find_orphan_items", "orphans"},
                                      std::pair{"validate_component_connections", "unconnected_pins"}}) {
        const auto answer = call(tool, {{"schematic", file}});
        ASSERT_TRUE(answer) << demo << " " << tool << " " << file;
        for (const core::json& row : (*answer)[key]) {
          if (row.contains("type") && row["type"] != "unconnected_pin") continue;
          const std::string ref = row["reference"].get<std::string>();
          if (ref.starts_with('#')) continue;
          const std::string pin = ref + "." + row["pin"].get<std::string>();
          // A sheet placed twice lists its parts under its own References;
          // KiCad's ERC names them per use: count a part KiCad lists under
          // any reference as KiCad's finding.
          if (erc_unconnected.contains(pin) || !netlist->component(ref)) continue;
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
