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
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_schematic_editor/design_instances.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/journal.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core {

// KiCad 6's last schematic format; KiCad 7 moved the records into the parts.
inline constexpr std::uint32_t kLastUseTableFormat = 20211123;

// The design of the sheet `file` (whose text as read is `text`) when that
// design's root holds a (symbol_instances …) table: a sheet in KiCad 6's
// format (20211123 and before) of a project, or such a root opened alone.
// None for a sheet of a later format, whose parts carry their own records.
Result<std::optional<schematic::DesignInstances>> use_table_design(const std::filesystem::path& file,
                                                                   std::string_view text);
// The same with the text's tree at hand (`root`, parsed from `text`), which
// is not parsed again. The trees the read parses go to `held` when given
// (the design's `trees` is then that same set), for a caller that goes on to
// read the design's files.
Result<std::optional<schematic::DesignInstances>> use_table_design(
    const std::filesystem::path& file, std::string_view text, sexp::SexpNode root,
    std::shared_ptr<schematic::ParsedSchematicFiles> held = nullptr);
// The same with the sheet's ownership proven already: `owner`, what
// prove_project_ownership answered for the sheet given `root`, with `parsed`
// the trees it parsed, which the design's read takes and keeps.
Result<std::optional<schematic::DesignInstances>> use_table_design(
    const std::filesystem::path& file, std::string_view text, sexp::SexpNode root, const ProjectOwnership& owner,
    std::shared_ptr<schematic::ParsedSchematicFiles> parsed);

// The same for a sheet's model (read from its file).
Result<std::optional<schematic::DesignInstances>> use_table_design(const schematic::Schematic& sheet);

// A sheet's model read from its text (`text`, as read from `file`), the text
// parsed once: it is parsed to a tree, kept in `tree` for the reads of its
// design (use_table_design, DesignDesignators) and the proof of a write,
// which gives the model where the model reads the text alike. Read, and
// refused, as parse_schematic_document reads the text.
schematic::SchResult<schematic::Schematic> read_sheet_model(const std::filesystem::path& file, std::string text,
                                                            std::optional<sexp::SexpTree>& tree);
// The design of a sheet so read: from its tree when it has one. `held` are
// the trees of the design's other files the call parsed already (the
// ownership proof's of the instance context), which are not parsed again
// while the files hold their texts; the design keeps them.
Result<std::optional<schematic::DesignInstances>> use_table_design(
    const schematic::Schematic& sheet, const std::optional<sexp::SexpTree>& tree,
    std::shared_ptr<schematic::ParsedSchematicFiles> held = nullptr);

// The sheet's own tree and the held trees, for DesignDesignators::of_design.
std::vector<schematic::ParsedSchematicFile> known_trees(const std::filesystem::path& file,
                                                        const std::optional<sexp::SexpTree>& tree,
                                                        const schematic::ParsedSchematicFiles& held);

// The sheet file read back after a write: its model and, where its text
// parsed so, its tree. `proven` is the tree of the text the write was to
// leave, parsed before it: when the file holds exactly that text (its bytes
// are read again and compared), the model is read from that tree and the
// text is not parsed again; otherwise the text the file holds is read as
// read_sheet_model reads it.
struct SheetReadBack {
  schematic::Schematic model;
  std::optional<sexp::SexpTree> tree;
};
schematic::SchResult<SheetReadBack> read_back_sheet(const std::filesystem::path& file,
                                                    std::optional<sexp::SexpTree> proven = std::nullopt);

// The model's parts as KiCad 9 and 10 read them, for the answers of the
// tools that read one sheet: each part's reference, unit, value and
// footprint those of its first use in KiCad's order, and a record for each
// use (its instance path, the reference and unit KiCad reads there) under
// the root's project name. Only for reading: a model so shown is never saved.
void show_use_table_readings(schematic::Schematic& sheet, const schematic::DesignInstances& design);

// A record for each use of each of the parts `uuids` of a sheet's model just
// read from its file, when it is a sheet of such a design, as
// show_use_table_readings gives them (their fields stay as the file holds
// them); nothing changes for a sheet of any other design: what a write's
// read-back holds against what the tool meant.
// `back` is the sheet read back (read_back_sheet), whose tree gives its
// design; `held`, the trees of the call's reads before the write, stand for
// the files that still hold their texts (each is read again and compared).
Result<void> show_table_records(SheetReadBack& back, const std::vector<std::string>& uuids,
                                const std::shared_ptr<schematic::ParsedSchematicFiles>& held);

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

// The same for the sheet `file` whose tree is `root`, when it is a sheet of a
// KiCad 6 design; none for a sheet of any other, or of a design whose root
// cannot be read (its parts are then named by their own fields).
std::vector<UseReading> sheet_use_readings(const std::filesystem::path& file, sexp::SexpNode root);
// What a tool that finds parts on the sheet's tree reads of its design: the
// readings sheet_use_readings gives, the project sheet_project gives, and
// the trees of the design's files parsed for them (the root's among them),
// for a reader of the design later in the call, which takes them rather
// than parse those files again (and may keep there the trees it parses).
struct SheetDesignReading {
  std::vector<UseReading> table;
  SheetProject project;
  std::shared_ptr<schematic::ParsedSchematicFiles> trees;
};
SheetDesignReading sheet_design_reading(const std::filesystem::path& file, sexp::SexpNode root);

// One placed part of a sheet file of such a design in one use of the file,
// with what KiCad reads of it there.
struct PartUse {
  const std::filesystem::path& file;  // as the design's first use of it names it
  const std::filesystem::path& key;   // sheet_file_key of the file
  sexp::SexpNode symbol;
  const schematic::PartFields& part;
  const schematic::SheetUse& use;
  const schematic::PartReading& reading;
};
// Each placed part of each sheet file of the design in each use of its
// file, the files in the order of their first use: a file used several times
// is read once, one that cannot be read or parsed is passed over, and one
// whose use `take` refuses is not read at all. A file whose tree `known`
// (the caller's) or the design's read holds is not read again.
void visit_part_uses(const schematic::DesignInstances& design,
                     std::span<const schematic::ParsedSchematicFile> known,
                     const std::function<bool(const std::filesystem::path&)>& take,
                     const std::function<void(const PartUse&)>& visit);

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
// bytes of the table change, each in the form it was written in. `tree`,
// where the caller holds it, is the tree of `text_as_read`.
Result<std::vector<sexp::JournalEntry>> use_table_writes(const schematic::DesignInstances& design,
                                                         const std::filesystem::path& file,
                                                         std::string_view text_as_read, std::string edited,
                                                         const std::vector<UseTableChange>& changes,
                                                         std::optional<sexp::SexpNode> tree = std::nullopt);

// One sheet file's part changes, for the writes of several sheets of one
// design at once (the units of one part on several sheets).
struct SheetPartChanges {
  std::filesystem::path file;
  std::string text_as_read;
  std::string edited;  // its parts' own fields already changed
  std::vector<UseTableChange> changes;
  // The tree of `text_as_read`, where the caller holds it.
  std::optional<sexp::SexpNode> tree = std::nullopt;
};

// The writes of every sheet file and of the root's table (changed once, for
// every sheet's uses), for one transaction.
Result<std::vector<sexp::JournalEntry>> use_table_writes(const schematic::DesignInstances& design,
                                                         std::vector<SheetPartChanges> sheets);

// The writes committed all or nothing, in a transaction rooted at the
// root's folder.
Result<void> commit_use_table_writes(const schematic::DesignInstances& design,
                                     std::vector<sexp::JournalEntry> writes);

// The records of a part just placed on the sheet `file` of the design
// (build_symbol_from_library with `records_in_table`): one per use of the
// file, with the designator the placement gave that use.
std::vector<schematic::PartUseRecord> placement_use_records(const schematic::DesignInstances& design,
                                                            const std::filesystem::path& file,
                                                            const PlacedSymbolFields& placed, std::uint32_t unit);

// The text a save of `model` writes to its file when that file is the root
// of the KiCad 6 design `design` and the model was read from the root's text
// as read (whose tree is `as_read`): the model's text with the root's table
// holding `records`, as save_sheet writes it, made without a parse of the
// model's text. The model leaves the table's bytes as they stand, so the
// table's records are planned on the text as read and put where those bytes
// stand in the model's text (sexp::symbol_instances_changes_moved). None for
// any other sheet, and where that cannot be vouched for (the table's bytes
// not found once, or not followed by what follows them as read, the layout
// its records take from changed): the caller then saves with save_sheet,
// which plans them on the model's text parsed.
std::optional<std::string> saved_root_text(const schematic::Schematic& model,
                                           const std::optional<schematic::DesignInstances>& design,
                                           const std::optional<sexp::SexpTree>& as_read,
                                           const std::vector<schematic::PartUseRecord>& records);

// The save of a sheet's model by the tools that add to it. Without a design
// (a format whose parts carry their own records) it is save_schematic. On a
// sheet of a KiCad 6 design the sheet and its root's table, with the entries
// `records` (the uses of the parts placed), are written as one journaled
// transaction: a save cut short leaves both files as they were or, once the
// journal stands, both as they are meant to be, which recovery finishes. The
// model no longer stands for the file afterwards: a caller reads the file
// again before it saves again.
// `text_tree`, where the caller parsed the text the model saves, spares the
// root's table a parse of it when the sheet is the root.
Result<void> save_sheet(const schematic::Schematic& model, const std::optional<schematic::DesignInstances>& design,
                        const std::vector<schematic::PartUseRecord>& records = {},
                        const sexp::SexpTree* text_tree = nullptr);
// The same for a sheet's text made without a model: `text` replaces the file
// `file` while it still holds `text_as_read` (a compare-and-swap write where
// there is no design).
Result<void> commit_sheet_text(const std::optional<schematic::DesignInstances>& design,
                               const std::filesystem::path& file, std::string_view text_as_read, std::string text,
                               const std::vector<schematic::PartUseRecord>& records = {},
                               const sexp::SexpTree* text_tree = nullptr);

}  // namespace tolvane::core
