// A sheet two projects share from a folder outside them (alpha uses it as
// "keys", beta as "matrix"), edited through the tools and judged by each
// project's KiCad netlist: a part added is in both designs, numbered in each
// by annotating that project, and no project named after the sheet appears.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "../support/tool_context.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
using namespace tolvane;
using core::json;

namespace {

std::string text_of(const core::CallToolResult& r) { return r.first_text() ? *r.first_text() : std::string(); }

class SharedSheetAgainstKicad : public ::testing::TestWithParam<kit::Version> {
 protected:
  void SetUp() override { ctx_ = tolvane::test::tool_context({"sch_components"}); }
  json ok(const std::string& tool, json args) {
    core::CallToolResult r = core::serve_tool_call(ctx_, core::CallToolParams{tool, std::move(args)});
    EXPECT_FALSE(r.is_error) << tool << ": " << text_of(r);
    return json::parse(text_of(r), nullptr, false);
  }

  tolvane::test::TempDir dir_;
  tolvane::test::IsolatedState state_;
  std::shared_ptr<core::ServerContext> ctx_;
  std::map<std::string, std::map<std::string, std::string>> originals_;
};

TEST_P(SharedSheetAgainstKicad, APartAddedIsInBothDesignsAndNumberedInEach) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  fs::copy(fs::path(TOLVANE_FORMAT_FIXTURES) / "kicad9-sch-20250114" / "shared_sheet", dir_.path(),
           fs::copy_options::recursive);
  const fs::path keys = dir_.path() / "shared" / "keys.kicad_sch";
  tolvane::test::write_text(dir_.path() / "shared" / "sym-lib-table",
                            "(sym_lib_table (version 7)\n  (lib (name \"Device\") (type \"KiCad\") (uri \"" +
                                (kicad.symbols() / "Device.kicad_sym").string() + "\") (options \"\") (descr \"\")))\n");
  for (const std::string project : {"alpha", "beta"}) {
    auto before = kit::netlist(kicad, dir_.path() / project / (project + ".kicad_sch"));
    ASSERT_TRUE(before) << before.error();
    originals_[project] = before->pin_net();
  }
  ok("add_schematic_component", {{"schematic", keys.string()}, {"lib_id", "Device:R"}, {"x", 152.4}, {"y", 76.2}});
  ok("annotate_schematic", {{"schematic", keys.string()}, {"project", "alpha"}});
  ok("annotate_schematic", {{"schematic", keys.string()}, {"project", "beta"}});
  for (const std::string project : {"alpha", "beta"}) {
    auto netlist = kit::netlist(kicad, dir_.path() / project / (project + ".kicad_sch"));
    ASSERT_TRUE(netlist) << netlist.error();
    std::set<std::string> references;
    for (const kit::NetlistComponent& c : netlist->components) references.insert(c.ref);
    const std::set<std::string> kept =
        project == "alpha" ? std::set<std::string>{"R1", "R2"} : std::set<std::string>{"R7", "R8"};
    std::set<std::string> added;
    std::set_difference(references.begin(), references.end(), kept.begin(), kept.end(),
                        std::inserter(added, added.end()));
    ASSERT_EQ(added.size(), 1u) << project;
    EXPECT_TRUE(added.begin()->starts_with("R") && !added.begin()->ends_with("?")) << project << " " << *added.begin();
    // The parts that were there keep their nets, by KiCad's names.
    std::map<std::string, std::string> nets = netlist->pin_net();
    for (const auto& [pin, net] : originals_[project]) EXPECT_EQ(nets[pin], net) << project << " " << pin;
    EXPECT_TRUE(nets.contains(*added.begin() + ".1")) << project;
  }
  EXPECT_EQ(tolvane::test::read_text(keys).find("(project \"keys\""), std::string::npos);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Versions, SharedSheetAgainstKicad, TOLVANE_KICAD_VERSIONS);
