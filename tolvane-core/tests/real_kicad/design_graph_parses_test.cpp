// How often a call of the design-graph and design-review tools parses the
// documents of its design, with KiCad's own netlist export behind the graph.
// A build proves the design's owner and walks the hierarchy, and every
// kicad-cli run first checks the files it will open (the sheets among them):
// the trees the proof parsed serve the walk, and the sheets the walk parsed
// serve those checks, so the two netlist exports of a build, and the ERC and
// DRC run on the graph, parse nothing of the design again.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "../support/document_parses.hpp"
#include "kicad_tools_support.hpp"
#include "parse_designs.hpp"
#include "tolvane_sexp/parse_counts.hpp"

namespace design_graph_parses {
namespace {

using namespace kicad_tools;

using Fixture = ParseDesign;

TEST(DesignGraphParses, TheSheetsAKicadCliRunIsGivenAreParsedOnceABuild) {
  TOLVANE_KICAD_OR_SKIP(kicad, kit::Version::kicad9);
  struct Case {
    const char* toolset;
    const char* tool;
    json args;
    Fixture design;
    std::size_t documents;
    std::size_t repeats;
  };
  const json none = json::object();
  const Case cases[] = {
      // The owner proof parses each file it reads once (a tree, the model
      // read from it), and the walk takes those trees, as the input checks of
      // both exports, the notes and labels of the sheets, the board's facts
      // and the DRC's owners take the trees the build parsed: the sheets and
      // the board are each parsed once.
      {"design_graph", "design_graph_status", none, Fixture::k6_root, 2, 0},
      {"design_graph", "design_graph_status", none, Fixture::k6_sheet, 2, 0},
      {"design_graph", "design_graph_status", none, Fixture::flat, 1, 0},
      {"design_graph", "design_graph_status", none, Fixture::demo_root, 3, 0},
      {"design_graph", "design_graph_status", none, Fixture::demo_sheet, 3, 0},
      {"design_graph", "query_nets", none, Fixture::k6_root, 2, 0},
      {"design_graph", "query_components", none, Fixture::demo_root, 3, 0},
      {"design_graph", "power_tree", none, Fixture::demo_sheet, 3, 0},
      {"design_graph", "get_component_context", {{"reference", "C101"}}, Fixture::demo_root, 3, 0},
      {"design_graph", "trace_rail", {{"net", "12Vext"}}, Fixture::demo_root, 3, 0},
      {"design_graph", "query_sheets", none, Fixture::k6_root, 2, 0},
      {"design_graph", "query_sheets", none, Fixture::k6_sheet, 2, 0},
      {"design_graph", "query_sheets", none, Fixture::flat, 1, 0},
      {"design_graph", "query_sheets", none, Fixture::demo_root, 3, 0},
      {"design_graph", "query_board", none, Fixture::demo_root, 3, 0},
      {"design_graph", "query_board", none, Fixture::demo_sheet, 3, 0},
      {"design_graph", "query_checks", none, Fixture::k6_root, 2, 0},
      {"design_graph", "query_checks", none, Fixture::flat, 1, 0},
      {"design_graph", "query_checks", none, Fixture::demo_root, 3, 0},
      {"design_graph", "query_checks", none, Fixture::demo_sheet, 3, 0},
      {"design_review", "audit_decoupling", none, Fixture::k6_root, 2, 0},
      {"design_review", "audit_connections", none, Fixture::demo_root, 3, 0},
      {"design_review", "audit_power_rails", none, Fixture::flat, 1, 0},
      {"design_review", "check_bom_health", none, Fixture::demo_sheet, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " on design " + std::to_string(static_cast<int>(c.design)));
    tolvane::test::TempDir dir;
    const fs::path schematic = copy_parse_design(kicad, c.design, dir.path());
    ToolRig rig(kicad, {c.toolset});
    json args = c.args;
    args["schematic"] = schematic.string();
    tolvane::sexp::ParseRecorder recorder(tolvane::sexp::ParseRecorder::Reach::EveryThread);
    const auto answer = rig.answer(c.tool, args);
    EXPECT_FALSE(answer.is_error) << answer.text.substr(0, 600);
    const tolvane::test::DocumentParses n = tolvane::test::document_parses(recorder);
    EXPECT_EQ(n.documents, c.documents) << tolvane::test::document_parse_lines(recorder);
    EXPECT_EQ(n.repeats, c.repeats) << tolvane::test::document_parse_lines(recorder);
  }
}

// A call on the graph a first call built and cached parses what its owner's
// proof reads (the root, and the sheets on the way to the schematic), and
// those trees serve its reads of the sheets; the board, read for its facts,
// serves the DRC's owners.
TEST(DesignGraphParses, ACallOnTheCachedGraphParsesEachDocumentOnce) {
  TOLVANE_KICAD_OR_SKIP(kicad, kit::Version::kicad9);
  struct Case {
    const char* tool;
    Fixture design;
    std::size_t documents;
  };
  const Case cases[] = {
      {"design_graph_status", Fixture::k6_sheet, 1},
      {"query_sheets", Fixture::k6_root, 2},
      {"query_sheets", Fixture::demo_root, 2},
      {"query_sheets", Fixture::demo_sheet, 2},
      {"query_board", Fixture::demo_root, 2},
      {"query_checks", Fixture::demo_root, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " on design " + std::to_string(static_cast<int>(c.design)));
    tolvane::test::TempDir dir;
    const fs::path schematic = copy_parse_design(kicad, c.design, dir.path());
    ToolRig rig(kicad, {"design_graph"});
    const json args{{"schematic", schematic.string()}};
    ASSERT_FALSE(rig.answer("design_graph_status", args).is_error);
    tolvane::sexp::ParseRecorder recorder(tolvane::sexp::ParseRecorder::Reach::EveryThread);
    const auto answer = rig.answer(c.tool, args);
    EXPECT_FALSE(answer.is_error) << answer.text.substr(0, 600);
    const tolvane::test::DocumentParses n = tolvane::test::document_parses(recorder);
    EXPECT_EQ(n.documents, c.documents) << tolvane::test::document_parse_lines(recorder);
    EXPECT_EQ(n.repeats, 0u) << tolvane::test::document_parse_lines(recorder);
  }
}

}  // namespace
}  // namespace design_graph_parses
