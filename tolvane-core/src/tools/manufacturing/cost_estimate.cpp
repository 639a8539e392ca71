// estimate_cost: a rough price for making, assembling and stocking a saved
// board at a fab house, from its footprint count, its copper layer count and
// its outline. The model is deliberately coarse and every answer says so.
#include <cmath>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/board_geometry.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_core/kicad/cli/files.hpp"
#include "tools/manufacturing/fab_checks.hpp"

namespace tolvane::core::manufacturing {
namespace {

constexpr std::string_view kLogTarget = "tolvane_core::tools::manufacturing";

// Dollars: `base` covers the first five boards together, `per_board` each board beyond them.
struct LayerPrice {
  double base = 0;
  double per_board = 0;
};

// Called only for the two houses price_board knows, so a false `jlcpcb` means pcbway.
LayerPrice layer_price(bool jlcpcb, std::uint64_t layers) {
  switch (layers) {
    case 1:
    case 2: return jlcpcb ? LayerPrice{2.0, 0.4} : LayerPrice{5.0, 0.5};
    case 4: return jlcpcb ? LayerPrice{7.0, 1.4} : LayerPrice{12.0, 2.0};
    case 6: return jlcpcb ? LayerPrice{15.0, 3.0} : LayerPrice{25.0, 4.0};
    // Takes every count not listed above, including 0 from a board without a layer table, odd
    // counts such as 3, and 8 or more.
    default: return jlcpcb ? LayerPrice{30.0, 5.0} : LayerPrice{25.0, 4.0};
  }
}

// Whole nanometres, as KiCad stores coordinates, so that a difference of two
// coordinates does not carry binary noise into the answer.
double whole_nanometres(double mm) { return std::round(mm * 1'000'000.0) / 1'000'000.0; }

}  // namespace

// Takes every footprint node the board yields and filters none out here. The size is only
// reported: price_board receives no width or height, so a larger board costs the same.
CostBoardFacts cost_board_facts(sexp::SexpNode root) {
  CostBoardFacts facts;
  facts.component_count = sexp::footprint_nodes(root).size();
  facts.board_copper_layers = sexp::board_copper_layer_count(root);
  const sexp::BoardOutline outline = sexp::board_outline_bounds(root);
  if (outline.kind != sexp::kOutlineMissing) {
    // For example, 0.3 - 0.1 gives 0.19999999999999998 in binary, which the rounding turns back
    // into 0.2.
    facts.width_mm = whole_nanometres(outline.max_x - outline.min_x);
    facts.height_mm = whole_nanometres(outline.max_y - outline.min_y);
  }
  return facts;
}

// Ten two-layer boards with 20 components at jlcpcb: fabrication is 5 * 0.4 + 2 = 4.00, assembly
// 0.003 * 20 * 10 + 8 = 8.60 and parts 0.05 * 20 * 10 = 10.00, in total 22.60. The same order at
// pcbway gives 7.50 + 1.00 + 16.00 = 24.50.
CostFigures price_board(std::string_view fab_house, std::uint64_t quantity, std::uint64_t copper_layers,
                        std::uint64_t component_count) {
  const double q = static_cast<double>(quantity);
  const double n = static_cast<double>(component_count);
  // The comparison has to come before the subtraction: the quantity is unsigned, so 3 - 5 would
  // wrap to a huge number. Up to five boards pay the base price alone.
  const double extra = quantity > 5 ? static_cast<double>(quantity - 5) : 0.0;
  CostFigures out;
  // The names are compared exactly and in lower case; any other spelling gets the generic price
  // below.
  if (fab_house == "jlcpcb" || fab_house == "pcbway") {
    const bool jlcpcb = fab_house == "jlcpcb";
    const LayerPrice price = layer_price(jlcpcb, copper_layers);
    out.pcb_fabrication = extra * price.per_board + price.base;
    out.smt_assembly = (jlcpcb ? 0.003 : 0.005) * n * q;
    // A flat charge per order, not per board, and none for a board without components.
    if (jlcpcb && component_count > 0) out.smt_assembly += 8.0;
    out.components = (jlcpcb ? 0.05 : 0.08) * n * q;
  } else {
    // For any other house the layer and component counts play no part, and assembly and parts stay
    // 0: ten boards cost 30.00.
    out.pcb_fabrication = 2 * q + 10;
  }
  out.total = out.smt_assembly + out.pcb_fabrication + out.components;
  return out;
}

std::string dollar_text(double amount) { return "$" + sexp::fixed_decimals(amount, 2); }

// Only a failure to read the board or the fab house ends the request with an error. An unusable
// quantity falls back to 5, and an absent fab house leaves the struct's default in place.
Result<EstimateCostRequest> read_estimate_cost(const json& args) {
  EstimateCostRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(auto fab_house, optional_text_arg(args, "fab_house"));
  if (fab_house) r.fab_house = std::move(*fab_house);
  // Only a whole number written without fraction or exponent counts.
  r.quantity = optional_count_arg(args, "quantity").value_or(5);
  // Left optional, so that estimate_cost_body can tell a count the caller quoted from one taken
  // from the board.
  r.layers = optional_count_arg(args, "layers");
  return r;
}

// Reads and parses the board, settles the layer count, prices and then formats. A file that cannot
// be read or parsed returns its error before any price is worked out; doubts about the layer count
// become warnings beside the answer.
ToolAnswer estimate_cost_body(const EstimateCostRequest& request, const ServerContext&) {
  const std::string& fab_house = request.fab_house;
  const std::uint64_t quantity = request.quantity;
  const std::optional<std::uint64_t>& quoted_layers = request.layers;
  log::info(kLogTarget, "[BETA] Estimating manufacturing cost",
            {log::quoted("board", request.board), log::quoted("fab_house", fab_house),
             log::field("quantity", quantity)});

  TOLVANE_ASSIGN_OR_RETURN(auto text, cli::read_utf8_file(platform::utf8_path(request.board)));
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::parse_board_text_owned(std::move(text), platform::utf8_path(request.board)));
  const CostBoardFacts facts = cost_board_facts(tree.root());
  // The caller's count wins over the file's. Quoting 4 layers for a two-layer board prices 4
  // layers and adds the warning below.
  const std::uint64_t layers = quoted_layers.value_or(facts.board_copper_layers);

  json warnings = json::array();
  if (quoted_layers && *quoted_layers != facts.board_copper_layers)
    warnings.push_back("quoted at " + std::to_string(layers) + " copper layers, but the board file declares " +
                       std::to_string(facts.board_copper_layers) +
                       "; this estimate does not describe the board as saved");
  // Independent of the warning above: a quote of 4 layers on a board without a layer table yields
  // both. Without a quote the price is worked out with 0 layers.
  if (facts.board_copper_layers == 0)
    warnings.push_back("the board file declares no copper layers (no `(layers \u2026)` table was read); the layer "
                       "count could not be taken from the board");

  const CostFigures cost = price_board(fab_house, quantity, layers, facts.component_count);
  log::debug(kLogTarget, "[BETA] Cost estimate calculated",
             {log::field("pcb_cost", std::to_string(cost.pcb_fabrication)),
              log::field("assembly_cost", std::to_string(cost.smt_assembly)),
              log::field("component_est", std::to_string(cost.components)),
              log::field("total", std::to_string(cost.total))});

  // Carries both the layer count that was priced and the one in the file, so the answer shows a
  // difference by itself. The money amounts are text from dollar_text, and the per-board price
  // divides the unrounded total: 22.60 for ten boards gives 2.26.
  json result{
      {"fab_house", fab_house},
      {"quantity", quantity},
      {"board",
       {{"width_mm", facts.width_mm},
        {"height_mm", facts.height_mm},
        {"copper_layers", layers},
        {"board_copper_layers", facts.board_copper_layers},
        {"component_count", facts.component_count}}},
      {"warnings", std::move(warnings)},
      {"cost_estimate",
       {{"pcb_fabrication", dollar_text(cost.pcb_fabrication)},
        {"smt_assembly", dollar_text(cost.smt_assembly)},
        {"components_estimate", dollar_text(cost.components)},
        {"total_estimate", dollar_text(cost.total)},
        // A quote for no boards has no per-board price.
        {"per_board", quantity == 0 ? std::string("n/a") : dollar_text(cost.total / static_cast<double>(quantity))}}},
      {"notes",
       {"Estimates are approximate \u2014 actual cost depends on board size, finish, and specific components",
        "Component costs are rough averages \u2014 use export_bom with supply chain data for accurate pricing",
        "Based on " + std::to_string(quantity) + " quantity from " + text::ascii_upper(fab_house)}},
      {"disclaimer", "BETA: Cost estimates are indicative only. Always confirm with the fab house's online quoting "
                     "tool."}};
  return json_text_result(result);
}

}  // namespace tolvane::core::manufacturing
