// Layout faults of one sheet: placed symbols whose drawn extents overlap, and
// labels of different names at (nearly) one point. A symbol whose extent
// cannot be worked out is compared by its origin within the tolerance, and is
// named in the answer so the client knows which pairs were judged that way.
// The pairs come from a grid of the extents and one of the points, so a sheet
// of n symbols costs about n, not n squared; every candidate pair is then
// judged exactly and the pairs are answered in the order of the symbols (and
// labels) in the file, first by the earlier of the two. The grids' cells do
// not depend on the tolerance, so a tolerance of 0 is fine here (exactly
// coincident points).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/symbol_bounds.hpp"
#include "tolvane_sexp/wire_grid.hpp"
#include "tools/sch_analysis/analysis_tools.hpp"

namespace tolvane::core::sch_analysis {
namespace {

constexpr double kDefaultTolerance = 0.5;

struct SymbolExtent {
  sexp::PlacedSymbolItem symbol;
  sexp::BoundingBox bounds;  // found: resolved
};

using text::round4;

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

using Pair = std::pair<std::uint32_t, std::uint32_t>;

// Cells of about a small symbol's size: a resistor's extent covers one or
// two, a large part a few dozen.
constexpr double kCell = 5.08;

// A little more than the tolerance, so that no point the exact test takes in
// is missed by the grid's own rounding.
double margin_of(double t) { return 2 * t + 1e-6; }

void sort_unique(std::vector<Pair>& pairs) {
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
}

// The pairs (i < j) that `component_overlap` can judge as overlapping: two
// resolved extents that meet on the grid, or, when either extent is not
// resolved, two origins within the tolerance.
std::vector<Pair> candidate_pairs(const std::vector<SymbolExtent>& extents, double t) {
  std::vector<Pair> pairs;
  sexp::BoxGrid bounds(kCell), origins(kCell);
  std::vector<std::uint32_t> symbol_of_box;
  bounds.reserve(extents.size());
  origins.reserve(extents.size());
  for (std::uint32_t i = 0; i < extents.size(); ++i) {
    const SymbolExtent& e = extents[i];
    origins.insert(sexp::point_box({e.symbol.x, e.symbol.y}));
    if (!e.bounds.found) continue;
    bounds.insert({e.bounds.min_x, e.bounds.min_y, e.bounds.max_x, e.bounds.max_y});
    symbol_of_box.push_back(i);
  }
  for (std::uint32_t k = 0; k < symbol_of_box.size(); ++k) {
    bounds.visit(bounds.box(k), [&](std::size_t other) {
      if (other > k) pairs.emplace_back(symbol_of_box[k], symbol_of_box[other]);
      return true;
    });
  }
  const double m = margin_of(t);
  for (std::uint32_t i = 0; i < extents.size(); ++i) {
    if (extents[i].bounds.found) continue;
    origins.visit(sexp::point_box({extents[i].symbol.x, extents[i].symbol.y}, m), [&](std::size_t j) {
      if (j != i) pairs.emplace_back(std::min<std::uint32_t>(i, j), std::max<std::uint32_t>(i, j));
      return true;
    });
  }
  sort_unique(pairs);
  return pairs;
}

// The pairs (i < j) of labels whose positions are within the tolerance.
std::vector<Pair> near_label_pairs(const std::vector<sexp::LabelItem>& labels, double t) {
  sexp::BoxGrid at(kCell);
  at.reserve(labels.size());
  for (const sexp::LabelItem& l : labels) at.insert(sexp::point_box({l.x, l.y}));
  std::vector<Pair> pairs;
  const double m = margin_of(t);
  for (std::uint32_t i = 0; i < labels.size(); ++i) {
    at.visit(sexp::point_box({labels[i].x, labels[i].y}, m), [&](std::size_t j) {
      if (j > i) pairs.emplace_back(i, static_cast<std::uint32_t>(j));
      return true;
    });
  }
  sort_unique(pairs);
  return pairs;
}

}  // namespace

Result<ToleranceRequest> read_overlap_request(const json& args) {
  ToleranceRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  request.tolerance = kDefaultTolerance;
  if (auto it = args.find("tolerance"); it != args.end() && it->is_number()) request.tolerance = it->get<double>();
  // Negative zero passes: it compares equal to zero.
  if (!std::isfinite(request.tolerance) || request.tolerance < 0) {
    return std::unexpected(refuse(ToolError::invalid_argument("tolerance", "must be a finite, non-negative number"),
                                  "Argument 'tolerance' must be a finite, non-negative number."));
  }
  return request;
}

ToolAnswer check_schematic_overlaps(const ToleranceRequest& request, const ServerContext&) {
  const double t = request.tolerance;
  TOLVANE_ASSIGN_OR_RETURN(auto document, sexp::load_sexp_document(platform::utf8_path(request.schematic)));
  const sexp::SexpNode root = document.root();

  // The library entries by name, the first of a name winning as in a search
  // in order; a unit's box is worked out once, however often it is placed.
  std::unordered_map<std::string_view, sexp::SexpNode> lib_symbols;
  if (auto lib = sexp::sexp_find_child(root, "lib_symbols")) {
    for (sexp::SexpNode entry : sexp::sexp_children_named(*lib, "symbol")) {
      if (entry.size() < 2) continue;
      if (auto name = entry.element(1); name && !name->is_list()) lib_symbols.emplace(name->text(), entry);
    }
  }
  std::map<std::pair<std::size_t, std::uint32_t>, sexp::BoundingBox> unit_boxes;
  std::vector<SymbolExtent> extents;
  for (sexp::PlacedSymbolItem& symbol : sexp::read_placed_symbols(root)) {
    SymbolExtent e{std::move(symbol), {}};
    auto lib = lib_symbols.find(e.symbol.lib_name ? std::string_view(*e.symbol.lib_name) : std::string_view(e.symbol.lib_id));
    if (lib != lib_symbols.end()) {
      auto [box, fresh] = unit_boxes.try_emplace({lib->second.span().start, e.symbol.unit});
      if (fresh) box->second = sexp::lib_symbol_unit_bounds(lib->second, e.symbol.unit);
      e.bounds = sexp::placed_box_bounds(box->second, e.symbol);
    }
    extents.push_back(std::move(e));
  }

  json overlaps = json::array();
  for (const auto& [i, j] : candidate_pairs(extents, t)) {
    if (auto o = component_overlap(extents[i], extents[j], t)) overlaps.push_back(std::move(*o));
  }
  const std::vector<sexp::LabelItem> labels = sexp::read_labels(root);
  for (const auto& [i, j] : near_label_pairs(labels, t)) {
    const sexp::LabelItem& a = labels[i];
    const sexp::LabelItem& b = labels[j];
    if (a.text == b.text || !(std::abs(a.x - b.x) <= t && std::abs(a.y - b.y) <= t)) continue;
    overlaps.push_back(json{{"net_a", a.text}, {"net_b", b.text}, {"type", "label_overlap"}, {"x", a.x}, {"y", a.y}});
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
