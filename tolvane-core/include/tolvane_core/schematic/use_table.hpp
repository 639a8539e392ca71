// A part's change on a sheet of a design whose root keeps KiCad 6's table of
// part uses, (symbol_instances …): KiCad 9 and 10 read each use's
// reference, and the value and footprint, from that table rather than from
// the part's own fields (tolvane_schematic_editor/design_instances.hpp), so
// an edit of those fields that leaves the table says one thing and does
// another. These give the writes that keep the two in step, and commit them
// as one transaction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_schematic_editor/design_instances.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/journal.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core {

// The design of the sheet `file` (whose text as read is `text`) when that
// design's root holds a (symbol_instances …) table: a sheet in KiCad 6's
// format (20211123 and before) of a project, or such a root opened alone.
// None for a sheet of a later format, whose parts carry their own records.
Result<std::optional<schematic::DesignInstances>> use_table_design(const std::filesystem::path& file,
                                                                   std::string_view text);

// The same for a sheet's model (read from its file).
Result<std::optional<schematic::DesignInstances>> use_table_design(const schematic::Schematic& sheet);

// The model's parts as KiCad 9 and 10 read them, for the answers of the
// tools that read one sheet: each part's reference, unit, value and
// footprint those of its first use in KiCad's order, and a record for each
// use (its instance path, the reference and unit KiCad reads there) under
// the root's project name. Only for reading: a model so shown is never saved.
void show_use_table_readings(schematic::Schematic& sheet, const schematic::DesignInstances& design);

// What KiCad reads of one placed unit of a sheet in one use, for the tools
// that find parts on a sheet's tree rather than its model.
struct UseReading {
  std::string instance_path;  // the use's, root's uuid first: "/R/S1"
  std::string uuid;           // the placed unit's
  std::string reference;
  std::uint32_t unit = 1;
};

// Every placed unit of the sheet `root` (the tree of `file`) in every use,
// in file order and each unit's uses in KiCad's order.
std::vector<UseReading> use_table_readings(const schematic::DesignInstances& design, const std::filesystem::path& file,
                                           sexp::SexpNode root);

// A change of one part's fields in every use that the table records.
struct UseTableChange {
  // The part's placed units in the sheet file.
  std::vector<std::string> unit_uuids;
  // A rename: the uses whose entry reads `from` read `to` after it.
  std::optional<std::string> from;
  std::optional<std::string> to;
  // Every use's unit (a part placed once, whose unit is set).
  std::optional<std::uint32_t> unit;
  std::optional<std::string> value;
  std::optional<std::string> footprint;
};

// The writes of the sheet file, from `text_as_read` to `edited` (its parts'
// own fields already changed), and of the root's table, for one transaction:
// one write when the sheet is the root. Entries the table lacks are left to
// the part's own fields, which KiCad then reads. Only the changed values'
// bytes of the table change, each in the form it was written in.
Result<std::vector<sexp::JournalEntry>> use_table_writes(const schematic::DesignInstances& design,
                                                         const std::filesystem::path& file,
                                                         std::string_view text_as_read, std::string edited,
                                                         const std::vector<UseTableChange>& changes);

// One sheet file's part changes, for the writes of several sheets of one
// design at once (the units of one part on several sheets).
struct SheetPartChanges {
  std::filesystem::path file;
  std::string text_as_read;
  std::string edited;  // its parts' own fields already changed
  std::vector<UseTableChange> changes;
};

// The writes of every sheet file and of the root's table (changed once, for
// every sheet's uses), for one transaction.
Result<std::vector<sexp::JournalEntry>> use_table_writes(const schematic::DesignInstances& design,
                                                         std::vector<SheetPartChanges> sheets);

// The writes committed all or nothing, in a transaction rooted at the
// root's folder.
Result<void> commit_use_table_writes(const schematic::DesignInstances& design,
                                     std::vector<sexp::JournalEntry> writes);

}  // namespace tolvane::core
