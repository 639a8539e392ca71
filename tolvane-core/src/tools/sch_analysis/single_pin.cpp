// find_single_pin_nets: the scan of one sheet, confirmed against KiCad's
// netlist of the whole design (a sheet alone cannot settle a net that goes on
// in another sheet).
#include "tolvane_core/schematic/single_pin.hpp"

#include "tolvane_core/graph/frame.hpp"
#include "tolvane_core/graph/single_pin.hpp"
#include "tolvane_core/tools/graph_answer.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tools/sch_analysis/analysis_tools.hpp"

namespace tolvane::core::sch_analysis {
namespace {

// {net, type, x, y, label_types, cross_sheet_unverified, pin_count,
// label_count, pins[, sheet_net][, kicad_net]}, its one pin (if any) a
// {type: component_pin, reference, pin, pin_name, x, y} or a
// {type: sheet_pin, x, y}.
json candidate_json(const SinglePinCandidate& row) {
  json pins = json::array();
  if (row.pin && row.pin->reference) {
    pins.push_back(json{{"type", "component_pin"},
                        {"reference", *row.pin->reference},
                        {"pin", row.pin->number},
                        {"pin_name", row.pin->name},
                        {"x", row.pin->x},
                        {"y", row.pin->y}});
  } else if (row.pin) {
    pins.push_back(json{{"type", "sheet_pin"}, {"x", row.pin->x}, {"y", row.pin->y}});
  }
  json out{{"net", row.net},
           {"type", std::string(net_label_kind_name(row.kind))},
           {"x", row.x},
           {"y", row.y},
           {"label_types", std::vector<std::string>(row.label_kinds.begin(), row.label_kinds.end())},
           {"cross_sheet_unverified", row.cross_sheet_unverified},
           {"pin_count", row.pin_count},
           {"label_count", row.label_count},
           {"pins", std::move(pins)}};
  if (row.sheet_net) out["sheet_net"] = *row.sheet_net;
  if (row.kicad_net) out["kicad_net"] = *row.kicad_net;
  return out;
}

json candidates_json(const std::vector<SinglePinCandidate>& rows) {
  json out = json::array();
  for (const SinglePinCandidate& row : rows) out.push_back(candidate_json(row));
  return out;
}

}  // namespace

ToolAnswer find_single_pin_nets(const SheetRequest& request, const ServerContext& context) {
  const std::string& schematic = request.schematic;
  // The owner is proven before the scan, whose answer (or failure) still
  // comes first: the scan, and then the design graph, read the sheet and the
  // design from the trees the proof parsed.
  schematic::ParsedSchematicFiles parsed;
  auto owner = schematic::load_project_schematics(platform::utf8_path(schematic), parsed);
  TOLVANE_ASSIGN_OR_RETURN(auto rows, sheet_single_pin_nets(platform::utf8_path(schematic), &parsed));

  // Without one project owning the sheet there is no design to export, so the
  // sheet's own answer is all there is. Any other ownership outcome is left to
  // the design graph, which says what is wrong.
  if (!owner && owner.error().as<schematic::ProjectOwnershipError::NotUnique>()) {
    json nets = json::array();
    for (const SinglePinCandidate& row : rows)
      if (!looks_like_bus_name(row.sheet_net.value_or(row.net))) nets.push_back(candidate_json(row));
    const std::size_t count = nets.size();
    return json_text_result(json{{"single_pin_net_count", count},
                                 {"nets", std::move(nets)},
                                 {"connectivity_source", "sheet_scan"},
                                 {"warnings", {"No single project owns this sheet, so only this sheet was checked."}}});
  }

  TOLVANE_ASSIGN_OR_RETURN(auto load, open_design_graph(context, schematic, &parsed));
  ConfirmedSinglePinNets confirmed =
      confirm_single_pin_nets(*load.graph, load.sheet_instance_paths, std::move(rows));
  const std::size_t count = confirmed.rows.size();
  json answer{{"single_pin_net_count", count},
              {"nets", candidates_json(confirmed.rows)},
              {"spare_pin_labels", std::move(confirmed.spare_pin_labels)}};
  attach_graph_evidence(answer, *load.graph);
  return json_text_result(answer);
}

}  // namespace tolvane::core::sch_analysis
