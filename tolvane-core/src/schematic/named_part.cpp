/*
 * Turns a reference designator into the placed units it names, and refuses it when those units are
 * not one part. NamedParts reads the sheet once into indexes for repeated lookups, while
 * named_part_units answers a single reference by scanning the symbols. Both let a non-empty table
 * of part uses decide what a reference names; without one, the Reference field is tried first and
 * the instance records second. A reference found nowhere gives an empty list, not an error, so
 * callers must check for that. PartsNamedOnce keeps state across calls to catch one symbol given
 * under two references.
 */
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
// as one part. A unit's lib_name only names the copy of the symbol the sheet
// embeds for it (KiCad writes one when that unit's copy differs from the
// library's), so units of one lib_id are one part whatever copies they show.
bool one_part(const std::vector<NamedUnit>& units) {
  // Units 1 and 2 of one lib_id pass; two units numbered 1, or two different lib_ids, fail. An
  // empty list passes, which is how an unknown reference gets through the callers as an empty
  // result.
  std::set<std::uint32_t> numbers;
  for (const NamedUnit& u : units)
    if (u.item.lib_id != units.front().item.lib_id || !numbers.insert(u.unit).second) return false;
  return true;
}

}  // namespace

// Fills by_field_ from the Reference fields, and by_use_ from either the instance records or the
// table, never both. Both maps hold indexes into placed_.
NamedParts::NamedParts(const SheetProject& project, sexp::SexpNode root, std::span<const UseReading> table)
    : by_table_(!table.empty()) {
  std::unordered_map<std::string_view, std::size_t> by_uuid;
  for (sexp::SexpNode n : sexp::sexp_children_named(root, "symbol")) {
    auto item = sexp::read_placed_symbol(n);
    if (!item) continue;
    // The index this item gets at the push_back below. Symbols that do not read are skipped before
    // it is taken, so indexes stay in step with placed_.
    const std::size_t i = placed_.size();
    by_field_[item->reference].push_back(i);
    if (!by_table_) {
      // Several records of one symbol can carry the same reference. Listing the symbol twice would
      // repeat its unit number, and one_part would then report several parts.
      std::vector<std::string> seen;
      for (const SymbolInstanceRecord& r : counted_instance_records(project, n)) {
        const std::string reference(r.reference);
        if (std::find(seen.begin(), seen.end(), reference) != seen.end()) continue;
        seen.push_back(reference);
        by_use_[reference].emplace_back(i, item->unit);
      }
    }
    placed_.push_back(std::move(*item));
  }
  if (!by_table_) return;
  // Runs only once placed_ has stopped growing, because the keys are views into the uuid strings
  // stored in it and a reallocation could move them. Of symbols sharing a uuid, emplace keeps the
  // first.
  for (std::size_t i = 0; i < placed_.size(); ++i)
    if (placed_[i].uuid) by_uuid.emplace(*placed_[i].uuid, i);
  // What KiCad reads in each use: a unit is named once, in the first use
  // that names it, with the unit it is there.
  for (const UseReading& r : table) {
    auto it = by_uuid.find(r.uuid);
    if (it == by_uuid.end()) continue;
    auto& named = by_use_[r.reference];
    if (std::none_of(named.begin(), named.end(), [&](const auto& n) { return n.first == it->second; }))
      named.emplace_back(it->second, r.unit);
  }
  // The table's rows come in their own order; sorting by index puts each reference's units back in
  // sheet order.
  for (auto& [reference, named] : by_use_)
    std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Without a table, a Reference field match wins and by_use_ is asked only when no field matches.
// With a table, only by_use_ can supply units; by_field_ then serves just to explain a failed
// lookup.
std::expected<std::vector<NamedUnit>, SchematicTargetError> NamedParts::units(std::string_view reference) const {
  std::vector<NamedUnit> out;
  const std::string key(reference);
  if (!by_table_) {
    if (auto field = by_field_.find(key); field != by_field_.end())
      for (std::size_t i : field->second) out.push_back({placed_[i], placed_[i].unit});
  }
  if (out.empty())
    if (auto use = by_use_.find(key); use != by_use_.end())
      for (const auto& [i, unit] : use->second) out.push_back({placed_[i], unit});
  if (out.empty() && by_table_)
    if (auto field = by_field_.find(key); field != by_field_.end()) {
      // Gathers the designators under which the table names the symbols that show this reference,
      // sorted and without repeats. If there are none, the lookup falls through to the empty
      // result.
      std::set<std::string> read;
      for (const auto& [designator, named] : by_use_)
        for (const auto& [i, unit] : named)
          if (std::find(field->second.begin(), field->second.end(), i) != field->second.end()) read.insert(designator);
      if (!read.empty())
        return std::unexpected(SchematicTargetError::unresolved(
            "component " + key, unread_designator_text(reference, {read.begin(), read.end()})));
    }
  if (!one_part(out)) return std::unexpected(several_parts_error(reference, out));
  return out;
}

// Looks up one reference without building the indexes of NamedParts. Units come back in the order
// of the sheet's symbols, since each branch walks those and not the table.
std::expected<std::vector<NamedUnit>, SchematicTargetError> named_part_units(const SheetProject& project,
                                                                             sexp::SexpNode root,
                                                                             std::string_view reference,
                                                                             std::span<const UseReading> table) {
  // One reference of a sheet of thousands of parts: each part is read whole
  // only once it is known to be named.
  std::vector<NamedUnit> out;
  if (!table.empty()) {
    // try_emplace keeps the unit from the first row that names a uuid; later rows for the same
    // uuid change nothing.
    std::unordered_map<std::string_view, std::uint32_t> named;
    for (const UseReading& r : table)
      if (r.reference == reference) named.try_emplace(r.uuid, r.unit);
    if (!named.empty())
      for (sexp::SexpNode n : sexp::sexp_children_named(root, "symbol")) {
        auto it = named.find(sexp::sexp_child_value(n, "uuid").value_or(""));
        if (it == named.end()) continue;
        if (auto item = sexp::read_placed_symbol(n)) out.push_back({std::move(*item), it->second});
      }
    if (named.empty()) {
      // A Reference field KiCad does not read: the designators it reads for
      // the units that show it.
      std::set<std::string> read;
      for (sexp::SexpNode n : sexp::sexp_children_named(root, "symbol"))
        if (sexp::symbol_property_text(n, "Reference") == reference)
          for (const UseReading& r : table)
            if (r.uuid == sexp::sexp_child_value(n, "uuid").value_or("")) read.insert(r.reference);
      if (!read.empty())
        return std::unexpected(SchematicTargetError::unresolved(
            "component " + std::string(reference), unread_designator_text(reference, {read.begin(), read.end()})));
    }
  } else {
    for (sexp::SexpNode n : sexp::sexp_children_named(root, "symbol"))
      if (sexp::symbol_property_text(n, "Reference") == reference)
        if (auto item = sexp::read_placed_symbol(n)) {
          // Copied out first, because the braced list moves the item before its second element is
          // evaluated.
          const std::uint32_t unit = item->unit;
          out.push_back({std::move(*item), unit});
        }
    // Instance records count only when no symbol was taken by its Reference field, so a field
    // match hides any record with the same reference.
    if (out.empty())
      for (sexp::SexpNode n : sexp::sexp_children_named(root, "symbol"))
        for (const SymbolInstanceRecord& r : counted_instance_records(project, n))
          if (r.reference == reference) {
            if (auto item = sexp::read_placed_symbol(n)) {
              const std::uint32_t unit = item->unit;
              out.push_back({std::move(*item), unit});
            }
            // One matching record is enough: a symbol added twice would repeat its unit number and
            // fail one_part.
            break;
          }
  }
  if (!one_part(out)) return std::unexpected(several_parts_error(reference, out));
  return out;
}

// The same test for units the caller has already picked, using each item's own unit number.
// nullopt means they are one part.
std::optional<SchematicTargetError> several_parts(std::string_view reference,
                                                  const std::vector<const sexp::PlacedSymbolItem*>& units) {
  std::vector<NamedUnit> named;
  for (const sexp::PlacedSymbolItem* u : units) named.push_back({*u, u->unit});
  if (one_part(named)) return std::nullopt;
  return several_parts_error(reference, named);
}

// The first reference given for a uuid is remembered; the same one again passes, a different one
// is refused. After add("R1", {u}), add("R2", {u}) returns the error. One object must therefore
// see all the references of a request. Uuids handled before the conflict stay recorded.
std::optional<SchematicTargetError> PartsNamedOnce::add(std::string_view reference,
                                                        std::span<const std::string> unit_uuids) {
  for (const std::string& uuid : unit_uuids) {
    auto [it, first] = reference_of_.try_emplace(uuid, reference);
    if (first || it->second == reference) continue;
    const std::string earlier = it->second, later(reference);
    return SchematicTargetError::unresolved(
        "components " + earlier + ", " + later,
        "'" + earlier + "' and '" + later + "' are one symbol (" + uuid +
            "), which this sheet, placed more than once, shows as " + earlier + " in one use and as " + later +
            " in another: a change to it is made in every use. Give it once; nothing was written");
  }
  return std::nullopt;
}

// Units without a uuid are left out, as there is no key to compare them by.
std::optional<SchematicTargetError> PartsNamedOnce::add(std::string_view reference, std::span<const NamedUnit> units) {
  std::vector<std::string> uuids;
  for (const NamedUnit& u : units)
    if (u.item.uuid) uuids.push_back(*u.item.uuid);
  return add(reference, uuids);
}

// Each candidate reads like "uuid (lib_id unit 1 at (x, y))", so units with equal numbers can
// still be told apart by uuid and place.
SchematicTargetError several_parts_error(std::string_view reference, const std::vector<NamedUnit>& units) {
  std::vector<std::string> candidates;
  for (const NamedUnit& u : units)
    candidates.push_back(u.item.uuid.value_or("(no uuid)") + " (" + u.item.lib_id + " unit " + std::to_string(u.unit) +
                         " at (" + sexp::shortest_decimal(u.item.x) + ", " + sexp::shortest_decimal(u.item.y) + "))");
  return SchematicTargetError::ambiguous("component " + std::string(reference), std::move(candidates));
}

// read_as must not be empty: the callers here build the text only after finding at least one
// designator. One entry ends the sentence with "it", more with "one of them".
std::string unread_designator_text(std::string_view reference, const std::vector<std::string>& read_as) {
  return "'" + std::string(reference) + "' is no designator KiCad reads: in every use of the sheet, KiCad reads the "
         "part whose Reference field shows it as " + text::joined(read_as, ", ") +
         " (by the root sheet's table of part uses in a KiCad 6 design, else by the part's instance records); ask "
         "for " + (read_as.size() == 1 ? "it" : "one of them") + " instead";
}

// An error that is not ambiguous already has its full text in reason, which is returned unchanged.
std::string several_parts_text(const SchematicTargetError& error) {
  if (!error.is_ambiguous()) return error.reason;
  std::string reference = error.target;
  // Removes the 10 characters that several_parts_error puts before the reference: "component R1"
  // becomes "R1".
  if (reference.starts_with("component ")) reference.erase(0, 10);
  return "'" + reference + "' names more than one part on this sheet: " + text::joined(error.candidates, ", ") +
         "; KiCad would read them as one part. Give each its own designator (annotate_schematic), then retry.";
}

}  // namespace tolvane::core
