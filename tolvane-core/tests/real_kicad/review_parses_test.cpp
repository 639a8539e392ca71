// How often the tools that hand the whole design to kicad-cli (the design
// review, the single-pin net check, ERC and the board update) parse its
// documents in one call. Each reads the sheets for itself before kicad-cli
// runs, and the input check of every kicad-cli run, and the reads after it,
// take the trees that read parsed: the tool's own reads parse a sheet once.
// Where the tool builds the design graph, the graph takes the trees the tool
// holds of the text their files hold.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "../support/document_parses.hpp"
#include "kicad_tools_support.hpp"
#include "parse_designs.hpp"
#include "tolvane_sexp/parse_counts.hpp"

namespace review_parses {
namespace {

using namespace kicad_tools;

using Fixture = ParseDesign;

struct Case {
  const char* toolset;
  const char* tool;
  Fixture design;
  bool board;  // the call names the board beside the root
  std::size_t documents;
  std::size_t repeats;
  const char* answer;  // words the answer holds
};

void expect_parses(const kit::Kicad& kicad, const Case& c) {
  SCOPED_TRACE(std::string(c.tool) + " on design " + std::to_string(static_cast<int>(c.design)));
  tolvane::test::TempDir dir;
  const fs::path schematic = copy_parse_design(kicad, c.design, dir.path());
  ToolRig rig(kicad, {c.toolset});
  json args{{"schematic", schematic.string()}};
  if (c.board) {
    fs::path board = schematic;
    board.replace_filename("complex_hierarchy.kicad_pcb");
    args["board"] = board.string();
  }
  tolvane::sexp::ParseRecorder recorder(tolvane::sexp::ParseRecorder::Reach::EveryThread);
  const auto answer = rig.answer(c.tool, args);
  EXPECT_NE(answer.text.find(c.answer), std::string::npos) << answer.text.substr(0, 600);
  const tolvane::test::DocumentParses n = tolvane::test::document_parses(recorder);
  EXPECT_EQ(n.documents, c.documents) << tolvane::test::document_parse_lines(recorder);
  EXPECT_EQ(n.repeats, c.repeats) << tolvane::test::document_parse_lines(recorder);
}

TEST(ReviewParses, WhatEachCallParsesIsPinned) {
  TOLVANE_KICAD_OR_SKIP(kicad, kit::Version::kicad9);
  const Case cases[] = {
      // The preflight's walk parses each sheet file once; the netlist
      // export's input check and the placement flags read after it take
      // those trees. No KiCad holds the board open, so the plan stops there.
      {"sch_export", "update_pcb_from_schematic", Fixture::demo_root, true, 2, 0, "live-IPC-only"},
      {"sch_export", "update_pcb_from_schematic", Fixture::demo_sheet, true, 1, 0, "live-IPC-only"},
      // The owner's proof parses the root (and the sheets on the way to the
      // schematic) once, reading the model from the tree; kicad-cli's input
      // check takes those trees and parses only the sheets the proof did not
      // reach.
      {"sch_export", "run_erc", Fixture::k6_root, false, 2, 0, "\"violations\""},
      {"sch_export", "run_erc", Fixture::flat, false, 1, 0, "\"violations\""},
      {"sch_export", "run_erc", Fixture::demo_root, false, 2, 0, "\"violations\""},
      // A sheet is refused once its owner is proven.
      {"sch_export", "run_erc", Fixture::k6_sheet, false, 1, 0, "not a project root"},
      // The owner's proof parses the design's files on the way to the sheet;
      // the sheet's scan, the naming of its nets and the design graph read
      // those trees. The scan and the naming parse the files the proof did
      // not reach and keep their trees beside the proof's, for the graph.
      {"sch_analysis", "find_single_pin_nets", Fixture::k6_root, false, 2, 0, "single_pin_net_count"},
      {"sch_analysis", "find_single_pin_nets", Fixture::k6_sheet, false, 2, 0, "single_pin_net_count"},
      {"sch_analysis", "find_single_pin_nets", Fixture::flat, false, 1, 0, "single_pin_net_count"},
      {"sch_analysis", "find_single_pin_nets", Fixture::demo_sheet, false, 3, 0, "single_pin_net_count"},
      // The review's walk of the hierarchy parses each sheet file once, and
      // its census of every sheet use and the design graph read those trees.
      // On the KiCad 6 design the walk reads the sheet below the root from
      // the trees its page numbers were read with, which the walk holds and
      // hands on with its own.
      {"design_review", "run_design_review", Fixture::k6_root, false, 2, 0, "\"design_review\""},
      {"design_review", "run_design_review", Fixture::k6_sheet, false, 2, 0, "\"design_review\""},
      {"design_review", "run_design_review", Fixture::flat, false, 1, 0, "\"design_review\""},
      {"design_review", "run_design_review", Fixture::demo_root, false, 3, 0, "\"design_review\""},
      {"design_review", "run_design_review", Fixture::demo_sheet, false, 3, 0, "\"design_review\""},
  };
  for (const Case& c : cases) expect_parses(kicad, c);
}

}  // namespace
}  // namespace review_parses
