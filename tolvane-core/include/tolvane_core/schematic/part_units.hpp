// A part's units across the files of its design. KiCad makes one part of
// the units of one library symbol that show one designator in the design,
// on whichever sheets they stand, and takes each field they share (value,
// footprint, datasheet, the others) from one of them: a change of such a
// field, or of the designator, must reach every one of them, or KiCad reads
// what the change did not touch. A sheet placed more than once shows each of
// its symbols in one part per use, so a change of a shared field of such a
// symbol changes those parts as well, and must reach their units in turn.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_schematic_editor/design_instances.hpp"
#include "tolvane_sexp/journal.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::core {

// The units of the parts reached that stand in one file.
struct PartUnitsInFile {
  std::filesystem::path file;  // as the design's walk names it
  // The placed symbols, in file order.
  std::vector<std::string> uuids;
  // Those of them that show the part asked in some use: the units a change
  // of its designator reaches; and the unit of the part each shows there.
  std::vector<std::string> asked;
  std::vector<std::uint32_t> asked_units;
};

struct PartSpread {
  // The designators of the parts reached, sorted: the part asked and those
  // that share a symbol with it in another use of a sheet.
  std::vector<std::string> parts;
  // In the order the design's walk first meets each file.
  std::vector<PartUnitsInFile> files;
};

// The spread of the part that shows `reference` in a use of the sheet
// `file`, of the library symbol `lib_id`, over the design of `project` (each
// design of the projects that share the sheet; the sheet alone when it
// belongs to none). Each symbol counts under the designator KiCad reads for
// it in each use: its record of that use, else its Reference field, or in a
// KiCad 6 design its root's table. Fails, naming the file, when a sheet of a
// design cannot be read.
// `file_root`, when given, is the tree of `file` as the caller read it,
// which is then not read again; `table`, the KiCad 6 design of the sheet as
// the caller read it, whose sheets, table and trees are not read again.
Result<PartSpread> part_spread(const SheetProject& project, const std::filesystem::path& file,
                               std::string_view reference, std::string_view lib_id,
                               std::optional<sexp::SexpNode> file_root = std::nullopt,
                               const schematic::DesignInstances* table = nullptr);

// The units of a part that an edit of its units on one sheet leaves: on the
// other sheets of its design, and on that sheet under another designator's
// Reference (a sheet placed more than once).
struct UnitsElsewhere {
  PartSpread spread;  // its files those of `others`
  std::vector<std::string> here, here_asked;
  std::vector<PartUnitsInFile> others;
};

// Those of the part that shows `reference` in a use of the sheet `file`
// (whose tree is `root`), beside `edited` (the units the edit reaches on
// it): with `fields` (the edit changes fields the units share) those of
// every part that shares a symbol with it, else only the units that show
// it. None for a part of one unit, or whose units all stand among `edited`;
// fails, naming the file, when a sheet of the design cannot be read.
// `table` as for part_spread.
Result<std::optional<UnitsElsewhere>> units_elsewhere(
    const std::filesystem::path& file, sexp::SexpNode root, const std::vector<std::string>& edited,
    const std::string& reference, bool fields, const schematic::DesignInstances* table = nullptr);

// "a.kicad_sch, b.kicad_sch": the sheets, as the refusals name them.
std::string sheet_list(const std::vector<PartUnitsInFile>& files);

// The refusal of a tool that edits one sheet only, for a part whose units
// stand on other sheets too; none when they do not. `table` as for
// part_spread.
std::optional<std::string> one_sheet_edit_refusal(const std::filesystem::path& file, sexp::SexpNode root,
                                                  const std::vector<std::string>& edited, const std::string& reference,
                                                  std::string_view operation,
                                                  const schematic::DesignInstances* table = nullptr);

// What a change of a part's shared fields writes into each of its units.
struct PartUnitsChange {
  // Field values set on every unit; `added` ones are added, hidden, where a
  // unit lacks them (the other fields every unit holds).
  std::vector<std::pair<std::string, std::string>> fields;
  std::vector<std::pair<std::string, std::string>> added;
  // A new designator (from, to) for the units that show the part renamed.
  std::optional<std::pair<std::string, std::string>> rename;
  // Whether the units' instance records carry the designators (false in a
  // KiCad 6 design, whose root's table does).
  bool records = true;
};

// The sheet's text with the change made in each of the placed symbols
// `uuids`, the rename only in those of `renamed`. Each unit is edited on its
// own text, so that no other symbol of the sheet is touched whatever
// Reference it shows. Refused, naming the unit, when one is no top-level
// symbol of the text, shares its uuid with another item, or lacks a field
// the change sets.
Result<std::string> change_part_units_text(std::string_view text,
                                           const std::vector<std::string>& uuids,
                                           const std::vector<std::string>& renamed,
                                           const PartUnitsChange& change);

// Why the sheet `root` does not show the change on those units; none when
// each is there once, holds every field value set and, renamed, shows the
// new designator and no longer the old.
std::optional<std::string> part_units_problem(sexp::SexpNode root, const std::vector<std::string>& uuids,
                                              const std::vector<std::string>& renamed,
                                              const PartUnitsChange& change);

// The writes of several sheets committed all or nothing, in a transaction
// rooted at the nearest folder that holds every one of them.
Result<void> commit_sheet_writes(std::vector<sexp::JournalEntry> writes);

// Whether the definition the sheet `root` embeds for the placed unit has more
// than one unit: only such a part can have units on other sheets.
bool has_several_units(sexp::SexpNode root, const sexp::PlacedSymbolItem& unit);

}  // namespace tolvane::core
