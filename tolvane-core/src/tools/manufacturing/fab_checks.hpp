// The checks before an order, from the saved board file alone: the
// pre-flight validation (board facts, the project's design-rule floor and
// KiCad's DRC through kicad-cli) and the rough cost estimate of a built-in
// price model per fab house. Neither consults KiCad's editor or writes a file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_core/routing/fab_rules.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core::manufacturing {

// ---- cost estimate ----

struct CostBoardFacts {
  std::uint64_t component_count = 0;
  std::uint64_t board_copper_layers = 0;
  double width_mm = 0;  // the Edge.Cuts extents; 0 x 0 without an outline
  double height_mm = 0;
};
CostBoardFacts cost_board_facts(sexp::SexpNode root);

struct CostFigures {
  double pcb_fabrication = 0;
  double smt_assembly = 0;
  double components = 0;
  double total = 0;
};
// The price model; `quantity` is at least 1.
CostFigures price_board(std::string_view fab_house, std::uint64_t quantity, std::uint64_t copper_layers,
                        std::uint64_t component_count);
// "$" and the amount with two decimals.
std::string dollar_text(double amount);

// The board to price and how: a fab house, a quantity or a layer count of
// another kind is the default.
struct EstimateCostRequest {
  std::string board;
  std::string fab_house = "jlcpcb";
  std::uint64_t quantity = 5;
  std::optional<std::uint64_t> layers;  // none: the board file's count
};
Result<EstimateCostRequest> read_estimate_cost(const json& args);
ToolAnswer estimate_cost_body(const EstimateCostRequest& request, const ServerContext& ctx);

// ---- validation ----

// Distinct nets of the board and its segments, vias and arcs.
struct NetsAndTracks {
  std::uint64_t nets = 0;
  std::uint64_t tracks = 0;
};
NetsAndTracks count_nets_and_tracks(sexp::SexpNode root);

// The board to check and the fab house to check it for; a fab house of
// another kind is "jlcpcb".
struct ValidateForManufacturingRequest {
  std::string board;
  std::string fab_house = "jlcpcb";
};
Result<ValidateForManufacturingRequest> read_validate_for_manufacturing(const json& args);
ToolAnswer validate_for_manufacturing_body(const ValidateForManufacturingRequest& request, const ServerContext& ctx);

}  // namespace tolvane::core::manufacturing
