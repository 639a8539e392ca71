// The manufacturing toolset: a fabrication and assembly package for one fab
// house, a pre-flight check and a rough price. The check and the estimate
// work from the saved board (tools/manufacturing/fab_checks.hpp). No
// fab_house list is an enum: any text reaches the body, which decides what it
// means.
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "fab_checks.hpp"
#include "package.hpp"

namespace tolvane::core {

// Builds the definitions of three tools: the package export, the pre-flight check and the cost
// estimate. Each definition joins a name, a description and an argument schema to a bound pair of
// functions, a reader that turns the JSON arguments into a request and a body that answers it. The
// schema tells the caller what may be sent, and the reader and body decide what it means, so a
// change to an argument usually touches both sides.
std::vector<ToolDefinition> manufacturing_tools() {
  using namespace schema;
  std::vector<ToolDefinition> tools;
  // The defaults given here (jlcpcb, true, both, mm) are repeated in the reader, which applies
  // them when an argument is absent; change them together. Only the board and output folder are
  // required, yet leaving out the schematic while assembly is included adds a warning and makes
  // the package incomplete. The corrections path is refused unless the house is jlcpcb and
  // assembly is included.
  tools.push_back(make_tool(
      "export_manufacturing_package",
      "Generate all fabrication and assembly files in one call: Gerbers, drill files, BOM (fab-house format) and "
      "pick-and-place positions. JLCPCB assembly requires the exact board open in KiCad with IPC enabled.",
      object({{"board", string()},
              {"schematic", string("For the BOM")},
              {"output_dir", string()},
              {"fab_house", with_default(string("'jlcpcb', 'pcbway', 'oshpark' or 'generic'"), "jlcpcb")},
              {"include_assembly",
               with_default(boolean("Include BOM and pick-and-place files for SMT assembly"), true)},
              {"bom_fields",
               string("Ordered, comma-separated BOM columns; any schematic field name works, e.g. "
                      "'Reference,Value,MPN,${QUANTITY}'. Default: Reference,Value,Footprint,QUANTITY,DNP.")},
              {"bom_labels", string("Comma-separated headings matching 'bom_fields'. Default: the field names.")},
              {"bom_group_by",
               string("Comma-separated fields whose matching references collapse into one row, e.g. "
                      "'Value,Footprint'.")},
              {"gerber_layers",
               array_of(string(), "Exact Gerber layers. Omit or [] auto-selects enabled copper, F/B.Mask, F/B.SilkS "
                                  "and Edge.Cuts, excluding documentation layers.")},
              {"position_side", with_default(enumeration({"front", "back", "both"},
                                                         "Which side's footprints the position file lists: 'front', "
                                                         "'back' or 'both' in one file"),
                                             "both")},
              {"position_units", with_default(enumeration({"mm", "in"}, "JLCPCB assembly requires 'mm'."), "mm")},
              {"jlcpcb_cpl_corrections_path",
               string("JLCPCB CPL correction-policy JSON file, overriding built-in rules. Used only when fab_house "
                      "is 'jlcpcb'.")}},
             {"board", "output_dir"}),
      bind_request(manufacturing::read_export_manufacturing_package, manufacturing::export_manufacturing_package)));
  // Only the board is required. The house is a plain string with a default, so the schema does not
  // reject a name outside the three in its description.
  tools.push_back(make_tool(
      "validate_for_manufacturing",
      "Pre-flight check before ordering: runs KiCad's DRC and checks board outline, design rules, footprints and "
      "routing evidence for the fab house. NOT READY if DRC reports errors or could not run.",
      object({{"board", string()}, {"fab_house", with_default(string("'jlcpcb', 'pcbway' or 'oshpark'"), "jlcpcb")}},
             {"board"}),
      bind_request(manufacturing::read_validate_for_manufacturing,
                   manufacturing::validate_for_manufacturing_body)));
  // The quantity has a default of 5, but the layer count deliberately has none in the schema: its
  // absence stands for the board file's own count, and a default such as 2 would look like a
  // request from the caller.
  tools.push_back(make_tool(
      "estimate_cost",
      "Estimate rough PCB, component and assembly cost at a fab house, counting components from board footprints.",
      object({{"board", string()},
              {"fab_house", with_default(string("'jlcpcb' or 'pcbway'"), "jlcpcb")},
              {"quantity", with_default(integer("Boards to manufacture"), 5)},
              {"layers", integer("Copper layers to quote (2, 4, 6). Default: the board file's count; a different "
                                 "value is reported with a warning.")}},
             {"board"}),
      bind_request(manufacturing::read_estimate_cost, manufacturing::estimate_cost_body)));
  return tools;
}

}  // namespace tolvane::core
