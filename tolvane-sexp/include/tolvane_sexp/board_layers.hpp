// A board's layer table as KiCad's board loader reads it, in every format
// from KiCad 4 on.
//
// KiCad 6 and later name every row by KiCad's own layer name and keep a name
// the user gave as a fourth element, (0 "F.Cu" signal "Top"); items name the
// layer by KiCad's name. KiCad 4 and 5 wrote the user's name itself,
// (0 Top signal), and their items name the layer by it, (layer Top): such a
// row is a copper layer by its type (signal, power, mixed or jumper), and
// which one by its place among the copper rows, front first and back last
// (the numbers 0 and 31 of those formats, 0 and 2 from KiCad 9 on). KiCad
// takes the inner rows in their order whatever their numbers, so a KiCad 5
// board whose rows are 0, 3, 4 and 31 has In1.Cu and In2.Cu.
//
// KiCad refuses a board whose table it cannot read this way (no copper row,
// an odd number of them, a row typed against its name, a layer name it does
// not know), and reads one whose copper rows stand out of that order in a way
// that loses a layer; the table says so (`unreadable`) instead of giving a
// count KiCad would not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_sexp/node.hpp"

namespace tolvane::sexp {

enum class CopperSide : std::uint8_t { front, inner, back };

struct BoardLayer {
  std::int32_t number = 0;
  // As the row writes it: the name the board's items use for the layer.
  std::string name;
  std::string type;  // "user" when the row gives none
  // The name the user gave the layer: the row's quoted fourth element, or,
  // in KiCad 4 and 5, a copper row's own name where it is not KiCad's
  // (0 Top signal).
  std::optional<std::string> user_name;
  // KiCad's own name for the layer, as its files write it (LSET::Name):
  // "F.Cu", "In1.Cu", "B.Cu", "F.SilkS", "Edge.Cuts".
  std::string kicad_name;
  // The name pcbnew gives the layer (BOARD::GetLayerName): the user's name,
  // else, in a board older than 20200922, the row's own ("F.SilkS"), else
  // KiCad's standard name for it ("F.Silkscreen").
  std::string display_name;
  bool copper = false;
  std::optional<CopperSide> side;  // copper rows only
  friend bool operator==(const BoardLayer&, const BoardLayer&) = default;
};

struct BoardLayerTable {
  std::vector<BoardLayer> layers;  // in the table's order
  // Why KiCad's reading of the table cannot be told from it, or why KiCad
  // refuses it; none when the table reads as KiCad reads it.
  std::optional<std::string> unreadable;

  std::size_t copper_count() const;
  // The row an item's (layer NAME) means: by the row's name, else KiCad's
  // name for it, else the user's name, else the name pcbnew shows or KiCad's
  // standard name ("F.Silkscreen"), as pcbnew's BOARD::GetLayerID takes them.
  const BoardLayer* find(std::string_view name) const;
  // The side of the copper layer the name means; none for other layers.
  std::optional<CopperSide> copper_side(std::string_view name) const;
};

// The board root's (layers ...) table; an empty table (and `unreadable`)
// when the board has none.
BoardLayerTable read_board_layer_table(SexpNode root);

// KiCad's standard name for a layer of its own name, as its editor shows it
// where the user gave none ("F.SilkS" is "F.Silkscreen", "Dwgs.User"
// "User.Drawings"); the name itself for the layers whose two names agree.
std::string_view standard_layer_name(std::string_view kicad_name);

// The row types KiCad gives copper layers: signal, power, mixed, jumper.
bool is_copper_layer_type(std::string_view type);
// KiCad's own names for copper layers: F.Cu, B.Cu, In1.Cu to In30.Cu.
bool is_kicad_copper_layer_name(std::string_view name);

}  // namespace tolvane::sexp
