// KiCad's netlist of a design with the names KiCad's tools go by. The XML
// netlist writes names with KiCad's escapes undone ("EN/UV" for
// "EN{slash}UV"); the board and KiCad's own netlist format keep them, so
// each net of the XML netlist is renamed after its net in that format.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "tolvane_sexp/netlist.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kicad_names {

inline std::expected<tolvane::test::kicad::Netlist, std::string> spelled_netlist(
    const tolvane::test::kicad::Kicad& kicad, const std::filesystem::path& root) {
  namespace kit = tolvane::test::kicad;
  auto netlist = kit::netlist(kicad, root);
  if (!netlist) return std::unexpected(netlist.error());
  tolvane::test::TempDir scratch;
  const std::filesystem::path sexpr = scratch.path() / "netlist.net";
  const kit::Run run =
      kit::run_cli(kicad, {"sch", "export", "netlist", "--format", "kicadsexpr", "-o", sexpr.string(), root.string()});
  if (!run.ok() || !std::filesystem::exists(sexpr)) return std::unexpected(run.describe());
  auto named = tolvane::sexp::read_kicad_netlist(tolvane::test::read_text(sexpr));
  if (!named) return std::unexpected(named.error().message());
  std::map<std::pair<std::string, std::string>, std::string> name_of_pin;
  for (const tolvane::sexp::NetlistNet& net : named->nets)
    for (const tolvane::sexp::NetlistNode& node : net.nodes) name_of_pin[{node.reference, node.pin}] = net.name;
  for (kit::NetlistNet& net : netlist->nets)
    if (!net.nodes.empty())
      if (auto found = name_of_pin.find({net.nodes.front().ref, net.nodes.front().pin}); found != name_of_pin.end())
        net.name = found->second;
  return netlist;
}

}  // namespace kicad_names
