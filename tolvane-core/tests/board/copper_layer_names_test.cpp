// A copper layer a tool is given, by KiCad's name or by the name the board
// gives it, against the board's own table: taken by either name, or refused
// with the board's copper layers as the board names them.
#include <gtest/gtest.h>

#include "tolvane_core/board/board_edits.hpp"
#include "tolvane_sexp/parser.hpp"

namespace tolvane::core::board {
namespace {

std::vector<BoardCopperLayer> copper_of(std::string_view text) {
  auto tree = sexp::sexp_parse_owned(std::string(text));
  EXPECT_TRUE(tree);
  return saved_copper_layers(sexp::read_board_layer_table(tree->root()));
}

TEST(CopperLayerNames, EitherNameOrTheBoardsCopperLayers) {
  const std::string kicad8 =
      "(kicad_pcb (version 20240108) (layers (0 \"F.Cu\" signal \"Component side\") (1 \"In1.Cu\" power \"GND\") "
      "(2 \"In2.Cu\" signal) (31 \"B.Cu\" signal hide) (37 \"F.SilkS\" user \"F.Silkscreen\")))";
  const std::string two = "(kicad_pcb (version 20241229) (layers (0 \"F.Cu\" signal) (2 \"B.Cu\" signal)))";
  const std::string kicad5 = "(kicad_pcb (version 20171130) (layers (0 Top signal) (31 Bottom signal hide)))";
  const std::string four_list =
      "its copper layers are F.Cu (\"Component side\"), In1.Cu (\"GND\"), In2.Cu, B.Cu";
  struct Case {
    const std::string* board;
    const char* given;
    std::optional<std::string> name;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {&kicad8, "F.Cu", "F.Cu", ""},
      {&kicad8, "Component side", "F.Cu", ""},
      {&kicad8, "GND", "In1.Cu", ""},
      {&kicad8, "In1.Cu", "In1.Cu", ""},
      {&kicad8, "In2.Cu", "In2.Cu", ""},
      {&kicad8, "B.Cu", "B.Cu", ""},
      {&kicad8, "hide", std::nullopt, "'hide' is not a copper layer of this board; " + four_list},
      {&kicad8, "In3.Cu", std::nullopt, "'In3.Cu' is not a copper layer of this board; " + four_list},
      {&kicad8, "gnd", std::nullopt, "'gnd' is not a copper layer of this board; " + four_list},
      {&two, "In1.Cu", std::nullopt, "'In1.Cu' is not a copper layer of this board; its copper layers are F.Cu, B.Cu"},
      {&two, "In0.Cu", std::nullopt, "'In0.Cu' is not a copper layer of this board; its copper layers are F.Cu, B.Cu"},
      {&two, "In31.Cu", std::nullopt, "'In31.Cu' is not a copper layer of this board; its copper layers are F.Cu, B.Cu"},
      {&kicad5, "Top", "F.Cu", ""},
      {&kicad5, "B.Cu", "B.Cu", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const auto copper = copper_of(*c.board);
    auto got = board_copper_layer(copper, c.given);
    if (c.name) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.name);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().message(), c.problem);
    }
  }
}

// Whatever the board, KiCad's other layers are no copper; every other name is
// left to the board's table.
TEST(CopperLayerNames, KicadsOtherLayersAreRefusedByAnyOfTheirNames) {
  for (const char* layer : {"F.SilkS", "F.Silkscreen", "Edge.Cuts", "B.Mask", "User.Drawings", "Dwgs.User"})
    EXPECT_EQ(copper_layer_problem(layer),
              "'" + std::string(layer) + "' is not a copper layer; use F.Cu, B.Cu or an inner In<n>.Cu");
  for (const char* layer : {"F.Cu", "In30.Cu", "B.Cu", "In0.Cu", "In31.Cu", "GND", "Top", "Component side"})
    EXPECT_EQ(copper_layer_problem(layer), std::nullopt) << layer;
}

}  // namespace
}  // namespace tolvane::core::board
