/*
 * Runs the owner index reader over board text and checks which owner each uuid maps to. A lookup
 * has three outcomes: the uuid is absent, present with a record, or present with an empty value
 * because two items carry it. The tests therefore ask count before at, and test the optional
 * before reading the record.
 */
#include <gtest/gtest.h>

#include "tolvane_core/kicad/cli/drc.hpp"

using namespace tolvane::core::cli;

TEST(DrcOwnerIndex, SavedBoardItemsMapToTheirFootprintOrTheBoard) {
  const char* board = R"((kicad_pcb (version 20241229) (generator "pcbnew")
  (net 0 "")
  (footprint "R_0603" (layer "F.Cu") (uuid "fp-1")
    (property "Reference" "R1" (at 0 0 0) (layer "F.SilkS") (uuid "prop-1"))
    (pad "1" smd rect (at 0 0) (size 1 1) (layers "F.Cu") (uuid "pad-1")))
  (segment (start 0 0) (end 1 0) (width 0.2) (layer "F.Cu") (net 0) (uuid "seg-1"))
  (via (at 1 1) (size 0.6) (drill 0.3) (layers "F.Cu" "B.Cu") (uuid "dup"))
  (via (at 2 2) (size 0.6) (drill 0.3) (layers "F.Cu" "B.Cu") (uuid "dup")))
)";
  auto index = saved_board_owner_index_reader()(board);
  ASSERT_TRUE(index.has_value()) << index.error().message();
  ASSERT_TRUE(index->count("pad-1"));
  ASSERT_TRUE(index->at("pad-1").has_value());
  EXPECT_EQ(index->at("pad-1")->owner.kind, ItemOwner::Kind::footprint);
  EXPECT_EQ(index->at("pad-1")->owner.reference, std::optional<std::string>("R1"));
  ASSERT_TRUE(index->count("seg-1"));
  EXPECT_EQ(index->at("seg-1")->owner.kind, ItemOwner::Kind::board);
  ASSERT_TRUE(index->count("dup"));
  EXPECT_FALSE(index->at("dup").has_value());  // two items share it: ambiguous
}

TEST(DrcOwnerIndex, UnparsableBoardIsAParseError) {
  // The text ends with two lists still open, so the reader must return an error rather than an
  // empty or partial index.
  auto index = saved_board_owner_index_reader()("(kicad_pcb (unclosed");
  ASSERT_FALSE(index.has_value());
  EXPECT_NE(index.error().message().find("Parse error"), std::string::npos);
}
