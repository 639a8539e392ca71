// The part a reference names on one sheet, for every tool that takes a
// reference. KiCad groups placed units into parts by the designator it reads
// for them in each use of their sheet, so two parts that show one reference
// (two unannotated "R?", or a designator copied onto a second part) are one
// part to KiCad: its netlist lists the designator for both, or drops one.
// Picking one of them, or joining pins of the two, would do what the caller
// did not ask; so a reference that names more than one part is refused,
// naming each with its uuid and position, so that the caller can tell them
// apart (annotate the sheet, or rename one).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_core/schematic/target_error.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::core {

// One placed unit of the part, as the sheet holds it.
struct NamedUnit {
  sexp::PlacedSymbolItem item;  // its fields, position and unit as written
  std::uint32_t unit = 1;       // the unit it is in the use that names it (KiCad 6 gives each use its own)
};

// The placed units of the sheet `root` that `reference` names, when they are
// one part: units of one library symbol, each unit number once.
// - On a sheet of a KiCad 6 design (`table`, use_table_readings of the
//   sheet), a unit is named by what KiCad reads for it in any use: its entry
//   of the root's table, else its own record, else its Reference field.
// - Otherwise by its Reference field; and where no unit's field holds the
//   reference, by its own records of the sheet's uses in `project`
//   (counted_instance_records: the reference of another use of a sheet
//   placed more than once). A record another project left on a copied sheet
//   names nothing: KiCad does not read it, so no part is found by it.
// No unit names it: an empty list. More than one part: the refusal
// (several_parts_error). On a KiCad 6 sheet, a reference that only units'
// Reference fields show, which KiCad reads as other designators: the
// refusal that names those (unread_designator_text).
std::expected<std::vector<NamedUnit>, SchematicTargetError> named_part_units(const SheetProject& project,
                                                                             sexp::SexpNode root,
                                                                             std::string_view reference,
                                                                             std::span<const UseReading> table = {});

// named_part_units for many references of one sheet, from one pass over it.
class NamedParts {
 public:
  // `root` and `table` must outlive the index.
  NamedParts(const SheetProject& project, sexp::SexpNode root, std::span<const UseReading> table = {});
  std::expected<std::vector<NamedUnit>, SchematicTargetError> units(std::string_view reference) const;

 private:
  bool by_table_ = false;
  std::vector<sexp::PlacedSymbolItem> placed_;
  std::unordered_map<std::string, std::vector<std::size_t>> by_field_;
  // A reference to the (placed unit, its unit in that use) pairs that show
  // it in the table, or in their own records.
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::uint32_t>>> by_use_;
};

// The references a caller gives one call, each of which must name its own
// part. A sheet placed more than once shows each symbol under a designator
// per use (R101 in one use, R201 in the other): two such references are one
// symbol, which a call that changed it under each would change twice, the
// second change undoing or doubling the first. The same reference given
// twice is each tool's to take or refuse.
class PartsNamedOnce {
 public:
  // The placed units (by uuid) that `reference` names; the refusal, naming
  // both references as given, when a reference given before names one of
  // them too.
  std::optional<SchematicTargetError> add(std::string_view reference, std::span<const std::string> unit_uuids);
  std::optional<SchematicTargetError> add(std::string_view reference, std::span<const NamedUnit> units);

 private:
  std::unordered_map<std::string, std::string> reference_of_;  // unit uuid -> the reference that named it first
};

// The refusal when the placed units `units` that show `reference` are more
// than one part; none when they are one part, or none at all.
std::optional<SchematicTargetError> several_parts(std::string_view reference,
                                                  const std::vector<const sexp::PlacedSymbolItem*>& units);

// The refusal of a reference that names several parts: ambiguous_target
// {"component <reference>", one "<uuid> (<lib_id> unit <n> at (<x>, <y>))"
// per unit}.
SchematicTargetError several_parts_error(std::string_view reference, const std::vector<NamedUnit>& units);
// The reason a reference that units show in their Reference fields alone
// names nothing, where KiCad reads other designators in every use (a KiCad 6
// sheet's table, or records of every use): "'<reference>' is no designator
// KiCad reads: ... as <read_as> ...".
std::string unread_designator_text(std::string_view reference, const std::vector<std::string>& read_as);
// A refusal's text for the tools that answer in plain text: the reason of
// one that names no several parts, else "'<reference>' names
// more than one part on this sheet: <candidates>; KiCad would read them as
// one part. Give each its own designator (annotate_schematic), then retry."
std::string several_parts_text(const SchematicTargetError& error);

}  // namespace tolvane::core
