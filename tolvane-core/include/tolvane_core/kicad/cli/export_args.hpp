// What the board export tools share with the manufacturing package: the
// layers plotted when none is named, and the rules of a pick-and-place
// position file's options.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"

namespace tolvane::core {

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
