// The nets of pins alone as the chosen KiCad's own netlist format names them,
// through get_component_nets, get_pin_net_name and the tools that take a
// net's name, and through the design graph's tools: those of unannotated parts
// ("R?"), of pins named "~" or with spaces or numbered "", of power symbols
// named otherwise than their pins, of bus aliases the project file keeps, of
// pins of type no_connect, and nets asked by another spelling.
//
// KiCad 10 tells an unannotated part's nets apart by a tag of the part's uuid
// ("unconnected-(R?-084287df-Pad1)"); KiCad 9 leaves the nets of such parts
// alone out of its netlist and names a net they share with numbered parts
// after those parts only. Two "R?" parts' pins list under one reference in
// both, so a pin is judged by the names KiCad gives the pins of that
// reference and number, counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "../support/tool_context.hpp"
#include "kicad_netlist_names.hpp"
#include "kicad_tools_support.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_sexp/netlist.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
using namespace tolvane;

namespace {

// (reference, pin) -> the names of the nets it is on, sorted: one per part.
using PinNames = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;

std::optional<sexp::KicadNetlist> kicad_netlist(const kit::Kicad& kicad, const fs::path& root) {
  auto read = kicad_names::sexpr_netlist(kicad, root);
  EXPECT_TRUE(read) << (read ? std::string() : read.error());
  if (!read) return std::nullopt;
  return std::move(*read);
}

PinNames pin_names(const sexp::KicadNetlist& netlist) {
  PinNames out;
  for (const sexp::NetlistNet& net : netlist.nets)
    for (const sexp::NetlistNode& node : net.nodes) out[{node.reference, node.pin}].push_back(net.name);
  for (auto& [pin, names] : out) std::sort(names.begin(), names.end());
  return out;
}

// Whether every name of `part` is in `whole`, as many times.
bool counted_in(std::vector<std::string> part, std::vector<std::string> whole) {
  std::sort(part.begin(), part.end());
  std::sort(whole.begin(), whole.end());
  return std::includes(whole.begin(), whole.end(), part.begin(), part.end());
}

std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
  return "[" + out + "]";
}

// query_nets asked for a net KiCad names: the row of that name must be
// there, with KiCad's count of its pins. The answer is given back.
core::json expect_listed_as_kicad(kicad_tools::ToolRig& rig, const fs::path& sheet, const sexp::NetlistNet& net) {
  const core::json found = rig.ok("query_nets", {{"schematic", sheet.string()}, {"name", net.name}, {"detail", true}});
  bool listed = false;
  for (const core::json& row : found.value("nets", core::json::array()))
    if (row["name"] == net.name) {
      listed = true;
      EXPECT_EQ(row["pins"], net.nodes.size()) << net.name;
    }
  EXPECT_TRUE(listed) << net.name << ": " << found.dump().substr(0, 1500);
  return found;
}

struct Design {
  const char* folder;    // under fixtures/
  const char* root;      // the root file
  const char* sheet;     // the file whose parts are asked
  bool every_use_asked;  // false: a sheet used twice, whose second use no reference reaches
  std::size_t pins;      // the pins asked, at least
  bool kicad10_only;     // written by KiCad 10, which KiCad 9 does not open
  // Pin numbers KiCad's netlist spells otherwise than the file (it reads a
  // space of a pin number as "_"): the file's, then KiCad's.
  std::map<std::string, std::string> listed_as;
};

class PinNetNames : public kicad_names::NetToolsUnderKicad {
 protected:
  PinNetNames() : NetToolsUnderKicad({"sch_analysis"}) {}
};

TEST_P(PinNetNames, EveryPinIsNamedAsTheChosenKicadNamesIt) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const bool kicad10 = GetParam() == kit::Version::kicad10;
  // KiCad 9 names no net of unannotated pins alone: the tools give KiCad
  // 10's name there, so KiCad 10 judges those pins where it is at hand.
  const kit::Kicad* other = kicad10 ? nullptr : kit::find(kit::Version::kicad10);
  const std::vector<Design> designs{
      {"unannotated_parts/alone", "unann.kicad_sch", "unann.kicad_sch", true, 8, false, {}},
      {"unannotated_parts/reused", "two.kicad_sch", "sub.kicad_sch", false, 2, false, {}},
      // KiCad 10 reads a pin name "~" as text in its own files, as no name in
      // older ones.
      {"net_naming/tilde_pin_names", "tilde.kicad_sch", "tilde.kicad_sch", true, 8, false, {}},
      {"kicad10_pin_names/tilde", "tilde10.kicad_sch", "tilde10.kicad_sch", true, 8, true, {}},
      // Pins whose number is empty: each a pin of its own, named by its name.
      {"net_naming/empty_pin_numbers", "empty.kicad_sch", "empty.kicad_sch", true, 6, false, {}},
      {"net_naming/empty_pin_numbers_v6", "empty6.kicad_sch", "empty6.kicad_sch", true, 6, false, {}},
      {"net_naming/empty_pin_numbers_v599", "empty599.kicad_sch", "empty599.kicad_sch", true, 6, false, {}},
      // Pins numbered "~", which KiCad reads as no number in this format.
      {"net_naming/tilde_pin_numbers_v6", "tilde6.kicad_sch", "tilde6.kicad_sch", true, 6, false, {}},
      // Pins of type no_connect, each on no net whatever meets it (a label, a
      // wire to another part's pin), and pins with no-connect flags.
      {"no_connect_pins/kicad9", "nc.kicad_sch", "nc.kicad_sch", true, 16, false, {}},
      {"no_connect_pins/kicad6_pre", "flagged.kicad_sch", "flagged.kicad_sch", true, 4, false, {}},
      // Names and numbers with spaces, tabs, "~" and escapes, in both formats.
      {"net_naming/spaced_pin_names", "spaced.kicad_sch", "spaced.kicad_sch", true, 45, false,
       {{"9 0", "9_0"}, {"1 2", "1_2"}}},
      {"kicad10_pin_names/spaced10", "spaced10.kicad_sch", "spaced10.kicad_sch", true, 45, true,
       {{"9 0", "9_0"}, {"1 2", "1_2"}}},
      // Power symbols by their Values, an empty one too ("<NO NET>"); the
      // older formats are among the fixtures of net_naming.
      {"kicad10_pin_names/power_names_v10", "power_names_v10.kicad_sch", "power_names_v10.kicad_sch", true, 8, true,
       {}},
      // Bus aliases that only the project file defines, on every sheet.
      {"kicad10_pin_names/project_bus_aliases", "project_bus_aliases.kicad_sch", "project_bus_aliases.kicad_sch", true,
       8, true, {}},
      {"kicad10_pin_names/project_bus_aliases", "project_bus_aliases.kicad_sch", "fpga.kicad_sch", true, 4, true, {}},
      {"kicad10_pin_names/project_bus_aliases", "project_bus_aliases.kicad_sch", "mem.kicad_sch", true, 4, true, {}},
  };
  for (const Design& d : designs) {
    SCOPED_TRACE(d.folder);
    if (d.kicad10_only && !kicad10) continue;
    tolvane::test::TempDir dir;
    const fs::path folder = dir.path() / "design";
    fs::copy(fs::path(TOLVANE_TEST_FIXTURES) / d.folder, folder, fs::copy_options::recursive);
    auto netlist = kicad_netlist(kicad, folder / d.root);
    ASSERT_TRUE(netlist);
    const PinNames kicads = pin_names(*netlist);
    std::optional<PinNames> tens;
    if (other)
      if (auto n = kicad_netlist(*other, folder / d.root)) tens = pin_names(*n);
    std::set<std::string> kicad_net_names;
    for (const sexp::NetlistNet& net : netlist->nets) kicad_net_names.insert(net.name);

    std::set<std::string> references;
    for (const sexp::NetlistComponent& c : netlist->components) references.insert(c.reference);
    const std::string sheet = (folder / d.sheet).string();
    std::size_t asked = 0;
    for (const std::string& reference : references) {
      const auto answer = tools_.answer("get_component_nets", {{"schematic", sheet}, {"reference", reference}});
      if (answer.is_error) continue;  // a part of another sheet
      PinNames ours;
      for (const core::json& row : answer.value["pins"])
        ours[{reference, row["pin"].get<std::string>()}].push_back(
            row["net"].is_string() ? row["net"].get<std::string>() : "(none)");
      for (auto& [pin, names] : ours) {
        ++asked;
        // KiCad lists a reference's pin once on a net, however many parts of
        // that reference have it there.
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        const std::string where = reference + "." + pin.second;
        const auto renumbered = d.listed_as.find(pin.second);
        const std::pair<std::string, std::string> listed_pin{
            reference, renumbered == d.listed_as.end() ? pin.second : renumbered->second};
        const std::vector<std::string> theirs =
            kicads.contains(listed_pin) ? kicads.at(listed_pin) : std::vector<std::string>{};
        std::vector<std::string> rest = names;
        if (kicad10) {
          if (d.every_use_asked)
            EXPECT_EQ(listed(names), listed(theirs)) << where;
          else
            EXPECT_TRUE(counted_in(names, theirs))
                << where << ": ours " << listed(names) << ", KiCad's " << listed(theirs);
        } else {
          // KiCad 9's names where it lists the pin, each the net of one part.
          EXPECT_TRUE(counted_in(theirs, names))
              << where << ": ours " << listed(names) << ", KiCad's " << listed(theirs);
          for (const std::string& n : theirs) rest.erase(std::find(rest.begin(), rest.end(), n));
          for (const std::string& n : rest)
            EXPECT_FALSE(kicad_net_names.contains(n)) << where << ": '" << n << "' is another net of KiCad 9's";
          if (tens && tens->contains(listed_pin)) {
            EXPECT_TRUE(counted_in(rest, tens->at(listed_pin)))
                << where << ": ours beyond KiCad 9's " << listed(rest) << ", KiCad 10's "
                << listed(tens->at(listed_pin));
          }
        }
        // The pin query answers the first part of the reference with the pin;
        // an empty number that names pins on several nets names none.
        const auto one = tools_.answer("get_pin_net_name",
                                       {{"schematic", sheet}, {"reference", reference}, {"pin_number", pin.second}});
        if (pin.second.empty() && names.size() > 1) {
          EXPECT_TRUE(one.is_error) << where;
          continue;
        }
        ASSERT_FALSE(one.is_error) << where << ": " << one.text;
        ASSERT_TRUE(one.value.is_object() && one.value["net"].is_string()) << where << ": " << one.text;
        const std::string net = one.value["net"].get<std::string>();
        EXPECT_NE(std::find(names.begin(), names.end(), net), names.end()) << where << ": " << net;
        // A net of pins alone is answered by its own name.
        const auto connections = tools_.answer("get_net_connections", {{"schematic", sheet}, {"net", net}});
        ASSERT_FALSE(connections.is_error) << where << ": " << net << ": " << connections.text;
        ASSERT_TRUE(connections.value.is_object()) << where << ": " << connections.text;
        EXPECT_EQ(connections.value["net"], net) << where;
      }
    }
    EXPECT_GE(asked, d.pins);
  }
}

// A net of pins alone is answered by the name KiCad's netlist spells, asked by
// that name or (where it has escapes) by one with its escapes written out ("/"
// for "{slash}"), by every tool that takes a net's name on a sheet.
TEST_P(PinNetNames, NetsOfPinsAloneAreAnsweredByKicadsSpelling) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  struct Sheet {
    const char* folder;  // under fixtures/
    const char* file;
    bool kicad10_only;
  };
  const std::vector<Sheet> sheets{
      {"net_naming/slashed_pin_names", "slashed.kicad_sch", false},
      {"net_naming/spaced_pin_names", "spaced.kicad_sch", false},
      {"kicad10_pin_names/spaced10", "spaced10.kicad_sch", true},
  };
  for (const Sheet& s : sheets) {
    SCOPED_TRACE(s.folder);
    if (s.kicad10_only && GetParam() != kit::Version::kicad10) continue;
    tolvane::test::TempDir dir;
    const fs::path folder = dir.path() / "design";
    fs::copy(fs::path(TOLVANE_TEST_FIXTURES) / s.folder, folder, fs::copy_options::recursive);
    const fs::path sheet = folder / s.file;
    auto netlist = kicad_netlist(kicad, sheet);
    ASSERT_TRUE(netlist);
    std::size_t asked = 0;
    for (const sexp::NetlistNet& net : netlist->nets) {
      const bool of_pins = net.name.starts_with("Net-(") || net.name.starts_with("unconnected-(");
      if (!of_pins) continue;
      std::vector<std::string> spellings{net.name};
      if (net.name.find("{slash}") != std::string::npos) {
        std::string written = net.name;
        for (std::size_t at; (at = written.find("{slash}")) != std::string::npos;) written.replace(at, 7, "/");
        spellings.push_back(written);
      }
      for (const std::string& asked_as : spellings)
        for (const char* tool : {"get_net_connections", "get_net_components", "get_net_connectivity"}) {
          ++asked;
          const auto answer = tools_.answer(tool, {{"schematic", sheet.string()}, {"net", asked_as}});
          ASSERT_FALSE(answer.is_error) << tool << " " << asked_as << ": " << answer.text;
          ASSERT_TRUE(answer.value.is_object()) << tool << " " << asked_as << ": " << answer.text;
          EXPECT_EQ(answer.value["net"], net.name) << tool << " " << asked_as;
          if (std::string(tool) == "get_net_connections") {
            EXPECT_EQ(answer.value["pin_count"], net.nodes.size()) << asked_as;
          }
        }
    }
    EXPECT_GT(asked, 0u);
  }
}

// The design graph's tools list a net of pins alone under KiCad's name, and
// query_nets finds it by that name: pins named and numbered with spaces.
TEST_P(PinNetNames, TheDesignGraphGoesByKicadsNamesOfPinsWithSpaces) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  const bool kicad10 = GetParam() == kit::Version::kicad10;
  tolvane::test::TempDir dir;
  const fs::path folder = dir.path() / "design";
  fs::copy(fs::path(TOLVANE_TEST_FIXTURES) / (kicad10 ? "kicad10_pin_names/spaced10" : "net_naming/spaced_pin_names"),
           folder, fs::copy_options::recursive);
  const fs::path sheet = folder / (kicad10 ? "spaced10.kicad_sch" : "spaced.kicad_sch");
  auto netlist = kicad_netlist(kicad, sheet);
  ASSERT_TRUE(netlist);
  kicad_tools::ToolRig rig(kicad, {"design_graph"});
  std::set<std::string> of_u2;
  std::size_t asked = 0;
  for (const sexp::NetlistNet& net : netlist->nets) {
    if (!net.name.starts_with("Net-(") && !net.name.starts_with("unconnected-(")) continue;
    for (const sexp::NetlistNode& node : net.nodes)
      if (node.reference == "U2") of_u2.insert(net.name);
    ++asked;
    expect_listed_as_kicad(rig, sheet, net);
  }
  EXPECT_GE(asked, 30u);
  const core::json context = rig.ok("get_component_context", {{"schematic", sheet.string()}, {"reference", "U2"}});
  std::set<std::string> listed;
  for (const core::json& entry : context.value("nets", core::json::array()))
    listed.insert(entry["net"].get<std::string>());
  EXPECT_EQ(listed, of_u2) << context.dump().substr(0, 1500);
}

// Pins whose number is empty are each a pin of their own to the design graph,
// as KiCad lists them: every net KiCad names is found with its pins, the parts
// are not taken for parts sharing a reference, and each part's context lists
// the nets KiCad puts its pins on, no other part's; in KiCad 9's format,
// KiCad 6's and KiCad 5.99's.
TEST_P(PinNetNames, TheDesignGraphKeepsPinsWithAnEmptyNumberApart) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  kicad_tools::ToolRig rig(kicad, {"design_graph"});
  for (const auto& [design, file] : {std::pair{"empty_pin_numbers", "empty.kicad_sch"},
                                     std::pair{"empty_pin_numbers_v6", "empty6.kicad_sch"},
                                     std::pair{"empty_pin_numbers_v599", "empty599.kicad_sch"}}) {
    SCOPED_TRACE(design);
    tolvane::test::TempDir dir;
    const fs::path folder = dir.path() / "design";
    fs::copy(fs::path(TOLVANE_TEST_FIXTURES) / "net_naming" / design, folder, fs::copy_options::recursive);
    const fs::path sheet = folder / file;
    auto netlist = kicad_netlist(kicad, sheet);
    ASSERT_TRUE(netlist);
    std::map<std::string, std::set<std::string>> of_part;
    std::size_t empty = 0;
    for (const sexp::NetlistNet& net : netlist->nets) {
      for (const sexp::NetlistNode& node : net.nodes) {
        of_part[node.reference].insert(net.name);
        if (node.pin.empty()) ++empty;
      }
      const core::json found = expect_listed_as_kicad(rig, sheet, net);
      EXPECT_EQ(found.value("warnings", core::json::array()), core::json::array()) << net.name;
    }
    EXPECT_EQ(empty, 6u);
    for (const auto& [reference, nets] : of_part) {
      const core::json context =
          rig.ok("get_component_context", {{"schematic", sheet.string()}, {"reference", reference}});
      std::set<std::string> listed;
      for (const core::json& entry : context.value("nets", core::json::array()))
        listed.insert(entry["net"].get<std::string>());
      // The context lists the nets a part shares; those of its pins alone are
      // its unconnected pins.
      std::set<std::string> shared;
      for (const sexp::NetlistNet& net : netlist->nets)
        if (nets.contains(net.name) && net.nodes.size() > 1) shared.insert(net.name);
      EXPECT_EQ(listed, shared) << reference << ": " << context.dump().substr(0, 1500);
    }
  }
}

// query_nets finds a net whose name holds an escape by KiCad's spelling
// ("/A{slash}B") and by the one KiCad's window shows ("/A/B"), a label's net
// and a net of pins alone alike.
TEST_P(PinNetNames, TheDesignGraphFindsANetByEitherSpelling) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path folder = dir.path() / "design";
  fs::copy(fs::path(TOLVANE_TEST_FIXTURES) / "net_naming/slashed_pin_names", folder, fs::copy_options::recursive);
  const fs::path sheet = folder / "slashed.kicad_sch";
  auto netlist = kicad_netlist(kicad, sheet);
  ASSERT_TRUE(netlist);
  kicad_tools::ToolRig rig(kicad, {"design_graph"});
  std::size_t asked = 0;
  for (const sexp::NetlistNet& net : netlist->nets) {
    if (net.name.find("{slash}") == std::string::npos) continue;
    std::string written = net.name;
    for (std::size_t at; (at = written.find("{slash}")) != std::string::npos;) written.replace(at, 7, "/");
    for (const std::string& asked_as : {net.name, written}) {
      ++asked;
      const core::json found =
          rig.ok("query_nets", {{"schematic", sheet.string()}, {"name", asked_as}, {"detail", true}});
      bool listed = false;
      for (const core::json& row : found.value("nets", core::json::array()))
        if (row["name"] == net.name) {
          listed = true;
          EXPECT_EQ(row["pins"], net.nodes.size()) << asked_as;
        }
      EXPECT_TRUE(listed) << asked_as << ": " << found.dump().substr(0, 1500);
    }
  }
  EXPECT_GE(asked, 4u);
}

INSTANTIATE_TEST_SUITE_P(Versions, PinNetNames, TOLVANE_KICAD_VERSIONS);

}  // namespace
