// get_schematic_layout: where every placed symbol of one saved sheet stands
// and the box its library drawing covers there (graphics and pins, no text),
// the box of them all, and on request the wires and labels. Read only.
#include <cmath>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/symbol_bounds.hpp"
#include "tools/sch_batch/batch_tools.hpp"

namespace tolvane::core::sch_batch {
namespace {

json number_or_null(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json box_json(double x_min, double y_min, double x_max, double y_max) {
  return json{{"x_min", number_or_null(x_min)},
              {"y_min", number_or_null(y_min)},
              {"x_max", number_or_null(x_max)},
              {"y_max", number_or_null(y_max)},
              {"width", number_or_null(round4(x_max - x_min))},
              {"height", number_or_null(round4(y_max - y_min))}};
}

const char* label_kind_name(sexp::LabelKind kind) {
  switch (kind) {
    case sexp::LabelKind::global: return "GlobalLabel";
    case sexp::LabelKind::hierarchical: return "HierarchicalLabel";
    case sexp::LabelKind::power: return "PowerSymbol";
    default: return "NetLabel";
  }
}

// fmin / fmax: a NaN never replaces a number.
void grow(double& lo, double& hi, double a, double b) {
  lo = std::fmin(lo, a);
  hi = std::fmax(hi, b);
}

}  // namespace

json layout_component_row(const sexp::PlacedSymbolItem& s, const std::optional<sexp::BoundingBox>& bounds) {
  return json{{"reference", s.reference},
              {"value", s.value},
              {"lib_id", s.lib_id},
              {"unit", s.unit},
              {"x", number_or_null(s.x)},
              {"y", number_or_null(s.y)},
              {"rotation", number_or_null(s.angle)},
              {"mirror_x", s.mirror_x},
              {"mirror_y", s.mirror_y},
              {"bounds", bounds ? box_json(bounds->min_x, bounds->min_y, bounds->max_x, bounds->max_y) : json(nullptr)}};
}

Result<LayoutRequest> read_layout(const json& args) {
  LayoutRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.include_wires, flag_arg(args, "include_wires", true, FlagRefusal::UseFallback));
  TOLVANE_ASSIGN_OR_RETURN(request.include_labels, flag_arg(args, "include_labels", true, FlagRefusal::UseFallback));
  return request;
}

Result<CallToolResult> get_schematic_layout(const LayoutRequest& request, const ServerContext&) {
  const bool wires = request.include_wires;
  const bool labels = request.include_labels;
  TOLVANE_ASSIGN_OR_RETURN(auto loaded, sexp::load_sexp_document(platform::utf8_path(request.schematic)));
  const sexp::SexpNode root = loaded.root();
  std::vector<sexp::SexpNode> lib_symbols;
  if (auto lib = sexp::sexp_find_child(root, "lib_symbols")) lib_symbols = sexp::sexp_children_named(*lib, "symbol");

  json components = json::array();
  json unresolved = json::array();
  double lo_x = 0, lo_y = 0, hi_x = 0, hi_y = 0;
  bool any = false;
  for (const sexp::PlacedSymbolItem& s : sexp::read_placed_symbols(root)) {
    std::optional<sexp::BoundingBox> bounds;
    if (auto node = sexp::sexp_find_lib_symbol(lib_symbols, s)) {
      sexp::BoundingBox box = sexp::placed_symbol_bounds(*node, s);
      if (box.found) bounds = box;
    }
    components.push_back(layout_component_row(s, bounds));
    double ax = s.x, ay = s.y, bx = s.x, by = s.y;
    if (bounds) {
      ax = bounds->min_x, ay = bounds->min_y, bx = bounds->max_x, by = bounds->max_y;
    } else {
      unresolved.push_back(s.reference);
    }
    if (!any) {
      lo_x = ax, lo_y = ay, hi_x = bx, hi_y = by;
      any = true;
    } else {
      grow(lo_x, hi_x, ax, bx);
      grow(lo_y, hi_y, ay, by);
    }
  }
  const std::size_t count = components.size();
  json box = any ? box_json(lo_x, lo_y, hi_x, hi_y)
                 : json{{"x_min", 0}, {"y_min", 0}, {"x_max", 0}, {"y_max", 0}, {"width", 0}, {"height", 0}};
  json out{{"component_count", count},
           {"components", std::move(components)},
           {"bounding_box", std::move(box)},
           {"bounds_resolved", count - unresolved.size()},
           {"bounds_unresolved", std::move(unresolved)}};
  if (wires) {
    json rows = json::array();
    for (const sexp::SegmentItem& w : sexp::read_wires(root))
      rows.push_back(json{{"x1", number_or_null(w.x1)},
                          {"y1", number_or_null(w.y1)},
                          {"x2", number_or_null(w.x2)},
                          {"y2", number_or_null(w.y2)},
                          {"uuid", w.uuid ? json(*w.uuid) : json(nullptr)}});
    out["wire_count"] = rows.size();
    out["wires"] = std::move(rows);
  }
  if (labels) {
    json rows = json::array();
    for (const sexp::LabelItem& l : sexp::read_labels(root))
      rows.push_back(json{{"net", l.text}, {"type", label_kind_name(l.kind)}, {"x", l.x}, {"y", l.y}});
    out["label_count"] = rows.size();
    out["labels"] = std::move(rows);
  }
  return json_text_result(out);
}

}  // namespace tolvane::core::sch_batch
