// The argument rules the board export tools share with the manufacturing
// package: a list of layer names, the layers plotted when none is named, and
// the options of a pick-and-place position file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {

// Absent gives the empty list; anything but an array (null too) is refused
// with "must be an array", and the first element that is not a text with
// "<key>[<index>]" "must be a layer name string". Names are kept as given.
ArgResult<std::vector<std::string>> get_layer_list_arg(const json& args, std::string_view key);

// The layers a fab needs from this board, in the order its layer table
// declares them: every copper layer, both masks and silkscreens, and
// Edge.Cuts. Fails with the parse error, or with "board declares no
// standard fabrication layers".
Result<std::vector<std::string>> default_fabrication_layers(std::string_view board_text);

// Every layer the board enables (the rows of its layer table), in table
// order: what a board plot without named layers draws, since kicad-cli 9
// refuses a PDF or SVG plot without --layers ("At least one layer must be
// specified"). Fails with the parse error, or with "board declares no layers".
Result<std::vector<std::string>> board_enabled_layers(std::string_view board_text);

struct OptionProblem {
  std::string field;
  std::string problem;
};
// The first refused option of a position file, checked as format, side,
// units, then a Gerber file for both sides (kicad-cli writes a Gerber
// placement file for one side only).
std::optional<OptionProblem> check_position_file_options(std::string_view format, std::string_view side,
                                                         std::string_view units);

}  // namespace tolvane::core
