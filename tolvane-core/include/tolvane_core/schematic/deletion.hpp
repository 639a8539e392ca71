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
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/schematic/item_index.hpp"
#include "tolvane_core/schematic/target_error.hpp"
#include "tolvane_platform/error.hpp"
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
};
using DeletionPlan = ComponentDeletionPlan;

// Plans the deletion of every unit of each reference and of each item UUID.
// Nothing is written.
std::expected<ComponentDeletionPlan, SchematicTargetError> delete_schematic_items(
    const std::filesystem::path& schematic, std::string_view text, const std::vector<std::string>& references,
    const std::vector<std::string>& item_uuids);

// delete_schematic_items of one reference and no item UUIDs.
std::expected<ComponentDeletionPlan, SchematicTargetError> plan_component_deletion(
    const std::filesystem::path& schematic, std::string_view text, std::string_view reference);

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
