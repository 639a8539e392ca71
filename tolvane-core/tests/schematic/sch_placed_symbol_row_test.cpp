// The row that reports one placed symbol from its read-back.
#include <gtest/gtest.h>

#include "tolvane_core/schematic/placed_symbol_row.hpp"

namespace tolvane::core::test {
namespace {

// The whole object is compared, so a key too many fails as well as one too few. Keys missing from
// the read-back become null, a false mirror is dropped, and neither the single instance path nor
// the project is passed on.
TEST(PlacedSymbolRow, CopiesTheReadBackAndAddsMirrorsAndPathsOnlyWhenTheyTell) {
  json row = placed_symbol_result_json(
      {{"reference", "#PWR01"}, {"x", 1.27}, {"mirror_x", false}, {"mirror_y", true}, {"instance_paths", {"/a"}},
       {"project", "p"}});
  EXPECT_EQ(row, (json{{"reference", "#PWR01"}, {"value", nullptr}, {"footprint", nullptr}, {"lib_id", nullptr},
                       {"uuid", nullptr}, {"unit", nullptr}, {"x", 1.27}, {"y", nullptr}, {"rotation", nullptr},
                       {"mirror_y", true}}));
  // Two paths are more than the one a plain sheet has, so here the list is kept.
  EXPECT_EQ(placed_symbol_result_json({{"instance_paths", {"/a", "/b"}}})["instance_paths"], (json{"/a", "/b"}));
}

}  // namespace
}  // namespace tolvane::core::test
