#include "tolvane_core/schematic/named_part.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::core {
namespace {

// The units of one library symbol, each unit number once: what KiCad reads
// as one part.
bool one_part(const std::vector<NamedUnit>& units) {
  std::set<std::uint32_t> numbers;
  for (const NamedUnit& u : units)
    if (u.item.lib_id != units.front().item.lib_id || u.item.lib_name != units.front().item.lib_name ||
        !numbers.insert(u.unit).second)
      return false;
  return true;
}

}  // namespace

std::expected<std::vector<NamedUnit>, SchematicTargetError> named_part_units(sexp::SexpNode root,
                                                                             std::string_view reference,
                                                                             std::span<const UseReading> table) {
  std::vector<NamedUnit> out;
  if (!table.empty()) {
    // What KiCad reads in each use: a unit is named once, in the first use
    // that names it, with the unit it is there.
    std::unordered_map<std::string_view, std::uint32_t> named;
    for (const UseReading& r : table)
      if (r.reference == reference) named.try_emplace(r.uuid, r.unit);
    for (sexp::SexpNode n : sexp::sexp_children_named(root, "symbol")) {
      auto item = sexp::read_placed_symbol(n);
      if (!item || !item->uuid) continue;
      auto it = named.find(*item->uuid);
      if (it == named.end()) continue;
      out.push_back({std::move(*item), it->second});
      named.erase(it);
    }
  } else {
    std::vector<sexp::SexpNode> nodes;
    for (sexp::SexpNode n : sexp::sexp_children_named(root, "symbol"))
      if (sexp::symbol_property_text(n, "Reference") == reference) nodes.push_back(n);
    if (nodes.empty())
      for (sexp::SexpNode n : sexp::sexp_children_named(root, "symbol"))
        for (const SymbolInstanceRecord& r : symbol_instance_records(n))
          if (r.reference == reference) {
            nodes.push_back(n);
            break;
          }
    for (sexp::SexpNode n : nodes)
      if (auto item = sexp::read_placed_symbol(n)) {
        const std::uint32_t unit = item->unit;
        out.push_back({std::move(*item), unit});
      }
  }
  if (!one_part(out)) return std::unexpected(several_parts_error(reference, out));
  return out;
}

std::optional<SchematicTargetError> several_parts(std::string_view reference,
                                                  const std::vector<const sexp::PlacedSymbolItem*>& units) {
  std::vector<NamedUnit> named;
  for (const sexp::PlacedSymbolItem* u : units) named.push_back({*u, u->unit});
  if (one_part(named)) return std::nullopt;
  return several_parts_error(reference, named);
}

SchematicTargetError several_parts_error(std::string_view reference, const std::vector<NamedUnit>& units) {
  std::vector<std::string> candidates;
  for (const NamedUnit& u : units)
    candidates.push_back(u.item.uuid.value_or("(no uuid)") + " (" + u.item.lib_id + " unit " + std::to_string(u.unit) +
                         " at (" + sexp::shortest_decimal(u.item.x) + ", " + sexp::shortest_decimal(u.item.y) + "))");
  return SchematicTargetError::ambiguous("component " + std::string(reference), std::move(candidates));
}

std::string several_parts_text(const SchematicTargetError& error) {
  std::string reference = error.target;
  if (reference.starts_with("component ")) reference.erase(0, 10);
  return "'" + reference + "' names more than one part on this sheet: " + text::joined(error.candidates, ", ") +
         "; KiCad would read them as one part. Give each its own designator (annotate_schematic), then retry.";
}

}  // namespace tolvane::core
