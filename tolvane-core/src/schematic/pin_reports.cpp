#include <cmath>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_core/schematic/library_pins.hpp"
#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/pin_nets.hpp"
#include "tolvane_core/schematic/point_index.hpp"
#include "tolvane_core/schematic/wire_cuts.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::core {
namespace {

// The embedded definitions by name; the first of a name wins, as KiCad reads them.
struct Definitions {
  std::vector<sexp::SexpNode> nodes;
  std::unordered_map<std::string_view, std::size_t> by_name;

  explicit Definitions(sexp::SexpNode root) {
    if (auto lib = sexp::sexp_find_child(root, "lib_symbols")) nodes = sexp::sexp_children_named(*lib, "symbol");
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      auto name = nodes[i].element(1);
      if (name && name->is_text()) by_name.emplace(name->text(), i);
    }
  }
  std::optional<sexp::SexpNode> of(const sexp::PlacedSymbolItem& s) const {
    auto it = by_name.find(s.lib_name ? std::string_view(*s.lib_name) : std::string_view(s.lib_id));
    if (it == by_name.end()) return std::nullopt;
    return nodes[it->second];
  }
};

Result<ComponentPinLocations> report_of(const Definitions& definitions,
                       const std::vector<const sexp::PlacedSymbolItem*>& kept,
                       std::string_view reference) {
  const std::string ref(reference);
  if (kept.empty()) return fail("Component '" + ref + "' not found");
  if (auto several = several_parts(reference, kept)) return fail(several_parts_text(*several));
  const sexp::PlacedSymbolItem* primary = kept.front();
  for (const auto* s : kept)
    if (s->unit < primary->unit) primary = s;
  ComponentPinLocations out{ref, primary->x, primary->y, primary->angle, {}};
  for (const auto* s : kept) {
    const std::string shown_name = s->lib_name ? *s->lib_name : s->lib_id;
    auto definition = definitions.of(*s);
    if (!definition)
      return fail("Component '" + ref + "' unit " + std::to_string(s->unit) +
                  " has no embedded definition for '" + shown_name +
                  "' in this schematic's lib_symbols — re-add it with a valid lib_id");
    std::vector<sexp::LibPinItem> pins = sexp::read_symbol_pins(*definition, s->unit, s->body_style);
    if (pins.empty()) {
      if (auto extends = sexp::sexp_child_value(*definition, "extends"))
        return fail("Component '" + ref + "' unit " + std::to_string(s->unit) +
                    ": the embedded definition for '" + shown_name + "' is an (extends \"" +
                    std::string(*extends) +
                    "\") stub with no pins — re-add the component so the definition is embedded in full");
    }
    sexp::SymbolPlacement placement = sexp::placement_of(*s);
    PlacedUnitPins unit{s->unit, s->x, s->y, s->angle, {}};
    for (const sexp::LibPinItem& pin : pins) {
      sexp::Point at = sexp::pin_position(pin, placement);
      unit.pins.push_back(PlacedPinLocation{pin.number, pin.name, s->unit, at.x, at.y,
                                            sexp::pin_outward_angle(pin, placement), pin.length});
    }
    out.units.push_back(std::move(unit));
  }
  return out;
}

constexpr double kTolerance = 0.01;

bool near(const sexp::Point& a, double x, double y) {
  return std::fabs(a.x - x) <= kTolerance && std::fabs(a.y - y) <= kTolerance;
}

}  // namespace

Result<ComponentPinLocations> pin_locations_report(const SheetProject& project, sexp::SexpNode root,
                                  std::string_view reference, std::span<const UseReading> table) {
  // The part as KiCad names it: on a KiCad 6 sheet by the root's table, else
  // by its Reference field, else by the records of its uses (a KiCad 7 part
  // whose field reads "R?", a sheet used twice).
  auto named = named_part_units(project, root, reference, table);
  if (!named) return fail(several_parts_text(named.error()));
  std::vector<const sexp::PlacedSymbolItem*> kept;
  for (const NamedUnit& u : *named) kept.push_back(&u.item);
  return report_of(Definitions(root), kept, reference);
}

std::vector<Result<ComponentPinLocations>> batch_pin_locations(const SheetProject& project, sexp::SexpNode root,
                                                               const std::vector<std::string>& references,
                                                               std::span<const UseReading> table) {
  // One pass over the sheet, whatever the number of references asked for.
  const Definitions definitions(root);
  const NamedParts parts(project, root, table);
  std::vector<Result<ComponentPinLocations>> out;
  for (const std::string& reference : references) {
    auto named = parts.units(reference);
    if (!named) {
      out.push_back(fail(several_parts_text(named.error())));
      continue;
    }
    std::vector<const sexp::PlacedSymbolItem*> kept;
    for (const NamedUnit& u : *named) kept.push_back(&u.item);
    out.push_back(report_of(definitions, kept, reference));
  }
  return out;
}

namespace {

// Where a pin of one of the placed symbols lands inside a horizontal or
// vertical wire of the sheet `root`, away from its ends and from any
// junction, in the file order of the symbols.
Result<std::vector<sexp::Point>> pin_junction_points(sexp::SexpNode root,
                                                     const std::vector<std::string>& symbol_uuids) {
  std::vector<sexp::SegmentItem> wires = sexp::read_wires(root);
  std::vector<sexp::Point> queued;
  if (wires.empty() || symbol_uuids.empty()) return queued;
  const std::unordered_set<std::string_view> wanted(symbol_uuids.begin(), symbol_uuids.end());
  // Wires bucketed by row and column, junctions and queued points by cell: a
  // batch of new symbols costs a few lookups per pin, not a walk of the sheet.
  TOLVANE_ASSIGN_OR_RETURN(auto wire_index, build_segment_index(wires, kTolerance));
  TOLVANE_ASSIGN_OR_RETURN(auto taken, build_point_grid(sexp::read_junctions(root), kTolerance));
  for (const PlacedSymbolPins& symbol : find_lib_symbol(root)) {
    if (!symbol.symbol.uuid || !wanted.contains(*symbol.symbol.uuid)) continue;
    for (const sexp::Point& p : pin_points(symbol)) {
      bool inside = false;
      visit_segment_hits(wire_index, p.x, p.y, [&](std::size_t i) {
        const sexp::SegmentItem& w = wires[i];
        inside = !near(p, w.x1, w.y1) && !near(p, w.x2, w.y2);
        return !inside;
      });
      if (!inside || grid_any_near(taken, p.x, p.y)) continue;
      taken.cells[grid_cell_of(taken, p.x, p.y)].push_back(GridEntry{p.x, p.y, queued.size()});
      queued.push_back(p);
    }
  }
  return queued;
}

void add_junctions_to_model(schematic::Schematic& model, const std::vector<sexp::Point>& points) {
  for (const auto& p : points) schematic::add_junction_item(model, p.x, p.y);
  // The wire a pin lands inside is cut at the pin, so that KiCad joins them.
  cut_model_wires(model, points);
}

}  // namespace

Result<std::vector<sexp::Point>> add_pin_junctions_to_model(schematic::Schematic& model,
                                                           const std::vector<std::string>& symbol_uuids,
                                                           std::optional<sexp::SexpTree>* saved_tree,
                                                           const std::string* saved_text) {
  if (saved_tree) saved_tree->reset();
  const std::string text = saved_text ? *saved_text : schematic::schematic_to_string(model);
  TOLVANE_ASSIGN_OR_RETURN(auto tree, sexp::sexp_parse(text));
  auto queued = pin_junction_points(tree.root(), symbol_uuids);
  if (queued && queued->empty() && saved_tree) saved_tree->emplace(std::move(tree));
  if (!queued || queued->empty()) return queued;
  add_junctions_to_model(model, *queued);
  return queued;
}

}  // namespace tolvane::core
