// The design_review toolset: six tools that audit a saved design, one audit
// per tool or all of them in one review. None changes a file and none talks
// to a running KiCad.
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/graph/audits.hpp"
#include "tolvane_core/graph/wiring_audits.hpp"
#include "design_review.hpp"
#include "design_review_steps.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tools/toolsets.hpp"

namespace tolvane::core {
namespace {

using namespace schema;

// The graph spans the whole design whichever scope is chosen; only what is
// audited narrows.
json scope_with_description() {
  // The default must agree with read_schematic_scope, which returns file scope when the argument
  // is missing. The two enumeration texts must likewise stay the ones that reader compares
  // against, or the schema would admit a value that the reader refuses.
  return with_default(enumeration({"file", "hierarchy"},
                                  "'file' audits what is on this file, 'hierarchy' what is on every sheet of the "
                                  "design. Connectivity always spans the whole design"),
                      "file");
}
// Same values and default as scope_with_description, without the sentence on connectivity. The BOM
// check uses this one because it counts parts rather than following nets.
json scope_without_description() {
  return with_default(
      enumeration({"file", "hierarchy"}, "'file' audits the parts on this file, 'hierarchy' every part of the design"),
      "file");
}

// Shared input schema of the tools bound to read_single_audit. The three member names must match
// the keys that reader looks up, and schematic is the one required member. The caller passes the
// scope schema in, since its wording differs between tools.
json single_audit_input(json scope) {
  return object({{"schematic", string()},
                 {"schematic_scope", std::move(scope)},
                 {"variant", string("Variant for DNP state")}},
                {"schematic"});
}

}  // namespace

// Each entry joins a name, a description, an input schema and a bound pair of reader and handler.
// The reader turns the JSON into a typed request before the handler sees it, so a changed schema
// usually needs a matching change in its reader. Four entries share read_single_audit and differ
// in the audit given to the single_audit template.
std::vector<ToolDefinition> design_review_tools() {
  std::vector<ToolDefinition> tools;
  // Matches the number of push_back calls below. A wrong number would cost a reallocation at most,
  // not a missing tool.
  tools.reserve(6);

  tools.push_back(make_tool(
      "audit_decoupling",
      "Check schematic connectivity between IC power pins and decoupling capacitors across the whole design; "
      "requires kicad-cli. This does not inspect PCB placement distance; use PCB clearance/placement tools for that. "
      "Defaults to the parts on one file; schematic_scope 'hierarchy' audits every part.",
      single_audit_input(scope_with_description()), bind_request(read_single_audit, single_audit<decoupling_audit>)));

  tools.push_back(make_tool(
      "audit_connections",
      "Check for missing pull-ups on I2C lines and undriven reset inputs across the whole design; requires "
      "kicad-cli. Defaults to the parts on one file; schematic_scope 'hierarchy' audits every part.",
      single_audit_input(scope_with_description()), bind_request(read_single_audit, single_audit<connections_audit>)));

  tools.push_back(make_tool(
      "audit_power_rails",
      "Check power rails for no decoupling, missing bulk capacitance and no test points, each rail once, across the "
      "whole design; requires kicad-cli. Defaults to rails touching one file; schematic_scope 'hierarchy' audits "
      "every rail.",
      single_audit_input(scope_with_description()), bind_request(read_single_audit, single_audit<power_rails_audit>)));

  // Takes a board instead of a schematic, so it has its own schema and reader and no
  // schematic_scope. The fab house is a plain string whose accepted names stand in the
  // description, so the schema does not limit it to them.
  tools.push_back(make_tool(
      "audit_manufacturing",
      "DFM checks for the configured fab house: board outline, components on both sides, component spacing and "
      "minimum trace width.",
      object({{"board", string()}, {"fab_house", with_default(string("'jlcpcb', 'pcbway' or 'oshpark'"), "jlcpcb")}},
             {"board"}),
      bind_request(design_review::read_manufacturing_audit, design_review::audit_manufacturing)));

  // There is no schematic_scope here because the review covers the whole design. The board is left
  // out of the required list, so a schematic alone is a valid call.
  tools.push_back(make_tool(
      "run_design_review",
      "Call this when the user asks 'is my board ready?' or 'review my design'. Runs all audits on the whole design "
      "from KiCad's netlist and gives one report; with a board, also runs KiCad's DRC and folds its errors, "
      "unconnected items and schematic-parity findings into the verdict. The verdict is INCOMPLETE, not approval, "
      "without kicad-cli, when coverage is partial, when an audit failed, or when DRC could not run.",
      object({{"schematic", string()},
              {"board", string()},
              {"severity_filter", with_default(string("Minimum severity: 'error', 'warning' or 'info'"), "warning")},
              {"variant", string("Variant for DNP state")}},
             {"schematic"}),
      bind_request(design_review::read_design_review, design_review::run_design_review)));

  // Uses the same reader as the other single audits, so leaving out schematic_scope gives file
  // scope here too.
  tools.push_back(make_tool(
      "check_bom_health",
      "Check the BOM for parts with no MPN, footprint or value. Each part counts once; DNP and excluded parts don't "
      "count. Requires kicad-cli. Defaults to the parts on one file; schematic_scope 'hierarchy' audits every part.",
      single_audit_input(scope_without_description()),
      bind_request(read_single_audit, single_audit<bom_health_audit>)));

  return tools;
}

}  // namespace tolvane::core
