// What a schematic means is what KiCad's netlist says: the sheet nets of the
// connectivity model, pin by pin, against KiCad's netlist of every demo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/schematic/pin_nets.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"
#include "../support/tool_call.hpp"
#include "kicad_netlist_names.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
using namespace tolvane;

namespace {

bool connectivity_default_named(const std::string& net) {
  return net.starts_with("Net-(") || net.starts_with("unconnected-(");
}

using ConnectivityBusAliases = std::map<std::string, std::vector<std::string>>;

// The (bus_alias "NAME" (members ...)) of every schematic of the folder.
ConnectivityBusAliases connectivity_bus_aliases(const fs::path& folder) {
  ConnectivityBusAliases out;
  for (const fs::path& file : kit::schematic_files(folder)) {
    auto document = sexp::load_sexp_document(file);
    if (!document) continue;
    for (sexp::SexpNode alias : sexp::sexp_children_named(document->root(), "bus_alias")) {
      auto name = alias.element(1);
      auto members = sexp::sexp_find_child(alias, "members");
      if (!name || !name->is_text() || !members) continue;
      std::vector<std::string>& list = out[std::string(name->text())];
      for (sexp::SexpNode m : *members)
        if (m.is_text() && m.text() != "members") list.emplace_back(m.text());
    }
  }
  return out;
}

// The member names of a bus label: "D[0..3]" gives D0 to D3, "USB{DP DN}"
// gives USB.DP and USB.DN (members may be vectors, or aliases of members).
std::vector<std::string> connectivity_bus_members(const std::string& bus, const ConnectivityBusAliases& aliases) {
  std::vector<std::string> out;
  auto vector_members = [&](const std::string& prefix, const std::string& text) {
    if (auto alias = aliases.find(text); alias != aliases.end()) {
      for (const std::string& m : alias->second) out.push_back(prefix + m);
      return;
    }
    auto open = text.find('['), dots = text.find("..");
    if (open == std::string::npos || dots == std::string::npos || text.back() != ']') {
      out.push_back(prefix + text);
      return;
    }
    const std::string stem = text.substr(0, open);
    const int a = std::atoi(text.c_str() + open + 1), b = std::atoi(text.c_str() + dots + 2);
    for (int i = std::min(a, b); i <= std::max(a, b); ++i) out.push_back(prefix + stem + std::to_string(i));
  };
  auto brace = bus.find('{');
  if (brace == std::string::npos || bus.back() != '}') {
    if (bus.find('[') != std::string::npos) vector_members("", bus);
    return out;
  }
  const std::string group = bus.substr(0, brace);
  // Members are parted by blanks or commas.
  std::string inner = bus.substr(brace + 1, bus.size() - brace - 2);
  std::replace(inner.begin(), inner.end(), ',', ' ');
  std::istringstream members(inner);
  for (std::string m; members >> m;) vector_members(group.empty() ? "" : group + ".", m);
  return out;
}

struct DemoAgreement {
  std::size_t pins = 0;
  std::size_t agreeing = 0;
  // Pins that agree only once nets that this sheet hands on to other sheets
  // are taken as joined there (KiCad joins them across the hierarchy).
  std::size_t agreeing_across_sheets = 0;
  std::vector<std::string> disagreements;
  // Pins whose get_component_nets net is not the sheet net's name.
  std::size_t tool_disagreeing = 0;
};

using ConnectivityRoot = std::pair<std::int64_t, std::int64_t>;

// The nets get_component_nets gives the pins of a part of a sheet file: pin
// number -> every net it names for that number (a pin shared by the units is
// listed once per unit).
using ConnectivityToolNets =
    std::function<std::map<std::string, std::set<std::string>>(const fs::path& file, const std::string& reference)>;

// One pin of one sheet instance, as both sides see it.
struct InstancePin {
  std::string ref_pin;  // "C301.1"
  ConnectivityRoot root;
  std::string ours;    // the sheet net's name
  std::string kicads;  // KiCad's net name
  bool tool_agrees = true;  // get_component_nets names `ours`
};

// Whether KiCad's name is the sheet net's: the same text, the text under the
// instance's path (a name local to the sheet), or the same text placed on
// another sheet, which then names the net KiCad-wide ("/DQ0" for the bus
// member DQ0 of a sub-sheet). The sheet net's text is compared as KiCad's
// netlist writes it inside a name, a '/' of a label as "{slash}".
bool connectivity_same_name(const std::string& kicads, const std::string& sheet_text, const std::string& path) {
  const std::string ours = core::netlist_name_text(sheet_text);
  return kicads == ours || kicads == path + ours || kicads.ends_with("/" + ours);
}

// Every pin of every sheet instance of the demo that KiCad's netlist lists,
// against the sheet net of its file. A pin agrees when, within its sheet
// instance, the same pins share its net on both sides, and the net's name is
// KiCad's. KiCad also joins nets across sheets: through hierarchical labels
// and sheet pins (with the members of the buses they carry) and global
// names. A pin whose KiCad net is a union of such sheet nets, named like one
// of them or from another sheet, agrees across sheets; the one-file model
// cannot see the other sheet.
//
// get_component_nets answers for the same file and reference with the same
// names: a pin it names otherwise disagrees.
DemoAgreement compare_demo(const kit::Netlist& netlist, const fs::path& folder, const ConnectivityToolNets& tool_nets) {
  DemoAgreement out;
  const std::map<std::string, std::string> kicad_net = netlist.pin_net();
  const ConnectivityBusAliases aliases = connectivity_bus_aliases(folder);
  std::map<std::string, std::vector<const kit::NetlistSheet*>> sheets_of_file;
  for (const auto& sheet : netlist.sheets) sheets_of_file[sheet.source].push_back(&sheet);
  // KiCad 9 names a sheet's file without its folder: find it by name then.
  const std::vector<fs::path> files = kit::schematic_files(folder);

  for (const auto& [source, sheets] : sheets_of_file) {
    fs::path file = folder / source;
    if (!fs::exists(file))
      for (const fs::path& f : files)
        if (f.filename() == fs::path(source).filename()) file = f;
    auto document = sexp::load_sexp_document(file);
    if (!document) {
      out.disagreements.push_back(source + ": " + document.error().message());
      continue;
    }
    const sexp::SexpNode root = document->root();
    const auto wires = sexp::read_wires(root);
    const auto labels = sexp::collect_net_labels(root);
    core::SchematicConnectivity model = core::build_sch_connectivity(root, wires, labels);
    auto root_at = [&](double x, double y) {
      core::PointKey r = core::connectivity_find_root(model, core::schematic_point_key(x, y));
      return ConnectivityRoot{r.x, r.y};
    };
    // The sheet nets that go on beyond this sheet.
    std::set<ConnectivityRoot> crossing;
    std::set<std::string> handed_on;  // names carried across by hierarchical labels and sheet pins
    for (const auto& l : labels) {
      if (l.kind == sexp::LabelKind::local) continue;
      crossing.insert(root_at(l.x, l.y));
      if (l.kind == sexp::LabelKind::hierarchical)
        for (std::string& m : connectivity_bus_members(core::net_text_of(l.text), aliases))
          handed_on.insert(std::move(m));
    }
    for (const auto& p : sexp::read_sheet_pins(root)) {
      crossing.insert(root_at(p.at.x, p.at.y));
      for (std::string& m : connectivity_bus_members(core::net_text_of(p.name), aliases))
        handed_on.insert(std::move(m));
    }
    for (const auto& l : labels)
      if (handed_on.contains(core::net_text_of(l.text))) crossing.insert(root_at(l.x, l.y));

    for (const kit::NetlistSheet* sheet : sheets) {
      std::map<std::string, const kit::NetlistComponent*> comps;  // symbol UUID -> KiCad component
      for (const auto& c : netlist.components)
        if (c.sheet_path == sheet->name)
          for (const auto& u : c.tstamps) comps[u] = &c;
      const std::string& path = sheet->name;
      const core::SheetPinNets nets = core::sheet_pin_nets(root, model, [&](const core::PlacedSymbolPins& p) {
        if (p.symbol.uuid)
          if (auto c = comps.find(*p.symbol.uuid); c != comps.end()) return c->second->ref;
        return p.symbol.reference;
      });
      std::vector<InstancePin> pins;
      std::map<ConnectivityRoot, std::string> name_of;
      for (std::size_t s = 0; s < nets.symbols.size(); ++s) {
        const auto& placed = nets.symbols[s];
        if (!placed.symbol.uuid) continue;
        auto c = comps.find(*placed.symbol.uuid);
        if (c == comps.end()) continue;
        for (std::size_t p = 0; p < placed.pins.size(); ++p) {
          const std::string ref_pin = c->second->ref + "." + placed.pins[p].number;
          auto k = kicad_net.find(ref_pin);
          if (k == kicad_net.end()) continue;
          // A pin of type no_connect is on a net of its own, no point's of
          // the model: it stands alone under a key of its own.
          const std::string& own = nets.own_nets[s][p];
          const core::PointKey r =
              own.empty() ? nets.roots[s][p]
                          : core::PointKey{std::numeric_limits<std::int64_t>::min(), std::int64_t(pins.size())};
          const std::string ours = own.empty() ? core::sheet_net_name(model, nets, r).value_or("(none)") : own;
          const auto told = tool_nets(file, c->second->ref);
          const auto t = told.find(placed.pins[p].number);
          const bool tool_agrees = t != told.end() && t->second.contains(ours);
          if (!tool_agrees) {
            out.disagreements.push_back(source + " " + path + " " + ref_pin + ": get_component_nets " +
                                        (t == told.end() ? std::string("(no row)") : *t->second.begin()) +
                                        ", the sheet's nets " + ours);
            ++out.tool_disagreeing;
          }
          name_of[{r.x, r.y}] = ours;
          pins.push_back(InstancePin{ref_pin, {r.x, r.y}, ours, k->second, tool_agrees});
        }
      }
      std::map<std::string, std::set<std::string>> kicad_class;
      std::map<ConnectivityRoot, std::set<std::string>> our_class;
      std::map<std::string, std::set<ConnectivityRoot>> our_nets_in;  // KiCad net -> our nets of its pins
      for (const auto& p : pins) {
        kicad_class[p.kicads].insert(p.ref_pin);
        our_class[p.root].insert(p.ref_pin);
        our_nets_in[p.kicads].insert(p.root);
      }
      for (const auto& p : pins) {
        ++out.pins;
        if (!p.tool_agrees) continue;  // counted among the disagreements already
        const bool same_pins = kicad_class[p.kicads] == our_class[p.root];
        const bool crosses = crossing.contains(p.root);
        if (same_pins && connectivity_same_name(p.kicads, p.ours, path)) {
          ++out.agreeing;
          continue;
        }
        // KiCad's net is made of whole sheet nets that all go on to other
        // sheets, and is named after one of them or from elsewhere.
        bool unions_crossing = true, named = !connectivity_default_named(p.kicads);
        std::size_t covered = 0;
        for (const ConnectivityRoot& r : our_nets_in[p.kicads]) {
          unions_crossing = unions_crossing && crossing.contains(r);
          covered += our_class[r].size();
          named = named || connectivity_same_name(p.kicads, name_of[r], path);
        }
        const bool whole = covered == kicad_class[p.kicads].size();
        if (crosses && unions_crossing && whole && named) {
          ++out.agreeing_across_sheets;
          continue;
        }
        std::ostringstream line;
        line << source << " " << path << " " << p.ref_pin << ": KiCad " << p.kicads << ", ours " << p.ours
             << (same_pins ? "" : " (other pins)");
        out.disagreements.push_back(line.str());
      }
    }
  }
  return out;
}

class SheetNetsAgainstKicad : public ::testing::TestWithParam<kit::Version> {
 protected:
  void SetUp() override {
    tools_.emplace(std::initializer_list<std::string_view>{"sch_analysis"});
  }
  // get_component_nets of each part once.
  ConnectivityToolNets tool_nets() {
    return [this](const fs::path& file, const std::string& reference) {
      auto& cached = tool_cache_[{file.string(), reference}];
      if (cached) return *cached;
      cached.emplace();
      core::CallToolResult r =
          tools_->call("get_component_nets", core::json{{"schematic", file.string()}, {"reference", reference}});
      if (r.is_error || !r.first_text()) return *cached;
      const core::json answer = core::json::parse(*r.first_text(), nullptr, false);
      if (answer.is_object() && answer.contains("pins"))
        for (const core::json& p : answer["pins"]) {
          // KiCad's name, and the sheet's own beside it where that differs.
          auto& names = (*cached)[p["pin"].get<std::string>()];
          names.insert(p["net"].is_string() ? p["net"].get<std::string>() : "(none)");
          if (p.contains("sheet_net")) names.insert(p["sheet_net"].get<std::string>());
        }
      return *cached;
    };
  }
  std::optional<tolvane::test::ToolCall> tools_;
  std::map<std::pair<std::string, std::string>, std::optional<std::map<std::string, std::set<std::string>>>>
      tool_cache_;
};

// Every pin of every demo schematic on the net KiCad puts it on.
TEST_P(SheetNetsAgainstKicad, EveryDemoPinIsOnKicadsNet) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  std::size_t pins = 0, agreeing = 0, across = 0, tool_disagreeing = 0;
  std::vector<std::string> all;
  for (const std::string& demo : kit::demo_projects(kicad)) {
    const fs::path folder = kit::copy_demo(kicad, demo, dir.path());
    auto root = kit::root_schematic(folder);
    ASSERT_TRUE(root) << demo;
    auto netlist = kicad_names::spelled_netlist(kicad, *root);
    ASSERT_TRUE(netlist) << demo << ": " << netlist.error();
    DemoAgreement a = compare_demo(*netlist, folder, tool_nets());
    std::printf("%-32s %5zu of %5zu pins agree (%zu of them across sheets)\n", demo.c_str(),
                a.agreeing + a.agreeing_across_sheets, a.pins, a.agreeing_across_sheets);
    pins += a.pins;
    agreeing += a.agreeing + a.agreeing_across_sheets;
    across += a.agreeing_across_sheets;
    tool_disagreeing += a.tool_disagreeing;
    for (auto& d : a.disagreements) all.push_back(demo + ": " + d);
  }
  std::printf("all demos: %zu of %zu pins agree (%.1f%%), %zu of them across sheets; get_component_nets names "
              "%zu of them otherwise\n",
              agreeing, pins, pins ? 100.0 * agreeing / pins : 0.0, across, tool_disagreeing);
  std::string shown;
  for (std::size_t i = 0; i < all.size() && i < 60; ++i) shown += all[i] + "\n";
  EXPECT_TRUE(all.empty()) << all.size() << " pins disagree:\n" << shown;
}

INSTANTIATE_TEST_SUITE_P(Versions, SheetNetsAgainstKicad, TOLVANE_KICAD_VERSIONS);

}  // namespace
