// KiCad's netlist of a design with the names KiCad's tools go by. The XML
// netlist writes names with KiCad's escapes undone ("EN/UV" for
// "EN{slash}UV"); the board and KiCad's own netlist format keep them, so
// each net of the XML netlist is renamed after its net in that format. And
// the tools that name nets, called under the KiCad judging them.
#pragma once

#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "../support/tool_call.hpp"
#include "tolvane_core/kicad/chosen_kicad.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"
#include "tolvane_sexp/netlist.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kicad_names {

// KiCad's own netlist format of the design at `root`, which spells every
// name as KiCad's tools go by it.
inline std::expected<tolvane::sexp::KicadNetlist, std::string> sexpr_netlist(const tolvane::test::kicad::Kicad& kicad,
                                                                             const std::filesystem::path& root) {
  auto text = tolvane::test::kicad::netlist_text(kicad, root, "kicadsexpr");
  if (!text) return std::unexpected(text.error());
  auto named = tolvane::sexp::read_kicad_netlist(*text);
  if (!named) return std::unexpected(named.error().message());
  return std::move(*named);
}

inline std::expected<tolvane::test::kicad::Netlist, std::string> spelled_netlist(
    const tolvane::test::kicad::Kicad& kicad, const std::filesystem::path& root) {
  namespace kit = tolvane::test::kicad;
  auto netlist = kit::netlist(kicad, root);
  if (!netlist) return std::unexpected(netlist.error());
  auto named = sexpr_netlist(kicad, root);
  if (!named) return std::unexpected(named.error());
  // A net is known by a pin that is on it alone: pins whose number is empty
  // are each a pin of their own, several of a part under one number.
  std::map<std::pair<std::string, std::string>, std::string> name_of_pin;
  std::map<std::pair<std::string, std::string>, int> listed;
  for (const tolvane::sexp::NetlistNet& net : named->nets)
    for (const tolvane::sexp::NetlistNode& node : net.nodes) {
      name_of_pin[{node.reference, node.pin}] = net.name;
      ++listed[{node.reference, node.pin}];
    }
  for (kit::NetlistNet& net : netlist->nets)
    for (const kit::NetlistNode& node : net.nodes)
      if (auto found = name_of_pin.find({node.ref, node.pin});
          found != name_of_pin.end() && listed[{node.ref, node.pin}] == 1) {
        net.name = found->second;
        break;
      }
  return netlist;
}

// Tools called as the server calls them, with the toolsets given loaded and
// the KiCad of the test's version the one in use: the KiCad that names the
// nets is the one judging them.
class NetToolsUnderKicad : public ::testing::TestWithParam<tolvane::test::kicad::Version> {
 protected:
  explicit NetToolsUnderKicad(std::initializer_list<std::string_view> toolsets)
      : tools_(toolsets) {}

  void SetUp() override {
    tolvane::core::set_found_kicad_major_for_testing(GetParam() == tolvane::test::kicad::Version::kicad10 ? 10 : 9);
  }
  // The stand-in goes, so that a later case reads the KiCad it is set to.
  void TearDown() override { tolvane::core::clear_chosen_kicad_major_for_testing(); }

  tolvane::test::ToolCall tools_;
};

}  // namespace kicad_names
