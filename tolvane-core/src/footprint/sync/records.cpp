/*
 * Builds the diagnostics of a footprint sync, turns a plan into a blocked one when conflicts are
 * found, and writes planned changes as JSON text. Each change goes through one function that picks
 * its branch by the variant's alternative and leaves the nested parts to small helpers. Keys are
 * inserted in a fixed order, so the order of the statements is the order of the text. The
 * functions share no state; the blocking one edits the caller's plan in place.
 */
#include "tolvane_core/footprint/sync/records.hpp"

#include <cmath>

#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core::footprint {

namespace {

// JSON has no number for NaN or infinity, so a coordinate or angle that isn't finite is written as
// null.
ordered_json number_or_null(double v) { return std::isfinite(v) ? ordered_json(v) : ordered_json(nullptr); }

ordered_json point_value(const PointMm& p) {
  ordered_json out = ordered_json::object();
  out["x"] = number_or_null(p.x);
  out["y"] = number_or_null(p.y);
  return out;
}

ordered_json pad_nets_value(const PadNets& nets) {
  ordered_json out = ordered_json::object();
  for (const auto& [pad, net] : nets) out[pad] = net;
  return out;
}

ordered_json preserve_value(const PreservedBoardState& p) {
  ordered_json out = ordered_json::object();
  out["position"] = point_value(p.position);
  out["rotation"] = number_or_null(p.rotation);
  out["layer"] = p.layer;
  out["locked"] = p.locked;
  return out;
}

// The symbol's own fields a change brings, in the netlist's order; written
// only when there are any.
void add_fields(ordered_json& out, const SymbolFields& fields) {
  if (fields.empty()) return;
  ordered_json named = ordered_json::object();
  // A field name that occurs twice keeps its first position and takes the last text, since the
  // second assignment overwrites the first.
  for (const auto& [name, text] : fields) named[name] = text;
  out["fields"] = std::move(named);
}

// One change in its field order, which ordered_json keeps.
ordered_json change_value(const PlannedFootprintChange& change) {
  ordered_json out = ordered_json::object();
  out["kind"] = kind_name(change);
  if (const auto* a = std::get_if<AddChange>(&change)) {
    out["reference"] = a->reference;
    out["value"] = a->value;
    out["footprint_id"] = a->footprint_id;
    out["symbol_path"] = a->symbol_path;
    out["dnp"] = a->dnp;
    out["pad_nets"] = pad_nets_value(a->pad_nets);
    out["position"] = point_value(a->position);
    out["datasheet"] = a->datasheet;
    out["description"] = a->description;
    add_fields(out, a->fields);
    // Written only when true, so a part that stays in the BOM has no such key at all.
    if (a->exclude_from_bom) out["exclude_from_bom"] = true;
  } else if (const auto* u = std::get_if<UpdateChange>(&change)) {
    out["kiid"] = u->kiid;
    out["reference"] = u->reference;
    out["value"] = u->value;
    out["symbol_path"] = u->symbol_path;
    out["dnp"] = u->dnp;
    out["pad_nets"] = pad_nets_value(u->pad_nets);
    out["preserve"] = preserve_value(u->preserve);
    out["datasheet"] = u->datasheet;
    out["description"] = u->description;
    add_fields(out, u->fields);
    if (u->exclude_from_bom) out["exclude_from_bom"] = true;
  } else {
    // The other two alternatives are ruled out above. A new alternative in the variant needs its
    // own branch, or std::get throws here.
    const auto& r = std::get<ReplaceChange>(change);
    out["kiid"] = r.kiid;
    out["reference"] = r.reference;
    out["board_footprint_id"] = r.board_footprint_id;
    out["footprint_id"] = r.footprint_id;
    out["value"] = r.value;
    out["symbol_path"] = r.symbol_path;
    out["dnp"] = r.dnp;
    out["pad_nets"] = pad_nets_value(r.pad_nets);
    out["preserve"] = preserve_value(r.preserve);
    add_fields(out, r.fields);
    if (r.exclude_from_bom) out["exclude_from_bom"] = true;
  }
  return out;
}

}  // namespace

SyncDiagnostic new_sync_diagnostic(std::string code, std::string message, std::optional<std::string> reference) {
  SyncDiagnostic d{std::move(code), std::move(message), std::nullopt, {}, std::nullopt};
  if (reference) {
    // The list takes a copy first, because the next line moves the string out of the argument.
    d.references.push_back(*reference);
    d.reference = std::move(reference);
  }
  return d;
}

SyncDiagnostic sync_diagnostic_with_refs(std::string code, std::string message, std::vector<std::string> references,
                                         std::optional<std::string> footprint_id) {
  SyncDiagnostic d{std::move(code), std::move(message), std::nullopt, std::move(references), std::move(footprint_id)};
  // A single reference also fills the singular field: {"R1"} sets it to R1, while {"R1", "R2"} or
  // an empty list leaves it unset.
  if (d.references.size() == 1) d.reference = d.references.front();
  return d;
}

// Leaves a plan that reports conflicts and changes nothing: planned counts go to zero and the
// change list is emptied. Conflicts and diagnostics are added to those already there, so a second
// call keeps the first one's findings.
void block_plan_with_conflicts(PcbSyncPlan& plan, std::vector<SyncDiagnostic> found) {
  plan.status = PlanStatus::conflict;
  plan.footprints_added.planned = plan.footprints_updated.planned = plan.footprints_replaced.planned =
      plan.pads_reassigned.planned = 0;
  plan.conflicts.planned += found.size();
  for (auto& d : found) plan.diagnostics.push_back(std::move(d));
  plan.changes.clear();
}

std::string join_reference_list(const std::vector<std::string>& references) {
  return text::join_limited(references, 8);
}

// Compact JSON in the order of the list, so the same changes in another order give another text.
// No changes give "[]".
std::string revision_changes_text(const std::vector<PlannedFootprintChange>& changes) {
  ordered_json array = ordered_json::array();
  for (const auto& c : changes) array.push_back(change_value(c));
  return array.dump();
}

}  // namespace tolvane::core::footprint
