// The routing export's refusal of a footprint with an unnumbered pad, on a
// copy of KiCad's `flat_hierarchy` demo: the footprint and the pad it names
// are the ones KiCad's own loader shows without a number.
#include <gtest/gtest.h>

#include "tolvane_core/routing/dsn/routing_model.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;

namespace {

TEST(SpecctraUnnumberedPadKicad9, TheRefusalNamesTheFootprintAndPadKicadShows) {
  TOLVANE_KICAD_OR_SKIP(kicad, kit::Version::kicad9);
  tolvane::test::TempDir dir("specctra-unnumbered");
  const auto board = *kit::board_file(kit::copy_demo(kicad, "flat_hierarchy", dir.path()));
  // The first footprint, in file order, with a pad KiCad holds no number for,
  // and that pad's rank among the footprint's pads.
  auto truth = kit::board_query(kicad, board,
                                "for f in board.GetFootprints():\n"
                                "    pads = list(f.Pads())\n"
                                "    blank = [i for i, p in enumerate(pads) if p.GetNumber() == '']\n"
                                "    if blank:\n"
                                "        out['ref'] = f.GetReference()\n"
                                "        out['rank'] = blank[0] + 1\n"
                                "        break\n");
  ASSERT_TRUE(truth) << truth.error();
  ASSERT_TRUE(truth->contains("ref")) << truth->dump();
  auto text = tolvane::sexp::read_file_string(board);
  ASSERT_TRUE(text);
  auto tree = tolvane::sexp::sexp_parse_owned(std::move(*text));
  ASSERT_TRUE(tree);
  auto read = tolvane::core::routing::read_routing_footprints(tree->root(), tolvane::sexp::board_nets(tree->root()));
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().message().starts_with("footprint '" + (*truth)["ref"].get<std::string>() +
                                                 "' contains an unnumbered pad: its pad " +
                                                 std::to_string((*truth)["rank"].get<int>()) + ","))
      << read.error().message();
}

}  // namespace
