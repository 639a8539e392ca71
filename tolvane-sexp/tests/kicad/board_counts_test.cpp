// The board readers' counts against pcbnew's own: every board fixture, every
// demo board KiCad ships, KiCad 10's upgrade of two of them (its net form
// without numbers), and layer tables KiCad loads, reads otherwise or
// refuses. A count the reader gives equals what pcbnew loads; where the
// reader says a count is unavailable, pcbnew either refuses the board or
// reads something the file alone does not settle. Each row of a layer table
// reads as pcbnew names it: KiCad's own name for the layer (LSET::Name), the
// name pcbnew gives it (BOARD::GetLayerName) and a copper layer's type.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "tolvane_sexp/board_counts.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_layers.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
using namespace tolvane::sexp;

namespace {

using tolvane::test::read_text;
using tolvane::test::write_text;

const fs::path kFixtures = TOLVANE_TEST_FIXTURES;

struct Loaded {
  std::size_t footprints = 0, pads = 0, nets = 0, copper = 0;
};

// What a script of KiCad's Python gives for the boards, handed it as its
// arguments, in one run: the object it writes after the @@json@@ mark.
kit::json pcbnew_answer(const kit::Kicad& kicad, std::string_view script, const std::vector<fs::path>& boards,
                        std::chrono::seconds limit) {
  std::vector<std::string> args;
  for (const fs::path& b : boards) args.push_back(b.string());
  const kit::Run r = kit::run_python(kicad, std::string(script), args, limit);
  EXPECT_TRUE(r.ok()) << r.describe();
  const auto at = r.out.rfind("@@json@@");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no answer from pcbnew: " << r.describe();
    return kit::json::object();
  }
  return kit::json::parse(r.out.substr(at + 8));
}

// pcbnew's counts of each board, none for a board it does not load, in one
// run of KiCad's Python for all of them.
std::map<std::string, std::optional<Loaded>> pcbnew_counts(const kit::Kicad& kicad, const std::vector<fs::path>& boards) {
  const kit::json answer = pcbnew_answer(kicad, R"(
import sys, json, pcbnew
out = {}
for path in sys.argv[1:]:
    try:
        board = pcbnew.LoadBoard(path)
    except Exception:
        board = None
    if board is None:
        out[path] = None
        continue
    fps = list(board.GetFootprints())
    out[path] = {"footprints": len(fps), "pads": sum(len(f.Pads()) for f in fps),
                 "nets": sum(1 for code, net in board.GetNetInfo().NetsByNetcode().items()
                             if code > 0 and net.GetNetname() != ""),
                 "copper": board.GetCopperLayerCount()}
    del fps, board
sys.stdout.write('\n@@json@@' + json.dumps(out))
)",
                                         boards, std::chrono::seconds(1500));
  std::map<std::string, std::optional<Loaded>> out;
  for (const auto& [path, v] : answer.items()) {
    if (v.is_null()) out[path] = std::nullopt;
    else out[path] = Loaded{v["footprints"], v["pads"], v["nets"], v["copper"]};
  }
  return out;
}

// Every .kicad_pcb below a folder, copied into `into` under names of their
// own: KiCad 10 reads its demos from inside its root, where its Python sees
// only the shared temporary folder.
std::vector<fs::path> copy_boards(const fs::path& from, const fs::path& into, std::string_view prefix) {
  std::vector<fs::path> out;
  std::vector<fs::path> found;
  for (const auto& e : fs::recursive_directory_iterator(from))
    if (e.is_regular_file() && e.path().extension() == ".kicad_pcb") found.push_back(e.path());
  std::sort(found.begin(), found.end());
  fs::create_directories(into);
  for (const fs::path& p : found) {
    std::string name = fs::relative(p, from).string();
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), ' ', '_');
    const fs::path to = into / (std::string(prefix) + name);
    fs::copy_file(p, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms::owner_write, fs::perm_options::add);
    out.push_back(to);
  }
  return out;
}

// The reader's counts of each board against pcbnew's. `must_read`: boards
// whose counts the reader has to give (none unavailable).
void expect_counts_as_pcbnew(const kit::Kicad& kicad, const std::vector<fs::path>& boards,
                             const std::set<fs::path>& must_read = {}) {
  const auto loaded = pcbnew_counts(kicad, boards);
  for (const fs::path& board : boards) {
    SCOPED_TRACE(board.filename().string() + " in " + kit::name_of(kicad.version));
    auto it = loaded.find(board.string());
    ASSERT_NE(it, loaded.end());
    auto tree = parse_board_text(read_text(board));
    if (!it->second) {
      // KiCad refuses it: the reader gives no number KiCad would contradict.
      if (!tree) continue;
      const BoardCounts counts = read_board_counts(tree->root());
      EXPECT_TRUE(!counts.copper_layers.value || !counts.nets.value)
          << "pcbnew refuses the board, the reader counts it";
      continue;
    }
    ASSERT_TRUE(tree) << tree.error().message();
    const Loaded& want = *it->second;
    const BoardCounts counts = read_board_counts(tree->root());
    EXPECT_EQ(counts.footprints, want.footprints);
    EXPECT_EQ(counts.pads, want.pads);
    if (counts.nets.value) {
      EXPECT_EQ(*counts.nets.value, want.nets);
    }
    else EXPECT_FALSE(must_read.contains(board)) << counts.nets.unavailable;
    if (counts.copper_layers.value) {
      EXPECT_EQ(*counts.copper_layers.value, want.copper);
    }
    else EXPECT_FALSE(must_read.contains(board)) << counts.copper_layers.unavailable;
    // The readers the tools call today count the same where the file settles it.
    EXPECT_EQ(footprint_nodes(tree->root()).size(), want.footprints);
    EXPECT_EQ(board_pad_count(tree->root()), want.pads);
    if (counts.nets.value) {
      EXPECT_EQ(board_net_count(tree->root()), want.nets);
    }
    if (counts.copper_layers.value) {
      EXPECT_EQ(board_copper_layer_count(tree->root()), want.copper);
    }
  }
}

struct PcbnewLayer {
  std::string name, shown, type;
  bool copper = false;
};

// pcbnew's enabled layers of each board by KiCad's name, in one run.
std::map<std::string, std::map<std::string, PcbnewLayer>> pcbnew_layers(const kit::Kicad& kicad,
                                                                        const std::vector<fs::path>& boards) {
  const kit::json answer = pcbnew_answer(kicad, R"(
import sys, json, pcbnew
types = {pcbnew.LT_SIGNAL: "signal", pcbnew.LT_POWER: "power", pcbnew.LT_MIXED: "mixed", pcbnew.LT_JUMPER: "jumper"}
out = {}
for path in sys.argv[1:]:
    board = pcbnew.LoadBoard(path)
    rows = []
    for layer in board.GetEnabledLayers().Seq():
        copper = pcbnew.IsCopperLayer(layer)
        rows.append([pcbnew.LSET.Name(layer), board.GetLayerName(layer),
                     types.get(board.GetLayerType(layer), "") if copper else "", copper])
    out[path] = rows
sys.stdout.write('\n@@json@@' + json.dumps(out))
)",
                                         boards, std::chrono::seconds(300));
  std::map<std::string, std::map<std::string, PcbnewLayer>> out;
  for (const auto& [path, rows] : answer.items())
    for (const auto& row : rows) out[path][row[0]] = PcbnewLayer{row[0], row[1], row[2], row[3]};
  return out;
}

// A board of one layer table, hand-written in the form of its version.
struct LayerTableBoard {
  const char* name;
  const char* version;
  const char* rows;
};

std::vector<fs::path> layer_table_boards(const fs::path& dir, const std::vector<LayerTableBoard>& cases) {
  std::vector<fs::path> boards;
  for (const LayerTableBoard& c : cases) {
    const std::string version = c.version;
    const std::string header = std::stoul(version) < 20200000 ? "(host pcbnew \"(5.1.9)-1\")" : "(generator \"pcbnew\")";
    const fs::path file = dir / (std::string(c.name) + ".kicad_pcb");
    write_text(file, "(kicad_pcb (version " + version + ") " + header + "\n  (general (thickness 1.6))\n  (layers " +
                         c.rows + ")\n  (net 0 \"\")\n  (net 1 GND)\n)\n");
    boards.push_back(file);
  }
  return boards;
}

class BoardCountsKicad : public ::testing::TestWithParam<kit::Version> {};

TEST_P(BoardCountsKicad, FixtureBoardsCountAsPcbnewLoadsThem) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const std::vector<fs::path> boards = copy_boards(kFixtures, dir.path(), "fixture_");
  ASSERT_FALSE(boards.empty());
  std::set<fs::path> must_read;
  for (const fs::path& b : boards)
    if (b.filename().string().find("kicad4") != std::string::npos || b.filename().string().find("kicad5") != std::string::npos)
      must_read.insert(b);
  // KiCad 4's board, KiCad 5's, and KiCad 5's with overbar net names.
  EXPECT_EQ(must_read.size(), 3u);
  expect_counts_as_pcbnew(kicad, boards, must_read);
}

TEST_P(BoardCountsKicad, EveryDemoBoardCountsAsPcbnewLoadsIt) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const std::vector<fs::path> boards = copy_boards(kicad.demos(), dir.path(), "demo_");
  ASSERT_GT(boards.size(), 10u);
  // KiCad's own demos are boards KiCad wrote: every count is given.
  expect_counts_as_pcbnew(kicad, boards, {boards.begin(), boards.end()});
}

TEST_P(BoardCountsKicad, BoardsInKicad10sNetFormCountAsPcbnewLoadsThem) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  if (kicad.major < 10) GTEST_SKIP() << "KiCad 9 writes numbered nets only";
  tolvane::test::TempDir dir;
  std::vector<fs::path> boards;
  for (const char* demo : {"pic_programmer", "complex_hierarchy"}) {
    const fs::path project = kit::copy_demo(kicad, demo, dir.path());
    ASSERT_TRUE(kit::upgrade_project(kicad, project));
    auto board = kit::board_file(project);
    ASSERT_TRUE(board);
    ASSERT_EQ(read_text(*board).find("(net 1 "), std::string::npos) << "still numbered: " << *board;
    boards.push_back(*board);
  }
  expect_counts_as_pcbnew(kicad, boards, {boards.begin(), boards.end()});
}

TEST_P(BoardCountsKicad, LayerTablesKicadLoadsReadsOtherwiseOrRefuses) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  const std::vector<LayerTableBoard> cases = {
      {"renamed", "20171130", "(0 Top signal) (1 Gnd_Plane power) (2 Pwr_Plane power) (31 Bottom signal)"},
      {"gaps", "20171130", "(0 Top signal) (3 Mid signal) (4 Mid2 signal) (31 Bottom signal)"},
      {"types", "20171130", "(0 F.Cu signal) (1 Jmp jumper) (2 Mx mixed) (31 B.Cu signal)"},
      {"kicad4", "4", "(0 Front signal) (31 Back signal)"},
      {"user_name", "20240108", "(0 \"F.Cu\" signal) (1 \"In1.Cu\" signal \"GND\") (2 \"In2.Cu\" signal) (31 \"B.Cu\" signal)"},
      {"kicad9", "20241229", "(0 \"F.Cu\" signal) (4 \"In1.Cu\" signal) (6 \"In2.Cu\" signal) (2 \"B.Cu\" signal)"},
      {"not_kicad_names", "20211014", "(0 \"Top\" signal) (1 \"Gnd\" power) (2 \"Pwr\" power) (31 \"Bot\" signal)"},
      {"user1", "20171130", "(0 F.Cu signal) (31 B.Cu signal) (50 User.1 user)"},
      {"user_signal", "20241030", "(0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (39 \"User.1\" signal) (41 \"User.2\" signal)"},
      {"odd", "20241229", "(0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (4 \"In1.Cu\" signal)"},
      {"none", "20171130", "(44 Edge.Cuts user)"},
      {"copper_typed_user", "20171130", "(0 F.Cu signal) (1 In1.Cu user) (2 In2.Cu signal) (31 B.Cu signal)"},
      {"silk_typed_signal", "20241229", "(0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (5 \"F.SilkS\" signal)"},
      {"unknown", "20241229", "(0 \"F.Cu\" signal) (2 \"B.Cu\" signal) (39 \"Foo\" user)"},
      {"unknown_old", "20171130", "(0 F.Cu signal) (31 B.Cu signal) (50 Extra user)"},
      {"back_second", "20211014", "(0 \"F.Cu\" signal) (31 \"B.Cu\" signal) (5 \"In5.Cu\" signal) (6 \"In6.Cu\" signal)"},
      {"six_back_second", "20171130",
       "(0 F.Cu signal) (31 B.Cu signal) (1 In1.Cu signal) (2 In2.Cu signal) (3 In3.Cu signal) (4 In4.Cu signal)"},
  };
  const std::vector<fs::path> boards = layer_table_boards(dir.path(), cases);
  const auto loaded = pcbnew_counts(kicad, boards);
  for (const fs::path& board : boards) {
    SCOPED_TRACE(board.filename().string());
    auto tree = parse_board_text(read_text(board));
    ASSERT_TRUE(tree);
    const BoardCount copper = board_copper_layer_total(tree->root());
    const auto& want = loaded.at(board.string());
    if (!want) {
      EXPECT_FALSE(copper.value) << "pcbnew refuses it, the reader counts " << *copper.value;
      continue;
    }
    if (copper.value) {
      EXPECT_EQ(*copper.value, want->copper);
    }
    else EXPECT_FALSE(copper.unavailable.empty());
  }
  // The tables KiCad reads as written are read, not given up on.
  for (const char* name : {"renamed", "gaps", "types", "kicad4", "user_name", "kicad9", "not_kicad_names", "user1", "user_signal"}) {
    auto tree = parse_board_text(read_text(dir.path() / (std::string(name) + ".kicad_pcb")));
    EXPECT_TRUE(board_copper_layer_total(tree->root()).value) << name;
  }
}

TEST_P(BoardCountsKicad, LayerTableRowsReadAsPcbnewNamesThem) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  // KiCad 5's form (rows named by the user, a bare hide), KiCad 8's (a
  // renamed In1.Cu, a quoted "hide" that is a name) and KiCad 9's numbers.
  const std::vector<LayerTableBoard> cases = {
      {"kicad5", "20171130",
       "(0 Top signal) (1 GND power) (2 3V3 power) (31 Bottom signal hide) (36 B.SilkS user) (37 F.SilkS user) "
       "(38 B.Mask user hide) (39 F.Mask user hide) (40 Dwgs.User user) (44 Edge.Cuts user) (46 B.CrtYd user hide)"},
      {"kicad5_two_layers", "20171130", "(0 Component signal) (31 Copper signal) (44 Edge.Cuts user)"},
      {"kicad8", "20240108",
       "(0 \"F.Cu\" signal) (1 \"In1.Cu\" power \"GND\") (2 \"In2.Cu\" mixed) (31 \"B.Cu\" signal hide) "
       "(36 \"B.SilkS\" user \"B.Silkscreen\") (37 \"F.SilkS\" user) (38 \"B.Mask\" user hide) "
       "(39 \"F.Mask\" user \"hide\") (40 \"Dwgs.User\" user) (44 \"Edge.Cuts\" user) (47 \"F.CrtYd\" user \"Court\")"},
      {"kicad9", "20241229",
       "(0 \"F.Cu\" signal \"Component side\") (4 \"In1.Cu\" jumper \"Links\") (6 \"In2.Cu\" signal) "
       "(2 \"B.Cu\" signal) (5 \"F.SilkS\" user \"F.Silkscreen\") (1 \"F.Mask\" user) (25 \"Edge.Cuts\" user) "
       "(39 \"User.1\" user \"Notes\")"},
  };
  const std::vector<fs::path> boards = layer_table_boards(dir.path(), cases);
  const auto loaded = pcbnew_layers(kicad, boards);
  for (const fs::path& board : boards) {
    SCOPED_TRACE(board.filename().string() + " in " + kit::name_of(kicad.version));
    auto tree = parse_board_text(read_text(board));
    ASSERT_TRUE(tree);
    const BoardLayerTable table = read_board_layer_table(tree->root());
    ASSERT_FALSE(table.unreadable) << *table.unreadable;
    const auto it = loaded.find(board.string());
    ASSERT_NE(it, loaded.end());
    const auto& want = it->second;
    std::size_t copper = 0;
    for (const BoardLayer& row : table.layers) {
      SCOPED_TRACE(row.name);
      const auto layer = want.find(row.kicad_name);
      ASSERT_NE(layer, want.end()) << "pcbnew has no layer " << row.kicad_name;
      EXPECT_EQ(row.display_name, layer->second.shown);
      EXPECT_EQ(row.copper, layer->second.copper);
      if (row.copper) {
        EXPECT_EQ(row.type, layer->second.type);
      }
      // Every name pcbnew gives the layer finds its row.
      EXPECT_EQ(table.find(layer->second.shown), &row);
      EXPECT_EQ(table.find(layer->second.name), &row);
      copper += row.copper ? 1 : 0;
    }
    std::size_t pcbnew_copper = 0;
    for (const auto& [name, layer] : want) pcbnew_copper += layer.copper ? 1 : 0;
    EXPECT_EQ(copper, pcbnew_copper);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, BoardCountsKicad, TOLVANE_KICAD_VERSIONS);

}  // namespace
