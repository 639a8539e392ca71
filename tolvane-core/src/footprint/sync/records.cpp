#include "tolvane_core/footprint/sync/records.hpp"

#include <cmath>

#include "tolvane_core/tool/args.hpp"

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

}  // namespace tolvane::core::footprint
