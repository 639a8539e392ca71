// The uses of a design's sheets, and what KiCad reads for each use of a part
// of a KiCad 6 design.
//
// A sheet file placed more than once is one file with one set of parts:
// each use gives those parts their own references and units. A KiCad 6 file
// (format 20211123 and before) keeps them, and the value and footprint, per
// use in the root sheet's (symbol_instances …) table (symbol_instances_table
// .hpp), not in the parts' own fields, and KiCad 9 and 10 read them from
// there:
// - a use's reference and unit from its own entry; a use without one from
//   the part's own (instances …) record of that use, where one was written
//   into the file though its format has none; else those of the last use's
//   entry (in KiCad's order of the sheets, below), and only without any
//   entry the part's own Reference field and (unit N);
// - one value and one footprint for the part in every use (they are no
//   longer kept per use), each from the entry of the last use whose entry
//   gives one (not empty); else the part's own field.
// KiCad orders a sheet's own sheets by where they stand, by x and then by
// y, and walks them depth first from the root: so of two uses of one sheet
// file side by side, the right one's entry gives the value.
//
// A change of such a part is therefore written to two files: the sheet
// file's own fields and the root's table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_schematic_editor/symbol.hpp"
#include "tolvane_sexp/journal.hpp"
#include "tolvane_sexp/schematic_items.hpp"
#include "tolvane_sexp/symbol_instances_table.hpp"

namespace tolvane::schematic {

// One use of a sheet file: the root, or a sheet placed in a used sheet.
struct SheetUse {
  // The sheets' uuids from the root down, without the root's own: "/" for
  // the root, "/S1/S2" below it (KiCad 6's form in its table).
  std::string path;
  // The same with the root's uuid first, "/R/S1/S2", "/R" for the root: the
  // form of the (instances (project …)) records of KiCad 7 and later.
  std::string instance_path;
  std::string names;  // as KiCad's netlist names the sheet: "/", "/amp1/"
  std::filesystem::path file;
};

// Every use of every sheet of the design whose root sheet is `root`, in
// KiCad's order (see above), the root first. A sheet file that is already
// open above itself is not entered again; a file that cannot be read or
// parsed, or a hierarchy more than 32 sheets deep, is an error naming it.
// Each file is read and parsed once a call: one whose tree `known` (the
// caller's own) or `parsed` (an ownership proof's) holds is not read again,
// and `parsed` gets the tree of each file read here, for the readers of the
// design that follow. A file's sheets come from its tree where the model
// reads the file alike; otherwise the model reads its text, and refuses it
// as it would.
SchResult<std::vector<SheetUse>> design_sheet_uses(const std::filesystem::path& root,
                                                   std::span<const ParsedSchematicFile> known,
                                                   ParsedSchematicFiles& parsed);

// The uses of `file` among them, in that order.
std::vector<const SheetUse*> uses_of_file(const std::vector<SheetUse>& uses, const std::filesystem::path& file);

// One record a placed symbol carries of a use itself, in the
// (instances (project … (path "/R/S1" (reference …) (unit …)))) form of KiCad
// 7 and later: a KiCad 6 file should hold none, but one written into it
// anyway (by an older writer) is read by KiCad 9 and 10 for a use the root's
// table has no entry for.
struct PartRecord {
  std::string instance_path;  // a SheetUse's `instance_path`
  std::string reference;
  std::optional<std::uint32_t> unit;
};

// A part's own fields in its sheet file: what KiCad reads where the root's
// table says nothing.
struct PartFields {
  std::string uuid;
  std::string reference;
  std::uint32_t unit = 1;
  std::string value;
  std::string footprint;
  // Its own records of uses, in file order, whatever project they name
  // (KiCad matches them by path alone).
  std::vector<PartRecord> records;
};
PartFields part_fields(const SchematicSymbol& symbol);
// Without the records, which the item does not carry: a caller that holds
// the item's node adds them with part_records.
PartFields part_fields(const sexp::PlacedSymbolItem& symbol);
// The records of a placed symbol's node.
std::vector<PartRecord> part_records(sexp::SexpNode symbol);
// Both from the node; none when it is no readable placed symbol.
std::optional<PartFields> part_fields(sexp::SexpNode symbol);

// What KiCad 9 and 10 read for one use of a part.
struct PartReading {
  std::string reference;
  std::uint32_t unit = 1;
  std::string value;
  std::string footprint;
  // The use's reference and unit come from its own entry of the root's
  // table, or from the part's own record of the use where the table has no
  // entry; false where it has neither and KiCad takes another use's (or the
  // part's own field): an unannotated use, in KiCad's eyes.
  bool recorded = false;
  friend bool operator==(const PartReading&, const PartReading&) = default;
};

// The uses of a KiCad 6 design and its root's table.
struct DesignInstances {
  std::filesystem::path root;
  std::string root_text;  // as read: the precondition of a write of the table
  std::vector<SheetUse> sheets;
  std::vector<sexp::SymbolInstancesEntry> entries;
  // The trees of the design's files the read parsed or was handed (but the
  // caller's own): a reader of the design's sheets takes a file's tree from
  // here rather than read and parse it again.
  std::shared_ptr<const ParsedSchematicFiles> trees = std::make_shared<ParsedSchematicFiles>();

  // The root's tree where the read parsed it (a design read from one of its
  // sheets), parsed from `root_text`; none where the caller holds it.
  std::optional<sexp::SexpNode> root_tree() const;

  // Found through an index of the entries' paths, made at the first look-up
  // after the entries changed in number: a design's thousands of parts are
  // looked up in one pass each.
  const sexp::SymbolInstancesEntry* entry(std::string_view path) const;
  // What KiCad reads for the part in the use `sheet_path` (a SheetUse's
  // `path`) of the sheet file that holds it.
  PartReading reading(const PartFields& part, std::string_view sheet_path) const;
  // The same for every use of `file`, in KiCad's order of the uses.
  std::vector<std::pair<SheetUse, PartReading>> readings(const PartFields& part, const std::filesystem::path& file) const;

 private:
  mutable std::unordered_map<std::string, std::size_t> by_path_;
  mutable std::size_t indexed_ = 0;
  mutable const sexp::SymbolInstancesEntry* indexed_data_ = nullptr;
};

// The table's entry path of a part's use: the use's path, then the part's
// uuid ("/S1/P"; "/P" on the root).
std::string part_use_path(std::string_view sheet_path, std::string_view symbol_uuid);

// The design below `root` when its root sheet holds a (symbol_instances …)
// table, as KiCad 6 wrote them; none for a design of KiCad 7 or later. The
// files are read as design_sheet_uses reads them, the root too: its tree is
// taken from `parsed` where that holds one. The design keeps `parsed`.
SchResult<std::optional<DesignInstances>> read_design_instances(const std::filesystem::path& root,
                                                                std::span<const ParsedSchematicFile> known,
                                                                std::shared_ptr<ParsedSchematicFiles> parsed);
// The same for a root whose text as read is `text` and whose tree, parsed
// from it, is `tree`: the root is not read or parsed again.
SchResult<std::optional<DesignInstances>> read_design_instances(const std::filesystem::path& root, std::string text,
                                                                sexp::SexpNode tree,
                                                                std::span<const ParsedSchematicFile> known,
                                                                std::shared_ptr<ParsedSchematicFiles> parsed);

// One use's record of a part: its reference and unit in that use.
struct PartUseRecord {
  std::filesystem::path file;
  std::string symbol_uuid;
  std::string sheet_path;  // a SheetUse path of `file`
  std::string reference;
  std::uint32_t unit = 1;
  // For a use the table has no entry for yet (a part just placed): the
  // value and footprint its entry records.
  std::string value;
  std::string footprint;
};

// The write of the root's table that records these uses, each entry changed
// or added (among the others by path, as KiCad 6 sorts them): what
// annotation writes when it numbers the parts of a reused sheet, and what a
// part placed in a sheet of the design needs for KiCad to read its
// reference in each use. None when the table says it all already; refused
// when a use is not one of its file's.
// `root_tree`, where the caller parsed `design.root_text`, is its tree.
SchResult<std::optional<sexp::JournalEntry>> plan_use_records(const DesignInstances& design,
                                                             const std::vector<PartUseRecord>& records,
                                                             std::optional<sexp::SexpNode> root_tree = std::nullopt);

}  // namespace tolvane::schematic
