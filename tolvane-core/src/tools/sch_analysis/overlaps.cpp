// Layout faults of one sheet: placed symbols whose drawn extents overlap, and
// labels of different names at (nearly) one point. A symbol whose extent
// cannot be worked out is compared by its origin within the tolerance, and is
// named in the answer so the client knows which pairs were judged that way.
// Both scans compare every pair: no grid is built, so a tolerance of 0 is
// fine here (exactly coincident points).
#include <cmath>

#include "tolvane_core/args.hpp"
#include "tolvane_core/tool_error.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/symbol_bounds.hpp"
#include "tools/sch_analysis/analysis_tools.hpp"

namespace tolvane::core::sch_analysis {
namespace {

constexpr double kDefaultTolerance = 0.5;

struct SymbolExtent {
  sexp::PlacedSymbolItem symbol;
  sexp::BoundingBox bounds;  // found: resolved
};

double round4(double v) { return std::round(v * 10000.0) / 10000.0; }

json bounds_row(const sexp::BoundingBox& b) {
  return json{{"x_max", b.max_x}, {"x_min", b.min_x}, {"y_max", b.max_y}, {"y_min", b.min_y}};
}

std::optional<json> component_overlap(const SymbolExtent& a, const SymbolExtent& b, double t) {
  if (a.bounds.found && b.bounds.found) {
    const double ox = round4(std::min(a.bounds.max_x, b.bounds.max_x) - std::max(a.bounds.min_x, b.bounds.min_x));
    const double oy = round4(std::min(a.bounds.max_y, b.bounds.max_y) - std::max(a.bounds.min_y, b.bounds.min_y));
    // Boxes that only touch, or share less than half a ten-thousandth of a
    // millimetre on an axis, do not overlap.
    if (!(ox > 1e-9 && oy > 1e-9)) return std::nullopt;
    return json{{"a", a.symbol.reference},
                {"b", b.symbol.reference},
                {"bounds_a", bounds_row(a.bounds)},
                {"bounds_b", bounds_row(b.bounds)},
                {"detection", "symbol_geometry"},
                {"overlap_x_mm", ox},
                {"overlap_y_mm", oy},
                {"type", "component_overlap"},
                {"unit_a", a.symbol.unit},
                {"unit_b", b.symbol.unit}};
  }
  if (!(std::abs(a.symbol.x - b.symbol.x) <= t && std::abs(a.symbol.y - b.symbol.y) <= t)) return std::nullopt;
  return json{{"a", a.symbol.reference},
              {"b", b.symbol.reference},
              {"detection", "origin_fallback"},
              {"type", "component_overlap"},
              {"unit_a", a.symbol.unit},
              {"unit_b", b.symbol.unit},
              {"x", a.symbol.x},
              {"y", a.symbol.y}};
}

}  // namespace

Result<CallToolResult> check_schematic_overlaps_body(const json& args) {
  auto path = get_string_arg(args, "schematic");
  if (!path) return std::unexpected(std::move(path.error()));
  double t = kDefaultTolerance;
  if (auto it = args.find("tolerance"); it != args.end() && it->is_number()) t = it->get<double>();
  // Negative zero passes: it compares equal to zero.
  if (!std::isfinite(t) || t < 0) {
    return tool_error_result(ToolError::invalid_argument("tolerance", "must be a finite, non-negative number"),
                             "Argument 'tolerance' must be a finite, non-negative number.");
  }
  auto document = sexp::load_sexp_document(*path);
  if (!document) return std::unexpected(std::move(document.error()));
  const sexp::SexpNode root = document->root();

  std::vector<sexp::SexpNode> lib_symbols;
  if (auto lib = sexp::sexp_find_child(root, "lib_symbols")) lib_symbols = sexp::sexp_children_named(*lib, "symbol");
  std::vector<SymbolExtent> extents;
  for (sexp::PlacedSymbolItem& symbol : sexp::read_placed_symbols(root)) {
    SymbolExtent e{std::move(symbol), {}};
    if (auto lib = sexp::sexp_find_lib_symbol(lib_symbols, e.symbol)) e.bounds = sexp::placed_symbol_bounds(*lib, e.symbol);
    extents.push_back(std::move(e));
  }

  json overlaps = json::array();
  for (std::size_t i = 0; i < extents.size(); ++i) {
    for (std::size_t j = i + 1; j < extents.size(); ++j) {
      if (auto o = component_overlap(extents[i], extents[j], t)) overlaps.push_back(std::move(*o));
    }
  }
  const std::vector<sexp::LabelItem> labels = sexp::read_labels(root);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    for (std::size_t j = i + 1; j < labels.size(); ++j) {
      const sexp::LabelItem& a = labels[i];
      const sexp::LabelItem& b = labels[j];
      if (a.text == b.text || !(std::abs(a.x - b.x) <= t && std::abs(a.y - b.y) <= t)) continue;
      overlaps.push_back(json{{"net_a", a.text}, {"net_b", b.text}, {"type", "label_overlap"}, {"x", a.x}, {"y", a.y}});
    }
  }
  std::size_t resolved = 0;
  json unresolved = json::array();
  for (const SymbolExtent& e : extents) {
    if (e.bounds.found) ++resolved;
    else unresolved.push_back(e.symbol.reference);
  }
  const std::size_t count = overlaps.size();
  return json_text_result(json{{"bounds_resolved", resolved},
                               {"bounds_unresolved", std::move(unresolved)},
                               {"overlap_count", count},
                               {"overlaps", std::move(overlaps)}});
}

}  // namespace tolvane::core::sch_analysis
