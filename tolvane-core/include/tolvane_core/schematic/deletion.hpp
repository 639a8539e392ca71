// Deleting whole components (every placed unit of a Reference) and single
// top-level items from a saved schematic, with what only the deleted pins
// needed: their no-connect flags, and the junction dots whose justification
// changes once the pins are gone. The plan is made from the text as read and
// is one strict structural command, so it applies only to exactly that text;
// the commit then proves from the written file that everything deleted is
// gone and reports the junctions that came and went.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/schematic/item_index.hpp"
#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/target_error.hpp"
#include "tolvane_core/schematic/use_table.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_command.hpp"

namespace tolvane::core {

struct ComponentDeletionPlan {
  sexp::SchematicCommand command;
  SchematicItemIndex index_before;  // of the text as read
  // Each ascending and distinct.
  std::vector<std::string> deleted_unit_uuids;
  std::vector<std::string> removed_no_connect_uuids;
  std::vector<std::string> selected_item_uuids;
  std::map<std::string, std::vector<std::string>> units_by_reference;
  // The proof: the command applied to the text as read, and the tree of the
  // text it gives (none when that text does not parse), which the commit
  // takes where the file reads back as that text.
  std::string text_as_read;
  sexp::AppliedSchematicCommand applied;
  std::optional<sexp::SexpTree> written;
};
using DeletionPlan = ComponentDeletionPlan;

// Plans the deletion of every unit of each reference and of each item UUID
// from the sheet `schematic`, whose text as read is parsed as `sheet` and
// whose parts `parts` names as KiCad reads them (of that tree, with
// sheet_use_readings of it). Two references that name one part, in two uses
// of the sheet, are refused (PartsNamedOnce). Nothing is written.
std::expected<ComponentDeletionPlan, SchematicTargetError> delete_schematic_items(
    const std::filesystem::path& schematic, const sexp::SexpTree& sheet, const NamedParts& parts,
    const std::vector<std::string>& references, const std::vector<std::string>& item_uuids);

// delete_schematic_items of one reference and no item UUIDs.
std::expected<ComponentDeletionPlan, SchematicTargetError> plan_component_deletion(
    const std::filesystem::path& schematic, const sexp::SexpTree& sheet, std::string_view reference);

struct ComponentDeletionOutcome {
  std::vector<std::string> removed_no_connect_uuids;
  std::vector<std::string> deleted_item_uuids;  // the selected items
  std::vector<std::string> junctions_added;     // UUID order
  std::vector<std::string> junctions_pruned;
  std::map<std::string, std::vector<std::string>> units_by_reference;
};

// Commits the plan in one write and proves it from the file. A file changed
// since planning, a changed target item and KiCad's editor lock are refused
// (stale_target) with the file untouched; once the file was replaced, a
// read-back that fails or still shows a deleted item is
// mutation_outcome_uncertain naming `operation`. Other failures carry no
// refusal.
Result<ComponentDeletionOutcome> delete_component_structural(
    const std::filesystem::path& schematic, const ComponentDeletionPlan& plan,
    std::string_view operation = "delete_schematic_component");

}  // namespace tolvane::core
