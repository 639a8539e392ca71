// The verification toolset: DRC of a saved board, the board-wide rule
// minimums and pre-defined sizes of the project file, per-layer constraints in
// the custom rules file, a routing-pattern copy, a footprint spacing check and
// the KiCad editor itself.
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/schema_builders.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/tools/toolsets.hpp"
#include "design_rule_tools.hpp"
#include "clearance.hpp"
#include "kicad_ui.hpp"
#include "routing_copy.hpp"
#include "run_drc.hpp"

namespace tolvane::core {

// Builds the toolset's definitions in the order of the add calls below. Each entry pairs an input
// schema with a reader, which turns the JSON arguments into a request, and a handler that answers
// it. The schema only describes the arguments, so a name or default changed here must be changed
// in the reader too. The using directive stays inside the function, which keeps short builder
// names such as string and object out of the rest of the namespace.
std::vector<ToolDefinition> verification_tools() {
  using namespace schema;
  std::vector<ToolDefinition> tools;
  // The schema and handler are taken by value and moved on, so each call hands over its own.
  auto add = [&](const char* name, const char* description, json input, ToolHandler handler) {
    tools.push_back(make_tool(name, description, std::move(input), std::move(handler)));
  };

  // The defaults repeat the reader's fallbacks: "warning", 50 and false for both flags. The
  // severity is free text, since the handler turns it into a rank, and "info" lets all findings
  // through. The limit has no lower bound here because the reader replaces a negative one with 50.
  // With 25 findings kept and a limit of 10, the answer shows 10, reports a filtered_count of 25
  // and sets truncated. No context adapter is passed, as the handler takes the server context and
  // derives the live board context itself.
  add("run_drc",
      "Run the Design Rule Check on the PCB and return structured violation results, with separate error and "
      "warning counts in the summary. By default, DRC reads the saved board file and reports `source: saved_file`. "
      "The check excludes unsaved editor changes. Set `sync_live_board: true` to save and verify the matching open "
      "board before running DRC. Prefer this over `get_drc_violations` (pcb_export toolset) — they run the same "
      "underlying kicad-cli check, but `run_drc` returns a cleaner breakdown. KiCad runs the complete configured DRC "
      "ruleset; kicad-cli has no per-test selector.",
      object({{"board", string()},
              {"output", string("Path to write the JSON report")},
              {"sync_live_board",
               with_default(boolean("Save the board open in KiCad (refilling first if refill_zones is set) and "
                                    "check that saved file. Finish other edits first."),
                            false)},
              {"refill_zones",
               with_default(boolean("Refill before checking. With sync_live_board the fill is saved; otherwise it "
                                    "only affects this check."),
                            false)},
              {"severity", with_default(string("Minimum severity: 'error', 'warning' or 'info'"), "warning")},
              {"limit", with_default(integer(), 50)}},
             {"board"}),
      bind_request(verification::read_run_drc, verification::run_drc));
  // Only the board is required, so that a call can name just the minimums it wants to change. A
  // minimum left out and one given as 0 are different requests: the first keeps the saved value,
  // the second removes the limit.
  add("set_design_rules",
      "Set board-wide design-rule minimums in the sibling .kicad_pro, where KiCad's DRC reads them. Only the given "
      "values change; 0 means no minimum, and a negative value is refused. Refuses while KiCad holds the board open, "
      "because its next save would overwrite the project file.",
      object({{"board", string()},
              {"min_clearance", number("Least copper-to-copper clearance in mm")},
              {"min_trace_width", number("Least track width in mm")},
              {"min_via_drill", number("Minimum diameter in mm for every drilled hole, vias and pad holes alike")},
              {"min_via_size", number("Via pad diameter, mm")},
              {"min_hole_to_hole", number("Least distance between drilled holes in mm")},
              {"min_hole_clearance",
               number("Hole to copper, mm. Lowering it hides a real fault unless the fab allows the smaller value")}},
             {"board"}),
      bind_request(verification::read_design_rules_request, verification::set_design_rules, &live_board_context));
  // Shares its reader with get_predefined_sizes, because both take the board and nothing else. A
  // change to that reader's arguments therefore affects both tools and both schemas.
  add("get_design_rules",
      "Return the board-wide design-rule minimums saved in the sibling .kicad_pro, with null for one the file lacks. "
      "Values changed in KiCad's Board Setup but not yet saved are not seen.",
      object({{"board", string()}}, {"board"}),
      bind_request(verification::read_board_request, verification::get_design_rules, &live_board_context));
  // Neither list is required, and an empty list differs from a missing one: empty clears the list
  // down to its netclass row, missing leaves it as it is. Each via entry must carry both diameter
  // and drill, since the two form one size.
  add("set_predefined_sizes",
      "Write the PCB editor Pre-defined Sizes list (track widths and via pad/drill pairs) into the sibling "
      ".kicad_pro. These fill the Track/Via dropdowns while routing; they aren't DRC limits and don't change "
      "netclasses. Pass only the lists to replace. A leading 0 'use netclass' row is always kept. KiCad reads the "
      "change on next project open.",
      object({{"board", string()},
              {"track_widths", array_of(number(), "mm, without the 0 netclass row. Empty leaves only that row.")},
              {"via_dimensions",
               array_of(object({{"diameter", number("Via pad diameter in mm")},
                                {"drill", number("Drill diameter in mm")}},
                               {"diameter", "drill"}),
                        "mm, without the 0/0 netclass row. Empty leaves only that row.")}},
             {"board"}),
      bind_request(verification::read_predefined_sizes_request, verification::set_predefined_sizes,
                   &live_board_context));
  // The lists returned include the leading netclass rows, while set_predefined_sizes expects lists
  // without them. A client that sends an answer back should drop the 0 and 0/0 rows first.
  add("get_predefined_sizes",
      "Return the PCB editor Pre-defined Sizes from the sibling .kicad_pro: track_widths and via_dimensions in mm, "
      "including the 'use netclass' 0 and 0/0 rows KiCad keeps first.",
      object({{"board", string()}}, {"board"}),
      bind_request(verification::read_board_request, verification::get_predefined_sizes, &live_board_context));
  // Nothing is required, so an empty call is valid and waits up to 5 seconds. The schema states
  // the range 1 to 300. The failure kinds listed in the description are part of what clients read,
  // so they must stay in step with the handler's.
  add("check_kicad_ui",
      "Check whether the KiCad GUI is running and IPC responds within a timeout. When it doesn't, ipc_failure.kind "
      "says why: not_configured, no_listener, access_denied, handshake_failed (probably not KiCad; pass "
      "timeout_seconds above 10 to see it), transport_error or request_failed. ipc_failure is null on success or "
      "when this check's own timeout expired (timed_out: true).",
      object({{"timeout_seconds", with_default(integer_in(1, 300, "Seconds to wait for KiCad's answer"), 5)}}),
      bind_request(verification::read_kicad_ui_check, verification::check_kicad_ui));
  // The project is optional, and without one only the application is started. The timeout is
  // described as a maximum wait and, unlike that of check_kicad_ui, has no range in its schema.
  add("launch_kicad_ui", "Launch the KiCAD GUI application and optionally open a project file.",
      object({{"project", string(".kicad_pro file to open")},
              {"wait_ready", with_default(boolean("Wait until IPC responds"), true)},
              {"timeout_seconds", with_default(integer("Maximum wait"), 30)}}),
      bind_request(verification::read_kicad_ui_launch, verification::launch_kicad_ui));
  // The six corner names must match kCornerNames in the reader, which refuses a call that lacks
  // one. Destination and source corners give the offset: src_y1 = 40 and dest_y = 30 move the
  // copies by -10. The min and max wording matters, because a box given the wrong way round is not
  // reordered and matches nothing. The net_map schema is written as raw JSON since its keys are
  // net names of the board, which no fixed property list could hold. Its handler takes a
  // LiveBoardContext, hence the adapter as third argument.
  add("copy_routing_pattern",
      "Copy a routing pattern (traces and vias) from one region of the board to another. Refuses, writing nothing, "
      "when a copy would touch a pad, track or via of another net.",
      object({{"board", string()},
              {"src_x1", number("Source box min X")},
              {"src_y1", number("Source box min Y")},
              {"src_x2", number("Source box max X")},
              {"src_y2", number("Source box max Y")},
              {"dest_x", number("Maps to src_x1")},
              {"dest_y", number("Maps to src_y1")},
              {"net_map", json{{"type", "object"},
                               {"description", "Source net name to destination net name"},
                               {"additionalProperties", true}}}},
             {"board", "src_x1", "src_y1", "src_x2", "src_y2", "dest_x", "dest_y"}),
      bind_request(verification::read_routing_copy_request, verification::copy_routing_pattern,
                   &live_board_context));
  // The layer is free text and not an enumeration, because a board may give its copper layers
  // names of its own. Both minimums are optional in the schema, so one call can set either or
  // both.
  add("set_layer_constraints",
      "Set a minimum track width or clearance for one copper layer, as a rule in the board's .kicad_dru (created if "
      "missing). An existing tolvane rule for that layer has its value replaced, and other rules are left alone. "
      "Later rules win in KiCad, so `later_rules` lists any that may override these. Refuses a file KiCad can't "
      "read.",
      object({{"board", string()},
              {"layer", string("F.Cu, B.Cu or In1.Cu to In30.Cu, or the name the board gives one of its copper layers")},
              {"min_clearance", number("Least clearance on the layer in mm")},
              {"min_trace_width", number("Least track width on the layer in mm")}},
             {"board", "layer"}),
      bind_request(verification::read_layer_constraints_request, verification::set_layer_constraints,
                   &live_board_context));
  // The mode is an enumeration, so the schema itself lists the two accepted values, and leaving it
  // out means anchor. The two modes answer different questions, and their distances should not be
  // compared with each other.
  add("check_clearance",
      "Measure spacing between two footprints. `mode: anchor` (default) returns straight-line placement-anchor "
      "distance. `mode: courtyard` returns edge-to-edge distance between authored courtyard bounding boxes of "
      "same-side footprints, and refuses missing or malformed courtyards. Neither mode measures pad, trace or copper "
      "clearance; use `run_drc` for electrical clearance and `get_component_pads` for pad geometry. Reads the live "
      "board when open, else the saved file.",
      object({{"board", string()},
              {"ref1", string("Reference of the first footprint, e.g. 'U1'")},
              {"ref2", string("Reference of the second footprint, e.g. 'C3'")},
              {"mode", with_default(enumeration({"anchor", "courtyard"},
                                                "'anchor': distance between the footprints' anchors; 'courtyard': "
                                                "edge-to-edge distance between their courtyard boxes"),
                                    "anchor")}},
             {"board", "ref1", "ref2"}),
      bind_request(verification::read_clearance_request, verification::check_clearance, &live_board_context));
  return tools;
}

}  // namespace tolvane::core
