#include "tolvane_core/footprint/sync/records.hpp"

#include <cmath>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"

namespace tolvane::core::footprint {

namespace {

template <typename J>
J number_or_null(double v) {
  return std::isfinite(v) ? J(v) : J(nullptr);
}

template <typename J>
J point_value(const PointMm& p) {
  J out = J::object();
  out["x"] = number_or_null<J>(p.x);
  out["y"] = number_or_null<J>(p.y);
  return out;
}

template <typename J>
J pad_nets_value(const PadNets& nets) {
  J out = J::object();
  for (const auto& [pad, net] : nets) out[pad] = net;
  return out;
}

template <typename J>
J preserve_value(const PreservedBoardState& p) {
  J out = J::object();
  out["position"] = point_value<J>(p.position);
  out["rotation"] = number_or_null<J>(p.rotation);
  out["layer"] = p.layer;
  out["locked"] = p.locked;
  return out;
}

// The symbol's own fields a change brings, in the netlist's order; written
// only when there are any.
template <typename J>
void add_fields(J& out, const SymbolFields& fields) {
  if (fields.empty()) return;
  J named = J::object();
  for (const auto& [name, text] : fields) named[name] = text;
  out["fields"] = std::move(named);
}

// One change in its field order (kept by ordered_json, sorted by json).
template <typename J>
J change_value(const PlannedFootprintChange& change) {
  J out = J::object();
  out["kind"] = kind_name(change);
  if (const auto* a = std::get_if<AddChange>(&change)) {
    out["reference"] = a->reference;
    out["value"] = a->value;
    out["footprint_id"] = a->footprint_id;
    out["symbol_path"] = a->symbol_path;
    out["dnp"] = a->dnp;
    out["pad_nets"] = pad_nets_value<J>(a->pad_nets);
    out["position"] = point_value<J>(a->position);
    out["datasheet"] = a->datasheet;
    out["description"] = a->description;
    add_fields(out, a->fields);
    if (a->exclude_from_bom) out["exclude_from_bom"] = true;
  } else if (const auto* u = std::get_if<UpdateChange>(&change)) {
    out["kiid"] = u->kiid;
    out["reference"] = u->reference;
    out["value"] = u->value;
    out["symbol_path"] = u->symbol_path;
    out["dnp"] = u->dnp;
    out["pad_nets"] = pad_nets_value<J>(u->pad_nets);
    out["preserve"] = preserve_value<J>(u->preserve);
    out["datasheet"] = u->datasheet;
    out["description"] = u->description;
    add_fields(out, u->fields);
    if (u->exclude_from_bom) out["exclude_from_bom"] = true;
  } else {
    const auto& r = std::get<ReplaceChange>(change);
    out["kiid"] = r.kiid;
    out["reference"] = r.reference;
    out["board_footprint_id"] = r.board_footprint_id;
    out["footprint_id"] = r.footprint_id;
    out["value"] = r.value;
    out["symbol_path"] = r.symbol_path;
    out["dnp"] = r.dnp;
    out["pad_nets"] = pad_nets_value<J>(r.pad_nets);
    out["preserve"] = preserve_value<J>(r.preserve);
    add_fields(out, r.fields);
    if (r.exclude_from_bom) out["exclude_from_bom"] = true;
  }
  return out;
}

json count_json(const SyncCount& c) { return json{{"planned", c.planned}, {"applied", c.applied}}; }
json zero_count() { return json{{"planned", 0}, {"applied", 0}}; }

const char* staging_basis(const BoardStaging& s) {
  if (s.measured) return s.unavailable.empty() ? "complete_geometry" : "partial_geometry";
  return s.unavailable.empty() ? "empty_board" : "no_measured_geometry";
}

}  // namespace

SyncDiagnostic new_sync_diagnostic(std::string code, std::string message, std::optional<std::string> reference) {
  SyncDiagnostic d{std::move(code), std::move(message), std::nullopt, {}, std::nullopt};
  if (reference) {
    d.references.push_back(*reference);
    d.reference = std::move(reference);
  }
  return d;
}

SyncDiagnostic sync_diagnostic_with_refs(std::string code, std::string message, std::vector<std::string> references,
                                         std::optional<std::string> footprint_id) {
  SyncDiagnostic d{std::move(code), std::move(message), std::nullopt, std::move(references), std::move(footprint_id)};
  if (d.references.size() == 1) d.reference = d.references.front();
  return d;
}

void block_plan_with_conflicts(PcbSyncPlan& plan, std::vector<SyncDiagnostic> found) {
  plan.status = PlanStatus::conflict;
  plan.footprints_added.planned = plan.footprints_updated.planned = plan.footprints_replaced.planned =
      plan.pads_reassigned.planned = 0;
  plan.conflicts.planned += found.size();
  for (auto& d : found) plan.diagnostics.push_back(std::move(d));
  plan.changes.clear();
}

std::string join_reference_list(const std::vector<std::string>& references) { return join_limited(references, 8); }

std::string revision_changes_text(const std::vector<PlannedFootprintChange>& changes) {
  ordered_json array = ordered_json::array();
  for (const auto& c : changes) array.push_back(change_value<ordered_json>(c));
  return array.dump();
}

json change_json(const PlannedFootprintChange& change) { return change_value<json>(change); }

json diagnostic_json(const SyncDiagnostic& d) {
  return json{{"code", d.code},
              {"message", d.message},
              {"reference", d.reference ? json(*d.reference) : json(nullptr)},
              {"references", d.references},
              {"footprint_id", d.footprint_id ? json(*d.footprint_id) : json(nullptr)}};
}

json plan_result_object(const PcbSyncPlan& plan, const std::string& status, std::size_t hierarchy_files,
                        bool applied) {
  json changes = json::array();
  for (const auto& c : plan.changes) changes.push_back(change_json(c));
  json diagnostics = json::array();
  for (const auto& d : plan.diagnostics) diagnostics.push_back(diagnostic_json(d));
  json kept = json::array();
  for (const auto& d : plan.kept_footprints) kept.push_back(diagnostic_json(d));
  json unassigned = json::array();
  for (const auto& u : plan.unassigned_footprints) {
    unassigned.push_back(json{{"reference", u.reference},
                              {"value", u.value},
                              {"lib_id", u.lib_id ? json(*u.lib_id) : json(nullptr)},
                              {"symbol_path", u.symbol_path},
                              {"board_state", u.board_state == UnassignedBoardState::kept ? "kept" : "absent"}});
  }
  json staging = nullptr;
  if (plan.staging) {
    json classes = json::array();
    for (const auto& entry : plan.staging->unavailable) classes.push_back(board::unavailable_item_class_json(entry));
    json placed = json::array();
    for (const auto& p : plan.staging->placed)
      placed.push_back(json{{"reference", p.reference},
                            {"x", p.staged.x},
                            {"y", p.staged.y},
                            {"held", p.held ? json{{"x", p.held->x}, {"y", p.held->y}} : json()}});
    staging = json{{"basis", staging_basis(*plan.staging)},
                   {"unavailable_item_classes", std::move(classes)},
                   {"placed", std::move(placed)}};
  }
  json coverage{{"source", "saved_schematic_hierarchy"},
                {"hierarchy_files", hierarchy_files},
                {"transport", "live_kicad_ipc"},
                {"atomicity", "single_kicad_undo_commit"},
                {"footprints_added", count_json(plan.footprints_added)},
                {"footprints_updated", count_json(plan.footprints_updated)},
                {"footprints_replaced", count_json(plan.footprints_replaced)},
                {"footprint_policy", plan.policy == FootprintPolicy::replace ? "replace" : "keep"},
                {"pads_reassigned", count_json(plan.pads_reassigned)},
                {"board_only_preserved", count_json(plan.board_only_preserved)},
                {"skipped_by_flag", count_json(plan.skipped_by_flag)},
                {"unassigned_footprint", count_json(plan.unassigned_footprint)},
                {"kept_footprint", count_json(plan.kept_footprint)},
                {"conflicts", count_json(plan.conflicts)}};
  return json{{"status", status},
              {"plan_revision", plan.revision},
              {"coverage", std::move(coverage)},
              {"changes", std::move(changes)},
              {"diagnostics", std::move(diagnostics)},
              {"kept_footprints", std::move(kept)},
              {"unassigned_footprints", std::move(unassigned)},
              {"staging", std::move(staging)},
              {"undo", applied ? json("Ctrl-Z reverses the whole schematic-to-PCB update.") : json(nullptr)}};
}

Error preflight_conflict(std::string message) {
  json coverage{{"transport", "live_kicad_ipc"}, {"conflicts", json{{"planned", 1}, {"applied", 0}}}};
  for (const char* key : {"footprints_added", "footprints_updated", "pads_reassigned", "board_only_preserved",
                          "skipped_by_flag", "unassigned_footprint", "kept_footprint"})
    coverage[key] = zero_count();
  json out{{"status", "conflict"},
           {"coverage", std::move(coverage)},
           {"diagnostics", json::array({diagnostic_json(new_sync_diagnostic("preflight_conflict", std::move(message)))})}};
  return refuse_text(compact(out));
}

}  // namespace tolvane::core::footprint
