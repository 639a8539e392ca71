// The board reader against KiCad's board loader: the demo whose teardrop
// settings KiCad 9 wrote with a "(" missing reads whole, as KiCad loads it, and
// the texts KiCad refuses or loads around a board are refused or read alike.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
using namespace tolvane::sexp;

namespace {

using tolvane::test::read_text;
using tolvane::test::write_text;

// The board's own drawings on Edge.Cuts, as KiCad's GetDrawings holds them.
std::size_t edge_cuts_drawings(SexpNode root) {
  std::size_t n = 0;
  for (SexpNode item : root) {
    if (!item.is_list() || !item.head() || !item.head()->starts_with("gr_")) continue;
    auto layer = sexp_find_child(item, "layer");
    if (layer && layer->size() >= 2 && layer->element(1)->text() == "Edge.Cuts") ++n;
  }
  return n;
}

class BoardTextKicad : public ::testing::TestWithParam<kit::Version> {};

TEST_P(BoardTextKicad, TheDemoWithMendedTeardropSettingsReadsAsKicadLoadsIt) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path project = kit::copy_demo(kicad, "royalblue54L_feather", dir.path());
  const fs::path board = project / "RoyalBlue54L-Feather.kicad_pcb";
  const std::string text = read_text(board);
  // KiCad 9's copy has the fault, KiCad 10's was saved again without it.
  if (kicad.major == 9) {
    ASSERT_NE(text.find("(curved_edges no)filter_ratio"), std::string::npos);
  }

  auto loaded = kit::board_query(kicad, board, R"(
out["footprints"] = len(board.GetFootprints())
out["pads"] = sum(len(f.Pads()) for f in board.GetFootprints())
out["edge"] = sum(1 for d in board.GetDrawings() if d.GetLayer() == pcbnew.Edge_Cuts)
)");
  ASSERT_TRUE(loaded) << loaded.error();
  auto tree = parse_board_text(text);
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(footprint_nodes(tree->root()).size(), (*loaded)["footprints"].get<std::size_t>());
  EXPECT_EQ(board_pad_count(tree->root()), (*loaded)["pads"].get<std::size_t>());
  EXPECT_EQ(edge_cuts_drawings(tree->root()), (*loaded)["edge"].get<std::size_t>());
  EXPECT_GT(footprint_nodes(tree->root()).size(), 0u);

  // Its footprint library has the same fault (in KiCad 9's copy); KiCad's
  // footprint loader reads every pad of it, and so does the footprint reader.
  fs::path footprint;
  for (const auto& e : fs::recursive_directory_iterator(project)) {
    if (e.path().extension() == ".kicad_mod" && read_text(e.path()).find(")filter_ratio") != std::string::npos) {
      footprint = e.path();
      break;
    }
  }
  if (footprint.empty()) return;
  auto pads = kit::run_python(kicad, R"(
import sys, pcbnew
fp = pcbnew.FootprintLoad(sys.argv[1], sys.argv[2])
print("pads=%d" % len(fp.Pads()))
)", {footprint.parent_path().string(), footprint.stem().string()});
  ASSERT_TRUE(pads.ok()) << pads.describe();
  auto fp = parse_footprint_text(read_text(footprint));
  ASSERT_TRUE(fp) << fp.error().message();
  EXPECT_NE(pads.out.find("pads=" + std::to_string(sexp_children_named(fp->root(), "pad").size()) + "\n"),
            std::string::npos)
      << pads.out;
}

TEST_P(BoardTextKicad, WhatKicadLoadsAroundABoardIsReadAndWhatItRefusesIsRefused) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path project = kit::copy_demo(kicad, "pic_programmer", dir.path());
  const std::string text = read_text(project / "pic_programmer.kicad_pcb");
  struct Case {
    const char* name;
    std::string text;
    bool loads;
  };
  const std::vector<Case> cases = {
      {"text after the root", text + "\n(junk (more stuff)\n)))", true},
      {"byte-order mark", "\xEF\xBB\xBF" + text, false},
      {"cut short", text.substr(0, text.rfind(')')), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = dir.path() / "variant.kicad_pcb";
    write_text(file, c.text);
    const auto problem = kit::load_problem(kicad, file);
    ASSERT_EQ(problem == std::nullopt, c.loads) << problem.value_or("loads");
    auto tree = parse_board_text(c.text);
    EXPECT_EQ(bool(tree), c.loads);
    if (tree) {
      EXPECT_EQ(footprint_nodes(tree->root()).size(), footprint_nodes(parse_board_text(text)->root()).size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, BoardTextKicad, TOLVANE_KICAD_VERSIONS);

}  // namespace
