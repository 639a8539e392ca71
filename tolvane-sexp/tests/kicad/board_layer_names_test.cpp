// A board's layer table as pcbnew reads it: for each row, KiCad's own name
// for the layer (LSET::Name), the name pcbnew gives it (BOARD::GetLayerName)
// and a copper layer's type, on small boards in KiCad 5's form (rows named
// by the user, a bare hide), KiCad 8's (a renamed In1.Cu, a quoted "hide"
// that is a name) and KiCad 9's (its layer numbers).
#include <gtest/gtest.h>

#include <map>

#include "tolvane_sexp/board_layers.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace fs = std::filesystem;
using namespace tolvane::sexp;

namespace {

using tolvane::test::read_text;
using tolvane::test::write_text;

// One enabled layer as the Python script reports it. The fields are filled by position from a
// four-element JSON row, so their order here has to match the order the script appends. A layer
// that isn't copper has an empty type.
struct PcbnewLayer {
  std::string name, shown, type;
  bool copper = false;
};

// pcbnew's enabled layers of each board by KiCad's name, in one run.
std::map<std::string, std::map<std::string, PcbnewLayer>> pcbnew_layers(const kit::Kicad& kicad,
                                                                        const std::vector<fs::path>& boards) {
  // These path strings become sys.argv[1:] and come back as the keys of the JSON object, so a
  // caller has to look a board up by the same board.string().
  std::vector<std::string> args;
  for (const fs::path& b : boards) args.push_back(b.string());
  // The time limit covers the whole batch, since one Python process loads the boards one after
  // another.
  const kit::Run r = kit::run_python(kicad, R"(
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
                                     args, std::chrono::seconds(300));
  EXPECT_TRUE(r.ok()) << r.describe();
  std::map<std::string, std::map<std::string, PcbnewLayer>> out;
  // The last mark counts, so whatever is printed ahead of the answer does no harm. Without a mark
  // the map stays empty and the caller's lookup of its first board fails.
  const auto at = r.out.rfind("@@json@@");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no answer from pcbnew: " << r.describe();
    return out;
  }
  // The mark is 8 characters long. Everything after it is parsed as JSON, so the script must print
  // nothing after the object.
  const kit::json answer = kit::json::parse(r.out.substr(at + 8));
  // The inner loop creates a board's entry, so a board with no rows would be absent from the map
  // rather than present and empty.
  for (const auto& [path, rows] : answer.items())
    for (const auto& row : rows) out[path][row[0]] = PcbnewLayer{row[0], row[1], row[2], row[3]};
  return out;
}

class BoardLayerNamesKicad : public ::testing::TestWithParam<kit::Version> {};

TEST_P(BoardLayerNamesKicad, EveryRowReadsAsPcbnewNamesIt) {
  TOLVANE_KICAD_OR_SKIP(kicad, GetParam());
  tolvane::test::TempDir dir;
  struct Case {
    const char* name;
    const char* version;
    const char* rows;
  };
  // Layer numbers have to suit the version beside them: B.Cu is 31 in the first three tables but 2
  // in the 20241229 one, where In1.Cu moves from 1 to 4.
  const std::vector<Case> cases = {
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
  std::vector<fs::path> boards;
  for (const Case& c : cases) {
    const std::string version = c.version;
    // Only the exact version 20171130 gets the host form; a case added with any other version gets
    // the generator form.
    const std::string header = version == "20171130" ? "(host pcbnew \"(5.1.9)-1\")" : "(generator \"pcbnew\")";
    const fs::path file = dir.path() / (std::string(c.name) + ".kicad_pcb");
    write_text(file, "(kicad_pcb (version " + version + ") " + header + "\n  (general (thickness 1.6))\n  (layers " +
                         c.rows + ")\n  (net 0 \"\")\n)\n");
    boards.push_back(file);
  }
  // The files must all be written by now, as this single run loads every one of them.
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
    // Taken by reference because the find checks below compare addresses: for the renamed In1.Cu,
    // both "GND" and "In1.Cu" must lead to this very element, not to an equal copy.
    for (const BoardLayer& row : table.layers) {
      SCOPED_TRACE(row.name);
      // Looked up by KiCad's own name, not the name written in the row: the kicad5 row "Top" has
      // to be found under F.Cu.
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
    // The loop above only proves that each row is known to pcbnew. Comparing totals also catches a
    // copper layer pcbnew enables that has no row; the kicad9 table, for one, must give 4 on both
    // sides.
    std::size_t pcbnew_copper = 0;
    for (const auto& [name, layer] : want) pcbnew_copper += layer.copper ? 1 : 0;
    EXPECT_EQ(copper, pcbnew_copper);
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, BoardLayerNamesKicad, TOLVANE_KICAD_VERSIONS);

}  // namespace
