/*
 * Derives layer lists from a board's text and checks the options of a position file export. Both
 * layer functions parse the text afresh and keep the order of the board's layer table, and both
 * treat an empty list as a failure. The option check stands apart and works on its three strings
 * alone.
 */
#include <string>

#include "tolvane_core/kicad/cli/export_args.hpp"
#include "tolvane_sexp/board_layers.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/parser.hpp"

namespace tolvane::core {

Result<std::vector<std::string>> default_fabrication_layers(std::string_view board_text) {
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_text(board_text));
  std::vector<std::string> layers;
  // By KiCad's names, which kicad-cli takes for every board: a KiCad 5 board
  // names its copper rows as the user renamed them, (0 Top signal). A table
  // that does not settle them keeps the rows' own names, which kicad-cli
  // takes as well.
  const sexp::BoardLayerTable table = sexp::read_board_layer_table(tree.root());
  for (const sexp::BoardLayer& layer : table.layers) {
    const std::string& n = layer.kicad_name;
    // The choice goes by KiCad's name even when the table is unreadable; only the name that is
    // returned changes.
    if (layer.copper || n == "F.Mask" || n == "B.Mask" || n == "F.SilkS" || n == "B.SilkS" || n == "Edge.Cuts")
      layers.push_back(table.unreadable ? layer.name : layer.kicad_name);
  }
  if (layers.empty()) return fail("board declares no standard fabrication layers");
  return layers;
}

// Follows the same naming rule as default_fabrication_layers but without its filter.
Result<std::vector<std::string>> board_enabled_layers(std::string_view board_text) {
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_text(board_text));
  std::vector<std::string> layers;
  const sexp::BoardLayerTable table = sexp::read_board_layer_table(tree.root());
  for (const sexp::BoardLayer& layer : table.layers) layers.push_back(table.unreadable ? layer.name : layer.kicad_name);
  if (layers.empty()) return fail("board declares no layers");
  return layers;
}

// Reports the first problem found, with the option it belongs to; nullopt means the combination is
// usable.
std::optional<OptionProblem> check_position_file_options(std::string_view format, std::string_view side,
                                                         std::string_view units) {
  auto quoted = [](std::string_view v) { return "'" + std::string(v) + "'"; };
  if (format != "csv" && format != "gerber")
    return OptionProblem{"format", "must be 'csv' or 'gerber', got " + quoted(format)};
  if (side != "front" && side != "back" && side != "both")
    return OptionProblem{"side", "must be 'front', 'back', or 'both', got " + quoted(side)};
  if (units != "mm" && units != "in") return OptionProblem{"units", "must be 'mm' or 'in', got " + quoted(units)};
  // Comes after the single checks, as it concerns a pair of valid values: 'both' is fine for csv
  // and refused for gerber.
  if (format == "gerber" && side == "both")
    return OptionProblem{"side", "Gerber position output supports only 'front' or 'back'"};
  return std::nullopt;
}

}  // namespace tolvane::core
