// Boards as KiCad reads them: the tools answer for what KiCad's loader finds in
// its own demos, not for what a stricter reader would make of their text.
#include "kicad_tools_support.hpp"
#include "tolvane_core/kicad/kicad_install.hpp"

#include <set>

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
  const std::string refused = rig.refused_text("audit_manufacturing", {{"board", marked.string()}});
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

void append_bytes(const fs::path& file, const std::string& text, bool in_front = false) {
  const std::string was = read_bytes(file);
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << (in_front ? text + was : was + text);
}

// A copy of `file` beside it, with KiCad's refused byte-order mark in front.
fs::path marked_copy(const fs::path& file) {
  const fs::path marked = file.parent_path() / ("marked" + file.extension().string());
  fs::copy_file(file, marked);
  append_bytes(marked, "\xEF\xBB\xBF", true);
  return marked;
}

// Text after the root list, which KiCad's loaders never read, and the
// byte-order mark they refuse: a schematic, a symbol library and a footprint
// are read and refused as KiCad reads and refuses them.
TEST_P(ReadDemos, SchematicsLibrariesAndFootprintsAreReadToTheirRootsClose) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const fs::path folder = kit::copy_demo(kicad, "ecc83", dir.path());
  const fs::path schematic = folder / "ecc83-pp.kicad_sch";
  const fs::path library = folder / "ecc83-pp.kicad_sym";
  fs::create_directories(dir.path() / "R.pretty");
  const fs::path footprint = dir.path() / "R.pretty" / "R_0603_1608Metric.kicad_mod";
  fs::copy_file(kicad.footprints() / "Resistor_SMD.pretty" / "R_0603_1608Metric.kicad_mod", footprint);
  const fs::path marked_schematic = marked_copy(schematic);
  const fs::path marked_library = marked_copy(library);
  for (const fs::path& file : {schematic, library, footprint}) {
    append_bytes(file, "\n)(kicad_sch (junk \"x\")\n");
    ASSERT_EQ(kit::load_problem(kicad, file), std::nullopt) << file;
  }

  auto netlist = kit::netlist(kicad, schematic);
  ASSERT_TRUE(netlist) << netlist.error();
  std::set<std::string> kicads_parts;
  for (const auto& c : netlist->components) kicads_parts.insert(c.ref);
  ASSERT_FALSE(kicads_parts.empty());
  kit::Run svgs = kit::run_cli(kicad, {"sym", "export", "svg", "-o", (dir.path() / "svg").string(), library.string()});
  ASSERT_TRUE(svgs.ok()) << svgs.describe();
  std::set<std::string> kicads_symbols;
  for (const auto& entry : fs::directory_iterator(dir.path() / "svg")) {
    const std::string name = entry.path().stem().string();
    kicads_symbols.insert(name.substr(0, name.rfind("_unit")));
  }
  kit::Run pads = kit::run_python(kicad, "import pcbnew, sys\nprint(len(pcbnew.FootprintLoad(sys.argv[1], sys.argv[2]).Pads()))\n",
                                  {footprint.parent_path().string(), footprint.stem().string()});
  ASSERT_TRUE(pads.ok()) << pads.describe();

  ToolRig rig(kicad, {"sch_components", "sch_analysis", "library"});
  std::set<std::string> parts;
  const json listed = rig.ok("list_schematic_components", {{"schematic", schematic.string()}});
  for (const auto& c : listed["components"]) {
    const std::string ref = c["properties"]["Reference"].get<std::string>();
    if (!ref.starts_with("#")) parts.insert(ref);
  }
  EXPECT_EQ(parts, kicads_parts);
  EXPECT_GT(rig.ok("list_schematic_nets", {{"schematic", schematic.string()}})["count"].get<int>(), 0);
  std::set<std::string> symbols;
  const json library_listed = rig.ok("list_symbols_in_library", {{"library_path", library.string()}});
  for (const auto& name : library_listed["symbols"]) symbols.insert(name.get<std::string>());
  EXPECT_EQ(symbols, kicads_symbols);
  json info = rig.ok("get_footprint_info", {{"footprint_path", footprint.string()}});
  EXPECT_EQ(info["pad_count"].get<int>(), std::stoi(pads.out)) << info.dump();

  // The marked copies KiCad refuses are refused, the file named.
  for (const fs::path& file : {marked_schematic, marked_library}) ASSERT_NE(kit::load_problem(kicad, file), std::nullopt);
  const std::string mark = " KiCad loads: the text starts with a UTF-8 byte-order mark";
  for (const char* tool : {"list_schematic_components", "list_schematic_nets"}) {
    const std::string refused = rig.refused_text(tool, {{"schematic", marked_schematic.string()}});
    EXPECT_NE(refused.find("marked.kicad_sch is not a schematic" + mark), std::string::npos) << tool << ": " << refused;
  }
  const std::string refused = rig.refused_text("list_symbols_in_library", {{"library_path", marked_library.string()}});
  EXPECT_NE(refused.find("marked.kicad_sym is not a symbol library" + mark), std::string::npos) << refused;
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

  // The first library registered globally goes into a copy of the template
  // table, as KiCad makes one: the stock libraries stay listed beside it.
  tolvane::core::set_kicad_config_search_for_testing(search);
  json registered = rig.ok("register_symbol_library", {{"library_path", (dir.path() / "Mine.kicad_sym").string()},
                                                        {"nickname", "Mine"},
                                                        {"scope", "global"}});
  json after = rig.ok("list_symbol_libraries", json::object());
  tolvane::core::set_kicad_config_search_for_testing(std::nullopt);
  EXPECT_EQ(registered["state"], "inserted");
  EXPECT_EQ(after["count"].get<std::size_t>(), kicads + 1);
  ASSERT_EQ(after["tables"].size(), 1u);
  EXPECT_EQ(after["tables"][0]["scope"], "global");
  const std::string copied = read_bytes(fs::path(registered["table"].get<std::string>()));
  EXPECT_TRUE(copied.starts_with(table.substr(0, table.rfind(')')))) << "the template's rows are kept as KiCad wrote them";
}

INSTANTIATE_TEST_SUITE_P(Versions, FreshInstall, TOLVANE_KICAD_VERSIONS);

}  // namespace
