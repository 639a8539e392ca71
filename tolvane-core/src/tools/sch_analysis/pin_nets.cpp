// The net at a pin's end, for one pin or for every pin of a part. Pins are no
// points of the connectivity: a pin end is on a net only where a wire end, a
// label, a power entry, a junction or another pin's end has exactly its
// micrometre key. A net without a label is called as KiCad's netlist calls it.
#include <algorithm>

#include "tolvane_core/schematic/named_part.hpp"
#include "tolvane_core/schematic/net_naming.hpp"
#include "tolvane_core/schematic/part_nets.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tools/net_answer.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/sch_analysis/analysis_tools.hpp"

namespace tolvane::core::sch_analysis {

ToolAnswer get_pin_connections(const PinRequest& request, const ServerContext&) {
  const std::string& reference = request.reference;
  const std::string& pin_number = request.pin_number;
  TOLVANE_ASSIGN_OR_RETURN(auto sheet, SheetPartNets::load(platform::utf8_path(request.schematic), request.project));
  const SheetPart part = sheet.part(reference);
  if (!part.read_as.empty()) return fail(unread_designator_text(reference, part.read_as));
  if (!part.found) return fail("Component '" + reference + "' not found");

  // KiCad reads each pin whose number is empty as a pin of its own, on a net
  // of its own: where the part has several on different nets, the empty
  // number names none of them, and the first one's net is another pin's.
  if (pin_number.empty()) {
    std::vector<const SheetPartPin*> unnumbered;
    for (const SheetPartPin& pin : part.pins)
      if (pin.pin->number.empty()) unnumbered.push_back(&pin);
    const bool apart = std::any_of(unnumbered.begin(), unnumbered.end(),
                                   [&](const SheetPartPin* p) { return p->net.name != unnumbered.front()->net.name; });
    if (apart) {
      std::string pins;
      for (const SheetPartPin* p : unnumbered)
        pins += (pins.empty() ? "'" : ", '") + p->pin->name + "' at " + sexp::point_text(p->end.x, p->end.y);
      return std::unexpected(refuse_text("Pin number '' names " + std::to_string(unnumbered.size()) + " pins of '" +
                                         reference + "' on different nets (" + pins +
                                         "): KiCad reads each as a pin of its own; get_component_nets lists each "
                                         "with its net"));
    }
  }
  // Every placed unit of the part is searched, in file order: a pin of unit 2
  // is found through the unit-2 symbol wherever unit 1 stands.
  for (const SheetPartPin& pin : part.pins) {
    if (pin.pin->number != pin_number) continue;
    json answer{{"pin", pin_number}, {"pin_x", pin.end.x}, {"pin_y", pin.end.y}, {"reference", reference}};
    put_named_net(answer, pin.net);
    return json_text_result(answer);
  }
  return std::unexpected(refuse_text("Pin '" + pin_number + "' not found on '" + reference + "'"));
}

ToolAnswer get_component_nets(const PartRequest& request, const ServerContext&) {
  TOLVANE_ASSIGN_OR_RETURN(auto sheet, SheetPartNets::load(platform::utf8_path(request.schematic), request.project));
  const SheetPart part = sheet.part(request.reference);
  if (!part.read_as.empty()) return fail(unread_designator_text(request.reference, part.read_as));
  if (!part.found) {
    return fail("Component '" + request.reference +
                "' not found in this file. get_component_context in the design_graph toolset answers for the whole "
                "design.");
  }
  // Rows are neither merged nor sorted: each placed unit lists its pins in
  // turn, and the pins shared by every unit once per unit. A net that only
  // pins make has the name KiCad gives it, so every net is told apart.
  json rows = json::array();
  for (const SheetPartPin& pin : part.pins) {
    json row{{"name", pin.pin->name}, {"pin", pin.pin->number}, {"x", pin.end.x}, {"y", pin.end.y}};
    put_named_net(row, pin.net);
    rows.push_back(std::move(row));
  }
  return json_text_result(json{{"pins", std::move(rows)}, {"reference", request.reference}});
}

}  // namespace tolvane::core::sch_analysis
