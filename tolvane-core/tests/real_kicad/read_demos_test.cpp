// Boards as KiCad reads them: the tools answer for what KiCad's loader finds in
// its own demos, not for what a stricter reader would make of their text.
#include "kicad_tools_support.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"

namespace {

using namespace kicad_tools;

class ReadDemos : public ::testing::TestWithParam<kit::Version> {};

// KiCad 9's RoyalBlue54L-Feather has 349 teardrop settings written with a "("
// missing; KiCad loads the board whole, and the tools read all of it.
TEST_P(ReadDemos, ABoardKicadLoadsIsNeverReadAsEmpty) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path board = kit::copy_demo(kicad, "royalblue54L_feather", dir.path()) / "RoyalBlue54L-Feather.kicad_pcb";
  auto kicads = kit::board_query(kicad, board, R"(
out['front'] = sum(1 for f in board.GetFootprints() if f.GetLayer() == pcbnew.F_Cu)
out['back'] = sum(1 for f in board.GetFootprints() if f.GetLayer() == pcbnew.B_Cu)
out['edge'] = sum(1 for d in board.GetDrawings() if d.GetLayer() == pcbnew.Edge_Cuts)
)");
  ASSERT_TRUE(kicads) << kicads.error();
  ASSERT_GT((*kicads)["edge"].get<int>(), 0);

  ToolRig rig(kicad, {"design_review", "placement"});
  json audit = rig.ok("audit_manufacturing", {{"board", board.string()}});
  EXPECT_EQ(audit["components"]["front"], (*kicads)["front"]);
  EXPECT_EQ(audit["components"]["back"], (*kicads)["back"]);
  for (const auto& f : audit["findings"]) EXPECT_NE(f["issue"], "No board outline found (Edge.Cuts layer is empty)");
  json score = rig.ok("score_placement", {{"board", board.string()}});
  EXPECT_EQ(score["outline_missing"], false) << score.dump();
  EXPECT_GT(score["footprints_scored"].get<int>(), 0) << score.dump();

  // A copy KiCad refuses, for the byte-order mark before it, is refused with
  // the file named, never answered as an empty board.
  const fs::path marked = dir.path() / "marked.kicad_pcb";
  {
    std::ofstream out(marked, std::ios::binary);
    out << "\xEF\xBB\xBF" << read_bytes(board);
  }
  ASSERT_NE(kit::load_problem(kicad, marked), std::nullopt);
  const std::string refused = rig.refused("audit_manufacturing", {{"board", marked.string()}});
  EXPECT_NE(refused.find("marked.kicad_pcb is not a board KiCad loads: the text starts with a UTF-8 byte-order mark"),
            std::string::npos)
      << refused;
}

// pic_programmer's outline is a rectangle whose top side is two lines; KiCad
// joins them into the board's outline, and the placement tools take it as the
// rectangle it is.
TEST_P(ReadDemos, AnOutlineOfCollinearPiecesIsTheRectangleKicadBuilds) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path board = *kit::board_file(kit::copy_demo(kicad, "pic_programmer", dir.path()));
  auto kicads = kit::board_query(kicad, board, R"(
poly = pcbnew.SHAPE_POLY_SET()
try:
    board.GetBoardPolygonOutlines(poly)
except TypeError:
    board.GetBoardPolygonOutlines(poly, False)
o = poly.Outline(0)
pts = [(o.CPoint(i).x, o.CPoint(i).y) for i in range(o.PointCount())]
corners = []
for i, p in enumerate(pts):
    a, b = pts[i - 1], pts[(i + 1) % len(pts)]
    if (p[0] - a[0]) * (b[1] - p[1]) != (p[1] - a[1]) * (b[0] - p[0]):
        corners.append(p)
out['outlines'] = poly.OutlineCount()
out['corners'] = len(corners)
out['axis_aligned'] = all(corners[i][0] == corners[i - 1][0] or corners[i][1] == corners[i - 1][1] for i in range(len(corners)))
out['pieces'] = sum(1 for d in board.GetDrawings() if d.GetLayer() == pcbnew.Edge_Cuts)
)");
  ASSERT_TRUE(kicads) << kicads.error();
  ASSERT_EQ((*kicads)["outlines"], 1);
  ASSERT_EQ((*kicads)["corners"], 4);
  ASSERT_TRUE((*kicads)["axis_aligned"].get<bool>());
  ASSERT_GT((*kicads)["pieces"].get<int>(), 4) << "the demo's outline is no longer drawn in more pieces than sides";

  ToolRig rig(kicad, {"placement"});
  json score = rig.ok("score_placement", {{"board", board.string()}});
  EXPECT_EQ(score["outline_shape"], "rectangular") << score.dump();
}

INSTANTIATE_TEST_SUITE_P(Versions, ReadDemos, TOLVANE_KICAD_VERSIONS);

}  // namespace

namespace {

using namespace kicad_tools;

class FreshInstall : public ::testing::TestWithParam<kit::Version> {};

// A user who has no library tables yet (a fresh install, a private HOME) gets
// the libraries KiCad itself starts from: those of its template tables.
TEST_P(FreshInstall, WithoutUserTablesKicadsTemplateTablesAreListed) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  std::size_t kicads = 0;
  const std::string table = read_bytes(kicad.templates() / "sym-lib-table");
  for (std::size_t at = table.find("(lib "); at != std::string::npos; at = table.find("(lib ", at + 1)) ++kicads;
  ASSERT_GT(kicads, 100u);

  tolvane::core::KicadConfigSearch search;
  search.base = dir.path() / "config/kicad";
  search.template_dirs = {kicad.templates()};
  tolvane::core::set_kicad_config_search_for_testing(search);
  ToolRig rig(kicad, {"library"});
  json listed = rig.ok("list_symbol_libraries", json::object());
  json found = rig.ok("search_symbols", {{"query", "AMS1117"}});
  tolvane::core::set_kicad_config_search_for_testing(std::nullopt);
  EXPECT_EQ(listed["count"].get<std::size_t>(), kicads);
  ASSERT_EQ(listed["tables"].size(), 1u);
  EXPECT_EQ(listed["tables"][0]["scope"], "template");
  EXPECT_GT(found["count"].get<int>(), 0) << found.dump();
}

INSTANTIATE_TEST_SUITE_P(Versions, FreshInstall, TOLVANE_KICAD_VERSIONS);

}  // namespace
