// The rules of footprint_file.hpp a model item is written with.
#include <gtest/gtest.h>

#include "tolvane_core/footprint/footprint_file.hpp"

using namespace tolvane::core;

TEST(FootprintFile, ShortestDecimals) {
  EXPECT_EQ(shortest_decimal(1), "1");
  EXPECT_EQ(shortest_decimal(0.5), "0.5");
  EXPECT_EQ(shortest_decimal(-0.0), "-0");
  EXPECT_EQ(shortest_decimal(0.1), "0.1");
  EXPECT_EQ(shortest_decimal(1e-7), "0.0000001");
  EXPECT_EQ(shortest_decimal(2.54), "2.54");
}
