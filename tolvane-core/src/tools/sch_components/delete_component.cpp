// delete_schematic_component: every placed unit of one Reference, with the
// no-connect flags only its pins used and the junction upkeep its vanished
// pins call for, planned on the text as read and committed in one write.
#include <algorithm>

#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/schematic/deletion.hpp"
#include "tolvane_core/schematic/pin_nets.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/instance_patch.hpp"
#include "tolvane_sexp/query.hpp"
#include "tools/sch_components/component_tools.hpp"

namespace tolvane::core::sch_components {
namespace {

// {project, path, reference} of every instance record of the first of the
// placed units `units`: more than one when its sheet is used more than once.
json deleted_part_instances(sexp::SexpNode root, const std::vector<std::string>& units) {
  json out = json::array();
  for (sexp::SexpNode symbol : sexp::sexp_children_named(root, "symbol")) {
    auto uuid = sexp::sexp_child_value(symbol, "uuid");
    if (!uuid || std::find(units.begin(), units.end(), *uuid) == units.end()) continue;
    for (const SymbolInstanceRecord& r : symbol_instance_records(symbol))
      out.push_back(json{{"path", std::string(r.path)},
                         {"project", std::string(r.project)},
                         {"reference", std::string(r.reference)}});
    break;
  }
  return out;
}

}  // namespace

ToolAnswer delete_schematic_component(const ComponentRequest& request, const ServerContext&) {
  const std::filesystem::path& path = request.schematic;
  const std::string& reference = request.reference;

  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(path));
  // One tree of the text as read serves the plan and the answer.
  auto tree = sexp::sexp_parse_owned(std::move(text));
  if (!tree) return std::unexpected(target_refused(target_error_from_parse(path, tree.error())));
  // The plan finds the part as KiCad names it (by the reference of either
  // use of a sheet used twice, by its records where its field reads "R?");
  // deleting it takes it out of every use, as the uses share the file.
  auto plan = plan_component_deletion(path, *tree, reference);
  if (!plan) return std::unexpected(target_refused(plan.error()));
  TOLVANE_ASSIGN_OR_RETURN(auto committed, delete_component_structural(path, *plan));
  const ComponentDeletionOutcome& outcome = committed;

  std::vector<std::string> units;
  if (auto it = outcome.units_by_reference.find(reference); it != outcome.units_by_reference.end()) units = it->second;
  std::sort(units.begin(), units.end());
  json instances = deleted_part_instances(tree->root(), units);
  json answer{{"deleted", reference},
                               {"deleted_units", units.size()},
                               {"deleted_unit_uuids", units},
                               {"removed_no_connects_count", outcome.removed_no_connect_uuids.size()},
                               {"removed_no_connect_uuids", outcome.removed_no_connect_uuids},
                               {"junctions_added_count", outcome.junctions_added.size()},
                               {"junctions_added_uuids", outcome.junctions_added},
                               {"junctions_pruned_count", outcome.junctions_pruned.size()},
                               {"junctions_pruned_uuids", outcome.junctions_pruned}};
  // The part leaves every use of its sheet: the answer names them.
  if (instances.size() > 1) answer["instances"] = std::move(instances);
  return json_text_result(answer);
}

}  // namespace tolvane::core::sch_components
