// delete_schematic_component: every placed unit of one Reference, with the
// no-connect flags only its pins used and the junction upkeep its vanished
// pins call for, planned on the text as read and committed in one write.
#include <algorithm>

#include "tolvane_core/args.hpp"
#include "tolvane_core/tool_error.hpp"
#include "tolvane_core/tools/sch_deletion.hpp"
#include "tolvane_core/tools/sch_pin_nets.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tools/sch_components/component_tools.hpp"

namespace tolvane::core::sch_components {

Result<CallToolResult> delete_schematic_component(const json& args, const ServerContext&) {
  auto path_arg = get_string_arg(args, "schematic");
  if (!path_arg) return std::unexpected(std::move(path_arg).error());
  const std::filesystem::path path = platform::utf8_path(*path_arg);
  auto reference_arg = args.find("reference");
  if (reference_arg == args.end() || !reference_arg->is_string())
    return invalid_argument_result("reference", "missing or not a string");
  const std::string reference = reference_arg->get<std::string>();

  auto text = sexp::read_document(path);
  if (!text) return std::unexpected(std::move(text).error());
  // A part of a sheet used twice is found by the reference of either use;
  // deleting it takes it out of every use, as the uses share the file.
  std::string shown = reference;
  if (auto tree = sexp::sexp_parse(*text)) shown = reference_shown_for(tree->root(), reference);
  auto plan = plan_component_deletion(path, *text, shown);
  if (!plan) return target_error_text(plan.error());
  auto committed = delete_component_structural(path, *plan);
  if (!committed) return std::unexpected(std::move(committed).error());
  if (!*committed) return std::move(*committed).error();
  const ComponentDeletionOutcome& outcome = **committed;

  std::vector<std::string> units;
  if (auto it = outcome.units_by_reference.find(shown); it != outcome.units_by_reference.end()) units = it->second;
  std::sort(units.begin(), units.end());
  return json_text_result(json{{"deleted", reference},
                               {"deleted_units", units.size()},
                               {"deleted_unit_uuids", units},
                               {"removed_no_connects_count", outcome.removed_no_connect_uuids.size()},
                               {"removed_no_connect_uuids", outcome.removed_no_connect_uuids},
                               {"junctions_added_count", outcome.junctions_added.size()},
                               {"junctions_added_uuids", outcome.junctions_added},
                               {"junctions_pruned_count", outcome.junctions_pruned.size()},
                               {"junctions_pruned_uuids", outcome.junctions_pruned}});
}

}  // namespace tolvane::core::sch_components
