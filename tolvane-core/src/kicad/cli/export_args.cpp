#include <string>

#include "tolvane_core/kicad/cli/export_args.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/parser.hpp"

namespace tolvane::core {

Result<std::vector<std::string>> default_fabrication_layers(std::string_view board_text) {
  auto tree = sexp::parse_board_text(board_text);
  if (!tree) return std::unexpected(std::move(tree).error());
  std::vector<std::string> layers;
  for (auto& layer : sexp::board_layer_table(tree->root())) {
    const std::string& n = layer.name;
    if (n.ends_with(".Cu") || n == "F.Mask" || n == "B.Mask" || n == "F.SilkS" || n == "B.SilkS" ||
        n == "Edge.Cuts")
      layers.push_back(std::move(layer.name));
  }
  if (layers.empty()) return fail("board declares no standard fabrication layers");
  return layers;
}

Result<std::vector<std::string>> board_enabled_layers(std::string_view board_text) {
  auto tree = sexp::parse_board_text(board_text);
  if (!tree) return std::unexpected(std::move(tree).error());
  std::vector<std::string> layers;
  for (auto& layer : sexp::board_layer_table(tree->root())) layers.push_back(std::move(layer.name));
  if (layers.empty()) return fail("board declares no layers");
  return layers;
}

std::optional<OptionProblem> check_position_file_options(std::string_view format, std::string_view side,
                                                         std::string_view units) {
  auto quoted = [](std::string_view v) { return "'" + std::string(v) + "'"; };
  if (format != "csv" && format != "gerber")
    return OptionProblem{"format", "must be 'csv' or 'gerber', got " + quoted(format)};
  if (side != "front" && side != "back" && side != "both")
    return OptionProblem{"side", "must be 'front', 'back', or 'both', got " + quoted(side)};
  if (units != "mm" && units != "in") return OptionProblem{"units", "must be 'mm' or 'in', got " + quoted(units)};
  if (format == "gerber" && side == "both")
    return OptionProblem{"side", "Gerber position output supports only 'front' or 'back'"};
  return std::nullopt;
}

}  // namespace tolvane::core
