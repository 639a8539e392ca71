// The sch_export toolset: saved schematics turned into SVG, PDF and netlists
// by kicad-cli, KiCad's ERC, a netlist summary read straight from one sheet,
// the snapping of near-miss wire ends, PNG renders with visual baselines, and
// the update of the live board from the saved schematic. The bodies are in
// tools/sch_export/; the tools whose bodies are not in this build answer
// "not available in this build" with their schemas still published.
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "export_tools.hpp"

namespace tolvane::core {

// Builds the definitions of the set, each joining a name, a description and an input schema to a
// handler. bind_request makes that handler from two functions: a reader that turns the JSON
// arguments into a typed request or a refusal, and a body that works from the request. The schemas
// only tell clients what to send, and the readers look up the same keys and apply defaults of
// their own. A key, default or limit changed here must therefore be changed in its reader too. The
// descriptions also promise behaviour that the bodies have to keep.
std::vector<ToolDefinition> sch_export_tools() {
  using namespace schema;
  std::vector<ToolDefinition> tools;
  // The board class has a default, so an entry that leaves it out is registered as Independent
  // without any complaint from the compiler. A tool that works on the live board must pass its
  // class, as the last entry does with LiveOnly.
  auto add = [&](const char* name, const char* description, json input, ToolHandler handler,
                 BoardStateClass cls = BoardStateClass::Independent) {
    tools.push_back(make_tool(name, description, std::move(input), std::move(handler), cls));
  };
  // Shared by the PNG render and the baseline setter, whose readers both call width_px_arg. The
  // 1600 and 4096 repeat the numbers there. No lower bound is passed here, so it is the reader
  // that turns away 0 and negative widths.
  const json pixels = with_default(integer_in(std::nullopt, 4096, "Width of the picture in pixels"), 1600);

  // `output` is in the required list: unlike the PNG render below, this entry offers no default
  // place for the file.
  add("export_schematic_svg",
      "Export a schematic sheet to SVG using kicad-cli. Each string is also written as an invisible <text "
      "opacity=\"0\"> element with x, y, textLength, font-size and text-anchor, so text content, position and width "
      "are checkable without rendering.",
      object({{"schematic", string()},
              {"output", string("The root sheet's SVG file; a folder gets every sheet's SVG, named by kicad-cli")},
              {"black_and_white",
               with_default(boolean("Plot in black and white instead of the colour theme"), false)},
              {"theme", string("KiCad colour theme name")}},
             {"schematic", "output"}),
      bind_request(sch_export::read_schematic_svg, sch_export::export_schematic_svg));
  // Only `schematic` is required, since the body derives a missing output from the schematic's
  // path by changing the extension to png. The keys `inline` and `monochrome` must stay as
  // read_png spells them, and it is the request field that is called inline_image.
  add("render_schematic_png",
      "Render a schematic sheet to PNG from kicad-cli's SVG export, deterministically, with no system fonts. Returns "
      "the path and actual pixel size; 'inline' true also returns the image.",
      object({{"schematic", string()},
              {"output", string("Default: beside the schematic")},
              {"width_px", pixels},
              {"inline", with_default(boolean("Also return the PNG as an image"), false)},
              {"monochrome",
               with_default(boolean("Render in black and white instead of the colour theme"), false)}},
             {"schematic"}),
      bind_request(sch_export::read_png, sch_export::render_schematic_png));
  // There is no `output` because the place follows from the sheet's path: "sheets/power.kicad_sch"
  // is kept as power.png and power.json under "sheets/.tolvane/baselines". A later comparison
  // finds the pair by the same rule, so a sheet that is moved or renamed no longer finds its
  // baseline.
  add("set_visual_baseline",
      "Save the current render of a sheet as its visual baseline under .tolvane/baselines/, keyed by sheet name, "
      "with the file hash and renderer so compare_visual_baseline can tell design drift from a stale renderer.",
      object({{"schematic", string()}, {"width_px", pixels}}, {"schematic"}),
      bind_request(sch_export::read_set_baseline, sch_export::set_visual_baseline));
  // No width is offered here, because a picture drawn at another width could not be compared pixel
  // by pixel; the body takes it from the stored record. The 2% in the text repeats
  // kDriftThresholdPct, so a new threshold has to be written in both places.
  add("compare_visual_baseline",
      "Re-render a sheet at its baseline's width and report pixel drift: changed-pixel percentage against a 2% "
      "threshold, the changed region's bounding box, and whether the source changed. 'No baseline stored' is a "
      "result, not an error; a baseline from a different renderer version is flagged.",
      object({{"schematic", string()},
              {"inline_diff", with_default(boolean("Also return the current render as an image"), false)}},
             {"schematic"}),
      bind_request(sch_export::read_compare_baseline, sch_export::compare_visual_baseline));
  // `black_and_white` has the same wording and default as in the SVG entry but goes to a reader of
  // its own, so a change to one entry does not carry over to the other.
  add("export_schematic_pdf", "Export a schematic sheet to a PDF file using kicad-cli.",
      object({{"schematic", string()},
              {"output", string()},
              {"black_and_white",
               with_default(boolean("Plot in black and white instead of the colour theme"), false)},
              {"all_sheets", with_default(boolean("false exports page 1 only"), true)}},
             {"schematic", "output"}),
      bind_request(sch_export::read_schematic_pdf, sch_export::export_schematic_pdf));
  // The four formats are named only in the description of a plain string, so the schema does not
  // hold a client to them. Compare `differing_footprints` in the last entry, which is a real
  // enumeration.
  add("generate_netlist", "Generate a KiCad netlist file using kicad-cli.",
      object({{"schematic", string()},
              {"output", string()},
              {"format", with_default(string("'kicad', 'orcadpcb2', 'cadstar' or 'spice'"), "kicad")}},
             {"schematic", "output"}),
      bind_request(sch_export::read_netlist, sch_export::generate_netlist));
  // The answer is the product here, so there is no `output`, and the reader is the one for
  // requests that carry nothing but a schematic.
  add("export_netlist_summary",
      "Summarize the schematic netlist as JSON: components, their nets, pin counts. Nets come from labels and power "
      "symbols. Does not require kicad-cli.",
      object({{"schematic", string()}}, {"schematic"}),
      bind_request(sch_export::read_schematic_request, sch_export::export_netlist_summary));
  // `output` receives a copy of this tool's answer, so a program that expects KiCad's own report
  // format cannot read it. `severity` is a plain string whose levels stand only in the
  // description.
  add("run_erc",
      "Run ERC via kicad-cli and list violations filtered by severity. Positions are mm on the sheet; `coordinates` "
      "says whether they were corrected, passed through or withheld for the KiCad version. A report not in "
      "kicad-cli's ERC shape is an error, never zero violations.",
      object({{"schematic", string()},
              {"output", string("Optional path to write this tool's response as JSON (not KiCad's own ERC report)")},
              {"severity", with_default(string("Minimum severity: 'error', 'warning' or 'info'"), "warning")}},
             {"schematic"}),
      bind_request(sch_export::read_run_erc, sch_export::run_erc));
  // `dry_run` defaults to false, so a call that gives only the schematic changes the file. The
  // board update below has the opposite default, and neither should be copied from the other.
  add("fix_connectivity",
      "Snap near-miss wire endpoints (within snap_tolerance of a pin or label but not exactly on it) into place, "
      "and cut each wire at the junction dots on its inside (`wires_cut`), so KiCad joins what the dot joins. "
      "dry_run previews without writing.",
      object({{"schematic", string()},
              {"snap_tolerance",
               with_default(number("Largest distance in mm an end is moved to meet a pin or label"), 0.05)},
              {"dry_run", with_default(boolean(), false)}},
             {"schematic"}),
      bind_request(sch_export::read_fix_connectivity, sch_export::fix_connectivity));
  // The only tool of the set that works on the board KiCad has open.
  add("update_pcb_from_schematic",
      "Plan or atomically apply saved schematic hierarchy changes to the live KiCad PCB. Defaults to a non-mutating "
      "dry run; apply requires its exact plan revision. Preserves placement, routing, board-only footprints, and "
      "footprint artwork. A symbol with no footprint assigned is reported under `unassigned_footprints` and the sync "
      "proceeds for every other component. As in KiCad's Update PCB, by default a board footprint whose footprint ID "
      "differs from the schematic is kept and listed under `kept_footprints`, grouped, and its value, fields and "
      "pad nets are still updated; a renamed one is refused. With `differing_footprints: "
      "\"replace\"` each such footprint is instead rebuilt from the schematic's library footprint in the same "
      "commit, keeping its position, rotation, side, lock, identity and fields where they sit, with pads, graphics, "
      "models and attributes from the library; a renamed one is still refused, and a replacement that would remove, "
      "move or take a copper layer off a pad routed copper ends on is refused as `routed_pad_removed`, "
      "`routed_pad_moved` or `routed_pad_layers_lost`, and one whose routed pad KiCad sent without its place or "
      "copper as `routed_pad_copper_unknown`. A board footprint whose reference the schematic gives to another "
      "identity is kept the same way when no schematic component claims that footprint's identity; when one does, "
      "the plan is a `reference_identity_conflict`. To re-link a footprint, use KiCad's Update PCB with Re-link "
      "ticked. A library footprint that cannot be placed, or a connected pad its footprint does not have, makes the "
      "dry run a conflict whose diagnostics name the footprint and every part that needs it. Added footprints are "
      "staged beside the board as KiCad measured it; `staging` names the item classes KiCad would not list of which "
      "the saved board holds items, so a partial or unmeasured board is never reported as complete or empty, and "
      "lists under `placed` where each added footprint is staged and, after an apply, where KiCad holds it "
      "(`held`, read back).",
      object({{"schematic", string("Saved root .kicad_sch")},
              {"board", string("Matching .kicad_pcb open in KiCad")},
              {"dry_run", with_default(boolean("Plan without changing the board"), true)},
              {"expected_plan_revision",
               string("Required for apply; exact revision returned by the latest dry run")},
              {"differing_footprints",
               with_default(enumeration({"keep", "replace"},
                                        "What to do with a board footprint whose footprint ID differs from the "
                                        "schematic's: keep it (KiCad's default) or replace it from the schematic's "
                                        "library footprint. Pass the same value to the dry run and the apply."),
                            "keep")}},
             {"schematic", "board"}),
      bind_request(sch_export::read_update_pcb, sch_export::update_pcb_from_schematic), BoardStateClass::LiveOnly);
  // The required lists cannot express a rule between two arguments. The board update needs
  // `expected_plan_revision` only when `dry_run` is false, so the schema leaves it optional and
  // read_update_pcb refuses an apply without it.
  return tools;
}

}  // namespace tolvane::core
