/*
 * Checks that a reference designator splits into a prefix and an optional 32-bit number, and that
 * formatting joins the two again. Only digits at the very end form the number, and trailing
 * question marks leave a designator unnumbered. The round trip runs from format to split, because
 * the other way would lose leading zeros: R007 gives 7.
 */
#include <gtest/gtest.h>

#include "tolvane_core/schematic/reference_designator.hpp"

using namespace tolvane::core;

TEST(ReferenceDesignator, Split) {
  struct Case {
    const char* text;
    const char* prefix;
    std::optional<std::uint32_t> number;
  };
  // R1? loses its digit along with the mark, while 4294967296, one above the 32-bit maximum,
  // leaves the prefix R and no number.
  const Case cases[] = {
      {"R12", "R", 12},
      {"R", "R", std::nullopt},
      {"U?", "U", std::nullopt},
      {"U??", "U", std::nullopt},
      {"R1?", "R", std::nullopt},
      {"?", "", std::nullopt},
      {"", "", std::nullopt},
      {"12", "", 12},
      {"R007", "R", 7},
      {"R0", "R", 0},
      {"#PWR01", "#PWR", 1},
      {"#PWR010", "#PWR", 10},
      {"C1A", "C1A", std::nullopt},
      {"R?1", "R?", 1},
      {"R4294967295", "R", 4294967295u},
      {"R4294967296", "R", std::nullopt},
      {"R99999999999", "R", std::nullopt},
      {"R00000000000000000001", "R", 1},
      {"R\xd9\xa3", "R\xd9\xa3", std::nullopt},  // an Arabic-Indic three is no digit here
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_reference_designator(c.text), (ReferenceDesignator{c.prefix, c.number})) << c.text;
  }
}

TEST(ReferenceDesignator, FormatAndRoundTrip) {
  EXPECT_EQ(format_reference_designator("R", 12), "R12");
  EXPECT_EQ(format_reference_designator("R", 0), "R0");
  EXPECT_EQ(format_reference_designator("", 3), "3");
  // One zero goes in front whatever the length, so 12 gives #PWR012.
  EXPECT_EQ(format_reference_designator("#PWR", 1), "#PWR01");
  EXPECT_EQ(format_reference_designator("#PWR", 12), "#PWR012");
  EXPECT_EQ(format_reference_designator("#FLG", 0), "#FLG00");
  EXPECT_EQ(format_reference_designator("U", 4294967295u), "U4294967295");
  for (const char* prefix : {"R", "#PWR", "#FLG", "SW", ""}) {
    for (std::uint32_t n : {0u, 1u, 10u, 4294967295u}) {
      EXPECT_EQ(split_reference_designator(format_reference_designator(prefix, n)), (ReferenceDesignator{prefix, n}))
          << prefix << n;
    }
  }
}
